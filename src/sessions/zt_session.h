#pragma once
// TZTSessionItem: the session of one phase/frequency counter. It talks to the
// counter only through the in-process source API (its handle MultiID), owns
// the counter store (QMB) and the time-interval store (HMV), the clock alarm
// definitions and the counter's settings. Its copy session presents the HMV
// part of the same counter: it shares the handle, both stores and the icon
// and never opens or closes the device.
//
// Threads and locks: the report thread calls GetReport; workers of the
// session shell open and close; the window thread changes settings through
// the named setters below and queues the user's commands, which the
// session's command worker applies (see the command queue block below).
// Everything that reads or changes the report state takes the session's
// StateLock; the command worker never holds it across the device I/O. The
// fields are private: the window layers (views, info windows, dialogs,
// menus) never read them but the session's published snapshot
// (TSessionItem::Snapshot, a shared_ptr<const TSessionSnapshot> copied under
// the leaf facts lock), which the session publishes whenever what it holds
// changes, the same way as the multi-sampler's facts.
// Lock order: the one written in sessions/sampler_intf.h.
// The partner link (primary <-> copy) is guarded by one process-wide lock
// that is a leaf: nothing else is taken while it is held.
//
// Every API call that passes a text uses its own buffer (no shared buffer);
// texts longer than the API takes are refused with an error.
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hirestime.h"
#include "base/messages.h"
#include "base/qhr_settings.h"
#include "base/result_codes.h"
#include "base/window_thread.h"
#include "protocol/header_word.h"
#include "sessions/clock_alarm.h"
#include "sessions/hmv_data.h"
#include "sessions/qmb_data.h"
#include "sessions/session_callbacks.h"
#include "sessions/session_command_queue.h"
#include "sessions/session_item.h"
#include "sessions/wio_data.h"

namespace qmx {

inline constexpr int32_t kNoReportCode = 0x10000;
// Longest text (open string, path, calibration text) an API buffer takes.
inline constexpr size_t kMaxApiTextLength = 1023;
inline constexpr size_t kMaxCommandLength = 127;
inline constexpr double kNoDateTime = std::numeric_limits<double>::quiet_NaN();
// Why a running local TCP data server keeps its port.
inline constexpr const char* kLocalServerPortDenied = "Changing port number denied - server is running";


class TZTSessionItem : public TSessionItem, public TWIOSessionData {
 public:
  TZTSessionItem(int32_t logId, int32_t index, TSessionUpdateCallback onSessionUpdate, TMessageCallback onMessage);
  // The copy session of primary (presents its HMV part).
  static std::shared_ptr<TZTSessionItem> CopyHMVPart(TZTSessionItem& primary);
  ~TZTSessionItem() override;

  // ---- TSessionItem ----------------------------------------------------------
  void SetChannelData(const TZT_ChannelData& data) override;
  std::shared_ptr<TDataManagement> CreateDatamanager() override;
  void SetScaleFactor(int32_t stringClass, int32_t factor) override;
  void SetLogId(int32_t newId) override;
  // The interval the sampler was last told of (lock-free, any thread).
  int32_t GetInterval() const override;
  uint32_t GetSerialNumber() override;
  void AddError(int32_t code, int32_t value, const std::string& text) override;
  void AddInfo(int32_t code, int32_t value, const std::string& text) override;
  void AddWarning(int32_t code, int32_t value, const std::string& text) override;
  void UpdateOptions(uint8_t flags) override;
  void SetStoreSeparators(char logSep, char winSep) override;
  void SetCommand(const std::string& command, const std::string& caption) override;
  std::string Debug(bool enable) override;
  std::string DebugFileFailure() const override;
  void DebugFlags(bool report, bool lowLevel) override;
  std::string SetDebugPath(const std::string& path) override;
  void SetOpenParams(const std::string& openString, int32_t connectionType, int32_t color,
                     const std::string& friendlyName) override;
  std::string OpenDevice() override;
  void CloseDevice(bool stopServer) override;
  bool GetReport() override;
  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  void SaveSettings(TAppSettings& settings, const std::string& prefix) override;

  // ---- TWIOSessionData (GUI thread) --------------------------------------------
  int32_t WIOCards() const override;
  TWIOData WIOCard(int32_t k) const override;
  void SetWIOHidden(int32_t k, uint32_t mask) override;

  // ---- Own virtual operations ------------------------------------------------
  virtual bool SendCommand(const std::string& command);
  virtual void SetDeviceStartState(uint8_t state) { DeviceStartState = state; }
  virtual void PhaseDiffResetDone() {}
  virtual void ThreadEvent_Report(uint16_t code, const std::string& line);
  virtual void CheckUsbAttached(const std::string& deviceList);
  virtual bool HasFrequencyValues() const;
  virtual bool HasHmvDifferenceValues() const;
  virtual bool HasPhaseValues() const;
  virtual void SetQHRSettings(const TQHRSettings& settings);
  // One call of the source API: the status and the line (or error text).
  // Virtual so that a test can script the statuses.
  virtual int32_t ReadReport(std::string& line);

  // ---- Links ---------------------------------------------------------------------
  // The session that presents the HMV part: itself for a copy or HMV-only
  // session, else the partner (nullptr when there is none).
  TZTSessionItem* GetHmvSession();
  bool HasQmbPart() const;
  bool HasHmvPart() const;
  void AssignHmvChannels(const TZT_ChannelData& data);
  int32_t GetHmvVirtualChannelCount() const;
  TChannelFactors GetHmvVirtualFactors(int32_t channel) const;
  void SetHmvVirtualFactors(int32_t channel, const TChannelFactors& factors);
  bool HasPartner() const;

  // ---- Device accessors --------------------------------------------------------
  uint8_t GetDeviceUserID() const;
  bool GetReceiveBufferAmount(uint32_t& amount, uint32_t& maxAmount) const;
  int32_t GetFirmwareVersion() const;
  uint16_t GetHardFeature() const;
  std::string GetTcpServerDataCounts() const;
  int32_t GetCFUserBufferAmount() const;
  int32_t GetCalibFactorFloatToInt();
  bool SupportsLiveCalibration() const { return (GetHardFeature() & 0x4000) != 0; }

  // ---- Mode predicates (false without a header) --------------------------------
  bool IsAverageMode() const;
  bool HasPhaseDifferenceValues() const;
  bool IsRawDataMode() const;
  bool IsRawDataAvgMode() const { return Mode.load() == 7; }

  // ---- Recording files of the source ------------------------------------------
  // Queued to the command worker; the snapshot tells when the files run.
  void SetSaveBinaryData(bool on);
  void SetSaveReportData(bool on);

  // ---- Report evaluation ---------------------------------------------------------
  void ReportAuswerten(const std::string& line);
  void PostStatusMessage(int32_t messageCode, int32_t status, const std::string& text);
  void ExtractTextReport(const std::string& line);
  void ExtractRawReport(const std::string& line);
  void ResetWaitBufferCleared();
  void ResetWaitExpectedHeader();
  void ResetWaitQHRData();
  void ResetWait7F51();
  void QMBtimePlausibilityCheck();
  void AddDeviceQHRData(const std::string& line);
  // A date-time in the settings' log time format ("" for NaN).
  std::string DateTimeText(double value) const;
  void DateTimeTextTo(std::string& out, double value) const;
  void SetDecimalSeparator(char separator);
  // The header the session waits for after its own commands (-1: none), and
  // the commands to send one per report after opening.
  void SetExpectedHeader(int32_t word);
  void SetAddedOpenCommands(std::vector<std::string> commands);

  // ---- Data header -----------------------------------------------------------------
  void SetDataHeader(uint16_t word, bool showMessages, bool fromHeaderReport);

  // ---- Commands --------------------------------------------------------------------
  static bool IsIntervalCommand(const std::string& command);
  static bool IsRawModeCommand(const std::string& command);
  // A gate interval or mode command the source passes on, after which a
  // counter restarts its phase.
  static bool IsRestartCommand(const std::string& command);

  // ---- Calibration, QHR, nominal frequencies, linear combinations, server --------
  void SetUseDeviceCalibration(bool use);
  void SetCalibrationData(const TChannelValues& values);
  void ReadDeviceCalibration();
  void UserChangedDeviceCalibration(const TChannelValues& values);
  std::string TransmitDeviceCalibrationData(const TChannelValues& values);
  // The 24 values as "%15.3f" joined by ";", always with "." decimals.
  static std::string CalibrationText(const TChannelValues& values);
  bool CheckCalibrationRange(double& value);
  TQHRItem GetQHRChannel(int32_t channel) const;
  double GetNomFreq(int32_t channel) const;
  void SetNomFreq(int32_t channel, double frequency);
  bool IsLinearCombinationActive(int32_t number) const;
  bool HasLinearCombinations() const { return IsLinearCombinationActive(1) || IsLinearCombinationActive(2); }
  TLinearArray GetLinearArray() const;
  void SetLinearArray(const TLinearArray& value);
  void BeginUpdate();
  void EndUpdate();
  // False (nothing restarted) for a new port while the server runs.
  bool SetLocalTcpServer(bool run, uint16_t port);
  void StartLocalTcpServer();
  void StopLocalTcpServer();

  // ---- Facts other threads read (each takes its own care; no lock needed by
  // the caller) -----------------------------------------------------------------
  // The device's user id as the report thread last read it (255: none).
  // A copy session answers its primary's.
  uint8_t DeviceUserIdNow() const;
  // The calibration range check with the given factor (the window passes
  // its snapshot's CalibFactorFloatToInt); asks nobody.
  bool CheckCalibrationRangeWith(double& value, int32_t factor) const;
  bool IsHmvOnly() const { return HMVOnly.load(); }
  bool IsQmbOnly() const { return QMBOnly.load(); }
  // With "QMB time" the device time of the report, else NaN (computer time).
  double ReportDateTime() const override;
  int32_t SamplerWIOCards() const override { return WIOCards(); }
  int32_t SamplerChannelCount(TSourceChannelSet set) const override;

  void PublishSamplerFactsNoWait() override;
  // The session's lock around report state (see the top of this file); the
  // mutex itself, for tests that stand in for a worker.
  std::recursive_mutex& StateLock() const { return stateLock_.Raw(); }
  // The multi-sampler the session reports to (that of its counter store).
  TMultiSamplerIntf* Sampler() const;

  // ---- What the window changes (window thread; none takes StateLock: each
  // writes window-owned fields under the leaf WindowFieldsLock or the
  // store's lock and shows the value in the snapshot at once, or is posted)
  // Clear the device's transmit buffer on the next open.
  void SetClearBuffer(bool on);
  void SetWioSignalNames(const TWioSignalNames& names);
  // Posted: applied by the session's change worker under StateLock (see
  // TSessionItem::PostWindowChange); the snapshot shows them at once.
  void QueueLinearArray(const TLinearArray& value);
  void QueueUseDeviceCalibration(bool use);
  // Runs or stops the local TCP data server (a new port of a running one:
  // stop and start); the result comes back as the session's messages.
  void QueueLocalTcpServer(bool run, uint16_t port);
  // Centre the graphs on the next data header.
  void RequestReCenter() { ReCenterPending = true; }

  // ---- Shared parts (any thread; the stores take their own locks) -------------
  std::shared_ptr<TQMB_DataManagement> GetQmbStore() const { return QmbStore; }
  std::shared_ptr<THMV_DataManagement> GetHmvStore() const { return HmvStore; }
  bool HasClockAlarms() const { return ClockAlarms != nullptr; }

  // ---- Report state for the session's own tests and the sessions layer (each
  // read under StateLock; the window reads Snapshot() instead) --------------------
  TQHRSettings GetQHRSettings() const;
  bool GetUseDeviceCalibration() const;

 protected:
  friend struct TZTSessionTestAccess;  // the tests' accessors
  struct CopyTag {};
  TZTSessionItem(TZTSessionItem& primary, CopyTag);
  // Tests: the report thread holds the copy session whose facts it is about
  // to publish (a stand-in for a slow publication).
  virtual void BeforeCopyPublished() {}

 public:
  // Tests: runs while a copy is made, after it took the primary's shared
  // fields and before it is linked (the primary's workers go on meanwhile);
  // empty: nothing.
  static void SetBeforeCopyLinked(std::function<void()> hook);

 protected:
  void FillSamplerFacts(TSessionSnapshot& facts) override;
  void WriteSettingsKeys(TAppSettings& settings, const std::string& prefix) override;
  int32_t SettingsIntervalMs() const override;

 private:
  // A mode choice the device refused: the window is told the mode it keeps.
  void ModeRefused();
  // GetReport's work under StateLock.
  bool GetReportLocked();
  // Reads what the source knows of its device (firmware, features, user
  // id, calibration factor) for the snapshot; no session lock held. The
  // opening worker after an open, the report thread after a version report.
  void ReadDeviceFacts();
  // The report thread after a report, at most every kDeviceCountersMs.
  void RefreshDeviceCounters();
  // Publishes stale facts of the session and its partner (no lock held).
  void PublishStaleFactsOfBoth();
  void InitFields();
  void ConnectStoreEvents();
  void SyncEvent(int32_t what, int32_t code, int32_t aInt = 0);
  void ErrorLine(const std::string& text) const;
  void OnQmbReset(int32_t code);
  void OnHmvReset(int32_t code);
  void HandleIgnoredReport(int32_t w, const std::string& line, std::string_view text);
  void DataReport(const std::string& line);
  void HandleWaitingExpectedHeader();
  // Receive buffer overflows: a loss the overflow report did not count is
  // counted from the device time of the next time stamp when it can be (the
  // reports in between wait for it, at most a second of them).
  void ReportLoss(int64_t lostReports, std::string_view text);
  bool StartLossHold(std::string_view text);
  // True when the report waits for the loss's count.
  bool HoldForLoss(int32_t w, const std::string& line);
  void ResolveLoss(int64_t stampMs);
  // Device work of the report path, posted to the command worker: the
  // report thread returns after its read and evaluation (under StateLock).
  void PostReportCommand(std::string what, std::string command);
  void PostReadQHRData(bool retry);
  // A device fault closes the device on the command worker (after work, the
  // messages and a re-open attempt); the session is not polled until then.
  void PostFaultClose(std::string logLine, std::function<void()> work);
  void EnableLogStringsIfIdle(const char* which);
  void WithPartner(const std::function<void(TZTSessionItem&)>& fn) const;
  int32_t HeaderIntervalMs() const;
  bool HeaderMode(std::initializer_list<int32_t> modes) const;
  void ReadWioNames(TAppSettings& settings, const std::string& prefix);
  std::string NomFreqText(int32_t firstChannel, const TFormatSettings& fs) const;
  // The four linear combination factors of a key, as written.
  std::string LinCombText(int32_t combination, int32_t firstChannel) const;
  static void WriteWioNameKeys(const TWioSignalNames& names, TAppSettings& settings, const std::string& prefix);
  // The keys of a channel's nominal frequency and of the clock warnings as
  // the store holds them now (its lock only), for a snapshot's settings copy.
  TSnapshotKeys NomFreqKeys(int32_t channel) const;

  // ---- Fields (private: other layers read Snapshot(), tests the accessors) ----
  int32_t MultiID = -1;
  // The device's facts and the log separator: the copy session takes them
  // from its partner while the partner's workers may set them.
  std::atomic<int32_t> CalibFactorFloatToInt{-1};
  std::unique_ptr<TClockAlarmDefs> ClockAlarms;  // primary only
  bool ClearBuffer = false;
  int64_t DeviceMs = -1;
  uint8_t DeviceStartState = 0;
  std::atomic<bool> SerialNumberAsked{false};
  std::atomic<uint16_t> HardFeature{0};
  // Written by the report thread, read by the window thread and the views.
  std::atomic<bool> QMBOnly{false};
  std::atomic<bool> HMVOnly{false};
  int32_t DemoChannels = 4;
  uint8_t DemoMode = 0;
  int32_t DemoRate = 9;
  // The file held demo keys: they are written back whatever the open string.
  bool DemoKeysStored = false;
  std::atomic<int32_t> WIOCardCount{0};
  // The device time of the report being evaluated (report thread writes,
  // the sampler reads it as the "QMB time" of log lines).
  std::atomic<double> DeviceDateTime{kNoDateTime};
  double DateTimeStart = kNoDateTime;  // under StateLock
  bool TimeCheckNeeded = false;
  double DateTimeStartINI = kNoDateTime;
  // The newest start time known (the stored one until one is computed): a
  // save writes it while DateTimeStart is not known.
  double DateTimeStartKnown = kNoDateTime;
  std::unique_ptr<TZTHeader> Header;
  int32_t ReportCode = kNoReportCode;
  int32_t LastHeaderWord = kNoReportCode;
  TZT_ChannelData LinCombChannels;
  bool RunLocalTcpServer = false;
  uint16_t LocalTcpServerPort = 0;
  TZT_ChannelData HmvChannels;
  TZT_ChannelData HmvVirtualChannels;
  std::string HmvVirtualDescription;
  std::atomic<int32_t> HmvChannelCount{0};
  // Also set by the partner (under its own StateLock): atomic.
  std::atomic<bool> UseDeviceCalibration{false};
  bool HmvCalibrationSeen = false;
  int32_t OverflowRunCount = 0;
  double IntervalSeconds = 0.0;
  std::string LastSecondsText;
  bool ReferenceClockError = false;
  bool PLLError = false;
  int32_t PLLOkCount = 0;
  std::atomic<int32_t> IntervalIndex{-1};
  std::atomic<uint8_t> Mode{255};
  std::atomic<uint8_t> Scrambler{255};
  std::string ScramblerText;
  std::string LastSpecialReport;
  bool RawAvg = false;
  int32_t RawIntervalIndex = -1;
  int32_t UpdateCounter = 0;
  uint8_t UserID = 255;
  std::shared_ptr<TQMB_DataManagement> QmbStore;
  std::shared_ptr<THMV_DataManagement> HmvStore;
  TQHRSettings QHRSettings;
  bool QHRDataSeen = false;
  std::unique_ptr<TZTHeader> ExpectedHeader;
  std::vector<std::string> AddedOpenCommands;
  size_t AddedOpenCommandIndex = 0;
  TMessageCallback OnMessage;
  std::atomic<char> DecimalSeparator{','};
  bool SaveBinaryData = false;
  bool SaveReportData = false;
  TSessionUpdateCallback OnSessionUpdate;
  bool WaitBufferCleared = false;
  bool WaitExpectedHeader = false;
  bool WaitQHRData = false;
  TTicks QHRWaitStart = 0;
  int32_t QHRReadRetries = 0;
  bool WaitTimestamp = false;
  bool Wait7F51 = false;
  std::string IgnoredTimeStamp;
  std::atomic<bool> ReCenterPending{false};
  // Gate interval or mode commands the device took since its last header
  // announcement: the counter restarts its measurement with that announcement.
  std::atomic<int32_t> RestartCommandsSent{0};
  // Window thread only (settings, dialogs, digital-input views): no lock.
  TWioSignalNames WIOSigNames;
  // Inputs out of use per card, as the digital-input views last handed them in.
  std::array<uint32_t, 4> WIOHidden{};
  // The device connected at least once in this run (settings keep their
  // stored serial number, start time and demo channels otherwise).
  bool EverConnected = false;


  // Publishes the snapshot when the scope ends (after the scope's locks).
  struct TPublishAtExit {
    TZTSessionItem& Session;
    ~TPublishAtExit() { Session.PublishSamplerFacts(); }
  };

  // Never taken on the window thread (checked in test builds).
  mutable TWorkerLock<std::recursive_mutex> stateLock_{"session StateLock"};
  // Buffers of the report path kept from report to report (under StateLock).
  std::string reportLine_;
  // Loss counting (report thread, under StateLock). The device time of the
  // last data report while it counts from a time stamp, else -1.
  int64_t lastDataMs_ = -1;
  bool deviceTimeFromStamp_ = false;
  int64_t dataMsSinceStamp_ = -1;  // the last data report's since the stamp
  // A cleared buffer (7022) not asked for and not yet explained by an
  // overflow report: the last data report before it, data reports since.
  bool clearSeen_ = false;
  int64_t clearFromMs_ = -1;
  int64_t dataSinceClear_ = 0;
  struct THeldReport {
    std::string Line;
    int64_t DeviceMs = -1;
    double PcTime = 0;
    bool Data = false;
  };
  struct TLossHold {
    bool Active = false;
    bool Replaying = false;
    int64_t FromMs = -1;  // the last data report before the loss
    int32_t GateMs = 0;
    std::string Text;     // the overflow report's
    int32_t DataCount = 0;
    std::vector<THeldReport> Reports;
  } lossHold_;
  // A command restoring the expected header is queued or being sent: the
  // next one is chosen by the reports after it went out.
  std::atomic<bool> restorePosted_{false};
  // A close after a device fault is queued or running.
  std::atomic<bool> faultClosePosted_{false};
  std::string deviceDateTimeText_;
  bool storesHoldEmptyDateTime_ = false;  // the stores' device time texts are empty
  // Mode and interval of the data header (-1 / 0 without one), for the
  // lock-free mode predicates.
  std::atomic<int32_t> headerMode_{-1};
  std::atomic<int32_t> headerIntervalMs_{0};
  // Changed under the process-wide partner lock; read lock-free by the
  // report thread.
  std::atomic<TZTSessionItem*> partner_{nullptr};
  // A primary's copy session, under the partner lock: the report thread
  // shares ownership of it while it publishes the copy's facts, so that the
  // window may let go of the copy meanwhile.
  std::weak_ptr<TZTSessionItem> copy_;
  // Device facts for the snapshot (ReadDeviceFacts) and the user id the
  // info window shows (RefreshDeviceCounters).
  std::atomic<int32_t> deviceFirmware_{-1};
  std::atomic<uint16_t> deviceHardFeature_{0};
  std::atomic<uint8_t> deviceUserId_{255};
  int64_t countersReadMs_ = 0;  // report thread

  // ---- Command queue -------------------------------------------------------------
  // What the window changes on the device is queued here and applied by the
  // session's command worker, in order; the caller returns at once and learns
  // the result from the session's messages (info 75, errors 76, 77, 95).
 public:
  void QueueCommand(const std::string& command, const std::string& caption) override;
  void QueueUserCalibration(const TChannelValues& values);
  void QueueQHRSettings(const TQHRSettings& settings);
  void QueueDebugFlags(bool report, bool lowLevel);
  void QueueDecimalSeparator(char separator);
  // Queued plus running commands.
  size_t CommandsPending() const { return commands_->Pending(); }
  // Drops the queued commands, cuts a running one that waits on its device
  // and waits for its end, applies the window's changes still queued and
  // ends both workers (never on the window thread).
  void StopCommands();

 private:
  bool PostCommand(std::string what, std::function<void()> command);
  std::unique_ptr<TSessionCommandQueue> commands_ =
      std::make_unique<TSessionCommandQueue>([this](const std::string& text) { Log(Name + "." + text); });
  // The window's changes (settings, not device commands) have a worker of
  // their own: closing the device drops the commands, never these.
  bool ScheduleWindowChanges() override;
  void ApplyOptions(uint8_t flags);
  std::unique_ptr<TSessionCommandQueue> changes_ =
      std::make_unique<TSessionCommandQueue>([this](const std::string& text) { Log(Name + "." + text); });
};

// Text of a NaN-aware date-time value for the settings ("" for NaN).
bool IsNoDateTime(double value);

}  // namespace qmx
