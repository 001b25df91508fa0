#include "sessions/store_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace qmx {
namespace {

std::string Reference(double v, int d) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, d);
  return std::string(buf, r.ptr);
}

std::string Field(double v, int d, int width) {
  std::string s;
  AppendFixedField(s, v, d, width, '.');
  return s;
}

// The text alone: a wide field without its leading blanks.
std::string Text(double v, int d) {
  const std::string s = Field(v, d, 80);
  return s.substr(s.find_first_not_of(' '));
}

TEST(StoreFormatTest, FixedFieldMatchesExactConversion) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> exp(-30, 60);
  for (int i = 0; i < 200000; ++i) {
    const double v = std::ldexp(mant(rng), exp(rng));
    const int d = static_cast<int>(rng() % 19);
    std::string want = Reference(v, d);
    ASSERT_EQ(Text(v, d), want) << v << " " << d;
  }
  // Exact ties round to even, as the reference does.
  for (double v : {0.5, 1.5, 2.5, 0.125, 0.375, -2.5, 1e-300, -0.0, 0.0, 4.9e-324, -2.2250738585072014e-308,
                   2.2250738585072009e-308})
    for (int d : {0, 1, 2})
      EXPECT_EQ(Text(v, d), Reference(v, d)) << v << " " << d;
}

TEST(StoreFormatTest, FieldRules) {
  struct Row {
    std::string text;
    int width;
    std::string field;
  };
  const Row rows[] = {
      {"  12.5", 6, "  12.5"},       // begins with a blank: kept
      {"12.5", 6, "  12.5"},         // right-aligned with a blank in front
      {"123456", 6, " 12345"},       // fills the width: a blank, then cut
      {std::string(26, '9'), 26, " " + std::string(25, '9')},
  };
  for (const auto& r : rows) {
    std::string s;
    AppendField(s, r.text, r.width);
    EXPECT_EQ(s, r.field) << r.text;
  }
  EXPECT_EQ(Field(10e6, 11, 22), "  10000000.00000000000");
  EXPECT_EQ(Field(std::nan(""), 11, 22), std::string(22, ' '));
  std::string c;
  AppendFixedField(c, 1.25, 2, 8, ',');
  EXPECT_EQ(c, "    1,25");
  EXPECT_EQ(SignedExponentText(2e-9, 8, 2, '.'), "+2.0000000E-09");
  EXPECT_EQ(SignedExponentText(-1.5e12, 8, 2, ','), "-1,5000000E+12");
  EXPECT_EQ(RightAligned(FixedPrecText(1.2345, 18, 5, '.'), 26), std::string(19, ' ') + "1.23450");
  double v = 0;
  EXPECT_TRUE(ParseStoreNumber(" +10000,5 ", v));
  EXPECT_EQ(v, 10000.5);
  for (const char* bad : {"", "1x", "nan", "inf", "1.2.3x", "--1"}) EXPECT_FALSE(ParseStoreNumber(bad, v)) << bad;
}

// from_chars on the text with a leading "+" dropped: what the reader matches.
bool ReferenceParse(std::string_view text, double& v) {
  size_t b = text.find_first_not_of(' ');
  size_t e = text.find_last_not_of(' ');
  if (b == std::string_view::npos) return false;
  std::string t(text.substr(b, e - b + 1));
  if (t[0] == '+') t.erase(0, 1);
  for (char& c : t)
    if (c == ',') c = '.';
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(v);
}

TEST(StoreFormatTest, ParseStoreNumberMatchesFromChars) {
  // Rounding edges: ties and near-ties past 2^53, 19 digits, tiny and signed zero.
  for (const char* text :
       {"0", "-0", "-0.000", "0.0", "1", "-1", "10000.000001234567", "  10000.000001234567", "9007199254740993",
        "9007199254740992.5", "9007199254740993.0", "18014398509481985", "9999999999999999999",
        "999999999999999999.9", "0.9999999999999999999", "0.0000000000000000001", "1.0000000000000000001",
        "0.30000000000000004", "0.1", "123456789012345678.9", "4503599627370497.5", "2.5", "-2.5",
        "+10000.25", "10000,25", "1e5", "1.5E-3", "00000000000000000001", "12345678901234567890",
        "1.", ".5", "-.5", "1..2", "1.2.3", "-", "+", "+-1", "1-", "1 2", "0x10", "nan", "inf"}) {
    double got = 42.0, want = 42.0;
    const bool ok = ParseStoreNumber(text, got);
    double dummy = 0;
    const bool refOk = std::string_view(text).find("+-") == std::string_view::npos && ReferenceParse(text, dummy);
    ASSERT_EQ(ok, refOk) << text;
    if (!ok) continue;
    ReferenceParse(text, want);
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << text;
    EXPECT_EQ(got, want) << text;
  }
  // Random plain decimals of up to 21 digits (beyond 19: the general reader).
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 21);
    std::string text = rng() % 2 ? "-" : "";
    const int point = static_cast<int>(rng() % static_cast<uint64_t>(digits));
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0) text += '.';
      // Mostly 9s and 0s now and then, for carries and long mantissas.
      const uint64_t r = rng() % 10;
      text += static_cast<char>('0' + (i % 3 == 0 ? (r < 5 ? 9 : 0) : r));
    }
    double got = 0, want = 0;
    ASSERT_TRUE(ParseStoreNumber(text, got)) << text;
    ASSERT_TRUE(ReferenceParse(text, want)) << text;
    ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << text;
  }
}

// Report fields: right-aligned in 26 characters (or just the number), up
// to 10 whole and 18 decimal digits, now and then a sign, and now and then
// a blank, a comma, a second point or another character inside. Each lies
// in a buffer of its own length, so a read past it shows under the address
// sanitizer.
TEST(StoreFormatTest, ParseStoreNumberMatchesFromCharsOnReportFields) {
  std::mt19937_64 rng(11);
  const char odd[] = {' ', ',', '.', '-', '+', 'e', 'x', '/', ':'};
  for (int i = 0; i < 300000; ++i) {
    std::string number = rng() % 8 == 0 ? "-" : (rng() % 16 == 0 ? "+" : "");
    const int whole = static_cast<int>(rng() % 11);  // 0: none
    const int decimals = static_cast<int>(rng() % 19);
    const auto digit = [&] { return static_cast<char>('0' + (i % 4 == 0 ? 9 * (rng() % 2) : rng() % 10)); };
    for (int d = 0; d < whole; ++d) number += digit();
    if (decimals > 0 || rng() % 8 == 0) number += '.';
    for (int d = 0; d < decimals; ++d) number += digit();
    if (rng() % 16 == 0 && !number.empty()) number[rng() % number.size()] = odd[rng() % sizeof odd];
    const size_t width = rng() % 4 == 0 ? number.size() : 26;
    const std::string field = std::string(width > number.size() ? width - number.size() : 0, ' ') + number;
    const auto buffer = std::make_unique<char[]>(field.size());
    std::memcpy(buffer.get(), field.data(), field.size());
    double got = 42.0, want = 42.0;
    const bool ok = ParseStoreNumber(std::string_view(buffer.get(), field.size()), got);
    const bool refOk = field.find("+-") == std::string::npos && field.find("++") == std::string::npos &&
                       ReferenceParse(field, want);
    ASSERT_EQ(ok, refOk) << '"' << field << '"';
    if (ok) {
      ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << '"' << field << '"';
    }
  }
}

}  // namespace
}  // namespace qmx
