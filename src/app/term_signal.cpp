#include "app/term_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/debug_conf.h"
#include "base/logger.h"
#include "base/program_end.h"
#include "widgets/guarded.h"
#include "widgets/queued_call.h"

namespace qmx {

namespace {

int g_pipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT};

// The window's handler; its lock is a leaf.
std::mutex g_lock;
pid_t g_installedIn = 0;  // the process that installed them (a forked child has no reader)
QObject* g_context = nullptr;  // cleared before it is destroyed
std::function<void(int)> g_onSignal;

void OnTerm(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

// Runs on the context's thread: the handler as it is then.
void RunHandler(QObject* context, int sig) {
  std::function<void(int)> onSignal;
  {
    std::lock_guard g(g_lock);
    if (g_context != context) return;
    onSignal = g_onSignal;
  }
  if (onSignal) Guarded("TermSignal", [&] { onSignal(sig); });
}

void Request(int sig) {
  if (!ProgramEnd().Request()) {
    DebugLogError(dcMain, fmt::format("DoSig {} again: the end is cut short", sig));
    return;
  }
  std::lock_guard g(g_lock);
  QObject* context = g_context;
  if (context == nullptr || !g_onSignal) return;  // the program looks at the end's begin itself
  PostQueued(context, [context, sig] { RunHandler(context, sig); });
}

// The reader of one pipe: until the process ends.
void ReadPipe(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    if ((p.revents & POLLNVAL) != 0) return;
    unsigned char buf[16];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
      for (ssize_t i = 0; i < n; ++i) Request(buf[i]);
  }
}

}  // namespace

bool InstallTermSignal(std::string& errorText) {
  std::lock_guard g(g_lock);
  if (g_installedIn == ::getpid()) return true;
  // A forked child makes a pipe of its own: the parent's reader reads the old one.
  for (int& fd : g_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    errorText = "pipe2 failed Error=" + std::to_string(errno);
    return false;
  }
  try {
    std::thread(ReadPipe, g_pipe[0]).detach();
  } catch (const std::system_error& e) {
    errorText = std::string("the signal reader did not start: ") + e.what();
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = OnTerm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (int sig : kSignals) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      errorText = "FPSigaction failed Error=" + std::to_string(errno);
      return false;
    }
  }
  g_installedIn = ::getpid();
  return true;
}

void SetTermSignalHandler(QObject* context, std::function<void(int)> onSignal) {
  std::lock_guard g(g_lock);
  g_context = context;
  g_onSignal = std::move(onSignal);
}

void ClearTermSignalHandler(QObject* context) {
  std::lock_guard g(g_lock);
  if (g_context != context) return;
  g_context = nullptr;
  g_onSignal = nullptr;
}

}  // namespace qmx
