#pragma once
// A BER encoder and a scripted SNMP agent on loopback for the SNMP device tests.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qmx::test {

// One BER element: tag, length, content.
std::string Tlv(uint8_t tag, const std::string& content);
// An integer in the fewest bytes (tag 0x42: a Gauge32).
std::string BerInt(int64_t v, uint8_t tag = 0x02);
// An object identifier from its dotted text.
std::string BerOid(const std::string& dotted);

// What the agent read from a GetRequest.
struct Request {
  int32_t Id = 0;
  std::string Community;
  std::vector<std::string> Oids;
};

// A response: each binding is (OID, encoded value).
std::string Response(int32_t id, const std::vector<std::pair<std::string, std::string>>& bindings,
                     int errorStatus = 0);
std::vector<std::pair<std::string, std::string>> IntBindings(const std::vector<std::string>& oids,
                                                             const std::vector<int64_t>& values);

// Answers each request with the datagrams the script returns.
class FakeAgent {
 public:
  using Script = std::function<std::vector<std::string>(const Request&)>;
  explicit FakeAgent(Script script);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  uint16_t Port() const { return port_; }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }

 private:
  void Run();

  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace qmx::test
