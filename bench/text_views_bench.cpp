// One 100 ms display tick with ten open value tables of 24 channels: a new
// report in the counter store, then every view's refresh and repaint.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <QApplication>
#include <QFont>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sessions/qmb_data.h"
#include "sessions/session_item.h"
#include "views/text_child.h"

namespace {

using namespace qmx;

// Session without a device: opening succeeds at once with an empty error text, GetReport delivers
// nothing, and messages and commands are dropped. Reports reach the store only through the
// benchmark's own ExtractData calls.
class TBenchSession : public TSessionItem {
 public:
  explicit TBenchSession(std::shared_ptr<TDataManagement> store) {
    BaseCreate(-1, 0);
    Datamanager = std::move(store);
    InitChannelData(Channels, cdkReal);
    Channels.Count = 24;
    // Channels are numbered from 1 here, so the loop runs to 24 inclusive.
    for (int32_t i = 1; i <= 24; ++i) SetChannelDataEnabled(Channels, i, true);
  }
  ~TBenchSession() override { BaseDestroy(); }
  void SetChannelData(const TZT_ChannelData& d) override { Channels = d; }
  // Hands out the shared store given at construction, the one the benchmark feeds, rather than a
  // new one.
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

// Four hex digits of header, then n values padded to 26 characters. The integer part is the tick,
// so every value differs from the previous report's: channel index 1 at tick 1 gives (7919 + 31) %
// 1000000, printed as 1.007950.
std::string PhaseReport(int n, int tick) {
  std::string s = fmt::format("{:04X}", (rmPhase << 12) | (9 << 8));
  for (int c = 0; c < n; ++c) s += fmt::format(";{:>26}", fmt::format("{}.{:06}", tick, (c * 7919 + tick * 31) % 1000000));
  return s;
}

void BM_TextViewsTick(benchmark::State& state) {
  // Must precede the QApplication, which picks its platform plugin on construction.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // QApplication keeps references to argc and argv, so they must live as long as it does. All are
  // static because the benchmark function can run several times, but a process may hold only one
  // application object.
  static int argc = 1;
  static char name[] = "bench";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  auto store = std::make_shared<TQMB_DataManagement>(-1, 0, false);
  // Declared before the views, so it outlives them; they are given its address.
  TBenchSession session(store);
  std::vector<std::unique_ptr<TTextChild>> views;
  for (int i = 0; i < 10; ++i) {
    auto v = std::make_unique<TTextChild>(i + 1, TChildNotifyCallback{});
    v->SetMainSession(&session, 0, false);
    v->OnFormCreate();
    v->SetColumns({true, true, true, true, true, true});
    v->resize(700, 500);
    v->show();
    views.push_back(std::move(v));
  }
  int tick = 1;
  for (auto _ : state) {
    // Time advances 100 per tick, so tick 3 is stamped 300.
    store->ExtractData(PhaseReport(24, tick), int64_t(tick) * 100);
    ++tick;
    for (auto& v : views) v->UpdateDisplay();
    // Widget updates are only queued until events are processed, so this brings painting into the
    // measured time.
    QApplication::processEvents();  // the repaints
  }
}
BENCHMARK(BM_TextViewsTick)->Unit(benchmark::kMillisecond);

}  // namespace
