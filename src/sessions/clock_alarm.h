#pragma once
// Clock alarms of a counter session: a frequency window per channel around
// its nominal frequency, and a reference-clock warning when every reference
// channel leaves its window to the same side. No lock of their own: the
// session evaluates, assigns and changes them under its data store's lock.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/hirestime.h"

namespace qmx {

class TAppSettings;

inline constexpr int32_t kClockAlarmChannels = 24;
inline constexpr double kClockAlarmDefaultFreq = 10'000'000.0;
inline constexpr double kClockAlarmDefaultEps = 0.001;
// What the warning dialogs accept for the count before a warning and the
// minutes between two warnings.
inline constexpr int32_t kWarningRepeatMin = 1;
inline constexpr int32_t kWarningRepeatMax = 9999;
inline constexpr int32_t kWarningIdleMax = 999;
// The nominal frequencies the clock warning dialog accepts (0: none).
inline constexpr double kClockAlarmMinFreq = 4000.0;
inline constexpr double kClockAlarmMaxFreq = 125.0 * 1048576.0;

class TClockAlarmItem {
 public:
  // Copies the definition (Channel .. RefAlarm), sets dest.Active and clears
  // dest's run-time state.
  void AssignTo(TClockAlarmItem& dest) const;
  bool SameAs(const TClockAlarmItem& other) const;
  // Active from the flags; run-time state cleared.
  void ResetState();

  // Definition.
  int32_t Channel = 0;
  std::string Name;
  int32_t Color = 0;
  double Freq = 0.0;  // Hz, centre of the window
  double Eps = 0.0;   // Hz, half width
  bool Alarm = false;
  bool RefAlarm = false;
  bool Active = false;
  // Run-time state.
  int32_t OutCount = 0;
  int32_t InCount = 0;
  TTicks LastAlarmTime = 0;  // 0 = never
  bool InAlarm = false;
};

class TClockAlarmDefs {
 public:
  TClockAlarmDefs();

  // channel 1..24; the caller passes nothing else.
  TClockAlarmItem& GetItem(int32_t channel) { return items_[static_cast<size_t>(channel - 1)]; }
  const TClockAlarmItem& GetItem(int32_t channel) const { return items_[static_cast<size_t>(channel - 1)]; }

  // True when the two sets differed before the copy. Copies the items,
  // Repeat, Idle and LogAlarm; dest gets its RefCount and quiet state.
  bool AssignTo(TClockAlarmDefs& dest) const;
  bool SameAs(const TClockAlarmDefs& other) const;
  // Single-value test of the views: false for a channel outside 1..24, an
  // inactive item, NaN or exactly 0; else whether value lies outside the
  // window (bounds inclusive).
  bool IsOutOfTolerance(double value, int32_t channel) const;
  // RefCount from the items; every channel and the reference clock quiet.
  void ResetState();

  int32_t Repeat = 5;
  int32_t Idle = 5;  // minutes
  bool LogAlarm = false;
  int32_t RefCount = 0;
  int32_t RefOutCount = 0;
  int32_t RefInCount = 0;
  TTicks RefLastAlarmTime = 0;
  bool RefInAlarm = false;

 private:
  std::array<TClockAlarmItem, kClockAlarmChannels> items_;
};

// One evaluation of the newest absolute frequencies (channel 1 first; values
// beyond 24 are ignored). warning and endText are set, empty when nothing is
// to be announced.
void EvaluateClockAlarms(TClockAlarmDefs& defs, std::span<const double> frequencies, std::string& warning,
                         std::string& endText);

// Settings under prefix (e.g. "Session_0_"): per channel "Alarm_Def" + n, and
// "Alarm_Repeat", "Alarm_Idle", "Alarm_LogAlarm".
void ReadClockAlarmSettings(TClockAlarmDefs& defs, TAppSettings& settings, std::string_view prefix);
void WriteClockAlarmSettings(const TClockAlarmDefs& defs, TAppSettings& settings, std::string_view prefix);

}  // namespace qmx
