// TQMB_DataManagement: post-processing of a report and its data strings.
#include "sessions/qmb_data.h"

#include "base/logger.h"
#include "base/messages.h"
#include "base/utils.h"
#include "sessions/clock_alarm.h"
#include "sessions/qmb_data_internal.h"
#include "sessions/raw_data.h"
#include "sessions/store_format.h"
#include "sources/source_api.h"

namespace qmx {

using namespace qmb_internal;

namespace {

// Runs one stage of the post-processing: an exception is written to the
// debug log under the stage's text and travels on.
template <class F>
void Stage(const std::string& name, const char* stage, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    DebugLogException(name + stage, e);
    // Ends in the catch of ExtractData or ExtractRawData, which posts the error and returns 0. The
    // stages after the failed one do not run for this report.
    throw;
  }
}

}  // namespace

// Finishes a report once its values are in place: Allan gates, clock alarms, linear combinations,
// strings, server lines, then the end of the report. The order matters, because the strings use
// the combination texts and the alarm warning, and the sync marks are reset after they were
// written. Returns 1 also for an ignored first phase.
int32_t TQMB_DataManagement::AfterExtractData(std::string_view /*line*/) {
  std::lock_guard lock(lock_);
  if (IgnoreFirstPhase) {
    IgnoreFirstPhase = false;
    if (DebugOn()) DebugLog(dcAlways, Name + ".AfterExtractData reset ignore first phase");
    // The report's moment stays in the log lines, without values.
    if (FAddLogStrings.load() && DeviceMs >= 0) {
      if (auto* s = Sampler()) s->BaseReportSkipped(Index, SessIsCopy);
    }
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
      // The first report has phases but no frequency yet, and a raw report without a block has
      // nothing new, so both are kept from the alarms and the Allan data.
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
        // The warning is kept for AddSamplerStrings when LogAlarm is set. Emptied here, it has
        // still been posted above but does not reach the sampler's strings.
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
      if (lc.NonZero == 0) continue;  // inactive
      double v = 0.0, nom = 0.0;
      for (int32_t k = 1; k <= n; ++k) {
        // Sums factor times frequency: factors 1 and 1 with 10,000,002 and 10,000,000 give v =
        // 20,000,002, and with nom = 20,000,000 a relative value of 1e-7. Factors 1 and -1 with
        // equal nominals give nom = 0, where the relative value is set to 0 to avoid the division.
        // A NaN channel makes the sum NaN, even with factor 0.
        v += Frequency[Ch(k)] * lc.Factor[Ch(k)];
        nom += Nom_Frequ[Ch(k)] * lc.Factor[Ch(k)];
      }
      lc.Value = v;
      lc.NomValue = nom;
      lc.Ring[w] = v;
      lc.ValueText.clear();
      AppendFixed(lc.ValueText, v, 11, kFreqWidth, LogSep.load());
      lc.Rel = nom == 0.0 ? 0.0 : (v - nom) / nom;
      lc.RelSep = LogSep.load();
      lc.RelSet = true;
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

  // A raw report without a block leaves FirstReport set, so that the first block still serves as
  // reference in CalculatePhaseDifferences.
  if (!raw || RawBlockTaken) FirstReport = false;
  // The sync mark has gone into the strings above and is used up; TakeDeviceMs sets it anew at a
  // full second.
  FSync = FSyncNext;
  FSyncTime.clear();
  if (!WIOText.empty()) {
    // Keeps the layout but replaces the digits, " 0000001F" becoming " --------", so later lines
    // show dashes until AddWIO brings new words.
    for (size_t i = 0; i < WIOText.size(); ++i) WIOText[i] = (i % 9 == 0) ? ' ' : '-';
  }
  Stage(Name, ".AfterExtractData - end failed", [&] {
    // Comes last because the stages above write to the slot that GetWriteIndex(0) gives for this
    // report.
    if (!raw || RawBlockTaken) BaseAfterAddValues(0);
    LastReportLine.swap(ReportLine);  // the next report assigns ReportLine afresh
  });
  return 1;
}

bool TQMB_DataManagement::HasDataServer() const {
  const int32_t handle = SourceHandle.load();
  return handle >= 0 && DataServerRunning.load();
}

// Without a sampler every string counts as wanted, so GenerateSamplerStrings then builds the full
// set.
TStringDemand TQMB_DataManagement::SamplerDemand() const {
  TMultiSamplerIntf* s = Sampler();
  return s ? s->StringDemand(Index, SessIsCopy) : kAllStrings;
}

// Sends up to four lines, each made of the sync mark, the WIO text and a data string. An empty
// string sends no line, so the linear combinations need a non-empty FrequencyString to go out.
// ServerText is one shared buffer: the next send overwrites it, and at the end it holds the last
// line sent.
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

// The positions in the demand are the indexes AddSamplerStrings fills, for instance 1 for the
// frequency and 6 for the phase to predecessor, so the two methods must be changed together. A
// string that is not wanted keeps what BeginReport gave it: empty, or the report line for
// PhaseString in the raw-data mode.
void TQMB_DataManagement::GenerateSamplerStrings() {
  std::lock_guard lock(lock_);
  if (DebugFileWanted(dcAlways)) DebugLogParts(dcAlways, {Name, ".GenerateSamplerStrings"});
  // Only the strings someone reads: the multi-sampler's definitions, the
  // data server's lines (phase, frequency with linear combinations, phase
  // differences, phase to predecessor).
  TStringDemand d = SamplerDemand();
  // A running data server adds its own needs, so a sampler that wants fewer strings does not leave
  // the server lines empty. With kAllStrings there is nothing to add.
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

// Hands the strings to the sampler: the standard ones first, then the warning, then the virtual
// ones. The sync time is passed on even if no string is wanted.
void TQMB_DataManagement::AddSamplerStrings(const std::string& warning) {
  std::lock_guard lock(lock_);
  if (DebugFileWanted(dcAlways)) DebugLogParts(dcAlways, {Name, ".AddSamplerStrings FSyncTime=", FSyncTime});
  TMultiSamplerIntf* s = Sampler();
  if (s == nullptr) return;
  const TStringDemand d = s->StringDemand(Index, SessIsCopy);
  try {
    s->SetSessionSyncTime(Index, SessIsCopy, FSyncTime);
    if (WantsClass(d, scStandard)) {
      TMultiSamplerStrings& st = SamplerStrings;
      // The sync mark goes into the sampler's copy and not into PhaseString, since SendServerLines
      // puts the mark in front on its own.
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
      // SamplerStrings is shared with the standard part above, so the slots not used here must be
      // emptied, or they would carry its raw data, combinations and WIO text.
      for (size_t i = 3; i < 8; ++i) v[i].clear();
      v[8].assign(DeviceDateTimeText);
      s->BaseAddStringsVirtual(Index, SessIsCopy, v);
    } catch (const std::exception& e) {
      if (DebugOn()) DebugLogException(Name + ".AddSamplerStrings virtual failed", e);
      throw;
    }
  }
  if (DebugFileWanted(dcAlways)) DebugLogParts(dcAlways, {Name, ".AddSamplerStrings END"});
}

// Runs for each raw report that reaches the string stage, not just for one with a block. The
// values come from FRawData instead of Phase and Frequency, and the strings go into a local set,
// so the members read by SendServerLines and GetDataStrings stay as they are.
void TQMB_DataManagement::AddSamplerStringsRawData() {
  std::lock_guard lock(lock_);
  if (DebugFileWanted(dcAlways)) DebugLogParts(dcAlways, {Name, ".AddSamplerStringsRawData FSyncTime=", FSyncTime});
  TMultiSamplerIntf* s = Sampler();
  if (s == nullptr) return;
  try {
    s->SetSessionSyncTime(Index, SessIsCopy, FSyncTime);
    if (!WantsClass(s->StringDemand(Index, SessIsCopy), scSpecial)) return;
    StringsBuilt.fetch_add(1, std::memory_order_relaxed);
    TMultiSamplerStrings st;
    GenerateSamplerStringPhase(st[0], true);
    // Goes in after the generator, which clears st[0] before it writes.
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
  // Uses the number of decimals stored when the channel was read, so the output keeps the
  // resolution set there.
  AppendField(out, FormatHiResTimeTo(buf, v, Decimals[Ch(k)], sep), kPhaseWidth);
}

std::string TQMB_DataManagement::PhaseResTextOf(size_t c) const {
  if (!PhaseResSet[c]) return {};
  // From picoseconds to nanoseconds: 25,000 is shown as 25, with the decimal separator that was
  // saved with the value.
  return RightAligned(FixedPrecText(PhaseResValue[c] / 1000.0, 18, 5, PhaseResSep[c]), kPhaseWidth);
}


void TQMB_DataManagement::GenerateSamplerStringPhase(std::string& out, bool raw) const {
  out.clear();
  const int32_t m = Mode();
  // A mode without phases does not write Phase, so the string stays empty rather than show older
  // values.
  if (!raw && !(IsPhaseMode(m) || m == rmRawData)) return;
  const char sep = LogSep.load();
  ChannelString(out, kPhaseWidth, [&](std::string& o, int32_t k) {
    AppendPhaseField(o, raw ? FRawData->GetRawPhase(k) : Phase[Ch(k)], k, sep);
  });
  if (raw) LogF("{}.GenerateSamplerStringRawPhase={}", Name, out);
}

void TQMB_DataManagement::GenerateSamplerStringFrequency(std::string& out, bool raw) const {
  out.clear();
  // A zero on channel 1, as set while the first frequency is suppressed, leaves the whole string
  // empty. NaN is not equal to 0.0, so an unreadable channel 1 does not.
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
      // An inactive combination takes a blank column while the other one is active, so the second
      // stays in its place.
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
  // TakeFrequency does not write PhaseDiff, so in the frequency modes there is no current
  // difference to show.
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
  // Channel 1 gives the column width. A later channel without a residual empties the whole string,
  // since leaving out its column would shift the ones after it.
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
  // The slot of the current report, so the virtual strings must be made before BaseAfterAddValues
  // ends it.
  const int32_t w = GetWriteIndex(0);
  std::string out;
  for (int32_t v = 1; v <= nv; ++v) {
    const std::string t = GetVirtualValueText(kind, v, w);
    // The text "-----" becomes a blank column, so the virtual channels after it keep their places.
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

// Stores one average per channel: a sum of 50 over n = 5 gives 10. n must not be 0, or the ring
// takes infinity or NaN. Sums beyond kStoreChannels are dropped.
void TQMB_DataManagement::AddLong(const std::vector<double>& sums, int32_t n) {
  {
    std::lock_guard lock(lock_);
    const size_t w = static_cast<size_t>(GetWriteIndex(scAvgLong));
    for (size_t i = 0; i < sums.size() && i < static_cast<size_t>(kStoreChannels); ++i)
      AvgLongRing[i][w] = sums[i] / n;
    BaseAfterAddValues(scAvgLong);
  }
  // Called after this method has released its lock, so the handler does not hold up other threads
  // that need it.
  if (OnAddLong) OnAddLong(this);
}

// Same path as AddLong, but with the ring, write index and handler of the short averages.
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

// Copies the texts under the lock, so a report cannot change them halfway. The order has to follow
// the members of TDataStrings, as the list fills them by position.
TQMB_DataManagement::TDataStrings TQMB_DataManagement::GetDataStrings() const {
  std::lock_guard lock(lock_);
  return {PhaseString, FrequencyString, LinCombString, PhaseDiffString, PhasePreString, PhaseResString,
          RawDataString, FreqAbsVString, FreqRelVString, PhaseResVString, WIOText, ServerText};
}

// Breaks the last finished report into display lines: "A;1;2;3;4;5;6;" gives "A;1;2;3;4;" and, on
// a new line after five blanks, "5;6;". A line without ";" is returned as it is. The line is
// copied under the lock and split afterwards, so incoming reports do not wait for the splitting.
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
    // An empty field or a rest without ";" ends the splitting, and what is left is added
    // unchanged.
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
