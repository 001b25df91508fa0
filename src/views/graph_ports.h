#pragma once
// What the graph view needs beyond its own window and its sessions:
// TGraphDialogs opens the centre and persistence dialogs; the application
// implements it with its dialogs (views never include dialogs).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sessions/channel_data.h"

namespace qmx {

class TSessionItem;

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
