#include "base/program_end.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace qmx
