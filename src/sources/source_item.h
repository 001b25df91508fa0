#pragma once
// One data source: a counter, recorded file, remote data server or the
// simulator, reached through one device connection. The item parses its
// open string and opens the connection, checks and sends commands, polls one
// report line per request, and writes its debug log, data files and local
// TCP data feed.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/append_file_writer.h"
#include "base/result_codes.h"
#include "base/utils.h"
#include "dataserver/tcp_server.h"
#include "protocol/base_device.h"
#include "protocol/decoder_state.h"
#include "protocol/report_device.h"
#include "sources/source_worker.h"

namespace qmx {

class TZT_Event;
class TGetReportItem;

// How long a caller off the window thread waits for the loggers' writer to
// have opened a source's debug log (or made its output folder's exception
// folder) before the answer.
inline constexpr int64_t kDebugLogAnswerWaitMs = 3000;

// Version text of the source API.
inline constexpr std::string_view kSourceApiVersion = "20.0.0 23-09-06";

// Per-second check tables, indexed by the gate-interval index.
inline constexpr int32_t PeriodTable100ms[7] = {100, 50, 20, 10, 5, 2, 1};
inline constexpr int32_t TimestampsPer100msData[14] = {0, 0, 0, 0, 0, 0, 0, 2, 5, 10, 20, 50, 100, 200};
inline constexpr int32_t PeriodTable1s[10] = {1000, 500, 200, 100, 50, 20, 10, 5, 2, 1};
inline constexpr int32_t TimestampsPer1sData[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 5, 10, 20};

// A file-name part from outside (session letter, user part): no "/", no
// "..", no control characters. False with a reason otherwise.
bool IsSafeFileNamePart(std::string_view part, std::string& reason);
// Control characters (below 32, and 127) replaced by blanks.
std::string BlankControlChars(std::string_view text);

class TSourceItem final : public TDecoderSource {
 public:
  TSourceItem(int32_t index, TZT_Event* receiveEvent, bool resetEventOnEmpty);
  ~TSourceItem() override;
  TSourceItem(const TSourceItem&) = delete;
  TSourceItem& operator=(const TSourceItem&) = delete;

  // ---- open string and opening ----
  ZT_Result SplitConnectionString(const std::string& openString, uint8_t& userId, std::string& portPart,
                                  std::string& baudPart);
  ZT_Result OpenConnection(uint8_t userId, const std::string& portPart, const std::string& baudPart,
                           bool blockingIO, bool toolContext);
  ZT_Result CheckTooManyUsers(std::string& errorText);
  // Installs a connection (nullptr: none); the item owns it from here on.
  void SetActualDevice(std::unique_ptr<TZT_BaseDevice> device);
  // Cuts a command that waits on the device, then closes.
  void CloseConnection();
  // Cuts a command that waits on the device (it ends with an error) and
  // waits until it has left the device; later commands run as before.
  void CutCommand();
  bool IsOpen() const;

  // ---- getters (defaults without a connection) ----
  int32_t GetDeviceType() const;
  uint8_t GetDeviceStartState() const;
  uint16_t GetHardFeature() const;
  int32_t GetFirmwareVersion() const;
  uint32_t GetSerialNumberValue() const;
  uint8_t GetCFUserID() const;
  uint32_t GetCFBufferAmount() const;
  void GetBufferAmounts(uint32_t& count, uint32_t& highWater) const;
  bool IsFileSource() const;
  // Runs fn on the open device under the item's device lock; false without one.
  bool WithDevice(const std::function<void(TZT_BaseDevice&, TZT_ReportDevice&)>& fn);

  // ---- commands ----
  ZT_Result SendCommand(std::string& command);

  // ---- report polling ----
  // Text is a report line, an explanation or empty; time in device ms or -1.
  ZT_Result GetReport(std::string& text, int64_t& time);
  ZT_Result ProcessString(std::string& report);
  void SetDecimalSeparator(char c);
  void SetTimestampReport(bool on) { timestampReport_ = on; }
  bool GetTimestampReport() const { return timestampReport_; }
  void ResetPhaseData();
  int32_t GetIntervalMs() const;

  // ---- data files, logs, local TCP feed ----
  std::string SetOutputPath(const std::string& path);
  // Empty until a folder was accepted: the debug log and the test data files
  // are refused then, with why (never made in another folder).
  std::string GetOutputPath() const;
  std::string SetDebugLog(bool on, const std::string& part);
  std::string GetDebugLogFileName() const;
  std::string GetDebugLogError() const;
  void SetDebugLogMode(int32_t mode, uint32_t sizeLimit);
  void SetLowLevelLog(bool on);
  void SetReportLog(bool on);
  // The output folder; empty with why when none was accepted yet.
  std::string OutputFolder(std::string& why) const;
  bool SaveBinaryData(const std::string& part);
  bool StopSaveBinaryData();
  // Throws std::runtime_error when the file cannot be created or opened.
  void SaveReportData(const std::string& part);
  bool StopSaveReportData();
  bool StartTcpServer(uint16_t& port);
  // True when stopping failed.
  bool StopTcpServer();
  bool HasTcpServer() const { return Server() != nullptr; }
  std::string GetTcpServerError();
  std::string GetTcpServerClients();
  void TakeDllData(std::string_view line);
  void TakeLogData(std::string_view text, int32_t logType);
  ZT_Result SetOnAppData(TAppDataHandler handler);
  // Name of the open report data file (empty when none).
  std::string ReportFileName() const;

  // ---- the decoder's view of its source ----
  TDecoderState& DecoderState() override { return state_; }
  const std::string& SourceName() const override { return Name; }
  char GetDecimalSeparator() const override { return decimalSeparator_; }
  int32_t CalibFactorFloatToInt() const override { return CalibFactor; }
  uint8_t RequestedUserID() const override { return requestedUserId_; }
  bool ReportLogActive() const override;
  std::string ApiVersionText() const override { return std::string(kSourceApiVersion); }
  bool IsEspDevice() const override;
  int32_t GetReceivedSec() const override;
  void SetReceivedSec(int32_t count) override;
  bool DeviceIsHMVonly() const override;
  std::string Check7902Report(const std::string& payload) override;
  void ResetChecks() override;
  std::string CheckDataPerSecondCounter() override;
  void WriteReportData(std::string_view line) override;
  void SetIsHMVonly(bool on) override;
  void SetReferenceClockError(bool on) override;
  void ReSync() override;
  void DecoderLog(std::string_view text) override;
  void DecoderLogError(std::string_view text) override;

  // ---- fields ----
  const int32_t Index;
  TZT_Event* const ReceiveEvent;
  const bool ResetEventOnEmpty;
  int32_t LogId;
  std::string Name;
  std::atomic<bool> IsHMVonly{false};
  bool HostMode = false;
  std::atomic<bool> LowLevelLog{false};
  std::atomic<bool> ReportLog{false};
  std::string LastErrorText;
  int32_t CalibFactor = 1000;
  TGetReportItem* CurrentReportItem = nullptr;
  std::string ProcessStringReceived;
  std::string ProcessStringReceived_ASCII;
  std::string LastErrorReport;
  bool LoopForEver = false;
  bool WaitInterval = false;

 private:
  friend class TSourceItemTestAccess;

  ZT_Result ProcessStringLocked(std::string& report);
  void ResetPhaseDataLocked();
  void SetActualDeviceLocked(std::unique_ptr<TZT_BaseDevice> device);
  void CloseConnectionLocked();
  ZT_Result OpenDevice(std::unique_ptr<TZT_BaseDevice> device, bool local, bool isFile, bool blockingIO,
                       bool toolContext, uint8_t userId);
  ZT_Result CheckTooManyUsersLocked(std::string& errorText);
  ZT_Result GetReportLocked(std::string& text, int64_t& time);
  // What a poll tells of a failed read or write, whether it closes the
  // connection, and its log line.
  struct TPollFailure {
    std::string Text;
    bool Close = false;
    std::string Log;
  };
  TPollFailure PollFailureLocked(ZT_Result result, const std::string& report, TZT_DeviceType type);
  // The source worker's step: the close a failed poll called for, then the
  // queued commands (see TSourceWorker).
  int32_t WorkerStep();
  // A poll's failure that closes the connection: the worker closes it, and
  // the polls answer "no report" until then.
  void RequestCloseLocked();
  static constexpr int32_t kWorkerRetryMs = 10;
  static constexpr int32_t kWorkerDelayStepMs = 100;
  std::shared_ptr<TZT_TcpServer> Server() const;
  std::shared_ptr<TAppendFileWriter> ReportWriter() const;
  // Under the device lock: the next message of a data file's writer.
  std::string TakeFileNoticeLocked();
  // Cuts the commands of the installed device (see TZT_BaseDevice::
  // CutCommands) without the device lock; the number of that device.
  uint64_t CutDeviceCommands();
  // Under the device lock: the cut of device number ends, if still installed.
  void ResumeDeviceCommandsLocked(uint64_t number);
  // Under the device lock: the number of the installed device (each install counts).
  uint64_t DeviceNumberLocked() {
    std::lock_guard<std::mutex> lock(cutLock_);
    return cutDeviceNumber_;
  }
  // Closes a binary data file's writer taken from the device (no lock held).
  void CloseBinaryWriter(std::shared_ptr<TAppendFileWriter> writer);
  // read() under the device lock when it is free and the device is not
  // recovering, kept in cache; else the value kept.
  template <class T, class F>
  T Cached(std::atomic<T>& cache, F read) const {
    std::unique_lock<std::mutex> lock(deviceLock_, std::try_to_lock);
    if (!lock.owns_lock() || (device_ && device_->Busy())) return cache.load(std::memory_order_relaxed);
    const T value = read();
    cache.store(value, std::memory_order_relaxed);
    return value;
  }

  // Guards the device, its reader and the decoding state: held by every poll
  // and every operation that touches the device.
  mutable std::mutex deviceLock_;
  // Closes waiting for deviceLock_: the polls leave it to them, since a poll
  // that takes it again at once could keep a close waiting for good.
  std::atomic<int32_t> closesWaiting_{0};
  std::unique_ptr<TZT_BaseDevice> device_;
  std::unique_ptr<TZT_ReportDevice> FActualDevice;
  // device_ as a cut reaches it while a command holds deviceLock_; changed
  // under deviceLock_ and cutLock_ (a leaf but for the device's own cut lock).
  std::mutex cutLock_;
  TZT_BaseDevice* cutDevice_ = nullptr;
  uint64_t cutDeviceNumber_ = 0;
  TDecoderState state_;
  // Under deviceLock_: the failure of a queued command's write, told by the
  // next poll, and a close a failed poll called for.
  ZT_Result writeFailure_ = ZT_No_Err;
  std::string writeFailureText_;
  bool closeRequested_ = false;
  // Closes after a failed poll and writes the queued commands of a device
  // that takes commands at once (TZT_ReportDevice::QueuedCommandsToWriter):
  // no poll does either.
  TSourceWorker worker_{[this] { return WorkerStep(); }};
  // The raw report of the current poll.
  std::string pollReport_;
  std::atomic<char> decimalSeparator_{'.'};
  std::atomic<bool> timestampReport_{false};
  uint8_t requestedUserId_ = 255;

  // What the getters read last.
  struct TGetterCache {
    std::atomic<int32_t> DeviceType{255};
    std::atomic<uint8_t> StartState{0};
    std::atomic<uint16_t> HardFeature{0};
    std::atomic<int32_t> Firmware{-1};
    std::atomic<uint32_t> Serial{0xFFFFFFFFu};
    std::atomic<uint8_t> CFUser{255};
    std::atomic<uint32_t> CFBuffer{0};
    std::atomic<uint64_t> Buffer{0};
  };
  mutable TGetterCache cache_;

  mutable std::mutex pathLock_;
  std::string outputPath_;       // empty until a folder is accepted
  std::string outputPathError_;  // why the last folder asked for was refused

  // The report data file's writer; fileLock_ guards the pointer only, the
  // writer is used after it was let go.
  mutable std::mutex fileLock_;
  std::shared_ptr<TAppendFileWriter> reportWriter_;
  // What the data files' writers tell the user, handed on by the next poll.
  const std::shared_ptr<TAppendFileNotices> fileNotices_ = std::make_shared<TAppendFileNotices>();

  mutable std::mutex serverLock_;
  std::shared_ptr<TZT_TcpServer> tcpServer_;
  // Set once tcpServer_ exists (it lives as long as the item).
  std::atomic<bool> hasServer_{false};
};

}  // namespace qmx
