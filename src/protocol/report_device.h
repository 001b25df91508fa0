#pragma once
// The report reader of one source: frames the next report out of the device's
// receive buffer with the routine of its connection kind, queues the source's
// commands and writes them paced (interleaved with the reading, or by the
// source's command writer for a device that takes commands at once), and
// tracks the device time of the last report.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/hirestime.h"
#include "base/result_codes.h"
#include "protocol/base_device.h"

namespace qmx {

class TZT_ReportDevice;

// Reading routines by name. Routines that live in other files are installed
// with RegisterReportRoutine; a routine that is not installed answers
// ZT_No_Err with an empty report.
enum class TZT_ReportRoutine : uint8_t {
  None = 0,
  Serial,      // SerialGetReport
  USB,         // USBGetReport
  ESP,         // GetESPReport
  FileBin,     // FileGetBinReport
  FileText,    // FileGetTextReport
  TCP,         // TCPGetReport
  TCPArchive,  // TCPArchiveGetReport
  Demo,        // DemoGetReport
  Count
};

// Command routines by name; Base, File and NoCommand are built in, Serial is
// installed with RegisterCommandRoutine.
enum class TZT_CommandRoutine : uint8_t {
  None = 0,
  Base,       // BaseProcessCommand
  Serial,     // ProcessCommandSerial
  File,       // FileProcessCommand
  NoCommand,  // NoCommandProcess
  Count
};

// A reading routine: frames one report. ZT_No_Err with an empty report means
// that none is there yet. Any other result comes with an explaining text.
using TZT_GetReportFunc = ZT_Result (*)(TZT_ReportDevice& reader, std::string& report);
// A command routine: writes one queued command; must set ReadyForReport.
using TZT_ProcessCommandFunc = ZT_Result (*)(TZT_ReportDevice& reader, std::string& errorText);
// Builds the report line of a 7902 payload (empty while more slices are due).
using TZT_Check7902Func = std::string (*)(TZT_BaseDevice& device, const std::string& payload);

// Installs (or, with nullptr, removes) a routine for every reader, present and future.
void RegisterReportRoutine(TZT_ReportRoutine which, TZT_GetReportFunc func);
void RegisterCommandRoutine(TZT_CommandRoutine which, TZT_ProcessCommandFunc func);
TZT_GetReportFunc GetRegisteredReportRoutine(TZT_ReportRoutine which);
TZT_ProcessCommandFunc GetRegisteredCommandRoutine(TZT_CommandRoutine which);
// Hook for 7902 reports; nullptr restores the device's own Check7902Report.
void SetCheck7902Hook(TZT_Check7902Func func);
// Runs the 7902 hook for a device.
std::string RunCheck7902(TZT_BaseDevice& device, const std::string& payload);

// The routine names of a connection kind, as chosen when a reader is created.
TZT_ReportRoutine DefaultReportRoutine(TZT_DeviceType type, TZT_PeerType peer);
TZT_CommandRoutine DefaultCommandRoutine(TZT_DeviceType type);
std::string ReportRoutineName(TZT_ReportRoutine which);

// State that a reading routine of another file keeps in the reader.
struct TZT_RoutineState {
  virtual ~TZT_RoutineState() = default;
};

// Marks the calling thread as polling a source while it lives. A command that
// the poll itself sends (the next slice of a flash read) is then queued for
// the reader's command writer instead of being written at once, so that the
// poll never waits for a command's I/O.
class TZT_PollScope {
 public:
  TZT_PollScope();
  ~TZT_PollScope();
  TZT_PollScope(const TZT_PollScope&) = delete;
  TZT_PollScope& operator=(const TZT_PollScope&) = delete;
  static bool Active();

 private:
  bool outer_;
};

// The reader does not own its device; the device must outlive the reader.
class TZT_ReportDevice {
 public:
  explicit TZT_ReportDevice(TZT_BaseDevice* device);
  ~TZT_ReportDevice();
  TZT_ReportDevice(const TZT_ReportDevice&) = delete;
  TZT_ReportDevice& operator=(const TZT_ReportDevice&) = delete;

  // One report request: writes a due command instead of reading, else runs
  // the reading routine (ZT_Err_BadFormatIgnore becomes ZT_No_Err).
  ZT_Result GetReport(std::string& report);
  // Queues or writes one command; on a write failure the command text is
  // replaced by the error text.
  ZT_Result SendCommand(std::string& command);
  ZT_Result CheckDeviceError(std::string& text);
  // A pending device error ends a report request: its text becomes the
  // report and is logged as Name + where + code name + ")=" + text.
  ZT_Result ReportDeviceError(std::string& report, std::string_view where);
  void ReSync();
  bool TakeBufferCleared();
  bool IsHMVonly() const;
  ZT_Result WriteErrorCode() const;
  // Device-time tracking; position counts from 1 (the report's first byte is 1).
  void CheckTimestamps(const std::string& report, size_t position);
  // A receive buffer overflow lost `measurements` reports: the device time
  // goes on as if they had come (the next report follows them).
  void CarryLostMeasurements(uint32_t measurements);

  // --- request cycle helpers for the reading routines ---
  // The command turn: when commands wait, the next request writes one.
  void CommandTurn();
  // Runs the current command routine (also sets ReadyForReport).
  ZT_Result ProcessCommand(std::string& errorText);
  // Makes another routine the reading routine for the life of the reader.
  void SetReportRoutine(TZT_ReportRoutine which);
  void SetCommandRoutine(TZT_CommandRoutine which);
  TZT_ReportRoutine ReportRoutine() const { return FGetReport; }
  TZT_CommandRoutine CommandRoutine() const { return FProcessCommand; }
  // Switches the reading routine, logs Name + logText, and reads with the new
  // routine at once so that the request is not lost.
  ZT_Result SwitchReportRoutine(TZT_ReportRoutine which, const std::string& logText, std::string& report);
  // Runs the reading routine of a name directly (no request cycle).
  ZT_Result RunReportRoutine(TZT_ReportRoutine which, std::string& report);

  // --- command queue (shared with the threads that send commands) ---
  size_t CmdListCount() const;
  // Without the queue's lock (asked at every report request).
  bool CmdListEmpty() const { return cmdCount_.load(std::memory_order_acquire) == 0; }
  void CmdListAppend(const std::string& command);
  // Takes out the oldest command; false when none.
  bool CmdListTakeFirst(std::string& command);
  // The oldest command without taking it; false when none.
  bool CmdListPeekFirst(std::string& command) const;
  void CmdListClear();

  // --- queued commands written off the polling thread ---
  // Its owner calls these under the lock that keeps the polls out.
  static constexpr int32_t kWriterIdle = -1;
  // Installs the wake of the thread that writes the queued commands (empty:
  // none; the command turns of the polls write them).
  void SetQueuedCommandWriter(std::function<void()> wake);
  // True when queued commands go to that writer: one is installed, the device
  // takes commands at once and the base command routine writes them. The
  // polls then never write a command.
  bool QueuedCommandsToWriter() const;
  // The writer's step: writes the oldest queued command unless the command
  // delay runs. Returns the ms to wait before the next step (the delay), 0
  // to go on at once, or kWriterIdle when the writer has nothing to write. A
  // failed write sets result and errorText.
  int32_t WriteQueuedCommand(ZT_Result& result, std::string& errorText);

  // --- built-in command routines ---
  ZT_Result BaseProcessCommand(std::string& errorText);
  ZT_Result NoCommandProcess(std::string& errorText);
  ZT_Result FileProcessCommand(std::string& errorText);

  // --- version parsing (defined with the version parsing code) ---
  bool ExtractUserID(const std::string& report, uint8_t& userID);
  bool ExtractFirmware(const std::string& report);
  bool ExtractFirmwareVersionDateTextReport(const std::string& line);
  bool ESPExtractFirmware(const std::string& report);

  TZT_BaseDevice* Device() const { return FDevice; }

  // --- fields ---
  std::string Name;
  int32_t LogId;
  bool DemoResync = false;
  TZT_BaseDevice* FDevice;
  // Also set by CheckDeviceError on a thread that sends a command.
  std::atomic<bool> IgnoreNextFormatError{false};
  bool ReadyForReport = true;
  std::atomic<bool> VersionReceived{false};
  int32_t LastFPGATime = -1;
  uint8_t ModeRate = 0xFF;
  int32_t FPGAoffset = 0;
  std::deque<std::string> SavedReports;
  // The last frame taken by the demo reading routine (its storage is reused).
  std::string DemoFrame;
  // Storage of its report log line.
  std::string DemoLogLine;

  // serial state
  uint8_t SerialCheckSum = 0;
  std::string Cmd;
  int32_t CharCount = 1;
  std::string Echo;
  int32_t EchoRetries = 0;
  uint8_t LastByte = 0x20;
  uint8_t LastEOL = 0xFF;
  uint8_t LastAckn = 0xFE;
  int32_t EscAdjust = 0;
  std::string FrameBuffer;
  int32_t ByteCount = 0;
  uint8_t LastRawByte = 0;
  bool HasLastByteTick = false;
  TTicks LastByteTick = 0;

  bool BufferCleared = false;
  int64_t FDeviceMs = -1;
  int32_t MeasurementCount = 0;
  int32_t LastMeasurementMs = 0;  // the gate of the last measurement
  uint32_t Count100ms = 0;
  bool MissingBF = false;
  bool IgnoreNextBF = false;

  // identity
  std::string Date;
  std::string FWLetter;
  std::string FPGAVersion;
  std::string FWVersionString;
  uint16_t HardFeature = 0;
  std::string DeviceId;
  std::string FWMajorMinor;
  int32_t EspMajor = 0;
  int32_t EspMinor = 0;
  int32_t FirmwareVersion = 0;
  std::string IP;
  std::string VersionString;
  int32_t SerialNumber = -1;
  uint8_t UserID = 0;

  // Switched by the source on the thread that sends its settings.
  std::atomic<bool> ReportLog{false};

  // Free slot for the state of a routine of another file.
  std::unique_ptr<TZT_RoutineState> RoutineState;

 private:
  // Writes cmd (taken from the queue) and logs it under the routine's name;
  // under writeLock_.
  ZT_Result WriteCommand(const std::string& cmd, std::string_view routine, std::string& errorText);

  TZT_ReportRoutine FGetReport = TZT_ReportRoutine::None;
  TZT_CommandRoutine FProcessCommand = TZT_CommandRoutine::None;
  std::function<void()> wakeWriter_;
  mutable std::mutex cmdLock_;
  std::deque<std::string> FCmdList;
  // FCmdList.size(), written under cmdLock_.
  std::atomic<size_t> cmdCount_{0};
  // Held from taking a command (or finding the queue empty) until it is
  // written and its error taken, so that a command written at once never
  // overtakes a queued one, two threads never write to the device at the same
  // time, and a failed write's error goes to the thread that wrote. The
  // polling thread only tries it, so a slow write elsewhere never stalls it.
  std::recursive_mutex writeLock_;
};

}  // namespace qmx
