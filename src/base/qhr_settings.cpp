/*
 * Converts the per-channel frequency settings to and from one line of text and derives each
 * channel's factor from them. Parsing fills only the frequencies and the enabled flags and puts
 * factors back to 1.0, so UpdateQHRFactors has to run after a parse or an edit before Factor or
 * EnabledCount is used. Writing and parsing share the decimal separator held in the settings, so
 * it must be the same for both.
 */
#include "base/qhr_settings.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace qmx {

void ClearChannelValues(TChannelValues& values) { values.fill(0.0); }

std::string ChannelValuesToText(const TChannelValues& values) {
  std::string text;
  for (double v : values) {
    text += FloatToStr(v);
    text += ' ';
  }
  return text;
}

TQHRItem TQHRSettings::Channel(int32_t channel) const {
  if (channel < 1 || channel > kQHRChannelCount) return TQHRItem{};
  return Items[static_cast<size_t>(channel - 1)];
}

void InitQHRItem(TQHRItem& item) { item = TQHRItem{}; }

void InitQHRSettings(TQHRSettings& settings) {
  for (auto& item : settings.Items) InitQHRItem(item);
}

std::string QHRValueToText(double value, const TFormatSettings& fs) {
  // Negative zero compares equal too, so it is also written as a plain "0".
  if (value == 0.0) return "0";
  if (!std::isfinite(value)) return FloatToStr(value, fs);
  std::string text = fmt::format("{:.12f}", value);
  // fmt writes '.' here whatever the locale, so only a different separator needs the swap.
  if (fs.DecimalSeparator != '.')
    for (char& c : text)
      if (c == '.') c = fs.DecimalSeparator;
  return text;
}

std::string QHRItemToText(const TQHRItem& item, const TFormatSettings& fs) {
  return QHRValueToText(item.NominalFrequency, fs) + ';' + QHRValueToText(item.LOFrequency, fs) +
         ';' + (item.Enabled ? '1' : '0');
}

std::string QHRSettingsToText(const TQHRSettings& settings) {
  std::string text;
  for (size_t i = 0; i < settings.Items.size(); ++i) {
    if (i > 0) text += '/';
    text += QHRItemToText(settings.Items[i], settings.FormatSettings);
  }
  return text;
}

namespace {

double ReadFrequency(const std::string& part, const TFormatSettings& fs) {
  const double v = StrToFloat(ReplaceDecimalSeparator(part, fs.DecimalSeparator), fs);
  // Text that converts to infinity or NaN is refused here, so neither reaches the factor
  // calculation through a parse.
  if (!std::isfinite(v)) throw EConvertError(fmt::format("\"{}\" is not a valid frequency", part));
  return v;
}

std::string TrimBlanks(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

bool ParseQHRItem(TQHRItem& item, const std::string& text, const TFormatSettings& fs) {
  InitQHRItem(item);
  const std::vector<std::string> parts = SplitString(text, ";");
  if (parts.size() < 3) return false;
  // Filled apart from item, so that a throw from the second frequency leaves item at its defaults,
  // not half read.
  TQHRItem read;
  read.NominalFrequency = ReadFrequency(parts[0], fs);
  read.LOFrequency = ReadFrequency(parts[1], fs);
  // Anything but "0" enables the channel, an empty part included; " 0 " still disables it.
  read.Enabled = TrimBlanks(parts[2]) != "0";
  item = read;
  return true;
}

bool ParseQHRSettings(TQHRSettings& settings, const std::string& text) {
  InitQHRSettings(settings);
  settings.ErrorText.clear();
  if (text.empty()) return true;
  try {
    const std::vector<std::string> parts = SplitString(text, "/");
    // Channels without a part keep their defaults, and parts past the last channel are ignored.
    for (size_t i = 0; i < settings.Items.size() && i < parts.size(); ++i) {
      if (!ParseQHRItem(settings.Items[i], parts[i], settings.FormatSettings)) {
        InitQHRSettings(settings);
        settings.ErrorText = "Format error";
        return false;
      }
    }
  } catch (const std::exception& e) {
    // Drops the channels read before the bad one too, so a failed parse leaves no mix of old and
    // new values.
    InitQHRSettings(settings);
    settings.ErrorText = e.what();
    return false;
  }
  return true;
}

void CalcQHRFactor(TQHRItem& item) {
  // With nominal 10000000 and LO 9999000 the difference is 1000 and the factor 10000; an LO above
  // the nominal gives a negative factor.
  const long double diff =
      static_cast<long double>(item.NominalFrequency) - static_cast<long double>(item.LOFrequency);
  if (item.NominalFrequency != 0.0 && item.LOFrequency != 0.0 && diff != 0.0L)
    item.Factor = 1e7L / diff;
  else
    item.Factor = 1.0L;
}

void UpdateQHRFactors(TQHRSettings& settings) {
  int32_t count = 0;
  for (auto& item : settings.Items) {
    CalcQHRFactor(item);
    if (item.Enabled) ++count;
  }
  settings.EnabledCount = count;
}

// Exact comparison without tolerance: values that differ only past the 12th decimal count as
// different, though their texts may match.
bool SameQHRItem(const TQHRItem& a, const TQHRItem& b) {
  return a.NominalFrequency == b.NominalFrequency && a.LOFrequency == b.LOFrequency &&
         a.Enabled == b.Enabled;
}

bool SameQHRSettings(const TQHRSettings& a, const TQHRSettings& b) {
  for (size_t i = 0; i < a.Items.size(); ++i)
    if (!SameQHRItem(a.Items[i], b.Items[i])) return false;
  return true;
}

std::string FpgaVendorName(uint8_t code) {
  switch (code) {
    case 0: return "unknown";
    case 1: return "Altera";
    case 2: return "MicroSemi";
    default: return {};
  }
}

}  // namespace qmx
