/*
 * Builds device report frames byte by byte, reads them with ReadFrameFromString and checks what
 * the frame functions make of them: fields, log text and the shorter report form. A frame is a
 * 16-byte header starting with QMB2, followed by up to 24 values of eight bytes. Header15 lays out
 * the first 15 bytes, Seal adds the checksum byte and the values, and Parse turns the result into
 * a TTransmitReport. Reading checks the magic, the count and the length but not the checksum,
 * which CheckFrameSum reports separately.
 */
#include "base/report_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace qmx {
namespace {

using namespace std::string_literals;

// Keeps only the low eight bits of each number, so values above 127 such as 0xFF can be written as
// plain ints.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Writes the low byte first, whatever the byte order of the machine running the test.
std::string LE64(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

std::string DoubleLE(double d) {
  // Copies the bit pattern of the double rather than converting its value: 1.0 becomes
  // 0x3FF0000000000000, whose last two bytes on the wire are F0 3F.
  uint64_t v;
  std::memcpy(&v, &d, 8);
  return LE64(v);
}

// Header bytes 0..14 plus values; byte 15 is chosen so that the byte sum is 0.
std::string Seal(std::string header15, const std::string& values) {
  // The sum wraps at 256. Each char goes through uint8_t first so that bytes above 127 count as
  // positive. A sum of 0x3A gives a checksum byte of 0xC6, as in the measurement frame below.
  uint8_t sum = 0;
  for (char c : header15 + values) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  return header15 + static_cast<char>(static_cast<uint8_t>(-sum)) + values;
}

// The layout is magic, type, value count, then the code in two bytes and the counter in four, both
// low byte first. The last three bytes hold the packed buffer pointer and user.
std::string Header15(int type, int count, uint16_t code, uint32_t counter, uint8_t b12, uint8_t b13,
                     uint8_t b14) {
  return "QMB2"s +
         Bytes({type, count, code & 0xFF, code >> 8, static_cast<int>(counter & 0xFF),
                static_cast<int>((counter >> 8) & 0xFF), static_cast<int>((counter >> 16) & 0xFF),
                static_cast<int>(counter >> 24), b12, b13, b14});
}

// Passing false demands the values as well as the header. A refused frame marks the test as
// failed, but the test goes on with whatever f holds.
TTransmitReport Parse(const std::string& bytes) {
  TTransmitReport f;
  EXPECT_TRUE(ReadFrameFromString(f, bytes, false));
  return f;
}

TEST(ReportFrame, MeasurementFrameByteForByte) {
  const std::string values = DoubleLE(1.0) + DoubleLE(-2.5);
  // Bytes 12 to 14 read low byte first give 0x312345: the low 20 bits are the buffer pointer
  // 0x12345 and the top four bits are 3.
  const std::string bytes = Header15(0x69, 2, 12300, 500, 0x45, 0x23, 0x31) + "\xC6"s + values;
  const TTransmitReport f = Parse(bytes);

  EXPECT_EQ(FrameToString(f), bytes);
  EXPECT_EQ(CheckFrameSum(f), "");
  EXPECT_EQ(FrameSize(f), 32u);
  EXPECT_EQ(FramePayloadSize(f), 16u);
  EXPECT_EQ(FrameBufferPtr(f), 0x12345u);
  // The next pointer advances by the frame size in four-byte words: 32 / 4 = 8.
  EXPECT_EQ(FrameNextBufferPtr(f), 0x12345u + 8);
  EXPECT_EQ(FrameCheckSum(f), 0xC6);
  // FrameUserID adds one to the stored 3, while the header text below prints the stored value.
  EXPECT_EQ(FrameUserID(f), 4u);
  EXPECT_EQ(FrameIntervalMs(f), 1000);
  EXPECT_EQ(FrameMessageCode(f), 0);
  EXPECT_EQ(FramePayloadText(f), "");
  // The s suffix keeps the zero byte, which would end an ordinary C string.
  EXPECT_EQ(FrameToReportString(f), "\x69\x00"s + values);
  const std::string header =
      "Magic: QMB2 Type: 0x69 ValueCount: 2 FPGAtime: 12300 100msCounter: 500 CheckSum: 0xC6 "
      "UserID: 0x3 BufferPtr: 0x12345";
  EXPECT_EQ(FrameHeaderText(f), header);
  EXPECT_EQ(FrameValuesText(f), header + " Values: 0x000000000000F03F; 0x00000000000004C0");
}

TEST(ReportFrame, ReportFormByType) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string report;
    std::string headerTail;  // FrameHeaderText from " ValueCount"
  };
  // One length byte, five letters and two fill bytes make eight, exactly one value; the report
  // must drop the length and the fill.
  const std::string text5 = Bytes({5}) + "Hello" + std::string(2, '\0');
  const std::string rawValues = LE64(0x1122334455667788ull) + LE64(0xFFFFFFFF00000001ull);
  const std::string counterFrame = Seal(Header15('r', 1, 12300, 0x01020304, 0, 0, 0), LE64(7));
  const std::string otherFrame =
      Seal(Header15(0x80, 1, 2, 3, 4, 5, 6), LE64(0x0123456789ABCDEFull));
  std::string otherHex;
  // The expected dump starts after the four magic bytes but includes the rest of the header with
  // its checksum.
  for (size_t i = 4; i < otherFrame.size(); ++i) {
    static const char* d = "0123456789ABCDEF";
    // Without the cast a byte above 127 could be negative and index outside the digit table.
    const auto b = static_cast<uint8_t>(otherFrame[i]);
    otherHex += d[b >> 4];
    otherHex += d[b & 15];
  }
  // Byte order depends on the form: counters and message codes go out high byte first, the word of
  // a plain header frame low byte first. A message that claims 20 characters but carries 7 yields
  // just those 7.
  const Case cases[] = {
      {"counter frame ignores its values", counterFrame, Bytes({0x70, 0x16, 1, 2, 3, 4}),
       " ValueCount: 1 FPGAtime: 12300 100msCounter: 16909060"},
      {"message frame", Seal(Header15('p', 1, 0x7001, 0xA0, 0, 0, 0), text5),
       Bytes({0x70, 0x01}) + "Hello", " ValueCount: 1 Message: 0x7001 Flags: 0x000000A0"},
      {"message text claims more than carried",
       Seal(Header15('p', 1, 0x7F51, 0, 0, 0, 0), Bytes({20}) + "abcdefg"),
       Bytes({0x7F, 0x51}) + "abcdefg", " ValueCount: 1 Message: 0x7F51 Flags: 0x00000000"},
      {"message frame without values", Seal(Header15('p', 0, 0x7002, 0, 0, 0, 0), ""),
       Bytes({0x70, 0x02}), " ValueCount: 0 Message: 0x7002 Flags: 0x00000000"},
      {"plain header frame, word low byte first", Seal(Header15('s', 0, 0x0900, 0, 0, 0, 0), ""),
       Bytes({0x70, 0x20, 0x00, 0x09}), " ValueCount: 0 Header: 0x0900 Flags: 0x00000000"},
      {"buffer cleared", Seal(Header15('s', 0, 0x00FF, 0, 0, 0, 0), ""), Bytes({0x70, 0x22}),
       " ValueCount: 0 FPGAtime: 255 Flags: 0x00000000"},
      {"raw values, low 32 bits", Seal(Header15('t', 2, 9, 0, 0, 0, 0), rawValues),
       "q\0 55667788 00000001"s, " ValueCount: 2 FPGAtime: 9 Flags: 0x00000000"},
      {"unknown type as hex dump", otherFrame, "\x7F "s + otherHex,
       " ValueCount: 1 FPGAtime: 2 Flags: 0x00000003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TTransmitReport f = Parse(c.bytes);
    EXPECT_EQ(CheckFrameSum(f), "");
    EXPECT_EQ(FrameToString(f), c.bytes);
    EXPECT_EQ(FrameToReportString(f), c.report);
    const std::string h = FrameHeaderText(f);
    EXPECT_EQ(h.substr(0, 18), "Magic: QMB2 Type: ");
    // The fixed start takes 18 characters and the type, such as 0x72, four more, so the part that
    // varies begins at 22.
    EXPECT_EQ(h.substr(22, c.headerTail.size()), c.headerTail);
  }
}

TEST(ReportFrame, ValuesTextRawAndDouble) {
  const std::string raw = LE64(0x1122334455667788ull) + LE64(0xFFFFFFFF00000001ull);
  for (int type : {'t', '~'}) {
    const TTransmitReport f = Parse(Seal(Header15(type, 2, 0, 0, 0, 0, 0), raw));
    const std::string text = FrameValuesText(f);
    // Types 't' and '~' print a value as a number, highest digits first, unlike the memory order
    // checked below.
    EXPECT_EQ(text.substr(text.find(" Values: ")),
              " Values: 0x1122334455667788; 0xFFFFFFFF00000001");
  }
  // Other frames print the value bytes in memory order.
  const TTransmitReport v =
      Parse(Seal(Header15('v', 1, 0, 0, 0, 0, 0), LE64(0x1122334455667788ull)));
  const std::string text = FrameValuesText(v);
  EXPECT_EQ(text.substr(text.find(" Values: ")), " Values: 0x8877665544332211");
  EXPECT_EQ(FramePayloadText(v), LE64(0x1122334455667788ull));
  const TTransmitReport none = Parse(Seal(Header15('q', 0, 0, 0, 0, 0, 0), ""));
  // The text ends right after the label, so a frame without values prints nothing behind it.
  EXPECT_EQ(FrameValuesText(none).substr(FrameValuesText(none).size() - 9), " Values: ");
  EXPECT_EQ(FramePayloadText(none), "");
}

TEST(ReportFrame, ToolsTextIsCounted) {
  // The length byte 3, three characters and twelve fill bytes make 16, two whole values. Only the
  // counted characters, carriage return included, belong to the text.
  const TTransmitReport f =
      Parse(Seal(Header15('q', 2, 0, 0, 0, 0, 0), Bytes({3}) + "OK\r" + std::string(12, 'x')));
  EXPECT_EQ(FramePayloadText(f), "OK\r");
}

TEST(ReportFrame, ReadRefusals) {
  const std::string good = Seal(Header15(0x60, 1, 0, 0, 0, 0, 0), DoubleLE(3.0));
  TTransmitReport f;
  EXPECT_TRUE(ReadFrameFromString(f, good, false));
  // With true the 16-byte header is enough, though it announces a value that is not there.
  EXPECT_TRUE(ReadFrameFromString(f, good.substr(0, 16), true));
  EXPECT_FALSE(ReadFrameFromString(f, good.substr(0, 16), false));  // values missing
  // 23 bytes are one short of the header plus one value.
  EXPECT_FALSE(ReadFrameFromString(f, good.substr(0, 23), false));
  EXPECT_FALSE(ReadFrameFromString(f, good.substr(0, 15), true));
  EXPECT_FALSE(ReadFrameFromString(f, "", true));

  std::string badMagic = good;
  badMagic[3] = '3';
  EXPECT_FALSE(ReadFrameFromString(f, badMagic, true));
  EXPECT_FALSE(HasFrameMagic(badMagic));
  // FrameMagicText returns the first four bytes, or fewer if the input is shorter, without judging
  // them; HasFrameMagic does that.
  EXPECT_EQ(FrameMagicText(badMagic), "QMB3");
  EXPECT_EQ(FrameMagicText("QM"), "QM");
  EXPECT_FALSE(HasFrameMagic("QMB"));
  EXPECT_TRUE(HasFrameMagic(good));

  // A value count above 24 is refused even when enough bytes follow.
  for (int count : {25, 26, 255}) {
    // Supplies enough bytes for a count of 255, so a refusal can only come from the count.
    const std::string big = Seal(Header15(0x60, count, 0, 0, 0, 0, 0), std::string(8 * 255, 'x'));
    EXPECT_FALSE(ReadFrameFromString(f, big, true)) << count;
    EXPECT_FALSE(ReadFrameFromString(f, big, false)) << count;
  }
  // 24 values is the largest frame.
  const std::string max = Seal(Header15(0x60, 24, 0, 0, 0, 0, 0), std::string(192, 'y'));
  // Bytes after the frame are ignored and do not turn up in FrameToString.
  ASSERT_TRUE(ReadFrameFromString(f, max + "trailing", false));
  EXPECT_EQ(FrameSize(f), MaxFrameSize);
  EXPECT_EQ(FrameToString(f), max);
}

TEST(ReportFrame, CountAboveLimitInRecordNeverReadsPastValues) {
  TTransmitReport f;
  ASSERT_TRUE(
      ReadFrameFromString(f, Seal(Header15('t', 24, 0, 0, 0, 0, 0), std::string(192, 'z')), false));
  // The functions that walk the values must limit the count to 24 themselves: the size stays 16 +
  // 192 = 208 and the report 2 + 24 * 9 characters. Only the header text shows the raw 200.
  f.ValueCount = 200;  // set in code, not read from a device
  EXPECT_EQ(FrameSize(f), 208u);
  EXPECT_EQ(FrameToString(f).size(), 208u);
  EXPECT_EQ(FrameToReportString(f).size(), 2u + 24 * 9);
  EXPECT_NE(FrameValuesText(f).find("ValueCount: 200"), std::string::npos);
  EXPECT_EQ(FrameNextBufferPtr(f), 52u);
}

TEST(ReportFrame, CheckSumMismatch) {
  std::string bytes = Seal(Header15(0x69, 0, 0, 0, 0, 0, 0), "");
  const auto stored = static_cast<uint8_t>(bytes[15]);
  struct Case {
    int delta;
    const char* sum;
  };
  for (const Case c : {Case{1, "01"}, Case{-1, "FF"}, Case{0x10, "10"}}) {
    std::string b = bytes;
    // The intact bytes sum to 0, so shifting the checksum by delta makes the sum equal to delta
    // modulo 256: -1 gives FF. The frame must still parse.
    b[15] = static_cast<char>(static_cast<uint8_t>(stored + c.delta));
    const TTransmitReport f = Parse(b);
    char want[32];
    std::snprintf(want, sizeof want, "CheckSum: %02X Sum: %s",
                  static_cast<uint8_t>(stored + c.delta), c.sum);
    EXPECT_EQ(CheckFrameSum(f), want);
  }
}

TEST(ReportFrame, TypeTestsAndIntervals) {
  struct Case {
    int type;
    uint16_t code;
    int32_t intervalMs;
    const char* kinds;  // M p q r s t v ~ T(tools) C(cleared) H(plain header)
  };
  // For measurement frames the low four bits of the type select the interval, so 0x00 and 0x60
  // both give 1 ms and 0x69 gives 1000. The last two indexes give 0, while other frame types give
  // -1. The code splits 's' frames into cleared and plain header.
  const Case cases[] = {
      {0x00, 0, 1, "M"},     {0x60, 0, 1, "M"}, {0x69, 0, 1000, "M"},    {0x6C, 0, 10000, "M"},
      {0x6D, 0, 20000, "M"}, {0x6E, 0, 0, "M"}, {0x6F, 0, 0, "M"},       {'p', 0x7001, -1, "p"},
      {'q', 0, -1, "qT"},    {'r', 0, -1, "r"}, {'s', 0x00FF, -1, "sC"}, {'s', 0x0900, -1, "sH"},
      {'t', 0, -1, "t"},     {'u', 0, -1, ""},  {'v', 0, -1, "vT"},      {'~', 0, -1, "~"},
      {0xFF, 0, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const TTransmitReport f = Parse(Seal(Header15(c.type, 0, c.code, 0, 0, 0, 0), ""));
    const std::string k = c.kinds;
    auto has = [&](char ch) { return k.find(ch) != std::string::npos; };
    EXPECT_EQ(FrameIntervalMs(f), c.intervalMs);
    EXPECT_EQ(IsMeasurementFrame(f), has('M'));
    EXPECT_EQ(IsMessageFrame(f), has('p'));
    EXPECT_EQ(IsToolsTextFrame(f), has('q'));
    EXPECT_EQ(IsCounterFrame(f), has('r'));
    EXPECT_EQ(IsHeaderFrame(f), has('s'));
    EXPECT_EQ(IsRawValuesFrame(f), has('t'));
    EXPECT_EQ(IsToolsDataFrame(f), has('v'));
    EXPECT_EQ(IsDebugFrame(f), has('~'));
    EXPECT_EQ(IsToolsFrame(f), has('T'));
    EXPECT_EQ(IsBufferClearedFrame(f), has('C'));
    EXPECT_EQ(IsPlainHeaderFrame(f), has('H'));
    // The code field is filled in the 's' rows too, but it counts as a message code only in a 'p'
    // frame.
    EXPECT_EQ(FrameMessageCode(f), has('p') ? c.code : 0);
  }
  // An index outside 0 to 15 gives 0 and must not reach past the interval table.
  EXPECT_EQ(IntervalMsOfIndex(-1), 0);
  EXPECT_EQ(IntervalMsOfIndex(13), 20000);
  EXPECT_EQ(IntervalMsOfIndex(16), 0);
}

TEST(ReportFrame, PackedWordFields) {
  struct Case {
    uint8_t b12, b13, b14;
    uint32_t ptr, user, count, next;
  };
  // The third byte is shared: 0x3A puts A into bits 16 to 19 of the pointer and 3 + 1 = 4 into the
  // user. The next pointer is not wrapped to 20 bits, as the row with 0xFFFFF + 52 shows.
  const Case cases[] = {
      {0x00, 0x00, 0x30, 0, 4, 0, 4},
      {0x00, 0x00, 0x3A, 0xA0000, 4, 1, 0xA0006},
      {0xFF, 0xFF, 0xFF, 0xFFFFF, 16, 24, 0xFFFFF + 52},
      {0x34, 0x12, 0x00, 0x01234, 1, 3, 0x01234 + 10},
  };
  for (const auto& c : cases) {
    const TTransmitReport f =
        Parse(Seal(Header15(0x60, static_cast<int>(c.count), 0, 0, c.b12, c.b13, c.b14),
                   std::string(8 * c.count, '\0')));
    EXPECT_EQ(FrameBufferPtr(f), c.ptr);
    EXPECT_EQ(FrameUserID(f), c.user);
    EXPECT_EQ(FrameNextBufferPtr(f), c.next);
  }
}

TEST(ReportFrame, TimestampReport) {
  // The counter is written high byte first, so 501 = 0x1F5 ends in 01 F5; a negative value goes
  // out as its two's complement bytes.
  EXPECT_EQ(TimestampReportString(501), Bytes({0x70, 0x16, 0, 0, 0x01, 0xF5}));
  EXPECT_EQ(TimestampReportString(-1), Bytes({0x70, 0x16, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(TimestampReportString(0x12345678), Bytes({0x70, 0x16, 0x12, 0x34, 0x56, 0x78}));
}

TEST(ReportFrame, RoundTripRandomFrames) {
  // The fixed seed makes a failing frame come back on the next run.
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    std::string bytes(16 + 8 * 24, '\0');
    for (auto& ch : bytes) ch = static_cast<char>(rng());
    bytes.replace(0, 4, "QMB2");
    // The remainder lies between 0 and 24, so the count is legal, and the bytes are cut to match
    // it. The checksum byte stays random, which the reader accepts.
    const int count = static_cast<int>(rng() % 25);
    bytes[5] = static_cast<char>(count);
    bytes.resize(16 + 8 * count);
    TTransmitReport f;
    ASSERT_TRUE(ReadFrameFromString(f, bytes, false));
    EXPECT_EQ(FrameToString(f), bytes);
    // Every frame has some report form and log text.
    EXPECT_FALSE(FrameToReportString(f).empty());
    // A result of 0 from rfind with start 0 means that the text begins with this string.
    EXPECT_EQ(FrameHeaderText(f).rfind("Magic: QMB2 Type: 0x", 0), 0u);
  }
}

}  // namespace
}  // namespace qmx
