#pragma once
// Waiting for a condition another thread brings about: polled every 5 ms up
// to a cap generous enough for a loaded test machine.
#include <chrono>
#include <functional>
#include <thread>

namespace qmx::test {

// True as soon as cond holds; false when it still does not at the cap.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds cap = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + cap;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace qmx::test
