#pragma once
// TDiskBudget: one account of the memory held by everything queued for a
// disk: the log writer's operations, the data files' lines and blocks and
// the loggers' work. Each queue charges an entry when it takes it and
// releases it once the entry is written or given up.
//
// Work that may be dropped (a line, a block, an exception log) is charged
// only while the account stays within the size less the reserve; what finds
// no room is dropped and counted by its queue. Work that must not be dropped
// (opening, closing or forgetting a file, making a folder, the loggers' last
// work, the note of dropped lines) is always charged, and uses the reserve
// first. So the account goes beyond its size only when more than the
// reserve of such work waits at once.
//
// Lock free: it may be charged under any lock.
#include <atomic>
#include <cstdint>

namespace qmx {

// 256 MiB: about 30 s of the heaviest logging (26 sources logged at 1 ms,
// 8.4 MB/s), some 7 s if each of them also records its report and binary
// data; 4 MiB of it (thousands of opens and closes) kept for the work that
// must not be dropped.
inline constexpr int64_t kDiskBudgetBytes = int64_t(256) << 20;
inline constexpr int64_t kDiskBudgetReserveShare = 64;  // the reserve: the size / 64

class TDiskBudget {
 public:
  explicit TDiskBudget(int64_t size = kDiskBudgetBytes) { SetSize(size); }
  TDiskBudget(const TDiskBudget&) = delete;
  TDiskBudget& operator=(const TDiskBudget&) = delete;

  // Work that may be dropped: false when it finds no room (nothing charged).
  bool TryCharge(int64_t bytes);
  // Work that must not be dropped: always charged.
  void Charge(int64_t bytes);
  void Release(int64_t bytes);

  int64_t Used() const { return used_.load(std::memory_order_relaxed); }
  int64_t Size() const { return size_.load(std::memory_order_relaxed); }
  // What droppable work may fill: the size less the reserve.
  int64_t DroppableLimit() const;
  // The most the account held so far (since the last reset).
  int64_t HighWater() const { return high_.load(std::memory_order_relaxed); }
  void ResetHighWater() { high_.store(Used(), std::memory_order_relaxed); }
  // Tests: another size (0: kDiskBudgetBytes). What is charged stays.
  void SetSize(int64_t bytes) { size_.store(bytes > 0 ? bytes : kDiskBudgetBytes, std::memory_order_relaxed); }

 private:
  void Raised(int64_t used);

  std::atomic<int64_t> size_{kDiskBudgetBytes};
  std::atomic<int64_t> used_{0};
  std::atomic<int64_t> high_{0};
};

// The one budget of the process (never destroyed).
TDiskBudget& DiskBudget();

}  // namespace qmx
