// TLogWriter: the queue, the writer thread and what it does with each file.
#include "logging/log_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/disk_budget.h"
#include "base/logger.h"
#include "base/utils.h"
#include "base/window_thread.h"

namespace qmx {

namespace {
constexpr std::string_view kMessagePrefix = "#Message:   ";

std::string LinesText(int64_t n) { return fmt::format("{} line{} not written", n, n == 1 ? "" : "s"); }
}  // namespace

std::string LogEndText(const TLogEnd& end) {
  const char* why = end.Hung    ? "the log folder does not answer"
                    : end.Told ? "noted in their files"
                               : "not all of them could be noted in their files";
  return fmt::format("{} log line{} not written at the end: {}", end.Unwritten, end.Unwritten == 1 ? "" : "s", why);
}

std::string TLogFilePlan::FileName(int32_t n) const {
  if (PrependDate) return fmt::format("{}{}_{}_{}{}", Folder, Date, n, BaseName, Extension);
  return fmt::format("{}{}_{}_{}{}", Folder, BaseName, Date, n, Extension);
}

struct TLogWriter::TOp {
  enum TKind : uint8_t { okOpen, okLine, okClose, okForget, okFolder, okEnd };
  TKind Kind = okLine;
  TLogCloseKind CloseKind = lcSilent;
  bool Data = false;
  bool Reset = false;
  bool DropHeaderOnly = false;
  int32_t Channel = -1;
  size_t TimeLength = 0;
  int64_t Cost = 0;
  int64_t Lost = 0;  // okEnd, okClose with Reset: lines not handed over
  std::string Text;
  std::shared_ptr<const TLogFilePlan> Plan;
};

// A crash waits for the writer (bounded) and counts what it did not write.
struct TLogWriter::TState final : TCrashLines {
  mutable std::mutex Lock;
  std::condition_variable Work;
  std::condition_variable Progress;
  std::deque<TOp> Queue;
  int64_t Bytes = 0;
  int64_t Bound = kLogQueueBytes;
  uint64_t Queued = 0;  // operations queued so far
  uint64_t Done = 0;    // operations done so far
  bool Stop = false;    // end once the queue is empty
  bool GiveUp = false;  // drop what is queued, note it, end
  bool Ended = false;
  TLogFileIO* Io = nullptr;
  std::map<int32_t, std::string> Names;  // open files, for FileName
  int64_t GivenUp = 0;                   // lines counted at the end
  bool Untold = false;                   // some of them could not be noted
  // For a writer left behind in a file call: the lines counted as lost so
  // far, those of the work under way and those queued (atomic: the end's
  // watchdog reads them without the lock).
  std::atomic<int64_t> Counted{0};
  std::atomic<int64_t> BusyLines{0};
  std::atomic<int64_t> QueuedLines{0};
  // The writer does an operation (a crash's count waits for its end).
  std::atomic<bool> Working{false};
  // The owner is told under HookLock, and not once it left.
  std::mutex HookLock;
  bool HooksOn = true;
  TLogWriterHooks Hooks;

  // On the crash thread: a lock the crashed thread holds only costs the bound.
  // Waits until the writer holds nothing more, also what was queued after
  // the wait began (the other threads go on until the count).
  bool FlushAtCrash(int64_t ms) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lock(Lock, std::defer_lock);
    while (!lock.try_lock()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Progress.wait_until(lock, deadline, [&] { return Done >= Queued || Ended; });
  }
  int64_t LinesNotWrittenAtCrash() const override {
    return Counted.load() + BusyLines.load() + QueuedLines.load();
  }
  bool BusyAtCrash() const override { return Working.load(); }
};

namespace {

// The writer thread's side: the files of the channels.
class TFiles {
 public:
  struct TChannel {
    std::shared_ptr<const TLogFilePlan> Plan;
    bool Wanted = false;  // the sampler has a file open
    int Fd = -1;
    std::string Name;
    int64_t Size = 0;
    int64_t HeaderSize = 0;
    bool DataInFile = false;
    bool NotesInHeader = false;
    int64_t LostInFile = 0;  // of Lost, told in the open file's header
    // A run of failures is told once; the file that ends it is announced
    // with its first written line.
    bool Failing = false;
    bool OpenedPending = false;
    TTicks RetryAt = 0;
    std::string Reason;  // the next file's message
    int64_t Lost = 0;    // lines not written since the last written one
    std::vector<std::string> Incomplete;
    std::string TimeText;  // of the last line handed over
    std::string LastDate;  // of the last file made, and its number
    int32_t LastNumber = 1;
  };

  template <typename State>
  explicit TFiles(State& st) : lock_(st.Lock), io_(st.Io), names_(st.Names), hookLock_(st.HookLock),
                               hooksOn_(st.HooksOn), hooks_(st.Hooks) {}

  template <typename Op>
  void Do(const Op& op) {
    switch (op.Kind) {
      case Op::okOpen: DoOpen(op.Channel, op.Plan); break;
      case Op::okLine: DoLine(op.Channel, op.Text, op.TimeLength, op.Data); break;
      case Op::okClose:
        if (op.Reset) NoteLost(op.Channel, op.Lost, "");
        DoClose(op.Channel, op.CloseKind, op.Text, op.Reset, op.DropHeaderOnly);
        break;
      case Op::okForget:
        DoClose(op.Channel, lcSilent, {}, true, false);
        channels_.erase(op.Channel);
        break;
      case Op::okFolder:
        if (Io().MakeFolder(op.Text) != 0) Log(fmt::format("TLogWriter: cannot make folder {}: {}", op.Text, ErrnoText(errno)), true);
        break;
      case Op::okEnd:
        NoteLost(op.Channel, op.Lost, " at the end");
        DoClose(op.Channel, lcSilent, {}, false, false);
        break;
    }
  }

  // The end, or a reset: the lines the channel lost (and extra more) are
  // counted for the end and noted in its file, when it has one that takes
  // the note.
  void NoteLost(int32_t ch, int64_t extra, std::string_view when) {
    TChannel& c = channels_[ch];
    c.Lost += std::max<int64_t>(extra, 0);
    if (c.Lost <= 0) return;
    const int64_t lines = std::exchange(c.Lost, 0);
    const int64_t toNote = c.Fd >= 0 ? lines - c.LostInFile : lines;
    c.LostInFile = 0;
    endLost_ += lines;
    Log(fmt::format("TLogWriter: {} not written{} ({})", LinesText(lines), when, c.Name.empty() ? "no file" : c.Name),
        true);
    if (toNote <= 0) return;
    const std::string note = c.TimeText + fmt::format("# # {}{} #", LinesText(toNote), when);
    if (c.Fd >= 0) {
      if (!WriteRaw(c, note)) endUntold_ = true;
      return;
    }
    // The file was closed before (its source closed first): the note goes
    // to the end of the last one, when it is still there.
    int fd = -1;
    if (!c.Name.empty()) fd = Io().OpenAppend(c.Name);
    if (fd < 0) {
      endUntold_ = true;
      return;
    }
    c.Fd = fd;
    if (!WriteRaw(c, note)) endUntold_ = true;
    if (Io().Close(fd) != 0) endUntold_ = true;
    c.Fd = -1;
  }
  void NoteEndAll(const std::map<int32_t, int64_t>& extra) {
    for (const auto& [ch, n] : extra) channels_[ch];
    for (auto& [ch, c] : channels_) {
      const auto it = extra.find(ch);
      NoteLost(ch, it == extra.end() ? 0 : it->second, " at the end");
    }
  }
  int64_t EndLost() const { return endLost_; }
  bool EndUntold() const { return endUntold_; }
  // Lines counted as lost so far, noted at the end or still to be.
  int64_t Counted() const {
    int64_t n = endLost_;
    for (const auto& [ch, c] : channels_) n += c.Lost;
    return n;
  }

  void CloseAll() {
    for (auto& [ch, c] : channels_) CloseFile(ch, c);
  }

 private:
  // Every file call goes through here.
  TLogFileIO& Io() {
    CheckNoShortLockHeld("a log file call");
    std::lock_guard lock(lock_);
    return io_ ? *io_ : PosixLogFileIO();
  }

  TTicks Now() {
    std::lock_guard lock(hookLock_);
    return hooksOn_ && hooks_.Ticks ? hooks_.Ticks() : GetTickCountMs();
  }

  template <typename F>
  void Tell(F&& f) {
    std::lock_guard lock(hookLock_);
    if (hooksOn_) f(hooks_);
  }
  void Log(const std::string& text, bool error) {
    Tell([&](TLogWriterHooks& h) {
      if (h.Log) h.Log(text, error);
    });
  }

  void SetName(int32_t ch, const std::string& name) {
    std::lock_guard lock(lock_);
    if (name.empty()) {
      names_.erase(ch);
    } else {
      names_[ch] = name;
    }
  }

  static std::string Notes(const TChannel& c) {
    std::string notes;
    auto add = [&](const std::string& t) {
      if (!notes.empty()) notes += "; ";
      notes += t;
    };
    if (c.Lost > 0) add(LinesText(c.Lost));
    for (const auto& f : c.Incomplete) add(f + " ends with an incomplete line");
    return notes;
  }

  void DoOpen(int32_t ch, const std::shared_ptr<const TLogFilePlan>& plan) {
    TChannel& c = channels_[ch];
    if (c.Fd >= 0) CloseFile(ch, c);
    c.Plan = plan;
    c.Wanted = true;
    c.Reason = plan->Reason;
    c.Lost += plan->LinesLost;
    if (c.Failing && Now() < c.RetryAt) return;
    TryOpen(ch, c, plan->Announce);
  }

  bool TryOpen(int32_t ch, TChannel& c, bool announce) {
    const TLogFilePlan& plan = *c.Plan;
    std::vector<std::string> header = plan.Header;
    const std::string notes = Notes(c);
    const std::string message = notes.empty() ? c.Reason : c.Reason + "; " + notes;
    for (auto& line : header) {
      if (line.compare(0, kMessagePrefix.size(), kMessagePrefix) == 0) line = std::string(kMessagePrefix) + message;
    }
    TLogFileIO& io = Io();
    std::string name;
    int fd = -1;
    int err = 0;
    bool folderMade = false;
    // Numbers below the last one of the day are taken.
    int32_t n = plan.Date == c.LastDate ? c.LastNumber : 1;
    for (; n <= 100'000; ++n) {
      name = plan.FileName(n);
      fd = io.Create(name);
      if (fd >= 0) break;
      err = errno;
      if (err == ENOENT && !folderMade) {
        // The folder went away (or never was): made again once per try.
        folderMade = true;
        if (io.MakeFolder(plan.Folder) == 0) {
          Log(fmt::format("TLogWriter: folder {} made", plan.Folder), false);
          --n;
          continue;
        }
        err = errno;
        Log(fmt::format("TLogWriter: cannot make folder {}: {}", plan.Folder, ErrnoText(err)), true);
        break;
      }
      if (err != EEXIST) break;
    }
    if (fd < 0) {
      const std::string text = fmt::format("Cannot create file: {}", ErrnoText(err));
      Log(fmt::format("TLogWriter.Open {}: {}", name, text), true);
      if (!c.Failing) {
        Tell([&](TLogWriterHooks& h) {
          if (h.ClosedError) h.ClosedError(name, text);
        });
      }
      StartFailing(c);
      return false;
    }
    c.Fd = fd;
    c.Name = name;
    c.LastDate = plan.Date;
    c.LastNumber = n;
    c.Size = 0;
    c.HeaderSize = 0;
    c.DataInFile = false;
    c.LostInFile = 0;
    SetName(ch, name);
    if (c.Failing) {
      c.OpenedPending = true;
    } else if (announce) {
      Tell([&](TLogWriterHooks& h) {
        if (h.Opened) h.Opened(name);
      });
    }
    for (const auto& line : header) {
      if (!WriteRaw(c, line)) {
        Failed(ch, c);
        return false;
      }
    }
    c.HeaderSize = c.Size;
    c.NotesInHeader = !header.empty();
    if (c.NotesInHeader) c.LostInFile = c.Lost;
    return true;
  }

  void StartFailing(TChannel& c) {
    c.Failing = true;
    c.RetryAt = Now() + kLogRetryMs;
  }

  // Writes one line; on a failure the file is cut back and closed.
  bool WriteRaw(TChannel& c, std::string_view text) {
    buf_.assign(text);
    buf_.append("\r\n");
    TLogFileIO& io = Io();
    size_t done = 0;
    while (done < buf_.size()) {
      const ssize_t n = io.Write(c.Fd, buf_.data() + done, buf_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? fmt::format("Write error: {}", ErrnoText(errno)) : std::string("Write error: nothing written");
        partial_ = done;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    c.Size += static_cast<int64_t>(done);
    return true;
  }

  // After a failed write: back to the last complete line (or the file is
  // removed when it holds no data line), told once per run of failures.
  void Failed(int32_t ch, TChannel& c) {
    std::string fate;
    if (!c.DataInFile) {
      c.Size = 0;  // removed on close
      fate = "file removed, it held no data line";
    } else if (partial_ == 0) {
      fate = "file ends with its last complete line";
    } else if (Io().Truncate(c.Fd, c.Size) == 0) {
      fate = "incomplete line cut off";
    } else {
      Log(fmt::format("TLogWriter.Write {}: cannot cut back to {} bytes: {}", c.Name, c.Size, ErrnoText(errno)), true);
      c.Size += static_cast<int64_t>(partial_);
      c.Incomplete.push_back(c.Name);
      fate = "file ends with an incomplete line";
    }
    Log(fmt::format("TLogWriter.Write {}: {}; {}", c.Name, error_, fate), true);
    const bool incomplete = !c.Incomplete.empty() && c.Incomplete.back() == c.Name;
    if (!c.Failing || incomplete) {
      const std::string text = error_ + "; " + fate;
      const std::string name = c.Name;
      Tell([&](TLogWriterHooks& h) {
        if (h.ClosedError) h.ClosedError(name, text);
      });
    }
    CloseFile(ch, c);
    c.OpenedPending = false;
    c.Reason = error_;
    StartFailing(c);
  }

  void CloseFile(int32_t ch, TChannel& c) {
    if (c.Fd < 0) return;
    TLogFileIO& io = Io();
    if (io.Close(c.Fd) != 0) Log(fmt::format("TLogWriter.Close {}: {}", c.Name, ErrnoText(errno)), true);
    c.Fd = -1;
    if (c.Size == 0) io.Remove(c.Name);
    SetName(ch, {});
  }

  // A file removed while it was written (its link count is looked at
  // before and after each data line): the line written after the removal
  // went nowhere; the folder and a new file are made again.
  bool Linked(TChannel& c) { return Io().LinkCount(c.Fd) != 0; }
  bool Removed(int32_t ch, TChannel& c, int64_t linesInto) {
    const std::string name = c.Name;
    const std::string reason = "File removed";
    Log(fmt::format("TLogWriter: {} was removed; {} written into it after that", name, LinesText(linesInto)), true);
    if (!c.Failing) {
      Tell([&](TLogWriterHooks& h) {
        if (h.ClosedError) h.ClosedError(name, reason);
      });
    }
    c.Lost += linesInto;
    c.Size = 1;  // nothing to remove
    CloseFile(ch, c);
    c.Reason = reason;
    return TryOpen(ch, c, true);
  }

  void DoLine(int32_t ch, const std::string& text, size_t timeLength, bool data) {
    TChannel& c = channels_[ch];
    c.TimeText = text.substr(0, timeLength);
    if (!c.Wanted) return;
    if (c.Fd < 0) {
      if (c.Failing && c.Plan && Now() >= c.RetryAt) TryOpen(ch, c, true);
      if (c.Fd < 0) {
        if (data) ++c.Lost;
        return;
      }
    }
    if (data && !Linked(c) && !Removed(ch, c, 0)) {
      ++c.Lost;
      return;
    }
    if (data && !c.DataInFile && c.Size == c.HeaderSize && !c.NotesInHeader) {
      // A file without header says in a comment what the failures before it left behind.
      const std::string notes = Notes(c);
      if (!notes.empty() && !WriteRaw(c, c.TimeText + fmt::format("# # {} #", notes))) {
        Failed(ch, c);
        ++c.Lost;
        return;
      }
    }
    if (!WriteRaw(c, text)) {
      Failed(ch, c);
      if (data) ++c.Lost;
      return;
    }
    if (!data) return;
    if (!Linked(c)) {
      // Removed between the look before and the write.
      Removed(ch, c, 1);
      return;
    }
    c.DataInFile = true;
    c.Lost = 0;
    c.LostInFile = 0;
    c.Incomplete.clear();
    if (c.Failing) {
      c.Failing = false;
      if (c.OpenedPending) {
        const std::string name = c.Name;
        Tell([&](TLogWriterHooks& h) {
          if (h.Opened) h.Opened(name);
        });
      }
      c.OpenedPending = false;
    }
  }

  void DoClose(int32_t ch, TLogCloseKind kind, const std::string& reason, bool reset, bool dropHeaderOnly) {
    TChannel& c = channels_[ch];
    c.Wanted = false;
    if (c.Fd >= 0) {
      const std::string name = c.Name;
      if (kind != lcSilent) {
        Tell([&](TLogWriterHooks& h) {
          if (kind == lcReported && h.Closed) h.Closed(name, reason);
          if (kind == lcReportedError && h.ClosedError) h.ClosedError(name, reason);
        });
      }
      if (dropHeaderOnly && !c.DataInFile) c.Size = 0;
      CloseFile(ch, c);
    }
    if (reset) {
      c.Failing = false;
      c.OpenedPending = false;
      c.Lost = 0;
      c.LostInFile = 0;
      c.Incomplete.clear();
    }
  }

  std::mutex& lock_;
  TLogFileIO*& io_;
  std::map<int32_t, std::string>& names_;
  std::mutex& hookLock_;
  bool& hooksOn_;
  TLogWriterHooks& hooks_;
  std::map<int32_t, TChannel> channels_;
  std::string buf_;
  std::string error_;
  size_t partial_ = 0;
  int64_t endLost_ = 0;     // lines counted at the end
  bool endUntold_ = false;  // some of them are in no file's note
};

}  // namespace

TLogWriter::TLogWriter(TLogWriterHooks hooks) : state_(std::make_shared<TState>()) {
  state_->Hooks = std::move(hooks);
  thread_ = std::thread(&TLogWriter::Run, state_);
  AddCrashLines(state_.get());
}

TLogWriter::~TLogWriter() { Finish(); }

void TLogWriter::Run(std::shared_ptr<TState> st) {
  UseCrashStack();  // a stack overflow here still writes the crash lines
  TFiles files(*st);
  std::unique_lock lock(st->Lock);
  for (;;) {
    st->Work.wait(lock, [&] { return !st->Queue.empty() || st->Stop || st->GiveUp; });
    if (st->GiveUp) break;
    if (st->Queue.empty()) break;  // Stop
    TOp op = std::move(st->Queue.front());
    st->Queue.pop_front();
    st->BusyLines = LinesOf(op);
    st->QueuedLines -= LinesOf(op);
    lock.unlock();
    // A crash that tells its count stops the writer here: this line and
    // those queued stay counted as not written.
    st->Working = true;
    if (CrashCountTold()) {
      st->Working = false;
      ParkAfterCrash();
      st->Working = true;
    }
    files.Do(op);
    const int64_t counted = files.Counted();
    lock.lock();
    // The memory of a line is counted until it is written.
    st->Bytes -= op.Cost;
    st->BusyLines = 0;
    st->Counted = counted;
    st->Working = false;
    DiskBudget().Release(op.Cost);
    ++st->Done;
    st->Progress.notify_all();
  }
  // Given up: what is left is counted per channel; every channel's losses
  // are noted in its file.
  std::map<int32_t, int64_t> lost;
  int64_t lostLines = 0;
  for (const TOp& op : st->Queue) {
    if (const int64_t n = LinesOf(op)) {
      lost[op.Channel] += n;
      lostLines += n;
    }
  }
  st->Queue.clear();
  st->QueuedLines = 0;
  // Still held while their notes are written: a writer left behind in one
  // counts them.
  st->BusyLines = lostLines;
  DiskBudget().Release(st->Bytes);
  st->Bytes = 0;
  lock.unlock();
  files.NoteEndAll(lost);
  files.CloseAll();
  lock.lock();
  st->BusyLines = 0;
  st->GivenUp = files.EndLost();
  st->Untold = files.EndUntold();
  st->Ended = true;
  st->Progress.notify_all();
}

int64_t TLogWriter::LinesOf(const TOp& op) {
  if (op.Kind == TOp::okLine) return op.Data ? 1 : 0;
  return op.Lost;
}

void TLogWriter::Push(TOp&& op) {
  {
    std::lock_guard lock(state_->Lock);
    // Never dropped: counted beyond the bounds if need be.
    DiskBudget().Charge(op.Cost);
    state_->Bytes += op.Cost;
    state_->QueuedLines += LinesOf(op);
    ++state_->Queued;
    state_->Queue.push_back(std::move(op));
  }
  state_->Work.notify_one();
}

void TLogWriter::SetFileIO(TLogFileIO* io) {
  std::lock_guard lock(state_->Lock);
  state_->Io = io;
}

void TLogWriter::SetQueueBytes(int64_t bytes) {
  std::lock_guard lock(state_->Lock);
  state_->Bound = bytes;
}

int64_t TLogWriter::QueueBytes() const {
  std::lock_guard lock(state_->Lock);
  return state_->Bound;
}

int64_t TLogWriter::QueuedBytes() const {
  std::lock_guard lock(state_->Lock);
  return state_->Bytes;
}

int32_t TLogWriter::NewChannel() { return nextChannel_++; }

void TLogWriter::Open(int32_t channel, std::shared_ptr<const TLogFilePlan> plan) {
  TOp op;
  op.Kind = TOp::okOpen;
  op.Channel = channel;
  int64_t cost = kLogLineCost;
  for (const auto& h : plan->Header) cost += static_cast<int64_t>(h.size());
  op.Cost = cost;
  op.Plan = std::move(plan);
  Push(std::move(op));
}

bool TLogWriter::Line(int32_t channel, std::string text, size_t timeLength, bool data) {
  ParkAfterCrash();  // a crash told what it lost: this thread stops (once it let go of its short locks)
  const int64_t cost = static_cast<int64_t>(text.size()) + kLogLineCost;
  TOp op;
  op.Kind = TOp::okLine;
  op.Channel = channel;
  op.Data = data;
  op.TimeLength = timeLength;
  op.Cost = cost;
  op.Text = std::move(text);
  {
    std::lock_guard lock(state_->Lock);
    if (state_->Bytes + cost > state_->Bound || !DiskBudget().TryCharge(cost)) return false;
    state_->Bytes += cost;
    state_->QueuedLines += LinesOf(op);
    ++state_->Queued;
    state_->Queue.push_back(std::move(op));
  }
  state_->Work.notify_one();
  return true;
}

void TLogWriter::Close(int32_t channel, TLogCloseKind kind, std::string reason, bool reset, bool dropHeaderOnly,
                       int64_t linesLost) {
  TOp op;
  op.Kind = TOp::okClose;
  op.Channel = channel;
  op.CloseKind = kind;
  op.Reset = reset;
  op.Lost = reset ? linesLost : 0;
  op.DropHeaderOnly = dropHeaderOnly;
  op.Cost = kLogLineCost + static_cast<int64_t>(reason.size());
  op.Text = std::move(reason);
  Push(std::move(op));
}

void TLogWriter::Forget(int32_t channel) {
  TOp op;
  op.Kind = TOp::okForget;
  op.Channel = channel;
  op.Cost = kLogLineCost;
  Push(std::move(op));
}

void TLogWriter::End(int32_t channel, int64_t linesLost) {
  TOp op;
  op.Kind = TOp::okEnd;
  op.Channel = channel;
  op.Lost = linesLost;
  op.Cost = kLogLineCost;
  Push(std::move(op));
}

void TLogWriter::MakeFolder(std::string folder) {
  TOp op;
  op.Kind = TOp::okFolder;
  op.Cost = kLogLineCost + static_cast<int64_t>(folder.size());
  op.Text = std::move(folder);
  Push(std::move(op));
}

bool TLogWriter::Flush(int64_t timeoutMs) {
  CheckNoShortLockHeld("a wait for the log writer");
  std::unique_lock lock(state_->Lock);
  const uint64_t target = state_->Queued;
  return state_->Progress.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return state_->Done >= target || state_->Ended; });
}

std::string TLogWriter::FileName(int32_t channel) const {
  std::lock_guard lock(state_->Lock);
  const auto it = state_->Names.find(channel);
  return it == state_->Names.end() ? std::string() : it->second;
}

int64_t TLogWriter::LinesNotWritten() const { return state_->LinesNotWrittenAtCrash(); }

std::function<int64_t()> TLogWriter::LinesNotWrittenCount() const {
  return [st = std::shared_ptr<const TState>(state_)] { return st->LinesNotWrittenAtCrash(); };
}

TLogEnd TLogWriter::Finish(int64_t drainMs, int64_t graceMs) {
  return Finish([drainMs] { return drainMs; }, [graceMs] { return graceMs; });
}

TLogEnd TLogWriter::Finish(const TWaitMs& drainMs, const TWaitMs& graceMs) {
  TLogEnd end;
  if (finished_) return end;
  finished_ = true;
  // The end tells what it loses itself.
  struct TLeaveCrash {
    TCrashLines* Lines;
    ~TLeaveCrash() { RemoveCrashLines(Lines); }
  } leave{state_.get()};
  CheckNoShortLockHeld("a wait for the log writer's end");
  std::unique_lock lock(state_->Lock);
  state_->Stop = true;
  state_->Work.notify_all();
  // Each wait's time is asked when it begins (the end's deadline), unlocked.
  auto waitMs = [&lock](const TWaitMs& ms) {
    lock.unlock();
    const int64_t n = ms ? std::max<int64_t>(ms(), 0) : 0;
    lock.lock();
    return std::chrono::milliseconds(n);
  };
  if (!state_->Progress.wait_for(lock, waitMs(drainMs), [&] { return state_->Ended; })) {
    state_->GiveUp = true;
    state_->Work.notify_all();
    if (!state_->Progress.wait_for(lock, waitMs(graceMs), [&] { return state_->Ended; })) {
      // Hanging in a file call: left behind, and told nothing more.
      int64_t lines = state_->Counted + state_->BusyLines;
      for (const TOp& op : state_->Queue) lines += LinesOf(op);
      end.Unwritten = lines;
      end.Told = false;
      end.Hung = true;
      lock.unlock();
      {
        std::lock_guard hooks(state_->HookLock);
        state_->HooksOn = false;
      }
      thread_.detach();
      return end;
    }
  }
  end.Unwritten = state_->GivenUp;
  end.Told = !state_->Untold;
  lock.unlock();
  thread_.join();
  return end;
}

}  // namespace qmx
