/*
 * Exchanges data with a counter over HID: opens and closes the device, runs its reader thread, and
 * turns raw 129-byte reports into payloads led by a length byte. HIDOpen has to succeed first,
 * because reads and writes fail while HidDevice is null. In normal use THIDThread calls
 * HIDReadReport and HIDWriteReport through callbacks; in tools context HIDToolsRead and
 * HIDToolsWrite call the same two methods directly. ContextToolFlag also decides whether a failure
 * is set on the device at once or posted for a later check.
 */
#include "transports/usb_device.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/logger.h"
#include "base/string_restrict_warning.h"
#include "base/utils.h"
#include "transports/hid_thread.h"
#include "transports/libusb_device.h"
#include "transports/usb_port.h"

namespace qmx {

// ---- HID ------------------------------------------------------------------------------------------

bool TZT_UsbDevice::HIDOpen() {
  // A failed reset is logged by the inner try and rethrown, so it ends in the same cleanup as a
  // failed constructor. Afterwards HidDevice is either open and reset, or null.
  try {
    HidDevice = std::make_unique<TZT_LibUsbDeviceHID>(LogId, VID, PID, Serialnumber);
    LogLine(LogId, "LibUsb ZT_HID device reset");
    try {
      HidDevice->Reset();
    } catch (const std::exception& e) {
      LogException(LogId, "LibUsb ZT_HID device reset failed", e);
      throw;
    }
    HidInReportSize = 129;
    HidOutReportSize = 129;
    HidInBuffer.assign(129, '\0');
    // 0xFFFF stands for "no counter seen yet", so the first report after an open is not compared
    // with one from before it.
    LastHidCounter = 0xFFFF;
    ClearLastError();
    return true;
  } catch (const std::exception& e) {
    HidDevice.reset();
    SetSystemError(6, "Error open Z+T device \"" + GetDeviceName() + "\": " + e.what(),
                   std::system_category().message(6));
    // Recovery can come through here repeatedly while the counter is away; the flag keeps that
    // from filling the log.
    if (!OpenErrorReported) {
      LogError(LogId, "### " + ErrorText + " ###");
      OpenErrorReported = true;
    }
    return false;
  }
}

bool TZT_UsbDevice::HIDClose() {
  if (HidDevice) {
    HidDevice.reset();
    LogLine(LogId, "HID Device closed " + GetDeviceName());
  }
  HidInBuffer.clear();
  return true;
}

// The thread's callbacks use HidDevice and HidInBuffer, so when both thread and device are to go,
// this runs before HIDClose.
void TZT_UsbDevice::HIDCloseThread() {
  if (!HidThread) return;
  LogLine(LogId, "UsbDevice.HIDCloseThread");
  if (!HidThread->Stop(1000)) LogError(LogId, "### HID thread terminated ###");
  LogLine(LogId, "UsbDevice.HIDCloseThread: HIDThread.Free");
  HidThread.reset();
}

void TZT_UsbDevice::HIDStartThread() {
  if (HidThread) {
    if (HidThread->Finished()) {
      HidThread.reset();
    } else {
      // A reader that is parked but not finished is reused: a recovery only has to put a new
      // HidDevice under it.
      HidThread->Resume();
      return;
    }
  }
  // The chunk size is 129 - 1 = 128, because HIDWriteReport puts one zero byte in front of each
  // chunk.
  HidThread = std::make_unique<THIDThread>(
      *this, [this](std::string& report) { return HIDReadReport(report); },
      [this](const std::string& chunk) { return HIDWriteReport(chunk); }, HidOutReportSize - 1);
}

bool TZT_UsbDevice::HidThreadSuspended() { return HidThread && HidThread->Suspended(); }

bool TZT_UsbDevice::HIDReadOneReport(uint32_t& count) {
  count = 0;
  if (!HidDevice) return false;
  const bool ok = HidDevice->Read(HidInBuffer, HidInReportSize, count);
  if (!ok) {
    const int32_t c = HidDevice->LastErrorPositive();
    const std::string prefix = "HIDReadOneReport: Read failed";
    const std::string text = fmt::format("{}: ({})={}", prefix, c, UsbErrorName(-c));
    // The reader thread hands its error over; the tools caller sets it itself.
    if (ContextToolFlag)
      SetSystemError(c, prefix, UsbErrorName(-c));
    else
      PostThreadError(c, prefix, UsbErrorName(-c));
    LogError(LogId, "### " + text + " ###");
    LogError(LogId, fmt::format("### BytesToRead={}, BytesRead={} ###", HidInReportSize, count));
    // The reader thread's device is marked by the check that follows its suspension.
    if (ContextToolFlag && (c == 4 || c == 1)) MarkNotConnected();
  }
  return ok;
}

// Delivers one logical report as a length byte followed by the payload. In the raw report, byte 1
// holds the payload length plus 8, the payload starts at byte 2, and two big-endian counters and a
// last byte stand at the end. A read of 0 bytes also returns false.
bool TZT_UsbDevice::HIDReadReport(std::string& report) {
  report.clear();
  uint32_t count = 0;
  if (!HIDReadOneReport(count)) return false;
  if (count > 0) {
    const std::string& b = HidInBuffer;
    const uint32_t l = b.size() > 1 ? uint8_t(b[1]) : 0;
    // Used for the log text only; the clamping keeps a bad length byte from reaching past the
    // buffer before the real checks below have run.
    const size_t valid = l >= 8 ? std::min<size_t>(l - 8, b.size() > 2 ? b.size() - 2 : 0) : 0;
    std::string payloadHex = StringToHex(b.substr(std::min<size_t>(2, b.size()), valid));
    if (valid >= 60)
      payloadHex = StringToHex(b.substr(2, 16)) + " ...... " + StringToHex(b.substr(2 + valid - 16, 16));
    QMX_STRING_RESTRICT_OFF
    const std::string text =
        fmt::format("{} {} {}", count, StringToHex(b.substr(0, 2)), payloadHex) +
        (b.size() >= 129 ? " " + StringToHex(b.substr(120, 4)) + " " + StringToHex(b.substr(124, 4)) + " " +
                               StringToHex(b.substr(128, 1))
                         : std::string());
    QMX_STRING_RESTRICT_ON
    if (!ContextToolFlag && text == LastHidReportText && LowLevelLog)
      LogLine(LogId, "################### duplicated string #####################");
    // With a full buffer the text includes both counters, so equal text means more than equal
    // payload. A repeat is only logged; the report is still processed.
    LastHidReportText = text;
  }
  if (count == 0) {
    if (LowLevelLog)
      LogLine(LogId, "###################   HIDReadReport: 0 Bytes read   #####################");
    return false;
  }
  if (count < 9 || HidInBuffer.size() < count) {
    LogError(LogId, fmt::format("################### unexpected byte count, expected={}, got={:04X} new={} "
                                "#####################",
                                count, LastHidCounter, HidInBuffer.size()));
    return false;
  }
  const uint32_t l = uint8_t(HidInBuffer[1]);
  // A length byte below 8 cannot describe a report (8 bytes of pointers and framing).
  if (l < 8) {
    LogError(LogId, fmt::format("####   HIDReadReport: bad length byte {} -> report rejected", l));
    return false;
  }
  std::string joined;
  // A full report of 129 bytes has room for 118 payload bytes, that is l = 126. A larger l, such
  // as 200, announces data that continues in the following reports.
  if (l > count - 3) {
    LogLine(LogId, fmt::format("####   HIDReadReport: read more than one report usb_len={}(0x{:02X})", l, l));
    // Bytes 1 .. count-2 of the first report, then the payload positions of the following ones.
    joined = HidInBuffer.substr(1, count - 2);
    while (joined.size() < l) {
      uint32_t more = 0;
      if (!HIDReadOneReport(more) || more < 9) return false;
      // A further full report adds its 118 payload bytes from index 2 on. For l = 200 the 127
      // bytes of the first report grow to 245, which ends the loop.
      joined += HidInBuffer.substr(2, more - 11);
    }
    joined.resize(joined.size() - 8);
    LogLine(LogId, "#### counter cleared, data=" + StringToHex(joined));
    report = joined;
    report[0] = char(uint8_t(std::min<size_t>(l - 8, report.size() - 1)));
    return true;
  }
  // Here l is at least 8 and at most count - 3, so count is at least 11 and report gets at least
  // its length byte. With count 129 it takes bytes 1 to 119, and the counters start at 120 and
  // 124.
  report = HidInBuffer.substr(1, count - 10);
  const uint32_t w = GetBE32(HidInBuffer.data() + count - 9);
  const uint32_t r = GetBE32(HidInBuffer.data() + count - 5);
  // The second counter should have grown by exactly the payload length: after 0x0100, a payload of
  // 32 bytes must bring 0x0120. Only the low 16 bits are compared, so a wrap is no mismatch, and a
  // mismatch is logged without rejecting the report.
  if (LastHidCounter != 0xFFFF && uint16_t(r - (l - 8)) != LastHidCounter && LowLevelLog)
    LogLine(LogId, fmt::format("################### unexpected counter! old={:04X} neu={:08X} #####################",
                               LastHidCounter, r));
  LastHidCounter = uint16_t(r);
  report[0] = char(uint8_t(l - 8));
  if (LowLevelLog)
    LogLine(LogId, fmt::format("####   HIDReadReport: Schreibzeiger/Lesezeiger: {:08X} {:08X}", w, r));
  const size_t len = std::min<size_t>(l - 8, report.size() - 1);
  if (len > 0) WriteBinaryData(std::string_view(report).substr(1, len));
  return true;
}

bool TZT_UsbDevice::HIDWriteReport(const std::string& chunk) {
  if (!HidDevice) return false;
  const std::string data = std::string(1, '\0') + chunk;
  uint32_t written = 0;
  const bool ok = HidDevice->Write(data, written);
  // A short write is a failure even when Write itself returned true; the additional log line below
  // tells that case apart.
  if (!ok || written != data.size()) {
    const int32_t c = HidDevice->LastErrorPositive();
    const std::string prefix = "HIDWriteReport: Write(" + CommandLogHex(chunk) + ")  failed";
    if (ContextToolFlag)
      SetSystemError(c, prefix, UsbErrorName(-c));
    else
      PostThreadError(c, prefix, UsbErrorName(-c));
    LogError(LogId, fmt::format("### {}: ({})={} ###", prefix, c, UsbErrorName(-c)));
    if (ok) LogError(LogId, fmt::format("BytesToWrite={}, BytesWritten={}", data.size(), written));
    return false;
  }
  if (LowLevelLog) LogLine(LogId, "#### HIDWriteReport: --> " + CommandLogHex(chunk));
  return true;
}

// Collects payload until n bytes (at most 255) are there. A failed read ends the loop early, so
// the caller must check the size of the result. Payload beyond n in the last report is dropped.
std::string TZT_UsbDevice::HIDToolsRead(uint32_t n) {
  n = std::min<uint32_t>(n, 255);
  std::string data;
  while (data.size() < n) {
    if (!HIDReadReport(HidToolsPending)) break;
    const size_t len = HidToolsPending.empty() ? 0 : std::min<size_t>(uint8_t(HidToolsPending[0]),
                                                                        HidToolsPending.size() - 1);
    const std::string payload = HidToolsPending.substr(HidToolsPending.empty() ? 0 : 1, len);
    data += payload.substr(0, n - data.size());
  }
  return data;
}

bool TZT_UsbDevice::HIDToolsWrite(const std::string& command) {
  if (LowLevelLog) LogLine(LogId, "#### HIDWrite: " + CommandLogHex(command) + " ###");
  // The length byte and the data are capped alike at 255, so they agree. A 200-byte command makes
  // 201 bytes: one chunk of 128, then 73 bytes filled up with zeros to 128.
  HidToolsOutPending += char(uint8_t(std::min<size_t>(command.size(), 255)));
  HidToolsOutPending += command.substr(0, 255);
  bool ok = true;
  while (!HidToolsOutPending.empty() && ok) {
    if (HidToolsOutPending.size() < 128) HidToolsOutPending.resize(128, '\0');
    ok = HIDWriteReport(HidToolsOutPending.substr(0, 128));
    if (!ok) {
      LogError(LogId, "#### HIDWrite failed: " + CommandLogHex(command) + " ###");
      break;
    }
    HidToolsOutPending.erase(0, 128);
  }
  return ok;
}

}  // namespace qmx
