#pragma once
// Process-wide loggers addressed by an integer id. Every operation is safe to
// call from any thread with any id (unknown ids do nothing) and never throws.
// Each logger has its own lock; finding a logger takes none. Lines kept in
// the history ring (no file) are laid out only when an exception log needs them.
//
// One writer thread does every file call of the loggers (open, write,
// close, delete, folders). Callers stamp a line with their time and thread
// and hand its text over through a queue bounded in bytes; they never wait
// for the disk. A line that finds the queue full is dropped and counted,
// and the count is written into its file before the logger's next line.
// What became of a file (its name, whether it takes lines, the last error)
// is known once the writer got there; LogFlush waits for that.
#include <fmt/core.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace qmx {

class TLoggerFileIO;

enum TLogMode : uint8_t {
  logUnlimited = 0,  // one file, no size limit
  logOverwrite = 1,  // one file; at the limit writing goes on from its start
  logCreateNew = 2,  // time-stamped file name; at the limit a new file is begun
};

inline constexpr uint32_t kDefaultLogSizeLimit = 20'971'520;
inline constexpr int32_t kLogHistorySize = 1000;
// Bound on the total size of the time-stamped files of create-new loggers in
// one folder: the oldest closed ones are deleted beyond it.
inline constexpr uint64_t kDefaultLogTotalLimit = uint64_t(1024) << 20;
// Bytes queued for the writer: a line's text plus kLoggerOpCost (the queue
// entry and the allocator's share). 32 MiB hold some 150,000 lines of 60
// characters, a minute of the busiest debug logging, and stay a small part
// of the memory.
inline constexpr int64_t kLoggerOpCost = 160;
inline constexpr int64_t kLoggerQueueBytes = int64_t(32) << 20;
// At the end: time for the writer to write what is queued.
inline constexpr int64_t kLoggerEndFlushMs = 2000;
// An exception log is waited for this long (a crash may follow); while one
// is still not written, the next ones are not waited for.
inline constexpr int64_t kLoggerExceptionWaitMs = 1000;
// A worker that asks for a logger's file name waits this long at most.
inline constexpr int64_t kLoggerNameWaitMs = 5000;

// Creates a logger (closed, unlimited, history off) and returns its id.
int32_t NewLogger();

// Whether lines of this logger go anywhere (an open file or the history):
// callers test it before building a costly line. Takes no lock.
bool LogIsActive(int32_t id);
// Whether the logger's lines reach its file now (true from the request to
// open it; false once its open failed, and while a write error keeps the
// file closed; the file is tried again on a line at most once a second and
// writing resumes when it can). Takes no lock. Lines that only a file takes
// (details of every report) are built only when it is true.
bool LogIsWriting(int32_t id);

void LogLine(int32_t id, std::string_view text);
// A line given in pieces (e.g. {name, ".Event"}): stored without joining
// them into a string first.
void LogLineParts(int32_t id, std::initializer_list<std::string_view> parts);
// A line formatted by fmt into a buffer each thread keeps; nothing is
// formatted when the logger's lines go nowhere.
void LogLineFormatV(int32_t id, fmt::string_view format, fmt::format_args args);
template <typename... Args>
void LogLineFormat(int32_t id, fmt::format_string<Args...> format, Args&&... args) {
  if (LogIsActive(id)) LogLineFormatV(id, format, fmt::make_format_args(args...));
}

// One argument of a history record: a number or a text (copied, cut at
// kLogRecordTextSize bytes over all texts of the record).
struct TLogRecordArg {
  enum TKind : uint8_t { Signed, Unsigned, Real, Flag, Char, Text };
  TKind Kind = Signed;
  union {
    int64_t I;
    uint64_t U;
    double D;
    bool B;
    char C;
  };
  std::string_view S;

  template <typename T0>
  TLogRecordArg(const T0& v) : I(0) {  // NOLINT: converts at the call
    if constexpr (std::is_same_v<T0, bool>) {
      Kind = Flag, B = v;
    } else if constexpr (std::is_same_v<T0, char>) {
      Kind = Char, C = v;
    } else if constexpr (std::is_integral_v<T0> && std::is_signed_v<T0>) {
      Kind = Signed, I = v;
    } else if constexpr (std::is_integral_v<T0>) {
      Kind = Unsigned, U = v;
    } else if constexpr (std::is_floating_point_v<T0>) {
      Kind = Real, D = static_cast<double>(v);
    } else {
      static_assert(std::is_convertible_v<const T0&, std::string_view>, "numbers and texts only");
      Kind = Text, S = std::string_view(v);
    }
  }
};

inline constexpr size_t kLogRecordArgs = 6;
inline constexpr size_t kLogRecordTextSize = 192;

void LogRecordV(int32_t id, std::string_view format, std::initializer_list<TLogRecordArg> args);
// A line of a format and its arguments (up to six numbers or texts). With
// the logger's file open it is laid out and written at once; with only the
// history it is kept there as its format and values, laid out only when an
// exception log shows it; otherwise nothing is done. The format must be a
// literal: the history keeps it by address.
template <typename... Args>
void LogRecord(int32_t id, fmt::format_string<Args...> format, const Args&... args) {
  static_assert(sizeof...(Args) <= kLogRecordArgs, "at most six arguments");
  if (!LogIsActive(id)) return;
  if (LogIsWriting(id))
    LogLineFormatV(id, format, fmt::make_format_args(args...));
  else {
    const fmt::string_view f = format;
    LogRecordV(id, std::string_view(f.data(), f.size()), {TLogRecordArg(args)...});
  }
}
void LogError(int32_t id, std::string_view text);
// Writes "ERROR: " + text, "EXCEP: " + class + " " + message and, when the
// logger has no open file but keeps a history, an exception log file. Waits
// for the exception log at most kLoggerExceptionWaitMs (the window thread and
// a thread that holds a short lock do not wait).
void LogException(int32_t id, std::string_view text, const std::exception& e);
void LogException(int32_t id, std::string_view text, std::string_view exceptionClass,
                  std::string_view message);
// For catch (...): logs the exception currently being handled.
void LogCurrentException(int32_t id, std::string_view text);

void LogPart(int32_t id, std::string_view text);
void LogEndLine(int32_t id);
// As LogIsWriting.
bool LogIsOpen(int32_t id);
// Bound of the create-new files of a folder (0: none), process-wide.
void LogSetTotalLimit(uint64_t bytes);
uint64_t LogGetTotalLimit();
// The file the lines handed over so far go to: off the window thread once
// the writer got there (kLoggerNameWaitMs at most, not at all while the disk
// hangs); on the window thread at once, the file opened or being opened (in
// create-new mode the name with the time of the request; the writer may add
// a suffix). The last one after closing; empty after a failed open.
std::string LogGetFileName(int32_t id);
// The same at once on any thread: what the writer told so far (for a line
// that names the file; nobody waits for the disk to write it).
std::string LogGetFileNameNow(int32_t id);
// Closes the file and opens the new one (none for an empty name), on the
// writer thread.
void LogSetFileName(int32_t id, std::string_view fileName);
// Why the last open, write or exception log failed, once the writer knows.
std::string LogGetLastError(int32_t id);
void LogSetMode(int32_t id, TLogMode mode, uint32_t sizeLimit);
void LogSetHistory(int32_t id, bool enabled);
void LogSetExceptionFolder(int32_t id, std::string_view folder);
std::string LogModeName(int mode);

// Demangled dynamic class name of an exception, e.g. "std::runtime_error".
std::string ExceptionClassName(const std::exception& e);

// Waits until the writer has done what was handed over before the call, at
// most timeoutMs; false at the time-out.
bool LogFlush(int64_t timeoutMs = 60'000);
// The same in two steps: the mark of what was handed over so far, and a wait
// until the writer has done it (a caller that handed over an open waits for
// that open, not for what other threads log later).
uint64_t LogQueuedMark();
bool LogWaitMark(uint64_t mark, int64_t timeoutMs);

// Writes "LogUnit.finalization" to logger 0 and closes every logger; later
// calls with any id do nothing. The writer gets timeoutMs for what is
// queued; a writer that hangs in a file call is left behind with the rest
// given up. Answers how many lines were given up. Also runs at process exit.
uint64_t FinalizeLoggers(int64_t timeoutMs = kLoggerEndFlushMs);
// The same, with the lines not written told apart: given up at the end (the
// writer hangs), and lost while a file was tried again that no file tells.
struct TLoggersEnd {
  uint64_t GivenUp = 0;
  uint64_t Untold = 0;
};
TLoggersEnd FinishLoggers(int64_t timeoutMs = kLoggerEndFlushMs);
// The stderr lines of what FinishLoggers counted, each with its line end;
// empty when nothing was lost.
std::string LoggersEndText(const TLoggersEnd& end);

// What the writer thread tells the user: a removed file or folder made again
// (once per folder or file). Called on the writer thread holding the
// notice's own lock only, which LogSetNotice takes too (empty: nobody). Only
// loggers from firstId on are told (those of the program that set it).
using TLogNotice = std::function<void(const std::string& text)>;
void LogSetNotice(TLogNotice notice, int32_t firstId = 0);

// A crash keeps its debug lines: on SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT
// and std::terminate the lines queued for the writer and, for each logger that
// keeps a history, the exception log (or its two lines, with a file open) are
// written, kLoggerCrashFlushMs at most; then the signal's earlier action runs
// (by default the process ends as it would have, with its core dump and exit
// status). The work is done by a thread of its own, started here, which the
// handler wakes with a pipe; the handler itself only writes, polls and
// re-raises. Installed once per process; later calls do nothing.
// The handler runs on an alternate signal stack, so a stack overflow is
// written too: InstallCrashFlush gives its caller one, and each thread that
// may overflow calls UseCrashStack when it starts. When the loggers' writer
// thread itself faults, the crash thread writes what is queued and the
// crash lines itself. Lines no file took are counted on stderr ("qmx: N
// debug lines not written: the process ends abruptly").
// Lines handed over after that are counted too: a thread that hands a line
// over once the crash has given the writer up, or has told its count, waits
// for the process's end (kLoggerCrashParkMs at most). The writers stop before
// their next piece of work once the count is being told, and the count waits
// (kLoggerCrashSettleMs at most) until they and the threads that owe that
// wait have stopped, so it holds what they will not write.
inline constexpr int64_t kLoggerCrashFlushMs = 2000;
inline constexpr int64_t kLoggerCrashParkMs = 10000;
inline constexpr int64_t kLoggerCrashSettleMs = 300;
// The count's write to stderr waits at most this long for room; a count told
// after the crash's bound (the crash thread did not end in time) waits at
// most kLoggerCrashLateSettleMs for the writers.
inline constexpr int64_t kLoggerCrashStderrMs = 200;
inline constexpr int64_t kLoggerCrashLateSettleMs = 20;
void InstallCrashFlush();
// Whether a crash is telling (or told) what it lost: from then on the
// writers stop and threads that hand lines over wait. One atomic load.
bool CrashCountTold();
// Waits kLoggerCrashParkMs when a crash told what it lost, else returns at
// once (one atomic load); for every caller that hands lines to a writer,
// after it let go of the writer's locks. A thread that holds a short lock
// does not wait there: it waits once it let go of its last one.
void ParkAfterCrash();

// Another writer whose lines a crash waits for (the log files' writer), on
// the crash thread, within the crash's bound: FlushAtCrash waits at most ms
// until it holds nothing more to write. LinesNotWrittenAtCrash and
// BusyAtCrash read atomics only (the signal handler calls them too): the
// count waits until the writer is not in a piece of work (it stops before
// the next one), and their number is told on stderr ("qmx: N log lines not
// written: the process ends abruptly").
class TCrashLines {
 public:
  virtual bool FlushAtCrash(int64_t ms) = 0;
  virtual int64_t LinesNotWrittenAtCrash() const = 0;
  virtual bool BusyAtCrash() const = 0;

 protected:
  ~TCrashLines() = default;
};
// A crash uses a writer added here until RemoveCrashLines answered, which
// waits until a crash under way has let go of it (within the crash's bound):
// then it may be freed.
void AddCrashLines(TCrashLines* lines);
void RemoveCrashLines(TCrashLines* lines);
// Gives the calling thread an alternate signal stack unless it has one; it
// is freed when the thread ends.
void UseCrashStack();

// Test hook: replaces the thread id printed in log lines (empty: the real one).
void SetLogThreadIdSource(std::function<uint64_t()> source);

// Test hook: the write call of log files (as ::write: bytes written, or -1
// with errno set); empty: the file layer's.
using TLogWriteLayer = std::function<long(int fd, const char* data, size_t size)>;
void SetLogWriteLayer(TLogWriteLayer layer);
// Test hook: the file calls of the writer (not owned; nullptr: the real files).
void SetLoggerFileIO(TLoggerFileIO* io);
// Test hooks: the queue's bound (0: kLoggerQueueBytes), the bytes queued now,
// the wait for an exception log.
void LogSetQueueBytes(int64_t bytes);
int64_t LogQueuedBytes();
void LogSetExceptionWait(int64_t ms);

// Lines laid out with time and thread columns so far (tests).
uint64_t LogFormattedLineCount();
// Texts handed to a logger whose file does not take them (no file, an
// unknown id, or only the history), built for nothing so far (tests).
uint64_t LogUnwrittenTextCount();
// Lines the full queue refused so far.
uint64_t LogDroppedLineCount();

}  // namespace qmx
