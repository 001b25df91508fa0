#include "base/logger.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <fmt/args.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/datetime.h"
#include "base/hirestime.h"
#include "base/logger_file_io.h"
#include "base/utils.h"
#include "base/window_thread.h"

namespace qmx {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr size_t kTextColumn = 30;  // text starts in column 31
const std::string kStars(57, '*');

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

  void AssignRecord(std::string_view format, std::initializer_list<TLogRecordArg> args) {
    static_assert(kLogRecordTextSize < 256);
    Format = format;
    ArgCount = 0;
    size_t used = 0;
    for (const TLogRecordArg& a : args) {
      if (ArgCount == kLogRecordArgs) break;
      TArg& to = Args[ArgCount++];
      to.Kind = a.Kind;
      to.U = a.U;
      if (a.Kind == TLogRecordArg::Text) {
        const size_t n = std::min(a.S.size(), kLogRecordTextSize - used);
        std::copy_n(a.S.data(), n, Inline + used);
        to.Offset = static_cast<uint8_t>(used);
        to.Size = static_cast<uint8_t>(n);
        used += n;
      }
    }
  }

  // The line's text; a record's is laid out into out.
  std::string_view Text(std::string& out) const {
    if (Format.empty()) return Text();
    fmt::dynamic_format_arg_store<fmt::format_context> store;
    for (uint8_t i = 0; i < ArgCount; ++i) {
      const TArg& a = Args[i];
      switch (a.Kind) {
        case TLogRecordArg::Signed: store.push_back(a.I); break;
        case TLogRecordArg::Unsigned: store.push_back(a.U); break;
        case TLogRecordArg::Real: store.push_back(a.D); break;
        case TLogRecordArg::Flag: store.push_back(a.B); break;
        case TLogRecordArg::Char: store.push_back(a.C); break;
        case TLogRecordArg::Text: store.push_back(std::string_view(Inline + a.Offset, a.Size)); break;
      }
    }
    try {
      out = fmt::vformat(Format, store);
    } catch (const std::exception& e) {
      out = fmt::format("{} ({})", Format, e.what());
    }
    return out;
  }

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

constexpr TTicks kRetryIntervalMs = 1000;

constexpr int32_t kMaxLoggers = 1 << 16;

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
  uint64_t LinesPending = 0;  // lines handed over and not yet done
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
  // The work the writer took off the queue (here, not on its stack, so that
  // a forked child still owns its memory).
  std::deque<TOp> Batch;
};

// Never freed, so that logging stays harmless during and after static
// destruction, and a writer left behind at the end finds its state.
Facility& TheFacility() {
  static Facility* f = new Facility;
  return *f;
}

// Runs FinalizeLoggers when the process ends normally.
struct FinalizeAtExit {
  ~FinalizeAtExit() { FinalizeLoggers(); }
} g_finalizeAtExit;

TLogger* Find(int32_t id) {
  Facility& f = TheFacility();
  if (id < 0 || id >= f.Count.load(std::memory_order_acquire)) return nullptr;
  return f.Slots[static_cast<size_t>(id)].load(std::memory_order_acquire);
}

uint64_t CurrentThreadId() {
  Facility& f = TheFacility();
  if (f.HasThreadIdSource.load(std::memory_order_relaxed)) {
    std::lock_guard g(f.ThreadIdLock);
    if (f.ThreadIdSource) return f.ThreadIdSource();
  }
  thread_local const uint64_t tid = static_cast<uint64_t>(::gettid());
  return tid;
}

TCallStamp TCallStamp::Now() { return {TStamp::Now(), CurrentThreadId(), GetTickCountMs()}; }

TLoggerFileIO& Io() {
  TLoggerFileIO* io = TheFacility().Io.load(std::memory_order_acquire);
  return io != nullptr ? *io : PosixLoggerFileIO();
}

// Under the logger's Lock.
void UpdateActive(TLogger& l) {
  l.Writing.store(l.FileOn, std::memory_order_relaxed);
  l.Active.store(l.FileOn || l.Retrying || l.HistoryEnabled, std::memory_order_relaxed);
}

std::string DateTimeText(TDateTime t) {
  const DateTimeParts p = DecodeDateTime(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour, p.minute,
                     p.second);
}

std::string FileStamp(TDateTime t) {
  const DateTimeParts p = DecodeDateTime(t);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", p.year, p.month, p.day, p.hour, p.minute, p.second);
}

bool FileExists(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

// Decides the columns of a line of the given time and thread against the
// line before it (lastTime, lastThread), written field by field into their
// place (a ring slot or the caller's).
void NextColumns(TStamp& lastTime, uint64_t& lastThread, const TStamp& stamp, uint64_t threadId, TColumns& c) {
  c.Stamp = stamp;
  c.ThreadId = threadId;
  c.ShowTime = stamp != lastTime;
  c.ShowThread = threadId != lastThread;
  lastTime = stamp;
  lastThread = threadId;
}

void AppendLayout(std::string& out, const TColumns& c, TPieces pieces, bool withLineEnd) {
  TheFacility().FormattedLines.fetch_add(1, std::memory_order_relaxed);
  const size_t start = out.size();
  out.append(kTextColumn, ' ');
  char* line = out.data() + start;
  if (c.ShowTime) {
    const DateTimeParts p = DecodeDateTime(c.Stamp.Local());
    fmt::format_to_n(line, 12, "{:02}:{:02}:{:02}.{:03}", p.hour, p.minute, p.second, p.millisecond);
  }
  if (c.ShowThread) fmt::format_to_n(line + 13, 16, "{:016X}", c.ThreadId);
  for (const std::string_view piece : pieces) out.append(piece);
  if (withLineEnd) out.append(kCrLf);
}

// ---- The callers' side ------------------------------------------------------------------------------

void StoreHistory(TLogger& l, const TStamp& stamp, uint64_t threadId, TPieces pieces) {
  if (l.History.empty()) l.History.resize(kLogHistorySize);
  THistoryEntry& e = l.History[static_cast<size_t>(l.HistoryPos)];
  NextColumns(l.HistoryTime, l.HistoryThreadId, stamp, threadId, e.Columns);
  e.Assign(pieces);
  if (++l.HistoryPos >= kLogHistorySize) {
    l.HistoryPos = 0;
    l.HistoryFull = true;
  }
}

// A record kept in the ring as its format and values.
void StoreRecord(TLogger& l, const TStamp& stamp, uint64_t threadId, std::string_view format,
                 std::initializer_list<TLogRecordArg> args) {
  if (l.History.empty()) l.History.resize(kLogHistorySize);
  THistoryEntry& e = l.History[static_cast<size_t>(l.HistoryPos)];
  NextColumns(l.HistoryTime, l.HistoryThreadId, stamp, threadId, e.Columns);
  e.AssignRecord(format, args);
  if (++l.HistoryPos >= kLogHistorySize) {
    l.HistoryPos = 0;
    l.HistoryFull = true;
  }
}

void StartWriter(Facility& f);

// Hands work to the writer; bounded work finds no room beyond the bound.
// Under the logger's Lock (if any). Answers the work's number, 0 when refused.
uint64_t LinesOf(const TOp& op) {
  return op.Dropped + (op.Kind == TOp::opLine || op.Kind == TOp::opPart ? 1 : 0);
}

uint64_t Push(TOp&& op, bool bounded) {
  Facility& f = TheFacility();
  op.Cost = kLoggerOpCost + static_cast<int64_t>(op.Text.size() + op.Data.size());
  TLogger* const owner = op.L;
  std::unique_lock q(f.QueueLock);
  if (f.Abandoned || (bounded && f.Bytes + op.Cost > f.Bound)) return 0;
  f.Bytes += op.Cost;
  f.LinesPending += LinesOf(op);
  const uint64_t seq = ++f.Queued;
  if (owner != nullptr) owner->LastSeq = seq;  // under its lock
  f.Queue.push_back(std::move(op));
  if (!f.Running && !f.ForkedChild) StartWriter(f);
  q.unlock();
  f.Work->notify_one();
  return seq;
}

// A line for the file, under the logger's Lock; a line the full queue
// refuses is counted and noted with the next one handed over.
void PushLine(TLogger& l, TOp&& op) {
  op.L = &l;
  op.Dropped = l.Dropped;
  if (Push(std::move(op), true) != 0) {
    l.Dropped = 0;
  } else {
    ++l.Dropped;
    TheFacility().DroppedLines.fetch_add(1, std::memory_order_relaxed);
  }
}

std::string JoinPieces(TPieces pieces) {
  size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view piece : pieces) text.append(piece);
  return text;
}

// A complete line: to the writer while the file takes lines (or is being
// tried again), to the history while it does not.
void FrontLine(TLogger& l, const TCallStamp& call, TPieces pieces) {
  if (l.FileOn || l.Retrying) {
    TOp op;
    op.Kind = TOp::opLine;
    op.Call = call;
    op.Text = JoinPieces(pieces);
    PushLine(l, std::move(op));
  }
  if (!l.FileOn && l.HistoryEnabled) StoreHistory(l, call.Stamp, call.ThreadId, pieces);
}

// In create-new mode the name carries a time stamp: the time of the request.
// Where the extension of a file name begins (its size when it has none).
size_t ExtensionAt(const std::string& fileName) {
  const size_t slash = fileName.rfind('/');
  const size_t dot = fileName.rfind('.');
  return dot == std::string::npos || (slash != std::string::npos && dot < slash) ? fileName.size() : dot;
}

std::string StampedName(const std::string& fileName, TLogMode mode, const TStamp& stamp) {
  if (mode != logCreateNew) return fileName;
  const size_t dot = ExtensionAt(fileName);
  return fileName.substr(0, dot) + "_" + FileStamp(stamp.Local()) + fileName.substr(dot);
}

// ---- The writer thread's side -----------------------------------------------------------------------

// What became of the file, told to the callers' side; only for the latest
// request, a later one shows its own.
template <typename F>
void Publish(TLogger& l, F&& f) {
  std::lock_guard own(l.Lock);
  if (l.W.Gen != l.Gen || l.Finalized) return;
  f();
  UpdateActive(l);
}

void PublishOpened(TLogger& l) {
  const std::string name = l.W.ActualFileName;
  Publish(l, [&] {
    l.ActualFileName = name;
    l.LastError.clear();
    l.FileOn = true;
    l.Retrying = false;
  });
}

void PublishOpenFailed(TLogger& l) {
  const std::string error = l.W.LastError;
  Publish(l, [&] {
    l.LastError = error;
    l.FileName.clear();
    l.ActualFileName.clear();
    l.FileOn = false;
    l.Retrying = false;
  });
}

void PublishFailing(TLogger& l) {
  const std::string error = l.W.LastError;
  Publish(l, [&] {
    l.LastError = error;
    l.FileOn = false;
    l.Retrying = true;
  });
}

// error: why the writer closed it (empty: it was asked to).
void PublishClosed(TLogger& l, const std::string& error = {}) {
  Publish(l, [&] {
    if (!error.empty()) l.LastError = error;
    l.FileOn = false;
    l.Retrying = false;
  });
}

std::string FormatLogLine(TLogger& l, std::string_view text, bool withLineEnd) {
  TFileSide& w = l.W;
  TColumns c;
  NextColumns(w.LastTime, w.LastThreadId, w.Call.Stamp, w.Call.ThreadId, c);
  std::string line;
  AppendLayout(line, c, {&text, 1}, withLineEnd);
  return line;
}

TDateTime CallTime(const TLogger& l) { return l.W.Call.Stamp.Local(); }

// The open file of a create-new logger becomes one of its folder's closed
// files, the newest.
void ForgetOpenFile(TLogger& l) {
  TFolder& folder = *l.W.Folder;
  const auto it = std::find(folder.Open.begin(), folder.Open.end(), &l);
  if (it != folder.Open.end()) folder.Open.erase(it);
  folder.Closed.push_back({l.W.ActualFileName, l.W.FileBytes});
  l.W.Folder = nullptr;
  l.W.RollRequested = false;
}

void CloseFd(TLogger& l) {
  if (!l.W.Pending.empty()) {
    l.W.LinesLost += l.W.PendingLines;
    l.W.Pending.clear();
    l.W.PendingLines = 0;
  }
  if (l.W.Fd >= 0) {
    Io().Close(l.W.Fd);
    l.W.Fd = -1;
    if (l.W.Folder != nullptr) ForgetOpenFile(l);
  }
}

ssize_t WriteFd(int fd, const char* data, size_t size) {
  CheckNoShortLockHeld("a log file write");  // the writer thread holds none
  Facility& f = TheFacility();
  if (f.HasWriteLayer.load(std::memory_order_relaxed)) {
    std::lock_guard g(f.WriteLayerLock);
    if (f.WriteLayer) return f.WriteLayer(fd, data, size);
  }
  return Io().Write(fd, data, size);
}

// Writes data, in as many calls as it takes; a failure closes the file,
// keeping the names. Counted in the sizes unless it was already.
bool WriteOut(TLogger& l, std::string_view data, bool counted) {
  TFileSide& w = l.W;
  if (w.Fd < 0) return false;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = WriteFd(w.Fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      w.LastError = fmt::format("Logfile write failed: {}: {}", w.ActualFileName, ErrnoText(err));
      CloseFd(l);
      if (!w.FileName.empty()) {
        // Tried again on a later line.
        w.RetryPending = true;
        w.NextRetry = w.Call.Ticks + kRetryIntervalMs;
        PublishFailing(l);
      } else {
        PublishClosed(l);
      }
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
    if (counted) continue;
    w.FileBytes += static_cast<uint64_t>(n);
    if (w.Pos >= 0) w.Pos += n;
    if (w.Folder != nullptr) w.Folder->Total += static_cast<uint64_t>(n);
  }
  return true;
}

// Writes the lines that wait; false when the file failed.
bool FlushPending(TLogger& l) {
  TFileSide& w = l.W;
  if (w.Pending.empty()) return w.Fd >= 0;
  std::string data = std::move(w.Pending);
  const uint64_t lines = std::exchange(w.PendingLines, 0);
  w.Pending.clear();
  const bool ok = WriteOut(l, data, true);
  if (!ok && w.RetryPending) w.LinesLost += lines;
  if (data.capacity() <= (1 << 17)) {
    data.clear();
    w.Pending = std::move(data);
  }
  return ok;
}

void FlushPendingLogger() {
  Facility& f = TheFacility();
  if (f.PendingLogger == nullptr) return;
  FlushPending(*f.PendingLogger);
  f.PendingLogger = nullptr;
}

// One write call per piece, after the lines that wait.
bool WriteRaw(TLogger& l, std::string_view data) {
  if (l.W.Fd < 0 || !FlushPending(l)) return false;
  return WriteOut(l, data, false);
}

void SizeCheck(TLogger& l);

// A complete line into the open file, ending an open partial line first.
// A line handed over: laid out behind the lines that wait, written with
// them (up to 64 KiB) unless the size check writes first.
void DeferFileLine(TLogger& l, std::string_view text) {
  constexpr size_t kPendingBytes = 1 << 16;
  TFileSide& w = l.W;
  Facility& f = TheFacility();
  if (f.PendingLogger != &l) FlushPendingLogger();
  std::string& data = w.Pending;
  const size_t before = data.size();
  if (!w.LineComplete) data += kCrLf;
  TColumns c;
  NextColumns(w.LastTime, w.LastThreadId, w.Call.Stamp, w.Call.ThreadId, c);
  AppendLayout(data, c, {&text, 1}, true);
  w.LineComplete = true;
  const size_t n = data.size() - before;
  w.FileBytes += n;
  if (w.Pos >= 0) w.Pos += static_cast<int64_t>(n);
  if (w.Folder != nullptr) w.Folder->Total += n;
  ++w.PendingLines;
  f.PendingLogger = &l;
  SizeCheck(l);  // may write lines of its own, after these
  if (w.Pending.size() >= kPendingBytes) FlushPending(l);
}

void WriteFileLine(TLogger& l, std::string_view text) {
  constexpr size_t kKeptCapacity = 1 << 16;
  TFileSide& w = l.W;
  std::string& data = w.FileLine;
  data.clear();
  if (!w.LineComplete) data = kCrLf;
  TColumns c;
  NextColumns(w.LastTime, w.LastThreadId, w.Call.Stamp, w.Call.ThreadId, c);
  AppendLayout(data, c, {&text, 1}, true);
  w.LineComplete = true;
  const bool written = WriteRaw(l, data);
  if (data.capacity() > kKeptCapacity) data = std::string();
  if (written) SizeCheck(l);  // may write lines of its own
}

// The name to open: the requested one, in create-new mode with the time
// stamp of the call; a name that exists already (two files within one
// second) gets a suffix, so no file is emptied.
std::string ActualName(const TLogger& l) {
  const TFileSide& w = l.W;
  const std::string stamped = StampedName(w.FileName, w.Mode, w.Call.Stamp);
  if (w.Mode != logCreateNew) return stamped;
  const size_t extSize = w.FileName.size() - ExtensionAt(w.FileName);
  const std::string base = stamped.substr(0, stamped.size() - extSize);
  const std::string ext = stamped.substr(stamped.size() - extSize);
  std::string name = stamped;
  for (int i = 1; i < 10000 && FileExists(name); ++i) name = fmt::format("{}_{}{}", base, i, ext);
  return name;
}

// Whether name is base + "_YYYYMMDD_hhnnss" (+ "_n") + ext: a file of a
// create-new logger.
bool MatchesCreateNew(std::string_view name, std::string_view base, std::string_view ext) {
  if (name.size() < base.size() + 16 + ext.size() || !name.starts_with(base) || !name.ends_with(ext)) return false;
  std::string_view rest = name.substr(base.size(), name.size() - base.size() - ext.size());
  const auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (rest[0] != '_' || !digits(rest.substr(1, 8)) || rest[9] != '_' || !digits(rest.substr(10, 6))) return false;
  rest.remove_prefix(16);
  return rest.empty() || (rest[0] == '_' && digits(rest.substr(1)));
}

// Folder, base and extension of a create-new logger's requested name.
struct TPattern {
  std::string Path;  // "" or ending in "/"
  std::string Base;
  std::string Ext;
};

TPattern PatternOf(const std::string& fileName) {
  const size_t slash = fileName.rfind('/');
  TPattern p;
  p.Path = slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
  const std::string leaf = fileName.substr(p.Path.size());
  const size_t dot = leaf.rfind('.');
  p.Base = dot == std::string::npos ? leaf : leaf.substr(0, dot);
  p.Ext = dot == std::string::npos ? std::string() : leaf.substr(dot);
  return p;
}

// When the loggers started: files of a pattern last written before it are
// files of an earlier run.
const std::filesystem::file_time_type kFacilityStart = std::filesystem::file_time_type::clock::now();

struct TFound {
  std::filesystem::file_time_type Time;
  std::string Name;
  uint64_t Size;
};

// Files of the pattern in the folder that an earlier run left, oldest first
// (looked at without a lock; a file of this run is never taken for one).
std::vector<TFound> FilesOfPattern(const TPattern& p) {
  namespace fs = std::filesystem;
  std::vector<TFound> found;
  std::error_code ec;
  for (fs::directory_iterator it(p.Path.empty() ? "." : p.Path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string leaf = it->path().filename().string();
    std::error_code e2;
    if (!MatchesCreateNew(leaf, p.Base, p.Ext) || !it->is_regular_file(e2)) continue;
    const uint64_t size = it->file_size(e2);
    if (e2) continue;
    const fs::file_time_type time = it->last_write_time(e2);
    if (e2 || time >= kFacilityStart) continue;
    found.push_back({time, p.Path + leaf, size});
  }
  std::sort(found.begin(), found.end(),
            [](const TFound& a, const TFound& b) { return a.Time != b.Time ? a.Time < b.Time : a.Name < b.Name; });
  return found;
}

// Deletes the oldest closed files of the folder until its total is below
// the bound. Only the writer writes and deletes, so no file outruns it.
void DeleteOldestBeyond(TFolder& folder, uint64_t bound) {
  while (folder.Total >= bound && !folder.Closed.empty()) {
    const TFolder::TClosed& c = folder.Closed.front();
    Io().Remove(c.Name);
    folder.Total -= std::min(c.Size, folder.Total);
    folder.Known.erase(c.Name);
    folder.Closed.pop_front();
  }
}

TFolder& FolderOf(const std::string& path) {
  std::unique_ptr<TFolder>& slot = TheFacility().Folders[path];
  if (!slot) {
    slot = std::make_unique<TFolder>();
    slot->Path = path;
  }
  return *slot;
}

// Smallest size at which a create-new file rolls over for its folder's bound.
constexpr uint64_t kMinRollBytes = 4096;

// The size at which a create-new file begins a new one: its own limit, or
// less, so that the open files of its folder fill at most half the bound
// and the rest holds the newest closed ones.
uint64_t RollSize(const TLogger& l) {
  uint64_t size = l.W.SizeLimit;
  const uint64_t bound = TheFacility().TotalLimit.load(std::memory_order_relaxed);
  if (l.W.Folder != nullptr && l.W.Mode == logCreateNew && bound != 0) {
    const uint64_t open = std::max<uint64_t>(l.W.Folder->Open.size(), 1);
    size = std::min(size, std::max(bound / (2 * open), kMinRollBytes));
  }
  return size;
}

// Notes the open file in its folder, and the files of its pattern that the
// folder does not know (earlier runs: older than every file of this run),
// then deletes the oldest closed files beyond the bound. The other open
// files of the folder now have a smaller share: those beyond it begin a new
// file once the current work is done, idle or not.
void RegisterCreateNew(TLogger& l) {
  const TPattern p = PatternOf(l.W.FileName);
  const std::vector<TFound> found = FilesOfPattern(p);
  Facility& f = TheFacility();
  const uint64_t bound = f.TotalLimit.load(std::memory_order_relaxed);
  TFolder& folder = FolderOf(p.Path);
  folder.Known.insert(l.W.ActualFileName);
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (!folder.Known.insert(it->Name).second) continue;
    folder.Closed.push_front({it->Name, it->Size});
    folder.Total += it->Size;
  }
  folder.Open.push_back(&l);
  folder.Total += l.W.FileBytes;
  l.W.Folder = &folder;
  if (bound != 0) DeleteOldestBeyond(folder, bound);
  for (TLogger* o : folder.Open) {
    if (o != &l && o->W.FileBytes >= RollSize(*o)) {
      o->W.RollRequested = true;
      f.PendingRolls.push_back(o);
    }
  }
}

// After a line of a create-new file: keeps its folder within the bound.
// Deletes the oldest closed files beyond it; when no closed file is left,
// the largest open one rolls over (this one at once, another once the
// current work is done), and so does this one, when the folder runs 5 % over.
// Answers whether this file rolls over now.
bool KeepFolderBound(TLogger& l) {
  bool roll = std::exchange(l.W.RollRequested, false);
  Facility& f = TheFacility();
  const uint64_t bound = f.TotalLimit.load(std::memory_order_relaxed);
  TFolder& folder = *l.W.Folder;
  if (bound == 0 || folder.Total < bound) return roll;
  DeleteOldestBeyond(folder, bound);
  const uint64_t total = folder.Total;
  if (total >= bound) {
    TLogger* largest = nullptr;
    for (TLogger* o : folder.Open)
      if (largest == nullptr || o->W.FileBytes > largest->W.FileBytes) largest = o;
    if (largest == &l) {
      roll = true;
    } else if (largest != nullptr && !largest->W.RollRequested) {
      largest->W.RollRequested = true;
      f.PendingRolls.push_back(largest);
    }
    if (total >= bound + bound / 20 && l.W.FileBytes >= kMinRollBytes) roll = true;
  }
  return roll;
}

int OpenFd(const std::string& name, int flags) { return Io().Open(name, flags | O_CLOEXEC, 0644); }

// Opens w.FileName (or the name given) and writes its first lines; on a
// failure w.LastError tells why and the names are empty.
bool OpenFile(TLogger& l, const std::string* actualName = nullptr) {
  TFileSide& w = l.W;
  w.LastError.clear();
  if (w.FileName.empty()) return true;
  w.ActualFileName = actualName ? *actualName : ActualName(l);
  const std::string& name = w.ActualFileName;
  if (w.Mode == logCreateNew) FolderOf(PatternOf(w.FileName).Path).Known.insert(name);
  TLoggerFileIO& io = Io();
  bool ok = true;
  if (!FileExists(name)) {
    // Make sure the file can be created and deleted again.
    int fd = OpenFd(name, O_WRONLY | O_CREAT);
    if (fd < 0) {
      ok = false;
    } else {
      io.Close(fd);
      ok = io.Remove(name) == 0;
      if (ok) {
        fd = OpenFd(name, O_WRONLY | O_CREAT);
        if (fd < 0)
          ok = false;
        else
          io.Close(fd);
      }
    }
  }
  if (ok) {
    w.Fd = OpenFd(name, O_WRONLY | O_CREAT);
    ok = w.Fd >= 0 && ::flock(w.Fd, LOCK_EX | LOCK_NB) == 0;
    struct stat st {};
    if (ok && ::fstat(w.Fd, &st) == 0 && S_ISREG(st.st_mode)) ok = ::ftruncate(w.Fd, 0) == 0;
    if (ok) {
      w.Pos = ::lseek(w.Fd, 0, SEEK_SET);
      ok = w.Pos >= 0 || errno == ESPIPE;
    }
    if (ok) {
      w.LastTime = {};
      w.LastThreadId = 0;
      w.FileBytes = 0;
      std::string data = FormatLogLine(l, DateTimeText(CallTime(l)) + " Log file opened: " + name, true);
      data += FormatLogLine(
          l, fmt::format("ID={}, SizeLimit={}, Type={}", l.ID, w.SizeLimit, LogModeName(w.Mode)), true);
      w.LineComplete = true;
      ok = WriteRaw(l, data);
    }
  }
  if (!ok) {
    CloseFd(l);
    if (w.Mode == logCreateNew) FolderOf(PatternOf(w.FileName).Path).Known.erase(name);
    w.LastError = "Logfile not created: " + name;
    w.FileName.clear();
    w.ActualFileName.clear();
    w.RetryPending = false;
  } else if (w.Mode == logCreateNew) {
    RegisterCreateNew(l);
  }
  return ok;
}

// Opens the file again after a write error, on the next line at most once a
// second: a new file in create-new mode, else the same one continued.
bool Resume(TLogger& l) {
  TFileSide& w = l.W;
  const TTicks now = w.Call.Ticks;
  if (static_cast<int64_t>(now - w.NextRetry) < 0) return false;
  w.NextRetry = now + kRetryIntervalMs;
  const std::string why = w.LastError;
  const std::string requested = w.FileName;
  const std::string previous = w.ActualFileName;
  bool ok = false;
  if (w.Mode == logCreateNew) {
    const std::string name = ActualName(l);
    ok = OpenFile(l, &name);
    if (!ok) {
      Io().Remove(name);  // nothing of it is kept
      w.FileName = requested;
      w.ActualFileName = previous;
    }
  } else {
    const std::string& name = w.ActualFileName;
    w.Fd = OpenFd(name, O_WRONLY | O_CREAT);
    ok = w.Fd >= 0 && ::flock(w.Fd, LOCK_EX | LOCK_NB) == 0;
    off_t end = -1;
    if (ok) ok = (end = ::lseek(w.Fd, 0, SEEK_END)) >= 0 || errno == ESPIPE;
    w.Pos = end;
    if (ok) {
      // A line cut by the failed write is ended first.
      char last = '\n';
      if (end > 0 && ::pread(w.Fd, &last, 1, end - 1) == 1 && last != '\n') w.LineComplete = false;
    } else if (w.Fd >= 0) {
      Io().Close(w.Fd);
      w.Fd = -1;
    }
  }
  w.RetryPending = true;  // until the line below is written
  if (!ok) {
    w.LastError = why;
    PublishFailing(l);
    return false;
  }
  const uint64_t lost = w.LinesLost;
  w.RetryPending = false;
  w.LinesLost = 0;
  PublishOpened(l);
  WriteFileLine(l, fmt::format("Logging resumed after a write error ({} lines not written): {}", lost, why));
  if (w.Fd >= 0) return true;
  w.LinesLost = lost;
  return false;
}

void CloseFile(TLogger& l) {
  TFileSide& w = l.W;
  if (w.Fd < 0) return;
  const std::string closed = "Log file closed, " + DateTimeText(CallTime(l));
  std::string data;
  if (w.Mode == logOverwrite) {
    // Marks where the last pass ended inside an overwritten file.
    w.LineComplete = false;
    data = fmt::format("{0}{1}{0}{1}{0}", kCrLf, kStars);
    data += FormatLogLine(l, closed, true);
    data += fmt::format("{1}{0}{1}{0}", kCrLf, kStars);
  } else {
    if (!w.LineComplete) data = kCrLf;
    data += FormatLogLine(l, closed, true);
  }
  w.LineComplete = true;
  WriteRaw(l, data);
  CloseFd(l);
}

void SizeCheck(TLogger& l) {
  TFileSide& w = l.W;
  if (w.InSizeCheck || w.Mode == logUnlimited || w.Fd < 0) return;
  const bool roll = w.Folder != nullptr && w.Mode == logCreateNew && KeepFolderBound(l);
  const uint64_t limit = RollSize(l);
  const int64_t pos = w.Pos;
  if (!roll && (pos < 0 || static_cast<uint64_t>(pos) < limit)) return;
  w.InSizeCheck = true;
  WriteFileLine(l, fmt::format("LogSizeLimit ({}) reached {}", limit, DateTimeText(CallTime(l))));
  if (w.Fd >= 0) {
    if (w.Mode == logOverwrite) {
      const off_t end = ::lseek(w.Fd, 0, SEEK_CUR);
      if (end < 0 || ::ftruncate(w.Fd, end) != 0 || ::lseek(w.Fd, 0, SEEK_SET) != 0) {
        w.LastError = "Logfile write failed: " + w.ActualFileName;
        CloseFd(l);
        PublishClosed(l, w.LastError);
      } else {
        w.Pos = 0;
        w.LastThreadId = 0;
        w.LastTime = {};
        WriteFileLine(l, "Log file overwritten: " + w.ActualFileName + ", " + DateTimeText(CallTime(l)));
      }
    } else if (w.Mode == logCreateNew) {
      const std::string next = ActualName(l);
      WriteFileLine(l, "Continue in next Log file: " + next);
      const std::string requested = w.FileName;
      const std::string previous = w.ActualFileName;
      CloseFile(l);
      w.LastThreadId = 0;
      w.LastTime = {};
      if (OpenFile(l, &next)) {
        PublishOpened(l);
      } else if (!requested.empty()) {
        // Tried again on a later line, as after a write error.
        const std::string why = w.LastError;
        Io().Remove(next);
        w.FileName = requested;
        w.ActualFileName = previous;
        w.LastError = why;
        w.RetryPending = true;
        w.NextRetry = w.Call.Ticks + kRetryIntervalMs;
        PublishFailing(l);
      }
    }
  }
  w.InSizeCheck = false;
}

// A line for the file: written, or counted while the file is tried again.
void WriterLine(TLogger& l, std::string_view text) {
  TFileSide& w = l.W;
  if (w.Fd < 0 && w.RetryPending) Resume(l);
  if (w.Fd >= 0) {
    DeferFileLine(l, text);
    return;
  }
  if (w.RetryPending) ++w.LinesLost;
}

// Lines the full queue refused before this work: one line says how many.
void NoteDropped(TLogger& l, uint64_t lines) {
  TFileSide& w = l.W;
  if (w.Fd < 0 && w.RetryPending) Resume(l);
  if (w.Fd >= 0)
    WriteFileLine(l, fmt::format("{} debug lines not written: the file did not keep up", lines));
  else if (w.RetryPending)
    w.LinesLost += lines;
}

bool WriteWhole(TLoggerFileIO& io, int fd, std::string_view data) {
  const char* q = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = io.Write(fd, q, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    q += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void WriteExceptionLog(TLogger& l, const std::string& name, const std::string& data) {
  TLoggerFileIO& io = Io();
  bool ok = false;
  const int fd = io.Open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ok = WriteWhole(io, fd, data);
    ok = (io.Close(fd) == 0) && ok;
  }
  if (!ok) {
    std::lock_guard own(l.Lock);
    l.LastError = "Exception log not written: " + name;
  }
}

void Do(TOp& op) {
  TLogger& l = *op.L;
  TFileSide& w = l.W;
  w.Call = op.Call;
  if (op.Dropped > 0) NoteDropped(l, op.Dropped);
  switch (op.Kind) {
    case TOp::opLine:
      WriterLine(l, op.Text);
      break;
    case TOp::opPart:
      if (w.Fd < 0) break;
      if (w.LineComplete)
        WriteRaw(l, FormatLogLine(l, op.Text, false));
      else
        WriteRaw(l, op.Text);
      w.LineComplete = false;
      break;
    case TOp::opEndLine:
      if (w.Fd < 0 || w.LineComplete) break;
      w.LineComplete = true;
      if (WriteRaw(l, kCrLf)) SizeCheck(l);
      break;
    case TOp::opOpen:
      CloseFile(l);
      w.FileName = op.Text;
      w.Mode = op.Mode;
      w.SizeLimit = op.SizeLimit;
      w.Gen = op.Gen;
      w.RetryPending = false;
      w.LinesLost = 0;
      if (w.FileName.empty()) {
        PublishClosed(l);
      } else if (OpenFile(l)) {
        PublishOpened(l);
      } else {
        PublishOpenFailed(l);
      }
      break;
    case TOp::opFolder:
      Io().MakeFolder(op.Text);
      break;
    case TOp::opException:
      WriteExceptionLog(l, op.Text, op.Data);
      break;
    case TOp::opFinal:
      if (w.Fd >= 0) WriteFileLine(l, op.Text);
      CloseFile(l);
      w.RetryPending = false;
      break;
  }
}

// Idle files that the folder's bound asks to begin a new one.
void RollPending(const TCallStamp& call) {
  Facility& f = TheFacility();
  for (int guard = 0; guard < 10'000 && !f.PendingRolls.empty(); ++guard) {
    TLogger& o = *f.PendingRolls.back();
    f.PendingRolls.pop_back();
    if (o.W.Fd < 0 || o.W.Mode != logCreateNew || !o.W.RollRequested) continue;
    o.W.Call = {call.Stamp, o.W.LastThreadId, call.Ticks};
    SizeCheck(o);
  }
  f.PendingRolls.clear();
}

// Does the first piece of work of the queue, which is not empty; q is
// let go meanwhile.
void DoNext(Facility& f, std::unique_lock<std::mutex>& q) {
  TOp op = std::move(f.Queue.front());
  f.Queue.pop_front();
  q.unlock();
  try {
    Do(op);
    RollPending(op.Call);
    FlushPendingLogger();
  } catch (...) {
  }
  const int64_t cost = op.Cost;
  const uint64_t lines = LinesOf(op);
  op = TOp();  // its memory goes before it is no longer counted
  q.lock();
  f.Bytes -= cost;
  f.LinesPending -= std::min(lines, f.LinesPending);
  ++f.Done;
  f.Progress->notify_all();
}


// Takes all that is queued at once and tells what is done in steps, so
// that the queue lock is taken a few times per batch, not per line.
void WriterLoop() {
  constexpr uint64_t kStep = 64;
  Facility& f = TheFacility();
  std::deque<TOp>& batch = f.Batch;
  std::unique_lock q(f.QueueLock);
  for (;;) {
    f.Work->wait(q, [&] { return !f.Queue.empty(); });
    batch.swap(f.Queue);
    q.unlock();
    int64_t cost = 0;
    uint64_t done = 0, lines = 0;
    while (!batch.empty()) {
      {
        TOp op = std::move(batch.front());
        batch.pop_front();
        try {
          Do(op);
          RollPending(op.Call);
        } catch (...) {
        }
        cost += op.Cost;
        lines += LinesOf(op);
        ++done;
      }  // its memory goes before it is no longer counted
      if (done == kStep || batch.empty()) {
        FlushPendingLogger();  // done means written
        q.lock();
        f.Bytes -= cost;
        f.Done += done;
        f.LinesPending -= std::min(lines, f.LinesPending);
        if (f.Abandoned) {
          // The end gave the writer up: what is left of the batch goes.
          for (const TOp& op : batch) f.Bytes -= op.Cost;
          batch.clear();
        }
        f.Progress->notify_all();
        q.unlock();
        cost = 0;
        done = lines = 0;
      }
    }
    q.lock();
  }
}

// A forked child has no writer: it starts its own on its first work, and
// the parent's queue is the parent's business.
void AtForkPrepare() { TheFacility().QueueLock.lock(); }
void AtForkParent() { TheFacility().QueueLock.unlock(); }
void AtForkChild() {
  Facility& f = TheFacility();
  // Made anew in place: the old ones may count waiters gone with their threads.
  new (f.Work) std::condition_variable;
  new (f.Progress) std::condition_variable;
  f.Queue.clear();
  f.Batch.clear();
  f.LinesPending = 0;
  if (f.PendingLogger != nullptr) {  // the parent's to write
    f.PendingLogger->W.Pending.clear();
    f.PendingLogger->W.PendingLines = 0;
    f.PendingLogger = nullptr;
  }
  f.Bytes = 0;
  f.Done = f.Queued;
  f.Running = false;
  f.ForkedChild = true;
  f.QueueLock.unlock();
}

// Under QueueLock.
void StartWriter(Facility& f) {
  static const bool forkHandlers = [] {
    ::pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild);
    return true;
  }();
  (void)forkHandlers;
  f.Running = true;
  // Left running: a writer that hangs in a file call at the end is left behind.
  std::thread(WriterLoop).detach();
}

// Waits until work number seq is done, at most timeoutMs; false at the
// time-out. Called under no logger's lock.
bool WaitDone(uint64_t seq, int64_t timeoutMs) {
  Facility& f = TheFacility();
  std::unique_lock q(f.QueueLock);
  if (f.ForkedChild) {
    while (f.Done < seq && !f.Queue.empty()) DoNext(f, q);
    return true;
  }
  return f.Progress->wait_for(q, std::chrono::milliseconds(timeoutMs),
                              [&] { return f.Done >= seq || f.Abandoned; });
}

// Waits as WaitDone, but not while earlier work is still not done that a
// wait like this one gave up on (the disk hangs).
void WaitBounded(uint64_t seq, int64_t timeoutMs) {
  Facility& f = TheFacility();
  {
    std::lock_guard q(f.QueueLock);
    if (f.Stuck != 0 && f.Done < f.Stuck && !f.ForkedChild) return;
    f.Stuck = 0;
  }
  if (timeoutMs > 0 && !WaitDone(seq, timeoutMs)) {
    std::lock_guard q(f.QueueLock);
    f.Stuck = std::max(f.Stuck, seq);
  }
}

// Runs op on the callers' side of the logger of id; swallows every failure.
template <typename Op>
void WithLogger(int32_t id, Op&& op) noexcept {
  try {
    TLogger* l = Find(id);
    if (!l) return;
    std::lock_guard own(l->Lock);
    if (l->Finalized) return;
    op(*l);
  } catch (...) {
  }
}

}  // namespace

int32_t NewLogger() {
  try {
    Facility& f = TheFacility();
    std::lock_guard g(f.CreateLock);
    if (f.Finalized.load()) return -1;
    const int32_t id = f.Count.load(std::memory_order_relaxed);
    if (id >= kMaxLoggers) return -1;
    f.Slots[static_cast<size_t>(id)].store(new TLogger(id), std::memory_order_release);
    f.Count.store(id + 1, std::memory_order_release);
    return id;
  } catch (...) {
    return -1;
  }
}

bool LogIsActive(int32_t id) {
  const TLogger* l = Find(id);
  return l != nullptr && l->Active.load(std::memory_order_relaxed);
}

// A line of pieces from the caller's thread: time and thread are taken
// before the logger's lock, which covers only the hand-over to the writer
// or the copy into the history ring.
void LogPieces(int32_t id, TPieces pieces) noexcept {
  try {
    TLogger* l = Find(id);
    if (l == nullptr || !l->Writing.load(std::memory_order_relaxed))
      TheFacility().UnwrittenTexts.fetch_add(1, std::memory_order_relaxed);
    if (l == nullptr || !l->Active.load(std::memory_order_relaxed)) return;
    const TCallStamp call = TCallStamp::Now();
    std::lock_guard own(l->Lock);
    if (!l->Finalized) FrontLine(*l, call, pieces);
  } catch (...) {
  }
}

void LogLine(int32_t id, std::string_view text) { LogPieces(id, {&text, 1}); }

void LogLineParts(int32_t id, std::initializer_list<std::string_view> parts) {
  LogPieces(id, {parts.begin(), parts.size()});
}

void LogRecordV(int32_t id, std::string_view format, std::initializer_list<TLogRecordArg> args) {
  try {
    TLogger* l = Find(id);
    if (l == nullptr || !l->Active.load(std::memory_order_relaxed)) return;
    const TCallStamp call = TCallStamp::Now();
    std::lock_guard own(l->Lock);
    if (l->Finalized) return;
    if (l->FileOn || l->Retrying) {
      // The file takes it (or may again): the line is laid out now.
      THistoryEntry e;
      e.AssignRecord(format, args);
      std::string text;
      const std::string_view line = e.Text(text);
      FrontLine(*l, call, {&line, 1});
      return;
    }
    if (l->HistoryEnabled) StoreRecord(*l, call.Stamp, call.ThreadId, format, args);
  } catch (...) {
  }
}

void LogLineFormatV(int32_t id, fmt::string_view format, fmt::format_args args) {
  try {
    // Formatted outside the logger's lock into a buffer each thread keeps.
    thread_local fmt::memory_buffer buffer;
    buffer.clear();
    fmt::vformat_to(fmt::appender(buffer), format, args);
    const std::string_view text(buffer.data(), buffer.size());
    LogPieces(id, {&text, 1});
    if (buffer.capacity() > (1 << 16)) buffer = fmt::memory_buffer();
  } catch (...) {
  }
}

void LogError(int32_t id, std::string_view text) {
  const std::string_view pieces[] = {"ERROR: ", text};
  LogPieces(id, pieces);
}

void LogException(int32_t id, std::string_view text, std::string_view exceptionClass,
                  std::string_view message) {
  uint64_t seq = 0;
  WithLogger(id, [&](TLogger& l) {
    const TCallStamp call = TCallStamp::Now();
    const std::string_view error[] = {"ERROR: ", text};
    FrontLine(l, call, error);
    const std::string_view excep[] = {"EXCEP: ", exceptionClass, " ", message};
    FrontLine(l, call, excep);
    if (l.FileOn || !l.HistoryEnabled) return;
    // The exception log: the history laid out here, written by the writer.
    const DateTimeParts p = DecodeDateTime(call.Stamp.Local());
    TOp op;
    op.Kind = TOp::opException;
    op.L = &l;
    op.Call = call;
    op.Text = fmt::format("{}ExceptionLog_{}_{:04}{:02}{:02}_{:02}{:02}{:02}.{:03}.txt", l.ExceptionFolder, l.ID,
                          p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond);
    std::string record;
    auto append = [&](int32_t from, int32_t to) {
      for (int32_t i = from; i < to; ++i) {
        const THistoryEntry& e = l.History[static_cast<size_t>(i)];
        const std::string_view line = e.Text(record);
        AppendLayout(op.Data, e.Columns, {&line, 1}, false);
        op.Data += '\n';
      }
    };
    if (!l.History.empty()) {
      if (l.HistoryFull) append(l.HistoryPos, kLogHistorySize);
      append(0, l.HistoryPos);
    }
    const std::string name = op.Text;
    seq = Push(std::move(op), true);
    if (seq == 0) l.LastError = "Exception log not written: " + name;
  });
  // The window thread does not wait for the disk.
  if (seq == 0 || OnWindowThread()) return;
  // The text reaches the disk before the caller goes on (a crash may
  // follow), but a disk that hangs holds it only once for a bounded time.
  try {
    Facility& f = TheFacility();
    int64_t waitMs = 0;
    {
      std::lock_guard q(f.QueueLock);
      waitMs = f.ExceptionWaitMs;
    }
    WaitBounded(seq, waitMs);
  } catch (...) {
  }
}

void LogException(int32_t id, std::string_view text, const std::exception& e) {
  try {
    LogException(id, text, ExceptionClassName(e), e.what());
  } catch (...) {
  }
}

void LogCurrentException(int32_t id, std::string_view text) {
  try {
    const std::exception_ptr ep = std::current_exception();
    if (!ep) {
      LogException(id, text, "unknown", "no exception");
      return;
    }
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      LogException(id, text, e);
    } catch (...) {
      LogException(id, text, "unknown", "non-standard exception");
    }
  } catch (...) {
  }
}

void LogPart(int32_t id, std::string_view text) {
  WithLogger(id, [&](TLogger& l) {
    if (!l.FileOn) return;
    TOp op;
    op.Kind = TOp::opPart;
    op.Call = TCallStamp::Now();
    op.Text = std::string(text);
    PushLine(l, std::move(op));
  });
}

void LogEndLine(int32_t id) {
  WithLogger(id, [&](TLogger& l) {
    if (!l.FileOn) return;
    TOp op;
    op.Kind = TOp::opEndLine;
    op.Call = TCallStamp::Now();
    PushLine(l, std::move(op));
  });
}

bool LogIsWriting(int32_t id) {
  const TLogger* l = Find(id);
  return l != nullptr && l->Writing.load(std::memory_order_relaxed);
}

bool LogIsOpen(int32_t id) { return LogIsWriting(id); }

void LogSetTotalLimit(uint64_t bytes) { TheFacility().TotalLimit.store(bytes, std::memory_order_relaxed); }

uint64_t LogGetTotalLimit() { return TheFacility().TotalLimit.load(std::memory_order_relaxed); }

std::string LogGetFileName(int32_t id) {
  uint64_t seq = 0;
  WithLogger(id, [&](TLogger& l) { seq = l.LastSeq; });
  // A worker gets the name once the writer got there (a bounded time); the
  // window thread gets at once what the writer told so far.
  if (seq != 0 && !OnWindowThread()) {
    try {
      WaitBounded(seq, kLoggerNameWaitMs);
    } catch (...) {
    }
  }
  return LogGetFileNameNow(id);
}

std::string LogGetFileNameNow(int32_t id) {
  std::string name;
  WithLogger(id, [&](TLogger& l) { name = l.ActualFileName; });
  return name;
}

void LogSetFileName(int32_t id, std::string_view fileName) {
  WithLogger(id, [&](TLogger& l) {
    if (fileName == l.FileName && !l.ReopenNeeded) return;
    TOp op;
    op.Kind = TOp::opOpen;
    op.L = &l;
    op.Call = TCallStamp::Now();
    op.Text = std::string(fileName);
    op.Mode = l.Mode;
    op.SizeLimit = l.SizeLimit;
    op.Gen = ++l.Gen;
    op.Dropped = std::exchange(l.Dropped, 0);
    l.FileName = op.Text;
    l.ReopenNeeded = false;
    l.LastError.clear();
    l.Retrying = false;
    l.FileOn = !l.FileName.empty();
    // The name the writer will open; it keeps the last one after closing.
    if (l.FileOn) l.ActualFileName = StampedName(l.FileName, l.Mode, op.Call.Stamp);
    UpdateActive(l);
    Push(std::move(op), false);
  });
}

std::string LogGetLastError(int32_t id) {
  std::string err;
  WithLogger(id, [&](TLogger& l) { err = l.LastError; });
  return err;
}

void LogSetMode(int32_t id, TLogMode mode, uint32_t sizeLimit) {
  WithLogger(id, [&](TLogger& l) {
    if (mode == logUnlimited)
      sizeLimit = 0;
    else if (sizeLimit == 0)
      sizeLimit = kDefaultLogSizeLimit;
    if (mode != l.Mode || sizeLimit != l.SizeLimit) l.ReopenNeeded = true;
    l.SizeLimit = sizeLimit;
    l.Mode = mode;
  });
}

void LogSetHistory(int32_t id, bool enabled) {
  WithLogger(id, [&](TLogger& l) {
    l.HistoryEnabled = enabled;
    UpdateActive(l);
  });
}

void LogSetExceptionFolder(int32_t id, std::string_view folder) {
  WithLogger(id, [&](TLogger& l) {
    std::string dir(folder);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty()) {  // the working folder
      l.ExceptionFolder.clear();
      return;
    }
    TOp op;
    op.Kind = TOp::opFolder;
    op.L = &l;
    op.Call = TCallStamp::Now();
    op.Text = dir;
    Push(std::move(op), false);
    if (dir.back() != '/') dir += '/';
    l.ExceptionFolder = dir;
  });
}

std::string LogModeName(int mode) {
  switch (mode) {
    case logUnlimited:
      return "logUnlimited";
    case logOverwrite:
      return "logOverwrite";
    case logCreateNew:
      return "logCreateNew";
    default:
      return std::to_string(mode);
  }
}

std::string ExceptionClassName(const std::exception& e) {
  const char* raw = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : raw;
  std::free(demangled);
  return name;
}

uint64_t LogQueuedMark() {
  Facility& f = TheFacility();
  std::lock_guard q(f.QueueLock);
  return f.Queued;
}

bool LogWaitMark(uint64_t mark, int64_t timeoutMs) {
  try {
    return WaitDone(mark, timeoutMs);
  } catch (...) {
    return false;
  }
}

bool LogFlush(int64_t timeoutMs) {
  try {
    return LogWaitMark(LogQueuedMark(), timeoutMs);
  } catch (...) {
    return false;
  }
}

uint64_t FinalizeLoggers(int64_t timeoutMs) {
  try {
    Facility& f = TheFacility();
    std::unique_lock g(f.CreateLock);
    if (f.Finalized.load()) return 0;
    LogLine(0, "LogUnit.finalization");
    f.Finalized.store(true);
    const int32_t count = f.Count.load();
    for (int32_t id = 0; id < count; ++id) {
      TLogger& l = *f.Slots[static_cast<size_t>(id)].load();
      std::lock_guard own(l.Lock);
      try {
        const TCallStamp call = TCallStamp::Now();
        const std::string text = fmt::format("TLogger.Destroy({})", l.ID);
        if (l.FileOn || l.Retrying || l.Gen != 0) {
          TOp op;
          op.Kind = TOp::opFinal;
          op.L = &l;
          op.Call = call;
          op.Text = text;
          op.Dropped = std::exchange(l.Dropped, 0);
          Push(std::move(op), false);
        }
      } catch (...) {
      }
      l.Finalized = true;
      l.FileOn = false;
      l.Retrying = false;
      l.History = {};
      l.HistoryEnabled = false;
      UpdateActive(l);
    }
    g.unlock();  // a new logger is not held up by the disk (it is finalized)
    if (LogFlush(timeoutMs)) return 0;
    // The writer hangs in a file call: what it has not written is given up.
    std::lock_guard q(f.QueueLock);
    const uint64_t lines = std::exchange(f.LinesPending, 0);
    for (const TOp& op : f.Queue) f.Bytes -= op.Cost;
    f.Queue.clear();
    f.Abandoned = true;
    f.Progress->notify_all();
    return lines;
  } catch (...) {
    return 0;
  }
}

void SetLogThreadIdSource(std::function<uint64_t()> source) {
  try {
    Facility& f = TheFacility();
    std::lock_guard g(f.ThreadIdLock);
    f.ThreadIdSource = std::move(source);
    f.HasThreadIdSource.store(static_cast<bool>(f.ThreadIdSource));
  } catch (...) {
  }
}

void SetLogWriteLayer(TLogWriteLayer layer) {
  try {
    Facility& f = TheFacility();
    std::lock_guard g(f.WriteLayerLock);
    f.WriteLayer = std::move(layer);
    f.HasWriteLayer.store(static_cast<bool>(f.WriteLayer));
  } catch (...) {
  }
}

void SetLoggerFileIO(TLoggerFileIO* io) { TheFacility().Io.store(io, std::memory_order_release); }

void LogSetQueueBytes(int64_t bytes) {
  Facility& f = TheFacility();
  std::lock_guard q(f.QueueLock);
  f.Bound = bytes > 0 ? bytes : kLoggerQueueBytes;
}

int64_t LogQueuedBytes() {
  Facility& f = TheFacility();
  std::lock_guard q(f.QueueLock);
  return f.Bytes;
}

void LogSetExceptionWait(int64_t ms) {
  Facility& f = TheFacility();
  std::lock_guard q(f.QueueLock);
  f.ExceptionWaitMs = ms;
}

uint64_t LogFormattedLineCount() { return TheFacility().FormattedLines.load(std::memory_order_relaxed); }

uint64_t LogUnwrittenTextCount() { return TheFacility().UnwrittenTexts.load(std::memory_order_relaxed); }

uint64_t LogDroppedLineCount() { return TheFacility().DroppedLines.load(std::memory_order_relaxed); }

}  // namespace qmx
