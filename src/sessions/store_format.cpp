#include "sessions/store_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <cfloat>
#include <cmath>
#include <mutex>
#include <system_error>

#include "base/qmx_settings.h"
#include "base/utils.h"

namespace qmx {

TFormatSettings SettingsWinFormat() {
  if (!Settings) return {};
  std::lock_guard guard(Settings->Lock());
  return Settings->FormatWin;
}

TFormatSettings SettingsLogFormat() {
  if (!Settings) return {};
  std::lock_guard guard(Settings->Lock());
  return Settings->FormatLog;
}

char SettingsLogSeparator() { return SettingsLogFormat().DecimalSeparator; }

char SettingsWinSeparator() { return SettingsWinFormat().DecimalSeparator; }

namespace {

// Hands the "%.*f" text of a finite value to put; NaN and infinities give
// `width` blanks.
template <class F>
void WithFixedText(std::string& out, double value, int32_t decimals, int32_t width, char separator, F&& put) {
  if (!std::isfinite(value)) {
    out.append(static_cast<size_t>(width > 0 ? width : 0), ' ');
    return;
  }
  char buf[kFixedNotationBuffer];
  put(std::string_view(buf, FixedNotationText(buf, value, decimals, separator)));
}

}  // namespace

void AppendFixed(std::string& out, double value, int32_t decimals, int32_t width, char separator) {
  WithFixedText(out, value, decimals, width, separator, [&](std::string_view text) {
    if (static_cast<int32_t>(text.size()) < width) out.append(static_cast<size_t>(width) - text.size(), ' ');
    out.append(text);
  });
}

void AppendFixedField(std::string& out, double value, int32_t decimals, int32_t width, char separator) {
  WithFixedText(out, value, decimals, width, separator,
                [&](std::string_view text) { AppendField(out, text, width); });
}

std::string FixedText(double value, int32_t decimals, int32_t width, char separator) {
  std::string s;
  AppendFixed(s, value, decimals, width, separator);
  return s;
}

std::string ExponentText(double value, int32_t precision, int32_t expDigits, char separator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  const int32_t p = precision < 1 ? 1 : (precision > 30 ? 30 : precision);
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, p - 1);
  const std::string_view m(buf, static_cast<size_t>(res.ptr - buf));  // d.ddde-09
  const size_t e = m.find('e');
  std::string out(m.substr(0, e));
  ReplaceSeparatorInPlace(out, separator);
  out.push_back('E');
  out.push_back(m[e + 1] == '-' ? '-' : '+');
  const std::string_view digits = m.substr(e + 2);
  for (int32_t i = static_cast<int32_t>(digits.size()); i < expDigits; ++i) out.push_back('0');
  out.append(digits);
  return out;
}

std::string SignedExponentText(double value, int32_t precision, int32_t expDigits, char separator) {
  std::string s = ExponentText(value, precision, expDigits, separator);
  if (!s.empty() && s[0] != '-') s.insert(s.begin(), '+');
  return s;
}

std::string FixedPrecText(double value, int32_t precision, int32_t decimals, char separator) {
  if (!std::isfinite(value)) return ExponentText(value, precision, 2, separator);
  const double limit = std::pow(10.0, precision);
  if (std::fabs(value) >= limit) return ExponentText(value, precision, 2, separator);
  return FixedText(value, decimals, 0, separator);
}

std::string FixedPrecField(double value, int32_t precision, int32_t decimals, int32_t width, char separator) {
  std::string text = FixedPrecText(value, precision, decimals, separator);
  if (text.size() <= static_cast<size_t>(std::max(width, 0)) || !std::isfinite(value)) return text;
  for (int32_t p = std::min(precision, width); p >= 1; --p) {
    text = ExponentText(value, p, 2, separator);
    if (text.size() <= static_cast<size_t>(width)) return text;
  }
  return text;
}

void AppendField(std::string& out, std::string_view text, int32_t width) {
  const size_t w = static_cast<size_t>(width > 0 ? width : 0);
  const bool blank = !text.empty() && text[0] == ' ';
  const size_t len = text.size() + (blank ? 0 : 1);
  if (len < w) out.append(w - len, ' ');
  if (!blank && w > 0) out.push_back(' ');
  const size_t room = w - (blank ? 0 : (w > 0 ? 1 : 0));
  out.append(text.substr(0, room));
}

void AppendRightAligned(std::string& out, std::string_view text, int32_t width) {
  const size_t w = static_cast<size_t>(width > 0 ? width : 0);
  if (text.size() < w) out.append(w - text.size(), ' ');
  out.append(text.substr(0, w));
}

std::string RightAligned(std::string_view text, int32_t width) {
  std::string s;
  AppendRightAligned(s, text, width);
  return s;
}

void ReplaceSeparatorInPlace(std::string& text, char separator) {
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '.' || text[i] == ',') {
      if (text[i] != separator) {
        const char old = text[i];
        for (size_t j = i; j < text.size(); ++j)
          if (text[j] == old) text[j] = separator;
      }
      return;
    }
  }
}

}  // namespace qmx

namespace qmx {
namespace {

// 10^0 .. 10^19, every power that fits in 64 bits.
constexpr auto kPow10u = [] {
  std::array<uint64_t, 20> p{};
  uint64_t v = 1;
  for (uint64_t& x : p) {
    x = v;
    v *= 10;
  }
  return p;
}();

// Reads decimal digits into m (m * 10 + digit, wrapping past 19 digits),
// eight at a time where it can; answers the end of the digits.
const char* ReadDigits(const char* p, const char* end, uint64_t& m) {
  while (end - p >= 8) {
    uint64_t v = 0;
    std::memcpy(&v, p, 8);
    v -= 0x3030303030303030ULL;
    // Every byte 0..9: no borrow into the high nibble, and +6 stays below 16.
    if (((v | (v + 0x0606060606060606ULL)) & 0xF0F0F0F0F0F0F0F0ULL) != 0) break;
    v = v * 10 + (v >> 8);  // pairs (little endian: first char lowest)
    v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
        32;
    m = m * 100000000ULL + v;
    p += 8;
  }
  if (end - p >= 4) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    v -= 0x30303030U;
    if (((v | (v + 0x06060606U)) & 0xF0F0F0F0U) == 0) {
      v = v * 10 + (v >> 8);
      m = m * 10000 + (v & 0xFF) * 100 + ((v >> 16) & 0xFF);
      p += 4;
    }
  }
  for (; p < end && static_cast<unsigned>(*p - '0') < 10; ++p) m = m * 10 + static_cast<uint64_t>(*p - '0');
  return p;
}

// m / 10^k correctly rounded through the 64-bit mantissa of x87 long
// double: m and 10^k are exact there, and the quotient rounded to 64 bits
// rounds to the right double unless it fell on a midpoint between two
// doubles (then false: the caller divides exactly).
bool QuotientViaLongDouble(uint64_t m, int32_t k, double& out) {
#if defined(__x86_64__) && LDBL_MANT_DIG == 64
  const long double q = static_cast<long double>(m) / static_cast<long double>(kPow10u[k]);
  uint64_t significand = 0;
  std::memcpy(&significand, &q, sizeof significand);  // explicit leading bit at 63
  if ((significand & 0x7FF) == 0x400) return false;
  out = static_cast<double>(q);
  return true;
#else
  (void)m;
  (void)k;
  (void)out;
  return false;
#endif
}

// m / 10^decimals as from_chars rounds it (half to even), for m and
// 10^decimals below 2^64. False where it cannot tell (the caller then uses
// from_chars).
inline bool DecimalQuotient(uint64_t m, int32_t decimals, double& value) {
  if (m == 0) {
    value = 0.0;
  } else if (m < (uint64_t{1} << 53) && decimals <= 22) {
    // Both exact: one correctly rounded division.
    value = static_cast<double>(m) / static_cast<double>(kPow10u[decimals]);
  } else if (!QuotientViaLongDouble(m, decimals, value)) {
    // Exactly: the 54 leading bits of the quotient and a sticky bit decide.
    const uint64_t d = kPow10u[decimals];
    const int lm = 64 - std::countl_zero(m);
    const int ld = 64 - std::countl_zero(d);
    int s = 54 + ld - lm;  // m * 2^s / d lies in (2^53, 2^55)
    if (s < 0) return false;
    const unsigned __int128 num = static_cast<unsigned __int128>(m) << s;
    uint64_t q = static_cast<uint64_t>(num / d);
    bool sticky = static_cast<uint64_t>(num % d) != 0;
    if (q >= (uint64_t{1} << 54)) {
      sticky = sticky || (q & 1) != 0;
      q >>= 1;
      --s;
    }
    uint64_t mant = q >> 1;  // 53 bits
    int exponent = 53 - s;   // of the leading bit
    if ((q & 1) != 0 && (sticky || (mant & 1) != 0) && ++mant == (uint64_t{1} << 53)) {
      mant >>= 1;
      ++exponent;
    }
    // Always a normal value: m / 10^k >= 1e-19.
    value = std::bit_cast<double>((static_cast<uint64_t>(exponent + 1023) << 52) | (mant & ((uint64_t{1} << 52) - 1)));
  }
  return true;
}

// "-ddd.ddd" with at most 19 digits, correctly rounded (half to even) as
// from_chars reads it: the value is m / 10^k with m and 10^k below 2^64.
// False for any other form (the caller then uses from_chars).
bool ParsePlainDecimal(const char* p, const char* end, double& value) {
  static_assert(std::endian::native == std::endian::little);
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  uint64_t m = 0;
  int32_t decimals = 0;
  const char* const intStart = p;
  p = ReadDigits(p, end, m);
  if (p == intStart) return false;
  int32_t digits = static_cast<int32_t>(p - intStart);
  if (p < end) {
    if (*p != '.') return false;
    ++p;
    const char* const fracStart = p;
    p = ReadDigits(p, end, m);
    if (p != end || p == fracStart) return false;
    decimals = static_cast<int32_t>(p - fracStart);
    digits += decimals;
  }
  if (digits > 19) return false;
  double v = 0.0;
  if (!DecimalQuotient(m, decimals, v)) return false;
  value = negative ? -v : v;
  return true;
}

constexpr uint64_t kZeros8 = 0x3030303030303030ULL;  // "00000000"

// The value of the k (1..8) characters in the top k bytes of w (the last
// one in the top byte); false when one of them is no digit.
inline bool TopDigits(uint64_t w, int32_t k, uint64_t& value) {
  const uint64_t low = (uint64_t{1} << (8 * (8 - k))) - 1;  // bytes below them: "0"
  w = ((w & ~low) | (kZeros8 & low)) - kZeros8;
  if (((w | (w + 0x0606060606060606ULL)) & 0xF0F0F0F0F0F0F0F0ULL) != 0) return false;
  w = w * 10 + (w >> 8);  // pairs (little endian: first char lowest)
  value = (((w & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
           (((w >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
          32;
  return true;
}

inline uint64_t Load8(const char* p) {
  uint64_t w = 0;
  std::memcpy(&w, p, 8);
  return w;
}

// A report field, "-ddd.ddd" with 1 to 7 whole and 1 to 16 decimal digits,
// at most 19 in all, read eight characters at a time: the same m and k as
// ParsePlainDecimal takes. The eight characters before end must be
// readable. False for any other form.
inline bool ParseFieldDecimal(const char* p, const char* end, double& value) {
  const bool negative = *p == '-';
  p += negative;
  const ptrdiff_t len = end - p;
  if (len < 3) return false;
  // The first eight characters from p (zero bytes past end).
  const uint64_t w = len >= 8 ? Load8(p) : Load8(end - 8) >> (8 * (8 - len));
  const uint64_t dots = w ^ 0x2E2E2E2E2E2E2E2EULL;  // "."
  const uint64_t found = (dots - 0x0101010101010101ULL) & ~dots & 0x8080808080808080ULL;
  if (found == 0) return false;
  const int32_t whole = std::countr_zero(found) >> 3;  // the first point's byte
  const ptrdiff_t decimals = len - whole - 1;
  if (whole == 0 || decimals < 1 || decimals > 16 || whole + decimals > 19) return false;
  uint64_t m = 0;
  if (!TopDigits(w << (8 * (8 - whole)), whole, m)) return false;
  const int32_t k = static_cast<int32_t>(decimals);
  uint64_t f = 0;
  if (k <= 8) {
    if (!TopDigits(Load8(end - 8), k, f)) return false;
    m = m * kPow10u[k] + f;
  } else {
    uint64_t g = 0;
    if (!TopDigits(Load8(end - k), 8, f) || !TopDigits(Load8(end - 8), k - 8, g)) return false;
    m = (m * 100000000ULL + f) * kPow10u[k - 8] + g;
  }
  double v = 0.0;
  if (!DecimalQuotient(m, k, v)) return false;
  value = negative ? -v : v;
  return true;
}

}  // namespace

bool ParseStoreNumber(std::string_view text, double& value) {
  size_t b = 0;
  size_t e = text.size();
  // Right-aligned fields: blanks eight at a time first.
  for (uint64_t w = 0; e - b >= 8 && (std::memcpy(&w, text.data() + b, 8), w == 0x2020202020202020ULL);) b += 8;
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  if (b == e || e - b > 64) return false;
  size_t start = b;
  if (text[start] == '+') {
    ++start;  // from_chars takes no "+"
    if (start < e && (text[start] == '+' || text[start] == '-')) return false;  // "+-1"
  }
  // Usual case: a plain decimal, most often a report field.
  if (e >= 8 && start < e && ParseFieldDecimal(text.data() + start, text.data() + e, value)) return true;
  if (ParsePlainDecimal(text.data() + start, text.data() + e, value)) return true;
  // No comma: read in place.
  if (start < e && std::memchr(text.data() + start, ',', e - start) == nullptr) {
    const char* first = text.data() + start;
    const char* last = text.data() + e;
    double v = 0;
    const auto res = std::from_chars(first, last, v, std::chars_format::general);
    if (res.ec != std::errc() || res.ptr != last || !std::isfinite(v)) return false;
    value = v;
    return true;
  }
  char buf[64];
  size_t n = 0;
  size_t i = b;
  if (text[i] == '+') ++i;  // from_chars takes no "+"
  for (; i < e; ++i) {
    const char c = text[i];
    const bool ok = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e' || c == 'E' || c == '.' || c == ',';
    if (!ok) return false;
    buf[n++] = c == ',' ? '.' : c;
  }
  double v = 0;
  const auto res = std::from_chars(buf, buf + n, v, std::chars_format::general);
  if (res.ec != std::errc() || res.ptr != buf + n || !std::isfinite(v)) return false;
  value = v;
  return true;
}
}  // namespace qmx
