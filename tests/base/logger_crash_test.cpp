// A crash keeps its debug lines: a child process (this test program started
// again) logs from two threads to a debug file on a disk slow until the crash and raises
// SIGSEGV while most lines still wait for the writer. The file holds every
// line, a logger that keeps only a history leaves its exception log, and the
// child died by SIGSEGV, as it would have without the handler. The
// sanitizers' own SEGV handlers are switched off in the child, so that the
// handler's earlier action is the default one.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "logger_file_faults.h"
#include "temp_dir.h"

extern char** environ;

namespace qmx {
namespace {

namespace fs = std::filesystem;

constexpr int kLinesPerThread = 1500;
constexpr const char* kChildFolder = "QMX_CRASH_CHILD_FOLDER";
constexpr const char* kChildCase = "QMX_CRASH_CHILD_CASE";

std::string LineText(int thread, int i) { return fmt::format("thread {} line {:05}", thread, i); }

// The child's disk is slow until the crash, so that the lines still wait for
// it when the crash comes; from the crash on it keeps up, so that the flush
// ends within its bound however loaded the machine is. The crash flush's own
// handlers run after this switch.
test::TLoggerFileFaults* g_disk = nullptr;
struct sigaction g_flushAction[NSIG];
std::terminate_handler g_flushTerminate = nullptr;

void DiskKeepsUp(int sig, siginfo_t* info, void* context) {
  g_disk->SetWriteDelay(0);
  g_flushAction[sig].sa_sigaction(sig, info, context);
}

[[noreturn]] void DiskKeepsUpAtTerminate() {
  g_disk->SetWriteDelay(0);
  g_flushTerminate();
  std::abort();
}

void DiskKeepsUpFromTheCrashOn(test::TLoggerFileFaults& disk) {
  g_disk = &disk;
  for (const int sig : {SIGSEGV, SIGABRT}) {
    ::sigaction(sig, nullptr, &g_flushAction[sig]);
    struct sigaction sa = g_flushAction[sig];
    sa.sa_sigaction = DiskKeepsUp;
    ::sigaction(sig, &sa, nullptr);
  }
  g_flushTerminate = std::set_terminate(DiskKeepsUpAtTerminate);
}

// The child's part: a debug file on a slow disk, a history-only logger, the
// lines, then the crash.
TEST(CrashChild, LogsAndCrashes) {
  const char* folder = std::getenv(kChildFolder);
  const char* which = std::getenv(kChildCase);
  if (folder == nullptr || which == nullptr) GTEST_SKIP() << "only in the child";
  static test::TLoggerFileFaults io;
  io.SetWriteDelay(5);
  SetLoggerFileIO(&io);
  InstallCrashFlush();
  DiskKeepsUpFromTheCrashOn(io);
  const int32_t debug = NewLogger();
  LogSetFileName(debug, std::string(folder) + "Debug.txt");
  const int32_t history = NewLogger();
  LogSetHistory(history, true);
  LogSetExceptionFolder(history, folder);
  LogLine(history, "a line of the history");
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([t, debug] {
      for (int i = 0; i < kLinesPerThread; ++i) LogLine(debug, LineText(t, i));
    });
  for (std::thread& t : threads) t.join();
  // The lines must still wait for the disk when the crash comes.
  if (LogQueuedBytes() == 0) std::_Exit(3);
  if (std::string(which) == "terminate") std::terminate();
  if (std::string(which) == "sent") {
    // Another process sends it while this thread goes on logging.
    const pid_t self = ::getpid();
    const pid_t sender = ::fork();
    if (sender == 0) {
      ::kill(self, SIGSEGV);
      ::_exit(0);
    }
    for (int i = 0; i < 200; ++i) LogLine(debug, "after the signal");
    for (;;) ::pause();
  }
  std::raise(std::string(which) == "abort" ? SIGABRT : SIGSEGV);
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
  std::string filter = "--gtest_filter=CrashChild.LogsAndCrashes";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(CrashFlush, TheQueuedLinesAndTheHistoryAreWrittenBeforeTheProcessEnds) {
  struct Case {
    const char* which;
    int signal;
  };
  const Case cases[] = {{"segv", SIGSEGV}, {"abort", SIGABRT}, {"terminate", SIGABRT}, {"sent", SIGSEGV}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    test::TTempDir dir;
    const int status = RunChild(dir.Path(), c.which);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), c.signal);
    const std::string log = test::ReadFile(dir.Path() + "Debug.txt");
    int missing = 0;
    for (int t = 0; t < 2; ++t)
      for (int i = 0; i < kLinesPerThread; ++i) missing += log.find(LineText(t, i)) == std::string::npos;
    EXPECT_EQ(missing, 0);
    EXPECT_NE(log.find("ERROR: The process ends abruptly"), std::string::npos);
    std::string exceptionLog;
    for (const auto& e : fs::directory_iterator(dir.Path()))
      if (e.path().filename().string().starts_with("ExceptionLog_")) exceptionLog = test::ReadFile(e.path().string());
    EXPECT_NE(exceptionLog.find("a line of the history"), std::string::npos);
    EXPECT_NE(exceptionLog.find("EXCEP: signal"), std::string::npos);
  }
}

}  // namespace
}  // namespace qmx
