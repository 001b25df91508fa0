#include "dialogs/big_message_form.h"

#include <fmt/format.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <algorithm>

#include "base/debug_conf.h"
#include "base/utils.h"
#include "widgets/guarded.h"
#include "widgets/screens.h"
#include "widgets/text.h"
#include "widgets/window_stacking.h"

namespace qmx {

namespace {

constexpr int kMemoLeft = 20;
constexpr int kMemoTop = 20;
constexpr int kMemoMinWidth = 284;
constexpr int kMemoMinHeight = 30;
constexpr int kBottomHeight = 30;
constexpr int kOkWidth = 70;
constexpr int kWrapWidth = 80;
constexpr int32_t kDeviceCodeBase = 28672;
constexpr int kAsideGap = 8;
constexpr int kFrameSettleMs = 150;

QPoint Clamped(QPoint p, const QSize& frame, const QRect& screen) {
  p.setX(std::max(screen.left(), std::min(p.x(), screen.right() + 1 - frame.width())));
  p.setY(std::max(screen.top(), std::min(p.y(), screen.bottom() + 1 - frame.height())));
  return p;
}

int64_t Area(const QRect& r) { return r.isEmpty() ? 0 : int64_t(r.width()) * r.height(); }

// The controls of a dialog a user needs (global rectangles, a little margin).
std::vector<QRect> Controls(const QWidget& dialog, bool buttonsOnly) {
  std::vector<QRect> out;
  for (QWidget* w : dialog.findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    const bool button = qobject_cast<QAbstractButton*>(w) != nullptr;
    const bool field = qobject_cast<QLineEdit*>(w) != nullptr || qobject_cast<QComboBox*>(w) != nullptr;
    if (!button && (buttonsOnly || !field)) continue;
    out.push_back(QRect(w->mapToGlobal(QPoint(0, 0)), w->size()).adjusted(-4, -4, 4, 4));
  }
  return out;
}

// Where a window of frame size goes on screen: beside the avoid rectangles
// (the running modal windows, the newest first) when it fits there, else off
// every keep rectangle, else where it covers least of them; off the bars
// (the main bar's frame) wherever a place is. Answers the frame's top-left
// corner.
QPoint PlaceBeside(const QSize& frame, const std::vector<QRect>& avoid, const std::vector<QRect>& keep,
                   const std::vector<QRect>& bars, const QRect& screen) {
  const int w = frame.width();
  const int h = frame.height();
  std::vector<QPoint> tries;
  for (const QRect& a : avoid) {
    const QPoint c = a.center();
    tries.insert(tries.end(), {
                                  {c.x() - w / 2, a.bottom() + 1 + kAsideGap},  // below
                                  {c.x() - w / 2, a.top() - kAsideGap - h},     // above
                                  {a.right() + 1 + kAsideGap, c.y() - h / 2},   // right
                                  {a.left() - kAsideGap - w, c.y() - h / 2},    // left
                              });
  }
  const QPoint c = avoid.empty() ? screen.center() : avoid.front().center();
  tries.insert(tries.end(), {
                                {screen.right() + 1 - w, screen.top()},  // the screen's corners
                                {screen.left(), screen.top()},
                                {screen.right() + 1 - w, screen.bottom() + 1 - h},
                                {screen.left(), screen.bottom() + 1 - h},
                                {c.x() - w / 2, screen.top()},  // the screen's top and bottom edges
                                {c.x() - w / 2, screen.bottom() + 1 - h},
                            });
  auto covers = [&](const QRect& r, const std::vector<QRect>& rects) {
    for (const QRect& k : rects)
      if (r.intersects(k)) return true;
    return false;
  };
  QPoint best;
  int64_t bestCovered = -1;
  bool bestKeeps = false;
  bool bestOffBars = false;
  for (const QPoint& t : tries) {
    const QPoint p = Clamped(t, frame, screen);
    const QRect r(p, frame);
    int64_t covered = 0;
    for (const QRect& a : avoid) covered += Area(r.intersected(a));
    const bool offBars = !covers(r, bars);
    if (covered == 0 && offBars) return p;
    const bool keeps = !covers(r, keep);
    if (bestCovered < 0 || (offBars && !bestOffBars) ||
        (offBars == bestOffBars && ((keeps && !bestKeeps) || (keeps == bestKeeps && covered < bestCovered)))) {
      best = p;
      bestCovered = covered;
      bestKeeps = keeps;
      bestOffBars = offBars;
    }
  }
  return best;
}

// The shown modal windows, the newest first (a box over a dialog, then the dialog).
std::vector<QWidget*> ModalStack(const QWidget& except) {
  std::vector<QWidget*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != &except && w->isVisible() && w->isModal()) out.push_back(w);
  // The newest first: the active one, then each one's owners.
  std::vector<QWidget*> sorted;
  for (QWidget* m = QApplication::activeModalWidget(); m != nullptr && sorted.size() < out.size();) {
    if (std::find(out.begin(), out.end(), m) == out.end() ||
        std::find(sorted.begin(), sorted.end(), m) != sorted.end())
      break;
    sorted.push_back(m);
    QWidget* next = nullptr;
    for (QWidget* o = m->parentWidget(); o != nullptr && next == nullptr; o = o->parentWidget())
      if (std::find(out.begin(), out.end(), o->window()) != out.end()) next = o->window();
    m = next;
  }
  for (QWidget* w : out)
    if (std::find(sorted.begin(), sorted.end(), w) == sorted.end()) sorted.push_back(w);
  return sorted;
}

}  // namespace

std::string BigMessageText(const TNotification& entry) {
  std::string text = entry.FirstLine();
  if (!entry.Codes.empty() && entry.Codes[0] > kDeviceCodeBase) {
    const size_t colon = text.find(':');
    const size_t cut = colon == 4 ? 6 : 4;
    text = text.size() > cut ? text.substr(cut) : std::string();
  }
  const std::string who = entry.Source == kNoSession ? std::string("Logger")
                                                     : std::string(1, SessionLetter(entry.Source));
  return who + ": " + text;
}

TFormBigMessage::TFormBigMessage(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("FormBigMessage"));
  setWindowTitle(QStringLiteral("QMX Message"));
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  setMinimumSize(324, 100);
  QFont f(QStringLiteral("Sans"));
  f.setBold(true);
  f.setPixelSize(16);
  setFont(f);
  memo_ = new QPlainTextEdit(this);
  memo_->setObjectName(QStringLiteral("Memo1"));
  memo_->setReadOnly(true);
  memo_->setFrameShape(QFrame::NoFrame);
  memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
  memo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo_->document()->setDocumentMargin(0);
  memo_->setFont(f);
  memo_->setGeometry(kMemoLeft, kMemoTop, kMemoMinWidth, kMemoMinHeight);
  QPalette p = memo_->palette();
  p.setColor(QPalette::Base, palette().color(QPalette::Window));
  memo_->setPalette(p);
  bottom_ = new QWidget(this);
  bottom_->setObjectName(QStringLiteral("PanelBottom"));
  QFont plain = QWidget::font();
  plain.setBold(false);
  plain.setPixelSize(12);
  bottom_->setFont(plain);
  cbDisable_ = new QCheckBox(QStringLiteral("Don't Show This Message Again"), bottom_);
  cbDisable_->setObjectName(QStringLiteral("CbDisable"));
  btnOk_ = new QPushButton(QStringLiteral("Ok"), bottom_);
  btnOk_->setObjectName(QStringLiteral("BtnOk"));
  btnOk_->setDefault(true);
  // The window is never narrower than the bottom row: the box's text and "Ok".
  const int bottomRow = 2 * kMemoLeft + cbDisable_->sizeHint().width() + 10 + kOkWidth;
  setMinimumSize(std::max(324, bottomRow), 100);
  connect(btnOk_, &QPushButton::clicked, this, [this] { hide(); });
  connect(cbDisable_, &QCheckBox::toggled, this, [this](bool checked) {
    if (notification_) notification_->Enabled = !checked;
  });
  resize(std::max(324 + 40, minimumWidth()), 100);
}

int TFormBigMessage::FontPixelSize() const { return memo_->font().pixelSize(); }

QSize TFormBigMessage::TextSize(int pixelSize) const {
  QFont f = memo_->font();
  f.setPixelSize(pixelSize);
  const QFontMetrics fm(f);
  QString longest;
  for (const QString& l : lines_)
    if (l.size() > longest.size()) longest = l;
  // A little room for the text cursor and the document's own margins.
  return QSize(fm.horizontalAdvance(longest) + 8,
               fm.lineSpacing() * std::max<qsizetype>(1, lines_.size()) + 6);
}

void TFormBigMessage::ShowNotification(const TNotificationPtr& entry) {
  if (!entry) return;
  // One window for every message: the text is replaced in place, and a
  // shown window stays mapped, keeping its place in front.
  notification_ = entry;
  internalCall_ = true;
  {
    const QSignalBlocker block(cbDisable_);
    cbDisable_->setChecked(false);
  }
  memo_->clear();
  const std::string text = BigMessageText(*entry);
  std::vector<std::string> lines;
  if (text.size() <= kWrapWidth)
    lines.push_back(text);
  else
    WrapTextToLines(text, kWrapWidth, lines);
  lines_.clear();
  for (const std::string& l : lines) lines_ << ToQ(l);
  const QSize t = TextSize(FontPixelSize());
  const int w = std::max(kMemoMinWidth, t.width());
  const int h = std::max(kMemoMinHeight, t.height());
  memo_->setGeometry(kMemoLeft, kMemoTop, w, h);
  // Sized by its client area where it stands: a window placed by its client
  // keeps its place through the window manager's frame (see MoveFrameTo).
  setGeometry(QRect(geometry().topLeft(), QSize(2 * kMemoLeft + w, 2 * kMemoTop + h + kBottomHeight)));
  QPalette p = memo_->palette();
  const QColor colour = entry->MsgType == mkError     ? QColor(Qt::red)
                        : entry->MsgType == mkWarning ? QColor(Qt::blue)
                                                      : QColor(Qt::black);
  p.setColor(QPalette::Text, colour);
  memo_->setPalette(p);
  memo_->setPlainText(lines_.join(QLatin1Char('\n')));
  memo_->moveCursor(QTextCursor::Start);
  bottom_->setGeometry(0, height() - kBottomHeight, width(), kBottomHeight);
  internalCall_ = false;
  if (!placed_) {
    // First showing: centred on the screen, not over the main bar in its corner.
    if (const QScreen* sc = screen()) MoveFrameTo(sc->availableGeometry().center() - rect().center());
    placed_ = true;
  }
  // Beside a modal dialog the window does not take the keys the user types
  // into it; without one it stands at its own place.
  const bool aside = StepAsideFromModal(true);
  if (!aside && aside_) {
    aside_ = false;
    GoHome();
  }
  setAttribute(Qt::WA_ShowWithoutActivating, aside);
  show();
  raise();
  KeepOnTop(*this);
  if (!aside) activateWindow();
  btnOk_->setFocus();
  if (!aside) SettleHome();
}

void TFormBigMessage::SettleHome() {
  // A window shown anew gets its frame from the window manager later: once
  // it is there, the frame (not the client) goes back to its own place.
  QTimer::singleShot(kFrameSettleMs, this, [this] {
    Guarded("TFormBigMessage.SettleHome", [&] {
      if (isVisible() && !aside_ && tiedTo_.isNull() && homeAt_ != QPoint(-1, -1) &&
          OuterBounds(*this).topLeft() != homeAt_)
        MoveFrameTo(homeAt_);
      homeAt_ = QPoint(-1, -1);
    });
  });
}

void TFormBigMessage::MoveFrameTo(const QPoint& topLeft) {
  // By the client area: a window moved by its frame and then resized by its
  // client is placed by the window manager from two different corners.
  const QMargins f = FrameMargins(*this);
  setGeometry(QRect(topLeft + QPoint(f.left(), f.top()), size()));
}

void TFormBigMessage::GoHome() {
  if (!placed_) return;
  // Never over the main bar (its menus and its frame's buttons): below it.
  QPoint at = home_;
  const QSize frame = OuterBounds(*this).size();
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != this && w->isVisible() && qobject_cast<QMainWindow*>(w) != nullptr) {
      const QRect bar = w->frameGeometry();
      if (QRect(at, frame).intersects(bar)) at.setY(bar.bottom() + 1 + kAsideGap);
    }
  if (const QScreen* sc = screen()) at = Clamped(at, frame, sc->availableGeometry());
  homeAt_ = at;
  MoveFrameTo(at);
  DebugLog(dcMessages, fmt::format("TFormBigMessage.GoHome to {},{}", at.x(), at.y()));
}

bool TFormBigMessage::event(QEvent* event) {
  // A modal window opened or closed: the window belongs to the newest one
  // shown (or to none again) and steps aside once it has its place.
  if (event->type() == QEvent::WindowBlocked || event->type() == QEvent::WindowUnblocked) StepAsideLater();
  return QWidget::event(event);
}

bool TFormBigMessage::eventFilter(QObject* watched, QEvent* event) {
  // The modal window it belongs to closed: a box over a dialog gives it back
  // to the dialog, a dialog kept hidden lets it go.
  if (watched == tiedTo_.data() && (event->type() == QEvent::Hide || event->type() == QEvent::Close))
    StepAsideLater();
  return QWidget::eventFilter(watched, event);
}

void TFormBigMessage::StepAsideLater() {
  if (stepPending_) return;
  stepPending_ = true;
  QTimer::singleShot(0, this, [this] {
    stepPending_ = false;
    Guarded("TFormBigMessage.StepAside", [&] { StepAsideFromModal(isVisible()); });
  });
}

bool TFormBigMessage::OwnsWindow(QWidget& other) const {
  for (QWidget* w = &other; w != nullptr; w = w->parentWidget())
    if (w == this) return true;
  const QWindow* own = windowHandle();
  int steps = 0;
  for (QWindow* w = other.window()->windowHandle(); w != nullptr && own != nullptr && steps < 64;
       w = w->transientParent(), ++steps)
    if (w == own) return true;
  return false;
}

void TFormBigMessage::TieTo(QWidget* modal) {
  if (tiedTo_.data() != modal) {
    if (tiedTo_) tiedTo_->removeEventFilter(this);
    tiedTo_ = modal;
    if (modal != nullptr) modal->installEventFilter(this);
  }
  if (modal == nullptr) {
    if (QWindow* own = windowHandle(); own != nullptr && own->transientParent() != nullptr)
      own->setTransientParent(nullptr);
    return;
  }
  winId();  // the native window, to belong to the dialog: a window of a modal dialog takes input
  QWindow* owner = modal->window()->windowHandle();
  if (QWindow* own = windowHandle(); own != nullptr && own->transientParent() != owner)
    own->setTransientParent(owner);
}

bool TFormBigMessage::StepAsideFromModal(bool place) {
  const std::vector<QWidget*> stack = ModalStack(*this);
  QWidget* modal = stack.empty() ? nullptr : stack.front();
  // A box opened over this window is its own: owned by it, the window would
  // tie the two in a ring that Qt's modal checks walk without end.
  if (modal != nullptr && OwnsWindow(*modal)) return true;
  // Without a modal window the window is its own again, back at its own place.
  TieTo(modal);
  if (modal == nullptr) {
    if (aside_) {
      aside_ = false;
      GoHome();
      if (isVisible()) SettleHome();
    }
    return false;
  }
  if (!place) return true;
  // Off every modal window shown (a box and the dialog under it), their
  // fields and buttons kept free.
  std::vector<QRect> avoid, keep, buttons;
  for (QWidget* m : stack) {
    if (OwnsWindow(*m)) continue;
    avoid.push_back(m->frameGeometry());
    for (const QRect& r : Controls(*m, false)) keep.push_back(r);
    for (const QRect& r : Controls(*m, true)) buttons.push_back(r);
  }
  // The frame this window will have: its own once it had one, else the dialog's.
  QSize frame = frameGeometry().size();
  if (frame == size()) frame += modal->frameGeometry().size() - modal->size();
  const QScreen* sc = modal->screen();
  if (sc == nullptr) return true;
  const QRect screen = sc->availableGeometry();
  std::vector<QRect> bars;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != this && w->isVisible() && qobject_cast<QMainWindow*>(w) != nullptr) bars.push_back(w->frameGeometry());
  QPoint at = PlaceBeside(frame, avoid, keep, bars, screen);
  auto coversAny = [&](const std::vector<QRect>& rects) {
    for (const QRect& r : rects)
      if (QRect(at, frame).intersects(r)) return true;
    return false;
  };
  // No room beside the windows and none off all their fields: at least off their buttons.
  if (coversAny(avoid) && coversAny(buttons)) at = PlaceBeside(frame, avoid, buttons, bars, screen);
  // Its own place, where it stood before the first step aside.
  if (!aside_) home_ = OuterBounds(*this).topLeft();
  aside_ = true;
  MoveFrameTo(at);
  asideAt_ = at;
  // A window shown anew gets its frame from the window manager later: once
  // it is there, the frame (not the client) goes where it was meant to.
  QTimer::singleShot(kFrameSettleMs, this, [this] {
    Guarded("TFormBigMessage.StepAside", [&] {
      if (isVisible() && QApplication::activeModalWidget() != nullptr && OuterBounds(*this).topLeft() != asideAt_)
        MoveFrameTo(asideAt_);
    });
  });
  DebugLog(dcMessages, fmt::format("TFormBigMessage.StepAside from {} to {},{}", FromQ(modal->objectName()),
                                   at.x(), at.y()));
  return true;
}

void TFormBigMessage::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
      btnOk_->click();
      event->accept();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

void TFormBigMessage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Guarded("TFormBigMessage.FormResize", [&] {
    bottom_->setGeometry(0, height() - kBottomHeight, width(), kBottomHeight);
    cbDisable_->setGeometry(kMemoLeft, 4, std::max(0, width() - 2 * kMemoLeft - kOkWidth - 10), 22);
    btnOk_->setGeometry(width() - kMemoLeft - kOkWidth, 2, kOkWidth, 26);
    FormResize();
  });
}

void TFormBigMessage::FormResize() {
  if (internalCall_ || lines_.isEmpty()) return;
  memo_->setGeometry(kMemoLeft, kMemoTop,
                     std::max(kMemoMinWidth, width() - 2 * kMemoLeft),
                     std::max(kMemoMinHeight, height() - kBottomHeight - 2 * kMemoTop));
  AdjustFont();
}

void TFormBigMessage::AdjustFont() {
  int size = FontPixelSize();
  const int wMax = width() - 2 * kMemoLeft;
  const int hMax = height() - kBottomHeight - 2 * kMemoTop;
  QSize t = TextSize(size);
  while (t.width() < wMax && t.height() < hMax && size < 400) t = TextSize(++size);
  while (size > 10 && (t.width() > wMax || t.height() > hMax)) t = TextSize(--size);
  QFont f = memo_->font();
  f.setPixelSize(size);
  memo_->setFont(f);
}

}  // namespace qmx
