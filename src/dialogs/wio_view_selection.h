#pragma once
// TFormWIOViewSelection: the modal dialog that picks the counter session of a
// new digital-input view. It offers every counter session that reports at
// least one digital-input card. Created once and reused: the caller fills the
// list, runs the dialog and, on "Ok", opens a view for Session() (nullptr when
// nothing was offered).
#include <QDialog>
#include <cstdint>
#include <vector>

class QComboBox;
class QPushButton;
class QWidget;

namespace qmx {

class TSessionItem;

// Digital-input cards a session reports (0 for any session that is not a
// counter session).
int32_t SessionWIOCards(const TSessionItem& session);

class TFormWIOViewSelection : public QDialog {
  Q_OBJECT
 public:
  explicit TFormWIOViewSelection(QWidget* parent = nullptr);

  void FillSourceCombo(const std::vector<TSessionItem*>& sessions);
  void ComboSourceChange();
  TSessionItem* Session() const { return session_; }
  // The sessions offered, in list order (not owned).
  const std::vector<TSessionItem*>& Offered() const { return offered_; }

  QComboBox* ComboSource() const { return comboSource_; }
  QWidget* ColorPanel() const { return colorPanel_; }
  QPushButton* OkButton() const { return btnOk_; }

 private:
  std::vector<TSessionItem*> offered_;
  TSessionItem* session_ = nullptr;
  QWidget* colorPanel_ = nullptr;
  QComboBox* comboSource_ = nullptr;
  QPushButton* btnOk_ = nullptr;
  QPushButton* btnCancel_ = nullptr;
};

}  // namespace qmx
