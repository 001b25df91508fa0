/*
 * Turns the binary payloads of value reports into the text fields of a report line. Counter values
 * are split into exponent and mantissa, scaled in extended precision by the rate tables and
 * printed through integer digits; ESP, demo and FPGA values arrive as doubles, the last with a
 * separate whole part. The phase decoders add up overflows per channel in TDecoderState, so their
 * reports have to be decoded in the order received. A counter report whose rate index is needed
 * but outside the table is logged and leaves the line unchanged.
 */
#include "protocol/value_decoding.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/hirestime.h"
#include "base/utils.h"
#include "protocol/report_line.h"

namespace qmx {

namespace {

using u128 = unsigned __int128;

// x87 80-bit extended: 64-bit significand (explicit leading bit) in bytes
// 0-7, sign and 15-bit exponent in bytes 8-9.
constexpr bool kX87Extended = std::numeric_limits<long double>::digits == 64 &&
                              std::numeric_limits<long double>::max_exponent == 16384 &&
                              std::endian::native == std::endian::little;

constexpr uint64_t kPow10[20] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull,
                                 1000000000000000000ull,
                                 10000000000000000000ull};

// 2^-k for k = 0 ... 63, exact.
constexpr auto kInvPow2 = [] {
  std::array<long double, 64> t{};
  for (size_t k = 0; k < t.size(); ++k) t[k] = 1.0L / static_cast<long double>(uint64_t(1) << k);
  return t;
}();

// Value of m * 2^-k / divisor in extended precision: the scaling is exact,
// the division rounds once. k is 0 to 63.
long double ScaledValue(uint64_t m, int32_t k, uint64_t divisor) {
  // With m = 40, k = 5 and divisor 10 the result is 40 / 32 / 10 = 0.125.
  return static_cast<long double>(m) * kInvPow2[size_t(k) & 63] / static_cast<long double>(divisor);
}

// Writes decimal digits of v into buf (no terminator); returns the count.
int WriteDecimal(char* buf, uint64_t v) {
  // 20 digits hold the largest 64-bit value, and the do loop still writes one "0" for zero.
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}

// Writes exactly the given number of digits with leading zeros, 5 as "005" for three. Higher
// digits would be lost, so v has to be below 10^digits.
int WriteDigits(char* buf, uint64_t v, int32_t digits) {
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = char('0' + v % 10);
    v /= 10;
  }
  return digits;
}

// ";" and the text cut to `cut` characters and left-padded to `width`.
void AppendPaddedField(std::string& line, std::string_view prefix, std::string_view text,
                       size_t cut, size_t width) {
  line += prefix;
  // The cut drops characters from the right end. A cut of 25 with a width of 26 therefore leaves
  // at least one blank before the number.
  if (text.size() > cut) text = text.substr(0, cut);
  if (text.size() < width) line.append(width - text.size(), ' ');
  line += text;
}

// Text of a fixed-point value: optional "-", whole part, separator, digits.
size_t FixedText(char* buf, bool negative, uint64_t whole, uint64_t fraction, int32_t digits,
                 char separator) {
  size_t n = 0;
  if (negative) buf[n++] = '-';
  n += WriteDecimal(buf + n, whole);
  buf[n++] = separator;
  n += WriteDigits(buf + n, fraction, digits);
  return n;
}

void LogRateError(TDecoderSource& source, std::string_view decoder, int32_t code, int32_t rate) {
  source.DecoderLogError(fmt::format("{}.{}: rate index {} of report {:04X} outside the rate table, report dropped",
                                     source.SourceName(), decoder, rate, code & 0xFFFF));
}

// Right-aligned fixed-point text of a whole number of 10^-decimals.
void AppendScaled(std::string& out, int64_t value, int32_t decimals, char separator, int32_t width) {
  // The magnitude is formed in unsigned arithmetic, as negating the smallest int64_t would
  // overflow. -1234567 with 3 decimals gives 1234 and 567; the separate sign keeps -5 with 2
  // decimals at -0.05.
  const bool negative = value < 0;
  const uint64_t mag = negative ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  char buf[48];
  const size_t n =
      FixedText(buf, negative, mag / kPow10[decimals], mag % kPow10[decimals], decimals, separator);
  if (n < size_t(width)) out.append(size_t(width) - n, ' ');
  out.append(buf, n);
}

}  // namespace

// Bits 8 to 11, plus 14 if bit 1 is set: $2500 gives 5, $3302 gives 3 + 14 = 17. Results reach 29,
// so RateIndexValid has to come before a table access.
int32_t RateIndex(int32_t code) { return ((code >> 8) & 0xF) + ((code & 2) ? 14 : 0); }

bool RateIndexValid(int32_t rateIndex) {
  return rateIndex >= 0 && rateIndex < int32_t(RateShift.size());
}

// The upper nibble of the first byte is the exponent, with 0 standing for 16; the lower nibble and
// the next six bytes form the 52-bit mantissa, high byte first. 23 00 00 00 00 00 05 gives
// exponent 2 and mantissa $3000000000005. Seven bytes have to be readable at b.
TColdfireValue SplitColdfireValue(const uint8_t* b) {
  TColdfireValue v;
  v.Exponent = b[0] >> 4;
  if (v.Exponent == 0) v.Exponent = 16;
  v.TopNibble = b[0] & 0x0F;
  uint64_t m = b[0] & 0x0F;
  for (int i = 1; i < 7; ++i) m = (m << 8) | b[i];
  v.Mantissa = m;
  return v;
}

// Bit 51 is the sign of a 52-bit two's complement number: $FFFFFFFFFFFFF gives -1, $8000000000000
// gives -2^51.
int64_t SignedMantissa(uint64_t mantissa) {
  mantissa &= (uint64_t(1) << 52) - 1;
  if (mantissa & (uint64_t(1) << 51)) return int64_t(mantissa) - (int64_t(1) << 52);
  return int64_t(mantissa);
}

std::string FormatScaled(int64_t value, int32_t decimals, char separator, int32_t width) {
  std::string s;
  AppendScaled(s, value, std::clamp(decimals, 0, 18), separator, width);
  return s;
}

// Callers with signed values pass the magnitude and print the sign themselves, because anything
// not above zero gives 0 here. From 2^64 on, the whole part stays at its maximum without a
// fraction.
TFixedParts SplitFixedExtended(long double v, int32_t digits) {
  TFixedParts p;
  if (!(v > 0)) return p;  // zero, negative or not a number
  if (v >= 0x1p64L) {
    p.Whole = std::numeric_limits<uint64_t>::max();
    return p;
  }
  digits = std::clamp(digits, 0, 18);
  const uint64_t unit = kPow10[digits];
  uint64_t q = 0;
  // The digits come from the bits of the value, as a floating multiplication by 10^digits could
  // round once more. For 1.25 the significand is $A000000000000000 and s is 63, so the whole part
  // is 1 and 2^61 remains. One digit gives 10 * 2^61 / 2^63 = 2, the bit below is 1, and the
  // result is 1.3.
  if constexpr (kX87Extended) {
    // v = mant * 2^-s with the 64-bit significand; s >= 0 below 2^64.
    uint64_t mant = 0;
    uint16_t signExp = 0;
    std::memcpy(&mant, &v, 8);
    std::memcpy(&signExp, reinterpret_cast<const char*>(&v) + 8, 2);
    const int s = 16383 + 63 - (signExp & 0x7FFF);
    uint64_t fracBits = mant;
    // From s = 64 on the value is below 1, and a 64-bit shift by s would be undefined. At s = 0 no
    // fraction bits remain, so the shift by s - 1 below is not reached.
    if (s < 64) {
      p.Whole = mant >> s;
      fracBits = mant & ((uint64_t(1) << s) - 1);
    }
    // q = fracBits * 10^digits / 2^s, ties up; the product is below 2^124.
    if (fracBits != 0 && s < 125) {
      const u128 scaled = u128(fracBits) * unit;
      q = uint64_t(scaled >> s) + uint64_t((scaled >> (s - 1)) & 1);
    }
  } else {
    // Other formats: correctly rounded digits, ties to even.
    p.Whole = static_cast<uint64_t>(v);
    const long double frac = v - static_cast<long double>(p.Whole);
    char buf[32];
    const auto res = fmt::format_to_n(buf, sizeof buf, "{:.{}f}", frac, digits);
    const size_t n = std::min(res.size, sizeof buf);
    if (buf[0] == '1') {
      q = unit;
    } else {
      for (size_t i = 2; i < n; ++i) q = q * 10 + uint64_t(buf[i] - '0');
    }
  }
  // With 3 digits 0.9996 gives q = 1000; without the carry WriteDigits would drop the 1 and show
  // 0.000 instead of 1.000.
  if (q >= unit) {  // the fraction rounded to one unit
    ++p.Whole;
    q -= unit;
  }
  p.Fraction = q;
  return p;
}

void AppendFixedDouble(std::string& out, double v, int32_t digits, char separator) {
  if (!std::isfinite(v)) {
    out += fmt::format("{}", v);
    return;
  }
  char buf[kFixedNotationBuffer];
  // A zero has no sign; a value below zero keeps it when it rounds to zero.
  out.append(buf, FixedNotationText(buf, v == 0 ? 0.0 : v, std::clamp(digits, 1, 18), separator));
}

bool DecodePhaseValues(TDecoderSource& source, std::string_view payload, std::string& line) {
  TDecoderState& st = source.DecoderState();
  const int32_t code = st.ReportCode;
  const bool average = (code & 0x1000) != 0;
  const int32_t r = RateIndex(code);
  // Only averages use the rate tables here, so other reports are accepted with any index.
  if (average && !RateIndexValid(r)) {
    LogRateError(source, "DecodePhaseValues", code, r);
    return false;
  }
  const int32_t shift = average ? RateShift[size_t(r)] : 0;
  const uint64_t divisor = average ? uint64_t(RateDivisor[size_t(r)]) : 1;
  const char sep = source.GetDecimalSeparator();
  const size_t count = std::min<size_t>(payload.size() / 7, kMaxReportChannels);
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  for (size_t i = 0; i < count; ++i) {
    const TColdfireValue cv = SplitColdfireValue(bytes + 7 * i);
    const int32_t e = cv.Exponent;
    const int32_t k = 35 - e - shift;  // 4 to 34
    const long double v = ScaledValue(cv.Mantissa, k, divisor);
    TPhaseChannelState& ch = st.Phase[i];
    const long double last = ch.LastPhase;
    // With shift 0 and divisor 1 a value runs from 0 up to 2^(e + 17) and then starts again; the
    // cases below add up what was lost. Without an earlier value above zero there is nothing to
    // compare.
    if (last > 0) {
      uint64_t ov = ch.PhaseOverflow;
      if (e == ch.LastExponent + 1) {
        // The range has doubled, and step is the old range, 2^19 = 524288 when going from exponent
        // 2 to 3. A value below the last one means that the old range wrapped. A rise by more than
        // step takes one old range off the overflow again.
        const uint64_t step = uint64_t(1) << (e + 16);
        if (v < last) ov += step;
        if (v > last + static_cast<long double>(step)) ov -= step;
      } else if (e == ch.LastExponent) {
        if (v < last) ov += uint64_t(1) << (e + 17);
      } else if (e == ch.LastExponent - 1) {
        if (v < last) {
          // The range has halved. Bits 3 and 2 of LastTopNibble tell the quarter of the old range,
          // and the new range spans two quarters, with topBit for the upper one. Quarter 1 with a
          // clear topBit has passed the middle, and quarter 2 lies beyond it, so half the old
          // range is added. Quarter 3 adds half, or the whole after a wrap. For e = 1, 400000
          // followed by 137866 is quarter 3 with topBit set: 262144 is added, which makes 400010.
          const bool topBit = (cv.TopNibble & 8) != 0;
          switch ((ch.LastTopNibble >> 2) & 3) {
            case 1:
              if (!topBit) ov += uint64_t(1) << (e + 17);
              break;
            case 2:
              ov += uint64_t(1) << (e + 17);
              break;
            case 3:
              ov += uint64_t(1) << (topBit ? e + 17 : e + 18);
              break;
            default:
              break;
          }
        }
      } else {
        // After a jump of more than one exponent the values cannot be related, so the overflow
        // starts again.
        ov = 0;
      }
      ch.PhaseOverflow = ov & kPhaseOverflowMask;
    }
    ch.LastPhase = v;

    const int32_t digits = PhaseDigits[size_t(e - 1)];
    const TFixedParts p = SplitFixedExtended(v, digits);
    char buf[48];
    // The overflow consists of whole units, so it is added to the whole part as an integer and
    // does not cost the fraction any precision.
    const size_t n = FixedText(buf, false, p.Whole + ch.PhaseOverflow, p.Fraction, digits, sep);
    AppendPaddedField(line, ";", std::string_view(buf, n), 25, 26);
    ch.LastExponent = e;
    ch.LastTopNibble = cv.TopNibble;
  }
  return true;
}

bool DecodeFrequencyValues(TDecoderSource& source, std::string_view payload, std::string& line) {
  TDecoderState& st = source.DecoderState();
  const int32_t code = st.ReportCode;
  const bool average = (code & 0x1000) != 0;
  const int32_t r = RateIndex(code);
  // Checked for averages and single values alike, because the divisor applies to both.
  if (!RateIndexValid(r)) {
    LogRateError(source, "DecodeFrequencyValues", code, r);
    return false;
  }
  const int32_t shift = average ? RateShift[size_t(r)] : 0;
  const uint64_t divisor = uint64_t(RateDivisor[size_t(r)]);
  const char sep = source.GetDecimalSeparator();
  const size_t count = std::min<size_t>(payload.size() / 7, kMaxReportChannels);
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  for (size_t i = 0; i < count; ++i) {
    const TColdfireValue cv = SplitColdfireValue(bytes + 7 * i);
    const int32_t digits = PhaseDigits[size_t(cv.Exponent - 1)] + 5;
    long double v = ScaledValue(cv.Mantissa, 35 - cv.Exponent - shift, divisor);
    if (average) v /= static_cast<long double>(divisor);  // divided twice, rounded twice
    const TFixedParts p = SplitFixedExtended(v, digits);
    char buf[48];
    const size_t n = FixedText(buf, false, p.Whole, p.Fraction, digits, sep);
    AppendPaddedField(line, ";", std::string_view(buf, n), n, 26);
  }
  return true;
}

bool DecodePhaseDiffValues(TDecoderSource& source, std::string_view payload, std::string& line) {
  TDecoderState& st = source.DecoderState();
  const int32_t code = st.ReportCode;
  const bool average = (code & 0x1000) != 0;
  const int32_t r = RateIndex(code);
  if (average && !RateIndexValid(r)) {
    LogRateError(source, "DecodePhaseDiffValues", code, r);
    return false;
  }
  const char sep = source.GetDecimalSeparator();
  const size_t count = std::min<size_t>(payload.size() / 7, kMaxReportChannels);
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  for (size_t i = 0; i < count; ++i) {
    const TColdfireValue cv = SplitColdfireValue(bytes + 7 * i);
    const int64_t m = SignedMantissa(cv.Mantissa);
    const uint64_t a = m < 0 ? uint64_t(-m) : uint64_t(m);
    // In an average only the first and the last value are scaled by the rate; of four values the
    // second and third are not. A single value counts as first.
    const bool scaled = average && (i == 0 || i + 1 == count);
    const int32_t shift = scaled ? RateShift[size_t(r)] : 0;
    const uint64_t divisor = scaled ? uint64_t(RateDivisor[size_t(r)]) : 1;
    const int32_t digits = PhaseDigits[size_t(cv.Exponent - 1)];
    const TFixedParts p = SplitFixedExtended(ScaledValue(a, 35 - cv.Exponent - shift, divisor), digits);
    char buf[48];
    // The sign comes from the mantissa, so a small negative value keeps its "-" even when all
    // printed digits are 0.
    const size_t n = FixedText(buf, m < 0, p.Whole, p.Fraction, digits, sep);
    AppendPaddedField(line, ";", std::string_view(buf, n), n, 26);
  }
  return true;
}

std::string ReadESPPhase(TDecoderSource& source, std::string_view payload) {
  TDecoderState& st = source.DecoderState();
  const char sep = source.GetDecimalSeparator();
  const size_t count = std::min<size_t>(payload.size() / 8, kMaxReportChannels);
  std::string fields;
  for (size_t i = 0; i < count; ++i) {
    const int32_t channel = int32_t(i) + 1;
    char b[8];
    std::memcpy(b, payload.data() + 8 * i, 8);
    // Bits 2 to 5 of the top byte carry x in place of four exponent bits of the double. For values
    // from 2^-63 to below 2^65 those four are the opposite of bit 6 and can be restored: $49 gives
    // x = 2 and $41, $0B gives x = 2 and $3F, the top byte of 1.0.
    const uint8_t top = uint8_t(b[7]);
    const int32_t x = (top >> 2) & 0x0F;
    uint8_t fixed = top & uint8_t(~0x3C);
    if ((fixed & 0x40) == 0) fixed |= 0x3C;
    b[7] = char(fixed);
    double v = GetDoubleLE(b);
    if (channel == 1) {
      source.DecoderLog(fmt::format("ReadESPPhase[{}] Expo={} Bytes={} Double={}", channel, x,
                                    StringToHex(payload.substr(8 * i, 8)), FloatToStr(v)));
    }
    if (v < 0) source.DecoderLogError(fmt::format("ReadESPPhase[{}] Double < 0 ={}", channel, FloatToStr(v)));
    THiResTime h;
    // The bound lies below 2^63, so the whole part fits int64_t.
    if (!std::isfinite(v) || std::fabs(v) >= 9.0e18) {
      if (channel == 1) source.DecoderLogError(fmt::format("ReadESPPhase[{}] invalid Phase: {}", channel, FloatToStr(v)));
      v = 0;
    } else {
      h = HiResTimeFromDouble(v);
    }
    TPhaseChannelState& ch = st.Phase[i];
    // A value below the last one is taken as a wrap; x selects how much one wrap is worth.
    if (ch.LastEspPhase > v) {
      const uint64_t step = EspOverflowStep[size_t(x)];
      if (channel == 1) {
        source.DecoderLog(fmt::format("ReadESPPhase[{}] Overflow old={} new={} Mask={:010X}", channel,
                                      FloatToStr(ch.LastEspPhase), FloatToStr(v), step));
      }
      ch.PhaseOverflow += step;
    }
    ch.LastEspPhase = v;

    // Fraction digits; a fraction that rounds to a whole unit carries.
    const int32_t digits = EspDigits[size_t(x)];
    char fb[32];
    const auto res = fmt::format_to_n(fb, sizeof fb, "{:.{}f}", std::fabs(h.Fraction), digits);
    const size_t fn = std::min(res.size, sizeof fb);
    uint64_t whole = uint64_t(h.Whole) + ch.PhaseOverflow;
    // 0.99996 with 4 digits prints as "1.0000": one unit goes to the whole part, downwards for a
    // negative value, and the digits after the point are used as they are.
    if (fb[0] == '1') whole += (h.Fraction < 0 || h.Whole < 0) ? uint64_t(-1) : 1;
    const std::string integer = fmt::format("{}", int64_t(whole));
    std::string_view frac(fb + 2, fn > 2 ? fn - 2 : 0);
    const size_t L = integer.size();
    fields += "; ";
    // The number takes 25 characters: 12 whole digits and 11 decimals get one blank, 14 and 11
    // lose the last decimal. Whole digits are never cut.
    if (L + 1 + frac.size() >= 25) {
      fields += integer;
      fields += sep;
      fields += frac.substr(0, L < 24 ? 24 - L : 0);
    } else {
      fields.append(25 - (L + 1 + frac.size()), ' ');
      fields += integer;
      fields += sep;
      fields += frac;
    }
  }
  return fields;
}

void DecodeEspFrequencyValues(TDecoderSource& source, std::string_view payload, std::string& line) {
  const char sep = source.GetDecimalSeparator();
  const size_t count = std::min<size_t>(payload.size() / 8, kMaxReportChannels);
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const char* p = payload.data() + 8 * i;
    const double v = GetDoubleLE(p) / 1000.0;
    text.clear();
    // Bits 2 to 5 of the top byte only select the number of digits here; the double itself is used
    // as received.
    AppendFixedDouble(text, v, EspDigits[(uint8_t(p[7]) >> 2) & 0x0F], sep);
    AppendPaddedField(line, ";", text, 25, 26);
  }
}

void DecodeDemoValues(TDecoderSource& source, std::string_view payload, std::string& line) {
  const int32_t code = source.DecoderState().ReportCode;
  const int32_t digits = (code >= 0x2000 && code <= 0x3FFF) ? 15 : 11;
  const char sep = source.GetDecimalSeparator();
  const size_t count = std::min<size_t>(payload.size() / 8, kMaxReportChannels);
  thread_local std::string text;  // a value's text; its storage is kept
  for (size_t i = 0; i < count; ++i) {
    text.clear();
    AppendFixedDouble(text, GetDoubleLE(payload.data() + 8 * i), digits, sep);
    AppendPaddedField(line, ";", text, 26, 26);
  }
}

// The report still begins with its two code bytes, but the printed code is the one passed in. Then
// come pairs of a 64-bit whole part and a double fraction; an incomplete pair at the end is
// ignored.
std::string FpgaReportToText(std::string_view report, int32_t code, char decimalSeparator) {
  std::string line;
  AppendReportCode(line, code);
  if (report.size() < 2) return line;
  const std::string_view values = report.substr(2);
  // The margin of 2^53 leaves room for the carry of a fraction below 4.0e15.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() - (int64_t(1) << 53);
  for (size_t i = 0; i + 16 <= values.size(); i += 16) {
    const int64_t whole = int64_t(GetLE64(values.data() + i));
    double frac = GetDoubleLE(values.data() + i + 8);
    // A fraction that cannot be normalised without overflow is not used.
    if (!std::isfinite(frac) || std::fabs(frac) >= 4.0e15 || whole > kLimit || whole < -kLimit) frac = 0;
    line += ';';
    line += FormatHiResTime(HiResTimeNormalize(whole, frac), 8, decimalSeparator);
  }
  return line;
}

// The length decides the form: six bytes are one value without marker bits, a multiple of seven is
// a row of records, and fewer than six give an empty line.
std::string DecodeHMVReport(TDecoderSource& source, std::string_view payload, std::string_view logPrefix) {
  TDecoderState& st = source.DecoderState();
  const char sep = source.GetDecimalSeparator();
  // Values in hundredths; at most 999,999,999.999 (printed as 1000000000.00).
  constexpr int64_t kMaxHundredths = 100'000'000'000;
  const auto b = [&](size_t i) { return int64_t(uint8_t(payload[i])); };
  std::string line;
  const auto syncErrorLine = [&] {
    st.ReportCode = kRcHMVSyncError;
    line = ReportCodeText(kRcHMVSyncError);
    line += ": ";
    line += kHMVSyncErrorText;
  };
  if (payload.size() < 7) {
    if (payload.size() == 6) {
      // a and bb have 12 bits each and share the second byte. 01 20 00 01 00 00 gives a = 1, bb =
      // 2 and c = 1, so -5 + 10000 = 9995, printed as 99.95.
      const int64_t a = b(0) + (b(1) & 0x0F) * 256;
      const int64_t bb = (b(1) >> 4) + b(2) * 16;
      const int64_t c = b(3) + b(4) * 256 + b(5) * 65536;
      const int64_t h = std::min((a - bb) * 5 + c * 10000, kMaxHundredths);
      line = "7900; ";
      AppendScaled(line, h, 2, sep, 13);
      line += ';';
    }
  } else if (payload.size() % 7 != 0) {
    // Until HMVDataReceived is set, a broken length is only logged and the line stays empty.
    if (st.HMVDataReceived) {
      syncErrorLine();
    } else {
      source.DecoderLog(fmt::format("{}{} ignore first 7900 SyncError (Length): {}", source.SourceName(),
                                    logPrefix, StringToHex(payload)));
    }
  } else {
    const size_t records = payload.size() / 7;
    std::vector<int64_t> values;
    bool syncError = false;
    for (size_t k = 0; k < records; ++k) {
      const size_t o = 7 * k;
      const bool more = k + 1 < records;
      // Top bits mark the place in a record: set in byte 0, clear in bytes 2 and 3, and in byte 1
      // set for all records but the last.
      const bool ok = (b(o) & 0x80) != 0 && ((b(o + 1) & 0x80) != 0) == more && (b(o + 2) & 0x80) == 0 &&
                      (b(o + 3) & 0x80) == 0;
      if (!ok) {
        if (st.HMVDataReceived) {
          syncErrorLine();
          // Keeps the values read so far from replacing the error line.
          syncError = true;
        } else {
          source.DecoderLog(fmt::format("{}{} ignore first 7900 SyncError {}", source.SourceName(), logPrefix,
                                        StringToHex(payload)));
        }
        break;
      }
      const int64_t a = (b(o) & 0x7F) + (b(o + 1) & 0x7F) * 128;
      const int64_t bb = (b(o + 2) & 0x7F) + (b(o + 3) & 0x7F) * 128;
      const int64_t c = b(o + 4) + b(o + 5) * 256 + b(o + 6) * 65536;
      // If a or bb is 0 the value is -999, shown as -9.99. With a = 3, bb = 1 and c = 2 it is 10 +
      // 20000, shown as 200.10.
      values.push_back(a * bb == 0 ? -999 : std::min((a - bb) * 5 + c * 10000, kMaxHundredths));
    }
    if (!syncError && !values.empty()) {
      line = "7900;";
      // The last record received is printed first.
      for (auto it = values.rbegin(); it != values.rend(); ++it) {
        AppendScaled(line, *it, 2, sep, 13);
        line += ';';
      }
    }
  }
  source.SetReceivedSec(1);
  return line;
}

std::string DecodeCalibrationReport(TDecoderSource& source, std::string_view payload,
                                    std::string_view logPrefix) {
  const char sep = source.GetDecimalSeparator();
  int64_t factor = source.CalibFactorFloatToInt();
  // A factor of 0 would divide by zero, and a negative one would upset the rounding test. 1000
  // makes the thousandths equal to raw.
  if (factor <= 0) {
    source.DecoderLogError(fmt::format("{}{}invalid calibration factor {}, 1000 used", source.SourceName(),
                                       logPrefix, factor));
    factor = 1000;
  }
  // A payload of nothing but $FF shows 0.000 in each field, where the usual way with factor 1000
  // would give -0.001.
  const bool allFF =
      !payload.empty() && std::all_of(payload.begin(), payload.end(), [](char c) { return uint8_t(c) == 0xFF; });
  std::string line = "7901;";
  std::string text;
  const size_t groups = payload.size() / 4;
  for (size_t k = 0; k < groups; ++k) {
    const char* p = payload.data() + 4 * k;
    const int32_t raw = int32_t(GetBE32(p));
    int64_t thousandths = 0;
    if (!allFF) {
      // raw * 1000 needs 64 bits. Halves round away from zero: raw = -5 with factor 2000 gives
      // -5000 / 2000 = -2, rest -1000, so -3, shown as -0.003.
      const int64_t num = int64_t(raw) * 1000;
      thousandths = num / factor;
      const int64_t rest = num % factor;
      if (2 * (rest < 0 ? -rest : rest) >= factor) thousandths += num < 0 ? -1 : 1;
    }
    text.clear();
    AppendScaled(text, thousandths, 3, sep, 14);
    // Groups beyond the channel limit go to the log only, numbered from 1.
    if (k < size_t(kMaxReportChannels)) {
      line += text;
      line += ';';
    } else {
      source.DecoderLog(fmt::format("{}{}ignore channel {} ={}", source.SourceName(), logPrefix, k + 1, text));
    }
  }
  return line;
}

}  // namespace qmx
