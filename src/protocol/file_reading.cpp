#include "protocol/file_reading.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "base/logger.h"
#include "base/utils.h"
#include "protocol/esp_framing.h"
#include "protocol/report_device.h"
#include "protocol/serial_framing.h"
#include "protocol/usb_framing.h"

namespace qmx {

namespace {

constexpr const char* kFifteenBlanks = "               ";
constexpr uint8_t kRecordStart = 0x01;
constexpr uint8_t kLengthEnd = 0x02;
// The length digits and both markers stand within the first bytes of a record.
constexpr uint32_t kTcpHeadBytes = 8;

void LogReport(TZT_ReportDevice& rd, const std::string& text) {
  if (rd.ReportLog && LogIsOpen(rd.LogId)) LogLine(rd.LogId, rd.Name + kFifteenBlanks + text);
}

// The device time of a received text line, as of a counter's own stream:
// "7015; n" (seconds) and "7016; n" (100 ms) set it, a measurement line
// ("0xxx; ...") moves it on by its gate time.
void CheckTextTimestamps(TZT_ReportDevice& rd, std::string_view line) {
  uint32_t code = 0;
  if (line.size() < 4 || !ParseWhole(line.substr(0, 4), code, 16)) return;
  std::string bin;
  bin.push_back(char(code >> 8));
  bin.push_back(char(code));
  const uint32_t w = code & 0x7FFFu;
  if (w == 0x7015 || w == 0x7016) {
    const size_t semicolon = line.find(';', 4);
    uint32_t count = 0;
    if (semicolon == std::string_view::npos || !ParseWhole(TrimText(line.substr(semicolon + 1)), count)) return;
    AppendBE32(bin, count);
  } else if (w >= 0x7000) {
    return;
  }
  rd.CheckTimestamps(bin, 1);
}

// Too few bytes: the pending device error, if any, with its text.
ZT_Result PendingError(TZT_ReportDevice& rd, std::string& report) {
  std::string text;
  const ZT_Result r = rd.CheckDeviceError(text);
  if (r != ZT_No_Err) report = text;
  return r;
}

}  // namespace

ZT_Result FileGetBinReport(TZT_ReportDevice& rd, std::string& report) {
  LogLine(rd.LogId, rd.Name + ".FileGetBinReport: Binärdaten von USB oder seriell?");
  ZT_Result r = rd.RunReportRoutine(TZT_ReportRoutine::USB, report);
  if (r != ZT_No_Err) r = rd.RunReportRoutine(TZT_ReportRoutine::USB, report);
  if (r == ZT_No_Err && report.empty()) return r;  // too few bytes to tell yet: ask again
  if (r == ZT_No_Err) {
    LogLine(rd.LogId, rd.Name + ".FileGetBinReport: Umschalten auf USB-Binärdaten");
    rd.SetReportRoutine(TZT_ReportRoutine::USB);
    return r;
  }
  LogLine(rd.LogId, rd.Name + ".FileGetBinReport: Umschalten auf serielle Binärdaten");
  rd.SetReportRoutine(TZT_ReportRoutine::Serial);
  // the USB attempts leave no state behind for the serial reading
  rd.MissingBF = false;
  rd.IgnoreNextBF = false;
  rd.FDevice->ResetDevice();
  report.clear();
  return rd.RunReportRoutine(TZT_ReportRoutine::Serial, report);
}

ZT_Result FileGetTextReport(TZT_ReportDevice& rd, std::string& report) {
  TZT_BaseDevice& dev = *rd.FDevice;
  report = dev.DeviceRead(255);
  if (report.empty()) return rd.ReportDeviceError(report, ".FileGetTextReport.DeviceError(");
  // A text line carries no binary time stamp: the device time is left alone.
  if (rd.ExtractFirmwareVersionDateTextReport(report)) {
    dev.SetFirmwareVersionNumber(rd.FirmwareVersion);
    if (rd.SerialNumber != -1) dev.SetSerialNumberValue(uint32_t(rd.SerialNumber));
    LogLine(rd.LogId, rd.Name + ".FileGetTextReport FirmwareVersion=" + std::to_string(rd.FirmwareVersion) +
                          fmt::format(", Feature={:04X}", rd.HardFeature) + ", Date=" + rd.Date);
  }
  LogReport(rd, report);
  return ZT_No_Err;
}

ZT_Result TCPGetReport(TZT_ReportDevice& rd, std::string& report) {
  report.clear();
  TZT_BaseDevice& dev = *rd.FDevice;

  // Format error: resynchronise to the next record start. A record start that
  // caused the error is dropped, so the same bytes are not tried again.
  auto formatError = [&](const std::string& text, const std::string& logLine, const std::string& head) {
    report = text;
    rd.MissingBF = true;
    LogError(rd.LogId, rd.Name + logLine);
    if (!head.empty() && uint8_t(head[0]) == kRecordStart) dev.ConfirmPeekedData(1);
    rd.CommandTurn();
    return ZT_Err_BadFormat;
  };

  // 2. resynchronisation
  if (rd.MissingBF) {
    std::string skipped;
    uint8_t c = 0;
    while (dev.PeekChar(c)) {
      if (c == kRecordStart) {
        rd.MissingBF = false;
        break;
      }
      skipped.push_back(char(c));
      dev.ConfirmPeekedData(1);
    }
    LogError(rd.LogId, rd.Name + ".TCPGetReport.missingBF überlesen (" + std::to_string(skipped.size()) +
                           "): " + skipped);
    if (rd.MissingBF) {
      const ZT_Result r = PendingError(rd, report);
      rd.CommandTurn();
      return r;
    }
  }

  // 3. the head of the record: $01, digits, $02
  const uint32_t avail = dev.GetBufferAmount();
  const std::string head = dev.PeekData(std::min(avail, kTcpHeadBytes));
  const size_t i01 = head.find(char(kRecordStart));
  const size_t i02 = head.find(char(kLengthEnd));
  if (head.empty() || (head.size() < kTcpHeadBytes && i02 == std::string::npos && i01 == 0)) {
    const ZT_Result r = PendingError(rd, report);
    rd.CommandTurn();
    return r;
  }
  // 4.
  if (i01 != 0 || i02 == std::string::npos || i02 < i01) {
    return formatError("GetReport: Format error, no TCP string: " + head,
                       fmt::format(".TCPGetReport.FormatError i01={}, i02={}, s={}",
                                   i01 == std::string::npos ? 0 : i01 + 1,
                                   i02 == std::string::npos ? 0 : i02 + 1, head),
                       head);
  }
  // 5. the length
  const std::string digits = head.substr(1, i02 - 1);
  uint32_t n = 0;
  if (!ParseWhole(digits, n) || n > TcpMaxRecordLength) {
    return formatError("GetReport: Format error, no TCP string: " + head,
                       ".TCPGetReport.FormatError sub(len)=" + digits, head);
  }
  // 6. nothing is taken before the whole record is there
  const uint32_t total = uint32_t(i02) + 1 + n;
  if (dev.GetBufferAmount() < total) {
    const ZT_Result r = PendingError(rd, report);
    rd.CommandTurn();
    return r;
  }
  std::string record;
  record.reserve(total);
  while (record.size() < total) {
    const uint32_t piece = std::min<uint32_t>(255, total - uint32_t(record.size()));
    const std::string got = dev.DeviceRead(piece);
    if (got.size() != piece) {
      report = "GetReport: Format error, not enough bytes: " + record + got;
      rd.MissingBF = true;
      LogError(rd.LogId, rd.Name + ".TCPGetReport.FormatError sub empty, subAnz=" + std::to_string(piece));
      rd.CommandTurn();
      return ZT_Err_BadFormat;
    }
    record += got;
  }
  // 7. a text line: its time stamps give the device time
  report = record.substr(i02 + 1);
  CheckTextTimestamps(rd, report);
  LogReport(rd, report);
  rd.CommandTurn();
  rd.IgnoreNextFormatError = false;
  return ZT_No_Err;
}

ZT_Result TCPArchiveGetReport(TZT_ReportDevice& rd, std::string& report) {
  report.clear();
  TZT_BaseDevice& dev = *rd.FDevice;
  uint8_t n = 0;
  if (!dev.PeekChar(n)) {
    const ZT_Result r = PendingError(rd, report);
    rd.CommandTurn();
    return r;
  }
  // An incomplete record waits for its remaining bytes.
  const std::string record = dev.PeekData(uint32_t(n) + 1);
  if (record.size() < uint32_t(n) + 1) {
    const ZT_Result r = PendingError(rd, report);
    rd.CommandTurn();
    return r;
  }
  if (rd.ReportLog && LogIsOpen(rd.LogId)) LogLine(rd.LogId, rd.Name + kFifteenBlanks + StringToHex(record));
  report = record.substr(1);
  rd.CheckTimestamps(report, 1);
  dev.ConfirmPeekedData(uint32_t(n) + 1);
  return ZT_No_Err;
}

void InstallReportFramingRoutines() {
  RegisterReportRoutine(TZT_ReportRoutine::USB, &USBGetReport);
  RegisterReportRoutine(TZT_ReportRoutine::ESP, &GetESPReport);
  RegisterReportRoutine(TZT_ReportRoutine::Serial, &SerialGetReport);
  RegisterReportRoutine(TZT_ReportRoutine::FileBin, &FileGetBinReport);
  RegisterReportRoutine(TZT_ReportRoutine::FileText, &FileGetTextReport);
  RegisterReportRoutine(TZT_ReportRoutine::TCP, &TCPGetReport);
  RegisterReportRoutine(TZT_ReportRoutine::TCPArchive, &TCPArchiveGetReport);
  RegisterCommandRoutine(TZT_CommandRoutine::Serial, &ProcessCommandSerial);
}

}  // namespace qmx
