/*
 * Checks what a session base class does without any real device: defaults, reading and saving
 * settings, the debug folder, copy sessions and the drawn icon. A minimal subclass stubs the
 * device side and counts the calls that matter, so a test sees whether the base asked for debug
 * output or closed the device. Settings tests fill a store, read it into a session under a key
 * prefix, save it back and compare the stored texts. A copy session is built from a living primary
 * and shares its store, so the copy is released first.
 */
#include "sessions/session_item.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/settings_store.h"
#include "base/utils.h"
#include "temp_dir.h"

namespace qmx {
namespace {

// The smallest session that can be created. BaseCreate and BaseDestroy are called from this
// class's own constructor and destructor, because virtual calls reach the overrides here only
// while the object is a TTestSession.
class TTestSession : public TSessionItem {
 public:
  // closes may be null; otherwise the counter has to outlive the session, which writes to it while
  // being destroyed.
  TTestSession(int32_t logId, int32_t index, int* closes = nullptr) : closes_(closes) { BaseCreate(logId, index); }
  // Copy session of primary.
  TTestSession(TTestSession& primary, bool /*copy*/) : TSessionItem(), closes_(primary.closes_) {
    // The unused bool keeps this constructor apart from a copy constructor. The copy takes over
    // the primary's close counter, so a close by either one would be counted.
    BaseCreateCopy(primary);
  }
  ~TTestSession() override { BaseDestroy(); }

  void SetChannelData(const TZT_ChannelData& d) override { Channels = d; }
  std::shared_ptr<TDataManagement> CreateDatamanager() override {
    return std::make_shared<TDataManagement>(LogId, Index, IsCopy);
  }
  void AddError(int32_t, int32_t, const std::string&) override {}
  void AddInfo(int32_t, int32_t, const std::string&) override {}
  void AddWarning(int32_t, int32_t, const std::string&) override {}
  void UpdateOptions(uint8_t) override {}
  void SetCommand(const std::string&, const std::string&) override {}
  std::string Debug(bool enable) override {
    // Counted so that a test can tell that ReadSettings switched debugging exactly once.
    ++debugCalls;
    lastDebug = enable;
    return {};
  }
  void DebugFlags(bool, bool) override {}
  std::string OpenDevice() override { return {}; }
  void CloseDevice(bool) override {
    // Reached through BaseDestroy when a primary goes away; the copy test relies on that count.
    if (closes_) ++*closes_;
  }
  bool GetReport() override { return false; }

  int debugCalls = 0;
  bool lastDebug = false;

 private:
  int* closes_;
};

TEST(SessionItemTest, NewSessionDefaults) {
  TTestSession s(-1, 2);
  // The name carries the index and whether the session is a copy, here 2 and False.
  EXPECT_EQ(s.Name, "TSessionItem[2/False]");
  EXPECT_EQ(GetChannelDataName(s.Channels, 1), "Channel_C1");
  EXPECT_EQ(GetChannelDataName(s.Channels, 24), "Channel_C24");
  EXPECT_EQ(GetChannelDataName(s.VirtualChannels, 24), "VChannel_C24");
  EXPECT_EQ(s.Color, 0xFFFF00);
  EXPECT_EQ(s.ConnectionType, -1);
  EXPECT_EQ(s.GetInterval(), 1000);
  // All 32 bits set stands for a serial number not yet known.
  EXPECT_EQ(s.GetSerialNumber(), 0xFFFFFFFFu);
  EXPECT_EQ(s.IntervalIndexMax, 13);
  ASSERT_TRUE(s.Datamanager);
  // With no open string and no friendly name only the name and its separator are left.
  EXPECT_EQ(s.ToString(), "TSessionItem[2/False], ");
  s.SetOpenParams("USB:1", 0, 0x0000FF, "Lab");
  EXPECT_EQ(s.ToString(), "TSessionItem[2/False], USB:1, Lab");
}

TEST(SessionItemTest, SettingsDefaultsFactorsAndScale) {
  TAppSettings st;
  st.SetString("Session_0_V_2_Factors", "1;-1");
  // An unreadable factor counts as 0 and the ones behind it are still read, so "abc;2" gives 0 and
  // 2. Factors missing at the end are 0 as well, as "1;-1" shows.
  st.SetString("Session_0_V_3_Factors", "abc;2");
  st.SetString("Session_0_HorizontalScale", "5");
  st.SetInteger("Session_0_Interval", 0);
  TTestSession s(-1, 0);
  s.ReadSettings(st, "Session_0_");
  EXPECT_FALSE(s.DebugLogOn);
  EXPECT_TRUE(s.DebugReport);
  // The fallback "x" would come back if the key were missing, so "True" proves that reading wrote
  // the default into the store.
  EXPECT_EQ(st.GetString("Session_0_Debug_Report", "x"), "True");  // added with its default
  EXPECT_EQ(s.debugCalls, 1);
  const TChannelFactors f2 = s.Datamanager->GetVirtualFactors(2);
  EXPECT_EQ(f2[0], 1.0);
  EXPECT_EQ(f2[1], -1.0);
  EXPECT_EQ(f2[2], 0.0);
  const TChannelFactors f3 = s.Datamanager->GetVirtualFactors(3);
  EXPECT_EQ(f3[0], 0.0);
  EXPECT_EQ(f3[1], 2.0);
  // Two rows have a factor, rows 2 and 3; the empty row 1 is not counted.
  EXPECT_EQ(s.VirtualChannels.Count, 2);
  EXPECT_EQ(s.GetScaleFactor(1), 5);
  EXPECT_EQ(s.GetScaleFactor(2), 1);
  // The stored interval of 0 is not taken; the default of 1000 ms stays.
  EXPECT_EQ(s.IntervalMs, 1000);
  s.SaveSettings(st, "Session_0_");
  // A scale of one number is read as 5;1 and its text kept until the scale changes.
  EXPECT_EQ(st.GetString("Session_0_HorizontalScale", ""), "5");
  s.SetScaleFactor(2, 3);
  s.SaveSettings(st, "Session_0_");
  EXPECT_EQ(st.GetString("Session_0_HorizontalScale", ""), "5;3");
  // Rows 2 and 3 are kept under their numbers.
  EXPECT_EQ(st.GetString("Session_0_V_2_Factors", "").substr(0, 5), "1;-1;");
  // Row 3 keeps its own key although row 1 is empty; rows are not moved up.
  EXPECT_NE(st.IndexOfName("Session_0_V_3_Factors"), -1);

  // Without any factor the virtual keys go.
  s.SetVirtualFactors(2, {});
  s.SetVirtualFactors(3, {});
  s.SaveSettings(st, "Session_0_");
  EXPECT_EQ(st.IndexOfName("Session_0_V_Description"), -1);
  EXPECT_EQ(st.IndexOfName("Session_0_V_2_Factors"), -1);
  // Looks at the raw lines, so a leftover key that the checks above do not name is found too.
  for (const auto& line : st.Lines()) EXPECT_EQ(line.rfind("Session_0_V_", 0), std::string::npos) << line;
}

TEST(SessionItemTest, BrokenColourListKeepsTheRestOfTheSettings) {
  TAppSettings st;
  st.SetInteger("INI_Version", 5);
  st.ReadIniVersion();
  // The first colour is good and is applied, the second is skipped, and the interval is still
  // read.
  st.SetString("Session_1_Colors", "255, blue");
  st.SetInteger("Session_1_Interval", 200);
  TTestSession s(-1, 1);
  s.ReadSettings(st, "Session_1_");
  EXPECT_EQ(s.IntervalMs, 200);
  EXPECT_EQ(GetChannelDataColor(s.Channels, 1), 255);
  EXPECT_TRUE(s.DebugError.empty());  // an unreadable colour is no error
}

TEST(SessionItemTest, DebugPathTakesOneTrailingSlash) {
  const test::TTempDir tmp;
  const std::filesystem::path base = tmp.Dir();
  TTestSession s(-1, 0);
  for (const std::string suffix : {"", "\\"}) {
    // The suffix length names the folder, d0 and then d1, so the second round starts with a new
    // path instead of an unchanged one.
    const std::string path = (base / ("d" + std::to_string(suffix.size()))).string();
    EXPECT_EQ(s.SetDebugPath(path + suffix), "");
    // Without a slash one is added, and a trailing backslash is replaced; both end in a single
    // "/".
    EXPECT_EQ(s.DebugPath, path + "/");
    EXPECT_EQ(s.SetDebugPath(s.DebugPath), "");  // unchanged
  }
  // A path under a file cannot be created; the old folder stays.
  const std::string old = s.DebugPath;
  const std::string file = (base / "plain").string();
  { std::ofstream(file) << "x"; }
  // An empty result means success. On failure the error text starts with "Invalid path(" and
  // DebugPath is not touched.
  EXPECT_EQ(s.SetDebugPath(file + "/sub").rfind("Invalid path(", 0), 0u);
  EXPECT_EQ(s.DebugPath, old);
}

TEST(SessionItemTest, CopySessionSharesStoreAndIcon) {
  int closes = 0;
  auto primary = std::make_unique<TTestSession>(-1, 1, &closes);
  primary->SetOpenParams("NET:1", 2, 0x000080, "Maser");
  auto copy = std::make_unique<TTestSession>(*primary, true);
  EXPECT_TRUE(copy->IsCopy);
  EXPECT_EQ(copy->Name, "TSessionItem[1/True]");
  // Pointers are compared: store and icon are the same objects, not equal copies.
  EXPECT_EQ(copy->Datamanager, primary->Datamanager);
  EXPECT_EQ(copy->Icon, primary->Icon);
  EXPECT_EQ(copy->FriendlyName, "Maser");
  copy->BaseSetSerialNumber(0x1234);
  primary->BaseSetSerialNumber(0x1234);  // no effect on a primary
  EXPECT_EQ(copy->SerialNumber, 0x1234u);
  EXPECT_EQ(primary->SerialNumber, 0xFFFFFFFFu);
  // The sampler's lock-free serial number follows the facts handed over.
  EXPECT_EQ(copy->SamplerSerialNumber(), -1);
  // The serial number set above reaches the sampler only through this call, which returns true
  // because there was something new to hand over.
  EXPECT_TRUE(copy->PublishStaleSamplerFacts());
  EXPECT_EQ(copy->SamplerSerialNumber(), 0x1234);
  EXPECT_EQ(copy->SamplerSerialNumber(), copy->SamplerFacts()->SerialNumber);
  const auto store = primary->Datamanager;
  copy.reset();
  EXPECT_EQ(closes, 0);  // a copy closes nothing
  // The copy has let go of the store, so the primary and the local variable are the two owners
  // left.
  EXPECT_EQ(store.use_count(), 2);
  primary.reset();
  EXPECT_EQ(closes, 1);
}

TEST(SessionItemTest, IconLetterAndContrast) {
  TTestSession s(-1, 25);
  s.SetOpenParams("", 0, 0x000000, "");  // black: white letter
  const TSessionIcon& icon = *s.Icon;
  // Source letters start at A for index 0, so index 25 is Z.
  EXPECT_EQ(SourceLetter(25), 'Z');
  EXPECT_EQ(icon.At(0, 0), 0x000000);
  // The top row of "Z" is solid: drawn at twice the size from (3, 1).
  for (int x = 3; x < 13; ++x) EXPECT_EQ(icon.At(x, 1), 0xFFFFFF) << x;
  // Pixels are doubled, so y = 3 begins the second row of the letter, where the left edge of Z is
  // background.
  EXPECT_EQ(icon.At(3, 3), 0x000000);
  s.SetOpenParams("", 0, 0x00FFFF, "");  // yellow: black letter
  // Read through s.Icon again instead of the reference above, so the check holds whether the icon
  // was redrawn or replaced.
  EXPECT_EQ(s.Icon->At(0, 0), 0x00FFFF);
  EXPECT_EQ(s.Icon->At(3, 1), 0x000000);
}

}  // namespace
}  // namespace qmx
