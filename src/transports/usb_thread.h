#pragma once
// The one reader of a physical CDC counter: reads 32-byte-header blocks and
// hands each payload to the device connection of the block's user (up to
// four sources share one counter), and sends the commands of all users
// through one queue, switching the counter to the right user first.
//
// Outside tools context a thread of its own runs Step() until it is
// terminated; in tools context there is no thread: the device runs the steps
// (ReadStep, CommandStep) on the caller's thread.
//
// Lock order: Lock, then a device's ring buffer locks, then the loggers.
// Devices are registered with AddDevice and leave with RemoveDevice; after
// RemoveDevice returns the thread never touches that device again.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/data_block_header.h"
#include "transports/stack_thread.h"

namespace qmx {

class TZT_UsbDevice;
class TZT_LibUsbDeviceCDC;

class TZT_UsbThread {
 public:
  static constexpr uint32_t kBlockBufferSize = 1024;
  static constexpr uint32_t kPacketSize = 64;
  static constexpr int32_t kDefaultTimeoutLimit = 5;
  // Error codes the thread ends with (besides libusb numbers).
  static constexpr int32_t kErrDeviceGone = 6;
  static constexpr int32_t kErrBadBlock = 74;
  static constexpr int32_t kErrTimeout = 110;
  static constexpr int32_t kErrException = 574;

  // Opens the counter of owner; runs a thread unless createSuspended (tools
  // context). A failed open leaves the object terminated.
  TZT_UsbThread(TZT_UsbDevice* owner, bool createSuspended);
  ~TZT_UsbThread();
  TZT_UsbThread(const TZT_UsbThread&) = delete;
  TZT_UsbThread& operator=(const TZT_UsbThread&) = delete;

  bool Terminated() const { return terminated_.load(); }
  size_t StackSize() const { return thread_.StackSize(); }
  void Terminate() { terminated_ = true; }
  // Ends and joins the own thread (bounded by one read time-out).
  void TerminateAndWait();

  bool OpenUSB();
  void CloseUSB();
  bool GetUSBOpened();
  // libusb_reset_device on the open counter; false when none is open. Throws ELibUsb.
  bool ResetUSB();
  // Applies the owner's read time-out to the open library device.
  bool ApplyTimeouts(uint32_t readTimeoutMs);

  bool HasDevice(TZT_UsbDevice* device);
  int32_t AddDevice(TZT_UsbDevice* device);
  // Also purges the device's queued commands and hands the ownership over.
  int32_t RemoveDevice(TZT_UsbDevice* device);
  // The next empty read ends the thread.
  void Close();
  void DumpDevices(int32_t logId);

  // One block read; false once terminated.
  bool ReadStep();
  // One queued command; false once terminated. A terminated reader sends only
  // when asked to (a closing device's stop command).
  bool CommandStep(bool evenTerminated = false);

  // --- command queue ---
  void AddCommand(const std::string& command, TZT_UsbDevice* device);
  size_t CommandCount();
  void SendNextCommand();

  TZT_UsbDevice* Owner();
  bool IsOwner(const TZT_UsbDevice* device);
  int32_t DeviceCount();
  int32_t GetErrorCode() const { return errorCode_.load(); }
  std::string GetErrorText();
  int32_t GetTimeoutCount();
  int32_t LogId() const { return logId_.load(); }

 private:
  void Execute();
  bool Open_Linux();
  // One data block: header packet, target and user, header flags, the rest
  // of the block, delivery. The phases with "Lock held" run under Lock.
  struct TCdcBlockRead {
    TCDCHeaderBlock Header{};
    std::string HeaderBytes;
    std::string Block;  // block bytes after the header
    TZT_UsbDevice* Target = nullptr;
    uint32_t User = 0;
    bool Tools = false;
    bool Ignore = false;
    bool LowLevel = false;
  };
  void ReadCDCBlock();
  // False when no valid header came (a failure or time-out is handled).
  bool ReadBlockHeader(TCdcBlockRead& b);
  void PickTarget(TCdcBlockRead& b);        // Lock held
  void ApplyBlockHeader(TCdcBlockRead& b);  // Lock held
  // False when a read failed (the thread ends).
  bool ReadBlockRest(TCdcBlockRead& b);
  void DeliverBlock(TCdcBlockRead& b);  // Lock held
  // A failed libusb read r: the error goes to who, the thread ends.
  void ReadFailed(int r, const std::string& prefix, const std::string& name, TZT_UsbDevice* who,
                  const std::string& detail);
  // Puts a synthesised report in front of the target's data (clears on overflow).
  void InsertReport(TZT_UsbDevice* target, const std::string& frame);
  void EndWith(int32_t code, const std::string& text);
  bool IsRegistered(const TZT_UsbDevice* device) const;
  // Assigns a free user slot for u; nullptr when no waiting device fits.
  TZT_UsbDevice* FindNewDeviceFor(uint32_t u);
  void Log(const std::string& text, TZT_UsbDevice* device = nullptr);
  void LogErr(const std::string& text, TZT_UsbDevice* device = nullptr);
  // The libusb read of up to n bytes; negative libusb code on failure.
  int ReadBytes(uint8_t* buffer, uint32_t n, uint32_t& count, std::string& errorName);
  bool SwitchUser(TZT_UsbDevice* device);
  bool SendCommandIntern(TZT_UsbDevice* device, const std::string& command);
  std::string InfoText(TZT_UsbDevice* device);

  // Guards the device lists, the queue, ActiveDevice, ToolsTarget, the error
  // text, the owner and FLibDeviceCDC. Held while a command is written and
  // while a block is delivered, not during block reads.
  std::recursive_mutex Lock;
  std::atomic<int32_t> logId_{0};
  TZT_UsbDevice* FOwner = nullptr;
  std::vector<TZT_UsbDevice*> FNewDevices;
  std::array<TZT_UsbDevice*, 5> FDevices{};  // slots 1..4
  int32_t deviceCount_ = 0;
  TZT_UsbDevice* ActiveDevice = nullptr;
  TZT_UsbDevice* ToolsTarget = nullptr;
  // Shared so that a read in flight keeps the device alive across CloseUSB.
  std::shared_ptr<TZT_LibUsbDeviceCDC> FLibDeviceCDC;
  std::array<bool, 5> IgnoreDataUntilStreamInterrupted{};
  std::string ErrorText;
  std::atomic<int32_t> errorCode_{0};
  bool OpenErrorReported = false;
  int32_t TimeoutCount = 0;
  int32_t TimeoutLimit = kDefaultTimeoutLimit;
  std::atomic<bool> TerminateOnTimeout{false};
  bool OwnerStopped = false;
  struct TCommand {
    std::string Bytes;
    TZT_UsbDevice* Device;
  };
  std::deque<TCommand> Commands;

  std::atomic<bool> terminated_{false};
  const bool suspended_;
  std::mutex joinLock_;
  TStackThread thread_;
};

}  // namespace qmx
