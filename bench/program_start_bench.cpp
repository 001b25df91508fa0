// The assembled program (offscreen) started on a settings file with two
// simulated counters at 1 ms, one log definition over both and the default
// views, source A carrying a long friendly name; then run for a while.
//
// Counters:
//   start_ms        Build and Start of the program (the start as the user waits for it)
//   window_wait_ms  Start alone: the window thread handles no event meanwhile
//   tick_gap_ms     longest gap between two display timer ticks in the run after the start
//   loop_gap_ms     longest gap between two ticks of a 10 ms timer in that run
//   ticks           display timer ticks in the run
//
// QMX_BENCH_NAME_MB sets the name's size in MiB (default 10; 0: a short
// name); QMX_BENCH_RUN_S the run after the start in seconds (default 5).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "app/program.h"
#include "base/messages.h"
#include "qt_test_app.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double EnvNumber(const char* name, double def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atof(v) : def;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double LongestGap(const std::vector<Clock::time_point>& t) {
  double gap = 0;
  for (size_t i = 1; i < t.size(); ++i) gap = std::max(gap, Ms(t[i] - t[i - 1]));
  return gap;
}

void BM_StartWithALongName(benchmark::State& state) {
  qmx::test::TestApp();
  // Boxes answer at once (the default); a dialog that opens is closed.
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [] {
    if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
  });
  closer.start(50);
  const size_t nameBytes = size_t(EnvNumber("QMX_BENCH_NAME_MB", 10) * 1048576.0);
  const int runMs = int(EnvNumber("QMX_BENCH_RUN_S", 5) * 1000);
  for (auto _ : state) {
    qmx::test::TTempDir dir;
    std::string ini = "INI_Version=5\nSessionCount=2\n";
    for (int n = 0; n < 2; ++n)
      ini += fmt::format("Session_{0}_SessionType=0\nSession_{0}_OpenString=DemoData\nSession_{0}_ConnectionType=8\n"
                         "Session_{0}_DemoRate=0\nSession_{0}_DemoChannels=4\nSession_{0}_ClearBuffer=False\n",
                         n);
    ini += "Session_0_FriendlyName=" + (nameBytes > 0 ? std::string(nameBytes, 'N') : std::string("Sim0")) + "\n";
    ini += "Log_DefsCount=1\nLog_1_Enabled=True\nLog_1_AddHeader=True\nLog_1_FileName=" + dir.Path() +
           "both.txt\nLog_1_Count=2\n";
    for (int n = 1; n <= 2; ++n)
      ini += fmt::format("Log_1_Simple{0}_SessionIndex={1}\nLog_1_Simple{0}_StringClass=0\nLog_1_Simple{0}_LogTypes=1\n"
                         "Log_1_Simple{0}_Enabled1=1111\n",
                         n, n - 1);
    std::ofstream(dir.Path() + "qmx.ini", std::ios::binary) << ini;

    auto program = std::make_unique<qmx::TProgram>(dir.Path());
    const Clock::time_point t0 = Clock::now();
    if (!program->Build()) {
      state.SkipWithError("Build failed");
      return;
    }
    const Clock::time_point t1 = Clock::now();
    if (!program->Start()) {
      state.SkipWithError("Start failed");
      return;
    }
    const Clock::time_point t2 = Clock::now();
    std::vector<Clock::time_point> ticks, loop;
    QObject::connect(&program->Form().DisplayTimer(), &QTimer::timeout, [&ticks] { ticks.push_back(Clock::now()); });
    QTimer probe;
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&loop] { loop.push_back(Clock::now()); });
    probe.start();
    loop.push_back(Clock::now());
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(runMs);
    while (Clock::now() < end) QApplication::processEvents(QEventLoop::AllEvents, 20);
    probe.stop();
    state.counters["start_ms"] = Ms(t2 - t0);
    state.counters["window_wait_ms"] = Ms(t2 - t1);
    state.counters["tick_gap_ms"] = LongestGap(ticks);
    state.counters["loop_gap_ms"] = LongestGap(loop);
    state.counters["ticks"] = double(ticks.size());
    program->Form().close();
    program->Finish();
    program.reset();
  }
}
BENCHMARK(BM_StartWithALongName)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
