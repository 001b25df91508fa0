// Report parsing of the counter data store, per mode, and its data strings.
#include <gtest/gtest.h>

#include <cmath>

#include "base/debug_conf.h"
#include "sessions/clock_alarm.h"
#include "sessions/log_capture.h"
#include "store_fixture.h"

namespace qmx {
namespace {

using test::HeaderWord;
using test::RawReport;
using test::TextReport;

class QmbParseTest : public ::testing::Test, public test::TStoreFixture {};

TEST_F(QmbParseTest, FrequencyModeValuesAndClamping) {
  struct Row {
    const char* text;
    double hz;
  };
  const Row rows[] = {
      {"10000.000000", 10'000'000.0},      // kHz to Hz
      {"10000,000500", 10'000'000.5},      // either separator
      {"0.001000", 4000.0},                // clamped below
      {"200000.000000", 131'072'000.0},    // clamped above
      {"5000.250000", 5'000'250.0},
  };
  std::vector<std::string> values;
  for (const auto& r : rows) values.push_back(r.text);
  const int32_t word = HeaderWord(rmFrequency);
  ASSERT_EQ(Store->ExtractData(TextReport(word, values), 1000), 1);
  for (size_t i = 0; i < std::size(rows); ++i)
    EXPECT_DOUBLE_EQ(Store->GetFrequencyAt(static_cast<int32_t>(i + 1), 0), rows[i].hz) << rows[i].text;
  EXPECT_EQ(Store->GetChannelCount(), 5);
  EXPECT_EQ(Store->GetFillCount(0), 1);
  // The first frequency of a channel without nominal frequency becomes it.
  EXPECT_DOUBLE_EQ(Store->GetNomFrequ(1), 10'000'000.0);
  EXPECT_TRUE(Errors.empty());
}

TEST_F(QmbParseTest, DataStringsPerMode) {
  struct Row {
    int32_t mode;
    std::vector<std::string> values;
    size_t phase, freq, diff, pre;  // expected string lengths
  };
  const Row rows[] = {
      {rmFrequency, {"10000.000000", "10000.000001", "5000.000000"}, 0, 66, 0, 0},
      {rmFrequencyAvg, {"10000.000000"}, 0, 22, 0, 0},
      {rmPhaseDiff, {"0.000000000100", "0.000000000300"}, 0, 0, 52, 52},
      {rmPhase, {"100.25000000", "200.50000000", "300.75000000", "1.00000000"}, 104, 0, 104, 104},
  };
  for (const auto& r : rows) {
    test::TStoreFixture f;
    ASSERT_EQ(f.Store->ExtractData(TextReport(HeaderWord(r.mode), r.values), 2000), 1);
    const auto s = f.Store->GetDataStrings();
    EXPECT_EQ(s.Phase.size(), r.phase) << r.mode;
    EXPECT_EQ(s.Frequency.size(), r.freq) << r.mode;
    EXPECT_EQ(s.PhaseDiff.size(), r.diff) << r.mode;
    EXPECT_EQ(s.PhasePre.size(), r.pre) << r.mode;
    EXPECT_TRUE(s.LinComb.empty());
    // Every field begins with a blank.
    for (size_t i = 0; i < s.Frequency.size(); i += 22) EXPECT_EQ(s.Frequency[i], ' ');
    for (size_t i = 0; i < s.PhaseDiff.size(); i += 26) EXPECT_EQ(s.PhaseDiff[i], ' ');
    // The sampler got the standard strings with the sync mark in front of the phases.
    const auto calls = f.Sampler.Calls("AddStrings");
    ASSERT_EQ(calls.size(), 1u) << r.mode;
    EXPECT_EQ(calls[0].Strings[0], "1" + s.Phase);  // 2000 ms is a whole second
    EXPECT_EQ(calls[0].Strings[1], s.Frequency);
    EXPECT_EQ(calls[0].Strings[2], s.PhaseDiff);
    EXPECT_EQ(calls[0].Strings[6], s.PhasePre);
    EXPECT_EQ(f.Sampler.Calls("SyncTime").at(0).Text, "2.0");
  }
}

TEST_F(QmbParseTest, FrequencyStringFieldsAndLinearCombinations) {
  Store->SetLinCombFactor(1.0, 2, 1);
  Store->SetLinCombFactor(-1.0, 2, 2);
  ASSERT_EQ(Store->ExtractData(TextReport(HeaderWord(rmFrequency), {"10000.001000", "10000.000000"}), 1000), 1);
  const auto s = Store->GetDataStrings();
  EXPECT_EQ(s.Frequency, "  10000001.00000000000  10000000.00000000000");
  // Only combination 2 active: 22 blanks, then its value.
  EXPECT_EQ(s.LinComb, std::string(22, ' ') + "         1.00000000000");
  EXPECT_EQ(Store->GetLinCombText(vkFreqAbs, 2), "         1.00000000000");
  EXPECT_EQ(Store->GetLinCombText(vkFreqRel, 2), "+0.0000000E+00");  // nominal sum 0
}

TEST_F(QmbParseTest, PhaseModeDerivesFrequencyResidualAndDifferences) {
  Store->SetNom_Frequ(1, 10e6);
  const int32_t word = HeaderWord(rmPhase);
  // Steps of 10,000,000.5 cycles per second on channel 1, 10,000,000 on channel 2.
  const char* ch1[] = {"1000.50000000", "10001001.00000000", "20001001.50000000"};
  const char* ch2[] = {"2000.00000000", "10002000.00000000", "20002000.00000000"};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Store->ExtractData(TextReport(word, {ch1[i], ch2[i]}), 1000 * (i + 1)), 1);
  // Report 1: zero point; report 2: first frequency suppressed; report 3: derived.
  EXPECT_EQ(Store->GetFrequencyAt(1, 0), 0.0);
  EXPECT_DOUBLE_EQ(Store->GetFrequencyAt(1, 2), 10'000'000.5);
  EXPECT_NEAR(Store->GetLastFreqRelValues(false)[0], 5e-8, 1e-15);
  // Channel 2's nominal frequency was learned from its first frequency.
  EXPECT_DOUBLE_EQ(Store->GetNomFrequ(2), 10'000'000.0);
  // Phase difference of channel 2 to channel 1 starts at zero and moves by -0.5 cycles per report.
  const auto diff = Store->GetPhasePs(2, 0, 3);
  ASSERT_EQ(diff.size(), 3u);
  EXPECT_DOUBLE_EQ(diff[0], 0.0);
  EXPECT_NEAR(diff[2], -1.0 * 1e12 / 10e6, 1e-3);
  // Residual against the ideal phase of 10 MHz: 0.5 cycles per report = 50 ns.
  const auto res = Store->GetTheoPhaseDiffPs(false, 1, 0, 3);
  ASSERT_EQ(res.size(), 3u);
  EXPECT_DOUBLE_EQ(res[0], 0.0);
  EXPECT_NEAR(res[2], 100'000.0, 1e-3);
  EXPECT_EQ(Store->GetValueText(vkPhaseRes, 1), "                 100.00000");
  const auto s = Store->GetDataStrings();
  EXPECT_EQ(s.Phase.size(), 52u);
  EXPECT_EQ(s.PhaseRes.size(), 52u);
}

// The phase residual text keeps the log separator of its report; the next
// report's text takes the separator set since.
TEST_F(QmbParseTest, PhaseResidualTextKeepsTheSeparatorOfItsReport) {
  Store->SetNom_Frequ(1, 10e6);
  const int32_t word = HeaderWord(rmPhase);
  const char* ch1[] = {"0.00000000", "10000000.50000000", "20000001.00000000", "30000001.50000000"};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Store->ExtractData(TextReport(word, {ch1[i]}), 1000 * (i + 1)), 1);
  EXPECT_EQ(Store->GetValueText(vkPhaseRes, 1), "                 100.00000");
  Store->SetDecimalSeparators(',', ',');
  EXPECT_EQ(Store->GetValueText(vkPhaseRes, 1), "                 100.00000");
  ASSERT_EQ(Store->ExtractData(TextReport(word, {ch1[3]}), 4000), 1);
  EXPECT_EQ(Store->GetValueText(vkPhaseRes, 1), "                 150,00000");
  EXPECT_EQ(Store->GetDataStrings().PhaseRes, "                 150,00000");
}

// The lines every report writes into the store's log, word for word.
TEST_F(QmbParseTest, ReportLogLines) {
  testing::TLogCapture log;
  testing::TLogCapture debugLog;
  DebugConf = std::make_unique<TDebugConf>();
  DebugConf->SetLoggerId(debugLog.Id());
  Store->SetLogId(log.Id());
  Store->SetNom_Frequ(1, 10e6);
  const int32_t word = HeaderWord(rmPhase);
  const char* ch1[] = {"0.00000000", "10000000.50000000", "20000001.00000000"};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Store->ExtractData(TextReport(word, {ch1[i]}), 1000 * (i + 1)), 1);
  Store->SetLogId(-1);
  DebugConf.reset();
  const std::string debugText = debugLog.Text();
  EXPECT_EQ(debugLog.CountLines("TQMB_DataManagement[0/False].GenerateSamplerStrings"), 3) << debugText;
  EXPECT_EQ(debugLog.CountLines("TQMB_DataManagement[0/False].AddSamplerStrings FSyncTime=3.0"), 1) << debugText;
  EXPECT_EQ(debugLog.CountLines("TQMB_DataManagement[0/False].AddSamplerStrings END"), 3) << debugText;
  const std::string text = log.Text();
  EXPECT_EQ(log.CountLines("TQMB_DataManagement[0/False].ExtractData DeviceMs=2000 Sync=1, SyncTime=2.0"), 1) << text;
  EXPECT_EQ(log.CountLines("TQMB_DataManagement[0/False].BaseAfterAddValues FSync=0"), 3) << text;
  EXPECT_EQ(log.CountLines("TQMB_DataManagement[0/False].AddPhaseValueString PPhaseRes[1]=0 0.5"), 1) << text;
}

TEST_F(QmbParseTest, ZeroPointWithWholePartZeroIsKept) {
  // A first phase below one cycle is a legal zero point and is not taken again.
  Store->SetNom_Frequ(1, 10e6);
  const int32_t word = HeaderWord(rmPhase);
  ASSERT_EQ(Store->ExtractData(TextReport(word, {"0.25000000"}), 1000), 1);
  ASSERT_EQ(Store->ExtractData(TextReport(word, {"10000000.25000000"}), 2000), 1);
  ASSERT_EQ(Store->ExtractData(TextReport(word, {"20000000.75000000"}), 3000), 1);
  const auto res = Store->GetTheoPhaseDiffPs(false, 1, 0, 3);
  ASSERT_EQ(res.size(), 3u);
  EXPECT_NEAR(res[1], 0.0, 1e-6);
  EXPECT_NEAR(res[2], 0.5 / 10e6 * 1e12, 1e-3);
}

TEST_F(QmbParseTest, PhaseDifferenceModePredecessor) {
  ASSERT_EQ(Store->ExtractData(TextReport(HeaderWord(rmPhaseDiff), {"0.000000000100", "0.000000000300",
                                                                    "0.000000000250"}),
                               1000),
            1);
  Store->SetNom_Frequ(1, 1e6);
  Store->SetNom_Frequ(2, 1e6);
  Store->SetNom_Frequ(3, 1e6);
  const auto pre = Store->GetLastPhasePredecessorPs();
  ASSERT_EQ(pre.size(), 3u);
  EXPECT_DOUBLE_EQ(pre[0], 0.0);
  EXPECT_NEAR(pre[1], 200e-12 * 1e12 / 1e6, 1e-9);
  EXPECT_NEAR(pre[2], -50e-12 * 1e12 / 1e6, 1e-9);
  EXPECT_TRUE(Store->GetFreqAbsValues(false, 1, 0, 1).empty());
  EXPECT_EQ(Store->GetFrequencyMissingText(), "No frequency value in phase difference report mode");
}

TEST_F(QmbParseTest, ChannelCountChangesAndMalformedReports) {
  const int32_t word = HeaderWord(rmFrequency);
  const std::vector<std::string> three(3, "10000.000000");
  const std::vector<std::string> four(4, "10000.000000");
  ASSERT_EQ(Store->ExtractData(TextReport(word, three), 1000), 1);
  EXPECT_TRUE(Sampler.Events().empty());  // the first count is no change
  ASSERT_EQ(Store->ExtractData(TextReport(word, four), 2000), 1);
  EXPECT_EQ(Sampler.Events(), std::vector<int32_t>{seHeaderChanged});

  // 25 fields: cut to 24 with message 31.
  const std::vector<std::string> many(25, "10000.000000");
  ASSERT_EQ(Store->ExtractData(TextReport(word, many), 3000), 1);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Code, 31);
  EXPECT_EQ(Errors[0].Text, "Measurement data too long! Truncated to 648 Bytes!");
  EXPECT_EQ(Store->GetChannelCount(), 24);
  // Shorter than one field: dropped with message 31.
  EXPECT_EQ(Store->ExtractData("2900;   12.5", 4000), 0);
  ASSERT_EQ(Errors.size(), 2u);
  EXPECT_EQ(Errors[1].Text, "Transfer error. Data lost: %2900;   12.5%");
  // During a PLL error a malformed body is dropped silently.
  Store->SetPLLError(true);
  EXPECT_EQ(Store->ExtractData(TextReport(word, three) + "12345678901234567890123456", 5000), 0);
  EXPECT_EQ(Store->ExtractData(TextReport(word, three), 5000), 0);  // count 3 != 24
  EXPECT_EQ(Errors.size(), 2u);
}

TEST_F(QmbParseTest, UnreadableFrequencyIsMissingAndPostedOncePerRun) {
  const int32_t word = HeaderWord(rmFrequency);
  ASSERT_EQ(Store->ExtractData(TextReport(word, {"10000.000000", "10000.000000"}), 1000), 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Store->ExtractData(TextReport(word, {"10000.000000", "1x.5"}), 2000 + i), 1);
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Code, 31);
  EXPECT_TRUE(std::isnan(Store->GetFrequencyAt(2, 1)));
  EXPECT_DOUBLE_EQ(Store->GetNomFrequ(2), 10'000'000.0);  // the learned value is kept
  // The field of a missing value is blank.
  EXPECT_EQ(Store->GetDataStrings().Frequency.substr(22), std::string(22, ' '));
  // A good report ends the run; the next bad one is posted again.
  ASSERT_EQ(Store->ExtractData(TextReport(word, {"10000.000000", "10000.000000"}), 3000), 1);
  ASSERT_EQ(Store->ExtractData(TextReport(word, {"10000.000000", "?"}), 4000), 1);
  EXPECT_EQ(Errors.size(), 2u);
}

TEST_F(QmbParseTest, GateIntervalZeroGivesNoFrequencyFromPhase) {
  // Interval index 14 is no valid index: no frequency, no division.
  const int32_t word = HeaderWord(rmPhase, 14);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Store->ExtractData(TextReport(word, {fmt::format("{}.00000000", 1000 + i * 10'000'000)}), 1000 * i), 1);
  EXPECT_EQ(Store->GetFrequencyAt(1, 2), 0.0);
  EXPECT_EQ(Store->GetNomFrequ(1), 0.0);
}

TEST_F(QmbParseTest, RawModeBlocksAndStrings) {
  Store->SetRawDataParams(2, false);  // blocks of two reports
  const int32_t word = HeaderWord(rmRawData, 0);
  Store->SetNewHeader(word);
  int t3 = 0x0100;
  for (int i = 0; i < 6; ++i) {
    const std::string line = RawReport(word, {{0x1000, 0x0200, t3}, {0x1000, 0x0200, t3 + 1}});
    ASSERT_EQ(Store->ExtractRawData(line, i), 1) << i;
    t3 += 0x2710 % 0x10000;
  }
  // One standard entry per completed block whose phases were taken: the
  // third block's are taken with the next report.
  EXPECT_EQ(Store->GetFillCount(0), 2);
  EXPECT_EQ(Store->GetChannelCount(), 2);
  EXPECT_EQ(Store->GetRawDataText(1).substr(0, 2), "  ");
  EXPECT_EQ(Store->GetRawDataText(1).size(), 16u);
  // Special strings every report, nine positions.
  const auto special = Sampler.Calls("AddStringsSpecial");
  ASSERT_EQ(special.size(), 6u);
  EXPECT_EQ(special.back().Strings[0].size(), 1 + 52u);
  EXPECT_EQ(special.back().Strings[1].size(), 44u);
  // Position 4: the raw words of the last report, 16 characters a channel.
  EXPECT_EQ(special.back().Strings[3], "  1000 0200 C450  1000 0200 C451");
  // Malformed raw field: internal exception message, nothing committed.
  EXPECT_EQ(Store->ExtractRawData(std::string(fmt::format("{:04X}", word)) + "; zzzz 0000 0000", 7), 0);
  ASSERT_FALSE(Errors.empty());
  EXPECT_EQ(Errors.back().Code, 51);
}

// The raw-data mode's strings and their log lines, character for character.
TEST_F(QmbParseTest, RawModeStringsExact) {
  testing::TLogCapture log;
  Store->SetLogId(log.Id());
  Store->SetRawDataParams(2, false);
  Store->SetLinCombFactor(1.0, 2, 1);
  Store->SetLinCombFactor(-0.5, 2, 2);
  const int32_t word = HeaderWord(rmRawData, 0);
  Store->SetNewHeader(word);
  int t3 = 0x0100;
  for (int i = 0; i < 6; ++i) {
    const std::string line = RawReport(word, {{0x1000, 0x0200, t3}, {0x1000, 0x0210, t3 + 3}});
    ASSERT_EQ(Store->ExtractRawData(line, 1000 * i), 1) << i;
    t3 += 0x2710 % 0x10000;
  }
  Store->SetLogId(-1);
  const auto special = Sampler.Calls("AddStringsSpecial");
  ASSERT_EQ(special.size(), 6u);
  const auto& st = special.back().Strings;
  EXPECT_EQ(st[0], "1            49745.90670039            49733.04522826");
  EXPECT_EQ(st[1], "  10002744.94935174100  10003013.02997815982");
  EXPECT_EQ(st[2], "                0.00000000              -15.86147213");
  EXPECT_EQ(st[3], "  1000 0200 C450  1000 0210 C453");
  // Combination 1 inactive: blanks; combination 2: channel 1 - channel 2 / 2.
  EXPECT_EQ(st[4], std::string(22, ' ') + "   5001238.43436266109");
  EXPECT_EQ(st[5], "");
  EXPECT_EQ(st[6], "                0.00000000              -15.86147213");
  EXPECT_EQ(st[7], "");
  const std::string text = log.Text();
  const std::string name = "TQMB_DataManagement[0/False].GenerateSamplerStringRaw";
  for (const char* kind : {"Phase=", "Frequency=", "PhaseDiff=", "LinCo=", "PhasePre="})
    EXPECT_EQ(log.CountLines(name + kind), 6) << kind << text;
  EXPECT_EQ(log.CountLines(name + "Phase=" + st[0].substr(1)), 1) << text;
  EXPECT_EQ(log.CountLines(name + "Frequency=" + st[1]), 1) << text;
  EXPECT_EQ(log.CountLines(name + "PhaseDiff=" + st[2]), 1) << text;
  EXPECT_EQ(log.CountLines(name + "LinCo=" + st[4]), 1) << text;
  EXPECT_EQ(log.CountLines(name + "PhasePre=" + st[6]), 1) << text;
}

TEST_F(QmbParseTest, RawModeFeedsAllanOncePerBlock) {
  // Blocks of 4 reports; the cycle counter advances about 10,000 per report.
  Store->SetRawDataParams(4, false);
  const int32_t word = HeaderWord(rmRawData, 0);
  Store->SetNewHeader(word);
  int t3 = 0;
  for (int i = 0; i < 80; ++i) {
    t3 = (t3 + 10000 + (i * 7919) % 13) & 0xFFFF;
    ASSERT_EQ(Store->ExtractRawData(RawReport(word, {{0, 0, t3}}), i), 1) << i;
  }
  EXPECT_EQ(Store->GetFillCount(0), 19);  // one entry per block taken (the 20th waits for the next report)
  const auto counts = Store->GetAllanTauCounts();
  ASSERT_FALSE(counts.empty());
  // Fed at most once per completed block (20), not once per report (80).
  EXPECT_GT(counts[0], 0);
  EXPECT_LT(counts[0], 20);
}

TEST_F(QmbParseTest, DigitalInputsAndTimeStamps) {
  const int32_t word = HeaderWord(rmFrequency);
  std::vector<std::pair<int32_t, int32_t>> wio;
  Store->OnWIOChange = [&](int32_t what, int32_t n) { wio.emplace_back(what, n); };
  EXPECT_TRUE(Store->AddWIO("7A00; 0000000F 80000001"));
  EXPECT_EQ(Store->GetWIOCount(), 2);
  EXPECT_EQ(Store->GetWIOValue(1), 0xF);
  EXPECT_EQ(static_cast<uint32_t>(Store->GetWIOValue(2)), 0x80000001u);
  EXPECT_EQ(wio, (std::vector<std::pair<int32_t, int32_t>>{{5, 2}}));
  ASSERT_EQ(Store->ExtractData(TextReport(word, {"10000.000000"}), 1000), 1);
  EXPECT_EQ(Store->GetDataStrings().WIO, " -------- --------");
  ASSERT_EQ(Store->ExtractData(TextReport(word, {"10000.000000"}), 2000), 1);
  EXPECT_EQ(Sampler.Calls("AddStrings").back().Strings[5], " -------- --------");
  // Five cards: the first four are stored.
  EXPECT_TRUE(Store->AddWIO("7A00; 00000001 00000002 00000003 00000004 00000005"));
  EXPECT_EQ(Store->GetWIOCount(), 4);

  // Time stamps: whole seconds count; device times are kept per entry.
  EXPECT_EQ(Store->GetLastTimeStamp(), 2);
  Store->AddTimeStamp(20);
  Store->AddTimeStamp(25);
  EXPECT_EQ(Store->GetTimeStampCount(), 1);
  EXPECT_EQ(Store->GetTimeStamp(0), 1000);
  EXPECT_EQ(Store->GetLastDeviceMs(), 2000);
  Store->BaseReset();
  EXPECT_EQ(Store->GetLastDeviceMs(), -1);
  EXPECT_EQ(Store->GetLastTimeStamp(), 0);
}

TEST_F(QmbParseTest, NoDeviceTimeCommitsWithoutStrings) {
  ASSERT_EQ(Store->ExtractData(TextReport(HeaderWord(rmFrequency), {"10000.000000"}), -1), 1);
  EXPECT_EQ(Store->GetFillCount(0), 1);
  EXPECT_TRUE(Sampler.Calls("AddStrings").empty());
}

TEST_F(QmbParseTest, HeaderChangeResetsAndPhaseSwitchIgnoresFirstReport) {
  ASSERT_EQ(Store->ExtractData(TextReport(HeaderWord(rmFrequency), {"10000.000000"}), 1000), 1);
  Store->SetNewHeader(HeaderWord(rmFrequency));
  Store->SetNewHeader(HeaderWord(rmPhase));
  EXPECT_EQ(Sampler.Events(), std::vector<int32_t>{seMeasurementSettings});
  EXPECT_EQ(Store->GetFillCount(0), 0);
  ASSERT_EQ(Store->ExtractData(TextReport(HeaderWord(rmPhase), {"100.00000000"}), 2000), 1);
  EXPECT_EQ(Store->GetFillCount(0), 0);  // ignored
  ASSERT_EQ(Store->ExtractData(TextReport(HeaderWord(rmPhase), {"100.00000000"}), 3000), 1);
  EXPECT_EQ(Store->GetFillCount(0), 1);
}

TEST_F(QmbParseTest, ClockAlarmWarningsFromFrequencyReports) {
  WatchChannel1(0.001, 2);
  const int32_t word = HeaderWord(rmFrequency);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Store->ExtractData(TextReport(word, {"10000.100000"}), 1000 * i), 1);
  ASSERT_EQ(Warnings.size(), 1u);
  EXPECT_EQ(Warnings[0].Code, 41);
  EXPECT_EQ(Warnings[0].Text, "Frequency warning on channel 1");
  EXPECT_TRUE(Sampler.Calls("AddWarning").empty());  // LogAlarm clear
  EXPECT_TRUE(Store->IsClockAlarm(1));
  EXPECT_FALSE(Store->IsClockAlarm(2));
}

}  // namespace
}  // namespace qmx
