#pragma once
// A thread started with a stack of a given size (set through the thread
// attributes, which std::thread cannot). Joined by its owner; a thread still
// joinable at destruction is joined there.
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace qmx {

// The stack the reader threads of the counters ask for.
inline constexpr size_t kReaderThreadStackSize = 4 * 1024 * 1024;

class TStackThread {
 public:
  TStackThread() = default;
  // Throws std::system_error when the thread cannot be started.
  TStackThread(size_t stackSize, std::function<void()> body);
  ~TStackThread();
  TStackThread(TStackThread&& other) noexcept;
  TStackThread& operator=(TStackThread&& other) noexcept;
  TStackThread(const TStackThread&) = delete;
  TStackThread& operator=(const TStackThread&) = delete;

  bool joinable() const { return started_; }
  void join();
  // The calling thread is this one.
  bool IsCurrent() const;
  // The stack size the running thread got (0 when not started).
  size_t StackSize() const;

 private:
  pthread_t handle_{};
  bool started_ = false;
};

}  // namespace qmx
