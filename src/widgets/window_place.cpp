#include "widgets/window_place.h"

#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <tuple>

#include "widgets/cascade_place.h"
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
