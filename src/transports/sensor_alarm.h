#pragma once
// The sensor range warning: settings ("Count, Minutes, True") and the check
// that runs after every stored report over the device's channel ranges.
// Out-of-range values are counted per channel, so a channel back in range
// does not silence the others; the gap between two warnings is measured on
// the 64-bit monotonic millisecond clock.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/hirestime.h"
#include "transports/sensor_device.h"

namespace qmx {

struct TSensorAlarmSettings {
  int32_t Count = 0;    // out-of-range values in a row before a warning
  int32_t Minutes = 0;  // least time between two warnings
  bool AddToLog = false;
  friend bool operator==(const TSensorAlarmSettings&, const TSensorAlarmSettings&) = default;
};

// "3, 10, True".
std::string FormatAlarmSettings(const TSensorAlarmSettings& settings);
// Three parts: true with settings filled (AddToLog only for "True"). Another
// number of parts, or a count or minutes that is no decimal integer: false,
// settings unchanged, errorText names the value (empty for a wrong number of
// parts, which is not an error).
bool ParseAlarmSettings(std::string_view text, TSensorAlarmSettings& settings, std::string& errorText);

// Report thread only, besides Reset (window thread, with the settings).
class TSensorAlarmCheck {
 public:
  void Reset();
  // values: newest values of channels 1..n. Answers the warning text, empty
  // when none is due ("Sensor warning on channel 3: 1,234.50, 5: 7.00").
  std::string Check(std::span<const double> values, const TQMX_BaseSensorDevice& device,
                    const TSensorAlarmSettings& settings, TTicks now);

 private:
  std::array<int32_t, kSensorChannels + 1> counts_{};  // [0] unused
  bool warned_ = false;
  TTicks lastWarning_ = 0;
};

}  // namespace qmx
