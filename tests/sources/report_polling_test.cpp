// Report polling: kept-back reports, synthesised buffer reports, failures
// reported once, fatal failures that close, and the per-second check.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "sources/scripted_device.h"
#include "sources/source_devices.h"
#include "sources/source_item.h"
#include "wait_until.h"

namespace qmx {
namespace {

// A source item owns a scripted device, and the tests check the text, the result and the decoder
// state that each GetReport call leaves. A test installs the device, queues the outcomes of its
// reads in order with Script, and then polls. One poll need not match one read: a report or a
// failure text may be held for the next call, and a repeated failure is swallowed. The last two
// tests need no device: they set the decoder state by hand and call the per-second check directly.
// The bytes here are the ones that the polls deliver as "7015; 5".
const std::string kStamp5 = Bytes({0x70, 0x15, 0, 0, 0, 5});

class PollingTest : public ::testing::Test {
 protected:
  // The item takes ownership and device_ only borrows, so the pointer is valid until the item
  // closes or replaces its device. Calling this again swaps in a fresh device while the item keeps
  // its decoder state.
  void Install(TZT_DeviceType type) {
    auto d = std::make_unique<TScriptedDevice>(type);
    std::string e;
    d->OpenPort(e);
    device_ = d.get();
    item_.SetActualDevice(std::move(d));
  }
  std::string Poll(ZT_Result expected = ZT_No_Err) {
    std::string text;
    int64_t time = 0;
    EXPECT_EQ(item_.GetReport(text, time), expected);
    return text;
  }

  // No test touches these two by name. Declared before item_, they are destroyed after it.
  TScriptedRoutine usb_{TZT_ReportRoutine::USB};
  TScriptedRoutine tcpArchive_{TZT_ReportRoutine::TCPArchive};
  TSourceItem item_{1, nullptr, false};
  TScriptedDevice* device_ = nullptr;
};

TEST_F(PollingTest, BufferClearDeliversA7022AndKeepsTheReportForTheNextCall) {
  Install(ZT_CDC);
  device_->Script(kStamp5);
  item_.DecoderState().MeasurementCounter = 4;
  // The flag is set while the stamp is still unread. The first poll answers with the 7022 line,
  // moves the count of 4 to CounterBeforeClear and starts again at 0; the second delivers the
  // stamp, and the third shows that neither is repeated.
  item_.WithDevice([](TZT_BaseDevice&, TZT_ReportDevice& r) { r.BufferCleared = true; });
  EXPECT_EQ(Poll(), "7022; Buffer cleared");
  EXPECT_EQ(item_.DecoderState().CounterBeforeClear, 4);
  EXPECT_EQ(item_.DecoderState().MeasurementCounter, 0);
  EXPECT_EQ(Poll(), "7015; 5");
  EXPECT_EQ(Poll(), "");
}

TEST_F(PollingTest, OverflowBecomesA7F23Line) {
  Install(ZT_CDC);
  // The poll below expects ZT_No_Err: the overflow reaches the caller as an ordinary report line,
  // and the reader's own text is not passed on.
  device_->Script(ZT_Err_ReceiveBufferOverflow, "receive buffer overflow");
  EXPECT_EQ(Poll(), "7F23; Buffer cleared after buffer overflow");
}

TEST_F(PollingTest, AFailureIsReportedOnceUntilAReportArrives) {
  Install(ZT_CDC);
  device_->Script(ZT_DeviceNotConnected, "gone");
  // The repeated failure gives an empty text and no error. The stamp after it ends the silence, so
  // the same failure is told again by the fourth poll.
  device_->Script(ZT_DeviceNotConnected, "gone");
  device_->Script(kStamp5);
  device_->Script(ZT_DeviceNotConnected, "gone");
  EXPECT_EQ(Poll(ZT_DeviceNotConnected), "No connection to USB device. Please check connector");
  EXPECT_TRUE(item_.IsOpen()) << "a USB counter is retried";
  EXPECT_EQ(Poll(), "");
  EXPECT_EQ(Poll(), "7015; 5");
  EXPECT_EQ(Poll(ZT_DeviceNotConnected), "No connection to USB device. Please check connector");
}

struct FailureCase {
  ZT_Result result;
  std::string text;
  bool closes;
};

TEST_F(PollingTest, FailureTable) {
  const FailureCase cases[] = {
      {ZT_Err_ServerDown, "No connection to server. Please check if server is running", true},
      {ZT_WriteError, "No connection to device. Port closed", true},
      {ZT_HardwareFault, "reader text Connection closed", true},
      {ZT_DeviceNotConnected, "No connection to device. Port closed", true},
      {ZT_Err_Disconnected, "No connection to device. Port closed", true},
      {ZT_Err_Reconnected, "reader text", false},
      {ZT_Err_BadFormat, "reader text", false},
      {ZT_Err_EndOfFile, "reader text", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ResultCodeName(c.result));
    Install(ZT_TCP_Archive);
    // All rows share one item, and a failure is told only once. Two neighbouring rows expect the
    // same "Port closed" text, so the memory of the last one is cleared for each row.
    item_.LastErrorReport.clear();
    // Both flags start opposite to what a reconnect must leave, so the checks at the end of the
    // loop see a real change.
    item_.DecoderState().FirstCheckFlag = false;
    item_.DecoderState().HMVDataReceived = true;
    device_->Script(c.result, "reader text");
    std::atomic<bool> closedByThePoll{false};
    // The thread id is taken here, on the polling thread, and compared with the thread that later
    // runs the close.
    device_->OnClose = [&closedByThePoll, poller = std::this_thread::get_id()] {
      if (std::this_thread::get_id() == poller) closedByThePoll = true;
    };
    EXPECT_EQ(Poll(c.result), c.text);
    if (c.closes) {
      // The source's worker closes; the connection is not read meanwhile.
      device_ = nullptr;
      // The worker may already have destroyed the device, so it is reached through the item and
      // not through device_. The stamp queued here must not come out of the next poll.
      item_.WithDevice([](TZT_BaseDevice& d, TZT_ReportDevice&) { static_cast<TScriptedDevice&>(d).Script(kStamp5); });
      EXPECT_EQ(Poll(), "");
      EXPECT_TRUE(test::WaitUntil([&] { return !item_.IsOpen(); })) << "not closed";
      EXPECT_FALSE(closedByThePoll.load()) << "the poll closed the connection";
    } else {
      EXPECT_TRUE(item_.IsOpen());
    }
    if (c.result == ZT_Err_Reconnected) {
      EXPECT_TRUE(item_.DecoderState().FirstCheckFlag);
      EXPECT_FALSE(item_.DecoderState().HMVDataReceived);
    }
  }
}

TEST_F(PollingTest, ReadExceptionIsLoggedAndGivesNothing) {
  Install(ZT_CDC);
  device_->ThrowOnRead = true;
  // The exception must not leave GetReport: the caller sees no error and no text, and the
  // connection stays open.
  EXPECT_EQ(Poll(), "");
  EXPECT_TRUE(item_.IsOpen());
}

TEST_F(PollingTest, ClosedConnectionIsNotPolledUnlessItWaitsForRecovery) {
  Install(ZT_CDC);
  device_->Script(kStamp5);
  device_->IsOpen = false;
  EXPECT_EQ(Poll(), "");
  // The stamp is still queued, which shows that the closed device was not read at all, not merely
  // that its report was dropped.
  ASSERT_EQ(device_->Outcomes.size(), 1u);
  ModifySourceDeviceFactories([](TSourceDeviceFactories& f) { f.RecoverNeeded = [](TZT_BaseDevice&) { return true; }; });
  EXPECT_EQ(Poll(), "7015; 5");
  // The replaced factory outlives this test and the fixture has no TearDown, so it is put back
  // here.
  ResetSourceDeviceFactories();
}

TEST_F(PollingTest, RateFailureOfATimeStampIsDeliveredByTheNextCall) {
  Install(ZT_CDC);
  TDecoderState& st = item_.DecoderState();
  st.FirstDataReceived = true;
  st.FirstTimestampReceived = true;
  st.FirstCheckFlag = false;
  st.DataHeader = 0x0600;  // 100 ms gate: 10 measurements per second
  st.LastTimestampCode = 0x0600;
  // The header's upper byte is gate index 6, which asks for 10 measurements per second, so 9 is
  // one too few when the first stamp arrives. That stamp is still delivered, and the failure text
  // waits in ProcessStringReceived_ASCII for the next call.
  st.MeasurementCounter = 9;
  device_->Script(kStamp5);
  device_->Script(kStamp5);
  EXPECT_EQ(Poll(), "7015; 5");
  EXPECT_EQ(item_.ProcessStringReceived_ASCII, "7F22: Measurement missing: expected 10, found 9");
  EXPECT_EQ(Poll(), "7F22: Measurement missing: expected 10, found 9");
  EXPECT_EQ(device_->Outcomes.size(), 1u) << "the kept text comes before the next read";
}

TEST_F(PollingTest, TextConnectionsDeliverTheirLinesAsTheyAre) {
  TScriptedRoutine tcp(TZT_ReportRoutine::TCP);
  Install(ZT_TCP_Device);
  // Set after the device is installed, and it must still take effect: the scripted points come out
  // as commas.
  item_.SetDecimalSeparator(',');
  device_->Script("0900;     10000.5;     20000.25");
  device_->Script(ZT_Err_ServerDown, "server gone");
  EXPECT_EQ(Poll(), "0900;     10000,5;     20000,25") << "the source's own decimal separator";
  EXPECT_EQ(item_.DecoderState().DataHeader, 0x0900);
  EXPECT_TRUE(item_.DecoderState().FirstDataReceived);
  EXPECT_EQ(Poll(ZT_Err_ServerDown), "server gone") << "no failure table for text connections";
  EXPECT_TRUE(item_.IsOpen());
}

TEST_F(PollingTest, SetDecimalSeparatorTakesOnlyPointOrComma) {
  item_.SetDecimalSeparator(',');
  EXPECT_EQ(item_.GetDecimalSeparator(), ',');
  item_.SetDecimalSeparator(';');
  EXPECT_EQ(item_.GetDecimalSeparator(), ',');
  // The separator chosen earlier reaches a device installed later. The thousand separator becomes
  // the point, so the two stay different.
  Install(ZT_CDC);
  EXPECT_EQ(device_->FormatSettings.DecimalSeparator, ',');
  EXPECT_EQ(device_->FormatSettings.ThousandSeparator, '.');
}

// ---- per-second check ----------------------------------------------------------------------

struct CheckCase {
  const char* what;
  int code;
  int index;  // gate-interval index in the header
  int found;
  // The time stamps counted before the call, from which the answer's time follows: 2 stamps of
  // 0x7015 read as 2s, 12 stamps of 0x7016 as 1.2s.
  uint32_t count;
  bool firstCheck;
  int lastCode;
  std::string answer;
  uint32_t countAfter;
  bool firstCheckAfter;
};

// Expected counts are the stamp interval divided by the gate: 1 s by 100 ms gives 10, and 100 ms
// by 10 ms also gives 10. With a gate longer than the interval, one measurement is due after
// several stamps, so a 2 s gate with none found after 1 s is no failure and its count stays at 1.
TEST(CheckDataPerSecondCounter, Table) {
  const CheckCase cases[] = {
      {"100 ms gate, 9 found", 0x7015, 6, 9, 0, false, 0x0600, "7F22: Measurement missing: expected 10, found 9", 0,
       false},
      {"100 ms gate, 11 found", 0x7015, 6, 11, 0, false, 0x0600, "7F22: Timestamp missing: expected 10, found 11", 0,
       false},
      {"100 ms gate, 10 found", 0x7015, 6, 10, 3, false, 0x0600, "", 0, false},
      {"1 ms gate, 1000 found", 0x7015, 0, 1000, 0, false, 0x0000, "", 0, false},
      {"1 ms gate, 999 found", 0x7015, 0, 999, 0, false, 0x0000, "7F22: Measurement missing: expected 1000, found 999",
       0, false},
      {"2 s gate, 1 found after 2", 0x7015, 10, 1, 2, false, 0x0A00, "", 0, false},
      {"2 s gate, 1 found after 1", 0x7015, 10, 1, 1, false, 0x0A00,
       "7F22: Timestamp missing: 1 measurements found after 1s", 0, false},
      {"2 s gate, none yet", 0x7015, 10, 0, 1, false, 0x0A00, "", 1, false},
      {"2 s gate, 2 found", 0x7015, 10, 2, 2, false, 0x0A00, "7F22: Measurement missing: expected 1, found 2 after 2s",
       0, false},
      {"100 ms stamps, 10 ms gate", 0x7016, 3, 10, 0, false, 0x0300, "", 0, false},
      {"100 ms stamps, 10 ms gate, 9", 0x7016, 3, 9, 0, false, 0x0300,
       "7F22: Measurement missing: expected 10, found 9", 0, false},
      {"100 ms stamps, 200 ms gate early", 0x7016, 7, 1, 1, false, 0x0700,
       "7F22: Timestamp missing: 1 measurements, found after 100ms", 0, false},
      {"100 ms stamps, 500 ms gate late", 0x7016, 8, 0, 12, false, 0x0800,
       "7F22: Measurement missing: expected 1, found 0 after 1.2s", 0, false},
      {"first check re-arms only", 0x7015, 6, 9, 4, true, 0x0600, "", 0, false},
      {"first check after a time stamp waits", 0x7015, 6, 9, 4, true, 0x7015, "", 0, true},
      {"gate index outside the tables", 0x7015, 14, 9, 0, false, 0x0E00, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TSourceItem item(1, nullptr, false);
    TDecoderState& st = item.DecoderState();
    st.ReportCode = c.code;
    // The gate index sits in the upper byte: index 10 gives 0x0A00.
    st.DataHeader = c.index << 8;
    st.FirstDataReceived = st.FirstTimestampReceived = true;
    st.FirstCheckFlag = c.firstCheck;
    st.LastTimestampCode = c.lastCode;
    st.MeasurementsAtTimestamp = c.found;
    st.TimestampCount = c.count;
    EXPECT_EQ(item.CheckDataPerSecondCounter(), c.answer);
    // Index 14 lies outside the tables. Only its empty answer is checked, not the state it leaves.
    if (c.index <= 13) {
      EXPECT_EQ(st.TimestampCount, c.countAfter);
      EXPECT_EQ(st.FirstCheckFlag, c.firstCheckAfter);
      if (c.code == 0x7015) {
        EXPECT_EQ(st.LastTimestampCode, 0x7015);
      }
    }
  }
}

TEST(CheckDataPerSecondCounter, NoCheckBeforeDataAndTimeStampOrWithoutHeader) {
  TSourceItem item(1, nullptr, false);
  TDecoderState& st = item.DecoderState();
  st.ReportCode = 0x7015;
  // Cleared so that the empty answers below come from the missing condition and not from the first
  // check, which also answers with nothing.
  st.FirstCheckFlag = false;
  st.DataHeader = 0x0600;
  st.MeasurementsAtTimestamp = 3;
  st.FirstTimestampReceived = true;
  EXPECT_EQ(item.CheckDataPerSecondCounter(), "");
  st.FirstDataReceived = true;
  st.DataHeader = kNoReportHeader;
  EXPECT_EQ(item.CheckDataPerSecondCounter(), "");
  st.DataHeader = 0x0600;
  st.ReportCode = 0x7020;
  EXPECT_EQ(item.CheckDataPerSecondCounter(), "");
  st.ReportCode = 0x7015;
  // With data, time stamp, header and report code all in place, 3 found instead of 10 is a
  // failure. This shows that the earlier empty answers were due to the one condition missing each
  // time.
  EXPECT_NE(item.CheckDataPerSecondCounter(), "");
}

}  // namespace
}  // namespace qmx
