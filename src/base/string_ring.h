#pragma once
// Fixed-capacity ring of text lines that keeps the newest and silently drops
// the oldest when full.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qmx {

class TCircularStringBuffer {
 public:
  // A capacity below 1 is taken as 1.
  TCircularStringBuffer(int32_t capacity, int32_t logId);
  TCircularStringBuffer(const TCircularStringBuffer&) = delete;
  TCircularStringBuffer& operator=(const TCircularStringBuffer&) = delete;

  // Add, Clear and Remove take no lock: the owner serialises them (Lock/Unlock
  // or its own lock).
  // Stores the text and returns the slot it took.
  int32_t Add(std::string text);
  void Clear();
  // Drops the min(n, Count) oldest entries.
  void Remove(int32_t n);
  int32_t NormalizeIndex(int32_t index) const;

  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }

  // These take the lock themselves.
  int32_t Count();
  // The i-th oldest entry; empty when i is out of range.
  void Get(int32_t i, std::string& text);
  std::string Get(int32_t i);

  int32_t Capacity() const { return capacity_; }
  int32_t ReadIndex() const { return readIndex_; }
  int32_t WriteIndex() const { return writeIndex_; }

  const int32_t LogId;

 private:
  std::recursive_mutex lock_;
  std::vector<std::string> strings_;
  int32_t capacity_;
  int32_t readIndex_ = 0;
  int32_t writeIndex_ = 0;
  int32_t count_ = 0;
};

}  // namespace qmx
