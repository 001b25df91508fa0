#include "widgets/screens.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>

namespace qmx {

namespace {

class TSystemScreens : public TScreenInfo {
 public:
  QRect DesktopRect() const override {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return QRect(0, 0, 1024, 768);
    return screen->availableGeometry();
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

std::shared_ptr<TScreenInfo> SystemScreens() { return std::make_shared<TSystemScreens>(); }

}  // namespace qmx
