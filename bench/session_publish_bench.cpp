// One publication of a counter session's snapshot (the window's and the
// multi-sampler's copy, with the session's settings keys), beside the
// session's own save of the same keys into a settings store.
#include <benchmark/benchmark.h>

#include <memory>

#include "base/settings_store.h"
#include "base/sync_list.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"

namespace {

using namespace qmx;

std::unique_ptr<TZTSessionItem> Session() {
  Multi_Initialize();
  CreateSyncList();
  auto s = std::make_unique<TZTSessionItem>(-1, 0, nullptr, nullptr);
  TAppSettings in;
  in.SetString("INI_Version", "5");
  in.SetString("Session_0_NomFreq1_4", "10000000;5000000;");
  in.SetString("Session_0_LC1_Mult1_4", "1 -1");
  s->ReadSettings(in, "Session_0_");
  return s;
}

void Publish(benchmark::State& state) {
  auto s = Session();
  for (auto _ : state) s->PublishSamplerFacts();
  benchmark::DoNotOptimize(s->Snapshot()->SettingsLines.size());
}
BENCHMARK(Publish)->Unit(benchmark::kMicrosecond);

void SaveIntoStore(benchmark::State& state) {
  auto s = Session();
  for (auto _ : state) {
    TAppSettings st;
    s->SaveSettings(st, "Session_0_");
    benchmark::DoNotOptimize(st.Count());
  }
}
BENCHMARK(SaveIntoStore)->Unit(benchmark::kMicrosecond);

void WritePublished(benchmark::State& state) {
  auto s = Session();
  for (auto _ : state) {
    TAppSettings st;
    s->SavePublishedSettings(st, "Session_0_");
    benchmark::DoNotOptimize(st.Count());
  }
}
BENCHMARK(WritePublished)->Unit(benchmark::kMicrosecond);

}  // namespace
