// TMultiSampler: reports a session lost before its next one (a receive buffer
// overflow). The files stay open: each says how many reports were lost, and
// the lost reports keep their places in the lines as placeholders, so every
// source stays in step with the others. A report the session took without
// strings (the first phase after a restart) keeps its place the same way.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "logging/multi_sampler.h"
#include "logging/sampler_gaps.h"

namespace qmx {

void TMultiSampler::BaseReportsLost(int32_t index, bool copy, int64_t lostReports, std::string_view text) {
  std::lock_guard lock(lock_);
  if (defs_.empty()) return;
  TMultiSamplerSession* s = FindSession(index, copy);
  if (!s) return;
  Log(fmt::format("{}.BaseReportsLost {}", name_, text));
  NoteLossInFiles(*s, fmt::format("# # {} #", text));
  if (lostReports < 0) {
    UncountedLoss(*s, std::string(text));
    return;
  }
  if (lostReports == 0) return;
  AddGapReports(*s, scStandard, lostReports);
  AddGapReports(*s, scVirtual, lostReports);
}

void TMultiSampler::BaseReportSkipped(int32_t index, bool copy) {
  std::lock_guard lock(lock_);
  if (defs_.empty()) return;
  TMultiSamplerSession* s = FindSession(index, copy);
  if (!s) return;
  Log(fmt::format("{}.BaseReportSkipped {}", name_, s->Name));
  AddGapReports(*s, scStandard, 1, false);
  AddGapReports(*s, scVirtual, 1, false);
}

void TMultiSampler::BaseCounterRestarted(int32_t index, bool copy) {
  std::lock_guard lock(lock_);
  TMultiSamplerSession* s = FindSession(index, copy);
  if (!s) return;
  Log(fmt::format("{}.BaseCounterRestarted {}", name_, s->Name));
  RestartReports(*s);
  PublishDemand();
}

void TMultiSampler::UncountedLoss(TMultiSamplerSession& session, const std::string& text) {
  for (size_t i = 0; i < defs_.size(); ++i) {
    TMultiSamplerDefinition* d = defs_[i].get();
    const auto di = static_cast<int32_t>(i);
    if (!d || !d->Definition().Enabled || !session.HasProtocolFor(di)) continue;
    bool others = false;
    for (const auto& src : d->Definition().Simple) others = others || FindSamplerSession(src) != &session;
    // With other sources in the lines, this one is out of step with them
    // by the unknown count: the file is cut. The others start the next file
    // on their next time stamp, as after any cut.
    if (others && d->IsOpen()) {
      d->CloseForReason(text);
      // The source's moments after an uncounted loss are its own newest
      // report (it starts without a mark): the lines go by the count.
      d->EndAlign();
    }
  }
  // The places after an unknown count are a new run.
  session.RestartRuns();
  // The source no longer waits for a time stamp, which may not come for long
  // under repeated losses: a line that waits for it starts with its newest
  // report. Its time stamps (some lost) no longer compare with others.
  for (const auto& it : session.Items()) {
    if (!it) continue;
    it->CountedLosses = true;
    if (!it->TimeSynchro || it->FirstLineDone) continue;
    it->StartedWithoutMark = true;
    it->FirstLineDone = true;
    it->SynchroWait = false;
    it->NextDataIndex = -1;
  }
}

void TMultiSampler::LayOutWaitingReports(TMultiSamplerSession& session) {
  TSamplerSource* src = session.Source();
  const int32_t newGate = src ? src->SourceIntervalMs() : 0;
  const int32_t oldGate = session.RingGateMs > 0 ? session.RingGateMs : newGate;
  const double r = oldGate > 0 && newGate > 0 ? double(oldGate) / double(newGate) : 1.0;
  for (int32_t c = 0; c < kStringClassCount; ++c) {
    TSamplerRing* ring = session.GetStrings(c);
    if (c != scStandard && c != scVirtual) {
      ring->Clear();
      for (auto& it : session.Items()) {
        if (it && it->StringClass == c) it->Restart();
      }
      continue;
    }
    const int32_t n = ring->Count() / kStringsPerReport;
    if (n == 0) continue;
    // Old report j (moment t0 + j old gates) takes new place j * r; the new
    // run follows on the first new gate after the time the old reports cover.
    struct TMark {
      TDateTime Report = 0;
      TDateTime Pc = 0;
      std::string Time;
    };
    std::vector<TMark> marks(static_cast<size_t>(n));
    for (int32_t j = 0; j < n; ++j) {
      TMark& m = marks[static_cast<size_t>(j)];
      m.Time = ring->Get(j * kStringsPerReport + kStringsPerReport - 1);
      std::string_view text;
      if (!ReadReportTimeMark(m.Time, m.Report, m.Pc, text)) m.Report = m.Pc = std::nan("");
    }
    // Never more places than the ring holds: the oldest moments beyond
    // that are counted as lines not written.
    const auto wanted = std::max(1, static_cast<int32_t>(std::ceil(n * r - 1e-6)));
    const int32_t places = std::min(wanted, std::max(1, RingStrings() / kStringsPerReport - 1));
    const double gateDays = std::max(1, newGate) / double(kMsPerDay);
    ring->Clear();
    for (int32_t k = 0; k < places; ++k) {
      ring->Append(kGapMark);
      std::string& time = ring->Last(kStringsPerReport - 1);
      const auto j = std::min(n - 1, static_cast<int32_t>(std::floor(k / r + 1e-6)));
      const TMark& m = marks[static_cast<size_t>(j)];
      const double off = (k - j * r) * gateDays;
      if (std::fabs(off) < 1e-12 || std::isnan(m.Report)) {
        time = m.Time;
      } else if (std::isnan(m.Pc)) {
        time = DeviceTimeString(m.Report + off);
        SetReportTimeMark(time, m.Report + off, std::nan(""));
      } else {
        time.clear();
        SetReportTimeMark(time, m.Report + off, m.Pc + off);
      }
    }
    session.MapPositions(c, [&](double x) { return x >= n ? places + (x - n) * r : x * r; });
    // A longer gate takes several waiting moments into one place: the lines
    // of the others have none, the files of the session's lines count them.
    const int32_t moments = std::max(n, wanted);
    if (c != scStandard || places >= moments) continue;
    for (size_t i = 0; i < defs_.size(); ++i) {
      TMultiSamplerDefinition* d = defs_[i].get();
      const TSimpleLogDefinition* main = d ? d->Definition().GetSimple(0) : nullptr;
      if (main && FindSamplerSession(*main) == &session && session.FindProtocolItem(static_cast<int32_t>(i), c))
        d->CountLinesLost(moments - places);
    }
  }
  if (newGate > 0) session.RingGateMs = newGate;
}

void TMultiSampler::RestartReports(TMultiSamplerSession& session) {
  session.RestartRuns();
  // Reports that tell no moments keep their places by their count: they
  // become places laid out at the new gate.
  {
    TSamplerRing* ring = session.GetStrings(scStandard);
    const int32_t n = ring->Count() / kStringsPerReport;
    if (n > 0 && std::isnan(ReportTakenAt(ring->Get(n * kStringsPerReport - 1)))) {
      LayOutWaitingReports(session);
      return;
    }
  }
  // The reports that wait for their lines were measured before the restart:
  // they keep their values and their moments, and the lines join them with
  // the other sources' reports of the same moments (TimedLine) until the
  // lines are past the restart. Nothing is laid out anew, so no ring grows.
  for (int32_t c = 0; c < kStringClassCount; ++c) {
    if (c == scStandard || c == scVirtual) continue;
    session.GetStrings(c)->Clear();
    for (auto& it : session.Items()) {
      if (it && it->StringClass == c) it->Restart();
    }
  }
  if (TSamplerSource* src = session.Source()) {
    const int32_t gate = src->SourceIntervalMs();
    if (gate > 0) session.RingGateMs = gate;
  }
  const TDateTime now = Now();
  for (size_t i = 0; i < defs_.size(); ++i) {
    TMultiSamplerDefinition* d = defs_[i].get();
    if (d && session.HasProtocolFor(static_cast<int32_t>(i))) d->StartAlign(now, true);
  }
}

void TMultiSampler::NoteLossInFiles(TMultiSamplerSession& session, const std::string& text) {
  for (size_t i = 0; i < defs_.size(); ++i) {
    TMultiSamplerDefinition* d = defs_[i].get();
    if (!d || !d->Definition().Enabled || !session.HasProtocolFor(static_cast<int32_t>(i))) continue;
    d->WriteOrKeepComment(text);
  }
}

void TMultiSampler::AddGapReports(TMultiSamplerSession& session, int32_t stringClass, int64_t n, bool lost) {
  TSamplerRing* ring = session.GetStrings(stringClass);
  TSamplerSource* src = session.Source();
  if (!ring || !src) return;
  const bool wanted = stringClass == scVirtual ? session.HasVirtualLogTypes() : session.HasLogTypes();
  // Only a definition that has taken reports of the ring (or placed its
  // first line on a time stamp) counts on the places; the others start
  // from the newest report anyway.
  bool placed = false;
  for (const auto& it : session.Items()) {
    if (!it || it->StringClass != stringClass) continue;
    const TMultiSamplerDefinition* d = GetDefinition(it->FDefIndex);
    if (!d) continue;
    // A skipped report counts only for a definition that has taken reports:
    // one that waits for a time stamp is placed by the next one.
    if (it->FirstLineDone || it->NextDataIndex >= 0 || (lost && it->TimeSynchro && it->TimeIndex >= 0)) {
      placed = true;
      if (lost) it->CountedLosses = true;
    }
  }
  if (!wanted || !placed) return;
  TDateTime lastPc = std::nan("");
  if (ring->Count() > 0) {
    TDateTime reportTime = 0;
    std::string_view text;
    if (!ReadReportTimeMark(ring->Get(ring->Count() - 1), reportTime, lastPc, text)) lastPc = std::nan("");
  }
  // Bounded work under the lock: at most a ring's worth of places is laid
  // out (the newest); the lines of the moments before them are counted, and
  // the lines join the sources by their moments again.
  const int64_t laid = std::min<int64_t>(n, std::max<int64_t>(1, RingStrings() / kStringsPerReport - 1));
  // A counter's places go on in its run: the lost reports take theirs, so
  // the moments after them stay and their lines are counted by the places.
  TRunClock& clock = session.Clock(stringClass);
  const int32_t gate = src->SourceIntervalMs();
  const TDateTime pcNow = src->ReportPcTime();
  const bool clocked = src->IsCounter() && gate > 0 && (!clock.NeedsRun(gate) || !std::isnan(pcNow));
  if (clocked) {
    if (clock.NeedsRun(gate)) clock.Start(session.NewRunId(), gate);
    clock.Skip(n - laid);
  }
  if (laid < n) {
    for (size_t i = 0; i < defs_.size(); ++i) {
      TMultiSamplerDefinition* d = defs_[i].get();
      if (!d || !session.FindProtocolItem(static_cast<int32_t>(i), stringClass)) continue;
      const TSimpleLogDefinition* main = d->Definition().GetSimple(0);
      if (!clocked && main && FindSamplerSession(*main) == &session && stringClass == main->StringClass) {
        const double f = std::max(1e-3, main->ReportFactor);
        d->CountLinesLost(static_cast<int64_t>(std::ceil(static_cast<double>(n - laid) / f)));
      }
      d->StartAlign(Now(), false);
    }
  }
  for (int64_t k = n - laid + 1; k <= n; ++k) {
    MakeRoom(session, stringClass);
    ring->Append(kGapMark);
    // A skipped report was read: its read refines the run's anchor.
    TDateTime moment = std::nan("");
    const int64_t place = clocked ? clock.Take(lost ? std::nan("") : pcNow, moment) : 0;
    GapTime(ring->Last(kStringsPerReport - 1), *src, lastPc, k, n, lost, clocked ? clock.Run() : 0, place, moment);
  }
  // The lines the gaps completed are written now (no report came).
  WriteDueLines(session, stringClass);
}

void TMultiSampler::GapTime(std::string& out, const TSamplerSource& src, TDateTime lastPc, int64_t k, int64_t n,
                            bool lost, uint32_t run, int64_t place, TDateTime moment) {
  const double gateDays = std::max(1, src.SourceIntervalMs()) / double(kMsPerDay);
  // The computer time the loss became known (a skipped report: its own).
  const TDateTime pcNow = src.ReportPcTime();
  TDateTime known = std::isnan(pcNow) ? Now() : pcNow;
  // The moment of the place: the last of them is the newest (a skipped
  // report is its own moment).
  TDateTime taken = std::isnan(pcNow) ? std::nan("") : pcNow - static_cast<double>(n - k) * gateDays;
  // By the run's clock; never after the places' read-time moments, so a
  // source whose reads run behind its clock keeps its moments in order.
  if (!std::isnan(moment)) taken = std::isnan(taken) ? moment : std::min(taken, moment);
  // A device time (QMB time) is carried over the lost reports: it is the
  // time of the last of them now.
  const TDateTime device = src.ReportDateTime();
  if (!std::isnan(device)) {
    const TDateTime t = device - static_cast<double>(n - k) * gateDays;
    out = DeviceTimeString(t);
    SetReportTimeMark(out, t, std::nan(""), std::isnan(taken) ? t : taken, run, place);
    return;
  }
  // Computer time: one gate after the other from the last report, but never
  // after the time the loss became known, so the lines' times do not go back.
  TDateTime t = std::isnan(lastPc) ? known : std::min(lastPc + static_cast<double>(k) * gateDays, known);
  if (!lost && n == 1) t = known;
  out.clear();
  SetReportTimeMark(out, PcReportTime(t), t, taken, run, place);
}

}  // namespace qmx
