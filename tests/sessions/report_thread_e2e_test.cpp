// End to end: the built-in simulator -> source API -> report thread ->
// counter session -> stores -> a recording multi-sampler, at a 1 ms gate.
// Progress is judged by what arrived (device time stamps, stored reports),
// never by sleeping for a fixed time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <functional>
#include <locale>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "base/circular_buffer.h"
#include "base/debug_conf.h"
#include "base/event_thread.h"
#include "base/logger.h"
#include "base/program_end.h"
#include "base/utils.h"
#include "base/window_thread.h"
#include "recording_sampler.h"
#include "sessions/report_thread.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"
#include "temp_dir.h"
#include "test_gate.h"
#include "transports/simul_device.h"
#include "wait_until.h"
#include "zt_fixture.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

using test::WaitUntil;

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

// A server-down fault at the device edge: once armed, the simulator of
// source Source says its server is gone, at every look until a re-open (as
// a real server that is down: a look another thread's command write takes
// does not end it), and the opens after that wait at Reopen (a server that
// takes the connection and never answers).
struct TServerDownControl {
  std::atomic<int32_t> Source{-1};
  std::atomic<bool> Armed{false};
  std::atomic<bool> Faulted{false};
  std::shared_ptr<test::TGate> Reopen = std::make_shared<test::TGate>();
};

class TServerDownSimul : public TClearingSimul {
 public:
  TServerDownSimul(const TDeviceArgs& a, std::shared_ptr<TServerDownControl> control)
      : TClearingSimul(a.LogId, a.SourceIndex, a.Event, a.ResetEventOnEmpty),
        source_(a.SourceIndex),
        control_(std::move(control)) {}
  bool OpenPort(std::string& errorText) override {
    if (source_ == control_->Source.load() && control_->Faulted.load()) {
      control_->Armed = false;  // the server is back
      control_->Reopen->Pass();
    }
    return TClearingSimul::OpenPort(errorText);
  }
  bool CheckDeviceClosed() override {
    if (source_ == control_->Source.load() && control_->Armed.load()) {
      control_->Faulted = true;
      ErrorCode = ZT_Err_ServerDown;
      ErrorText = "server gone";
      return true;
    }
    return TClearingSimul::CheckDeviceClosed();
  }

 private:
  const int32_t source_;
  std::shared_ptr<TServerDownControl> control_;
};

// The counter session with its commands recorded (and sent).
class TRecordingSession : public TZTSessionItem {
 public:
  using TZTSessionItem::TZTSessionItem;
  bool SendCommand(const std::string& command) override {
    if (BeforeSend) BeforeSend(command);
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(command);
      sentOn_.push_back(std::this_thread::get_id());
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
  // Set before the session opens: sees every command before it is sent.
  std::function<void(const std::string&)> BeforeSend;
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The threads the commands were sent on.
  std::vector<std::thread::id> SentOn() const {
    std::lock_guard lock(mutex_);
    return sentOn_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<std::thread::id> sentOn_;
  std::atomic<int> overflow_{0};
};

// A multi-sampler that checks every report's frequencies as they arrive
// (values in Hz; 0 marks a frequency not computed) and counts the reports
// between the device's time stamps.
class TFrequencyChecker : public TMultiSamplerIntf {
 public:
  explicit TFrequencyChecker(double nominal, double spread) : nominal_(nominal), spread_(spread) {}
  void UpdateSession(int32_t, bool, int32_t, std::string_view) override {}
  void BaseSessionClosed(int32_t, bool) override {}
  void BaseAddStrings(int32_t, bool, const TMultiSamplerStrings& st) override {
    std::lock_guard lock(mutex_);
    ++reports_;
    ++sinceStamp_;
    std::istringstream in(st[1]);
    for (double v; in >> v;) {
      ++values_;
      if (v != 0.0 && std::abs(v - nominal_) > spread_) {
        ++wrong_;
        if (example_.empty()) example_ = st[1];
      }
    }
  }
  void BaseAddStringsVirtual(int32_t, bool, const TMultiSamplerStrings&) override {}
  void BaseAddStringsSpecial(int32_t, bool, const TMultiSamplerStrings&) override {}
  void BaseAddSingleString(int32_t, bool, std::string_view) override {}
  void BaseAddTimeStamp(int32_t, bool, int32_t) override {
    std::lock_guard lock(mutex_);
    perStamp_.push_back(sinceStamp_);
    sinceStamp_ = 0;
  }
  void SetSessionSyncTime(int32_t, bool, std::string_view) override {}
  void BaseAddWarning(int32_t, bool, std::string_view) override {}

  size_t Stamps() const {
    std::lock_guard lock(mutex_);
    return perStamp_.size();
  }
  // Reports between stamp i - 1 and stamp i.
  std::vector<int> PerStamp() const {
    std::lock_guard lock(mutex_);
    return perStamp_;
  }
  int64_t Values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  int64_t Wrong(std::string& example) const {
    std::lock_guard lock(mutex_);
    example = example_;
    return wrong_;
  }

 private:
  const double nominal_;
  const double spread_;
  mutable std::mutex mutex_;
  int64_t reports_ = 0;
  int64_t values_ = 0;
  int64_t wrong_ = 0;
  int sinceStamp_ = 0;
  std::vector<int> perStamp_;
  std::string example_;
};

class ReportThreadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Multi_Finalize();
    Multi_SetReceiveEvent(&event_, false);
    ModifySourceDeviceFactories([this](TSourceDeviceFactories& f) {
      f.Simulator = [this](const TDeviceArgs& a) -> TDevicePtr {
        auto d = std::make_unique<TClearingSimul>(a.LogId, a.SourceIndex, a.Event, a.ResetEventOnEmpty);
        simulator_.store(d.get());
        return d;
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
    ZtState::ClearBuffer(*s) = true;
    return s;
  }
  void StartThread() { thread_ = std::make_unique<TQMX_ReportThread>(registry_, &event_, messages_.Callback()); }

  std::vector<int32_t> Stamps() const {
    std::vector<int32_t> r;
    for (const auto& c : sampler_.Calls("AddTimeStamp")) r.push_back(c.Kind);
    return r;
  }

  // Waits until the reports the simulator made after a command took effect
  // (applied) have been read: a data report behind the second time stamp
  // after it. The first one may come before the command's header report.
  // A loaded machine's reader may lag far behind a 1 ms stream: the wait
  // fails only when no report arrives for the cap.
  bool ReadPast(const std::function<bool()>& applied) {
    if (!WaitUntil(applied)) return false;
    const int32_t tenths = (simulator_.load()->GetTimeStampCount() + 2) * 10;
    size_t seen = sampler_.Size();
    for (;;) {
      if (!WaitUntil([&] { return sampler_.AfterTimeStamp(tenths, "AddStrings") || sampler_.Size() != seen; }))
        return false;
      if (sampler_.AfterTimeStamp(tenths, "AddStrings")) return true;
      seen = sampler_.Size();
    }
  }

  // Holds the report thread for the given time once, at its next cycle.
  void HoldReportThreadOnce(std::chrono::milliseconds hold) {
    held_ = false;
    thread_->SetCycleHook([this, hold, once = std::make_shared<std::atomic<bool>>(true)] {
      if (!once->exchange(false)) return;
      std::this_thread::sleep_for(hold);
      held_ = true;
    });
  }
  // Holds the report thread until release_ is set.
  void HoldReportThreadUntilReleased() {
    release_ = false;
    held_ = false;
    thread_->SetCycleHook([this, once = std::make_shared<std::atomic<bool>>(true)] {
      if (!once->exchange(false)) return;
      while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      held_ = true;
    });
  }

  TZT_Event event_;
  std::atomic<TZT_SimulDevice*> simulator_{nullptr};
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  test::TRecordingSampler sampler_;
  TFrequencyChecker checker{10'000'000.0, 0.05};  // the simulator's noise is 0.001 Hz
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
    return !ZtState::WaitBufferCleared(*s) && !ZtState::WaitExpectedHeader(*s) && !ZtState::WaitQHRData(*s);
  })) << "still waiting";
  const std::vector<std::string> sent = s->Sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], std::string(1, char(0x81)));
  EXPECT_EQ(sent[1], ChannelItems[4].CodeText());
  EXPECT_EQ(sent[2], " ");
  EXPECT_TRUE(s->GetQmbStore()->GetAddLogStrings());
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
    std::cerr << "fill " << s->GetQmbStore()->GetFillCount(0) << " hdr " << s->GetQmbStore()->GetHeader().Header << "\n";
  }
  ASSERT_TRUE(gotStamps) << "time stamps";
  {
    std::lock_guard lock(s->StateLock());
    EXPECT_EQ(s->IntervalMs, 1);
    EXPECT_EQ(s->GetQmbStore()->GetHeader().Header, 0x0000);
    EXPECT_EQ(s->GetQmbStore()->GetChannelCount(), 4);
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

  // Two runs of reports with the overflow bit: one message 31 each. (A
  // machine under heavy load may also lose reports to a full buffer, which is
  // a message 31 of its own.)
  const auto overflowMessages = [&] {
    size_t n = 0;
    for (const auto& m : messages_.WithCode(31)) n += m.Text == "Device reports transmit buffer overflow. Data lost!";
    return n;
  };
  s->MarkOverflow(3);
  ASSERT_TRUE(WaitUntil([&] { return overflowMessages() == 1; }));
  const size_t mark = Stamps().size();
  ASSERT_TRUE(WaitUntil([&] { return Stamps().size() >= mark + 1; }));
  s->MarkOverflow(2);
  ASSERT_TRUE(WaitUntil([&] { return overflowMessages() == 2; }));
  const size_t mark2 = Stamps().size();
  ASSERT_TRUE(WaitUntil([&] { return Stamps().size() >= mark2 + 1; }));
  EXPECT_EQ(overflowMessages(), 2u);
  EXPECT_EQ(s->GetQmbStore()->GetLostCount(), 2);

  // Mode and interval changes re-configure the stores.
  s->SetCommand("B", "Mode Frequency");
  ASSERT_TRUE(ReadPast([&] { return simulator_.load()->GetMode() == 2; })) << "mode";
  EXPECT_EQ(s->GetQmbStore()->GetHeader().Header, 0x2000);
  s->SetCommand("!", "Interval 2ms");
  ASSERT_TRUE(ReadPast([&] { return simulator_.load()->GetRateIndex() == 1; })) << "interval";
  EXPECT_EQ(s->GetQmbStore()->GetHeader().Header, 0x2100);
  {
    std::lock_guard lock(s->StateLock());
    EXPECT_EQ(ZtState::Mode(*s), 2);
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
  ZtState::DemoRate(*s) = 3;  // 10 ms: the simulator answers once per gate
  registry_.SetSession(0, s);
  ASSERT_EQ(s->OpenDevice(), "");
  StartThread();
  ASSERT_TRUE(WaitUntil([&] { return s->GetQmbStore()->GetChannelCount() > 0; }));

  s->ReadDeviceCalibration();
  ASSERT_TRUE(WaitUntil([&] { return s->GetHmvStore()->GetCalibrationReceived(); })) << "calibration report";

  TChannelValues values{};
  values[1] = 1.5;
  s->UserChangedDeviceCalibration(values);
  const auto refused = messages_.WithCode(95);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Text, "Change Device Calibration failed, format error");
  EXPECT_FALSE(ZtState::UseDeviceCalibration(*s));

  TQHRSettings q;
  InitQHRSettings(q);
  q.Items[0].NominalFrequency = 10'000'000.0;
  q.Items[0].LOFrequency = 9'000'000.0;
  q.Items[0].Enabled = true;
  s->SetQHRSettings(q);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(s->StateLock());
    return ZtState::QHRSettings(*s).Items[0].Enabled && ZtState::QHRSettings(*s).Items[0].LOFrequency == 9'000'000.0;
  })) << "QHR report";
  EXPECT_EQ(s->GetQHRChannel(1).NominalFrequency, 10'000'000.0);
  EXPECT_EQ(s->GetNomFreq(1), 10'000'000.0);
}

// A session waiting for its expected header restores it one command at a
// time (interval, mode, scrambler), each sent by the session's command
// worker: while the device holds the first one, the report thread reads on
// and the other session's reports keep coming.
TEST_F(ReportThreadE2E, ExpectedHeaderIsRestoredInOrderByTheCommandWorker) {
  const auto held = std::make_shared<test::TGate>();
  test::TGate& gate = *held;
  const std::string interval(1, char(32 + 6));  // 100 ms
  auto s = NewSession(0, "DemoData");
  // The interval command waits (as on a device that does not answer) until
  // the gate opens; the gate opens however the test ends.
  s->BeforeSend = [held, interval](const std::string& command) {
    if (command == interval) held->Pass();
  };
  struct TOpenAtEnd {
    test::TGate& Gate;
    ~TOpenAtEnd() { Gate.Open(); }
  } openAtEnd{gate};
  auto other = NewSession(1, "DemoData");
  ZtState::DemoRate(*s) = 3;  // 10 ms
  ZtState::DemoRate(*other) = 3;
  s->SetExpectedHeader(0x2610);  // frequency, 100 ms, scrambler "Auto"
  registry_.SetSession(0, s);
  registry_.SetSession(1, other);
  ASSERT_EQ(s->OpenDevice(), "");
  ASSERT_EQ(other->OpenDevice(), "");
  const size_t opened = s->Sent().size();
  // Shared with the hook: the thread runs it until the fixture ends it.
  const auto reportThread = std::make_shared<std::atomic<std::thread::id>>();
  StartThread();
  thread_->SetCycleHook([reportThread] { *reportThread = std::this_thread::get_id(); });

  // The interval command is held on its way to the device.
  ASSERT_TRUE(gate.AwaitWaiting(1)) << "no restore command";
  const auto otherReports = [&] {
    size_t n = 0;
    for (const auto& c : sampler_.Calls("AddStrings")) n += c.Session == 1 ? 1 : 0;
    return n;
  };
  const size_t before = otherReports();
  ASSERT_TRUE(WaitUntil([&] { return otherReports() >= before + 30; })) << "the report thread waited for the command";
  EXPECT_EQ(gate.Waiting(), 1);
  EXPECT_TRUE(ZtState::WaitExpectedHeader(*s));
  gate.Open();

  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(s->StateLock());
    return !ZtState::WaitExpectedHeader(*s);
  })) << "header not restored";
  EXPECT_EQ(s->GetQmbStore()->GetHeader().Header, 0x2610);
  // In order, each once (reports still on their way after a command may ask
  // for it again: repeats of the same command are folded). The calibration
  // read after the version report goes the same way.
  const std::vector<std::string> sent = s->Sent();
  const std::vector<std::thread::id> on = s->SentOn();
  std::vector<std::string> restore;
  for (size_t i = opened; i < sent.size(); ++i) {
    if (sent[i] != std::string(1, char(0x02)) && (restore.empty() || restore.back() != sent[i]))
      restore.push_back(sent[i]);
    EXPECT_NE(on[i], reportThread->load()) << "sent by the report thread: " << StringToHex(sent[i]);
    EXPECT_NE(on[i], std::this_thread::get_id()) << StringToHex(sent[i]);
  }
  EXPECT_EQ(restore, (std::vector<std::string>{interval, "B", "^"}));
  EXPECT_TRUE(s->GetQmbStore()->GetAddLogStrings());
}

// A server-down fault closes the session after a re-open attempt. The
// attempt hangs (its open waits at a gate): the report thread reads the
// other session on meanwhile, and the messages come when the attempt ends.
TEST_F(ReportThreadE2E, AServerDownFaultsReopenAttemptHoldsUpNoOtherSource) {
  auto control = std::make_shared<TServerDownControl>();
  struct TOpenAtEnd {
    test::TGate& Gate;
    ~TOpenAtEnd() { Gate.Open(); }
  } openAtEnd{*control->Reopen};
  ModifySourceDeviceFactories([control](TSourceDeviceFactories& f) {
    f.Simulator = [control](const TDeviceArgs& a) -> TDevicePtr {
      return std::make_unique<TServerDownSimul>(a, control);
    };
  });
  auto s = NewSession(0, "DemoData");
  auto other = NewSession(1, "DemoData");
  ZtState::DemoRate(*s) = 3;  // 10 ms
  ZtState::DemoRate(*other) = 3;
  registry_.SetSession(0, s);
  registry_.SetSession(1, other);
  control->Source = ZtState::MultiID(*s);
  ASSERT_EQ(s->OpenDevice(), "");
  ASSERT_EQ(other->OpenDevice(), "");
  StartThread();
  const auto reportsOf = [&](int32_t session) {
    size_t n = 0;
    for (const auto& c : sampler_.Calls("AddStrings")) n += c.Session == session ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return reportsOf(0) >= 5; }));
  control->Armed = true;

  ASSERT_TRUE(control->Reopen->AwaitWaiting(1)) << "no re-open attempt";
  const size_t before = reportsOf(1);
  ASSERT_TRUE(WaitUntil([&] { return reportsOf(1) >= before + 30; })) << "the report thread waited for the re-open";
  EXPECT_EQ(control->Reopen->Waiting(), 1);
  EXPECT_TRUE(messages_.WithCode(21).empty());
  EXPECT_TRUE(messages_.WithCode(22).empty());

  // The attempt opens: the fault is told as code 21 (22 when the attempt
  // fails), then the session closes.
  control->Reopen->Open();
  ASSERT_TRUE(WaitUntil([&] { return !s->Connected.load() && s->CommandsPending() == 0; })) << "not closed";
  const auto told = messages_.WithCode(21);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.front().Text, "No connection to server. Please check if server is running");
  EXPECT_TRUE(messages_.WithCode(22).empty());
  const auto infos = messages_.WithCode(71);
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back().Text, "Disconnect");
  EXPECT_TRUE(other->Connected.load());
  const size_t after = reportsOf(1);
  EXPECT_TRUE(WaitUntil([&] { return reportsOf(1) >= after + 5; }));
}

// The program's end and a fault's re-open exclude each other: a re-open
// under way when the end begins is counted (the end's devices' share waits
// for it), and a fault's close that runs once the end began re-opens
// nothing (the fault is told as it is, the session closes).
TEST_F(ReportThreadE2E, AFaultsReopenAndTheProgramsEndExcludeEachOther) {
  auto control = std::make_shared<TServerDownControl>();
  struct TOpenAtEnd {
    test::TGate& Gate;
    ~TOpenAtEnd() {
      Gate.Open();
      ProgramEnd().Reset();
    }
  } openAtEnd{*control->Reopen};
  ModifySourceDeviceFactories([control](TSourceDeviceFactories& f) {
    f.Simulator = [control](const TDeviceArgs& a) -> TDevicePtr {
      return std::make_unique<TServerDownSimul>(a, control);
    };
  });
  auto s = NewSession(0, "DemoData");
  ZtState::DemoRate(*s) = 3;  // 10 ms
  registry_.SetSession(0, s);
  control->Source = ZtState::MultiID(*s);
  ASSERT_EQ(s->OpenDevice(), "");
  StartThread();
  ASSERT_TRUE(WaitUntil([&] { return sampler_.Calls("AddStrings").size() >= 5; }));

  // A re-open under way: the end counts it until it is through.
  control->Armed = true;
  ASSERT_TRUE(control->Reopen->AwaitWaiting(1)) << "no re-open attempt";
  ProgramEnd().Begin();
  EXPECT_FALSE(ProgramEnd().WaitDeviceOpens(std::chrono::milliseconds(50))) << "the end missed the re-open";
  control->Reopen->Open();
  EXPECT_TRUE(ProgramEnd().WaitDeviceOpens(std::chrono::seconds(30)));
  ASSERT_TRUE(WaitUntil([&] { return !s->Connected.load() && s->CommandsPending() == 0; })) << "not closed";
  EXPECT_EQ(messages_.WithCode(21).size(), 1u);

  // A fault's close queued before the end and run after its begin: no re-open.
  ProgramEnd().Reset();
  control->Faulted = false;
  const int reopens = control->Reopen->calls.load();
  test::TGate worker;
  std::atomic<bool> hold{false};
  const std::string held(1, char(0x01));
  s->BeforeSend = [&worker, &hold, held](const std::string& command) {
    if (command == held && hold.load()) worker.Pass();
  };
  ASSERT_EQ(s->OpenDevice(), "");
  const size_t read = sampler_.Calls("AddStrings").size();
  ASSERT_TRUE(WaitUntil([&] { return sampler_.Calls("AddStrings").size() >= read + 5; }));
  hold = true;
  s->QueueCommand(held, "Version");
  ASSERT_TRUE(worker.AwaitWaiting(1)) << "the session's worker does not hold";
  control->Armed = true;
  ASSERT_TRUE(WaitUntil([&] { return s->CommandsPending() >= 2; })) << "the fault's close was not queued";
  ProgramEnd().Begin();
  worker.Open();
  ASSERT_TRUE(WaitUntil([&] { return !s->Connected.load() && s->CommandsPending() == 0; })) << "not closed";
  EXPECT_EQ(control->Reopen->calls.load(), reopens) << "re-opened after the end began";
  EXPECT_EQ(messages_.WithCode(21).size(), 1u) << "told as re-opened";
  EXPECT_EQ(messages_.WithCode(22).size(), 1u);
  EXPECT_TRUE(ProgramEnd().WaitDeviceOpens(std::chrono::milliseconds(0)));
}

// A fault's re-open runs on the session's worker while the window changes
// the source in place ("Change Source..." with the same open string: a new
// name and colour) and reads the source's caption: the worker reads the
// open string under its lock, the caption comes from the published name
// (ThreadSanitizer sees every unguarded read).
TEST_F(ReportThreadE2E, AFaultsReopenAndAnInPlaceChangeOfTheSourceDoNotRace) {
  auto control = std::make_shared<TServerDownControl>();
  struct TOpenAtEnd {
    test::TGate& Gate;
    ~TOpenAtEnd() { Gate.Open(); }
  } openAtEnd{*control->Reopen};
  ModifySourceDeviceFactories([control](TSourceDeviceFactories& f) {
    f.Simulator = [control](const TDeviceArgs& a) -> TDevicePtr {
      return std::make_unique<TServerDownSimul>(a, control);
    };
  });
  auto s = NewSession(0, "DemoData");
  ZtState::DemoRate(*s) = 3;  // 10 ms
  registry_.SetSession(0, s);
  control->Source = ZtState::MultiID(*s);
  ASSERT_EQ(s->OpenDevice(), "");
  StartThread();
  ASSERT_TRUE(WaitUntil([&] { return sampler_.Calls("AddStrings").size() >= 5; }));
  control->Armed = true;
  ASSERT_TRUE(control->Reopen->AwaitWaiting(1)) << "no re-open attempt";

  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
  std::string caption;
  std::thread window([&] {
    SetWindowThread(true);
    for (int i = 0; !stop.load(); ++i) {
      s->SetOpenParams("DemoData", ctUSB, 0x00FF00 + (i & 0xFF), fmt::format("Rack {}", i));
      caption = registry_.GetSourceCaption(0, true);
      ++changes;
    }
    SetWindowThread(false);
  });
  ASSERT_TRUE(WaitUntil([&] { return changes.load() > 10; }));
  // The attempt opens (reading the open string), then the session closes.
  control->Reopen->Open();
  const bool closed = WaitUntil([&] { return !s->Connected.load() && s->CommandsPending() == 0; });
  const int before = changes.load();
  EXPECT_TRUE(WaitUntil([&] { return changes.load() > before + 10; }));
  stop = true;
  window.join();
  ASSERT_TRUE(closed) << "not closed";
  EXPECT_EQ(caption.rfind("Source A: Rack ", 0), 0u) << caption;
  const auto infos = messages_.WithCode(71);
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back().Text, "Disconnect");
}

// Sessions removed while the thread runs: with the removal protocol and
// without (the pass's shared ownership keeps a session alive until the pass
// lets go of it).
TEST_F(ReportThreadE2E, RemovingSessionsWhileTheThreadRuns) {
  StartThread();
  for (int round = 0; round < 4; ++round) {
    auto a = NewSession(0, "DemoData");
    auto b = NewSession(1, "DemoData");
    ZtState::DemoRate(*a) = 0;
    ZtState::DemoRate(*b) = 0;
    registry_.SetSession(0, a);
    registry_.SetSession(1, b);
    ASSERT_EQ(a->OpenDevice(), "");
    ASSERT_EQ(b->OpenDevice(), "");
    ASSERT_TRUE(WaitUntil([&] { return a->GetQmbStore()->GetChannelCount() > 0 && b->GetQmbStore()->GetChannelCount() > 0; }));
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

// The report thread held for 2 s at a 1 ms gate: the simulator keeps
// queueing a report per gate, and once the thread catches up every report
// arrives once, with the frequency of its own gate (never the sum of late
// ones), and nothing is reported lost.
TEST_F(ReportThreadE2E, ALaggingReaderGetsEveryReportWithItsOwnValue) {
  SetMultiSampler(&checker);
  auto s = NewSession(0, "DemoData");
  ZtState::DemoRate(*s) = 0;  // 1 ms, phase values
  registry_.SetSession(0, s);
  ASSERT_EQ(s->OpenDevice(), "");
  StartThread();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(s->StateLock());
    return s->IntervalMs == 1 && s->GetQmbStore()->GetChannelCount() == 4;
  })) << "1 ms gate";
  const size_t settled = checker.Stamps() + 1;
  ASSERT_TRUE(WaitUntil([&] { return checker.Stamps() >= settled + 1; }));

  HoldReportThreadOnce(std::chrono::milliseconds(2000));
  ASSERT_TRUE(WaitUntil([&] { return held_.load(); }));
  const size_t released = checker.Stamps();
  ASSERT_TRUE(WaitUntil([&] { return checker.Stamps() >= released + 4; }, std::chrono::seconds(120)))
      << "caught up";

  const std::vector<int> perStamp = checker.PerStamp();
  for (size_t i = settled + 1; i < perStamp.size(); ++i) EXPECT_EQ(perStamp[i], 1000) << "stamp " << i;
  std::string example;
  EXPECT_EQ(checker.Wrong(example), 0) << example;
  EXPECT_GT(checker.Values(), 4 * 4000);
  EXPECT_EQ(simulator_.load()->LostReports(), 0u);
  EXPECT_TRUE(messages_.WithCode(31).empty());
  EXPECT_EQ(s->GetQmbStore()->GetLostCount(), 0);
}

// Overload: the report thread held until the simulator's receive buffer
// (fixed size) is full and reports are lost. The loss is counted, reported
// as message 31 with the count and no value is derived across it.
TEST_F(ReportThreadE2E, ReportsLostToAFullBufferAreReportedAndChangeNoValue) {
  SetMultiSampler(&checker);
  auto s = NewSession(0, "DemoData");
  ZtState::DemoRate(*s) = 0;
  s->SetAddedOpenCommands({ChannelItems[0].CodeText()});  // all channels: the buffer fills in seconds
  registry_.SetSession(0, s);
  ASSERT_EQ(s->OpenDevice(), "");
  StartThread();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(s->StateLock());
    return s->IntervalMs == 1 && s->GetQmbStore()->GetChannelCount() == kSimulChannels;
  })) << "1 ms gate, all channels";
  const size_t settled = checker.Stamps() + 1;
  ASSERT_TRUE(WaitUntil([&] { return checker.Stamps() >= settled; }));

  HoldReportThreadUntilReleased();
  TZT_SimulDevice* dev = simulator_.load();
  const bool lost = WaitUntil([&] { return dev->LostReports() > 0; }, std::chrono::seconds(120));
  release_ = true;
  ASSERT_TRUE(lost) << "receive buffer never filled";
  EXPECT_LE(dev->GetBufferAmount(), TCircularBuffer::kSize);
  ASSERT_TRUE(WaitUntil([&] { return !messages_.WithCode(31).empty(); }, std::chrono::seconds(120)))
      << "loss reported";
  const size_t after = checker.Stamps();
  ASSERT_TRUE(WaitUntil([&] { return checker.Stamps() >= after + 2; }, std::chrono::seconds(120)));

  // One message per overflow, each with the number of reports it lost;
  // together they are all the simulator lost.
  auto reported = [&] {
    uint64_t sum = 0;
    for (const auto& m : messages_.WithCode(31)) {
      EXPECT_EQ(m.Text, fmt::format("Buffer cleared after buffer overflow; {} reports lost", m.Value));
      EXPECT_GT(m.Value, 1000) << "a whole buffer, not a report";
      sum += uint64_t(m.Value);
    }
    return sum;
  };
  ASSERT_TRUE(WaitUntil([&] { return reported() == dev->LostReports(); }, std::chrono::seconds(120)));
  EXPECT_EQ(messages_.WithCode(31).size(), dev->Overflows());
  // A reader slower than the stream (a loaded machine) gets its reports in
  // parts between further overflows: the values are awaited.
  EXPECT_TRUE(WaitUntil([&] { return checker.Values() > int64_t(kSimulChannels) * 2000; }, std::chrono::seconds(120)))
      << checker.Values();
  std::string example;
  EXPECT_EQ(checker.Wrong(example), 0) << example;
}

// With the default debug switches and no debug file (the main debug log
// keeps its history), reports at 1 ms through the whole road, with the
// report and low-level switches on, build no debug text: what the history
// keeps of them are records laid out when shown. A debug file gets every
// report's lines.
TEST_F(ReportThreadE2E, WithoutADebugFileTheReportRoadBuildsNoDebugText) {
  test::TTempDir dir;
  struct TDebugConfScope {
    TDebugConfScope() {
      DebugConf = std::make_unique<TDebugConf>();
      DebugConf->ReadCategories();
      DebugConf->SetLoggerId(NewLogger());
      LogSetHistory(DebugConf->LoggerId(), true);
    }
    ~TDebugConfScope() {
      LogSetFileName(DebugConf->LoggerId(), "");
      DebugConf.reset();
    }
  } conf;
  const int32_t logId = DebugConf->LoggerId();
  LogSetExceptionFolder(logId, dir.Dir());
  SetMultiSampler(&checker);
  auto s = std::make_shared<TRecordingSession>(logId, 0, nullptr, messages_.Callback());
  s->SetOpenParams("DemoData", ctUSB, 0x00FF00, "");
  ZtState::DemoRate(*s) = 0;  // 1 ms
  registry_.SetSession(0, s);
  ASSERT_EQ(s->OpenDevice(), "");
  s->DebugFlags(true, true);
  StartThread();
  // On every way out (a failed assertion too) the report thread ends before
  // the session and the debug configuration go.
  struct TStopFirst {
    std::unique_ptr<TQMX_ReportThread>& Thread;
    ~TStopFirst() { Thread.reset(); }
  } stopFirst{thread_};
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(s->StateLock());
    return s->IntervalMs == 1 && s->GetQmbStore()->GetChannelCount() == 4;
  })) << "1 ms gate";
  // The start reads the QHR data from the counter in slices with pauses
  // between them (more slices when an earlier test left settings in the
  // simulator's memory): a loaded machine can spend a whole device second in
  // one pause, so the start is not over before the data have come.
  ASSERT_TRUE(WaitUntil([&] { return s->GetQmbStore()->GetQHRDataReceived(); }))
      << "QHR data (receive buffer overflows " << simulator_.load()->Overflows() << ", reports lost "
      << simulator_.load()->LostReports() << ")";
  // The start's other lines (version, the QHR data taken, first checks, a
  // late first data check on a loaded machine) are over once a whole device
  // second builds none. Lines of every report never settle.
  size_t settled = 0;
  for (int second = 0; second < 20 && settled == 0; ++second) {
    const uint64_t before = LogUnwrittenTextCount();
    const size_t stamp = checker.Stamps();
    ASSERT_TRUE(WaitUntil([&] { return checker.Stamps() >= stamp + 2; }));
    if (LogUnwrittenTextCount() == before) settled = checker.Stamps();
  }
  ASSERT_NE(settled, 0u) << "texts built in every device second";

  // Two device seconds: reports, digital inputs and a seconds report.
  const uint64_t texts = LogUnwrittenTextCount();
  const int64_t values = checker.Values();
  ASSERT_TRUE(WaitUntil([&] { return checker.Stamps() >= settled + 2; }));
  EXPECT_EQ(LogUnwrittenTextCount(), texts);
  EXPECT_GT(checker.Values(), values + 4 * 1000);

  // The history shows the last reports when asked.
  LogException(logId, "shown", "E", "x");
  std::string shown;
  for (const auto& e : std::filesystem::directory_iterator(dir.Dir()))
    if (e.path().filename().string().starts_with("ExceptionLog_")) shown = test::ReadFile(e.path().string());
  EXPECT_NE(shown.find("TZTSessionItem[0/False].ReportAuswerten: Data="), std::string::npos);
  EXPECT_NE(shown.find("TQMB_DataManagement[0/False].ExtractData DeviceMs="), std::string::npos);

  // A debug file takes every report's lines.
  const std::string file = dir.Dir() + "/Debug.txt";
  LogSetFileName(logId, file);
  const size_t stamps = checker.Stamps();
  ASSERT_TRUE(WaitUntil([&] { return checker.Stamps() >= stamps + 1; }));
  LogSetFileName(logId, "");
  const std::string written = test::ReadFile(file);
  EXPECT_NE(written.find("TVirtAllanData-Freq.CalcADEVfrequency v=3 Input="), std::string::npos);
  EXPECT_NE(written.find("TQMB_DataManagement[0/False].AddSamplerStrings FSyncTime="), std::string::npos);
  EXPECT_NE(written.find("TZTSessionItem[0/False].ReportAuswerten <7000: QMBDateTime="), std::string::npos);

  thread_->RemoveSession(s.get());
  s->CloseDevice(true);
  registry_.RemoveSession(0);
}

}  // namespace
}  // namespace qmx
