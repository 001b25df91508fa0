// Counter session: special reports, waiting states, data header.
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
#include "sessions/store_format.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"


namespace qmx {

namespace {

// Handles what the counter sends besides measured values: special reports, the states in which the
// session waits for an answer, and data headers. ThreadEvent_Report acts on the report code; an
// identification queues requests for calibration and QHR data, whose answers come back as reports
// of their own. Four wait flags keep the store's log strings from being enabled until the last of
// them is cleared. SetDataHeader turns a header word into mode, interval and scrambler, then tells
// the window, the store and the sampler, in an order that matters.
bool LogTimeSourceQMB() { return Settings && Settings->GetLogTimeSourceQMB(); }

// The log time pattern of the settings, read again only after they changed.
TDateTimePattern& LogTimePattern() {
  // Each thread has its own pattern, so formatting needs no lock. The returned reference belongs
  // to the calling thread and must not be passed to another.
  thread_local TDateTimePattern pattern;
  thread_local uint64_t revision = 0;
  thread_local bool read = false;
  TQMXSettings* settings = Settings.get();
  const uint64_t now = settings ? settings->Revision() : 0;
  // The read flag covers the first call: without settings the revision is 0, equal to the initial
  // value, and the pattern would otherwise never be set.
  if (!read || now != revision) {
    pattern.SetPattern(settings ? settings->GetLogTimeFormat() : std::string("YYMMDD HHNNSS") + '.' + "ZZZ");
    revision = now;
    read = true;
  }
  return pattern;
}

}  // namespace

// ---- special reports ---------------------------------------------------------------------------------

void TZTSessionItem::ThreadEvent_Report(uint16_t code, const std::string& line) {
  Log(Name + ".ThreadEvent_Report: " + line);
  // 0x7015 is left out because it carries a time stamp, which would displace the last report of
  // interest.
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
      // Bit 0 stands for QMB and bit 1 for HMV. With both set neither of the "only" flags is
      // touched; with none set the report is merely logged.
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
      // Asked for only if the firmware is at least 62, or it is a simulator, and no calibration
      // has arrived yet. The answer is handled under 0x7901.
      if (hmv && (isSimulator || fw >= 62) && !HmvStore->GetCalibrationReceived()) {
        Log(Name + ".ThreadEvent_Report 7001: -> ReadDeviceCalibration");
        PostCommand("Read device calibration", [this] { ReadDeviceCalibration(); });
      }
      if (qmb && (isSimulator || fw >= 67) && !QmbStore->GetQHRDataReceived()) {
        Log(Name + ".ThreadEvent_Report 7001: -> Multi_ReadQHRData");
        // A new identification during a wait starts the count again, so the repeated request has
        // all its tries.
        if (WaitQHRData) QHRReadRetries = 0;
        PostReadQHRData(false);
      } else if (!isSimulator) {
        // No request goes out here, so nothing would end the wait and the log strings would stay
        // off.
        ResetWaitQHRData();
      }
      break;
    }
    case 0x7901: {
      const bool changed = HmvStore->AddCalibration(line);
      // An unchanged calibration is still applied as long as none has been marked as seen, since
      // the session may not be using it yet.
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
      // The kind of error goes into the lowest hex digit: k = 2 gives 0x7FF12, while an unknown
      // text keeps k = 0 and gives 0x7FF10.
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
  // The window thread may change the separators at any time.
  if (Settings) settings.FormatSettings = SettingsLogFormat();
  // The session's own separator replaces the one of the log format, because the text comes from
  // this device.
  settings.FormatSettings.DecimalSeparator = DecimalSeparator;
  // The first six characters are skipped; a line no longer than that gives an empty text instead
  // of an exception from substr.
  const std::string rest = line.size() > 6 ? line.substr(6) : std::string();
  // On failure the wait goes on, so the time-out in HandleIgnoredReport can still repeat the
  // request.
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
      // A nominal frequency of 0 leaves the alarm's own frequency as it is.
      if (f != 0.0) defs.GetItem(c).Freq = f;
    }
  });
  if (changed) {
    SyncEvent(swQHRData, 0);
    // ResetWaitQHRData has run by now and may just have enabled the log strings, so this test must
    // stay after it.
    if (QmbStore->GetAddLogStrings())
      if (TMultiSamplerIntf* s = Sampler()) s->UpdateSession(Index, IsCopy, seQHRData, {});
    // The first data set is expected and gives no message; only a later change does.
    if (QHRDataSeen) AddInfo(101, 0, "QHR Data changed");
    QHRDataSeen = true;
  }
}

void TZTSessionItem::QMBtimePlausibilityCheck() {
  // Leaves TimeCheckNeeded set, so the check can still be made once the start time has been
  // computed.
  if (std::isnan(DateTimeStart)) return;
  const std::string a = DateTimeText(DateTimeStartINI);
  const std::string b = DateTimeText(DateTimeStart);
  // The times are compared as log texts, so a difference finer than the log time pattern counts as
  // equal.
  if (a == b) {
    Log(Name + ".QMBtimePlausibilityCheck: ok");
  } else {
    ErrorLine(Name + ".QMBtimePlausibilityCheck failed DateTimeStart: INI=" + a + " now=" + b);
    // The warning matters only when log times are taken from the QMB clock; otherwise the error
    // line is enough.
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

// Writes into the caller's string so that its memory can be reused. NaN, meaning no time, gives an
// empty text.
void TZTSessionItem::DateTimeTextTo(std::string& out, double value) const {
  out.clear();
  if (std::isnan(value)) return;
  LogTimePattern().AppendTo(out, value);
}

void TZTSessionItem::SetDecimalSeparator(char separator) {
  // Declared outside the inner block, so it publishes on return, after stateLock_ has been
  // released here and the source has the new separator.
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

void TZTSessionItem::HandleWaitingExpectedHeader() {
  if (!ExpectedHeader) {
    ResetWaitExpectedHeader();
    return;
  }
  const TZTHeader got(ReportCode & 0xFFFF);
  // Nothing is restored while a buffer clear or QHR data are awaited, and words from 0x7000 on are
  // special reports, not headers to compare.
  if (WaitBufferCleared || WaitQHRData || got.Header >= 0x7000) return;
  // One restore command at a time, in the order interval, mode, scrambler:
  // the reports after it went out tell what is still to be set.
  if (restorePosted_.load(std::memory_order_acquire)) return;
  std::string command;
  if (got.IntervalIndex != ExpectedHeader->IntervalIndex) {
    Log(Name + ".ReportAuswerten: Set Interval");
    // The command is a single character, the index plus 32: index 5 gives character 37, "%". Modes
    // below use plus 64, so mode 2 gives 66, "B".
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
    // Sent before stateLock_ is taken, so the session is not blocked by this command while the
    // request goes to the device.
    Multi_ReadQHRData(MultiID);
    std::lock_guard lock(stateLock_);
    // The answer may have arrived between the request and the lock; starting the clock then would
    // time a wait that is over.
    if (!WaitQHRData) return;
    Log(Name + (retry ? ".ReportAuswerten" : ".ThreadEvent_Report") + " Multi_ReadQHRData: start time monitoring");
    QHRWaitStart = GetTickCountMs();
  });
}

// Keeps the session up to date from a report that is otherwise dropped: the time stamp, the data
// header and the QHR time-out, which is therefore noticed only when a report comes in.
void TZTSessionItem::HandleIgnoredReport(int32_t w, const std::string& line, std::string_view text) {
  if (w == 0x7015) {
    IgnoredTimeStamp = text;
  } else if (w < 0x7000) {
    // A time stamp counts only until the next data word, so a later one cannot pick up a stale
    // stamp.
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
  // A start of 0 means that the request is still queued, so its time in the queue does not count
  // towards the 1000 ms.
  if (WaitQHRData && QHRWaitStart != 0 && TicksSince(QHRWaitStart) > 1000) {
    ErrorLine(fmt::format("{}.ReportAuswerten: timeout wait for QHR data repeat count={}", Name, QHRReadRetries));
    ++QHRReadRetries;
    // Counting from 0, the first and second time-outs repeat the request and the third gives up,
    // which makes three requests in all.
    if (QHRReadRetries >= 3) {
      AddError(102, 0, "Failed to read QHR data from device with timeout");
      ResetWaitQHRData();
    } else {
      PostReadQHRData(true);
    }
  }
}

// Enables the store's log strings once none of the four waits is left. The Reset methods must
// clear their own flag before calling it, or the last one would find itself still waiting.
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

// Also clears clock and counter, so that a later wait starts with all its tries.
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

// A negative word drops the expectation and ends the wait. Any other is kept as the target, with
// log strings off until HandleWaitingExpectedHeader finds nothing left to restore.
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
  // Reset under the same lock as the list, so the index never refers to the previous commands.
  AddedOpenCommandIndex = 0;
}

// ---- data header ------------------------------------------------------------------------------------------

void TZTSessionItem::SetDataHeader(uint16_t word, bool showMessages, bool fromHeaderReport) {
  std::lock_guard lock(stateLock_);
  // The word given to the store. It equals the device's word except in raw mode, where the
  // session's interval index may be put in.
  int32_t appWord = word;
  if (!Header)
    Header = std::make_unique<TZTHeader>(word);
  else
    Header->SetHeader(word);
  headerMode_.store(Header->Mode, std::memory_order_release);
  headerIntervalMs_.store(Header->IntervalMs, std::memory_order_release);
  // An invalid part is reported but does not end the method: its fields keep their old values, and
  // the header is not passed to the store.
  if (!Header->ModeValid) AddError(12, 0, "Device reports invalid mode");
  if (!Header->IntervalValid) AddError(12, 0, "Device reports invalid interval");
  const bool rawHeader = Header->ModeValid && Header->Mode == 6;
  bool rawChanged = false;
  if (Header->ModeValid) {
    uint8_t newMode = Header->Mode;
    if (rawHeader) {
      // The device reports 6 for raw data; 7 is the session's own number for raw data with
      // averaging.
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
      // An index of -1 means no interval has been set yet, so the one from the settings is used.
      // With index 5 the word becomes 5 * 256 + 0x6000 = 0x6500.
      if (IntervalIndex == -1 && RawIntervalIndex >= 0 && RawIntervalIndex <= 13) {
        IntervalIndex = RawIntervalIndex;
        appWord = IntervalIndex * 256 + 0x6000;
        IntervalMs = IntervalMsTable[size_t(IntervalIndex.load())];
        Log(fmt::format("{}.SetDataHeader RawMode set FIntervalIndex={}, FIntervalMs={}", Name, IntervalIndex.load(),
                        IntervalMs));
        QmbStore->SetRawDataParams(IntervalMs, RawAvg);
      }
      // A raw header with index 0 leaves the interval to the session, so its own index goes into
      // the word for the store.
      if (Header->IntervalIndex == 0) {
        // Neither the session nor the settings know an interval: the raw
        // data keep the counter's own 1 ms gate.
        if (IntervalIndex < 0 || IntervalIndex > 13) IntervalIndex = 0;
        appWord = IntervalIndex * 256 + 0x6000;
        // The store is told only if the table value differs, which is not the case when the
        // settings' interval was taken just above.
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
  // The table has four texts; a larger value is shown as a number instead of reading past its end.
  ScramblerText = Scrambler < 4 ? kScramblerTexts[Scrambler] : std::to_string(int(Scrambler));
  Log(fmt::format("{} SetScrambler: {}", Name, ScramblerText));
  SyncEvent(swScrambler, Scrambler, 0);
  if (oldScrambler != Scrambler && showMessages) AddInfo(14, 0, "Scrambler setting changed to " + ScramblerText);

  // A header announcement restarts the counter's measurement, unless it only
  // answers a re-centre request: then the counter's phase runs on.
  const bool restarted =
      fromHeaderReport && (RestartCommandsSent.exchange(0) > 0 || !ReCenterPending);
  // Has to stay after the restart test above, which reads ReCenterPending before it is cleared
  // here.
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

  const bool valid = Header->ModeValid && Header->IntervalValid;
  if (valid && QmbStore->GetHeader().Header != appWord) {
    PublishSamplerInterval(IntervalMs);  // before the store announces the header
    QmbStore->SetNewHeader(appWord);
  } else if (valid && restarted && QmbStore->CounterRestarted()) {
    // Reached only if the store already has this header word: the settings are unchanged, but the
    // measurement began anew.
    Log(fmt::format("{}.SetDataHeader: counter restarted with header {:04X}", Name, appWord));
  } else if (rawChanged) {
    Log(Name + ".SetDataHeader RawMode changed -> re-open logfiles");
    PublishSamplerFacts();
    if (TMultiSamplerIntf* s = Sampler()) s->UpdateSession(Index, IsCopy, seMeasurementSettings, {});
  }
  // Keeps the device's own word, not the one with the session's interval put in.
  LastHeaderWord = Header->Header;
  // The data of this report may open a file: its header needs the new facts.
  PublishSamplerFacts();
}

}  // namespace qmx
