#pragma once
// What the graph view needs beyond its own window:
// TGraphSessionSeam answers what the view needs to know of a session (its
// stores, its kind, its counter's modes, its sensor device); the default
// reads the counter and sensor session classes and, for other sessions, the
// kind of their data store.
// TGraphDialogs opens the centre and persistence dialogs; the application
// implements it with its dialogs (views never include dialogs).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sessions/channel_data.h"

namespace qmx {

class TSessionItem;
class TDataManagement;
class TQMB_DataManagement;
class THMV_DataManagement;
class TQMX_SensorDM;
class TQMX_BaseSensorDevice;

class TGraphSessionSeam {
 public:
  virtual ~TGraphSessionSeam() = default;
  virtual bool IsCounter(const TSessionItem& s) const;
  virtual bool IsSensor(const TSessionItem& s) const;
  virtual TQMB_DataManagement* QmbStore(const TSessionItem& s) const;
  virtual THMV_DataManagement* HmvStore(const TSessionItem& s) const;
  virtual TQMX_SensorDM* SensorStore(const TSessionItem& s) const;
  virtual std::shared_ptr<TQMX_BaseSensorDevice> SensorDevice(const TSessionItem& s) const;
  virtual bool HmvOnly(const TSessionItem& s) const;
  virtual bool QmbOnly(const TSessionItem& s) const;
  virtual bool IsAverageMode(const TSessionItem& s) const;
  virtual bool HasPhaseDifferenceValues(const TSessionItem& s) const;
  virtual bool HasFrequencyValues(const TSessionItem& s) const;
  virtual bool HasHmvDifferenceValues(const TSessionItem& s) const;
  virtual bool HasPhaseValues(const TSessionItem& s) const;
  // Linear combination n (1, 2) of a counter is active.
  virtual bool LinCombActive(const TSessionItem& s, int32_t n) const;
  bool HasLinearCombinations(const TSessionItem& s) const { return LinCombActive(s, 1) || LinCombActive(s, 2); }
  // Linear-combination record; nullptr: none.
  virtual const TZT_ChannelData* LinCombData(const TSessionItem& s) const;
  // HMV channel record of a counter; the session's own channels by default.
  virtual const TZT_ChannelData* HmvChannelData(const TSessionItem& s) const;
  // Measuring interval in ms (sensor sessions: their device's).
  virtual int32_t IntervalMs(const TSessionItem& s) const;
};

// The seam in use (never null); nullptr restores the default.
TGraphSessionSeam& GraphSessionSeam();
void SetGraphSessionSeam(TGraphSessionSeam* seam);

// ---- Dialogs ------------------------------------------------------------------------------

// Data kinds of the counter centre dialog's number format.
inline constexpr int32_t kCenterKindPlain = 0;
inline constexpr int32_t kCenterKindRelative = 1;
inline constexpr int32_t kCenterKindHmv = 2;

struct TGraphCenterRequest {
  std::string Caption;
  TSessionItem* Session = nullptr;
  TZT_ChannelData Channels;
  TZT_ChannelData LinCombs;
  std::vector<double> Values;         // newest value per channel
  std::vector<double> LinCombValues;  // newest value per linear combination
  int32_t Kind = kCenterKindPlain;
};

struct TGraphCenterResult {
  std::vector<double> Values;
  std::vector<double> LinCombValues;
};

struct TSensorCenterRequest {
  std::string Caption;
  TColor Color = 0;
  double CenterValue = 0;
  int32_t OffsetDiv = 0;
};

struct TPersistRequest {
  bool HmvLayout = false;
  int32_t MaxChannels = 0;
  TZT_ChannelData Channels;
  bool HasLinCombs = false;
  TZT_ChannelData LinCombs;
  TColor Color = 0;
  std::string Caption;
  // Channels 1..24, 25 and 26 the linear combinations.
  std::function<void(int32_t channel, bool value)> OnEnableChannel;
  std::function<void(int32_t channel, bool value)> OnEnablePersist;
  std::function<void(int32_t channel)> OnClearPersist;  // -1: all
};

class TGraphDialogs {
 public:
  virtual ~TGraphDialogs() = default;
  // Modal; true after Ok with the result filled.
  virtual bool CounterCenter(const TGraphCenterRequest& request, TGraphCenterResult& result) = 0;
  virtual bool SensorCenter(const TSensorCenterRequest& request, double& value, int32_t& offsetDiv) = 0;
  // Modal; acts through the request's callbacks.
  virtual void PersistSelection(const TPersistRequest& request) = 0;
};

// The dialogs in use; nullptr (default): the centre dialogs answer Cancel and
// the persistence dialog does nothing.
TGraphDialogs* GraphDialogs();
void SetGraphDialogs(TGraphDialogs* dialogs);

}  // namespace qmx
