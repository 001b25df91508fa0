#pragma once
// TFormEmailNotify2: "Email Notification": edits copies of the e-mail rules
// (which messages, from which source, how often, to whom, subject and extra
// text). The caller takes the dialog's rules after Ok.
#include <QDialog>
#include <array>
#include <vector>

#include "base/notification.h"

class QComboBox;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTreeWidget;

namespace qmx {

class TFormEmailNotify2 : public QDialog {
  Q_OBJECT
 public:
  explicit TFormEmailNotify2(QWidget* parent = nullptr);

  // Copies of every rule that is not a popup entry.
  void LoadNotifications(const std::vector<TNotificationPtr>& rules);
  int32_t GetNotificationCount() const { return static_cast<int32_t>(rules_.size()); }
  TNotificationPtr GetNotification(int32_t index) const;
  const std::vector<TNotificationPtr>& Notifications() const { return rules_; }
  // "- All -" and the letters of the existing sessions.
  void FillSourceCombo(const std::vector<int32_t>& sessions);

  // The buttons' work; each returns false when an error box was shown.
  bool AddRule();
  bool ChangeRule();
  void RemoveRule();
  void SelectRule(int index);  // -1 deselects

  QLineEdit* EmailInput() const { return email_; }
  QLineEdit* SubjectInput() const { return subject_; }
  QPushButton* BtnAdd() const { return btnAdd_; }
  QPushButton* BtnChange() const { return btnChange_; }
  QPushButton* BtnRemove() const { return btnRemove_; }
  QComboBox* ComboPreSelect() const { return comboClass_; }
  QComboBox* ComboSource() const { return comboSource_; }
  QComboBox* ComboNotify() const { return comboNotify_; }
  QListWidget* ClassGroup(int notifyClass) const { return groups_[static_cast<size_t>(notifyClass)]; }
  QPlainTextEdit* Memo() const { return memo_; }
  QTreeWidget* ListView() const { return list_; }

 private:
  QListWidget* CurrentGroup() const;
  void GroupItemChanged(QListWidget* group, QListWidgetItem* item);
  void ClearGroup(QListWidget* group);
  std::vector<int32_t> CheckedCodes() const;
  bool AnyChecked() const;
  void UpdateButtons();
  // A rule from the inputs; nullptr after an error box.
  TNotificationPtr RuleFromInputs();
  void AddListEntry(const TNotification& rule);
  void ResetColumnWidths();

  QLineEdit* email_;
  QLineEdit* subject_;
  QPushButton* btnAdd_;
  QPushButton* btnChange_;
  QPushButton* btnRemove_;
  QComboBox* comboClass_;
  QComboBox* comboSource_;
  QComboBox* comboNotify_;
  QStackedWidget* stack_;
  std::array<QListWidget*, kNotifyClassCount> groups_{};
  QPlainTextEdit* memo_;
  QTreeWidget* list_;
  std::vector<TNotificationPtr> rules_;
  std::array<int, 4> columnWidths_{};
  bool changing_ = false;
};

}  // namespace qmx
