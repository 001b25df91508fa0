#include "base/program_end.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace qmx {

namespace {

using TSteady = std::chrono::steady_clock;

// The hard deadline leaves the process kEndHurry to be gone within the bound.
constexpr std::chrono::milliseconds kEndHard = kEndBound - kEndHurry;

// The watchdog looks at the end's clock at least this often.
constexpr std::chrono::milliseconds kWatchdogLook{50};

// stderr took no line within its bound once: the later ones are dropped.
std::atomic<bool> g_stderrStuck{false};

// Writes text on stderr by until, never blocking past it: it waits for room
// (poll), then writes at most PIPE_BUF bytes, which a pipe with room takes
// whole. False when stderr did not take it all.
bool WriteBounded(std::string_view text, TSteady::time_point until) {
  size_t done = 0;
  while (done < text.size()) {
    if (g_stderrStuck.load()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - TSteady::now()).count();
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      g_stderrStuck = true;
      return false;
    }
    const size_t n = std::min<size_t>(text.size() - done, PIPE_BUF);
    const ssize_t written = ::write(STDERR_FILENO, text.data() + done, n);
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (written <= 0) {
      g_stderrStuck = true;
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

// Removes the file on a thread of its own, so that a folder that does not
// answer costs at most the bound. False when it did not end by then.
bool UnlinkBounded(const std::string& path, TSteady::time_point until) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([path, done] {
      ::unlink(path.c_str());
      done->store(true);
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  while (!done->load()) {
    if (TSteady::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

TProgramEnd::TProgramEnd(TClock clock, TExit exit) : clock_(std::move(clock)), exit_(std::move(exit)) {}

TProgramEnd::TTime TProgramEnd::Now() const {
  TClock clock;
  {
    std::lock_guard g(lock_);
    if (!clock_) return std::chrono::steady_clock::now();
    clock = clock_;
  }
  return clock();
}

bool TProgramEnd::Request() {
  Begin();
  const TTime now = Now();
  std::lock_guard g(lock_);
  if (++requests_ == 1) return true;
  hurried_ = true;
  hard_ = std::min(hard_, now + kEndHurry);
  changed_.notify_all();
  return false;
}

bool TProgramEnd::Begin() {
  const TTime now = Now();
  std::lock_guard g(lock_);
  if (begun_) return false;
  begun_ = true;
  hard_ = now + kEndHard;
  changed_.notify_all();
  return true;
}

bool TProgramEnd::Begun() const {
  std::lock_guard g(lock_);
  return begun_;
}

bool TProgramEnd::Hurried() const {
  std::lock_guard g(lock_);
  return hurried_;
}

TProgramEnd::TTime TProgramEnd::Deadline() const {
  std::lock_guard g(lock_);
  return begun_ ? hard_ - kEndMargin : TTime::max();
}

std::chrono::milliseconds TProgramEnd::Left(std::chrono::milliseconds leave, std::chrono::milliseconds usual) const {
  TTime deadline;
  {
    std::lock_guard g(lock_);
    if (!begun_) return usual;
    deadline = hard_ - kEndMargin - leave;
  }
  const TTime now = Now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  // Rounded up: a wait never ends before the deadline.
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

int64_t TProgramEnd::LeftMs(std::chrono::milliseconds leave, int64_t usualMs) const {
  if (!Begun()) return usualMs;
  return Left(leave).count();
}

void TProgramEnd::Tell(std::string line) {
  std::lock_guard g(lock_);
  told_.push_back(std::move(line));
}

std::string TProgramEnd::Why(std::string why) const {
  return Hurried() ? std::string("the end was cut short") : why;
}

void TProgramEnd::LeaveBehind() {
  std::lock_guard g(lock_);
  leftBehind_ = true;
}

uint64_t TProgramEnd::OpenStep(std::function<std::string()> line) {
  std::lock_guard g(lock_);
  const uint64_t id = nextStep_++;
  steps_.emplace(id, std::move(line));
  return id;
}

void TProgramEnd::CloseStep(uint64_t step) {
  std::lock_guard g(lock_);
  steps_.erase(step);
}

std::vector<std::string> TProgramEnd::Unfinished() const {
  std::vector<std::string> lines;
  std::vector<std::function<std::string()>> steps;
  {
    std::lock_guard g(lock_);
    if (hurried_) lines.emplace_back("the end was cut short by a second SIGTERM or SIGINT");
    lines.insert(lines.end(), told_.begin(), told_.end());
    for (const auto& [id, line] : steps_) steps.push_back(line);
  }
  // A step may close meanwhile: its line reads only what it owns, and an
  // empty one tells nothing.
  for (const auto& line : steps) {
    try {
      if (std::string text = line(); !text.empty()) lines.push_back(std::move(text));
    } catch (...) {
    }
  }
  for (std::string& l : lines) l.insert(0, "qmx: ");
  return lines;
}

bool TProgramEnd::AnyUnfinished() const {
  std::lock_guard g(lock_);
  return leftBehind_ || hurried_ || !told_.empty() || !steps_.empty();
}

void TProgramEnd::Say(std::string_view text) { WriteBounded(text, TSteady::now() + kEndSayBound); }

void TProgramEnd::SetLockFile(std::string path) {
  std::lock_guard g(lock_);
  lockFile_ = std::move(path);
}

void TProgramEnd::Exit(int status) {
  if (exit_)
    exit_(status);
  else
    std::_Exit(status);  // stderr is unbuffered: its lines are written already
}

bool TProgramEnd::BeginEnding(std::string& lockFile, TTime& by) {
  const TTime now = TSteady::now();
  std::lock_guard g(lock_);
  const bool first = !ended_;
  if (first) {
    ended_ = true;
    exitBy_ = now + kEndTell;
    lockFile = std::exchange(lockFile_, {});
    changed_.notify_all();
  }
  by = exitBy_;
  return first;
}

void TProgramEnd::TellAndExit(const std::string& lockFile, TTime by) {
  if (!lockFile.empty() && !UnlinkBounded(lockFile, TSteady::now() + kEndTell / 2)) {
    const std::string folder = std::filesystem::path(lockFile).parent_path().string() + "/";
    Tell("the lock file not removed at the end: " + Why(folder + " does not answer"));
  }
  std::string text;
  for (const std::string& line : Unfinished()) text += line + "\n";
  WriteBounded(text, by);
  Exit(1);
}

void TProgramEnd::EndNow() {
  std::string lockFile;
  TTime by;
  if (!BeginEnding(lockFile, by)) {
    // Another thread tells and ends the process; when that hangs, this one
    // ends it once the time for it is out.
    if (exit_) return;
    std::this_thread::sleep_until(by);
    Exit(1);
    return;
  }
  TellAndExit(lockFile, by);
}

bool TProgramEnd::Check() {
  TTime hard;
  {
    std::lock_guard g(lock_);
    if (!begun_ || finished_ || ended_) return false;
    hard = hard_;
  }
  if (Now() < hard) return false;
  EndNow();
  return true;
}

void TProgramEnd::ArmWatchdog() {
  {
    std::lock_guard g(lock_);
    if (armed_) return;
    armed_ = true;
  }
  // Detached: it waits for the end until the process ends.
  std::thread([this] { WatchdogRun(); }).detach();
}

void TProgramEnd::WatchdogRun() {
  std::unique_lock l(lock_);
  for (;;) {
    if (ended_) {
      // The lines and the lock file get until exitBy_, whatever they meet.
      const TTime by = exitBy_;
      if (TSteady::now() < by) {
        changed_.wait_until(l, by);
        continue;
      }
      l.unlock();
      Exit(1);
      return;
    }
    if (!begun_) {
      changed_.wait(l);
      continue;
    }
    const TTime hard = hard_;
    l.unlock();
    const TTime now = Now();
    l.lock();
    if (ended_ || hard_ != hard) continue;
    if (now < hard) {
      // Woken early by a hurry, which moves hard_; a clock that steps is
      // looked at again soon.
      const auto wait = std::min<TTime::duration>(hard - now, kWatchdogLook);
      changed_.wait_for(l, wait, [this, hard] { return hard_ != hard || ended_; });
      continue;
    }
    if (finished_) {
      // The program's own end went past the bound (a destructor that hangs).
      const int status = finishedStatus_;
      l.unlock();
      Exit(status);
      return;
    }
    l.unlock();
    std::string lockFile;
    TTime by;
    if (BeginEnding(lockFile, by)) {
      // The lines are told on a thread of their own: a write or an unlink
      // that hangs holds that thread, not this one.
      try {
        std::thread([this, lockFile, by] { TellAndExit(lockFile, by); }).detach();
      } catch (const std::system_error&) {
      }
    }
    l.lock();
  }
}

bool TProgramEnd::Armed() const {
  std::lock_guard g(lock_);
  return armed_;
}

void TProgramEnd::Finished(int status) {
  std::lock_guard g(lock_);
  finished_ = true;
  finishedStatus_ = status;
  changed_.notify_all();
}

bool TProgramEnd::BeginDeviceOpen() {
  std::lock_guard g(lock_);
  if (begun_) return false;
  ++deviceOpens_;
  return true;
}

void TProgramEnd::EndDeviceOpen() {
  std::lock_guard g(lock_);
  if (--deviceOpens_ == 0) deviceOpensEnded_.notify_all();
}

bool TProgramEnd::WaitDeviceOpens(std::chrono::milliseconds bound) {
  std::unique_lock l(lock_);
  return deviceOpensEnded_.wait_for(l, bound, [this] { return deviceOpens_ == 0; });
}

void TProgramEnd::Reset() {
  std::lock_guard g(lock_);
  begun_ = false;
  hurried_ = false;
  requests_ = 0;
  finished_ = false;
  ended_ = false;
  hard_ = TTime::max();
  exitBy_ = TTime::max();
  lockFile_.clear();
  finishedStatus_ = 0;
  told_.clear();
  steps_.clear();
  leftBehind_ = false;
  changed_.notify_all();
}

void TProgramEnd::SetClock(TClock clock) {
  std::lock_guard g(lock_);
  clock_ = std::move(clock);
}

TProgramEnd& ProgramEnd() {
  static TProgramEnd* end = new TProgramEnd();
  return *end;
}

}  // namespace qmx
