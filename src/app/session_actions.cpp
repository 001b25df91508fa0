/*
 * Joins the session commands, the session menus and the log menus into one part and passes the
 * shell's session notices on to them. The constructor connects the callbacks through which
 * commands_ and logMenus_ reach the shell, the login dialog and the graph windows. A command from
 * an info window takes the same path as a menu click: it is turned into an action name, and the
 * action bound to that session is run.
 */
#include "app/session_actions.h"

#include "app/main_form.h"
#include "app/qmx_application.h"
#include "app/zt_session_shell.h"
#include <fmt/format.h>

#include "base/debug_conf.h"
#include "base/messages.h"
#include "dialogs/login_form.h"
#include "logging/qmx_multi_sampler.h"
#include "sessions/report_thread.h"
#include "sessions/session_item.h"

namespace qmx {

// menus_ takes a reference to commands_, so commands_ must stay declared before it in the class.
// The callbacks keep references to the shell and to this object and must not be called after
// either is gone.
TSessionActions::TSessionActions(TMainForm& form, TZTSessionShell& shell, const std::string& deploymentFolder)
    : form_(form), shell_(shell), commands_(form, shell), menus_(form, commands_), logMenus_(form), login_(std::make_unique<TFormLogin>()) {
  login_->SetOwnerWindow(&form);
  // The sampler is asked for at each use instead of being stored, so the log menus work with the
  // one the shell has at that moment, or with null.
  logMenus_.Sampler = [&shell]() -> TMultiSampler* { return shell.MultiSampler(); };
  logMenus_.RebuildInfoLogBoxes = [&shell] { shell.UpdateInfoLogBoxes(); };
  login_->SetDeploymentFolder(deploymentFolder);
  commands_.Install();
  // A failed login with an empty error text returns false without a box here.
  // TSessionCommands::NetworkLogin then shows its own refusal in either case.
  commands_.AskLogin = [this](std::string& token) {
    std::string error;
    if (login_->Execute(token, error)) return true;
    if (!error.empty()) ErrorBox(error, kAppName);
    return false;
  };
  commands_.SessionEdited = [this](int32_t index) { SessionEdited(index); };
  // A graph window can draw on two sessions, so both of its base sessions are compared with the
  // index.
  commands_.ClearGraphs = [this](int32_t index) {
    for (const TChildItem& c : form_.Children())
      if (c.Form && (c.Form->BaseSessionIndex(1) == index || c.Form->BaseSessionIndex(2) == index))
        c.Form->ClearGraph();
  };
}

// Defined here because the unique_ptr needs the complete TFormLogin to delete it, and the header
// only declares that class.
TSessionActions::~TSessionActions() = default;

void TSessionActions::SessionAdded(int32_t index) {
  menus_.MenuAddNewSession(index);
  // The "Show in Info Box" check marks start as the info window shows its panels.
  TInfoChild* info = shell_.InfoWindow(index);
  // Without an info window the check marks stay as the menus made them.
  if (info == nullptr) return;
  for (const auto& [name, panel] : {std::pair{"InfoShowLogging", kInfoPanelLogging},
                                    std::pair{"InfoShowScrambler", kInfoPanelScrambler},
                                    std::pair{"InfoShowAllan", kInfoPanelAllan}})
    if (TQmxAction* a = menus_.BoundAction(index, name)) a->setChecked(info->PanelVisible(panel));
}

void TSessionActions::SessionRemoved(int32_t index) {
  menus_.MenuDeleteSession(index);
  logMenus_.MenuLogCheckRemovedDefinitions();
}

// Brings the menu caption, the info window and the main form up to date after names or colors
// changed. The dialog handlers reach it through commands_.SessionEdited.
void TSessionActions::SessionEdited(int32_t index) {
  menus_.MenuUpdateSessionCaption(index);
  if (TInfoChild* info = shell_.InfoWindow(index)) info->UpdateSession();
  form_.UpdateSession(index);
}

void TSessionActions::SessionChangePending(int32_t index) { menus_.SetSessionActionsEnabled(index, false); }

void TSessionActions::ChannelTransmit(int32_t index, int32_t count) { commands_.DoChannelTransmit(index, count); }

void TSessionActions::ModeChanged(int32_t index, int32_t mode) { menus_.ModeChanged(index, mode); }

void TSessionActions::RateChanged(int32_t index, int32_t rateIndex) { menus_.RateChanged(index, rateIndex); }

void TSessionActions::ScramblerChanged(int32_t index, int32_t state) { menus_.ScramblerChanged(index, state); }

bool TSessionActions::ReSync(int32_t index) { return menus_.ReSync(index); }

void TSessionActions::SessionPartsChanged(int32_t index, bool hmvOnly) {
  if (hmvOnly)
    menus_.MenuUpdateHMVSession(index);
  else
    menus_.MenuUpdateQMBSession(index);
}

// Translates the command and its value to an action name and runs the session's action of that
// name. An empty name stands for a refused value: it finds no action, is logged and returns false.
bool TSessionActions::RunInfoCommand(int32_t sessionIndex, TInfoCommand command, int32_t value) {
  static const char* const kModes[] = {"ModePhase",     "ModePhaseAvg",     "ModeFrequency", "ModeFrequAvg",
                                       "ModePhaseDiff", "ModePhaseDiffAvg", "ModeRawData",   "ModeRawDataAvg"};
  // The position in the table is the value the info window sends, so Rate with value 9 gives
  // Rate1s. The limits 8 and 14 below must follow the table lengths.
  static const char* const kRates[] = {"Rate1ms",   "Rate2ms", "Rate5ms", "Rate10ms", "Rate20ms",
                                       "Rate50ms",  "Rate100ms", "Rate200ms", "Rate500ms", "Rate1s",
                                       "Rate2s",    "Rate5s",  "Rate10s", "Rate20s"};
  std::string name;
  switch (command) {
    case TInfoCommand::Mode:
      if (value >= 0 && value < 8) name = kModes[value];
      break;
    case TInfoCommand::Rate:
      if (value >= 0 && value < 14) name = kRates[value];
      break;
    case TInfoCommand::Scrambler:
      // Values other than 0, 14 and 15 have no menu action and are refused by way of the empty
      // name.
      name = value == 0 ? "ScramblerOff" : value == 14 ? "ScramblerAuto" : value == 15 ? "ScramblerTrim" : "";
      break;
    case TInfoCommand::AllanRestart: name = "SourceAllanRestart"; break;
    case TInfoCommand::AllanClearPersist: name = "SourceAllanClearPersist"; break;
    case TInfoCommand::SyncEnable: name = "ActionSyncEnable"; break;
    case TInfoCommand::ReCenter: name = "ActionReCenter"; break;
    case TInfoCommand::ShowPanel:
      name = value == kInfoPanelLogging     ? "InfoShowLogging"
             : value == kInfoPanelScrambler ? "InfoShowScrambler"
             : value == kInfoPanelAllan     ? "InfoShowAllan"
                                            : "";
      break;
    case TInfoCommand::ToggleLog:
      // Log definitions are switched directly and not through a named action. If the callback, the
      // sampler or the definition is missing, the break leaves the name empty and the refusal
      // below is logged.
      if (!logMenus_.ToggleDefinition || !logMenus_.Sampler || logMenus_.Sampler() == nullptr ||
          !logMenus_.Sampler()->GetLogDefinition(value))
        break;
      logMenus_.ToggleDefinition(value);
      return true;
  }
  // Raw-data modes have no menu entry; a session takes them as a command.
  TQmxAction* a = name.empty() ? nullptr : menus_.BoundAction(sessionIndex, name);
  // The action is cloned only for a ZT session whose ModePhase action exists, that is, one that
  // has its mode menu.
  if (a == nullptr && command == TInfoCommand::Mode && (value == 6 || value == 7) &&
      SessionRegistry().GetZTSession(sessionIndex) && menus_.BoundAction(sessionIndex, "ModePhase") != nullptr)
    a = menus_.CloneSessionAction(name, sessionIndex);
  if (a == nullptr) {
    DebugLogError(dcUserInput, fmt::format("TMainForm.RunInfoCommand[{}]: command {} value {} refused", sessionIndex,
                                           int32_t(command), value));
    return false;
  }
  // True tells that an action was found and run; what became of the command afterwards is not
  // looked at.
  a->Execute();
  return true;
}

}  // namespace qmx
