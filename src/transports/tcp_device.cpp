/*
 * Turns what a TCP receiver delivers into records in the receive buffer and passes the receiver's
 * errors to the polling side. Connection threads enter through ReceiverCallBack, which writes data
 * to ReceiveBuffer and puts errors in errors_. The polling thread calls CheckDeviceClosed, which
 * moves queued errors into ErrorCode and ErrorText one at a time and closes the port when the
 * receiver reports the transfer over. Both constructors must run Init before ToString or other
 * use, because receiver_ is created there.
 */
#include "transports/tcp_device.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>

#include "base/circular_buffer.h"
#include "base/logger.h"
#include "base/utils.h"

namespace qmx {

namespace {

std::atomic<uint32_t>& TcpDeviceCount() {
  static std::atomic<uint32_t> count{0};
  return count;
}

}  // namespace

TZT_TcpDevice::TZT_TcpDevice(int32_t logId, int32_t sourceIndex, TZT_Event* event, bool resetEventOnEmpty,
                             const std::string& host, uint16_t port, TTcpReceiverOptions options)
    : TZT_BaseDevice(logId, sourceIndex, event, resetEventOnEmpty) {
  DeviceType = ZT_TCP_Device;
  Init(host, port, std::move(options));
  LogLine(LogId, "Created TcpDevice: " + ToString() + ", Self=" + PointerToStr(this));
  // Live devices are numbered from 1 in order of creation; the archive constructor sets no number.
  SerialNumberValue = ++TcpDeviceCount();
}

TZT_TcpDevice::TZT_TcpDevice(ArchiveTag, int32_t logId, int32_t sourceIndex, TZT_Event* event,
                             bool resetEventOnEmpty, TDateTime start, TDateTime end, const std::string& host,
                             uint16_t port, TTcpReceiverOptions options)
    : TZT_BaseDevice(logId, sourceIndex, event, resetEventOnEmpty) {
  DeviceType = ZT_TCP_Archive;
  ArchiveStartTime = start;
  ArchiveEndTime = end;
  Init(host, port, std::move(options));
  // Archive data are not framed reports.
  ReceiveBuffer->SetNoEOL();
  LogLine(LogId, "Created TcpArchive: " + ToString() + ", Self=" + PointerToStr(this));
}

std::unique_ptr<TZT_TcpDevice> TZT_TcpDevice::CreateArchive(int32_t logId, int32_t sourceIndex, TZT_Event* event,
                                                            bool resetEventOnEmpty, TDateTime start, TDateTime end,
                                                            const std::string& host, uint16_t port,
                                                            TTcpReceiverOptions options) {
  return std::unique_ptr<TZT_TcpDevice>(new TZT_TcpDevice(ArchiveTag{}, logId, sourceIndex, event, resetEventOnEmpty,
                                                          start, end, host, port, std::move(options)));
}

void TZT_TcpDevice::Init(const std::string& host, uint16_t port, TTcpReceiverOptions options) {
  OwnCommandQueue = true;
  PortName = fmt::format("{}:{}", host, port);
  // The callback captures this, so the receiver must not outlive the device; the destructor resets
  // it first.
  receiver_ = std::make_unique<TZT_TcpReceiver>(
      LogId, host, port, [this](const std::string& data) { ReceiverCallBack(data); }, std::move(options));
  callbackReceiver_ = receiver_.get();
  receiver_->LowLevelLog = LowLevelLog.load();
}

TZT_TcpDevice::~TZT_TcpDevice() {
  // Stops the data server and joins its threads before the buffers go. Those
  // threads call back through callbackReceiver_, which stays set meanwhile
  // (reset() clears receiver_ before the receiver is destroyed).
  receiver_.reset();
}

std::string TZT_TcpDevice::ToString() { return DeviceTypeName(DeviceType) + ": Receiver=" + receiver_->ToString(); }

void TZT_TcpDevice::SetLowLevelLog(bool flag) {
  TZT_BaseDevice::SetLowLevelLog(flag);
  receiver_->LowLevelLog = flag;
}

void TZT_TcpDevice::SetPendingError(ZT_Result code, const std::string& text) {
  errors_.Push({code, 0, text});
}

void TZT_TcpDevice::TakePendingError() {
  // One at a time, each once the one before has been reported.
  TakeQueuedError(errors_);
}

void TZT_TcpDevice::TakeReceiverError() { receiver_->GetError(ErrorCode, ErrorText); }

void TZT_TcpDevice::ReceiverCallBack(const std::string& data) {
  try {
    // An empty string is the receiver's sign that an error is waiting; code and text are fetched
    // from it here, on the connection thread, and queued for the polling thread.
    if (data.empty()) {
      ZT_Result code = ZT_No_Err;
      std::string text;
      callbackReceiver_->GetError(code, text);
      SetPendingError(code, text);
      if (code != ZT_No_Err)
        LogError(LogId, "TcpDevice.ReceiverCallBack (" + ResultCodeName(code) + "): " + text);
      return;
    }
    std::string record;
    if (DeviceType == ZT_TCP_Archive) {
      record = data;
    } else {
      record.reserve(data.size() + 8);
      // Live data get their length in front: ABC is stored as byte 1, the digit 3, byte 2, then
      // ABC. The 8 spare bytes reserved cover both marks and a length of up to six digits.
      record.push_back('\x01');
      record += std::to_string(data.size());
      record.push_back('\x02');
      record += data;
    }
    if (ReceiveBuffer->WriteAnsiStringAll(record)) return;
    const std::string text = "TcpDevice: Receive buffer overflow, buffer cleared";
    SetPendingError(ZT_Err_ReceiveBufferOverflow, text);
    LogError(LogId, text);
    // The buffer is emptied and the record that did not fit is written once more, so the newest
    // data survive and the unread older ones are lost.
    ReceiveBuffer->Clear();
    if (!ReceiveBuffer->WriteAnsiStringAll(record))
      LogError(LogId, fmt::format("TcpDevice: {} bytes do not fit into the receive buffer", record.size()));
  } catch (const std::exception& e) {
    LogException(LogId, "TcpDevice.ReceiverCallBack", e);
  }
}

bool TZT_TcpDevice::IsInUse() { return TZT_BaseDevice::IsInUse() || !errors_.Empty(); }

// Returns true when the port is closed, whether it was found closed or closed by this call. A
// queued error is taken first, even on a closed port, so errors left by the connection threads
// still reach the source after the end.
bool TZT_TcpDevice::CheckDeviceClosed() {
  TakePendingError();
  if (!IsOpen) return true;
  if (receiver_->CheckDataTransferInterrupted()) {
    LogError(LogId, "TZT_TcpDevice.CheckDeviceClosed: close connection");
    // The reason, before closing adds its own failures.
    ZT_Result code = ZT_No_Err;
    std::string text;
    receiver_->GetError(code, text);
    ClosePort();
    if (ReceiveBuffer->Count() > 0) {
      // Data that came before the end are read first.
      SetPendingError(code, text);
    } else {
      ErrorCode = code;
      ErrorText = text;
    }
    return true;
  }
  // The receiver registers anew or closes on its recovery thread: what it
  // leaves is taken once that ended.
  if (receiver_->Recovering()) return false;
  // The recovery's "please wait" texts reach the source once each.
  const uint32_t serial = receiver_->ErrorSerial();
  // A new error is marked as seen only when ErrorCode is free; otherwise the serial stays unequal
  // and a later check tries again. Codes outside the list below are marked but not shown.
  if (serial != seenReceiverError_ && ErrorCode == ZT_No_Err) {
    seenReceiverError_ = serial;
    ZT_Result code = ZT_No_Err;
    std::string text;
    receiver_->GetError(code, text);
    if (code == ZT_Err_DataTransferInterrupted || code == ZT_Err_ConnectFailed || code == ZT_Err_RequestTimeout ||
        code == ZT_Err_RequestFailed) {
      ErrorCode = code;
      ErrorText = text;
    }
  }
  return false;
}

std::string TZT_TcpDevice::PeekAnsi(uint32_t n) {
  // An empty buffer is peeked for nothing: the checks still run.
  if (n == 0) {
    CheckDeviceClosed();
    return {};
  }
  return TZT_BaseDevice::PeekAnsi(n);
}

bool TZT_TcpDevice::ClosePort() {
  if (!IsOpen) return true;
  receiver_->CutRecovery();
  LogLine(LogId, "### Close TcpDevice " + ToString() + " ###");
  const bool ok = receiver_->ClosePort();
  // The port counts as closed even when the receiver failed to close; that failure is then left in
  // ErrorCode and ErrorText.
  IsOpen = false;
  if (!ok) TakeReceiverError();
  return ok;
}

bool TZT_TcpDevice::OpenPort(std::string& errorText) {
  errorText.clear();
  if (IsOpen) return true;
  LogLine(LogId, "### Open " + ToString() + (BlockingIO ? " (BlockingIO)" : "") + " ###");
  CFUserID = 255;
  CFBufferAmount = 0;
  // Errors left from an earlier connection must not be reported for the new one.
  errors_.Clear();
  const bool ok = DeviceType == ZT_TCP_Archive
                      ? receiver_->OpenArchivePort(this, ArchiveStartTime, ArchiveEndTime)
                      : receiver_->OpenPort({}, false, {});
  IsOpen = ok;
  if (ok) {
    ClearLastError();
    // Opening itself raises the serial through ClearError, so the value is taken afterwards; only
    // later errors count as new.
    seenReceiverError_ = receiver_->ErrorSerial();
    LogLine(LogId, "### Opened " + ToString() + " ###");
    return true;
  }
  TakeReceiverError();
  LogError(LogId, "### Failed Open " + ToString() + " ###");
  errorText = ErrorText;
  return false;
}

bool TZT_TcpDevice::DeviceWrite(const std::string& command) {
  LogError(LogId, "TcpDevice do not send cmd to TCP server: " + CommandLogHex(command));
  ErrorCode = ZT_CmdIgnored;
  ErrorText = "Commands not supported";
  return false;
}

}  // namespace qmx
