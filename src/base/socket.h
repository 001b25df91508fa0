#pragma once
// Small RAII wrappers over POSIX sockets and serial ports. Every descriptor is
// non-blocking; waits use poll() with a time-out and a wake descriptor, so
// Shutdown() from another thread ends a blocked wait at once. Only the owner
// closes or destroys an object, after every other user has let go of it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qmx {

// A failed system call or a refused operation; Code() is the errno value.
// Last error of an I/O object: the errno value and its text.
struct IoErrorRecord {
  int code = 0;
  std::string text;
  void Set(int errnoValue);
};

class IoError : public std::runtime_error {
 public:
  IoError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

enum class IoStatus {
  Ok,
  Timeout,   // nothing (complete) arrived within the time-out
  Closed,    // the peer closed the connection
  TooLong,   // a line exceeded the allowed length
  Shutdown,  // Shutdown() was called
  Error,     // see LastError()
};

const char* IoStatusName(IoStatus status);

// Strict dotted IPv4 text ("a.b.c.d", each 0..255, digits only) to a host-order
// value; false for anything else.
bool ParseIPv4Address(std::string_view text, uint32_t& address);
// Host-order value to dotted text.
std::string FormatIPv4Address(uint32_t address);

inline constexpr int kWaitForever = -1;

// A flag plus an eventfd that stays readable once set: every later poll that
// includes it returns at once.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> set_{false};
};

// What every descriptor owner below holds: the descriptor, the wake signal
// that Shutdown() sets, and the last error.
class FdOwner {
 public:
  FdOwner(const FdOwner&) = delete;
  FdOwner& operator=(const FdOwner&) = delete;

  bool IsShutdown() const { return wake_.IsSet(); }
  // Owner only.
  void Close();

  // Last error (IoStatus::Error).
  int LastErrorCode() const { return error_.code; }
  const std::string& LastErrorText() const { return error_.text; }

 protected:
  FdOwner() = default;
  ~FdOwner() = default;

  int fd_ = -1;
  std::mutex fdMutex_;  // Shutdown against Close
  WakeSignal wake_;
  IoErrorRecord error_;
};

// One TCP connection (IPv4).
class TcpStream : public FdOwner {
 public:
  TcpStream();
  ~TcpStream();

  // Connects to the address (host order) or to a host name / dotted text.
  // Throws IoError (ETIMEDOUT on time-out, ECANCELED after Shutdown).
  void Connect(uint32_t address, uint16_t port, int timeoutMs);
  void Connect(const std::string& host, uint16_t port, int timeoutMs);

  bool IsConnected() const { return fd_ >= 0; }

  // Reads one line ended by LF; the LF and a CR just before it are removed.
  // A line longer than maxLength gives TooLong. Bytes after the line stay
  // buffered for the next call; a partial line survives a Timeout.
  IoStatus ReadLine(std::string& line, size_t maxLength, int timeoutMs);
  // Appends what is there (at most maxBytes) once anything is readable.
  IoStatus ReadSome(std::string& out, size_t maxBytes, int timeoutMs);
  // Reads exactly n bytes within the time-out (for the whole read).
  IoStatus ReadExact(void* buffer, size_t n, int timeoutMs);
  // Bytes received but not handed out yet (such as a partial line).
  size_t BufferedBytes() const { return buffer_.size() - start_; }

  // Writes every byte or throws IoError. The send time-out bounds each wait
  // in which no byte could be written (ETIMEDOUT).
  void WriteAll(std::string_view data);
  void SetSendTimeout(int ms) { sendTimeoutMs_ = ms; }
  int SendTimeout() const { return sendTimeoutMs_; }
  void SetNoDelay(bool on);

  // Any thread, never blocks: whether the peer has ended or reset the
  // connection (bytes it sent are not read).
  bool PeerClosed();

  // Any thread: wakes every wait at once, further I/O fails; the peer sees
  // the connection end.
  void Shutdown();

  uint32_t PeerAddress() const { return peerAddress_; }
  uint16_t PeerPort() const { return peerPort_; }
  uint32_t LocalAddress() const { return localAddress_; }
  uint16_t LocalPort() const { return localPort_; }

 private:
  friend class TcpListener;
  void Adopt(int fd);
  void ReadEndpoints();
  // Waits for the events; Ok, Timeout, Shutdown or Error.
  IoStatus Wait(short events, int timeoutMs);
  IoStatus FillBuffer(int timeoutMs);

  void Consume(size_t n);
  std::string buffer_;  // bytes read; those from start_ on are not yet handed out
  size_t start_ = 0;
  int sendTimeoutMs_ = kWaitForever;
  uint32_t peerAddress_ = 0, localAddress_ = 0;
  uint16_t peerPort_ = 0, localPort_ = 0;
};

// A listening TCP socket (IPv4).
class TcpListener : public FdOwner {
 public:
  TcpListener();
  ~TcpListener();

  // Binds (empty address or "0.0.0.0": all local addresses; port 0: any free
  // port) and listens. Throws IoError.
  void Listen(const std::string& address, uint16_t port, int backlog = 64);
  bool IsListening() const { return fd_ >= 0; }
  uint16_t Port() const { return port_; }
  uint32_t Address() const { return address_; }

  // Ok with a connection in `stream`, or Timeout, Shutdown, Error.
  IoStatus Accept(std::unique_ptr<TcpStream>& stream, int timeoutMs);

  void Shutdown();
  // Waits up to the time-out for Shutdown(); true once it was called.
  bool WaitShutdown(int timeoutMs);

 private:
  uint16_t port_ = 0;
  uint32_t address_ = 0;
};

// A serial device in raw mode (8 data bits, no parity, one stop bit, no flow
// control).
class SerialPort : public FdOwner {
 public:
  SerialPort();
  ~SerialPort();

  // Throws IoError (EINVAL for an unsupported baud rate).
  void Open(const std::string& path, uint32_t baud);
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Appends what is there (at most maxBytes) once anything is readable.
  IoStatus Read(std::string& out, size_t maxBytes, int timeoutMs);
  // Writes every byte within the time-out for each wait, or throws IoError.
  void Write(std::string_view data, int timeoutMs);
  // Discards unread input and unsent output.
  void Flush();
  // Sets or clears the RTS line; false (see LastErrorCode) when the device
  // refuses it, as a pseudo-terminal does.
  bool SetRts(bool on);
  // Waits until every written byte has left the port, checking every 10 ms for
  // at most timeoutMs; false on time-out or error.
  bool Drain(int timeoutMs);

  void Shutdown();

 private:
  std::string path_;
};

}  // namespace qmx
