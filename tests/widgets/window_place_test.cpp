// The places of new info windows as sources are added one by one, at
// several screen sizes and source counts, below a main bar that holds the
// first column's right edge.
#include "widgets/window_place.h"

#include <gtest/gtest.h>

#include <QWidget>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qt_test_app.h"
#include "widgets/screens.h"

namespace qmx {
namespace {

constexpr int kTitle = 24;
// Frames of a counter's and of a sensor's info window.
const QSize kCounter(167, 375);
const QSize kSensor(167, 190);

std::string Text(const QRect& r) {
  return std::to_string(r.left()) + "," + std::to_string(r.top()) + " " + std::to_string(r.width()) + "x" +
         std::to_string(r.height());
}

struct TDesk {
  const char* Name;
  QRect Area;
};
const TDesk kDesks[] = {{"1024x768", QRect(0, 0, 1024, 768)},
                        {"1366x768", QRect(0, 0, 1366, 768)},
                        {"1920x1080", QRect(0, 0, 1920, 1080)},
                        {"1600x900 below a panel", QRect(0, 28, 1600, 872)}};

// The bar as the program places it: its design width from left 72, inside the screen.
QRect Bar(const QRect& area) {
  const int left = std::min(area.left() + 72, area.right() - 1220);
  return QRect(std::max(area.left(), left), area.top(), std::min(area.width(), 1222), 26 + kTitle + 1);
}

TInfoPlaceRoom Room(const QRect& area, const std::vector<QRect>& avoid) {
  TInfoPlaceRoom room;
  room.Area = area;
  const QRect bar = Bar(area);
  room.ColumnRight = std::min(bar.right() - 1, area.right() - 1) + 1;
  room.Top = bar.bottom() + 1 + 30 + 22 + 1;
  room.TitleHeight = kTitle;
  room.Avoid = avoid;
  room.Kept.push_back(bar);
  return room;
}

// Adds count windows one by one (every fifth a sensor's), each on top of those before.
std::vector<QRect> AddWindows(TInfoPlaceRoom& room, int count) {
  for (int i = 0; i < count; ++i) {
    const QSize size = i % 5 == 4 ? kSensor : kCounter;
    room.Infos.emplace_back(InfoWindowPlace(room, size), size);
  }
  return room.Infos;
}

// The part of window i that windows placed after it cover, at most.
double CoveredPart(const std::vector<QRect>& w, size_t i) {
  long long covered = 0;
  for (size_t j = i + 1; j < w.size(); ++j) {
    const QRect o = w[i].intersected(w[j]);
    if (!o.isEmpty()) covered += static_cast<long long>(o.width()) * o.height();
  }
  return static_cast<double>(covered) / (static_cast<double>(w[i].width()) * w[i].height());
}

// Every window on the screen, clear of the bar, at a corner of its own and
// with its title bar in sight; where the screen holds them, none more than
// half covered.
TEST(InfoWindowPlaceTest, EveryInfoWindowInSight) {
  struct TCase {
    int Desk;
    int Count;
    bool HalfInSight;
    bool TitlesInSight;
  };
  // At 1600x900 below a panel two rows fill each column exactly, leaving no
  // room below a title there: some titles are covered.
  const TCase cases[] = {{0, 2, true, true},   {0, 8, true, true},   {0, 26, false, true}, {1, 8, true, true},
                         {1, 26, false, true}, {2, 8, true, true},   {2, 26, true, true},  {3, 16, true, true},
                         {3, 26, false, false}};
  for (const TCase& c : cases) {
    const TDesk& desk = kDesks[c.Desk];
    SCOPED_TRACE(std::string(desk.Name) + " with " + std::to_string(c.Count));
    TInfoPlaceRoom room = Room(desk.Area, {});
    const std::vector<QRect> w = AddWindows(room, c.Count);
    for (size_t i = 0; i < w.size(); ++i) {
      const std::string name(1, static_cast<char>('A' + i % 26));
      EXPECT_TRUE(desk.Area.contains(w[i])) << name << " at " << Text(w[i]);
      EXPECT_FALSE(w[i].intersects(Bar(desk.Area))) << name << " covers the bar";
      const QRect title(w[i].topLeft(), QSize(w[i].width(), kTitle));
      for (size_t j = 0; j < w.size(); ++j) {
        if (j == i) continue;
        EXPECT_NE(w[i].topLeft(), w[j].topLeft()) << name << " and " << char('A' + j % 26) << " at one spot";
        if (j > i && c.TitlesInSight) {
          EXPECT_FALSE(title.intersects(w[j])) << char('A' + j % 26) << " covers the title of " << name;
        }
      }
      if (c.HalfInSight) {
        EXPECT_LE(CoveredPart(w, i), 0.5) << name << " at " << Text(w[i]);
      }
    }
  }
}

// The first windows fill a column from the bar's right edge down, then the
// next column left of it; with room left, none covers another.
TEST(InfoWindowPlaceTest, ColumnsFromTheBarsRightEdge) {
  TInfoPlaceRoom room = Room(kDesks[2].Area, {});
  const std::vector<QRect> w = AddWindows(room, 4);
  EXPECT_EQ(w[0].right(), room.ColumnRight);
  EXPECT_EQ(w[0].top(), room.Top);
  EXPECT_EQ(w[1].left(), w[0].left());
  EXPECT_GT(w[1].top(), w[0].bottom());
  EXPECT_LT(w[2].right(), w[0].left());
  EXPECT_EQ(w[2].top(), room.Top);
  EXPECT_EQ(w[3].left(), w[2].left());
  // A gap left by a removed source is filled first.
  std::vector<QRect> infos = room.Infos;
  infos.erase(infos.begin() + 1);
  room.Infos = infos;
  EXPECT_EQ(InfoWindowPlace(room, kCounter), w[1].topLeft());
}

// The message list below the first row is kept clear of while the screen
// has room elsewhere; after that its title bar stays clear, as do the info
// windows' titles.
TEST(InfoWindowPlaceTest, TheMessageListStaysInSightWhereItCan) {
  const QRect area = kDesks[0].Area;
  const QRect list(1024 - 687, 104 + 375 + kTitle, 687, 122 + kTitle + 1);
  TInfoPlaceRoom room = Room(area, {list});
  std::vector<QRect> w = AddWindows(room, 7);
  for (size_t i = 0; i < w.size(); ++i) EXPECT_FALSE(w[i].intersects(list)) << char('A' + i) << " at " << Text(w[i]);
  // The eighth covers the list beside its title rather than another info window's title.
  w = AddWindows(room, 1);
  EXPECT_FALSE(w.back().intersects(QRect(list.topLeft(), QSize(list.width(), kTitle)))) << Text(w.back());
  for (size_t i = 0; i < w.size(); ++i)
    for (size_t j = i + 1; j < w.size(); ++j)
      EXPECT_FALSE(w[j].intersects(QRect(w[i].topLeft(), QSize(w[i].width(), kTitle)))) << char('A' + i);
}

// Six new graphs opened one after another (each placed as the main window
// places a new view: among every window in sight, then raised), below a bar
// framed by a window manager: with room, on a screen of other views, and on
// a screen the info windows fill. Every graph lies inside the area, clear of
// the bar and of every info window's title bar, on a corner of its own;
// where the screen leaves room beside the info titles, none of the six
// covers the title bars of the two before it; beside the info windows
// while room is left there; smallest where it lies over them.
TEST(NewViewsPlaceTest, EveryTitleInSightAndNoneOverTheBar) {
  test::TestApp();
  SetFrameGuess(QMargins(1, kTitle, 1, 1));
  struct TCase {
    const char* Name;
    QRect Area;
    int Infos;  // info windows placed first
    int Views;  // views there before
    bool KeepsTitles;    // room for the graphs beside the info titles and the graphs' titles
    int InfoTitlesOver;  // info titles a graph may cover: where every place covers one
  };
  // At 1024x768 the info titles of 16 sources leave room for the graphs at
  // the screen's bottom only: there a graph covers older graphs' titles; those
  // of 26 sources (every fifth a sensor's) leave no place a graph can take.
  const TCase cases[] = {{"1920x1080, 2 sources", QRect(0, 0, 1920, 1080), 2, 0, true, 0},
                         {"1024x768, 8 sources, 12 views", QRect(0, 0, 1024, 768), 8, 12, true, 0},
                         {"1024x768, 16 sources", QRect(0, 0, 1024, 768), 16, 4, false, 0},
                         {"1024x768, 26 sources", QRect(0, 0, 1024, 768), 26, 4, false, 1},
                         {"1920x1080, 26 sources", QRect(0, 0, 1920, 1080), 26, 4, true, 0}};
  const QSize usable(400, 200);
  const auto least = [&](const QWidget&) { return usable; };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TInfoPlaceRoom infos = Room(c.Area, {});
    AddWindows(infos, c.Infos);
    TViewPlaceRoom room;
    room.Area = c.Area;
    room.TitleHeight = kTitle;
    room.Kept = infos.Kept;
    room.Infos = infos.Infos;
    std::vector<std::unique_ptr<QWidget>> graphs;
    std::vector<bool> overInfos;
    for (int i = 0; i < c.Views + 6; ++i) {
      auto g = std::make_unique<QWidget>();
      g->setMinimumSize(100, 60);
      g->resize(720, 420);
      // The cascade's place below the bar.
      const QPoint start(c.Area.left() + 1, room.Kept.front().bottom() + 1);
      PlaceClient(*g, start + QPoint(1, kTitle));
      const std::vector<TViewPlaceStep> steps = PlaceNewViews({{g.get()}}, room, start, least);
      ASSERT_EQ(steps.size(), 1u);
      overInfos.push_back(steps[0] >= TViewPlaceStep::OverInfos);
      graphs.push_back(std::move(g));
    }
    for (size_t i = 0; i < graphs.size(); ++i) {
      const QRect r = OuterBounds(*graphs[i]);
      const std::string name = "graph " + std::to_string(i) + " at " + Text(r);
      EXPECT_TRUE(c.Area.contains(r)) << name;
      EXPECT_FALSE(r.intersects(room.Kept.front())) << name;
      const QRect title(r.topLeft(), QSize(r.width(), kTitle));
      // The two graphs opened next keep each new graph's title in sight.
      for (size_t j = i + 1; c.KeepsTitles && i >= static_cast<size_t>(c.Views) && j < graphs.size() && j <= i + 2; ++j)
        EXPECT_FALSE(title.intersects(OuterBounds(*graphs[j])))
            << "graph " << j << " at " << Text(OuterBounds(*graphs[j])) << " covers the title of " << name;
      int infoTitles = 0;
      for (const QRect& info : infos.Infos) {
        infoTitles += r.intersects(QRect(info.topLeft(), QSize(info.width(), kTitle))) ? 1 : 0;
        EXPECT_NE(r.topLeft(), info.topLeft()) << name;
      }
      EXPECT_LE(infoTitles, c.InfoTitlesOver) << name << " covers info titles";
      for (size_t j = 0; j < i; ++j) EXPECT_NE(r.topLeft(), OuterBounds(*graphs[j]).topLeft()) << name;
      if (!overInfos[i]) {
        for (const QRect& info : infos.Infos) EXPECT_FALSE(r.intersects(info)) << name << " and " << Text(info);
      } else {
        EXPECT_EQ(graphs[i]->size(), usable) << name;
      }
    }
  }
  ClearFrameGuess();
}

}  // namespace
}  // namespace qmx
