#include "base/datetime_pattern.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace qmx {
namespace {

const char* const kPatterns[] = {"YYMMDD HHNNSS.ZZZ", "YYMMDD HHNNSS,ZZZ", "hh:mm:ss.zzz", "h:n:s.z", "zzz-z-ss",
                                 "YYYYMMDD_HHmmss", "\"at\" hh 'h' zz", "", "dd.mm.yyyy"};

// A kept pattern writes what the one-shot formatting writes, for values in
// one second, across seconds, days and years, backwards and far apart.
TEST(DateTimePatternTest, KeptPatternMatchesOneShotFormatting) {
  const TDateTime start = EncodeDateTime({2026, 12, 31, 23, 59, 58, 990});
  const double ms = 1.0 / double(kMsPerDay);
  struct Step {
    double first;  // offset from start in ms
    double step;   // ms
    int count;
  };
  const Step steps[] = {{0, 1, 2500}, {0, 7, 600}, {0, 999, 40}, {3000, -1, 1500}, {0, 86'400'000.0 / 3, 10},
                        {-5e10, 1e9, 50}};
  for (const char* pattern : kPatterns) {
    TDateTimePattern kept(pattern);
    EXPECT_EQ(kept.Pattern(), pattern);
    for (const auto& s : steps) {
      for (int i = 0; i < s.count; ++i) {
        const TDateTime t = start + (s.first + s.step * i) * ms;
        std::string out = "x";
        kept.AppendTo(out, t);
        ASSERT_EQ(out, "x" + FormatDateTimePattern(pattern, t)) << pattern << " " << i;
      }
    }
    EXPECT_EQ(kept.Format(std::nan("")), FormatDateTimePattern(pattern, std::nan("")));
  }
}

// A new pattern takes effect with the next value, also within the kept second.
TEST(DateTimePatternTest, NewPatternTakesEffectAtOnce) {
  const TDateTime t = EncodeDateTime({2026, 3, 4, 5, 6, 7, 89});
  TDateTimePattern p("hh:nn:ss.zzz");
  EXPECT_EQ(p.Format(t), "05:06:07.089");
  p.SetPattern("YYMMDD HHNNSS,ZZZ");
  EXPECT_EQ(p.Format(t), "260304 050607,089");
  EXPECT_EQ(p.Format(t + 1.0 / double(kMsPerDay)), "260304 050607,090");
  p.SetPattern("");
  EXPECT_EQ(p.Format(t), "");
}

}  // namespace
}  // namespace qmx
