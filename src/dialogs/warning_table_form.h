#pragma once
// TWarningTableForm: the frame of the warning dialogs of a source: a colour
// strip, a grid with one row per channel whose last columns are Yes/No
// flags toggled by a click, the repeat count, the minutes between warnings,
// "Add warnings to log files" and Ok/Cancel. Ok runs Validate.
#include <QDialog>
#include <QStringList>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/utils.h"

class QCheckBox;
class QFrame;
class QLineEdit;
class QTableWidget;
class QTableWidgetItem;

namespace qmx {

class TWarningTableForm : public QDialog {
  Q_OBJECT
 public:
  // The grid's columns from firstFlagColumn on hold flags; formName names
  // the handlers in the debug log.
  TWarningTableForm(QWidget* parent, const char* formName, const QString& title,
                    const QStringList& headers, const std::vector<int>& widths, int rowHeight,
                    int firstFlagColumn);

  // The display number format (decimal separator; the other of "." and ","
  // is the thousands separator).
  void SetFormat(const TFormatSettings& fs) { fs_ = fs; }

  // The Ok button's check; false after an error box (nothing changed).
  virtual bool Validate() = 0;
  // A click in a data row's flag column toggles the flag.
  void ToggleCell(int row, int column);
  // A flag cell reads "Yes" or "No".
  std::string CellText(int row, int column) const;

  QTableWidget* Grid() const { return grid_; }
  QLineEdit* RepeatCountInput() const { return repeat_; }
  QLineEdit* IdleTimeInput() const { return idle_; }
  QCheckBox* CbAddLog() const { return cbAddLog_; }

  void accept() override;

 protected:
  // "[letter] title" and the session's colour in the strip.
  void ShowSession(int32_t sessionIndex, int32_t colour);
  void ShowWarningInputs(int32_t repeat, int32_t idle, bool addLog);
  // The values a dialog takes for the count and the minutes (those its
  // store keeps while running); any integer by default.
  struct TWarningLimits {
    int32_t RepeatMin = std::numeric_limits<int32_t>::min();
    int32_t RepeatMax = std::numeric_limits<int32_t>::max();
    int32_t IdleMin = std::numeric_limits<int32_t>::min();
    int32_t IdleMax = std::numeric_limits<int32_t>::max();
  };
  // Reads the repeat count and the minutes; false after an error box
  // titled caption (a text that is not an integer, or one outside limits).
  bool ReadWarningInputs(const std::string& caption, const TWarningLimits& limits, int32_t& repeat, int32_t& idle);
  // Refuses the cell of row and column: an error box titled with the
  // caption names the channel and field before message; the cell gets the
  // focus.
  void RefuseCell(int row, int column, const std::string& field, const std::string& message);
  // The channel number on the channel's colour.
  static QTableWidgetItem* NewChannelItem(int row, int32_t colour);
  static QTableWidgetItem* NewFlagItem(bool on);

  QFrame* colorPanel_;
  QTableWidget* grid_;
  QLineEdit* repeat_;
  QLineEdit* idle_;
  QCheckBox* cbAddLog_;
  TFormatSettings fs_;

 private:
  std::string formName_;
  QString title_;
  int firstFlagColumn_;
};

}  // namespace qmx
