/*
 * Turns the bytes in a device's receive buffer into reports, one for each call of GetESPReport. A
 * frame is peeked, removed once it is complete, and then handled as a counter, measurement or
 * message frame. The reader object carries the state between calls: the last FPGA time, the 100 ms
 * count and the queue SavedReports. When one frame gives rise to several reports, the extra ones
 * wait in that queue and are delivered before the buffer is looked at again.
 */
#include "protocol/esp_framing.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "base/logger.h"
#include "base/report_frame.h"
#include "base/utils.h"
#include "protocol/report_device.h"

namespace qmx {

namespace {

bool LowLevel(const TZT_ReportDevice& rd) {
  return rd.FDevice->LowLevelLog.load() && LogIsOpen(rd.LogId);
}

// Missing bytes: a pending device error ends the request with its text.
ZT_Result EspTooFew(TZT_ReportDevice& rd, std::string& report, const char* where) {
  const ZT_Result r = rd.ReportDeviceError(report, where);
  // After an overflow, frames are missing. The value -1 means "no reference time", so the next
  // measurement is not compared with one from before the gap.
  if (r == ZT_Err_ReceiveBufferOverflow) rd.LastFPGATime = -1;
  return r;
}

std::string FpgaTimeError(int32_t expected, int32_t found) {
  return fmt::format("FPGA time Error, expected={} found={}", expected, found);
}

// Garbage where a frame should start (the transport checks frames, so this
// means a corrupted buffer): drop bytes up to the next magic.
ZT_Result EspSkipToMagic(TZT_ReportDevice& rd, std::string& report, const std::string& header) {
  TZT_BaseDevice& dev = *rd.FDevice;
  const uint32_t avail = dev.GetBufferAmount();
  const std::string data = dev.PeekData(std::min<uint32_t>(avail, 4096));
  // The search starts at 1, because the magic at position 0, if there is one, belongs to the
  // header just rejected. At least one byte is dropped this way, so the reading always moves on.
  size_t pos = data.find(EspFrameMagic, 1);
  // The last three bytes are kept, as they may be the beginning of a magic whose rest has not
  // arrived: of 100 bytes, 97 are dropped.
  if (pos == std::string::npos) pos = data.size() > 3 ? data.size() - 3 : 1;
  dev.ConfirmPeekedData(uint32_t(pos));
  LogError(rd.LogId, rd.Name + ".GetESPReport bad frame header, " + std::to_string(pos) +
                         " bytes dropped: " + StringToHex(header));
  report = "GetReport: ESP frame header error: " + StringToHex(header);
  return ZT_Err_BadFormat;
}

}  // namespace

std::string EspFramesLostFrame(std::string_view text) {
  TTransmitReport f;
  std::copy(EspFrameMagic.begin(), EspFrameMagic.end(), f.Magic.begin());
  f.FrameType = kFrameMessage;
  f.CodeWord = kFramesLostMessageCode;
  // The first value byte holds the text length, which leaves one byte less than the values could
  // carry.
  const size_t len = std::min<size_t>(text.size(), 8 * MaxFrameValues - 1);
  f.Values[0] = uint8_t(len);
  std::copy(text.begin(), text.begin() + std::ptrdiff_t(len), f.Values.begin() + 1);
  // Rounds length byte plus text up to whole 8-byte values: 20 characters need 21 bytes, and (20 +
  // 1 + 7) / 8 = 3 values.
  f.ValueCount = uint8_t((len + 1 + 7) / 8);
  uint8_t sum = 0;
  for (char c : FrameToString(f)) sum = uint8_t(sum + uint8_t(c));
  // The top byte brings the byte sum to 0 modulo 256: a sum of 0x30 gives 0xD0.
  f.PackedWord = uint32_t(uint8_t(0x100 - sum)) << 24;
  return FrameToString(f);
}

void TakeESPVersion(TZT_ReportDevice& rd, std::string& report) {
  TZT_BaseDevice& dev = *rd.FDevice;
  std::string first;
  // Only a version command at the head of the list is removed. This happens before the check for
  // repeats, so a repeated version report also settles a newly queued command.
  if (rd.CmdListPeekFirst(first) && first.size() == 1 &&
      (uint8_t(first[0]) == 0x01 || uint8_t(first[0]) == 0x81)) {
    LogLine(rd.LogId, rd.Name + ".GetESPReport version received -> delete version cmd");
    rd.CmdListTakeFirst(first);
  }
  if (rd.VersionReceived.load()) {
    if (LowLevel(rd))
      LogLine(rd.LogId, rd.Name + ".GetESPReport Ignore multiple version string: " + StringToHex(report));
    report.clear();
    return;
  }
  rd.ESPExtractFirmware(report);
  // The values 255, empty and -1 mean "not given" and leave the device's own data as it is. In the
  // text below, a serial number of -1 appears as FFFFFFFF.
  if (rd.UserID != 255) dev.SetCFUserID(rd.UserID);
  dev.SetESPFirmwareVersion(rd.EspMajor, rd.EspMinor);
  if (!rd.FPGAVersion.empty()) dev.SetFFPGAVersion(rd.FPGAVersion);
  if (rd.SerialNumber != -1) dev.SetSerialNumberValue(uint32_t(rd.SerialNumber));
  const std::string serial = fmt::format("{:08X}", uint32_t(rd.SerialNumber));
  LogLine(rd.LogId, rd.Name + ".GetESPReport FirmwareVersion=" + std::to_string(rd.EspMajor) + "." +
                        std::to_string(rd.EspMinor) + " Date=" + rd.Date +
                        fmt::format(" Feature={:04X}", rd.HardFeature) + " FPGAVersion=" + rd.FPGAVersion +
                        " SerialNumber=0x" + serial + " IP=" + rd.IP +
                        " User-ID=" + std::to_string(rd.UserID));
  rd.VersionReceived = true;
  report = std::string("\x70\x01", 2) + "VERSION " + rd.DeviceId + " / # " + serial + " User " +
           std::to_string(rd.UserID) + " / FW: E" + rd.FWLetter + "-" + rd.FWMajorMinor + " " + rd.Date +
           " / HW: " + rd.FPGAVersion + " / IP: " + rd.IP;
}

ZT_Result GetESPReport(TZT_ReportDevice& rd, std::string& report) {
  report.clear();
  TZT_BaseDevice& dev = *rd.FDevice;
  // 1.
  if (dev.DemoData)
    return rd.SwitchReportRoutine(TZT_ReportRoutine::Demo, ".GetESPReport umschalten auf Demodaten", report);
  // 2. reports kept back by an earlier request come first
  if (!rd.SavedReports.empty()) {
    report = std::move(rd.SavedReports.front());
    rd.SavedReports.pop_front();
    if (LowLevel(rd)) LogLine(rd.LogId, rd.Name + ".GetESPReport saved data=" + StringToHex(report));
    return ZT_No_Err;
  }

  TTransmitReport frame;
  // 3. header
  std::string header;
  try {
    header = dev.PeekAnsi(FrameHeaderSize);
  } catch (const std::exception& e) {
    LogException(rd.LogId, rd.Name + ".GetESPReport.Read TransmitReport-Header failed", e);
    throw;
  }
  if (header.size() < FrameHeaderSize) {
    const ZT_Result r = EspTooFew(rd, report, ".GetESPReport.Header DeviceError(");
    rd.CommandTurn();
    return r;
  }
  if (!ReadFrameFromString(frame, header, true)) {
    const ZT_Result r = EspSkipToMagic(rd, report, header);
    // An unknown number of frames went with the dropped bytes, so the time reference is given up
    // as well.
    rd.LastFPGATime = -1;
    rd.CommandTurn();
    return r;
  }

  // 4. the whole frame; nothing is removed before all of it is there
  const uint32_t size = FrameSize(frame);
  try {
    const std::string bytes = dev.PeekAnsi(size);
    // Nothing has been confirmed yet, so the next call finds the same bytes and tries again.
    if (bytes.size() < size || !ReadFrameFromString(frame, bytes, false)) {
      const ZT_Result r = EspTooFew(rd, report, ".GetESPReport.Header DeviceError(");
      LogError(rd.LogId, rd.Name + ".GetESPReport Header=" + FrameHeaderText(frame));
      rd.CommandTurn();
      return r;
    }
    dev.ConfirmPeekedData(uint32_t(size));
  } catch (const std::exception& e) {
    LogException(rd.LogId, rd.Name + ".GetESPReport.Read TransmitReport failed", e);
    throw;
  }
  if (LowLevel(rd)) LogLine(rd.LogId, rd.Name + ".GetESPReport " + FrameValuesText(frame));

  ZT_Result result = ZT_No_Err;
  try {
    // 5.
    report = FrameToReportString(frame);
    if (IsCounterFrame(frame)) {
      // 6. time stamp of the counter
      const int32_t t = frame.CodeWord;
      // The frame supplies the 100 ms count and its code word the FPGA time. For t = 12300 and
      // count 500, the device time is 50000 ms and the offset 12300.
      rd.Count100ms = frame.CounterOrFlags;
      rd.FDeviceMs = int64_t(t % 100) + int64_t(rd.Count100ms) * 100;
      rd.FPGAoffset = (t / 100) * 100;
      // A stamp off the 100 ms grid is not delivered, but the count and offset taken from it stay
      // in use.
      if (t % 100 != 0) {
        report.clear();
        rd.LastFPGATime = -1;
        if (LowLevel(rd))
          LogLine(rd.LogId, rd.Name + ".GetESPReport ersten timestamp ignorieren: FPGAtime=" + std::to_string(t) +
                                " 100msCount=" + std::to_string(rd.Count100ms) +
                                " FDeviceMs=" + IntToStrGrouped(rd.FDeviceMs, '.'));
      } else if (LowLevel(rd)) {
        LogLine(rd.LogId, rd.Name + ".GetESPReport timestamp: FPGAoffset=" + std::to_string(rd.FPGAoffset) +
                              " 100msCount=" + std::to_string(rd.Count100ms) +
                              " FDeviceMs=" + IntToStrGrouped(rd.FDeviceMs, '.'));
      }
    } else if (IsMeasurementFrame(frame)) {
      // 7. measurement: the FPGA time must advance by one gate interval
      int32_t t = frame.CodeWord;
      // 0xFF stands for "no rate seen yet". A changed rate means a different interval, so the old
      // reference time no longer fits.
      if (rd.ModeRate == 0xFF) {
        rd.ModeRate = frame.FrameType;
      } else if (rd.ModeRate != frame.FrameType) {
        LogLine(rd.LogId, rd.Name + fmt::format(".GetESPReport ModeRate changed old={:02X} new={:02X}",
                                                rd.ModeRate, frame.FrameType));
        rd.LastFPGATime = -1;
        rd.ModeRate = frame.FrameType;
      }
      const int32_t ms = FrameIntervalMs(frame);
      if (ms <= 0) {
        // interval index without a gate interval: nothing to check against
        rd.LastFPGATime = -1;
        report = fmt::format("GetReport: Format error, ESP frame type 0x{:02X} has no gate interval",
                             frame.FrameType);
        LogError(rd.LogId, rd.Name + ".GetESPReport " + report);
        result = ZT_Err_BadFormat;
      } else {
        // Times of this frame type are moved back by 1 ms, with 0 wrapping to 19999.
        if (frame.FrameType == 0x60) t = (t == 0) ? FpgaCycleMs - 1 : t - 1;
        // Without a reference the time must be a multiple of the interval: with ms = 1000, t =
        // 3400 is reported as expected 3000. The measurement is not lost; it is queued behind the
        // error message.
        if (rd.LastFPGATime == -1 && t % ms != 0) {
          rd.SavedReports.push_back(report);
          const std::string e = FpgaTimeError(t - t % ms, t);
          LogError(rd.LogId, rd.Name + ".GetESPReport falscher Startwert: " + e + " ms=" + std::to_string(ms) +
                                 " aInt=" + std::to_string(t % ms));
          report = std::string("\x7F\xF4", 2) + e;
        } else if (rd.LastFPGATime != -1 && (rd.LastFPGATime + ms) % FpgaCycleMs != t) {
          rd.SavedReports.push_back(report);
          const std::string e = FpgaTimeError((rd.LastFPGATime + ms) % FpgaCycleMs, t);
          LogError(rd.LogId, rd.Name + ".GetESPReport: " + e);
          report = std::string("\x7F\xF4", 2) + e;
        }
        // The time found becomes the reference even after an error, so a single gap is reported
        // once and not for each following measurement.
        rd.LastFPGATime = t;
        if (ms <= 100) {
          int32_t d = t - rd.FPGAoffset;
          // Covers the wrap of the cycle: offset 19900 and t = 0 give -19900 + 20000 = 100, which
          // is one step of the count.
          if (d < 0) d += FpgaCycleMs;
          rd.Count100ms += uint32_t(d / 100);
          rd.FPGAoffset = (t / 100) * 100;
          // Exactly on the 100 ms grid the synthesised stamp is returned first and the report
          // built so far follows from the queue.
          if (rd.FPGAoffset == t) {
            rd.SavedReports.push_back(report);
            report = TimestampReportString(int32_t(rd.Count100ms));
            if (LowLevel(rd))
              LogLine(rd.LogId, rd.Name + ".GetESPReport create ZTtimestampReport=" + StringToHex(report));
            if (dev.ErrorCode == ZT_No_Err_Recovered) {
              // The stamp goes in front of the entry just queued, because this call returns the
              // recovery in its place.
              rd.SavedReports.insert(rd.SavedReports.end() - 1, report);
              result = rd.CheckDeviceError(report);
            }
          }
        }
        // While the device time is still -1 it is left alone; a counter frame sets it.
        if (rd.FDeviceMs != -1) rd.FDeviceMs = int64_t(t % 100) + int64_t(rd.Count100ms) * 100;
      }
    } else if (IsMessageFrame(frame)) {
      // 8.
      switch (FrameMessageCode(frame)) {
        case 0x7001:
          TakeESPVersion(rd, report);
          break;
        case 0x7F51:
        case 0x7FF8:
        case 0x7FF9:
          // After these messages the next measurement starts a new time check instead of being
          // compared with the previous one.
          rd.LastFPGATime = -1;
          break;
        default:
          break;
      }
    }
    // 10. a recovery of the connection is delivered before the report
    if (result == ZT_Err_BadFormatIgnore) result = ZT_No_Err;
    if (result == ZT_No_Err && dev.ErrorCode == ZT_No_Err_Recovered) {
      // The recovery takes this call's place, so the finished report moves to the queue; an empty
      // one is not queued.
      if (!report.empty()) rd.SavedReports.push_back(report);
      report.clear();
      result = rd.CheckDeviceError(report);
    }
    // 11.
    rd.CommandTurn();
  } catch (const std::exception& e) {
    LogException(rd.LogId, rd.Name + "GetESPReport.finishReport", e);
    throw;
  }
  return result;
}

}  // namespace qmx
