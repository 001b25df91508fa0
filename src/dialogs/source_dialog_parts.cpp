/*
 * Helpers shared by the source dialogs: number formats, grouped number texts and their reverse, a
 * key filter for number input and a few layout parts. GroupedFixed and CleanUnitNumber use the
 * same thousands separator, so what one inserts the other removes. The key filter reaches table
 * cells through TFilteredDelegate, which installs it on each editor; a rule given by the dialog
 * decides about each character.
 */
#include "dialogs/source_dialog_parts.h"

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <fmt/format.h>

#include <cmath>

#include "base/messages.h"
#include "base/qmx_settings.h"
#include "base/string_restrict_warning.h"
#include "dialogs/dialog_parts.h"
#include "sessions/session_item.h"
#include "widgets/colors.h"

namespace qmx {

// Before the settings exist, a default format is used instead.
TFormatSettings WindowNumberFormat() { return Settings ? Settings->FormatWin : TFormatSettings{}; }

TFormatSettings LogNumberFormat() { return Settings ? Settings->FormatLog : TFormatSettings{}; }

QMX_STRING_RESTRICT_OFF
std::string SourceCaptionPrefix(const TSessionItem& session) { return "[" + SourceItemText(session) + "]"; }
QMX_STRING_RESTRICT_ON

QWidget* AddColorStrip(QWidget* dialog, QBoxLayout* layout) {
  QWidget* strip = NewColorStrip(dialog, 10);
  layout->addWidget(strip);
  return strip;
}

// Derived from the decimal separator so that the two never coincide: a decimal comma groups with
// dots, everything else with commas.
char ThousandsSeparatorOf(const TFormatSettings& fs) { return fs.DecimalSeparator == ',' ? '.' : ','; }

// Groups the whole part in threes from the right: 1234567.891 with 2 decimals gives 1,234,567.89,
// with separators before the digits that have 6 and 3 places left.
std::string GroupedFixed(double value, int decimals, const TFormatSettings& fs) {
  // Infinity and NaN have no digits to group.
  if (!std::isfinite(value)) return FloatToStr(value, fs);
  std::string digits = fmt::format("{:.{}f}", std::fabs(value), decimals);
  const size_t dot = digits.find('.');
  const std::string whole = digits.substr(0, dot);
  std::string out = std::signbit(value) && value != 0 ? "-" : "";
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) out.push_back(ThousandsSeparatorOf(fs));
    out.push_back(whole[i]);
  }
  if (dot != std::string::npos) out += fs.DecimalSeparator + digits.substr(dot + 1);
  return out;
}

std::string CleanUnitNumber(std::string_view text, std::string_view unit, const TFormatSettings& fs) {
  std::string s;
  for (const char c : text) s.push_back(AsciiUpper(c));
  auto trim = [&] {
    size_t b = 0;
    while (b < s.size() && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    size_t e = s.size();
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    s = s.substr(b, e - b);
  };
  trim();
  if (!unit.empty() && s.size() > 2 && s.ends_with(unit)) s.resize(s.size() - unit.size());
  trim();
  return RemoveChar(s, ThousandsSeparatorOf(fs));
}

TNumberKeyFilter::TNumberKeyFilter(TKeyRule rule, char separator, QObject* parent)
    : QObject(parent), Beep([] { QApplication::beep(); }), rule_(std::move(rule)), separator_(separator) {}

// Returning true swallows the key and false lets the editor handle it. Keys without text, such as
// the arrows, and those that end or leave an edit pass without asking the rule.
bool TNumberKeyFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if ((key->modifiers() & Qt::ControlModifier) != 0) return false;  // copy, paste
  const QString text = key->text();
  if (text.isEmpty() || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
      key->key() == Qt::Key_Escape || key->key() == Qt::Key_Tab)
    return false;
  switch (rule_(text.at(0))) {
    case TKeyVerdict::Pass: return false;
    case TKeyVerdict::Drop: return true;
    case TKeyVerdict::DropBeep:
      if (Beep) Beep();
      return true;
    case TKeyVerdict::Separator:
      // insert replaces a selection as typing would and sends no key event, so the filter is not
      // called again. The typed character itself is dropped.
      if (auto* edit = qobject_cast<QLineEdit*>(watched)) edit->insert(QString(QChar(separator_)));
      return true;
  }
  return false;
}

TFilteredDelegate::TFilteredDelegate(TNumberKeyFilter* filter, QObject* parent)
    : QStyledItemDelegate(parent), filter_(filter) {}

QWidget* TFilteredDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                         const QModelIndex& index) const {
  QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
  if (editor != nullptr && filter_ != nullptr) editor->installEventFilter(filter_);
  return editor;
}

QHBoxLayout* AddOkCancelRow(QDialog* dialog, QBoxLayout* layout) {
  QPushButton* ok = nullptr;
  QPushButton* cancel = nullptr;
  QHBoxLayout* row = NewOkCancelRow(dialog, ok, cancel);
  row->setContentsMargins(6, 4, 6, 4);
  layout->addLayout(row);
  return row;
}

// Afterwards no cell is current; a caller that wants to point at one has to set it again.
void EndPendingEdit(QTableWidget* grid) {
  // Leaving the current cell commits an open editor.
  if (grid->currentIndex().isValid()) grid->setCurrentIndex(QModelIndex());
}

}  // namespace qmx
