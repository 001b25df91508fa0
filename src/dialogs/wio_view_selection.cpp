/*
 * Finds out how many digital-input cards a session has and lets the user pick one of the sessions
 * that have some. FillSourceCombo builds the combo box and offered_ side by side, so a combo index
 * is also the index of its session. It then calls ComboSourceChange, which turns the index into
 * session_ and colours the strip; a later change by the user takes the same path through the
 * signal.
 */
#include "dialogs/wio_view_selection.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/dialog_parts.h"
#include "sessions/wio_data.h"
#include "sessions/zt_session.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

int32_t SessionWIOCards(const TSessionItem& s) {
  if (s.SessionType != 0) return 0;
  // The card count has a different home for each kind of session: the snapshot, the session itself
  // or its data manager. A missing data manager makes the last cast yield nullptr, and the result
  // is 0.
  if (dynamic_cast<const TZTSessionItem*>(&s) != nullptr) return s.Snapshot()->WioCardCount;
  if (const auto* cards = dynamic_cast<const TWIOSessionData*>(&s)) return cards->WIOCards();
  if (const auto* qmb = dynamic_cast<const TQMB_DataManagement*>(s.Datamanager.get())) return qmb->GetWIOCount();
  return 0;
}

TFormWIOViewSelection::TFormWIOViewSelection(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormWIOViewSelection"));
  setWindowTitle(QStringLiteral("New Digital Inputs Window"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  colorPanel_ = NewColorStrip(this, 8);
  layout->addWidget(colorPanel_);
  auto* body = new QVBoxLayout();
  body->setContentsMargins(10, 6, 10, 10);
  auto* row = new QHBoxLayout();
  row->addWidget(new QLabel(QStringLiteral("Source:"), this));
  comboSource_ = new QComboBox(this);
  comboSource_->setObjectName(QStringLiteral("ComboSource"));
  comboSource_->setMinimumWidth(200);
  row->addWidget(comboSource_, 1);
  body->addLayout(row);
  body->addLayout(NewOkCancelRow(this, btnOk_, btnCancel_));
  layout->addLayout(body);
  connect(comboSource_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
          [this](int) { Guarded("TFormWIOViewSelection.ComboSourceChange", [&] { ComboSourceChange(); }); });
  SetStripColor(colorPanel_, clBtnFace);
}

void TFormWIOViewSelection::FillSourceCombo(const std::vector<TSessionItem*>& sessions) {
  {
    // Clearing the box and adding the first item both change the current index. Without the block,
    // ComboSourceChange would run while the list is half built; it is called once after the block
    // ends instead.
    const QSignalBlocker block(comboSource_);
    comboSource_->clear();
    offered_.clear();
    for (TSessionItem* s : sessions) {
      if (s == nullptr || SessionWIOCards(*s) < 1) continue;
      offered_.push_back(s);
      comboSource_->addItem(ToQ(SourceItemText(*s)));
    }
    if (!offered_.empty()) comboSource_->setCurrentIndex(0);
  }
  ComboSourceChange();
}

void TFormWIOViewSelection::ComboSourceChange() {
  const int i = comboSource_->currentIndex();
  // An empty combo box has index -1, which gives no session and the neutral strip colour.
  session_ = i >= 0 && static_cast<size_t>(i) < offered_.size() ? offered_[static_cast<size_t>(i)] : nullptr;
  SetStripColor(colorPanel_, session_ != nullptr ? session_->Color : clBtnFace);
}

}  // namespace qmx
