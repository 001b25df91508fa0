// The thread events of the shell that only the per-session menus follow.
#include "app/session_shell_hooks.h"
#include "app/zt_session_shell.h"
#include "base/sync_list.h"

namespace qmx {

void TZTSessionShell::SessionPartsChanged(int32_t sessionIndex, int32_t what) {
  if (hooks_ != nullptr && (what == swQMBOnly || what == swHMVOnly))
    hooks_->SessionPartsChanged(sessionIndex, what == swHMVOnly);
}

}  // namespace qmx
