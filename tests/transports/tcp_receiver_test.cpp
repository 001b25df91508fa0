// The TCP receiver and device against a real data server on loopback (live
// lines, archive replay, foreign data connections) and against a scripted
// remote server (silence checks, retries, re-registration, overlong lines).
// Silence is measured on an injected tick clock.
#include "transports/tcp_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/circular_buffer.h"
#include "base/hirestime.h"
#include "base/logger.h"
#include "base/qmx_settings.h"
#include "base/socket.h"
#include "base/utils.h"
#include "dataserver/archive_store.h"
#include "dataserver/tcp_server.h"
#include "protocol/file_reading.h"
#include "protocol/report_device.h"
#include "protocol/value_decoding.h"
#include "temp_dir.h"
#include "transports/fake_remote_server.h"
#include "wait_until.h"

namespace qmx {
namespace {

using test::WaitUntil;

// The data server and the foreign connections below use the same line, so a refusal there cannot
// come from a wrong line.
const std::string kAuth(kDefaultTcpAuthLine);

// One outcome of a poll: a report with ZT_No_Err, or an error code with its message in Text.
struct Got {
  ZT_Result Result;
  std::string Text;
};

// A device with its report reader, polled like a source does.
class Pump {
 public:
  // Keeps a reference and a pointer to the device, so the device must outlive the pump.
  explicit Pump(TZT_TcpDevice& device) : device_(device), reader_(&device) {}
  // One request; appends a report or an error.
  void Once() {
    std::string report;
    const ZT_Result r = reader_.GetReport(report);
    // An idle poll, with no error and no text, leaves All as it was; Until() takes an unchanged
    // size as the sign to sleep.
    if (r != ZT_No_Err || !report.empty()) All.push_back({r, report});
  }
  // Polls until done(All) holds; false on time-out.
  bool Until(const std::function<bool(const std::vector<Got>&)>& done, int ms = 30000) {
    // Measured on the real clock, so a test whose injected clock stands still runs into the
    // time-out and does not hang.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      const size_t before = All.size();
      Once();
      // Asked after each poll, even while All is still empty: a condition that uses back() needs
      // an earlier entry or its own check for empty.
      if (done(All)) return true;
      // Sleeps only after an idle poll, so waiting reports are drained without pauses.
      if (All.size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Counts entries since the pump was made, errors included, and not just new ones.
  bool UntilCount(size_t n, int ms = 30000) {
    return Until([n](const std::vector<Got>& g) { return g.size() >= n; }, ms);
  }
  bool UntilError(int ms = 30000) {
    // Looks at the last entry only. If that is an old error and the next poll is idle, this holds
    // at once.
    return Until([](const std::vector<Got>& g) { return !g.empty() && g.back().Result != ZT_No_Err; }, ms);
  }
  // Leaves the errors out and keeps the order; tests that care about errors look at All.
  std::vector<std::string> Reports() const {
    std::vector<std::string> r;
    for (const auto& g : All)
      if (g.Result == ZT_No_Err) r.push_back(g.Text);
    return r;
  }
  std::vector<Got> All;

 private:
  TZT_TcpDevice& device_;
  TZT_ReportDevice reader_;
};

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallReportFramingRoutines(); }
  void TearDown() override {
    // The device goes first, while its server still runs. The tick source is reset after both,
    // because its function reads now_ from this fixture.
    device_.reset();
    server_.reset();
    SetTickSource({});
    // Only a test that called UseLog() has a log to detach; otherwise the id is still -1.
    if (logId_ >= 0) LogSetFileName(logId_, "");
  }
  // The device's log goes to a file the test reads.
  void UseLog() {
    // Call this before StartServer() and the open helpers, which hand logId_ over when they build
    // their objects.
    logId_ = NewLogger();
    log_ = dir_.Path() + "receiver.log";
    LogSetFileName(logId_, log_);
  }
  std::string LogText() const {
    // Flushed first, so that lines still waiting in the logger reach the file before it is read.
    LogFlush(10'000);
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Reads the file from its start on each call, so WaitUntil can repeat it while the log grows.
  bool Logged(const std::string& needle) const {
    LogFlush(10'000);
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }
  void StartServer(uint16_t port = 0) {
    server_ = std::make_unique<TZT_TcpServer>(logId_, "127.0.0.1", dir_.Path(), kAuth);
    // With port 0 the system picks a free one. A failed ASSERT leaves only this helper, and the
    // test itself runs on.
    ASSERT_TRUE(server_->StartServer(port)) << server_->LastError();
    port_ = server_->Port();
  }
  void UseClock() {
    // Time stands still until a test adds to now_, so silence arises only where a test wants it.
    SetTickSource([this] { return now_.load(); });
  }
  // The fixture owns the device, and the reference holds until the next open or TearDown(). A
  // failed open is noted, but the device is returned all the same.
  TZT_TcpDevice& OpenLive(uint16_t port, TTcpReceiverOptions options = {}) {
    device_ = std::make_unique<TZT_TcpDevice>(logId_, 0, nullptr, false, "127.0.0.1", port, std::move(options));
    std::string error;
    EXPECT_TRUE(device_->OpenPort(error)) << error;
    return *device_;
  }

  // Declared before the server and the device, so the directory is destroyed after them.
  test::TTempDir dir_;
  std::unique_ptr<TZT_TcpServer> server_;
  std::unique_ptr<TZT_TcpDevice> device_;
  uint16_t port_ = 0;
  // Ticks are milliseconds: a step of 10001 goes just past the 10 s limits. Atomic, because
  // threads other than the test's may read the clock.
  std::atomic<TTicks> now_{100000};
  int32_t logId_ = -1;
  std::string log_;
};

TEST_F(ReceiverTest, LiveLinesArriveInOrder) {
  StartServer();
  TZT_TcpDevice& dev = OpenLive(port_);
  EXPECT_EQ(dev.DeviceType, ZT_TCP_Device);
  EXPECT_EQ(dev.Receiver().LocalIP(), "127.0.0.1");
  // Lines are handed over only once the server counts a client to send them to.
  ASSERT_TRUE(WaitUntil([&] { return server_->ClientCount() == 1; }));
  Pump pump(dev);

  // An FPGA report as hexadecimal text: code 7F91, one 16-byte value.
  std::string fpga = "\x7F\x91";
  // Eight bytes of integer and eight of double make up the 16-byte value.
  AppendLE64(fpga, 12345);
  AppendDoubleLE(fpga, 0.25);
  std::string fpgaHex = StringToHex(fpga);
  // Pairs of the line sent and the report expected; only the hexadecimal one is converted. The
  // 60000 characters stay below the limit of 65536 bytes that a later test exceeds.
  std::vector<std::pair<std::string, std::string>> lines = {
      {"7016; 300000", "7016; 300000"},
      {"0101; 1.5", "0101; 1.5"},  // fourth character 1 but no hex text: as it is
      {fpgaHex, FpgaReportToText(fpga, 0x7F90, '.')},
      {"7F1", "7F1"},
      {std::string(60000, 'x'), std::string(60000, 'x')},
  };
  // Numbered lines in bulk, so that a lost or swapped line shows up by its index.
  for (int i = 0; i < 300; ++i) lines.emplace_back(fmt::format("0100; {}", i), fmt::format("0100; {}", i));
  for (const auto& l : lines) server_->TakeDllData(l.first);
  ASSERT_TRUE(pump.UntilCount(lines.size()));
  const auto reports = pump.Reports();
  // UntilCount() also counts errors and Reports() hides them, so they are named here before the
  // sizes are compared.
  for (const Got& g : pump.All)
    if (g.Result != ZT_No_Err) ADD_FAILURE() << "error " << g.Result << ": " << g.Text;
  ASSERT_EQ(reports.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(reports[i], lines[i].second) << i;

  // The string serves both ways: it carries the command in and the refusal text out.
  std::string command = "\x81";
  TZT_ReportDevice reader(&dev);
  EXPECT_EQ(reader.SendCommand(command), ZT_CmdIgnored);
  EXPECT_EQ(command, "Commands not supported");

  EXPECT_TRUE(dev.ClosePort());
  EXPECT_FALSE(dev.IsOpen);
  EXPECT_TRUE(WaitUntil([&] { return server_->ClientCount() == 0; })) << "DISCONN ends the registration";
  // Opened again, the receiver offers the same data port.
  const uint16_t dataPort = dev.Receiver().DataPort();
  std::string error;
  ASSERT_TRUE(dev.OpenPort(error)) << error;
  EXPECT_EQ(dev.Receiver().DataPort(), dataPort);
  server_->TakeDllData("7016; 1");
  // The pump still holds the entries from before the close, hence one more than those.
  EXPECT_TRUE(pump.UntilCount(lines.size() + 1));
  EXPECT_EQ(pump.All.back().Text, "7016; 1");
}

TEST_F(ReceiverTest, SerialNumbersAndRefusedOpen) {
  // These devices are built but not opened, so no server is needed on port 1.
  TZT_TcpDevice a(-1, 0, nullptr, false, "127.0.0.1", 1);
  TZT_TcpDevice b(-1, 0, nullptr, false, "127.0.0.1", 1);
  // Live devices take consecutive numbers; an archive device has a fixed one outside that
  // sequence.
  EXPECT_EQ(b.SerialNumberValue, a.SerialNumberValue + 1);
  auto archive = TZT_TcpDevice::CreateArchive(-1, 0, nullptr, false, 1, 0, "127.0.0.1", 1);
  EXPECT_EQ(archive->SerialNumberValue, 0xFFFFFFFFu);
  EXPECT_TRUE(archive->ReceiveBuffer->NoEOL());

  // Nobody listens on the server port.
  TcpListener closed;
  // Listening and closing again yields a port that was free a moment ago, so the connect is
  // refused at once and does not time out.
  closed.Listen("127.0.0.1", 0);
  const uint16_t port = closed.Port();
  closed.Close();
  TZT_TcpDevice dev(-1, 0, nullptr, false, "127.0.0.1", port);
  std::string error;
  EXPECT_FALSE(dev.OpenPort(error));
  EXPECT_EQ(dev.ErrorCode, ZT_Err_ConnectFailed);
  // 111 is ECONNREFUSED on Linux. rfind from position 0 tests only the start of the text, and the
  // rest may vary.
  EXPECT_EQ(error.rfind("TcpReceiver.SocketError(111): ", 0), 0u) << error;
}

// Connects from a chosen local address, sends the bytes, and tells whether
// the receiver closed the connection.
bool ClosedAfterSending(const std::string& from, uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Bounds the recv below: after 30 s without a close it fails with another errno, which counts as
  // not closed.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool closed = false;
  // If bind or connect fails, the result stays false and the caller's check fails.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char c = 0;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    // Zero bytes is an orderly close. A peer that closes with our bytes still unread sends a reset
    // instead, which counts as closed too.
    closed = n == 0 || (n < 0 && errno == ECONNRESET);
  }
  ::close(fd);
  return closed;
}

TEST_F(ReceiverTest, ForeignDataConnectionsAreRefused) {
  // Clock and log are set before server and device exist, so that both are in use from the first
  // connection on.
  UseClock();
  UseLog();
  StartServer();
  TZT_TcpDevice& dev = OpenLive(port_);
  ASSERT_TRUE(WaitUntil([&] { return server_->ClientCount() == 1; }));
  Pump pump(dev);
  server_->TakeDllData("7016; 1");
  // The first report proves that the real data connection is in place; only then is any other
  // connection a foreign one.
  ASSERT_TRUE(pump.UntilCount(1));
  const uint16_t dataPort = dev.Receiver().DataPort();

  // Another host: closed at once, its lines never delivered.
  EXPECT_TRUE(ClosedAfterSending("127.0.0.2", dataPort, kAuth + "\r\n7016; 666\r\n"));
  // The right host, but a later connection does not replace the data connection.
  TcpStream late;
  // Address and first line are both right here, so only coming second makes this connection
  // foreign.
  late.Connect("127.0.0.1", dataPort, 2000);
  late.WriteAll(kAuth + "\r\n7016; 777\r\n");
  // Accepted (its time taken) and its line dropped before the clock moves.
  ASSERT_TRUE(WaitUntil([&] { return Logged("ignore data, NOT from TCP-Server"); }));
  server_->TakeDllData("7016; 2");
  ASSERT_TRUE(pump.UntilCount(2));
  // One more poll would bring up a foreign line queued behind the real one.
  pump.Once();
  const std::vector<std::string> expected = {"7016; 1", "7016; 2"};
  EXPECT_EQ(pump.Reports(), expected);
  EXPECT_TRUE(dev.Receiver().HasDataConnection());

  // The late connection is closed once it has waited too long; the data
  // connection stays.
  now_ += 10001;
  // The step also makes the data connection look silent for over 10 s, so a poll may now report an
  // interruption. That is why the checks below wait for the text and compare reports, not a count
  // of entries.
  std::string rest;
  EXPECT_EQ(late.ReadSome(rest, 100, 30000), IoStatus::Closed);
  server_->TakeDllData("7016; 3");
  ASSERT_TRUE(pump.Until([](const std::vector<Got>& g) { return g.back().Text == "7016; 3"; }));
  const std::vector<std::string> all = {"7016; 1", "7016; 2", "7016; 3"};
  EXPECT_EQ(pump.Reports(), all);
}

TEST_F(ReceiverTest, SilenceStartsTryBabyAndTheReceiverRecovers) {
  UseClock();
  StartServer();
  TZT_TcpDevice& dev = OpenLive(port_);
  ASSERT_TRUE(WaitUntil([&] { return server_->ClientCount() == 1; }));
  Pump pump(dev);
  server_->TakeDllData("7016; 1");
  ASSERT_TRUE(pump.UntilCount(1));

  now_ += 9000;
  pump.Once();
  EXPECT_EQ(dev.Receiver().TryIsRunning(), 0) << "not yet silent for 10 s";
  // 9000 + 1001 = 10001 ticks since the last line, just past the limit.
  now_ += 1001;
  ASSERT_TRUE(pump.UntilError());
  EXPECT_EQ(pump.All.back().Result, ZT_Err_DataTransferInterrupted);
  EXPECT_EQ(pump.All.back().Text, "TcpReceiver data transfer interrupted. Please wait...");
  // This wait does not poll, so the request must reach state 2, finished but not evaluated,
  // without the reader's help.
  ASSERT_TRUE(WaitUntil([&] { return dev.Receiver().TryIsRunning() == 2; }));
  pump.Once();
  EXPECT_EQ(dev.Receiver().TryIsRunning(), 2) << "evaluated only after another 10 s";
  // State 2 is judged only after a further 10 s, and the poll that does so resets it to 0.
  now_ += 10001;
  pump.Once();
  EXPECT_EQ(dev.Receiver().TryIsRunning(), 0);
  EXPECT_EQ(dev.Receiver().ErrorCode(), ZT_No_Err) << "the registration still stands";
  EXPECT_TRUE(dev.IsOpen);
  server_->TakeDllData("7016; 2");
  // Three entries: the first line, the one interruption message and the new line.
  ASSERT_TRUE(pump.UntilCount(3));
  EXPECT_EQ(pump.All.back().Text, "7016; 2");
}

// ---------------------------------------------------- scripted remote server

using FakeRemote = test::FakeRemoteServer;

TEST_F(ReceiverTest, FailedTryBabyKeepsWaitingUpToTheLimit) {
  UseClock();
  FakeRemote remote;
  TZT_TcpDevice& dev = OpenLive(remote.Port());
  Pump pump(dev);
  remote.SendLine("7016; 1");
  // The data connection must be in use before the remote server stops, or there would be no
  // transfer to interrupt.
  ASSERT_TRUE(pump.UntilCount(1));
  remote.Stop();  // the remote server no longer answers; the data connection stays

  now_ += 10001;
  ASSERT_TRUE(pump.UntilError());
  EXPECT_EQ(pump.All.back().Text, "TcpReceiver data transfer interrupted. Please wait...");
  // Each round evaluates one TRYBABY and, up to the third, starts the next. The clock goes from
  // 110001 to 120002 for the first evaluation and to 130003 for the second request; the fourth
  // evaluation falls at 180008.
  for (uint32_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(WaitUntil([&] { return dev.Receiver().TryIsRunning() == 2; }));
    now_ += 10001;
    // Taken before the first poll after the step, so the next entry is this round's failure.
    const size_t before = pump.All.size();
    ASSERT_TRUE(pump.Until([&](const std::vector<Got>& g) { return g.size() > before; }));
    const Got& got = pump.All.back();
    EXPECT_EQ(got.Result, ZT_Err_ConnectFailed);
    // Three failures are reported as a wait with the device still open; the fourth ends the
    // transfer and closes it.
    if (n <= 3) {
      EXPECT_EQ(got.Text, fmt::format("TcpReceiver data transfer interrupted ({}). Please wait...", n));
      EXPECT_TRUE(dev.IsOpen);
      now_ += 10001;  // the next check starts the next TRYBABY
      pump.Once();
      // Only tested for not 0, as the request may already have gone on to state 2 by now.
      EXPECT_EQ(dev.Receiver().TryIsRunning() != 0, true);
    } else {
      EXPECT_EQ(got.Text, "TcpReceiver data transfer interrupted (4). Please check device and network. Connection "
                          "closed.");
      EXPECT_FALSE(dev.IsOpen);
    }
  }
}

TEST_F(ReceiverTest, RefusedTryBabyRegistersAnew) {
  UseClock();
  FakeRemote remote;
  TZT_TcpDevice& dev = OpenLive(remote.Port());
  const uint16_t dataPort = dev.Receiver().DataPort();
  Pump pump(dev);
  remote.SendLine("7016; 1");
  ASSERT_TRUE(pump.UntilCount(1));
  // Set after the first registration, so it changes only the answer to the coming TRYBABY.
  remote.Try = FakeRemote::TryUnknown;

  now_ += 10001;
  // This poll notices the silence and starts TRYBABY; the one after the next step finds it refused
  // and starts the new registration.
  pump.Once();
  ASSERT_TRUE(WaitUntil([&] { return dev.Receiver().TryIsRunning() == 2; }));
  now_ += 10001;
  pump.Once();
  // Without this wait the checks below would race with that thread.
  dev.Receiver().WaitRecovery();  // the registration runs on the recovery thread
  EXPECT_TRUE(dev.IsOpen);
  EXPECT_TRUE(dev.Receiver().Opened());
  EXPECT_EQ(dev.Receiver().ErrorCode(), ZT_No_Err);
  EXPECT_EQ(dev.Receiver().DataPort(), dataPort);
  // The registration is gone: no DISCONN before the new CONNECT.
  const std::vector<std::string> requests = {"CONNECT", "TRYBABY", "CONNECT"};
  EXPECT_EQ(remote.Requests(), requests);
  ASSERT_TRUE(WaitUntil([&] { return dev.Receiver().HasDataConnection(); }));
  remote.SendLine("7016; 2");
  // Waits for the text and not for a count, since the interruption message lies between the two
  // lines.
  ASSERT_TRUE(pump.Until([](const std::vector<Got>& g) { return g.back().Text == "7016; 2"; }));
}

// A refused TRYBABY makes the receiver register anew on its recovery thread;
// the remote server takes the CONNECT and holds it unanswered.
class HeldRegistrationTest : public ReceiverTest {
 protected:
  void TearDown() override {
    // The pump refers to the device, which the base class destroys next.
    pump_.reset();
    ReceiverTest::TearDown();
  }
  // The close does not wait for the server: it returns while the request is
  // still held, and leaves the device closed.
  static void ExpectCloseCutsTheHold(FakeRemote& remote, TZT_TcpDevice& dev) {
    // Closed on another thread, so that the test can time it. The 60 s lie below the 120 s answer
    // time-out, so a close that waits for the answer fails here.
    auto closed = std::async(std::launch::async, [&] { return dev.ClosePort(); });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    closed.get();
    // A limit of 0 asks for the present state and does not wait.
    EXPECT_TRUE(remote.WaitHeld(0)) << "returned before the hold ended";
    EXPECT_FALSE(dev.IsOpen);
    EXPECT_FALSE(dev.Busy());
    EXPECT_FALSE(dev.Receiver().Opened());
    remote.Release();
  }
  // Brings the receiver to the point where its second CONNECT is held. The pump handed back
  // belongs to the fixture.
  TZT_TcpDevice& HoldRegistration(FakeRemote& remote, Pump*& pump) {
    UseClock();
    TTcpReceiverOptions options;
    options.AnswerTimeoutMs = 120000;  // the hold ends by the test, not by the time-out
    TZT_TcpDevice& dev = OpenLive(remote.Port(), options);
    pump_ = std::make_unique<Pump>(dev);
    pump = pump_.get();
    remote.SendLine("7016; 1");
    EXPECT_TRUE(pump->UntilCount(1));
    remote.Try = FakeRemote::TryUnknown;
    now_ += 10001;
    pump->Once();  // starts TRYBABY
    EXPECT_TRUE(WaitUntil([&] { return dev.Receiver().TryIsRunning() == 2; }));
    // Held only from here on: the first CONNECT and the TRYBABY had to be answered to get this
    // far.
    remote.HoldConnect();
    now_ += 10001;
    pump->Once();  // refused: registers anew
    // The request has reached the remote server on return, so the tests start inside the hold and
    // not shortly before it.
    EXPECT_TRUE(remote.WaitHeld(30000));
    return dev;
  }
  std::unique_ptr<Pump> pump_;
};

TEST_F(HeldRegistrationTest, PollsAnswerAtOnceWhileTheServerHoldsTheNewRegistration) {
  FakeRemote remote;
  Pump* pump = nullptr;
  TZT_TcpDevice& dev = HoldRegistration(remote, pump);
  // Every poll returns with no report while the CONNECT is still held.
  const size_t before = pump->All.size();
  int polls = 0;
  for (; polls < 200; ++polls) {
    // Checked before each poll, so every one of the 200 is known to begin during the recovery.
    ASSERT_TRUE(dev.Busy());
    pump->Once();
  }
  // A poll that waited for the registration would return only with the recovery over, and this
  // would fail.
  EXPECT_TRUE(dev.Receiver().Recovering()) << "the polls returned before the hold ended";
  EXPECT_TRUE(remote.WaitHeld(0));
  EXPECT_EQ(pump->All.size(), before);
  EXPECT_EQ(polls, 200);

  remote.Release();
  // No polls in this wait: the recovery has to end by itself once the answer is out.
  ASSERT_TRUE(WaitUntil([&] { return !dev.Busy(); }));
  pump->Once();
  EXPECT_TRUE(dev.IsOpen);
  EXPECT_TRUE(dev.Receiver().Opened());
  ASSERT_TRUE(WaitUntil([&] { return dev.Receiver().HasDataConnection(); }));
  remote.SendLine("7016; 2");
  ASSERT_TRUE(pump->Until([](const std::vector<Got>& g) { return g.back().Text == "7016; 2"; }));
  // One interruption message, then the data again.
  std::vector<std::string> texts;
  // Takes errors as well as reports, so that a second interruption message would break the
  // comparison.
  for (const auto& g : pump->All) texts.push_back(g.Text);
  const std::vector<std::string> expected = {"7016; 1", "TcpReceiver data transfer interrupted. Please wait...",
                                             "7016; 2"};
  EXPECT_EQ(texts, expected);
  const std::vector<std::string> requests = {"CONNECT", "TRYBABY", "CONNECT"};
  EXPECT_EQ(remote.Requests(), requests);
}

TEST_F(HeldRegistrationTest, ClosingCutsTheHeldRegistration) {
  FakeRemote remote;
  Pump* pump = nullptr;
  TZT_TcpDevice& dev = HoldRegistration(remote, pump);
  ExpectCloseCutsTheHold(remote, dev);  // the CONNECT is held
}

// Four TRYBABY requests closed unanswered end the transfer; the DISCONN of the
// close that follows is held by the remote server.
class HeldEndCloseTest : public HeldRegistrationTest {
 protected:
  // Leads the receiver through four failed TRYBABY requests up to the DISCONN that is held. The
  // clock steps are those of the test with the stopped remote server.
  TZT_TcpDevice& HoldEndClose(FakeRemote& remote, Pump*& pump) {
    UseClock();
    TTcpReceiverOptions options;
    options.AnswerTimeoutMs = 120000;
    TZT_TcpDevice& dev = OpenLive(remote.Port(), options);
    pump_ = std::make_unique<Pump>(dev);
    pump = pump_.get();
    remote.SendLine("7016; 1");
    EXPECT_TRUE(pump->UntilCount(1));
    remote.Try = FakeRemote::TryClose;
    // Can be set this early, as it holds only DISCONN and none is sent before the fourth failure.
    remote.HoldConnect("DISCONN");
    now_ += 10001;
    EXPECT_TRUE(pump->UntilError());
    for (uint32_t n = 1; n <= 4; ++n) {
      EXPECT_TRUE(WaitUntil([&] { return dev.Receiver().TryIsRunning() == 2; }));
      now_ += 10001;
      const size_t before = pump->All.size();
      // The first three failures give an entry at once. The fourth gives its entry only after the
      // held DISCONN is over, so waiting for it here would run to the time-out; one poll is enough
      // to start the close.
      if (n < 4) {
        EXPECT_TRUE(pump->Until([&](const std::vector<Got>& g) { return g.size() > before; }));
        now_ += 10001;
        pump->Once();  // the next TRYBABY
      } else {
        pump->Once();  // the transfer is over: the receiver closes on its recovery thread
      }
    }
    EXPECT_TRUE(remote.WaitHeld(30000));
    return dev;
  }
};

TEST_F(HeldEndCloseTest, PollsAnswerAtOnceWhileTheServerHoldsTheDisconnect) {
  FakeRemote remote;
  Pump* pump = nullptr;
  TZT_TcpDevice& dev = HoldEndClose(remote, pump);
  const size_t before = pump->All.size();
  for (int polls = 0; polls < 200; ++polls) {
    // Busy covers the closing on the recovery thread just as it covers a new registration.
    ASSERT_TRUE(dev.Busy());
    pump->Once();
  }
  EXPECT_TRUE(remote.WaitHeld(0)) << "the polls returned while the DISCONN was held";
  EXPECT_EQ(pump->All.size(), before);
  // The device counts as open until the recovery has finished, although the transfer is already
  // given up.
  EXPECT_TRUE(dev.IsOpen);

  remote.Release();
  // The final message comes only now, after the release, and closes the device with it.
  ASSERT_TRUE(pump->Until([&](const std::vector<Got>& g) { return g.size() > before; }));
  const Got& got = pump->All.back();
  // Here the remote server took the request and closed without an answer; with nobody listening
  // the code is ZT_Err_ConnectFailed.
  EXPECT_EQ(got.Result, ZT_Err_RequestFailed);
  EXPECT_EQ(got.Text, "TcpReceiver data transfer interrupted (4). Please check device and network. Connection "
                      "closed.");
  EXPECT_FALSE(dev.IsOpen);
  EXPECT_FALSE(dev.Receiver().Opened());
  EXPECT_EQ(remote.Count("TRYBABY"), 4);
  EXPECT_EQ(remote.Requests().back(), "DISCONN");
}

TEST_F(HeldEndCloseTest, ClosingCutsTheHeldDisconnect) {
  FakeRemote remote;
  Pump* pump = nullptr;
  TZT_TcpDevice& dev = HoldEndClose(remote, pump);
  ExpectCloseCutsTheHold(remote, dev);  // the DISCONN is held
}

TEST_F(ReceiverTest, OverlongLineEndsTheDataConnection) {
  FakeRemote remote;
  TZT_TcpDevice& dev = OpenLive(remote.Port());
  Pump pump(dev);
  remote.SendLine("7016; 1");
  // 64 * 1024 + 1 = 65537 characters, one more than a line may have.
  remote.SendLine(std::string(64 * 1024 + 1, 'y'));
  // Waits for the second error: the overlong line is reported first and the end of the connection
  // after it, so UntilError() would stop too early.
  ASSERT_TRUE(pump.Until([](const std::vector<Got>& g) {
    return !g.empty() && g.back().Result == ZT_Err_ServerDown;
  }));
  // Exactly the good line and two errors; nothing of the overlong line comes through as a report.
  ASSERT_EQ(pump.All.size(), 3u);
  EXPECT_EQ(pump.All[0].Text, "7016; 1");
  EXPECT_EQ(pump.All[1].Result, ZT_Err_ReceiveServerFailed);
  EXPECT_EQ(pump.All[1].Text.rfind("TcpReceiver.ServerExecuteLine: line longer than 65536 bytes", 0), 0u)
      << pump.All[1].Text;
  EXPECT_EQ(pump.All[2].Text, "TCP-Server has closed");
}

// ------------------------------------------------------------------- archive

class ArchiveTest : public ReceiverTest {
 protected:
  // All times lie on one fixed day, so that file names and limits do not depend on the day of the
  // run.
  static TDateTime At(int h, int m, int s = 0) { return EncodeDateTime({2026, 1, 1, h, m, s, 0}); }
  // Record data: length-prefixed lines.
  static std::string Lines(const std::vector<std::string>& lines) {
    std::string data;
    // One length byte allows lines of up to 255 characters; "a0" is stored as 02 61 30.
    for (const auto& l : lines) data += char(uint8_t(l.size())) + l;
    return data;
  }
  // Needs a started server for the archive path. Each file holds one hour, is named after it and
  // keeps the records in the order given.
  void WriteHour(TDateTime hour, const std::vector<TStoreDataRecord>& records) {
    const std::string folder = server_->ArchivePath() + "MeasuringData_Archive/";
    std::filesystem::create_directories(folder);
    std::ofstream f(folder + FormatArchiveTimeStamp(hour) + ".dat", std::ios::binary);
    for (const auto& r : records) f << EncodeStoreRecord(r);
  }
  // Call StartServer() first, as the port comes from there.
  TZT_TcpDevice& OpenArchive(TDateTime start, TDateTime end) {
    device_ = TZT_TcpDevice::CreateArchive(logId_, 0, nullptr, false, start, end, "127.0.0.1", port_);
    std::string error;
    EXPECT_TRUE(device_->OpenPort(error)) << error;
    return *device_;
  }
};

TEST_F(ArchiveTest, ReplayUpToTheEndTime) {
  StartServer();
  ASSERT_TRUE(server_->HasArchive());
  WriteHour(At(10, 0), {{At(10, 0), At(10, 1), Lines({"a0", "a1"})},
                        {At(10, 1), At(10, 2), Lines({"b0"})},
                        {At(10, 2), At(10, 3), Lines({"c0", "c1", "c2"})},
                        {At(10, 3), At(10, 4), Lines({"late"})}});
  // The end time is compared with the start of a record: the one from 10:02 still comes in full,
  // the one from 10:03 does not.
  TZT_TcpDevice& dev = OpenArchive(At(10, 0), At(10, 2));
  Pump pump(dev);
  // The end of the archive arrives as an error after the last report, so this wait collects the
  // whole replay.
  ASSERT_TRUE(pump.UntilError());
  const std::vector<std::string> expected = {"a0", "a1", "b0", "c0", "c1", "c2"};
  EXPECT_EQ(pump.Reports(), expected) << int(pump.All.back().Result) << " " << pump.All.back().Text;
  EXPECT_EQ(pump.All.back().Result, ZT_Err_EndOfFile);
  EXPECT_EQ(pump.All.back().Text, "End of archive data");
  EXPECT_FALSE(dev.IsOpen);
}

TEST_F(ArchiveTest, HourByHourAcrossAMissingHour) {
  UseLog();
  StartServer();
  // "early" is over by 10:01, well before the start at 10:30, and must be left out. No file is
  // written for 11:00, which the replay has to step over.
  WriteHour(At(10, 0), {{At(10, 0), At(10, 1), Lines({"early"})}, {At(10, 40), At(10, 41), Lines({"h10"})}});
  WriteHour(At(12, 0), {{At(12, 0), At(12, 1), Lines({"h12a"})},
                        {At(12, 20), At(12, 21), Lines({"h12b"})},
                        {At(12, 45), At(12, 46), Lines({"after"})}});
  // The end at 12:30 lets the record from 12:20 through and cuts off the one from 12:45.
  TZT_TcpDevice& dev = OpenArchive(At(10, 30), At(12, 30));
  Pump pump(dev);
  ASSERT_TRUE(pump.UntilError()) << LogText();
  const std::vector<std::string> expected = {"h10", "h12a", "h12b"};
  EXPECT_EQ(pump.Reports(), expected) << LogText();
  EXPECT_EQ(pump.All.back().Text, "End of archive data");
}

TEST_F(ArchiveTest, LargeRecordWaitsForRoomInsteadOfClearing) {
  StartServer();
  std::vector<std::string> lines;
  size_t bytes = 0;
  // Two and a half times the ring size, so the record cannot fit in at once. The + 1 below counts
  // each line's length byte.
  for (int i = 0; bytes < 5 * TCircularBuffer::kSize / 2; ++i) {
    // 8 digits and 192 letters make 200 characters, which fit the one length byte; the number
    // makes each line unique.
    lines.push_back(fmt::format("{:08}", i) + std::string(192, char('a' + i % 26)));
    bytes += lines.back().size() + 1;
  }
  // The record at 10:50 lies past the end at 10:30, so it must not follow the large one.
  WriteHour(At(10, 0), {{At(10, 0), At(10, 1), Lines(lines)}, {At(10, 50), At(10, 51), Lines({"after"})}});
  TZT_TcpDevice& dev = OpenArchive(At(10, 0), At(10, 30));
  Pump pump(dev);
  // The first request goes out; then the reader pauses, the ring fills and
  // the receiver waits for room.
  ASSERT_TRUE(WaitUntil([&] {
    // Polls only until the request for data is running.
    pump.Once();
    return dev.Receiver().GetDataIsRunning() != 0;
  }));
  // Nothing is read during this wait, so the ring can only fill up.
  ASSERT_TRUE(WaitUntil([&] { return dev.ReceiveBuffer->FreeSpace() < 10240; }));
  ASSERT_TRUE(pump.UntilError(30000));
  const auto reports = pump.Reports();
  // Equal size and order show that the receiver held data back and dropped none when the ring was
  // full.
  ASSERT_EQ(reports.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(reports[i], lines[i]) << i;
  EXPECT_EQ(pump.All.back().Text, "End of archive data");
  EXPECT_FALSE(dev.TakeReceiveBufferCleared());
}

}  // namespace
}  // namespace qmx
