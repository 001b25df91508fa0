#pragma once
// One source panel of the log file dialog, and the text of a source in its list.
#include <array>
#include <string>
#include <vector>

#include "dialogs/log_file_definition.h"
#include "sessions/session_item.h"

namespace qmx {

namespace log_file_dialog {

inline std::string ComboText(const TLogSourceInfo& s) {
  std::string t(1, SourceLetter(s.Index));
  if (!s.FriendlyName.empty()) t += ": " + s.FriendlyName;
  return t;
}

}  // namespace log_file_dialog

// One source panel; the frame owns its widgets.
struct TFormLogFileDefinition::TPanel {
  QFrame* Frame = nullptr;
  int32_t SourceIndex = 0;
  int32_t ComboPos = 0;
  int32_t Kind = 0;
  QGroupBox* Types = nullptr;
  std::vector<QCheckBox*> TypeBoxes;
  TZT_Channels* Channels = nullptr;
  TZT_LinCombs* LinCo = nullptr;
  QLabel* LinCoLabel = nullptr;
  std::array<QCheckBox*, 4> Wio{};
  QPushButton* SelectAll = nullptr;
  QPushButton* SelectNone = nullptr;
};

}  // namespace qmx
