// End to end through the source API with the built-in simulator: open
// "DemoData", change what it generates with commands, and poll report lines.
// Pace is judged by the device's own time stamps, never by the wall clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "base/event_thread.h"
#include "base/qhr_settings.h"
#include "base/utils.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "transports/simul_device.h"

namespace qmx {
namespace {

struct Line {
  int32_t Status;
  std::string Text;
  int64_t Time;
};

// The code digits and the value fields of a measurement line; false when
// the line is not one.
bool SplitMeasurement(const std::string& line, std::string& code, std::vector<double>& values) {
  values.clear();
  if (line.size() < 5 || line[4] != ';') return false;
  code = line.substr(0, 4);
  for (char c : code)
    if (!std::isxdigit(uint8_t(c)) || std::islower(uint8_t(c))) return false;
  if (code[0] == '7') return false;
  for (const std::string& field : SplitString(line.substr(5), ";")) {
    if (field.size() != 26) return false;  // 27 characters with the ";"
    double v = 0;
    if (!TryStrToFloat(field, v)) return false;
    values.push_back(v);
  }
  return true;
}

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Multi_Finalize();
    Multi_SetReceiveEvent(&event_, false);
  }
  void TearDown() override {
    Multi_Finalize();
    Multi_SetReceiveEvent(nullptr, false);
    ResetSourceDeviceFactories();
  }

  int32_t OpenDemo() {
    const int32_t i = Multi_CreateSource();
    char buffer[kMultiBufferSize] = "DemoData";
    EXPECT_EQ(Multi_OpenConnection(i, buffer, false), rsReport) << buffer;
    return i;
  }
  void Send(int32_t i, std::string command) {
    char buffer[kMultiBufferSize] = {};
    command.copy(buffer, command.size());
    EXPECT_EQ(Multi_SendCommand(i, buffer, int32_t(command.size())), rsReport) << buffer;
  }
  // Polls until `done` says the newest line is the last one wanted; waits on
  // the receive event when nothing is there (bounded by a generous cap).
  std::vector<Line> Poll(int32_t i, const std::function<bool(const Line&)>& done,
                         std::chrono::seconds cap = std::chrono::seconds(60)) {
    std::vector<Line> lines;
    const auto deadline = std::chrono::steady_clock::now() + cap;
    while (std::chrono::steady_clock::now() < deadline) {
      char buffer[kMultiBufferSize] = {};
      int64_t time = -1;
      const int32_t status = Multi_GetReportEx(i, buffer, time);
      const std::string text(buffer);
      if (status == rsReport && text.empty()) {
        event_.WaitFor(20);
        continue;
      }
      lines.push_back({status, text, time});
      if (done(lines.back())) break;
    }
    return lines;
  }

  TZT_Event event_;
};

int CountPrefix(const std::vector<Line>& lines, std::string_view prefix) {
  int n = 0;
  for (const auto& l : lines)
    if (l.Text.starts_with(prefix)) ++n;
  return n;
}

TEST_F(SimulatorTest, OneMillisecondGateForSeveralDeviceSecondsLosesNothing) {
  const int32_t i = OpenDemo();
  EXPECT_EQ(i, 1);
  Send(i, "\x20");  // 1 ms gate
  Send(i, "\x01");  // version
  constexpr int kSeconds = 3;
  // Collect until kSeconds time stamps have passed after the first full second.
  int stampsPolled = 0;
  const auto lines = Poll(i, [&](const Line& l) { return l.Text.starts_with("7015;") && ++stampsPolled >= kSeconds + 2; });
  ASSERT_GE(CountPrefix(lines, "7015;"), kSeconds + 2) << "time stamps did not arrive";

  int versions = 0, headers = 0, inputs = 0;
  int stamps = 0;
  int64_t lastStamp = -1;
  int measurementsSinceStamp = -1;  // -1 until the first time stamp after the rate change
  std::vector<int> perStamp;
  std::map<std::string, int> unexpected;
  std::vector<double> lastPhases;
  double worstStep = 0;
  int phaseSteps = 0;
  for (const auto& l : lines) {
    ASSERT_EQ(l.Status, rsReport) << l.Text;
    std::string code;
    std::vector<double> values;
    if (l.Text.starts_with("7001")) {
      ++versions;
      EXPECT_NE(l.Text.find("Simulator"), std::string::npos) << l.Text;
      EXPECT_TRUE(l.Text.ends_with(" / 20.0.0 23-09-06")) << l.Text;
    } else if (l.Text.starts_with("7020; $")) {
      ++headers;
      EXPECT_EQ(l.Text, "7020; $0000");
      measurementsSinceStamp = -1;
      lastPhases.assign(4, 0.0);  // the phases start afresh with the new gate
    } else if (l.Text.starts_with("7100: ")) {
      ++inputs;
      EXPECT_EQ(l.Text.size(), 14u) << l.Text;
    } else if (l.Text.starts_with("7015;")) {
      const int64_t n = StrToInt64(l.Text.substr(5));
      if (lastStamp >= 0) {
        EXPECT_EQ(n, lastStamp + 1) << "time stamps are consecutive";
      }
      lastStamp = n;
      EXPECT_EQ(l.Time, n * 1000) << "device time of a time stamp";
      if (measurementsSinceStamp >= 0) perStamp.push_back(measurementsSinceStamp);
      if (headers > 0) measurementsSinceStamp = 0;
      ++stamps;
    } else if (SplitMeasurement(l.Text, code, values)) {
      EXPECT_EQ(code, "0000") << "phase mode, 1 ms gate";
      EXPECT_EQ(values.size(), 4u) << l.Text;
      // 10 MHz over a 1 ms gate: each phase grows by 10000 cycles.
      if (lastPhases.size() == values.size()) {
        for (size_t c = 0; c < values.size(); ++c)
          worstStep = std::max(worstStep, std::abs(values[c] - lastPhases[c] - 10000.0));
        ++phaseSteps;
      }
      if (headers > 0) lastPhases = values;
      if (measurementsSinceStamp >= 0) {
        ++measurementsSinceStamp;
        EXPECT_EQ(l.Time, lastStamp * 1000 + measurementsSinceStamp - 1) << "device time advances 1 ms";
      }
    } else {
      ++unexpected[l.Text.substr(0, 4)];
    }
  }
  EXPECT_EQ(versions, 1);
  EXPECT_EQ(headers, 1);
  EXPECT_GT(phaseSteps, kSeconds * 1000);
  EXPECT_LT(worstStep, 1e-3) << "phase step per measurement";
  EXPECT_GT(inputs, kSeconds * 1000);
  EXPECT_TRUE(unexpected.empty()) << "unexpected lines, e.g. " << unexpected.begin()->first;
  ASSERT_GE(perStamp.size(), size_t(kSeconds));
  // The first interval after the rate change may be partial; every later one is whole.
  for (size_t k = 1; k < perStamp.size(); ++k) EXPECT_EQ(perStamp[k], 1000) << "second " << k;
}

// The report thread polls at a 1 ms gate while another thread changes the
// source through the API, as a window thread does.
TEST_F(SimulatorTest, ApiCallsFromAnotherThreadWhilePolling) {
  const int32_t i = OpenDemo();
  Send(i, "\x20");
  const test::TTempDir tmp;
  const std::string dir = tmp.Dir();
  std::atomic<bool> done{false};
  std::vector<Line> lines;
  std::thread reporter([&] {
    while (!done.load()) {
      char buffer[kMultiBufferSize] = {};
      int64_t time = -1;
      const int32_t status = Multi_GetReportEx(i, buffer, time);
      if (status == rsReport && buffer[0] == 0)
        event_.WaitFor(5);
      else
        lines.push_back({status, buffer, time});
    }
  });
  EXPECT_EQ(Multi_SetOutputPath(i, dir), "");
  EXPECT_EQ(Multi_SaveReportData(i, "A"), rsReport);
  uint16_t port = 0;
  EXPECT_EQ(Multi_StartTcpServer(i, port), rsReport);
  // The getters answer at once with what was read last while a poll holds
  // the device: the serial number is known once it was read once.
  ASSERT_TRUE(test::WaitUntil([&] { return Multi_GetSerialNumberValue(i) == TZT_SimulDevice::SimulatorCount(); }));
  const std::string commands[] = {"\x3F\x0C", "\x42", "\x21", "\x5E", "\x81", "\x34", "\x40", "\x20"};
  for (int round = 0; round < 3; ++round)
    for (const std::string& c : commands) {
      Send(i, c);
      EXPECT_EQ(Multi_DebugFlags(i, round % 2 == 0, round % 2 == 1), rsReport);
      EXPECT_EQ(Multi_SetDecimalSeparator(i, round % 2 == 0 ? ',' : '.'), rsReport);
      EXPECT_EQ(Multi_SetTimestampReport(i, round % 2 == 0), rsReport);
      uint32_t n = 0, hw = 0;
      EXPECT_EQ(Multi_GetBufferAmount(i, n, hw), rsReport);
      EXPECT_EQ(Multi_GetSerialNumberValue(i), TZT_SimulDevice::SimulatorCount());
      Multi_GetHardFeature(i);
      Multi_TakeLogData(i, "log", 1);
      event_.WaitFor(10);
    }
  EXPECT_EQ(Multi_StopSaveReportData(i), rsReport);
  EXPECT_EQ(Multi_StopTcpServer(i), rsReport);
  Multi_CloseConnection(i);
  done = true;
  reporter.join();
  for (const auto& l : lines) EXPECT_EQ(l.Status, rsReport) << l.Text;
  EXPECT_FALSE(lines.empty());
}

// A simulator whose cycles run only when the test lets them.
class ManualSimulatorTest : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    ModifySourceDeviceFactories([this](TSourceDeviceFactories& f) {
      f.Simulator = [this](const TDeviceArgs& a) -> TDevicePtr {
        auto d = std::make_unique<TZT_SimulDevice>(a.LogId, a.SourceIndex, a.Event, a.ResetEventOnEmpty);
        d->SetManualPace(true);
        d->SetNoiseSeed(7);
        sim_ = d.get();
        return d;
      };
    });
  }
  std::vector<Line> Drain(int32_t i) {
    std::vector<Line> all;
    for (;;) {
      char buffer[kMultiBufferSize] = {};
      int64_t time = -1;
      const int32_t status = Multi_GetReportEx(i, buffer, time);
      if (status == rsReport && buffer[0] == 0) {
        uint32_t n = 0, hw = 0;
        Multi_GetBufferAmount(i, n, hw);
        if (n == 0) return all;
        continue;
      }
      all.push_back({status, buffer, time});
    }
  }
  TZT_SimulDevice* sim_ = nullptr;
};

TEST_F(ManualSimulatorTest, CommandsChangeWhatIsGenerated) {
  const int32_t i = OpenDemo();
  EXPECT_EQ(Multi_GetSerialNumberValue(i), TZT_SimulDevice::SimulatorCount());
  // Commands are written by the next polls.
  Send(i, "\x26");      // 100 ms gate
  Send(i, "\x3F\x0C");  // 12 channels
  Send(i, "\x42");      // frequency mode
  for (int k = 0; k < 6; ++k) Drain(i);
  EXPECT_EQ(sim_->GetRateIndex(), 6);
  EXPECT_EQ(sim_->GetChannelCount(), 12);
  EXPECT_EQ(sim_->GetMode(), 2);

  ASSERT_TRUE(sim_->StepCycles(31));  // a time stamp and 30 measurements, 10 per time stamp
  const auto lines = Drain(i);
  int measurements = 0, stamps = 0, sinceStamp = 0;
  std::vector<int> perStamp;
  for (const auto& l : lines) {
    std::string code;
    std::vector<double> values;
    if (SplitMeasurement(l.Text, code, values)) {
      ++measurements;
      ++sinceStamp;
      EXPECT_EQ(code, "2600") << "frequency mode, 100 ms gate";
      ASSERT_EQ(values.size(), 12u);
      for (double v : values) EXPECT_NEAR(v, 10000.0, 0.01) << "frequency of 10 MHz per ms";
    } else if (l.Text.starts_with("7015;")) {
      if (stamps > 0) perStamp.push_back(sinceStamp);
      sinceStamp = 0;
      ++stamps;
    } else {
      EXPECT_TRUE(l.Text.starts_with("7100: ") || l.Text.starts_with("7020; $")) << l.Text;
    }
  }
  EXPECT_EQ(measurements, 30);
  ASSERT_FALSE(perStamp.empty());
  for (int n : perStamp) EXPECT_EQ(n, 10);
  EXPECT_EQ(CountPrefix(lines, "7F22"), 0);
}

TEST_F(ManualSimulatorTest, RefusedCommandIsReportedAndVersionAnswered) {
  const int32_t i = OpenDemo();
  Send(i, "\x81");  // version query with bit 7
  Send(i, "\x0A");  // passes the check, but the simulator refuses it when written
  std::vector<Line> lines;
  for (int k = 0; k < 4; ++k) {
    auto more = Drain(i);
    lines.insert(lines.end(), more.begin(), more.end());
  }
  bool refused = false;
  for (const auto& l : lines)
    if (l.Status == rsCommandIgnored && l.Text == "Unsupported command 0A") refused = true;
  EXPECT_TRUE(refused);
  EXPECT_EQ(sim_->GetMode(), 0);
  ASSERT_TRUE(sim_->StepCycles(2));
  lines = Drain(i);
  EXPECT_EQ(CountPrefix(lines, "7001VERSION Simulator: 3.0 221214 / 20.0.0 23-09-06"), 1);
  EXPECT_EQ(Multi_GetHardFeature(i), 0x4005);
}

TEST_F(ManualSimulatorTest, QhrSettingsWrittenAndReadBackThroughTheApi) {
  const int32_t i = OpenDemo();
  const std::string text = "10000000;9990000;1/5000000;0;0/100000000;99000000;1";
  TQHRSettings expected;
  ASSERT_TRUE(ParseQHRSettings(expected, text));
  const std::string line = "7902; " + QHRSettingsToText(expected);

  // The four slice writes land in the simulated memory, whose blocks are then
  // reported one per cycle and assembled into one line.
  ASSERT_EQ(Multi_SetQHRData(i, text), rsReport);
  ASSERT_TRUE(sim_->StepCycles(5));
  auto lines = Drain(i);
  EXPECT_EQ(CountPrefix(lines, "7902"), 1);
  EXPECT_EQ(CountPrefix(lines, line), 1);

  // Reading asks slice by slice; each answer asks for the next.
  ASSERT_EQ(Multi_ReadQHRData(i), rsReport);
  lines.clear();
  for (int k = 0; k < 12 && CountPrefix(lines, "7902") == 0; ++k) {
    Drain(i);  // writes the queued read command
    ASSERT_TRUE(sim_->StepCycles(1));
    auto more = Drain(i);
    lines.insert(lines.end(), more.begin(), more.end());
  }
  EXPECT_EQ(CountPrefix(lines, "7902"), 1);
  EXPECT_EQ(CountPrefix(lines, line), 1);
}

}  // namespace
}  // namespace qmx
