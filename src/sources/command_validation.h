#pragma once
// The check of a raw counter command against the table of commands the
// counters understand: length, argument range, model and firmware version.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/base_device.h"

namespace qmx {

inline constexpr std::string_view kReasonUnknown = "Ignore unknown command";
inline constexpr std::string_view kReasonInvalid = "Ignore invalid command";
inline constexpr std::string_view kReasonSerial = "Serial connection: Command not supported";

// What the check needs to know of the connected counter.
struct TCommandTarget {
  uint16_t HardFeature = 0;
  int32_t FirmwareVersion = 0;  // 0: not known yet
  TZT_DeviceType DeviceType = ZT_CDC;
};

// True when the command may be sent; otherwise reason says why (without the
// command itself).
bool ValidateCommand(std::string_view command, const TCommandTarget& target, std::string& reason);

// A memory address of the counter that commands may read or write.
bool IsValidMemoryAddress(uint32_t address);

}  // namespace qmx
