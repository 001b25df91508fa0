/*
 * Pins the exact text StatusLine builds from a report's origin, code and raw payload. Tables of
 * rows run through Check, which passes each row to StatusLine and compares the whole line, so
 * blanks and separators count too. The same code can read differently by origin, hence separate
 * rows for Coldfire, ESP and simulator reports. The remaining tests call the hex, version and trim
 * helpers directly.
 */
#include "protocol/report_line.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/fake_decoder_source.h"

namespace qmx {
namespace {

// Reaches StatusLine through the context in each row, but only the 7001 lines show it, as their
// last part.
constexpr std::string_view kApi = "20.0.0 23-09-06";

struct Row {
  TReportOrigin origin;
  int32_t code;
  std::string data;
  std::string line;
  // With 255 a 7FFA line keeps the payload's own text; the rows that set 2 or 4 expect the
  // sentence with that user number instead.
  uint8_t user = 255;
};

const TReportOrigin CF = TReportOrigin::Coldfire;
const TReportOrigin ESP = TReportOrigin::Esp;
const TReportOrigin DEMO = TReportOrigin::Demo;

void Check(const Row& r) {
  // The rows share one EXPECT_EQ, so only this trace tells which of them failed.
  SCOPED_TRACE(testing::Message() << "origin " << int(r.origin) << " code " << std::hex << r.code);
  EXPECT_EQ(StatusLine(r.code, r.data, TStatusLineContext{r.origin, r.user, kApi}), r.line);
}

TEST(ReportLine, CodeDigits) {
  EXPECT_EQ(ReportCodeText(0x7f22), "7F22");
  EXPECT_EQ(ReportCodeText(0x8900), "8900");
  EXPECT_EQ(ReportCodeText(0x0005), "0005");
  // Only the low four digits are kept here, whereas AppendHex below treats 4 as a minimum width:
  // 0x123456 keeps six digits and 0xAB is padded to 00AB.
  EXPECT_EQ(ReportCodeText(0x12345), "2345");
  std::string s;
  AppendHex(s, 0x123456, 4);
  AppendHex(s, 0xAB, 4);
  EXPECT_EQ(s, "12345600AB");
}

TEST(ReportLine, CounterRows) {
  // Numbers are read high byte first, and 7015 is unsigned: FF FF FF FF gives 4294967295, not -1.
  // In 79A0 the four-byte value 00 12 34 56 shrinks to $123456, while AB CD EF 01 keeps eight
  // digits. The 99 bytes in 7E1A and 7E1B stand at positions that must not show up in the line.
  const Row rows[] = {
      {CF, 0x7000, "", "7000;"},
      {CF, 0x7002, HexBytes("AB CD"), "7002; $ABCD"},
      {CF, 0x7003, "", "7003; Block done"},
      {CF, 0x7004, HexBytes("00 01 FF FE"), "7004; $0001, $FFFE"},
      {CF, 0x7005, HexBytes("01 02 03"), "7005; $010203"},
      {CF, 0x7015, HexBytes("FF FF FF FF"), "7015; 4294967295"},
      {CF, 0x7020, HexBytes("09 00"), "7020; $0900"},
      {CF, 0x7022, "", "7022; Buffer cleared"},
      {CF, 0x7040, HexBytes("01 AB"), "7040; 01AB"},
      {CF, 0x7055, HexBytes("1F 00 01 00 02 00 03 00 04 00 05 00 06 00 07"),
       "7055; $1F; $0001; $0002; $0003; $0004; $0005; $0006; $0007"},
      {CF, 0x79A0, HexBytes("05 12 34 00 12 34 56 00 00 00 07"), "79A0; $05; $1234; $123456; $0007"},
      {CF, 0x79A0, HexBytes("05 12 34 AB CD EF 01 00 00 00 07"), "79A0; $05; $1234; $ABCDEF01; $0007"},
      {CF, 0x7ADC, HexBytes("00 7F FF"), "7ADC 00 7F FF"},
      {CF, 0x7ADD, HexBytes("12 34 56 78 00 01 00 02 00 03 00 04 00 05 00 06"),
       "7ADD 12345678 0001 0002 0003 0004 0005 0006"},
      {CF, 0x7D1A, HexBytes("BE EF"), "7D1A; $BEEF"},
      {CF, 0x7E1A, HexBytes("01 99 02 00 03 00 04 00 05 00 06"), "7E1A; $01=$02: $0003; $0004; $0005; $0006"},
      {CF, 0x7E1B, HexBytes("01 00 02 00 03 00 04 99 00 05"), "7E1B; $01; $0002; $0003; $0004; $0005"},
      {CF, 0x7F23, "", "7F23; Buffer cleared after buffer overflow"},
      {CF, 0x7F51, " Re-Sync\r\n", "7F51: Re-Sync"},
      {CF, 0x7FF8, "\tRef OK ", "7FF8: Ref OK"},
      {CF, 0x7FF9, "Ref error", "7FF9: Ref error"},
      {CF, 0x7F99, "  Overload\r\n", "7F99: Overload"},
      {CF, 0x7FFA, " too many users", "7FFA: too many users"},
      {CF, 0x7FFA, " too many users", "7FFA: UserID 2 already in use", 2},
      {CF, 0x7001, "  VERSION QMB: 45 CF 221214 / User1 / x", "7001  VERSION QMB: 45 CF 221214 / User1 / 20.0.0 23-09-06"},
      {CF, 0x7001, "  VERSION QMB: 45 CF 221214\r\n", "7001  VERSION QMB: 45 CF 221214 / 20.0.0 23-09-06"},
      {ESP, 0x7001, "VERSION QMB2 / # 1A2B3C4D User 2 / IP: 10.0.0.1",
       "7001VERSION QMB2 / # 1A2B3C4D User 2 / IP: 10.0.0.1 / SW: 20.0.0 23-09-06"},
      // a 7002 from an ESP counter is a counter message
      {ESP, 0x7002, HexBytes("41 42"), "7002: AB"},
      {ESP, 0x79A0, " x ", "79A0: x"},
      {ESP, 0x7005, HexBytes("01 02 03"), "7005; $010203"},
      {ESP, 0x7015, HexBytes("00 00 00 05"), "7015; 5"},
  };
  for (const Row& r : rows) Check(r);
}

// Output stops before the first field whose bytes are not all there: 00 01 FF gives $0001 and
// drops the lone FF. Separators go with their field, except that an empty 7040 still ends in a
// semicolon and a blank.
TEST(ReportLine, ShortDataKeepsCompleteFieldsOnly) {
  const Row rows[] = {
      {CF, 0x7002, HexBytes("AB"), "7002"},
      {CF, 0x7004, HexBytes("00 01 FF"), "7004; $0001"},
      {CF, 0x7015, HexBytes("00 00 01"), "7015"},
      {CF, 0x7055, HexBytes("1F 00 01 00"), "7055; $1F; $0001"},
      {CF, 0x79A0, HexBytes("05 12 34 00 12"), "79A0; $05; $1234"},
      {CF, 0x7ADD, HexBytes("12 34 56"), "7ADD"},
      {CF, 0x7E1A, HexBytes("01 99"), "7E1A; $01"},
      {CF, 0x7E1B, HexBytes("01 00 02 00 03 00 04 99 00"), "7E1B; $01; $0002; $0003; $0004"},
      {CF, 0x7040, "", "7040; "},
      {CF, 0x7ADC, "", "7ADC"},
      {DEMO, 0x7015, HexBytes("00"), "7015"},
  };
  for (const Row& r : rows) Check(r);
}

TEST(ReportLine, SimulatorRows) {
  // Simulator lines differ in detail: 7015 has no blank after the semicolon, 7001 loses its
  // leading blanks, and codes such as 7002 or 7016 show no payload at all.
  const Row rows[] = {
      {DEMO, 0x7000, "", "7000;"},
      {DEMO, 0x7001, "  VERSION Demo 1.0\r\n", "7001VERSION Demo 1.0 / 20.0.0 23-09-06"},
      {DEMO, 0x7015, HexBytes("00 00 00 2A"), "7015;42"},
      {DEMO, 0x7020, HexBytes("29 00"), "7020; $2900"},
      {DEMO, 0x7022, "", "7022; Buffer cleared"},
      {DEMO, 0x7F23, "", "7F23; Buffer cleared after buffer overflow"},
      {DEMO, 0x7002, HexBytes("AB CD"), "7002"},
      {DEMO, 0x7016, HexBytes("00 00 00 01"), "7016"},
      {DEMO, 0x7900, HexBytes("00 00 00 01 00 00"), "7900"},
      {DEMO, 0x7F51, "x", "7F51"},
      {DEMO, 0x7FF9, "x", "7FF9"},
      {DEMO, 0x7FFA, " busy", "7FFA: busy"},
      {DEMO, 0x7FFA, " busy", "7FFA: UserID 4 already in use", 4},
      {DEMO, 0x7902, " 01 02 ", "7902: 01 02"},
      {DEMO, 0x7ABC, " hello ", "7ABC: hello"},
  };
  for (const Row& r : rows) Check(r);
}

TEST(ReportLine, VersionTextOfColdfireCounters) {
  // The text is cut one character after User, which keeps a single-digit number; with nothing
  // behind User it stays whole.
  EXPECT_EQ(ColdfireVersionLineText("VERSION QMB: 45 User3 rest"), "VERSION QMB: 45 User3");
  EXPECT_EQ(ColdfireVersionLineText("xUser"), "xUser");
  EXPECT_EQ(ColdfireVersionLineText("VERSION QMB: 45\r\n"), "VERSION QMB: 45");
}

TEST(ReportLine, TrimRemovesControlCharactersAndBlanks) {
  EXPECT_EQ(TrimReportText("\x01 \tab c\r\n"), "ab c");
  EXPECT_EQ(TrimReportText(" \r\n"), "");
  // Bytes above $7F must survive; compared as signed char they would rank below the blank and be
  // trimmed.
  EXPECT_EQ(TrimReportText("\xC3\xA4"), "\xC3\xA4");
}

}  // namespace
}  // namespace qmx
