#include "base/logger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/datetime.h"
#include "base/hirestime.h"
#include "temp_dir.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

using test::ReadFile;

// One formatted line: empty time / tid 0 leave their columns blank.
std::string Row(std::string_view time, uint64_t tid, std::string_view text, bool end = true) {
  std::string s(30, ' ');
  if (!time.empty()) s.replace(0, time.size(), time);
  if (tid != 0) s.replace(13, 16, fmt::format("{:016X}", tid));
  s += text;
  if (end) s += "\r\n";
  return s;
}

std::vector<std::string> SplitCrLf(const std::string& data) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t p; (p = data.find("\r\n", start)) != std::string::npos; start = p + 2)
    lines.push_back(data.substr(start, p - start));
  if (start < data.size()) lines.push_back(data.substr(start));
  return lines;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTime(14, 25, 1, 123);
    SetNowDateTimeSource([this] { return now_.load(); });
    SetLogThreadIdSource([this] { return tid_.load(); });
    LogFlush();  // the writer is done with the tests before
    id_ = NewLogger();
    ASSERT_GE(id_, 0);
  }
  void TearDown() override {
    LogSetFileName(id_, "");
    SetNowDateTimeSource({});
    SetLogThreadIdSource({});
  }
  void SetTime(int h, int m, int s, int ms, int day = 31) {
    now_ = EncodeDateTime({2024, 1, day, h, m, s, ms});
  }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // The two lines that begin every opened file (time and thread filled).
  std::string OpenLines(const std::string& name, std::string_view time, std::string_view date,
                        std::string_view limitAndType) const {
    return Row(time, tid_, fmt::format("{} Log file opened: {}", date, name)) +
           Row("", 0, fmt::format("ID={}, {}", id_, limitAndType));
  }

  test::TTempDir tmp_;
  std::string dir_ = tmp_.Dir();
  std::atomic<double> now_{0};
  std::atomic<uint64_t> tid_{0xAB};
  int32_t id_ = -1;
};

TEST_F(LoggerTest, UnknownIdsAreHarmless) {
  for (int32_t id : {-1, -100, 1'000'000}) {
    LogLine(id, "x");
    LogError(id, "x");
    LogException(id, "x", std::runtime_error("y"));
    LogPart(id, "x");
    LogEndLine(id);
    LogSetFileName(id, Path("never.txt"));
    LogSetMode(id, logOverwrite, 10);
    LogSetHistory(id, true);
    EXPECT_FALSE(LogIsOpen(id));
    EXPECT_EQ(LogGetFileName(id), "");
    EXPECT_EQ(LogGetLastError(id), "");
  }
  EXPECT_FALSE(fs::exists(Path("never.txt")));
}

TEST_F(LoggerTest, LineLayoutIsByteExact) {
  const std::string name = Path("Debug.txt");
  LogSetFileName(id_, name);
  ASSERT_TRUE(LogIsOpen(id_));
  EXPECT_EQ(LogGetLastError(id_), "");
  EXPECT_EQ(LogGetFileName(id_), name);

  std::string expected = OpenLines(name, "14:25:01.123", "2024-01-31 14:25:01", "SizeLimit=0, Type=logUnlimited");
  LogLine(id_, "same millisecond, same thread");
  expected += Row("", 0, "same millisecond, same thread");
  SetTime(14, 25, 1, 124);
  LogLine(id_, "next millisecond");
  expected += Row("14:25:01.124", 0, "next millisecond");
  tid_ = 0x1234567890ABCDEF;
  LogError(id_, "other thread");
  expected += Row("", 0x1234567890ABCDEF, "ERROR: other thread");
  LogPart(id_, "part one");
  expected += Row("", 0, "part one", false);
  LogPart(id_, "+two");
  expected += "+two";
  LogLine(id_, "after part");  // ends the open partial line first
  expected += "\r\n" + Row("", 0, "after part");
  LogPart(id_, "alone");
  LogEndLine(id_);
  LogEndLine(id_);  // no partial line open: nothing
  expected += Row("", 0, "alone");
  LogLine(id_, "");
  expected += Row("", 0, "");
  SetTime(23, 59, 59, 999);
  LogSetFileName(id_, "");
  expected += Row("23:59:59.999", 0, "Log file closed, 2024-01-31 23:59:59");

  EXPECT_FALSE(LogIsOpen(id_));
  EXPECT_EQ(LogGetFileName(id_), name);  // keeps the last opened name
  EXPECT_EQ(ReadFile(name), expected);
}

TEST_F(LoggerTest, PartAndEndLineNeedAnOpenFile) {
  LogSetHistory(id_, true);
  LogPart(id_, "dropped");
  LogEndLine(id_);
  const std::string name = Path("a.txt");
  LogSetFileName(id_, name);
  LogLine(id_, "first");
  LogSetFileName(id_, "");
  const std::string data = ReadFile(name);
  EXPECT_EQ(data.find("dropped"), std::string::npos);
  EXPECT_NE(data.find("first"), std::string::npos);
}

TEST_F(LoggerTest, ModeAndLimitShownInOpeningLine) {
  struct Case {
    TLogMode mode;
    uint32_t limit;
    std::string shown;
  };
  const Case cases[] = {
      {logOverwrite, 0, "SizeLimit=20971520, Type=logOverwrite"},
      {logUnlimited, 1000, "SizeLimit=0, Type=logUnlimited"},
      {logCreateNew, 5000, "SizeLimit=5000, Type=logCreateNew"},
      {logOverwrite, 4096, "SizeLimit=4096, Type=logOverwrite"},
  };
  const std::string name = Path("mode.txt");
  for (const auto& c : cases) {
    LogSetMode(id_, c.mode, c.limit);
    LogSetFileName(id_, name);
    ASSERT_TRUE(LogIsOpen(id_)) << c.shown;
    const std::string actual = LogGetFileName(id_);
    LogSetFileName(id_, "");
    const auto lines = SplitCrLf(ReadFile(actual));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], Row("", 0, fmt::format("ID={}, {}", id_, c.shown), false));
  }
}

TEST_F(LoggerTest, ModeNames) {
  const std::pair<int, std::string> cases[] = {
      {0, "logUnlimited"}, {1, "logOverwrite"}, {2, "logCreateNew"}, {3, "3"}, {255, "255"}};
  for (const auto& [mode, text] : cases) EXPECT_EQ(LogModeName(mode), text);
}

TEST_F(LoggerTest, SameNameKeepsFileAndModeChangeReopensEmptied) {
  const std::string name = Path("same.txt");
  {
    std::ofstream(name) << "old contents\n";
  }
  LogSetFileName(id_, name);
  LogLine(id_, "one");
  const std::string before = ReadFile(name);
  EXPECT_EQ(before.find("old contents"), std::string::npos);  // opening empties
  LogSetFileName(id_, name);
  EXPECT_EQ(ReadFile(name), before);
  LogSetMode(id_, logUnlimited, 0);  // unchanged mode: no reopen
  LogSetFileName(id_, name);
  EXPECT_EQ(ReadFile(name), before);

  LogSetMode(id_, logOverwrite, 0);
  LogSetFileName(id_, name);
  const std::string after = ReadFile(name);
  EXPECT_EQ(after.find("one"), std::string::npos);
  EXPECT_EQ(after, OpenLines(name, "14:25:01.123", "2024-01-31 14:25:01", "SizeLimit=20971520, Type=logOverwrite"));
}

TEST_F(LoggerTest, FailedOpenLeavesLoggerClosedWithReason) {
  const std::string good = Path("good.txt");
  LogSetFileName(id_, good);
  const std::string bad = Path("missing/dir/x.txt");
  LogSetFileName(id_, bad);
  LogFlush();
  EXPECT_FALSE(LogIsOpen(id_));
  EXPECT_EQ(LogGetLastError(id_), "Logfile not created: " + bad);
  EXPECT_EQ(LogGetFileName(id_), "");
  EXPECT_NE(ReadFile(good).find("Log file closed"), std::string::npos);
  LogLine(id_, "dropped");  // no file, no history: nothing happens
  LogSetFileName(id_, good);
  EXPECT_TRUE(LogIsOpen(id_));
  EXPECT_EQ(LogGetLastError(id_), "");
}

TEST_F(LoggerTest, OverwriteWrapsAtLimit) {
  const std::string name = Path("ow.txt");
  const uint32_t limit = 600;
  LogSetMode(id_, logOverwrite, limit);
  LogSetFileName(id_, name);
  const std::string limitRow = Row("", 0, "LogSizeLimit (600) reached 2024-01-31 14:25:01");
  const std::string head = Row("14:25:01.123", tid_, "Log file overwritten: " + name + ", 2024-01-31 14:25:01");

  // First pass ends with one long line far beyond the limit.
  uint64_t size = ReadFile(name).size();
  ASSERT_LT(size, limit);
  LogLine(id_, std::string(1000, 'y'));
  size += 30 + 1000 + 2;
  std::string data = ReadFile(name);
  ASSERT_EQ(data.substr(0, head.size()), head);  // rewound, time and thread filled
  EXPECT_EQ(data.size(), size + limitRow.size());
  EXPECT_EQ(data.substr(size), limitRow);

  // Following lines overwrite the old ones from the start.
  LogLine(id_, "second pass");
  uint64_t pos = head.size() + 30 + 11 + 2;
  data = ReadFile(name);
  EXPECT_EQ(data.substr(head.size(), 30 + 11 + 2), Row("", 0, "second pass"));
  EXPECT_EQ(data.size(), size + limitRow.size());

  // The first line that ends at or beyond the limit wraps again; the old
  // tail behind the limit line is cut off.
  while (pos < limit) {
    LogLine(id_, std::string(20, 'z'));
    pos += 30 + 20 + 2;
  }
  data = ReadFile(name);
  ASSERT_LT(pos + limitRow.size(), size);
  EXPECT_EQ(data.size(), pos + limitRow.size());
  EXPECT_EQ(data.substr(pos), limitRow);
  EXPECT_EQ(data.substr(0, head.size()), head);

  LogSetFileName(id_, "");
  data = ReadFile(name);
  const std::string stars(57, '*');
  const std::string frameEnd = "\r\n" + stars + "\r\n" + stars + "\r\n" +
                               Row("", 0, "Log file closed, 2024-01-31 14:25:01") + stars + "\r\n" + stars + "\r\n";
  EXPECT_EQ(data.substr(head.size(), frameEnd.size()), frameEnd);
}

TEST_F(LoggerTest, CreateNewRollsOverWithoutTruncating) {
  const std::string requested = Path("Debug.txt");
  LogSetMode(id_, logCreateNew, 1000);
  LogSetFileName(id_, requested);
  const std::string first = Path("Debug_20240131_142501.txt");
  ASSERT_EQ(LogGetFileName(id_), first);

  // Rollover within the same second: the next name gets a suffix.
  const std::string second = Path("Debug_20240131_142501_1.txt");
  uint64_t size = ReadFile(first).size();
  int lines = 0;
  while (LogGetFileName(id_) == first) {
    ASSERT_LT(size, 1000u) << "rollover missed";
    LogLine(id_, fmt::format("line {:04}", lines++));
    LogFlush();
    size += 30 + 9 + 2;
  }
  EXPECT_GE(size, 1000u);
  EXPECT_EQ(LogGetFileName(id_), second);
  const auto old = SplitCrLf(ReadFile(first));
  ASSERT_EQ(old.size(), 2u + lines + 3u);
  EXPECT_EQ(old[2], Row("", 0, "line 0000", false));
  EXPECT_EQ(old[old.size() - 3], Row("", 0, "LogSizeLimit (1000) reached 2024-01-31 14:25:01", false));
  EXPECT_EQ(old[old.size() - 2], Row("", 0, "Continue in next Log file: " + second, false));
  EXPECT_EQ(old.back(), Row("", 0, "Log file closed, 2024-01-31 14:25:01", false));
  EXPECT_EQ(ReadFile(second),
            OpenLines(second, "14:25:01.123", "2024-01-31 14:25:01", "SizeLimit=1000, Type=logCreateNew"));

  // One second later a plain time-stamped name is free again.
  SetTime(14, 25, 2, 0);
  while (LogGetFileName(id_) == second) {
    LogLine(id_, "filler text");
    LogFlush();
  }
  EXPECT_EQ(LogGetFileName(id_), Path("Debug_20240131_142502.txt"));
  const auto prev = SplitCrLf(ReadFile(second));
  EXPECT_EQ(prev[prev.size() - 2], Row("", 0, "Continue in next Log file: " + Path("Debug_20240131_142502.txt"), false));
}

TEST_F(LoggerTest, CreateNewNameKeepsDotsInFolders) {
  const std::string sub = Path("v1.2");
  fs::create_directory(sub);
  LogSetMode(id_, logCreateNew, 0);
  LogSetFileName(id_, sub + "/noext");
  EXPECT_EQ(LogGetFileName(id_), sub + "/noext_20240131_142501");
  LogSetFileName(id_, sub + "/a.b.log");
  EXPECT_EQ(LogGetFileName(id_), sub + "/a.b_20240131_142501.log");
}

TEST_F(LoggerTest, ExceptionLogAfterHistoryWrap) {
  LogSetHistory(id_, true);
  const std::string folder = Path("exc/sub/");
  LogSetExceptionFolder(id_, folder);
  LogFlush();
  EXPECT_TRUE(fs::is_directory(folder));
  for (int i = 0; i < 1005; ++i) LogLine(id_, fmt::format("L{}", i));
  SetTime(14, 25, 1, 500);
  LogException(id_, "boom", std::runtime_error("bad value"));

  const std::string name = folder + fmt::format("ExceptionLog_{}_20240131_142501.500.txt", id_);
  ASSERT_TRUE(fs::exists(name));
  const std::string data = ReadFile(name);
  std::vector<std::string> lines;
  std::istringstream in(data);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1000u);
  // Oldest first: the two newest lines pushed out L0..L6.
  EXPECT_EQ(lines[0], Row("", 0, "L7", false));
  EXPECT_EQ(lines[997], Row("", 0, "L1004", false));
  EXPECT_EQ(lines[998], Row("14:25:01.500", 0, "ERROR: boom", false));
  EXPECT_EQ(lines[999], Row("", 0, "EXCEP: std::runtime_error bad value", false));
  EXPECT_EQ(data.back(), '\n');
  EXPECT_EQ(data.find('\r'), std::string::npos);

  // The ring keeps its content: a later log repeats it.
  SetTime(14, 25, 1, 501);
  LogException(id_, "again", "EMyError", "second");
  const auto again = ReadFile(folder + fmt::format("ExceptionLog_{}_20240131_142501.501.txt", id_));
  EXPECT_EQ(again.substr(0, 33), Row("", 0, "L9", false) + "\n");
  EXPECT_NE(again.find("ERROR: boom"), std::string::npos);
  EXPECT_NE(again.find("EXCEP: EMyError second\n"), std::string::npos);
}

TEST_F(LoggerTest, ExceptionWithOpenFileWritesOnlyTwoLines) {
  LogSetHistory(id_, true);
  LogSetExceptionFolder(id_, dir_);
  const std::string name = Path("open.txt");
  LogSetFileName(id_, name);
  try {
    throw std::out_of_range("index 7");
  } catch (...) {
    LogCurrentException(id_, "lookup");
  }
  try {
    throw 42;
  } catch (...) {
    LogCurrentException(id_, "odd");
  }
  LogSetFileName(id_, "");
  const auto lines = SplitCrLf(ReadFile(name));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], Row("", 0, "ERROR: lookup", false));
  EXPECT_EQ(lines[3], Row("", 0, "EXCEP: std::out_of_range index 7", false));
  EXPECT_EQ(lines[4], Row("", 0, "ERROR: odd", false));
  EXPECT_EQ(lines[5].substr(30, 6), "EXCEP:");
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename().string().find("ExceptionLog_"), std::string::npos);
}

TEST_F(LoggerTest, ExceptionLogFailureIsRecordedNotThrown) {
  LogSetHistory(id_, true);
  const std::string blocker = Path("plainfile");
  std::ofstream(blocker) << "x";
  LogSetExceptionFolder(id_, blocker + "/sub");
  EXPECT_NO_THROW(LogException(id_, "boom", std::runtime_error("x")));
  EXPECT_EQ(LogGetLastError(id_).rfind("Exception log not written: " + blocker + "/sub/ExceptionLog_", 0), 0u)
      << LogGetLastError(id_);
}

TEST_F(LoggerTest, NoHistoryNoFileWritesNoExceptionLog) {
  LogSetExceptionFolder(id_, dir_);
  LogException(id_, "boom", std::runtime_error("x"));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LoggerTest, WriteFailureClosesFileQuietly) {
  const std::string name = Path("full.txt");
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        LogSetFileName(id_, name);
        if (!LogIsOpen(id_)) std::_Exit(2);
        struct rlimit rl {};
        rl.rlim_cur = rl.rlim_max = 4096;
        ::setrlimit(RLIMIT_FSIZE, &rl);
        LogSetHistory(id_, true);
        for (int i = 0; i < 200; ++i) LogLine(id_, std::string(100, 'a'));
        LogFlush();
        const bool failedRight = !LogIsOpen(id_) && LogGetFileName(id_) == name &&
                                 LogGetLastError(id_).rfind("Logfile write failed: " + name, 0) == 0;
        std::_Exit(failedRight ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Writes through an injected layer that fails with ENOSPC while told to,
// and a tick clock the test moves.
class LoggerFaultTest : public LoggerTest {
 protected:
  void SetUp() override {
    LoggerTest::SetUp();
    SetTickSource([this] { return ticks_.load(); });
    SetLogWriteLayer([this](int fd, const char* data, size_t size) -> long {
      ++writes_;
      if (allowed_ > 0) {
        --allowed_;
      } else if (fail_) {
        errno = ENOSPC;
        return -1;
      }
      return ::write(fd, data, size);
    });
  }
  void TearDown() override {
    SetLogWriteLayer({});
    SetTickSource({});
    LogSetTotalLimit(kDefaultLogTotalLimit);
    LoggerTest::TearDown();
  }
  std::atomic<TTicks> ticks_{5'000'000};
  std::atomic<bool> fail_{false};
  std::atomic<int> allowed_{0};  // writes that still succeed while failing
  std::atomic<int> writes_{0};
};

TEST_F(LoggerFaultTest, WriteErrorIsRetriedAtMostOnceASecondAndWritingResumes) {
  struct Case {
    TLogMode mode;
    const char* resumedIn;  // file that holds the lines after the error
  } cases[] = {{logUnlimited, "Debug.txt"}, {logCreateNew, "Debug_20240131_142502.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(LogModeName(c.mode));
    SetTime(14, 25, 1, 123);
    LogSetFileName(id_, "");
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    LogSetMode(id_, c.mode, 0);
    LogSetFileName(id_, Path("Debug.txt"));
    const std::string first = LogGetFileName(id_);
    ASSERT_TRUE(LogIsWriting(id_));
    LogLine(id_, "before");
    LogFlush();
    fail_ = true;
    LogLine(id_, "lost 1");  // the failed write
    LogFlush();
    EXPECT_FALSE(LogIsWriting(id_));
    EXPECT_TRUE(LogIsActive(id_));
    EXPECT_EQ(LogGetLastError(id_), "Logfile write failed: " + first + ": No space left on device");
    const int afterError = writes_;
    for (int i = 2; i <= 5; ++i) LogLine(id_, fmt::format("lost {}", i));
    LogFlush();
    EXPECT_EQ(writes_, afterError);  // no retry within the second
    ticks_ += 1000;
    LogLine(id_, "lost 6");  // one retry, still failing
    LogFlush();
    EXPECT_GT(writes_, afterError);
    EXPECT_FALSE(LogIsWriting(id_));
    const int afterRetry = writes_;
    fail_ = false;
    LogLine(id_, "lost 7");
    LogFlush();
    EXPECT_EQ(writes_, afterRetry);
    EXPECT_FALSE(LogIsWriting(id_));
    SetTime(14, 25, 2, 0);
    ticks_ += 1000;
    LogLine(id_, "after");
    LogFlush();
    EXPECT_TRUE(LogIsWriting(id_));
    const std::string resumed = Path(c.resumedIn);
    EXPECT_EQ(LogGetFileName(id_), resumed);
    const auto lines = SplitCrLf(ReadFile(resumed));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].substr(30),
              "Logging resumed after a write error (7 lines not written): Logfile write failed: " + first +
                  ": No space left on device");
    EXPECT_EQ(lines.back().substr(30), "after");
    const std::string all = ReadFile(first);
    EXPECT_NE(all.find("before"), std::string::npos);
    EXPECT_EQ(all.find("lost"), std::string::npos);
    if (c.mode == logCreateNew) {
      // No file is left behind by the failed retry.
      int files = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
      EXPECT_EQ(files, 2);
    }
  }
}

TEST_F(LoggerFaultTest, RolloverOnAFullDiskIsRetried) {
  LogSetMode(id_, logCreateNew, 1000);
  LogSetFileName(id_, Path("Debug.txt"));
  const std::string first = LogGetFileName(id_);
  // The write of the size-limit lines succeeds; the next file's header fails.
  int n = 0;
  while (ReadFile(first).size() + 41 < 1000) LogLine(id_, fmt::format("line {:04}", n++));
  // The line, the limit line, the announcement and the closing line.
  allowed_ = 4;
  fail_ = true;
  LogLine(id_, "crosses the limit " + std::string(100, 'c'));
  EXPECT_NE(ReadFile(first).find("Continue in next Log file: "), std::string::npos);
  LogLine(id_, "crosses again");
  LogFlush();
  EXPECT_FALSE(LogIsWriting(id_));
  EXPECT_TRUE(LogIsActive(id_));
  fail_ = false;
  SetTime(14, 25, 3, 0);
  ticks_ += 1000;
  LogLine(id_, "after");
  LogFlush();
  EXPECT_TRUE(LogIsWriting(id_));
  EXPECT_EQ(LogGetFileName(id_), Path("Debug_20240131_142503.txt"));
  EXPECT_NE(ReadFile(LogGetFileName(id_)).find("after"), std::string::npos);
}

TEST_F(LoggerFaultTest, UnusableFolderIsNotWriting) {
  std::ofstream(Path("plain")) << "x";
  LogSetMode(id_, logCreateNew, 0);
  LogSetFileName(id_, Path("plain") + "/Debug.txt");  // a folder below a regular file
  LogFlush();
  EXPECT_FALSE(LogIsWriting(id_));
  EXPECT_FALSE(LogIsOpen(id_));
  LogLine(id_, "nowhere");
  EXPECT_FALSE(LogIsWriting(id_));
  LogSetFileName(id_, Path("Debug.txt"));
  EXPECT_TRUE(LogIsWriting(id_));
}

// The time-stamped files of every create-new logger of a folder keep their
// total within the bound; other files and the open ones stay.
TEST_F(LoggerFaultTest, CreateNewRotationKeepsItsBound) {
  constexpr uint64_t kLimit = 6000;
  constexpr uint32_t kFileLimit = 1000;
  LogSetTotalLimit(kLimit);
  std::ofstream(Path("Debug_notes.txt")) << std::string(5000, 'n');
  std::ofstream(Path("Other_20240101_000000.txt")) << std::string(5000, 'o');
  const int32_t other = NewLogger();
  LogSetMode(id_, logCreateNew, kFileLimit);
  LogSetMode(other, logCreateNew, kFileLimit);
  LogSetFileName(id_, Path("Debug.txt"));
  LogSetFileName(other, Path("Second.txt"));
  const auto total = [&] {
    uint64_t sum = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string leaf = e.path().filename().string();
      if ((leaf.starts_with("Debug_2") || leaf.starts_with("Second_2")) && leaf.ends_with(".txt"))
        sum += e.file_size();
    }
    return sum;
  };
  uint64_t most = 0;
  std::string oldest = LogGetFileName(id_);
  for (int i = 0; i < 600; ++i) {
    if (i % 50 == 0) SetTime(14, 26 + i / 50, 0, 0);
    LogLine(i % 3 == 0 ? other : id_, fmt::format("line {:04} {}", i, std::string(60, 'x')));
    LogFlush();
    most = std::max(most, total());
  }
  // Two files may be open, each up to its limit and a line.
  EXPECT_LE(most, kLimit + 2 * (kFileLimit + 120));
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(LogGetFileName(id_)));
  EXPECT_TRUE(fs::exists(LogGetFileName(other)));
  EXPECT_EQ(fs::file_size(Path("Debug_notes.txt")), 5000u);
  EXPECT_EQ(fs::file_size(Path("Other_20240101_000000.txt")), 5000u);
  // Files of an earlier run count as well.
  LogSetFileName(other, "");
  std::ofstream(Path("Debug_20200101_000000.txt")) << std::string(3000, 'd');
  fs::last_write_time(Path("Debug_20200101_000000.txt"), fs::file_time_type::clock::now() - std::chrono::hours(24));
  for (int i = 0; i < 40; ++i) LogLine(id_, std::string(100, 'z'));
  LogFlush();
  EXPECT_FALSE(fs::exists(Path("Debug_20200101_000000.txt")));
  EXPECT_LE(total(), kLimit + kFileLimit + 120);
}

TEST_F(LoggerTest, ProcessExitClosesFiles) {
  const std::string name = Path("exit.txt");
  EXPECT_EXIT(
      {
        LogSetFileName(id_, name);
        LogLine(id_, "last words");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const auto lines = SplitCrLf(ReadFile(name));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], Row("", 0, "last words", false));
  EXPECT_EQ(lines[lines.size() - 2], Row("", 0, fmt::format("TLogger.Destroy({})", id_), false));
  EXPECT_EQ(lines.back(), Row("", 0, "Log file closed, 2024-01-31 14:25:01", false));
}

TEST_F(LoggerTest, ConcurrentWritersKeepLinesWhole) {
  SetLogThreadIdSource({});
  SetNowDateTimeSource({});
  const std::string name = Path("mt.txt");
  LogSetFileName(id_, name);
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) LogLine(id_, fmt::format("t{} line {}", t, i));
    });
  for (auto& th : threads) th.join();
  LogSetFileName(id_, "");
  const auto lines = SplitCrLf(ReadFile(name));
  ASSERT_EQ(lines.size(), 2u + kThreads * kLines + 1u);
  std::vector<int> next(kThreads, 0);
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    ASSERT_GT(lines[i].size(), 31u);
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(lines[i].c_str() + 30, "t%d line %d", &t, &n), 2) << lines[i];
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(n, next[t]++);  // each thread's lines in order
  }
}

// Lines kept in the history are laid out only when an exception log needs
// them, with the same columns they would have had when written at once.
TEST_F(LoggerTest, HistoryLinesAreLaidOutOnlyForAnExceptionLog) {
  LogSetHistory(id_, true);
  LogSetExceptionFolder(id_, Path("exc"));
  const uint64_t before = LogFormattedLineCount();
  for (int i = 0; i < 6; ++i) {
    if (i == 2) SetTime(14, 25, 1, 124);
    if (i == 4) tid_ = 0xCD;
    LogLine(id_, fmt::format("L{}", i));
  }
  LogError(id_, "quiet");
  EXPECT_EQ(LogFormattedLineCount(), before) << "nothing laid out while no file is open";

  LogException(id_, "boom", std::runtime_error("bad"));
  EXPECT_EQ(LogFormattedLineCount(), before + 9);
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(Path(fmt::format("exc/ExceptionLog_{}_20240131_142501.124.txt", id_))));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       Row("14:25:01.123", 0xAB, "L0", false), Row("", 0, "L1", false),
                       Row("14:25:01.124", 0, "L2", false), Row("", 0, "L3", false),
                       Row("", 0xCD, "L4", false), Row("", 0, "L5", false), Row("", 0, "ERROR: quiet", false),
                       Row("", 0, "ERROR: boom", false), Row("", 0, "EXCEP: std::runtime_error bad", false)}));
}

// A logger with neither file nor history lays out nothing and says so
// without a lock, so that callers can skip building their lines.
TEST_F(LoggerTest, WhetherLinesGoAnywhere) {
  EXPECT_FALSE(LogIsActive(id_));
  EXPECT_FALSE(LogIsActive(-1));
  const uint64_t before = LogFormattedLineCount();
  for (int i = 0; i < 100; ++i) {
    LogLine(id_, "dropped");
    LogError(id_, "dropped");
  }
  EXPECT_EQ(LogFormattedLineCount(), before);
  LogSetHistory(id_, true);
  EXPECT_TRUE(LogIsActive(id_));
  LogSetHistory(id_, false);
  EXPECT_FALSE(LogIsActive(id_));
  LogSetFileName(id_, Path("active.txt"));
  EXPECT_TRUE(LogIsActive(id_));
  LogLine(id_, "kept");
  LogFlush();
  EXPECT_EQ(LogFormattedLineCount(), before + 3);  // two opening lines and this one
  LogSetFileName(id_, "");
  EXPECT_FALSE(LogIsActive(id_));
  const auto lines = SplitCrLf(ReadFile(Path("active.txt")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], Row("", 0, "kept", false));
}

// Without the test hook every thread shows its own system thread id.
TEST_F(LoggerTest, EachThreadShowsItsOwnId) {
  SetLogThreadIdSource({});
  const std::string name = Path("tids.txt");
  LogSetFileName(id_, name);
  const auto main = static_cast<uint64_t>(::gettid());
  uint64_t other = 0;
  LogLine(id_, "main 1");
  std::thread([&] {
    other = static_cast<uint64_t>(::gettid());
    LogLine(id_, "other");
  }).join();
  LogLine(id_, "main 2");
  LogSetFileName(id_, "");
  const auto lines = SplitCrLf(ReadFile(name));
  ASSERT_EQ(lines.size(), 6u);
  ASSERT_NE(main, other);
  EXPECT_EQ(lines[3].substr(13, 16), fmt::format("{:016X}", other));
  EXPECT_EQ(lines[4].substr(13, 16), fmt::format("{:016X}", main));
  EXPECT_EQ(lines[4].substr(30), "main 2");
}

}  // namespace
}  // namespace qmx

namespace qmx {
namespace {

// A line given in pieces or as a format is written and kept exactly as the
// same line given as one string, in the file and in the history.
TEST_F(LoggerTest, PiecesAndFormatWriteWhatOneStringWould) {
  const std::string longName(200, 'N');  // longer than a history slot holds in place
  struct Way {
    const char* name;
    std::function<void(int32_t, const std::string&)> log;
  } ways[] = {
      {"one string", [](int32_t id, const std::string& n) { LogLine(id, n + ".Event x=7 f=0.250"); }},
      {"pieces", [](int32_t id, const std::string& n) { LogLineParts(id, {n, ".Event", " x=7", " f=0.250"}); }},
      {"format", [](int32_t id, const std::string& n) { LogLineFormat(id, "{}.Event x={} f={:.3f}", n, 7, 0.25); }},
  };
  for (const bool toFile : {true, false}) {
    for (const auto& way : ways) {
      SCOPED_TRACE(fmt::format("{} into the {}", way.name, toFile ? "file" : "history"));
      tid_ = 0xAB;
      const int32_t id = NewLogger();
      const std::string file = Path(fmt::format("pieces{}.txt", id));
      if (toFile)
        LogSetFileName(id, file);
      else
        LogSetHistory(id, true);
      LogSetExceptionFolder(id, dir_);
      for (const std::string& n : {std::string("TShort"), longName}) {
        way.log(id, n);
        way.log(id, n);
        tid_ = 0xCD;
      }
      SetTime(14, 25, 1, 124);
      LogError(id, "last");
      std::vector<std::string> lines;
      if (toFile) {
        LogSetFileName(id, "");
        lines = SplitCrLf(ReadFile(file));
        ASSERT_EQ(lines.size(), 8u);
        lines = std::vector<std::string>(lines.begin() + 2, lines.end() - 1);
      } else {
        LogException(id, "x", "E", "y");
        std::istringstream in(ReadFile(Path(fmt::format("ExceptionLog_{}_20240131_142501.124.txt", id))));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        ASSERT_EQ(lines.size(), 7u);
        lines.resize(5);
      }
      EXPECT_EQ(lines, (std::vector<std::string>{
                           Row(toFile ? "" : "14:25:01.123", toFile ? 0 : 0xAB, "TShort.Event x=7 f=0.250", false),
                           Row("", 0, "TShort.Event x=7 f=0.250", false),
                           Row("", 0xCD, longName + ".Event x=7 f=0.250", false),
                           Row("", 0, longName + ".Event x=7 f=0.250", false),
                           Row("14:25:01.124", 0, "ERROR: last", false)}));
      SetTime(14, 25, 1, 123);
    }
  }
}

// Each slot of the ring takes lines of any length in turn: a slot that held
// a long line keeps a short one exactly, and the other way round.
TEST_F(LoggerTest, HistorySlotsKeepLinesOfAnyLength) {
  LogSetHistory(id_, true);
  LogSetExceptionFolder(id_, dir_);
  const size_t lengths[] = {0, 1, 215, 216, 217, 5000};
  int round = 0;
  for (const size_t length : lengths) {
    for (int i = 0; i < kLogHistorySize; ++i) {
      const std::string tag = fmt::format("{}:{}:", length, i);
      LogLine(id_, tag + std::string(length, char('a' + i % 26)));
    }
    SetTime(14, 25, 2, ++round);
    LogException(id_, "x", "E", "y");
    std::istringstream in(ReadFile(Path(fmt::format("ExceptionLog_{}_20240131_142502.{:03}.txt", id_, round))));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), size_t(kLogHistorySize)) << length;
    // The first two lines went out for the two exception lines.
    for (int i = 2; i < kLogHistorySize; ++i) {
      const std::string tag = fmt::format("{}:{}:", length, i);
      ASSERT_EQ(lines[size_t(i - 2)], Row("", 0, tag + std::string(length, char('a' + i % 26)), false)) << length;
    }
  }
}

// Without a test clock the history keeps the system time and lays it out
// as the local time of day, as a file line of the same moment.
TEST_F(LoggerTest, HistoryTimeIsTheLocalTimeOfTheLine) {
  SetNowDateTimeSource({});
  LogSetHistory(id_, true);
  LogSetExceptionFolder(id_, dir_);
  const TDateTime before = NowDateTime();
  LogLine(id_, "stamped");
  const TDateTime after = NowDateTime();
  LogException(id_, "x", "E", "y");
  std::string name;
  for (const auto& e : fs::directory_iterator(dir_)) name = e.path().string();
  std::istringstream in(ReadFile(name));
  std::string first;
  std::getline(in, first);
  ASSERT_GT(first.size(), 30u);
  EXPECT_EQ(first.substr(30), "stamped");
  auto text = [](TDateTime t) {
    const DateTimeParts p = DecodeDateTime(t);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", p.hour, p.minute, p.second, p.millisecond);
  };
  const std::string shown = first.substr(0, 12);
  EXPECT_TRUE(shown == text(before) || shown == text(after) || (shown > text(before) && shown < text(after)))
      << shown << " not between " << text(before) << " and " << text(after);
}

}  // namespace
}  // namespace qmx

namespace qmx {
namespace {

// A record is laid out and written at once when the file is open; with
// only the history it keeps its format and values and is laid out when an
// exception log shows it, exactly as the file would have had it.
TEST_F(LoggerTest, RecordsAreLaidOutOnlyWhereTheyAreShown) {
  const auto log = [](int32_t id, const std::string& name) {
    LogRecord(id, "{}.Event i={} u={} f={:.3f} b={} c={}", name, int64_t(-7), uint32_t(7), 0.25, true, 'x');
  };
  const std::string expected = "TShort.Event i=-7 u=7 f=0.250 b=true c=x";
  for (const bool toFile : {true, false}) {
    SCOPED_TRACE(toFile ? "file" : "history");
    const int32_t id = NewLogger();
    const std::string file = Path(fmt::format("records{}.txt", id));
    if (toFile)
      LogSetFileName(id, file);
    else
      LogSetHistory(id, true);
    LogSetExceptionFolder(id, dir_);
    LogFlush();
    const uint64_t laidOut = LogFormattedLineCount();
    const uint64_t texts = LogUnwrittenTextCount();
    log(id, "TShort");
    log(id, "TShort");
    LogFlush();
    EXPECT_EQ(LogFormattedLineCount(), laidOut + (toFile ? 2 : 0));
    EXPECT_EQ(LogUnwrittenTextCount(), texts) << "no text built for nothing";
    // Texts of a record are cut at its size.
    const std::string longText(300, 'L');
    LogRecord(id, "long {} end", longText);
    std::vector<std::string> lines;
    if (toFile) {
      LogSetFileName(id, "");
      lines = SplitCrLf(ReadFile(file));
      ASSERT_EQ(lines.size(), 6u);
      lines = std::vector<std::string>(lines.begin() + 2, lines.end() - 1);
    } else {
      LogException(id, "x", "E", "y");
      std::istringstream in(ReadFile(Path(fmt::format("ExceptionLog_{}_20240131_142501.123.txt", id))));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      ASSERT_EQ(lines.size(), 5u);
      lines.resize(3);
    }
    const std::string shownLong = "long " + longText.substr(0, toFile ? 300 : kLogRecordTextSize) + " end";
    EXPECT_EQ(lines, (std::vector<std::string>{Row(toFile ? "" : "14:25:01.123", toFile ? 0 : 0xAB, expected, false),
                                               Row("", 0, expected, false), Row("", 0, shownLong, false)}));
  }
  // Nowhere to go: nothing is kept.
  const int32_t none = NewLogger();
  LogRecord(none, "{}", "dropped");
  EXPECT_FALSE(LogIsActive(none));
}

// Bytes of the time-stamped files of a folder that the loggers of a test wrote.
uint64_t FolderTotal(const std::string& dir, const std::vector<std::string>& prefixes) {
  uint64_t sum = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string leaf = it->path().filename().string();
    const bool ours = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return leaf.starts_with(p); });
    std::error_code e2;
    const uint64_t size = it->file_size(e2);
    if (ours && !e2) sum += size;
  }
  return sum;
}

// Many create-new loggers of one folder write at once, each with a file
// limit far above the folder's bound: their open files roll over, so the
// folder's total stays within the bound and a tenth, sampled again and
// again while they write (between rounds of lines, so that a sample is
// the folder at one moment); the oldest closed files go, the open ones and
// other files stay.
TEST_F(LoggerTest, ManyWritersKeepTheFolderWithinItsBound) {
  SetNowDateTimeSource({});
  SetLogThreadIdSource({});
  constexpr uint64_t kBound = 256 * 1024;
  LogSetTotalLimit(kBound);
  std::ofstream(Path("Unrelated.txt")) << std::string(4000, 'u');
  std::ofstream(Path("W0_notes.txt")) << std::string(4000, 'n');
  constexpr int kWriters = 12;
  constexpr int kRounds = 120;
  constexpr int kLinesPerRound = 25;
  constexpr int kLines = kRounds * kLinesPerRound;
  std::vector<int32_t> ids;
  std::vector<std::string> prefixes;
  for (int w = 0; w < kWriters; ++w) {
    ids.push_back(NewLogger());
    LogSetMode(ids.back(), logCreateNew, kDefaultLogSizeLimit);
    LogSetFileName(ids.back(), Path(fmt::format("W{}.txt", w)));
    ASSERT_TRUE(LogIsWriting(ids.back()));
    prefixes.push_back(fmt::format("W{}_2", w));
  }
  std::vector<std::string> firstFiles;
  for (int32_t id : ids) firstFiles.push_back(LogGetFileName(id));
  uint64_t peak = 0;
  int samples = 0;
  std::barrier round(kWriters, [&]() noexcept {
    peak = std::max(peak, FolderTotal(dir_, prefixes));
    ++samples;
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        LogLine(ids[size_t(w)], fmt::format("writer {} line {} {}", w, i, std::string(80, 'x')));
        if (i % kLinesPerRound == kLinesPerRound - 1) round.arrive_and_wait();
      }
    });
  for (auto& t : writers) t.join();
  // The files are read once the writer has done what the writers queued.
  ASSERT_TRUE(LogFlush());
  EXPECT_EQ(samples, kRounds);
  EXPECT_LE(peak, kBound + kBound / 10);
  // Far more was written than the bound holds: the first files are gone. Names
  // have seconds only, so a later file of a fast run may carry a first one's name;
  // it then no longer holds the first lines.
  for (int w = 0; w < kWriters; ++w) {
    const std::string& first = firstFiles[size_t(w)];
    EXPECT_TRUE(!fs::exists(first) ||
                ReadFile(first).find(fmt::format("writer {} line 0 ", w)) == std::string::npos)
        << first;
  }
  for (int32_t id : ids) EXPECT_TRUE(fs::exists(LogGetFileName(id))) << LogGetFileName(id);
  EXPECT_EQ(fs::file_size(Path("Unrelated.txt")), 4000u);
  EXPECT_EQ(fs::file_size(Path("W0_notes.txt")), 4000u);
  // Each open file begins as a file of its logger does.
  for (int w = 0; w < kWriters; ++w) {
    const std::string name = LogGetFileName(ids[size_t(w)]);
    EXPECT_NE(ReadFile(name).find("Log file opened: " + name), std::string::npos) << name;
  }
  for (int32_t id : ids) LogSetFileName(id, "");
  LogSetTotalLimit(kDefaultLogTotalLimit);
}

}  // namespace
}  // namespace qmx
