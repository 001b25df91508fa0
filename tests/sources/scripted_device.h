#pragma once
// A device connection of the source tests: its reading routine hands out
// prepared results one per request, and every command written is recorded.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/base_device.h"
#include "protocol/report_device.h"

namespace qmx {

class TScriptedDevice : public TZT_BaseDevice {
 public:
  explicit TScriptedDevice(TZT_DeviceType type = ZT_CDC, int32_t logId = -1, int32_t sourceIndex = 0);

  std::string ClassName() const override { return "TScriptedDevice"; }
  bool CheckDeviceClosed() override;
  bool ClosePort() override;
  bool OpenPort(std::string& errorText) override;
  bool DeviceWrite(const std::string& bytes) override;
  // Same kind and port name.
  bool IsSameDevice(const TZT_BaseDevice* other) const override;

  // Queues the outcome of one report request.
  void Script(ZT_Result result, std::string report);
  void Script(std::string report) { Script(ZT_No_Err, std::move(report)); }

  std::deque<std::pair<ZT_Result, std::string>> Outcomes;
  std::vector<std::string> Writes;
  // The thread of each write.
  std::vector<std::thread::id> WriteThreads;
  // Runs at every write before it is recorded; false fails the write (set
  // ErrorCode and ErrorText there).
  std::function<bool(const std::string&)> OnWrite;
  bool OpenFails = false;
  std::string OpenError = "port busy";
  bool ThrowOnRead = false;
  // Runs at the start of every read (e.g. to hold the reading thread).
  std::function<void()> OnRead;
  // Runs at every close.
  std::function<void()> OnClose;
  // Expires when the device is destroyed.
  std::shared_ptr<int> Alive = std::make_shared<int>(0);
  int OpenCount = 0;
  int CloseCount = 0;
};

// Makes the scripted reading routine the one of `which` until destroyed.
class TScriptedRoutine {
 public:
  explicit TScriptedRoutine(TZT_ReportRoutine which);
  ~TScriptedRoutine();
  TScriptedRoutine(const TScriptedRoutine&) = delete;
  TScriptedRoutine& operator=(const TScriptedRoutine&) = delete;

 private:
  TZT_ReportRoutine which_;
  TZT_GetReportFunc old_;
};

std::string Bytes(std::initializer_list<int> values);

}  // namespace qmx
