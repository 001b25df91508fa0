#pragma once
// Sensor devices: the shared base with its polling thread and report buffer,
// and the built-in demo device. A polling thread calls GenerateData at a
// fixed rate; each poll writes one report into the device's locked byte ring,
// from which the session's report thread takes the reports one at a time.
//
// Report format in the buffer: a signed 32-bit count n, then n IEEE-754
// doubles, all little-endian; written and read whole.
//
// Threads: the polling thread (GenerateData, WriteReport), the report thread
// (GetReport, TakeIntervalChanged, GetRangeInfo) and the window thread (open,
// close, commands, settings, queries). Every field two of them share is an
// atomic or read under lock_. Lock order: openClose_ before lock_; the report
// buffer's own lock is never held while lock_ is taken.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/hirestime.h"
#include "base/logger.h"
#include "base/result_codes.h"
#include "base/socket.h"

namespace qmx {

class TAppSettings;
class TCircularBuffer;
class TZT_Event;

struct TSensorSignalInfo {
  std::string Name;
  std::string Unit;
  double DefaultValue = 0.0;  // default centre of a sensor graph
  int32_t ScaleMantissa = 0;  // default scale: mantissa x 10^exponent per division
  int32_t ScaleExponent = 0;
};

struct TSensorRangeInfo {
  double Min = 0.0;
  double Max = 0.0;
  bool Enabled = false;  // the channel takes part in the sensor warning
  friend bool operator==(const TSensorRangeInfo&, const TSensorRangeInfo&) = default;
};

enum TSensorDeviceKind : uint8_t { sdkDemo = 0, sdkSNMP = 1, sdkLabJack = 2 };

inline constexpr int32_t kSensorChannels = 24;
inline constexpr int32_t kSensorSignalKinds = 5;
// Interval in ms by interval index; indices 0..13 are used.
inline constexpr std::array<int32_t, 16> SensorIntervalTable = {
    1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 0, 0};
inline constexpr int32_t kSensorIntervalIndexMax = 13;

// "-5, 40.5, True": both limits in general format with a "." separator.
std::string FormatRangeInfo(const TSensorRangeInfo& info);
// Reads "min, max, flag" (either decimal separator in the numbers); the flag
// is on only for "True". Another number of parts: false, info unchanged.
// Throws EConvertError when a limit is not a number (info unchanged).
bool ParseRangeInfo(std::string_view text, TSensorRangeInfo& info);

// The program's temperature unit option (0 Celsius, 1 Fahrenheit; 0 without
// settings) and its text ("°C" / "°F").
int32_t ProgramTempUnit();
std::string ProgramTempUnitText();

// Fixed-rate schedule of a polling thread: the deadline advances by the
// period after each poll; a late poll restarts the schedule from now.
struct TSensorSchedule {
  TTicks NextTick = 0;
  // Wait before the first poll.
  int32_t Start(TTicks now, int32_t periodMs);
  // Wait after a poll that ended at now.
  int32_t AfterPoll(TTicks now, int32_t periodMs);
};

class TQMX_BaseSensorDevice;

// Calls the device's GenerateData at the device's rate until terminated.
// Created by the device when it opens; destroying it terminates and joins.
class TQMX_BaseSensorThread {
 public:
  // manualPace (tests): each poll waits for StepPolls instead of the clock.
  TQMX_BaseSensorThread(TQMX_BaseSensorDevice& device, bool manualPace);
  ~TQMX_BaseSensorThread();
  TQMX_BaseSensorThread(const TQMX_BaseSensorThread&) = delete;
  TQMX_BaseSensorThread& operator=(const TQMX_BaseSensorThread&) = delete;

  // Starts the loop and returns once it has begun its schedule.
  void Start();
  // Ends the loop within its current sleep; wakes a device wait on WakeFd.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  int WakeFd() const { return wakeSignal_.Fd(); }
  void SetWaitMs(int32_t ms);
  int32_t WaitMs() const { return waitMs_.load(); }
  // The sleep the loop chose after its latest poll (before the first: the period).
  int32_t LastWait() const { return lastWait_.load(); }
  // Manual pace: lets n more polls run and waits (up to 10 s) until they
  // have run; false when the loop ends first.
  bool StepPolls(uint32_t n);

  const std::string Name = "TQMX_BaseSensorThread";

 private:
  void Execute();
  // False when terminated meanwhile.
  bool Sleep(int32_t ms);

  TQMX_BaseSensorDevice& Device;
  const bool manualPace_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable stepDone_;
  uint32_t stepsAllowed_ = 0;  // manual pace
  uint64_t polls_ = 0;
  bool started_ = false;
  bool loopEnded_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<int32_t> waitMs_{1000};
  std::atomic<int32_t> lastWait_{0};
  WakeSignal wakeSignal_;
  TSensorSchedule schedule_;
  std::thread thread_;
};

class TQMX_BaseSensorDevice {
 public:
  virtual ~TQMX_BaseSensorDevice();
  TQMX_BaseSensorDevice(const TQMX_BaseSensorDevice&) = delete;
  TQMX_BaseSensorDevice& operator=(const TQMX_BaseSensorDevice&) = delete;

  // ---- Description (any thread) -----------------------------------------
  int32_t GetChannelKind(int32_t channel) const;  // 0 outside 1..24
  std::string GetKindName(int32_t kind) const;    // empty outside 1..5
  std::string GetChannelKindName(int32_t channel) const;
  std::string GetChannelUnit(int32_t channel) const;
  TSensorSignalInfo GetSignalInfo(int32_t kind) const;  // kind 1 outside 1..5
  TSensorRangeInfo GetRangeInfo(int32_t channel) const;  // all off outside 1..24
  void SetRangeInfo(int32_t channel, const TSensorRangeInfo& info);
  int32_t SignalKindCount() const { return signalKindCount_; }
  int32_t MaxChannels() const { return maxChannels_; }
  int32_t ChannelCount() const { return channelCount_.load(); }
  uint8_t DeviceKind() const { return deviceKind_; }
  const std::string& DebugName() const { return debugName_; }
  int32_t LogId() const { return logId_; }

  // ---- Interval and commands --------------------------------------------
  int32_t GetInterval() const;  // ms the header decodes
  uint16_t HeaderWord() const { return headerWord_.load(); }
  uint8_t IntervalIndex() const { return intervalIndex_.load(); }
  // An interval of SensorIntervalTable: header and polling period follow at
  // once; false (nothing changes) for any other value.
  bool SetInterval(int32_t ms);
  // One-byte commands: $20..$2D interval, $30..$3F channel count.
  virtual ZT_Result SendCommand(std::string_view command);
  bool TakeIntervalChanged() { return intervalChanged_.exchange(false); }
  void SetWaitMs(int32_t ms);

  // ---- Errors of the polling side and of commands -----------------------
  uint8_t LastErrorCode() const { return lastErrorCode_.load(); }
  std::string LastErrorText() const;
  // With ZT_No_Err_Recovered: what recovered (empty for devices that never do).
  virtual std::string RecoveryText() const { return {}; }
  // Reports the buffer could not take (each was logged when its run began).
  uint64_t DroppedReports() const { return droppedReports_.load(); }

  // ---- Logging and settings ----------------------------------------------
  virtual void SetLowLevelLog(bool value) { lowLevelLog_ = value; }
  virtual void SetReportLog(bool value) { reportLog_ = value; }
  bool LowLevelLog() const { return lowLevelLog_.load(); }
  bool ReportLog() const { return reportLog_.load(); }
  // Unit text and graph default of signal kind 1 from the program settings.
  virtual void UpdateTemperatureUnit() = 0;
  void SetDebugFolder(const std::string& folder);
  std::string DebugFolder() const;
  void SetLogMode(TLogMode mode, uint32_t limit);
  // On: log file DebugFolder + "Sensor_" + letter + ".txt"; off: closed.
  // Answers the logger's last error text (empty on success).
  std::string SetDebugFile(bool on, char letter);
  std::string GetLogFileName() const;
  // Why the debug file could not be made or written; empty when it could.
  std::string DebugFileError() const;
  // "RangeInfo_<n>" keys for channels 1..MaxChannels. A value that does not
  // read keeps the channel's range and writes an error line.
  virtual void ReadSettings(TAppSettings& settings, const std::string& prefix);
  virtual void SaveSettings(TAppSettings& settings, const std::string& prefix);

  // ---- Connection and reports ----------------------------------------------
  // Empty on success; starts the polling thread.
  virtual std::string OpenConnection(const std::string& address);
  // Stops and joins the polling thread (waking a blocked hardware access).
  virtual void CloseConnection();
  bool IsOpen() const;
  // One poll (polling thread only).
  virtual void GenerateData() = 0;
  // Next report (report thread): ZT_No_Err with no values when none waits.
  // Codes besides 0: ZT_No_Err_Recovered (2, values of the first good read
  // after a failure run; RecoveryText names it), ZT_System_Err,
  // ZT_DeviceNotConnected, ZT_Err_RequestTimeout, ZT_Err_RequestFailed with
  // LastErrorText.
  virtual ZT_Result GetReport(std::vector<double>& values);
  TZT_Event& ReceiveEvent() { return *receiveEvent_; }

  // ---- Tests ----------------------------------------------------------------
  // Before OpenConnection: polls wait for StepPolls instead of the clock.
  void SetManualPace(bool on) { manualPace_ = on; }
  bool StepPolls(uint32_t n);
  int32_t LastThreadWait() const;

 protected:
  TQMX_BaseSensorDevice(std::string debugName, TSensorDeviceKind kind);

  std::string BaseOpenConnection(const std::string& address);
  void BaseCloseConnection();
  // Writes one report; a report that does not fit is counted and logged.
  void WriteReport(std::span<const double> values);
  // Polling thread: whether its thread was told to end, and the descriptor
  // that becomes readable then (-1 without a thread).
  bool PollTerminated() const;
  int PollWakeFd() const;
  void SetLastError(uint8_t code, std::string text);
  void SetLastErrorCode(uint8_t code) { lastErrorCode_ = code; }
  // Clears the code when it still is `expected` (a newer failure stays).
  void ClearLastErrorCode(uint8_t expected) { lastErrorCode_.compare_exchange_strong(expected, 0); }
  void SetLastErrorText(std::string text);

  // Constructors only.
  void SetSignalInfo(int32_t kind, TSensorSignalInfo info);
  void SetChannelKinds(std::initializer_list<int32_t> kinds);  // also MaxChannels, ChannelCount
  // Temperature kind 1 with the program's unit and the given scale.
  void SetTemperatureSignal(int32_t mantissa, int32_t exponent);
  void ApplyTemperatureUnit();

 private:
  const std::string debugName_;
  const uint8_t deviceKind_;
  const int32_t logId_;
  std::unique_ptr<TZT_Event> receiveEvent_;
  std::unique_ptr<TCircularBuffer> reportBuffer_;

  mutable std::mutex lock_;  // guards the fields below up to the atomics
  std::string debugFolder_;
  std::string lastErrorText_;
  std::array<TSensorRangeInfo, kSensorChannels + 1> rangeInfo_{};  // [0] unused
  std::array<TSensorSignalInfo, kSensorSignalKinds + 1> signalInfo_{};
  std::array<int32_t, kSensorChannels + 1> channelKind_{};
  int32_t signalKindCount_ = 0;
  int32_t maxChannels_ = 0;

  std::atomic<bool> lowLevelLog_{false};
  std::atomic<bool> reportLog_{false};
  std::atomic<uint8_t> lastErrorCode_{0};
  std::atomic<uint16_t> headerWord_{0x0900};
  std::atomic<uint8_t> intervalIndex_{9};
  std::atomic<bool> intervalChanged_{false};
  std::atomic<int32_t> channelCount_{0};
  std::atomic<uint64_t> droppedReports_{0};
  uint64_t dropRun_ = 0;  // polling thread: drops since the last stored report

  // Open and close run one at a time (window thread, or the report thread
  // closing a device that is not connected).
  std::mutex openClose_;
  std::unique_ptr<TQMX_BaseSensorThread> thread_;  // under openClose_
  // The running thread, for the polling thread's own queries; set before it
  // starts, cleared after it was joined.
  std::atomic<TQMX_BaseSensorThread*> current_{nullptr};
  bool manualPace_ = false;
};

// Makes up values: 8 + R V, a 0.5..20.5 ramp, 21.5 + R degrees, 45.5 + 5R %.
class TQMX_DemoSensorDevice : public TQMX_BaseSensorDevice {
 public:
  TQMX_DemoSensorDevice();
  ~TQMX_DemoSensorDevice() override;
  void UpdateTemperatureUnit() override;
  void GenerateData() override;

 private:
  double Ramp = 0.0;  // polling thread only
  std::mt19937_64 random_{std::random_device{}()};
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
};

}  // namespace qmx
