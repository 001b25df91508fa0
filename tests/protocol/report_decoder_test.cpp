/*
 * Runs hand-made reports through the decoder's entry points and checks the returned line, the
 * decoding state and what the fake source recorded. A binary report starts with a two-byte code,
 * high byte first, followed by values or a status payload. A packed report has one more byte in
 * front; its first block comes back at once, and ProcessPackedReport has to be called for the
 * others until PackCount is 0. The state lives in the source, so calls within a test build on each
 * other. A random test at the end covers malformed input.
 */
#include "protocol/report_decoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "protocol/fake_decoder_source.h"
#include "protocol/report_line.h"

namespace qmx {
namespace {

// ";" and text right-aligned in 26 characters.
std::string F(const std::string& text) { return ";" + std::string(26 - text.size(), ' ') + text; }

// A Coldfire value of exactly 5.0 (e = 1) and its field.
const std::string kFive = HexBytes("10 00 14 00 00 00 00");
// The text has 13 characters, so F puts 13 blanks before it; with the semicolon a value takes 27
// characters of the line.
const std::string kFiveField = F("5.00000000000");

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string DoubleBytes(double v) {
  // Shifting the bits puts the lowest byte first whatever the byte order of the machine running
  // the test.
  std::string s(8, '\0');
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) s[size_t(i)] = char(bits >> (8 * i));
  return s;
}

class Decoder : public testing::Test {
 protected:
  TFakeDecoderSource src;
  // A reference into the fake, so the tests see directly what the decoder changes and can prepare
  // the state before a call.
  TDecoderState& st = src.State;
};

TEST_F(Decoder, MeasurementReportAndItsState) {
  const std::string line = ProcessBinReport(src, HexBytes("09 00") + kFive + kFive);
  EXPECT_EQ(line, "0900" + kFiveField + kFiveField);
  EXPECT_EQ(st.ReportCode, 0x0900);
  EXPECT_EQ(st.DataHeader, 0x0900);
  EXPECT_TRUE(st.IsDataReportFlag);
  EXPECT_FALSE(st.PackedReport);
  // The flag and the log line mark the first measurement since the state was new.
  EXPECT_TRUE(st.FirstDataReceived);
  EXPECT_TRUE(src.Logged("TSourceItem[1].ProcessBinReport: FirstDataReceived"));
  EXPECT_EQ(st.LastTimestampCode, 0x0900);
  EXPECT_EQ(src.ReportData, std::vector<std::string>{line});
}

TEST_F(Decoder, ValueCountFollowsTheLength) {
  // 8 values and 3 stray bytes: 8 values
  std::string line = ProcessBinReport(src, HexBytes("09 00") + Repeat(kFive, 8) + "abc");
  // A value takes 7 bytes here: 8 * 7 + 3 = 59 bytes hold 8 whole values, and the rest does not
  // reach the line.
  EXPECT_EQ(line, "0900" + Repeat(kFiveField, 8));
  // 26 values: an error and 24 values
  line = ProcessBinReport(src, HexBytes("09 00") + Repeat(kFive, 26));
  EXPECT_EQ(line, "0900" + Repeat(kFiveField, 24));
  EXPECT_TRUE(src.LoggedError(
      "TSourceItem[1].CheckHeader Measured data too long, 26 channels reported, truncated to 24 channels"));
}

TEST_F(Decoder, LostDataResetsChecks) {
  st.FirstDataReceived = true;
  st.FirstTimestampReceived = true;
  const std::string line = ProcessBinReport(src, HexBytes("89 00") + kFive);
  // The line keeps bit 15 so that its reader learns of the loss, while DataHeader is stored
  // without it, as 0x0900.
  EXPECT_EQ(line, "8900" + kFiveField);
  EXPECT_EQ(src.CallCount("ResetChecks"), 1);
  EXPECT_TRUE(src.Logged(".CheckHeader: Device reports lost data -> reset data/timestamp checks"));
  EXPECT_EQ(st.DataHeader, 0x0900);
  // bit 15 makes the code no report of the per-second check
  EXPECT_EQ(st.LastTimestampCode, kNoReportHeader);
}

TEST_F(Decoder, PackedReportDeliversOneBlockPerRequest) {
  const std::string second = HexBytes("10 00 0A 00 00 00 00");  // 2.5
  std::string line = ProcessBinReport(src, HexBytes("F1 39 00") + kFive + second);
  EXPECT_TRUE(st.PackedReport);
  // The 14 bytes after the code are shared by two blocks, 7 bytes each. One block has been
  // delivered already, which leaves a PackCount of 1.
  EXPECT_EQ(st.PackedBlockLength, 7);
  EXPECT_EQ(st.PackCount, 1);
  EXPECT_EQ(line, "3900" + F("0.0051200000000000"));  // 5 * 2^10 / 1000^2
  line = ProcessPackedReport(src);
  EXPECT_EQ(line, "3900" + F("0.0025600000000000"));
  EXPECT_EQ(st.PackCount, 0);
  // Each block is written to the report data as a line of its own.
  EXPECT_EQ(src.ReportData.size(), 2u);
  EXPECT_EQ(ProcessPackedReport(src), "");  // nothing left
}

TEST_F(Decoder, PackedReportWithLostDataClearsBit15AfterTheFirstBlock) {
  // pack count 3, code $8900, blocks of two values
  std::string line = ProcessBinReport(src, HexBytes("F2 89 00") + Repeat(kFive, 6));
  EXPECT_EQ(line, "8900" + kFiveField + kFiveField);
  // Six values of 7 bytes in three blocks make 14 bytes, or two values, per block. The loss
  // belongs to the first block; with the bit left set, the same loss would be reported three
  // times.
  EXPECT_EQ(st.ReportCode, 0x0900);
  EXPECT_EQ(ProcessPackedReport(src), "0900" + kFiveField + kFiveField);
  EXPECT_EQ(ProcessPackedReport(src), "0900" + kFiveField + kFiveField);
  EXPECT_EQ(st.PackCount, 0);
}

TEST_F(Decoder, IgnoreCountDropsMeasurements) {
  // Each dropped measurement takes one off the count, so the third report is the first to get
  // through.
  st.IgnoreCount = 2;
  EXPECT_EQ(ProcessBinReport(src, HexBytes("09 00") + kFive), "");
  EXPECT_EQ(ProcessBinReport(src, HexBytes("09 00") + kFive), "");
  EXPECT_TRUE(src.Logged("TSourceItem[1].ProcessBinReport END ignore Data"));
  EXPECT_EQ(ProcessBinReport(src, HexBytes("09 00") + kFive), "0900" + kFiveField);
  EXPECT_EQ(src.ReportData.size(), 1u);  // dropped reports are not written
  // packed: each dropped block counts
  st.IgnoreCount = 2;
  EXPECT_EQ(ProcessBinReport(src, HexBytes("F2 09 00") + Repeat(kFive, 3)), "");
  // A dropped block still counts as taken from the pack. Of three blocks the first two use up
  // IgnoreCount and the third is delivered.
  EXPECT_EQ(st.PackCount, 2);
  EXPECT_EQ(ProcessPackedReport(src), "");
  EXPECT_TRUE(src.Logged(".ProcessPackedReport END ignore Data"));
  EXPECT_EQ(ProcessPackedReport(src), "0900" + kFiveField);
  EXPECT_EQ(st.PackCount, 0);
}

TEST_F(Decoder, IgnoreStartAtTheDevicesTimeStamp) {
  struct Case {
    int32_t receivedSec;
    int32_t counter;
    int32_t beforeClear;
    std::string report;
    int32_t ignore;
    const char* log;
  };
  // When the reported time stamp equals ReceivedSec, the decoder starts dropping as many
  // measurements as had been counted: 7 from MeasurementCounter in the first row, 9 from
  // CounterBeforeClear in the second. The third row reports 6 instead of 5, and the last has three
  // payload bytes where four are needed.
  const Case cases[] = {
      {5, 7, 0, "71 14 00 00 00 05", 7, ".ProcessBinData START ignore Data"},
      {5, 0, 9, "71 15 00 00 00 05", 9, ".ProcessBinData START ignore Data, ignoreDataPerSecondCounter=9"},
      {5, 7, 0, "71 14 00 00 00 06", 0, nullptr},  // another time stamp: nothing
      {5, 7, 0, "71 14 00 00 05", 0, nullptr},     // too short: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    // A new source for each row keeps an IgnoreCount set by one row out of the next.
    TFakeDecoderSource s;
    s.ReceivedSec = c.receivedSec;
    s.State.MeasurementCounter = c.counter;
    s.State.CounterBeforeClear = c.beforeClear;
    EXPECT_EQ(ProcessBinReport(s, HexBytes(c.report)), "");
    EXPECT_EQ(s.State.IgnoreCount, c.ignore);
    if (c.log) {
      EXPECT_TRUE(s.Logged(c.log));
    }
    // Reads the expected code from the hex text: characters 1 and 4 of "71 14" are '1' and '4'.
    // The code is noted even when the report starts nothing.
    EXPECT_EQ(s.State.LastTimestampCode, c.report[1] == '1' && c.report[4] == '4' ? 0x7114 : 0x7115);
  }
  // ESP counters have no such report: a counter message
  TFakeDecoderSource s;
  s.Esp = true;
  EXPECT_EQ(ProcessBinReport(s, HexBytes("71 14") + " x"), "7114: x");
}

TEST_F(Decoder, TimeStampsCountMeasurements) {
  ProcessBinReport(src, HexBytes("09 00") + kFive);  // first data, no time stamp yet
  // Measurements before the first time stamp are not counted, because the second they belong to
  // has no known start.
  EXPECT_EQ(st.MeasurementCounter, 0);
  EXPECT_EQ(ProcessBinReport(src, HexBytes("70 15 00 00 00 0A")), "7015; 10");
  EXPECT_TRUE(src.Logged("TSourceItem[1].ProcessBinData: FirstTimestampReceived"));
  EXPECT_TRUE(st.FirstTimestampReceived);
  EXPECT_EQ(st.TimestampCount, 1u);
  EXPECT_EQ(src.ReceivedSec, 10);
  for (int i = 0; i < 3; ++i) ProcessBinReport(src, HexBytes("09 00") + kFive);
  EXPECT_EQ(st.MeasurementCounter, 3);
  EXPECT_EQ(st.LastTimestampCode, 0x0900);
  ProcessBinReport(src, HexBytes("70 15 00 00 00 0B"));
  // The time stamp closes an interval: the 3 measurements counted since the last one move to
  // MeasurementsAtTimestamp, and the counter starts again from 0.
  EXPECT_EQ(st.MeasurementsAtTimestamp, 3);
  EXPECT_EQ(st.MeasurementCounter, 0);
  EXPECT_EQ(st.TimestampCount, 2u);
  EXPECT_EQ(st.LastTimestampCode, 0x0900);  // 7015 is not taken
}

TEST_F(Decoder, HundredMillisecondTimeStamps) {
  struct Case {
    uint32_t count;
    bool timestampReport;
    std::string checkText;
    std::string line;
  };
  // A count that divides by 10 is a full second: 1230 becomes "7015; 123". Other counts give a
  // 7016 line if TimestampReport is set and a bare 7000 line if not. A text from the per-second
  // check replaces the line.
  const Case cases[] = {
      {1230, false, "", "7015; 123"},
      {1231, true, "", "7016; 1231"},
      {1231, false, "", "7000;"},
      {1231, true, "7F22: Measurement missing: expected 10, found 9", "7F22: Measurement missing: expected 10, found 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TFakeDecoderSource s;
    s.State.TimestampReport = c.timestampReport;
    s.PerSecondText = c.checkText;
    s.State.MeasurementCounter = 4;
    std::string report = HexBytes("70 16");
    // Appends the count high byte first: 1231 is 0x04CF and gives the bytes 00 00 04 CF.
    for (int sh = 24; sh >= 0; sh -= 8) report += char(c.count >> sh);
    EXPECT_EQ(ProcessBinReport(s, report), c.line);
    // The source gets the raw count in units of 100 ms, 1230 and not 123.
    EXPECT_EQ(s.ReceivedSec, int32_t(c.count));
    EXPECT_EQ(s.State.MeasurementsAtTimestamp, 4);
    // Full seconds do not ask for the per-second check; the counts between them ask once.
    EXPECT_EQ(s.CallCount("CheckDataPerSecondCounter"), c.count % 10 == 0 ? 0 : 1);
    EXPECT_TRUE(s.Logged(".ProcessBinReport: FirstTimestampReceived"));
    EXPECT_EQ(s.State.LastTimestampCode, 0x7016);
  }
}

TEST_F(Decoder, StatusReportsChangeTheSource) {
  struct Case {
    std::string report;
    std::string line;
    std::vector<std::string> calls;
  };
  src.HMVonly = true;
  src.Check7902Answer = "7902; QHR";
  // Blanks around a counter message are cut, so " sync " gives "7F51: sync", but the version text
  // after 7001 keeps its leading blanks and gets the API version appended. An empty list means
  // that the row must not call any of the recorded operations.
  const Case cases[] = {
      {HexBytes("70 20 29 00"), "7020; $2900", {"ResetChecks"}},
      {HexBytes("70 22"), "7022; Buffer cleared", {"ResetChecks"}},
      {HexBytes("7F 23"), "7F23; Buffer cleared after buffer overflow", {"ResetChecks"}},
      {HexBytes("7F 51") + " sync ", "7F51: sync", {"ResetChecks", "ReSync"}},
      {HexBytes("7F F8") + "ok", "7FF8: ok", {"SetReferenceClockError(0)"}},
      {HexBytes("7F F9") + "bad", "7FF9: bad", {"SetReferenceClockError(1)"}},
      {HexBytes("70 01") + "  VERSION HMV: 45 User1", "7001  VERSION HMV: 45 User1 / 20.0.0 23-09-06",
       {"SetIsHMVonly(1)"}},
      {HexBytes("79 02 01 02"), "7902; QHR", {}},
      {HexBytes("70 21 00 00 00 FF"), "", {}},
      {HexBytes("69 00") + kFive, "7FF0; unsupported mode", {}},
      {HexBytes("79 01 00 00 03 E8"), "7901;         1.000;", {}},
      {HexBytes("79 00 00 00 00 01 00 00"), "7900;        100.00;", {"SetReceivedSec(1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The rows share one source, so the calls of the previous row have to go before the lists are
    // compared.
    src.Calls.clear();
    EXPECT_EQ(ProcessBinReport(src, c.report), c.line);
    EXPECT_EQ(src.Calls, c.calls);
    // The 7021 row expects an empty line here: unlike a dropped measurement, it is still written
    // to the report data.
    EXPECT_EQ(src.ReportData.back(), c.line);
  }
  // Of all rows just 7902 hands its payload on, and without the two bytes of the code.
  EXPECT_EQ(src.Check7902Payloads, std::vector<std::string>{HexBytes("01 02")});
  EXPECT_TRUE(src.Logged(".ProcessBinData Do NOT report ChannelSelection data to app"));
}

TEST_F(Decoder, RateIndexOutsideTheTablesDropsTheReport) {
  // The rate index has to be checked before a table is used with it. An index outside gives an
  // error and an empty line; in a packed report both requests come back empty.
  EXPECT_EQ(ProcessBinReport(src, HexBytes("1F 02") + kFive), "");
  EXPECT_TRUE(src.LoggedError("rate index 29"));
  EXPECT_EQ(ProcessBinReport(src, HexBytes("F1 3F 02") + kFive + kFive), "");
  EXPECT_EQ(ProcessPackedReport(src), "");
}

TEST_F(Decoder, ReportLogWritesTheLineAfterNineBlanks) {
  src.ReportLog = true;
  ProcessBinReport(src, HexBytes("70 00"));
  EXPECT_EQ(src.Log.back(), "         7000;");
}

TEST_F(Decoder, TooShortReportsAreFormatErrors) {
  // A value that none of these reports carries, so that the later check shows the code was left
  // untouched.
  st.ReportCode = 0x1234;
  EXPECT_EQ(ProcessBinReport(src, ""), "");
  EXPECT_EQ(ProcessBinReport(src, HexBytes("09")), "");
  // A packed report needs three bytes, the pack byte and the two of the code, so two are too few.
  EXPECT_EQ(ProcessBinReport(src, HexBytes("F1 39")), "");
  EXPECT_EQ(ProcessDemoReport(src, HexBytes("F0")), "");
  EXPECT_EQ(ProcessFPGAReport(src, HexBytes("09")), "");
  src.Esp = true;
  EXPECT_EQ(ProcessBinReport(src, HexBytes("09")), "");
  EXPECT_EQ(st.ReportCode, 0x1234);
  EXPECT_TRUE(src.ReportData.empty());
  // Each of the six calls above logs one error, whichever entry point took the report.
  EXPECT_EQ(src.Errors.size(), 6u);
}

TEST_F(Decoder, EspReports) {
  // ESP values are doubles of 8 bytes. They are printed in the same 26-character field as the
  // 7-byte values.
  src.Esp = true;
  // ESP phase with exponent index 0 and frequency / 1000
  std::string line = ProcessBinReport(src, HexBytes("09 00") + DoubleBytes(2.5));
  EXPECT_EQ(line, "0900; " + std::string(12, ' ') + "2.50000000000");
  EXPECT_EQ(st.DataHeader, 0x0900);
  line = ProcessBinReport(src, HexBytes("29 00") + DoubleBytes(2500.0));
  // The frequency is divided by 1000: 2500.0 is printed as 2.5.
  EXPECT_EQ(line, "2900" + F("2.50000000000"));
  EXPECT_EQ(ProcessBinReport(src, HexBytes("69 00") + DoubleBytes(1.0)), "7FF0; unsupported mode");
  // Ten units of 100 ms make one full second, so the 7016 report comes out as a 7015 line.
  EXPECT_EQ(ProcessBinReport(src, HexBytes("70 16 00 00 00 0A")), "7015; 1");
  EXPECT_TRUE(src.Logged(".ProcessESPBinReport: FirstTimestampReceived"));
  EXPECT_EQ(ProcessBinReport(src, HexBytes("70 01") + "VERSION QMB2 / x"),
            "7001VERSION QMB2 / x / SW: 20.0.0 23-09-06");
  // HMV data: the ESP name in the log
  ProcessBinReport(src, HexBytes("79 00") + std::string(8, '\x80'));
  EXPECT_TRUE(src.Logged(".ProcessESPBinData: ignore first 7900 SyncError (Length): "));
  // an ESP report is never unpacked
  EXPECT_EQ(ProcessBinReport(src, HexBytes("F1 39 00")), "F139: ");
  EXPECT_FALSE(st.PackedReport);
}

TEST_F(Decoder, FpgaReports) {
  std::string value(8, '\0');
  // An FPGA value is a whole number of 8 bytes, lowest byte first, followed by a double with the
  // fraction: 5 and 0.25 give 5.25.
  value[0] = 5;
  const std::string report = HexBytes("09 01") + value + DoubleBytes(0.25);
  // The line shows 0900 although the code was 0x0901, which the state keeps in full.
  EXPECT_EQ(ProcessFPGAReport(src, report), "0900;" + std::string(16, ' ') + "5.25000000");
  EXPECT_EQ(st.ReportCode, 0x0901);
  EXPECT_EQ(st.DataHeader, 0x0901);
  EXPECT_TRUE(src.Logged(".ProcessFPGAReport: FirstDataReceived"));
  // A header without values is accepted and gives just the code, with the lost-data bit kept.
  EXPECT_EQ(ProcessFPGAReport(src, HexBytes("89 01")), "8900");
  EXPECT_TRUE(src.Logged(".ProcessFPGAReport: Device reports lost data  -> reset data/timestamp checks"));
  EXPECT_EQ(ProcessFPGAReport(src, HexBytes("70 15 00 00 00 03")), "7015; 3");
  EXPECT_EQ(src.ReceivedSec, 3);
  st.IgnoreCount = 1;
  EXPECT_EQ(ProcessFPGAReport(src, report), "");
  EXPECT_TRUE(src.Logged(".ProcessFPGAReport END ignore Data"));
}

TEST_F(Decoder, SimulatorReports) {
  // A simulator report that is already text goes through unchanged and is written to the report
  // data all the same.
  EXPECT_EQ(ProcessDemoReport(src, "7902; 1;2;3"), "7902; 1;2;3");
  EXPECT_EQ(src.ReportData.back(), "7902; 1;2;3");
  EXPECT_EQ(ProcessDemoReport(src, HexBytes("09 00") + DoubleBytes(-0.25) + DoubleBytes(3.0)),
            "0900" + F("-0.25000000000") + F("3.00000000000"));
  EXPECT_TRUE(src.Logged(".ProcessDemoReport: FirstDataReceived"));
  // 0x2A is 42. Simulator lines have no blank after the semicolon, where a counter's line would
  // read "7015; 42".
  EXPECT_EQ(ProcessDemoReport(src, HexBytes("70 15 00 00 00 2A")), "7015;42");
  EXPECT_TRUE(src.Logged(".ProcessDemoReport: FirstTimestampReceived"));
  EXPECT_EQ(st.TimestampCount, 1u);
  EXPECT_EQ(src.CallCount("SetReceivedSec(42)"), 0);  // the device time stamp is not set
  EXPECT_EQ(ProcessDemoReport(src, HexBytes("70 22")), "7022; Buffer cleared");
  EXPECT_TRUE(src.Logged("TSourceItem[1].ProcessDemoReport:receive buffer cleared -> reset data/timestamp checks"));
  EXPECT_EQ(ProcessDemoReport(src, HexBytes("7F 23")), "7F23; Buffer cleared after buffer overflow");
  EXPECT_TRUE(src.Logged(".ProcessDemoReport: receive buffer cleared -> reset data/timestamp checks"));
  EXPECT_EQ(ProcessDemoReport(src, HexBytes("70 20 09 00")), "7020; $0900");
  EXPECT_TRUE(src.Logged(".ProcessDemoReport: header changed -> reset data/timestamp checks"));
  // One reset each for the reports 7022, 7F23 and 7020.
  EXPECT_EQ(src.CallCount("ResetChecks"), 3);
  EXPECT_EQ(ProcessDemoReport(src, HexBytes("7F 51")), "7F51");
  // The simulator has no connection to synchronize again, so 7F51 is passed on as a bare code.
  EXPECT_EQ(src.CallCount("ReSync"), 0);
  st.IgnoreCount = 1;
  EXPECT_EQ(ProcessDemoReport(src, HexBytes("09 00") + DoubleBytes(1.0)), "");
  EXPECT_TRUE(src.Logged(".ProcessDemoReport END ignore Data"));
  // packed simulator reports keep the simulator's value form
  EXPECT_EQ(ProcessDemoReport(src, HexBytes("F1 09 00") + DoubleBytes(1.0) + DoubleBytes(2.0)),
            "0900" + F("1.00000000000"));
  EXPECT_EQ(ProcessPackedReport(src), "0900" + F("2.00000000000"));
}

// The decoding state outlives a change of the connection: a counter's packed
// report after a simulator's one is decoded in the counter's value form.
TEST_F(Decoder, PackedReportKeepsTheFormOfItsOwnSource) {
  ProcessDemoReport(src, HexBytes("F1 09 00") + DoubleBytes(1.0) + DoubleBytes(2.0));
  ProcessPackedReport(src);
  // The simulator's pack has to be used up first, or its second block would still be waiting when
  // the counter's report arrives.
  ASSERT_EQ(st.PackCount, 0);
  // Both reports start with F1 09 00, so the bytes do not tell 8-byte doubles from 7-byte counter
  // values. The form has to follow from the entry point, for the later blocks too.
  EXPECT_EQ(ProcessBinReport(src, HexBytes("F1 09 00") + kFive + kFive), "0900" + kFiveField);
  EXPECT_EQ(ProcessPackedReport(src), "0900" + kFiveField);
}

TEST_F(Decoder, TextReports) {
  ProcessTxtReport(src, "");
  // An empty text is ignored and the code stays at its initial 0.
  EXPECT_EQ(st.ReportCode, 0);
  ProcessTxtReport(src, "0900;         5.0");
  EXPECT_TRUE(st.FirstDataReceived);
  EXPECT_EQ(st.DataHeader, 0x0900);
  EXPECT_EQ(st.LastTimestampCode, 0x0900);
  // 7016 changes no counter; only 7015 counts in text reports
  ProcessTxtReport(src, "7016; 1231");
  EXPECT_FALSE(st.FirstTimestampReceived);
  EXPECT_EQ(st.TimestampCount, 0u);
  EXPECT_TRUE(src.Calls.empty());
  ProcessTxtReport(src, "7015; 10");
  EXPECT_TRUE(st.FirstTimestampReceived);
  EXPECT_EQ(st.TimestampCount, 1u);
  EXPECT_TRUE(src.Logged(".ProcessTxtReport: timestampCounter=1"));
  ProcessTxtReport(src, "0900;x");
  ProcessTxtReport(src, "0900;x");
  // The measurement before the first 7015 line is left out of the count, as with binary reports.
  EXPECT_TRUE(src.Logged(".ProcessTxtReport: dataCounter=2"));
  ProcessTxtReport(src, "7015; 11");
  EXPECT_EQ(st.MeasurementsAtTimestamp, 2);
  EXPECT_EQ(st.LastTimestampCode, 0x0900);  // 7015 is not taken
  // codes with effects
  src.HMVonly = true;
  ProcessTxtReport(src, "8900;x");
  ProcessTxtReport(src, "7F51: resync");
  ProcessTxtReport(src, "7FF8: ok");
  ProcessTxtReport(src, "7FF9: bad");
  ProcessTxtReport(src, "7001VERSION HMV: 45");
  // The order matters: lost data causes the first reset, and 7F51 causes the second one before its
  // ReSync. The two 7015 lines read earlier left no SetReceivedSec call, so text reports do not
  // set the device time stamp.
  EXPECT_EQ(src.Calls, (std::vector<std::string>{"ResetChecks", "ResetChecks", "ReSync",
                                                 "SetReferenceClockError(0)", "SetReferenceClockError(1)",
                                                 "SetIsHMVonly(1)"}));
  EXPECT_TRUE(src.Logged("ProcessTxtReport: Re-Sync -> reset data/timestamp checks"));
  // a text without a code changes nothing
  st.ReportCode = 0x0900;
  ProcessTxtReport(src, "GetReport: Format error");
  ProcessTxtReport(src, "70");
  EXPECT_EQ(st.ReportCode, 0x0900);
  EXPECT_TRUE(src.ReportData.empty());  // text lines are written by the caller
}

TEST_F(Decoder, CheckHeaderWidths) {
  std::string_view payload;
  // The flag selects values of 8 bytes instead of 7, and the limit of 24 values is applied to that
  // width: 208 bytes are cut to 192, and below 175 bytes to 168. The report is a temporary that
  // ends with its statement, so just the size of payload is used afterwards.
  ASSERT_TRUE(CheckHeader(src, HexBytes("09 00") + std::string(26 * 8, '\0'), true, payload));
  EXPECT_EQ(payload.size(), 24u * 8);
  ASSERT_TRUE(CheckHeader(src, HexBytes("09 00") + std::string(25 * 7, '\0'), false, payload));
  EXPECT_EQ(payload.size(), 24u * 7);
  ASSERT_TRUE(CheckHeader(src, HexBytes("70 40") + std::string(300, 'x'), false, payload));
  EXPECT_EQ(payload.size(), 300u);  // status reports keep their length
  EXPECT_FALSE(st.IsDataReportFlag);
}

// Random short and long reports into every entry point: no crash, no read
// past the end (the sanitizers watch), lines of bounded length.
TEST(DecoderFuzz, RandomReportsNeverBreakTheDecoder) {
  // The fixed seed repeats the same reports in each run, so a failure can be reproduced.
  std::mt19937 rng(20261214);
  const uint16_t codes[] = {0x0900, 0x1905, 0x2300, 0x3D02, 0x4500, 0x5F02, 0x6900, 0x8900, 0x7000,
                            0x7001, 0x7002, 0x7004, 0x7005, 0x7015, 0x7016, 0x7020, 0x7021, 0x7022,
                            0x7040, 0x7055, 0x7114, 0x7115, 0x7900, 0x7901, 0x7902, 0x79A0, 0x7ADC,
                            0x7ADD, 0x7D1A, 0x7E1A, 0x7E1B, 0x7F23, 0x7F51, 0x7FF8, 0x7FF9, 0x7FFA,
                            0xF139, 0xFF09, 0xF000};
  auto randomReport = [&](size_t maxLen) {
    std::string r(rng() % (maxLen + 1), '\0');
    for (char& c : r) c = char(rng());
    // About three in four reports get a listed code, because purely random codes would seldom
    // reach the special branches. The others stay random, and reports below two bytes have no room
    // for a code.
    if (r.size() >= 2 && rng() % 4 != 0) {
      const uint16_t code = codes[rng() % std::size(codes)];
      r[0] = char(code >> 8);
      r[1] = char(code);
    }
    return r;
  };
  for (int i = 0; i < 1500; ++i) {
    // The source is new in each round but shared by the round's four reports, so state left by one
    // report meets the next, even from another entry point.
    TFakeDecoderSource src;
    src.Esp = (i % 3) == 1;
    src.State.HMVDataReceived = (i % 5) == 0;
    src.State.TimestampReport = (i % 2) == 0;
    src.RequestedUser = uint8_t(i % 6);
    src.ReceivedSec = int32_t(rng() % 4);
    // Gives -1, 0 or 1, so the calibration is also tried with a zero and a negative factor.
    src.CalibFactor = int32_t(rng() % 3) - 1;
    for (int k = 0; k < 4; ++k) {
      // Short reports hit the length checks; long ones can exceed the 24 values a line may hold.
      const std::string r = randomReport(k % 2 == 0 ? 12 : 600);
      std::string line;
      // As k runs from 0 to 3, each entry point is used once per round, and the shift by i gives
      // each of them short and long reports over the rounds.
      switch ((i + k) % 4) {
        case 0: line = ProcessBinReport(src, r); break;
        case 1: line = ProcessDemoReport(src, r); break;
        case 2: line = ProcessFPGAReport(src, r); break;
        default: ProcessTxtReport(src, r); break;
      }
      // The bound keeps a PackCount that does not fall from hanging the test; the check after the
      // loop then reports it.
      for (int n = 0; n < 20 && src.State.PackCount > 0; ++n) line += ProcessPackedReport(src);
      EXPECT_EQ(src.State.PackCount, 0);
      EXPECT_LT(line.size(), 25u * 1024);
      // status lines from random data
      const int32_t code = 0x7000 | int32_t(rng() % 0x1000);
      const std::string data = randomReport(40);
      for (TReportOrigin o : {TReportOrigin::Coldfire, TReportOrigin::Esp, TReportOrigin::Demo}) {
        const std::string s = StatusLine(code, data, TStatusLineContext{o, src.RequestedUser, "v"});
        // Even an unknown code or a cut-off payload has to give at least the four digits of the
        // code.
        EXPECT_GE(s.size(), 4u);
      }
    }
  }
}

}  // namespace
}  // namespace qmx
