#pragma once
// The order in which the program's top-level windows lie on the screen.
#include <vector>

class QWidget;

namespace qmx {

// Counts, for every top-level window, when it last came in front: shown or
// raised. Installed once on the running application; more
// calls do nothing.
void TrackWindowFronts();

// windows from the back to the front: as the X server stacks them where it
// tells (the window manager's stacking list, else the root's children), the
// windows it does not know (not shown) behind those; elsewhere, and among
// the windows it does not know, by when each last came in front.
std::vector<QWidget*> BackToFront(const std::vector<QWidget*>& windows);

// Asks the window manager once more to keep a shown stay-on-top window above
// the others (X11: the _NET_WM_STATE_ABOVE request of a mapped window), so
// that the state holds whatever became of an earlier request; elsewhere
// nothing.
void KeepOnTop(QWidget& window);

}  // namespace qmx
