// The crash path of the loggers: a fatal signal or std::terminate wakes the
// crash thread, which hands over the exception logs and waits for the writer;
// the signal handler waits for it (bounded) and lets the signal go on. A
// signal another process sent interrupts a thread that may hold a logger's
// lock: that thread goes on, and the crash timer sends the signal again once
// the lines are written (bounded the same way). The handler runs on an
// alternate signal stack; when the writer thread itself faulted, the crash
// thread writes in its place.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "base/logger_internal.h"
#include "base/window_thread.h"

namespace qmx {

using namespace logger_detail;

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

int g_wake[2] = {-1, -1};  // handler -> crash thread: the signal number
int g_done[2] = {-1, -1};  // crash thread -> handler
int g_timer[2] = {-1, -1}; // handler -> crash timer: a sent signal's number
pid_t g_pid = 0;           // a forked child has no crash thread
struct sigaction g_old[NSIG];
std::terminate_handler g_oldTerminate = nullptr;
// 0: running; 1: a crash is being written; 2: written (or given up).
std::atomic<int> g_state{0};
Facility* g_facility = nullptr;
// The crash came on the loggers' writer thread, which waits in the handler.
std::atomic<bool> g_onWriter{false};
// When the first crash signal came (MonoMs): the crash timer's bound runs from it.
std::atomic<int64_t> g_crashAt{0};
// From here on the writers stop and a thread that hands lines over waits
// for the process's end.
std::atomic<bool> g_park{false};
// Threads that handed lines over after that under a short lock: they wait
// once they let go of it; the count waits for them first.
std::atomic<int> g_owing{0};
thread_local bool t_owing = false;
thread_local bool t_crashThread = false;  // the crash thread and timer never wait
// The other writers a crash waits for and counts (the log files' writer). A
// crash that uses one counts itself in its slot's users first; a writer
// taken out waits until they are gone before it may be freed.
constexpr int kCrashLinesSlots = 8;
std::atomic<TCrashLines*> g_crashLines[kCrashLinesSlots] = {};
std::atomic<int> g_crashLinesUsers[kCrashLinesSlots] = {};

// Runs f on each writer added (async-signal-safe: atomics only).
template <typename F>
void ForEachCrashLines(F&& f) {
  for (int i = 0; i < kCrashLinesSlots; ++i) {
    g_crashLinesUsers[i].fetch_add(1);
    if (TCrashLines* c = g_crashLines[i].load()) f(*c);
    g_crashLinesUsers[i].fetch_sub(1);
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "std::terminate";
  }
}

// Appends the decimal digits of v.
void AppendNumber(char* text, size_t& len, uint64_t v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) text[len++] = digits[--n];
}

void AppendText(char* text, size_t& len, std::string_view s) {
  for (const char c : s) text[len++] = c;
}

// Whether a writer is in a piece of work or a thread owes its wait.
bool StillGoing() {
  if (g_owing.load() > 0) return true;
  if (g_facility != nullptr && !g_onWriter.load() && g_facility->WriterBusy.load()) return true;
  bool busy = false;
  ForEachCrashLines([&busy](const TCrashLines& c) { busy = busy || c.BusyAtCrash(); });
  return busy;
}

// Milliseconds of the monotonic clock (async-signal-safe): every wait of the
// crash path is bounded by it, not by a count of sleeps a loaded machine
// stretches.
int64_t MonoMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Polls fd for events until the monotonic time until (ms); a signal's
// interruption does not restart the wait. True when fd is ready.
bool PollUntil(int fd, short events, int64_t until) {
  for (;;) {
    const int64_t left = until - MonoMs();
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, 60'000)));
    if (r > 0) return (p.revents & events) != 0;
    if (r == 0 || errno != EINTR || left <= 0) return false;
  }
}

// The count on stderr: 0 not yet, 1 being written, 2 written (or given up).
std::atomic<int> g_tell{0};

// Async-signal-safe: the lines handed over and not written, debug lines and
// the other writers' lines, on stderr, once. The writers stop before their
// next piece of work and the threads that hand lines over after this wait
// for the process's end; the count waits (settleMs at most, by the clock)
// until the writers ended the piece under way and those threads stopped, so
// it holds. A stderr that does not take it within a bound is left. A caller
// that finds another one writing it waits for that (bounded).
void TellUnwritten(int64_t settleMs = kLoggerCrashSettleMs) {
  g_park.store(true);
  if (g_facility == nullptr) return;
  // At least a few milliseconds, so that a line being handed over now is in.
  const int64_t start = MonoMs();
  for (int64_t waited = 0; waited < settleMs && (waited < 5 || StillGoing()); waited = MonoMs() - start)
    ::poll(nullptr, 0, 1);
  int expected = 0;
  if (!g_tell.compare_exchange_strong(expected, 1)) {
    // Another thread tells it: the process ends once it is written.
    const int64_t until = MonoMs() + kLoggerCrashStderrMs + 50;
    while (g_tell.load() == 1 && MonoMs() < until) ::poll(nullptr, 0, 1);
    return;
  }
  const uint64_t debug = UnsettledLines() + g_facility->Refused.load();
  uint64_t logs = 0;
  ForEachCrashLines([&logs](const TCrashLines& c) {
    logs += static_cast<uint64_t>(std::max<int64_t>(c.LinesNotWrittenAtCrash(), 0));
  });
  if (debug == 0 && logs == 0) {
    g_tell.store(2);
    return;
  }
  char text[256];
  size_t len = 0;
  if (debug > 0) {
    AppendText(text, len, "qmx: ");
    AppendNumber(text, len, debug);
    AppendText(text, len, " debug lines not written: the process ends abruptly\n");
  }
  if (logs > 0) {
    AppendText(text, len, "qmx: ");
    AppendNumber(text, len, logs);
    AppendText(text, len, " log lines not written: the process ends abruptly\n");
  }
  if (PollUntil(STDERR_FILENO, POLLOUT, MonoMs() + kLoggerCrashStderrMs)) {
    const ssize_t w = ::write(STDERR_FILENO, text, len);
    (void)w;
  }
  g_tell.store(2);
}

void HandOverAll(int sig) {
  Facility& f = TheFacility();
  const int32_t count = f.Count.load(std::memory_order_acquire);
  for (int32_t id = 0; id < count; ++id) {
    const TLogger* l = Find(id);
    if (l != nullptr && l->Active.load(std::memory_order_relaxed))
      HandOverException(id, "The process ends abruptly", "signal", SignalName(sig));
  }
}

// The work queued for the writer and the part of its batch not done; last:
// later work is refused (no writer takes it). Bounded: a queue lock the
// faulting writer holds gives nothing.
std::deque<TOp> TakeWork(Facility& f, bool last) {
  std::deque<TOp> ops;
  std::unique_lock q(f.QueueLock, std::defer_lock);
  for (const int64_t until = MonoMs() + 100; !q.try_lock();) {
    if (MonoMs() >= until) return ops;
    ::poll(nullptr, 0, 5);
  }
  ops.swap(f.Batch);
  for (TOp& op : f.Queue) ops.push_back(std::move(op));
  f.Queue.clear();
  for (const TOp& op : ops) Uncharge(f, op.Cost);
  if (last) f.Abandoned = true;
  return ops;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void WriteExceptionLogHere(const TOp& op) {
  const int fd = ::open(op.Text.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, op.Data);
  ::close(fd);
}

// What one logger's file gets from the crash thread.
struct THere {
  std::string Data;
  uint64_t Lines = 0;
};

// The writer's work laid out into out, as the writer would (the crash
// thread writes the file itself).
void LayOut(TOp& op, std::map<TLogger*, THere>& out) {
  if (op.L == nullptr) return;  // taken by the writer (Current)
  TLogger& l = *op.L;
  TFileSide& w = l.W;
  if (op.Kind == TOp::opException) {
    WriteExceptionLogHere(op);
    return;
  }
  if (w.Fd < 0) return;
  THere& here = out[&l];
  auto line = [&](std::string_view text, bool withLineEnd) {
    TColumns c;
    NextColumns(w.LastTime, w.LastThreadId, op.Call.Stamp, op.Call.ThreadId, c);
    AppendLayout(here.Data, c, {&text, 1}, withLineEnd);
  };
  if (op.Dropped > 0) {
    if (!w.LineComplete) here.Data += kCrLf;
    line(fmt::format("{} debug lines not written: the file did not keep up", op.Dropped), true);
    w.LineComplete = true;
    here.Lines += op.Dropped;
  }
  switch (op.Kind) {
    case TOp::opLine:
      if (!w.LineComplete) here.Data += kCrLf;
      line(op.Text, true);
      w.LineComplete = true;
      ++here.Lines;
      break;
    case TOp::opPart:
      if (w.LineComplete)
        line(op.Text, false);
      else
        here.Data += op.Text;
      w.LineComplete = false;
      ++here.Lines;
      break;
    case TOp::opEndLine:
      if (!w.LineComplete) here.Data += kCrLf;
      w.LineComplete = true;
      break;
    default:
      break;
  }
}

// The writer thread faulted and waits in the handler: the crash thread
// writes what it was writing, what waits and what is queued, then the
// crash lines, to the open files itself (without the file layer the writer
// faulted in).
void WriteInPlace(int sig) {
  Facility& f = TheFacility();
  std::deque<TOp> ops = TakeWork(f, false);
  // The piece the writer had taken and not begun comes before what waits.
  if (f.CurrentState.load() == Facility::csTaken && f.Current.L != nullptr) {
    ops.push_front(std::move(f.Current));
    f.CurrentState.store(Facility::csNone);
  }
  HandOverAll(sig);
  // Later lines are refused and counted; their threads stop once the count
  // is told, after the log files' writer had its time.
  std::deque<TOp> crash = TakeWork(f, true);
  for (TOp& op : crash) ops.push_back(std::move(op));
  std::map<TLogger*, THere> out;
  // The lines that waited and were being written: when their write was not
  // done (the writer settles them with it), what is left of it; they may
  // have reached the file already, but are never counted twice.
  TLogger* flushed = f.FlushLogger.load();
  if (flushed != nullptr && f.WriterSettled.load() < f.FlushTarget && flushed->W.Fd >= 0) {
    THere& here = out[flushed];
    here.Data.append(flushed->W.InFlight.empty() ? f.FlushData : flushed->W.InFlight);
    here.Lines += f.FlushTarget - f.WriterSettled.load();
  }
  // Another write under way (the writer's own lines, a part): written; the
  // lines of its work stay counted.
  const int32_t count = f.Count.load(std::memory_order_acquire);
  for (int32_t id = 0; id < count; ++id) {
    TLogger* l = Find(id);
    if (l == nullptr || l == flushed || l->W.Fd < 0 || l->W.InFlight.empty()) continue;
    out[l].Data.append(l->W.InFlight);
  }
  if (TLogger* l = f.PendingLogger; l != nullptr && l->W.Fd >= 0 && !l->W.Pending.empty()) {
    THere& here = out[l];
    here.Data += l->W.Pending;
    here.Lines += l->W.PendingLines;
  }
  for (TOp& op : ops) LayOut(op, out);
  for (auto& [l, here] : out)
    if (WriteAll(l->W.Fd, here.Data)) Settle(here.Lines);
}

// On the crash thread: every logger with a history tells why the process
// ends (an exception log without a file), then the writer gets what is left
// of the time for what is queued. Lines that no file took are counted.
void WriteOut(int sig) {
  // The count's own wait and its stderr are left their time, counted from
  // the signal (a loaded machine may wake this thread late).
  auto left = [] {
    return std::max<int64_t>(
        g_crashAt.load() + kLoggerCrashFlushMs - kLoggerCrashSettleMs - kLoggerCrashStderrMs - 100 - MonoMs(), 1);
  };
  if (g_onWriter.load()) {
    WriteInPlace(sig);
  } else {
    HandOverAll(sig);
    LogFlush(left());
  }
  // The other writers have written meanwhile; what is left waits for them.
  ForEachCrashLines([&left](TCrashLines& c) { c.FlushAtCrash(left()); });
  // A thread woken late settles no further than the bound allows.
  TellUnwritten(std::clamp<int64_t>(g_crashAt.load() + kLoggerCrashFlushMs - kLoggerCrashStderrMs - 50 - MonoMs(),
                                    kLoggerCrashLateSettleMs, kLoggerCrashSettleMs));
}

void CrashThread() {
  t_crashThread = true;
  for (;;) {
    unsigned char sig = 0;
    const ssize_t n = ::read(g_wake[0], &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    try {
      WriteOut(sig);
    } catch (...) {
    }
    const unsigned char done = 1;
    while (::write(g_done[1], &done, 1) < 0 && errno == EINTR) {
    }
  }
}

// For a signal another process sent: waits for the crash thread's write
// (bounded by the clock from the signal on), then lets the signal's earlier
// action take it. When the crash thread did not end by then (a loaded
// machine, a writer that hangs), what is lost is told here first.
void CrashTimer() {
  t_crashThread = true;
  for (;;) {
    unsigned char sig = 0;
    const ssize_t n = ::read(g_timer[0], &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    if (!PollUntil(g_done[0], POLLIN, g_crashAt.load() + kLoggerCrashFlushMs)) TellUnwritten(kLoggerCrashLateSettleMs);
    g_state.store(2);
    ::sigaction(sig, &g_old[sig], nullptr);
    ::kill(::getpid(), sig);
  }
}

// Async-signal-safe: wakes the crash thread and waits for it, bounded. A
// second crash (another thread, or abort after std::terminate) waits for
// the first one's end at most as long.
void WaitForCrashWrite(int sig) {
  if (::getpid() != g_pid) return;
  int expected = 0;
  if (g_state.compare_exchange_strong(expected, 1)) {
    g_crashAt.store(MonoMs());
    g_onWriter.store(g_facility != nullptr && static_cast<int>(::gettid()) == g_facility->WriterTid.load());
    const unsigned char byte = static_cast<unsigned char>(sig);
    bool ready = false;
    if (::write(g_wake[1], &byte, 1) == 1) ready = PollUntil(g_done[0], POLLIN, g_crashAt.load() + kLoggerCrashFlushMs);
    // The crash thread did not finish: what it did not write is counted.
    if (!ready) TellUnwritten(kLoggerCrashLateSettleMs);
    g_state.store(2);
    return;
  }
  const int64_t until = MonoMs() + kLoggerCrashFlushMs + kLoggerCrashLateSettleMs + kLoggerCrashStderrMs + 100;
  while (g_state.load() == 1 && MonoMs() < until) ::poll(nullptr, 0, 20);
}

void OnSignal(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  // Sent by another process: the interrupted thread goes on, so that a lock
  // it holds does not stop the write; the crash timer ends the process.
  if (info != nullptr && info->si_code == SI_USER && info->si_pid != ::getpid() && ::getpid() == g_pid &&
      g_timer[1] >= 0) {
    int expected = 0;
    if (g_state.compare_exchange_strong(expected, 1)) {
      g_crashAt.store(MonoMs());
      const unsigned char byte = static_cast<unsigned char>(sig);
      if (::write(g_wake[1], &byte, 1) == 1 && ::write(g_timer[1], &byte, 1) == 1) {
        errno = savedErrno;
        return;
      }
      g_state.store(2);
    } else if (g_state.load() == 1) {
      errno = savedErrno;  // the first one's end follows
      return;
    }
  }
  WaitForCrashWrite(sig);
  // The earlier action takes over: a fault happens again on return, a sent
  // signal is sent again (blocked until the return).
  ::sigaction(sig, &g_old[sig], nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
  errno = savedErrno;
}

[[noreturn]] void OnTerminate() {
  WaitForCrashWrite(0);
  if (g_oldTerminate != nullptr) g_oldTerminate();
  std::abort();
}

}  // namespace

namespace {

// A thread's alternate signal stack, freed when the thread ends.
struct TCrashStack {
  void* Mem = nullptr;
  size_t Size = 0;
  void* Sp = nullptr;
  ~TCrashStack() {
    if (Mem == nullptr) return;
    stack_t cur{};
    if (::sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == Sp) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    ::munmap(Mem, Size);
  }
};

thread_local TCrashStack t_crashStack;

}  // namespace

void UseCrashStack() {
  stack_t cur{};
  if (::sigaltstack(nullptr, &cur) != 0 || (cur.ss_flags & SS_DISABLE) == 0) return;  // it has one
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t bytes = size_t(128) << 10;
  const long least = ::sysconf(_SC_MINSIGSTKSZ);
  if (least > 0) bytes = std::max(bytes, static_cast<size_t>(least) * 4);
  bytes = (bytes + page - 1) / page * page;
  // Below it a page that faults, so an overflow of the handler is no silent
  // write into other memory.
  void* mem = ::mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return;
  ::mprotect(mem, page, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(mem) + page;
  ss.ss_size = bytes;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(mem, bytes + page);
    return;
  }
  t_crashStack.Mem = mem;
  t_crashStack.Size = bytes + page;
  t_crashStack.Sp = ss.ss_sp;
}

bool CrashCountTold() { return g_park.load(); }

namespace {

// The wait a thread owed while it held a short lock.
void OwedPark() {
  t_owing = false;
  g_owing.fetch_sub(1);
  ParkAfterCrash();
}

}  // namespace

void ParkAfterCrash() {
  if (!g_park.load(std::memory_order_relaxed) || ::getpid() != g_pid) return;
  // The crash's own threads go on; the loggers' writer stops between its
  // pieces of work (WriterStepBegins).
  if (t_crashThread || OnWriterThread()) return;
  if (ShortLockHeld()) {
    // Not under a lock the window takes: once this thread let go of it.
    if (!t_owing) {
      t_owing = true;
      g_owing.fetch_add(1);
      short_lock::OweWait(OwedPark);
    }
    return;
  }
  CheckNoShortLockHeld("a crash's wait for the process's end");
  std::this_thread::sleep_for(std::chrono::milliseconds(kLoggerCrashParkMs));
}

namespace logger_detail {

void WriterStepBegins(Facility& f) {
  f.WriterBusy.store(true);
  if (!g_park.load() || ::getpid() != g_pid) return;
  f.WriterBusy.store(false);
  CheckNoShortLockHeld("a crash's wait for the process's end");
  std::this_thread::sleep_for(std::chrono::milliseconds(kLoggerCrashParkMs));
  f.WriterBusy.store(true);
}

void WriterStepEnds(Facility& f) { f.WriterBusy.store(false); }

}  // namespace logger_detail

void AddCrashLines(TCrashLines* lines) {
  for (std::atomic<TCrashLines*>& slot : g_crashLines) {
    TCrashLines* none = nullptr;
    if (slot.compare_exchange_strong(none, lines)) return;
  }
}

void RemoveCrashLines(TCrashLines* lines) {
  for (int i = 0; i < kCrashLinesSlots; ++i) {
    TCrashLines* it = lines;
    if (!g_crashLines[i].compare_exchange_strong(it, nullptr)) continue;
    // A crash that took it before lets go within its bound.
    while (g_crashLinesUsers[i].load() != 0) ::poll(nullptr, 0, 1);
  }
}

void InstallCrashFlush() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_wake, O_CLOEXEC) != 0 || ::pipe2(g_done, O_CLOEXEC) != 0) return;
    g_facility = &TheFacility();
    g_pid = ::getpid();
    std::thread(CrashThread).detach();
    if (::pipe2(g_timer, O_CLOEXEC) == 0) std::thread(CrashTimer).detach();
    for (const int sig : kSignals) {
      struct sigaction sa {};
      sa.sa_sigaction = OnSignal;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, &g_old[sig]);
    }
    g_oldTerminate = std::set_terminate(OnTerminate);
  });
  UseCrashStack();
}

}  // namespace qmx
