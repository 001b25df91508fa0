#pragma once
// Keeping top-level windows and dialogs inside the screen's available area.
#include <QMargins>
#include <QRect>
#include <functional>
#include <vector>

class QDialog;
class QWidget;

namespace qmx {

// The largest client size a window may have with its frame inside area.
QSize ClientRoom(const QWidget& window, const QRect& area);

// Moves a top-level window so that its frame lies inside area; a window
// larger than the area is first made as large as the area allows.
void FitWindowInto(QWidget& window, const QRect& area);

// The largest rectangles inside area that meet none of the obstacles: every
// free rectangle lies inside one of them, none inside another.
std::vector<QRect> FreeRects(const QRect& area, const std::vector<QRect>& obstacles);

// Places top-level windows given as columns side by side, each a stack from
// the top, with their frames inside room, as near to start as room allows.
// With shrink, windows are made smaller where needed, down to their least
// size (least's, never below the minimum size; the minimum size without it).
// False, and nothing changed, when they do not fit.
bool PlaceColumnsInto(const std::vector<std::vector<QWidget*>>& columns, const QRect& room, const QPoint& start,
                      bool shrink, const std::function<QSize(const QWidget&)>& least = {});

// The area dialogs fit into: the given source's (the screen of the main bar),
// else the primary screen's available area.
void SetDialogArea(std::function<QRect()> area);
QRect DialogArea();

// Where a window of the given outer size opens in area: centred, and off
// keepVisible (the field the user works in) when that is not empty: just
// below it, else just above it, else beside it, as near to the centre as
// the area allows. Returns the outer rectangle.
QRect PlaceOffField(const QSize& outer, const QRect& area, const QRect& keepVisible);

// Moves a top-level window so that its frame is centred in the dialog area
// (the main bar's screen).
void CentreInDialogArea(QWidget& window);

// Fits a dialog into the dialog area. A dialog taller or wider than the area
// gets its body, every part of its top box layout above the last one (the
// button row), in a scroll area; the button row stays below it, always
// visible. Then the dialog moves inside the area.
void FitDialog(QDialog& dialog);

// Fits every dialog of the application when it is shown and when it grows;
// a modal dialog's first show centres it in the dialog area.
void InstallDialogFitter();

}  // namespace qmx
