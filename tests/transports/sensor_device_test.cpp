/*
 * Drives the sensor device base class and the demo device through scheduling, commands, range
 * texts, settings and report buffering. A poll calls GenerateData, which passes one value per
 * channel to WriteReport; the report then waits in the device's buffer until GetReport takes it
 * out. With manual pace set, StepPolls decides when polls run, so a test can set the clock between
 * them. Settings and the tick source are shared by the whole program, so the scope objects that
 * replace them are declared before the device and outlive it.
 */
#include "transports/sensor_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/hirestime.h"
#include "base/qmx_settings.h"
#include "base/settings_store.h"
#include "base/utils.h"
#include "wait_until.h"

namespace qmx {
namespace {

// Program settings for one test; Fahrenheit on request.
class SettingsScope {
 public:
  explicit SettingsScope(int32_t tempUnit = 0) {
    Settings = std::make_unique<TQMXSettings>(std::string(), ::testing::TempDir());
    Settings->SetTempUnit(tempUnit);
  }
  // Locals are destroyed in reverse order, so a device declared after this scope is gone before
  // Settings becomes null.
  ~SettingsScope() { Settings.reset(); }
};

// The devices poll on their own std::thread.

// Replaces the millisecond ticks for one test.
class FakeClock {
 public:
  FakeClock() {
    SetTickSource([this] { return now.load(); });
  }
  // The installed lambda holds a pointer to this object, so it must be dropped before now is
  // destroyed.
  ~FakeClock() { SetTickSource({}); }
  // Atomic because the polling thread advances it while the test thread sets it.
  std::atomic<TTicks> now{0};
};

// A device whose poll takes a given time on the fake clock.
class TimedDevice : public TQMX_BaseSensorDevice {
 public:
  explicit TimedDevice(FakeClock* clock = nullptr) : TQMX_BaseSensorDevice("TimedDevice", sdkDemo), clock_(clock) {
    SetChannelKinds({3, 3, 1, 2, 1, 2});
  }
  // Closes here rather than leaving it to the base class: polling calls this class's GenerateData,
  // which needs clock_ and the counters still alive.
  ~TimedDevice() override { BaseCloseConnection(); }
  void UpdateTemperatureUnit() override {}
  void GenerateData() override {
    // Moving the clock inside the poll makes it look pollMs long without any real waiting. The
    // poll number becomes the value in each channel, so a reader can tell which poll a report came
    // from.
    if (clock_) clock_->now += pollMs.load();
    const double v = static_cast<double>(++polls);
    std::vector<double> values(static_cast<size_t>(ChannelCount()), v);
    WriteReport(values);
  }
  void Write(const std::vector<double>& v) { WriteReport(v); }
  std::atomic<TTicks> pollMs{0};
  std::atomic<int> polls{0};

 private:
  FakeClock* clock_;
};

TEST(SensorSchedule, FixedRateWithoutBursts) {
  TSensorSchedule s;
  EXPECT_EQ(s.Start(10'000, 1000), 1000);
  // Woken at the deadline, polled for 300 ms: 700 ms to the next deadline.
  EXPECT_EQ(s.AfterPoll(11'300, 1000), 700);
  // Counted from the old deadline of 11,000, not from the late 11,300, so poll time does not add
  // up as drift.
  EXPECT_EQ(s.NextTick, 12'000u);
  // A poll of 1500 ms overruns: the schedule restarts from now.
  EXPECT_EQ(s.AfterPoll(13'500, 1000), 1000);
  // The regular deadline of 13,000 had already passed at 13,500, so the next one is 13,500 + 1000.
  // The 500 ms period below then gives 15,000, which is 400 ms after 14,600.
  EXPECT_EQ(s.NextTick, 14'500u);
  // A new period takes effect with the next deadline.
  EXPECT_EQ(s.AfterPoll(14'600, 500), 400);
}

TEST(SensorThread, PollsOnTheInjectedClock) {
  FakeClock clock;
  clock.now = 50'000;
  TimedDevice dev(&clock);
  // Set before opening, so that no poll runs until StepPolls asks for one.
  dev.SetManualPace(true);
  ASSERT_EQ(dev.OpenConnection("test"), "");
  EXPECT_EQ(dev.LastThreadWait(), 1000);
  clock.now = 51'000;  // the first sleep ends at its deadline
  dev.pollMs = 300;
  ASSERT_TRUE(dev.StepPolls(1));
  EXPECT_EQ(dev.LastThreadWait(), 700);
  clock.now = 52'000;
  dev.pollMs = 1500;
  ASSERT_TRUE(dev.StepPolls(1));
  EXPECT_EQ(dev.LastThreadWait(), 1000);  // late: no catching up
  // An interval command changes the period from the next deadline on.
  ASSERT_EQ(dev.SendCommand("\x28"), ZT_No_Err);  // 500 ms
  // The overrun ended at 53,500 and moved the deadline to 54,500. The poll ends at 54,600 and the
  // next deadline is 55,000, which leaves 400 ms.
  clock.now = 54'500;
  dev.pollMs = 100;
  ASSERT_TRUE(dev.StepPolls(1));
  EXPECT_EQ(dev.LastThreadWait(), 400);
  EXPECT_EQ(dev.polls.load(), 3);
  std::vector<double> v;
  for (double want : {1.0, 2.0, 3.0}) {
    ASSERT_EQ(dev.GetReport(v), ZT_No_Err);
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0], want);
  }
  // An empty buffer is no error: the result is still ZT_No_Err and the vector comes back empty.
  EXPECT_EQ(dev.GetReport(v), ZT_No_Err);
  EXPECT_TRUE(v.empty());
  dev.CloseConnection();
  EXPECT_FALSE(dev.IsOpen());
}

TEST(SensorThread, RealClockPollsAndCloseJoins) {
  TimedDevice dev;
  ASSERT_TRUE(dev.SetInterval(1));
  ASSERT_EQ(dev.OpenConnection("test"), "");
  EXPECT_EQ(dev.OpenConnection("test"), "Already open");
  test::WaitUntil([&] { return dev.polls.load() >= 5; });
  dev.CloseConnection();
  const int polled = dev.polls.load();
  EXPECT_GE(polled, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(dev.polls.load(), polled);  // closed means no more polls
  dev.CloseConnection();               // closing twice does nothing
  // A long period does not hold up the close.
  ASSERT_TRUE(dev.SetInterval(20000));
  ASSERT_EQ(dev.OpenConnection("test"), "");
  // The thread has just begun a 20 s period, so closing within 2 s shows that the wait is
  // interrupted rather than slept out.
  const auto t0 = std::chrono::steady_clock::now();
  dev.CloseConnection();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST(SensorDevice, IntervalsAndCommands) {
  TQMX_DemoSensorDevice dev;
  EXPECT_EQ(dev.GetInterval(), 1000);
  EXPECT_EQ(dev.IntervalIndex(), 9);
  EXPECT_EQ(dev.HeaderWord(), 0x0900);
  EXPECT_TRUE(dev.SetInterval(500));
  EXPECT_EQ(dev.IntervalIndex(), 8);
  EXPECT_FALSE(dev.SetInterval(300));
  EXPECT_EQ(dev.GetInterval(), 500);
  // SetInterval does not raise the changed flag; the interval commands below do, and
  // TakeIntervalChanged clears it on reading.
  EXPECT_FALSE(dev.TakeIntervalChanged());

  EXPECT_EQ(dev.SendCommand("\x2C"), ZT_No_Err);
  EXPECT_EQ(dev.GetInterval(), 10000);
  EXPECT_EQ(dev.HeaderWord(), 0x0C00);
  EXPECT_EQ(dev.SendCommand("\x2C"), ZT_No_Err);
  EXPECT_TRUE(dev.TakeIntervalChanged());
  EXPECT_FALSE(dev.TakeIntervalChanged());

  struct Case {
    std::string cmd;
    ZT_Result result;
    int32_t channels;
    std::string error;
  };
  // The rows run in order on one device. The low digit of a 3x command is the channel count: 8 is
  // cut to the six there are, and 0 selects all six. The two-byte command is ignored without a new
  // error text, so its row expects the text left by the row before.
  const std::vector<Case> cases = {
      {"\x2E", ZT_CmdIgnored, 6, "Unknown command 2E"}, {"\x2F", ZT_CmdIgnored, 6, "Unknown command 2F"},
      {"\x33", ZT_No_Err, 3, ""},                        {"\x38", ZT_No_Err, 6, ""},
      {"\x31", ZT_No_Err, 1, ""},                        {std::string("\x30", 1), ZT_No_Err, 6, ""},
      {"\x45", ZT_CmdIgnored, 6, "Unknown command 45"},  {"\x33\x33", ZT_CmdIgnored, 6, "Unknown command 45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StringToHex(c.cmd));
    EXPECT_EQ(dev.SendCommand(c.cmd), c.result);
    EXPECT_EQ(dev.ChannelCount(), c.channels);
    if (!c.error.empty()) {
      EXPECT_EQ(dev.LastErrorText(), c.error);
    }
  }
}

TEST(SensorDevice, Descriptions) {
  SettingsScope settings(0);
  TQMX_DemoSensorDevice dev;
  EXPECT_EQ(dev.GetChannelKind(0), 0);
  EXPECT_EQ(dev.GetChannelKind(25), 0);
  EXPECT_EQ(dev.GetChannelKind(1), 3);
  EXPECT_EQ(dev.GetChannelKindName(3), "Temperature");
  // The literal is split because C is a hex digit and would otherwise be read as part of the \xB0
  // escape; the same goes for F below.
  EXPECT_EQ(dev.GetChannelUnit(3), "\xC2\xB0" "C");
  EXPECT_EQ(dev.GetChannelUnit(4), "%");
  EXPECT_EQ(dev.GetChannelUnit(7), "");
  EXPECT_EQ(dev.GetSignalInfo(9).Name, "Temperature");
  EXPECT_EQ(dev.GetSignalInfo(3).DefaultValue, 11.0);
  EXPECT_EQ(dev.MaxChannels(), 6);
  EXPECT_EQ(dev.SignalKindCount(), 3);
  Settings->SetTempUnit(1);
  dev.UpdateTemperatureUnit();
  EXPECT_EQ(dev.GetChannelUnit(5), "\xC2\xB0" "F");
  EXPECT_EQ(dev.GetSignalInfo(1).DefaultValue, 70.0);
}

TEST(SensorDevice, RangeInfoTexts) {
  TSensorRangeInfo r;
  EXPECT_TRUE(ParseRangeInfo("-5, 40.5, True", r));
  EXPECT_EQ(r, (TSensorRangeInfo{-5.0, 40.5, true}));
  TSensorRangeInfo c;
  // Four commas' worth of text still parses: 40,5 is taken as a decimal comma and gives 40.5.
  EXPECT_TRUE(ParseRangeInfo("-5, 40,5, True", c));
  EXPECT_EQ(c, r);
  EXPECT_EQ(FormatRangeInfo(r), "-5, 40.5, True");
  TSensorRangeInfo keep{1, 2, true};
  EXPECT_FALSE(ParseRangeInfo("1, 2", keep));
  EXPECT_TRUE(ParseRangeInfo("1, 2, true", keep));
  // Only the exact spelling True enables a range; other text parses but reads as disabled.
  EXPECT_FALSE(keep.Enabled);
  EXPECT_THROW(ParseRangeInfo("cold, 2, True", keep), EConvertError);
  // The limits are converted before anything is stored, so a throw leaves the target as it was.
  EXPECT_EQ(keep, (TSensorRangeInfo{1, 2, false}));
}

TEST(SensorDevice, SettingsKeepRangesThatDoNotRead) {
  TAppSettings s;
  s.SetString("Session_2_RangeInfo_1", "10, 20, True");
  s.SetString("Session_2_RangeInfo_2", "warm, 20, True");
  TQMX_DemoSensorDevice dev;
  dev.SetRangeInfo(2, {1, 3, true});
  dev.ReadSettings(s, "Session_2_");
  EXPECT_EQ(dev.GetRangeInfo(1), (TSensorRangeInfo{10, 20, true}));
  EXPECT_EQ(dev.GetRangeInfo(2), (TSensorRangeInfo{1, 3, true}));
  EXPECT_EQ(s.IndexOfName("Session_2_RangeInfo_6") >= 0, true);  // missing keys are added
  EXPECT_EQ(s.IndexOfName("Session_2_RangeInfo_7"), -1);
  // Saving writes the ranges in use, which replaces the unreadable text for channel 2.
  dev.SaveSettings(s, "Session_2_");
  EXPECT_EQ(s.GetString("Session_2_RangeInfo_2", ""), "1, 3, True");
  EXPECT_EQ(s.GetString("Session_2_RangeInfo_3", ""), "0, 0, False");
}

TEST(DemoSensor, RampTemperaturesAndChannelCount) {
  SettingsScope settings(0);
  TQMX_DemoSensorDevice dev;
  dev.SetManualPace(true);
  ASSERT_EQ(dev.OpenConnection("DemoSensor"), "");
  // The ramp climbs by 0.5 from 0.5 to 20.5, which takes 41 polls; the 42nd shows it starting
  // again.
  ASSERT_TRUE(dev.StepPolls(42));
  std::vector<double> v;
  std::vector<double> ramp;
  for (int i = 0; i < 42; ++i) {
    ASSERT_EQ(dev.GetReport(v), ZT_No_Err);
    ASSERT_EQ(v.size(), 6u);
    ramp.push_back(v[1]);
    EXPECT_GE(v[0], 8.0);
    EXPECT_LT(v[0], 9.0);
    EXPECT_GE(v[2], 21.5);
    EXPECT_LT(v[4], 22.5);
    EXPECT_GE(v[3], 45.5);
    EXPECT_LT(v[5], 50.5);
  }
  EXPECT_EQ(ramp[0], 0.5);
  EXPECT_EQ(ramp[39], 20.0);
  EXPECT_EQ(ramp[40], 20.5);
  EXPECT_EQ(ramp[41], 0.5);

  Settings->SetTempUnit(1);
  ASSERT_EQ(dev.SendCommand("\x33"), ZT_No_Err);
  ASSERT_TRUE(dev.StepPolls(5));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(dev.GetReport(v), ZT_No_Err);
    ASSERT_EQ(v.size(), 3u);
    // 21.5 °C is 21.5 * 1.8 + 32 = 70.7 °F and 22.5 °C is 72.5 °F; the small margin absorbs
    // rounding.
    EXPECT_GE(v[2], 70.7 - 1e-9);
    EXPECT_LE(v[2], 72.5);
  }
  dev.CloseConnection();
}

TEST(SensorDevice, FullBufferCountsDroppedReports) {
  TimedDevice dev;
  const std::vector<double> six(6, 1.5);
  // A report takes 4 bytes plus 8 per value, so six channels need 52 bytes and 20,164 reports fit
  // in the 1 MiB buffer.
  const int fits = static_cast<int>((1u << 20) / (4 + 8 * 6));
  for (int i = 0; i < fits + 100; ++i) dev.Write(six);
  EXPECT_GE(dev.DroppedReports(), 100u);
  EXPECT_LE(dev.DroppedReports(), 101u);
  std::vector<double> v;
  ASSERT_EQ(dev.GetReport(v), ZT_No_Err);
  EXPECT_EQ(v, six);
  // One value needs 12 bytes, well within the 52 just freed by the read.
  dev.Write({2.5});  // room again: stored whole
  int count = 1;
  while (dev.GetReport(v) == ZT_No_Err && !v.empty()) {
    ++count;
    if (v.size() == 1) {
      EXPECT_EQ(v[0], 2.5);
    }
  }
  // The report read first, the fits - 1 still stored and the short one added afterwards.
  EXPECT_EQ(count, fits + 1);
}

}  // namespace
}  // namespace qmx
