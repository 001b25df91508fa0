#include "sessions/qmb_data.h"

#include <cmath>
#include <limits>

#include "base/debug_conf.h"
#include "base/logger.h"
#include "base/messages.h"
#include "base/utils.h"
#include "sessions/clock_alarm.h"
#include "sessions/raw_data.h"
#include "sessions/store_format.h"
#include "sources/source_api.h"

namespace qmx {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinFrequency = 4000.0;
constexpr double kMaxFrequency = 131'072'000.0;
constexpr int32_t kMaxTextBody = TQMB_DataManagement::kTextField * kStoreChannels;  // 648
constexpr int32_t kMaxRawBody = TQMB_DataManagement::kRawField * kStoreChannels;    // 384

constexpr size_t Ch(int32_t c) { return static_cast<size_t>(c - 1); }
bool ValidChannel(int32_t c) { return c >= 1 && c <= kStoreChannels; }
double Clamp(double f) { return f < kMinFrequency ? kMinFrequency : (f > kMaxFrequency ? kMaxFrequency : f); }
bool DebugOn() { return DebugConf != nullptr; }

// Cycles beyond this cannot be a phase (and would not fit its 64-bit count).
constexpr long double kMaxPhaseCycles = 9.0e18L;
bool PhaseCyclesFit(long double t) { return std::isfinite(t) && std::fabs(t) < kMaxPhaseCycles; }

// Ideal phase after count steps of step cycles; a whole step keeps the
// phase whole, otherwise the fraction is kept apart. No phase where it
// would not fit.
THiResTime IdealPhase(long double step, int64_t count) {
  const long double t = step * static_cast<long double>(count);
  if (!PhaseCyclesFit(t)) return {};
  if (step == std::truncl(step)) return {static_cast<int64_t>(std::nearbyintl(t)), 0.0};
  const long double whole = std::truncl(t);
  return {static_cast<int64_t>(whole), static_cast<double>(t - whole)};
}

// Runs one stage of the post-processing: an exception is written to the
// debug log under the stage's text and travels on.
template <class F>
void Stage(const std::string& name, const char* stage, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    DebugLogException(name + stage, e);
    throw;
  }
}

// Four hexadecimal digits at text positions 1-4 (0-based offset).
bool Hex4(std::string_view text, size_t offset, int32_t& value) {
  if (text.size() < offset + 4) return false;
  uint32_t v = 0;
  if (!ParseWhole(text.substr(offset, 4), v, 16)) return false;
  value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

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

void TQMB_DataManagement::SetClockAlarms(TClockAlarmDefs* defs) {
  std::lock_guard lock(lock_);
  ClockAlarms = defs;
}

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

// ---- Parsing -------------------------------------------------------------------

int32_t TQMB_DataManagement::ExtractData(std::string_view line, int64_t ms) {
  std::unique_lock lock(lock_);
  DeviceMs = ms;
  if (ms >= 0) {
    if (ms % 100 == 0) {
      FSyncTime = MsToSecondsText(ms, LogSep.load());
      if (ms % 1000 == 0) FSync = "1";
    }
    if (Logging()) {
      const fmt::format_int msText(ms);
      LogParts({Name, ".ExtractData DeviceMs=", std::string_view(msText.data(), msText.size()), " Sync=", FSync,
                ", SyncTime=", FSyncTime});
    }
  }
  // Header word.
  int32_t word = 0;
  if (!Hex4(line, 0, word)) {
    BaseAddError(kMsgDataLoss, fmt::format("Transfer error. Data lost: %{}%", line));
    return 0;
  }
  if (BaseSetHeader(word)) {
    if (auto* s = Sampler()) s->UpdateSession(Index, SessIsCopy, seMeasurementSettings, {});
  }
  if (AllanIgnoreFrequ && IsFrequencyMode(Mode())) {
    if (DebugOn()) DebugLog(dcAlways, Name + ".ExtractData check AllanIgnoreFrequ");
    AllanGateIgnoreFrequ();
  }
  std::string_view body = line.substr(4);
  while (!body.empty() && static_cast<unsigned char>(body.back()) <= ' ') body.remove_suffix(1);
  const int32_t len = static_cast<int32_t>(body.size());
  if (PLLError.load()) {
    if (len % kTextField != 0) {
      LogErrF("{}.ExtractData invalid data length{} -> ignore during PLL error", Name, len);
      return 0;
    }
    const int32_t cc = ChannelCount.load();
    if (cc > 0 && len / kTextField != cc) {
      LogErrF("{}.ExtractData invalid channel count old={}, new={} -> ignore during PLL error", Name, cc,
              len / kTextField);
      return 0;
    }
  }
  if (len > kMaxTextBody) {
    BaseAddError(kMsgDataLoss, fmt::format("Measurement data too long! Truncated to {} Bytes!", kMaxTextBody));
    body = body.substr(0, static_cast<size_t>(kMaxTextBody));
  }
  if (static_cast<int32_t>(body.size()) < kTextField) {
    BaseAddError(kMsgDataLoss, fmt::format("Transfer error. Data lost: %{}%", line));
    return 0;
  }
  const int32_t n = static_cast<int32_t>(body.size()) / kTextField;
  BeginReport(line);
  try {
    if (IgnoreFirstPhase) {
      if (DebugOn()) DebugLog(dcAlways, fmt::format("{}.ExtractData ignore first phase {}", Name, line));
    } else {
      BadFreqChannel = 0;
      for (int32_t k = 1; k <= n; ++k)
        AddValueString(body.substr(static_cast<size_t>(kTextField * (k - 1) + 1), kPhaseWidth), k);
      PostUnreadableFrequencies();
    }
    UpdateChannelCount(n);
    TimeStamps[static_cast<size_t>(GetWriteIndex(0))] = DeviceMs;
    return AfterExtractData(line);
  } catch (const std::exception& e) {
    if (DebugOn()) DebugLogException(Name + ".ExtractData failed", e);
    LogException(LogId.load(), Name + ".ExtractData failed", e);
    BaseAddError(kMsgInternalException,
                 fmt::format("Internal Exception ExtractData({}): {}", ExceptionClassName(e), e.what()));
    return 0;
  }
}

void TQMB_DataManagement::UpdateChannelCount(int32_t n) {
  const int32_t old = ChannelCount.load();
  if (BaseSetChannelCount(n) && old > 0) {
    if (auto* s = Sampler()) s->UpdateSession(Index, SessIsCopy, seHeaderChanged, {});
  }
}

void TQMB_DataManagement::PostUnreadableFrequencies() {
  if (BadFreqChannel == 0) {
    BadFreqRun = false;
    return;
  }
  if (!BadFreqRun) {
    BadFreqRun = true;
    BaseAddError(kMsgDataLoss, fmt::format("Unreadable frequency value on channel {}: %{}%", BadFreqChannel,
                                           BadFreqText));
  }
}

bool TQMB_DataManagement::AllanGateIgnoreFrequ() {
  AllanIgnoreFrequ = false;
  const int32_t n = ChannelsInReport.load();
  for (int32_t k = 1; k <= n; ++k) {
    if (FFrequencyRelative[Ch(k)] == 0.0) {
      AllanIgnoreFrequ = true;
      if (DebugOn())
        DebugLog(dcAlways, fmt::format("{}.ExtractData AllanIgnoreFrequ FFrequencyRelative[{}]=0", Name, k));
    }
  }
  if (!AllanIgnoreFrequ && DebugOn()) DebugLog(dcAlways, Name + ".ExtractData reset AllanIgnoreFrequ");
  return AllanIgnoreFrequ;
}

int32_t TQMB_DataManagement::ExtractRawData(std::string_view line, int64_t ms) {
  std::unique_lock lock(lock_);
  DeviceMs = ms;
  if (ms >= 0) {
    if (ms % 100 == 0) {
      FSyncTime = MsToSecondsText(ms, LogSep.load());
      if (ms % 1000 == 0) FSync = "1";
    }
    LogF("{}.ExtractRawData DeviceMs={} Sync={}, SyncTime={}", Name, ms, FSync, FSyncTime);
  }
  std::string_view body = line.size() > 4 ? line.substr(4) : std::string_view{};
  while (!body.empty() && static_cast<unsigned char>(body.back()) <= ' ') body.remove_suffix(1);
  const int32_t len = static_cast<int32_t>(body.size());
  if (PLLError.load()) {
    if (len % kRawField != 0) {
      LogErrF("{}.ExtractRawData invalid data length{} -> ignore during PLL error", Name, len);
      return 0;
    }
    const int32_t cc = ChannelCount.load();
    if (len / kRawField != cc) {
      LogErrF("{}.ExtractRawData invalid channel count old={}, new={} -> ignore during PLL error", Name, cc,
              len / kRawField);
      return 0;
    }
  }
  if (len > kMaxRawBody) {
    BaseAddError(kMsgDataLoss, fmt::format("Raw data too long! Truncated to {} Bytes!", kMaxRawBody));
    body = body.substr(0, static_cast<size_t>(kMaxRawBody));
  }
  if (static_cast<int32_t>(body.size()) < kRawField) {
    BaseAddError(kMsgDataLoss, fmt::format("Transfer error. Data lost: %{}%", line));
    return 0;
  }
  const int32_t n = static_cast<int32_t>(body.size()) / kRawField;
  BeginReport(line);
  RawBlockTaken = false;
  try {
    // The block phases of the block completed by the previous report.
    if (ChannelCount.load() != 0 && FRawData->IsPhaseValid()) {
      if (DebugOn()) DebugLog(dcAlways, Name + ".ExtractRawData FRawData.IsPhaseValid");
      RawBlockTaken = true;
      for (int32_t k = 1; k <= n; ++k) {
        ChannelsInReport.store(k, std::memory_order_relaxed);
        Phase[Ch(k)] = FRawData->GetPhase(k);
        if (!PPhaseZeroSet[Ch(k)]) {
          PPhaseZeroOffset[Ch(k)] = Phase[Ch(k)];
          PPhaseZeroSet[Ch(k)] = true;
          LogF("{}.ExtractRawData PPhaseZeroOffset[{}]={}", Name, k, HiResTimeToText(Phase[Ch(k)]));
          ValueCount[Ch(k)] = 0;
        }
        // ValueCount counts raw reports, one a millisecond, whatever the block length.
        if (Nom_Frequ[Ch(k)] != 0.0)
          PPhaseRes[Ch(k)] = HiResTimeSub(HiResTimeSub(Phase[Ch(k)], PPhaseZeroOffset[Ch(k)]),
                                          IdealPhase(static_cast<long double>(Nom_Frequ[Ch(k)]) / 1000.0L,
                                                     ValueCount[Ch(k)]));
        CalculateFrequencyFromPhase(k);
      }
      if (FAddLogStrings.load() && DeviceMs >= 0) {
        GenerateSamplerStrings();
        AddSamplerStrings({});
      } else {
        LogF("{}.ExtractRawData FAddLogStrings={} DeviceMs={}", Name, BoolText(FAddLogStrings.load()), DeviceMs);
      }
    } else if (ChannelCount.load() == 0) {
      LogF("{}.ExtractRawData skip no channels", Name);
    } else {
      LogF("{}.ExtractRawData NOT PhaseValid", Name);
    }
    for (int32_t k = 1; k <= n; ++k)
      AddRawValueString(body.substr(static_cast<size_t>(kRawField * (k - 1) + 2), 14), k);
    FRawData->NextRawReport();
    UpdateChannelCount(n);
    TimeStamps[static_cast<size_t>(GetWriteIndex(0))] = DeviceMs;
    return AfterExtractData(line);
  } catch (const std::exception& e) {
    if (DebugOn()) DebugLogException(Name + ".ExtractRawData failed", e);
    LogException(LogId.load(), Name + ".ExtractRawData failed", e);
    BaseAddError(kMsgInternalException,
                 fmt::format("Internal Exception ExtractRawData({}): {}", ExceptionClassName(e), e.what()));
    return 0;
  }
}

bool TQMB_DataManagement::BeginReport(std::string_view line) {
  ReportLine.assign(line);
  const int32_t interval = (Header.IntervalValid && Header.IntervalMs > 0) ? Header.IntervalMs : 0;
  if (interval != LastInterval) {
    LastInterval = interval;
    CalculateTheoPhaseOffset(-1);
  }
  if (Mode() == rmRawData) {
    PhaseString.assign("  ");
    PhaseString.append(line);
  } else {
    PhaseString.clear();
  }
  FrequencyString.clear();
  LinCombString.clear();
  PhaseDiffString.clear();
  PhasePreString.clear();
  PhaseResString.clear();
  RawDataString.clear();
  FreqAbsVString.clear();
  FreqRelVString.clear();
  PhaseResVString.clear();
  PhaseResSet[0] = false;
  ChannelsInReport.store(0);
  return true;
}

void TQMB_DataManagement::AddValueString(std::string_view text, int32_t k) {
  try {
    ValueCount[Ch(k)] += 1;
    const int32_t m = Mode();
    if (IsPhaseMode(m)) {
      AddPhaseValueString(text, k);
    } else if (IsFrequencyMode(m)) {
      AddFrequencyValueString(text, k);
    } else if (IsPhaseDiffMode(m)) {
      AddPhaseDiffValueString(text, k);
    }
    ChannelsInReport.store(k, std::memory_order_relaxed);
  } catch (const std::exception& e) {
    if (DebugOn()) DebugLogException(Name + ".AddValueString failed", e);
    LogErrF("aValue={}, Kanal={}", text, k);
    LogErrF("{} ValueHeader.Mode={}", Name, Mode());
    throw;
  }
}

void TQMB_DataManagement::AddPhaseValueString(std::string_view text, int32_t k) {
  const size_t c = Ch(k);
  int32_t decimals = 0;
  THiResTime v = StrToHiResTime(text, decimals);
  Decimals[c] = decimals;
  if (!PPhaseZeroSet[c]) {
    PPhaseZeroOffset[c] = v;
    PPhaseZeroSet[c] = true;
    LogF("{}.AddPhaseValueString PPhaseZeroOffset[{}]={}", Name, k, HiResTimeToText(v));
    ValueCount[c] = 0;
  }
  THiResTime d = HiResTimeSub(v, PPhaseZeroOffset[c]);
  const long double f = QHRAt(k);
  if (f == 1.0L) {
    d = HiResTimeSub(d, TheoNomPhaseAt(k));
  } else {
    d = HiResTimeDivide(HiResTimeSub(d, Theo10MHzPhaseAt(k)), f);
    v = HiResTimeAdd(TheoNomPhaseAt(k), d);
  }
  Phase[c] = v;
  if (Nom_Frequ[c] != 0.0) {
    PPhaseRes[c] = d;
    if (k == 1 && Logging()) {
      char text[kHiResTimeTextSize];
      LogParts({Name, ".AddPhaseValueString PPhaseRes[1]=", HiResTimeToTextTo(text, d)});
    }
  }
  PhaseRing[c][static_cast<size_t>(GetWriteIndex(0))] = v;
  CalculateFrequencyFromPhase(k);
}

void TQMB_DataManagement::AddFrequencyValueString(std::string_view text, int32_t k) {
  const size_t c = Ch(k);
  const size_t w = static_cast<size_t>(GetWriteIndex(0));
  double f = 0.0;
  if (!ParseStoreNumber(text, f)) {
    // No value: the sample is missing; Allan and the alarms skip it.
    Frequency[c] = kNaN;
    FFrequencyRelative[c] = kNaN;
    FrequencyRing[c][w] = kNaN;
    if (BadFreqChannel == 0) {
      BadFreqChannel = k;
      BadFreqText.assign(text);
    }
    return;
  }
  f = Clamp(f * 1000.0);  // kHz to Hz
  const long double q = QHRAt(k);
  if (q != 1.0L) f = static_cast<double>((f - Nom_Frequ[c]) / q + Nom_Frequ[c]);
  Frequency[c] = f;
  FrequencyRing[c][w] = f;
  CalculateFrequencies(k);
}

void TQMB_DataManagement::AddPhaseDiffValueString(std::string_view text, int32_t k) {
  const size_t c = Ch(k);
  const size_t w = static_cast<size_t>(GetWriteIndex(0));
  int32_t decimals = 0;
  THiResTime v = StrToHiResTime(text, decimals);
  Decimals[c] = decimals;
  if (QHRUniform && QHRFactor[c] != 1.0L) v = HiResTimeDivide(v, QHRFactor[c]);
  PhaseDiff[c] = v;
  PhaseRing[c][w] = v;
  PhaseDiffRing[c][w] = HiResTimeToDouble(v);
  PhasePre[c] = k == 1 ? THiResTime{} : HiResTimeSub(PhaseDiff[c], PhaseDiff[c - 1]);
  PhasePreRing[c][w] = HiResTimeToDouble(PhasePre[c]);
}

void TQMB_DataManagement::AddRawValueString(std::string_view text, int32_t k) {
  ValueCount[Ch(k)] += 1;
  ChannelsInReport.store(k, std::memory_order_relaxed);
  int32_t t1 = 0, t2 = 0, t3 = 0;  // 16-bit words
  if (!Hex4(text, 0, t1) || !Hex4(text, 5, t2) || !Hex4(text, 10, t3))
    throw EConvertError(fmt::format("'{}' is no raw data field", text));
  FRawData->Calculate(k, static_cast<uint32_t>(t1), static_cast<uint32_t>(t2), static_cast<uint32_t>(t3));
  Decimals[Ch(k)] = TZT_RawData::DecimalsForFrequency(FRawData->GetFrequency(k));
}

void TQMB_DataManagement::CalculateFrequencyFromPhase(int32_t k) {
  const size_t c = Ch(k);
  const size_t w = static_cast<size_t>(GetWriteIndex(0));
  const double nom = Nom_Frequ[c];
  if (nom != 0.0) {
    const double r = HiResTimeToDouble(PPhaseRes[c]) / nom * 1e12;
    PhaseResRing[c][w] = r;
    // The text is made only when read.
    PhaseResValue[c] = r;
    PhaseResSep[c] = LogSep.load();
    PhaseResSet[c] = true;
  } else {
    PhaseResRing[c][w] = kNaN;
    PhaseResSet[c] = false;
  }
  const bool suppressed = SuppressFirstFrequency[c];
  if (suppressed) {
    Frequency[c] = 0.0;
  } else if (!FirstReport) {
    const int32_t interval = (Header.IntervalValid && Header.IntervalMs > 0) ? Header.IntervalMs : 0;
    if (interval <= 0) {
      // No frequency from a guessed interval.
      if (!NoIntervalLogged) {
        NoIntervalLogged = true;
        LogErrF("{}.CalculateFrequencyFromPhase no valid gate interval -> no frequency", Name);
      }
    } else {
      NoIntervalLogged = false;
      double f = static_cast<double>(HiResTimeToExtended(HiResTimeSub(Phase[c], PhasePrev[c])) * 1000.0L /
                                     static_cast<long double>(interval));
      if (QHRAt(k) == 1.0L) f = Clamp(f);
      Frequency[c] = f;
      CalculateFrequencies(k);
    }
  }
  FrequencyRing[c][w] = Frequency[c];
  PhasePrev[c] = Phase[c];
  CalculatePhaseDifferences(k);
  if (suppressed) {
    LogF("{}.SuppressFirstFrequency[{}] = false", Name, k);
    SuppressFirstFrequency[c] = false;
  }
}

void TQMB_DataManagement::CalculateFrequencies(int32_t k) {
  const size_t c = Ch(k);
  if (FrequGltt[c] == 0.0) {
    FrequGltt[c] = Frequency[c];
    LogF("{}.FrequGltt[{}]={}", Name, k, FrequGltt[c]);
  }
  if (Nom_Frequ[c] != 0.0 && !FirstReport) FrequGltt[c] -= (FrequGltt[c] - Frequency[c]) / 20.0;
  if (Nom_Frequ[c] == 0.0 && FrequGltt[c] != 0.0) {
    Nom_Frequ[c] = FrequGltt[c];
    LogF("{}.CalculateFrequencies.Nom_Frequ[{}]={}", Name, k, FixedText(Nom_Frequ[c], 11, 22, LogSep.load()));
    FRawData->SetNom_Frequ(Nom_Frequ[c], k);
    CalculateTheoPhaseOffset(k);
  }
  if (Nom_Frequ[c] != 0.0) FFrequencyRelative[c] = (Frequency[c] - Nom_Frequ[c]) / Nom_Frequ[c];
}

void TQMB_DataManagement::CalculatePhaseDifferences(int32_t k) {
  const size_t c = Ch(k);
  const size_t w = static_cast<size_t>(GetWriteIndex(0));
  const THiResTime a = HiResTimeSub(Phase[c], Phase[0]);
  const THiResTime b = k == 1 ? a : HiResTimeSub(Phase[c], Phase[c - 1]);
  if (FirstReport) {
    PhaseDiffZero[c] = a;
    PhasePreZero[c] = b;
  }
  PhaseDiff[c] = HiResTimeSub(a, PhaseDiffZero[c]);
  PhaseDiffRing[c][w] = HiResTimeToDouble(PhaseDiff[c]);
  PhasePre[c] = HiResTimeSub(b, PhasePreZero[c]);
  PhasePreRing[c][w] = HiResTimeToDouble(PhasePre[c]);
}

void TQMB_DataManagement::SetNewHeader(int32_t word) {
  LogF("{}.SetNewHeader {:04X}", Name, word & 0xFFFF);
  std::lock_guard lock(lock_);
  if (!BaseSetHeader(word)) return;
  if (auto* s = Sampler()) s->UpdateSession(Index, SessIsCopy, seMeasurementSettings, {});
  if (IsPhaseMode(Mode())) {
    IgnoreFirstPhase = true;
    LogF("{}.SetNewHeader Umschaltung Phasenmodus -> erste Phase ignorieren", Name);
  }
  FRawData->Reset();
}

bool TQMB_DataManagement::AddWIO(std::string_view line) {
  std::lock_guard lock(lock_);
  const std::string_view s = line.size() > 5 ? line.substr(5) : std::string_view{};
  WIOText.assign(s);
  int32_t n = static_cast<int32_t>(s.size()) / 9;
  if (n > 4) {
    if (PLLError.load()) {
      LogErrF("{}.AddWIO invalid WIOCount{} -> ignore during PLL error", Name, n);
      return false;
    }
    LogErrF("{}.AddWIO invalid WIOCount{}", Name, n);
    n = 4;
  }
  for (int32_t i = 1; i <= n; ++i) {
    uint32_t v = 0;
    if (ParseWhole(s.substr(static_cast<size_t>(9 * (i - 1) + 1), 8), v, 16))
      WIOWords[static_cast<size_t>(i - 1)].store(static_cast<int32_t>(v));
  }
  if (n != WIOCount.load()) {
    if (PLLError.load()) {
      LogErrF("{}.AddWIO invalid WIOCount{} -> ignore during PLL error", Name, n);
      return false;
    }
    LogF("{}: WIOCount={}", Name, n);
    WIOCount.store(n);
    if (OnWIOChange) OnWIOChange(5, n);
  }
  WIOCount.store(n);
  return true;
}

int32_t TQMB_DataManagement::GetWIOValue(int32_t card) const {
  return card >= 1 && card <= 4 ? WIOWords[static_cast<size_t>(card - 1)].load() : 0;
}

void TQMB_DataManagement::AddTimeStamp(int32_t tenths) {
  std::lock_guard lock(lock_);
  if (tenths % 10 == 0) {
    ++TimeStampCount;
    TimeStampIndex = GetWriteIndex(0);
  }
  LogF("{}.AddTimeStamp {}, laufX={} Index={}, Anzahl={}", Name, tenths, GetWriteIndex(0), TimeStampIndex,
       TimeStampCount);
}

int32_t TQMB_DataManagement::GetTimeStampCount() const {
  std::lock_guard lock(lock_);
  return TimeStampCount;
}

int64_t TQMB_DataManagement::GetTimeStamp(int32_t index) const {
  std::lock_guard lock(lock_);
  return TimeStamps[static_cast<size_t>(index & kRingMask)];
}

int64_t TQMB_DataManagement::GetLastDeviceMs() const {
  std::lock_guard lock(lock_);
  if (GetFillCount(0) == 0) return -1;
  return TimeStamps[static_cast<size_t>(GetLastIndex(0))];
}

int64_t TQMB_DataManagement::GetLastTimeStamp() const { return GetLastDeviceMs() / 1000; }

}  // namespace qmx

// ---- Post-processing -----------------------------------------------------------

namespace qmx {

int32_t TQMB_DataManagement::AfterExtractData(std::string_view /*line*/) {
  std::lock_guard lock(lock_);
  if (IgnoreFirstPhase) {
    IgnoreFirstPhase = false;
    if (DebugOn()) DebugLog(dcAlways, Name + ".AfterExtractData reset ignore first phase");
    return 1;
  }
  const int32_t n = ChannelsInReport.load();
  const int32_t mode = Mode();
  const bool raw = mode == rmRawData;
  // Allan gates.
  if (AllanIgnorePhase) {
    AllanIgnorePhase = false;
    if (!IsFrequencyMode(mode)) {
      for (int32_t k = 1; k <= n; ++k) {
        if (HiResTimeIsZero(PPhaseRes[Ch(k)])) {
          AllanIgnorePhase = true;
          if (DebugOn())
            DebugLog(dcAlways, fmt::format("{}.AfterExtractData AllanIgnorePhase PPhaseRes[{}].IsCleared", Name, k));
        }
      }
    }
    if (!AllanIgnorePhase && DebugOn()) DebugLog(dcAlways, Name + ".AfterExtractData reset AllanIgnorePhase");
  } else if (AllanIgnoreFrequ) {
    AllanGateIgnoreFrequ();
  }

  // Clock alarms and Allan engine. In the raw-data mode only for a report
  // that took block phases: taus count block values.
  std::string warning;
  Stage(Name, ".AfterExtractData - clock alarm failed", [&] {
    bool wanted = false;
    if (IsFrequencyMode(mode)) {
      wanted = true;
    } else if (IsPhaseMode(mode) || raw) {
      wanted = !FirstReport && (!raw || RawBlockTaken);
      for (int32_t k = 1; k <= n && wanted; ++k)
        if (SuppressFirstFrequency[Ch(k)]) wanted = false;
    }
    if (!wanted || n <= 0) return;
    if (ClockAlarms) {
      std::string endText;
      EvaluateClockAlarms(*ClockAlarms, std::span<const double>(Frequency.data(), static_cast<size_t>(n)), warning,
                          endText);
      if (!warning.empty()) {
        BaseAddWarning(kMsgClockWarning, warning);
        if (!ClockAlarms->LogAlarm) warning.clear();
      }
      if (!endText.empty()) BaseAddWarning(kMsgClockWarningEnd, endText);
    }
    if (!AllanIgnoreFrequ) {
      // Channels added later start afresh; the others go on undisturbed.
      if (FAllan->RealCount() != n) FAllan->ResizeChannels(n);
      FAllan->AddData(std::span<const double>(FFrequencyRelative.data(), static_cast<size_t>(n)));
    }
  });

  // Linear combinations.
  Stage(Name, ".AfterExtractData - linear combination failed", [&] {
    const size_t w = static_cast<size_t>(GetWriteIndex(0));
    for (auto& lc : LinComb) {
      bool active = false;
      for (double f : lc.Factor)
        if (f != 0.0) active = true;
      if (!active) continue;
      double v = 0.0, nom = 0.0;
      for (int32_t k = 1; k <= n; ++k) {
        v += Frequency[Ch(k)] * lc.Factor[Ch(k)];
        nom += Nom_Frequ[Ch(k)] * lc.Factor[Ch(k)];
      }
      lc.Value = v;
      lc.NomValue = nom;
      lc.Ring[w] = v;
      lc.ValueText.clear();
      AppendFixed(lc.ValueText, v, 11, kFreqWidth, LogSep.load());
      const double rel = nom == 0.0 ? 0.0 : (v - nom) / nom;
      lc.RelText = SignedExponentText(rel, 8, 2, LogSep.load()).substr(0, 20);
    }
  });

  // Data strings for the multi-sampler and the data server.
  if (!FAddLogStrings.load() || DeviceMs < 0) {
    LogF("{}.AfterExtraceData: FAddLogStrings={} DeviceMs={}", Name, BoolText(FAddLogStrings.load()), DeviceMs);
  } else {
    if (mode <= rmPhaseAvgDiff) GenerateSamplerStrings();
    Stage(Name, ".AfterExtractData - MultiSampler failed", [&] {
      if (raw) {
        AddSamplerStringsRawData();
      } else {
        AddSamplerStrings(warning);
      }
    });
    Stage(Name, ".AfterExtractData - server failed", [&] { SendServerLines(); });
  }

  if (!raw || RawBlockTaken) FirstReport = false;
  FSync = FSyncNext;
  FSyncTime.clear();
  if (!WIOText.empty()) {
    for (size_t i = 0; i < WIOText.size(); ++i) WIOText[i] = (i % 9 == 0) ? ' ' : '-';
  }
  Stage(Name, ".AfterExtractData - end failed", [&] {
    if (!raw || RawBlockTaken) BaseAfterAddValues(0);
    LastReportLine = ReportLine;
  });
  return 1;
}

bool TQMB_DataManagement::HasDataServer() const {
  const int32_t handle = SourceHandle.load();
  return handle >= 0 && Multi_HasDataServer(handle);
}

TStringDemand TQMB_DataManagement::SamplerDemand() const {
  TMultiSamplerIntf* s = Sampler();
  return s ? s->StringDemand(Index, SessIsCopy) : kAllStrings;
}

void TQMB_DataManagement::SendServerLines() {
  if (!HasDataServer()) return;  // nobody to feed
  const int32_t handle = SourceHandle.load();
  const auto send = [&](const std::string& a, const std::string* b, int32_t kind) {
    if (a.empty()) return;
    ServerText.assign(FSync);
    ServerText.append(WIOText);
    ServerText.append(a);
    if (b) ServerText.append(*b);
    Multi_TakeLogData(handle, ServerText.c_str(), kind);
  };
  send(PhaseString, nullptr, PHASELOG);
  send(FrequencyString, &LinCombString, FREQLOG);
  send(PhaseDiffString, nullptr, PHASEDIFFLOG);
  send(PhasePreString, nullptr, PHASEPREDECESSORLOG);
}

void TQMB_DataManagement::GenerateSamplerStrings() {
  std::lock_guard lock(lock_);
  DebugLogParts(dcAlways, {Name, ".GenerateSamplerStrings"});
  // Only the strings someone reads: the multi-sampler's definitions, the
  // data server's lines (phase, frequency with linear combinations, phase
  // differences, phase to predecessor).
  TStringDemand d = SamplerDemand();
  if (d != kAllStrings && HasDataServer())
    d |= StringClassDemand(scStandard) | StringPositionDemand(scStandard, 1) | StringPositionDemand(scStandard, 2) |
         StringPositionDemand(scStandard, 6);
  // Builds a string when it is wanted and counts it.
  const auto build = [&](bool wanted, const auto& generate) {
    if (!wanted) return;
    generate();
    StringsBuilt.fetch_add(1, std::memory_order_relaxed);
  };
  try {
    if (WantsClass(d, scStandard)) {
      // The phase string's first character is also the line's sync mark,
      // so it comes with the class.
      build(true, [&] { GenerateSamplerStringPhase(PhaseString, false); });
      build(WantsPosition(d, scStandard, 1), [&] { GenerateSamplerStringFrequency(FrequencyString, false); });
      build(true, [&] { GenerateSamplerStringLinCo(LinCombString, false); });
      build(WantsPosition(d, scStandard, 2), [&] { GenerateSamplerStringPhaseDiff(PhaseDiffString, false); });
      build(WantsPosition(d, scStandard, 3), [&] { GenerateSamplerStringRawData(RawDataString); });
      build(WantsPosition(d, scStandard, 6), [&] { GenerateSamplerStringPhasePre(PhasePreString, false); });
    }
    // Read through GetDataStrings only.
    build(d == kAllStrings, [&] { GenerateSamplerStringPhaseRes(PhaseResString); });
  } catch (const std::exception& e) {
    if (DebugOn()) DebugLog(dcAlways, fmt::format("{}.GenerateSamplerStrings failed: {}", Name, e.what()));
    throw;
  }
  if (GetVirtualChannelCount() > 0 && WantsClass(d, scVirtual)) {
    try {
      build(WantsPosition(d, scVirtual, 0), [&] { PhaseResVString = GenerateSamplerVirtualStringPhaseRes(); });
      build(WantsPosition(d, scVirtual, 1), [&] { FreqAbsVString = GenerateSamplerVirtualStringFreqAbs(); });
      build(WantsPosition(d, scVirtual, 2), [&] { FreqRelVString = GenerateSamplerVirtualStringFreqRel(); });
    } catch (const std::exception& e) {
      if (DebugOn())
        DebugLog(dcAlways, fmt::format("{}.GenerateSamplerStrings virtual sampler strings failed: {}", Name, e.what()));
      throw;
    }
  }
}

void TQMB_DataManagement::AddSamplerStrings(const std::string& warning) {
  std::lock_guard lock(lock_);
  DebugLogParts(dcAlways, {Name, ".AddSamplerStrings FSyncTime=", FSyncTime});
  TMultiSamplerIntf* s = Sampler();
  if (s == nullptr) return;
  const TStringDemand d = s->StringDemand(Index, SessIsCopy);
  try {
    s->SetSessionSyncTime(Index, SessIsCopy, FSyncTime);
    if (WantsClass(d, scStandard)) {
      TMultiSamplerStrings& st = SamplerStrings;
      st[0].assign(FSync).append(PhaseString);
      st[1].assign(FrequencyString);
      st[2].assign(PhaseDiffString);
      st[3].assign(RawDataString);
      st[4].assign(LinCombString);
      st[5].assign(WIOText);
      st[6].assign(PhasePreString);
      st[7].clear();
      st[8].assign(DeviceDateTimeText);
      s->BaseAddStrings(Index, SessIsCopy, st);
    }
    if (!warning.empty()) s->BaseAddWarning(Index, SessIsCopy, warning);
  } catch (const std::exception& e) {
    if (DebugOn()) DebugLogException(Name + ".AddSamplerStrings failed", e);
    throw;
  }
  if (GetVirtualChannelCount() > 0 && WantsClass(d, scVirtual)) {
    try {
      TMultiSamplerStrings& v = SamplerStrings;
      v[0].assign(FSync).append(PhaseResVString);
      v[1].assign(FreqAbsVString);
      v[2].assign(FreqRelVString);
      for (size_t i = 3; i < 8; ++i) v[i].clear();
      v[8].assign(DeviceDateTimeText);
      s->BaseAddStringsVirtual(Index, SessIsCopy, v);
    } catch (const std::exception& e) {
      if (DebugOn()) DebugLogException(Name + ".AddSamplerStrings virtual failed", e);
      throw;
    }
  }
  DebugLogParts(dcAlways, {Name, ".AddSamplerStrings END"});
}

void TQMB_DataManagement::AddSamplerStringsRawData() {
  std::lock_guard lock(lock_);
  if (DebugOn()) DebugLog(dcAlways, Name + ".AddSamplerStringsRawData FSyncTime=" + FSyncTime);
  TMultiSamplerIntf* s = Sampler();
  if (s == nullptr) return;
  try {
    s->SetSessionSyncTime(Index, SessIsCopy, FSyncTime);
    if (!WantsClass(s->StringDemand(Index, SessIsCopy), scSpecial)) return;
    StringsBuilt.fetch_add(1, std::memory_order_relaxed);
    TMultiSamplerStrings st;
    GenerateSamplerStringPhase(st[0], true);
    st[0].insert(0, FSync);
    GenerateSamplerStringFrequency(st[1], true);
    GenerateSamplerStringPhaseDiff(st[2], true);
    GenerateSamplerStringRawData(st[3]);
    GenerateSamplerStringLinCo(st[4], true);
    st[5] = WIOText;
    GenerateSamplerStringPhasePre(st[6], true);
    st[8] = DeviceDateTimeText;
    s->BaseAddStringsSpecial(Index, SessIsCopy, st);
  } catch (const std::exception& e) {
    if (DebugOn()) DebugLogException(Name + ".AddSamplerStringsRawData failed", e);
    throw;
  }
}

template <class F>
void TQMB_DataManagement::ChannelString(std::string& out, int32_t width, F&& field) const {
  out.clear();
  const int32_t n = ChannelsInReport.load();
  if (n <= 0) return;
  out.reserve(static_cast<size_t>(width * n));
  for (int32_t k = 1; k <= n; ++k) field(out, k);
}

void TQMB_DataManagement::AppendPhaseField(std::string& out, const THiResTime& v, int32_t k, char sep) const {
  char buf[kHiResTimeTextSize];
  AppendField(out, FormatHiResTimeTo(buf, v, Decimals[Ch(k)], sep), kPhaseWidth);
}

std::string TQMB_DataManagement::PhaseResTextOf(size_t c) const {
  if (!PhaseResSet[c]) return {};
  return RightAligned(FixedPrecText(PhaseResValue[c] / 1000.0, 18, 5, PhaseResSep[c]), kPhaseWidth);
}


void TQMB_DataManagement::GenerateSamplerStringPhase(std::string& out, bool raw) const {
  out.clear();
  const int32_t m = Mode();
  if (!raw && !(IsPhaseMode(m) || m == rmRawData)) return;
  const char sep = LogSep.load();
  ChannelString(out, kPhaseWidth, [&](std::string& o, int32_t k) {
    AppendPhaseField(o, raw ? FRawData->GetRawPhase(k) : Phase[Ch(k)], k, sep);
  });
  if (raw) LogF("{}.GenerateSamplerStringRawPhase={}", Name, out);
}

void TQMB_DataManagement::GenerateSamplerStringFrequency(std::string& out, bool raw) const {
  out.clear();
  if (!raw && Frequency[0] == 0.0) return;
  const char sep = LogSep.load();
  ChannelString(out, kFreqWidth, [&](std::string& o, int32_t k) {
    AppendFixedField(o, raw ? FRawData->GetFrequency(k) : Frequency[Ch(k)], 11, kFreqWidth, sep);
  });
  if (raw) LogF("{}.GenerateSamplerStringRawFrequency={}", Name, out);
}

void TQMB_DataManagement::GenerateSamplerStringLinCo(std::string& out, bool raw) const {
  out.clear();
  const int32_t n = ChannelsInReport.load();
  if (!raw && (Frequency[0] == 0.0 || n <= 0)) return;
  if (!LinCombActiveAt(1) && !LinCombActiveAt(2)) return;
  const char sep = LogSep.load();
  for (int32_t j = 1; j <= 2; ++j) {
    const TLinCombValues& comb = LinComb[static_cast<size_t>(j - 1)];
    if (!LinCombActiveAt(j)) {
      out.append(kFreqWidth, ' ');
    } else if (raw) {
      double sum = 0.0;
      for (int32_t k = 1; k <= n; ++k) sum += FRawData->GetFrequency(k) * comb.Factor[Ch(k)];
      AppendFixedField(out, sum, 11, kFreqWidth, sep);
    } else {
      AppendField(out, comb.ValueText, kFreqWidth);
    }
  }
  if (raw) LogF("{}.GenerateSamplerStringRawLinCo={}", Name, out);
}

void TQMB_DataManagement::GenerateSamplerStringPhaseDiff(std::string& out, bool raw) const {
  out.clear();
  if (!raw && IsFrequencyMode(Mode())) return;
  const char sep = LogSep.load();
  ChannelString(out, kPhaseWidth, [&](std::string& o, int32_t k) {
    AppendPhaseField(o, raw ? FRawData->GetPhaseDiff(k) : PhaseDiff[Ch(k)], k, sep);
  });
  if (raw) LogF("{}.GenerateSamplerStringRawPhaseDiff={}", Name, out);
}

void TQMB_DataManagement::GenerateSamplerStringPhasePre(std::string& out, bool raw) const {
  out.clear();
  if (!raw && IsFrequencyMode(Mode())) return;
  const char sep = LogSep.load();
  ChannelString(out, kPhaseWidth, [&](std::string& o, int32_t k) {
    AppendPhaseField(o, raw ? FRawData->GetPhasePre(k) : PhasePre[Ch(k)], k, sep);
  });
  if (raw) LogF("{}.GenerateSamplerStringRawPhasePre={}", Name, out);
}

void TQMB_DataManagement::GenerateSamplerStringPhaseRes(std::string& out) const {
  out.clear();
  if (!PhaseResSet[0]) return;
  const int32_t n = ChannelsInReport.load();
  const int32_t width = static_cast<int32_t>(PhaseResTextOf(0).size());
  for (int32_t k = 1; k <= n; ++k) {
    if (!PhaseResSet[Ch(k)]) {
      LogErrF("{}GenerateSamplerStringPhaseRes missing channel {}", Name, k);
      if (DebugOn())
        DebugLogError(dcAlways, fmt::format("{}GenerateSamplerStringPhaseRes missing channel {}", Name, k));
      out.clear();
      return;
    }
    AppendField(out, PhaseResTextOf(Ch(k)), width);
  }
}

void TQMB_DataManagement::GenerateSamplerStringRawData(std::string& out) const {
  out.clear();
  const std::string first = FRawData->GetRawText(1);
  if (first.empty()) return;
  const int32_t width = static_cast<int32_t>(first.size());
  ChannelString(out, width, [&](std::string& o, int32_t k) { AppendField(o, FRawData->GetRawText(k), width); });
}

std::string TQMB_DataManagement::VirtualColumns(int32_t kind, int32_t width) const {
  const int32_t nv = GetVirtualChannelCount();
  const int32_t w = GetWriteIndex(0);
  std::string out;
  for (int32_t v = 1; v <= nv; ++v) {
    const std::string t = GetVirtualValueText(kind, v, w);
    if (t == "-----") out.append(static_cast<size_t>(width), ' '); else AppendRightAligned(out, t, width);
  }
  return out;
}

std::string TQMB_DataManagement::GenerateSamplerVirtualStringFreqAbs() const {
  return VirtualColumns(vkFreqAbs, kFreqWidth);
}

std::string TQMB_DataManagement::GenerateSamplerVirtualStringFreqRel() const {
  return VirtualColumns(vkFreqRel, kFreqWidth);
}

std::string TQMB_DataManagement::GenerateSamplerVirtualStringPhaseRes() const {
  return VirtualColumns(vkPhaseRes, kPhaseWidth);
}

void TQMB_DataManagement::AddLong(const std::vector<double>& sums, int32_t n) {
  {
    std::lock_guard lock(lock_);
    const size_t w = static_cast<size_t>(GetWriteIndex(scAvgLong));
    for (size_t i = 0; i < sums.size() && i < static_cast<size_t>(kStoreChannels); ++i)
      AvgLongRing[i][w] = sums[i] / n;
    BaseAfterAddValues(scAvgLong);
  }
  if (OnAddLong) OnAddLong(this);
}

void TQMB_DataManagement::AddShort(const std::vector<double>& sums, int32_t n) {
  {
    std::lock_guard lock(lock_);
    const size_t w = static_cast<size_t>(GetWriteIndex(scAvgShort));
    for (size_t i = 0; i < sums.size() && i < static_cast<size_t>(kStoreChannels); ++i)
      AvgShortRing[i][w] = sums[i] / n;
    BaseAfterAddValues(scAvgShort);
  }
  if (OnAddShort) OnAddShort(this);
}

TQMB_DataManagement::TDataStrings TQMB_DataManagement::GetDataStrings() const {
  std::lock_guard lock(lock_);
  return {PhaseString, FrequencyString, LinCombString, PhaseDiffString, PhasePreString, PhaseResString,
          RawDataString, FreqAbsVString, FreqRelVString, PhaseResVString, WIOText, ServerText};
}

std::string TQMB_DataManagement::GetLastReportText() const {
  std::string line;
  {
    std::lock_guard lock(lock_);
    line = LastReportLine;
  }
  // Code and ";", then four ";"-terminated fields per display line.
  std::string out;
  size_t p = line.find(';');
  if (p == std::string::npos) return line;
  out = line.substr(0, p + 1);
  std::string_view rest = std::string_view(line).substr(p + 1);
  int fields = 0;
  while (!rest.empty()) {
    const size_t q = rest.find(';');
    if (q == std::string_view::npos || q == 0) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, q + 1));
    rest.remove_prefix(q + 1);
    if (++fields == 4 && !rest.empty()) {
      out.append("\r\n     ");
      fields = 0;
    }
  }
  return out;
}

}  // namespace qmx

// ---- Allan, QHR and nominal frequencies ----------------------------------------

namespace qmx {

int32_t TQMB_DataManagement::GetAllanDecayConst() const {
  std::lock_guard lock(lock_);
  return FAllan->DecayConst();
}

void TQMB_DataManagement::SetAllanDecayConst(int32_t n) {
  std::lock_guard lock(lock_);
  FAllan->SetDecayConst(n);
}

std::vector<int64_t> TQMB_DataManagement::GetAllanTauCounts() const {
  std::lock_guard lock(lock_);
  return FAllan->GetTauCounts();
}

std::vector<double> TQMB_DataManagement::GetAllanLogValues(int32_t channel) const {
  std::lock_guard lock(lock_);
  return FAllan->GetADEVLogValues(channel);
}

int32_t TQMB_DataManagement::GetAllanLastTau() const {
  std::lock_guard lock(lock_);
  return FAllan->LastTau();
}

std::vector<TAllanPersistEntry> TQMB_DataManagement::GetAllanPersist(int32_t channel) const {
  std::lock_guard lock(lock_);
  return FAllan->GetPersist(channel);
}

std::vector<double> TQMB_DataManagement::GetAllanValues(int32_t channel) const {
  std::lock_guard lock(lock_);
  return FAllan->GetADEVValues(channel);
}

TScaleMinMax TQMB_DataManagement::GetAllanActualScaleMinMax(int32_t channel) const {
  std::lock_guard lock(lock_);
  return FAllan->GetGraphicActualScaleMinMax(channel);
}

TScaleMinMax TQMB_DataManagement::GetAllanScaleMinMax(int32_t channel) const {
  std::lock_guard lock(lock_);
  return FAllan->GetGraphicScaleMinMax(channel);
}

bool TQMB_DataManagement::AddQHRData(const TQHRSettings& settings) {
  bool changed = false;
  {
    std::lock_guard lock(lock_);
    QHRDataReceived.store(true);
    QHRUniform = true;
    long double refFactor = 0;
    double refNom = 0;
    BeginUpdate();
    for (int32_t k = 1; k <= kStoreChannels; ++k) {
      const TQHRItem& item = settings.Items[Ch(k)];
      if (!item.Enabled) {
        if (QHRFactor[Ch(k)] != 1.0L) {
          changed = true;
          QHRFactor[Ch(k)] = 1.0L;
          FRawData->SetQHRFactor(k, 1.0L);
          LogF("{}.AddQHRData QMB-Channel {}, QHR-Factor=1.0", Name, k);
        }
        continue;
      }
      if (!ValidQHRFactor(item.Factor) || !ValidNomFrequency(item.NominalFrequency)) {
        LogF("{}.AddQHRData QMB-Channel {} refused: nominal frequency={}, QHR-Factor={}", Name, k,
             item.NominalFrequency, static_cast<double>(item.Factor));
        if (QHRFactor[Ch(k)] != 1.0L) {
          changed = true;
          QHRFactor[Ch(k)] = 1.0L;
          FRawData->SetQHRFactor(k, 1.0L);
        }
        continue;
      }
      if (refFactor == 0) {
        refFactor = item.Factor;
        refNom = item.NominalFrequency;
      }
      if (item.Factor != refFactor || item.NominalFrequency != refNom) QHRUniform = false;
      if (QHRFactor[Ch(k)] != item.Factor) {
        changed = true;
        QHRFactor[Ch(k)] = item.Factor;
        FRawData->SetQHRFactor(k, item.Factor);
        LogF("{}.AddQHRData QMB-Channel {}, QHR-Factor={}", Name, k, static_cast<double>(item.Factor));
      }
      if (GetNomFrequ(k) != item.NominalFrequency) {
        changed = true;
        SetNom_Frequ(k, item.NominalFrequency);
        FrequGltt[Ch(k)] = 0.0;
      }
    }
    EndUpdate();
    if (changed) LogF("{}.AddQHRData changed -> reset", Name);
  }
  if (changed) BaseReset();
  return changed;
}

long double TQMB_DataManagement::GetQHRFactor(int32_t channel) const {
  std::lock_guard lock(lock_);
  return QHRAt(channel);
}

long double TQMB_DataManagement::QHRAt(int32_t channel) const {
  return ValidChannel(channel) ? QHRFactor[Ch(channel)] : 1.0L;
}

bool TQMB_DataManagement::GetQHRUniform() const {
  std::lock_guard lock(lock_);
  return QHRUniform;
}

double TQMB_DataManagement::GetNomFrequ(int32_t channel) const {
  if (!ValidChannel(channel)) return 0.0;
  std::lock_guard lock(lock_);
  return Nom_Frequ[Ch(channel)];
}

void TQMB_DataManagement::SetNom_Frequ(int32_t k, double f) {
  if (!ValidChannel(k) || f == 0.0) return;
  std::lock_guard lock(lock_);
  if (!ValidNomFrequency(f)) {
    LogF("{}.SetNom_Frequ[{}]={} refused: outside {}..{} Hz", Name, k, f, kMinFrequency, kMaxFrequency);
    return;
  }
  if (f != Nom_Frequ[Ch(k)]) {
    if (UpdateCount > 0) {
      AllanResetPending = true;
      RawResetPending = true;
    } else {
      ResetAllan();
      FRawData->Reset();
    }
  }
  Nom_Frequ[Ch(k)] = f;
  FRawData->SetNom_Frequ(f, k);
  if (QHRFactor[Ch(k)] == 1.0L) NomFreqUserInput[Ch(k)] = true;
  LogF("{}.SetNom_Frequ[{}]={}, UserInput={}", Name, k, f, BoolText(NomFreqUserInput[Ch(k)]));
  CalculateTheoPhaseOffset(k);
}

double TQMB_DataManagement::GetUserNomFrequ(int32_t channel) const {
  if (!ValidChannel(channel)) return 0.0;
  std::lock_guard lock(lock_);
  return NomFreqUserInput[Ch(channel)] ? Nom_Frequ[Ch(channel)] : 0.0;
}

double TQMB_DataManagement::GetFrequGltt(int32_t channel) const {
  if (!ValidChannel(channel)) return 0.0;
  std::lock_guard lock(lock_);
  return FrequGltt[Ch(channel)];
}

THiResTime TQMB_DataManagement::Theo10MHzPhase(int32_t channel) const {
  std::lock_guard lock(lock_);
  return Theo10MHzPhaseAt(channel);
}

bool ValidNomFrequency(double f) { return f == 0.0 || (f >= kMinFrequency && f <= kMaxFrequency); }

bool ValidQHRFactor(long double q) {
  if (q == 1.0L) return true;
  const long double a = std::fabs(q);
  return std::isfinite(a) && a >= 1e7L / kMaxFrequency && a <= 1e7L / kMinFrequency;
}

THiResTime TQMB_DataManagement::Theo10MHzPhaseAt(int32_t channel) const {
  if (!ValidChannel(channel)) return {};
  const long double t = Ftheo10MHzPerInterval * static_cast<long double>(ValueCount[Ch(channel)]);
  if (!PhaseCyclesFit(t)) return {};
  return {static_cast<int64_t>(std::nearbyintl(t)), 0.0};
}

THiResTime TQMB_DataManagement::TheoNomPhase(int32_t channel) const {
  std::lock_guard lock(lock_);
  return TheoNomPhaseAt(channel);
}

THiResTime TQMB_DataManagement::TheoNomPhaseAt(int32_t channel) const {
  if (!ValidChannel(channel)) return {};
  return IdealPhase(FtheoNomFreqPerInterval[Ch(channel)], ValueCount[Ch(channel)]);
}

double TQMB_DataManagement::GetFrequencyAt(int32_t channel, int32_t index) const {
  if (!ValidChannel(channel)) return 0.0;
  std::lock_guard lock(lock_);
  return FrequencyRing[Ch(channel)][static_cast<size_t>(index & kRingMask)];
}

double TQMB_DataManagement::GetFreqAbsAt(bool isVirtual, int32_t channel, int32_t index) const {
  if (!ValidChannel(channel)) return 0.0;
  std::lock_guard lock(lock_);
  if (isVirtual) return GetVirtualFreqAbsAt(channel, index);
  return FrequencyRing[Ch(channel)][static_cast<size_t>(index & kRingMask)] - Nom_Frequ[Ch(channel)];
}

std::vector<double> TQMB_DataManagement::RingValues(int32_t channel, int32_t start, int32_t count,
                                                    const std::function<double(size_t c, size_t i)>& value) const {
  std::vector<double> r;
  if (!ValidChannel(channel) || count < 1) return r;
  r.resize(static_cast<size_t>(count));
  int32_t i = start & kRingMask;
  for (auto& x : r) {
    x = value(Ch(channel), static_cast<size_t>(i));
    i = AddToIndex(i, 1);
  }
  return r;
}

std::vector<double> TQMB_DataManagement::GetFreqAbsValues(bool isVirtual, int32_t channel, int32_t start,
                                                          int32_t count) const {
  std::lock_guard lock(lock_);
  if (IsPhaseDiffMode(Mode())) return {};
  return RingValues(channel, start, count, [&](size_t, size_t i) {
    return GetFreqAbsAt(isVirtual, channel, static_cast<int32_t>(i));
  });
}

std::vector<double> TQMB_DataManagement::GetFreqRelValues(bool isVirtual, int32_t channel, int32_t start,
                                                          int32_t count) const {
  std::lock_guard lock(lock_);
  if (IsPhaseDiffMode(Mode())) return {};
  return RingValues(channel, start, count, [&](size_t c, size_t i) {
    if (isVirtual) return GetLinCombValue(vkFreqRel, channel, static_cast<int32_t>(i));
    const double nom = Nom_Frequ[c];
    return nom == 0.0 ? 0.0 : (FrequencyRing[c][i] - nom) / nom;
  });
}

std::vector<double> TQMB_DataManagement::GetLastFreqAbsValues(bool isVirtual) const {
  std::lock_guard lock(lock_);
  const int32_t last = GetLastIndex(0);
  std::vector<double> r;
  for (int32_t c = 1; c <= ChannelCount.load(); ++c) r.push_back(GetFreqAbsAt(isVirtual, c, last));
  return r;
}

std::vector<double> TQMB_DataManagement::GetLastFreqRelValues(bool isVirtual) const {
  std::lock_guard lock(lock_);
  const size_t last = static_cast<size_t>(GetLastIndex(0));
  std::vector<double> r;
  for (int32_t c = 1; c <= ChannelCount.load(); ++c) {
    if (isVirtual) {
      r.push_back(GetLinCombValue(vkFreqRel, c, static_cast<int32_t>(last)));
    } else {
      const double nom = Nom_Frequ[Ch(c)];
      r.push_back(nom == 0.0 ? 0.0 : (FrequencyRing[Ch(c)][last] - nom) / nom);
    }
  }
  return r;
}

std::string TQMB_DataManagement::GetFrequencyMissingText() const {
  std::lock_guard lock(lock_);
  return IsPhaseDiffMode(Mode()) ? "No frequency value in phase difference report mode" : "";
}

double TQMB_DataManagement::GetLinCombAt(int32_t comb, int32_t index) const {
  if (comb < 1 || comb > 2) return 0.0;
  std::lock_guard lock(lock_);
  return LinComb[static_cast<size_t>(comb - 1)].Ring[static_cast<size_t>(index & kRingMask)];
}

double TQMB_DataManagement::GetLinCombAbsAt(int32_t comb, int32_t index) const {
  if (comb < 1 || comb > 2) return 0.0;
  std::lock_guard lock(lock_);
  const auto& lc = LinComb[static_cast<size_t>(comb - 1)];
  return lc.Ring[static_cast<size_t>(index & kRingMask)] - lc.NomValue;
}

// ---- Readers for the views -------------------------------------------------------

std::vector<double> TQMB_DataManagement::GetPhasePs(int32_t channel, int32_t start, int32_t count) const {
  std::lock_guard lock(lock_);
  if (IsFrequencyMode(Mode()) || !ValidChannel(channel) || Nom_Frequ[Ch(channel)] == 0.0) return {};
  return RingValues(channel, start, count, [&](size_t c, size_t i) {
    return static_cast<double>(static_cast<long double>(PhaseDiffRing[c][i]) * 1e12L / Nom_Frequ[c]);
  });
}

std::vector<double> TQMB_DataManagement::GetPhasePredecessorPs(int32_t channel, int32_t start, int32_t count) const {
  std::lock_guard lock(lock_);
  if (IsFrequencyMode(Mode()) || !ValidChannel(channel) || Nom_Frequ[Ch(channel)] == 0.0) return {};
  return RingValues(channel, start, count, [&](size_t c, size_t i) {
    return static_cast<double>(static_cast<long double>(PhasePreRing[c][i]) * 1e12L / Nom_Frequ[c]);
  });
}

std::vector<double> TQMB_DataManagement::GetLastPhasePs() const {
  std::lock_guard lock(lock_);
  const size_t last = static_cast<size_t>(GetLastIndex(0));
  std::vector<double> r;
  for (int32_t c = 1; c <= ChannelCount.load(); ++c) {
    const double nom = Nom_Frequ[Ch(c)];
    r.push_back(nom == 0.0 ? 0.0 : static_cast<double>(static_cast<long double>(PhaseDiffRing[Ch(c)][last]) * 1e12L / nom));
  }
  return r;
}

std::vector<double> TQMB_DataManagement::GetLastPhasePredecessorPs() const {
  std::lock_guard lock(lock_);
  const size_t last = static_cast<size_t>(GetLastIndex(0));
  std::vector<double> r;
  for (int32_t c = 1; c <= ChannelCount.load(); ++c) {
    const double nom = Nom_Frequ[Ch(c)];
    r.push_back(nom == 0.0 ? 0.0 : static_cast<double>(static_cast<long double>(PhasePreRing[Ch(c)][last]) * 1e12L / nom));
  }
  return r;
}

std::string TQMB_DataManagement::GetPhaseMissingText(int32_t channel) const {
  std::lock_guard lock(lock_);
  if (IsFrequencyMode(Mode())) return "No phase difference value in frequency report mode";
  if (ValidChannel(channel) && Nom_Frequ[Ch(channel)] == 0.0) return "Nominal frequency missing";
  return {};
}

std::vector<double> TQMB_DataManagement::GetPhaseTrim(int32_t channel, int32_t start, int32_t plotPos,
                                                      int32_t count) const {
  std::lock_guard lock(lock_);
  if (!ValidChannel(channel) || count < 1) return {};
  const size_t c = Ch(channel);
  const int64_t gate = LastInterval > 0 ? LastInterval : (Header.IntervalValid ? Header.IntervalMs : 0);
  int32_t p = ((plotPos % 256) + 256) % 256;
  int32_t i0 = (start - p) & kRingMask;
  THiResTime p0 = PhaseRing[c][static_cast<size_t>(i0)];
  if (DebugOn())
    DebugLog(dcAlways, fmt::format("{}.GetPhaseTrim: kanal={}, startX={}, plotX={}, anz={}, indexPhase0={}, Phase0={}",
                                   Name, channel, start, p, count, i0, HiResTimeToText(p0)));
  std::vector<double> r(static_cast<size_t>(count));
  int32_t i = start & kRingMask;
  for (auto& x : r) {
    const THiResTime ideal{gate * 10000 * p, p / 256.0};
    x = HiResTimeToDouble(HiResTimeSub(HiResTimeSub(PhaseRing[c][static_cast<size_t>(i)], p0), ideal));
    i = AddToIndex(i, 1);
    if (++p == 256) {
      i0 = (i0 + 256) & kRingMask;
      p0 = PhaseRing[c][static_cast<size_t>(i0)];
      p = 0;
    }
  }
  return r;
}

std::vector<double> TQMB_DataManagement::GetLastPhaseTrims(int32_t span) const {
  std::lock_guard lock(lock_);
  const int64_t gate = LastInterval > 0 ? LastInterval : (Header.IntervalValid ? Header.IntervalMs : 0);
  const int32_t p = ((span % 256) + 256) % 256;
  const size_t i = static_cast<size_t>(GetLastIndex(0));
  const size_t i0 = static_cast<size_t>((static_cast<int32_t>(i) - p) & kRingMask);
  const THiResTime ideal{gate * 10000 * p, p / 256.0};
  std::vector<double> r;
  for (int32_t c = 1; c <= ChannelCount.load(); ++c)
    r.push_back(HiResTimeToDouble(HiResTimeSub(HiResTimeSub(PhaseRing[Ch(c)][i], PhaseRing[Ch(c)][i0]), ideal)));
  return r;
}

std::vector<double> TQMB_DataManagement::GetTheoPhaseDiffPs(bool isVirtual, int32_t channel, int32_t start,
                                                            int32_t count) const {
  std::lock_guard lock(lock_);
  const int32_t m = Mode();
  if (m >= rmFrequency && m <= rmPhaseAvgDiff) return {};
  std::vector<double> r = RingValues(channel, start, count, [&](size_t c, size_t i) {
    return isVirtual ? GetLinCombValue(vkPhaseRes, channel, static_cast<int32_t>(i)) : PhaseResRing[c][i];
  });
  for (double x : r) {
    if (std::isnan(x)) {
      LogF("{}.GetTheoPhaseDiffPs[{}]: NaN", Name, channel);
      return {};
    }
  }
  return r;
}

std::vector<double> TQMB_DataManagement::GetLastTheoPhaseDiffPs(bool isVirtual) const {
  std::lock_guard lock(lock_);
  const int32_t last = GetLastIndex(0);
  std::vector<double> r;
  for (int32_t c = 1; c <= ChannelCount.load(); ++c)
    r.push_back(isVirtual ? GetLinCombValue(vkPhaseRes, c, last) : PhaseResRing[Ch(c)][static_cast<size_t>(last)]);
  return r;
}

std::string TQMB_DataManagement::GetTheoPhaseMissingText(int32_t channel) const {
  std::lock_guard lock(lock_);
  const int32_t m = Mode();
  if (IsFrequencyMode(m)) return "No ideal phase value in frequency report mode";
  if (IsPhaseDiffMode(m)) return "No ideal phase value in phase Difference report mode";
  if (ValidChannel(channel) && Nom_Frequ[Ch(channel)] == 0.0) return "Nominal frequency missing";
  return {};
}

std::vector<double> TQMB_DataManagement::GetAvgLongValues(bool isVirtual, int32_t channel, int32_t start,
                                                          int32_t count) const {
  std::lock_guard lock(lock_);
  if (!isVirtual) return RingValues(channel, start, count, [&](size_t c, size_t i) { return AvgLongRing[c][i]; });
  const TChannelFactors f = GetVirtualFactors(channel);
  return RingValues(channel, start, count, [&](size_t, size_t i) {
    double s = 0;
    for (size_t j = 0; j < f.size(); ++j) s += f[j] * AvgLongRing[j][i];
    return s;
  });
}

std::vector<double> TQMB_DataManagement::GetAvgShortValues(bool isVirtual, int32_t channel, int32_t start,
                                                           int32_t count) const {
  std::lock_guard lock(lock_);
  if (!isVirtual) return RingValues(channel, start, count, [&](size_t c, size_t i) { return AvgShortRing[c][i]; });
  const TChannelFactors f = GetVirtualFactors(channel);
  return RingValues(channel, start, count, [&](size_t, size_t i) {
    double s = 0;
    for (size_t j = 0; j < f.size(); ++j) s += f[j] * AvgShortRing[j][i];
    return s;
  });
}

std::vector<double> TQMB_DataManagement::GetLastAvgLongValues() const {
  std::lock_guard lock(lock_);
  const size_t last = static_cast<size_t>(GetLastIndex(scAvgLong));
  std::vector<double> r;
  for (int32_t c = 1; c <= ChannelCount.load(); ++c) r.push_back(AvgLongRing[Ch(c)][last]);
  return r;
}

std::vector<double> TQMB_DataManagement::GetLastAvgShortValues() const {
  std::lock_guard lock(lock_);
  const size_t last = static_cast<size_t>(GetLastIndex(scAvgShort));
  std::vector<double> r;
  for (int32_t c = 1; c <= ChannelCount.load(); ++c) r.push_back(AvgShortRing[Ch(c)][last]);
  return r;
}

std::vector<double> TQMB_DataManagement::GetLinCombFreqAbs(int32_t comb, int32_t start, int32_t count) const {
  if (comb < 1 || comb > 2 || count < 1) return {};
  std::lock_guard lock(lock_);
  std::vector<double> r(static_cast<size_t>(count));
  int32_t i = start & kRingMask;
  for (auto& x : r) {
    x = GetLinCombAbsAt(comb, i);
    i = AddToIndex(i, 1);
  }
  return r;
}

std::vector<double> TQMB_DataManagement::GetLinCombFreqRel(int32_t comb, int32_t start, int32_t count) const {
  if (comb < 1 || comb > 2 || count < 1) return {};
  std::lock_guard lock(lock_);
  const double nom = LinComb[static_cast<size_t>(comb - 1)].NomValue;
  std::vector<double> r(static_cast<size_t>(count));
  int32_t i = start & kRingMask;
  for (auto& x : r) {
    x = nom == 0.0 ? 0.0 : GetLinCombAbsAt(comb, i) / nom;
    i = AddToIndex(i, 1);
  }
  return r;
}

std::vector<double> TQMB_DataManagement::GetLastLinCombFreqAbs() const {
  std::lock_guard lock(lock_);
  if (!IsLinCombActive(1) && !IsLinCombActive(2)) return {};
  const int32_t last = GetLastIndex(0);
  std::vector<double> r;
  for (int32_t j = 1; j <= 2; ++j) r.push_back(IsLinCombActive(j) ? GetLinCombAbsAt(j, last) : 0.0);
  return r;
}

std::vector<double> TQMB_DataManagement::GetLastLinCombFreqRel() const {
  std::lock_guard lock(lock_);
  if (!IsLinCombActive(1) && !IsLinCombActive(2)) return {};
  const int32_t last = GetLastIndex(0);
  std::vector<double> r;
  for (int32_t j = 1; j <= 2; ++j) {
    const double nom = LinComb[static_cast<size_t>(j - 1)].NomValue;
    r.push_back(IsLinCombActive(j) && nom != 0.0 ? GetLinCombAbsAt(j, last) / nom : 0.0);
  }
  return r;
}

double TQMB_DataManagement::GetLinCombNomValue(int32_t comb) const {
  if (comb < 1 || comb > 2) return 0.0;
  std::lock_guard lock(lock_);
  return LinComb[static_cast<size_t>(comb - 1)].NomValue;
}

bool TQMB_DataManagement::IsLinCombActive(int32_t comb) const {
  std::lock_guard lock(lock_);
  return LinCombActiveAt(comb);
}

bool TQMB_DataManagement::LinCombActiveAt(int32_t comb) const {
  if (comb < 1 || comb > 2) return false;
  for (double f : LinComb[static_cast<size_t>(comb - 1)].Factor)
    if (f != 0.0) return true;
  return false;
}

double TQMB_DataManagement::GetLinCombFactor(int32_t comb, int32_t channel) const {
  if (comb < 1 || comb > 2 || !ValidChannel(channel)) return 0.0;
  std::lock_guard lock(lock_);
  return LinComb[static_cast<size_t>(comb - 1)].Factor[Ch(channel)];
}

void TQMB_DataManagement::SetLinCombFactor(double value, int32_t comb, int32_t channel) {
  if (comb < 1 || comb > 2 || !ValidChannel(channel)) return;
  std::lock_guard lock(lock_);
  double& f = LinComb[static_cast<size_t>(comb - 1)].Factor[Ch(channel)];
  const bool same = f == value || (std::isnan(f) && std::isnan(value));
  f = value;
  if (same) return;
  if (UpdateCount == 0) {
    if (auto* s = Sampler()) s->UpdateSession(Index, SessIsCopy, seLinearCoefficients, {});
  } else {
    LinCombChangePending = true;
  }
}

double TQMB_DataManagement::GetLinCombValue(int32_t kind, int32_t v, int32_t index) const {
  const TChannelFactors f = GetVirtualFactors(v);
  std::lock_guard lock(lock_);
  const size_t i = static_cast<size_t>(index & kRingMask);
  double sum = 0.0;
  for (int32_t j = 1; j <= kStoreChannels; ++j) {
    const double factor = f[Ch(j)];
    if (factor == 0.0) continue;
    double x = 0.0;
    switch (kind) {
      case vkFreqAbs:
        x = FrequencyRing[Ch(j)][i];
        break;
      case vkFreqRel: {
        const double nom = Nom_Frequ[Ch(j)];
        x = nom == 0.0 ? kNaN : (FrequencyRing[Ch(j)][i] - nom) / nom;
        break;
      }
      case vkPhaseRes:
        x = PhaseResRing[Ch(j)][i];
        break;
      default:
        x = 0.0;
    }
    if (std::isnan(x)) return kNaN;
    sum += factor * x;
  }
  return sum;
}

double TQMB_DataManagement::GetVirtualFreqAbsAt(int32_t v, int32_t index) const {
  const TChannelFactors f = GetVirtualFactors(v);
  std::lock_guard lock(lock_);
  const size_t i = static_cast<size_t>(index & kRingMask);
  double sum = 0.0;
  for (int32_t j = 1; j <= kStoreChannels; ++j) {
    const double factor = f[Ch(j)];
    if (factor == 0.0) continue;
    if (Nom_Frequ[Ch(j)] == 0.0) return kNaN;
    sum += factor * (FrequencyRing[Ch(j)][i] - Nom_Frequ[Ch(j)]);
  }
  return sum;
}

std::string TQMB_DataManagement::GetColumnCaption(int32_t kind) const {
  std::lock_guard lock(lock_);
  const int32_t m = Mode();
  const bool avg = m == rmPhaseAvg || m == rmFrequencyAvg || m == rmPhaseAvgDiff;
  switch (kind) {
    case vkPhase: return avg ? "Phase Average [Pd]" : "Phase [Pd]";
    case vkPhaseDiff:
      return avg ? "Phase Avg. Difference (\u0394 Chan. 1) [Pd]" : "Phase Difference (\u0394 Chan. 1) [Pd]";
    case vkFreqAbs: return avg ? "Absolute Frequency Avg. [Hz]" : "Absolute Frequency [Hz]";
    case vkFreqRel: return avg ? "Relative Frequency Avg. Offset" : "Relative Frequency Offset";
    case vkPhasePre:
      return avg ? "Phase Avg. Difference (\u0394 Chan. n-1) [Pd]" : "Phase Difference (\u0394 Chan. n-1) [Pd]";
    case vkPhaseRes: return avg ? "Phase Avg. Residuum [ns]" : "Phase Residuum [ns]";
    default: return {};
  }
}

std::string TQMB_DataManagement::GetVirtualColumnCaption(int32_t kind) const {
  std::lock_guard lock(lock_);
  const int32_t m = Mode();
  const bool avg = m == rmPhaseAvg || m == rmFrequencyAvg || m == rmPhaseAvgDiff;
  switch (kind) {
    case vkFreqAbs: return avg ? "Frequency Avg. [Hz]" : "Frequency [Hz]";
    case vkFreqRel: return avg ? "Relative Frequency Avg. Offset" : "Relative Frequency Offset";
    case vkPhaseRes: return avg ? "Phase Avg. Residuum [ns]" : "Phase Residuum [ns]";
    default: return {};
  }
}

std::string TQMB_DataManagement::GetValueText(int32_t kind, int32_t c) const {
  std::lock_guard lock(lock_);
  if (c < 1 || c > ChannelCount.load()) return {};
  const size_t i = Ch(c);
  const char win = WinSep.load();
  switch (kind) {
    case vkPhase:
      return FormatHiResTime(Phase[i], Decimals[i], win);
    case vkPhaseDiff:
      return IsFrequencyMode(Mode()) ? std::string() : FormatHiResTime(PhaseDiff[i], Decimals[i], win);
    case vkFreqAbs:
      return Frequency[i] == 0.0 ? std::string() : FixedText(Frequency[i], 11, 22, win);
    case vkFreqRel:
      if (Nom_Frequ[i] == 0.0) return {};
      return SignedExponentText((Frequency[i] - Nom_Frequ[i]) / Nom_Frequ[i], 8, 2, win);
    case vkPhasePre:
      return FormatHiResTime(PhasePre[i], Decimals[i], LogSep.load());
    case vkPhaseRes:
      return PhaseResTextOf(i);
    default:
      return {};
  }
}

std::string TQMB_DataManagement::GetVirtualValueText(int32_t kind, int32_t v, int32_t index) const {
  if (v < 1 || v > GetVirtualChannelCount()) return {};
  std::lock_guard lock(lock_);
  const double x = GetLinCombValue(kind, v, index == -1 ? GetLastIndex(0) : index);
  if (std::isnan(x)) return "-----";
  const char sep = LogSep.load();
  switch (kind) {
    case vkFreqAbs: return FixedText(x, 11, 22, sep);
    case vkFreqRel: return SignedExponentText(x, 8, 2, sep);
    case vkPhaseRes: return RightAligned(FixedPrecText(x / 1000.0, 18, 5, sep), kPhaseWidth);
    default: return {};
  }
}

std::string TQMB_DataManagement::GetRawDataText(int32_t channel) const {
  std::lock_guard lock(lock_);
  if (channel < 1 || channel > ChannelCount.load()) return {};
  return FRawData->GetRawText(channel);
}

std::string TQMB_DataManagement::GetLinCombText(int32_t kind, int32_t comb) const {
  if (comb < 1 || comb > 2) return {};
  std::lock_guard lock(lock_);
  const auto& lc = LinComb[static_cast<size_t>(comb - 1)];
  if (kind == vkFreqAbs) return lc.ValueText;
  if (kind == vkFreqRel) return lc.RelText;
  return "---";
}

bool TQMB_DataManagement::HasValueKind(int32_t kind) const {
  std::lock_guard lock(lock_);
  const int32_t m = Mode();
  switch (kind) {
    case vkPhase:
    case vkPhaseRes:
      return IsPhaseMode(m) || m == rmRawData;
    case vkPhaseDiff:
    case vkPhasePre:
      return IsPhaseMode(m) || IsPhaseDiffMode(m) || m == rmRawData;
    case vkFreqAbs:
    case vkFreqRel:
      return IsPhaseMode(m) || IsFrequencyMode(m) || m == rmRawData;
    default:
      return false;
  }
}

bool TQMB_DataManagement::IsRawDataMode() const {
  std::lock_guard lock(lock_);
  return Mode() == rmRawData;
}

bool TQMB_DataManagement::IsClockAlarm(int32_t channel) const {
  std::lock_guard lock(lock_);
  if (channel < 1 || channel > ChannelsInReport.load() || ClockAlarms == nullptr) return false;
  return ClockAlarms->IsOutOfTolerance(Frequency[Ch(channel)], channel);
}

int32_t TQMB_DataManagement::GetNewCountTimeStamp(int32_t since) const {
  std::lock_guard lock(lock_);
  if (TimeStampIndex == -1) {
    if (DebugOn()) DebugLog(dcAlways, Name + ".GetNewCountTimeStamp keine TimeStamps da -> 0");
    return 0;
  }
  const int32_t n = GetNewCount(since, 0);
  if (DebugOn()) DebugLog(dcAlways, fmt::format("{}.GetNewCount={}", Name, n));
  if (n == 0) return 0;
  const int32_t last = (GetOldestIndex(0) + n - 1) & kRingMask;
  if (last < TimeStampIndex) {
    if (DebugOn()) DebugLog(dcAlways, Name + ".GetNewCountTimeStamp TimeStamp da aber Messwert nicht  -> 0");
    return 0;
  }
  const int32_t r = last - TimeStampIndex + 1;
  if (DebugOn())
    DebugLog(dcAlways, fmt::format("{}.GetNewCountTimeStamp={}, x={}, timeX={}", Name, r, last, TimeStampIndex));
  return r;
}

// ---- Control ---------------------------------------------------------------------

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
    for (auto& lc : LinComb) lc.NomValue = 0.0;
    WIOCount.store(0);
    LastReportLine.clear();
    TimeStampIndex = -1;
    TimeStampCount = 0;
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
  BaseReset();
  if (headerCode == 0x7F23) {
    if (auto* s = Sampler())
      s->UpdateSession(Index, SessIsCopy, seReSync, OverflowLossText(Index, lostReports));
  }
}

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
  const int32_t n = LostCount.fetch_add(1) + 1;
  LogF("{}.Lost: {}", Name, n);
  if (auto* s = Sampler()) s->UpdateSession(Index, SessIsCopy, seLinesLost, {});
  BaseReset();
}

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
