// Report polling of the source item: one report line per request, the
// synthesised buffer reports, failure handling and the per-second check.
#include <fmt/format.h>

#include <algorithm>

#include "base/logger.h"
#include "base/report_frame.h"
#include "base/utils.h"
#include "protocol/report_decoder.h"
#include "sources/source_devices.h"
#include "sources/source_item.h"

namespace qmx {

namespace {

bool IsUsb(TZT_DeviceType t) { return t == ZT_HID || t == ZT_CDC; }

}  // namespace

// Translates a result code into the text for the user, a log line and the wish to close. It does
// not close anything itself: WorkerStep closes at once, while a poll leaves that to the worker.
// The caller holds the device lock, which the reconnect case needs because it changes the decoder
// state.
TSourceItem::TPollFailure TSourceItem::PollFailureLocked(ZT_Result result, const std::string& report,
                                                         TZT_DeviceType type) {
  switch (result) {
    case ZT_No_Err:
    case ZT_No_Err_Text: return {};
    case ZT_Err_ServerDown:
      return {"No connection to server. Please check if server is running", true,
              ".GetReport: PortClosed because of ServerDownError"};
    case ZT_WriteError:
      return {"No connection to device. Port closed", true, ".GetReport: Port closed because of WriteError"};
    case ZT_HardwareFault:
      return {report + " Connection closed", true, ".GetReport: Port closed because of HardwareFault"};
    case ZT_DeviceNotConnected:
      // A USB device that is missing stays open, so later polls can try it again; other
      // connections are closed.
      if (IsUsb(type))
        return {"No connection to USB device. Please check connector", false,
                ".GetReport: USB DeviceNotConnectedError -> try again"};
      return {"No connection to device. Port closed", true,
              ".GetReport: Port closed because of DeviceNotConnectedError"};
    case ZT_Err_Reconnected:
      // The counts gathered so far belong to the data before the break, so the checks start afresh
      // and do not report the gap as missing measurements.
      state_.HMVDataReceived = false;
      ResetChecks();
      return {report, false, ".GetReport: Reconnected -> clear HMVData received, reset data/timestamp checks"};
    case ZT_Err_Disconnected:
      return {"No connection to device. Port closed", true, ".GetReport: Port closed because of DisconnectedError"};
    default: return {report, false, {}};
  }
}

// Called with the device lock held. The poll only marks the connection and wakes the worker, so it
// does not spend its own time on closing; until the close is done, GetReportLocked reads nothing
// more from the device.
void TSourceItem::RequestCloseLocked() {
  closeRequested_ = true;
  worker_.Wake();
}

// One step of the worker: carry out a requested close, then write a queued command. The return
// value is the wait in milliseconds before the next step, or kIdle when there is nothing to do.
int32_t TSourceItem::WorkerStep() {
  try {
    // A close that waits for the device gets it first.
    if (closesWaiting_.load(std::memory_order_acquire) > 0) return kWorkerRetryMs;
    std::lock_guard<std::mutex> lock(deviceLock_);
    if (closeRequested_) {
      // The flag is cleared only after the close. If closing throws, it stays set and the step is
      // repeated after kWorkerDelayStepMs.
      CloseConnectionLocked();
      closeRequested_ = false;
    }
    if (!device_ || !FActualDevice) return TSourceWorker::kIdle;
    if (device_->Busy()) return kWorkerRetryMs;  // recovering on its own thread
    ZT_Result r = ZT_No_Err;
    std::string text;
    const int32_t wait = FActualDevice->WriteQueuedCommand(r, text);
    if (r != ZT_No_Err) {
      // Told by the next poll, as if that poll had written the command.
      const TPollFailure failure = PollFailureLocked(r, text, device_->DeviceType);
      if (!failure.Log.empty()) LogError(LogId, Name + failure.Log);
      if (failure.Close) CloseConnectionLocked();
      // The first failure is kept until a poll has fetched it; a later one is logged but does not
      // replace it.
      if (writeFailure_ == ZT_No_Err) {
        writeFailure_ = r;
        writeFailureText_ = failure.Text;
      }
    }
    if (wait == TZT_ReportDevice::kWriterIdle || !FActualDevice) return TSourceWorker::kIdle;
    // Zero means go on at once and is passed through. Other waits are held between the two limits,
    // so that a long command delay is waited for in pieces and a close request is noticed in
    // between.
    return wait == 0 ? 0 : std::clamp(wait, kWorkerRetryMs, kWorkerDelayStepMs);
  } catch (const std::exception& e) {
    LogException(LogId, Name + ".WorkerStep failed", e);
    return kWorkerDelayStepMs;
  }
}

// For callers that do not hold the device lock. GetReportLocked must use the other variant, since
// a std::mutex may not be locked twice by one thread.
ZT_Result TSourceItem::ProcessString(std::string& report) {
  std::lock_guard<std::mutex> lock(deviceLock_);
  return ProcessStringLocked(report);
}

// Yields one undecoded report. Text kept back by an earlier poll goes out first, binary before
// ASCII, and only then is the device read. ASCII text comes with ZT_No_Err_Text, which tells
// GetReportLocked not to decode it.
ZT_Result TSourceItem::ProcessStringLocked(std::string& report) {
  report.clear();
  if (!ProcessStringReceived.empty()) {
    LogLine(LogId, Name + ".ProcessString: deliver ProcessStringReceived=" + StringToHex(ProcessStringReceived));
    report = std::move(ProcessStringReceived);
    // A moved-from string has unspecified content; without the clear the same report might be
    // delivered again.
    ProcessStringReceived.clear();
    return ZT_No_Err;
  }
  if (!ProcessStringReceived_ASCII.empty()) {
    LogLine(LogId, Name + ".ProcessString: deliver ProcessStringReceived_ASCII=" + ProcessStringReceived_ASCII);
    report = std::move(ProcessStringReceived_ASCII);
    ProcessStringReceived_ASCII.clear();
    return ZT_No_Err_Text;
  }
  if (!FActualDevice) return ZT_No_Err;
  ZT_Result r = FActualDevice->GetReport(report);
  if (r != ZT_No_Err) {
    // An error that repeats the last error text becomes "no report", so a lasting fault polled
    // many times is told once. A good read clears LastErrorReport, after which the same text is
    // told again.
    if (report == LastErrorReport) {
      report.clear();
      r = ZT_No_Err;
    } else {
      LastErrorReport = report;
    }
  } else {
    LastErrorReport.clear();
    // What a version report told is cached at once: the session asks for it
    // while evaluating the report, when a command may hold the device lock.
    if (report.starts_with(std::string_view("\x70\x01", 2)) || report.starts_with("7001")) {
      cache_.Firmware.store(device_->FirmwareVersion, std::memory_order_relaxed);
      cache_.HardFeature.store(device_->HardFeature, std::memory_order_relaxed);
    }
    if (device_->TakeReceiveBufferCleared() || FActualDevice->TakeBufferCleared()) {
      LogPart(LogId, Name + ".ProcessString Reset nach BufferCleared ###");
      // The count so far is saved before the counter restarts at 0, for use once the clear has
      // been reported.
      state_.CounterBeforeClear = state_.MeasurementCounter;
      state_.MeasurementCounter = 0;
      state_.IgnoreCount = 0;
      r = ZT_Err_ReceiveBufferCleared;
    }
  }
  // Both buffer events are turned into two-byte reports, so they take the normal way through the
  // decoder. GetReportLocked sets the result back to ZT_No_Err for that purpose.
  if (r == ZT_Err_ReceiveBufferOverflow) {
    report = std::string("\x7F\x23", 2);
    LogLine(LogId, "               7F23 BufferCleared erzeugt");
  } else if (r == ZT_Err_ReceiveBufferCleared) {
    if (!report.empty()) {
      // The report read in this same step is held back and delivered by the next call, so the
      // notice of the cleared buffer comes out before it.
      ProcessStringReceived = report;
      LogLine(LogId, "ProcessString: BufferCleared - Empfangsstring aufbewahren: " + StringToHex(report));
    }
    report = std::string("\x70\x22", 2);
    LogLine(LogId, "               7022 BufferCleared erzeugt");
  }
  return r;
}

ZT_Result TSourceItem::GetReport(std::string& text, int64_t& time) {
  // While the source is being opened, closed or sent a command, the poll
  // answers "no report" at once instead of waiting for that device's I/O;
  // a close that waits for the device gets it before the next poll.
  std::unique_lock<std::mutex> lock(deviceLock_, std::defer_lock);
  // The order matters: closesWaiting_ is looked at before the lock is tried, so that polls in
  // quick succession cannot keep taking the lock ahead of a waiting close.
  if (closesWaiting_.load(std::memory_order_acquire) > 0 || !lock.try_lock()) {
    text.clear();
    time = -1;
    return ZT_No_Err;
  }
  const TZT_PollScope polling;
  return GetReportLocked(text, time);
}

// Answers with the first thing it finds: data from the application, a write failure left by the
// worker, a data file notice, the next part of a packed report, and last a new report from the
// device. The caller holds the device lock. A time of -1 means that no device time is known.
ZT_Result TSourceItem::GetReportLocked(std::string& text, int64_t& time) {
  text.clear();
  time = -1;
  ZT_Result result = ZT_No_Err;
  // Copied once per poll, so one report is decoded with one setting even if the option changes
  // meanwhile.
  state_.TimestampReport = timestampReport_.load();

  if (const auto server = Server()) {
    const std::string data = server->GetAppData();
    if (!data.empty()) {
      text = "7F40; " + BlankControlChars(data);
      LogLine(LogId, Name + ".GetReport AppData " + text);
      return ZT_No_Err;
    }
  }

  if (writeFailure_ != ZT_No_Err) {
    text = std::move(writeFailureText_);
    result = writeFailure_;
    // Resetting the code makes room for the next failure, which WorkerStep stores only when none
    // is pending.
    writeFailure_ = ZT_No_Err;
    writeFailureText_.clear();
    return result;
  }
  // A data file's writer has something to tell: a write error, lines dropped.
  if (std::string notice = TakeFileNoticeLocked(); !notice.empty()) {
    text = std::move(notice);
    return ZT_System_Err;
  }
  // A connection to be closed by the worker has nothing to read.
  if (!device_ || closeRequested_) return ZT_No_Err;
  // A connection whose recovery runs on its own thread has nothing to read.
  if (device_->Busy()) return ZT_No_Err;
  // The makers are copied only for the device kinds that need one of them.
  const TZT_DeviceType type = device_->DeviceType;
  // A closed device whose recovery goes on is still read: the reads drive it.
  const bool inUse = device_->IsInUse();
  const bool isFile = type == ZT_BinFile || type == ZT_TxtFile || type == ZT_RawFile;
  const bool needsHooks = !inUse || IsUsb(type) || isFile;
  const TSourceDeviceFactories hooks = needsHooks ? GetSourceDeviceFactories() : TSourceDeviceFactories{};
  const bool recover = !inUse && hooks.RecoverNeeded && hooks.RecoverNeeded(*device_);
  if (!inUse && !recover) return ZT_No_Err;

  bool delivered = false;  // a report was read and decoded
  // While parts of a packed report remain, the device is not read, otherwise a newer report would
  // overtake them.
  if (state_.PackCount > 0) {
    // Every measurement of a packed report reaches the data clients, in order.
    text = ProcessPackedReport(*this);
    delivered = !text.empty();
    TakeDllData(text);
  } else {
    std::string& report = pollReport_;  // keeps its storage from report to report
    try {
      result = ProcessStringLocked(report);
    } catch (const std::exception& e) {
      LogException(LogId, Name + ".GetReport ProcessString failed", e);
      result = ZT_No_Err;
      report.clear();
    }
    // These events are already in the report as 7022 or 7F23; left as errors they would go through
    // PollFailureLocked instead of the decoder.
    if (result == ZT_Err_ReceiveBufferCleared || result == ZT_Err_ReceiveBufferOverflow) result = ZT_No_Err;

    // This text is ready for the user. It skips the decoder and leaves delivered false, so the
    // file pacing and the reconnect timeout below are not touched by it.
    if (result == ZT_No_Err_Text) {
      text = report;
      TakeDllData(text);
      result = ZT_No_Err;
    } else if (type == ZT_TxtFile || type == ZT_TCP_Device) {
      if (type == ZT_TCP_Device) report = ReplaceDecimalSeparator(report, decimalSeparator_.load());
      text = report;
      TakeDllData(text);
      if (result == ZT_No_Err) ProcessTxtReport(*this, text);
      delivered = result == ZT_No_Err && !text.empty();
    } else {
      const TPollFailure failure = PollFailureLocked(result, report, type);
      if (result == ZT_No_Err) {
        if (!report.empty()) {
          if (type == ZT_Simul)
            text = ProcessDemoReport(*this, report);
          else if (type == ZT_FPGAUSB || type == ZT_FPGANet)
            text = ProcessFPGAReport(*this, report);
          else
            text = ProcessBinReport(*this, report);
          TakeDllData(text);
          delivered = true;
        }
      } else {
        text = failure.Text;
        if (!failure.Log.empty()) LogError(LogId, Name + failure.Log);
        // The text still goes to the caller in this poll, while the worker does the closing.
        if (failure.Close) RequestCloseLocked();
      }
    }
  }

  // Paces the replay of a file: after a data report the file device is told to wait for the
  // interval coded in the data header.
  if (delivered && state_.IsDataReportFlag && WaitInterval && state_.DataHeader != kNoReportHeader && device_ &&
      (type == ZT_BinFile || type == ZT_TxtFile || type == ZT_RawFile) && hooks.FileWaitInterval)
    hooks.FileWaitInterval(*device_, GetIntervalMs());
  if (FActualDevice) time = FActualDevice->FDeviceMs;
  if (text.starts_with("7015;")) {
    // The failure text is kept for the next poll, because this one has to deliver the 7015 report
    // itself.
    std::string check = CheckDataPerSecondCounter();
    if (!check.empty()) {
      LogLine(LogId, Name + ".GetReport - Fehlermeldung aufbewahren: " + check);
      ProcessStringReceived_ASCII = std::move(check);
    }
  }
  if (text.starts_with("7900;")) state_.HMVDataReceived = true;
  // The timeout has to outlast a measurement interval, or a slow counter would seem lost between
  // two reports. An interval of 10000 ms and a read timeout of 100 ms give 10100 ms.
  if (delivered && state_.ReportCode < 0x7000 && state_.DataHeader != kNoReportHeader && device_ && type == ZT_CDC &&
      hooks.SetReconnectTimeoutMs)
    hooks.SetReconnectTimeoutMs(*device_, uint32_t(GetIntervalMs()) + device_->ReadTimeoutMs);
  return result;
}

// Bits 8 to 11 of the data header are the index of the interval; a header of 0x0A35 gives index
// 10.
int32_t TSourceItem::GetIntervalMs() const { return IntervalMsTable[(state_.DataHeader >> 8) & 0x0F]; }

void TSourceItem::ResetChecks() { state_.ResetCheckCounters(); }

void TSourceItem::ResetPhaseData() {
  std::lock_guard<std::mutex> lock(deviceLock_);
  ResetPhaseDataLocked();
}

void TSourceItem::ResetPhaseDataLocked() {
  state_.ResetPhaseState();
  LogLine(LogId, Name + ".ResetPhaseData -> reset data/timestamp checks");
}

// Compares the measurements counted at a timestamp with the number that the interval allows, and
// returns a 7F22 text on a mismatch or an empty string. Short intervals expect a fixed number of
// measurements per timestamp, long ones a number of timestamps per measurement. It changes the
// counters it checks, so it should run once per timestamp report.
std::string TSourceItem::CheckDataPerSecondCounter() {
  TDecoderState& st = state_;
  // The top bit is masked off, so 0xF015 is treated as 0x7015.
  const int32_t code = st.ReportCode & 0x7FFF;
  if (!st.FirstDataReceived || !st.FirstTimestampReceived || (code != 0x7015 && code != 0x7016)) {
    LogLine(LogId, fmt::format("{}.CheckDataPerSecondCounter NO data/timestamp checks: FirstDataReceived={}, "
                               "FirstTimestampReceived={}, Header={:04X}",
                               Name, BoolText(st.FirstDataReceived), BoolText(st.FirstTimestampReceived),
                               st.ReportCode & 0xFFFF));
    return {};
  }
  if (st.DataHeader == kNoReportHeader) {
    LogLine(LogId, Name + ".CheckDataPerSecondCounter NO data/timestamp checks:  invalid DataHeader");
    return {};
  }
  const int32_t i = (st.DataHeader >> 8) & 0x0F;
  // Indexes 14 and 15 are not checked.
  if (i > 13) {
    LogLine(LogId, fmt::format("{}.CheckDataPerSecondCounter NO data/timestamp checks: interval index {}", Name, i));
    return {};
  }
  const int32_t found = st.MeasurementsAtTimestamp;
  const uint32_t count = st.TimestampCount;
  std::string failure;
  // Too many measurements mean that a timestamp between them was lost, too few that a measurement
  // was. With 10 expected, 20 found gives "Timestamp missing" and 9 found gives "Measurement
  // missing".
  const auto perStamp = [&](int32_t expected) {
    if (found != expected)
      failure = fmt::format("{} missing: expected {}, found {}", found > expected ? "Timestamp" : "Measurement",
                            expected, found);
    st.TimestampCount = 0;
  };
  if (code == 0x7016) {
    const auto time = [&] {
      // Each timestamp stands for 100 ms: a count of 5 reads 500ms, a count of 25 is given as 2.5
      // seconds.
      return count < 10 ? fmt::format("{}ms", count * 100) : FloatToStr(count / 10.0) + "s";
    };
    if (i <= 6) {
      perStamp(PeriodTable100ms[i]);
    } else {
      // Here one measurement spans several timestamps. With 5 expected, a measurement after 3
      // means that timestamps were lost; 5 timestamps without one mean that the measurement was
      // lost, and counting starts again.
      const uint32_t expected = uint32_t(TimestampsPer100msData[i]);
      if (count < expected && found > 0) {
        failure = fmt::format("Timestamp missing: {} measurements, found after {}", found, time());
      } else if (count >= expected && found != 1) {
        failure = fmt::format("Measurement missing: expected 1, found {} after {}", found, time());
        st.TimestampCount = 0;
      }
      if (found == 1) st.TimestampCount = 0;
    }
    if (!failure.empty()) LogError(LogId, Name + ".CheckDataPerSecondCounter failed: " + failure);
  } else {
    if (i <= 9) {
      perStamp(PeriodTable1s[i]);
    } else {
      const uint32_t expected = uint32_t(TimestampsPer1sData[i]);
      if (count < expected && found > 0) {
        failure = fmt::format("Timestamp missing: {} measurements found after {}s", found, count);
      } else if (count >= expected && found != 1) {
        failure = fmt::format("Measurement missing: expected 1, found {} after {}s", found, count);
        st.TimestampCount = 0;
      }
      if (found == 1) st.TimestampCount = 0;
    }
    if (!failure.empty()) LogError(LogId, "CheckDataPerSecondCounter failed: " + failure);
  }
  std::string answer = failure.empty() ? std::string() : "7F22: " + failure;
  // While this flag is set a failure is logged but not returned, so a count that began in the
  // middle of an interval raises no alarm.
  if (st.FirstCheckFlag) {
    if (st.LastTimestampCode < 0x7000) {
      st.TimestampCount = 0;
      st.MeasurementsAtTimestamp = 0;
      const int32_t t = device_ ? int32_t(device_->DeviceType) : -1;
      // A looping file keeps the flag set, so the jump from its end back to its start is not
      // reported as lost data.
      if (LoopForEver && (t == ZT_BinFile || t == ZT_TxtFile || t == ZT_RawFile)) {
        LogLine(LogId, "CheckDataPerSecondCounter: FileData with LoopForEver -> NO reset");
      } else {
        st.FirstCheckFlag = false;
        LogLine(LogId, "CheckDataPerSecondCounter reset FirstCheckFlag and counter");
      }
    }
    if (!answer.empty()) {
      LogLine(LogId, "CheckDataPerSecondCounter ignore error message");
      answer.clear();
    }
  }
  if (code == 0x7015) st.LastTimestampCode = 0x7015;
  return answer;
}

void TSourceItem::SetDecimalSeparator(char c) {
  if (c != '.' && c != ',') return;
  // Stored before waiting for the lock, so the value is in place even while the device is busy or
  // when none is open.
  decimalSeparator_ = c;
  LogLine(LogId, Name + ".SetDecimalSeparator " + std::string(1, c));
  std::lock_guard<std::mutex> lock(deviceLock_);
  if (device_) {
    device_->FormatSettings.DecimalSeparator = c;
    // The thousands separator takes the other character, so the two can never be equal.
    device_->FormatSettings.ThousandSeparator = c == ',' ? '.' : ',';
  }
}

}  // namespace qmx
