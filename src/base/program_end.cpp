#include "base/program_end.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qmx {

namespace {

// The hard deadline leaves the process kEndHurry to be gone within the bound.
constexpr std::chrono::milliseconds kEndHard = kEndBound - kEndHurry;

// stderr is unbuffered: its lines are written already.
void ExitAtOnce(int status) { std::_Exit(status); }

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
  for (const auto& line : steps) {
    try {
      lines.push_back(line());
    } catch (...) {
    }
  }
  for (std::string& l : lines) l.insert(0, "qmx: ");
  return lines;
}

bool TProgramEnd::AnyUnfinished() const {
  std::lock_guard g(lock_);
  return leftBehind_ || !told_.empty() || !steps_.empty();
}

void TProgramEnd::EndNow() {
  {
    std::lock_guard g(lock_);
    if (ended_) {
      // The other thread that ends the process does so now.
      if (exit_) return;
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ended_ = true;
  }
  for (const std::string& line : Unfinished()) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
  }
  if (exit_)
    exit_(1);
  else
    ExitAtOnce(1);
}

bool TProgramEnd::Check() {
  {
    std::lock_guard g(lock_);
    if (!begun_ || finished_ || ended_) return false;
  }
  const TTime now = Now();
  {
    std::lock_guard g(lock_);
    if (now < hard_) return false;
  }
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
  std::thread([this] {
    for (;;) {
      {
        std::unique_lock l(lock_);
        changed_.wait(l, [this] { return (begun_ && !finished_) || ended_; });
        if (ended_) return;
        // Woken early by a hurry, which moves hard_.
        const TTime hard = hard_;
        changed_.wait_until(l, hard, [this, hard] { return hard_ != hard || finished_ || ended_; });
      }
      Check();
    }
  }).detach();
}

bool TProgramEnd::Armed() const {
  std::lock_guard g(lock_);
  return armed_;
}

void TProgramEnd::Finished() {
  std::lock_guard g(lock_);
  finished_ = true;
  changed_.notify_all();
}

void TProgramEnd::Reset() {
  std::lock_guard g(lock_);
  begun_ = false;
  hurried_ = false;
  requests_ = 0;
  finished_ = false;
  ended_ = false;
  hard_ = TTime::max();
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
