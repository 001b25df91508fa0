/*
 * Does arithmetic, parsing and formatting on times split into an Int64 whole part and a double
 * fraction, and reads a millisecond tick count. Keeping the parts apart saves decimals that a
 * single double would lose beside a large whole part. Addition, division and formatting rely on
 * HiResTimeNormalize, which brings an ordinary fraction below one and gives both parts the same
 * sign. The tick functions stand apart from this and share a replaceable source guarded by
 * g_tickMutex.
 */
#include "base/hirestime.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "base/utils.h"

namespace qmx {

namespace {

// Largest magnitude a truncated double may have to be taken as Int64 safely.
constexpr double kMaxWholeDouble = 9.0e18;

std::mutex g_tickMutex;
std::function<TTicks()> g_tickSource;
// Lets GetTickCountMs skip the mutex while no source is set.
std::atomic<bool> g_hasTickSource{false};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

[[noreturn]] void ThrowNotNumber(std::string_view text) {
  throw EConvertError(fmt::format("'{}' is not a valid floating point value", text));
}

// Whole parts wrap at the ends of the Int64 range instead of overflowing.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

void HiResTimeClear(THiResTime& value) { value = THiResTime{}; }


THiResTime HiResTimeFromDouble(double x) {
  // Infinities, NaN and values too large for Int64 stay whole in the fraction, because casting
  // them would be undefined. Otherwise both parts keep the sign of x: -2.75 gives {-2, -0.75}.
  if (!std::isfinite(x) || std::fabs(x) >= kMaxWholeDouble) return {0, x};
  const double w = std::trunc(x);
  return {static_cast<int64_t>(w), x - w};
}

std::string HiResTimeToText(const THiResTime& value) {
  char buf[kHiResTimeTextSize];
  return std::string(HiResTimeToTextTo(buf, value));
}

// buf must hold kHiResTimeTextSize characters. The view points into it and no zero byte ends the
// text.
std::string_view HiResTimeToTextTo(char* buf, const THiResTime& value) {
  // "%lld %.15g": to_chars writes the same as printf.
  char* const end = buf + kHiResTimeTextSize;
  char* p = std::to_chars(buf, end, value.Whole).ptr;
  *p++ = ' ';
  p = std::to_chars(p, end, value.Fraction, std::chars_format::general, 15).ptr;
  return {buf, static_cast<size_t>(p - buf)};
}

THiResTime HiResTimeNormalize(int64_t whole, double fraction) {
  if (!std::isfinite(fraction) || std::fabs(fraction) >= kMaxWholeDouble) return {whole, fraction};
  // t serves only for the sign of the total; its rounding beside a large whole part does not reach
  // the result.
  const double t = static_cast<double>(whole) + fraction;
  const double ipart = std::trunc(fraction);
  const int64_t i = static_cast<int64_t>(ipart);
  const double f = fraction - ipart;
  // A whole-numbered fraction needs no borrow or carry: it would leave a
  // fraction of exactly +-1.
  if (f != 0.0) {
    // Borrow: {5, -2.25} has i = -2 and f = -0.25, so it becomes {5 - 2 - 1, 0.75} = {2, 0.75}.
    if (t >= 0 && fraction < 0) return {WrapAdd(WrapAdd(whole, i), -1), f + 1.0};
    // Carry: {-5, 0.25} is -4.75 and becomes {-4, -0.75}.
    if (t < 0 && fraction > 0) return {WrapAdd(WrapAdd(whole, i), 1), f - 1.0};
  }
  // The test also turns a fraction of -0.0 into plain 0.0.
  return {WrapAdd(whole, i), f == 0.0 ? 0.0 : f};
}

THiResTime HiResTimeAdd(const THiResTime& a, const THiResTime& b) {
  return HiResTimeNormalize(WrapAdd(a.Whole, b.Whole), a.Fraction + b.Fraction);
}

THiResTime HiResTimeDivide(const THiResTime& value, long double divisor) {
  const long double q = static_cast<long double>(value.Whole) / divisor;
  // A zero divisor ends here too, as its quotient is infinite or NaN, and so never reaches the
  // cast to Int64.
  if (!std::isfinite(q) || std::fabs(q) >= static_cast<long double>(kMaxWholeDouble))
    return {0, static_cast<double>(HiResTimeToExtended(value) / divisor)};
  const long double whole = std::trunc(q);
  // The remainder of the whole part joins the divided fraction and may pass one: {3, 0.75} / 0.5
  // gives whole 6 and rest 1.5, which normalizing turns into {7, 0.5}.
  const long double rest = (q - whole) + static_cast<long double>(value.Fraction) / divisor;
  return HiResTimeNormalize(static_cast<int64_t>(whole), static_cast<double>(rest));
}

THiResTime StrToHiResTime(std::string_view text, int32_t& decimals) {
  const std::string_view s = TrimBlanks(text);
  // Either separator is accepted, but one must be there: "12" is refused, while "12." passes with
  // 0 decimals.
  const size_t sep = s.find_first_of(".,");
  if (sep == std::string_view::npos) ThrowNotNumber(text);
  std::string_view wholeText = s.substr(0, sep);
  const std::string_view digits = s.substr(sep + 1);
  // Taken from the text, because the whole part of "-0.25" parses to 0 and has no sign left to
  // copy to the fraction.
  const bool negative = !s.empty() && s.front() == '-';
  // from_chars does not accept a leading plus, so it is removed here.
  if (!wholeText.empty() && wholeText.front() == '+') {
    wholeText.remove_prefix(1);
    // One sign only: "+-1.6" is no number.
    if (!wholeText.empty() && (wholeText.front() == '-' || wholeText.front() == '+')) ThrowNotNumber(text);
  }
  THiResTime result;
  if (wholeText.empty() || wholeText == "-") ThrowNotNumber(text);
  const auto [ptr, ec] = std::from_chars(wholeText.data(), wholeText.data() + wholeText.size(), result.Whole);
  if (ec != std::errc() || ptr != wholeText.data() + wholeText.size()) ThrowNotNumber(text);
  for (char c : digits)
    if (c < '0' || c > '9') ThrowNotNumber(text);
  if (!digits.empty() && digits.size() <= 15) {
    // Up to 15 digits are a whole number below 2^53 and 10^n is exact, so
    // one division is the correctly rounded value, as from_chars reads it.
    static constexpr double kPow10[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    uint64_t whole = 0;
    for (char c : digits) whole = whole * 10 + static_cast<uint64_t>(c - '0');
    result.Fraction = static_cast<double>(whole) / kPow10[digits.size()];
    if (negative) result.Fraction = -result.Fraction;
  } else if (!digits.empty()) {
    // "0." and the digits, read as one number (on the stack when it fits).
    char small[64];
    std::string large;
    const char* first = small;
    size_t size = digits.size() + 2;
    if (size <= sizeof small) {
      small[0] = '0';
      small[1] = '.';
      std::memcpy(small + 2, digits.data(), digits.size());
    } else {
      large.reserve(size);
      large.append("0.").append(digits);
      first = large.data();
    }
    const auto [p2, ec2] = std::from_chars(first, first + size, result.Fraction);
    // A number below one cannot overflow, so out of range here means too small for a double; that
    // is accepted.
    if (ec2 != std::errc() && ec2 != std::errc::result_out_of_range) ThrowNotNumber(text);
    (void)p2;
    if (negative) result.Fraction = -result.Fraction;
  }
  decimals = static_cast<int32_t>(digits.size());
  return result;
}

std::string_view FormatHiResTimeTo(char* buf, const THiResTime& value, int32_t decimals, char decimalSeparator) {
  constexpr size_t kWidth = 26;
  // With n decimals the layout is 25 - n columns, the separator and n digits, 26 in all. Limiting
  // n to 24 leaves at least one column for the whole part.
  const int n = decimals < 0 ? 0 : (decimals > 24 ? 24 : decimals);
  THiResTime v = HiResTimeNormalize(value.Whole, value.Fraction);
  if (!std::isfinite(v.Fraction)) {
    const auto r = fmt::format_to_n(buf, kHiResTimeTextSize, "{:>{}}{}{}", v.Whole, 25 - n, decimalSeparator,
                                    v.Fraction);
    // r.size is the length the full text would have had, even when the output was cut, so it is
    // limited to what buf holds.
    return {buf, std::min({r.size, kWidth, kHiResTimeTextSize})};
  }
  // The fraction as "%.*f" (below one: "0.xxx", "-0.xxx" or, rounded up,
  // "1.000").
  char fracText[kFixedNotationBuffer];
  const auto fraction = [&](double f) { return std::string_view(fracText, FixedNotationText(fracText, f, n, '.')); };
  std::string_view frac = fraction(v.Fraction);
  // A fraction that rounds to a whole unit carries into the whole part
  // (not at the ends of the range, where the whole part stays).
  const std::string_view intPart = frac.substr(0, frac.find('.'));
  // With 2 decimals, {1, 0.999} gives the fraction text "1.00" and so becomes 2 and "0.00".
  if ((intPart == "1" && v.Whole != INT64_MAX) || (intPart == "-1" && v.Whole != INT64_MIN)) {
    v.Whole += intPart == "1" ? 1 : -1;
    v.Fraction = 0.0;
    // This rewrites fracText, which intPart still points into, so intPart must not be read after
    // it.
    frac = fraction(0.0);
  }
  // Whole part right-aligned to 25 - n, the separator, the decimals.
  const fmt::format_int whole(v.Whole);
  const size_t field = static_cast<size_t>(25 - n);
  size_t len = 0;
  if (whole.size() < field) {
    std::memset(buf, ' ', field - whole.size());
    len = field - whole.size();
  }
  std::memcpy(buf + len, whole.data(), whole.size());
  len += whole.size();
  buf[len++] = decimalSeparator;
  if (n > 0) {
    const size_t dot = frac.find('.');
    if (dot != std::string_view::npos) {
      const std::string_view digits = frac.substr(dot + 1);
      std::memcpy(buf + len, digits.data(), digits.size());
      len += digits.size();
    }
  }
  // A whole part of 0 prints no sign, so the minus of the fraction goes into the blank before it:
  // with 2 decimals the "0" is at index 22 and the "-" at 21.
  if (v.Whole == 0 && v.Fraction < 0) {
    const size_t pos = static_cast<size_t>(24 - n) - 1;  // just before the "0"
    if (pos < len) buf[pos] = '-';
  }
  // A whole part wider than its field pushes the rest to the right; the cut to 26 then drops the
  // last decimals.
  return {buf, std::min(len, kWidth)};
}

std::string FormatHiResTime(const THiResTime& value, int32_t decimals, char decimalSeparator) {
  char buf[kHiResTimeTextSize];
  return std::string(FormatHiResTimeTo(buf, value, decimals, decimalSeparator));
}

TTicks GetTickCountMs() {
  if (g_hasTickSource.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_tickMutex);
    // Tested again under the lock, as the source may have been cleared since the flag was read. It
    // runs with the mutex held, so it must not call GetTickCountMs or SetTickSource itself.
    if (g_tickSource) return g_tickSource();
  }
  using namespace std::chrono;
  return static_cast<TTicks>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

TTicks TickDiff(TTicks from, TTicks to) {
  if (to >= from) return to - from;
  // A smaller later reading counts as one wrap at 2^32: from 4294967290 to 5 gives 6 + 5 = 11.
  return (TTicks{1} << 32) - from + to;
}

TTicks TicksSince(TTicks from) { return TickDiff(from, GetTickCountMs()); }

void SetTickSource(std::function<TTicks()> source) {
  std::lock_guard lock(g_tickMutex);
  // The flag is set before the move, after which source could no longer be tested.
  g_hasTickSource.store(static_cast<bool>(source), std::memory_order_release);
  g_tickSource = std::move(source);
}

}  // namespace qmx
