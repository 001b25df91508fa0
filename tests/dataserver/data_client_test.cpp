/*
 * Checks the client that pushes lines and archive records over TCP to a receiver, together with
 * its text helpers. StartData connects and sends the authentication line; after that SendData and
 * SendArchiv fill a queue that a writer empties to the socket, and StopData or Shutdown ends the
 * stream. The two senders behave differently when the receiver is slow: a full queue makes
 * SendData fail the client at once, while SendArchiv waits for room. The receiving side is a
 * DataEndpoint that reads late or not at all.
 */
#include "dataserver/data_client.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/logger.h"
#include "dataserver/loopback_peer.h"
#include "wait_until.h"

namespace qmx {
namespace {

using test::DataEndpoint;
using test::kLoopback;

TEST(DateTimePattern, Table) {
  // The fields all differ, so a pattern letter that picks the wrong one shows up in the text.
  const TDateTime t = EncodeDateTime({2026, 3, 4, 5, 6, 7, 89});
  struct Case {
    const char* pattern;
    const char* text;
  };
  // "mm" means minutes after an hour and month elsewhere: "hh:mm" gives 05:06, while "yy-m-d"
  // gives 26-3-4. Single letters drop leading zeros, quoted text is copied without its quotes, and
  // other characters pass through.
  const Case cases[] = {
      {"hh:nn:ss", "05:06:07"},
      {"hh:mm:ss.zzz", "05:06:07.089"},
      {"h:n:s.z", "5:6:7.89"},
      {"YYYYMMDD_HHmmss", "20260304_050607"},
      {"yy-m-d", "26-3-4"},
      {"dd.mm.yyyy", "04.03.2026"},
      {"\"at\" hh 'h'", "at 05 h"},
      {"", ""},
      {"T+", "T+"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTimePattern(c.pattern, t), c.text) << c.pattern;
}

TEST(DataClientTexts, SocketErrorsAndKinds) {
  EXPECT_EQ(SocketErrorText(101, "x"), "No connection to network");
  EXPECT_EQ(SocketErrorText(110, "x"), "No connection to data server");
  EXPECT_EQ(SocketErrorText(113, "x"), "No connection to data server");
  // CR and LF each become a blank, which keeps the message on one log line and explains the two
  // blanks.
  EXPECT_EQ(SocketErrorText(111, "refused\r\nline"), "SocketError(111): refused  line");
  struct Case {
    uint8_t kind;
    const char* name;
  };
  // Kinds without a name are shown as two hex digits: 24 becomes "18" and 0 becomes "00".
  for (const Case& c : {Case{7, "all Reports"}, Case{16, "PHASELOG"}, Case{21, "PHASEPREDECESSORLOG"},
                        Case{23, "USERLOG2"}, Case{255, "FF"}, Case{24, "18"}, Case{0, "00"}}) {
    EXPECT_EQ(DataClientKindName(c.kind), c.name) << int(c.kind);
  }
  TTcpDataClient c(-1, "127.0.0.1", kLoopback, 5000, 255, false, "");
  EXPECT_EQ(c.ToString(), "TcpDataClient: Peer=127.0.0.1:5000, Mode=FF");
}

TEST(DataClient, WritesAuthThenLinesThenStops) {
  test::TTempDir dir;
  const int32_t log = NewLogger();
  LogSetFileName(log, dir.Path() + "client.log");
  DataEndpoint e;
  TTcpDataClient c(log, "127.0.0.1", kLoopback, e.Port(), 7, false, "");
  std::string answer;
  // Connecting succeeds before the endpoint calls Accept, because the listening socket completes
  // the handshake by itself.
  ASSERT_EQ(c.StartData("abcdefghijklmnopqr", answer), ZT_No_Err);
  EXPECT_EQ(answer, "OK");
  ASSERT_TRUE(e.Accept());
  EXPECT_EQ(c.SendData("one"), ZT_No_Err);
  EXPECT_EQ(c.SendData(""), ZT_No_Err);  // nothing to write
  EXPECT_EQ(c.SendArchiv({1.0, 2.0, "rec"}), ZT_No_Err);
  EXPECT_EQ(e.ReadLine(), "abcdefghijklmnopqr");
  EXPECT_EQ(e.ReadLine(), "one");
  const std::string rec = EncodeStoreRecord({1.0, 2.0, "rec"});
  // A record goes out raw, without a line end. Reading exactly its size right after "one" also
  // shows that the empty line sent nothing.
  EXPECT_EQ(e.ReadBytes(rec.size()), rec);
  EXPECT_EQ(c.StopData(answer), ZT_No_Err);
  EXPECT_EQ(answer, "OK");
  EXPECT_EQ(e.ReadLine(), "<Closed>");
  EXPECT_EQ(c.SendData("after"), ZT_No_Err);  // ignored, nothing queued
  EXPECT_EQ(c.SendArchiv({EncodeDateTime({2026, 1, 2, 3, 4, 5, 0}), 2.0, "late"}), ZT_No_Err);
  EXPECT_EQ(c.QueueCount(), 0);
  // The name has to be fetched before the next line clears it.
  const std::string name = LogGetFileName(log);
  LogSetFileName(log, "");
  LogFlush();  // what the loggers were handed is written
  std::ifstream f(name);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Send already terminated, ignore data=after"), std::string::npos) << text;
  EXPECT_NE(text.find("Send already terminated, ignore rec=2026-01-02 03:04:05"), std::string::npos);
  EXPECT_EQ(text.find("abcdefghijklmnopqr"), std::string::npos);  // the authentication line is never logged
}

TEST(DataClient, OverflowFailsClientAtOnceAndNeverBlocks) {
  DataEndpoint e;  // never reads
  TDataClientLimits limits;
  limits.maxQueueItems = 50;
  limits.maxQueueBytes = 1 << 20;
  TTcpDataClient c(-1, "127.0.0.1", kLoopback, e.Port(), 7, false, "", limits);
  std::string answer;
  ASSERT_EQ(c.StartData("auth", answer), ZT_No_Err);
  ASSERT_TRUE(e.Accept());
  const std::string pad(1000, 'p');
  ZT_Result rc = ZT_No_Err;
  int sent = 0;
  // The counter includes the failing call, so at least one counted line never reaches the receiver
  // and n stays below sent.
  for (; sent < 100000 && rc == ZT_No_Err; ++sent) rc = c.SendData(fmt::format("{};{}", sent, pad));
  EXPECT_EQ(rc, ZT_WriteError);
  EXPECT_TRUE(c.Failed());
  EXPECT_FALSE(c.ErrorText().empty());
  EXPECT_EQ(c.SendData("later"), ZT_WriteError);  // stays failed
  EXPECT_EQ(c.QueueCount(), 0);
  // The receiver sees a gapless prefix and then the end of the stream.
  EXPECT_EQ(e.ReadLine(), "auth");
  int n = 0;
  std::string line;
  while (e.ReadLineStatus(line) == IoStatus::Ok) ASSERT_EQ(line, fmt::format("{};{}", n++, pad));
  EXPECT_LT(n, sent);
  // The reason stays the overflow, not the write it cut short.
  EXPECT_EQ(c.StopData(answer), ZT_No_Err);
  EXPECT_EQ(c.ErrorText().rfind("queue overflow", 0), 0u) << c.ErrorText();
}

TEST(DataClient, StalledReaderIsDroppedWithSendTimeOutReason) {
  test::TTempDir dir;
  const int32_t log = NewLogger();
  LogSetFileName(log, dir.Path() + "stalled.log");
  DataEndpoint e;  // accepts, then stops reading
  TDataClientLimits limits;
  // These limits keep an overflow from coming first: 100,000 lines of at most 1,006 bytes are
  // about 101 million bytes, well below 256 MiB. That leaves the 300 ms send time-out as the
  // reason.
  limits.maxQueueItems = 1'000'000;
  limits.maxQueueBytes = 256u << 20;
  limits.sendTimeoutMs = 300;
  TTcpDataClient c(log, "127.0.0.1", kLoopback, e.Port(), 7, false, "", limits);
  std::string answer;
  ASSERT_EQ(c.StartData("auth", answer), ZT_No_Err);
  ASSERT_TRUE(e.Accept());
  const std::string pad(1000, 'p');
  // Lines go on until the writer gives up: the socket buffers fill, then a
  // write waits for the send time-out.
  int sent = 0;
  // Each pass tops the queue up to 100 waiting lines, so the writer has work until it gives up.
  ASSERT_TRUE(test::WaitUntil([&] {
    while (c.QueueCount() < 100 && sent < 100'000) c.SendData(fmt::format("{};{}", sent++, pad));
    return c.Failed();
  }));
  EXPECT_EQ(c.ErrorText(), "Client stopped reading (send time-out after 300 ms)");
  EXPECT_EQ(c.StopData(answer), ZT_No_Err);
  const std::string name = LogGetFileName(log);
  LogSetFileName(log, "");
  LogFlush();  // what the loggers were handed is written
  std::ifstream f(name);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("ERROR: TClientThread[127.0.0.1:" + std::to_string(e.Port()) +
                      "].WriteLn failed: Client stopped reading (send time-out after 300 ms)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("No connection to data server"), std::string::npos);
}

TEST(DataClient, StopWakesArchiveSenderWaitingForRoom) {
  DataEndpoint e;  // never reads
  TDataClientLimits limits;
  limits.maxQueueItems = 2;
  // Without a time-out, Shutdown is what can release the waiting sender. It may come before,
  // during or between SendArchiv calls, and all 200 must still return.
  limits.sendTimeoutMs = kWaitForever;
  TTcpDataClient c(-1, "127.0.0.1", kLoopback, e.Port(), 255, false, "", limits);
  std::string answer;
  ASSERT_EQ(c.StartData("auth", answer), ZT_No_Err);
  ASSERT_TRUE(e.Accept());
  std::atomic<bool> done{false};
  std::thread sender([&] {
    const TStoreDataRecord big{1, 2, std::string(100000, 'r')};
    for (int i = 0; i < 200; ++i) c.SendArchiv(big);  // blocks once buffers and queue are full
    done = true;
  });
  c.Shutdown();
  sender.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace qmx
