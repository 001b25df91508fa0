#pragma once
// A gate that holds the threads passing it until the test opens it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qmx::test {

struct TGate {
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  bool open = false;
  std::atomic<int> calls{0};
  void Pass() {
    ++calls;
    std::unique_lock<std::mutex> lock(m);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --waiting;
  }
  // Until n threads wait at the gate (30 s at most).
  bool AwaitWaiting(int n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return waiting >= n; });
  }
  int Waiting() {
    std::lock_guard<std::mutex> lock(m);
    return waiting;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(m);
    open = false;
  }
};

}  // namespace qmx::test
