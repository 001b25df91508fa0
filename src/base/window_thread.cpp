#include "base/window_thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qmx {

namespace {

std::atomic<std::thread::id> g_window{};

}  // namespace

void SetWindowThread(bool on) { g_window.store(on ? std::this_thread::get_id() : std::thread::id()); }

bool OnWindowThread() { return g_window.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

bool OnWorkerThread() {
  const std::thread::id window = g_window.load(std::memory_order_relaxed);
  return window != std::thread::id() && window != std::this_thread::get_id();
}

bool WorkerLockChecks() {
#ifdef QMX_WORKER_LOCK_CHECKS
  return true;
#else
  return false;
#endif
}

void CheckNotWindowThread(const char* lockName) {
  if (!WorkerLockChecks() || !OnWindowThread()) return;
  std::fprintf(stderr, "qmx: the window thread takes the %s, which a worker holds across its work\n", lockName);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qmx
