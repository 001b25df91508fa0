// Pure parts of the graph view: scales, range steps, pixel conversion, the
// two-session alignment, envelopes and captions.
#include "views/graph_logic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace qmx {
namespace {

// Checks the graph view's calculations without a window: tables of inputs and expected results for
// scales and captions, and small simulations for the alignment of two sessions. In those, the
// caller feeds Fill with new entries and must itself advance the read position and FirstZoomIndex
// by what Fill reports, masked to the ring. The results are then compared with a feed in one
// piece, with a redraw plan or with indices computed from the intervals. Random chunk sizes come
// from a fixed seed, so a failure can be repeated.
TEST(GraphModes, DefaultScalesUnitsAndTitles) {
  struct Row {
    int32_t mode;
    int32_t m, e;
    const char* unit;
    const char* plain;
    const char* average;
  };
  // The last row uses a mode number outside the listed ones: it falls back to 1e-3 with empty
  // texts. \xCE\x94 is the UTF-8 form of the Greek capital delta.
  const Row rows[] = {
      {gmPhase, 1, -9, "s", "Phase Difference ( \xCE\x94 Chan. 1)", "Phase Average Difference ( \xCE\x94 Chan. 1)"},
      {gmFreqAbs, 1, -3, "Hz", "Absolute Frequency Offset", "Absolute Frequency Avg. Offset"},
      {gmFreqRel, 1, -9, "%", "Relative Frequency Offset", "Relative Frequency Avg. Offset"},
      {gmSensor, 2, -2, "", "", ""},
      {gmPhaseTrim, 1, -9, "s", "Phase Trim", "Phase Trim Average"},
      {gmHMVdiff, 1, -8, "s", "Interval Difference", "Interval Difference"},
      {gmPhaseTheo, 1, -9, "s", "Phase Residuum", "Phase Residuum Average"},
      {gmPhasePredecessor, 1, -9, "s", "Phase Difference ( \xCE\x94 Chan. n-1)",
       "Phase Average Difference ( \xCE\x94 Chan. n-1)"},
      {42, 1, -3, "", "", ""},
  };
  for (const Row& r : rows) {
    int32_t m = 0, e = 0;
    GraphicModeDefaultScale(r.mode, m, e);
    EXPECT_EQ(m, r.m) << r.mode;
    EXPECT_EQ(e, r.e) << r.mode;
    EXPECT_EQ(GraphicModeUnit(r.mode), r.unit) << r.mode;
    EXPECT_EQ(GraphicModeTitle(r.mode, false), r.plain) << r.mode;
    EXPECT_EQ(GraphicModeTitle(r.mode, true), r.average) << r.mode;
  }
  EXPECT_EQ(GraphicCenterText(gmPhaseTheo, true), "Phase Average");
  EXPECT_EQ(GraphicCenterText(gmPhasePredecessor, false), "Phase Predecessor Difference");
  EXPECT_EQ(GraphicCenterText(gmSensor, true), "Sensor");
  EXPECT_EQ(ActiveDataClass(gmPhase, 2), 0);
  EXPECT_EQ(ActiveDataClass(gmHMVdiff, 2), 2);
  EXPECT_EQ(ActiveDataClass(gmPhaseTheo, 1), 1);
  // For this mode the second argument is passed through but held at 2 at most, so 7 gives 2;
  // gmPhase above ignores it and gives 0.
  EXPECT_EQ(ActiveDataClass(gmPhaseTheo, 7), 2);
}

TEST(GraphRange, StepsWalkOneTwoFiveAndStopAtTheLimits) {
  struct Row {
    int32_t mode, step, decade, m, e, wantM, wantE;
  };
  // Each row is mode, step, decade, then the scale before and after. Past 5 the mantissa returns
  // to 1 and the exponent rises: 5e-9 becomes 1e-8; downwards 1e-9 becomes 5e-10. Limits depend on
  // the mode: gmPhase stops at 5e8 and 1e-15, gmFreqRel at 5e-1, gmSensor at 1e-3, gmHMVdiff at
  // 1e-11. A decade step that would pass a limit lands on it, so 2e-1 goes to 5e-1 for gmFreqRel.
  // A mantissa outside 1, 2, 5 stays as it is.
  const Row rows[] = {
      {gmPhase, 1, 0, 1, -9, 2, -9},    {gmPhase, 1, 0, 2, -9, 5, -9},   {gmPhase, 1, 0, 5, -9, 1, -8},
      {gmPhase, -1, 0, 1, -9, 5, -10},  {gmPhase, -1, 0, 2, -9, 1, -9},  {gmPhase, -1, 0, 5, -9, 2, -9},
      {gmPhase, 1, 0, 5, 8, 5, 8},      {gmPhase, -1, 0, 1, -15, 1, -15}, {gmFreqRel, 0, 1, 2, -1, 5, -1},
      {gmFreqRel, 1, 0, 5, -1, 5, -1},  {gmSensor, -1, 0, 1, -3, 1, -3}, {gmSensor, 0, -1, 2, -3, 1, -3},
      {gmHMVdiff, 0, -1, 5, -11, 1, -11}, {gmPhase, 0, 1, 2, -9, 2, -8}, {gmPhase, 0, -1, 2, -9, 2, -10},
      {gmPhase, 1, 0, 3, -9, 3, -9},
  };
  for (const Row& r : rows) {
    int32_t m = r.m, e = r.e;
    RangeStep(r.mode, r.step, r.decade, m, e);
    EXPECT_EQ(m, r.wantM) << r.mode << " " << r.m << "e" << r.e << " step " << r.step << "/" << r.decade;
    EXPECT_EQ(e, r.wantE) << r.mode << " " << r.m << "e" << r.e << " step " << r.step << "/" << r.decade;
  }
  // A walk up from 1e-9 passes 1, 2, 5, 10, 20, 50 ...
  int32_t m = 1, e = -9;
  std::vector<double> seen;
  for (int i = 0; i < 6; ++i) {
    // m and e are changed in place, so each round starts from the scale the previous one left.
    RangeStep(gmPhase, 1, 0, m, e);
    seen.push_back(m * std::pow(10.0, e));
  }
  const std::vector<double> want{2e-9, 5e-9, 1e-8, 2e-8, 5e-8, 1e-7};
  // The tolerance is relative, since a fixed one suited to 1e-7 would be too loose for 2e-9.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(seen[i], want[i], want[i] * 1e-12);
}

TEST(GraphPixels, ValuesBecomeOffsetsAboveTheCentreRow) {
  TGraphScale phase;
  phase.SetScaleValue(1, -9);
  // A division is 100 pixels high. Phase values count in picoseconds, so 1000 is 1 ns, one
  // division at 1e-9.
  EXPECT_NEAR(ValueToPixel(gmPhase, 1, phase, 1000.0), 100.0, 1e-9);
  phase.CenterValue = 500;
  // The centre is in the value's own unit: (1000 - 500) ps is half a division, 50 pixels.
  EXPECT_NEAR(ValueToPixel(gmPhaseTheo, 3, phase, 1000.0), 50.0, 1e-9);
  TGraphScale hmv;
  hmv.SetScaleValue(1, -8);
  EXPECT_NEAR(ValueToPixel(gmHMVdiff, 2, hmv, 10.0), 100.0, 1e-9);  // 10 ns at 10 ns per division
  TGraphScale sensor;
  sensor.SetScaleValue(5, -1);
  sensor.AvgValue = 21.5;
  sensor.OffsetDiv = 2;
  // Offset is the value on the centre row: 21.5 - 2 x 0.5 = 20.5. The average therefore lies (21.5
  // - 20.5) / 0.5 = 2 divisions, 200 pixels, above it.
  sensor.Offset = sensor.AvgValue - sensor.OffsetDiv * sensor.UnitsPerDiv;
  EXPECT_NEAR(ValueToPixel(gmSensor, 1, sensor, 21.5), 200.0, 1e-9);
  TGraphScale freq;
  freq.SetScaleValue(1, -3);
  freq.CenterValue = 0.002;
  // (0.003 - 0.002) / 0.001 is one division; no unit conversion takes place for this mode.
  EXPECT_NEAR(ValueToPixel(gmFreqAbs, 1, freq, 0.003), 100.0, 1e-6);
  // Linear combinations use the plain form in every mode.
  EXPECT_NEAR(ValueToPixel(gmPhase, 25, freq, 0.003), 100.0, 1e-6);
  // A gap in the data has to stay NaN, because the envelope breaks its band on it.
  EXPECT_TRUE(std::isnan(ValueToPixel(gmPhase, 1, phase, std::nan(""))));
}

TEST(GraphScaleText, WrittenAndSplit) {
  TGraphScale s;
  s.SetScaleValue(2, -9);
  // The order is mantissa, exponent, average, offset in divisions; SplitScaleText gives the parts
  // back in that order.
  EXPECT_EQ(ScaleSettingText(s), "2, -9, 0, 0");
  s.AvgValue = 21.25;
  s.OffsetDiv = -3;
  EXPECT_EQ(ScaleSettingText(s), "2, -9, 21.25, -3");
  const auto items = SplitScaleText("5, -9, 1.5, 2");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], "5");
  EXPECT_EQ(items[3], "2");
  // Short texts give fewer parts and are not padded, so the size has to be checked before the
  // third or fourth is used.
  EXPECT_EQ(SplitScaleText("1, -3").size(), 2u);
  EXPECT_TRUE(SplitScaleText("").empty());
}

// ---- Alignment ----------------------------------------------------------------------------

struct TFeed {
  std::vector<int32_t> ring;  // side-2 index of each side-1 column, in column order
  int32_t used2 = 0;
};

// Feeds n1 side-1 and n2 side-2 entries; chunk sizes from the generator (0: all at once).
TFeed FeedAlignment(int32_t n1, int32_t n2, int32_t i1, int32_t i2, std::mt19937* rng) {
  TGraphAlignment a;
  a.Restart();
  int32_t q = 0, got1 = 0, got2 = 0, columns = 0;
  TFeed f;
  while (got1 < n1 || got2 < n2) {
    int32_t add1 = n1 - got1, add2 = n2 - got2;
    if (rng != nullptr) {
      // Up to 6 and up to 2 entries per round. Zero is possible for either side or both, so rounds
      // without news are covered too.
      add1 = std::min(add1, static_cast<int32_t>((*rng)() % 7));
      add2 = std::min(add2, static_cast<int32_t>((*rng)() % 3));
    }
    got1 += add1;
    got2 += add2;
    // Counts what has arrived but was not used yet, not just this round's entries; leftovers are
    // offered to Fill again.
    const int32_t avail2 = got2 - f.used2;  // entries from q on
    const TZoomFill z = a.Fill(q, add1, avail2, i1, i2);
    EXPECT_EQ(static_cast<int32_t>(z.ZoomValues.size()), z.Columns2);
    q = (q + z.Used2) & kGraphRingMask;
    f.used2 += z.Used2;
    // Moves by the columns filled, whereas q moves by the entries used. The two differ when the
    // intervals differ: 30 columns may use only 3 entries.
    a.FirstZoomIndex = (a.FirstZoomIndex + z.Columns2) & kGraphRingMask;
    columns += z.Columns2;
  }
  // Reads the ring from position 0, which holds only while the total stays within its 2048 places;
  // the largest case here has 1000 columns.
  f.ring = a.RingValues(0, columns);
  return f;
}

TEST(GraphAlignment, RandomChunksGiveTheSameColumnsAsOneFeed) {
  std::mt19937 rng(12345);
  struct Row {
    int32_t i1, i2, n1, n2;
  };
  // Both sides cover the same time in each row, for example 300 x 100 ms against 30 x 1000 ms, so
  // the end of the feed leaves neither side far ahead.
  const Row rows[] = {{100, 1000, 300, 30}, {1000, 100, 30, 300}, {100, 100, 200, 200},
                      {200, 300, 150, 100}, {300, 200, 100, 150}, {1, 1000, 1000, 1}};
  for (const Row& r : rows) {
    const TFeed once = FeedAlignment(r.n1, r.n2, r.i1, r.i2, nullptr);
    for (int run = 0; run < 20; ++run) {
      const TFeed chunks = FeedAlignment(r.n1, r.n2, r.i1, r.i2, &rng);
      EXPECT_EQ(chunks.ring, once.ring) << r.i1 << "/" << r.i2 << " run " << run;
    }
  }
}

// The refreshes place side 2's matched entries in the columns of their
// side-1 entries; the redraw plan names the same entry for every column. Side
// 1 every 100 ms, side 2 every 100 or 300 ms and lagging; the rings and the
// sweep wrap; a pause of side 2 longer than the ring skips columns.
TEST(GraphRedrawPlan, EveryColumnShowsTheEntryAlignedToIt) {
  constexpr int32_t kAnzX = 500;
  struct Row {
    int32_t i2, lag, pause;
  };
  for (const Row r : {Row{100, 0, 0}, Row{100, 5, 0}, Row{100, 40, 0}, Row{300, 5, 0}, Row{100, 0, 2100}}) {
    SCOPED_TRACE(testing::Message() << "i2=" << r.i2 << " lag=" << r.lag << " pause=" << r.pause);
    TGraphAlignment a;
    a.Restart();
    // -1 marks a column that was not drawn; no masked ring index can equal it.
    std::vector<int32_t> drawn2(kAnzX, -1), drawn1(kAnzX, -1);
    int32_t n1 = 0, n2 = 0, q = 0, used2 = 0, plotX1 = 0, dataX1 = 0;
    bool firstPage = true;
    auto refresh = [&](int32_t add1, int32_t target2) {
      n1 += add1;
      // target2 is a total, not an increment. It may fall behind what has already arrived: with a
      // lag of 40 the second refresh asks for 17 - 40 = -23 and n2 stays at 10.
      n2 = std::max(n2, target2);
      const TZoomFill z = a.Fill(q, add1, n2 - used2, 100, r.i2);
      for (int32_t j = 0; j < add1; ++j) drawn1[static_cast<size_t>((plotX1 + j) % kAnzX)] = (dataX1 + j) & kGraphRingMask;
      // Side 2's columns end before those still pending. With plotX1 = 100, 7 new entries, 5
      // pending and 7 columns filled, they start at 107 - 5 - 7 = 95. PendingColumns has to be
      // read after Fill.
      const int32_t col2 = Side2Column(plotX1 + add1, a.PendingColumns, z.Columns2, kAnzX);
      for (int32_t j = 0; j < z.Columns2; ++j)
        drawn2[static_cast<size_t>((col2 + j) % kAnzX)] = z.ZoomValues[static_cast<size_t>(j)];
      q = (q + z.Used2) & kGraphRingMask;
      used2 += z.Used2;
      a.FirstZoomIndex = (a.FirstZoomIndex + z.Columns2) & kGraphRingMask;
      dataX1 = (dataX1 + add1) & kGraphRingMask;
      plotX1 += add1;
      // Must be tested before the modulo below, after which plotX1 is less than kAnzX again and
      // the end of the first page would go unnoticed.
      if (plotX1 >= kAnzX) firstPage = false;
      plotX1 %= kAnzX;
    };
    refresh(10, 10 * 100 / r.i2);
    // 2100 side-1 entries arrive while side 2 stands still, more than the 2048 places of the ring,
    // so the oldest waiting columns can no longer be served.
    if (r.pause > 0) refresh(r.pause, 0);
    while (n1 < 2300 + r.pause) refresh(7, (n1 + 7 - r.lag) * 100 / r.i2);
    // Only at equal intervals does one entry match one column, so that the lag in entries is also
    // the number of waiting columns.
    if (r.i2 == 100) {
      EXPECT_EQ(a.PendingColumns, r.lag);
    }
    const TRedrawPlan plan = PlanRedraw(dataX1, plotX1, firstPage, kAnzX, 2048, &a);
    ASSERT_EQ(plan.Cols1, kAnzX);
    // The redraw begins at the sweep position, which is the oldest column on a full page and the
    // next to be overwritten.
    EXPECT_EQ(plan.Column1, plotX1);
    ASSERT_EQ(static_cast<int32_t>(plan.Zoom.size()), kAnzX - a.PendingColumns);
    for (int32_t j = 0; j < kAnzX; ++j) {
      const size_t x = static_cast<size_t>((plan.Column1 + j) % kAnzX);
      const int32_t entry1 = (plan.Start1 + j) & kGraphRingMask;
      EXPECT_EQ(drawn1[x], entry1) << j;
      // The newest columns still wait for side 2 and have no entry in the plan; with a lag of 40
      // the plan ends after 460.
      if (j >= static_cast<int32_t>(plan.Zoom.size())) continue;
      const int32_t z = plan.Zoom[static_cast<size_t>(j)];
      EXPECT_EQ(drawn2[x], z) << j;
      // Both started together: side-1 entry e is the moment of side-2 entry e x 100 / i2.
      const int32_t seq1 = n1 - kAnzX + j;
      EXPECT_EQ(z, (seq1 * 100 / r.i2) & kGraphRingMask) << j;
    }
  }
}

TEST(GraphAlignment, SlowSecondSideRepeatsAndFastSecondSideSkips) {
  const TFeed slow = FeedAlignment(30, 3, 100, 1000, nullptr);
  ASSERT_EQ(slow.ring.size(), 30u);
  // One side-2 entry lasts ten columns, so column 25 shows entry 2.
  for (int32_t j = 0; j < 30; ++j) EXPECT_EQ(slow.ring[static_cast<size_t>(j)], j / 10) << j;
  const TFeed fast = FeedAlignment(3, 30, 1000, 100, nullptr);
  ASSERT_EQ(fast.ring.size(), 3u);
  EXPECT_EQ(fast.ring, (std::vector<int32_t>{0, 10, 20}));
}

TEST(GraphAlignment, ColumnsWaitForACounterButRepeatTheNewestSensorEntry) {
  TGraphAlignment counter;
  counter.Restart();
  TZoomFill z = counter.Fill(5, 4, 0, 100, 100);
  EXPECT_EQ(z.Columns2, 0);  // side 2 has nothing yet: the columns wait
  // No new side-1 entry this time: the four columns left waiting by the first call are what gets
  // filled.
  z = counter.Fill(5, 0, 4, 100, 100);
  EXPECT_EQ(z.ZoomValues, (std::vector<int32_t>{5, 6, 7, 8}));
  EXPECT_EQ(z.Used2, 4);

  TGraphAlignment sensor;
  sensor.Restart();
  sensor.SecondIsSensor = true;
  z = sensor.Fill(10, 3, 1, 100, 1000);
  EXPECT_EQ(z.ZoomValues, (std::vector<int32_t>{10, 10, 10}));
  sensor.FirstZoomIndex += z.Columns2;
  const int32_t q = 10 + z.Used2;
  // No new sensor entry: the newest one again, however long it takes.
  for (int i = 0; i < 30; ++i) {
    // The read position is fixed and one entry is offered each time. A counter would make the
    // columns wait; a sensor's last reading remains valid until the next.
    z = sensor.Fill(q, 1, 1, 100, 1000);
    ASSERT_EQ(z.ZoomValues.size(), 1u);
    EXPECT_EQ(z.ZoomValues[0], 10);
    sensor.FirstZoomIndex += z.Columns2;
  }
  // The next sensor entry shows at once.
  z = sensor.Fill(q, 1, 2, 100, 1000);
  ASSERT_EQ(z.ZoomValues.size(), 1u);
  EXPECT_EQ(z.ZoomValues[0], 11);
}

TEST(GraphAlignment, ZeroIntervalsAndRingWrapEndAndStayMasked) {
  TGraphAlignment a;
  a.Restart();
  // Two places before the end, so the six columns go to 2046, 2047, 0, 1, 2, 3 and take entries
  // 2045, 2046, 2047, 0, 1, 2. Both rings wrap, at different columns.
  a.FirstZoomIndex = 2046;
  // Intervals of 0 must neither divide by zero nor loop for ever; here they pair the entries one
  // to one.
  const TZoomFill z = a.Fill(2045, 6, 6, 0, 0);
  EXPECT_EQ(z.Columns2, 6);
  for (int32_t v : z.ZoomValues) {
    EXPECT_GE(v, 0);
    EXPECT_LT(v, kGraphRing);
  }
  EXPECT_EQ(z.ZoomValues.front(), 2045);
  EXPECT_EQ(z.ZoomValues.back(), 2);
  EXPECT_EQ(z.Span2, 6);  // across the wrap, measured from the first entry
  EXPECT_EQ(a.ZoomRing[0], 2047);  // positions 2046, 2047, 0, 1 ... written
  EXPECT_EQ(a.ZoomRing[2047], 2046);
  int32_t failed = 0;
  const std::vector<double> values{1, 2, 3, 4, 5, 6};
  // The values start at entry 2045, so an index is turned into an offset across the wrap: entry 2
  // becomes offset 5, the sixth value.
  EXPECT_EQ(ZoomResult(values, z.ZoomValues, 2045, failed), values);
  EXPECT_EQ(failed, -1);
  // With only two values the third column has nothing to show: the result stops there and failed
  // names column 2, counted from zero.
  const auto cut = ZoomResult({1, 2}, z.ZoomValues, 2045, failed);
  EXPECT_EQ(cut.size(), 2u);
  EXPECT_EQ(failed, 2);
  // Huge negative or oversized counts stay bounded.
  const TZoomFill big = a.Fill(0, 100000, 100000, 1, 1);
  EXPECT_LE(big.Columns2, kGraphRing);
}

TEST(GraphAlignment, CommonStartTrimsTheLongerSpan) {
  std::array<int32_t, 2> avail{10, 5}, first{0, 100};
  TrimCommonStart(avail, first, {false, false}, {100, 1000});
  // 1000 ms of side 1 against 5000 ms of side 2: side 2 keeps one entry more than 1000 ms.
  EXPECT_EQ(avail[0], 10);
  EXPECT_EQ(avail[1], 2);
  // Side 2 keeps 1000 / 1000 + 1 = 2 entries. The 3 dropped ones move its start from 100 to 103.
  EXPECT_EQ(first[1], 103);
  avail = {10, 5};
  first = {2047, 0};
  TrimCommonStart(avail, first, {false, true}, {1000, 100});
  // Side 2 covers 500 ms, less than one side-1 interval: 0 + 1 = 1 entry stays. Dropping 9 moves
  // the start to (2047 + 9) & 2047 = 8.
  EXPECT_EQ(avail[0], 1);
  EXPECT_EQ(first[0], 8);  // masked across the wrap
  avail = {10, 5};
  TrimCommonStart(avail, first, {true, true}, {1000, 100});
  EXPECT_EQ(avail[0], 10);  // two counters: the time stamps align them
}

// ---- Envelope ------------------------------------------------------------------------------

TEST(GraphEnvelope, RowsAreClippedJoinedAndCleared) {
  // Ten columns with 100 rows on each side of the centre: row 100 is value 0, and rows 0 to 200
  // need 201 bits, hence 7 words of 32.
  TPersistEnvelope e(10, 100);
  EXPECT_EQ(e.Words(), 200 / 32 + 1);
  e.Write(0, 0.0, 1);
  EXPECT_TRUE(e.Test(0, 100));
  // Value 10 is row 90. The band reaches back to the row of the write before, so that a steep
  // curve leaves no holes between columns.
  e.Write(1, 10.0, 1);  // joined: rows 90..100
  for (int32_t row = 90; row <= 100; ++row) EXPECT_TRUE(e.Test(1, row)) << row;
  EXPECT_FALSE(e.Test(1, 89));
  EXPECT_FALSE(e.Test(1, 101));
  // Clearing also forgets the last row; otherwise the next write would be joined to a band that no
  // longer exists.
  e.Clear();
  EXPECT_EQ(e.LastRow(), -1);
  EXPECT_FALSE(e.Test(1, 95));
  // Beyond the window: row n at the top, 2 x half - n at the bottom.
  e.Write(2, 1e9, 3);
  EXPECT_TRUE(e.Test(2, 3));
  e.Clear();
  e.Write(3, -1e9, 3);
  EXPECT_TRUE(e.Test(3, 197));
  // Halves round to even.
  e.Clear();
  // 2.5 becomes 2 and so row 98; rounding halves away from zero would give 97.
  e.Write(4, 2.5, 1);
  EXPECT_TRUE(e.Test(4, 98));
  // A gap starts a new band; writes outside the columns are ignored.
  e.Write(5, std::nan(""), 1);
  EXPECT_EQ(e.LastRow(), -1);
  // Ten columns have the indices 0 to 9, so 10 and -1 are just outside at either end. After
  // growing to 20, column 19 is accepted.
  e.Write(10, 0.0, 1);
  e.Write(-1, 0.0, 1);
  e.EnsureColumns(20);
  EXPECT_EQ(e.Columns(), 20);
  EXPECT_TRUE(e.Test(4, 98));  // kept when growing
  e.Write(19, 0.0, 1);
  EXPECT_TRUE(e.Test(19, 100));
}

// ---- Captions ----------------------------------------------------------------------------

TEST(GraphCaption, CaptionsPrefixesAndFileNames) {
  TGraphCaptionParts p;
  p.Letter1 = 'A';
  p.Name1 = "Lab";
  p.ModeTitle1 = GraphicModeTitle(gmPhase, false);
  p.HasSecond = true;
  p.Letter2 = 'B';
  p.ModeTitle2 = GraphicModeTitle(gmFreqAbs, false);
  TGraphCaption c = BuildGraphCaption(p);
  EXPECT_EQ(c.Caption, "[A: Lab] Graph: Phase Difference ( \xCE\x94 Chan. 1) + [B] Absolute Frequency Offset");
  // The file prefix is built from the first session only; the second one appears in the caption
  // but not here.
  EXPECT_EQ(c.ImagePrefix, "A_Lab_Phase Difference ( \xCE\x94 Chan. 1)");
  // Letter2 and ModeTitle2 remain filled in; HasSecond alone decides whether they are used.
  p.HasSecond = false;
  p.VirtualDescription = "virtual";
  p.Name1.clear();
  c = BuildGraphCaption(p);
  EXPECT_EQ(c.Caption, "[A] Graph virtual: Phase Difference ( \xCE\x94 Chan. 1)");
  // A title of its own replaces the whole caption, virtual description included, and also becomes
  // the file prefix.
  p.Title = "Maser: H1/H2";
  c = BuildGraphCaption(p);
  EXPECT_EQ(c.Caption, "Maser: H1/H2");
  EXPECT_EQ(c.ImagePrefix, "Maser_ H1_H2");
  // Control characters such as tab and \x01 are replaced as well as the path separators and the
  // colon, one underscore for each.
  EXPECT_EQ(SafeFilePrefix("a\\b/c:d\te\x01"), "a_b_c_d_e_");
  // Two digits per field, padded with zeros, and the year without its century: 2026, 3, 4 becomes
  // 260304.
  EXPECT_EQ(SnapshotFileName("A_Lab", 2026, 3, 4, 5, 6, 7), "A_Lab_260304_050607.jpg");
}

}  // namespace
}  // namespace qmx
