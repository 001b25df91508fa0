#pragma once
// Helpers shared by the files of TQMB_DataManagement.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/debug_conf.h"
#include "base/hirestime.h"
#include "sessions/data_management.h"

namespace qmx::qmb_internal {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kMinFrequency = 4000.0;
inline constexpr double kMaxFrequency = 131'072'000.0;

constexpr size_t Ch(int32_t c) { return static_cast<size_t>(c - 1); }
inline bool ValidChannel(int32_t c) { return c >= 1 && c <= kStoreChannels; }
inline bool DebugOn() { return DebugConf != nullptr; }

// Cycles beyond this cannot be a phase (and would not fit its 64-bit count).
inline constexpr long double kMaxPhaseCycles = 9.0e18L;
inline bool PhaseCyclesFit(long double t) { return std::isfinite(t) && std::fabs(t) < kMaxPhaseCycles; }

// Ideal phase after count steps of step cycles; a whole step keeps the
// phase whole, otherwise the fraction is kept apart. No phase where it
// would not fit.
inline THiResTime IdealPhase(long double step, int64_t count) {
  const long double t = step * static_cast<long double>(count);
  if (!PhaseCyclesFit(t)) return {};
  if (step == std::truncl(step)) return {static_cast<int64_t>(std::nearbyintl(t)), 0.0};
  const long double whole = std::truncl(t);
  return {static_cast<int64_t>(whole), static_cast<double>(t - whole)};
}

}  // namespace qmx::qmb_internal
