#pragma once
// TFormLinearCombs: "Linear Combinations": the names and the 24 channel
// factors of a counter source's two linear combinations. Ok reads the two
// names and all 48 factors before it changes anything.
#include <QDialog>
#include <array>
#include <functional>
#include <string>

#include "base/messages.h"  // TLinearArray
#include "base/utils.h"

class QFrame;
class QLineEdit;
class QTabWidget;
class QTableWidget;
class QTableWidgetItem;

namespace qmx {

class TNumberKeyFilter;

class TFormLinearCombs : public QDialog {
  Q_OBJECT
 public:
  explicit TFormLinearCombs(QWidget* parent = nullptr);

  // Decimal separator of the factor texts (default: the application's).
  void SetFormat(const TFormatSettings& fs);
  void SetSourceLetter(char letter);
  void SetColour(int32_t colour);
  void SetLinearArray(const TLinearArray& value);
  // The working copy: after Ok what the user entered.
  const TLinearArray& GetLinearArray() const { return linear_; }

  // The Ok button's check: false after an error box (nothing taken).
  bool Validate();

  // Factor cell of combination 1..2, channel 1..24.
  QTableWidgetItem* FactorCell(int32_t comb, int32_t channel) const;
  QLineEdit* NameEdit(int32_t comb) const { return names_[size_t(comb - 1)]; }
  QTabWidget* Pages() const { return pages_; }
  QWidget* ColorPanel() const { return colorPanel_; }
  TNumberKeyFilter* KeyFilter() const { return filter_; }
  std::function<void()> Beep;

  void accept() override;

 private:
  QWidget* colorPanel_;
  QTabWidget* pages_;
  std::array<QLineEdit*, 2> names_{};
  std::array<QTableWidget*, 4> grids_{};  // LC1 A, LC1 B, LC2 A, LC2 B
  TNumberKeyFilter* filter_;
  TFormatSettings fs_;
  TLinearArray linear_{};
};

}  // namespace qmx
