/*
 * Tests a ring of strings that overwrites its oldest entry when full. Contents reads it oldest
 * first through Get, and the tests compare that view with the raw read and write indexes.
 */
#include "base/string_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmx {
namespace {

std::vector<std::string> Contents(TCircularStringBuffer& b) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < b.Count(); ++i) out.push_back(b.Get(i));
  return out;
}

TEST(CircularStringBuffer, KeepsNewestWhenFull) {
  TCircularStringBuffer b(3, 7);
  EXPECT_EQ(b.LogId, 7);
  const std::pair<const char*, int32_t> adds[] = {{"A", 0}, {"B", 1}, {"C", 2}, {"D", 0}, {"E", 1}};
  // The fourth add wraps to slot 0 and overwrites "A". After five adds both indexes stand at slot
  // 2, where "C" is now the oldest entry.
  for (const auto& [text, slot] : adds) EXPECT_EQ(b.Add(text), slot) << text;
  EXPECT_EQ(b.Count(), 3);
  EXPECT_EQ(Contents(b), (std::vector<std::string>{"C", "D", "E"}));
  EXPECT_EQ(b.ReadIndex(), 2);
  EXPECT_EQ(b.WriteIndex(), 2);
}

TEST(CircularStringBuffer, GetOutOfRangeIsEmpty) {
  TCircularStringBuffer b(3, 0);
  for (int32_t i : {-1, 0, 1, 3}) EXPECT_EQ(b.Get(i), "") << i;
  b.Add("A");
  b.Add("B");
  std::string s = "stale";
  // Two entries are stored, so index 2 is out of range although the capacity is 3, and the old
  // text must be cleared.
  for (int32_t i : {-1, 2, 3, 1000}) {
    b.Get(i, s);
    EXPECT_EQ(s, "") << i;
  }
  b.Get(1, s);
  EXPECT_EQ(s, "B");
}

TEST(CircularStringBuffer, RemoveAcrossWrap) {
  struct Case {
    int32_t remove;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {0, {"C", "D", "E", "F"}}, {-2, {"C", "D", "E", "F"}}, {1, {"D", "E", "F"}},
      {3, {"F"}},                {4, {}},                    {99, {}},
  };
  for (const auto& c : cases) {
    TCircularStringBuffer b(4, 0);
    for (const char* t : {"A", "B", "C", "D", "E", "F"}) b.Add(t);  // wrapped: read index 2
    b.Remove(c.remove);
    EXPECT_EQ(Contents(b), c.left) << c.remove;
    // Remove(3) moves the read index from 2 past the end to 1 and leaves one entry, so the write
    // index is still 2.
    EXPECT_EQ(b.WriteIndex(), b.NormalizeIndex(b.ReadIndex() + b.Count())) << c.remove;
    b.Add("G");
    EXPECT_EQ(b.Get(b.Count() - 1), "G") << c.remove;
  }
}

TEST(CircularStringBuffer, ClearAndNormalize) {
  TCircularStringBuffer b(5, 0);
  for (int i = 0; i < 7; ++i) b.Add(std::to_string(i));
  b.Clear();
  EXPECT_EQ(b.Count(), 0);
  EXPECT_EQ(b.ReadIndex(), 0);
  EXPECT_EQ(b.WriteIndex(), 0);
  EXPECT_EQ(b.Add("x"), 0);
  // Negative values wrap from the end: -11 plus 15 gives 4.
  const std::pair<int32_t, int32_t> norm[] = {{0, 0}, {4, 4}, {5, 0}, {12, 2}, {-1, 4}, {-11, 4}};
  for (const auto& [in, out] : norm) EXPECT_EQ(b.NormalizeIndex(in), out) << in;
}

TEST(CircularStringBuffer, TinyCapacityIsSafe) {
  TCircularStringBuffer b(0, 0);
  EXPECT_EQ(b.Capacity(), 1);
  b.Add("a");
  b.Add("b");
  EXPECT_EQ(Contents(b), (std::vector<std::string>{"b"}));
  b.Lock();  // re-entrant: Count/Get inside the owner's lock
  EXPECT_EQ(b.Count(), 1);
  b.Unlock();
}

}  // namespace
}  // namespace qmx
