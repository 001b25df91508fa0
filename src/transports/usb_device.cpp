/*
 * Runs the connection to a counter attached by USB, from deriving its identity out of the
 * enumeration data to opening, commanding, reading and closing it. OpenPort picks the CDC or HID
 * path and sets readKind_ and writeKind_, and DeviceRead and DeviceWrite then dispatch on these,
 * so the kinds must be set before the start command is written. A CDC reader may be shared by
 * several devices, so closing has to tell whether this device is the last one on it. Errors met on
 * a reader thread are queued in threadErrors_ and reach the error fields only through
 * ApplyThreadError.
 */
#include "transports/usb_device.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/circular_buffer.h"
#include "base/event_thread.h"
#include "base/logger.h"
#include "base/string_restrict_warning.h"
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

// Takes the identity from the enumeration; nothing is opened here. PortName receives the
// enumeration path, which IsSameDevice later compares.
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
  // The serial number may carry a friendly name after its first underscore: "1A2B_Lab" gives
  // Friendly "Lab", while SerialPart returns "1A2B". An underscore in first place does not count
  // as a separator, so "_Lab" leaves Friendly empty and SerialPart returns the whole text.
  const auto p = Serialnumber.find('_');
  Friendly = (p != std::string::npos && p > 0) ? Serialnumber.substr(p + 1) : std::string();
}

// Copies only the identity, by way of the info constructor, which derives Friendly again. The
// reader, the open state and the requested user ID are not taken over, so the new device starts
// closed and has to be opened on its own.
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
  // An exception that leaves a destructor ends the program, so a failed close is only logged and
  // the cleanup below still runs.
  try {
    ClosePort();
  } catch (const std::exception& e) {
    LogException(LogId, "TZT_UsbDevice.Destroy ClosePort failed", e);
  }
  // Whatever is left: never leave a thread that refers to this object.
  ReleaseCdcThread();
  // The report thread is stopped and destroyed before HidDevice, so that it cannot outlive the
  // device object it works with.
  if (HidThread) HidThread->Stop(0);
  HidThread.reset();
  HidDevice.reset();
}

// PID 0x0611 alone does not decide it: the product text must contain "Bootloader" as well. PID 4
// is enough by itself. OpenPort and ClosePort rely on this to leave out the HID start and stop
// commands.
bool TZT_UsbDevice::IsBootloader() const {
  return PID == 4 || (PID == 0x0611 && Product.find("Bootloader") != std::string::npos);
}

// The friendly name wins and stands without a prefix. Otherwise the serial number, or failing that
// the path, is shown after "USB: "; a path \\.\COM3 loses its first four characters and becomes
// "USB: COM3".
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

// Judged by the handles and not by IsOpen: a CDC counter counts as closed when its reader has lost
// the USB connection, even while this object is still marked open.
bool TZT_UsbDevice::IsPortClosed() {
  switch (DeviceType) {
    case ZT_CDC: return !CdcThread || !CdcThread->GetUSBOpened();
    case ZT_HID: return !HidDevice;
    default: return true;
  }
}

// Reads the part before the underscore as a hexadecimal number: "0012_Lab" gives "0012", thus 18.
// Text that does not parse as a whole returns 0xFFFFFFFF and leaves the stored value unchanged.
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

// Two objects are the same device when their paths are equal; the serial number is not compared. A
// device that is not a USB device never matches.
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

// Takes effect at once on an open CDC counter. The value also sets how long CDCClose waits for the
// reader to end.
void TZT_UsbDevice::SetReadTimeoutMs(uint32_t ms) {
  if (ms == ReadTimeoutMs) return;
  LogLine(LogId, fmt::format("TZT_UsbDevice.SetReadTimeoutMs: {}", ms));
  ReadTimeoutMs = ms;
  if (DeviceType == ZT_CDC && CdcThread && CdcThread->GetUSBOpened()) ApplyCdcTimeouts();
}

bool TZT_UsbDevice::ApplyCdcTimeouts() { return CdcThread && CdcThread->ApplyTimeouts(ReadTimeoutMs); }

// Dropping recoveryLeftError_ is what lets PeekChar and DeviceRead give data again after a
// recovery that ended with an error.
void TZT_UsbDevice::ClearLastError() {
  TZT_BaseDevice::ClearLastError();
  recoveryLeftError_ = false;
  NotConnectedReported = false;
  OpenErrorReported = false;
}

void TZT_UsbDevice::ReleaseCdcThread() {
  if (!CdcThread) return;
  // Both conditions are needed: an owner whose reader still serves other devices only takes itself
  // off the list, so that their data go on.
  if (CdcThread->IsOwner(this) && CdcThread->DeviceCount() <= 1) {
    EndOwnThread();
  } else {
    CdcThread->RemoveDevice(this);
    CdcThread.reset();
  }
}

void TZT_UsbDevice::EndOwnThread() {
  if (!CdcThread) return;
  // The join comes first, so that the commands left are stepped by this thread alone. Their number
  // is taken once before the loop, which therefore ends even if a step fails to remove its
  // command. The counter is closed only after that, or a queued stop command could not go out.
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
  // The exchange makes repeated calls silent: only the change from false to true is logged.
  if (MultiUSB.exchange(true)) return;
  LogLine(LogId, "TZT_UsbDevice.SetMultiUSB");
}

void TZT_UsbDevice::SetCFBufferAmount(uint32_t n) {
  CFBufferAmount = n;
  // The first buffer amount reported after a reconnection shows that the counter answers again, so
  // the reconnect flag and its time are cleared here.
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
  // Queued and not written to the error fields, because this is called from a reader thread.
  threadErrors_.Push({ZT_Err_Reconnected, 0, text});
  LogError(LogId, "### TZT_UsbDevice after reconnect: " + text);
  // Data received before the break may still be in the buffer when it was not cleared; the buffer
  // is told so.
  if (!bufferCleared) ReceiveBuffer->SetReceivedDataIgnored();
}

void TZT_UsbDevice::PostThreadError(int32_t subCode, const std::string& prefix, const std::string& text) {
  threadErrors_.Push({ZT_System_Err, subCode, SystemErrorText(subCode, prefix, text)});
}

bool TZT_UsbDevice::ApplyThreadError() { return TakeQueuedError(threadErrors_); }

// ---- open and close ----------------------------------------------------------------------------

bool TZT_UsbDevice::OpenPort(std::string& errorText) {
  errorText.clear();
  // Any earlier connection is closed first, which also cuts a recovery that is queued or running.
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
      // The start command depends on the user: the tools context has its own, user ID 255 sends
      // the bare start byte, and another ID is sent less one as a second byte, so that ID 3 gives
      // BE 02.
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
      // The tools context reads and writes reports directly on the calling thread. Otherwise a
      // report thread is started, and it must exist before the start command, since DeviceWrite
      // hands the bytes to it.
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
      QMX_STRING_RESTRICT_OFF
      LogLine(LogId, "{" + CommandLogHex(start) + "}");
      QMX_STRING_RESTRICT_ON
    } else {
      IsOpen = false;
      errorText = "Can not write to device";
    }
  }
  if (IsOpen) {
    LogLine(LogId, "### Device opened " + ToString() + " ###");
    return true;
  }
  // A text set above for a failed start command is kept; otherwise the error left by CDCOpen or
  // HIDOpen is passed on, with the in-use text put in its place for SubCode 6.
  if (errorText.empty()) {
    if (SubCode == 6) ErrorText = InUseText(GetDeviceName());
    errorText = ErrorText;
  }
  return false;
}

bool TZT_UsbDevice::ClosePort() {
  recovery_.Cut();
  // A device waiting for recovery may have IsOpen false and still hold a reader, so it goes
  // through the full close.
  if (!IsOpen && !RecoverNeeded) return true;
  const bool wasOpen = IsOpen;
  LogLine(LogId, "### Close Device " + ToString() + " ###");
  Closing = true;
  bool result = true;
  if (DeviceType == ZT_CDC) {
    result = CDCClose(wasOpen);
  } else if (DeviceType == ZT_HID) {
    // The stop command must go before HIDCloseThread, because outside the tools context it is
    // written through the report thread.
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

// In the tools context the tools stop goes out first, and if it cannot be written the general stop
// is not tried. Needs writeKind_ or a CDC reader still in place, so ClosePort resets the kinds
// only after the close.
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
  // The tools context needs the USB side to itself: a single reader in the list, of whichever
  // device, refuses the open.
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
  // A reader that has already ended is of no use. Its owner takes it out of the list, another
  // device only signs off, and the open fails.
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

// Queues the command on the reader with its length in front: the stop command 85 60 becomes 02 85
// 60. The length is one byte, so at most 255 bytes of a command are taken. A true result means
// queued, and sent as well only in the tools context.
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
  // A reader that has ended no longer works off its queue, so the step is made here and any error
  // it queued is taken over at once.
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
  // Counts the 100 ms waits from the read time-out, in whole hundreds: 250 ms gives n = 4, and the
  // loops below run n + 1 = 5 times, about 500 ms at most. Below 100 ms one pass remains.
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
  // Gives the reader time to end by itself and forces it only when CdcThread is still held after
  // the last pass.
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
      // The shared reader sends the stop command, so this device stays on its list until StopSent
      // is set or the passes run out.
      for (uint32_t i = n + 1; i-- > 0 && !StopSent;) {
        LogLine(LogId, fmt::format("TZT_UsbDevice.CDCClose MultiUSB wait StopSent, retry({})", i));
        UsbSleep(100);
      }
      LogLine(LogId, "TZT_UsbDevice.CDCClose MultiUSB end procedure");
    }
    StopSent = false;
    // RemoveDevice returns how many devices are left. At zero the reader has to end; with others
    // left only the reference is dropped.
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
  // Asks the reader to close before the wait, which would otherwise run through all its passes.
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
      // In the tools context the calling thread drives the reader: one read step is made before
      // the base class answers the read.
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
      // A CDC device that holds a reader can write even while no write kind is set; any other
      // device without one gets ZT_DeviceNotConnected.
      if (DeviceType == ZT_CDC && CdcThread) return CDCWrite(bytes);
      ErrorCode = ZT_DeviceNotConnected;
      ErrorText = "USB device is not open";
      return false;
  }
}

std::string TZT_UsbDevice::ToolsRead(uint32_t n) {
  // HID devices have no separate tools path. For CDC, a flash read in status 1 or 2 is carried on
  // first, so that its data can be part of this read.
  if (DeviceType != ZT_CDC) return DeviceRead(n);
  if (FlashReadStatus() == 1 || FlashReadStatus() == 2) {
    LogLine(LogId, "UsbDevice.ToolsRead -> ReadFlash");
    ReadFlash();
  }
  if (ContextToolFlag && CdcThread) CdcThread->ReadStep();
  return TZT_BaseDevice::ToolsRead(n);
}

}  // namespace qmx
