#pragma once
// TVirtAllanData: online Allan deviation of every channel of a counter
// session, one sample vector at a time, for taus 1, 2, 5, 10, ... samples.
// Non-overlapping blocks aligned to the sample count; a running mean of the
// squared differences, optionally capped by a decay constant. No lock of its
// own: the owning data store holds its lock around every call.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/value_types.h"

namespace qmx {

class TVirtAllanData {
 public:
  // logId: logger of the debug lines (-1: none). tauMax: highest tau index.
  // isFrequency: samples are frequencies (block averages) instead of phases.
  TVirtAllanData(int32_t logId, int32_t tauMax, bool isFrequency);
  TVirtAllanData(const TVirtAllanData&) = delete;
  TVirtAllanData& operator=(const TVirtAllanData&) = delete;

  // Sizes the per-channel tables (values kept where the size allows), resets
  // the minimum/maximum envelopes and gives every channel an empty persist list.
  void SetChannelCount(int32_t n);
  // Changes the channel count (sizes an engine not sized yet): kept channels
  // keep everything, added ones start as in a fresh engine, their blocks
  // counted from their own first sample; removed ones are dropped.
  void ResizeChannels(int32_t n);
  // One update step; channel 1 first. Only the first RealCount values are
  // used; missing channels keep their previous values. A NaN value is not
  // added: that channel's open block is discarded (see the .cpp).
  void AddData(std::span<const double> values);
  void SetDecayConst(int32_t n);
  int32_t DecayConst() const { return decayConst_; }
  // Logger of the "NaN sample" lines; by default the debug logger.
  void SetErrorLogId(int32_t id) { errorLogId_ = id; }

  // v is the 0-based channel index; 0 outside the tables or not computed yet.
  double GetADEV(int32_t v, int32_t t) const;
  double GetADEVLog(int32_t v, int32_t t) const;  // log10; 0 stays 0
  // channel is 1-based; TauMax + 1 values (zeros outside the tables).
  std::vector<double> GetADEVValues(int32_t channel) const;
  std::vector<double> GetADEVLogValues(int32_t channel) const;
  // Envelope of one tau (0-based channel); NaN when none or out of range.
  double GetADEVMin(int32_t v, int32_t t) const;
  double GetADEVMax(int32_t v, int32_t t) const;
  // LastTau + 1 entries: samples at which each tau produced new deviations.
  std::vector<int64_t> GetTauCounts() const;
  // Copies of the channel's persist entries from tau 0 up to LastTau, ending
  // before the first entry without a value. Empty for a channel outside
  // 1..VirtualCount.
  std::vector<TAllanPersistEntry> GetPersist(int32_t channel) const;
  TScaleMinMax GetGraphicActualScaleMinMax(int32_t channel) const;
  TScaleMinMax GetGraphicScaleMinMax(int32_t channel) const;

  void BaseReset();
  void BaseResetMinimumMaximum(int32_t v);  // ignored outside the tables
  void BaseResetPersist(int32_t v);         // ignored outside the tables

  int32_t RealCount() const { return realCount_; }
  int32_t VirtualCount() const { return virtualCount_; }
  int32_t TauMax() const { return tauMax_; }
  int32_t LastTau() const { return lastTau_; }
  int64_t SampleCount() const { return sampleCount_; }
  bool IsFrequency() const { return isFrequency_; }
  const std::vector<int32_t>& Taus() const { return taus_; }
  const std::string& Name() const { return name_; }

 private:
  // One channel and tau; the cells of a channel lie together, tau 0 first.
  struct TCell {
    double Adev = 0.0;
    double AdevMin = std::numeric_limits<double>::quiet_NaN();
    double AdevMax = std::numeric_limits<double>::quiet_NaN();
    double BlockAvg[3] = {0.0, 0.0, 0.0};
    double BlockSum = 0.0;  // open block
    double LastSum = 0.0;   // the block completed last
    double TauQuad = 0.0;
    double Count = 0.0;
    // Persist envelope kept on the deviations themselves (log10 is
    // monotonic); GetPersist hands out entries of their logarithms. NaN:
    // none yet.
    double PersistMin = std::numeric_limits<double>::quiet_NaN();  // smallest deviation above 0
    double PersistMax = std::numeric_limits<double>::quiet_NaN();  // largest deviation above 0
    // Completed blocks (frequency) or stored spaced samples (phase) since the
    // chain last started; a difference needs 2 (frequency) or 3 (phase).
    int64_t Blocks = 0;
    uint8_t LastDiscarded = 0;
    uint8_t OpenDiscarded = 0;  // the open block lost a sample
    uint8_t PersistZero = 0;    // a deviation of 0 was taken (log value 0)
  };
  size_t At(int32_t v, int32_t t) const { return static_cast<size_t>(v) * taus_.size() + t; }
  bool ValidCell(int32_t v, int32_t t) const {
    return v >= 0 && v < virtualCount_ && t >= 0 && t <= tauMax_;
  }
  // Block ends of channel v at this sample.
  const uint8_t* BlockEnds(int32_t v);
  void CalcADEVfrequency();
  void CalcADEVphase();
  void CalcADEVMinMax(int32_t v, bool debugFile);
  // Takes one squared difference into the running mean of (v, t).
  void AddSquare(TCell& c, double d);
  bool Debug() const { return LogIsActive(logId_); }
  // Lines of every sample: only for a file (the history keeps none).
  bool DebugFile() const { return LogIsWriting(logId_); }
  void DebugLine(const std::string& text) const;

  std::string name_;
  int32_t logId_;
  int32_t errorLogId_;
  bool isFrequency_;
  int32_t tauMax_;
  std::vector<int32_t> taus_;
  uint32_t tauComputed_ = 0;  // bit t: tau t produced deviations this sample
  // Blocks of the source tau since this tau's block last ended.
  std::vector<int32_t> tauPos_;
  std::vector<int32_t> ratio_;  // blocks of the source tau in one of this tau
  // Tau whose completed blocks make up the blocks of this tau (1 and 2 from
  // single samples, 10 from two blocks of 5, 50 from five blocks of 10, ...).
  std::vector<int32_t> source_;
  std::vector<uint8_t> blockEnds_;   // this sample completes a block of the tau
  int32_t fedTaus_ = 0;              // taus 0 .. fedTaus_ - 1 were fed this sample
  std::vector<uint8_t> channelEnds_;  // the same for a channel added later
  std::vector<int64_t> tauCounts_;
  int32_t realCount_ = -1;
  int32_t virtualCount_ = -1;
  int64_t sampleCount_ = 0;
  int32_t lastTau_ = -1;
  int32_t decayConst_ = 0;

  std::vector<double> values_;  // last sample vector
  std::vector<uint8_t> nanRun_;  // the channel's newest sample was NaN (logged once per run)
  std::vector<int64_t> start_;   // per channel: samples before its first one
  // Per channel, bit t: the deviation at tau t changed, or the envelopes were
  // reset, since the envelopes last took it.
  std::vector<uint32_t> dirty_;
  uint32_t dirtyAny_ = ~0u;  // holds every bit of any channel's dirty_
  std::vector<TCell> cells_;
};

}  // namespace qmx
