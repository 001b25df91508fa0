#pragma once
// The loggers' shared types: the callers' side, the queue, the writer's file
// side and the folders' bound each live in a file of their own.
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "base/hirestime.h"
#include "base/logger.h"
#include "base/logger_file_io.h"

namespace qmx::logger_detail {

inline constexpr std::string_view kCrLf = "\r\n";
inline constexpr size_t kTextColumn = 30;  // text starts in column 31

using TPieces = std::span<const std::string_view>;

// When a line was logged: system clock milliseconds (local time is worked
// out only when the line is laid out), or the test source's time.
struct TStamp {
  int64_t UtcMs = 0;
  TDateTime Injected = 0;
  friend bool operator==(const TStamp&, const TStamp&) = default;

  static TStamp Now() {
    if (HasNowDateTimeSource()) return {0, NowDateTime()};
    using namespace std::chrono;
    return {duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(), 0};
  }
  TDateTime Local() const {
    if (UtcMs == 0) return Injected;
    return LocalDateTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(UtcMs)));
  }
};

// Time and thread of a line and whether their columns are filled (only
// when they changed since the logger's line before).
struct TColumns {
  TStamp Stamp;
  uint64_t ThreadId = 0;
  bool ShowTime = false;
  bool ShowThread = false;
};

// A history line kept unformatted: the columns are laid out only when an
// exception log is written. The ring's slots lie one after the other and
// hold a usual line's text in place, so storing a line writes memory next
// to the line before and allocates nothing; a longer text goes to Long,
// which keeps its capacity.
struct THistoryEntry {
  static constexpr size_t kInline = 216;
  static_assert(kInline >= kLogRecordTextSize);
  TColumns Columns;
  size_t Size = 0;
  char Inline[kInline];
  std::string Long;
  // A record: its format (a literal) and values; the texts among them lie
  // in Inline. Laid out only when shown.
  struct TArg {
    TLogRecordArg::TKind Kind;
    uint8_t Offset;  // a text's place in Inline
    uint8_t Size;
    union {
      int64_t I;
      uint64_t U;
      double D;
      bool B;
      char C;
    };
  };
  std::string_view Format;
  uint8_t ArgCount = 0;
  TArg Args[kLogRecordArgs];

  void AssignRecord(std::string_view format, std::initializer_list<TLogRecordArg> args);
  // The line's text; a record's is laid out into out.
  std::string_view Text(std::string& out) const;

  void Assign(TPieces pieces) {
    Format = {};
    size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    Size = size;
    if (size <= kInline) {
      char* out = Inline;
      for (const std::string_view piece : pieces) out = std::copy(piece.begin(), piece.end(), out);
      return;
    }
    Long.clear();
    for (const std::string_view piece : pieces) Long.append(piece);
  }
  std::string_view Text() const { return Size <= kInline ? std::string_view(Inline, Size) : std::string_view(Long); }
};

// The create-new files of one folder: those closed, oldest first, and those
// open, with their total. Total is kept as lines are written, so the bound
// is checked without looking at the folder. The writer thread's alone.
struct TFolder {
  struct TClosed {
    std::string Name;
    uint64_t Size;
  };
  std::string Path;  // "" or ending in "/"
  std::set<std::string> Known;  // names in Closed or open
  std::deque<TClosed> Closed;
  std::vector<struct TLogger*> Open;
  uint64_t Total = 0;
  // Times the writer made the folder again: a file opened before the last
  // one was removed with the folder, which was told already.
  uint64_t Made = 0;
  bool Used = false;  // a file was opened in it
};

// What the writer works on: the time, thread and ticks of the call that
// handed the work over. Lines and the file names and texts they cause carry
// the caller's time, not the writer's.
struct TCallStamp {
  TStamp Stamp;
  uint64_t ThreadId = 0;
  TTicks Ticks = 0;

  static TCallStamp Now();
};

// A logger's file as the writer thread keeps it; nothing else touches it.
struct TFileSide {
  int Fd = -1;
  std::string FileName;        // requested
  std::string ActualFileName;  // opened
  TLogMode Mode = logUnlimited;
  uint32_t SizeLimit = 0;
  uint64_t Gen = 0;  // the request that opened the file
  bool LineComplete = true;
  bool InSizeCheck = false;
  uint64_t LastThreadId = 0;
  TStamp LastTime;
  std::string LastError;
  // After a write error: the file is tried again on a line at most once a
  // second (NextRetry, ticks) until it can be written.
  bool RetryPending = false;
  TTicks NextRetry = 0;
  uint64_t LinesLost = 0;  // lines not written while retrying
  // A create-new file is counted in its folder's total while open.
  TFolder* Folder = nullptr;
  uint64_t FileBytes = 0;  // bytes written to the open file
  int64_t Pos = -1;        // the write position; -1 when the file has none
  // The folder is over its bound: this file begins a new one.
  bool RollRequested = false;
  std::string FileLine;  // reused for each line written to the file
  // Lines laid out but not yet written: consecutive lines of one logger go
  // to the file in one write call. Counted in the sizes already.
  std::string Pending;
  uint64_t PendingLines = 0;
  TCallStamp Call;       // of the work under way
  // What the write call under way is to write (its memory is the writer's):
  // written by the crash thread when the writer faults in that call.
  std::string_view InFlight;
  // The open file was removed: the lines written since are counted and the
  // file is made again once the current work is done. The link count is
  // looked at after every write, so the count holds the lines that went
  // into the removed file.
  bool Removed = false;
  uint64_t RemovedLines = 0;
  std::string RemovedName;
  uint64_t FolderMade = 0;         // its folder's Made when the file was opened
  uint64_t RemovedFolderMade = 0;  // the removed file's
};

struct TLogger {
  explicit TLogger(int32_t id) : ID(id) {}

  const int32_t ID;
  // The callers' side, under Lock. Never held across a file call: the writer
  // takes it only to publish what became of the file.
  std::mutex Lock;
  std::string FileName;        // requested
  std::string ActualFileName;  // the name opened (or being opened)
  std::string LastError;
  uint32_t SizeLimit = 0;
  TLogMode Mode = logUnlimited;
  bool ReopenNeeded = false;
  bool FileOn = false;    // the file takes lines (open or being opened)
  bool Retrying = false;  // the writer tries the file again after a write error
  uint64_t Gen = 0;       // file requests so far
  uint64_t Dropped = 0;   // lines the full queue refused since the last handed over
  uint64_t LastSeq = 0;   // number of the last work handed over
  std::vector<THistoryEntry> History;  // sized on first use
  int32_t HistoryPos = 0;
  bool HistoryFull = false;
  bool HistoryEnabled = false;
  uint64_t HistoryThreadId = 0;  // columns of the history's lines
  TStamp HistoryTime;
  std::string ExceptionFolder;
  bool Finalized = false;
  // Whether lines go anywhere (file, retry or history); read without the lock.
  std::atomic<bool> Active{false};
  // Whether the file takes lines; read without the lock.
  std::atomic<bool> Writing{false};

  TFileSide W;  // the writer thread's
};

inline constexpr TTicks kRetryIntervalMs = 1000;

inline constexpr int32_t kMaxLoggers = 1 << 16;

// One piece of work for the writer thread.
struct TOp {
  enum TKind : uint8_t { opLine, opPart, opEndLine, opOpen, opFolder, opException, opFinal };
  TKind Kind = opLine;
  TLogger* L = nullptr;
  TCallStamp Call;
  uint64_t Dropped = 0;  // lines refused before this one, to be noted first
  uint64_t Gen = 0;
  TLogMode Mode = logUnlimited;
  uint32_t SizeLimit = 0;
  int64_t Cost = 0;
  std::string Text;  // line, requested name, folder, exception log name
  std::string Data;  // exception log content
};

static_assert(sizeof(TOp) <= kLoggerOpCost);

// Loggers are found without a lock: a slot is written once, before the count
// that makes it visible, and a logger is never freed.
struct Facility {
  std::mutex CreateLock;
  std::unique_ptr<std::atomic<TLogger*>[]> Slots{new std::atomic<TLogger*>[kMaxLoggers]{}};
  std::atomic<int32_t> Count{0};
  std::atomic<bool> Finalized{false};
  std::atomic<bool> HasThreadIdSource{false};
  std::mutex ThreadIdLock;
  std::function<uint64_t()> ThreadIdSource;
  std::atomic<uint64_t> FormattedLines{0};
  std::atomic<uint64_t> UnwrittenTexts{0};
  std::atomic<uint64_t> DroppedLines{0};
  // Lines lost while a file was tried again that no file tells (the file
  // was closed or replaced before it could be written again); the writer's.
  std::atomic<uint64_t> UntoldLost{0};
  std::atomic<uint64_t> TotalLimit{kDefaultLogTotalLimit};
  std::atomic<bool> HasWriteLayer{false};
  std::mutex WriteLayerLock;
  TLogWriteLayer WriteLayer;
  std::atomic<TLoggerFileIO*> Io{nullptr};

  // The queue to the writer thread: QueueLock is a leaf, taken under a
  // logger's Lock to hand over and by the writer around a queue step.
  std::mutex QueueLock;
  // Made anew in a forked child, whose waiters are gone.
  std::condition_variable* const Work = new std::condition_variable;
  std::condition_variable* const Progress = new std::condition_variable;
  std::deque<TOp> Queue;
  int64_t Bytes = 0;
  int64_t Bound = kLoggerQueueBytes;
  uint64_t Queued = 0;  // pieces of work handed over so far
  uint64_t Done = 0;    // and done
  bool Running = false;
  // The writer thread's kernel id, so that the crash path knows a fault of
  // its own.
  std::atomic<int> WriterTid{0};
  // Lines handed over and not yet written or counted as lost (a line that
  // waits to be written with the next ones is not yet written), less
  // WriterSettled (UnsettledLines). Lines lost while a file is tried again
  // stay unsettled until a file or the end tells them.
  std::atomic<uint64_t> Unsettled{0};
  // The lines the writer thread settled: it alone stores it, one store a
  // settle, so that a crash on that thread finds each settle done or not.
  std::atomic<uint64_t> WriterSettled{0};
  // The lines waiting to be written that the writer writes now (its own):
  // once the write is done, WriterSettled becomes FlushTarget. A crash on
  // the writer thread writes them when it was not.
  std::atomic<TLogger*> FlushLogger{nullptr};
  std::string_view FlushData;
  uint64_t FlushTarget = 0;
  // The writer is in a piece of work (a crash's count waits for its end).
  std::atomic<bool> WriterBusy{false};
  // Lines the queue refused (full, or the writer given up) that no later
  // work carries yet.
  std::atomic<uint64_t> Refused{0};
  uint64_t Deferred = 0;  // the writer's: lines put to wait so far
  uint64_t Kept = 0;      // the writer's: lines of work kept as lost so far
  // A forked child starts no thread: what it hands over is written when it
  // waits for it (LogFlush, an exception log, the end).
  bool ForkedChild = false;
  bool Abandoned = false;  // the end gave the writer up
  uint64_t Stuck = 0;      // work not done within a bounded wait: later ones do not wait
  int64_t ExceptionWaitMs = kLoggerExceptionWaitMs;

  // The writer thread's alone: create-new files by folder, and idle files
  // that begin a new one once the current work is done.
  std::map<std::string, std::unique_ptr<TFolder>> Folders;
  std::vector<TLogger*> PendingRolls;
  TLogger* PendingLogger = nullptr;  // the one whose lines wait in Pending
  std::vector<TLogger*> RemovedLoggers;  // files found removed, made again after the work
  // The work the writer took off the queue (here, not on its stack, so that
  // a forked child still owns its memory).
  std::deque<TOp> Batch;
  // The piece of work in the writer's hands, taken off Batch (whose slot
  // is left without a logger, so a crash never lays it out): a crash on
  // the writer thread before its work began (in the free of the queue's
  // memory) writes it; once begun, its lines are written by the write
  // under way or counted.
  enum TCurrentState : int { csNone, csTaken, csDoing };
  TOp Current;
  std::atomic<int> CurrentState{csNone};
  // Told to the user (a removed file or folder made again), under NoticeLock.
  std::mutex NoticeLock;
  TLogNotice Notice;
  int32_t NoticeFirstId = 0;
};

// The callers' side (logger.cpp).
Facility& TheFacility();
TLogger* Find(int32_t id);
uint64_t CurrentThreadId();
TLoggerFileIO& Io();
void UpdateActive(TLogger& l);
std::string DateTimeText(TDateTime t);
std::string FileStamp(TDateTime t);
bool FileExists(const std::string& name);
void NextColumns(TStamp& lastTime, uint64_t& lastThread, const TStamp& stamp, uint64_t threadId, TColumns& c);
void AppendLayout(std::string& out, const TColumns& c, TPieces pieces, bool withLineEnd);
size_t ExtensionAt(const std::string& fileName);
std::string StampedName(const std::string& fileName, TLogMode mode, const TStamp& stamp);

uint64_t HandOverException(int32_t id, std::string_view text, std::string_view exceptionClass,
                           std::string_view message);

// The history (logger_history.cpp).
void StoreHistory(TLogger& l, const TStamp& stamp, uint64_t threadId, TPieces pieces);
void StoreRecord(TLogger& l, const TStamp& stamp, uint64_t threadId, std::string_view format,
                 std::initializer_list<TLogRecordArg> args);

// The queue and the writer thread (logger_queue.cpp).
uint64_t LinesOf(const TOp& op);
uint64_t Push(TOp&& op, bool bounded);
void Uncharge(Facility& f, int64_t cost);
void PushLine(TLogger& l, TOp&& op);
bool WaitDone(uint64_t seq, int64_t timeoutMs);
void WaitBounded(uint64_t seq, int64_t timeoutMs);

// Lines written or counted as lost: no longer handed over.
void Settle(uint64_t lines);
// Lines handed over and not settled; TakeUnsettled takes them (the end).
uint64_t UnsettledLines();
uint64_t TakeUnsettled();
// The calling thread is the writer: its settles are single stores.
void BecomeWriter();
bool OnWriterThread();
// The writer's piece of work begins (once a crash is telling its count, it
// first waits for the process's end) and ends (crash side, logger_crash.cpp).
void WriterStepBegins(Facility& f);
void WriterStepEnds(Facility& f);
// Does one piece of work and settles its lines that do not wait.
void DoSettled(TOp& op);

// The writer's file side (logger_file.cpp).
void Do(TOp& op);
void RollPending(const TCallStamp& call);
// A removed file made again, when one was found removed.
void ReopenRemoved(TLogger& l);
void ReopenRemovedPending(const TCallStamp& call);
// Tells the user (the notice hook), on the writer thread.
void Tell(const TLogger& l, const std::string& text);
void FlushPendingLogger();
// Line ends (CR LF) in data.
uint64_t LineEnds(std::string_view data);
void SizeCheck(TLogger& l);

// The folders' bound (logger_folder.cpp).
// Folder, base and extension of a create-new logger's requested name.
struct TPattern {
  std::string Path;  // "" or ending in "/"
  std::string Base;
  std::string Ext;
};
TPattern PatternOf(const std::string& fileName);
TFolder& FolderOf(const std::string& path);
uint64_t RollSize(const TLogger& l);
void RegisterCreateNew(TLogger& l);
bool KeepFolderBound(TLogger& l);

}  // namespace qmx::logger_detail
