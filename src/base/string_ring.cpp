/*
 * Keeps text lines in a vector sized once by the constructor: Add writes at the write index, and
 * Remove empties entries from the read index. The two indexes are equal both when the ring is
 * empty and when it is full, so the entry count tells these states apart. Since the mutex is
 * recursive, a thread that holds Lock can still call Count and Get.
 */
#include "base/string_ring.h"

#include <algorithm>

namespace qmx {

TCircularStringBuffer::TCircularStringBuffer(int32_t capacity, int32_t logId)
    : LogId(logId), capacity_(std::max<int32_t>(capacity, 1)) {
  strings_.resize(static_cast<size_t>(capacity_));
  Clear();
}

int32_t TCircularStringBuffer::Add(std::string text) {
  const int32_t slot = writeIndex_;
  strings_[static_cast<size_t>(slot)] = std::move(text);
  writeIndex_ = NormalizeIndex(writeIndex_ + 1);
  if (count_ == capacity_)
    readIndex_ = NormalizeIndex(readIndex_ + 1);  // the oldest entry was overwritten
  else
    ++count_;
  return slot;
}

void TCircularStringBuffer::Clear() {
  readIndex_ = writeIndex_ = count_ = 0;
  // Swapping with a new string also releases the old buffer, which clear() may keep.
  for (auto& s : strings_) std::string().swap(s);
}

void TCircularStringBuffer::Remove(int32_t n) {
  n = std::clamp<int32_t>(n, 0, count_);
  for (int32_t k = 0; k < n; ++k) {
    std::string().swap(strings_[static_cast<size_t>(readIndex_)]);
    readIndex_ = NormalizeIndex(readIndex_ + 1);
  }
  count_ -= n;
}

int32_t TCircularStringBuffer::NormalizeIndex(int32_t index) const {
  const int32_t r = index % capacity_;
  // C++ remainders take the sign of the dividend: with capacity 5, index 5 gives 0 and -1 gives 4.
  return r < 0 ? r + capacity_ : r;
}

int32_t TCircularStringBuffer::Count() {
  std::lock_guard lock(lock_);
  return count_;
}

void TCircularStringBuffer::Get(int32_t i, std::string& text) {
  std::lock_guard lock(lock_);
  if (i < 0 || i >= count_) {
    text.clear();
    return;
  }
  text = strings_[static_cast<size_t>(NormalizeIndex(readIndex_ + i))];
}

std::string TCircularStringBuffer::Get(int32_t i) {
  std::string text;
  Get(i, text);
  return text;
}

}  // namespace qmx
