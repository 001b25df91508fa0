#include "base/sync_list.h"

#include <fmt/format.h>

#include <atomic>
#include <deque>

#include "base/debug_conf.h"

namespace qmx {

namespace {

using TSyncQueue = std::deque<std::unique_ptr<TMainSyncData>>;

std::mutex g_syncLock;
std::unique_ptr<TSyncQueue> g_syncList;  // guarded by g_syncLock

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
    default: return fmt::format("Unknown what={}", what);
  }
}

namespace {
std::atomic<uint64_t> g_nextGeneration{1};
}  // namespace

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

void CreateSyncList() {
  std::lock_guard lock(g_syncLock);
  if (!g_syncList) g_syncList = std::make_unique<TSyncQueue>();
}

void FreeSyncList() {
  std::unique_ptr<TSyncQueue> old;
  {
    std::lock_guard lock(g_syncLock);
    old = std::move(g_syncList);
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
  // The text is built first: once appended, the record may be taken and freed.
  std::string text;
  try {
    text = record->ToString();
  } catch (const std::exception& e) {
    text = "TMainSyncData ?";
    DebugLogException("QMX_Sync.AddSync ToString", e);
  }
  bool added = false;
  {
    std::lock_guard lock(g_syncLock);
    if (g_syncList) {
      g_syncList->push_back(std::move(record));
      added = true;
    }
  }
  if (added)
    DebugLog(dcSync, "QMX_Sync.AddSync " + text);
  else
    DebugLogError(dcSync, "QMX_Sync.AddSync no list, dropped " + text);
  return added;
}

std::unique_ptr<TMainSyncData> TakeSync() {
  std::lock_guard lock(g_syncLock);
  if (!g_syncList || g_syncList->empty()) return nullptr;
  auto record = std::move(g_syncList->front());
  g_syncList->pop_front();
  return record;
}

int32_t SyncCount() {
  std::lock_guard lock(g_syncLock);
  return g_syncList ? static_cast<int32_t>(g_syncList->size()) : 0;
}

}  // namespace qmx
