// Linked into every test program. A test program still running shortly
// before the runner's time limit prints the stacks of all its threads (by
// gdb, where installed) and aborts, so that a hang says where it waits.
// QMX_TEST_HANG_SECONDS sets the time (0: no watchdog).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr int kDefaultSeconds = 780;  // the runner stops a test at 900 s
constexpr int kGdbSeconds = 90;

void PrintStacks() {
  const std::string pid = std::to_string(::getpid());
  std::fprintf(stderr, "\n*** the test program still runs after its watchdog time: the stacks of its threads\n");
  std::fflush(stderr);
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const char* argv[] = {"gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "thread apply all bt", nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  if (child < 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kGdbSeconds);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) std::fprintf(stderr, "*** gdb is not installed\n");
}

struct THangWatchdog {
  THangWatchdog() {
    const char* text = std::getenv("QMX_TEST_HANG_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : kDefaultSeconds;
    if (seconds <= 0) return;
    std::thread([seconds] {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      PrintStacks();
      std::fprintf(stderr, "*** the test program hangs: aborted after %d s\n", seconds);
      std::fflush(stderr);
      std::abort();
    }).detach();
  }
};

const THangWatchdog g_watchdog;

}  // namespace
