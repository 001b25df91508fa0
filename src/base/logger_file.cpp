#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/logger_internal.h"
#include "base/utils.h"
#include "base/window_thread.h"

namespace qmx::logger_detail {

namespace {
const std::string kStars(57, '*');
}  // namespace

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
    l.W.LinesLost += l.W.PendingLines;  // still unsettled
    l.W.Pending.clear();
    l.W.PendingLines = 0;
  }
  if (l.W.Fd >= 0) {
    Io().Close(l.W.Fd);
    l.W.Fd = -1;
    if (l.W.Folder != nullptr) ForgetOpenFile(l);
  }
}

uint64_t LineEnds(std::string_view data) {
  uint64_t n = 0;
  for (size_t at = data.find(kCrLf); at != std::string_view::npos; at = data.find(kCrLf, at + kCrLf.size())) ++n;
  return n;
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
    w.InFlight = std::string_view(p, left);
    const ssize_t n = WriteFd(w.Fd, p, left);
    w.InFlight = {};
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
    if (left == 0 && TheFacility().FlushLogger.load(std::memory_order_relaxed) == &l) {
      // The lines that waited are written: settled in one store.
      Facility& f = TheFacility();
      f.WriterSettled.store(f.FlushTarget);
      f.FlushLogger.store(nullptr);
    }
    if (counted) continue;
    w.FileBytes += static_cast<uint64_t>(n);
    if (w.Pos >= 0) w.Pos += n;
    if (w.Folder != nullptr) w.Folder->Total += static_cast<uint64_t>(n);
  }
  // Looked at after the write: what a write that ended after the removal
  // wrote went nowhere.
  if (!w.Removed && Io().LinkCount(w.Fd) == 0) {
    w.Removed = true;
    w.RemovedName = w.ActualFileName;
    w.RemovedFolderMade = w.FolderMade;
    TheFacility().RemovedLoggers.push_back(&l);
  }
  if (w.Removed) w.RemovedLines += LineEnds(data);
  return true;
}

// Writes the lines that wait; false when the file failed.
bool FlushPending(TLogger& l) {
  TFileSide& w = l.W;
  if (w.Pending.empty()) return w.Fd >= 0;
  std::string data = std::move(w.Pending);
  const uint64_t lines = std::exchange(w.PendingLines, 0);
  w.Pending.clear();
  // Settled by the write itself (WriteOut), or by a crash on this thread
  // that writes them in its place.
  Facility& f = TheFacility();
  const bool marked = OnWriterThread();
  if (marked) {
    f.FlushData = data;
    f.FlushTarget = f.WriterSettled.load(std::memory_order_relaxed) + lines;
    f.FlushLogger.store(&l);
  }
  const bool ok = WriteOut(l, data, true);
  if (marked) f.FlushLogger.store(nullptr);
  if (ok) {
    if (!marked) Settle(lines);
  } else {
    if (w.RetryPending)
      w.LinesLost += lines;  // still unsettled
    else
      Settle(lines);
  }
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
  ++f.Deferred;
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

int OpenFd(const std::string& name, int flags) { return Io().Open(name, flags | O_CLOEXEC, 0644); }

// The closed files of a folder that was made again went with it.
void ForgetClosedFiles(TFolder& folder) {
  for (const TFolder::TClosed& c : folder.Closed) {
    folder.Known.erase(c.Name);
    folder.Total -= std::min(c.Size, folder.Total);
  }
  folder.Closed.clear();
}

// Opens name; a folder that held a file of ours and is missing now was
// removed: it is made again, and told once. A folder never used is not made,
// nor one whose parent is gone too (the program's folder went with it).
int OpenMakingFolder(const TLogger& l, const std::string& name, int flags) {
  const int fd = OpenFd(name, flags);
  if (fd >= 0 || errno != ENOENT) return fd;
  const std::string path = PatternOf(name).Path;
  if (path.empty()) return fd;
  TFolder& folder = FolderOf(path);
  const std::string parent = PatternOf(path.substr(0, path.size() - 1)).Path;
  if (!folder.Used || (!parent.empty() && !FileExists(parent))) {
    errno = ENOENT;
    return -1;
  }
  if (Io().MakeFolder(path) != 0) {
    errno = ENOENT;
    return -1;
  }
  ++folder.Made;
  ForgetClosedFiles(folder);
  Tell(l, "Debug folder removed, made again: " + path);
  return OpenFd(name, flags);
}

// Opens w.FileName (or the name given) and writes its first lines; on a
// failure w.LastError tells why and the names are empty.
void NoteRemoved(TLogger& l, bool folderMade);

bool OpenFile(TLogger& l, const std::string* actualName = nullptr) {
  TFileSide& w = l.W;
  w.LastError.clear();
  if (w.FileName.empty()) return true;
  w.ActualFileName = actualName ? *actualName : ActualName(l);
  const std::string& name = w.ActualFileName;
  const uint64_t madeBefore = FolderOf(PatternOf(name).Path).Made;
  // The new file's lines are not the removed one's.
  const bool afterRemoval = std::exchange(w.Removed, false);
  if (w.Mode == logCreateNew) FolderOf(PatternOf(w.FileName).Path).Known.insert(name);
  TLoggerFileIO& io = Io();
  bool ok = true;
  if (!FileExists(name)) {
    // Make sure the file can be created and deleted again.
    int fd = OpenMakingFolder(l, name, O_WRONLY | O_CREAT);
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
    w.Removed = afterRemoval;
    if (w.Mode == logCreateNew) FolderOf(PatternOf(w.FileName).Path).Known.erase(name);
    w.LastError = "Logfile not created: " + name;
    w.FileName.clear();
    w.ActualFileName.clear();
    w.RetryPending = false;
  } else {
    TFolder& folder = FolderOf(PatternOf(name).Path);
    folder.Used = true;
    w.FolderMade = folder.Made;
    if (w.Mode == logCreateNew) RegisterCreateNew(l);
    if (afterRemoval) NoteRemoved(l, folder.Made != madeBefore);
  }
  return ok;
}

// The file opened after one that was removed (made again, or the next one
// of a roll-over) counts the lines that went into the removed one; a file
// removed alone is told, one removed with its folder was told with it.
void NoteRemoved(TLogger& l, bool folderMade) {
  TFileSide& w = l.W;
  w.Removed = false;
  const uint64_t lines = std::exchange(w.RemovedLines, 0);
  const bool toldWithFolder = folderMade || FolderOf(PatternOf(w.RemovedName).Path).Made != w.RemovedFolderMade;
  WriteFileLine(l, fmt::format("Log file {} was removed; {} lines written into it", w.RemovedName, lines));
  if (!toldWithFolder) Tell(l, "Debug file removed, made again: " + w.ActualFileName);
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
    w.Fd = OpenMakingFolder(l, name, O_WRONLY | O_CREAT);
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
  if (w.Fd >= 0) {
    Settle(lost);
    return true;
  }
  w.LinesLost += lost;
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
  // A removed file is made again after the current work, which begins a new one.
  if (w.InSizeCheck || w.Removed || w.Mode == logUnlimited || w.Fd < 0) return;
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
  if (w.RetryPending) {
    ++w.LinesLost;
    ++TheFacility().Kept;
  }
}

// Lines the full queue refused before this work: one line says how many.
void NoteDropped(TLogger& l, uint64_t lines) {
  TFileSide& w = l.W;
  if (w.Fd < 0 && w.RetryPending) Resume(l);
  if (w.Fd >= 0)
    WriteFileLine(l, fmt::format("{} debug lines not written: the file did not keep up", lines));
  else if (w.RetryPending) {
    w.LinesLost += lines;
    TheFacility().Kept += lines;
  } else {
    TheFacility().UntoldLost.fetch_add(lines);
  }
}

// Lines lost while the file that is closed now was tried again: told in the
// file that follows it, or at the end.
void CarryLost(TLogger& l, uint64_t lost, const std::string& why) {
  if (lost == 0) return;
  TFileSide& w = l.W;
  if (w.Fd >= 0) {
    WriteFileLine(l, fmt::format("{} debug lines not written while the file before was tried again: {}", lost, why));
    if (w.Fd >= 0) {
      Settle(lost);
      return;
    }
    if (w.RetryPending) {
      w.LinesLost += lost;
      return;
    }
  }
  TheFacility().UntoldLost.fetch_add(lost);
  Settle(lost);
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
  if (w.Removed) ReopenRemoved(l);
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
    case TOp::opOpen: {
      CloseFile(l);
      const uint64_t lost = std::exchange(w.LinesLost, 0);
      const std::string why = w.LastError;
      w.FileName = op.Text;
      w.Mode = op.Mode;
      w.SizeLimit = op.SizeLimit;
      w.Gen = op.Gen;
      w.RetryPending = false;
      if (w.FileName.empty()) {
        PublishClosed(l);
      } else if (OpenFile(l)) {
        PublishOpened(l);
      } else {
        PublishOpenFailed(l);
      }
      CarryLost(l, lost, why);
      break;
    }
    case TOp::opFolder:
      Io().MakeFolder(op.Text);
      break;
    case TOp::opException:
      WriteExceptionLog(l, op.Text, op.Data);
      break;
    case TOp::opFinal:
      if (w.Fd < 0 && w.RetryPending) {
        // The last chance to tell the lines lost meanwhile in the file.
        w.NextRetry = w.Call.Ticks;
        Resume(l);
      }
      if (w.Fd >= 0) WriteFileLine(l, op.Text);
      CloseFile(l);
      {
        const uint64_t lost = std::exchange(w.LinesLost, 0);
        TheFacility().UntoldLost.fetch_add(lost);
        Settle(lost);
      }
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

void Tell(const TLogger& l, const std::string& text) {
  Facility& f = TheFacility();
  std::lock_guard g(f.NoticeLock);
  if (!f.Notice || l.ID < f.NoticeFirstId) return;
  try {
    f.Notice(text);
  } catch (...) {
  }
}

// Closes a removed file without its closing lines (they would go nowhere)
// and forgets it in its folder.
void DropRemovedFile(TLogger& l) {
  TFileSide& w = l.W;
  if (w.Folder != nullptr) {
    TFolder& folder = *w.Folder;
    const auto it = std::find(folder.Open.begin(), folder.Open.end(), &l);
    if (it != folder.Open.end()) folder.Open.erase(it);
    folder.Known.erase(w.ActualFileName);
    folder.Total -= std::min(w.FileBytes, folder.Total);
    w.Folder = nullptr;
    w.RollRequested = false;
  }
  Io().Close(w.Fd);
  w.Fd = -1;
}

// A file found removed is made again (a new one in create-new mode), its
// folder too; the open counts the lines that went into the removed one and
// tells it (NoteRemoved).
void ReopenRemoved(TLogger& l) {
  TFileSide& w = l.W;
  if (!w.Removed) return;
  if (w.Fd < 0) {
    // A write error closed it meanwhile (tried again as such), or it was closed on request.
    w.Removed = false;
    const uint64_t lines = std::exchange(w.RemovedLines, 0);
    if (w.RetryPending) {
      // Written, but lost: unsettled again until they are told.
      w.LinesLost += lines;
      TheFacility().Unsettled.fetch_add(lines);
    } else {
      TheFacility().UntoldLost.fetch_add(lines);
    }
    return;
  }
  // Lines laid out and not yet written go to the new file.
  std::string keep = std::move(w.Pending);
  const uint64_t keepLines = std::exchange(w.PendingLines, 0);
  w.Pending.clear();
  const std::string old = w.ActualFileName;
  const std::string requested = w.FileName;
  DropRemovedFile(l);
  const std::string name = w.Mode == logCreateNew ? ActualName(l) : old;
  w.LastThreadId = 0;
  w.LastTime = {};
  if (OpenFile(l, &name)) {
    PublishOpened(l);
    if (!keep.empty()) WriteRaw(l, keep);
    Settle(keepLines);
    return;
  }
  // Tried again on a later line, as after a write error.
  const std::string why = w.LastError;
  const bool toldWithFolder = FolderOf(PatternOf(w.RemovedName).Path).Made != w.RemovedFolderMade;
  w.Removed = false;
  w.FileName = requested;
  w.ActualFileName = old;
  w.LastError = why;
  w.RetryPending = true;
  w.NextRetry = w.Call.Ticks + kRetryIntervalMs;
  const uint64_t removed = std::exchange(w.RemovedLines, 0);
  w.LinesLost += removed + keepLines;  // the kept ones are still unsettled
  TheFacility().Unsettled.fetch_add(removed);
  PublishFailing(l);
  if (!toldWithFolder) Tell(l, fmt::format("Debug file removed, not made again: {}: {}", w.RemovedName, why));
}

// The files found removed during the work just done.
void ReopenRemovedPending(const TCallStamp& call) {
  Facility& f = TheFacility();
  std::vector<TLogger*> removed;
  removed.swap(f.RemovedLoggers);
  for (TLogger* o : removed) {
    if (!o->W.Removed) continue;
    o->W.Call = {call.Stamp, o->W.LastThreadId, call.Ticks};
    ReopenRemoved(*o);
  }
}

}  // namespace qmx::logger_detail
