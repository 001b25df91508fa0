#pragma once
// TSessionSamplerSource: a session as the multi-sampler sees it, from the
// session base's fields (index, copy flag, type, interval, serial number,
// open parameters, channel records and the store's report header). Counter
// sessions extend it for their HMV part, linear combinations, digital-input
// cards and report time.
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
  std::string FriendlyName() const override;
  std::string OpenString() const override;
  std::string ModeName() const override;
  std::string IntervalName() const override;
  std::string ScramblerName() const override;
  int32_t ChannelCount(TSourceChannelSet set) const override;
  std::string ChannelName(TSourceChannelSet set, int32_t channel) const override;

 private:
  TSessionItem& session_;
};

}  // namespace qmx
