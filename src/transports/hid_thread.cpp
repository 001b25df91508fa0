/*
 * Carries reports between a counter and its receive buffer on one thread. Callers queue output
 * reports in PendingOutput and open a gate; each turn sends at most one of them and then reads one
 * input report. A failed read parks the thread until the gate opens again. Once a command has set
 * the ignore flag, incoming data is dropped until an all-zero payload arrives.
 */
#include "transports/hid_thread.h"

#include <fmt/format.h>

#include <chrono>

#include "base/circular_buffer.h"
#include "base/logger.h"
#include "base/utils.h"
#include "transports/usb_device.h"

namespace qmx {

THIDThread::THIDThread(TZT_UsbDevice& owner, TReadFunc read, TWriteFunc write, uint32_t outReportSize)
    : Owner(owner), LogId(owner.LogId), Read(std::move(read)), Write(std::move(write)), OutReportSize(outReportSize) {
  thread_ = TStackThread(kReaderThreadStackSize, [this] { Execute(); });
}

THIDThread::~THIDThread() { Stop(0); }

bool THIDThread::WriteCommand(const std::string& command) {
  LogLine(LogId, "### HIDThread.WriteCommand " + CommandLogHex(command));
  // Padding to a fixed size lets the thread cut the queue into whole reports: two commands with
  // 64-byte reports make 128 bytes.
  std::string report(1, char(uint8_t(command.size())));
  report += command.substr(0, OutReportSize - 1);
  report.resize(OutReportSize, '\0');
  {
    std::lock_guard<std::mutex> lock(Lock);
    PendingOutput += report;
  }
  Resume();
  return true;
}

int32_t THIDThread::PendingReports() {
  std::lock_guard<std::mutex> lock(Lock);
  return OutReportSize == 0 ? 0 : int32_t(PendingOutput.size() / OutReportSize);
}

void THIDThread::Resume() {
  std::lock_guard<std::mutex> lock(gateLock_);
  // The open gate is remembered, so a call made before the thread reaches WaitGate is not lost;
  // several calls count as one.
  gateOpen_ = true;
  parked_ = false;
  gate_.notify_all();
}

void THIDThread::Terminate() {
  terminated_ = true;
  Resume();
}

bool THIDThread::Stop(uint32_t waitMs) {
  Terminate();
  // Every read of the thread is bounded, so the join below is too.
  for (uint32_t waited = 0; waited < waitMs && !finished_; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Read before the join, which would make it true in every case.
  const bool done = finished_.load();
  // A thread cannot join itself, so a call from within it only sets the flags.
  if (thread_.joinable() && !thread_.IsCurrent()) thread_.join();
  return done;
}

bool THIDThread::WaitGate() {
  std::unique_lock<std::mutex> lock(gateLock_);
  if (!gateOpen_) parked_ = true;
  while (!gateOpen_ && !terminated_) gate_.wait_for(lock, std::chrono::milliseconds(100));
  gateOpen_ = false;
  parked_ = false;
  return !terminated_;
}

void THIDThread::Execute() {
  try {
    if (WaitGate()) {
      while (!terminated_) {
        ++turns_;
        {
          std::lock_guard<std::mutex> lock(Lock);
          if (PendingOutput.size() >= OutReportSize && OutReportSize > 0) {
            LogLine(LogId, "### HIDThread: zuerst Kommando senden ###");
            const std::string report = PendingOutput.substr(0, OutReportSize);
            // A report leaves the queue only once it was written; a failed one is tried again in a
            // later turn.
            if (Write(report)) {
              PendingOutput.erase(0, OutReportSize);
              const uint8_t c = report.size() > 1 ? uint8_t(report[1]) : 0;
              if ((c & 0x80) != 0 && c != 0x85) {
                IgnoreDataUntilStreamInterrupted = true;
                LogLine(LogId, "### HIDThread: IgnoreDataUntilStreamInterrupted ###");
                Owner.ReceiveBuffer->Clear();
              }
            }
          }
        }
        std::string report;
        if (!Read(report)) {
          if (terminated_) break;
          LogLine(LogId, "################### HIDThread.Suspend ####################");
          // After waking, the loop starts over, so the command that opened the gate is sent before
          // the next read.
          if (!WaitGate()) break;
          continue;
        }
        // The length byte is capped at what arrived: a 64-byte report claiming 200 yields 63
        // bytes.
        const size_t len = report.empty() ? 0 : std::min<size_t>(uint8_t(report[0]), report.size() - 1);
        const std::string payload = report.substr(report.empty() ? 0 : 1, len);
        // True for an empty payload as well as for one of zero bytes only.
        if (payload.find_first_not_of('\0') == std::string::npos) {
          Owner.ReceiveBuffer->Clear();
          LogLine(LogId,
                  "################### HIDThread: Null-String empfangen -> Empfangspuffer gelöscht "
                  "#####################");
          if (IgnoreDataUntilStreamInterrupted)
            LogLine(LogId, "################### HIDThread: Reset IgnoreDataUntilStreamInterrupted");
          IgnoreDataUntilStreamInterrupted = false;
        } else if (IgnoreDataUntilStreamInterrupted) {
          LogLine(LogId, fmt::format("################### HIDThread: IgnoreDataUntilStreamInterrupted ({}): {}",
                                     payload.size(), StringToHex(payload)));
          Owner.ReceiveBuffer->SetReceivedDataIgnored();
        } else {
          std::lock_guard<std::mutex> lock(Lock);
          // On overflow the older bytes give way to the new payload.
          if (!Owner.ReceiveBuffer->WriteAnsiStringAll(payload)) {
            Owner.ReceiveBuffer->Clear();
            LogError(LogId, "################### HIDThread: Buffer overflow -> Buffer cleared");
            Owner.ReceiveBuffer->WriteAnsiStringAll(payload);
          }
          if (Owner.LowLevelLog)
            LogLine(LogId, fmt::format("####   HIDThread: read({})={}", payload.size(), StringToHex(payload)));
        }
      }
    }
    LogLine(LogId, "################### HIDThread.Terminated ####################");
    std::lock_guard<std::mutex> lock(Lock);
    // One report still queued at the stop goes out here; further ones are not sent.
    if (PendingOutput.size() >= OutReportSize && OutReportSize > 0) {
      LogLine(LogId, "################### HIDThread Abschluss-Kdo ####################");
      if (Write(PendingOutput.substr(0, OutReportSize))) PendingOutput.erase(0, OutReportSize);
    }
  } catch (const std::exception& e) {
    LogException(LogId, "THIDThread.Execute failed", e);
  }
  // Reached after a caught exception too, so Stop does not wait out its full time for a thread
  // that has ended.
  parked_ = true;
  finished_ = true;
}

}  // namespace qmx
