/*
 * Checks how the machine's IPv4 addresses are found, which host texts are accepted, how ping is
 * run and judged, and how child processes are started and bounded. Most tests fill a
 * TNetSystemHooks with lambdas, install it through SetNetSystemHooks, and compare the result with
 * what the lambdas supplied. The installed hooks outlive the call that sets them, so the fixture
 * resets them after each test. The later tests start real programs such as printf, sleep and sh,
 * and one reads /proc, so they depend on the system they run on.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

namespace qmx {
namespace {

using Strings = std::vector<std::string>;

struct Call {
  std::string program;
  Strings args;
};

class NetAddrTest : public ::testing::Test {
 protected:
  // The installed lambdas capture the fixture or locals of a test body, so they must not stay
  // installed for a later test, which would call into destroyed objects.
  void TearDown() override { SetNetSystemHooks({}); }

  // Answers for "ip" and "/sbin/ifconfig"; a missing entry means "cannot start".
  void FakeTools(std::optional<std::string> ipOut, std::optional<std::string> ifconfigOut) {
    TNetSystemHooks h;
    // The two outputs are captured by value because the hook is called after FakeTools has
    // returned and its parameters are gone.
    h.RunChild = [this, ipOut, ifconfigOut](const std::string& p, const Strings& a, int32_t) {
      calls_.push_back({p, a});
      TChildResult r;
      // The nullopt branch turns the whole expression into a temporary copy; the const reference
      // keeps it alive until the lambda ends.
      const auto& out = p == "ip" ? ipOut : p == "/sbin/ifconfig" ? ifconfigOut : std::nullopt;
      if (out) {
        r.Started = true;
        r.ExitStatus = 0;
        r.Output = *out;
      }
      return r;
    };
    h.InterfaceAddresses = [](Strings&) { return false; };
    h.HostName = [] { return std::string("box"); };
    h.Resolve = [](const std::string&) { return std::optional<Strings>(Strings{"127.0.1.1"}); };
    SetNetSystemHooks(h);
  }

  std::vector<Call> calls_;
};

// Besides two usable addresses this holds what the parser must pass over: a loopback address,
// inet6 lines, and a brd address on the same line as a wanted one.
constexpr const char* kIpOutput =
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN\n"
    "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
    "    inet 127.0.0.1/8 scope host lo\n"
    "    inet6 ::1/128 scope host\n"
    "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500\n"
    "    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\n"
    "    inet6 fe80::1/64 scope link\n"
    "3: wlan0: <BROADCAST,MULTICAST,UP>\n"
    "    inet 10.8.0.3/16 scope global wlan0\n";

// The other layout: the address follows "addr:" without a prefix length, and lines end in CRLF, so
// a stray carriage return must not end up in a result.
constexpr const char* kIfconfigOutput =
    "eth0      Link encap:Ethernet  HWaddr 00:11:22:33:44:55\r\n"
    "          inet addr:10.0.0.5  Bcast:10.0.0.255  Mask:255.255.255.0\r\n"
    "          inet6 addr: fe80::211:22ff:fe33:4455/64 Scope:Link\r\n"
    "lo        Link encap:Local Loopback\r\n"
    "          inet addr:127.0.0.1  Mask:255.0.0.0\r\n";

TEST_F(NetAddrTest, ParsesInetLinesOfBothTools) {
  Strings list;
  EXPECT_TRUE(ParseInetLines(kIpOutput, list));
  EXPECT_EQ(list, (Strings{"192.168.1.20", "10.8.0.3"}));
  // Emptied between calls, so the comparison holds whether ParseInetLines appends to the list or
  // replaces it.
  list.clear();
  EXPECT_TRUE(ParseInetLines(kIfconfigOutput, list));
  EXPECT_EQ(list, (Strings{"10.0.0.5"}));
  list.clear();
  // Inet lines that hold only loopback count as nothing found: the result is false and the list
  // stays empty.
  EXPECT_FALSE(ParseInetLines("    inet 127.0.0.1/8 scope host lo\n    inet6 ::1/128\n", list));
  EXPECT_TRUE(list.empty());
}

TEST_F(NetAddrTest, ToolFallbackAndErrorTexts) {
  struct Case {
    std::optional<std::string> ip, ifconfig;
    Strings expected;
    std::string error;
  };
  const Case cases[] = {
      {kIpOutput, kIfconfigOutput, {"192.168.1.20", "10.8.0.3"}, ""},
      {std::nullopt, kIfconfigOutput, {"10.0.0.5"}, ""},
      {std::nullopt, std::nullopt, {}, "Error: executable ifconfig not found"},
  };
  for (const auto& c : cases) {
    calls_.clear();
    FakeTools(c.ip, c.ifconfig);
    Strings list;
    std::string error;
    EXPECT_EQ(GetLocalIPsFromTools(list, error), !c.expected.empty());
    EXPECT_EQ(list, c.expected);
    EXPECT_EQ(error, c.error);
    // Stops the test here if no tool was run, since the next lines index calls_[0].
    ASSERT_FALSE(calls_.empty());
    EXPECT_EQ(calls_[0].program, "ip");
    EXPECT_EQ(calls_[0].args, Strings{"address"});
    if (!c.ip) {
      ASSERT_EQ(calls_.size(), 2u);
      EXPECT_EQ(calls_[1].program, "/sbin/ifconfig");
      EXPECT_TRUE(calls_[1].args.empty());
    }
  }
}

TEST_F(NetAddrTest, HostNameOnLoopbackFallsBackToInterfaces) {
  FakeTools(kIpOutput, std::nullopt);
  std::string host, error;
  EXPECT_EQ(GetLocalIPAddresses(host, error), (Strings{"192.168.1.20", "10.8.0.3"}));
  EXPECT_EQ(host, "box");
  EXPECT_EQ(error, "");

  std::string addr;
  // Takes the first entry of the list checked above, so the order in which the tool prints its
  // interfaces decides the answer.
  EXPECT_TRUE(GetFirstLocalIP(host, addr, error));
  EXPECT_EQ(addr, "192.168.1.20");
}

TEST_F(NetAddrTest, ResolvedLoopbackAndAnyAddressesAreRemoved) {
  std::string askedFor;
  TNetSystemHooks h;
  h.HostName = [] { return std::string(); };
  h.Resolve = [&askedFor](const std::string& name) {
    askedFor = name;
    return std::optional<Strings>(
        Strings{"127.0.0.1", "192.168.5.5", "0.0.0.0", "127.3.2.1", "10.1.1.1"});
  };
  h.InterfaceAddresses = [](Strings&) -> bool {
    ADD_FAILURE() << "not needed when the host name resolves";
    return false;
  };
  SetNetSystemHooks(h);
  std::string host, error;
  EXPECT_EQ(GetLocalIPAddresses(host, error), (Strings{"192.168.5.5", "10.1.1.1"}));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(askedFor, "127.0.0.1");
}

TEST_F(NetAddrTest, InterfaceListSkipsLoopbackAndNeedsNoTool) {
  TNetSystemHooks h;
  h.HostName = [] { return std::string("box"); };
  h.Resolve = [](const std::string&) { return std::optional<Strings>(); };
  h.InterfaceAddresses = [](Strings& out) {
    out = {"127.0.0.1", "172.16.0.9"};
    return true;
  };
  h.RunChild = [](const std::string& p, const Strings&, int32_t) -> TChildResult {
    ADD_FAILURE() << "unexpected child " << p;
    return {};
  };
  SetNetSystemHooks(h);
  std::string host, addr, error;
  EXPECT_TRUE(GetFirstLocalIP(host, addr, error));
  EXPECT_EQ(addr, "172.16.0.9");

  // RunChild still reports a failure if called, so this also shows that an interface list holding
  // only loopback does not lead on to the tools. The address left by the first call must be
  // emptied.
  h.InterfaceAddresses = [](Strings& out) {
    out = {"127.0.0.1"};
    return true;
  };
  SetNetSystemHooks(h);
  EXPECT_FALSE(GetFirstLocalIP(host, addr, error));
  EXPECT_EQ(addr, "");
}

TEST_F(NetAddrTest, HostValidation) {
  struct Case {
    const char* host;
    bool valid;
  };
  const Case cases[] = {
      {"192.168.1.20", true},
      {"counter-1.lab.example", true},
      {"a", true},
      {"QMB2", true},
      {"", false},
      {"-c", false},
      {"--help", false},
      {"lab.-x", false},
      {"a..b", false},
      {".a", false},
      {"a b", false},
      {"host;reboot", false},
      {"$(id)", false},
      {"a/b", false},
      {"h\xc3\xbc", false},
      {"300.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1..2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidHostText(c.host), c.valid) << c.host;
  // A single label may have 63 characters but not 64.
  EXPECT_FALSE(IsValidHostText(std::string(64, 'a')));
  EXPECT_TRUE(IsValidHostText(std::string(63, 'a') + ".b"));
  // The loop stops at exactly 250 characters, 25 labels of nine letters and a dot. Adding four
  // gives 254, which is too long; cutting the last dot and adding three gives 252, which passes.
  std::string longName;
  while (longName.size() < 250) longName += "abcdefghi.";
  EXPECT_FALSE(IsValidHostText(longName + "abcd"));  // 254 characters
  EXPECT_TRUE(IsValidHostText(longName.substr(0, 249) + "abc"));
}

TEST_F(NetAddrTest, LocalAddressesAreThoseASocketCanBindTo) {
  // Addresses are plain numbers with the first octet in the highest byte, so 0x7F000105 is
  // 127.0.1.5. The any address is expected to be not local, although a socket can bind to it.
  struct Case {
    uint32_t address;
    bool local;
  } cases[] = {
      {0x7F000001, true},   // 127.0.0.1
      {0x7F000105, true},   // 127.0.1.5: all of 127/8 is loopback
      {0xC0000201, false},  // 192.0.2.1 (documentation range)
      {0x08080808, false},  // 8.8.8.8
      {0xFFFFFFFF, false},  // broadcast
      {0x00000000, false},  // any
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalIPv4Address(c.address), c.local) << std::hex << c.address;
}

TEST_F(NetAddrTest, PingWaitSecondsRoundsHalfToEven) {
  // Ties go to the even second: 2500 gives 2 but 3500 gives 4. The result is never below 1, so
  // 500, which would round to 0, and negative times also give 1.
  const std::pair<int32_t, int32_t> cases[] = {
      {1500, 2}, {400, 1}, {0, 1}, {-1500, 1}, {500, 1}, {999, 1}, {1499, 1},
      {1501, 2}, {2500, 2}, {3500, 4}, {20000, 20},
  };
  for (auto [ms, s] : cases) EXPECT_EQ(PingWaitSeconds(ms), s) << ms;
}

TEST_F(NetAddrTest, PingArgumentsEndWithHostAfterDoubleDash) {
  EXPECT_EQ(BuildPingArgs("10.0.0.5", 1500),
            (Strings{"-c", "1", "-W", "2", "--", "10.0.0.5"}));
  // Surrounding blanks are trimmed before the check, and 400 ms is raised to the one-second
  // minimum. The "--" keeps ping from reading the host as an option.
  EXPECT_EQ(BuildPingArgs(" counter.lab ", 400),
            (Strings{"-c", "1", "-W", "1", "--", "counter.lab"}));
  EXPECT_EQ(BuildPingArgs("-f", 1500), std::nullopt);
  EXPECT_EQ(BuildPingArgs("1.2.3.4; rm x", 1500), std::nullopt);
}

TEST_F(NetAddrTest, PingResultFromChildOutcome) {
  struct Case {
    bool started;
    int exit;
    std::string output;
    bool ok;
    std::string reply;
  };
  const std::string reply = "64 bytes from 10.0.0.5: icmp_seq=1 ttl=64 time=0.3 ms";
  // Success needs a started child, exit status 0 and a non-empty second output line, which becomes
  // the reply. In "PING x\n\nmore\n" the second line is empty, so the later text does not help.
  const Case cases[] = {
      {true, 0, "PING 10.0.0.5 (10.0.0.5) 56(84) bytes of data.\n" + reply + "\n\n--- stats\n",
       true, reply},
      {true, 1, "PING 10.0.0.5 (10.0.0.5) 56(84) bytes of data.\n\n--- stats\n", false, ""},
      {true, 2, "", false, ""},
      {false, -1, "", false, ""},
      {true, 0, "PING only one line\n", false, ""},
      {true, 0, "PING x\n\nmore\n", false, ""},
  };
  for (const auto& c : cases) {
    std::vector<Call> calls;
    TNetSystemHooks h;
    h.RunChild = [&](const std::string& p, const Strings& a, int32_t timeoutMs) {
      calls.push_back({p, a});
      // 1500 ms becomes "-W 2", so the child's own limit must exceed 2000 ms; otherwise ping could
      // be killed before its wait is over.
      EXPECT_GT(timeoutMs, 2000);
      TChildResult r;
      r.Started = c.started;
      r.ExitStatus = c.exit;
      r.Output = c.output;
      return r;
    };
    SetNetSystemHooks(h);
    // Starts non-empty to show that a failed ping clears the text instead of leaving an old reply
    // in it.
    std::string text = "stale";
    EXPECT_EQ(PingHost("10.0.0.5", 1500, text), c.ok) << c.output;
    EXPECT_EQ(text, c.reply);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "ping");
    EXPECT_EQ(calls[0].args, (Strings{"-c", "1", "-W", "2", "--", "10.0.0.5"}));
  }
}

TEST_F(NetAddrTest, PingOfInvalidHostRunsNothing) {
  bool ran = false;
  TNetSystemHooks h;
  h.RunChild = [&](const std::string&, const Strings&, int32_t) {
    ran = true;
    return TChildResult{};
  };
  SetNetSystemHooks(h);
  std::string text;
  // The host is checked before any child is started, so a refused text fails without a call to the
  // hook.
  EXPECT_FALSE(PingHost("-f 10.0.0.5", 1500, text));
  EXPECT_FALSE(PingHost("`reboot`", 1500, text));
  EXPECT_FALSE(ran);
}

// Real child processes: arguments arrive verbatim, no shell sees them.
TEST_F(NetAddrTest, ChildProcessGetsArgumentsVerbatim) {
  // Only printf's own format expands here; a shell would have replaced $(id) and *, and split the
  // second argument at the blank and semicolon.
  const TChildResult r =
      RunChildProcess("printf", {"%s|%s|%s", "$(id)", "a b;c", "*"}, 10000);
  EXPECT_TRUE(r.Started);
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_EQ(r.Output, "$(id)|a b;c|*");

  // A non-zero exit still counts as started; a program that cannot be found gives Started false
  // and status -1.
  const TChildResult f = RunChildProcess("false", {}, 10000);
  EXPECT_TRUE(f.Started);
  EXPECT_EQ(f.ExitStatus, 1);

  const TChildResult m = RunChildProcess("qmx-no-such-program", {}, 10000);
  EXPECT_FALSE(m.Started);
  EXPECT_EQ(m.ExitStatus, -1);
}

TEST_F(NetAddrTest, HangingChildIsKilledAtDeadline) {
  const TChildResult r = RunChildProcess("sleep", {"600"}, 100);
  EXPECT_TRUE(r.Started);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, -1);
}

TEST_F(NetAddrTest, ChildThatClosesItsOutputIsStillBoundByTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  // Closing stdout lets a reader of the pipe see its end at once, while the second exec turns the
  // shell itself into the sleeping process. The deadline must therefore also cover the wait for
  // exit, not just the reading.
  const TChildResult r = RunChildProcess("sh", {"-c", "exec >&-; exec sleep 600"}, 100);
  EXPECT_TRUE(r.Started);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, -1);
  // Far above the 100 ms deadline to tolerate a slow machine, yet far below the 600 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(NetAddrTest, ChildInheritsNoOtherDescriptors) {
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // deliberately without close-on-exec
  // The shell expands $$ to its own process id, so the listing shows the descriptors the child was
  // started with. Both pipe ends stay open in the parent until it has run.
  const TChildResult r = RunChildProcess("sh", {"-c", "ls /proc/$$/fd"}, 10000);
  ::close(leak[0]);
  ::close(leak[1]);
  // Without this a failed ls would give an empty listing and the loop would pass without checking
  // anything.
  ASSERT_EQ(r.ExitStatus, 0);
  std::istringstream in(r.Output);
  for (std::string fd; in >> fd;) {
    EXPECT_NE(fd, std::to_string(leak[0]));
    EXPECT_NE(fd, std::to_string(leak[1]));
  }
}

TEST_F(NetAddrTest, RealSystemListsNoLoopback) {
  Strings list;
  std::string error;
  // The return value is ignored because a machine may have no address other than loopback.
  GetLocalIPsFromSystem(list, error);
  EXPECT_EQ(std::count(list.begin(), list.end(), "127.0.0.1"), 0);

  // Resolving does not filter loopback itself; an empty name gives nullopt without an error text.
  EXPECT_EQ(ResolveHostAddresses("127.0.0.1", error), Strings{"127.0.0.1"});
  EXPECT_EQ(ResolveHostAddresses("", error), std::nullopt);
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace qmx
