/*
 * Connects a device with the routine that reads its reports and the one that handles its commands,
 * both looked up in process-wide tables by kind. GetReport runs the reading routine, or a command
 * turn while ReadyForReport is false. SendCommand writes at once when no delay is due and nothing
 * is queued, otherwise it appends to a queue emptied by a separate writer or by the command turns.
 * The write lock keeps commands in order and ties a device error to its write; a second lock
 * guards the queue. Time stamps and measurements seen in the reports advance the device time.
 */
#include "protocol/report_device.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>

#include "base/logger.h"
#include "base/report_frame.h"
#include "base/utils.h"

namespace qmx {

namespace {

constexpr size_t kReportRoutines = size_t(TZT_ReportRoutine::Count);
constexpr size_t kCommandRoutines = size_t(TZT_CommandRoutine::Count);
// The initializer of the command table goes by position, so a new routine needs an entry there;
// without one its slot would silently be null.
static_assert(kCommandRoutines == 5, "command routine table below lists every routine");

ZT_Result BuiltinBaseProcessCommand(TZT_ReportDevice& rd, std::string& e) { return rd.BaseProcessCommand(e); }
ZT_Result BuiltinFileProcessCommand(TZT_ReportDevice& rd, std::string& e) { return rd.FileProcessCommand(e); }
ZT_Result BuiltinNoCommandProcess(TZT_ReportDevice& rd, std::string& e) { return rd.NoCommandProcess(e); }

std::array<std::atomic<TZT_GetReportFunc>, kReportRoutines>& ReportRoutines() {
  // A local static is set up on first use, so routines can be registered during static
  // initialization. The atomic entries let a routine be replaced while readers look it up.
  static std::array<std::atomic<TZT_GetReportFunc>, kReportRoutines> table{};
  return table;
}

std::array<std::atomic<TZT_ProcessCommandFunc>, kCommandRoutines>& CommandRoutines() {
  // The slots without a built-in routine are None and Serial; the serial one has to be registered
  // before a queued serial command can be written.
  static std::array<std::atomic<TZT_ProcessCommandFunc>, kCommandRoutines> table{
      nullptr, &BuiltinBaseProcessCommand, nullptr, &BuiltinFileProcessCommand, &BuiltinNoCommandProcess};
  return table;
}

std::atomic<TZT_Check7902Func>& Check7902Hook() {
  static std::atomic<TZT_Check7902Func> hook{nullptr};
  return hook;
}

bool IsVersionCommand(const std::string& cmd) {
  // Exactly one byte counts: a longer command that starts with 0x01 is not a version command.
  return cmd.size() == 1 && (uint8_t(cmd[0]) == 0x01 || uint8_t(cmd[0]) == 0x81);
}

}  // namespace

// ---- routine tables ----------------------------------------------------------------------

void RegisterReportRoutine(TZT_ReportRoutine which, TZT_GetReportFunc func) {
  const size_t i = size_t(which);
  if (which == TZT_ReportRoutine::None || i >= kReportRoutines) return;
  ReportRoutines()[i] = func;
}

void RegisterCommandRoutine(TZT_CommandRoutine which, TZT_ProcessCommandFunc func) {
  const size_t i = size_t(which);
  if (which == TZT_CommandRoutine::None || i >= kCommandRoutines) return;
  // Null restores the built-in routine. Serial has none, so its slot becomes null and
  // ProcessCommand then drops queued commands.
  if (func == nullptr) {
    if (which == TZT_CommandRoutine::Base) func = &BuiltinBaseProcessCommand;
    if (which == TZT_CommandRoutine::File) func = &BuiltinFileProcessCommand;
    if (which == TZT_CommandRoutine::NoCommand) func = &BuiltinNoCommandProcess;
  }
  CommandRoutines()[i] = func;
}

TZT_GetReportFunc GetRegisteredReportRoutine(TZT_ReportRoutine which) {
  const size_t i = size_t(which);
  return i < kReportRoutines ? ReportRoutines()[i].load() : nullptr;
}

TZT_ProcessCommandFunc GetRegisteredCommandRoutine(TZT_CommandRoutine which) {
  const size_t i = size_t(which);
  return i < kCommandRoutines ? CommandRoutines()[i].load() : nullptr;
}

void SetCheck7902Hook(TZT_Check7902Func func) { Check7902Hook() = func; }

std::string RunCheck7902(TZT_BaseDevice& device, const std::string& payload) {
  // The hook is loaded once into a local, so that resetting it on another thread cannot put a null
  // between the test and the call.
  if (TZT_Check7902Func f = Check7902Hook().load()) return f(device, payload);
  return device.Check7902Report(payload);
}

TZT_ReportRoutine DefaultReportRoutine(TZT_DeviceType type, TZT_PeerType peer) {
  switch (type) {
    case ZT_Serial: return TZT_ReportRoutine::Serial;
    case ZT_HID:
    case ZT_CDC:
    // The peer type matters just for these three connections; the other kinds have one fixed
    // reading routine.
    case ZT_Remote: return peer == ZT_PeerESP ? TZT_ReportRoutine::ESP : TZT_ReportRoutine::USB;
    case ZT_BinFile: return TZT_ReportRoutine::FileBin;
    case ZT_TxtFile: return TZT_ReportRoutine::FileText;
    case ZT_TCP_Device: return TZT_ReportRoutine::TCP;
    case ZT_TCP_Archive: return TZT_ReportRoutine::TCPArchive;
    case ZT_Simul: return TZT_ReportRoutine::Demo;
    default: return TZT_ReportRoutine::None;
  }
}

TZT_CommandRoutine DefaultCommandRoutine(TZT_DeviceType type) {
  switch (type) {
    case ZT_Serial: return TZT_CommandRoutine::Serial;
    case ZT_HID:
    case ZT_CDC:
    case ZT_Remote:
    case ZT_TCP_Device:
    case ZT_TCP_Archive: return TZT_CommandRoutine::Base;
    case ZT_BinFile:
    case ZT_TxtFile: return TZT_CommandRoutine::File;
    case ZT_Simul: return TZT_CommandRoutine::NoCommand;
    default: return TZT_CommandRoutine::None;
  }
}

std::string ReportRoutineName(TZT_ReportRoutine which) {
  switch (which) {
    case TZT_ReportRoutine::Serial: return "SerialGetReport";
    case TZT_ReportRoutine::USB: return "USBGetReport";
    case TZT_ReportRoutine::ESP: return "GetESPReport";
    case TZT_ReportRoutine::FileBin: return "FileGetBinReport";
    case TZT_ReportRoutine::FileText: return "FileGetTextReport";
    case TZT_ReportRoutine::TCP: return "TCPGetReport";
    case TZT_ReportRoutine::TCPArchive: return "TCPArchiveGetReport";
    case TZT_ReportRoutine::Demo: return "DemoGetReport";
    default: return "none";
  }
}

// ---- reader --------------------------------------------------------------------------------

TZT_ReportDevice::TZT_ReportDevice(TZT_BaseDevice* device) : FDevice(device) {
  // Must come before the lines below, which read the device's index, log id and types.
  if (device == nullptr) throw std::invalid_argument("TZT_ReportDevice: no device");
  Name = fmt::format("TZT_ReportDevice[{}]", device->SourceIndex);
  LogId = device->LogId;
  FGetReport = DefaultReportRoutine(device->DeviceType, device->PeerType);
  FProcessCommand = DefaultCommandRoutine(device->DeviceType);
  const TZT_DeviceType t = device->DeviceType;
  // These connections start with the flag that CheckDeviceError sets after a receive buffer
  // overflow or a reconnection.
  IgnoreNextFormatError = t == ZT_HID || t == ZT_CDC || t == ZT_Remote;
}

TZT_ReportDevice::~TZT_ReportDevice() {
  // The device must not call back into a reader that is gone.
  FDevice->ForgetQHRReader(this);
}

ZT_Result TZT_ReportDevice::GetReport(std::string& report) {
  report.clear();
  if (!ReadyForReport) {
    std::string errorText;
    // The choice depends on the reading routine because a real counter can be switched to demo
    // data while its own command routine stays set.
    const ZT_Result r = FGetReport == TZT_ReportRoutine::Demo ? NoCommandProcess(errorText)
                                                               : ProcessCommand(errorText);
    // A command turn delivers no report: the string carries the error text, or is empty on
    // success. Callers must accept an empty report with ZT_No_Err as "nothing yet".
    report = errorText;
    return r;
  }
  ZT_Result r = RunReportRoutine(FGetReport, report);
  // A format error that is to be ignored looks to the caller like a call that received nothing.
  if (r == ZT_Err_BadFormatIgnore) {
    r = ZT_No_Err;
    report.clear();
  }
  return r;
}

ZT_Result TZT_ReportDevice::RunReportRoutine(TZT_ReportRoutine which, std::string& report) {
  if (TZT_GetReportFunc f = GetRegisteredReportRoutine(which)) return f(*this, report);
  // A kind without a reading routine delivers nothing; queued commands still get their turn.
  report.clear();
  CommandTurn();
  return ZT_No_Err;
}

ZT_Result TZT_ReportDevice::SwitchReportRoutine(TZT_ReportRoutine which, const std::string& logText,
                                                std::string& report) {
  // The new routine stays installed for later calls and also runs at once, so the request that
  // caused the switch still gets its answer.
  FGetReport = which;
  LogLine(LogId, Name + logText);
  return RunReportRoutine(which, report);
}

void TZT_ReportDevice::SetReportRoutine(TZT_ReportRoutine which) { FGetReport = which; }

void TZT_ReportDevice::SetCommandRoutine(TZT_CommandRoutine which) { FProcessCommand = which; }

void TZT_ReportDevice::CommandTurn() {
  if (CmdListEmpty()) return;
  // With a command writer the reading side just wakes it. Otherwise clearing ReadyForReport makes
  // the next GetReport a command turn in place of a read.
  if (QueuedCommandsToWriter())
    wakeWriter_();  // e.g. commands queued before the device took them at once
  else
    ReadyForReport = false;
}

// ---- the command writer ------------------------------------------------------------------------

namespace {
// One flag per thread, so polling on one thread does not change how SendCommand acts on another.
thread_local bool tPolling = false;
}  // namespace

// The previous value is kept so that scopes can nest: when an inner one ends, the thread still
// counts as polling. A scope must end on the thread that began it.
TZT_PollScope::TZT_PollScope() : outer_(tPolling) { tPolling = true; }
TZT_PollScope::~TZT_PollScope() { tPolling = outer_; }
bool TZT_PollScope::Active() { return tPolling; }

void TZT_ReportDevice::SetQueuedCommandWriter(std::function<void()> wake) { wakeWriter_ = std::move(wake); }

bool TZT_ReportDevice::QueuedCommandsToWriter() const {
  // Evaluated on each call, because the routines can change: after a switch to demo data, queued
  // commands go back to the turns in GetReport.
  return wakeWriter_ && FDevice->OwnCommandQueue && FProcessCommand == TZT_CommandRoutine::Base &&
         FGetReport != TZT_ReportRoutine::Demo;
}

int32_t TZT_ReportDevice::WriteQueuedCommand(ZT_Result& result, std::string& errorText) {
  result = ZT_No_Err;
  errorText.clear();
  // The return value tells the writer what to do next: kWriterIdle means sleep until woken, 0
  // means call again at once, and a positive number is the time to wait.
  if (!QueuedCommandsToWriter() || CmdListEmpty()) return kWriterIdle;
  const uint32_t delay = FDevice->GetDelayNextCmdTicks();
  if (delay != 0) {
    LogLine(LogId, fmt::format("{}.WriteQueuedCommand: delay cmd for {}", Name, delay));
    // A long delay is cut to the cap, so the writer comes back and asks for the remaining delay
    // again.
    return int32_t(std::min<uint32_t>(delay, kCommandDelayCapMs));
  }
  // The lock is taken before the command leaves the queue. Otherwise SendCommand could find the
  // queue empty in between and write a newer command first.
  std::lock_guard<std::recursive_mutex> writing(writeLock_);
  std::string cmd;
  if (!CmdListTakeFirst(cmd)) return kWriterIdle;
  // The command has already left the queue, so a failed write is reported and not repeated.
  result = WriteCommand(cmd, ".WriteQueuedCommand", errorText);
  return CmdListEmpty() ? kWriterIdle : 0;
}

ZT_Result TZT_ReportDevice::ProcessCommand(std::string& errorText) {
  errorText.clear();
  if (TZT_ProcessCommandFunc f = GetRegisteredCommandRoutine(FProcessCommand)) return f(*this, errorText);
  // No command routine for this kind: a queued command cannot be written.
  std::string cmd;
  if (CmdListTakeFirst(cmd)) LogError(LogId, Name + ".ProcessCommand: no command routine, drop " + CommandLogHex(cmd));
  // Without this GetReport would keep making command turns and read no more reports.
  ReadyForReport = true;
  return ZT_No_Err;
}

// ---- command queue --------------------------------------------------------------------------

size_t TZT_ReportDevice::CmdListCount() const {
  std::lock_guard<std::mutex> lock(cmdLock_);
  return FCmdList.size();
}

void TZT_ReportDevice::CmdListAppend(const std::string& command) {
  std::lock_guard<std::mutex> lock(cmdLock_);
  FCmdList.push_back(command);
  // The atomic copy of the size is stored while the lock is held, so its values follow the order
  // of the queue's changes.
  cmdCount_.store(FCmdList.size(), std::memory_order_release);
}

bool TZT_ReportDevice::CmdListTakeFirst(std::string& command) {
  std::lock_guard<std::mutex> lock(cmdLock_);
  if (FCmdList.empty()) return false;
  command = std::move(FCmdList.front());
  FCmdList.pop_front();
  cmdCount_.store(FCmdList.size(), std::memory_order_release);
  return true;
}

bool TZT_ReportDevice::CmdListPeekFirst(std::string& command) const {
  std::lock_guard<std::mutex> lock(cmdLock_);
  if (FCmdList.empty()) return false;
  // Hands out a copy; another thread may take the command from the queue as soon as the lock is
  // released.
  command = FCmdList.front();
  return true;
}

void TZT_ReportDevice::CmdListClear() {
  std::lock_guard<std::mutex> lock(cmdLock_);
  FCmdList.clear();
  cmdCount_.store(0, std::memory_order_release);
}

ZT_Result TZT_ReportDevice::SendCommand(std::string& command) {
  try {
    ZT_Result r = ZT_No_Err;
    const uint32_t delay = FDevice->GetDelayNextCmdTicks();
    const bool toWriter = QueuedCommandsToWriter();
    bool written = false;
    // A polling thread leaves the write to the writer, if there is one, so that reading is not
    // held up by it. A due delay, or a device without its own command queue, also leads to the
    // queue.
    if (delay == 0 && FDevice->OwnCommandQueue && !(toWriter && TZT_PollScope::Active())) {
      std::lock_guard<std::recursive_mutex> lock(writeLock_);
      // Tested under the write lock: if older commands are waiting, this one must line up behind
      // them.
      if (CmdListEmpty()) {
        LogLine(LogId, Name + ".SendCommand: " + CommandLogHex(command));
        // On failure the argument is also the output: CheckDeviceError replaces the command with
        // the device's error text. The command counts as written and is not queued for another
        // try.
        if (!FDevice->DeviceWrite(command)) r = CheckDeviceError(command);
        written = true;
      }
    }
    if (!written) {
      CmdListAppend(command);
      if (delay != 0) {
        LogLine(LogId, fmt::format("{}.SendCommand: delay cmd for {} -> add to CmdList={}", Name, delay,
                                   CommandLogHex(command)));
      } else {
        LogLine(LogId, Name + ".SendCommand: add to CmdList=" + CommandLogHex(command));
      }
      // Waking comes after the append, so the writer finds the command when it looks.
      if (toWriter) wakeWriter_();
    }
    // The result is tested first because after an error the string may hold an error text. A
    // version command that is merely queued resets VersionReceived too.
    if (r == ZT_No_Err && IsVersionCommand(command)) {
      LogLine(LogId, Name + ".SendCommand: version command");
      VersionReceived = false;
    }
    return r;
  } catch (const std::exception& e) {
    LogException(LogId, Name + ".SendCommand failed", e);
    throw;
  }
}

ZT_Result TZT_ReportDevice::ReportDeviceError(std::string& report, std::string_view where) {
  std::string text;
  const ZT_Result r = CheckDeviceError(text);
  if (r != ZT_No_Err) {
    // The caller's text has to end with an opening bracket, since the closing one is added here.
    LogError(LogId, Name + std::string(where) + ResultCodeName(r) + ")=" + text);
    report = text;
  }
  return r;
}

ZT_Result TZT_ReportDevice::CheckDeviceError(std::string& text) {
  try {
    // While another thread writes a command, the error belongs to that write;
    // the reading side does not wait for it (a write may take long). While
    // the connection recovers on its own thread, that thread sets the error.
    std::unique_lock<std::recursive_mutex> lock(writeLock_, std::try_to_lock);
    // The mutex is recursive, so a thread that is inside its own write gets the lock again and can
    // fetch the error of that write.
    if (!lock.owns_lock() || FDevice->RecoveryRunning()) return ZT_No_Err;
    const ZT_Result r = FDevice->ErrorCode;
    if (r == ZT_No_Err) return ZT_No_Err;
    // The text is copied before the device's error is cleared. Each error is thus handed out once,
    // and a second call returns ZT_No_Err.
    text = FDevice->ErrorText;
    FDevice->ClearLastError();
    if (r == ZT_Err_ReceiveBufferOverflow || r == ZT_Err_Reconnected) IgnoreNextFormatError = true;
    return r;
  } catch (const std::exception& e) {
    LogException(LogId, Name + ".CheckDeviceError", e);
    throw;
  }
}

// ---- command routines -------------------------------------------------------------------------

ZT_Result TZT_ReportDevice::BaseProcessCommand(std::string& errorText) {
  errorText.clear();
  ZT_Result r = ZT_No_Err;
  const uint32_t delay = FDevice->GetDelayNextCmdTicks();
  std::string cmd;
  if (delay != 0) {
    LogLine(LogId, fmt::format("{}.BaseProcessCommand: delay cmd for {}", Name, delay));
    // The command stays queued and reading goes on during the delay; a later command turn tries
    // again.
    ReadyForReport = true;
    return r;
  }
  // A command being written at once by another thread was sent before the
  // queued ones: they wait for the next turn, and this thread does not wait.
  std::unique_lock<std::recursive_mutex> writing(writeLock_, std::try_to_lock);
  // The order of the two tests matters: taking the command without owning the lock would remove it
  // unwritten.
  if (writing.owns_lock() && CmdListTakeFirst(cmd)) r = WriteCommand(cmd, ".BaseProcessCommand", errorText);
  ReadyForReport = true;
  return r;
}

// Both callers hold the write lock, which keeps other writes out between DeviceWrite and the error
// check.
ZT_Result TZT_ReportDevice::WriteCommand(const std::string& cmd, std::string_view routine, std::string& errorText) {
  const std::string hex = CommandLogHex(cmd);
  LogLine(LogId, fmt::format("{}{}: cmd={} now={}", Name, routine, hex, GetTickCountMs()));
  if (FDevice->DeviceWrite(cmd)) {
    // The doubled braces print as single ones, so a successful write leaves the mark {cs...} with
    // the command's bytes in the log.
    LogLine(LogId, fmt::format("{}{} {{cs{}}}", Name, routine, hex));
    return ZT_No_Err;
  }
  const ZT_Result r = CheckDeviceError(errorText);
  LogError(LogId, fmt::format("{}{}: {} failed({})={}", Name, routine, hex, ResultCodeName(r), errorText));
  return r;
}

ZT_Result TZT_ReportDevice::NoCommandProcess(std::string& errorText) {
  // The simulator does take commands, so it goes through the normal write path.
  if (FDevice->DeviceType == ZT_Simul) return BaseProcessCommand(errorText);
  // A real counter shown as demo data takes no commands; the command is
  // dropped so that its error is reported once.
  std::string cmd;
  if (CmdListTakeFirst(cmd)) LogError(LogId, Name + ".NoCommandProcess: drop " + CommandLogHex(cmd));
  ReadyForReport = true;
  // The error is returned whether or not a command was dropped; with ReadyForReport set, the next
  // GetReport reads again.
  errorText = "Commands not supported";
  return ZT_DLL_internalError;
}

ZT_Result TZT_ReportDevice::FileProcessCommand(std::string& errorText) {
  std::string cmd;
  // Unlike NoCommandProcess, a command to a recorded file is dropped without an error.
  if (CmdListTakeFirst(cmd)) LogLine(LogId, Name + ".FileProcessCommand: ignore " + CommandLogHex(cmd));
  ReadyForReport = true;
  errorText.clear();
  return ZT_No_Err;
}

// ---- device time ----------------------------------------------------------------------------------

void TZT_ReportDevice::CheckTimestamps(const std::string& report, size_t position) {
  // The position counts from 1, and 0 also means the start. Two bytes are needed for the code and
  // six for a time stamp; shorter reports change nothing.
  const size_t p = position == 0 ? 0 : position - 1;
  if (report.size() < p + 2) return;
  const uint32_t w = GetBE16(report.data() + p) & 0x7FFFu;
  const bool lowLevel = FDevice->LowLevelLog.load();
  if (w == 0x7016 || w == 0x7015) {
    if (report.size() < p + 6) return;
    const uint32_t c = GetBE32(report.data() + p + 2);
    // Both stamps are brought to units of 100 ms: a 7015 stamp of 123 gives 1230 and a device time
    // of 123000 ms. The product is formed in 64 bits, as large counts would overflow 32.
    Count100ms = w == 0x7016 ? c : c * 10;
    FDeviceMs = int64_t(Count100ms) * 100;
    MeasurementCount = 0;
    if (lowLevel) {
      if (LogIsWriting(LogId)) {
        fmt::memory_buffer line;
        fmt::format_to(std::back_inserter(line), "{}.CheckTimestamps 7016={} FDeviceMs={}", Name, Count100ms,
                       IntToStrGrouped(FDeviceMs, '.'));
        LogLine(LogId, std::string_view(line.data(), line.size()));
      } else {
        LogRecord(LogId, "{}.CheckTimestamps 7016={} FDeviceMs={}", Name, Count100ms, FDeviceMs);
      }
    }
  } else if (w < 0x7000 && FDeviceMs != -1) {
    const int32_t ms = IntervalMsTable[(w & 0x0F00) >> 8];
    // The first measurement after a stamp has the stamp's time, and each later one adds an
    // interval. After a stamp of 5000 ms, measurements of 100 ms lie at 5000, 5100 and 5200.
    if (MeasurementCount > 0) FDeviceMs += ms;
    ++MeasurementCount;
    LastMeasurementMs = ms;
    if (lowLevel && LogIsWriting(LogId)) {
      // A line per measurement, only for the file: formatted on the stack.
      fmt::memory_buffer line;
      fmt::format_to(std::back_inserter(line), "{}.CheckTimestamps Measurement ms={} FDeviceMs={}", Name, ms,
                     IntToStrGrouped(FDeviceMs, '.'));
      LogLine(LogId, std::string_view(line.data(), line.size()));
    }
  }
}

void TZT_ReportDevice::CarryLostMeasurements(uint32_t measurements) {
  // Zero must return here, since the subtraction below would wrap around. Three lost measurements
  // of 100 ms right after a stamp at 5000 move the time to 5200, and the next one received lands
  // on 5300.
  if (FDeviceMs == -1 || LastMeasurementMs <= 0 || measurements == 0) return;
  // The first measurement after a time stamp has the stamp's time.
  FDeviceMs += int64_t(MeasurementCount > 0 ? measurements : measurements - 1) * LastMeasurementMs;
  // The cap keeps the conversion to a signed number from turning negative.
  MeasurementCount += int32_t(std::min<uint32_t>(measurements, INT32_MAX / 2));
  LogLine(LogId, fmt::format("{}.CarryLostMeasurements {} FDeviceMs={}", Name, measurements, FDeviceMs));
}

void TZT_ReportDevice::ReSync() {
  LogLine(LogId, Name + ".ReSync");
  // Text lines never advance the device time, so there it stays unknown.
  if (FGetReport == TZT_ReportRoutine::FileText || FGetReport == TZT_ReportRoutine::TCP) return;
  // Zero also replaces the unknown value -1, so measurements advance the time from here even
  // before the next time stamp.
  FDeviceMs = 0;
}

bool TZT_ReportDevice::TakeBufferCleared() {
  // Reading the flag resets it, so one clear is reported to a single caller.
  const bool b = BufferCleared;
  BufferCleared = false;
  return b;
}

// Bit 1 must be set and bit 0 clear: a feature value of 2 gives true, 3 gives false.
bool TZT_ReportDevice::IsHMVonly() const { return (HardFeature & 0x0002) != 0 && (HardFeature & 0x0001) == 0; }

ZT_Result TZT_ReportDevice::WriteErrorCode() const {
  // An interrupted transfer keeps its own code and any other cause becomes the general write
  // error. The device's error is left in place for CheckDeviceError.
  return FDevice->ErrorCode == ZT_Err_DataTransferInterrupted ? ZT_Err_DataTransferInterrupted : ZT_WriteError;
}

}  // namespace qmx
