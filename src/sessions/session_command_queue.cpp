#include "sessions/session_command_queue.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/logger.h"
#include "base/program_end.h"

namespace qmx {

TSessionCommandQueue::TSessionCommandQueue(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

TSessionCommandQueue::~TSessionCommandQueue() { Close(); }

bool TSessionCommandQueue::Post(std::string what, TCommand command) {
  std::unique_lock lock(lock_);
  if (closed_) {
    lock.unlock();
    if (log_) log_(fmt::format("CommandQueue: closed, {} dropped", what));
    return false;
  }
  // From the program's end on no worker starts: the end closes the devices
  // and saves the sessions with nothing running on them. Asked under the
  // lock, so a close's Stop after the end's begin sees every worker started.
  if (ProgramEnd().Begun()) {
    lock.unlock();
    if (log_) log_(fmt::format("CommandQueue: the program ends, {} dropped", what));
    return false;
  }
  queue_.emplace_back(std::move(what), std::move(command));
  // While a Stop waits for the old worker, the Stop starts the new one.
  if (!worker_.joinable() && stopping_ == 0) {
    stop_ = false;
    worker_ = std::thread([this] { Run(); });
    workerId_ = worker_.get_id();
  }
  wake_.notify_one();
  return true;
}

std::string TSessionCommandQueue::DropLocked() {
  if (queue_.empty()) return {};
  std::string names;
  for (const auto& [what, command] : queue_) names += (names.empty() ? "" : ", ") + what;
  const std::string line = fmt::format("CommandQueue: {} queued command(s) dropped: {}", queue_.size(), names);
  queue_.clear();
  return line;
}

void TSessionCommandQueue::Drop() {
  std::string line;
  {
    std::lock_guard lock(lock_);
    line = DropLocked();
  }
  if (!line.empty() && log_) log_(line);
}

void TSessionCommandQueue::Stop() {
  std::thread worker;
  std::string line;
  {
    std::lock_guard lock(lock_);
    line = DropLocked();
    // A command that closes its own session cannot wait for itself.
    if (std::this_thread::get_id() != workerId_ && worker_.joinable()) {
      stop_ = true;
      ++stopping_;
      worker = std::move(worker_);
      wake_.notify_all();
    }
  }
  if (!line.empty() && log_) log_(std::exchange(line, {}));
  if (!worker.joinable()) return;
  worker.join();
  {
    std::lock_guard lock(lock_);
    --stopping_;
    workerId_ = {};
    stop_ = false;
    if (!queue_.empty() && !closed_ && stopping_ == 0 && !worker_.joinable()) {
      // What came meanwhile waits for no worker once the program ends.
      if (ProgramEnd().Begun()) {
        line = DropLocked();
      } else {
        worker_ = std::thread([this] { Run(); });
        workerId_ = worker_.get_id();
      }
    }
  }
  if (!line.empty() && log_) log_(line);
}

void TSessionCommandQueue::Close() {
  {
    std::lock_guard lock(lock_);
    closed_ = true;
  }
  Stop();
  std::lock_guard lock(lock_);
  // Only a command closing its own session leaves the worker running here;
  // it ends after that command.
  if (worker_.joinable() && std::this_thread::get_id() == workerId_) {
    stop_ = true;
    worker_.detach();
  }
}

size_t TSessionCommandQueue::Pending() const {
  std::lock_guard lock(lock_);
  return queue_.size() + (running_ ? 1 : 0);
}

bool TSessionCommandQueue::OnWorker() const {
  std::lock_guard lock(lock_);
  return std::this_thread::get_id() == workerId_;
}

void TSessionCommandQueue::Run() {
  UseCrashStack();  // a stack overflow here still writes the crash lines
  std::unique_lock lock(lock_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    auto [what, command] = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    try {
      command();
    } catch (const std::exception& e) {
      if (log_) log_(fmt::format("CommandQueue: {} failed: {}", what, e.what()));
    } catch (...) {
      if (log_) log_(fmt::format("CommandQueue: {} failed", what));
    }
    command = nullptr;  // its captures go before the next command runs
    lock.lock();
    running_ = false;
  }
}

}  // namespace qmx
