// The multi-sampler's cost per pushed report: 8 counters at 1 ms (four
// devices of two counters) into 4 log definitions of two sources each, with
// a time stamp per device every second; lines go to files in a temporary
// folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "bench_sampler.h"
#include "temp_dir.h"

namespace {

using namespace qmx;
using namespace qmx::bench;

void BM_SamplerPush_8Sources4Definitions(benchmark::State& state) {
  const test::TTempDir tmp;
  const std::filesystem::path dir = tmp.Dir();
  {
    TQMX_MultiSampler sampler(-1, {});
    sampler.SetDefaultFolder(dir.string());
    const auto sources = AddBenchSources(sampler, 8, [](int32_t i) { return 100 + i / 2; });
    for (int32_t d = 0; d < 4; ++d) {
      std::array<TEnableSet, kEnableSets> sets{};
      for (size_t j = 0; j < 4; ++j) sets[0][j] = true;
      TLogDefinition def(TSimpleLogDefinition(2 * d, 0x0003, false, scStandard, sets));
      def.AddSimple(TSimpleLogDefinition(2 * d + 1, 0x0002, false, scStandard, sets));
      def.FileName = (dir / fmt::format("Bench{}.txt", d)).string();
      def.AddHeader = true;
      def.Enabled = true;
      def.FileSize = 64 << 20;
      sampler.BaseAddDefinition(def);
    }
    const std::vector<TMultiSamplerStrings> reports = BenchReports();
    int64_t tick = 0;
    int32_t stamp = 0;
    for (auto _ : state) {
      if (tick % 1000 == 0) {
        ++stamp;
        for (int32_t i = 0; i < 8; ++i) sampler.BaseAddTimeStamp(i, false, stamp);
      }
      const auto& r = reports[static_cast<size_t>(tick % 64)];
      for (int32_t i = 0; i < 8; ++i) sampler.BaseAddStrings(i, false, r);
      ++tick;
    }
    state.SetItemsProcessed(state.iterations() * 8);
    state.counters["per_push"] =
        benchmark::Counter(static_cast<double>(state.iterations() * 8), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
}
BENCHMARK(BM_SamplerPush_8Sources4Definitions)->Unit(benchmark::kMicrosecond);

}  // namespace
