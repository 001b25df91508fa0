/*
 * Polls a sensor at a steady rate and hands the readings over as whole reports. Opening a device
 * creates its polling thread, which sleeps by its schedule, calls the virtual GenerateData and so
 * reaches WriteReport; GetReport later takes the reports out of the buffer one by one. Commands
 * and settings change the period, channel count and ranges while polling goes on. A device has to
 * be closed before it can be opened again, and a derived class has to close in its own destructor,
 * because the thread calls into it.
 */
#include "transports/sensor_device.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "base/circular_buffer.h"
#include "base/event_thread.h"
#include "base/logger.h"
#include "base/qmx_settings.h"
#include "base/settings_store.h"
#include "base/utils.h"
#include "protocol/header_word.h"

namespace qmx {

// ---- Helpers --------------------------------------------------------------

std::string FormatRangeInfo(const TSensorRangeInfo& info) {
  return FloatToStr(info.Min) + ", " + FloatToStr(info.Max) + ", " + BoolText(info.Enabled);
}

bool ParseRangeInfo(std::string_view text, TSensorRangeInfo& info) {
  const std::vector<std::string> parts = SplitString(text, ", ");
  if (parts.size() != 3) return false;
  TSensorRangeInfo r;
  r.Min = StrToFloat(NormalizeDecimalSeparator(parts[0], '.'));
  r.Max = StrToFloat(NormalizeDecimalSeparator(parts[1], '.'));
  // Text that reads as infinity or NaN is refused too: with a NaN limit the comparison against it
  // would be false for every value.
  if (!std::isfinite(r.Min) || !std::isfinite(r.Max)) throw EConvertError("range limits must be finite numbers");
  r.Enabled = parts[2] == "True";
  info = r;
  return true;
}

int32_t ProgramTempUnit() { return Settings ? Settings->TempUnit.load() : 0; }

std::string ProgramTempUnitText() {
  // The literals are split because F and C are hex digits: written together, they would be taken
  // into the \xB0 escape.
  return ProgramTempUnit() != 0 ? "\xC2\xB0" "F" : "\xC2\xB0" "C";
}

int32_t TSensorSchedule::Start(TTicks now, int32_t periodMs) {
  NextTick = now + static_cast<TTicks>(std::max(periodMs, 0));
  return periodMs;
}

// Measures from the planned deadline and not from the end of the poll, so the time a poll takes
// does not add up. With a period of 100 and a deadline of 1000, a poll ending at 1030 gives a wait
// of 70 until 1100. One ending at 1250 has missed 1100, so the next deadline becomes 1350 and the
// wait 100; missed polls are not made up.
int32_t TSensorSchedule::AfterPoll(TTicks now, int32_t periodMs) {
  const TTicks period = static_cast<TTicks>(std::max(periodMs, 0));
  NextTick += period;
  if (now > NextTick) {
    NextTick = now + period;
    return static_cast<int32_t>(period);
  }
  return static_cast<int32_t>(NextTick - now);
}

// ---- Polling thread ---------------------------------------------------------

TQMX_BaseSensorThread::TQMX_BaseSensorThread(TQMX_BaseSensorDevice& device, bool manualPace)
    : Device(device), manualPace_(manualPace) {
  SetWaitMs(1000);
  LogLine(Device.LogId(), Name + ".BaseCreate");
}

TQMX_BaseSensorThread::~TQMX_BaseSensorThread() {
  Terminate();
  if (thread_.joinable()) thread_.join();
}

void TQMX_BaseSensorThread::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Execute(); });
  // Returns once the loop has its schedule (bounded: the loop may have failed).
  std::unique_lock<std::mutex> g(lock_);
  stepDone_.wait_for(g, std::chrono::seconds(5), [&] { return started_ || loopEnded_; });
}

void TQMX_BaseSensorThread::Terminate() {
  {
    // Although terminated_ is atomic, it is set under lock_: otherwise Sleep could test it, miss
    // the notify below and then sleep its full time.
    std::lock_guard<std::mutex> g(lock_);
    terminated_ = true;
  }
  // Two waits may have to end: a device blocked on the descriptor, and the loop's own Sleep on
  // wake_.
  wakeSignal_.Set();
  wake_.notify_all();
}

// Does not shorten a sleep in progress; the loop reads the new period when it plans the wait after
// its next poll.
void TQMX_BaseSensorThread::SetWaitMs(int32_t ms) {
  if (waitMs_.exchange(ms) != ms) LogLine(Device.LogId(), Name + ".SetWaitMs " + std::to_string(ms));
}

bool TQMX_BaseSensorThread::StepPolls(uint32_t n) {
  std::unique_lock<std::mutex> g(lock_);
  if (!manualPace_) return false;
  const uint64_t target = polls_ + n;
  stepsAllowed_ += n;
  wake_.notify_all();
  // The wait also succeeds when the loop has ended, so the poll count is tested once more to tell
  // the two apart.
  return stepDone_.wait_for(g, std::chrono::seconds(10), [&] { return polls_ >= target || loopEnded_; }) &&
         polls_ >= target;
}

// In manual pace ms is ignored and one allowed step is used up per poll. In clock pace a wait of 0
// returns at once, and only termination cuts a longer one short.
bool TQMX_BaseSensorThread::Sleep(int32_t ms) {
  std::unique_lock<std::mutex> g(lock_);
  if (manualPace_) {
    wake_.wait(g, [&] { return terminated_.load() || stepsAllowed_ > 0; });
    if (terminated_) return false;
    --stepsAllowed_;
    return true;
  }
  if (ms > 0) wake_.wait_for(g, std::chrono::milliseconds(ms), [&] { return terminated_.load(); });
  return !terminated_;
}

void TQMX_BaseSensorThread::Execute() {
  UseCrashStack();  // a stack overflow here still writes the crash lines
  const int32_t logId = Device.LogId();
  LogLine(logId, Name + ".Execute START");
  try {
    int32_t wait = schedule_.Start(GetTickCountMs(), waitMs_);
    lastWait_ = wait;
    {
      std::lock_guard<std::mutex> g(lock_);
      started_ = true;
      stepDone_.notify_all();
    }
    while (!terminated_) {
      if (!Sleep(wait)) break;
      Device.GenerateData();
      wait = schedule_.AfterPoll(GetTickCountMs(), waitMs_);
      lastWait_ = wait;
      // Counted only after GenerateData has returned and lastWait_ is stored, so a caller released
      // from StepPolls sees the results of that very poll.
      std::lock_guard<std::mutex> g(lock_);
      ++polls_;
      stepDone_.notify_all();
    }
  } catch (const std::exception& e) {
    LogException(logId, Name + ".Execute failed", e);
    // An exception from a poll ends the loop for good; polling resumes only after the device was
    // closed and opened again.
    terminated_ = true;
  } catch (...) {
    LogCurrentException(logId, Name + ".Execute failed");
    terminated_ = true;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    // Reached after a failure as well, so that Start and StepPolls do not wait out their full
    // timeouts for a loop that is gone.
    loopEnded_ = true;
    stepDone_.notify_all();
  }
  LogLine(logId, Name + ".Execute END");
}

// ---- Base device ---------------------------------------------------------------

TQMX_BaseSensorDevice::TQMX_BaseSensorDevice(std::string debugName, TSensorDeviceKind kind)
    : debugName_(debugName.empty() ? "TQMX_BaseSensorDevice" : std::move(debugName)),
      deviceKind_(kind),
      logId_(NewLogger()) {
  debugFolder_ = Settings ? Settings->GetDebugRootFolder() : GetExeDirectory() + "Debug/";
  LogSetHistory(logId_, true);
  LogSetExceptionFolder(logId_, debugFolder_);
  LogLine(logId_, debugName_ + ".BaseCreate");
  receiveEvent_ = std::make_unique<TZT_Event>(nullptr, true, false, "BaseReceiveEvent");
  // The buffer gets a bare pointer to the event, so the event is made first. Its earlier
  // declaration in the class also means it is destroyed after the buffer.
  reportBuffer_ = std::make_unique<TCircularBuffer>(logId_, receiveEvent_.get(), true);
}

TQMX_BaseSensorDevice::~TQMX_BaseSensorDevice() {
  // A descendant has closed already; this only covers a thread left running.
  BaseCloseConnection();
  LogLine(logId_, debugName_ + ".BaseDestroy");
}

int32_t TQMX_BaseSensorDevice::GetChannelKind(int32_t channel) const {
  if (channel < 1 || channel > kSensorChannels) return 0;
  std::lock_guard<std::mutex> g(lock_);
  return channelKind_[channel];
}

std::string TQMX_BaseSensorDevice::GetKindName(int32_t kind) const {
  if (kind < 1 || kind > kSensorSignalKinds) return {};
  std::lock_guard<std::mutex> g(lock_);
  return signalInfo_[kind].Name;
}

std::string TQMX_BaseSensorDevice::GetChannelKindName(int32_t channel) const {
  return GetKindName(GetChannelKind(channel));
}

std::string TQMX_BaseSensorDevice::GetChannelUnit(int32_t channel) const {
  // Reads the kind before taking lock_: GetChannelKind locks the same mutex, which is not
  // recursive.
  const int32_t kind = GetChannelKind(channel);
  if (kind < 1 || kind > kSensorSignalKinds) return {};
  std::lock_guard<std::mutex> g(lock_);
  return signalInfo_[kind].Unit;
}

TSensorSignalInfo TQMX_BaseSensorDevice::GetSignalInfo(int32_t kind) const {
  if (kind < 1 || kind > kSensorSignalKinds) kind = 1;
  std::lock_guard<std::mutex> g(lock_);
  return signalInfo_[kind];
}

TSensorRangeInfo TQMX_BaseSensorDevice::GetRangeInfo(int32_t channel) const {
  if (channel < 1 || channel > kSensorChannels) return {};
  std::lock_guard<std::mutex> g(lock_);
  return rangeInfo_[channel];
}

void TQMX_BaseSensorDevice::SetRangeInfo(int32_t channel, const TSensorRangeInfo& info) {
  if (channel < 1 || channel > kSensorChannels) return;
  std::lock_guard<std::mutex> g(lock_);
  rangeInfo_[channel] = info;
}

int32_t TQMX_BaseSensorDevice::GetInterval() const {
  TZTHeader header(headerWord_.load());
  return header.IntervalMs;
}

// Finds the table index and derives header and period from it: 1000 ms is index 9, which gives the
// header word 9 * 256 = 0x0900. The search stops at index 13, so the two zero entries behind it
// are not reached and 0 ms is refused. Unlike SendCommand, this does not raise intervalChanged_.
bool TQMX_BaseSensorDevice::SetInterval(int32_t ms) {
  LogLine(logId_, debugName_ + ".SetInterval " + std::to_string(ms));
  for (int32_t i = 0; i <= kSensorIntervalIndexMax; ++i) {
    if (SensorIntervalTable[i] != ms) continue;
    TZTHeader header(i * 256);
    headerWord_ = header.Header;
    intervalIndex_ = static_cast<uint8_t>(header.IntervalIndex);
    SetWaitMs(SensorIntervalTable[header.IntervalIndex]);
    return true;
  }
  return false;
}

ZT_Result TQMX_BaseSensorDevice::SendCommand(std::string_view command) {
  LogLine(logId_, debugName_ + ".SendCommand " + CommandLogHex(command));
  if (command.size() != 1) return ZT_CmdIgnored;
  const uint8_t b = static_cast<uint8_t>(command[0]);
  const int32_t low = b & 0x0F;
  // The mask leaves out the top bit, so 0x27 and 0xA7 both select index 7, which is 200 ms. 0x2E
  // and 0x2F fail the range test, match neither group and end as unknown commands.
  if ((b & 0x70) == 0x20 && low <= kSensorIntervalIndexMax) {
    // Stored even while the device is closed; the next open takes its period from this index.
    intervalIndex_ = static_cast<uint8_t>(low);
    SetWaitMs(SensorIntervalTable[low]);
    TZTHeader header(headerWord_.load());
    // Repeating the interval already in force does not count as a change.
    if (header.IntervalIndex != low) {
      intervalChanged_ = true;
      headerWord_ = static_cast<uint16_t>(low * 256);
    }
    return ZT_No_Err;
  }
  if ((b & 0x70) == 0x30) {
    // With 6 channels, 0x32 gives 2, while 0x30 and 0x38 both give 6. The count takes effect with
    // the next poll that reads it.
    channelCount_ = (low == 0 || low > maxChannels_) ? maxChannels_ : low;
    return ZT_No_Err;
  }
  SetLastErrorText("Unknown command " + StringToHex(command));
  return ZT_CmdIgnored;
}

// Takes openClose_ so that thread_ cannot be destroyed during the call. For that reason the
// polling thread must not call it: a close holds the same mutex while it joins that thread.
void TQMX_BaseSensorDevice::SetWaitMs(int32_t ms) {
  std::lock_guard<std::mutex> g(openClose_);
  if (!thread_) return;
  LogLine(logId_, debugName_ + ".SetWaitMs " + std::to_string(ms));
  thread_->SetWaitMs(ms);
}

std::string TQMX_BaseSensorDevice::LastErrorText() const {
  std::lock_guard<std::mutex> g(lock_);
  return lastErrorText_;
}

void TQMX_BaseSensorDevice::SetLastError(uint8_t code, std::string text) {
  // The text goes first, so that whoever sees the new code does not find the text of an older
  // error.
  SetLastErrorText(std::move(text));
  lastErrorCode_ = code;
}

void TQMX_BaseSensorDevice::SetLastErrorText(std::string text) {
  std::lock_guard<std::mutex> g(lock_);
  lastErrorText_ = std::move(text);
}

void TQMX_BaseSensorDevice::SetDebugFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(lock_);
  if (folder == debugFolder_) return;
  debugFolder_ = folder;
  LogSetExceptionFolder(logId_, folder);
}

std::string TQMX_BaseSensorDevice::DebugFolder() const {
  std::lock_guard<std::mutex> g(lock_);
  return debugFolder_;
}

void TQMX_BaseSensorDevice::SetLogMode(TLogMode mode, uint32_t limit) { LogSetMode(logId_, mode, limit); }

std::string TQMX_BaseSensorDevice::SetDebugFile(bool on, char letter) {
  // The folder is put in front as it stands, so it has to end with a separator.
  LogSetFileName(logId_, on ? DebugFolder() + "Sensor_" + letter + ".txt" : std::string());
  return LogGetLastError(logId_);
}

std::string TQMX_BaseSensorDevice::GetLogFileName() const { return LogGetFileNameNow(logId_); }

std::string TQMX_BaseSensorDevice::DebugFileError() const { return LogGetLastError(logId_); }

void TQMX_BaseSensorDevice::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  for (int32_t n = 1; n <= maxChannels_; ++n) {
    const std::string key = prefix + "RangeInfo_" + std::to_string(n);
    const std::string value = settings.GetString(key, "");
    if (value.empty()) continue;
    TSensorRangeInfo info = GetRangeInfo(n);
    // Caught per channel, so one unreadable value does not keep the following channels from being
    // read.
    try {
      if (ParseRangeInfo(value, info)) SetRangeInfo(n, info);
    } catch (const std::exception& e) {
      LogError(logId_, debugName_ + ".ReadSettings " + key + "=" + value + " ignored: " + e.what());
    }
  }
}

void TQMX_BaseSensorDevice::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  for (int32_t n = 1; n <= maxChannels_; ++n)
    settings.SetString(prefix + "RangeInfo_" + std::to_string(n), FormatRangeInfo(GetRangeInfo(n)));
}

std::string TQMX_BaseSensorDevice::OpenConnection(const std::string& address) {
  return BaseOpenConnection(address);
}

void TQMX_BaseSensorDevice::CloseConnection() { BaseCloseConnection(); }

bool TQMX_BaseSensorDevice::IsOpen() const {
  return current_.load() != nullptr;
}

std::string TQMX_BaseSensorDevice::BaseOpenConnection(const std::string& address) {
  std::lock_guard<std::mutex> g(openClose_);
  // Tests the thread object and not whether its loop still runs, so a device whose loop failed
  // also has to be closed first.
  if (thread_) {
    LogLine(logId_, debugName_ + ".BaseOpenConnection failed: Already open");
    return "Already open";
  }
  LogLine(logId_, debugName_ + ".BaseOpenConnection " + address);
  thread_ = std::make_unique<TQMX_BaseSensorThread>(*this, manualPace_);
  // Goes straight to the thread, because the device's own SetWaitMs would lock openClose_ a second
  // time.
  thread_->SetWaitMs(SensorIntervalTable[intervalIndex_.load()]);
  // Has to be set before the loop starts: with a null pointer PollTerminated answers true, and the
  // first poll would believe it was being stopped.
  current_ = thread_.get();
  thread_->Start();
  return {};
}

void TQMX_BaseSensorDevice::BaseCloseConnection() {
  std::lock_guard<std::mutex> g(openClose_);
  if (!thread_) return;
  LogLine(logId_, debugName_ + ".BaseCloseConnection");
  thread_->Terminate();
  thread_.reset();  // joins
  // Cleared only after the join, since the last poll may still ask PollTerminated or PollWakeFd
  // through this pointer.
  current_ = nullptr;
}

// Uses current_ and not thread_, because openClose_ may be held by a close that is waiting for
// this very thread. Without a thread the answer is true, so a device wait gives up.
bool TQMX_BaseSensorDevice::PollTerminated() const {
  const TQMX_BaseSensorThread* t = current_.load();
  return t == nullptr || t->Terminated();
}

int TQMX_BaseSensorDevice::PollWakeFd() const {
  const TQMX_BaseSensorThread* t = current_.load();
  return t ? t->WakeFd() : -1;
}

bool TQMX_BaseSensorDevice::StepPolls(uint32_t n) {
  TQMX_BaseSensorThread* t = current_.load();
  return t != nullptr && t->StepPolls(n);
}

int32_t TQMX_BaseSensorDevice::LastThreadWait() const {
  const TQMX_BaseSensorThread* t = current_.load();
  return t ? t->LastWait() : 0;
}

// Builds the whole report first and stores it with a single write, so that a reader does not meet
// a count without its values. Six values make 4 + 8 * 6 = 52 bytes.
void TQMX_BaseSensorDevice::WriteReport(std::span<const double> values) {
  std::string block;
  block.reserve(4 + 8 * values.size());
  AppendLE32(block, static_cast<uint32_t>(values.size()));
  for (double v : values) AppendDoubleLE(block, v);
  if (reportBuffer_->WriteAnsiStringAll(block)) {
    if (dropRun_ > 0) {
      LogLine(logId_, debugName_ + ".WriteReport: reports stored again after " + std::to_string(dropRun_) +
                          " dropped");
      dropRun_ = 0;
    }
    return;
  }
  ++droppedReports_;
  // Only the first drop of a run is logged, which keeps a buffer that stays full from flooding the
  // log; the line at the end of the run gives the total.
  if (dropRun_++ == 0)
    LogError(logId_, debugName_ + ".WriteReport: report buffer full, report of " +
                         std::to_string(values.size()) + " values dropped");
}

ZT_Result TQMX_BaseSensorDevice::GetReport(std::vector<double>& values) {
  values.clear();
  std::string bytes;
  // Held across both reads, so that the count and its values come from the same report.
  reportBuffer_->Lock();
  reportBuffer_->ReadAnsiString(bytes, 4);
  // Without four bytes no report is waiting, and the call ends as ZT_No_Err with values empty.
  if (bytes.size() == 4) {
    const int32_t n = static_cast<int32_t>(GetLE32(bytes.data()));
    if (n < 0 || n > kSensorChannels) {
      // Cannot happen with whole writes; never read on from a broken position.
      reportBuffer_->Clear();
      // Released before SetLastErrorText takes lock_, as the two locks must not be nested.
      reportBuffer_->Unlock();
      SetLastErrorText("Broken report in the report buffer");
      LogError(logId_, debugName_ + ".GetReport: broken report (count " + std::to_string(n) + "), buffer cleared");
      return ZT_System_Err;
    }
    bytes.clear();
    if (n > 0) reportBuffer_->ReadAnsiString(bytes, static_cast<uint32_t>(8 * n));
    for (size_t p = 0; p + 8 <= bytes.size(); p += 8) values.push_back(GetDoubleLE(bytes.data() + p));
  }
  reportBuffer_->Unlock();
  if (!values.empty() && reportLog_) {
    std::string line = debugName_ + std::string(10, ' ');
    for (double v : values) line += fmt::format("{:>26}", FloatToStr(v));
    LogLine(logId_, line);
  }
  return ZT_No_Err;
}

void TQMX_BaseSensorDevice::SetSignalInfo(int32_t kind, TSensorSignalInfo info) {
  if (kind < 1 || kind > kSensorSignalKinds) return;
  std::lock_guard<std::mutex> g(lock_);
  signalInfo_[kind] = std::move(info);
  // Holds the highest kind set so far, not the number of calls: setting kind 3 alone makes it 3.
  signalKindCount_ = std::max(signalKindCount_, kind);
}

void TQMX_BaseSensorDevice::SetChannelKinds(std::initializer_list<int32_t> kinds) {
  std::lock_guard<std::mutex> g(lock_);
  int32_t n = 0;
  for (int32_t k : kinds) {
    if (n == kSensorChannels) break;
    // Raised before use, so the first kind lands in slot 1 and slot 0 stays unused. Kinds beyond
    // 24 channels are ignored.
    channelKind_[++n] = k;
  }
  maxChannels_ = n;
  channelCount_ = n;
}

void TQMX_BaseSensorDevice::SetTemperatureSignal(int32_t mantissa, int32_t exponent) {
  SetSignalInfo(1, TSensorSignalInfo{"Temperature", {}, 21.0, mantissa, exponent});
  // Fills in the unit left empty above and replaces the 21.0 if the program uses Fahrenheit. It
  // takes lock_ itself, so it has to follow SetSignalInfo and not run inside it.
  ApplyTemperatureUnit();
}

// Changes only the unit text and the graph centre; the scale stays, and reports already in the
// buffer are not converted.
void TQMX_BaseSensorDevice::ApplyTemperatureUnit() {
  const bool fahrenheit = ProgramTempUnit() != 0;
  std::lock_guard<std::mutex> g(lock_);
  signalInfo_[1].Unit = fahrenheit ? "\xC2\xB0" "F" : "\xC2\xB0" "C";
  signalInfo_[1].DefaultValue = fahrenheit ? 70.0 : 21.0;
}

// ---- Demo device -------------------------------------------------------------------

TQMX_DemoSensorDevice::TQMX_DemoSensorDevice() : TQMX_BaseSensorDevice("TQMX_DemoSensorDevice", sdkDemo) {
  SetTemperatureSignal(1, 0);
  // A scale of 2 and -1 means 2 x 10^-1 = 0.2 per division.
  SetSignalInfo(2, TSensorSignalInfo{"Humidity", "%", 50.0, 2, -1});
  SetSignalInfo(3, TSensorSignalInfo{"Voltage", "V", 11.0, 2, -1});
  // Channels 1 and 2 are voltages, 3 and 5 temperatures, 4 and 6 humidities. The switch in
  // GenerateData relies on this order, so the two have to change together.
  SetChannelKinds({3, 3, 1, 2, 1, 2});
  LogLine(LogId(), DebugName() + ".Created");
}

// Stops the polling thread while this class is still whole. In the base destructor it would be too
// late: Ramp and the random generator would be gone, and GenerateData could no longer be called.
TQMX_DemoSensorDevice::~TQMX_DemoSensorDevice() { BaseCloseConnection(); }

void TQMX_DemoSensorDevice::UpdateTemperatureUnit() { ApplyTemperatureUnit(); }

void TQMX_DemoSensorDevice::GenerateData() {
  LogLine(LogId(), DebugName() + ".GenerateData");
  const int32_t n = ChannelCount();  // one snapshot per poll
  const bool fahrenheit = ProgramTempUnit() == 1;
  std::vector<double> values(static_cast<size_t>(n));
  for (int32_t c = 1; c <= n; ++c) {
    const double r = uniform_(random_);
    double v = 0.0;
    switch (c) {
      case 1: v = 8.0 + r; break;
      case 2:
        Ramp += 0.5;
        v = Ramp;
        // Tested after the value was taken, so 20.5 is still reported and 0.5 follows: a cycle of
        // 41 polls. The ramp stands still while fewer than two channels are selected.
        if (Ramp > 20.0) Ramp = 0.0;
        break;
      case 3:
      case 5:
        v = 21.5 + r;
        // With r = 0.5 the 22.0 degrees Celsius become 22.0 * 1.8 + 32 = 71.6 degrees Fahrenheit.
        if (fahrenheit) v = v * 1.8 + 32.0;
        break;
      // Serves the humidity channels 4 and 6, with values from 45.5 up to 50.5.
      default: v = 45.5 + 5.0 * r; break;
    }
    values[static_cast<size_t>(c - 1)] = v;
  }
  WriteReport(values);
}

}  // namespace qmx
