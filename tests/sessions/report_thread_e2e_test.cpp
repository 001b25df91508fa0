// End to end: the built-in simulator -> source API -> report thread ->
// counter session -> stores -> a recording multi-sampler, at a 1 ms gate.
// Progress is judged by what arrived (device time stamps, stored reports),
// never by sleeping for a fixed time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <functional>
#include <locale>
#include <iostream>
#include <map>
#include <thread>

#include "base/circular_buffer.h"
#include "base/event_thread.h"
#include "base/utils.h"
#include "recording_sampler.h"
#include "sessions/report_thread.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"
#include "transports/simul_device.h"
#include "zt_fixture.h"

namespace qmx {
namespace {

// The simulator as a counter that clears its transmit buffer: a version
// request with the clear bit is answered with $7022 first.
class TClearingSimul : public TZT_SimulDevice {
 public:
  using TZT_SimulDevice::TZT_SimulDevice;
  bool DeviceWrite(const std::string& command) override {
    if (command == std::string(1, char(0x81))) {
      ReceiveBuffer->WriteAnsiStringAll(Message(0x7022));
      return TZT_SimulDevice::DeviceWrite(std::string(1, char(0x01)));
    }
    return TZT_SimulDevice::DeviceWrite(command);
  }
  static std::string Message(uint16_t code) {
    std::string s(4, char(kSimulMarker));
    s[3] = char(kSimulMessageMarker);
    s += char(code >> 8);
    s += char(code & 0xFF);
    s += char(0);
    return s;
  }
};

// The counter session with its commands recorded (and sent).
class TRecordingSession : public TZTSessionItem {
 public:
  using TZTSessionItem::TZTSessionItem;
  bool SendCommand(const std::string& command) override {
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(command);
    }
    return TZTSessionItem::SendCommand(command);
  }
  // The simulator's wire format cannot carry the overflow flag of a real
  // counter: the next n reports get it here, as the source hands them on.
  void MarkOverflow(int n) { overflow_ = n; }
  int32_t ReadReport(std::string& line) override {
    const int32_t r = TZTSessionItem::ReadReport(line);
    if (r == rsReport && overflow_.load() > 0 && line.size() > 4 && line[0] >= '0' && line[0] <= '7') {
      line[0] = char("89ABCDEF"[line[0] - '0']);
      --overflow_;
    }
    return r;
  }
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  std::atomic<int> overflow_{0};
};

class ReportThreadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Multi_Finalize();
    Multi_SetReceiveEvent(&event_, false);
    ModifySourceDeviceFactories([](TSourceDeviceFactories& f) {
      f.Simulator = [](const TDeviceArgs& a) -> TDevicePtr {
        return std::make_unique<TClearingSimul>(a.LogId, a.SourceIndex, a.Event, a.ResetEventOnEmpty);
      };
    });
    CreateSyncList();
    SetMultiSampler(&sampler_);
  }
  void TearDown() override {
    thread_.reset();
    registry_.Clear();
    Multi_Finalize();
    Multi_SetReceiveEvent(nullptr, false);
    ResetSourceDeviceFactories();
    SetMultiSampler(nullptr);
    FreeSyncList();
  }

  std::shared_ptr<TRecordingSession> NewSession(int32_t index, const std::string& openString) {
    auto s = std::make_shared<TRecordingSession>(-1, index, nullptr, messages_.Callback());
    s->SetOpenParams(openString, ctUSB, 0x00FF00, "");
    s->ClearBuffer = true;
    return s;
  }
  void StartThread() { thread_ = std::make_unique<TQMX_ReportThread>(registry_, &event_, messages_.Callback()); }

  // Polls cond (every few ms) until it holds or the cap passes.
  static bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds cap = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + cap;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  }
  std::vector<int32_t> Stamps() const {
    std::vector<int32_t> r;
    for (const auto& c : sampler_.Calls("AddTimeStamp")) r.push_back(c.Kind);
    return r;
  }

  TZT_Event event_;
  test::TRecordingSampler sampler_;
  test::TMessageLog messages_;
  TSessionRegistry registry_;
  std::unique_ptr<TQMX_ReportThread> thread_;
};

TEST_F(ReportThreadE2E, OneMillisecondGateThroughTheWholeRoad) {
  auto s = NewSession(0, "DemoData USERID=1");
  // Four channels, then the session itself asks for phase at 1 ms.
  s->SetAddedOpenCommands({ChannelItems[4].CodeText()});
  s->SetExpectedHeader(0x0000);
  registry_.SetSession(0, s);
  ASSERT_EQ(s->OpenDevice(), "");
  StartThread();

  // The open sequence: version with clear bit, then (after $7022) the added
  // command, then the interval the expected header needs.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(s->StateLock());
    return !s->WaitBufferCleared && !s->WaitExpectedHeader && !s->WaitQHRData;
  })) << "still waiting";
  const std::vector<std::string> sent = s->Sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], std::string(1, char(0x81)));
  EXPECT_EQ(sent[1], ChannelItems[4].CodeText());
  EXPECT_EQ(sent[2], " ");
  EXPECT_TRUE(s->QmbStore->GetAddLogStrings());
  EXPECT_EQ(messages_.WithCode(71).front().Text, "Connected to: DemoData USERID=1");

  // A few device seconds at 1 ms: every stored report reaches the sampler
  // once, and the device time stamps arrive in unbroken order.
  const size_t stampsBefore = Stamps().size();
  const bool gotStamps = WaitUntil([&] { return Stamps().size() >= stampsBefore + 3; });
  if (!gotStamps) {
      for (const auto& c : s->Sent()) std::cerr << "SENT " << StringToHex(c) << "\n";
    std::map<std::string, int> ops;
    for (const auto& c : sampler_.Calls()) ++ops[c.Op + " " + std::to_string(c.Kind)];
    for (const auto& [k, v] : ops) std::cerr << "OP " << k << " x" << v << "\n";
    std::cerr << "fill " << s->QmbStore->GetFillCount(0) << " hdr " << s->QmbStore->GetHeader().Header << "\n";
  }
  ASSERT_TRUE(gotStamps) << "time stamps";
  {
    std::lock_guard lock(s->StateLock());
    EXPECT_EQ(s->IntervalMs, 1);
    EXPECT_EQ(s->QmbStore->GetHeader().Header, 0x0000);
    EXPECT_EQ(s->QmbStore->GetChannelCount(), 4);
  }
  const std::vector<int32_t> stamps = Stamps();
  for (size_t i = stampsBefore + 1; i < stamps.size(); ++i) ASSERT_EQ(stamps[i], stamps[i - 1] + 10) << i;
  // Between two seconds stamps: 1000 reports of 1 ms, each once.
  const auto calls = sampler_.Calls();
  size_t stampsSeen = 0;
  int perStamp = 0;
  int checked = 0;
  for (const auto& c : calls) {
    if (c.Op == "AddTimeStamp") {
      // From the first full interval after the gate settled.
      if (stampsSeen > stampsBefore) {
        EXPECT_EQ(perStamp, 1000) << "stamp " << c.Kind;
        ++checked;
      }
      ++stampsSeen;
      perStamp = 0;
    } else if (c.Op == "AddStrings") {
      ++perStamp;
    }
  }
  EXPECT_GE(checked, 1);
  EXPECT_TRUE(messages_.WithCode(31).empty());

  // Two runs of reports with the overflow bit: one message 31 each.
  s->MarkOverflow(3);
  ASSERT_TRUE(WaitUntil([&] { return messages_.WithCode(31).size() == 1; }));
  const size_t mark = Stamps().size();
  ASSERT_TRUE(WaitUntil([&] { return Stamps().size() >= mark + 1; }));
  s->MarkOverflow(2);
  ASSERT_TRUE(WaitUntil([&] { return messages_.WithCode(31).size() == 2; }));
  const size_t mark2 = Stamps().size();
  ASSERT_TRUE(WaitUntil([&] { return Stamps().size() >= mark2 + 1; }));
  EXPECT_EQ(messages_.WithCode(31).size(), 2u);
  EXPECT_EQ(s->QmbStore->GetLostCount(), 2);

  // Mode and interval changes re-configure the stores.
  s->SetCommand("B", "Mode Frequency");
  ASSERT_TRUE(WaitUntil([&] { return s->QmbStore->GetHeader().Header == 0x2000; })) << "mode";
  s->SetCommand("!", "Interval 2ms");
  ASSERT_TRUE(WaitUntil([&] { return s->QmbStore->GetHeader().Header == 0x2100; })) << "interval";
  {
    std::lock_guard lock(s->StateLock());
    EXPECT_EQ(s->Mode, 2);
    EXPECT_EQ(s->IntervalMs, 2);
  }
  std::vector<std::string> infos;
  for (const auto& m : messages_.WithCode(13)) infos.push_back(m.Text);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Mode setting changed to Frequency"), infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Interval setting changed to 2ms"), infos.end());
  EXPECT_TRUE(messages_.WithCode(51).empty());

  thread_->RemoveSession(s.get());
  s->CloseDevice(true);
  registry_.RemoveSession(0);
  thread_->RemoveSession(nullptr);
  const auto closed = sampler_.Events();
  EXPECT_EQ(std::count(closed.begin(), closed.end(), seClosed), 1);
}

// The simulator answers the calibration read and takes QHR settings (and
// reports them back); it refuses the calibration write of 24 values, which
// the session reports as error 95.
TEST_F(ReportThreadE2E, CalibrationAndQHRThroughTheSimulator) {
  auto s = NewSession(0, "DemoData");
  s->DemoRate = 3;  // 10 ms: the simulator answers once per gate
  registry_.SetSession(0, s);
  ASSERT_EQ(s->OpenDevice(), "");
  StartThread();
  ASSERT_TRUE(WaitUntil([&] { return s->QmbStore->GetChannelCount() > 0; }));

  s->ReadDeviceCalibration();
  ASSERT_TRUE(WaitUntil([&] { return s->HmvStore->GetCalibrationReceived(); })) << "calibration report";

  TChannelValues values{};
  values[1] = 1.5;
  s->UserChangedDeviceCalibration(values);
  const auto refused = messages_.WithCode(95);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Text, "Change Device Calibration failed, format error");
  EXPECT_FALSE(s->UseDeviceCalibration);

  TQHRSettings q;
  InitQHRSettings(q);
  q.Items[0].NominalFrequency = 10'000'000.0;
  q.Items[0].LOFrequency = 9'000'000.0;
  q.Items[0].Enabled = true;
  s->SetQHRSettings(q);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(s->StateLock());
    return s->QHRSettings.Items[0].Enabled && s->QHRSettings.Items[0].LOFrequency == 9'000'000.0;
  })) << "QHR report";
  EXPECT_EQ(s->GetQHRChannel(1).NominalFrequency, 10'000'000.0);
  EXPECT_EQ(s->GetNomFreq(1), 10'000'000.0);
}

// Sessions removed while the thread runs: with the removal protocol and
// without (the pass's shared ownership keeps a session alive until the pass
// lets go of it).
TEST_F(ReportThreadE2E, RemovingSessionsWhileTheThreadRuns) {
  StartThread();
  for (int round = 0; round < 4; ++round) {
    auto a = NewSession(0, "DemoData");
    auto b = NewSession(1, "DemoData");
    a->DemoRate = 0;
    b->DemoRate = 0;
    registry_.SetSession(0, a);
    registry_.SetSession(1, b);
    ASSERT_EQ(a->OpenDevice(), "");
    ASSERT_EQ(b->OpenDevice(), "");
    ASSERT_TRUE(WaitUntil([&] { return a->QmbStore->GetChannelCount() > 0 && b->QmbStore->GetChannelCount() > 0; }));
    // With the protocol.
    EXPECT_TRUE(thread_->RemoveSession(a.get()));
    a->CloseDevice(true);
    registry_.RemoveSession(0);
    thread_->RemoveSession(nullptr);
    a.reset();
    // Without: only dropped from the list and released at once.
    std::weak_ptr<TRecordingSession> weak = b;
    registry_.RemoveSession(1);
    b.reset();
    ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
  }
  EXPECT_TRUE(messages_.WithCode(51).empty());
}

}  // namespace
}  // namespace qmx
