/*
 * Answers the multi-sampler's questions about one session by forwarding them to the session.
 * Names, header texts, factors and calibration come from the snapshot that Facts() hands out;
 * index, type, interval, report times and cards are asked of the session directly. Each call of
 * Facts() fetches the snapshot anew, so two answers in a row can stem from different publications.
 * The getters use the pointer untested, so SamplerFacts() must yield an object at any time.
 */
#include "logging/session_source.h"

#include "sessions/session_item.h"

namespace qmx {

namespace {
bool ValidComb(int32_t k) { return k == 1 || k == 2; }
}  // namespace

std::shared_ptr<const TSamplerSourceFacts> TSessionSamplerSource::Facts() const { return session_.SamplerFacts(); }

int32_t TSessionSamplerSource::SourceIndex() const { return session_.SamplerIndex(); }
bool TSessionSamplerSource::SourceIsCopy() const { return session_.SamplerIsCopy(); }
int32_t TSessionSamplerSource::SourceSessionType() const { return session_.SamplerSessionType(); }
int32_t TSessionSamplerSource::SourceIntervalMs() const { return session_.SamplerIntervalMs(); }
int32_t TSessionSamplerSource::SourceSerialNumber() const { return Facts()->SerialNumber; }
bool TSessionSamplerSource::CarriesHmvPart() const { return session_.SamplerCarriesHmvPart(); }
TDateTime TSessionSamplerSource::ReportDateTime() const { return session_.ReportDateTime(); }
TDateTime TSessionSamplerSource::ReportPcTime() const { return session_.ReportPcTime(); }
std::string TSessionSamplerSource::FriendlyName() const { return Facts()->FriendlyName; }
std::string TSessionSamplerSource::OpenString() const { return Facts()->OpenString; }
std::string TSessionSamplerSource::ModeName() const { return Facts()->ModeName; }
std::string TSessionSamplerSource::IntervalName() const { return Facts()->IntervalName; }
std::string TSessionSamplerSource::ScramblerName() const { return Facts()->ScramblerName; }

int32_t TSessionSamplerSource::ChannelCount(TSourceChannelSet set) const {
  // These two counts do not come from the snapshot, so nothing here ties them to its number of
  // names; ChannelName() checks against the names it holds.
  if (set == csReal || set == csHmv) return session_.SamplerChannelCount(set);
  if (set < 0 || set >= kSourceChannelSets) return 0;
  return Facts()->ChannelCounts[static_cast<size_t>(set)];
}

std::string TSessionSamplerSource::ChannelName(TSourceChannelSet set, int32_t channel) const {
  if (set < 0 || set >= kSourceChannelSets) return {};
  // Holding the pointer in f keeps the snapshot alive while names refers into it.
  const auto f = Facts();
  const auto& names = f->ChannelNames[static_cast<size_t>(set)];
  // Channels count from 1: with three names, 1 to 3 read entries 0 to 2, while 0 and 4 give an
  // empty string.
  return channel >= 1 && channel <= static_cast<int32_t>(names.size()) ? names[static_cast<size_t>(channel - 1)]
                                                                       : std::string();
}

bool TSessionSamplerSource::LinCombInUse(int32_t k) const {
  // The test comes first, so the index k - 1 is 0 or 1 when it is used.
  return ValidComb(k) && Facts()->LinCombInUse[static_cast<size_t>(k - 1)];
}

std::string TSessionSamplerSource::LinCombName(int32_t k) const {
  return ValidComb(k) ? Facts()->LinCombName[static_cast<size_t>(k - 1)] : std::string();
}

std::vector<double> TSessionSamplerSource::LinCombFactors(int32_t k) const {
  return ValidComb(k) ? Facts()->LinCombFactors[static_cast<size_t>(k - 1)] : std::vector<double>();
}

std::vector<double> TSessionSamplerSource::HmvCalibration() const { return Facts()->HmvCalibration; }
int32_t TSessionSamplerSource::WIOCards() const { return session_.SamplerWIOCards(); }

}  // namespace qmx
