#pragma once
// Sensor sessions: TSensorSessionItem (the networked SNMP controller or the
// built-in demo sensor) and TLabJackSessionItem (a LabJack T4). A session
// owns one sensor device, whose polling thread fills the device's report
// buffer, and one TQMX_SensorDM, into which the report thread moves the
// reports (GetReport). The store calls back for the range warning.
//
// Threads: the report thread runs GetReport (and through the store
// CheckAlarms and the messages); the window thread opens, closes, sends
// commands and changes settings; views read the device for kinds, units
// and ranges. The device is held by shared ownership: a device freed by the
// report thread (a "not connected" report) or by a failed open stays alive
// for every reader that still holds it (GetDevice).
// Locks: openClose_ serialises open and close; deviceLock_ and alarmLock_
// are leaves, except that alarmLock_ is
// taken under the store's lock (store lock -> alarmLock_). The window never
// takes openClose_: it reads the ranges and warning settings from the
// snapshot and sets them under the leaf locks.
#include <array>
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/messages.h"
#include "base/window_thread.h"
#include "sessions/sensor_data.h"
#include "transports/sensor_device.h"
#include "sessions/session_callbacks.h"
#include "sessions/session_item.h"
#include "transports/sensor_alarm.h"
#include "transports/sensor_device.h"

namespace qmx {

// Message codes of the sensor sessions.
inline constexpr int32_t kMsgModeChanged = 13;
inline constexpr int32_t kMsgReadReportFailed = 21;
inline constexpr int32_t kMsgRecovered = 23;
inline constexpr int32_t kMsgConnected = 71;
inline constexpr int32_t kMsgConnectFailed = 72;
inline constexpr int32_t kMsgSendingCommand = 75;
inline constexpr int32_t kMsgSendCommandFailed = 76;

class TSensorSessionItem : public TSessionItem, public TSensorStoreOwner {
 public:
  TSensorSessionItem(int32_t logId, int32_t index, TSessionUpdateCallback onSessionUpdate,
                     TMessageCallback onMessage);
  ~TSensorSessionItem() override;

  // ---- TSessionItem ----------------------------------------------------------
  void SetChannelData(const TZT_ChannelData& data) override;
  std::shared_ptr<TDataManagement> CreateDatamanager() override;
  int32_t GetInterval() const override;
  void AddError(int32_t code, int32_t value, const std::string& text) override;
  void AddInfo(int32_t code, int32_t value, const std::string& text) override;
  void AddWarning(int32_t code, int32_t value, const std::string& text) override;
  void UpdateOptions(uint8_t flags) override;
  void SetStoreSeparators(char logSep, char winSep) override;
  void SetCommand(const std::string& command, const std::string& caption) override;
  std::string Debug(bool enable) override;
  std::string DebugFileFailure() const override;
  void DebugFlags(bool report, bool lowLevel) override;
  void SetOpenParams(const std::string& openString, int32_t connectionType, int32_t color,
                     const std::string& friendlyName) override;
  std::string OpenDevice() override;
  void CloseDevice(bool stopServer) override;
  bool GetReport() override;
  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  void SaveSettings(TAppSettings& settings, const std::string& prefix) override;

  // ---- TSensorStoreOwner -----------------------------------------------------
  std::string CheckAlarms(std::span<const double> values) override;
  bool AlarmAddToLog() const override;

  // ---- Own operations --------------------------------------------------------
  bool SendCommand(const std::string& command);
  void SetZTmissing();
  void SetRangeInfo(int32_t channel, const TSensorRangeInfo& info);
  void SetAlarmSettings(int32_t count, int32_t minutes, bool addToLog);
  TSensorAlarmSettings AlarmSettings() const;
  // The current device (nullptr while none); the caller shares ownership.
  std::shared_ptr<TQMX_BaseSensorDevice> GetDevice() const;
  TQMX_SensorDM* SensorDM() const { return sensorDM_.get(); }

  std::atomic<bool> NeedsZT{true};
  std::atomic<bool> ZTmissing{false};
  std::atomic<bool> DeviceLost{false};
  std::string SettingsPrefix;  // window thread

  // Tests: makes the device of the next open instead of the open string's
  // choice (nullptr: the usual choice).
  using TDeviceMaker = std::function<std::shared_ptr<TQMX_BaseSensorDevice>(const std::string& openString)>;
  void SetDeviceMaker(TDeviceMaker maker) { deviceMaker_ = std::move(maker); }

 protected:
  // The device for an open string and its connection argument; nullptr
  // for an open string this session does not take.
  virtual std::shared_ptr<TQMX_BaseSensorDevice> MakeDevice(const std::string& openString, std::string& argument);
  // Open and close steps shared by both session kinds.
  std::string DoOpenDevice(bool fullDebug, bool logClose);
  void DoCloseDevice(bool logClose);
  void SetDevice(std::shared_ptr<TQMX_BaseSensorDevice> device);
  void ReportAuswerten(TQMX_BaseSensorDevice& device, const std::vector<double>& values);
  void ThreadReport(TQMX_BaseSensorDevice& device, const std::string& text);
  void SensorStoreReset(int32_t code);
  void SensorStoreChannelCount(int32_t code, int32_t count);
  void ErrorLine(const std::string& text) const;
  void FillSamplerFacts(TSessionSnapshot& facts) override;
  std::vector<TSessionSnapshot::TSensorRangeRow> RangeRows() const;
  void WriteSettingsKeys(TAppSettings& settings, const std::string& prefix) override;
  int32_t SettingsIntervalMs() const override;

  TSessionUpdateCallback OnSessionUpdate;
  TMessageCallback OnMessage;
  TDeviceMaker deviceMaker_;

 private:
  std::shared_ptr<TQMX_SensorDM> sensorDM_;
  // Open and close run one at a time (a worker of the window, or the report
  // thread closing a session whose device is gone), never on the window
  // thread (checked in test builds). Lock order: openClose_ -> device's own
  // locks; deviceLock_ is a leaf.
  TWorkerLock<std::recursive_mutex> openClose_{"sensor session's open/close lock"};
  mutable std::mutex deviceLock_;  // device_
  std::shared_ptr<TQMX_BaseSensorDevice> device_;
  mutable std::mutex alarmLock_;  // alarmSettings_, alarmCheck_
  // The channel ranges as stored ("RangeInfo_<n>" values; empty: none): the
  // device takes them when it opens, and a save without a device keeps them.
  // Taken before deviceLock_ and the device's field lock, nothing else.
  mutable std::mutex rangesLock_;
  std::array<std::string, kSensorChannels + 1> storedRanges_;  // [0] unused
  // The last device's range rows (under rangesLock_), shown while a re-open has no device.
  mutable std::vector<TSessionSnapshot::TSensorRangeRow> lastRows_;
  TSensorAlarmSettings alarmSettings_;
  TSensorAlarmCheck alarmCheck_;
  std::atomic<int32_t> intervalMs_{1000};
  // The device header word the published facts were taken with (-1: none).
  std::atomic<int32_t> factsHeaderWord_{-1};
};

class TLabJackSessionItem : public TSensorSessionItem {
 public:
  TLabJackSessionItem(int32_t logId, int32_t index, TSessionUpdateCallback onSessionUpdate,
                      TMessageCallback onMessage);
  std::string OpenDevice() override;
  void CloseDevice(bool stopServer) override;

 protected:
  std::shared_ptr<TQMX_BaseSensorDevice> MakeDevice(const std::string& openString, std::string& argument) override;
};

}  // namespace qmx
