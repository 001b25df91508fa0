/*
 * Imitates a transport in memory: Feed and FeedTools fill the base class's buffers for the reader,
 * while DeviceWrite either uses up one armed failure or records the bytes and runs OnWrite. That
 * hook may feed an answer before the write returns.
 */
#include "protocol/fake_device.h"

#include "base/circular_buffer.h"

namespace qmx {

TFakeDevice::TFakeDevice(TZT_DeviceType type, bool open, int32_t logId, int32_t sourceIndex)
    : TZT_BaseDevice(logId, sourceIndex, nullptr, true) {
  DeviceType = type;
  IsOpen = open;
}

bool TFakeDevice::CheckDeviceClosed() {
  if (IsOpen) return false;
  // An error that is already pending is kept, so the closed port does not hide the first cause.
  if (ErrorCode == ZT_No_Err) {
    ErrorCode = ZT_DeviceNotConnected;
    ErrorText = "device closed";
  }
  return true;
}

bool TFakeDevice::ClosePort() {
  ++CloseCount;
  IsOpen = false;
  return true;
}

bool TFakeDevice::OpenPort(std::string& errorText) {
  ++OpenCount;
  IsOpen = true;
  errorText.clear();
  return true;
}

bool TFakeDevice::DeviceWrite(const std::string& bytes) {
  if (failWrites_ > 0) {
    --failWrites_;
    ++FailedWrites;
    if (failCode_ != ZT_No_Err) SetError(failCode_, failText_);
    return false;
  }
  // Recorded before the hook runs, so OnWrite finds its own command at the end of Writes.
  Writes.push_back(bytes);
  if (OnWrite) OnWrite(bytes);
  return true;
}

bool TFakeDevice::Feed(std::string_view bytes) { return ReceiveBuffer->WriteAnsiStringAll(bytes); }

bool TFakeDevice::FeedTools(std::string_view bytes) { return ToolsBuffer->WriteAnsiStringAll(bytes); }

void TFakeDevice::FailWrites(int n, ZT_Result code, std::string text) {
  failWrites_ = n;
  failCode_ = code;
  failText_ = std::move(text);
}

void TFakeDevice::SetError(ZT_Result code, std::string text) {
  ErrorCode = code;
  ErrorText = std::move(text);
}

std::string FakeBytes(std::initializer_list<int> values) {
  std::string s;
  // The low eight bits are kept: 0x12C would give the byte 0x2C.
  for (int v : values) s += char(uint8_t(v));
  return s;
}

}  // namespace qmx
