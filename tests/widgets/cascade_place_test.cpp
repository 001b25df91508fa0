// The search for the place of a new view's cascade finds the place, and
// the score, of the plain search that tries every place against every window
// (kept here as the rule's reference): in random rooms at three screen sizes
// with 1 to 26 sources and up to 120 views, in the rooms views opened one
// after another meet, and in the rooms the assembled program met (recorded
// from its tests). In a full room it does a small part of the plain search's
// work.
#include "widgets/cascade_place.h"

#include <gtest/gtest.h>

#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qt_test_app.h"
#include "widgets/screens.h"
#include "widgets/window_place.h"

namespace qmx {
namespace {

constexpr int kGap = 4;
constexpr size_t kRecentViews = 5;
constexpr int kTitle = 24;
// The work a full room may take (see AFullRoomIsSearchedWithLittleWork).
constexpr long long kPlacesBound = 10000, kTestsBound = 60000;

std::vector<QRect> TitleBars(const std::vector<QRect>& frames, int titleHeight) {
  std::vector<QRect> out;
  for (const QRect& f : frames) out.emplace_back(f.left(), f.top(), f.width(), std::min(f.height(), titleHeight));
  return out;
}

// The plain search: every place of the grid, each against every window.
std::optional<TCascadePlace> PlainCascadePlace(const TViewPlaceRoom& room, const std::vector<QSize>& sizes,
                                               long long* tried = nullptr) {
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
    if (tried != nullptr) ++*tried;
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

std::string Text(const std::optional<TCascadePlace>& p) {
  if (!p) return "none";
  const TCascadeScore& s = p->Score;
  char buf[160];
  std::snprintf(buf, sizeof buf, "(%d,%d) score %d %d %d %d %d %d %d %d %d", p->At.x(), p->At.y(), std::get<0>(s),
                std::get<1>(s), std::get<2>(s), std::get<3>(s), std::get<4>(s), std::get<5>(s), std::get<6>(s),
                std::get<7>(s), std::get<8>(s));
  return buf;
}

std::string Text(const TViewPlaceRoom& room, const std::vector<QSize>& sizes) {
  std::ostringstream out;
  out << room.Area.width() << "x" << room.Area.height() << ", " << room.Infos.size() << " infos, " << room.Views.size()
      << " views, " << room.Front.size() << " in front, " << room.Spared.size() << " spared, hard "
      << room.InfoTitlesHard << ", old corners free " << room.OldCornersFree << ", sizes";
  for (const QSize& s : sizes) out << " " << s.width() << "x" << s.height();
  return out.str();
}

// Both searches agree; the plain one's places tried added to places.
void ExpectSame(const TViewPlaceRoom& room, const std::vector<QSize>& sizes, long long* places = nullptr) {
  const std::optional<TCascadePlace> plain = PlainCascadePlace(room, sizes, places);
  const std::optional<TCascadePlace> found = BestCascadePlace(room, sizes);
  ASSERT_EQ(Text(found), Text(plain)) << Text(room, sizes);
}

// The bar as the program places it.
QRect Bar(const QRect& area) {
  const int left = std::min(area.left() + 72, area.right() - 1220);
  return QRect(std::max(area.left(), left), area.top(), std::min(area.width(), 1222), 26 + kTitle + 1);
}

// The bar, the message list near its right end and count info windows
// placed as the program places them (every fifth a sensor's).
TViewPlaceRoom InfoRoom(const QRect& area, int count) {
  TInfoPlaceRoom infos;
  infos.Area = area;
  const QRect bar = Bar(area);
  infos.ColumnRight = std::min(bar.right() - 1, area.right() - 1) + 1;
  infos.Top = bar.bottom() + 1 + 30 + 22 + 1;
  infos.TitleHeight = kTitle;
  infos.Kept = {bar};
  const QRect messages(bar.right() - 687, area.bottom() - 300, 687, 147);
  infos.Avoid = {messages};
  for (int i = 0; i < count; ++i) {
    const QSize size = i % 5 == 4 ? QSize(167, 190) : QSize(167, 375);
    infos.Infos.emplace_back(InfoWindowPlace(infos, size), size);
  }
  TViewPlaceRoom room;
  room.Area = area;
  room.TitleHeight = kTitle;
  room.Kept = infos.Kept;
  room.Infos = infos.Infos;
  room.Infos.push_back(messages);
  return room;
}

// Frame sizes of graphs and tables, whole and at their least.
const QSize kFrames[] = {{722, 445}, {602, 270}, {402, 225}, {302, 130}, {502, 185}};

struct TDesk {
  const char* Name;
  QRect Area;
};
const TDesk kDesks[] = {{"1024x768", QRect(0, 0, 1024, 768)},
                        {"1366x768", QRect(0, 0, 1366, 768)},
                        {"1920x1080", QRect(0, 0, 1920, 1080)}};

// Views strewn over the room: some at random, some a cascade step from the
// view before, some on or near an info window's corner; windows in front
// and spared title bars now and then; a cascade of 1 to 4 views.
TEST(CascadePlaceTest, RandomRoomsFindThePlainSearchsPlace) {
  for (const TDesk& desk : kDesks)
    for (uint32_t seed = 1; seed <= 10; ++seed) {
      std::mt19937 rng(seed * 7919 + static_cast<uint32_t>(desk.Area.width()));
      const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
      const int infoCount = seed <= 3 ? static_cast<int>(seed) * 8 + 2 : pick(1, 26);
      TViewPlaceRoom room = InfoRoom(desk.Area, infoCount);
      room.TitleHeight = pick(0, 3) == 0 ? pick(18, 30) : kTitle;
      const int t = room.TitleHeight;
      if (pick(0, 2) == 0) room.Kept.emplace_back(room.Kept.front().right() - 40, room.Kept.front().top() + 4, 30, 20);
      const int viewCount = seed % 6 == 0 ? 120 : pick(0, 120);
      for (int i = 0; i < viewCount; ++i) {
        const QSize s = kFrames[pick(0, 4)];
        QPoint at(pick(desk.Area.left(), desk.Area.right() - s.width()),
                  pick(desk.Area.top() + 51, desk.Area.bottom() - s.height()));
        const int how = pick(0, 3);
        if (how == 1 && !room.Views.empty()) at = room.Views.back().topLeft() + QPoint(t, t);
        if (how == 2) {
          const QRect& info = room.Infos[static_cast<size_t>(pick(0, static_cast<int>(room.Infos.size()) - 1))];
          at = info.topLeft() + QPoint(pick(-t, t), pick(-t, t));
        }
        room.Views.emplace_back(at, s);
      }
      for (int i = pick(0, 3) - 1; i > 0; --i)
        room.Front.push_back(room.Infos[static_cast<size_t>(pick(0, static_cast<int>(room.Infos.size()) - 1))]);
      for (int i = pick(0, 3) - 1; i > 0 && !room.Views.empty(); --i) {
        const QRect& v = room.Views[static_cast<size_t>(pick(0, viewCount - 1))];
        room.Spared.emplace_back(v.topLeft(), QSize(v.width(), t));
      }
      std::vector<QSize> sizes;
      for (int i = pick(1, 4); i > 0; --i) sizes.push_back(kFrames[pick(0, 4)]);
      SCOPED_TRACE(std::string(desk.Name) + " seed " + std::to_string(seed));
      for (const bool hard : {false, true})
        for (const bool oldFree : {false, true}) {
          room.InfoTitlesHard = hard;
          room.OldCornersFree = oldFree;
          ASSERT_NO_FATAL_FAILURE(ExpectSame(room, sizes));
          ASSERT_NO_FATAL_FAILURE(ExpectSame(room, {sizes.front()}));
        }
    }
}

// Graphs and tables opened one after another by the program's own placement
// at 1, 12 and 26 sources: before each, every room the placement of one
// view searches (clear of the info titles, near old corners, any place), at
// the view's whole and least size.
TEST(CascadePlaceTest, ViewsOpenedOneAfterAnotherFindThePlainSearchsPlace) {
  test::TestApp();
  SetFrameGuess(QMargins(1, kTitle, 1, 1));
  const QSize least(300, 105);
  const auto leastSize = [&](const QWidget&) { return least; };
  for (const TDesk& desk : kDesks)
    for (const int sources : {1, 12, 26}) {
      SCOPED_TRACE(std::string(desk.Name) + ", " + std::to_string(sources) + " sources");
      TViewPlaceRoom room = InfoRoom(desk.Area, sources);
      std::vector<std::unique_ptr<QWidget>> views;
      for (int i = 0; i < (sources == 26 ? 24 : 16); ++i) {
        auto v = std::make_unique<QWidget>();
        v->setMinimumSize(100, 60);
        v->resize(i % 3 == 2 ? QSize(600, 245) : QSize(720, 420));
        const QPoint start(desk.Area.left() + 1, room.Kept.front().bottom() + 1);
        PlaceClient(*v, start + QPoint(1, kTitle));
        const QSize whole = v->size() + QSize(2, kTitle + 1), small = least + QSize(2, kTitle + 1);
        for (const auto& [hard, oldFree] : {std::pair{true, false}, std::pair{true, true}, std::pair{false, false}}) {
          TViewPlaceRoom r = room;
          r.InfoTitlesHard = hard;
          r.OldCornersFree = oldFree;
          ASSERT_NO_FATAL_FAILURE(ExpectSame(r, {whole})) << "view " << i;
          ASSERT_NO_FATAL_FAILURE(ExpectSame(r, {small})) << "view " << i;
        }
        PlaceNewViews({{v.get()}}, room, start, leastSize);
        views.push_back(std::move(v));
      }
    }
  ClearFrameGuess();
}

// The rooms the assembled program's view and source tests met, with the
// place the plain search chose in each, one a line: the area, the title
// bar's height, the two flags, the kept windows, the info windows, the
// views, the windows in front, the spared title bars (each a count and
// x y width height), the sizes (a count and width height), then 0 for no
// place or 1, the place and the score.
TEST(CascadePlaceTest, RecordedRoomsOfTheProgramKeepTheirPlaces) {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "cascade_rooms.txt");
  ASSERT_TRUE(in) << "no recorded rooms";
  std::string line;
  int rooms = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    const auto rect = [&] {
      int x = 0, y = 0, w = 0, h = 0;
      s >> x >> y >> w >> h;
      return QRect(x, y, w, h);
    };
    const auto rects = [&] {
      size_t n = 0;
      s >> n;
      std::vector<QRect> v;
      for (size_t i = 0; i < n; ++i) v.push_back(rect());
      return v;
    };
    TViewPlaceRoom room;
    room.Area = rect();
    int hard = 0, oldFree = 0;
    s >> room.TitleHeight >> hard >> oldFree;
    room.InfoTitlesHard = hard != 0;
    room.OldCornersFree = oldFree != 0;
    room.Kept = rects();
    room.Infos = rects();
    room.Views = rects();
    room.Front = rects();
    room.Spared = rects();
    size_t n = 0;
    s >> n;
    std::vector<QSize> sizes;
    for (size_t i = 0; i < n; ++i) {
      int w = 0, h = 0;
      s >> w >> h;
      sizes.emplace_back(w, h);
    }
    int found = 0;
    s >> found;
    std::optional<TCascadePlace> want;
    if (found != 0) {
      int x = 0, y = 0, c[9] = {};
      s >> x >> y;
      for (int& v : c) s >> v;
      want = TCascadePlace{QPoint(x, y), TCascadeScore{c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8]}};
    }
    ASSERT_FALSE(s.fail()) << "line " << rooms + 1;
    ++rooms;
    ASSERT_EQ(Text(BestCascadePlace(room, sizes)), Text(want)) << "room " << rooms << ": " << Text(room, sizes);
  }
  EXPECT_GT(rooms, 100);
}

// A graph's place among 26 sources and 120 views at 1024x768: the work is
// counted (places tried, windows tested against a column or row, 64-window
// words combined), so the bound holds whatever the machine's load. The plain
// search tests every place it tries against every window.
TEST(CascadePlaceTest, AFullRoomIsSearchedWithLittleWork) {
  TViewPlaceRoom room = InfoRoom(QRect(0, 0, 1024, 768), 26);
  std::mt19937 rng(26);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int i = 0; i < 120; ++i) {
    const QSize s = kFrames[pick(0, 1)];
    room.Views.emplace_back(QPoint(pick(0, 1024 - s.width()), pick(51, 768 - s.height())), s);
  }
  for (const bool hard : {false, true})
    for (const QSize& s : {kFrames[0], kFrames[3]}) {
      room.InfoTitlesHard = hard;
      long long plainPlaces = 0;
      ASSERT_NO_FATAL_FAILURE(ExpectSame(room, {s}, &plainPlaces));
      TCascadeSearchWork work;
      BestCascadePlace(room, {s}, &work);
      const size_t windows = room.Kept.size() + 2 * room.Infos.size() + 2 * room.Views.size();
      std::printf("%dx%d, info titles %s: %lld places and %lld blocks judged, %lld tests; the plain search: %lld "
                  "places, each against %zu windows\n",
                  s.width(), s.height(), hard ? "kept clear" : "coverable", work.Places, work.Blocks, work.Tests,
                  plainPlaces, windows);
      EXPECT_LE(work.Places, kPlacesBound);
      EXPECT_LE(work.Tests, kTestsBound);
    }
}

}  // namespace
}  // namespace qmx
