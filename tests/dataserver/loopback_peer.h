#pragma once
// Loopback helpers for the data server tests: a request connection and a
// data endpoint that the server connects back to.
#include <cstdint>
#include <memory>
#include <string>

#include "base/socket.h"
#include "temp_dir.h"

namespace qmx::test {

inline constexpr uint32_t kLoopback = 0x7F000001;
inline constexpr int kLongWait = 60000;  // generous wait for things that do happen

// One request connection to the server.
class RequestLink {
 public:
  explicit RequestLink(uint16_t port);
  // Sends the line (CR LF added) and returns the answer line.
  std::string Ask(const std::string& line);
  TcpStream& Stream() { return stream_; }

 private:
  TcpStream stream_;
};

// Sends one request on a fresh connection.
std::string AskOnce(uint16_t port, const std::string& line);

// Listens on 127.0.0.1 for the data connection.
class DataEndpoint {
 public:
  DataEndpoint();
  uint16_t Port() const { return listener_.Port(); }
  // Accepts the data connection (waits kLongWait, 0 for no wait).
  bool Accept(int timeoutMs = kLongWait);
  std::string ReadLine(int timeoutMs = kLongWait);  // "<status>" text on failure
  IoStatus ReadLineStatus(std::string& line, int timeoutMs = kLongWait);
  // Reads exactly n bytes; empty on failure.
  std::string ReadBytes(size_t n, int timeoutMs = kLongWait);
  TcpStream& Stream() { return *stream_; }
  void Close() { stream_.reset(); }

 private:
  TcpListener listener_;
  std::unique_ptr<TcpStream> stream_;
};

}  // namespace qmx::test
