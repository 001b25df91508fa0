/*
 * Draws up to 32 digital inputs as small lamps with a number and name beside each, and remembers
 * which inputs changed since the user last acknowledged them. A state word enters through the
 * outer panel's SetStates, is merged into the signal panel's current, acknowledged, changed and
 * hidden masks, and LampState turns each input's bits into one lamp state. Clicks travel the other
 * way, from lamp to signal panel to the masks, and the hidden mask goes on to the owner's data.
 * Layout and resizing trigger each other, so both panels hold a flag during a pass to stop
 * recursion.
 */
#include "widgets/signal_lamps.h"

#include <fmt/format.h>

#include <QFontInfo>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

// Inputs count from 1: input 1 gives 0x1 and input 32 gives 0x80000000. An i outside 1 to 32 would
// shift by an invalid amount, which is undefined.
uint32_t Bit(int32_t i) { return 1u << static_cast<uint32_t>(i - 1); }

// The picture of the input numbers, shown at (0, 0).
class TLabelBox : public QWidget {
 public:
  // The image belongs to the caller and must stay at the same address; its contents may be
  // replaced between paints.
  TLabelBox(QWidget* parent, const QImage* image) : QWidget(parent), image_(image) {
    // Qt does not erase the background of an opaque widget, so paintEvent has to fill the whole
    // rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    Guarded("TWIOPanel.ShowLabels", [&] {
      QPainter p(this);
      p.fillRect(rect(), Qt::white);
      if (!image_->isNull()) p.drawImage(0, 0, *image_);
    });
  }

 private:
  const QImage* image_;
};

}  // namespace

// The inactive state shares its branch with unknown values, so an unexpected state still gets a
// defined look.
TLampColours LampColours(TSignalState state) {
  switch (state) {
    case ssHigh: return {kLampHighColour, kLampHighColour, false};
    case ssLow: return {kLampLowColour, kLampLowColour, false};
    case ssHighHigh: return {kLampHighColour, kLampHighColour, true};
    case ssHighLow: return {kLampHighColour, kLampLowColour, true};
    case ssLowLow: return {kLampLowColour, kLampLowColour, true};
    case ssLowHigh: return {kLampLowColour, kLampHighColour, true};
    case ssInactive:
    default: return {clScrollBar, clScrollBar, true};
  }
}

// Numbers shown to the user start at 0 and are padded to two characters: input 1 gives " 0", and
// input 32 named "Pump" gives "31: Pump" when withName is set.
std::string WIOLabelText(int32_t i, const std::string& name, bool withName) {
  std::string text = fmt::format("{:2d}", i - 1);
  if (withName && !name.empty()) text += ": " + name;
  return text;
}

// Hidden overrides everything else. For a changed input the state name gives the present level
// first and the acknowledged one second, so an input that was acknowledged low and is now high
// becomes ssHighLow. Equal levels, as in ssHighHigh, mean that the input left its acknowledged
// level and came back.
TSignalState LampState(bool hidden, bool highNow, bool changed, bool ackHigh) {
  if (hidden) return ssInactive;
  if (highNow) return !changed ? ssHigh : (ackHigh ? ssHighHigh : ssHighLow);
  return !changed ? ssLow : (ackHigh ? ssLowHigh : ssLowLow);
}

// ---- TSignalShape -----------------------------------------------------------------------

TSignalShape::TSignalShape(QWidget* parent, int32_t tag) : QWidget(parent), tag_(tag) {
  resize(signalSize_, signalSize_);
}

void TSignalShape::SetShapeType(TShapeType type) {
  if (type == shapeType_) return;
  shapeType_ = type;
  update();
}

// The shift between the back and front parts, a fifth of the lamp size rounded to whole pixels:
// size 11 gives 2, size 13 gives 3.
int32_t TSignalShape::PartOffset() const {
  return static_cast<int32_t>(std::nearbyint(0.2 * signalSize_));
}

// The size is limited to 11 to 50 pixels, so callers must read SignalSize() back instead of
// relying on what they asked for. The early return also compares the real widget size, so a lamp
// resized from elsewhere is put right.
void TSignalShape::SetSignalSize(int32_t size) {
  size = std::clamp(size, 11, 50);
  if (size == signalSize_ && width() == size && height() == size) return;
  signalSize_ = size;
  resize(size, size);
  update();
}

void TSignalShape::SetSignalState(TSignalState state) {
  if (state == state_) return;
  state_ = state;
  update();
}

void TSignalShape::PaintPart(QPainter& p, const QRect& r, int32_t colour) {
  p.setPen(QPen(Qt::black, 0));
  p.setBrush(ToQColor(colour, palette()));
  const int e = std::min(r.width(), r.height());
  QRect box = r;
  // These three shapes keep equal sides, so they use the largest centred square; the other shapes
  // fill the whole rectangle.
  if (shapeType_ == stSquare || shapeType_ == stRoundSquare || shapeType_ == stCircle)
    box = QRect(r.left() + (r.width() - e) / 2, r.top() + (r.height() - e) / 2, e, e);
  // A one-pixel outline covers one column and one row more than the rectangle's size, so both are
  // reduced by one to keep the rim inside the box.
  const QRect drawn(box.left(), box.top(), box.width() - 1, box.height() - 1);
  switch (shapeType_) {
    case stRoundRect:
    case stRoundSquare: {
      const double radius = std::max(1, e / 4);
      p.drawRoundedRect(drawn, radius, radius);
      break;
    }
    case stEllipse:
    case stCircle: p.drawEllipse(drawn); break;
    default: p.drawRect(drawn); break;
  }
}

void TSignalShape::paintEvent(QPaintEvent*) {
  Guarded("TSignalShape.Paint", [&] {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);  // pixel-exact rims, even on 11-pixel lamps
    const TLampColours c = LampColours(state_);
    const int o = PartOffset(), e = PartEdge();
    // The back part goes first, at the top left, so that the front part covers the overlap and
    // leaves just an edge of it visible.
    if (c.BackShown) PaintPart(p, QRect(0, 0, e, e), c.Back);
    PaintPart(p, QRect(o, o, e, e), c.Front);
  });
}

void TSignalShape::mousePressEvent(QMouseEvent* event) {
  Guarded("TSignalShape.MouseDown", [&] {
    const int o = PartOffset(), e = PartEdge();
    // A press on the exposed edge of the back part does nothing; the front part is the click
    // target.
    if (QRect(o, o, e, e).contains(event->position().toPoint()) && OnClick) OnClick(tag_);
  });
}

// ---- TSignalPanel -----------------------------------------------------------------------

TSignalPanel::TSignalPanel(QWidget* parent) : QWidget(parent) {
  setGeometry(0, 0, 430, 13);
  // The separators must exist before SetCount, because its layout pass shows or hides them.
  for (auto& s : separators_) {
    s = new QFrame(this);
    s->setFrameShadow(QFrame::Sunken);
    s->hide();
  }
  SetCount(32);
}

// Rebuilds all lamps for a new count; a count out of range or equal to the present one is ignored.
// The masks are kept, so the new lamps take over the states of their inputs. Pointers obtained
// from GetLamp earlier become invalid.
void TSignalPanel::SetCount(int32_t n) {
  if (n < 1 || n > kSignalLamps || n == count_) return;
  for (auto& lamp : lamps_) {
    delete lamp;
    lamp = nullptr;
  }
  count_ = n;
  for (int32_t i = 1; i <= n; ++i) {
    auto* lamp = new TSignalShape(this, i);
    lamp->SetShapeType(shapeType_);
    lamp->OnClick = [this](int32_t tag) { LampClick(tag); };
    lamps_[static_cast<size_t>(i - 1)] = lamp;
  }
  RecomputeStates();
  // Forces the owner's callback at the end of the layout pass, even if the panel's thickness stays
  // the same.
  resizeNeeded_ = true;
  SetHorizontal(horizontal_);
}

void TSignalPanel::SetShapeType(TShapeType type) {
  shapeType_ = type;
  for (auto* lamp : lamps_)
    if (lamp) lamp->SetShapeType(type);
}

TSignalShape* TSignalPanel::GetLamp(int32_t i) const {
  if (i < 1 || i > kSignalLamps) return nullptr;
  return lamps_[static_cast<size_t>(i - 1)];
}

QFrame* TSignalPanel::Separator(int32_t k) const {
  return k >= 0 && k < 3 ? separators_[static_cast<size_t>(k)] : nullptr;
}

void TSignalPanel::SetLampHint(int32_t i, const std::string& text) {
  if (auto* lamp = GetLamp(i)) lamp->setToolTip(ToQ(text));
}

TSignalState TSignalPanel::StateOf(int32_t i) const {
  const uint32_t b = Bit(i);
  // Before the first word every input counts as high and acknowledged.
  const uint32_t cur = initialised_ ? currentMask_ : 0xFFFFFFFFu;
  const uint32_t ack = initialised_ ? ackMask_ : 0xFFFFFFFFu;
  return LampState((hiddenMask_ & b) != 0, (cur & b) != 0, (changedMask_ & b) != 0, (ack & b) != 0);
}

void TSignalPanel::RecomputeStates() {
  for (int32_t i = 1; i <= count_; ++i)
    if (auto* lamp = GetLamp(i)) lamp->SetSignalState(StateOf(i));
}

// Stores which inputs are hidden, then updates states and layout. OnHiddenChanged is called even
// for an unchanged mask, so a listener must not answer by calling this again without a condition.
void TSignalPanel::SetHiddenMask(uint32_t mask) {
  if (mask != hiddenMask_) resizeNeeded_ = true;
  hiddenMask_ = mask;
  // The first mask ever given switches "show all" off, so that hiding takes effect; later masks
  // leave the user's choice alone.
  if (!hiddenMaskSet_) {
    hiddenMaskSet_ = true;
    SetShowAll(false);
  }
  RecomputeStates();
  SetHorizontal(horizontal_);
  if (OnHiddenChanged) OnHiddenChanged(hiddenMask_);
}

void TSignalPanel::SetShowAll(bool flag) {
  if (flag == showAll_) return;
  showAll_ = flag;
  RecomputeStates();
  SetHorizontal(horizontal_);
}

void TSignalPanel::SetStates(uint32_t word) {
  currentMask_ = word;
  // The first word is the baseline: it counts as acknowledged, so no lamp starts out as changed.
  if (!initialised_) {
    ackMask_ = word;
    changedMask_ = 0;
    initialised_ = true;
  }
  for (int32_t i = 1; i <= count_; ++i) {
    const uint32_t b = Bit(i);
    // The changed bit is set here but not cleared when the input returns, so a short pulse stays
    // visible. With input 1 acknowledged low, word 1 gives ssHighLow and a following word 0 gives
    // ssLowLow. Hidden inputs collect no changes.
    if ((hiddenMask_ & b) == 0 && ((currentMask_ ^ ackMask_) & b) != 0) changedMask_ |= b;
    if (auto* lamp = GetLamp(i)) lamp->SetSignalState(StateOf(i));
  }
}

// Takes the level the lamp shows now as the acknowledged one and clears the changed bit. Returns
// false if there was nothing to acknowledge, which LampClick uses to decide whether the click has
// another meaning.
bool TSignalPanel::Acknowledge(TSignalShape& lamp, uint32_t bit) {
  switch (lamp.SignalState()) {
    case ssHighHigh:
    case ssHighLow:
      lamp.SetSignalState(ssHigh);
      ackMask_ |= bit;
      break;
    case ssLowLow:
    case ssLowHigh:
      lamp.SetSignalState(ssLow);
      ackMask_ &= ~bit;
      break;
    default: return false;
  }
  changedMask_ &= ~bit;
  return true;
}

void TSignalPanel::AcknowledgeChanges() {
  for (int32_t i = 1; i <= count_; ++i)
    if (auto* lamp = GetLamp(i)) Acknowledge(*lamp, Bit(i));
}

void TSignalPanel::LampClick(int32_t i) {
  auto* lamp = GetLamp(i);
  if (!lamp || i > count_) return;
  const uint32_t b = Bit(i);
  // A click on a changed lamp is used up by the acknowledgement; it takes a further click to hide
  // the input.
  if (Acknowledge(*lamp, b)) return;
  switch (lamp->SignalState()) {
    case ssInactive: {
      const bool high = (currentMask_ & b) != 0;
      // The present level becomes the acknowledged one, so changes that happened while the input
      // was hidden do not appear when it returns.
      ackMask_ = high ? (ackMask_ | b) : (ackMask_ & ~b);
      changedMask_ &= ~b;
      lamp->SetSignalState(high ? ssHigh : ssLow);
      SetHiddenMask(hiddenMask_ & ~b);
      break;
    }
    case ssHigh:
    case ssLow:
      lamp->SetSignalState(ssInactive);
      SetHiddenMask(hiddenMask_ | b);
      break;
    default: break;
  }
}

// Sets the direction and lays out lamps and separators; calling it with the present value is the
// normal way to repeat the layout. Resizes made inside the pass come back through resizeEvent and
// are stopped by layoutRunning_.
void TSignalPanel::SetHorizontal(bool value) {
  if (layoutRunning_) return;
  layoutRunning_ = true;
  Guarded("TSignalPanel.SetHorizontal", [&] {
    if (value != horizontal_) {
      horizontal_ = value;
      resize(height(), width());
    }
    // Shown lamps and their pitch.
    int32_t n = 0;
    for (int32_t i = 1; i <= count_; ++i)
      if (showAll_ || (hiddenMask_ & Bit(i)) == 0) ++n;
    // With every lamp hidden the count would be 0 and the division below would fail.
    n = std::max(n, 1);
    // The 12 pixels are for three separators that take 4 each. A width of 430 with 32 lamps gives
    // (430 - 12) / 32 = 13, so lamps of 11 pixels with 2 between them.
    int32_t p = ((horizontal_ ? width() : height()) - 12) / n;
    TSignalShape* first = GetLamp(1);
    // Lamp 1 is the measure for all lamps, even when it is hidden itself. If its size limit
    // changes the request, the pitch follows: one shown lamp at width 430 asks for 416, gets 50,
    // and the pitch becomes 52.
    if (first) {
      first->SetSignalSize(p - 2);
      if (first->SignalSize() != p - 2) p = first->SignalSize() + 2;
    }
    int32_t x = gap_, y = gap_;
    size_t sep = 0;
    // Runs over all possible inputs, not just count_, so that separators beyond the last lamp get
    // hidden too.
    for (int32_t i = 1; i <= kSignalLamps; ++i) {
      if (i <= count_) {
        TSignalShape* lamp = GetLamp(i);
        if (showAll_ || (hiddenMask_ & Bit(i)) == 0) {
          lamp->SetSignalSize(p - 2);
          lamp->move(x, y);
          lamp->show();
          (horizontal_ ? x : y) += p;
        } else {
          lamp->hide();
        }
      }
      if (i % 8 == 0 && sep < separators_.size()) {
        QFrame* s = separators_[sep++];
        // A separator follows a group of eight only if more lamps come after it: with 16 lamps the
        // one after input 8 shows and the one after 16 does not.
        if (i < count_) {
          s->setFrameShape(horizontal_ ? QFrame::VLine : QFrame::HLine);
          s->setGeometry(horizontal_ ? QRect(x, y, 3, p - 2) : QRect(x, y, p - 2, 3));
          s->show();
          (horizontal_ ? x : y) += 4;
        } else {
          s->hide();
        }
      }
    }
    lampPitch_ = first ? first->SignalSize() + 2 : 13;
    // The panel is exactly one pitch thick across its direction; a correction here means that the
    // owner has to arrange its children again.
    if (horizontal_ && height() != lampPitch_) {
      resize(width(), lampPitch_);
      resizeNeeded_ = true;
    } else if (!horizontal_ && width() != lampPitch_) {
      resize(lampPitch_, height());
      resizeNeeded_ = true;
    }
  });
  layoutRunning_ = false;
  // The layout flag is already down, so the callback may resize this panel and start a nested
  // pass. The request is cleared first, or that pass would repeat the callback.
  if (resizeNeeded_ && OnResizeNeeded) {
    resizeNeeded_ = false;
    OnResizeNeeded();
  }
  resizeNeeded_ = false;
  update();
}

void TSignalPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (!layoutRunning_) SetHorizontal(horizontal_);
}

// ---- TWIOPanel --------------------------------------------------------------------------

TWIOPanel::TWIOPanel(QWidget* parent, const QString& name) : QWidget(parent) {
  setObjectName(name);
  // Keeps HandleResize out until both children exist and are placed; the call at the end then does
  // the first full pass.
  guard_ = true;
  setGeometry(0, 0, 430, 33);
  paintBox_ = new TLabelBox(this, &labels_);
  paintBox_->setObjectName(name + QStringLiteral("_PaintBox"));
  signalPanel_ = new TSignalPanel(this);
  signalPanel_->setObjectName(name + QStringLiteral("_SignalPanel"));
  paintBox_->setGeometry(0, 0, width(), 20);
  signalPanel_->setGeometry(0, 20, width(), signalPanel_->height());
  signalPanel_->OnResizeNeeded = [this] { HandleResize(); };
  // Clicks that hide or show a lamp are written into the owner's data, and the labels are redrawn
  // because the lamps have moved.
  signalPanel_->OnHiddenChanged = [this](uint32_t mask) {
    if (data_) data_->Hidden = mask;
    PaintLabels();
  };
  guard_ = false;
  HandleResize();
}

// The panel keeps the pointer and reads names and writes the hidden mask through it later, so the
// data must stay alive until another pointer or null is set. Null leaves the lamps and labels as
// they are.
void TWIOPanel::SetData(TWIOData* data) {
  data_ = data;
  if (!data_) return;
  signalPanel_->SetHiddenMask(data_->Hidden);
  const int32_t before = widestLabel_;
  widestLabel_ = 0;
  const QFontMetrics fm(font());
  for (int32_t i = 1; i <= kSignalLamps; ++i) {
    const std::string& name = data_->Names[static_cast<size_t>(i - 1)];
    signalPanel_->SetLampHint(i, name);
    // Measures the name with its colon but without the number; PlaceChildren adds 20 pixels for
    // that.
    widestLabel_ = std::max(widestLabel_, static_cast<int32_t>(fm.horizontalAdvance(ToQ(": " + name))));
  }
  if (!horizontal_ && widestLabel_ > before)
    HandleResize();
  else
    PaintLabels();
}

// Swaps the panel's length and thickness; the vertical form is wider by the longest name. With a
// widest label of 100, 430 x 33 becomes 133 x 430, and turning back gives 430 x 33 again.
void TWIOPanel::SetHorizontal(bool value) {
  if (value == horizontal_) return;
  horizontal_ = value;
  guard_ = true;
  Guarded("TWIOPanel.SetHorizontal", [&] {
    const int w = width(), h = height();
    if (value)
      resize(std::max(1, h), std::max(1, w - widestLabel_));
    else
      resize(widestLabel_ + h, w);
    if (value)
      signalPanel_->setGeometry(0, 20, width(), signalPanel_->height());
    else
      signalPanel_->setGeometry(0, 0, signalPanel_->width(), height());
    signalPanel_->SetHorizontal(value);
    PlaceChildren();
  });
  guard_ = false;
  HandleResize();
}

void TWIOPanel::PlaceChildren() {
  if (horizontal_) {
    paintBox_->setGeometry(0, 0, width(), 20);
    signalPanel_->setGeometry(0, 20, width(), signalPanel_->height());
  } else {
    signalPanel_->setGeometry(0, 0, signalPanel_->width(), height());
    paintBox_->setGeometry(signalPanel_->width(), 0, widestLabel_ + 20, height());
  }
}

void TWIOPanel::HandleResize() {
  if (guard_) return;
  guard_ = true;
  bool realign = false;
  Guarded("TWIOPanel.Resize", [&] {
    // This first placement gives the signal panel its new length, from which its layout derives
    // the thickness. The panel's own size is computed from that, and the second placement fits the
    // children to it.
    PlaceChildren();
    if (horizontal_) {
      const int h = signalPanel_->height() + paintBox_->height();
      if (h != height()) {
        resize(width(), h);
        realign = true;
      }
    } else {
      const int w = paintBox_->width() + signalPanel_->width();
      if (w != width()) {
        resize(w, height());
        realign = true;
      }
    }
    PlaceChildren();
  });
  guard_ = false;
  PaintLabels();
  // Called after guard_ is released, so the owner may resize this panel from the callback.
  if (realign && OnRealign) OnRealign();
}

void TWIOPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  HandleResize();
}

void TWIOPanel::SetShowAll(bool flag) {
  signalPanel_->SetShowAll(flag);
  PaintLabels();
}

void TWIOPanel::AcknowledgeChanges() { signalPanel_->AcknowledgeChanges(); }

void TWIOPanel::SetStates(uint32_t word) {
  if (word != signalPanel_->CurrentMask()) update();
  signalPanel_->SetStates(word);
}

void TWIOPanel::ShowLabels() { paintBox_->update(); }

void TWIOPanel::PaintLabels() {
  Guarded("TWIOPanel.PaintLabels", [&] {
    // An image without width or height is null and cannot be painted on, so each side is at least
    // 1.
    const QSize s(std::max(1, paintBox_->width()), std::max(1, paintBox_->height()));
    if (labels_.size() != s) labels_ = QImage(s, QImage::Format_RGB32);
    labels_.fill(Qt::white);
    QPainter p(&labels_);
    const int pitch = signalPanel_->LampPitch();
    // In a row the numbers stand side by side: a font whose two digits are
    // wider than a lamp is made smaller, so that neighbours do not run together.
    QFont f = font();
    if (horizontal_) {
      // pixelSize() is -1 for a font set in points; QFontInfo then supplies the size really used.
      // Shrinking stops at 6 pixels even if the digits still do not fit.
      int px = f.pixelSize() > 0 ? f.pixelSize() : QFontInfo(f).pixelSize();
      while (px > 6 && QFontMetrics(f).horizontalAdvance(QStringLiteral("12")) > pitch - 1) f.setPixelSize(--px);
    }
    p.setFont(f);
    p.setPen(Qt::black);
    const QFontMetrics fm(f);
    const int dx = (pitch - fm.horizontalAdvance(QStringLiteral("12"))) / 2;
    const int dy = (pitch - fm.height()) / 2;
    // Lamp positions are relative to the signal panel; this offset converts them to the label
    // box's coordinates.
    const QPoint origin = signalPanel_->pos() - paintBox_->pos();
    for (int32_t i = 1; i <= signalPanel_->Count(); ++i) {
      const TSignalShape* lamp = signalPanel_->GetLamp(i);
      // isHidden() reports an explicit hide, so labels are also drawn while the whole panel is not
      // on screen yet.
      if (!lamp || lamp->isHidden()) continue;
      static const std::string kNoName;
      const std::string& name = data_ ? data_->Names[static_cast<size_t>(i - 1)] : kNoName;
      const std::string text = WIOLabelText(i, name, !horizontal_);
      if (horizontal_) {
        p.drawText(QRect(origin.x() + lamp->x() + dx, 3, 1000, fm.height()), Qt::AlignLeft | Qt::AlignTop,
                   ToQ(text));
      } else {
        p.drawText(QRect(3, lamp->y() + dy, 10000, fm.height()), Qt::AlignLeft | Qt::AlignTop, ToQ(text));
      }
    }
  });
  ShowLabels();
}

}  // namespace qmx
