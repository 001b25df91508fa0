/*
 * Turns each sensor report into one ring entry, one text line for the log files and, where due,
 * one warning. AddValues passes a header word to the base class, writes the values at the ring's
 * write index, then calls AfterAddValues, which reads that same entry back, asks the owner about
 * alarms and hands the texts to the multi-sampler. Both steps run under the store lock, so the
 * entry can't change in between. The owner and the sampler are optional and are checked for null.
 */
#include "sessions/sensor_data.h"

#include <fmt/format.h>

#include <algorithm>

#include "sessions/store_format.h"

namespace qmx {

namespace {
constexpr int32_t kFieldWidth = 26;
}

// Pads but doesn't cut: 21.456 with ',' becomes "21,46" behind 21 blanks, while a text longer than
// 26 characters stays whole and widens the line.
std::string SensorValueField(double value, char decimalSeparator) {
  std::string t = fmt::format("{:.2f}", value);
  if (decimalSeparator != '.') std::replace(t.begin(), t.end(), '.', decimalSeparator);
  if (t.size() < size_t(kFieldWidth)) t.insert(0, size_t(kFieldWidth) - t.size(), ' ');
  return t;
}

TQMX_SensorDM::TQMX_SensorDM(int32_t logId, int32_t index, bool sessIsCopy)
    : TDataManagement(logId, index, sessIsCopy, "TQMX_SensorDM") {
  Log(Name + ".Create");
  decSep_ = SettingsLogSeparator();
  BaseReset();
}

TQMX_SensorDM::~TQMX_SensorDM() = default;

void TQMX_SensorDM::SetOwner(TSensorStoreOwner* owner) { owner_.store(owner); }

void TQMX_SensorDM::AddValues(std::span<const double> values, uint16_t headerWord) {
  TMultiSamplerIntf* sampler = Sampler();
  if (values.empty()) {
    if (BaseSetHeader(headerWord) && sampler) sampler->UpdateSession(Index, SessIsCopy, seMeasurementSettings, {});
    return;
  }
  // The header goes out before the lock is taken and before the values, so the sampler has the new
  // settings when the line arrives.
  if (BaseSetHeader(headerWord) && sampler) sampler->UpdateSession(Index, SessIsCopy, seMeasurementSettings, {});
  const size_t n = std::min(values.size(), size_t(kStoreChannels));
  std::lock_guard lock(lock_);
  const int32_t w = Rings[0].WriteIndex.load();
  for (size_t k = 0; k < n; ++k) {
    Values[k][size_t(w)] = values[k];
    ActualValues[k] = values[k];
  }
  // The first report, going from 0 to 2 channels say, sends no header change; a later step from 2
  // to 3 can.
  const int32_t old = ChannelCount.load();
  if (BaseSetChannelCount(int32_t(n)) && old > 0 && sampler)
    sampler->UpdateSession(Index, SessIsCopy, seHeaderChanged, {});
  AfterAddValues(0);
}

// Needs the write index AddValues used, so nothing may advance it before this has run.
void TQMX_SensorDM::AfterAddValues(int32_t stringClass) {
  std::lock_guard lock(lock_);
  const int32_t w = Rings[0].WriteIndex.load();
  const int32_t n = ChannelCount.load();
  const char sep = decSep_.load();
  std::string s;
  s.reserve(size_t(kFieldWidth * n));
  for (int32_t c = 0; c < n; ++c) s += SensorValueField(Values[size_t(c)][size_t(w)], sep);
  std::vector<double> actual(ActualValues.begin(), ActualValues.begin() + n);
  std::string warning;
  TSensorStoreOwner* owner = owner_.load();
  if (owner) {
    warning = owner->CheckAlarms(actual);
    if (!warning.empty()) {
      owner->AddWarning(kMsgSensorWarning, 0, warning);
      // Clearing the text stops just the log entry; the owner already has the warning.
      if (!owner->AlarmAddToLog()) warning.clear();
    }
  }
  if (TMultiSamplerIntf* sampler = Sampler()) {
    sampler->BaseAddSingleString(Index, SessIsCopy, s);
    if (!warning.empty()) sampler->BaseAddWarning(Index, SessIsCopy, warning);
  }
  BaseAfterAddValues(stringClass);
}

// An invalid channel or count leaves result empty. With entries 0 to 2 filled and the write index
// at 3, start 1 and count 4 read entries 1, 2, 2, 2.
void TQMX_SensorDM::GetValues(std::vector<double>& result, int32_t channel, int32_t startIndex, int32_t count) {
  result.clear();
  if (channel < 1 || channel > kStoreChannels || count < 1) return;
  result.resize(size_t(count));
  const int32_t write = Rings[0].WriteIndex.load();
  const bool full = Rings[0].FillCount.load() >= kRingSize;
  int32_t i = startIndex & kRingMask;
  for (int32_t j = 0; j < count; ++j) {
    result[size_t(j)] = Values[size_t(channel - 1)][size_t(i)];
    const int32_t next = (i + 1) & kRingMask;
    if (next < write || full) {
      i = next;
    } else if (j < count - 1) {
      LogF("{}.GetValues last index={} -> keep it", Name, i);
    }
  }
}

void TQMX_SensorDM::GetActualValues(std::vector<double>& result) {
  std::lock_guard lock(lock_);
  const int32_t n = ChannelCount.load();
  result.assign(ActualValues.begin(), ActualValues.begin() + std::clamp(n, 0, kStoreChannels));
}

// An unknown channel gives 0.0, which looks like a real reading of zero.
double TQMX_SensorDM::ValueAt(int32_t channel, int32_t ringIndex) const {
  if (channel < 1 || channel > kStoreChannels) return 0.0;
  return Values[size_t(channel - 1)][size_t(ringIndex & kRingMask)];
}

}  // namespace qmx
