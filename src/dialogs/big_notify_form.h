#pragma once
// TFormBigNotify: "Enable Popup Message Notifications", every popup entry
// with a check box that is the entry's Enabled flag.
#include <QDialog>
#include <functional>
#include <vector>

#include "base/notification.h"

class QTreeWidget;

namespace qmx {

class TFormBigNotify : public QDialog {
  Q_OBJECT
 public:
  explicit TFormBigNotify(QWidget* parent = nullptr);

  // sessionColour: the colour of an existing session, negative when none.
  void FillNotificationList(const std::vector<TNotificationPtr>& entries,
                            std::function<int32_t(int32_t)> sessionColour = {});
  QTreeWidget* ListView() const { return list_; }
  const std::vector<TNotificationPtr>& Entries() const { return entries_; }

 private:
  QTreeWidget* list_;
  std::vector<TNotificationPtr> entries_;
  bool filling_ = false;
};

}  // namespace qmx
