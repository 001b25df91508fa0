#pragma once
// TZT_RawData: the raw-data mode of a counter. Every millisecond each channel
// reports three 16-bit words (interpolator T1, reference count T2, cycle
// count T3); this class extends the cycle counter over its wraps, turns the
// words into a continuous phase in cycles, derives a frequency, reduces each
// block of RawMs reports to one phase and computes the phase differences and
// the residual against the ideal phase of the nominal frequency.
// No lock of its own: the owning data store calls it under its lock.
#include <array>
#include <cstdint>
#include <string>

#include "base/hirestime.h"

namespace qmx {

class TZT_RawData {
 public:
  static constexpr int32_t kChannels = 24;

  explicit TZT_RawData(int32_t logId);

  // One raw field of channel c (1..24; the caller checks); the words are
  // 0..65535. Computes the phase and hands it to AddPhase.
  void Calculate(int32_t c, uint32_t t1, uint32_t t2, uint32_t t3);
  // Frequency, block phase and differences from one phase of channel c.
  void AddPhase(const THiResTime& phase, int32_t c);
  // After each raw report: the next position in the block.
  void NextRawReport();
  // At position 0 after a completed block: the block phases are ready.
  bool IsPhaseValid() const { return rawCount_ == 0 && blockDone_; }

  // Getters answer 0 (empty) outside 1..24.
  THiResTime GetPhase(int32_t c) const;     // phase of the last completed block
  THiResTime GetRawPhase(int32_t c) const;  // last phase
  double GetFrequency(int32_t c) const;     // Hz
  THiResTime GetPhaseDiff(int32_t c) const;
  THiResTime GetPhasePre(int32_t c) const;
  THiResTime GetPhaseRes(int32_t c) const;
  std::string GetRawText(int32_t c) const;
  // Decimals of the phase text for a channel of this frequency.
  static int32_t DecimalsForFrequency(double frequency);

  // Setters ignore channels outside 1..24.
  void SetNom_Frequ(double value, int32_t c);  // also clears the zero point
  void SetQHRFactor(int32_t c, long double factor);
  void SetRawMs(int32_t n);    // then Reset
  void SetRawAvg(bool avg);    // then Reset
  void ResetPhaseDifference();  // new difference zero points at the next block phase
  void ClearZeroPoint(int32_t c);  // c = -1: all channels
  void Reset();

  int32_t RawMs() const { return rawMs_; }
  bool RawAvg() const { return rawAvg_; }
  int32_t RawCount() const { return rawCount_; }
  double GetNom_Frequ(int32_t c) const;
  long double GetQHRFactor(int32_t c) const;  // 1.0 outside 1..24
  // Reports since the channel's phase zero point.
  long double GetValueCount(int32_t c) const;
  bool IsZeroPointSet(int32_t c) const;
  THiResTime GetZeroPoint(int32_t c) const;
  const std::string& Name() const { return name_; }

 private:
  static bool Valid(int32_t c) { return c >= 1 && c <= kChannels; }
  THiResTime Ideal(int32_t c) const;

  template <class T>
  using PerChannel = std::array<T, kChannels + 1>;  // index 0 unused

  int32_t logId_;
  std::string name_ = "TZT_RawData";
  PerChannel<std::string> rawText_{};
  PerChannel<int64_t> prevT3_{};
  PerChannel<int64_t> wraps_{};
  bool wide_ = false;
  PerChannel<THiResTime> prevPhase_{};
  PerChannel<THiResTime> phaseSum_{};
  PerChannel<THiResTime> phaseRes_{};
  PerChannel<bool> noPrevPhase_{};
  PerChannel<double> rawFreq_{};
  int32_t rawCount_ = 0;
  int32_t rawMs_ = 0;
  bool rawAvg_ = false;
  bool blockDone_ = false;  // a block completed since the last reset
  PerChannel<THiResTime> blockPhase_{};
  PerChannel<bool> zeroPending_{};
  PerChannel<THiResTime> diffZero_{};
  PerChannel<THiResTime> preZero_{};
  PerChannel<THiResTime> phaseDiff_{};
  PerChannel<THiResTime> phasePre_{};
  PerChannel<long double> qhrFactor_{};
  PerChannel<double> nomFrequ_{};
  PerChannel<long double> valueCount_{};
  PerChannel<THiResTime> zeroOffset_{};
  PerChannel<bool> zeroSet_{};
  PerChannel<long double> nomPerMs_{};
};

}  // namespace qmx
