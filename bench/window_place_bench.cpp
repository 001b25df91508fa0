// Placing windows on a full 1920x1080 screen: the main bar, the message
// list and 24 to 38 info windows (26 to 40 windows in all). The largest free
// rectangles among them, the place of one more info window, and a new
// source's views placed by the program's own placement.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "widgets/window_fit.h"
#include "widgets/window_place.h"

namespace {

using namespace qmx;

const QRect kArea(0, 0, 1920, 1080);
const QSize kInfo(167, 375);

// The bar, the message list and count - 2 info windows placed one by one.
TInfoPlaceRoom FullScreen(int count) {
  TInfoPlaceRoom room;
  room.Area = kArea;
  const QRect bar(72, 0, 1222, 51);
  room.ColumnRight = bar.right() - 1;
  room.Top = bar.bottom() + 55;
  room.TitleHeight = 24;
  room.Kept = {bar};
  room.Avoid = {QRect(bar.right() - 687, 460, 687, 147)};
  for (int i = 0; i + 2 < count; ++i) room.Infos.emplace_back(InfoWindowPlace(room, kInfo), kInfo);
  return room;
}

std::vector<QRect> Windows(const TInfoPlaceRoom& room) {
  std::vector<QRect> all = room.Infos;
  all.insert(all.end(), room.Kept.begin(), room.Kept.end());
  all.insert(all.end(), room.Avoid.begin(), room.Avoid.end());
  return all;
}

void BM_FreeRects(benchmark::State& state) {
  const std::vector<QRect> obstacles = Windows(FullScreen(static_cast<int>(state.range(0))));
  size_t found = 0;
  for (auto _ : state) {
    std::vector<QRect> rooms = FreeRects(kArea, obstacles);
    found = rooms.size();
    benchmark::DoNotOptimize(rooms);
  }
  state.counters["rooms"] = static_cast<double>(found);
}
BENCHMARK(BM_FreeRects)->Arg(26)->Arg(34)->Arg(40)->Unit(benchmark::kMicrosecond);

// The way it was done before: every combination of obstacle edges, each
// tested against every obstacle, then those inside another left out.
std::vector<QRect> EveryEdgeCombination(const QRect& area, const std::vector<QRect>& obstacles) {
  std::vector<int> lefts{area.left()}, rights{area.right()}, tops{area.top()}, bottoms{area.bottom()};
  for (const QRect& o : obstacles) {
    lefts.push_back(o.right() + 1);
    rights.push_back(o.left() - 1);
    tops.push_back(o.bottom() + 1);
    bottoms.push_back(o.top() - 1);
  }
  std::vector<QRect> found;
  for (int l : lefts)
    for (int r : rights)
      for (int t : tops)
        for (int b : bottoms) {
          if (l > r || t > b) continue;
          const QRect c(QPoint(l, t), QPoint(r, b));
          if (!area.contains(c)) continue;
          if (std::any_of(obstacles.begin(), obstacles.end(), [&](const QRect& o) { return o.intersects(c); }))
            continue;
          found.push_back(c);
        }
  std::vector<QRect> out;
  for (size_t i = 0; i < found.size(); ++i) {
    bool inner = false;
    for (size_t j = 0; j < found.size() && !inner; ++j)
      inner = j != i && found[j].contains(found[i]) && (found[j] != found[i] || j < i);
    if (!inner) out.push_back(found[i]);
  }
  return out;
}

void BM_FreeRectsEveryEdgeCombination(benchmark::State& state) {
  const std::vector<QRect> obstacles = Windows(FullScreen(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(EveryEdgeCombination(kArea, obstacles));
}
BENCHMARK(BM_FreeRectsEveryEdgeCombination)->Arg(16)->Arg(26)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InfoWindowPlace(benchmark::State& state) {
  const TInfoPlaceRoom room = FullScreen(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(InfoWindowPlace(room, kInfo));
}
BENCHMARK(BM_InfoWindowPlace)->Arg(26)->Arg(34)->Arg(40)->Unit(benchmark::kMicrosecond);

// A new graph and its table as the main window places a new source's views
// (`PlaceNewViews`): free room among every window, then over other views
// below their titles, then at least size over the info windows.
void BM_NewViewsPlace(benchmark::State& state) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "bench";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  const TInfoPlaceRoom infos = FullScreen(static_cast<int>(state.range(0)));
  TViewPlaceRoom room;
  room.Area = kArea;
  room.TitleHeight = infos.TitleHeight;
  room.Kept = infos.Kept;
  room.Infos = infos.Infos;
  room.Infos.insert(room.Infos.end(), infos.Avoid.begin(), infos.Avoid.end());
  QWidget graph, table;
  graph.setMinimumSize(632, 284);
  table.setMinimumSize(220, 81);
  auto least = [](const QWidget& w) { return w.minimumSize().expandedTo(QSize(0, 120)); };
  for (auto _ : state) {
    graph.setGeometry(1, 80, 720, 420);
    table.setGeometry(1, 80, 490, 220);
    TViewPlaceRoom r = room;
    benchmark::DoNotOptimize(PlaceNewViews({{&graph}, {&table}}, r, QPoint(1, 80), least));
  }
}
BENCHMARK(BM_NewViewsPlace)->Arg(26)->Arg(34)->Arg(40)->Unit(benchmark::kMicrosecond);

}  // namespace
