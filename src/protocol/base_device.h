#pragma once
// The abstract device connection from which every transport derives: receive
// and tools buffers, the identity of the connected counter, the last error,
// the program-wide command pacing, raw recording, and the calibration, QHR
// and flash data kept in the counter's memory.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/append_file_writer.h"
#include "base/hirestime.h"
#include "base/result_codes.h"
#include "base/utils.h"

namespace qmx {

class TDeviceErrorQueue;

class TCircularBuffer;
class TZT_Event;
class TZT_ReportDevice;
struct TQHRSettings;

// Connection kind; selects the report reader's routines.
enum TZT_DeviceType : uint8_t {
  ZT_Serial = 0,
  ZT_HID = 1,
  ZT_CDC = 2,
  ZT_Remote = 3,
  ZT_BinFile = 4,
  ZT_TxtFile = 5,
  ZT_RawFile = 6,
  ZT_CAN_Tarvo = 7,
  ZT_TCP_Device = 8,
  ZT_TCP_Archive = 9,
  ZT_Simul = 10,
  ZT_FPGAUSB = 11,
  ZT_FPGANet = 12,
};

// The counter's processor; chooses the framing of USB, network and serial reports.
enum TZT_PeerType : uint8_t {
  ZT_PeerUnknown = 0,
  ZT_PeerColdfire = 1,
  ZT_PeerESP = 2,
};

// How the counter started (StartState).
enum : uint8_t {
  ZT_StartUnknown = 0,
  ZT_ColdStart = 1,
  ZT_WarmStart = 2,
};

// "ZT_Serial" ... "ZT_FPGANet"; other values as their decimal number.
std::string DeviceTypeName(int32_t deviceType);
// "unknown", "Coldfire", "ESP"; other values give an empty text.
std::string PeerTypeName(int32_t peerType);
// "unknown", "ColdStart", "WarmStart"; other values give an empty text.
std::string StartStateName(int32_t startState);

// Device addresses and sizes of the counter's non-volatile data.
inline constexpr uint32_t kCalibrationAddress = 0x0007E000;
inline constexpr uint32_t kQHRAddress = 0x0007E080;
inline constexpr uint32_t kFlashBlockAddress = 0x0007F000;
inline constexpr uint32_t kFlashBlockLength = 76;
inline constexpr int32_t kCalibChannels = 24;
inline constexpr int32_t kQHRRecordSize = 17;
inline constexpr int32_t kQHRSliceSize = 128;
// A flash read that got no bytes gives up after this long.
inline constexpr uint32_t kFlashWaitMs = 1000;
// The program-wide command delay ends itself at the latest this long after it began.
inline constexpr uint32_t kCommandDelayCapMs = 5000;

class TZT_BaseDevice {
 public:
  // event: a shared receive event, or nullptr to create an own one.
  TZT_BaseDevice(int32_t logId, int32_t sourceIndex, TZT_Event* event, bool resetEventOnEmpty);
  virtual ~TZT_BaseDevice();
  TZT_BaseDevice(const TZT_BaseDevice&) = delete;
  TZT_BaseDevice& operator=(const TZT_BaseDevice&) = delete;

  // Name used in the pacing log lines (the concrete class's name).
  virtual std::string ClassName() const { return "TZT_BaseDevice"; }

  // --- virtual operations ---
  virtual uint32_t GetBufferAmount();
  virtual uint32_t GetBufferMaxAmount();
  virtual void SetDeviceStartState(uint8_t state);
  virtual void SetReceivedSec(int32_t count);
  virtual void SetReferenceClockError(bool flag);
  virtual uint32_t GetSerialNumberValue();
  virtual void SetLowLevelLog(bool flag);
  // True when the connection is closed, with ErrorCode and ErrorText set.
  virtual bool CheckDeviceClosed() = 0;
  virtual int32_t GetPendingCmdsCount();
  virtual void SetBlockingIO(bool flag);
  virtual void SetReadTimeoutMs(uint32_t ms);
  virtual void ResetDevice();
  virtual void ClearLastError();
  virtual bool ClosePort() = 0;
  virtual bool OpenPort(std::string& errorText) = 0;
  // Up to n (at most 255) bytes from the receive buffer.
  virtual std::string DeviceRead(uint32_t n);
  virtual std::string DeviceReadAnsi(uint32_t n);
  // Writes one command; false with ErrorCode and ErrorText on failure.
  virtual bool DeviceWrite(const std::string& bytes) = 0;
  // n bytes (at most 255) from the tools buffer, without waiting; empty when fewer are stored.
  virtual std::string ToolsRead(uint32_t n);
  // Removes n bytes from the receive buffer after a peek; false when fewer are stored.
  virtual bool ConfirmPeekedData(uint32_t n);
  virtual std::string PeekAnsi(uint32_t n);
  virtual bool PeekChar(uint8_t& c);
  virtual std::string PeekData(uint32_t n);
  virtual void GetBufferAmounts(uint32_t& count, uint32_t& highWater);
  virtual bool IsSameDevice(const TZT_BaseDevice* other) const;

  // --- connection state ---
  // A recovery of the connection runs on the device's own thread: the device
  // is not to be read, written or asked meanwhile (a poll answers "no report").
  virtual bool Busy() const { return false; }
  // A recovery runs on the device's own thread now and owns the device's
  // error meanwhile. Unlike Busy, it never starts a queued recovery.
  virtual bool RecoveryRunning() const { return false; }
  // Cuts the device I/O that a command of another thread waits on (its
  // answer, its send): the command ends at once with an error. Commands that
  // begin before ResumeCommands are cut as well. Any thread; the calls take
  // no lock that a command holds across its I/O and never wait.
  virtual void CutCommands() {}
  virtual void ResumeCommands() {}
  // Open, or still holding data or a failure to be read.
  virtual bool IsInUse();
  bool TakeReceiveBufferCleared();
  bool WaitReceiveEvent();
  void SetSystemError(int32_t subCode, const std::string& prefix, const std::string& text);
  // The error text SetSystemError sets.
  static std::string SystemErrorText(int32_t subCode, const std::string& prefix, const std::string& text);
  // When no error is set, the oldest error a worker thread queued becomes the
  // device's error; true when one was taken.
  bool TakeQueuedError(TDeviceErrorQueue& queue);
  void SetOSError(int32_t subCode, const std::string& prefix);
  void ContextTool(bool flag);
  void SetDemoData(bool flag);
  std::string GetComPortName() const;

  // --- identity ---
  void SetFirmwareVersionNumber(int32_t n);
  void SetESPFirmwareVersion(int32_t major, int32_t minor);
  void SetHardFeature(uint16_t w);
  void SetSerialNumberValue(uint32_t v);
  void SetCFUserID(uint8_t n);
  uint8_t GetCFUserID() const { return CFUserID; }
  void SetRequestedUserID(int32_t n);
  void SetFFPGAVersion(const std::string& text);
  void SetUserConnected(const std::string& bytes);
  void CheckTimeStampBytes(const std::string& bytes);

  // --- program-wide command pacing ---
  // 0: no delay; else the remaining ms, or 1 while the awaited report is missing.
  uint32_t GetDelayNextCmdTicks();
  // ms > 0 starts the delay, 0 ends it.
  void SetDelayNextCmdTicks(uint32_t ms);

  // --- raw recording ---
  // The file is opened here; its blocks are written and it is closed by a
  // writer thread, so that the reader thread never waits on the disk.
  bool SaveBinaryData(const std::string& fileName);
  // The window thread does not wait for the close, other threads a bounded time.
  bool StopSaveBinaryData();
  // The same in steps, for an owner that opens and closes the file without
  // the lock that guards the device: whether this connection records its
  // bytes; the writer taken out (the recording stops; nullptr when none);
  // a writer put in (the one it replaces is handed back to be closed).
  bool RecordsBinaryData() const { return DeviceType < ZT_BinFile || DeviceType == ZT_CAN_Tarvo; }
  std::shared_ptr<TAppendFileWriter> TakeBinaryWriter();
  std::shared_ptr<TAppendFileWriter> PutBinaryWriter(std::shared_ptr<TAppendFileWriter> writer, bool raw);
  // What a writer of this device tells the user goes here.
  const std::shared_ptr<TAppendFileNotices>& BinaryNotices() const { return binaryNotices_; }
  // One block, queued whole or dropped whole when the queue is full.
  void WriteBinaryData(const void* bytes, size_t n);
  void WriteBinaryData(std::string_view bytes) { WriteBinaryData(bytes.data(), bytes.size()); }
  void CountSerialReport() { ++SerialReportCount; }
  // The next message of the recording's writer (write error, dropped blocks); empty when none.
  std::string TakeBinaryDataNotice() { return binaryNotices_->Take(); }

  // --- calibration, QHR and flash data ---
  bool SetCalibFactorFloatToInt(int32_t factor);
  bool SetCalibrationData(const std::array<double, 24>& values);
  bool SetCalibrationDataString(const std::string& text);
  bool SetQHRData(const TQHRSettings& settings);
  bool SetQHRDataString(const std::string& text);
  bool ReadQHRData(TZT_ReportDevice* reader);
  std::string Check7902Report(const std::string& payload);
  // A report reader that goes away is no longer asked for further slices.
  void ForgetQHRReader(const TZT_ReportDevice* reader);
  void ReadFlash();
  // The last QHR record read or parsed.
  const TQHRSettings& QHRSettings() const { return *qhrSettings_; }
  int32_t FlashReadStatus() const { return flashStatus_; }

  // --- fields ---
  int32_t LogId;
  int32_t CalibFactorFloatToInt = 0;
  bool ContextToolFlag = false;
  // Set by a USB reader thread from the first payload while the source reads it.
  std::atomic<uint8_t> StartState{ZT_StartUnknown};
  // Read by a USB reader thread while the decoder sets it.
  std::atomic<bool> ReferenceClockError{false};
  uint8_t RequestedUserID = 255;
  int32_t EspMajor = -1;
  int32_t EspMinor = -1;
  int32_t FirmwareVersion = 0;
  int32_t SourceIndex;
  uint16_t HardFeature = 0;
  std::string ConnectedUsers;
  bool DemoData = false;
  std::atomic<bool> LowLevelLog{false};
  TZT_ReportDevice* QHRPendingReader = nullptr;
  int32_t QHRReadCount = 0;
  int32_t QHRLastReadCount = -1;
  // Number format of calibration and QHR texts.
  TFormatSettings FormatSettings = DefaultFormatSettings();
  uint8_t FPGAType = 0;
  std::string FPGAVersion;
  bool ResetEventOnEmpty;
  bool OwnsEvent = false;
  TZT_Event* ReceiveEvent = nullptr;
  int32_t ReceivedSec = 0;
  std::unique_ptr<TCircularBuffer> ReceiveBuffer;
  bool SerialNumberValid = false;
  std::unique_ptr<TCircularBuffer> ToolsBuffer;
  bool SaveRawData = false;
  // Written by a USB reader thread while the source's thread reads them.
  std::atomic<uint32_t> CFBufferAmount{0};
  std::atomic<uint8_t> CFUserID{255};
  std::string PortName;
  TZT_DeviceType DeviceType = ZT_Serial;
  int32_t RepeatAddress = 0;
  TZT_PeerType PeerType = ZT_PeerUnknown;
  int32_t SerialReportCount = 0;
  uint32_t SerialNumberValue = 0xFFFFFFFF;
  std::string ErrorText;
  ZT_Result ErrorCode = ZT_No_Err;
  int32_t SubCode = 0;
  std::string FlashData;
  bool IsOpen = false;
  bool ContextChanged = false;
  bool BlockingIO = false;
  // Set by the report thread when it detects the peer, read by the command thread.
  std::atomic<bool> OwnCommandQueue{false};
  uint32_t ReadTimeoutMs = 200;
  // The transport's routines behind its reads and writes (USB transport).
  std::function<std::string(uint32_t)> ReadFunction;
  std::function<bool(const std::string&)> WriteFunction;

 private:
  template <class F>
  std::string ReadWithWait(F&& attempt);
  void EndCommandDelayIfMissing();
  uint32_t DelayRemaining();
  void SetDelay(uint32_t ms);

  std::unique_ptr<TZT_Event> ownEvent_;
  std::unique_ptr<TQHRSettings> qhrSettings_;
  // The QHR read state is driven by the sessions' requests and by the 7902
  // answers on the polling thread; re-entrant because an answer asks for the
  // next slice.
  std::recursive_mutex qhrLock_;
  // Guards the writer's pointer only; the writer is used after it was let go.
  std::mutex binaryLock_;
  std::shared_ptr<TAppendFileWriter> binaryWriter_;
  const std::shared_ptr<TAppendFileNotices> binaryNotices_ = std::make_shared<TAppendFileNotices>();
  int32_t flashStatus_ = 0;
  uint32_t flashRequested_ = 0;
  TTicks flashStartTick_ = 0;
};

}  // namespace qmx
