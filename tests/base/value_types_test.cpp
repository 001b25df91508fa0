/*
 * Checks the plain value types by driving them through their own methods and reading their public
 * fields. The ring buffer cases pin down the stored state as well as the average, so a changed
 * wrap order fails too.
 */
#include "base/value_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qmx {
namespace {

TEST(DoubleRingBuffer, WrapAndAverage) {
  struct Case {
    uint16_t size;
    std::vector<double> pushes;
    uint16_t count, pos;
    double average;
  };
  // Pos is the next slot to write: nine pushes into size 4 leave 9, 6, 7, 8, so Pos is 1 and the
  // average 30 / 4 = 7.5.
  const Case cases[] = {
      {3, {}, 0, 0, 0.0},
      {3, {1, 2}, 2, 2, 1.5},
      {3, {1, 2, 3}, 3, 0, 2.0},
      {3, {1, 2, 3, 4}, 3, 1, 3.0},
      {1, {8, 9}, 1, 0, 9.0},
      {4, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 4, 1, 7.5},
  };
  for (const auto& c : cases) {
    TDoubleRingBuffer r;
    r.SetSize(c.size);
    for (double x : c.pushes) r.Push(x);
    EXPECT_EQ(r.Count, c.count);
    EXPECT_EQ(r.Pos, c.pos);
    EXPECT_DOUBLE_EQ(r.Average(), c.average) << c.pushes.size();
  }
  TDoubleRingBuffer r;
  r.SetSize(3);
  for (double x : {1, 2, 3, 4}) r.Push(x);
  // Items keeps slot order, not age: 4 replaced 1 in slot 0.
  EXPECT_EQ(r.Items, (std::vector<double>{4, 2, 3}));
}

TEST(DoubleRingBuffer, ClearThenPush) {
  TDoubleRingBuffer r;
  r.SetSize(3);
  for (double x : {1, 2, 3, 4}) r.Push(x);
  r.Clear();
  EXPECT_EQ(r.Average(), 0.0);
  r.Push(5);
  // Values from before Clear must not count.
  EXPECT_EQ(r.Average(), 5.0);
  EXPECT_EQ(r.Count, 1);
}

TEST(DoubleRingBuffer, OwnerMistakesAreSafe) {
  TDoubleRingBuffer empty;  // Size 0
  empty.Push(1);
  EXPECT_EQ(empty.Count, 0);
  EXPECT_EQ(empty.Average(), 0.0);
  TDoubleRingBuffer unsized;  // Size set, Items not sized
  unsized.Size = 2;
  for (double x : {1, 2, 3}) unsized.Push(x);
  EXPECT_EQ(unsized.Count, 2);
  EXPECT_DOUBLE_EQ(unsized.Average(), 2.5);
}

TEST(AllanPersistEntry, Extremes) {
  TAllanPersistEntry e(4);
  EXPECT_EQ(e.Index, 4);
  EXPECT_TRUE(std::isnan(e.Min));
  EXPECT_TRUE(std::isnan(e.Max));
  for (double x : {3.0, 1.0, 2.0}) e.AddValue(x);
  EXPECT_EQ(e.Min, 1.0);
  EXPECT_EQ(e.Max, 3.0);
  // NaN marks "no value yet", yet a NaN added later must leave both extremes alone.
  e.AddValue(std::nan(""));
  EXPECT_EQ(e.Min, 1.0);
  EXPECT_EQ(e.Max, 3.0);
  e.AddValue(-1e-30);
  e.AddValue(1e30);
  EXPECT_EQ(e.Min, -1e-30);
  EXPECT_EQ(e.Max, 1e30);
}

TEST(ScaleMinMax, InitLetsFirstValueWin) {
  TScaleMinMax s{5, 1, 2};
  InitScaleMinMax(s);
  EXPECT_EQ(s.LastTaus, -1);
  EXPECT_EQ(s.Min, 2147483647);
  // Written as a subtraction because 2147483648 does not fit a 32-bit int.
  EXPECT_EQ(s.Max, -2147483647 - 1);
  static_assert(sizeof(TScaleMinMax) == 12);
}

}  // namespace
}  // namespace qmx
