/*
 * Implements timed, interruptible I/O on TCP connections, listening sockets and serial ports. A
 * blocking operation tries the system call first and, when the kernel has nothing ready, polls the
 * descriptor together with the owner's wake eventfd, then tries again. Time-outs are turned into a
 * deadline up front, so retries don't extend them; the write paths instead give each wait its full
 * time-out. Reads report an IoStatus and keep the errno in the object's record, while connecting,
 * opening and writing throw IoError. Shutdown() sets the wake signal, which nothing here resets,
 * so a shut-down object can't be connected or listened on usefully again.
 */
#include "base/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/utils.h"
#include "base/window_thread.h"

namespace qmx {

void IoErrorRecord::Set(int errnoValue) {
  code = errnoValue;
  text = ErrnoText(errnoValue);
}

namespace {

using Clock = std::chrono::steady_clock;

// Builds messages of the form "what: errno text" and keeps the number for IoError::Code().
[[noreturn]] void ThrowErrno(int code, std::string_view what) {
  throw IoError(code, fmt::format("{}: {}", what, ErrnoText(code)));
}

// Remaining milliseconds until the deadline; kWaitForever stays so.
int Remaining(int timeoutMs, Clock::time_point deadline) {
  // A negative time-out has time_point::max() as its deadline, so this returns before the
  // subtraction below could work with it.
  if (timeoutMs < 0) return kWaitForever;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0, because poll() takes a negative time-out as endless: a deadline passed 5 ms ago
  // must give 0, not -5. Fractions of a millisecond are cut off.
  return left > 0 ? static_cast<int>(left) : 0;
}

Clock::time_point DeadlineOf(int timeoutMs) {
  return timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Polls fd for the events together with the wake descriptor.
// Returns Ok, Timeout, Shutdown, or Error with errno in `err`.
IoStatus PollWith(int fd, short events, const WakeSignal& wake, int timeoutMs, int& err) {
  const auto deadline = DeadlineOf(timeoutMs);
  for (;;) {
    if (wake.IsSet()) return IoStatus::Shutdown;
    // A Shutdown() between the check above and poll() isn't lost, since the eventfd is then
    // already readable and poll() returns at once.
    pollfd fds[2] = {{fd, events, 0}, {wake.Fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, Remaining(timeoutMs, deadline));
    if (n < 0) {
      // The next round recomputes the time left from the fixed deadline, so a stream of signals
      // can't prolong the wait.
      if (errno == EINTR) continue;
      err = errno;
      return IoStatus::Error;
    }
    if (wake.IsSet() || (fds[1].revents & POLLIN)) return IoStatus::Shutdown;
    if (n == 0) return IoStatus::Timeout;
    // POLLERR, POLLHUP and POLLNVAL are reported by poll() even when not asked for. Error and
    // hang-up count as ready; an invalid descriptor is turned into EBADF.
    if (fds[0].revents & (events | POLLERR | POLLHUP | POLLNVAL)) {
      if ((fds[0].revents & POLLNVAL)) {
        err = EBADF;
        return IoStatus::Error;
      }
      return IoStatus::Ok;  // the following call reports the actual error
    }
  }
}

// PollWith that keeps an error in the object's record.
IoStatus PollRecorded(int fd, short events, const WakeSignal& wake, int timeoutMs, IoErrorRecord& error) {
  int err = 0;
  const IoStatus st = PollWith(fd, events, wake, timeoutMs, err);
  if (st == IoStatus::Error) error.Set(err);
  return st;
}

// Takes host-order values and swaps both to network order, so the rest of the code can keep
// addresses as plain integers, such as 0x7F000001 for 127.0.0.1.
sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

// Reads the peer's or the local end of a socket into host-order values. On failure, or for a
// family other than IPv4, both outputs keep their old values.
bool EndpointOf(int fd, bool peer, uint32_t& address, uint16_t& port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (rc != 0 || sa.sin_family != AF_INET) return false;
  address = ntohl(sa.sin_addr.s_addr);
  port = ntohs(sa.sin_port);
  return true;
}

}  // namespace

const char* IoStatusName(IoStatus status) {
  switch (status) {
    case IoStatus::Ok: return "Ok";
    case IoStatus::Timeout: return "Timeout";
    case IoStatus::Closed: return "Closed";
    case IoStatus::TooLong: return "TooLong";
    case IoStatus::Shutdown: return "Shutdown";
    case IoStatus::Error: return "Error";
  }
  // Reached for a value that matches no enumerator, such as one cast from an int.
  return "?";
}

bool ParseIPv4Address(std::string_view text, uint32_t& address) {
  uint32_t value = 0;
  int parts = 0;
  size_t pos = 0;
  while (parts < 4) {
    // The fourth part runs to the end of the text, so trailing characters fall into it and are
    // refused: in "1.2.3.4.5" it is "4.5", whose dot fails the digit check.
    const size_t end = parts < 3 ? text.find('.', pos) : text.size();
    // Refuses a missing dot, an empty part as in "1..2.3", and more than three characters. The
    // length limit also keeps from_chars from overflowing, as 999 is the largest value left for
    // the range check.
    if (end == std::string_view::npos || end == pos || end - pos > 3) return false;
    unsigned part = 0;
    const char* first = text.data() + pos;
    const char* last = text.data() + end;
    for (const char* p = first; p != last; ++p)
      if (*p < '0' || *p > '9') return false;
    std::from_chars(first, last, part);
    if (part > 255) return false;
    value = (value << 8) | part;
    ++parts;
    pos = end + 1;
  }
  address = value;
  return true;
}

std::string FormatIPv4Address(uint32_t address) { return IPv4ToStr(address); }

// ---------------------------------------------------------------- WakeSignal

WakeSignal::WakeSignal() {
  // The counter starts at 0 and so isn't readable until Set() adds to it. Being non-blocking, a
  // write can't stall the thread that calls Set().
  fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) ThrowErrno(errno, "eventfd");
}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::Set() {
  // The flag goes first, so a thread woken through the eventfd already finds IsSet() true. In the
  // other order it could wake and still see false.
  set_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  // A full counter is still readable, so a failed write changes nothing.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

// ------------------------------------------------------------------- FdOwner

void FdOwner::Close() {
  // Held across both the close and the reset to -1, so Shutdown() on another thread can't act on a
  // descriptor number that the kernel has already given to something else. A second call does
  // nothing.
  std::lock_guard lock(fdMutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// ----------------------------------------------------------------- TcpStream

TcpStream::TcpStream() = default;

// The base class destructor is defaulted and doesn't close the descriptor, so each derived class
// has to do it here.
TcpStream::~TcpStream() { Close(); }

// Takes ownership of an accepted descriptor. No lock is taken, since Accept() calls this before it
// hands the stream to its caller.
void TcpStream::Adopt(int fd) {
  fd_ = fd;
  ReadEndpoints();
}

void TcpStream::ReadEndpoints() {
  EndpointOf(fd_, true, peerAddress_, peerPort_);
  EndpointOf(fd_, false, localAddress_, localPort_);
}

// Starts a non-blocking connect, waits for the socket to become writable and then fetches the
// outcome. The descriptor is kept in a local until the connection stands, so a failed attempt
// leaves fd_ at -1 and the object can try again.
void TcpStream::Connect(uint32_t address, uint16_t port, int timeoutMs) {
  CheckNoShortLockHeld("a socket connect");
  if (fd_ >= 0) throw IoError(EISCONN, "Connect: already connected");
  // The wake signal can't be cleared, so a stream that was shut down stays unusable even after
  // Close().
  if (IsShutdown()) throw IoError(ECANCELED, "Connect: connection was shut down");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowErrno(errno, "socket");
  try {
    const sockaddr_in sa = MakeAddress(address, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      // EINPROGRESS is the normal answer of a non-blocking socket; an immediate success skips the
      // wait altogether.
      if (errno != EINPROGRESS) ThrowErrno(errno, "connect");
      int err = 0;
      switch (PollWith(fd, POLLOUT, wake_, timeoutMs, err)) {
        case IoStatus::Timeout: throw IoError(ETIMEDOUT, "connect: Connection timed out");
        case IoStatus::Shutdown: throw IoError(ECANCELED, "connect: connection was shut down");
        case IoStatus::Error: ThrowErrno(err, "connect");
        default: break;
      }
      // Writability says just that the attempt has ended. SO_ERROR tells how: 0 for connected,
      // otherwise the errno, such as ECONNREFUSED.
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) ThrowErrno(errno, "getsockopt");
      if (err != 0) ThrowErrno(err, "connect");
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  {
    std::lock_guard lock(fdMutex_);
    fd_ = fd;
  }
  ReadEndpoints();
  // A Shutdown() that took the lock before fd_ was stored found -1 and ended nothing. It had set
  // the wake signal before that, so this check catches it and ends the connection in its place.
  if (IsShutdown()) ::shutdown(fd_, SHUT_RDWR);  // raced with Shutdown()
}

void TcpStream::Connect(const std::string& host, uint16_t port, int timeoutMs) {
  CheckNoShortLockHeld("a socket connect");
  uint32_t address = 0;
  // Dotted text needs no resolver call.
  if (ParseIPv4Address(host, address)) return Connect(address, port, timeoutMs);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (rc != 0 || result == nullptr) {
    throw IoError(EHOSTUNREACH, fmt::format("Cannot resolve host {}: {}", host, ::gai_strerror(rc)));
  }
  // The first address found is the one tried. The cast is valid because the hints limit results to
  // AF_INET, and the value is copied out before the list is freed.
  address = ntohl(reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(result);
  Connect(address, port, timeoutMs);
}

IoStatus TcpStream::Wait(short events, int timeoutMs) {
  CheckNoShortLockHeld("a socket wait");
  if (fd_ < 0) {
    error_.Set(ENOTCONN);
    return IoStatus::Error;
  }
  return PollRecorded(fd_, events, wake_, timeoutMs, error_);
}

// Appends one chunk of up to 16384 bytes to buffer_ and returns Ok as soon as anything came. It
// may move the unread bytes to the front of buffer_, so offsets held by a caller must be taken
// relative to start_.
IoStatus TcpStream::FillBuffer(int timeoutMs) {
  CheckNoShortLockHeld("a socket receive");
  const auto deadline = DeadlineOf(timeoutMs);
  char chunk[16384];
  for (;;) {
    if (IsShutdown()) return IoStatus::Shutdown;
    if (fd_ < 0) {
      error_.Set(ENOTCONN);
      return IoStatus::Error;
    }
    // Tried before any wait, so bytes already in the kernel are delivered even with a time-out of
    // 0.
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      // Drops handed-out bytes once they make up at least half of the buffer: with 100 bytes and
      // start_ at 50 it erases, at 49 it doesn't. The erase thus moves no more bytes than it
      // frees.
      if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
      return IoStatus::Ok;
    }
    if (IsShutdown()) return IoStatus::Shutdown;  // our own shutdown ended the read
    if (n == 0) return IoStatus::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Saved because Set() builds a text and may change errno before the comparison. A reset
      // connection counts as Closed, with ECONNRESET still in the record.
      const int e = errno;
      error_.Set(e);
      return e == ECONNRESET ? IoStatus::Closed : IoStatus::Error;
    }
    const IoStatus st = Wait(POLLIN, Remaining(timeoutMs, deadline));
    if (st != IoStatus::Ok) return st;
  }
}

// Moves past n handed-out bytes; n must not exceed BufferedBytes(). Once nothing is left, both
// buffer and offset start again from zero.
void TcpStream::Consume(size_t n) {
  start_ += n;
  if (start_ >= buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
}

// Serves a complete buffered line without touching the socket, so lines received earlier can still
// be read after the peer closed. TooLong consumes nothing: the same call repeated gives TooLong
// again.
IoStatus TcpStream::ReadLine(std::string& line, size_t maxLength, int timeoutMs) {
  const auto deadline = DeadlineOf(timeoutMs);
  size_t searched = start_;
  for (;;) {
    const size_t lf = buffer_.find('\n', searched);
    if (lf != std::string::npos) {
      size_t end = lf;
      // The first test keeps a CR that belongs to already consumed bytes out of reach; "\r\n"
      // alone gives an empty line.
      if (end > start_ && buffer_[end - 1] == '\r') --end;
      if (end - start_ > maxLength) return IoStatus::TooLong;
      line.assign(buffer_, start_, end - start_);
      // Counts from start_ up to and including the LF: with start_ 3 and the LF at 8, that is 6
      // bytes.
      Consume(lf + 1 - start_);
      return IoStatus::Ok;
    }
    // One byte more than the cap may be the CR of a line of full length.
    if (buffer_.size() - start_ > maxLength + 1) return IoStatus::TooLong;
    // Turned into an offset from start_ so that it survives compaction, and turned back after the
    // fill. With 10 bytes and start_ 6 it becomes 4; if the fill moves start_ to 0, the search
    // resumes at 4, the first new byte.
    searched = buffer_.size() - start_;
    const IoStatus st = FillBuffer(Remaining(timeoutMs, deadline));
    searched += start_;  // the buffer may have been compacted
    if (st != IoStatus::Ok) return st;
  }
}

IoStatus TcpStream::ReadSome(std::string& out, size_t maxBytes, int timeoutMs) {
  // Goes to the socket just when the buffer is empty, so bytes left over by ReadLine() come out
  // first and without a wait.
  if (buffer_.size() == start_) {
    const IoStatus st = FillBuffer(timeoutMs);
    if (st != IoStatus::Ok) return st;
  }
  const size_t n = std::min(maxBytes, buffer_.size() - start_);
  out.append(buffer_, start_, n);
  Consume(n);
  return IoStatus::Ok;
}

IoStatus TcpStream::ReadExact(void* buffer, size_t n, int timeoutMs) {
  const auto deadline = DeadlineOf(timeoutMs);
  // On a time-out or a close, the bytes gathered so far stay buffered and the caller's memory is
  // untouched, so a later call can carry on.
  while (buffer_.size() - start_ < n) {
    const IoStatus st = FillBuffer(Remaining(timeoutMs, deadline));
    if (st != IoStatus::Ok) return st;
  }
  std::memcpy(buffer, buffer_.data() + start_, n);
  Consume(n);
  return IoStatus::Ok;
}

// After an exception, part of the data may already have been sent, and the caller isn't told how
// much.
void TcpStream::WriteAll(std::string_view data) {
  CheckNoShortLockHeld("a socket send");
  while (!data.empty()) {
    if (IsShutdown()) throw IoError(ECANCELED, "send: connection was shut down");
    if (fd_ < 0) throw IoError(ENOTCONN, "send: not connected");
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which would by default end the process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    // Shutdown() makes send() fail as well; checking the flag first reports ECANCELED rather than
    // that side effect.
    if (IsShutdown()) throw IoError(ECANCELED, "send: connection was shut down");
    if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowErrno(errno, "send");
    int err = 0;
    switch (PollWith(fd_, POLLOUT, wake_, sendTimeoutMs_, err)) {
      case IoStatus::Timeout: throw IoError(ETIMEDOUT, "send: Connection timed out");
      case IoStatus::Shutdown: throw IoError(ECANCELED, "send: connection was shut down");
      case IoStatus::Error: ThrowErrno(err, "send");
      default: break;
    }
  }
}

void TcpStream::SetNoDelay(bool on) {
  const int flag = on ? 1 : 0;
  // Without a descriptor the call does nothing and isn't remembered, so it has to follow
  // Connect().
  if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag);
}

bool TcpStream::PeerClosed() {
  // The lock keeps the descriptor from being closed during the poll, which can't block as its
  // time-out is 0. A stream without a descriptor counts as closed.
  std::lock_guard lock(fdMutex_);
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void TcpStream::Shutdown() {
  // Set before the lock is taken: Connect() relies on this order to notice a Shutdown() that came
  // before its descriptor was stored.
  wake_.Set();
  std::lock_guard lock(fdMutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// --------------------------------------------------------------- TcpListener

TcpListener::TcpListener() = default;

TcpListener::~TcpListener() { Close(); }

// The descriptor is published at the end, after binding, listening and reading back the address,
// so a failure leaves the object not listening.
void TcpListener::Listen(const std::string& address, uint16_t port, int backlog) {
  if (fd_ >= 0) throw IoError(EISCONN, "listen: already listening");
  uint32_t addr = 0;  // INADDR_ANY
  if (!address.empty() && !ParseIPv4Address(address, addr)) {
    throw IoError(EINVAL, fmt::format("listen: invalid IPv4 address \"{}\"", address));
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowErrno(errno, "socket");
  try {
    // SO_REUSEADDR lets a restarted program bind its port while old connections on it are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in sa = MakeAddress(addr, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      ThrowErrno(errno, fmt::format("bind {}:{}", FormatIPv4Address(addr), port));
    }
    if (::listen(fd, backlog) != 0) ThrowErrno(errno, "listen");
    // Reads back what the kernel chose, so that Port() gives the real number after a request for
    // port 0.
    if (!EndpointOf(fd, false, address_, port_)) ThrowErrno(errno, "getsockname");
  } catch (...) {
    ::close(fd);
    throw;
  }
  std::lock_guard lock(fdMutex_);
  fd_ = fd;
}

IoStatus TcpListener::Accept(std::unique_ptr<TcpStream>& stream, int timeoutMs) {
  CheckNoShortLockHeld("a socket accept");
  const auto deadline = DeadlineOf(timeoutMs);
  for (;;) {
    if (IsShutdown()) return IoStatus::Shutdown;
    if (fd_ < 0) {
      error_.Set(EBADF);
      return IoStatus::Error;
    }
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      auto s = std::make_unique<TcpStream>();
      s->Adopt(fd);
      stream = std::move(s);
      return IoStatus::Ok;
    }
    const int e = errno;
    // Shutting down the listening socket can make accept4() itself fail, so the flag is checked
    // before the error is judged.
    if (IsShutdown()) return IoStatus::Shutdown;
    // ECONNABORTED means that a client gave up while queued; the listener is still good, so the
    // next one is tried under the same deadline.
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      error_.Set(e);
      return IoStatus::Error;
    }
    const IoStatus st = PollRecorded(fd_, POLLIN, wake_, Remaining(timeoutMs, deadline), error_);
    if (st != IoStatus::Ok) return st;
  }
}

void TcpListener::Shutdown() {
  wake_.Set();
  std::lock_guard lock(fdMutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool TcpListener::WaitShutdown(int timeoutMs) {
  CheckNoShortLockHeld("a socket wait");
  const auto deadline = DeadlineOf(timeoutMs);
  for (;;) {
    if (IsShutdown()) return true;
    pollfd p{wake_.Fd(), POLLIN, 0};
    const int n = ::poll(&p, 1, Remaining(timeoutMs, deadline));
    if (n < 0 && errno == EINTR) continue;
    // A time-out and a poll error both end here, and the flag alone decides the result.
    return IsShutdown();
  }
}

// ---------------------------------------------------------------- SerialPort

namespace {

// termios takes B constants rather than plain numbers. A rate missing from the table gives false
// and leaves speed unchanged.
bool BaudConstant(uint32_t baud, speed_t& speed) {
  struct Entry {
    uint32_t baud;
    speed_t speed;
  };
  static constexpr Entry kTable[] = {
      {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
      {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
      {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
      {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
  };
  for (const auto& e : kTable) {
    if (e.baud == baud) {
      speed = e.speed;
      return true;
    }
  }
  return false;
}

}  // namespace

SerialPort::SerialPort() = default;

SerialPort::~SerialPort() { Close(); }

void SerialPort::Open(const std::string& path, uint32_t baud) {
  CheckNoShortLockHeld("a serial port open");
  if (fd_ >= 0) throw IoError(EISCONN, fmt::format("{}: already open", path_));
  speed_t speed{};
  // Checked before the device is opened, so an unsupported rate doesn't touch it.
  if (!BaudConstant(baud, speed)) throw IoError(EINVAL, fmt::format("{}: unsupported baud rate {}", path, baud));
  // O_NOCTTY keeps the device from becoming the process's controlling terminal, and O_NONBLOCK
  // keeps open() from waiting for a carrier signal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) ThrowErrno(errno, fmt::format("open {}", path));
  try {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) ThrowErrno(errno, fmt::format("tcgetattr {}", path));
    ::cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines, so a cable without carrier detect works; CREAD
    // enables the receiver. The 8 data bits come from cfmakeraw().
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With both at 0 the terminal driver does no waiting of its own; the time-outs come from
    // poll().
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) {
      ThrowErrno(errno, fmt::format("cfsetspeed {}", path));
    }
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) ThrowErrno(errno, fmt::format("tcsetattr {}", path));
  } catch (...) {
    ::close(fd);
    throw;
  }
  std::lock_guard lock(fdMutex_);
  fd_ = fd;
  path_ = path;
}

IoStatus SerialPort::Read(std::string& out, size_t maxBytes, int timeoutMs) {
  CheckNoShortLockHeld("a serial port read");
  const auto deadline = DeadlineOf(timeoutMs);
  char chunk[4096];
  for (;;) {
    if (IsShutdown()) return IoStatus::Shutdown;
    if (fd_ < 0) {
      error_.Set(EBADF);
      return IoStatus::Error;
    }
    const ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, maxBytes));
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
      return IoStatus::Ok;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int e = errno;
      error_.Set(e);
      return e == EIO ? IoStatus::Closed : IoStatus::Error;  // EIO: device gone / pty hung up
    }
    if (n == 0) {
      // Non-blocking read without data fails with EAGAIN; 0 means hang-up.
      pollfd p{fd_, POLLIN, 0};
      // A zero read counts as Closed just when poll() confirms a hang-up. Otherwise a spent
      // time-out gives Timeout, and remaining time leads to another wait.
      if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP)) return IoStatus::Closed;
      if (Remaining(timeoutMs, deadline) == 0) return IoStatus::Timeout;
    }
    const IoStatus st = PollRecorded(fd_, POLLIN, wake_, Remaining(timeoutMs, deadline), error_);
    if (st != IoStatus::Ok) return st;
  }
}

void SerialPort::Write(std::string_view data, int timeoutMs) {
  CheckNoShortLockHeld("a serial port write");
  while (!data.empty()) {
    if (IsShutdown()) throw IoError(ECANCELED, fmt::format("write {}: port was shut down", path_));
    if (fd_ < 0) throw IoError(EBADF, "write: port not open");
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowErrno(errno, fmt::format("write {}", path_));
    int err = 0;
    // The full timeoutMs applies anew to each wait, so a slow device that keeps accepting bytes
    // can take longer in total.
    switch (PollWith(fd_, POLLOUT, wake_, timeoutMs, err)) {
      case IoStatus::Timeout: throw IoError(ETIMEDOUT, fmt::format("write {}: timed out", path_));
      case IoStatus::Shutdown: throw IoError(ECANCELED, fmt::format("write {}: port was shut down", path_));
      case IoStatus::Error: ThrowErrno(err, fmt::format("write {}", path_));
      default: break;
    }
  }
}

void SerialPort::Flush() {
  std::lock_guard lock(fdMutex_);
  if (fd_ >= 0) ::tcflush(fd_, TCIOFLUSH);
}

bool SerialPort::SetRts(bool on) {
  std::lock_guard lock(fdMutex_);
  if (fd_ < 0) {
    error_.Set(EBADF);
    return false;
  }
  const int bits = TIOCM_RTS;
  // TIOCMBIS and TIOCMBIC change just the bits given, so the other modem lines, such as DTR, keep
  // their state.
  if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) != 0) {
    error_.Set(errno);
    return false;
  }
  return true;
}

bool SerialPort::Drain(int timeoutMs) {
  CheckNoShortLockHeld("a serial port drain");
  const auto deadline = DeadlineOf(timeoutMs);
  for (;;) {
    int pending = 0;
    {
      std::lock_guard lock(fdMutex_);
      // With no descriptor there is nothing to wait for, so this counts as drained. The lock is
      // released between checks and isn't held during the sleep below.
      if (fd_ < 0) return true;
      if (::ioctl(fd_, TIOCOUTQ, &pending) != 0) {
        error_.Set(errno);
        return false;
      }
    }
    if (pending <= 0) return true;
    // Sleeps last at most 10 ms: with 25 ms left they run about 10, 10 and 5. An endless wait
    // gives -1 here, which skips the time-out and sleeps 10 ms per round.
    const int left = Remaining(timeoutMs, deadline);
    if (left == 0) {
      error_.Set(ETIMEDOUT);
      return false;
    }
    ::poll(nullptr, 0, std::min(left < 0 ? 10 : left, 10));
  }
}

// shutdown() works on sockets alone, so here the wake signal has to end a pending Read() or
// Write(), and later calls see the flag.
void SerialPort::Shutdown() { wake_.Set(); }

}  // namespace qmx
