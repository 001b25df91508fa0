#pragma once
// Fixed 1 MiB byte ring between a transport's reader thread and the report
// reader. Writes are all-or-nothing and signal the owner's event; a command
// answer can be inserted behind the last complete report.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/datetime.h"

namespace qmx {

class TZT_Event;

class TCircularBuffer {
 public:
  static constexpr uint32_t kSize = 1u << 20;
  static constexpr uint32_t kMask = kSize - 1;
  // Bytes that end a report frame in the transports' streams.
  static constexpr uint8_t kReportEnd1 = 0xBD;
  static constexpr uint8_t kReportEnd2 = 0xBF;

  // The event is not owned and may be null. The object holds its storage
  // (1 MiB): create it on the heap.
  TCircularBuffer(int32_t logId, TZT_Event* event, bool withLock);
  ~TCircularBuffer();
  TCircularBuffer(const TCircularBuffer&) = delete;
  TCircularBuffer& operator=(const TCircularBuffer&) = delete;

  uint32_t FreeSpace();
  uint32_t Count();
  uint32_t MaxCount();
  void GetCountAndMax(uint32_t& count, uint32_t& max);
  // Returns the buffer-cleared flag and lowers it.
  bool TakeBufferCleared();

  // Re-entrant; nothing when the buffer was created without a lock.
  void Lock();
  void Unlock();

  // Drops n bytes from the read side; False (nothing dropped) when fewer are stored.
  bool Skip(uint32_t n);
  bool PeekChar(uint8_t& c);
  // The n oldest bytes, or empty when fewer are stored or the buffer was cleared.
  void PeekAnsiString(std::string& s, uint32_t n);
  // As PeekAnsiString, then removes what it delivered.
  void ReadAnsiString(std::string& s, uint32_t n);
  // Takes exactly n bytes out when they are there and the buffer was not
  // cleared; otherwise false, with nothing changed or logged.
  bool TakeExactly(std::string& s, uint32_t n);

  // Positions are 1-based. A range outside text is refused like a full buffer.
  bool WriteAnsiIntern(std::string_view text, uint32_t pos, uint32_t len);
  bool WriteAnsiString(std::string_view data, uint32_t pos, uint32_t len);
  bool WriteAnsiStringAll(std::string_view data);
  bool InsertAnsiString(std::string_view text);

  void Clear();
  // As Clear, handing the bytes that were stored to the caller.
  void ClearInto(std::string& dropped);
  void SetReceivedDataIgnored();
  void SetNoEOL();

  int32_t LogId() const { return logId_; }
  TDateTime LastWriteTime();
  bool ResetEventWhenEmpty();
  void SetResetEventWhenEmpty(bool value);
  bool NoEOL() const { return noEOL_.load(); }

 private:
  class Guard;

  bool WriteLocked(std::string_view text, uint32_t pos, uint32_t len);
  bool PlaceInsert(std::string_view text);
  bool PlacePendingInsert();
  void ResetEventIfWanted();
  void CopyOut(uint32_t from, uint32_t n, char* dest) const;

  const int32_t logId_;
  TZT_Event* const event_;
  std::unique_ptr<std::recursive_mutex> lock_;

  // Written under the lock; read without it by TakeBufferCleared.
  std::atomic<bool> bufferCleared_{false};
  // A write under the current lock signals the event when the lock is let go.
  bool signalPending_ = false;
  uint32_t readIndex_ = 0;
  uint32_t writeIndex_ = 0;
  std::atomic<bool> noEOL_{false};
  std::string pendingInsert_;
  uint32_t storedBytes_ = 0;
  uint32_t maxStoredBytes_ = 0;
  uint64_t totalWritten_ = 0;   // stream position of the next byte written
  uint64_t lastInsertEnd_ = 0;  // stream position just behind the last placed answer
  TDateTime lastWriteTime_ = 0.0;
  bool resetEventWhenEmpty_ = true;
  std::array<uint8_t, kSize> data_;
};

}  // namespace qmx
