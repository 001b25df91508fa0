// Sensor store and sensor sessions: data strings, the demo sensor through the
// report thread (std::thread), warnings, settings, failure and recovery.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "base/event_thread.h"
#include "base/settings_store.h"
#include "base/sync_list.h"
#include "log_capture.h"
#include "recording_sampler.h"
#include "sessions/report_thread.h"
#include "sessions/sensor_data.h"
#include "sessions/sensor_session.h"
#include "wait_until.h"

namespace qmx {
namespace {

// Checks the text fields and ring reads of a sensor store, then takes sensor sessions through
// open, report, command, settings and close. A test usually hands the session a device maker;
// GetReport then moves a report from that device into the store, which passes the formatted string
// to the recording sampler, while messages go to the collector below. Some tests call GetReport on
// their own thread, others leave it to a report thread, so the collector locks its list. The
// fixture creates the sync list before a session is made and drops the session before the sync
// list, the sampler and the collector go.
struct TMsg {
  int32_t Code;
  std::string Text;
  int32_t Kind;
};

class TMessages {
 public:
  // The returned function holds a plain pointer to this object, so the collector has to outlive
  // the sessions it is given to.
  TMessageCallback Callback() {
    return [this](int32_t, int32_t code, int32_t, const std::string& text, int32_t kind, bool) {
      std::lock_guard l(m_);
      list_.push_back({code, text, kind});
    };
  }
  // Returns a copy made under the lock, so a test can walk it while a report thread still adds
  // messages.
  std::vector<TMsg> All() const {
    std::lock_guard l(m_);
    return list_;
  }
  std::vector<TMsg> Code(int32_t code) const {
    std::vector<TMsg> r;
    // All() has released the lock by the time the loop runs, so the filter works on a snapshot in
    // order of arrival.
    for (auto& m : All())
      if (m.Code == code) r.push_back(m);
    return r;
  }

 private:
  mutable std::mutex m_;
  std::vector<TMsg> list_;
};

// A device whose reports the test hands in.
class TScriptedDevice : public TQMX_BaseSensorDevice {
 public:
  // One scripted report: the result GetReport returns, the values it hands out and, if not empty,
  // the error text it leaves behind.
  struct Step {
    ZT_Result Code;
    std::vector<double> Values;
    std::string Text;
  };
  TScriptedDevice() : TQMX_BaseSensorDevice("TScriptedDevice", sdkLabJack) { SetChannelKinds({1, 1, 1}); }
  ~TScriptedDevice() override { CloseConnection(); }
  void UpdateTemperatureUnit() override {}
  void GenerateData() override {}
  std::string OpenConnection(const std::string&) override { return OpenError; }
  void CloseConnection() override {}
  ZT_Result GetReport(std::vector<double>& values) override {
    // Cleared first, so an exhausted script yields a successful report without values rather than
    // those of the caller's last one.
    values.clear();
    if (Steps.empty()) return ZT_No_Err;
    Step s = Steps.front();
    Steps.pop_front();
    // A step without text leaves the last error as it was; the time-out step further down relies
    // on having none.
    if (!s.Text.empty()) SetLastError(uint8_t(s.Code), s.Text);
    values = s.Values;
    return s.Code;
  }
  std::string RecoveryText() const override { return "LabJack reads again"; }
  // Has no lock, so a test fills it on the same thread that calls GetReport.
  std::deque<Step> Steps;
  // What OpenConnection returns; empty means the device opens.
  std::string OpenError;
};

std::vector<std::string> Strings(const test::TRecordingSampler& s) {
  std::vector<std::string> r;
  for (auto& c : s.Calls("AddSingleString")) r.push_back(c.Text);
  return r;
}

TEST(SensorStore, FirstReportFieldsAndGetValues) {
  test::TRecordingSampler sampler;
  TQMX_SensorDM dm(-1, 0, false);
  dm.SetMultiSampler(&sampler);
  const std::vector<double> v = {21.5, -3.456, 1234567.891};
  dm.AddValues(v, 0x0900);
  EXPECT_EQ(dm.GetChannelCount(), 3);
  auto s = Strings(sampler);
  ASSERT_EQ(s.size(), 1u);
  // Three values at 26 characters each make 78. A field is right-aligned with two decimals: 21.5
  // becomes "21.50", five characters after 21 blanks, and -3.456 rounds to "-3.46".
  ASSERT_EQ(s[0].size(), 78u);
  EXPECT_EQ(s[0].substr(0, 26), std::string(21, ' ') + "21.50");
  EXPECT_EQ(s[0].substr(26, 26), std::string(21, ' ') + "-3.46");
  EXPECT_EQ(s[0].substr(52, 26), std::string(16, ' ') + "1234567.89");
  EXPECT_TRUE(sampler.Events().empty());  // the first count change sends no event 1
  // The count drops from 3 to 2 with the first of these reports and then stays, so four reports
  // give a single header event.
  for (double x : {2.0, 3.0, 4.0, 5.0}) dm.AddValues(std::vector<double>{x, x}, 0x0900);
  EXPECT_EQ(sampler.Events(), std::vector<int32_t>{seHeaderChanged});
  std::vector<double> out;
  dm.Lock();
  // Channel 1 now holds 21.5, 2, 3, 4, 5, as the changed count did not empty the store. Four
  // values from index 3 are 4 and 5, then the newest value repeated for the two places past the
  // end.
  dm.GetValues(out, 1, 3, 4);
  dm.Unlock();
  EXPECT_EQ(out, (std::vector<double>{4.0, 5.0, 5.0, 5.0}));
  // Channels count from 1. A number outside the range empties the output, which still holds four
  // values from the call before.
  dm.GetValues(out, 0, 0, 3);
  EXPECT_TRUE(out.empty());
  dm.GetValues(out, 25, 0, 3);
  EXPECT_TRUE(out.empty());
  dm.GetActualValues(out);
  EXPECT_EQ(out, (std::vector<double>{5.0, 5.0}));
  // A new header resets the store first: event 3, then the report is entry 0.
  sampler.Clear();
  dm.AddValues(std::vector<double>{7.0, 8.0}, 0x0C00);
  // The channel count is still 2, so the reset brings no header event along.
  EXPECT_EQ(sampler.Events(), std::vector<int32_t>{seMeasurementSettings});
  EXPECT_EQ(dm.GetFillCount(0), 1);
  EXPECT_EQ(dm.ValueAt(2, 0), 8.0);
  dm.SetDecimalSeparator(',');
  dm.AddValues(std::vector<double>{0.5}, 0x0C00);
  // The separator applies from the next report on: "0,50" is four characters, so 22 blanks fill
  // the field to 26.
  EXPECT_EQ(Strings(sampler).back(), std::string(22, ' ') + "0,50");
}

// The session keeps pointers to the sampler and the message collector. They are declared before
// it, so they would outlive it even without the explicit reset in TearDown.
struct SensorFixture : ::testing::Test {
  test::TRecordingSampler sampler;
  TMessages msgs;
  std::shared_ptr<TSensorSessionItem> session;
  void SetUp() override { CreateSyncList(); }
  // Builds a session without opening it. A test sets the maker and the open parameters itself,
  // because OpenDevice uses both.
  void Make(bool labjack = false, int32_t logId = -1) {
    if (labjack)
      session = std::make_shared<TLabJackSessionItem>(logId, 0, nullptr, msgs.Callback());
    else
      session = std::make_shared<TSensorSessionItem>(logId, 0, nullptr, msgs.Callback());
    session->Datamanager->SetMultiSampler(&sampler);
  }
  void TearDown() override {
    // Closed while the sync list, the sampler and the collector still exist, since closing sends
    // an event and a message.
    if (session) session->CloseDevice(true);
    session.reset();
    FreeSyncList();
  }
};

TEST_F(SensorFixture, DemoSensorThroughReportThread) {
  Make();
  std::shared_ptr<TQMX_DemoSensorDevice> demo;
  // The maker runs inside OpenDevice and stores the device in the test's variable, so demo may be
  // used only after a successful open.
  session->SetDeviceMaker([&](const std::string&) {
    demo = std::make_shared<TQMX_DemoSensorDevice>();
    demo->SetManualPace(true);
    return demo;
  });
  session->SetOpenParams("DemoSensor", 0, 0xFF, "");
  ASSERT_EQ(session->OpenDevice(), "");
  EXPECT_TRUE(session->Connected);
  ASSERT_FALSE(msgs.Code(kMsgConnected).empty());
  EXPECT_EQ(msgs.Code(kMsgConnected)[0].Text, "Connected to: DemoSensor");
  TSessionRegistry reg;
  reg.SetSession(0, session);
  // Declared after the registry and the device, so it is destroyed before both, also when an
  // assertion leaves the test early.
  TQMX_ReportThread thread(reg, &demo->ReceiveEvent());
  ASSERT_TRUE(demo->StepPolls(3));
  // The sampler gets a report's string before the store's ring moves on.
  test::WaitUntil([&] { return Strings(sampler).size() >= 3 && session->SensorDM()->GetFillCount(0) >= 3; });
  // Stopped before the strings are counted, so the count and the checks below look at a finished
  // run.
  thread.Terminate();
  const auto s = Strings(sampler);
  ASSERT_EQ(s.size(), 3u);
  for (const auto& line : s) {
    // The demo sensor has six channels. The first field is a voltage between 8 and 9, the second a
    // ramp; stod skips the blanks in front.
    ASSERT_EQ(line.size(), 26u * 6u);
    const double ramp = std::stod(line.substr(26, 26));
    EXPECT_GE(ramp, 0.5);
    const double volts = std::stod(line.substr(0, 26));
    EXPECT_GE(volts, 8.0);
    EXPECT_LE(volts, 9.0);
  }
  // Steps of 0.5 are exact in binary and survive the two decimals, so comparing for equality is
  // sound here.
  EXPECT_EQ(std::stod(s[1].substr(26, 26)) - std::stod(s[0].substr(26, 26)), 0.5);
  EXPECT_EQ(session->SensorDM()->GetFillCount(0), 3);
  session->CloseDevice(true);
  EXPECT_EQ(sampler.Events().back(), seClosed);
  // The disconnect travels under the same code as the connect, so the text tells them apart.
  EXPECT_EQ(msgs.Code(kMsgConnected).back().Text, "Disconnect");
}

// Opens and closes on this thread while the report thread takes reports and
// a view holds the device: no race, no use after free (run under TSan).
TEST_F(SensorFixture, OpenCloseRacingReportThread) {
  Make();
  session->SetDeviceMaker([&](const std::string&) {
    auto d = std::make_shared<TQMX_DemoSensorDevice>();
    d->SetManualPace(true);
    return d;
  });
  session->SetOpenParams("DemoSensor", 0, 0xFF, "");
  TSessionRegistry reg;
  reg.SetSession(0, session);
  // Gets no device event, because every round opens a new device; the test signals the thread's
  // own event instead.
  TQMX_ReportThread thread(reg, nullptr);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(session->OpenDevice(), "");
    // This shared pointer keeps the device alive beyond CloseDevice, until the end of the round.
    auto view = session->GetDevice();
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->StepPolls(2));
    // Nothing waits for the reports to be taken, so the close below can fall before, during or
    // after the thread's read.
    thread.ReceiveEvent().SetEvent();
    EXPECT_EQ(view->GetChannelUnit(1), "V");
    session->CloseDevice(true);
  }
  thread.Terminate();
  EXPECT_FALSE(session->Connected);
}

TEST_F(SensorFixture, WarningsReachSamplerAndMessages) {
  Make();
  auto dev = std::make_shared<TScriptedDevice>();
  session->SetDeviceMaker([&](const std::string&) { return dev; });
  session->SetOpenParams("scripted", 0, 0xFF, "");
  ASSERT_EQ(session->OpenDevice(), "");
  session->SetRangeInfo(2, {10.0, 20.0, true});
  session->SetAlarmSettings(1, 0, true);
  // With the range 10 to 20 on channel 2, 25 warns and 15 does not. Channels 1 and 3 have no
  // enabled range, so their 1.0 passes.
  dev->Steps = {{ZT_No_Err, {1.0, 25.0, 1.0}, ""}, {ZT_No_Err, {1.0, 15.0, 1.0}, ""}};
  EXPECT_TRUE(session->GetReport());
  EXPECT_TRUE(session->GetReport());
  auto w = sampler.Calls("AddWarning");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Text, "Sensor warning on channel 2: 25.00");
  ASSERT_EQ(msgs.Code(kMsgSensorWarning).size(), 1u);
  EXPECT_EQ(msgs.Code(kMsgSensorWarning)[0].Kind, mkWarning);
  // Without AddToLog the message stays, the log files get nothing.
  session->SetAlarmSettings(1, 0, false);
  sampler.Clear();
  dev->Steps = {{ZT_No_Err, {1.0, 30.0, 1.0}, ""}};
  EXPECT_TRUE(session->GetReport());
  EXPECT_TRUE(sampler.Calls("AddWarning").empty());
  // Only the sampler was cleared, so this is the message from before plus the one for 30.
  EXPECT_EQ(msgs.Code(kMsgSensorWarning).size(), 2u);
}

TEST_F(SensorFixture, FailureRecoveryAndLostDevice) {
  Make(true);
  auto dev = std::make_shared<TScriptedDevice>();
  session->SetDeviceMaker([&](const std::string&) { return dev; });
  session->SetOpenParams("LabJack-T4: DemoSensor", 0, 0xFF, "");
  ASSERT_EQ(session->OpenDevice(), "");
  EXPECT_TRUE(session->NeedsZT);
  // One step for each outcome: an error with text, a recovery with values, a silent time-out and a
  // lost device. The checks below follow this order.
  dev->Steps = {{ZT_System_Err, {}, "LJM_eReadAddresses failed: 1227"},
                {ZT_No_Err_Recovered, {1.0, 2.0}, ""},
                {ZT_Err_RequestTimeout, {}, ""},
                {ZT_DeviceNotConnected, {}, "No device at 127.0.0.1"}};
  EXPECT_FALSE(session->GetReport());
  ASSERT_EQ(msgs.Code(kMsgReadReportFailed).size(), 1u);
  EXPECT_EQ(msgs.Code(kMsgReadReportFailed)[0].Text, "LJM_eReadAddresses failed: 1227");
  EXPECT_TRUE(session->GetReport());
  ASSERT_EQ(msgs.Code(kMsgRecovered).size(), 1u);
  EXPECT_EQ(msgs.Code(kMsgRecovered)[0].Text, "LabJack reads again");
  EXPECT_EQ(Strings(sampler).size(), 1u);
  // Counts messages of every code, so the time-out may not show up under another one either.
  const size_t before = msgs.All().size();
  EXPECT_FALSE(session->GetReport());  // a time-out is silent
  EXPECT_EQ(msgs.All().size(), before);
  auto held = session->GetDevice();  // a view still reading the device
  EXPECT_FALSE(session->GetReport());
  EXPECT_FALSE(session->Connected);
  EXPECT_EQ(msgs.Code(kMsgConnectFailed).back().Text, "No device at 127.0.0.1");
  EXPECT_EQ(msgs.Code(kMsgConnected).size(), 1u);  // no "Disconnect" after a lost device
  EXPECT_EQ(session->GetDevice(), nullptr);
  EXPECT_EQ(held->GetRangeInfo(1).Enabled, false);  // still alive for its holder
}

TEST_F(SensorFixture, IntervalCommandResetsStoreAndReportsInterval) {
  Make();
  auto dev = std::make_shared<TScriptedDevice>();
  session->SetDeviceMaker([&](const std::string&) { return dev; });
  session->SetOpenParams("scripted", 0, 0xFF, "");
  ASSERT_EQ(session->OpenDevice(), "");
  dev->Steps = {{ZT_No_Err, {1.0}, ""}};
  EXPECT_TRUE(session->GetReport());
  // Takes out what the open and the first report queued, so that the rate entry found later comes
  // from the command.
  while (TakeSync()) {
  }
  sampler.Clear();
  session->SetCommand(std::string(1, '\x2C'), "Interval 10s");
  EXPECT_EQ(msgs.Code(kMsgSendingCommand).back().Text, "Cmd Interval 10s");
  EXPECT_EQ(session->GetInterval(), 10000);
  EXPECT_EQ(session->SensorDM()->GetFillCount(0), 0);  // reset at once
  // The order matters: the sampler hears that the data are gone before it hears of the new
  // settings.
  EXPECT_EQ(sampler.Events(), (std::vector<int32_t>{seDataCleared, seMeasurementSettings}));
  dev->Steps = {{ZT_No_Err, {2.0}, ""}};
  EXPECT_TRUE(session->GetReport());
  ASSERT_FALSE(msgs.Code(kMsgModeChanged).empty());
  // rfind with position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ(msgs.Code(kMsgModeChanged).back().Text.rfind("Interval setting changed to ", 0), 0u);
  bool rate = false;
  while (auto r = TakeSync())
    if (r->What == swRateIndex && r->aInt == 10000) rate = true;
  EXPECT_TRUE(rate);
  // The command is a raw byte, and the error shows it as two hex digits: 0x2E gives "2E".
  session->SetCommand(std::string(1, '\x2E'), "x");
  EXPECT_EQ(msgs.Code(kMsgSendCommandFailed).back().Text, "Unknown command 2E");
}

TEST_F(SensorFixture, OpenStrings) {
  Make();
  // No maker is set, so the session has to find a device for the open string itself. A failed open
  // returns its text and sends no message, as the end of the test checks.
  session->SetOpenParams("TCW122B-CM:127.0.0.1", 0, 0xFF, "");
  EXPECT_EQ(session->OpenDevice(), "Unknown Device: TCW122B-CM:127.0.0.1");
  EXPECT_EQ(session->GetDevice(), nullptr);
  // A LabJack string is unknown to the plain sensor session made here.
  session->SetOpenParams("LabJack-T4: DemoSensor", 0, 0xFF, "");
  EXPECT_EQ(session->OpenDevice(), "Unknown Device: LabJack-T4: DemoSensor");
  EXPECT_FALSE(session->Connected);
  session->CloseDevice(true);  // not connected: nothing at all
  EXPECT_TRUE(msgs.All().empty());
  EXPECT_TRUE(sampler.Events().empty());
}

TEST_F(SensorFixture, SettingsRoundTripAndBadAlarm) {
  testing::TLogCapture log;
  Make(false, log.Id());
  TAppSettings st;
  // "ten" is no number, so the whole line is dropped; the valid 3 in front is not applied alone.
  st.SetString("Session_0_Alarm", "3, ten, True");
  session->ReadSettings(st, "Session_0_");  // keeps the defaults, no throw
  EXPECT_EQ(session->AlarmSettings(), TSensorAlarmSettings{});
  EXPECT_EQ(log.CountLines("Session_0_Alarm kept"), 1);
  st.SetString("Session_0_Alarm", "3, 10");  // two parts: unchanged, not an error
  // Values that differ from the defaults show that the short line leaves the settings alone
  // instead of resetting them.
  session->SetAlarmSettings(1, 2, false);
  session->ReadSettings(st, "Session_0_");
  EXPECT_EQ(session->AlarmSettings(), (TSensorAlarmSettings{1, 2, false}));
  session->SetAlarmSettings(3, 10, true);
  auto dev = std::make_shared<TScriptedDevice>();
  session->SetDeviceMaker([&](const std::string&) { return dev; });
  session->SetOpenParams("scripted", 0, 0xFF, "");
  ASSERT_EQ(session->OpenDevice(), "");
  session->SetRangeInfo(2, {-5.0, 40.5, true});
  TAppSettings out;
  session->SaveSettings(out, "Session_0_");
  EXPECT_EQ(out.GetString("Session_0_Alarm", ""), "3, 10, True");
  EXPECT_EQ(out.GetString("Session_0_RangeInfo_2", ""), "-5, 40.5, True");
  out.SetString("Session_0_RangeInfo_2", "x, 40.5, True");  // hand-edited: keeps the range
  out.SetString("Session_0_RangeInfo_3", "-INF, NAN, True");  // no finite limits: kept too
  // Has index 1 but reads the keys of "Session_0_": the prefix passed in decides, not the index.
  auto other = std::make_shared<TSensorSessionItem>(-1, 1, nullptr, msgs.Callback());
  auto dev2 = std::make_shared<TScriptedDevice>();
  other->SetDeviceMaker([&](const std::string&) { return dev2; });
  other->SetOpenParams("scripted", 0, 0xFF, "");
  ASSERT_EQ(other->OpenDevice(), "");
  // Set after the open and unlike the default, so a rejected line can be seen to keep this range
  // instead of resetting it.
  dev2->SetRangeInfo(2, {1.0, 2.0, false});
  other->ReadSettings(out, "Session_0_");
  EXPECT_EQ(other->AlarmSettings(), (TSensorAlarmSettings{3, 10, true}));
  EXPECT_EQ(dev2->GetRangeInfo(2), (TSensorRangeInfo{1.0, 2.0, false}));
  EXPECT_EQ(dev2->GetRangeInfo(3), TSensorRangeInfo{});
  // TearDown closes only the fixture's session, so this one is closed here.
  other->CloseDevice(true);
}

// The stored ranges reach a device that opens after the store was rewritten
// (a save while the device opens on a worker), and a save without a device
// keeps them.
TEST_F(SensorFixture, StoredRangesOutliveASaveBeforeTheOpen) {
  Make();
  TAppSettings st;
  st.SetString("Session_0_RangeInfo_2", "15.5, 30, True");
  // There is no device yet, so the session itself has to hold the range until one opens.
  session->ReadSettings(st, "Session_0_");
  st.DeleteKeysWithPrefix("Session_0_");
  session->SaveSettings(st, "Session_0_");
  EXPECT_EQ(st.GetString("Session_0_RangeInfo_2", ""), "15.5, 30, True");
  // Emptied again before the open, so the range the device gets can only come from the session.
  st.DeleteKeysWithPrefix("Session_0_");
  auto dev = std::make_shared<TScriptedDevice>();
  session->SetDeviceMaker([&](const std::string&) { return dev; });
  session->SetOpenParams("scripted", 0, 0xFF, "");
  ASSERT_EQ(session->OpenDevice(), "");
  EXPECT_EQ(dev->GetRangeInfo(2), (TSensorRangeInfo{15.5, 30.0, true}));
  session->CloseDevice(true);
}

}  // namespace
}  // namespace qmx
