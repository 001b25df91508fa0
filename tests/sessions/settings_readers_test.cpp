// Settings readers of the counter and sensor sessions given bad numbers:
// every read completes, the key reads as its default or clamped value, and
// one line goes to the debug log. Also the value checks of nominal
// frequencies, QHR factors, store numbers and HMV fields.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "base/debug_conf.h"
#include "base/qhr_settings.h"
#include "base/settings_store.h"
#include "sessions/channel_data.h"
#include "sessions/hmv_data.h"
#include "sessions/log_capture.h"
#include "sessions/qmb_data.h"
#include "sessions/sensor_session.h"
#include "sessions/store_format.h"
#include "zt_fixture.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

using test::TScriptedSession;

// Runs tables of bad texts and border values through the readers and validators. For a settings
// key, a fresh log capture, store and session are built per value, the session reads the store,
// and the test compares the resulting field and the number of log lines with the table. Fields of
// different types are compared as double, which holds 32-bit integers exactly. The later tests
// call the validators for frequencies, QHR factors and number texts directly, then check in a
// session or store that a refused value does no harm.
constexpr const char* kBadValues[] = {"x", "", "1e999", "-1", "99999999999"};
// What 99999999999 becomes for a signed 32-bit key without a narrower limit.
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();

// The debug log of the guarded reads, captured.
class GuardedReadLog {
 public:
  // Replaces the global DebugConf, so only one of these objects may live at a time, and it has to
  // exist before the settings are read.
  GuardedReadLog() {
    DebugConf = std::make_unique<TDebugConf>();
    DebugConf->SetLoggerId(log_.Id());
  }
  // The global goes before log_ does, as members are destroyed after this body; nothing can log to
  // a capture that is gone.
  ~GuardedReadLog() { DebugConf.reset(); }
  int Lines(const std::string& key, const std::string& value) const {
    // The blank at the end closes the value, so "-1" does not match a line about "-12", and an
    // empty value can be searched for too.
    return log_.CountLines("TAppSettings: " + key + "=" + value + " ");
  }
  int Count(const std::string& needle) const { return log_.CountLines(needle); }

 private:
  testing::TLogCapture log_;
};

// Expected reading of one key for each of kBadValues; logged[i] tells
// whether the value is reported.
struct TKeyCase {
  // The key without its session prefix. It also selects the getter in the field map, where at()
  // throws for a key that has none.
  const char* key;
  // NaN here means that the field is expected to hold no value.
  double expected[5];
  bool logged[5];
};

class SettingsReadersTest : public ::testing::Test {
 protected:
  void SetUp() override { CreateSyncList(); }
  void TearDown() override { FreeSyncList(); }
  test::TMessageLog messages;
  test::TRecordingSampler sampler;
};

TEST_F(SettingsReadersTest, CounterSessionNumbersReadAsDefaultOrClamped) {
  using S = TScriptedSession;
  // One getter per key, all returning double, so a single loop can check atomics, integers and
  // dates.
  const std::map<std::string, std::function<double(S&)>> field = {
      {"ConnectionType", [](S& s) { return s.ConnectionType.load(); }},
      {"Color", [](S& s) { return s.Color; }},
      {"Interval", [](S& s) { return s.IntervalMs; }},
      {"AllanDecay", [](S& s) { return s.GetQmbStore()->GetAllanDecayConst(); }},
      {"SerialNumber", [](S& s) { return s.SerialNumberINI; }},
      {"DemoChannels", [](S& s) { return ZtState::DemoChannels(s); }},
      {"DemoMode", [](S& s) { return ZtState::DemoMode(s); }},
      {"DemoRate", [](S& s) { return ZtState::DemoRate(s); }},
      {"QMBDateTimeStart", [](S& s) { return ZtState::DateTimeStartINI(s); }},
      {"LocalTcpServerPort", [](S& s) { return ZtState::LocalTcpServerPort(s); }},
      {"RawIntervalIndex", [](S& s) { return ZtState::RawIntervalIndex(s); }},
      {"UserID", [](S& s) { return ZtState::UserID(s); }},
  };
  // A text that is no number gives the default, while a number out of range goes to the nearest
  // limit where the key has limits: DemoChannels reads "x" as 4, "-1" as 0 and the huge value as
  // 24. The interval stops at 86,400,000 ms, which is 24 hours, but -1 gives its default of 1000.
  // A false in the second list marks a value that is accepted without a log line, such as -1 for a
  // connection type or an empty start date.
  const double nan = std::nan("");
  //                        "x"   ""    "1e999"  "-1"   huge
  const TKeyCase cases[] = {
      {"ConnectionType", {-1, -1, -1, -1, kMax32}, {true, true, true, false, true}},
      {"Color", {16776960, 16776960, 16776960, 16776960, 16776960}, {true, true, true, true, true}},
      {"Interval", {1000, 1000, 1000, 1000, 86'400'000}, {true, true, true, true, true}},
      {"AllanDecay", {0, 0, 0, 0, kMax32}, {true, true, true, true, true}},
      {"SerialNumber", {4294967295.0, 4294967295.0, 4294967295.0, 4294967295.0, 4294967295.0},
       {true, true, true, false, true}},
      {"DemoChannels", {4, 4, 4, 0, 24}, {true, true, true, true, true}},
      {"DemoMode", {0, 0, 0, 0, 63}, {true, true, true, true, true}},
      {"DemoRate", {9, 9, 9, 0, 31}, {true, true, true, true, true}},
      {"QMBDateTimeStart", {nan, nan, nan, nan, nan}, {true, false, true, true, true}},
      {"LocalTcpServerPort", {0, 0, 0, 0, 65535}, {true, true, true, true, true}},
      {"RawIntervalIndex", {-1, -1, -1, -1, 13}, {true, true, true, false, true}},
      {"UserID", {255, 255, 255, 0, 255}, {true, true, true, true, true}},
  };
  for (const TKeyCase& c : cases) {
    for (size_t i = 0; i < std::size(kBadValues); ++i) {
      SCOPED_TRACE(std::string(c.key) + "=" + kBadValues[i]);
      GuardedReadLog log;
      TAppSettings st;
      st.SetString("Session_0_OpenString", "DemoData");
      // Add stores the line as it is, so the empty value is really present as "key=" and not a
      // missing key.
      st.Add(std::string("Session_0_") + c.key + "=" + kBadValues[i]);  // "" too
      S s(0, messages.Callback());
      s.GetQmbStore()->SetMultiSampler(&sampler);
      s.GetHmvStore()->SetMultiSampler(&sampler);
      ASSERT_NO_THROW(s.ReadSettings(st, "Session_0_"));
      const double got = field.at(c.key)(s);
      // NaN is not equal to itself, so EXPECT_EQ would fail even on the right result.
      if (std::isnan(c.expected[i]))
        EXPECT_TRUE(std::isnan(got)) << got;
      else
        EXPECT_EQ(got, c.expected[i]);
      // The count is exact: a value reported twice fails just as one that is not reported.
      EXPECT_EQ(log.Lines(std::string("Session_0_") + c.key, kBadValues[i]), c.logged[i] ? 1 : 0);
    }
  }
}

TEST_F(SettingsReadersTest, ColourListItemsKeepTheirColour) {
  for (const char* list : {"Colors", "V_Colors", "LC_Colors", "HMV_Colors", "VHMV_Colors"}) {
    for (const char* bad : kBadValues) {
      SCOPED_TRACE(std::string(list) + " item 2=" + bad);
      GuardedReadLog log;
      TAppSettings st;
      st.SetInteger("INI_Version", 5);
      // The bad item stands between two good ones, so a reader that stops at it or shifts the rest
      // is caught by channel 3.
      st.SetString(std::string("Session_0_") + list, fmt::format("255, {}, 65280, ", bad));
      TScriptedSession s(0, messages.Callback());
      s.GetQmbStore()->SetMultiSampler(&sampler);
      s.GetHmvStore()->SetMultiSampler(&sampler);
      const std::string name(list);
      TZT_ChannelData& d = name == "Colors"     ? s.Channels
                           : name == "V_Colors" ? s.VirtualChannels
                           : name == "LC_Colors" ? ZtState::LinCombChannels(s)
                           : name == "HMV_Colors" ? ZtState::HmvChannels(s)
                                                  : ZtState::HmvVirtualChannels(s);
      // Taken before the read, as this is the colour an unreadable item has to leave in place.
      const TColor before = GetChannelDataColor(d, 2);
      ASSERT_NO_THROW(s.ReadSettings(st, "Session_0_"));
      EXPECT_EQ(GetChannelDataColor(d, 1), 255);
      EXPECT_EQ(GetChannelDataColor(d, 3), 65280);
      // In a list -1 is a number and is taken as a colour without a log line, unlike the single
      // Color key above, which falls back to its default.
      const bool valid = std::string(bad) == "-1";
      EXPECT_EQ(GetChannelDataColor(d, 2), valid ? -1 : before);
      // There are two blanks before "has": one ends the stored list, the other belongs to the
      // message.
      EXPECT_EQ(log.Count(fmt::format("Session_0_{}=255, {}, 65280,  has a colour that is not a number", list, bad)),
                valid ? 0 : 1);
      EXPECT_TRUE(s.DebugError.empty()) << s.DebugError;
    }
  }
}

TEST_F(SettingsReadersTest, OldFormatNamesKeepTheirChannel) {
  TAppSettings st;  // version 0: one key per channel and per bit
  st.SetString("Session_0_Name_2", "Maser, H1");
  st.SetString("Session_0_WIO1_SigName3", "Door, open");
  TScriptedSession s(0, messages.Callback());
  s.GetQmbStore()->SetMultiSampler(&sampler);
  s.GetHmvStore()->SetMultiSampler(&sampler);
  s.ReadSettings(st, "Session_0_");
  // The blank after the comma is dropped. Lists are split at comma and blank, so "Maser, H1" saved
  // unchanged would read back as two names and push the following ones along.
  EXPECT_EQ(GetChannelDataName(s.Channels, 2), "Maser,H1");
  // Old keys count signals from 1, so SigName3 is index 2.
  EXPECT_EQ(ZtState::WIOSigNames(s)[0][2], "Door,open");
  // Saved in the list format and read back: every name stays on its channel.
  TAppSettings out;
  s.SaveSettings(out, "Session_0_");
  // Without the version key the second session would take the store for the old format and look
  // for single keys.
  out.SetInteger("INI_Version", out.IniVersion());
  TScriptedSession back(0, messages.Callback());
  back.GetQmbStore()->SetMultiSampler(&sampler);
  back.GetHmvStore()->SetMultiSampler(&sampler);
  back.ReadSettings(out, "Session_0_");
  EXPECT_EQ(GetChannelDataName(back.Channels, 2), "Maser,H1");
  EXPECT_EQ(GetChannelDataName(back.Channels, 3), GetChannelDataName(s.Channels, 3));
  EXPECT_EQ(ZtState::WIOSigNames(back)[0][2], "Door,open");
  // Default names count bits from 0, so index 3 is Bit3, although the old key SigName3 meant index
  // 2.
  EXPECT_EQ(ZtState::WIOSigNames(back)[0][3], "WIO1_Bit3");
  EXPECT_EQ(ZtState::WIOSigNames(back)[0][31], "WIO1_Bit31");
}

TEST_F(SettingsReadersTest, SensorSessionNumbersReadAsDefaultOrClamped) {
  using S = TSensorSessionItem;
  const std::map<std::string, std::function<double(S&)>> field = {
      {"ConnectionType", [](S& s) { return s.ConnectionType.load(); }},
      {"Color", [](S& s) { return s.Color; }},
      {"Interval", [](S& s) { return s.IntervalMs; }},
  };
  const TKeyCase cases[] = {
      {"ConnectionType", {-1, -1, -1, -1, kMax32}, {true, true, true, false, true}},
      {"Color", {16776960, 16776960, 16776960, 16776960, 16776960}, {true, true, true, true, true}},
      {"Interval", {1000, 1000, 1000, 1000, 86'400'000}, {true, true, true, true, true}},
  };
  for (const TKeyCase& c : cases) {
    for (size_t i = 0; i < std::size(kBadValues); ++i) {
      SCOPED_TRACE(std::string(c.key) + "=" + kBadValues[i]);
      GuardedReadLog log;
      TAppSettings st;
      st.Add(std::string("Session_0_") + c.key + "=" + kBadValues[i]);  // "" too
      auto s = std::make_shared<S>(-1, 0, nullptr, messages.Callback());
      ASSERT_NO_THROW(s->ReadSettings(st, "Session_0_"));
      EXPECT_EQ(field.at(c.key)(*s), c.expected[i]);
      EXPECT_EQ(log.Lines(std::string("Session_0_") + c.key, kBadValues[i]), c.logged[i] ? 1 : 0);
    }
  }
  // Sensor channel colours and the warning count: kept with one line.
  for (const char* bad : {"x", "1e999", "99999999999"}) {
    SCOPED_TRACE(bad);
    // Two logs are needed: the session reports the kept alarm to its own logger, the settings
    // store writes its line to the debug log.
    testing::TLogCapture sessionLog;
    GuardedReadLog log;
    TAppSettings st;
    st.SetInteger("INI_Version", 5);
    st.SetString("Session_0_Colors", fmt::format("255, {}, ", bad));
    st.SetString("Session_0_Alarm", fmt::format("{}, 5, True", bad));
    auto s = std::make_shared<S>(sessionLog.Id(), 0, nullptr, messages.Callback());
    ASSERT_NO_THROW(s->ReadSettings(st, "Session_0_"));
    EXPECT_EQ(GetChannelDataColor(s->Channels, 1), 255);
    EXPECT_EQ(log.Count(fmt::format("Session_0_Colors=255, {},  has a colour that is not a number", bad)), 1);
    // The 5 and the True are readable, but one bad part rejects all three and the defaults stay.
    EXPECT_EQ(s->AlarmSettings(), TSensorAlarmSettings{});
    EXPECT_EQ(sessionLog.CountLines("Session_0_Alarm kept"), 1);
    EXPECT_EQ(log.Count(fmt::format("Session_0_Alarm={}, 5, True is not a count, minutes and True or False, read as {}",
                                    bad, FormatAlarmSettings(TSensorAlarmSettings{}))),
              1);
    // Saved as read: the stored texts stay.
    s->SaveSettings(st, "Session_0_");
    // The session runs on defaults here, yet saving must not write them over the text a user may
    // want to correct.
    EXPECT_EQ(st.GetString("Session_0_Alarm", ""), fmt::format("{}, 5, True", bad));
    EXPECT_EQ(st.GetString("Session_0_Colors", ""), fmt::format("255, {}, ", bad));
  }
}

TEST_F(SettingsReadersTest, NominalFrequenciesOutsideTheCountersRangeAreRefused) {
  // Both ends, 4000 Hz and 131,072,000 Hz, belong to the range. 0 is valid as well and means that
  // no nominal frequency is set.
  struct {
    double f;
    bool valid;
  } cases[] = {{0.0, true},          {4000.0, true},     {10e6, true},        {131'072'000.0, true},
               {3999.99, false},     {131'072'000.01, false}, {1e30, false}, {-10e6, false},
               {std::nan(""), false}, {HUGE_VAL, false}};
  for (const auto& c : cases) EXPECT_EQ(ValidNomFrequency(c.f), c.valid) << c.f;

  // From the settings: an absurd frequency leaves the channel without one.
  TAppSettings st;
  // One key holds channels 1 to 4. Each item is judged alone, so the good one for channel 2
  // survives between refused neighbours.
  st.SetString("Session_0_NomFreq1_4", "1e30; 10000000; -5; 1e308; ");
  TScriptedSession s(0, messages.Callback());
  s.GetQmbStore()->SetMultiSampler(&sampler);
  s.GetHmvStore()->SetMultiSampler(&sampler);
  s.ReadSettings(st, "Session_0_");
  EXPECT_EQ(s.GetNomFreq(1), 0.0);
  EXPECT_EQ(s.GetNomFreq(2), 10e6);
  EXPECT_EQ(s.GetNomFreq(3), 0.0);
  EXPECT_EQ(s.GetNomFreq(4), 0.0);
  s.SetNomFreq(2, 1e30);  // a later bad value keeps the good one
  EXPECT_EQ(s.GetNomFreq(2), 10e6);
}

TEST_F(SettingsReadersTest, QhrFactorsOutsideTheCountersRangeAreRefused) {
  // The limits are those of the frequency range seen from 10 MHz: 1e7 / 4000 = 2500 and 1e7 /
  // 131,072,000, about 0.0763, so 0.07 is too small. The sign does not count, as -2 shows, but 0
  // is refused here.
  struct {
    long double q;
    bool valid;
  } cases[] = {{1.0L, true},     {2.0L, true},     {-2.0L, true},   {2500.0L, true}, {1e7L / 131'072'000.0L, true},
               {2500.1L, false}, {0.07L, false},   {1e30L, false},  {0.0L, false},   {HUGE_VALL, false}};
  for (const auto& c : cases) EXPECT_EQ(ValidQHRFactor(c.q), c.valid) << static_cast<double>(c.q);

  // A QHR line ($7902) with an absurd nominal frequency or LO.
  TScriptedSession s(0, messages.Callback());
  s.GetQmbStore()->SetMultiSampler(&sampler);
  s.GetHmvStore()->SetMultiSampler(&sampler);
  TQHRSettings q;
  // Slashes part the channels; within one, the nominal frequency comes first and the LO second.
  ASSERT_TRUE(ParseQHRSettings(q, "1e30;1e7;1/10000000;9999999.999999;1/10000000;9990000;1"));
  // Works out the factors, so it has to run before the store takes the settings over.
  UpdateQHRFactors(q);
  s.GetQmbStore()->AddQHRData(q);
  EXPECT_EQ(s.GetQmbStore()->GetQHRFactor(1), 1.0L);  // nominal frequency out of range
  EXPECT_EQ(s.GetQmbStore()->GetNomFrequ(1), 0.0);
  EXPECT_EQ(s.GetQmbStore()->GetQHRFactor(2), 1.0L);  // beat of 1 µHz: factor 1e13
  // The beat is 10,000,000 - 9,990,000 = 10,000 Hz, so the factor is 1e7 / 1e4 = 1000, well inside
  // the limits.
  EXPECT_EQ(s.GetQmbStore()->GetQHRFactor(3), 1000.0L);
  EXPECT_EQ(s.GetQmbStore()->GetNomFrequ(3), 10e6);
}

TEST(StoreNumber, ASignIsTakenOnce) {
  // Blanks around the number and a decimal comma are accepted, but a second sign is not, even with
  // a blank between the two.
  struct {
    const char* text;
    bool ok;
    double value;
  } cases[] = {{"+1", true, 1},   {"-1", true, -1},  {"+-1", false, 0}, {"+ -1", false, 0},
               {"++1", false, 0}, {"-+1", false, 0}, {"+-1,5", false, 0}, {" +2,5 ", true, 2.5}};
  for (const auto& c : cases) {
    double v = 0;
    EXPECT_EQ(ParseStoreNumber(c.text, v), c.ok) << c.text;
    // The value is compared only after a success; what a failed parse leaves in it is not tested.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(StoreNumber, AFieldNeverShowsAnotherNumber) {
  // A number that fits into 15 characters keeps its two decimals: 999999999999.99 is just that
  // long. Anything longer switches to exponent form instead of being cut. A minus sign or a
  // three-digit exponent costs one decimal, so 1e15 shows nine and both -1e15 and 1e300 show
  // eight.
  struct {
    double v;
    const char* text;
  } cases[] = {{1234.5, "1234.50"},
               {999'999'999'999.99, "999999999999.99"},
               {1e15, "1.000000000E+15"},
               {-1e15, "-1.00000000E+15"},
               {1'234'567'890'123.45, "1.234567890E+12"},
               {-99'999'999'999'999.0, "-1.00000000E+14"},
               {1e300, "1.00000000E+300"}};
  for (const auto& c : cases) {
    const std::string s = FixedPrecField(c.v, 15, 2, THMV_DataManagement::kStringWidth, '.');
    EXPECT_EQ(s, c.text) << c.v;
    EXPECT_LE(s.size(), size_t(THMV_DataManagement::kStringWidth));
    double back = 0;
    ASSERT_TRUE(ParseStoreNumber(s, back)) << s;
    // With eight decimals rounding is off by at most 5e-9 of the value, so 1e-8 allows for it but
    // not for a lost digit or a wrong exponent.
    EXPECT_NEAR(back, c.v, std::fabs(c.v) * 1e-8) << s;
  }
}

}  // namespace
}  // namespace qmx
