#pragma once
// Shared stateless helpers: byte strings and hex texts, locale-independent
// number conversions, text splitting, local time stamps, IPv4 texts, report
// framing and the channel-count table. Byte strings are std::string.
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"

namespace qmx {

// Number and date format record. The defaults never depend on the process
// locale: "." decimal separator, "," thousands separator.
struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  char DateSeparator = '-';
  char TimeSeparator = ':';
  std::string ShortDateFormat = "yyyy-mm-dd";
  std::string LongTimeFormat = "hh:nn:ss";
  friend bool operator==(const TFormatSettings&, const TFormatSettings&) = default;
};

// The system defaults every store and format starts from.
TFormatSettings DefaultFormatSettings();

// A text that does not convert to the number asked for; the message names it.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Conversions (locale-independent) ---------------------------------------

// Optional leading blanks, optional sign, decimal digits; range-checked.
bool TryStrToInt(std::string_view text, int32_t& value);
bool TryStrToInt64(std::string_view text, int64_t& value);
// The whole text as a number of the base, as std::from_chars reads it (no
// blanks, no "+", no "0x"); false, value unchanged, for anything else.
template <class T>
bool ParseWhole(std::string_view text, T& value, int base = 10) {
  if (text.empty()) return false;
  T v{};
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
  value = v;
  return true;
}
int32_t StrToInt(std::string_view text);    // throws EConvertError
int64_t StrToInt64(std::string_view text);  // throws EConvertError
// Decimal number with the format's decimal separator (no thousands
// separators), optional exponent; surrounding blanks allowed; "INF", "-INF"
// and "NAN" are read back as written by FloatToStr.
bool TryStrToFloat(std::string_view text, double& value,
                   const TFormatSettings& fs = TFormatSettings{});
double StrToFloat(std::string_view text,
                  const TFormatSettings& fs = TFormatSettings{});  // throws EConvertError
// General format: up to 15 significant digits, the format's decimal separator,
// no thousands separators, exponent as "E-5" / "E20".
std::string FloatToStr(double value, const TFormatSettings& fs = TFormatSettings{});

// ---- Byte strings and hexadecimal text ---------------------------------------

std::string StringToByteString(std::string_view s);
std::string ByteStringToString(std::string_view s);
std::string BytesToString(std::span<const uint8_t> bytes);
// Two upper-case hex digits per byte, no separators.
std::string StringToHex(std::string_view s);
std::string ByteStringToHex(std::string_view s);
std::string BytesToHex(std::span<const uint8_t> bytes);
// "AABB CCDD EEFF...": blanks after the 2nd and the 4th byte (when followed).
std::string StringToGroupedHex(std::string_view s);
// The 8 bytes of the double in memory order, lowest first.
std::string DoubleToHex(double value);
// Bytes of an even-length hex text (either case); empty for any other input.
std::string HexToBinary(std::string_view hex);
std::string HexStrToBinary(std::string_view hex);

// A command as it may stand in a log: the login token of a network login
// ($85 $12 followed by 8 token bytes) is masked, each token byte as "**".
// Every place that logs a command uses one of these.
std::string CommandLogHex(std::string_view command);   // as StringToHex
std::string CommandLogText(std::string_view command);  // the bytes as text

// ---- Numbers ----------------------------------------------------------------

// Thousands separators, 9 significant digits, 2 decimals (default format).
std::string FloatToNumberText(double value);
std::string IntToStrGrouped(int64_t value, char separator);
// Exact fixed notation ("%.*f", half to even) of a finite value below 1e15
// with 0..18 decimals into buf (at least kFixedDecimalBuffer bytes), with
// separator; answers the length, 0 when the value is outside that range.
inline constexpr size_t kFixedDecimalBuffer = 40;
size_t FixedDecimalText(char* buf, double value, int32_t decimals, char separator);
// "%.*f" of any finite value into buf (at least kFixedNotationBuffer bytes),
// with separator: FixedDecimalText where it applies, to_chars beyond it.
// Answers the length, 0 when the text does not fit.
inline constexpr size_t kFixedNotationBuffer = 400;
size_t FixedNotationText(char* buf, double value, int32_t decimals, char separator);
// Characters after the first ","; without one, after the first "."; else 0.
int32_t DecimalPlaces(std::string_view text);
// When "." (else ",") first occurs at the 2nd character or later and differs
// from wanted, every occurrence of it is replaced by wanted.
std::string NormalizeDecimalSeparator(std::string_view text, char wanted);
inline std::string ReplaceDecimalSeparator(std::string_view text, char wanted) {
  return NormalizeDecimalSeparator(text, wanted);
}
uint32_t SwapBytes32(uint32_t value);
uint16_t SwapBytes16(uint16_t value);
std::string WordToBytesBE(uint16_t value);  // 2 bytes, high first
std::string LongToBytesBE(uint32_t value);  // 4 bytes, most significant first

// Unsigned fields at p (no alignment needed), big-endian (BE) or
// little-endian (LE). The caller checks that the bytes are there.
inline uint16_t GetBE16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t GetBE32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
inline uint16_t GetLE16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t GetLE32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}
inline uint64_t GetLE64(const void* p) {
  return GetLE32(p) | (uint64_t{GetLE32(static_cast<const uint8_t*>(p) + 4)} << 32);
}
inline double GetDoubleLE(const void* p) { return std::bit_cast<double>(GetLE64(p)); }

// Appends the value in the byte order named.
inline void AppendBE32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
}
inline void AppendLE16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}
inline void AppendLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
inline void AppendLE64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
inline void AppendDoubleLE(std::string& s, double v) { AppendLE64(s, std::bit_cast<uint64_t>(v)); }

// ---- Texts ------------------------------------------------------------------

// The text without blanks and control characters (bytes up to $20) at both
// ends, or at its start only.
std::string_view TrimText(std::string_view text);
std::string_view TrimTextLeft(std::string_view text);
// "True" / "False", as settings and log lines write a flag.
inline const char* BoolText(bool b) { return b ? "True" : "False"; }

// ASCII case mapping; other bytes stay as they are whatever the process locale.
inline char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
std::string ReplaceLineBreaks(std::string_view text, char replacement);
std::string RemoveChar(std::string_view text, char c);
// Appends the parts between separators; a trailing separator gives no empty
// last part; an empty separator appends the whole text. Returns true.
bool SplitString(std::string_view text, std::string_view separator,
                 std::vector<std::string>& list);
std::vector<std::string> SplitString(std::string_view text, std::string_view separator);
// Appends lines of at most width characters, broken at blanks where possible.
void WrapTextToLines(std::string_view text, int32_t width, std::vector<std::string>& list);
// The system's text of an errno value (thread-safe).
std::string ErrnoText(int code);
// Address as unsigned decimal (for "Self=" in log lines).
std::string PointerToStr(const void* p);
std::string GetExeFileName();
// Opens a data file for appending (created with mode 0644 when missing) under
// an advisory exclusive lock that stays until the file is closed: other
// writers that lock are shut out, readers are not. nullptr with the reason in
// errorText when it cannot be opened or another writer holds it.
std::FILE* OpenLockedForAppend(const std::string& name, std::string& errorText);
// Folder of the program file with a trailing "/".
std::string GetExeDirectory();
// White (0xFFFFFF) on the 22 dark session colours, else black (0).
int32_t ContrastFontColor(int32_t color);
inline int32_t GetFontColor(int32_t color) { return ContrastFontColor(color); }

// ---- Time (local) -------------------------------------------------------------

struct TSystemTime {
  uint16_t wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0;
  uint16_t wHour = 0, wMinute = 0, wSecond = 0, wMilliseconds = 0;
};

// Current local time (day of week 0 = Sunday); follows NowDateTime().
TSystemTime GetLocalSystemTime();
TDateTime NowWholeSeconds();
TDateTime SetTimeMinutes(TDateTime t, int minutes);
TDateTime SetTimeSeconds(TDateTime t, int seconds);
// "YYYYMMDD_hhnnss".
std::string FormatArchiveTimeStamp(TDateTime t);
// Inverse of FormatArchiveTimeStamp; throws EConvertError
// "Invalid archiv data time string: " + text for anything else.
TDateTime ParseArchiveTimeStamp(std::string_view text);

// ---- IPv4 addresses -------------------------------------------------------------

std::string IPv4ToStr(uint32_t address);  // most significant byte first
// 4 bytes (each part's low byte); empty for an empty text or fewer than three
// dots; throws EConvertError when a part is not a number.
std::string StrToIPv4Bytes(std::string_view text);
std::string IPv4BytesToStr(std::string_view bytes);  // empty unless 4 bytes
bool IsByteText(std::string_view text);  // decimal digits only, below 256
bool IsPortText(std::string_view text);  // decimal digits only, below 65536
bool IsValidIPv4(std::string_view text);
bool IsValidIPv4Port(std::string_view text);

// ---- Counter feature word ------------------------------------------------------------

bool IsQMRDevice(uint16_t feature);
bool HasOptionS(uint16_t feature);

// ---- Report frames and report log texts ------------------------------------------

// Length byte, report, checksum; bytes $BC..$BF escaped; escape count first,
// end byte $BF last.
std::string EncodeReportFrame(std::string_view report);
std::string Make7021ReportFrame(uint32_t channelSelection);
std::string MakeFramesLostReportFrame();
// Log texts of binary demo reports (code at bytes 5-6, count at byte 7,
// values from byte 8). Values beyond the report's end are not read; a report
// shorter than 7 bytes gives the empty text.
std::string BinaryMeasurementReportText(std::string_view report);
std::string BinaryMessageReportText(std::string_view report);

// ---- Channel-count selection -------------------------------------------------------

struct TZT_ChannelItem {
  std::array<uint8_t, 2> Code;  // second byte 0 when unused
  std::string_view Name;
  // The command bytes (one or two).
  std::string CodeText() const;
};

inline constexpr int32_t kChannelItemCount = 24;
extern const std::array<TZT_ChannelItem, kChannelItemCount> ChannelItems;
// Bounds-checked lookup: nullptr outside 0..23.
const TZT_ChannelItem* ChannelItemAt(int32_t index);

}  // namespace qmx
