// Counter session settings: defaults, value formats and a round trip per
// key family.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "base/qmx_settings.h"
#include "base/settings_store.h"
#include "sessions/sensor_session.h"
#include "zt_fixture.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

using test::TScriptedSession;

class ZTSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { CreateSyncList(); }
  void TearDown() override {
    FreeSyncList();
    Settings.reset();
  }
  std::unique_ptr<TScriptedSession> NewSession(int32_t index = 0) {
    auto s = std::make_unique<TScriptedSession>(index, messages.Callback());
    s->GetQmbStore()->SetMultiSampler(&sampler);
    s->GetHmvStore()->SetMultiSampler(&sampler);
    return s;
  }
  test::TMessageLog messages;
  test::TRecordingSampler sampler;
};

TEST_F(ZTSettingsTest, FreshSessionWritesItsDefaultsWhileReading) {
  TAppSettings st;
  auto s = NewSession();
  s->ReadSettings(st, "Session_0_");
  const std::pair<const char*, const char*> keys[] = {
      {"ClearBuffer", "True"},        {"SerialNumber", "4294967295"},   {"RawIntervalIndex", "-1"},
      {"UserID", "255"},              {"RunLocalTcpServer", "False"},   {"LocalTcpServerPort", "0"},
      {"AllanDecay", "0"},            {"UseDeviceCalibration", "False"}, {"RawAvg", "False"},
  };
  for (auto [key, value] : keys) EXPECT_EQ(st.GetString(std::string("Session_0_") + key, "?"), value) << key;
  EXPECT_EQ(st.IndexOfName("Session_0_DemoChannels"), -1);  // not a demo source
  EXPECT_TRUE(ZtState::ClearBuffer(*s));
  EXPECT_EQ(ZtState::UserID(*s), 255);
  EXPECT_FALSE(ZtState::TimeCheckNeeded(*s));
}

TEST_F(ZTSettingsTest, FactorAndFrequencyTexts) {
  TAppSettings st;
  st.SetString("Session_0_LC1_Mult5_8", "1 -1 2.5");
  st.SetString("Session_0_LC2_Mult1_4", "2,5 x");
  st.SetString("Session_0_NomFreq1_4", "  10000000.00000000000;    5000000,5; ");
  auto s = NewSession();
  s->ReadSettings(st, "Session_0_");
  EXPECT_EQ(s->GetQmbStore()->GetLinCombFactor(1, 5), 1.0);
  EXPECT_EQ(s->GetQmbStore()->GetLinCombFactor(1, 6), -1.0);
  EXPECT_EQ(s->GetQmbStore()->GetLinCombFactor(1, 7), 2.5);
  EXPECT_EQ(s->GetQmbStore()->GetLinCombFactor(1, 8), 0.0);
  EXPECT_EQ(s->GetQmbStore()->GetLinCombFactor(2, 1), 2.5);
  EXPECT_EQ(s->GetQmbStore()->GetLinCombFactor(2, 2), 0.0);
  EXPECT_EQ(s->GetNomFreq(1), 10'000'000.0);
  EXPECT_EQ(s->GetNomFreq(2), 5'000'000.5);

  // Written back: frequencies in 22 characters with the window separator.
  Settings = std::make_unique<TQMXSettings>();
  Settings->FormatWin.DecimalSeparator = ',';
  TAppSettings out;
  s->SaveSettings(out, "Session_0_");
  const std::string nom = out.GetString("Session_0_NomFreq1_4", "");
  EXPECT_EQ(nom.substr(0, 24), "  10000000,00000000000; ");
  EXPECT_EQ(out.GetString("Session_0_LC1_Mult5_8", ""), "1 -1 2.5 0 ");
  EXPECT_EQ(out.GetString("Session_0_LC1_Enabled", ""), "True");
}

TEST_F(ZTSettingsTest, WioNamesByVersion) {
  {
    TAppSettings st;  // version below 2: one key per bit
    auto s = NewSession();
    s->ReadSettings(st, "Session_0_");
    EXPECT_EQ(ZtState::WIOSigNames(*s)[1][0], "WIO2_Bit0");
    EXPECT_EQ(st.GetString("Session_0_WIO2_SigName1", ""), "WIO2_Bit0");
  }
  TAppSettings st;
  st.SetInteger("INI_Version", 2);  // as a saved file holds it
  std::string names31, names32;
  for (int b = 0; b < 31; ++b) names31 += fmt::format("n{}, ", b);
  for (int b = 0; b < 32; ++b) names32 += fmt::format("m{}, ", b);
  st.SetString("Session_0_WIO1_SigNames", names31);
  st.SetString("Session_0_WIO3_SigNames", names32);
  auto s = NewSession();
  s->ReadSettings(st, "Session_0_");
  EXPECT_EQ(ZtState::WIOSigNames(*s)[0][0], "WIO1_Bit0");  // 31 names: the whole card is reset
  EXPECT_EQ(ZtState::WIOSigNames(*s)[2][31], "m31");
  TAppSettings out;
  s->SaveSettings(out, "Session_0_");
  EXPECT_EQ(out.GetString("Session_0_WIO3_SigNames", ""), names32);
}

TEST_F(ZTSettingsTest, VirtualHmvKeysRemovedOnlyForThisSession) {
  TAppSettings st;
  st.SetString("Session_0_VHMV_Description", "old");
  st.SetString("Session_0_VHMV_1_Factors", "0;");
  st.SetString("Session_1_VHMV_Description", "other");
  auto s = NewSession();
  s->SaveSettings(st, "Session_0_");
  EXPECT_EQ(st.IndexOfName("Session_0_VHMV_Description"), -1);
  EXPECT_EQ(st.IndexOfName("Session_0_VHMV_1_Factors"), -1);
  EXPECT_EQ(st.GetString("Session_1_VHMV_Description", ""), "other");
}

// A device that never connected in this run keeps the stored serial number,
// start time, interval index and demo set-up; one that connected keeps the
// interval index and demo set-up until its first data header.
TEST_F(ZTSettingsTest, NeverConnectedKeepsWhatTheSettingsKnew) {
  TAppSettings st;
  st.SetString("Session_0_OpenString", "DemoData");
  st.SetInt64("Session_0_SerialNumber", 4711);
  st.SetFloat("Session_0_QMBDateTimeStart", 46000.5);
  st.SetInteger("Session_0_DemoChannels", 8);
  st.SetInteger("Session_0_RawIntervalIndex", 7);
  st.SetInteger("Session_0_DemoMode", 3);
  st.SetInteger("Session_0_DemoRate", 5);
  auto s = NewSession();
  s->ReadSettings(st, "Session_0_");
  EXPECT_TRUE(ZtState::TimeCheckNeeded(*s));
  EXPECT_EQ(ZtState::DemoChannels(*s), 8);
  TAppSettings out;
  s->SaveSettings(out, "Session_0_");
  EXPECT_EQ(out.GetString("Session_0_SerialNumber", ""), "4711");
  EXPECT_EQ(out.GetFloat("Session_0_QMBDateTimeStart", 0.0), 46000.5);
  EXPECT_EQ(out.GetString("Session_0_DemoChannels", ""), "8");
  EXPECT_EQ(out.GetString("Session_0_RawIntervalIndex", ""), "7");
  EXPECT_EQ(out.GetString("Session_0_DemoMode", ""), "3");
  EXPECT_EQ(out.GetString("Session_0_DemoRate", ""), "5");

  // Connected, but closed (or the program ended) before the first data
  // header: the demo set-up and interval are still the stored ones.
  ZtState::EverConnected(*s) = true;
  TAppSettings early;
  s->SaveSettings(early, "Session_0_");
  EXPECT_EQ(early.GetString("Session_0_DemoChannels", ""), "8");
  EXPECT_EQ(early.GetString("Session_0_DemoMode", ""), "3");
  EXPECT_EQ(early.GetString("Session_0_DemoRate", ""), "5");
  EXPECT_EQ(early.GetString("Session_0_RawIntervalIndex", ""), "7");

  // Once the device has reported, the running values are written.
  s->SetDataHeader(0x0900, false, false);
  TAppSettings after;
  s->SaveSettings(after, "Session_0_");
  EXPECT_EQ(after.GetString("Session_0_SerialNumber", ""), "4294967295");
  // No start time computed yet in this run: the stored one stays.
  EXPECT_EQ(after.GetFloat("Session_0_QMBDateTimeStart", 0.0), 46000.5);
  EXPECT_EQ(after.GetString("Session_0_RawIntervalIndex", ""), "9");
  EXPECT_EQ(after.GetString("Session_0_DemoRate", ""), "9");
  EXPECT_EQ(after.GetString("Session_0_Interval", ""), "1000");
}

// Everything a session writes reads back the same, family by family.
TEST_F(ZTSettingsTest, RoundTripPerKeyFamily) {
  auto a = NewSession(2);
  a->OpenString = "USB:1";
  ZtState::ClearBuffer(*a) = false;
  a->GetQmbStore()->SetAllanDecayConst(7);
  a->GetQmbStore()->WithClockAlarms([](TClockAlarmDefs& d) {
    d.Repeat = 9;
    d.GetItem(4).Eps = 0.25;
  });
  a->SetNomFreq(4, 5'000'000.0);
  a->SetNomFreq(24, 1'000'000.25);
  TLinearArray lin = a->GetLinearArray();
  lin[0].Name = "Sum";
  lin[0].Factors[0] = 0.5;
  lin[1].Factors[23] = -3.0;
  a->SetLinearArray(lin);
  ZtState::RunLocalTcpServer(*a) = true;
  ZtState::LocalTcpServerPort(*a) = 4123;
  SetChannelDataName(ZtState::HmvChannels(*a), 3, "Delay");
  SetChannelDataColor(ZtState::HmvChannels(*a), 3, 0x123456);
  ZtState::UseDeviceCalibration(*a) = true;
  ZtState::HmvVirtualDescription(*a) = "virtual";
  TChannelFactors f{};
  f[0] = 1.0;
  f[1] = -1.0;
  a->SetHmvVirtualFactors(1, f);
  ZtState::RawAvg(*a) = true;
  ZtState::UserID(*a) = 3;
  ZtState::WIOSigNames(*a)[3][5] = "Door";
  TAppSettings st;
  a->SaveSettings(st, "Session_2_");
  st.SetInteger("INI_Version", st.IniVersion());  // as saving the file writes it

  auto b = NewSession(2);
  b->ReadSettings(st, "Session_2_");
  EXPECT_EQ(b->OpenString, "USB:1");
  EXPECT_FALSE(ZtState::ClearBuffer(*b));
  EXPECT_EQ(b->GetQmbStore()->GetAllanDecayConst(), 7);
  int32_t repeat = 0;
  double eps = 0;
  b->GetQmbStore()->WithClockAlarms([&](TClockAlarmDefs& d) {
    repeat = d.Repeat;
    eps = d.GetItem(4).Eps;
  });
  EXPECT_EQ(repeat, 9);
  EXPECT_EQ(eps, 0.25);
  EXPECT_EQ(b->GetNomFreq(4), 5'000'000.0);
  EXPECT_EQ(b->GetNomFreq(24), 1'000'000.25);
  const TLinearArray back = b->GetLinearArray();
  EXPECT_EQ(back[0].Name, "Sum");
  EXPECT_EQ(back[0].Factors[0], 0.5);
  EXPECT_EQ(back[1].Factors[23], -3.0);
  EXPECT_TRUE(ZtState::RunLocalTcpServer(*b));
  EXPECT_EQ(ZtState::LocalTcpServerPort(*b), 4123);
  EXPECT_EQ(GetChannelDataName(ZtState::HmvChannels(*b), 3), "Delay");
  EXPECT_EQ(GetChannelDataColor(ZtState::HmvChannels(*b), 3), 0x123456);
  EXPECT_TRUE(ZtState::UseDeviceCalibration(*b));
  EXPECT_EQ(ZtState::HmvVirtualDescription(*b), "virtual");
  EXPECT_EQ(b->GetHmvVirtualFactors(1), f);
  EXPECT_EQ(b->GetHmvVirtualChannelCount(), 1);
  EXPECT_TRUE(ZtState::RawAvg(*b));
  EXPECT_EQ(ZtState::UserID(*b), 3);
  EXPECT_EQ(ZtState::WIOSigNames(*b)[3][5], "Door");
  EXPECT_EQ(ZtState::WIOSigNames(*b)[3][6], "WIO4_Bit6");

  // Saving the read session again changes nothing.
  TAppSettings again;
  b->SaveSettings(again, "Session_2_");
  again.SetInteger("INI_Version", again.IniVersion());
  const auto x = again.Lines(), y = st.Lines();
  // (Reading added the keys it missed with empty defaults to st.)
  for (const auto& l : y)
    if (!l.ends_with("=") && std::find(x.begin(), x.end(), l) == x.end()) ADD_FAILURE() << "lost: " << l;
  for (const auto& l : x)
    if (std::find(y.begin(), y.end(), l) == y.end()) ADD_FAILURE() << "new: " << l;
}

// Virtual HMV rows keep their numbers: rows 2 and 5 come back as rows 2 and
// 5, and a row cleared since the last save leaves no key behind.
TEST_F(ZTSettingsTest, VirtualHmvRowsKeepTheirNumbers) {
  auto a = NewSession(1);
  TChannelFactors two{}, five{}, three{};
  two[0] = 1.0;
  two[1] = -1.0;
  five[4] = 0.25;
  three[2] = 2.0;
  a->SetHmvVirtualFactors(2, two);
  a->SetHmvVirtualFactors(3, three);
  a->SetHmvVirtualFactors(5, five);
  TAppSettings st;
  a->SaveSettings(st, "Session_1_");
  EXPECT_TRUE(st.GetString("Session_1_VHMV_5_Factors", "").starts_with("0;0;0;0;0"));
  a->SetHmvVirtualFactors(3, TChannelFactors{});
  a->SaveSettings(st, "Session_1_");
  EXPECT_EQ(st.IndexOfName("Session_1_VHMV_1_Factors"), -1);
  EXPECT_EQ(st.IndexOfName("Session_1_VHMV_3_Factors"), -1);
  st.SetInteger("INI_Version", st.IniVersion());

  auto b = NewSession(1);
  b->ReadSettings(st, "Session_1_");
  EXPECT_EQ(b->GetHmvVirtualChannelCount(), 2);
  EXPECT_EQ(b->GetHmvVirtualFactors(1), TChannelFactors{});
  EXPECT_EQ(b->GetHmvVirtualFactors(2), two);
  EXPECT_EQ(b->GetHmvVirtualFactors(3), TChannelFactors{});
  EXPECT_EQ(b->GetHmvVirtualFactors(5), five);
}


// The window's periodic save writes the keys the session published; the
// text is the one the session's own save writes, byte for byte, for every
// kind of session, also after changes made on the stores behind the
// session's back once the session has published again.
class PublishedSettingsTest : public ZTSettingsTest {
 protected:
  static std::string Direct(TSessionItem& s, const std::string& prefix) {
    TAppSettings st;
    st.SetString("Before", "1");
    s.SaveSettings(st, prefix);
    st.SetString("After", "2");
    return st.SaveText();
  }
  static std::string Published(TSessionItem& s, const std::string& prefix) {
    TAppSettings st;
    st.SetString("Before", "1");
    s.SavePublishedSettings(st, prefix);
    st.SetString("After", "2");
    return st.SaveText();
  }
};

TEST_F(PublishedSettingsTest, TheSameTextAsTheSessionsOwnSave) {
  Settings = std::make_unique<TQMXSettings>();
  Settings->FormatWin.DecimalSeparator = ',';
  struct Case {
    const char* name;
    std::function<std::shared_ptr<TSessionItem>()> make;
  };
  const std::vector<Case> cases = {
      {"fresh counter", [this] { return std::shared_ptr<TSessionItem>(NewSession(1)); }},
      {"counter read from settings with clock alarms and demo keys",
       [this] {
         TAppSettings in;
         in.SetString("Session_4_OpenString", "DemoData");
         in.SetString("Session_4_DemoChannels", "6");
         in.SetString("Session_4_Alarm_Repeat", "4");
         in.SetString("Session_4_Alarm_Def3", "5000000, 0.5, True, False");
         in.SetString("Session_4_NomFreq1_4", "10000000;5000000,5;");
         in.SetString("Session_4_LC1_Mult1_4", "1 -1");
         in.SetString("Session_4_VHMV_2_Factors", "0;2;");
         in.SetString("Session_4_V_1_Factors", "1;1;");
         in.SetString("Session_4_HorizontalScale", "5");
         std::shared_ptr<TSessionItem> s(NewSession(4));
         s->ReadSettings(in, "Session_4_");
         return s;
       }},
      {"counter changed on its stores",
       [this] {
         std::shared_ptr<TScriptedSession> a(NewSession(2));
         a->OpenString = "USB:1";
         a->GetQmbStore()->SetAllanDecayConst(7);
         a->GetQmbStore()->WithClockAlarms([](TClockAlarmDefs& d) {
           d.Repeat = 9;
           d.GetItem(4).Eps = 0.25;
         });
         a->SetNomFreq(24, 1'000'000.25);
         TLinearArray lin = a->Snapshot()->LinearArray;
         lin[0].Name = "Sum";
         lin[1].Factors[23] = -3.0;
         a->SetLinearArray(lin);
         TChannelFactors f{};
         f[0] = 1.0;
         a->SetHmvVirtualFactors(3, f);
         a->SetVirtualFactors(2, f);
         // Changes the session did not publish itself: the next report does.
         a->MarkSamplerFactsStale();
         EXPECT_TRUE(a->PublishStaleSamplerFacts());
         return std::static_pointer_cast<TSessionItem>(a);
       }},
      {"sensor with alarm and ranges",
       [] {
         TAppSettings in;
         in.SetString("Session_1_Alarm", "3;5;True");
         in.SetString("Session_1_RangeInfo_2", "1;2;True");
         in.SetString("Session_1_FriendlyName", "Room");
         auto s = std::make_shared<TSensorSessionItem>(-1, 1, nullptr, nullptr);
         s->ReadSettings(in, "Session_1_");
         s->SetAlarmSettings(2, 7, false);
         // The setter shows the change at once; the settings copy follows
         // with the next publication (the next report).
         EXPECT_TRUE(s->PublishStaleSamplerFacts());
         return std::static_pointer_cast<TSessionItem>(s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<TSessionItem> s = c.make();
    for (const std::string prefix : {"Session_0_", "Session_7_"}) {
      const std::string direct = Direct(*s, prefix);
      EXPECT_NE(direct.find(prefix + "Interval="), std::string::npos);
      EXPECT_EQ(Published(*s, prefix), direct) << prefix;
    }
  }
}

// A change made on a store after the last publication reaches the window's
// save only with the next publication (the save at exit reads directly).
TEST_F(PublishedSettingsTest, AStoreChangeFollowsWithTheNextPublication) {
  auto s = NewSession(0);
  s->GetQmbStore()->WithClockAlarms([](TClockAlarmDefs& d) { d.Repeat = 11; });
  EXPECT_NE(Published(*s, "Session_0_"), Direct(*s, "Session_0_"));
  s->MarkSamplerFactsStale();
  ASSERT_TRUE(s->PublishStaleSamplerFacts());
  EXPECT_EQ(Published(*s, "Session_0_"), Direct(*s, "Session_0_"));
}

// What the window sets on a session it shows in the snapshot at once, keys
// included: a save of that snapshot (while another thread holds the session,
// before any new publication) writes what the session's own save writes.
TEST_F(PublishedSettingsTest, AWindowChangeIsInTheSettingsCopyAtOnce) {
  Settings = std::make_unique<TQMXSettings>();
  Settings->FormatWin.DecimalSeparator = ',';
  std::shared_ptr<TScriptedSession> s(NewSession(0));
  TChannelFactors f{};
  f[0] = 1.0;
  s->SetNameAndColor("Sim", 0xFF00);
  s->SetVirtualFactors(1, f);  // publishes: the virtual records are saved from now on
  struct Case {
    const char* name;
    std::function<void(TScriptedSession&)> change;
    const char* line;
  };
  const Case cases[] = {
      {"channel records",
       [](TScriptedSession& z) {
         TZT_ChannelData d = z.Channels;
         SetChannelDataName(d, 1, "Maser");
         SetChannelDataColor(d, 2, 255);
         z.SetChannelData(d);
       },
       "Session_0_Names=Maser"},
      {"virtual channel records",
       [](TScriptedSession& z) {
         TZT_ChannelData d = z.VirtualChannels;
         SetChannelDataName(d, 1, "Diff");
         z.SetVirtualChannelData(d);
       },
       "Session_0_V_Names=Diff"},
      {"HMV channel records",
       [](TScriptedSession& z) {
         TZT_ChannelData d;
         SetChannelDataName(d, 3, "Temp");
         z.AssignHmvChannels(d);
       },
       "Session_0_HMV_Names="},
      {"buffer-clear switch", [](TScriptedSession& z) { z.SetClearBuffer(false); }, "Session_0_ClearBuffer=False"},
      {"digital input names",
       [](TScriptedSession& z) {
         TWioSignalNames names = z.Snapshot()->WioSignalNames;
         names[1][0] = "Door";
         z.SetWioSignalNames(names);
       },
       "Session_0_WIO2_SigNames=Door, "},
      {"name and colour", [](TScriptedSession& z) { z.SetNameAndColor("Rack", 0x123456); },
       "Session_0_FriendlyName=Rack"},
      {"nominal frequency", [](TScriptedSession& z) { z.SetNomFreq(6, 5e6); },
       "5000000,00000000000; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*s);
    const std::string published = Published(*s, "Session_0_");
    EXPECT_NE(published.find(c.line), std::string::npos) << published;
    EXPECT_EQ(published, Direct(*s, "Session_0_"));
  }
}

}  // namespace
}  // namespace qmx
