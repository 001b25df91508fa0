#include "widgets/cascade_place.h"

#include <QRect>
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <utility>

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

// Places are judged in blocks of this many columns and rows first.
constexpr size_t kBlock = 8;

using TWords = std::vector<uint64_t>;

// Whether the spans from a of length la and from b of length lb meet along
// one axis, as QRect::intersects has it for a rectangle's width or height.
bool SpansMeet(int a, int la, int b, int lb) {
  if (la > 0 && lb > 0) return a < b + lb && b < a + la;
  return QRect(a, 0, la, 1).intersects(QRect(b, 0, lb, 1));
}

// The index of the first of count ascending values above x, or (orEqual)
// at or above x. Written out rather than std::lower_bound, whose instance the
// linker may take from a file compiled unoptimised.
size_t FirstAbove(const int* values, size_t count, int x, bool orEqual) {
  size_t low = 0, high = count;
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (values[mid] < x || (!orEqual && values[mid] == x))
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

int Bits(const uint64_t* words, size_t count) {
  int n = 0;
  for (size_t w = 0; w < count; ++w) n += std::popcount(words[w]);
  return n;
}

// The index of the highest item set plus one, 0 where none is.
int Highest(const uint64_t* words, size_t count) {
  for (size_t w = count; w-- > 0;)
    if (words[w] != 0) return static_cast<int>(w * 64 + 64 - static_cast<size_t>(std::countl_zero(words[w])));
  return 0;
}

// Where a frame meets an item along one axis: at every position from Low
// to High, or (Exact false) where the item's own test says so.
struct TReach {
  bool Exact = true;
  int Low = 0, High = -1;
};

// Which items of a list the frames of a cascade meet along one axis, one bit
// an item, for every position of the cascade on that axis and every frame of
// it; and for every block of kBlock positions, the items every position's
// frame meets and those any meets. The first sorted positions ascend: there
// each item's reach is a run of positions, found by a binary search and
// marked at its two ends, and the positions are swept once.
class TAxisHits {
 public:
  template <class TReachOf, class TMeets>
  TAxisHits(const std::vector<int>& positions, size_t sorted, size_t frames, size_t items, const TReachOf& reach,
            const TMeets& meets, TCascadeSearchWork* work)
      : words_((items + 63) / 64), frames_(frames), bits_(positions.size() * frames * words_, 0) {
    long long tests = 0;
    TWords ends((sorted + 1) * words_);
    for (size_t f = 0; f < frames; ++f) {
      for (uint64_t& e : ends) e = 0;
      for (size_t k = 0; k < items; ++k) {
        const TReach r = reach(f, k);
        const uint64_t bit = uint64_t{1} << (k % 64);
        if (r.Exact) {
          ++tests;
          const size_t from = FirstAbove(positions.data(), sorted, r.Low, true);
          const size_t to = FirstAbove(positions.data(), sorted, r.High, false);
          if (from < to) {
            ends[from * words_ + k / 64] ^= bit;
            ends[to * words_ + k / 64] ^= bit;
          }
          for (size_t p = sorted; p < positions.size(); ++p)
            if (r.Low <= positions[p] && positions[p] <= r.High) Word(p, f)[k / 64] |= bit;
          tests += static_cast<long long>(positions.size() - sorted);
        } else {
          tests += static_cast<long long>(positions.size());
          for (size_t p = 0; p < positions.size(); ++p)
            if (meets(positions[p], f, k)) Word(p, f)[k / 64] |= bit;
        }
      }
      TWords run(words_, 0);
      for (size_t p = 0; p < sorted; ++p)
        for (size_t w = 0; w < words_; ++w) {
          run[w] ^= ends[p * words_ + w];
          Word(p, f)[w] |= run[w];
        }
      tests += static_cast<long long>(positions.size() * words_);
    }
    const size_t blocks = (positions.size() + kBlock - 1) / kBlock;
    all_.assign(blocks * frames * words_, ~uint64_t{0});
    any_.assign(blocks * frames * words_, 0);
    for (size_t p = 0; p < positions.size(); ++p)
      for (size_t f = 0; f < frames; ++f)
        for (size_t w = 0; w < words_; ++w) {
          const size_t b = ((p / kBlock) * frames + f) * words_ + w;
          all_[b] &= Word(p, f)[w];
          any_[b] |= Word(p, f)[w];
        }
    if (work != nullptr) work->Tests += tests;
  }
  size_t Words() const { return words_; }
  size_t Frames() const { return frames_; }
  const uint64_t* At(size_t position, size_t frame) const {
    return bits_.data() + (position * frames_ + frame) * words_;
  }
  const uint64_t* All(size_t block, size_t frame) const { return all_.data() + (block * frames_ + frame) * words_; }
  const uint64_t* Any(size_t block, size_t frame) const { return any_.data() + (block * frames_ + frame) * words_; }

 private:
  uint64_t* Word(size_t position, size_t frame) { return bits_.data() + (position * frames_ + frame) * words_; }
  size_t words_;
  size_t frames_;
  TWords bits_, all_, any_;
};

// A list of items and which of them the cascade's frames meet: at a place,
// at every place of a block (at least) and at some place of it (at most).
class TItemHits {
 public:
  TItemHits(TAxisHits x, TAxisHits y, TCascadeSearchWork* work) : x_(std::move(x)), y_(std::move(y)), work_(work) {}
  size_t Words() const { return x_.Words(); }
  // Whether any frame at the place (x, y) meets any item.
  bool Meets(size_t x, size_t y) const {
    Count();
    for (size_t f = 0; f < x_.Frames(); ++f) {
      const uint64_t* a = x_.At(x, f);
      const uint64_t* b = y_.At(y, f);
      for (size_t w = 0; w < Words(); ++w)
        if ((a[w] & b[w]) != 0) return true;
    }
    return false;
  }
  // The items some frame at the place (x, y) meets, into out (Words() words).
  void Met(size_t x, size_t y, uint64_t* out) const { Join(x_.At(x, 0), y_.At(y, 0), out); }
  // The items met at every place of the block (xb, yb), and at some place.
  void MetInBlock(size_t xb, size_t yb, uint64_t* least, uint64_t* most) const {
    Join(x_.All(xb, 0), y_.All(yb, 0), least);
    Join(x_.Any(xb, 0), y_.Any(yb, 0), most);
  }
  // The number of items each frame meets, summed over the frames.
  int MetByFrames(size_t x, size_t y) const { return Summed(x_.At(x, 0), y_.At(y, 0)); }
  int MetByFramesInBlock(size_t xb, size_t yb, bool most) const {
    return most ? Summed(x_.Any(xb, 0), y_.Any(yb, 0)) : Summed(x_.All(xb, 0), y_.All(yb, 0));
  }
  // The items frame f at the place (x, y) meets, word w.
  uint64_t MetBy(size_t x, size_t y, size_t f, size_t w) const { return x_.At(x, f)[w] & y_.At(y, f)[w]; }

 private:
  // The frames' words lie one after another from a and from b.
  void Join(const uint64_t* a, const uint64_t* b, uint64_t* out) const {
    Count();
    for (size_t w = 0; w < Words(); ++w) out[w] = 0;
    for (size_t f = 0; f < x_.Frames(); ++f)
      for (size_t w = 0; w < Words(); ++w) out[w] |= a[f * Words() + w] & b[f * Words() + w];
  }
  int Summed(const uint64_t* a, const uint64_t* b) const {
    Count();
    int n = 0;
    for (size_t i = 0; i < x_.Frames() * Words(); ++i) n += std::popcount(a[i] & b[i]);
    return n;
  }
  void Count() const {
    if (work_ != nullptr) work_->Tests += static_cast<long long>(x_.Frames() * Words());
  }
  TAxisHits x_, y_;
  TCascadeSearchWork* work_;
};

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

// Every place of the cascade's first corner on the grid of candidate
// columns and rows (and the cascade step) is judged by the same score as
// one tried against every window, found cheaper: each window is tested
// against each column and each row once, and a place meets the windows its
// column and its row both meet (a few 64-bit words). A column or row that
// leaves the area is left out before any place is built. Blocks of places are judged first by
// the least and the most their places can score: a block whose every place
// scores worse than the best place so far is left out whole. Within a place
// the score is built part by part while it can still beat the best, and the
// tests that refuse a place are made only for a place that would be the best.
std::optional<TCascadePlace> BestCascadePlace(const TViewPlaceRoom& room, const std::vector<QSize>& sizes,
                                              TCascadeSearchWork* work) {
  const int t = std::max(1, room.TitleHeight);
  const QRect& area = room.Area;
  if (sizes.empty()) return std::nullopt;
  const int n = static_cast<int>(sizes.size());
  // The cascade's bounds from its first corner.
  QRect bounds;
  for (int i = 0; i < n; ++i) bounds |= QRect(QPoint(i * t, i * t), sizes[static_cast<size_t>(i)]);
  const QSize s = bounds.size();
  if (s.width() > area.width() || s.height() > area.height()) return std::nullopt;
  if (area.isNull() || s.isNull()) return std::nullopt;  // no place inside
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
  // Only columns and rows that keep the cascade inside the area: a
  // rectangle holds another where it holds it along both axes.
  const QRect areaX(area.left(), 0, area.width(), 1), areaY(0, area.top(), 1, area.height());
  std::erase_if(xs, [&](int x) { return !areaX.contains(QRect(x, 0, s.width(), 1)); });
  std::erase_if(ys, [&](int y) { return !areaY.contains(QRect(0, y, 1, s.height())); });
  for (std::vector<int>* v : {&xs, &ys}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  // The cascade step is judged first, as one more column and row after
  // the grid's (in blocks of their own).
  const bool stepInside = step && area.contains(QRect(*step, s));
  const size_t columns = xs.size(), rows = ys.size();
  if (stepInside) {
    xs.resize((columns + kBlock - 1) / kBlock * kBlock, xs.empty() ? 0 : xs.back());
    ys.resize((rows + kBlock - 1) / kBlock * kBlock, ys.empty() ? 0 : ys.back());
    xs.push_back(step->x());
    ys.push_back(step->y());
  }
  const size_t frames = sizes.size();
  // Frame f stands f title bars right of and below the first.
  const auto offset = [&](int at, size_t f) { return at + static_cast<int>(f) * t; };
  // Windows met by the frames or by the frames' title bars: a frame from a
  // of length la meets a window from b of length lb where b - la < a < b + lb.
  const auto rects = [&](const std::vector<QRect>& items, bool titles) {
    std::vector<bool> null(items.size());
    for (size_t k = 0; k < items.size(); ++k) null[k] = items[k].isNull();
    const auto along = [&](const std::vector<int>& positions, size_t sorted, bool x) {
      const auto length = [&](size_t f) { return x ? sizes[f].width() : titles ? t : sizes[f].height(); };
      const auto start = [&](size_t k) { return x ? items[k].left() : items[k].top(); };
      const auto extent = [&](size_t k) { return x ? items[k].width() : items[k].height(); };
      const auto never = [&](size_t f, size_t k) { return x && (null[k] || (!titles && sizes[f].isNull())); };
      return TAxisHits(
          positions, sorted, frames, items.size(),
          [&](size_t f, size_t k) {
            if (never(f, k)) return TReach{};
            if (length(f) <= 0 || extent(k) <= 0) return TReach{false};
            const int off = static_cast<int>(f) * t;
            return TReach{true, start(k) - length(f) + 1 - off, start(k) + extent(k) - 1 - off};
          },
          [&](int at, size_t f, size_t k) {
            return !never(f, k) && SpansMeet(offset(at, f), length(f), start(k), extent(k));
          },
          work);
    };
    return TItemHits(along(xs, columns, true), along(ys, rows, false), work);
  };
  // Corners near the frames' corners: closer than d on both axes, or
  // within d on both (to be measured then).
  const auto points = [&](const std::vector<QPoint>& items, int d, bool closer) {
    const int reach = closer ? d - 1 : d;
    const auto along = [&](const std::vector<int>& positions, size_t sorted, bool x) {
      return TAxisHits(
          positions, sorted, frames, items.size(),
          [&](size_t f, size_t k) {
            const int c = (x ? items[k].x() : items[k].y()) - static_cast<int>(f) * t;
            return TReach{true, c - reach, c + reach};
          },
          [](int, size_t, size_t) { return false; }, work);
    };
    return TItemHits(along(xs, columns, true), along(ys, rows, false), work);
  };
  const TItemHits kept = rects(room.Kept, false);
  const TItemHits front = rects(room.Front, true);
  const TItemHits spared = rects(room.Spared, false);
  const TItemHits infos = rects(room.Infos, false);
  const TItemHits infoTitleHits = rects(infoTitles, false);
  const TItemHits viewTitleHits = rects(viewTitles, false);
  const TItemHits nearCorners = points(corners, t, true);
  const TItemHits oldOnSpot = points(oldCorners, 2 * kGap, false);
  const TItemHits oldNear = points(oldCorners, t, true);
  TWords infoMet(infos.Words()), titleMet(infos.Words()), viewMet(viewTitleHits.Words());
  TWords infoMost(infos.Words()), titleMost(infos.Words()), viewMost(viewTitleHits.Words());
  const auto recentOf = [&](int newest) {
    return newest > static_cast<int>(firstRecent) ? newest - static_cast<int>(firstRecent) : 0;
  };
  std::optional<TCascadePlace> best;
  const auto consider = [&](size_t xi, size_t yi, const QPoint& p) {
    if (work != nullptr) ++work->Places;
    infos.Met(xi, yi, infoMet.data());
    infoTitleHits.Met(xi, yi, titleMet.data());
    if (room.InfoTitlesHard && Bits(titleMet.data(), titleMet.size()) > 0) return;
    for (size_t w = 0; w < titleMet.size(); ++w) titleMet[w] &= infoMet[w];
    const int titles = Bits(titleMet.data(), titleMet.size());
    if (best && titles > std::get<0>(best->Score)) return;
    const int near = oldNear.MetByFrames(xi, yi);
    if (best && std::make_pair(titles, near) > std::make_pair(std::get<0>(best->Score), std::get<1>(best->Score)))
      return;
    viewTitleHits.Met(xi, yi, viewMet.data());
    const int newest = Highest(viewMet.data(), viewMet.size());
    const TCascadeScore score{titles,
                              near,
                              recentOf(newest),
                              newest,
                              Bits(infoMet.data(), infoMet.size()),
                              step && p == *step ? 0 : 1,
                              Bits(viewMet.data(), viewMet.size()),
                              p.y(),
                              p.x()};
    if (best && !(score < best->Score)) return;
    if (kept.Meets(xi, yi) || nearCorners.Meets(xi, yi) || front.Meets(xi, yi) || spared.Meets(xi, yi)) return;
    // Old corners within 2 * kGap: those in the square, by their distance.
    for (size_t f = 0; f < frames; ++f)
      for (size_t w = 0; w < oldOnSpot.Words(); ++w)
        for (uint64_t bits = oldOnSpot.MetBy(xi, yi, f, w); bits != 0; bits &= bits - 1) {
          const QPoint c = oldCorners[w * 64 + static_cast<size_t>(std::countr_zero(bits))];
          if ((c - (p + QPoint(static_cast<int>(f) * t, static_cast<int>(f) * t))).manhattanLength() <= 2 * kGap)
            return;
        }
    best = TCascadePlace{p, score};
  };
  // Whether every place of the block of columns [x0, x1) and rows [y0, y1)
  // scores worse than the best place, or is refused: by the least and the
  // most each part of the score can be there, part by part while the least
  // and the most are the best's.
  const auto worseBlock = [&](size_t x0, size_t x1, size_t y0, size_t y1) {
    if (work != nullptr) ++work->Blocks;
    const size_t xb = x0 / kBlock, yb = y0 / kBlock;
    infos.MetInBlock(xb, yb, infoMet.data(), infoMost.data());
    infoTitleHits.MetInBlock(xb, yb, titleMet.data(), titleMost.data());
    if (room.InfoTitlesHard && Bits(titleMet.data(), titleMet.size()) > 0) return true;
    if (!best) return false;
    for (size_t w = 0; w < titleMet.size(); ++w) {
      titleMet[w] &= infoMet[w];
      titleMost[w] &= infoMost[w];
    }
    viewTitleHits.MetInBlock(xb, yb, viewMet.data(), viewMost.data());
    const int newestLeast = Highest(viewMet.data(), viewMet.size());
    const int newestMost = Highest(viewMost.data(), viewMost.size());
    const bool stepIn = step && std::find(xs.begin() + static_cast<long>(x0), xs.begin() + static_cast<long>(x1),
                                          step->x()) != xs.begin() + static_cast<long>(x1) &&
                        std::find(ys.begin() + static_cast<long>(y0), ys.begin() + static_cast<long>(y1),
                                  step->y()) != ys.begin() + static_cast<long>(y1);
    const std::array<std::pair<int, int>, 9> range{
        std::pair{Bits(titleMet.data(), titleMet.size()), Bits(titleMost.data(), titleMost.size())},
        std::pair{oldNear.MetByFramesInBlock(xb, yb, false), oldNear.MetByFramesInBlock(xb, yb, true)},
        std::pair{recentOf(newestLeast), recentOf(newestMost)},
        std::pair{newestLeast, newestMost},
        std::pair{Bits(infoMet.data(), infoMet.size()), Bits(infoMost.data(), infoMost.size())},
        std::pair{stepIn ? 0 : 1, 1},
        std::pair{Bits(viewMet.data(), viewMet.size()), Bits(viewMost.data(), viewMost.size())},
        std::pair{ys[y0], ys[y1 - 1]},
        std::pair{xs[x0], xs[x1 - 1]}};
    const TCascadeScore& b = best->Score;
    const std::array<int, 9> bestParts{std::get<0>(b), std::get<1>(b), std::get<2>(b), std::get<3>(b), std::get<4>(b),
                                       std::get<5>(b), std::get<6>(b), std::get<7>(b), std::get<8>(b)};
    for (size_t i = 0; i < range.size(); ++i) {
      if (range[i].first > bestParts[i]) return true;
      if (range[i].first != bestParts[i] || range[i].second != bestParts[i]) return false;
    }
    return true;  // the best place's own score: none better
  };
  if (stepInside) {
    consider(xs.size() - 1, ys.size() - 1, *step);
    // Nothing beats the cascade step where it covers nothing and comes near nothing.
    const TCascadeScore& b = best ? best->Score : TCascadeScore{};
    if (best && std::get<0>(b) == 0 && std::get<1>(b) == 0 && std::get<2>(b) == 0 && std::get<3>(b) == 0 &&
        std::get<4>(b) == 0)
      return best;
  }
  for (size_t y0 = 0; y0 < rows; y0 += kBlock)
    for (size_t x0 = 0; x0 < columns; x0 += kBlock) {
      const size_t y1 = std::min(rows, y0 + kBlock), x1 = std::min(columns, x0 + kBlock);
      if (worseBlock(x0, x1, y0, y1)) continue;
      for (size_t yi = y0; yi < y1; ++yi)
        for (size_t xi = x0; xi < x1; ++xi) consider(xi, yi, QPoint(xs[xi], ys[yi]));
    }
  return best;
}

}  // namespace qmx
