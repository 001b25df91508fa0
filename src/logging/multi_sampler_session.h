#pragma once
// TMultiSamplerSession: one session's string rings and the TMultiProtocolItem of every definition reading them.
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "logging/log_definition.h"
#include "logging/sampler_ring.h"
#include "logging/sampler_source.h"

namespace qmx {

class TMultiSampler;

inline constexpr int32_t kStringClassCount = 5;

struct TMultiProtocolItem {
  int32_t FDefIndex = -1;
  bool Valid = true;
  uint8_t StringClass = scStandard;
  uint16_t LogTypes = 0;
  double NextDataIndex = -1;
  double Needed = 0;
  double Done = 0;
  int32_t TimeIndex = -1;
  int32_t TimeStampCount = 0;
  int32_t TimeStampStartValue = -1;
  int32_t TimeStampLastValue = -1;  // the newest time stamp since the start
  bool TimeSynchro = false;
  bool SynchroWait = false;
  int32_t SerialNumber = -1;
  bool KeepLastReport = false;
  bool FirstLineDone = false;
  // Reports of the source were lost and counted since the start: they keep
  // their places as gaps.
  bool CountedLosses = false;
  // Kept its place across a cut of the file: the time stamps counted from
  // the next file's start (other sources' reports may wait beyond a stamp)
  // no longer compare.
  bool PlaceKept = false;
  // Started without waiting for a time stamp (after an uncounted loss), at
  // the newest report: its stamps no longer place it.
  bool StartedWithoutMark = false;
  // The line being made has no report of the source for its moment
  // (placeholders); its place stays.
  bool NoReport = false;
  // The item's last line took report Done, which stays in the ring (the
  // newest of a slower source's next lines); the next line takes a later one.
  bool KeptPick = false;
  // A counter of another device than the definition's first, waiting for
  // its first line: its newest stamp and the first counter's at the last
  // time they differed, how often each moved on since they last met, and
  // whether its stamps proved to count on a time base of their own (then
  // they are not compared with the first's).
  int32_t MissedStamp = -1;
  int32_t MissedRefStamp = -1;
  int32_t MissedOwnMoves = 0;
  int32_t MissedRefMoves = 0;
  bool OwnTimeBase = false;

  bool HasLogType(int32_t kind) const {
    return kind >= 0 && kind < kLogTypeCount && (LogTypes & (1u << kind)) != 0;
  }
  int32_t GetNextDataIndexRounded() const;
  // Forgets the item's place in the ring and its time-stamp range.
  void Restart();
  void ForgetMisses() {
    MissedStamp = MissedRefStamp = -1;
    MissedOwnMoves = MissedRefMoves = 0;
  }
  void InitTimeSynchro(bool on);
  std::string ToString() const;
};

// The moments a counter measured its reports. Within a run (from a header
// or restart to the next) the reports come one gate apart by the device's
// clock, and a read can only be late: report k of the run was measured at
// the run's anchor plus k gates, the anchor being the earliest (read - k
// gates) among the reads of the present and the last window (seconds on
// the computer's clock), so that a drift of the device's clock, or a step
// of the computer's, is followed. A report's moment is fixed when it comes:
// never later than its read. Fixed size: nothing grows with a run.
class TRunClock {
 public:
  uint32_t Run() const { return run_; }
  int32_t GateMs() const { return gateMs_; }
  // The next report begins a new run (a restart, a new header).
  void Restart() { restart_ = true; }
  bool NeedsRun(int32_t gateMs) const { return run_ == 0 || restart_ || gateMs != gateMs_; }
  void Start(uint32_t id, int32_t gateMs);
  // The place of the next report of the run and its moment; read: the
  // computer time it was read at (NaN: a lost report, its moment follows
  // the anchor).
  int64_t Take(TDateTime read, TDateTime& moment);
  // n places without reports (lost, not laid out).
  void Skip(int64_t n) { next_ += n; }

 private:
  TDateTime Anchor() const;
  uint32_t run_ = 0;
  int32_t gateMs_ = 0;
  bool restart_ = false;
  int64_t next_ = 0;
  // Windows are whole multiples of the window length on the computer's
  // clock, so the sources' windows turn together.
  int64_t window_ = 0;
  TDateTime min_ = 0, prevMin_ = 0;
  bool hasMin_ = false, hasPrev_ = false;
};

class TMultiSamplerSession {
 public:
  TMultiSamplerSession(TMultiSampler& owner, TSamplerSource* source, std::string_view className = "TMultiSamplerSession");
  virtual ~TMultiSamplerSession() = default;

  TSamplerSource* Source() const { return source_; }
  bool Matches(int32_t index, bool copy) const;
  // nullptr for other classes.
  TSamplerRing* GetStrings(int32_t stringClass);
  TMultiProtocolItem* FindProtocolItem(int32_t defIndex, int32_t stringClass);
  bool HasProtocolFor(int32_t defIndex) const;
  bool HasStringClass(int32_t stringClass) const;
  bool HasLogTypes() const;
  bool HasVirtualLogTypes() const;
  bool IsSensorSession() const;
  std::vector<std::unique_ptr<TMultiProtocolItem>>& Items() { return items_; }

  // True when the item was there and is unchanged: it keeps its place.
  bool AddProtocolItem(int32_t defIndex, const TSimpleLogDefinition& s);
  // The reports item takes a line (factor), and whether it keeps the last.
  void SetReportFactor(TMultiProtocolItem& item, double factor) const;
  void SetProtocolsInvalid();
  void UpdateHasLogCount();
  void RemoveProtocolItems(int32_t defIndex);
  void ResetProtocolItem(int32_t defIndex);
  void ClearReportStrings();
  // Positions and consumed counts of the class's items, in reports, mapped
  // with fn (a ring rebuilt with other places).
  template <class F>
  void MapPositions(int32_t stringClass, F&& fn);
  int32_t GetNextDataIndex(int32_t defIndex, int32_t stringClass);
  void SetLogDone(int32_t defIndex, int32_t stringClass, double reports);
  int32_t GetCountProtocolReady(int32_t stringClass);
  // Reports of the class's ring that the definition has not yet put in a line.
  int64_t PendingReports(int32_t defIndex, int32_t stringClass);
  void SetTimeStamp(int32_t value);
  // Drops m strings from the front of the class's ring and moves every
  // item's positions with them.
  void DropStrings(int32_t stringClass, int32_t m);

  virtual TDateTime GetDateTime() const;
  virtual std::string ToString() const;

  // The run clock of a string class.
  TRunClock& Clock(int32_t stringClass) { return clocks_[static_cast<size_t>(stringClass)]; }
  // Every class's next report begins a new run.
  void RestartRuns() {
    for (auto& c : clocks_) c.Restart();
  }
  uint32_t NewRunId() { return ++runIds_; }

  int32_t TimeStamp = 0;
  std::array<bool, kLogTypeCount> HasLog{};
  std::string Name;
  std::string SyncTime;  // right-aligned in 12 characters
  // Channels of each channel set in the last line with values of the
  // session: the placeholders of a lost report (its store may have been
  // reset since) are as wide.
  std::array<int32_t, kSourceChannelSets> LineChannels{};
  // The source's interval when its last report reached the rings (0: none yet).
  int32_t RingGateMs = 0;
  // The source's interval the report factors were last computed with.
  int32_t FactorGateMs = 0;

 protected:
  TMultiSampler& owner_;
  TSamplerSource* source_;
  std::array<TSamplerRing, kStringClassCount> rings_;
  std::array<TRunClock, kStringClassCount> clocks_{};
  uint32_t runIds_ = 0;
  std::vector<std::unique_ptr<TMultiProtocolItem>> items_;
};

template <class F>
void TMultiSamplerSession::MapPositions(int32_t stringClass, F&& fn) {
  for (auto& it : items_) {
    if (!it || it->StringClass != stringClass) continue;
    if (it->NextDataIndex >= 0) it->NextDataIndex = fn(it->NextDataIndex / kStringsPerReport) * kStringsPerReport;
    if (it->TimeIndex >= 0) {
      it->TimeIndex = static_cast<int32_t>(std::lround(fn(double(it->TimeIndex) / kStringsPerReport))) * kStringsPerReport;
    }
    it->Done = fn(it->Done);
  }
}

}  // namespace qmx
