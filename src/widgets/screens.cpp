#include "widgets/screens.h"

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

std::shared_ptr<TScreenInfo> SystemScreens() { return std::make_shared<TSystemScreens>(); }

}  // namespace qmx
