#include "app/session_actions.h"

#include "app/main_form.h"
#include "app/qmx_application.h"
#include "app/zt_session_shell.h"
#include "base/messages.h"
#include "dialogs/login_form.h"
#include "logging/qmx_multi_sampler.h"
#include "sessions/report_thread.h"
#include "sessions/session_item.h"

namespace qmx {

TSessionActions::TSessionActions(TMainForm& form, TZTSessionShell& shell, const std::string& deploymentFolder)
    : form_(form), commands_(form, shell), menus_(form, commands_), logMenus_(form), login_(std::make_unique<TFormLogin>()) {
  login_->SetOwnerWindow(&form);
  logMenus_.Sampler = [&shell]() -> TMultiSampler* { return shell.MultiSampler(); };
  login_->SetDeploymentFolder(deploymentFolder);
  commands_.Install();
  commands_.AskLogin = [this](std::string& token) {
    std::string error;
    if (login_->Execute(token, error)) return true;
    if (!error.empty()) ErrorBox(error, kAppName);
    return false;
  };
  commands_.SessionEdited = [this](int32_t index) { SessionEdited(index); };
  commands_.ClearGraphs = [this](int32_t index) {
    for (const TChildItem& c : form_.Children())
      if (c.Form && (c.Form->BaseSessionIndex(1) == index || c.Form->BaseSessionIndex(2) == index))
        c.Form->ClearGraph();
  };
}

TSessionActions::~TSessionActions() = default;

void TSessionActions::SessionAdded(int32_t index) { menus_.MenuAddNewSession(index); }

void TSessionActions::SessionRemoved(int32_t index) {
  menus_.MenuDeleteSession(index);
  logMenus_.MenuLogCheckRemovedDefinitions();
}

void TSessionActions::SessionEdited(int32_t index) {
  menus_.MenuUpdateSessionCaption(index);
  for (const TChildItem& c : form_.Children()) {
    if (!c.Form || (c.Form->BaseSessionIndex(1) != index && c.Form->BaseSessionIndex(2) != index)) continue;
    c.Form->UpdateCaption();
    form_.MenuUpdateWindow(c.Form);
  }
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

}  // namespace qmx
