/*
 * Decides whether a raw command may go to the connected counter, and passes it on if so. The first
 * byte picks the table: 0x85 leads to the extended one, anything else to the regular one, and both
 * answer with a TCheck. ValidateCommand turns that into yes or no with a reason and applies the
 * firmware limit last. SendCommand runs the check and the write under one hold of the device lock,
 * so the device it judged is the one that gets the command; on refusal the caller's command string
 * is replaced by the explanation.
 */
#include "sources/command_validation.h"

#include <fmt/format.h>

#include "base/logger.h"
#include "base/utils.h"
#include "protocol/report_device.h"
#include "sources/source_item.h"

namespace qmx {

namespace {

uint8_t Byte(std::string_view cmd, size_t n) { return uint8_t(cmd[n - 1]); }  // n counts from 1

// Bytes 3 to 6 as one big-endian number (the caller checked the length).
uint32_t Address(std::string_view cmd) { return GetBE32(cmd.data() + 2); }

bool InRange(size_t v, size_t lo, size_t hi) { return v >= lo && v <= hi; }

// Known and Valid are kept apart because they lead to different refusals: an unknown code keeps
// the unknown-command reason, a known one in a wrong form gets the invalid-command reason.
struct TCheck {
  bool Known = false;  // the model knows the code
  bool Valid = false;  // length and arguments fit
  int32_t MinFirmware = 0;
};

// Known is true from the start, so an undefined sub code counts as invalid, not as unknown. Where
// arguments are read, the length test stands first, because Byte and Address do no bounds check.
TCheck CheckExtended(std::string_view cmd) {
  const size_t L = cmd.size();
  TCheck c{true, false, 0};
  if (L < 2) return c;
  const uint8_t sub = Byte(cmd, 2);
  switch (sub) {
    case 0x10: case 0x11: case 0x18: case 0x19: case 0x1A: case 0x1B:
    case 0x30: case 0x32: case 0x38: case 0x50: case 0x60:
      c.Valid = L == 2;
      break;
    case 0x12: c.Valid = L == 10; break;
    case 0x20: c.Valid = InRange(L, 7, 127) && IsValidMemoryAddress(Address(cmd)); break;
    case 0x21: c.Valid = L == 14; c.MinFirmware = 19; break;
    case 0x22: c.Valid = InRange(L, 3, 127); c.MinFirmware = 19; break;
    case 0x23:
      // 0x7E000 is a single address accepted outside the low range: 0x7FF passes, 0x800 does not.
      c.Valid = InRange(L, 7, 127) && (Address(cmd) <= 0x7FF || Address(cmd) == 0x7E000);
      c.MinFirmware = 62;
      break;
    case 0x39: c.Valid = L == 6; break;
    case 0x3A: case 0x3B: case 0x3C: case 0x3D: c.Valid = L == 10; break;
    case 0x3E: c.Valid = InRange(L, 10, 127); break;
    case 0x40: c.Valid = L == 7 && Byte(cmd, 7) <= 0x80 && IsValidMemoryAddress(Address(cmd)); break;
    case 0x41: c.Valid = L == 2; c.MinFirmware = 19; break;
    case 0x42: c.Valid = L == 3 && Byte(cmd, 3) == 1; c.MinFirmware = 45; break;
    case 0x43: c.Valid = L == 7 && Byte(cmd, 7) == 0x80 && Address(cmd) <= 0x7FF; c.MinFirmware = 62; break;
    case 0x44: c.Valid = L == 3; c.MinFirmware = 73; break;
    case 0x48: c.Valid = L == 11 && InRange(Byte(cmd, 3), 1, 10); break;
    case 0x49: c.Valid = L == 3 && InRange(Byte(cmd, 3), 1, 10); break;
    case 0x72: c.Valid = L == 3; break;
    case 0x73: c.Valid = L == 6 && Address(cmd) >= 0x30000000 && Address(cmd) <= 0x3007FFFF; break;
    case 0x80: c.Valid = L == 3; break;
    default: break;
  }
  return c;
}

TCheck CheckRegular(std::string_view cmd, const TCommandTarget& t) {
  const size_t L = cmd.size();
  // Bit 7 is masked off, so 0x81 is checked as 0x01. A command starting with 0x85 does not arrive
  // here, as ValidateCommand sends it to CheckExtended.
  const uint8_t code = Byte(cmd, 1) & 0x7F;
  const bool qmr = IsQMRDevice(t.HardFeature);
  const bool optS = HasOptionS(t.HardFeature);
  TCheck c;
  const auto known = [&](bool valid) { c.Known = true; c.Valid = valid; };
  if (code <= 0x02 || code == 0x05 || code == 0x0A || code == 0x0F || InRange(code, 0x20, 0x2D) ||
      InRange(code, 0x30, 0x3B) || InRange(code, 0x40, 0x45) || InRange(code, 0x50, 0x5F)) {
    known(L == 1);
  } else if (code == 0x03) {
    known(L == 2 && InRange(Byte(cmd, 2), 1, 4));
  } else if (code == 0x08 || code == 0x09 || InRange(code, 0x0B, 0x0E)) {
    // Without a call of known() the code stays unknown, which is how a code that this model lacks
    // is refused.
    if (qmr) known(L == 1);
  } else if (code == 0x10) {
    const bool recorded = (t.DeviceType == ZT_BinFile || t.DeviceType == ZT_TxtFile) && t.HardFeature == 0;
    // Option S is asked first: a device for which both tests hold needs four bytes here, not one.
    if (recorded || optS) known(L == 4);
    else if (qmr) known(L == 1);
  } else if (InRange(code, 0x11, 0x14)) {
    if (optS || qmr) known(L == 1);
  } else if (InRange(code, 0x15, 0x1F) || code == 0x47) {
    if (qmr) known(L == 1);
  } else if (code == 0x3F) {
    known(L == 2 && InRange(Byte(cmd, 2), 12, 23));
  }
  return c;
}

// Recorded files and another instance's data server take no commands.
bool TakesNoCommands(TZT_DeviceType type) {
  return type == ZT_BinFile || type == ZT_TxtFile || type == ZT_RawFile || type == ZT_TCP_Device ||
         type == ZT_TCP_Archive;
}

}  // namespace

// Three windows are open, bounds included: 512 KiB from 0, 64 KiB from 0x20000000 and 512 KiB from
// 0x30000000. So 0x7FFFF passes and 0x80000 is refused.
bool IsValidMemoryAddress(uint32_t a) {
  return a <= 0x0007FFFF || (a >= 0x20000000 && a <= 0x2000FFFF) || (a >= 0x30000000 && a <= 0x3007FFFF);
}

bool ValidateCommand(std::string_view command, const TCommandTarget& target, std::string& reason) {
  // The reason is written even when the command passes, so it means something only after a false
  // answer.
  reason = std::string(kReasonUnknown);
  if (command.empty()) return false;
  TCheck c;
  if (Byte(command, 1) == 0x85) {
    if (target.DeviceType == ZT_Serial) {
      reason = std::string(kReasonSerial);
      return false;
    }
    reason = std::string(kReasonInvalid);
    c = CheckExtended(command);
  } else {
    c = CheckRegular(command, target);
    if (c.Known && !c.Valid) reason = std::string(kReasonInvalid);
  }
  if (!c.Known || !c.Valid) return false;
  // A version of 0 lets the command through, while version 61 is refused for sub code 0x23, which
  // needs 62.
  if (c.MinFirmware > 0 && target.FirmwareVersion != 0 && target.FirmwareVersion < c.MinFirmware) {
    reason = fmt::format("Command not supported, Firmware < {}", c.MinFirmware);
    return false;
  }
  return true;
}

ZT_Result TSourceItem::SendCommand(std::string& command) {
  try {
    std::lock_guard<std::mutex> lock(deviceLock_);
    TZT_ReportDevice* reader = FActualDevice.get();
    if (reader == nullptr || reader->FDevice->Busy() || !reader->FDevice->IsInUse()) {
      command = "No connection, Command ignored: " + CommandLogHex(command);
      LogError(LogId, Name + ".SendCommand " + command);
      return ZT_CmdIgnored;
    }
    const TZT_BaseDevice& dev = *reader->FDevice;
    if (TakesNoCommands(dev.DeviceType)) {
      // Logged first, since the next line overwrites the command bytes.
      LogLine(LogId, Name + ".SendCommand ignored, " + DeviceTypeName(dev.DeviceType) + ": " + CommandLogHex(command));
      command = "Commands not supported";
      return ZT_CmdIgnored;
    }
    std::string reason;
    if (!ValidateCommand(command, TCommandTarget{dev.HardFeature, dev.FirmwareVersion, dev.DeviceType}, reason)) {
      command = reason + ": " + CommandLogHex(command);
      return ZT_CmdIgnored;
    }
    return reader->SendCommand(command);
  } catch (const std::exception& e) {
    LogException(LogId, Name + ".SendCommand failed", e);
    return ZT_CmdIgnored;
  }
}

}  // namespace qmx
