#include "widgets/window_place.h"

#include <algorithm>
#include <tuple>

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

}  // namespace qmx
