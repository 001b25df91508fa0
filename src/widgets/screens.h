#pragma once
// The desktop rectangle behind a small interface, so tests run at fixed sizes.
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QString>
#include <memory>

class QWidget;

namespace qmx {

class TScreenInfo {
 public:
  virtual ~TScreenInfo() = default;
  // Available area of the primary screen.
  virtual QRect DesktopRect() const = 0;
  // Available area of the screen that holds the point (the primary screen's
  // when none does).
  virtual QRect AreaAt(const QPoint& point) const {
    (void)point;
    return DesktopRect();
  }
};

// The real screens of the running QGuiApplication.
std::shared_ptr<TScreenInfo> SystemScreens();

// The width a window needs so that a window manager shows its whole title:
// the title in the bold application font, the icon and three buttons.
int TitleFitWidth(const QString& title);

// Placement of top-level windows. Positions are stored and applied as client
// geometry, so a window comes back exactly where it was whatever frame the
// window manager gives it; the frame only serves to keep windows apart.
// The frame a window manager is guessed to draw around a window whose own
// frame is not known yet: the one set (the main bar's once framed), else a
// one-pixel border and the style's title bar.
void SetFrameGuess(const QMargins& frame);
QMargins FrameGuess(const QWidget& window);
// The frame around a top-level window's client area: its own once the
// window manager framed it, else the guess.
QMargins FrameMargins(const QWidget& window);
// Tests on a platform without a window manager: every top-level window is
// taken to have this frame, in place of the platform's; cleared with
// ClearFrameGuess like the guess.
void SetModelFrames(const QMargins& frame);
// The same frames drawn late, as a window manager draws them some moments
// after the windows are shown: guessed until ModelFramesDrawn().
void SetModelFramesLate(const QMargins& frame);
void ModelFramesDrawn();
void ClearFrameGuess();
// A window manager frames the windows (the frames may come late).
bool WindowManagerFrames();
// The window's frame is known: the window manager framed it.
bool Framed(const QWidget& window);
// The height of a window's title bar: its frame's once known, else the guess's.
int TitleBarHeight(const QWidget& window);
// The outer rectangle of a top-level window (estimated while its frame is unknown).
QRect OuterBounds(const QWidget& window);
// Moves a top-level window's client area to topLeft.
void PlaceClient(QWidget& window, const QPoint& topLeft);

// A fixed rectangle.
class TFixedScreen : public TScreenInfo {
 public:
  explicit TFixedScreen(QRect rect) : rect_(rect) {}
  QRect DesktopRect() const override { return rect_; }

 private:
  QRect rect_;
};

}  // namespace qmx
