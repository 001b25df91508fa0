// The worker locks in test builds: the window thread may not take one that
// a worker has taken; a try, a lock no worker has reached and every other
// thread are left alone.
#include "base/window_thread.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace qmx {
namespace {

struct WindowThreadScope {
  WindowThreadScope() { SetWindowThread(true); }
  ~WindowThreadScope() { SetWindowThread(false); }
};

TEST(WorkerLock, TheWindowThreadMayNotTakeALockAWorkerTook) {
  if (!WorkerLockChecks()) GTEST_SKIP() << "a build without the worker lock check";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WindowThreadScope window;
        TWorkerLock<std::recursive_mutex> lock("session StateLock");
        std::thread([&] { std::lock_guard g(lock); }).join();
        std::lock_guard g(lock);
      },
      "the window thread takes the session StateLock");
}

TEST(WorkerLock, TriesNewLocksRetiredLocksAndWorkersPass) {
  WindowThreadScope window;
  TWorkerLock<std::recursive_mutex> lock("session StateLock");
  {
    // Not reached by a worker yet (a session being built).
    std::lock_guard g(lock);
  }
  std::thread([&] { std::lock_guard g(lock); }).join();
  {
    std::unique_lock tried(lock, std::try_to_lock);
    EXPECT_TRUE(tried.owns_lock());
    // Taken again by the thread that holds it: no wait.
    std::lock_guard again(lock);
  }
  bool taken = false;
  std::thread([&] {
    std::lock_guard g(lock);
    taken = true;
  }).join();
  EXPECT_TRUE(taken);
  // No other thread reaches it any more (its owner's destructor).
  lock.Unshared();
  std::lock_guard g(lock);
  EXPECT_TRUE(OnWindowThread());
}

}  // namespace
}  // namespace qmx
