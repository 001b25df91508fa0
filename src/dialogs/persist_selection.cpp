/*
 * Lets the user switch channels on or off, mark them persistent and clear their persistence, on
 * three pages that each hold a channel grid and a second grid for LinCombs entries. A click
 * reaches one of three handlers, which tells the owner through a callback and then brings the
 * other pages into line. updating_ marks such internal writes so that the Clear page does not take
 * them for clicks. enabledCount_ covers both grids of the first page and decides whether Ok, and
 * with it closing the dialog, is allowed.
 */
#include "dialogs/persist_selection.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QToolTip>
#include <QVBoxLayout>

#include "dialogs/dialog_parts.h"
#include "widgets/channels.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

constexpr int32_t kCell = 40;
constexpr int32_t kFont = 14;
constexpr int32_t kHmvCell = 19;
constexpr int32_t kHmvFont = 8;

void ShapeGrid(TZT_Channels& g, int32_t cols, int32_t rows, int32_t cell, int32_t font) {
  g.SetColCount(cols);
  g.SetRowCount(rows);
  g.SetCellSize(cell);
  g.SetChannelFontSize(font);
}

// Works on a copy, so the caller's record keeps its marks for the Persist page.
TZT_ChannelData WithoutPersist(TZT_ChannelData d) {
  d.Persist.fill(false);
  return d;
}

// Switched on exactly where the record is enabled and persistent; no marks.
TZT_ChannelData PersistentAsEnabled(TZT_ChannelData d) {
  for (int32_t n = 1; n <= kChannelDataChannels; ++n)
    d.Enabled[static_cast<size_t>(n - 1)] = GetChannelDataPersist(d, n);
  // Cleared only after the loop, which still asks the record for persistence.
  d.Persist.fill(false);
  return d;
}

}  // namespace

TFormPersistSelection::TFormPersistSelection(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormPersistSelection"));
  setWindowTitle(QStringLiteral("Channel Selection"));
  Beep = [] { QApplication::beep(); };
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  // The dialog always takes the size its layout asks for, so AdjustHeight steers it through the
  // size of the pages.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  colorPanel_ = NewColorStrip(this, 8);
  layout->addWidget(colorPanel_);
  labelChildCaption_ = new QLabel(this);
  labelChildCaption_->setObjectName(QStringLiteral("LabelChildCaption"));
  labelChildCaption_->setContentsMargins(kMargin, 0, kMargin, 0);
  layout->addWidget(labelChildCaption_);
  pages_ = new QTabWidget(this);
  pages_->setObjectName(QStringLiteral("PageControl1"));
  const char* captions[] = {"Channel On/Off", "Persist On/Off", "Clear Persist"};
  for (size_t p = 0; p < 3; ++p) {
    // Created without a parent; addTab below hands the page to the tab widget, which then owns it.
    page_[p] = new QWidget();
    chan_[p] = new TZT_Channels(page_[p]);
    lin_[p] = new TZT_LinCombs(page_[p]);
    for (TZT_Channels* g : {static_cast<TZT_Channels*>(chan_[p]), static_cast<TZT_Channels*>(lin_[p])}) {
      g->SetNoBoxResize(true);
      // The dialog watches the grids to show tooltips with the channel name under the mouse.
      g->installEventFilter(this);
      g->setMouseTracking(true);
    }
    ShapeGrid(*chan_[p], 6, 4, kCell, kFont);
    lin_[p]->SetCellSize(kCell);
    chan_[p]->move(kMargin, kMargin);
    lin_[p]->hide();
    pages_->addTab(page_[p], QString::fromUtf8(captions[p]));
  }
  // On this page a click changes the persist mark instead of switching the entry on or off.
  chan_[tsPersist]->SetMouseClickAction(mcaTogglePersist);
  lin_[tsPersist]->SetMouseClickAction(mcaTogglePersist);
  // The Persist grids get no OnChannelEnabled handler, so EnableChannel can switch their entries
  // without a call coming back. The Clear grids do have one and rely on updating_.
  for (size_t p = 0; p < 3; ++p) {
    for (TZT_Channels* g : {static_cast<TZT_Channels*>(chan_[p]), static_cast<TZT_Channels*>(lin_[p])}) {
      if (p == tsPersist) {
        g->OnPersistEnabled = [this](TZT_Channels& s, int32_t n, bool on) {
          Guarded("TFormPersistSelection.EnablePersistChannel", [&] { EnablePersistChannel(s, n, on); });
        };
      } else if (p == tsChannel) {
        g->OnChannelEnabled = [this](TZT_Channels& s, int32_t n, bool on) {
          Guarded("TFormPersistSelection.EnableChannel", [&] { EnableChannel(s, n, on); });
        };
      } else {
        g->OnChannelEnabled = [this](TZT_Channels& s, int32_t n, bool on) {
          Guarded("TFormPersistSelection.ClearPersistChannel", [&] { ClearPersistChannel(s, n, on); });
        };
      }
    }
  }
  layout->addWidget(pages_);
  auto* bottom = new QWidget(this);
  auto* bl = new QHBoxLayout(bottom);
  bl->setContentsMargins(kMargin, 2, kMargin, kMargin);
  btnAll_ = new QPushButton(QStringLiteral("All"), bottom);
  btnNone_ = new QPushButton(QStringLiteral("None"), bottom);
  btnOk_ = new QPushButton(QStringLiteral("Ok"), bottom);
  btnOk_->setDefault(true);
  bl->addWidget(btnAll_);
  bl->addWidget(btnNone_);
  bl->addStretch(1);
  bl->addWidget(btnOk_);
  layout->addWidget(bottom);
  connect(btnAll_, &QPushButton::clicked, this, [this] { Guarded("TFormPersistSelection.btnSelectClick", [&] { BtnSelectClick(true); }); });
  connect(btnNone_, &QPushButton::clicked, this, [this] { Guarded("TFormPersistSelection.btnSelectClick", [&] { BtnSelectClick(false); }); });
  connect(btnOk_, &QPushButton::clicked, this, &QDialog::accept);
  AdjustHeight();
}

// ---- Loading -----------------------------------------------------------------------------------------

void TFormPersistSelection::Load(const TPersistSelectionSetup& s) {
  // The order matters: SetChannels uses the channel limit, and it also hides the LinCombs grids
  // and restarts the count, so SetLinCombs has to follow it. The height comes last, when shapes
  // and visibility are settled.
  SetGridLayout(s.HmvLayout);
  SetMaxChannels(s.MaxChannels);
  SetChannels(s.Channels);
  if (s.LinCombsShown) SetLinCombs(s.LinCombs);
  SetActivePage(tsPersist);
  SetColor(s.Color);
  SetChildCaption(s.Caption);
  AdjustHeight();
}

void TFormPersistSelection::SetGridLayout(bool hmv) {
  if (hmv == hmvLayout_) return;
  hmvLayout_ = hmv;
  for (TZT_Channels* g : chan_) {
    // Both shapes have 24 cells: 12 by 2 small ones or 6 by 4 large ones.
    if (hmv)
      ShapeGrid(*g, 12, 2, kHmvCell, kHmvFont);
    else
      ShapeGrid(*g, 6, 4, kCell, kFont);
  }
  // The channel grids have a new height, and the lower grids sit directly beneath them.
  PlaceLinCombs();
}

void TFormPersistSelection::PlaceLinCombs() {
  for (size_t p = 0; p < 3; ++p) lin_[p]->move(kMargin, chan_[p]->y() + chan_[p]->height() + 3);
}

void TFormPersistSelection::SetMaxChannels(int32_t n) {
  // At least one channel stays, so 0 becomes 1; the upper end is the capacity of the record.
  maxChannels_ = std::clamp(n, 1, kChannelDataChannels);
  for (TZT_Channels* g : chan_) g->SetMaxChannels(maxChannels_);
}

void TFormPersistSelection::SetChannels(const TZT_ChannelData& data) {
  // The count set by SetMaxChannels stays.
  updating_ = true;
  // One record gives three views: on/off without marks, on/off with marks, and persistent entries
  // shown as switched on.
  SetGridRecord(*chan_[tsChannel], WithoutPersist(data), maxChannels_);
  SetGridRecord(*chan_[tsPersist], data, maxChannels_);
  SetGridRecord(*chan_[tsClear], PersistentAsEnabled(data), maxChannels_);
  updating_ = false;
  // Counted from the grid over the permitted channels only, so entries of the record beyond the
  // limit cannot enable Ok.
  enabledCount_ = 0;
  for (int32_t n = 1; n <= maxChannels_; ++n)
    if (chan_[tsChannel]->GetChannelEnabled(n)) ++enabledCount_;
  linCombsShown_ = false;
  for (TZT_LinCombs* g : lin_) g->hide();
  UpdateOk();
}

void TFormPersistSelection::SetLinCombs(const TZT_ChannelData& data) {
  updating_ = true;
  SetGridRecord(*lin_[tsChannel], WithoutPersist(data), 2);
  SetGridRecord(*lin_[tsPersist], data, 2);
  SetGridRecord(*lin_[tsClear], PersistentAsEnabled(data), 2);
  updating_ = false;
  linCombsShown_ = true;
  PlaceLinCombs();
  for (TZT_LinCombs* g : lin_) g->show();
  // Adds to the count SetChannels has just made rather than starting at 0, so call this once after
  // each SetChannels.
  for (int32_t k = 1; k <= 2; ++k)
    if (lin_[tsChannel]->GetChannelEnabled(k)) ++enabledCount_;
  UpdateOk();
}

void TFormPersistSelection::AdjustHeight() {
  // Page 0 stands for all three, since their grids are shaped and placed alike.
  const TZT_Channels& c = *chan_[0];
  int32_t h = c.y() + c.height();
  int32_t w = c.x() + c.width();
  if (linCombsShown_) {
    h = lin_[0]->y() + lin_[0]->height();
    w = std::max(w, lin_[0]->x() + lin_[0]->width());
  }
  // Wide enough for the three page tabs.
  w = std::max(w + kMargin, pages_->tabBar()->sizeHint().width());
  // Equal sizes keep the dialog from jumping when the tab changes.
  for (QWidget* p : page_) p->setFixedSize(w, h + kMargin);
  pages_->updateGeometry();
  // Makes the layout work out its size again at once, so that adjustSize does not use the old one.
  layout()->invalidate();
  layout()->activate();
  adjustSize();
}

void TFormPersistSelection::SetColor(TColor color) { SetStripColor(colorPanel_, color); }
void TFormPersistSelection::SetChildCaption(const std::string& caption) { labelChildCaption_->setText(ToQ(caption)); }
void TFormPersistSelection::SetActivePage(int32_t page) { pages_->setCurrentIndex(std::clamp(page, 0, 2)); }

// ---- Grid events ---------------------------------------------------------------------------------------

int32_t TFormPersistSelection::Number(int32_t entry, bool linComb) {
  // Callbacks use one number range for both grids: LinCombs entry 2 is reported as
  // kChannelDataChannels + 2.
  return linComb ? kChannelDataChannels + entry : entry;
}

TZT_Channels& TFormPersistSelection::GridFor(int32_t page, bool linComb) const {
  if (linComb) return *lin_[static_cast<size_t>(page)];
  return *chan_[static_cast<size_t>(page)];
}

void TFormPersistSelection::EnableChannel(TZT_Channels& grid, int32_t entry, bool on) {
  // Both grids of the page share this handler; the address of the sender tells which one was
  // clicked.
  const bool lc = &grid == lin_[tsChannel];
  if (OnEnableChannel) OnEnableChannel(Number(entry, lc), on);
  // Keeps ClearPersistChannel from treating the write to the Clear page as a click and calling
  // OnClearPersist.
  updating_ = true;
  TZT_Channels& persist = GridFor(tsPersist, lc);
  persist.SetChannelEnabled(entry, on);
  // The Persist grid is updated first because its answer decides whether the entry shows on the
  // Clear page.
  GridFor(tsClear, lc).SetChannelEnabled(entry, persist.GetChannelPersist(entry));
  updating_ = false;
  // Counts each call as one real change; BtnSelectClick counts again after switching many entries.
  enabledCount_ += on ? 1 : -1;
  UpdateOk();
}

void TFormPersistSelection::EnablePersistChannel(TZT_Channels& grid, int32_t entry, bool on) {
  const bool lc = &grid == lin_[tsPersist];
  if (OnEnablePersist) OnEnablePersist(Number(entry, lc), on);
  updating_ = true;
  // An entry marked persistent appears on the Clear page at once and goes when the mark is
  // removed.
  GridFor(tsClear, lc).SetChannelEnabled(entry, on);
  updating_ = false;
}

void TFormPersistSelection::ClearPersistChannel(TZT_Channels& grid, int32_t entry, bool on) {
  // The other two handlers write to this grid, and this one does so itself, so calls made during
  // such writes are dropped.
  if (updating_) return;
  const bool lc = &grid == lin_[tsClear];
  if (on) {
    // An entry without envelope cannot be switched on here.
    updating_ = true;
    // Puts the entry back to what the Persist page says: a non-persistent one goes off again, and
    // the owner is not told.
    grid.SetChannelEnabled(entry, GridFor(tsPersist, lc).GetChannelPersist(entry));
    updating_ = false;
    return;
  }
  // Only the owner is told; the marks on the Persist page stay as they are.
  if (OnClearPersist) OnClearPersist(Number(entry, lc), false);
  // The page shows the persistent entries: a click clears, the entry stays.
  updating_ = true;
  grid.SetChannelEnabled(entry, true);
  updating_ = false;
}

void TFormPersistSelection::BtnSelectClick(bool all) {
  const int32_t page = pages_->currentIndex();
  // Only the channels the grid shows are switched, so the view never gets
  // a channel beyond its store's count.
  auto each = [&](auto&& fn) {
    // Applies fn to the channel grid of the current page and, when shown, to its two LinCombs
    // entries.
    for (int32_t n = 1; n <= maxChannels_; ++n) fn(*chan_[static_cast<size_t>(page)], n);
    if (linCombsShown_)
      for (int32_t k = 1; k <= 2; ++k) fn(*lin_[static_cast<size_t>(page)], k);
  };
  switch (page) {
    case tsChannel:
      each([&](TZT_Channels& g, int32_t n) { g.SetChannelEnabled(n, all); });
      // The real number switched on, whatever the handlers counted.
      enabledCount_ = 0;
      each([&](TZT_Channels& g, int32_t n) { enabledCount_ += g.GetChannelEnabled(n) ? 1 : 0; });
      UpdateOk();
      break;
    case tsPersist: each([&](TZT_Channels& g, int32_t n) { g.SetChannelPersist(n, all); }); break;
    // Goes through the same handler as a click, so All cannot light an entry that is not
    // persistent.
    case tsClear: each([&](TZT_Channels& g, int32_t n) { g.SetChannelEnabled(n, all); }); break;
    default: break;
  }
}

// At least one channel or LinCombs entry must be on. reject and closeEvent read the button's state
// as the same condition.
void TFormPersistSelection::UpdateOk() { btnOk_->setEnabled(enabledCount_ > 0); }

// ---- Closing and hints ---------------------------------------------------------------------------------

void TFormPersistSelection::reject() {
  // Escape ends up here too, so the dialog cannot be left by it while nothing is switched on.
  if (!btnOk_->isEnabled()) {
    if (Beep) Beep();
    return;
  }
  QDialog::reject();
}

void TFormPersistSelection::closeEvent(QCloseEvent* e) {
  // The window's close button arrives here; ignoring the event keeps the dialog open. When
  // allowed, the base class goes on to call reject, which makes the same test and passes.
  if (!btnOk_->isEnabled()) {
    if (Beep) Beep();
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

std::string TFormPersistSelection::HintAt(const TZT_Channels& grid, QPoint pos) const {
  int32_t col = -1, row = -1;
  // CellAt must succeed before col and row mean anything. Ordinals count from 1, so with 14
  // visible channels the 15th cell gives no hint.
  if (!grid.CellAt(pos, col, row) || grid.CellOrdinal(col, row) > grid.VisibleCount()) return {};
  return GetChannelDataName(grid.ChannelData(), grid.CellToChannel(col, row));
}

bool TFormPersistSelection::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    for (size_t p = 0; p < 3; ++p) {
      // Finds the grid the event belongs to; for any other widget both comparisons fail on every
      // page and the event goes to the base class.
      TZT_Channels* g = watched == chan_[p] ? chan_[p] : watched == lin_[p] ? lin_[p] : nullptr;
      if (g == nullptr) continue;
      auto* help = static_cast<QHelpEvent*>(event);
      const std::string hint = HintAt(*g, help->pos());
      // Over a gap or an unused cell the tip of the previous cell is taken away. Either way the
      // event ends here, so the grid does not handle it as well.
      if (hint.empty())
        QToolTip::hideText();
      else
        QToolTip::showText(help->globalPos(), ToQ(hint), g);
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace qmx
