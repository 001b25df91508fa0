#pragma once
// The auto-reset event a reader waits on for new data, a worker thread that
// runs one function once, and a wall-clock reading in microseconds.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qmx {

enum TWaitResult { wrSignaled = 0, wrTimeout = 1, wrAbandoned = 2, wrError = 3 };

// Auto-resetting: a wait that returns leaves the event not set; one SetEvent
// wakes one waiter.
class TZT_Event {
 public:
  // The arguments are accepted for the callers' sake and ignored.
  explicit TZT_Event(void* eventAttributes = nullptr, bool manualReset = true, bool initialState = false,
                     const std::string& name = {});
  ~TZT_Event();
  TZT_Event(const TZT_Event&) = delete;
  TZT_Event& operator=(const TZT_Event&) = delete;

  void SetEvent();
  void ResetEvent();
  TWaitResult WaitFor(uint32_t timeoutMs);

  int32_t LastError = 0;

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  // Written under mutex_; read without it to skip a SetEvent on a set event.
  std::atomic<bool> set_{false};
};

using TTCPThreadFunc = std::function<bool(void*)>;

// Runs Func(Data) once on its own thread, started by the constructor. The
// owner keeps the object while the request runs and destroys it afterwards;
// the destructor joins, so the owner must first unblock a function that may
// sit in a blocking call. Destroyed by its own function, the object lets the
// thread run to its end on its own.
class TTCPThread {
 public:
  TTCPThread(int32_t logId, TTCPThreadFunc func, void* data);
  ~TTCPThread();
  TTCPThread(const TTCPThread&) = delete;
  TTCPThread& operator=(const TTCPThread&) = delete;

  // True once Execute has returned.
  bool Finished() const { return state_->finished.load(); }
  // Result of the function (false while running or after an exception).
  bool Succeeded() const { return state_->succeeded.load(); }
  // Waits for the thread to end (no-op when already joined or called by the
  // thread itself).
  void Join();

  const int32_t LogId;

 private:
  // What the thread uses; it outlives the object when the thread must.
  struct State {
    int32_t logId;
    TTCPThreadFunc func;
    void* data;
    std::atomic<bool> finished{false};
    std::atomic<bool> succeeded{false};
  };
  static void Execute(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::mutex joinMutex_;
  std::thread thread_;
};

// Wall-clock time in microseconds since 1970-01-01 00:00 UTC.
int64_t GetMicroseconds();
double Int64ToFloat(int64_t value);

}  // namespace qmx
