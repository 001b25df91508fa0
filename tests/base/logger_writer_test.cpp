// The loggers' writer thread under a slow or hanging disk: the threads that
// log never wait for it, the queue stays within its bound, what it refused
// is counted in the file, and the end and the exception logs wait only a
// bounded time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/datetime.h"
#include "base/hirestime.h"
#include "base/logger.h"
#include "base/logger_file_io.h"
#include "base/window_thread.h"
#include "temp_dir.h"
#include "test_gate.h"
#include "wait_until.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// The real files, but every write first waits for the test: held until it
// is opened (a hanging disk), or one write per permit (a slow one).
class TDelayedFileIO final : public TLoggerFileIO {
 public:
  int Open(const std::string& name, int flags, mode_t mode) override {
    return PosixLoggerFileIO().Open(name, flags, mode);
  }
  ssize_t Write(int fd, const void* data, size_t size) override {
    if (held_) gate_.Pass();
    {
      std::unique_lock lock(mutex_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !slow_ || permits_ > 0; });
      --waiting_;
      if (slow_) --permits_;
    }
    ++writes_;
    return PosixLoggerFileIO().Write(fd, data, size);
  }
  int Close(int fd) override { return PosixLoggerFileIO().Close(fd); }
  int Remove(const std::string& name) override { return PosixLoggerFileIO().Remove(name); }
  int MakeFolder(const std::string& folder) override { return PosixLoggerFileIO().MakeFolder(folder); }

  // A hanging disk: the next write stays in the call until Release.
  void Hold() {
    gate_.Close();
    held_ = true;
  }
  void Release() {
    held_ = false;
    gate_.Open();
  }
  // A write hangs now (30 s at most).
  bool AwaitHanging() { return gate_.AwaitWaiting(1); }
  int Hanging() { return gate_.Waiting(); }

  // A slow disk: each write waits until the test lets one through.
  void SetSlow(bool slow) {
    std::lock_guard lock(mutex_);
    slow_ = slow;
    cv_.notify_all();
  }
  // Lets one write through once one waits (30 s at most).
  bool LetOneThrough() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ > 0 && permits_ == 0; })) return false;
    ++permits_;
    cv_.notify_all();
    return true;
  }
  int Writes() const { return writes_; }

 private:
  test::TGate gate_;
  std::atomic<bool> held_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool slow_ = false;
  int permits_ = 0;
  int waiting_ = 0;
  std::atomic<int> writes_{0};
};

// Each logging thread stamps its lines with a time of its own, so that the
// file shows whether a line kept the time it was logged with.
thread_local TDateTime t_now = 0;

TDateTime LineTime(int thread, int line) {
  return EncodeDateTime({2024, 3, 1 + thread, 10, line / 60'000 % 60, line / 1000 % 60, line % 1000});
}

std::string TimeText(TDateTime t) {
  const DateTimeParts p = DecodeDateTime(t);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", p.hour, p.minute, p.second, p.millisecond);
}

std::vector<std::string> Lines(const std::string& data) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t p; (p = data.find("\r\n", start)) != std::string::npos; start = p + 2)
    lines.push_back(data.substr(start, p - start));
  return lines;
}

// The descriptor this process has open for the file; -1 when none.
int OpenFdOf(const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == fs::path(name)) return std::stoi(e.path().filename().string());
  }
  return -1;
}

// Read without the test helpers' streams, in a death test's child.
std::string WholeFile(const std::string& name) {
  std::string text;
  if (FILE* f = std::fopen(name.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

class LoggerWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogFlush();
    SetNowDateTimeSource([] { return t_now; });
    SetLoggerFileIO(&io_);
    id_ = NewLogger();
    ASSERT_GE(id_, 0);
  }
  void TearDown() override {
    io_.Release();
    io_.SetSlow(false);
    LogSetFileName(id_, "");
    LogFlush();
    SetLoggerFileIO(nullptr);
    SetNowDateTimeSource({});
    LogSetQueueBytes(0);
    LogSetExceptionWait(kLoggerExceptionWaitMs);
  }

  std::string Path(const std::string& name) const { return tmp_.Path() + name; }

  test::TTempDir tmp_;
  TDelayedFileIO io_;
  int32_t id_ = -1;
};

struct TLogThread {
  const char* name;
  int lines;
};

// All of one length: once the full queue refuses one, it refuses the
// others until the writer goes on.
std::string LineText(const char* thread, int line) { return fmt::format("{:<8} line {:05}", thread, line); }

// The window thread, the report thread and two device readers log while the
// disk does not answer: each call returns while the writer is still held in
// its write, the queue stays within its bound, and once the disk answers the
// file holds the lines it took in order with the times they were logged
// with, and one line that counts the others.
TEST_F(LoggerWriterTest, AHangingDiskHoldsNoThreadThatLogs) {
  constexpr int64_t kBound = 64 * 1024;
  LogSetQueueBytes(kBound);
  const std::string name = Path("Debug.txt");
  LogSetFileName(id_, name);
  ASSERT_TRUE(LogFlush());
  ASSERT_TRUE(LogIsWriting(id_));

  io_.Hold();
  t_now = LineTime(0, 0);
  LogLine(id_, "held");
  ASSERT_TRUE(io_.AwaitHanging());
  const int writesBefore = io_.Writes();
  const uint64_t droppedBefore = LogDroppedLineCount();

  const TLogThread threads[] = {{"window", 2000}, {"report", 2000}, {"device A", 2000}, {"device B", 2000}};
  std::atomic<int> returned{0};
  std::atomic<int64_t> peak{0};
  std::vector<std::thread> running;
  for (int t = 0; t < 4; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < threads[t].lines; ++i) {
        t_now = LineTime(t + 1, i);
        LogLine(id_, LineText(threads[t].name, i));
        ++returned;
        int64_t queued = LogQueuedBytes();
        int64_t seen = peak.load();
        while (queued > seen && !peak.compare_exchange_weak(seen, queued)) {
        }
      }
    });
  }
  for (auto& th : running) th.join();
  // Every call returned while the write is still held.
  EXPECT_EQ(returned, 8000);
  EXPECT_EQ(io_.Hanging(), 1);
  EXPECT_EQ(io_.Writes(), writesBefore);
  EXPECT_LE(peak, kBound);
  EXPECT_LE(LogQueuedBytes(), kBound);
  const uint64_t dropped = LogDroppedLineCount() - droppedBefore;
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, 8000u);

  io_.Release();
  ASSERT_TRUE(LogFlush());
  EXPECT_EQ(LogQueuedBytes(), 0);
  // Lines logged once the disk answers again: the count comes first.
  for (int t = 0; t < 4; ++t) {
    t_now = LineTime(t + 1, threads[t].lines);
    LogLine(id_, LineText(threads[t].name, threads[t].lines));
  }
  ASSERT_TRUE(LogFlush());
  const std::vector<std::string> lines = Lines(test::ReadFile(name));
  std::map<std::string, int> last;
  uint64_t written = 0;
  int counts = 0;
  std::string countTime;  // the count line shows the time of the line it precedes
  for (const std::string& line : lines) {
    if (line.size() < 30) continue;
    const std::string text = line.substr(30);
    const std::string time = countTime.empty() ? line.substr(0, 12) : countTime;
    countTime.clear();
    if (text.ends_with(" debug lines not written: the file did not keep up")) {
      ++counts;
      countTime = line.substr(0, 12);
      EXPECT_EQ(text, fmt::format("{} debug lines not written: the file did not keep up", dropped));
      continue;
    }
    for (int t = 0; t < 4; ++t) {
      const std::string prefix = fmt::format("{:<8} line ", threads[t].name);
      if (!text.starts_with(prefix)) continue;
      const int n = std::stoi(text.substr(prefix.size()));
      EXPECT_GT(n, last.count(threads[t].name) ? last[threads[t].name] : -1) << line;
      last[threads[t].name] = n;
      EXPECT_EQ(time, TimeText(LineTime(t + 1, n))) << line;
      ++written;
    }
  }
  EXPECT_EQ(counts, 1);
  EXPECT_EQ(written + dropped, 8000u + 4u);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(last[threads[t].name], threads[t].lines) << threads[t].name;
}

// A slow disk (each write waits for the test) takes every line in the end,
// in order, while the threads that log never waited for a write.
TEST_F(LoggerWriterTest, ASlowDiskTakesEveryLineInOrder) {
  const std::string name = Path("Slow.txt");
  LogSetFileName(id_, name);
  ASSERT_TRUE(LogFlush());
  const int writesBefore = io_.Writes();
  io_.SetSlow(true);
  constexpr int kLines = 300;
  std::atomic<int> returned{0};
  std::vector<std::thread> running;
  for (int t = 0; t < 3; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        t_now = LineTime(t + 1, i);
        LogLine(id_, fmt::format("t{} line {}", t, i));
        ++returned;
      }
    });
  }
  for (auto& th : running) th.join();
  // All returned while the writer waited at its first write.
  EXPECT_EQ(returned, 3 * kLines);
  EXPECT_EQ(io_.Writes(), writesBefore);
  std::thread release([&] {
    for (int i = 0; i < 3 * kLines; ++i)
      if (!io_.LetOneThrough()) return;
  });
  release.join();
  io_.SetSlow(false);
  ASSERT_TRUE(LogFlush());
  const std::vector<std::string> lines = Lines(test::ReadFile(name));
  std::vector<int> next(3, 0);
  int written = 0;
  for (const std::string& line : lines) {
    int t = -1, n = -1;
    if (line.size() < 31 || std::sscanf(line.c_str() + 30, "t%d line %d", &t, &n) != 2) continue;
    ASSERT_TRUE(t >= 0 && t < 3) << line;
    EXPECT_EQ(n, next[size_t(t)]++) << line;
    EXPECT_EQ(line.substr(0, 12), TimeText(LineTime(t + 1, n))) << line;
    ++written;
  }
  EXPECT_EQ(written, 3 * kLines);
}

// The end while a write hangs: the loggers' end returns within its bound
// with the write still held and tells how many lines it gave up; the
// process then ends as usual.
TEST_F(LoggerWriterTest, TheEndReturnsWhileAWriteHangs) {
  // A process of its own (a forked one would start no writer).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string name = Path("End.txt");
  EXPECT_EXIT(
      {
        TDelayedFileIO io;
        SetLoggerFileIO(&io);
        LogSetFileName(id_, name);
        if (!LogFlush()) std::_Exit(2);
        io.Hold();
        LogLine(id_, "held");
        if (!io.AwaitHanging()) std::_Exit(3);
        for (int i = 0; i < 10; ++i) LogLine(id_, fmt::format("queued {}", i));
        const uint64_t lost = FinalizeLoggers(200);
        // The held line, the ten behind it and, when this is logger 0, its last line.
        const bool right = io.Hanging() == 1 && lost == (id_ == 0 ? 12u : 11u);
        if (!right) std::fprintf(stderr, "lost %llu hanging %d\n", static_cast<unsigned long long>(lost), io.Hanging());
        std::_Exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The end while one file's write hangs counts the lines not written: not
// those another file took just before in the same batch, but those lost
// while a file was tried again that no file told yet.
TEST_F(LoggerWriterTest, TheEndWhileAWriteHangsCountsTheLinesNotWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool retrying : {false, true}) {
    SCOPED_TRACE(retrying ? "another file tried again" : "another file written");
    const std::string x = Path(retrying ? "Retrying.txt" : "Written.txt");
    const std::string y = Path(retrying ? "Hanging1.txt" : "Hanging0.txt");
    EXPECT_EXIT(
        {
          static test::TGate gate;
          static std::atomic<int> held{-1};
          static std::atomic<bool> full{false};
          SetTickSource([] { return TTicks(5'000'000); });  // no retry before the end
          LogSetFileName(id_, x);
          const int32_t other = NewLogger();
          LogSetFileName(other, y);
          if (!LogFlush()) std::_Exit(2);
          held = OpenFdOf(y);
          if (held < 0) std::_Exit(3);
          gate.Close();
          SetLogWriteLayer([](int fd, const char* data, size_t size) -> long {
            if (fd == held) {
              gate.Pass();
            } else if (full) {
              errno = ENOSPC;
              return -1;
            }
            return ::write(fd, data, size);
          });
          if (retrying) {
            full = true;
            for (int i = 0; i < 5; ++i) LogLine(id_, fmt::format("lost {}", i));
            if (!LogFlush()) std::_Exit(4);
            LogLine(other, "held");
          } else {
            for (int i = 0; i < 20; ++i) LogLine(id_, fmt::format("x {}", i));
            LogLine(other, "held");
            for (int i = 0; i < 5; ++i) LogLine(id_, fmt::format("x after {}", i));
          }
          if (!gate.AwaitWaiting(1)) std::_Exit(5);
          const TLoggersEnd end = FinishLoggers(200);
          // The held line, five more (lost before it, or queued behind it) and,
          // when the other logger is logger 0, its last line.
          const uint64_t expected = 6 + (id_ == 0 ? 1 : 0);
          const std::string text = LoggersEndText(end);
          const bool written = retrying || WholeFile(x).find("x 19") != std::string::npos;
          std::printf("a hanging debug file at the end, %s: %llu lines not written, the end counts %llu: %s",
                      retrying ? "another tried again" : "another written", static_cast<unsigned long long>(expected),
                      static_cast<unsigned long long>(end.GivenUp + end.Untold), text.c_str());
          std::fflush(stdout);
          const std::string said =
              fmt::format("qmx: {} debug lines not written at the end: the debug folder does not answer\n", expected);
          std::_Exit(written && end.GivenUp == expected && end.Untold == 0 && text == said ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Lines lost while a file is tried again after a write error are told, each
// exactly once: in the file when it can be written again at the end, in the
// file that replaces it, or else on stderr at the end.
TEST_F(LoggerWriterTest, LinesLostWhileAFileIsTriedAgainAreToldOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum TThen : uint8_t { tDiskBack, tDiskStillFull, tClosed, tReplaced };
  struct TCase {
    const char* Name;
    TThen Then;
  };
  for (const TCase c : {TCase{"disk back at the end", tDiskBack}, TCase{"disk still full at the end", tDiskStillFull},
                        TCase{"file closed", tClosed}, TCase{"file replaced", tReplaced}}) {
    SCOPED_TRACE(c.Name);
    const std::string name = Path(fmt::format("Retry{}.txt", static_cast<int>(c.Then)));
    const std::string other = Path(fmt::format("Other{}.txt", static_cast<int>(c.Then)));
    EXPECT_EXIT(
        {
          static std::atomic<bool> fail{false};
          SetTickSource([] { return TTicks(5'000'000); });  // no retry before the end
          SetLogWriteLayer([](int fd, const char* data, size_t size) -> long {
            if (fail) {
              errno = ENOSPC;
              return -1;
            }
            return ::write(fd, data, size);
          });
          LogSetFileName(id_, name);
          LogLine(id_, "before");
          if (!LogFlush()) std::_Exit(2);
          fail = true;
          for (int i = 1; i <= 5; ++i) LogLine(id_, fmt::format("lost {}", i));
          if (!LogFlush()) std::_Exit(3);
          if (c.Then == tDiskBack || c.Then == tReplaced) fail = false;
          if (c.Then == tClosed) LogSetFileName(id_, "");
          if (c.Then == tReplaced) LogSetFileName(id_, other);
          if (!LogFlush()) std::_Exit(4);
          // Logger 0 also loses the end's own line while it fails.
          const uint64_t atEnd = id_ == 0 && c.Then != tClosed && c.Then != tReplaced ? 1 : 0;
          const TLoggersEnd end = FinishLoggers(5000);
          const std::string text = LoggersEndText(end);
          const std::string file = WholeFile(c.Then == tReplaced ? other : name);
          const std::string why = "Logfile write failed: " + name + ": No space left on device";
          bool right = end.GivenUp == 0;
          switch (c.Then) {
            case tDiskBack:
              right = right && end.Untold == 0 && text.empty() &&
                      file.find(fmt::format("Logging resumed after a write error ({} lines not written): {}", 5 + atEnd,
                                            why)) != std::string::npos;
              break;
            case tDiskStillFull:
            case tClosed:
              right = right && end.Untold == 5 + atEnd &&
                      text == fmt::format("qmx: {} debug lines not written: their file failed and was not written "
                                          "again\n",
                                          5 + atEnd);
              break;
            case tReplaced:
              right = right && end.Untold == 0 && text.empty() &&
                      file.find("5 debug lines not written while the file before was tried again: " + why) !=
                          std::string::npos;
              break;
          }
          std::smatch said;
          const bool inFile = std::regex_search(file, said, std::regex("(\\d+) (debug )?lines not written"));
          std::printf("%s: %llu lines lost, file says %s, stderr: %s\n", c.Name,
                      static_cast<unsigned long long>(5 + atEnd), inFile ? said[1].str().c_str() : "nothing",
                      text.empty() ? "nothing\n" : text.c_str());
          if (!right)
            std::fprintf(stderr, "untold %llu given up %llu text %s file %s\n",
                         static_cast<unsigned long long>(end.Untold), static_cast<unsigned long long>(end.GivenUp),
                         text.c_str(), file.c_str());
          std::fflush(stdout);
          std::_Exit(right ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// An exception log while the disk hangs: the call waits for it once, a
// bounded time, and the next ones not at all; both reach the disk once it
// answers.
TEST_F(LoggerWriterTest, ExceptionLogsWaitOnlyOnceForAHangingDisk) {
  LogSetHistory(id_, true);
  LogSetExceptionFolder(id_, tmp_.Dir());
  t_now = LineTime(0, 1);
  LogLine(id_, "before the exception");
  ASSERT_TRUE(LogFlush());
  io_.Hold();
  LogSetExceptionWait(100);
  LogException(id_, "first", std::runtime_error("disk hangs"));
  ASSERT_TRUE(io_.AwaitHanging());
  EXPECT_EQ(io_.Hanging(), 1);
  // The first one was not written in time: the next is not waited for at all.
  LogSetExceptionWait(3'600'000);
  t_now = LineTime(0, 2);
  LogException(id_, "second", std::runtime_error("still"));
  EXPECT_EQ(io_.Hanging(), 1);
  io_.Release();
  ASSERT_TRUE(LogFlush());
  const std::string first = Path(fmt::format("ExceptionLog_{}_20240301_100000.001.txt", id_));
  const std::string second = Path(fmt::format("ExceptionLog_{}_20240301_100000.002.txt", id_));
  EXPECT_NE(test::ReadFile(first).find("EXCEP: std::runtime_error disk hangs"), std::string::npos);
  const std::string again = test::ReadFile(second);
  EXPECT_NE(again.find("before the exception"), std::string::npos);
  EXPECT_NE(again.find("EXCEP: std::runtime_error still"), std::string::npos);
}

// The window thread hands an exception log over and goes on, whatever the disk does.
TEST_F(LoggerWriterTest, TheWindowThreadDoesNotWaitForAnExceptionLog) {
  LogSetHistory(id_, true);
  LogSetExceptionFolder(id_, tmp_.Dir());
  t_now = LineTime(0, 1);
  LogLine(id_, "before the exception");
  ASSERT_TRUE(LogFlush());
  io_.Hold();
  LogSetExceptionWait(3'600'000);
  SetWindowThread(true);
  LogException(id_, "in a paint", std::runtime_error("disk hangs"));
  SetWindowThread(false);
  ASSERT_TRUE(io_.AwaitHanging());
  io_.Release();
  ASSERT_TRUE(LogFlush());
  const std::string log = test::ReadFile(Path(fmt::format("ExceptionLog_{}_20240301_100000.001.txt", id_)));
  EXPECT_NE(log.find("EXCEP: std::runtime_error disk hangs"), std::string::npos) << log;
}

// A worker that holds a lock the window takes (a data store's, the message
// list's) hands an exception log over and goes on, whatever the disk does.
TEST_F(LoggerWriterTest, AnExceptionLogUnderAShortLockIsNotWaitedFor) {
  LogSetHistory(id_, true);
  LogSetExceptionFolder(id_, tmp_.Dir());
  t_now = LineTime(0, 1);
  LogLine(id_, "before the exception");
  ASSERT_TRUE(LogFlush());
  io_.Hold();
  LogSetExceptionWait(3'600'000);
  TShortLock<std::mutex> store("data store lock");
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    t_now = LineTime(0, 1);
    std::lock_guard g(store);
    LogException(id_, "under the store lock", std::runtime_error("disk hangs"));
    returned = true;
  });
  EXPECT_TRUE(test::WaitUntil([&] { return returned.load(); }));
  ASSERT_TRUE(io_.AwaitHanging());
  io_.Release();
  worker.join();
  ASSERT_TRUE(LogFlush());
  const std::string log = test::ReadFile(Path(fmt::format("ExceptionLog_{}_20240301_100000.001.txt", id_)));
  EXPECT_NE(log.find("EXCEP: std::runtime_error disk hangs"), std::string::npos) << log;
}

// A file that idles while more files of its folder open gets its smaller
// share of the folder's bound at once: it begins a new file without
// waiting for its next line.
TEST_F(LoggerWriterTest, AnIdleFileRollsOverWhenItsShareShrinks) {
  constexpr uint64_t kBound = 40'000;
  LogSetTotalLimit(kBound);
  t_now = LineTime(0, 0);
  LogSetMode(id_, logCreateNew, 0);
  LogSetFileName(id_, Path("Idle.txt"));
  // Alone in the folder it may grow to half the bound.
  for (int i = 0; i < 130; ++i) LogLine(id_, fmt::format("idle line {:03} {}", i, std::string(100, 'i')));
  ASSERT_TRUE(LogFlush());
  const std::string idle = LogGetFileName(id_);
  ASSERT_GT(fs::file_size(idle), kBound / 4);
  ASSERT_LT(fs::file_size(idle), kBound / 2);
  // A second file in the folder: the idle one's share is a quarter now.
  const int32_t other = NewLogger();
  LogSetMode(other, logCreateNew, 0);
  LogSetFileName(other, Path("Other.txt"));
  ASSERT_TRUE(LogFlush());
  EXPECT_NE(LogGetFileName(id_), idle);
  const std::vector<std::string> lines = Lines(test::ReadFile(idle));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2].substr(30), "Continue in next Log file: " + LogGetFileName(id_));
  EXPECT_NE(test::ReadFile(LogGetFileName(id_)).find("Log file opened: " + LogGetFileName(id_)), std::string::npos);
  LogSetFileName(other, "");
  LogSetTotalLimit(kDefaultLogTotalLimit);
}

}  // namespace
}  // namespace qmx
