#pragma once
// The window thread never waits on a worker. The locks that workers hold
// across their work (a counter session's StateLock, a sensor session's
// open/close lock) are TWorkerLock: in test builds, taking one on the window
// thread once another thread has taken it ends the program with a message
// that names the lock. A try_lock never waits and is allowed; so is the lock
// of an object no other thread has reached yet (being built) or can reach
// any more (being destroyed: Unshared).
//
// The locks the window shares with workers for memory work only (the data
// stores', the multi-sampler's, the message list's) are TShortLock: in a
// build with checks, while a window thread is set, a thread that holds one
// and reaches a blocking point (file or device I/O, a socket, a sleep, a
// worker lock, a wait for a writer) ends the program with a message naming
// the lock and the blocking point. Every build counts the short locks a
// thread holds, so that a bounded wait can be left out under one
// (ShortLockHeld).
#include <atomic>
#include <mutex>
#include <thread>

namespace qmx {

// The calling thread becomes the window thread (on) or no thread is (off).
void SetWindowThread(bool on);
bool OnWindowThread();
// Whether this build checks the worker locks.
bool WorkerLockChecks();
// Ends the program when called on the window thread (in a build with checks).
void CheckNotWindowThread(const char* lockName);
// Whether the calling thread counts as a worker for TWorkerLock.
bool OnWorkerThread();

// File-system calls on the window thread are checked (in a build with
// checks) while this is on: the test programs that build the main window
// turn it on. The settings read before the first window and the end after
// the window thread was let go are not on the window thread.
void SetWindowFileChecks(bool on);
bool WindowFileChecks();

namespace short_lock {
// On in a build with checks while a window thread is set.
extern std::atomic<bool> Checks;
void Taken(const char* name);
// True when the calling thread let go of its last short lock and owes a
// wait (OweWait): the caller runs it (RunOwedWait) once the mutex is free.
bool Released(const char* name);
void CheckNoneHeld(const char* what, const char* object);
bool AnyHeld();
// A wait the calling thread may not do under a short lock (a crash's wait for
// the process's end): it runs when the thread lets go of its last one.
void OweWait(void (*wait)());
void RunOwedWait();
}  // namespace short_lock

// Whether the calling thread holds a short lock (in every build).
inline bool ShortLockHeld() { return short_lock::AnyHeld(); }
void CheckNotWindowFileCall(const char* what);

// Whether short locks are counted and blocking points checked now.
inline bool ShortLockChecks() { return short_lock::Checks.load(std::memory_order_relaxed); }
// A blocking point: ends the program when the calling thread holds a short
// lock (in a build with checks). what names the blocking call.
inline void CheckNoShortLockHeld(const char* what) {
  if (ShortLockChecks()) short_lock::CheckNoneHeld(what, nullptr);
}

// A file-system call (open, stat, mkdir, remove, fsync, ...): a blocking
// point for the short locks, and in a build with checks, while the window
// file checks are on, the window thread reaching it ends the program with a
// message naming what.
inline void CheckFileCall(const char* what) {
  CheckNoShortLockHeld(what);
  if (WindowFileChecks()) CheckNotWindowFileCall(what);
}

template <typename Mutex>
class TWorkerLock {
 public:
  explicit TWorkerLock(const char* name) : name_(name) {}
  TWorkerLock(const TWorkerLock&) = delete;
  TWorkerLock& operator=(const TWorkerLock&) = delete;

  void lock() {
    if (!WorkerLockChecks()) return mutex_.lock();
    // A thread that holds it already (a re-entrant lock) never waits.
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
      if (ShortLockChecks()) short_lock::CheckNoneHeld("a wait on the ", name_);
      if (OnWorkerThread())
        shared_.store(true, std::memory_order_relaxed);
      else if (shared_.load(std::memory_order_relaxed))
        CheckNotWindowThread(name_);
    }
    mutex_.lock();
    Taken();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    if (WorkerLockChecks()) {
      if (OnWorkerThread()) shared_.store(true, std::memory_order_relaxed);
      Taken();
    }
    return true;
  }
  void unlock() {
    if (WorkerLockChecks() && --depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  // No other thread can reach the lock's owner any more (its destructor,
  // after its workers were joined).
  void Unshared() { shared_.store(false, std::memory_order_relaxed); }
  // The mutex itself, unchecked (tests that stand in for a worker).
  Mutex& Raw() { return mutex_; }

 private:
  Mutex mutex_;
  const char* name_;
  void Taken() {
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++depth_;
  }
  std::atomic<bool> shared_{false};  // a thread other than the window took it
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // the owner's re-entries (changed only by the owner)
};

// A lock held over memory work only. Its holder may not reach a blocking
// point (CheckNoShortLockHeld); the window thread may take it whoever held it.
template <typename Mutex>
class TShortLock {
 public:
  explicit TShortLock(const char* name) : name_(name) {}
  TShortLock(const TShortLock&) = delete;
  TShortLock& operator=(const TShortLock&) = delete;

  void lock() {
    mutex_.lock();
    Taken();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    Taken();
    return true;
  }
  void unlock() {
    const bool owed = short_lock::Released(name_);
    mutex_.unlock();
    if (owed) short_lock::RunOwedWait();
  }

 private:
  void Taken() { short_lock::Taken(name_); }
  Mutex mutex_;
  const char* name_;
};

}  // namespace qmx
