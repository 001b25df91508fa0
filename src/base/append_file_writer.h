#pragma once
// TAppendFileWriter: appends to one open data file on a thread of its own,
// so that the threads that produce the data (the report thread, a device's
// reader thread) never wait on the disk. The file is opened by the owner,
// as before; writes, the cut-back after a failed write and the close are
// the writer's. The queue is bounded in bytes: an entry (one text line or
// one block of received bytes) that does not fit is dropped whole and
// counted, and the count is told once writing goes on (or at the close).
// Each entry also takes room in the program's budget for everything queued
// for a disk (base/disk_budget.h); one without room there is dropped too.
// A failed write is told once per run of failures.
//
// What the user is told goes to a TAppendFileNotices box of the owner,
// which hands it on its own route (the source's next poll).
//
// Locks: the queue lock and the notice box's lock are leaves; no lock is
// held across a file call.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qmx {

// The file calls of the writer, so that tests can make them slow, hang or
// fail. Each returns as the system call does (-1 with errno set on failure).
class TAppendFileLayer {
 public:
  virtual ~TAppendFileLayer() = default;
  virtual ssize_t Write(const std::string& name, int fd, const void* data, size_t size);
  // The file's size (lseek to its end); -1 on failure.
  virtual int64_t Size(const std::string& name, int fd);
  virtual int Truncate(const std::string& name, int fd, int64_t size);
  virtual int Close(const std::string& name, std::FILE* file);
};
// The layer in use (never null). SetAppendFileLayer(nullptr) restores the
// system's; queueBytes above 0 replaces the bounds of writers made after it.
TAppendFileLayer& AppendFileLayer();
void SetAppendFileLayer(TAppendFileLayer* layer, int64_t queueBytes = 0);

// Writer threads still running (a close under way, a hanging write).
int32_t AppendFileWritersRunning();
// Waits until no writer thread runs; false at the time-out.
bool WaitAppendFileWritersEnded(int64_t timeoutMs);
// The most bytes any writer's queue held so far.
int64_t AppendFileQueueHighWater();

// The queue's cost of an entry besides its bytes (the entry, its string and
// the allocator's share).
inline constexpr int64_t kAppendEntryCost = 96;
// Binary data: the heaviest stream is a counter at its 1 ms gate with 24
// channels, at most 208 bytes per report (an ESP frame), plus a 32-byte
// block header per block in a raw recording, one block per ms at most:
// 60 s x 1000 x (240 + 96) = 20.2 MB.
inline constexpr int64_t kBinaryDataQueueBytes = 24LL * 1024 * 1024;
// Report lines: one per report at 1 ms; a line of 24 channels is at most
// about 700 characters: 60 s x 1000 x (700 + 2 + 96) = 47.9 MB.
inline constexpr int64_t kReportDataQueueBytes = 48LL * 1024 * 1024;
// A stop off the window thread waits this long for the close; the window
// thread does not wait.
inline constexpr int64_t kAppendCloseWaitMs = 2000;
// How long a stop waits for its close: kAppendCloseWaitMs, or not at all on
// the window thread and at the program's end (which waits for every writer
// at once, within its deadline).
int64_t AppendCloseWaitMs();

// The entries of one data file lost and not yet told to the user.
struct TAppendFileUntold {
  std::atomic<int64_t> Units{0};
};

// What the writers of one owner tell the user, taken by the owner. A notice
// that counts lost entries tells them once it is taken.
class TAppendFileNotices {
 public:
  void Add(std::string text, std::shared_ptr<TAppendFileUntold> untold = nullptr, int64_t units = 0);
  // The oldest notice; empty when none.
  std::string Take();
  bool Empty() const { return count_.load(std::memory_order_acquire) == 0; }

 private:
  struct TNotice {
    std::string Text;
    std::shared_ptr<TAppendFileUntold> Untold;
    int64_t Units = 0;
  };
  mutable std::mutex lock_;
  std::deque<TNotice> list_;
  std::atomic<int32_t> count_{0};
};

class TAppendFileWriter {
 public:
  enum TUnit : uint8_t { auLines, auBlocks };
  // file: opened for appending by the caller; the writer owns it from here.
  // what: the file's kind in messages ("Report data file").
  TAppendFileWriter(std::FILE* file, std::string name, std::string what, TUnit unit, int32_t logId,
                    int64_t queueBytes, std::shared_ptr<TAppendFileNotices> notices);
  // Hands the close over without waiting.
  ~TAppendFileWriter();
  TAppendFileWriter(const TAppendFileWriter&) = delete;
  TAppendFileWriter& operator=(const TAppendFileWriter&) = delete;

  // Queues data + end as one entry. False when it did not fit (dropped and
  // counted) or the writer is closing.
  bool Append(std::string_view data, std::string_view end = {});
  // What is queued is written, then the file is closed. Waits up to waitMs
  // for that (0: not at all); true when the file was closed in time.
  bool Close(int64_t waitMs);
  // Waits until what was queued before the call is written; false at the time-out.
  bool Flush(int64_t timeoutMs);

  const std::string& FileName() const { return name_; }
  int64_t QueueBytes() const;
  int64_t QueuedBytes() const;
  // Entries dropped for want of room, and those lost to failed writes.
  int64_t Dropped() const;
  int64_t Failed() const;

  // The queue and what the writer thread shares (kept for the end's count).
  struct TState;

 private:
  static void Run(std::shared_ptr<TState> st);
  static void QueueDropNote(TState& st);

  const std::string name_;
  std::shared_ptr<TState> state_;
};

// A data file's entries lost (dropped for want of room, lost to failed
// writes, left queued by a writer that hangs) that no notice taken told.
struct TAppendFileLoss {
  std::string What, Name;
  TAppendFileWriter::TUnit Unit = TAppendFileWriter::auLines;
  int64_t Units = 0;
  bool Dropped = false;  // some for want of room
  bool Failed = false;   // some to write errors
  bool Hung = false;     // the writer hangs in a file call
};
// Every data file's losses not told so far, one per file (the end, after
// the writers were waited for).
std::vector<TAppendFileLoss> AppendFileLossesUntold();
// "qmx: Report data file NAME: 3 lines not written: the disk did not keep up"
std::string AppendFileLossText(const TAppendFileLoss& loss);

}  // namespace qmx
