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
  // Lexicographic: stacked on a corner, kept windows covered, titles covered
  // (the avoided windows' too), windows more than half covered, avoided windows covered, anything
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
      for (const QRect& k : room.Avoid) {
        avoided += Overlap(r, k);
        if (r.intersects(QRect(k.left(), k.top(), k.width(), title))) ++titles;
      }
      for (const QPoint& c : room.Corners)
        if ((c - r.topLeft()).manhattanLength() <= 2 * kGap) corner = 1;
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
      const TScore score{corner, kept, titles, overHalf, avoided, over > 0 ? 1 : 0, overHalf > 0 ? y : 0,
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

// The frames of a column placed with its top left corner at p, one below
// the other, or with step > 0 as a cascade, each step pixels right of and
// below the one before.
std::vector<QRect> ColumnFrames(const std::vector<QWidget*>& column, const QPoint& p, int step = 0) {
  std::vector<QRect> out;
  QPoint at = p;
  for (QWidget* win : column) {
    const QMargins m = FrameMargins(*win);
    const QSize s = win->size() + QSize(m.left() + m.right(), m.top() + m.bottom());
    out.emplace_back(at, s);
    at = step > 0 ? at + QPoint(step, step) : QPoint(p.x(), at.y() + s.height() + 1);
  }
  return out;
}

// Places a column at its present size where it covers least: never over a
// kept window, the titles of this group's views before it (room.Views from
// groupFirst on) or on another window's corner; with titlesHard never over
// the title of an info window or of the message list. Then it covers such
// titles least, the info windows and the message list least, the titles of
// the newest views least (a cascade over the oldest), fewest titles and
// least of the views, and lies nearest start. With cascade its windows
// stand as a cascade, each a title bar's height right of and below the one
// before, instead of one below the other.
bool PlaceCoveringLeast(const std::vector<QWidget*>& column, const TViewPlaceRoom& room, size_t groupFirst,
                        const QPoint& start, bool titlesHard, bool cascade = false) {
  const int title = std::max(1, room.TitleHeight);
  const int step = cascade ? title + 1 : 0;
  QRect bounds;
  for (const QRect& f : ColumnFrames(column, QPoint(0, 0), step)) bounds |= f;
  const int w = bounds.width(), h = bounds.height();
  const QRect& area = room.Area;
  if (w > area.width() || h > area.height()) return false;
  const std::vector<QRect> infoTitles = TitleBars(room.Infos, title);
  const std::vector<QRect> viewTitles = TitleBars(room.Views, title);
  std::vector<QPoint> corners;
  for (const std::vector<QRect>* frames : {&room.Kept, &room.Infos, &room.Views})
    for (const QRect& f : *frames) corners.push_back(f.topLeft());
  std::vector<int> xs{area.left(), area.right() - w + 1, start.x()}, ys{area.top(), area.bottom() - h + 1, start.y()};
  for (const QRect& k : room.Kept) ys.push_back(k.bottom() + 1 + kGap);
  for (const std::vector<QRect>* frames : {&room.Infos, &room.Views})
    for (const QRect& f : *frames) {
      for (const int x : {f.left(), f.left() + title, f.right() + 1 + kGap, f.right() - w + 1}) xs.push_back(x);
      for (const int y : {f.top() + title, f.bottom() + 1 + kGap}) ys.push_back(y);
    }
  for (std::vector<int>* v : {&xs, &ys}) {
    for (int& c : *v) c = std::clamp(c, v == &xs ? area.left() : area.top(),
                                     v == &xs ? area.right() - w + 1 : area.bottom() - h + 1);
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  // Info titles covered, info windows covered, the newest view title
  // covered, view titles covered, view area, info area, distance.
  using TScore = std::tuple<int, int, int, int, long long, long long, int>;
  TScore best{};
  QPoint place;
  bool found = false;
  const auto meets = [](const std::vector<QRect>& rects, size_t from, const QRect& r) {
    return std::any_of(rects.begin() + static_cast<std::ptrdiff_t>(std::min(from, rects.size())), rects.end(),
                       [&](const QRect& k) { return k.intersects(r); });
  };
  for (const int x : xs)
    for (const int y : ys) {
      const QPoint p(x, y);
      const QRect r(p, QSize(w, h));
      if (meets(room.Kept, 0, r) || meets(viewTitles, groupFirst, r)) continue;
      int titles = 0, infos = 0;
      long long infoArea = 0;
      for (size_t i = 0; i < room.Infos.size(); ++i) {
        const long long o = Overlap(r, room.Infos[i]);
        if (o == 0) continue;
        ++infos;
        infoArea += o;
        if (infoTitles[i].intersects(r)) ++titles;
      }
      if (titlesHard && titles > 0) continue;
      if (found && std::make_tuple(titles, infos) > std::make_tuple(std::get<0>(best), std::get<1>(best))) continue;
      int newest = -1, covered = 0;
      long long viewArea = 0;
      for (size_t i = 0; i < room.Views.size(); ++i) {
        const long long o = Overlap(r, room.Views[i]);
        if (o == 0) continue;
        viewArea += o;
        if (viewTitles[i].intersects(r)) {
          ++covered;
          newest = static_cast<int>(i);
        }
      }
      const TScore score{titles, infos, newest, covered, viewArea, infoArea, (p - start).manhattanLength()};
      if (found && !(score < best)) continue;
      // Never on another window's top left corner, no title bar below a window in front.
      bool onCorner = false;
      for (const QRect& f : ColumnFrames(column, p, step))
        for (const QPoint& c : corners) onCorner = onCorner || (f.topLeft() - c).manhattanLength() <= 2 * kGap;
      for (const QRect& f : ColumnFrames(column, p, step))
        onCorner = onCorner || meets(room.Front, 0, QRect(f.topLeft(), QSize(f.width(), title)));
      if (onCorner) continue;
      best = score;
      place = p;
      found = true;
    }
  if (!found) return false;
  if (!cascade) return PlaceColumnsInto({column}, QRect(place, QSize(w, h)), place, false);
  const std::vector<QRect> frames = ColumnFrames(column, place, step);
  for (size_t i = 0; i < column.size(); ++i) {
    const QMargins m = FrameMargins(*column[i]);
    PlaceClient(*column[i], frames[i].topLeft() + QPoint(m.left(), m.top()));
  }
  return true;
}

// Places one column of new views as near to start as the room allows, by
// the first step that holds it; never over or under a kept window, never
// over the titles of the group's views placed before it (from groupFirst
// in room.Views), over those of the keptTitles views opened last only where
// nothing else is left. The column's frames join room.Views.
TViewPlaceStep PlaceNewColumn(const std::vector<QWidget*>& column, TViewPlaceRoom& room, const QPoint& start,
                              const TLeastSize& least, size_t groupFirst, size_t keptTitles) {
  std::vector<std::vector<QWidget*>> group(1);
  for (QWidget* w : column)
    if (w != nullptr) group[0].push_back(w);
  if (group[0].empty()) return TViewPlaceStep::FreeRoom;
  const std::vector<QRect> viewTitles = TitleBars(room.Views, room.TitleHeight);
  TViewPlaceStep step = TViewPlaceStep::FreeRoom;
  // Clear of every window; else over other views below their title bars,
  // clear of the info windows and the message list.
  if (PlaceNearFreeRoom(group, room.Area, Joined({&room.Kept, &room.Infos, &room.Front, &room.Views}), start,
                        least)) {
    step = TViewPlaceStep::FreeRoom;
  } else if (PlaceNearFreeRoom(group, room.Area, Joined({&room.Kept, &room.Infos, &room.Front, &viewTitles}), start,
                               least)) {
    step = TViewPlaceStep::OverViews;
  } else {
    // As small as it serves: over the oldest views' titles, else over the
    // info windows and the message list below their titles; covering such
    // a title only where nothing else is left.
    ShrinkToLeast(group[0], least);
    const size_t recent = room.Views.size() - std::min(room.Views.size(), keptTitles);
    if (PlaceCoveringLeast(group[0], room, std::min(groupFirst, recent), start, true) ||
        PlaceCoveringLeast(group[0], room, groupFirst, start, true)) {
      step = TViewPlaceStep::OverViews;
      for (QWidget* w : group[0])
        for (const QRect& info : room.Infos)
          if (OuterBounds(*w).intersects(info)) step = TViewPlaceStep::OverInfos;
    } else if (group[0].size() > 1 && PlaceCoveringLeast(group[0], room, groupFirst, start, true, true)) {
      // No place for the whole column clear of the info titles: its windows as a cascade.
      step = TViewPlaceStep::OverInfos;
    } else if (group[0].size() > 1) {
      // Nor for the cascade: its windows one by one.
      QPoint at = start;
      for (QWidget* w : group[0]) {
        step = std::max(step, PlaceNewColumn({w}, room, at, least, groupFirst, keptTitles));
        const QRect placed = OuterBounds(*w);
        at = QPoint(placed.left(), placed.bottom() + 2);
      }
      return step;
    } else if (PlaceCoveringLeast(group[0], room, groupFirst, start, false)) {
      step = TViewPlaceStep::OverInfos;
    } else {
      step = TViewPlaceStep::Squeezed;
      const QRect below = LargestFreeRect(room.Area, room.Kept);
      if (!PlaceColumnsInto(group, below, start, true, least))
        for (QWidget* w : group[0]) FitWindowInto(*w, below);
    }
  }
  for (QWidget* w : group[0]) room.Views.push_back(OuterBounds(*w));
  return step;
}

}  // namespace

std::vector<TViewPlaceStep> PlaceNewViews(const std::vector<std::vector<QWidget*>>& columns, TViewPlaceRoom& room,
                                          QPoint start, const TLeastSize& least) {
  std::vector<TViewPlaceStep> steps;
  const size_t groupFirst = room.Views.size();
  for (const std::vector<QWidget*>& column : columns) {
    QRect bounds;
    for (QWidget* w : column)
      if (w != nullptr) bounds |= OuterBounds(*w);
    if (bounds.isNull()) continue;
    // A source's views cover all but the newest title before one of the info windows.
    steps.push_back(PlaceNewColumn(column, room, start, least, groupFirst, columns.size() > 1 ? 1 : kKeptTitles));
    bounds = QRect();
    for (QWidget* w : column)
      if (w != nullptr) bounds |= OuterBounds(*w);
    start = QPoint(bounds.right() + 2, bounds.top());
  }
  return steps;
}

}  // namespace qmx
