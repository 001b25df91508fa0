// TSamplerRing and the computer-time mark of a report's time string.
#include "logging/sampler_ring.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qmx {

namespace {
const std::string kEmpty;

// Slots a ring starts with and keeps at least (a power of two above a few
// reports).
constexpr int32_t kMinRingSlots = 64;
// Slots a ring keeps however few it holds (about 450 reports).
constexpr int32_t kKeptRingSlots = 4096;
}  // namespace

const std::string& TSamplerRing::Get(int32_t i) const {
  if (i < 0 || i >= count_) return kEmpty;
  return Slot(i);
}

void TSamplerRing::Resize(int32_t capacity) {
  std::vector<std::string> next(static_cast<size_t>(capacity));
  for (int32_t i = 0; i < count_; ++i) next[static_cast<size_t>(i)] = std::move(Slot(i));
  slots_ = std::move(next);
  head_ = 0;
}

namespace {
constexpr size_t kMarkSize = 1 + 3 * sizeof(TDateTime) + sizeof(uint32_t) + sizeof(int64_t);
constexpr size_t kRunAt = 1 + 3 * sizeof(TDateTime);
}  // namespace

void SetReportTimeMark(std::string& s, TDateTime reportTime, TDateTime pcTime, TDateTime takenAt, uint32_t run,
                       int64_t place) {
  // The text (possibly empty) stays behind the mark.
  char mark[kMarkSize];
  mark[0] = '\x01';
  std::memcpy(mark + 1, &reportTime, sizeof reportTime);
  std::memcpy(mark + 1 + sizeof reportTime, &pcTime, sizeof pcTime);
  std::memcpy(mark + 1 + 2 * sizeof reportTime, &takenAt, sizeof takenAt);
  std::memcpy(mark + kRunAt, &run, sizeof run);
  std::memcpy(mark + kRunAt + sizeof run, &place, sizeof place);
  s.insert(0, mark, kMarkSize);
}

TDateTime ReportTakenAt(std::string_view s) {
  TDateTime t = std::numeric_limits<double>::quiet_NaN();
  if (s.size() >= kMarkSize && s[0] == '\x01') std::memcpy(&t, s.data() + 1 + 2 * sizeof t, sizeof t);
  return t;
}

bool ReadReportRun(std::string_view s, uint32_t& run, int64_t& place) {
  if (s.size() < kMarkSize || s[0] != '\x01') return false;
  std::memcpy(&run, s.data() + kRunAt, sizeof run);
  std::memcpy(&place, s.data() + kRunAt + sizeof run, sizeof place);
  return run != 0;
}

bool ReadReportTimeMark(std::string_view s, TDateTime& reportTime, TDateTime& pcTime, std::string_view& text) {
  if (s.size() < kMarkSize || s[0] != '\x01') return false;
  std::memcpy(&reportTime, s.data() + 1, sizeof reportTime);
  std::memcpy(&pcTime, s.data() + 1 + sizeof reportTime, sizeof pcTime);
  text = s.substr(kMarkSize);
  return true;
}

void TSamplerRing::Append(const TMultiSamplerStrings& s) {
  if (count_ + kStringsPerReport > Capacity()) Resize(std::max(kMinRingSlots, 2 * Capacity()));
  for (const auto& t : s) Slot(count_++).assign(t);
}

void TSamplerRing::Append(std::string_view first) {
  if (count_ + kStringsPerReport > Capacity()) Resize(std::max(kMinRingSlots, 2 * Capacity()));
  Slot(count_++).assign(first);
  for (int32_t i = 1; i < kStringsPerReport; ++i) Slot(count_++).clear();
}

void TSamplerRing::Remove(int32_t n) {
  if (n <= 0) return;
  if (n >= count_) {
    head_ = 0;
    count_ = 0;
  } else {
    head_ = (head_ + n) & (Capacity() - 1);
    count_ -= n;
  }
  // A ring that grew while a reader lagged gives its memory back step by
  // step once it has drained; small rings keep their slots.
  if (Capacity() > kKeptRingSlots && count_ < Capacity() / 8) Resize(Capacity() / 2);
}

void TSamplerRing::Clear() {
  head_ = 0;
  count_ = 0;
  if (Capacity() > kMinRingSlots) Resize(kMinRingSlots);
}
}  // namespace qmx
