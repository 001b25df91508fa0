#pragma once
// TMessageChild: the one view of the message list. It has no session. Every
// refresh rebuilds its rows from a snapshot of the main window's list; the
// rows share the items, so an item the list has dropped is still safe to draw.
#include <QAbstractTableModel>
#include <QPointer>
#include <memory>
#include <vector>

#include "base/messages.h"
#include "views/mdi_child.h"

class QAction;
class QPushButton;
class QTableView;
class QWidget;

namespace qmx {

using TMessageSnapshot = std::vector<std::shared_ptr<const TMessageItem>>;

// The rows of the message view: a date row or a message row.
class TMessageRowModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  struct TRow {
    std::shared_ptr<const TMessageItem> Item;  // empty for a date row
    QString Letter;
    QString Time;
    QString Text;
  };

  using QAbstractTableModel::QAbstractTableModel;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  void SetRows(std::vector<TRow> rows);
  const std::vector<TRow>& Rows() const { return rows_; }

 private:
  std::vector<TRow> rows_;
};

class TMessageChild : public TMDIChild {
  Q_OBJECT
 public:
  TMessageChild(int32_t index, TChildNotifyCallback callback);
  ~TMessageChild() override;

  void OnFormCreate() override;
  // The buttons run these actions of the main window.
  void BindActions(QAction* clearAction, QAction* saveAction);

  // Rebuilds the rows from the list (oldest first). A new error or warning
  // shows the window and scrolls to the last row.
  void UpdateMessages(const TMessageSnapshot& list);

  int32_t Limit() const { return limit_; }
  void SetLimit(int32_t value);
  const std::string& SaveFileName() const { return saveFileName_; }
  bool AutoSave() const { return autoSave_; }

  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  void SaveSettings(TAppSettings& settings, const std::string& prefix) override;
  void SetInactiveChild() override;

  const TMessageRowModel& Model() const { return *model_; }
  QTableView* ListView() const { return listView_; }
  QPushButton* ClearButton() const { return btnClear_; }
  QPushButton* SaveButton() const { return btnSave_; }

 protected:
  void FormActivate() override;
  void FormDeactivate() override;
  void FormClose(bool& hideOnly) override;

 private:
  void ResetHeaders();

  QTableView* listView_ = nullptr;
  TMessageRowModel* model_ = nullptr;
  QWidget* bottomPanel_ = nullptr;
  QPushButton* btnClear_ = nullptr;
  QPushButton* btnSave_ = nullptr;
  QPointer<QAction> clearAction_;
  QPointer<QAction> saveAction_;
  int32_t limit_ = 100;
  int32_t lastCount_ = 0;
  std::string saveFileName_;
  bool autoSave_ = false;
  uint8_t kindMask_ = 7;
};

// The one message view while it exists (set and cleared by the view itself).
extern TMessageChild* MessageChild;

}  // namespace qmx
