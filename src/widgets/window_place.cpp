#include "widgets/window_place.h"

#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <tuple>

#include "widgets/screens.h"
#include "widgets/window_fit.h"

namespace qmx {

namespace {

// Frames of neighbouring windows keep this many pixels apart.
constexpr int kGap = 4;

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
        if (CornersTooNear(c, r.topLeft(), title)) corner = 1;
      for (size_t i = 0; i < infos.size(); ++i) {
        const QRect& e = infos[i];
        if (CornersTooNear(e.topLeft(), r.topLeft(), title)) corner = 1;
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

// The views opened just before a new one, whose titles it keeps clear of
// before the info windows' titles where it cannot keep clear of both.
constexpr size_t kRecentViews = 5;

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
QPoint CascadeOrigin(const TViewPlaceRoom& room, const QSize& s) {
  QPoint p = room.Area.topLeft();
  for (bool moved = true; moved;) {
    moved = false;
    for (const QRect& k : room.Kept)
      if (QRect(p, s).intersects(k)) {
        p.setY(k.bottom() + 1);
        moved = true;
      }
  }
  return p;
}

// The best place of the first of views of frame sizes sizes standing as a
// cascade, each a title bar's height right of and below the one before.
std::optional<TCascadePlace> BestCascadePlace(const TViewPlaceRoom& room, const std::vector<QSize>& sizes) {
  const int t = std::max(1, room.TitleHeight);
  const QRect& area = room.Area;
  if (sizes.empty()) return std::nullopt;
  const int n = static_cast<int>(sizes.size());
  // The cascade's bounds from its first corner.
  QRect bounds;
  for (int i = 0; i < n; ++i) bounds |= QRect(QPoint(i * t, i * t), sizes[static_cast<size_t>(i)]);
  const QSize s = bounds.size();
  if (s.width() > area.width() || s.height() > area.height()) return std::nullopt;
  const std::vector<QRect> infoTitles = TitleBars(room.Infos, t);
  const std::vector<QRect> viewTitles = TitleBars(room.Views, t);
  const size_t firstRecent = viewTitles.size() - std::min(viewTitles.size(), kRecentViews);
  std::vector<QPoint> corners;
  for (const std::vector<QRect>* frames : {&room.Kept, &room.Infos})
    for (const QRect& f : *frames) corners.push_back(f.topLeft());
  for (size_t i = room.OldCornersFree ? firstRecent : 0; i < room.Views.size(); ++i)
    corners.push_back(room.Views[i].topLeft());
  // Where older views' corners may be near: as few as can be, never on one spot.
  std::vector<QPoint> oldCorners;
  for (size_t i = 0; room.OldCornersFree && i < firstRecent; ++i) oldCorners.push_back(room.Views[i].topLeft());
  std::optional<QPoint> step;
  if (!room.Views.empty()) step = room.Views.back().topLeft() + QPoint(t, t);
  // Restart places: a title bar's height apart from the cascade's origin,
  // and beside, below and above the other windows and their titles.
  const QPoint origin = CascadeOrigin(room, sizes.front());
  const int lastX = area.right() - s.width() + 1, lastY = area.bottom() - s.height() + 1;
  std::vector<int> xs{lastX}, ys{lastY};
  for (int x = origin.x(); x <= lastX; x += t) xs.push_back(x);
  for (int y = origin.y(); y <= lastY; y += t) ys.push_back(y);
  for (const std::vector<QRect>* frames : {&room.Kept, &room.Infos, &room.Views})
    for (const QRect& f : *frames) {
      for (const int x : {f.left() + t, f.right() + 1 + kGap, f.left() - s.width() - kGap}) xs.push_back(x);
      for (const int y : {f.top() + t, f.bottom() + 1 + kGap, f.top() - s.height() - kGap}) ys.push_back(y);
    }
  for (std::vector<int>* v : {&xs, &ys}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  std::vector<QPoint> places;
  if (step) places.push_back(*step);
  for (const int y : ys)
    for (const int x : xs) places.emplace_back(x, y);
  std::optional<TCascadePlace> best;
  std::vector<QRect> frames(sizes.size());
  for (const QPoint& p : places) {
    if (!area.contains(QRect(p, s))) continue;
    bool refused = false;
    for (int i = 0; i < n && !refused; ++i) {
      const QRect r(p + QPoint(i * t, i * t), sizes[static_cast<size_t>(i)]);
      frames[static_cast<size_t>(i)] = r;
      const QRect title(r.topLeft(), QSize(r.width(), t));
      refused = std::any_of(room.Kept.begin(), room.Kept.end(), [&](const QRect& k) { return k.intersects(r); }) ||
                std::any_of(corners.begin(), corners.end(),
                            [&](const QPoint& c) { return CornersTooNear(c, r.topLeft(), t); }) ||
                std::any_of(oldCorners.begin(), oldCorners.end(),
                            [&](const QPoint& c) { return (c - r.topLeft()).manhattanLength() <= 2 * kGap; }) ||
                std::any_of(room.Front.begin(), room.Front.end(), [&](const QRect& f) { return f.intersects(title); }) ||
                std::any_of(room.Spared.begin(), room.Spared.end(), [&](const QRect& f) { return f.intersects(r); }) ||
                (room.InfoTitlesHard &&
                 std::any_of(infoTitles.begin(), infoTitles.end(), [&](const QRect& f) { return f.intersects(r); }));
    }
    if (refused) continue;
    const auto meets = [&](const QRect& k) {
      return std::any_of(frames.begin(), frames.end(), [&](const QRect& f) { return f.intersects(k); });
    };
    int titles = 0, infos = 0, newest = 0, covered = 0;
    for (size_t i = 0; i < room.Infos.size(); ++i) {
      if (!meets(room.Infos[i])) continue;
      ++infos;
      if (meets(infoTitles[i])) ++titles;
    }
    for (size_t i = 0; i < viewTitles.size(); ++i)
      if (meets(viewTitles[i])) {
        newest = static_cast<int>(i) + 1;
        ++covered;
      }
    const int recent = newest > static_cast<int>(firstRecent) ? newest - static_cast<int>(firstRecent) : 0;
    int near = 0;
    for (const QRect& f : frames)
      for (const QPoint& c : oldCorners) near += CornersTooNear(c, f.topLeft(), t) ? 1 : 0;
    const TCascadeScore score{titles, near, recent, newest, infos, step && p == *step ? 0 : 1, covered, p.y(), p.x()};
    if (!best || score < best->Score) best = TCascadePlace{p, score};
  }
  return best;
}

// The frame size of a window at its present or at its least client size.
QSize FrameSize(const QWidget& w, const QSize& client) {
  const QMargins m = FrameMargins(w);
  return client + QSize(m.left() + m.right(), m.top() + m.bottom());
}

// Places views as a cascade: the first a title bar's height right of and
// below the newest view; where that leaves the screen or covers more than
// another place, the cascade starts again at the highest, then leftmost place
// that covers least. Over the info windows or the message list the views are
// made as small as they serve. False, and nothing changed, where they find no
// place; else their frames join room.Views.
std::optional<TViewPlaceStep> PlaceAsCascade(const std::vector<QWidget*>& views, TViewPlaceRoom& room,
                                             const TLeastSize& least) {
  std::vector<QSize> leastClient, whole, small;
  for (QWidget* v : views) {
    leastClient.push_back((least ? least(*v) : v->minimumSize()).expandedTo(v->minimumSize()).boundedTo(v->size()));
    whole.push_back(FrameSize(*v, v->size()));
    small.push_back(FrameSize(*v, leastClient.back()));
  }
  const std::optional<TCascadePlace> atWhole = BestCascadePlace(room, whole);
  std::optional<TCascadePlace> atSmall;
  if (small != whole) atSmall = BestCascadePlace(room, small);
  const auto weight = [](const TCascadePlace& p) {
    return std::make_tuple(std::get<0>(p.Score), std::get<1>(p.Score), std::get<2>(p.Score), std::get<3>(p.Score),
                           std::get<4>(p.Score));
  };
  // The least size where it covers less, or lies over the info windows no worse.
  const bool shrink = atSmall && (!atWhole || weight(*atSmall) < weight(*atWhole) ||
                                  (weight(*atSmall) == weight(*atWhole) && std::get<4>(atWhole->Score) > 0));
  const std::optional<TCascadePlace>& chosen = shrink ? atSmall : atWhole;
  if (!chosen) return std::nullopt;
  const int t = std::max(1, room.TitleHeight);
  bool overViews = false;
  for (size_t i = 0; i < views.size(); ++i) {
    QWidget& v = *views[i];
    if (shrink) v.resize(leastClient[i]);
    const QMargins m = FrameMargins(v);
    const QPoint at = chosen->At + QPoint(static_cast<int>(i) * t, static_cast<int>(i) * t);
    PlaceClient(v, at + QPoint(m.left(), m.top()));
    const QRect frame(at, FrameSize(v, v.size()));
    overViews = overViews || std::any_of(room.Views.begin(), room.Views.end(),
                                         [&](const QRect& o) { return o.intersects(frame); });
    room.Views.push_back(frame);
  }
  if (std::get<4>(chosen->Score) > 0) return TViewPlaceStep::OverInfos;
  return overViews ? TViewPlaceStep::OverViews : TViewPlaceStep::FreeRoom;
}


}  // namespace

int TopBesideTitles(const QRect& area, int left, const QSize& frame, const std::vector<QRect>& kept,
                    const std::vector<QRect>& windows, int titleHeight) {
  const int t = std::max(1, titleHeight);
  const int lowest = std::max(area.top(), area.bottom() - frame.height() + 1);
  std::vector<int> tops{lowest, area.top()};
  for (const QRect& k : kept) tops.push_back(k.bottom() + 1 + kGap);
  for (const QRect& w : windows) {
    tops.push_back(w.top() + t);                          // below its title
    tops.push_back(w.bottom() + 1 + kGap);                // below it
    tops.push_back(w.top() - frame.height() - kGap);      // above it
  }
  // Titles covered, windows covered, then the lowest.
  std::tuple<int, int, int> best{0, 0, 0};
  std::optional<int> top;
  for (const int y : tops) {
    if (y < area.top() || y > lowest) continue;
    const QRect r(QPoint(left, y), frame);
    if (std::any_of(kept.begin(), kept.end(), [&](const QRect& k) { return k.intersects(r); })) continue;
    int titles = 0, covered = 0;
    for (const QRect& w : windows) {
      if (!w.intersects(r)) continue;
      ++covered;
      if (QRect(w.topLeft(), QSize(w.width(), t)).intersects(r)) ++titles;
    }
    const std::tuple<int, int, int> score{titles, covered, -y};
    if (!top || score < best) {
      best = score;
      top = y;
    }
  }
  return top.value_or(lowest);
}

bool CornersTooNear(const QPoint& a, const QPoint& b, int titleHeight) {
  return std::abs(a.x() - b.x()) < titleHeight && std::abs(a.y() - b.y()) < titleHeight;
}

std::vector<TViewPlaceStep> PlaceNewViews(const std::vector<std::vector<QWidget*>>& columns, TViewPlaceRoom& room,
                                          QPoint start, const TLeastSize& least) {
  std::vector<std::vector<QWidget*>> group;
  size_t count = 0;
  for (const std::vector<QWidget*>& column : columns) {
    std::vector<QWidget*> c;
    for (QWidget* w : column)
      if (w != nullptr) c.push_back(w);
    count += c.size();
    if (!c.empty()) group.push_back(std::move(c));
  }
  std::vector<TViewPlaceStep> steps;
  // A source's views stand together, graphs beside tables, where free room
  // holds them.
  if (count > 1) {
    std::vector<QRect> taken = room.Kept;
    for (const std::vector<QRect>* frames : {&room.Infos, &room.Front, &room.Views})
      taken.insert(taken.end(), frames->begin(), frames->end());
    if (PlaceNearFreeRoom(group, room.Area, taken, start, least)) {
      for (const std::vector<QWidget*>& c : group) {
        for (QWidget* w : c) room.Views.push_back(OuterBounds(*w));
        steps.push_back(TViewPlaceStep::FreeRoom);
      }
      return steps;
    }
  }
  // Otherwise as one cascade after the newest view, graphs first; where even
  // that finds no place (the screen too small), each view in the room the bar
  // leaves.
  std::vector<QWidget*> all;
  for (const std::vector<QWidget*>& c : group) all.insert(all.end(), c.begin(), c.end());
  TViewPlaceStep step = TViewPlaceStep::Squeezed;
  // One after another, each the newest for the next, where that keeps clear
  // of every info and message-list title and of the group's own titles.
  {
    std::vector<QRect> was;
    for (QWidget* w : all) was.push_back(w->geometry());
    TViewPlaceRoom trial = room;
    trial.InfoTitlesHard = true;
    bool clear = true;
    for (QWidget* w : all) {
      const std::optional<TViewPlaceStep> placed = PlaceAsCascade({w}, trial, least);
      if (!placed) {
        clear = false;
        break;
      }
      const QRect frame = trial.Views.back();
      trial.Spared.emplace_back(frame.topLeft(), QSize(frame.width(), trial.TitleHeight));
      step = std::max(step == TViewPlaceStep::Squeezed ? TViewPlaceStep::FreeRoom : step, *placed);
    }
    if (clear) {
      trial.InfoTitlesHard = false;
      trial.Spared.clear();
      room = trial;
      steps.assign(group.size(), step);
      return steps;
    }
    for (size_t i = 0; i < all.size(); ++i) all[i]->setGeometry(was[i]);
  }
  step = TViewPlaceStep::Squeezed;
  // On a screen crowded with views, near the corners of older views (most
  // of them buried) rather than over an info or message-list title.
  {
    TViewPlaceRoom crowded = room;
    crowded.InfoTitlesHard = true;
    crowded.OldCornersFree = true;
    if (const std::optional<TViewPlaceStep> placed = PlaceAsCascade(all, crowded, least)) {
      crowded.InfoTitlesHard = false;
      crowded.OldCornersFree = false;
      room = crowded;
      steps.assign(group.size(), *placed);
      return steps;
    }
  }
  if (const std::optional<TViewPlaceStep> placed = PlaceAsCascade(all, room, least)) {
    step = *placed;
  } else {
    const QRect below = LargestFreeRect(room.Area, room.Kept);
    for (QWidget* w : all) {
      if (!PlaceColumnsInto({{w}}, below, below.topLeft(), true, least)) FitWindowInto(*w, below);
      room.Views.push_back(OuterBounds(*w));
    }
  }
  steps.assign(group.size(), step);
  return steps;
}

}  // namespace qmx
