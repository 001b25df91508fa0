// A slow or hanging log disk stops neither the window nor the report thread:
// two simulated counters ("DemoData") at 100 ms log into one file (PC time)
// with the default views open, while every create and write of a log file
// takes 2 s or hangs (a fault-injecting file layer). The display timer keeps
// its pace, the lines keep the time their reports were read, the writer's
// queue keeps its bound and says once what it drops, and the end after
// SIGTERM gives the writer a bounded time, counts what it could not write
// and ends with exit status 1. The assembled program runs offscreen.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>
#include <vector>

#include "app/main_form.h"
#include "app/program.h"
#include "base/datetime.h"
#include "base/disk_budget.h"
#include "base/logger.h"
#include "base/messages.h"
#include "base/program_end.h"
#include "base/window_thread.h"
#include "logging/faulty_file_io.h"
#include "logging/qmx_multi_sampler.h"
#include "program_support.h"
#include "sessions/report_thread.h"
#include "sessions/zt_session.h"
#include "append_file_faults.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "test_gate.h"

namespace qmx {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds that leave room for a loaded test machine; on a quiet one the gaps
// stay near 100 ms and the step errors under 40 ms (printed).
constexpr int64_t kTickGapBoundMs = 1500;
constexpr int64_t kStepBoundMs = 1000;
constexpr int64_t kSlowMs = 2000;

// Milliseconds of the day of a data line's time text; -1 for other lines.
int64_t LineMs(const std::string& line) {
  if (line.size() < 17 || line[0] == '#' || line.find("# # ") == 17) return -1;
  std::string d;
  for (char c : line.substr(0, 17))
    if (c >= '0' && c <= '9') d += c;
  if (d.size() != 15) return -1;
  const auto n = [&](size_t at, size_t len) { return int64_t(std::stoi(d.substr(at, len))); };
  return ((n(6, 2) * 60 + n(8, 2)) * 60 + n(10, 2)) * 1000 + n(12, 3);
}

// A log writer that the end leaves behind in a slow write goes on with the
// file layer after its test: each test's layer is kept for the whole run.
test::TFaultyFileIO& KeptFileIO() {
  static auto* kept = new std::vector<test::TFaultyFileIO*>;
  kept->push_back(new test::TFaultyFileIO);
  return *kept->back();
}

class SlowLogDiskTest : public test::TProgramUserTest {
 protected:
  void TearDown() override {
    io_.Gate->Release();
    test::TProgramUserTest::TearDown();
  }

  // Two simulators at 100 ms, the default views, one log file of both.
  void Start() {
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "SessionCount=2\n";
    for (int n = 0; n < 2; ++n)
      ini << fmt::format(
          "Session_{0}_SessionType=0\nSession_{0}_OpenString=DemoData\nSession_{0}_ConnectionType=8\n"
          "Session_{0}_FriendlyName=Sim{0}\nSession_{0}_DemoRate=6\nSession_{0}_DemoChannels=2\n"
          "Session_{0}_ClearBuffer=0\n",
          n);
    ini.close();
    ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
    // A store's or the sampler's lock held at a file or device call, or at
    // a wait on a worker, ends the run.
    if (WorkerLockChecks()) {
      ASSERT_TRUE(ShortLockChecks()) << "the short lock checks are off";
    }
    ASSERT_FALSE(test::OpenViews(program_->Form()).empty()) << "the default views";
    ASSERT_TRUE(RunUntil([] {
      for (int32_t n = 0; n < 2; ++n) {
        const std::shared_ptr<TSessionItem> s = GetSessionByIndex(n);
        if (s == nullptr || s->Snapshot()->IntervalMs != 100) return false;
      }
      return true;
    }, 30000)) << "the simulators never ran at 100 ms";
    sampler_ = dynamic_cast<TQMX_MultiSampler*>(GetMultiSampler());
    ASSERT_NE(sampler_, nullptr);
    sampler_->SetFileIO(&io_);
    TLogDefinition def;
    std::array<TEnableSet, kEnableSets> sets{};
    sets[0][0] = sets[0][1] = true;
    for (int32_t n = 0; n < 2; ++n) def.AddSimple(TSimpleLogDefinition(n, uint16_t(1u << ltFrequency), false, scStandard, sets));
    def.FileName = dir_.Path() + "Logs/Both.txt";
    def.AddHeader = true;
    def.Enabled = true;
    sampler_->BaseAddDefinition(def);
    QObject::connect(&program_->Form().DisplayTimer(), &QTimer::timeout, [this] { ticks_.push_back(Clock::now()); });
    QObject::connect(&program_->Form(), &TMainForm::Closed, [this] { closed_ = true; });
    ASSERT_TRUE(RunUntil([&] { return DataLines().size() >= 5; }, 30000)) << "no log lines; " << State();
  }

  // What a start that wrote no lines left behind.
  std::string State() const {
    std::string out = fmt::format("{} lines in the log folder, {} bytes queued, messages:", AllLines().size(),
                                  sampler_->Writer().QueuedBytes());
    for (const auto& m : program_->Form().Messages().Snapshot()) out += fmt::format(" [{}] {};", m->Code, m->Text);
    for (int32_t n = 0; n < 2; ++n)
      if (const std::shared_ptr<TSessionItem> s = GetSessionByIndex(n))
        out += fmt::format(" source {}: connected {}, last report {:.3f} s ago;", n, s->Connected.load(),
                           (NowDateTime() - s->ReportPcTime()) * 86'400.0);
    return out;
  }

  bool RunUntil(const std::function<bool()>& done, int timeoutMs) { return test::RunEventsUntil(done, timeoutMs); }

  std::vector<std::string> AllLines() const {
    std::vector<std::string> out;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path() + "Logs", ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
      }
    }
    return out;
  }
  std::vector<std::string> DataLines() const {
    std::vector<std::string> out;
    for (auto& l : AllLines())
      if (LineMs(l) >= 0) out.push_back(l);
    return out;
  }

  void Mark() {
    markLines_ = DataLines().size();
    markTicks_ = ticks_.size();
    markTime_ = Clock::now();
  }
  int64_t LongestTickGapMs() const {
    int64_t gap = 0;
    if (markTicks_ < ticks_.size())
      gap = std::chrono::duration_cast<std::chrono::milliseconds>(ticks_[markTicks_] - markTime_).count();
    for (size_t i = markTicks_ + 1; i < ticks_.size(); ++i)
      gap = std::max<int64_t>(gap, std::chrono::duration_cast<std::chrono::milliseconds>(ticks_[i] - ticks_[i - 1]).count());
    return gap;
  }
  // The lines from the mark on: the largest error of their 100 ms steps,
  // and the times going back or standing still for a run of lines. A line's
  // time is when its report was read: on a loaded machine the report thread
  // may read a few reports at once after late turns, so a short run of one
  // time is the reads' time; lines stamped when written would stand still
  // for a whole 2 s write (about 20 lines).
  int64_t LargestStepErrorMs(std::vector<std::string>& faults) const {
    constexpr int kLongestRun = 4;
    const std::vector<std::string> lines = DataLines();
    int64_t largest = 0;
    int run = 1;
    for (size_t i = markLines_ > 0 ? markLines_ : 1; i < lines.size(); ++i) {
      int64_t step = LineMs(lines[i]) - LineMs(lines[i - 1]);
      if (step < -43'200'000) step += 86'400'000;  // midnight
      largest = std::max(largest, std::abs(step - 100));
      run = step == 0 ? run + 1 : 1;
      if (step < 0 || run == kLongestRun + 1)
        faults.push_back(lines[i - 1].substr(0, 17) + " -> " + lines[i].substr(0, 17));
    }
    return largest;
  }
  int64_t NotedLost(const std::string& pattern) const {
    int64_t lost = 0;
    const std::regex re(pattern);
    std::smatch m;
    for (const auto& l : AllLines())
      if (std::regex_search(l, m, re)) lost += std::stoll(m[1]);
    return lost;
  }
  int Told(const std::string& part) const {
    int n = 0;
    for (const auto& m : program_->Form().Messages().Snapshot()) n += m->Text.find(part) != std::string::npos;
    return n;
  }

  test::TFaultyFileIO& io_ = KeptFileIO();
  TQMX_MultiSampler* sampler_ = nullptr;
  std::vector<Clock::time_point> ticks_;
  size_t markLines_ = 0;
  size_t markTicks_ = 0;
  Clock::time_point markTime_;
  bool closed_ = false;
};

TEST_F(SlowLogDiskTest, TwoSecondWritesStopNeitherTheWindowNorTheReportThread) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Mark();
  io_.Gate->SetDelayMs(kSlowMs);
  // Three slow writes: the writer is 6 s behind, about 60 lines.
  ASSERT_TRUE(RunUntil([&] { return io_.Gate->Delayed() >= 4; }, 30000));
  const int64_t gap = LongestTickGapMs();
  io_.Gate->Release();
  ASSERT_TRUE(sampler_->Flush());
  std::vector<std::string> faults;
  const int64_t stepError = LargestStepErrorMs(faults);
  const int64_t lost = NotedLost("(\\d+) lines? not written");
  std::cout << fmt::format("2 s log writes: longest display-timer gap {} ms, largest log time-stamp step error {} ms, "
                           "lines lost {}, lines since the mark {}\n",
                           gap, stepError, lost, DataLines().size() - markLines_);
  EXPECT_LE(gap, kTickGapBoundMs);
  EXPECT_LE(stepError, kStepBoundMs);
  EXPECT_TRUE(faults.empty()) << faults.size() << " times back or standing still, first: " << faults.front();
  EXPECT_EQ(lost, 0);
  EXPECT_GE(DataLines().size() - markLines_, 60u);
  EXPECT_EQ(Told("Log lines not written"), 0);
}

TEST_F(SlowLogDiskTest, AHangingWriteStopsNeitherTheWindowNorTheSourcesAndKeepsTheBound) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Room for about 3 s of lines.
  sampler_->Writer().SetQueueBytes(30 * (DataLines().back().size() + kLogLineCost));
  // The computer time of the last report read from the second source.
  const double read = GetSessionByIndex(1)->ReportPcTime();
  io_.Gate->Hang();
  Mark();
  ASSERT_TRUE(RunUntil([&] { return io_.Gate->Inside(); }, 10000));
  int64_t most = 0;
  ASSERT_TRUE(RunUntil([&] {
    most = std::max(most, sampler_->Writer().QueuedBytes());
    return Told("Log lines not written") > 0 && ticks_.size() > markTicks_ + 60;
  }, 30000)) << "the full queue was not told";
  const int64_t gap = LongestTickGapMs();
  EXPECT_LE(gap, kTickGapBoundMs);
  EXPECT_LE(most, sampler_->Writer().QueueBytes());
  EXPECT_GT((GetSessionByIndex(1)->ReportPcTime() - read) * 86'400'000.0, 4000) << "the sources are read on";
  EXPECT_EQ(Told("Log lines not written"), 1);
  io_.Gate->Release();
  // Writing goes on with the count of the lines dropped.
  ASSERT_TRUE(RunUntil([&] { return NotedLost("# # (\\d+) lines? not written #") > 0; }, 30000));
  std::cout << fmt::format("hanging log write: longest display-timer gap {} ms, most queued {} of {} bytes, "
                           "lines dropped and noted {}\n",
                           gap, most, sampler_->Writer().QueueBytes(), NotedLost("# # (\\d+) lines? not written #"));
}

TEST_F(SlowLogDiskTest, SigtermWithSlowWritesPendingEndsInBoundedTimeAndCountsTheRest) {
  ASSERT_NO_FATAL_FAILURE(Start());
  io_.Gate->SetDelayMs(kSlowMs);
  ASSERT_TRUE(RunUntil([&] { return io_.Gate->Delayed() >= 2; }, 30000));
  const size_t written = DataLines().size();
  const auto term = Clock::now();
  testing::internal::CaptureStderr();
  ASSERT_EQ(::raise(SIGTERM), 0);
  const bool closed = RunUntil([&] { return closed_; }, 20000);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(closed) << "SIGTERM did not close the window";
  const int code = program_->Form().ExitCode();
  // The slow log folder costs its own share of the end only: the settings
  // folder, which answers, is never blamed.
  for (const std::string& line : ProgramEnd().Unfinished()) EXPECT_EQ(line.find("settings"), std::string::npos) << line;
  EXPECT_EQ(err.find("settings not saved"), std::string::npos) << err;
  program_->Finish();
  const int64_t endMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - term).count();
  program_.reset();
  io_.Gate->Release();
  std::smatch m;
  // The notes get what is left of the writer's share once the drain's share
  // is over (half a second): with a 2 s write under way they may not make
  // it, and then the writer is left behind and stderr counts what it held.
  const bool said = std::regex_search(
      err, m, std::regex("qmx: (\\d+) log lines? not written at the end: (noted in their files|the log folder does not answer)\n"));
  // A writer left behind writes its notes once the disk lets it go.
  if (said && m[2] == "the log folder does not answer")
    (void)test::WaitUntil([&] { return NotedLost("# # (\\d+) lines? not written at the end #") > 0; }, std::chrono::seconds(10));
  const int64_t noted = NotedLost("# # (\\d+) lines? not written at the end #");
  std::cout << fmt::format("SIGTERM with 2 s log writes: ended after {} ms, exit status {}, lines not written: "
                           "file says {}, stderr says {}\n",
                           endMs, code, noted, said ? m[1].str() : "nothing");
  EXPECT_LT(endMs, 10000);
  EXPECT_EQ(code, 1) << "lines were not written";
  EXPECT_GT(noted, 0) << "the last file says how many";
  ASSERT_TRUE(said) << err;
  if (m[2] == "noted in their files") {
    EXPECT_EQ(std::stoll(m[1]), noted) << "stderr and the file count the same lines";
  } else {
    // The file's note came after the test let the writer go on.
    EXPECT_GE(std::stoll(m[1]), noted) << "stderr counts what the writer held";
  }
  EXPECT_GE(DataLines().size(), written);
}

// Lines the full queue refused wait to be counted before the next line that
// finds room; when the end comes first, the end counts them: in the last
// comment line of the file and on stderr, the same number, exit status 1.
TEST_F(SlowLogDiskTest, LinesRefusedByAFullQueueBeforeTheEndAreCountedAtTheEnd) {
  ASSERT_NO_FATAL_FAILURE(Start());
  sampler_->Writer().SetQueueBytes(30 * (DataLines().back().size() + kLogLineCost));
  io_.Gate->Hang();
  ASSERT_TRUE(RunUntil([&] { return io_.Gate->Inside(); }, 10000));
  ASSERT_TRUE(RunUntil([&] { return Told("Log lines not written") > 0; }, 30000)) << "the full queue was not told";
  Mark();
  ASSERT_TRUE(RunUntil([&] { return ticks_.size() > markTicks_ + 20; }, 30000)) << "about 2 s more of refused lines";
  // The end's own work for the file is queued past the bound; the disk
  // answers again once it is, so the file can take the count.
  const int64_t full = sampler_->Writer().QueuedBytes();
  std::thread disk([&] {
    if (test::WaitUntil([&] { return sampler_->Writer().QueuedBytes() > full; })) io_.Gate->Release();
  });
  testing::internal::CaptureStderr();
  ASSERT_EQ(::raise(SIGTERM), 0);
  const bool closed = RunUntil([&] { return closed_; }, 20000);
  const std::string err = testing::internal::GetCapturedStderr();
  disk.join();
  ASSERT_TRUE(closed) << "SIGTERM did not close the window";
  const int code = program_->Form().ExitCode();
  program_->Finish();
  program_.reset();
  io_.Gate->Release();
  const int64_t noted = NotedLost("# # (\\d+) lines? not written at the end #");
  std::smatch m;
  const bool said =
      std::regex_search(err, m, std::regex("qmx: (\\d+) log lines? not written at the end: noted in their files\n"));
  std::cout << fmt::format("full log queue at the end: exit status {}, lines refused: file says {}, stderr says {}\n",
                           code, noted, said ? m[1].str() : "nothing");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(NotedLost("# # (\\d+) lines? not written #"), 0) << "no line after the refused ones counted them";
  EXPECT_GT(noted, 0);
  ASSERT_TRUE(said) << err;
  EXPECT_EQ(std::stoll(m[1]), noted);
}

// A test data file whose writes hang when the program ends: the end waits a
// bounded time for it, then says on stderr that it was not completely
// written, and the exit status says so too.
TEST_F(SlowLogDiskTest, ATestDataFileThatHangsAtTheEndIsTold) {
  test::TFaultyAppendFiles files;
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    auto counter = std::dynamic_pointer_cast<TZTSessionItem>(GetSessionByIndex(0));
    ASSERT_NE(counter, nullptr);
    counter->SetSaveReportData(true);
  }
  files.Set(test::TFaultyAppendFiles::fHang, "_A_ZT_ReportData");
  ASSERT_TRUE(files.AwaitHanging()) << "the report data file was not written";
  testing::internal::CaptureStderr();
  const auto end = Clock::now();
  program_->Finish();
  const int64_t endMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - end).count();
  const std::string err = testing::internal::GetCapturedStderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      err, m, std::regex("qmx: Report data file [^\\n]*_A_ZT_ReportData.txt: (\\d+) lines? not written: "
                         "(the disk did not keep up, )?its folder does not answer\n")))
      << err;
  std::cout << fmt::format("hanging report data file at the end: stderr says {} lines not written\n", m[1].str());
  EXPECT_GE(std::stoll(m[1]), 1) << "at least the line under way";
  EXPECT_EQ(program_->UnwrittenDataFiles(), 1);
  EXPECT_LT(endMs, 10000);
  program_.reset();
}

// Every disk stalls at once: the log file's, the report data files' and a
// debug file's writes hang. What waits for them together stays within the
// one budget (made small here), and each queue drops and counts as before:
// the log file and the debug file say how many lines they lost, the data
// files' losses come as the sources' messages.
TEST_F(SlowLogDiskTest, EveryDiskStalledKeepsTheQueuesWithinOneBudget) {
  constexpr int64_t kBudget = 512 * 1024;
  constexpr int kDebugLines = 4000;
  test::TFaultyAppendFiles files;
  auto debugGate = std::make_shared<test::TGate>();
  debugGate->Open();
  SetLogWriteLayer([debugGate](int fd, const char* data, size_t size) -> long {
    debugGate->Pass();
    return ::write(fd, data, size);
  });
  // Also in a failed run: the program's data file writers end before the
  // file layer they write through goes.
  struct TRestore {
    test::TGate& Gate;
    test::TFaultyAppendFiles& Files;
    test::TFaultyFileIO& Io;
    std::unique_ptr<TProgram>& Program;
    ~TRestore() {
      Gate.Open();
      Files.Release();
      Io.Gate->Release();
      test::EndProgram(Program);
      SetLogWriteLayer({});
      DiskBudget().SetSize(0);
    }
  } restore{*debugGate, files, io_, program_};
  ASSERT_NO_FATAL_FAILURE(Start());
  files.Record("_ZT_ReportData");
  for (int32_t n = 0; n < 2; ++n) {
    auto counter = std::dynamic_pointer_cast<TZTSessionItem>(GetSessionByIndex(n));
    ASSERT_NE(counter, nullptr);
    counter->SetSaveReportData(true);
  }
  const int32_t debug = NewLogger();
  const std::string debugName = dir_.Path() + "Worker.txt";
  LogSetFileName(debug, debugName);
  ASSERT_TRUE(RunUntil([&] { return files.Recorded().size() >= 4 && LogIsWriting(debug); }, 30000))
      << "the report data files were not written";

  DiskBudget().SetSize(kBudget);
  DiskBudget().ResetHighWater();
  io_.Gate->Hang();
  files.Set(test::TFaultyAppendFiles::fHang, "_ZT_ReportData");
  debugGate->Close();
  LogLine(debug, "held");
  ASSERT_TRUE(debugGate->AwaitWaiting(1));
  ASSERT_TRUE(files.AwaitHanging());
  // The log file's write is held before the worker fills the budget: else
  // no log line could reach the writer to be held.
  ASSERT_TRUE(RunUntil([&] { return io_.Gate->Inside(); }, 30000)) << "the log file's write was not held";
  // A worker logs more than the budget holds.
  const uint64_t debugDroppedBefore = LogDroppedLineCount();
  std::thread worker([&] {
    for (int i = 0; i < kDebugLines; ++i) LogLine(debug, fmt::format("worker line {:>100}", i));
  });
  worker.join();
  Mark();
  int64_t most = 0;
  ASSERT_TRUE(RunUntil([&] {
    most = std::max(most, DiskBudget().HighWater());
    return io_.Gate->Inside() && Told("Log lines not written") > 0 && ticks_.size() > markTicks_ + 30;
  }, 60000)) << "the log file's full queue was not told: log write held " << io_.Gate->Inside() << ", told "
               << Told("Log lines not written") << ", display ticks since the mark " << ticks_.size() - markTicks_
               << ", budget used " << DiskBudget().Used() << " of " << kBudget << ", log queue "
               << sampler_->Writer().QueuedBytes() << " bytes; " << State();
  most = std::max(most, DiskBudget().HighWater());
  const int64_t used = DiskBudget().Used();
  const uint64_t debugDropped = LogDroppedLineCount() - debugDroppedBefore;
  EXPECT_LE(most, kBudget);
  EXPECT_GT(used, DiskBudget().DroppableLimit() - 2048) << "the budget was not filled";
  EXPECT_GT(debugDropped, 0u);

  io_.Gate->Release();
  files.Release();
  debugGate->Open();
  // Each queue counts what it dropped, as before.
  const auto dataLost = [&] {
    int64_t n = 0;
    const std::regex re(": (\\d+) lines not written, the disk did not keep up");
    std::smatch m;
    for (const auto& item : program_->Form().Messages().Snapshot())
      if (std::regex_search(item->Text, m, re)) n += std::stoll(m[1]);
    return n;
  };
  ASSERT_TRUE(RunUntil([&] { return NotedLost("# # (\\d+) lines? not written #") > 0 && dataLost() > 0; }, 60000))
      << "the losses were not told";
  // A line once the queues have drained carries the debug file's count.
  ASSERT_TRUE(RunUntil([&] { return DiskBudget().Used() < kBudget / 4; }, 60000)) << "the queues did not drain";
  LogLine(debug, "after");
  ASSERT_TRUE(LogFlush());
  EXPECT_EQ(LogDroppedLineCount() - debugDroppedBefore, debugDropped) << "a line found no room after the stall";
  const std::string debugText = test::ReadFile(debugName);
  uint64_t written = 0;
  for (size_t at = debugText.find("worker line "); at != std::string::npos; at = debugText.find("worker line ", at + 1))
    ++written;
  EXPECT_EQ(written + debugDropped, uint64_t(kDebugLines));
  // The count goes before the next line that finds room (a run may be split
  // when other work left room meanwhile).
  uint64_t noted = 0;
  const std::regex note("(\\d+) debug lines not written: the file did not keep up");
  for (std::sregex_iterator it(debugText.begin(), debugText.end(), note), end; it != end; ++it)
    noted += std::stoull((*it)[1]);
  EXPECT_EQ(noted, debugDropped) << debugText.substr(debugText.size() > 600 ? debugText.size() - 600 : 0);
  LogSetFileName(debug, "");
  std::cout << fmt::format("every disk stalled: budget {} bytes, most queued {}, log lines noted lost {}, data lines "
                           "lost {}, debug lines lost {}\n",
                           kBudget, most, NotedLost("# # (\\d+) lines? not written #"), dataLost(), debugDropped);
  // The data files' writers end before their file layer.
  program_->Finish();
  program_.reset();
}

}  // namespace
}  // namespace qmx
