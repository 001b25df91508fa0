// A crash keeps the log files' lines: a child process (this test program
// started again) queues data lines for the log writer on a slow disk and
// crashes while they still wait. The crash waits for the writer, so the file
// holds every line; with the disk hung, stderr counts the lines not written,
// and the crash still ends within its bound. The sanitizers' own SEGV
// handlers are switched off in the child.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "faulty_file_io.h"
#include "logging/log_writer.h"
#include "temp_dir.h"

extern char** environ;

namespace qmx {
namespace {

namespace fs = std::filesystem;

constexpr int kLines = 1000;
constexpr int kLateLines = 100;
constexpr const char* kChildFolder = "QMX_LOG_CRASH_CHILD_FOLDER";
constexpr const char* kChildCase = "QMX_LOG_CRASH_CHILD_CASE";

std::string LineText(int i) { return fmt::format("data line {:05}", i); }

// Slow until the crash, so that the lines still wait when it comes; from
// the crash on it keeps up, so that the flush ends within its bound however
// loaded the machine is.
class TSlowFiles final : public test::TFaultyFileIO {
 public:
  ssize_t Write(int fd, const void* data, size_t size) override {
    if (Slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return test::TFaultyFileIO::Write(fd, data, size);
  }
  std::atomic<bool> Slow{false};
};

TSlowFiles* g_files = nullptr;
struct sigaction g_flushAction;
std::atomic<bool> g_crashed{false};

void DiskKeepsUp(int sig, siginfo_t* info, void* context) {
  g_files->Slow = false;
  g_crashed = true;
  g_flushAction.sa_sigaction(sig, info, context);
}

std::string LateLineText(int i) { return fmt::format("late line {:05}", i); }

TEST(LogCrashChild, QueuesLinesAndCrashes) {
  const char* folder = std::getenv(kChildFolder);
  const char* which = std::getenv(kChildCase);
  if (folder == nullptr || which == nullptr) GTEST_SKIP() << "only in the child";
  const bool hung = std::string(which) == "hung";
  // late: the disk holds the writer until another thread, once the crash
  // waits for the writer, has queued its lines; from then on it keeps up, so
  // that the crash's wait does not depend on how fast a loaded machine
  // gets through slow writes.
  const bool late = std::string(which) == "late";
  static TSlowFiles files;
  g_files = &files;
  InstallCrashFlush();
  ::sigaction(SIGSEGV, nullptr, &g_flushAction);
  struct sigaction sa = g_flushAction;
  sa.sa_sigaction = DiskKeepsUp;
  ::sigaction(SIGSEGV, &sa, nullptr);
  auto* writer = new TLogWriter({});  // the crash ends the process with it
  writer->SetFileIO(&files);
  const int32_t channel = writer->NewChannel();
  auto plan = std::make_shared<TLogFilePlan>();
  plan->Folder = folder;
  plan->BaseName = "Log";
  plan->Extension = ".txt";
  plan->Date = "261217";
  plan->Header = {"# header"};
  writer->Open(channel, plan);
  if (!writer->Flush(10000)) std::_Exit(5);
  if (hung || late)
    files.Gate->Hang();
  else
    files.Slow = true;
  const int lines = late ? kLateLines : kLines;
  for (int i = 0; i < lines; ++i)
    if (!writer->Line(channel, LineText(i), 0, true)) std::_Exit(3);
  if (late)
    std::thread([writer, channel] {
      while (!g_crashed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (int i = 0; i < kLateLines; ++i)
        if (!writer->Line(channel, LateLineText(i), 0, true)) std::_Exit(3);
      g_files->Gate->Release();
    }).detach();
  ::alarm(60);  // a child that does not end is ended
  std::raise(SIGSEGV);
  std::_Exit(4);
}

// Starts this program again as the child of the case; answers its wait status.
int RunChild(const std::string& folder, const std::string& which) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (!v.starts_with("ASAN_OPTIONS=") && !v.starts_with("TSAN_OPTIONS=") && !v.starts_with("UBSAN_OPTIONS="))
      env.push_back(v);
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  const char* tsan = std::getenv("TSAN_OPTIONS");
  env.push_back(fmt::format("ASAN_OPTIONS={}{}handle_segv=0:handle_abort=0:detect_leaks=0", asan ? asan : "",
                            asan && *asan ? ":" : ""));
  env.push_back(fmt::format("TSAN_OPTIONS={}{}handle_segv=0:handle_abort=0", tsan ? tsan : "", tsan && *tsan ? ":" : ""));
  env.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:handle_segv=0:handle_abort=0");
  env.push_back(std::string(kChildFolder) + "=" + folder);
  env.push_back(std::string(kChildCase) + "=" + which);
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=LogCrashChild.QueuesLinesAndCrashes";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  const std::string err = folder + "stderr.txt";
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(LogWriterCrash, TheQueuedLinesAreWrittenWhereTheDiskAnswersAndCountedWhereItHangs) {
  for (const char* which : {"healthy", "hung"}) {
    SCOPED_TRACE(which);
    test::TTempDir dir;
    const auto start = std::chrono::steady_clock::now();
    const int status = RunChild(dir.Path(), which);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string log = test::ReadFile(dir.Path() + "Log_261217_1.txt");
    const std::string err = test::ReadFile(dir.Path() + "stderr.txt");
    int written = 0;
    for (int i = 0; i < kLines; ++i) written += log.find(LineText(i)) != std::string::npos;
    if (std::string(which) == "healthy") {
      EXPECT_EQ(written, kLines);
      EXPECT_EQ(err.find("not written"), std::string::npos) << err;
    } else {
      EXPECT_EQ(written, 0);
      EXPECT_NE(log.find("# header"), std::string::npos);
      EXPECT_EQ(err, fmt::format("qmx: {} log lines not written: the process ends abruptly\n", kLines));
      // The crash's bound, not the disk, ended the wait.
      EXPECT_LT(took, std::chrono::seconds(20));
    }
  }
}

// Lines queued while the crash waits for the writer (the other threads go on
// until the count) are waited for too, within the crash's bound: the file
// holds them all and nothing is counted.
TEST(LogWriterCrash, LinesQueuedWhileTheCrashWaitsAreWritten) {
  test::TTempDir dir;
  const int status = RunChild(dir.Path(), "late");
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const std::string log = test::ReadFile(dir.Path() + "Log_261217_1.txt");
  int missing = 0;
  for (int i = 0; i < kLateLines; ++i) {
    missing += log.find(LineText(i)) == std::string::npos;
    missing += log.find(LateLineText(i)) == std::string::npos;
  }
  EXPECT_EQ(missing, 0);
  const std::string err = test::ReadFile(dir.Path() + "stderr.txt");
  EXPECT_EQ(err.find("not written"), std::string::npos) << err;
}

}  // namespace
}  // namespace qmx
