#pragma once
// A counter on a serial port. The first bytes tell its processor: a Coldfire
// counter is read byte by byte by the report reader through DeviceRead; an
// ESP counter streams binary frames, which the device's own reader thread
// cuts into the receive buffer while it writes the queued commands. After a
// broken or silent line the device reopens the port and, for ESP, asks the
// counter to resend from the last stored position. The re-open stays on the
// reading thread: one non-blocking open per check, the wait between attempts
// counted on ticks, the port list and the pauses of a vanished port on the
// reader thread; no poll waits longer than one port read (a Coldfire port
// given up on the reading thread drains for at most 200 ms).
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hirestime.h"
#include "protocol/base_device.h"
#include "protocol/device_error_queue.h"

namespace qmx {

class SerialPort;
class TZT_SerialDevice;

inline constexpr int32_t kSerialDefaultBaud = 115200;
// One port read waits at most this long with blocking reads.
inline constexpr uint32_t kSerialReadTimeoutMs = 200;
// One port write waits at most this long for room in the output queue.
inline constexpr int kSerialWriteTimeoutMs = 1000;
// A broken port is reopened no sooner than this after it was closed.
inline constexpr uint64_t kSerialReopenWaitMs = 500;
// Without a report this long after a (re)start the hardware is suspected.
inline constexpr uint64_t kSerialNoDataMs = 1000;
// A recovering ESP port silent for this long is looked up in the port list.
inline constexpr uint64_t kSerialPortCheckMs = 2000;
// Report-memory positions count 20 bits.
inline constexpr uint32_t kRepeatAddrMask = 0xFFFFF;

// Port error codes besides the system's errno values.
inline constexpr int32_t kPortNotConnected = 9994;
inline constexpr int32_t kPortTimeout = 9997;
inline constexpr int32_t kPortQueueFull = 10003;

// The reader thread of one ESP counter: writes the next queued command, then
// reads one frame, until it is terminated. Owned and joined by its device.
class TZT_SerialThread {
 public:
  explicit TZT_SerialThread(TZT_SerialDevice& device);
  // Terminates and joins.
  ~TZT_SerialThread();
  TZT_SerialThread(const TZT_SerialThread&) = delete;
  TZT_SerialThread& operator=(const TZT_SerialThread&) = delete;

  // Asks the loop to end; a running read ends within its time-out (sooner
  // when the port is shut down).
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_.load(); }
  bool Finished() const { return finished_.load(); }
  TZT_SerialDevice* Owner() const { return &Device; }
  // Waits for the end of the loop (not from the thread itself).
  void Join();

  // The reader thread that runs on the calling thread, or nullptr.
  static TZT_SerialThread* Current();

  const int32_t LogId;

 private:
  void Execute();
  void SendNextCommand();

  TZT_SerialDevice& Device;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  bool delayLogged_ = false;
  std::thread thread_;
};

class TZT_SerialDevice : public TZT_BaseDevice {
 public:
  TZT_SerialDevice(int32_t logId, int32_t sourceIndex, TZT_Event* event, bool resetEventOnEmpty);
  // CreateWithPort: the enumeration's entry of one port.
  TZT_SerialDevice(int32_t logId, int32_t sourceIndex, TZT_Event* event, bool resetEventOnEmpty,
                   const std::string& portPath, int32_t baud);
  // CreateFromDevice: a source's own connection to a listed port.
  static std::unique_ptr<TZT_SerialDevice> CreateFromDevice(int32_t logId, int32_t sourceIndex, TZT_Event* event,
                                                            bool resetEventOnEmpty, const TZT_BaseDevice& other,
                                                            int32_t baud);
  // Closes the port (stop sequence for ESP) and joins the reader thread.
  ~TZT_SerialDevice() override;

  std::string ClassName() const override { return "TZT_SerialDevice"; }
  void SetReceivedSec(int32_t count) override;
  bool CheckDeviceClosed() override;
  void SetBlockingIO(bool flag) override;
  void ClearLastError() override;
  bool ClosePort() override;
  bool OpenPort(std::string& errorText) override;
  std::string DeviceRead(uint32_t n) override;
  std::string PeekAnsi(uint32_t n) override;
  std::string PeekData(uint32_t n) override;
  bool PeekChar(uint8_t& c) override;
  bool DeviceWrite(const std::string& bytes) override;
  bool IsSameDevice(const TZT_BaseDevice* other) const override;

  // Type, path, baud when not 115200, open state.
  std::string ToString() const;
  bool IsPortClosed() const;
  // PortName without a leading "\\.\".
  std::string GetPortName() const;

  // The port write and read used by both processors.
  bool SerialWrite(const std::string& data);
  std::string SerialReadAnsi(uint32_t n);
  // failed: the port reported an error (not a mere time-out).
  std::string SerialReadAnsi(uint32_t n, bool& failed);
  bool SendStopCmd();
  void ResetErrorDataTransferInterrupted();
  void SetErrorDataTransferInterrupted();

  // Reads and sorts one ESP frame (reader thread).
  void ESPRead();

  // --- state for the owner's checks ---
  bool RecoverNeeded() const;
  bool ResumeCmdSent() const;
  uint32_t RepeatAddr() const;
  void SetRepeatAddr(uint32_t addr);
  // ESP frames dropped for a bad check sum or a lost frame boundary.
  uint64_t LostFrames() const { return lostFrames_.load(); }
  size_t QueuedCommands() const;
  bool HasRunningThread() const;
  int32_t Baud = kSerialDefaultBaud;
  uint32_t PortReadTimeoutMs() const { return portReadTimeoutMs_.load(); }

  std::string Name = "TZT_SerialDevice";

 private:
  friend class TZT_SerialThread;

  // This device's reader thread when it is the caller, else nullptr.
  TZT_SerialThread* Self() const;
  bool OnReaderThread() const;
  // Closing, or the calling reader thread was told to end.
  bool Stopping() const;
  // Errors found on the reader thread wait until the report thread asks;
  // elsewhere they are the device's error at once.
  void SetDeviceError(ZT_Result code, int32_t sub, const std::string& text);
  void SetPortError(int32_t sub, const std::string& prefix, const std::string& text);
  // Report thread: hands the oldest waiting error (and a new user id) over to
  // the device fields.
  void PublishPending();

  bool SerialOpen();
  // Frees the port after its output has drained (bounded).
  void CloseHandle();
  void ApplyTimeouts();
  void CheckPeer();
  void StartThread();
  // Ends the reader thread: waits up to maxWaitMs for it to end by itself,
  // then terminates it, wakes its read and joins.
  void StopThread(uint32_t maxWaitMs);
  void JoinRetired();
  // Reader thread: ends itself and frees the port for a later re-open.
  void GiveUpPort(const char* terminateLog, const char* closeLog, bool reopenWait);
  void StartRecovery(const std::string& logLine, bool closePort);
  // Waits on the reader thread, ended early by Terminate.
  void ThreadSleep(uint32_t ms);
  // Reads up to size bytes into r; false when they are not all there (r
  // emptied when nothing came without a port error).
  bool FillFrame(std::string& r, uint32_t size, const char* failedLog, const char* errorLog);
  // Counts dropped frames and, once per run of losses, puts the lost-frames
  // message into the receive buffer.
  void ReportLostFrames(const std::string& why, uint64_t count);
  void StoreFrame(const std::string& bytes);
  bool EspAllowed() const;

  // Command queue of the reader thread: one length byte, then the command.
  void AddCommand(const std::string& bytes);
  bool PeekCommand(std::string& cmd);
  void PopCommand();

  // Lock order: lock_, then the logger's locks (lines are logged under it);
  // the ring buffers and the port are used without lock_; cmdLock_ and lock_
  // are never held together.
  mutable std::mutex lock_;
  // Guarded by lock_.
  std::unique_ptr<SerialPort> port_;
  std::unique_ptr<TZT_SerialThread> thread_;
  std::vector<std::unique_ptr<TZT_SerialThread>> retired_;
  bool recoverNeeded_ = false;
  bool resumeCmdSent_ = false;
  bool ignoreEmptyReport_ = false;
  uint32_t repeatAddr_ = 0;
  TTicks reopenTick_ = 0;
  uint64_t reopenWaitMs_ = kSerialReopenWaitMs;
  TDeviceErrorQueue errors_;
  int32_t pendingUserId_ = -1;
  TTicks lastReadTick_ = 0;
  bool repeatKnown_ = false;  // repeatAddr_ comes from a stored frame
  // Reader thread once it runs, else report thread.
  std::string remainingData_;
  uint8_t threadUserId_ = 255;
  std::string lastReadError_;  // text of the last failed read, for the caller's log
  bool synced_ = false;        // a good frame was read since the last loss or (re)start
  bool lossReported_ = false;  // the current run of losses is reported

  mutable std::mutex cmdLock_;
  std::deque<std::string> commands_;

  std::atomic<int32_t> handle_{-1};
  std::atomic<bool> closing_{false};
  std::atomic<bool> open_{false};
  std::atomic<uint8_t> peer_{ZT_PeerUnknown};
  std::atomic<uint32_t> portReadTimeoutMs_{0};
  std::atomic<uint64_t> lostFrames_{0};
  std::atomic<uint64_t> framesStored_{0};
  // Report thread only.
  TTicks noDataSince_ = 0;
  std::atomic<bool> openErrorLogged_{false};
  bool reopenLogged_ = false;
};

}  // namespace qmx
