#pragma once
// Decoders of the channel values of measurement reports and of the HMV (7900)
// and device-calibration (7901) status reports. Each appends its fields to a
// line that the caller has started with the report code. Values are read only
// from complete value groups inside the payload; at most 24 are decoded.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/decoder_state.h"

namespace qmx {

// Averaging shift and divisor by rate index.
inline constexpr std::array<int32_t, 21> RateShift = {0,  1,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                      13, 14, 15, 8,  15, 15, 15, 15, 15, 15};
inline constexpr std::array<int32_t, 21> RateDivisor = {
    1,    2,    5,     10,    20,    50,    100,   200,   500,   1000, 2000,
    5000, 10000, 20000, 250, 25000, 25000, 25000, 31250, 31250, 31250};
// Fraction digits by Coldfire exponent 1 ... 16 (index e - 1).
inline constexpr std::array<int32_t, 16> PhaseDigits = {11, 11, 11, 10, 10, 10, 9, 9,
                                                        9,  8,  8,  8,  7,  7,  7, 7};
// Fraction digits by ESP exponent index 0 ... 15.
inline constexpr std::array<int32_t, 16> EspDigits = {11, 11, 11, 10, 10, 10, 10, 9,
                                                      9,  9,  8,  8,  8,  7,  7,  7};
// Phase overflow step by ESP exponent index; 15 has none.
inline constexpr std::array<uint64_t, 16> EspOverflowStep = {
    1ull << 18, 1ull << 19, 1ull << 20, 1ull << 21, 1ull << 22, 1ull << 23,
    1ull << 24, 1ull << 25, 1ull << 26, 1ull << 27, 1ull << 28, 1ull << 29,
    1ull << 30, 1'342'177'280ull, 1ull << 32, 0};

// Coldfire phase overflows are kept modulo 2^62.
inline constexpr uint64_t kPhaseOverflowMask = (1ull << 62) - 1;

// Bits 8-11 of the code, plus 14 when bit 1 is set (0 to 29; the tables
// hold 0 to 20).
int32_t RateIndex(int32_t code);
bool RateIndexValid(int32_t rateIndex);

// One 7-byte Coldfire value.
struct TColdfireValue {
  int32_t Exponent = 16;   // 1 to 16
  uint64_t Mantissa = 0;   // 52 bits
  int32_t TopNibble = 0;   // bits 48-51 of the mantissa
};
TColdfireValue SplitColdfireValue(const uint8_t* bytes);
// The mantissa as 52-bit two's complement.
int64_t SignedMantissa(uint64_t mantissa);

// Whole part (truncated) and the fraction of a non-negative value rounded
// to `digits` decimals (0 to 18) as a whole number of 10^-digits. Digits come
// from the exact binary value, ties round up; a fraction that rounds to one
// unit carries into the whole part.
struct TFixedParts {
  uint64_t Whole = 0;
  uint64_t Fraction = 0;
};
TFixedParts SplitFixedExtended(long double v, int32_t digits);

// Appends decimal integer text, separator and `digits` fraction digits of
// the fraction of v (at least 1 digit); a fraction that rounds to one unit
// carries into the integer. Negative values get "-" (also "-0").
void AppendFixedDouble(std::string& out, double v, int32_t digits, char separator);

// Coldfire measurement values (modes 0-5), computed in extended precision
// (m * 2^k exactly, then each division by the rate divisor rounds). Return
// false, with nothing appended and an error logged, when the report's rate
// index lies outside the tables for a mode that needs it.
bool DecodePhaseValues(TDecoderSource& source, std::string_view payload, std::string& line);
bool DecodeFrequencyValues(TDecoderSource& source, std::string_view payload, std::string& line);
bool DecodePhaseDiffValues(TDecoderSource& source, std::string_view payload, std::string& line);

// ESP measurement values (8-byte doubles carrying an exponent index).
std::string ReadESPPhase(TDecoderSource& source, std::string_view payload);
void DecodeEspFrequencyValues(TDecoderSource& source, std::string_view payload, std::string& line);

// Simulator values: plain doubles.
void DecodeDemoValues(TDecoderSource& source, std::string_view payload, std::string& line);

// Whole line of an FPGA time report: the code and one field per complete
// 16-byte value after the two code bytes.
std::string FpgaReportToText(std::string_view report, int32_t code, char decimalSeparator);

// HMV data (7900): the whole line. May turn ReportCode into $7F90 on a sync
// error after HMV data were seen; sets the device's time stamp to 1.
// logPrefix is ".ProcessBinData:" or ".ProcessESPBinData:".
std::string DecodeHMVReport(TDecoderSource& source, std::string_view payload, std::string_view logPrefix);

// Device calibration values (7901): the whole line. logPrefix is
// ".ProcessBinData 7901: " or ".ProcessESPBinData 7901: ".
std::string DecodeCalibrationReport(TDecoderSource& source, std::string_view payload,
                                    std::string_view logPrefix);

// Right-aligned fixed-point text of value / 10^decimals with the given
// separator (e.g. 12345, 2 -> "123.45").
std::string FormatScaled(int64_t value, int32_t decimals, char separator, int32_t width);

}  // namespace qmx
