#include "widgets/window_place.h"

#include <QWidget>
#include <algorithm>
#include <tuple>

#include "widgets/screens.h"
#include "widgets/window_fit.h"

namespace qmx {

namespace {

// Frames of neighbouring windows keep this many pixels apart.
constexpr int kGap = 4;

// A new view covers the titles of the views opened last only where nothing else is left.
constexpr size_t kKeptTitles = 2;

long long AreaOf(const QRect& r) { return r.isEmpty() ? 0 : static_cast<long long>(r.width()) * r.height(); }

long long Overlap(const QRect& a, const QRect& b) { return AreaOf(a.intersected(b)); }

}  // namespace

QPoint InfoWindowPlace(const TInfoPlaceRoom& room, const QSize& frame) {
  const QRect& area = room.Area;
  const int w = std::max(1, frame.width());
  const int h = std::max(1, frame.height());
  const int title = std::max(1, room.TitleHeight);
  const int first = std::max(area.left(), std::min(room.ColumnRight, area.right()) - w + 1);
  const int top = std::clamp(room.Top, area.top(), std::max(area.top(), area.bottom() - h + 1));
  const int lowest = std::max(top, area.bottom() - h + 1);
  const std::vector<QRect>& infos = room.Infos;
  // How much of each info window others cover already, at most: the sum of
  // their overlaps.
  std::vector<long long> covered(infos.size(), 0);
  for (size_t i = 0; i < infos.size(); ++i)
    for (size_t j = 0; j < infos.size(); ++j)
      if (i != j) covered[i] += Overlap(infos[i], infos[j]);
  // Columns leftward from the first, then those right of it.
  std::vector<int> columns;
  for (int x = first; x >= area.left(); x -= w + kGap) columns.push_back(x);
  for (int x = first + w + kGap; x + w - 1 <= area.right(); x += w + kGap) columns.push_back(x);
  // Lexicographic: stacked on a corner, kept windows covered, titles covered,
  // windows more than half covered, avoided windows covered, anything
  // covered; then where more than half of one is covered the highest place
  // (a cascade that leaves room below for the next), else the column and
  // the height.
  using TScore = std::tuple<int, long long, int, int, long long, int, int, int, int>;
  TScore best{};
  QPoint place(first, top);
  bool found = false;
  for (size_t column = 0; column < columns.size(); ++column) {
    const int x = columns[column];
    std::vector<int> tops{top};
    for (int y = top + title + kGap; y <= lowest; y += title + kGap) tops.push_back(y);
    for (const QRect& e : infos) {
      if (e.right() < x || e.left() > x + w - 1) continue;
      tops.push_back(e.bottom() + 1 + kGap);           // below it
      tops.push_back(e.top() + (e.height() + 1) / 2 + title);  // over less than its lower half
      tops.push_back(e.top() + title + kGap);          // below its title
    }
    tops.push_back(lowest);
    for (const int y : tops) {
      if (y < top || y > lowest) continue;
      const QRect r(x, y, w, h);
      int corner = 0, titles = 0, overHalf = 0;
      long long kept = 0, avoided = 0, over = 0;
      for (const QRect& k : room.Kept) kept += Overlap(r, k);
      for (const QRect& k : room.Avoid) avoided += Overlap(r, k);
      for (size_t i = 0; i < infos.size(); ++i) {
        const QRect& e = infos[i];
        // Frames guessed before a window is shown may be a few pixels off.
        if ((e.topLeft() - r.topLeft()).manhattanLength() <= 2 * kGap) corner = 1;
        const long long o = Overlap(r, e);
        if (o == 0) continue;
        over += o;
        if (r.intersects(QRect(e.left(), e.top(), e.width(), title))) ++titles;
        if (2 * (covered[i] + o) > AreaOf(e)) ++overHalf;
      }
      const TScore score{corner,  kept, titles, overHalf, avoided, over > 0 ? 1 : 0, overHalf > 0 ? y : 0,
                         static_cast<int>(column), y};
      if (!found || score < best) {
        best = score;
        place = r.topLeft();
        found = true;
      }
    }
  }
  return place;
}

bool PlaceNearFreeRoom(const std::vector<std::vector<QWidget*>>& columns, const QRect& area,
                       const std::vector<QRect>& obstacles, const QPoint& start, const TLeastSize& least) {
  std::vector<QRect> rooms = FreeRects(area, obstacles);
  const auto distance = [&](const QRect& r) {
    const QPoint p(std::clamp(start.x(), r.left(), r.right()), std::clamp(start.y(), r.top(), r.bottom()));
    return (p - start).manhattanLength();
  };
  std::stable_sort(rooms.begin(), rooms.end(), [&](const QRect& a, const QRect& b) { return distance(a) < distance(b); });
  for (const QRect& room : rooms)
    if (PlaceColumnsInto(columns, room, start, false)) return true;
  if (!least) return false;
  for (const QRect& room : rooms)
    if (PlaceColumnsInto(columns, room, start, true, least)) return true;
  return false;
}

const char* ViewPlaceStepText(TViewPlaceStep step) {
  switch (step) {
    case TViewPlaceStep::FreeRoom:
      return "";
    case TViewPlaceStep::OverViews:
      return " over other views";
    case TViewPlaceStep::OverInfos:
      return " over the info windows";
    case TViewPlaceStep::Squeezed:
      return " squeezed below the bar";
  }
  return "";
}

namespace {

// The titles of the given frames, each its top titleHeight rows.
std::vector<QRect> TitleBars(const std::vector<QRect>& frames, int titleHeight) {
  std::vector<QRect> out;
  for (const QRect& f : frames) out.emplace_back(f.left(), f.top(), f.width(), std::min(f.height(), titleHeight));
  return out;
}

// The size of a column's frames stacked one below the other.
QSize ColumnFrameSize(const std::vector<QWidget*>& column) {
  int w = 0, h = -1;
  for (QWidget* win : column) {
    const QMargins m = FrameMargins(*win);
    w = std::max(w, win->width() + m.left() + m.right());
    h += win->height() + m.top() + m.bottom() + 1;
  }
  return QSize(w, h);
}

std::vector<QRect> Joined(std::initializer_list<const std::vector<QRect>*> lists) {
  std::vector<QRect> out;
  for (const std::vector<QRect>* l : lists) out.insert(out.end(), l->begin(), l->end());
  return out;
}

// Makes each window as small as it serves.
void ShrinkToLeast(const std::vector<QWidget*>& column, const TLeastSize& least) {
  for (QWidget* w : column) {
    const QSize smallest = (least ? least(*w) : w->minimumSize()).expandedTo(w->minimumSize()).boundedTo(w->size());
    if (smallest != w->size()) w->resize(smallest);
  }
}

// The largest free rectangle among obstacles.
QRect LargestFreeRect(const QRect& area, const std::vector<QRect>& obstacles) {
  QRect best;
  long long most = -1;
  for (const QRect& r : FreeRects(area, obstacles)) {
    const long long a = static_cast<long long>(r.width()) * r.height();
    if (a > most) {
      most = a;
      best = r;
    }
  }
  return best.isValid() ? best : area;
}

// Places a column where the newest view whose title bar it covers is the
// oldest (viewTitles are ordered oldest first), then where it covers the
// fewest titles of views, then of info windows, then nearest start: a
// cascade that keeps the titles of the views opened last in sight where no
// room clear of every title is left. False when no place inside the area keeps clear of the kept windows.
bool PlaceCoveringFewestTitles(const std::vector<QWidget*>& column, const TViewPlaceRoom& room,
                               const std::vector<QRect>& hard, const std::vector<QRect>& viewTitles,
                               const std::vector<QRect>& infoTitles, const QPoint& start, size_t keep) {
  const QSize size = ColumnFrameSize(column);
  const int w = size.width(), h = size.height();
  const QRect& area = room.Area;
  if (w > area.width() || h > area.height()) return false;
  std::vector<int> xs{area.left(), area.right() - w + 1, start.x()}, ys{area.bottom() - h + 1, start.y()};
  for (const QRect& k : room.Kept) ys.push_back(k.bottom() + 1);
  for (const std::vector<QRect>* frames : {&room.Infos, &room.Views})
    for (const QRect& f : *frames) {
      for (const int x : {f.left(), f.left() + room.TitleHeight, f.right() + 2, f.right() - w + 1}) xs.push_back(x);
      for (const int y : {f.top() + room.TitleHeight, f.bottom() + 2}) ys.push_back(y);
    }
  // The newest view title covered, view titles covered, info titles covered, distance.
  using TScore = std::tuple<int, int, int, int>;
  TScore best{};
  QPoint place;
  bool found = false;
  for (int x : xs)
    for (int y : ys) {
      x = std::clamp(x, area.left(), area.right() - w + 1);
      y = std::clamp(y, area.top(), area.bottom() - h + 1);
      const QRect r(x, y, w, h);
      if (std::any_of(hard.begin(), hard.end(), [&](const QRect& k) { return k.intersects(r); })) continue;
      int views = 0, infos = 0, newest = -1;
      for (size_t i = 0; i < viewTitles.size(); ++i)
        if (viewTitles[i].intersects(r)) {
          ++views;
          newest = static_cast<int>(i);
        }
      for (const QRect& t : infoTitles) infos += t.intersects(r) ? 1 : 0;
      if (newest >= 0 && static_cast<size_t>(newest) + keep >= viewTitles.size()) continue;
      const TScore score{newest, views, infos, (r.topLeft() - start).manhattanLength()};
      if (!found || score < best) {
        best = score;
        place = r.topLeft();
        found = true;
      }
    }
  return found && PlaceColumnsInto({column}, QRect(place, QSize(w, h)), place, false);
}

// Places a column a title bar's height right of and below the newest view,
// where it fits inside the area clear of the hard obstacles and of the
// views' titles.
bool PlaceBelowNewestTitle(const std::vector<QWidget*>& column, const TViewPlaceRoom& room,
                           const std::vector<QRect>& hard, const std::vector<QRect>& viewTitles) {
  if (room.Views.empty()) return false;
  const QRect& newest = room.Views.back();
  const QSize size = ColumnFrameSize(column);
  const int w = size.width(), h = size.height();
  const QRect r(newest.left() + room.TitleHeight, newest.top() + room.TitleHeight, w, h);
  if (!room.Area.contains(r)) return false;
  const auto meets = [&](const QRect& k) { return k.intersects(r); };
  if (std::any_of(hard.begin(), hard.end(), meets) || std::any_of(viewTitles.begin(), viewTitles.end(), meets))
    return false;
  return PlaceColumnsInto({column}, r, r.topLeft(), false);
}

// Places one column of new views as near to start as the room allows, by
// the first step that holds it; never over or under a kept window; beside
// the info windows over other views, but not over the titles of the
// keptTitles views opened last. The column's frames join room.Views.
TViewPlaceStep PlaceNewColumn(const std::vector<QWidget*>& column, TViewPlaceRoom& room, const QPoint& start,
                              const TLeastSize& least, size_t keptTitles) {
  std::vector<std::vector<QWidget*>> group(1);
  for (QWidget* w : column)
    if (w != nullptr) group[0].push_back(w);
  if (group[0].empty()) return TViewPlaceStep::FreeRoom;
  const std::vector<QRect> infoTitles = TitleBars(room.Infos, room.TitleHeight);
  const std::vector<QRect> viewTitles = TitleBars(room.Views, room.TitleHeight);
  TViewPlaceStep step = TViewPlaceStep::FreeRoom;
  // Clear of every window; else over other views below their title bars,
  // never over the info windows and the message list.
  if (PlaceNearFreeRoom(group, room.Area, Joined({&room.Kept, &room.Infos, &room.Views}), start, least)) {
    step = TViewPlaceStep::FreeRoom;
  } else if (PlaceNearFreeRoom(group, room.Area, Joined({&room.Kept, &room.Infos, &viewTitles}), start, least)) {
    step = TViewPlaceStep::OverViews;
  } else {
    // As small as it serves: over other views below the newest title, else
    // over the oldest titles (those of the views opened last only where
    // nothing else is left); only where no room is left beside the info
    // windows on top of them, covering no title bar where it can.
    ShrinkToLeast(group[0], least);
    const std::vector<QRect> beside = Joined({&room.Kept, &room.Infos});
    step = TViewPlaceStep::OverViews;
    if (!PlaceBelowNewestTitle(group[0], room, beside, viewTitles) &&
        !PlaceCoveringFewestTitles(group[0], room, beside, viewTitles, infoTitles, start, keptTitles)) {
      step = TViewPlaceStep::OverInfos;
      if (!PlaceNearFreeRoom(group, room.Area, Joined({&room.Kept, &infoTitles, &viewTitles}), start) &&
          !PlaceBelowNewestTitle(group[0], room, room.Kept, viewTitles) &&
          !PlaceCoveringFewestTitles(group[0], room, room.Kept, viewTitles, infoTitles, start, 0)) {
        step = TViewPlaceStep::Squeezed;
        const QRect below = LargestFreeRect(room.Area, room.Kept);
        if (!PlaceColumnsInto(group, below, start, true, least))
          for (QWidget* w : group[0]) FitWindowInto(*w, below);
      }
    }
  }
  for (QWidget* w : group[0]) room.Views.push_back(OuterBounds(*w));
  return step;
}

}  // namespace

std::vector<TViewPlaceStep> PlaceNewViews(const std::vector<std::vector<QWidget*>>& columns, TViewPlaceRoom& room,
                                          QPoint start, const TLeastSize& least) {
  std::vector<TViewPlaceStep> steps;
  for (const std::vector<QWidget*>& column : columns) {
    QRect bounds;
    for (QWidget* w : column)
      if (w != nullptr) bounds |= OuterBounds(*w);
    if (bounds.isNull()) continue;
    // A source's views go beside the info windows over all but the newest title.
    steps.push_back(PlaceNewColumn(column, room, start, least, columns.size() > 1 ? 1 : kKeptTitles));
    bounds = QRect();
    for (QWidget* w : column)
      if (w != nullptr) bounds |= OuterBounds(*w);
    start = QPoint(bounds.right() + 2, bounds.top());
  }
  return steps;
}

}  // namespace qmx
