#pragma once
// The desktop rectangle behind a small interface, so tests run at fixed sizes.
#include <QRect>
#include <QString>
#include <memory>

namespace qmx {

class TScreenInfo {
 public:
  virtual ~TScreenInfo() = default;
  // Available area of the primary screen.
  virtual QRect DesktopRect() const = 0;
};

// The real screens of the running QGuiApplication.
std::shared_ptr<TScreenInfo> SystemScreens();

// The width a window needs so that a window manager shows its whole title:
// the title in the bold application font, the icon and three buttons.
int TitleFitWidth(const QString& title);

// A fixed rectangle.
class TFixedScreen : public TScreenInfo {
 public:
  explicit TFixedScreen(QRect rect) : rect_(rect) {}
  QRect DesktopRect() const override { return rect_; }

 private:
  QRect rect_;
};

}  // namespace qmx
