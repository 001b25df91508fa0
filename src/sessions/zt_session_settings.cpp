// Counter session: settings persistence.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/logger.h"
#include "base/qmx_settings.h"
#include "base/settings_store.h"
#include "base/utils.h"
#include "sessions/store_format.h"
#include "sessions/zt_session.h"

namespace qmx {

namespace {

// Loads and saves the settings of a counter session under a key prefix. ReadSettings fills the
// session's fields and hands factors, nominal frequencies and clock alarms to QmbStore;
// WriteSettingsKeys turns the same state back into keys, with SaveSettings first applying pending
// window changes. Both work under stateLock_, and a device that has not connected keeps its stored
// values because they are written back. Factors and frequencies of channels 1 to 24 are stored in
// six keys of four channels, so the text helpers and ReadPart must agree on separators and order.
constexpr int32_t kGroupCount = 6;
// Highest interval index accepted from the settings; SetDataHeader uses the value as an index into
// IntervalMsTable, so the two ranges have to match.
constexpr int32_t kMaxIntervalIndex = 13;
constexpr double kMaxDateTimeDays = 2958466.0;  // 10000-01-01

// Takes a zero-based group: 0 gives "1_4" and 5 gives "21_24". The result is part of stored key
// names, so changing it would lose existing settings.
std::string GroupName(int32_t g) { return fmt::format("{}_{}", g * 4 + 1, g * 4 + 4); }

// One number of a four-value key: its separator made the store's, leading
// blanks accepted; empty or unreadable parts give 0 (an unreadable one sets bad).
double ReadPart(const std::vector<std::string>& parts, size_t k, const TFormatSettings& fs, bool& bad) {
  // A list that is too short is not treated as bad: with two parts stored, the third and fourth
  // read as 0 and nothing is reported.
  if (k >= parts.size()) return 0.0;
  const std::string text(TrimText(parts[k]));
  if (text.empty()) return 0.0;
  double v = 0.0;
  if (!TryStrToFloat(ReplaceDecimalSeparator(text, fs.DecimalSeparator), v, fs)) {
    bad = true;
    return 0.0;
  }
  return v;
}

constexpr std::string_view kBadPartText = "has a part that is not a number, read as 0";

}  // namespace

// Fills the 4 x 32 signal names from one of two layouts, chosen by the version of the store: one
// key per bit below version 2, one joined key per group of 32 from version 2 on.
void TZTSessionItem::ReadWioNames(TAppSettings& s, const std::string& prefix) {
  const int32_t version = s.ReadIniVersion();
  for (int32_t c = 1; c <= 4; ++c) {
    auto& names = WIOSigNames[size_t(c - 1)];
    if (version < 2) {
      // These names are written back joined by ", ", where a name containing that separator would
      // shift the ones after it on the next read; hence ChannelListSafeText.
      for (int32_t b = 1; b <= 32; ++b)
        names[size_t(b - 1)] = ChannelListSafeText(s.GetString(fmt::format("{}WIO{}_SigName{}", prefix, c, b),
                                                                fmt::format("WIO{}_Bit{}", c, b - 1)));
      continue;
    }
    const std::string key = fmt::format("{}WIO{}_SigNames", prefix, c);
    const std::string text = s.GetString(key, "");
    const std::vector<std::string> list = SplitString(text, ", ");
    // All or nothing: a list of 31 names gives no hint which one is missing, so all 32 fall back
    // to their defaults. Entries beyond 32, as the separator after the last name may produce, are
    // ignored.
    for (int32_t b = 1; b <= 32; ++b)
      names[size_t(b - 1)] = list.size() < 32 ? fmt::format("WIO{}_Bit{}", c, b - 1) : list[size_t(b - 1)];
    // An empty text, which is also what a missing key gives, takes the defaults without a report.
    if (list.size() < 32 && !text.empty()) {
      std::string used;
      for (const std::string& name : names) used += name + ", ";
      s.ReportBadValue(key, text, fmt::format("has {} of the 32 names, read as WIO{}_Bit0 ... WIO{}_Bit31", list.size(), c, c),
                       used);
    }
  }
}

void TZTSessionItem::ReadSettings(TAppSettings& s, const std::string& prefix) {
  // Published once, when the read ends (after the state lock).
  const TSettingsRead reading{*this};
  TSessionItem::ReadSettings(s, prefix);
  std::lock_guard lock(stateLock_);
  Log(Name + ".ReadSettings");
  const TFormatSettings fs = s.FormatSettings();
  QmbStore->SetAllanDecayConst(s.GetIntegerInRange(prefix + "AllanDecay", 0, 0, INT32_MAX));
  if (ClockAlarms) {
    QmbStore->WithClockAlarms([&](TClockAlarmDefs& defs) {
      ReadClockAlarmSettings(defs, s, prefix);
      // Number, name and colour follow the session's channels. They are set after the alarm
      // settings were read, so they win over whatever that read put into the items.
      for (int32_t i = 1; i <= kStoreChannels; ++i) {
        TClockAlarmItem& item = defs.GetItem(i);
        item.Channel = i;
        item.Name = GetChannelDataName(Channels, i);
        item.Color = GetChannelDataColor(Channels, i);
      }
    });
  }
  ClearBuffer = s.GetBool(prefix + "ClearBuffer", true);
  // Both -1 and 0xFFFFFFFF are accepted and become the same 32-bit value, which is also the
  // default when no number is stored.
  SerialNumberINI = uint32_t(s.GetInt64InRange(prefix + "SerialNumber", 0xFFFFFFFFLL, -1, 0xFFFFFFFFLL));
  Log(fmt::format("{}.ReadSettings SerialNumberINI={:08X}", Name, SerialNumberINI));
  // Remembered for saving: WriteSettingsKeys writes the Demo keys again if they were found here,
  // even when another device is open by then.
  DemoKeysStored = OpenString == "DemoData" || s.HasKeysWithPrefix(prefix + "Demo");
  if (DemoKeysStored) {
    DemoChannels = s.GetIntegerInRange(prefix + "DemoChannels", DemoChannels, 0, kStoreChannels);
    DemoMode = uint8_t(s.GetIntegerInRange(prefix + "DemoMode", DemoMode, 0, 0x3F));
    DemoRate = s.GetIntegerInRange(prefix + "DemoRate", DemoRate, 0, 0x1F);
  }
  ReadWioNames(s, prefix);
  DateTimeStartINI = s.GetFloatInRange(prefix + "QMBDateTimeStart", kNoDateTime, 0.0, kMaxDateTimeDays);
  DateTimeStartKnown = DateTimeStartINI;
  // Only a stored start time can be compared with the computed one; without it the value is NaN
  // and no check is requested.
  TimeCheckNeeded = !std::isnan(DateTimeStartINI);
  if (TimeCheckNeeded) Log(Name + ".ReadSettings FQMBtimeCheckNeeded");
  ReadChannelData(LinCombChannels, s, prefix + "LC_");
  BeginUpdate();
  for (int32_t i = 1; i <= 2; ++i) {
    for (int32_t g = 0; g < kGroupCount; ++g) {
      const std::string key = fmt::format("{}LC{}_Mult{}", prefix, i, GroupName(g));
      const std::string text = s.GetString(key, "");
      const std::vector<std::string> parts = SplitString(text, " ");
      bool bad = false;
      // Channel numbers run on across the groups: g = 2 and k = 3 give channel 2 * 4 + 1 + 3 = 12,
      // the last number in the key ending in "Mult9_12".
      for (int32_t k = 0; k < 4; ++k) QmbStore->SetLinCombFactor(ReadPart(parts, size_t(k), fs, bad), i, g * 4 + 1 + k);
      // LinCombText reads the factors back from the store, so the report has to come after the
      // loop that sets them.
      if (bad) s.ReportBadValue(key, text, kBadPartText, LinCombText(i, g * 4 + 1));
    }
  }
  EndUpdate();
  RunLocalTcpServer = s.GetBool(prefix + "RunLocalTcpServer", false);
  LocalTcpServerPort = uint16_t(s.GetIntegerInRange(prefix + "LocalTcpServerPort", 0, 0, 0xFFFF));
  BeginUpdate();
  for (int32_t g = 0; g < kGroupCount; ++g) {
    const std::string key = fmt::format("{}NomFreq{}", prefix, GroupName(g));
    const std::string text = s.GetString(key, "");
    Log(fmt::format("{}.ReadSettings.assignNomFreq {}, start={}", Name, text, g * 4 + 1));
    // The fields are padded with blanks by NomFreqText, so a blank alone cannot separate them here
    // as it does for the factors.
    const std::vector<std::string> parts = SplitString(text, "; ");
    bool bad = false;
    for (int32_t k = 0; k < 4; ++k) SetNomFreq(g * 4 + 1 + k, ReadPart(parts, size_t(k), fs, bad));
    if (bad) s.ReportBadValue(key, text, kBadPartText, NomFreqText(g * 4 + 1, SettingsWinFormat()));
  }
  EndUpdate();
  ReadChannelData(HmvChannels, s, prefix + "HMV_");
  SetUseDeviceCalibration(s.GetBool(prefix + "UseDeviceCalibration", UseDeviceCalibration));
  HmvVirtualDescription = s.GetString(prefix + "VHMV_Description", "");
  Log(Name + ".ReadSettings virtualHMVDescription=" + HmvVirtualDescription +
      ", VirtualDescription=" + VirtualDescription);
  ReadChannelData(HmvVirtualChannels, s, prefix + "VHMV_");
  for (int32_t n = 1; n <= kStoreChannels; ++n)
    SetHmvVirtualFactors(n, ReadFactorRow(s, fmt::format("{}VHMV_{}_Factors", prefix, n)));
  // The count is derived from the factor rows and replaces what ReadChannelData left there, so it
  // must be taken after the loop.
  HmvVirtualChannels.Count = GetHmvVirtualChannelCount();
  Log(fmt::format("{}.ReadSettings VirtualHMVChannelCount={}", Name, HmvVirtualChannels.Count));
  RawIntervalIndex = s.GetIntegerInRange(prefix + "RawIntervalIndex", -1, -1, kMaxIntervalIndex);
  RawAvg = s.GetBool(prefix + "RawAvg", false);
  Log(fmt::format("{}.ReadSettings RawIntervalIndex={}, RawAvg={}", Name, RawIntervalIndex, BoolText(RawAvg)));
  // Comes from the global settings, not from the store being read; without them the present
  // separator stays.
  if (Settings) DecimalSeparator = SettingsLogSeparator();
  UserID = uint8_t(s.GetIntegerInRange(prefix + "UserID", 255, 0, 255));
  Log(Name + ".ReadSettings END");
}

// Joins four factors, with a blank after each one. ReadSettings splits at that blank, and ReadPart
// adapts the decimal separator.
std::string TZTSessionItem::LinCombText(int32_t combination, int32_t firstChannel) const {
  std::string text;
  for (int32_t k = 0; k < 4; ++k) text += FloatToStr(QmbStore->GetLinCombFactor(combination, firstChannel + k)) + " ";
  return text;
}

// Formats four nominal frequencies, each 22 characters wide with 11 decimals and followed by "; ".
// The value 10000000 takes 20 characters and gets two leading blanks, which ReadPart trims.
std::string TZTSessionItem::NomFreqText(int32_t firstChannel, const TFormatSettings& fs) const {
  std::string text;
  for (int32_t k = 0; k < 4; ++k) {
    std::string field = fmt::format("{:22.11f}", QmbStore->GetNomFrequ(firstChannel + k));
    // fmt writes a point here whatever the locale, so another separator has to be put in
    // afterwards.
    if (fs.DecimalSeparator != '.') {
      const auto p = field.find('.');
      if (p != std::string::npos) field[p] = fs.DecimalSeparator;
    }
    text += field + "; ";
  }
  return text;
}

// Version 2 is required before the joined keys are written, because ReadWioNames looks for them
// only from that version on.
void TZTSessionItem::WriteWioNameKeys(const TWioSignalNames& names, TAppSettings& s, const std::string& prefix) {
  s.RequireIniVersion(2);
  for (int32_t c = 1; c <= 4; ++c) {
    std::string text;
    for (const std::string& name : names[size_t(c - 1)]) text += name + ", ";
    s.SetString(fmt::format("{}WIO{}_SigNames", prefix, c), text);
  }
}

// Captures the values now and returns a function that writes them later without touching the
// session or its store. Channel 7 gives group (7 - 1) / 4 = 1, so the whole key for channels 5 to
// 8 is written.
TSessionItem::TSnapshotKeys TZTSessionItem::NomFreqKeys(int32_t channel) const {
  const int32_t g = (channel - 1) / 4;
  const TFormatSettings win = SettingsWinFormat();
  std::string text = NomFreqText(g * 4 + 1, win);
  std::shared_ptr<TClockAlarmDefs> defs;
  if (ClockAlarms) QmbStore->WithClockAlarms([&](TClockAlarmDefs& d) { defs = std::make_shared<TClockAlarmDefs>(d); });
  return [g, text = std::move(text), defs](TAppSettings& s, const std::string& prefix) {
    s.SetString(fmt::format("{}NomFreq{}", prefix, GroupName(g)), text);
    if (defs) WriteClockAlarmSettings(*defs, s, prefix);
  };
}

// Holds stateLock_ while WriteSettingsKeys takes it again on the same thread, so the mutex has to
// stay recursive.
void TZTSessionItem::SaveSettings(TAppSettings& s, const std::string& prefix) {
  std::lock_guard lock(stateLock_);
  // What the window changed and the worker has yet to apply is saved too.
  ApplyWindowChanges();
  if (Header && Header->IntervalMs != 0) IntervalMs = Header->IntervalMs;
  Log(Name + ".BaseSaveSettings");
  Log(Name + ".SaveSettings");
  Log(fmt::format("{}.SaveSettings SerialNumber={:08X}", Name, EverConnected ? SerialNumber.load() : SerialNumberINI));
  WriteSettingsKeys(s, prefix);
}

// Makes the same choice as SaveSettings, the header's interval unless it is missing or 0, but
// leaves IntervalMs unchanged.
int32_t TZTSessionItem::SettingsIntervalMs() const {
  std::lock_guard lock(stateLock_);
  return Header && Header->IntervalMs != 0 ? Header->IntervalMs : IntervalMs;
}

void TZTSessionItem::WriteSettingsKeys(TAppSettings& s, const std::string& prefix) {
  std::lock_guard lock(stateLock_);
  TSessionItem::WriteSettingsKeys(s, prefix);
  const TFormatSettings fs = s.FormatSettings();
  s.SetInteger(prefix + "AllanDecay", QmbStore->GetAllanDecayConst());
  if (ClockAlarms) QmbStore->WithClockAlarms([&](TClockAlarmDefs& defs) { WriteClockAlarmSettings(defs, s, prefix); });
  // The window's records, copied under their leaf lock (the open may reset
  // the buffer-clear switch).
  bool clearBuffer = false;
  TWioSignalNames wioNames;
  TZT_ChannelData hmvChannels, hmvVirtualChannels;
  {
    std::lock_guard fields(WindowFieldsLock());
    clearBuffer = ClearBuffer;
    wioNames = WIOSigNames;
    hmvChannels = HmvChannels;
    hmvVirtualChannels = HmvVirtualChannels;
  }
  s.SetBool(prefix + "ClearBuffer", clearBuffer);
  // A device that never connected in this run keeps what the settings knew
  // of it: its serial number and start time; one that has sent no data
  // header yet keeps its demo set-up and interval.
  const uint32_t serial = EverConnected ? SerialNumber.load() : SerialNumberINI;
  s.SetInt64(prefix + "SerialNumber", int64_t(serial));
  if (OpenStringCopy() == "DemoData" || DemoKeysStored) {
    s.SetInteger(prefix + "DemoChannels", Header ? QmbStore->GetChannelCount() : DemoChannels);
    s.SetInteger(prefix + "DemoMode", Header ? Header->Mode : DemoMode);
    s.SetInteger(prefix + "DemoRate", Header ? Header->IntervalIndex : DemoRate);
  }
  WriteWioNameKeys(wioNames, s, prefix);
  // Until this run has computed the device's start time (after an open or a
  // re-synchronisation) the one known before stays stored.
  s.SetFloat(prefix + "QMBDateTimeStart", std::isnan(DateTimeStart) ? DateTimeStartKnown : DateTimeStart);
  WriteChannelData(LinCombChannels, s, prefix + "LC_");
  for (int32_t i = 1; i <= 2; ++i) {
    s.SetBool(fmt::format("{}LC{}_Enabled", prefix, i), true);
    for (int32_t g = 0; g < kGroupCount; ++g) {
      s.SetString(fmt::format("{}LC{}_Mult{}", prefix, i, GroupName(g)), LinCombText(i, g * 4 + 1));
    }
  }
  s.SetBool(prefix + "RunLocalTcpServer", RunLocalTcpServer);
  s.SetInteger(prefix + "LocalTcpServerPort", LocalTcpServerPort);
  const TFormatSettings win = SettingsWinFormat();
  for (int32_t g = 0; g < kGroupCount; ++g)
    s.SetString(fmt::format("{}NomFreq{}", prefix, GroupName(g)), NomFreqText(g * 4 + 1, win));
  WriteChannelData(hmvChannels, s, prefix + "HMV_");
  s.SetBool(prefix + "UseDeviceCalibration", UseDeviceCalibration);
  s.SetString(prefix + "VHMV_Description", HmvVirtualDescription);
  const int32_t n = GetHmvVirtualChannelCount();
  if (n < 1) {
    // Without virtual channels the keys are removed by prefix, otherwise old factor rows would
    // come back with the next read.
    s.DeleteKeysWithPrefix(prefix + "VHMV_");
  } else {
    WriteChannelData(hmvVirtualChannels, s, prefix + "VHMV_");
    // Each row with a factor under its own number: rows that are not
    // consecutive from 1 survive a save.
    for (int32_t i = 1; i <= kStoreChannels; ++i) {
      const TChannelFactors f = GetHmvVirtualFactors(i);
      const std::string key = fmt::format("{}VHMV_{}_Factors", prefix, i);
      // A row of zeros is stored as no key at all; an older key has to be deleted, or its factors
      // would return.
      if (std::all_of(f.begin(), f.end(), [](double v) { return v == 0.0; })) {
        const int32_t line = s.IndexOfName(key);
        if (line >= 0) s.Delete(line);
        continue;
      }
      std::string text;
      for (double v : f) text += FloatToStr(v, fs) + ";";
      s.SetString(key, text);
    }
  }
  const int32_t intervalIndex = IntervalIndex.load();
  // The running interval is saved only if a device connected in this run and an index is known;
  // otherwise the value read from the settings goes back unchanged.
  s.SetInteger(prefix + "RawIntervalIndex", EverConnected && intervalIndex >= 0 ? intervalIndex : RawIntervalIndex);
  s.SetBool(prefix + "RawAvg", RawAvg);
  s.SetInteger(prefix + "UserID", UserID);
}

}  // namespace qmx
