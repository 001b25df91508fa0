/*
 * Gives the menu actions their handlers and carries out what they ask of one session. The session
 * index comes from the action's Tag, and the session is looked up anew at each call. Plain
 * commands are queued as bytes for the session's worker, while the dialog handlers show a dialog,
 * check that the session is still the same one, and then store or queue the answer. Install
 * connects the handlers to the form's actions. The dialogs, settings and callbacks are set from
 * outside and tested before use, so a handler without its dialog does nothing more than log.
 */
#include "app/session_commands.h"

#include <fmt/format.h>

#include <cmath>

#include "app/main_form.h"
#include "app/qmx_application.h"
#include "app/zt_session_shell.h"
#include "base/debug_conf.h"
#include "base/login_token.h"
#include "base/messages.h"
#include "base/qmx_settings.h"
#include "base/utils.h"
#include "dialogs/clock_alarm_form.h"
#include "dialogs/sensor_range_form.h"
#include "logging/qmx_multi_sampler.h"
#include "sessions/report_thread.h"
#include "sessions/sensor_session.h"
#include "sessions/zt_session.h"
#include "widgets/text.h"

namespace qmx {

namespace {

constexpr int32_t kCodeSessionDebug = 85;

// Removes the menu's shortcut marks, so "&Phase" is logged and described as "Phase". A doubled
// "&&", which Qt shows as one ampersand, disappears entirely.
std::string Caption(const QAction& a) {
  std::string c = FromQ(a.text());
  std::string out;
  for (char ch : c)
    if (ch != '&') out.push_back(ch);
  return out;
}

const char* Bool(bool b) { return b ? "True" : "False"; }

void LogInput(const std::string& text) { DebugLog(dcUserInput, text); }

}  // namespace

// Zero stands for all channels and not for none; 4 gives "Transmit channels 1..4".
std::string ChannelTransmitText(int32_t n) {
  if (n == 0) return "Transmit all channels";
  if (n == 1) return "Transmit channel 1";
  return fmt::format("Transmit channels 1..{}", n);
}

TSessionCommands::TSessionCommands(TMainForm& form, TZTSessionShell& shell) : form_(form), shell_(shell) {}

TSessionCommands::~TSessionCommands() = default;

// Finds the handler for an action name, first in the table and then among the shell's source
// commands. An unknown name gives an empty handler. The returned handlers keep a pointer to this
// object, so it must outlive the actions' use of them.
TQmxAction::THandler TSessionCommands::HandlerFor(const std::string& name) {
  using H = void (TSessionCommands::*)(TQmxAction&);
  struct TEntry {
    const char* Prefix;
    H Handler;
    bool Exact;
  };
  // The first match wins. An exact name that begins with Mode, Rate or Scrambler must therefore
  // stand above that prefix entry if it is to have a handler of its own.
  static const TEntry kTable[] = {
      {"ModeRawDataAvg", &TSessionCommands::DeviceModeExecute, true},
      {"Mode", &TSessionCommands::DeviceModeExecute, false},
      {"Rate", &TSessionCommands::DeviceRateExecute, false},
      {"Scrambler", &TSessionCommands::DeviceScramblerExecute, false},
      {"ActionClearTransmit", &TSessionCommands::ActionClearTransmitExecute, true},
      {"ActionGetVersion", &TSessionCommands::ActionGetVersionExecute, true},
      {"ActionReCenter", &TSessionCommands::ActionReCenterExecute, true},
      {"ActionSyncEnable", &TSessionCommands::ActionSyncEnableExecute, true},
      {"SourceChannel", &TSessionCommands::SourceChannelExecute, true},
      {"SourceClockAlarm", &TSessionCommands::SourceClockAlarmExecute, true},
      {"SourceDigitalInputs", &TSessionCommands::SourceDigitalInputsExecute, true},
      {"SourceLinearComb", &TSessionCommands::SourceLinearCombExecute, true},
      {"SourceNomFreq", &TSessionCommands::SourceNomFreqExecute, true},
      {"SourceCalibrate", &TSessionCommands::SourceCalibrateExecute, true},
      {"SourceQHRSettings", &TSessionCommands::SourceQHRSettingsExecute, true},
      {"SourceAllanConfig", &TSessionCommands::SourceAllanConfigExecute, true},
      {"SourceAllanRestart", &TSessionCommands::SourceAllanRestartExecute, true},
      {"SourceAllanClearPersist", &TSessionCommands::SourceAllanClearPersistExecute, true},
      {"SourceSensorAlarm", &TSessionCommands::SourceSensorAlarmExecute, true},
      {"LocalServer", &TSessionCommands::LocalServerExecute, true},
  };
  for (const TEntry& e : kTable) {
    // rfind with position 0 tests only the beginning of the name, so "Rate10ms" matches the prefix
    // "Rate" but a name with "Rate" further inside does not.
    const bool match = e.Exact ? name == e.Prefix : name.rfind(e.Prefix, 0) == 0;
    if (match) return [this, h = e.Handler](TQmxAction& a) { (this->*h)(a); };
  }
  // The source commands of the shell.
  if (name == "SourceChange") return [this](TQmxAction& a) { shell_.SourceChange(TagSessionIndex(a.Tag)); };
  if (name == "SourceReOpen") return [this](TQmxAction& a) { shell_.SourceReOpen(TagSessionIndex(a.Tag)); };
  if (name == "SourceRemove") return [this](TQmxAction& a) { shell_.SourceRemove(TagSessionIndex(a.Tag)); };
  return {};
}

// Connects the handlers once the form has its actions. A new command needs its name in this list
// as well as an entry in HandlerFor; without the first it is not connected, without the second it
// gets an empty handler.
void TSessionCommands::Install() {
  const char* const kNames[] = {
      "ModePhase", "ModePhaseAvg", "ModeFrequency", "ModeFrequAvg", "ModePhaseDiff", "ModePhaseDiffAvg",
      "ModeRawData", "ModeRawDataAvg", "Rate1ms", "Rate2ms", "Rate5ms", "Rate10ms", "Rate20ms", "Rate50ms",
      "Rate100ms", "Rate200ms", "Rate500ms", "Rate1s", "Rate2s", "Rate5s", "Rate10s", "Rate20s",
      "ScramblerOff", "ScramblerAuto", "ScramblerTrim", "ActionClearTransmit", "ActionGetVersion",
      "ActionReCenter", "ActionSyncEnable", "SourceChannel", "SourceClockAlarm", "SourceDigitalInputs",
      "SourceLinearComb", "SourceNomFreq", "SourceCalibrate", "SourceQHRSettings", "SourceAllanConfig",
      "SourceAllanRestart", "SourceAllanClearPersist", "SourceSensorAlarm", "LocalServer", "SourceChange",
      "SourceReOpen", "SourceRemove"};
  for (const char* n : kNames) {
    TQmxAction* a = form_.Action(n);
    // An action the form does not have is skipped, so a form with fewer actions still works.
    if (a == nullptr) continue;
    a->SetHandler(HandlerFor(n));
    a->setEnabled(true);
  }
  if (TQmxAction* a = form_.Action("ActionSyncEnable")) a->setCheckable(true);
  // These three are only made checkable and enabled here, as HandlerFor knows no handler for them.
  for (const char* n : {"InfoShowLogging", "InfoShowScrambler", "InfoShowAllan"}) {
    if (TQmxAction* a = form_.Action(n)) {
      a->setCheckable(true);
      a->setEnabled(true);
    }
  }
}

// ---- Sending ----------------------------------------------------------------------------------

void TSessionCommands::SendStringCommand(const std::string& bytes, const std::string& description, int32_t index) {
  // The shared pointer keeps the session alive until the command is queued, even if the registry
  // drops it meanwhile.
  std::shared_ptr<TSessionItem> s = SessionRegistry().GetSessionByIndex(index);
  if (!s) {
    DebugLogError(dcUserInput, fmt::format("TMainForm.SendStringCommand[{}]: no session, {} not sent", index,
                                           CommandLogHex(bytes)));
    return;
  }
  // Applied by the session's command worker; "Cmd ..." follows when sent.
  s->QueueCommand(bytes, description);
}

void TSessionCommands::SendCharCommand(uint8_t c, const std::string& description, int32_t index) {
  // The count form of the string constructor keeps a zero byte as a command of length one; a C
  // string would end at it.
  SendStringCommand(std::string(1, char(c)), description, index);
}

// Looks up the command text for a channel count and sends it. False means that the count has no
// entry. True means that the count was valid, even if SendStringCommand then finds no session and
// only logs that.
bool TSessionCommands::DoChannelTransmit(int32_t index, int32_t n) {
  LogInput(fmt::format("TMainForm.DoChannelTransmit[{}]: {}", index, n));
  const TZT_ChannelItem* item = ChannelItemAt(n);
  if (item == nullptr) {
    DebugLogError(dcUserInput,
                  fmt::format("TMainForm.DoChannelTransmit[{}]: channel count {} outside 0..23, nothing sent", index, n));
    return false;
  }
  SendStringCommand(item->CodeText(), ChannelTransmitText(n), index);
  return true;
}

// Shared by mode, rate and scrambler, which differ in their base code. The low byte of Tag is the
// entry's id, and the sum is cut to one byte, so the session part above it drops out: id 3 sends
// base + 3.
void TSessionCommands::DeviceExecute(TQmxAction& a, int32_t base, const char* prefix, const char* handler) {
  const int32_t index = TagSessionIndex(a.Tag);
  LogInput(fmt::format("TMainForm.{}[{}]: Id={}", handler, index, a.Tag & 0xFF));
  SendCharCommand(uint8_t((a.Tag + base) & 0xFF), prefix + Caption(a), index);
}

void TSessionCommands::DeviceModeExecute(TQmxAction& a) { DeviceExecute(a, kModeBase, "Mode ", "DeviceModeExecute"); }
void TSessionCommands::DeviceRateExecute(TQmxAction& a) {
  DeviceExecute(a, kRateBase, "Interval ", "DeviceRateExecute");
}
void TSessionCommands::DeviceScramblerExecute(TQmxAction& a) {
  DeviceExecute(a, kScramblerBase, "Scrambler ", "DeviceScramblerExecute");
}

void TSessionCommands::ActionClearTransmitExecute(TQmxAction& a) {
  const int32_t index = TagSessionIndex(a.Tag);
  LogInput(fmt::format("TMainForm.ActionClearTransmitExecute[{}]", index));
  SendCharCommand(kCmdClearTransmit, Caption(a), index);
}

void TSessionCommands::ActionGetVersionExecute(TQmxAction& a) {
  const int32_t index = TagSessionIndex(a.Tag);
  LogInput(fmt::format("TMainForm.ActionGetVersionExecute[{}]", index));
  SendCharCommand(kCmdGetVersion, Caption(a), index);
}

void TSessionCommands::ActionReCenterExecute(TQmxAction& a) {
  const int32_t index = TagSessionIndex(a.Tag);
  std::shared_ptr<TZTSessionItem> z = SessionRegistry().GetZTSession(index);
  if (!z) return;  // sensor sessions have nothing to re-center
  LogInput(fmt::format("TMainForm.ActionReCenterExecute[{}]", index));
  SendCharCommand(kCmdReCenter, Caption(a), index);
  // Besides the byte for the device, the session object itself gets the request, after the command
  // has been queued.
  z->RequestReCenter();
}

void TSessionCommands::ActionSyncEnableExecute(TQmxAction& a) {
  const int32_t index = TagSessionIndex(a.Tag);
  LogInput(fmt::format("TMainForm.ActionSyncEnableExecute[{}]", index));
  // Qt toggles a checkable action when it is clicked, so a second click would remove the mark. The
  // command can only enable, so the mark is set again each time.
  a.setChecked(true);
  SendCharCommand(kCmdSyncEnable, Caption(a), index);
}

// ---- Per-source dialogs -------------------------------------------------------------------------

bool TSessionCommands::StillCurrent(const std::shared_ptr<TSessionItem>& s) const {
  if (!s) return false;
  // Compares the object and not just the index, because a dialog runs its own event loop in which
  // the source can be removed or replaced under the same index. The caller's shared pointer keeps
  // the old object alive, so a new one cannot have its address.
  if (SessionRegistry().GetSessionByIndex(s->Index) == s) return true;
  DebugLogError(dcUserInput, fmt::format("TMainForm: session {} changed while its dialog was open, answer dropped",
                                         s->Index));
  return false;
}

// Lets the user edit channels, colors and names, then stores the answer in the parts it belongs
// to. SessionEdited comes last, so menus and windows are refreshed from the new data.
void TSessionCommands::SourceChannelExecute(TQmxAction& a) {
  const int32_t index = TagSessionIndex(a.Tag);
  std::shared_ptr<TSessionItem> s = SessionRegistry().GetSessionByIndex(index);
  if (!s) return;
  LogInput(fmt::format("TMainForm.SourceChannelExecute.Session={}/{}", index, Bool(s->IsCopy)));
  if (Dialogs == nullptr) return;
  TSourceDialogs::TChannelAnswer answer;
  // The order counts: the session is checked after the dialog has closed, since it can change
  // while the dialog is open.
  if (!Dialogs->ExecuteChannelColorName(*s, answer) || !StillCurrent(s)) return;
  // Null for a session of another kind, which then takes the first answer as plain channel data
  // and ignores a second one.
  auto* z = dynamic_cast<TZTSessionItem*>(s.get());
  if (answer.FirstIsHmv && z != nullptr) {
    z->AssignHmvChannels(answer.First);
  } else {
    s->SetChannelData(answer.First);
  }
  // A second answer holds the HMV channels beside the session's own. It goes to this session and
  // to its HMV partner too; the test against z avoids assigning it twice when the partner is the
  // session itself.
  if (z != nullptr && !answer.FirstIsHmv && answer.HasSecond) {
    z->AssignHmvChannels(answer.Second);
    if (TZTSessionItem* partner = z->GetHmvSession(); partner != nullptr && partner != z)
      partner->AssignHmvChannels(answer.Second);
  }
  // The sampler is told only about changed names; a change of color alone does not reach it.
  if (answer.NamesChanged && shell_.MultiSampler() != nullptr)
    shell_.MultiSampler()->UpdateSession(index, s->IsCopy, 2, {});
  if (SessionEdited) SessionEdited(index);
}

void TSessionCommands::SourceClockAlarmExecute(TQmxAction& a) {
  const int32_t index = TagSessionIndex(a.Tag);
  std::shared_ptr<TZTSessionItem> z = SessionRegistry().GetZTSession(index);
  LogInput(fmt::format("TMainForm.SourceClockAlarmExecute.Session={}", index));
  if (!z || !z->GetQmbStore() || ClockAlarmForm == nullptr) return;
  TClockAlarmDefs current;
  // The dialog works on a copy, so the store is entered briefly before and after it and not while
  // the user is editing.
  z->GetQmbStore()->WithClockAlarms([&](TClockAlarmDefs& defs) { defs.AssignTo(current); });
  // A counter that has not told its channels yet shows all of them.
  const int32_t count = z->GetQmbStore()->GetChannelCount();
  if (Settings) ClockAlarmForm->SetFormat(Settings->FormatWin);
  ClockAlarmForm->LoadAlarms(index, z->Color, current, count > 0 ? count : kQHRChannelCount);
  ClockAlarmForm->setWindowModality(Qt::ApplicationModal);
  if (ClockAlarmForm->exec() != QDialog::Accepted || !StillCurrent(z)) return;
  // Reached only after the dialog was accepted and the session found unchanged; otherwise the
  // store keeps its alarms.
  z->GetQmbStore()->WithClockAlarms([&](TClockAlarmDefs& defs) { ClockAlarmForm->AlarmDefs().AssignTo(defs); });
}

void TSessionCommands::SourceSensorAlarmExecute(TQmxAction& a) {
  const int32_t index = TagSessionIndex(a.Tag);
  std::shared_ptr<TSessionItem> s = SessionRegistry().GetSessionByIndex(index);
  // A plain pointer into the object that s holds, so s must stay in scope as long as sensor is
  // used.
  auto* sensor = dynamic_cast<TSensorSessionItem*>(s.get());
  LogInput(fmt::format("TMainForm.SourceSensorAlarmExecute.Session={}", index));
  if (sensor == nullptr || SensorRangeForm == nullptr) return;
  // From the snapshot: an open or a poll that holds the device never holds
  // the window.
  const auto snapshot = sensor->Snapshot();
  // No ranges in the snapshot means that there is nothing to edit yet, so the user is told instead
  // of being shown an empty dialog.
  if (snapshot->SensorRanges.empty()) {
    ErrorBox(fmt::format("Source {}: the sensor is not open, its warning ranges are not known", SessionLetter(index)),
             kAppName);
    return;
  }
  std::vector<TSensorRangeEntry> rows;
  int32_t c = 0;
  for (const auto& row : snapshot->SensorRanges) {
    // Channels count from 1, so the counter is raised before the color is looked up.
    ++c;
    rows.push_back({GetChannelDataColor(sensor->Channels, c), row.Range.Min, row.Range.Max, row.Range.Enabled,
                    row.KindName, row.Unit});
  }
  const TSensorAlarmSettings al = snapshot->SensorAlarm;
  if (Settings) SensorRangeForm->SetFormat(Settings->FormatWin);
  SensorRangeForm->LoadRanges(index, sensor->Color, rows, {al.Count, al.Minutes, al.AddToLog});
  SensorRangeForm->setWindowModality(Qt::ApplicationModal);
  if (SensorRangeForm->exec() != QDialog::Accepted || !StillCurrent(s)) return;
  // The ranges go back by their position, also counted from 1. Row i of the dialog must therefore
  // still be range i of the sensor, in the order in which rows was filled.
  for (int32_t i = 1; i <= SensorRangeForm->GetRangeCount(); ++i) {
    const TSensorRangeEntry e = SensorRangeForm->GetRangeInfo(i);
    sensor->SetRangeInfo(i, TSensorRangeInfo{e.Min, e.Max, e.Enabled});
  }
  const TSensorWarningSettings w = SensorRangeForm->GetAlarmSettings();
  sensor->SetAlarmSettings(w.Count, w.Minutes, w.AddToLog);
}

void TSessionCommands::SourceDigitalInputsExecute(TQmxAction& a) {
  const int32_t index = TagSessionIndex(a.Tag);
  std::shared_ptr<TZTSessionItem> z = SessionRegistry().GetZTSession(index);
  LogInput(fmt::format("TMainForm.SourceDigitalInputsExecute.Session={}", index));
  if (!z || Dialogs == nullptr) return;
  TSourceDialogs::TWIONames names;
  // A cancelled dialog or a replaced session leaves the names as they were and skips the refresh.
  if (!Dialogs->ExecuteDigitalInputNames(*z, names) || !StillCurrent(z)) return;
  z->SetWioSignalNames(names);
  if (SessionEdited) SessionEdited(index);
}

void TSessionCommands::SourceLinearCombExecute(TQmxAction& a) {
  const int32_t index = TagSessionIndex(a.Tag);
  std::shared_ptr<TZTSessionItem> z = SessionRegistry().GetZTSession(index);
  LogInput(fmt::format("TMainForm.SourceLinearCombExecute.Session={}", index));
  if (!z || Dialogs == nullptr) return;
  // Names and factors as the window set them last (the snapshot).
  const TLinearArray current = z->Snapshot()->LinearArray;
  // The answer starts as a copy of the current values, so a field the dialog leaves alone keeps
  // its content.
  TLinearArray answer = current;
  if (!Dialogs->ExecuteLinearCombs(SessionLetter(index), z->Color, current, answer) || !StillCurrent(z)) return;
  // The new combinations are queued for the session and not written here, so a snapshot read
  // straight afterwards may still show the old ones.
  z->QueueLinearArray(answer);
  if (SessionEdited) SessionEdited(index);
}

void TSessionCommands::SourceNomFreqExecute(TQmxAction& a) {
  const int32_t index = TagSessionIndex(a.Tag);
  std::shared_ptr<TZTSessionItem> z = SessionRegistry().GetZTSession(index);
  LogInput(fmt::format("TMainForm.SourceNomFreqExecute.Session={}", index));
  if (!z || Dialogs == nullptr) return;
  TSourceDialogs::TNomFreqAnswer answer;
  if (!Dialogs->ExecuteNomFreq(0, *z, answer) || !StillCurrent(z)) return;
  bool changed = false;
  // Taken once before the loop, so each channel is compared with the values from before this
  // answer.
  const auto shown = z->Snapshot();
  for (int32_t c = 1; c <= kQHRChannelCount; ++c) {
    // Channels count from 1 and the array from 0: channel 1 reads Values[0].
    const double v = answer.Values[size_t(c - 1)];
    if (v == 0.0) continue;  // 0 keeps the session's value
    if (v != shown->NominalFrequency(c)) changed = true;
    z->SetNomFreq(c, v);
  }
  // The graphs are cleared once, and only if some channel got a different value. Confirming the
  // dialog with unchanged values keeps the drawn curves.
  if (changed && ClearGraphs) ClearGraphs(index);
}

// Asks for the login token and queues the login command ahead of a protected change. True means
// that the login was queued, not that the device has accepted it. On false the user has seen the
// refusal, and the caller must drop the change.
bool TSessionCommands::NetworkLogin(TZTSessionItem& z, const char* what, const char* refusal) {
  LogInput(std::string(what) + ": network login needed");
  std::string token;
  // The tests run from left to right: no callback, a cancelled login or a token that is not 8
  // characters long all end in the refusal below.
  if (AskLogin && AskLogin(token) && token.size() == 8) {
    z.QueueCommand(LoginCommand(token), "Network login");
    // Overwrites this copy of the token as soon as the command has been built from it.
    std::fill(token.begin(), token.end(), '\0');
    return true;
  }
  DebugLogError(dcUserInput, refusal);
  ErrorBox(refusal, kAppName);
  return false;
}

// Runs the calibration dialog and then narrows down what has to be done: switch device calibration
// off, switch it on with unchanged values, or write new values. Only the last needs the user's
// consent, a suitable connection and perhaps a login, so those steps come after the simpler cases
// have returned.
void TSessionCommands::SourceCalibrateExecute(TQmxAction& a) {
  const int32_t index = TagSessionIndex(a.Tag);
  std::shared_ptr<TZTSessionItem> z = SessionRegistry().GetZTSession(index);
  if (!z || !z->GetHmvStore() || Dialogs == nullptr) return;
  TZTSessionItem* d = z.get();
  // A session that is not HMV only and has a partner shows the partner's values in the dialog.
  // Only the dialog gets d; the checks and queued changes below use z.
  if (!z->Snapshot()->HmvOnly && z->HasPartner()) {
    if (TZTSessionItem* partner = z->GetHmvSession(); partner != nullptr) {
      LogInput(fmt::format("TMainForm.SourceCalibrateExecute: Session umhängen, alt={}/{}, neu={}/{}", z->Index,
                           Bool(z->IsCopy), partner->Index, Bool(partner->IsCopy)));
      d = partner;
    }
  }
  TSourceDialogs::TNomFreqAnswer answer;
  if (!Dialogs->ExecuteNomFreq(1, *d, answer) || !StillCurrent(z)) return;
  LogInput(fmt::format("TMainForm.SourceCalibrateExecute ok: UseDevice={}, WriteDevice={}", Bool(answer.UseDeviceCalib),
                       Bool(answer.WriteDevice)));
  // Without device calibration the entered values do not matter; the use is switched off and
  // nothing is written.
  if (!answer.UseDeviceCalib) {
    z->QueueUseDeviceCalibration(false);
    return;
  }
  if (!answer.WriteDevice) return;
  // Values the range check refuses never reach the device.
  const auto facts = z->Snapshot();
  // One refused value drops the whole answer, so the device does not get a partly new set. All
  // values are judged with the conversion from the same snapshot.
  for (double& v : answer.Values)
    if (!z->CheckCalibrationRangeWith(v, facts->CalibFactorFloatToInt)) return;
  const auto old = z->GetHmvStore()->GetDeviceCalibration();
  bool changed = false;
  // A NaN on either side counts as a change, so two unknown values are not taken for equal.
  for (size_t i = 0; i < answer.Values.size(); ++i)
    if (std::isnan(answer.Values[i]) || std::isnan(old[i]) || answer.Values[i] != old[i]) changed = true;
  // Equal values need no write, so neither the warning nor the login is shown.
  if (!changed) {
    z->QueueUseDeviceCalibration(true);
    return;
  }
  // Asked only when the device cannot take a new calibration while measuring. Any answer but Yes
  // ends here with nothing queued.
  if (!facts->SupportsLiveCalibration() &&
      QuestionBox("Next measurement will be corrupted, if calibration is changed!\r\nContinue?",
                  "Changing HMV calibration data") != idYes) {
    LogInput("Change calibration data canceled");
    return;
  }
  if (z->ConnectionType == ctSerial) {
    ErrorBox("Sorry!\r\nChanging calibration data via serial connection is not possible.", kAppName);
    return;
  }
  LogInput("Change calibration data");
  if (z->ConnectionType == ctNetwork &&
      !NetworkLogin(*z, "Calibration data", "Network connection needs login to change calibration data!"))
    return;
  // The question and the login also run event loops, so the session is checked a second time
  // before the values are queued.
  if (!StillCurrent(z)) return;
  z->QueueUserCalibration(answer.Values);
}

// Follows the same order as the calibration: dialog, connection type, login, second check, queue.
// A session without a QMB part is logged and left before any dialog opens.
void TSessionCommands::SourceQHRSettingsExecute(TQmxAction& a) {
  const int32_t index = TagSessionIndex(a.Tag);
  std::shared_ptr<TZTSessionItem> z = SessionRegistry().GetZTSession(index);
  if (!z) {
    DebugLogError(dcUserInput, fmt::format("TMainForm.SourceQHRSettingsExecute NO ztSession {}", index));
    return;
  }
  if (!z->HasQmbPart()) {
    DebugLogError(dcUserInput, fmt::format("TMainForm.SourceQHRSettingsExecute NO QMB-Session {}", index));
    return;
  }
  LogInput(fmt::format("TMainForm.SourceQHRSettingsExecute QMB-Session {}", index));
  if (Dialogs == nullptr) return;
  TQHRSettings answer;
  if (!Dialogs->ExecuteQHR(*z, answer) || !StillCurrent(z)) return;
  // Tested after the dialog, so the settings can still be looked at over a serial connection; just
  // the change is refused.
  if (z->ConnectionType == ctSerial) {
    ErrorBox("Sorry!\r\nChanging QMB High Resolution Channels via serial connection is not possible.", kAppName);
    return;
  }
  LogInput("Change QHR data");
  if (z->ConnectionType == ctNetwork &&
      !NetworkLogin(*z, "QMB High Resolution Channels",
                    "Network connection needs login to change QMB High Resolution Channels!"))
    return;
  // The login dialog may have been open for a while, so the answer is queued only if the session
  // is still the same.
  if (!StillCurrent(z)) return;
  z->QueueQHRSettings(answer);
}

void TSessionCommands::SourceAllanConfigExecute(TQmxAction& a) {
  const int32_t index = TagSessionIndex(a.Tag);
  std::shared_ptr<TZTSessionItem> z = SessionRegistry().GetZTSession(index);
  LogInput(fmt::format("TMainForm.SourceAllanConfigExecute.Session={}", index));
  if (!z || !z->GetQmbStore() || Dialogs == nullptr) return;
  int32_t decay = z->GetQmbStore()->GetAllanDecayConst();
  // The same variable supplies the current value and receives the answer. After a cancel it is not
  // used any more.
  if (!Dialogs->ExecuteAllanConfig(decay, decay) || !StillCurrent(z)) return;
  // Both ends are allowed: 0 and 99 are stored, while -1 and 100 are logged and leave the old
  // constant in place.
  if (decay < 0 || decay > 99) {
    DebugLogError(dcUserInput, fmt::format("TMainForm.SourceAllanConfigExecute: decay {} refused", decay));
    return;
  }
  z->GetQmbStore()->SetAllanDecayConst(decay);
}

void TSessionCommands::SourceAllanRestartExecute(TQmxAction& a) {
  const int32_t index = TagSessionIndex(a.Tag);
  std::shared_ptr<TZTSessionItem> z = SessionRegistry().GetZTSession(index);
  // A session without a QMB store has no Allan data to reset and is left before the log line is
  // written.
  if (!z || !z->GetQmbStore()) return;
  LogInput(fmt::format("TMainForm.SourceAllanRestartExecute.Session={}/{}", index, Bool(z->IsCopy)));
  z->GetQmbStore()->ResetAllan();
}

void TSessionCommands::SourceAllanClearPersistExecute(TQmxAction& a) {
  const int32_t index = TagSessionIndex(a.Tag);
  std::shared_ptr<TZTSessionItem> z = SessionRegistry().GetZTSession(index);
  // The same condition as for the restart, but this handler clears the persisted Allan data
  // through a call of its own.
  if (!z || !z->GetQmbStore()) return;
  LogInput(fmt::format("TMainForm.SourceAllanClearPersistExecute.Session={}/{}", index, Bool(z->IsCopy)));
  z->GetQmbStore()->ResetAllanPersist(-1);
}

void TSessionCommands::LocalServerExecute(TQmxAction& a) {
  const int32_t index = TagSessionIndex(a.Tag);
  std::shared_ptr<TZTSessionItem> z = SessionRegistry().GetZTSession(index);
  LogInput(fmt::format("TMainForm.LocalServerExecute.Session={}", index));
  if (!z || Dialogs == nullptr) return;
  const auto snapshot = z->Snapshot();
  // Both variables start with the session's present state, and the dialog changes them in place.
  bool run = snapshot->RunLocalTcpServer;
  uint16_t port = snapshot->LocalTcpServerPort;
  if (!Dialogs->ExecuteLocalServer(*z, run, port) || !StillCurrent(z)) return;
  // A running server keeps its port and its data clients.
  const auto now = z->Snapshot();
  // With a server running on 5000, the answer "run on 5001" is denied. "Run on 5000" passes, and
  // so does any answer that stops the server, whatever port it names. To move the port, the server
  // has to be stopped first.
  if (run && now->LocalTcpServerRunning && port != now->LocalTcpServerPort) {
    LogInput(fmt::format("TMainForm.LocalServerExecute.Session={} port {} denied, server runs on {}", index, port,
                         now->LocalTcpServerPort));
    ErrorBox(kLocalServerPortDenied, "Local TCP Server");
    return;
  }
  z->QueueLocalTcpServer(run, port);
}

}  // namespace qmx
