#pragma once
// TSamplerSource: what the multi-sampler asks of one session (a counter, the
// copy session that carries a counter's HMV part, or a sensor). The window
// layer adapts its session objects to it (TSessionSamplerSource); tests use
// small fakes. Every call is made under the multi-sampler's lock: an
// implementation answers from a snapshot or atomics and takes no session or
// store lock (the lock order is written in sessions/sampler_intf.h).
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "sessions/sampler_intf.h"

namespace qmx {

class TSamplerSource {
 public:
  virtual ~TSamplerSource() = default;

  virtual int32_t SourceIndex() const = 0;
  virtual bool SourceIsCopy() const = 0;
  // 0 counter session, above 0 a sensor session.
  virtual int32_t SourceSessionType() const = 0;
  virtual int32_t SourceIntervalMs() const = 0;
  // -1 while unknown.
  virtual int32_t SourceSerialNumber() const = 0;
  // The copy session or an HMV-only counter.
  virtual bool CarriesHmvPart() const = 0;
  // A counter's time of the report being evaluated; NaN: use the clock.
  virtual TDateTime ReportDateTime() const = 0;
  // The computer's time at which the report being handed over was taken from
  // its device (NaN: none; the sampler then reads its clock).
  virtual TDateTime ReportPcTime() const { return std::numeric_limits<double>::quiet_NaN(); }

  // Header texts.
  virtual std::string FriendlyName() const = 0;
  virtual std::string OpenString() const = 0;
  virtual std::string ModeName() const = 0;  // "Raw Data Avg." for averaged raw data
  virtual std::string IntervalName() const = 0;
  virtual std::string ScramblerName() const = 0;
  virtual int32_t ChannelCount(TSourceChannelSet set) const = 0;
  virtual std::string ChannelName(TSourceChannelSet set, int32_t channel) const = 0;
  // Linear combination k (1, 2).
  virtual bool LinCombInUse(int32_t k) const = 0;
  virtual std::string LinCombName(int32_t k) const = 0;
  virtual std::vector<double> LinCombFactors(int32_t k) const = 0;
  virtual std::vector<double> HmvCalibration() const = 0;
  // Digital-input cards 0..4.
  virtual int32_t WIOCards() const = 0;

  bool IsCounter() const { return SourceSessionType() == 0; }
};

}  // namespace qmx
