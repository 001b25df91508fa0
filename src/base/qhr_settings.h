#pragma once
// High-resolution (QHR) settings of the 24 channels of a counter, their text
// form, the 24-value channel array and FPGA vendor names.
#include <array>
#include <cstdint>
#include <string>

#include "base/utils.h"  // TFormatSettings

namespace qmx {

inline constexpr int32_t kQHRChannelCount = 24;

// One value per channel; channel n at [n - 1].
using TChannelValues = std::array<double, kQHRChannelCount>;

void ClearChannelValues(TChannelValues& values);
// Each value in general number form followed by one blank.
std::string ChannelValuesToText(const TChannelValues& values);

struct TQHRItem {
  double NominalFrequency = 0.0;  // Hz
  double LOFrequency = 0.0;       // Hz
  long double Factor = 1.0L;      // 1e7 / (nominal - LO); 1.0 when not computable
  bool Enabled = false;
};

struct TQHRSettings {
  std::string ErrorText;  // why the last parse failed
  std::array<TQHRItem, kQHRChannelCount> Items{};  // channel n at [n - 1]
  int32_t EnabledCount = 0;
  TFormatSettings FormatSettings;  // decimal separator of the text form

  // Copy of channel 1..24; a default item for any other number.
  TQHRItem Channel(int32_t channel) const;
};

void InitQHRItem(TQHRItem& item);
// All items default; text, count and number format are kept.
void InitQHRSettings(TQHRSettings& settings);

// "0" for 0, else fixed-point with 12 decimals and the format's separator.
std::string QHRValueToText(double value, const TFormatSettings& fs);
// nominal;LO;1 or 0
std::string QHRItemToText(const TQHRItem& item, const TFormatSettings& fs);
// The 24 item texts joined by "/".
std::string QHRSettingsToText(const TQHRSettings& settings);

// Reads "nominal;LO;enabled"; false (item default) with fewer than three
// parts. A frequency that is no finite number throws EConvertError.
bool ParseQHRItem(TQHRItem& item, const std::string& text, const TFormatSettings& fs);
// Reads up to 24 "/"-separated items with settings.FormatSettings. Never
// throws: on failure all items are default, ErrorText says why, result false.
// Factors are not computed here (UpdateQHRFactors).
bool ParseQHRSettings(TQHRSettings& settings, const std::string& text);

// Factor = 1e7 / (nominal - LO) when both are non-zero and differ, else 1.0.
void CalcQHRFactor(TQHRItem& item);
// All factors, then EnabledCount.
void UpdateQHRFactors(TQHRSettings& settings);

// Equal frequencies and Enabled (Factor not compared).
bool SameQHRItem(const TQHRItem& a, const TQHRItem& b);
// All 24 items equal by SameQHRItem.
bool SameQHRSettings(const TQHRSettings& a, const TQHRSettings& b);

// 0 "unknown", 1 "Altera", 2 "MicroSemi"; empty for other codes.
std::string FpgaVendorName(uint8_t code);

}  // namespace qmx
