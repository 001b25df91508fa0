// End to end through the source API with a fake network counter on
// 127.0.0.N: open by address, report lines from Coldfire blocks and from ESP
// frames cut at odd points on the wire, a dropped frame reported as lost, a
// command over the command port, and the close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/event_thread.h"
#include "base/report_frame.h"
#include "base/utils.h"
#include "protocol/data_block_header.h"
#include "sources/source_api.h"
#include "sources/e2e_support.h"
#include "sources/source_devices.h"
#include "transports/fake_net_counter.h"
#include "transports/network_device.h"
#include "wait_until.h"

namespace qmx {
namespace {

using test::WaitUntil;

std::string Block(uint32_t readPos, const std::string& payload) {
  TCDCHeaderBlock h;
  h.Magic = CdcHeaderMagic;
  h.BlockLength = uint32_t(payload.size());
  h.ByteCount = uint32_t(payload.size());
  h.ReadAddress = readPos;
  return CdcHeaderToBytes(h) + payload;
}

std::string EspFrame(uint8_t type, uint16_t code, uint32_t counter, const std::string& values, bool badSum = false) {
  std::string s(EspFrameMagic);
  s += char(type);
  s += char(values.size() / 8);
  AppendLE16(s, code);
  AppendLE32(s, counter);
  AppendLE32(s, 0);
  s += values;
  uint8_t sum = 0;
  for (char c : s) sum = uint8_t(sum + uint8_t(c));
  s[15] = char(uint8_t(0x100 - sum) + (badSum ? 1 : 0));
  return s;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

class NetworkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Multi_Finalize();
    Multi_SetReceiveEvent(&event_, false);
    ClearMissingDisconnects();
  }
  void TearDown() override {
    Multi_Finalize();
    Multi_SetReceiveEvent(nullptr, false);
    SetNetworkDeviceHooks({});
    ResetSourceDeviceFactories();
    ClearMissingDisconnects();
  }
  int32_t Open(const std::string& ip) {
    counter_ = std::make_unique<fake::FakeNetCounter>(ip);
    test::UseFakeNetCounter(*counter_);
    const int32_t i = Multi_CreateSource();
    char buffer[kMultiBufferSize] = {};
    ip.copy(buffer, ip.size());
    EXPECT_EQ(Multi_OpenConnection(i, buffer, false), rsReport) << buffer;
    return i;
  }
  // Sends the bytes in pieces of odd sizes.
  void SendCut(const std::string& bytes) {
    size_t p = 0, step = 1;
    while (p < bytes.size()) {
      const size_t n = std::min(step, bytes.size() - p);
      ASSERT_TRUE(counter_->SendData(bytes.substr(p, n)));
      p += n;
      step = step * 3 % 41 + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::vector<std::string> Poll(int32_t i, const std::function<bool(const std::vector<std::string>&)>& done) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && !done(lines)) {
      char buffer[kMultiBufferSize] = {};
      int64_t time = -1;
      const int32_t status = Multi_GetReportEx(i, buffer, time);
      if (status == rsReport && buffer[0] == 0) {
        event_.WaitFor(20);
        continue;
      }
      EXPECT_EQ(status, rsReport) << buffer;
      lines.emplace_back(buffer);
    }
    return lines;
  }
  static int Count(const std::vector<std::string>& lines, std::string_view prefix) {
    int n = 0;
    for (const auto& l : lines)
      if (l.starts_with(prefix)) ++n;
    return n;
  }

  TZT_Event event_;
  std::unique_ptr<fake::FakeNetCounter> counter_;
};

TEST_F(NetworkE2E, ColdfireCounterDeliversReportLinesAndTakesCommands) {
  const int32_t i = Open("127.0.0.20");
  ASSERT_TRUE(counter_->WaitDataConnection());
  const std::string five = Bytes({0x10, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00});
  std::string payload = EncodeReportFrame(Bytes({0x70, 0x16, 0x00, 0x00, 0x01, 0x2C}));
  for (int k = 0; k < 20; ++k) payload += EncodeReportFrame(Bytes({0x09, 0x00}) + five + five);
  // Frames straddle the blocks; the blocks are cut on the wire.
  std::string wire;
  uint32_t pos = 0x1000;
  for (size_t p = 0; p < payload.size(); p += 37) {
    const std::string part = payload.substr(p, 37);
    pos += uint32_t(part.size());
    wire += Block(pos, part);
  }
  SendCut(wire);
  const auto lines = Poll(i, [](const std::vector<std::string>& l) { return Count(l, "0900") >= 20; });
  // The 7016 time stamp (300 x 100 ms) becomes the seconds line.
  EXPECT_EQ(lines.front(), "7015; 30");
  EXPECT_EQ(int(lines.size()), 21);
  EXPECT_EQ(Count(lines, "0900"), 20);

  char command[kMultiBufferSize] = "\x01";
  EXPECT_EQ(Multi_SendCommand(i, command, 1), rsReport) << command;
  ASSERT_TRUE(counter_->WaitRequests("CMD", 1));
  EXPECT_EQ(counter_->RequestsNamed("CMD")[0].substr(15), Bytes({0x20, 0x01, 0x01}));

  Multi_CloseConnection(i);
  EXPECT_EQ(counter_->CountNamed("DISCONN"), 1u);
}

TEST_F(NetworkE2E, EspCounterDeliversFramesAndReportsADroppedOne) {
  const int32_t i = Open("127.0.0.21");
  ASSERT_TRUE(counter_->WaitDataConnection());
  std::string value(8, '\0');
  std::string wire = std::string(5, '\x33') + EspFrame(kFrameCounter, 0, 7, "");
  for (int k = 0; k < 10; ++k) {
    const std::string v = value + value;
    wire += EspFrame(0x09, uint16_t(k * 1000 % 20000), 0, v, k == 5);
  }
  SendCut(wire);
  const auto lines =
      Poll(i, [](const std::vector<std::string>& l) { return Count(l, "0900") >= 9 && Count(l, "7F21") >= 1; });
  EXPECT_EQ(Count(lines, "0900"), 9);
  int lost = 0;
  for (const auto& l : lines)
    if (l.find(kNetFramesLostText) != std::string::npos) ++lost;
  EXPECT_EQ(lost, 1);
  Multi_CloseConnection(i);
  EXPECT_EQ(counter_->CountNamed("DISCONN"), 1u);
}

// A report thread polls while another thread sends commands, as a window
// thread does; the counter keeps streaming and then ends the connection.
TEST_F(NetworkE2E, CommandsFromAnotherThreadWhilePollingAndCounterLeaving) {
  const int32_t i = Open("127.0.0.22");
  ASSERT_TRUE(counter_->WaitDataConnection());
  const std::string five = Bytes({0x10, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00});
  std::atomic<bool> done{false};
  std::vector<std::string> lines;
  std::vector<int32_t> statuses;
  std::atomic<bool> closed{false};
  std::thread reporter([&] {
    while (!done.load()) {
      char buffer[kMultiBufferSize] = {};
      int64_t time = -1;
      const int32_t status = Multi_GetReportEx(i, buffer, time);
      if (status == rsReport && buffer[0] == 0) {
        event_.WaitFor(5);
      } else {
        lines.emplace_back(buffer);
        statuses.push_back(status);
        if (status == rsClosed) closed = true;
      }
    }
  });
  uint32_t pos = 0x2000;
  for (int k = 0; k < 10; ++k) {
    const std::string part = EncodeReportFrame(Bytes({0x09, 0x00}) + five);
    pos += uint32_t(part.size());
    ASSERT_TRUE(counter_->SendData(Block(pos, part)));
    char command[kMultiBufferSize] = "\x01";
    EXPECT_EQ(Multi_SendCommand(i, command, 1), rsReport) << command;
  }
  ASSERT_TRUE(counter_->WaitRequests("CMD", 10));
  counter_->CloseData();
  ASSERT_TRUE(counter_->WaitRequests("DISCONN", 1));
  // The source sees the end of the connection and closes.
  EXPECT_TRUE(WaitUntil([&] { return closed.load(); }));
  done = true;
  reporter.join();
  EXPECT_EQ(Count(lines, "0900"), 10);
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), int32_t(rsClosed)), statuses.end());
}

// The counter ends the connection while reports still wait in the receive
// buffer and nobody polls: the poll that finds the device closed delivers the
// waiting reports first, then the end of the connection closes the source.
TEST_F(NetworkE2E, CounterLeavingWhileReportsWaitClosesAfterThem) {
  const int32_t i = Open("127.0.0.23");
  ASSERT_TRUE(counter_->WaitDataConnection());
  const std::string five = Bytes({0x10, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00});
  std::string payload;
  for (int k = 0; k < 3; ++k) payload += EncodeReportFrame(Bytes({0x09, 0x00}) + five);
  ASSERT_TRUE(counter_->SendData(Block(0x3000 + uint32_t(payload.size()), payload)));
  // A block reaches the buffer whole: after its first report two more wait.
  auto lines = Poll(i, [](const std::vector<std::string>& l) { return Count(l, "0900") >= 1; });
  ASSERT_EQ(Count(lines, "0900"), 1);
  counter_->CloseData();
  ASSERT_TRUE(counter_->WaitRequests("DISCONN", 1));
  // The device notes the lost registration as it hands the end over.
  ASSERT_TRUE(WaitUntil([] { return !MissingDisconnectsList().empty(); }));
  std::vector<int32_t> statuses;
  ASSERT_TRUE(WaitUntil([&] {
    char buffer[kMultiBufferSize] = {};
    int64_t time = -1;
    const int32_t status = Multi_GetReportEx(i, buffer, time);
    if (status == rsReport && buffer[0] == 0) return false;
    lines.emplace_back(buffer);
    statuses.push_back(status);
    return status == rsClosed;
  })) << Count(lines, "0900") << " reports";
  EXPECT_EQ(Count(lines, "0900"), 3);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), int32_t(rsClosed)), 1);
  EXPECT_EQ(statuses.back(), rsClosed);
  EXPECT_EQ(counter_->CountNamed("DISCONN"), 1u);
}

}  // namespace
}  // namespace qmx
