#include "logging/session_source.h"

#include "sessions/session_item.h"

namespace qmx {

int32_t TSessionSamplerSource::SourceIndex() const { return session_.Index; }
bool TSessionSamplerSource::SourceIsCopy() const { return session_.IsCopy; }
int32_t TSessionSamplerSource::SourceSessionType() const { return session_.SessionType; }
int32_t TSessionSamplerSource::SourceIntervalMs() const { return session_.GetInterval(); }

int32_t TSessionSamplerSource::SourceSerialNumber() const {
  const uint32_t serial = session_.GetSerialNumber();
  return serial == 0xFFFFFFFFu ? -1 : static_cast<int32_t>(serial & 0x7FFFFFFFu);
}

std::string TSessionSamplerSource::FriendlyName() const { return session_.FriendlyName; }
std::string TSessionSamplerSource::OpenString() const { return session_.OpenString; }

std::string TSessionSamplerSource::ModeName() const {
  return session_.Datamanager ? session_.Datamanager->GetHeader().GetModeName() : std::string();
}

std::string TSessionSamplerSource::IntervalName() const {
  return session_.Datamanager ? session_.Datamanager->GetHeader().GetIntervalName() : std::string();
}

std::string TSessionSamplerSource::ScramblerName() const {
  return session_.Datamanager ? session_.Datamanager->GetHeader().GetScramblerName() : std::string();
}

int32_t TSessionSamplerSource::ChannelCount(TSourceChannelSet set) const {
  if (set == csVirtual || set == csHmvVirtual) return session_.GetVirtualChannelCount();
  return session_.Datamanager ? session_.Datamanager->GetChannelCount() : session_.Channels.Count;
}

std::string TSessionSamplerSource::ChannelName(TSourceChannelSet set, int32_t channel) const {
  const TZT_ChannelData& d = (set == csVirtual || set == csHmvVirtual) ? session_.VirtualChannels : session_.Channels;
  return GetChannelDataName(d, channel);
}

}  // namespace qmx
