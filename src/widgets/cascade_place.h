#pragma once
// The search for the place of a new view's cascade among the windows in sight.
#include <QPoint>
#include <QSize>
#include <optional>
#include <tuple>
#include <vector>

#include "widgets/window_place.h"

namespace qmx {

// Where one view of frame size s may stand and how well: lower is better.
// The titles of info windows and of the message list it covers; the older
// views' corners it comes near (where they may be); the newest of the
// recent views whose title it covers (1 the oldest, 0 none); the
// newest of all views whose title it covers; the info windows and the
// message list it covers; not the cascade step; the view titles it covers;
// then the highest, then the leftmost place.
using TCascadeScore = std::tuple<int, int, int, int, int, int, int, int, int>;

struct TCascadePlace {
  QPoint At;
  TCascadeScore Score;
};

// The first place a new cascade starts at: the area's top left corner,
// below the kept windows over it.
QPoint CascadeOrigin(const TViewPlaceRoom& room, const QSize& s);

// The work of one search: places judged one by one, blocks of places judged
// together, and tests (a window's reach along an axis, a 64-window word
// swept, joined or counted).
struct TCascadeSearchWork {
  long long Places = 0;
  long long Blocks = 0;
  long long Tests = 0;
};

// The best place of the first of views of frame sizes sizes standing as a
// cascade, each a title bar's height right of and below the one before:
// the least score of the places tried. work, where given, adds up the work.
std::optional<TCascadePlace> BestCascadePlace(const TViewPlaceRoom& room, const std::vector<QSize>& sizes,
                                              TCascadeSearchWork* work = nullptr);

}  // namespace qmx
