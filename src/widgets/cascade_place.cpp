#include "widgets/cascade_place.h"

#include <algorithm>

namespace qmx {

namespace {

// Frames of neighbouring windows keep this many pixels apart.
constexpr int kGap = 4;

// The titles of the given frames, each its top titleHeight rows.
std::vector<QRect> TitleBars(const std::vector<QRect>& frames, int titleHeight) {
  std::vector<QRect> out;
  for (const QRect& f : frames) out.emplace_back(f.left(), f.top(), f.width(), std::min(f.height(), titleHeight));
  return out;
}

// The views opened just before a new one, whose titles it keeps clear of
// before the info windows' titles where it cannot keep clear of both.
constexpr size_t kRecentViews = 5;

}  // namespace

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

}  // namespace qmx
