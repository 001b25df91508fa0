// TMultiSampler: the lines after a cut (a restart, a new gate or header, a
// removed or added source, a loss) join the sources' reports by the moments
// their sources took them, not by the count of reports kept across the cut:
// each line takes the main source's next report and, of every other source,
// the report of that moment. Reports that tell no moment keep the count.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "logging/multi_sampler.h"
#include "logging/sampler_gaps.h"

namespace qmx {

namespace {

constexpr double kMsDays = 1.0 / double(kMsPerDay);
// How long a line waits for the report of a source that has none of its
// moment yet (beyond the source's gate); then it shows placeholders.
constexpr double kLateMs = 1000;
// How many reports within half a gate are compared for the nearest.
constexpr int32_t kNearestScan = 64;

TDateTime TakenAt(const TSamplerRing& ring, int32_t report) {
  return ReportTakenAt(ring.Get(report * kStringsPerReport + kStringsPerReport - 1));
}

// The first report whose moment is at or after t (the moments of a source
// follow one another).
int32_t FirstAtOrAfter(const TSamplerRing& ring, TDateTime t) {
  int32_t lo = 0;
  int32_t hi = ring.Count() / kStringsPerReport;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (TakenAt(ring, mid) < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

int32_t TMultiSampler::GateOf(const TMultiSamplerSession& s) {
  if (s.FactorGateMs > 0) return s.FactorGateMs;
  return s.RingGateMs > 0 ? s.RingGateMs : 1000;
}

TDateTime TMultiSampler::ReportLineTime(const TSamplerRing& ring, int32_t report) {
  TDateTime reportTime = 0;
  TDateTime pc = 0;
  std::string_view text;
  if (!ReadReportTimeMark(ring.Get(report * kStringsPerReport + kStringsPerReport - 1), reportTime, pc, text))
    return std::nan("");
  return std::isnan(pc) ? reportTime : PcReportTime(pc);
}

int32_t TMultiSampler::TimedLine(TMultiSamplerDefinition& d, int32_t di) {
  const auto& simple = d.Definition().Simple;
  if (simple.empty()) return 0;
  TMultiSamplerSession* ms = FindSamplerSession(simple[0]);
  TMultiProtocolItem* mi = ms ? ms->FindProtocolItem(di, simple[0].StringClass) : nullptr;
  TSamplerRing* mr = ms ? ms->GetStrings(simple[0].StringClass) : nullptr;
  if (!mi || !mr) return 0;
  const int32_t mc = mr->Count() / kStringsPerReport;
  if (mc == 0) return -1;
  // The main source's next report: the first not yet in a line, or its
  // newest after a restart of its place.
  const bool fresh = mi->NextDataIndex < 0;
  int32_t j = fresh ? mc - 1 : mi->GetNextDataIndexRounded() / kStringsPerReport;
  if (d.MainChanged && !std::isnan(d.LastMoment) && !std::isnan(TakenAt(*mr, 0))) {
    // A new first source: its lines go on with its first report after the
    // old one's last line, also one its place had already passed.
    j = FirstAtOrAfter(*mr, d.LastMoment + GateOf(*ms) / 2.0 * kMsDays);
    if (j < mc) mi->NextDataIndex = j * kStringsPerReport;
  } else if (d.MainChanged && !std::isnan(d.LastLineTime())) {
    const TDateTime last = d.LastLineTime() + 0.5 * kMsDays;
    while (j < mc && ReportLineTime(*mr, j) <= last) ++j;
    if (j < mc) mi->NextDataIndex = j * kStringsPerReport;
  }
  if (j >= mc) return -1;
  const TDateTime t = TakenAt(*mr, j);
  if (std::isnan(t)) {
    // The source tells no moments: the lines go by the count.
    d.EndAlign();
    return 0;
  }
  const int32_t gm = GateOf(*ms);
  const TDateTime newest = TakenAt(*mr, mc - 1);
  std::vector<TAlignPick>& picks = alignPicks_;
  picks.clear();
  bool all = true;
  for (size_t k = 1; k < simple.size(); ++k) {
    TMultiSamplerSession* ss = FindSamplerSession(simple[k]);
    TMultiProtocolItem* it = ss ? ss->FindProtocolItem(di, simple[k].StringClass) : nullptr;
    TSamplerRing* r = ss ? ss->GetStrings(simple[k].StringClass) : nullptr;
    if (!it || !r) continue;
    const int32_t n = r->Count() / kStringsPerReport;
    const int32_t gs = GateOf(*ss);
    if (n > 0 && (std::isnan(TakenAt(*r, 0)) || std::isnan(TakenAt(*r, n - 1)))) {
      d.EndAlign();
      return 0;
    }
    const bool late = newest - t > (gs + kLateMs) * kMsDays;
    TAlignPick p{ss, it, -1, 0, simple[k].ReportFactor};
    if (gs <= gm) {
      // As fast as the main source or faster: its report of the moment.
      const double half = gs / 2.0 * kMsDays;
      p.Older = FirstAtOrAfter(*r, t - half);
      // Never a report an earlier line took.
      if (it->PlaceKept) p.Older = std::max(p.Older, static_cast<int32_t>(std::floor(it->Done + 1e-6)) + (it->KeptPick ? 1 : 0));
      if (p.Older >= n) {
        if (!late) return -1;
      } else if (TakenAt(*r, p.Older) <= t + half) {
        // The nearest of the reports within half its gate: a source read
        // late holds more than one there.
        p.Report = p.Older;
        for (int32_t q = p.Older + 1, end = std::min(n, p.Older + kNearestScan); q < end; ++q) {
          const TDateTime tq = TakenAt(*r, q);
          if (tq > t + half) break;
          if (std::abs(tq - t) < std::abs(TakenAt(*r, p.Report) - t)) p.Report = q;
        }
      }
    } else {
      // Slower: its newest report at the moment.
      const double half = gm / 2.0 * kMsDays;
      const int32_t after = FirstAtOrAfter(*r, t + half + 1e-9 * kMsDays);
      // Its next report ends by the moment but is not read yet: the line
      // waits for it.
      if (after >= n && n > 0 && !late && TakenAt(*r, n - 1) + gs * kMsDays <= t + half) return -1;
      p.Older = std::max(0, after - 1);
      if (after > 0 && TakenAt(*r, after - 1) >= t - (gs + gm / 2.0) * kMsDays) {
        p.Report = after - 1;
      } else if (after >= n && !late) {
        return -1;
      }
    }
    // Lines that start afresh (on the main source's newest report) begin
    // with a report of every source that has one in time.
    if (fresh && p.Report < 0 && !late) return -1;
    // The count goes on from a slower source's report only where the report
    // is of the line's moment: its next report then comes with the line
    // the count gives it.
    all = all && p.Report >= 0 && (gs <= gm || TakenAt(*r, p.Report) >= t - gm / 2.0 * kMsDays);
    picks.push_back(p);
  }
  // The main source's moments between the last line and this one had no
  // line: within a run its places tell how many, across runs the time
  // between their moments. A removed first source's moments are gone with
  // it: the new one's count.
  if (!std::isnan(d.LastMoment)) {
    uint32_t run = 0;
    int64_t place = 0;
    const bool hasRun = ReadReportRun(mr->Get(j * kStringsPerReport + kStringsPerReport - 1), run, place);
    int64_t missing = 0;
    if (!d.MainChanged && hasRun && run == d.LastRun) {
      missing = place - d.LastPlace - 1;
    } else if (d.AlignCount) {
      const int32_t g = d.LastLineGateMs > 0 && !d.MainChanged ? std::min(d.LastLineGateMs, gm) : gm;
      const double steps = (t - d.LastMoment) / (g * kMsDays);
      if (steps > 1.5) missing = std::llround(steps) - 1;
    }
    if (missing > 0) d.CountLinesLost(missing);
  }
  auto place = [](TMultiProtocolItem& it, int32_t report) {
    it.NextDataIndex = report * kStringsPerReport;
    it.Done = report;
    it.FirstLineDone = true;
    it.SynchroWait = false;
    it.PlaceKept = true;
    it.StartedWithoutMark = false;
  };
  place(*mi, j);
  for (const TAlignPick& p : picks) {
    place(*p.Item, p.Report >= 0 ? p.Report : p.Older);
    // The source's report stays in its ring when the line has taken it:
    // once the first source is faster, it is the newest one of the next
    // lines' moments too.
    p.Item->Done -= p.Factor;
    p.Item->NoReport = p.Report < 0;
  }
  d.BaseGenerateLogStrings();
  ++linesMade_;
  d.LastLineGateMs = gm;
  for (const TAlignPick& p : picks) {
    p.Item->NoReport = false;
    p.Item->KeptPick = p.Report >= 0;
  }
  // Once past the cut with a measured report of every source, the lines
  // keep joining the reports by their moments: a count taken up from
  // moments the sources were read at would carry a reading's delay on.
  const bool measured = !IsGapReport(mr->Get(j * kStringsPerReport));
  if (all && measured && (std::isnan(d.AlignUntil) || t > d.AlignUntil)) d.MainChanged = false;
  return 1;
}

}  // namespace qmx
