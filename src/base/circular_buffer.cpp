/*
 * Keeps received bytes in a fixed ring: writes add at writeIndex_, peeks copy from readIndex_, and
 * Skip moves the read side on. State is guarded by an optional recursive lock taken through Guard,
 * which also sets the event after a write. InsertAnsiString places text between whole reports; it
 * lifts an unfinished report out and puts it back behind the text, or holds the text in
 * pendingInsert_ until WriteAnsiString brings a report end or finds the ring empty. Once
 * bufferCleared_ is set, peeks and reads deliver nothing until TakeBufferCleared takes the flag.
 */
#include "base/circular_buffer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "base/event_thread.h"
#include "base/logger.h"

namespace qmx {

// Signals the event of a write only after the lock is let go: the woken
// reader does not run into the writer's lock.
class TCircularBuffer::Guard {
 public:
  // Without a lock m_ is null and the guard only handles the event. The lock is recursive because
  // methods nest: ReadAnsiString holds a guard while it calls PeekAnsiString and Skip.
  explicit Guard(TCircularBuffer& b) : b_(b), m_(b.lock_.get()) {
    if (m_) m_->lock();
  }
  ~Guard() {
    // Taken and reset while still locked, so one write gives one signal. WriteLocked sets it only
    // when there is an event, hence no null test below.
    const bool signal = std::exchange(b_.signalPending_, false);
    if (m_) m_->unlock();
    if (signal) b_.event_->SetEvent();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  TCircularBuffer& b_;
  std::recursive_mutex* m_;
};

namespace {

bool IsReportEnd(uint8_t b) {
  return b == TCircularBuffer::kReportEnd1 || b == TCircularBuffer::kReportEnd2;
}

}  // namespace

TCircularBuffer::TCircularBuffer(int32_t logId, TZT_Event* event, bool withLock)
    : logId_(logId), event_(event) {
  if (withLock) lock_ = std::make_unique<std::recursive_mutex>();
}

TCircularBuffer::~TCircularBuffer() = default;

uint32_t TCircularBuffer::FreeSpace() {
  Guard g(*this);
  // Text waiting in pendingInsert_ is not subtracted here.
  return kSize - storedBytes_;
}

uint32_t TCircularBuffer::Count() {
  Guard g(*this);
  return storedBytes_;
}

// The highest fill since the buffer last ran empty; Skip and Clear start it again at 0.
uint32_t TCircularBuffer::MaxCount() {
  Guard g(*this);
  return maxStoredBytes_;
}

void TCircularBuffer::GetCountAndMax(uint32_t& count, uint32_t& max) {
  Guard g(*this);
  count = storedBytes_;
  max = maxStoredBytes_;
}

bool TCircularBuffer::TakeBufferCleared() {
  // Spares pollers the lock while the flag is clear. The exchange under the lock decides, so only
  // one of several callers gets true.
  if (!bufferCleared_.load(std::memory_order_acquire)) return false;
  Guard g(*this);
  return bufferCleared_.exchange(false);
}

// Lets a caller keep several calls together. Each Lock needs its Unlock on the same thread.
void TCircularBuffer::Lock() {
  if (lock_) lock_->lock();
}

void TCircularBuffer::Unlock() {
  if (lock_) lock_->unlock();
}

bool TCircularBuffer::Skip(uint32_t n) {
  Guard g(*this);
  // All or nothing: asking for more than is stored consumes no byte.
  if (storedBytes_ < n) return false;
  readIndex_ = (readIndex_ + n) & kMask;
  storedBytes_ -= n;
  if (storedBytes_ == 0) maxStoredBytes_ = 0;
  return true;
}

// Called when a peek cannot deliver, so a waiting reader sleeps until the next write sets the
// event. That includes a PeekAnsiString that finds some bytes, but fewer than n.
void TCircularBuffer::ResetEventIfWanted() {
  if (event_ && resetEventWhenEmpty_) event_->ResetEvent();
}

void TCircularBuffer::CopyOut(uint32_t from, uint32_t n, char* dest) const {
  // The range may run past the ring's end: from kSize - 3 with n = 8, 3 bytes come from there and
  // 5 from index 0. Callers hold the lock and have checked that n bytes are stored.
  const uint32_t first = std::min(n, kSize - from);
  std::memcpy(dest, data_.data() + from, first);
  if (n > first) std::memcpy(dest + first, data_.data(), n - first);
}

bool TCircularBuffer::PeekChar(uint8_t& c) {
  Guard g(*this);
  if (storedBytes_ == 0 || bufferCleared_) {
    if (bufferCleared_) LogError(logId_, "CircularBuffer.PeekChar nichts liefern, BufferCleared");
    ResetEventIfWanted();
    return false;
  }
  c = data_[readIndex_];
  return true;
}

void TCircularBuffer::PeekAnsiString(std::string& s, uint32_t n) {
  if (n == 0) {
    s.clear();
    return;
  }
  Guard g(*this);
  if (storedBytes_ < n || bufferCleared_) {
    s.clear();
    if (bufferCleared_)
      LogError(logId_, "CircularBuffer.PeekAnsiString nichts liefern, BufferCleared");
    ResetEventIfWanted();
    return;
  }
  s.resize(n);
  CopyOut(readIndex_, n, s.data());
}

void TCircularBuffer::ReadAnsiString(std::string& s, uint32_t n) {
  // Held over both steps, so no other reader can consume the bytes between the peek and the skip.
  Guard g(*this);
  PeekAnsiString(s, n);
  if (!s.empty()) Skip(n);
}

bool TCircularBuffer::TakeExactly(std::string& s, uint32_t n) {
  Guard g(*this);
  // Unlike ReadAnsiString, a refusal leaves s and the event as they were and logs nothing.
  if (n == 0 || storedBytes_ < n || bufferCleared_) return false;
  s.resize(n);
  CopyOut(readIndex_, n, s.data());
  return Skip(n);
}

bool TCircularBuffer::WriteLocked(std::string_view text, uint32_t pos, uint32_t len) {
  // pos counts from 1. For a text of 5 bytes, pos 3 with len 3 fits (2 + 3 = 5) and len 4 is
  // refused. The sum is made in 64 bits so that it cannot wrap. A len of 0 is valid, whatever pos
  // is.
  if (len > 0 && (pos == 0 || static_cast<uint64_t>(pos) - 1 + len > text.size())) return false;
  // A text that does not fit is refused whole, before anything is changed.
  if (static_cast<uint64_t>(storedBytes_) + len > kSize) return false;
  lastWriteTime_ = NowDateTime();
  if (len > 0) {
    const char* src = text.data() + (pos - 1);
    const uint32_t first = std::min(len, kSize - writeIndex_);
    std::memcpy(data_.data() + writeIndex_, src, first);
    if (len > first) std::memcpy(data_.data(), src + first, len - first);
  }
  writeIndex_ = (writeIndex_ + len) & kMask;
  storedBytes_ += len;
  totalWritten_ += len;
  maxStoredBytes_ = std::max(maxStoredBytes_, storedBytes_);
  if (event_) signalPending_ = true;
  return true;
}

// Writes straight to the ring, without regard to text held in pendingInsert_.
bool TCircularBuffer::WriteAnsiIntern(std::string_view text, uint32_t pos, uint32_t len) {
  Guard g(*this);
  try {
    return WriteLocked(text, pos, len);
  } catch (const std::exception& e) {
    LogException(logId_, "TCircularBuffer.WriteAnsiIntern failed", e);
    throw;
  }
}

bool TCircularBuffer::WriteAnsiString(std::string_view data, uint32_t pos, uint32_t len) {
  if (pos == 0 || len == 0) return false;
  if (static_cast<uint64_t>(pos) - 1 + len > data.size()) return false;
  Guard g(*this);
  try {
    if (pendingInsert_.empty()) return WriteLocked(data, pos, len);
    const std::string_view slice = data.substr(pos - 1, len);
    // Nothing unread is left that the held-back text could split, so it goes first.
    if (storedBytes_ == 0) {
      if (!PlacePendingInsert()) return false;
      return WriteLocked(data, pos, len);
    }
    const auto end = std::find_if(slice.begin(), slice.end(),
                                  [](char c) { return IsReportEnd(static_cast<uint8_t>(c)); });
    // The report is still unfinished, so the held-back text goes on waiting.
    if (end == slice.end()) return WriteLocked(data, pos, len);
    // Checked for all three parts at once, so that none of the writes below can fail halfway. With
    // E as a report end, "12" stored, "OKE" held back and "34E56" arriving, the ring ends up with
    // "1234EOKE56".
    if (static_cast<uint64_t>(len) + pendingInsert_.size() + storedBytes_ > kSize) return false;
    const auto head = static_cast<uint32_t>(end - slice.begin()) + 1;
    WriteLocked(data, pos, head);
    PlacePendingInsert();
    return WriteLocked(data, pos + head, len - head);
  } catch (const std::exception& e) {
    LogException(logId_, "TCircularBuffer.WriteAnsiString failed", e);
    throw;
  }
}

bool TCircularBuffer::WriteAnsiStringAll(std::string_view data) {
  // The cap keeps an oversized text too large to be accepted; a plain cast of a size above 32 bits
  // could wrap to a small length and store just a piece.
  return WriteAnsiString(data, 1, static_cast<uint32_t>(std::min<size_t>(data.size(), kSize + 1)));
}

bool TCircularBuffer::InsertAnsiString(std::string_view text) {
  Guard g(*this);
  try {
    // Held-back text counts against the space: it must fit when it is placed.
    if (static_cast<uint64_t>(storedBytes_) + pendingInsert_.size() + text.size() > kSize)
      return false;
    // In these two cases there is no report to respect, and the text goes in at once, behind any
    // held back earlier.
    const bool direct = storedBytes_ == 0 || noEOL_.load();
    if (!pendingInsert_.empty()) {
      // Answers keep their order: a new one never overtakes held-back text.
      if (!direct) {
        pendingInsert_.append(text);
        return true;
      }
      PlacePendingInsert();
    }
    if (direct) return PlaceInsert(text);
    // Newest first: the bytes behind the last report end byte, or behind the
    // last placed answer, belong to a report still being received.
    const uint32_t limit =
        static_cast<uint32_t>(std::min<uint64_t>(storedBytes_, totalWritten_ - lastInsertEnd_));
    // Counts back from the newest byte: "12E34" with E as a report end gives 2. The limit stops
    // the search at the last placed answer, which need not end in a report end byte.
    uint32_t tail = 0;
    while (tail < limit && !IsReportEnd(data_[(writeIndex_ - 1 - tail) & kMask])) ++tail;
    // No boundary is left in the ring. The reader may already have taken the start of this report,
    // so text put before the rest could land inside it.
    if (tail == storedBytes_) {
      pendingInsert_.append(text);
      return true;
    }
    if (tail == 0) return PlaceInsert(text);
    // Lift the unfinished report out, write the text, put the report back.
    std::string unfinished(tail, '\0');
    const uint32_t from = (writeIndex_ - tail) & kMask;
    CopyOut(from, tail, unfinished.data());
    writeIndex_ = from;
    storedBytes_ -= tail;
    // WriteLocked counts these bytes again when they go back; without this, the distance to
    // lastInsertEnd_ would be too large.
    totalWritten_ -= tail;
    // The space was checked at the top for everything, so neither this write nor the next can be
    // refused.
    PlaceInsert(text);
    WriteLocked(unfinished, 1, tail);
    return true;
  } catch (const std::exception& e) {
    LogException(logId_, "TCircularBuffer.InsertAnsiString failed", e);
    throw;
  }
}

bool TCircularBuffer::PlaceInsert(std::string_view text) {
  const bool ok = WriteLocked(text, 1, static_cast<uint32_t>(text.size()));
  if (ok) lastInsertEnd_ = totalWritten_;
  return ok;
}

bool TCircularBuffer::PlacePendingInsert() {
  // On a refusal the held-back text stays for a later try.
  if (!PlaceInsert(pendingInsert_)) return false;
  pendingInsert_.clear();
  return true;
}

void TCircularBuffer::Clear() {
  Guard g(*this);
  readIndex_ = 0;
  writeIndex_ = 0;
  // The flag is raised only if unread bytes were thrown away, so clearing an empty buffer does not
  // block the reader.
  if (storedBytes_ > 0) {
    bufferCleared_ = true;
    LogLine(logId_, "CircularBuffer.Clear: set BufferCleared");
  } else if (!bufferCleared_) {
    LogLine(logId_, "CircularBuffer.Clear: without set BufferCleared");
  }
  storedBytes_ = 0;
  maxStoredBytes_ = 0;
  ResetEventIfWanted();
}

void TCircularBuffer::ClearInto(std::string& dropped) {
  // One guard over copy and clear: a write in between would be wiped without appearing in dropped.
  Guard g(*this);
  dropped.resize(storedBytes_);
  CopyOut(readIndex_, storedBytes_, dropped.data());
  Clear();
}

void TCircularBuffer::SetReceivedDataIgnored() {
  Guard g(*this);
  if (!bufferCleared_) LogLine(logId_, "CircularBuffer.SetReceivedDataIgnored: set BufferCleared");
  // The stored bytes stay in the ring, unlike with Clear, but peeks and reads refuse them while
  // the flag is set.
  bufferCleared_ = true;
}

void TCircularBuffer::SetNoEOL() {
  LogLine(logId_, "CircularBuffer.SetNoEOL");
  // Atomic, so no guard is needed. From now on InsertAnsiString places text without looking for a
  // report end.
  noEOL_.store(true);
}

TDateTime TCircularBuffer::LastWriteTime() {
  Guard g(*this);
  return lastWriteTime_;
}

bool TCircularBuffer::ResetEventWhenEmpty() {
  Guard g(*this);
  return resetEventWhenEmpty_;
}

void TCircularBuffer::SetResetEventWhenEmpty(bool value) {
  Guard g(*this);
  resetEventWhenEmpty_ = value;
}

}  // namespace qmx
