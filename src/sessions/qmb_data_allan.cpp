// TQMB_DataManagement: Allan values, QHR factors and nominal frequencies.
#include "sessions/qmb_data.h"

#include "base/logger.h"
#include "base/utils.h"
#include "sessions/qmb_data_internal.h"
#include "sessions/raw_data.h"

namespace qmx {

using namespace qmb_internal;

int32_t TQMB_DataManagement::GetAllanDecayConst() const {
  std::lock_guard lock(lock_);
  return FAllan->DecayConst();
}

void TQMB_DataManagement::SetAllanDecayConst(int32_t n) {
  std::lock_guard lock(lock_);
  FAllan->SetDecayConst(n);
}

// The tau counts come back as a vector of their own, so the caller can go on using it after the
// lock is released, while new reports arrive.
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

// Takes over the factor and nominal frequency of each channel and returns whether anything
// changed. A disabled or refused channel falls back to factor 1 but keeps its nominal frequency,
// and it has no say in QHRUniform. QHRUniform therefore stays true when no channel is accepted.
bool TQMB_DataManagement::AddQHRData(const TQHRSettings& settings) {
  bool changed = false;
  {
    std::lock_guard lock(lock_);
    QHRDataReceived.store(true);
    QHRUniform = true;
    long double refFactor = 0;
    double refNom = 0;
    // With the update open, SetNom_Frequ in the loop only marks the Allan and raw-data resets as
    // pending, so several changed channels don't each trigger them.
    BeginUpdate();
    for (int32_t k = 1; k <= kStoreChannels; ++k) {
      const TQHRItem& item = settings.Items[Ch(k)];
      if (!item.Enabled) {
        if (QHRFactor[Ch(k)] != 1.0L) {
          changed = true;
          QHRFactor[Ch(k)] = 1.0L;
          // The raw-data block gets every factor change along with QHRFactor; updating only one of
          // them would leave the two calculating with different factors.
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
      // Zero can mark "no reference yet" because ValidQHRFactor refuses a factor of 0. The first
      // accepted channel becomes the reference.
      if (refFactor == 0) {
        refFactor = item.Factor;
        refNom = item.NominalFrequency;
      }
      // The comparison is exact, and one deviation is enough: factors 1000, 1000 and 100 on three
      // enabled channels clear QHRUniform, and no later channel sets it again.
      if (item.Factor != refFactor || item.NominalFrequency != refNom) QHRUniform = false;
      // The factor has to be stored before the nominal frequency is set, since SetNom_Frequ reads
      // QHRFactor to decide whether the frequency counts as user input.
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
  // The reset comes after the loop and EndUpdate, so it meets the complete set of new factors and
  // frequencies. Settings equal to those in force cause no reset.
  if (changed) BaseReset();
  return changed;
}

long double TQMB_DataManagement::GetQHRFactor(int32_t channel) const {
  std::lock_guard lock(lock_);
  return QHRAt(channel);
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

// A value of 0 is ignored without a log entry, so this method can't remove a nominal frequency; a
// value outside the range is logged and refused.
void TQMB_DataManagement::SetNom_Frequ(int32_t k, double f) {
  if (!ValidChannel(k) || f == 0.0) return;
  std::lock_guard lock(lock_);
  if (!ValidNomFrequency(f)) {
    LogF("{}.SetNom_Frequ[{}]={} refused: outside {}..{} Hz", Name, k, f, kMinFrequency, kMaxFrequency);
    return;
  }
  // Only a different value discards the Allan and raw-data results. The steps further down also
  // run for an unchanged value, so entering the same frequency again can still mark it as user
  // input.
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
  // With a factor other than 1 the frequency came with the QHR settings or applies under them, so
  // the mark is left as it was.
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

// NaN fails each of these comparisons and is refused.
bool ValidNomFrequency(double f) { return f == 0.0 || (f >= kMinFrequency && f <= kMaxFrequency); }

// The limits are the beat limits turned round: with beats from 4 kHz to 131.072 MHz, the magnitude
// must lie between about 0.0763 and 2500. The sign is dropped for the test only, and isfinite
// keeps out NaN and infinity.
bool ValidQHRFactor(long double q) {
  if (q == 1.0L) return true;
  const long double a = std::fabs(q);
  return std::isfinite(a) && a >= 1e7L / kMaxFrequency && a <= 1e7L / kMinFrequency;
}

THiResTime TQMB_DataManagement::Theo10MHzPhaseAt(int32_t channel) const {
  if (!ValidChannel(channel)) return {};
  // Multiplying by the exact report count, instead of adding up interval by interval, keeps
  // rounding errors from piling up over a long run.
  const long double t = Ftheo10MHzPerInterval * static_cast<long double>(ValueCount[Ch(channel)]);
  // Converting a long double beyond the int64_t range is undefined, so a product that doesn't fit
  // gives a zero phase instead.
  if (!PhaseCyclesFit(t)) return {};
  // Rounded to whole cycles, hence the fraction of 0. In the default rounding mode halves go to
  // the even number: 2.5 cycles per interval give 2 after one report and 8 after three (7.5).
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
  // The mask wraps any index into the ring of 2048 entries: 2050 reads entry 2 and -1 reads entry
  // 2047.
  return FrequencyRing[Ch(channel)][static_cast<size_t>(index & kRingMask)];
}

// Despite the name this is the offset from the nominal frequency in Hz: 10000000.5 at a nominal 10
// MHz gives 0.5. Older entries are also measured against the present nominal frequency, and with
// none set (0) the frequency itself comes back.
double TQMB_DataManagement::GetFreqAbsAt(bool isVirtual, int32_t channel, int32_t index) const {
  if (!ValidChannel(channel)) return 0.0;
  std::lock_guard lock(lock_);
  if (isVirtual) return GetVirtualFreqAbsAt(channel, index);
  return FrequencyRing[Ch(channel)][static_cast<size_t>(index & kRingMask)] - Nom_Frequ[Ch(channel)];
}

std::vector<double> TQMB_DataManagement::GetFreqAbsValues(bool isVirtual, int32_t channel, int32_t start,
                                                          int32_t count) const {
  // Held over the whole range, so no report can change the ring between two values; GetFreqAbsAt
  // takes the lock again for each value, which needs it to be re-entrant.
  std::lock_guard lock(lock_);
  // An empty result here goes with the text from GetFrequencyMissingText, which tests the same
  // modes.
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
    // 10000000.5 at a nominal 10 MHz gives 5e-8. Without a nominal frequency the result is 0,
    // which avoids a division by zero.
    return nom == 0.0 ? 0.0 : (FrequencyRing[c][i] - nom) / nom;
  });
}

// Gives one value per channel up to ChannelCount, and unlike GetFreqAbsValues does so in the phase
// difference modes too.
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

// The nominal value is subtracted on reading, so the ring keeps the full combination value that
// GetLinCombAt returns. Combinations count from 1, and other numbers give 0.
double TQMB_DataManagement::GetLinCombAbsAt(int32_t comb, int32_t index) const {
  if (comb < 1 || comb > 2) return 0.0;
  std::lock_guard lock(lock_);
  const auto& lc = LinComb[static_cast<size_t>(comb - 1)];
  return lc.Ring[static_cast<size_t>(index & kRingMask)] - lc.NomValue;
}

}  // namespace qmx
