// TQMB_DataManagement: readers for the views.
#include "sessions/qmb_data.h"

#include "base/logger.h"
#include "sessions/clock_alarm.h"
#include "sessions/qmb_data_internal.h"
#include "sessions/raw_data.h"
#include "sessions/store_format.h"

namespace qmx {

using namespace qmb_internal;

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

// Entry c-1 belongs to channel c. A channel without a nominal frequency gets 0.0 instead of being
// skipped, which would shift the values of the channels after it. There is no mode check here,
// unlike in GetPhasePs.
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

// The mode is tested first, so its text wins even if the nominal frequency is missing too. An
// empty string means that neither reason applies.
std::string TQMB_DataManagement::GetPhaseMissingText(int32_t channel) const {
  std::lock_guard lock(lock_);
  if (IsFrequencyMode(Mode())) return "No phase difference value in frequency report mode";
  if (ValidChannel(channel) && Nom_Frequ[Ch(channel)] == 0.0) return "Nominal frequency missing";
  return {};
}

// Gives the phase as deviation from an ideal ramp that restarts after 256 points. A value is the
// phase minus the phase at the start of its 256-point section minus the ideal advance since then;
// plotPos tells where in a section the first value lies. The count check also keeps a negative
// count from becoming a huge vector size.
std::vector<double> TQMB_DataManagement::GetPhaseTrim(int32_t channel, int32_t start, int32_t plotPos,
                                                      int32_t count) const {
  std::lock_guard lock(lock_);
  if (!ValidChannel(channel) || count < 1) return {};
  const size_t c = Ch(channel);
  const int64_t gate = LastInterval > 0 ? LastInterval : (Header.IntervalValid ? Header.IntervalMs : 0);
  // The second modulo brings negative positions into 0..255, as % keeps the sign: -1 becomes 255.
  int32_t p = ((plotPos % 256) + 256) % 256;
  // The section starts p points before start. The mask wraps a negative difference: start 10 with
  // p 20 gives -10, the tenth slot from the end.
  int32_t i0 = (start - p) & kRingMask;
  THiResTime p0 = PhaseRing[c][static_cast<size_t>(i0)];
  if (DebugOn())
    DebugLog(dcAlways, fmt::format("{}.GetPhaseTrim: kanal={}, startX={}, plotX={}, anz={}, indexPhase0={}, Phase0={}",
                                   Name, channel, start, p, count, i0, HiResTimeToText(p0)));
  std::vector<double> r(static_cast<size_t>(count));
  int32_t i = start & kRingMask;
  for (auto& x : r) {
    // With a gate of 1000 and p = 3 this is 30,000,000 whole and 0.01171875 fraction. Keeping the
    // parts separate preserves the small fraction beside the large whole number; p below 256 keeps
    // the fraction below 1.
    const THiResTime ideal{gate * 10000 * p, p / 256.0};
    x = HiResTimeToDouble(HiResTimeSub(HiResTimeSub(PhaseRing[c][static_cast<size_t>(i)], p0), ideal));
    i = AddToIndex(i, 1);
    // After a full section i0 moves on to the slot that i has just reached, so the next value is
    // that phase minus itself, 0, and a new ramp begins.
    if (++p == 256) {
      i0 = (i0 + 256) & kRingMask;
      p0 = PhaseRing[c][static_cast<size_t>(i0)];
      p = 0;
    }
  }
  return r;
}

// GetPhaseTrim's formula for the newest point of the channels. The reference lies span mod 256
// points back: a span of 300 looks back 44 points, and 256 compares the point with itself and
// gives 0.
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

// Ring values are returned as stored, without scaling by the nominal frequency. For a virtual
// channel, GetLinCombValue computes the points from the real channels.
std::vector<double> TQMB_DataManagement::GetTheoPhaseDiffPs(bool isVirtual, int32_t channel, int32_t start,
                                                            int32_t count) const {
  std::lock_guard lock(lock_);
  const int32_t m = Mode();
  // This test depends on the numeric order of the rm constants: a mode inserted between these two
  // would be shut out here as well.
  if (m >= rmFrequency && m <= rmPhaseAvgDiff) return {};
  std::vector<double> r = RingValues(channel, start, count, [&](size_t c, size_t i) {
    return isVirtual ? GetLinCombValue(vkPhaseRes, channel, static_cast<int32_t>(i)) : PhaseResRing[c][i];
  });
  // One NaN discards the whole series, so the caller gets either a complete curve or nothing.
  for (double x : r) {
    if (std::isnan(x)) {
      LogF("{}.GetTheoPhaseDiffPs[{}]: NaN", Name, channel);
      return {};
    }
  }
  return r;
}

// A NaN stays in its channel's entry here, whereas GetTheoPhaseDiffPs drops the series; callers
// have to test for it.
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

// Averages of a virtual channel are computed on demand as the sum of factor times average over the
// real channels: factors 1 and -1 on 5 and 3 give 2. The factors are fetched once, so all points
// use the same set.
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

// The index is requested for scAvgLong, not 0 as for phases, so the newest average may sit in
// another slot than the newest phase.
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

// The checks come before the cast, which would turn a negative count into a huge size. The mask
// folds start into the ring.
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

// Divides by the nominal value with nothing subtracted here: 2 at a nominal value of 10,000,000
// gives 2e-7. A nominal value of 0 yields count zeros, not an empty vector.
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

// Empty if neither combination is active, otherwise two entries with 0.0 for an inactive one, so
// entry j-1 stays with combination j. IsLinCombActive takes lock_ again while it is held here, so
// lock_ has to be re-entrant.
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

// Takes no lock, so the caller has to hold it. NonZero is the running number of nonzero factors
// kept by SetLinCombFactor, which saves a scan.
bool TQMB_DataManagement::LinCombActiveAt(int32_t comb) const {
  return comb >= 1 && comb <= 2 && LinComb[static_cast<size_t>(comb - 1)].NonZero > 0;
}

double TQMB_DataManagement::GetLinCombFactor(int32_t comb, int32_t channel) const {
  if (comb < 1 || comb > 2 || !ValidChannel(channel)) return 0.0;
  std::lock_guard lock(lock_);
  return LinComb[static_cast<size_t>(comb - 1)].Factor[Ch(channel)];
}

// Reports a changed factor to the sampler at once, or just sets LinCombChangePending while
// UpdateCount is nonzero, so that a batch of changes does not notify factor by factor.
void TQMB_DataManagement::SetLinCombFactor(double value, int32_t comb, int32_t channel) {
  if (comb < 1 || comb > 2 || !ValidChannel(channel)) return;
  std::lock_guard lock(lock_);
  TLinCombValues& lc = LinComb[static_cast<size_t>(comb - 1)];
  double& f = lc.Factor[Ch(channel)];
  // Compared before f, a reference to the stored factor, is overwritten. NaN differs from itself;
  // without the extra test, storing NaN again would count as a change.
  const bool same = f == value || (std::isnan(f) && std::isnan(value));
  // Must run before f is assigned, since it needs the old factor: 0 to 0.5 adds 1, 0.5 to 0
  // subtracts 1, and 0.5 to 0.3 adds 1 - 1 = 0.
  lc.NonZero += (value != 0.0) - (f != 0.0);
  f = value;
  if (same) return;
  if (UpdateCount == 0) {
    if (auto* s = Sampler()) s->UpdateSession(Index, SessIsCopy, seLinearCoefficients, {});
  } else {
    LinCombChangePending = true;
  }
}

// Weighted sum over the store channels at one ring position. A NaN from a contributing channel
// makes the result NaN; with all factors 0 it is 0.0.
double TQMB_DataManagement::GetLinCombValue(int32_t kind, int32_t v, int32_t index) const {
  const TChannelFactors f = GetVirtualFactors(v);
  std::lock_guard lock(lock_);
  const size_t i = static_cast<size_t>(index & kRingMask);
  double sum = 0.0;
  for (int32_t j = 1; j <= kStoreChannels; ++j) {
    const double factor = f[Ch(j)];
    // More than a shortcut: a NaN or a missing nominal frequency in a channel with factor 0 would
    // otherwise spoil the sum.
    if (factor == 0.0) continue;
    double x = 0.0;
    switch (kind) {
      case vkFreqAbs:
        x = FrequencyRing[Ch(j)][i];
        break;
      case vkFreqRel: {
        const double nom = Nom_Frequ[Ch(j)];
        // Offset as a fraction of nominal: 10,000,001 Hz at 10 MHz gives 1e-7.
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

// Formats the current values, not ring entries. A frequency of 0, or a relative offset without a
// nominal frequency, gives an empty text instead of a misleading number.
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

// Index -1 is reserved for the newest point; other indexes are folded into the ring by
// GetLinCombValue. NaN shows as dashes.
std::string TQMB_DataManagement::GetVirtualValueText(int32_t kind, int32_t v, int32_t index) const {
  if (v < 1 || v > GetVirtualChannelCount()) return {};
  std::lock_guard lock(lock_);
  const double x = GetLinCombValue(kind, v, index == -1 ? GetLastIndex(0) : index);
  if (std::isnan(x)) return "-----";
  const char sep = LogSep.load();
  switch (kind) {
    case vkFreqAbs: return FixedText(x, 11, 22, sep);
    case vkFreqRel: return SignedExponentText(x, 8, 2, sep);
    // The residual is in picoseconds and the column in nanoseconds, so 2,500 becomes 2.5.
    case vkPhaseRes: return RightAligned(FixedPrecText(x / 1000.0, 18, 5, sep), kPhaseWidth);
    default: return {};
  }
}

std::string TQMB_DataManagement::GetRawDataText(int32_t channel) const {
  std::lock_guard lock(lock_);
  if (channel < 1 || channel > ChannelCount.load()) return {};
  return FRawData->GetRawText(channel);
}

// The absolute text is returned as stored; the relative one is formatted here with the separator
// saved beside it, cut to 20 characters, and stays empty until RelSet is true.
std::string TQMB_DataManagement::GetLinCombText(int32_t kind, int32_t comb) const {
  if (comb < 1 || comb > 2) return {};
  std::lock_guard lock(lock_);
  const auto& lc = LinComb[static_cast<size_t>(comb - 1)];
  if (kind == vkFreqAbs) return lc.ValueText;
  if (kind == vkFreqRel) return lc.RelSet ? SignedExponentText(lc.Rel, 8, 2, lc.RelSep).substr(0, 20) : std::string();
  return "---";
}

// Tells which columns a report mode can fill: phase difference modes offer just the two
// differences, frequency modes just the two frequency kinds, and raw data mode all six.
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

// Counts the new values from slot TimeStampIndex on; -1 there means no time stamps. With oldest
// index 100, 20 new values and TimeStampIndex 110, last is 119 and the result is 119 - 110 + 1 =
// 10.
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

}  // namespace qmx
