// The graph view: a full redraw of 24 channels x 2048 points, and one 100 ms
// display tick with ten open graph views (new entries, refresh, repaint).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "sessions/sensor_data.h"
#include "sessions/session_item.h"
#include "views/graphic_child.h"

namespace {

using namespace qmx;

class TBenchSession : public TSessionItem {
 public:
  TBenchSession() {
    BaseCreate(-1, 0);
    Datamanager = std::make_shared<TQMX_SensorDM>(-1, 0, false);
    InitChannelData(Channels, cdkSensor);
    Channels.Count = 24;
    for (int32_t i = 1; i <= 24; ++i) SetChannelDataEnabled(Channels, i, true);
    IntervalMs = 100;
  }
  ~TBenchSession() override { BaseDestroy(); }
  TQMX_SensorDM& Store() { return *static_cast<TQMX_SensorDM*>(Datamanager.get()); }
  void Report(int tick) {
    std::vector<double> v(24);
    for (size_t c = 0; c < v.size(); ++c) v[c] = 0.05 * std::sin(tick * 0.05 + static_cast<double>(c) * 0.3);
    Store().AddValues(v, 0x0600);
  }
  void SetChannelData(const TZT_ChannelData& d) override { Channels = d; }
  std::shared_ptr<TDataManagement> CreateDatamanager() override { return Datamanager; }
  void AddError(int32_t, int32_t, const std::string&) override {}
  void AddInfo(int32_t, int32_t, const std::string&) override {}
  void AddWarning(int32_t, int32_t, const std::string&) override {}
  void UpdateOptions(uint8_t) override {}
  void SetCommand(const std::string&, const std::string&) override {}
  std::string Debug(bool) override { return {}; }
  void DebugFlags(bool, bool) override {}
  std::string OpenDevice() override { return {}; }
  void CloseDevice(bool) override {}
  bool GetReport() override { return false; }
};

QApplication& App() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "bench";
  static char* argv[] = {name, nullptr};
  // Never destroyed: Qt's own statics go first at exit.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

std::unique_ptr<TGraphicChild> MakeView(TBenchSession& s, int number, QSize size) {
  auto v = std::make_unique<TGraphicChild>(number, TChildNotifyCallback{});
  v->setAttribute(Qt::WA_DeleteOnClose, false);
  v->SetMainSession(&s, 0, false);
  v->OnFormCreate();
  v->resize(size);
  v->show();
  QApplication::processEvents();
  return v;
}

// Full redraw of the widest graph: every column of 24 channels from the store.
void BM_GraphRedraw(benchmark::State& state) {
  App();
  TBenchSession session;
  auto v = MakeView(session, 1, QSize(2144, 700));
  int tick = 0;
  for (int i = 0; i < 2 * 2048; ++i) session.Report(tick++);
  v->UpdateDisplay();  // every entry drawn once; the sweep has wrapped
  for (auto _ : state) v->RedrawGraph();
  state.counters["columns"] = v->AnzX();
  state.counters["channels"] = 24;
}
BENCHMARK(BM_GraphRedraw)->Unit(benchmark::kMillisecond);

// One display tick: range(0) new entries per view, ten graphs of 24 channels.
void BM_GraphTick(benchmark::State& state) {
  App();
  TBenchSession session;
  std::vector<std::unique_ptr<TGraphicChild>> views;
  for (int i = 0; i < 10; ++i) views.push_back(MakeView(session, i + 1, QSize(900, 500)));
  int tick = 0;
  for (int i = 0; i < 2048; ++i) session.Report(tick++);
  for (auto& v : views) v->UpdateDisplay();
  QApplication::processEvents();
  for (auto _ : state) {
    for (int64_t k = 0; k < state.range(0); ++k) session.Report(tick++);
    for (auto& v : views) v->UpdateDisplay();
    QApplication::processEvents();  // the repaints
  }
}
BENCHMARK(BM_GraphTick)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
