#include "widgets/screens.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <optional>

namespace qmx {

namespace {

class TSystemScreens : public TScreenInfo {
 public:
  QRect DesktopRect() const override {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return QRect(0, 0, 1024, 768);
    return screen->availableGeometry();
  }
  QRect AreaAt(const QPoint& point) const override {
    if (const QScreen* screen = QGuiApplication::screenAt(point)) return screen->availableGeometry();
    return DesktopRect();
  }
};

std::optional<QMargins>& Guess() {
  static std::optional<QMargins> guess;
  return guess;
}

// Frames a test takes every top-level window to have, in place of the platform's.
struct TModelFrames {
  QMargins Frame;
  bool Drawn = true;  // false: not drawn yet, the guess stands for them
};

std::optional<TModelFrames>& Model() {
  static std::optional<TModelFrames> model;
  return model;
}

// The frame a window manager drew, nullopt while not known.
std::optional<QMargins> KnownFrame(const QWidget& window) {
  if (Model()) return Model()->Drawn ? std::optional<QMargins>(Model()->Frame) : std::nullopt;
  const QRect client = window.geometry();
  const QRect frame = window.frameGeometry();
  if (frame == client) return std::nullopt;
  return QMargins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                  frame.bottom() - client.bottom());
}

}  // namespace

void SetFrameGuess(const QMargins& frame) {
  if (!Model() || !Model()->Drawn) Guess() = frame;
}

void SetModelFrames(const QMargins& frame) {
  Guess() = frame;
  Model() = TModelFrames{frame, true};
}

void SetModelFramesLate(const QMargins& frame) {
  Guess().reset();
  Model() = TModelFrames{frame, false};
}

void ModelFramesDrawn() {
  if (Model()) Model()->Drawn = true;
}

void ClearFrameGuess() {
  Guess().reset();
  Model().reset();
}

bool WindowManagerFrames() {
  return QGuiApplication::platformName() == QStringLiteral("xcb") || (Model() && !Model()->Drawn);
}

bool Framed(const QWidget& window) { return KnownFrame(window).has_value(); }

QMargins FrameMargins(const QWidget& window) {
  if (const std::optional<QMargins> known = KnownFrame(window)) return *known;
  return FrameGuess(window);
}

QMargins FrameGuess(const QWidget& window) {
  if (Guess()) return *Guess();
  return QMargins(1, window.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &window) + 4, 1, 1);
}

int TitleFitWidth(const QString& title) {
  QFont f = QGuiApplication::font();
  f.setBold(true);
  // Icon, minimise, maximise and close buttons and the frame's margins.
  constexpr int kDecoration = 4 * 26 + 24;
  return QFontMetrics(f).horizontalAdvance(title) + kDecoration;
}

int TitleBarHeight(const QWidget& window) {
  const int top = FrameMargins(window).top();
  return top > 0 ? top : FrameGuess(window).top();
}

QRect OuterBounds(const QWidget& window) {
  if (const std::optional<QMargins> known = KnownFrame(window)) return window.geometry().marginsAdded(*known);
  const QMargins m = FrameGuess(window);
  QRect outer = window.geometry().marginsAdded(m);
  // Not yet framed by the window manager, which keeps the title bar on the
  // screen: a window still at the screen's top edge moves down.
  if (const QScreen* screen = window.screen()) {
    const int top = screen->availableGeometry().top();
    if (outer.top() < top) outer.translate(0, top - outer.top());
  }
  return outer;
}

void PlaceClient(QWidget& window, const QPoint& topLeft) {
  window.setGeometry(QRect(topLeft, window.size()));
}

std::shared_ptr<TScreenInfo> SystemScreens() { return std::make_shared<TSystemScreens>(); }

}  // namespace qmx
