// One Allan-engine step and one raw-data report of a full 24-channel counter.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "sessions/allan_data.h"
#include "sessions/raw_data.h"

namespace {

void BM_AllanAddData24x20(benchmark::State& state) {
  qmx::TVirtAllanData allan(-1, 19, true);
  allan.SetChannelCount(24);
  // 1024 prepared sample vectors, so the loop measures the engine only.
  std::vector<std::array<double, 24>> vectors(1024);
  uint64_t seed = 1;
  for (auto& v : vectors)
    for (auto& x : v) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      x = 1e-9 * static_cast<double>(seed >> 40) / 16777216.0;
    }
  // Past the start, so every tau up to 10,000 samples is running.
  for (int i = 0; i < 20000; ++i) allan.AddData(vectors[static_cast<size_t>(i) & 1023]);
  size_t n = 0;
  for (auto _ : state) {
    allan.AddData(vectors[n++ & 1023]);
    benchmark::DoNotOptimize(allan.GetADEV(0, 0));
  }
}
BENCHMARK(BM_AllanAddData24x20);

void BM_RawDataReport24(benchmark::State& state) {
  qmx::TZT_RawData raw(-1);
  raw.SetRawMs(1000);
  uint32_t t3 = 0;
  for (auto _ : state) {
    t3 = (t3 + 10000) & 0xFFFF;
    for (int32_t c = 1; c <= 24; ++c) raw.Calculate(c, 4096, 1000, t3);
    raw.NextRawReport();
    benchmark::DoNotOptimize(raw.GetFrequency(24));
  }
}
BENCHMARK(BM_RawDataReport24);

}  // namespace
