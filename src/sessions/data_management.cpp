/*
 * Keeps the counters and shared properties around a data store's rings and reports changes through
 * optional events. After an add, BaseAfterAddValues moves the counters of its string class, and
 * the index queries compute distances from them. A changed header word leads to BaseReset, which
 * empties the rings under the lock and calls OnReset once its own hold is released. The lock is
 * re-entrant, so an OnChannelCount handler run under it can still call the locking getters on the
 * same thread.
 */
#include "sessions/data_management.h"

#include <cmath>

#include "base/logger.h"
#include "base/messages.h"
#include "base/utils.h"

namespace qmx {

std::string OverflowLossText(int32_t index, int64_t lostReports) {
  if (lostReports < 0)
    return fmt::format("Source {} One or more lines lost due to receive buffer overflow", SessionLetter(index));
  return fmt::format("Source {} {} reports lost due to receive buffer overflow", SessionLetter(index), lostReports);
}

const char* HeaderStyleName(int32_t stringClass) {
  switch (stringClass) {
    case 1: return "hsShort";
    case 2: return "hsLong";
    default: return "hsNone";
  }
}

namespace {
// Guards the array accesses below; for another class the setters do nothing and the getters answer
// a neutral value.
bool ValidClass(int32_t c) { return c >= 0 && c < kRingClasses; }
}  // namespace

// Class "TQMB_DataManagement" with index 0 gives "TQMB_DataManagement[0/False]" and
// "TQMB_DataManagement[0/True]".
TStoreName::TStoreName(std::string_view className, int32_t index, bool copy)
    : names_{fmt::format("{}[{}/{}]", className, index, BoolText(false)),
             fmt::format("{}[{}/{}]", className, index, BoolText(true))},
      copy_(copy) {}

TDataManagement::TDataManagement(int32_t logId, int32_t index, bool sessIsCopy, std::string_view className)
    : Index(index), SessIsCopy(sessIsCopy), Name(className.empty() ? "TDataManagement" : className, index, sessIsCopy) {
  LogId.store(logId);
  LogF("{}.BaseCreate", Name);
  // The array starts at 0; 1 is the neutral factor, which BaseGetScaleFactor also answers for an
  // invalid class.
  for (auto& f : ScaleFactor) f.store(1);
  // Overrides cannot run from here, since the derived part does not exist yet; the qualified name
  // makes that visible.
  TDataManagement::BaseReset();
}

TDataManagement::~TDataManagement() { LogF("{}.BaseDestroy", Name); }

void TDataManagement::Log(std::string_view text) const { LogLine(LogId.load(), text); }

void TDataManagement::LogErr(std::string_view text) const { LogError(LogId.load(), text); }

bool TDataManagement::BaseSetChannelCount(int32_t count) {
  // An unchanged count raises no event, so a reset of a store whose count is already 0 stays
  // silent here.
  if (count == ChannelCount.load()) return false;
  LogF("{}.BaseSetChannelCount {}", Name, count);
  ChannelCount.store(count);
  if (OnChannelCount) OnChannelCount(2, count);
  return true;
}

void TDataManagement::BaseSetSessIsCopy(bool value) {
  LogF("{}.BaseSetSessIsCopy {}", Name, BoolText(value));
  SessIsCopy.store(value);
  Name.SetCopy(value);
}

void TDataManagement::SetVirtualFactors(int32_t channel, const TChannelFactors& factors) {
  if (channel < 1 || channel > kStoreChannels) return;
  std::lock_guard lock(lock_);
  VirtualFactors[static_cast<size_t>(channel - 1)] = factors;
  // Marks the cached count as outdated. Doing so under the lock keeps a count running in
  // GetVirtualChannelCount from storing an older result over it.
  VirtualChannelCount.store(-1);
}

TChannelFactors TDataManagement::GetVirtualFactors(int32_t channel) const {
  if (channel < 1 || channel > kStoreChannels) return {};
  std::lock_guard lock(lock_);
  return VirtualFactors[static_cast<size_t>(channel - 1)];
}

int32_t TDataManagement::GetVirtualChannelCount() const {
  // Only a negative cache value leads to the scan; otherwise the lock is not needed.
  const int32_t cached = VirtualChannelCount.load();
  if (cached >= 0) return cached;
  std::lock_guard lock(lock_);
  int32_t n = 0;
  for (const auto& row : VirtualFactors) {
    for (double f : row) {
      if (f != 0.0) {  // NaN is not 0.0 either
        // A row counts once, however many of its factors are set.
        ++n;
        break;
      }
    }
  }
  VirtualChannelCount.store(n);
  LogF("{}.Base GetVirtualChannelCount={}", Name, n);
  return n;
}

void TDataManagement::BaseSetScaleFactor(int32_t stringClass, int32_t factor) {
  if (!ValidClass(stringClass)) return;
  auto& slot = ScaleFactor[static_cast<size_t>(stringClass)];
  if (slot.load() == factor) return;
  LogF("{}.BaseSetScaleFactor[{}]={}", Name, HeaderStyleName(stringClass), factor);
  slot.store(factor);
}

int32_t TDataManagement::BaseGetScaleFactor(int32_t stringClass) const {
  return ValidClass(stringClass) ? ScaleFactor[static_cast<size_t>(stringClass)].load() : 1;
}

void TDataManagement::SetSyncText(std::string_view text) {
  std::lock_guard lock(lock_);
  if (text != FSyncNext && FSync == FSyncNext) FSync = text;
  FSyncNext = text;
}

std::string TDataManagement::GetSync() const {
  std::lock_guard lock(lock_);
  return FSync;
}

TZTHeader TDataManagement::GetHeader() const {
  std::lock_guard lock(lock_);
  return Header;
}

bool TDataManagement::BaseSetHeader(int32_t word) {
  bool changed = false;
  uint16_t oldWord = 0;
  uint16_t newWord = 0;
  {
    std::lock_guard lock(lock_);
    oldWord = Header.Header;
    Header.SetHeader(word);
    newWord = Header.Header;
    // 0x7FFF is the 15-bit form of the initial 0xFFFF, meaning no header yet, so the first header
    // resets nothing.
    changed = oldWord != 0x7FFF && newWord != oldWord;
  }
  if (changed) {
    LogF("{}.Base Header changed: old={:04X}, new={:04X}", Name, oldWord, newWord);
    // Called after the block above has released the lock, so that OnReset does not run under it;
    // being virtual, it also resets the derived store.
    BaseReset();
  }
  return changed;
}

void TDataManagement::BaseAddError(int32_t code, std::string_view text) {
  LogErrF("{}.BaseAddError: {}", Name, text);
  // The log line comes first, so the message is logged even when no handler is set.
  if (OnError) OnError(code, 0, std::string(text));
}

void TDataManagement::BaseAddWarning(int32_t code, std::string_view text) {
  LogF("{}.BaseAddWarning: {}", Name, text);
  if (OnWarning) OnWarning(code, 0, std::string(text));
}

void TDataManagement::BaseAfterAddValues(int32_t stringClass) {
  if (!ValidClass(stringClass)) return;
  std::lock_guard lock(lock_);
  auto& r = Rings[static_cast<size_t>(stringClass)];
  // The ring fills up to 2048 entries first; after that each add drops the oldest one, whose index
  // wraps from 2047 to 0.
  if (r.FillCount.load() < kRingSize) {
    r.FillCount.store(r.FillCount.load() + 1);
  } else {
    r.OldestIndex.store((r.OldestIndex.load() + 1) & kRingMask);
  }
  // Once the ring is full, WriteIndex equals OldestIndex: both name the entry that the next add
  // overwrites.
  r.WriteIndex.store((r.WriteIndex.load() + 1) & kRingMask);
  if (stringClass == scStandard) {
    FSync = FSyncNext;
    if (LoggingFile()) LogParts({Name, ".BaseAfterAddValues FSync=", FSync});
  }
}

bool TDataManagement::ResetRings() {
  bool hadEntries = false;
  for (auto& r : Rings) {
    if (r.FillCount.load() != 0) hadEntries = true;
    r.FillCount.store(0);
    r.OldestIndex.store(0);
    r.WriteIndex.store(0);
  }
  FSync = FSyncNext;
  return hadEntries;
}

void TDataManagement::BaseReset() {
  LogF("{}.BaseReset", Name);
  bool hadEntries = false;
  int32_t code = kResetData;
  {
    std::lock_guard lock(lock_);
    // Copied under the lock because it is used after the release.
    code = resetCode_;
    hadEntries = ResetRings();
    // Virtual dispatch is wanted only once construction is complete; during
    // the base constructor this is the base implementation.
    BaseSetChannelCount(0);
  }
  // A store that was already empty, as during construction, announces no reset.
  if (hadEntries && OnReset) OnReset(code, this);
}

int32_t TDataManagement::GetFillCount(int32_t c) const {
  return ValidClass(c) ? Rings[static_cast<size_t>(c)].FillCount.load() : 0;
}

int32_t TDataManagement::GetOldestIndex(int32_t c) const {
  return ValidClass(c) ? Rings[static_cast<size_t>(c)].OldestIndex.load() : 0;
}

// The mask turns -1 into 2047, so a write index that has just wrapped to 0 still finds the newest
// entry.
int32_t TDataManagement::GetLastIndex(int32_t c) const { return (GetWriteIndex(c) - 1) & kRingMask; }

int32_t TDataManagement::GetNewCount(int32_t since, int32_t c) const {
  if (!ValidClass(c)) return 0;
  std::lock_guard lock(lock_);
  const int32_t fill = GetFillCount(c);
  if (since == -1) return fill;
  // Until the ring is full, the fill count equals the write index: 100 entries and a remembered 90
  // make 10 new ones.
  if (fill < kRingSize) return fill - since;
  // In a full ring the oldest index stands for the write index. With 5 and a remembered 2040, the
  // difference of -2035 plus 2048 gives 13.
  const int32_t d = GetOldestIndex(c) - since;
  return d < 0 ? d + fill : d;
}

int32_t TDataManagement::GetIndexDistance(int32_t& remembered, int32_t index, int32_t c) const {
  if (!ValidClass(c)) return 0;
  const int32_t fill = GetFillCount(c);
  // Fewer entries than remembered means the ring was emptied in between. Otherwise remembered is
  // left alone, and moving it on is up to the caller.
  if (fill < remembered) {
    remembered = fill;
    return 0;
  }
  const int32_t d = index - remembered;
  return d < 0 ? d + fill : d;
}

std::vector<double> TDataManagement::RingValues(int32_t channel, int32_t start, int32_t count,
                                                const std::function<double(size_t c, size_t i)>& value) const {
  std::vector<double> r;
  if (channel < 1 || channel > kStoreChannels || count < 1) return r;
  r.resize(static_cast<size_t>(count));
  // The mask also accepts a start outside the ring: -1 begins at 2047.
  int32_t i = start & kRingMask;
  for (auto& x : r) {
    // No lock is taken here; a caller that needs values from one moment holds it around the whole
    // call.
    x = value(static_cast<size_t>(channel - 1), static_cast<size_t>(i));
    i = AddToIndex(i, 1);
  }
  return r;
}

}  // namespace qmx
