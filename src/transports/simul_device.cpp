/*
 * Plays a counter in software: timed cycles fill report templates with made-up values and write
 * them to the receive buffer. OpenPort creates the object that runs the cycles, either on one
 * process-wide pacer thread or, with manual pace, on a thread of its own that advances only
 * through StepCycles. Commands given to DeviceWrite change settings or a memory shared by the
 * simulators, and later cycles report the result. The device's genLock_ guards settings, templates
 * and report writing, while the cycle object's own lock guards its timing. ClosePort ends the
 * cycles before the device goes away.
 */
#include "transports/simul_device.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <exception>
#include <random>
#include <vector>

#include "base/circular_buffer.h"
#include "base/logger.h"
#include "base/utils.h"
#include "protocol/demo_reading.h"

namespace qmx {

namespace {

// A thread that fell this far behind its pace starts afresh instead of
// catching up in a burst.
constexpr auto kMaxLag = std::chrono::milliseconds(1000);

std::atomic<uint64_t> g_paceRestarts{0};

std::atomic<uint32_t>& SimulatorCounter() {
  static std::atomic<uint32_t> count{0x10000000};
  return count;
}

struct TSimulMemory {
  std::mutex lock;
  std::array<uint8_t, kSimulMemorySize> bytes{};
};

// One memory for the whole process: what is written through one simulator shows up in the memory
// reports of the others.
TSimulMemory& SimulMemory() {
  static TSimulMemory memory;
  return memory;
}

void CopyToSimulMemory(uint32_t offset, const std::string& data) {
  TSimulMemory& m = SimulMemory();
  std::lock_guard<std::mutex> g(m.lock);
  if (offset >= m.bytes.size()) return;
  const size_t n = std::min<size_t>(data.size(), m.bytes.size() - offset);
  std::copy_n(data.data(), n, reinterpret_cast<char*>(m.bytes.data()) + offset);
}

std::string Marker(uint8_t last) {
  return std::string{char(kSimulMarker), char(kSimulMarker), char(kSimulMarker), char(last)};
}

// Lays out four marker bytes, the code with its high byte first, one length byte and a zeroed
// body. The body thus begins at index 7, which kBody relies on. With a length of 0 the length byte
// comes last, so a caller can set it through back() and then append text.
std::string MessageTemplate(uint16_t code, size_t bodyLength) {
  std::string s = Marker(kSimulMessageMarker);
  s += char(code >> 8);
  s += char(code & 0xFF);
  s += char(uint8_t(bodyLength));
  s.append(bodyLength, '\0');
  return s;
}

void PutDoubleLE(std::string& s, size_t pos, double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  for (size_t i = 0; i < 8; ++i) s[pos + i] = char(uint8_t(bits >> (8 * i)));
}

void PutBE32(std::string& s, size_t pos, uint32_t v) {
  s[pos] = char(uint8_t(v >> 24));
  s[pos + 1] = char(uint8_t(v >> 16));
  s[pos + 2] = char(uint8_t(v >> 8));
  s[pos + 3] = char(uint8_t(v));
}

constexpr size_t kBody = 7;  // first body / value byte

uint64_t RandomSeed() {
  try {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd();
  } catch (const std::exception&) {
    // No entropy source: the clock is good enough for noise.
    return uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

// The common grid of the cycles: simulators whose gate is a whole number of
// grid steps start their cycles together, so that one wake-up serves them all.
constexpr auto kPaceGrid = std::chrono::milliseconds(1);

// Rounds up to the next grid step and leaves a time already on the grid alone: 5.2 ms becomes 6
// ms, 5 ms stays 5 ms.
std::chrono::steady_clock::time_point OnGrid(std::chrono::steady_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto steps = (since + kPaceGrid - std::chrono::steady_clock::duration(1)) / kPaceGrid;
  return std::chrono::steady_clock::time_point(steps * kPaceGrid);
}

}  // namespace

// Runs the cycles of all simulators on the clock in one thread: one wake-up
// per due time instead of one per simulator. The thread runs while there are
// simulators. Lock order: a device's genLock_ before the pacer's lock before
// a simulator thread's lock; cycles run without the pacer's lock.
class TSimulPacer {
 public:
  // Never destroyed: simulators may close during the process's end.
  static TSimulPacer& Instance() {
    static TSimulPacer* const pacer = new TSimulPacer;
    return *pacer;
  }

  void Add(TZT_SimulThread* member) {
    std::lock_guard<std::mutex> g(lock_);
    members_.push_back(member);
    if (!threadRunning_) {
      // A thread that ended takes the lock no more.
      if (thread_.joinable()) thread_.join();
      threadRunning_ = true;
      thread_ = std::thread([this] { Run(); });
    }
    wake_.notify_all();
  }

  // Returns when no cycle of the member runs any more; the last member out
  // joins the thread.
  void Remove(TZT_SimulThread* member) {
    std::thread ended;
    {
      std::unique_lock<std::mutex> g(lock_);
      // Taking the member off the list is not enough: a batch under way may still hold its pointer
      // in due_, so the wait below must outlast that batch.
      std::erase(members_, member);
      wake_.notify_all();
      idle_.wait(g, [&] { return !runningBatch_; });
      if (members_.empty()) {
        // With no member left the thread leaves its loop by itself. If another simulator is added
        // before that, the thread stays in use and is not joined here.
        idle_.wait(g, [&] { return !threadRunning_ || !members_.empty(); });
        if (!threadRunning_) ended = std::move(thread_);
      }
    }
    if (ended.joinable()) ended.join();
  }

  // A member's deadline moved.
  void Wake() {
    std::lock_guard<std::mutex> g(lock_);
    wake_.notify_all();
  }

 private:
  TSimulPacer() = default;

  void Run() {
    UseCrashStack();  // a stack overflow here still writes the crash lines
    ::pthread_setname_np(::pthread_self(), "qmx-simul");
    std::unique_lock<std::mutex> g(lock_);
    while (!members_.empty()) {
      const auto now = std::chrono::steady_clock::now();
      auto wakeAt = std::chrono::steady_clock::time_point::max();
      due_.clear();
      for (TZT_SimulThread* m : members_) {
        auto next = wakeAt;
        if (m->TakeDue(now, next)) due_.push_back(m);
        wakeAt = std::min(wakeAt, next);
      }
      if (due_.empty()) {
        wake_.wait_until(g, wakeAt);
        continue;
      }
      runningBatch_ = true;
      // A cycle takes its device's genLock_, while OpenPort and DeviceWrite reach the pacer with
      // genLock_ held. Running the batch under the pacer's lock could therefore deadlock.
      g.unlock();
      for (TZT_SimulThread* m : due_) m->RunCycleCaught();
      g.lock();
      runningBatch_ = false;
      idle_.notify_all();
    }
    threadRunning_ = false;
    idle_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<TZT_SimulThread*> members_;
  std::vector<TZT_SimulThread*> due_;  // the pacer thread's own
  bool runningBatch_ = false;
  bool threadRunning_ = false;
  std::thread thread_;
};

// ---- thread ------------------------------------------------------------------------------------

TZT_SimulThread::TZT_SimulThread(TZT_SimulDevice& device, int32_t gateMs, bool manualPace)
    : Device(device), manualPace_(manualPace) {
  {
    std::lock_guard<std::mutex> g(lock_);
    SetWaitMsLocked(gateMs);
  }
  if (manualPace_)
    thread_ = std::thread([this] { Execute(); });
  else
    TSimulPacer::Instance().Add(this);
}

TZT_SimulThread::~TZT_SimulThread() {
  // Comes first so that a manual thread leaves WaitCycle and can be joined; on the pacer it keeps
  // further cycles from coming due.
  Terminate();
  if (thread_.joinable())
    thread_.join();
  else if (!manualPace_)
    TSimulPacer::Instance().Remove(this);
}

void TZT_SimulThread::Terminate() {
  {
    std::lock_guard<std::mutex> g(lock_);
    terminated_ = true;
  }
  wake_.notify_all();
  cycleDone_.notify_all();
}

// Splits the gate into cycles; the caller holds lock_. A gate of 1000 ms or more runs one cycle a
// second, with data every TimestampPerData cycles: 10000 ms gives 10. A shorter gate is its own
// cycle length, with a time stamp after every DataPerTimestamp data cycles: 250 ms gives 4. Values
// below 1 become 1, which also prevents a division by zero. Counts and deadline start afresh, so a
// period under way is dropped.
void TZT_SimulThread::SetWaitMsLocked(int32_t ms) {
  ms = std::max(ms, 1);
  GateMs = ms;
  DataCount = 0;
  TimestampCount = 0;
  if (ms >= 1000) {
    TimestampPerData = ms / 1000;
    WaitMs = 1000;
    DataPerTimestamp = 0;
  } else {
    DataPerTimestamp = 1000 / ms;
    WaitMs = ms;
    TimestampPerData = 0;
  }
  next_ = OnGrid(std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs));
  LogLine(Device.LogId, fmt::format("TZT_SimulThread.SetWaitMs: WaitMs={}, TimestampPerData={}, DataPerTimestamp={}",
                                    GateMs, TimestampPerData, DataPerTimestamp));
}

void TZT_SimulThread::SetWaitMs(int32_t ms) {
  {
    std::lock_guard<std::mutex> g(lock_);
    SetWaitMsLocked(ms);
  }
  wake_.notify_all();
  // Called without lock_: the pacer takes lock_ in TakeDue while holding its own lock, so the
  // opposite order could deadlock. The wake-up lets a shorter gate count at once.
  if (!manualPace_) TSimulPacer::Instance().Wake();
}

// Grants n cycles and blocks until they have run. The result is false on a simulator paced by the
// clock, or when Terminate comes before the target is reached.
bool TZT_SimulThread::StepCycles(uint32_t n) {
  std::unique_lock<std::mutex> g(lock_);
  if (!manualPace_ || terminated_) return false;
  permits_ += n;
  const uint64_t target = cyclesRun_ + permits_;
  wake_.notify_all();
  cycleDone_.wait(g, [&] { return terminated_ || cyclesRun_ >= target; });
  return cyclesRun_ >= target;
}

int32_t TZT_SimulThread::GetGateMs() const {
  std::lock_guard<std::mutex> g(lock_);
  return GateMs;
}

int32_t TZT_SimulThread::GetWaitMs() const {
  std::lock_guard<std::mutex> g(lock_);
  return WaitMs;
}

int32_t TZT_SimulThread::GetDataPerTimestamp() const {
  std::lock_guard<std::mutex> g(lock_);
  return DataPerTimestamp;
}

int32_t TZT_SimulThread::GetTimestampPerData() const {
  std::lock_guard<std::mutex> g(lock_);
  return TimestampPerData;
}

bool TZT_SimulThread::WaitCycle() {
  std::unique_lock<std::mutex> g(lock_);
  wake_.wait(g, [&] { return terminated_ || permits_ > 0; });
  if (terminated_) return false;
  --permits_;
  return true;
}

uint64_t SimulPaceRestarts() { return g_paceRestarts.load(std::memory_order_relaxed); }

// Tells the pacer whether a cycle is due and moves the deadline on from the old deadline, not from
// now, so small delays do not add up. With WaitMs 100 and a deadline at 0, a call at 1050 sets the
// deadline to 100, and the missed cycles follow one after another. A call at 1200 is 1100 ms
// behind that new deadline, more than kMaxLag, so the next cycle is due at 1300.
bool TZT_SimulThread::TakeDue(std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::time_point& next) {
  std::lock_guard<std::mutex> g(lock_);
  if (terminated_) return false;
  // next_ may have moved (SetWaitMs): the current deadline counts.
  if (now < next_) {
    next = next_;
    return false;
  }
  next_ += std::chrono::milliseconds(WaitMs);
  if (now - next_ > kMaxLag) {
    next_ = OnGrid(now + std::chrono::milliseconds(WaitMs));
    g_paceRestarts.fetch_add(1, std::memory_order_relaxed);
  }
  next = next_;
  return true;
}

// The catch keeps one failing simulator from ending the thread that serves the others; its next
// cycle is tried as usual.
void TZT_SimulThread::RunCycleCaught() {
  try {
    RunCycle();
  } catch (const std::exception& e) {
    LogException(Device.LogId, "TZT_SimulThread.Execute", e);
  } catch (...) {
    LogCurrentException(Device.LogId, "TZT_SimulThread.Execute");
  }
}

// Decides under lock_ what this cycle sends, then makes the reports without it: they need
// genLock_, and DeviceWrite takes lock_ through SetWaitMs while it holds genLock_.
void TZT_SimulThread::RunCycle() {
  bool first = false;
  bool timeStamp = false;
  bool data = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (FirstTimestamp) {
      // The opening cycle sends a time stamp only and leaves both counts untouched.
      FirstTimestamp = false;
      first = true;
      timeStamp = true;
    } else if (GateMs >= 1000) {
      timeStamp = true;
      if (++TimestampCount >= TimestampPerData) {
        data = true;
        TimestampCount = 0;
      }
    } else {
      // With DataPerTimestamp 4, four cycles send data only; the fifth finds the count at 4, puts
      // a time stamp in front of its data and leaves the count at 1.
      if (DataCount >= DataPerTimestamp) {
        timeStamp = true;
        DataCount = 0;
      }
      data = true;
      ++DataCount;
    }
  }
  if (first) LogLine(Device.LogId, "TZT_SimulThread.Execute: first timestamp");
  if (timeStamp) Device.GenerateTimeStamp();
  if (data) Device.GenerateData();
}

void TZT_SimulThread::Execute() {
  UseCrashStack();  // a stack overflow here still writes the crash lines
  ::pthread_setname_np(::pthread_self(), "qmx-simul");
  while (WaitCycle()) {
    RunCycleCaught();
    {
      std::lock_guard<std::mutex> g(lock_);
      ++cyclesRun_;
    }
    cycleDone_.notify_all();
  }
}

// ---- device ------------------------------------------------------------------------------------

TZT_SimulDevice::TZT_SimulDevice(int32_t logId, int32_t sourceIndex, TZT_Event* event, bool resetEventOnEmpty)
    : TZT_BaseDevice(logId, sourceIndex, event, resetEventOnEmpty),
      Interpreter(std::make_unique<TZT_CommandInterpreter>(logId)),
      noiseEngine_(RandomSeed()) {
  DeviceType = ZT_Simul;
  SetDemoData(true);
  // fetch_add returns the value before the step, so the first simulator gets 0x10000001, and
  // simulators made at the same time on different threads get different numbers.
  SerialNumberValue = SimulatorCounter().fetch_add(1) + 1;
  ErrorCode = ZT_No_Err;
  ErrorText.clear();
  IsOpen = false;
  BuildSimulatorReports();
}

TZT_SimulDevice::~TZT_SimulDevice() {
  // The thread must not outlive the device it writes into.
  ClosePort();
}

uint32_t TZT_SimulDevice::SimulatorCount() { return SimulatorCounter().load(); }

std::string TZT_SimulDevice::ReadSimulMemory(uint32_t offset, uint32_t length) {
  TSimulMemory& m = SimulMemory();
  std::lock_guard<std::mutex> g(m.lock);
  if (offset >= m.bytes.size()) return {};
  const size_t n = std::min<size_t>(length, m.bytes.size() - offset);
  return std::string(reinterpret_cast<const char*>(m.bytes.data()) + offset, n);
}

// Builds the reports once so that a cycle only overwrites bytes in place. Must run again when
// ChannelCount changes, as a measurement report takes 7 bytes plus 8 per channel: 23 bytes for
// two.
void TZT_SimulDevice::BuildSimulatorReports() {
  measurementTemplate_ = Marker(kSimulMarker);
  measurementTemplate_.append(2, '\0');
  measurementTemplate_ += char(uint8_t(ChannelCount));
  measurementTemplate_.append(8 * size_t(ChannelCount), '\0');
  wioTemplate_ = MessageTemplate(0x7100, 9);
  versionTemplate_ = MessageTemplate(0x7001, 0);
  versionTemplate_.back() = char(std::char_traits<char>::length(kSimulVersionText));
  versionTemplate_ += kSimulVersionText;
  resyncTemplate_ = MessageTemplate(0x7F51, 0);
  resyncTemplate_.back() = char(std::char_traits<char>::length(kSimulResyncText));
  resyncTemplate_ += kSimulResyncText;
  headerTemplate_ = MessageTemplate(0x7020, 2);
  template7901_ = MessageTemplate(0x7901, 128);
  template7902_ = MessageTemplate(0x7902, 128);
  timeStampTemplate_ = MessageTemplate(0x7015, 4);
  overflowTemplate_ = MessageTemplate(0x7F23, 4);
}

bool TZT_SimulDevice::CheckDeviceClosed() {
  // Every empty read asks: an open simulator answers without the lock that
  // its thread holds while it makes reports.
  if (open_.load(std::memory_order_acquire)) return false;
  // open_ is set shortly after IsOpen in OpenPort, so the field is read again under the lock
  // before an error is set.
  std::lock_guard<std::mutex> g(genLock_);
  if (IsOpen) return false;
  ErrorCode = ZT_DeviceNotConnected;
  ErrorText = "SimulDevice closed";
  LogLine(LogId, "TZT_SimulDevice.CheckDeviceClosed: SimulDevice closed");
  return true;
}

// Taking the thread out under genLock_ makes later DeviceWrite calls fail at once. It must not be
// called from a cycle, which would wait for its own end.
bool TZT_SimulDevice::ClosePort() {
  std::unique_ptr<TZT_SimulThread> thread;
  {
    std::lock_guard<std::mutex> g(genLock_);
    if (IsOpen) LogLine(LogId, "TZT_SimulDevice.ClosePort");
    thread = std::move(SimulThread);
    IsOpen = false;
    open_.store(false, std::memory_order_release);
  }
  // Joined without the lock: the thread may be waiting for it.
  if (thread) thread->Terminate();
  thread.reset();
  return true;
}

bool TZT_SimulDevice::OpenPort(std::string& errorText) {
  errorText.clear();
  std::lock_guard<std::mutex> g(genLock_);
  if (!IsOpen) {
    ResetPhases();
    LogLine(LogId, "TZT_SimulDevice.OpenPort");
    // A new thread starts at the default 1000 ms; another gate is announced.
    SendHeader = GateMs != 1000;
    SimulThread = std::make_unique<TZT_SimulThread>(*this, GateMs, manualPace_.load());
    IsOpen = true;
    open_.store(true, std::memory_order_release);
  }
  return true;
}

// Applies a command on the calling thread and returns whether it was accepted. Settings change
// here, while their reports come from later cycles; a version request stays with the interpreter
// until GenerateData takes it.
bool TZT_SimulDevice::DeviceWrite(const std::string& command) {
  std::lock_guard<std::mutex> g(genLock_);
  if (!SimulThread) {
    ErrorCode = ZT_DeviceNotConnected;
    ErrorText = "SimulDevice closed";
    LogError(LogId, "TZT_SimulDevice.DeviceWrite: no thread");
    return false;
  }
  LogLine(LogId, "TZT_SimulDevice.DeviceWrite " + CommandLogHex(command));
  TZT_CommandInterpreter& in = *Interpreter;
  if (!in.CheckCommand(command)) {
    ErrorCode = in.ErrorCode;
    ErrorText = in.ErrorText;
    LogError(LogId, "TZT_SimulDevice.DeviceWrite: " + ErrorText);
    return false;
  }
  if (in.TakeMemoryWrite()) {
    CopyToSimulMemory(in.MemoryOffset, in.MemoryData);
    // Only a write that starts exactly at a block makes a report due. Bits 0 to 3 stand for the
    // blocks at 0x080 to 0x200, and GenerateData turns them back into offsets.
    switch (in.MemoryOffset) {
      case 0x000: Pending7901 = true; break;
      case 0x080: PendingBlocks |= 0x1; break;
      case 0x100: PendingBlocks |= 0x2; break;
      case 0x180: PendingBlocks |= 0x4; break;
      case 0x200: PendingBlocks |= 0x8; break;
      default: break;
    }
  } else if (in.TakeUnsupported()) {
    ErrorCode = ZT_CmdIgnored;
    ErrorText = "Unsupported command " + CommandLogHex(command);
    LogError(LogId, "TZT_SimulDevice.DeviceWrite: " + ErrorText);
    return false;
  } else if (in.TakeRate()) {
    SendHeader = true;
    RateIndex = in.RateIndex;
    GateMs = in.GateMs;
    SimulThread->SetWaitMs(GateMs);
  } else if (in.TakeChannelCount()) {
    ChannelCount = std::clamp(in.ChannelCount, 1, kSimulChannels);
    BuildSimulatorReports();
  } else if (in.TakeMode()) {
    if (in.Mode == 6) {
      ErrorCode = ZT_CmdIgnored;
      ErrorText = "Unsupported command mode raw data";
      LogError(LogId, "TZT_SimulDevice.DeviceWrite: " + ErrorText);
      return false;
    }
    SendHeader = true;
    Mode = in.Mode;
  } else if (in.TakeScrambler()) {
    Scrambler = in.Scrambler;
  }
  return true;
}

// Needs genLock_ held, since it uses the shared overflow template and log line. False means the
// report did not fit even into the emptied buffer.
bool TZT_SimulDevice::WriteReport(const std::string& report, const char* what) {
  if (!ReceiveBuffer->WriteAnsiStringAll(report)) {
    // As the real transports: the whole buffer is cleared, and the overflow
    // report with the number of measurements lost goes in front of the
    // report that did not fit, in the same write.
    std::string dropped;
    ReceiveBuffer->ClearInto(dropped);
    uint64_t unread = 0;
    const uint64_t lost = CountMeasurementReports(dropped, &unread);
    // Only newly dropped measurements enter the total; those of an unread overflow report were
    // counted when it was made. With 3 dropped and an unread count of 5, the total grows by 3 and
    // the new report carries 8.
    lostReports_ += lost;
    ++overflows_;
    LogError(LogId, fmt::format("TZT_SimulDevice.{}: receive buffer overflow, buffer cleared, {} reports lost", what,
                                lost));
    // An overflow report cleared unread passes its count on to this one.
    PutBE32(overflowTemplate_, kBody, uint32_t(std::min<uint64_t>(lost + unread, UINT32_MAX)));
    std::string overflow = overflowTemplate_;
    if (!overflowCount_.load()) {
      overflow.resize(kBody);
      overflow[kBody - 1] = '\0';  // no body
    }
    if (!ReceiveBuffer->WriteAnsiStringAll(overflow + report)) {
      LogError(LogId, fmt::format("TZT_SimulDevice.{}: report does not fit into the empty receive buffer", what));
      return false;
    }
  }
  // A line per report: only for the file.
  if (LowLevelLog.load() && LogIsWriting(LogId)) {
    std::string& line = logLine_;
    line.assign("TZT_SimulDevice.");
    line += what;
    line += ' ';
    line += StringToHex(report);
    LogLine(LogId, line);
  }
  return true;
}

// Walks from report to report by the length each one states: 7 bytes plus 8 per value for a
// measurement, 7 plus the body for a message. It stops at an unknown marker or at a report cut off
// by the end, which is not counted. Counts found in overflow reports are added to unreadLost,
// which the caller must have set; null skips this.
uint64_t TZT_SimulDevice::CountMeasurementReports(std::string_view bytes, uint64_t* unreadLost) {
  // The reader takes whole reports only, so the bytes begin with a report.
  const std::string measurement = Marker(kSimulMarker), message = Marker(kSimulMessageMarker);
  uint64_t n = 0;
  size_t p = 0;
  while (p + kBody <= bytes.size()) {
    const std::string_view marker = bytes.substr(p, 4);
    const size_t count = uint8_t(bytes[p + 6]);
    const bool isMeasurement = marker == measurement;
    if (!isMeasurement && marker != message) break;
    const size_t at = p;
    p += kBody + (isMeasurement ? 8 * count : count);
    if (p > bytes.size()) break;
    if (isMeasurement) {
      ++n;
    } else if (unreadLost && count == 4 && GetBE16(bytes.data() + at + 4) == 0x7F23) {
      *unreadLost += GetBE32(bytes.data() + at + kBody);
    }
  }
  return n;
}

void TZT_SimulDevice::ResetPhases() {
  Phase.fill(0.0);
  PhaseSteps.fill(0);
}

void TZT_SimulDevice::GenerateTimeStamp() {
  std::lock_guard<std::mutex> g(genLock_);
  GenerateTimeStampLocked();
}

void TZT_SimulDevice::GenerateTimeStampLocked() {
  // The count goes on while time stamps are switched off, so the numbers jump when they come back.
  ++TimeStampCount;
  PutBE32(timeStampTemplate_, kBody, uint32_t(TimeStampCount));
  if (timeStamps_.load()) WriteReport(timeStampTemplate_, "GenerateTimeStamp");
}

void TZT_SimulDevice::GenerateWIO() {
  std::lock_guard<std::mutex> g(genLock_);
  GenerateWIOLocked();
}

// Flips bit 0 on each call, bit 2 on every second and bit 5 on every fifth; starting from zero,
// two calls leave 0x4. One space and eight hex digits fill the 9-byte body exactly.
void TZT_SimulDevice::GenerateWIOLocked() {
  ++WIOCount;
  WIOState ^= 0x1;
  if (WIOCount % 2 == 0) WIOState ^= 0x4;
  if (WIOCount % 5 == 0) WIOState ^= 0x20;
  const std::string body = fmt::format(" {:08X}", WIOState);
  std::copy(body.begin(), body.end(), wioTemplate_.begin() + kBody);
  WriteReport(wioTemplate_, "GenerateWIO");
}

// Writes the reports of one data cycle in a fixed order, the measurement last. genLock_ is held
// throughout, so no command can change the mode between a header report and the measurement it
// announces.
void TZT_SimulDevice::GenerateData() {
  std::lock_guard<std::mutex> g(genLock_);
  TZT_CommandInterpreter& in = *Interpreter;
  GenerateWIOLocked();
  if (in.TakeVersionRequest()) WriteReport(versionTemplate_, "GenerateData");
  if (in.TakeResync()) WriteReport(resyncTemplate_, "GenerateData");
  // The request is taken first even when a memory write is pending, so one report answers both.
  if (in.Take7901Request() || Pending7901) {
    const std::string mem = ReadSimulMemory(0, 128);
    std::copy(mem.begin(), mem.end(), template7901_.begin() + kBody);
    Pending7901 = false;
    WriteReport(template7901_, "GenerateData");
  }
  // Blocks made due by memory writes go first; a read request waits for its
  // own cycle rather than being swallowed by one of them.
  uint32_t offset = 0;
  bool block = false;
  if (PendingBlocks != 0) {
    // The lowest set bit is the next block, one per cycle. With 0x6 pending this is bit 1: the
    // report shows offset 0x100, and 0x4 is left for the next cycle.
    const int bit = std::countr_zero(uint32_t(PendingBlocks));
    PendingBlocks = uint16_t(PendingBlocks & ~(1u << bit));
    offset = 0x80u * uint32_t(bit + 1);
    block = true;
  } else if (in.Take7902Request()) {
    switch (in.GetBlockNumber()) {
      case 2: offset = 0x100; break;
      case 3: offset = 0x180; break;
      case 4: offset = 0x200; break;
      default: offset = 0x080; break;
    }
    block = true;
  }
  if (block) {
    const std::string mem = ReadSimulMemory(offset, 128);
    std::copy(mem.begin(), mem.end(), template7902_.begin() + kBody);
    WriteReport(template7902_, "GenerateData");
  }
  if (SendHeader) {
    // Mode 2, rate index 5 and scrambler 1 give 0x25 and 0x10, the same two bytes that the
    // measurement carries below.
    headerTemplate_[kBody] = char(uint8_t(Mode * 0x10 + RateIndex));
    headerTemplate_[kBody + 1] = char(uint8_t(Scrambler * 0x10));
    WriteReport(headerTemplate_, "GenerateData");
    SendHeader = false;
    // Sums made with the old settings must not run on into the new series.
    ResetPhases();
  }
  const uint16_t header = uint16_t(Mode * 0x1000 + RateIndex * 0x100 + Scrambler * 0x10);
  measurementTemplate_[4] = char(header >> 8);
  measurementTemplate_[5] = char(header & 0xFF);
  for (int32_t c = 0; c < ChannelCount; ++c) {
    const TSimulChannel& ch = Channels[size_t(c)];
    // Without a deviation no random number is drawn, so even with a fixed seed a channel's noise
    // depends on which other channels are noisy.
    const double noise = ch.Deviation > 0 ? ch.Deviation * normal_(noiseEngine_) : 0.0;
    double value = 0.0;
    switch (Mode) {
      case 0:
      case 1:
        // Noise is added before summing, so it stays in the phase. A frequency of 10000000 with a
        // 100 ms gate adds 1000000 per call.
        Phase[size_t(c)] += (ch.Freq + noise) / 1000.0 * GateMs;
        ++PhaseSteps[size_t(c)];
        value = Phase[size_t(c)];
        break;
      case 2:
      case 3:
        value = (ch.Freq + noise) / 1000.0;
        break;
      default:
        value = c == 0 ? 0.0 : noise;
        break;
    }
    PutDoubleLE(measurementTemplate_, kBody + 8 * size_t(c), value);
  }
  WriteReport(measurementTemplate_, "GenerateData");
}

// ---- settings and test hooks ---------------------------------------------------------------------

int32_t TZT_SimulDevice::GetChannelCount() const {
  std::lock_guard<std::mutex> g(genLock_);
  return ChannelCount;
}

uint8_t TZT_SimulDevice::GetMode() const {
  std::lock_guard<std::mutex> g(genLock_);
  return Mode;
}

uint8_t TZT_SimulDevice::GetRateIndex() const {
  std::lock_guard<std::mutex> g(genLock_);
  return RateIndex;
}

int32_t TZT_SimulDevice::GetGateMs() const {
  std::lock_guard<std::mutex> g(genLock_);
  return GateMs;
}

uint8_t TZT_SimulDevice::GetScrambler() const {
  std::lock_guard<std::mutex> g(genLock_);
  return Scrambler;
}

int32_t TZT_SimulDevice::GetTimeStampCount() const {
  std::lock_guard<std::mutex> g(genLock_);
  return TimeStampCount;
}

void TZT_SimulDevice::SetNoiseSeed(uint64_t seed) {
  std::lock_guard<std::mutex> g(genLock_);
  noiseEngine_.seed(seed);
  // The distribution may hold a value made from the old seed; without the reset the same seed
  // could give different series.
  normal_.reset();
}

void TZT_SimulDevice::SetChannelSignal(int32_t channel, double freq, double deviation) {
  if (channel < 1 || channel > kSimulChannels) return;
  std::lock_guard<std::mutex> g(genLock_);
  // A deviation that is not finite becomes 0, as one infinite noise value would stay in the summed
  // phase until the next reset.
  Channels[size_t(channel - 1)] = TSimulChannel{freq, std::isfinite(deviation) ? deviation : 0.0};
}

bool TZT_SimulDevice::StepCycles(uint32_t n) {
  // The thread pointer is read under the lock, but the wait runs without it:
  // the cycles need the lock themselves. ClosePort from another thread while
  // stepping is not supported (tests step from the thread that closes).
  TZT_SimulThread* thread = nullptr;
  {
    std::lock_guard<std::mutex> g(genLock_);
    thread = SimulThread.get();
  }
  // Also false when the port is closed, as no thread exists then.
  return thread != nullptr && thread->StepCycles(n);
}

std::unique_ptr<TZT_SimulDevice> CreateSimulDevice(int32_t logId, int32_t sourceIndex, TZT_Event* event,
                                                   bool resetEventOnEmpty) {
  InstallDemoReportRoutine();
  return std::make_unique<TZT_SimulDevice>(logId, sourceIndex, event, resetEventOnEmpty);
}

}  // namespace qmx
