#pragma once
// TQMX_SensorDM: the data store of a sensor session. One ring entry per
// report (string class 0) with up to 24 channel values, the newest value of
// every channel, and after each report the data string for the log files
// and the sensor range warning of the owning session.
//
// Threads: the report thread adds reports (through the session); the window
// thread adds header-only calls after an interval command and reads through
// GetValues (holding the store's lock) or GetActualValues.
// Lock order: store lock -> multi-sampler lock (as every store).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sessions/data_management.h"

namespace qmx {

// What the store needs of its session after every stored report.
class TSensorStoreOwner {
 public:
  virtual ~TSensorStoreOwner() = default;
  // values: the newest values of channels 1..n. Answers the warning text
  // (empty when none is due).
  virtual std::string CheckAlarms(std::span<const double> values) = 0;
  virtual void AddWarning(int32_t code, int32_t value, const std::string& text) = 0;
  // Whether warnings also go into the session's log files.
  virtual bool AlarmAddToLog() const = 0;
};

// "W - Sensor Supervisor Warning".
inline constexpr int32_t kMsgSensorWarning = 42;

// One value as a data-string field: two decimals, no thousands separators,
// padded on the left to 26 characters.
std::string SensorValueField(double value, char decimalSeparator);

class TQMX_SensorDM : public TDataManagement {
 public:
  TQMX_SensorDM(int32_t logId, int32_t index, bool sessIsCopy);
  ~TQMX_SensorDM() override;

  // Stores one report; with no values only announces a header word.
  void AddValues(std::span<const double> values, uint16_t headerWord);
  // Count values of a channel from startIndex on; the newest entry repeats
  // once it is reached. The caller holds the store's lock.
  void GetValues(std::vector<double>& result, int32_t channel, int32_t startIndex, int32_t count);
  // The newest value of channels 1..ChannelCount (takes the lock).
  void GetActualValues(std::vector<double>& result);
  // The value of a channel (1..24) at a ring index; the caller holds the lock.
  double ValueAt(int32_t channel, int32_t ringIndex) const;

  // Set by the session (nullptr: no warnings); cleared before it goes.
  void SetOwner(TSensorStoreOwner* owner);
  // Log files' decimal separator ('.' or ','); default from the settings.
  void SetDecimalSeparator(char c) { decSep_.store(c); }

 protected:
  void AfterAddValues(int32_t stringClass);

 private:
  TChannelRing<double> Values{};                 // under the lock
  std::array<double, kStoreChannels> ActualValues{};  // under the lock
  std::atomic<TSensorStoreOwner*> owner_{nullptr};
  std::atomic<char> decSep_{'.'};
};

}  // namespace qmx
