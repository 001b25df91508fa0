#include "sessions/store_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <cmath>
#include <system_error>

#include "base/qmx_settings.h"

namespace qmx {

char SettingsLogSeparator() {
  if (!Settings) return '.';
  std::lock_guard guard(Settings->Lock());
  return Settings->FormatLog.DecimalSeparator;
}

char SettingsWinSeparator() {
  if (!Settings) return '.';
  std::lock_guard guard(Settings->Lock());
  return Settings->FormatWin.DecimalSeparator;
}

void AppendFixed(std::string& out, double value, int32_t decimals, int32_t width, char separator) {
  if (!std::isfinite(value)) {
    out.append(static_cast<size_t>(width > 0 ? width : 0), ' ');
    return;
  }
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  size_t n = res.ec == std::errc() ? static_cast<size_t>(res.ptr - buf) : 0;
  if (separator != '.') {
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == '.') {
        buf[i] = separator;
        break;
      }
    }
  }
  if (static_cast<int32_t>(n) < width) out.append(static_cast<size_t>(width) - n, ' ');
  out.append(buf, n);
}

namespace {

constexpr uint64_t kPow10[19] = {1ULL,
                                 10ULL,
                                 100ULL,
                                 1000ULL,
                                 10000ULL,
                                 100000ULL,
                                 1000000ULL,
                                 10000000ULL,
                                 100000000ULL,
                                 1000000000ULL,
                                 10000000000ULL,
                                 100000000000ULL,
                                 1000000000000ULL,
                                 10000000000000ULL,
                                 100000000000000ULL,
                                 1000000000000000ULL,
                                 10000000000000000ULL,
                                 100000000000000000ULL,
                                 1000000000000000000ULL};

// Exact fixed notation of a finite value below 1e15 with at most 18
// decimals, rounded half to even like to_chars and printf: the value is
// m * 2^e exactly, so value * 10^d is computed in 128-bit integers.
// Answers the length written, 0 when the value is outside that range.
size_t FastFixed(char* buf, double value, int32_t decimals, char separator) {
  if (decimals < 0 || decimals > 18) return 0;
  const double a = std::fabs(value);
  if (!(a < 1e15)) return 0;
  int exp = 0;
  const double mant = std::frexp(a, &exp);  // a = mant * 2^exp, 0.5 <= mant < 1
  const uint64_t m = static_cast<uint64_t>(std::ldexp(mant, 53));
  const int e = exp - 53;
  unsigned __int128 n = static_cast<unsigned __int128>(m) * kPow10[decimals];
  if (e >= 0) {
    n <<= e;  // a < 1e15 < 2^50: e <= -3, never taken for normal values
  } else {
    const int s = -e;
    if (s >= 127) {
      n = 0;
    } else {
      const unsigned __int128 one = 1;
      const unsigned __int128 rem = n & ((one << s) - 1);
      const unsigned __int128 half = one << (s - 1);
      n >>= s;
      if (rem > half || (rem == half && (n & 1))) ++n;
    }
  }
  const uint64_t whole = static_cast<uint64_t>(n / kPow10[decimals]);
  uint64_t frac = static_cast<uint64_t>(n % kPow10[decimals]);
  size_t len = 0;
  if (std::signbit(value)) buf[len++] = '-';
  len = static_cast<size_t>(std::to_chars(buf + len, buf + 40, whole).ptr - buf);
  if (decimals > 0) {
    buf[len++] = separator;
    for (int32_t i = decimals - 1; i >= 0; --i) {
      buf[len + static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    len += static_cast<size_t>(decimals);
  }
  return len;
}

}  // namespace

void AppendFixedField(std::string& out, double value, int32_t decimals, int32_t width, char separator) {
  if (!std::isfinite(value)) {
    out.append(static_cast<size_t>(width > 0 ? width : 0), ' ');
    return;
  }
  char buf[400];
  size_t n = FastFixed(buf, value, decimals, separator);
  if (n == 0) {
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    n = res.ec == std::errc() ? static_cast<size_t>(res.ptr - buf) : 0;
    if (separator != '.') {
      for (size_t i = 0; i < n; ++i) {
        if (buf[i] == '.') {
          buf[i] = separator;
          break;
        }
      }
    }
  }
  AppendField(out, std::string_view(buf, n), width);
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
bool ParseStoreNumber(std::string_view text, double& value) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  if (b == e || e - b > 64) return false;
  size_t start = b;
  if (text[start] == '+') {
    ++start;  // from_chars takes no "+"
    if (start < e && (text[start] == '+' || text[start] == '-')) return false;  // "+-1"
  }
  // Usual case: no comma, read in place.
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
