// TQMB_DataManagement: parsing of the counter's reports.
#include "sessions/qmb_data.h"

#include "base/logger.h"
#include "base/messages.h"
#include "base/string_restrict_warning.h"
#include "base/utils.h"
#include "sessions/qmb_data_internal.h"
#include "sessions/raw_data.h"
#include "sessions/store_format.h"

namespace qmx {

using namespace qmb_internal;

namespace {

// Longest body with one field for each storable channel. BodyFields cuts a longer one here, so k
// stays within the per-channel arrays.
constexpr int32_t kMaxTextBody = TQMB_DataManagement::kTextField * kStoreChannels;  // 648
constexpr int32_t kMaxRawBody = TQMB_DataManagement::kRawField * kStoreChannels;    // 384

// Works in Hz and moves a value outside the range to the nearer limit: 0 becomes 4000, and
// 200,000,000 becomes 131,072,000.
double Clamp(double f) { return f < kMinFrequency ? kMinFrequency : (f > kMaxFrequency ? kMaxFrequency : f); }

// Four hexadecimal digits at text positions 1-4 (0-based offset).
bool Hex4(std::string_view text, size_t offset, int32_t& value) {
  // substr shortens its result at the end of the text, so without this test a cut-off field such
  // as "12" could be read as 0x12. On failure value keeps what it held.
  if (text.size() < offset + 4) return false;
  uint32_t v = 0;
  if (!ParseWhole(text.substr(offset, 4), v, 16)) return false;
  value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

// Cuts the four header characters and returns how many whole fields the body holds, or 0 when the
// report is to be dropped. A body of two and a half fields counts as 2, except during a PLL error.
// Callers can take fields 1 to the result without a range check.
int32_t TQMB_DataManagement::BodyFields(std::string_view line, std::string_view& body, const TBodyForm& form) {
  body = line.size() > 4 ? line.substr(4) : std::string_view{};
  while (!body.empty() && static_cast<unsigned char>(body.back()) <= ' ') body.remove_suffix(1);
  const int32_t len = static_cast<int32_t>(body.size());
  if (PLLError.load()) {
    // During a PLL error a report needs whole fields and the known channel count; otherwise it is
    // dropped with a log line and no BaseAddError. This keeps a garbled line from changing
    // ChannelCount through UpdateChannelCount.
    if (len % form.Field != 0) {
      LogErrF("{}.{} invalid data length{} -> ignore during PLL error", Name, form.Caller, len);
      return 0;
    }
    // ExtractData passes NoCountMatches as true, so while the count is still 0 it accepts the
    // number of fields that comes. ExtractRawData passes false and has its fields refused until a
    // count is known.
    const int32_t cc = ChannelCount.load();
    if ((cc > 0 || !form.NoCountMatches) && len / form.Field != cc) {
      LogErrF("{}.{} invalid channel count old={}, new={} -> ignore during PLL error", Name, form.Caller, cc,
              len / form.Field);
      return 0;
    }
  }
  if (len > form.MaxBody) {
    BaseAddError(kMsgDataLoss, fmt::format("{} Truncated to {} Bytes!", form.TooLong, form.MaxBody));
    body = body.substr(0, static_cast<size_t>(form.MaxBody));
  }
  if (static_cast<int32_t>(body.size()) < form.Field) {
    BaseAddError(kMsgDataLoss, fmt::format("Transfer error. Data lost: %{}%", line));
    return 0;
  }
  return static_cast<int32_t>(body.size()) / form.Field;
}

// Sets the time and sync marks of a report. A negative ms is stored too and later keeps the data
// strings from being made. 12300 sets FSyncTime alone, 13000 sets FSync too, and 12345 leaves both
// as they were. The marks last until AfterExtractData runs to its end, so those of a dropped
// report go to the next one stored.
void TQMB_DataManagement::TakeDeviceMs(int64_t ms, const char* caller) {
  DeviceMs = ms;
  if (ms < 0) return;
  if (ms % 100 == 0) {
    FSyncTime = MsToSecondsText(ms, LogSep.load());
    QMX_STRING_RESTRICT_OFF
    if (ms % 1000 == 0) FSync = "1";
    QMX_STRING_RESTRICT_ON
  }
  LogF("{}.{} DeviceMs={} Sync={}, SyncTime={}", Name, caller, ms, FSync, FSyncTime);
}

// Takes a text report: header word, field count, values by mode, then AfterExtractData. lock_ is
// held throughout and taken again in AfterExtractData and GenerateSamplerStrings, so it must be
// recursive. Returns 0 for a dropped or failed report and 1 otherwise.
int32_t TQMB_DataManagement::ExtractData(std::string_view line, int64_t ms) {
  std::unique_lock lock(lock_);
  TakeDeviceMs(ms, "ExtractData");
  // Header word.
  int32_t word = 0;
  if (!Hex4(line, 0, word)) {
    BaseAddError(kMsgDataLoss, fmt::format("Transfer error. Data lost: %{}%", line));
    return 0;
  }
  if (BaseSetHeader(word)) {
    if (auto* s = Sampler()) s->UpdateSession(Index, SessIsCopy, seMeasurementSettings, {});
  }
  // This looks at the relative frequencies of the report before, so it has to run ahead of
  // BeginReport: that sets ChannelsInReport to 0, and the gate would then find no channel to hold
  // it.
  if (AllanIgnoreFrequ && IsFrequencyMode(Mode())) {
    if (DebugOn()) DebugLog(dcAlways, Name + ".ExtractData check AllanIgnoreFrequ");
    AllanGateIgnoreFrequ();
  }
  std::string_view body;
  const int32_t n = BodyFields(line, body, {kTextField, kMaxTextBody, "ExtractData", "Measurement data too long!", true});
  if (n == 0) return 0;
  BeginReport(line);
  try {
    // While the first phase is ignored, ChannelsInReport stays 0 and no value is stored. The
    // channel count is still updated, and AfterExtractData clears the flag, so the next report is
    // read normally.
    if (IgnoreFirstPhase) {
      if (DebugOn()) DebugLog(dcAlways, fmt::format("{}.ExtractData ignore first phase {}", Name, line));
    } else {
      BadFreqChannel = 0;
      if (IsFrequencyMode(Mode())) {
        AddFrequencyValues(body, n);
      } else {
        for (int32_t k = 1; k <= n; ++k)
          AddValueString(body.substr(static_cast<size_t>(kTextField * (k - 1) + 1), kPhaseWidth), k);
      }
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

// Posts one error for a run of reports with unreadable values instead of one for each. Bad, bad,
// good, bad gives two errors, at the first and the fourth report.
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

// Lifts the gate unless a channel counted in ChannelsInReport has a relative frequency of exactly
// 0.0, as it gets when CalculateFrequencies has just adopted its first frequency as nominal. NaN
// from an unreadable value differs from 0.0 and does not hold the gate.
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

// Takes one raw report. The block finished earlier is evaluated first, and then this line's words
// go to FRawData; in the other order the new words would arrive before the block phases are read.
// While ChannelCount is 0 the words are just passed on, as UpdateChannelCount runs near the end.
int32_t TQMB_DataManagement::ExtractRawData(std::string_view line, int64_t ms) {
  std::unique_lock lock(lock_);
  TakeDeviceMs(ms, "ExtractRawData");
  std::string_view body;
  const int32_t n = BodyFields(line, body, {kRawField, kMaxRawBody, "ExtractRawData", "Raw data too long!", false});
  if (n == 0) return 0;
  BeginReport(line);
  RawBlockTaken = false;
  try {
    // The block phases of the block completed by the previous report.
    if (ChannelCount.load() != 0 && FRawData->IsPhaseValid()) {
      if (DebugOn()) DebugLog(dcAlways, Name + ".ExtractRawData FRawData.IsPhaseValid");
      // AfterExtractData tests this: without block phases it leaves FirstReport, the alarms, the
      // Allan data and BaseAfterAddValues alone.
      RawBlockTaken = true;
      for (int32_t k = 1; k <= n; ++k) {
        ChannelsInReport.store(k, std::memory_order_relaxed);
        Phase[Ch(k)] = FRawData->GetPhase(k);
        if (!PPhaseZeroSet[Ch(k)]) {
          PPhaseZeroOffset[Ch(k)] = Phase[Ch(k)];
          PPhaseZeroSet[Ch(k)] = true;
          LogF("{}.ExtractRawData PPhaseZeroOffset[{}]={}", Name, k, HiResTimeToText(Phase[Ch(k)]));
          // Restarts the count that IdealPhase multiplies. At a nominal 10 MHz each report adds
          // 10,000 cycles, so 500 reports later 5,000,000 cycles are subtracted, and a measured
          // advance of 5,000,000.25 leaves a residual of 0.25.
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

// Prepares the state for one report. The strings are emptied so that none is sent again from the
// report before; SendServerLines skips empty ones. In the raw-data mode PhaseString starts as the
// line itself, behind two blanks.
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

// Uses one write index for the whole report. ChannelsInReport grows after each stored channel, so
// after an exception it counts the channels done before; the rethrow ends the report in
// ExtractData.
void TQMB_DataManagement::AddFrequencyValues(std::string_view body, int32_t n) {
  const size_t w = static_cast<size_t>(GetWriteIndex(0));
  for (int32_t k = 1; k <= n; ++k) {
    const std::string_view text = body.substr(static_cast<size_t>(kTextField * (k - 1) + 1), kPhaseWidth);
    try {
      ValueCount[Ch(k)] += 1;
      TakeFrequency(text, k, w);
      ChannelsInReport.store(k, std::memory_order_relaxed);
    } catch (const std::exception& e) {
      ValueStringFailed(text, k, e);
      throw;
    }
  }
}

void TQMB_DataManagement::ValueStringFailed(std::string_view text, int32_t k, const std::exception& e) {
  if (DebugOn()) DebugLogException(Name + ".AddValueString failed", e);
  LogErrF("aValue={}, Kanal={}", text, k);
  LogErrF("{} ValueHeader.Mode={}", Name, Mode());
}

void TQMB_DataManagement::AddValueString(std::string_view text, int32_t k) {
  try {
    ValueCount[Ch(k)] += 1;
    const int32_t m = Mode();
    if (IsPhaseMode(m)) {
      AddPhaseValueString(text, k);
    } else if (IsPhaseDiffMode(m)) {
      AddPhaseDiffValueString(text, k);
    }
    ChannelsInReport.store(k, std::memory_order_relaxed);
  } catch (const std::exception& e) {
    ValueStringFailed(text, k, e);
    throw;
  }
}

// Turns a measured phase into Phase and the residual against the ideal phase. The first value
// without a zero offset becomes that offset and sets ValueCount back to 0, undoing the increment
// in AddValueString.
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
    // The excess over the 10 MHz phase is divided by the factor, and the phase is rebuilt as
    // nominal phase plus that result: with f = 2 an excess of 3 cycles becomes 1.5. Here v no
    // longer contains the zero offset, unlike with a factor of 1.
    d = HiResTimeDivide(HiResTimeSub(d, Theo10MHzPhaseAt(k)), f);
    v = HiResTimeAdd(TheoNomPhaseAt(k), d);
  }
  Phase[c] = v;
  if (Nom_Frequ[c] != 0.0) {
    PPhaseRes[c] = d;
    if (k == 1 && LoggingFile()) {
      char text[kHiResTimeTextSize];
      LogParts({Name, ".AddPhaseValueString PPhaseRes[1]=", HiResTimeToTextTo(text, d)});
    }
  }
  PhaseRing[c][static_cast<size_t>(GetWriteIndex(0))] = v;
  CalculateFrequencyFromPhase(k);
}

inline void TQMB_DataManagement::TakeFrequency(std::string_view text, int32_t k, size_t w) {
  const size_t c = Ch(k);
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
  const long double q = QHRFactor[c];  // k is a channel
  // The deviation from nominal is divided by the factor: with a nominal 10,000,000 Hz and q = 10,
  // a reading of 10,000,005 becomes 10,000,000.5. This follows the clamp, so the limits apply to
  // the reading itself.
  if (q != 1.0L) f = static_cast<double>((f - Nom_Frequ[c]) / q + Nom_Frequ[c]);
  Frequency[c] = f;
  FrequencyRing[c][w] = f;
  // CalculateFrequencies where the smoothed and the nominal frequency are set.
  if (FrequGltt[c] != 0.0 && Nom_Frequ[c] != 0.0) {
    // Moves the smoothed frequency a twentieth of the way to the new one: from 100, a value of 120
    // takes it to 101.
    if (!FirstReport) FrequGltt[c] -= (FrequGltt[c] - f) / 20.0;
    FFrequencyRelative[c] = (f - Nom_Frequ[c]) / Nom_Frequ[c];
  } else {
    CalculateFrequencies(k);
  }
}

// The report already carries the difference here, so no zero value is subtracted. The predecessor
// difference uses channel k - 1 of the same report, which requires ascending channels: 1.5 on
// channel 1 and 4.0 on channel 2 give 2.5.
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

// Each field holds three groups of four hex digits at offsets 0, 5 and 10. A group that cannot be
// read throws past NextRawReport, with the words of the lower channels already passed on.
void TQMB_DataManagement::AddRawValueString(std::string_view text, int32_t k) {
  ValueCount[Ch(k)] += 1;
  ChannelsInReport.store(k, std::memory_order_relaxed);
  int32_t t1 = 0, t2 = 0, t3 = 0;  // 16-bit words
  if (!Hex4(text, 0, t1) || !Hex4(text, 5, t2) || !Hex4(text, 10, t3))
    throw EConvertError(fmt::format("'{}' is no raw data field", text));
  FRawData->Calculate(k, static_cast<uint32_t>(t1), static_cast<uint32_t>(t2), static_cast<uint32_t>(t3));
  Decimals[Ch(k)] = TZT_RawData::DecimalsForFrequency(FRawData->GetFrequency(k));
}

// Derives the residual in time, the frequency and the phase differences from Phase and PPhaseRes,
// so both must be set before. The first report gives no frequency, as there is no earlier phase to
// subtract; its phase is kept in PhasePrev for the next one.
void TQMB_DataManagement::CalculateFrequencyFromPhase(int32_t k) {
  const size_t c = Ch(k);
  const size_t w = static_cast<size_t>(GetWriteIndex(0));
  const double nom = Nom_Frequ[c];
  if (nom != 0.0) {
    // Cycles divided by Hz are seconds, and 1e12 makes picoseconds: 0.25 cycles at 10 MHz give
    // 25,000.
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
      // Cycles per interval are scaled to one second: 1,000,000.5 cycles in 100 ms are 10,000,005
      // Hz.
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

// Seeds the smoothed frequency with the first value and, where there is no nominal frequency,
// adopts it as nominal and passes it to FRawData. The relative value of a channel seeded and
// adopted in the same call is exactly 0.0.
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

// Measures a channel against channel 1 and against its predecessor. The first report is kept as
// reference, so the results start at 0: a distance of 7.25 at first and 7.5 later gives 0.25.
// Channels must come in ascending order, since Phase[0] and Phase[c - 1] have to be from the same
// report.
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
  // The restart code is set just around BaseSetHeader, so that a reset made inside it carries this
  // code; kResetData is put back even if the header did not change.
  resetCode_ = kResetRestart;
  const bool changed = BaseSetHeader(word);
  resetCode_ = kResetData;
  if (!changed) return;
  StartNewRun();
}

bool TQMB_DataManagement::CounterRestarted() {
  std::lock_guard lock(lock_);
  if (Header.Header == 0x7FFF) return false;
  LogF("{}.CounterRestarted header={:04X}", Name, Header.Header);
  resetCode_ = kResetRestart;
  BaseReset();
  resetCode_ = kResetData;
  StartNewRun();
  return true;
}

// After a reset for a new header or a restart: the log files mark the new
// run, and the first phase of a phase mode is not taken.
void TQMB_DataManagement::StartNewRun() {
  if (auto* s = Sampler()) s->UpdateSession(Index, SessIsCopy, seMeasurementSettings, {});
  if (IsPhaseMode(Mode())) {
    IgnoreFirstPhase = true;
    LogF("{}.SetNewHeader Umschaltung Phasenmodus -> erste Phase ignorieren", Name);
  }
  FRawData->Reset();
}

// Each card takes nine characters, one skipped and eight hex digits: " 0000001F 00000002" gives n
// = 2 with the words 31 and 2. More than four cards are cut to four, or refused during a PLL
// error. An unreadable word leaves the card's old value.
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
    // The handler runs with lock_ held, so it must not wait for a thread that needs the lock.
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
  // 25 is just logged; 30 counts as a time stamp and records the current write index.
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

// For an empty ring the -1 becomes 0, since integer division drops the fraction; 12345 gives 12.
int64_t TQMB_DataManagement::GetLastTimeStamp() const { return GetLastDeviceMs() / 1000; }

}  // namespace qmx
