// The log writer thread: a write that hangs holds neither the sampler nor
// its readers, a full queue drops, counts and tells once, the end gives the
// writer a bounded time, a removed file or folder is made again, and the
// reports a settings change drops are counted. Day changes and clock steps
// with 26 counters at 1 ms go by the time of the line being written.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <thread>

#include "base/datetime_pattern.h"
#include "base/messages.h"
#include "fake_source.h"
#include "faulty_file_io.h"
#include "sampler_fixture.h"
#include "wait_until.h"

namespace qmx::test {
namespace {

std::string Field(int32_t w, int64_t v, char sep = '.') {
  return fmt::format("{:>{}}", fmt::format("{}{}25", v, sep), w);
}

// One counter report tagged with t; the time text comes from the report's
// computer time (PcTime of the source).
TMultiSamplerStrings Report(int64_t t, char sep = '.') {
  TMultiSamplerStrings s;
  s[0] = "0" + Field(26, t, sep) + Field(26, t + 1000, sep);
  s[1] = Field(22, t, sep) + Field(22, t + 1000, sep);
  return s;
}

std::vector<std::string> DataLines(const std::string& file) {
  std::vector<std::string> out;
  for (const auto& l : SplitCrLf(ReadFile(file))) {
    if (!l.empty() && l[0] != '#' && l.find("# # ") == std::string::npos) out.push_back(l);
  }
  return out;
}

struct TFaultyFileIOHolder {
  TFaultyFileIO io;
};

class LogWriterTest : protected TFaultyFileIOHolder, public TSamplerFixture {
 protected:
  LogWriterTest() : TSamplerFixture(1000, &io) {
    // The report thread's view: nothing waits for the writer.
    sampler.SetWaitForWrites(false);
  }

  int32_t AddDef(bool header, const std::string& name = "Log.txt") {
    TLogDefinition d(MakeSource(0, 0x0003));
    d.FileName = dir.Path() + name;
    d.AddHeader = header;
    d.Enabled = true;
    return sampler.BaseAddDefinition(d);
  }
  // Report k of source A, taken at 12:00:00 + k * 100 ms.
  void Add(int64_t k) {
    a.PcTime = t0_ + static_cast<double>(k) * 100 / 86'400'000.0;
    a.ReportTime = std::nan("");
    sampler.BaseAddStrings(0, false, Report(k));
  }
  std::string TimeText(int64_t k) const {
    return FormatDateTimePattern("YYMMDD HHNNSS.ZZZ", t0_ + static_cast<double>(k) * 100 / 86'400'000.0);
  }

  TDateTime t0_ = EncodeDateTime({2026, 12, 13, 12, 0, 0, 0});
};

TEST_F(LogWriterTest, AHangingWriteHoldsNeitherTheSamplerNorItsReaders) {
  const int32_t i = AddDef(true);
  Add(1);
  ASSERT_TRUE(sampler.Flush());
  const std::string file = sampler.CurrentFileName(i);
  ASSERT_FALSE(file.empty());
  io.Gate->Hang();
  Add(2);
  ASSERT_TRUE(WaitUntil([&] { return io.Gate->Inside(); })) << "the writer never reached the hanging write";
  // A reader of the sampler on another thread (the window's menus and views).
  std::atomic<int> reads{0};
  std::thread window([&] {
    for (int k = 0; k < 200; ++k) {
      EXPECT_TRUE(sampler.IsAnyLogEnabled());
      EXPECT_TRUE(sampler.GetLogDefinition(i).has_value());
      ++reads;
    }
  });
  for (int64_t k = 3; k <= 300; ++k) Add(k);
  window.join();
  EXPECT_EQ(reads.load(), 200);
  EXPECT_TRUE(io.Gate->Inside()) << "every report and read was taken while the write hung";
  io.Gate->Release();
  ASSERT_TRUE(sampler.Flush());
  // Every line, in order, with the time its report was taken.
  const auto lines = DataLines(file);
  ASSERT_EQ(lines.size(), 300u);
  for (int64_t k = 1; k <= 300; ++k) {
    const std::string& l = lines[static_cast<size_t>(k - 1)];
    EXPECT_EQ(l.substr(0, 17), TimeText(k)) << l;
    EXPECT_NE(l.find(Field(26, k)), std::string::npos) << l;
  }
  EXPECT_EQ(Count(kMsgLogClosed), 0);
}

TEST_F(LogWriterTest, AFullQueueDropsCountsAndTellsOnceWithinItsBound) {
  const int32_t i = AddDef(false);
  Add(1);
  ASSERT_TRUE(sampler.Flush());
  const std::string file = sampler.CurrentFileName(i);
  // Room for about 20 lines.
  const size_t line = DataLines(file)[0].size();
  sampler.Writer().SetQueueBytes(20 * static_cast<int64_t>(line + kLogLineCost));
  io.Gate->Hang();
  Add(2);
  ASSERT_TRUE(WaitUntil([&] { return io.Gate->Inside(); }));
  int64_t most = 0;
  for (int64_t k = 3; k <= 100; ++k) {
    Add(k);
    most = std::max(most, sampler.Writer().QueuedBytes());
  }
  EXPECT_LE(most, sampler.Writer().QueueBytes()) << "memory stays within the bound";
  int told = 0;
  for (const auto& m : messages) {
    if (m.Text.find("Log lines not written") == 0) {
      ++told;
      EXPECT_EQ(m.Kind, mkError);
    }
  }
  EXPECT_EQ(told, 1) << "told once";
  io.Gate->Release();
  ASSERT_TRUE(sampler.Flush());
  Add(101);
  ASSERT_TRUE(sampler.Flush());
  // The lines that found room, then where writing goes on the count of the
  // others, with the time text of the line before it (as every comment line).
  const auto all = SplitCrLf(ReadFile(file));
  const auto data = DataLines(file);
  ASSERT_GE(data.size(), 3u);
  EXPECT_EQ(data.back().substr(0, 17), TimeText(101));
  const std::string& note = all[all.size() - 2];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(note, m, std::regex(data[data.size() - 2].substr(0, 17) + "# # (\\d+) lines not written #")))
      << note;
  const int64_t dropped = std::stoll(m[1]);
  EXPECT_GT(dropped, 50);
  EXPECT_EQ(static_cast<int64_t>(data.size()) + dropped, 101) << "every report is a line or counted";
  for (size_t k = 1; k < data.size(); ++k) EXPECT_LT(data[k - 1].substr(0, 17), data[k].substr(0, 17));
}

TEST_F(LogWriterTest, TheEndWaitsABoundedTimeAndCountsWhatItCannotWrite) {
  const int32_t i = AddDef(true);
  Add(1);
  ASSERT_TRUE(sampler.Flush());
  const std::string file = sampler.CurrentFileName(i);
  // Each write takes 200 ms: 50 lines need 10 s, the end gives 0.5 s.
  io.Gate->SetDelayMs(200);
  for (int64_t k = 2; k <= 51; ++k) Add(k);
  const TLogEnd end = sampler.FinishWrites(500, 5000);
  EXPECT_TRUE(end.Told);
  EXPECT_GT(end.Unwritten, 30);
  const auto all = SplitCrLf(ReadFile(file));
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), all.back().substr(0, 17) + fmt::format("# # {} lines not written at the end #", end.Unwritten));
  EXPECT_EQ(static_cast<int64_t>(DataLines(file).size()) + end.Unwritten, 51);
  // Nothing more is written.
  Add(52);
  EXPECT_EQ(SplitCrLf(ReadFile(file)).size(), all.size());
}

TEST(LogWriterEndTest, AWriterThatHangsIsLeftBehind) {
  // The file calls outlive the writer thread that is left behind.
  static TFaultyFileIO* io = new TFaultyFileIO;
  TTempDir dir;
  TFakeSource a(0, 100);
  a.ReportTime = EncodeDateTime({2026, 12, 13, 12, 0, 0, 0});
  TLogEnd end;
  {
    TQMX_MultiSampler sampler(-1, {});
    sampler.SetFileIO(io);
    sampler.SetDefaultFolder(dir.Path());
    sampler.BaseUpdateSessionList({&a});
    TLogDefinition d(MakeSource(0, 0x0003));
    d.FileName = dir.Path() + "Log.txt";
    d.Enabled = true;
    sampler.BaseAddDefinition(d);
    sampler.BaseAddStrings(0, false, Report(1));
    ASSERT_TRUE(sampler.Flush());
    io->Gate->Hang();
    for (int64_t k = 2; k <= 20; ++k) sampler.BaseAddStrings(0, false, Report(k));
    ASSERT_TRUE(WaitUntil([&] { return io->Gate->Inside(); }));
    // What the end's watchdog would tell now: the one under way and those queued.
    EXPECT_TRUE(WaitUntil([&] { return sampler.Writer().LinesNotWritten() == 19; }))
        << sampler.Writer().LinesNotWritten();
    // Each wait's time is asked when that wait begins: the give-up's once
    // the drain's wait is over.
    using Clock = std::chrono::steady_clock;
    Clock::time_point drainAsked, graceAsked;
    const auto start = Clock::now();
    end = sampler.FinishWrites(
        [&] {
          drainAsked = Clock::now();
          return int64_t{200};
        },
        [&] {
          graceAsked = Clock::now();
          return int64_t{300};
        });
    const auto took = Clock::now() - start;
    EXPECT_GE(graceAsked - drainAsked, std::chrono::milliseconds(200));
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_EQ(sampler.Writer().LinesNotWritten(), 19);
  }
  EXPECT_FALSE(end.Told) << "the writer hangs: no file can say it";
  EXPECT_TRUE(end.Hung);
  EXPECT_EQ(end.Unwritten, 19) << "reports 2 to 20: the one under way and those queued";
  EXPECT_EQ(LogEndText(end), "19 log lines not written at the end: the log folder does not answer");
  io->Gate->Release();
}

// A removed file, or its whole folder, is noticed by its link count before
// the next line, told once and made again; the count in the new file is the
// lines that went into the removed file: none when it was removed between
// two lines, the one line under way when it was removed during its write.
TEST_F(LogWriterTest, ARemovedFileOrFolderIsMadeAgain) {
  sampler.SetWaitForWrites(true);
  struct TCase {
    const char* Name;
    bool Folder;
    bool DuringWrite;
    const char* Message;
  };
  const TCase cases[] = {{"folder removed between lines", true, false, "#Message:   File removed"},
                         {"file removed between lines", false, false, "#Message:   File removed"},
                         {"folder removed during a write", true, true, "#Message:   File removed; 1 line not written"},
                         {"file removed during a write", false, true, "#Message:   File removed; 1 line not written"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    messages.clear();
    const std::string logs = dir.Path() + "Logs/";
    const int32_t i = AddDef(true, "Logs/Log.txt");
    int64_t k = 1;
    Add(k);
    const std::string first = sampler.CurrentFileName(i);
    ASSERT_EQ(first.rfind(logs, 0), 0u) << first;
    for (++k; k <= 5; ++k) {
      ticks += 100;
      Add(k);
    }
    auto remove = [&] {
      if (c.Folder) {
        std::filesystem::remove_all(logs);
      } else {
        std::filesystem::remove(first);
      }
    };
    if (c.DuringWrite) {
      // Report 6 is being written when the file goes.
      sampler.SetWaitForWrites(false);
      io.Gate->Hang();
      ticks += 100;
      Add(k);
      ASSERT_TRUE(WaitUntil([&] { return io.Gate->Inside(); }));
      remove();
      io.Gate->Release();
      ASSERT_TRUE(sampler.Flush());
      sampler.SetWaitForWrites(true);
      ++k;
    } else {
      remove();
    }
    const int64_t firstNew = k;
    for (; k <= 10; ++k) {
      ticks += 100;
      Add(k);
    }
    // The first free name of the day: the old one, now that it is gone.
    const std::string next = sampler.CurrentFileName(i);
    ASSERT_FALSE(next.empty());
    EXPECT_TRUE(std::filesystem::exists(next));
    EXPECT_EQ(Count(kMsgLogClosed, mkError), 1);
    EXPECT_EQ(messages[1].Text, "Log closed (File removed): " + first);
    EXPECT_EQ(messages.back().Text, "Log opened " + next);
    const auto lines = SplitCrLf(ReadFile(next));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.Message);
    const auto data = DataLines(next);
    ASSERT_EQ(static_cast<int64_t>(data.size()), 11 - firstNew);
    EXPECT_EQ(data.front().substr(0, 17), TimeText(firstNew));
    sampler.BaseRemoveDefinition(i);
    std::filesystem::remove_all(logs);
  }
}

// The end counts every line a file lost and did not get back: lines the full
// queue refused (waiting for a later line that never came), lines lost while
// the file could not be written, also when the definition was switched off
// before; each count is noted in its file where one can still be written.
TEST_F(LogWriterTest, TheEndCountsEveryLostLineExactly) {
  struct TCase {
    const char* Name;
    bool QueueFull;  // else the disk is full
    bool SwitchedOff;
  };
  for (const TCase c : {TCase{"queue full", true, false}, TCase{"disk full", false, false},
                        TCase{"queue full, then switched off", true, true},
                        TCase{"disk full, then switched off", false, true}}) {
    SCOPED_TRACE(c.Name);
    TTempDir where;
    TFaultyFileIO faulty;
    TQMX_MultiSampler s(-1, {});
    s.SetFileIO(&faulty);
    s.SetDefaultFolder(where.Path());
    s.SetClock([this] { return clock; });
    s.SetTicks([this] { return ticks; });
    s.BaseUpdateSessionList({&a});
    TLogDefinition d(MakeSource(0, 0x0003));
    d.FileName = where.Path() + "Log.txt";
    d.Enabled = true;
    const int32_t i = s.BaseAddDefinition(d);
    auto add = [&](int64_t k) {
      a.PcTime = t0_ + static_cast<double>(k) * 100 / 86'400'000.0;
      a.ReportTime = std::nan("");
      s.BaseAddStrings(0, false, Report(k));
    };
    add(1);
    ASSERT_TRUE(s.Flush());
    const std::string file = s.CurrentFileName(i);
    ASSERT_FALSE(file.empty());
    constexpr int64_t kReports = 100;
    if (c.QueueFull) {
      const size_t line = DataLines(file)[0].size();
      s.Writer().SetQueueBytes(20 * static_cast<int64_t>(line + kLogLineCost));
      faulty.Gate->Hang();
      add(2);
      ASSERT_TRUE(WaitUntil([&] { return faulty.Gate->Inside(); }));
      for (int64_t k = 3; k <= kReports; ++k) add(k);
      faulty.Gate->Release();
    } else {
      faulty.Space = static_cast<int64_t>(ReadFile(file).size()) + 700;  // a few more lines
      for (int64_t k = 2; k <= kReports; ++k) add(k);
    }
    ASSERT_TRUE(s.Flush());
    if (c.SwitchedOff) s.BaseSetEnabled(i, false);
    const TLogEnd end = s.FinishWrites(5000, 5000);
    const auto data = DataLines(file);
    EXPECT_GT(end.Unwritten, 0);
    EXPECT_EQ(static_cast<int64_t>(data.size()) + end.Unwritten, kReports) << "every report is a line or counted";
    EXPECT_FALSE(end.Hung);
    std::cout << c.Name << ": " << kReports - static_cast<int64_t>(data.size()) << " lines lost, the end counts "
              << end.Unwritten << "\n";
    const auto all = SplitCrLf(ReadFile(file));
    if (c.QueueFull) {
      EXPECT_TRUE(end.Told);
      const std::string note = fmt::format("# # {} lines not written{} #", end.Unwritten, c.SwitchedOff ? "" : " at the end");
      EXPECT_EQ(all.back(), all.back().substr(0, 17) + note);
      EXPECT_EQ(LogEndText(end), fmt::format("{} log lines not written at the end: noted in their files", end.Unwritten));
    } else {
      EXPECT_FALSE(end.Told) << "no file takes the note";
      EXPECT_EQ(LogEndText(end),
                fmt::format("{} log lines not written at the end: not all of them could be noted in their files",
                            end.Unwritten));
    }
  }
}

// A settings change drops the reports that wait in the rings; the next file
// says how many lines they would have been.
TEST_F(LogWriterTest, ReportsDroppedByASettingsChangeAreCounted) {
  sampler.SetWaitForWrites(true);
  b.Serial = a.Serial;
  b.Interval = 1000;
  b.Channels = 1;
  sampler.BaseUpdateSessionList({&a, &b, &sensor});
  struct TCase {
    const char* Name;
    uint32_t Bits;
    char Sep;  // of the data after the change
    const char* Reason;
  };
  const TCase cases[] = {{"time format", sbLogTimeFormat, '.', "Time settings changed"},
                         {"log separator", sbDecSepLog, ',', "Floating point format changed"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLogDefinition d;
    d.Simple = {MakeSource(0, 1u << ltPhase, 2), MakeSource(1, 1u << ltFrequency, 1)};
    d.FileName = dir.Path() + fmt::format("Sync{}.txt", c.Sep == ',' ? "Comma" : "Point");
    d.AddHeader = true;
    d.Enabled = true;
    const int32_t i = sampler.BaseAddDefinition(d);
    TSamplerOptions o = sampler.Options();
    o.DecSepLog = '.';
    sampler.SetOptions(o);
    auto step = [&](int32_t s, bool withB, char sep) {
      sampler.BaseAddTimeStamp(0, false, s * 10);
      a.ReportTime = EncodeDateTime({2026, 12, 13, 12, 0, 0, 0}) + s / 86400.0;
      sampler.BaseAddStrings(0, false, Report(s, sep));
      if (!withB) return;
      sampler.BaseAddTimeStamp(1, false, s * 10);
      sampler.BaseAddStrings(1, false, Report(s, sep));
    };
    for (int32_t s = 1; s <= 3; ++s) step(s, true, '.');
    const std::string first = sampler.CurrentFileName(i);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(DataLines(first).size(), 3u);
    for (int32_t s = 4; s <= 8; ++s) step(s, false, '.');  // B is late: five lines wait
    o.DecSepLog = c.Sep;
    sampler.SetOptions(o);
    sampler.SettingsChanged(c.Bits);
    for (int32_t s = 9; s <= 11; ++s) step(s, true, c.Sep);
    const std::string next = sampler.CurrentFileName(i);
    ASSERT_NE(next, first);
    const auto lines = SplitCrLf(ReadFile(next));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], fmt::format("#Message:   {}; 5 lines not written", c.Reason));
    EXPECT_FALSE(DataLines(next).empty());
    sampler.BaseRemoveDefinition(i);
  }
}

// 26 counters of one device at 1 ms, the main one reporting in bursts ahead of
// the others, so a line is written while its main source has newer reports:
// the day, the file and a step back go by the time of the line's own report.
struct TDayCase {
  const char* Name;
  DateTimeParts Start;
  int64_t StepAt;    // the step of the device clock (-1: none)
  int64_t StepBackMs;
};

class DayAndStepTest : public ::testing::TestWithParam<TDayCase> {};

TEST_P(DayAndStepTest, NoFileHoldsALineOfAnotherDayAndTheNoteStandsBeforeTheStep) {
  const TDayCase& c = GetParam();
  constexpr int32_t kSources = 26;
  constexpr int64_t kSteps = 600;
  constexpr int64_t kBurst = 60;
  TTempDir dir;
  TQMX_MultiSampler sampler(-1, {});
  sampler.SetWaitForWrites(true);
  sampler.SetDefaultFolder(dir.Path());
  TSamplerOptions o;
  o.LogTimeSourceQMB = true;
  sampler.SetOptions(o);
  std::vector<std::unique_ptr<TFakeSource>> fakes;
  std::vector<TSamplerSource*> list;
  TLogDefinition d;
  for (int32_t k = 0; k < kSources; ++k) {
    fakes.push_back(std::make_unique<TFakeSource>(k, 1));
    fakes.back()->Serial = 7;
    fakes.back()->Channels = 1;
    list.push_back(fakes.back().get());
    d.Simple.push_back(MakeSource(k, 1u << ltPhase, 1));
  }
  sampler.BaseUpdateSessionList(list);
  d.FileName = dir.Path() + "Day.txt";
  d.AddHeader = true;
  d.Enabled = true;
  sampler.BaseAddDefinition(d);
  // The device's time of step s.
  const TDateTime start = EncodeDateTime(c.Start);
  auto timeOf = [&](int64_t s) {
    int64_t ms = s;
    if (c.StepAt >= 0 && s >= c.StepAt) ms -= c.StepBackMs;
    return start + static_cast<double>(ms) / 86'400'000.0;
  };
  auto report = [&](int32_t k, int64_t s) {
    TMultiSamplerStrings r;
    r[0] = "0" + fmt::format("{:>26}", fmt::format("{}{}.0", static_cast<char>('A' + k), s));
    r[8] = FormatDateTimePattern(o.LogTimeFormat, timeOf(s));
    sampler.BaseAddTimeStamp(k, false, static_cast<int32_t>(s));
    if (k == 0) fakes[0]->ReportTime = timeOf(s);
    sampler.BaseAddStrings(k, false, r);
  };
  for (int64_t b = 0; b < kSteps; b += kBurst) {
    for (int64_t s = b; s < b + kBurst; ++s) report(0, s);
    for (int64_t s = b; s < b + kBurst; ++s) {
      for (int32_t k = 1; k < kSources; ++k) report(k, s);
    }
  }
  ASSERT_TRUE(sampler.Flush());
  int64_t otherDay = 0;
  int64_t lines = 0;
  int64_t notes = 0;
  std::vector<std::string> faults;
  for (const auto& f : FilesIn(dir.Path())) {
    const std::string date = f.substr(4, 6);  // Day_YYMMDD_n.txt
    std::string previous;
    bool noted = false;
    for (const auto& l : SplitCrLf(ReadFile(dir.Path() + f))) {
      if (l.empty() || l[0] == '#') continue;
      if (l.find("# # ") == 17) {
        ++notes;
        noted = true;
        const std::string want = fmt::format("QMB time set back from {} to {}", previous, l.substr(0, 17));
        if (!previous.empty() && l.find(want) == std::string::npos) faults.push_back(f + ": " + l);
        continue;
      }
      ++lines;
      if (l.substr(0, 6) != date) ++otherDay;
      const bool back = !previous.empty() && l.substr(0, 17) < previous;
      if (back && !noted) faults.push_back(f + ": a step back without its note: " + l);
      if (!back && noted && !previous.empty()) faults.push_back(f + ": a note before a line that does not go back: " + l);
      noted = false;
      previous = l.substr(0, 17);
    }
  }
  std::cout << fmt::format("26 sources at 1 ms, {}: {} lines, {} of another day, {} misplaced notes\n", c.Name, lines,
                           otherDay, faults.size());
  EXPECT_EQ(otherDay, 0) << "lines of another day";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
  EXPECT_GE(lines, kSteps - kBurst) << "the lines of all but the last burst are written";
  EXPECT_EQ(notes, c.StepAt >= 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, DayAndStepTest,
    ::testing::Values(TDayCase{"midnight", {2026, 12, 13, 23, 59, 59, 800}, -1, 0},
                      TDayCase{"five seconds back", {2026, 12, 13, 12, 0, 0, 0}, 330, 5000},
                      TDayCase{"back over midnight", {2026, 12, 14, 0, 0, 0, 0}, 330, 5000}),
    [](const ::testing::TestParamInfo<TDayCase>& i) {
      std::string n = i.param.Name;
      for (char& ch : n) {
        if (ch == ' ') ch = '_';
      }
      return n;
    });

}  // namespace
}  // namespace qmx::test
