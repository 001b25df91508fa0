#pragma once
// THMV_DataManagement: the store of the time-interval (HMV) part of a
// counter. Takes the $7900 interval reports (nanoseconds per channel),
// subtracts per-channel calibration values, keeps a slowly smoothed
// difference of every channel to channel 1, and hands fixed-width data
// strings to the multi-sampler and the local data server.
//
// Locks: CalibLock (calibration values in use) is always taken before the
// store's lock; the store's lock before the multi-sampler's and the source
// API's.
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "sessions/data_management.h"

namespace qmx {

class THMV_DataManagement : public TDataManagement {
 public:
  static constexpr double NoValue = -9.99;
  static constexpr int32_t kFieldWidth = 14;  // 13 value characters and ";"
  static constexpr int32_t kStringWidth = 15;

  THMV_DataManagement(int32_t logId, int32_t index, bool sessIsCopy);
  ~THMV_DataManagement() override;

  void BaseReset() override;  // Reset
  void Reset() { BaseReset(); }
  virtual double DiffToChannel1(int32_t channel, double value) const;
  virtual double TransformValue(double value) const { return value; }
  virtual double GetDefaultOffset() const { return 0.0; }
  virtual void AddShort(const std::vector<double>& sums, int32_t n);
  virtual void AddLong(const std::vector<double>& sums, int32_t n);
  virtual std::string GetLongAverageString() const;
  virtual std::string GetShortAverageString() const;
  virtual std::string GenerateSamplerString() const;
  virtual std::string GenerateSamplerDiffString() const;
  virtual std::string GenerateSamplerVirtualString() const;
  // One $7900 report; a field that is no number throws EConvertError (the
  // channels before it are stored, the report is not committed).
  virtual bool ExtractHmvData(std::string_view line);
  virtual std::vector<double> GetLongValues(bool isVirtual, int32_t channel, int32_t start, int32_t count) const;
  virtual std::vector<double> GetShortValues(bool isVirtual, int32_t channel, int32_t start, int32_t count) const;
  virtual std::vector<double> GetValues(bool isVirtual, int32_t channel, int32_t start, int32_t count) const;
  virtual std::vector<double> GetLastValues(bool isVirtual) const;
  virtual std::string GetDataKindCaption(int32_t kind) const;
  virtual bool HasDataKind(int32_t kind) const;

  void SetAddLogStrings(bool value);
  bool GetAddLogStrings() const { return FAddLogStrings.load(); }
  void SetSourceHandle(int32_t handle) { SourceHandle.store(handle); }
  // The source's local data server runs (see TQMB_DataManagement).
  void SetDataServerRunning(bool on) { DataServerRunning.store(on); }
  void SetDeviceDateTimeText(std::string_view text);
  // Separators of the data strings (log) and of the view texts (window).
  void SetDecimalSeparators(char logSep, char winSep);

  // A $7901 calibration report ("7901;v1;v2;..."): true when a value
  // changed. A report with an item that is no number is rejected (logged,
  // old values kept, false).
  bool AddCalibration(std::string_view line);
  std::array<double, kStoreChannels> GetDeviceCalibration() const;
  std::array<double, kStoreChannels> GetCalibrationData() const;
  // Values in use (channel 1 forced to 0); a change resets the store.
  bool SetCalibrationData(const std::array<double, kStoreChannels>& values);
  bool GetCalibrationReceived() const { return CalibrationReceived.load(); }
  double GetChannelCalibration(int32_t channel) const;  // smoothed difference

  std::vector<double> GetLastShortAverages(bool isVirtual) const;
  std::vector<double> GetLastLongAverages(bool isVirtual) const;
  std::string GetValueText(int32_t kind, int32_t channel) const;
  std::string GetVirtualValueText(int32_t kind, int32_t virtualChannel) const;
  // Virtual channel value of kind 0..3 at a ring index (NaN when a used
  // channel has no value).
  double GetVirtualValue(int32_t kind, int32_t virtualChannel, int32_t index) const;

  // lostReports: reports lost to a receive buffer overflow, -1 unknown.
  void BufferCleared(int32_t headerCode, int64_t lostReports = -1);
  void DeviceOpened();

  int32_t GetChannelsInReport() const { return ChannelsInReport.load(); }
  std::string GetServerText() const;

 protected:
  std::string GenerateValueString(bool diff) const;
  std::string AverageString(const std::array<std::string, kStoreChannels>& texts) const;
  void StoreAverages(const std::vector<double>& sums, int32_t n, bool isShort);

  std::atomic<bool> FAddLogStrings{false};
  std::atomic<int32_t> SourceHandle{-1};
  std::atomic<bool> DataServerRunning{false};
  double ValueOffset = 0.0;
  std::array<double, kStoreChannels> SmoothedDiff{};
  std::array<double, kStoreChannels> Calibration{};  // under CalibLock
  std::array<double, kStoreChannels> DeviceCalibration{};
  std::atomic<bool> CalibrationReceived{false};
  mutable std::mutex CalibLock;
  std::string DeviceDateTimeText;
  std::string ServerText;
  std::atomic<int32_t> ChannelsInReport{0};
  bool FirstChannelIsReference = true;
  std::array<double, kStoreChannels> LastValue{};
  std::array<double, kStoreChannels> LongLast{};
  std::array<double, kStoreChannels> ShortLast{};
  TChannelRing<double> ValueRing{};
  TChannelRing<double> ShortRing{};
  TChannelRing<double> LongRing{};
  std::array<std::string, kStoreChannels> ShortText;
  std::array<std::string, kStoreChannels> LongText;
  std::atomic<char> LogSep{'.'};
  std::atomic<char> WinSep{'.'};
};

}  // namespace qmx
