#pragma once
// TSessionActions: the per-session menus and commands of the main bar as one
// part that the shell drives (TSessionShellHooks). It owns the remote-login
// dialog; the other dialogs are handed in.
#include <memory>
#include <string>

#include "app/log_menus.h"
#include "app/session_commands.h"
#include "app/session_menus.h"
#include "app/session_shell_hooks.h"
#include "views/info_child.h"

namespace qmx {

class TFormLogin;
class TMainForm;
class TZTSessionShell;

class TSessionActions : public TSessionShellHooks, public TInfoCommands {
 public:
  // deploymentFolder: where the remote login's deployment file lies.
  TSessionActions(TMainForm& form, TZTSessionShell& shell, const std::string& deploymentFolder);
  ~TSessionActions() override;

  TSessionCommands& Commands() { return commands_; }
  TSessionMenus& Menus() { return menus_; }
  TLogMenus& LogMenus() { return logMenus_; }
  TFormLogin& Login() { return *login_; }

  // ---- TSessionShellHooks -------------------------------------------------------------
  void SessionAdded(int32_t index) override;
  void SessionRemoved(int32_t index) override;
  void SessionEdited(int32_t index) override;
  void SessionChangePending(int32_t index) override;
  void ChannelTransmit(int32_t index, int32_t count) override;
  void ModeChanged(int32_t index, int32_t mode) override;
  void RateChanged(int32_t index, int32_t rateIndex) override;
  void ScramblerChanged(int32_t index, int32_t state) override;
  bool ReSync(int32_t index) override;
  void SessionPartsChanged(int32_t index, bool hmvOnly) override;

  // ---- TInfoCommands: an info window runs its session's menu actions ------------------
  bool RunInfoCommand(int32_t sessionIndex, TInfoCommand command, int32_t value) override;

 private:
  TMainForm& form_;
  TZTSessionShell& shell_;
  TSessionCommands commands_;
  TSessionMenus menus_;
  TLogMenus logMenus_;
  std::unique_ptr<TFormLogin> login_;
};

}  // namespace qmx
