#pragma once
// A device connection of the tests' own: holds prepared bytes in its receive
// and tools buffers and records every command written to it.
#include <atomic>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/base_device.h"

namespace qmx {

class TFakeDevice : public TZT_BaseDevice {
 public:
  // Opened at once unless open is false; logId -1 logs nowhere.
  explicit TFakeDevice(TZT_DeviceType type = ZT_CDC, bool open = true, int32_t logId = -1,
                       int32_t sourceIndex = 0);

  std::string ClassName() const override { return "TFakeDevice"; }
  // Closed: ZT_DeviceNotConnected with "device closed".
  bool CheckDeviceClosed() override;
  bool ClosePort() override;
  bool OpenPort(std::string& errorText) override;
  // Records the bytes; fails while failures are armed (see FailWrites).
  bool DeviceWrite(const std::string& bytes) override;
  // True while Recovering is set, as while a transport recovers on its own thread.
  bool RecoveryRunning() const override { return Recovering.load(); }

  // Appends bytes to the receive buffer / tools buffer.
  bool Feed(std::string_view bytes);
  bool FeedTools(std::string_view bytes);
  // The next n writes fail; code ZT_No_Err fails without an error code.
  void FailWrites(int n, ZT_Result code = ZT_WriteError, std::string text = "write failed");
  // Sets a pending device error as a transport would.
  void SetError(ZT_Result code, std::string text);

  std::vector<std::string> Writes;  // every successful write, oldest first
  int FailedWrites = 0;             // writes refused so far
  int OpenCount = 0;
  int CloseCount = 0;
  std::atomic<bool> Recovering{false};
  // Runs after each successful write (e.g. to prepare the counter's answer).
  std::function<void(const std::string&)> OnWrite;

 private:
  int failWrites_ = 0;
  ZT_Result failCode_ = ZT_WriteError;
  std::string failText_;
};

// Bytes from a list of values, e.g. FakeBytes({0x70, 0x16, 0x00}).
std::string FakeBytes(std::initializer_list<int> values);

}  // namespace qmx
