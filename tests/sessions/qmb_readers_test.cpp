// Readers of the counter data store for the views, and the reset family.
#include <gtest/gtest.h>

#include <cmath>

#include "store_fixture.h"

namespace qmx {
namespace {

using test::HeaderWord;
using test::TextReport;

// Runs the counter data store through header changes and text reports, then reads it back the way
// the views do: captions, missing-value texts, ring slices, formatted values, virtual channels and
// linear combinations. Most tests first set up nominal frequencies or factors, feed reports
// through the shared helper, and compare the getters with figures worked out from the fed values.
// The last tests turn to side effects, where Sampler records the events the store sends and the
// fill count shows whether the ring was emptied.
class QmbReadersTest : public ::testing::Test, public test::TStoreFixture {
 protected:
  // The helper has to return void because ASSERT_EQ returns from the enclosing function. A failed
  // report therefore leaves only this helper, and the calling test runs on with less data. Calls
  // that leave out ms all carry the same time of 1000.
  void Report(int32_t mode, const std::vector<std::string>& values, int64_t ms = 1000) {
    ASSERT_EQ(Store->ExtractData(TextReport(HeaderWord(mode), values), ms), 1);
  }
};

TEST_F(QmbReadersTest, HasValueKindAndCaptionsPerMode) {
  struct Row {
    int32_t mode;
    const char* kinds;  // availability of kinds 0..5
    const char* caption2;
  };
  const Row rows[] = {
      {rmPhase, "111111", "Absolute Frequency [Hz]"},
      {rmPhaseAvg, "111111", "Absolute Frequency Avg. [Hz]"},
      {rmFrequency, "001100", "Absolute Frequency [Hz]"},
      {rmFrequencyAvg, "001100", "Absolute Frequency Avg. [Hz]"},
      {rmPhaseDiff, "010010", "Absolute Frequency [Hz]"},
      {rmPhaseAvgDiff, "010010", "Absolute Frequency Avg. [Hz]"},
      {rmRawData, "111111", "Absolute Frequency [Hz]"},
  };
  // No report is fed here, so availability and captions have to follow from the header alone.
  for (const auto& r : rows) {
    Store->SetNewHeader(HeaderWord(r.mode));
    for (int32_t k = 0; k < 6; ++k) EXPECT_EQ(Store->HasValueKind(k), r.kinds[k] == '1') << r.mode << "/" << k;
    // Kind 6 is the first index past the six kinds in the table.
    EXPECT_FALSE(Store->HasValueKind(6));
    EXPECT_EQ(Store->GetColumnCaption(vkFreqAbs), r.caption2) << r.mode;
  }
  Store->SetNewHeader(HeaderWord(rmPhase));
  EXPECT_EQ(Store->GetColumnCaption(vkPhaseDiff), "Phase Difference (\u0394 Chan. 1) [Pd]");
  EXPECT_EQ(Store->GetVirtualColumnCaption(vkFreqAbs), "Frequency [Hz]");
  EXPECT_EQ(Store->GetVirtualColumnCaption(vkPhase), "");
  EXPECT_EQ(Store->GetColumnCaption(9), "");
}

TEST_F(QmbReadersTest, MissingTexts) {
  struct Row {
    int32_t mode;
    const char* phase;
    const char* theo;
  };
  const Row rows[] = {
      {rmPhase, "Nominal frequency missing", "Nominal frequency missing"},
      {rmFrequency, "No phase difference value in frequency report mode", "No ideal phase value in frequency report mode"},
      {rmPhaseDiff, "Nominal frequency missing", "No ideal phase value in phase Difference report mode"},
  };
  for (const auto& r : rows) {
    Store->SetNewHeader(HeaderWord(r.mode));
    EXPECT_EQ(Store->GetPhaseMissingText(1), r.phase);
    EXPECT_EQ(Store->GetTheoPhaseMissingText(1), r.theo);
  }
  Store->SetNewHeader(HeaderWord(rmPhase));
  Store->SetNom_Frequ(1, 10e6);
  EXPECT_EQ(Store->GetPhaseMissingText(1), "");
  EXPECT_TRUE(Store->GetPhasePs(2, 0, 1).empty());  // channel 2 has no nominal frequency
  Store->SetNewHeader(HeaderWord(rmFrequency));
  EXPECT_TRUE(Store->GetPhasePs(1, 0, 1).empty());
}

TEST_F(QmbReadersTest, RingReadersWrapAndRejectBadArguments) {
  // 2050 frequency reports: the ring has wrapped; the value of report i is 10000 + i kHz.
  Store->SetNom_Frequ(1, 10e6);
  for (int i = 0; i < 2050; ++i) Report(rmFrequency, {fmt::format("{}.000000", 10000 + i)}, 1000 * (i + 1));
  // 2050 reports in a ring of 2048 entries: the next write goes to 2050 - 2048 = 2, and indices 0
  // and 1 already hold reports 2048 and 2049.
  EXPECT_EQ(Store->GetWriteIndex(0), 2);
  const auto v = Store->GetFreqAbsValues(false, 1, 2046, 4);
  ASSERT_EQ(v.size(), 4u);
  // The values are offsets from the nominal frequency: report 2046 carries 12046 kHz, and
  // 12,046,000 Hz less 10 MHz leaves 2,046,000 Hz.
  EXPECT_DOUBLE_EQ(v[0], 2046e3);  // index 2046: report 2046
  EXPECT_DOUBLE_EQ(v[2], 2048e3);  // index 0: report 2048 (wrapped)
  EXPECT_DOUBLE_EQ(v[3], 2049e3);
  const auto rel = Store->GetFreqRelValues(false, 1, 1, 1);
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_DOUBLE_EQ(rel[0], 2049e3 / 10e6);
  struct Bad {
    int32_t channel, count;
  };
  // Channels 0 and 25 lie just outside the valid range 1 to 24. Bad arguments have to give an
  // empty vector, not a shortened or clamped one.
  for (const Bad b : {Bad{0, 1}, Bad{25, 1}, Bad{1, 0}, Bad{1, -3}})
    EXPECT_TRUE(Store->GetFreqAbsValues(false, b.channel, 0, b.count).empty()) << b.channel << "/" << b.count;
  // The reports carry one value each, so the result has one element, taken from report 2049 at
  // index 1.
  EXPECT_EQ(Store->GetLastFreqAbsValues(false), std::vector<double>{2049e3});
  EXPECT_EQ(Store->GetLastDeviceMs(), 2050000);
  EXPECT_EQ(Store->GetLastTimeStamp(), 2050);
}

TEST_F(QmbReadersTest, PhaseTrimOfAnIdealAdvanceIsZero) {
  // Gate 1000 ms: 10,000,000 whole cycles plus 1/256 per report.
  const long double step = 10'000'000.0L + 1.0L / 256.0L;
  for (int i = 0; i < 300; ++i) {
    const long double p = 1000.0L + step * i;
    Report(rmPhase, {fmt::format("{:.8f}", static_cast<double>(p))}, 1000 * (i + 1));
  }
  const auto trim = Store->GetPhaseTrim(1, 50, 300, 240);  // p = 44; the reference moves on at 256
  ASSERT_EQ(trim.size(), 240u);
  for (double t : trim) EXPECT_NEAR(t, 0.0, 1e-6);
  const auto last = Store->GetLastPhaseTrims(100);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NEAR(last[0], 0.0, 1e-6);
}

TEST_F(QmbReadersTest, ValueTexts) {
  Store->SetNom_Frequ(1, 10e6);
  Report(rmFrequency, {"10000.000020", "10000.000000"});
  struct Row {
    int32_t kind, channel;
    std::string text;
  };
  // 10000.000020 kHz lies 0.02 Hz above the nominal 10 MHz, and 0.02 / 10e6 gives the relative
  // 2E-09. The absolute text is built with the same double product, so the last printed digits
  // agree.
  const Row rows[] = {
      {vkFreqAbs, 1, fmt::format("{:22.11f}", 10000.000020 * 1000.0)},
      {vkFreqRel, 1, "+2.0000000E-09"},
      {vkPhaseDiff, 1, ""},  // no phase difference in frequency mode
      {vkFreqAbs, 3, ""},    // beyond the channel count
      {vkPhaseRes, 1, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(Store->GetValueText(r.kind, r.channel), r.text) << r.kind << "/" << r.channel;
  // Combination 3 does not exist and gives an empty text, while combination 1 exists but has
  // nothing to show and gives dashes.
  EXPECT_EQ(Store->GetLinCombText(vkFreqAbs, 3), "");
  EXPECT_EQ(Store->GetLinCombText(vkPhase, 1), "---");
}

TEST_F(QmbReadersTest, VirtualChannels) {
  Store->SetNom_Frequ(1, 10e6);
  TChannelFactors f{};
  // Factors are indexed from 0, so f[0] belongs to channel 1 and f[1] to channel 2: the virtual
  // channel is channel 1 minus channel 2.
  f[0] = 1;
  f[1] = -1;
  Store->SetVirtualFactors(1, f);
  Report(rmFrequency, {"10000.000100", "10000.000000"});
  // Channel 2 had no nominal frequency before this report: learned from it.
  // Kind 2 of a virtual channel sums the absolute frequencies.
  EXPECT_EQ(Store->GetVirtualValueText(vkFreqAbs, 1, -1), fmt::format("{:22.11f}", 10000.000100 * 1000.0 - 10e6));
  // Channel 1 is 0.1 Hz above 10 MHz, or 1E-08, and channel 2 is at 0, so the difference is 1E-08.
  EXPECT_EQ(Store->GetVirtualValueText(vkFreqRel, 1, -1), "+1.0000000E-08");
  EXPECT_EQ(Store->GetVirtualValueText(vkFreqAbs, 2, -1), "");
  const auto s = Sampler.Calls("AddStringsVirtual");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Strings[1].size(), 22u);
  EXPECT_EQ(s[0].Strings[2].size(), 22u);
  EXPECT_EQ(s[0].Strings[0].size(), 27u);
  // The virtual relative value is NaN while a used channel has no nominal frequency.
  TChannelFactors g{};
  // Index 2 is channel 3, which the report does not contain, so no nominal frequency could be
  // learned for it.
  g[2] = 1;
  Store->SetVirtualFactors(2, g);
  EXPECT_EQ(Store->GetVirtualValueText(vkFreqRel, 2, -1), "-----");
  EXPECT_TRUE(std::isnan(Store->GetVirtualFreqAbsAt(2, 0)));
}

TEST_F(QmbReadersTest, LinearCombinationNotices) {
  Store->SetLinCombFactor(1.0, 1, 1);
  Store->SetLinCombFactor(1.0, 1, 1);  // the same: no notice
  Store->SetLinCombFactor(1.0, 3, 1);  // ignored
  EXPECT_EQ(Sampler.Events(), std::vector<int32_t>{seLinearCoefficients});
  // Two changes inside the update bracket must lead to a single notice, sent by EndUpdate: the
  // count stays at 1 until then and ends at 2.
  Store->BeginUpdate();
  Store->SetLinCombFactor(2.0, 1, 1);
  Store->SetLinCombFactor(2.0, 2, 5);
  EXPECT_EQ(Sampler.Events().size(), 1u);
  Store->EndUpdate();
  EXPECT_EQ(Sampler.Events().size(), 2u);
  Store->EndUpdate();  // without BeginUpdate: nothing
  EXPECT_TRUE(Store->IsLinCombActive(2));
  EXPECT_FALSE(Store->IsLinCombActive(3));
}

// A combination is active while any of its factors is not 0 (NaN is not 0).
TEST_F(QmbReadersTest, LinearCombinationActiveFollowsItsFactors) {
  // The steps build on each other, all on combination 2. Clearing channel 3 leaves it active
  // through channel 7, and clearing channel 7 ends that. The repeated values guard against
  // counting a factor twice: after NaN, NaN and 1.0 on channel 24, a single 0 must make the
  // combination inactive.
  struct Step {
    double value;
    int32_t channel;
    bool active;
  };
  const double kNaN = std::nan("");
  const Step steps[] = {{2.0, 3, true},  {2.0, 3, true},   {-1.0, 7, true}, {0.0, 3, true},
                        {0.0, 7, false}, {0.0, 7, false},  {kNaN, 24, true}, {kNaN, 24, true},
                        {1.0, 24, true}, {0.0, 24, false}, {0.5, 1, true},   {0.0, 1, false}};
  for (const Step& s : steps) {
    Store->SetLinCombFactor(s.value, 2, s.channel);
    EXPECT_EQ(Store->IsLinCombActive(2), s.active) << s.value << " on channel " << s.channel;
    EXPECT_FALSE(Store->IsLinCombActive(1));
  }
}

TEST_F(QmbReadersTest, ResetFamily) {
  int resets = 0;
  Store->OnReset = [&](int32_t, TDataManagement*) { ++resets; };
  struct Row {
    const char* name;
    std::function<void()> op;
    std::vector<int32_t> events;
    bool resets;
  };
  // The row order matters for the lost count checked after the loop: LostData has to run before
  // DeviceOpened.
  const Row rows[] = {
      {"BufferCleared 7022", [&] { Store->BufferCleared(0x7022); }, {}, true},
      {"BufferCleared 7F23", [&] { Store->BufferCleared(0x7F23); }, {seReSync}, true},
      {"LostData", [&] { Store->LostData(); }, {seLinesLost}, true},
      {"DeviceOpened", [&] { Store->DeviceOpened(); }, {}, true},
      {"ReSync", [&] { Store->ReSync("Source A resync"); }, {seReSync}, false},
  };
  for (const auto& r : rows) {
    Report(rmFrequency, {"10000.000000"});
    // Cleared after the report, because feeding it may itself cause events or a reset; only the
    // effects of the operation are to be compared.
    Sampler.Clear();
    resets = 0;
    r.op();
    EXPECT_EQ(Sampler.Events(), r.events) << r.name;
    EXPECT_EQ(resets, r.resets ? 1 : 0) << r.name;
    // One report was fed, so a count of 1 shows that the operation kept the data.
    EXPECT_EQ(Store->GetFillCount(0), r.resets ? 0 : 1) << r.name;
    Store->BaseReset();
  }
  EXPECT_EQ(Store->GetLostCount(), 0);  // DeviceOpened cleared it
}

TEST_F(QmbReadersTest, NewCountSinceTimeStamp) {
  EXPECT_EQ(Store->GetNewCountTimeStamp(-1), 0);
  Report(rmFrequency, {"10000.000000"});
  Store->AddTimeStamp(10);  // at write index 1
  // These reports fill indices 1 to 3 and move the write index from 1 to 4, hence 3 new entries.
  // They share one device time, so the count cannot come from time differences.
  for (int i = 0; i < 3; ++i) Report(rmFrequency, {"10000.000000"});
  EXPECT_EQ(Store->GetNewCountTimeStamp(-1), 3);
}

}  // namespace
}  // namespace qmx
