// The reader thread of an ESP counter on a serial port and its frame reading.
#include <fmt/format.h>

#include <exception>

#include "base/circular_buffer.h"
#include "base/logger.h"
#include "base/report_frame.h"
#include "base/utils.h"
#include "protocol/esp_framing.h"
#include "transports/serial_device.h"

namespace qmx {

namespace {

thread_local TZT_SerialThread* tCurrent = nullptr;

constexpr uint32_t H = FrameHeaderSize;

std::string Hex5(uint32_t v) { return fmt::format("{:05X}", v & kRepeatAddrMask); }

const char* const kLostFramesText = "Read error on serial port. Frames lost";

// Bytes at the end of r that may begin the magic of the next frame.
size_t MagicPrefixAtEnd(const std::string& r) {
  for (size_t k = std::min<size_t>(EspFrameMagic.size() - 1, r.size()); k > 0; --k)
    if (r.compare(r.size() - k, k, EspFrameMagic.substr(0, k)) == 0) return k;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- thread

TZT_SerialThread* TZT_SerialThread::Current() { return tCurrent; }

TZT_SerialThread::TZT_SerialThread(TZT_SerialDevice& device) : LogId(device.LogId), Device(device) {
  thread_ = std::thread([this] { Execute(); });
}

TZT_SerialThread::~TZT_SerialThread() {
  Terminate();
  Join();
  LogLine(LogId, "ZT_SerialThread.Destroy");
}

void TZT_SerialThread::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TZT_SerialThread::Execute() {
  UseCrashStack();  // a stack overflow here still writes the crash lines
  tCurrent = this;
  { std::lock_guard<std::mutex> started(Device.lock_); }  // the device has stored this thread
  LogLine(LogId, "ZT_SerialThread.Execute started");
  try {
    while (!Terminated()) {
      SendNextCommand();
      if (!Terminated()) Device.ESPRead();
    }
  } catch (const std::exception& e) {
    LogException(LogId, "TZT_SerialThread.Execute failed -> terminate", e);
    // The port is given up and reopened with a new thread, which takes over
    // the commands still queued.
    if (!Device.Stopping()) {
      try {
        Device.StartRecovery("TZT_SerialThread.Execute", true);
      } catch (const std::exception& e2) {
        LogException(LogId, "TZT_SerialThread.Execute recovery failed", e2);
      }
    }
    Terminate();
  }
  LogLine(LogId, "ZT_SerialThread.Execute terminated");
  tCurrent = nullptr;
  finished_ = true;
}

void TZT_SerialThread::SendNextCommand() {
  std::string cmd;
  if (!Device.PeekCommand(cmd)) return;
  if (Device.GetDelayNextCmdTicks() != 0) {
    // Logged once per delayed command, not once per frame.
    if (!delayLogged_) LogError(LogId, "TZT_SerialThread.SendNextCommand: delay cmd");
    delayLogged_ = true;
    return;
  }
  delayLogged_ = false;
  if (cmd.empty()) {
    LogError(LogId, "TZT_SerialThread.SendNextCommand: cmd is empty");
    Device.PopCommand();
    return;
  }
  LogLine(LogId, "TZT_SerialThread.SendNextCommand: " + CommandLogHex(cmd));
  bool ok = false;
  try {
    ok = Device.SerialWrite(cmd);
  } catch (const std::exception& e) {
    Device.PopCommand();
    LogException(LogId, "TZT_SerialThread.SendNextCommand failed", e);
    throw;
  }
  // A write that gave up the port leaves its command for the next thread;
  // any other failure is reported through the device's error.
  if (ok || !Terminated()) Device.PopCommand();
}

// ---------------------------------------------------------------- frame reading

bool TZT_SerialDevice::FillFrame(std::string& r, uint32_t size, const char* failedLog, const char* errorLog) {
  if (r.size() >= size) return true;
  bool failed = false;
  const std::string got = SerialReadAnsi(uint32_t(size - r.size()), failed);
  r += got;
  if (r.size() >= size) return true;
  if (got.empty() && !failed) {
    LogError(LogId, std::string(failedLog) + StringToHex(r));
    // A partly read frame after good ones is lost: the counter is asked to
    // resend from the last stored position, as after any interruption.
    const bool partial = !r.empty() && synced_ && !Stopping();
    r.clear();
    if (partial) {
      bool recovering = false;
      {
        std::lock_guard<std::mutex> lock(lock_);
        recovering = recoverNeeded_;
      }
      if (!recovering) StartRecovery("TZT_SerialDevice.ESPRead", false);
    }
    return false;
  }
  if (failed) {
    LogError(LogId, std::string(errorLog) + lastReadError_);
  }
  return false;  // the partial frame is kept for the next read
}

void TZT_SerialDevice::ReportLostFrames(const std::string& why, uint64_t count) {
  lostFrames_ += count;
  LogError(LogId, fmt::format("{}.ESPRead {}: {} frame(s) lost, {} in all", Name, why, count, lostFrames_.load()));
  synced_ = false;
  if (lossReported_) return;
  lossReported_ = true;
  StoreFrame(EspFramesLostFrame(kLostFramesText));
}

void TZT_SerialDevice::StoreFrame(const std::string& bytes) {
  if (!ReceiveBuffer->WriteAnsiStringAll(bytes)) {
    const std::string text = "SerialDevice: Receive buffer overflow, buffer cleared";
    LogError(LogId, text);
    SetDeviceError(ZT_Err_ReceiveBufferOverflow, 0, text);
    ReceiveBuffer->Clear();
    ReceiveBuffer->WriteAnsiStringAll(bytes);
  }
}

void TZT_SerialDevice::ESPRead() {
  std::string& r = remainingData_;
  const bool lowLevel = LowLevelLog.load();
  static const char* const kHeaderFailed = "TZT_SerialDevice.ESPRead Header failed, FremainingData=";
  static const char* const kHeaderError = "TZT_SerialDevice.ESPRead Header ZT_System_Err ";

  // 1. header
  if (!FillFrame(r, H, kHeaderFailed, kHeaderError)) return;

  // 2. magic and a possible value count; anything else is a lost frame boundary
  TTransmitReport frame;
  for (;;) {
    size_t pos = std::string::npos;
    bool badCount = false;
    if (HasFrameMagic(r)) {
      if (ReadFrameFromString(frame, r, true)) break;
      badCount = true;
      LogError(LogId, fmt::format("{}.ESPRead: TransmitReport invalid value count {} in {}", Name, uint8_t(r[5]),
                                  StringToHex(r.substr(0, H))));
      pos = r.find(EspFrameMagic, 1);
    } else {
      LogError(LogId, Name + ".ESPRead: TransmitReport Magic missing" + " found=" + FrameMagicText(r) + "=0x" +
                          StringToHex(r.substr(0, 4)) + " expected=" + std::string(EspFrameMagic));
      pos = r.find(EspFrameMagic);
    }
    // A header that cannot be one loses data; other bytes between whole
    // frames are only logged (a cut frame shows as a failed check sum).
    const bool lost = badCount;
    if (pos == std::string::npos) {
      LogError(LogId, Name + ".ESPRead: TransmitReport no Magic found in " + StringToHex(r));
      r.erase(0, r.size() - MagicPrefixAtEnd(r));
      if (lost) ReportLostFrames("frame boundary lost", 1);
      return;
    }
    LogLine(LogId, fmt::format("{}.ESPRead: TransmitReport Magic on pos={}", Name, pos + 1));
    r.erase(0, pos);
    if (lost) ReportLostFrames("frame boundary lost", 1);
    if (!FillFrame(r, H, kHeaderFailed, kHeaderError)) return;
  }

  // 3. values
  if (lowLevel) LogLine(LogId, Name + ".ESPRead Header: " + FrameHeaderText(frame));
  const uint32_t size = FrameSize(frame);
  if (r.size() < size) {
    const size_t before = r.size();
    if (!FillFrame(r, size, "TZT_SerialDevice.ESPRead Values failed, FremainingData=",
                   "TZT_SerialDevice.ESPRead Values ZT_System_Err ")) {
      if (r.empty() && before > 0) {
        std::lock_guard<std::mutex> lock(lock_);
        if (recoverNeeded_ && resumeCmdSent_ && FrameBufferPtr(frame) == repeatAddr_) {
          LogError(LogId, Name + ".ESPRead: BufferPtr=RepeatAddr" + " -> repeat resumption address");
          resumeCmdSent_ = false;
        }
      }
      return;
    }
  }
  const std::string bytes = r.substr(0, size);
  r.erase(0, size);
  ReadFrameFromString(frame, bytes, false);

  // 4. the complete frame
  {
    std::lock_guard<std::mutex> lock(lock_);
    ignoreEmptyReport_ = false;
  }
  // A failed check sum makes every field doubtful: the frame is not used.
  const std::string sumError = CheckFrameSum(frame);
  if (!sumError.empty()) {
    LogError(LogId, Name + ".ESPRead CheckSum failed " + sumError + ", frame dropped: " + StringToHex(bytes));
    if (!IsDebugFrame(frame)) ReportLostFrames("check sum error", 1);
    // A cut frame may hold the start of the next one: the search for a
    // magic goes on behind this one's.
    synced_ = false;
    r.insert(0, bytes, 1);
    return;
  }

  if (IsToolsFrame(frame)) {
    if (lowLevel) LogLine(LogId, "Tools: tReport=" + FrameValuesText(frame));
    const std::string text = FramePayloadText(frame);
    if (lowLevel)
      LogLine(LogId, fmt::format("{}.ESPRead ToolsData Received({}->{}): {}", Name, FramePayloadSize(frame),
                                 text.size(), StringToHex(text)));
    if (!text.empty() && !ToolsBuffer->WriteAnsiStringAll(text))
      LogError(LogId, Name + ".ESPRead ToolsData dropped, tools buffer full");
    synced_ = true;
    return;
  }
  if (IsDebugFrame(frame)) {
    if (lowLevel) LogLine(LogId, "Debug:       tReport=" + FrameValuesText(frame));
    synced_ = true;
    return;
  }
  if (IsBufferClearedFrame(frame)) {
    ReceiveBuffer->Clear();
    LogLine(LogId, Name + ".ESPRead: TransmitReport BufferCleared");
    ReceiveBuffer->SetReceivedDataIgnored();
    synced_ = true;
    return;
  }

  // a. user id
  const uint32_t userId = FrameUserID(frame);
  if (userId > 4) {
    LogError(LogId, fmt::format("{}.ESPRead: TransmitReport invalid userId=0x{:02X}", Name, userId));
  } else if (userId != threadUserId_) {
    threadUserId_ = uint8_t(userId);
    LogLine(LogId, fmt::format("{}.ESPRead: Device-UserID={}", Name, userId));
    std::lock_guard<std::mutex> lock(lock_);
    pendingUserId_ = int32_t(userId);
  }

  // b. position in the counter's report memory
  const uint32_t bufferPtr = FrameBufferPtr(frame);
  const uint32_t next = FrameNextBufferPtr(frame) & kRepeatAddrMask;
  bool recovered = false;
  {
    std::unique_lock<std::mutex> lock(lock_);
    if (!recoverNeeded_) {
      repeatAddr_ = next;
    } else {
      LogLine(LogId, fmt::format("{}.ESPRead: BufferPtr={} RepeatAddr={}", Name, Hex5(bufferPtr), Hex5(repeatAddr_)));
      // Nothing stored yet: the first frame is where the data begin.
      if (!repeatKnown_) repeatAddr_ = bufferPtr;
      if (bufferPtr != repeatAddr_) {
        bool sentNow = false;
        if (!resumeCmdSent_) {
          const uint32_t addr = repeatAddr_;
          LogLine(LogId, Name + ".ESPRead: set resumption address " + Hex5(addr));
          lock.unlock();
          std::string cmd("\x04s", 2);
          AppendBE32(cmd, addr);
          const bool queued = DeviceWrite(cmd);
          lock.lock();
          resumeCmdSent_ = queued;
          sentNow = queued;
        }
        LogLine(LogId, fmt::format("{}.ESPRead: ignore report({}): {}", Name, size, StringToHex(bytes)));
        if (!sentNow && repeatAddr_ < bufferPtr) {
          LogError(LogId, Name + ".ESPRead: BufferPtr > RepeatAddr" + " -> repeat resumption address");
          resumeCmdSent_ = false;
        }
        return;
      }
      LogLine(LogId, Name + ".ESPRead: resumption address reached");
      recoverNeeded_ = false;
      resumeCmdSent_ = false;
      repeatAddr_ = next;
      ignoreEmptyReport_ = true;
      recovered = true;
    }
    repeatKnown_ = true;
    RepeatAddress = int32_t(repeatAddr_);
  }
  if (recovered) ResetErrorDataTransferInterrupted();

  // d. store
  StoreFrame(bytes);
  WriteBinaryData(bytes);
  ++framesStored_;
  synced_ = true;
  lossReported_ = false;
  if (lowLevel) LogLine(LogId, fmt::format("{}.ESPRead Received({}): {}", Name, size, StringToHex(bytes)));
}

}  // namespace qmx
