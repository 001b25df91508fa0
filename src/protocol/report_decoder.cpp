/*
 * Turns framed reports into text lines and keeps the source's decoding state in step with them.
 * The binary entries read the report code first; measurements then pass the ignore count and the
 * first-data check before their values are decoded, while status codes change counters, checks and
 * flags. A packed report is copied into the state: the entry that reads it delivers the first
 * block, and ProcessPackedReport has to be called for the others while PackCount is above zero.
 * ProcessTxtReport makes no line and just updates the state.
 */
#include "protocol/report_decoder.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utils.h"
#include "protocol/report_line.h"
#include "protocol/value_decoding.h"

namespace qmx {

namespace {

constexpr std::string_view kResetSuffix = " -> reset data/timestamp checks";

// Reads two bytes without a length check, so callers must have tested the size first.
uint16_t CodeOf(std::string_view report, size_t at) { return GetBE16(report.data() + at); }

// Bits 12 to 14 hold the mode and bit 15 is ignored: 0xA300 gives mode 2. Mode 7 marks a status
// report.
int32_t ModeOf(int32_t code) { return (code >> 12) & 7; }

void Log(TDecoderSource& source, std::string_view text) {
  source.DecoderLog(fmt::format("{}{}", source.SourceName(), text));
}

void LogError(TDecoderSource& source, std::string_view text) {
  source.DecoderLogError(fmt::format("{}{}", source.SourceName(), text));
}

void FormatError(TDecoderSource& source, std::string_view where, std::string_view what, std::string_view report) {
  LogError(source, fmt::format(".{} {}: {}", where, what, StringToHex(report)));
}

void Reset(TDecoderSource& source, std::string_view text) {
  Log(source, fmt::format("{}{}", text, kResetSuffix));
  source.ResetChecks();
}

void CountMeasurement(TDecoderState& st) {
  // Measurements before the first time stamp are not counted, as their interval has no known
  // start. The detour through uint32_t makes an overflow wrap, where a signed one would be
  // undefined.
  if (st.FirstTimestampReceived) st.MeasurementCounter = int32_t(uint32_t(st.MeasurementCounter) + 1);
}

// Drops a measurement while IgnoreCount runs; true when it was dropped.
bool IgnoreMeasurement(TDecoderSource& source, std::string_view routine) {
  TDecoderState& st = source.DecoderState();
  if (st.IgnoreCount <= 0) return false;
  --st.IgnoreCount;
  // An ignored first block counts as used up, so ProcessPackedReport goes on with the second
  // block.
  if (st.PackedReport && st.PackCount > 0) --st.PackCount;
  if (st.IgnoreCount == 0) Log(source, fmt::format(".{} END ignore Data", routine));
  return true;
}

void FirstData(TDecoderSource& source, std::string_view routine) {
  TDecoderState& st = source.DecoderState();
  if (!st.FirstDataReceived) {
    Log(source, fmt::format(".{}: FirstDataReceived", routine));
    st.FirstDataReceived = true;
  }
  CountMeasurement(st);
}

// A time stamp arrived (7015, 7016).
void CountTimestamp(TDecoderSource& source, std::string_view firstLog) {
  TDecoderState& st = source.DecoderState();
  // Time stamps count once data has arrived; stamps before the first measurement leave
  // TimestampCount alone.
  if (st.FirstDataReceived) ++st.TimestampCount;
  if (!st.FirstTimestampReceived) {
    Log(source, firstLog);
    st.FirstTimestampReceived = true;
  }
  // The count of the interval that ends here has to be saved before the counter restarts for the
  // next one.
  st.MeasurementsAtTimestamp = st.MeasurementCounter;
  st.MeasurementCounter = 0;
}

// Report log, report data file and the code for the per-second check.
void FinishReport(TDecoderSource& source, const std::string& line, bool reportLog) {
  if (reportLog && source.ReportLogActive()) source.DecoderLog(fmt::format("         {}", line));
  // Empty lines, for example from a status report that gives no text, are passed on as well.
  source.WriteReportData(line);
  TDecoderState& st = source.DecoderState();
  if (st.IsDataReport() && st.ReportCode != kRcTimestamp1s) st.LastTimestampCode = st.ReportCode;
}

// The data of the current block: the first block of a packed report.
std::string_view CurrentBlock(const TDecoderState& st, std::string_view payload) {
  if (!st.PackedReport) return payload;
  // The length is clamped twice: a negative block length would become a huge size_t, and a block
  // may not reach past the payload.
  return payload.substr(0, std::min(payload.size(), size_t(std::max(st.PackedBlockLength, 0))));
}

void BlockDelivered(TDecoderState& st) {
  if (!st.PackedReport) return;
  if (st.PackCount > 0) --st.PackCount;
  // The lost-data bit applies to the first block; the following blocks share the code without it.
  st.ReportCode &= ~0x8000;
}

// Measurement line of a Coldfire report of modes 0-6; empty on a format error.
std::string ColdfireMeasurementLine(TDecoderSource& source, std::string_view data) {
  const int32_t mode = source.DecoderState().Mode();
  if (mode == 6) return std::string(kUnsupportedModeLine);
  std::string line;
  // Seven bytes make one value, so 14 bytes of data reserve 4 + 27 * 2 = 58 characters. The size
  // affects allocation, not the result.
  line.reserve(4 + 27 * std::min<size_t>(data.size() / 7, kMaxReportChannels));
  AppendReportCode(line, source.DecoderState().ReportCode);
  bool ok;
  if (mode <= 1) {
    ok = DecodePhaseValues(source, data, line);
  } else if (mode <= 3) {
    ok = DecodeFrequencyValues(source, data, line);
  } else {
    ok = DecodePhaseDiffValues(source, data, line);
  }
  // The code, and perhaps some values, are already in the line when decoding fails, so it is
  // emptied to keep a partial line from going out.
  if (!ok) line.clear();
  return line;
}

// Routine names for the log texts, as Coldfire and ESP reports share the status code below.
struct TStatusNames {
  std::string_view Data;    // "ProcessBinData" / "ProcessESPBinData"
  std::string_view Report;  // "ProcessBinReport" / "ProcessESPBinReport"
};

// Line of a status report of a counter (Coldfire or ESP), with its effects
// on the state.
std::string CounterStatusLine(TDecoderSource& source, std::string_view data, TReportOrigin origin) {
  // The switch applies the effects of a code first. Cases that break get their text from
  // StatusLine at the end; cases that return supply their own line, or an empty one when the
  // application is to see nothing.
  TDecoderState& st = source.DecoderState();
  const bool esp = origin == TReportOrigin::Esp;
  const TStatusNames names = esp ? TStatusNames{"ProcessESPBinData", "ProcessESPBinReport"}
                                 : TStatusNames{"ProcessBinData", "ProcessBinReport"};
  const std::string api = source.ApiVersionText();
  const TStatusLineContext ctx{origin, source.RequestedUserID(), api};
  const int32_t code = st.ReportCode & 0xFFFF;
  switch (code) {
    case kRcTimestamp1s:
    case kRcTimestamp100ms: {
      if (data.size() < 4) {
        FormatError(source, names.Data, "time stamp too short, report dropped", data);
        return {};
      }
      const uint32_t count = GetBE32(data.data());
      CountTimestamp(source, fmt::format(".{}: FirstTimestampReceived",
                                         code == kRcTimestamp1s ? names.Data : names.Report));
      source.SetReceivedSec(int32_t(count));
      if (code == kRcTimestamp1s) return StatusLine(code, data, ctx);
      // A 100 ms stamp on a full second is reported as a one-second stamp: count 12340 gives
      // "7015; 1234". For other counts a pending message of the per-second check comes first, then
      // the 7016 line if TimestampReport is set, else "7000;".
      if (count % 10 == 0) return fmt::format("7015; {}", count / 10);
      std::string check = source.CheckDataPerSecondCounter();
      if (!check.empty()) return check;
      if (st.TimestampReport) return fmt::format("7016; {}", count);
      return "7000;";
    }
    case kRcHeaderChanged:
      Reset(source, fmt::format(".{}: header changed", names.Data));
      break;
    case kRcBufferCleared:
      Reset(source, fmt::format(".{}: receive buffer cleared", names.Data));
      break;
    case kRcOverflowCleared:
      Reset(source, fmt::format(".{}: receive buffer overflow", names.Data));
      break;
    case kRcReSync:
      Reset(source, fmt::format(".{}: Re-Sync", names.Data));
      source.ReSync();
      break;
    case kRcChannelSelection:
      Log(source, ".ProcessBinData Do NOT report ChannelSelection data to app");
      return {};
    case kRcIgnoreStart:
    case kRcIgnoreStartCount:
      // An ESP report just gets its status line; the ignore logic below is for Coldfire reports,
      // which yield an empty line here.
      if (esp) break;
      // Ignoring starts only when the report carries the same count as the last time stamp
      // received; otherwise it has no effect.
      if (data.size() >= 4 && GetBE32(data.data()) == uint32_t(source.GetReceivedSec())) {
        // A counter of zero means nothing was counted since its last restart, so the count saved
        // before the clear is used instead. With a count of 5 the next five measurements are
        // dropped, blocks of packed reports included.
        if (st.MeasurementCounter == 0) st.MeasurementCounter = st.CounterBeforeClear;
        st.IgnoreCount = st.MeasurementCounter;
        if (st.IgnoreCount != 0) {
          if (code == kRcIgnoreStart) {
            Log(source, ".ProcessBinData START ignore Data");
          } else {
            Log(source, fmt::format(".ProcessBinData START ignore Data, ignoreDataPerSecondCounter={}",
                                    st.IgnoreCount));
          }
        }
      }
      return {};
    case kRcVersion:
      source.SetIsHMVonly(source.DeviceIsHMVonly());
      break;
    case kRcHMVData:
      return DecodeHMVReport(source, data, fmt::format(".{}:", names.Data));
    case kRcCalibration:
      return DecodeCalibrationReport(source, data, fmt::format(".{} 7901: ", names.Data));
    case kRcFlashData:
      return source.Check7902Report(std::string(data));
    case kRcRefClockOk:
      source.SetReferenceClockError(false);
      break;
    case kRcRefClockError:
      source.SetReferenceClockError(true);
      break;
    default:
      break;
  }
  return StatusLine(code, data, ctx);
}

// Code of a report shorter than two bytes cannot be read.
bool ReadPlainCode(TDecoderSource& source, std::string_view report, std::string_view where) {
  if (report.size() >= 2) return true;
  FormatError(source, where, "report too short", report);
  return false;
}

}  // namespace

bool CheckHeader(TDecoderSource& source, std::string_view report, bool eightByteValues,
                 std::string_view& payload) {
  TDecoderState& st = source.DecoderState();
  // Bytes per value: eight for the simulator and ESP devices, seven otherwise. The width serves
  // the channel limit below.
  const size_t width = (eightByteValues || source.IsEspDevice()) ? 8 : 7;
  if (report.size() < 2) {
    FormatError(source, "CheckHeader", "report too short", report);
    return false;
  }
  const uint16_t word = CodeOf(report, 0);
  st.PackedDemo = false;  // the simulator's decoder marks its own packed reports
  // In a packed report the low half of the first byte is the block count minus one, and the code
  // common to the blocks follows in bytes 1 and 2. The bytes F3 21 00 give PackCount 4 and
  // ReportCode 0x2100, with data from byte 3 on.
  if ((word & 0xF000) == 0xF000) {
    if (report.size() < 3) {
      FormatError(source, "CheckHeader", "packed report too short", report);
      return false;
    }
    st.PackedReport = true;
    st.PackCount = ((word >> 8) & 0x0F) + 1;
    st.ReportCode = CodeOf(report, 1);
    // The data is copied because later blocks are read after the caller's report may be gone. The
    // returned payload views this copy and becomes invalid once PackedData changes.
    st.PackedData.assign(report.substr(3));
    // Integer division leaves any remainder unused: 30 bytes in 4 blocks make blocks of 7 bytes,
    // and the last 2 bytes belong to none.
    st.PackedBlockLength = int32_t(st.PackedData.size()) / st.PackCount;
    payload = st.PackedData;
  } else {
    st.PackedReport = false;
    st.ReportCode = word;
    payload = report.substr(2);
  }
  st.IsDataReportFlag = ModeOf(st.ReportCode) < 7;
  // Status reports leave DataHeader as it was, so it keeps the header of the last measurement
  // report.
  if (!st.IsDataReportFlag) return true;
  if (st.ReportCode & 0x8000) Reset(source, ".CheckHeader: Device reports lost data");
  const size_t values = (st.PackedReport ? size_t(st.PackedBlockLength) : payload.size()) / width;
  if (values > size_t(kMaxReportChannels)) {
    LogError(source, fmt::format(".CheckHeader Measured data too long, {} channels reported, truncated to {} channels",
                                 values, kMaxReportChannels));
    // An unpacked payload is cut to the channel limit. A packed one stays whole, since cutting it
    // would remove later blocks.
    if (!st.PackedReport) payload = payload.substr(0, kMaxReportChannels * width);
  }
  st.DataHeader = st.ReportCode & 0x7FFF;
  return true;
}

std::string ProcessBinData(TDecoderSource& source, std::string_view payload) {
  TDecoderState& st = source.DecoderState();
  // Relies on ReportCode, PackedReport and the block length being set by the caller. The block is
  // marked as delivered after decoding, because that step changes the code and PackCount.
  const std::string_view data = CurrentBlock(st, payload);
  std::string line = st.Mode() < 7 ? ColdfireMeasurementLine(source, data)
                                   : CounterStatusLine(source, data, TReportOrigin::Coldfire);
  BlockDelivered(st);
  return line;
}

std::string ProcessESPBinData(TDecoderSource& source, std::string_view payload) {
  // Takes the payload as a single block, as ProcessBinReport clears PackedReport for ESP devices.
  TDecoderState& st = source.DecoderState();
  const int32_t mode = st.Mode();
  if (mode == 7) return CounterStatusLine(source, payload, TReportOrigin::Esp);
  if (mode == 6) return std::string(kUnsupportedModeLine);
  std::string line;
  line.reserve(4 + 27 * std::min<size_t>(payload.size() / 8, kMaxReportChannels));
  AppendReportCode(line, st.ReportCode);
  if (mode <= 1) {
    line += ReadESPPhase(source, payload);
  } else if (mode <= 3) {
    DecodeEspFrequencyValues(source, payload, line);
  } else if (!DecodePhaseDiffValues(source, payload, line)) {
    line.clear();
  }
  return line;
}

std::string ProcessBinReport(TDecoderSource& source, std::string_view report) {
  TDecoderState& st = source.DecoderState();
  const bool esp = source.IsEspDevice();
  std::string_view payload;
  if (esp) {
    if (!ReadPlainCode(source, report, "ProcessBinReport")) return {};
    st.ReportCode = CodeOf(report, 0);
    st.PackedReport = false;
    st.IsDataReportFlag = st.ReportCode < 0x7000;
    if (st.IsDataReportFlag) st.DataHeader = st.ReportCode & 0x7FFF;
    payload = report.substr(2);
  } else if (!CheckHeader(source, report, false, payload)) {
    return {};
  }
  if (st.IsDataReportFlag) {
    // Dropped measurements leave before FirstData, so they neither set the first-data flag nor
    // count towards the next time stamp.
    if (IgnoreMeasurement(source, "ProcessBinReport")) return {};
    FirstData(source, "ProcessBinReport");
  }
  std::string line = esp ? ProcessESPBinData(source, payload) : ProcessBinData(source, payload);
  FinishReport(source, line, true);
  return line;
}

std::string ProcessPackedReport(TDecoderSource& source) {
  TDecoderState& st = source.DecoderState();
  // The first block was already used up by the entry that read the report. With 4 blocks PackCount
  // is 3 on the first call here, which delivers the second block, and reaches 0 with the fourth.
  if (st.PackCount <= 0) return {};
  const size_t block = size_t(std::max(st.PackedBlockLength, 0));
  // Removes the previous block so that the current one is at the front. Views into PackedData
  // taken earlier are invalid from here on.
  st.PackedData.erase(0, std::min(block, st.PackedData.size()));
  --st.PackCount;
  st.ReportCode &= ~0x8000;
  if (st.IgnoreCount > 0) {
    if (--st.IgnoreCount == 0) Log(source, ".ProcessPackedReport END ignore Data");
    // An ignored block returns an empty line although more blocks may follow, so callers must look
    // at PackCount and not at the line to know when to stop.
    return {};
  }
  CountMeasurement(st);
  const std::string_view data = std::string_view(st.PackedData).substr(0, std::min(block, st.PackedData.size()));
  std::string line;
  // Blocks from the simulator need the decoder for eight-byte values, and the report code alone
  // does not tell them apart.
  if (st.PackedDemo) {
    AppendReportCode(line, st.ReportCode);
    DecodeDemoValues(source, data, line);
  } else if (st.Mode() == 7) {
    line = CounterStatusLine(source, data, TReportOrigin::Coldfire);
  } else {
    line = ColdfireMeasurementLine(source, data);
  }
  source.WriteReportData(line);
  return line;
}

std::string ProcessFPGAReport(TDecoderSource& source, std::string_view report) {
  TDecoderState& st = source.DecoderState();
  if (!ReadPlainCode(source, report, "ProcessFPGAReport")) return {};
  st.ReportCode = CodeOf(report, 0);
  st.PackedReport = false;
  st.IsDataReportFlag = st.Mode() < 7;
  std::string line;
  if (st.IsDataReportFlag) {
    if (st.ReportCode & 0x8000) {
      Log(source, ".ProcessFPGAReport: Device reports lost data  -> reset data/timestamp checks");
      source.ResetChecks();
    }
    st.DataHeader = st.ReportCode & 0x7FFF;
    // The lost-data reset above runs even when the measurement itself is dropped here.
    if (IgnoreMeasurement(source, "ProcessFPGAReport")) return {};
    FirstData(source, "ProcessFPGAReport");
    // The text routine gets the whole report including its code, with bit 0 of the separately
    // passed code cleared.
    line = FpgaReportToText(report, st.ReportCode & ~1, source.GetDecimalSeparator());
  } else {
    // With PackedReport false, ProcessBinData uses the full payload and leaves PackCount alone.
    line = ProcessBinData(source, report.substr(2));
  }
  FinishReport(source, line, true);
  return line;
}

std::string ProcessDemoReport(TDecoderSource& source, std::string_view report) {
  TDecoderState& st = source.DecoderState();
  // These four characters mark a report that is already text. They must be tested before
  // CheckHeader, which would read "79" as the binary code 0x3739, a measurement of mode 3.
  if (report.substr(0, 4) == "7902") {
    std::string line(report);
    source.WriteReportData(line);
    return line;
  }
  std::string_view payload;
  if (!CheckHeader(source, report, true, payload)) return {};
  // CheckHeader clears PackedDemo, so the mark has to be set after it.
  st.PackedDemo = st.PackedReport;
  std::string line;
  if (st.IsDataReportFlag) {
    if (IgnoreMeasurement(source, "ProcessDemoReport")) return {};
    FirstData(source, "ProcessDemoReport");
    const std::string_view block = CurrentBlock(st, payload);
    line.reserve(4 + 27 * std::min<size_t>(block.size() / 8, kMaxReportChannels));  // code, ";" + 26 per value
    AppendReportCode(line, st.ReportCode);
    DecodeDemoValues(source, block, line);
  } else {
    const std::string_view data = CurrentBlock(st, payload);
    const int32_t code = st.ReportCode & 0xFFFF;
    bool ok = true;
    switch (code) {
      case kRcTimestamp1s:
        if (data.size() < 4) {
          FormatError(source, "ProcessDemoReport", "time stamp too short, report dropped", data);
          ok = false;
        } else {
          CountTimestamp(source, ".ProcessDemoReport: FirstTimestampReceived");
        }
        break;
      case kRcHeaderChanged:
        Reset(source, ".ProcessDemoReport: header changed");
        break;
      case kRcBufferCleared:
        Reset(source, ".ProcessDemoReport:receive buffer cleared");
        break;
      case kRcOverflowCleared:
        Reset(source, ".ProcessDemoReport: receive buffer cleared");
        break;
      default:
        break;
    }
    // A time stamp that is too short gives an empty line, yet the block still counts as delivered
    // below.
    if (ok) {
      const std::string api = source.ApiVersionText();
      line = StatusLine(code, data, TStatusLineContext{TReportOrigin::Demo, source.RequestedUserID(), api});
    }
  }
  BlockDelivered(st);
  FinishReport(source, line, false);
  return line;
}

void ProcessTxtReport(TDecoderSource& source, std::string_view text) {
  if (text.empty()) return;
  TDecoderState& st = source.DecoderState();
  uint32_t code = 0;
  // The first four characters are the code in hexadecimal: a line starting with "2100" gives
  // 0x2100. Text without a code returns before the state changes.
  if (text.size() < 4 || !ParseWhole(text.substr(0, 4), code, 16)) {
    LogError(source, fmt::format(".ProcessTxtReport no report code: {}", text.substr(0, 64)));
    return;
  }
  st.ReportCode = int32_t(code);
  st.PackedReport = false;
  st.IsDataReportFlag = st.Mode() < 7;
  if (st.IsDataReportFlag) {
    if (st.ReportCode & 0x8000) {
      Log(source, ".ProcessTxtReport: Device reports lost data -> reset data/timestamp checks");
      source.ResetChecks();
    }
    st.DataHeader = st.ReportCode & 0x7FFF;
    if (!st.FirstDataReceived) {
      Log(source, ".ProcessTxtReport: FirstDataReceived");
      st.FirstDataReceived = true;
    }
    // CountMeasurement makes the same test itself; here it keeps the counter from being logged
    // while nothing is counted.
    if (st.FirstTimestampReceived) {
      CountMeasurement(st);
      Log(source, fmt::format(".ProcessTxtReport: dataCounter={}", st.MeasurementCounter));
    }
  } else {
    switch (st.ReportCode) {
      case kRcVersion:
        source.SetIsHMVonly(source.DeviceIsHMVonly());
        break;
      case kRcTimestamp1s:
        if (!st.FirstTimestampReceived) {
          Log(source, ".ProcessTxtReport: FirstTimestampReceived");
          st.FirstTimestampReceived = true;
        }
        if (st.FirstDataReceived) {
          ++st.TimestampCount;
          Log(source, fmt::format(".ProcessTxtReport: timestampCounter={}", st.TimestampCount));
        }
        // In text reports only the one-second stamp closes a counting interval; the binary
        // routines for counters do so on 100 ms stamps too.
        st.MeasurementsAtTimestamp = st.MeasurementCounter;
        st.MeasurementCounter = 0;
        break;
      case kRcHeaderChanged:
        source.DecoderLog("ProcessTxtReport: header changed -> reset data/timestamp checks");
        source.ResetChecks();
        break;
      case kRcBufferCleared:
      case kRcOverflowCleared:
        source.DecoderLog("ProcessTxtReport: receive buffer cleared -> reset data/timestamp checks");
        source.ResetChecks();
        break;
      case kRcReSync:
        source.DecoderLog("ProcessTxtReport: Re-Sync -> reset data/timestamp checks");
        source.ResetChecks();
        source.ReSync();
        break;
      case kRcRefClockOk:
        source.DecoderLog("ProcessTxtReport: Reference Clock Ok");
        source.SetReferenceClockError(false);
        break;
      case kRcRefClockError:
        source.DecoderLog("ProcessTxtReport: Reference Clock Error");
        source.SetReferenceClockError(true);
        break;
      default:
        break;
    }
  }
  if (st.IsDataReport() && st.ReportCode != kRcTimestamp1s) st.LastTimestampCode = st.ReportCode;
}

}  // namespace qmx
