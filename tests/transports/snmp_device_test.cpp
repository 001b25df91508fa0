/*
 * Tests of TSNMP_Device against real UDP traffic on loopback. Some tests start an snmpd process
 * with fixed integer objects; others use an in-process scripted agent, which can delay, mislabel
 * or malform replies in ways the daemon would not. The usual path is to put the settings in place,
 * start the agent, open the device on the agent's port, run one poll with StepPolls and collect
 * its outcome with GetReport. The temperature unit comes from the global Settings object, so tests
 * that compare values install it before the device polls.
 */
#include "transports/snmp_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/qmx_settings.h"
#include "base/utils.h"
#include "transports/snmp_test_agent.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSnmpd = "/usr/sbin/snmpd";

// Owns the global Settings for one test. Declared first in a test, it is destroyed last, so
// Settings outlives the device that reads it.
class SettingsScope {
 public:
  explicit SettingsScope(int32_t tempUnit) {
    Settings = std::make_unique<TQMXSettings>(std::string(), ::testing::TempDir());
    Settings->SetTempUnit(tempUnit);
  }
  ~SettingsScope() { Settings.reset(); }
};

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The port stays 0 here, which makes bind pick a free one; getsockname then reads back which it
  // was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool UdpPortTaken(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // errno is examined only after a failed bind, and the result is stored before close, which could
  // overwrite errno.
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// Debian's snmpd in the foreground on a loopback port, answering the
// controller's objects from "override" lines.
class Snmpd {
 public:
  // objects: OID suffix below 1.3.6.1.4.1.38783.3. and its integer value.
  explicit Snmpd(const std::vector<std::pair<std::string, int>>& objects) {
    // The process id separates parallel test runs and the serial number separates instances within
    // one run, so no two daemons share a configuration or persistent directory.
    dir_ = fs::path(::testing::TempDir()) / ("snmpd_" + std::to_string(::getpid()) + "_" + std::to_string(++serial_));
    fs::create_directories(dir_ / "persist");
    {
      // The inner block closes the stream, so the configuration is completely written before the
      // daemon is started.
      std::ofstream conf(dir_ / "snmpd.conf");
      conf << "rocommunity public 127.0.0.1\n";
      for (const auto& [suffix, value] : objects)
        conf << "override 1.3.6.1.4.1.38783.3." << suffix << " integer " << value << "\n";
    }
    port_ = FreeUdpPort();
    // These strings are built before fork, leaving the child only system calls and putenv before
    // exec. putenv keeps the pointer instead of copying, so persist has to stay alive until execl.
    const std::string persist = "SNMP_PERSISTENT_DIR=" + (dir_ / "persist").string();
    const std::string confPath = (dir_ / "snmpd.conf").string();
    const std::string listen = "udp:127.0.0.1:" + std::to_string(port_);
    const std::string log = (dir_ / "snmpd.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::putenv(const_cast<char*>(persist.c_str()));
      ::execl(kSnmpd, "snmpd", "-f", "-Lo", "-C", "-c", confPath.c_str(), "-M", "/nonexistent", listen.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to about 5 seconds (500 rounds of 10 ms) for the daemon to bind its port. The
    // non-blocking waitpid ends the wait early if the child has exited, for example with 127 after
    // a failed exec. Setting pid_ to -1 then keeps the destructor from signalling a process id
    // that is already reaped.
    for (int i = 0; i < 500 && !UdpPortTaken(port_); ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A taken port alone is not enough, since another process might hold it; the child must also
    // not have been seen to exit.
    ready_ = pid_ > 0 && UdpPortTaken(port_);
  }
  // Waits for the daemon to end before deleting its directory, so it can't write there during the
  // removal. The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Snmpd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }

 private:
  static inline int serial_ = 0;
  fs::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Values are in tenths: 235 is reported as 23.5. The first six entries are in channel order, which
// is why 11.0 precedes 10.0; 15.0 is the temperature unit, 0 for Celsius.
const std::vector<std::pair<std::string, int>> kAllObjects = {
    {"7.0", 235}, {"8.0", 0}, {"9.0", -12}, {"11.0", 450}, {"10.0", 215}, {"12.0", 500}, {"15.0", 0}};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would not leave the test body.
#define REQUIRE_SNMPD()                                                                        \
  do {                                                                                         \
    if (::access(kSnmpd, X_OK) != 0) {                                                         \
      GTEST_SKIP() << "snmpd is not installed (" << kSnmpd << "): install the Debian package snmpd"; \
    }                                                                                          \
  } while (0)

// The size assertion returns from this helper only, which protects the indexing below; the calling
// test carries on.
void ExpectValues(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << "channel " << i + 1;
}

TEST(SNMPDevice, InvalidAddressStartsNothing) {
  TSNMP_Device dev;
  EXPECT_EQ(dev.OpenConnection("192.168.1"), "Invalid IP address: 192.168.1");
  EXPECT_FALSE(dev.IsOpen());
  EXPECT_EQ(dev.DeviceKind(), sdkSNMP);
  EXPECT_EQ(dev.GetSignalInfo(3).DefaultValue, 30.0);
}

TEST(SNMPDevice, ValuesInOrderAndUnitChangeBetweenPolls) {
  REQUIRE_SNMPD();
  SettingsScope settings(0);
  Snmpd agent(kAllObjects);
  ASSERT_TRUE(agent.Ready());
  TSNMP_Device dev(agent.Port(), 2000);
  dev.SetManualPace(true);
  ASSERT_EQ(dev.OpenConnection("127.0.0.1"), "");
  ASSERT_TRUE(dev.StepPolls(1));
  EXPECT_EQ(dev.TempUnit(), 0);
  std::vector<double> v;
  ASSERT_EQ(dev.GetReport(v), ZT_No_Err) << dev.LastErrorText();
  ExpectValues(v, {23.5, 0.0, -1.2, 45.0, 21.5, 50.0});

  Settings->SetTempUnit(1);  // read at the next poll
  ASSERT_TRUE(dev.StepPolls(1));
  ASSERT_EQ(dev.GetReport(v), ZT_No_Err);
  // Only channels 3 and 5 are temperatures, so only they change: -1.2 becomes 29.84 and 21.5
  // becomes 70.7.
  ExpectValues(v, {23.5, 0.0, -1.2 * 1.8 + 32, 45.0, 70.7, 50.0});

  ASSERT_EQ(dev.SendCommand("\x32"), ZT_No_Err);  // two channels
  ASSERT_TRUE(dev.StepPolls(1));
  ASSERT_EQ(dev.GetReport(v), ZT_No_Err);
  ExpectValues(v, {23.5, 0.0});
  // A report is handed out once. Without a new poll the next call succeeds with an empty vector.
  EXPECT_EQ(dev.GetReport(v), ZT_No_Err);
  EXPECT_TRUE(v.empty());
  dev.CloseConnection();
}

TEST(SNMPDevice, WrongCommunityMeansNoDevice) {
  REQUIRE_SNMPD();
  Snmpd agent(kAllObjects);
  ASSERT_TRUE(agent.Ready());
  // The agent accepts only "public" and leaves other communities unanswered, so the short 200 ms
  // time-out keeps the two inquiries quick.
  TSNMP_Device dev(agent.Port(), 200, "private");
  dev.SetManualPace(true);
  ASSERT_EQ(dev.OpenConnection("127.0.0.1"), "");
  ASSERT_TRUE(dev.StepPolls(1));  // two unit inquiries without an answer
  EXPECT_EQ(dev.TempUnit(), -3);
  std::vector<double> v;
  EXPECT_EQ(dev.GetReport(v), ZT_DeviceNotConnected);
  EXPECT_EQ(dev.LastErrorText(), "No device at 127.0.0.1");
  EXPECT_FALSE(dev.IsOpen());  // polling stopped
  // Unlike a failed poll, a missing device is reported again on later calls.
  EXPECT_EQ(dev.GetReport(v), ZT_DeviceNotConnected);
}

TEST(SNMPDevice, MissingObjectIsAFailedPoll) {
  REQUIRE_SNMPD();
  SettingsScope settings(0);
  auto objects = kAllObjects;
  objects.erase(objects.begin() + 5);  // 12.0, channel 6
  Snmpd agent(objects);
  ASSERT_TRUE(agent.Ready());
  TSNMP_Device dev(agent.Port(), 2000);
  dev.SetManualPace(true);
  ASSERT_EQ(dev.OpenConnection("127.0.0.1"), "");
  ASSERT_TRUE(dev.StepPolls(1));
  std::vector<double> v;
  EXPECT_EQ(dev.GetReport(v), ZT_Err_RequestFailed);
  // One missing object voids the whole poll: the five values that do exist are not reported.
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(dev.LastErrorText(), "SNMP request failed noSuchObject 1.3.6.1.4.1.38783.3.12.0");
  EXPECT_EQ(dev.GetReport(v), ZT_No_Err);  // each failure is handed out once
  EXPECT_TRUE(v.empty());
  EXPECT_TRUE(dev.IsOpen());
}

// ---- A scripted agent on loopback (answering on its own std::thread) ------------

using test::BerInt;
using test::FakeAgent;
using test::IntBindings;
using test::Request;
using test::Response;
using test::Tlv;

const std::vector<std::string> kValueOids(kTCW122ValueOids.begin(), kTCW122ValueOids.end());

TEST(SNMPDevice, LateAndForeignRepliesAreDiscarded) {
  SettingsScope settings(0);
  // Declared before the agent so that it outlives the handler, which captures it by reference.
  std::string lateReply;
  FakeAgent agent([&](const Request& r) -> std::vector<std::string> {
    // A request for a single object is the unit inquiry; value requests name six.
    if (r.Oids.size() == 1) return {Response(r.Id, IntBindings(r.Oids, {1}))};  // Fahrenheit
    if (r.Id == 2) {  // answered only after the device gave up
      lateReply = Response(r.Id, IntBindings(r.Oids, {1, 1, 1, 1, 1, 1}));
      return {};
    }
    if (r.Id == 4) {  // the right id, but other objects
      auto swapped = r.Oids;
      std::swap(swapped[0], swapped[1]);
      return {Response(r.Id, IntBindings(swapped, {9, 9, 9, 9, 9, 9}))};
    }
    // Both unusable replies go out ahead of the right one, so the device has to skip the stale id
    // 2 and the unknown id 10 and keep listening for id 3.
    std::vector<std::string> out = {lateReply};
    out.push_back(Response(r.Id + 7, IntBindings(r.Oids, {8, 8, 8, 8, 8, 8})));  // another id
    out.push_back(Response(r.Id, IntBindings(r.Oids, {100, 200, 707, 400, 707, 600})));
    return out;
  });
  TSNMP_Device dev(agent.Port(), 300);
  dev.SetManualPace(true);
  ASSERT_EQ(dev.OpenConnection("127.0.0.1"), "");
  ASSERT_TRUE(dev.StepPolls(1));  // unit (id 1), values (id 2) time out
  EXPECT_EQ(dev.TempUnit(), 1);
  std::vector<double> v;
  EXPECT_EQ(dev.GetReport(v), ZT_Err_RequestTimeout);
  ASSERT_TRUE(dev.StepPolls(1));  // id 3
  ASSERT_EQ(dev.GetReport(v), ZT_No_Err) << dev.LastErrorText();
  // Controller in Fahrenheit, program in Celsius.
  ExpectValues(v, {10.0, 20.0, 21.5, 40.0, 21.5, 60.0});
  EXPECT_EQ(dev.GetReport(v), ZT_No_Err);
  EXPECT_TRUE(v.empty());
  ASSERT_TRUE(dev.StepPolls(1));  // id 4
  EXPECT_EQ(dev.GetReport(v), ZT_Err_RequestFailed);
  // After the swap the first binding carries the second object's name, which is the one the error
  // quotes.
  EXPECT_EQ(dev.LastErrorText(), "SNMP request failed reply names another object: " + kValueOids[1]);
  const auto requests = agent.Requests();
  // Four requests for three polls: the unit is asked for once, then each poll sends one value
  // request.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Oids, std::vector<std::string>{kTCW122UnitOid});
  EXPECT_EQ(requests[1].Oids, kValueOids);
  EXPECT_EQ(requests[2].Id, 3);
  EXPECT_EQ(requests[2].Community, "public");
}

TEST(SNMPDevice, OddValueTypes) {
  SettingsScope settings(0);
  struct Case {
    const char* name;
    std::vector<std::string> values;  // encoded, in channel order
    int errorStatus;
    ZT_Result result;
    std::vector<double> report;
    std::string error;
  };
  const std::string o7 = kValueOids[0];
  // Tags are given raw where the type matters: 0x04 is an octet string, 0x42 a gauge, 0x05 NULL,
  // 0x40 an IpAddress and 0x81 noSuchInstance. Replies with fewer than six values are accepted and
  // give a shorter report, so a case lists only what it needs. The IpAddress bytes carry an
  // explicit length because they contain zeros.
  const std::vector<Case> cases = {
      {"text digits and gauge", {Tlv(0x04, "235"), BerInt(12, 0x42), BerInt(-5)}, 0, ZT_No_Err, {23.5, 1.2, -0.5}, ""},
      {"four values", {BerInt(1), BerInt(2), BerInt(3), BerInt(4)}, 0, ZT_No_Err, {0.1, 0.2, 0.3, 0.4}, ""},
      {"text that is no number", {Tlv(0x04, "abc")}, 0, ZT_Err_RequestFailed, {},
       "SNMP request failed reply value 1 is no integer: \"abc\""},
      {"NULL value", {BerInt(1), Tlv(0x05, "")}, 0, ZT_Err_RequestFailed, {},
       "SNMP request failed NULL 1.3.6.1.4.1.38783.3.8.0"},
      {"no such instance", {Tlv(0x81, "")}, 0, ZT_Err_RequestFailed, {},
       "SNMP request failed noSuchInstance " + o7},
      {"IpAddress", {Tlv(0x40, std::string("\x7F\0\0\x01", 4))}, 0, ZT_Err_RequestFailed, {},
       "SNMP request failed IpAddress " + o7},
      {"error status", {BerInt(1)}, 2, ZT_Err_RequestFailed, {}, "SNMP request failed 2 ((noSuchName) There is no such variable name in this MIB.)"},
  };
  // A new agent and device per case keep request ids and error state from carrying over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent agent([&](const Request& r) -> std::vector<std::string> {
      if (r.Oids.size() == 1) return {Response(r.Id, IntBindings(r.Oids, {0}))};
      std::vector<std::pair<std::string, std::string>> b;
      for (size_t i = 0; i < c.values.size(); ++i) b.emplace_back(r.Oids[i], c.values[i]);
      return {Response(r.Id, b, c.errorStatus)};
    });
    TSNMP_Device dev(agent.Port(), 1000);
    dev.SetManualPace(true);
    ASSERT_EQ(dev.OpenConnection("127.0.0.1"), "");
    ASSERT_TRUE(dev.StepPolls(1));
    std::vector<double> v;
    EXPECT_EQ(dev.GetReport(v), c.result);
    // Failing cases have an empty expected report, so this also checks that no partial values leak
    // out.
    ExpectValues(v, c.report);
    if (!c.error.empty()) {
      EXPECT_EQ(dev.LastErrorText(), c.error);
    }
    dev.CloseConnection();
  }
}

TEST(SNMPDevice, CloseWakesAPendingRequest) {
  FakeAgent agent([](const Request&) { return std::vector<std::string>{}; });  // never answers
  TSNMP_Device dev(agent.Port());  // default 5000 ms time-out
  // No manual pace here: the device polls by itself, leaving this thread free to close it in the
  // middle of a request.
  ASSERT_TRUE(dev.SetInterval(100));
  ASSERT_EQ(dev.OpenConnection("127.0.0.1"), "");
  // Waits up to about a second for the first request to arrive, so that the close below meets a
  // request still awaiting its reply.
  for (int i = 0; i < 200 && agent.Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(agent.Requests().empty());
  const auto t0 = std::chrono::steady_clock::now();
  dev.CloseConnection();
  // Two seconds is well under the 5000 ms time-out, so a close that merely sat out the request
  // would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
}  // namespace qmx
