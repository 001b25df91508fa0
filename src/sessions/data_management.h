#pragma once
// TDataManagement: the base of every per-session data store. It owns the
// store's re-entrant lock, its report header, the channel count, the factors
// of the 24 virtual channels, the ring counters of the string classes 0..2,
// the synchronisation mark and the events by which the store tells its
// session about changes. The derived stores keep their values in rings of
// kRingSize entries per channel, addressed by the counters kept here.
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/window_thread.h"
#include "protocol/header_word.h"
#include "sessions/sampler_intf.h"

namespace qmx {

inline constexpr int32_t kRingSize = 2048;
inline constexpr int32_t kRingMask = kRingSize - 1;
inline constexpr int32_t kStoreChannels = 24;
inline constexpr int32_t kRingClasses = 3;  // string classes with a ring: 0, 1, 2

using TChannelFactors = std::array<double, kStoreChannels>;  // channel n at [n - 1]

// A ring of kRingSize values per channel, held inline (no allocation after
// construction). Channel c (1..24) at [c - 1].
template <class T>
using TChannelRing = std::array<std::array<T, kRingSize>, kStoreChannels>;

// OnReset's codes: the store's data were reset; or reset after a receive
// buffer overflow lost reports, when what the log files hold stays.
inline constexpr int32_t kResetData = 3;
inline constexpr int32_t kResetReportsLost = 4;
// The counter restarted (a new header or the same again): its next reports
// go on from the moment after its last.
inline constexpr int32_t kResetRestart = 5;

// Log comment of a receive buffer overflow of session `index`; lostReports
// -1 when the number of lost reports is not known.
std::string OverflowLossText(int32_t index, int64_t lostReports);

// "hsNone", "hsShort", "hsLong"; any other class is "hsNone".
const char* HeaderStyleName(int32_t stringClass);

// A store's log name, "<class>[<index>/<copy flag>]". Both forms are made at
// construction and never change; the copy flag picks one, so a worker reads
// the name while the window thread sets the flag (the copy session's making
// and end), without a lock.
class TStoreName {
 public:
  TStoreName(std::string_view className, int32_t index, bool copy);
  const std::string& Get() const { return names_[copy_.load(std::memory_order_acquire) ? 1 : 0]; }
  operator const std::string&() const { return Get(); }
  operator std::string_view() const { return Get(); }
  void SetCopy(bool copy) { copy_.store(copy, std::memory_order_release); }

 private:
  std::array<std::string, 2> names_;  // copy flag False, True
  std::atomic<bool> copy_;
};
inline std::string operator+(const TStoreName& name, std::string_view text) {
  std::string s = name.Get();
  s += text;
  return s;
}

class TDataManagement {
 public:
  // Events, called on the thread that caused them (in practice the report
  // thread); OnChannelCount may run while the store's lock is held, OnReset
  // after it was released. Handlers never touch windows.
  using TCountEvent = std::function<void(int32_t what, int32_t count)>;
  using TTextEvent = std::function<void(int32_t code, int32_t value, const std::string& text)>;
  using TResetEvent = std::function<void(int32_t what, TDataManagement* store)>;

  // name: the derived store's name prefix ("TQMB_DataManagement"); empty for
  // the base. A derived constructor runs its own reset when it is complete
  // (the base constructor resets the base part only).
  TDataManagement(int32_t logId, int32_t index, bool sessIsCopy, std::string_view className = {});
  virtual ~TDataManagement();
  TDataManagement(const TDataManagement&) = delete;
  TDataManagement& operator=(const TDataManagement&) = delete;

  // ---- Virtual operations ------------------------------------------------
  // True when the count changed (then OnChannelCount(2, count)).
  virtual bool BaseSetChannelCount(int32_t count);
  virtual void BaseSetSessIsCopy(bool value);
  // Row of virtual channel 1..24 (others ignored).
  virtual void SetVirtualFactors(int32_t channel, const TChannelFactors& factors);
  // Advances the class's ring counters after one add (class 0 also takes the
  // pending synchronisation mark). Takes the lock.
  virtual void BaseAfterAddValues(int32_t stringClass);
  // Empties every ring, takes the pending sync mark, sets the channel count
  // to 0; OnReset(resetCode_, this) when any ring held entries.
  virtual void BaseReset();

  // ---- Plain operations --------------------------------------------------
  TChannelFactors GetVirtualFactors(int32_t channel) const;  // zeros outside 1..24
  // Rows with at least one factor that is not 0.0 (NaN counts); cached.
  int32_t GetVirtualChannelCount() const;
  void BaseSetScaleFactor(int32_t stringClass, int32_t factor);
  int32_t BaseGetScaleFactor(int32_t stringClass) const;
  void SetSyncText(std::string_view text);
  // Decodes the word; true (and a reset) when a header had been set before
  // and the 15-bit word differs from it.
  bool BaseSetHeader(int32_t word);
  void BaseAddError(int32_t code, std::string_view text);
  void BaseAddWarning(int32_t code, std::string_view text);

  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  TShortLock<std::recursive_mutex>& Mutex() const { return lock_; }

  // ---- Ring queries (atomic counters; hold the lock for a consistent picture)
  int32_t GetFillCount(int32_t stringClass) const;
  int32_t GetOldestIndex(int32_t stringClass) const;
  int32_t GetWriteIndex(int32_t stringClass) const {
    return stringClass >= 0 && stringClass < kRingClasses ? Rings[static_cast<size_t>(stringClass)].WriteIndex.load()
                                                          : 0;
  }
  // Newest entry: (WriteIndex - 1) and 2047 (2047 for an empty ring).
  int32_t GetLastIndex(int32_t stringClass) const;
  // Entries written since a remembered write index; -1: all valid entries.
  int32_t GetNewCount(int32_t since, int32_t stringClass) const;
  // Entries from remembered to index; a remembered index beyond the fill
  // count (reset since) is moved to the fill count and 0 answered.
  int32_t GetIndexDistance(int32_t& remembered, int32_t index, int32_t stringClass) const;
  static int32_t AddToIndex(int32_t index, int32_t offset) { return (index + offset) & kRingMask; }

  int32_t GetChannelCount() const { return ChannelCount.load(); }
  int32_t GetLogId() const { return LogId.load(); }
  void SetLogId(int32_t id) { LogId.store(id); }
  int32_t GetIndex() const { return Index; }
  bool GetSessIsCopy() const { return SessIsCopy.load(); }
  const std::string& GetName() const { return Name.Get(); }
  // Copy of the header, taken under the lock.
  TZTHeader GetHeader() const;
  std::string GetSync() const;

  // The multi-sampler the store reports to; nullptr (default) means the
  // process-wide one (GetMultiSampler()).
  void SetMultiSampler(TMultiSamplerIntf* sampler) { sampler_.store(sampler); }
  TMultiSamplerIntf* Sampler() const {
    TMultiSamplerIntf* s = sampler_.load();
    return s ? s : GetMultiSampler();
  }

  TCountEvent OnChannelCount;
  TTextEvent OnError;
  TTextEvent OnWarning;
  TResetEvent OnReset;

 protected:
  // Log lines of the store; the text is only built when a logger is set.
  bool Logging() const { return LogId.load(std::memory_order_relaxed) >= 0; }
  void Log(std::string_view text) const;
  void LogErr(std::string_view text) const;
  // Whether the logger's file takes lines now: details of every report are
  // built only then.
  bool LoggingFile() const { return LogIsWriting(LogId.load(std::memory_order_relaxed)); }
  // A line kept as its format and values until it is written or shown.
  template <class... A>
  void LogF(fmt::format_string<A...> f, const A&... args) const {
    if (Logging()) LogRecord(LogId.load(std::memory_order_relaxed), f, args...);
  }
  // A line in pieces, stored by the logger without joining them first.
  void LogParts(std::initializer_list<std::string_view> parts) const {
    LogLineParts(LogId.load(std::memory_order_relaxed), parts);
  }
  template <class... A>
  void LogErrF(fmt::format_string<A...> f, A&&... args) const {
    if (Logging()) LogErr(fmt::format(f, std::forward<A>(args)...));
  }

  struct TRingCounters {
    std::atomic<int32_t> FillCount{0};
    std::atomic<int32_t> OldestIndex{0};
    std::atomic<int32_t> WriteIndex{0};
  };
  // Base part of the reset; returns whether any ring held entries.
  bool ResetRings();
  // count values of a channel (1..kStoreChannels) from ring index start on;
  // value gets the channel's array index and the ring index. Empty for
  // another channel or no count.
  std::vector<double> RingValues(int32_t channel, int32_t start, int32_t count,
                                 const std::function<double(size_t c, size_t i)>& value) const;

  // Held over memory work only (no file or device I/O under it).
  mutable TShortLock<std::recursive_mutex> lock_{"data store lock"};
  std::atomic<int32_t> ChannelCount{0};
  std::atomic<int32_t> LogId{-1};
  int32_t Index = 0;
  // Set by the copy session's making and end while the workers run.
  std::atomic<bool> SessIsCopy{false};
  TZTHeader Header{0xFFFF};  // under the lock
  mutable std::atomic<int32_t> VirtualChannelCount{-1};
  std::array<TChannelFactors, kStoreChannels> VirtualFactors{};  // under the lock
  std::array<TRingCounters, kRingClasses> Rings;
  std::array<std::atomic<int32_t>, kRingClasses> ScaleFactor{};
  TStoreName Name;
  // The code BaseReset tells OnReset (under the lock).
  int32_t resetCode_ = kResetData;
  std::string FSync;             // under the lock
  std::string FSyncNext = "0";   // under the lock

 private:
  std::atomic<TMultiSamplerIntf*> sampler_{nullptr};
};

}  // namespace qmx

template <>
struct fmt::formatter<qmx::TStoreName> : fmt::formatter<std::string_view> {
  auto format(const qmx::TStoreName& name, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(name.Get(), ctx);
  }
};
