#pragma once
// TProgramEnd: the one deadline of the program's end. From the end request
// (SIGTERM, SIGINT, the main window's close) to the end of the process at
// most kEndBound passes, whatever a disk, device, peer or mail server does.
// Every wait of the end takes its time from the deadline (Left); what did
// not finish by then is told (Tell) and, once the end has done what it
// could, written on stderr, one line each, before the process ends with
// status 1 without running destructors under threads stuck in a system
// call (EndNow). A call of the end that may itself hang is a step (TEndStep)
// whose line the watchdog tells.
//
// The watchdog (armed by the program, not by tests that build the window)
// ends the process at the hard deadline, kEndMargin after the steps'
// deadline; a second end request moves the steps' deadline to now and the
// hard one kEndHurry later.
//
// Nothing the end does after its last step can outlive the bound: the lines
// go to stderr without blocking (a stderr nobody reads loses them), the lock
// file is removed before the process ends by its own hand, and the watchdog
// ends the process at the hard deadline whatever another thread does, also
// after the program's own end (destructors that hang).
//
// Thread-safe; the lock is a leaf, and nobody sleeps or waits holding it. A
// step's line function runs on the thread that tells (not the caller's),
// also after its step closed: it must only read atomics that it owns or that
// outlive the process's end (an empty line tells nothing).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qmx {

inline constexpr std::chrono::milliseconds kEndBound{10'000};
// Between the steps' deadline and the hard one: time to tell and to end.
inline constexpr std::chrono::milliseconds kEndMargin{1'000};
// A second end request ends the process this soon.
inline constexpr std::chrono::milliseconds kEndHurry{500};
// The lines and the lock file's removal of the process's end: whatever they
// do, the process ends this long after the end began to tell.
inline constexpr std::chrono::milliseconds kEndTell{400};
// One line on stderr waits at most this long for a reader; once a line was
// dropped, the following ones are not waited for.
inline constexpr std::chrono::milliseconds kEndSayBound{100};

// The order of the end, each step with the time it leaves for those after
// it: the devices' closes; the report thread's end and the log writer's
// queue, then its notes of what it gave up; the settings files; the data
// files; the loggers up to the deadline.
inline constexpr std::chrono::milliseconds kEndLeaveDevices{4'000};
inline constexpr std::chrono::milliseconds kEndLeaveLogDrain{3'000};
inline constexpr std::chrono::milliseconds kEndLeaveLogs{2'500};
inline constexpr std::chrono::milliseconds kEndLeaveSettings{1'500};
inline constexpr std::chrono::milliseconds kEndLeaveDataFiles{1'000};

class TProgramEnd {
 public:
  using TTime = std::chrono::steady_clock::time_point;
  using TClock = std::function<TTime()>;
  // Ends the process with the status; tests record the call instead.
  using TExit = std::function<void(int status)>;

  // Default clock: steady_clock; default exit: std::_Exit.
  explicit TProgramEnd(TClock clock = {}, TExit exit = {});
  TProgramEnd(const TProgramEnd&) = delete;
  TProgramEnd& operator=(const TProgramEnd&) = delete;

  // An end request (a signal). The first begins the end unless the window's
  // close has (true); a later one hurries it.
  bool Request();
  // Begins the end unless it has begun (the window's close); no hurry.
  bool Begin();
  bool Begun() const;
  bool Hurried() const;
  // The steps' deadline (the hard one less kEndMargin); max() before the end.
  TTime Deadline() const;
  // Time left until the deadline, less what is left for the steps that
  // follow (leave); zero when past. Before the end: usual.
  std::chrono::milliseconds Left(std::chrono::milliseconds leave = std::chrono::milliseconds(0),
                                 std::chrono::milliseconds usual = std::chrono::milliseconds::max()) const;
  int64_t LeftMs(std::chrono::milliseconds leave = std::chrono::milliseconds(0), int64_t usualMs = INT64_MAX) const;

  // What did not finish by the deadline: a line without "qmx: " and line end.
  void Tell(std::string line);
  // The reason for a line: why, or that a second request cut the end short.
  std::string Why(std::string why) const;
  // A thread is left in a call whose loss was told already: the process
  // ends without destructors, with no line of its own.
  void LeaveBehind();
  // A call that may hang: its line is told when the end is cut meanwhile.
  uint64_t OpenStep(std::function<std::string()> line);
  void CloseStep(uint64_t step);
  // The told lines and those of the open steps, each with "qmx: ".
  std::vector<std::string> Unfinished() const;
  // Something was told, a step is open, a thread was left behind, or a
  // second request cut the end short: the process ends with EndNow.
  bool AnyUnfinished() const;

  // A line on stderr now (with its line end), waiting for a reader at most
  // kEndSayBound; dropped when stderr does not take it.
  void Say(std::string_view text);
  // The lock file that the end removes before the process ends by its own
  // hand (EndNow, the watchdog); empty: none, or removed already.
  void SetLockFile(std::string path);

  // Removes the lock file, writes the unfinished lines on stderr and ends
  // the process with status 1, all within kEndTell (returns only with a
  // test's exit). A second caller meanwhile ends the process when that
  // time is out.
  void EndNow();
  // One look: ends the process (EndNow on the calling thread) when the hard
  // deadline has passed. True when it did.
  bool Check();
  // A thread that waits for the hard deadline (moved by a hurry): then it
  // has EndNow run on a thread of its own and ends the process itself when
  // that is not done within kEndTell. After Finished it ends a process
  // that is still there at the hard deadline, with the finished status.
  void ArmWatchdog();
  bool Armed() const;
  // The end reached the process's own exit (status): nothing is cut or
  // told any more; the watchdog only keeps the hard deadline.
  void Finished(int status = 0);
  // A device's re-open that nobody asked for (after a fault, a counter
  // attached again) and the end exclude each other: none begins once the
  // end began (false), and the devices' share of the end waits for those
  // under way (WaitDeviceOpens: true once none is). EndDeviceOpen after
  // each true.
  bool BeginDeviceOpen();
  void EndDeviceOpen();
  bool WaitDeviceOpens(std::chrono::milliseconds bound);

  // Tests: no end has begun (the watchdog, when armed, stays so).
  void Reset();
  // Tests: the clock (empty: steady_clock).
  void SetClock(TClock clock);

 private:
  TTime Now() const;
  void Exit(int status);
  // The first caller begins ending the process (true) and gets the lock
  // file to remove; every caller gets the time by which the process ends.
  bool BeginEnding(std::string& lockFile, TTime& by);
  // Removes the lock file, tells the lines and ends the process, by `by`.
  void TellAndExit(const std::string& lockFile, TTime by);
  // Runs on the watchdog's thread, unlocked.
  void WatchdogRun();

  TClock clock_;
  TExit exit_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool begun_ = false;
  bool hurried_ = false;
  int32_t requests_ = 0;
  bool finished_ = false;
  bool ended_ = false;
  bool leftBehind_ = false;
  bool armed_ = false;
  int32_t deviceOpens_ = 0;
  std::condition_variable deviceOpensEnded_;
  int finishedStatus_ = 0;
  TTime hard_ = TTime::max();
  TTime exitBy_ = TTime::max();  // once ended_
  std::string lockFile_;
  std::vector<std::string> told_;
  std::map<uint64_t, std::function<std::string()>> steps_;
  uint64_t nextStep_ = 1;
};

// The program's end (never destroyed).
TProgramEnd& ProgramEnd();

// A device's re-open that the end must see: true when it may begin (the
// end has not), counted until the guard goes.
class TDeviceReopen {
 public:
  explicit TDeviceReopen(TProgramEnd& end = ProgramEnd()) : end_(end), may_(end.BeginDeviceOpen()) {}
  ~TDeviceReopen() {
    if (may_) end_.EndDeviceOpen();
  }
  TDeviceReopen(const TDeviceReopen&) = delete;
  TDeviceReopen& operator=(const TDeviceReopen&) = delete;
  explicit operator bool() const { return may_; }

 private:
  TProgramEnd& end_;
  const bool may_;
};

// A call of the end that may hang, named by its line for the watchdog.
class TEndStep {
 public:
  explicit TEndStep(std::function<std::string()> line, TProgramEnd& end = ProgramEnd())
      : end_(end), id_(end.OpenStep(std::move(line))) {}
  ~TEndStep() { end_.CloseStep(id_); }
  TEndStep(const TEndStep&) = delete;
  TEndStep& operator=(const TEndStep&) = delete;

 private:
  TProgramEnd& end_;
  uint64_t id_;
};

}  // namespace qmx
