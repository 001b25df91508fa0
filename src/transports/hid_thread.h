#pragma once
// The report thread of one HID counter outside tools context: writes one
// pending output report, then reads one input report and delivers its
// payload to the device's receive buffer. When a read brings no valid report
// the thread parks at a gate; the next command opens it, stop wakes it.
//
// Lock order: Lock, then the device's ring buffer locks, then the loggers.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "transports/stack_thread.h"

namespace qmx {

class TZT_UsbDevice;

class THIDThread {
 public:
  using TReadFunc = std::function<bool(std::string& report)>;
  using TWriteFunc = std::function<bool(const std::string& chunk)>;

  // Starts parked; the first WriteCommand sets it running.
  THIDThread(TZT_UsbDevice& owner, TReadFunc read, TWriteFunc write, uint32_t outReportSize);
  ~THIDThread();
  THIDThread(const THIDThread&) = delete;
  THIDThread& operator=(const THIDThread&) = delete;

  // Queues one output report (length byte, command, zero bytes) and opens the gate.
  bool WriteCommand(const std::string& command);
  int32_t PendingReports();
  // Parked after a failed read (or not started yet).
  bool Suspended() const { return parked_.load(); }
  // Opens the gate without a command.
  void Resume();
  void Terminate();
  // Terminates, opens the gate and joins; true when the thread had finished
  // within waitMs (it is joined in any case: every read it makes is bounded).
  bool Stop(uint32_t waitMs);
  bool Finished() const { return finished_.load(); }
  // Steps run so far (tests wait on them).
  uint64_t Turns() const { return turns_.load(); }
  size_t StackSize() const { return thread_.StackSize(); }

 private:
  void Execute();
  // Waits at the gate; false when terminated.
  bool WaitGate();

  TZT_UsbDevice& Owner;
  const int32_t LogId;
  TReadFunc Read;
  TWriteFunc Write;
  const uint32_t OutReportSize;
  std::string PendingOutput;
  // Guards PendingOutput and the delivery into the receive buffer.
  std::mutex Lock;
  std::mutex gateLock_;
  std::condition_variable gate_;
  bool gateOpen_ = false;
  std::atomic<bool> parked_{true};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<uint64_t> turns_{0};
  bool IgnoreDataUntilStreamInterrupted = false;
  TStackThread thread_;
};

}  // namespace qmx
