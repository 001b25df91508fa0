/*
 * Runs a sensor session from open to close: it makes the device the open string asks for,
 * configures and connects it, and moves its reports into the store. A report travels from
 * GetReport through ReportAuswerten to the store, which calls back into CheckAlarms and AddWarning
 * before the entry is finished. Methods work on a shared copy of the device pointer, so a device
 * replaced meanwhile stays valid for them. Interval, ranges and debug switches are also kept in
 * the session and given to the next device. CreateDatamanager has to run before opening, closing
 * or reporting, which use the store without a null check.
 */
#include "sessions/sensor_session.h"

#include <fmt/format.h>

#include <cmath>

#include "base/datetime.h"
#include "base/logger.h"
#include "base/qmx_settings.h"
#include "base/result_codes.h"
#include "base/settings_store.h"
#include "base/sync_list.h"
#include "base/utils.h"
#include "protocol/header_word.h"
#include "transports/labjack_device.h"
#include "transports/snmp_device.h"

namespace qmx {

namespace {
// Open strings are compared with these byte for byte, so case and the blank after the colon count.
const std::string kDemoOpenString = "DemoSensor";
const std::string kSNMPPrefix = "TCW122B-CM: ";
const std::string kLabJackPrefix = "LabJack-T4: ";

std::string CommandHex(const std::string& command) {
  return BytesToHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(command.data()), command.size()));
}

// Fifteen significant digits keep 0.1 as "0.1"; seventeen would print 0.10000000000000001.
std::string GeneralText(double v) { return fmt::format("{:.15g}", v); }

// The record belongs to the sync list once AddSync has taken it, so it must be filled in
// completely before that call.
void PostSync(const TSyncSender* sender, int32_t what, int32_t code, int32_t aInt) {
  auto r = std::make_unique<TMainSyncData>();
  r->What = what;
  r->Code = code;
  r->aInt = aInt;
  r->SetSender(sender);
  AddSync(std::move(r));
}
}  // namespace

// ---- Construction ----------------------------------------------------------

TSensorSessionItem::TSensorSessionItem(int32_t logId, int32_t index, TSessionUpdateCallback onSessionUpdate,
                                       TMessageCallback onMessage)
    : TSessionItem(fmt::format("TSensorSessionItem[{}/{}]", index, BoolText(false))),
      OnSessionUpdate(std::move(onSessionUpdate)),
      OnMessage(std::move(onMessage)) {
  SessionType = stTCW122B;
  BaseCreate(logId, index);
  IntervalIndexMin = 6;
  IntervalIndexMax = 13;
  InitChannelData(Channels, cdkSensor);
  // With source letter A, the channels are named Sensor_A1, Sensor_A2 and so on, until settings or
  // the window replace the names.
  const char letter = SourceLetter(Index);
  for (int32_t n = 1; n <= kChannelDataChannels; ++n)
    SetChannelDataName(Channels, n, fmt::format("Sensor_{}{}", letter, n));
}

// The store is shared and can outlive the session, so its owner pointer is cleared before the
// session's members go. It is null here when CreateDatamanager was not called.
TSensorSessionItem::~TSensorSessionItem() {
  Log(Name + ".Destroy");
  StopDebugFileChecks();
  openClose_.Unshared();  // no other thread reaches the session any more
  BaseDestroy();
  if (sensorDM_) sensorDM_->SetOwner(nullptr);
  SetDevice(nullptr);  // a shared holder (a view) may keep it a little longer
}

// The session keeps a typed pointer to the same store the caller receives. Callbacks and owner are
// set before the store is returned, so they are in place when the caller starts using it.
std::shared_ptr<TDataManagement> TSensorSessionItem::CreateDatamanager() {
  Log(Name + ".CreateDatamanager");
  sensorDM_ = std::make_shared<TQMX_SensorDM>(LogId, Index, IsCopy);
  sensorDM_->SetSyncText("0");
  sensorDM_->OnError = [this](int32_t code, int32_t value, const std::string& text) { AddError(code, value, text); };
  sensorDM_->OnReset = [this](int32_t code, TDataManagement*) { SensorStoreReset(code); };
  sensorDM_->OnChannelCount = [this](int32_t code, int32_t count) { SensorStoreChannelCount(code, count); };
  sensorDM_->SetOwner(this);
  return sensorDM_;
}

// The cleared store is announced on two paths: queued for the window, and directly to the sampler.
void TSensorSessionItem::SensorStoreReset(int32_t code) {
  PostSync(this, swDataReset, code, 0);
  if (TMultiSamplerIntf* s = sensorDM_->Sampler()) s->UpdateSession(Index, IsCopy, seDataCleared, {});
}

void TSensorSessionItem::SensorStoreChannelCount(int32_t code, int32_t count) {
  PostSync(this, swChannelCount, code, count);
}

// Window thread: the channel records are the window's (leaf lock), shown at
// once.
void TSensorSessionItem::SetChannelData(const TZT_ChannelData& data) {
  // The records are copied out under the lock, and the snapshot is updated after it is released,
  // so the lock stays a leaf.
  TZT_ChannelData shown;
  {
    std::lock_guard lock(WindowFieldsLock());
    for (int32_t n = 1; n <= kChannelDataChannels; ++n) {
      SetChannelDataColor(Channels, n, GetChannelDataColor(data, n));
      // Channel numbers start at 1 but the name array at 0: channel 1 takes Name[0].
      SetChannelDataName(Channels, n, data.Name[size_t(n - 1)]);
    }
    shown = Channels;
  }
  ShowInSnapshot([&](TSessionSnapshot& f) {
    f.ChannelData = shown;
    f.ChannelNames[csReal] = ChannelNamesOf(shown);
    f.ChannelNames[csHmv] = f.ChannelNames[csReal];
  });
}

// The device's ranges, kinds and units are read under its field lock, a leaf
// that no poll or open holds across the device I/O.
std::vector<TSessionSnapshot::TSensorRangeRow> TSensorSessionItem::RangeRows() const {
  std::vector<TSessionSnapshot::TSensorRangeRow> rows;
  if (auto d = GetDevice()) {
    const int32_t count = d->ChannelCount();
    for (int32_t c = 1; c <= count; ++c) rows.push_back({d->GetRangeInfo(c), d->GetChannelKindName(c), d->GetChannelUnit(c)});
    std::lock_guard lock(rangesLock_);
    // Remembered at each call with a device, so the branch below has rows to show while there is
    // none.
    lastRows_ = rows;
    return rows;
  }
  // Between two devices (a re-open): the last device's rows with the ranges
  // the next one takes.
  std::lock_guard lock(rangesLock_);
  rows = lastRows_;
  // Rows count from 0 and stored ranges from 1, so row 0 takes storedRanges_[1]. An empty or
  // unreadable text leaves the remembered range, and lastRows_ itself isn't altered.
  for (size_t i = 0; i < rows.size() && i + 1 < storedRanges_.size(); ++i) {
    TSensorRangeInfo info;
    if (!storedRanges_[i + 1].empty() && ParseRangeInfo(storedRanges_[i + 1], info)) rows[i].Range = info;
  }
  return rows;
}

void TSensorSessionItem::FillSamplerFacts(TSessionSnapshot& f) {
  TSessionItem::FillSamplerFacts(f);
  f.SensorRanges = RangeRows();
  f.SensorAlarm = AlarmSettings();
  // The device's header word is ahead of the store's: the store takes it
  // with the values it heads.
  if (auto d = GetDevice()) {
    const uint16_t word = d->HeaderWord();
    // ReportAuswerten compares this with the header of each report and publishes again when they
    // differ. The initial -1 can't equal a 16-bit word, so the first comparison without facts also
    // leads to a publication.
    factsHeaderWord_ = word;
    f.IntervalName = TZTHeader(word).GetIntervalName();
  }
}

std::shared_ptr<TQMX_BaseSensorDevice> TSensorSessionItem::GetDevice() const {
  std::lock_guard lock(deviceLock_);
  return device_;
}

void TSensorSessionItem::SetDevice(std::shared_ptr<TQMX_BaseSensorDevice> device) {
  std::shared_ptr<TQMX_BaseSensorDevice> old;
  {
    std::lock_guard lock(deviceLock_);
    old = std::move(device_);
    device_ = std::move(device);
  }
  // old is released here, outside the lock (its destructor joins its thread).
}

// A live device has the say; intervalMs_ holds the last known value for the time without one.
int32_t TSensorSessionItem::GetInterval() const {
  if (auto d = GetDevice()) return d->GetInterval();
  return intervalMs_.load();
}

void TSensorSessionItem::ErrorLine(const std::string& text) const { LogError(LogId, text); }

// ---- Messages --------------------------------------------------------------

void TSensorSessionItem::AddError(int32_t code, int32_t value, const std::string& text) {
  if (OnMessage) OnMessage(Index, code, value, text, mkError, true);
}
void TSensorSessionItem::AddWarning(int32_t code, int32_t value, const std::string& text) {
  if (OnMessage) OnMessage(Index, code, value, text, mkWarning, true);
}
void TSensorSessionItem::AddInfo(int32_t code, int32_t value, const std::string& text) {
  if (OnMessage) OnMessage(Index, code, value, text, mkInfo, true);
}

// The second separator is not used here. Without a store the call does nothing, and a store made
// later starts with the separator from the settings.
void TSensorSessionItem::SetStoreSeparators(char logSep, char) {
  if (sensorDM_) sensorDM_->SetDecimalSeparator(logSep);
}

// Reacts just to the bit of value 4: flags 6 goes on to the device, flags 3 returns at once.
void TSensorSessionItem::UpdateOptions(uint8_t flags) {
  if ((flags & 4) == 0) return;
  if (auto d = GetDevice()) d->UpdateTemperatureUnit();
}

// ---- Commands --------------------------------------------------------------

void TSensorSessionItem::SetCommand(const std::string& command, const std::string& caption) {
  // The info appears after the device has accepted the command; for a refused one SendCommand has
  // already reported the error.
  if (SendCommand(command)) AddInfo(kMsgSendingCommand, 0, "Cmd " + caption);
}

bool TSensorSessionItem::SendCommand(const std::string& command) {
  const std::string hex = CommandHex(command);
  auto d = GetDevice();
  if (!d) {
    const std::string t = "Command " + hex + " ignored: no device";
    ErrorLine(Name + ".SendCommand " + t);
    AddError(kMsgSendCommandFailed, 0, t);
    return false;
  }
  Log(Name + ".SendCommand " + hex);
  // Taken before the command so that the comparison below can tell whether the command changed the
  // interval.
  const int32_t before = d->GetInterval();
  const ZT_Result r = d->SendCommand(command);
  if (r != ZT_No_Err) {
    ErrorLine(Name + ".SendCommand " + hex + " failed: " + d->LastErrorText());
    AddError(kMsgSendCommandFailed, 0, d->LastErrorText());
    return false;
  }
  // Empty values make the store announce the new header without using a ring entry, so the change
  // needn't wait for the next report.
  if (d->GetInterval() != before) sensorDM_->AddValues({}, d->HeaderWord());
  return true;
}

// ---- Debug -----------------------------------------------------------------

std::string TSensorSessionItem::Debug(bool enable) {
  Log(Name + ".Debug " + BoolText(enable));
  if (enable) {
    if (std::string refused = DebugFolderRefusal(); !refused.empty()) {
      ErrorLine(Name + ".Debug failed: " + refused);
      DebugLogOn = false;
      return refused;
    }
  }
  // Kept even when there is no device: the next open that handles debugging starts the file from
  // this switch.
  DebugLogOn = enable;
  auto d = GetDevice();
  if (!d) return {};
  if (enable) d->SetLogMode(logCreateNew, 0);
  const std::string err = d->SetDebugFile(enable, SourceLetter(Index));
  if (!err.empty()) {
    ErrorLine(Name + ".Debug failed: " + err);
    DebugLogOn = false;  // the file is off
  } else if (enable) {
    Log(Name + ".DebugFileName=" + d->GetLogFileName());
    CheckDebugFileLater();  // the loggers' writer makes the file
  }
  return err;
}

std::string TSensorSessionItem::DebugFileFailure() const {
  auto d = GetDevice();
  // A log file name counts as success, so the device is asked for an error just while it has no
  // name.
  if (!d || !d->GetLogFileName().empty()) return {};
  return d->DebugFileError();
}

void TSensorSessionItem::DebugFlags(bool report, bool lowLevel) {
  if (auto d = GetDevice()) {
    d->SetReportLog(report);
    d->SetLowLevelLog(lowLevel);
  }
  // Kept for the next device, which gets both flags before it connects. ReportAuswerten also reads
  // DebugReport itself.
  DebugReport = report;
  DebugLowLevel = lowLevel;
}

void TSensorSessionItem::SetOpenParams(const std::string& openString, int32_t connectionType, int32_t color,
                                       const std::string& friendlyName) {
  // Compared before the base call takes over the new values. A different connectionType alone does
  // not trigger the update callback.
  const bool changed = openString != OpenString || color != Color || friendlyName != FriendlyName;
  TSessionItem::SetOpenParams(openString, connectionType, color, friendlyName);
  if (changed && OnSessionUpdate) OnSessionUpdate(this);
}

// ---- Open and close --------------------------------------------------------

std::shared_ptr<TQMX_BaseSensorDevice> TSensorSessionItem::MakeDevice(const std::string& openString,
                                                                     std::string& argument) {
  // The whole string is the default argument; a matched prefix is cut off, so "TCW122B-CM: abc"
  // connects with "abc". A string that matches nothing gives nullptr, which DoOpenDevice answers
  // with "Unknown Device".
  argument = openString;
  // Recomputed on every open: a demo sensor changed in place to an SNMP
  // one needs a counter again.
  NeedsZT = openString != kDemoOpenString;
  if (openString == kDemoOpenString) return std::make_shared<TQMX_DemoSensorDevice>();
  if (openString.size() >= kSNMPPrefix.size() && openString.compare(0, kSNMPPrefix.size(), kSNMPPrefix) == 0) {
    argument = openString.substr(kSNMPPrefix.size());
    return std::make_shared<TSNMP_Device>();
  }
  return nullptr;
}

std::string TSensorSessionItem::OpenDevice() { return DoOpenDevice(true, true); }

// Returns an empty text on success, otherwise the reason. The new device stays local while it is
// configured and connected, and becomes the session's device just after a successful connection.
// fullDebug adds the debug folder and file; snmpText selects the "Connecting to" wording for an
// SNMP device.
std::string TSensorSessionItem::DoOpenDevice(bool fullDebug, bool snmpText) {
  std::lock_guard guard(openClose_);
  // The window may rewrite it meanwhile ("Change Source...").
  const std::string openString = OpenStringCopy();
  Log(Name + ".OpenDevice: " + openString);
  // Until the hand-over below GetDevice answers nullptr: GetReport returns false, and a range set
  // by the window goes to storedRanges_ alone.
  SetDevice(nullptr);
  DeviceLost = false;
  std::string argument;
  std::shared_ptr<TQMX_BaseSensorDevice> d;
  // A device from the maker gets the full open string as its argument. MakeDevice is skipped, so
  // NeedsZT is not recomputed.
  if (deviceMaker_) {
    argument = openString;
    d = deviceMaker_(openString);
  } else {
    d = MakeDevice(openString, argument);
  }
  std::string err;
  if (!d) {
    err = "Unknown Device: " + openString;
    Connected = false;
    Log(Name + ".OpenDevice END: " + err);
    return err;
  }
  if (fullDebug) {
    std::string folder;
    {
      std::lock_guard lock(WindowFieldsLock());
      folder = DebugPath;
    }
    // None taken yet: the device's own (the debug root folder).
    if (!folder.empty()) d->SetDebugFolder(folder);
  }
  d->SetLowLevelLog(DebugLowLevel);
  d->SetReportLog(DebugReport);
  bool checkDebugFile = false;
  // A debug file that can't be started is reported, but the open goes on without it.
  if (fullDebug && DebugLogOn) {
    std::string derr = DebugFolderRefusal();
    if (derr.empty()) {
      d->SetLogMode(logCreateNew, 0);
      derr = d->SetDebugFile(true, SourceLetter(Index));
    }
    if (derr.empty()) {
      Log(Name + ".OpenDevice DebugFileName=" + d->GetLogFileName());
      checkDebugFile = true;  // once the session has the device
    } else {
      ErrorLine(Name + ".OpenDevice Debug failed: " + derr);
      // At a start the stored switch stays (told as a settings error).
      DebugFileFailed(derr, TakeDebugCheckAtRead());
    }
  }
  // Interval and ranges are set before connecting, while no other thread can reach the device
  // through the session.
  d->SetInterval(intervalMs_.load());
  {
    // From the session's copy, not the store: a save may rewrite the store
    // while the device opens on a worker.
    std::lock_guard lock(rangesLock_);
    for (int32_t n = 1; n <= kSensorChannels; ++n) {
      // Starts from the device's own range, which stays in force when the stored text is empty or
      // can't be parsed.
      TSensorRangeInfo info = d->GetRangeInfo(n);
      if (!storedRanges_[size_t(n)].empty() && ParseRangeInfo(storedRanges_[size_t(n)], info)) d->SetRangeInfo(n, info);
    }
  }
  Log(Name + ".OpenDevice: Device.OpenConnection");
  // May wait on the device. Just openClose_ is held here, none of the leaf locks, so the window's
  // setters aren't blocked.
  err = d->OpenConnection(argument);
  if (!err.empty()) {
    Connected = false;
    ErrorLine(Name + ".OpenDevice: " + openString + " failed: " + err);
    // d is released here; nobody else has seen it.
  } else {
    Log(Name + ".OpenDevice: Device.OpenConnection: ok");
    {
      // The ranges the window set while the device opened go with it: the
      // device is handed over under the ranges' lock.
      std::lock_guard lock(rangesLock_);
      // Repeats the transfer done before connecting. If the window set channel 2 during the
      // connection, SetRangeInfo found no device and changed storedRanges_[2] alone; this pass
      // brings it to the device.
      for (int32_t n = 1; n <= kSensorChannels; ++n) {
        TSensorRangeInfo info = d->GetRangeInfo(n);
        if (!storedRanges_[size_t(n)].empty() && ParseRangeInfo(storedRanges_[size_t(n)], info))
          d->SetRangeInfo(n, info);
      }
      // Still under rangesLock_: a range set after this finds the device, one set before is
      // already in it. The order rangesLock_, then deviceLock_ is the same as in SetRangeInfo.
      SetDevice(d);
    }
    if (checkDebugFile) CheckDebugFileLater();
    Connected = true;
    // Cleared so that a later close reads "Disconnect" and not the missing QMB text.
    ZTmissing = false;
    const bool snmp = snmpText && d->DeviceKind() == sdkSNMP;
    AddInfo(kMsgConnected, 0, (snmp ? "Connecting to: " : "Connected to: ") + openString);
    if (OnSessionUpdate) OnSessionUpdate(nullptr);
    // The empty text passes on the interval without a mode message.
    ThreadReport(*d, {});
  }
  // The device's channels and ranges for the window.
  PublishSamplerFacts();
  Log(Name + ".OpenDevice END: " + err);
  return err;
}

void TSensorSessionItem::CloseDevice(bool) { DoCloseDevice(true); }

void TSensorSessionItem::DoCloseDevice(bool logClose) {
  std::lock_guard guard(openClose_);
  // Makes a repeated close, or one after a failed open, do nothing and report nothing.
  if (!Connected) return;
  Log(Name + ".CloseDevice: " + OpenStringCopy());
  // For a lost device GetReport has already told the error, so no second message follows.
  if (!DeviceLost) AddInfo(kMsgConnected, 0, ZTmissing ? "Disconnect (missing QMB)" : "Disconnect");
  if (TMultiSamplerIntf* s = sensorDM_->Sampler()) s->UpdateSession(Index, IsCopy, seClosed, {});
  // The device is closed but stays the session's device, so its ranges and settings can still be
  // read. The next open replaces it, or GetReport drops it.
  if (auto d = GetDevice()) {
    if (logClose) Log(Name + ".CloseDevice: CloseConnection");
    d->CloseConnection();
  }
  Connected = false;
  if (OnSessionUpdate) OnSessionUpdate(nullptr);
}

void TSensorSessionItem::SetZTmissing() {
  Log(Name + ".SetZTmissing");
  // Set before closing, because the close chooses its message by this flag.
  ZTmissing = true;
  CloseDevice(true);
}

// ---- Reports ---------------------------------------------------------------

bool TSensorSessionItem::GetReport() {
  // Comes before the device check, so changed alarm settings or ranges are published even while
  // there is no device.
  PublishStaleSamplerFacts();
  auto d = GetDevice();
  if (!d) return false;
  std::vector<double> values;
  // True is returned just when values were stored. No values and a timeout both give false without
  // a message; the other failures are logged and reported.
  const ZT_Result r = d->GetReport(values);
  // Stamped right after the read, before storing and alarm checks can add delay, and for any
  // result that brought values.
  if (!values.empty()) StampReportPcTime(NowDateTime());
  if (r == ZT_No_Err) {
    if (values.empty()) return false;
    ReportAuswerten(*d, values);
    return true;
  }
  if (r == ZT_Err_RequestTimeout) return false;
  // A recovery is reported first; values that came with it are then stored like a normal report.
  if (r == ZT_No_Err_Recovered) {
    AddInfo(kMsgRecovered, 0, d->RecoveryText());
    if (values.empty()) return false;
    ReportAuswerten(*d, values);
    return true;
  }
  ErrorLine(Name + ".GetReport failed: " + ResultCodeName(r));
  if (r == ZT_DeviceNotConnected) {
    AddError(kMsgConnectFailed, 0, d->LastErrorText());
    // Has to precede CloseDevice, which otherwise adds a "Disconnect" message after the error.
    DeviceLost = true;
    CloseDevice(true);
  } else {
    // The session stays connected after such an error, so the next call polls the device again.
    AddError(kMsgReadReportFailed, 0, d->LastErrorText());
  }
  if (!Connected) {
    ErrorLine(Name + ".GetReport free device");
    // Only this session's reference goes; a view holding the device keeps it.
    std::lock_guard lock(deviceLock_);
    // An open may have put a new device in place during the poll, so just the polled one is
    // dropped. The local d still holds it, which keeps its destructor, and the thread it joins,
    // out of the lock.
    if (device_ == d) device_.reset();
  }
  return false;
}

// Exceptions are logged and passed on, so they leave GetReport too and its caller has to deal with
// them.
void TSensorSessionItem::ReportAuswerten(TQMX_BaseSensorDevice& d, const std::vector<double>& values) {
  try {
    if (DebugReport) {
      std::string t;
      for (size_t i = 0; i < values.size(); ++i) t += (i ? ", " : "") + GeneralText(values[i]);
      Log(Name + ".ReportAuswerten: " + t);
    }
    // A new header reaches the sampler's facts before the values it heads.
    if (int32_t(d.HeaderWord()) != factsHeaderWord_.load()) PublishSamplerFacts();
    sensorDM_->AddValues(values, d.HeaderWord());
    // Asked after the values are stored, so the mode message follows the report that brought the
    // change.
    if (d.TakeIntervalChanged())
      ThreadReport(d, "Interval setting changed to " + TZTHeader(d.HeaderWord()).GetIntervalName());
  } catch (const std::exception& e) {
    LogException(LogId, Name + ".ReportAuswerten failed", e);
    throw;
  }
}

// Brings intervalMs_ in line with the device, so the next open starts with the interval last in
// use. The rate index is posted on each call, the message just when there is text.
void TSensorSessionItem::ThreadReport(TQMX_BaseSensorDevice& d, const std::string& text) {
  const int32_t ms = d.GetInterval();
  if (ms != intervalMs_.load()) {
    intervalMs_ = ms;
    Log(fmt::format("{}.ThreadReport, ms={}", Name, ms));
  }
  PostSync(this, swRateIndex, d.IntervalIndex(), ms);
  if (!text.empty()) AddInfo(kMsgModeChanged, 0, text);
}

// ---- Sensor warnings ---------------------------------------------------------

std::string TSensorSessionItem::CheckAlarms(std::span<const double> values) {
  // Fetched before alarmLock_ is taken, so deviceLock_ is not nested inside it. Without a device
  // there is nothing to check against, and the empty answer means no warning.
  auto d = GetDevice();
  if (!d) return {};
  std::lock_guard lock(alarmLock_);
  return alarmCheck_.Check(values, *d, alarmSettings_, GetTickCountMs());
}

bool TSensorSessionItem::AlarmAddToLog() const {
  std::lock_guard lock(alarmLock_);
  return alarmSettings_.AddToLog;
}

TSensorAlarmSettings TSensorSessionItem::AlarmSettings() const {
  std::lock_guard lock(alarmLock_);
  return alarmSettings_;
}

// The window's setters take only leaf locks (alarmLock_, rangesLock_,
// deviceLock_ and the device's field lock), never openClose_: an open or a
// poll that waits on the device never holds the window. Shown at once.
void TSensorSessionItem::SetAlarmSettings(int32_t count, int32_t minutes, bool addToLog) {
  const TSensorAlarmSettings a{count, minutes, addToLog};
  {
    std::lock_guard lock(alarmLock_);
    alarmSettings_ = a;
    // The check keeps state from report to report; what it gathered under the old settings must
    // not count under the new ones.
    alarmCheck_.Reset();
  }
  ShowInSnapshot([&](TSessionSnapshot& f) { f.SensorAlarm = a; });
  MarkSamplerFactsStale();  // the settings copy follows with the next publication
}

void TSensorSessionItem::SetRangeInfo(int32_t channel, const TSensorRangeInfo& info) {
  std::shared_ptr<TQMX_BaseSensorDevice> d;  // let go after the lock
  {
    // One step with an open that hands its device over.
    std::lock_guard lock(rangesLock_);
    // Stored with or without a device, since the next open and a save without a device read this
    // text.
    if (channel >= 1 && channel <= kSensorChannels) storedRanges_[size_t(channel)] = FormatRangeInfo(info);
    d = GetDevice();
    if (d) d->SetRangeInfo(channel, info);
  }
  ShowInSnapshot([&](TSessionSnapshot& f) {
    // Channel 1 is row 0. A snapshot with fewer rows than the channel number is left as it is.
    if (channel >= 1 && size_t(channel) <= f.SensorRanges.size()) f.SensorRanges[size_t(channel - 1)].Range = info;
  });
  MarkSamplerFactsStale();  // the settings copy follows with the next publication
}

// ---- Settings ----------------------------------------------------------------

void TSensorSessionItem::ReadSettings(TAppSettings& s, const std::string& prefix) {
  const TSettingsRead reading{*this};  // published once, at the end
  Log(Name + ".ReadSettings");
  SettingsPrefix = prefix;
  ReadChannelData(Channels, s, prefix);
  const std::string alarm = s.GetString(prefix + "Alarm", "");
  {
    std::lock_guard lock(alarmLock_);
    // Parsed into a copy, so a bad text can't leave the active settings half changed.
    TSensorAlarmSettings a = alarmSettings_;
    std::string err;
    if (ParseAlarmSettings(alarm, a, err)) {
      alarmSettings_ = a;
      // An empty text that doesn't parse keeps the current settings silently; any other bad text
      // is reported together with the settings that stay in use.
      alarmCheck_.Reset();
    } else if (!alarm.empty()) {
      if (!err.empty()) ErrorLine(Name + ".ReadSettings " + prefix + "Alarm kept: " + err);
      const std::string used = FormatAlarmSettings(alarmSettings_);
      s.ReportBadValue(prefix + "Alarm", alarm, "is not a count, minutes and True or False, read as " + used, used);
    }
  }
  TSessionItem::ReadSettings(s, prefix);
  // Must follow the base call, which reads IntervalMs.
  intervalMs_ = IntervalMs;
  {
    std::lock_guard lock(rangesLock_);
    // A missing key reads as empty, which clears an older text; the next device then keeps its own
    // range for that channel.
    for (int32_t n = 1; n <= kSensorChannels; ++n)
      storedRanges_[size_t(n)] = s.GetString(prefix + "RangeInfo_" + std::to_string(n), "");
  }
  // A device that is already there takes the new settings directly, without a new open.
  if (auto d = GetDevice()) {
    d->SetInterval(IntervalMs);
    d->ReadSettings(s, SettingsPrefix);
  }
}

void TSensorSessionItem::SaveSettings(TAppSettings& s, const std::string& prefix) {
  Log(Name + ".SaveSettings");
  auto d = GetDevice();
  // The device is asked because a command may have changed the interval since the settings were
  // read.
  IntervalMs = d ? d->GetInterval() : intervalMs_.load();
  Log(Name + ".BaseSaveSettings");
  WriteSettingsKeys(s, prefix);
}

// The same choice as in SaveSettings, but without changing IntervalMs.
int32_t TSensorSessionItem::SettingsIntervalMs() const {
  auto d = GetDevice();
  return d ? d->GetInterval() : intervalMs_.load();
}

void TSensorSessionItem::WriteSettingsKeys(TAppSettings& s, const std::string& prefix) {
  auto d = GetDevice();
  s.SetString(prefix + "Alarm", FormatAlarmSettings(AlarmSettings()));
  TSessionItem::WriteSettingsKeys(s, prefix);
  // With a device the ranges are left to its own SaveSettings. Without one the loop below writes
  // back the texts last read or set and skips empty ones.
  if (d) {
    d->SaveSettings(s, prefix);
    return;
  }
  std::lock_guard lock(rangesLock_);
  for (int32_t n = 1; n <= kSensorChannels; ++n)
    if (!storedRanges_[size_t(n)].empty())
      s.SetString(prefix + "RangeInfo_" + std::to_string(n), storedRanges_[size_t(n)]);
}

// ---- LabJack -----------------------------------------------------------------

TLabJackSessionItem::TLabJackSessionItem(int32_t logId, int32_t index, TSessionUpdateCallback onSessionUpdate,
                                         TMessageCallback onMessage)
    : TSensorSessionItem(logId, index, std::move(onSessionUpdate), std::move(onMessage)) {
  SessionType = stLabJackT4;
  // Runs after the base constructor and replaces its minimum of 6; the maximum of 13 stays.
  IntervalIndexMin = 2;
  Name = fmt::format("TLabJackSessionItem[{}/{}]", Index, BoolText(IsCopy));
}

// Called from DoOpenDevice in place of the base version, so the demo and SNMP open strings are
// refused here. NeedsZT is left unchanged.
std::shared_ptr<TQMX_BaseSensorDevice> TLabJackSessionItem::MakeDevice(const std::string& openString,
                                                                      std::string& argument) {
  if (openString.size() >= kLabJackPrefix.size() &&
      openString.compare(0, kLabJackPrefix.size(), kLabJackPrefix) == 0) {
    argument = openString.substr(kLabJackPrefix.size());
    return std::make_shared<TLabJack_Device>();
  }
  return nullptr;
}

// The open itself sets no debug folder and starts no debug file; Debug can still start one on the
// open device.
std::string TLabJackSessionItem::OpenDevice() { return DoOpenDevice(false, false); }

// Differs from the base in one log line. GetReport and SetZTmissing reach this version through the
// virtual call.
void TLabJackSessionItem::CloseDevice(bool) { DoCloseDevice(false); }

}  // namespace qmx
