#pragma once
// The handle-based in-process source API: sources are addressed by their
// index; every call is serialised by one re-entrant lock, except that a
// report request reads its report outside the lock. Texts are returned as
// owned strings ("nil" = empty) or written into caller buffers of at least
// kMultiBufferSize bytes (at most kMultiBufferSize - 1 characters and a zero).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/result_codes.h"
#include "sources/source_item.h"

namespace qmx {

class TZT_Event;
class TZT_BaseDevice;

inline constexpr size_t kMultiBufferSize = 1024;
inline constexpr int32_t kMaxReportOrders = 100;

// Kinds of Multi_EnumerateDevices and their failure flags.
inline constexpr int32_t kEnumSerial = 1;
inline constexpr int32_t kEnumUsb = 2;

// One outstanding report request of Multi_GetReportEx.
class TGetReportItem {
 public:
  uint64_t ThreadId = 0;
  TSourceItem* Source = nullptr;
  int32_t SourceIndex = -1;
  int32_t State = 0;  // 0 ordered, 1 running, 2 done, 3 to be freed
  std::string Text;
  int64_t Time = -1;
  ZT_Result Result = ZT_No_Err;
};

// Unit start-up and shut-down. Every other call starts the unit when needed;
// shut-down must not run while another thread is inside the API.
void Multi_Initialize();
void Multi_Finalize();
int32_t Multi_SourceCount();

void Multi_SetReceiveEvent(TZT_Event* event, bool resetOnEmpty);
int32_t Multi_CreateSource();
std::string Multi_GetDllInfo();

// Failure flags (kEnumSerial, kEnumUsb); list: display names joined by ",".
int32_t Multi_EnumerateDevices(std::string& list, int32_t kinds);
int32_t Multi_EnumerateDevicesToBuffer(char* buffer, int32_t kinds, size_t bufferSize = kMultiBufferSize);
std::string Multi_GetEnumerateError();
// One listing of the local devices, for a worker that outlives its window:
// the device I/O runs without the API's lock, the merge into the API's list
// and this result are taken under it in one step. A listing that ends after
// Multi_Finalize leaves the API alone.
struct TLocalDeviceNames {
  std::string Serial;  // port names joined by ","
  std::string Usb;     // display names joined by ","
  int32_t Failed = 0;  // kEnumSerial, kEnumUsb
  std::string Error;   // the failures of this listing joined by "; "
};
TLocalDeviceNames Multi_ListLocalDevices();
// Listings of Multi_ListLocalDevices not yet ended (for tests).
int32_t Multi_ListingsRunning();
// Runs fn on the listed device of that display name (USB) or port name
// (serial) under the API's lock; false with the error text when none.
bool Multi_WithLocalDevice(const std::string& name, std::string& errorText,
                           const std::function<void(const TZT_BaseDevice&)>& fn);

int32_t Multi_OpenConnection(int32_t index, char* buffer, bool blockingIO, size_t bufferSize = kMultiBufferSize);
int32_t Multi_OpenConnectionEx(int32_t index, char* buffer, bool blockingIO, bool toolContext,
                               size_t bufferSize = kMultiBufferSize);
// Cuts a command that waits on the device and closes the source.
void Multi_CloseConnection(int32_t index);
// Cuts a command that waits on the source's device: it ends with an error in
// the source's log; returns once it has left the device. Not on the window
// thread (a poll or an open may hold the device for one step).
void Multi_CutCommand(int32_t index);
int32_t Multi_GetReportEx(int32_t index, char* buffer, int64_t& time, size_t bufferSize = kMultiBufferSize);
int32_t Multi_SendCommand(int32_t index, char* buffer, int32_t length, size_t bufferSize = kMultiBufferSize);

int32_t Multi_SetDecimalSeparator(int32_t index, char c);
int32_t Multi_SetTimestampReport(int32_t index, bool on);
// Makes the folder (with its parents) and checks that a file can be made in
// it, before it answers: empty when accepted, else why not; the source
// keeps its old folder then. File-system calls: not for the window thread.
std::string Multi_SetOutputPath(int32_t index, const std::string& path);
// Switches the source's debug log on (the file "ZT_DLL_LOG_" + part +
// ".txt" in the output folder) or off. The loggers' writer makes the file: a
// caller off the window thread waits for that open (kDebugLogAnswerWaitMs
// at most) and gets its result, empty when the file was made, else the
// reason ("Logfile not created: " + name). The window thread gets the
// answer at once (empty: handed over) and learns of a failure later from
// Multi_GetDebugLogError; so does a caller whose wait ran out (a folder
// that does not answer).
std::string Multi_SetDebugLog(int32_t index, bool on, const std::string& part);
// The debug log's file name: off the window thread once the loggers'
// writer got to the last open (a bounded wait); empty after an open that
// failed or while the log is off.
std::string Multi_GetDebugLogFileName(int32_t index);
// Why the debug file could not be made or written; empty when it could (or
// the source is unknown).
std::string Multi_GetDebugLogError(int32_t index);
int32_t Multi_DebugFlags(int32_t index, bool reportLog, bool lowLevelLog);
int32_t Multi_SetDebugLogMode(int32_t index, int32_t mode, uint32_t sizeLimit);

int32_t Multi_GetBufferAmount(int32_t index, uint32_t& count, uint32_t& highWater);
uint32_t Multi_GetCFBufferAmount(int32_t index);
uint8_t Multi_GetDeviceUserID(int32_t index);
bool Multi_IsFileSource(int32_t index);
uint16_t Multi_GetHardFeature(int32_t index);
int32_t Multi_GetFirmwareVersion(int32_t index);
uint32_t Multi_GetSerialNumberValue(int32_t index);
uint8_t Multi_GetDeviceStartState(int32_t index);
int32_t Multi_GetCalibFactorFloatToInt(int32_t index);
int32_t Multi_SetCalibrationData(int32_t index, const std::string& text);
int32_t Multi_ReadQHRData(int32_t index);
int32_t Multi_SetQHRData(int32_t index, const std::string& text);

int32_t Multi_StartTcpServer(int32_t index, uint16_t& port);
int32_t Multi_StopTcpServer(int32_t index);
std::string Multi_GetTcpServerError(int32_t index);
std::string Multi_GetTcpServerClients(int32_t index);
void Multi_TakeLogData(int32_t index, const char* text, int32_t logType);
// Whether the source runs a data server (its log data lines go somewhere).
bool Multi_HasDataServer(int32_t index);
int32_t Multi_SetOnAppData(int32_t index, TAppDataHandler handler);

int32_t Multi_SaveBinaryData(int32_t index, const std::string& part);
int32_t Multi_StopSaveBinaryData(int32_t index);
// Throws when the file cannot be created (after the lock is released).
int32_t Multi_SaveReportData(int32_t index, const std::string& part);
int32_t Multi_StopSaveReportData(int32_t index);

// The API's lock; whoever needs it together with a source's device lock
// takes the device lock first (opening a local device looks it up here).
std::recursive_mutex& Multi_ApiLock();

// The source item of an index (nullptr when there is none); for tests and
// for the layers that need more than the API offers.
TSourceItem* Multi_GetSource(int32_t index);

}  // namespace qmx
