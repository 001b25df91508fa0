/*
 * Turns an open string into one installed measuring device and guards that device for the rest of
 * the item's life. SplitConnectionString cuts the string into parts, OpenConnection picks a device
 * factory from them, and OpenDevice configures, opens and installs the result through
 * SetActualDeviceLocked. The device lock covers device_, its report wrapper and the open state;
 * methods ending in Locked expect the caller to hold it. A second, short-held lock guards a plain
 * pointer to the same device, so that a close can cut a running command without waiting for the
 * device lock. The getters answer through a cache of last values.
 */
#include "sources/source_item.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/file_system.h"
#include "base/event_thread.h"
#include "base/logger.h"
#include "base/netaddr.h"
#include "base/utils.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"

namespace qmx {

namespace {

// Maps byte for byte and keeps the length, so a position found in the copy is also valid in the
// original text. SplitConnectionString and RemoveKeyword rely on that.
std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = AsciiUpper(c);
  return u;
}

// Only s is converted, so the prefix must be passed in upper case or nothing matches.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Upper(s.substr(0, prefix.size())) == prefix;
}

// Removes the keyword (any case) from text; true when it was there.
bool RemoveKeyword(std::string& text, std::string_view keyword) {
  // The keyword must be given in upper case. Only its first occurrence is removed, and the blank
  // that the callers put in front of it goes with it.
  const auto p = Upper(text).find(keyword);
  if (p == std::string::npos) return false;
  text.erase(p, keyword.size());
  return true;
}

bool FileExistsAt(const std::string& name) { return !name.empty() && IsRegularFile(name); }

}  // namespace

// Checks the caller's text that SetDebugLog, SaveBinaryData and SaveReportData place between the
// output folder and a fixed file name ending. An empty part passes, and so does a single dot,
// while "a..b" is refused. The reason is empty exactly when the answer is true.
bool IsSafeFileNamePart(std::string_view part, std::string& reason) {
  reason.clear();
  if (part.find('/') != std::string_view::npos || part.find("..") != std::string_view::npos) {
    reason = "Invalid file name part (no \"/\" or \"..\" allowed): " + std::string(part);
    return false;
  }
  // The cast matters where char is signed: a byte from 0x80 up, as in UTF-8 text, would otherwise
  // be negative, count as below 0x20 and be refused.
  for (char c : part)
    if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) {
      // Shown as hex so that the control character itself does not get into the log or the answer.
      reason = "Invalid file name part (control character): " + StringToHex(part);
      return false;
    }
  return true;
}

// Replaces the same characters that IsSafeFileNamePart refuses, tabs and line breaks included, one
// blank for each. The length stays: "a", CR, LF, "b" becomes "a", two blanks, "b".
std::string BlankControlChars(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) c = ' ';
  return s;
}

TSourceItem::TSourceItem(int32_t index, TZT_Event* receiveEvent, bool resetEventOnEmpty)
    : Index(index), ReceiveEvent(receiveEvent), ResetEventOnEmpty(resetEventOnEmpty) {
  // The logger comes first because the log calls below and in all other methods are addressed by
  // its id.
  LogId = NewLogger();
  Name = fmt::format("TSourceItem[{}]", index);
  decimalSeparator_ = DefaultFormatSettings().DecimalSeparator;
  // No output folder until one is accepted: the files are never made
  // anywhere else.
  LogSetHistory(LogId, true);
  // Exceptions have a folder from the start, the program's own; a SetOutputPath that succeeds
  // moves them to the output folder.
  LogSetExceptionFolder(LogId, GetExeDirectory());
}

// Takes the item down in a fixed order: report file, TCP server, running command, worker, and the
// connection last. The exceptions are caught here because one that leaves a destructor ends the
// program.
TSourceItem::~TSourceItem() {
  try {
    StopSaveReportData();
    std::shared_ptr<TZT_TcpServer> server;
    {
      std::lock_guard<std::mutex> lock(serverLock_);
      // The pointer is taken out under the lock and released after it, so the server's teardown
      // does not hold serverLock_. A caller that got the server from Server() before still shares
      // it and keeps it alive until done.
      server = std::move(tcpServer_);
      hasServer_.store(false, std::memory_order_release);
    }
    server.reset();
    // The owner closes first; a connection left open is closed here so that
    // no device thread outlives the item. The worker ends first, its write
    // cut.
    closesWaiting_.fetch_add(1, std::memory_order_acq_rel);
    // The returned number is not needed: the commands are not resumed, since the device is closed
    // a few lines below.
    CutDeviceCommands();
    worker_.Stop();
    std::lock_guard<std::mutex> lock(deviceLock_);
    closesWaiting_.fetch_sub(1, std::memory_order_acq_rel);
    if (FActualDevice) CloseConnectionLocked();
  } catch (...) {
    LogCurrentException(LogId, Name + ".Destroy failed");
  }
}

// ---- open string -------------------------------------------------------------------------------

ZT_Result TSourceItem::SplitConnectionString(const std::string& openString, uint8_t& userId,
                                             std::string& portPart, std::string& baudPart) {
  // Fills the three outputs and the flags HostMode, LoopForEver and WaitInterval, which
  // OpenConnection reads later, so this call must come first. Example: "QMB2:/HOST:/counter1:10001
  // USERID=2" loses both prefixes, gives userId 2, sets HostMode and ends as portPart "counter1"
  // and baudPart "10001".
  std::lock_guard<std::mutex> lock(deviceLock_);  // the flags are read by the poll
  userId = 255;
  portPart.clear();
  baudPart.clear();
  std::string s(TrimText(openString));
  HostMode = false;
  // The two prefixes are matched in exact case and in this order, unlike the keywords further on,
  // which may have any case.
  if (s.starts_with("QMB2:/")) s.erase(0, 6);
  if (s.starts_with("HOST:/")) {
    s.erase(0, 6);
    HostMode = true;
  }
  const auto p = Upper(s).find("USERID=");
  // The keyword, then its digits, are cut out at the same position p, so the rest of the string
  // closes up and the port parsing below does not see them. The trim drops the blank left at the
  // end.
  if (p != std::string::npos) {
    s.erase(p, 7);
    size_t e = p;
    while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
    const std::string digits = s.substr(p, e - p);
    s.erase(p, e - p);
    s = std::string(TrimText(s));
    // A bad number does not fail the open. No digits, or a value outside 1 to 4, is logged and
    // userId stays 255, which means that no particular user was asked for.
    int32_t value = 0;
    if (!TryStrToInt(digits, value)) {
      LogException(LogId, Name + ".SplitConnectionString extract UserID failed", "EConvertError",
                   "\"" + digits + "\" is not a valid integer value");
    } else if (value >= 1 && value <= 4) {
      userId = uint8_t(value);
    } else {
      LogError(LogId, fmt::format("{}.SplitConnectionString: invalid UserID {}", Name, value));
    }
  }
  LoopForEver = RemoveKeyword(s, " LOOP_FOR_EVER");
  if (LoopForEver) LogLine(LogId, Name + ".SplitConnectionString: LOOP FOR EVER");
  WaitInterval = RemoveKeyword(s, " WAIT_INTERVAL");
  if (WaitInterval) LogLine(LogId, Name + ".SplitConnectionString: WAIT INTERVALL");

  const auto colon = s.rfind(':');
  if (colon == std::string::npos) {
    portPart = s;
  } else if (colon == 0) {
    return ZT_Err_BadFormat;
  } else if (colon == 1 && FileExistsAt(s)) {
    // A colon at index 1 can belong to a drive letter. "C:/data.txt" stays whole if that file
    // exists; otherwise it is split into "C" and "/data.txt" like any other name.
    LogLine(LogId, Name + ".SplitConnectionString: FileExists " + s);
    portPart = s;
  } else {
    portPart = s.substr(0, colon);
    baudPart = s.substr(colon + 1);
  }
  return ZT_No_Err;
}

// ---- opening -----------------------------------------------------------------------------------

namespace {

// The parts of an archive connection. End stays 0 when the open string names no end time.
struct TArchiveRequest {
  std::string Address;
  uint16_t Port = 0;
  TDateTime Start = 0;
  TDateTime End = 0;
};

// Empty on success, else the error text.
std::string ParseArchive(const std::string& address, const std::string& baud, TArchiveRequest& request) {
  // The text is "port start" or "port start;end". In "5000 A;B" the blank is at index 4, so the
  // port is "5000", the start "A" and the end "B". A blank at index 0 means that there is no port,
  // and is refused with the same text as no blank at all.
  const auto blank = baud.find(' ');
  if (blank == std::string::npos || blank == 0) return "TCP-Archive StartTime missing: ";
  const std::string port = baud.substr(0, blank);
  if (!IsValidIPv4(address) || !IsPortText(port)) return "Invalid TCP-Server address: ";
  const std::string_view times = TrimText(std::string_view(baud).substr(blank + 1));
  std::string_view start = times, end;
  const auto semi = times.find(';');
  if (semi != std::string_view::npos) {
    start = TrimText(times.substr(0, semi));
    end = TrimText(times.substr(semi + 1));
  }
  // The parser reports a bad time stamp by throwing. It is caught separately for start and end, so
  // that the error text can name the one that is wrong.
  try {
    request.Start = ParseArchiveTimeStamp(start);
  } catch (const std::exception&) {
    return "Invalid TCP-Archive StartTime: ";
  }
  if (!end.empty()) {
    try {
      request.End = ParseArchiveTimeStamp(end);
    } catch (const std::exception&) {
      return "Invalid TCP-Archive EndTime: ";
    }
  }
  // Address and port are stored only once everything has been accepted, while Start may already be
  // set when an error is returned. The caller must not use the request after an error.
  request.Address = address;
  request.Port = uint16_t(StrToInt(port));
  return {};
}

}  // namespace

ZT_Result TSourceItem::OpenConnection(uint8_t userId, const std::string& portPart, const std::string& baudPart,
                                      bool blockingIO, bool toolContext) {
  // The device lock comes first; the local device lookup takes the API's
  // lock inside it (nothing takes them the other way round).
  std::lock_guard<std::mutex> lock(deviceLock_);
  // Counters and flags of the previous connection must not carry over into the new one.
  state_.MeasurementCounter = 0;
  state_.IgnoreCount = 0;
  state_.HMVDataReceived = false;
  // Any value outside 1 to 4 is kept as 255. CheckTooManyUsersLocked later words its message by
  // this.
  requestedUserId_ = (userId >= 1 && userId <= 4) ? userId : 255;
  LastErrorText.clear();
  // A factory may be empty when that kind of connection is not provided. Each branch tests its own
  // before calling it and otherwise answers ZT_DeviceNotFound through notAvailable.
  const TSourceDeviceFactories f = GetSourceDeviceFactories();
  const TDeviceArgs args{LogId, Index, ReceiveEvent, ResetEventOnEmpty};
  const auto notAvailable = [&](std::string_view kind, const std::string& what) {
    LastErrorText = fmt::format("{} connection not available: {}", kind, what);
    LogError(LogId, Name + ".OpenConnection " + LastErrorText);
    return ZT_DeviceNotFound;
  };

  try {
    // The kinds are tried in a fixed order: TCP, archive, demo data, local device, file, network
    // counter. The substr offsets 4 and 8 are the lengths of "TCP:" and "ARCHIVE:".
    if (StartsWithNoCase(portPart, "TCP:")) {
      const std::string address = portPart.substr(4);
      if (!IsValidIPv4(address) || !IsPortText(baudPart)) {
        LastErrorText = "Invalid TCP-Server address: ";
        return ZT_Err_BadFormat;
      }
      if (!f.TcpClient) return notAvailable("TCP", portPart + ":" + baudPart);
      return OpenDevice(f.TcpClient(args, address, uint16_t(StrToInt(baudPart))), false, false, blockingIO,
                        toolContext, userId);
    }
    if (StartsWithNoCase(portPart, "ARCHIVE:")) {
      TArchiveRequest request;
      const std::string error = ParseArchive(portPart.substr(8), baudPart, request);
      if (!error.empty()) {
        LastErrorText = error;
        return ZT_Err_BadFormat;
      }
      if (!f.TcpArchive) return notAvailable("TCP-Archive", portPart + ":" + baudPart);
      return OpenDevice(f.TcpArchive(args, request.Address, request.Port, request.Start, request.End), false, false,
                        blockingIO, toolContext, userId);
    }
    if (portPart == "DemoData") {
      if (!f.Simulator) return notAvailable("Simulator", portPart);
      return OpenDevice(f.Simulator(args), false, false, blockingIO, toolContext, userId);
    }
    const bool validPort = baudPart.empty() || IsPortText(baudPart);
    // Only an IPv4 address with an empty or valid port skips this block and goes to the network
    // counter. HostMode skips it too, so a host name is not looked up as a local device or a file.
    if (!HostMode && (!IsValidIPv4(portPart) || !validPort)) {
      // A local device: serial port or USB counter from the device list.
      TDevicePtr device;
      bool usb = false;
      std::string errorText;
      std::string kindMissing;
      // Runs inside the lookup, while the listed entry can be read. It only builds the device or
      // notes which kind has no factory; the open itself follows after the lookup has returned.
      const auto make = [&](const TZT_BaseDevice& listed) {
        usb = listed.DeviceType == ZT_HID || listed.DeviceType == ZT_CDC;
        if (!f.Local) {
          kindMissing = usb ? "USB" : "Serial";
          return;
        }
        device = f.Local(args, listed, baudPart);
      };
      bool found = Multi_WithLocalDevice(portPart, errorText, make);
      // A listed name that holds a colon was cut at its last one by SplitConnectionString, so the
      // two parts are joined again for a second try.
      if (!found) found = Multi_WithLocalDevice(portPart + ":" + baudPart, errorText, make);
      if (found) {
        if (!kindMissing.empty()) return notAvailable(kindMissing, portPart);
        if (!device) {
          LastErrorText = errorText.empty() ? "Z+T Device " + portPart + " not found" : errorText;
          return ZT_DeviceNotFound;
        }
        // A USB counter without a serial number is turned away before its port is opened, with
        // advice for the user.
        if (usb && f.HasSerialNumber && !f.HasSerialNumber(*device)) {
          LastErrorText = "USB state of Z+T Device is invalid. Please re-power Z+T Device and try again";
          LogError(LogId, Name + ".OpenConnection " + LastErrorText);
          return ZT_System_Err;
        }
        return OpenDevice(std::move(device), true, false, blockingIO, toolContext, userId);
      }
      // Keeps the lookup's text as the answer in case the name is not a usable file either.
      LastErrorText = errorText;
      if (FileExistsAt(portPart)) {
        if (!f.File) return notAvailable("File", portPart);
        // Caught here rather than by the outer handler, so that an unreadable file answers
        // ZT_DeviceNotFound and not ZT_System_Err.
        try {
          device = f.File(args, portPart, LoopForEver);
        } catch (const std::exception& e) {
          LogException(LogId, Name + ".OpenConnection as file failed", e);
          return ZT_DeviceNotFound;
        }
        if (!device) return ZT_DeviceNotFound;
        return OpenDevice(std::move(device), false, true, blockingIO, toolContext, userId);
      }
      // Nothing of that name (a "CAN:" adapter included: there is no CAN transport).
      return ZT_DeviceNotFound;
    }
    // Network counter.
    std::string address = portPart;
    std::string hostName;
    if (HostMode) {
      hostName = portPart;
      std::string error;
      const auto addresses = ResolveHostAddresses(portPart, error);
      // The name must resolve to exactly one address; with several there is no rule for choosing,
      // so the open fails as if none was found.
      if (!addresses || addresses->size() != 1) {
        LogError(LogId, Name + ".OpenConnection hostname not found " + portPart);
        LastErrorText.clear();
        return ZT_DeviceNotFound;
      }
      address = addresses->front();
      LogLine(LogId, Name + ".OpenConnection hostname " + portPart + " -> " + address);
    }
    // 0 is passed when the string holds no valid port. In HostMode this also covers a port text
    // that is present but invalid.
    const uint16_t serverPort = IsPortText(baudPart) ? uint16_t(StrToInt(baudPart)) : 0;
    if (!f.Network) return notAvailable("Network", address);
    return OpenDevice(f.Network(args, address, hostName, serverPort, LowLevelLog.load()), false, false, blockingIO,
                      toolContext, userId);
  } catch (const std::exception& e) {
    // An exception may come after the device was installed, so the connection is closed here and
    // no half-opened device remains. A more exact error text set earlier is kept.
    LogException(LogId, Name + ".OpenConnection failed", e);
    if (LastErrorText.empty()) LastErrorText = e.what();
    CloseConnectionLocked();
    return ZT_System_Err;
  }
}

// Takes ownership: on every refusal before SetActualDeviceLocked the new device is destroyed on
// return and the installed one is left untouched. Expects the device lock to be held.
ZT_Result TSourceItem::OpenDevice(std::unique_ptr<TZT_BaseDevice> device, bool local, bool isFile,
                                  bool blockingIO, bool toolContext, uint8_t userId) {
  if (!device) {
    if (LastErrorText.empty()) LastErrorText = "No device connection created";
    return ZT_DeviceNotFound;
  }
  if (DefaultReportRoutine(device->DeviceType, device->PeerType) == TZT_ReportRoutine::None) {
    // No report could ever be read from it: refused before it is opened.
    LastErrorText = device->DeviceType == ZT_RawFile
                        ? std::string("No reports can be read from a raw data recording: ")
                        : fmt::format("No reports can be read from a {} connection: ", DeviceTypeName(device->DeviceType));
    LogError(LogId, fmt::format("{}.OpenConnection refused ({}, {}): {}", Name, device->ClassName(),
                                DeviceTypeName(device->DeviceType), LastErrorText));
    return ZT_Err_BadFormat;
  }
  // These settings must be made before OpenPort. A simulator gets none of them, and a file gets no
  // user ID.
  if (device->DeviceType != ZT_Simul) {
    device->SetBlockingIO(blockingIO);
    if (toolContext) device->ContextTool(true);
    if (!isFile) device->SetRequestedUserID(userId);
  }
  LastErrorText.clear();
  std::string error;
  if (!device->OpenPort(error)) {
    ZT_Result r = device->ErrorCode;
    // A failed open must not be reported as success, so a device that set no code of its own
    // answers ZT_DeviceNotConnected.
    if (r == ZT_No_Err) r = ZT_DeviceNotConnected;
    LastErrorText = !error.empty() ? error : device->ErrorText;
    LogError(LogId, Name + ".OpenConnection OpenPort failed: " + LastErrorText);
    return r;
  }
  SetActualDeviceLocked(std::move(device));
  // The user check reads through the installed device, so it can only run after
  // SetActualDeviceLocked; a refusal therefore has to close the connection again.
  if (local) {
    std::string text;
    const ZT_Result r = CheckTooManyUsersLocked(text);
    if (r != ZT_No_Err) {
      LogError(LogId, Name + ".OpenConnection failed " + ResultCodeName(r));
      LastErrorText = text;
      CloseConnectionLocked();
      return r;
    }
  }
  ResetPhaseDataLocked();
  LogLine(LogId, Name + ".OpenConnection END");
  return ZT_No_Err;
}

ZT_Result TSourceItem::CheckTooManyUsers(std::string& errorText) {
  std::lock_guard<std::mutex> lock(deviceLock_);
  return CheckTooManyUsersLocked(errorText);
}

// Polls until the first non-empty report, which either is a refusal or shows that the connection
// works. Hearing nothing in all attempts, or having no device, counts as success.
ZT_Result TSourceItem::CheckTooManyUsersLocked(std::string& errorText) {
  ProcessStringReceived.clear();
  errorText.clear();
  if (!FActualDevice) return ZT_No_Err;
  const int attempts = device_->BlockingIO ? 3 : 100;
  for (int i = 0; i < attempts; ++i) {
    LogLine(LogId, fmt::format("{}.CheckTooManyUsers: CallCounter={}", Name, i));
    std::string report;
    ZT_Result r = ProcessStringLocked(report);
    // A cleared or overflowed receive buffer is no reason to refuse a fresh connection, and
    // neither is the format error below. The loop goes on after them.
    if (r == ZT_Err_ReceiveBufferCleared || r == ZT_Err_ReceiveBufferOverflow) r = ZT_No_Err;
    if (r != ZT_No_Err && report.find("unexpected end character received") != std::string::npos) {
      LogError(LogId, Name + ".CheckTooManyUsers: Formatfehler ignorieren");
      r = ZT_No_Err;
      report.clear();
    }
    if (r != ZT_No_Err) {
      errorText = report;
      LogError(LogId, Name + ".CheckTooManyUsers - Fehler aufgetreten: " + report);
      return r;
    }
    if (!report.empty()) {
      std::string lower = report;
      std::transform(lower.begin(), lower.end(), lower.begin(), AsciiLower);
      if (lower.find("too many users") != std::string::npos) {
        // The first two bytes are a big-endian code and the text follows them. Bytes 0x12 0x34
        // give "1234: ", followed by the remaining text or, if a certain user was requested, by a
        // message with that UserID.
        const uint32_t code = report.size() >= 2 ? GetBE16(report.data()) : 0;
        errorText = fmt::format("{:04X}: ", code);
        if (requestedUserId_ != 255)
          errorText += fmt::format("UserID {} already in use", requestedUserId_);
        else
          errorText += report.size() > 2 ? report.substr(2) : std::string();
        LogError(LogId, Name + ".CheckTooManyUsers - Fehlermeldung eingetroffen: " + errorText);
        if (!device_->ConnectedUsers.empty()) {
          errorText += " " + device_->ConnectedUsers;
          LogError(LogId, Name + ".CheckTooManyUsers - inkl. connected: " + errorText);
        }
        return ZT_TooManyUser;
      }
      // This report has been taken from the device and would be lost to the measurement, so it is
      // kept here. The next check clears it.
      ProcessStringReceived = report;
      LogLine(LogId, Name + ".CheckTooManyUsers - Empfangsstring aufbewahren: " + StringToHex(report));
      return ZT_No_Err;
    }
    LogLine(LogId, Name + ".CheckTooManyUsers - nichts empfangen");
    // With an event the wait ends early when data arrives; without one a short sleep keeps the
    // loop from spinning.
    if (ReceiveEvent != nullptr)
      ReceiveEvent->WaitFor(100);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ZT_No_Err;
}

void TSourceItem::SetActualDevice(std::unique_ptr<TZT_BaseDevice> device) {
  std::lock_guard<std::mutex> lock(deviceLock_);
  SetActualDeviceLocked(std::move(device));
}

// Installs a device, or with null only removes the present one. The order is wrapper, cut pointer,
// old device, new device, because the first two refer to the device without owning it.
void TSourceItem::SetActualDeviceLocked(std::unique_ptr<TZT_BaseDevice> device) {
  if (!device && !device_) return;
  LogLine(LogId, Name + ".SetActualDevice " + (device ? DeviceDescription(*device) : std::string("nil")));
  closeRequested_ = false;
  if (device) {
    // A failed write of an old device is not told of the new one.
    writeFailure_ = ZT_No_Err;
    writeFailureText_.clear();
  }
  FActualDevice.reset();
  {
    // The cut pointer leaves the old device before that one is destroyed below. CutDeviceCommands
    // uses the pointer under the same lock, so it cannot reach a freed device. The new number
    // marks earlier cuts as belonging to another device.
    std::lock_guard<std::mutex> lock(cutLock_);
    cutDevice_ = device.get();
    ++cutDeviceNumber_;
  }
  if (device_) {
    LogLine(LogId, Name + ".SetActualDevice free old device=" + DeviceDescription(*device_));
    device_.reset();
  }
  if (!device) return;
  device->SetLowLevelLog(LowLevelLog.load());
  device->FormatSettings.DecimalSeparator = decimalSeparator_.load();
  // The thousands separator must differ from the decimal one: a decimal ',' gives '.', anything
  // else gives ','.
  device->FormatSettings.ThousandSeparator = decimalSeparator_.load() == ',' ? '.' : ',';
  device->SetCalibFactorFloatToInt(CalibFactor);
  device_ = std::move(device);
  FActualDevice = std::make_unique<TZT_ReportDevice>(device_.get());
  FActualDevice->ReportLog = ReportLog.load();
  FActualDevice->SetQueuedCommandWriter([this] { worker_.Wake(); });
}

// A command holds the device lock across its device I/O: the close cuts it
// first, so that it does not wait out the command's time-out.
void TSourceItem::CloseConnection() {
  // The count is up only while this thread waits for the device lock, and it is taken back as soon
  // as the lock is held.
  closesWaiting_.fetch_add(1, std::memory_order_acq_rel);
  const uint64_t number = CutDeviceCommands();
  std::unique_lock<std::mutex> lock(deviceLock_);
  closesWaiting_.fetch_sub(1, std::memory_order_acq_rel);
  ResumeDeviceCommandsLocked(number);
  CloseConnectionLocked();
}

// Ends a running command but keeps the connection. Getting the device lock means that the cut
// command has let go of it; only then are commands allowed again.
void TSourceItem::CutCommand() {
  const uint64_t number = CutDeviceCommands();
  std::lock_guard<std::mutex> lock(deviceLock_);
  ResumeDeviceCommandsLocked(number);
}

// Must not take the device lock, since the command to be cut holds it. Returns the number of the
// device that was cut, or 0 if there was none, for ResumeDeviceCommandsLocked.
uint64_t TSourceItem::CutDeviceCommands() {
  uint64_t number = 0;
  {
    std::lock_guard<std::mutex> lock(cutLock_);
    if (cutDevice_ == nullptr) return 0;
    cutDevice_->CutCommands();
    number = cutDeviceNumber_;
  }
  return number;
}

void TSourceItem::ResumeDeviceCommandsLocked(uint64_t number) {
  std::lock_guard<std::mutex> lock(cutLock_);
  // The device may have been replaced between the cut and this call. If device 3 was cut and 4 is
  // now installed, the numbers differ and device 4 is left alone.
  if (number != 0 && number == cutDeviceNumber_ && cutDevice_ != nullptr) cutDevice_->ResumeCommands();
}

void TSourceItem::CloseConnectionLocked() {
  if (!device_) return;
  LogLine(LogId, Name + ".CloseConnection");
  // A port that fails to close is only logged, so that the device is removed in any case.
  try {
    device_->ClosePort();
  } catch (const std::exception& e) {
    LogException(LogId, Name + ".CloseConnection FActualDevice.Device.ClosePort failed", e);
  }
  SetActualDeviceLocked(nullptr);
}

// Waits for the device lock, unlike the getters below, so a running command can hold up the
// answer.
bool TSourceItem::IsOpen() const {
  std::lock_guard<std::mutex> lock(deviceLock_);
  return device_ != nullptr;
}

// ---- getters -----------------------------------------------------------------------------------
// While the device lock is held (an open, a close, a command, a poll) or the
// connection recovers on its own thread, the getters answer at once with
// what they read last: nobody waits on a device for them.

int32_t TSourceItem::GetDeviceType() const {
  // 255 stands for no device. The other getters have their own such values: -1 for the firmware,
  // 0xFFFFFFFF for the serial number and 0 for amounts and features.
  return Cached(cache_.DeviceType, [&] { return device_ ? int32_t(device_->DeviceType) : 255; });
}

uint8_t TSourceItem::GetDeviceStartState() const {
  return Cached(cache_.StartState, [&] { return device_ ? device_->StartState.load() : uint8_t(0); });
}

uint16_t TSourceItem::GetHardFeature() const {
  return Cached(cache_.HardFeature, [&] { return device_ ? device_->HardFeature : uint16_t(0); });
}

int32_t TSourceItem::GetFirmwareVersion() const {
  return Cached(cache_.Firmware, [&] { return device_ ? device_->FirmwareVersion : -1; });
}

uint32_t TSourceItem::GetSerialNumberValue() const {
  return Cached(cache_.Serial, [&] { return device_ ? device_->GetSerialNumberValue() : 0xFFFFFFFFu; });
}

uint8_t TSourceItem::GetCFUserID() const {
  return Cached(cache_.CFUser, [&] { return device_ ? device_->GetCFUserID() : uint8_t(255); });
}

uint32_t TSourceItem::GetCFBufferAmount() const {
  return Cached(cache_.CFBuffer, [&] { return device_ ? device_->CFBufferAmount.load() : 0u; });
}

void TSourceItem::GetBufferAmounts(uint32_t& count, uint32_t& highWater) const {
  // Both amounts travel as one 64-bit value, so that a cached answer holds a pair from the same
  // reading. Count 5 and high water 9 are stored as 9 * 2^32 + 5 and taken apart again below.
  const uint64_t both = Cached(cache_.Buffer, [&] {
    uint32_t c = 0, h = 0;
    if (device_) device_->GetBufferAmounts(c, h);
    return (uint64_t(h) << 32) | c;
  });
  count = uint32_t(both);
  highWater = uint32_t(both >> 32);
}

bool TSourceItem::IsFileSource() const {
  const int32_t t = GetDeviceType();
  return t == ZT_BinFile || t == ZT_TxtFile || t == ZT_RawFile;
}

// fn runs with the device lock held, so it must not call methods that take this lock, such as
// IsOpen or CloseConnection: the mutex is not recursive. On false, fn was not called.
bool TSourceItem::WithDevice(const std::function<void(TZT_BaseDevice&, TZT_ReportDevice&)>& fn) {
  std::lock_guard<std::mutex> lock(deviceLock_);
  if (!device_ || !FActualDevice || device_->Busy()) return false;
  fn(*device_, *FActualDevice);
  return true;
}

// ---- the decoder's view ------------------------------------------------------------------------
// These run inside a poll, with the device lock held.

bool TSourceItem::ReportLogActive() const { return ReportLog.load() && LogIsOpen(LogId); }

bool TSourceItem::IsEspDevice() const { return device_ && device_->PeerType == ZT_PeerESP; }

int32_t TSourceItem::GetReceivedSec() const { return device_ ? device_->ReceivedSec : 0; }

void TSourceItem::SetReceivedSec(int32_t count) {
  if (device_) device_->SetReceivedSec(count);
}

bool TSourceItem::DeviceIsHMVonly() const { return FActualDevice && FActualDevice->IsHMVonly(); }

std::string TSourceItem::Check7902Report(const std::string& payload) {
  return device_ ? RunCheck7902(*device_, payload) : std::string();
}

void TSourceItem::SetIsHMVonly(bool on) {
  // An unchanged value returns early, so the log line and the time-out are set on a change only.
  // Switching off does not touch the read time-out.
  if (on == IsHMVonly.load()) return;
  IsHMVonly = on;
  LogLine(LogId, Name + ".SetIsHMVonly " + BoolText(on));
  if (on && device_) device_->SetReadTimeoutMs(1200);
}

void TSourceItem::SetReferenceClockError(bool on) {
  if (device_) device_->SetReferenceClockError(on);
  // When the clock error ends, phase data gathered until then is dropped and starts afresh.
  if (!on) ResetPhaseDataLocked();
}

void TSourceItem::ReSync() {
  LogLine(LogId, "TSourceItem.ReSync");
  if (FActualDevice) FActualDevice->ReSync();
}

void TSourceItem::DecoderLog(std::string_view text) { LogLine(LogId, text); }

void TSourceItem::DecoderLogError(std::string_view text) { LogError(LogId, text); }

}  // namespace qmx
