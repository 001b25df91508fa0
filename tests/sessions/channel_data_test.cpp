#include "sessions/channel_data.h"

#include <gtest/gtest.h>

#include <string>

#include "base/settings_store.h"
#include "base/utils.h"

namespace qmx {
namespace {

std::string Join24(const std::string& stem) {
  std::string s;
  for (int n = 1; n <= 24; ++n) s += stem + std::to_string(n) + ", ";
  return s;
}

TEST(ChannelData, LightnessShift) {
  struct Case {
    TColor color, dark, light;
  };
  const Case cases[] = {
      {0x0000FF, 0x00009A, 0x9F9FFF},
      {0x3F3F3F, 0x0D0D0D, 0x8F8F8F},
      {0xFFFFFF, 0xCDCDCD, 0x4F4F4F},  // lightness 255 + 80 wraps to 79
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShiftLightness(c.color, -50), c.dark) << std::hex << c.color;
    EXPECT_EQ(ShiftLightness(c.color, 80), c.light) << std::hex << c.color;
  }
  EXPECT_EQ(ShiftLightness(0x8080FF, 80), 0x00001E);
  // A system colour keeps its value; the variants come from its RGB value.
  TZT_ChannelData d;
  InitChannelData(d, 0);
  SetChannelDataColor(d, 2, clBtnFace);
  EXPECT_EQ(GetChannelDataColor(d, 2), clBtnFace);
  EXPECT_EQ(GetChannelDataDarkColor(d, 2), ShiftLightness(0xF0F0F0, -50));
}

TEST(ChannelData, DefaultsPerKind) {
  struct Case {
    int32_t kind, n;
    TColor color;
    const char* name;
  };
  const Case cases[] = {
      {0, 1, 0x3F3F3F, "Channel_1"}, {0, 24, 0x800080, "Channel_24"}, {1, 1, 0x1E69D2, "LC_1"},
      {1, 2, 0xA09E5F, "LC_2"},      {1, 3, 0x0000FF, "LC_3"},        {2, 1, 0xFFC90E, "Channel_1"},
      {2, 24, 0xFF00FF, ""},         {3, 1, 0x808000, ""},            {3, 17, 0x3F3F3F, ""},
      {4, 1, 0xFFFF80, ""},          {4, 12, 0xFF0000, ""},           {5, 5, 0x3F3F3F, ""},
      {5, 24, 0xFF0080, ""},         {9, 3, 0x0000FF, "Channel_3"},
  };
  for (const auto& c : cases) {
    TZT_ChannelData d;
    InitChannelData(d, c.kind);
    EXPECT_EQ(GetChannelDataColor(d, c.n), c.color) << c.kind << "/" << c.n;
    EXPECT_EQ(GetChannelDataLightColor(d, c.n), ShiftLightness(c.color, 80));
    if (*c.name) {
      EXPECT_EQ(GetChannelDataName(d, c.n), c.name);
    }
    EXPECT_EQ(GetChannelDataId(d, c.n), std::to_string(c.n));
  }
  TZT_ChannelData lc;
  InitChannelData(lc, 1);
  EXPECT_EQ(lc.Count, 2);
  EXPECT_FALSE(GetChannelDataEnabled(lc, 3));
  EXPECT_TRUE(lc.Enabled[2]);
  EXPECT_TRUE(GetChannelDataEnabled(lc, 2));
  SetChannelDataPersist(lc, 2, true);
  EXPECT_TRUE(GetChannelDataPersist(lc, 2));
  SetChannelDataEnabled(lc, 2, false);
  EXPECT_FALSE(GetChannelDataPersist(lc, 2));
  // Outside 1..24.
  EXPECT_EQ(GetChannelDataColor(lc, 0), clBtnFace);
  EXPECT_EQ(GetChannelDataName(lc, 25), "");
  SetChannelDataName(lc, 25, "x");
  ClearChannelData(lc);
  EXPECT_EQ(lc.Count, 0);
  EXPECT_EQ(GetChannelDataName(lc, 1), "");
  EXPECT_EQ(GetChannelDataId(lc, 7), "7");
  EXPECT_EQ(GetChannelDataColor(lc, 7), 0);
}

TEST(ChannelData, SettingsRoundTrip) {
  TZT_ChannelData d;
  InitChannelData(d, 0);
  SetChannelDataName(d, 1, "Maser H1");
  SetChannelDataName(d, 2, "");  // empty items keep their place
  SetChannelDataId(d, 3, "Ref");
  SetChannelDataColor(d, 4, 0x123456);
  SetChannelDataColor(d, 5, clBtnFace);
  SetChannelDataEnabled(d, 6, false);
  SetChannelDataPersist(d, 7, true);
  TAppSettings s;
  WriteChannelData(d, s, "Session_0_");
  WriteChannelMasks(d, s, "Session_0_");
  EXPECT_EQ(s.IniVersion(), 1);
  EXPECT_EQ(s.GetString("Session_0_", ""), "111110111111111111111111");
  EXPECT_EQ(s.GetString("Session_0_Persist", ""), "000000100000000000000000");
  EXPECT_TRUE(s.GetString("Session_0_Colors", "").starts_with("4144959, 65280, 255, 1193046, -2147483633, "));

  TZT_ChannelData back;
  InitChannelData(back, 0);
  ReadChannelData(back, s, "Session_0_");
  ReadChannelMasks(back, s, "Session_0_");
  EXPECT_EQ(back, d);
}

TEST(ChannelData, ListSeparatorInNamesAndIds) {
  TZT_ChannelData d;
  InitChannelData(d, 0);
  SetChannelDataName(d, 1, "Cs, tube 2");
  SetChannelDataName(d, 2, "a,  b, ");
  SetChannelDataId(d, 3, "1, 2");
  EXPECT_EQ(GetChannelDataName(d, 1), "Cs,tube 2");
  EXPECT_EQ(GetChannelDataName(d, 2), "a,b,");
  EXPECT_EQ(GetChannelDataId(d, 3), "1,2");
  TAppSettings s;
  WriteChannelData(d, s, "P_");
  TZT_ChannelData back;
  InitChannelData(back, 0);
  ReadChannelData(back, s, "P_");
  EXPECT_EQ(back, d);

  // A list written before keeps reading as it did: the name is split.
  TAppSettings old;
  old.SetString("INI_Version", "1");
  old.SetString("P_Names", "A, B, C, " + Join24("N").substr(12));
  TZT_ChannelData o;
  InitChannelData(o, 0);
  ReadChannelData(o, old, "P_");
  EXPECT_EQ(GetChannelDataName(o, 2), "B");
  EXPECT_EQ(GetChannelDataName(o, 4), "N4");
}

TEST(ChannelData, ShortAndLongLists) {
  TAppSettings s;
  s.SetString("INI_Version", "3");
  s.SetString("P_Names", "x, y, ");
  s.SetString("P_Ids", Join24("i") + "extra, more, ");
  TZT_ChannelData d;
  InitChannelData(d, 0);
  ReadChannelData(d, s, "P_");
  EXPECT_EQ(GetChannelDataName(d, 1), "x");
  EXPECT_EQ(GetChannelDataName(d, 2), "y");
  EXPECT_EQ(GetChannelDataName(d, 3), "Channel_3");
  EXPECT_EQ(GetChannelDataId(d, 24), "i24");
  EXPECT_EQ(GetChannelDataColor(d, 1), 0x3F3F3F);  // "Colors" missing: added empty
  EXPECT_EQ(s.IndexOfName("P_Colors") >= 0, true);
}

TEST(ChannelData, AllNamesEmptyWritesOnlyTheVersion) {
  TZT_ChannelData d;
  ClearChannelData(d);
  TAppSettings s;
  s.SetString("P_Name_3", "old");
  WriteChannelData(d, s, "P_");
  EXPECT_EQ(s.IniVersion(), 1);
  EXPECT_EQ(s.IndexOfName("P_Names"), -1);
  // The old per-channel keys are ignored from now on.
  TZT_ChannelData back;
  InitChannelData(back, 0);
  ReadChannelData(back, s, "P_");
  EXPECT_EQ(GetChannelDataName(back, 3), "Channel_3");
}

TEST(ChannelData, OlderPerChannelKeys) {
  TAppSettings s;
  s.SetString("P_Name_3", "Rb");
  s.SetString("P_Color_3", "255");
  s.SetString("P_Ids", "a, b, ");  // not read in this format
  TZT_ChannelData d;
  InitChannelData(d, 0);
  SetChannelDataId(d, 1, "z");
  ReadChannelData(d, s, "P_");
  EXPECT_EQ(GetChannelDataName(d, 3), "Rb");
  EXPECT_EQ(GetChannelDataColor(d, 3), 255);
  EXPECT_EQ(GetChannelDataDarkColor(d, 3), 0x00009A);
  EXPECT_EQ(GetChannelDataId(d, 1), "1");
  EXPECT_EQ(GetChannelDataName(d, 4), "Channel_4");
}

TEST(ChannelData, BadColourKeepsItsColourAndTheRest) {
  TAppSettings s;
  s.SetString("INI_Version", "1");
  s.SetString("P_Names", "n1, n2, ");
  s.SetString("P_Colors", "1, blue, 3, ");
  TZT_ChannelData d;
  InitChannelData(d, 0);
  const TColor before = GetChannelDataColor(d, 2);
  EXPECT_NO_THROW(ReadChannelData(d, s, "P_"));
  EXPECT_EQ(GetChannelDataName(d, 2), "n2");
  EXPECT_EQ(GetChannelDataColor(d, 1), 1);
  EXPECT_EQ(GetChannelDataColor(d, 2), before);
  EXPECT_EQ(GetChannelDataColor(d, 3), 3);
}

TEST(ChannelData, Masks) {
  TAppSettings s;
  s.SetString("P_", "1111");
  TZT_ChannelData d;
  InitChannelData(d, 0);
  ReadChannelMasks(d, s, "P_");
  for (int n = 1; n <= 24; ++n) EXPECT_EQ(GetChannelDataEnabled(d, n), n <= 4) << n;
  EXPECT_EQ(s.GetString("P_Persist", "x"), "000000000000000000000000");  // added with its default
}

TEST(ChannelData, ReadingDoesNotLowerARaisedVersion) {
  TAppSettings s;
  TZT_ChannelData d;
  InitChannelData(d, 0);
  SetChannelDataName(d, 5, "five");
  WriteChannelData(d, s, "P_");
  TZT_ChannelData back;
  InitChannelData(back, 0);
  ReadChannelData(back, s, "P_");
  EXPECT_EQ(GetChannelDataName(back, 5), "five");
  EXPECT_EQ(s.IniVersion(), 1);
}

}  // namespace
}  // namespace qmx
