#pragma once
// The device connection of counters attached by USB: CDC counters read by a
// reader thread that up to four sources share (TZT_UsbThread), HID counters
// with one report thread per device (THIDThread). Opens, closes, sends the
// start and stop commands, notices the end of the data stream and recovers
// by closing, reopening and resuming where the stream broke off. The
// recovery runs on the device's recovery thread: the check that finds the
// stream ended queues it, the next poll starts it and, like every poll until
// it ended, answers "no report"; a close cuts it between its steps.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "base/hirestime.h"
#include "protocol/base_device.h"
#include "protocol/device_error_queue.h"
#include "transports/recovery_thread.h"
#include "transports/usb_thread_list.h"

namespace qmx {

class TZT_UsbThread;
class THIDThread;
class TZT_LibUsbDeviceHID;

// What the USB search found of one counter.
struct TUsbDeviceInfo {
  TZT_DeviceType DeviceType = ZT_CDC;
  std::string Path;
  uint16_t VID = 0;
  uint16_t PID = 0;
  std::string SerialNumber;
  std::string Product;
  std::string Manufacturer;
};

// USB commands written by the connection.
namespace usbcmd {
inline const std::string kStart = std::string(1, char(0xBE));
inline const std::string kToolsStart = std::string("\x85\x10", 2);
inline const std::string kToolsStop = std::string("\x85\x11", 2);
inline const std::string kHidStart = std::string(1, char(0x01));
inline const std::string kStop = std::string("\x85\x60", 2);
}  // namespace usbcmd

class TZT_UsbDevice : public TZT_BaseDevice {
 public:
  TZT_UsbDevice(int32_t logId, int32_t ownerIndex, TZT_Event* event, bool resetEventWhenEmpty);
  TZT_UsbDevice(int32_t logId, int32_t ownerIndex, TZT_Event* event, bool resetEventWhenEmpty,
                const TUsbDeviceInfo& info);
  static std::unique_ptr<TZT_UsbDevice> CreateFromDevice(int32_t logId, int32_t ownerIndex, TZT_Event* event,
                                                         bool resetEventWhenEmpty, const TZT_UsbDevice& other);
  ~TZT_UsbDevice() override;

  std::string ClassName() const override { return "TZT_UsbDevice"; }

  // --- identity ---
  bool HasSerialNumber() const { return !Serialnumber.empty(); }
  std::string GetDeviceName() const;
  bool IsBootloader() const;
  std::string SerialPart() const;
  std::string ToString() const;
  std::string InfoText() const;
  bool IsPortClosed();

  // --- overrides of the device base ---
  uint32_t GetSerialNumberValue() override;
  bool CheckDeviceClosed() override;
  int32_t GetPendingCmdsCount() override;
  void SetReadTimeoutMs(uint32_t ms) override;
  void ClearLastError() override;
  bool ClosePort() override;
  bool OpenPort(std::string& errorText) override;
  std::string DeviceRead(uint32_t n) override;
  // Both give nothing while the last recovery's error is unread: the reads
  // tell it before the data that follow the recovery.
  bool PeekChar(uint8_t& c) override;
  bool DeviceWrite(const std::string& bytes) override;
  std::string ToolsRead(uint32_t n) override;
  bool IsSameDevice(const TZT_BaseDevice* other) const override;

  // --- called by the reader threads ---
  void SetBufferOverflow();
  void SetTooManyUsers();
  void SetMultiUSB();
  void SetCFBufferAmount(uint32_t n);
  void SetReconnectFailed(bool deviceRestarted, bool bufferCleared);
  void SetRepeatAddress(uint32_t n) { repeatAddress_ = n; }
  uint32_t GetRepeatAddress() const { return repeatAddress_.load(); }
  void SetStopSent(bool v) { StopSent = v; }

  bool SendStopCmd();
  bool CDCOpen(bool clearBuffer);
  bool CDCClose(bool sendStop);
  bool CDCWrite(const std::string& command);
  bool CDCCheckThreadEnd();
  // The reader ended: the stop command after a time-out, its close of the
  // counter and the recovery it asks for (device I/O). A check of a poll
  // queues it on the recovery thread; a close or the recovery runs it.
  void CDCThreadEnded();
  void RecoverFromUSBError();
  // The check asks for a recovery: it runs on the recovery thread, started by
  // the next Busy (the read that asked has ended by then); on that thread
  // itself it runs at once.
  void RequestRecovery();
  // Queues work on the recovery thread as RequestRecovery does; the error
  // set so far goes with it.
  void QueueRecoveryWork(std::function<void()> work);
  // A recovery is queued or runs: the reads answer nothing (and start a
  // queued one).
  bool Busy() const override { return recovery_.TakeQueued(); }
  // Waits for a running recovery without cutting it (tests).
  void WaitRecovery() { recovery_.Wait(); }
  // A fresh enumeration of this kind still lists this device.
  bool StillEnumerated();
  void MarkNotConnected();
  // CDC time-outs on the thread's library device.
  bool ApplyCdcTimeouts();

  // --- HID reports ---
  bool HIDReadOneReport(uint32_t& count);
  bool HIDReadReport(std::string& report);
  bool HIDWriteReport(const std::string& chunk);
  std::string HIDToolsRead(uint32_t n);
  bool HIDToolsWrite(const std::string& command);
  bool HIDOpen();
  bool HIDClose();
  void HIDCloseThread();
  void HIDStartThread();
  bool HidThreadSuspended();

  // An error the reader thread met for this device; the device takes it over
  // on its own thread (ApplyThreadError), so that the error fields are only
  // written where the source reads them.
  void PostThreadError(int32_t subCode, const std::string& prefix, const std::string& text);
  bool ApplyThreadError();

  // The resume command a recovery would send now.
  std::string ResumeCommand() const;

  // --- fields ---
  std::unique_ptr<TZT_LibUsbDeviceHID> HidDevice;
  std::string Friendly;
  std::string Serialnumber;
  std::string Product;
  std::string Manufacturer;
  uint16_t PID = 0;
  uint16_t VID = 0;
  std::atomic<bool> BufferOverflow{false};
  std::atomic<bool> TooManyUsers{false};
  std::shared_ptr<TZT_UsbThread> CdcThread;
  uint32_t InterruptCount = 0;
  TDateTime LastInterruptTime = 0.0;
  std::atomic<bool> MultiUSB{false};
  std::atomic<bool> StopSent{false};
  std::unique_ptr<THIDThread> HidThread;
  std::string HidInBuffer;
  uint32_t HidInReportSize = 129;
  uint32_t HidOutReportSize = 129;
  uint16_t LastHidCounter = 0xFFFF;
  std::string HidToolsPending;
  std::string LastHidReportText;
  std::string HidToolsOutPending;
  std::atomic<bool> RecoverNeeded{false};
  bool IsSlave = false;
  bool NotConnectedReported = false;
  bool OpenErrorReported = false;
  bool ClosedByRecover = false;
  bool RecoverIsRunning = false;
  std::atomic<bool> isReconnected{false};
  std::atomic<uint32_t> ReconnectTimeoutMs{0};
  std::atomic<TTicks> ReconnectTime{0};
  bool Closing = false;

 private:
  enum class TReadKind { None, Cdc, HidThread, HidTools };
  enum class TWriteKind { None, Cdc, HidThread, HidTools };

  // Steps of RecoverFromUSBError. CloseForRecovery: false when the close
  // failed (then nothing more is tried).
  bool CloseForRecovery(bool failedReconnect);
  bool ReopenForRecovery();
  // The device is open again (read and write through the reader).
  void MarkReopened();
  // Sends the resume command and marks the reconnection.
  void ResumeAfterReopen(bool failedReconnect, bool interrupted, const std::string& interruptedText);
  // Keeps the recovery going: the next check tries again.
  void ReopenFailed();

  // Lets the reader go: ends it when this device is its only one, else
  // leaves it to the others.
  void ReleaseCdcThread();
  // Ends the reader this device owns: joins it, sends what is still queued
  // (a stop command), closes the counter and drops the reader.
  void EndOwnThread();
  std::string CloseErrorText() const;

  std::atomic<uint32_t> repeatAddress_{0};
  TDeviceErrorQueue threadErrors_;
  // Close, re-open and resume after a lost stream; a close cuts it between
  // its steps (a USB call that runs is not cut).
  mutable TRecoveryThread recovery_{LogId, "TZT_UsbDevice", [this] { WakeReads(); }};
  // The last recovery ended with an error that no read took yet.
  std::atomic<bool> recoveryLeftError_{false};
  bool RecoveryOutcomeUnread() const;
  // The reads take the recovery's outcome at once.
  void WakeReads();
  TReadKind readKind_ = TReadKind::None;
  TWriteKind writeKind_ = TWriteKind::None;
};

}  // namespace qmx
