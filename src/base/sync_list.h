#pragma once
// Event records that worker threads hand to the window thread. Workers append
// with AddSync; the display timer takes them out with TakeSync, oldest first.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qmx {

enum TSyncWhat : int32_t {
  swDataReset = 1,
  swDataResetHMV = 2,
  swChannelCount = 3,
  swHMVChannels = 4,
  swWIOCards = 5,
  swRateIndex = 6,
  swMode = 7,
  swScrambler = 8,
  swPhaseDiffReset = 9,
  swReSync = 10,
  swQMBOnly = 11,
  swHMVOnly = 12,
  swHMVCalibration = 13,
  swQHRData = 15,
  swClockPrecedence = 16,
  swPLLState = 17,
  swOperatingMode = 18,
  swHMVMasterClock = 19,
};

// Log name of an event kind, or "Unknown what=" + number.
std::string WhatName(int32_t what);

// What an event record needs to know of the session that posted it. Every
// sender object gets a generation number of its own when it is made (never
// reused in the process), so that a record of a session that was removed
// meanwhile is not taken for one of a new session in the same slot.
class TSyncSender {
 public:
  TSyncSender();
  virtual ~TSyncSender() = default;
  virtual int32_t SyncSessionIndex() const = 0;
  virtual bool SyncIsCopySession() const = 0;
  uint64_t SyncGeneration() const { return generation_; }

 private:
  uint64_t generation_;
};

// One event record. A new record is all zero; its creator fills it.
class TMainSyncData {
 public:
  virtual ~TMainSyncData() = default;

  int32_t What = 0;  // TSyncWhat
  int32_t Code = 0;
  int32_t aInt = 0;
  std::string Text;
  // The posting session by slot, copy flag and generation (never by
  // pointer: the record may outlive the session). SenderIndex -1: none.
  int32_t SenderIndex = -1;
  bool SenderIsCopy = false;
  uint64_t SenderGeneration = 0;

  void SetSender(const TSyncSender* sender);
  bool HasSender() const { return SenderIndex >= 0; }
  // True when the record was posted by exactly this sender object.
  bool IsFrom(const TSyncSender& sender) const;

  // "TMainSyncData <what> Code=.., aInt=.., <text>, Sender=Session <i>/<copy>" or "...=nil".
  virtual std::string ToString() const;
};

// The process-wide event list. The main window creates it when it is created
// and frees it (with the records left in it) when it is destroyed.
void CreateSyncList();
void FreeSyncList();
bool SyncListExists();

// Guards the list. AddSync, TakeSync and SyncCount take it themselves, only
// while they change or read the list; never hold it while calling them.
std::mutex& SyncLock();

// Most records the list holds; a record beyond it is dropped and counted.
inline constexpr int32_t kSyncListMax = 100000;

// True for the kinds whose handlers only follow the sender's current state:
// a record of such a kind waiting in the list takes the values of a newer one
// of the same kind and sender instead of a second entry.
bool SyncMergeable(int32_t what);

// Appends the record (the list owns it from then on) and writes its text to
// the debug log. A mergeable record whose kind and sender already wait is
// merged into the waiting one. Without a list, or with a full list, the
// record is dropped and false returned.
bool AddSync(std::unique_ptr<TMainSyncData> record);
// Records dropped because the list was full since the last call.
uint64_t TakeSyncDropped();
// Records merged into waiting ones since the list was made.
uint64_t SyncMerged();
// Removes the oldest record and hands it to the caller; nullptr when empty.
std::unique_ptr<TMainSyncData> TakeSync();
int32_t SyncCount();

}  // namespace qmx
