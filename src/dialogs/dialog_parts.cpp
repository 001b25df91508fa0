/*
 * Supplies the building blocks that several dialogs share: colour strips, button rows, input
 * groups, and the wording and display of refused input. The builders create widgets under the
 * given parent and return a piece that the caller still has to put into its own layout. The
 * refusal functions split the work: some just compose a text, while RefuseField and RefuseCell
 * also move the focus and open the error box.
 */
#include "dialogs/dialog_parts.h"

#include <QCheckBox>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QHBoxLayout>
#include <QPalette>
#include <QPushButton>
#include <QTableWidget>
#include <algorithm>
#include <QWidget>

#include "base/messages.h"
#include "sessions/session_item.h"
#include "widgets/channels.h"
#include "widgets/colors.h"

namespace qmx {

QWidget* NewColorStrip(QWidget* parent, int height) {
  auto* strip = new QWidget(parent);
  strip->setObjectName(QStringLiteral("ColorPanel"));
  strip->setFixedHeight(height);
  // A plain child widget does not paint its background by itself; without this the colour set by
  // SetStripColor would not show.
  strip->setAutoFillBackground(true);
  return strip;
}

// Changes the Window role in a copy of the strip's palette and sets it back, so the other roles
// are kept.
void SetStripColor(QWidget* strip, TColor color) {
  QPalette p = strip->palette();
  p.setColor(QPalette::Window, ToQColor(color));
  strip->setPalette(p);
}

std::string SourceItemText(const TSessionItem& session) {
  std::string text(1, SourceLetter(session.Index));
  if (!session.FriendlyName.empty()) text += ": " + session.FriendlyName;
  return text;
}

std::string RefusedFieldText(const std::string& name, const std::string& typed, const std::string& accepts) {
  return name + ": \"" + typed + "\" cannot be read.\n" + accepts;
}

std::string FieldMessage(const std::string& field, const std::string& message) { return field + ": " + message; }

std::string ChannelField(int32_t channel, const std::string& field) {
  return "Channel " + std::to_string(channel) + ", " + field;
}

// Compares the text with its storable form. If both are equal, the empty result means "accepted";
// otherwise that same form is offered to the user as the replacement.
std::string NameListRefusal(const std::string& field, const std::string& typed) {
  const std::string joined = ChannelListSafeText(typed);
  if (joined == typed) return {};
  return FieldMessage(field, "\"" + typed + "\" cannot be stored: a name may not hold a comma followed by a "
                                "blank. Write it as \"" + joined + "\", for instance.");
}

// The message is shown as it is, so it should already name the field, as the text from
// NameListRefusal does.
void RefuseCell(QWidget* dialog, QTableWidget* grid, int row, int column, const std::string& message) {
  // The focus first: the box opens off the cell it names.
  grid->setCurrentCell(row, column);
  grid->setFocus(Qt::OtherFocusReason);
  ErrorBox(message, dialog->windowTitle().toStdString());
}

void RefuseField(QWidget* dialog, QWidget* field, const std::string& name, const std::string& typed,
                 const std::string& accepts) {
  // The focus first: the box opens off the field it names.
  if (field != nullptr) {
    field->setFocus(Qt::OtherFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(field)) edit->selectAll();
  }
  ErrorBox(RefusedFieldText(name, typed, accepts), dialog->windowTitle().toStdString());
}

bool IsMailAddress(std::string_view text) {
  const size_t at = text.find('@');
  // Refuses "@b" (nothing before the sign) and "a@" (nothing after it). The domain below therefore
  // has at least one character, which front() and back() require.
  if (at == std::string_view::npos || at == 0 || at + 1 >= text.size()) return false;
  if (text.find('@', at + 1) != std::string_view::npos) return false;
  // The cast matters where char is signed: bytes of UTF-8 letters would be negative there and
  // would be refused as control characters.
  for (const char c : text)
    if (c == ' ' || c == '\t' || c == ',' || c == ';' || c == '<' || c == '>' || c == '"' ||
        static_cast<unsigned char>(c) < 0x20)
      return false;
  const std::string_view domain = text.substr(at + 1);
  return domain.front() != '.' && domain.back() != '.';
}

// Sets ok and cancel to the new buttons. With onOk given, Ok does not close the dialog by itself;
// the handler has to call accept when its checks pass.
QHBoxLayout* NewOkCancelRow(QDialog* dialog, QPushButton*& ok, QPushButton*& cancel, bool okIsDefault,
                            std::function<void()> onOk) {
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  ok = new QPushButton(QStringLiteral("Ok"), dialog);
  ok->setObjectName(QStringLiteral("btnOk"));
  ok->setDefault(okIsDefault);
  cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
  cancel->setObjectName(QStringLiteral("btnCancel"));
  row->addWidget(ok);
  row->addWidget(cancel);
  if (onOk)
    QObject::connect(ok, &QPushButton::clicked, dialog, std::move(onOk));
  else
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  return row;
}

// cbDefault and input are set to the new widgets, for the caller to read later.
QGroupBox* NewWindowTitleGroup(QWidget* parent, QCheckBox*& cbDefault, QLineEdit*& input) {
  auto* group = new QGroupBox(QStringLiteral(" Window Title "), parent);
  auto* row = new QHBoxLayout(group);
  cbDefault = new QCheckBox(QStringLiteral("Default"), group);
  cbDefault->setChecked(true);
  input = new QLineEdit(group);
  // The box was checked before the connection below exists, so the matching disabled state is set
  // by hand here.
  input->setEnabled(false);
  row->addWidget(cbDefault);
  row->addWidget(input, 1);
  QObject::connect(cbDefault, &QCheckBox::toggled, input, [input](bool on) { input->setEnabled(!on); });
  return group;
}

// Fills inputs with the three new fields, which belong to parent; the returned grid has no parent
// yet.
QGridLayout* NewWarningInputs(QWidget* parent, TWarningInputs& inputs) {
  auto* grid = new QGridLayout;
  grid->setContentsMargins(8, 4, 8, 0);
  grid->addWidget(new QLabel(QStringLiteral("Min. count before warning"), parent), 0, 0);
  inputs.Repeat = new QLineEdit(QStringLiteral("8888"), parent);
  inputs.Repeat->setObjectName(QStringLiteral("RepeatCountInput"));
  inputs.Repeat->setFixedWidth(60);
  grid->addWidget(inputs.Repeat, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("Next warning after"), parent), 1, 0);
  inputs.Idle = new QLineEdit(QStringLiteral("888"), parent);
  inputs.Idle->setObjectName(QStringLiteral("IdleTimeInput"));
  inputs.Idle->setFixedWidth(60);
  grid->addWidget(inputs.Idle, 1, 1);
  grid->addWidget(new QLabel(QStringLiteral("minutes"), parent), 1, 2);
  inputs.AddLog = new QCheckBox(QStringLiteral("Add warnings to log files"), parent);
  inputs.AddLog->setObjectName(QStringLiteral("cbAddLog"));
  grid->addWidget(inputs.AddLog, 2, 0, 1, 3);
  // The empty fourth column takes the spare width, which keeps labels and fields together at the
  // left.
  grid->setColumnStretch(3, 1);
  return grid;
}

// The button pointers are not passed on; a caller that needs them can find them by object name. Ok
// is deliberately not set as the default button.
QHBoxLayout* NewWarningButtons(QDialog* dialog) {
  QPushButton* ok = nullptr;
  QPushButton* cancel = nullptr;
  QHBoxLayout* buttons = NewOkCancelRow(dialog, ok, cancel, false);
  buttons->setContentsMargins(8, 0, 8, 0);
  return buttons;
}

// Works on a copy, so the caller's record keeps its Count. The record has to be set before the
// channel limit, because that second call does the counting. A count of 0 is raised to 1, and one
// above kChannelDataChannels is cut to it.
void SetGridRecord(TZT_Channels& grid, const TZT_ChannelData& record, int32_t count) {
  TZT_ChannelData d = record;
  d.Count = 0;  // SetMaxChannels then counts the visible cells
  grid.SetChannelData(d);
  grid.SetMaxChannels(std::clamp(count, 1, kChannelDataChannels));
}

}  // namespace qmx
