/*
 * Checks how a 16-bit header word is split into its fields and names. Bit 15 marks lost data, bits
 * 12 to 14 give the mode, bits 8 to 11 the interval and bits 4 to 5 the scrambler; bit 1 moves the
 * interval index up by 13. Selected words are compared field by field, then the interval tables,
 * and at last all 65536 words are held to general rules.
 */
#include "protocol/header_word.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qmx {
namespace {

// The order of the fields is the order of the columns in DecodeTable, whose rows are filled by
// position.
struct Want {
  int32_t word;
  bool lost;
  uint16_t header;
  uint8_t mode;
  bool modeValid;
  int32_t index;
  bool intervalValid;
  int32_t ms;
  const char* modeName;
  const char* intervalName;
  const char* scrambler;
  bool data;
};

void Check(const TZTHeader& h, const Want& w) {
  // The cast shows the word -1 as FFFF instead of a negative number.
  SCOPED_TRACE(fmt::format("word {:04X}", static_cast<uint16_t>(w.word)));
  EXPECT_EQ(h.LostData, w.lost);
  EXPECT_EQ(h.Header, w.header);
  EXPECT_EQ(h.Mode, w.mode);
  EXPECT_EQ(h.ModeValid, w.modeValid);
  EXPECT_EQ(h.IntervalIndex, w.index);
  EXPECT_EQ(h.IntervalValid, w.intervalValid);
  EXPECT_EQ(h.IntervalMs, w.ms);
  EXPECT_EQ(h.GetModeName(), w.modeName);
  EXPECT_EQ(h.GetIntervalName(), w.intervalName);
  EXPECT_EQ(h.GetScramblerName(), w.scrambler);
  EXPECT_EQ(h.IsDataHeader(), w.data);
}

TEST(HeaderWord, DecodeTable) {
  // In 0x3C30 the mode is 3, the interval index 12 (10000 ms) and the scrambler 3. In 0x0602 bit 1
  // is set, so the index is 6 + 13 = 19, or 2000 s. An interval can be invalid and still carry
  // milliseconds, as 0x0E00 does, so IntervalValid has to be looked at first.
  const Want cases[] = {
      // word    lost   header  mode valid idx ivalid ms         names
      {-1, true, 0x7FFF, 7, false, 28, false, 2000000000, "", "", "used", false},
      {0xFFFF, true, 0x7FFF, 7, false, 28, false, 2000000000, "", "", "used", false},
      {0x0900, false, 0x0900, 0, true, 9, true, 1000, "Phase", "1s", "off", true},
      {0x8900, true, 0x0900, 0, true, 9, true, 1000, "Phase", "1s", "off", true},
      {0x6000, false, 0x6000, 6, true, 0, true, 1, "Raw Data", "1ms", "off", true},
      {0x1110, false, 0x1110, 1, true, 1, true, 2, "Phase Average", "2ms", "Auto", true},
      {0x2220, false, 0x2220, 2, true, 2, true, 5, "Frequency", "5ms", "Trim", true},
      {0x3C30, false, 0x3C30, 3, true, 12, true, 10000, "Frequency Avg.", "10s", "used", true},
      {0x4D00, false, 0x4D00, 4, true, 13, true, 20000, "Phase Difference", "20s", "off", true},
      {0x5002, false, 0x5002, 5, true, 13, false, 20000, "Phase Avg Diff.", "", "off", true},
      {0x0102, false, 0x0102, 0, true, 14, true, 50000, "Phase", "50s", "off", true},
      {0x0602, false, 0x0602, 0, true, 19, true, 2000000, "Phase", "2000s", "off", true},
      {0x0702, false, 0x0702, 0, true, 20, false, 5000000, "Phase", "", "off", true},
      {0x0E00, false, 0x0E00, 0, true, 14, false, 50000, "Phase", "", "off", true},
      {0x0F00, false, 0x0F00, 0, true, 15, false, 100000, "Phase", "", "off", true},
      {0x0E02, false, 0x0E02, 0, true, 27, false, 1000000000, "Phase", "", "off", true},
      // bits 0, 2, 3, 6 and 7 are not interpreted
      {0x09CD, false, 0x09CD, 0, true, 9, true, 1000, "Phase", "1s", "off", true},
      // status report codes share the word
      {0x7000, false, 0x7000, 7, false, 0, true, 1, "", "1ms", "off", false},
      {0x7016, false, 0x7016, 7, false, 13, false, 20000, "", "", "Auto", false},
      {0x6FFF, false, 0x6FFF, 6, true, 28, false, 2000000000, "Raw Data", "", "used", true},
      {0xF000, true, 0x7000, 7, false, 0, true, 1, "", "1ms", "off", false},
      {0xEFFF, true, 0x6FFF, 6, true, 28, false, 2000000000, "Raw Data", "", "used", true},
  };
  for (const auto& c : cases) {
    Check(TZTHeader(c.word), c);
    // The same object reused for every change decodes alike.
    TZTHeader reused(0x0900);
    // The object starts with a valid word, so a field that SetHeader failed to renew would keep an
    // old value and show up here.
    reused.SetHeader(c.word);
    Check(reused, c);
  }
}

TEST(HeaderWord, IntervalTable) {
  // Indexes 0 to 13 are reached without bit 1, indexes 14 to 19 with it.
  const int32_t ms[20] = {1,     2,      5,      10,     20,      50,     100,
                          200,   500,    1000,   2000,   5000,    10000,  20000,
                          50000, 100000, 200000, 500000, 1000000, 2000000};
  // Short intervals: bits 8-11 = 0..13 without bit 1.
  for (int32_t b = 0; b <= 13; ++b) {
    TZTHeader h(b << 8);
    EXPECT_TRUE(h.IntervalValid) << b;
    EXPECT_EQ(h.IntervalIndex, b);
    EXPECT_EQ(h.IntervalMs, ms[b]) << b;
    EXPECT_EQ(h.GetIntervalName(), HeaderIntervalNames[b]);
  }
  // Long intervals: bits 8-11 = 1..6 with bit 1.
  for (int32_t b = 1; b <= 6; ++b) {
    TZTHeader h((b << 8) | 0x0002);
    EXPECT_TRUE(h.IntervalValid) << b;
    EXPECT_EQ(h.IntervalIndex, b + 13);
    EXPECT_EQ(h.IntervalMs, ms[b + 13]) << b;
  }
  // With bit 1 set, 7 gives index 20, the first one past the twenty valid intervals.
  for (int32_t b : {7, 8, 13, 14, 15}) {
    TZTHeader h((b << 8) | 0x0002);
    EXPECT_FALSE(h.IntervalValid) << b;
    EXPECT_EQ(h.GetIntervalName(), "");
  }
}

TEST(HeaderWord, EveryWordDecodesWithinBounds) {
  TZTHeader h;
  // The loop variable is wider than the word: a 16-bit one would wrap to 0 after 0xFFFF and the
  // loop would not end. One object takes all words, and the first failed check stops the test
  // instead of flooding the output.
  for (int32_t w = 0; w <= 0xFFFF; ++w) {
    h.SetHeader(w);
    // Lost data does not change the kind of a word: 0x6FFF and 0xEFFF are data headers, 0x7000 and
    // 0xF000 are not.
    ASSERT_EQ(h.IsDataHeader(), (w & 0x7FFF) < 0x7000) << w;
    ASSERT_EQ(h.LostData, (w & 0x8000) != 0) << w;
    ASSERT_EQ(h.Header, w & 0x7FFF) << w;
    ASSERT_EQ(h.ModeValid, h.Mode < 7) << w;
    ASSERT_EQ(h.GetModeName().empty(), !h.ModeValid) << w;
    ASSERT_EQ(h.GetIntervalName().empty(), !h.IntervalValid) << w;
    ASSERT_LE(h.Scrambler, 3) << w;
    // Holds for invalid intervals too, so a division by IntervalMs does not meet a zero.
    ASSERT_GT(h.IntervalMs, 0) << w;
  }
}

}  // namespace
}  // namespace qmx
