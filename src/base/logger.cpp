#include "base/logger.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <fmt/args.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <atomic>
#include <chrono>
#include <deque>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <memory>
#include <mutex>
#include <span>
#include <typeinfo>
#include <vector>

#include "base/datetime.h"
#include "base/hirestime.h"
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
// is checked without looking at the folder.
struct TFolder {
  struct TClosed {
    std::string Name;
    uint64_t Size;
  };
  std::string Path;  // "" or ending in "/"
  std::set<std::string> Known;  // names in Closed or open
  std::deque<TClosed> Closed;
  std::vector<struct TLogger*> Open;
  std::atomic<uint64_t> Total{0};
  std::atomic<uint32_t> OpenCount{0};
};

struct TLogger {
  explicit TLogger(int32_t id) : ID(id) {}

  int32_t ID;
  bool LineComplete = true;
  bool InSizeCheck = false;
  int Fd = -1;
  std::string FileName;
  std::string ActualFileName;
  uint64_t LastThreadId = 0;
  TStamp LastTime;
  std::recursive_mutex Lock;
  std::string LastError;
  uint32_t SizeLimit = 0;
  TLogMode Mode = logUnlimited;
  bool ReopenNeeded = false;
  std::vector<THistoryEntry> History;  // sized on first use
  int32_t HistoryPos = 0;
  bool HistoryFull = false;
  bool HistoryEnabled = false;
  std::string ExceptionFolder;
  std::string FileLine;  // reused for each line written to the file
  bool Finalized = false;
  // After a write error: the file is tried again on a line at most once a
  // second (NextRetry, ticks) until it can be written.
  bool RetryPending = false;
  TTicks NextRetry = 0;
  uint64_t LinesLost = 0;  // lines not written while retrying
  // A create-new file is counted in its folder's total while open.
  struct TFolder* Folder = nullptr;
  std::atomic<uint64_t> FileBytes{0};  // bytes written to the open file
  // The folder is over its bound: this file begins a new one on its next line.
  std::atomic<bool> RollRequested{false};
  // Whether lines go anywhere (open file, history or a retry); read without the lock.
  std::atomic<bool> Active{false};
  // Whether the file is open; read without the lock.
  std::atomic<bool> Writing{false};
};

constexpr TTicks kRetryIntervalMs = 1000;

constexpr int32_t kMaxLoggers = 1 << 16;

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
  std::atomic<uint64_t> TotalLimit{kDefaultLogTotalLimit};
  std::atomic<bool> HasWriteLayer{false};
  std::mutex WriteLayerLock;
  TLogWriteLayer WriteLayer;
  // Create-new files by folder, for the bound on their total size. A leaf
  // lock: nothing is taken or called while it is held.
  std::mutex FilesLock;
  std::map<std::string, std::unique_ptr<TFolder>> Folders;
};

// Never freed, so that logging stays harmless during and after static
// destruction; FinalizeLoggers closes the files.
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

void UpdateActive(TLogger& l) {
  l.Active.store(l.Fd >= 0 || l.HistoryEnabled || l.RetryPending, std::memory_order_relaxed);
  l.Writing.store(l.Fd >= 0, std::memory_order_relaxed);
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

// Decides the columns of a line of the given time and thread and updates
// the logger's state.
// Written field by field into their place (a ring slot or the caller's).
void NextColumns(TLogger& l, const TStamp& stamp, uint64_t threadId, TColumns& c) {
  c.Stamp = stamp;
  c.ThreadId = threadId;
  c.ShowTime = stamp != l.LastTime;
  c.ShowThread = threadId != l.LastThreadId;
  l.LastTime = stamp;
  l.LastThreadId = threadId;
}

TColumns NextColumns(TLogger& l, const TStamp& stamp, uint64_t threadId) {
  TColumns c;
  NextColumns(l, stamp, threadId, c);
  return c;
}

TColumns NextColumns(TLogger& l) { return NextColumns(l, TStamp::Now(), CurrentThreadId()); }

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

std::string FormatLogLine(TLogger& l, std::string_view text, bool withLineEnd) {
  std::string line;
  AppendLayout(line, NextColumns(l), {&text, 1}, withLineEnd);
  return line;
}

// The open file of a create-new logger becomes one of its folder's closed
// files, the newest.
void ForgetOpenFile(TLogger& l) {
  Facility& f = TheFacility();
  std::lock_guard g(f.FilesLock);
  TFolder& folder = *l.Folder;
  const auto it = std::find(folder.Open.begin(), folder.Open.end(), &l);
  if (it != folder.Open.end()) folder.Open.erase(it);
  folder.OpenCount.store(static_cast<uint32_t>(folder.Open.size()), std::memory_order_relaxed);
  folder.Closed.push_back({l.ActualFileName, l.FileBytes.load(std::memory_order_relaxed)});
  l.Folder = nullptr;
  l.RollRequested.store(false, std::memory_order_relaxed);
}

void CloseFd(TLogger& l) {
  if (l.Fd >= 0) {
    ::close(l.Fd);
    l.Fd = -1;
    if (l.Folder != nullptr) ForgetOpenFile(l);
  }
  UpdateActive(l);
}

// Lines are still written by the thread that logs them, and the data stores
// log under their own lock: the check is on once a writer thread of the
// logger's own does the writes.
constexpr bool kWritesCheckedForShortLocks = false;

ssize_t WriteFd(int fd, const char* data, size_t size) {
  if (kWritesCheckedForShortLocks) CheckNoShortLockHeld("a log file write");
  Facility& f = TheFacility();
  if (f.HasWriteLayer.load(std::memory_order_relaxed)) {
    std::lock_guard g(f.WriteLayerLock);
    if (f.WriteLayer) return f.WriteLayer(fd, data, size);
  }
  return ::write(fd, data, size);
}

// One write call per piece; a failure closes the file, keeping the names.
bool WriteRaw(TLogger& l, std::string_view data) {
  if (l.Fd < 0) return false;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = WriteFd(l.Fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      l.LastError = fmt::format("Logfile write failed: {}: {}", l.ActualFileName,
                                ErrnoText(err));
      CloseFd(l);
      if (!l.FileName.empty()) {
        // Tried again on a later line.
        l.RetryPending = true;
        l.NextRetry = GetTickCountMs() + kRetryIntervalMs;
        UpdateActive(l);
      }
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
    l.FileBytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    if (l.Folder != nullptr) l.Folder->Total.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
  return true;
}

void SizeCheck(TLogger& l);

// A complete line into the open file, ending an open partial line first.
void WriteFileLine(TLogger& l, const TStamp& stamp, uint64_t threadId, TPieces pieces) {
  constexpr size_t kKeptCapacity = 1 << 16;
  std::string& data = l.FileLine;
  data.clear();
  if (!l.LineComplete) data = kCrLf;
  AppendLayout(data, NextColumns(l, stamp, threadId), pieces, true);
  l.LineComplete = true;
  const bool written = WriteRaw(l, data);
  if (data.capacity() > kKeptCapacity) data = std::string();
  if (written) SizeCheck(l);  // may write lines of its own
}

void WriteFileLine(TLogger& l, std::string_view text) {
  WriteFileLine(l, TStamp::Now(), CurrentThreadId(), {&text, 1});
}

void StoreHistory(TLogger& l, const TStamp& stamp, uint64_t threadId, TPieces pieces) {
  if (l.History.empty()) l.History.resize(kLogHistorySize);
  THistoryEntry& e = l.History[static_cast<size_t>(l.HistoryPos)];
  NextColumns(l, stamp, threadId, e.Columns);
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
  NextColumns(l, stamp, threadId, e.Columns);
  e.AssignRecord(format, args);
  if (++l.HistoryPos >= kLogHistorySize) {
    l.HistoryPos = 0;
    l.HistoryFull = true;
  }
}

bool Resume(TLogger& l);

void WriteLineOrHistory(TLogger& l, const TStamp& stamp, uint64_t threadId, TPieces pieces) {
  if (l.Fd < 0 && l.RetryPending) Resume(l);
  if (l.Fd >= 0) {
    WriteFileLine(l, stamp, threadId, pieces);
    if (l.Fd >= 0 || !l.RetryPending) return;
  }
  if (l.RetryPending) ++l.LinesLost;
  if (l.HistoryEnabled) StoreHistory(l, stamp, threadId, pieces);
}

void WriteLineOrHistory(TLogger& l, std::string_view text) {
  WriteLineOrHistory(l, TStamp::Now(), CurrentThreadId(), {&text, 1});
}

// In create-new mode the name carries a time stamp; a name that exists
// already (two files within one second) gets a suffix, so no file is emptied.
std::string ActualName(const TLogger& l) {
  if (l.Mode != logCreateNew) return l.FileName;
  const size_t slash = l.FileName.rfind('/');
  size_t dot = l.FileName.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = l.FileName.size();
  const std::string base = l.FileName.substr(0, dot) + "_" + FileStamp(NowDateTime());
  const std::string ext = l.FileName.substr(dot);
  std::string name = base + ext;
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

// Deletes the oldest closed files of the folder until its total is below
// the bound. Runs under FilesLock, so that a file's bytes leave the total
// only once it is gone, and no writer that finds the folder full goes on
// while another deletes.
void DeleteOldestBeyond(TFolder& folder, uint64_t bound) {
  while (folder.Total.load(std::memory_order_relaxed) >= bound && !folder.Closed.empty()) {
    const TFolder::TClosed& c = folder.Closed.front();
    ::unlink(c.Name.c_str());
    folder.Total.fetch_sub(std::min(c.Size, folder.Total.load(std::memory_order_relaxed)), std::memory_order_relaxed);
    folder.Known.erase(c.Name);
    folder.Closed.pop_front();
  }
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

// The file about to be created is known to its folder before it exists, so
// that no look at the folder takes it for a file of an earlier run.
void ReserveCreateNew(const TLogger& l) {
  const TPattern p = PatternOf(l.FileName);
  Facility& f = TheFacility();
  std::lock_guard g(f.FilesLock);
  std::unique_ptr<TFolder>& slot = f.Folders[p.Path];
  if (!slot) {
    slot = std::make_unique<TFolder>();
    slot->Path = p.Path;
  }
  slot->Known.insert(l.ActualFileName);
}

void UnreserveCreateNew(const std::string& fileName, const std::string& actualName) {
  Facility& f = TheFacility();
  std::lock_guard g(f.FilesLock);
  const auto it = f.Folders.find(PatternOf(fileName).Path);
  if (it != f.Folders.end()) it->second->Known.erase(actualName);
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

// Notes the open file in its folder, and the files of its pattern that the
// folder does not know (earlier runs: older than every file of this run),
// then deletes the oldest closed files beyond the bound.
void RegisterCreateNew(TLogger& l) {
  const TPattern p = PatternOf(l.FileName);
  const std::vector<TFound> found = FilesOfPattern(p);
  Facility& f = TheFacility();
  const uint64_t bound = f.TotalLimit.load(std::memory_order_relaxed);
  {
    std::lock_guard g(f.FilesLock);
    std::unique_ptr<TFolder>& slot = f.Folders[p.Path];
    if (!slot) {
      slot = std::make_unique<TFolder>();
      slot->Path = p.Path;
    }
    TFolder& folder = *slot;
    folder.Known.insert(l.ActualFileName);
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      if (!folder.Known.insert(it->Name).second) continue;
      folder.Closed.push_front({it->Name, it->Size});
      folder.Total.fetch_add(it->Size, std::memory_order_relaxed);
    }
    folder.Open.push_back(&l);
    folder.OpenCount.store(static_cast<uint32_t>(folder.Open.size()), std::memory_order_relaxed);
    folder.Total.fetch_add(l.FileBytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
    l.Folder = &folder;
    if (bound != 0) DeleteOldestBeyond(folder, bound);
  }
}

// Smallest size at which a create-new file rolls over for its folder's bound.
constexpr uint64_t kMinRollBytes = 4096;

// The size at which a create-new file begins a new one: its own limit, or
// less, so that the open files of its folder fill at most half the bound
// and the rest holds the newest closed ones.
uint64_t RollSize(const TLogger& l) {
  uint64_t size = l.SizeLimit;
  const uint64_t bound = TheFacility().TotalLimit.load(std::memory_order_relaxed);
  if (l.Folder != nullptr && l.Mode == logCreateNew && bound != 0) {
    const uint64_t open = std::max<uint32_t>(l.Folder->OpenCount.load(std::memory_order_relaxed), 1);
    size = std::min(size, std::max(bound / (2 * open), kMinRollBytes));
  }
  return size;
}

// After a line of a create-new file: keeps its folder within the bound.
// Deletes the oldest closed files beyond it; when no closed file is left,
// the largest open one rolls over (this one at once, another on its next
// line), and so does this one, when the folder runs 5 % over.
// Answers whether this file rolls over now.
bool KeepFolderBound(TLogger& l) {
  bool roll = l.RollRequested.exchange(false, std::memory_order_relaxed);
  Facility& f = TheFacility();
  const uint64_t bound = f.TotalLimit.load(std::memory_order_relaxed);
  TFolder& folder = *l.Folder;
  if (bound == 0 || folder.Total.load(std::memory_order_relaxed) < bound) return roll;
  {
    std::lock_guard g(f.FilesLock);
    DeleteOldestBeyond(folder, bound);
    const uint64_t total = folder.Total.load(std::memory_order_relaxed);
    if (total >= bound) {
      TLogger* largest = nullptr;
      for (TLogger* o : folder.Open)
        if (largest == nullptr || o->FileBytes.load(std::memory_order_relaxed) >
                                      largest->FileBytes.load(std::memory_order_relaxed))
          largest = o;
      if (largest == &l)
        roll = true;
      else if (largest != nullptr)
        largest->RollRequested.store(true, std::memory_order_relaxed);
      if (total >= bound + bound / 20 && l.FileBytes.load(std::memory_order_relaxed) >= kMinRollBytes) roll = true;
    }
  }
  return roll;
}

bool OpenFile(TLogger& l, const std::string* actualName = nullptr) {
  l.LastError.clear();
  if (l.FileName.empty()) return true;
  l.ActualFileName = actualName ? *actualName : ActualName(l);
  const std::string& name = l.ActualFileName;
  if (l.Mode == logCreateNew) ReserveCreateNew(l);
  bool ok = true;
  if (!FileExists(name)) {
    // Make sure the file can be created and deleted again.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      ok = false;
    } else {
      ::close(fd);
      ok = ::unlink(name.c_str()) == 0;
      if (ok) {
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
          ok = false;
        else
          ::close(fd);
      }
    }
  }
  if (ok) {
    l.Fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    UpdateActive(l);
    ok = l.Fd >= 0 && ::flock(l.Fd, LOCK_EX | LOCK_NB) == 0;
    struct stat st {};
    if (ok && ::fstat(l.Fd, &st) == 0 && S_ISREG(st.st_mode)) ok = ::ftruncate(l.Fd, 0) == 0;
    if (ok) ok = ::lseek(l.Fd, 0, SEEK_SET) >= 0 || errno == ESPIPE;
    if (ok) {
      l.LastTime = {};
      l.LastThreadId = 0;
      l.FileBytes.store(0, std::memory_order_relaxed);
      std::string data = FormatLogLine(l, DateTimeText(NowDateTime()) + " Log file opened: " + name, true);
      data += FormatLogLine(
          l, fmt::format("ID={}, SizeLimit={}, Type={}", l.ID, l.SizeLimit, LogModeName(l.Mode)), true);
      l.LineComplete = true;
      ok = WriteRaw(l, data);
    }
  }
  if (!ok) {
    CloseFd(l);
    if (l.Mode == logCreateNew) UnreserveCreateNew(l.FileName, name);
    l.LastError = "Logfile not created: " + name;
    l.FileName.clear();
    l.ActualFileName.clear();
    l.RetryPending = false;
    UpdateActive(l);
  } else if (l.Mode == logCreateNew) {
    RegisterCreateNew(l);
  }
  return ok;
}

// Opens the file again after a write error, on the next line at most once a
// second: a new file in create-new mode, else the same one continued.
bool Resume(TLogger& l) {
  const TTicks now = GetTickCountMs();
  if (static_cast<int64_t>(now - l.NextRetry) < 0) return false;
  l.NextRetry = now + kRetryIntervalMs;
  const std::string why = l.LastError;
  const std::string requested = l.FileName;
  const std::string previous = l.ActualFileName;
  bool ok = false;
  if (l.Mode == logCreateNew) {
    const std::string name = ActualName(l);
    ok = OpenFile(l, &name);
    if (!ok) {
      ::unlink(name.c_str());  // nothing of it is kept
      l.FileName = requested;
      l.ActualFileName = previous;
    }
  } else {
    const std::string& name = l.ActualFileName;
    l.Fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ok = l.Fd >= 0 && ::flock(l.Fd, LOCK_EX | LOCK_NB) == 0;
    off_t end = -1;
    if (ok) ok = (end = ::lseek(l.Fd, 0, SEEK_END)) >= 0 || errno == ESPIPE;
    if (ok) {
      // A line cut by the failed write is ended first.
      char last = '\n';
      if (end > 0 && ::pread(l.Fd, &last, 1, end - 1) == 1 && last != '\n') l.LineComplete = false;
    } else if (l.Fd >= 0) {
      ::close(l.Fd);
      l.Fd = -1;
    }
    UpdateActive(l);
  }
  l.RetryPending = true;  // until the line below is written
  if (!ok) {
    l.LastError = why;
    UpdateActive(l);
    return false;
  }
  const uint64_t lost = l.LinesLost;
  l.RetryPending = false;
  l.LinesLost = 0;
  UpdateActive(l);
  WriteFileLine(l, fmt::format("Logging resumed after a write error ({} lines not written): {}", lost, why));
  if (l.Fd >= 0) return true;
  l.LinesLost = lost;
  return false;
}

void CloseFile(TLogger& l) {
  if (l.Fd < 0) return;
  const std::string closed = "Log file closed, " + DateTimeText(NowDateTime());
  std::string data;
  if (l.Mode == logOverwrite) {
    // Marks where the last pass ended inside an overwritten file.
    l.LineComplete = false;
    data = fmt::format("{0}{1}{0}{1}{0}", kCrLf, kStars);
    data += FormatLogLine(l, closed, true);
    data += fmt::format("{1}{0}{1}{0}", kCrLf, kStars);
  } else {
    if (!l.LineComplete) data = kCrLf;
    data += FormatLogLine(l, closed, true);
  }
  l.LineComplete = true;
  WriteRaw(l, data);
  CloseFd(l);
}

void SizeCheck(TLogger& l) {
  if (l.InSizeCheck || l.Mode == logUnlimited || l.Fd < 0) return;
  const bool roll = l.Folder != nullptr && l.Mode == logCreateNew && KeepFolderBound(l);
  const uint64_t limit = RollSize(l);
  const off_t pos = ::lseek(l.Fd, 0, SEEK_CUR);
  if (!roll && (pos < 0 || static_cast<uint64_t>(pos) < limit)) return;
  l.InSizeCheck = true;
  WriteFileLine(l, fmt::format("LogSizeLimit ({}) reached {}", limit, DateTimeText(NowDateTime())));
  if (l.Fd >= 0) {
    if (l.Mode == logOverwrite) {
      const off_t end = ::lseek(l.Fd, 0, SEEK_CUR);
      if (end < 0 || ::ftruncate(l.Fd, end) != 0 || ::lseek(l.Fd, 0, SEEK_SET) != 0) {
        l.LastError = "Logfile write failed: " + l.ActualFileName;
        CloseFd(l);
      } else {
        l.LastThreadId = 0;
        l.LastTime = {};
        WriteFileLine(l, "Log file overwritten: " + l.ActualFileName + ", " + DateTimeText(NowDateTime()));
      }
    } else if (l.Mode == logCreateNew) {
      const std::string next = ActualName(l);
      WriteFileLine(l, "Continue in next Log file: " + next);
      const std::string requested = l.FileName;
      const std::string previous = l.ActualFileName;
      CloseFile(l);
      l.LastThreadId = 0;
      l.LastTime = {};
      if (!OpenFile(l, &next) && !requested.empty()) {
        // Tried again on a later line, as after a write error.
        const std::string why = l.LastError;
        ::unlink(next.c_str());
        l.FileName = requested;
        l.ActualFileName = previous;
        l.LastError = why;
        l.RetryPending = true;
        l.NextRetry = GetTickCountMs() + kRetryIntervalMs;
        UpdateActive(l);
      }
    }
  }
  l.InSizeCheck = false;
}

void WriteExceptionLog(TLogger& l) {
  const DateTimeParts p = DecodeDateTime(NowDateTime());
  const std::string name =
      fmt::format("{}ExceptionLog_{}_{:04}{:02}{:02}_{:02}{:02}{:02}.{:03}.txt", l.ExceptionFolder, l.ID, p.year,
                  p.month, p.day, p.hour, p.minute, p.second, p.millisecond);
  std::string data;
  std::string record;
  auto append = [&](int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) {
      const THistoryEntry& e = l.History[static_cast<size_t>(i)];
      const std::string_view text = e.Text(record);
      AppendLayout(data, e.Columns, {&text, 1}, false);
      data += '\n';
    }
  };
  if (!l.History.empty()) {
    if (l.HistoryFull) append(l.HistoryPos, kLogHistorySize);
    append(0, l.HistoryPos);
  }
  bool ok = false;
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ok = true;
    const char* q = data.data();
    size_t left = data.size();
    while (ok && left > 0) {
      const ssize_t n = ::write(fd, q, left);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) {
        q += n;
        left -= static_cast<size_t>(n);
      }
    }
    ok = (::close(fd) == 0) && ok;
  }
  if (!ok) l.LastError = "Exception log not written: " + name;
}

// Runs op on the logger of id under its lock; swallows every failure.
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
// before the logger's lock, which covers only the column decision and the
// copy into the file or the history ring.
void LogPieces(int32_t id, TPieces pieces) noexcept {
  try {
    TLogger* l = Find(id);
    if (l == nullptr || !l->Writing.load(std::memory_order_relaxed))
      TheFacility().UnwrittenTexts.fetch_add(1, std::memory_order_relaxed);
    if (l == nullptr || !l->Active.load(std::memory_order_relaxed)) return;
    const TStamp stamp = TStamp::Now();
    const uint64_t threadId = CurrentThreadId();
    std::lock_guard own(l->Lock);
    if (!l->Finalized) WriteLineOrHistory(*l, stamp, threadId, pieces);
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
    const TStamp stamp = TStamp::Now();
    const uint64_t threadId = CurrentThreadId();
    std::lock_guard own(l->Lock);
    if (l->Finalized) return;
    if (l->Fd < 0 && l->RetryPending) Resume(*l);
    if (l->Fd >= 0) {
      // The file opened meanwhile: the line is laid out now.
      THistoryEntry e;
      e.AssignRecord(format, args);
      std::string text;
      const std::string_view line = e.Text(text);
      WriteLineOrHistory(*l, stamp, threadId, {&line, 1});
      return;
    }
    if (l->RetryPending) ++l->LinesLost;
    if (l->HistoryEnabled) StoreRecord(*l, stamp, threadId, format, args);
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
  WithLogger(id, [&](TLogger& l) {
    const std::string_view error[] = {"ERROR: ", text};
    WriteLineOrHistory(l, TStamp::Now(), CurrentThreadId(), error);
    const std::string_view excep[] = {"EXCEP: ", exceptionClass, " ", message};
    WriteLineOrHistory(l, TStamp::Now(), CurrentThreadId(), excep);
    if (l.Fd < 0 && l.HistoryEnabled) WriteExceptionLog(l);
  });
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
    if (l.Fd < 0) return;
    const bool ok = l.LineComplete ? WriteRaw(l, FormatLogLine(l, text, false)) : WriteRaw(l, text);
    (void)ok;
    l.LineComplete = false;
  });
}

void LogEndLine(int32_t id) {
  WithLogger(id, [&](TLogger& l) {
    if (l.Fd < 0 || l.LineComplete) return;
    l.LineComplete = true;
    if (WriteRaw(l, kCrLf)) SizeCheck(l);
  });
}

bool LogIsWriting(int32_t id) {
  const TLogger* l = Find(id);
  return l != nullptr && l->Writing.load(std::memory_order_relaxed);
}

void LogSetTotalLimit(uint64_t bytes) { TheFacility().TotalLimit.store(bytes, std::memory_order_relaxed); }

uint64_t LogGetTotalLimit() { return TheFacility().TotalLimit.load(std::memory_order_relaxed); }

bool LogIsOpen(int32_t id) {
  bool open = false;
  WithLogger(id, [&](TLogger& l) { open = l.Fd >= 0; });
  return open;
}

std::string LogGetFileName(int32_t id) {
  std::string name;
  WithLogger(id, [&](TLogger& l) { name = l.ActualFileName; });
  return name;
}

void LogSetFileName(int32_t id, std::string_view fileName) {
  WithLogger(id, [&](TLogger& l) {
    if (fileName == l.FileName && !l.ReopenNeeded) return;
    CloseFile(l);
    l.FileName = std::string(fileName);
    l.RetryPending = false;
    l.LinesLost = 0;
    if (OpenFile(l)) l.ReopenNeeded = false;
    UpdateActive(l);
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
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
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

void FinalizeLoggers() {
  try {
    Facility& f = TheFacility();
    std::lock_guard g(f.CreateLock);
    if (f.Finalized.load()) return;
    LogLine(0, "LogUnit.finalization");
    f.Finalized.store(true);
    const int32_t count = f.Count.load();
    for (int32_t id = 0; id < count; ++id) {
      TLogger& l = *f.Slots[static_cast<size_t>(id)].load();
      std::lock_guard own(l.Lock);
      try {
        WriteLineOrHistory(l, fmt::format("TLogger.Destroy({})", l.ID));
        CloseFile(l);
      } catch (...) {
      }
      l.Finalized = true;
      l.RetryPending = false;
      l.History = {};
      l.HistoryEnabled = false;
      UpdateActive(l);
    }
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

uint64_t LogFormattedLineCount() { return TheFacility().FormattedLines.load(std::memory_order_relaxed); }

uint64_t LogUnwrittenTextCount() { return TheFacility().UnwrittenTexts.load(std::memory_order_relaxed); }

}  // namespace qmx
