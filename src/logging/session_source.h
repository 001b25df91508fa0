#pragma once
// TSessionSamplerSource: a session as the multi-sampler sees it. It answers
// from the facts the session last published (TSessionItem::SamplerFacts) and
// from the session's lock-free values (report time, digital-input cards), so
// the sampler never takes a session or store lock through it (lock order:
// sessions/sampler_intf.h).
#include <memory>

#include "logging/sampler_source.h"

namespace qmx {

class TSessionItem;

class TSessionSamplerSource : public TSamplerSource {
 public:
  // The session must outlive this object.
  explicit TSessionSamplerSource(TSessionItem& session) : session_(session) {}

  TSessionItem& Session() const { return session_; }

  int32_t SourceIndex() const override;
  bool SourceIsCopy() const override;
  int32_t SourceSessionType() const override;
  int32_t SourceIntervalMs() const override;
  int32_t SourceSerialNumber() const override;
  bool CarriesHmvPart() const override;
  TDateTime ReportDateTime() const override;
  TDateTime ReportPcTime() const override;
  std::string FriendlyName() const override;
  std::string OpenString() const override;
  std::string ModeName() const override;
  std::string IntervalName() const override;
  std::string ScramblerName() const override;
  int32_t ChannelCount(TSourceChannelSet set) const override;
  std::string ChannelName(TSourceChannelSet set, int32_t channel) const override;
  bool LinCombInUse(int32_t k) const override;
  std::string LinCombName(int32_t k) const override;
  std::vector<double> LinCombFactors(int32_t k) const override;
  std::vector<double> HmvCalibration() const override;
  int32_t WIOCards() const override;

 private:
  std::shared_ptr<const TSamplerSourceFacts> Facts() const;

  TSessionItem& session_;
};

}  // namespace qmx
