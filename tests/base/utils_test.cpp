/*
 * Tests the general helpers: hex and number conversion, text splitting, time stamps, IPv4 texts,
 * report frames and locked files. Many tests run through a table of inputs and expected results,
 * and where two functions are opposites, the result is often converted back and compared. The
 * locale and the clock source belong to the whole process, so the tests that change them restore
 * them at their end.
 */
#include "base/utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>

#include "temp_dir.h"

namespace qmx {
namespace {

// Builds a string from byte values, so that zero bytes and values above 127 can be written
// plainly. Only the low eight bits of each number are kept.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(UtilsHex, HexTextsAndBack) {
  EXPECT_EQ(StringToHex(B({0x00, 0x0A, 0xFF, 0x7f})), "000AFF7F");
  EXPECT_EQ(StringToHex(""), "");
  const uint8_t arr[] = {0xBC, 0x01};
  EXPECT_EQ(BytesToHex(arr), "BC01");
  EXPECT_EQ(BytesToString(arr), B({0xBC, 0x01}));
  // A space follows each full group of two bytes but not the end of the text: six bytes give three
  // groups, and three bytes leave the short group "CC".
  EXPECT_EQ(StringToGroupedHex(B({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF})), "AABB CCDD EEFF");
  EXPECT_EQ(StringToGroupedHex(B({0xAA, 0xBB, 0xCC})), "AABB CC");
  EXPECT_EQ(StringToGroupedHex(B({0xAA, 0xBB})), "AABB");
  double one = 1.0;  // 3FF0000000000000, lowest byte first
  EXPECT_EQ(DoubleToHex(one), "000000000000F03F");

  struct Case {
    const char* hex;
    std::string bytes;
  } cases[] = {
      {"0aFF", B({0x0A, 0xFF})}, {"0aF", ""}, {"0G", ""}, {"", ""},
      {"00", B({0x00})},         {"zz", ""},  {"0a FF", ""},
  };
  // An odd number of digits or a character that is no hex digit, even a space, gives an empty
  // result and not a partial one. An empty input gives the same, so the result alone does not tell
  // the two cases apart.
  for (const auto& c : cases) {
    EXPECT_EQ(HexToBinary(c.hex), c.bytes) << c.hex;
    EXPECT_EQ(HexStrToBinary(c.hex), c.bytes) << c.hex;
  }
  // Round trip over every byte value.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(HexToBinary(StringToHex(all)), all);
}

// After the bytes 85 12, each following byte is shown as two asterisks, so eight letters give 16,
// while a closing 0D stays readable. A command cut short before its 0D is masked too. With other
// leading bytes, even the same two swapped, nothing is masked.
TEST(UtilsHex, CommandLogTextsMaskTheLoginToken) {
  // Bytes and letters are joined from two parts, because in one literal the letters A to F would
  // be read as more digits of the \x escape.
  const std::string login = B({0x85, 0x12}) + "AbCdEfGh" + B({0x0D});
  struct Case {
    std::string command, hex, text;
  } cases[] = {
      {login, "8512****************0D", std::string("\x85\x12****************\r")},
      {B({0x85, 0x12}) + "AbC", "8512******", std::string("\x85\x12******")},  // cut short
      {B({0x85, 0x13}) + "AbCd", "8513" + StringToHex("AbCd"), B({0x85, 0x13}) + "AbCd"},
      {B({0x12, 0x85}) + "AbCd", "1285" + StringToHex("AbCd"), B({0x12, 0x85}) + "AbCd"},
      {B({0x85}), "85", B({0x85})},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandLogHex(c.command), c.hex) << StringToHex(c.command);
    EXPECT_EQ(CommandLogText(c.command), c.text) << StringToHex(c.command);
  }
}

TEST(UtilsNumbers, ConversionsAreStrictAndRangeChecked) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0", true, 0},           {"-17", true, -17},       {"+5", true, 5},
      {"  42", true, 42},       {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},                   {"2147483648", false, 0},
      {"", false, 0},           {"-", false, 0},          {"12a", false, 0},
      {"1 ", false, 0},         {"0x10", false, 0},       {"1.5", false, 0},
  };
  // Leading blanks and a plus sign are accepted, trailing blanks are not. 2147483647 is the
  // largest value that fits, and one more is refused.
  for (const auto& c : cases) {
    int32_t v = -99;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    } else {
      EXPECT_THROW(StrToInt(c.text), EConvertError) << c.text;
    }
  }
  EXPECT_EQ(StrToInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(StrToInt64("9223372036854775807"), INT64_MAX);
  // Texts beyond 64 bits must not wrap around to small values.
  for (const char* big : {"9223372036854775808", "-9223372036854775809", "18446744073709551616",
                          "18446744073709551617", "-18446744073709551617", "99999999999999999999"}) {
    // 18446744073709551617 is 2^64 + 1 and would turn into 1 if the digits were added up without a
    // range check. The variable must also keep its old value when the call fails.
    int64_t v = -99;
    EXPECT_FALSE(TryStrToInt64(big, v)) << big;
    EXPECT_EQ(v, -99) << big;
    EXPECT_THROW(StrToInt64(big), EConvertError) << big;
  }
  try {
    StrToInt("abc");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_NE(std::string(e.what()).find("abc"), std::string::npos);
  }
}

TEST(UtilsNumbers, FloatTextRoundTripAndSeparators) {
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  comma.ThousandSeparator = '.';
  struct Case {
    double v;
    const char* dot;
  } cases[] = {
      {1.25, "1.25"},   {-0.5, "-0.5"},     {0, "0"},        {1e20, "1E20"},
      {1e-5, "1E-5"},   {123456789012345.0, "123456789012345"},
      {0.1, "0.1"},     {10000000.0, "10000000"},
  };
  for (const auto& c : cases) {
    // 1e20 takes the exponent form, while 123456789012345 is written out in full. Neither the form
    // nor the separator may change the value that is read back.
    EXPECT_EQ(FloatToStr(c.v), c.dot);
    EXPECT_DOUBLE_EQ(StrToFloat(FloatToStr(c.v)), c.v);
    const std::string withComma = FloatToStr(c.v, comma);
    EXPECT_EQ(withComma.find('.'), std::string::npos) << withComma;
    EXPECT_DOUBLE_EQ(StrToFloat(withComma, comma), c.v);
  }
  // NaN is not equal to itself, so isnan has to make the check.
  EXPECT_TRUE(std::isnan(StrToFloat(FloatToStr(std::nan("")))));
  EXPECT_EQ(StrToFloat(FloatToStr(-HUGE_VAL)), -HUGE_VAL);
  // The format's decimal separator only; no thousands separators.
  EXPECT_THROW(StrToFloat("1.5", comma), EConvertError);
  EXPECT_THROW(StrToFloat("1,234.5"), EConvertError);
  EXPECT_THROW(StrToFloat(""), EConvertError);
  EXPECT_THROW(StrToFloat("1e"), EConvertError);
  EXPECT_THROW(StrToFloat("nanx"), EConvertError);
  EXPECT_DOUBLE_EQ(StrToFloat(" .5 "), 0.5);
}

TEST(UtilsNumbers, IndependentOfProcessLocale) {
  // A locale with "," as decimal separator must not change any text.
  const char* prev = std::setlocale(LC_ALL, nullptr);
  // The next setlocale call may overwrite the text behind prev, so the name is copied before the
  // locale is changed.
  std::string saved = prev ? prev : "C";
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale";
  EXPECT_EQ(FloatToStr(1.25), "1.25");
  EXPECT_DOUBLE_EQ(StrToFloat("1.25"), 1.25);
  EXPECT_EQ(FloatToNumberText(1234.5), "1,234.50");
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(UtilsNumbers, GroupingAndNumberText) {
  struct G {
    int64_t v;
    char sep;
    const char* text;
  } groups[] = {
      {123, '.', "123"},
      {1234, '.', "1.234"},
      {1234567, ',', "1,234,567"},
      {0, ',', "0"},
      {123456789012345678, ',', "123,456,789,012,345,678"},
      {1234567890123456789, ',', "1234,567,890,123,456,789"},  // four digits first
  };
  // Groups are cut from the right. The last row has 19 digits, and its first digit joins the next
  // three instead of standing alone.
  for (const auto& g : groups) EXPECT_EQ(IntToStrGrouped(g.v, g.sep), g.text) << g.v;

  struct N {
    double v;
    const char* text;
  } numbers[] = {
      {0, "0.00"},
      {1234.5, "1,234.50"},
      {-1234567.891, "-1,234,567.89"},
      {12345678.915, "12,345,678.90"},  // 9 significant digits
      {0.004, "0.00"},
  };
  // 12345678.915 is first rounded to nine significant digits, 12345678.9, and then filled up to
  // two places, which gives .90 and not a form of .915.
  for (const auto& n : numbers) EXPECT_EQ(FloatToNumberText(n.v), n.text) << n.v;
}

TEST(UtilsNumbers, DecimalSeparatorNormalisation) {
  struct Case {
    const char* text;
    char wanted;
    const char* out;
  } cases[] = {
      {"1,25", '.', "1.25"},   {"1.25", ',', "1,25"},   {"1.25", '.', "1.25"},
      {".5", ',', ".5"},       {",5", '.', ",5"},       {"1.2.3", ',', "1,2,3"},
      {".5,3", '.', ".5.3"},   {"", '.', ""},           {"12", ',', "12"},
  };
  // The first character is left alone, as ".5" and ",5" show. After it, dots and commas both
  // become the wanted separator.
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeDecimalSeparator(c.text, c.wanted), c.out) << c.text;
    EXPECT_EQ(ReplaceDecimalSeparator(c.text, c.wanted), c.out) << c.text;
  }
  EXPECT_EQ(DecimalPlaces("12,345"), 3);
  EXPECT_EQ(DecimalPlaces("12"), 0);
  // Two digits follow the comma; counting from the dot would give four characters.
  EXPECT_EQ(DecimalPlaces("1.5,25"), 2);
  EXPECT_EQ(DecimalPlaces("3.125"), 3);
}

// Fixed notation as "%.*f" writes it (ties to even on the exact binary
// value), with the separator; FixedDecimalText only below 1e15 and up to 18
// decimals, FixedNotationText for every finite value.
TEST(UtilsNumbers, FixedNotationAsPrintf) {
  struct Case {
    double value;
    int32_t decimals;
    bool exact;  // within FixedDecimalText's range
  } cases[] = {
      {0.0, 3, true},         {-0.0, 2, true},          {0.125, 2, true},          {0.375, 2, true},
      {2.5, 0, true},         {-1.9999999, 3, true},    {-0.0000001, 3, true},     {123.456, 18, true},
      {5e-324, 18, true},     {999999999999999.9, 1, true}, {1e15, 2, false},     {-4503599627370497.0, 3, false},
      {1e20, 4, false},       {-1.7976931348623157e308, 2, false}, {0.1, 19, false}, {0.1, 30, false},
  };
  // snprintf supplies the expected text. 0.125 with two places becomes 0.12 and 0.375 becomes
  // 0.38, since ties go to the even digit. A negative value that rounds to zero keeps its sign, as
  // in -0.000.
  for (const auto& c : cases) {
    char expected[kFixedNotationBuffer];
    std::snprintf(expected, sizeof expected, "%.*f", c.decimals, c.value);
    for (const char sep : {'.', ','}) {
      std::string want = expected;
      // With 0 decimals the text has no point to replace.
      if (const auto dot = want.find('.'); dot != std::string::npos) want[dot] = sep;
      char buf[kFixedNotationBuffer];
      EXPECT_EQ(std::string(buf, FixedNotationText(buf, c.value, c.decimals, sep)), want) << c.value;
      char small[kFixedDecimalBuffer];
      // Outside its range FixedDecimalText yields an empty text, so a caller can notice this and
      // use FixedNotationText instead.
      EXPECT_EQ(std::string(small, FixedDecimalText(small, c.value, c.decimals, sep)), c.exact ? want : "")
          << c.value;
    }
  }
}

TEST(UtilsNumbers, ByteOrder) {
  EXPECT_EQ(SwapBytes32(0x11223344u), 0x44332211u);
  EXPECT_EQ(SwapBytes16(0x1122), 0x2211);
  EXPECT_EQ(WordToBytesBE(0xABCD), B({0xAB, 0xCD}));
  EXPECT_EQ(LongToBytesBE(0x01020304u), B({1, 2, 3, 4}));
}

TEST(UtilsNumbers, FieldReadersAndWritersRoundTrip) {
  // Several bytes have their top bit set. A reader that used them as signed char would spread ones
  // into the higher bytes: 0xF4 would become 0xFFFFFFF4.
  const std::string bytes = B({0x81, 0x02, 0x03, 0xF4, 0x05, 0x06, 0x07, 0x88});
  EXPECT_EQ(GetBE16(bytes.data()), 0x8102);
  EXPECT_EQ(GetBE32(bytes.data()), 0x810203F4u);
  EXPECT_EQ(GetLE16(bytes.data()), 0x0281);
  EXPECT_EQ(GetLE32(bytes.data() + 4), 0x88070605u);
  EXPECT_EQ(GetLE64(bytes.data()), 0x88070605F4030281ull);
  std::string out;
  AppendBE32(out, 0x810203F4u);
  AppendLE16(out, 0x0605);
  AppendLE16(out, 0x8807);
  EXPECT_EQ(out, bytes);
  out.clear();
  AppendLE32(out, 0xF4030281u);
  AppendLE32(out, 0x88070605u);
  EXPECT_EQ(out, bytes);
  out.clear();
  AppendLE64(out, 0x88070605F4030281ull);
  EXPECT_EQ(out, bytes);
  out.clear();
  // Compared exactly, because the bit pattern must survive without rounding.
  AppendDoubleLE(out, -1.5e-300);
  EXPECT_EQ(GetDoubleLE(out.data()), -1.5e-300);
}

TEST(UtilsNumbers, ParseWholeTakesTheWholeTextOnly) {
  struct Case {
    const char* text;
    int base;
    bool ok;
    uint32_t value;
  };
  const Case cases[] = {
      {"42", 10, true, 42},        {"0", 10, true, 0},      {"FFFFFFFF", 16, true, 0xFFFFFFFFu},
      {"ff", 16, true, 255},       {"", 10, false, 7},      {" 42", 10, false, 7},
      {"42 ", 10, false, 7},       {"+42", 10, false, 7},   {"-1", 10, false, 7},
      {"4x", 10, false, 7},        {"0x10", 16, false, 7},  {"4294967296", 10, false, 7},
  };
  for (const Case& c : cases) {
    // The 7 must still be there after a refusal. Unlike TryStrToInt, this parser takes no leading
    // blanks and no plus sign. 4294967296 is one more than 32 bits can hold.
    uint32_t v = 7;
    EXPECT_EQ(ParseWhole(c.text, v, c.base), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(UtilsText, TrimTextDropsBlanksAndControlCharacters) {
  // Blanks and control characters below them are cut at both ends, while the space between a and b
  // stays. 0x7F lies above the space in ASCII and is kept.
  EXPECT_EQ(TrimText(" \t\r\n a b \x01\x20"), "a b");
  EXPECT_EQ(TrimText("\x7F"), "\x7F");
  EXPECT_EQ(TrimText(" \t "), "");
  EXPECT_EQ(TrimTextLeft("\t a b \n"), "a b \n");
}

TEST(UtilsText, SplitAndWrap) {
  struct S {
    const char* text;
    const char* sep;
    std::vector<std::string> parts;
  } splits[] = {
      {"a,,b,", ",", {"a", "", "b"}},
      {"", ",", {}},
      {"abc", "", {"abc"}},
      {",a", ",", {"", "a"}},
      {"a::b::c", "::", {"a", "b", "c"}},
      {"a", ",", {"a"}},
  };
  // An empty part is kept at the start or in the middle, but not after a final separator, and an
  // empty text has no parts. With an empty separator the whole text is one part.
  for (const auto& s : splits) EXPECT_EQ(SplitString(s.text, s.sep), s.parts) << s.text;
  std::vector<std::string> list{"keep"};
  // This form adds to the list and does not clear it first.
  EXPECT_TRUE(SplitString("x;y", ";", list));
  EXPECT_EQ(list, (std::vector<std::string>{"keep", "x", "y"}));

  struct W {
    const char* text;
    int width;
    std::vector<std::string> lines;
  } wraps[] = {
      {"abcdefghijklmn", 10, {"abcdefghijklmn"}},
      {"aaa bbb ccc ddd", 10, {"aaa bbb", "ccc ddd"}},
      {"abcdefghijkl mn", 10, {"abcdefghijkl", "mn"}},
      {"short", 10, {"short"}},
      {"", 10, {}},
      {"a b", 0, {"a", "b"}},
  };
  // A line is filled while the next word still fits: "aaa bbb" has 7 characters, and " ccc" would
  // make 11. A word longer than the width is not cut but gets its own line, so width 0 puts each
  // word on a line by itself.
  for (const auto& w : wraps) {
    std::vector<std::string> out;
    WrapTextToLines(w.text, w.width, out);
    EXPECT_EQ(out, w.lines) << w.text;
  }
}

TEST(UtilsText, LineBreaksCharsColoursAndExe) {
  // CR and LF are replaced one by one, so a CRLF pair gives two blanks.
  EXPECT_EQ(ReplaceLineBreaks("a\r\nb\nc\rd", ' '), "a  b c d");
  EXPECT_EQ(RemoveChar("a-b--c", '-'), "abc");
  int x = 0;
  EXPECT_EQ(PointerToStr(&x), std::to_string(reinterpret_cast<uintptr_t>(&x)));

  struct C {
    int32_t colour;
    int32_t font;
  } colours[] = {
      {0x0000FF, 0xFFFFFF}, {0x00FFFF, 0},       {0x000000, 0xFFFFFF}, {0xFF80C0, 0xFFFFFF},
      {0xFFFFFF, 0},        {-16777201, 0},      {0x1E69D2, 0xFFFFFF}, {0x1E69D3, 0},
  };
  // The last two rows differ by one in the lowest byte and need opposite font colours, which fixes
  // the border of the choice at that point. The negative row is 0xFF00000F, with a high byte that
  // a plain 24-bit colour does not have.
  for (const auto& c : colours) {
    EXPECT_EQ(ContrastFontColor(c.colour), c.font) << c.colour;
    EXPECT_EQ(GetFontColor(c.colour), c.font);
  }
  const std::string exe = GetExeFileName();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(GetExeDirectory(), exe.substr(0, exe.rfind('/') + 1));
  EXPECT_EQ(GetExeDirectory().back(), '/');
}

TEST(UtilsTime, ArchiveStampsAndClockHelpers) {
  const TDateTime t = EncodeDateTime({2024, 1, 31, 14, 25, 1, 0});
  // Milliseconds are cut off and not rounded: in the second check, 999 of them must not turn
  // second 01 into 02.
  EXPECT_EQ(FormatArchiveTimeStamp(t), "20240131_142501");
  EXPECT_EQ(FormatArchiveTimeStamp(EncodeDateTime({2024, 1, 31, 14, 25, 1, 999})),
            "20240131_142501");
  EXPECT_DOUBLE_EQ(ParseArchiveTimeStamp("20240131_142501"), t);
  EXPECT_DOUBLE_EQ(ParseArchiveTimeStamp("20240229_000000"),
                   EncodeDateTime({2024, 2, 29, 0, 0, 0, 0}));

  const char* bad[] = {"2024013_142501", "20240131_14250", "20240131_1425011", "20240131-142501",
                       "2024a131_142501", "20240230_142501", "20230229_000000",
                       "20241301_000000", "20240131_246000", "20240131_+14250", ""};
  // Some rows have a wrong length or separator. Others have the right shape but no real date or
  // time: 2023 has no 29 February, and there is no month 13 or hour 24. In "+14250" the sign fills
  // up the length, so each place must be checked for a digit. The error text repeats the input.
  for (const char* b : bad) {
    try {
      ParseArchiveTimeStamp(b);
      ADD_FAILURE() << b;
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid archiv data time string: ") + b);
    }
  }

  const TDateTime sample = EncodeDateTime({2024, 1, 31, 14, 25, 1, 678});
  // Setting the minutes also clears seconds and milliseconds, and setting the seconds clears the
  // milliseconds.
  EXPECT_DOUBLE_EQ(SetTimeMinutes(sample, 0), EncodeDateTime({2024, 1, 31, 14, 0, 0, 0}));
  EXPECT_DOUBLE_EQ(SetTimeSeconds(sample, 0), EncodeDateTime({2024, 1, 31, 14, 25, 0, 0}));

  // The lambda refers to the local sample, so the source has to be reset before the test returns.
  // Until then the clock stands still, which makes exact comparisons possible.
  SetNowDateTimeSource([&] { return sample; });
  EXPECT_DOUBLE_EQ(NowWholeSeconds(), EncodeDateTime({2024, 1, 31, 14, 25, 1, 0}));
  const TSystemTime st = GetLocalSystemTime();
  EXPECT_EQ(st.wYear, 2024);
  EXPECT_EQ(st.wMonth, 1);
  EXPECT_EQ(st.wDay, 31);
  // The count of weekdays starts with Sunday as 0.
  EXPECT_EQ(st.wDayOfWeek, 3);  // a Wednesday
  EXPECT_EQ(st.wHour, 14);
  EXPECT_EQ(st.wMinute, 25);
  EXPECT_EQ(st.wSecond, 1);
  EXPECT_EQ(st.wMilliseconds, 678);
  SetNowDateTimeSource({});
}

TEST(UtilsIPv4, TextsAndValidation) {
  EXPECT_EQ(IPv4ToStr(0xC0A80101u), "192.168.1.1");
  EXPECT_EQ(IPv4ToStr(0), "0.0.0.0");
  EXPECT_EQ(StrToIPv4Bytes("192.168.1.1"), B({192, 168, 1, 1}));
  // A part above 255 is not refused here but keeps its low byte, so 300 gives 44. IsValidIPv4
  // below is the strict check.
  EXPECT_EQ(StrToIPv4Bytes("1.2.3.300"), B({1, 2, 3, 300 & 0xFF}));
  // Too few parts give an empty result, while a part that is no number throws. "1.2.3." throws
  // because its fourth part exists but is empty.
  EXPECT_EQ(StrToIPv4Bytes("1.2.3"), "");
  EXPECT_EQ(StrToIPv4Bytes(""), "");
  EXPECT_THROW(StrToIPv4Bytes("1.x.3.4"), EConvertError);
  EXPECT_THROW(StrToIPv4Bytes("1.2.3."), EConvertError);
  EXPECT_EQ(IPv4BytesToStr(B({10, 0, 0, 255})), "10.0.0.255");
  EXPECT_EQ(IPv4BytesToStr(B({10, 0, 0})), "");

  struct T {
    const char* text;
    bool byte, port;
  } numbers[] = {
      {"0", true, true},     {"255", true, true},    {"256", false, true},
      {"0080", true, true},  {"65535", false, true}, {"65536", false, false},
      {"-5", false, false},  {"+5", false, false},   {"", false, false},
      {" 5", false, false},  {"5a", false, false},   {"99999999999999999999", false, false},
  };
  // Only digits are accepted, so a sign or a blank is refused, but leading zeros do not matter:
  // "0080" is 80. The row with 20 digits must not wrap round into the valid range.
  for (const auto& n : numbers) {
    EXPECT_EQ(IsByteText(n.text), n.byte) << n.text;
    EXPECT_EQ(IsPortText(n.text), n.port) << n.text;
  }

  struct A {
    const char* text;
    bool valid;
  } addresses[] = {
      {"10.0.0.1", true},   {"  10.0.0.1 ", true}, {"010.0.0.1", true},   {"10.0.0", false},
      {"10.0.0.256", false}, {"10..0.1", false},   {"10.0.0.1.5", false}, {"10.0.0.-1", false},
      {"a.b.c.d", false},   {"", false},           {"1.2.3.4 5", false},  {".1.2.3", false},
  };
  for (const auto& a : addresses) EXPECT_EQ(IsValidIPv4(a.text), a.valid) << a.text;

  struct P {
    const char* text;
    bool valid;
  } ports[] = {
      {"10.0.0.1:8080", true}, {"10.0.0.1", false},       {"10.0.0.1:", false},
      {"10.0.0.1:-5", false},  {"10.0.0.1:65536", false}, {"10.0.0.1:0080", true},
      {"10.0.0:80", false},    {"10.0.0.1:80:1", false},
  };
  for (const auto& p : ports) EXPECT_EQ(IsValidIPv4Port(p.text), p.valid) << p.text;
}

TEST(UtilsFeature, FeatureWordBits) {
  // The bits 0x2000 and 0x0001 both have to be set; either one alone is not enough.
  EXPECT_TRUE(IsQMRDevice(0x2001));
  EXPECT_TRUE(IsQMRDevice(0xFFFF));
  EXPECT_FALSE(IsQMRDevice(0x2000));
  EXPECT_FALSE(IsQMRDevice(0x0001));
  EXPECT_TRUE(HasOptionS(0x0004));
  // 0xFFFB has each of the 16 bits set except 0x0004.
  EXPECT_FALSE(HasOptionS(0xFFFB));
}

// A frame holds the number of escaped bytes, a length of payload plus 2, the payload, a checksum
// and the end byte BF. Before escaping, length, payload and checksum add up to 0 in the low byte:
// 04 + 70 + 01 + 8B is 0x100. A payload or checksum byte from BC to BF is sent as BC followed by
// the byte plus 4, so BD becomes BC C1.
TEST(UtilsFrames, EncodeReportFrameVectors) {
  struct Case {
    std::string report;
    std::string frame;
  } cases[] = {
      {B({0x70, 0x01}), B({0x00, 0x04, 0x70, 0x01, 0x8B, 0xBF})},
      // checksum $BD is escaped: one replacement counted in the first byte
      {B({0x70, 0xCF}), B({0x01, 0x04, 0x70, 0xCF, 0xBC, 0xC1, 0xBF})},
      // every escapable byte in the payload
      {B({0xBC, 0xBD, 0xBE, 0xBF}),
       B({0x04, 0x06, 0xBC, 0xC0, 0xBC, 0xC1, 0xBC, 0xC2, 0xBC, 0xC3, 0x04, 0xBF})},
      {"", B({0x00, 0x02, 0xFE, 0xBF})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringToHex(EncodeReportFrame(c.report)), StringToHex(c.frame))
        << StringToHex(c.report);
  }
  // The code 7021 is followed by the low three bytes of the number, highest first.
  EXPECT_EQ(Make7021ReportFrame(0x00ABCDEF),
            EncodeReportFrame(B({0x70, 0x21, 0xAB, 0xCD, 0xEF})));
  const std::string lost = MakeFramesLostReportFrame();
  EXPECT_EQ(lost, EncodeReportFrame(B({0x7F, 0x21}) + "Read error on USB. USB frames lost"));
  // The text has 34 characters, and the two code bytes make it 36.
  EXPECT_EQ(static_cast<uint8_t>(lost[1]), 38);  // length byte: 36 + 2
}

// Builds a report from four leading bytes, the code with its high byte first, a count byte and the
// values as raw eight-byte doubles. A count of 0 or more replaces the true number of values, so a
// test can make count and data disagree.
std::string DemoReport(uint16_t code, std::initializer_list<double> values, int count = -1) {
  std::string r = B({0x01, 0x02, 0x03, 0x04, code >> 8, code & 0xFF});
  r.push_back(static_cast<char>(count < 0 ? static_cast<int>(values.size()) : count));
  for (double v : values) {
    char b[8];
    std::memcpy(b, &v, 8);
    r.append(b, 8);
  }
  return r;
}

TEST(UtilsFrames, BinaryDemoReportTexts) {
  EXPECT_EQ(BinaryMeasurementReportText(DemoReport(0x7100, {1.5, -2.0})), "7100; 1.5; -2");
  EXPECT_EQ(BinaryMeasurementReportText(DemoReport(0x71AB, {})), "71AB");
  // A count larger than the data reads only what is there.
  EXPECT_EQ(BinaryMeasurementReportText(DemoReport(0x7100, {3.0}, 200)), "7100; 3");
  EXPECT_EQ(BinaryMeasurementReportText("abc"), "");

  struct M {
    uint16_t code;
    std::string payload;
    const char* text;
  } messages[] = {
      {0x7001, "Hello", "7001Hello"},
      {0x7015, B({0x00, 0x01, 0x00, 0x02}), "7015; 65538"},
      {0x7015, B({0xFF, 0xFF, 0xFF, 0xFF, 0x99}), "7015; 4294967295"},
      {0x7020, B({0xAB, 0x0C}), "7020; AB0C"},
      {0x7F00, B({0x01, 0xFE}), "7F00; 01FE"},
      {0x7015, B({0x01}), "7015; 01"},  // too short for the number
  };
  // The payload starts at byte 7, and the code decides its form. 7001 is shown as text, 7015 as a
  // number from four bytes, highest first (00 01 00 02 is 65536 + 2), and the other codes here as
  // hex. The fifth byte 0x99 is ignored.
  for (const auto& m : messages) {
    std::string r = B({0, 0, 0, 0, m.code >> 8, m.code & 0xFF, 0}) + m.payload;
    EXPECT_EQ(BinaryMessageReportText(r), m.text);
  }
  EXPECT_EQ(BinaryMessageReportText(B({1, 2, 3})), "");
}

TEST(UtilsTables, ChannelItems) {
  ASSERT_EQ(ChannelItems.size(), 24u);
  for (int i = 0; i < 24; ++i) {
    const TZT_ChannelItem* item = ChannelItemAt(i);
    ASSERT_NE(item, nullptr);
    // The codes for 0 to 11 are one character counted on from '0', so 10 is ':' and 11 is ';'.
    // From 12 on, the code is '?' followed by the index as a raw byte.
    if (i <= 11) {
      EXPECT_EQ(item->CodeText(), std::string(1, static_cast<char>('0' + i)));
    } else {
      const std::string code{'?', static_cast<char>(i)};
      EXPECT_EQ(item->CodeText(), code);
    }
    if (i >= 3) {
      EXPECT_EQ(item->Name, "#1...#" + std::to_string(i));
    }
  }
  EXPECT_EQ(ChannelItems[0].Name, "    all");
  EXPECT_EQ(ChannelItems[1].Name, "#1 only");
  EXPECT_EQ(ChannelItems[2].Name, "#1 , #2");
  EXPECT_EQ(ChannelItemAt(-1), nullptr);
  EXPECT_EQ(ChannelItemAt(24), nullptr);
}

}  // namespace
}  // namespace qmx

namespace qmx {
namespace {

TEST(UtilsText, AsciiCaseMappingLeavesOtherBytes) {
  const struct {
    char in, upper, lower;
  } cases[] = {{'a', 'A', 'a'}, {'Z', 'Z', 'z'}, {'@', '@', '@'}, {'[', '[', '['},
               {'`', '`', '`'}, {'{', '{', '{'}, {'\xE4', '\xE4', '\xE4'}, {'\xC4', '\xC4', '\xC4'}};
  // '@', '[', '`' and '{' are the direct neighbours of the two letter ranges. E4 and C4 differ by
  // 0x20 like a pair of ASCII letters, but lie outside ASCII and must stay as they are.
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiUpper(c.in), c.upper) << int(uint8_t(c.in));
    EXPECT_EQ(AsciiLower(c.in), c.lower) << int(uint8_t(c.in));
  }
}

}  // namespace
}  // namespace qmx

namespace qmx {
namespace {

// Whether another writer could take the file's advisory lock now.
bool OtherWriterCanLock(const std::string& name) {
  // A flock belongs to the opened file and not to the process, so this second open conflicts with
  // a lock held by the same test. LOCK_NB makes the call return instead of waiting, and a lock it
  // does get ends with the close below. A file that cannot be opened counts as not lockable.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return locked;
}

TEST(UtilsFiles, LockedAppendShutsOutOtherWritersButNotReaders) {
  const test::TTempDir tmp;
  const std::string dir = tmp.Dir();
  const std::string name = dir + "/data.txt";
  std::string why;
  std::FILE* f = OpenLockedForAppend(name, why);
  ASSERT_NE(f, nullptr) << why;
  EXPECT_EQ(why, "");
  ASSERT_GE(std::fputs("one\n", f), 0);
  // The reader below has its own stream and sees only what has left the buffer of this one.
  std::fflush(f);
  EXPECT_FALSE(OtherWriterCanLock(name));
  std::string second;
  EXPECT_EQ(OpenLockedForAppend(name, second), nullptr) << "a second writer, even in this process";
  EXPECT_EQ(second, "file is in use by another writer");
  std::ifstream in(name);
  std::string line;
  EXPECT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "one") << "readers are not shut out";
  std::fclose(f);
  EXPECT_TRUE(OtherWriterCanLock(name)) << "closing ends the lock";
  // A reopened file appends.
  f = OpenLockedForAppend(name, why);
  ASSERT_NE(f, nullptr) << why;
  std::fputs("two\n", f);
  std::fclose(f);
  std::ifstream again(name);
  std::stringstream all;
  all << again.rdbuf();
  EXPECT_EQ(all.str(), "one\ntwo\n");
  // A missing directory is not created; the call fails and gives its reason in why.
  EXPECT_EQ(OpenLockedForAppend(std::string(dir) + "/missing/x.txt", why), nullptr);
  EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace qmx
