/*
 * Keeps running Allan deviations for a set of channels over averaging times of 1, 2, 5, 10, ...
 * samples, fed with either frequency or phase values. AddData drives the work: it advances the
 * block counters shared by the channels, stores the samples, runs the frequency or phase
 * calculation and then brings the minimum and maximum envelopes up to date. Bit masks with one bit
 * per tau carry the news between these steps. The channel count must be set before samples are
 * accepted. The getters read the stored cells, and lastTau_ tells them how far deviations exist.
 */
#include "sessions/allan_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/logger.h"

namespace qmx {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Nearest integer, halves to the even neighbour.
int32_t RoundEven(double x) {
  // std::remainder measures from the nearest integer and picks the even one on a tie, whatever
  // rounding mode is set: 2.5 gives 2 and 3.5 gives 4.
  const double r = x - std::remainder(x, 1.0);
  return static_cast<int32_t>(r);
}

// A zero deviation maps to 0 instead of minus infinity, so a result of 0 can also stand for a
// deviation of exactly 1.
double Log10OrZero(double a) { return a == 0.0 ? 0.0 : std::log10(a); }

// An envelope (NaN: none yet) takes a value that is no NaN: !(a >= lo) is
// "lo is NaN or a < lo".
inline void TakeMin(double& lo, double a) {
  if (!(a >= lo)) lo = a;
}
inline void TakeMax(double& hi, double a) {
  if (!(a <= hi)) hi = a;
}

}  // namespace

// The clamp limits the table to 28 taus, the last being 10^9. That also lets one uint32_t mask
// hold a bit for each tau.
TVirtAllanData::TVirtAllanData(int32_t logId, int32_t tauMax, bool isFrequency)
    : name_(std::string("TVirtAllanData") + (isFrequency ? "-Freq" : "-Phase")),
      logId_(logId),
      errorLogId_(logId),
      isFrequency_(isFrequency),
      tauMax_(std::clamp(tauMax, 0, 27)) {
  // 1, 2, 5, 10, 20, 50, ... (27 keeps the largest tau inside Int32).
  taus_.resize(static_cast<size_t>(tauMax_) + 1);
  int32_t decade = 1;
  int32_t step = 0;
  static constexpr int32_t kMult[3] = {1, 2, 5};
  for (auto& tau : taus_) {
    tau = kMult[step] * decade;
    if (++step == 3) {
      step = 0;
      decade *= 10;
    }
  }
  tauCounts_.assign(taus_.size(), 0);
  tauPos_.assign(taus_.size(), 0);
  blockEnds_.assign(taus_.size(), 0);
  channelEnds_.assign(taus_.size(), 0);
  source_.assign(taus_.size(), 0);
  ratio_.assign(taus_.size(), 1);
  for (size_t t = 1; t < taus_.size(); ++t) {
    // Each tau is built from a smaller one that divides it. 5 is no multiple of 2, so it takes 5
    // blocks of tau 1; 10 takes 2 blocks of 5, and 20 and 50 take 2 and 5 blocks of 10.
    source_[t] = static_cast<int32_t>(taus_[t] % taus_[t - 1] == 0 ? t - 1 : t - 2);
    ratio_[t] = taus_[t] / taus_[static_cast<size_t>(source_[t])];
  }
  if (Debug()) DebugLine(fmt::format(".Create: TauMax={}", tauMax));
}

void TVirtAllanData::DebugLine(const std::string& text) const { LogLine(logId_, name_ + text); }

void TVirtAllanData::SetChannelCount(int32_t n) {
  n = std::max(n, 0);
  realCount_ = n;
  virtualCount_ = n;
  const size_t cells = static_cast<size_t>(n) * taus_.size();
  values_.resize(static_cast<size_t>(n), 0.0);
  nanRun_.resize(static_cast<size_t>(n), 0);
  start_.resize(static_cast<size_t>(n), 0);
  cells_.resize(cells);
  for (TCell& c : cells_) {
    c.AdevMin = kNaN;
    c.AdevMax = kNaN;
    c.PersistMin = kNaN;
    c.PersistMax = kNaN;
    c.PersistZero = 0;
  }
  // All bits are set so that the next AddData refills the emptied envelopes from deviations that
  // already exist.
  dirty_.assign(static_cast<size_t>(n), ~0u);
  dirtyAny_ = ~0u;
}

void TVirtAllanData::ResizeChannels(int32_t n) {
  n = std::max(n, 0);
  if (realCount_ < 0) {
    SetChannelCount(n);
    return;
  }
  // An unchanged count must return here without touching the running blocks.
  if (n == virtualCount_) return;
  if (Debug()) DebugLine(fmt::format(".ResizeChannels {} -> {}", virtualCount_, n));
  // The tables hold exactly the old channels: resizing drops removed ones
  // and gives added ones the values of a fresh engine.
  const size_t channels = static_cast<size_t>(n);
  const size_t cells = channels * taus_.size();
  realCount_ = n;
  virtualCount_ = n;
  values_.resize(channels, 0.0);
  nanRun_.resize(channels, 0);
  // An added channel remembers the sample at which it joined, so its blocks are counted from there
  // and not from the shared start.
  start_.resize(channels, sampleCount_);
  dirty_.resize(channels, ~0u);
  dirtyAny_ = ~0u;
  cells_.resize(cells);
}

// Tells which taus end a block with the current sample. Channels present from the start share
// blockEnds_; a later one is worked out by division: start 7 at sample 12 gives 5 own samples,
// which ends taus 1 and 5 but not 2. The result for such a channel lies in a shared buffer that
// the next call may overwrite.
const uint8_t* TVirtAllanData::BlockEnds(int32_t v) {
  const int64_t start = start_[static_cast<size_t>(v)];
  if (start == 0) return blockEnds_.data();
  const int64_t own = sampleCount_ - start;
  for (size_t t = 0; t < taus_.size(); ++t) channelEnds_[t] = own > 0 && own % taus_[t] == 0;
  return channelEnds_.data();
}

void TVirtAllanData::SetDecayConst(int32_t n) {
  if (n == decayConst_) return;
  if (Debug()) DebugLine(fmt::format(".SetDecayConst {}", n));
  decayConst_ = n;
}

void TVirtAllanData::AddData(std::span<const double> values) {
  if (realCount_ < 0) return;  // not sized yet
  // NaN samples count as well, so the block grid stays tied to time. The count must rise before
  // BlockEnds is called, which relies on it including the current sample.
  ++sampleCount_;
  tauComputed_ = 0;
  // Tau 0 (1 sample) ends every sample; a higher tau counts the blocks of
  // its source tau. The source taus divide each other: once one has not
  // ended, no higher tau ends or is fed.
  int32_t fed = 1;
  blockEnds_[0] = 1;
  // At sample 10, with enough taus, blocks of 1, 2, 5 and 10 end, while 20 and 50 are fed but stay
  // open. Tau 100 needs a finished block of 50, so the loop stops there with fed = 6.
  for (; fed <= tauMax_ && blockEnds_[static_cast<size_t>(source_[static_cast<size_t>(fed)])]; ++fed) {
    int32_t& pos = tauPos_[static_cast<size_t>(fed)];
    const bool end = ++pos == ratio_[static_cast<size_t>(fed)];
    if (end) pos = 0;
    blockEnds_[static_cast<size_t>(fed)] = end;
  }
  // Clears the flags left by the previous sample; CalcADEVphase looks at the flags of all taus and
  // would otherwise take old ends for new ones.
  for (int32_t t = fed; t < fedTaus_; ++t) blockEnds_[static_cast<size_t>(t)] = 0;
  fedTaus_ = fed;
  // Surplus values are ignored. If fewer values than channels arrive, the others go on with the
  // value they last held.
  const int32_t n = std::min(static_cast<int32_t>(values.size()), realCount_);
  for (int32_t v = 0; v < n; ++v) {
    const double x = values[static_cast<size_t>(v)];
    if (std::isnan(x)) {
      // Only the first NaN of a run is logged. The flag also tells both calculations that values_
      // holds an older sample, not the current one.
      if (!nanRun_[static_cast<size_t>(v)]) {
        nanRun_[static_cast<size_t>(v)] = 1;
        LogLine(errorLogId_, fmt::format("{}.AddData channel {}: NaN sample at sample {} not added, "
                                         "open blocks discarded",
                                         name_, v + 1, sampleCount_));
      }
    } else {
      values_[static_cast<size_t>(v)] = x;
      nanRun_[static_cast<size_t>(v)] = 0;
    }
  }
  if (DebugFile()) {
    std::string text = fmt::format(".AddData sampleCount={}, Kanalanz={}, Data=", sampleCount_, n);
    for (int32_t v = 0; v < n; ++v) text += fmt::format("{}; ", values[static_cast<size_t>(v)]);
    DebugLine(text);
  }
  if (isFrequency_)
    CalcADEVfrequency();
  else
    CalcADEVphase();
  // Counts a tau once per sample if at least one channel got a new deviation, not once per
  // channel. Each pass clears the lowest set bit.
  for (uint32_t bits = tauComputed_; bits != 0; bits &= bits - 1)
    ++tauCounts_[static_cast<size_t>(std::countr_zero(bits))];
  // Mask of taus 0 to lastTau_: 3 gives 0xF, and -1 gives 0, so nothing is done before the first
  // deviation. The separate case avoids a shift by 32, which is undefined.
  const uint32_t upTo = lastTau_ >= 31 ? ~0u : (1u << (lastTau_ + 1)) - 1u;
  if ((dirtyAny_ & upTo) == 0) return;
  const bool debugFile = DebugFile();
  uint32_t any = 0;
  for (int32_t v = 0; v < virtualCount_; ++v) {
    uint32_t& dirty = dirty_[static_cast<size_t>(v)];
    if ((dirty & upTo) != 0) CalcADEVMinMax(v, debugFile);
    any |= dirty;
  }
  dirtyAny_ = any;
}

// Running mean of squares. With a decay constant the count stops growing there, so new values keep
// a fixed weight: at constant 4, mean 1 and new square 6 give (1 * 4 + 6) / 5 = 2. Constant 0
// means a plain average over everything.
void TVirtAllanData::AddSquare(TCell& c, double d) {
  double& m = c.TauQuad;
  double& cnt = c.Count;
  if (cnt == 0.0)
    m = d;
  else
    m = (m * cnt + d) / (cnt + 1.0);
  if (decayConst_ == 0 || cnt < decayConst_) cnt += 1.0;
}

// Sums samples into blocks and compares the means of neighbouring blocks. At tau 2 the samples 1,
// 3, 4, 6 give means 2 and 5, a square of 9 and a deviation of sqrt(9 / 2), about 2.12. Sums are
// passed upward, so a large tau needs no pass over its samples.
void TVirtAllanData::CalcADEVfrequency() {
  const bool debugFile = DebugFile();
  const size_t nt = taus_.size();
  const int32_t* const taus = taus_.data();
  const int32_t* const source = source_.data();
  TCell* const cells = cells_.data();
  const int32_t tauMax = tauMax_;
  // Blocks nest: the open block of tau t > 0 takes the block its source tau
  // completed with this sample. The source taus divide each other, so once
  // one has not completed, no higher tau is fed: taus 0 .. fed - 1 are.
  const auto fedTaus = [&](const uint8_t* ends) {
    int32_t fed = 1;
    while (fed <= tauMax && ends[source[fed]]) ++fed;
    return fed;
  };
  const uint8_t* const sharedEnds = blockEnds_.data();
  const int32_t sharedFed = fedTaus_;
  uint32_t computed = tauComputed_;
  for (int32_t v = 0; v < virtualCount_; ++v) {
    const double x = values_[static_cast<size_t>(v)];
    const bool missing = nanRun_[static_cast<size_t>(v)];
    const uint8_t* ends = BlockEnds(v);
    const int32_t fed = ends == sharedEnds ? sharedFed : fedTaus(ends);
    if (debugFile) DebugLine(fmt::format(".CalcADEVfrequency v={} Input={}", v, missing ? kNaN : x));
    TCell* const row = cells + static_cast<size_t>(v) * nt;
    uint32_t done = 0;     // taus with a new deviation
    uint32_t changed = 0;  // of them, those CalcADEVMinMax takes
    // A block of tau t is complete.
    const auto complete = [&](TCell& c, int32_t t) {
      const double sum = c.BlockSum;
      // The sum is kept before the block is cleared, because higher taus read LastSum later in the
      // same pass.
      c.LastSum = sum;
      c.BlockSum = 0.0;
      const uint8_t discarded = c.OpenDiscarded;
      c.LastDiscarded = discarded;
      if (discarded) {
        // It lost a sample: drop it and start the chain of blocks again.
        c.OpenDiscarded = 0;
        c.Blocks = 0;
        return;
      }
      const double previous = c.BlockAvg[1];
      const double mean = t == 0 ? sum : sum / taus[t];  // tau 0 is 1, and x / 1 is x
      c.BlockAvg[0] = previous;
      c.BlockAvg[1] = mean;
      // A deviation needs two complete blocks in a row. A discarded block sets the count to 0,
      // which keeps means from both sides of a gap from being compared.
      if (++c.Blocks < 2) return;
      const double diff = mean - previous;
      AddSquare(c, diff * diff);
      const double a = std::sqrt(c.TauQuad * 0.5);
      c.Adev = a;
      done |= 1u << t;
      // The envelopes take it now; with a debug file (or a NaN) CalcADEVMinMax
      // does, with its lines.
      if (debugFile || std::isnan(a)) {
        changed |= 1u << t;
      } else {
        TakeMin(c.AdevMin, a);
        TakeMax(c.AdevMax, a);
        if (a > 0.0) {
          TakeMin(c.PersistMin, a);
          TakeMax(c.PersistMax, a);
        } else {
          c.PersistZero = 1;
        }
      }
    };
    // A missing sample only marks the block. Tau 0 ends at once and hands the mark on through
    // LastDiscarded, so each larger block containing the sample is dropped too.
    if (missing)
      row[0].OpenDiscarded = 1;
    else
      row[0].BlockSum += x;
    if (ends[0]) complete(row[0], 0);
    // Taus must run upward: the source cell has to be completed by this sample before its sum is
    // taken.
    for (int32_t t = 1; t < fed; ++t) {
      TCell& c = row[t];
      const TCell& from = row[source[t]];
      if (from.LastDiscarded)
        c.OpenDiscarded = 1;
      else
        c.BlockSum += from.LastSum;
      if (ends[t]) complete(c, t);
    }
    computed |= done;
    dirty_[static_cast<size_t>(v)] |= changed;
    dirtyAny_ |= changed;
  }
  tauComputed_ = computed;
  // The highest set bit is the largest tau computed, for example 0b1000 gives 31 - 28 = 3. The max
  // keeps lastTau_ from falling back on samples that end only small blocks.
  if (computed != 0) lastTau_ = std::max(lastTau_, 31 - std::countl_zero(computed));
  if (debugFile) DebugLine(fmt::format(".CalcADEVfrequency LastTau={}", lastTau_));
}

// Uses the phase at block ends only, without averaging. Three such points give a second
// difference: 0, 1, 4 give 0 - 2 + 4 = 2, so the square is 4. The root of half the mean square is
// divided by tau and by 1e12.
void TVirtAllanData::CalcADEVphase() {
  const bool debugFile = DebugFile();
  for (int32_t v = 0; v < virtualCount_; ++v) {
    const bool valid = !nanRun_[static_cast<size_t>(v)];
    const double x = values_[static_cast<size_t>(v)];
    const uint8_t* ends = BlockEnds(v);
    for (int32_t t = 0; t <= tauMax_; ++t) {
      const int32_t tau = taus_[static_cast<size_t>(t)];
      if (!ends[t]) continue;
      TCell& c = cells_[At(v, t)];
      double* s = c.BlockAvg;
      // Only a NaN that falls on a block end matters: at tau 10 one at sample 7 has no effect,
      // while one at sample 10 means three new points are needed.
      if (!valid) {
        // A missing phase breaks the spacing: start this tau again.
        c.Blocks = 0;
        continue;
      }
      s[0] = s[1];
      s[1] = s[2];
      s[2] = x;
      if (++c.Blocks < 3) continue;
      const double d2 = s[0] - 2.0 * s[1] + s[2];
      const double d = d2 * d2;
      AddSquare(c, d);
      tauComputed_ |= 1u << t;
      c.Adev = static_cast<double>(static_cast<long double>(std::sqrt(c.TauQuad * 0.5)) /
                                   (1e12L * static_cast<long double>(tau)));
      // Envelopes are not updated here, so the bit must be set for CalcADEVMinMax to pick up the
      // new deviation.
      dirty_[static_cast<size_t>(v)] |= 1u << t;
      dirtyAny_ |= 1u << t;
      lastTau_ = std::max(lastTau_, t);
      if (debugFile && v == 0)
        DebugLine(fmt::format(".CalcADEVphase t={} Quadrat={} TauQuad={} Anzahl={} FAdev[t]={}", t, d,
                              c.TauQuad, c.Count, c.Adev));
    }
  }
  if (debugFile) DebugLine(fmt::format(".CalcADEVphase LastTau={}", lastTau_));
}

void TVirtAllanData::CalcADEVMinMax(int32_t v, bool debugFile) {
  // Unchanged deviations are skipped: the envelopes already hold them.
  uint32_t& dirty = dirty_[static_cast<size_t>(v)];
  const uint32_t upTo = lastTau_ >= 31 ? ~0u : (1u << (lastTau_ + 1)) - 1u;
  uint32_t bits = dirty & upTo;
  // Bits up to lastTau_ are cleared at once, including those of cells skipped below. Higher bits
  // stay set until lastTau_ reaches them.
  dirty &= ~upTo;
  while (bits != 0) {
    const int32_t t = std::countr_zero(bits);
    bits &= bits - 1;
    TCell& c = cells_[At(v, t)];
    if (c.Count == 0.0) continue;  // no deviation at this tau yet
    const double a = c.Adev;
    if (std::isnan(c.AdevMin) || a < c.AdevMin) {
      c.AdevMin = a;
      if (debugFile) DebugLine(fmt::format(".CalcADEVMinMax FADEVMin[{},{}]={}", v, t, a));
    }
    if (std::isnan(c.AdevMax) || a > c.AdevMax) {
      c.AdevMax = a;
      if (debugFile) DebugLine(fmt::format(".CalcADEVMinMax FADEVMax[{},{}]={}", v, t, a));
    }
    // Zero has no logarithm, so it is kept as a flag apart from the positive range; GetPersist
    // joins the two again.
    if (a > 0.0) {
      if (std::isnan(c.PersistMin) || a < c.PersistMin) c.PersistMin = a;
      if (std::isnan(c.PersistMax) || a > c.PersistMax) c.PersistMax = a;
    } else {
      c.PersistZero = 1;
    }
  }
}

// v and t count from 0 and a cell outside the table reads as 0. The getters that take a channel
// count from 1 and subtract 1 first.
double TVirtAllanData::GetADEV(int32_t v, int32_t t) const {
  if (!ValidCell(v, t)) return 0.0;
  return cells_[At(v, t)].Adev;
}

double TVirtAllanData::GetADEVLog(int32_t v, int32_t t) const { return Log10OrZero(GetADEV(v, t)); }

std::vector<double> TVirtAllanData::GetADEVValues(int32_t channel) const {
  std::vector<double> out(taus_.size());
  for (int32_t t = 0; t <= tauMax_; ++t) out[static_cast<size_t>(t)] = GetADEV(channel - 1, t);
  return out;
}

std::vector<double> TVirtAllanData::GetADEVLogValues(int32_t channel) const {
  std::vector<double> out(taus_.size());
  for (int32_t t = 0; t <= tauMax_; ++t) out[static_cast<size_t>(t)] = GetADEVLog(channel - 1, t);
  return out;
}

// Unlike GetADEV this returns NaN for an invalid cell, the same value as for an envelope that is
// still empty.
double TVirtAllanData::GetADEVMin(int32_t v, int32_t t) const {
  return ValidCell(v, t) ? cells_[At(v, t)].AdevMin : kNaN;
}

double TVirtAllanData::GetADEVMax(int32_t v, int32_t t) const {
  return ValidCell(v, t) ? cells_[At(v, t)].AdevMax : kNaN;
}

// Before the first deviation lastTau_ is -1 and the list is empty.
std::vector<int64_t> TVirtAllanData::GetTauCounts() const {
  return std::vector<int64_t>(tauCounts_.begin(), tauCounts_.begin() + (lastTau_ + 1));
}

// Returns the envelopes as base-10 logarithms. It stops at the first tau without a value, so the
// entries run from tau index 0 without gaps.
std::vector<TAllanPersistEntry> TVirtAllanData::GetPersist(int32_t channel) const {
  std::vector<TAllanPersistEntry> out;
  if (channel < 1 || channel > virtualCount_) return out;
  for (int32_t t = 0; t <= lastTau_; ++t) {
    const TCell& c = cells_[At(channel - 1, t)];
    const bool positive = !std::isnan(c.PersistMin);
    if (!positive && !c.PersistZero) break;  // no value yet
    TAllanPersistEntry e(t);
    if (positive) {
      e.Min = std::log10(c.PersistMin);
      e.Max = std::log10(c.PersistMax);
    }
    // A zero deviation enters as 0.0, as in Log10OrZero. A positive range of -12 to -10 then
    // becomes -12 to 0.
    if (c.PersistZero) {
      e.Min = positive ? std::min(e.Min, 0.0) : 0.0;
      e.Max = positive ? std::max(e.Max, 0.0) : 0.0;
    }
    out.push_back(e);
  }
  return out;
}

// Scales to the current deviations, not the envelopes, with a margin of one decade on both sides.
// 3e-12 and 3e-10 have logarithms of about -11.52 and -9.52, so Min is -13 and Max is -9.
TScaleMinMax TVirtAllanData::GetGraphicActualScaleMinMax(int32_t channel) const {
  TScaleMinMax s;
  InitScaleMinMax(s);
  s.LastTaus = lastTau_;
  const int32_t v = channel - 1;
  double mn = 0.0, mx = 0.0;
  bool found = false;
  for (int32_t t = 0; t <= tauMax_; ++t) {
    const double a = GetADEV(v, t);
    if (a == 0.0 || std::isnan(a)) continue;
    if (!found || a < mn) mn = a;
    if (!found || a > mx) mx = a;
    found = true;
  }
  if (found) {
    s.Min = RoundEven(std::log10(mn) - 1.0);
    s.Max = RoundEven(std::log10(mx) + 1.0);
  }
  LogRecord(logId_, "{}GetGraphicActualScaleMinMax channel {}: LastTaus={}, Min={}, Max={}", name_, v, s.LastTaus,
            s.Min, s.Max);
  return s;
}

TScaleMinMax TVirtAllanData::GetGraphicScaleMinMax(int32_t channel) const {
  TScaleMinMax s;
  InitScaleMinMax(s);
  s.LastTaus = lastTau_;
  const int32_t v = channel - 1;
  if (v < 0 || v >= virtualCount_) return s;
  double mn = 0.0, mx = 0.0;
  // The limits are found separately, because an envelope can have a minimum of 0, which is
  // skipped, and still a positive maximum.
  bool foundMin = false, foundMax = false;
  for (int32_t t = 0; t <= tauMax_; ++t) {
    const double lo = cells_[At(v, t)].AdevMin;
    const double hi = cells_[At(v, t)].AdevMax;
    if (!std::isnan(lo) && lo > 0.0 && (!foundMin || lo < mn)) {
      mn = lo;
      foundMin = true;
    }
    if (!std::isnan(hi) && hi > 0.0 && (!foundMax || hi > mx)) {
      mx = hi;
      foundMax = true;
    }
  }
  if (foundMin) s.Min = RoundEven(std::log10(mn) - 1.0);
  if (foundMax) s.Max = RoundEven(std::log10(mx) + 1.0);
  LogRecord(logId_, "{}.GetGraphicScaleMinMax channel {}: LastTaus={}, Min={}, Max={}", name_, v, s.LastTaus, s.Min,
            s.Max);
  return s;
}

// Drops all measured data but keeps the channel count and decay constant. With the sample count
// and start_ back at 0, channels added later return to the shared block grid. The cells are
// cleared before the loop, which then sets the envelopes to NaN.
void TVirtAllanData::BaseReset() {
  if (Debug())
    DebugLine(fmt::format(".BaseReset, FtauMax={}, FRealCount={}, FVirtualCount={}", tauMax_, realCount_,
                          virtualCount_));
  lastTau_ = -1;
  std::fill(tauCounts_.begin(), tauCounts_.end(), 0);
  tauComputed_ = 0;
  std::fill(tauPos_.begin(), tauPos_.end(), 0);
  std::fill(blockEnds_.begin(), blockEnds_.end(), 0);
  fedTaus_ = 0;
  sampleCount_ = 0;
  std::fill(cells_.begin(), cells_.end(), TCell{});
  std::fill(nanRun_.begin(), nanRun_.end(), 0);
  std::fill(values_.begin(), values_.end(), 0.0);
  std::fill(start_.begin(), start_.end(), 0);
  for (int32_t v = 0; v < virtualCount_; ++v) {
    BaseResetMinimumMaximum(v);
    BaseResetPersist(v);
  }
}

void TVirtAllanData::BaseResetMinimumMaximum(int32_t v) {
  if (v < 0 || v >= virtualCount_) return;
  if (Debug()) DebugLine(fmt::format(".BaseResetMinimumMaximum, v={}", v));
  for (int32_t t = 0; t <= tauMax_; ++t) {
    cells_[At(v, t)].AdevMin = kNaN;
    cells_[At(v, t)].AdevMax = kNaN;
  }
  // With the bits set, the next AddData starts the envelopes again from the present deviations,
  // even at taus that get no new one.
  dirty_[static_cast<size_t>(v)] = ~0u;
  dirtyAny_ = ~0u;
}

// Clears only the positive range and the zero flag and leaves AdevMin and AdevMax alone. The
// refill through the dirty bits works as in BaseResetMinimumMaximum.
void TVirtAllanData::BaseResetPersist(int32_t v) {
  if (v < 0 || v >= virtualCount_) return;
  if (Debug()) DebugLine(fmt::format(".BaseResetPersist, v={}", v));
  for (int32_t t = 0; t <= tauMax_; ++t) {
    TCell& c = cells_[At(v, t)];
    c.PersistMin = kNaN;
    c.PersistMax = kNaN;
    c.PersistZero = 0;
  }
  dirty_[static_cast<size_t>(v)] = ~0u;
  dirtyAny_ = ~0u;
}

}  // namespace qmx
