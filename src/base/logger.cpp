#include "base/logger.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <utility>

#include "base/logger_end.h"
#include "base/logger_internal.h"
#include "base/window_thread.h"

namespace qmx {

using namespace logger_detail;

namespace logger_detail {

// Never freed, so that logging stays harmless during and after static
// destruction, and a writer left behind at the end finds its state.
Facility& TheFacility() {
  static Facility* f = new Facility;
  return *f;
}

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

}  // namespace logger_detail

namespace {

// Runs FinalizeLoggers when the process ends normally.
struct FinalizeAtExit {
  ~FinalizeAtExit() { FinalizeLoggers(); }
} g_finalizeAtExit;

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
    {
      std::lock_guard own(l->Lock);
      if (!l->Finalized) FrontLine(*l, call, pieces);
    }
    // A crash told its count: this thread stops here, not under the lock.
    ParkAfterCrash();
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
    const struct TParkAfter {
      ~TParkAfter() { ParkAfterCrash(); }  // after the lock below is let go
    } park;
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

namespace logger_detail {

// The two lines and, without an open file but with the history, the
// exception log; answers the exception log's work number (0: none).
uint64_t HandOverException(int32_t id, std::string_view text, std::string_view exceptionClass,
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
  return seq;
}

}  // namespace logger_detail

void LogException(int32_t id, std::string_view text, std::string_view exceptionClass,
                  std::string_view message) {
  const uint64_t seq = HandOverException(id, text, exceptionClass, message);
  ParkAfterCrash();
  // The window thread does not wait for the disk, nor a thread that holds a
  // lock the window takes: the log is handed over and written in turn.
  if (seq == 0 || OnWindowThread() || ShortLockHeld()) return;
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
  ParkAfterCrash();
}

void LogEndLine(int32_t id) {
  WithLogger(id, [&](TLogger& l) {
    if (!l.FileOn) return;
    TOp op;
    op.Kind = TOp::opEndLine;
    op.Call = TCallStamp::Now();
    PushLine(l, std::move(op));
  });
  ParkAfterCrash();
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
  const TLoggersEnd end = FinishLoggers(timeoutMs);
  return end.GivenUp + end.Untold;
}

std::string LoggersEndText(const TLoggersEnd& end) {
  std::string text;
  if (end.GivenUp > 0)
    text += fmt::format("qmx: {} debug lines not written at the end: the debug folder does not answer\n", end.GivenUp);
  if (end.Untold > 0)
    text += fmt::format("qmx: {} debug lines not written: their file failed and was not written again\n", end.Untold);
  return text;
}

uint64_t LogUnsettledLines() { return UnsettledLines(); }

TLoggersEnd FinishLoggers(int64_t timeoutMs) {
  TLoggersEnd end;
  try {
    Facility& f = TheFacility();
    std::unique_lock g(f.CreateLock);
    if (f.Finalized.load()) return end;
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
    if (!LogFlush(timeoutMs)) {
      // The writer hangs in a file call: what it has not written is given up.
      std::lock_guard q(f.QueueLock);
      end.GivenUp = TakeUnsettled();
      for (const TOp& op : f.Queue) Uncharge(f, op.Cost);
      f.Queue.clear();
      f.Abandoned = true;
      f.Progress->notify_all();
    }
    end.Untold = f.UntoldLost.exchange(0);
  } catch (...) {
  }
  return end;
}

void LogSetNotice(TLogNotice notice, int32_t firstId) {
  try {
    Facility& f = TheFacility();
    std::lock_guard g(f.NoticeLock);
    f.Notice = std::move(notice);
    f.NoticeFirstId = firstId;
  } catch (...) {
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
