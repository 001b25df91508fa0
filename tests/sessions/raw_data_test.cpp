#include "sessions/raw_data.h"

#include <gtest/gtest.h>

#include <vector>

#include "sessions/log_capture.h"

namespace qmx {
namespace {

// T1 = 8192 and T2 = 1 make the interpolated time 0: the phase is the
// extended counter itself.
constexpr uint32_t kT1Zero = 8192;
constexpr uint32_t kT2Zero = 1;

double Phase(const TZT_RawData& r, int c) { return HiResTimeToDouble(r.GetRawPhase(c)); }

void Report(TZT_RawData& r, int c, uint32_t t3) {
  r.Calculate(c, kT1Zero, kT2Zero, t3);
  r.NextRawReport();
}

TEST(RawData, CounterWraps16Bit) {
  TZT_RawData r(-1);
  r.SetRawMs(1);
  struct Step {
    uint32_t t3;
    double phase;
    double freq;
  };
  const Step steps[] = {
      {0xFFF0, 0xFFF0, 0.0},                    // first report after a reset: frequency 0
      {0x0010, 0x10010, 32.0 * 1000},            // wrapped
      {0x0010, 0x20010, 65536.0 * 1000},         // an unchanged value counts as a wrap
      {0x0020, 0x20020, 16.0 * 1000},
  };
  for (const auto& s : steps) {
    Report(r, 1, s.t3);
    EXPECT_DOUBLE_EQ(Phase(r, 1), s.phase) << s.t3;
    EXPECT_DOUBLE_EQ(r.GetFrequency(1), s.freq) << s.t3;
  }
}

TEST(RawData, SeventeenBitGroups) {
  TZT_RawData r(-1);
  r.SetRawMs(1);
  // Channel 5 sets the group 5..8 wide; channel 9 begins a narrow group.
  r.Calculate(5, 0, 0xA000, 0x0100);  // t2 = 0, T1 = 0: interpolated time 0
  r.Calculate(6, 0, 0x2000, 0x0100);
  r.Calculate(9, 0, 0x2000, 0x0100);
  r.NextRawReport();
  EXPECT_DOUBLE_EQ(Phase(r, 5), 0x10100);
  EXPECT_DOUBLE_EQ(Phase(r, 6), 0x10100);
  EXPECT_DOUBLE_EQ(Phase(r, 9), 0x0100 - 0x0000);  // narrow: bit 13 is not added
  r.Calculate(5, 0, 0x8000, 0x0050);  // below the previous count: wrap of $20000
  r.NextRawReport();
  EXPECT_DOUBLE_EQ(Phase(r, 5), 0x20000 + 0x50);
  EXPECT_EQ(r.GetRawText(5), "  0000 8000 0050");
}

TEST(RawData, InterpolatedTime) {
  TZT_RawData r(-1);
  r.SetRawMs(1);
  Report(r, 1, 1000);
  Report(r, 1, 1000 + 10000);  // 10 MHz
  ASSERT_DOUBLE_EQ(r.GetFrequency(1), 10e6);
  // T2 = 1000 periods of the reference, T1 = 4096: 999.5 periods, that is
  // 999.5 cycles of a 10 MHz channel before the counted edge.
  r.Calculate(1, 4096, 1000, 21000);
  EXPECT_DOUBLE_EQ(Phase(r, 1), 21000 - 999.5);
  // T1 = 8192 with t2 = 1 gives 0: the fraction is T3.
  r.Calculate(1, 8192, 1, 31000);
  EXPECT_DOUBLE_EQ(Phase(r, 1), 31000);
}

TEST(RawData, BlockReduction) {
  for (bool avg : {false, true}) {
    TZT_RawData r(-1);
    r.SetRawMs(1000);
    r.SetRawAvg(avg);
    EXPECT_FALSE(r.IsPhaseValid());  // no block yet
    for (int k = 1; k <= 2000; ++k) {
      Report(r, 1, static_cast<uint32_t>(10 * k) & 0xFFFF);
      if (k == 999) {
        EXPECT_FALSE(r.IsPhaseValid());
      }
      if (k == 1000) {
        EXPECT_TRUE(r.IsPhaseValid());
        EXPECT_DOUBLE_EQ(HiResTimeToDouble(r.GetPhase(1)), avg ? 5005.0 : 10000.0);
      }
      if (k == 1001) {
        EXPECT_FALSE(r.IsPhaseValid());
      }
    }
    EXPECT_TRUE(r.IsPhaseValid());
    EXPECT_DOUBLE_EQ(HiResTimeToDouble(r.GetPhase(1)), avg ? 15005.0 : 20000.0);
    EXPECT_DOUBLE_EQ(r.GetFrequency(1), 10000.0);
  }
}

TEST(RawData, NoBlockLengthNoBlocks) {
  testing::TLogCapture log;
  TZT_RawData r(log.Id());
  r.SetRawMs(0);
  for (int k = 1; k <= 10; ++k) Report(r, 1, static_cast<uint32_t>(100 * k));
  EXPECT_FALSE(r.IsPhaseValid());
  EXPECT_EQ(r.RawCount(), 0);
  EXPECT_EQ(log.CountLines("TZT_RawData.SetRawMs: block length 0"), 1);
}

TEST(RawData, FrequencyClampAndQhr) {
  struct Case {
    long double qhr;
    double step;
    double freq;
  };
  const Case cases[] = {
      {1.0L, 200000.0, 131'072'000.0}, {1.0L, 1.0, 4000.0}, {1.0L, 10000.0, 10e6},
      {2.0L, 200000.0, 200e6},         {2.0L, 1.0, 1000.0},
  };
  for (const auto& c : cases) {
    TZT_RawData r(-1);
    r.SetRawMs(1);
    r.SetQHRFactor(1, c.qhr);
    r.AddPhase({5, 0.25}, 1);
    EXPECT_EQ(r.GetFrequency(1), 0.0);
    r.NextRawReport();
    r.AddPhase(HiResTimeAdd({5, 0.25}, HiResTimeFromDouble(c.step)), 1);
    EXPECT_DOUBLE_EQ(r.GetFrequency(1), c.freq) << c.step;
  }
}

TEST(RawData, PhaseDifferencesAndZeroPoints) {
  TZT_RawData r(-1);
  r.SetRawMs(1);
  struct Row {
    double p1, p2, p3;
    double diff2, pre2, diff3, pre3;
    bool resetBefore;
  };
  const Row rows[] = {
      {100, 250, 400, 0, 0, 0, 0, false},   // zero points taken here
      {110, 265, 420, 5, 5, 10, 5, false},
      {120, 276, 431, 6, 6, 11, 5, false},
      {130, 290, 500, 0, 0, 0, 0, true},    // new zero points
      {140, 302, 515, 2, 2, 5, 3, false},
  };
  for (const auto& row : rows) {
    if (row.resetBefore) r.ResetPhaseDifference();
    r.AddPhase(HiResTimeFromDouble(row.p1), 1);
    r.AddPhase(HiResTimeFromDouble(row.p2), 2);
    r.AddPhase(HiResTimeFromDouble(row.p3), 3);
    r.NextRawReport();
    EXPECT_DOUBLE_EQ(HiResTimeToDouble(r.GetPhaseDiff(1)), 0.0);
    EXPECT_DOUBLE_EQ(HiResTimeToDouble(r.GetPhaseDiff(2)), row.diff2) << row.p1;
    EXPECT_DOUBLE_EQ(HiResTimeToDouble(r.GetPhasePre(2)), row.pre2) << row.p1;
    EXPECT_DOUBLE_EQ(HiResTimeToDouble(r.GetPhaseDiff(3)), row.diff3) << row.p1;
    EXPECT_DOUBLE_EQ(HiResTimeToDouble(r.GetPhasePre(3)), row.pre3) << row.p1;
  }
}

TEST(RawData, DifferenceZeroPointsWaitForTheFirstBlock) {
  TZT_RawData r(-1);
  r.SetRawMs(3);
  for (int k = 1; k <= 6; ++k) {
    r.AddPhase(HiResTimeFromDouble(1000.0 * k), 1);
    r.AddPhase(HiResTimeFromDouble(1000.0 * k + 500 + k), 2);
    r.NextRawReport();
    // Block 1 ends at report 3: differences start at 0 there.
    if (k <= 5) {
      EXPECT_DOUBLE_EQ(HiResTimeToDouble(r.GetPhaseDiff(2)), 0.0) << k;
    }
  }
  EXPECT_DOUBLE_EQ(HiResTimeToDouble(r.GetPhaseDiff(2)), 3.0);  // block 2 at report 6
}

TEST(RawData, PhaseZeroPointIsTakenOnceEvenBeforeAWrap) {
  TZT_RawData r(-1);
  r.SetRawMs(1);
  Report(r, 1, 100);
  EXPECT_FALSE(r.IsZeroPointSet(1));  // no frequency yet
  Report(r, 1, 110);
  ASSERT_FALSE(r.IsZeroPointSet(1));  // the frequency of this report is known only now
  Report(r, 1, 120);
  ASSERT_TRUE(r.IsZeroPointSet(1));
  EXPECT_EQ(r.GetZeroPoint(1).Whole, 0);  // a whole part of 0 is a set zero point
  EXPECT_DOUBLE_EQ(HiResTimeToDouble(r.GetZeroPoint(1)), 120.0);
  Report(r, 1, 130);
  Report(r, 1, 140);
  EXPECT_DOUBLE_EQ(HiResTimeToDouble(r.GetZeroPoint(1)), 120.0);
  EXPECT_EQ(r.GetValueCount(1), 2.0L);
  r.ClearZeroPoint(1);
  EXPECT_FALSE(r.IsZeroPointSet(1));
  Report(r, 1, 150);
  EXPECT_DOUBLE_EQ(HiResTimeToDouble(r.GetZeroPoint(1)), 150.0);
}

TEST(RawData, ResidualAgainstTheNominalPhase) {
  TZT_RawData r(-1);
  r.SetRawMs(1);
  r.SetNom_Frequ(10000.0, 1);  // 10 cycles per report
  uint32_t t3 = 0;
  for (int k = 1; k <= 4; ++k) Report(r, 1, t3 += 10);
  EXPECT_DOUBLE_EQ(HiResTimeToDouble(r.GetPhaseRes(1)), 0.0);
  Report(r, 1, t3 += 13);
  EXPECT_DOUBLE_EQ(HiResTimeToDouble(r.GetPhaseRes(1)), 3.0);
  Report(r, 1, t3 += 10);
  EXPECT_DOUBLE_EQ(HiResTimeToDouble(r.GetPhaseRes(1)), 3.0);
  // A new nominal frequency clears the zero point.
  r.SetNom_Frequ(10000.0, 1);
  EXPECT_FALSE(r.IsZeroPointSet(1));
}

TEST(RawData, ResidualWithQhrFactor) {
  TZT_RawData r(-1);
  r.SetRawMs(1);
  r.SetNom_Frequ(10000.0, 1);
  r.SetQHRFactor(1, 2.0L);
  // The counter counts 10,000 reference cycles per report.
  const uint32_t steps[] = {10000, 20000, 30000, 40000, 50004};
  for (uint32_t s : steps) Report(r, 1, s & 0xFFFF);
  // Zero point at report 3; two reports later the counter is 4 cycles ahead.
  EXPECT_DOUBLE_EQ(HiResTimeToDouble(r.GetPhaseRes(1)), 2.0);
  EXPECT_DOUBLE_EQ(Phase(r, 1), 22.0);
  EXPECT_DOUBLE_EQ(r.GetFrequency(1), 12000.0);
}

TEST(RawData, ResetAndSmallOperations) {
  TZT_RawData r(-1);
  r.SetRawMs(1);
  r.SetNom_Frequ(5e6, 3);
  r.SetQHRFactor(3, 1.5L);
  for (int k = 1; k <= 3; ++k) Report(r, 3, static_cast<uint32_t>(5000 * k));
  r.Reset();
  EXPECT_EQ(r.GetFrequency(3), 0.0);
  EXPECT_EQ(r.GetRawText(3), "");
  EXPECT_FALSE(r.IsPhaseValid());
  EXPECT_EQ(r.GetNom_Frequ(3), 5e6);
  EXPECT_EQ(r.GetQHRFactor(3), 1.5L);
  EXPECT_EQ(r.RawMs(), 1);

  for (int c : {0, 25, -1}) {
    EXPECT_EQ(r.GetFrequency(c), 0.0);
    EXPECT_TRUE(HiResTimeIsZero(r.GetPhase(c)));
    EXPECT_EQ(r.GetRawText(c), "");
    r.SetNom_Frequ(1.0, c);
    r.SetQHRFactor(c, 3.0L);
  }
  struct Dec {
    double f;
    int32_t d;
  };
  for (const Dec& d : {Dec{100e6, 7}, Dec{10e6, 8}, Dec{1e6, 9}, Dec{100e3, 10}, Dec{10e3, 11}, Dec{-10e6, 8}})
    EXPECT_EQ(TZT_RawData::DecimalsForFrequency(d.f), d.d) << d.f;
}

}  // namespace
}  // namespace qmx
