/*
 * Runs the step on a thread of its own: a wake raises a flag under the lock, the loop lowers it
 * and runs the step unlocked, and the step's result decides whether the loop waits for a wake or
 * goes round again.
 */
#include "sources/source_worker.h"

#include <chrono>

#include "base/logger.h"

namespace qmx {

TSourceWorker::TSourceWorker(std::function<int32_t()> step) : step_(std::move(step)) {}

TSourceWorker::~TSourceWorker() { Stop(); }

void TSourceWorker::Wake() {
  std::lock_guard<std::mutex> lock(lock_);
  if (stop_) return;
  woken_ = true;
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  cv_.notify_one();
}

void TSourceWorker::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(lock_);
    stop_ = true;
    // Taken out here but joined after the lock is released, since Run needs the lock to see stop_.
    thread = std::move(thread_);
  }
  cv_.notify_all();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  else if (thread.joinable()) thread.detach();
}

void TSourceWorker::Run() {
  UseCrashStack();  // a stack overflow here still writes the crash lines
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || woken_; });
    if (stop_) return;
    // Lowered before the step, so a wake that arrives while it runs is kept and leads to another
    // step.
    woken_ = false;
    lock.unlock();
    const int32_t wait = step_();
    lock.lock();
    if (stop_) return;
    if (wait == kIdle) continue;
    if (wait > 0) cv_.wait_for(lock, std::chrono::milliseconds(wait), [this] { return stop_; });
    woken_ = true;  // the next step is due
  }
}

}  // namespace qmx
