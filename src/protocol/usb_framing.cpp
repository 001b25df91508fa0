/*
 * Reads escaped frames from a buffered device by peeking first and removing bytes only when it is
 * known what they are. USBGetReport clears up what the last call left over, gets the frame size
 * from UsbFrameTotal, returns until the whole frame is there and then passes it to DecodeUsbFrame,
 * which needs no device. IgnoreNextBF, MissingBF and IgnoreNextFormatError carry what is still
 * open from one call to the next. TakeColdfireVersion serves the serial routine too.
 */
#include "protocol/usb_framing.h"

#include <fmt/format.h>

#include <exception>

#include "base/logger.h"
#include "base/utils.h"
#include "protocol/report_device.h"

namespace qmx {

// N counts the length byte, the data and the check sum; E adds the escapes, and 1 the byte E
// itself. $01 $08 gives 8 + 1 + 1 = 10. A forbidden length byte gives 2 or 3, just enough for the
// decoder to meet it, instead of a wait for a frame that never fills up.
uint32_t UsbFrameTotal(std::string_view head) {
  if (head.size() < 2) return 0;
  const uint8_t e = uint8_t(head[0]);
  const uint8_t l = uint8_t(head[1]);
  if (l == FrameIllegal || IsFrameEndByte(l)) return 2;  // broken at once
  if (l != FrameEscape) return FrameLengthFromByte(l) + e + 1;
  // a length byte of $BC..$BF is sent escaped like every other byte
  if (head.size() < 3) return 0;
  // $BC $C0 stands for length $BC, so with E = 1 the total is 188 + 1 + 1 = 190.
  const uint8_t l2 = uint8_t(head[2]);
  if (l2 == FrameEscape || l2 == FrameIllegal || IsFrameEndByte(l2)) return 3;
  return FrameLengthFromByte(uint8_t(l2 - 4)) + e + 1;
}

TUsbFrameResult DecodeUsbFrame(std::string_view bytes) {
  TUsbFrameResult r;
  const uint32_t total = UsbFrameTotal(bytes);
  if (total == 0 || bytes.size() < total) return r;

  uint32_t sum = 0;
  int adjust = 0;
  bool haveLength = false;
  for (uint32_t i = 1; i < total; ++i) {
    const uint8_t b = uint8_t(bytes[i]);
    // Counted includes the offending byte, so after an unexpected end character the caller removes
    // that one too and stands behind it.
    r.Counted = i + 1;
    r.LastByte = b;
    if (b == FrameEscape) {
      if (adjust != 0) break;  // two escapes in a row: broken
      adjust = -4;
      continue;
    }
    if (b == FrameIllegal) {
      r.Status = TUsbFrameStatus::IllegalBE;
      return r;
    }
    if (IsFrameEndByte(b)) {
      r.Status = TUsbFrameStatus::UnexpectedEnd;
      return r;
    }
    const uint8_t d = uint8_t(b + adjust);
    adjust = 0;
    sum = (sum + d) & 0xFFu;
    // L goes into the sum but not into Data, which is why a complete frame leaves N - 1 bytes
    // there, check sum included.
    if (!haveLength) {
      haveLength = true;
      r.Length = FrameLengthFromByte(d);
      continue;
    }
    r.Data.push_back(char(d));
  }
  // The last byte of the area is the check sum; an escape left dangling or an
  // escape count that does not match the length is a broken frame as well.
  if (!r.Data.empty() && (uint8_t(r.Data[0]) & 0x80) != 0) sum &= 0x7Fu;
  // If the report's first byte has its top bit set, only seven bits of the sum count: $80 has
  // become 0 here and passes.
  r.SumFound = uint8_t(sum);
  if (sum != 0 || adjust != 0 || r.Counted != total || r.Data.size() != r.Length - 1) {
    // The whole announced area counts as used, so that an early break does not leave half a frame
    // behind.
    r.Counted = total;
    r.Status = TUsbFrameStatus::CheckSumError;
    return r;
  }
  r.Data.pop_back();
  r.Status = TUsbFrameStatus::Good;
  return r;
}

}  // namespace qmx

// ---- reading routine --------------------------------------------------------

namespace qmx {

namespace {

constexpr const char* kFifteenBlanks = "               ";

// Too few bytes: a pending device error ends the request with its text.
ZT_Result UsbTooFew(TZT_ReportDevice& rd, std::string& report) {
  return rd.ReportDeviceError(report, ".USBGetReport.DeviceError(");
}

// A broken frame: a pending device error wins; else the first one after a
// start, overflow or reconnection is swallowed.
ZT_Result UsbFormatError(TZT_ReportDevice& rd, std::string& report, const char* text, bool ignorable) {
  std::string devText;
  // A pending device error leaves IgnoreNextFormatError set for a later frame.
  ZT_Result r = rd.CheckDeviceError(devText);
  if (r != ZT_No_Err) {
    report = devText;
    return r;
  }
  if (ignorable && rd.IgnoreNextFormatError) {
    LogLine(rd.LogId, rd.Name + ".USBGetReport.IgnoreNextFormatError");
    rd.IgnoreNextFormatError = false;
    report.clear();
    return ZT_Err_BadFormatIgnore;
  }
  report = text;
  return ZT_Err_BadFormat;
}

// Requests that wait for bytes or fail come through here as well, so commands get their turn
// without a report. The swallowed format error becomes ZT_No_Err with an empty report.
ZT_Result UsbFinish(TZT_ReportDevice& rd, ZT_Result result) {
  if (result == ZT_Err_BadFormatIgnore) result = ZT_No_Err;
  rd.CommandTurn();
  return result;
}

}  // namespace

void TakeColdfireVersion(TZT_ReportDevice& rd, std::string& report, bool serialForm,
                         std::string_view frameBytes) {
  TZT_BaseDevice& dev = *rd.FDevice;
  uint8_t user = 0;
  // The user number is taken first, so it arrives even from a version report that is dropped
  // below.
  if (rd.ExtractUserID(report, user)) dev.SetCFUserID(user);
  if (rd.ExtractFirmware(report)) {
    if (!serialForm && rd.VersionReceived.load()) {
      LogLine(rd.LogId, rd.Name + ".USBGetReport Ignore multiple version string: " +
                            StringToGroupedHex(frameBytes));
      report.clear();
      return;
    }
    dev.SetFirmwareVersionNumber(rd.FirmwareVersion);
    dev.SetFFPGAVersion(rd.FPGAVersion);
    // -1 means that there is no number; the cast would turn it into 4294967295.
    if (rd.SerialNumber != -1) dev.SetSerialNumberValue(uint32_t(rd.SerialNumber));
    if (!serialForm) {
      LogLine(rd.LogId, rd.Name + ".USBGetReport FirmwareVersion=" + std::to_string(rd.FirmwareVersion) +
                            ", Feature=" + fmt::format("{:04X}", rd.HardFeature) +
                            ", Date=" + rd.Date + ", FPGAVersion=" + rd.FPGAVersion);
      rd.VersionReceived = true;
    }
    return;
  }
  if (report.size() >= 2 && uint8_t(report[0]) == 0x79 && uint8_t(report[1]) == 0x01) {
    LogLine(rd.LogId, rd.Name + (serialForm ? ".SerialGetReport" : ".USBGetReport") +
                          " 7901 -> reset cmd delay");
    dev.SetDelayNextCmdTicks(0);
  }
}

ZT_Result USBGetReport(TZT_ReportDevice& rd, std::string& report) {
  report.clear();
  TZT_BaseDevice& dev = *rd.FDevice;
  if (dev.DemoData)
    return rd.SwitchReportRoutine(TZT_ReportRoutine::Demo, ".USBGetReport umschalten auf Demodaten", report);
  if (dev.PeerType == ZT_PeerESP)
    return rd.SwitchReportRoutine(TZT_ReportRoutine::ESP, ".USBGetReport umschalten auf ESP", report);

  // Names the current step for the log line in the catch block.
  const char* stage = ".USBGetReport.ignoreNextBF";
  try {
    // 1. the end character of the last good frame was still due
    if (rd.IgnoreNextBF) {
      // If the character is not there yet, the flag stays set for the next call. Anything other
      // than an end character is left in place as the start of the next frame.
      uint8_t c = 0;
      if (!dev.PeekChar(c)) return UsbFinish(rd, UsbTooFew(rd, report));
      rd.IgnoreNextBF = false;
      if (IsFrameEndByte(c)) {
        dev.ConfirmPeekedData(1);
      } else if (rd.ReportLog && LogIsOpen(rd.LogId)) {
        LogLine(rd.LogId, rd.Name + ".USBGetReport.ignoreNextBF: NICHT überlesen=" +
                              StringToHex(std::string(1, char(c))));
      }
    }

    // 2. resynchronisation: skip to and past the next end character
    stage = ".USBGetReport.missingBF";
    if (rd.MissingBF) {
      std::string skipped;
      uint8_t c = 0;
      // Skipped bytes are removed at once, so if the buffer runs dry the search goes on from there
      // in the next call.
      while (dev.PeekChar(c)) {
        dev.ConfirmPeekedData(1);
        if (IsFrameEndByte(c)) {
          rd.MissingBF = false;
          break;
        }
        skipped.push_back(char(c));
      }
      LogError(rd.LogId, rd.Name + ".USBGetReport.missingBF überlesen (" + std::to_string(skipped.size()) +
                             "): " + StringToHex(skipped));
      if (rd.MissingBF) return UsbFinish(rd, UsbTooFew(rd, report));
    }

    // 3. escape count and length, then the whole frame
    stage = ".USBGetReport.ESC and Len";
    // PeekData leaves the bytes in the buffer, so a return for want of bytes loses nothing. An
    // escaped length needs the third byte before the total is known.
    std::string escLen = dev.PeekData(2);
    if (escLen.size() < 2) return UsbFinish(rd, UsbTooFew(rd, report));
    if (uint8_t(escLen[1]) == FrameEscape) {
      escLen = dev.PeekData(3);
      if (escLen.size() < 3) return UsbFinish(rd, UsbTooFew(rd, report));
    }
    const uint32_t total = UsbFrameTotal(escLen);
    stage = ".USBGetReport.ReadReport";
    const std::string peeked = dev.PeekData(total);
    if (peeked.size() < total) return UsbFinish(rd, UsbTooFew(rd, report));
    // A buffer cleared between the two peeks would pair an old length with new bytes. Nothing is
    // removed then, and the next call reads the head again.
    if (peeked.compare(0, escLen.size(), escLen) != 0) {
      LogError(rd.LogId, rd.Name + ".USBGetReport.escLenStr(" + StringToHex(escLen) +
                             ") stimmt nicht mehr. Wurde Puffer gelöscht? s=" + StringToHex(peeked));
      return ZT_No_Err;
    }

    // 4. decode and check
    stage = ".USBGetReport.checkReport";
    TUsbFrameResult fr = DecodeUsbFrame(peeked);
    ZT_Result result = ZT_No_Err;
    // Built before the switch, because the good case moves fr.Data away.
    const std::string soFar = StringToHex(escLen.substr(0, 2)) + StringToHex(fr.Data);
    switch (fr.Status) {
      case TUsbFrameStatus::Good:
        report = std::move(fr.Data);
        rd.IgnoreNextFormatError = false;
        rd.CheckTimestamps(report, 1);
        break;
      case TUsbFrameStatus::IllegalBE:
        LogError(rd.LogId, rd.Name + ".USBGetReport.unerlaubtes $BE empfangen ! ####");
        LogLine(rd.LogId, rd.Name + ".USBGetReport.bisher verarbeitet($BE): " + soFar);
        result = UsbFormatError(rd, report, "GetReport: received illegal $BE", false);
        // The rest of the broken frame is still in the buffer; MissingBF makes the next call skip
        // past an end character.
        rd.MissingBF = true;
        break;
      case TUsbFrameStatus::UnexpectedEnd:
        LogError(rd.LogId, rd.Name + ".USBGetReport.USB unerwartetes $BF, $BD empfangen ! ###############");
        LogLine(rd.LogId, rd.Name + ".USBGetReport.bisher verarbeitet($BF/$BD): " + soFar);
        // MissingBF is not needed here: the end character is among the counted bytes and goes with
        // them.
        result = UsbFormatError(rd, report, "GetReport: unexpected end character received", true);
        break;
      case TUsbFrameStatus::CheckSumError:
      case TUsbFrameStatus::NeedMore:
        LogError(rd.LogId, rd.Name + ".USBGetReport.CHK error: Len=" + std::to_string(fr.Length) +
                               " ChkFound=" + StringToHex(std::string(1, char(fr.SumFound))) +
                               " ChkClaimed=" + StringToHex(std::string(1, char(fr.LastByte))));
        LogLine(rd.LogId, rd.Name + ".USBGetReport.bisher verarbeitet(CheckSum): " + soFar);
        result = UsbFormatError(rd, report, "GetReport: CheckSum error", true);
        rd.MissingBF = true;
        break;
    }

    // 5. remove the frame; after a good one take its end character
    stage = "USBGetReport.finishReport";
    dev.ConfirmPeekedData(uint32_t(fr.Counted));
    std::string_view frameBytes(peeked.data(), fr.Counted);
    std::string logged(frameBytes);
    if (result == ZT_No_Err) {
      uint8_t c = 0;
      // The report is delivered without waiting for its end character; IgnoreNextBF leaves that to
      // the next call.
      if (!dev.PeekChar(c)) {
        rd.IgnoreNextBF = true;
        LogLine(rd.LogId, rd.Name + ".USBGetReport.ignoreNextBF");
      } else if (IsFrameEndByte(c)) {
        dev.ConfirmPeekedData(1);
        logged.push_back(char(c));
      } else {
        LogError(rd.LogId, rd.Name + ".USBGetReport nächstes Zeichen kein BF: " +
                               StringToHex(std::string(1, char(c))));
      }
      // 6. identity from version reports, end of the command delay on 7901
      if (!report.empty()) TakeColdfireVersion(rd, report, false, logged);
    }
    // 7.
    if (rd.ReportLog && LogIsOpen(rd.LogId))
      LogLine(rd.LogId, rd.Name + kFifteenBlanks + StringToGroupedHex(logged));
    // 8.
    return UsbFinish(rd, result);
  } catch (const std::exception& e) {
    LogException(rd.LogId, rd.Name + stage, e);
    throw;
  }
}

}  // namespace qmx
