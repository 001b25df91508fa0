/*
 * Tests the 32-byte header in front of a CDC data block: reading and writing its words, judging
 * it, cutting a payload out of a stream, and the values derived from flags and addresses. The
 * parse and completeness checks share three results: 0 for good, 1 for too few bytes so far, -1
 * for a header that can't be right. Headers are built as structs and turned into bytes where a
 * stream is needed, so writer and parser are checked against each other.
 */
#include "protocol/data_block_header.h"

#include <gtest/gtest.h>

namespace qmx {
namespace {

TCDCHeaderBlock Header(uint32_t blockLength, uint32_t byteCount, uint32_t offsetWord = 0,
                       uint32_t flags = 0) {
  TCDCHeaderBlock h;
  h.Magic = CdcHeaderMagic;
  h.BlockLength = blockLength;
  h.ByteCount = byteCount;
  h.OffsetWord = offsetWord;
  h.Flags = flags;
  return h;
}

// Byte i has the value i (modulo 256), so a payload cut at the wrong offset shows by its content.
std::string Body(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(char(i & 0xFF));
  return s;
}

TEST(DataBlockHeader, ParsesBigEndianWords) {
  const std::string bytes =
      std::string("\xBF\xBF\xBF\xBF\x00\x00\x01\x00\x00\x00\x00\x10\x00\x00\x12\x34"
                  "\x00\x00\xAB\xC4\x70\x18\x00\x05\x30\x00\x00\x15\x01\x02\x03\x04",
                  32);
  TCDCHeaderBlock h;
  ASSERT_EQ(ParseCdcHeader(bytes, h), 0);
  EXPECT_EQ(h.BlockLength, 0x100u);
  EXPECT_EQ(h.ByteCount, 0x10u);
  EXPECT_EQ(CdcOffset(h), 0x34u);  // $1234 and ($100 - 1)
  EXPECT_EQ(h.Flags, 0xABC4u);
  EXPECT_EQ(h.WriteAddress, 0x70180005u);
  EXPECT_EQ(h.Reserved, 0x01020304u);
  EXPECT_EQ(CdcHeaderToBytes(h), bytes);
  uint32_t sel = 0;
  EXPECT_TRUE(CdcChannelSelection(h, sel));
  // The selection is the part above the low flag byte: 0xABC4 gives 0xAB, and C4 is printed apart
  // from it.
  EXPECT_EQ(sel, 0xABu);
  EXPECT_EQ(CdcHeaderText(h), "CDC ByteCount=16, Offset=52, Flags=0000AB.C4");
  EXPECT_EQ(CdcHeaderHexText(h),
            "BFBFBFBF, 00000100, 00000010, 00001234, 0000ABC4, 70180005, 30000015, 01020304");
  // Eight words of 8 digits and seven separators of 2 characters: 64 + 14 = 78.
  EXPECT_EQ(CdcHeaderHexText(h).size(), 78u);
}

TEST(DataBlockHeader, ValidityTable) {
  struct Case {
    const char* what;
    TCDCHeaderBlock h;
    int32_t parse;
  };
  TCDCHeaderBlock badMagic = Header(64, 10);
  badMagic.Magic = 0xBFBFBFBE;
  // Offset and count together must stay within the block: 32 + 32 fits in 64, 33 + 32 does not. In
  // the overflow case 0xFFFFFFF0 + 0x3F would wrap to 0x2F in 32 bits and pass, so the sum must
  // not be made that way.
  const Case cases[] = {
      {"plain", Header(64, 64), 0},
      {"offset plus count fits", Header(64, 32, 32), 0},
      {"offset plus count too large", Header(64, 33, 32), -1},
      {"count above length", Header(64, 65), -1},
      {"bad magic", badMagic, -1},
      {"empty block", Header(0, 0), 0},
      {"count overflow not wrapped", Header(64, 0xFFFFFFF0u, 0x3F), -1},
      {"largest block that fits the ring", Header(CdcMaxBlockLength, 100), 0},
      {"absurd block length", Header(CdcMaxBlockLength + 1, 100), -1},
      {"huge block length", Header(0xFFFFFF00u, 100), -1},
  };
  for (const auto& c : cases) {
    TCDCHeaderBlock h;
    EXPECT_EQ(ParseCdcHeader(CdcHeaderToBytes(c.h), h), c.parse) << c.what;
    EXPECT_EQ(IsCdcHeaderValid(c.h), c.parse == 0) << c.what;
  }
}

TEST(DataBlockHeader, ShortInputAndIncompleteBlocks) {
  TCDCHeaderBlock h = Header(64, 10);
  std::string bytes = CdcHeaderToBytes(h) + Body(64);
  std::string shortBytes = bytes.substr(0, 31);
  // Starts filled, so the check below proves that a short input resets the header instead of
  // leaving old fields in it.
  TCDCHeaderBlock out = h;
  EXPECT_EQ(ParseCdcHeader(shortBytes, out), 1);
  EXPECT_EQ(out, TCDCHeaderBlock{});
  EXPECT_EQ(CheckCdcBlockComplete(shortBytes), 1);
  EXPECT_EQ(CutCdcPayload(shortBytes), "");
  EXPECT_EQ(shortBytes.size(), 31u);

  // 90 bytes are the header and 58 of the 64 block bytes. Nothing is removed, so the caller can
  // append the rest and try again.
  std::string partial = bytes.substr(0, 90);
  EXPECT_EQ(CheckCdcBlockComplete(partial), 1);
  EXPECT_EQ(CutCdcPayload(partial), "");
  EXPECT_EQ(partial.size(), 90u);

  std::string bad = bytes;
  bad[0] = '\x00';
  EXPECT_EQ(CheckCdcBlockComplete(bad), -1);
  EXPECT_EQ(CutCdcPayload(bad), "");
  EXPECT_EQ(bad, std::string(1, '\0') + bytes.substr(1));
}

TEST(DataBlockHeader, CutRemovesExactlyOneBlock) {
  // payload of 5 bytes at offset 7, then a second block
  std::string body = Body(64);
  // The offset word is masked with the block length minus 1: 0x47 and 63 is 7. The cut returns
  // only the 5 payload bytes but removes all 96 bytes of header and block.
  std::string stream = CdcHeaderToBytes(Header(64, 5, 0x47)) + body + "NEXT";
  EXPECT_EQ(CheckCdcBlockComplete(stream.substr(0, 96)), 0);
  EXPECT_EQ(CutCdcPayload(stream), body.substr(7, 5));
  EXPECT_EQ(stream, "NEXT");
}

TEST(DataBlockHeader, AddressTable) {
  struct Case {
    uint32_t write, read;
    uint32_t user, amount;
  };
  // The user is a two-bit field plus 1, and the amount is write minus read within the mask. In the
  // wrap case 0x05 - 0x10 is -0x0B, and 0x1FFFF - 0x0B = 0x1FFF4.
  const Case cases[] = {
      {0x70180000u, 0x00000000u, 4, 0},           // bits 19, 20; mask $7FFFF
      {0x70000100u, 0x00000010u, 1, 0xF0},
      {0x00060000u, 0x00000000u, 4, 0},           // bits 17, 18; mask $1FFFF
      {0x00000000u, 0x00000000u, 1, 0},
      {0x00000005u, 0x00000010u, 1, 0x1FFF4u},    // wrap uses the mask, not mask + 1
      {0x70000005u, 0x00000010u, 1, 0x7FFF4u},
      {0x00020010u, 0x00000010u, 2, 0},
  };
  for (const auto& c : cases) {
    TCDCHeaderBlock h = Header(64, 0);
    h.WriteAddress = c.write;
    h.ReadAddress = c.read;
    EXPECT_EQ(CdcUserID(h), c.user) << std::hex << c.write;
    EXPECT_EQ(CdcUserBufferAmount(h), c.amount) << std::hex << c.write;
  }
}

TEST(DataBlockHeader, FlagsAndPositions) {
  TCDCHeaderBlock h = Header(0x100, 0x20, 0x10, 0x2B);
  EXPECT_TRUE(CdcBufferCleared(h));
  EXPECT_TRUE(CdcToolsData(h));
  EXPECT_TRUE(CdcRepeatAddress(h));
  EXPECT_TRUE(CdcMultiUSB(h));
  uint32_t sel = 77;
  EXPECT_FALSE(CdcChannelSelection(h, sel));
  // Without a selection the output variable is left untouched.
  EXPECT_EQ(sel, 77u);
  EXPECT_EQ(CdcHeaderText(h), "CDC ByteCount=32, Offset=16, Flags=000000.2B ToolsData");

  h.ReadAddress = 0xC0000000u | 0x30000000u | 0x00010030u;
  EXPECT_EQ(CdcReadPosition(h), 0x30010030u);
  EXPECT_TRUE(CdcIsRestartBlock(h));  // $10030 - $10 - $20 is on a 64 KiB page
  // 0x10031 - 0x10 - 0x20 is 0x10001, one byte past the page, so this is no restart.
  h.ReadAddress = 0x00010031u;
  EXPECT_FALSE(CdcIsRestartBlock(h));
  h.ReadAddress = 0x00000010u;  // wraps below zero
  h.ByteCount = 0;
  EXPECT_TRUE(CdcIsRestartBlock(h));
}

TEST(DataBlockHeader, ToolsCommands) {
  struct Case {
    std::string cmd;
    bool tools;
  };
  // The first byte must be 0x85 and the second decides; further bytes don't matter, and a single
  // byte is not enough.
  const Case cases[] = {
      {"\x85\x38", true},  {"\x85\x3E", true},  {"\x85\x3F", false}, {"\x85\x40", true},
      {"\x85\x42", true},  {"\x85\x43", false}, {"\x85\x44", true},  {"\x85\x37", false},
      {"\x85", false},     {"\x84\x40", false}, {"\x85\x40\x01", true}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsToolsCommand(c.cmd), c.tools) << c.cmd.size();
}

}  // namespace
}  // namespace qmx
