#include "widgets/screens.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>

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

}  // namespace

int TitleFitWidth(const QString& title) {
  QFont f = QGuiApplication::font();
  f.setBold(true);
  // Icon, minimise, maximise and close buttons and the frame's margins.
  constexpr int kDecoration = 4 * 26 + 24;
  return QFontMetrics(f).horizontalAdvance(title) + kDecoration;
}

int TitleBarHeight(const QWidget& window) {
  const int known = window.geometry().top() - window.frameGeometry().top();
  if (known > 0) return known;
  return window.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &window) + 4;
}

QRect OuterBounds(const QWidget& window) {
  const QRect frame = window.frameGeometry();
  if (frame != window.geometry()) return frame;
  QRect outer = window.geometry().adjusted(-1, -TitleBarHeight(window), 1, 1);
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
