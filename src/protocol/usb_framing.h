#pragma once
// Escaped report frames of Coldfire counters over USB and the network:
//   E (escape count), L (length byte), escaped data + check sum, end $BF/$BD.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result_codes.h"

namespace qmx {

class TZT_ReportDevice;

inline constexpr uint8_t FrameEscape = 0xBC;
inline constexpr uint8_t FrameEndAlt = 0xBD;
inline constexpr uint8_t FrameIllegal = 0xBE;
inline constexpr uint8_t FrameEnd = 0xBF;

inline bool IsFrameEndByte(uint8_t b) { return b == FrameEnd || b == FrameEndAlt; }
// N from the length byte: L + 256 for L = 0..3, else L.
inline uint32_t FrameLengthFromByte(uint8_t l) { return l <= 3 ? uint32_t(l) + 256 : l; }

enum class TUsbFrameStatus : uint8_t {
  NeedMore,       // not all N + E + 1 bytes are there yet
  Good,           // Data is the report (without the check sum)
  IllegalBE,      // a $BE inside the frame
  UnexpectedEnd,  // a $BF or $BD inside the escaped area
  CheckSumError,  // wrong sum (or the escapes did not add up to the length)
};

struct TUsbFrameResult {
  TUsbFrameStatus Status = TUsbFrameStatus::NeedMore;
  std::string Data;      // decoded bytes (the report when Good, else decoded so far)
  uint32_t Counted = 0;  // bytes looked at from E on; removed from the buffer
  uint32_t Length = 0;   // N
  uint8_t SumFound = 0;
  uint8_t LastByte = 0;  // last raw byte looked at
};

// Bytes from E to the check sum inclusive (N + E + 1) as the head of a frame
// announces them; 0 while the head is incomplete.
uint32_t UsbFrameTotal(std::string_view head);

// Decodes the frame at the start of bytes (which begin with E); never reads
// past the N + E + 1 bytes of the frame. The end character is not included.
TUsbFrameResult DecodeUsbFrame(std::string_view bytes);

// Report routine of HID, CDC and network connections of Coldfire counters.
ZT_Result USBGetReport(TZT_ReportDevice& reader, std::string& report);

// What the USB and serial routines do with every framed report: user number,
// version report (USB drops a repeated one: report emptied) and the 7901
// answer that ends the command delay. frameBytes only feeds the log.
void TakeColdfireVersion(TZT_ReportDevice& reader, std::string& report, bool serialForm,
                         std::string_view frameBytes);

}  // namespace qmx
