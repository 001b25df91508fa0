/*
 * Remembers which thread is the window thread and which short locks each thread holds, so that a
 * checked build can end the program before a thread blocks where it must not. TShortLock calls
 * Taken after locking and Released before unlocking; when Released answers true, it calls
 * RunOwedWait once the mutex is free. Counting runs in every build, while the aborting checks need
 * QMX_WORKER_LOCK_CHECKS. The held list is thread-local and needs no lock; the window id and
 * switches are atomic.
 */
#include "base/window_thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace qmx {

namespace {

std::atomic<std::thread::id> g_window{};
std::atomic<bool> g_windowFileChecks{false};

// The short locks the calling thread holds, innermost last.
struct THeldShortLocks {
  static constexpr int kNames = 8;
  const char* Names[kNames] = {};
  int Count = 0;
};
thread_local THeldShortLocks t_held;
// What the thread does once it holds no short lock.
thread_local void (*t_owedWait)() = nullptr;

}  // namespace

namespace short_lock {

std::atomic<bool> Checks{false};

void Taken(const char* name) {
  // A ninth nested lock is counted but not listed, so the count stays right.
  if (t_held.Count < THeldShortLocks::kNames) t_held.Names[t_held.Count] = name;
  ++t_held.Count;
}

bool Released(const char* name) {
  if (t_held.Count == 0) return false;
  const int listed = t_held.Count--;
  // Released in the reverse order of taking: one beyond the list is unlisted.
  if (listed <= THeldShortLocks::kNames) {
    for (int i = listed - 1; i >= 0; --i) {
      // Compares pointers, not text, from the innermost lock outwards. With A, B, C held,
      // releasing B moves C to slot 1.
      if (t_held.Names[i] != name) continue;
      for (int j = i; j + 1 < listed; ++j) t_held.Names[j] = t_held.Names[j + 1];
      break;
    }
  }
  return t_held.Count == 0 && t_owedWait != nullptr;
}

void OweWait(void (*wait)()) { t_owedWait = wait; }

void RunOwedWait() {
  if (t_held.Count != 0) return;
  // Emptied before the call, so a short lock taken and released inside the wait does not start it
  // again.
  void (*wait)() = std::exchange(t_owedWait, nullptr);
  if (wait != nullptr) wait();
}

bool AnyHeld() { return t_held.Count > 0; }

void CheckNoneHeld(const char* what, const char* object) {
  if (!WorkerLockChecks() || t_held.Count == 0) return;
  const char* held = t_held.Count <= THeldShortLocks::kNames ? t_held.Names[t_held.Count - 1]
                                                             : t_held.Names[THeldShortLocks::kNames - 1];
  std::fprintf(stderr, "qmx: %s%s while holding the %s, a lock the window thread takes\n", what,
               object != nullptr ? object : "", held != nullptr ? held : "short lock");
  std::fflush(stderr);
  std::abort();
}

}  // namespace short_lock

void SetWindowThread(bool on) {
  g_window.store(on ? std::this_thread::get_id() : std::thread::id());
  short_lock::Checks.store(on && WorkerLockChecks(), std::memory_order_relaxed);
}

bool OnWindowThread() { return g_window.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

bool OnWorkerThread() {
  const std::thread::id window = g_window.load(std::memory_order_relaxed);
  // The default id means no window thread is set; then no thread counts as a worker.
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

void SetWindowFileChecks(bool on) { g_windowFileChecks.store(on && WorkerLockChecks()); }

bool WindowFileChecks() { return g_windowFileChecks.load(std::memory_order_relaxed); }

void CheckNotWindowFileCall(const char* what) {
  if (!WindowFileChecks() || !OnWindowThread()) return;
  std::fprintf(stderr, "qmx: the window thread calls the file system: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qmx
