/*
 * Runs the TCP server on the loopback address and checks its request protocol, data streams,
 * limits and archive transfers. A request connection carries text lines with one answer each;
 * CONNECT and ARCHIVE make the server open a separate data connection back to the named endpoint,
 * which starts with the authentication line. The test thread plays the feeder through TakeDllData
 * and TakeLogData and reads the endpoint to see what arrived. Time-outs run on an injected tick
 * counter, so tests move the clock instead of waiting. The archive tests write hour files into the
 * server's folder and compare the transferred bytes.
 */
#include "dataserver/tcp_server.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hirestime.h"
#include "base/logger.h"
#include "base/utils.h"
#include "dataserver/loopback_peer.h"
#include "wait_until.h"

namespace qmx {
namespace {

using test::AskOnce;
using test::DataEndpoint;
using test::kLongWait;
using test::RequestLink;
using test::TTempDir;
using test::WaitUntil;

// Comes first on a data connection, so a test reads it before any payload. The log test also
// searches for this text.
constexpr const char* kAuth = "test-auth-line-018";

// Starts a fresh server per test, on a free port and with its own archive folder. Tests that need
// other limits call Start again with their options.
class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override {
    server_.reset();
    // The time sources are set by free functions and not on the server, so they would outlast this
    // test if they were not reset.
    SetNowDateTimeSource({});
    SetTickSource({});
  }
  void Start(TTcpServerOptions options = {}) {
    // The old server goes away completely before the new one is built, since both use the same
    // archive folder.
    server_.reset();
    if (options.programPath.empty()) options.programPath = "/test/program";
    server_ = std::make_unique<TZT_TcpServer>(-1, "127.0.0.1", dir_.Path(), kAuth, options);
    ASSERT_TRUE(server_->StartServer(0)) << server_->LastError();
    port_ = server_->Port();
  }
  std::string Endpoint(const DataEndpoint& e) const { return fmt::format("127.0.0.1:{}", e.Port()); }
  // Connects a data endpoint; returns the answer.
  std::string Connect(DataEndpoint& e, const std::string& extra = "") {
    std::string answer = AskOnce(port_, "CONNECT " + Endpoint(e) + extra);
    // Accept is tried after "OK" alone; for a refused request it would wait the full 60 seconds
    // for a connection that never comes.
    if (answer == "OK") {
      EXPECT_TRUE(e.Accept());
    }
    return answer;
  }
  TTempDir dir_;
  std::unique_ptr<TZT_TcpServer> server_;
  uint16_t port_ = 0;
};

TEST_F(TcpServerTest, RequestLinesGetExactAnswers) {
  struct Case {
    std::string line;
    std::string answer;
  };
  // The answers follow the line's shape. Without a blank as eighth character, as in "CONNECTX" or
  // "CONNEC 1", the whole line comes back as unknown request; with it, an unfamiliar seven-letter
  // word is named alone. The port is repeated as a number, 0080 as 80, but the address text stays
  // as typed.
  const Case cases[] = {
      {"CONNECTX 127.0.0.1:5000", "ERR unknown request: CONNECTX 127.0.0.1:5000"},
      {"CONNEC 127.0.0.1:5000", "ERR unknown request: CONNEC 127.0.0.1:5000"},
      {"TRYBABY", "ERR unknown request: TRYBABY"},
      {"connect 127.0.0.1:5000", "ERR request not supported: connect"},
      {"FOOBARX 127.0.0.1:5000", "ERR request not supported: FOOBARX"},
      {"TRYBABY 1.2.3:5000", "ERR bad format (IP:Port): 1.2.3:5000"},
      {"TRYBABY 127.0.0.1:70000", "ERR bad format (IP:Port): 127.0.0.1:70000"},
      {"TRYBABY 127.0.0.1:-1", "ERR bad format (IP:Port): 127.0.0.1:-1"},
      {"TRYBABY 127.0.0.1:", "ERR bad format (IP:Port): 127.0.0.1:"},
      {"TRYBABY 127.0.0.1", "ERR bad format (IP:Port): 127.0.0.1"},
      {"TRYBABY 127.0.0.256:80", "ERR bad format (IP:Port): 127.0.0.256:80"},
      {"TRYBABY 127.0.0.1:0080", "Unknown client: 127.0.0.1:80"},
      {"TRYBABY 127.000.000.001:5000", "Unknown client: 127.000.000.001:5000"},
      {"DISCONN 127.0.0.1:5000", ""},
      {"APPDATA 127.0.0.1:5000 hello there", "ERR: Unknown client: 127.0.0.1:5000"},
      {"GETDATA 127.0.0.1:5000 20260101_100000", "ERR no archive data"},
      {"GETDATA 127.0.0.1:5000 2026-01-01", "ERR bad format (StartTime): 2026-01-01"},
      {"ARCHIVE 127.0.0.1:5000 20260101_10000", "ERR bad format (StartTime): 20260101_10000"},
      {"ARCHIVE 127.0.0.1:5000 20260101_100000", "ERR no archive data"},
      {"CONNECT 127.0.0.1:5000 MODE=BOGUS", "ERR bad format (MODE=): MODE=BOGUS"},
      {"CONNECT 127.0.0.1:5000 MODE=PHASELOG", "ERR mode not available: MODE=PHASELOG"},
      {"CONNECT 127.0.0.1:5000 MODE=HMVLOG UTC-Time=hh", "ERR mode not available: MODE=HMVLOG"},
      // Without a mode the time option needs two blanks after the port.
      {"CONNECT 127.0.0.1:5000 UTC-Time=hh", "ERR bad format (MODE=): UTC-Time=hh"},
      {"CONNECT 127.0.0.1:5000 MODE=PHASELOG ", "ERR bad format (MODE=): MODE=PHASELOG "},
      {"ARCHIVE 127.0.0.1:5000 20260101_100000 UTC-Time=hh",
       "ERR bad format (StartTime): 20260101_100000 UTC-Time=hh"},
  };
  // One connection serves the whole table, so an error answer does not end it. The empty answer to
  // DISCONN is a real line: no answer at all would read as a status in angle brackets.
  RequestLink link(port_);
  for (const auto& c : cases) EXPECT_EQ(link.Ask(c.line), c.answer) << c.line;
}

TEST_F(TcpServerTest, EmptyLineGetsNoAnswer) {
  RequestLink link(port_);
  link.Stream().WriteAll("\r\n\n");
  // An answer to either of the two empty lines would be read here first and break the comparison.
  EXPECT_EQ(link.Ask("TRYBABY 127.0.0.1:1"), "Unknown client: 127.0.0.1:1");
}

TEST_F(TcpServerTest, AddressIsReadAsItWasChecked) {
  // Blanks and control characters around the address are passed over by the
  // check, so the address value skips them too.
  DataEndpoint e;
  EXPECT_EQ(server_->DoRequest(fmt::format("CONNECT \t127.0.0.1:{}", e.Port()), 0x7F000001), "OK");
  ASSERT_TRUE(e.Accept());
  EXPECT_EQ(e.ReadLine(), kAuth);
}

TEST_F(TcpServerTest, DataConnectionOnlyToRequestingAddress) {
  DataEndpoint e;
  for (const char* word : {"CONNECT", "ARCHIVE"}) {
    const std::string answer = AskOnce(port_, fmt::format("{} 127.0.0.2:{} 20260101_100000", word, e.Port()));
    EXPECT_EQ(answer.rfind("ERR ", 0), 0u) << answer;
  }
  // No wait is needed: a CONNECT is answered after the connection was made, so one would already
  // be pending on the listener.
  EXPECT_FALSE(e.Accept(0));
  // The same address written differently is the same address.
  EXPECT_EQ(AskOnce(port_, fmt::format("CONNECT 127.000.000.001:{}", e.Port())), "OK");
  ASSERT_TRUE(e.Accept());
  EXPECT_EQ(e.ReadLine(), kAuth);
  // Requests from another address do not reach this client.
  const std::string me = Endpoint(e);
  // 0x7F000002 is 127.0.0.2. Clients are looked up together with the requesting address, so for
  // this peer the client does not exist, and its DISCONN leaves the count at 1.
  EXPECT_EQ(server_->DoRequest("TRYBABY " + me, 0x7F000002), "Unknown client: " + me);
  EXPECT_EQ(server_->DoRequest("APPDATA " + me + " x", 0x7F000002), "ERR: Unknown client: " + me);
  EXPECT_EQ(server_->DoRequest("DISCONN " + me, 0x7F000002), "");
  EXPECT_EQ(server_->ClientCount(), 1u);
  EXPECT_EQ(server_->DoRequest("TRYBABY " + me, test::kLoopback), "OK");
}

// A data connection to the server's own listening endpoint would make it
// read its data lines as requests: refused, on a wildcard binding too.
TEST_F(TcpServerTest, OwnListeningEndpointIsRefused) {
  for (const char* bind : {"127.0.0.1", ""}) {
    SCOPED_TRACE(bind);
    TTcpServerOptions o;
    o.programPath = "/test/program";
    TZT_TcpServer server(-1, bind, dir_.Path(), kAuth, o);
    ASSERT_TRUE(server.StartServer(0)) << server.LastError();
    const std::string self = fmt::format("127.0.0.1:{}", server.Port());
    // The refusal comes before the other checks. No phase line has arrived and no archive exists,
    // so the second and fourth request would otherwise get "mode not available" and "no archive
    // data".
    for (const std::string& request : {"CONNECT " + self, "CONNECT " + self + " MODE=PHASELOG",
                                      "CONNECT " + self + "  UTC-Time=hh:nn", "ARCHIVE " + self + " 20260101_100000"}) {
      EXPECT_EQ(AskOnce(server.Port(), request), "ERR data connection to the server's own endpoint refused: " + self)
          << request;
    }
    EXPECT_EQ(server.ClientCount(), 0u);
    // Other endpoints of this machine are still served.
    DataEndpoint e;
    const std::string other = fmt::format("127.0.0.1:{}", e.Port());
    EXPECT_EQ(AskOnce(server.Port(), "CONNECT " + other), "OK");
    ASSERT_TRUE(e.Accept());
    EXPECT_EQ(e.ReadLine(), kAuth);
    EXPECT_EQ(server.ClientCount(), 1u);
  }
}

TEST_F(TcpServerTest, ConnectToDeadEndpointFails) {
  uint16_t dead = 0;
  {
    // Binding a listener and closing it again yields a port on which nobody listens, so the
    // connection is refused at once.
    TcpListener l;
    l.Listen("127.0.0.1", 0);
    dead = l.Port();
  }
  const std::string answer = AskOnce(port_, fmt::format("CONNECT 127.0.0.1:{}", dead));
  // Compared as a prefix because the system's own error text follows.
  EXPECT_EQ(answer.rfind("ERR Connect to data server failed: SocketError(111): ", 0), 0u) << answer;
  EXPECT_EQ(server_->LastResult(), ZT_Err_ConnectFailed);
  EXPECT_EQ(server_->ClientCount(), 0u);
}

TEST_F(TcpServerTest, ReportLinesFollowAuthAndKeptLinesInOrder) {
  // Lines beginning 7901 and 7902 are kept for clients that connect later; this one, with 0000, is
  // not and never shows up below.
  server_->TakeDllData("0000;before");
  server_->TakeDllData("7901;version");
  server_->TakeDllData("7902;memory");
  DataEndpoint e;
  ASSERT_EQ(AskOnce(port_, "CONNECT " + Endpoint(e)), "OK");
  // The authentication line was written before the answer.
  ASSERT_TRUE(e.Accept(0));
  std::string first;
  ASSERT_EQ(e.ReadLineStatus(first, 0), IoStatus::Ok);
  EXPECT_EQ(first, kAuth);

  server_->TakeDllData("0000;a");
  server_->TakeDllData("7901;version2");
  server_->TakeDllData("0000;b");
  // A new 7901 line replaces the kept copy for later clients, but a client already served gets it
  // in its normal place, between "a" and "b".
  for (const char* want : {"7901;version", "7902;memory", "0000;a", "7901;version2", "0000;b"}) {
    EXPECT_EQ(e.ReadLine(), want);
  }
  // A second client gets the newest kept lines first, once.
  DataEndpoint e2;
  ASSERT_EQ(Connect(e2), "OK");
  server_->TakeDllData("0000;c");
  server_->TakeDllData("0000;d");
  // The second client sees version2 in place of the first version, and nothing of the ordinary
  // lines fed before it connected.
  for (const char* want : {kAuth, "7901;version2", "7902;memory", "0000;c", "0000;d"}) {
    EXPECT_EQ(e2.ReadLine(), want);
  }
  EXPECT_EQ(e.ReadLine(), "0000;c");
  EXPECT_EQ(e.ReadLine(), "0000;d");
  // Log lines never reach report clients.
  server_->TakeLogData("log", 0);
  server_->TakeDllData("0000;e");
  EXPECT_EQ(e.ReadLine(), "0000;e");
}

TEST_F(TcpServerTest, ModeAvailabilityFollowsLogLinesAndModeClass) {
  server_->TakeDllData("0000;x");  // class 1
  server_->TakeLogData("p", PHASELOG);
  server_->TakeLogData("h", HMVLOG);
  // Kinds outside the valid range are ignored, so neither 8 nor -1 sets a bit.
  server_->TakeLogData("bad", 8);
  server_->TakeLogData("bad", -1);
  // PHASELOG is bit 0 and HMVLOG bit 3. A line of a kind is what makes that kind available for
  // CONNECT.
  EXPECT_EQ(server_->AvailabilityMask(), 0b1001);
  server_->TakeDllData("9000;x");  // still class 1
  EXPECT_EQ(server_->AvailabilityMask(), 0b1001);
  server_->TakeDllData("A000;x");  // class 2: phase, freq and phase-diff go
  EXPECT_EQ(server_->ModeClass(), 2);
  EXPECT_EQ(server_->AvailabilityMask(), 0b1000);
  // A first character without a class leaves the current class alone instead of resetting it.
  server_->TakeDllData("F000;x");  // no class
  EXPECT_EQ(server_->ModeClass(), 2);

  DataEndpoint phase, hmv;
  EXPECT_EQ(Connect(phase, " MODE=PHASELOG"), "ERR mode not available: MODE=PHASELOG");
  ASSERT_EQ(Connect(hmv, " MODE=HMVLOG"), "OK");
  server_->TakeLogData("h1", HMVLOG);
  server_->TakeLogData("f1", FREQLOG);
  server_->TakeDllData("A001;report");
  server_->TakeLogData("h2", HMVLOG);
  // The HMVLOG client receives its own kind alone: the FREQLOG line and the report between h1 and
  // h2 are passed over.
  for (const char* want : {kAuth, "h1", "h2"}) EXPECT_EQ(hmv.ReadLine(), want);
  EXPECT_EQ(Connect(phase, " MODE=FREQLOG"), "OK");  // a FREQLOG line arrived
}

TEST_F(TcpServerTest, TimePrefixUsesPatternButNotOnAuthLine) {
  // The frozen clock makes the prefixes exact; its milliseconds of 89 show the padding to 089.
  SetNowDateTimeSource([] { return EncodeDateTime({2026, 3, 4, 5, 6, 7, 89}); });
  DataEndpoint all, log;
  ASSERT_EQ(Connect(all, "  UTC-Time=hh:nn:ss.zzz"), "OK");
  // This line makes USERLOG1 available so that the next CONNECT is accepted. It is fed before that
  // client exists and so is not delivered to it.
  server_->TakeLogData("u", USERLOG1);
  // "mm" appears twice in the pattern: after yyyy it is the month 03, after hh the minutes 06.
  ASSERT_EQ(Connect(log, " MODE=USERLOG1 UTC-Time=yyyymmdd_hhmmss"), "OK");
  server_->TakeDllData("0000;1");
  server_->TakeLogData("u2", USERLOG1);
  EXPECT_EQ(all.ReadLine(), kAuth);
  EXPECT_EQ(all.ReadLine(), "05:06:07.089 0000;1");
  EXPECT_EQ(log.ReadLine(), kAuth);
  EXPECT_EQ(log.ReadLine(), "20260304_050607 u2");
}

TEST_F(TcpServerTest, TryDisconnectAndClosedClientRemoval) {
  DataEndpoint e;
  ASSERT_EQ(Connect(e), "OK");
  const std::string me = Endpoint(e);
  RequestLink link(port_);
  EXPECT_EQ(link.Ask("TRYBABY " + me), "OK");
  // The text lists the client's index, a colon and the number of queued items, with a blank after
  // each entry.
  EXPECT_EQ(server_->GetClientsQueueText(), "0: 0 ");
  EXPECT_EQ(link.Ask("DISCONN " + me), "OK");
  // What was written before the disconnect can still be read; the end of the stream follows it.
  EXPECT_EQ(e.ReadLine(), kAuth);
  EXPECT_EQ(e.ReadLine(), "<Closed>");
  EXPECT_EQ(link.Ask("TRYBABY " + me), "Unknown client: " + me);
  EXPECT_EQ(link.Ask("DISCONN " + me), "");
  EXPECT_EQ(server_->GetClientsQueueText(), "");

  // A receiver that goes away is removed once writing to it fails.
  DataEndpoint gone;
  ASSERT_EQ(Connect(gone), "OK");
  gone.Close();
  int n = 0;
  // One line is not enough: the first write after the receiver closed can still succeed, and a
  // later one fails. Feeding goes on until the client is gone from the list.
  EXPECT_TRUE(WaitUntil([&] {
    server_->TakeDllData(fmt::format("0000;{}", n++));
    return server_->ClientCount() == 0;
  }));
  EXPECT_EQ(link.Ask("TRYBABY " + Endpoint(gone)), "Unknown client: " + Endpoint(gone));
}

TEST_F(TcpServerTest, RepeatedConnectAddsSecondClient) {
  DataEndpoint e;
  ASSERT_EQ(Connect(e), "OK");
  // The endpoint does not accept this second connection, which stays pending on its listener. The
  // server does not merge equal endpoints, so both count.
  ASSERT_EQ(AskOnce(port_, "CONNECT " + Endpoint(e)), "OK");
  EXPECT_EQ(server_->ClientCount(), 2u);
  EXPECT_TRUE(std::regex_match(server_->GetClientsQueueText(), std::regex("0: \\d+ 1: \\d+ ")));
}

TEST_F(TcpServerTest, AppDataQueueLimitAndHandlers) {
  DataEndpoint e;
  ASSERT_EQ(Connect(e), "OK");
  const std::string req = "APPDATA " + Endpoint(e) + " ";
  RequestLink link(port_);
  // The queue refuses a text once 101 are waiting. Taking one out makes room for one more, and the
  // order stays first in, first out.
  for (int i = 0; i < 101; ++i) ASSERT_EQ(link.Ask(req + std::to_string(i) + " with blanks"), "OK") << i;
  EXPECT_EQ(link.Ask(req + "overflow"), "ERR: Too many strings");
  EXPECT_EQ(server_->GetAppData(), "0 with blanks");
  EXPECT_EQ(link.Ask(req + "next"), "OK");
  for (int i = 1; i < 101; ++i) ASSERT_EQ(server_->GetAppData(), std::to_string(i) + " with blanks");
  EXPECT_EQ(server_->GetAppData(), "next");
  EXPECT_EQ(server_->GetAppData(), "");

  std::string seen;
  // A handler has three outcomes: true with an answer sends that answer, true with an empty answer
  // gives the unknown client error, and false leaves the text to the queue with "OK".
  server_->SetOnAppData([&](const std::string& text, std::string& answer) {
    seen = text;
    if (text == "mine") answer = "DONE";
    return text != "default";  // "empty" is handled with no answer
  });
  EXPECT_EQ(link.Ask(req + "mine"), "DONE");
  EXPECT_EQ(link.Ask(req + "empty"), "ERR: Unknown client: " + Endpoint(e));
  EXPECT_EQ(link.Ask(req + "default"), "OK");
  EXPECT_EQ(seen, "default");
  // "mine" and "empty" were handled, so the first text in the queue is "default".
  EXPECT_EQ(server_->GetAppData(), "default");
  server_->SetOnAppData(nullptr);
  EXPECT_EQ(link.Ask(req + "again"), "OK");
  EXPECT_EQ(server_->GetAppData(), "again");
}

TEST_F(TcpServerTest, StartStopRestart) {
  const uint16_t first = port_;
  // Starting a running server with port 0 succeeds and changes nothing; the port in use stays.
  EXPECT_TRUE(server_->StartServer(0));
  EXPECT_EQ(server_->Port(), first);
  server_->TakeDllData("7901;version");  // kept, sent to nobody yet
  server_->TakeLogData("h", HMVLOG);
  DataEndpoint e;
  ASSERT_EQ(Connect(e), "OK");
  RequestLink link(port_);
  EXPECT_EQ(link.Ask("TRYBABY 127.0.0.1:1"), "Unknown client: 127.0.0.1:1");

  EXPECT_TRUE(server_->StopServer());
  EXPECT_FALSE(server_->IsListening());
  EXPECT_EQ(server_->ClientCount(), 0u);
  EXPECT_EQ(e.ReadLine(), kAuth);
  EXPECT_EQ(e.ReadLine(), "<Closed>");
  std::string line;
  // Stopping ends request connections too, not just the data connections.
  EXPECT_EQ(link.Stream().ReadLine(line, 100, kLongWait), IoStatus::Closed);
  // A second stop finds nothing to do and still reports success.
  EXPECT_TRUE(server_->StopServer());

  EXPECT_TRUE(server_->StartServer(first));
  EXPECT_EQ(server_->Port(), first);
  EXPECT_EQ(AskOnce(first, "TRYBABY 127.0.0.1:1"), "Unknown client: 127.0.0.1:1");
  // The kept report and the availability outlive the stop.
  DataEndpoint again;
  // No new HMVLOG line was fed after the restart, so the mode can only be available from before
  // the stop.
  ASSERT_EQ(Connect(again, " MODE=HMVLOG"), "OK");
  DataEndpoint reports;
  ASSERT_EQ(Connect(reports), "OK");
  server_->TakeDllData("0000;after");
  EXPECT_EQ(reports.ReadLine(), kAuth);
  EXPECT_EQ(reports.ReadLine(), "7901;version");
  EXPECT_EQ(reports.ReadLine(), "0000;after");

  // Another port: a fresh start there, without the old clients.
  uint16_t next = 0;
  {
    // The probe finds a free port and releases it at the end of the block, before the server asks
    // for it.
    TcpListener probe;
    probe.Listen("127.0.0.1", 0);
    next = probe.Port();
  }
  // Unlike port 0, a different port number moves a running server: the old clients are closed and
  // the listener comes up on the new port.
  ASSERT_TRUE(server_->StartServer(next));
  EXPECT_EQ(server_->Port(), next);
  EXPECT_EQ(server_->ClientCount(), 0u);
  EXPECT_EQ(reports.ReadLine(), "<Closed>");
  EXPECT_EQ(AskOnce(next, "TRYBABY " + Endpoint(reports)), "Unknown client: " + Endpoint(reports));
  // Back on the first port, so that the second server below finds it taken.
  ASSERT_TRUE(server_->StartServer(first));

  // A busy port fails with the start failure code.
  TZT_TcpServer other(-1, "127.0.0.1", dir_.Path(), kAuth);
  EXPECT_FALSE(other.StartServer(first));
  EXPECT_EQ(other.LastResult(), ZT_Err_StartServerFailed);
  EXPECT_FALSE(other.LastError().empty());
}

TEST_F(TcpServerTest, RequestConnectionLimits) {
  TTcpServerOptions o;
  o.maxRequestConnections = 2;
  o.maxRequestLineLength = 4096;
  o.requestIdleTimeoutMs = 1000;
  // The server looks at the tick counter at this real-time interval, so a short value makes a
  // changed clock take effect quickly.
  o.requestPollMs = 10;
  std::atomic<TTicks> ticks{1000};
  SetTickSource([&] { return ticks.load(); });
  Start(o);

  // Over-long line: refused and closed.
  {
    RequestLink link(port_);
    // 5000 characters exceed the limit of 4096; the server answers once and then closes.
    EXPECT_EQ(link.Ask(std::string(5000, 'A')), "ERR request too long");
    std::string line;
    EXPECT_EQ(link.Stream().ReadLine(line, 100, kLongWait), IoStatus::Closed);
  }
  // Connection cap: a third connection is closed unanswered.
  auto a = std::make_unique<RequestLink>(port_);
  RequestLink b(port_);
  // An answer on both connections proves that they hold the two slots before the third one tries.
  EXPECT_EQ(a->Ask("TRYBABY 127.0.0.1:1"), "Unknown client: 127.0.0.1:1");
  EXPECT_EQ(b.Ask("TRYBABY 127.0.0.1:1"), "Unknown client: 127.0.0.1:1");
  {
    RequestLink c(port_);
    EXPECT_EQ(c.Ask("TRYBABY 127.0.0.1:1"), "<Closed>");
  }
  a.reset();
  // The slot becomes free when the server notices the close, not at the moment of the close, so
  // the request is repeated until it gets through.
  EXPECT_TRUE(WaitUntil([&] { return AskOnce(port_, "TRYBABY 127.0.0.1:1") == "Unknown client: 127.0.0.1:1"; }));

  // Idle time-out on the injected clock.
  std::string line;
  EXPECT_EQ(b.Stream().ReadLine(line, 100, 50), IoStatus::Timeout);  // still open
  // The last activity was at tick 1000 with a limit of 1000, so 2001 is past it. Before this the
  // counter stood still, and 50 ms of real waiting closed nothing.
  ticks += 1001;
  EXPECT_EQ(b.Stream().ReadLine(line, 100, kLongWait), IoStatus::Closed);
}

// Connections that send nothing at all are closed after 5 s, so a few of them
// cannot hold the request slots; one that has sent something keeps the idle
// time-out of 60 s.
TEST_F(TcpServerTest, SilentRequestConnectionsAreClosedAfterFiveSeconds) {
  TTcpServerOptions o;
  o.maxRequestConnections = 4;
  o.requestPollMs = 10;
  std::atomic<TTicks> ticks{1000};
  SetTickSource([&] { return ticks.load(); });
  Start(o);
  // The steps of the clock below are written for these default values, so a changed default shows
  // here first.
  EXPECT_EQ(o.requestIdleTimeoutMs, 60'000u);
  EXPECT_EQ(o.requestSilentTimeoutMs, 5'000u);

  RequestLink silent1(port_), silent2(port_), partial(port_), asked(port_);
  EXPECT_EQ(asked.Ask("TRYBABY 127.0.0.1:1"), "Unknown client: 127.0.0.1:1");  // all four accepted by now
  // An unfinished line already counts as having sent something and moves this connection to the
  // longer time-out.
  partial.Stream().WriteAll("TRYB");  // no line end yet
  {
    RequestLink refused(port_);
    EXPECT_EQ(refused.Ask("TRYBABY 127.0.0.1:1"), "<Closed>") << "every slot is taken";
  }
  const auto closed = [](RequestLink& link, int waitMs) {
    std::string line;
    return link.Stream().ReadLine(line, 100, waitMs) == IoStatus::Closed;
  };
  // At 4999 ticks a silent connection is still open and at 5000 it is closed: reaching the limit
  // is enough.
  ticks += 4999;
  EXPECT_FALSE(closed(silent1, 50));
  ticks += 1;
  EXPECT_TRUE(closed(silent1, kLongWait));
  EXPECT_TRUE(closed(silent2, kLongWait));
  EXPECT_FALSE(closed(partial, 50));
  EXPECT_FALSE(closed(asked, 50));
  // The freed slots take new requests at once.
  EXPECT_EQ(AskOnce(port_, "TRYBABY 127.0.0.1:1"), "Unknown client: 127.0.0.1:1");
  // The rest completes "TRYB" to a whole request, which shows that the server kept the piece while
  // the others were closed.
  partial.Stream().WriteAll("ABY 127.0.0.1:2\r\n");
  std::string answer;
  ASSERT_EQ(partial.Stream().ReadLine(answer, 100, kLongWait), IoStatus::Ok);
  EXPECT_EQ(answer, "Unknown client: 127.0.0.1:2");
  ticks += 60'000;
  EXPECT_TRUE(closed(partial, kLongWait));
  EXPECT_TRUE(closed(asked, kLongWait));
}

// A receiver that never reads is dropped; the feeder never waits for it and
// the receiver sees a gapless prefix followed by the end of the stream.
TEST_F(TcpServerTest, StalledClientIsDroppedWithoutBlockingFeeder) {
  TTcpServerOptions o;
  o.clientLimits.maxQueueItems = 200;
  o.clientLimits.maxQueueBytes = 1 << 20;
  Start(o);
  DataEndpoint stalled;
  ASSERT_EQ(Connect(stalled), "OK");
  const std::string pad(200, 'x');
  int fed = 0;
  // The line limit ends the loop even if the client were never dropped; the check after it would
  // then report how much was fed.
  for (; fed < 200000 && server_->ClientCount() > 0; ++fed) {
    server_->TakeDllData(fmt::format("0000;{};{}", fed, pad));
  }
  EXPECT_EQ(server_->ClientCount(), 0u) << "fed " << fed;
  EXPECT_EQ(stalled.ReadLine(), kAuth);
  int expected = 0;
  for (;;) {
    std::string line;
    const IoStatus st = stalled.ReadLineStatus(line);
    if (st != IoStatus::Ok) {
      EXPECT_EQ(st, IoStatus::Closed);
      break;
    }
    ASSERT_EQ(line, fmt::format("0000;{};{}", expected, pad));
    ++expected;
  }
  // Lines that were still queued at the drop are discarded, so fewer arrive than were fed, but
  // none is left out in the middle.
  EXPECT_LT(expected, fed);
}

// A feeding call that drops a receiver that never reads only hands its
// writer over: the feeding thread joins no thread; the accept thread or the
// server's stop ends the writer.
TEST_F(TcpServerTest, AFeedingCallThatDropsAStuckClientJoinsNoThread) {
  struct Case {
    const char* what;
    const char* mode;
    bool log;
    bool stopAtOnce;
  } cases[] = {
      {"report lines, writer ended by the accept thread", "", false, false},
      {"log lines, writer ended by the accept thread", " MODE=PHASELOG", true, false},
      {"report lines, writer ended by the stop", "", false, true},
      {"log lines, writer ended by the stop", " MODE=PHASELOG", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTcpServerOptions o;
    o.clientLimits.maxQueueItems = 200;
    o.clientLimits.maxQueueBytes = 1 << 20;
    Start(o);
    server_->TakeLogData("phase", PHASELOG);  // the log kind is available
    DataEndpoint stuck;
    ASSERT_EQ(Connect(stuck, c.mode), "OK");
    // The count covers all writers of the process, so a case can start at 1 only if the one before
    // left none running.
    ASSERT_EQ(DataClientWritersRunning(), 1);
    // Taken on the feeding thread before and after the drop; an unchanged value shows that no join
    // happened in between.
    const int64_t joins = DataClientWriterJoinsHere();
    const std::string pad(200, 'x');
    for (int fed = 0; fed < 200000 && server_->ClientCount() > 0; ++fed) {
      const std::string line = fmt::format("0000;{};{}", fed, pad);
      if (c.log) {
        server_->TakeLogData(line, PHASELOG);
      } else {
        server_->TakeDllData(line);
      }
    }
    ASSERT_EQ(server_->ClientCount(), 0u);
    EXPECT_EQ(DataClientWriterJoinsHere(), joins) << "the feeding call joined the writer";
    if (c.stopAtOnce) {
      EXPECT_TRUE(server_->StopServer());
      // StopServer must have ended the writer by the time it returns, so there is no waiting here,
      // unlike in the branch for the accept thread.
      EXPECT_EQ(DataClientWritersRunning(), 0) << "the stop left the writer running";
    } else {
      EXPECT_TRUE(WaitUntil([] { return DataClientWritersRunning() == 0; })) << "the writer was never ended";
    }
    server_.reset();
    EXPECT_EQ(DataClientWritersRunning(), 0);
  }
}

// Data connections are capped; receivers that went away without DISCONN
// give their slot back at the next CONNECT.
TEST_F(TcpServerTest, DataClientCapAndClosedReceiversFreeTheirSlot) {
  TTcpServerOptions o;
  o.maxDataClients = 2;
  Start(o);
  DataEndpoint a, b, c;
  ASSERT_EQ(Connect(a), "OK");
  // A refused ARCHIVE takes no slot: the next CONNECT still gets the second of the two.
  ASSERT_EQ(AskOnce(port_, "ARCHIVE " + Endpoint(b) + " 20260101_100000"), "ERR no archive data");
  ASSERT_EQ(Connect(b), "OK");
  EXPECT_EQ(AskOnce(port_, "CONNECT " + Endpoint(c)), "ERR Connect to data server failed: too many data clients (2)");
  EXPECT_FALSE(c.Accept(0));
  EXPECT_EQ(server_->LastResult(), ZT_Err_ConnectFailed);
  a.Close();
  // Closed receivers are cleared out when a CONNECT comes in, but the close has to reach the
  // server first, hence the repeated request.
  EXPECT_TRUE(WaitUntil([&] { return AskOnce(port_, "CONNECT " + Endpoint(c)) == "OK"; }));
  ASSERT_TRUE(c.Accept());
  // Two clients again: a's place went to c, and b was not touched.
  EXPECT_EQ(server_->ClientCount(), 2u);
  EXPECT_EQ(AskOnce(port_, "TRYBABY " + Endpoint(a)), "Unknown client: " + Endpoint(a));
  server_->TakeDllData("0000;x");
  for (DataEndpoint* e : {&b, &c}) {
    EXPECT_EQ(e->ReadLine(), kAuth);
    EXPECT_EQ(e->ReadLine(), "0000;x");
  }
}

// Requests of several peers, the feeding thread and a stop and restart of
// the server all at once: nothing hangs, nothing is left behind.
TEST_F(TcpServerTest, ConcurrentRequestsFeedingAndRestart) {
  {
    const std::string folder = server_->ArchivePath() + "MeasuringData_Archive/";
    std::filesystem::create_directories(folder);
    std::ofstream f(folder + "20260101_100000.dat", std::ios::binary);
    // One record per minute for the whole hour gives the workers' GETDATA something to send. From
    // 10:30 on that is 30 records of 2020 bytes, which no worker reads.
    for (int m = 0; m < 60; ++m) {
      f << EncodeStoreRecord({EncodeDateTime({2026, 1, 1, 10, m, 0, 0}), EncodeDateTime({2026, 1, 1, 10, m, 59, 0}),
                              std::string(2000, 'r')});
    }
  }
  server_->TakeLogData("h", HMVLOG);
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  auto worker = [&](int id) {
    DataEndpoint e;
    const std::string me = Endpoint(e);
    for (int i = 0; !done; ++i) {
      try {
        RequestLink link(port_);
        // Rounds rotate through a log client, a plain report client and one with a time prefix.
        const char* mode = i % 3 == 0 ? " MODE=HMVLOG" : i % 3 == 1 ? "" : "  UTC-Time=hh:nn:ss";
        if (link.Ask("CONNECT " + me + mode) == "OK") e.Accept();  // an earlier connection closes
        link.Ask("TRYBABY " + me);
        link.Ask(fmt::format("APPDATA {} {}-{}", me, id, i));
        if (i % 2 == 0 && link.Ask("ARCHIVE " + me + " 20260101_100000") == "OK") {
          e.Accept();
          link.Ask("GETDATA " + me + " 20260101_103000");
        }
        if (i % 4 == 0) link.Ask("DISCONN " + me);
      } catch (const IoError&) {
        // the server is being stopped
      }
      // Counted after a failed round as well, so the total also rises while the server is down.
      ++rounds;
    }
  };
  std::thread feeder([&] {
    for (int i = 0; !done; ++i) {
      // Alternating 0000 and A000 lines switches the mode class back and forth while CONNECT
      // requests check availability.
      server_->TakeDllData(fmt::format("{}000;{}", i % 2 ? 'A' : '0', i));
      server_->TakeLogData(fmt::format("h{}", i), HMVLOG);
      server_->GetClientsQueueText();
      server_->GetAppData();
    }
  });
  std::vector<std::thread> workers;
  for (int id = 0; id < 4; ++id) workers.emplace_back(worker, id);
  EXPECT_TRUE(WaitUntil([&] { return rounds > 20; }));
  EXPECT_TRUE(server_->StopServer());
  EXPECT_EQ(server_->ClientCount(), 0u);
  // The same port has to be used again, because the workers go on reading port_.
  ASSERT_TRUE(server_->StartServer(port_));
  // Taken after the restart, so the next 20 rounds show work against the restarted server.
  const int before = rounds;
  EXPECT_TRUE(WaitUntil([&] { return rounds > before + 20; }));
  // Has to be set before the joins, since workers and feeder loop until they see it.
  done = true;
  for (auto& t : workers) t.join();
  feeder.join();
  EXPECT_TRUE(server_->StopServer());
  EXPECT_EQ(server_->ClientCount(), 0u);
  EXPECT_EQ(server_->GetClientsQueueText(), "");
}

// A receiver that stops reading is dropped while another one, reading, gets
// every line; the feeder never waits for either.
TEST_F(TcpServerTest, StalledReceiverDoesNotDisturbReadingOne) {
  TTcpServerOptions o;
  o.clientLimits.maxQueueItems = 5000;
  Start(o);
  DataEndpoint stalled, reading;
  ASSERT_EQ(Connect(stalled), "OK");
  ASSERT_EQ(Connect(reading), "OK");
  // Read before the reader thread starts, so the thread's count matches the number inside each
  // line from 0 on.
  ASSERT_EQ(reading.ReadLine(), kAuth);
  std::atomic<int> received{0};
  std::atomic<bool> gap{false};
  const std::string pad(200, 'y');
  std::thread reader([&] {
    std::string line;
    while (reading.ReadLineStatus(line, test::kLongWait) == IoStatus::Ok) {
      if (line != fmt::format("0000;{};{}", received.load(), pad)) gap = true;
      ++received;
    }
  });
  int fed = 0;
  for (; fed < 400000 && server_->ClientCount() == 2; ++fed) {
    // Stay within the reading receiver's queue; the stalled one gets no say.
    if (fed - received > 1000) {
      ASSERT_TRUE(WaitUntil([&] { return fed - received <= 1000; }));
    }
    server_->TakeDllData(fmt::format("0000;{};{}", fed, pad));
  }
  EXPECT_EQ(server_->ClientCount(), 1u) << "fed " << fed;
  for (int i = 0; i < 10; ++i) server_->TakeDllData(fmt::format("0000;{};{}", fed++, pad));
  EXPECT_TRUE(WaitUntil([&] { return received == fed; })) << received << " of " << fed;
  // Closing the data connection ends the reader's loop; without it the join would wait for the
  // read time-out.
  EXPECT_EQ(AskOnce(port_, "DISCONN " + Endpoint(reading)), "OK");
  reader.join();
  EXPECT_FALSE(gap);
  EXPECT_EQ(received, fed);
}

TEST_F(TcpServerTest, LogShowsStepsButNeverTheAuthenticationLine) {
  // The fixture's server is removed first because this test builds its own on the same folder,
  // with a real logger.
  server_.reset();
  const int32_t log = NewLogger();
  LogSetFileName(log, dir_.Path() + "server.log");
  {
    TTcpServerOptions o;
    o.programPath = "/test/program";
    TZT_TcpServer server(log, "127.0.0.1", dir_.Path(), kAuth, o);
    server.SetDetailedLog(true);
    ASSERT_TRUE(server.StartServer(0));
    DataEndpoint e;
    ASSERT_EQ(AskOnce(server.Port(), "CONNECT " + Endpoint(e)), "OK");
    ASSERT_TRUE(e.Accept());
    server.TakeDllData("0000;logged");
    EXPECT_EQ(e.ReadLine(), kAuth);
    EXPECT_EQ(e.ReadLine(), "0000;logged");
    EXPECT_EQ(AskOnce(server.Port(), "DISCONN " + Endpoint(e)), "OK");
  }
  const std::string name = LogGetFileName(log);
  LogSetFileName(log, "");
  LogFlush(10'000);
  std::ifstream f(name);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("TCP-Server started on port: "), std::string::npos) << name;
  EXPECT_NE(text.find("0000;logged"), std::string::npos);
  // The detailed log shows the report line, but the authentication line sent on the same
  // connection must not be in it.
  EXPECT_EQ(text.find(kAuth), std::string::npos);
}

// ------------------------------------------------------------------ archive

class ArchiveServerTest : public TcpServerTest {
 protected:
  // Writes an hour file of records into the server's archive folder.
  std::string WriteHourFile(TDateTime hour, const std::vector<TStoreDataRecord>& records, std::string tail = "") {
    // ArchivePath already ends with a separator. The tail is written raw after the records, which
    // lets a test add a cut or wrong one.
    const std::string folder = server_->ArchivePath() + "MeasuringData_Archive/";
    std::filesystem::create_directories(folder);
    const std::string name = folder + FormatArchiveTimeStamp(hour) + ".dat";
    std::ofstream f(name, std::ios::binary);
    for (const auto& r : records) f << EncodeStoreRecord(r);
    f << tail;
    return name;
  }
  static TDateTime At(int h, int m, int s) { return EncodeDateTime({2026, 1, 1, h, m, s, 0}); }
};

TEST_F(ArchiveServerTest, GetDataSendsRecordsAtOrAfterStart) {
  const double nan = std::nan("");
  const std::vector<TStoreDataRecord> recs = {
      {At(10, 0, 0), At(10, 1, 0), std::string("\x03" "abc\x02" "de", 6)},
      {At(10, 1, 0), At(10, 2, 0), std::string("\x01" "f", 2)},
      {At(10, 2, 0), nan, ""},
      {At(10, 3, 0), At(10, 4, 0), std::string(70000, '\xAA')},
  };
  WriteHourFile(At(10, 0, 0), recs);
  DataEndpoint e;
  const std::string me = Endpoint(e);
  EXPECT_EQ(AskOnce(port_, "ARCHIVE " + me + " 20260101_110000"), "ERR no archive data");
  ASSERT_EQ(AskOnce(port_, "ARCHIVE " + me + " 20260101_100130"), "OK");
  ASSERT_TRUE(e.Accept());
  EXPECT_EQ(e.ReadLine(), kAuth);

  // Lists the indexes of the records each start time must bring. A record is left out when its end
  // lies before the start.
  struct Case {
    const char* start;
    std::vector<size_t> sent;
  };
  const Case cases[] = {
      {"20260101_100100", {0, 1, 2, 3}},  // an end equal to the start counts
      {"20260101_100101", {1, 2, 3}},
      {"20260101_105959", {2}},           // a NaN end time is always sent
      {"20260101_100000", {0, 1, 2, 3}},
  };
  RequestLink link(port_);
  // Grows over all cases, since the transfers share one data connection and arrive back to back: 4
  // + 3 + 1 + 4 = 12 records.
  std::string expected;
  for (const auto& c : cases) {
    EXPECT_EQ(link.Ask(fmt::format("GETDATA {} {}", me, c.start)), "OK") << c.start;
    for (size_t i : c.sent) expected += EncodeStoreRecord(recs[i]);
  }
  EXPECT_EQ(link.Ask("GETDATA 127.0.0.1:1 20260101_100000"), "ERR unknown client: 127.0.0.1:1");
  EXPECT_EQ(link.Ask("GETDATA " + me + " 20260101_120000"), "ERR no archive data");
  const std::string got = e.ReadBytes(expected.size());
  EXPECT_TRUE(got == expected) << "got " << got.size() << " of " << expected.size() << " bytes";
  EXPECT_EQ(link.Ask("DISCONN " + me), "OK");
  std::string more;
  // The stream ends right after the expected bytes, so the two refused requests wrote nothing to
  // it.
  EXPECT_EQ(e.Stream().ReadSome(more, 100, kLongWait), IoStatus::Closed);  // nothing extra
}

TEST_F(ArchiveServerTest, DamagedFileAndWrongClientKind) {
  // This record takes 20 + 2 = 22 bytes. The same first record in the 11:00 file puts its damaged
  // second one at offset 22.
  WriteHourFile(At(10, 0, 0), {{At(10, 0, 0), At(10, 1, 0), "ok"}});
  // Second record claims more bytes than the file holds.
  WriteHourFile(At(11, 0, 0), {{At(11, 0, 0), At(11, 1, 0), "ok"}},
                EncodeStoreRecordHeader(At(11, 1, 0), At(11, 2, 0), 1000) + "short");
  WriteHourFile(At(12, 0, 0), {}, std::string("\x01\x02\x03", 3));  // cut header

  DataEndpoint arch, lines;
  ASSERT_EQ(AskOnce(port_, "ARCHIVE " + Endpoint(arch) + " 20260101_100000"), "OK");
  ASSERT_TRUE(arch.Accept());
  ASSERT_EQ(Connect(lines), "OK");
  RequestLink link(port_);
  // The answer names the record, its position and the reason, never a path.
  const struct {
    const char* start;
    const char* answer;
  } damaged[] = {
      {"20260101_110000",
       "ERR sending archive data failed: record 2 at offset 22: length 1000 runs past the end of the file"},
      {"20260101_120000", "ERR sending archive data failed: record 1 at offset 0: header cut short"},
  };
  for (const auto& d : damaged) {
    const std::string answer = link.Ask(fmt::format("GETDATA {} {}", Endpoint(arch), d.start));
    EXPECT_EQ(answer, d.answer);
    EXPECT_EQ(answer.find(dir_.Path()), std::string::npos) << answer;
  }
  // The answer to the peer leaves the path out, while the error text kept on the server has it.
  EXPECT_NE(server_->LastError().find("MeasuringData_Archive"), std::string::npos)
      << "the owner's error text keeps the path: " << server_->LastError();
  EXPECT_EQ(server_->LastResult(), ZT_DLL_internalError);
  // Records never go into a line stream.
  EXPECT_EQ(link.Ask(fmt::format("GETDATA {} 20260101_100000", Endpoint(lines))),
            "ERR unknown client: " + Endpoint(lines));
  // A line client listed first on the same endpoint does not hide the
  // archive client behind it.
  DataEndpoint both;
  ASSERT_EQ(Connect(both), "OK");
  ASSERT_EQ(AskOnce(port_, "ARCHIVE " + Endpoint(both) + " 20260101_100000"), "OK");
  // Accepting again replaces the endpoint's stream, so the reads below come from the archive
  // connection and not from the line client.
  ASSERT_TRUE(both.Accept());
  EXPECT_EQ(link.Ask(fmt::format("GETDATA {} 20260101_100000", Endpoint(both))), "OK");
  EXPECT_EQ(both.ReadLine(), kAuth);
  EXPECT_EQ(both.ReadBytes(kStoreRecordHeaderSize + 2).substr(kStoreRecordHeaderSize), "ok");
  // The damaged hours sent nothing; the good one still works.
  EXPECT_EQ(link.Ask(fmt::format("GETDATA {} 20260101_100000", Endpoint(arch))), "OK");
  EXPECT_EQ(arch.ReadLine(), kAuth);
  const std::string want = EncodeStoreRecord({At(10, 0, 0), At(10, 1, 0), "ok"});
  // The intact first record of the 11:00 file did not arrive either: a damaged file is refused
  // before any of it is sent.
  EXPECT_EQ(arch.ReadBytes(want.size()), want);
}

// Times of any value in a file (a damaged or foreign one) are compared and
// logged without trouble.
TEST_F(ArchiveServerTest, RecordsWithWildTimes) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  const std::vector<TStoreDataRecord> recs = {
      {1e300, -1e300, "a"}, {-1e300, 1e300, "b"}, {nan, -inf, "c"}, {inf, nan, "d"}, {-inf, inf, "e"},
      {At(10, 0, 0), -1e18, "f"},
  };
  WriteHourFile(At(10, 0, 0), recs);
  DataEndpoint e;
  ASSERT_EQ(AskOnce(port_, "ARCHIVE " + Endpoint(e) + " 20260101_100000"), "OK");
  ASSERT_TRUE(e.Accept());
  EXPECT_EQ(AskOnce(port_, "GETDATA " + Endpoint(e) + " 20260101_100000"), "OK");
  EXPECT_EQ(e.ReadLine(), kAuth);
  std::string want;
  // The ends of b and e lie far in the future and d's NaN is not less than the start. The ends of
  // a, c and f lie before it, so those are left out.
  for (size_t i : {1, 3, 4}) want += EncodeStoreRecord(recs[i]);  // ends not before the start
  EXPECT_EQ(e.ReadBytes(want.size()), want);
}

TEST_F(ArchiveServerTest, StoreHeldByAnotherProgramMeansNoArchive) {
  const uint16_t port = port_;
  const std::string folder = server_->ArchivePath();
  ASSERT_TRUE(server_->StopServer());
  std::filesystem::create_directories(folder);
  {
    // The lock names a different program. The server still starts, but without a store, and the
    // answer is then "no archive" rather than "no archive data".
    std::ofstream lock(folder + TStoreDataClass::kLockFileName);
    lock << "/other/program";
  }
  ASSERT_TRUE(server_->StartServer(port));
  EXPECT_FALSE(server_->HasArchive());
  EXPECT_EQ(AskOnce(port, "ARCHIVE 127.0.0.1:1 20260101_100000"), "ERR no archive");
  EXPECT_EQ(AskOnce(port, "GETDATA 127.0.0.1:1 20260101_100000"), "ERR no archive");
}

TEST_F(ArchiveServerTest, StopEndsArchiveSendToStalledReceiver) {
  TTcpServerOptions o;
  // One queue place and no send time-out leave the sender waiting for as long as the receiver does
  // not read, so the stop has to be what ends it.
  o.clientLimits.maxQueueItems = 1;
  o.clientLimits.sendTimeoutMs = kWaitForever;
  Start(o);
  std::vector<TStoreDataRecord> recs;
  // More than the socket buffers of a receiver that never reads can hold.
  for (int m = 0; m < 60; ++m) recs.push_back({At(10, m, 0), At(10, m, 59), std::string(400000, 'z')});
  WriteHourFile(At(10, 0, 0), recs);
  DataEndpoint e;  // accepts but never reads
  ASSERT_EQ(AskOnce(port_, "ARCHIVE " + Endpoint(e) + " 20260101_100000"), "OK");
  ASSERT_TRUE(e.Accept());
  RequestLink link(port_);
  // Runs on its own thread because the answer cannot come while the transfer is stuck.
  auto get = std::async(std::launch::async, [&] { return link.Ask("GETDATA " + Endpoint(e) + " 20260101_100000"); });
  // "0: 1 " means client 0 has its single queue place filled, so the transfer has begun when the
  // stop comes.
  ASSERT_TRUE(WaitUntil([&] { return server_->GetClientsQueueText() == "0: 1 "; }));
  EXPECT_TRUE(server_->StopServer());
  const std::string answer = get.get();
  // The stop may cut off the request connection or let an error through, so anything but "OK" is
  // accepted.
  EXPECT_NE(answer, "OK");
}

// A record larger than the window streams through it in pieces; what the
// receiver gets is the file's bytes unchanged.
TEST_F(ArchiveServerTest, LargeRecordsStreamThroughASmallWindow) {
  TTcpServerOptions o;
  o.clientLimits.sendTimeoutMs = kWaitForever;  // the reader may be slow (sanitizers)
  Start(o);
  // 6 MiB is larger than the 4 MiB budget checked below, so the record cannot be held in memory as
  // a whole.
  std::string big(6u << 20, '\0');
  // i * 131 alone repeats every 256 bytes, so all 4096-byte blocks would be equal. Adding i / 4096
  // shifts each block by one, which makes a lost, doubled or swapped piece visible.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 4096);
  const std::vector<TStoreDataRecord> recs = {
      {At(10, 0, 0), At(10, 1, 0), "ab"},
      {At(10, 1, 0), At(10, 2, 0), big},
      {At(10, 2, 0), At(10, 3, 0), ""},
      {At(10, 3, 0), At(10, 4, 0), std::string(300000, 'q')},
  };
  WriteHourFile(At(10, 0, 0), recs);
  std::string expected;
  for (const auto& r : recs) expected += EncodeStoreRecord(r);
  DataEndpoint e;
  ASSERT_EQ(AskOnce(port_, "ARCHIVE " + Endpoint(e) + " 20260101_100000"), "OK");
  ASSERT_TRUE(e.Accept());
  EXPECT_EQ(e.ReadLine(), kAuth);
  // The reader has to run alongside the request, since the transfer waits for room once window and
  // socket buffers are full.
  auto got = std::async(std::launch::async, [&] { return e.ReadBytes(expected.size()); });
  EXPECT_EQ(AskOnce(port_, "GETDATA " + Endpoint(e) + " 20260101_100000"), "OK");
  EXPECT_TRUE(got.get() == expected);
  const size_t budget = TTcpServerOptions{}.archiveTransferBytes;
  EXPECT_EQ(budget, 4u << 20);
  // A peak above zero shows that the measurement took place, so the upper limit that follows means
  // something.
  EXPECT_GT(server_->ArchivePeakBytes(), 0u);
  EXPECT_LE(server_->ArchivePeakBytes(), budget - 2 * kClientWriteBatchBytes)
      << "queued and being written, next to the writer's batch of small pieces";
}

// While the archive memory of the server is in use, a GETDATA is refused and
// sends nothing; so is a second GETDATA on a connection that is being served.
TEST_F(ArchiveServerTest, ArchiveMemoryCapRefusesFurtherTransfers) {
  TTcpServerOptions o;
  o.archiveTransferBytes = 1u << 20;
  // 1.5 MiB in total against 1 MiB per transfer: a second transfer would need 2 MiB and is
  // refused.
  o.archiveTotalBytes = 3u << 19;  // room for one transfer
  o.clientLimits.sendTimeoutMs = kWaitForever;
  Start(o);
  std::vector<TStoreDataRecord> recs;
  // More than the socket buffers of a receiver that does not read can hold.
  for (int m = 0; m < 24; ++m) recs.push_back({At(10, m, 0), At(10, m, 59), std::string(400000, char('a' + m % 26))});
  WriteHourFile(At(10, 0, 0), recs);
  std::string expected;
  for (const auto& r : recs) expected += EncodeStoreRecord(r);

  DataEndpoint slow, other;
  for (DataEndpoint* e : {&slow, &other}) {
    ASSERT_EQ(AskOnce(port_, "ARCHIVE " + Endpoint(*e) + " 20260101_100000"), "OK");
    ASSERT_TRUE(e->Accept());
    EXPECT_EQ(e->ReadLine(), kAuth);
  }
  RequestLink link(port_);
  auto first = std::async(std::launch::async, [&] { return link.Ask("GETDATA " + Endpoint(slow) + " 20260101_100000"); });
  // The first byte on the connection: the transfer holds its memory (the
  // queue can look empty while the writer holds the whole window).
  const std::string head = slow.ReadBytes(1);
  ASSERT_EQ(head.size(), 1u) << "the first transfer streams";
  const std::string busy = "ERR archive busy, try again later";
  EXPECT_EQ(AskOnce(port_, "GETDATA " + Endpoint(other) + " 20260101_100000"), busy);
  // The second request for the same connection is refused as well, so two transfers cannot mix
  // their bytes in one stream.
  EXPECT_EQ(AskOnce(port_, "GETDATA " + Endpoint(slow) + " 20260101_100000"), busy);
  std::string nothing;
  EXPECT_EQ(other.Stream().ReadSome(nothing, 100, 50), IoStatus::Timeout) << "the refused transfer sent nothing";

  // Starts reading at last, so the first transfer can finish; the byte taken earlier is put back
  // in front.
  auto drained = std::async(std::launch::async, [&] { return head + slow.ReadBytes(expected.size() - 1); });
  EXPECT_EQ(first.get(), "OK");
  EXPECT_TRUE(drained.get() == expected);
  EXPECT_LE(server_->ArchivePeakBytes(), o.archiveTransferBytes / 2);
  // The memory is free again.
  auto got = std::async(std::launch::async, [&] { return other.ReadBytes(expected.size()); });
  EXPECT_EQ(AskOnce(port_, "GETDATA " + Endpoint(other) + " 20260101_100000"), "OK");
  EXPECT_TRUE(got.get() == expected);
}

// A file cut short while its record is on the way ends the data connection:
// the receiver could not find the next record's start in what follows.
TEST_F(ArchiveServerTest, FileCutShortInsideARecordEndsTheConnection) {
  TTcpServerOptions o;
  // The window is tiny compared with the 8 MiB record, so most of the record is still in the file
  // when it is cut.
  o.archiveTransferBytes = 64 * 1024;
  o.clientLimits.sendTimeoutMs = kWaitForever;
  Start(o);
  const std::string name = WriteHourFile(At(10, 0, 0), {{At(10, 0, 0), At(10, 1, 0), std::string(8u << 20, 'r')}});
  DataEndpoint e;
  ASSERT_EQ(AskOnce(port_, "ARCHIVE " + Endpoint(e) + " 20260101_100000"), "OK");
  ASSERT_TRUE(e.Accept());
  EXPECT_EQ(e.ReadLine(), kAuth);
  RequestLink link(port_);
  auto get = std::async(std::launch::async, [&] { return link.Ask("GETDATA " + Endpoint(e) + " 20260101_100000"); });
  // The record is on its way once its first byte arrived.
  ASSERT_EQ(e.ReadBytes(1).size(), 1u);
  std::filesystem::resize_file(name, 1000);
  // Starts at 1 for the byte already read above.
  size_t received = 1;
  for (;;) {
    std::string chunk;
    const IoStatus st = e.Stream().ReadSome(chunk, 1 << 20, kLongWait);
    if (st != IoStatus::Ok) {
      EXPECT_EQ(st, IoStatus::Closed);
      break;
    }
    received += chunk.size();
  }
  EXPECT_LT(received, kStoreRecordHeaderSize + (8u << 20));
  const std::string answer = get.get();
  // The offset at which reading fails depends on how far the transfer had come, so the text is
  // compared up to that number.
  EXPECT_EQ(answer.rfind("ERR sending archive data failed: record 1 at offset 0: read error at offset ", 0), 0u)
      << answer;
  EXPECT_EQ(answer.find(dir_.Path()), std::string::npos) << answer;
}

TEST_F(ArchiveServerTest, StoredLinesBecomeArchiveRecords) {
  TDateTime now = At(10, 0, 5);
  SetNowDateTimeSource([&] { return now; });
  server_->SetStorageEnabled(true);
  ASSERT_TRUE(server_->HasArchive());
  // 61 lines, one a minute, run from 10:00:05 to 11:00:05. The last one falls into the next hour
  // and so produces the archive for 10:00.
  for (int m = 0; m < 61; ++m) {
    now = At(10, 0, 5) + MsToDays(60'000LL * m);
    // Writes the stored form by hand: the length 2, a letter counting up with the minute, and an
    // exclamation mark.
    server_->StoreLine(std::string("\x02") + static_cast<char>('A' + m % 26) + "!");
  }
  DataEndpoint e;
  ASSERT_EQ(AskOnce(port_, "ARCHIVE " + Endpoint(e) + " 20260101_103000"), "OK");
  ASSERT_TRUE(e.Accept());
  EXPECT_EQ(AskOnce(port_, "GETDATA " + Endpoint(e) + " 20260101_105800"), "OK");
  EXPECT_EQ(e.ReadLine(), kAuth);
  // Each minute's record is closed by the next line; the first one ending at
  // or after 10:58:00 is the record started at 10:57:05.
  const std::string rec = e.ReadBytes(kStoreRecordHeaderSize);
  ASSERT_EQ(rec.size(), kStoreRecordHeaderSize);
  TDateTime s = 0, end = 0;
  int32_t n = 0;
  DecodeStoreRecordHeader(rec.data(), s, end, n);
  EXPECT_EQ(FormatArchiveTimeStamp(s), "20260101_105705");
  EXPECT_EQ(FormatArchiveTimeStamp(end), "20260101_105805");
  // It holds the line that closed it.
  EXPECT_EQ(e.ReadBytes(static_cast<size_t>(n)), std::string("\x02") + static_cast<char>('A' + 58 % 26) + "!");
}

TEST(MsToDaysTest, Table) {
  struct Case {
    int64_t ms;
    double days;
  };
  // One day is 86,400,000 ms, so 3,600,000 gives 1/24. Negative spans keep their sign, as
  // -43,200,000 gives -0.5.
  for (const Case& c : {Case{0, 0.0}, Case{86'400'000, 1.0}, Case{-43'200'000, -0.5}, Case{3'600'000, 1.0 / 24}}) {
    EXPECT_DOUBLE_EQ(MsToDays(c.ms), c.days) << c.ms;
  }
}

}  // namespace
}  // namespace qmx
