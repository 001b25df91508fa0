#pragma once
// Texts and small helpers shared by the connection dialog's source files.
#include <string>
#include <string_view>

#include "base/debug_conf.h"
#include "base/utils.h"

namespace qmx::connection_dialog {

inline constexpr const char* kNoLabJack = "No LabJack devices found";

inline void Log(std::string_view text) {
  DebugLog(dcUserInput, "TFormConnectionSettings." + std::string(text));
}

inline std::string Trimmed(std::string_view s) { return std::string(TrimText(s)); }

}  // namespace qmx::connection_dialog
