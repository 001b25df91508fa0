// Faults of the transports through the source API, each against its fake
// peer: the fake USB bus, a pseudo-terminal, a fake network counter and a
// scripted remote data server on loopback. Every row loses the connection,
// sees the loss reported once, the recovery logged and data flowing again.
// Reader threads and sockets run; time-outs run on an injected tick clock.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/circular_buffer.h"
#include "base/event_thread.h"
#include "base/hirestime.h"
#include "base/logger.h"
#include "base/qmx_settings.h"
#include "base/socket.h"
#include "base/utils.h"
#include "dataserver/archive_store.h"
#include "protocol/data_block_header.h"
#include "protocol/device_error_queue.h"
#include "sources/e2e_support.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"
#include "sources/source_item.h"
#include "temp_dir.h"
#include "transports/fake_net_counter.h"
#include "transports/fake_remote_server.h"
#include "transports/fake_serial_counter.h"
#include "transports/fake_usb.h"
#include "transports/network_device.h"
#include "transports/serial_ports.h"
#include "transports/usb_device.h"
#include "wait_until.h"

namespace qmx {
namespace {

using namespace std::chrono_literals;

struct Polled {
  int32_t Status;
  std::string Text;
};

std::string TimeStampFrame(uint32_t seconds) {
  return EncodeReportFrame(test::Bytes({0x70, 0x15}) + LongToBytesBE(seconds));
}

class TransportFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    Multi_Finalize();
    Multi_SetReceiveEvent(&event_, false);
  }
  void TearDown() override {
    feeder_.Stop();
    Multi_Finalize();
    Multi_SetReceiveEvent(nullptr, false);
    ResetSourceDeviceFactories();
    SetNetworkDeviceHooks({});
    ClearMissingDisconnects();
    SetTickSource({});
  }

  // A source whose log goes to a file the test reads.
  int32_t NewSource() {
    const int32_t i = Multi_CreateSource();
    TSourceItem* source = Multi_GetSource(i);
    EXPECT_NE(source, nullptr);
    log_ = dir_.Path() + "source.log";
    LogSetFileName(source->LogId, log_);
    return i;
  }
  int32_t Open(int32_t i, const std::string& open, bool blockingIO = false) {
    char buffer[kMultiBufferSize] = {};
    open.copy(buffer, open.size());
    const int32_t r = Multi_OpenConnection(i, buffer, blockingIO);
    EXPECT_EQ(r, rsReport) << buffer;
    return r;
  }
  int LogCount(const std::string& needle) const {
    LogFlush(10'000);
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }

  // The last lines of the source's log, for a failure's message.
  std::string LogTail(size_t n = 80) const {
    LogFlush(10'000);
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string out = "\n--- log tail:\n";
    for (size_t k = lines.size() > n ? lines.size() - n : 0; k < lines.size(); ++k) out += lines[k] + "\n";
    return out;
  }
  // Polls until done holds for what came (reports and failures), bounded.
  bool Poll(int32_t i, std::vector<Polled>& got, const std::function<bool(const std::vector<Polled>&)>& done,
            std::chrono::milliseconds cap = 30s) {
    const auto end = std::chrono::steady_clock::now() + cap;
    while (std::chrono::steady_clock::now() < end) {
      char buffer[kMultiBufferSize] = {};
      int64_t time = -1;
      const int32_t status = Multi_GetReportEx(i, buffer, time);
      if (status != rsReport || buffer[0] != 0) {
        got.push_back({status, buffer});
        if (done(got)) return true;
      } else {
        if (done(got)) return true;
        event_.WaitFor(5);
      }
    }
    return done(got);
  }
  // Waits until the source's device holds received bytes (bounded).
  bool BufferHasData(int32_t i) {
    TSourceItem* source = Multi_GetSource(i);
    return test::WaitUntil([&] {
      bool has = false;
      source->WithDevice([&](TZT_BaseDevice& d, TZT_ReportDevice&) { has = d.ReceiveBuffer->Count() > 0; });
      return has;
    }, 30s);
  }
  // Polls n more times without waiting for anything.
  void PollTimes(int32_t i, std::vector<Polled>& got, int n) {
    for (int k = 0; k < n; ++k) {
      char buffer[kMultiBufferSize] = {};
      int64_t time = -1;
      const int32_t status = Multi_GetReportEx(i, buffer, time);
      if (status != rsReport || buffer[0] != 0) got.push_back({status, buffer});
    }
  }
  static int Count(const std::vector<Polled>& got, const std::function<bool(const Polled&)>& pred) {
    int n = 0;
    for (const auto& g : got) n += pred(g) ? 1 : 0;
    return n;
  }
  static std::function<bool(const std::vector<Polled>&)> Seen(const std::function<bool(const Polled&)>& pred) {
    return [pred](const std::vector<Polled>& g) { return !g.empty() && pred(g.back()); };
  }
  static bool IsStamp(const Polled& p) { return p.Status == rsReport && p.Text.starts_with("7015;"); }
  static std::function<bool(const Polled&)> Contains(const std::string& s) {
    return [s](const Polled& p) { return p.Text.find(s) != std::string::npos; };
  }

  TZT_Event event_;
  test::TTempDir dir_;
  std::string log_;
  test::TFeeder feeder_;
};

// ---- USB: unplugged, the first re-open fails, re-plugged ------------------------------------------------

struct UsbRow {
  const char* Name;
  TZT_DeviceType Type;
};

class UsbFaults : public TransportFaults, public ::testing::WithParamInterface<UsbRow> {
 protected:
  test::TFakeUsbScope scope_;
};

TEST_P(UsbFaults, UnplugAndReplugWithTheFirstReopenFailing) {
  const bool hid = GetParam().Type == ZT_HID;
  auto counter = hid ? scope_.Bus->Add(0xC1CA, 0x0003, "77_Hid", "2-2") : scope_.Bus->Add(0x16D0, 0x0610, "1A2B_Bench", "1-4");
  counter->SetMaxWaitMs(hid ? 100 : 200);
  feeder_.Start([&, hid](uint32_t s) {
    if (counter->Gone()) return;
    if (hid)
      counter->PushHidReport(test::HidReport(TimeStampFrame(s)));
    else
      counter->PushBlock(test::CdcBlock(1, TimeStampFrame(s)));
  });
  const int32_t i = NewSource();
  Open(i, hid ? "Hid" : "Bench");
  std::vector<Polled> got;
  ASSERT_TRUE(Poll(i, got, Seen(IsStamp)));

  counter->Unplug();
  const auto lost = Contains("No connection to USB device");
  ASSERT_TRUE(Poll(i, got, Seen(lost)));
  // Still unplugged: the checks try again, and fail again (each attempt on
  // the device's recovery thread, while the polls answer nothing).
  PollTimes(i, got, 20);
  Poll(i, got, [&](const std::vector<Polled>&) { return LogCount("RecoverFromUSBError: failed to reopen USB") >= 2; });
  EXPECT_GE(LogCount("RecoverFromUSBError: failed to reopen USB"), 2);
  counter->Replug();
  // Stamps read before the loss may still come first: a stamp counts once
  // the counter was opened again.
  size_t reopenedAt = SIZE_MAX;
  ASSERT_TRUE(Poll(i, got, [&](const std::vector<Polled>& g) {
    if (reopenedAt == SIZE_MAX && LogCount("RecoverFromUSBError: reopened USB") >= 1) reopenedAt = g.size();
    return reopenedAt != SIZE_MAX && g.size() > reopenedAt && IsStamp(g.back());
  })) << "data flow again after the re-plug" << LogTail();
  EXPECT_EQ(Count(got, lost), 1) << "the loss is reported once";
  feeder_.Stop();
  Multi_CloseConnection(i);
  EXPECT_EQ(counter->OpenHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, UsbFaults, ::testing::Values(UsbRow{"Cdc", ZT_CDC}, UsbRow{"Hid", ZT_HID}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- serial: an ESP counter hangs up, comes back, and the port is opened again -----------------------

class SerialFaults : public TransportFaults {
 protected:
  void SetUp() override {
    TransportFaults::SetUp();
    SetSerialPortRoot(root_.Root());
  }
  void TearDown() override {
    TransportFaults::TearDown();
    SetSerialPortRoot("");
  }
  static bool IsMeasurement(const Polled& p) { return p.Status == rsReport && p.Text.starts_with("0600;"); }
  test::PortRoot root_;
};

TEST_F(SerialFaults, HangUpAndReopenOfAnEspCounterKeepsItsUserId) {
  test::FakeEspCounter fake(root_, 2);
  // Measuring before the port opens, as a counter does: a loaded machine may
  // take longer than the device's no-data limit between the open and a start.
  fake.Start();
  const int32_t i = NewSource();
  Open(i, root_.Port(), true);
  std::vector<Polled> got;
  ASSERT_TRUE(Poll(i, got, Seen(IsMeasurement)));
  EXPECT_EQ(Multi_GetDeviceUserID(i), 1);

  // Hang-up: the terminal goes away; the counter measures on into its memory.
  fake.Unplug();
  const auto lost = Contains("Data transfer interrupted");
  ASSERT_TRUE(Poll(i, got, Seen(lost)));
  fake.Replug();
  ASSERT_TRUE(Poll(i, got, Seen([](const Polled& p) { return p.Status == rsRecovered; })));
  EXPECT_EQ(Count(got, lost), 1) << "the loss is reported once";
  EXPECT_GE(LogCount("TZT_SerialDevice.CheckDeviceClosed ReOpen ok -> start thread"), 1);
  ASSERT_TRUE(Poll(i, got, Seen(IsMeasurement)));

  // The port opened again (as a change of context does): the counter's user id is learnt anew.
  TSourceItem* source = Multi_GetSource(i);
  ASSERT_NE(source, nullptr);
  bool reopened = false;
  source->WithDevice([&](TZT_BaseDevice& d, TZT_ReportDevice&) {
    std::string error;
    d.ClosePort();
    reopened = d.OpenPort(error);
  });
  ASSERT_TRUE(reopened);
  got.clear();
  int measurements = 0;
  ASSERT_TRUE(Poll(i, got, Seen([&](const Polled& p) { return IsMeasurement(p) && ++measurements >= 10; })));
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (Multi_GetDeviceUserID(i) != 1 && std::chrono::steady_clock::now() < end) PollTimes(i, got, 1);
  EXPECT_EQ(Multi_GetDeviceUserID(i), 1) << "not the 255 of a fresh open";
  Multi_CloseConnection(i);
}

// ---- network: the daily reconnect fails once -------------------------------------------------------------

class NetworkFaults : public TransportFaults {
 protected:
  void SetUp() override {
    TransportFaults::SetUp();
    ClearMissingDisconnects();
    SetTickSource([this] { return now_.load(); });
  }
  int32_t OpenCounter(const std::string& ip) {
    counter_ = std::make_unique<fake::FakeNetCounter>(ip);
    test::UseFakeNetCounter(*counter_);
    const int32_t i = NewSource();
    Open(i, ip);
    return i;
  }
  // One time stamp report (seconds x 10 in 100 ms) in a block that continues the stream.
  bool SendStamp(uint32_t tenths) {
    std::string report("\x70\x16", 2);
    AppendBE32(report, tenths);
    const std::string part = EncodeReportFrame(report);
    pos_ += uint32_t(part.size());
    TCDCHeaderBlock h;
    h.Magic = CdcHeaderMagic;
    h.BlockLength = uint32_t(part.size());
    h.ByteCount = uint32_t(part.size());
    h.ReadAddress = pos_;
    return counter_->SendData(CdcHeaderToBytes(h) + part);
  }

  std::atomic<TTicks> now_{1000};
  std::unique_ptr<fake::FakeNetCounter> counter_;
  uint32_t pos_ = 0x1000;
};

TEST_F(NetworkFaults, ADailyReconnectThatFailsOnceIsRetriedAsALossOfData) {
  const int32_t i = OpenCounter("127.0.0.31");
  ASSERT_TRUE(counter_->WaitDataConnection());
  ASSERT_TRUE(SendStamp(300));
  std::vector<Polled> got;
  ASSERT_TRUE(Poll(i, got, Seen(Contains("7015; 30"))));

  // A day later the counter refuses the new registration once.
  counter_->Script("CONNECT", {"busy\r\n"});
  now_ += kNetReconnectPeriodMs + 1;
  ASSERT_TRUE(SendStamp(301));  // data flow on: only the day has passed
  ASSERT_TRUE(BufferHasData(i));
  const auto refused = Contains("CONNECT-Request");
  ASSERT_TRUE(Poll(i, got, Seen(refused)));
  EXPECT_EQ(counter_->CountNamed("DISCONN"), 1u);
  EXPECT_EQ(LogCount("CheckReconnect: open failed"), 1);
  // Silent for the receive time-out: reopened like any other loss of data.
  PollTimes(i, got, 5);
  EXPECT_EQ(counter_->CountNamed("CONNECT"), 2u) << "no retry before the time-out";
  now_ += kNetReceiveTimeoutMs + 1;
  PollTimes(i, got, 5);
  ASSERT_TRUE(counter_->WaitRequests("CONNECT", 3));
  // The re-open runs on the device's recovery thread.
  test::WaitUntil([&] { return LogCount("##### RecoverFromTCPError: reopened") >= 1; }, 10s);
  EXPECT_EQ(LogCount("##### RecoverFromTCPError: reopened"), 1);
  ASSERT_TRUE(counter_->WaitDataConnection());
  ASSERT_TRUE(SendStamp(310));
  ASSERT_TRUE(Poll(i, got, Seen(Contains("7015; 31")))) << "data flow again";
  EXPECT_EQ(Count(got, refused), 1) << "the loss is reported once";
  Multi_CloseConnection(i);
}

// ---- receiver: the remote stalls in the middle of an archive record --------------------------------------

TEST_F(TransportFaults, ArchiveReplayWhoseRemoteStallsMidRecordEndsTheConnection) {
  std::atomic<TTicks> now{777000};
  SetTickSource([&] { return now.load(); });
  const auto at = [](int h, int m) { return EncodeDateTime({2026, 1, 1, h, m, 0, 0}); };
  const auto stamps = test::StampLines;
  test::FakeRemoteServer remote;
  const std::string record = EncodeStoreRecord({at(10, 0), at(10, 1), stamps(10, 20)});
  // Header and a part of the data, then nothing more, while TRYBABY is answered "OK".
  remote.ScriptGetData(record.substr(0, 20 + 35));
  const std::string open = fmt::format("ARCHIVE:127.0.0.1:{} 20260101_100000;20260101_100200", remote.Port());
  const int32_t i = NewSource();
  Open(i, open);
  std::vector<Polled> got;
  ASSERT_TRUE(Poll(i, got, [&](const std::vector<Polled>&) {
    return LogCount("TZT_TcpReceiver.ServerExecuteArchive startTime=") >= 1;
  })) << "the record has begun";
  now += 10001;  // the rest of the record does not come within the silence limit
  const auto lost = Contains("No connection to server");
  ASSERT_TRUE(Poll(i, got, Seen(lost)));
  PollTimes(i, got, 5);
  EXPECT_EQ(Count(got, lost), 1) << "the end of the connection is reported once";
  EXPECT_EQ(Count(got, [](const Polled& p) { return p.Status == rsReport; }), 0) << "nothing of the incomplete record";
  EXPECT_EQ(LogCount("record incomplete after 10000 ms"), 1);

  // Opened again, the replay comes whole.
  remote.ScriptGetData(record + EncodeStoreRecord({at(10, 5), at(10, 6), stamps(99, 1)}));
  Open(i, open);
  got.clear();
  ASSERT_TRUE(Poll(i, got, Seen([](const Polled& p) { return p.Status != rsReport; }))) << LogTail();
  EXPECT_EQ(Count(got, [](const Polled& p) { return p.Status == rsReport; }), 20) << "data flow again";
  EXPECT_EQ(got.back().Text, "End of archive data");
  EXPECT_EQ(remote.Count("ARCHIVE"), 2);
}

// ---- a worker error burst larger than the hand-over queue ----------------------------------------------

// The data connection's thread of a network counter overflows the receive
// buffer more often than the queue holds errors while the reading thread
// does not look: the oldest are dropped and counted, and the loss is told
// once, after the errors kept. (The source layer does not show overflow
// errors, so this row reads the device's error as the report reader does.)
TEST_F(TransportFaults, AWorkerErrorBurstLargerThanTheQueueIsReportedOnce) {
  const int32_t logId = NewLogger();
  log_ = dir_.Path() + "device.log";
  LogSetFileName(logId, log_);
  auto device = CreateNetworkDevice(logId, 1, nullptr, false, "127.0.0.40", "", 0, false);
  // More than half the receive buffer: every block after the first overflows it.
  constexpr uint32_t kBlock = 600 * 1024;
  constexpr int kOverflows = int(TDeviceErrorQueue::kDefaultCapacity) + 5;
  std::thread worker([&] {
    uint32_t pos = 0x1000;
    for (int k = 0; k < 1 + kOverflows; ++k) {
      TCDCHeaderBlock h;
      h.Magic = CdcHeaderMagic;
      h.BlockLength = kBlock;
      h.ByteCount = kBlock;
      pos += kBlock;
      h.ReadAddress = pos;
      device->ProcessReceived(CdcHeaderToBytes(h) + std::string(kBlock, char('a' + k % 26)));
    }
  });
  worker.join();
  const std::string overflow = "NetworkDevice: Receive buffer overflow, buffer cleared";
  ASSERT_EQ(LogCount(overflow), kOverflows);
  std::vector<std::string> taken;
  for (int n = 0; n < 3 * kOverflows; ++n) {
    device->CheckDeviceClosed();  // the reading thread's turn
    if (device->ErrorCode == ZT_No_Err) break;
    taken.push_back(device->ErrorText);
    device->ClearLastError();
  }
  ASSERT_EQ(taken.size(), TDeviceErrorQueue::kDefaultCapacity + 1);
  for (size_t k = 0; k < TDeviceErrorQueue::kDefaultCapacity; ++k) EXPECT_EQ(taken[k], overflow);
  EXPECT_EQ(taken.back(), TDeviceErrorQueue::LostText(kOverflows - TDeviceErrorQueue::kDefaultCapacity));
  device.reset();
  LogSetFileName(logId, "");
}

}  // namespace
}  // namespace qmx
