#pragma once
// The thread that does a source's device I/O that no poll may wait for:
// writing the queued commands (those that met the command delay, or that a
// poll asked for) and the close that a failed poll calls for. It starts with
// the first wake and runs its step until it is stopped: the step does what
// is due and tells when to run again.
//
// Locks: its own lock is a leaf, never held while the step runs.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace qmx {

class TSourceWorker {
 public:
  // What a step returns when nothing is left to do: the worker waits for the
  // next wake. Otherwise it returns the ms to wait first (0: none).
  static constexpr int32_t kIdle = -1;

  explicit TSourceWorker(std::function<int32_t()> step);
  ~TSourceWorker();
  TSourceWorker(const TSourceWorker&) = delete;
  TSourceWorker& operator=(const TSourceWorker&) = delete;

  // Any thread; never waits for the step. A wake while the worker waits out
  // a step's time changes nothing: the commands keep their order.
  void Wake();
  // Ends the thread and waits for a running step: whoever stops must first
  // end what the step may be waiting on. Later wakes are ignored.
  void Stop();

 private:
  void Run();

  const std::function<int32_t()> step_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qmx
