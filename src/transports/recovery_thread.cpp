/*
 * Runs one blocking piece of work at a time on an owned thread, either at once or parked until the
 * reading side collects it. Queue only stores the work; TakeQueued passes it to Launch, whose
 * lambda runs it and then calls onEnd_. lock_ serialises starting, queueing and joining, while the
 * atomics let the state be asked without it. Cancelling is cooperative: Cut raises a flag that the
 * work itself has to look at, then joins.
 */
#include "transports/recovery_thread.h"

#include <exception>
#include <utility>

#include "base/logger.h"

namespace qmx {

TRecoveryThread::TRecoveryThread(int32_t logId, std::string name, std::function<void()> onEnd)
    : logId_(logId), name_(std::move(name)), onEnd_(std::move(onEnd)) {}

TRecoveryThread::~TRecoveryThread() { Cut(); }

bool TRecoveryThread::OnThread() const { return id_.load() == std::this_thread::get_id(); }

void TRecoveryThread::JoinEnded() {
  // lock_ held; the thread has ended its work or is about to return.
  if (thread_.joinable() && !running_.load()) thread_.join();
}

// An ended std::thread stays joinable, and assigning over a joinable one calls std::terminate,
// hence the join first.
void TRecoveryThread::Launch(std::function<void()> work) {
  // lock_ held, no work running.
  if (thread_.joinable()) thread_.join();
  cancel_ = false;
  // Set here and not in the lambda, so that Pending is already true when Launch returns.
  running_ = true;
  thread_ = std::thread([this, work = std::move(work)] {
    UseCrashStack();  // a stack overflow here still writes the crash lines
    id_ = std::this_thread::get_id();
    try {
      work();
    } catch (const std::exception& e) {
      LogException(logId_, name_ + ".Recovery failed", e);
    }
    id_ = std::thread::id{};
    running_ = false;
    // Comes after running_ is cleared, so a reader woken by it no longer finds this work pending.
    if (onEnd_) onEnd_();
  });
}

bool TRecoveryThread::Start(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(lock_);
  if (queued_.load() || running_.load()) return false;
  Launch(std::move(work));
  return true;
}

bool TRecoveryThread::Queue(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(lock_);
  if (queued_.load() || running_.load()) return false;
  JoinEnded();
  queuedWork_ = std::move(work);
  queued_ = true;
  return true;
}

bool TRecoveryThread::TakeQueued() {
  if (!queued_.load()) return running_.load();
  std::lock_guard<std::mutex> lock(lock_);
  if (queued_.load() && !running_.load()) {
    queued_ = false;
    Launch(std::move(queuedWork_));
    // A moved-from std::function is left in an unspecified state; this empties it for certain.
    queuedWork_ = nullptr;
  }
  return true;
}

void TRecoveryThread::Cut(const std::function<void()>& wake) {
  // A thread that joined itself would never finish.
  if (OnThread()) return;
  std::lock_guard<std::mutex> lock(lock_);
  queued_ = false;
  queuedWork_ = nullptr;
  if (running_.load()) {
    LogLine(logId_, name_ + ".Recovery: cut by close");
    cancel_ = true;
    if (wake) wake();
  }
  if (thread_.joinable()) thread_.join();
  cancel_ = false;
}

void TRecoveryThread::Wait() {
  if (OnThread()) return;
  std::lock_guard<std::mutex> lock(lock_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace qmx
