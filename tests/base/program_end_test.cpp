#include "base/program_end.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "wait_until.h"

namespace qmx {
namespace {

using namespace std::chrono_literals;
using TTime = TProgramEnd::TTime;

// The end on a clock the test moves, with an exit that is recorded.
struct TEndFixture {
  TTime now = TTime() + 1000s;
  std::vector<int> exits;
  TProgramEnd end{[this] { return now; }, [this](int status) { exits.push_back(status); }};
};

TEST(ProgramEnd, BeforeTheEndEveryWaitKeepsItsUsualTime) {
  TEndFixture f;
  EXPECT_FALSE(f.end.Begun());
  EXPECT_EQ(f.end.Left(0ms, 2000ms), 2000ms);
  EXPECT_EQ(f.end.LeftMs(0ms, 4500), 4500);
  EXPECT_EQ(f.end.Deadline(), TTime::max());
  f.now += 1h;
  EXPECT_FALSE(f.end.Check());
  EXPECT_TRUE(f.exits.empty());
}

TEST(ProgramEnd, TheWaitsShareOneDeadlineAndTheProcessEndsWithinTheBound) {
  TEndFixture f;
  const TTime begin = f.now;
  EXPECT_TRUE(f.end.Request());
  EXPECT_TRUE(f.end.Begun());
  const TTime deadline = f.end.Deadline();
  EXPECT_LE(deadline + kEndMargin, begin + kEndBound);
  const auto all = f.end.Left();
  EXPECT_EQ(all, std::chrono::ceil<std::chrono::milliseconds>(deadline - begin));
  // A step that leaves time for those after it ends earlier.
  EXPECT_EQ(f.end.Left(2000ms), all - 2000ms);
  // Time spent by one step is gone for the next.
  f.now += 3000ms;
  EXPECT_EQ(f.end.Left(), all - 3000ms);
  EXPECT_EQ(f.end.LeftMs(), (all - 3000ms).count());
  f.now = deadline;
  EXPECT_EQ(f.end.Left(), 0ms);
  EXPECT_EQ(f.end.Left(1000ms), 0ms);
  // Up to the hard deadline nothing is cut.
  f.now = deadline + kEndMargin - 1ms;
  EXPECT_FALSE(f.end.Check());
  EXPECT_TRUE(f.exits.empty());
  f.now = deadline + kEndMargin;
  EXPECT_LE(f.now, begin + kEndBound);
  EXPECT_TRUE(f.end.Check());
  EXPECT_EQ(f.exits, std::vector<int>{1});
  // Once.
  f.now += 1s;
  EXPECT_FALSE(f.end.Check());
  EXPECT_EQ(f.exits.size(), 1u);
}

TEST(ProgramEnd, ASecondRequestEndsTheProcessWithinItsHurry) {
  const struct {
    const char* name;
    std::chrono::milliseconds after;  // from the first request
  } cases[] = {{"at once", 0ms}, {"after 4 s", 4000ms}, {"just before the deadline", kEndBound - kEndMargin - kEndHurry}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TEndFixture f;
    ASSERT_TRUE(f.end.Request());
    f.now += c.after;
    const TTime second = f.now;
    EXPECT_FALSE(f.end.Request());
    EXPECT_TRUE(f.end.Hurried());
    EXPECT_EQ(f.end.Left(), 0ms) << "every wait ends at once";
    f.now = second + kEndHurry - 1ms;
    EXPECT_FALSE(f.end.Check());
    f.now = second + kEndHurry;
    EXPECT_TRUE(f.end.Check());
    EXPECT_EQ(f.exits, std::vector<int>{1});
  }
}

TEST(ProgramEnd, TheWindowsCloseAfterASignalNeitherHurriesNorPutsOffTheEnd) {
  TEndFixture f;
  ASSERT_TRUE(f.end.Request());
  const TTime deadline = f.end.Deadline();
  f.now += 1s;
  EXPECT_FALSE(f.end.Begin());
  EXPECT_FALSE(f.end.Hurried());
  EXPECT_EQ(f.end.Deadline(), deadline);
}

TEST(ProgramEnd, ASignalAfterTheWindowsCloseIsTheFirstRequest) {
  TEndFixture f;
  ASSERT_TRUE(f.end.Begin());
  const TTime deadline = f.end.Deadline();
  f.now += 1s;
  EXPECT_TRUE(f.end.Request()) << "it cancels the boxes of the close";
  EXPECT_FALSE(f.end.Hurried());
  EXPECT_EQ(f.end.Deadline(), deadline);
  EXPECT_FALSE(f.end.Request());
  EXPECT_TRUE(f.end.Hurried());
}

TEST(ProgramEnd, ASecondRequestNeverPutsTheEndOff) {
  TEndFixture f;
  const TTime begin = f.now;
  ASSERT_TRUE(f.end.Request());
  f.now = begin + kEndBound - 200ms;
  f.end.Request();
  f.now = begin + kEndBound - kEndHurry;
  EXPECT_TRUE(f.end.Check());
}

TEST(ProgramEnd, WhatDidNotFinishIsToldOneLineEach) {
  TEndFixture f;
  f.end.Request();
  EXPECT_FALSE(f.end.AnyUnfinished());
  f.end.Tell("settings not saved at the end: /x/ does not answer");
  int lines = 3;
  {
    TEndStep step([&] { return std::to_string(lines) + " log lines not written at the end: hanging"; }, f.end);
    lines = 5;  // the line is made when told
    EXPECT_EQ(f.end.Unfinished(),
              (std::vector<std::string>{"qmx: settings not saved at the end: /x/ does not answer",
                                        "qmx: 5 log lines not written at the end: hanging"}));
  }
  // A step that ended is not told; a thread left behind whose loss was told
  // already ends the process without a line of its own.
  f.end.LeaveBehind();
  EXPECT_EQ(f.end.Unfinished(), std::vector<std::string>{"qmx: settings not saved at the end: /x/ does not answer"});
  testing::internal::CaptureStderr();
  f.end.EndNow();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qmx: settings not saved at the end: /x/ does not answer\n");
  EXPECT_EQ(f.exits, std::vector<int>{1});
}

// A step's line may be told after its step closed (the teller took it
// meanwhile): it reads what it owns, and an empty line tells nothing.
TEST(ProgramEnd, AStepsLineReadsWhatItOwnsAndAnEmptyOneTellsNothing) {
  TEndFixture f;
  f.end.Request();
  auto closing = std::make_shared<std::atomic<bool>>(false);
  {
    TEndStep step([closing] { return closing->load() ? std::string() : std::string("source B not closed at the end: x"); },
                  f.end);
    EXPECT_EQ(f.end.Unfinished(), std::vector<std::string>{"qmx: source B not closed at the end: x"});
    closing->store(true);
    EXPECT_TRUE(f.end.Unfinished().empty());
  }
  EXPECT_TRUE(f.end.Unfinished().empty());
}

TEST(ProgramEnd, AFinishedEndIsNotCutAndAResetOneBeginsAgain) {
  TEndFixture f;
  f.end.Request();
  f.end.Finished();
  f.now += kEndBound;
  EXPECT_FALSE(f.end.Check());
  f.end.Reset();
  EXPECT_FALSE(f.end.Begun());
  EXPECT_FALSE(f.end.AnyUnfinished());
  EXPECT_TRUE(f.end.Request());
  f.now += kEndBound;
  EXPECT_TRUE(f.end.Check());
  EXPECT_EQ(f.exits.size(), 1u);
}

TEST(ProgramEnd, ASecondRequestIsToldAndEndsTheProcessLikeAnythingUnfinished) {
  TEndFixture f;
  ASSERT_TRUE(f.end.Request());
  EXPECT_FALSE(f.end.AnyUnfinished());
  EXPECT_FALSE(f.end.Request());
  // Whatever else finished: the process ends with status 1 and the line.
  EXPECT_TRUE(f.end.AnyUnfinished());
  EXPECT_EQ(f.end.Unfinished(), std::vector<std::string>{"qmx: the end was cut short by a second SIGTERM or SIGINT"});
}

TEST(ProgramEnd, TheLockFileIsRemovedBeforeTheProcessEndsByItsOwnHand) {
  const struct {
    const char* name;
    bool released;  // the program removed it itself before
  } cases[] = {{"still held", false}, {"released by the program", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TTempDir dir;
    const std::string lock = dir.Write("qmx.lock", "");
    TEndFixture f;
    f.end.SetLockFile(lock);
    f.end.Request();
    if (c.released) {
      f.end.SetLockFile({});
      // Another instance took the name meanwhile: its file stays.
      dir.Write("qmx.lock", "");
    }
    f.now += kEndBound;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(f.end.Check());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(f.exits, std::vector<int>{1});
    EXPECT_EQ(std::filesystem::exists(lock), c.released);
  }
}

// While one thread ends the process (its exit does not return), every other
// thread still gets the end's lock at once: nobody waits holding it.
TEST(ProgramEnd, ThreadsThatEndAtOnceNeverHoldTheLock) {
  std::promise<void> exiting;
  std::promise<void> never;
  std::shared_future<void> blocked = never.get_future().share();
  std::atomic<int> exits{0};
  TProgramEnd end({}, [&](int) {
    if (exits++ == 0) {
      exiting.set_value();
      blocked.wait_for(std::chrono::seconds(30));
    }
  });
  end.Request();
  end.Tell("settings not saved at the end: /x/ does not answer");
  testing::internal::CaptureStderr();
  std::thread first([&] { end.EndNow(); });
  exiting.get_future().wait();
  std::atomic<bool> done{false};
  std::thread second([&] {
    end.EndNow();  // the other one ends the process: returns with a test's exit
    static_cast<void>(end.Unfinished());
    end.Tell("more");
    static_cast<void>(end.Check());
    done = true;
  });
  EXPECT_TRUE(test::WaitUntil([&] { return done.load(); }, std::chrono::seconds(30)));
  never.set_value();
  first.join();
  second.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qmx: settings not saved at the end: /x/ does not answer\n");
  EXPECT_EQ(exits.load(), 1);
}

// ---- The real process's end (a child process each) -----------------------------------------------

// fd 2 becomes a pipe that nobody reads, full: a plain write to stderr blocks.
void FillStderr() {
  int p[2];
  if (::pipe(p) != 0) std::_Exit(90);
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  const char block[4096] = {};
  while (::write(p[1], block, sizeof block) > 0) {
  }
  while (::write(p[1], block, 1) > 0) {
  }
  ::fcntl(p[1], F_SETFL, 0);
  ::dup2(p[1], STDERR_FILENO);
}

// The child ends itself after this, by a signal: then the end did not.
constexpr unsigned kChildCapSeconds = 30;

// A clock that the child moves past the hard deadline.
std::atomic<int64_t> g_movedMs{0};
TTime MovedClock() { return std::chrono::steady_clock::now() + std::chrono::milliseconds(g_movedMs.load()); }

class ProgramEndDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each case: a process whose stderr nobody reads ends within the bound and
// with its status, whatever hangs; printed: how long it took (the child's
// start included).
TEST_F(ProgramEndDeathTest, NothingHoldsTheEndPastItsBound) {
  const struct {
    const char* name;
    int status;
    void (*run)();
  } cases[] = {
      {"the watchdog, with a step that hangs", 1,
       [] {
         auto* end = new TProgramEnd(MovedClock);
         end->ArmWatchdog();
         FillStderr();
         end->Request();
         TEndStep step([] { return std::string("a step that hangs"); }, *end);
         g_movedMs = kEndBound.count();
         for (;;) ::pause();
       }},
      {"two threads that end the process at once", 1,
       [] {
         auto* end = new TProgramEnd();
         FillStderr();
         end->Request();
         end->Tell("settings not saved at the end: /x/ does not answer");
         std::thread([end] { end->EndNow(); }).detach();
         end->EndNow();
         for (;;) ::pause();
       }},
      {"the watchdog and the main thread at once", 1,
       [] {
         auto* end = new TProgramEnd(MovedClock);
         end->ArmWatchdog();
         FillStderr();
         end->Request();
         end->Tell("settings not saved at the end: /x/ does not answer");
         g_movedMs = kEndBound.count();
         end->EndNow();
         for (;;) ::pause();
       }},
      {"a process that hangs after its end", 0,
       [] {
         auto* end = new TProgramEnd(MovedClock);
         end->ArmWatchdog();
         end->Request();
         end->Finished(0);
         g_movedMs = kEndBound.count();
         for (;;) ::pause();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
          ::alarm(kChildCapSeconds);
          c.run();
        },
        ::testing::ExitedWithCode(c.status), "");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%s: ended after %lld ms\n", c.name, static_cast<long long>(ms.count()));
  }
}

// A line on a stderr that nobody reads waits its bound once; the next ones
// are dropped at once.
TEST_F(ProgramEndDeathTest, AStderrThatTakesNothingCostsOneBound) {
  EXPECT_EXIT(
      {
        ::alarm(kChildCapSeconds);
        FillStderr();
        TProgramEnd end;
        const auto t0 = std::chrono::steady_clock::now();
        end.Say("qmx: one\n");
        const auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < 100; ++i) end.Say("qmx: more\n");
        const auto t2 = std::chrono::steady_clock::now();
        const bool first = t1 - t0 >= kEndSayBound && t1 - t0 < kEndSayBound + std::chrono::seconds(5);
        const bool rest = t2 - t1 < kEndSayBound;
        std::_Exit(first && rest ? 7 : 8);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace qmx
