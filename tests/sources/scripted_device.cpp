/*
 * Feeds prepared read outcomes to a report reader and records what is written, with no hardware
 * behind it. The device holds the queue, but ScriptedGetReport takes from it, so a
 * TScriptedRoutine must be alive for scripted outcomes to be read.
 */
#include "sources/scripted_device.h"

#include <stdexcept>

namespace qmx {

namespace {

ZT_Result ScriptedGetReport(TZT_ReportDevice& reader, std::string& report) {
  report.clear();
  auto* dev = dynamic_cast<TScriptedDevice*>(reader.FDevice);
  // A reader on another kind of device gets an empty report without error.
  if (dev == nullptr) return ZT_No_Err;
  if (dev->OnRead) dev->OnRead();
  // Throwing here leaves the queued outcome in place for a later read and skips the command turn.
  if (dev->ThrowOnRead) throw std::runtime_error("scripted read failure");
  ZT_Result r = ZT_No_Err;
  if (!dev->Outcomes.empty()) {
    r = dev->Outcomes.front().first;
    report = dev->Outcomes.front().second;
    dev->Outcomes.pop_front();
  }
  // Runs even when the queue is empty or the outcome is an error.
  reader.CommandTurn();
  return r;
}

}  // namespace

TScriptedDevice::TScriptedDevice(TZT_DeviceType type, int32_t logId, int32_t sourceIndex)
    : TZT_BaseDevice(logId, sourceIndex, nullptr, false) {
  DeviceType = type;
  PortName = "scripted";
}

bool TScriptedDevice::CheckDeviceClosed() {
  if (IsOpen) return false;
  ErrorCode = ZT_DeviceNotConnected;
  ErrorText = "device closed";
  return true;
}

bool TScriptedDevice::ClosePort() {
  // The hook still sees the old IsOpen and CloseCount.
  if (OnClose) OnClose();
  ++CloseCount;
  IsOpen = false;
  return true;
}

bool TScriptedDevice::OpenPort(std::string& errorText) {
  ++OpenCount;
  if (OpenFails) {
    ErrorCode = ZT_DeviceNotConnected;
    ErrorText = OpenError;
    errorText = OpenError;
    return false;
  }
  errorText.clear();
  IsOpen = true;
  return true;
}

bool TScriptedDevice::DeviceWrite(const std::string& bytes) {
  // A refused write leaves no record.
  if (OnWrite && !OnWrite(bytes)) return false;
  Writes.push_back(bytes);
  WriteThreads.push_back(std::this_thread::get_id());
  return true;
}

bool TScriptedDevice::IsSameDevice(const TZT_BaseDevice* other) const {
  return other != nullptr && other->DeviceType == DeviceType && other->PortName == PortName;
}

void TScriptedDevice::Script(ZT_Result result, std::string report) { Outcomes.emplace_back(result, std::move(report)); }

TScriptedRoutine::TScriptedRoutine(TZT_ReportRoutine which)
    : which_(which), old_(GetRegisteredReportRoutine(which)) {
  RegisterReportRoutine(which, &ScriptedGetReport);
}

// Nested instances for one routine must end in reverse order, or a stale routine is put back.
TScriptedRoutine::~TScriptedRoutine() { RegisterReportRoutine(which_, old_); }

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  // Keeps the low eight bits, zero bytes included: 0x185 becomes 0x85.
  for (int v : values) s.push_back(char(uint8_t(v)));
  return s;
}

}  // namespace qmx
