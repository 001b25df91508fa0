#pragma once
// The 32-byte header in front of every data block of a Coldfire counter
// (USB CDC and network data connection): eight big-endian 32-bit words.
#include <cstdint>
#include <string>
#include <string_view>

namespace qmx {

struct TCDCHeaderBlock {
  uint32_t Magic = 0;
  uint32_t BlockLength = 0;   // bytes of the block after the header
  uint32_t ByteCount = 0;     // valid payload bytes
  uint32_t OffsetWord = 0;    // payload start, modulo the block length
  uint32_t Flags = 0;
  uint32_t WriteAddress = 0;  // counter's write address, user number in the high bits
  uint32_t ReadAddress = 0;   // counter's read address after this block, mode bits
  uint32_t Reserved = 0;
  friend bool operator==(const TCDCHeaderBlock&, const TCDCHeaderBlock&) = default;
};

inline constexpr uint32_t CdcHeaderMagic = 0xBFBFBFBFu;
inline constexpr uint32_t CdcHeaderSize = 32;
// A whole block (header and body) must fit into a receive ring of 1 MiB;
// a longer claim is garbage and would make the reader wait for ever.
inline constexpr uint32_t CdcMaxBlockLength = (1u << 20) - CdcHeaderSize;

inline constexpr uint32_t CdcFlagBufferCleared = 0x01;
inline constexpr uint32_t CdcFlagToolsData = 0x02;
inline constexpr uint32_t CdcFlagChannelSelection = 0x04;
inline constexpr uint32_t CdcFlagRepeatAddress = 0x08;
inline constexpr uint32_t CdcFlagMultiUSB = 0x20;

// 0: valid header; 1: fewer than 32 bytes (header cleared); -1: bad format.
int32_t ParseCdcHeader(std::string_view bytes, TCDCHeaderBlock& header);
bool IsCdcHeaderValid(const TCDCHeaderBlock& header);
// ParseCdcHeader's result when not 0; 1 while the block is incomplete; 0 when whole.
int32_t CheckCdcBlockComplete(std::string_view bytes);
// Payload of the first block; the whole block is removed from bytes. Empty and
// bytes unchanged when the header is bad or the block incomplete.
std::string CutCdcPayload(std::string& bytes);
// The 32 bytes of a header as sent (big-endian words).
std::string CdcHeaderToBytes(const TCDCHeaderBlock& header);

inline uint32_t CdcBlockLength(const TCDCHeaderBlock& h) { return h.BlockLength; }
inline uint32_t CdcByteCount(const TCDCHeaderBlock& h) { return h.ByteCount; }
inline uint32_t CdcFlags(const TCDCHeaderBlock& h) { return h.Flags; }
inline uint32_t CdcReadAddress(const TCDCHeaderBlock& h) { return h.ReadAddress; }
inline uint32_t CdcWriteAddress(const TCDCHeaderBlock& h) { return h.WriteAddress; }
inline uint32_t CdcOffset(const TCDCHeaderBlock& h) { return h.OffsetWord & (h.BlockLength - 1u); }

inline bool CdcBufferCleared(const TCDCHeaderBlock& h) { return (h.Flags & CdcFlagBufferCleared) != 0; }
inline bool CdcToolsData(const TCDCHeaderBlock& h) { return (h.Flags & CdcFlagToolsData) != 0; }
inline bool CdcRepeatAddress(const TCDCHeaderBlock& h) { return (h.Flags & CdcFlagRepeatAddress) != 0; }
inline bool CdcMultiUSB(const TCDCHeaderBlock& h) { return (h.Flags & CdcFlagMultiUSB) != 0; }
// Flag bit 2; when set, value receives the selection (Flags >> 8).
bool CdcChannelSelection(const TCDCHeaderBlock& h, uint32_t& value);

// Address bits 0-19 and mode bits 28-29 of the read address.
inline uint32_t CdcReadPosition(const TCDCHeaderBlock& h) { return h.ReadAddress & 0x300FFFFFu; }
// The block's data started at position 0 of a 64 KiB page.
bool CdcIsRestartBlock(const TCDCHeaderBlock& h);
// User number 1..4 of this connection on a shared counter.
uint32_t CdcUserID(const TCDCHeaderBlock& h);
// Bytes still waiting in the counter's buffer for this user.
uint32_t CdcUserBufferAmount(const TCDCHeaderBlock& h);

// The eight words as 8 upper-case hex digits each, joined by ", ".
std::string CdcHeaderHexText(const TCDCHeaderBlock& h);
// "CDC ByteCount=..., Offset=..., Flags=XXXXXX.XX[ ToolsData]".
std::string CdcHeaderText(const TCDCHeaderBlock& h);

// Commands whose answers arrive as tools data.
bool IsToolsCommand(std::string_view command);

}  // namespace qmx
