// A new source's four views placed (`PlaceNewViews`) on a 1024x768 screen
// that already holds 26 info windows, the message list and the views of 25
// sources, as the program's own placement left them, and of 8 sources for
// comparison.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "widgets/screens.h"
#include "widgets/window_fit.h"
#include "widgets/window_place.h"

namespace {

using namespace qmx;

constexpr int kTitle = 24;
const QRect kArea(0, 0, 1024, 768);

void App() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "bench";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  SetFrameGuess(QMargins(1, kTitle, 1, 1));
}

QSize Least(const QWidget& w) { return w.minimumSize().expandedTo(QSize(300, 105)); }

// A source's default views: two graphs, then two tables beside them.
struct TSourceViews {
  std::vector<std::unique_ptr<QWidget>> Views;
  std::vector<std::vector<QWidget*>> Columns;
  TSourceViews() {
    for (int i = 0; i < 4; ++i) {
      auto v = std::make_unique<QWidget>();
      v->setMinimumSize(i < 2 ? 300 : 220, i < 2 ? 150 : 81);
      Views.push_back(std::move(v));
    }
    Columns = {{Views[0].get(), Views[1].get()}, {Views[2].get(), Views[3].get()}};
    Reset();
  }
  void Reset() {
    for (size_t i = 0; i < Views.size(); ++i) {
      Views[i]->resize(i < 2 ? QSize(720, 300) : QSize(490, 220));
      PlaceClient(*Views[i], QPoint(1, 52 + kTitle));
    }
  }
};

// The room after count sources were added one by one: each its info window,
// then its four views.
struct TRoom {
  TViewPlaceRoom Room;
  std::vector<std::unique_ptr<TSourceViews>> Sources;
  explicit TRoom(int count) {
    TInfoPlaceRoom infos;
    infos.Area = kArea;
    const QRect bar(72, 0, 952, 51);
    infos.ColumnRight = bar.right();
    infos.Top = bar.bottom() + 54;
    infos.TitleHeight = kTitle;
    infos.Kept = {bar};
    const QRect messages(bar.right() - 687, 460, 687, 147);
    infos.Avoid = {messages};
    Room.Area = kArea;
    Room.TitleHeight = kTitle;
    Room.Kept = {bar};
    Room.Infos = {messages};
    for (int i = 0; i < count; ++i) {
      const QSize size = i % 5 == 4 ? QSize(167, 190) : QSize(167, 375);
      infos.Infos.emplace_back(InfoWindowPlace(infos, size), size);
      Room.Infos.push_back(infos.Infos.back());
      if (i + 1 == count) break;
      Sources.push_back(std::make_unique<TSourceViews>());
      PlaceNewViews(Sources.back()->Columns, Room, QPoint(1, 52), Least);
    }
  }
};

void BM_NewSourceViewsPlace(benchmark::State& state) {
  App();
  const TRoom full(static_cast<int>(state.range(0)));
  TSourceViews views;
  for (auto _ : state) {
    views.Reset();
    TViewPlaceRoom r = full.Room;
    benchmark::DoNotOptimize(PlaceNewViews(views.Columns, r, QPoint(1, 52), Least));
  }
  state.counters["views"] = static_cast<double>(full.Room.Views.size());
}
BENCHMARK(BM_NewSourceViewsPlace)->Arg(8)->Arg(26)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One graph more from the Window menu at 26 sources.
void BM_NewGraphPlace(benchmark::State& state) {
  App();
  const TRoom full(static_cast<int>(state.range(0)));
  QWidget graph;
  graph.setMinimumSize(300, 150);
  for (auto _ : state) {
    graph.resize(720, 300);
    PlaceClient(graph, QPoint(1, 52 + kTitle));
    TViewPlaceRoom r = full.Room;
    benchmark::DoNotOptimize(PlaceNewViews({{&graph}}, r, QPoint(1, 52), Least));
  }
}
BENCHMARK(BM_NewGraphPlace)->Arg(26)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
