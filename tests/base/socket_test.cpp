/*
 * Tests the TCP stream, the listener and the serial port against the real kernel, with loopback
 * connections and pseudo-terminals in place of devices. Pair joins a listener, its accepted server
 * end and a client, and many TCP tests write at one end and look at the other. Waiting calls take
 * a limit: kLong where the event is expected, 0 to ask about the present state, and kWaitForever
 * where Shutdown has to end the wait. Results come back as an IoStatus or as an IoError that
 * carries an errno value.
 */
#include "base/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "wait_until.h"

namespace qmx {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int kLong = 10000;  // generous wait for events that do happen

TEST(IPv4Text, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  };
  const Case cases[] = {
      {"127.0.0.1", true, 0x7F000001},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"192.168.001.010", true, 0xC0A8010A},
      {"256.0.0.1", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1..3.4", false, 0},
      {"1.2.3.", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"1.2.3.-4", false, 0},
      {"1.2.3.0004", false, 0},
      {"a.b.c.d", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    // No valid row expects this value, so a parse that reports success without storing its result
    // is caught. For a rejected text only the return value is checked.
    uint32_t v = 12345;
    EXPECT_EQ(ParseIPv4Address(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_EQ(FormatIPv4Address(0xC0A8010A), "192.168.1.10");
}

// A connected pair over loopback.
struct Pair {
  TcpListener listener;
  std::unique_ptr<TcpStream> server;
  TcpStream client;

  // Port 0 lets the system pick a free port, which Port() then hands to the client. One thread is
  // enough, because the kernel completes the connection in the listener's queue before Accept is
  // called.
  Pair() {
    listener.Listen("127.0.0.1", 0);
    client.Connect(kLoopback, listener.Port(), kLong);
    // The fatal ASSERT macros cannot be used in a constructor, so a failure here is recorded but
    // does not stop the test.
    EXPECT_EQ(listener.Accept(server, kLong), IoStatus::Ok);
  }
};

TEST(TcpSocket, ListenOnFreePortAndEndpoints) {
  Pair p;
  EXPECT_NE(p.listener.Port(), 0);
  EXPECT_EQ(p.listener.Address(), kLoopback);
  ASSERT_TRUE(p.server);
  EXPECT_EQ(p.server->PeerAddress(), kLoopback);
  EXPECT_EQ(p.server->PeerPort(), p.client.LocalPort());
  EXPECT_EQ(p.server->LocalPort(), p.listener.Port());
  EXPECT_EQ(p.client.PeerPort(), p.listener.Port());
}

TEST(TcpSocket, ReadLineSplitsBuffersAndStripsCr) {
  Pair p;
  std::string line;
  // The first read has to take "abc" and keep "de" for later. The read that times out must not
  // lose it, so that the next "f\n" completes "def".
  p.client.WriteAll("abc\r\nde");
  ASSERT_EQ(p.server->ReadLine(line, 100, kLong), IoStatus::Ok);
  EXPECT_EQ(line, "abc");
  // The partial line waits for the rest; a poll with no wait times out.
  EXPECT_EQ(p.server->ReadLine(line, 100, 0), IoStatus::Timeout);
  p.client.WriteAll("f\n\nx\ry\r\n");
  ASSERT_EQ(p.server->ReadLine(line, 100, kLong), IoStatus::Ok);
  EXPECT_EQ(line, "def");
  ASSERT_EQ(p.server->ReadLine(line, 100, kLong), IoStatus::Ok);
  EXPECT_EQ(line, "");
  ASSERT_EQ(p.server->ReadLine(line, 100, kLong), IoStatus::Ok);
  EXPECT_EQ(line, "x\ry");  // only a CR right before the LF is removed
}

TEST(TcpSocket, ManyLinesAcrossChunksKeepOrder) {
  Pair p;
  std::string all;
  for (int i = 0; i < 20000; ++i) all += std::to_string(i) + (i % 3 ? "\r\n" : "\n");
  // The text is about 122,000 bytes, so the write may block until the reader makes room. It
  // therefore needs a thread of its own.
  auto writer = std::async(std::launch::async, [&] { p.client.WriteAll(all); });
  std::string line;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(p.server->ReadLine(line, 100, kLong), IoStatus::Ok);
    ASSERT_EQ(line, std::to_string(i));
    if (i == 10000) {  // mixed reads share the buffer
      p.client.WriteAll("");
      char c = 0;
      // The next line is "10001". ReadExact takes its '1', ReadLine returns the remaining "0001",
      // and i is set to 10001 so that the loop goes on with 10002.
      ASSERT_EQ(p.server->ReadExact(&c, 1, kLong), IoStatus::Ok);
      ASSERT_EQ(c, '1');
      ASSERT_EQ(p.server->ReadLine(line, 100, kLong), IoStatus::Ok);
      ASSERT_EQ(line, "0001");
      i = 10001;
    }
  }
  writer.get();
}

// The cap of 8 counts the text without its line end: eight letters and CRLF pass, nine fail with
// either ending. Fifty letters with no line end must give TooLong and not Timeout.
TEST(TcpSocket, ReadLineLengthCap) {
  struct Case {
    std::string sent;
    IoStatus status;
  };
  const Case cases[] = {
      {std::string(8, 'a') + "\r\n", IoStatus::Ok},
      {std::string(8, 'a') + "\n", IoStatus::Ok},
      {std::string(9, 'a') + "\n", IoStatus::TooLong},
      {std::string(9, 'a') + "\r\n", IoStatus::TooLong},
      {std::string(50, 'a'), IoStatus::TooLong},  // no line end at all
  };
  for (const auto& c : cases) {
    // A new connection for each row, so that bytes left over from a rejected line cannot reach the
    // next row.
    Pair p;
    p.client.WriteAll(c.sent);
    std::string line;
    EXPECT_EQ(p.server->ReadLine(line, 8, kLong), c.status) << c.sent;
  }
}

TEST(TcpSocket, PeerCloseGivesClosedAfterBufferedData) {
  Pair p;
  p.client.WriteAll("last\n");
  p.client.Close();
  std::string line;
  EXPECT_EQ(p.server->ReadLine(line, 100, kLong), IoStatus::Ok);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(p.server->ReadLine(line, 100, kLong), IoStatus::Closed);
}

TEST(TcpSocket, ReadExactAndReadSome) {
  Pair p;
  // The explicit length keeps the zero byte, which would otherwise end the text.
  p.client.WriteAll(std::string("\x01\x02\x00", 3));
  p.client.WriteAll(std::string("\x04\x05\x06", 3));
  char buf[4] = {};
  // Four bytes need both writes: three from the first and 0x04 from the second. The last two stay
  // for ReadSome, which returns although its limit of 100 is not reached.
  ASSERT_EQ(p.server->ReadExact(buf, 4, kLong), IoStatus::Ok);
  EXPECT_EQ(std::string(buf, 4), std::string("\x01\x02\x00\x04", 4));
  std::string rest;
  ASSERT_EQ(p.server->ReadSome(rest, 100, kLong), IoStatus::Ok);
  EXPECT_EQ(rest, "\x05\x06");
  EXPECT_EQ(p.server->ReadExact(buf, 1, 0), IoStatus::Timeout);
}

TEST(TcpSocket, AcceptWithoutClientTimesOut) {
  TcpListener l;
  l.Listen("127.0.0.1", 0);
  std::unique_ptr<TcpStream> s;
  EXPECT_EQ(l.Accept(s, 0), IoStatus::Timeout);
  EXPECT_FALSE(s);
}

TEST(TcpSocket, ListenRejectsBadAddressAndBusyPort) {
  TcpListener a;
  // Three parts are not an address. The failed call must leave the listener usable, since the next
  // line listens with it.
  EXPECT_THROW(a.Listen("127.0.0", 0), IoError);
  a.Listen("127.0.0.1", 0);
  TcpListener b;
  try {
    b.Listen("127.0.0.1", a.Port());
    FAIL() << "second bind succeeded";
  } catch (const IoError& e) {
    EXPECT_EQ(e.Code(), EADDRINUSE);
  }
}

TEST(TcpSocket, ConnectToClosedPortIsRefused) {
  // The listener in the inner block gets a free port and gives it up when it is destroyed, which
  // leaves a port number that nobody is expected to listen on.
  uint16_t port = 0;
  {
    TcpListener l;
    l.Listen("127.0.0.1", 0);
    port = l.Port();
  }
  TcpStream s;
  try {
    s.Connect("127.0.0.1", port, kLong);
    FAIL() << "connect succeeded";
  } catch (const IoError& e) {
    EXPECT_EQ(e.Code(), ECONNREFUSED);
  }
  EXPECT_FALSE(s.IsConnected());
}

// Shutdown from another thread ends a wait that would otherwise last forever.
TEST(TcpSocket, ShutdownWakesBlockedWaits) {
  {
    // Shutdown may run before or after the other thread starts to wait. Both orders must give the
    // same result, so the request has to be remembered and not only wake a current waiter.
    TcpListener l;
    l.Listen("127.0.0.1", 0);
    auto f = std::async(std::launch::async, [&] {
      std::unique_ptr<TcpStream> s;
      return l.Accept(s, kWaitForever);
    });
    l.Shutdown();
    EXPECT_EQ(f.get(), IoStatus::Shutdown);
  }
  {
    Pair p;
    auto f = std::async(std::launch::async, [&] {
      std::string line;
      return p.server->ReadLine(line, 100, kWaitForever);
    });
    p.server->Shutdown();
    EXPECT_EQ(f.get(), IoStatus::Shutdown);
    // The peer sees the end of the connection.
    std::string line;
    EXPECT_EQ(p.client.ReadLine(line, 100, kLong), IoStatus::Closed);
  }
}

// The writing side learns that its reader went away without reading from it.
TEST(TcpSocket, PeerClosedSeesEndWithoutReading) {
  // A close needs a moment to reach the other end, so the state is polled instead of being asked
  // once.
  auto closedWithin = [](TcpStream& s) { return test::WaitUntil([&] { return s.PeerClosed(); }); };
  {
    Pair p;
    EXPECT_FALSE(p.server->PeerClosed());
    p.client.WriteAll("unread bytes are not an end\r\n");
    std::string some;
    // Only one byte is taken and the rest stays unread, so PeerClosed has to tell waiting data
    // from the end of the stream.
    ASSERT_EQ(p.server->ReadSome(some, 1, kLong), IoStatus::Ok);  // the bytes have arrived
    EXPECT_FALSE(p.server->PeerClosed());
    p.client.Close();
    EXPECT_TRUE(closedWithin(*p.server));
  }
  {
    Pair p;
    p.server->Shutdown();  // our own end counts as well
    EXPECT_TRUE(closedWithin(*p.server));
    p.server->Close();
    EXPECT_TRUE(p.server->PeerClosed());
  }
}

TEST(TcpSocket, ListenerWaitShutdown) {
  TcpListener l;
  l.Listen("127.0.0.1", 0);
  EXPECT_FALSE(l.WaitShutdown(0));
  auto f = std::async(std::launch::async, [&] { return l.WaitShutdown(kWaitForever); });
  l.Shutdown();
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(l.WaitShutdown(0));
}

TEST(TcpSocket, WriteToStalledPeerTimesOutOrIsCancelled) {
  const std::string chunk(1 << 16, 'x');
  {
    Pair p;  // the server side never reads
    // With a limit of 0, WriteAll throws ETIMEDOUT once the buffers take no more. 4096 chunks of
    // 65536 bytes are 256 MiB, meant to be more than they can hold.
    p.client.SetSendTimeout(0);
    try {
      for (int i = 0; i < 4096; ++i) p.client.WriteAll(chunk);
      FAIL() << "socket buffers never filled";
    } catch (const IoError& e) {
      EXPECT_EQ(e.Code(), ETIMEDOUT);
    }
  }
  {
    Pair p;
    // Without a time limit, only Shutdown can end the blocked write. The thread returns the error
    // code, or 0 if everything was written, which the check below rejects.
    p.client.SetSendTimeout(kWaitForever);
    auto f = std::async(std::launch::async, [&] {
      try {
        for (int i = 0; i < 4096; ++i) p.client.WriteAll(chunk);
      } catch (const IoError& e) {
        return e.Code();
      }
      return 0;
    });
    p.client.Shutdown();
    EXPECT_NE(f.get(), 0);
  }
}

// ---------------------------------------------------------------- serial port

class PseudoTerminal : public ::testing::Test {
 protected:
  // Opens the master end and gets the path of its slave end, which the tests open as their serial
  // port. grantpt and unlockpt have to come before the slave is opened. If a step fails, the test
  // body is skipped, but TearDown still runs.
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    char name[128];
    ASSERT_EQ(::ptsname_r(master_, name, sizeof name), 0);
    slave_ = name;
  }
  void TearDown() override {
    // -1 means there is nothing to close: the open failed, or the test has closed the master
    // itself.
    if (master_ >= 0) ::close(master_);
  }
  // Collects at least n bytes from the master end. A timeout, an error or a hang-up ends the loop
  // early, so the caller gets a short text instead of a test that hangs.
  std::string ReadMaster(size_t n) {
    std::string out;
    char buf[256];
    while (out.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, kLong) <= 0) break;
      const ssize_t r = ::read(master_, buf, sizeof buf);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  int master_ = -1;
  std::string slave_;
};

TEST_F(PseudoTerminal, RawBytesPassUnchangedBothWays) {
  SerialPort port;
  port.Open(slave_, 115200);
  ASSERT_TRUE(port.IsOpen());
  // Control characters, CR, LF, XON/XOFF and high bytes must not be touched.
  const std::string in("\x03\r\n\x11\x13\x7f\xff\x00z", 9);
  ASSERT_EQ(::write(master_, in.data(), in.size()), static_cast<ssize_t>(in.size()));
  std::string got;
  // Read adds to got and may deliver only part of the bytes, so the loop runs until the full
  // number has arrived.
  while (got.size() < in.size()) {
    ASSERT_EQ(port.Read(got, 100, kLong), IoStatus::Ok);
  }
  EXPECT_EQ(got, in);

  // A terminal that processes its output would turn LF into CR LF; here five bytes must arrive as
  // the same five.
  const std::string out("a\nb\r\x04", 5);
  port.Write(out, kLong);
  EXPECT_EQ(ReadMaster(out.size()), out);
}

TEST_F(PseudoTerminal, ReadTimeoutShutdownAndErrors) {
  SerialPort port;
  port.Open(slave_, 9600);
  std::string got;
  EXPECT_EQ(port.Read(got, 10, 0), IoStatus::Timeout);
  auto f = std::async(std::launch::async, [&] {
    std::string s;
    return port.Read(s, 10, kWaitForever);
  });
  port.Shutdown();
  EXPECT_EQ(f.get(), IoStatus::Shutdown);

  SerialPort bad;
  try {
    // 12345 is no standard baud rate. The refusal must not stop the same object from being tried
    // again below.
    bad.Open(slave_, 12345);
    FAIL() << "odd baud rate accepted";
  } catch (const IoError& e) {
    EXPECT_EQ(e.Code(), EINVAL);
  }
  try {
    bad.Open("/nonexistent/ttyX", 115200);
    FAIL() << "missing device opened";
  } catch (const IoError& e) {
    EXPECT_EQ(e.Code(), ENOENT);
  }
  EXPECT_FALSE(bad.IsOpen());
}

TEST_F(PseudoTerminal, HangUpEndsRead) {
  SerialPort port;
  port.Open(slave_, 115200);
  ::close(master_);
  // Keeps TearDown from closing the same descriptor number again. Closing the master hangs up the
  // slave, which Read has to report as Closed.
  master_ = -1;
  std::string got;
  EXPECT_EQ(port.Read(got, 10, kLong), IoStatus::Closed);
}

TEST_F(PseudoTerminal, RtsIsBestEffortAndDrainIsBounded) {
  SerialPort port;
  EXPECT_FALSE(port.SetRts(true));  // not open
  EXPECT_EQ(port.LastErrorCode(), EBADF);
  port.Open(slave_, 115200);
  EXPECT_FALSE(port.SetRts(true));  // a pseudo-terminal has no modem lines
  EXPECT_EQ(port.LastErrorCode(), ENOTTY);
  port.Write("abc", kLong);
  EXPECT_TRUE(port.Drain(kLong));
  EXPECT_EQ(ReadMaster(3), "abc");
  port.Close();
  // A closed port has nothing left to send, so Drain succeeds even without a wait.
  EXPECT_TRUE(port.Drain(0));
}

}  // namespace
}  // namespace qmx
