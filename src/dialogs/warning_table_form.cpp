// The frame shared by the clock and sensor warning dialogs.
#include "dialogs/warning_table_form.h"

#include <QCheckBox>
#include <QFrame>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "base/messages.h"
#include "dialogs/dialog_parts.h"
#include "sessions/clock_alarm.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

// Builds the frame from top to bottom and keeps pointers to the parts the other methods use.
// firstFlagColumn splits the grid: columns below it are read as text, columns from it on as flags.
// No rows are created here, so until some are added CellText returns an empty string and
// ToggleCell does nothing.
TWarningTableForm::TWarningTableForm(QWidget* parent, const char* formName, const QString& title,
                                     const QStringList& headers, const std::vector<int>& widths,
                                     int rowHeight, int firstFlagColumn)
    : QDialog(parent), formName_(formName), title_(title), firstFlagColumn_(firstFlagColumn) {
  setWindowTitle(title);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 6);
  colorPanel_ = new QFrame(this);
  colorPanel_->setFixedHeight(8);
  colorPanel_->setAutoFillBackground(true);
  layout->addWidget(colorPanel_);
  grid_ = new QTableWidget(this);
  grid_->setObjectName(QStringLiteral("Grid"));
  grid_->setColumnCount(static_cast<int>(headers.size()));
  grid_->setHorizontalHeaderLabels(headers);
  grid_->verticalHeader()->setVisible(false);
  grid_->verticalHeader()->setDefaultSectionSize(rowHeight);
  for (size_t c = 0; c < widths.size(); ++c) grid_->setColumnWidth(static_cast<int>(c), widths[c]);
  grid_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  layout->addWidget(grid_, 1);
  connect(grid_, &QTableWidget::cellClicked, this, [this](int row, int column) {
    Guarded(formName_ + ".GridSelectCell", [&] { ToggleCell(row, column); });
  });

  TWarningInputs inputs;
  layout->addLayout(NewWarningInputs(this, inputs));
  repeat_ = inputs.Repeat;
  idle_ = inputs.Idle;
  cbAddLog_ = inputs.AddLog;
  layout->addLayout(NewWarningButtons(this));
}

void TWarningTableForm::ShowSession(int32_t sessionIndex, int32_t colour) {
  // title_ stays without the prefix, so a second call replaces the session letter instead of
  // adding another one in front.
  setWindowTitle(QStringLiteral("[%1] ").arg(QLatin1Char(SessionLetter(sessionIndex))) + title_);
  QPalette p = colorPanel_->palette();
  p.setColor(QPalette::Window, ToQColor(colour));
  colorPanel_->setPalette(p);
}

void TWarningTableForm::ShowWarningInputs(int32_t repeat, int32_t idle, bool addLog) {
  repeat_->setText(QString::number(repeat));
  idle_->setText(QString::number(idle));
  cbAddLog_->setChecked(addLog);
}

QTableWidgetItem* TWarningTableForm::NewChannelItem(int row, int32_t colour) {
  auto* ch = new QTableWidgetItem(QString::number(row + 1));
  // Enabled alone leaves out the editable and selectable flags, so the user can neither type over
  // the channel number nor select it.
  ch->setFlags(Qt::ItemIsEnabled);
  ch->setTextAlignment(Qt::AlignCenter);
  ch->setBackground(ToQColor(colour));
  ch->setForeground(ToQColor(GetFontColor(colour)));
  return ch;
}

QTableWidgetItem* TWarningTableForm::NewFlagItem(bool on) {
  auto* flag = new QTableWidgetItem;
  // The item is not user-checkable, so Qt does not change the mark by itself, for example on the
  // space key. That would leave the mark different from the "Yes"/"No" text under Qt::UserRole,
  // which is the value CellText reads.
  flag->setFlags(Qt::ItemIsEnabled);
  flag->setCheckState(on ? Qt::Checked : Qt::Unchecked);
  flag->setData(Qt::UserRole, on ? QStringLiteral("Yes") : QStringLiteral("No"));
  return flag;
}

// Flag items have no display text, so their value comes from Qt::UserRole. A cell without an item
// reads as an empty string, which is neither "Yes" nor "No".
std::string TWarningTableForm::CellText(int row, int column) const {
  const QTableWidgetItem* item = grid_->item(row, column);
  if (item == nullptr) return {};
  if (column >= firstFlagColumn_) return FromQ(item->data(Qt::UserRole).toString());
  return FromQ(item->text());
}

void TWarningTableForm::ToggleCell(int row, int column) {
  if (row < 0 || row >= grid_->rowCount()) return;
  if (column < firstFlagColumn_ || column >= grid_->columnCount()) return;
  QTableWidgetItem* item = grid_->item(row, column);
  if (item == nullptr) return;
  // The new state comes from the stored text, not from the check mark: "Yes" becomes "No", and
  // anything else becomes "Yes". Both are then written together so that they keep agreeing.
  const bool on = item->data(Qt::UserRole).toString() != QStringLiteral("Yes");
  item->setData(Qt::UserRole, on ? QStringLiteral("Yes") : QStringLiteral("No"));
  item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

void TWarningTableForm::RefuseCell(int row, int column, const std::string& field, const std::string& message) {
  // The qualifier is needed because this method's own name hides the free function of the same
  // name. Channels count from 1 in messages, so row 0 is reported as channel 1.
  qmx::RefuseCell(this, grid_, row, column, FieldMessage(ChannelField(row + 1, field), message));
}

// Checks the count first, then the minutes, and stops at the first bad input, so at most one error
// box appears. The outputs are filled along the way: a count outside its limits is already in
// repeat when false is returned. Callers may use the two values only after true.
bool TWarningTableForm::ReadWarningInputs(const std::string& caption, const TWarningLimits& limits, int32_t& repeat,
                                          int32_t& idle) {
  const std::string repeatText = FromQ(repeat_->text());
  const std::string idleText = FromQ(idle_->text());
  if (!TryStrToInt(TrimText(repeatText), repeat)) {
    ErrorBox(FieldMessage("Min. count before warning", "Invalid integer input " + repeatText), caption);
    repeat_->setFocus(Qt::OtherFocusReason);
    return false;
  }
  // Both limits are themselves allowed. With 1..10, an input of 10 passes and 11 gives "11 is
  // outside 1..10". The default limits span the whole int32_t range and refuse nothing here.
  if (repeat < limits.RepeatMin || repeat > limits.RepeatMax) {
    ErrorBox(FieldMessage("Min. count before warning",
                          fmt::format("{} is outside {}..{}", repeatText, limits.RepeatMin, limits.RepeatMax)),
             caption);
    repeat_->setFocus(Qt::OtherFocusReason);
    return false;
  }
  if (!TryStrToInt(TrimText(idleText), idle)) {
    ErrorBox(FieldMessage("Next warning after", "Invalid integer input " + idleText), caption);
    idle_->setFocus(Qt::OtherFocusReason);
    return false;
  }
  if (idle < limits.IdleMin || idle > limits.IdleMax) {
    ErrorBox(FieldMessage("Next warning after",
                          fmt::format("{} is outside {}..{}", idleText, limits.IdleMin, limits.IdleMax)),
             caption);
    idle_->setFocus(Qt::OtherFocusReason);
    return false;
  }
  return true;
}

void TWarningTableForm::accept() {
  // Starts as false so that the dialog closes only if Validate ran to its end and returned true.
  // If it is left early by an exception, ok is never set.
  bool ok = false;
  Guarded(formName_ + ".btnOkClick", [&] { ok = Validate(); });
  if (ok) QDialog::accept();
}

}  // namespace qmx
