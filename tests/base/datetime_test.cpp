/*
 * Checks the conversion between calendar parts and a day count in both directions, and the
 * replaceable clock behind NowDateTime.
 */
#include "base/datetime.h"

#include <gtest/gtest.h>

namespace qmx {
namespace {

TEST(DateTime, EncodeDecodeTable) {
  struct Case {
    DateTimeParts parts;
    double days;
  };
  // The whole part counts days from 1899-12-30 and the fraction is the time of day, so 12:00 adds
  // 0.5 and 06:00 adds 0.25.
  const Case cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {{1900, 1, 1, 0, 0, 0, 0}, 2.0},
      {{1970, 1, 1, 0, 0, 0, 0}, 25569.0},
      {{2000, 2, 29, 12, 0, 0, 0}, 36585.5},
      {{2024, 12, 31, 6, 0, 0, 0}, 45657.25},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(EncodeDateTime(c.parts), c.days) << c.parts.year;
    EXPECT_EQ(DecodeDateTime(c.days), c.parts) << c.days;
  }
}

TEST(DateTime, MillisecondsRoundTrip) {
  for (int ms : {0, 1, 499, 500, 999}) {
    const DateTimeParts p{2026, 3, 29, 23, 59, 59, ms};
    EXPECT_EQ(DecodeDateTime(EncodeDateTime(p)), p) << ms;
  }
}

TEST(DateTime, InjectedNowSource) {
  SetNowDateTimeSource([] { return 45000.5; });
  EXPECT_DOUBLE_EQ(NowDateTime(), 45000.5);
  SetNowDateTimeSource(nullptr);
  EXPECT_GT(NowDateTime(), 45000.0);
}

}  // namespace
}  // namespace qmx
