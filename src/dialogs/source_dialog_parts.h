#pragma once
// Pieces the per-source dialogs share: the caption prefix of a source, the
// colour strip, number texts of the window format, and a key filter for the
// editors of grid cells and line edits.
#include <QObject>
#include <QStyledItemDelegate>
#include <functional>
#include <string>
#include <string_view>

#include "base/utils.h"

class QBoxLayout;
class QDialog;
class QFrame;
class QHBoxLayout;
class QKeyEvent;
class QLineEdit;
class QTableWidget;

namespace qmx {

class TSessionItem;

// The display number format of the application (its settings when they
// exist, else the defaults).
TFormatSettings WindowNumberFormat();
// The application's log number format, likewise.
TFormatSettings LogNumberFormat();

// "[" + letter + ": " + friendly name + "]", or "[" + letter + "]" without one.
std::string SourceCaptionPrefix(const TSessionItem& session);

// The "ColorPanel" strip at the top of a per-source dialog, added to layout.
QWidget* AddColorStrip(QWidget* dialog, QBoxLayout* layout);

// The thousands separator that goes with the format's decimal separator.
char ThousandsSeparatorOf(const TFormatSettings& fs);
// Fixed point with decimals places, thousands separators of fs.
std::string GroupedFixed(double value, int decimals, const TFormatSettings& fs);
// Upper case, blanks and control characters trimmed, a final unit (when the
// text is longer than 2 characters) removed, thousands separators removed.
std::string CleanUnitNumber(std::string_view text, std::string_view unit, const TFormatSettings& fs);

// What a key filter does with one typed character.
enum class TKeyVerdict { Pass, Drop, DropBeep, Separator };
using TKeyRule = std::function<TKeyVerdict(QChar c)>;

// Applies rule to every key with text typed into a watched editor;
// Separator inserts the format's decimal separator instead of the key.
class TNumberKeyFilter : public QObject {
 public:
  TNumberKeyFilter(TKeyRule rule, char separator, QObject* parent);
  void SetSeparator(char separator) { separator_ = separator; }
  std::function<void()> Beep;
  // The verdict for one character (what the filter does with it).
  TKeyVerdict Verdict(QChar c) const { return rule_(c); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TKeyRule rule_;
  char separator_;
};

// A delegate whose line editors are watched by a key filter.
class TFilteredDelegate : public QStyledItemDelegate {
 public:
  TFilteredDelegate(TNumberKeyFilter* filter, QObject* parent);
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const override;

 private:
  TNumberKeyFilter* filter_;
};

// The "Ok" / "Cancel" row of the dialogs added to layout with a margin;
// returns the row for anything at its left.
QHBoxLayout* AddOkCancelRow(QDialog* dialog, QBoxLayout* layout);

// Ends a cell edit in progress (its text is committed).
void EndPendingEdit(QTableWidget* grid);

}  // namespace qmx
