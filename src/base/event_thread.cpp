#include "base/event_thread.h"

#include <chrono>
#include <exception>

#include "base/logger.h"

namespace qmx {

TZT_Event::TZT_Event(void* /*eventAttributes*/, bool /*manualReset*/, bool /*initialState*/,
                     const std::string& /*name*/) {}

TZT_Event::~TZT_Event() = default;

void TZT_Event::SetEvent() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cond_.notify_one();
}

void TZT_Event::ResetEvent() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

TWaitResult TZT_Event::WaitFor(uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  const bool signalled =
      cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
  set_ = false;
  return signalled ? wrSignaled : wrTimeout;
}

TTCPThread::TTCPThread(int32_t logId, TTCPThreadFunc func, void* data)
    : LogId(logId), func_(std::move(func)), data_(data) {
  LogLine(LogId, "TTCPThread.Created");  // before the thread's own lines
  thread_ = std::thread([this] { Execute(); });
}

TTCPThread::~TTCPThread() { Join(); }

void TTCPThread::Join() {
  std::lock_guard lock(joinMutex_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TTCPThread::Execute() {
  LogLine(LogId, "TTCPThread.Execute");
  bool ok = false;
  try {
    ok = func_ && func_(data_);
  } catch (const std::exception& e) {
    LogException(LogId, "TTCPThread.Execute", e);
  } catch (...) {
    LogCurrentException(LogId, "TTCPThread.Execute");
  }
  if (ok)
    LogLine(LogId, "### TTCPThread.Execute -> ok ###");
  else
    LogError(LogId, "### TTCPThread.Execute failed ###");
  succeeded_.store(ok);
  LogLine(LogId, "TTCPThread.Execute END");
  finished_.store(true);
}

int64_t GetMicroseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

double Int64ToFloat(int64_t value) { return static_cast<double>(value); }

}  // namespace qmx
