// TAppendFileWriter: the queue, the writer thread and its file calls.
#include "base/append_file_writer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/disk_budget.h"
#include "base/logger.h"
#include "base/program_end.h"
#include "base/utils.h"
#include "base/window_thread.h"

namespace qmx {

// ---- file layer -------------------------------------------------------------------------------

ssize_t TAppendFileLayer::Write(const std::string&, int fd, const void* data, size_t size) {
  // May write fewer bytes than asked; TFileSide::Write loops over the rest.
  return ::write(fd, data, size);
}
// Also moves the descriptor's offset to the end. With -1 from here TFileSide never knows the
// file's size and never cuts a partial entry off.
int64_t TAppendFileLayer::Size(const std::string&, int fd) { return ::lseek(fd, 0, SEEK_END); }
// ftruncate leaves the offset where it was, so the next write lands at the new end only if the
// file was opened for appending.
int TAppendFileLayer::Truncate(const std::string&, int fd, int64_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size));
}
// fclose gives up the stream even when it fails, so the file must not be used or closed again
// whatever the result.
int TAppendFileLayer::Close(const std::string&, std::FILE* file) { return std::fclose(file); }

namespace {

// Never destroyed: a writer left in a hanging call may use it while the
// process ends.
TAppendFileLayer* SystemLayer() {
  static TAppendFileLayer* layer = new TAppendFileLayer;
  return layer;
}
std::atomic<TAppendFileLayer*> g_layer{nullptr};
// 0 leaves each new writer the bound its owner passed.
std::atomic<int64_t> g_queueBytes{0};
std::atomic<int64_t> g_highWater{0};

struct TRunning {
  std::mutex Lock;
  std::condition_variable Ended;
  std::atomic<int32_t> Count{0};  // changed under Lock; read without (the end's line)
};
// Never destroyed, as detached writer threads may still count themselves out while static objects
// are being torn down.
TRunning& Running() {
  static TRunning* r = new TRunning;
  return *r;
}

// Every writer whose losses may still be untold, for the end.
struct TRegistry {
  std::mutex Lock;  // a leaf
  // Shares ownership, so the losses of a writer stay readable after its TAppendFileWriter is gone.
  // The constructor removes entries that have ended with nothing untold.
  std::vector<std::shared_ptr<TAppendFileWriter::TState>> States;
};
TRegistry& Registry() {
  static TRegistry* r = new TRegistry;
  return *r;
}

std::string UnitsText(TAppendFileWriter::TUnit unit, int64_t n) {
  if (unit == TAppendFileWriter::auLines) return fmt::format("{} line{}", n, n == 1 ? "" : "s");
  return fmt::format("{} block{}", n, n == 1 ? "" : "s");
}

}  // namespace

// A writer keeps the address it gets here for its whole life. A layer set by SetAppendFileLayer
// must therefore outlive the writers made while it was set, not just the setting.
TAppendFileLayer& AppendFileLayer() {
  TAppendFileLayer* layer = g_layer.load();
  return layer != nullptr ? *layer : *SystemLayer();
}

void SetAppendFileLayer(TAppendFileLayer* layer, int64_t queueBytes) {
  g_layer.store(layer);
  g_queueBytes.store(queueBytes > 0 ? queueBytes : 0);
}

int32_t AppendFileWritersRunning() { return Running().Count.load(); }

// Count changes under the same lock the wait uses, so the last thread's end cannot slip between
// the test and the sleep.
bool WaitAppendFileWritersEnded(int64_t timeoutMs) {
  std::unique_lock lock(Running().Lock);
  return Running().Ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return Running().Count == 0; });
}

int64_t AppendFileQueueHighWater() { return g_highWater.load(); }

int64_t AppendCloseWaitMs() { return OnWindowThread() || ProgramEnd().Begun() ? 0 : kAppendCloseWaitMs; }

// ---- notices ----------------------------------------------------------------------------------

void TAppendFileNotices::Add(std::string text, std::shared_ptr<TAppendFileUntold> untold, int64_t units) {
  std::lock_guard lock(lock_);
  list_.push_back({std::move(text), std::move(untold), units});
  // Raised after the push and still under the lock. Empty() reads it without the lock, so an owner
  // that polls often pays no locking while there is nothing to take.
  count_.fetch_add(1, std::memory_order_release);
}

std::string TAppendFileNotices::Take() {
  if (Empty()) return {};
  std::lock_guard lock(lock_);
  // Looked at again under the lock, since another caller may have taken the last notice after the
  // test above.
  if (list_.empty()) return {};
  TNotice notice = std::move(list_.front());
  list_.pop_front();
  count_.fetch_sub(1, std::memory_order_release);
  // Told from here on.
  if (notice.Untold) notice.Untold->Units.fetch_sub(notice.Units);
  return std::move(notice.Text);
}

// ---- writer -----------------------------------------------------------------------------------

struct TAppendFileWriter::TState {
  // An entry to write, or the note of entries dropped before it.
  struct TEntry {
    std::string Data;
    // What was added to Bytes and charged to the disk budget; the same amount is given back once
    // the entry is handled.
    int64_t Cost = 0;
    // Above 0 marks a note, which has no Data; 0 marks an entry to write.
    int64_t DroppedUnits = 0;
    int64_t DroppedBytes = 0;
  };

  mutable std::mutex Lock;
  // Wakes the writer thread; Progress wakes those waiting in Flush and Close.
  std::condition_variable Work;
  std::condition_variable Progress;
  std::deque<TEntry> Queue;
  // The cost of the queue plus that of the entry being written.
  int64_t Bytes = 0;
  int64_t Bound = 0;
  // Queued and Done count entries, notes included, and only grow. Their difference is what the
  // thread still has to handle, which Flush relies on.
  uint64_t Queued = 0;
  uint64_t Done = 0;
  bool Closing = false;
  bool Closed = false;
  // Dropped since the last entry queued (told with the next one or at the close).
  int64_t RunUnits = 0;
  int64_t RunBytes = 0;
  int64_t DroppedTotal = 0;
  int64_t FailedTotal = 0;
  bool Writing = false;  // an entry's write is under way
  // Lost entries not told yet, and how they were lost.
  const std::shared_ptr<TAppendFileUntold> Untold = std::make_shared<TAppendFileUntold>();
  // Atomic because AppendFileLossesUntold reads them after it has let go of Lock.
  std::atomic<bool> DroppedAny{false};
  std::atomic<bool> FailedAny{false};
  std::atomic<bool> Ended{false};

  // Set at the start, read by the writer thread only afterwards.
  std::FILE* File = nullptr;
  std::string Name;
  std::string What;
  TUnit Unit = auLines;
  int32_t LogId = -1;
  TAppendFileLayer* Layer = nullptr;
  std::shared_ptr<TAppendFileNotices> Notices;
};

TAppendFileWriter::TAppendFileWriter(std::FILE* file, std::string name, std::string what, TUnit unit, int32_t logId,
                                     int64_t queueBytes, std::shared_ptr<TAppendFileNotices> notices)
    : name_(name), state_(std::make_shared<TState>()) {
  TState& st = *state_;
  st.File = file;
  st.Name = std::move(name);
  st.What = std::move(what);
  st.Unit = unit;
  st.LogId = logId;
  st.Layer = &AppendFileLayer();
  const int64_t testBound = g_queueBytes.load();
  st.Bound = testBound > 0 ? testBound : queueBytes;
  // Run dereferences the box without a test, so an owner that passes none gets a private one.
  st.Notices = notices ? std::move(notices) : std::make_shared<TAppendFileNotices>();
  {
    TRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    // Keeps the registry from growing with each file opened. Running writers stay, as do ended
    // ones whose losses no taken notice has told.
    std::erase_if(r.States, [](const auto& o) { return o->Ended.load() && o->Untold->Units.load() == 0; });
    r.States.push_back(state_);
  }
  {
    // Counted before the thread exists, so that WaitAppendFileWritersEnded cannot see 0 while it
    // is starting. The thread counts itself out at the end of Run.
    std::lock_guard lock(Running().Lock);
    ++Running().Count;
  }
  try {
    // The thread gets its own reference to the state, which lets it finish the queue after the
    // writer object is destroyed.
    std::thread(&TAppendFileWriter::Run, state_).detach();
  } catch (...) {
    {
      std::lock_guard lock(Running().Lock);
      --Running().Count;
    }
    Running().Ended.notify_all();
    // The constructor had already taken the file over and no thread will close it; the caller gets
    // the exception and must not close the file itself.
    std::fclose(file);
    throw;
  }
}

TAppendFileWriter::~TAppendFileWriter() { Close(0); }

// Under st.Lock: the note of the entries dropped since the last one queued.
void TAppendFileWriter::QueueDropNote(TState& st) {
  // Callers make sure RunUnits is above 0: Run would take a note of 0 units for an empty data
  // entry.
  TState::TEntry note;
  note.DroppedUnits = st.RunUnits;
  note.DroppedBytes = st.RunBytes;
  note.Cost = kAppendEntryCost;
  st.RunUnits = 0;
  st.RunBytes = 0;
  // Charge, not TryCharge: the note has to get through even when the budget is used up, or the
  // count of the drops would be lost.
  DiskBudget().Charge(note.Cost);
  st.Bytes += note.Cost;
  st.Queue.push_back(std::move(note));
  ++st.Queued;
}

bool TAppendFileWriter::Append(std::string_view data, std::string_view end) {
  TState& st = *state_;
  const int64_t size = static_cast<int64_t>(data.size() + end.size());
  // A 10-byte line with a 2-byte end costs 12 + 96 = 108, so a flood of tiny entries is bounded as
  // well.
  const int64_t cost = size + kAppendEntryCost;
  bool firstDrop = false;
  bool queued = false;
  {
    std::lock_guard lock(st.Lock);
    // Refused, but not counted as dropped.
    if (st.Closing) return false;
    // A run of drops goes on until the writer has written half the queue,
    // so that one stall is one run, told once, whatever the entries' sizes.
    // The entry takes room in the writer's queue and in the program's
    // budget for everything queued for a disk.
    const int64_t room = st.RunUnits > 0 ? st.Bound / 2 : st.Bound;
    // With a bound of 1000 and 900 queued, an entry costing 200 is refused and starts a run. From
    // then on entries are refused until the queued bytes and the new cost together are at most
    // 500. The budget is asked last, so an entry refused by the bound is never charged to it.
    if (st.Bytes + cost > room || !DiskBudget().TryCharge(cost)) {
      firstDrop = st.RunUnits == 0;
      ++st.RunUnits;
      st.RunBytes += size;
      ++st.DroppedTotal;
      // Counted as untold right away; it is taken off again when the owner takes the notice made
      // from the drop note.
      st.Untold->Units.fetch_add(1);
      st.DroppedAny.store(true);
    } else {
      // The note of the drops goes before the entry; it is small and
      // never refused.
      if (st.RunUnits > 0) QueueDropNote(st);
      TState::TEntry entry;
      entry.Data.reserve(static_cast<size_t>(size));
      entry.Data.append(data);
      entry.Data.append(end);
      entry.Cost = cost;
      st.Queue.push_back(std::move(entry));
      ++st.Queued;
      st.Bytes += cost;
      queued = true;
      // Raises the mark over all writers, which share it without a common lock. A failed exchange
      // reloads high, so the loop ends as soon as another writer has stored a value at least as
      // large.
      int64_t high = g_highWater.load(std::memory_order_relaxed);
      while (st.Bytes > high && !g_highWater.compare_exchange_weak(high, st.Bytes)) {
      }
    }
  }
  // Logged after the lock is released, so that a slow log does not hold up the writer thread or
  // other producers.
  if (firstDrop)
    LogError(st.LogId, fmt::format("TAppendFileWriter: {} {}: the disk does not keep up, {} are dropped", st.What,
                                   st.Name, st.Unit == auLines ? "lines" : "blocks"));
  if (!queued) return false;
  st.Work.notify_one();
  return true;
}

// The first call decides: it stops Append and wakes the thread. Later calls only wait or, with
// waitMs 0, report whether the file is closed by now, so the destructor may follow an explicit
// Close.
bool TAppendFileWriter::Close(int64_t waitMs) {
  TState& st = *state_;
  std::unique_lock lock(st.Lock);
  if (!st.Closing) {
    st.Closing = true;
    // No further entry will come to carry the last run of drops, so its note is queued here.
    if (st.RunUnits > 0) QueueDropNote(st);
    st.Work.notify_one();
  }
  if (waitMs <= 0) return st.Closed;
  CheckNoShortLockHeld("a wait for a data file's close");
  return st.Progress.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return st.Closed; });
}

bool TAppendFileWriter::Flush(int64_t timeoutMs) {
  CheckNoShortLockHeld("a wait for a data file's writes");
  TState& st = *state_;
  std::unique_lock lock(st.Lock);
  // With 7 queued and 4 done the wait ends at 7; entries appended meanwhile do not extend it. Done
  // also counts entries lost to failed writes, so true means handled, not necessarily on disk.
  const uint64_t target = st.Queued;
  return st.Progress.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return st.Done >= target || st.Closed; });
}

int64_t TAppendFileWriter::QueueBytes() const {
  std::lock_guard lock(state_->Lock);
  return state_->Bound;
}

int64_t TAppendFileWriter::QueuedBytes() const {
  std::lock_guard lock(state_->Lock);
  return state_->Bytes;
}

int64_t TAppendFileWriter::Dropped() const {
  std::lock_guard lock(state_->Lock);
  return state_->DroppedTotal;
}

int64_t TAppendFileWriter::Failed() const {
  std::lock_guard lock(state_->Lock);
  return state_->FailedTotal;
}

namespace {

// The writer thread's side of one file.
class TFileSide {
 public:
  // Writes go to the descriptor, past the stream's own buffer: anything the caller left in that
  // buffer would reach the file only later, at fclose. name and what are kept as references into
  // the TState that Run holds.
  TFileSide(TAppendFileLayer& layer, std::FILE* file, const std::string& name, const std::string& what,
            TAppendFileWriter::TUnit unit, int32_t logId, TAppendFileNotices& notices,
            std::shared_ptr<TAppendFileUntold> untold)
      : layer_(layer), file_(file), fd_(::fileno(file)), name_(name), what_(what), unit_(unit), logId_(logId),
        notices_(notices), untold_(std::move(untold)) {}

  // Has to come before the first write, as Failed cuts the file back to this size.
  void Start() { size_ = layer_.Size(name_, fd_); }

  // False: the entry was lost to a failed write.
  bool Write(const std::string& data) {
    CheckNoShortLockHeld("a data file write");
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = layer_.Write(name_, fd_, data.data() + done, data.size() - done);
      // A signal interrupted the call before anything was written; the same bytes are tried again.
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 counts as a failure too, or the loop could spin forever.
      if (n <= 0) {
        Failed(n < 0 ? ErrnoText(errno) : std::string("nothing written"), done);
        return false;
      }
      // After a short write, say 60 of 100 bytes, the next round asks for the remaining 40.
      done += static_cast<size_t>(n);
    }
    // Moved on only once the entry is complete, so during a write it still marks the end of the
    // last whole entry.
    if (size_ >= 0) size_ += static_cast<int64_t>(done);
    // The first entry written after failures ends the run, and the owner learns how many were lost
    // in it.
    if (failing_) {
      failing_ = false;
      TellLost("written again");
    }
    return true;
  }

  void Dropped(int64_t units, int64_t bytes) {
    const std::string text = unit_ == TAppendFileWriter::auLines
                                 ? fmt::format("{} {}: {} not written, the disk did not keep up", what_, name_,
                                               UnitsText(unit_, units))
                                 : fmt::format("{} {}: {} ({} bytes) not written, the disk did not keep up", what_,
                                               name_, UnitsText(unit_, units), bytes);
    LogError(logId_, "TAppendFileWriter: " + text);
    // Append has already added these units to the untold count; handing them over with the notice
    // lets Take subtract them.
    notices_.Add(text, untold_, units);
  }

  void Close() {
    CheckNoShortLockHeld("a data file close");
    if (layer_.Close(name_, file_) != 0)
      LogError(logId_, fmt::format("TAppendFileWriter: {} {}: close failed: {}", what_, name_, ErrnoText(errno)));
    // The file closes with no successful write after the last failure, so the run's count is told
    // here.
    if (failing_ && lost_ > 0) TellLost("closed");
  }

 private:
  // The entries a run of failures lost, told when it ends.
  void TellLost(const char* how) {
    const std::string text = fmt::format("{} {}: {}; {} lost to the write error", what_, name_, how, UnitsText(unit_, lost_));
    LogLine(logId_, "TAppendFileWriter: " + text);
    notices_.Add(text, untold_, lost_);
    lost_ = 0;
  }

  // A failed write: the file is cut back to its last whole entry; the
  // first failure of a run is told.
  void Failed(const std::string& error, size_t partial) {
    ++lost_;
    std::string fate;
    if (partial > 0) {
      // With size_ 1000 and 60 of 100 bytes written, the file is cut back to 1000. If the cut
      // fails, size_ becomes 1060, so a later cut-back removes only the later entry's part.
      if (size_ >= 0 && layer_.Truncate(name_, fd_, size_) == 0) {
        fate = "; the incomplete part was cut off";
      } else {
        fate = fmt::format("; the file ends with an incomplete {}", unit_ == TAppendFileWriter::auLines ? "line" : "block");
        if (size_ >= 0) size_ += static_cast<int64_t>(partial);
      }
    }
    const std::string text = fmt::format("{} {}: write error: {}{}", what_, name_, error, fate);
    LogError(logId_, "TAppendFileWriter: " + text);
    // Later failures of the same run go to the log alone; lost_ keeps counting them for TellLost.
    if (failing_) return;
    failing_ = true;
    // Carries no units: the loss stays untold until the notice from TellLost is taken.
    notices_.Add(text);
  }

  TAppendFileLayer& layer_;
  std::FILE* file_;
  int fd_;
  const std::string& name_;
  const std::string& what_;
  TAppendFileWriter::TUnit unit_;
  int32_t logId_;
  TAppendFileNotices& notices_;
  const std::shared_ptr<TAppendFileUntold> untold_;
  int64_t size_ = -1;  // bytes in the file after its last whole entry; -1 unknown
  bool failing_ = false;
  int64_t lost_ = 0;
};

}  // namespace

void TAppendFileWriter::Run(std::shared_ptr<TState> st) {
  UseCrashStack();  // a stack overflow here still writes the crash lines
  // An exception leaving a thread function would end the program. Caught here, the steps below
  // still run and release whoever waits on this writer.
  try {
    TFileSide file(*st->Layer, st->File, st->Name, st->What, st->Unit, st->LogId, *st->Notices, st->Untold);
    file.Start();
    std::unique_lock lock(st->Lock);
    for (;;) {
      st->Work.wait(lock, [&] { return !st->Queue.empty() || st->Closing; });
      // Closing alone does not end the loop; everything still queued is handled first.
      if (st->Queue.empty()) break;  // closing
      TState::TEntry entry = std::move(st->Queue.front());
      st->Queue.pop_front();
      // Set under the same lock as the pop, so a data entry in hand is still seen by
      // AppendFileLossesUntold. A note does not count, its units being in Untold already.
      st->Writing = entry.DroppedUnits == 0;
      // No lock is held during the file calls: Append goes on while the disk stalls.
      lock.unlock();
      bool lost = false;
      if (entry.DroppedUnits > 0)
        file.Dropped(entry.DroppedUnits, entry.DroppedBytes);
      else
        lost = !file.Write(entry.Data);
      entry.Data.clear();
      entry.Data.shrink_to_fit();
      if (lost) {
        st->Untold->Units.fetch_add(1);
        st->FailedAny.store(true);
      }
      lock.lock();
      // The memory of an entry is counted until it is written.
      st->Bytes -= entry.Cost;
      st->Writing = false;
      DiskBudget().Release(entry.Cost);
      if (lost) ++st->FailedTotal;
      ++st->Done;
      st->Progress.notify_all();
    }
    // The close can hang like a write, so Append and Close must still be able to take the lock.
    lock.unlock();
    file.Close();
  } catch (const std::exception& e) {
    LogException(st->LogId, "TAppendFileWriter " + st->Name, e);
  }
  {
    // Bytes is 0 here after a normal end. After an exception it still holds the cost of the entry
    // in hand and of the queue, which goes back to the budget.
    std::lock_guard lock(st->Lock);
    st->Closed = true;
    st->Queue.clear();
    DiskBudget().Release(st->Bytes);
    st->Bytes = 0;
  }
  // From here a later constructor may drop this state from the registry, if nothing is untold.
  st->Ended.store(true);
  st->Progress.notify_all();
  {
    std::lock_guard lock(Running().Lock);
    --Running().Count;
  }
  Running().Ended.notify_all();
}

// ---- the end ----------------------------------------------------------------------------------

std::vector<TAppendFileLoss> AppendFileLossesUntold() {
  std::vector<std::shared_ptr<TAppendFileWriter::TState>> states;
  {
    TRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    // Copied so that the registry's lock is let go before any writer's Lock is taken.
    states = r.States;
  }
  std::vector<TAppendFileLoss> out;
  for (const auto& st : states) {
    TAppendFileLoss loss;
    {
      std::lock_guard lock(st->Lock);
      loss.Units = st->Untold->Units.load();
      if (!st->Closed) {
        // A writer that hangs: what waits for it is lost too.
        for (const auto& e : st->Queue) loss.Units += e.DroppedUnits == 0 ? 1 : 0;
        loss.Units += st->Writing ? 1 : 0;
        loss.Hung = true;
      }
    }
    if (loss.Units <= 0) continue;
    // These fields were set before the state entered the registry and do not change, so they need
    // no lock.
    loss.What = st->What;
    loss.Name = st->Name;
    loss.Unit = st->Unit;
    loss.Dropped = st->DroppedAny.load();
    loss.Failed = st->FailedAny.load();
    out.push_back(std::move(loss));
  }
  return out;
}

std::string AppendFileLossText(const TAppendFileLoss& loss) {
  std::string why;
  // Joins the causes: drops and failed writes together give "the disk did not keep up, write
  // errors".
  auto add = [&](const char* t) {
    if (!why.empty()) why += ", ";
    why += t;
  };
  if (loss.Dropped) add("the disk did not keep up");
  if (loss.Failed) add("write errors");
  if (loss.Hung) add("its folder does not answer");
  return fmt::format("qmx: {} {}: {} not written: {}", loss.What, loss.Name, UnitsText(loss.Unit, loss.Units), why);
}

}  // namespace qmx
