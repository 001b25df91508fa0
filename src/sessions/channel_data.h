#pragma once
// TZT_ChannelData: the description of up to 24 channels of a source (on/off,
// persistent envelope, id, name, colour with a darker and a lighter variant),
// its defaults per kind and its settings keys. A plain value record; the free
// routines below take it by reference and ignore channels outside 1..24.
// Colours are 32-bit values $00BBGGRR; negative values are system colours.
#include <array>
#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

namespace qmx {

class TAppSettings;

using TColor = int32_t;

inline constexpr int32_t kChannelDataChannels = 24;
inline constexpr TColor clBtnFace = static_cast<TColor>(0x8000000F);

// Kinds of InitChannelData.
enum TChannelDataKind : int32_t {
  cdkReal = 0,        // real channels of a counter session
  cdkLinComb = 1,     // the two linear combinations
  cdkSensor = 2,
  cdkHMV = 3,
  cdkVirtual = 4,
  cdkVirtualHMV = 5,
};

struct TZT_ChannelData {
  // Index 0 is channel 1.
  std::array<bool, kChannelDataChannels> Enabled{};
  std::array<TColor, kChannelDataChannels> Color{};
  std::array<TColor, kChannelDataChannels> DarkColor{};
  std::array<TColor, kChannelDataChannels> LightColor{};
  std::array<bool, kChannelDataChannels> Persist{};
  int32_t Count = 0;
  std::array<std::string, kChannelDataChannels> Id{};
  std::array<std::string, kChannelDataChannels> Name{};
  int32_t Selected = 0;

  friend bool operator==(const TZT_ChannelData&, const TZT_ChannelData&) = default;
};

// Default colour of channel n (1..24) for a kind (other kinds: kind 0).
TColor ChannelDefaultColor(int32_t kind, int32_t n);
// The colour's RGB value; a system colour is resolved from a fixed table
// of the usual desktop defaults.
TColor ResolveColor(TColor color);
// The colour with its lightness shifted by delta in a byte HLS model; the
// lightness wraps at 256.
TColor ShiftLightness(TColor color, int32_t delta);

void InitChannelData(TZT_ChannelData& d, int32_t kind);
void ClearChannelData(TZT_ChannelData& d);

bool GetChannelDataEnabled(const TZT_ChannelData& d, int32_t n);  // false beyond Count
void SetChannelDataEnabled(TZT_ChannelData& d, int32_t n, bool value);
bool GetChannelDataPersist(const TZT_ChannelData& d, int32_t n);  // also needs Enabled
void SetChannelDataPersist(TZT_ChannelData& d, int32_t n, bool value);
TColor GetChannelDataColor(const TZT_ChannelData& d, int32_t n);  // clBtnFace outside
TColor GetChannelDataDarkColor(const TZT_ChannelData& d, int32_t n);
TColor GetChannelDataLightColor(const TZT_ChannelData& d, int32_t n);
void SetChannelDataColor(TZT_ChannelData& d, int32_t n, TColor color);
std::string GetChannelDataId(const TZT_ChannelData& d, int32_t n);  // empty outside
// ", " (the separator of the settings lists) becomes ",".
void SetChannelDataId(TZT_ChannelData& d, int32_t n, std::string_view text);
std::string GetChannelDataName(const TZT_ChannelData& d, int32_t n);
// The names of channels 1..24.
std::vector<std::string> ChannelNamesOf(const TZT_ChannelData& d);
void SetChannelDataName(TZT_ChannelData& d, int32_t n, std::string_view text);
// text with every ", " replaced by ",".
std::string ChannelListSafeText(std::string_view text);

// Ids, names and colours under prefix + "Ids" / "Names" / "Colors" (version 1
// and above) or prefix + "Name_" n / "Color_" n (version 0). A colour that
// is not an integer throws EConvertError; what was read before it stays.
void ReadChannelData(TZT_ChannelData& d, TAppSettings& settings, std::string_view prefix);
void WriteChannelData(const TZT_ChannelData& d, TAppSettings& settings, std::string_view prefix);
// As WriteChannelData into settings that may hold the keys already: a record
// without names leaves none.
void RewriteChannelData(const TZT_ChannelData& d, TAppSettings& settings, std::string_view prefix);
// Enabled flags under prefix, persistent flags under prefix + "Persist":
// 24 characters '1'/'0', channel 1 first.
void ReadChannelMasks(TZT_ChannelData& d, TAppSettings& settings, std::string_view prefix);
void WriteChannelMasks(const TZT_ChannelData& d, TAppSettings& settings, std::string_view prefix);

}  // namespace qmx
