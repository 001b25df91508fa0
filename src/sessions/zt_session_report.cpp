// Counter session: report fetch and evaluation, data header.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/datetime_pattern.h"
#include "base/logger.h"
#include "base/qmx_settings.h"
#include "base/report_frame.h"
#include "base/utils.h"
#include "dataserver/data_client.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"

namespace qmx {

namespace {

bool LogTimeSourceQMB() { return Settings && Settings->GetLogTimeSourceQMB(); }

// Whole number of a report's value text, decimal or hexadecimal after "$";
// EConvertError when it is none.
int64_t ValueNumber(std::string_view text) {
  const std::string_view t = TrimText(text);
  if (t.starts_with('$')) {
    int64_t v = 0;
    if (!ParseWhole(t.substr(1), v, 16)) throw EConvertError("'" + std::string(t) + "' is not a valid integer value");
    return v;
  }
  return StrToInt64(t);
}

// Number of reports an overflow report says were lost ("...; 12 reports
// lost"); -1 when it does not say.
int64_t LostReportCount(std::string_view text) {
  constexpr std::string_view kTail = " reports lost";
  if (!text.ends_with(kTail)) return -1;
  text.remove_suffix(kTail.size());
  const size_t start = text.find_last_of(' ');
  int64_t n = 0;
  if (start == std::string_view::npos || !ParseWhole(text.substr(start + 1), n, 10) || n < 0) return -1;
  return n;
}

// A loss counted from device times is believed up to this span; a longer
// one (a device reset, a time stamp out of step) stays uncounted.
constexpr int64_t kMaxCountedLossMs = 3'600'000;

// The log time pattern of the settings, read again only after they changed.
TDateTimePattern& LogTimePattern() {
  thread_local TDateTimePattern pattern;
  thread_local uint64_t revision = 0;
  thread_local bool read = false;
  TQMXSettings* settings = Settings.get();
  const uint64_t now = settings ? settings->Revision() : 0;
  if (!read || now != revision) {
    pattern.SetPattern(settings ? settings->GetLogTimeFormat() : std::string("YYMMDD HHNNSS") + '.' + "ZZZ");
    revision = now;
    read = true;
  }
  return pattern;
}

}  // namespace

// ---- fetch ---------------------------------------------------------------------------------------

int32_t TZTSessionItem::ReadReport(std::string& line) {
  std::array<char, kMultiBufferSize> buffer;  // the API ends its text with a zero
  buffer[0] = '\0';
  int64_t ms = -1;
  const int32_t status = Multi_GetReportEx(MultiID, buffer.data(), ms);
  if (ms != -1) DeviceMs = ms;
  line.assign(buffer.data(), strnlen(buffer.data(), kMaxApiTextLength));
  return status;
}

double TZTSessionItem::ReportDateTime() const { return LogTimeSourceQMB() ? DeviceDateTime.load() : kNoDateTime; }

bool TZTSessionItem::GetReport() {
  // A device fault's close is queued: the device is not read again.
  if (faultClosePosted_.load(std::memory_order_acquire)) return false;
  {
    // Another thread works on the session (an open or a command that talks
    // to the device): its report waits for the next pass, the others not.
    std::unique_lock busy(stateLock_, std::try_to_lock);
    PollSkipped.store(!busy.owns_lock(), std::memory_order_relaxed);
    if (!busy.owns_lock()) return false;
  }
  // Facts the report thread changed are handed to the sampler before the
  // next report's data reach it (publishing takes the locks itself).
  PublishStaleFactsOfBoth();
  const bool result = GetReportLocked();
  // The serial number is asked here, off the window thread, once the
  // device delivers.
  if (result && !IsCopy && Connected.load()) {
    GetSerialNumber();
    RefreshDeviceCounters();
  }
  PublishStaleFactsOfBoth();
  return result;
}

bool TZTSessionItem::GetReportLocked() {
  // The line's buffer is kept from report to report (and handed back on
  // every way out); only the report thread uses it and DeviceMs.
  struct TLine {
    std::string& kept;
    std::string text = std::move(kept);
    ~TLine() { kept = std::move(text); }
  } held{reportLine_};
  std::string& line = held.text;
  // The device is read without StateLock: a slow read never keeps another
  // thread out of the session. A report's computer time is taken here, once.
  const int32_t status = ReadReport(line);
  if (line.empty()) {
    if (status == rsReport) return false;  // nothing read: the session's lock is not needed
  } else if (status == rsReport || status == rsReportCut) {
    StampReportPcTime(NowDateTime());
  }
  std::lock_guard lock(stateLock_);
  if (DeviceMs == -1) {
    if (!line.empty()) ErrorLine(Name + ".ReadReport FDeviceMs = -1");
  } else if (!std::isnan(DateTimeStart)) {
    DeviceDateTime = DateTimeStart + double(DeviceMs) / double(kMsPerDay);
    if (TimeCheckNeeded) QMBtimePlausibilityCheck();
  }
  switch (status) {
    case rsErrorText:
      if (ReferenceClockError && line.find("Data transfer interrupted") != std::string::npos) {
        ErrorLine(Name + ".GetReport: State ReferenceClockError -> ignore " + line);
      } else {
        if (ReferenceClockError) ErrorLine(Name + ".GetReport: State ReferenceClockError");
        PostStatusMessage(21, 0, line);
      }
      break;
    case rsReport:
      if (line.empty()) return false;
      ReportAuswerten(line);
      break;
    case rsWriteError:
    case rsServerDown:
      // The message waits for the re-open attempt, which may take seconds.
      PostFaultClose(Name + ".GetReport: CloseDevice", [this, status, text = line] {
        PostStatusMessage(22, status, text);
      });
      break;
    case rsHardwareFault:
      PostStatusMessage(22, status, line);
      PostFaultClose(Name + ".GetReport: CloseDevice", {});
      break;
    case rsClosed:
      if (Multi_IsFileSource(MultiID)) {
        AddInfo(71, 0, line);
        Log(Name + ".GetReport: FileDevice closed -> CloseDevice");
        PostFaultClose({}, {});
      } else if (ConnectionType == ctNetwork) {
        PostStatusMessage(22, 7, line);
        PostFaultClose(Name + ".GetReport: NetworkDevice closed -> CloseDevice", {});
      } else {
        PostStatusMessage(21, 7, line);
      }
      break;
    case rsCommandIgnored:
      PostStatusMessage(76, 11, line);
      break;
    case rsReconnected:
      ErrorLine(Name + ".GetReport: Reconnected");
      PostStatusMessage(31, 13, line);
      if (TMultiSamplerIntf* s = Sampler()) s->UpdateSession(Index, IsCopy, seLossOfData, line);
      if (ReferenceClockError) {
        ErrorLine(Name + ".GetReport: Reconnected -> clear ReferenceClockError");
        ReferenceClockError = false;
      }
      break;
    case rsRecovered:
      Log(Name + ".GetReport: interrupted connection recovered " + line);
      PostStatusMessage(23, 14, line);
      break;
    default:
      break;
  }
  return true;
}

void TZTSessionItem::PostFaultClose(std::string logLine, std::function<void()> work) {
  if (faultClosePosted_.exchange(true)) return;
  // Cleared when the close ran or was dropped with the queue.
  struct TPosted {
    std::atomic<bool>& Flag;
    ~TPosted() { Flag.store(false, std::memory_order_release); }
  };
  auto posted = std::make_shared<TPosted>(TPosted{faultClosePosted_});
  if (!PostCommand("Close after device fault", [this, logLine = std::move(logLine), work = std::move(work), posted] {
        if (work) work();
        if (!logLine.empty()) ErrorLine(logLine);
        CloseDevice(true);
      }))
    faultClosePosted_.store(false, std::memory_order_release);
}

void TZTSessionItem::PostStatusMessage(int32_t messageCode, int32_t status, const std::string& text) {
  if (messageCode == 22 && (status == rsWriteError || status == rsServerDown)) {
    if (OpenDevice().empty()) messageCode = 21;
  }
  if (messageCode == 23) {
    AddInfo(23, 0, text);
  } else if (!text.empty()) {
    AddError(messageCode, 0, text);
  }
}

// ---- evaluation ------------------------------------------------------------------------------------

void TZTSessionItem::ReportAuswerten(const std::string& line) {
  std::lock_guard lock(stateLock_);
  try {
    int32_t code = 0;
    if (line.size() < 4 || !ParseWhole(std::string_view(line).substr(0, 4), code, 16))
      throw EConvertError("'" + line.substr(0, 4) + "' is not a valid report code");
    ReportCode = code;
    const std::string_view text = line.size() > 5 ? TrimText(std::string_view(line).substr(5)) : std::string_view();

    if (lossHold_.Active && !lossHold_.Replaying) {
      if (HoldForLoss(code & 0x7FFF, line)) return;
      ReportCode = code;  // the held reports replayed before this one set it
    }

    if (DeviceStartState == 0) SetDeviceStartState(Multi_GetDeviceStartState(MultiID));

    if (WaitExpectedHeader) HandleWaitingExpectedHeader();

    if (!WaitBufferCleared && AddedOpenCommandIndex < AddedOpenCommands.size()) {
      Log(fmt::format("{}.ReportAuswerten: Send AddedOpenCommand {}", Name, AddedOpenCommandIndex));
      std::string command = AddedOpenCommands[AddedOpenCommandIndex];
      PostReportCommand(fmt::format("AddedOpenCommand {}", AddedOpenCommandIndex), std::move(command));
      ++AddedOpenCommandIndex;
    }

    const int32_t w = ReportCode & 0x7FFF;
    const bool waiting = WaitBufferCleared || WaitExpectedHeader || WaitQHRData || Wait7F51;
    if ((w == 0x7900 && WaitBufferCleared) || (waiting && (w < 0x7000 || w == 0x7015 || w == 0x7016))) {
      HandleIgnoredReport(w, line, text);
      return;
    }

    if (ReportCode != 0x7000 && DebugReport) LogRecord(LogId, "{}.ReportAuswerten: Data={}", Name, line);

    if ((ReportCode & 0x8000) != 0) {
      if (OverflowRunCount == 0) {
        QmbStore->LostData();
        AddError(31, 0, "Device reports transmit buffer overflow. Data lost!");
      } else {
        Log(fmt::format("{}.ReportAuswerten: Ignore Overflow Header={:04X}", Name, ReportCode));
      }
      ++OverflowRunCount;
      ReportCode &= 0x7FFF;
    } else if (OverflowRunCount > 0) {
      Log(fmt::format("{}.ReportAuswerten: run of overflow bits ended, Counter={}", Name, OverflowRunCount));
      OverflowRunCount = 0;
    }

    if (std::isnan(DateTimeStart) && DeviceMs != -1 &&
        (ReportCode == 0x7015 || ReportCode == 0x7016 || ReportCode < 0x7000)) {
      Log(fmt::format("{}.ReportAuswerten: QMBDateTimeStart compute  FDeviceMs={}", Name,
                      IntToStrGrouped(DeviceMs, '.')));
      const double taken = ReportPcTime();
      double start = (std::isnan(taken) ? NowDateTime() : taken) - double(DeviceMs) / double(kMsPerDay);
      DateTimeParts parts = DecodeDateTime(start);
      if (parts.millisecond > 499) {
        start += 1.0 / 86400.0;
        Log(Name + ".ReportAuswerten: QMBDateTimeStart round up " + DateTimeText(start));
        parts = DecodeDateTime(start);
      }
      parts.millisecond = 0;
      DateTimeStart = EncodeDateTime(parts);
      DateTimeStartKnown = DateTimeStart;
      DeviceDateTime = DateTimeStart + double(DeviceMs) / double(kMsPerDay);
      Log(Name + ".ReportAuswerten: QMBDateTimeStart=" + DateTimeText(DateTimeStart) +
          " QMBDateTime=" + DateTimeText(DeviceDateTime));
      if (TimeCheckNeeded) QMBtimePlausibilityCheck();
    }

    bool handOn = false;
    switch (ReportCode) {
      case 0x7000: break;
      case 0x7001:
      case 0x7005: handOn = true; break;
      case 0x7015: {
        deviceTimeFromStamp_ = DeviceMs != -1;
        dataMsSinceStamp_ = -1;
        if (ReferenceClockError) {
          ErrorLine(Name + ".ReportAuswerten: during ReferenceClockError ignore Seconds: " + std::string(text));
          break;
        }
        LastSecondsText = text;
        MarkSamplerFactsStale();  // the info window reads it from the facts
        const int64_t s = ValueNumber(text);
        LogRecord(LogId, "{}.ReportAuswerten: Seconds: {} FDeviceMs={}", Name, text, DeviceMs);
        if (TMultiSamplerIntf* sampler = Sampler()) sampler->BaseAddTimeStamp(Index, IsCopy, int32_t(s * 10));
        QmbStore->AddTimeStamp(int32_t(s * 10));
        WaitTimestamp = false;
        break;
      }
      case 0x7016: {
        deviceTimeFromStamp_ = DeviceMs != -1;
        dataMsSinceStamp_ = -1;
        const int64_t t = ValueNumber(text);
        LogRecord(LogId, "{}.ReportAuswerten: 100ms: {} FDeviceMs={}", Name, text, DeviceMs);
        if (TMultiSamplerIntf* sampler = Sampler()) sampler->BaseAddTimeStamp(Index, IsCopy, int32_t(t));
        QmbStore->AddTimeStamp(int32_t(t));
        WaitTimestamp = false;
        break;
      }
      case 0x7020: {
        ReportCode = int32_t(ValueNumber(text));
        SetDataHeader(uint16_t(ReportCode), LastHeaderWord != kNoReportCode, true);
        if (Header && Header->Header == 0x6000) {
          Log(Name + ".ReportAuswerten 7020 6000 -> WaitTimestamp");
          WaitTimestamp = true;
        }
        IntervalSeconds = 2.0 * HeaderIntervalMs() / 1000.0;
        MarkSamplerFactsStale();
        ThreadEvent_Report(0x7020, line);
        break;
      }
      case 0x7021: AddInfo(0x7021, 0, line); break;
      case 0x7022:
        // A cleared buffer not asked for is a loss whose overflow report may
        // come later: the last data report before it is kept for the count.
        if (!WaitBufferCleared && !lossHold_.Active && !lossHold_.Replaying) {
          clearSeen_ = true;
          dataSinceClear_ = 0;
          clearFromMs_ = deviceTimeFromStamp_ ? lastDataMs_ : -1;
        }
        ResetWaitBufferCleared();
        QmbStore->BufferCleared(0x7022);
        HmvStore->BufferCleared(0x7022);
        break;
      case 0x7100: QmbStore->AddWIO(line); break;
      case 0x7900: HmvStore->ExtractHmvData(line); break;
      case 0x7901:
      case 0x7902: handOn = true; break;
      case 0x7F21: AddError(31, 0, std::string(text)); break;
      case 0x7F22: AddWarning(0x7F22, 0, line); break;
      case 0x7F23: {
        const int64_t lost = LostReportCount(text);
        if (lost >= 0 || !StartLossHold(text)) ReportLoss(lost, text);
        clearSeen_ = false;
        break;
      }
      case 0x7F40:
      case 0x7FF1:
      case 0x7FF2: handOn = true; break;
      case 0x7F51:
        QmbStore->ReSync(text);
        ResetWait7F51();
        handOn = true;
        DateTimeStart = kNoDateTime;
        DeviceDateTime = kNoDateTime;
        TimeCheckNeeded = false;
        DeviceMs = -1;
        deviceTimeFromStamp_ = false;
        lastDataMs_ = -1;
        clearSeen_ = false;
        if (LogTimeSourceQMB()) AddWarning(45, 0, "Re sync, QMB time resetted");
        break;
      case 0x7FF8:
        ReferenceClockError = false;
        Log(Name + ".ReportAuswerten: clear ReferenceClockError");
        PLLError = false;
        QmbStore->SetPLLError(false);
        PLLOkCount = 0;
        QmbStore->BaseReset();
        AddInfo(0x7FF8, 0, line);
        break;
      case 0x7FF9:
        ReferenceClockError = true;
        ErrorLine(Name + ".ReportAuswerten: set ReferenceClockError");
        PLLError = false;
        QmbStore->SetPLLError(false);
        PLLOkCount = 0;
        if (TMultiSamplerIntf* s = Sampler()) s->UpdateSession(Index, IsCopy, seReferenceClock, text);
        AddError(0x7FF9, 0, line);
        break;
      case 0x7FFF:
        ErrorLine(Name + ".ReportAuswerten: " + line);
        if (TMultiSamplerIntf* s = Sampler()) s->UpdateSession(Index, IsCopy, seDeviceError, text);
        PLLError = true;
        QmbStore->SetPLLError(true);
        PLLOkCount = 0;
        AddError(0x7FFF, 0, line);
        break;
      default:
        if (ReportCode >= 0x7F00 && ReportCode <= 0x7FFF) {
          ErrorLine(Name + ".ReportAuswerten: " + line);
          if (TMultiSamplerIntf* s = Sampler()) s->UpdateSession(Index, IsCopy, seDeviceError, text);
          AddError(ReportCode, 0, line);
        } else if (ReportCode >= 0x7000) {
          AddInfo(ReportCode, 0, line);
        } else {
          // The device time counts only while it steps by the gate from
          // report to report after the stamp (text feeds keep the stamp's).
          if (deviceTimeFromStamp_ && dataMsSinceStamp_ >= 0 && DeviceMs != dataMsSinceStamp_ + HeaderIntervalMs())
            deviceTimeFromStamp_ = false;
          dataMsSinceStamp_ = DeviceMs;
          lastDataMs_ = deviceTimeFromStamp_ ? DeviceMs : -1;
          ++dataSinceClear_;
          DataReport(line);
        }
        break;
    }
    if (handOn) ThreadEvent_Report(uint16_t(ReportCode), line);
  } catch (const std::exception& e) {
    LogException(LogId, Name + ".ReportAuswerten failed", e);
    throw;
  }
}

// ---- receive buffer overflows ------------------------------------------------------------------

void TZTSessionItem::ReportLoss(int64_t lostReports, std::string_view text) {
  QmbStore->BufferCleared(0x7F23, lostReports);
  HmvStore->BufferCleared(0x7F23, lostReports);
  AddError(31, int32_t(std::clamp<int64_t>(lostReports, 0, INT32_MAX)), std::string(text));
}

bool TZTSessionItem::StartLossHold(std::string_view text) {
  // The count needs the device time of the last report before the loss (on
  // a time stamp's count) and a gate that puts several reports between two
  // stamps, so that the reports before the next stamp lie on the gate's grid.
  // After a cleared buffer the count starts at the last report before the
  // clear, and only when no report came between the clear and this one
  // (those would stand before the lost ones).
  const int32_t gate = HeaderIntervalMs();
  const int64_t from = clearSeen_ ? (dataSinceClear_ == 0 ? clearFromMs_ : -1)
                                  : (deviceTimeFromStamp_ ? lastDataMs_ : -1);
  const bool countable = from >= 0 && gate > 0 && gate < 1000 && 1000 % gate == 0;

  deviceTimeFromStamp_ = false;
  lastDataMs_ = -1;
  if (!countable) return false;
  lossHold_ = TLossHold{};
  lossHold_.Active = true;
  lossHold_.FromMs = from;
  lossHold_.GateMs = gate;
  lossHold_.Text = text;
  return true;
}

bool TZTSessionItem::HoldForLoss(int32_t w, const std::string& line) {
  if (w == 0x7015 || w == 0x7016) {
    ResolveLoss(DeviceMs);
    return false;
  }
  // The buffer's clear right after the overflow report is that overflow's.
  if (w == 0x7022 && lossHold_.Reports.empty()) return false;
  if (w >= 0x7F00 || w == 0x7022) {
    // Another loss, a cleared buffer or a device event before the stamp: no
    // count.
    ResolveLoss(-1);
    return false;
  }
  const bool data = w < 0x7000;
  lossHold_.Reports.push_back({line, DeviceMs, ReportPcTime(), data});
  // At most a second of reports waits (and a few other reports with each);
  // without a stamp by then the loss stays uncounted.
  const int32_t perSecond = 1000 / lossHold_.GateMs;
  if ((data && ++lossHold_.DataCount > perSecond) || lossHold_.Reports.size() > 4 * size_t(perSecond + 1))
    ResolveLoss(-1);
  return true;
}

void TZTSessionItem::ResolveLoss(int64_t stampMs) {
  TLossHold hold = std::move(lossHold_);
  lossHold_ = TLossHold{};
  // The reports held lie on the gate's grid right before the stamp; the
  // first of them follows the lost ones.
  const int64_t gate = hold.GateMs;
  const int64_t first = stampMs - int64_t(hold.DataCount) * gate;
  const int64_t span = first - hold.FromMs;
  int64_t lost = -1;
  if (stampMs >= 0 && gate > 0 && span > 0 && span % gate == 0 && span / gate - 1 <= kMaxCountedLossMs / gate)
    lost = span / gate - 1;
  Log(fmt::format("{}.ResolveLoss stamp={} last={} held={} lost={}", Name, stampMs, hold.FromMs, hold.DataCount, lost));
  const int64_t keptMs = DeviceMs;
  const double keptPc = ReportPcTime();
  // The loss is told with the times of the last lost report: its device
  // time, and the computer time of the first report after it.
  if (lost >= 0) {
    DeviceMs = first - gate;
    if (!std::isnan(DateTimeStart)) DeviceDateTime = DateTimeStart + double(DeviceMs) / double(kMsPerDay);
  }
  if (!hold.Reports.empty()) StampReportPcTime(hold.Reports.front().PcTime);
  ReportLoss(lost, lost >= 0 ? fmt::format("{}; {} reports lost", hold.Text, lost) : hold.Text);

  lossHold_.Replaying = true;
  int64_t data = 0;
  for (const THeldReport& r : hold.Reports) {
    DeviceMs = lost >= 0 ? first + data * gate : r.DeviceMs;
    if (r.Data) ++data;
    if (DeviceMs != -1 && !std::isnan(DateTimeStart)) DeviceDateTime = DateTimeStart + double(DeviceMs) / double(kMsPerDay);
    StampReportPcTime(r.PcTime);
    try {
      ReportAuswerten(r.Line);
    } catch (const std::exception&) {
      // Logged by ReportAuswerten; the next report goes on.
    }
  }
  lossHold_.Replaying = false;
  DeviceMs = keptMs;
  StampReportPcTime(keptPc);
  if (DeviceMs != -1 && !std::isnan(DateTimeStart)) DeviceDateTime = DateTimeStart + double(DeviceMs) / double(kMsPerDay);
}

void TZTSessionItem::HandleWaitingExpectedHeader() {
  if (!ExpectedHeader) {
    ResetWaitExpectedHeader();
    return;
  }
  const TZTHeader got(ReportCode & 0xFFFF);
  if (WaitBufferCleared || WaitQHRData || got.Header >= 0x7000) return;
  // One restore command at a time, in the order interval, mode, scrambler:
  // the reports after it went out tell what is still to be set.
  if (restorePosted_.load(std::memory_order_acquire)) return;
  std::string command;
  if (got.IntervalIndex != ExpectedHeader->IntervalIndex) {
    Log(Name + ".ReportAuswerten: Set Interval");
    command = std::string(1, char(ExpectedHeader->IntervalIndex + 32));
  } else if (got.Mode != ExpectedHeader->Mode) {
    Log(Name + ".ReportAuswerten: Set Mode");
    command = std::string(1, char(ExpectedHeader->Mode + 64));
  } else if (got.Scrambler != 3 && ExpectedHeader->Scrambler != 0 && got.Scrambler != ExpectedHeader->Scrambler) {
    Log(Name + ".ReportAuswerten: Set Scrambler");
    command = ExpectedHeader->Scrambler == 1 ? "^" : "_";
  } else {
    Log(Name + ".ReportAuswerten: ResetWaitExpectedHeader");
    ResetWaitExpectedHeader();
    return;
  }
  // Cleared when the command was sent or dropped with the queue.
  struct TPosted {
    std::atomic<bool>& Flag;
    ~TPosted() { Flag.store(false, std::memory_order_release); }
  };
  restorePosted_.store(true, std::memory_order_release);
  auto posted = std::make_shared<TPosted>(TPosted{restorePosted_});
  if (!PostCommand("Restore header " + CommandLogHex(command),
                   [this, command, posted] { SendCommand(command); }))
    restorePosted_.store(false, std::memory_order_release);
}

void TZTSessionItem::PostReportCommand(std::string what, std::string command) {
  PostCommand(std::move(what), [this, command = std::move(command)] { SendCommand(command); });
}

void TZTSessionItem::PostReadQHRData(bool retry) {
  // The time-out monitoring pauses until the request went out.
  QHRWaitStart = 0;
  PostCommand("Read QHR data", [this, retry] {
    Multi_ReadQHRData(MultiID);
    std::lock_guard lock(stateLock_);
    if (!WaitQHRData) return;
    Log(Name + (retry ? ".ReportAuswerten" : ".ThreadEvent_Report") + " Multi_ReadQHRData: start time monitoring");
    QHRWaitStart = GetTickCountMs();
  });
}

void TZTSessionItem::HandleIgnoredReport(int32_t w, const std::string& line, std::string_view text) {
  if (w == 0x7015) {
    IgnoredTimeStamp = text;
  } else if (w < 0x7000) {
    IgnoredTimeStamp.clear();
    bool called = false;
    if (!Header) {
      Log(fmt::format("{}.ReportAuswerten: {:04X} new DataHeader", Name, w));
      SetDataHeader(uint16_t(w), false, false);
      called = true;
    } else if (Header->Header != w) {
      Log(fmt::format("{}.ReportAuswerten: {:04X} change DataHeader old={:04X}", Name, w, Header->Header));
      SetDataHeader(uint16_t(w), false, false);
      called = true;
    }
    if (called && Header && Header->Header == 0x6000) WaitTimestamp = true;
  }
  Log(fmt::format("{}.ReportAuswerten: ignore({}{}{}{}) Data={} FDeviceMs={}", Name, WaitBufferCleared ? 1 : 0,
                  WaitExpectedHeader ? 1 : 0, WaitQHRData ? 1 : 0, Wait7F51 ? 1 : 0, line,
                  IntToStrGrouped(DeviceMs, '.')));
  if (WaitQHRData && QHRWaitStart != 0 && TicksSince(QHRWaitStart) > 1000) {
    ErrorLine(fmt::format("{}.ReportAuswerten: timeout wait for QHR data repeat count={}", Name, QHRReadRetries));
    ++QHRReadRetries;
    if (QHRReadRetries >= 3) {
      AddError(102, 0, "Failed to read QHR data from device with timeout");
      ResetWaitQHRData();
    } else {
      PostReadQHRData(true);
    }
  }
}

void TZTSessionItem::DataReport(const std::string& line) {
  if (ReferenceClockError) return;
  if (!IgnoredTimeStamp.empty()) {
    Log(Name + ".ReportAuswerten: repeat ignored time stamp");
    Log(Name + ".ReportAuswerten: Seconds: " + IgnoredTimeStamp);
    LastSecondsText = IgnoredTimeStamp;
    MarkSamplerFactsStale();
    const std::string kept = IgnoredTimeStamp;
    IgnoredTimeStamp.clear();
    if (TMultiSamplerIntf* s = Sampler()) s->BaseAddTimeStamp(Index, IsCopy, int32_t(ValueNumber(kept) * 10));
    Log(Name + ".ReportAuswerten: repeat ignored time stamp END");
  }
  if (ReportCode != LastHeaderWord) {
    SetDataHeader(uint16_t(ReportCode), LastHeaderWord != kNoReportCode, false);
    IntervalSeconds = HeaderIntervalMs() / 1000.0;
  MarkSamplerFactsStale();
  }
  if (!std::isnan(DeviceDateTime)) {
    std::string& x = deviceDateTimeText_;
    DateTimeTextTo(x, DeviceDateTime);
    const bool fromQmb = LogTimeSourceQMB();
    if (DebugReport && LogIsWriting(LogId))
      LogLineParts(LogId, {Name, ".ReportAuswerten <7000: QMBDateTime=", x, " TimeSourceQMB=", BoolText(fromQmb)});
    if (!fromQmb) x.clear();
    // Without "QMB time" the text stays empty (as in new stores): handed on
    // only when that changes.
    if (!x.empty() || !storesHoldEmptyDateTime_) {
      QmbStore->SetDeviceDateTimeText(x);
      HmvStore->SetDeviceDateTimeText(x);
      storesHoldEmptyDateTime_ = x.empty();
    }
  }
  if (ReportCode >= 0x6000) {
    if (WaitTimestamp) {
      Log(fmt::format("{}.ReportAuswerten ignore (WaitTimestamp) Data={} FDeviceMs={}", Name, line, DeviceMs));
    } else {
      ExtractRawReport(line);
    }
  } else {
    ExtractTextReport(line);
  }
  if (PLLError) {
    const int32_t gate = HeaderIntervalMs();
    const int32_t n = gate > 0 ? 1000 / gate : 0;
    if (PLLOkCount > 4 * n) {
      Log(fmt::format("{}.ReportAuswerten: clear PLL error, okCount={}", Name, PLLOkCount));
      PLLError = false;
      QmbStore->SetPLLError(false);
      PLLOkCount = 0;
    }
  }
}

void TZTSessionItem::ExtractTextReport(const std::string& line) {
  if (QmbStore->ExtractData(line, DeviceMs) == 0) {
    PLLOkCount = 0;
  } else if (PLLError) {
    ++PLLOkCount;
  }
  // Published only when it changed: not one snapshot copy per report.
  const double seconds = Header ? Header->IntervalMs / 1000.0 : IntervalSeconds;
  if (seconds != IntervalSeconds) {
    IntervalSeconds = seconds;
    MarkSamplerFactsStale();
  }
}

void TZTSessionItem::ExtractRawReport(const std::string& line) {
  if (QmbStore->ExtractRawData(line, DeviceMs) == 0) {
    PLLOkCount = 0;
  } else if (PLLError) {
    ++PLLOkCount;
  }
  const double seconds = HeaderIntervalMs() / 1000.0;
  if (seconds != IntervalSeconds) {
    IntervalSeconds = seconds;
    MarkSamplerFactsStale();
  }
}

// ---- special reports ---------------------------------------------------------------------------------

void TZTSessionItem::ThreadEvent_Report(uint16_t code, const std::string& line) {
  Log(Name + ".ThreadEvent_Report: " + line);
  if (code > 0x7000 && code != 0x7015) LastSpecialReport = line;
  switch (code) {
    case 0x7001: {
      AddInfo(0x7001, 0, line);
      const bool isSimulator = line.find("Simulator") != std::string::npos;
      const int32_t fw = GetFirmwareVersion();
      HardFeature = GetHardFeature();
      const uint16_t feature = HardFeature;
      deviceFirmware_ = fw;
      deviceHardFeature_ = feature;
      MarkSamplerFactsStale();
      WithPartner([&](TZTSessionItem& p) { p.HardFeature = feature; });
      const bool qmb = (feature & 0x0001) != 0, hmv = (feature & 0x0002) != 0;
      // Published before the thread event: the window rebuilds the menus
      // from the snapshot when the event arrives.
      if (hmv && !qmb) {
        HMVOnly = true;
        PublishSamplerFacts();
        SyncEvent(swHMVOnly, 0);
      } else if (qmb && !hmv) {
        QMBOnly = true;
        PublishSamplerFacts();
        SyncEvent(swQMBOnly, 0);
      } else if (!qmb && !hmv) {
        Log(fmt::format("{}.ThreadEvent_Report 7001: unknown HardFeature {:04X}", Name, feature));
      }
      if (hmv && (isSimulator || fw >= 62) && !HmvStore->GetCalibrationReceived()) {
        Log(Name + ".ThreadEvent_Report 7001: -> ReadDeviceCalibration");
        PostCommand("Read device calibration", [this] { ReadDeviceCalibration(); });
      }
      if (qmb && (isSimulator || fw >= 67) && !QmbStore->GetQHRDataReceived()) {
        Log(Name + ".ThreadEvent_Report 7001: -> Multi_ReadQHRData");
        if (WaitQHRData) QHRReadRetries = 0;
        PostReadQHRData(false);
      } else if (!isSimulator) {
        ResetWaitQHRData();
      }
      break;
    }
    case 0x7901: {
      const bool changed = HmvStore->AddCalibration(line);
      if ((changed || !HmvCalibrationSeen) && UseDeviceCalibration) {
        SetCalibrationData(HmvStore->GetDeviceCalibration());
        HmvStore->SetAddLogStrings(true);
      }
      break;
    }
    case 0x7902: AddDeviceQHRData(line); break;
    case 0x7F40:
      Log(Name + ".ThreadEvent_Report: TCP-AppData received: " + line);
      AddInfo(0x7F40, 0, line);
      break;
    case 0x7F51:
      Log(Name + ".ThreadEvent_Report Re-Sync: " + line);
      AddInfo(0x7F51, 0, line);
      SyncEvent(swReSync, 0);
      break;
    case 0x7FF1: {
      int32_t k = 0;
      if (line.find("QMB: T2 underflow") != std::string::npos)
        k = 1;
      else if (line.find("QMB: T2 d4>=2") != std::string::npos)
        k = 2;
      AddError(0x7FF1 * 16 + k, 0, line);
      break;
    }
    case 0x7FF2: {
      int32_t k = 0;
      if (line.find("Input Data Overrun Error") != std::string::npos)
        k = 1;
      else if (line.find("Raw Data Reception Error") != std::string::npos)
        k = 2;
      else if (line.find("Scrambler in use") != std::string::npos)
        k = 3;
      AddError(0x7FF2 * 16 + k, 0, line);
      break;
    }
    default: break;
  }
}

void TZTSessionItem::AddDeviceQHRData(const std::string& line) {
  Log(Name + ".AddDeviceQHRData: " + line);
  TQHRSettings settings;
  InitQHRSettings(settings);
  if (Settings) {
    // The window thread may change the separators at any time.
    std::lock_guard guard(Settings->Lock());
    settings.FormatSettings = Settings->FormatLog;
  }
  settings.FormatSettings.DecimalSeparator = DecimalSeparator;
  const std::string rest = line.size() > 6 ? line.substr(6) : std::string();
  if (!ParseQHRSettings(settings, rest)) {
    ErrorLine(Name + ".AddDeviceQHRData: failed " + settings.ErrorText);
    return;
  }
  UpdateQHRFactors(settings);
  const bool changed = QmbStore->AddQHRData(settings);
  QHRSettings = settings;
  MarkSamplerFactsStale();
  ResetWaitQHRData();
  QmbStore->WithClockAlarms([&](TClockAlarmDefs& defs) {
    for (int32_t c = 1; c <= kStoreChannels; ++c) {
      const double f = QmbStore->GetNomFrequ(c);
      if (f != 0.0) defs.GetItem(c).Freq = f;
    }
  });
  if (changed) {
    SyncEvent(swQHRData, 0);
    if (QmbStore->GetAddLogStrings())
      if (TMultiSamplerIntf* s = Sampler()) s->UpdateSession(Index, IsCopy, seQHRData, {});
    if (QHRDataSeen) AddInfo(101, 0, "QHR Data changed");
    QHRDataSeen = true;
  }
}

void TZTSessionItem::QMBtimePlausibilityCheck() {
  if (std::isnan(DateTimeStart)) return;
  const std::string a = DateTimeText(DateTimeStartINI);
  const std::string b = DateTimeText(DateTimeStart);
  if (a == b) {
    Log(Name + ".QMBtimePlausibilityCheck: ok");
  } else {
    ErrorLine(Name + ".QMBtimePlausibilityCheck failed DateTimeStart: INI=" + a + " now=" + b);
    if (LogTimeSourceQMB()) {
      ErrorLine(Name + ".QMBtimePlausibilityCheck Warning QMB time recalculated");
      AddWarning(45, 0, "QMB Time recalculated, plausibility check failed");
    }
  }
  TimeCheckNeeded = false;
}

std::string TZTSessionItem::DateTimeText(double value) const {
  std::string text;
  DateTimeTextTo(text, value);
  return text;
}

void TZTSessionItem::DateTimeTextTo(std::string& out, double value) const {
  out.clear();
  if (std::isnan(value)) return;
  LogTimePattern().AppendTo(out, value);
}

void TZTSessionItem::SetDecimalSeparator(char separator) {
  const TPublishAtExit publish{*this};
  {
    std::lock_guard lock(stateLock_);
    Log(fmt::format("{}.SetDecimalSeparator {}", Name, separator));
    DecimalSeparator = separator;
  }
  // The source takes it under its device lock: not under StateLock.
  Multi_SetDecimalSeparator(MultiID, separator);
}

// ---- waiting states ------------------------------------------------------------------------------------

void TZTSessionItem::EnableLogStringsIfIdle(const char* which) {
  if (WaitBufferCleared || WaitExpectedHeader || WaitQHRData || Wait7F51) return;
  if (!QmbStore->GetAddLogStrings()) {
    Log(fmt::format("{}.{} -> enable QMB.AddLogStrings", Name, which));
    QmbStore->SetAddLogStrings(true);
  }
}

void TZTSessionItem::ResetWaitBufferCleared() {
  WaitBufferCleared = false;
  EnableLogStringsIfIdle("ResetWaitBufferCleared");
}

void TZTSessionItem::ResetWaitExpectedHeader() {
  WaitExpectedHeader = false;
  EnableLogStringsIfIdle("ResetWaitExpectedHeader");
}

void TZTSessionItem::ResetWaitQHRData() {
  WaitQHRData = false;
  QHRWaitStart = 0;
  QHRReadRetries = 0;
  EnableLogStringsIfIdle("ResetWaitQHRData");
}

void TZTSessionItem::ResetWait7F51() {
  Wait7F51 = false;
  EnableLogStringsIfIdle("ResetWait7F51");
}

void TZTSessionItem::SetExpectedHeader(int32_t word) {
  std::lock_guard lock(stateLock_);
  if (word < 0) {
    ExpectedHeader.reset();
    ResetWaitExpectedHeader();
    return;
  }
  ExpectedHeader = std::make_unique<TZTHeader>(word);
  WaitExpectedHeader = true;
  QmbStore->SetAddLogStrings(false);
}

void TZTSessionItem::SetAddedOpenCommands(std::vector<std::string> commands) {
  std::lock_guard lock(stateLock_);
  AddedOpenCommands = std::move(commands);
  AddedOpenCommandIndex = 0;
}

// ---- data header ------------------------------------------------------------------------------------------

void TZTSessionItem::SetDataHeader(uint16_t word, bool showMessages, bool fromHeaderReport) {
  std::lock_guard lock(stateLock_);
  int32_t appWord = word;
  if (!Header)
    Header = std::make_unique<TZTHeader>(word);
  else
    Header->SetHeader(word);
  headerMode_.store(Header->Mode, std::memory_order_release);
  headerIntervalMs_.store(Header->IntervalMs, std::memory_order_release);
  if (!Header->ModeValid) AddError(12, 0, "Device reports invalid mode");
  if (!Header->IntervalValid) AddError(12, 0, "Device reports invalid interval");
  const bool rawHeader = Header->ModeValid && Header->Mode == 6;
  bool rawChanged = false;
  if (Header->ModeValid) {
    uint8_t newMode = Header->Mode;
    if (rawHeader) {
      newMode = RawAvg ? 7 : 6;
      if (newMode != Mode) {
        QmbStore->SetRawDataParams(IntervalMs, RawAvg);
        rawChanged = true;
      }
    }
    const bool modeChanged = newMode != Mode;
    Mode = newMode;
    Log(fmt::format("{} SetMode: {}", Name, int(newMode)));
    SyncEvent(swMode, newMode, 0);
    if (modeChanged && showMessages)
      AddInfo(13, 0, "Mode setting changed to " + (newMode == 7 ? std::string("Raw Data Avg.") : Header->GetModeName()));
  }
  if (Header->IntervalValid) {
    if (rawHeader) {
      if (IntervalIndex == -1 && RawIntervalIndex >= 0 && RawIntervalIndex <= 13) {
        IntervalIndex = RawIntervalIndex;
        appWord = IntervalIndex * 256 + 0x6000;
        IntervalMs = IntervalMsTable[size_t(IntervalIndex.load())];
        Log(fmt::format("{}.SetDataHeader RawMode set FIntervalIndex={}, FIntervalMs={}", Name, IntervalIndex.load(),
                        IntervalMs));
        QmbStore->SetRawDataParams(IntervalMs, RawAvg);
      }
      if (Header->IntervalIndex == 0) {
        // Neither the session nor the settings know an interval: the raw
        // data keep the counter's own 1 ms gate.
        if (IntervalIndex < 0 || IntervalIndex > 13) IntervalIndex = 0;
        appWord = IntervalIndex * 256 + 0x6000;
        if (IntervalMsTable[size_t(IntervalIndex.load())] != IntervalMs) {
          IntervalMs = IntervalMsTable[size_t(IntervalIndex.load())];
          Log(fmt::format("{}.SetDataHeader RawMode set FIntervalMs={} Header={:04X} FIntervalIndex={}", Name,
                          IntervalMs, appWord, IntervalIndex.load()));
          QmbStore->SetRawDataParams(IntervalMs, RawAvg);
        }
      } else if (fromHeaderReport) {
        Log(fmt::format("{}.SetDataHeader RawMode 7020 FIntervalMs={}", Name, IntervalMs));
        QmbStore->SetRawDataParams(IntervalMs, RawAvg);
      }
      Log(fmt::format("{}.SetDataHeader RawMode Header Device={:04X} App={:04X}", Name, Header->Header, appWord));
    } else {
      const bool intervalChanged = Header->IntervalIndex != IntervalIndex;
      IntervalIndex = Header->IntervalIndex;
      IntervalMs = Header->IntervalMs;
      Log(fmt::format("{} SetRateIndex: {}, FIntervalMs={}", Name, IntervalIndex.load(), IntervalMs));
      if (intervalChanged && showMessages) AddInfo(13, 0, "Interval setting changed to " + Header->GetIntervalName());
    }
    SyncEvent(swRateIndex, IntervalIndex, IntervalMs);
  }
  const uint8_t oldScrambler = Scrambler;
  Scrambler = Header->Scrambler;
  static constexpr const char* kScramblerTexts[] = {"off", "Auto", "Trim", "used"};
  ScramblerText = Scrambler < 4 ? kScramblerTexts[Scrambler] : std::to_string(int(Scrambler));
  Log(fmt::format("{} SetScrambler: {}", Name, ScramblerText));
  SyncEvent(swScrambler, Scrambler, 0);
  if (oldScrambler != Scrambler && showMessages) AddInfo(14, 0, "Scrambler setting changed to " + ScramblerText);

  if (ReCenterPending && fromHeaderReport) {
    QmbStore->ResetPhaseDifference();
    ReCenterPending = false;
    if (showMessages)
      AddInfo(16, 0, "Phase difference resetted");
    else
      Log(Name + " Phase difference resetted");
    SyncEvent(swPhaseDiffReset, 0, 0);
    PhaseDiffResetDone();
  }

  if (Header->ModeValid && Header->IntervalValid && QmbStore->GetHeader().Header != appWord) {
    PublishSamplerInterval(IntervalMs);  // before the store announces the header
    QmbStore->SetNewHeader(appWord);
  } else if (rawChanged) {
    Log(Name + ".SetDataHeader RawMode changed -> re-open logfiles");
    PublishSamplerFacts();
    if (TMultiSamplerIntf* s = Sampler()) s->UpdateSession(Index, IsCopy, seMeasurementSettings, {});
  }
  LastHeaderWord = Header->Header;
  // The data of this report may open a file: its header needs the new facts.
  PublishSamplerFacts();
}

}  // namespace qmx
