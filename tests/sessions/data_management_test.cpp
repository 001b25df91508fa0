/*
 * Checks the bookkeeping of a bare TDataManagement store, with no report text involved: ring
 * counters per value class, change notices, header comparison, virtual factors, sync text and
 * names. Every test but the last builds its store through MakeStore, whose callbacks record into
 * an Events object, and those that need entries advance the counters through Add. The ring of
 * class 0 holds 2048 entries, and the expected indices follow from that size.
 */
#include "sessions/data_management.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace qmx {
namespace {

struct Events {
  std::vector<std::pair<int32_t, int32_t>> counts;
  int resets = 0;
};

// The callbacks keep a reference to ev, so it must outlive the store; the tests declare it first,
// which destroys it last.
std::unique_ptr<TDataManagement> MakeStore(Events& ev, int32_t index = 0) {
  auto s = std::make_unique<TDataManagement>(-1, index, false);
  s->OnChannelCount = [&ev](int32_t what, int32_t n) { ev.counts.emplace_back(what, n); };
  s->OnReset = [&ev](int32_t what, TDataManagement*) {
    EXPECT_EQ(what, 3);
    ++ev.resets;
  };
  return s;
}

// Moves the counters of one class without supplying any values.
void Add(TDataManagement& s, int32_t cls, int n) {
  for (int i = 0; i < n; ++i) s.BaseAfterAddValues(cls);
}

TEST(DataManagementTest, RingCountersThroughFillAndWrap) {
  Events ev;
  auto s = MakeStore(ev);
  struct Row {
    int adds;
    int32_t fill, oldest, write, last;
  };
  // Cumulative adds to class 0.
  const Row rows[] = {
      {0, 0, 0, 0, 2047}, {1, 1, 0, 1, 0}, {2046, 2047, 0, 2047, 2046}, {1, 2048, 0, 0, 2047}, {1, 2048, 1, 1, 0},
      {2047, 2048, 0, 0, 2047},
  };
  // The adds accumulate: after 2048 the ring is full and the write index is back at 0. Add 2049
  // reuses slot 0, so the oldest index moves to 1 while the fill count stays. The last index is
  // the slot before the write index, hence 2047 for an empty ring.
  for (const auto& r : rows) {
    Add(*s, 0, r.adds);
    EXPECT_EQ(s->GetFillCount(0), r.fill) << r.adds;
    EXPECT_EQ(s->GetOldestIndex(0), r.oldest) << r.adds;
    EXPECT_EQ(s->GetWriteIndex(0), r.write) << r.adds;
    EXPECT_EQ(s->GetLastIndex(0), r.last) << r.adds;
  }
  // The other classes are untouched.
  EXPECT_EQ(s->GetFillCount(1), 0);
  EXPECT_EQ(s->GetLastIndex(2), 2047);
}

TEST(DataManagementTest, NewCountAndIndexDistance) {
  Events ev;
  auto s = MakeStore(ev);
  Add(*s, 0, 10);
  EXPECT_EQ(s->GetNewCount(-1, 0), 10);
  EXPECT_EQ(s->GetNewCount(4, 0), 6);
  Add(*s, 0, 2048);  // full, write index 10
  EXPECT_EQ(s->GetNewCount(-1, 0), 2048);
  EXPECT_EQ(s->GetNewCount(s->GetWriteIndex(0), 0), 0);
  EXPECT_EQ(s->GetNewCount(5, 0), 5);
  // Index 15 lies ahead of write index 10, so the count wraps: 10 - 15 + 2048 = 2043.
  EXPECT_EQ(s->GetNewCount(15, 0), 2043);

  int32_t remembered = 2040;
  EXPECT_EQ(s->GetIndexDistance(remembered, 5, 0), 13);  // wrapped: + fill count
  EXPECT_EQ(remembered, 2040);
  s->BaseReset();
  Add(*s, 0, 3);
  // With three entries left, 2040 is out of reach even after wrapping: the distance is 0 and the
  // caller's variable is set to 3.
  EXPECT_EQ(s->GetIndexDistance(remembered, 2, 0), 0);
  EXPECT_EQ(remembered, 3);
}

TEST(DataManagementTest, ResetSendsEventsOnlyWhenSomethingChanged) {
  Events ev;
  auto s = MakeStore(ev);
  s->BaseReset();
  EXPECT_EQ(ev.resets, 0);
  EXPECT_TRUE(ev.counts.empty());
  EXPECT_TRUE(s->BaseSetChannelCount(4));
  EXPECT_FALSE(s->BaseSetChannelCount(4));
  Add(*s, 1, 1);
  s->BaseReset();
  EXPECT_EQ(ev.resets, 1);
  // Setting 4 again gives no second notice; the reset reports the fall to 0.
  const std::vector<std::pair<int32_t, int32_t>> want{{2, 4}, {2, 0}};
  EXPECT_EQ(ev.counts, want);
  EXPECT_EQ(s->GetFillCount(1), 0);
}

TEST(DataManagementTest, HeaderChangeResets) {
  Events ev;
  auto s = MakeStore(ev);
  Add(*s, 0, 5);
  EXPECT_FALSE(s->BaseSetHeader(0x2900));  // the first header is no change
  EXPECT_EQ(s->GetFillCount(0), 5);
  EXPECT_FALSE(s->BaseSetHeader(0xA900));  // bit 15 is not compared
  // 0x2900 and 0x0900 differ in bit 13, which is compared.
  EXPECT_TRUE(s->BaseSetHeader(0x0900));
  EXPECT_EQ(s->GetFillCount(0), 0);
  EXPECT_EQ(ev.resets, 1);
  EXPECT_EQ(s->GetHeader().Mode, 0);
}

TEST(DataManagementTest, VirtualChannelCountAndFactors) {
  Events ev;
  auto s = MakeStore(ev);
  EXPECT_EQ(s->GetVirtualChannelCount(), 0);
  TChannelFactors f{};
  f[2] = 1.5;
  s->SetVirtualFactors(1, f);
  TChannelFactors g{};
  g[0] = std::nan("");
  s->SetVirtualFactors(5, g);  // only NaN: counts
  s->SetVirtualFactors(25, f);  // ignored
  // Counts the channels that have factors, 1 and 5, rather than taking the highest number.
  EXPECT_EQ(s->GetVirtualChannelCount(), 2);
  EXPECT_EQ(s->GetVirtualFactors(1)[2], 1.5);
  EXPECT_EQ(s->GetVirtualFactors(0)[2], 0.0);
}

TEST(DataManagementTest, SyncTextTakesEffectWithNextStandardEntry) {
  Events ev;
  auto s = MakeStore(ev);
  EXPECT_EQ(s->GetSync(), "0");
  s->SetSyncText("A");  // nothing pending: at once
  EXPECT_EQ(s->GetSync(), "A");
  s->SetSyncText("B");  // FSync == FSyncNext: at once again
  EXPECT_EQ(s->GetSync(), "B");
  Add(*s, 1, 1);
  EXPECT_EQ(s->GetSync(), "B");
}

TEST(DataManagementTest, NamesScaleFactorsAndCopyFlag) {
  auto s = std::make_unique<TDataManagement>(-1, 2, false, "THMV_DataManagement");
  EXPECT_EQ(s->GetName(), "THMV_DataManagement[2/False]");
  s->BaseSetSessIsCopy(true);
  EXPECT_EQ(s->GetName(), "THMV_DataManagement[2/True]");
  EXPECT_EQ(s->BaseGetScaleFactor(1), 1);
  s->BaseSetScaleFactor(1, 5);
  EXPECT_EQ(s->BaseGetScaleFactor(1), 5);
  EXPECT_STREQ(HeaderStyleName(2), "hsLong");
  EXPECT_STREQ(HeaderStyleName(7), "hsNone");
  // One decimal is kept: 12.345 s becomes 12,3.
  EXPECT_EQ(MsToSecondsText(12345, ','), "12,3");
  EXPECT_EQ(MsToSecondsText(1000, '.'), "1.0");
}

}  // namespace
}  // namespace qmx
