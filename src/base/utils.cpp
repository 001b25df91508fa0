/*
 * Converts between text and numbers, raw bytes, hex, time stamps and IPv4 addresses, and builds
 * and prints binary device reports. The integer, address and time stamp parsers share one digit
 * reader that checks a limit before each step, so too large a number is refused instead of
 * wrapping. The Try functions report failure by their result, and the StrTo number functions wrap
 * them and throw EConvertError. Fixed-decimal output uses exact 128-bit integer arithmetic where
 * the value fits and std::to_chars elsewhere. The functions keep no state between calls.
 */
#include "base/utils.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/window_thread.h"

namespace qmx {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) {
  // The empty text is refused here, which is why "" and a lone "-" are not numbers for the
  // callers.
  return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit);
}

// Value of a decimal digit text, or false when it exceeds limit.
bool DigitsValue(std::string_view digits, uint64_t limit, uint64_t& value) {
  if (!AllDigits(digits)) return false;
  uint64_t v = 0;
  for (char c : digits) {
    const auto d = static_cast<uint64_t>(c - '0');
    // Needs a limit of at least 9, or limit - d would wrap. With limit 255, "255" passes its last
    // step because 25 <= (255 - 5) / 10 = 25, while "256" fails because 25 > (255 - 6) / 10 = 24.
    // The output stays untouched on failure.
    if (v > (limit - d) / 10) return false;  // v * 10 + d would exceed limit (or wrap)
    v = v * 10 + d;
  }
  value = v;
  return true;
}

// Skips leading blanks and takes one optional sign; what follows must be digits to the end, so a
// trailing blank or a blank after the sign fails.
bool TryParseSigned(std::string_view text, int64_t lo, int64_t hi, int64_t& out) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  // The magnitude of lo is formed without negating lo itself, which would overflow for the
  // smallest value: for INT32_MIN, -(lo + 1) is 2147483647 and adding 1 gives 2147483648.
  const uint64_t limit = neg ? static_cast<uint64_t>(-(lo + 1)) + 1 : static_cast<uint64_t>(hi);
  uint64_t mag = 0;
  if (!DigitsValue(text.substr(i), limit, mag)) return false;
  // The subtraction is unsigned, so a magnitude of 2^63 wraps to the bit pattern of INT64_MIN
  // instead of overflowing a signed type.
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds ASCII letters only and does not depend on the locale.
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

void AppendHex(std::string& out, uint8_t b) {
  out.push_back(kHexDigits[b >> 4]);
  out.push_back(kHexDigits[b & 0x0F]);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string InsertThousands(std::string_view intDigits, char sep) {
  std::string out;
  const size_t n = intDigits.size();
  for (size_t i = 0; i < n; ++i) {
    // A separator goes before a digit when the number of digits from it to the end is a multiple
    // of 3: in "1234567" that holds with 6 and with 3 digits left, giving 1,234,567. It expects
    // digits without a sign.
    if (i > 0 && (n - i) % 3 == 0) out.push_back(sep);
    out.push_back(intDigits[i]);
  }
  return out;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // With 0 days for a bad month, a caller that compares a day of 1 or more against this result
  // refuses the month too.
  if (m < 1 || m > 12) return 0;
  return (m == 2 && IsLeapYear(y)) ? 29 : kDays[m - 1];
}

}  // namespace

TFormatSettings DefaultFormatSettings() { return TFormatSettings{}; }

// ---- Conversions -------------------------------------------------------------------

bool TryStrToInt(std::string_view text, int32_t& value) {
  int64_t v = 0;
  if (!TryParseSigned(text, INT32_MIN, INT32_MAX, v)) return false;
  value = static_cast<int32_t>(v);
  return true;
}

bool TryStrToInt64(std::string_view text, int64_t& value) {
  return TryParseSigned(text, INT64_MIN, INT64_MAX, value);
}

int32_t StrToInt(std::string_view text) {
  int32_t v = 0;
  if (!TryStrToInt(text, v)) {
    // Raised for text that is not a number and for one outside the 32-bit range alike.
    throw EConvertError(fmt::format("'{}' is not a valid integer value", text));
  }
  return v;
}

int64_t StrToInt64(std::string_view text) {
  int64_t v = 0;
  if (!TryStrToInt64(text, v)) {
    throw EConvertError(fmt::format("'{}' is not a valid integer value", text));
  }
  return v;
}

// Checks the grammar by hand while copying the number into a normalised form, then leaves the
// conversion to from_chars. The value is written only on success. Blanks around the number are
// ignored, but thousands separators are not accepted.
bool TryStrToFloat(std::string_view text, double& value, const TFormatSettings& fs) {
  std::string_view s = TrimText(text);
  if (s.empty()) return false;
  bool neg = false;
  std::string_view body = s;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (EqualsNoCase(body, "INF")) {
    value = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  // Compares the text with its sign still on, so "NAN" is accepted but "-NAN" is not; INF above
  // may carry a sign.
  if (EqualsNoCase(s, "NAN")) {
    value = std::nan("");
    return true;
  }
  // digits [sep digits] [e [sign] digits], at least one mantissa digit
  std::string norm;
  norm.reserve(body.size() + 1);
  // Only a minus is copied, because from_chars refuses a leading plus.
  if (neg) norm.push_back('-');
  size_t i = 0;
  size_t mantDigits = 0;
  while (i < body.size() && IsDigit(body[i])) {
    norm.push_back(body[i++]);
    ++mantDigits;
  }
  if (i < body.size() && body[i] == fs.DecimalSeparator) {
    // from_chars expects a point whatever separator the settings name.
    norm.push_back('.');
    ++i;
    while (i < body.size() && IsDigit(body[i])) {
      norm.push_back(body[i++]);
      ++mantDigits;
    }
  }
  // Refuses a lone sign or separator, while "5." and ".5" each have a digit and pass.
  if (mantDigits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    norm.push_back('e');
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) norm.push_back(body[i++]);
    size_t expDigits = 0;
    while (i < body.size() && IsDigit(body[i])) {
      norm.push_back(body[i++]);
      ++expDigits;
    }
    if (expDigits == 0) return false;
  }
  // Anything left over, such as a unit or a second separator, makes the whole text invalid.
  if (i != body.size()) return false;
  double v = 0;
  auto [ptr, ec] = std::from_chars(norm.data(), norm.data() + norm.size(), v);
  // Also catches numbers a double cannot hold: "1e999" has valid grammar but is out of range.
  if (ec != std::errc() || ptr != norm.data() + norm.size()) return false;
  value = v;
  return true;
}

double StrToFloat(std::string_view text, const TFormatSettings& fs) {
  double v = 0;
  if (!TryStrToFloat(text, v, fs)) {
    throw EConvertError(fmt::format("'{}' is not a valid floating point value", text));
  }
  return v;
}

// Writes up to 15 significant digits and shortens the exponent: 1e+20 becomes 1E20 and 1.5e-07
// becomes 1.5E-7. The INF and NAN spellings can be read back by TryStrToFloat.
std::string FloatToStr(double value, const TFormatSettings& fs) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // Negative zero compares equal to zero and so loses its sign here.
  if (value == 0) return "0";
  std::string s = fmt::format("{:.15g}", value);
  std::string mant = s;
  std::string exp;
  if (auto e = s.find('e'); e != std::string::npos) {
    mant = s.substr(0, e);
    int ev = 0;
    const char* first = s.data() + e + 1;
    // from_chars does not take a plus sign for an integer, so it is stepped over.
    if (*first == '+') ++first;
    std::from_chars(first, s.data() + s.size(), ev);
    exp = fmt::format("E{}", ev);
  }
  std::replace(mant.begin(), mant.end(), '.', fs.DecimalSeparator);
  return mant + exp;
}

// ---- Byte strings and hex ----------------------------------------------------------

std::string StringToByteString(std::string_view s) { return std::string(s); }
std::string ByteStringToString(std::string_view s) { return std::string(s); }

std::string BytesToString(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string StringToHex(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) AppendHex(out, static_cast<uint8_t>(c));
  return out;
}

std::string ByteStringToHex(std::string_view s) { return StringToHex(s); }

namespace {
constexpr std::size_t kLoginTokenStart = 2;
constexpr std::size_t kLoginTokenLength = 8;

// Selects bytes 2 to 9 of a command that begins with 0x85 0x12. The size is tested first, so that
// the two leading bytes exist before they are read.
bool IsTokenByte(std::string_view command, std::size_t i) {
  return command.size() >= kLoginTokenStart && static_cast<uint8_t>(command[0]) == 0x85 &&
         static_cast<uint8_t>(command[1]) == 0x12 && i >= kLoginTokenStart &&
         i < kLoginTokenStart + kLoginTokenLength;
}
}  // namespace

// Each byte gives two characters, masked or not, so a byte's place in the log is still twice its
// index.
std::string CommandLogHex(std::string_view command) {
  std::string out;
  out.reserve(command.size() * 2);
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (IsTokenByte(command, i))
      out += "**";
    else
      AppendHex(out, static_cast<uint8_t>(command[i]));
  }
  return out;
}

std::string CommandLogText(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  for (std::size_t i = 0; i < command.size(); ++i) {
    // A masked byte takes two characters here and a plain one takes one, so the text may be longer
    // than the command.
    if (IsTokenByte(command, i))
      out += "**";
    else
      out += command[i];
  }
  return out;
}

std::string BytesToHex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) AppendHex(out, b);
  return out;
}

std::string StringToGroupedHex(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2 + 2);
  for (size_t i = 0; i < s.size(); ++i) {
    // Blanks follow the second and the fourth byte, the rest stays in one group: bytes 01 02 03 04
    // 05 give "0102 0304 05".
    if (i == 2 || i == 4) out.push_back(' ');
    AppendHex(out, static_cast<uint8_t>(s[i]));
  }
  return out;
}

std::string DoubleToHex(double value) {
  uint8_t b[sizeof(double)];
  // The bytes come in memory order, so the text depends on the host: on a little-endian machine
  // 1.0 gives 000000000000F03F.
  std::memcpy(b, &value, sizeof b);
  return BytesToHex(b);
}

std::string HexToBinary(std::string_view hex) {
  // An odd length or a bad digit gives the same empty result as empty input, so the caller has to
  // tell these cases apart itself if it matters.
  if (hex.empty() || hex.size() % 2 != 0) return {};
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string HexStrToBinary(std::string_view hex) { return HexToBinary(hex); }

// ---- Numbers -----------------------------------------------------------------------

std::string FloatToNumberText(double value) {
  if (!std::isfinite(value)) return FloatToStr(value);
  // 9 significant digits first; beyond them the general format.
  const std::string sci = fmt::format("{:.8e}", value);
  // Rounding to 9 digits comes before the cut to two decimals: 1234567.891 becomes 1234567.89 and
  // then 1,234,567.89.
  double rounded = value;
  std::from_chars(sci.data(), sci.data() + sci.size(), rounded);
  // Tests the rounded value, since rounding can reach the bound: 999999999.9 rounds to 1e9 and is
  // written in the general format.
  if (std::fabs(rounded) >= 1e9) return FloatToStr(value);
  std::string fixed = fmt::format("{:.2f}", rounded);
  bool neg = false;
  if (!fixed.empty() && fixed.front() == '-') {
    neg = true;
    // The sign is taken off so that the grouping sees digits only.
    fixed.erase(0, 1);
  }
  const size_t dot = fixed.find('.');
  std::string out = InsertThousands(std::string_view(fixed).substr(0, dot), ',');
  out += fixed.substr(dot);
  // The minus returns only if a digit other than 0 is left: -0.001 is printed as 0.00, not -0.00.
  if (neg && out.find_first_not_of("0.,") != std::string::npos) out.insert(0, 1, '-');
  return out;
}

namespace {

// Indexed by the number of decimals. The last entry, 10^18, is the reason FixedDecimalText stops
// at 18 decimals.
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

}  // namespace

// Exact fixed notation of a finite value below 1e15 with at most 18
// decimals, rounded half to even like to_chars and printf: the value is
// m * 2^e exactly, so value * 10^d is computed in 128-bit integers.
// Answers the length written, 0 when the value is outside that range.
size_t FixedDecimalText(char* buf, double value, int32_t decimals, char separator) {
  if (decimals < 0 || decimals > 18) return 0;
  const double a = std::fabs(value);
  // Written as a negated comparison so that NaN, for which every ordering test is false, is turned
  // away together with large values and infinity.
  if (!(a < 1e15)) return 0;
  // a = m * 2^e exactly, read from the bits (subnormals: no hidden bit).
  const uint64_t bits = std::bit_cast<uint64_t>(a);
  // The sign was removed by fabs, so the bits above the fraction are the exponent alone.
  const int biased = static_cast<int>(bits >> 52);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  const uint64_t m = biased == 0 ? fraction : (fraction | (uint64_t{1} << 52));
  // 1075 is the exponent bias 1023 plus the 52 fraction bits. Subnormal values use the same
  // exponent as a biased 1.
  const int e = (biased == 0 ? 1 : biased) - 1075;
  // Cannot overflow: m is below 2^53 and the power below 2^60, so the product stays below 2^113.
  unsigned __int128 n = static_cast<unsigned __int128>(m) * kPow10[decimals];
  if (e >= 0) {
    n <<= e;  // a < 1e15 < 2^50: e <= -3, never taken for normal values
  } else {
    const int s = -e;
    // With n below 2^113 and s at least 127, the value is less than half a unit of the last
    // decimal and rounds to 0. Leaving early also avoids shifting by 128 bits or more, which is
    // undefined.
    if (s >= 127) {
      n = 0;
    } else {
      const unsigned __int128 one = 1;
      const unsigned __int128 rem = n & ((one << s) - 1);
      const unsigned __int128 half = one << (s - 1);
      n >>= s;
      // Ties go to the even digit. With 2 decimals, 0.125 scales to exactly 12.5 and stays 12,
      // giving 0.12, while 0.375 scales to 37.5 and goes up to 38, giving 0.38.
      if (rem > half || (rem == half && (n & 1))) ++n;
    }
  }
  uint64_t whole = 0, frac = 0;
  if ((n >> 64) == 0) {  // the usual case: a 64-bit division
    const uint64_t n64 = static_cast<uint64_t>(n);
    whole = n64 / kPow10[decimals];
    frac = n64 % kPow10[decimals];
  } else {
    whole = static_cast<uint64_t>(n / kPow10[decimals]);
    frac = static_cast<uint64_t>(n % kPow10[decimals]);
  }
  size_t len = 0;
  // The sign comes from the input, not the rounded result, so -0.001 with 2 decimals gives -0.00.
  if (std::signbit(value)) buf[len++] = '-';
  // The whole text needs at most 36 characters: a sign, 16 digits (rounding can reach 10^15), the
  // separator and 18 decimals. No terminating zero is written, so the caller must use the returned
  // length.
  len = static_cast<size_t>(std::to_chars(buf + len, buf + kFixedDecimalBuffer, whole).ptr - buf);
  if (decimals > 0) {
    buf[len++] = separator;
    // Filled from the last decimal backwards so that leading zeros are kept: a fraction of 5 with
    // 3 decimals gives 005.
    for (int32_t i = decimals - 1; i >= 0; --i) {
      buf[len + static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    len += static_cast<size_t>(decimals);
  }
  return len;
}

size_t FixedNotationText(char* buf, double value, int32_t decimals, char separator) {
  // A successful result has at least one digit, so a length of 0 can only mean that the value or
  // the decimals were out of range for the exact method.
  if (const size_t n = FixedDecimalText(buf, value, decimals, separator)) return n;
  const auto res = std::to_chars(buf, buf + kFixedNotationBuffer, value, std::chars_format::fixed, decimals);
  // When the text does not fit the buffer the length is 0, and the buffer contents must not be
  // used.
  const size_t n = res.ec == std::errc() ? static_cast<size_t>(res.ptr - buf) : 0;
  // to_chars always writes a point, and fixed notation has at most one, so the search ends at the
  // first.
  if (separator != '.') {
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == '.') {
        buf[i] = separator;
        break;
      }
    }
  }
  return n;
}

std::string IntToStrGrouped(int64_t value, char separator) {
  std::string s = fmt::format("{}", value);
  if (s.size() > 3) s.insert(s.size() - 3, 1, separator);
  if (s.size() > 7) s.insert(s.size() - 7, 1, separator);
  if (s.size() > 11) s.insert(s.size() - 11, 1, separator);
  if (s.size() > 15) s.insert(s.size() - 15, 1, separator);
  if (s.size() >= 20) s.insert(s.size() - 19, 1, separator);
  return s;
}

// Counts all characters after the first comma, or after the first point if there is no comma:
// "12.50" gives 2, and text with neither gives 0.
int32_t DecimalPlaces(std::string_view text) {
  size_t p = text.find(',');
  if (p == std::string_view::npos) p = text.find('.');
  if (p == std::string_view::npos) return 0;
  return static_cast<int32_t>(text.size() - p - 1);
}

std::string NormalizeDecimalSeparator(std::string_view text, char wanted) {
  char found = 0;
  // A separator counts only with something before it, so ".5" is returned unchanged. A point is
  // preferred over a comma when both are present.
  if (size_t p = text.find('.'); p != std::string_view::npos && p >= 1) {
    found = '.';
  } else if (size_t q = text.find(','); q != std::string_view::npos && q >= 1) {
    found = ',';
  }
  std::string out(text);
  if (found == 0 || found == wanted) return out;
  // Replaces every occurrence of the separator found, not just the first.
  std::replace(out.begin(), out.end(), found, wanted);
  return out;
}

uint32_t SwapBytes32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

uint16_t SwapBytes16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// Shifts instead of copying memory, so 0x1234 gives the bytes 12 34 on any host.
std::string WordToBytesBE(uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

std::string LongToBytesBE(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

// ---- Texts ---------------------------------------------------------------------------

std::string_view TrimTextLeft(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  return s;
}

// Removes control characters as well as blanks. The cast to unsigned matters: bytes of 0x80 and
// above, as in UTF-8 text, would be negative in a signed char and be cut off too. The result is a
// view into the caller's text and must not outlive it.
std::string_view TrimText(std::string_view s) {
  s = TrimTextLeft(s);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

std::string ReplaceLineBreaks(std::string_view text, char replacement) {
  std::string out(text);
  for (char& c : out) {
    // Each character is replaced separately, so a CR LF pair becomes two replacements and the
    // length stays the same.
    if (c == '\r' || c == '\n') c = replacement;
  }
  return out;
}

std::string RemoveChar(std::string_view text, char c) {
  std::string out;
  out.reserve(text.size());
  for (char x : text) {
    if (x != c) out.push_back(x);
  }
  return out;
}

// Appends to the list without clearing it. Empty parts in the middle are kept but one after a
// final separator is not: "a;;b" gives three parts, "a;b;" gives two. The result is true in all
// cases.
bool SplitString(std::string_view text, std::string_view separator,
                 std::vector<std::string>& list) {
  // An empty separator would be found at position 0 each time and remove nothing, so the loop
  // below would never end; the text is taken as one part instead.
  if (separator.empty()) {
    if (!text.empty()) list.emplace_back(text);
    return true;
  }
  while (!text.empty()) {
    const size_t p = text.find(separator);
    if (p == std::string_view::npos) {
      list.emplace_back(text);
      break;
    }
    list.emplace_back(text.substr(0, p));
    text.remove_prefix(p + separator.size());
  }
  return true;
}

std::vector<std::string> SplitString(std::string_view text, std::string_view separator) {
  std::vector<std::string> list;
  SplitString(text, separator, list);
  return list;
}

// Breaks at the last blank within the width. With width 5, "aaa bbb ccc" gives "aaa", "bbb" and
// "ccc". The blank itself must lie within the width, so a line broken there has at most width - 1
// characters. Lines are appended to the list, and widths count bytes.
void WrapTextToLines(std::string_view text, int32_t width, std::vector<std::string>& list) {
  while (!text.empty()) {
    const int64_t len = static_cast<int64_t>(text.size());
    if (len <= width) {
      list.emplace_back(text);
      return;
    }
    // Positions count from 1.
    int64_t blank = 0;
    // Stops at position 2, because a break at a leading blank would produce an empty line.
    for (int64_t p = std::min<int64_t>(width, len); p >= 2; --p) {
      if (text[p - 1] == ' ') {
        blank = p;
        break;
      }
    }
    // A word longer than the width is not split: the line runs on to the next blank, or to the end
    // of the text if there is none.
    if (blank == 0) {
      for (int64_t p = std::max<int64_t>(width, 1); p <= len; ++p) {
        if (text[p - 1] == ' ') {
          blank = p;
          break;
        }
      }
    }
    if (blank == 0) {
      list.emplace_back(text);
      return;
    }
    list.emplace_back(text.substr(0, blank - 1));
    // Drops the blank along with the line, so each pass shortens the text and the loop ends.
    text.remove_prefix(blank);
  }
}

std::string ErrnoText(int code) { return std::generic_category().message(code); }

std::FILE* OpenLockedForAppend(const std::string& name, std::string& errorText) {
  CheckFileCall("a data file open");
  errorText.clear();
  // The file is opened before the lock is held, so it must not be truncated here: another writer
  // may be using it.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    errorText = ErrnoText(errno);
    return nullptr;
  }
  // The lock is advisory and holds off only programs that also use flock. LOCK_NB makes a busy
  // file fail at once instead of blocking the caller.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Copied at once, because later calls may change errno.
    const int e = errno;
    errorText = e == EWOULDBLOCK ? "file is in use by another writer" : ErrnoText(e);
    ::close(fd);
    return nullptr;
  }
  // On success the stream owns the descriptor, so fclose closes it and with it gives up the lock.
  // On failure the descriptor is still open and has to be closed here.
  std::FILE* f = ::fdopen(fd, "ab");
  if (f == nullptr) {
    errorText = ErrnoText(errno);
    ::close(fd);
  }
  return f;
}

std::string PointerToStr(const void* p) {
  return fmt::format("{}", reinterpret_cast<uintptr_t>(p));
}

std::string GetExeFileName() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path without an error, so a completely filled buffer is treated as a
  // failure. It also writes no terminating zero, which is why the length is set from n.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string GetExeDirectory() {
  const std::string exe = GetExeFileName();
  const size_t p = exe.rfind('/');
  if (p == std::string::npos) return "./";
  // Keeps the final slash so that a file name can be appended directly: "/opt/app/run" gives
  // "/opt/app/".
  return exe.substr(0, p + 1);
}

int32_t ContrastFontColor(int32_t color) {
  static constexpr int32_t kDark[] = {
      0x000000, 0x000080, 0x0000A0, 0x0000FF, 0x008000, 0x008040, 0x008080, 0x0080FF,
      0x1E69D2, 0x22B14C, 0x3F3F3F, 0x800000, 0x800080, 0x808000, 0x808080, 0xA09E5F,
      0xA4A0A0, 0xFF0000, 0xFF0080, 0xFF00FF, 0xFF8000, 0xFF80C0};
  // Negative colours get black (0). Otherwise only an exact match with the table gives white, and
  // a neighbouring shade that is not listed gets black.
  if (color < 0) return 0;
  return std::find(std::begin(kDark), std::end(kDark), color) != std::end(kDark) ? 0xFFFFFF
                                                                                 : 0;
}

// ---- Time ------------------------------------------------------------------------------

TSystemTime GetLocalSystemTime() {
  const DateTimeParts p = DecodeDateTime(NowDateTime());
  const int64_t days = DaysFromCivil(p.year, p.month, p.day);
  TSystemTime st;
  st.wYear = static_cast<uint16_t>(p.year);
  st.wMonth = static_cast<uint16_t>(p.month);
  // Sunday is 0, so day 0 gives 6. Adding 7 before the second remainder covers days before day 0:
  // for -7 the first remainder is -1 and the result is again 6.
  st.wDayOfWeek = static_cast<uint16_t>(((days + 6) % 7 + 7) % 7);  // day 0 was a Saturday
  st.wDay = static_cast<uint16_t>(p.day);
  st.wHour = static_cast<uint16_t>(p.hour);
  st.wMinute = static_cast<uint16_t>(p.minute);
  st.wSecond = static_cast<uint16_t>(p.second);
  st.wMilliseconds = static_cast<uint16_t>(p.millisecond);
  return st;
}

TDateTime NowWholeSeconds() {
  DateTimeParts p = DecodeDateTime(NowDateTime());
  // Cuts the milliseconds off, so the result is never later than the time that was read.
  p.millisecond = 0;
  return EncodeDateTime(p);
}

// Replaces the minute and clears the seconds and milliseconds; date and hour stay as they were.
TDateTime SetTimeMinutes(TDateTime t, int minutes) {
  DateTimeParts p = DecodeDateTime(t);
  p.minute = minutes;
  p.second = 0;
  p.millisecond = 0;
  return EncodeDateTime(p);
}

TDateTime SetTimeSeconds(TDateTime t, int seconds) {
  DateTimeParts p = DecodeDateTime(t);
  p.second = seconds;
  p.millisecond = 0;
  return EncodeDateTime(p);
}

std::string FormatArchiveTimeStamp(TDateTime t) {
  const DateTimeParts p = DecodeDateTime(t);
  // Fixed width with the largest unit first, so for four-digit years the texts sort in time order.
  // ParseArchiveTimeStamp reads this form back, without the milliseconds.
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", p.year, p.month, p.day, p.hour,
                     p.minute, p.second);
}

TDateTime ParseArchiveTimeStamp(std::string_view text) {
  auto fail = [&]() -> EConvertError {
    return EConvertError(fmt::format("Invalid archiv data time string: {}", text));
  };
  // Fixes the layout first, so that the substrings below are taken at known positions within the
  // text.
  if (text.find('_') != 8 || text.size() != 15) throw fail();
  auto num = [&](size_t pos, size_t len) {
    uint64_t v = 0;
    // The limit of 9999 cannot be exceeded by four digits; the call is there to refuse characters
    // that are not digits. Ranges are checked below.
    if (!DigitsValue(text.substr(pos, len), 9999, v)) throw fail();
    return static_cast<int>(v);
  };
  DateTimeParts p;
  p.year = num(0, 4);
  p.month = num(4, 2);
  p.day = num(6, 2);
  p.hour = num(9, 2);
  p.minute = num(11, 2);
  p.second = num(13, 2);
  p.millisecond = 0;
  // The month has no test of its own: for month 13 DaysInMonth gives 0, so any day is too large.
  // February 29 passes only in a leap year.
  if (p.year < 1 || p.day < 1 || p.day > DaysInMonth(p.year, p.month) || p.hour > 23 ||
      p.minute > 59 || p.second > 59) {
    throw fail();
  }
  return EncodeDateTime(p);
}

// ---- IPv4 ---------------------------------------------------------------------------------

std::string IPv4ToStr(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// Returns the four bytes in the order written, or an empty string for fewer than three dots. A
// part that is not a number makes StrToInt throw EConvertError, so callers have to expect both
// outcomes.
std::string StrToIPv4Bytes(std::string_view text) {
  if (text.empty() || std::count(text.begin(), text.end(), '.') < 3) return {};
  std::vector<std::string> parts;
  SplitString(text, ".", parts);
  while (parts.size() < 4) parts.emplace_back();  // "1.2.3." has an empty 4th part
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>(StrToInt(parts[i]) & 0xFF));
  }
  return out;
}

std::string IPv4BytesToStr(std::string_view bytes) {
  if (bytes.size() != 4) return {};
  return fmt::format("{}.{}.{}.{}", static_cast<uint8_t>(bytes[0]),
                     static_cast<uint8_t>(bytes[1]), static_cast<uint8_t>(bytes[2]),
                     static_cast<uint8_t>(bytes[3]));
}

// Accepts 0 to 255 in digits only, with no sign or blank; leading zeros are allowed.
bool IsByteText(std::string_view text) {
  uint64_t v = 0;
  return DigitsValue(text, 255, v);
}

bool IsPortText(std::string_view text) {
  uint64_t v = 0;
  return DigitsValue(text, 65535, v);
}

bool IsValidIPv4(std::string_view text) {
  const std::string_view s = TrimText(text);
  // Exactly three dots guarantee that the loop below finds four parts, the last one running to the
  // end of the text. An empty part fails in IsByteText.
  if (std::count(s.begin(), s.end(), '.') != 3) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return IsDigit(c) || c == '.'; })) {
    return false;
  }
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    if (!IsByteText(s.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

bool IsValidIPv4Port(std::string_view text) {
  const size_t p = text.find(':');
  if (p == std::string_view::npos) return false;
  // IsValidIPv4 trims its side, so blanks around the address pass, while a blank next to the port
  // digits fails.
  return IsValidIPv4(text.substr(0, p)) && IsPortText(text.substr(p + 1));
}

// ---- Feature word ------------------------------------------------------------------------

bool IsQMRDevice(uint16_t feature) { return (feature & 0x2001) == 0x2001; }
bool HasOptionS(uint16_t feature) { return (feature & 0x0004) != 0; }

// ---- Report frames --------------------------------------------------------------------------

std::string EncodeReportFrame(std::string_view report) {
  std::string s;
  s.reserve(report.size() + 2);
  // The length byte counts itself, the report and the checksum, modulo 256.
  s.push_back(static_cast<char>((report.size() + 2) & 0xFF));
  s.append(report);
  uint8_t sum = 0;
  for (char c : s) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  // The checksum makes all bytes from the length to the checksum add up to 0 modulo 256. For the
  // report 70 21 00 00 00 the length is 07, the sum 98 and the checksum 68, and the finished frame
  // is 00 07 70 21 00 00 00 68 BF.
  s.push_back(static_cast<char>(static_cast<uint8_t>(0x100 - sum)));
  std::string frame;
  frame.reserve(s.size() * 2 + 2);
  // Holds the place of the escape count, which is known only after the loop.
  frame.push_back(0);
  uint8_t escapes = 0;
  for (char c : s) {
    const auto b = static_cast<uint8_t>(c);
    // Bytes BC to BF are sent as BC followed by C0 to C3, so that the end mark BF cannot occur
    // within the escaped part. Length and checksum were set before this step and are escaped like
    // the report bytes.
    if (b >= 0xBC && b <= 0xBF) {
      frame.push_back(static_cast<char>(0xBC));
      frame.push_back(static_cast<char>(b + 4));
      ++escapes;
    } else {
      frame.push_back(c);
    }
  }
  frame[0] = static_cast<char>(escapes);
  frame.push_back(static_cast<char>(0xBF));
  return frame;
}

std::string Make7021ReportFrame(uint32_t channelSelection) {
  // Only the low 24 bits of the selection are sent, highest byte first: 0x123456 gives 12 34 56.
  std::string r{static_cast<char>(0x70), static_cast<char>(0x21),
                static_cast<char>((channelSelection >> 16) & 0xFF),
                static_cast<char>((channelSelection >> 8) & 0xFF),
                static_cast<char>(channelSelection & 0xFF)};
  return EncodeReportFrame(r);
}

std::string MakeFramesLostReportFrame() {
  std::string r{static_cast<char>(0x7F), static_cast<char>(0x21)};
  r += "Read error on USB. USB frames lost";
  return EncodeReportFrame(r);
}

namespace {

constexpr size_t kDemoCodePos = 4;    // bytes 5 and 6
constexpr size_t kDemoCountPos = 6;   // byte 7
constexpr size_t kDemoValuesPos = 7;  // from byte 8

// Reads two bytes without a size check; both callers first make sure that the report has at least
// kDemoValuesPos bytes.
uint16_t DemoCode(std::string_view r) { return GetBE16(r.data() + kDemoCodePos); }

}  // namespace

std::string BinaryMeasurementReportText(std::string_view report) {
  if (report.size() < kDemoValuesPos) return {};
  std::string out = fmt::format("{:04X}", DemoCode(report));
  const size_t n = static_cast<uint8_t>(report[kDemoCountPos]);
  for (size_t i = 0; i < n; ++i) {
    const size_t pos = kDemoValuesPos + i * sizeof(double);
    // The count byte may announce more values than the report contains; output stops after the
    // last complete one.
    if (pos + sizeof(double) > report.size()) break;
    double v = 0;
    // Copied because the values start at offset 7 and need not be aligned for a double. The bytes
    // are taken in host order.
    std::memcpy(&v, report.data() + pos, sizeof v);
    out += "; ";
    out += FloatToStr(v);
  }
  return out;
}

std::string BinaryMessageReportText(std::string_view report) {
  if (report.size() < kDemoValuesPos) return {};
  const uint16_t code = DemoCode(report);
  const std::string_view p = report.substr(kDemoValuesPos);
  std::string out = fmt::format("{:04X}", code);
  // This code's payload is appended as text directly after the code, with no separator.
  if (code == 0x7001) {
    out.append(p);
  } else if (code == 0x7015 && p.size() >= 4) {
    out += fmt::format("; {}", GetBE32(p.data()));
  } else if (code == 0x7020 && p.size() >= 2) {
    out += fmt::format("; {:04X}", GetBE16(p.data()));
  } else {
    // Also reached by codes 7015 and 7020 when their payload is too short for the number, so the
    // bytes that did arrive are still shown.
    out += "; " + StringToHex(p);
  }
  return out;
}

// ---- Channel-count selection -----------------------------------------------------------

std::string TZT_ChannelItem::CodeText() const {
  std::string s(1, static_cast<char>(Code[0]));
  // A second byte of 0 means that the code has one character.
  if (Code[1] != 0) s.push_back(static_cast<char>(Code[1]));
  return s;
}

// The position in the table is the channel count, with 0 for all, so the order must not change. Up
// to 11 the code is the character '0' plus the count, which makes ':' 10 and ';' 11. From 12 on it
// is '?' followed by the count as a binary byte, 0x0C to 0x17.
const std::array<TZT_ChannelItem, kChannelItemCount> ChannelItems = {{
    {{'0', 0}, "    all"},
    {{'1', 0}, "#1 only"},
    {{'2', 0}, "#1 , #2"},
    {{'3', 0}, "#1...#3"},
    {{'4', 0}, "#1...#4"},
    {{'5', 0}, "#1...#5"},
    {{'6', 0}, "#1...#6"},
    {{'7', 0}, "#1...#7"},
    {{'8', 0}, "#1...#8"},
    {{'9', 0}, "#1...#9"},
    {{':', 0}, "#1...#10"},
    {{';', 0}, "#1...#11"},
    {{'?', 0x0C}, "#1...#12"},
    {{'?', 0x0D}, "#1...#13"},
    {{'?', 0x0E}, "#1...#14"},
    {{'?', 0x0F}, "#1...#15"},
    {{'?', 0x10}, "#1...#16"},
    {{'?', 0x11}, "#1...#17"},
    {{'?', 0x12}, "#1...#18"},
    {{'?', 0x13}, "#1...#19"},
    {{'?', 0x14}, "#1...#20"},
    {{'?', 0x15}, "#1...#21"},
    {{'?', 0x16}, "#1...#22"},
    {{'?', 0x17}, "#1...#23"},
}};

// The pointer refers to the constant table, so the caller must not free it; an index outside the
// table gives nullptr.
const TZT_ChannelItem* ChannelItemAt(int32_t index) {
  if (index < 0 || index >= kChannelItemCount) return nullptr;
  return &ChannelItems[static_cast<size_t>(index)];
}

}  // namespace qmx
