#pragma once
// The built-in simulated counter: a device connection whose thread writes
// simulated reports into the receive buffer at the pace of the gate
// interval, and whose commands are parsed by TZT_CommandInterpreter.
//
// Report format in the receive buffer (values little-endian doubles, words
// big-endian):
//   measurement: FB FB FB FB, header word (2), n, n values of 8 bytes
//   message:     FB FB FB FC, report code (2), m, body of m bytes
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "protocol/base_device.h"
#include "transports/command_interpreter.h"

namespace qmx {

class TZT_Event;
class TZT_SimulDevice;

inline constexpr size_t kSimulMemorySize = 640;
inline constexpr int32_t kSimulChannels = 24;
inline constexpr uint8_t kSimulMarker = 0xFB;
inline constexpr uint8_t kSimulMessageMarker = 0xFC;
inline constexpr const char* kSimulVersionText = "VERSION Simulator: 3.0 221214";
inline constexpr const char* kSimulResyncText = "Measurement re-synchronized";

class TSimulPacer;

// Generates the reports of one simulator at the pace of its gate interval.
// Runs from its creation; the destructor stops it and waits for its end.
// On the clock, the cycles of all simulators run in one shared thread, on a
// common 1 ms grid of the monotonic clock; with manual pace, in its own.
class TZT_SimulThread {
 public:
  // manualPace (tests): a cycle starts only when StepCycles allows it,
  // instead of after WaitMs of the monotonic clock.
  TZT_SimulThread(TZT_SimulDevice& device, int32_t gateMs, bool manualPace = false);
  ~TZT_SimulThread();
  TZT_SimulThread(const TZT_SimulThread&) = delete;
  TZT_SimulThread& operator=(const TZT_SimulThread&) = delete;

  // Tells the thread to end and wakes its wait.
  void Terminate();
  // New gate interval: restarts both pace counters and the current cycle.
  void SetWaitMs(int32_t ms);
  // Manual pace only: lets n more cycles run and waits until they have run.
  // False without manual pace or when the thread ends first.
  bool StepCycles(uint32_t n);

  int32_t GetGateMs() const;
  int32_t GetWaitMs() const;
  int32_t GetDataPerTimestamp() const;
  int32_t GetTimestampPerData() const;

 private:
  friend class TSimulPacer;

  // Manual pace: the thread of its own.
  void Execute();
  // Waits for the next permitted cycle; false when told to terminate.
  bool WaitCycle();
  // On the clock: whether a cycle is due at now (and its deadline is moved
  // on); next is the deadline after it.
  bool TakeDue(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point& next);
  void RunCycle();
  // RunCycle with its failures logged.
  void RunCycleCaught();
  void SetWaitMsLocked(int32_t ms);

  TZT_SimulDevice& Device;
  const bool manualPace_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable cycleDone_;
  bool terminated_ = false;
  int32_t GateMs = 1000;
  int32_t WaitMs = 1000;
  int32_t DataPerTimestamp = 0;
  int32_t TimestampPerData = 1;
  bool FirstTimestamp = true;
  int32_t DataCount = 0;
  int32_t TimestampCount = 0;
  std::chrono::steady_clock::time_point next_;
  uint64_t permits_ = 0;
  uint64_t cyclesRun_ = 0;
  std::thread thread_;
};

// Nominal frequency (Hz) and standard deviation of the noise of one channel.
struct TSimulChannel {
  double Freq = 10'000'000.0;
  double Deviation = 0.001;
};

class TZT_SimulDevice : public TZT_BaseDevice {
 public:
  TZT_SimulDevice(int32_t logId, int32_t sourceIndex, TZT_Event* event, bool resetEventOnEmpty);
  ~TZT_SimulDevice() override;

  std::string ClassName() const override { return "TZT_SimulDevice"; }
  bool CheckDeviceClosed() override;
  bool ClosePort() override;
  bool OpenPort(std::string& errorText) override;
  bool DeviceWrite(const std::string& command) override;

  // Report generation; called by the thread.
  void GenerateData();
  void GenerateWIO();
  void GenerateTimeStamp();

  // Current settings.
  int32_t GetChannelCount() const;
  uint8_t GetMode() const;
  uint8_t GetRateIndex() const;
  int32_t GetGateMs() const;
  uint8_t GetScrambler() const;
  int32_t GetTimeStampCount() const;
  // Measurement reports lost to receive buffer overflows, and the number
  // of overflows (each clears the whole buffer and queues one 7F23 report
  // that carries the number of measurement reports it lost, those of the
  // 7F23 reports it cleared unread included).
  uint64_t LostReports() const { return lostReports_.load(); }
  uint64_t Overflows() const { return overflows_.load(); }
  // Measurement reports in a run of simulator reports; unreadLost (when
  // given) gets the counts of the 7F23 reports among them.
  static uint64_t CountMeasurementReports(std::string_view bytes, uint64_t* unreadLost = nullptr);

  // Seeds the noise generator (tests; otherwise seeded at random).
  void SetNoiseSeed(uint64_t seed);
  // Signal of channel 1 to 24; other channels are ignored.
  void SetChannelSignal(int32_t channel, double freq, double deviation);
  // Tests: the thread of the next OpenPort runs cycles only on StepCycles.
  void SetManualPace(bool on) { manualPace_ = on; }
  // Off: the overflow report says nothing of the reports lost, as the
  // real transports' (tests; on otherwise).
  void SetOverflowCount(bool on) { overflowCount_ = on; }
  // Off: the time stamps are counted but not sent (tests; on otherwise).
  void SetTimeStamps(bool on) { timeStamps_ = on; }
  // Manual pace: runs n cycles of the open simulator; false when closed.
  bool StepCycles(uint32_t n);

  // Process-wide: serial number of the last simulator created.
  static uint32_t SimulatorCount();
  // Process-wide simulated memory (shared by all simulators).
  static std::string ReadSimulMemory(uint32_t offset, uint32_t length);

 private:
  void BuildSimulatorReports();
  // On a full receive buffer clears it and writes the overflow report and
  // this one; false only when the report does not fit at all.
  bool WriteReport(const std::string& report, const char* what);
  void GenerateWIOLocked();
  void GenerateTimeStampLocked();
  void ResetPhases();

  // Guards the settings, templates, pending flags, the noise generator and
  // the thread pointer; taken by report generation and by DeviceWrite.
  mutable std::mutex genLock_;
  std::unique_ptr<TZT_CommandInterpreter> Interpreter;
  std::array<TSimulChannel, kSimulChannels> Channels{};
  std::array<double, kSimulChannels> Phase{};
  std::array<uint64_t, kSimulChannels> PhaseSteps{};
  std::unique_ptr<TZT_SimulThread> SimulThread;
  int32_t ChannelCount = 4;
  uint8_t Mode = 0;
  uint8_t RateIndex = 9;
  int32_t GateMs = 1000;
  uint8_t Scrambler = 0;
  std::string measurementTemplate_;
  std::string wioTemplate_;
  uint32_t WIOState = 0xFFFFFFFF;
  int32_t WIOCount = 0;
  std::string versionTemplate_;
  std::string resyncTemplate_;
  std::string headerTemplate_;
  std::string template7901_;
  std::string template7902_;
  bool Pending7901 = false;
  uint16_t PendingBlocks = 0;
  bool SendHeader = false;
  std::string timeStampTemplate_;
  int32_t TimeStampCount = 0;
  // 7F23 "buffer cleared after overflow" with the number of measurement
  // reports lost, big-endian.
  std::string overflowTemplate_;

  std::mt19937_64 noiseEngine_;
  std::normal_distribution<double> normal_{0.0, 1.0};
  std::atomic<bool> manualPace_{false};
  std::atomic<bool> overflowCount_{true};
  std::atomic<bool> timeStamps_{true};
  std::atomic<uint64_t> lostReports_{0};
  std::atomic<uint64_t> overflows_{0};
  // IsOpen for readers that do not take genLock_.
  std::atomic<bool> open_{false};
  // Storage of the low-level log line of a written report.
  std::string logLine_;
};

// How often a simulator's thread fell so far behind its pace that it
// started afresh, leaving out the reports of the time it lost.
uint64_t SimulPaceRestarts();

// Creates a closed simulator for a source and makes sure the report reader
// can read it (installs the simulator's reading routine).
std::unique_ptr<TZT_SimulDevice> CreateSimulDevice(int32_t logId, int32_t sourceIndex, TZT_Event* event,
                                                   bool resetEventOnEmpty);

}  // namespace qmx
