#pragma once
// TLogWriter: the one thread of the program that touches log files. The
// multi-sampler hands it, under its own lock, what to do: open a file (with
// its header), write a line, close a file. The writer creates folders and
// files, writes, cuts a file back after a failed write, notices a file that
// was removed, closes and removes empty files, and tells its owner what
// became of each file. Nothing here holds a lock across file I/O, and the
// sampler never waits for the disk: the queue is bounded in bytes, and a
// line that does not fit, in the queue or in the program's budget for all
// that waits for a disk (base/disk_budget.h), is refused (the sampler
// counts it). Opens, closes and folders are never refused, and counted.
//
// Locks: lock_ (the queue) is a leaf. hookLock_ is held while the owner is
// told something (message list and loggers are taken inside it); it is never
// held together with lock_.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/hirestime.h"
#include "logging/log_file_io.h"

namespace qmx {

// A channel whose file cannot be written tries again after this pause.
inline constexpr TTicks kLogRetryMs = 1000;
// Queued bytes: a line's text plus kLogLineCost (the queue entry and the
// allocator's share). The bound holds 60 s of the heaviest load: 26 sources
// at 1 ms, one line per report with 4 channels of phase and frequency (212
// bytes), about 500 MB.
inline constexpr int64_t kLogLineCost = 112;
inline constexpr int64_t kLogQueueBytes = 26LL * 1000 * 60 * (212 + kLogLineCost);
// At the end: time to write what is queued, then time for the writer to give
// up the rest (a write under way ends first) and say so in the files.
inline constexpr int64_t kLogEndDrainMs = 2000;
inline constexpr int64_t kLogEndGraceMs = 4500;

// A new file of a channel.
struct TLogFilePlan {
  std::string Folder, BaseName, Extension;  // folder with its trailing "/"
  bool PrependDate = false;
  std::string Date;                         // "YYMMDD" of the file's first line
  std::vector<std::string> Header;          // its "#Message:   " line gets the notes
  std::string Reason;                       // why the file is started
  int64_t LinesLost = 0;                    // lines not handed over before it
  bool Announce = true;                     // "Log opened" is told

  std::string FileName(int32_t n) const;
};

enum TLogCloseKind : uint8_t { lcSilent, lcReported, lcReportedError };

// What the writer tells its owner, on the writer thread.
struct TLogWriterHooks {
  std::function<void(const std::string& file)> Opened;
  std::function<void(const std::string& file, const std::string& reason)> Closed;
  std::function<void(const std::string& file, const std::string& error)> ClosedError;
  std::function<void(const std::string& text, bool error)> Log;
  std::function<TTicks()> Ticks;  // default GetTickCountMs
};

// What the end left unwritten: the lines the files lost and did not get
// back (refused by the full queue, lost to a failing file or a removed one,
// given up at the end).
struct TLogEnd {
  int64_t Unwritten = 0;  // lines
  bool Told = true;       // every file that lost lines says so
  bool Hung = false;      // the writer was left behind in a file call
};
// "N log lines not written at the end: " and where they are told.
std::string LogEndText(const TLogEnd& end);

class TLogWriter {
 public:
  explicit TLogWriter(TLogWriterHooks hooks);
  // Ends as Finish does.
  ~TLogWriter();
  TLogWriter(const TLogWriter&) = delete;
  TLogWriter& operator=(const TLogWriter&) = delete;

  // File calls (not owned; nullptr: the real files); used by the next operation.
  void SetFileIO(TLogFileIO* io);
  // Tests: a smaller queue.
  void SetQueueBytes(int64_t bytes);
  int64_t QueueBytes() const;
  int64_t QueuedBytes() const;

  int32_t NewChannel();
  void Open(int32_t channel, std::shared_ptr<const TLogFilePlan> plan);
  // A line without its line end; timeLength: the length of its time text,
  // which a note written before it repeats. False: no room, not queued.
  bool Line(int32_t channel, std::string text, size_t timeLength, bool data);
  // reset: the channel forgets its failures (a definition switched off or
  // replaced); the lines it lost, with linesLost more its owner could not
  // hand over, are noted in the file before it is closed, or else counted
  // at the end. dropHeaderOnly: a file without a data line is removed.
  void Close(int32_t channel, TLogCloseKind kind, std::string reason, bool reset = false, bool dropHeaderOnly = false,
             int64_t linesLost = 0);
  void Forget(int32_t channel);
  // The channel's last work at the end: linesLost lines its owner could not
  // hand over; they and those the channel lost before are noted in its file
  // ("# # N lines not written at the end #") and counted in Finish's answer;
  // the file is closed.
  void End(int32_t channel, int64_t linesLost);
  // Makes a folder with its missing parents.
  void MakeFolder(std::string folder);

  // Waits until everything queued before the call is done; false at the time-out.
  bool Flush(int64_t timeoutMs = 60'000);
  // The channel's open file (empty when none).
  std::string FileName(int32_t channel) const;

  // The time of a wait, asked when the wait begins.
  using TWaitMs = std::function<int64_t()>;
  // The end: what is queued gets drainMs; then the rest is given up, each
  // file that loses lines gets a note, and the writer has graceMs to get
  // there, asked once the drain's wait is over. A writer that hangs in a
  // file call is left behind.
  TLogEnd Finish(const TWaitMs& drainMs, const TWaitMs& graceMs);
  TLogEnd Finish(int64_t drainMs = kLogEndDrainMs, int64_t graceMs = kLogEndGraceMs);
  // The data lines handed over and not written yet (queued, under way, or
  // lost and not noted in a file): what the end loses if the writer hangs
  // now. Reads atomics only.
  int64_t LinesNotWritten() const;
  // The same, for a reader that may outlive the writer (the end's line).
  std::function<int64_t()> LinesNotWrittenCount() const;

 private:
  struct TOp;
  struct TState;

  static void Run(std::shared_ptr<TState> st);
  // The data lines an operation stands for.
  static int64_t LinesOf(const TOp& op);
  void Push(TOp&& op);

  std::shared_ptr<TState> state_;
  std::thread thread_;
  int32_t nextChannel_ = 0;
  bool finished_ = false;
};

}  // namespace qmx
