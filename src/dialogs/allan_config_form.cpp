/*
 * Lets the user edit one decay value and closes with Ok only when that value is valid. A caller
 * sets the value, runs the dialog and reads the value back after acceptance. The edit's text is
 * the only state: it is parsed anew on each check and each read.
 */
#include "dialogs/allan_config_form.h"

#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "base/messages.h"
#include "base/utils.h"
#include "dialogs/dialog_parts.h"
#include "dialogs/source_dialog_parts.h"
#include "widgets/guarded.h"
#include "widgets/screens.h"
#include "widgets/text.h"

namespace qmx {

TFormAllanConfig::TFormAllanConfig(QWidget* parent) : QDialog(parent), Beep([] { QApplication::beep(); }) {
  setObjectName(QStringLiteral("FormAllanConfig"));
  setWindowTitle(QStringLiteral("Configure Allan Calculation"));
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox(QStringLiteral("Decay"), this);
  auto* grid = new QHBoxLayout(group);
  auto* labels = new QVBoxLayout;
  labels->addWidget(new QLabel(QStringLiteral("Input value between 0 and 99"), group));
  labels->addWidget(new QLabel(QStringLiteral("0: no decay"), group));
  grid->addLayout(labels, 1);
  // This 98 stays if SetDecay is never called or gets a value out of range, such as 120.
  decay_ = new QLineEdit(QStringLiteral("98"), group);
  decay_->setObjectName(QStringLiteral("DecayInput"));
  decay_->setFixedWidth(48);
  grid->addWidget(decay_);
  layout->addWidget(group);
  AddOkCancelRow(this, layout);
  // Every key reaches the edit as typed; Ok refuses what is no decay.
  // Wide enough for the whole caption.
  setFixedSize(std::max(sizeHint().width(), TitleFitWidth(windowTitle())), sizeHint().height());
}

void TFormAllanConfig::SetDecay(int32_t decay) {
  if (decay >= 0 && decay <= 99) decay_->setText(QString::number(decay));
}

// Does no range check: a typed 150 comes back as 150. Only a value read after acceptance is known
// to be 0..99.
int32_t TFormAllanConfig::GetDecay() const {
  int32_t v = -1;
  if (!TryStrToInt(TrimText(FromQ(decay_->text())), v)) return -1;
  return v;
}

bool TFormAllanConfig::Validate() {
  const std::string typed = FromQ(decay_->text());
  // Parsed as 64 bits so that 3000000000, too large for int32_t, is still reported as out of range
  // and not as text that is no number.
  int64_t v = -1;
  const bool number = TryStrToInt64(TrimText(typed), v);
  if (number && v >= 0 && v <= 99) return true;
  // Beep is public and may be replaced or emptied; calling an empty std::function would throw.
  if (Beep) Beep();
  if (number)
    ErrorBox(FieldMessage("Decay", typed + " is outside 0..99"), FromQ(windowTitle()));
  else
    ErrorBox(RefusedFieldText("Decay", typed, "Input value between 0 and 99 (0: no decay)."), FromQ(windowTitle()));
  decay_->setFocus(Qt::OtherFocusReason);
  // With the text selected, the next key typed replaces the refused entry.
  decay_->selectAll();
  return false;
}

void TFormAllanConfig::accept() {
  // Starts false, so the dialog stays open if Validate throws before giving a result.
  bool ok = false;
  Guarded("TFormAllanConfig.btnOkClick", [&] { ok = Validate(); });
  if (ok) QDialog::accept();
}

}  // namespace qmx
