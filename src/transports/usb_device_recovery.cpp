/*
 * Finds out that a reader has stopped and brings the connection back. Reads call
 * CheckDeviceClosed, which judges the HID or CDC reader and asks for a recovery through
 * RequestRecovery; off the recovery thread that work is queued, on it the work runs in place.
 * RecoverFromUSBError then closes, waits, reopens and sends a command that resumes the
 * measurement. The flag isReconnected marks the time after that command, and a restart that stays
 * silent too long leads to another recovery with a harder close. RecoverNeeded carries a failed
 * reopen over to the next check.
 */
#include "transports/usb_device.h"

#include <fmt/format.h>

#include <system_error>

#include "base/circular_buffer.h"
#include "base/event_thread.h"
#include "base/logger.h"
#include "base/string_restrict_warning.h"
#include "transports/usb_enum.h"
#include "transports/usb_port.h"
#include "transports/usb_thread.h"
#include "transports/usb_thread_list.h"

namespace qmx {

// ---- check and recovery ------------------------------------------------------------------------------

bool TZT_UsbDevice::CheckDeviceClosed() {
  // While recovery work is pending, other threads keep out of the state it is changing. The
  // recovery thread itself must pass, as its own work may come through here.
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
  // A parked reader that had delivered data before is worth recovering. Without any received data
  // a reopen is not tried, and the hardware fault is reported instead.
  if (ReceivedSec != 0) {
    RequestRecovery();
    // This is true mainly when the recovery ran in place and found the counter gone; queued work
    // normally leaves the error cleared at this point.
    return ErrorCode == ZT_DeviceNotConnected;
  }
  ErrorCode = ZT_HardwareFault;
  ErrorText = "UsbDevice does not send measurement data: Please check measurement hardware!";
  LogError(LogId, ErrorText + " -> no recover");
  return true;
}

// Returns true when the reader is missing, has ended or stayed silent after a reconnect. A buffer
// overflow sets an error but does not change the result.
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
    // With no time-out set, twice the read time-out is used: 1000 ms for reads gives 2000 ms here.
    if (ReconnectTimeoutMs == 0) ReconnectTimeoutMs = 2 * ReadTimeoutMs;
    // Read once, so that the test for zero and the elapsed time use the same value.
    const TTicks since = ReconnectTime;
    if (since != 0 && TicksSince(since) > ReconnectTimeoutMs) {
      LogError(LogId, fmt::format("CDCCheckThreadEnd isReconnected timed out ({}) -> recover",
                                  ReconnectTimeoutMs.load()));
      result = true;
      RequestRecovery();
    }
  }
  // The exchange takes the flag and clears it in one step, so an overflow is reported once and one
  // raised meanwhile is not lost.
  if (BufferOverflow.exchange(false)) {
    ErrorCode = ZT_Err_ReceiveBufferOverflow;
    ErrorText = "UsbDevice: Receive buffer overflow, buffer cleared";
    LogError(LogId, "CDCCheckThreadEnd " + ErrorText);
  }
  return result;
}

// Cleans up after an ended CDC reader and decides whether to recover. Too many users, a counter
// that never sent data, a write time-out and a running close all end without recovery.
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
    // Only the owner closes the counter and stops the shared thread; other users just detach.
    // IsSlave records which case it was, since closing and reopening for recovery depend on it.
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
      // Data written to the buffer since the last interruption ends the series. Two interruptions
      // with data between them each count as 1; without data the second counts as 2 and keeps the
      // error it came with.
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

// Picks the command by priority: tools start, repeat from an address, continue after the received
// seconds, or a plain start. The order matters, because a repeat address must win over
// ReceivedSec.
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
  // Only the low byte of the seconds is sent: 300 goes out as 0x2C.
  if (ReceivedSec != 0) return std::string{char(0x85), char(0x72), char(uint8_t(ReceivedSec & 0xFF))};
  if (RequestedUserID == 255) return usbcmd::kStart;
  // The user number is sent counting from zero, so user 2 becomes 1.
  return usbcmd::kStart + char(uint8_t(RequestedUserID - 1));
}

void TZT_UsbDevice::WakeReads() {
  if (ReceiveEvent) ReceiveEvent->SetEvent();
}

void TZT_UsbDevice::RequestRecovery() {
  // On the recovery thread the work runs at once, so the caller can read its outcome from
  // ErrorCode straight away.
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
  // The saved error is put back before work() because RecoverFromUSBError reads ErrorCode to
  // recognise an interrupted transfer. If Queue refuses the work, the error stays as the check set
  // it.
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
  // Guards against a second recovery starting inside a running one. The flag is cleared after the
  // catch, so an exception does not block later recoveries.
  if (RecoverIsRunning) {
    LogError(LogId, "##### RecoverFromUSBError cancel: RecoverIsRunning #####");
    return;
  }
  LogLine(LogId, "##### RecoverFromUSBError     ###############");
  RecoverIsRunning = true;
  RecoverNeeded = false;
  try {
    // Taken before the close and handed on, so that closing and resuming treat the same case.
    const bool failedReconnect = isReconnected;
    if (CloseForRecovery(failedReconnect) && !recovery_.Cancelled()) {
      UsbSleep(100);
      // Remembered before the reopen, because a successful HIDOpen clears the last error;
      // ResumeAfterReopen sets it again.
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

// After a failed reconnect everything goes, including the HID reader, and the result is true
// whatever the stop command did. Otherwise a slave closes nothing, CDC is reset and closed, and
// HID loses only its device.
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
        // A failed reset is only logged, since the close that follows is needed either way.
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
  // The reader is started or resumed only after HIDOpen, as its read callback fails without a
  // HidDevice.
  if (!ContextToolFlag) HIDStartThread();
  return true;
}

// In HID tools context the read and write kinds stay as they are, because no reader thread serves
// them there.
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
    // After a failed reconnect the old data cannot be continued, so the buffer is emptied and a
    // fresh start is sent for CFUserID, again counting from zero.
    ReceiveBuffer->Clear();
    const uint8_t user = CFUserID;
    command = usbcmd::kStart + char(uint8_t(user - 1));
  } else {
    command = ResumeCommand();
  }
  // Saved ahead of DeviceWrite so that the "data lost" error can be set again after it.
  const ZT_Result keepCode = ErrorCode;
  const std::string keepText = ErrorText;
  // A failed write leaves before isReconnected is set, so this attempt does not start the
  // reconnect time-out.
  if (!DeviceWrite(command)) return;
  QMX_STRING_RESTRICT_OFF
  LogLine(LogId, "{" + CommandLogHex(command) + "}");
  QMX_STRING_RESTRICT_ON
  if (interrupted) {
    LogLine(LogId, "RecoverFromUSBError: ZT_Err_DataTransferInterrupted reassigned");
    ErrorCode = ZT_Err_DataTransferInterrupted;
    ErrorText = interruptedText;
  } else if (failedReconnect) {
    ErrorCode = keepCode;
    ErrorText = keepText;
  }
  // When data is repeated from an address, the buffer is kept because the repeat continues it;
  // otherwise its old content is discarded.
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
  // Both ways out set RecoverNeeded, so a later check without a reader tries again. Only a counter
  // that has left the bus, or a SubCode of 2, is also marked as not connected.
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
  // Set after SetSystemError, so that this is the code callers find.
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
    // Searches only the device's own kind. The list owns the devices it found and frees them on
    // return; an exception counts as not found.
    TZT_LocalDeviceList list = DeviceType == ZT_CDC ? EnumerateCDCDevices(0, error) : EnumerateHIDDevices(0, error);
    return list.Contains(this);
  } catch (const std::exception& e) {
    LogException(LogId, "TZT_UsbDevice.StillEnumerated failed", e);
    return false;
  }
}

}  // namespace qmx
