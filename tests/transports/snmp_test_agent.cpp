// A BER encoder and decoder and a scripted SNMP agent on loopback for the SNMP device tests.
#include "transports/snmp_test_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/utils.h"

namespace qmx::test {

namespace {

// Reads one TLV at p; false when the bytes do not hold one.
bool ReadTlv(const std::string& d, size_t& p, uint8_t& tag, std::string& content) {
  // The smallest element is two bytes, the tag and a length of zero.
  if (p + 2 > d.size()) return false;
  tag = static_cast<uint8_t>(d[p++]);
  size_t n = static_cast<uint8_t>(d[p++]);
  // Long form: the low seven bits count the length bytes that follow, so 82 01 2C gives n = 300.
  if (n & 0x80) {
    const size_t k = n & 0x7F;
    n = 0;
    for (size_t i = 0; i < k && p < d.size(); ++i) n = (n << 8) | static_cast<uint8_t>(d[p++]);
  }
  // When this fails, p already stands past the header, not at the element's start.
  if (p + n > d.size()) return false;
  content = d.substr(p, n);
  p += n;
  return true;
}

std::string OidToText(const std::string& c) {
  // The first byte packs two numbers as 40 * first + second: 0x2B is 43 and gives "1.3".
  std::string s = std::to_string(static_cast<uint8_t>(c[0]) / 40) + "." + std::to_string(static_cast<uint8_t>(c[0]) % 40);
  unsigned long v = 0;
  for (size_t i = 1; i < c.size(); ++i) {
    // Seven bits per byte, with the high bit set on all but the last: 82 37 gives 2 * 128 + 55 =
    // 311.
    v = (v << 7) | (static_cast<uint8_t>(c[i]) & 0x7F);
    if (!(c[i] & 0x80)) {
      s += "." + std::to_string(v);
      v = 0;
    }
  }
  return s;
}

bool ParseRequest(const std::string& d, Request& r) {
  size_t p = 0;
  uint8_t tag = 0;
  std::string msg, part;
  if (!ReadTlv(d, p, tag, msg) || tag != 0x30) return false;
  size_t q = 0;
  if (!ReadTlv(msg, q, tag, part)) return false;  // version
  if (!ReadTlv(msg, q, tag, r.Community)) return false;
  std::string pdu;
  // Only a GetRequest (0xA0) is taken; other request types count as unreadable.
  if (!ReadTlv(msg, q, tag, pdu) || tag != 0xA0) return false;
  size_t k = 0;
  if (!ReadTlv(pdu, k, tag, part)) return false;
  // Starting from all ones extends the sign, so the single byte FF becomes -1 and not 255.
  int64_t id = (part[0] & 0x80) ? -1 : 0;
  for (char c : part) id = (id << 8) | static_cast<uint8_t>(c);
  r.Id = static_cast<int32_t>(id);
  // Steps over error status and error index, which mean nothing in a request.
  ReadTlv(pdu, k, tag, part);
  ReadTlv(pdu, k, tag, part);
  std::string list;
  if (!ReadTlv(pdu, k, tag, list)) return false;
  size_t b = 0;
  std::string vb;
  // An empty list ends the loop at once and still counts as a good request, with no OIDs.
  while (ReadTlv(list, b, tag, vb)) {
    size_t o = 0;
    std::string name;
    if (!ReadTlv(vb, o, tag, name)) return false;
    r.Oids.push_back(OidToText(name));
  }
  return true;
}

}  // namespace

std::string Tlv(uint8_t tag, const std::string& content) {
  std::string s(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 128) {
    s += static_cast<char>(n);
  } else {
    // Two length bytes follow, so content must stay below 65536 bytes.
    s += static_cast<char>(0x82);
    s += static_cast<char>(n >> 8);
    s += static_cast<char>(n & 0xFF);
  }
  return s + content;
}

std::string BerInt(int64_t v, uint8_t tag) {
  std::string bytes;
  for (int i = 7; i >= 0; --i) bytes += static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
  size_t start = 0;
  // Drops leading bytes that only repeat the sign. 128 stays 00 80, because 80 alone would read as
  // -128; the limit of 7 keeps one byte for 0.
  while (start < 7 && ((bytes[start] == 0 && !(bytes[start + 1] & 0x80)) ||
                       (bytes[start] == '\xFF' && (bytes[start + 1] & 0x80))))
    ++start;
  return Tlv(tag, bytes.substr(start));
}

std::string BerOid(const std::string& dotted) {
  std::vector<unsigned long> parts;
  for (const std::string& p : SplitString(dotted, ".")) parts.push_back(std::stoul(p));
  // Needs at least two numbers in the text; "1.3" gives 43.
  std::string s(1, static_cast<char>(parts[0] * 40 + parts[1]));
  for (size_t i = 2; i < parts.size(); ++i) {
    std::string enc;
    unsigned long v = parts[i];
    // Built from the last group forwards: 311 gives 37, then 82 is put in front.
    enc += static_cast<char>(v & 0x7F);
    while (v >>= 7) enc.insert(enc.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    s += enc;
  }
  return Tlv(0x06, s);
}

std::string Response(int32_t id, const std::vector<std::pair<std::string, std::string>>& bindings,
                     int errorStatus) {
  std::string list;
  for (const auto& [oidText, value] : bindings) list += Tlv(0x30, BerOid(oidText) + value);
  // With an error status, the error index names the first binding; otherwise it is 0.
  const std::string pdu = BerInt(id) + BerInt(errorStatus) + BerInt(errorStatus ? 1 : 0) + Tlv(0x30, list);
  // Version 1 on the wire means SNMPv2c, and 0xA2 is a response.
  return Tlv(0x30, BerInt(1) + Tlv(0x04, "public") + Tlv(0xA2, pdu));
}

std::vector<std::pair<std::string, std::string>> IntBindings(const std::vector<std::string>& oids,
                                                             const std::vector<int64_t>& values) {
  std::vector<std::pair<std::string, std::string>> b;
  for (size_t i = 0; i < oids.size() && i < values.size(); ++i) b.emplace_back(oids[i], BerInt(values[i]));
  return b;
}

FakeAgent::FakeAgent(Script script) : script_(std::move(script)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, so Run() finds the socket bound and the port known.
  thread_ = std::thread([this] { Run(); });
}

FakeAgent::~FakeAgent() {
  stop_ = true;
  // Joined before the descriptor is closed, since Run() polls it until it sees stop_.
  thread_.join();
  ::close(fd_);
}

void FakeAgent::Run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit bounds how long an idle agent takes to notice stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    Request r;
    if (!ParseRequest(std::string(buf, static_cast<size_t>(n)), r)) continue;
    {
      // Recorded before the answer goes out, so a client that has its answer also finds its
      // request here. The lock ends before the script runs, which may thus call Requests().
      std::lock_guard<std::mutex> g(lock_);
      requests_.push_back(r);
    }
    // Each string is one datagram; an empty list leaves the request unanswered.
    for (const std::string& d : script_(r))
      ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace qmx::test
