// Counter session: report fetch and evaluation.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/datetime_pattern.h"
#include "base/logger.h"
#include "base/program_end.h"
#include "base/qmx_settings.h"
#include "base/report_frame.h"
#include "base/utils.h"
#include "dataserver/data_client.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"


namespace qmx {

namespace {

// Fetches counter reports one at a time and turns each into measured data, time stamps, state
// changes or messages. GetReport reads through GetReportLocked, which deals with device faults by
// status and gives report lines to ReportAuswerten. That splits a line into code and text, lets a
// pending loss or wait hold it back, and then switches on the code; codes below 0x7000 go on
// through DataReport to the stores. The device time, the header and the error flags carry over
// from one report to the next, so reports have to be evaluated in the order they were read.
// stateLock_ covers the evaluation but not the device read.
bool LogTimeSourceQMB() { return Settings && Settings->GetLogTimeSourceQMB(); }

// Whole number of a report's value text, decimal or hexadecimal after "$";
// EConvertError when it is none.
int64_t ValueNumber(std::string_view text) {
  const std::string_view t = TrimText(text);
  if (t.starts_with('$')) {
    int64_t v = 0;
    // The exception reaches ReportAuswerten's handler, which logs it and throws it on. "$1F" gives
    // 31, a lone "$" ends here.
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
  // For "Overflow; 12 reports lost" the text is now "Overflow; 12" and the part after the last
  // blank is 12. A bare "12 reports lost" has no blank left before its number and gives -1.
  const size_t start = text.find_last_of(' ');
  int64_t n = 0;
  if (start == std::string_view::npos || !ParseWhole(text.substr(start + 1), n, 10) || n < 0) return -1;
  return n;
}

}  // namespace

// ---- fetch ---------------------------------------------------------------------------------------

int32_t TZTSessionItem::ReadReport(std::string& line) {
  std::array<char, kMultiBufferSize> buffer;  // the API ends its text with a zero
  buffer[0] = '\0';
  int64_t ms = -1;
  const int32_t status = Multi_GetReportEx(MultiID, buffer.data(), ms);
  // -1 means the read brought no device time; DeviceMs then keeps the one of an earlier report.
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
    // The lock is only probed here and released again at the end of the block, because
    // GetReportLocked must read the device without it. PollSkipped lets a skipped pass be told
    // from one that found no report.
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
  // Published a second time, so that facts changed by this report do not wait for the next pass.
  PublishStaleFactsOfBoth();
  return result;
}

// Called without stateLock_, in spite of the name: it takes the lock itself once the read is done.
// False comes back only for rsReport with an empty line; every other status returns true, even
// without text.
bool TZTSessionItem::GetReportLocked() {
  // The line's buffer is kept from report to report (and handed back on
  // every way out); only the report thread uses it and DeviceMs.
  struct TLine {
    // kept has to stand before text: members are initialised in this order, and text is moved out
    // of what kept refers to. The destructor also gives the buffer back when ReportAuswerten
    // throws.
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
    // Date times count in days, so a DeviceMs of 43,200,000 adds 0.5 to the start. Without a known
    // start this is left out, and ReportAuswerten works the start out from a later stamp or data
    // report.
    DeviceDateTime = DateTimeStart + double(DeviceMs) / double(kMsPerDay);
    if (TimeCheckNeeded) QMBtimePlausibilityCheck();
  }
  switch (status) {
    case rsErrorText:
      // While the reference clock error stands, an interrupted transfer is only logged; other
      // error texts are still posted as messages.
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
        // text is a copy of line, since the line's buffer goes back to reportLine_ and may hold
        // another report by the time this runs.
        PostStatusMessage(22, status, text);
      });
      break;
    case rsHardwareFault:
      PostStatusMessage(22, status, line);
      PostFaultClose(Name + ".GetReport: CloseDevice", {});
      break;
    case rsClosed:
      // A file that ends is no error: it gives an info and a close. A closed network connection
      // gives a message and a close, any other connection only the message.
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
      // DataReport drops all data while this flag is set, so without the reset the data after a
      // reconnect would be thrown away until a 0x7FF8 report came.
      if (ReferenceClockError) {
        ErrorLine(Name + ".GetReport: Reconnected -> clear ReferenceClockError");
        ReferenceClockError = false;
      }
      break;
    case rsRecovered:
      Log(Name + ".GetReport: interrupted connection recovered " + line);
      PostStatusMessage(23, 14, line);
      break;
    // Statuses without a case of their own, rsReportCut among them, still count as something read
    // and return true.
    default:
      break;
  }
  return true;
}

// Posts the close as a command instead of closing on the spot. When the command runs, work comes
// first, then the log line, then CloseDevice(true); an empty work or logLine is skipped, as for a
// file source, which passes neither.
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
  // The program's end re-opens nothing: it closes the devices, after a
  // re-open that began before it.
  if (messageCode == 22 && (status == rsWriteError || status == rsServerDown)) {
    // An empty text from OpenDevice counts as success, and the message then goes out as 21 instead
    // of 22. The reopen object lives until the end of the if statement and so spans the whole
    // open. It turns false when no re-open may start.
    if (const TDeviceReopen reopen; reopen && OpenDevice().empty()) messageCode = 21;
  }
  // status only decides on the re-open above and is not passed on. An info goes out even without
  // text, an error with an empty text is dropped.
  if (messageCode == 23) {
    AddInfo(23, 0, text);
  } else if (!text.empty()) {
    AddError(messageCode, 0, text);
  }
}

// ---- evaluation ------------------------------------------------------------------------------------

void TZTSessionItem::ReportAuswerten(const std::string& line) {
  // GetReportLocked already holds this lock, and the replay in ResolveLoss comes back in here from
  // within this very method, so it has to be a lock that the same thread can take again.
  std::lock_guard lock(stateLock_);
  try {
    int32_t code = 0;
    // The code is four hexadecimal digits, the fifth character is a separator and the rest is the
    // value: "7015 12" gives code 0x7015 and text "12". text is a view into line and is valid only
    // as long as line is.
    if (line.size() < 4 || !ParseWhole(std::string_view(line).substr(0, 4), code, 16))
      throw EConvertError("'" + line.substr(0, 4) + "' is not a valid report code");
    ReportCode = code;
    const std::string_view text = line.size() > 5 ? TrimText(std::string_view(line).substr(5)) : std::string_view();

    if (lossHold_.Active && !lossHold_.Replaying) {
      // A held report leaves here before it changes any state. ResolveLoss later sends it through
      // this method again with Replaying set, which keeps it from being held a second time.
      if (HoldForLoss(code & 0x7FFF, line)) return;
      ReportCode = code;  // the held reports replayed before this one set it
    }

    if (DeviceStartState == 0) SetDeviceStartState(Multi_GetDeviceStartState(MultiID));

    if (WaitExpectedHeader) HandleWaitingExpectedHeader();

    // Each evaluated report sends at most one of these commands, and none goes out before the
    // awaited buffer clear has come.
    if (!WaitBufferCleared && AddedOpenCommandIndex < AddedOpenCommands.size()) {
      Log(fmt::format("{}.ReportAuswerten: Send AddedOpenCommand {}", Name, AddedOpenCommandIndex));
      std::string command = AddedOpenCommands[AddedOpenCommandIndex];
      PostReportCommand(fmt::format("AddedOpenCommand {}", AddedOpenCommandIndex), std::move(command));
      ++AddedOpenCommandIndex;
    }

    const int32_t w = ReportCode & 0x7FFF;
    // During a wait only data and time stamps are put aside, and 0x7900 only while the buffer
    // clear is awaited. Other codes must get through, because 0x7022 and 0x7F51 are what end two
    // of these waits.
    const bool waiting = WaitBufferCleared || WaitExpectedHeader || WaitQHRData || Wait7F51;
    if ((w == 0x7900 && WaitBufferCleared) || (waiting && (w < 0x7000 || w == 0x7015 || w == 0x7016))) {
      HandleIgnoredReport(w, line, text);
      return;
    }

    if (ReportCode != 0x7000 && DebugReport) LogRecord(LogId, "{}.ReportAuswerten: Data={}", Name, line);

    if ((ReportCode & 0x8000) != 0) {
      // The top bit marks an overflow, and only the first report of a run with that bit raises the
      // error; the rest are logged and counted. Clearing the bit lets the report be evaluated as
      // usual: 0x9234 goes on as 0x1234. Reports ignored above neither lengthen nor end a run.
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
      // The start is the report's computer time less its device time, rounded to the nearest
      // second. A report taken at 12:00:10.700 with DeviceMs 10,000 gives 12:00:00.700; 700 is
      // above 499, so a second is added and the milliseconds are cut, which makes 12:00:01. With
      // 10.400 it would be 12:00:00.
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
        // -1 stands for no data since the stamp, so the first data report after it is accepted
        // whatever its device time.
        dataMsSinceStamp_ = -1;
        if (ReferenceClockError) {
          ErrorLine(Name + ".ReportAuswerten: during ReferenceClockError ignore Seconds: " + std::string(text));
          break;
        }
        LastSecondsText = text;
        MarkSamplerFactsStale();  // the info window reads it from the facts
        const int64_t s = ValueNumber(text);
        LogRecord(LogId, "{}.ReportAuswerten: Seconds: {} FDeviceMs={}", Name, text, DeviceMs);
        // Time stamps are handed on in units of 100 ms: 12 seconds become 120. Report 0x7016
        // already carries that unit and is not scaled.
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
        // From here ReportCode holds the announced header and no longer 0x7020. That is why the
        // event is sent inside this case with its code written out, and not through handOn.
        ReportCode = int32_t(ValueNumber(text));
        SetDataHeader(uint16_t(ReportCode), LastHeaderWord != kNoReportCode, true);
        if (Header && Header->Header == 0x6000) {
          Log(Name + ".ReportAuswerten 7020 6000 -> WaitTimestamp");
          // Raw data after this header is dropped in DataReport until a 0x7015 or 0x7016 report
          // clears the flag.
          WaitTimestamp = true;
        }
        // Twice the header's interval, 0.2 s for 100 ms; ExtractRawReport goes back to the single
        // interval with the first raw report it evaluates.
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
        // A count given in the text is reported at once. Otherwise StartLossHold tries to wait for
        // the next stamp, and ResolveLoss reports the loss later; if it cannot, the loss is
        // reported now with -1 for unknown.
        if (lost >= 0 || !StartLossHold(text)) ReportLoss(lost, text);
        // Reset only now, because StartLossHold reads it to choose where the count starts.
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
        // The re-sync makes the old time base void. With no start and no device time, the next
        // stamp or data report that brings a device time sets a new start, and a loss can be
        // counted again only after a new stamp.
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
        // Reference clock and PLL errors replace each other: this report sets the first and clears
        // the second. 0x7FF8 clears both, while a PLL error can also end by itself after enough
        // good data in DataReport.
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
        // This range has to be tested first, since these codes also lie above 0x7000 and would
        // otherwise pass as mere infos.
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
          // With a 100 ms interval and data at 5000, 5100 and 5250 ms, the third report is off the
          // step. lastDataMs_ becomes -1, and StartLossHold has no start to count from until a new
          // stamp and another data report have come.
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
    // Thrown on so that the caller learns of it; ResolveLoss catches it for each replayed report
    // and goes on with the next.
    throw;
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
    // Cleared before the text is converted: a stamp that is no number then costs one data report
    // and not every one that follows.
    IgnoredTimeStamp.clear();
    if (TMultiSamplerIntf* s = Sampler()) s->BaseAddTimeStamp(Index, IsCopy, int32_t(ValueNumber(kept) * 10));
    Log(Name + ".ReportAuswerten: repeat ignored time stamp END");
  }
  // For data the report code is itself the header word, so a changed code means a new header,
  // which must be in place before the values are extracted below.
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
    // The text was formed for the debug log in any case; the stores get it only when the device is
    // the chosen time source.
    if (!fromQmb) x.clear();
    // Without "QMB time" the text stays empty (as in new stores): handed on
    // only when that changes.
    if (!x.empty() || !storesHoldEmptyDateTime_) {
      QmbStore->SetDeviceDateTimeText(x);
      HmvStore->SetDeviceDateTimeText(x);
      storesHoldEmptyDateTime_ = x.empty();
    }
  }
  // 0x6000 to 0x6FFF are raw reports, lower codes are text reports. Only raw ones wait for a time
  // stamp.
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
    // The error clears after more than four seconds' worth of good reports in a row: at 100 ms n
    // is 10, so the 41st clears it. With an interval of 0 or above 1000 ms n is 0, and the first
    // good report is enough.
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
    // A report that yields nothing starts the run of good ones again from zero. Good reports are
    // counted only while a PLL error stands.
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
  // Compared on each raw report, since a 0x7020 report leaves the doubled interval in
  // IntervalSeconds.
  const double seconds = HeaderIntervalMs() / 1000.0;
  if (seconds != IntervalSeconds) {
    IntervalSeconds = seconds;
    MarkSamplerFactsStale();
  }
}

}  // namespace qmx
