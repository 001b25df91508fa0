// Values of the counter data store in the raw-data mode: phase residual,
// phase differences, frequencies, clock warnings and ring entries, fed with
// raw words of simulated signals.
#include <gtest/gtest.h>

#include <cmath>

#include "base/report_frame.h"
#include "sessions/clock_alarm.h"
#include "store_fixture.h"

namespace qmx {
namespace {

using test::HeaderWord;
using test::RawReport;
using test::TextReport;

// One counter input seen through its raw words: a phase in cycles that
// advances hz / 1000 per report (one report a millisecond). The words are
// made so that the store reads the phase back: T3 counts the cycles up to
// the next whole one, T2 - T1 / 8192 is the rest in 10 MHz reference periods.
class TRawSignal {
 public:
  TRawSignal(long double hz, long double phase) : hz_(hz), phase_(phase) {}
  std::array<int, 3> Next() {
    phase_ += hz_ / 1000.0L;
    const long double n = std::ceil(phase_);
    const int t3 = static_cast<int>(static_cast<int64_t>(n) & 0xFFFF);
    const long double rest = (n - phase_) * 10'000'000.0L / hz_;
    if (rest == 0.0L) return {0, 0, t3};
    return {static_cast<int>(std::lround(static_cast<double>((1.0L - rest) * 8192.0L))), 1, t3};
  }

 private:
  long double hz_;
  long double phase_;
};

int32_t IntervalIndex(int32_t ms) {
  for (size_t i = 0; i < IntervalMsTable.size(); ++i)
    if (IntervalMsTable[i] == ms) return static_cast<int32_t>(i);
  return -1;
}

class QmbRawValuesTest : public ::testing::Test, public test::TStoreFixture {
 protected:
  // Raw-data mode with blocks of ms reports.
  int32_t SwitchToRaw(int32_t ms) {
    Store->SetRawDataParams(ms, false);
    const int32_t word = HeaderWord(rmRawData, IntervalIndex(ms));
    Store->SetNewHeader(word);
    return word;
  }
  void Feed(int32_t word, std::vector<TRawSignal>& signals, int32_t reports) {
    for (int32_t i = 0; i < reports; ++i) {
      std::vector<std::array<int, 3>> fields;
      for (auto& s : signals) fields.push_back(s.Next());
      ASSERT_EQ(Store->ExtractRawData(RawReport(word, fields), ms_), 1) << ms_;
      ++ms_;
    }
  }
  int32_t Oldest() const { return Store->GetOldestIndex(0); }
  int32_t Count() const { return Store->GetFillCount(0); }
  std::vector<double> Frequencies(int32_t channel) const {
    std::vector<double> r;
    for (int32_t i = 0; i < Count(); ++i) r.push_back(Store->GetFrequencyAt(channel, (Oldest() + i) & 2047));
    return r;
  }

  int64_t ms_ = 0;
};

// A perfect 10 MHz signal keeps its residual at the start value for every
// block length; a second channel 777 cycles ahead has phase differences of
// 0 from the first block on; the frequency is 10 MHz after the first block.
TEST_F(QmbRawValuesTest, PerfectSignalPerInterval) {
  const int32_t intervals[] = {1, 10, 100, 1000};
  for (int32_t interval : intervals) {
    SCOPED_TRACE(interval);
    // A fresh store per interval.
    NewStore();
    Warnings.clear();
    WatchChannel1(1.0, 1);  // from the first value off by more than 1 Hz
    const int32_t word = SwitchToRaw(interval);
    Store->SetNom_Frequ(1, 10e6);
    Store->SetNom_Frequ(2, 10e6);
    std::vector<TRawSignal> signals{{10e6L, 40'000.0L}, {10e6L, 40'777.0L}};
    const int32_t blocks = 8;
    // One report more: a block's phases are taken with the next report.
    Feed(word, signals, interval * blocks + 1);
    ASSERT_EQ(Count(), blocks);
    for (int32_t k = 1; k <= 2; ++k) {
      const auto res = Store->GetTheoPhaseDiffPs(false, k, Oldest(), Count());
      ASSERT_EQ(res.size(), size_t(blocks)) << k;
      for (double r : res) EXPECT_NEAR(r, res[0], 1.0) << "channel " << k;
    }
    for (const auto& diffs :
         {Store->GetPhasePs(2, Oldest(), Count()), Store->GetPhasePredecessorPs(2, Oldest(), Count())}) {
      ASSERT_EQ(diffs.size(), size_t(blocks));
      for (double d : diffs) EXPECT_NEAR(d, 0.0, 1.0);
    }
    const auto f = Frequencies(1);
    EXPECT_EQ(f[0], 0.0);  // the first block has no predecessor
    for (size_t i = 1; i < f.size(); ++i) EXPECT_DOUBLE_EQ(f[i], 10e6) << i;
    EXPECT_TRUE(Warnings.empty());
  }
}

// 10 MHz + 0.01 Hz against a nominal 10 MHz: the residual grows by
// 1e-9 s per second, that is 100 ps per 100 ms block.
TEST_F(QmbRawValuesTest, ResidualGrowsAtTheOffsetRate) {
  const int32_t word = SwitchToRaw(100);
  Store->SetNom_Frequ(1, 10e6);
  std::vector<TRawSignal> signals{{10'000'000.01L, 12'345.0L}};
  Feed(word, signals, 100 * 30 + 1);
  ASSERT_EQ(Count(), 30);
  const auto res = Store->GetTheoPhaseDiffPs(false, 1, Oldest(), Count());
  ASSERT_EQ(res.size(), 30u);
  // The words resolve 1/8192 of a reference period (about 12 ps).
  for (size_t i = 0; i < res.size(); ++i) EXPECT_NEAR(res[i] - res[0], 100.0 * double(i), 15.0) << i;
  const auto f = Frequencies(1);
  for (size_t i = 1; i < f.size(); ++i) EXPECT_NEAR(f[i], 10'000'000.01, 2e-3) << i;
}

// From the frequency mode into the raw-data mode (the header change resets
// the store): a steady 10 MHz signal raises no clock warning, and every ring
// entry after the switch holds values of the raw data, none of the
// frequency reports before it.
TEST_F(QmbRawValuesTest, ModeSwitchLeavesNoStaleEntryAndNoWarning) {
  WatchChannel1(1.0, 1);
  const int32_t freqWord = HeaderWord(rmFrequency, IntervalIndex(10));
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Store->ExtractData(TextReport(freqWord, {"10000.000000", "10000.500000"}), ms_), 1);
    ms_ += 10;
  }
  ASSERT_EQ(Count(), 20);
  ASSERT_EQ(Store->GetFrequencyAt(2, 0), 10'000'500.0);
  const int64_t switchMs = ms_;
  const int32_t word = SwitchToRaw(10);
  ASSERT_EQ(Count(), 0);
  std::vector<TRawSignal> signals{{10e6L, 5'000.0L}, {10e6L, 5'777.0L}};
  Feed(word, signals, 10 * 12 + 1);
  ASSERT_EQ(Count(), 12);
  EXPECT_TRUE(Warnings.empty()) << Warnings.front().Code << " " << Warnings.front().Text;
  for (int32_t k = 1; k <= 2; ++k) {
    const auto f = Frequencies(k);
    for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i], i == 0 ? 0.0 : 10e6) << "channel " << k << " entry " << i;
  }
  for (int32_t i = 0; i < Count(); ++i) EXPECT_GE(Store->GetTimeStamp(Oldest() + i), switchMs) << i;
  for (double d : Store->GetPhasePs(2, Oldest(), Count())) EXPECT_NEAR(d, 0.0, 1.0);
}

}  // namespace
}  // namespace qmx
