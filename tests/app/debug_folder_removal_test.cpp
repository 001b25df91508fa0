// The Debug folder removed while four simulated counters ("DemoData" at
// 10 ms) write their debug files and the main debug file: the loggers make
// the folder and the files again, each new file counts the lines that went
// into the removed one, and the message list tells it once. With a small
// bound on the debug files they go on rolling over after the removal. The
// assembled program runs offscreen.
// Not run under ThreadSanitizer: the test's own std::regex scan of the debug
// files alone takes longer than its time-out there.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "app/main_form.h"
#include "app/program.h"
#include "base/logger.h"
#include "program_support.h"
#include "sessions/report_thread.h"
#include "sessions/session_item.h"
#include "logger_file_faults.h"
#include "temp_dir.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

constexpr int kSources = 4;

// A debug file open for reading at the removal, and its size then.
struct TOldFile {
  int Fd = -1;
  off_t At = 0;
};

class DebugFolderRemovalTest : public test::TProgramUserTest {
 protected:
  void TearDown() override {
    io_.Release();
    test::TProgramUserTest::TearDown();
    SetLoggerFileIO(nullptr);
    LogFlush(5000);
    for (auto& [name, f] : old_) ::close(f.Fd);
  }

  std::string Folder() const { return dir_.Path() + "Debug/"; }

  // Four simulators at 10 ms, each with its debug file, and the main debug file.
  void Start(int totalMb) {
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << fmt::format("Debug_LogMain=True\nDebugRootFolder={}\nSessionCount={}\nChildCount=0\n", Folder(), kSources);
    for (int n = 0; n < kSources; ++n)
      ini << fmt::format(
          "Session_{0}_SessionType=0\nSession_{0}_OpenString=DemoData\nSession_{0}_ConnectionType=8\n"
          "Session_{0}_FriendlyName=Sim{0}\nSession_{0}_DemoRate=3\nSession_{0}_DemoChannels=2\n"
          "Session_{0}_ClearBuffer=0\nSession_{0}_Debug_Log=True\n",
          n);
    ini.close();
    if (totalMb > 0) std::ofstream(dir_.Path() + "QMX_DebugConf.ini") << "DebugFilesTotalMB=" << totalMb << "\n";
    ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
    ASSERT_TRUE(test::RunEventsUntil([] {
      for (int32_t n = 0; n < kSources; ++n) {
        const std::shared_ptr<TSessionItem> s = GetSessionByIndex(n);
        if (s == nullptr || s->Snapshot()->IntervalMs != 10) return false;
      }
      return true;
    })) << "the simulators never ran at 10 ms";
    SetLoggerFileIO(&io_);
    ASSERT_TRUE(test::RunEventsUntil([&] { return Files().size() >= kSources + 1; })) << "no debug files";
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Folder(), ec))
      if (e.is_regular_file(ec) && fs::file_size(e.path(), ec) > 0) out.push_back(e.path().string());
    return out;
  }

  // The folder is removed while the writer hangs in a write, so that the
  // lines that go into each removed file are those after its size now.
  void RemoveFolder() {
    io_.Hold();
    ASSERT_TRUE(io_.AwaitHanging());
    for (const std::string& name : Files()) {
      TOldFile f;
      f.Fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(f.Fd, 0) << name;
      f.At = ::lseek(f.Fd, 0, SEEK_END);
      old_[name] = f;
    }
    fs::remove_all(Folder());
    io_.Release();
  }

  // The counts in the new files, by the removed file they name.
  std::map<std::string, int> Counts() const {
    static const std::regex count(R"(Log file (\S+) was removed; (\d+) lines written into it)");
    std::map<std::string, int> out;
    for (const std::string& name : Files()) {
      std::ifstream in(name);
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, count)) out[m[1]] = std::stoi(m[2]);
      }
    }
    return out;
  }

  // Every removed file that took lines after the removal is counted, and
  // every open one (the main debug file and the four sources') took some.
  bool AllMadeAgain() const {
    const std::map<std::string, int> counts = Counts();
    int counted = 0;
    for (const auto& [name, f] : old_) {
      if (test::LineEndsFrom(f.Fd, f.At) == 0) continue;
      if (counts.count(name) == 0) return false;
      ++counted;
    }
    return counted >= kSources + 1;
  }

  std::string Messages() const {
    std::string out;
    for (const auto& m : program_->Form().Messages().Snapshot()) out += fmt::format("[{}] {}\n", m->Code, m->Text);
    return out;
  }
  int Told(const std::string& part) const {
    int n = 0;
    for (const auto& m : program_->Form().Messages().Snapshot()) n += m->Text.find(part) != std::string::npos;
    return n;
  }

  test::TLoggerFileFaults io_;
  std::map<std::string, TOldFile> old_;
};

TEST_F(DebugFolderRemovalTest, TheFilesAreMadeAgainWithTheirCountsAndToldOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(0));
  ASSERT_NO_FATAL_FAILURE(RemoveFolder());
  ASSERT_TRUE(test::RunEventsUntil([&] { return AllMadeAgain(); })) << Files().size() << " files";
  const std::map<std::string, int> counts = Counts();
  for (const auto& [name, f] : old_) {
    const int lines = test::LineEndsFrom(f.Fd, f.At);
    if (lines > 0) EXPECT_EQ(counts.at(name), lines) << name;
    else EXPECT_EQ(counts.count(name), 0u) << name;
  }
  ASSERT_TRUE(test::RunEventsUntil([&] { return Told("Debug folder removed, made again: " + Folder()) > 0; }));
  EXPECT_EQ(Told("Debug folder removed, made again: " + Folder()), 1) << Messages();
  EXPECT_EQ(Told("Debug file removed, made again: " + Folder()), 0) << Messages();
}

// The smallest bound (1 MB): the five files roll over at about 100 KB each.
// After the removal they are made again and roll over again.
TEST_F(DebugFolderRemovalTest, RollOversGoOnAfterTheRemoval) {
  ASSERT_NO_FATAL_FAILURE(Start(1));
  ASSERT_NO_FATAL_FAILURE(RemoveFolder());
  ASSERT_TRUE(test::RunEventsUntil([&] { return AllMadeAgain(); })) << Files().size() << " files";
  // A file made again rolls over into a next one that exists and is written.
  static const std::regex next(R"(Continue in next Log file: (\S+))");
  std::string rolled;
  ASSERT_TRUE(test::RunEventsUntil(
      [&] {
        for (const std::string& name : Files()) {
          const std::string text = test::ReadFile(name);
          std::smatch m;
          if (text.find("was removed;") != std::string::npos && std::regex_search(text, m, next) &&
              test::ReadFile(m[1]).find("Log file opened") != std::string::npos) {
            rolled = m[1];
            return true;
          }
        }
        return false;
      },
      120'000))
      << "no roll-over after the removal";
  EXPECT_EQ(Told("Debug folder removed, made again: " + Folder()), 1) << Messages();
  EXPECT_EQ(Told("Debug file removed, made again: " + Folder()), 0) << Messages();
}

}  // namespace
}  // namespace qmx
