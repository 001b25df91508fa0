/*
 * Parses, checks and rebuilds block headers and cuts payloads out of received bytes. CutCdcPayload
 * relies on CheckCdcBlockComplete, which relies on ParseCdcHeader, so a payload is taken only from
 * a valid, whole block. The other functions interpret a header already parsed and keep no state.
 */
#include "protocol/data_block_header.h"

#include <fmt/format.h>

#include "base/utils.h"

namespace qmx {

int32_t ParseCdcHeader(std::string_view bytes, TCDCHeaderBlock& header) {
  header = TCDCHeaderBlock{};
  if (bytes.size() < CdcHeaderSize) return 1;
  header.Magic = GetBE32(bytes.data());
  header.BlockLength = GetBE32(bytes.data() + 4);
  header.ByteCount = GetBE32(bytes.data() + 8);
  header.OffsetWord = GetBE32(bytes.data() + 12);
  header.Flags = GetBE32(bytes.data() + 16);
  header.WriteAddress = GetBE32(bytes.data() + 20);
  header.ReadAddress = GetBE32(bytes.data() + 24);
  header.Reserved = GetBE32(bytes.data() + 28);
  // On -1 the words read stay in header.
  return IsCdcHeaderValid(header) ? 0 : -1;
}

bool IsCdcHeaderValid(const TCDCHeaderBlock& header) {
  if (header.Magic != CdcHeaderMagic) return false;
  if (header.BlockLength > CdcMaxBlockLength) return false;
  // The 64-bit sum keeps a huge ByteCount from wrapping past the check. With BlockLength 0 the
  // offset mask is all ones, so only ByteCount 0 and OffsetWord 0 pass.
  return uint64_t(header.BlockLength) >= uint64_t(header.ByteCount) + uint64_t(CdcOffset(header));
}

int32_t CheckCdcBlockComplete(std::string_view bytes) {
  TCDCHeaderBlock h;
  const int32_t r = ParseCdcHeader(bytes, h);
  if (r != 0) return r;
  return bytes.size() < uint64_t(h.BlockLength) + CdcHeaderSize ? 1 : 0;
}

std::string CutCdcPayload(std::string& bytes) {
  if (CheckCdcBlockComplete(bytes) != 0) return {};
  TCDCHeaderBlock h;
  ParseCdcHeader(bytes, h);
  std::string payload = bytes.substr(CdcHeaderSize + CdcOffset(h), h.ByteCount);
  // Padding goes too: BlockLength 512 with ByteCount 100 returns 100 bytes and removes 544.
  bytes.erase(0, size_t(CdcHeaderSize) + h.BlockLength);
  return payload;
}

std::string CdcHeaderToBytes(const TCDCHeaderBlock& h) {
  std::string s;
  s.reserve(CdcHeaderSize);
  for (uint32_t w : {h.Magic, h.BlockLength, h.ByteCount, h.OffsetWord, h.Flags, h.WriteAddress,
                     h.ReadAddress, h.Reserved})
    AppendBE32(s, w);
  return s;
}

bool CdcChannelSelection(const TCDCHeaderBlock& h, uint32_t& value) {
  if ((h.Flags & CdcFlagChannelSelection) == 0) return false;
  value = h.Flags >> 8;
  return true;
}

bool CdcIsRestartBlock(const TCDCHeaderBlock& h) {
  // Going back from the read position by payload and offset gives the block's start: 0x20040 less
  // 0x40 is 0x20000, whose low 16 bits are 0.
  return ((CdcReadPosition(h) - CdcOffset(h) - h.ByteCount) & 0xFFFFu) == 0;
}

uint32_t CdcUserID(const TCDCHeaderBlock& h) {
  // Example: 0x70080000 shifted by 19 ends in binary 01, so the user is 2.
  if (h.WriteAddress >= 0x70000000u) return ((h.WriteAddress >> 19) & 3u) + 1;
  return ((h.WriteAddress >> 17) & 3u) + 1;
}

uint32_t CdcUserBufferAmount(const TCDCHeaderBlock& h) {
  // The masks keep the bits below CdcUserID's user number, 19 or 17 of them.
  const uint32_t mask = h.WriteAddress >= 0x70000000u ? 0x7FFFFu : 0x1FFFFu;
  const uint32_t w = h.WriteAddress & mask;
  const uint32_t r = h.ReadAddress & mask;
  return r <= w ? w - r : mask - r + w;
}

std::string CdcHeaderHexText(const TCDCHeaderBlock& h) {
  return fmt::format("{:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}", h.Magic,
                     h.BlockLength, h.ByteCount, h.OffsetWord, h.Flags, h.WriteAddress,
                     h.ReadAddress, h.Reserved);
}

std::string CdcHeaderText(const TCDCHeaderBlock& h) {
  std::string s = fmt::format("CDC ByteCount={}, Offset={}, Flags={:06X}.{:02X}", h.ByteCount,
                              CdcOffset(h), h.Flags >> 8, h.Flags & 0xFFu);
  if (CdcToolsData(h)) s += " ToolsData";
  return s;
}

bool IsToolsCommand(std::string_view command) {
  // Without the cast, a signed char of 0x85 would be negative and never match.
  if (command.size() < 2 || uint8_t(command[0]) != 0x85) return false;
  const uint8_t c = uint8_t(command[1]);
  return (c >= 0x38 && c <= 0x3E) || (c >= 0x40 && c <= 0x42) || c == 0x44;
}

}  // namespace qmx
