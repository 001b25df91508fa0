/*
 * Turns the alarm settings into text and back, and decides after a report whether a range warning
 * is due. Check compares each value with the range the device holds for its channel and counts
 * consecutive misses in counts_. The time of the last warning is shared by all channels.
 */
#include "transports/sensor_alarm.h"

#include <cmath>
#include <vector>

#include "base/string_restrict_warning.h"
#include "base/utils.h"

namespace qmx {

std::string FormatAlarmSettings(const TSensorAlarmSettings& settings) {
  return std::to_string(settings.Count) + ", " + std::to_string(settings.Minutes) + ", " +
         BoolText(settings.AddToLog);
}

bool ParseAlarmSettings(std::string_view text, TSensorAlarmSettings& settings, std::string& errorText) {
  errorText.clear();
  const std::vector<std::string> parts = SplitString(text, ", ");
  if (parts.size() != 3) return false;
  TSensorAlarmSettings s;
  if (!TryStrToInt(parts[0], s.Count) || !TryStrToInt(parts[1], s.Minutes)) {
    QMX_STRING_RESTRICT_OFF
    errorText = "\"" + std::string(text) + "\" is not a count and minutes";
    QMX_STRING_RESTRICT_ON
    return false;
  }
  // Parsed into a local first, so a failure above leaves the caller's settings as they were.
  s.AddToLog = parts[2] == "True";
  settings = s;
  return true;
}

void TSensorAlarmCheck::Reset() {
  counts_.fill(0);
  warned_ = false;
  lastWarning_ = 0;
}

std::string TSensorAlarmCheck::Check(std::span<const double> values, const TQMX_BaseSensorDevice& device,
                                     const TSensorAlarmSettings& settings, TTicks now) {
  std::string text;
  // Widened before the multiplication, so many minutes cannot overflow 32 bits. Negative minutes
  // count as 0, which means no gap.
  const TTicks repeatMs = static_cast<TTicks>(std::max(settings.Minutes, 0)) * 60'000;
  const size_t n = std::min(values.size(), static_cast<size_t>(kSensorChannels));
  for (size_t k = 0; k < n; ++k) {
    const int32_t channel = static_cast<int32_t>(k) + 1;
    const TSensorRangeInfo r = device.GetRangeInfo(channel);
    if (!r.Enabled) continue;
    const double v = values[k];
    // A value equal to a limit is in range. NaN also counts as in range and so ends a run.
    const bool out = !std::isnan(v) && (v < r.Min || v > r.Max);
    if (!out) {
      counts_[channel] = 0;
      continue;
    }
    // With Count 3 the first two misses stop here and the third goes on; with Count 1 or less the
    // first one does.
    if (++counts_[channel] < settings.Count) continue;
    // The count is kept during the gap, so the channel does not start again from zero afterwards.
    if (warned_ && now - lastWarning_ < repeatMs) continue;
    if (text.empty())
      text = "Sensor warning on channel " + std::to_string(channel) + ": " + FloatToNumberText(v);
    else
      text += ", " + std::to_string(channel) + ": " + FloatToNumberText(v);
    counts_[channel] = 0;
    warned_ = true;
    lastWarning_ = now;
  }
  return text;
}

}  // namespace qmx
