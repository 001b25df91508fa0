// Counter session: commands and measuring settings; calibration, QHR,
// nominal frequencies, linear combinations and the local data server.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/logger.h"
#include "base/report_frame.h"
#include "base/utils.h"
#include "sessions/zt_session.h"
#include "sources/command_validation.h"
#include "sources/source_api.h"

namespace qmx {

// ---- commands -----------------------------------------------------------------------------------------

bool TZTSessionItem::IsIntervalCommand(const std::string& command) {
  return command.size() == 1 && uint8_t(command[0]) >= 32 && uint8_t(command[0]) <= 45;
}

bool TZTSessionItem::IsRawModeCommand(const std::string& command) { return command == "F" || command == "G"; }

bool TZTSessionItem::IsRestartCommand(const std::string& command) {
  if (command.size() != 1) return false;
  // Only codes the source passes on; their check does not depend on the model.
  std::string reason;
  if (!ValidateCommand(command, TCommandTarget{}, reason)) return false;
  const uint8_t c = uint8_t(command[0]) & 0x7F;  // the buffer-clear bit
  return (c & 0x70) == 0x20 || (c & 0x70) == 0x40;
}

// No session lock is taken here: the command may wait on its device, and
// StateLock is never held across device I/O by the command worker.
bool TZTSessionItem::SendCommand(const std::string& command) {
  Log(Name + ".SendCommand " + CommandLogHex(command));
  if (command.empty() || command.size() > kMaxCommandLength) {
    AddError(76, 0, fmt::format("Invalid command length = {}, valid: 1..{}", command.size(), kMaxCommandLength));
    return false;
  }
  // Counted before the write: the answer may be evaluated before it returns.
  // A command the source refuses or a write that fails takes its count back:
  // the counter saw no command.
  const bool restart = IsRestartCommand(command);
  if (restart) ++RestartCommandsSent;
  const auto unmark = [&] {
    if (!restart) return;
    int32_t n = RestartCommandsSent.load();
    while (n > 0 && !RestartCommandsSent.compare_exchange_weak(n, n - 1)) {
    }
  };
  try {
    // A buffer of this call only: the window and the report thread may
    // both send.
    std::array<char, kMultiBufferSize> buffer{};
    std::memcpy(buffer.data(), command.data(), command.size());
    const int32_t r = Multi_SendCommand(MultiID, buffer.data(), int32_t(command.size()));
    if (r != 1) {
      unmark();
      AddError(76, 0, std::string(buffer.data(), strnlen(buffer.data(), kMaxApiTextLength)));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    unmark();
    AddError(77, 0, fmt::format("Send Command Failed: ({}) {}", ExceptionClassName(e), e.what()));
    LogException(LogId, Name + ".SendCommand  failed -> Close", e);
    CloseDevice(true);
    return false;
  }
}

void TZTSessionItem::StopCommands() {
  commands_->Drop();
  if (commands_->Pending() > 0 && !commands_->OnWorker()) Multi_CutCommand(MultiID);
  commands_->Stop();
  // The window's changes are kept: applied here, on the closing worker.
  {
    std::lock_guard lock(stateLock_);
    ApplyWindowChanges();
  }
  changes_->Stop();
}

// Applied by the command worker (or a test): report state is changed under
// StateLock, the device is written without it.
void TZTSessionItem::SetCommand(const std::string& command, const std::string& caption) {
  if (IsRawModeCommand(command)) {
    const bool raw = IsRawDataMode();
    bool avgBefore = false;
    {
      std::lock_guard lock(stateLock_);
      Log(Name + ".SetCommand: switch mode to " + (raw ? caption : std::string("RawMode")));
      avgBefore = RawAvg;
      RawAvg = command == "G";
    }
    if (!SendCommand("F")) {
      // Refused: nothing of the choice is kept, and the window shows the device's mode again.
      {
        std::lock_guard lock(stateLock_);
        RawAvg = avgBefore;
      }
      ModeRefused();
      return;
    }
    AddInfo(75, 0, "Cmd " + caption);
    if (!raw) {
      Log(Name + ".SetCommand: switch interval to 1ms");
      SendCommand(" ");
    }
    return;
  }
  if (IsRawDataMode() && IsIntervalCommand(command)) {
    std::lock_guard lock(stateLock_);
    IntervalIndex = uint8_t(command[0]) & 0x0F;
    IntervalMs = IntervalMsTable[size_t(IntervalIndex.load())];
    Log(fmt::format("{}.SetCommand: switch interval to {} FIntervalIndex={} FIntervalMs={}", Name, caption,
                    IntervalIndex.load(), IntervalMs));
    AddInfo(75, 0, "Cmd " + caption);
    QmbStore->SetRawDataParams(IntervalMs, RawAvg);
    SyncEvent(swRateIndex, IntervalIndex, IntervalMs);
    PublishSamplerInterval(IntervalMs);  // before the store announces the header
    QmbStore->SetNewHeader(0x6000 + IntervalIndex * 256);
    PublishSamplerFacts();
    return;
  }
  const uint8_t c = uint8_t(command[0]);
  if (!SendCommand(command)) {
    if (command.size() == 1 && c >= 64 && c <= 69) ModeRefused();
    return;
  }
  AddInfo(75, 0, "Cmd " + caption);
  int32_t back = -1;
  {
    std::lock_guard lock(stateLock_);
    if (c >= 64 && c <= 69 && IsRawDataMode() && IntervalIndex >= 0 && IntervalIndex <= 13) {
      back = IntervalIndex;
      Log(fmt::format("{}.SetCommand: switch interval back to {}ms  FIntervalIndex={}", Name, IntervalMs, back));
    }
  }
  if (back >= 0) SendCommand(std::string(1, char(32 + back)));
}

void TZTSessionItem::ModeRefused() {
  const uint8_t mode = Mode.load();
  if (mode <= 7) SyncEvent(swMode, mode, 0);
}

// ---- command queue ----------------------------------------------------------------------------------------

bool TZTSessionItem::PostCommand(std::string what, std::function<void()> command) {
  return commands_->Post(std::move(what), std::move(command));
}

void TZTSessionItem::QueueCommand(const std::string& command, const std::string& caption) {
  PostCommand("Cmd " + caption, [this, bytes = std::string(command), caption]() mutable {
    SetCommand(bytes, caption);
    // A login command carries the token: it is not kept.
    std::fill(bytes.begin(), bytes.end(), '\0');
  });
}

void TZTSessionItem::QueueUserCalibration(const TChannelValues& values) {
  PostCommand("Transmit calibration data", [this, values] { UserChangedDeviceCalibration(values); });
}

void TZTSessionItem::QueueQHRSettings(const TQHRSettings& settings) {
  PostCommand("QHR settings", [this, settings] { SetQHRSettings(settings); });
}

void TZTSessionItem::QueueDebugFlags(bool report, bool lowLevel) {
  // The flags are the window's (its dialog shows them, the settings keep
  // them); the source takes them on the worker.
  DebugReport = report;
  DebugLowLevel = lowLevel;
  PostCommand("Debug flags", [this, report, lowLevel] {
    Log(fmt::format("{}.DebugFlags: Report={}, LowLevel={}", Name, BoolText(report), BoolText(lowLevel)));
    if (Multi_DebugFlags(MultiID, report, lowLevel) != 1)
      ErrorLine(fmt::format("{}.DebugFlags failed: invalid MultiId={}", Name, MultiID));
  });
}

void TZTSessionItem::QueueDecimalSeparator(char separator) {
  PostCommand("Decimal separator", [this, separator] { SetDecimalSeparator(separator); });
}

// ---- calibration ------------------------------------------------------------------------------------------

void TZTSessionItem::SetUseDeviceCalibration(bool use) {
  const TPublishAtExit publish{*this};
  std::lock_guard lock(stateLock_);
  Log(fmt::format("{}.SetUseDeviceCalibration={}", Name, BoolText(use)));
  UseDeviceCalibration = use;
  WithPartner([&](TZTSessionItem& p) {
    p.UseDeviceCalibration = use;
    p.MarkSamplerFactsStale();
  });
  TChannelValues values;
  ClearChannelValues(values);
  const bool received = HmvStore->GetCalibrationReceived();
  if (use && received) values = HmvStore->GetDeviceCalibration();
  SetCalibrationData(values);
  if (!use || received) HmvStore->SetAddLogStrings(true);
}

void TZTSessionItem::SetCalibrationData(const TChannelValues& values) {
  std::lock_guard lock(stateLock_);
  Log(Name + ".SetCalibrationData: " + ChannelValuesToText(values));
  if (!HmvStore->SetCalibrationData(values)) return;
  Log(Name + ".SetCalibrationData: changed");
  MarkSamplerFactsStale();
  WithPartner([](TZTSessionItem& p) { p.MarkSamplerFactsStale(); });
  SyncEvent(swHMVCalibration, 0);
  if (HmvStore->GetAddLogStrings()) {
    int32_t index = Index;
    bool copy = IsCopy;
    if (!HMVOnly) {
      WithPartner([&](TZTSessionItem& p) {
        index = p.Index;
        copy = p.IsCopy;
      });
    }
    if (TMultiSamplerIntf* s = Sampler()) s->UpdateSession(index, copy, seHMVCalibration, {});
  }
  if (HmvCalibrationSeen) AddInfo(96, 0, "HMV calibration changed");
  HmvCalibrationSeen = true;
}

void TZTSessionItem::ReadDeviceCalibration() {
  Log(Name + ".ReadDeviceCalibration: send cmd $02");
  SendCommand(std::string(1, char(0x02)));
}

void TZTSessionItem::UserChangedDeviceCalibration(const TChannelValues& values) {
  Log(Name + ".UserChangedDeviceCalibration " + ChannelValuesToText(values));
  // Transmitted without StateLock: the device may take its time.
  const std::string error = TransmitDeviceCalibrationData(values);
  if (!error.empty()) {
    AddError(95, 0, error);
    return;
  }
  std::lock_guard lock(stateLock_);
  UseDeviceCalibration = true;
  WithPartner([](TZTSessionItem& p) { p.UseDeviceCalibration = true; });
}

std::string TZTSessionItem::CalibrationText(const TChannelValues& values) {
  // fmt without "L" ignores the process locale.
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ';';
    text += fmt::format("{:15.3f}", values[i]);
  }
  return text;
}

std::string TZTSessionItem::TransmitDeviceCalibrationData(const TChannelValues& values) {
  const std::string text = CalibrationText(values);
  Log(Name + ".TransmitDeviceCalibrationData " + text);
  const int32_t r = Multi_SetCalibrationData(MultiID, text);
  if (r == 1) {
    AddInfo(75, 0, "Cmd Transmit calibration data");
    return {};
  }
  const std::string answer =
      r == 12 ? fmt::format("Change Device Calibration not supported, Firmware-Version={}", GetFirmwareVersion())
              : std::string("Change Device Calibration failed, format error");
  ErrorLine(Name + ".TransmitDeviceCalibrationData: " + answer);
  return answer;
}

bool TZTSessionItem::CheckCalibrationRange(double& value) {
  return CheckCalibrationRangeWith(value, GetCalibFactorFloatToInt());
}

bool TZTSessionItem::CheckCalibrationRangeWith(double& value, int32_t factor) const {
  if (std::isnan(value) || value <= -1e9 || value >= 1e9) return false;
  double v = value;
  if (v < -5e8)
    v += 1e9;
  else if (v > 5e8)
    v -= 1e9;
  const double scaled = std::nearbyint(v * double(factor));  // half to even
  if (!(scaled >= -2147483648.0 && scaled <= 2147483647.0)) {
    ErrorLine(fmt::format("{}.CheckCalibrationRange out of range: {}, aInt={}", Name, v, scaled));
    return false;
  }
  value = v;
  return true;
}

// ---- QHR ------------------------------------------------------------------------------------------------------

TQHRItem TZTSessionItem::GetQHRChannel(int32_t channel) const {
  std::lock_guard lock(stateLock_);
  if (channel >= 1 && channel <= kQHRChannelCount) return QHRSettings.Items[size_t(channel - 1)];
  TQHRItem item;
  InitQHRItem(item);
  return item;
}

void TZTSessionItem::SetQHRSettings(const TQHRSettings& settings) {
  const TPublishAtExit publish{*this};
  std::string text;
  {
    std::lock_guard lock(stateLock_);
    Log(Name + ".SetQHRSettings " + QHRSettingsToText(settings));
    bool same = true;
    for (size_t i = 0; i < settings.Items.size(); ++i)
      if (!SameQHRItem(settings.Items[i], QHRSettings.Items[i])) same = false;
    if (same) {
      Log(Name + ".SetQHRSettings no changes");
      return;
    }
    Log(Name + ".SetQHRSettings changed -> transmit to device");
    // The source reads the text with the decimal separator it was given.
    TQHRSettings out = settings;
    out.FormatSettings = TFormatSettings{};
    out.FormatSettings.DecimalSeparator = DecimalSeparator;
    text = QHRSettingsToText(out);
  }
  // Transmitted without StateLock.
  if (text.size() > kMaxApiTextLength || Multi_SetQHRData(MultiID, text) != 1)
    ErrorLine(Name + ".SetQHRSettings transmit to device failed");
}

// ---- nominal frequencies and linear combinations --------------------------------------------------------

double TZTSessionItem::GetNomFreq(int32_t channel) const {
  if (channel < 1 || channel > kStoreChannels) return 0.0;
  return QmbStore->GetNomFrequ(channel);
}

// The values live in the counter store and its clock warnings, under the
// store's lock: StateLock is not needed. Shown at once.
void TZTSessionItem::SetNomFreq(int32_t channel, double frequency) {
  if (channel < 1 || channel > kStoreChannels) return;
  QmbStore->SetNom_Frequ(channel, frequency);
  const double f = QmbStore->GetNomFrequ(channel);
  if (f != 0.0 && ClockAlarms) QmbStore->WithClockAlarms([&](TClockAlarmDefs& defs) { defs.GetItem(channel).Freq = f; });
  // The keys of the channel's group may carry another channel's value that
  // the report thread changed meanwhile: the next publication follows it.
  ShowInSnapshot([&](TSessionSnapshot& s) { s.NomFreq[size_t(channel - 1)] = f; }, NomFreqKeys(channel));
  MarkSamplerFactsStale();
}

bool TZTSessionItem::IsLinearCombinationActive(int32_t number) const {
  if (HMVOnly) return false;
  return QmbStore->IsLinCombActive(number);
}

TLinearArray TZTSessionItem::GetLinearArray() const {
  std::lock_guard lock(stateLock_);
  TLinearArray a;
  for (int32_t i = 1; i <= 2; ++i) {
    a[size_t(i - 1)].Name = GetChannelDataName(LinCombChannels, i);
    for (int32_t j = 1; j <= kStoreChannels; ++j) a[size_t(i - 1)].Factors[size_t(j - 1)] = QmbStore->GetLinCombFactor(i, j);
  }
  return a;
}

void TZTSessionItem::SetLinearArray(const TLinearArray& value) {
  std::lock_guard lock(stateLock_);
  BeginUpdate();
  bool namesChanged = false;
  for (int32_t i = 1; i <= 2; ++i) {
    const TLinearData& d = value[size_t(i - 1)];
    if (d.Name != GetChannelDataName(LinCombChannels, i)) namesChanged = true;
    {
      std::lock_guard fields(WindowFieldsLock());
      SetChannelDataName(LinCombChannels, i, d.Name);
    }
    for (int32_t j = 1; j <= kStoreChannels; ++j) QmbStore->SetLinCombFactor(d.Factors[size_t(j - 1)], i, j);
  }
  EndUpdate();
  if (namesChanged) {
    PublishSamplerFacts();
    if (TMultiSamplerIntf* s = Sampler()) s->UpdateSession(Index, IsCopy, seLinearCoefficients, {});
  }
}

void TZTSessionItem::BeginUpdate() {
  std::lock_guard lock(stateLock_);
  ++UpdateCounter;
  Log(fmt::format("{}.BeginUpdate Counter={}", Name, UpdateCounter));
  QmbStore->BeginUpdate();
}

void TZTSessionItem::EndUpdate() {
  std::lock_guard lock(stateLock_);
  if (UpdateCounter <= 0) return;
  --UpdateCounter;
  Log(fmt::format("{}.EndUpdate Counter={}", Name, UpdateCounter));
  // The new factors go to the sampler before the store announces them.
  if (UpdateCounter == 0) PublishSamplerFacts();
  QmbStore->EndUpdate();
}

// ---- what the window changes --------------------------------------------------------------------------

bool TZTSessionItem::ScheduleWindowChanges() {
  return changes_->Post("Window changes", [this] {
    std::lock_guard lock(stateLock_);
    ApplyWindowChanges();
  });
}

void TZTSessionItem::QueueLinearArray(const TLinearArray& value) {
  PostWindowChange(
      "Linear combinations",
      [value](TSessionSnapshot& f) {
        for (size_t i = 0; i < 2; ++i) {
          const TLinearData& d = value[i];
          f.LinCombName[i] = d.Name;
          SetChannelDataName(f.LinCombChannels, int32_t(i + 1), d.Name);
          bool used = false;
          for (double x : d.Factors) used = used || x != 0.0;
          f.LinCombInUse[i] = used;
          for (size_t j = 0; j < f.LinCombFactors[i].size() && j < d.Factors.size(); ++j)
            f.LinCombFactors[i][j] = d.Factors[j];
          f.LinCombActive[i] = used && !f.HmvOnly;
        }
        f.LinearArray = value;
      },
      [this, value] { SetLinearArray(value); });
}

void TZTSessionItem::QueueUseDeviceCalibration(bool use) {
  PostWindowChange(
      "Use device calibration", [use](TSessionSnapshot& f) { f.UseDeviceCalibration = use; },
      [this, use] { SetUseDeviceCalibration(use); });
}

void TZTSessionItem::QueueLocalTcpServer(bool run, uint16_t port) {
  PostWindowChange(
      "Local TCP server",
      [run, port](TSessionSnapshot& f) {
        f.RunLocalTcpServer = run;
        if (port != 0) f.LocalTcpServerPort = port;
      },
      [this, run, port] {
        // The window refuses a new port for a running server; one that
        // started after the window looked is refused here.
        if (!SetLocalTcpServer(run, port)) {
          ErrorLine(fmt::format("{}.SetLocalTcpServer port {} refused: server is running", Name, port));
          AddError(81, 0, std::string("Local TPC Server Error: ") + kLocalServerPortDenied);
        }
      });
}

// ---- local TCP data server --------------------------------------------------------------------------------

bool TZTSessionItem::SetLocalTcpServer(bool run, uint16_t port) {
  const TPublishAtExit publish{*this};
  std::lock_guard lock(stateLock_);
  const uint16_t oldPort = LocalTcpServerPort;
  RunLocalTcpServer = run;
  if (!run) {
    LocalTcpServerPort = port;
    if (Checked) StopLocalTcpServer();
    return true;
  }
  if (Checked) {
    // A running server keeps its port and its data clients; the stored port
    // stays the one it runs on.
    return port == oldPort;
  }
  LocalTcpServerPort = port;
  StartLocalTcpServer();
  return true;
}

void TZTSessionItem::StartLocalTcpServer() {
  const TPublishAtExit publish{*this};
  std::lock_guard lock(stateLock_);
  Log(fmt::format("{}.StartLocalTcpServer on port {}", Name, LocalTcpServerPort));
  uint16_t port = LocalTcpServerPort;
  SetChecked(Multi_StartTcpServer(MultiID, port) == 1);
  QmbStore->SetDataServerRunning(Checked);
  HmvStore->SetDataServerRunning(Checked);
  if (Checked) {
    // "auto" (0) becomes the port the server took: the stored port is the
    // one it runs on.
    LocalTcpServerPort = port;
    AddInfo(82, 0, fmt::format("Local TCP Server running on port {}", port));
  } else {
    AddError(81, 0, "Local TPC Server Error: " + Multi_GetTcpServerError(MultiID));
  }
}

void TZTSessionItem::StopLocalTcpServer() {
  const TPublishAtExit publish{*this};
  std::lock_guard lock(stateLock_);
  if (!Checked) return;
  Log(Name + ".StopLocalTcpServer");
  SetChecked(Multi_StopTcpServer(MultiID) != 1);
  QmbStore->SetDataServerRunning(false);
  HmvStore->SetDataServerRunning(false);
  if (Checked) {
    const std::string error = Multi_GetTcpServerError(MultiID);
    ErrorLine(Name + ".StopLocalTcpServer failed: " + error);
    SetChecked(false);
    AddError(81, 0, "Local TPC Server Error: " + error);
  } else {
    AddInfo(82, 0, "Local TCP Server stopped");
  }
}

}  // namespace qmx
