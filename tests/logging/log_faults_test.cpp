// Log files under faults: writes that fail, fall short or run out of space
// (through a fault-injecting file layer), writes failing for longer than
// the rings hold, the retry pace, and the computer's clock set back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "base/messages.h"
#include "fake_source.h"
#include "faulty_file_io.h"
#include "sampler_fixture.h"

namespace qmx::test {
namespace {

std::string Field(int32_t w, int64_t v) { return fmt::format("{:>{}}", fmt::format("{}.25", v), w); }

// The data part of a line of Report(t) (two channels of phase and frequency).
std::string DataPart(int64_t t) { return " 0" + Field(26, t) + Field(26, t + 1000) + Field(22, t) + Field(22, t + 1000); }
constexpr size_t kLineLength = 17 + 2 + 52 + 44;

// One counter report tagged with t; an empty time text takes the PC clock.
TMultiSamplerStrings Report(int64_t t, bool pcTime = false) {
  TMultiSamplerStrings s;
  s[0] = "0" + Field(26, t) + Field(26, t + 1000);
  s[1] = Field(22, t) + Field(22, t + 1000);
  if (!pcTime) s[8] = fmt::format("261213 12{:04}.000", t % 10000);
  return s;
}

// Whether every line of the file is whole: a header or comment line, or a
// data line of full length, each ended by CR LF.
::testing::AssertionResult WholeLines(const std::string& file, size_t length = kLineLength) {
  const std::string text = ReadFile(file);
  if (text.size() < 2 || text.substr(text.size() - 2) != "\r\n") {
    return ::testing::AssertionFailure() << file << " does not end with CR LF";
  }
  for (const auto& line : SplitCrLf(text)) {
    if (line.empty() || line[0] == '#' || line.find("# # ") == 17) continue;
    if (line.size() != length) return ::testing::AssertionFailure() << file << " holds a cut line: " << line;
  }
  return ::testing::AssertionSuccess();
}

// The faulty file layer, made before the sampler and gone after it.
struct TFaultyFileIOHolder {
  TFaultyFileIO io;
};

class LogFaultsTest : protected TFaultyFileIOHolder, public TSamplerFixture {
 protected:
  LogFaultsTest() : TSamplerFixture(1000, &io) {}

  int32_t AddDef(bool header, std::vector<TSimpleLogDefinition> sources = {}) {
    TLogDefinition d;
    if (sources.empty()) sources.push_back(MakeSource(0, 0x0003));
    d.Simple = std::move(sources);
    d.FileName = dir.Path() + "Log.txt";
    d.AddHeader = header;
    d.Enabled = true;
    return sampler.BaseAddDefinition(d);
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& f : FilesIn(dir.Path())) out.push_back(dir.Path() + f);
    return out;
  }
};

struct TWriteFault {
  const char* Name;
  bool Header;
  int FailAt;         // the report whose line meets the fault (1 = the first file's header)
  int64_t Space;      // bytes that still fit from then on
  bool TruncateFails;
  const char* Fate;   // what the message says became of the file
  size_t FilesLeft;   // files in the folder while the disk is full
};

TEST_F(LogFaultsTest, WriteFaultsLeaveWholeLinesAndSayWhatBecameOfTheFile) {
  const TWriteFault cases[] = {
      {"no space at the header", true, 1, 20, false, "file removed, it held no data line", 0},
      {"no space in the middle of a line", true, 4, 40, false, "incomplete line cut off", 1},
      {"no space at the end of a line", true, 4, 0, false, "file ends with its last complete line", 1},
      {"no space in a line of a file without header", false, 4, 40, false, "incomplete line cut off", 1},
      {"no space in a line, the file cannot be cut", true, 4, 40, true, "file ends with an incomplete line", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const auto& f : Files()) std::filesystem::remove(f);
    messages.clear();
    io = TFaultyFileIO{};
    io.TruncateFails = c.TruncateFails;
    const int32_t i = AddDef(c.Header);
    std::string first;
    for (int t = 1; t <= 4; ++t) {
      if (t == c.FailAt) io.Space = c.Space;
      sampler.BaseAddStrings(0, false, Report(t));
      if (t == 1) first = messages.empty() ? std::string() : messages[0].Text.substr(std::string("Log opened ").size());
    }
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].Text, "Log opened " + first);
    EXPECT_EQ(messages[1].Code, kMsgLogClosed);
    EXPECT_EQ(messages[1].Kind, mkError);
    EXPECT_EQ(messages[1].Text, fmt::format("Log closed (Write error: No space left on device; {}): {}", c.Fate, first));
    // The next report comes within the second: no new try.
    const int creates = io.Creates;
    sampler.BaseAddStrings(0, false, Report(5));
    EXPECT_EQ(io.Creates, creates);
    const auto left = Files();
    ASSERT_EQ(left.size(), c.FilesLeft);
    if (c.FilesLeft == 1) {
      auto lines = SplitCrLf(ReadFile(first));
      if (c.TruncateFails) {
        // The cut line stays (named in the next file).
        EXPECT_EQ(lines.back(), ("261213 120004.000" + DataPart(4)).substr(0, 40));
        lines.pop_back();
      } else {
        EXPECT_TRUE(WholeLines(first));
      }
      EXPECT_EQ(lines.back(), "261213 120003.000" + DataPart(3)) << "the last whole line is the third";
    }
    // Space returns: the next try a second later opens a new file that
    // says what the old one lacks.
    io.Space = -1;
    ticks += kLogRetryMs;
    sampler.BaseAddStrings(0, false, Report(6));
    const std::string next = sampler.CurrentFileName(i);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(messages.back().Text, "Log opened " + next);
    EXPECT_EQ(Count(kMsgLogClosed), 1) << "the failure is reported once";
    const int lost = 6 - c.FailAt;
    std::string notes = fmt::format("{} lines not written", lost);
    if (c.TruncateFails) notes += "; " + first + " ends with an incomplete line";
    const auto lines = SplitCrLf(ReadFile(next));
    ASSERT_GE(lines.size(), 2u);
    if (c.Header) {
      EXPECT_EQ(lines[1], "#Message:   Write error: No space left on device; " + notes);
    } else {
      EXPECT_EQ(lines[0], "261213 120006.000# # " + notes + " #");
    }
    EXPECT_EQ(lines.back(), "261213 120006.000" + DataPart(6)) << "the newest report";
    EXPECT_TRUE(WholeLines(next));
    sampler.BaseRemoveDefinition(i);
  }
}

TEST_F(LogFaultsTest, ShortWritesStillGiveWholeLines) {
  io.Chunk = 7;
  const int32_t i = AddDef(true);
  for (int t = 1; t <= 5; ++t) sampler.BaseAddStrings(0, false, Report(t));
  EXPECT_EQ(Count(kMsgLogClosed), 0);
  const std::string file = sampler.CurrentFileName(i);
  EXPECT_TRUE(WholeLines(file));
  const auto lines = SplitCrLf(ReadFile(file));
  EXPECT_EQ(lines.back(), "261213 120005.000" + DataPart(5));
  EXPECT_GT(io.Writes, 100);
}

TEST_F(LogFaultsTest, RetriesAtMostOnceASecond) {
  io.Space = 0;
  AddDef(false);
  // One source at 1 ms for three seconds: a try at 0, 1000 and 2000 ms.
  for (int t = 0; t < 3000; ++t) {
    sampler.BaseAddStrings(0, false, Report(t));
    ++ticks;
  }
  EXPECT_EQ(io.Creates, 3);
  // The next try is due now; then, without the clock moving, no further
  // try however many reports come.
  for (int t = 0; t < 1000; ++t) sampler.BaseAddStrings(0, false, Report(t));
  EXPECT_EQ(io.Creates, 4);
  EXPECT_EQ(Count(kMsgLogClosed, mkError), 1);
  EXPECT_TRUE(Files().empty());
}

TEST_F(LogFaultsTest, WritesFailingLongerThanTheRingsHoldKeepTheBound) {
  sampler.SetRingReports(30);
  // Two counters of one device, aligned on their time stamps, ten reports
  // a second each: the definition's lines wait for the stamps.
  TFakeSource fa(0, 100), fb(1, 100);
  fa.Serial = fb.Serial = 7;
  fa.Channels = fb.Channels = 1;
  fa.ReportTime = a.ReportTime;
  sampler.BaseUpdateSessionList({&fa, &fb});
  const int32_t i = AddDef(true, {MakeSource(0, 1u << ltPhase, 1), MakeSource(1, 1u << ltFrequency, 1)});
  int32_t maxCount = 0, maxSlots = 0;
  auto second = [&](int32_t sec) {
    sampler.BaseAddTimeStamp(0, false, sec * 10);
    sampler.BaseAddTimeStamp(1, false, sec * 10);
    for (int k = 0; k < 10; ++k) {
      sampler.BaseAddStrings(1, false, Report(sec * 10 + k));
      sampler.BaseAddStrings(0, false, Report(sec * 10 + k));
      ticks += 100;
      for (int32_t s = 0; s < 2; ++s) {
        const TSamplerRing* r = sampler.FindSession(s, false)->GetStrings(scStandard);
        maxCount = std::max(maxCount, r->Count());
        maxSlots = std::max(maxSlots, r->Capacity());
      }
    }
  };
  int32_t sec = 0;
  for (; sec < 5; ++sec) second(sec);
  const std::string first = sampler.CurrentFileName(i);
  ASSERT_FALSE(first.empty());
  const size_t written = SplitCrLf(ReadFile(first)).size();
  // The disk is full for 200 seconds: 2000 reports of each source, far
  // more than a ring holds.
  io.Space = 0;
  maxCount = maxSlots = 0;
  const int creates = io.Creates;
  for (; sec < 205; ++sec) second(sec);
  EXPECT_LE(maxCount, 2 * 10 * kStringsPerReport) << "no more than the reports of a second or two are held";
  EXPECT_LE(maxSlots, 512);
  EXPECT_LE(io.Creates - creates, 201) << "one try a second";
  EXPECT_EQ(Count(kMsgLogClosed, mkError), 1) << "the failure is reported once";
  for (const auto& m : messages) EXPECT_EQ(m.Text.find("overflow"), std::string::npos) << m.Text;
  EXPECT_EQ(SplitCrLf(ReadFile(first)).size(), written);
  const size_t length = 17 + 2 + 26 + 2 + 22;
  EXPECT_TRUE(WholeLines(first, length));
  // Space returns: the next file says how many lines are missing.
  io.Space = -1;
  for (; sec < 208; ++sec) second(sec);
  const std::string next = sampler.CurrentFileName(i);
  ASSERT_NE(next, first);
  const auto lines = SplitCrLf(ReadFile(next));
  ASSERT_GE(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, std::regex("#Message:   Write error: No space left on device; (\\d+) lines not written")))
      << lines[1];
  const int lost = std::stoi(m[1]);
  EXPECT_GE(lost, 2000);
  EXPECT_LE(lost, 2030);
  EXPECT_TRUE(WholeLines(next, length));
}

// The computer's clock: lines take the PC time.
class ClockStepTest : public LogFaultsTest {
 protected:
  ClockStepTest() { a.ReportTime = std::nan(""); }
  void Line(int64_t t, const DateTimeParts& at) {
    clock = EncodeDateTime(at);
    sampler.BaseAddStrings(0, false, Report(t, true));
  }
  static std::vector<std::string> Data(const std::string& file) {
    std::vector<std::string> out;
    for (const auto& l : SplitCrLf(ReadFile(file))) {
      if (!l.empty() && l[0] != '#') out.push_back(l);
    }
    return out;
  }
};

TEST_F(ClockStepTest, ClockSetBackAnHourIsMarkedByOneCommentLine) {
  for (const bool header : {true, false}) {
    SCOPED_TRACE(header ? "with header" : "without header");
    messages.clear();
    const int32_t i = AddDef(header);
    Line(1, {2026, 12, 13, 8, 30, 35, 999});
    Line(2, {2026, 12, 13, 8, 30, 36, 999});
    Line(3, {2026, 12, 13, 7, 30, 37, 0});
    Line(4, {2026, 12, 13, 7, 30, 38, 0});
    const std::string file = sampler.CurrentFileName(i);
    EXPECT_EQ(Count(kMsgLogOpened), 1);
    EXPECT_EQ(Count(kMsgLogClosed), 0) << "the same file goes on";
    const std::vector<std::string> want = {
        "261213 083035.999" + DataPart(1),
        "261213 083036.999" + DataPart(2),
        "261213 073037.000# # PC clock set back from 261213 083036.999 to 261213 073037.000 #",
        "261213 073037.000" + DataPart(3),
        "261213 073038.000" + DataPart(4),
    };
    EXPECT_EQ(Data(file), want);
    sampler.BaseRemoveDefinition(i);
  }
}

TEST_F(ClockStepTest, ClockSetBackOverMidnightWritesIntoAFileOfThatDay) {
  const int32_t i = AddDef(true);
  Line(1, {2026, 12, 16, 0, 0, 9, 0});
  Line(2, {2026, 12, 16, 0, 0, 10, 0});
  const std::string dec16 = dir.Path() + "Log_261216_1.txt";
  ASSERT_EQ(sampler.CurrentFileName(i), dec16);
  Line(3, {2026, 12, 15, 23, 59, 10, 0});
  const std::string dec15 = dir.Path() + "Log_261215_1.txt";
  ASSERT_EQ(sampler.CurrentFileName(i), dec15);
  const std::string note = "PC clock set back from 261216 000010.000 to 261215 235910.000";
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].Text, "Log closed (" + note + "): " + dec16);
  EXPECT_EQ(messages[2].Text, "Log opened " + dec15);
  Line(4, {2026, 12, 15, 23, 59, 59, 0});
  Line(5, {2026, 12, 16, 0, 0, 0, 500});  // midnight again: a new file of Dec 16
  const std::string dec16b = dir.Path() + "Log_261216_2.txt";
  EXPECT_EQ(sampler.CurrentFileName(i), dec16b);
  EXPECT_EQ(Data(dec16), (std::vector<std::string>{"261216 000009.000" + DataPart(1), "261216 000010.000" + DataPart(2)}));
  EXPECT_EQ(SplitCrLf(ReadFile(dec15))[1], "#Message:   " + note);
  EXPECT_EQ(Data(dec15), (std::vector<std::string>{"261215 235910.000# # " + note + " #", "261215 235910.000" + DataPart(3),
                                                   "261215 235959.000" + DataPart(4)}));
  EXPECT_EQ(Data(dec16b), (std::vector<std::string>{"261216 000000.500" + DataPart(5)}));
  for (const auto& f : Files()) EXPECT_TRUE(WholeLines(f));
}

TEST_F(ClockStepTest, TimeSettingsChangesAreNoStepBack) {
  const int32_t i = AddDef(false);
  Line(1, {2026, 12, 13, 8, 30, 0, 0});
  TSamplerOptions o = sampler.Options();
  o.LogTimeZoneSystem = true;  // UTC: may read earlier than local time
  sampler.SetOptions(o);
  sampler.SettingsChanged(sbLogTimeZone);
  Line(2, {2026, 12, 13, 8, 30, 1, 0});
  for (const auto& l : Data(sampler.CurrentFileName(i))) EXPECT_EQ(l.find("set back"), std::string::npos) << l;
}

}  // namespace
}  // namespace qmx::test
