// TQMB_DataManagement: construction, settings of the store and control.
#include "sessions/qmb_data.h"

#include "base/logger.h"
#include "base/utils.h"
#include "sessions/clock_alarm.h"
#include "sessions/qmb_data_internal.h"
#include "sessions/raw_data.h"
#include "sessions/store_format.h"

namespace qmx {

using namespace qmb_internal;

// The raw data and Allan objects must exist before BaseReset runs, because it resets them too. The
// factors start at 1, which leaves values unscaled, here and in the raw data object alike.
TQMB_DataManagement::TQMB_DataManagement(int32_t logId, int32_t index, bool sessIsCopy)
    : TDataManagement(logId, index, sessIsCopy, "TQMB_DataManagement") {
  LogF("{}.Create", Name);
  LogSep.store(SettingsLogSeparator());
  WinSep.store(SettingsWinSeparator());
  FRawData = std::make_unique<TZT_RawData>(logId);
  for (int32_t c = 1; c <= kStoreChannels; ++c) {
    Nom_Frequ[Ch(c)] = 0.0;
    FrequGltt[Ch(c)] = 0.0;
    QHRFactor[Ch(c)] = 1.0L;
    FRawData->SetNom_Frequ(0.0, c);
    FRawData->SetQHRFactor(c, 1.0L);
  }
  // Without the debug category the Allan object gets -1 in place of a log id.
  const bool allanDebug = DebugConf && DebugConf->IsCategoryEnabled(dcAllanData);
  FAllan = std::make_unique<TVirtAllanData>(allanDebug ? logId : -1, kAllanTauMax, true);
  DeviceMs = -1;
  BaseReset();
}

TQMB_DataManagement::~TQMB_DataManagement() { LogF("{}.Destroy", Name); }

void TQMB_DataManagement::SetDecimalSeparators(char logSep, char winSep) {
  LogSep.store(logSep);
  WinSep.store(winSep);
}

// Only the pointer is kept, so the definitions must outlive their use here or be replaced with
// null first.
void TQMB_DataManagement::SetClockAlarms(TClockAlarmDefs* defs) {
  std::lock_guard lock(lock_);
  ClockAlarms = defs;
}

// The callback runs under lock_, so the definitions cannot be exchanged meanwhile; it is not
// called when none are set.
void TQMB_DataManagement::WithClockAlarms(const std::function<void(TClockAlarmDefs&)>& fn) {
  std::lock_guard lock(lock_);
  if (ClockAlarms) fn(*ClockAlarms);
}

void TQMB_DataManagement::SetAddLogStrings(bool value) {
  if (FAddLogStrings.exchange(value) != value) LogF("{}.SetAddLogStrings {}", Name, BoolText(value));
}

void TQMB_DataManagement::SetDeviceDateTimeText(std::string_view text) {
  std::lock_guard lock(lock_);
  DeviceDateTimeText = text;
}

// Channel -1 renews the common 10 MHz figure and then calls itself for each channel, which needs a
// recursive lock_. After a reset LastInterval is -1 and nothing is calculated. An interval of 1000
// gives 10000000 for 10 MHz, and 5000000 for a nominal frequency of 5000000.
void TQMB_DataManagement::CalculateTheoPhaseOffset(int32_t channel) {
  std::lock_guard lock(lock_);
  if (LastInterval < 0) return;
  if (channel == -1) {
    Ftheo10MHzPerInterval = static_cast<long double>(LastInterval) * 10000.0L;
    if (DebugOn())
      DebugLog(dcAlways, fmt::format("{}.CalculateTheoPhaseOffset: Ftheo10MHzPerInterval={}", Name,
                                     static_cast<double>(Ftheo10MHzPerInterval)));
    for (int32_t c = 1; c <= kStoreChannels; ++c) CalculateTheoPhaseOffset(c);
    return;
  }
  if (!ValidChannel(channel)) return;
  // The count and zero offset were gathered with the earlier expected value and cannot be
  // continued with a new one.
  ClearTheoPhaseOffset(channel);
  const double nom = Nom_Frequ[Ch(channel)];
  FtheoNomFreqPerInterval[Ch(channel)] =
      nom == 0.0 ? 0.0L : static_cast<long double>(LastInterval) * (static_cast<long double>(nom) / 1000.0L);
  if (channel == 1 && FtheoNomFreqPerInterval[0] != 0 && DebugOn())
    DebugLog(dcAlways, fmt::format("{}.CalculateTheoPhaseOffset[1] FtheoNomFreqPerInterval={}", Name,
                                   static_cast<double>(FtheoNomFreqPerInterval[0])));
}

void TQMB_DataManagement::ClearTheoPhaseOffset(int32_t channel) {
  std::lock_guard lock(lock_);
  if (channel == -1) {
    for (int32_t c = 1; c <= kStoreChannels; ++c) ClearTheoPhaseOffset(c);
    return;
  }
  if (!ValidChannel(channel)) return;
  ValueCount[Ch(channel)] = 0;
  PPhaseZeroOffset[Ch(channel)] = {};
  PPhaseZeroSet[Ch(channel)] = false;
  if (channel == 1 && DebugOn()) DebugLog(dcAlways, Name + ".ClearTheoPhaseOffset PPhaseZeroOffset=0 0");
}

// Returns the store to the state before a first report. Nominal frequencies, QHR factors,
// LostCount and DeviceMs are not touched here, so they outlast a data reset.
void TQMB_DataManagement::BaseReset() {
  LogF("{}.Reset", Name);
  {
    std::lock_guard lock(lock_);
    FirstReport = true;
    for (int32_t c = 1; c <= kStoreChannels; ++c) {
      const size_t i = Ch(c);
      PhasePrev[i] = {};
      PPhaseRes[i] = {};
      Decimals[i] = 11;
      SuppressFirstFrequency[i] = true;
      Frequency[i] = 0.0;
      FFrequencyRelative[i] = 0.0;
    }
    ClearTheoPhaseOffset(-1);
    // Only the nominal value is cleared; the rest of each linear combination stays.
    for (auto& lc : LinComb) lc.NomValue = 0.0;
    WIOCount.store(0);
    LastReportLine.clear();
    TimeStampIndex = -1;
    TimeStampCount = 0;
    // Blocks CalculateTheoPhaseOffset until an interval is known again.
    LastInterval = -1;
    TimeStamps.fill(-1);
    PhaseResSet[0] = false;
    PLLError.store(false);
    BadFreqRun = false;
    if (FRawData) FRawData->Reset();
    if (FAllan) ResetAllan();
  }
  TDataManagement::BaseReset();
}

void TQMB_DataManagement::ResetAllan() {
  LogF("{}.ResetAllan", Name);
  std::lock_guard lock(lock_);
  FAllan->BaseReset();
  AllanIgnorePhase = true;
  AllanIgnoreFrequ = true;
}

// Channels count from 1 and the Allan object from 0, so channel 3 becomes index 2; -1 goes through
// all of them.
void TQMB_DataManagement::ResetAllanPersist(int32_t channel) {
  LogF("{}.ResetAllanPersist channel={}", Name, channel);
  std::lock_guard lock(lock_);
  if (channel == -1) {
    for (int32_t v = 0; v < FAllan->VirtualCount(); ++v) FAllan->BaseResetPersist(v);
  } else {
    FAllan->BaseResetPersist(channel - 1);
  }
}

void TQMB_DataManagement::BufferCleared(int32_t headerCode, int64_t lostReports) {
  LogF("{}.BufferCleared header={:04X}", Name, headerCode & 0xFFFF);
  std::lock_guard lock(lock_);
  // A loss keeps the log's strings: the sampler puts counted lost reports in
  // their places and decides what an uncounted loss does to the files.
  if (headerCode == 0x7F23) resetCode_ = kResetReportsLost;
  BaseReset();
  resetCode_ = kResetData;
  if (headerCode == 0x7F23) {
    if (auto* s = Sampler()) s->BaseReportsLost(Index, SessIsCopy, lostReports, OverflowLossText(Index, lostReports));
  }
}

// Besides the data this clears what belongs to the connection: the lost count, the QHR state and
// DeviceMs. They are set before BaseReset, which does not touch them.
void TQMB_DataManagement::DeviceOpened() {
  LogF("{}.DeviceOpened", Name);
  std::lock_guard lock(lock_);
  LostCount.store(0);
  QHRDataReceived.store(false);
  QHRUniform = true;
  for (int32_t c = 1; c <= kStoreChannels; ++c) {
    QHRFactor[Ch(c)] = 1.0L;
    FRawData->SetQHRFactor(c, 1.0L);
  }
  DeviceMs = -1;
  BaseReset();
}

void TQMB_DataManagement::LostData() {
  std::lock_guard lock(lock_);
  // fetch_add returns the old count, hence the added 1. The count grows over several losses, since
  // the reset below leaves it alone.
  const int32_t n = LostCount.fetch_add(1) + 1;
  LogF("{}.Lost: {}", Name, n);
  if (auto* s = Sampler()) s->UpdateSession(Index, SessIsCopy, seLinesLost, {});
  BaseReset();
}

// Stored data stays; only the next frequency of each channel is marked for suppression.
void TQMB_DataManagement::ReSync(std::string_view text) {
  std::lock_guard lock(lock_);
  SuppressFirstFrequency.fill(true);
  if (auto* s = Sampler()) s->UpdateSession(Index, SessIsCopy, seReSync, text);
}

void TQMB_DataManagement::ResetPhaseDifference() {
  std::lock_guard lock(lock_);
  FirstReport = true;
  FRawData->ResetPhaseDifference();
}

// Each setter is called only for a real change, so repeating the same settings does not disturb
// the raw data.
void TQMB_DataManagement::SetRawDataParams(int32_t rawMs, bool average) {
  std::lock_guard lock(lock_);
  if (FRawData->RawMs() != rawMs) FRawData->SetRawMs(rawMs);
  if (FRawData->RawAvg() != average) FRawData->SetRawAvg(average);
}

void TQMB_DataManagement::BeginUpdate() {
  std::lock_guard lock(lock_);
  ++UpdateCount;
  LogF("{}.BeginUpdate Counter={}", Name, UpdateCount);
}

// Calls may be nested: after two BeginUpdate calls the first EndUpdate only counts down to 1, and
// the second does the pending work. Several changes in between thus cause one reset or event of
// each kind. A call without a matching BeginUpdate is ignored.
void TQMB_DataManagement::EndUpdate() {
  std::lock_guard lock(lock_);
  if (UpdateCount <= 0) return;
  --UpdateCount;
  LogF("{}.EndUpdate Counter={}", Name, UpdateCount);
  if (UpdateCount != 0) return;
  LogF("{}.EndUpdate Changes done -> react", Name);
  if (AllanResetPending) {
    AllanResetPending = false;
    ResetAllan();
  }
  if (RawResetPending) {
    RawResetPending = false;
    FRawData->Reset();
  }
  if (LinCombChangePending) {
    LinCombChangePending = false;
    if (auto* s = Sampler()) s->UpdateSession(Index, SessIsCopy, seLinearCoefficients, {});
  }
}

}  // namespace qmx
