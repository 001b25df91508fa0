#include "protocol/value_decoding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "protocol/fake_decoder_source.h"

namespace qmx {
namespace {

// ";" and text right-aligned in `width` characters.
std::string F(const std::string& text, size_t width = 26) {
  std::string field(1, ';');
  field.append(text.size() < width ? width - text.size() : 0, ' ');
  return field + text;
}

std::string Decode(bool (*decoder)(TDecoderSource&, std::string_view, std::string&), int32_t code,
                   const std::string& payload, TFakeDecoderSource& src) {
  src.State.ReportCode = code;
  std::string line;
  EXPECT_TRUE(decoder(src, payload, line));
  return line;
}

// Little-endian bytes of a double.
std::string DoubleBytes(double v) {
  std::string s(8, '\0');
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) s[size_t(i)] = char(bits >> (8 * i));
  return s;
}

// An ESP value: the double with exponent index x in bits 2-5 of byte 7.
std::string EspValue(double v, int x) {
  std::string s = DoubleBytes(v);
  s[7] = char((uint8_t(s[7]) & ~0x3C) | (x << 2));
  return s;
}

TEST(ColdfireValues, SplitsExponentMantissaAndTopNibble) {
  const std::string b = HexBytes("0A 12 34 56 78 9A BC");
  const TColdfireValue v = SplitColdfireValue(reinterpret_cast<const uint8_t*>(b.data()));
  EXPECT_EQ(v.Exponent, 16);  // 0 means 16
  EXPECT_EQ(v.TopNibble, 0xA);
  EXPECT_EQ(v.Mantissa, 0xA123456789ABCull);
  EXPECT_EQ(SignedMantissa(0xFFFFFFFFFFFFFull), -1);
  EXPECT_EQ(SignedMantissa(0x8000000000000ull), -(int64_t(1) << 51));
  EXPECT_EQ(SignedMantissa(0x7FFFFFFFFFFFFull), (int64_t(1) << 51) - 1);
}

TEST(ColdfireValues, RateIndex) {
  EXPECT_EQ(RateIndex(0x3205), 2);   // mode 3, bit 1 clear
  EXPECT_EQ(RateIndex(0x3102), 15);  // bit 1 adds 14
  EXPECT_EQ(RateIndex(0x0F02), 29);
  EXPECT_TRUE(RateIndexValid(20));
  EXPECT_FALSE(RateIndexValid(21));
}

// Every mode and several rates; the expected digits were computed with
// rational arithmetic that rounds each division to a 64-bit mantissa (to
// nearest, ties to even), the fraction then rounded half up.
TEST(ColdfireValues, ModesAndRatesGiveExtendedPrecisionDigits) {
  struct Case {
    int32_t code;
    const char* payload;
    const char* fields;
  };
  const Case cases[] = {
      {0x0900, "A5 4D CA 18 25 30 BB 1D 6D 13 2C DE D6 23 7B 2E D9 1E 3F 72 1F",
       ";         44492044.07263741;        219972.79381880368;        11726225.890489694"},
      {0x1B00, "CB 19 71 17 44 94 D6 49 3C 9D 5C 34 60 BE 31 20 1E 69 FE DA A0",
       ";        610194971.91144180;        1983582.5690188950;        120845.78557135010"},
      {0x1905, "EE E8 B9 99 7F 5C 7C 29 99 FD AF E5 93 25 3C D6 54 AF 4D FA D7",
       ";        2049088630.7635605;        322173.79179355299;        861491.90121843505"},
      {0x2300, "14 27 A0 AE B3 FE E9 23 2F 8A F2 21 1F 9E E4 91 C5 B1 0B EC B5",
       ";     6807.2170608504267877;    10438.9472908962285143;     61329754.437264490127"},
      {0x3D00, "56 3B FC 1E 6F 93 42 7E CB C8 FE 29 55 E5 CD 8E 46 DC 8E D4 B7",
       ";       133.880911917876129;       1270.96978514671051;       37261.8134418117871"},
      {0x3602, "C2 76 4D 2A 5A 4D 76 77 06 F8 5D 86 90 02 4A D6 BD A3 40 1B E9",
       ";        2772.0949941672560;        247.24857846630425;        47.669683486831641"},
      {0x4500, "C8 CB CC C9 35 F6 CD 1F 61 22 6A E1 53 38 AE 1A 34 00 4D 33 BA",
       ";       -241722989.57840574;        -10167.39562482806;        -15918591.84921473"},
      // mode 5: only the first and the last value are averaged
      {0x5C00, "0D 24 6A C0 4C 81 B1 BA F2 3E 3B F9 EE F5 F7 9F 2B 49 34 AF 87",
       ";       -2513700058.6226469;        -84787652.02369756;        3352082964.9598109"},
      {0x5102, "F5 52 0B 69 B9 4B 0D 98 2E 85 BB 55 B6 72 A8 72 63 7A CD 74 66",
       ";        1871979819.2777763;       -32792209.166296214;        -83047977.58091602"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    TFakeDecoderSource src;
    src.State.ReportCode = c.code;
    std::string line;
    const int mode = (c.code >> 12) & 7;
    const bool ok = mode <= 1   ? DecodePhaseValues(src, HexBytes(c.payload), line)
                    : mode <= 3 ? DecodeFrequencyValues(src, HexBytes(c.payload), line)
                                : DecodePhaseDiffValues(src, HexBytes(c.payload), line);
    EXPECT_TRUE(ok);
    EXPECT_EQ(line, c.fields);
  }
}

// Values whose last digits differ between exact arithmetic and the
// extended-precision computation; `other` is what a wrong computation
// prints (exact quotient, or one division by the squared divisor).
TEST(ColdfireValues, LastDigitsFollowExtendedPrecision) {
  struct Case {
    int32_t code;
    const char* value;
    const char* text;
    const char* other;
  };
  const Case cases[] = {
      // phase average: r = 9, 13 and 18
      {0x1905, "E3 8F 2A B1 85 3D C0", "489178935.4637187", "489178935.4637188"},
      {0x1D00, "EF 2A E5 BD FA EA 88", "3335383495.2149062", "3335383495.2149063"},
      {0x1402, "DF 41 E7 F0 9F 57 91", "1073647270.2212842", "1073647270.2212843"},
      // frequency: r = 3, 11 and 18
      {0x2300, "8C D2 E4 FE 85 DF B1", "2689347.18153680637488", "2689347.18153680637479"},
      {0x2B00, "CE DC 10 27 1A D4 C0", "99721.2316419235230", "99721.2316419235229"},
      {0x2402, "34 F8 57 D3 76 A8 33", "10.4230344329380021", "10.4230344329380020"},
      // frequency average: against the exact quotient ...
      {0x3D00, "DF AA 24 16 F4 08 90", "86117.121705002812", "86117.121705002813"},
      {0x3206, "B7 5E 1B 84 4B B0 BE", "6480.6159801733937", "6480.6159801733938"},
      // ... and against one division by the squared divisor
      {0x3602, "67 25 3E 18 18 79 93", "125.704591214489187", "125.704591214489188"},
      {0x3D00, "F3 F1 E1 CB F9 51 2C", "86748.204857943437", "86748.204857943438"},
      {0x3402, "63 17 34 2E 0C 00 39", "54.371113025539562", "54.371113025539563"},
      // phase difference average (a single value is first and last)
      {0x5C00, "D4 5B 89 91 98 16 30", "479119655.5286187", "479119655.5286188"},
      {0x5502, "B3 FD 3B DE 23 C5 7E", "70178656.36975187", "70178656.36975188"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code << " " << c.value);
    TFakeDecoderSource src;
    src.State.ReportCode = c.code;
    std::string line;
    const int mode = (c.code >> 12) & 7;
    const bool ok = mode <= 1   ? DecodePhaseValues(src, HexBytes(c.value), line)
                    : mode <= 3 ? DecodeFrequencyValues(src, HexBytes(c.value), line)
                                : DecodePhaseDiffValues(src, HexBytes(c.value), line);
    EXPECT_TRUE(ok);
    EXPECT_EQ(line, F(c.text));
    EXPECT_NE(line, F(c.other));
  }
}

TEST(ColdfirePhase, RepeatedAverageValueIsNoOverflow) {
  // an unchanged averaged phase must not look like a drop once it is kept
  for (const auto& [code, value] : {std::pair{0x1905, "E3 8F 2A B1 85 3D C0"},
                                    std::pair{0x1D00, "EF 2A E5 BD FA EA 88"},
                                    std::pair{0x1402, "DF 41 E7 F0 9F 57 91"}}) {
    SCOPED_TRACE(testing::Message() << std::hex << code);
    TFakeDecoderSource src;
    const std::string first = Decode(DecodePhaseValues, code, HexBytes(value), src);
    EXPECT_EQ(Decode(DecodePhaseValues, code, HexBytes(value), src), first);
    EXPECT_EQ(src.State.Phase[0].PhaseOverflow, 0u);
  }
}

TEST(FixedText, ExtendedValueSplitsIntoWholeAndRoundedFraction) {
  struct Case {
    long double v;
    int32_t digits;
    uint64_t whole;
    uint64_t fraction;
  };
  const Case cases[] = {
      {0.0L, 7, 0, 0},
      {std::ldexp(1.0L, -8), 7, 0, 39063},                // 0.00390625: the tie rounds up
      {std::ldexp(1.0L, -13), 12, 0, 122070313},          // 0.0001220703125
      {0.5L, 0, 1, 0},                                    // tie at no decimals carries
      {1.0L - std::ldexp(1.0L, -60), 16, 1, 0},           // rounds to one unit: carries
      {41.99999996L, 7, 42, 0},
      {41.99999994L, 7, 41, 9999999},
      {1.0L / 3, 18, 0, 333333333333333333ull},           // all 64 bits count (a double gives ...315)
      {2.0L / 3, 18, 0, 666666666666666667ull},
      {0.1L, 18, 0, 100000000000000000ull},
      {std::ldexp(1.0L, 47) + 0.25L, 7, 1ull << 47, 2500000},
      {std::ldexp(1.0L, -70), 16, 0, 0},                  // far below the last digit
      {std::ldexp(1.0L, -63), 18, 0, 0},                  // 1.08e-19
      {std::ldexp(3.0L, -62), 18, 0, 1},                  // 6.5e-19
      {std::ldexp(1.0L, 64) - 1, 3, ~0ull, 0},            // largest whole part
      {std::ldexp(1.0L, 62) + 0.5L, 1, (1ull << 62), 5},
      {std::numeric_limits<long double>::denorm_min(), 18, 0, 0},
      {-2.5L, 3, 0, 0},                                   // not a magnitude
      {std::numeric_limits<long double>::quiet_NaN(), 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<double>(c.v) << " " << c.digits);
    const TFixedParts p = SplitFixedExtended(c.v, c.digits);
    EXPECT_EQ(p.Whole, c.whole);
    EXPECT_EQ(p.Fraction, c.fraction);
  }
}

TEST(ColdfireValues, HandCheckedTexts) {
  struct Case {
    int32_t code;
    const char* payload;
    std::string fields;
  };
  const Case cases[] = {
      // e = 1, mantissa 5 * 2^34: exactly 5
      {0x0900, "10 00 14 00 00 00 00", F("5.00000000000")},
      // phase average, rate 9 (shift 10, divisor 1000): 5 * 1024 / 1000
      {0x1900, "10 00 14 00 00 00 00", F("5.12000000000")},
      // frequency, divisor 1000, 16 digits
      {0x2900, "10 00 14 00 00 00 00", F("0.0050000000000000")},
      {0x3900, "10 00 14 00 00 00 00", F("0.0051200000000000")},
      // phase difference, mantissa -1 and e = 16: 2^-19 with 7 digits
      {0x4900, "0F FF FF FF FF FF FF", F("-0.0000019")},
      // 2^-8 = 0.00390625 lies halfway at 7 digits: rounded up
      {0x0900, "00 00 00 00 00 08 00", F("0.0039063")},
      // frequency r = 1: 2^-13 lies halfway at 12 digits: rounded up
      {0x2100, "00 00 00 00 00 00 80", F("0.000122070313")},
      // a 20-byte payload holds two values; the rest is not read
      {0x0900, "10 00 14 00 00 00 00 10 00 14 00 00 00 00 FF FF FF FF FF FF",
       F("5.00000000000") + F("5.00000000000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    TFakeDecoderSource src;
    src.State.ReportCode = c.code;
    std::string line;
    const int mode = (c.code >> 12) & 7;
    const bool ok = mode <= 1   ? DecodePhaseValues(src, HexBytes(c.payload), line)
                    : mode <= 3 ? DecodeFrequencyValues(src, HexBytes(c.payload), line)
                                : DecodePhaseDiffValues(src, HexBytes(c.payload), line);
    EXPECT_TRUE(ok);
    EXPECT_EQ(line, c.fields);
  }
}

TEST(ColdfireValues, SourceSeparatorIsUsed) {
  TFakeDecoderSource src;
  src.Separator = ',';
  EXPECT_EQ(Decode(DecodePhaseValues, 0x0900, HexBytes("10 00 14 00 00 00 00"), src), F("5,00000000000"));
}

TEST(ColdfireValues, RateIndexOutsideTableIsAFormatError) {
  // bits 8-11 = 15 and bit 1: rate index 29
  for (int32_t code : {0x1F02, 0x2F02, 0x3F02, 0x5F02}) {
    SCOPED_TRACE(code);
    TFakeDecoderSource src;
    src.State.ReportCode = code;
    std::string line = "X";
    const int mode = (code >> 12) & 7;
    const bool ok = mode <= 1   ? DecodePhaseValues(src, HexBytes("10 00 14 00 00 00 00"), line)
                    : mode <= 3 ? DecodeFrequencyValues(src, HexBytes("10 00 14 00 00 00 00"), line)
                                : DecodePhaseDiffValues(src, HexBytes("10 00 14 00 00 00 00"), line);
    EXPECT_FALSE(ok);
    EXPECT_EQ(line, "X");
    EXPECT_TRUE(src.LoggedError("rate index 29"));
  }
  // Modes without averaging do not use the rate.
  TFakeDecoderSource src;
  EXPECT_EQ(Decode(DecodePhaseValues, 0x0F02, HexBytes("10 00 14 00 00 00 00"), src), F("5.00000000000"));
  EXPECT_EQ(Decode(DecodePhaseDiffValues, 0x4F02, HexBytes("10 00 14 00 00 00 00"), src), F("5.00000000000"));
}

// Phase values of channel 1 with exponent 16 (byte 0 = $0t): v = m * 2^-19.
std::string Phase16(uint64_t mantissa) {
  std::string s(7, '\0');
  for (int i = 6; i >= 0; --i) {
    s[size_t(i)] = char(mantissa & 0xFF);
    mantissa >>= 8;
  }
  return s;
}

std::string PhaseE(int e, uint64_t mantissa) {
  std::string s = Phase16(mantissa);
  s[0] = char(((e & 15) << 4) | (uint8_t(s[0]) & 0x0F));
  return s;
}

TEST(ColdfirePhase, SameExponentDropAddsRegisterRange) {
  TFakeDecoderSource src;
  // first value after a reset never changes the overflow
  EXPECT_EQ(Decode(DecodePhaseValues, 0x0900, Phase16(5ull << 19), src), F("5.0000000"));
  EXPECT_EQ(src.State.Phase[0].PhaseOverflow, 0u);
  EXPECT_EQ(Decode(DecodePhaseValues, 0x0900, Phase16(3ull << 19), src), F("8589934595.0000000"));
  EXPECT_EQ(src.State.Phase[0].PhaseOverflow, 1ull << 33);
  EXPECT_EQ(src.State.Phase[0].LastExponent, 16);
  EXPECT_DOUBLE_EQ(src.State.Phase[0].LastPhase, 3.0);
  // a rising value adds nothing
  EXPECT_EQ(Decode(DecodePhaseValues, 0x0900, Phase16(4ull << 19), src), F("8589934596.0000000"));
  // an exponent jump by two clears the overflow
  EXPECT_EQ(Decode(DecodePhaseValues, 0x0900, PhaseE(14, 1ull << 21), src), F("1.0000000"));
  EXPECT_EQ(src.State.Phase[0].PhaseOverflow, 0u);
}

TEST(ColdfirePhase, ExponentUpByOne) {
  {
    // 5.0 at e = 15, then 3.0 at e = 16: add 2^32
    TFakeDecoderSource src;
    Decode(DecodePhaseValues, 0x0900, PhaseE(15, 5ull << 20), src);
    EXPECT_EQ(Decode(DecodePhaseValues, 0x0900, Phase16(3ull << 19), src), F("4294967299.0000000"));
  }
  {
    // 1.0 at e = 15, then 2^32 + 2 at e = 16: subtract 2^32, modulo 2^62;
    // the text is cut to 25 characters
    TFakeDecoderSource src;
    Decode(DecodePhaseValues, 0x0900, PhaseE(15, 1ull << 20), src);
    EXPECT_EQ(Decode(DecodePhaseValues, 0x0900, Phase16((1ull << 51) + (1ull << 20)), src),
              F("4611686018427387906.00000"));
    EXPECT_EQ(src.State.Phase[0].PhaseOverflow, (1ull << 62) - (1ull << 32));
    // adding 2^33 wraps past 2^62 - 1
    Decode(DecodePhaseValues, 0x0900, Phase16(1ull << 19), src);
    EXPECT_EQ(src.State.Phase[0].PhaseOverflow, 1ull << 32);
  }
}

TEST(ColdfirePhase, OverflowSumWrapsModulo2To62) {
  TFakeDecoderSource src;
  src.State.Phase[0].PhaseOverflow = (1ull << 62) - (1ull << 33) + 5;
  src.State.Phase[0].LastPhase = 10.0;
  src.State.Phase[0].LastExponent = 16;
  EXPECT_EQ(Decode(DecodePhaseValues, 0x0900, Phase16(3ull << 19), src), F("8.0000000"));
  EXPECT_EQ(src.State.Phase[0].PhaseOverflow, 5u);
}

TEST(ColdfirePhase, ExponentDownByOneFollowsTopNibbles) {
  struct Case {
    int lastTop;      // top nibble of the value at e = 16
    int newTop;       // top nibble of the value at e = 15
    uint64_t added;
  };
  const Case cases[] = {
      {0x0, 0x0, 0},          {0x3, 0x0, 0},         // bits 2-3 = 0: nothing
      {0x4, 0x0, 1ull << 32}, {0x4, 0x8, 0},         // 1: only when bit 3 of the new nibble is clear
      {0x8, 0x0, 1ull << 32}, {0xB, 0x8, 1ull << 32},  // 2: always 2^(e+17)
      {0xC, 0x0, 1ull << 33}, {0xF, 0x8, 1ull << 32},  // 3: 2^(e+18), or 2^(e+17) with bit 3 set
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lastTop << " -> " << c.newTop);
    TFakeDecoderSource src;
    Decode(DecodePhaseValues, 0x0900, Phase16(uint64_t(c.lastTop) << 48 | 0xFFFFFFFFFFFFull), src);
    // the new value at e = 15 is below the last one
    Decode(DecodePhaseValues, 0x0900, PhaseE(15, uint64_t(c.newTop) << 48), src);
    EXPECT_EQ(src.State.Phase[0].PhaseOverflow, c.added);
    EXPECT_EQ(src.State.Phase[0].LastTopNibble, c.newTop);
  }
}

TEST(ColdfirePhase, ChannelsKeepTheirOwnState) {
  TFakeDecoderSource src;
  Decode(DecodePhaseValues, 0x0900, Phase16(5ull << 19) + Phase16(1ull << 19), src);
  EXPECT_EQ(Decode(DecodePhaseValues, 0x0900, Phase16(3ull << 19) + Phase16(2ull << 19), src),
            F("8589934595.0000000") + F("2.0000000"));
}

TEST(EspValues, PhaseExponentIndexAndDigits) {
  TFakeDecoderSource src;
  src.State.ReportCode = 0x0900;
  // byte 7 $41: index 0 (11 digits), read unchanged
  std::string a = EspValue(2.5, 3);                 // index 3: 10 digits
  std::string b = EspValue(0.5, 2);                 // bit 6 clear: bits 2-5 set back
  std::string c = DoubleBytes(0.75);                // byte 7 $3F: index 15, 7 digits
  const std::string fields = ReadESPPhase(src, a + b + c);
  EXPECT_EQ(fields, "; " + std::string(13, ' ') + "2.5000000000" + "; " + std::string(12, ' ') +
                        "0.50000000000" + "; " + std::string(16, ' ') + "0.7500000");
  EXPECT_TRUE(src.Logged("ReadESPPhase[1] Expo=3 Bytes=000000000000044C Double=2.5"));
}

TEST(EspValues, PhaseOverflowSteps) {
  struct Case {
    int x;
    uint64_t step;
  };
  const Case cases[] = {{0, 1ull << 18}, {12, 1ull << 30}, {13, 1342177280ull}, {14, 1ull << 32}, {15, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    TFakeDecoderSource src;
    ReadESPPhase(src, EspValue(100.0, c.x));
    const std::string f = ReadESPPhase(src, EspValue(50.0, c.x));
    EXPECT_EQ(src.State.Phase[0].PhaseOverflow, c.step);
    EXPECT_NE(f.find(std::to_string(50 + c.step) + "."), std::string::npos) << f;
    EXPECT_DOUBLE_EQ(src.State.Phase[0].LastEspPhase, 50.0);
  }
}

TEST(EspValues, PhaseFieldIsCutAt25Characters) {
  TFakeDecoderSource src;
  src.State.Phase[0].PhaseOverflow = 1'000'000'000'000'000ull;  // 16 digits with the value
  const std::string f = ReadESPPhase(src, EspValue(1.25, 0));
  EXPECT_EQ(f, "; 1000000000000001.25000000");  // 16 + 1 + 8 = 25
  EXPECT_EQ(f.size(), 27u);
}

TEST(EspValues, NegativeAndInvalidPhases) {
  TFakeDecoderSource src;
  const std::string f = ReadESPPhase(src, EspValue(-2.25, 0));
  EXPECT_TRUE(src.LoggedError("ReadESPPhase[1] Double < 0 =-2.25"));
  // below the last value (0): one overflow step; the fraction loses its sign
  EXPECT_EQ(f, "; " + std::string(7, ' ') + "262142.25000000000");
  // a value beyond the whole-number range (2^64) is not converted and counts as zero
  TFakeDecoderSource src2;
  EXPECT_EQ(ReadESPPhase(src2, EspValue(18446744073709551616.0, 0)), "; " + std::string(12, ' ') + "0.00000000000");
  EXPECT_TRUE(src2.LoggedError("ReadESPPhase[1] invalid Phase"));
}

TEST(EspValues, FrequencyIsDividedBy1000) {
  TFakeDecoderSource src;
  std::string line;
  const std::string raw = DoubleBytes(10000000.5);  // byte 7 $41: index 0, 11 digits
  DecodeEspFrequencyValues(src, raw + DoubleBytes(-1500.0), line);
  EXPECT_EQ(line, F("10000.00050000000") + F("-1.50000000000"));
}

TEST(DemoValues, DigitsByModeSignAndWidth) {
  struct Case {
    int32_t code;
    double v;
    std::string field;
  };
  const Case cases[] = {
      {0x0900, 123.5, F("123.50000000000")},
      {0x0900, -0.25, F("-0.25000000000")},
      {0x0900, -7.5, F("-7.50000000000")},
      {0x2900, 10.125, F("10.125000000000000")},  // frequency modes: 15 digits
      {0x3FFF, 1.0, F("1.000000000000000")},
      {0x4000, 1.0, F("1.00000000000")},
      {0x0900, 1e20, ";100000000000000000000.0000"},  // cut to 26
      {0x0900, 0.9999999999999999, F("1.00000000000")},  // the rounded fraction carries
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    TFakeDecoderSource src;
    src.State.ReportCode = c.code;
    std::string line;
    DecodeDemoValues(src, DoubleBytes(c.v), line);
    EXPECT_EQ(line, c.field);
  }
}

TEST(FpgaValues, TimeValuesWithEightDecimals) {
  std::string report = HexBytes("09 01");
  auto value = [](int64_t whole, double frac) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[size_t(i)] = char(uint64_t(whole) >> (8 * i));
    return s + DoubleBytes(frac);
  };
  report += value(5, 0.25) + value(0, -0.5) + value(7, 1.5) + "xyz";
  EXPECT_EQ(FpgaReportToText(report, 0x0900, ','),
            "0900;" + std::string(16, ' ') + "5,25000000" + ";" + std::string(15, ' ') + "-0,50000000" +
                ";" + std::string(16, ' ') + "8,50000000");
  EXPECT_EQ(FpgaReportToText(HexBytes("09"), 0x0900, '.'), "0900");
  // a fraction that is not a number is not used
  EXPECT_EQ(FpgaReportToText(HexBytes("09 00") + value(3, std::nan("")), 0x0900, '.'),
            "0900;" + std::string(16, ' ') + "3.00000000");
}

TEST(HMVValues, ShortAndLongForms) {
  // long-form record: A, B, C and whether more records follow
  auto rec = [](int a, int b, int c, bool more) {
    std::string s(7, '\0');
    s[0] = char(0x80 | (a & 0x7F));
    s[1] = char((more ? 0x80 : 0) | (a >> 7));
    s[2] = char(b & 0x7F);
    s[3] = char(b >> 7);
    s[4] = char(c & 0xFF);
    s[5] = char((c >> 8) & 0xFF);
    s[6] = char(c >> 16);
    return s;
  };
  struct Case {
    std::string payload;
    bool hmvSeen;
    std::string line;
  };
  const Case cases[] = {
      {HexBytes("00 00 00 01 00 00"), false, "7900;        100.00;"},
      // A = $123, B = $45 + $6 * 16 ... : ((A - B) / 2000 + C) * 100
      {HexBytes("23 61 04 00 00 00"), false, "7900;         11.05;"},
      {HexBytes("00 00 00 01 00"), false, ""},  // short form must be 6 bytes
      {rec(2000, 1000, 3, false), false, "7900;       350.00;"},
      {rec(1, 21, 0, false), false, "7900;        -1.00;"},
      // the last record comes first; A * B = 0 gives -9.99
      {rec(2000, 1000, 3, true) + rec(0, 5, 9, false), false, "7900;        -9.99;       350.00;"},
      {rec(100, 100, 0xFFFFFF, false), false, "7900;1000000000.00;"},  // limited
      // a length that is no multiple of 7
      {rec(2000, 1000, 3, false) + "x", false, ""},
      {rec(2000, 1000, 3, false) + "x", true, "7F90: Sync Error with HMV data"},
      // a bad record keeps the values before it, or is a sync error once HMV data were seen
      {rec(2000, 1000, 3, true) + rec(1, 1, 1, true), false, "7900;       350.00;"},
      {rec(2000, 1000, 3, true) + rec(1, 1, 1, true), true, "7F90: Sync Error with HMV data"},
      {HexBytes("00 00 00 00 00 00 00"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TFakeDecoderSource src;
    src.State.ReportCode = 0x7900;
    src.State.HMVDataReceived = c.hmvSeen;
    EXPECT_EQ(DecodeHMVReport(src, c.payload, ".ProcessBinData:"), c.line);
    EXPECT_EQ(src.State.ReportCode, c.line.rfind("7F90", 0) == 0 ? 0x7F90 : 0x7900);
    EXPECT_EQ(src.ReceivedSec, 1);
  }
  TFakeDecoderSource src;
  DecodeHMVReport(src, rec(2000, 1000, 3, false) + "x", ".ProcessESPBinData:");
  EXPECT_TRUE(src.Logged("TSourceItem[1].ProcessESPBinData: ignore first 7900 SyncError (Length): "));
}

TEST(CalibrationValues, GroupsOfFourBytes) {
  struct Case {
    std::string payload;
    int32_t factor;
    std::string line;
  };
  const Case cases[] = {
      {HexBytes("FF FF FF FF FF FF FF FF"), 1000, "7901;         0.000;         0.000;"},
      {HexBytes("FF FF FF FF 00 00 04 D2 12"), 1000, "7901;        -0.001;         1.234;"},
      {HexBytes("00 00 00 01 FF FF FF FE"), 3, "7901;         0.333;        -0.667;"},
      {HexBytes("80 00 00 00"), 1000, "7901;  -2147483.648;"},
      {HexBytes("00 00 00 07"), 0, "7901;         0.007;"},  // no division by zero
      {"", 1000, "7901;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TFakeDecoderSource src;
    src.CalibFactor = c.factor;
    EXPECT_EQ(DecodeCalibrationReport(src, c.payload, ".ProcessBinData 7901: "), c.line);
  }
  TFakeDecoderSource src;
  src.Separator = ',';
  const std::string line = DecodeCalibrationReport(src, std::string(96, '\0') + HexBytes("00 00 03 E8"),
                                                   ".ProcessBinData 7901: ");
  EXPECT_EQ(line.size(), 5u + 24 * 15);
  EXPECT_EQ(line.substr(5, 15), "         0,000;");
  EXPECT_TRUE(src.Logged("TSourceItem[1].ProcessBinData 7901: ignore channel 25 =         1,000"));
}

TEST(FixedText, ScaledAndDouble) {
  EXPECT_EQ(FormatScaled(-5, 2, '.', 0), "-0.05");
  EXPECT_EQ(FormatScaled(12345, 2, ',', 8), "  123,45");
  std::string s;
  AppendFixedDouble(s, -0.0000001, 3, '.');
  EXPECT_EQ(s, "-0.000");
  s.clear();
  AppendFixedDouble(s, -1.9999999, 3, '.');
  EXPECT_EQ(s, "-2.000");
}

}  // namespace
}  // namespace qmx
