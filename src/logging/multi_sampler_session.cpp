// TMultiSamplerSession and TMultiProtocolItem: which reports the next line of a definition takes.
#include "logging/multi_sampler_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "logging/multi_sampler.h"

namespace qmx {

namespace {
// Tolerance of the fractional report counts.
constexpr double kIndexEpsilon = 1e-6;

// Moments are counted in days, so a span in milliseconds is multiplied by this before it is added
// to one.
constexpr double kMsDays = 1.0 / double(kMsPerDay);
// The window of reads whose earliest gives a run's anchor.
double WindowMs(int32_t gateMs) { return std::max(5000.0, 10.0 * gateMs); }

int32_t WholeReports(double reports) { return reports < 1 - kIndexEpsilon ? 0 : static_cast<int32_t>(std::floor(reports + kIndexEpsilon)); }
}  // namespace

// Clearing hasMin_ and hasPrev_ is enough to forget the old windows: window_, min_ and prevMin_
// are not read until Take has set them again.
void TRunClock::Start(uint32_t id, int32_t gateMs) {
  run_ = id;
  gateMs_ = gateMs;
  restart_ = false;
  next_ = 0;
  hasMin_ = hasPrev_ = false;
}

// NaN until a read of the run has come. The earlier window still counts beside the present one, so
// the anchor does not rest on a single read just after a window turns.
TDateTime TRunClock::Anchor() const {
  if (!hasMin_) return std::nan("");
  return hasPrev_ ? std::min(min_, prevMin_) : min_;
}

// Each call uses up a place, a lost report's too, so later reports stay on the gate grid. With a
// 100 ms gate and reads at 0, 130 and 205 ms in one window, the candidates are 0, 30 and 5; the
// anchor stays 0 and the moments are 0, 100 and 200. A fourth read at 295 moves the anchor to -5
// and gets the moment 295; the moments already given do not change.
int64_t TRunClock::Take(TDateTime read, TDateTime& moment) {
  const int64_t place = next_++;
  const double step = static_cast<double>(place) * gateMs_ * kMsDays;
  if (!std::isnan(read)) {
    const TDateTime v = read - step;
    // The window number comes from the clock itself, not from the run's start: 5 s long for a 100
    // ms gate, 10 s for a 1000 ms gate.
    const auto window = static_cast<int64_t>(std::floor(read / (WindowMs(gateMs_) * kMsDays)));
    if (!hasMin_) {
      window_ = window;
      min_ = v;
      hasMin_ = true;
      hasPrev_ = false;
    } else if (window == window_) {
      min_ = std::min(min_, v);
    } else {
      // A window further on (or a clock set back): the one before counts
      // only when it is the window right before.
      hasPrev_ = window == window_ + 1;
      // The finished window's minimum must be saved before min_ is overwritten below.
      prevMin_ = min_;
      window_ = window;
      min_ = v;
    }
  }
  const TDateTime anchor = Anchor();
  moment = std::isnan(anchor) ? read : anchor + step;
  // This read is already part of the anchor, so only floating-point rounding can put the moment
  // after it. The negated test would also catch a NaN moment.
  if (!std::isnan(read) && !(moment <= read)) moment = read;
  return place;
}

// Turns the fractional place into the index of a report's first string, or -1 when the item has no
// place. A place 2.9 reports in stays on report 2; 2.95 or 2.9999999 goes to report 3.
int32_t TMultiProtocolItem::GetNextDataIndexRounded() const {
  if (NextDataIndex < 0) return -1;
  // Sums of fractional factors carry rounding noise: 9 x 0.9 is a little
  // above 8.1 and must stay on the same report.
  double x = NextDataIndex / kStringsPerReport;
  const double whole = std::floor(x);
  x = (x - whole > 0.9 + kIndexEpsilon) ? std::round(x) : whole;
  return static_cast<int32_t>(x) * kStringsPerReport;
}

// TimeSynchro, SynchroWait, FirstLineDone, Needed and SerialNumber are left alone; a caller that
// wants the item to align again sets the first three itself.
void TMultiProtocolItem::Restart() {
  NextDataIndex = -1;
  Done = 0;
  TimeIndex = -1;
  TimeStampCount = 0;
  TimeStampStartValue = -1;
  TimeStampLastValue = -1;
  CountedLosses = false;
  PlaceKept = false;
  StartedWithoutMark = false;
  NoReport = false;
  KeptPick = false;
  ForgetMisses();
  OwnTimeBase = false;
}

// With on, the item takes its first line from TimeIndex; without, it starts at the newest report
// in the ring.
void TMultiProtocolItem::InitTimeSynchro(bool on) {
  Restart();
  TimeSynchro = on;
  SynchroWait = on;
  FirstLineDone = false;
}

std::string TMultiProtocolItem::ToString() const {
  return fmt::format("Def={} Class={} Types={:04X} Next={} Needed={} Done={} TimeIndex={} TSCount={} TSStart={} Synchro={} "
                     "Wait={} Serial={} Keep={} First={}",
                     FDefIndex, StringClass, LogTypes, NextDataIndex, Needed, Done, TimeIndex, TimeStampCount,
                     TimeStampStartValue, TimeSynchro, SynchroWait, SerialNumber, KeepLastReport, FirstLineDone);
}

TMultiSamplerSession::TMultiSamplerSession(TMultiSampler& owner, TSamplerSource* source, std::string_view className)
    : owner_(owner), source_(source) {
  Name = fmt::format("{}[{}/{}]", className, source ? source->SourceIndex() : -1,
                     source && source->SourceIsCopy() ? "True" : "False");
}

bool TMultiSamplerSession::Matches(int32_t index, bool copy) const {
  return source_ && source_->SourceIndex() == index && source_->SourceIsCopy() == copy;
}

// The pointer leads into this session's own array, so it must not outlive the session.
TSamplerRing* TMultiSamplerSession::GetStrings(int32_t stringClass) {
  if (stringClass < 0 || stringClass >= kStringClassCount) return nullptr;
  return &rings_[static_cast<size_t>(stringClass)];
}

// Removed items leave null slots in items_, hence the null test here and in the other loops. The
// result is valid until the item's slot is reset.
TMultiProtocolItem* TMultiSamplerSession::FindProtocolItem(int32_t defIndex, int32_t stringClass) {
  for (auto& it : items_) {
    if (it && it->FDefIndex == defIndex && it->StringClass == stringClass) return it.get();
  }
  return nullptr;
}

bool TMultiSamplerSession::HasProtocolFor(int32_t defIndex) const {
  for (const auto& it : items_) {
    if (it && it->FDefIndex == defIndex) return true;
  }
  return false;
}

bool TMultiSamplerSession::HasStringClass(int32_t stringClass) const {
  for (const auto& it : items_) {
    if (it && it->StringClass == stringClass) return true;
  }
  return false;
}

bool TMultiSamplerSession::HasLogTypes() const {
  for (const auto& it : items_) {
    if (it && it->LogTypes != 0) return true;
  }
  return false;
}

bool TMultiSamplerSession::HasVirtualLogTypes() const {
  for (const auto& it : items_) {
    if (it && (it->LogTypes & kVirtualLogTypes) != 0) return true;
  }
  return false;
}

bool TMultiSamplerSession::IsSensorSession() const { return source_ && source_->SourceSessionType() > 0; }

// Returns true when the item keeps its place and only its factor is refreshed; otherwise it is
// built anew in the same slot, or in a new one, and starts without a place.
bool TMultiSamplerSession::AddProtocolItem(int32_t defIndex, const TSimpleLogDefinition& s) {
  TMultiProtocolItem* item = FindProtocolItem(defIndex, s.StringClass);
  // The serial number matters only for an item aligned on time stamps whose device is known:
  // stamps of another device would not fit its place.
  const bool sameDevice = !item || !item->TimeSynchro || item->SerialNumber == -1 || !source_ ||
                          item->SerialNumber == source_->SourceSerialNumber();
  if (item && item->LogTypes == s.LogTypes && sameDevice) {
    // The same data: the item keeps its place in the ring, so a refresh of
    // the session or definition list, or a new interval of a source, loses
    // no report. (Items aligned on time stamps keep their alignment only when
    // the whole definition is kept.)
    item->Valid = true;
    SetReportFactor(*item, s.ReportFactor);
    return true;
  }
  if (!item) {
    items_.push_back(std::make_unique<TMultiProtocolItem>());
    item = items_.back().get();
  }
  *item = TMultiProtocolItem{};
  item->FDefIndex = defIndex;
  item->Valid = true;
  item->StringClass = s.StringClass;
  item->LogTypes = s.LogTypes;
  item->SerialNumber = source_ ? source_->SourceSerialNumber() : -1;
  SetReportFactor(*item, s.ReportFactor);
  return false;
}

// With a factor below 1 one report serves several lines (0.25: four lines), so the last one has to
// stay in the ring for the next line.
void TMultiSamplerSession::SetReportFactor(TMultiProtocolItem& item, double factor) const {
  item.Needed = factor;
  item.KeepLastReport = factor < 1 || IsSensorSession();
}

// First step of a refresh: AddProtocolItem marks the items still wanted as valid, then
// UpdateHasLogCount removes the rest. HasLog is cleared here because that last step only sets
// flags.
void TMultiSamplerSession::SetProtocolsInvalid() {
  for (auto& it : items_) {
    if (it) it->Valid = false;
  }
  HasLog.fill(false);
}

void TMultiSamplerSession::UpdateHasLogCount() {
  for (auto& it : items_) {
    if (it && !it->Valid) it.reset();
  }
  for (auto& it : items_) {
    if (!it) continue;
    for (int32_t k = 0; k < kLogTypeCount; ++k) {
      if (it->HasLogType(k)) HasLog[static_cast<size_t>(k)] = true;
    }
  }
}

// Slots are emptied, not erased, so the other items keep their index in items_.
void TMultiSamplerSession::RemoveProtocolItems(int32_t defIndex) {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (*it && (*it)->FDefIndex == defIndex) it->reset();
  }
}

// Unlike InitTimeSynchro this keeps the item's mode: an aligned item waits for a time stamp again,
// another starts from the newest report.
void TMultiSamplerSession::ResetProtocolItem(int32_t defIndex) {
  for (auto& it : items_) {
    if (!it || it->FDefIndex != defIndex) continue;
    it->Restart();
    it->SynchroWait = it->TimeSynchro;
    it->FirstLineDone = false;
  }
}

// Rings, run clocks and places go together, since a place means nothing in an emptied ring.
// FirstLineDone stays, so an item already in lines goes on with the first report that comes, not
// the newest.
void TMultiSamplerSession::ClearReportStrings() {
  for (auto& r : rings_) r.Clear();
  RestartRuns();
  for (auto& it : items_) {
    if (it) it->Restart();
  }
}

// Finds the report for the next line and stores the place. The index may lie beyond the ring's end
// when the place is ahead of it, so the caller must check that the report is there. With NoReport
// set it returns -1 and leaves the place untouched.
int32_t TMultiSamplerSession::GetNextDataIndex(int32_t defIndex, int32_t stringClass) {
  TMultiProtocolItem* item = FindProtocolItem(defIndex, stringClass);
  TSamplerRing* ring = GetStrings(stringClass);
  if (!item || !ring || item->NoReport) return -1;
  const int32_t count = ring->Count();
  if (count == 0) {
    item->NextDataIndex = -1;
    return -1;
  }
  double pos;
  if (!item->TimeSynchro || item->FirstLineDone) {
    pos = item->NextDataIndex;
    if (pos < 0)
      pos = (!item->TimeSynchro && !item->FirstLineDone) || item->StartedWithoutMark ? count - kStringsPerReport : 0;
  } else {
    // Before its first line an aligned item stands on the report of its time stamp; without one in
    // the ring it has no place.
    pos = item->TimeIndex >= 0 && item->TimeIndex < count ? item->TimeIndex : -1;
  }
  // The fraction is stored and only the result is rounded. At 0.4 reports a line the places 0,
  // 0.4, 0.8 and 1.2 give reports 0, 0, 0 and 1; storing the rounded place would never leave
  // report 0.
  item->NextDataIndex = pos;
  return pos < 0 ? -1 : item->GetNextDataIndexRounded();
}

void TMultiSamplerSession::DropStrings(int32_t stringClass, int32_t m) {
  TSamplerRing* ring = GetStrings(stringClass);
  if (!ring) return;
  // Items may be done with reports still to come (a place ahead of the
  // ring): those go when they come.
  m = std::min(m, ring->Count());
  if (m <= 0) return;
  ring->Remove(m);
  for (auto& it : items_) {
    if (!it || it->StringClass != stringClass) continue;
    if (it->NextDataIndex >= 0) {
      it->NextDataIndex -= m;
      if (it->NextDataIndex < 0) it->NextDataIndex = -1;
    }
    // An integer division, so m should be a multiple of kStringsPerReport or Done and the places
    // drift apart.
    it->Done -= m / kStringsPerReport;
    if (it->Done < 0) it->Done = 0;
    if (it->TimeIndex >= 0) {
      it->TimeIndex -= m;
      if (it->TimeIndex < 0) it->TimeIndex = -1;
    }
  }
}

// Records the reports a line took and drops what no item of the class needs any more. Since this
// moves the places of all items of the ring, call it after the line has been built.
void TMultiSamplerSession::SetLogDone(int32_t defIndex, int32_t stringClass, double reports) {
  TMultiProtocolItem* item = FindProtocolItem(defIndex, stringClass);
  if (!item) return;
  item->Done += reports;
  item->KeptPick = false;
  item->SynchroWait = false;
  // Must run after Done has grown but before the place moves on: for an aligned first line it
  // counts from the report just taken. Taken at report 3 with factor 1, 4 reports may go; the
  // place becomes 4 and, after the drop, 0.
  const int32_t m = GetCountProtocolReady(stringClass);
  if (item->NextDataIndex >= 0) item->NextDataIndex += kStringsPerReport * reports;
  if (m > 0) DropStrings(stringClass, m);
}

// A place 3.5 reports into a ring of 5 is on report 3, so 2 are pending. A place ahead of the ring
// gives 0.
int64_t TMultiSamplerSession::PendingReports(int32_t defIndex, int32_t stringClass) {
  TSamplerRing* ring = GetStrings(stringClass);
  TMultiProtocolItem* it = FindProtocolItem(defIndex, stringClass);
  if (!ring || !it) return 0;
  // An item that has not started takes the newest report: nothing waits for it.
  const int32_t pos = it->GetNextDataIndexRounded();
  if (pos < 0) return 0;
  return ring->Count() > pos ? (ring->Count() - pos) / kStringsPerReport : 0;
}

// Strings that can leave the front of the ring: the smallest amount over the class's items, so the
// slowest reader decides. One item short of its Needed gives 0; -1 means no item or no such class.
// It also changes state, marking items with consumed reports as past their first line.
int32_t TMultiSamplerSession::GetCountProtocolReady(int32_t stringClass) {
  TSamplerRing* ring = GetStrings(stringClass);
  if (!ring) return -1;
  int32_t result = -1;
  for (auto& it : items_) {
    if (!it || it->StringClass != stringClass) continue;
    if (it->Needed > it->Done + kIndexEpsilon) {
      result = 0;
    } else if (!it->TimeSynchro || it->FirstLineDone) {
      int32_t n = kStringsPerReport * WholeReports(it->Done);
      // When the item has used up the whole ring, its newest report is held back: with 3 done out
      // of 3, 2 may go.
      if (it->KeepLastReport && n >= 1 && ring->Count() == n) n -= kStringsPerReport;
      if (result == -1 || result > n) result = n;
    } else {
      // An aligned first line may start deep in the ring, where Done does not tell the place. At
      // report 4 with Needed 3, 5 reports may go, or 7 if the ring holds that many; with Needed
      // below 1 the report itself stays.
      int32_t w = it->GetNextDataIndexRounded();
      if (w < 0) w = 0;
      if (it->Needed >= 1) w += kStringsPerReport;
      const int32_t extra = kStringsPerReport * WholeReports(it->Needed) - kStringsPerReport;
      if (it->Needed > 1 && ring->Count() >= w + extra) w += extra;
      if (result == -1 || result > w) result = w;
    }
    // Set after the branches above, so the first line is still counted from its place and later
    // ones by Done.
    if (it->Done > 0) it->FirstLineDone = true;
  }
  return result;
}

// The first stamp after a restart, marked by -1, opens the item's range and each later one moves
// its end; TQMX_MultiSampler::CheckTimeSynchro compares these ranges.
void TMultiSamplerSession::SetTimeStamp(int32_t value) {
  TimeStamp = value;
  for (auto& it : items_) {
    if (!it) continue;
    if (it->TimeStampStartValue == -1) it->TimeStampStartValue = value;
    it->TimeStampLastValue = value;
  }
}

// The base gives the sampler's present time; TQMX_MultiSamplerSession prefers the time of the
// source's report.
TDateTime TMultiSamplerSession::GetDateTime() const { return owner_.Now(); }

std::string TMultiSamplerSession::ToString() const {
  std::string s = Name;
  for (int32_t c = 0; c < kStringClassCount; ++c) s += fmt::format(" {}={}", StringClassName(c), rings_[static_cast<size_t>(c)].Count());
  s += " HasLog=";
  for (bool b : HasLog) s += b ? '1' : '0';
  for (const auto& it : items_) {
    if (it) s += " {" + it->ToString() + "}";
  }
  return s;
}

}  // namespace qmx
