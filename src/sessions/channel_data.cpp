/*
 * Keeps the per-channel settings of a session's channels (enabled and persist flags, colour with a
 * dark and a light shade, name, id) and moves them to and from the application settings. Channel
 * numbers are 1-based throughout, and the accessors check them before indexing. Callers fill the
 * data with defaults first and then read settings over them, because a missing name or colour
 * keeps the value already present. Names, ids and colours are stored as joined lists, so text set
 * through the accessors is stripped of the list separator; the flags are stored as strings of 0
 * and 1.
 */
#include "sessions/channel_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/settings_store.h"
#include "base/utils.h"

namespace qmx {

namespace {

// The low byte is red, as ShiftLightness unpacks it: 0x0000FF is red and 0xFF0000 is blue.
constexpr std::array<TColor, kChannelDataChannels> kKind0Colors = {
    0x3F3F3F, 0x00FF00, 0x0000FF, 0xFF0000, 0xFFFF00, 0x22B14C, 0x0080FF, 0xFF8000,
    0x808000, 0x008040, 0x8080FF, 0xFF00FF, 0xFFC90E, 0x00FF80, 0x00FFFF, 0xFF80C0,
    0xFFFF80, 0x00C000, 0x0000A0, 0xFF0080, 0xEFC4B0, 0x30C090, 0xC8BFE7, 0x800080,
};
constexpr std::array<TColor, 2> kLinCombColors = {0x1E69D2, 0xA09E5F};

// System colours by their index (low byte), as $00BBGGRR.
constexpr std::array<TColor, 31> kSystemColors = {
    0xC8C8C8, 0x000000, 0xD1B499, 0xDBCDBF, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000,
    0x000000, 0x000000, 0xB4B4B4, 0xFCF7F4, 0xABABAB, 0xD77800, 0xFFFFFF, 0xF0F0F0,
    0xA0A0A0, 0x6D6D6D, 0x000000, 0x000000, 0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000,
    0xE1FFFF, 0x000000, 0xCC6600, 0xEAD1B9, 0xF2E4D7, 0xFF9933, 0xF0F0F0,
};

// Writing, splitting and ChannelListSafeText all depend on this text. ChannelListSafeText erases
// exactly its second character, so a separator of another length needs a change there too.
constexpr std::string_view kListSeparator = ", ";

bool ValidChannel(int32_t n) { return n >= 1 && n <= kChannelDataChannels; }
// Needs a number that passed ValidChannel: 0 would wrap to a huge index.
size_t Ix(int32_t n) { return static_cast<size_t>(n - 1); }

// In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
int32_t RoundEven(double x) { return static_cast<int32_t>(std::nearbyint(x)); }

int32_t ClampByte(int32_t v) { return std::clamp(v, 0, 255); }

// The version of the settings file without lowering a version this run
// already raised (a lowered one would make the next start read the lists
// written now in the old per-channel format).
int32_t SettingsVersion(TAppSettings& settings) {
  const int32_t stored = settings.GetIntegerInRange("INI_Version", 0, 0, INT32_MAX);
  settings.RequireIniVersion(stored);
  return settings.IniVersion();
}

}  // namespace

TColor ChannelDefaultColor(int32_t kind, int32_t n) {
  if (!ValidChannel(n)) return 0;
  // Kinds 2..5 rotate the kind 0 table: their channel 1 is kind 0's 13, 9, 17, 21.
  int32_t start = 1;
  switch (kind) {
    case cdkLinComb:
      // Numbers above 2 leave the switch with start 1 and take the kind 0 colour of the same
      // number.
      if (n <= 2) return kLinCombColors[Ix(n)];
      break;
    case cdkSensor: start = 13; break;
    case cdkHMV: start = 9; break;
    case cdkVirtual: start = 17; break;
    case cdkVirtualHMV: start = 21; break;
    default: break;
  }
  // With 24 channels, channel 13 of cdkSensor gives (12 + 12) % 24 = 0 and so wraps round to the
  // first colour.
  return kKind0Colors[static_cast<size_t>((start - 1 + n - 1) % kChannelDataChannels)];
}

// A negative value is a system colour reference: 0x8000000F has index 15 and gives 0xF0F0F0. An
// index beyond the table gives black.
TColor ResolveColor(TColor color) {
  if (color >= 0) return color & 0xFFFFFF;
  const uint32_t index = static_cast<uint32_t>(color) & 0xFF;
  return index < kSystemColors.size() ? kSystemColors[index] : 0;
}

// Converts to hue, saturation and lightness, each scaled to 0..255, moves the lightness and
// converts back. Pure green 0x00FF00 with delta -50 has h 85, s 255, l 127; the new lightness 77
// gives c 154, m 0, x 0 and the result 0x009A00.
TColor ShiftLightness(TColor color, int32_t delta) {
  const TColor rgb = ResolveColor(color);
  const int32_t r = rgb & 0xFF;
  const int32_t g = (rgb >> 8) & 0xFF;
  const int32_t b = (rgb >> 16) & 0xFF;
  const int32_t mx = std::max({r, g, b});
  const int32_t mn = std::min({r, g, b});
  const int32_t l = (mx + mn) / 2;
  int32_t h = 0;
  int32_t s = 0;
  if (mx != mn) {
    const double range = mx - mn;
    // Neither divisor can be 0 here: the sum is 0 or 510 only when all three components are equal,
    // which the outer test excludes.
    if (mx + mn < 256)
      s = RoundEven(255.0 * range / (mx + mn));
    else
      s = RoundEven(255.0 * range / (510 - mx - mn));
    // A component of 1 over zeros would count as fully saturated; it is treated as grey instead.
    if (mx + mn <= 1) s = 0;
    if (b == mx)
      h = RoundEven(42.5 * (r - g) / range + 170.0);
    else if (g == mx)
      h = RoundEven(42.5 * (b - r) / range + 85.0);
    else
      h = RoundEven(42.5 * (g - b) / range) + (g < b ? 255 : 0);
  }
  // White has l 255, so +80 gives 335 & 0xFF = 79 and a dark grey; black with -50 gives 206.
  const int32_t l2 = (l + delta) & 0xFF;  // wraps, not clamped
  int32_t r2 = l2, g2 = l2, b2 = l2;
  if (s != 0) {
    const double c = (1.0 - std::fabs(2.0 * l2 / 255.0 - 1.0)) * s;
    const double h6 = 6.0 * h / 255.0;
    // Sector of the colour circle, 0 to 6. Hue 255 gives exactly 6, which the default branch
    // handles together with 5; x is then 0, so the result is the same red as in sector 0.
    const int32_t k = static_cast<int32_t>(h6);
    const int32_t ci = RoundEven(c);
    const int32_t m = l2 - RoundEven(c / 2.0);
    const int32_t x = RoundEven((1.0 - std::fabs(h6 - 1.0 - (k & ~1))) * c);
    switch (k) {
      case 0: r2 = ci + m; g2 = x + m; b2 = m; break;
      case 1: r2 = x + m; g2 = ci + m; b2 = m; break;
      case 2: r2 = m; g2 = ci + m; b2 = x + m; break;
      case 3: r2 = m; g2 = x + m; b2 = ci + m; break;
      case 4: r2 = x + m; g2 = m; b2 = ci + m; break;
      default: r2 = ci + m; g2 = m; b2 = x + m; break;
    }
  }
  // Each component must fit its byte before packing, or it would spill into the neighbouring one.
  return ClampByte(r2) | (ClampByte(g2) << 8) | (ClampByte(b2) << 16);
}

std::string ChannelListSafeText(std::string_view text) {
  std::string out(text);
  // The search resumes at the comma just kept, not after it, so a comma followed by several spaces
  // loses all of them. A separator left inside a name would split it in two on reading and shift
  // the names of all later channels.
  size_t pos = 0;
  while ((pos = out.find(kListSeparator, pos)) != std::string::npos) out.erase(pos + 1, 1);
  return out;
}

void InitChannelData(TZT_ChannelData& d, int32_t kind) {
  d.Selected = 0;
  // Only the count differs for cdkLinComb; the loop still fills every slot, including those above
  // Count.
  d.Count = kind == cdkLinComb ? 2 : kChannelDataChannels;
  for (int32_t n = 1; n <= kChannelDataChannels; ++n) {
    d.Enabled[Ix(n)] = true;
    SetChannelDataColor(d, n, ChannelDefaultColor(kind, n));
    d.Persist[Ix(n)] = false;
    d.Name[Ix(n)] = fmt::format("{}{}", kind == cdkLinComb ? "LC_" : "Channel_", n);
    d.Id[Ix(n)] = std::to_string(n);
  }
}

void ClearChannelData(TZT_ChannelData& d) {
  d.Count = 0;
  d.Selected = 0;
  for (int32_t n = 1; n <= kChannelDataChannels; ++n) {
    d.Enabled[Ix(n)] = false;
    d.Persist[Ix(n)] = false;
    // The shades are zeroed directly because SetChannelDataColor would derive greys from black,
    // its lightness being wrapped.
    d.Color[Ix(n)] = 0;
    d.DarkColor[Ix(n)] = 0;
    d.LightColor[Ix(n)] = 0;
    d.Name[Ix(n)].clear();
    d.Id[Ix(n)] = std::to_string(n);
  }
}

bool GetChannelDataEnabled(const TZT_ChannelData& d, int32_t n) {
  // A channel above Count reads as disabled whatever its stored flag says. The setter checks only
  // the table range, so a flag set there takes effect once Count covers the channel.
  return n >= 1 && n <= std::min(d.Count, kChannelDataChannels) && d.Enabled[Ix(n)];
}

void SetChannelDataEnabled(TZT_ChannelData& d, int32_t n, bool value) {
  if (ValidChannel(n)) d.Enabled[Ix(n)] = value;
}

bool GetChannelDataPersist(const TZT_ChannelData& d, int32_t n) {
  // The stored flag survives disabling the channel and shows again when it is enabled.
  return GetChannelDataEnabled(d, n) && d.Persist[Ix(n)];
}

void SetChannelDataPersist(TZT_ChannelData& d, int32_t n, bool value) {
  if (ValidChannel(n)) d.Persist[Ix(n)] = value;
}

TColor GetChannelDataColor(const TZT_ChannelData& d, int32_t n) {
  return ValidChannel(n) ? d.Color[Ix(n)] : clBtnFace;
}

TColor GetChannelDataDarkColor(const TZT_ChannelData& d, int32_t n) {
  return ValidChannel(n) ? d.DarkColor[Ix(n)] : clBtnFace;
}

TColor GetChannelDataLightColor(const TZT_ChannelData& d, int32_t n) {
  return ValidChannel(n) ? d.LightColor[Ix(n)] : clBtnFace;
}

void SetChannelDataColor(TZT_ChannelData& d, int32_t n, TColor color) {
  if (!ValidChannel(n)) return;
  // The colour is stored as given, so a system colour stays a reference, while both shades are
  // resolved RGB values.
  d.Color[Ix(n)] = color;
  d.DarkColor[Ix(n)] = ShiftLightness(color, -50);
  d.LightColor[Ix(n)] = ShiftLightness(color, 80);
}

std::string GetChannelDataId(const TZT_ChannelData& d, int32_t n) {
  return ValidChannel(n) ? d.Id[Ix(n)] : std::string();
}

void SetChannelDataId(TZT_ChannelData& d, int32_t n, std::string_view text) {
  if (ValidChannel(n)) d.Id[Ix(n)] = ChannelListSafeText(text);
}

std::string GetChannelDataName(const TZT_ChannelData& d, int32_t n) {
  return ValidChannel(n) ? d.Name[Ix(n)] : std::string();
}

std::vector<std::string> ChannelNamesOf(const TZT_ChannelData& d) {
  std::vector<std::string> v;
  v.reserve(kChannelDataChannels);
  for (int32_t n = 1; n <= kChannelDataChannels; ++n) v.push_back(GetChannelDataName(d, n));
  return v;
}

void SetChannelDataName(TZT_ChannelData& d, int32_t n, std::string_view text) {
  if (ValidChannel(n)) d.Name[Ix(n)] = ChannelListSafeText(text);
}

void ReadChannelData(TZT_ChannelData& d, TAppSettings& settings, std::string_view prefix) {
  const std::string p(prefix);
  // Ids restart as plain numbers, so a missing or short list leaves numbers in the remaining
  // channels. Names and colours are not reset.
  for (int32_t n = 1; n <= kChannelDataChannels; ++n) d.Id[Ix(n)] = std::to_string(n);
  if (SettingsVersion(settings) > 0) {
    // Names come before colours because the bad colour branch calls WriteChannelData, whose output
    // depends on whether any name is set.
    for (int key = 0; key < 3; ++key) {
      static constexpr const char* kKeys[3] = {"Ids", "Names", "Colors"};
      const std::string text = settings.GetString(p + kKeys[key], "");
      if (text.empty()) continue;
      // Empty items between separators are kept; a trailing one gives none.
      std::vector<std::string> items;
      SplitString(text, kListSeparator, items);
      const size_t count = std::min(items.size(), static_cast<size_t>(kChannelDataChannels));
      bool badColor = false;
      for (size_t i = 0; i < count; ++i) {
        const int32_t n = static_cast<int32_t>(i) + 1;
        if (key == 0)
          d.Id[i] = items[i];
        else if (key == 1)
          d.Name[i] = items[i];
        else if (int32_t c = 0; TryStrToInt(items[i], c))
          SetChannelDataColor(d, n, c);
        else
          badColor = true;
      }
      if (badColor) {
        // Kept while the colours are written back as read (nothing is
        // written while every name is empty).
        TAppSettings written;
        // A scratch settings object receives the text these values would be saved as, leaving the
        // real settings untouched.
        WriteChannelData(d, written, p);
        const std::string used = written.GetString(p + "Colors", "");
        settings.ReportBadValue(p + "Colors", text, "has a colour that is not a number, read as the default colour",
                                used.empty() ? std::string(TAppSettings::kUsedAbsent) : used);
      }
    }
  } else {
    for (int32_t n = 1; n <= kChannelDataChannels; ++n) {
      // The old format has one key per channel and may hold a separator in a name, so it goes
      // through the setter that strips it. Values already in d serve as defaults.
      SetChannelDataName(d, n, settings.GetString(fmt::format("{}Name_{}", p, n), d.Name[Ix(n)]));
      SetChannelDataColor(d, n, settings.GetIntegerInRange(fmt::format("{}Color_{}", p, n), d.Color[Ix(n)]));
    }
  }
}

void WriteChannelData(const TZT_ChannelData& d, TAppSettings& settings, std::string_view prefix) {
  // Raised even when nothing is written below, so that later reads expect the list format.
  settings.RequireIniVersion(1);
  if (std::all_of(d.Name.begin(), d.Name.end(), [](const std::string& s) { return s.empty(); })) return;
  std::string ids, names, colors;
  // All channels are written regardless of Count, each item followed by a separator. Colours are
  // decimal: 0x00FF00 becomes 65280.
  for (int32_t n = 1; n <= kChannelDataChannels; ++n) {
    ids += d.Id[Ix(n)];
    ids += kListSeparator;
    names += d.Name[Ix(n)];
    names += kListSeparator;
    colors += std::to_string(d.Color[Ix(n)]);
    colors += kListSeparator;
  }
  const std::string p(prefix);
  settings.SetString(p + "Ids", ids);
  settings.SetString(p + "Names", names);
  settings.SetString(p + "Colors", colors);
}

void RewriteChannelData(const TZT_ChannelData& d, TAppSettings& settings, std::string_view prefix) {
  // WriteChannelData leaves existing lists alone when every name is empty, so here the old lines
  // are deleted instead; otherwise they would be read back.
  if (std::any_of(d.Name.begin(), d.Name.end(), [](const std::string& s) { return !s.empty(); })) {
    WriteChannelData(d, settings, prefix);  // in place
    return;
  }
  const std::string p(prefix);
  for (const char* key : {"Ids", "Names", "Colors"}) {
    // Looked up anew for each key, since a deletion can move the lines after it.
    const int32_t line = settings.IndexOfName(p + key);
    if (line >= 0) settings.Delete(line);
  }
}

void ReadChannelMasks(TZT_ChannelData& d, TAppSettings& settings, std::string_view prefix) {
  const std::string p(prefix);
  const std::string enabled = settings.GetString(p, std::string(kChannelDataChannels, '1'));
  const std::string persist = settings.GetString(p + "Persist", std::string(kChannelDataChannels, '0'));
  for (size_t i = 0; i < static_cast<size_t>(kChannelDataChannels); ++i) {
    // Channels beyond a short mask are off: "101" enables 1 and 3 only. Such a mask is not
    // reported below, as its characters and length pass the check.
    d.Enabled[i] = i < enabled.size() && enabled[i] == '1';
    d.Persist[i] = i < persist.size() && persist[i] == '1';
  }
  // A mask of other characters or more channels is told and keeps its text
  // while the channels stay as read.
  for (const auto& [key, text, flags] : {std::tuple{p, &enabled, &d.Enabled}, std::tuple{p + "Persist", &persist, &d.Persist}}) {
    if (text->size() <= static_cast<size_t>(kChannelDataChannels) && text->find_first_not_of("01") == std::string::npos)
      continue;
    std::string used;
    for (bool b : *flags) used += b ? '1' : '0';
    settings.ReportBadValue(key, *text,
                            fmt::format("is not a mask of {} digits 0 or 1, read as {}", kChannelDataChannels, used),
                            used);
  }
}

void WriteChannelMasks(const TZT_ChannelData& d, TAppSettings& settings, std::string_view prefix) {
  std::string enabled, persist;
  for (size_t i = 0; i < static_cast<size_t>(kChannelDataChannels); ++i) {
    // Stores the raw flags, not the results of the getters, so channels above Count and persist
    // flags of disabled channels are preserved.
    enabled += d.Enabled[i] ? '1' : '0';
    persist += d.Persist[i] ? '1' : '0';
  }
  const std::string p(prefix);
  settings.SetString(p, enabled);
  settings.SetString(p + "Persist", persist);
}

}  // namespace qmx
