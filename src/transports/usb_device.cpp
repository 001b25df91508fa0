#include "transports/usb_device.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/circular_buffer.h"
#include "base/event_thread.h"
#include "base/logger.h"
#include "base/utils.h"
#include "transports/hid_thread.h"
#include "transports/libusb_device.h"
#include "transports/usb_enum.h"
#include "transports/usb_port.h"
#include "transports/usb_thread.h"
#include "transports/usb_thread_list.h"

namespace qmx {

namespace {

std::string InUseText(const std::string& name) {
  return "Error open Z+T device \"" + name + "\": USB device is already in use";
}

}  // namespace

// ---- construction and identity ---------------------------------------------------------------

TZT_UsbDevice::TZT_UsbDevice(int32_t logId, int32_t ownerIndex, TZT_Event* event, bool resetEventWhenEmpty)
    : TZT_BaseDevice(logId, ownerIndex, event, resetEventWhenEmpty) {}

TZT_UsbDevice::TZT_UsbDevice(int32_t logId, int32_t ownerIndex, TZT_Event* event, bool resetEventWhenEmpty,
                             const TUsbDeviceInfo& info)
    : TZT_BaseDevice(logId, ownerIndex, event, resetEventWhenEmpty) {
  DeviceType = info.DeviceType;
  PortName = info.Path;
  VID = info.VID;
  PID = info.PID;
  Serialnumber = info.SerialNumber;
  Product = info.Product;
  Manufacturer = info.Manufacturer;
  PeerType = ZT_PeerColdfire;
  const auto p = Serialnumber.find('_');
  Friendly = (p != std::string::npos && p > 0) ? Serialnumber.substr(p + 1) : std::string();
}

std::unique_ptr<TZT_UsbDevice> TZT_UsbDevice::CreateFromDevice(int32_t logId, int32_t ownerIndex, TZT_Event* event,
                                                               bool resetEventWhenEmpty, const TZT_UsbDevice& other) {
  TUsbDeviceInfo info;
  info.DeviceType = other.DeviceType;
  info.Path = other.PortName;
  info.VID = other.VID;
  info.PID = other.PID;
  info.SerialNumber = other.Serialnumber;
  info.Product = other.Product;
  info.Manufacturer = other.Manufacturer;
  return std::make_unique<TZT_UsbDevice>(logId, ownerIndex, event, resetEventWhenEmpty, info);
}

TZT_UsbDevice::~TZT_UsbDevice() {
  try {
    ClosePort();
  } catch (const std::exception& e) {
    LogException(LogId, "TZT_UsbDevice.Destroy ClosePort failed", e);
  }
  // Whatever is left: never leave a thread that refers to this object.
  ReleaseCdcThread();
  if (HidThread) HidThread->Stop(0);
  HidThread.reset();
  HidDevice.reset();
}

bool TZT_UsbDevice::IsBootloader() const {
  return PID == 4 || (PID == 0x0611 && Product.find("Bootloader") != std::string::npos);
}

std::string TZT_UsbDevice::GetDeviceName() const {
  std::string name;
  if (!Friendly.empty()) {
    name = Friendly;
  } else {
    name = !Serialnumber.empty() ? Serialnumber : (PortName.starts_with("\\\\.\\") ? PortName.substr(4) : PortName);
    name = "USB: " + name;
  }
  if (IsBootloader()) name += " (" + Product + ")";
  return name;
}

std::string TZT_UsbDevice::SerialPart() const {
  const auto p = Serialnumber.find('_');
  return (p != std::string::npos && p >= 1) ? Serialnumber.substr(0, p) : Serialnumber;
}

std::string TZT_UsbDevice::ToString() const {
  std::string s = DeviceTypeName(DeviceType) + fmt::format(": User/CF={}/{}", RequestedUserID, CFUserID.load());
  if (!Friendly.empty())
    s += ", Friendly=" + Friendly;
  else
    s += fmt::format(", VID={:04X}, PID={:04X}, Serialnumber={}, Path={}, PeerType={}", VID, PID, Serialnumber,
                     PortName, PeerTypeName(PeerType));
  if (IsOpen) s += ", PortIsOpened";
  return s;
}

std::string TZT_UsbDevice::InfoText() const {
  return GetDeviceName() + fmt::format(": User/CF={}/{}, MultiUSB={}, TooManyUsers={}", RequestedUserID,
                                       CFUserID.load(), BoolText(MultiUSB), BoolText(TooManyUsers));
}

bool TZT_UsbDevice::IsPortClosed() {
  switch (DeviceType) {
    case ZT_CDC: return !CdcThread || !CdcThread->GetUSBOpened();
    case ZT_HID: return !HidDevice;
    default: return true;
  }
}

uint32_t TZT_UsbDevice::GetSerialNumberValue() {
  const std::string part = SerialPart();
  uint32_t v = 0;
  if (part == "V1.0" || !ParseWhole(part, v, 16)) {
    LogError(LogId, "UsbDevice.GetSerialNumberValue: not a LongWord: " + part);
    return 0xFFFFFFFF;
  }
  SetSerialNumberValue(v);
  return v;
}

bool TZT_UsbDevice::IsSameDevice(const TZT_BaseDevice* other) const {
  if (other == this) return true;
  const auto* u = dynamic_cast<const TZT_UsbDevice*>(other);
  return u != nullptr && u->PortName == PortName;
}

int32_t TZT_UsbDevice::GetPendingCmdsCount() {
  int32_t n = 0;
  if (CdcThread)
    n = int32_t(CdcThread->CommandCount());
  else if (DeviceType == ZT_HID && !ContextToolFlag && HidThread)
    n = HidThread->PendingReports();
  if (n != 0) LogLine(LogId, fmt::format("UsbDevice.GetPendingCmdsCount: {}", n));
  return n;
}

void TZT_UsbDevice::SetReadTimeoutMs(uint32_t ms) {
  if (ms == ReadTimeoutMs) return;
  LogLine(LogId, fmt::format("TZT_UsbDevice.SetReadTimeoutMs: {}", ms));
  ReadTimeoutMs = ms;
  if (DeviceType == ZT_CDC && CdcThread && CdcThread->GetUSBOpened()) ApplyCdcTimeouts();
}

bool TZT_UsbDevice::ApplyCdcTimeouts() { return CdcThread && CdcThread->ApplyTimeouts(ReadTimeoutMs); }

void TZT_UsbDevice::ClearLastError() {
  TZT_BaseDevice::ClearLastError();
  recoveryLeftError_ = false;
  NotConnectedReported = false;
  OpenErrorReported = false;
}

void TZT_UsbDevice::ReleaseCdcThread() {
  if (!CdcThread) return;
  if (CdcThread->IsOwner(this) && CdcThread->DeviceCount() <= 1) {
    EndOwnThread();
  } else {
    CdcThread->RemoveDevice(this);
    CdcThread.reset();
  }
}

void TZT_UsbDevice::EndOwnThread() {
  if (!CdcThread) return;
  CdcThread->TerminateAndWait();
  for (size_t n = CdcThread->CommandCount(); n > 0; --n) CdcThread->CommandStep(true);
  CdcThread->RemoveDevice(this);
  CdcThread->CloseUSB();
  usbthreads::RemoveThread(CdcThread.get());
  CdcThread.reset();
}

// ---- flags set by the reader threads ---------------------------------------------------------------

void TZT_UsbDevice::SetBufferOverflow() {
  BufferOverflow = true;
  LogError(LogId, "TZT_UsbDevice.SetBufferOverflow");
}

void TZT_UsbDevice::SetTooManyUsers() {
  TooManyUsers = true;
  LogError(LogId, "TZT_UsbDevice.SetTooManyUsers");
}

void TZT_UsbDevice::SetMultiUSB() {
  if (MultiUSB.exchange(true)) return;
  LogLine(LogId, "TZT_UsbDevice.SetMultiUSB");
}

void TZT_UsbDevice::SetCFBufferAmount(uint32_t n) {
  CFBufferAmount = n;
  if (isReconnected) {
    LogLine(LogId, "TZT_UsbDevice.SetCFBufferAmount: clear flag reconnected");
    isReconnected = false;
    ReconnectTime = 0;
  }
}

void TZT_UsbDevice::SetReconnectFailed(bool deviceRestarted, bool bufferCleared) {
  LogError(LogId, std::string("TZT_UsbDevice.SetReconnectFailed deviceRestarted=") + BoolText(deviceRestarted) +
                      ", bufferCleared=" + BoolText(bufferCleared));
  const std::string text = deviceRestarted ? "Data lost! Device restarted" : "Data lost! Data transfer restarted";
  threadErrors_.Push({ZT_Err_Reconnected, 0, text});
  LogError(LogId, "### TZT_UsbDevice after reconnect: " + text);
  if (!bufferCleared) ReceiveBuffer->SetReceivedDataIgnored();
}

void TZT_UsbDevice::PostThreadError(int32_t subCode, const std::string& prefix, const std::string& text) {
  threadErrors_.Push({ZT_System_Err, subCode, SystemErrorText(subCode, prefix, text)});
}

bool TZT_UsbDevice::ApplyThreadError() { return TakeQueuedError(threadErrors_); }

// ---- open and close ----------------------------------------------------------------------------

bool TZT_UsbDevice::OpenPort(std::string& errorText) {
  errorText.clear();
  ClosePort();
  LogLine(LogId, "TZT_UsbDevice.OpenPort " + ToString() + (BlockingIO ? " (BlockingIO)" : ""));
  CFUserID = 255;
  CFBufferAmount = 0;
  std::string start;
  bool open = false;
  if (DeviceType == ZT_CDC) {
    open = CDCOpen(true);
    if (open) {
      readKind_ = TReadKind::Cdc;
      writeKind_ = TWriteKind::Cdc;
      OwnCommandQueue = true;
      if (ContextToolFlag)
        start = usbcmd::kToolsStart;
      else if (RequestedUserID == 255)
        start = usbcmd::kStart;
      else
        start = usbcmd::kStart + char(uint8_t(RequestedUserID - 1));
    }
  } else if (DeviceType == ZT_HID) {
    open = HIDOpen();
    if (open) {
      if (ContextToolFlag) {
        OwnCommandQueue = false;
        readKind_ = TReadKind::HidTools;
        writeKind_ = TWriteKind::HidTools;
        start = usbcmd::kToolsStart;
      } else {
        OwnCommandQueue = true;
        HIDStartThread();
        readKind_ = TReadKind::HidThread;
        writeKind_ = TWriteKind::HidThread;
        if (!IsBootloader()) start = usbcmd::kHidStart;
      }
    }
  }
  IsOpen = open;
  if (open && !start.empty()) {
    if (DeviceWrite(start)) {
      LogLine(LogId, "{" + CommandLogHex(start) + "}");
    } else {
      IsOpen = false;
      errorText = "Can not write to device";
    }
  }
  if (IsOpen) {
    LogLine(LogId, "### Device opened " + ToString() + " ###");
    return true;
  }
  if (errorText.empty()) {
    if (SubCode == 6) ErrorText = InUseText(GetDeviceName());
    errorText = ErrorText;
  }
  return false;
}

bool TZT_UsbDevice::ClosePort() {
  recovery_.Cut();
  if (!IsOpen && !RecoverNeeded) return true;
  const bool wasOpen = IsOpen;
  LogLine(LogId, "### Close Device " + ToString() + " ###");
  Closing = true;
  bool result = true;
  if (DeviceType == ZT_CDC) {
    result = CDCClose(wasOpen);
  } else if (DeviceType == ZT_HID) {
    if (!IsBootloader() && wasOpen) SendStopCmd();
    HIDCloseThread();
    result = HIDClose();
  }
  Closing = false;
  IsOpen = false;
  readKind_ = TReadKind::None;
  writeKind_ = TWriteKind::None;
  LogLine(LogId, "### Device Closed " + ToString() + ", Self=" + PointerToStr(this) + " ###");
  return result;
}

bool TZT_UsbDevice::SendStopCmd() {
  if (ContextToolFlag && !IsBootloader()) {
    if (!DeviceWrite(usbcmd::kToolsStop)) return false;
    LogLine(LogId, "{8511}");
    UsbSleep(5);
  }
  const bool ok = DeviceWrite(usbcmd::kStop);
  if (ok) LogLine(LogId, "{8560}");
  return ok;
}

bool TZT_UsbDevice::CDCOpen(bool clearBuffer) {
  LogLine(LogId, std::string("TZT_UsbDevice.CDCOpen clearBuffer=") + BoolText(clearBuffer) +
                     ", ContextTool=" + BoolText(ContextToolFlag));
  if (clearBuffer) ReceiveBuffer->Clear();
  if (ContextToolFlag && !usbthreads::Empty()) {
    ErrorCode = ZT_DLL_internalError;
    ErrorText = "No other USB connection allowed";
    return false;
  }
  CdcThread = usbthreads::GetThread(this, ContextToolFlag);
  if (!CdcThread) {
    LogError(LogId, "TZT_UsbDevice.CDCOpen Thread=nil -> TooManyUser");
    ErrorCode = ZT_TooManyUser;
    ErrorText = InUseText(GetDeviceName());
    return false;
  }
  if (CdcThread->Terminated()) {
    LogError(LogId, "TZT_UsbDevice.CDCOpen Thread.Terminated");
    if (CdcThread->IsOwner(this)) {
      LogLine(LogId, "Free CDC Thread");
      usbthreads::RemoveThread(CdcThread.get());
    } else {
      CdcThread->RemoveDevice(this);
    }
    CdcThread.reset();
    return false;
  }
  // A device joining a running reader starts clean (the owner's open cleared its own error);
  // otherwise a slave's recovery would stay failed on the interruption it is recovering from.
  if (!CdcThread->IsOwner(this)) ClearLastError();
  return ErrorCode == ZT_No_Err;
}

bool TZT_UsbDevice::CDCWrite(const std::string& command) {
  if (!CdcThread) return false;
  // A device the counter refused is told so at once instead of the command being dropped later.
  if (TooManyUsers && !command.empty() && uint8_t(command[0]) != 0xBE) {
    ErrorCode = ZT_TooManyUser;
    SubCode = 0;
    ErrorText = "UsbDevice reports too many users: command refused";
    LogError(LogId, "TZT_UsbDevice.CDCWrite TooManyUsers, Kdo abweisen: " + CommandLogHex(command));
    return false;
  }
  std::string framed(1, char(uint8_t(std::min<size_t>(command.size(), 255))));
  framed += command.substr(0, 255);
  CdcThread->AddCommand(framed, this);
  if (CdcThread->Terminated()) {
    CdcThread->CommandStep(true);
    ApplyThreadError();
    if (ErrorCode != ZT_No_Err) {
      LogError(LogId, "TZT_UsbDevice.CDCWrite after Thread terminated: " + ErrorText);
      return false;
    }
    return true;
  }
  if (ContextToolFlag) {
    // Tools context: the command goes out at once on this thread.
    if (!CdcThread->CommandStep()) {
      ApplyThreadError();
      SetSystemError(CdcThread->GetErrorCode(), CdcThread->GetErrorText(), "");
      CDCCheckThreadEnd();
      return false;
    }
    if (ApplyThreadError()) return false;
  }
  return true;
}

bool TZT_UsbDevice::CDCClose(bool sendStop) {
  const uint32_t n = 2 * (ReadTimeoutMs / 100);
  bool result = true;
  if (IsPortClosed() && !RecoverNeeded) {
    // The counter is closed already; a reader that still refers to this device lets it go.
    ReleaseCdcThread();
    return true;
  }
  if (sendStop) {
    UsbSleep(10);
    result = SendStopCmd();
  }
  const auto waitThreadEnd = [&] {
    RecoverNeeded = false;
    for (uint32_t i = n + 1; i-- > 0;) {
      if (CDCCheckThreadEnd()) break;
      LogLine(LogId, fmt::format("Thread still running, retry({}) wait...", i));
      UsbSleep(100);
    }
    if (CdcThread) {
      LogError(LogId, "TZT_UsbDevice.CDCClose: thread <> nil -> terminate");
      ReleaseCdcThread();
    }
  };
  if (MultiUSB) {
    if (sendStop) {
      for (uint32_t i = n + 1; i-- > 0 && !StopSent;) {
        LogLine(LogId, fmt::format("TZT_UsbDevice.CDCClose MultiUSB wait StopSent, retry({})", i));
        UsbSleep(100);
      }
      LogLine(LogId, "TZT_UsbDevice.CDCClose MultiUSB end procedure");
    }
    StopSent = false;
    if (CdcThread && CdcThread->RemoveDevice(this) <= 0) {
      LogLine(LogId, "TZT_UsbDevice.CDCClose MultiUSB last device -> wait CDC Thread End");
      if (ContextToolFlag) {
        LogLine(LogId, "TZT_UsbDevice.CDCClose ContextTool -> force thread.CloseUSB and terminate");
        CdcThread->CloseUSB();
        CdcThread->Terminate();
      }
      waitThreadEnd();
    } else if (CdcThread) {
      // Other users go on with the thread.
      CdcThread.reset();
    }
    return result;
  }
  LogLine(LogId, "CDCClose: Close Handle after Thread End");
  if (ContextToolFlag && CdcThread) {
    LogLine(LogId, "TZT_UsbDevice.CDCClose ContextTool -> force thread.CloseUSB and terminate");
    // The stop command still queued goes out first.
    CdcThread->CommandStep();
    CdcThread->CloseUSB();
    CdcThread->Terminate();
  }
  if (CdcThread) CdcThread->Close();
  waitThreadEnd();
  return result;
}

// ---- reading and writing -------------------------------------------------------------------------

bool TZT_UsbDevice::RecoveryOutcomeUnread() const { return recoveryLeftError_.load() && ErrorCode != ZT_No_Err; }

bool TZT_UsbDevice::PeekChar(uint8_t& c) {
  if (RecoveryOutcomeUnread()) return false;
  return TZT_BaseDevice::PeekChar(c);
}

std::string TZT_UsbDevice::DeviceRead(uint32_t n) {
  if (RecoveryOutcomeUnread()) return {};
  switch (readKind_) {
    case TReadKind::Cdc:
      if (ContextToolFlag && CdcThread) CdcThread->ReadStep();
      return TZT_BaseDevice::DeviceRead(n);
    case TReadKind::HidTools: return HIDToolsRead(n);
    default: return TZT_BaseDevice::DeviceRead(n);
  }
}

bool TZT_UsbDevice::DeviceWrite(const std::string& bytes) {
  switch (writeKind_) {
    case TWriteKind::Cdc: return CDCWrite(bytes);
    case TWriteKind::HidThread: return HidThread && HidThread->WriteCommand(bytes);
    case TWriteKind::HidTools: return HIDToolsWrite(bytes);
    default:
      if (DeviceType == ZT_CDC && CdcThread) return CDCWrite(bytes);
      ErrorCode = ZT_DeviceNotConnected;
      ErrorText = "USB device is not open";
      return false;
  }
}

std::string TZT_UsbDevice::ToolsRead(uint32_t n) {
  if (DeviceType != ZT_CDC) return DeviceRead(n);
  if (FlashReadStatus() == 1 || FlashReadStatus() == 2) {
    LogLine(LogId, "UsbDevice.ToolsRead -> ReadFlash");
    ReadFlash();
  }
  if (ContextToolFlag && CdcThread) CdcThread->ReadStep();
  return TZT_BaseDevice::ToolsRead(n);
}

// ---- check and recovery ------------------------------------------------------------------------------

bool TZT_UsbDevice::CheckDeviceClosed() {
  if (recovery_.Pending() && !recovery_.OnThread()) return false;
  ApplyThreadError();
  if (DeviceType == ZT_CDC) return CDCCheckThreadEnd();
  if (DeviceType != ZT_HID) return false;
  // In tools context there is no HID thread: the reads report their own errors.
  if (!HidThread) {
    // A recovery that ended without a reader (a failed re-open after a failed
    // resumption) goes on at every check.
    if (!RecoverNeeded || ContextToolFlag) return false;
    RequestRecovery();
    return ErrorCode == ZT_DeviceNotConnected;
  }
  if (!HidThreadSuspended()) return false;
  if (ReceivedSec != 0) {
    RequestRecovery();
    return ErrorCode == ZT_DeviceNotConnected;
  }
  ErrorCode = ZT_HardwareFault;
  ErrorText = "UsbDevice does not send measurement data: Please check measurement hardware!";
  LogError(LogId, ErrorText + " -> no recover");
  return true;
}

bool TZT_UsbDevice::CDCCheckThreadEnd() {
  ApplyThreadError();
  bool result = false;
  if (!CdcThread) {
    LogLine(LogId, "CDCCheckThreadEnd: Thread=nil");
    result = true;
    if (RecoverNeeded) RequestRecovery();
  } else if (CdcThread->Terminated()) {
    result = true;
    // The poll that finds the reader ended does not wait for the device: the
    // stop command and the close of the counter run on the recovery thread,
    // and the reads answer nothing meanwhile.
    if (!Closing && !recovery_.OnThread())
      QueueRecoveryWork([this] { CDCThreadEnded(); });
    else
      CDCThreadEnded();
  } else if (isReconnected) {
    LogLine(LogId, "CDCCheckThreadEnd isReconnected " + ErrorText);
    if (ReconnectTimeoutMs == 0) ReconnectTimeoutMs = 2 * ReadTimeoutMs;
    const TTicks since = ReconnectTime;
    if (since != 0 && TicksSince(since) > ReconnectTimeoutMs) {
      LogError(LogId, fmt::format("CDCCheckThreadEnd isReconnected timed out ({}) -> recover",
                                  ReconnectTimeoutMs.load()));
      result = true;
      RequestRecovery();
    }
  }
  if (BufferOverflow.exchange(false)) {
    ErrorCode = ZT_Err_ReceiveBufferOverflow;
    ErrorText = "UsbDevice: Receive buffer overflow, buffer cleared";
    LogError(LogId, "CDCCheckThreadEnd " + ErrorText);
  }
  return result;
}

void TZT_UsbDevice::CDCThreadEnded() {
  if (!CdcThread) return;  // a close ran before it
  {
    LogLine(LogId, "TZT_UsbDevice.CDCCheckThreadEnd: Thread terminated");
    recoveryLeftError_ = false;  // the check's own error replaces it
    const int32_t code = CdcThread->GetErrorCode();
    bool noData = false;
    if (code == TZT_UsbThread::kErrTimeout) {
      ErrorCode = ZT_WriteError;
      ErrorText = "Writing to USB device failed: timeout";
    } else {
      noData = ReceivedSec == 0;
    }
    if (!Closing && code == TZT_UsbThread::kErrTimeout) {
      LogLine(LogId, "TZT_UsbDevice.CDCCheckThreadEnd: after timeout -> send stop cmd");
      if (!SendStopCmd()) LogError(LogId, "TZT_UsbDevice.CDCCheckThreadEnd: SendStopCmd failed " + ErrorText);
      // The stop command's own failure must not hide the time-out.
      ErrorCode = ZT_WriteError;
      ErrorText = "Writing to USB device failed: timeout";
    }
    if (CdcThread->IsOwner(this)) {
      try {
        CdcThread->CloseUSB();
      } catch (const std::exception& e) {
        LogException(LogId, "TZT_UsbDevice.CDCCheckThreadEnd CloseUSB failed", e);
        SetOSError(574, e.what());
      }
      LogLine(LogId, "Free CDC Thread");
      CdcThread->RemoveDevice(this);
      CdcThread->TerminateAndWait();
      usbthreads::RemoveThread(CdcThread.get());
      CdcThread.reset();
      IsSlave = false;
    } else {
      LogLine(LogId, "TZT_UsbDevice.CDCCheckThreadEnd: SLAVE no close");
      CdcThread->RemoveDevice(this);
      CdcThread.reset();
      IsSlave = true;
    }
    if (TooManyUsers) {
      LogLine(LogId, "UsbDevice reports too many users -> no recover");
    } else if (noData) {
      ErrorCode = ZT_HardwareFault;
      ErrorText = "UsbDevice does not send measurement data: Please check measurement hardware!";
      LogError(LogId, ErrorText + " -> no recover");
    } else if (ErrorCode != ZT_WriteError && !Closing) {
      if (LastInterruptTime != 0.0 && LastInterruptTime < ReceiveBuffer->LastWriteTime()) InterruptCount = 0;
      if (InterruptCount == 0) {
        ErrorCode = ZT_Err_DataTransferInterrupted;
        ErrorText = "UsbDevice: Data transfer interrupted. Please wait...";
      }
      LastInterruptTime = NowDateTime();
      ++InterruptCount;
      LogError(LogId, fmt::format("CDCCheckThreadEnd {} ({}) ErrorCode={}", ErrorText, InterruptCount,
                                  ResultCodeName(ErrorCode)));
      IsOpen = false;
      RequestRecovery();
    }
  }
}

std::string TZT_UsbDevice::ResumeCommand() const {
  const uint32_t address = repeatAddress_.load();
  if (ContextToolFlag) return usbcmd::kToolsStart;
  if (address != 0) {
    std::string c(1, char(0x85));
    const uint8_t user = CFUserID;
    if (FirmwareVersion < 64)
      c += char(0x73);
    else
      c += char(uint8_t(0x74 + ((user >= 1 && user <= 4) ? user - 1 : 0)));
    c += LongToBytesBE(address);
    return c;
  }
  if (ReceivedSec != 0) return std::string{char(0x85), char(0x72), char(uint8_t(ReceivedSec & 0xFF))};
  if (RequestedUserID == 255) return usbcmd::kStart;
  return usbcmd::kStart + char(uint8_t(RequestedUserID - 1));
}

void TZT_UsbDevice::WakeReads() {
  if (ReceiveEvent) ReceiveEvent->SetEvent();
}

void TZT_UsbDevice::RequestRecovery() {
  if (recovery_.OnThread()) {
    RecoverFromUSBError();
    return;
  }
  QueueRecoveryWork([this] { RecoverFromUSBError(); });
}

void TZT_UsbDevice::QueueRecoveryWork(std::function<void()> work) {
  // The error the check set goes with the recovery: the read that asked sees
  // none, the first read after it sees what the recovery left, as when the
  // recovery ran inside that read. An error the last recovery left and no
  // read took yet stays for this read instead.
  const bool leftOver = recoveryLeftError_.load() && ErrorCode != ZT_No_Err;
  const ZT_Result code = ErrorCode;
  const int32_t sub = SubCode;
  const std::string text = ErrorText;
  if (!recovery_.Queue([this, leftOver, code, sub, text, work = std::move(work)] {
        if (!leftOver) {
          ErrorCode = code;
          SubCode = sub;
          ErrorText = text;
        }
        work();
        recoveryLeftError_ = ErrorCode != ZT_No_Err;
      }))
    return;
  if (!leftOver) TZT_BaseDevice::ClearLastError();
}

void TZT_UsbDevice::RecoverFromUSBError() {
  if (RecoverIsRunning) {
    LogError(LogId, "##### RecoverFromUSBError cancel: RecoverIsRunning #####");
    return;
  }
  LogLine(LogId, "##### RecoverFromUSBError     ###############");
  RecoverIsRunning = true;
  RecoverNeeded = false;
  try {
    const bool failedReconnect = isReconnected;
    if (CloseForRecovery(failedReconnect) && !recovery_.Cancelled()) {
      UsbSleep(100);
      const bool interrupted = ErrorCode == ZT_Err_DataTransferInterrupted;
      const std::string interruptedText = ErrorText;
      // A close cut the recovery: nothing is opened again.
      if (recovery_.Cancelled())
        LogLine(LogId, "RecoverFromUSBError: cut by close");
      else if (!ReopenForRecovery())
        ReopenFailed();
      else if (recovery_.Cancelled())
        MarkReopened();  // open, without resuming: the close that cut the recovery closes it
      else
        ResumeAfterReopen(failedReconnect, interrupted, interruptedText);
    }
  } catch (const std::exception& e) {
    LogException(LogId, "RecoverFromUSBError failed", e);
  }
  RecoverIsRunning = false;
  LogLine(LogId, "##### RecoverFromUSBError END ###############");
}

bool TZT_UsbDevice::CloseForRecovery(bool failedReconnect) {
  if (failedReconnect) {
    LogLine(LogId, "RecoverFromUSBError reconnect failed -> StopCmd");
    if (!SendStopCmd()) LogError(LogId, "RecoverFromUSBError reconnect failed, StopCmd failed");
    LogLine(LogId, "RecoverFromUSBError reconnect failed -> RemoveDevice");
    ReleaseCdcThread();
    // The stop command woke the HID reader: it is ended before its device goes.
    HIDCloseThread();
    HIDClose();
    return true;
  }
  if (IsSlave) return true;  // the owner of the reader closes the counter
  if (!ClosedByRecover) LogLine(LogId, "### Close Device ");
  bool closed = true;
  if (DeviceType == ZT_CDC) {
    if (CdcThread && CdcThread->GetUSBOpened()) {
      LogLine(LogId, "LibUsb ZT_CDC device reset");
      try {
        CdcThread->ResetUSB();
      } catch (const std::exception& e) {
        LogException(LogId, "LibUsb ZT_CDC device reset failed", e);
      }
    }
    closed = CDCClose(false);
  } else {
    // Only the device is closed: the reader stays parked at its gate, so
    // that a failed re-open leaves a suspended thread for the next check.
    closed = HIDClose();
  }
  ClosedByRecover = true;
  return closed;
}

bool TZT_UsbDevice::ReopenForRecovery() {
  if (IsSlave) {
    LogLine(LogId, "RecoverFromUSBError SLAVE -> CheckThread");
    return usbthreads::CheckThread(this) && CDCOpen(false);
  }
  if (DeviceType == ZT_CDC) return CDCOpen(false);
  if (!HIDOpen()) return false;
  if (!ContextToolFlag) HIDStartThread();
  return true;
}

void TZT_UsbDevice::MarkReopened() {
  ClosedByRecover = false;
  IsSlave = false;
  LogLine(LogId, "##### RecoverFromUSBError: reopened USB:" + PortName + " #####################");
  LogLine(LogId, "### Open Device ");
  IsOpen = true;
  if (DeviceType == ZT_CDC) {
    readKind_ = TReadKind::Cdc;
    writeKind_ = TWriteKind::Cdc;
  } else if (!ContextToolFlag) {
    readKind_ = TReadKind::HidThread;
    writeKind_ = TWriteKind::HidThread;
  }
}

void TZT_UsbDevice::ResumeAfterReopen(bool failedReconnect, bool interrupted, const std::string& interruptedText) {
  MarkReopened();
  std::string command;
  if (failedReconnect) {
    ErrorCode = ZT_Err_Reconnected;
    ErrorText = "Data lost! Data transfer restarted";
    LogError(LogId, "### RecoverFromUSBError after reconnect: " + ErrorText);
    ReceiveBuffer->Clear();
    const uint8_t user = CFUserID;
    command = usbcmd::kStart + char(uint8_t(user - 1));
  } else {
    command = ResumeCommand();
  }
  const ZT_Result keepCode = ErrorCode;
  const std::string keepText = ErrorText;
  if (!DeviceWrite(command)) return;
  LogLine(LogId, "{" + CommandLogHex(command) + "}");
  if (interrupted) {
    LogLine(LogId, "RecoverFromUSBError: ZT_Err_DataTransferInterrupted reassigned");
    ErrorCode = ZT_Err_DataTransferInterrupted;
    ErrorText = interruptedText;
  } else if (failedReconnect) {
    ErrorCode = keepCode;
    ErrorText = keepText;
  }
  if (repeatAddress_ == 0) {
    LogLine(LogId, "##### RecoverFromUSBError: clear receive buffer");
    ReceiveBuffer->Clear();
  }
  LogLine(LogId, "##### RecoverFromUSBError: is reconnected");
  isReconnected = true;
  ReconnectTime = GetTickCountMs();
}

void TZT_UsbDevice::ReopenFailed() {
  if (!IsSlave)
    LogError(LogId, fmt::format("RecoverFromUSBError: failed to reopen USB:{}, SystemLastError={}", PortName, SubCode));
  if (StillEnumerated() && SubCode != 2) {
    if (IsSlave) LogLine(LogId, "RecoverFromUSBError SLAVE: RecoverNeeded = True");
    RecoverNeeded = true;
    return;
  }
  MarkNotConnected();
  UsbSleep(100);
  RecoverNeeded = true;
  LogLine(LogId, "RecoverFromUSBError: RecoverNeeded = True, ErrorCode=" + ResultCodeName(ErrorCode));
}

void TZT_UsbDevice::MarkNotConnected() {
  SetSystemError(6, GetDeviceName(), std::system_category().message(6));
  ErrorCode = ZT_DeviceNotConnected;
  if (!NotConnectedReported) {
    LogError(LogId, "### " + ErrorText + " ###");
    NotConnectedReported = true;
  }
}

bool TZT_UsbDevice::StillEnumerated() {
  if (DeviceType != ZT_CDC && DeviceType != ZT_HID) return false;
  std::string error;
  try {
    TZT_LocalDeviceList list = DeviceType == ZT_CDC ? EnumerateCDCDevices(0, error) : EnumerateHIDDevices(0, error);
    return list.Contains(this);
  } catch (const std::exception& e) {
    LogException(LogId, "TZT_UsbDevice.StillEnumerated failed", e);
    return false;
  }
}

// ---- HID ------------------------------------------------------------------------------------------

bool TZT_UsbDevice::HIDOpen() {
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
    LastHidCounter = 0xFFFF;
    ClearLastError();
    return true;
  } catch (const std::exception& e) {
    HidDevice.reset();
    SetSystemError(6, "Error open Z+T device \"" + GetDeviceName() + "\": " + e.what(),
                   std::system_category().message(6));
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
      HidThread->Resume();
      return;
    }
  }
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

bool TZT_UsbDevice::HIDReadReport(std::string& report) {
  report.clear();
  uint32_t count = 0;
  if (!HIDReadOneReport(count)) return false;
  if (count > 0) {
    const std::string& b = HidInBuffer;
    const uint32_t l = b.size() > 1 ? uint8_t(b[1]) : 0;
    const size_t valid = l >= 8 ? std::min<size_t>(l - 8, b.size() > 2 ? b.size() - 2 : 0) : 0;
    std::string payloadHex = StringToHex(b.substr(std::min<size_t>(2, b.size()), valid));
    if (valid >= 60)
      payloadHex = StringToHex(b.substr(2, 16)) + " ...... " + StringToHex(b.substr(2 + valid - 16, 16));
    const std::string text =
        fmt::format("{} {} {}", count, StringToHex(b.substr(0, 2)), payloadHex) +
        (b.size() >= 129 ? " " + StringToHex(b.substr(120, 4)) + " " + StringToHex(b.substr(124, 4)) + " " +
                               StringToHex(b.substr(128, 1))
                         : std::string());
    if (!ContextToolFlag && text == LastHidReportText && LowLevelLog)
      LogLine(LogId, "################### duplicated string #####################");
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
  if (l > count - 3) {
    LogLine(LogId, fmt::format("####   HIDReadReport: read more than one report usb_len={}(0x{:02X})", l, l));
    // Bytes 1 .. count-2 of the first report, then the payload positions of the following ones.
    joined = HidInBuffer.substr(1, count - 2);
    while (joined.size() < l) {
      uint32_t more = 0;
      if (!HIDReadOneReport(more) || more < 9) return false;
      joined += HidInBuffer.substr(2, more - 11);
    }
    joined.resize(joined.size() - 8);
    LogLine(LogId, "#### counter cleared, data=" + StringToHex(joined));
    report = joined;
    report[0] = char(uint8_t(std::min<size_t>(l - 8, report.size() - 1)));
    return true;
  }
  report = HidInBuffer.substr(1, count - 10);
  const uint32_t w = GetBE32(HidInBuffer.data() + count - 9);
  const uint32_t r = GetBE32(HidInBuffer.data() + count - 5);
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
