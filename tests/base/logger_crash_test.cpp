// A crash keeps its debug lines: a child process (this test program started
// again) logs from two threads to a debug file on a disk slow until the crash and crashes
// while most lines still wait for the writer: by a signal, by overflowing
// the stack of its main thread or of a worker thread, or by a fault on the
// loggers' writer thread itself (in a file call, or in the free of its
// queue's memory right after it took a line off it). The file holds every line, a logger that
// keeps only a history leaves its exception log, and the child died by the
// signal, as it would have without the handler. With the disk hung, stderr
// counts the lines not written. The sanitizers' own SEGV handlers are
// switched off in the child, so that the handler's earlier action is the
// default one.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/event_thread.h"
#include "base/logger.h"
#include "base/logger_internal.h"
#include "base/window_thread.h"
#include "logger_file_faults.h"
#include "temp_dir.h"

extern char** environ;

namespace qmx {
namespace {

namespace fs = std::filesystem;

constexpr int kLinesPerThread = 1500;
constexpr const char* kChildFolder = "QMX_CRASH_CHILD_FOLDER";
constexpr const char* kChildCase = "QMX_CRASH_CHILD_CASE";

std::string LineText(int thread, int i) { return fmt::format("thread {} line {:05}", thread, i); }

// The child's disk is slow until the crash, so that the lines still wait for
// it when the crash comes; from the crash on it keeps up, so that the flush
// ends within its bound however loaded the machine is. The crash flush's own
// handlers run after this switch.
test::TLoggerFileFaults* g_disk = nullptr;
struct sigaction g_flushAction[NSIG];
std::terminate_handler g_flushTerminate = nullptr;

void DiskKeepsUp(int sig, siginfo_t* info, void* context) {
  g_disk->SetWriteDelay(0);
  g_flushAction[sig].sa_sigaction(sig, info, context);
}

[[noreturn]] void DiskKeepsUpAtTerminate() {
  g_disk->SetWriteDelay(0);
  g_flushTerminate();
  std::abort();
}

void DiskKeepsUpFromTheCrashOn(test::TLoggerFileFaults& disk) {
  g_disk = &disk;
  for (const int sig : {SIGSEGV, SIGABRT}) {
    ::sigaction(sig, nullptr, &g_flushAction[sig]);
    struct sigaction sa = g_flushAction[sig];
    sa.sa_sigaction = DiskKeepsUp;
    ::sigaction(sig, &sa, nullptr);
  }
  g_flushTerminate = std::set_terminate(DiskKeepsUpAtTerminate);
}

// A real fault: a write to an address nothing maps.
__attribute__((noinline, no_sanitize("address", "undefined"), no_sanitize_thread)) void Fault() {
  volatile uintptr_t at = 8;
  *reinterpret_cast<volatile int*>(at) = 1;
}

// The writer faults in the free of its batch's memory once asked to: the
// node that held the line it took last (operator delete below).
std::atomic<bool> g_faultInNodeFree{false};

// Whether the sized delete of p, n is the free of the node that held the
// front of the writer's batch, on the writer thread.
bool FreesWritersBatchNode(void* p, size_t n) {
  using logger_detail::TOp;
  constexpr size_t kNode = std::__deque_buf_size(sizeof(TOp)) * sizeof(TOp);
  if (n != kNode || !g_faultInNodeFree.load(std::memory_order_relaxed)) return false;
  logger_detail::Facility& f = logger_detail::TheFacility();
  if (static_cast<int>(::gettid()) != f.WriterTid.load() || f.Batch.empty()) return false;
  const char* front = reinterpret_cast<const char*>(&f.Batch.front());
  return front >= static_cast<const char*>(p) && front < static_cast<const char*>(p) + n;
}

volatile int g_depthLimit = INT_MAX;

// Recurses until the stack overflows.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth >= g_depthLimit) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

// A debug file whose writes the writer makes into a real file while the
// crash thread, which writes to the open file itself, finds a fifo that is
// full and that nobody reads: a folder that hangs from the crash on.
class TFifoFile final : public test::TLoggerFileFaults {
 public:
  int Open(const std::string& name, int flags, mode_t mode) override {
    const int real = test::TLoggerFileFaults::Open(name, flags, mode);
    if (real < 0 || !name.ends_with("Debug.txt")) return real;
    const std::string fifo = name + ".fifo";
    ::mkfifo(fifo.c_str(), 0644);
    const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) std::_Exit(6);
    ::fcntl(fd, F_SETPIPE_SZ, 4096);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    const std::string fill(65536, 'x');
    while (::write(fd, fill.data(), fill.size()) > 0) {
    }
    ::fcntl(fd, F_SETFL, 0);
    real_ = real;
    fifo_ = fd;
    return fd;
  }
  ssize_t Write(int fd, const void* data, size_t size) override {
    return test::TLoggerFileFaults::Write(fd == fifo_ ? real_.load() : fd, data, size);
  }
  int Close(int fd) override {
    if (fd == fifo_) test::TLoggerFileFaults::Close(real_);
    return test::TLoggerFileFaults::Close(fd);
  }
  int LinkCount(int) override { return 1; }

 private:
  std::atomic<int> real_{-1};
  std::atomic<int> fifo_{-1};
};

constexpr int kBusyThreads = 4;

// The earlier action of SIGSEGV takes its time, as a sanitizer's report
// does, before the process ends by the signal.
void SlowDeath(int sig) {
  ::poll(nullptr, 0, 300);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Threads go on logging while the loggers' writer faults; each counts the
// lines it offered in a file the parent reads. busy: the disk keeps up;
// busy-hung: the crash thread's writes hang.
[[noreturn]] void BusyChild(const std::string& folder, bool hung) {
  static TFifoFile fifoIo;
  static test::TLoggerFileFaults plainIo;
  test::TLoggerFileFaults& io = hung ? static_cast<test::TLoggerFileFaults&>(fifoIo) : plainIo;
  SetLoggerFileIO(&io);
  static std::atomic<bool> fault{false};
  static test::TLoggerFileFaults* layerIo = &io;
  SetLogWriteLayer([](int fd, const char* data, size_t size) -> long {
    if (fault.load()) Fault();
    return layerIo->Write(fd, data, size);
  });
  ::signal(SIGSEGV, SlowDeath);
  InstallCrashFlush();
  const int32_t debug = NewLogger();
  LogSetFileName(debug, folder + "Debug.txt");
  if (!LogFlush(10000)) std::_Exit(5);
  const int fd = ::open((folder + "offered.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, 4096) != 0) std::_Exit(6);
  void* mem = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) std::_Exit(6);
  auto* offered = static_cast<std::atomic<int64_t>*>(mem);
  for (int t = 0; t < kBusyThreads; ++t)
    std::thread([t, debug, offered] {
      for (int i = 0;; ++i) {
        offered[t].store(i + 1);
        LogLine(debug, LineText(t, i));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Lines refused before the crash are noted in the file, not on stderr.
  if (LogDroppedLineCount() != 0) std::_Exit(3);
  ::alarm(60);
  // The last line is handed over before the writer faults, however late
  // this thread runs.
  offered[kBusyThreads].store(1);
  LogLine(debug, "the last line");
  fault = true;
  for (;;) ::pause();
}

constexpr int kBacklogLines = 4000;  // per thread

// A debug file in folder, written, then `lines` lines of each of two threads
// left waiting for the slow writer; the child ends with 3 when none wait.
int32_t QueueLinesOfTwoThreads(const std::string& folder, int lines) {
  const int32_t debug = NewLogger();
  LogSetFileName(debug, folder + "Debug.txt");
  if (!LogFlush(10000)) std::_Exit(5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([t, debug, lines] {
      for (int i = 0; i < lines; ++i) LogLine(debug, LineText(t, i));
    });
  for (std::thread& t : threads) t.join();
  if (LogQueuedBytes() == 0) std::_Exit(3);
  return debug;
}

// A debug backlog on a disk that stays slow through the crash, so that the
// crash's wait ends with lines not written: the count must be what the file
// lacks. The signal's earlier action takes its time (SlowDeath), in which a
// writer that went on would write lines already counted.
[[noreturn]] void BacklogChild(const std::string& folder) {
  static test::TLoggerFileFaults io;
  io.SetWriteDelay(20);
  SetLoggerFileIO(&io);
  ::signal(SIGSEGV, SlowDeath);
  InstallCrashFlush();
  QueueLinesOfTwoThreads(folder, kBacklogLines);
  ::alarm(60);
  std::raise(SIGSEGV);
  std::_Exit(4);
}

// The writer faults right after a write, in the link count it looks at
// then: the lines of that write are in the file and must not be counted.
[[noreturn]] void AfterWriteChild(const std::string& folder) {
  class TFaultAfterWrite final : public test::TLoggerFileFaults {
   public:
    int LinkCount(int fd) override {
      if (Fault.load()) qmx::Fault();
      return test::TLoggerFileFaults::LinkCount(fd);
    }
    std::atomic<bool> Fault{false};
  };
  static TFaultAfterWrite io;
  io.SetWriteDelay(5);
  SetLoggerFileIO(&io);
  InstallCrashFlush();
  DiskKeepsUpFromTheCrashOn(io);
  const int32_t debug = QueueLinesOfTwoThreads(folder, kLinesPerThread);
  ::alarm(60);
  io.Fault = true;
  LogLine(debug, "the last line");
  for (;;) ::pause();
}

// A thread that hands lines over under a short lock once the crash told its
// count waits only after it let go of the lock: the window takes it meanwhile.
// The signal's earlier action lets an observer thread try the lock.
TShortLock<std::mutex> g_shortLock("the test's short lock");
int g_observe[2] = {-1, -1};
int g_observed[2] = {-1, -1};

void ObserveThenDie(int sig) {
  const char byte = 1;
  if (::write(g_observe[1], &byte, 1) == 1) {
    pollfd p{g_observed[0], POLLIN, 0};
    ::poll(&p, 1, 5000);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

[[noreturn]] void ShortLockChild(const std::string& folder) {
  static test::TLoggerFileFaults io;
  SetLoggerFileIO(&io);
  if (::pipe(g_observe) != 0 || ::pipe(g_observed) != 0) std::_Exit(6);
  ::signal(SIGSEGV, ObserveThenDie);
  InstallCrashFlush();
  SetWindowThread(true);  // the short locks' checks are on
  const int32_t debug = NewLogger();
  LogSetFileName(debug, folder + "Debug.txt");
  if (!LogFlush(10000)) std::_Exit(5);
  static std::atomic<int> offered{0};
  std::thread([debug] {
    for (;;) {
      std::lock_guard lock(g_shortLock);
      LogLine(debug, "a line under the short lock");
      offered.fetch_add(1);
    }
  }).detach();
  std::thread([folder] {
    char byte = 0;
    if (::read(g_observe[0], &byte, 1) != 1) std::_Exit(6);
    // As the window thread would: the lock is let go within a short time.
    std::string answer = "held";
    for (int i = 0; i < 2000; ++i) {
      if (g_shortLock.try_lock()) {
        g_shortLock.unlock();
        answer = "taken";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int fd = ::open((folder + "observed.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const ssize_t w = ::write(fd, answer.data(), answer.size());
      (void)w;
      ::close(fd);
    }
    const char done = 1;
    const ssize_t w = ::write(g_observed[1], &done, 1);
    (void)w;
  }).detach();
  while (offered.load() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::alarm(60);
  std::raise(SIGSEGV);
  std::_Exit(4);
}

// The log files' writer as a crash finds it on a loaded machine: its wait
// (FlushAtCrash) keeps the crash thread far beyond the crash's bound, with
// lines it did not write.
class TLateCrashLines final : public TCrashLines {
 public:
  bool FlushAtCrash(int64_t) override {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return false;
  }
  int64_t LinesNotWrittenAtCrash() const override { return kLateLost; }
  bool BusyAtCrash() const override { return false; }
  static constexpr int64_t kLateLost = 4500;
};

// The crash thread does not end within the crash's bound: the count is told
// all the same before the signal goes on, for a signal another process sent
// (the crash timer) and for a fault (the handler).
[[noreturn]] void LateChild(const std::string& folder, bool sent) {
  static test::TLoggerFileFaults io;
  SetLoggerFileIO(&io);
  InstallCrashFlush();
  static TLateCrashLines lines;
  AddCrashLines(&lines);
  const int32_t debug = NewLogger();
  LogSetFileName(debug, folder + "Debug.txt");
  LogLine(debug, "a line");
  if (!LogFlush(10000)) std::_Exit(5);
  ::alarm(60);
  if (sent) {
    const pid_t self = ::getpid();
    if (::fork() == 0) {
      ::kill(self, SIGSEGV);
      ::_exit(0);
    }
    for (;;) ::pause();
  }
  std::raise(SIGSEGV);
  std::_Exit(4);
}

// The child's part: a debug file on a slow disk, a history-only logger, the
// lines, then the crash.
TEST(CrashChild, LogsAndCrashes) {
  const char* folder = std::getenv(kChildFolder);
  const char* which = std::getenv(kChildCase);
  if (folder == nullptr || which == nullptr) GTEST_SKIP() << "only in the child";
  const std::string c = which;
  if (c == "busy" || c == "busy-hung") BusyChild(folder, c == "busy-hung");
  if (c == "backlog") BacklogChild(folder);
  if (c == "after-write") AfterWriteChild(folder);
  if (c == "short-lock") ShortLockChild(folder);
  if (c == "late-sent" || c == "late-fault") LateChild(folder, c == "late-sent");
  static test::TLoggerFileFaults io;
  io.SetWriteDelay(5);
  SetLoggerFileIO(&io);
  // The writer's file calls fault once asked to.
  static std::atomic<bool> fault{false};
  if (c == "writer")
    SetLogWriteLayer([](int fd, const char* data, size_t size) -> long {
      if (fault.load()) Fault();
      return io.Write(fd, data, size);
    });
  InstallCrashFlush();
  DiskKeepsUpFromTheCrashOn(io);
  const int32_t debug = NewLogger();
  LogSetFileName(debug, std::string(folder) + "Debug.txt");
  if (c == "hung") {
    // The disk hangs once the file is open.
    if (!LogFlush(10000)) std::_Exit(5);
    io.Hold();
  }
  const int32_t history = NewLogger();
  LogSetHistory(history, true);
  LogSetExceptionFolder(history, folder);
  LogLine(history, "a line of the history");
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([t, debug] {
      for (int i = 0; i < kLinesPerThread; ++i) LogLine(debug, LineText(t, i));
    });
  for (std::thread& t : threads) t.join();
  // The lines must still wait for the disk when the crash comes.
  if (LogQueuedBytes() == 0) std::_Exit(3);
  ::alarm(60);  // a child that does not end is ended
  if (c == "terminate") std::terminate();
  if (c == "overflow") std::_Exit(Recurse(0));
  if (c == "overflow-thread") {
    TTCPThread worker(debug, [](void*) { return Recurse(0) != 0; }, nullptr);
    for (;;) ::pause();
  }
  if (c == "node-free") {
    g_faultInNodeFree = true;
    LogLine(debug, "the last line");
    for (;;) ::pause();
  }
  if (c == "writer") {
    fault = true;
    LogLine(debug, "the last line");
    for (;;) ::pause();
  }
  if (c == "sent") {
    // Another process sends it while this thread goes on logging.
    const pid_t self = ::getpid();
    const pid_t sender = ::fork();
    if (sender == 0) {
      ::kill(self, SIGSEGV);
      ::_exit(0);
    }
    for (int i = 0; i < 200; ++i) LogLine(debug, "after the signal");
    for (;;) ::pause();
  }
  std::raise(c == "abort" ? SIGABRT : SIGSEGV);
  std::_Exit(4);
}

// Starts this program again as the child of the case; answers its wait status.
int RunChild(const std::string& folder, const std::string& which) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (!v.starts_with("ASAN_OPTIONS=") && !v.starts_with("TSAN_OPTIONS=") && !v.starts_with("UBSAN_OPTIONS="))
      env.push_back(v);
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  const char* tsan = std::getenv("TSAN_OPTIONS");
  // Without the sanitizer's own alternate signal stacks: the program's are tested.
  env.push_back(fmt::format("ASAN_OPTIONS={}{}handle_segv=0:handle_abort=0:detect_leaks=0:use_sigaltstack=0",
                            asan ? asan : "", asan && *asan ? ":" : ""));
  env.push_back(fmt::format("TSAN_OPTIONS={}{}handle_segv=0:handle_abort=0", tsan ? tsan : "", tsan && *tsan ? ":" : ""));
  env.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:handle_segv=0:handle_abort=0");
  env.push_back(std::string(kChildFolder) + "=" + folder);
  env.push_back(std::string(kChildCase) + "=" + which);
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=CrashChild.LogsAndCrashes";
  char* argv[] = {self.data(), filter.data(), nullptr};
  // Its stderr goes to a file in the folder.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  const std::string err = folder + "stderr.txt";
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(CrashFlush, TheQueuedLinesAndTheHistoryAreWrittenBeforeTheProcessEnds) {
  struct Case {
    const char* which;
    int signal;
  };
  const Case cases[] = {{"segv", SIGSEGV},     {"abort", SIGABRT},           {"terminate", SIGABRT},
                        {"sent", SIGSEGV},     {"overflow", SIGSEGV},        {"overflow-thread", SIGSEGV},
                        {"writer", SIGSEGV},   {"node-free", SIGSEGV}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    test::TTempDir dir;
    const int status = RunChild(dir.Path(), c.which);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), c.signal);
    const std::string log = test::ReadFile(dir.Path() + "Debug.txt");
    int missing = 0;
    for (int t = 0; t < 2; ++t)
      for (int i = 0; i < kLinesPerThread; ++i) missing += log.find(LineText(t, i)) == std::string::npos;
    EXPECT_EQ(missing, 0);
    EXPECT_NE(log.find("ERROR: The process ends abruptly"), std::string::npos);
    if (c.signal == SIGSEGV) {
      EXPECT_NE(log.find("EXCEP: signal SIGSEGV"), std::string::npos);
    }
    if (std::string(c.which) == "writer" || std::string(c.which) == "node-free") {
      EXPECT_NE(log.find("the last line"), std::string::npos);
    }
    // No line without its text (a piece of work laid out twice, once empty).
    int empty = 0;
    for (size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2)
      empty += end - at <= 30;
    EXPECT_EQ(empty, 0);
    // (Lines logged after the signal was sent may be told as not written.)
    if (std::string(c.which) != "sent") {
      EXPECT_EQ(test::ReadFile(dir.Path() + "stderr.txt").find("not written"), std::string::npos);
    }
    std::string exceptionLog;
    for (const auto& e : fs::directory_iterator(dir.Path()))
      if (e.path().filename().string().starts_with("ExceptionLog_")) exceptionLog = test::ReadFile(e.path().string());
    EXPECT_NE(exceptionLog.find("a line of the history"), std::string::npos);
    EXPECT_NE(exceptionLog.find("EXCEP: signal"), std::string::npos);
  }
}

// With the disk hung, no file takes the lines: stderr counts them, the
// two crash lines of the debug logger with them.
TEST(CrashFlush, LinesNoFileTookAreCountedOnStderr) {
  test::TTempDir dir;
  const int status = RunChild(dir.Path(), "hung");
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(test::ReadFile(dir.Path() + "stderr.txt"),
            fmt::format("qmx: {} debug lines not written: the process ends abruptly\n", 2 * kLinesPerThread + 2));
}

// A fault on the loggers' writer while other threads go on logging: the
// lines they offer from the crash on are refused, counted, and their
// threads stop, so stderr counts what the file lacks; also when the crash
// thread's own writes hang, and the process ends later than the handler.
TEST(CrashFlush, AFaultOfTheWriterCountsTheLinesOfferedAfterIt) {
  for (const char* which : {"busy", "busy-hung"}) {
    SCOPED_TRACE(which);
    test::TTempDir dir;
    const int status = RunChild(dir.Path(), which);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string log = test::ReadFile(dir.Path() + "Debug.txt");
    const std::string offeredBytes = test::ReadFile(dir.Path() + "offered.bin");
    ASSERT_GE(offeredBytes.size(), sizeof(int64_t) * (kBusyThreads + 1));
    int64_t offered[kBusyThreads + 1];
    std::memcpy(offered, offeredBytes.data(), sizeof offered);
    int64_t lost = offered[kBusyThreads] - (log.find("the last line") != std::string::npos ? 1 : 0);
    int64_t total = offered[kBusyThreads];
    for (int t = 0; t < kBusyThreads; ++t) {
      total += offered[t];
      for (int i = 0; i < offered[t]; ++i) lost += log.find(LineText(t, i)) == std::string::npos;
    }
    const std::string err = test::ReadFile(dir.Path() + "stderr.txt");
    const size_t at = err.find(" debug lines not written: the process ends abruptly");
    const size_t from = err.rfind("qmx: ", at);
    int64_t told = 0;
    if (at != std::string::npos && from != std::string::npos) told = std::stoll(err.substr(from + 5, at - from - 5));
    // The last line a thread offered after the count may be missing from it;
    // the hung file also lacks the crash lines, which are counted.
    const bool hung = std::string(which) == "busy-hung";
    EXPECT_GE(told, lost - kBusyThreads) << err << "offered " << total;
    EXPECT_LE(told, lost + (hung ? 2 : 0)) << err << "offered " << total;
    if (hung) {
      EXPECT_GT(lost, 0);
    } else {
      EXPECT_NE(log.find("the last line"), std::string::npos);
      EXPECT_NE(log.find("ERROR: The process ends abruptly"), std::string::npos);
    }
  }
}

// The told count of a child's stderr (0 when it told none).
int64_t ToldDebugLines(const std::string& err) {
  const size_t at = err.find(" debug lines not written: the process ends abruptly");
  const size_t from = err.rfind("qmx: ", at);
  if (at == std::string::npos || from == std::string::npos) return 0;
  return std::stoll(err.substr(from + 5, at - from - 5));
}

// A crash with a debug backlog that its wait does not clear: the writer stops
// once the count is told, so the count is what the file lacks (the two crash
// lines, queued last, among them).
TEST(CrashFlush, TheCountOfADebugBacklogIsWhatTheFileLacks) {
  test::TTempDir dir;
  const int status = RunChild(dir.Path(), "backlog");
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const std::string log = test::ReadFile(dir.Path() + "Debug.txt");
  const std::string err = test::ReadFile(dir.Path() + "stderr.txt");
  int64_t lost = 0;
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < kBacklogLines; ++i) lost += log.find(LineText(t, i)) == std::string::npos;
  lost += log.find("ERROR: The process ends abruptly") == std::string::npos;
  lost += log.find("EXCEP: signal SIGSEGV") == std::string::npos;
  EXPECT_GT(lost, 0) << "the backlog was written within the crash's wait";
  // A writer kept from running beyond the count's wait (a loaded machine) is
  // counted with the write under way, one step of its batch at most.
  EXPECT_GE(ToldDebugLines(err), lost) << err;
  EXPECT_LE(ToldDebugLines(err), lost + 64) << err;
}

// A fault of the loggers' writer right after a write: what it wrote is not
// counted, what waited is written by the crash.
TEST(CrashFlush, AFaultOfTheWriterAfterAWriteCountsNothingWritten) {
  test::TTempDir dir;
  const int status = RunChild(dir.Path(), "after-write");
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const std::string log = test::ReadFile(dir.Path() + "Debug.txt");
  int missing = 0;
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < kLinesPerThread; ++i) missing += log.find(LineText(t, i)) == std::string::npos;
  EXPECT_EQ(missing, 0);
  EXPECT_NE(log.find("the last line"), std::string::npos);
  EXPECT_NE(log.find("EXCEP: signal SIGSEGV"), std::string::npos);
  const std::string err = test::ReadFile(dir.Path() + "stderr.txt");
  EXPECT_EQ(err.find("not written"), std::string::npos) << err;
}

// A crash thread kept beyond the crash's bound (a loaded machine, a log
// folder that hangs): the process still ends by the signal soon after the
// bound, and stderr counts what was lost first.
TEST(CrashFlush, ACrashThreadLateBeyondTheBoundStillHasTheCountTold) {
  for (const char* which : {"late-sent", "late-fault"}) {
    SCOPED_TRACE(which);
    test::TTempDir dir;
    const auto start = std::chrono::steady_clock::now();
    const int status = RunChild(dir.Path(), which);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(test::ReadFile(dir.Path() + "stderr.txt"),
              fmt::format("qmx: {} log lines not written: the process ends abruptly\n", TLateCrashLines::kLateLost));
    EXPECT_NE(test::ReadFile(dir.Path() + "Debug.txt").find("ERROR: The process ends abruptly"), std::string::npos);
    EXPECT_LT(took, std::chrono::seconds(20)) << "the crash thread's wait, not the crash's bound, ended it";
  }
}

// After the count, a thread that hands a line over under a short lock waits
// only once it let go of the lock (the checks of the short locks are on).
TEST(CrashFlush, NoThreadWaitsForTheEndUnderAShortLock) {
  test::TTempDir dir;
  const int status = RunChild(dir.Path(), "short-lock");
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1)
                                   << test::ReadFile(dir.Path() + "stderr.txt");
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(test::ReadFile(dir.Path() + "observed.txt"), "taken");
  EXPECT_EQ(test::ReadFile(dir.Path() + "stderr.txt").find("a lock the window thread takes"), std::string::npos);
}

}  // namespace
}  // namespace qmx

// The sized delete of the program: the writer's fault in the free of its
// batch's node, else the next one's (the sanitizer's or the library's).
void operator delete(void* p, std::size_t n) noexcept {
  if (qmx::FreesWritersBatchNode(p, n)) qmx::Fault();
  static const auto next = reinterpret_cast<void (*)(void*, std::size_t)>(::dlsym(RTLD_NEXT, "_ZdlPvm"));
  next(p, n);
}

void operator delete(void* p) noexcept {
  static const auto next = reinterpret_cast<void (*)(void*)>(::dlsym(RTLD_NEXT, "_ZdlPv"));
  next(p);
}
