// The multi-sampler's cost per pushed report: 8 counters at 1 ms (four
// devices of two counters) into 4 log definitions of two sources each, with
// a time stamp per device every second; lines go to files in a temporary
// folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "logging/qmx_multi_sampler.h"

namespace {

using namespace qmx;

class TBenchSource : public TSamplerSource {
 public:
  TBenchSource(int32_t index, int32_t serial) : index_(index), serial_(serial) {}
  int32_t SourceIndex() const override { return index_; }
  bool SourceIsCopy() const override { return false; }
  int32_t SourceSessionType() const override { return 0; }
  int32_t SourceIntervalMs() const override { return 1; }
  int32_t SourceSerialNumber() const override { return serial_; }
  TDateTime ReportDateTime() const override { return 46369.5; }
  int32_t ChannelCount(TSourceChannelSet) const override { return 4; }
  std::string ChannelName(TSourceChannelSet, int32_t j) const override { return fmt::format("Ch{}", j); }
  bool CarriesHmvPart() const override { return false; }
  std::string FriendlyName() const override { return {}; }
  std::string OpenString() const override { return "USB:QMB"; }
  std::string ModeName() const override { return "Phase"; }
  std::string IntervalName() const override { return "1ms"; }
  std::string ScramblerName() const override { return "off"; }
  bool LinCombInUse(int32_t) const override { return false; }
  std::string LinCombName(int32_t) const override { return {}; }
  std::vector<double> LinCombFactors(int32_t) const override { return {}; }
  std::vector<double> HmvCalibration() const override { return {}; }
  int32_t WIOCards() const override { return 0; }

 private:
  int32_t index_;
  int32_t serial_;
};

void BM_SamplerPush_8Sources4Definitions(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("qmx_sampler_bench_{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    TQMX_MultiSampler sampler(-1, {});
    sampler.SetDefaultFolder(dir.string());
    std::vector<std::unique_ptr<TBenchSource>> sources;
    std::vector<TSamplerSource*> list;
    for (int32_t i = 0; i < 8; ++i) {
      sources.push_back(std::make_unique<TBenchSource>(i, 100 + i / 2));
      list.push_back(sources.back().get());
    }
    sampler.BaseUpdateSessionList(list);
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
    // A few distinct reports of 4 channels.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> v(-1e3, 1e3);
    std::vector<TMultiSamplerStrings> reports(64);
    for (size_t r = 0; r < reports.size(); ++r) {
      auto& s = reports[r];
      s[0] = "0";
      for (int c = 0; c < 4; ++c) s[0] += fmt::format("{:26.6f}", v(rng));
      for (int c = 0; c < 4; ++c) s[1] += fmt::format("{:22.11f}", 1e7 + v(rng) * 1e-6);
      s[8] = fmt::format("261213 1200{:02}.{:03}", r / 10 % 60, r % 1000);
    }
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
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SamplerPush_8Sources4Definitions)->Unit(benchmark::kMicrosecond);

}  // namespace
