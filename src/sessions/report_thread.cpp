#include "sessions/report_thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/debug_conf.h"
#include "base/event_thread.h"
#include "base/logger.h"
#include "base/messages.h"
#include "base/window_thread.h"
#include "sessions/sensor_session.h"
#include "sessions/zt_session.h"

namespace qmx {

// ---- registry ------------------------------------------------------------------------------------

TSessionRegistry::TSessionPtr TSessionRegistry::SetSession(int32_t index, TSessionPtr session) {
  if (index < 0) return nullptr;
  TSessionPtr old;
  std::lock_guard lock(lock_);
  if (size_t(index) >= sessions_.size()) {
    if (!session) return nullptr;
    sessions_.resize(size_t(index) + 1);
  }
  old = std::move(sessions_[size_t(index)]);
  sessions_[size_t(index)] = std::move(session);
  while (!sessions_.empty() && !sessions_.back()) sessions_.pop_back();
  return old;
}

void TSessionRegistry::SetCopySessionList(std::vector<TSessionPtr> list) {
  std::lock_guard lock(lock_);
  copies_.swap(list);
  // The old entries are released here, outside nothing but our own lock;
  // a session's destructor never reaches the registry.
}

void TSessionRegistry::Clear() {
  std::vector<TSessionPtr> a, b;
  {
    std::lock_guard lock(lock_);
    a.swap(sessions_);
    b.swap(copies_);
  }
}

std::vector<TSessionRegistry::TSessionPtr> TSessionRegistry::Snapshot() const {
  std::lock_guard lock(lock_);
  return sessions_;
}

std::vector<TSessionRegistry::TSessionPtr> TSessionRegistry::CopySnapshot() const {
  std::lock_guard lock(lock_);
  return copies_;
}

int32_t TSessionRegistry::Count() const {
  std::lock_guard lock(lock_);
  return int32_t(sessions_.size());
}

TSessionRegistry::TSessionPtr TSessionRegistry::GetSessionByIndex(int32_t index) const {
  std::lock_guard lock(lock_);
  if (index < 0 || size_t(index) >= sessions_.size()) return nullptr;
  return sessions_[size_t(index)];
}

TSessionRegistry::TSessionPtr TSessionRegistry::FindCopySession(int32_t index) const {
  std::lock_guard lock(lock_);
  for (const auto& s : copies_)
    if (s && s->Index == index && s->IsCopy) return s;
  return nullptr;
}

std::shared_ptr<TZTSessionItem> TSessionRegistry::GetZTSession(int32_t index) const {
  return std::dynamic_pointer_cast<TZTSessionItem>(GetSessionByIndex(index));
}

std::shared_ptr<TSensorSessionItem> TSessionRegistry::GetSensorSession(int32_t index) const {
  return std::dynamic_pointer_cast<TSensorSessionItem>(GetSessionByIndex(index));
}

std::string TSessionRegistry::GetSourceCaption(int32_t index, bool withLetter) const {
  const TSessionPtr s = GetSessionByIndex(index);
  if (!s) return {};
  const std::string letter(1, SourceLetter(index));
  // The published name: the window rewrites the field itself.
  const std::string name = s->Snapshot()->FriendlyName;
  if (withLetter) return name.empty() ? "Source " + letter : "Source " + letter + ": " + name;
  return "Source " + (name.empty() ? letter : name);
}

TSessionRegistry::TSessionPtr TSessionRegistry::FindSyncSender(const TMainSyncData& record) const {
  if (!record.HasSender()) return nullptr;
  std::lock_guard lock(lock_);
  const auto match = [&](const TSessionPtr& s) { return s && record.IsFrom(*s); };
  if (!record.SenderIsCopy) {
    if (size_t(record.SenderIndex) < sessions_.size() && match(sessions_[size_t(record.SenderIndex)]))
      return sessions_[size_t(record.SenderIndex)];
    return nullptr;
  }
  for (const auto& s : copies_)
    if (match(s)) return s;
  return nullptr;
}

TSessionRegistry& SessionRegistry() {
  static TSessionRegistry registry;
  return registry;
}

std::shared_ptr<TSessionItem> GetSessionByIndex(int32_t index) { return SessionRegistry().GetSessionByIndex(index); }
std::shared_ptr<TSessionItem> FindCopySession(int32_t index) { return SessionRegistry().FindCopySession(index); }
std::shared_ptr<TZTSessionItem> GetZTSession(int32_t index) { return SessionRegistry().GetZTSession(index); }
std::shared_ptr<TSensorSessionItem> GetSensorSession(int32_t index) {
  return SessionRegistry().GetSensorSession(index);
}
std::string GetSourceCaption(int32_t index, bool withLetter) {
  return SessionRegistry().GetSourceCaption(index, withLetter);
}

// ---- report thread -----------------------------------------------------------------------------------

TQMX_ReportThread::TQMX_ReportThread(TSessionRegistry& sessions, TZT_Event* event, TMessageCallback onMessage)
    : sessions_(sessions), event_(event), onMessage_(std::move(onMessage)) {
  if (event_ == nullptr) {
    ownEvent_ = std::make_unique<TZT_Event>();
    event_ = ownEvent_.get();
  }
  CheckSerialConnections();
  DebugLog(dcReportThread, Name + ".Created");
  // The thread's default stack (8 MiB on Linux) is above the 4 MiB wanted.
  thread_ = std::thread([this] { Execute(); });
}

TQMX_ReportThread::~TQMX_ReportThread() {
  Terminate();
  if (thread_.joinable()) thread_.join();
  DebugLog(dcReportThread, Name + ".Destroy");
}

bool TQMX_ReportThread::Stop(int64_t timeoutMs) {
  Terminate();
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(lock_);
    if (!left_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0)), [&] { return ended_; }))
      return false;
  }
  thread_.join();
  return true;
}

void TQMX_ReportThread::Terminate() {
  terminated_ = true;
  event_->SetEvent();
}

void TQMX_ReportThread::SetCycleHook(std::function<void()> hook) {
  std::lock_guard lock(lock_);
  hook_ = std::move(hook);
  hasHook_ = static_cast<bool>(hook_);
}

void TQMX_ReportThread::SetSessionHook(std::function<void(const TSessionItem&)> hook) {
  std::lock_guard lock(lock_);
  sessionHook_ = std::move(hook);
  hasSessionHook_ = static_cast<bool>(sessionHook_);
}

void TQMX_ReportThread::CheckSerialConnections() {
  bool serial = false;
  for (const auto& s : sessions_.Snapshot()) {
    if (s && s->ConnectionType == ctSerial) {
      serial = true;
      DebugLog(dcReportThread, Name + ".CheckSerialConnections True");
    }
  }
  hasSerial_ = serial;
}

void TQMX_ReportThread::MarkRemoved(TSessionItem& session) {
  DebugLog(dcReportThread, Name + ".RemoveSession " + session.ToString());
  session.LeftReports.store(true);
}

bool TQMX_ReportThread::WaitLeft(const TSessionItem& session, int32_t timeoutMs) {
  if (std::this_thread::get_id() == thread_.get_id()) return true;
  CheckNoShortLockHeld("a wait for the report thread");
  std::unique_lock lock(lock_);
  // Announced before the first look at current_: the report thread either
  // sees the mark before it calls the session, or it wakes us when it
  // leaves (both sides use sequentially consistent accesses).
  waiters_.fetch_add(1);
  const bool left =
      left_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return current_.load() != &session; });
  waiters_.fetch_sub(1);
  if (!left)
    DebugLogError(dcReportThread, fmt::format("{}.WaitLeft: still inside {} after {} ms", Name, session.ToString(),
                                              timeoutMs));
  return left;
}

bool TQMX_ReportThread::RemoveSession(TSessionItem* session) {
  if (session == nullptr) return true;
  MarkRemoved(*session);
  return WaitLeft(*session);
}

bool TQMX_ReportThread::GetZTReport(TSessionItem& session) { return CallSession(session, false); }
bool TQMX_ReportThread::GetSensorReport(TSessionItem& session) { return CallSession(session, true); }

bool TQMX_ReportThread::CallSession(TSessionItem& session, bool sensor) {
  // No lock per report: current_ is set before the removal mark is looked
  // at, the reverse of MarkRemoved and WaitLeft (see there).
  struct TLeave {
    TQMX_ReportThread& t;
    ~TLeave() {
      t.current_.store(nullptr);
      if (t.waiters_.load() != 0) {
        { std::lock_guard lock(t.lock_); }  // the waiter is inside its wait
        t.left_.notify_all();
      }
    }
  } leave{*this};
  current_.store(&session);
  if (session.LeftReports.load()) {
    DebugLog(dcReportThread, Name + (sensor ? ".GetSensorReport" : ".GetZTReport") + ": session removed " +
                                 session.ToString());
    return false;
  }
  if (hasSessionHook_.load(std::memory_order_relaxed)) {
    std::function<void(const TSessionItem&)> hook;
    {
      std::lock_guard lock(lock_);
      hook = sessionHook_;
    }
    if (hook) hook(session);
  }
  return session.GetReport();
}

void TQMX_ReportThread::Execute() {
  UseCrashStack();  // a stack overflow here still writes the crash lines
  DebugLog(dcReportThread, Name + ".Execute START");
  std::string lastFailure;
  while (!terminated_) {
    try {
      Cycle();
    } catch (const std::exception& e) {
      DebugLogException(Name + ".Execute failed", e);
      const std::string text = fmt::format("{}.Execute failed({}): {}", Name, ExceptionClassName(e), e.what());
      if (text != lastFailure) {
        lastFailure = text;
        // Through the message list's thread route, never a dialog from here.
        if (onMessage_) onMessage_(kNoSession, kMsgInternalException, 0, text, mkError, true);
      }
      // A cycle that keeps failing must not spin.
      if (!terminated_) event_->WaitFor(uint32_t(WaitMs));
    }
  }
  DebugLog(dcReportThread, Name + ".Execute END");
  std::lock_guard lock(lock_);
  ended_ = true;
  left_.notify_all();
}

void TQMX_ReportThread::Cycle() {
  ++cycles_;
  int32_t open = 0;
  bool any = false;
  bool delivered = true;
  bool skipped = false;  // a session was held by another thread
  while (delivered && !terminated_) {
    // Before every pass: a cycle that keeps delivering may not end for long.
    if (hasHook_.load(std::memory_order_relaxed)) {
      std::function<void()> hook;
      {
        std::lock_guard lock(lock_);
        hook = hook_;
      }
      if (hook) hook();
    }
    // Cleared before the sessions are read: a report written during the pass
    // keeps the event set, so the wait below returns at once for it.
    event_->ResetEvent();
    delivered = false;
    // Shared ownership for the whole pass: a session removed meanwhile is
    // freed only after the pass has let go of it.
    const std::vector<TSessionRegistry::TSessionPtr> pass = sessions_.Snapshot();
    open = 0;
    skipped = false;
    any = !pass.empty();
    for (const auto& session : pass) {
      if (terminated_) break;
      if (!session || session->NoSource) continue;
      if (session->Connected) ++open;
      const bool sensor = session->SessionType != 0;
      bool got = false;
      try {
        got = sensor ? GetSensorReport(*session) : GetZTReport(*session);
      } catch (const std::exception& e) {
        if (session->LeftReports.load())
          DebugLogException(Name + ".Execute session removed -> ignore Exception", e);
        else
          DebugLogException(Name + (sensor ? ".GetSensorReport failed" : ".GetZTReport failed"), e);
      }
      if (got) delivered = true;
      if (session->PollSkipped.load(std::memory_order_relaxed)) skipped = true;
    }
  }
  if (terminated_) return;
  int32_t wait = (!any || open == 0) ? kIdleWaitMs : (hasSerial_ ? kSerialWaitMs : WaitMs);
  // A session left out is polled again soon, so its reports keep their times.
  if (skipped) wait = std::min(wait, kSkippedWaitMs);
  lastWait_ = wait;
  event_->WaitFor(uint32_t(wait));
}

}  // namespace qmx
