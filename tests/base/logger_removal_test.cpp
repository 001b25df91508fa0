// A debug file or folder removed while the loggers write: the writer finds
// it at its next write, makes the folder and a file again, counts in the new
// file the lines that went into the removed one and tells it once.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "logger_file_faults.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// The count of the removed file old in a file of folder whose name starts with stem; -1: none.
int CountLine(const std::string& folder, const std::string& stem, const std::string& old) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().string();
    if (e.path().filename().string().rfind(stem, 0) != 0) continue;
    static const std::regex count(R"(Log file (\S+) was removed; (\d+) lines written into it)");
    std::smatch m;
    const std::string text = test::ReadFile(name);
    if (std::regex_search(text, m, count) && m[1] == old) return std::stoi(m[2]);
  }
  return -1;
}

class LoggerRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogFlush();
    SetLoggerFileIO(&io_);
    LogSetNotice([this](const std::string& text) {
      std::lock_guard g(lock_);
      notices_.push_back(text);
    });
  }
  void TearDown() override {
    io_.Release();
    for (int32_t id : ids_) LogSetFileName(id, "");
    LogFlush();
    LogSetNotice({});
    SetLoggerFileIO(nullptr);
    LogSetTotalLimit(kDefaultLogTotalLimit);
  }
  int32_t Open(const std::string& name, TLogMode mode) {
    const int32_t id = NewLogger();
    LogSetMode(id, mode, 0);
    LogSetFileName(id, name);
    ids_.push_back(id);
    return id;
  }
  std::vector<std::string> Notices() {
    std::lock_guard g(lock_);
    return notices_;
  }

  test::TTempDir tmp_;
  test::TLoggerFileFaults io_;
  std::vector<int32_t> ids_;
  std::mutex lock_;
  std::vector<std::string> notices_;
};

// Two files of one folder, one of a create-new logger: the folder is removed
// while a write hangs. Both files are made again, each counts exactly what
// went into the removed one, and the folder is told once.
TEST_F(LoggerRemovalTest, ARemovedFolderIsMadeAgainCountedAndToldOnce) {
  const std::string folder = tmp_.Path() + "Debug/";
  fs::create_directories(folder);
  const int32_t main = Open(folder + "Main.txt", logCreateNew);
  const int32_t source = Open(folder + "Source_A.txt", logUnlimited);
  for (int i = 0; i < 20; ++i) {
    LogLine(main, fmt::format("main {}", i));
    LogLine(source, fmt::format("source {}", i));
  }
  ASSERT_TRUE(LogFlush());
  const std::string mainName = LogGetFileName(main);
  const std::string sourceName = LogGetFileName(source);
  const int mainFd = ::open(mainName.c_str(), O_RDONLY | O_CLOEXEC);
  const int sourceFd = ::open(sourceName.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(mainFd, 0);
  ASSERT_GE(sourceFd, 0);

  io_.Hold();
  LogLine(main, "held");
  ASSERT_TRUE(io_.AwaitHanging());
  const off_t mainAt = ::lseek(mainFd, 0, SEEK_END);
  const off_t sourceAt = ::lseek(sourceFd, 0, SEEK_END);
  fs::remove_all(folder);
  for (int i = 0; i < 5; ++i) {
    LogLine(main, fmt::format("main after {}", i));
    LogLine(source, fmt::format("source after {}", i));
  }
  io_.Release();
  ASSERT_TRUE(LogFlush());

  const int mainCount = CountLine(folder, "Main", mainName);
  const int sourceCount = CountLine(folder, "Source_A", sourceName);
  EXPECT_EQ(mainCount, test::LineEndsFrom(mainFd, mainAt));
  EXPECT_EQ(sourceCount, test::LineEndsFrom(sourceFd, sourceAt));
  EXPECT_GE(mainCount, 1);
  EXPECT_TRUE(LogIsWriting(main));
  EXPECT_TRUE(LogIsWriting(source));
  EXPECT_EQ(Notices(), std::vector<std::string>{"Debug folder removed, made again: " + folder});
  // Later lines go to the new files.
  LogLine(source, "source later");
  ASSERT_TRUE(LogFlush());
  EXPECT_NE(test::ReadFile(sourceName).find("source later"), std::string::npos);
  ::close(mainFd);
  ::close(sourceFd);
}

// A removed file alone (its folder stays): made again and told once.
TEST_F(LoggerRemovalTest, ARemovedFileIsMadeAgainAndTold) {
  const std::string name = tmp_.Path() + "Debug.txt";
  const int32_t id = Open(name, logUnlimited);
  LogLine(id, "first");
  ASSERT_TRUE(LogFlush());
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const off_t at = ::lseek(fd, 0, SEEK_END);
  fs::remove(name);
  LogLine(id, "into the removed file");
  LogLine(id, "second");
  ASSERT_TRUE(LogFlush());
  const int count = CountLine(tmp_.Path(), "Debug", name);
  EXPECT_EQ(count, test::LineEndsFrom(fd, at));
  EXPECT_EQ(Notices(), std::vector<std::string>{"Debug file removed, made again: " + name});
  ::close(fd);
}

// A create-new file whose folder's bound makes it roll over keeps rolling
// over after its folder was removed: a file always takes the lines.
TEST_F(LoggerRemovalTest, RollOversGoOnAfterTheFolderWasRemoved) {
  const std::string folder = tmp_.Path() + "Debug/";
  fs::create_directories(folder);
  LogSetTotalLimit(40'000);
  const int32_t id = Open(folder + "Main.txt", logCreateNew);
  const std::string text(200, 'x');
  for (int i = 0; i < 100; ++i) LogLine(id, text);
  ASSERT_TRUE(LogFlush());
  fs::remove_all(folder);
  for (int i = 0; i < 1000; ++i) LogLine(id, fmt::format("{} {}", i, text));
  ASSERT_TRUE(LogFlush());
  EXPECT_TRUE(LogIsWriting(id));
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(test::ReadFile(e.path().string()));
  ASSERT_GE(files.size(), 2u) << "no roll-over after the removal";
  bool last = false;
  for (const std::string& f : files) last = last || f.find("999 " + text) != std::string::npos;
  EXPECT_TRUE(last);
  EXPECT_EQ(Notices(), std::vector<std::string>{"Debug folder removed, made again: " + folder});
}

}  // namespace
}  // namespace qmx
