// A crash keeps its debug lines: a child process (this test program started
// again) logs from two threads to a debug file on a disk slow until the crash and crashes
// while most lines still wait for the writer: by a signal, by overflowing
// the stack of its main thread or of a worker thread, or by a fault on the
// loggers' writer thread itself. The file holds every line, a logger that
// keeps only a history leaves its exception log, and the child died by the
// signal, as it would have without the handler. With the disk hung, stderr
// counts the lines not written. The sanitizers' own SEGV handlers are
// switched off in the child, so that the handler's earlier action is the
// default one.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/event_thread.h"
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

// A real fault: a write to an address nothing maps.
__attribute__((noinline, no_sanitize("address", "undefined"), no_sanitize_thread)) void Fault() {
  volatile uintptr_t at = 8;
  *reinterpret_cast<volatile int*>(at) = 1;
}

volatile int g_depthLimit = INT_MAX;

// Recurses until the stack overflows.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth >= g_depthLimit) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

// The child's part: a debug file on a slow disk, a history-only logger, the
// lines, then the crash.
TEST(CrashChild, LogsAndCrashes) {
  const char* folder = std::getenv(kChildFolder);
  const char* which = std::getenv(kChildCase);
  if (folder == nullptr || which == nullptr) GTEST_SKIP() << "only in the child";
  const std::string c = which;
  static test::TLoggerFileFaults io;
  io.SetWriteDelay(5);
  SetLoggerFileIO(&io);
  // The writer's file calls fault once asked to.
  static std::atomic<bool> fault{false};
  if (c == "writer")
    SetLogWriteLayer([](int fd, const char* data, size_t size) -> long {
      if (fault.load()) Fault();
      return io.Write(fd, data, size);
    });
  InstallCrashFlush();
  DiskKeepsUpFromTheCrashOn(io);
  const int32_t debug = NewLogger();
  LogSetFileName(debug, std::string(folder) + "Debug.txt");
  if (c == "hung") {
    // The disk hangs once the file is open.
    if (!LogFlush(10000)) std::_Exit(5);
    io.Hold();
  }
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
  ::alarm(60);  // a child that does not end is ended
  if (c == "terminate") std::terminate();
  if (c == "overflow") std::_Exit(Recurse(0));
  if (c == "overflow-thread") {
    TTCPThread worker(debug, [](void*) { return Recurse(0) != 0; }, nullptr);
    for (;;) ::pause();
  }
  if (c == "writer") {
    fault = true;
    LogLine(debug, "the last line");
    for (;;) ::pause();
  }
  if (c == "sent") {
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
  std::raise(c == "abort" ? SIGABRT : SIGSEGV);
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
  // Without the sanitizer's own alternate signal stacks: the program's are tested.
  env.push_back(fmt::format("ASAN_OPTIONS={}{}handle_segv=0:handle_abort=0:detect_leaks=0:use_sigaltstack=0",
                            asan ? asan : "", asan && *asan ? ":" : ""));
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
  // Its stderr goes to a file in the folder.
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

TEST(CrashFlush, TheQueuedLinesAndTheHistoryAreWrittenBeforeTheProcessEnds) {
  struct Case {
    const char* which;
    int signal;
  };
  const Case cases[] = {{"segv", SIGSEGV},     {"abort", SIGABRT},           {"terminate", SIGABRT},
                        {"sent", SIGSEGV},     {"overflow", SIGSEGV},        {"overflow-thread", SIGSEGV},
                        {"writer", SIGSEGV}};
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
    if (c.signal == SIGSEGV) {
      EXPECT_NE(log.find("EXCEP: signal SIGSEGV"), std::string::npos);
    }
    if (std::string(c.which) == "writer") {
      EXPECT_NE(log.find("the last line"), std::string::npos);
    }
    // (Lines logged after the signal was sent may be told as not written.)
    if (std::string(c.which) != "sent") {
      EXPECT_EQ(test::ReadFile(dir.Path() + "stderr.txt").find("not written"), std::string::npos);
    }
    std::string exceptionLog;
    for (const auto& e : fs::directory_iterator(dir.Path()))
      if (e.path().filename().string().starts_with("ExceptionLog_")) exceptionLog = test::ReadFile(e.path().string());
    EXPECT_NE(exceptionLog.find("a line of the history"), std::string::npos);
    EXPECT_NE(exceptionLog.find("EXCEP: signal"), std::string::npos);
  }
}

// With the disk hung, no file takes the lines: stderr counts them, the
// two crash lines of the debug logger with them.
TEST(CrashFlush, LinesNoFileTookAreCountedOnStderr) {
  test::TTempDir dir;
  const int status = RunChild(dir.Path(), "hung");
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(test::ReadFile(dir.Path() + "stderr.txt"),
            fmt::format("qmx: {} debug lines not written: the process ends abruptly\n", 2 * kLinesPerThread + 2));
}

}  // namespace
}  // namespace qmx
