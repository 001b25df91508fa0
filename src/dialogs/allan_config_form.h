#pragma once
// TFormAllanConfig: "Configure Allan Calculation": the decay constant
// (0..99) of a counter source's online Allan calculation.
#include <QDialog>
#include <functional>

class QLineEdit;
class QPushButton;

namespace qmx {


class TFormAllanConfig : public QDialog {
  Q_OBJECT
 public:
  explicit TFormAllanConfig(QWidget* parent = nullptr);

  // Shown when 0..99; other values leave the edit as it is.
  void SetDecay(int32_t decay);
  // The edit's text as an integer (-1 when it is none).
  int32_t GetDecay() const;
  // Ok's check: a text that is no decay 0..99 (empty, 100 or more, not a
  // number) beeps, is refused with the field named and keeps the dialog open.
  bool Validate();

  QLineEdit* DecayInput() const { return decay_; }
  std::function<void()> Beep;

  void accept() override;

 private:
  QLineEdit* decay_;
};

}  // namespace qmx
