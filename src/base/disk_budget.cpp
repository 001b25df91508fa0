/*
 * Keeps the byte account with relaxed atomics: droppable work is admitted by compare-and-swap,
 * other work is added unconditionally, and both update the high-water mark.
 */
#include "base/disk_budget.h"

namespace qmx {

int64_t TDiskBudget::DroppableLimit() const {
  const int64_t size = Size();
  // With the default 256 MiB, 4 MiB is held back and the limit is 252 MiB.
  return size - size / kDiskBudgetReserveShare;
}

bool TDiskBudget::TryCharge(int64_t bytes) {
  const int64_t limit = DroppableLimit();
  int64_t used = used_.load(std::memory_order_relaxed);
  // A failed exchange reloads used, so the limit is tested again.
  do {
    if (used + bytes > limit) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  Raised(used + bytes);
  return true;
}

void TDiskBudget::Charge(int64_t bytes) { Raised(used_.fetch_add(bytes, std::memory_order_relaxed) + bytes); }

void TDiskBudget::Release(int64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

void TDiskBudget::Raised(int64_t used) {
  int64_t high = high_.load(std::memory_order_relaxed);
  while (used > high && !high_.compare_exchange_weak(high, used, std::memory_order_relaxed)) {
  }
}

TDiskBudget& DiskBudget() {
  static TDiskBudget* budget = new TDiskBudget;
  return *budget;
}

}  // namespace qmx
