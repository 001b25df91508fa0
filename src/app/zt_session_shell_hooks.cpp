// The thread events of the shell that the per-session menus follow.
#include "app/session_shell_hooks.h"
#include "app/zt_session_shell.h"
#include "base/sync_list.h"

namespace qmx {

void TZTSessionShell::RateChanged(int32_t sessionIndex, int32_t rateIndex) {
  if (hooks_ != nullptr) hooks_->RateChanged(sessionIndex, rateIndex);
}

void TZTSessionShell::ModeChanged(int32_t sessionIndex, int32_t mode) {
  if (hooks_ != nullptr) hooks_->ModeChanged(sessionIndex, mode);
}

void TZTSessionShell::ScramblerChanged(int32_t sessionIndex, int32_t state) {
  if (hooks_ != nullptr) hooks_->ScramblerChanged(sessionIndex, state);
}

bool TZTSessionShell::ReSync(int32_t sessionIndex) {
  if (hooks_ != nullptr) return hooks_->ReSync(sessionIndex);
  return Session(sessionIndex) != nullptr;
}

void TZTSessionShell::SessionPartsChanged(int32_t sessionIndex, int32_t what) {
  if (hooks_ != nullptr && (what == swQMBOnly || what == swHMVOnly)) hooks_->SessionPartsChanged(sessionIndex, what == swHMVOnly);
}

}  // namespace qmx
