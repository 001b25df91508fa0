/*
 * Turns the three counter words of a channel into a running phase, and that into frequency, block
 * phase, channel differences and residual. Calculate unpacks the words, extends the count over its
 * wraps and passes the phase to AddPhase, whose frequency then scales the interpolation of the
 * next report. Within a report the channels have to come in ascending order, since later ones use
 * state left by earlier ones; after the last one NextRawReport moves the block position on. Reset
 * restarts this chain but keeps nominal frequencies and QHR factors.
 */
#include "sessions/raw_data.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

#include "base/logger.h"

namespace qmx {

namespace {

// The upper limit is 0x20000 cycles per 1 ms report, one full turn of the 17-bit count.
constexpr double kMinRawFreq = 4000.0;
constexpr double kMaxRawFreq = 131'072'000.0;

THiResTime Normalized(const THiResTime& t) { return HiResTimeNormalize(t.Whole, t.Fraction); }

}  // namespace

TZT_RawData::TZT_RawData(int32_t logId) : logId_(logId) {
  qhrFactor_.fill(1.0L);
  Reset();
}

void TZT_RawData::Calculate(int32_t c, uint32_t t1, uint32_t t2, uint32_t t3) {
  t1 &= 0xFFFF;
  t2 &= 0xFFFF;
  t3 &= 0xFFFF;
  std::string& text = rawText_[c];
  text.clear();
  fmt::format_to(std::back_inserter(text), "  {:04X} {:04X} {:04X}", t1, t2, t3);
  valueCount_[c] += 1;
  // Bit 15 of T2 is read on channels 1, 5, 9 and so on and holds for the three channels after
  // them, so a group must arrive in order.
  if ((c - 1) % 4 == 0) wide_ = t2 > 0x7FFF;
  const uint32_t t2Low = t2 & 0x1FFF;
  int64_t count = t3;
  if (wide_) {
    count |= static_cast<int64_t>(t2 & 0x2000) << 3;  // bit 13 of T2 is bit 16 of the counter
    if (prevT3_[c] >= count) wraps_[c] += 0x20000;
  } else if (prevT3_[c] >= count) {
    // A count not above the previous one means a wrap: 0xFFF0 then 0x0010 adds 0x10000, an advance
    // of 32 cycles. An equal count is taken as a full turn.
    wraps_[c] += 0x10000;
  }
  prevT3_[c] = count;

  // Interpolated time in periods of the 10 MHz reference, in single precision.
  const float interp = static_cast<float>(t2Low) - static_cast<float>(t1) * (1.0f / 8192.0f);
  THiResTime r;
  r.Whole = wraps_[c];
  // rawFreq_ still comes from the previous report here. It converts reference periods to input
  // cycles: 100 periods at 5 MHz subtract 50.
  r.Fraction = static_cast<double>(count) - static_cast<double>(interp) * rawFreq_[c] / 10'000'000.0;

  // Without a frequency the interpolation term is 0, so the zero point waits for the first nonzero
  // one. Clearing the report count makes ideal phase and residual start at 0 here.
  if (rawFreq_[c] != 0.0 && !zeroSet_[c]) {
    zeroOffset_[c] = r;
    zeroSet_[c] = true;
    LogLine(logId_, fmt::format("{}.Calculate PPhaseZeroOffset[{}]={}", name_, c, HiResTimeToText(r)));
    valueCount_[c] = 0;
  }
  const THiResTime d = HiResTimeSub(r, zeroOffset_[c]);
  THiResTime p;
  if (qhrFactor_[c] == 1.0L) {
    phaseRes_[c] = Normalized(HiResTimeSub(d, Ideal(c)));
    p = r;
  } else {
    // The counter counts reference cycles, 10,000 per report.
    const THiResTime refCycles{static_cast<int64_t>(valueCount_[c] * 10'000.0L), 0.0};
    // After one report, d = 10,000.5 and a factor of 4 give a residual of 0.5 / 4 = 0.125 cycles.
    phaseRes_[c] = HiResTimeDivide(HiResTimeSub(d, refCycles), qhrFactor_[c]);
    p = HiResTimeAdd(Ideal(c), phaseRes_[c]);
  }
  AddPhase(Normalized(p), c);
}

// Nominal cycles per millisecond times reports, split in two: 32,768 Hz after 3 reports is 98.304,
// whole 98 and fraction 0.304.
THiResTime TZT_RawData::Ideal(int32_t c) const {
  const long double x = nomPerMs_[c] * valueCount_[c];
  const long double whole = std::trunc(x);
  return {static_cast<int64_t>(whole), static_cast<double>(x - whole)};
}

void TZT_RawData::AddPhase(const THiResTime& phase, int32_t c) {
  if (noPrevPhase_[c] && rawCount_ == 0) {
    rawFreq_[c] = 0.0;
  } else {
    // Cycles per 1 ms report times 1000 are Hz: an advance of 10,000 gives 10 MHz.
    const double f = HiResTimeToDouble(HiResTimeSub(phase, prevPhase_[c])) * 1000.0;
    if (!std::isfinite(f)) {
      LogError(logId_, "TZT_RawData.AddPhase PhaseDiff failed: frequency not finite");
      LogError(logId_, fmt::format("TZT_RawData.AddPhase Kanal={}, aPhase={}, prev.Phase={}", c,
                                   HiResTimeToText(phase), HiResTimeToText(prevPhase_[c])));
    } else if (qhrFactor_[c] == 1.0L) {
      rawFreq_[c] = f < kMinRawFreq ? kMinRawFreq : (f > kMaxRawFreq ? kMaxRawFreq : f);
    } else {
      rawFreq_[c] = f;
    }
  }
  prevPhase_[c] = Normalized(phase);
  phaseSum_[c] = HiResTimeAdd(phaseSum_[c], phase);
  if (rawMs_ > 0 && rawCount_ == rawMs_ - 1) {
    blockPhase_[c] = rawAvg_ ? HiResTimeDivide(phaseSum_[c], rawMs_) : prevPhase_[c];
    noPrevPhase_[c] = false;
    phaseSum_[c] = THiResTime{};
    blockDone_ = true;
  }
  // Differences of the block phases; their zero points come from the first
  // block phase after a reset, not from the cleared values before it.
  if (c == 1 || noPrevPhase_[c]) {
    phaseDiff_[c] = THiResTime{};
    phasePre_[c] = THiResTime{};
    return;
  }
  // Channels 1 and c-1 must already hold this block's phase, or the difference would mix two
  // blocks.
  const THiResTime a = HiResTimeSub(blockPhase_[c], blockPhase_[1]);
  const THiResTime b = HiResTimeSub(blockPhase_[c], blockPhase_[c - 1]);
  if (zeroPending_[c]) {
    diffZero_[c] = a;
    preZero_[c] = b;
    zeroPending_[c] = false;
  }
  phaseDiff_[c] = Normalized(HiResTimeSub(a, diffZero_[c]));
  phasePre_[c] = Normalized(HiResTimeSub(b, preZero_[c]));
}

void TZT_RawData::NextRawReport() {
  if (rawMs_ <= 0) return;  // no block length: no block ever completes
  rawCount_ = rawCount_ >= rawMs_ - 1 ? 0 : rawCount_ + 1;
}

THiResTime TZT_RawData::GetPhase(int32_t c) const { return Valid(c) ? blockPhase_[c] : THiResTime{}; }
THiResTime TZT_RawData::GetRawPhase(int32_t c) const { return Valid(c) ? prevPhase_[c] : THiResTime{}; }
double TZT_RawData::GetFrequency(int32_t c) const { return Valid(c) ? rawFreq_[c] : 0.0; }
THiResTime TZT_RawData::GetPhaseDiff(int32_t c) const { return Valid(c) ? phaseDiff_[c] : THiResTime{}; }
THiResTime TZT_RawData::GetPhasePre(int32_t c) const { return Valid(c) ? phasePre_[c] : THiResTime{}; }
THiResTime TZT_RawData::GetPhaseRes(int32_t c) const { return Valid(c) ? phaseRes_[c] : THiResTime{}; }
std::string TZT_RawData::GetRawText(int32_t c) const { return Valid(c) ? rawText_[c] : std::string(); }
double TZT_RawData::GetNom_Frequ(int32_t c) const { return Valid(c) ? nomFrequ_[c] : 0.0; }
long double TZT_RawData::GetQHRFactor(int32_t c) const { return Valid(c) ? qhrFactor_[c] : 1.0L; }
long double TZT_RawData::GetValueCount(int32_t c) const { return Valid(c) ? valueCount_[c] : 0.0L; }
bool TZT_RawData::IsZeroPointSet(int32_t c) const { return Valid(c) && zeroSet_[c]; }
THiResTime TZT_RawData::GetZeroPoint(int32_t c) const { return Valid(c) ? zeroOffset_[c] : THiResTime{}; }

// A limit itself belongs to the lower step: exactly 32,768,000 gets 8 decimals.
int32_t TZT_RawData::DecimalsForFrequency(double frequency) {
  const double f = std::fabs(frequency);
  if (f > 32'768'000.0) return 7;
  if (f > 4'096'000.0) return 8;
  if (f > 512'000.0) return 9;
  if (f > 32'000.0) return 10;
  return 11;
}

// The ideal phase is the nominal rate times the reports since the zero point, so a new rate with
// the old zero point would make the residual jump.
void TZT_RawData::SetNom_Frequ(double value, int32_t c) {
  if (!Valid(c)) return;
  nomFrequ_[c] = value;
  LogLine(logId_, fmt::format("{}.SetNom_Frequ[{}]={}", name_, c, value));
  nomPerMs_[c] = static_cast<long double>(value) / 1000.0L;
  ClearZeroPoint(c);
}

void TZT_RawData::SetQHRFactor(int32_t c, long double factor) {
  if (!Valid(c)) return;
  qhrFactor_[c] = factor;
}

// Reset also keeps rawCount_ from lying beyond the end of a shorter new block.
void TZT_RawData::SetRawMs(int32_t n) {
  LogLine(logId_, fmt::format("{}.SetRawMs: old={} new={}", name_, rawMs_, n));
  if (n <= 0) LogLine(logId_, fmt::format("{}.SetRawMs: block length {}: no block phases", name_, n));
  rawMs_ = n;
  Reset();
}

void TZT_RawData::SetRawAvg(bool avg) {
  LogLine(logId_, fmt::format("{}.SetRawAvg: old={} new={}", name_, rawAvg_ ? "True" : "False",
                              avg ? "True" : "False"));
  rawAvg_ = avg;
  Reset();
}

void TZT_RawData::ResetPhaseDifference() { zeroPending_.fill(true); }

// The new zero point is taken by the next Calculate that finds a nonzero frequency.
void TZT_RawData::ClearZeroPoint(int32_t c) {
  auto clear = [this](int32_t k) {
    valueCount_[k] = 0;
    zeroOffset_[k] = THiResTime{};
    zeroSet_[k] = false;
  };
  if (c == -1) {
    for (int32_t k = 1; k <= kChannels; ++k) clear(k);
  } else if (Valid(c)) {
    clear(c);
  }
}

void TZT_RawData::Reset() {
  LogLine(logId_, name_ + ".Reset");
  wide_ = false;
  prevT3_.fill(0);
  wraps_.fill(0);
  rawFreq_.fill(0.0);
  blockPhase_.fill(THiResTime{});
  rawCount_ = 0;
  blockDone_ = false;
  for (int32_t c = 1; c <= kChannels; ++c) {
    rawText_[c].clear();
    noPrevPhase_[c] = true;
    prevPhase_[c] = THiResTime{};
    phaseSum_[c] = THiResTime{};
  }
  ClearZeroPoint(-1);
  zeroPending_.fill(true);
}

}  // namespace qmx
