#include "app/term_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <QMetaObject>
#include <cerrno>

#include "base/debug_conf.h"
#include "base/logger.h"
#include "base/program_end.h"
#include "widgets/guarded.h"

namespace qmx {

namespace {

int g_pipe[2] = {-1, -1};
constexpr unsigned char kStopReader = 0xFF;
constexpr int kSignals[] = {SIGTERM, SIGINT};

void OnTerm(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

TTermSignal::TTermSignal(QObject* parent) : QObject(parent) {}

TTermSignal::~TTermSignal() {
  if (installed_) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  }
  if (reader_.joinable()) {
    const unsigned char b = kStopReader;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &b, 1);
    reader_.join();
  }
  for (int& fd : g_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool TTermSignal::Install(std::function<void(int)> onSignal, std::string& errorText) {
  onSignal_ = std::move(onSignal);
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    errorText = "pipe2 failed Error=" + std::to_string(errno);
    return false;
  }
  if (!reader_.joinable()) reader_ = std::thread([this] { ReadPipe(); });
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
  installed_ = true;
  return true;
}

void TTermSignal::ReadPipe() {
  for (;;) {
    pollfd p{g_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    unsigned char buf[16];
    ssize_t n = 0;
    while ((n = ::read(g_pipe[0], buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        const int sig = buf[i];
        if (buf[i] == kStopReader) return;
        if (!ProgramEnd().Request()) {
          DebugLogError(dcMain, fmt::format("DoSig {} again: the end is cut short", sig));
          continue;
        }
        QMetaObject::invokeMethod(
            this, [this, sig] { Guarded("TTermSignal.ReadPipe", [&] { if (onSignal_) onSignal_(sig); }); },
            Qt::QueuedConnection);
      }
    }
  }
}

}  // namespace qmx
