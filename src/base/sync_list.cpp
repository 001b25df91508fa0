/*
 * Passes event records between threads through one mutex-guarded queue. AddSync either appends a
 * record or folds it into a waiting one of the same kind and sender, which it finds through a side
 * map of raw pointers into the queue. TakeSync removes the front record and its map entry
 * together, so the map points only at queued records. CreateSyncList must run before records are
 * accepted, and FreeSyncList ends acceptance again. Log lines are written after the lock is
 * released.
 */
#include "base/sync_list.h"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <map>
#include <tuple>

#include "base/debug_conf.h"

namespace qmx {

namespace {

using TSyncQueue = std::deque<std::unique_ptr<TMainSyncData>>;
// Kind, sender slot, copy flag and generation of a waiting mergeable record.
using TSyncKey = std::tuple<int32_t, int32_t, bool, uint64_t>;

std::mutex g_syncLock;
std::unique_ptr<TSyncQueue> g_syncList;  // guarded by g_syncLock
// Holds plain pointers to records that g_syncList owns, so an entry has to leave this map no later
// than its record leaves the queue.
std::map<TSyncKey, TMainSyncData*> g_waiting;  // guarded by g_syncLock
uint64_t g_dropped = 0;                         // guarded by g_syncLock
// True from the first record refused by a full list until one is appended again; AddSync uses it
// to log only the start of such a run.
bool g_dropping = false;                        // guarded by g_syncLock
std::atomic<uint64_t> g_merged{0};

TSyncKey KeyOf(const TMainSyncData& r) { return {r.What, r.SenderIndex, r.SenderIsCopy, r.SenderGeneration}; }

}  // namespace

std::string WhatName(int32_t what) {
  switch (what) {
    case swDataReset: return "DataReset";
    case swDataResetHMV: return "DataResetHMV";
    case swChannelCount: return "ChannelCount";
    case swHMVChannels: return "HMVChannels";
    case swWIOCards: return "WIOCards";
    case swRateIndex: return "RateIndex";
    case swMode: return "Mode";
    case swScrambler: return "Scrambler";
    case swPhaseDiffReset: return "PhaseDiffReset";
    case swReSync: return "ReSync";
    case swQMBOnly: return "QMB only";
    case swHMVOnly: return "HMV only";
    case swHMVCalibration: return "HMV Calibration";
    case swQHRData: return "QHR Data";
    case swClockPrecedence: return "Clock Precedence";
    case swPLLState: return "PLL State";
    case swOperatingMode: return "Operating Mode";
    case swHMVMasterClock: return "HMV MasterClock";
    // Numbers without a case end here, for example 14, which gives "Unknown what=14".
    default: return fmt::format("Unknown what={}", what);
  }
}

namespace {
std::atomic<uint64_t> g_nextGeneration{1};
}  // namespace

// The counter starts at 1, which leaves generation 0 for records without a sender.
TSyncSender::TSyncSender() : generation_(g_nextGeneration.fetch_add(1)) {}

void TMainSyncData::SetSender(const TSyncSender* sender) {
  if (sender == nullptr) {
    SenderIndex = -1;
    SenderIsCopy = false;
    SenderGeneration = 0;
    return;
  }
  SenderIndex = sender->SyncSessionIndex();
  SenderIsCopy = sender->SyncIsCopySession();
  SenderGeneration = sender->SyncGeneration();
}

bool TMainSyncData::IsFrom(const TSyncSender& sender) const {
  return HasSender() && SenderGeneration == sender.SyncGeneration() && SenderIndex == sender.SyncSessionIndex() &&
         SenderIsCopy == sender.SyncIsCopySession();
}

std::string TMainSyncData::ToString() const {
  std::string sender = "nil";
  if (HasSender()) sender = fmt::format("Session {}/{}", SenderIndex, SenderIsCopy ? "True" : "False");
  return fmt::format("TMainSyncData {} Code={}, aInt={}, {}, Sender={}", WhatName(What), Code,
                     aInt, Text, sender);
}

bool SyncMergeable(int32_t what) {
  // Session part changes restructure sessions and menus: each one counts.
  return what != swQMBOnly && what != swHMVOnly;
}

void CreateSyncList() {
  std::lock_guard lock(g_syncLock);
  if (!g_syncList) g_syncList = std::make_unique<TSyncQueue>();
}

void FreeSyncList() {
  std::unique_ptr<TSyncQueue> old;
  {
    std::lock_guard lock(g_syncLock);
    old = std::move(g_syncList);
    // The map's pointers refer to records in the list just moved away, so a later AddSync would
    // write through them if they stayed.
    g_waiting.clear();
    g_dropped = 0;
    g_dropping = false;
  }
  // Records are freed outside the lock.
}

bool SyncListExists() {
  std::lock_guard lock(g_syncLock);
  return g_syncList != nullptr;
}

std::mutex& SyncLock() { return g_syncLock; }

bool AddSync(std::unique_ptr<TMainSyncData> record) {
  if (!record) return false;
  auto textOf = [](const TMainSyncData& r) {
    try {
      return r.ToString();
    } catch (const std::exception& e) {
      // ToString is virtual and may throw from an override; a failure there costs only the log
      // text, and the record is still queued.
      DebugLogException("QMX_Sync.AddSync ToString", e);
      return std::string("TMainSyncData ?");
    }
  };
  // The text is built first (once appended, the record may be taken and
  // freed), and only when it is written.
  const bool wanted = DebugWanted(DebugConf.get(), dcSync);
  const std::string text = wanted ? textOf(*record) : std::string();
  enum { kAdded, kMerged, kNoList, kFull, kStillFull } outcome = kNoList;
  {
    std::lock_guard lock(g_syncLock);
    if (g_syncList) {
      const bool mergeable = SyncMergeable(record->What);
      TMainSyncData* waiting = nullptr;
      if (mergeable) {
        const auto it = g_waiting.find(KeyOf(*record));
        if (it != g_waiting.end()) waiting = it->second;
      }
      // Merging is tried before the size check, so a full list still accepts newer values for a
      // kind and sender that already wait.
      if (waiting != nullptr) {
        // The waiting record keeps its place in the queue and only its values change. The incoming
        // record stays owned by this call and is freed when it returns.
        waiting->Code = record->Code;
        waiting->aInt = record->aInt;
        waiting->Text = std::move(record->Text);
        outcome = kMerged;
      } else if (g_syncList->size() >= size_t(kSyncListMax)) {
        ++g_dropped;
        outcome = g_dropping ? kStillFull : kFull;
        g_dropping = true;
      } else {
        // The key and the raw pointer are taken here because the next line moves the record away
        // and leaves the local pointer null.
        if (mergeable) g_waiting.emplace(KeyOf(*record), record.get());
        g_syncList->push_back(std::move(record));
        g_dropping = false;
        outcome = kAdded;
      }
    }
  }
  switch (outcome) {
    case kAdded:
      if (wanted) DebugLog(dcSync, "QMX_Sync.AddSync " + text);
      return true;
    case kMerged:
      g_merged.fetch_add(1, std::memory_order_relaxed);
      if (wanted) DebugLog(dcSync, "QMX_Sync.AddSync merged " + text);
      return true;
    // Neither this outcome nor the full list moved the record, so its text can still be built
    // here.
    case kNoList: DebugLogError(dcSync, "QMX_Sync.AddSync no list, dropped " + textOf(*record)); return false;
    case kFull:  // one line per run of drops
      DebugLogError(dcSync, fmt::format("QMX_Sync.AddSync list full ({} records), dropped {}", kSyncListMax,
                                        textOf(*record)));
      return false;
    case kStillFull: return false;
  }
  return false;
}

std::unique_ptr<TMainSyncData> TakeSync() {
  std::lock_guard lock(g_syncLock);
  if (!g_syncList || g_syncList->empty()) return nullptr;
  auto record = std::move(g_syncList->front());
  g_syncList->pop_front();
  if (SyncMergeable(record->What)) {
    const auto it = g_waiting.find(KeyOf(*record));
    // The entry goes while the record is still alive. Once the caller owns the record it may free
    // it, and the next one of the same kind and sender must start a new queue entry.
    if (it != g_waiting.end() && it->second == record.get()) g_waiting.erase(it);
  }
  return record;
}

uint64_t TakeSyncDropped() {
  std::lock_guard lock(g_syncLock);
  const uint64_t n = g_dropped;
  // Only the count restarts. g_dropping stays as it is, so reading the count during a run of drops
  // does not cause another log line.
  g_dropped = 0;
  return n;
}

uint64_t SyncMerged() { return g_merged.load(std::memory_order_relaxed); }

int32_t SyncCount() {
  std::lock_guard lock(g_syncLock);
  return g_syncList ? static_cast<int32_t>(g_syncList->size()) : 0;
}

}  // namespace qmx
