/*
 * Passes errors between threads through a deque guarded by one mutex. Push discards the front
 * entry when the deque is full and counts it; Take hands out what is left and then turns the count
 * into a single summary entry. Clear resets that count but not the running total.
 */
#include "protocol/device_error_queue.h"

#include <fmt/format.h>

#include <algorithm>

namespace qmx {

// A capacity of 0 is raised to 1; otherwise Push would call front() on an empty deque.
TDeviceErrorQueue::TDeviceErrorQueue(size_t capacity) : capacity_(std::max<size_t>(1, capacity)) {}

void TDeviceErrorQueue::Push(TDeviceError error, bool skipRepeat) {
  std::lock_guard<std::mutex> lock(lock_);
  if (skipRepeat && !entries_.empty() && entries_.back().Code == error.Code && entries_.back().Text == error.Text)
    return;
  if (entries_.size() >= capacity_) {
    ++unreported_;
    ++droppedTotal_;
    // With capacity 2 and A, B queued, pushing C and D drops both: Take yields C, D, then B's code
    // with count 2.
    lostCode_ = entries_.front().Code;
    entries_.pop_front();
  }
  entries_.push_back(std::move(error));
}

bool TDeviceErrorQueue::DropNewest(ZT_Result code) {
  std::lock_guard<std::mutex> lock(lock_);
  if (entries_.empty() || entries_.back().Code != code) return false;
  entries_.pop_back();
  return true;
}

bool TDeviceErrorQueue::Take(TDeviceError& error) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!entries_.empty()) {
    error = std::move(entries_.front());
    entries_.pop_front();
    return true;
  }
  if (unreported_ == 0) return false;
  error = TDeviceError{lostCode_, 0, LostText(unreported_)};
  unreported_ = 0;
  return true;
}

void TDeviceErrorQueue::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  entries_.clear();
  unreported_ = 0;
}

size_t TDeviceErrorQueue::Size() const {
  std::lock_guard<std::mutex> lock(lock_);
  return entries_.size() + (unreported_ > 0 ? 1 : 0);
}

uint64_t TDeviceErrorQueue::DroppedTotal() const {
  std::lock_guard<std::mutex> lock(lock_);
  return droppedTotal_;
}

std::string TDeviceErrorQueue::LostText(uint64_t count) {
  return fmt::format("{} further error message(s) of the connection lost", count);
}

}  // namespace qmx
