#pragma once
// Modal Qt message boxes behind the base layer's InfoBox, ErrorBox and
// QuestionBox.
#include <memory>

#include "base/messages.h"

namespace qmx {

class TQtMessageBoxes : public TMessageBoxes {
 public:
  // On the GUI thread: a modal box (info without icon, error with the
  // critical icon, question with Yes and No). On any other thread no window
  // may be touched: the box is only logged and answers OK (No for questions).
  int32_t Show(TMessageBoxKind kind, const std::string& text, const std::string& caption) override;
};

// Installs TQtMessageBoxes; needs a QApplication.
void InstallQtMessageBoxes();

}  // namespace qmx
