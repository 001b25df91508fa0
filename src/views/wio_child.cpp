/*
 * Shows the digital inputs of a session's cards, one panel per card, between a colour strip and a
 * bar with legend and buttons. OnFormCreate builds all panels hidden, WIOCount shows as many as
 * there are cards, and UpdateDisplay hands them the state words from the store. The panels are
 * given pointers into data_, where names come from the session and the hidden masks from this
 * view's settings. A hidden panel counts as unused and is skipped nearly everywhere. layoutLock_
 * holds back Arrange while several size changes belong together.
 */
#include "views/wio_child.h"

#include <fmt/format.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <algorithm>
#include <exception>

#include "base/debug_conf.h"
#include "base/settings_store.h"
#include "sessions/qmb_data.h"
#include "sessions/session_item.h"
#include "views/session_seam.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/signal_lamps.h"
#include "widgets/text.h"

namespace qmx {

namespace {

// A filled circle of the legend.
class TLegendDot : public QWidget {
 public:
  TLegendDot(QWidget* parent, int32_t colour) : QWidget(parent), colour_(colour) { setFixedSize(10, 10); }

 protected:
  void paintEvent(QPaintEvent*) override {
    // Exceptions must not travel through Qt's event dispatch, so painting, resizing and button
    // clicks in this view all run inside Guarded.
    Guarded("TWIOChild.Legend", [&] {
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing, true);
      p.setPen(QPen(Qt::black, 0));
      p.setBrush(ToQColor(colour_));
      // Qt draws the outline one pixel beyond the given size, so 9 by 9 fills the 10 by 10 widget
      // without being cut off.
      p.drawEllipse(QRect(0, 0, 9, 9));
    });
  }

 private:
  int32_t colour_;
};

// The strip in the session's colour.
class TColourStrip : public QWidget {
 public:
  explicit TColourStrip(QWidget* parent) : QWidget(parent) {}
  // Set by UpdateSession, which must also call update() to have the strip repainted.
  int32_t Colour = clBtnFace;

 protected:
  void paintEvent(QPaintEvent*) override {
    Guarded("TWIOChild.ColorPanel", [&] {
      QPainter p(this);
      p.fillRect(rect(), ToQColor(Colour, palette()));
    });
  }
};

// Each card after the first adds 33 pixels, the height a panel is created with: 114, 147, 180,
// 213. A count of 0 or 1 gets 114.
int32_t MinimumHeightFor(int32_t cards) {
  switch (cards) {
    case 2: return 147;
    case 3: return 180;
    case 4: return 213;
    default: return 114;
  }
}

}  // namespace

TWIOChild::TWIOChild(int32_t index, TChildNotifyCallback callback) : TMDIChild(index, std::move(callback)) {
  logPrefix_ = fmt::format("TWIOChild[{}]", index);
  kindText_ = "Digital Inputs";
  setWindowTitle(QStringLiteral("Digital Inputs"));
  QFont f(QStringLiteral("Tahoma"));
  f.setPixelSize(11);
  setFont(f);
  horizontal_ = true;
  resize(430, 174);
  setMinimumSize(430, 124);
}

TWIOChild::~TWIOChild() = default;

void TWIOChild::OnFormCreate() {
  // The cards' names from the session; the masks come from the view's settings.
  if (TWIOSessionData* cards = SessionCards())
    for (int32_t k = 1; k <= kWIOCardsMax; ++k) {
      data_[static_cast<size_t>(k - 1)] = cards->WIOCard(k);
      data_[static_cast<size_t>(k - 1)].Hidden = 0;
    }
  auto* strip = new TColourStrip(this);
  colorPanel_ = strip;
  bottomPanel_ = new QWidget(this);
  auto* row = new QHBoxLayout(bottomPanel_);
  row->setContentsMargins(6, 4, 4, 4);
  row->setSpacing(4);
  row->addWidget(new TLegendDot(bottomPanel_, kLampLowColour));
  row->addWidget(new QLabel(QStringLiteral("input low"), bottomPanel_));
  row->addWidget(new TLegendDot(bottomPanel_, kLampHighColour));
  row->addWidget(new QLabel(QStringLiteral("input high"), bottomPanel_));
  row->addStretch(1);
  btnClearAll_ = new QPushButton(QStringLiteral("Clear Changes"), bottomPanel_);
  btnShowAll_ = new QPushButton(QStringLiteral("Show All"), bottomPanel_);
  btnOrientation_ = new QPushButton(QStringLiteral("Change Orientation"), bottomPanel_);
  for (QPushButton* b : {btnClearAll_, btnShowAll_, btnOrientation_}) {
    // Narrow buttons, so the three fit beside the legend in the smallest window.
    b->setMinimumWidth(b->fontMetrics().horizontalAdvance(b->text()) + 12);
    b->setMaximumWidth(b->minimumWidth() + 20);
    b->setStyleSheet(QStringLiteral("padding: 2px 4px;"));
  }
  row->addWidget(btnClearAll_);
  row->addWidget(btnShowAll_);
  row->addWidget(btnOrientation_);
  connect(btnClearAll_, &QPushButton::clicked, this,
          [this] { Guarded(logPrefix_ + ".BtnClearAllClick", [&] { BtnClearAllClick(); }); });
  connect(btnShowAll_, &QPushButton::clicked, this,
          [this] { Guarded(logPrefix_ + ".SelectSignalsClick", [&] { SelectSignalsClick(); }); });
  connect(btnOrientation_, &QPushButton::clicked, this,
          [this] { Guarded(logPrefix_ + ".BtnChangeOrientationClick", [&] { BtnChangeOrientationClick(); }); });
  for (int32_t k = 1; k <= kWIOCardsMax; ++k) {
    auto* panel = new TWIOPanel(this, QStringLiteral("WIOPanel%1").arg(k));
    panel->setFont(font());
    panel->resize(430, 33);
    // Stays hidden until WIOCount finds a card for it.
    panel->hide();
    panel->OnRealign = [this] {
      // A panel may ask for a new layout while SetHorizontal is turning it; that request is
      // dropped, because SetHorizontal arranges everything at the end.
      if (!layoutLock_) Arrange();
    };
    panels_[static_cast<size_t>(k - 1)] = panel;
  }
  TMDIChild::OnFormCreate();
  MeasureArea();
  Arrange();
  Log(".CreateChild finished");
}

TWIOPanel* TWIOChild::Panel(int32_t k) const {
  return k >= 1 && k <= kWIOCardsMax ? panels_[static_cast<size_t>(k - 1)] : nullptr;
}

const TWIOData& TWIOChild::CardData(int32_t k) const {
  // An index out of range is clamped, so 0 yields card 1, whereas Panel returns null for it.
  return data_[static_cast<size_t>(std::clamp(k, 1, kWIOCardsMax) - 1)];
}

TQMB_DataManagement* TWIOChild::Store() const {
  TSessionItem* s = GetMainSession();
  return s != nullptr ? ViewSessionSeam().QmbStore(*s) : nullptr;
}

// Null both without a session and for a session that has no card data of its own; callers then
// fall back on the store or skip the names.
TWIOSessionData* TWIOChild::SessionCards() const { return dynamic_cast<TWIOSessionData*>(GetMainSession()); }

void TWIOChild::WIOCount() {
  int32_t n = 0;
  // The session's own card count has priority, and the store is asked only if the session offers
  // none.
  if (TWIOSessionData* cards = SessionCards())
    n = cards->WIOCards();
  else if (TQMB_DataManagement* store = Store())
    n = store->GetWIOCount();
  n = std::clamp(n, 0, kWIOCardsMax);
  Log(fmt::format(".WIOCount={}", n));
  // Before OnFormCreate has built the panels the count is not recorded, so a later call still sees
  // a difference and shows them.
  if (n == cardCount_ || panels_[0] == nullptr) return;
  cardCount_ = n;
  for (int32_t k = 1; k <= cardCount_; ++k) {
    TWIOPanel* panel = Panel(k);
    // A panel gets its data before it first becomes visible; one already shown has it.
    if (panel->isHidden()) panel->SetData(&data_[static_cast<size_t>(k - 1)]);
    panel->show();
  }
  Arrange();
}

void TWIOChild::UpdateDisplay() {
  if (Base(1).ChangePending || GetMainSession() == nullptr || cardCount_ == 0) return;
  TQMB_DataManagement* store = Store();
  if (store == nullptr) return;
  for (int32_t k = 1; k <= cardCount_; ++k) {
    TWIOPanel* panel = Panel(k);
    if (panel == nullptr || panel->isHidden()) continue;
    const auto word = static_cast<uint32_t>(store->GetWIOValue(k));
    // States are passed on only when the word differs from what the panel holds, while the labels
    // are refreshed on every pass.
    if (panel->GetStates() != word) panel->SetStates(word);
    panel->ShowLabels();
  }
}

void TWIOChild::UpdateSession(int32_t base) {
  Log(fmt::format(".UpdateSession({})", base));
  // The view uses only the first session, so a change of the second is just acknowledged.
  if (base == 2) {
    ClearBaseChanged(2);
    return;
  }
  // The replaced flag is cleared before the store test, so the change counts as handled even when
  // the window closes.
  if (Base(1).SessionReplaced) {
    ClearBaseChanged(1);
    if (Store() == nullptr) {
      DebugLogError(dcChildWin, logPrefix_ + ".UpdateSession: not a ZTSession -> close digital input window");
      close();
      return;
    }
  }
  if (GetMainSession() != nullptr) friendlyName_ = GetMainSession()->FriendlyName;
  TMDIChild::UpdateSession(base);
  // The cast holds because OnFormCreate stores nothing but a TColourStrip in colorPanel_; before
  // that the pointer is null.
  if (auto* strip = static_cast<TColourStrip*>(colorPanel_); strip && GetMainSession()) {
    strip->Colour = GetMainSession()->Color;
    strip->update();
  }
  if (panels_[0] == nullptr) return;
  TWIOSessionData* cards = SessionCards();
  for (int32_t k = 1; k <= kWIOCardsMax; ++k) {
    TWIOPanel* panel = Panel(k);
    if (panel->isHidden()) continue;
    TWIOData& mine = data_[static_cast<size_t>(k - 1)];
    if (cards != nullptr) {
      // The names come from the session, the hidden mask from the view.
      const uint32_t hidden = mine.Hidden;
      // The mask goes to the session first and is put back after the copy, since the assignment
      // below overwrites the whole record, including Hidden.
      cards->SetWIOHidden(k, hidden);
      mine = cards->WIOCard(k);
      mine.Hidden = hidden;
    }
    // The address is unchanged, but the panel has to be told that names behind it may be new.
    panel->SetData(&mine);
  }
}

void TWIOChild::MeasureArea() {
  areaWidth_ = width();
  const int32_t bottom = bottomPanel_ != nullptr && !bottomPanel_->isHidden() ? kBottomHeight : 0;
  // Never below 0, even if the window is lower than strip and bar together.
  areaHeight_ = std::max(0, height() - kColorStrip - bottom);
}

void TWIOChild::Arrange() {
  if (colorPanel_ == nullptr) return;
  MeasureArea();
  colorPanel_->setGeometry(0, 0, width(), kColorStrip);
  if (!bottomPanel_->isHidden()) bottomPanel_->setGeometry(0, height() - kBottomHeight, width(), kBottomHeight);
  int32_t left = 0, top = kColorStrip;
  for (int32_t k = 1; k <= kWIOCardsMax; ++k) {
    TWIOPanel* panel = Panel(k);
    // The first panel is placed even while hidden, so it has its geometry before it is shown.
    if (k > 1 && panel->isHidden()) continue;
    // Horizontal panels are stacked at full width with a gap of 2, so after one of height 33 the
    // next starts 35 lower. Vertical ones stand side by side at full height.
    if (horizontal_) {
      panel->setGeometry(0, top, areaWidth_, panel->height());
      top += panel->height() + 2;
    } else {
      panel->setGeometry(left, top, panel->width(), areaHeight_);
      left += panel->width();
    }
  }
}

void TWIOChild::resizeEvent(QResizeEvent* event) {
  TMDIChild::resizeEvent(event);
  if (!layoutLock_) Guarded(logPrefix_ + ".FormResize", [&] { Arrange(); });
}

void TWIOChild::SetHorizontal(bool value) {
  if (value == horizontal_) return;
  // The old minimum has to go first, or Qt would hold the turned window to it in the resize below.
  setMinimumSize(0, 0);
  horizontal_ = value;
  // Resizing the window and turning the panels would otherwise each trigger Arrange with half the
  // panels still in the old orientation.
  layoutLock_ = true;
  try {
    MeasureArea();
    const int32_t bottom = bottomPanel_ != nullptr && !bottomPanel_->isHidden() ? kBottomHeight : 0;
    // Width and height of the panel area are swapped, while strip and bar keep their heights. An
    // area of 430 by 120 asks for a width of 120, which the vertical minimum then raises to 374.
    const int32_t newWidth = areaHeight_, newHeight = areaWidth_;
    resize(std::max(1, newWidth), newHeight + kColorStrip + bottom);
    for (TWIOPanel* panel : panels_)
      if (panel != nullptr) panel->SetHorizontal(value);
    const QSize minimum = value ? QSize(446, MinimumHeightFor(cardCount_)) : QSize(374, 469);
    setMinimumSize(minimum);
    resize(std::max(width(), minimum.width()), std::max(height(), minimum.height()));
  } catch (...) {
    // The lock must be released before rethrowing, or the view would never arrange itself again.
    layoutLock_ = false;
    throw;
  }
  layoutLock_ = false;
  Arrange();
}

void TWIOChild::BtnChangeOrientationClick() { SetHorizontal(!horizontal_); }

void TWIOChild::BtnClearAllClick() {
  for (TWIOPanel* panel : panels_)
    if (panel != nullptr && !panel->isHidden()) panel->AcknowledgeChanges();
}

void TWIOChild::SelectSignalsClick() {
  showAll_ = !showAll_;
  // The caption names what the next click will do, not the present state.
  btnShowAll_->setText(showAll_ ? QStringLiteral("Show Less") : QStringLiteral("Show All"));
  for (TWIOPanel* panel : panels_)
    if (panel != nullptr && !panel->isHidden()) panel->SetShowAll(showAll_);
}

void TWIOChild::ShowBottomPanel(bool show) {
  // isHidden() reports the bar's own state, even while the whole window isn't visible, so repeated
  // calls don't change the height twice.
  if (bottomPanel_ == nullptr || show == !bottomPanel_->isHidden()) return;
  layoutLock_ = true;
  bottomPanel_->setVisible(show);
  // The window grows or shrinks by the bar's height, which leaves the panel area as it was.
  resize(width(), height() + (show ? kBottomHeight : -kBottomHeight));
  layoutLock_ = false;
  Arrange();
}

void TWIOChild::FormActivate() {
  TMDIChild::FormActivate();
  ShowBottomPanel(true);
}

void TWIOChild::FormDeactivate() {
  TMDIChild::FormDeactivate();
  // The bar stays if the window is still the active one when this is called.
  if (!isActiveWindow()) ShowBottomPanel(false);
}

void TWIOChild::SetInactiveChild() {
  Log(".SetInactiveChild");
  ShowBottomPanel(false);
}

void TWIOChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  Log(".ReadSettings(" + prefix + ")");
  try {
    // Read on its own, so that a bad orientation entry doesn't prevent the masks below from
    // loading.
    SetHorizontal(settings.GetBool(prefix + "Horizontal", true));
  } catch (const std::exception& e) {
    DebugLogException(logPrefix_ + ".ReadSettings Horizontal", e);
  }
  for (int32_t k = 1; k <= kWIOCardsMax; ++k) {
    const std::string key = fmt::format("{}WIO{}_Inactive", prefix, k);
    try {
      // Only the low 32 bits are kept, one mask word per card; 4294967295 sets them all. If
      // reading fails, the card keeps its present mask.
      data_[static_cast<size_t>(k - 1)].Hidden = static_cast<uint32_t>(settings.GetInt64InRange(key, 0) & 0xFFFFFFFF);
    } catch (const std::exception& e) {
      DebugLogException(logPrefix_ + ".ReadSettings " + key, e);
    }
    if (TWIOPanel* panel = Panel(k); panel != nullptr && !panel->isHidden())
      panel->SetData(&data_[static_cast<size_t>(k - 1)]);
  }
  TMDIChild::ReadSettings(settings, prefix);
}

void TWIOChild::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  TMDIChild::SaveSettings(settings, prefix);
  settings.SetBool(prefix + "Horizontal", horizontal_);
  // All cards are written, shown or not, so the mask of a card that is absent at the moment
  // survives.
  for (int32_t k = 1; k <= kWIOCardsMax; ++k)
    settings.SetInt64(fmt::format("{}WIO{}_Inactive", prefix, k), data_[static_cast<size_t>(k - 1)].Hidden);
}

}  // namespace qmx
