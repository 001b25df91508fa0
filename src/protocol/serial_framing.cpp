/*
 * Takes serial frames apart byte by byte, answers them, and sends commands in step with the
 * counter's echo. SerialGetReport keeps the unfinished frame in the reader, so it can return on an
 * empty port and go on with the next call. When a queued command is due, its first byte goes out
 * in place of the acknowledgement and ReadyForReport becomes false. ProcessCommandSerial then
 * works until the echo is complete or given up, sends the withheld LastAckn and sets
 * ReadyForReport again.
 */
#include "protocol/serial_framing.h"

#include <fmt/format.h>

#include <climits>

#include "base/hirestime.h"
#include "base/logger.h"
#include "base/string_restrict_warning.h"
#include "base/utils.h"
#include "protocol/report_device.h"
#include "protocol/usb_framing.h"

namespace qmx {

namespace {

std::string Hex1(uint8_t b) { return fmt::format("{:02X}", b); }

// ByteCount 0 makes the next decoded byte the length byte, and the sum has to start with it.
// LastEOL and LastAckn stay, because repeats are answered from them.
void ResetFrame(TZT_ReportDevice& rd) {
  rd.FrameBuffer.clear();
  rd.ByteCount = 0;
  rd.SerialCheckSum = 0;
  rd.EscAdjust = 0;
}

// Writes one byte. A failure sets result and text from the device, logs
// errorLine and clears the device's error.
bool WriteByte(TZT_ReportDevice& rd, uint8_t b, const std::string& errorLine, ZT_Result& result,
               std::string& text) {
  TZT_BaseDevice& dev = *rd.FDevice;
  if (dev.DeviceWrite(std::string(1, char(b)))) return true;
  result = rd.WriteErrorCode();
  text = dev.ErrorText;
  LogError(rd.LogId, rd.Name + errorLine);
  dev.ClearLastError();
  return false;
}

void LogMarkText(TZT_ReportDevice& rd, const char* mark, const std::string& hex, bool endLine) {
  LogPart(rd.LogId, std::string(mark) + hex + "}");
  if (endLine) LogEndLine(rd.LogId);
}

void LogMark(TZT_ReportDevice& rd, const char* mark, uint8_t b, bool endLine) {
  LogMarkText(rd, mark, Hex1(b), endLine);
}

// Byte i of a command (or of its echo) as its command log shows it.
std::string CommandByteLogHex(const std::string& command, size_t i) {
  const std::string hex = CommandLogHex(command);
  return 2 * i < hex.size() ? hex.substr(2 * i, 2) : std::string();
}

}  // namespace

ZT_Result SerialGetReport(TZT_ReportDevice& rd, std::string& report) {
  report.clear();
  TZT_BaseDevice& dev = *rd.FDevice;
  if (dev.PeerType == ZT_PeerESP) {
    rd.SetCommandRoutine(TZT_CommandRoutine::Base);
    return rd.SwitchReportRoutine(TZT_ReportRoutine::ESP, ".SerialGetReport umschalten auf ESP", report);
  }

  ZT_Result result = ZT_No_Err;
  for (;;) {
    const std::string got = dev.DeviceRead(1);
    const TTicks now = GetTickCountMs();
    if (got.empty()) {
      // 1. nothing there: a pending error, or after a silent second a poll
      std::string text;
      const ZT_Result r = rd.CheckDeviceError(text);
      if (r != ZT_No_Err) {
        report = text;
        return r;
      }
      if (!rd.HasLastByteTick) {
        rd.HasLastByteTick = true;
        rd.LastByteTick = now;
      } else if (TickDiff(rd.LastByteTick, now) > SerialIdlePollMs) {
        // The partial frame goes before the poll, so that the answer starts at ByteCount 0 with
        // its length byte. Setting LastByteTick keeps the polls more than a second apart.
        ResetFrame(rd);
        LogEndLine(rd.LogId);
        LogLine(rd.LogId, "<BC>");
        WriteByte(rd, 0xBC, ".SerialGetReport BC", result, report);
        rd.LastByteTick = now;
      }
      return result;
    }

    // 2.
    const uint8_t b = uint8_t(got[0]);
    rd.HasLastByteTick = true;
    rd.LastByteTick = now;
    LogPart(rd.LogId, Hex1(b));

    // An escape is neither counted nor summed; it only lowers the next byte by 4, so $BC $C0
    // stands for the single byte $BC.
    if (b == FrameEscape) {  // 3.
      rd.EscAdjust = -4;
      continue;
    }
    if (b == FrameIllegal) {  // 4. the byte is dropped; the frame fails its checks later
      report = "SerialGetReport: received illegal $BE";
      LogError(rd.LogId, rd.Name + "### " + report);
      return ZT_Err_BadFormat;
    }
    // This test has to come before step 6, which reads FrameBuffer[0] and needs a stored byte. A
    // repeat of LastEOL gets the last answer again, be it acknowledgement or rejection; the other
    // end character is rejected, $BF with $BE.
    if (IsFrameEndByte(b) && rd.ByteCount == 0) {
      // 5. an end character without a frame: the counter repeats itself
      if (b == rd.LastEOL) {
        LogMark(rd, "{lA", rd.LastAckn, true);
        WriteByte(rd, rd.LastAckn, ".SerialGetReport LastEOL=" + Hex1(rd.LastAckn), result, report);
      } else {
        const uint8_t reject = uint8_t(b & 0xFE);
        LogEndLine(rd.LogId);
        LogLine(rd.LogId, "{of" + Hex1(reject) + "}");
        WriteByte(rd, reject, ".SerialGetReport OLD=" + Hex1(reject), result, report);
      }
      return result;
    }
    if (IsFrameEndByte(b)) {
      // 6. end of a frame: acknowledge, reject, or answer with a command
      rd.LastEOL = b;
      const int32_t n = int32_t(FrameLengthFromByte(uint8_t(rd.FrameBuffer[0])));
      // N counts the length byte, the report and the check sum, and together they add up to 0
      // modulo 256. With $05 $10 $20 $30 $9B, N is 5, the sum is $100 and the report is the three
      // bytes from index 1. N lies between 4 and 259, so a valid frame fits the buffer.
      if (rd.ByteCount == n && rd.SerialCheckSum == 0) {
        rd.LastAckn = b;
        report = rd.FrameBuffer.substr(1, size_t(n) - 2);
        ResetFrame(rd);
        // This runs before the queue is looked at: a 7901 report sets the command delay to 0, and
        // a waiting command can then answer this very frame.
        TakeColdfireVersion(rd, report, true, {});
        dev.CountSerialReport();
        rd.CheckTimestamps(report, 1);
        std::string cmd;
        // The order matters: CmdListTakeFirst takes the command out, so it is reached only without
        // a delay, and a delayed command stays queued.
        if (rd.CmdListEmpty() || dev.GetDelayNextCmdTicks() != 0 || !rd.CmdListTakeFirst(cmd) ||
            cmd.empty()) {
          LogMark(rd, "{La", rd.LastAckn, true);
          WriteByte(rd, rd.LastAckn, ".SerialGetReport LastEOL=" + Hex1(rd.LastAckn), result, report);
        } else {
          rd.Cmd = cmd;
          rd.CharCount = 1;
          rd.Echo.clear();
          rd.EchoRetries = 0;
          rd.ReadyForReport = false;
          LogEndLine(rd.LogId);
          LogMarkText(rd, "{Cs", CommandByteLogHex(cmd, 0), false);
          WriteByte(rd, uint8_t(cmd[0]), ".SerialGetReport Cmd[1] " + CommandLogHex(cmd), result, report);
        }
      } else {
        // The rejection is stored as LastAckn, so the same end character repeated without a frame
        // is rejected again.
        rd.LastAckn = uint8_t(b & 0xFE);
        LogMark(rd, "{LA", rd.LastAckn, true);
        LogError(rd.LogId, rd.Name + fmt::format(".SerialGetReport LEN or CHK error: LenFound={} LenClaimed={} "
                                                 "ChkFound={} ChkClaimed={}",
                                                 rd.ByteCount, n, rd.SerialCheckSum, rd.LastByte));
        ResetFrame(rd);
        WriteByte(rd, rd.LastAckn, ".SerialGetReport LastAckn " + Hex1(rd.LastAckn), result, report);
      }
      return result;
    }

    // 7. a frame byte
    const uint8_t d = uint8_t(b + rd.EscAdjust);
    // Bytes beyond 260 are counted and summed but not stored, and only the first of them is
    // logged. The count is then above any possible N, so the end character brings a rejection.
    if (rd.ByteCount < SerialFrameBufferSize) {
      rd.FrameBuffer.push_back(char(d));
    } else if (rd.ByteCount == SerialFrameBufferSize) {
      LogError(rd.LogId, rd.Name + ".SerialGetReport too many bytes received: " +
                             std::to_string(rd.ByteCount + 1) + ", maximal length: 260");
    }
    if (rd.ByteCount < INT32_MAX) ++rd.ByteCount;
    rd.SerialCheckSum = uint8_t(rd.SerialCheckSum + d);
    rd.EscAdjust = 0;
    rd.LastByte = b;
  }
}

ZT_Result ProcessCommandSerial(TZT_ReportDevice& rd, std::string& errorText) {
  TZT_BaseDevice& dev = *rd.FDevice;
  ZT_Result result = ZT_No_Err;
  if (rd.Cmd.empty()) {
    rd.ReadyForReport = true;
    return result;
  }
  const std::string failLine = "ProcessCommandSerial CharCount=";

  // Ends the command: acknowledgement of the frame that started it, then reports again.
  auto finish = [&](bool sent) {
    if (sent) {
      // A first byte from $80 up, except $85, sets BufferCleared: $81 does, $85 and $05 do not.
      if ((uint8_t(rd.Cmd[0]) & 0x80) != 0 && uint8_t(rd.Cmd[0]) != 0x85) rd.BufferCleared = true;
    } else {
      errorText = "ProcessCommandSerial: echo error, command " + CommandLogHex(rd.Cmd) + " not sent (echo " +
                  CommandLogHex(rd.Echo) + ")";
      LogError(rd.LogId, rd.Name + " " + errorText);
      result = ZT_CmdIgnored;
    }
    // Cmd and Echo are cleared only after their last use above. The acknowledgement follows in
    // both cases, since the counter's frame is still unanswered.
    rd.ReadyForReport = true;
    rd.Cmd.clear();
    rd.Echo.clear();
    rd.CharCount = 1;
    rd.EchoRetries = 0;
    LogMark(rd, "{la", rd.LastAckn, true);
    WriteByte(rd, rd.LastAckn, "ProcessCommandSerial LastAckn=" + Hex1(rd.LastAckn), result, errorText);
    return result;
  };
  // A wrong or missing echo: the whole command again from its first byte, a
  // limited number of times. False when the command was given up or a write failed.
  auto again = [&]() {
    // With a limit of 3 the command is started four times at most; the next bad echo ends it
    // through finish.
    if (rd.EchoRetries >= SerialMaxEchoRetries) {
      finish(false);
      return false;
    }
    ++rd.EchoRetries;
    rd.Echo.clear();
    rd.CharCount = 1;
    const uint8_t first = uint8_t(rd.Cmd[0]);
    LogError(rd.LogId, rd.Name + " EchoErr->{" + Hex1(first) + "}");
    rd.HasLastByteTick = true;
    rd.LastByteTick = GetTickCountMs();
    return WriteByte(rd, first, failLine + std::to_string(rd.CharCount) + " " + CommandLogHex(rd.Cmd), result,
                     errorText);
  };

  for (;;) {
    const std::string got = dev.DeviceRead(1);
    const TTicks now = GetTickCountMs();
    if (got.empty()) {
      // A device error takes precedence over a repeat. The lambda changes result by reference, so
      // the return below also carries a failed write or ZT_CmdIgnored.
      result = rd.CheckDeviceError(errorText);
      // an echo that never comes would hold the line for ever
      if (result == ZT_No_Err && rd.HasLastByteTick && TickDiff(rd.LastByteTick, now) > SerialIdlePollMs)
        again();
      return result;  // ReadyForReport stays false: the next request goes on here
    }
    const uint8_t b = uint8_t(got[0]);
    rd.HasLastByteTick = true;
    rd.LastByteTick = now;
    // The frame behind this command is not acknowledged yet, so its end character may come again;
    // it must not count as echo.
    if (b == rd.LastEOL) {
      LogLine(rd.LogId, fmt::format("ProcessCommandSerial Ignore LastEOL [{:02X}]", b));
      continue;
    }
    rd.Echo.push_back(char(b));
    // masked where the command's own byte would be
    const size_t at = rd.Echo.size() - 1;
    std::string probe = rd.Cmd;
    probe.resize(at);
    probe.push_back(char(b));
    QMX_STRING_RESTRICT_OFF
    LogPart(rd.LogId, "[" + CommandByteLogHex(probe, at) + "]");
    QMX_STRING_RESTRICT_ON

    if (rd.Echo.size() < rd.Cmd.size()) {
      // Echo bytes before the last only release the next byte and are not compared yet. For a
      // three-byte command the first echo sends Cmd[1], the second Cmd[2], and the third leads to
      // the comparison below.
      ++rd.CharCount;
      const uint8_t next = uint8_t(rd.Cmd[size_t(rd.CharCount) - 1]);
      LogEndLine(rd.LogId);
      LogMarkText(rd, "{cs", CommandByteLogHex(rd.Cmd, size_t(rd.CharCount) - 1), false);
      if (!WriteByte(rd, next, failLine + std::to_string(rd.CharCount) + " " + CommandLogHex(rd.Cmd), result,
                     errorText))
        return result;
      errorText.clear();
      continue;
    }
    if (rd.Echo == rd.Cmd) return finish(true);
    if (!again()) return result;
  }
}

}  // namespace qmx
