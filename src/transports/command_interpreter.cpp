/*
 * Checks one counter command and turns it into a stored setting, a raised request flag, or both.
 * Commands of one byte are decoded by their high bits, longer ones by their first byte, and both
 * paths end in the same refusal helper. A setting is stored before its flag is raised, so whoever
 * takes the flag finds the value in place. Flags do not queue: two rate commands before a take
 * leave one request with the later rate.
 */
#include "transports/command_interpreter.h"

#include <exception>

#include "base/logger.h"
#include "base/utils.h"

namespace qmx {

namespace {
constexpr const char* kUnknown = "Unknown command ";
}

TZT_CommandInterpreter::TZT_CommandInterpreter(int32_t logId) : LogId(logId) {}

// The callers check before they store, so a command refused here changes no setting and raises no
// flag. An accepted command does not reset the error fields; they are meaningful only after a
// false result.
bool TZT_CommandInterpreter::Refuse(const std::string& command, const char* text) {
  ErrorCode = ZT_CmdIgnored;
  ErrorText = text + CommandLogHex(command);
  return false;
}

bool TZT_CommandInterpreter::CheckCommand(const std::string& command) {
  try {
    if (command.empty()) {
      ErrorCode = ZT_CmdIgnored;
      ErrorText = "command missing";
      LogError(LogId, "TZT_CommandInterpreter.CheckCommand: no command");
      return false;
    }
    return command.size() == 1 ? CheckSingleByte(command) : CheckMultiByte(command);
  } catch (const std::exception& e) {
    LogException(LogId, "TZT_CommandInterpreter.CheckCommand", e);
    ErrorCode = ZT_CmdIgnored;
    ErrorText = std::string("command check failed: ") + e.what();
    return false;
  }
}

// The upper bits choose the group and the low four the value: 0xA9 becomes 0x29, group 0x20 with
// index 9, a gate of 1000 ms. 0x85 keeps its high bit and is refused when it comes alone, as it
// starts a memory write.
bool TZT_CommandInterpreter::CheckSingleByte(const std::string& command) {
  uint8_t c = uint8_t(command[0]);
  // The buffer-clear flag has no effect in the simulator.
  if ((c & 0x80) != 0 && c != 0x85) c &= 0x7F;
  const uint8_t index = c & 0x0F;
  switch (c & 0x70) {
    case 0x00:
      switch (c) {
        case 0x00:
        case 0x05: return true;
        case 0x01: versionReq_ = true; return true;
        case 0x02: req7901_ = true; return true;
        case 0x0A: unsupportedReq_ = true; return true;
        case 0x0F: resyncReq_ = true; return true;
        default: return Refuse(command, kUnknown);
      }
    case 0x20:
      // Index 13 is the last with a gate time (20000 ms); the table holds 0 for 14 and 15.
      if (index > 13) return Refuse(command, kUnknown);
      RateIndex = index;
      GateMs = GateTable[index];
      rateReq_ = true;
      return true;
    case 0x30:
      if (index > 11) return Refuse(command, kUnknown);
      // 0x30 means 24 channels and 0x31 to 0x3B mean 1 to 11; 12 to 23 need the two-byte 0x3F
      // form.
      ChannelCount = index == 0 ? 24 : index;
      channelCountReq_ = true;
      return true;
    case 0x40:
      if (index > 6) return Refuse(command, kUnknown);
      Mode = index;
      modeReq_ = true;
      return true;
    case 0x50:
      switch (c) {
        case 0x50: Scrambler = 0; break;
        case 0x5E: Scrambler = 1; break;
        case 0x5F: Scrambler = 2; break;
        default: return Refuse(command, "Unsupported scrambler command ");
      }
      scramblerReq_ = true;
      return true;
    default:  // $10, $60, $70: accepted, nothing to simulate
      return true;
  }
}

bool TZT_CommandInterpreter::CheckMultiByte(const std::string& command) {
  const uint8_t first = uint8_t(command[0]);
  // Exists because CheckCommand passes on only commands of two or more bytes.
  const uint8_t second = uint8_t(command[1]);
  switch (first) {
    case 0x03:
      if (command.size() != 2 || second < 1 || second > 4) return Refuse(command, kUnknown);
      BlockNumber = second;
      req7902_ = true;
      return true;
    case 0x10:
      // Channel selection: accepted, the simulator does not act on it.
      if (command.size() != 4) return Refuse(command, kUnknown);
      return true;
    case 0x3F:
      if (command.size() != 2 || second < 12 || second > 23) return Refuse(command, kUnknown);
      ChannelCount = second;
      channelCountReq_ = true;
      return true;
    case 0x85: {
      if (second != 0x23) return Refuse(command, "Unsupported command ");
      // 134 bytes: two command bytes, a four-byte address and 128 data bytes.
      if (command.size() != kMemoryWriteLength) return Refuse(command, kUnknown);
      const uint32_t address = GetBE32(command.data() + 2);
      if (address < kMemoryBase || address > kMemoryBase + kMemoryLastOffset) return Refuse(command, kUnknown);
      // The range check above keeps the subtraction from wrapping and the result within 16 bits:
      // address 0x7E080 gives offset 0x80.
      MemoryOffset = uint16_t(address - kMemoryBase);
      MemoryData = command.substr(6, kMemoryWriteData);
      memoryWriteReq_ = true;
      return true;
    }
    default:
      return Refuse(command, kUnknown);
  }
}

}  // namespace qmx
