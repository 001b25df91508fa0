#include "app/term_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

#include "base/utils.h"
#include "widgets/guarded.h"

namespace qmx {

namespace {

int g_pipe[2] = {-1, -1};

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
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  delete notifier_;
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
  notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { ReadPipe(); });
  struct sigaction sa {};
  sa.sa_handler = OnTerm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  if (::sigaction(SIGTERM, &sa, nullptr) != 0) {
    errorText = "FPSigaction failed Error=" + std::to_string(errno);
    return false;
  }
  installed_ = true;
  return true;
}

void TTermSignal::ReadPipe() {
  unsigned char buf[16];
  ssize_t n = 0;
  int sig = 0;
  while ((n = ::read(g_pipe[0], buf, sizeof buf)) > 0) sig = buf[n - 1];
  if (sig == 0 || !onSignal_) return;
  Guarded("TTermSignal.ReadPipe", [&] { onSignal_(sig); });
}

}  // namespace qmx
