#include "dialogs/big_notify_form.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "base/utils.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {
constexpr int kBottomHeight = 40;
constexpr int kRowHeight = 18;
}  // namespace

TFormBigNotify::TFormBigNotify(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormBigNotify"));
  setWindowTitle(QStringLiteral("Enable Popup Message Notifications"));
  setMinimumSize(328, 106);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("ListView"));
  list_->setRootIsDecorated(false);
  list_->setColumnCount(4);
  list_->setHeaderLabels({QString(), QStringLiteral("S"), QStringLiteral("T"),
                          QStringLiteral("Message")});
  list_->setColumnWidth(0, 24);
  list_->setColumnWidth(1, 24);
  list_->setColumnWidth(2, 24);
  list_->header()->setStretchLastSection(true);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  QPalette p = list_->palette();
  p.setColor(QPalette::Base, Qt::white);
  list_->setPalette(p);
  layout->addWidget(list_);
  auto* bottom = new QWidget(this);
  bottom->setObjectName(QStringLiteral("BottomPanel"));
  bottom->setFixedHeight(kBottomHeight);
  auto* bl = new QHBoxLayout(bottom);
  bl->addStretch();
  auto* ok = new QPushButton(QStringLiteral("Ok"), bottom);
  ok->setObjectName(QStringLiteral("btnOk"));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  bl->addWidget(ok);
  layout->addWidget(bottom);
  resize(minimumSize());
  connect(list_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    Guarded("TFormBigNotify.ListViewItemChecked", [&] {
      if (filling_ || column != 0) return;
      const int i = list_->indexOfTopLevelItem(item);
      if (i < 0 || static_cast<size_t>(i) >= entries_.size()) return;
      entries_[static_cast<size_t>(i)]->Enabled = item->checkState(0) == Qt::Checked;
    });
  });
}

void TFormBigNotify::FillNotificationList(const std::vector<TNotificationPtr>& entries,
                                          std::function<int32_t(int32_t)> sessionColour) {
  filling_ = true;
  list_->clear();
  entries_.clear();
  const QFontMetrics fm(list_->font());
  int widest = 0;
  for (const TNotificationPtr& n : entries) {
    if (!n || !n->IsPopup()) continue;
    entries_.push_back(n);
    auto* item = new QTreeWidgetItem(list_);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(0, n->Enabled ? Qt::Checked : Qt::Unchecked);
    item->setText(1, n->Source == kAllSources ? QStringLiteral("All")
                     : n->Source == kNoSession ? QString()
                                               : QString(QLatin1Char(SessionLetter(n->Source))));
    item->setText(2, n->MsgType == mkError     ? QStringLiteral("E")
                     : n->MsgType == mkWarning ? QStringLiteral("W")
                     : n->MsgType == mkInfo    ? QStringLiteral("I")
                                               : QString());
    item->setText(3, ToQ(n->FirstLine()));
    const int32_t colour = sessionColour && n->Source >= 0 ? sessionColour(n->Source) : -1;
    if (colour >= 0) {
      item->setBackground(1, ToQColor(colour));
      item->setForeground(1, ToQColor(GetFontColor(colour)));
    }
    const QColor kindColour = n->MsgType == mkError     ? QColor(Qt::red)
                              : n->MsgType == mkWarning ? QColor(Qt::blue)
                                                        : QColor(Qt::black);
    item->setForeground(2, kindColour);
    item->setForeground(3, kindColour);
    widest = std::max(widest, fm.horizontalAdvance(item->text(3)));
  }
  const int fixed = list_->columnWidth(0) + list_->columnWidth(1) + list_->columnWidth(2);
  const int w = std::max(width(), widest + fixed + 6 + 12 + 24);
  int h = height();
  if (!entries_.empty())
    h = kBottomHeight + (static_cast<int>(entries_.size()) + 1) * (kRowHeight + 4) + 8;
  resize(w, std::max(h, minimumHeight()));
  filling_ = false;
}

}  // namespace qmx
