/*
 * Implements the test side of both connections: requests with one answer line, and the listening
 * end of a data connection, where failures turn into values a test can compare, such as
 * "<Closed>".
 */
#include "dataserver/loopback_peer.h"

namespace qmx::test {

RequestLink::RequestLink(uint16_t port) { stream_.Connect(kLoopback, port, kLongWait); }

std::string RequestLink::Ask(const std::string& line) {
  stream_.WriteAll(line + "\r\n");
  std::string answer;
  const IoStatus st = stream_.ReadLine(answer, 1 << 20, kLongWait);
  if (st != IoStatus::Ok) return std::string("<") + IoStatusName(st) + ">";
  return answer;
}

std::string AskOnce(uint16_t port, const std::string& line) {
  RequestLink link(port);
  return link.Ask(line);
}

// Port 0 lets the system choose a free port, which Port() then reports.
DataEndpoint::DataEndpoint() { listener_.Listen("127.0.0.1", 0); }

bool DataEndpoint::Accept(int timeoutMs) { return listener_.Accept(stream_, timeoutMs) == IoStatus::Ok; }

IoStatus DataEndpoint::ReadLineStatus(std::string& line, int timeoutMs) {
  if (!stream_) return IoStatus::Error;
  return stream_->ReadLine(line, 1 << 20, timeoutMs);
}

std::string DataEndpoint::ReadLine(int timeoutMs) {
  std::string line;
  const IoStatus st = ReadLineStatus(line, timeoutMs);
  if (st != IoStatus::Ok) return std::string("<") + IoStatusName(st) + ">";
  return line;
}

// A partial read counts as a failure: the bytes received so far are dropped and an empty string
// comes back.
std::string DataEndpoint::ReadBytes(size_t n, int timeoutMs) {
  if (!stream_) return {};
  std::string out(n, '\0');
  if (stream_->ReadExact(out.data(), n, timeoutMs) != IoStatus::Ok) return {};
  return out;
}

}  // namespace qmx::test
