// The worker locks in test builds: the window thread may not take one that
// a worker has taken; a try, a lock no worker has reached and every other
// thread are left alone. The short locks: whoever holds one may not reach a
// blocking point; the window thread may take one that a worker took.
#include "base/window_thread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/event_thread.h"
#include "base/logger.h"
#include "base/socket.h"
#include "base/utils.h"
#include "temp_dir.h"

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

// Every kind of blocking point, reached while a short lock is held (on the
// window thread or a worker), ends the program naming the lock and the call.
TEST(ShortLock, ABlockingPointUnderAShortLockEndsTheProgram) {
  if (!WorkerLockChecks()) GTEST_SKIP() << "a build without the lock checks";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using TLock = TShortLock<std::recursive_mutex>;
  struct Case {
    const char* name;
    std::function<void(TLock&)> run;
    const char* message;
  };
  const Case cases[] = {
      {"a worker lock",
       [](TLock& shortLock) {
         TWorkerLock<std::recursive_mutex> state("session StateLock");
         std::lock_guard g(shortLock);
         std::lock_guard s(state);
       },
       "a wait on the session StateLock while holding the data store lock"},
      {"a loopback socket send",
       [](TLock& shortLock) {
         TcpListener listener;
         listener.Listen("127.0.0.1", 0);
         TcpStream client;
         client.Connect(listener.Address(), listener.Port(), 5000);
         std::lock_guard g(shortLock);
         client.WriteAll("x");
       },
       "a socket send while holding the data store lock"},
      {"a file open",
       [](TLock& shortLock) {
         test::TTempDir dir;
         std::string why;
         std::lock_guard g(shortLock);
         if (std::FILE* f = OpenLockedForAppend(dir.Path() + "report.txt", why)) std::fclose(f);
       },
       "a file open while holding the data store lock"},
      {"a worker's event wait",
       [](TLock& shortLock) {
         std::thread([&] {
           TZT_Event event;
           std::lock_guard g(shortLock);
           event.WaitFor(1);
         }).join();
       },
       "an event wait while holding the data store lock"},
      {"a wait for the loggers' writer",
       [](TLock& shortLock) {
         std::lock_guard g(shortLock);
         LogFlush(1000);
       },
       "a wait for the loggers' writer while holding the data store lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          WindowThreadScope window;
          TLock lock("data store lock");
          c.run(lock);
        },
        c.message);
  }
}

// The nested lock is named; once both are released nothing is held.
TEST(ShortLock, TheInnermostHeldLockIsNamed) {
  if (!WorkerLockChecks()) GTEST_SKIP() << "a build without the lock checks";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WindowThreadScope window;
        TShortLock<std::recursive_mutex> store("data store lock");
        TShortLock<std::recursive_mutex> sampler("multi-sampler lock");
        std::lock_guard s(store);
        std::lock_guard m(sampler);
        CheckNoShortLockHeld("a file write");
      },
      "a file write while holding the multi-sampler lock");
}

// The window thread takes a short lock whoever took it before; blocking
// points outside the lock, and every thread without a window thread set, pass.
TEST(ShortLock, TheWindowThreadMayTakeAShortLockAWorkerTook) {
  TShortLock<std::recursive_mutex> lock("data store lock");
  {
    // No window thread: nothing is checked.
    std::lock_guard g(lock);
    CheckNoShortLockHeld("a file write");
  }
  WindowThreadScope window;
  std::thread([&] {
    {
      std::lock_guard g(lock);
      std::lock_guard again(lock);
    }
    CheckNoShortLockHeld("a file write");
  }).join();
  {
    std::lock_guard g(lock);
    std::unique_lock tried(lock, std::try_to_lock);
    EXPECT_TRUE(tried.owns_lock());
  }
  CheckNoShortLockHeld("a file write");
  TWorkerLock<std::recursive_mutex> state("session StateLock");
  { std::lock_guard s(state); }
  // Taken while the checks were off and released while they are on (a test
  // that stands in for a worker switches them off for a while).
  SetWindowThread(false);
  lock.lock();
  SetWindowThread(true);
  lock.lock();
  lock.unlock();
  lock.unlock();
  CheckNoShortLockHeld("a file write");
  EXPECT_TRUE(OnWindowThread());
}

}  // namespace
}  // namespace qmx
