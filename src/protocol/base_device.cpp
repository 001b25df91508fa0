/*
 * Gives a device its receive and tools buffers, its last-error fields, its identity values, the
 * command pacing and the raw recording. Reads and peeks try the receive buffer first and, on a
 * blocking device without a recorded error, wait once on the receive event and try again. An
 * error, once recorded, stops that waiting and holds back queued errors until ClearLastError. The
 * pacing delay is one process-wide value behind its own lock, so a delay started through one
 * device holds for the others too. Recording hands blocks to a shared writer that is swapped under
 * binaryLock_ but opened, fed and closed outside it.
 */
#include "protocol/base_device.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "base/circular_buffer.h"
#include "base/datetime.h"
#include "base/event_thread.h"
#include "base/logger.h"
#include "base/qhr_settings.h"
#include "base/utils.h"
#include "base/window_thread.h"
#include "protocol/device_error_queue.h"

namespace qmx {

namespace {

// Upper limit for one DeviceRead or ToolsRead: a request for 1000 bytes yields at most 255, so a
// caller wanting more has to loop. Peeks are not limited by it.
constexpr uint32_t kMaxDeviceRead = 255;

// The one command delay shared by every device, read and written as a unit.
struct TCommandDelay {
  // Held over a whole check or change, since DelayMs and DelayStartTick only make sense as a pair.
  std::mutex Lock;
  // 0 means that no delay is running; DelayStartTick is then not looked at.
  uint32_t DelayMs = 0;
  TTicks DelayStartTick = 0;
};

// The function-local static is built on first use, and C++ makes that initialisation thread-safe,
// so devices on several threads reach the same finished object.
TCommandDelay& CommandDelay() {
  static TCommandDelay delay;
  return delay;
}

// Milliseconds of the wall clock, three digits, for the pacing log lines.
std::string WallClockMs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The remainder keeps only the part below one second: a count ending in 12007 ms gives 7,
  // printed as "007".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000;
  return fmt::format("{:03d}", ms);
}

}  // namespace

// The number is used as the index, so the order of the table has to follow the device type
// constants. 3 gives "ZT_Remote"; -1 or 13 lies outside the 13 entries and comes back as decimal
// text.
std::string DeviceTypeName(int32_t deviceType) {
  static const char* const names[] = {"ZT_Serial",     "ZT_HID",         "ZT_CDC",   "ZT_Remote",
                                      "ZT_BinFile",    "ZT_TxtFile",     "ZT_RawFile", "ZT_CAN_Tarvo",
                                      "ZT_TCP_Device", "ZT_TCP_Archive", "ZT_Simul", "ZT_FPGAUSB",
                                      "ZT_FPGANet"};
  if (deviceType >= 0 && deviceType < int32_t(std::size(names))) return names[deviceType];
  return std::to_string(deviceType);
}

// A number without a case gives an empty string, not the number as DeviceTypeName does.
std::string PeerTypeName(int32_t peerType) {
  switch (peerType) {
    case ZT_PeerUnknown: return "unknown";
    case ZT_PeerColdfire: return "Coldfire";
    case ZT_PeerESP: return "ESP";
    default: return {};
  }
}

std::string StartStateName(int32_t startState) {
  switch (startState) {
    case ZT_StartUnknown: return "unknown";
    case ZT_ColdStart: return "ColdStart";
    case ZT_WarmStart: return "WarmStart";
    default: return {};
  }
}

// A null event makes the device create and own one. An event passed in stays the caller's and must
// outlive the device, because the receive buffer and the waits keep using the bare pointer.
TZT_BaseDevice::TZT_BaseDevice(int32_t logId, int32_t sourceIndex, TZT_Event* event, bool resetEventOnEmpty)
    : LogId(logId), SourceIndex(sourceIndex), ResetEventOnEmpty(resetEventOnEmpty) {
  qhrSettings_ = std::make_unique<TQHRSettings>();
  InitQHRSettings(*qhrSettings_);
  if (event != nullptr) {
    ReceiveEvent = event;
  } else {
    ownEvent_ = std::make_unique<TZT_Event>(nullptr, true, false, "BaseReceiveEvent");
    ReceiveEvent = ownEvent_.get();
    OwnsEvent = true;
  }
  ReceiveBuffer = std::make_unique<TCircularBuffer>(LogId, ReceiveEvent, true);
  ReceiveBuffer->SetResetEventWhenEmpty(ResetEventOnEmpty);
  // The tools buffer gets no event, so nothing can wait for its data; ToolsRead returns at once
  // with what is there.
  ToolsBuffer = std::make_unique<TCircularBuffer>(LogId, nullptr, true);
  ToolsBuffer->SetResetEventWhenEmpty(ResetEventOnEmpty);
}

TZT_BaseDevice::~TZT_BaseDevice() {
  // Its owner may hold a lock the polls need: the close goes on without us.
  if (const auto old = TakeBinaryWriter()) {
    LogLine(LogId, "TZT_BaseDevice.StopSaveBinaryData");
    old->Close(0);
  }
  // The receive buffer was given a pointer to the event, so the buffers go first and an owned
  // event last.
  ReceiveBuffer.reset();
  ToolsBuffer.reset();
  ownEvent_.reset();
}

// ---- virtual operations -------------------------------------------------------

uint32_t TZT_BaseDevice::GetBufferAmount() { return ReceiveBuffer->Count(); }

uint32_t TZT_BaseDevice::GetBufferMaxAmount() { return ReceiveBuffer->MaxCount(); }

void TZT_BaseDevice::SetDeviceStartState(uint8_t state) {
  if (state != StartState) LogLine(LogId, "TZT_BaseDevice.SetDeviceStartState: " + StartStateName(state));
  StartState = state;
}

void TZT_BaseDevice::SetReceivedSec(int32_t count) { ReceivedSec = count; }

void TZT_BaseDevice::SetReferenceClockError(bool flag) { ReferenceClockError = flag; }

uint32_t TZT_BaseDevice::GetSerialNumberValue() { return SerialNumberValue; }

void TZT_BaseDevice::SetLowLevelLog(bool flag) {
  if (flag != LowLevelLog.load()) LogLine(LogId, std::string("TZT_BaseDevice.SetLowLevelLog ") + BoolText(flag));
  LowLevelLog = flag;
}

int32_t TZT_BaseDevice::GetPendingCmdsCount() { return 0; }

// Takes effect only while the port is closed; on an open port the call is ignored without a log
// line, so set it before opening.
void TZT_BaseDevice::SetBlockingIO(bool flag) {
  if (!IsOpen) BlockingIO = flag;
}

void TZT_BaseDevice::SetReadTimeoutMs(uint32_t ms) {
  LogLine(LogId, fmt::format("TZT_BaseDevice.SetReadTimeoutMs: {}", ms));
  ReadTimeoutMs = ms;
}

void TZT_BaseDevice::ResetDevice() {}

// Besides emptying the fields this lets blocking reads wait again and TakeQueuedError deliver
// again, as both require ZT_No_Err.
void TZT_BaseDevice::ClearLastError() {
  ErrorCode = ZT_No_Err;
  SubCode = 0;
  ErrorText.clear();
}

// Calls attempt at most twice with at most one wait between. Data already buffered is returned
// before the closed check and without waiting. An empty result can mean no data, a timeout or an
// error, so the caller has to look at ErrorCode to tell them apart.
template <class F>
std::string TZT_BaseDevice::ReadWithWait(F&& attempt) {
  std::string s = attempt();
  if (!s.empty()) return s;
  CheckDeviceClosed();
  // BlockingIO first: a device that never waits does not look at an error
  // that a command write on another thread may be setting.
  if (BlockingIO && ErrorCode == ZT_No_Err && WaitReceiveEvent()) s = attempt();
  return s;
}

std::string TZT_BaseDevice::DeviceRead(uint32_t n) {
  n = std::min(n, kMaxDeviceRead);
  // Must come before ReadWithWait: a read of nothing is always empty and would make a blocking
  // device wait for its full timeout.
  if (n == 0) return {};
  return ReadWithWait([&] {
    std::string s;
    ReceiveBuffer->ReadAnsiString(s, n);
    return s;
  });
}

std::string TZT_BaseDevice::DeviceReadAnsi(uint32_t n) { return DeviceRead(n); }

std::string TZT_BaseDevice::ToolsRead(uint32_t n) {
  n = std::min(n, kMaxDeviceRead);
  std::string s;
  if (n > 0) ToolsBuffer->ReadAnsiString(s, n);
  return s;
}

// Second half of a peek: PeekAnsi and PeekChar show the bytes, this call drops the n bytes that
// the caller has used.
bool TZT_BaseDevice::ConfirmPeekedData(uint32_t n) { return ReceiveBuffer->Skip(n); }

std::string TZT_BaseDevice::PeekAnsi(uint32_t n) {
  if (n == 0) return {};
  return ReadWithWait([&] {
    std::string s;
    ReceiveBuffer->PeekAnsiString(s, n);
    return s;
  });
}

// The byte travels as a one-character string so that ReadWithWait can tell "no data" by length. A
// zero byte therefore still counts as data. On false, c is left unchanged.
bool TZT_BaseDevice::PeekChar(uint8_t& c) {
  std::string s = ReadWithWait([&] {
    uint8_t b = 0;
    return ReceiveBuffer->PeekChar(b) ? std::string(1, char(b)) : std::string();
  });
  if (s.empty()) return false;
  c = uint8_t(s[0]);
  return true;
}

std::string TZT_BaseDevice::PeekData(uint32_t n) { return PeekAnsi(n); }

void TZT_BaseDevice::GetBufferAmounts(uint32_t& count, uint32_t& highWater) {
  ReceiveBuffer->GetCountAndMax(count, highWater);
}

bool TZT_BaseDevice::IsSameDevice(const TZT_BaseDevice* other) const { return other == this; }

// ---- connection state -----------------------------------------------------------

bool TZT_BaseDevice::IsInUse() { return IsOpen || ReceiveBuffer->Count() > 0; }

bool TZT_BaseDevice::TakeReceiveBufferCleared() { return ReceiveBuffer->TakeBufferCleared(); }

// Timeout and an abandoned event return false without touching ErrorCode, so the next read may
// wait again. Only a failed wait records a system error, and that one keeps later reads from
// waiting until ClearLastError.
bool TZT_BaseDevice::WaitReceiveEvent() {
  switch (ReceiveEvent->WaitFor(ReadTimeoutMs)) {
    case wrSignaled: return true;
    case wrTimeout: return false;
    case wrAbandoned:
      LogLine(LogId, "TZT_BaseDevice.WaitReceiveEvent: Event Abandoned");
      return false;
    default:
      SetOSError(ReceiveEvent->LastError, "WaitReceiveEvent: WaitEvent failed");
      LogError(LogId, "###################   " + ErrorText + "  #####################");
      return false;
  }
}

void TZT_BaseDevice::SetSystemError(int32_t subCode, const std::string& prefix, const std::string& text) {
  ErrorCode = ZT_System_Err;
  SubCode = subCode;
  ErrorText = SystemErrorText(subCode, prefix, text);
}

// Prefix "Open", code 5 and text "denied" give "Open: (5)=denied".
std::string TZT_BaseDevice::SystemErrorText(int32_t subCode, const std::string& prefix, const std::string& text) {
  return fmt::format("{}: ({})={}", prefix, subCode, text);
}

// The first error wins: while one is recorded the queue is not touched, and its next entry is
// taken only after ClearLastError. True means that an error has just been moved into the fields.
bool TZT_BaseDevice::TakeQueuedError(TDeviceErrorQueue& queue) {
  if (ErrorCode != ZT_No_Err) return false;
  TDeviceError e;
  if (!queue.Take(e)) return false;
  ErrorCode = e.Code;
  SubCode = e.SubCode;
  ErrorText = std::move(e.Text);
  return true;
}

// subCode has to be an operating system error number, because the text is looked up in the system
// category.
void TZT_BaseDevice::SetOSError(int32_t subCode, const std::string& prefix) {
  SetSystemError(subCode, prefix, std::system_category().message(subCode));
}

void TZT_BaseDevice::ContextTool(bool flag) {
  if (flag == ContextToolFlag) return;
  LogLine(LogId, std::string("TZT_BaseDevice.ContextTool: old=") + BoolText(ContextToolFlag) + ", new=" +
                     BoolText(flag));
  if (DeviceType == ZT_Remote) ContextChanged = true;
  // Has to be read before ClosePort, or the port would not be opened again.
  const bool wasOpen = IsOpen;
  ClosePort();
  // Changed between close and reopen, so ClosePort still sees the old mode and OpenPort the new
  // one. If the reopen fails, the new flag stays and the failure is only logged.
  ContextToolFlag = flag;
  if (wasOpen) {
    std::string error;
    if (!OpenPort(error)) LogError(LogId, "TZT_BaseDevice.ContextTool: reopen failed " + error);
  }
}

// On a change the receive buffer is emptied so that real and demo bytes do not mix in one stream;
// the tools buffer is left as it is.
void TZT_BaseDevice::SetDemoData(bool flag) {
  if (flag != DemoData) {
    LogLine(LogId, "TZT_BaseDevice.SetDemoData: Wechsel reale Daten - Demodaten, lösche Empfangspuffer");
    ReceiveBuffer->Clear();
  }
  DemoData = flag;
}

// Cuts off whatever stands before the first "COM", so a port name with a device prefix before
// COM12 gives "COM12". The search is case-sensitive, and a name without it gives an empty string.
std::string TZT_BaseDevice::GetComPortName() const {
  const auto p = PortName.find("COM");
  return p == std::string::npos ? std::string() : PortName.substr(p);
}

// ---- identity -----------------------------------------------------------------------

void TZT_BaseDevice::SetFirmwareVersionNumber(int32_t n) {
  if (n == FirmwareVersion) return;
  LogLine(LogId, fmt::format("TZT_BaseDevice.SetFirmwareVersionNumber old={}, new={}", FirmwareVersion, n));
  FirmwareVersion = n;
}

void TZT_BaseDevice::SetESPFirmwareVersion(int32_t major, int32_t minor) {
  if (major == EspMajor && minor == EspMinor) return;
  LogLine(LogId, fmt::format("TZT_BaseDevice.SetESPFirmwareVersion old={}.{} new={}.{}", EspMajor, EspMinor,
                             major, minor));
  EspMajor = major;
  EspMinor = minor;
}

void TZT_BaseDevice::SetHardFeature(uint16_t w) {
  if (w == HardFeature) return;
  LogLine(LogId, fmt::format("TZT_BaseDevice.SetHardFeature old={:04X}, new={:04X}", HardFeature, w));
  HardFeature = w;
}

void TZT_BaseDevice::SetSerialNumberValue(uint32_t v) {
  if (v != SerialNumberValue)
    LogLine(LogId, fmt::format("TZT_BaseDevice.SetSerialNumberValue old={:08X}, new={:08X}", SerialNumberValue, v));
  SerialNumberValue = v;
  // Set even when the value did not change, so a reported serial number of 0 also counts as valid.
  SerialNumberValid = true;
}

void TZT_BaseDevice::SetCFUserID(uint8_t n) {
  LogLine(LogId, fmt::format("TZT_BaseDevice.SetCFUserID old={}, new={}", CFUserID.load(), n));
  CFUserID = n;
}

// Only 1 to 4 are kept; 0, 5 or a negative number becomes 255.
void TZT_BaseDevice::SetRequestedUserID(int32_t n) { RequestedUserID = (n >= 1 && n <= 4) ? uint8_t(n) : 255; }

// Expects two digits each for year, month and day, one separator that is not checked, and a
// two-digit hex code. "220315.1A" gives year 22, month 3, day 15, code 0x1A. PeerType and
// FirmwareVersion should be set before, because they decide the type and the same text given again
// returns at once.
void TZT_BaseDevice::SetFFPGAVersion(const std::string& text) {
  if (text == FPGAVersion) return;
  // Stored before the checks, so a bad text that is reported repeatedly is logged once and not on
  // each call.
  FPGAVersion = text;
  if (text.empty()) {
    LogError(LogId, "TZT_BaseDevice.SetFFPGAVersion: empty string");
    return;
  }
  if (text == "FFFFFF.FF") {
    LogError(LogId, "TZT_BaseDevice.SetFFPGAVersion: empty FPGA");
    FPGAType = 0;
    return;
  }
  // Cleared ahead of the checks, so each early return below leaves type 0.
  FPGAType = 0;
  const std::string_view t(text);
  uint32_t year = 0, month = 0, day = 0, code = 0;
  if (t.size() < 9 || !ParseWhole(t.substr(0, 2), year) || !ParseWhole(t.substr(2, 2), month) ||
      !ParseWhole(t.substr(4, 2), day) || !ParseWhole(t.substr(7, 2), code, 16)) {
    LogError(LogId, "TZT_BaseDevice.SetFFPGAVersion: illegal FPGA version " + text);
    return;
  }
  LogLine(LogId, fmt::format("TZT_BaseDevice.SetFFPGAVersion: year={} -> {}", t.substr(0, 2), year));
  LogLine(LogId, fmt::format("TZT_BaseDevice.SetFFPGAVersion: month={} -> {}", t.substr(2, 2), month));
  LogLine(LogId, fmt::format("TZT_BaseDevice.SetFFPGAVersion: day={} -> {}", t.substr(4, 2), day));
  LogLine(LogId, fmt::format("TZT_BaseDevice.SetFFPGAVersion: code={} -> 0x{:02X}", t.substr(7, 2), code));
  const int currentYear = DecodeDateTime(NowDateTime()).year;
  if (2000 + int(year) > currentYear) {
    LogError(LogId, fmt::format("TZT_BaseDevice.SetFFPGAVersion: illegal FPGA year {}, CurrentYear={}", text,
                                currentYear));
    return;
  }
  if (month < 1 || month > 12) {
    LogError(LogId, "TZT_BaseDevice.SetFFPGAVersion: illegal FPGA month " + text);
    return;
  }
  if (day < 1 || day > 31) {
    LogError(LogId, "TZT_BaseDevice.SetFFPGAVersion: illegal FPGA day " + text);
    return;
  }
  // Type 2 needs an ESP peer, or firmware above 72 together with a year above 21. Without an ESP
  // peer, firmware 73 with year 22 gives 2, while firmware 72 with year 22 or firmware 73 with
  // year 21 gives 1.
  FPGAType = (PeerType == ZT_PeerESP || (FirmwareVersion > 72 && year > 21)) ? 2 : 1;
  LogLine(LogId, "TZT_BaseDevice.SetFFPGAVersion: FPGA type=" + FpgaVendorName(FPGAType));
}

// Takes four groups of four bytes. Three zeros followed by 0, 2, 3 or 4 stand for no user, USB,
// CAN or Serial; anything else, such as a last byte of 1, is printed as four dotted numbers. A
// wrong length clears the list.
void TZT_BaseDevice::SetUserConnected(const std::string& bytes) {
  if (bytes.size() != 16) {
    LogError(LogId, "TZT_BaseDevice.SetUserConnected invalid string " + StringToHex(bytes));
    ConnectedUsers.clear();
    return;
  }
  std::string text = "Connected: ";
  for (size_t i = 0; i < 16; i += 4) {
    // The cast makes fmt print a number; a plain char would come out as a character.
    const auto b = [&](size_t k) { return uint8_t(bytes[i + k]); };
    if (b(0) == 0 && b(1) == 0 && b(2) == 0 && b(3) == 0) {
      text += "---     ";
    } else if (b(0) == 0 && b(1) == 0 && b(2) == 0 && b(3) == 2) {
      text += "USB     ";
    } else if (b(0) == 0 && b(1) == 0 && b(2) == 0 && b(3) == 3) {
      text += "CAN     ";
    } else if (b(0) == 0 && b(1) == 0 && b(2) == 0 && b(3) == 4) {
      text += "Serial     ";
    } else {
      text += fmt::format("{}.{}.{}.{}     ", b(0), b(1), b(2), b(3));
    }
  }
  ConnectedUsers = text;
  LogLine(LogId, "TZT_BaseDevice.SetUserConnected " + text);
}

// Works only until a start state is known, so the first stamp found decides. Nothing is kept
// between calls: the marker and the four bytes after it must lie in the same block, which takes at
// least 7 bytes.
void TZT_BaseDevice::CheckTimeStampBytes(const std::string& bytes) {
  if (StartState != ZT_StartUnknown) return;
  static const std::string marker("\x08\x70\x16", 3);
  const auto p = bytes.find(marker);
  if (p == std::string::npos || bytes.size() < p + marker.size() + 4) return;
  const std::string stamp = bytes.substr(p + marker.size(), 4);
  LogLine(LogId, "TZT_BaseDevice.CheckTimeStampBytes Timestamp found " + StringToHex(stamp));
  // The explicit length 4 is needed because the literal begins with a zero byte and would
  // otherwise become an empty string. Only 00 00 00 01 means a cold start; 00 00 00 02 is already
  // a warm one.
  SetDeviceStartState(stamp == std::string("\x00\x00\x00\x01", 4) ? ZT_ColdStart : ZT_WarmStart);
}

// ---- command pacing -----------------------------------------------------------------

uint32_t TZT_BaseDevice::GetDelayNextCmdTicks() {
  TCommandDelay& d = CommandDelay();
  std::lock_guard<std::mutex> lock(d.Lock);
  return DelayRemaining();
}

void TZT_BaseDevice::SetDelayNextCmdTicks(uint32_t ms) {
  TCommandDelay& d = CommandDelay();
  std::lock_guard<std::mutex> lock(d.Lock);
  SetDelay(ms);
}

// Both run under the delay's lock.
uint32_t TZT_BaseDevice::DelayRemaining() {
  // Returns 0 when no delay runs, else the milliseconds left, but never less than 1. With a delay
  // of 500 ms and a larger cap, 200 ms elapsed gives 300, and both 499 and 500 give 1. So 1 means
  // due or overdue, and the delay keeps running until SetDelay(0) or the cap ends it.
  TCommandDelay& d = CommandDelay();
  if (d.DelayMs == 0) return 0;
  const TTicks now = GetTickCountMs();
  const TTicks e = TickDiff(d.DelayStartTick, now);
  const std::string parts = fmt::format(" now={} ms={} Device={}", now, WallClockMs(), ClassName());
  // One silent counter must not hold back the commands of every source for ever.
  if (e >= kCommandDelayCapMs) {
    LogError(LogId, fmt::format("TZT_BaseDevice.GetDelayNextCmdTicks report missing for {} ms, delay ended", e) +
                        parts);
    // A mere query can thus end the delay for the other devices too. As the cap is tested first, a
    // delay set longer than the cap also ends here.
    d.DelayMs = 0;
    return 0;
  }
  if (e < d.DelayMs) {
    const uint32_t remaining = uint32_t(d.DelayMs - e);
    LogLine(LogId, fmt::format("TZT_BaseDevice.GetDelayNextCmdTicks {}", remaining) + parts);
    return remaining;
  }
  LogLine(LogId, "TZT_BaseDevice.GetDelayNextCmdTicks report missing 1" + parts);
  return 1;
}

void TZT_BaseDevice::SetDelay(uint32_t ms) {
  TCommandDelay& d = CommandDelay();
  const TTicks now = GetTickCountMs();
  LogLine(LogId, fmt::format("TZT_BaseDevice.SetDelayNextCmdTicks {} now={} ms={} Device={}", ms, now,
                             WallClockMs(), ClassName()));
  if (ms > 0) {
    // A new delay replaces the running one and counts from now: 300 ms set while 200 ms are left
    // gives 300, not 500.
    d.DelayMs = ms;
    d.DelayStartTick = now;
  } else {
    LogLine(LogId, "TZT_BaseDevice.SetDelayNextCmdTicks delay finished Device=" + ClassName());
    d.DelayMs = 0;
  }
}

void TZT_BaseDevice::EndCommandDelayIfMissing() {
  // One unit, so that a delay another device starts in between is not ended.
  TCommandDelay& d = CommandDelay();
  // std::mutex is not recursive, so the two helpers are called here and not GetDelayNextCmdTicks
  // or SetDelayNextCmdTicks, which would lock it again.
  std::lock_guard<std::mutex> lock(d.Lock);
  if (DelayRemaining() == 1) SetDelay(0);
}

// ---- raw recording ---------------------------------------------------------------------

bool TZT_BaseDevice::SaveBinaryData(const std::string& fileName) {
  if (!RecordsBinaryData()) return false;
  // The file is opened without binaryLock_, which the reading thread takes
  // for every block; a recording that runs is stopped first.
  StopSaveBinaryData();
  std::string why;
  std::FILE* opened = OpenLockedForAppend(fileName, why);
  // The earlier recording has already been stopped, so after a failed open nothing is recorded.
  if (opened == nullptr) {
    LogError(LogId, "TZT_BaseDevice.SaveBinaryData failed to open " + fileName + ": " + why);
    return false;
  }
  // Looks at the whole path with case respected, so a folder name containing "Raw" also selects
  // raw data.
  const bool raw = fileName.find("Raw") != std::string::npos;
  auto writer = std::make_shared<TAppendFileWriter>(opened, fileName, "Binary data file", TAppendFileWriter::auBlocks,
                                                    LogId, kBinaryDataQueueBytes, binaryNotices_);
  // Normally returns null after the stop above; a writer comes back only if another thread started
  // a recording in between, and it is closed without waiting.
  if (const auto old = PutBinaryWriter(std::move(writer), raw)) old->Close(0);
  LogLine(LogId, "TZT_BaseDevice.SaveBinaryData to " + fileName + ", SaveRawData=" + BoolText(raw));
  return true;
}

// True means that a recording was running, even if its file is still being closed; false means
// there was none.
bool TZT_BaseDevice::StopSaveBinaryData() {
  const auto old = TakeBinaryWriter();
  if (!old) return false;
  LogLine(LogId, "TZT_BaseDevice.StopSaveBinaryData");
  if (!old->Close(AppendCloseWaitMs()))
    LogLine(LogId, "TZT_BaseDevice.StopSaveBinaryData: the close goes on in the background");
  return true;
}

std::shared_ptr<TAppendFileWriter> TZT_BaseDevice::TakeBinaryWriter() {
  std::lock_guard<std::mutex> lock(binaryLock_);
  // Moving leaves binaryWriter_ null, so of several threads stopping at once only one gets the
  // writer and closes it.
  return std::move(binaryWriter_);
}

std::shared_ptr<TAppendFileWriter> TZT_BaseDevice::PutBinaryWriter(std::shared_ptr<TAppendFileWriter> writer,
                                                                   bool raw) {
  std::lock_guard<std::mutex> lock(binaryLock_);
  // After the swap the parameter holds the previous writer, which the caller must close.
  // SaveRawData changes under the same lock so that it matches the new writer.
  std::swap(binaryWriter_, writer);
  SaveRawData = raw;
  return writer;
}

void TZT_BaseDevice::WriteBinaryData(const void* bytes, size_t n) {
  if (bytes == nullptr || n == 0) return;
  std::shared_ptr<TAppendFileWriter> writer;
  {
    std::lock_guard<std::mutex> lock(binaryLock_);
    // The copy keeps the writer alive while Append runs outside the lock, even if another thread
    // takes it out meanwhile. An Append may therefore still arrive after that thread has called
    // Close.
    writer = binaryWriter_;
  }
  if (writer) writer->Append(std::string_view(static_cast<const char*>(bytes), n));
}

}  // namespace qmx
