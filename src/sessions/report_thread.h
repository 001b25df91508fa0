#pragma once
// The session registry (the main window's session lists, index = session
// index) and the report thread that drives every session.
//
// Ownership: the registry holds the sessions by shared ownership. Each pass
// of the report thread works on a snapshot of that ownership, so removing a
// session from the registry never frees it under the thread's feet. The
// remover marks the session (MarkRemoved, no wait), so that the thread calls
// it no more; the close worker waits (bounded) until the thread has left the
// session's GetReport before it closes the device (WaitLeft).
//
// Locks: the registry's lock is a leaf (held only to copy or change the
// lists). The report thread's own lock guards the hook and the waits for a
// session to be left; it is never held while a session runs.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync_list.h"
#include "sessions/session_callbacks.h"
#include "sessions/session_item.h"

namespace qmx {

class TZT_Event;
class TZTSessionItem;
class TSensorSessionItem;

class TSessionRegistry {
 public:
  using TSessionPtr = std::shared_ptr<TSessionItem>;

  // SessionList: puts the session into slot index (the list grows with free
  // slots); nullptr frees the slot. Answers the session that was there.
  TSessionPtr SetSession(int32_t index, TSessionPtr session);
  TSessionPtr RemoveSession(int32_t index) { return SetSession(index, nullptr); }
  // CopySessionList: every session and copy session in ascending index
  // (a primary before its copy).
  void SetCopySessionList(std::vector<TSessionPtr> list);
  void Clear();

  std::vector<TSessionPtr> Snapshot() const;  // SessionList, free slots as nullptr
  std::vector<TSessionPtr> CopySnapshot() const;
  int32_t Count() const;

  TSessionPtr GetSessionByIndex(int32_t index) const;
  TSessionPtr FindCopySession(int32_t index) const;
  std::shared_ptr<TZTSessionItem> GetZTSession(int32_t index) const;
  std::shared_ptr<TSensorSessionItem> GetSensorSession(int32_t index) const;
  std::string GetSourceCaption(int32_t index, bool withLetter) const;
  // The session that posted a thread-event record, when that very session
  // is still registered; nullptr for a record of a removed session.
  TSessionPtr FindSyncSender(const TMainSyncData& record) const;

 private:
  mutable std::mutex lock_;
  std::vector<TSessionPtr> sessions_;
  std::vector<TSessionPtr> copies_;
};

// The process-wide registry of the main window's lists.
TSessionRegistry& SessionRegistry();
std::shared_ptr<TSessionItem> GetSessionByIndex(int32_t index);
std::shared_ptr<TSessionItem> FindCopySession(int32_t index);
std::shared_ptr<TZTSessionItem> GetZTSession(int32_t index);
std::shared_ptr<TSensorSessionItem> GetSensorSession(int32_t index);
std::string GetSourceCaption(int32_t index, bool withLetter);

class TQMX_ReportThread {
 public:
  static constexpr int32_t kIdleWaitMs = 1000;
  static constexpr int32_t kSerialWaitMs = 10;
  static constexpr int32_t kSkippedWaitMs = 2;
  static constexpr int32_t kRemoveWaitMs = 5000;

  // event: the base receive event (nullptr: the thread makes its own).
  // onMessage: the message list's thread route (message 51 for a failed pass).
  // The thread starts at once.
  TQMX_ReportThread(TSessionRegistry& sessions, TZT_Event* event, TMessageCallback onMessage = {});
  // Terminates and joins.
  ~TQMX_ReportThread();
  TQMX_ReportThread(const TQMX_ReportThread&) = delete;
  TQMX_ReportThread& operator=(const TQMX_ReportThread&) = delete;

  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // Terminates and joins once the thread has ended within timeoutMs; false
  // when it has not (it may be waiting for a device lock; not joined).
  bool Stop(int64_t timeoutMs);
  void CheckSerialConnections();
  bool HasSerialConnection() const { return hasSerial_.load(); }
  // Marks the session as removed: the thread calls it no more. Never waits
  // (the window thread's part of a removal).
  void MarkRemoved(TSessionItem& session);
  // Waits until the thread is no longer inside the session's GetReport;
  // false when that did not happen within timeoutMs. Not on the window thread.
  bool WaitLeft(const TSessionItem& session, int32_t timeoutMs = kRemoveWaitMs);
  // Both (nullptr: nothing to do).
  bool RemoveSession(TSessionItem* session);
  bool GetZTReport(TSessionItem& session);
  bool GetSensorReport(TSessionItem& session);

  TZT_Event& ReceiveEvent() { return *event_; }
  int32_t WaitMs = 100;

  // Tests: cycles run so far, the last wait time chosen, and a hook that
  // runs before every pass over the sessions, outside the per-session guards.
  uint64_t CycleCount() const { return cycles_.load(); }
  int32_t LastWaitMs() const { return lastWait_.load(); }
  void SetCycleHook(std::function<void()> hook);
  // Tests: a hook that runs inside every call of a session, before its
  // GetReport (a stand-in for a slow read).
  void SetSessionHook(std::function<void(const TSessionItem&)> hook);

 private:
  void Execute();
  void Cycle();
  bool CallSession(TSessionItem& session, bool sensor);

  TSessionRegistry& sessions_;
  std::unique_ptr<TZT_Event> ownEvent_;
  TZT_Event* event_;
  TMessageCallback onMessage_;
  std::string Name = "TQMX_ReportThread";
  std::atomic<bool> terminated_{false};
  std::atomic<bool> hasSerial_{false};
  std::atomic<uint64_t> cycles_{0};
  std::atomic<int32_t> lastWait_{0};
  std::mutex lock_;  // guards the hooks; the waits for a session to be left
  std::condition_variable left_;
  std::atomic<const TSessionItem*> current_{nullptr};
  bool ended_ = false;  // under lock_: Execute has returned
  std::atomic<int32_t> waiters_{0};  // WaitLeft calls waiting on left_
  std::function<void()> hook_;
  std::atomic<bool> hasHook_{false};  // no lock per pass without a hook
  std::function<void(const TSessionItem&)> sessionHook_;  // under lock_
  std::atomic<bool> hasSessionHook_{false};
  std::thread thread_;
};

}  // namespace qmx
