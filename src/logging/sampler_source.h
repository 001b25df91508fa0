#pragma once
// TSamplerSource: what the multi-sampler asks of one session (a counter, the
// copy session that carries a counter's HMV part, or a sensor). The window
// layer adapts its session objects to it; tests use small fakes. Every call
// is made under the multi-sampler's lock: an implementation must not call
// back into the multi-sampler.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/datetime.h"

namespace qmx {

// Which channel record a log data kind takes its channels and names from.
enum TSourceChannelSet : int32_t {
  csReal = 0,        // the data store's channels
  csVirtual = 1,     // the session's virtual channels
  csHmv = 2,         // the HMV channels (HMV part)
  csHmvVirtual = 3,  // the virtual HMV channels
};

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
  virtual bool CarriesHmvPart() const { return SourceIsCopy(); }
  // A counter's time of the report being evaluated; NaN: use the clock.
  virtual TDateTime ReportDateTime() const { return std::nan(""); }

  // Header texts.
  virtual std::string FriendlyName() const { return {}; }
  virtual std::string OpenString() const { return {}; }
  virtual std::string ModeName() const { return {}; }  // "Raw Data Avg." for averaged raw data
  virtual std::string IntervalName() const { return {}; }
  virtual std::string ScramblerName() const { return {}; }
  virtual int32_t ChannelCount(TSourceChannelSet set) const = 0;
  virtual std::string ChannelName(TSourceChannelSet set, int32_t channel) const = 0;
  // Linear combination k (1, 2).
  virtual bool LinCombInUse(int32_t /*k*/) const { return false; }
  virtual std::string LinCombName(int32_t /*k*/) const { return {}; }
  virtual std::vector<double> LinCombFactors(int32_t /*k*/) const { return {}; }
  virtual std::vector<double> HmvCalibration() const { return {}; }
  // Digital-input cards 0..4.
  virtual int32_t WIOCards() const { return 0; }

  bool IsCounter() const { return SourceSessionType() == 0; }
};

}  // namespace qmx
