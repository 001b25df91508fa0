#pragma once
// The hand-over of errors from a device's worker threads (reader, data
// server, request threads) to the thread that reads the device. Bounded:
// when it is full the oldest error is dropped and counted; once the queue
// has drained after a loss, one more entry tells how many were dropped, so
// that every loss is reported exactly once.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "base/result_codes.h"

namespace qmx {

struct TDeviceError {
  ZT_Result Code = ZT_No_Err;
  int32_t SubCode = 0;
  std::string Text;
};

class TDeviceErrorQueue {
 public:
  static constexpr size_t kDefaultCapacity = 16;

  explicit TDeviceErrorQueue(size_t capacity = kDefaultCapacity);

  // Worker thread. skipRepeat: an error equal to the newest queued one is left out.
  void Push(TDeviceError error, bool skipRepeat = false);
  // Removes the newest entry when it carries this code; true when one was removed.
  bool DropNewest(ZT_Result code);
  // Reading thread: the oldest error, or, once all are taken after a loss,
  // the loss report (the code of the newest dropped error, the count in the
  // text). False when there is nothing to take.
  bool Take(TDeviceError& error);
  // Forgets queued errors and losses not reported yet (a new connection).
  void Clear();

  size_t Size() const;
  bool Empty() const { return Size() == 0; }
  // Errors dropped in all, reported or not.
  uint64_t DroppedTotal() const;

  // Text of the loss report.
  static std::string LostText(uint64_t count);

 private:
  const size_t capacity_;
  mutable std::mutex lock_;
  std::deque<TDeviceError> entries_;
  uint64_t unreported_ = 0;
  ZT_Result lostCode_ = ZT_No_Err;
  uint64_t droppedTotal_ = 0;
};

}  // namespace qmx
