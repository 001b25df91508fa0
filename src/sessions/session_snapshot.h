#pragma once
// TSessionSnapshot: one immutable copy of everything the window layers (views,
// info windows, dialogs, menus) read of a session. It extends the facts the
// multi-sampler reads and is published with them (TSessionItem::Snapshot):
// a reader copies the pointer under the session's leaf facts lock and reads
// the copy without any lock, so the window never waits for the report thread
// or a device.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/messages.h"
#include "base/qhr_settings.h"
#include "protocol/header_word.h"
#include "sessions/channel_data.h"
#include "sessions/sampler_intf.h"
#include "transports/sensor_alarm.h"
#include "transports/sensor_device.h"

namespace qmx {

inline constexpr int32_t kSnapshotWioCards = 4;
inline constexpr int32_t kSnapshotWioSignals = 32;
using TWioSignalNames = std::array<std::array<std::string, kSnapshotWioSignals>, kSnapshotWioCards>;

struct TSessionSnapshot : TSamplerSourceFacts {
  // Order of the copies: a copy taken earlier never replaces a later one.
  uint64_t Sequence = 0;
  bool Connected = false;
  // ---- Counter sessions (defaults for every other session)
  bool IsCounter = false;
  // The last mode, interval index and scrambler the device reported or was
  // told (255 / -1: unknown); the interval of the header in seconds.
  uint8_t Mode = 255;
  int32_t IntervalIndex = -1;
  double IntervalSeconds = 0.0;
  uint8_t Scrambler = 255;
  std::string ScramblerText;
  bool QmbOnly = false;
  bool HmvOnly = false;
  // The data header (HasHeader false: none yet).
  bool HasHeader = false;
  TZTHeader Header;
  int32_t LastHeaderWord = -1;
  uint8_t UserId = 255;
  int32_t WioCardCount = 0;
  TWioSignalNames WioSignalNames;
  TZT_ChannelData LinCombChannels;
  TZT_ChannelData HmvChannels;
  TZT_ChannelData HmvVirtualChannels;
  std::string HmvVirtualDescription;
  int32_t HmvChannelCount = 0;
  bool UseDeviceCalibration = false;
  bool ClearBuffer = false;
  bool RunLocalTcpServer = false;
  uint16_t LocalTcpServerPort = 0;
  bool LocalTcpServerRunning = false;  // the server runs (on LocalTcpServerPort)
  char DecimalSeparator = ',';
  bool SaveBinaryData = false;
  bool SaveReportData = false;
  bool HasPartner = false;
  TQHRSettings QHRSettings;

  // Mode predicates of the header (false without one).
  bool HeaderModeIn(std::initializer_list<int32_t> modes) const {
    if (!HasHeader) return false;
    for (int32_t m : modes)
      if (Header.Mode == m) return true;
    return false;
  }
  bool IsAverageMode() const { return HeaderModeIn({1, 3, 5}); }
  bool HasFrequencyValues() const { return HeaderModeIn({0, 1, 2, 3, 6}); }
  bool HasPhaseValues() const { return HeaderModeIn({0, 1, 6}); }
  bool HasPhaseDifferenceValues() const { return HeaderModeIn({0, 1, 4, 5, 6}); }
  bool IsRawDataMode() const { return HeaderModeIn({6}); }

  // ---- What the window set
  // Shown from the moment the window sets them, also while the session has
  // yet to apply them (TSessionItem::PostWindowChange).
  TZT_ChannelData ChannelData;         // the real channels: names, colours
  TZT_ChannelData VirtualChannelData;  // the virtual channels
  int32_t SessionColor = 0xFFFF00;
  // Sensor sessions: channels 1..n of the device (empty while none is open)
  // with their warning ranges, and the warning settings.
  struct TSensorRangeRow {
    TSensorRangeInfo Range;
    std::string KindName;
    std::string Unit;
  };
  std::vector<TSensorRangeRow> SensorRanges;
  TSensorAlarmSettings SensorAlarm;

  // ---- Device facts and settings the window reads
  // What the device told when it was opened or in its version report
  // (read by the opening worker and the report thread, never the window).
  uint32_t DeviceSerialNumber = 0xFFFFFFFF;  // $FFFFFFFF: unknown
  int32_t FirmwareVersion = -1;
  uint16_t HardFeature = 0;
  int32_t CalibFactorFloatToInt = -1;
  // Nominal frequencies of channels 1..24 at [n - 1].
  std::array<double, 24> NomFreq{};
  // The two linear combinations (names and the 24 factors each) and which
  // of them has a factor.
  TLinearArray LinearArray{};
  std::array<bool, 2> LinCombActive{};
  // The factor rows of the virtual HMV channels 1..24 at [n - 1].
  std::array<std::array<double, 24>, 24> HmvVirtualFactors{};
  // The session's settings keys as its save writes them, each line
  // "name=value" with the name after the session's prefix, in order; the
  // window's save writes them under the prefix it gives the session.
  std::vector<std::string> SettingsLines;
  int32_t SettingsIniVersion = 0;  // the settings version the keys need
  bool SettingsFilled = false;

  bool SupportsLiveCalibration() const { return (HardFeature & 0x4000) != 0; }
  bool LinearCombinationActive(int32_t number) const {
    return number >= 1 && number <= 2 && LinCombActive[size_t(number - 1)];
  }
  bool HasLinearCombinations() const { return LinCombActive[0] || LinCombActive[1]; }
  double NominalFrequency(int32_t channel) const {
    return channel >= 1 && channel <= 24 ? NomFreq[size_t(channel - 1)] : 0.0;
  }
};

}  // namespace qmx
