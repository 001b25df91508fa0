#include "base/event_thread.h"

#include <chrono>
#include <exception>

#include "base/logger.h"
#include "base/window_thread.h"

namespace qmx {

TZT_Event::TZT_Event(void* /*eventAttributes*/, bool /*manualReset*/, bool /*initialState*/,
                     const std::string& /*name*/) {}

TZT_Event::~TZT_Event() = default;

void TZT_Event::SetEvent() {
  // A set event has woken its waiter or keeps it from sleeping: a writer that
  // signals every report pays no lock and no wake-up until the signal is taken.
  // Sequentially consistent: a waiter that clears the flag and then looks at
  // the state must see the state this caller changed before signalling.
  if (set_.load()) return;
  // Notified under the lock: a waiter that returns may free the event at once.
  std::lock_guard lock(mutex_);
  set_ = true;
  cond_.notify_one();
}

void TZT_Event::ResetEvent() {
  if (!set_.load()) return;
  std::lock_guard lock(mutex_);
  set_ = false;
}

TWaitResult TZT_Event::WaitFor(uint32_t timeoutMs) {
  CheckNoShortLockHeld("an event wait");
  std::unique_lock lock(mutex_);
  const bool signalled = cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                        [this] { return set_.load(std::memory_order_relaxed); });
  set_ = false;
  return signalled ? wrSignaled : wrTimeout;
}

TTCPThread::TTCPThread(int32_t logId, TTCPThreadFunc func, void* data)
    : LogId(logId), state_(std::make_shared<State>()) {
  state_->logId = logId;
  state_->func = std::move(func);
  state_->data = data;
  LogLine(LogId, "TTCPThread.Created");  // before the thread's own lines
  thread_ = std::thread([state = state_] { Execute(state); });
}

TTCPThread::~TTCPThread() {
  std::lock_guard lock(joinMutex_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // destroyed by its own function: it ends on its own
  else
    thread_.join();
}

void TTCPThread::Join() {
  std::lock_guard lock(joinMutex_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TTCPThread::Execute(const std::shared_ptr<State>& state) {
  UseCrashStack();  // a stack overflow here still writes the crash lines
  const int32_t logId = state->logId;
  LogLine(logId, "TTCPThread.Execute");
  bool ok = false;
  try {
    ok = state->func && state->func(state->data);
  } catch (const std::exception& e) {
    LogException(logId, "TTCPThread.Execute", e);
  } catch (...) {
    LogCurrentException(logId, "TTCPThread.Execute");
  }
  if (ok)
    LogLine(logId, "### TTCPThread.Execute -> ok ###");
  else
    LogError(logId, "### TTCPThread.Execute failed ###");
  state->succeeded.store(ok);
  LogLine(logId, "TTCPThread.Execute END");
  state->finished.store(true);
}

int64_t GetMicroseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

double Int64ToFloat(int64_t value) { return static_cast<double>(value); }

}  // namespace qmx
