#pragma once
// TWIOData: the display settings of one digital-input card of 32 inputs,
// kept by the counter session and by the digital-input views.
#include <array>
#include <cstdint>
#include <string>

namespace qmx {

inline constexpr int32_t kWIOInputs = 32;
inline constexpr int32_t kWIOCardsMax = 4;

struct TWIOData {
  uint32_t Hidden = 0;  // bit i - 1 set: input i is not used
  std::array<std::string, kWIOInputs> Names;  // input i at [i - 1]
};

}  // namespace qmx
