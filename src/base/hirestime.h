#pragma once
// A value split into a whole part and a fraction, for phases and time stamps
// with more digits than one double holds; and the monotonic millisecond ticks
// used for every time-out and pacing.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qmx {

// Room for the texts written into a caller's buffer below.
inline constexpr size_t kHiResTimeTextSize = 64;

struct THiResTime {
  int64_t Whole = 0;
  double Fraction = 0.0;
  friend bool operator==(const THiResTime&, const THiResTime&) = default;
};

void HiResTimeClear(THiResTime& value);
// The small ones inline: they run several times per channel of every report.
inline bool HiResTimeIsZero(const THiResTime& value) { return value.Whole == 0 && value.Fraction == 0.0; }
THiResTime HiResTimeFromDouble(double x);
inline double HiResTimeToDouble(const THiResTime& value) { return static_cast<double>(value.Whole) + value.Fraction; }
inline long double HiResTimeToExtended(const THiResTime& value) {
  return static_cast<long double>(value.Whole) + static_cast<long double>(value.Fraction);
}
// Decimal whole part, a blank, the fraction with up to 15 significant digits.
std::string HiResTimeToText(const THiResTime& value);
// The same written into buf (kHiResTimeTextSize bytes).
std::string_view HiResTimeToTextTo(char* buf, const THiResTime& value);
THiResTime HiResTimeAdd(const THiResTime& a, const THiResTime& b);
// Not normalised; the whole parts wrap at the ends of the Int64 range.
inline THiResTime HiResTimeSub(const THiResTime& a, const THiResTime& b) {
  return {static_cast<int64_t>(static_cast<uint64_t>(a.Whole) - static_cast<uint64_t>(b.Whole)),
          a.Fraction - b.Fraction};
}
THiResTime HiResTimeDivide(const THiResTime& value, long double divisor);
// Fraction gets the sign of the whole value and a magnitude below 1.
THiResTime HiResTimeNormalize(int64_t whole, double fraction);
// "123.4560" -> (123, 0.456), decimals 4; '.' or ',' separates. Throws
// EConvertError when the text has no separator or is not a number.
THiResTime StrToHiResTime(std::string_view text, int32_t& decimals);
// 26 characters, the separator at position 26 - decimals (counted from 1).
std::string FormatHiResTime(const THiResTime& value, int32_t decimals, char decimalSeparator = '.');
// The same text written into buf (kHiResTimeTextSize bytes), no string built.
std::string_view FormatHiResTimeTo(char* buf, const THiResTime& value, int32_t decimals,
                                   char decimalSeparator = '.');

// Milliseconds of the monotonic clock.
using TTicks = uint64_t;
TTicks GetTickCountMs();
// to - from; when to < from, 2^32 - from + to.
TTicks TickDiff(TTicks from, TTicks to);
TTicks TicksSince(TTicks from);

// Test hook: replaces the tick source of GetTickCountMs (empty: steady clock).
void SetTickSource(std::function<TTicks()> source);

}  // namespace qmx
