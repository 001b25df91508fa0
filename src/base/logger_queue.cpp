#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <thread>
#include <utility>

#include "base/disk_budget.h"
#include "base/logger_internal.h"
#include "base/window_thread.h"

namespace qmx::logger_detail {

namespace {

void StartWriter(Facility& f);
}  // namespace

uint64_t LinesOf(const TOp& op) {
  return op.Dropped + (op.Kind == TOp::opLine || op.Kind == TOp::opPart ? 1 : 0);
}

namespace {
void Unrefuse(Facility& f, uint64_t lines) {
  uint64_t cur = f.Refused.load();
  while (!f.Refused.compare_exchange_weak(cur, cur - std::min(cur, lines))) {
  }
}
}  // namespace

namespace {
thread_local bool t_writer = false;
}  // namespace

void BecomeWriter() { t_writer = true; }
bool OnWriterThread() { return t_writer; }

void Settle(uint64_t lines) {
  Facility& f = TheFacility();
  if (t_writer) {
    // One store: a crash on this thread finds it done or not.
    f.WriterSettled.store(f.WriterSettled.load(std::memory_order_relaxed) + lines);
    return;
  }
  std::atomic<uint64_t>& n = f.Unsettled;
  uint64_t cur = n.load();
  // Never below 0: the end may have taken the count already.
  for (;;) {
    const uint64_t writer = f.WriterSettled.load();
    const uint64_t left = cur > writer ? cur - writer : 0;
    if (n.compare_exchange_weak(cur, cur - std::min(left, lines))) return;
  }
}

uint64_t UnsettledLines() {
  Facility& f = TheFacility();
  const uint64_t writer = f.WriterSettled.load();
  const uint64_t handed = f.Unsettled.load();
  return handed > writer ? handed - writer : 0;
}

uint64_t TakeUnsettled() {
  Facility& f = TheFacility();
  uint64_t cur = f.Unsettled.load();
  for (;;) {
    const uint64_t writer = f.WriterSettled.load();
    const uint64_t left = cur > writer ? cur - writer : 0;
    if (f.Unsettled.compare_exchange_weak(cur, cur - left)) return left;
  }
}

void DoSettled(TOp& op) {
  Facility& f = TheFacility();
  const uint64_t deferred = f.Deferred;
  const uint64_t kept = f.Kept;
  try {
    Do(op);
    RollPending(op.Call);
    ReopenRemovedPending(op.Call);
  } catch (...) {
  }
  // A line put to wait is settled when it is written with the others, one
  // kept as lost when it is told.
  const uint64_t lines = LinesOf(op);
  Settle(lines - std::min(lines, (f.Deferred - deferred) + (f.Kept - kept)));
}

// Hands work to the writer; bounded work finds no room beyond the queue's
// bound or the program's budget for what waits for a disk, other work is
// charged to both all the same. Under the logger's Lock (if any). Answers
// the work's number, 0 when refused.
uint64_t Push(TOp&& op, bool bounded) {
  Facility& f = TheFacility();
  op.Cost = kLoggerOpCost + static_cast<int64_t>(op.Text.size() + op.Data.size());
  TLogger* const owner = op.L;
  std::unique_lock q(f.QueueLock);
  if (f.Abandoned) return 0;
  if (!bounded)
    DiskBudget().Charge(op.Cost);
  else if (f.Bytes + op.Cost > f.Bound || !DiskBudget().TryCharge(op.Cost))
    return 0;
  f.Bytes += op.Cost;
  f.Unsettled.fetch_add(LinesOf(op));
  if (op.Dropped > 0) Unrefuse(f, op.Dropped);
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
    TheFacility().Refused.fetch_add(1);
    TheFacility().DroppedLines.fetch_add(1, std::memory_order_relaxed);
  }
  // A crash that told its count stops this thread once it let go of the
  // logger's lock (ParkAfterCrash in the callers).
}

// Under QueueLock: work done or given up no longer counts.
void Uncharge(Facility& f, int64_t cost) {
  f.Bytes -= cost;
  DiskBudget().Release(cost);
}

namespace {

// Does the first piece of work of the queue, which is not empty; q is
// let go meanwhile.
void DoNext(Facility& f, std::unique_lock<std::mutex>& q) {
  TOp op = std::move(f.Queue.front());
  f.Queue.pop_front();
  q.unlock();
  DoSettled(op);
  try {
    FlushPendingLogger();
    ReopenRemovedPending(op.Call);
  } catch (...) {
  }
  const int64_t cost = op.Cost;
  op = TOp();  // its memory goes before it is no longer counted
  q.lock();
  Uncharge(f, cost);
  ++f.Done;
  f.Progress->notify_all();
}

// Takes all that is queued at once and tells what is done in steps, so
// that the queue lock is taken a few times per batch, not per line.
void WriterLoop() {
  constexpr uint64_t kStep = 64;
  Facility& f = TheFacility();
  f.WriterTid.store(static_cast<int>(::gettid()));
  BecomeWriter();
  UseCrashStack();
  std::deque<TOp>& batch = f.Batch;
  std::unique_lock q(f.QueueLock);
  for (;;) {
    f.Work->wait(q, [&] { return !f.Queue.empty(); });
    batch.swap(f.Queue);
    q.unlock();
    int64_t cost = 0;
    uint64_t done = 0;
    TCallStamp last;
    while (!batch.empty()) {
      // A crash that tells its count stops the writer here: what it counted
      // as not written stays so.
      WriterStepBegins(f);
      {
        TOp& op = f.Current;
        op = std::move(batch.front());
        batch.front().L = nullptr;
        f.CurrentState.store(Facility::csTaken);
        batch.pop_front();
        f.CurrentState.store(Facility::csDoing);
        DoSettled(op);
        f.CurrentState.store(Facility::csNone);
        last = op.Call;
        cost += op.Cost;
        ++done;
        op = TOp();  // its memory goes before it is no longer counted
      }
      if (done == kStep || batch.empty()) {
        try {
          FlushPendingLogger();  // done means written
          ReopenRemovedPending(last);
        } catch (...) {
        }
        q.lock();
        Uncharge(f, cost);
        f.Done += done;
        if (f.Abandoned) {
          // The end gave the writer up: what is left of the batch goes.
          for (const TOp& op : batch) Uncharge(f, op.Cost);
          batch.clear();
        }
        f.Progress->notify_all();
        q.unlock();
        cost = 0;
        done = 0;
      }
      WriterStepEnds(f);
    }
    q.lock();
  }
}

// A forked child has no writer and starts none: what it hands over is
// written when it waits for it; the parent's queue is the parent's business.
void AtForkPrepare() { TheFacility().QueueLock.lock(); }
void AtForkParent() { TheFacility().QueueLock.unlock(); }
void AtForkChild() {
  Facility& f = TheFacility();
  // Made anew in place: the old ones may count waiters gone with their threads.
  new (f.Work) std::condition_variable;
  new (f.Progress) std::condition_variable;
  f.Queue.clear();
  f.Batch.clear();
  f.Current = TOp();
  f.CurrentState.store(Facility::csNone);
  f.Unsettled.store(0);
  f.WriterSettled.store(0);
  f.FlushLogger.store(nullptr);
  f.WriterBusy.store(false);
  if (f.PendingLogger != nullptr) {  // the parent's to write
    f.PendingLogger->W.Pending.clear();
    f.PendingLogger->W.PendingLines = 0;
    f.PendingLogger = nullptr;
  }
  Uncharge(f, f.Bytes);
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

}  // namespace

// Waits until work number seq is done, at most timeoutMs; false at the
// time-out. Called under no logger's lock.
bool WaitDone(uint64_t seq, int64_t timeoutMs) {
  CheckNoShortLockHeld("a wait for the loggers' writer");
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

}  // namespace qmx::logger_detail
