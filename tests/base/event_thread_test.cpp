/*
 * Tests an event that one thread sets to wake another, a thread object that runs one function and
 * logs its outcome, and the microsecond clock. A set event stays set until one wait takes it, and
 * the tests build on this to hold threads at known points instead of sleeping. The thread tests
 * run on a fixture that gives each its own log file, and they compare the logged lines with the
 * expected course of the run.
 */
#include "base/event_thread.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/logger.h"
#include "temp_dir.h"

namespace qmx {
namespace {

constexpr uint32_t kLong = 60'000;  // never reached: something always signals

// Setting twice before a wait leaves one signal, not two. The second WaitFor(0) in each case
// checks that the first one used the signal up.
TEST(ZTEvent, WaitResultsTable) {
  struct Case {
    const char* name;
    int sets;
    bool resetBefore;
    TWaitResult first;
  };
  const Case cases[] = {
      {"not set", 0, false, wrTimeout},
      {"set once", 1, false, wrSignaled},
      {"set twice wakes once", 2, false, wrSignaled},
      {"reset clears", 1, true, wrTimeout},
  };
  for (const auto& c : cases) {
    TZT_Event ev(nullptr, true, false, "BaseReceiveEvent");
    for (int i = 0; i < c.sets; ++i) ev.SetEvent();
    if (c.resetBefore) ev.ResetEvent();
    EXPECT_EQ(ev.WaitFor(0), c.first) << c.name;
    EXPECT_EQ(ev.WaitFor(0), wrTimeout) << c.name << ": a returned wait leaves the event not set";
    EXPECT_EQ(ev.LastError, 0);
  }
}

TEST(ZTEvent, SetBeforeLongWaitReturnsAtOnce) {
  TZT_Event ev;
  ev.SetEvent();
  EXPECT_EQ(ev.WaitFor(kLong), wrSignaled);
}

// Whether the signal comes before or after a thread starts to wait makes no difference, since it
// is kept until taken. The second SetEvent must follow the first wake-up: two sets in a row could
// merge into one signal and leave a waiter blocked until kLong runs out.
TEST(ZTEvent, WakesWaiterOnOtherThread) {
  TZT_Event ev;
  std::atomic<int> woken{0};
  std::atomic<int> results[2] = {-1, -1};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&, i] {
      results[i] = ev.WaitFor(kLong);
      ++woken;
    });
  ev.SetEvent();
  while (woken.load() == 0) std::this_thread::yield();
  EXPECT_EQ(woken.load(), 1);  // one signal wakes one waiter
  ev.SetEvent();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(results[0].load(), wrSignaled);
  EXPECT_EQ(results[1].load(), wrSignaled);
  EXPECT_EQ(ev.WaitFor(0), wrTimeout);
}

// The waiter owns the event and frees it as soon as its wait returns; the
// setting thread must be done with the event by then.
TEST(ZTEvent, WaiterMayFreeTheEventOnceSignalled) {
  // Repeated because the outcome depends on timing: the flag is raised just before the wait, so
  // SetEvent may arrive before the waiter blocks or after.
  for (int i = 0; i < 500; ++i) {
    auto* ev = new TZT_Event;
    std::atomic<bool> waiting{false};
    std::thread waiter([ev, &waiting] {
      waiting = true;
      const TWaitResult r = ev->WaitFor(kLong);
      delete ev;
      EXPECT_EQ(r, wrSignaled);
    });
    while (!waiting.load()) std::this_thread::yield();
    // From here on this thread must not touch ev, which the waiter may already have deleted.
    ev->SetEvent();
    waiter.join();
  }
}

class TCPThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = NewLogger();
    LogSetFileName(log_, dir_ + "/t.txt");
    ASSERT_TRUE(LogIsOpen(log_));
  }
  void TearDown() override {
    LogSetFileName(log_, "");
  }
  // Texts of the log lines after the two opening lines.
  std::vector<std::string> Texts() {
    LogFlush();  // what the loggers were handed is written
    std::ifstream in(dir_ + "/t.txt", std::ios::binary);
    std::vector<std::string> out;
    // Each line has 30 characters of columns, the text and a CR that getline leaves in place.
    // "TTCPThread.Created" has 18 characters, so its line has 49 and substr(30, 18) returns the
    // text. A line shorter than 30 characters would make substr throw.
    int n = 0;
    for (std::string l; std::getline(in, l); ++n)
      if (n >= 2) out.push_back(l.substr(30, l.size() - 31));  // strip columns and CR
    return out;
  }
  // Must stay declared before dir_, whose initialiser reads it.
  test::TTempDir tmp_;
  std::string dir_ = tmp_.Dir();
  int32_t log_ = -1;
};

TEST_F(TCPThreadTest, RunsFunctionOnceAndLogsOutcome) {
  struct Case {
    const char* name;
    int outcome;  // 0 false, 1 true, 2 throws
    bool ok;
    const char* verdict;
  };
  const Case cases[] = {
      {"true", 1, true, "### TTCPThread.Execute -> ok ###"},
      {"false", 0, false, "ERROR: ### TTCPThread.Execute failed ###"},
      {"throws", 2, false, "ERROR: ### TTCPThread.Execute failed ###"},
  };
  for (const auto& c : cases) {
    // Closing and reopening starts the log afresh, so that Texts() holds the lines of this case
    // alone.
    LogSetFileName(log_, "");
    LogSetFileName(log_, dir_ + "/t.txt");
    int calls = 0;
    void* seen = nullptr;
    const int outcome = c.outcome;
    {
      TTCPThread t(log_, [&, outcome](void* data) {
        ++calls;
        seen = data;
        if (outcome == 2) throw std::runtime_error("request broke");
        return outcome == 1;
      }, &calls);
      t.Join();
      EXPECT_TRUE(t.Finished()) << c.name;
      EXPECT_EQ(t.Succeeded(), c.ok) << c.name;
    }
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(seen, &calls) << c.name;
    std::vector<std::string> expected = {"TTCPThread.Created", "TTCPThread.Execute"};
    // An exception does not leave the thread. It adds two lines and then counts as a failure, with
    // the same verdict as a function returning false.
    if (c.outcome == 2) {
      expected.push_back("ERROR: TTCPThread.Execute");
      expected.push_back("EXCEP: std::runtime_error request broke");
    }
    expected.push_back(c.verdict);
    expected.push_back("TTCPThread.Execute END");
    EXPECT_EQ(Texts(), expected) << c.name;
  }
}

// The destructor waits for the function to end, so the event has to be set before the reset. The
// closing line must be in the log once reset() returns.
TEST_F(TCPThreadTest, OwnerUnblocksThenDestroys) {
  TZT_Event release;
  std::atomic<bool> started{false};
  auto t = std::make_unique<TTCPThread>(log_, [&](void*) {
    started = true;
    return release.WaitFor(kLong) == wrSignaled;
  }, nullptr);
  while (!started.load()) std::this_thread::yield();
  EXPECT_FALSE(t->Finished());
  release.SetEvent();
  t.reset();  // joins
  EXPECT_EQ(Texts().back(), "TTCPThread.Execute END");
}

TEST_F(TCPThreadTest, FunctionMayDestroyItsOwnThreadObject) {
  std::unique_ptr<TTCPThread> holder;
  TZT_Event go, done;
  holder = std::make_unique<TTCPThread>(log_, [&](void*) {
    // Holds the function back until the assignment to holder is complete; without it the reset
    // could run on a pointer not yet set.
    go.WaitFor(kLong);
    holder.reset();  // e.g. the owner drops its request while handling it
    // Runs after the thread object is gone, so the function and its captures must outlive that
    // object.
    done.SetEvent();
    return true;
  }, nullptr);
  go.SetEvent();
  ASSERT_EQ(done.WaitFor(kLong), wrSignaled);
  EXPECT_EQ(holder, nullptr);
  // The thread runs to its end on its own.
  const std::string endLine = "TTCPThread.Execute END\r\n";
  // No object is left to join, so the file is read again and again until it ends with the closing
  // line.
  for (std::string all; all.size() < endLine.size() ||
                        all.compare(all.size() - endLine.size(), endLine.size(), endLine) != 0;) {
    std::this_thread::yield();
    std::ifstream in(dir_ + "/t.txt", std::ios::binary);
    all.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(Texts()[Texts().size() - 2], "### TTCPThread.Execute -> ok ###");
}

TEST(Clock, MicrosecondsFollowSystemTime) {
  using namespace std::chrono;
  const int64_t before = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t us = GetMicroseconds();
  const int64_t after = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(us, before);
  EXPECT_LE(us, after);
  // 2^53 is the end of the range in which a double holds every whole number exactly.
  EXPECT_EQ(Int64ToFloat(int64_t{1} << 53), 9007199254740992.0);
  EXPECT_EQ(Int64ToFloat(-5), -5.0);
}

}  // namespace
}  // namespace qmx
