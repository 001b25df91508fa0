/*
 * Tests a time held as an Int64 whole part and a double fraction, which keeps digits that a single
 * double would lose, and the millisecond tick helpers. Normalising gives both parts the same sign
 * and a fraction below one in size; adding, dividing and formatting rest on that form, while
 * subtracting leaves it to the caller. Tables fix the rules and the edge cases, and random values
 * from fixed seeds are compared with snprintf and strtod, so that a failure can be repeated.
 */
#include "base/hirestime.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/utils.h"

namespace qmx {
namespace {

TEST(HiResTime, NormalizeTable) {
  struct Case {
    int64_t w;
    double f;
    int64_t whole;
    double fraction;
  };
  // The value stays the same while the signs are made to agree: 2 and -3.5 make -1.5, given as -1
  // and -0.5. With a whole part of 0 the sign lives in the fraction alone. In the last case a
  // double holding the sum would lose the 0.5.
  const Case cases[] = {
      {5, -0.25, 4, 0.75},   {-5, 0.25, -4, -0.75}, {0, 1.5, 1, 0.5},    {2, -3.5, -1, -0.5},
      {0, -0.5, 0, -0.5},    {0, 0.0, 0, 0.0},      {-3, -2.5, -5, -0.5}, {1, -0.5, 0, 0.5},
      // whole-numbered fractions give no fraction of +-1
      {5, -1.0, 4, 0.0},     {-5, 2.0, -3, 0.0},    {1, -1.0, 0, 0.0},
      {1'000'000'000'000'000'000, 0.5, 1'000'000'000'000'000'000, 0.5},
  };
  for (const auto& c : cases) {
    const THiResTime r = HiResTimeNormalize(c.w, c.f);
    EXPECT_EQ(r.Whole, c.whole) << c.w << " " << c.f;
    EXPECT_DOUBLE_EQ(r.Fraction, c.fraction) << c.w << " " << c.f;
    EXPECT_LT(std::fabs(r.Fraction), 1.0);
  }
}

// A fraction whose whole units cannot fit an Int64 leaves the whole part alone, and NaN stays in
// the fraction. The formatted text keeps its 26 characters even then.
TEST(HiResTime, NonFiniteFractionDoesNotCrash) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(HiResTimeNormalize(3, inf).Whole, 3);
  EXPECT_TRUE(std::isnan(HiResTimeNormalize(3, std::nan("")).Fraction));
  EXPECT_EQ(HiResTimeNormalize(3, 1e300).Whole, 3);
  (void)HiResTimeDivide({7, 0.5}, 0.0L);
  EXPECT_EQ(FormatHiResTime({0, std::nan("")}, 3).size(), 26u);
}

// Add normalises its result: 1.75 and 2.5 give 3 and 1.25, which becomes 4 and 0.25. Sub works
// part by part, so 1.25 less 0.75 stays 1 and -0.5, and a caller needing matching signs must
// normalise it.
TEST(HiResTime, Arithmetic) {
  EXPECT_EQ(HiResTimeAdd({1, 0.75}, {2, 0.5}), (THiResTime{4, 0.25}));
  EXPECT_EQ(HiResTimeAdd({-1, -0.75}, {3, 0.5}), (THiResTime{1, 0.75}));
  EXPECT_EQ(HiResTimeSub({1, 0.25}, {0, 0.75}), (THiResTime{1, -0.5}));  // not normalised
  EXPECT_EQ(HiResTimeDivide({10, 0.5}, 4.0L), (THiResTime{2, 0.625}));
  EXPECT_EQ(HiResTimeDivide({-7, -0.5}, 2.0L), (THiResTime{-3, -0.75}));
  // Beyond double precision the whole part stays exact.
  const int64_t big = 300'000'000'000'000'001;
  EXPECT_EQ(HiResTimeDivide({big, 0.25}, 1.0L), (THiResTime{big, 0.25}));
  EXPECT_EQ(HiResTimeAdd({big, 0.5}, {0, 0.75}), (THiResTime{big + 1, 0.25}));
}

// Whole parts read from device texts may sit at the ends of the Int64 range;
// arithmetic there must stay defined (the sanitizers abort on overflow).
TEST(HiResTime, EndsOfTheRangeStayDefined) {
  // Where the whole part would pass the end of the range, the fraction alone is checked; callers
  // get no promise here about the whole part.
  EXPECT_DOUBLE_EQ(HiResTimeNormalize(INT64_MAX, 1.5).Fraction, 0.5);
  EXPECT_DOUBLE_EQ(HiResTimeNormalize(INT64_MIN, -1.5).Fraction, -0.5);
  EXPECT_DOUBLE_EQ(HiResTimeNormalize(INT64_MIN, 0.25).Fraction, -0.75);
  EXPECT_LT(std::fabs(HiResTimeAdd({INT64_MAX, 0.5}, {1, 0.75}).Fraction), 1.0);
  EXPECT_DOUBLE_EQ(HiResTimeSub({INT64_MIN, 0.0}, {1, 0.25}).Fraction, -0.25);
  struct Case {
    THiResTime v;
    std::string text;
  };
  // 0.9999 rounds to 1.000 with three decimals. At the very ends the carry has nowhere to go, so
  // the whole part stays and the decimals show 000; one below the maximum it carries as usual.
  const Case cases[] = {
      {{INT64_MAX, 0.9999}, "   9223372036854775807.000"},
      {{INT64_MIN, -0.9999}, "  -9223372036854775808.000"},
      {{INT64_MAX - 1, 0.9999}, "   9223372036854775807.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHiResTime(c.v, 3), c.text) << c.v.Whole;
}

// A double is split towards zero, so -2.75 gives -2 and -0.75, not -3 and 0.25. The text form
// writes both parts with their own signs. The zero test is exact and has no tolerance, as 1e-300
// shows.
TEST(HiResTime, Conversions) {
  EXPECT_EQ(HiResTimeFromDouble(-2.75), (THiResTime{-2, -0.75}));
  EXPECT_EQ(HiResTimeFromDouble(12.5), (THiResTime{12, 0.5}));
  EXPECT_DOUBLE_EQ(HiResTimeToDouble({12, 0.5}), 12.5);
  EXPECT_EQ(HiResTimeToExtended({3, 0.25}), 3.25L);
  EXPECT_EQ(HiResTimeToText({123, 0.456}), "123 0.456");
  EXPECT_EQ(HiResTimeToText({-4, -0.5}), "-4 -0.5");
  THiResTime v{5, 0.5};
  EXPECT_FALSE(HiResTimeIsZero(v));
  HiResTimeClear(v);
  EXPECT_TRUE(HiResTimeIsZero(v));
  EXPECT_FALSE(HiResTimeIsZero({0, 1e-300}));
}

TEST(HiResTime, TextMatchesPrintfForm) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 100000; ++i) {
    const uint64_t bits = rng();
    // Any bit pattern may come up as the fraction, so infinities, NaN and denormal values are
    // allowed for, and neither part is normalised before it is written.
    const THiResTime v{static_cast<int64_t>(rng()), std::bit_cast<double>(bits)};
    char want[96];
    std::snprintf(want, sizeof want, "%lld %.15g", static_cast<long long>(v.Whole), v.Fraction);
    ASSERT_EQ(HiResTimeToText(v), want) << bits;
  }
  // 1e-4 and 1e-5 lie on either side of the point where %g changes to an exponent: "0.0001", but
  // "1e-05".
  for (double f : {0.0, -0.0, 1e-5, 1e-4, 0.1, 5e-324, 0.999999999999999, std::nan(""),
                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    char want[96];
    std::snprintf(want, sizeof want, "7 %.15g", f);
    EXPECT_EQ(HiResTimeToText({7, f}), want) << f;
  }
}

TEST(HiResTime, StrToHiResTimeTable) {
  struct Case {
    const char* text;
    int64_t whole;
    double fraction;
    int32_t decimals;
  };
  // Point and comma both separate, and outer blanks are ignored. The decimals are the digits as
  // written, so "123.4560" counts 4 and "12." counts 0. "-0,5" has its sign in the fraction, as a
  // whole part of 0 cannot carry one.
  const Case cases[] = {
      {"123.4560", 123, 0.456, 4}, {"-0,5", 0, -0.5, 1},      {"7.25", 7, 0.25, 2},
      {"-12.5", -12, -0.5, 1},     {"12.", 12, 0.0, 0},       {"+3.5", 3, 0.5, 1},
      {"1234567890123456789.123456789", 1234567890123456789, 0.123456789, 9},
      {"+0.5", 0, 0.5, 1},         {"-0.5", 0, -0.5, 1},      {" -1.6 ", -1, -0.6, 1},
  };
  for (const auto& c : cases) {
    int32_t decimals = -1;
    const THiResTime v = StrToHiResTime(c.text, decimals);
    EXPECT_EQ(v.Whole, c.whole) << c.text;
    EXPECT_DOUBLE_EQ(v.Fraction, c.fraction) << c.text;
    EXPECT_EQ(decimals, c.decimals) << c.text;
  }
  // A separator and at least one digit before it are required, an exponent is refused, and a whole
  // part beyond Int64 is an error and is not clipped.
  for (const char* bad : {"123", "", ".5", "-.5", "abc.5", "1.2.3", "1.5e3", "1x.5", "99999999999999999999.1",
                          // one sign only
                          "+-1.6", "-+1.6", "++1.6", "--1.6", "+-0.5", "+-.5", "+.5", "+", "-", "+ 1.6", "- 1.6",
                          "1.-6", "1.+6"}) {
    int32_t decimals = 0;
    EXPECT_THROW(StrToHiResTime(bad, decimals), EConvertError) << bad;
  }
}

// The fraction is the correctly rounded value of "0.<digits>", for every
// number of digits.
TEST(HiResTime, StrToHiResTimeFractionIsCorrectlyRounded) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 100000; ++i) {
    // Up to 22 digits, more than a double can hold, so a parser that rounds at several steps would
    // differ from strtod in the last bit. The comparison is exact for that reason.
    const size_t n = 1 + rng() % 22;
    std::string digits;
    for (size_t j = 0; j < n; ++j) digits.push_back(static_cast<char>('0' + rng() % 10));
    const std::string text = (i % 2 ? "-17." : "42,") + digits;
    int32_t decimals = 0;
    const THiResTime v = StrToHiResTime(text, decimals);
    const double want = std::strtod(("0." + digits).c_str(), nullptr);
    ASSERT_EQ(v.Fraction, i % 2 ? -want : want) << text;
    ASSERT_EQ(decimals, static_cast<int32_t>(n)) << text;
  }
}

TEST(HiResTime, FormatTable) {
  struct Case {
    THiResTime v;
    int32_t decimals;
    char sep;
    std::string text;
  };
  const std::string b20(20, ' ');
  // The text is 26 characters wide: the whole part right-aligned in 25 - N, the separator, then N
  // decimals. For N = 3 that is 22 + 1 + 3. A value between -1 and 0 still shows its minus, right
  // before the 0.
  const Case cases[] = {
      {{0, -0.5}, 3, '.', b20 + "-0.500"},
      {{42, 0.125}, 3, '.', b20 + "42.125"},
      {{-3, -0.25}, 3, '.', b20 + "-3.250"},
      {{5, -0.25}, 2, '.', std::string(22, ' ') + "4.75"},  // normalised first
      {{7, 0.25}, 6, ',', std::string(18, ' ') + "7,250000"},
      // rounding to a whole unit carries into the whole part
      {{0, 0.9996}, 3, '.', std::string(21, ' ') + "1.000"},
      {{9, 0.99996}, 4, '.', std::string(19, ' ') + "10.0000"},
      {{-3, -0.9996}, 3, '.', b20 + "-4.000"},
      {{0, -0.9996}, 3, '.', b20 + "-1.000"},
      {{12, 0.4}, 0, '.', std::string(23, ' ') + "12."},
      {{12, 0.6}, 0, '.', std::string(23, ' ') + "13."},
      {{INT64_MAX, 0.5}, 6, '.', "9223372036854775807.500000"},
  };
  for (const auto& c : cases) {
    const std::string text = FormatHiResTime(c.v, c.decimals, c.sep);
    EXPECT_EQ(text, c.text) << c.v.Whole << " " << c.v.Fraction << " N=" << c.decimals;
    EXPECT_LE(text.size(), 26u);
  }
  // Whole part wider than its field: cut to 26 characters.
  EXPECT_EQ(FormatHiResTime({INT64_MAX, 0.5}, 15), "9223372036854775807.500000");
  // Separator column for every decimal count in use.
  for (int n = 1; n <= 12; ++n) {
    const std::string text = FormatHiResTime({123, 0.5}, n);
    ASSERT_EQ(text.size(), 26u) << n;
    // With 3 decimals the separator is at index 22, whatever the length of the whole part.
    EXPECT_EQ(text[static_cast<size_t>(26 - n - 1)], '.') << n;
  }
}

// The text from "%.*f" of the fraction, as printf rounds it (half to even
// on the exact binary value), for every decimal count and random values.
TEST(HiResTime, FormatMatchesPrintfRounding) {
  // Builds the expected text by a separate route: normalise, let printf round the fraction, then
  // put the whole part in front.
  const auto reference = [](THiResTime v, int n) {
    v = HiResTimeNormalize(v.Whole, v.Fraction);
    char frac[128];
    std::snprintf(frac, sizeof frac, "%.*f", n, v.Fraction);
    std::string f = frac;
    const std::string intPart = f.substr(0, f.find('.'));
    // The fraction was rounded up to a full unit: 0.9996 with three decimals prints "1.000". The
    // unit moves to the whole part and the decimals are printed again as zeros. Clearing the
    // fraction also keeps the sign step below from acting.
    if (intPart == "1" || intPart == "-1") {
      v.Whole += intPart == "1" ? 1 : -1;
      v.Fraction = 0.0;
      std::snprintf(frac, sizeof frac, "%.*f", n, 0.0);
      f = frac;
    }
    char whole[64];
    std::snprintf(whole, sizeof whole, "%*lld", 25 - n, static_cast<long long>(v.Whole));
    std::string out = std::string(whole) + ',' + (n > 0 ? f.substr(f.find('.') + 1) : std::string());
    // The column left of the single 0 of the whole part: for n = 3 the 0 is at index 21 and the
    // sign at 20. For n = 24 the subtraction wraps to a huge value, and the size check below then
    // leaves the sign out.
    const size_t sign = static_cast<size_t>(24 - n) - 1;
    if (v.Whole == 0 && v.Fraction < 0 && sign < out.size()) out[sign] = '-';
    return out.substr(0, 26);
  };
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> frac(-1.0, 1.0);
  std::uniform_int_distribution<int> scale(0, 60);
  std::uniform_int_distribution<int64_t> whole(-2'000'000, 2'000'000);
  for (int i = 0; i < 100000; ++i) {
    // Scaling by up to 2^-60 brings in very small fractions, and the two parts may differ in sign,
    // so normalising is tested as well. With many decimals the whole part outgrows its field and
    // the cut to 26 characters is covered.
    const THiResTime v{whole(rng), std::ldexp(frac(rng), -scale(rng))};
    const int n = static_cast<int>(rng() % 25);
    ASSERT_EQ(FormatHiResTime(v, n, ','), reference(v, n)) << v.Whole << " " << v.Fraction << " N=" << n;
  }
  // Exact ties, values next to a carry, tiny and signed-zero fractions.
  const THiResTime edges[] = {{3, 0.125},  {3, 0.375},     {-3, -0.125}, {0, -0.375},  {7, 0.5},
                              {0, 0.9995}, {0, -0.99995},  {2, 1e-300},  {0, -1e-300}, {5, -0.0},
                              {0, 0.0},    {-1, -0.999999999999}};
  // Ties go to the even digit: with two decimals 0.125 gives 12 and 0.375 gives 38.
  for (const auto& v : edges)
    for (int n = 0; n <= 24; ++n)
      EXPECT_EQ(FormatHiResTime(v, n, ','), reference(v, n)) << v.Whole << " " << v.Fraction << " N=" << n;
}

TEST(Ticks, TickDiffTable) {
  struct Case {
    TTicks from, to, diff;
  };
  // An end below the start is taken as a 32-bit counter that wrapped once, so 2^32 is added: from
  // 10 to 4 gives 2^32 - 6. When the end is not below the start the plain 64-bit difference
  // stands, even beyond 2^32.
  const Case cases[] = {
      {10, 4, (TTicks{1} << 32) - 6},
      {4, 10, 6},
      {7, 7, 0},
      {0xFFFFFFF0u, 0x10, 0x20},
      {0, 0x1'0000'0005, 0x1'0000'0005},
  };
  for (const auto& c : cases) EXPECT_EQ(TickDiff(c.from, c.to), c.diff) << c.from << " " << c.to;
}

TEST(Ticks, InjectedSource) {
  TTicks now = 1000;
  // The source refers to the local variable, so it has to be removed before the test ends. Passing
  // an empty function brings back the real clock, which the last checks then read.
  SetTickSource([&now] { return now; });
  EXPECT_EQ(GetTickCountMs(), 1000u);
  const TTicks start = GetTickCountMs();
  now += 250;
  EXPECT_EQ(TicksSince(start), 250u);
  SetTickSource({});
  const TTicks a = GetTickCountMs();
  const TTicks b = GetTickCountMs();
  EXPECT_GE(b, a);  // monotonic
  EXPECT_LT(TicksSince(a), 60'000u);
}

}  // namespace
}  // namespace qmx
