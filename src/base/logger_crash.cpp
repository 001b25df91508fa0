// The crash path of the loggers: a fatal signal or std::terminate wakes the
// crash thread, which hands over the exception logs and waits for the writer;
// the signal handler waits for it (bounded) and lets the signal go on. A
// signal another process sent interrupts a thread that may hold a logger's
// lock: that thread goes on, and the crash timer sends the signal again once
// the lines are written (bounded the same way).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <mutex>
#include <thread>

#include "base/logger_internal.h"

namespace qmx {

using namespace logger_detail;

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

int g_wake[2] = {-1, -1};  // handler -> crash thread: the signal number
int g_done[2] = {-1, -1};  // crash thread -> handler
int g_timer[2] = {-1, -1}; // handler -> crash timer: a sent signal's number
pid_t g_pid = 0;           // a forked child has no crash thread
struct sigaction g_old[NSIG];
std::terminate_handler g_oldTerminate = nullptr;
// 0: running; 1: a crash is being written; 2: written (or given up).
std::atomic<int> g_state{0};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "std::terminate";
  }
}

// On the crash thread: every logger with a history tells why the process
// ends (an exception log without a file), then the writer gets what is left
// of the time for what is queued.
void WriteOut(int sig) {
  const auto start = std::chrono::steady_clock::now();
  Facility& f = TheFacility();
  const int32_t count = f.Count.load(std::memory_order_acquire);
  for (int32_t id = 0; id < count; ++id) {
    const TLogger* l = Find(id);
    if (l != nullptr && l->Active.load(std::memory_order_relaxed))
      HandOverException(id, "The process ends abruptly", "signal", SignalName(sig));
  }
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  LogFlush(std::max<int64_t>(kLoggerCrashFlushMs - 100 - spent, 1));
}

void CrashThread() {
  for (;;) {
    unsigned char sig = 0;
    const ssize_t n = ::read(g_wake[0], &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    try {
      WriteOut(sig);
    } catch (...) {
    }
    const unsigned char done = 1;
    while (::write(g_done[1], &done, 1) < 0 && errno == EINTR) {
    }
  }
}

// For a signal another process sent: waits for the crash thread's write
// (bounded), then lets the signal's earlier action take it.
void CrashTimer() {
  for (;;) {
    unsigned char sig = 0;
    const ssize_t n = ::read(g_timer[0], &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    pollfd p{g_done[0], POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(kLoggerCrashFlushMs)) < 0 && errno == EINTR) {
    }
    g_state.store(2);
    ::sigaction(sig, &g_old[sig], nullptr);
    ::kill(::getpid(), sig);
  }
}

// Async-signal-safe: wakes the crash thread and waits for it, bounded. A
// second crash (another thread, or abort after std::terminate) waits for
// the first one's end at most as long.
void WaitForCrashWrite(int sig) {
  if (::getpid() != g_pid) return;
  int expected = 0;
  if (g_state.compare_exchange_strong(expected, 1)) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    if (::write(g_wake[1], &byte, 1) == 1) {
      pollfd p{g_done[0], POLLIN, 0};
      while (::poll(&p, 1, static_cast<int>(kLoggerCrashFlushMs)) < 0 && errno == EINTR) {
      }
    }
    g_state.store(2);
    return;
  }
  for (int64_t waited = 0; g_state.load() == 1 && waited < kLoggerCrashFlushMs; waited += 50) ::poll(nullptr, 0, 50);
}

void OnSignal(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  // Sent by another process: the interrupted thread goes on, so that a lock
  // it holds does not stop the write; the crash timer ends the process.
  if (info != nullptr && info->si_code == SI_USER && info->si_pid != ::getpid() && ::getpid() == g_pid &&
      g_timer[1] >= 0) {
    int expected = 0;
    if (g_state.compare_exchange_strong(expected, 1)) {
      const unsigned char byte = static_cast<unsigned char>(sig);
      if (::write(g_wake[1], &byte, 1) == 1 && ::write(g_timer[1], &byte, 1) == 1) {
        errno = savedErrno;
        return;
      }
      g_state.store(2);
    } else if (g_state.load() == 1) {
      errno = savedErrno;  // the first one's end follows
      return;
    }
  }
  WaitForCrashWrite(sig);
  // The earlier action takes over: a fault happens again on return, a sent
  // signal is sent again (blocked until the return).
  ::sigaction(sig, &g_old[sig], nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
  errno = savedErrno;
}

[[noreturn]] void OnTerminate() {
  WaitForCrashWrite(0);
  if (g_oldTerminate != nullptr) g_oldTerminate();
  std::abort();
}

}  // namespace

void InstallCrashFlush() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_wake, O_CLOEXEC) != 0 || ::pipe2(g_done, O_CLOEXEC) != 0) return;
    g_pid = ::getpid();
    std::thread(CrashThread).detach();
    if (::pipe2(g_timer, O_CLOEXEC) == 0) std::thread(CrashTimer).detach();
    for (const int sig : kSignals) {
      struct sigaction sa {};
      sa.sa_sigaction = OnSignal;
      sa.sa_flags = SA_SIGINFO;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, &g_old[sig]);
    }
    g_oldTerminate = std::set_terminate(OnTerminate);
  });
}

}  // namespace qmx
