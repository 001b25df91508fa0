#pragma once
// TSNMP_Device: the TCW122B-CM environment controller (two voltage, two
// temperature and two humidity inputs) read by SNMP GetRequests over UDP.
// The first poll after an open asks the controller's temperature unit; every
// poll then asks the six value objects and writes one report, temperatures
// converted to the program's unit.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transports/sensor_device.h"

namespace qmx {

inline constexpr uint16_t kSNMPDefaultPort = 161;
inline constexpr int32_t kSNMPDefaultTimeoutMs = 5000;

// Value objects in channel order, and the temperature unit object.
extern const std::array<const char*, 6> kTCW122ValueOids;
inline constexpr const char* kTCW122UnitOid = "1.3.6.1.4.1.38783.3.15.0";

// One reply as the device reads it.
struct TSNMPReply {
  bool Received = false;     // a reply to this request arrived in time
  int64_t ErrorStatus = 0;   // the reply's error status
  int32_t RequestId = 0;     // the reply's request id (0 when none came)
  std::vector<std::string> Values;  // value texts in request order
  // Empty, or the exception value or type that makes a value unreadable,
  // e.g. "noSuchObject 1.3.6.1.4.1.38783.3.12.0".
  std::string ValueError;
};

class TSNMPClient;

class TSNMP_Device : public TQMX_BaseSensorDevice {
 public:
  // Tests use another port, a shorter time-out or another community.
  explicit TSNMP_Device(uint16_t port = kSNMPDefaultPort, int32_t replyTimeoutMs = kSNMPDefaultTimeoutMs,
                        std::string community = "public");
  ~TSNMP_Device() override;

  void UpdateTemperatureUnit() override;
  // Address: a dotted IPv4 address; nothing is sent before the first poll.
  std::string OpenConnection(const std::string& address) override;
  void CloseConnection() override;
  void GenerateData() override;
  ZT_Result GetReport(std::vector<double>& values) override;

  std::string Address() const;
  int32_t TempUnit() const { return fTempUnit_.load(); }

 private:
  // The client's state after the last exchange, for the log lines.
  bool Exchange(const std::vector<std::string>& oids, TSNMPReply& reply);
  void GetTempUnits();

  const uint16_t port_;
  const int32_t timeoutMs_;
  const std::string community_;
  std::string address_;                 // set before the thread starts
  int32_t requestId_ = 0;               // polling thread
  std::atomic<int32_t> fTempUnit_{-1};  // controller's unit; negative: unknown
  std::unique_ptr<TSNMPClient> client_;  // polling thread; freed after the join
  mutable std::mutex replyLock_;
  std::vector<std::string> lastValues_;  // for the report log
};

}  // namespace qmx
