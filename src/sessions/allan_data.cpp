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
  const double r = x - std::remainder(x, 1.0);
  return static_cast<int32_t>(r);
}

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
  for (size_t t = 1; t < taus_.size(); ++t)
    source_[t] = static_cast<int32_t>(taus_[t] % taus_[t - 1] == 0 ? t - 1 : t - 2);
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
  adev_.resize(cells, 0.0);
  adevMin_.assign(cells, kNaN);
  adevMax_.assign(cells, kNaN);
  blockAvg_.resize(cells * 3, 0.0);
  blockSum_.resize(cells, 0.0);
  lastSum_.resize(cells, 0.0);
  lastDiscarded_.resize(cells, 0);
  tauQuad_.resize(cells, 0.0);
  count_.resize(cells, 0.0);
  blocks_.resize(cells, 0);
  openDiscarded_.resize(cells, 0);
  dirty_.assign(static_cast<size_t>(n), ~0u);
  persistMin_.assign(cells, kNaN);
  persistMax_.assign(cells, kNaN);
  persistZero_.assign(cells, 0);
}

void TVirtAllanData::ResizeChannels(int32_t n) {
  n = std::max(n, 0);
  if (realCount_ < 0) {
    SetChannelCount(n);
    return;
  }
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
  start_.resize(channels, sampleCount_);
  dirty_.resize(channels, ~0u);
  for (auto* v : {&adev_, &blockSum_, &lastSum_, &tauQuad_, &count_}) v->resize(cells, 0.0);
  for (auto* v : {&adevMin_, &adevMax_, &persistMin_, &persistMax_}) v->resize(cells, kNaN);
  for (auto* v : {&lastDiscarded_, &openDiscarded_, &persistZero_}) v->resize(cells, 0);
  blockAvg_.resize(cells * 3, 0.0);
  blocks_.resize(cells, 0);
}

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
  ++sampleCount_;
  tauComputed_ = 0;
  for (size_t t = 0; t < taus_.size(); ++t) {
    if (++tauPos_[t] == taus_[t]) tauPos_[t] = 0;
    blockEnds_[t] = tauPos_[t] == 0;
  }
  const int32_t n = std::min(static_cast<int32_t>(values.size()), realCount_);
  for (int32_t v = 0; v < n; ++v) {
    const double x = values[static_cast<size_t>(v)];
    if (std::isnan(x)) {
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
  for (uint32_t bits = tauComputed_; bits != 0; bits &= bits - 1)
    ++tauCounts_[static_cast<size_t>(std::countr_zero(bits))];
  const bool debugFile = DebugFile();
  const uint32_t upTo = lastTau_ >= 31 ? ~0u : (1u << (lastTau_ + 1)) - 1u;
  for (int32_t v = 0; v < virtualCount_; ++v)
    if ((dirty_[static_cast<size_t>(v)] & upTo) != 0) CalcADEVMinMax(v, debugFile);
}

void TVirtAllanData::AddSquare(size_t i, double d) {
  double& m = tauQuad_[i];
  double& cnt = count_[i];
  if (cnt == 0.0)
    m = d;
  else
    m = (m * cnt + d) / (cnt + 1.0);
  if (decayConst_ == 0 || cnt < decayConst_) cnt += 1.0;
}

void TVirtAllanData::CalcADEVfrequency() {
  const bool debugFile = DebugFile();
  // Local pointers: the byte tables would otherwise make every table reload.
  const size_t nt = taus_.size();
  const int32_t* const taus = taus_.data();
  const int32_t* const source = source_.data();
  double* const blockSum = blockSum_.data();
  double* const lastSum = lastSum_.data();
  uint8_t* const lastDiscarded = lastDiscarded_.data();
  uint8_t* const openDiscarded = openDiscarded_.data();
  double* const blockAvg = blockAvg_.data();
  int64_t* const blocks = blocks_.data();
  double* const tauQuad = tauQuad_.data();
  double* const count = count_.data();
  double* const adev = adev_.data();
  double* const adevMin = adevMin_.data();
  double* const adevMax = adevMax_.data();
  double* const persistMin = persistMin_.data();
  double* const persistMax = persistMax_.data();
  uint8_t* const persistZero = persistZero_.data();
  const double decay = decayConst_;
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
  const int32_t sharedFed = fedTaus(sharedEnds);
  uint32_t computed = tauComputed_;
  for (int32_t v = 0; v < virtualCount_; ++v) {
    const double x = values_[static_cast<size_t>(v)];
    const bool missing = nanRun_[static_cast<size_t>(v)];
    const uint8_t* ends = BlockEnds(v);
    const int32_t fed = ends == sharedEnds ? sharedFed : fedTaus(ends);
    if (debugFile) DebugLine(fmt::format(".CalcADEVfrequency v={} Input={}", v, missing ? kNaN : x));
    const size_t row = static_cast<size_t>(v) * nt;
    uint32_t done = 0;     // taus with a new deviation
    uint32_t changed = 0;  // of them, those CalcADEVMinMax takes
    // A block of tau t is complete.
    const auto complete = [&](int32_t t) {
      const size_t i = row + static_cast<size_t>(t);
      const double sum = blockSum[i];
      lastSum[i] = sum;
      blockSum[i] = 0.0;
      const uint8_t discarded = openDiscarded[i];
      lastDiscarded[i] = discarded;
      if (discarded) {
        // It lost a sample: drop it and start the chain of blocks again.
        openDiscarded[i] = 0;
        blocks[i] = 0;
        return;
      }
      double* avg = &blockAvg[i * 3];
      const double previous = avg[1];
      const double mean = t == 0 ? sum : sum / taus[t];  // tau 0 is 1, and x / 1 is x
      avg[0] = previous;
      avg[1] = mean;
      if (++blocks[i] < 2) return;
      const double diff = mean - previous;
      const double d = diff * diff;
      // The running mean of AddSquare.
      double& m = tauQuad[i];
      double& cnt = count[i];
      if (cnt == 0.0)
        m = d;
      else
        m = (m * cnt + d) / (cnt + 1.0);
      if (decay == 0.0 || cnt < decay) cnt += 1.0;
      const double a = std::sqrt(m * 0.5);
      adev[i] = a;
      done |= 1u << t;
      // The envelopes take it now; with a debug file (or a NaN) CalcADEVMinMax
      // does, with its lines.
      if (debugFile || std::isnan(a)) {
        changed |= 1u << t;
      } else {
        TakeMin(adevMin[i], a);
        TakeMax(adevMax[i], a);
        if (a > 0.0) {
          TakeMin(persistMin[i], a);
          TakeMax(persistMax[i], a);
        } else {
          persistZero[i] = 1;
        }
      }
    };
    if (missing)
      openDiscarded[row] = 1;
    else
      blockSum[row] += x;
    if (ends[0]) complete(0);
    for (int32_t t = 1; t < fed; ++t) {
      const size_t i = row + static_cast<size_t>(t);
      const size_t si = row + static_cast<size_t>(source[t]);
      if (lastDiscarded[si])
        openDiscarded[i] = 1;
      else
        blockSum[i] += lastSum[si];
      if (ends[t]) complete(t);
    }
    computed |= done;
    dirty_[static_cast<size_t>(v)] |= changed;
  }
  tauComputed_ = computed;
  if (computed != 0) lastTau_ = std::max(lastTau_, 31 - std::countl_zero(computed));
  if (debugFile) DebugLine(fmt::format(".CalcADEVfrequency LastTau={}", lastTau_));
}

void TVirtAllanData::CalcADEVphase() {
  const bool debugFile = DebugFile();
  for (int32_t v = 0; v < virtualCount_; ++v) {
    const bool valid = !nanRun_[static_cast<size_t>(v)];
    const double x = values_[static_cast<size_t>(v)];
    const uint8_t* ends = BlockEnds(v);
    for (int32_t t = 0; t <= tauMax_; ++t) {
      const int32_t tau = taus_[static_cast<size_t>(t)];
      if (!ends[t]) continue;
      const size_t i = At(v, t);
      double* s = &blockAvg_[i * 3];
      if (!valid) {
        // A missing phase breaks the spacing: start this tau again.
        blocks_[i] = 0;
        continue;
      }
      s[0] = s[1];
      s[1] = s[2];
      s[2] = x;
      if (++blocks_[i] < 3) continue;
      const double d2 = s[0] - 2.0 * s[1] + s[2];
      const double d = d2 * d2;
      AddSquare(i, d);
      tauComputed_ |= 1u << t;
      adev_[i] = static_cast<double>(static_cast<long double>(std::sqrt(tauQuad_[i] * 0.5)) /
                                     (1e12L * static_cast<long double>(tau)));
      dirty_[static_cast<size_t>(v)] |= 1u << t;
      lastTau_ = std::max(lastTau_, t);
      if (debugFile && v == 0)
        DebugLine(fmt::format(".CalcADEVphase t={} Quadrat={} TauQuad={} Anzahl={} FAdev[t]={}", t, d,
                              tauQuad_[i], count_[i], adev_[i]));
    }
  }
  if (debugFile) DebugLine(fmt::format(".CalcADEVphase LastTau={}", lastTau_));
}

void TVirtAllanData::CalcADEVMinMax(int32_t v, bool debugFile) {
  // Unchanged deviations are skipped: the envelopes already hold them.
  uint32_t& dirty = dirty_[static_cast<size_t>(v)];
  const uint32_t upTo = lastTau_ >= 31 ? ~0u : (1u << (lastTau_ + 1)) - 1u;
  uint32_t bits = dirty & upTo;
  dirty &= ~upTo;
  while (bits != 0) {
    const int32_t t = std::countr_zero(bits);
    bits &= bits - 1;
    const size_t i = At(v, t);
    if (count_[i] == 0.0) continue;  // no deviation at this tau yet
    const double a = adev_[i];
    if (std::isnan(adevMin_[i]) || a < adevMin_[i]) {
      adevMin_[i] = a;
      if (debugFile) DebugLine(fmt::format(".CalcADEVMinMax FADEVMin[{},{}]={}", v, t, a));
    }
    if (std::isnan(adevMax_[i]) || a > adevMax_[i]) {
      adevMax_[i] = a;
      if (debugFile) DebugLine(fmt::format(".CalcADEVMinMax FADEVMax[{},{}]={}", v, t, a));
    }
    if (a > 0.0) {
      if (std::isnan(persistMin_[i]) || a < persistMin_[i]) persistMin_[i] = a;
      if (std::isnan(persistMax_[i]) || a > persistMax_[i]) persistMax_[i] = a;
    } else {
      persistZero_[i] = 1;
    }
  }
}

double TVirtAllanData::GetADEV(int32_t v, int32_t t) const {
  if (!ValidCell(v, t)) return 0.0;
  return adev_[At(v, t)];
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

double TVirtAllanData::GetADEVMin(int32_t v, int32_t t) const {
  return ValidCell(v, t) ? adevMin_[At(v, t)] : kNaN;
}

double TVirtAllanData::GetADEVMax(int32_t v, int32_t t) const {
  return ValidCell(v, t) ? adevMax_[At(v, t)] : kNaN;
}

std::vector<int64_t> TVirtAllanData::GetTauCounts() const {
  return std::vector<int64_t>(tauCounts_.begin(), tauCounts_.begin() + (lastTau_ + 1));
}

std::vector<TAllanPersistEntry> TVirtAllanData::GetPersist(int32_t channel) const {
  std::vector<TAllanPersistEntry> out;
  if (channel < 1 || channel > virtualCount_) return out;
  for (int32_t t = 0; t <= lastTau_; ++t) {
    const size_t i = At(channel - 1, t);
    const bool positive = !std::isnan(persistMin_[i]);
    if (!positive && !persistZero_[i]) break;  // no value yet
    TAllanPersistEntry e(t);
    if (positive) {
      e.Min = std::log10(persistMin_[i]);
      e.Max = std::log10(persistMax_[i]);
    }
    if (persistZero_[i]) {
      e.Min = positive ? std::min(e.Min, 0.0) : 0.0;
      e.Max = positive ? std::max(e.Max, 0.0) : 0.0;
    }
    out.push_back(e);
  }
  return out;
}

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
  bool foundMin = false, foundMax = false;
  for (int32_t t = 0; t <= tauMax_; ++t) {
    const double lo = adevMin_[At(v, t)];
    const double hi = adevMax_[At(v, t)];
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

void TVirtAllanData::BaseReset() {
  if (Debug())
    DebugLine(fmt::format(".BaseReset, FtauMax={}, FRealCount={}, FVirtualCount={}", tauMax_, realCount_,
                          virtualCount_));
  lastTau_ = -1;
  std::fill(tauCounts_.begin(), tauCounts_.end(), 0);
  tauComputed_ = 0;
  std::fill(tauPos_.begin(), tauPos_.end(), 0);
  sampleCount_ = 0;
  std::fill(blockAvg_.begin(), blockAvg_.end(), 0.0);
  std::fill(blockSum_.begin(), blockSum_.end(), 0.0);
  std::fill(lastSum_.begin(), lastSum_.end(), 0.0);
  std::fill(lastDiscarded_.begin(), lastDiscarded_.end(), 0);
  std::fill(tauQuad_.begin(), tauQuad_.end(), 0.0);
  std::fill(count_.begin(), count_.end(), 0.0);
  std::fill(adev_.begin(), adev_.end(), 0.0);
  std::fill(blocks_.begin(), blocks_.end(), 0);
  std::fill(openDiscarded_.begin(), openDiscarded_.end(), 0);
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
    adevMin_[At(v, t)] = kNaN;
    adevMax_[At(v, t)] = kNaN;
  }
  dirty_[static_cast<size_t>(v)] = ~0u;
}

void TVirtAllanData::BaseResetPersist(int32_t v) {
  if (v < 0 || v >= virtualCount_) return;
  if (Debug()) DebugLine(fmt::format(".BaseResetPersist, v={}", v));
  for (int32_t t = 0; t <= tauMax_; ++t) {
    const size_t i = At(v, t);
    persistMin_[i] = kNaN;
    persistMax_[i] = kNaN;
    persistZero_[i] = 0;
  }
  dirty_[static_cast<size_t>(v)] = ~0u;
}

}  // namespace qmx
