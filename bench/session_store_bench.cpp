// The counter data store's path for one 24-channel frequency report (parse,
// store, clock alarms, Allan engine, linear combinations, data strings to
// the multi-sampler), beside formatting the same 24 values alone. The store
// logs as in the program with the default debug switches: to the main debug
// log, which keeps its history and has no file (FullReportPathNoDebug: no
// debug configuration and no logger).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/debug_conf.h"
#include "base/logger.h"
#include "sessions/clock_alarm.h"
#include "sessions/qmb_data.h"
#include "sessions/store_format.h"

namespace {

using namespace qmx;

constexpr int kChannels = 24;
constexpr int kLines = 1024;

// Takes the strings and does nothing with them.
class TNullSampler : public TMultiSamplerIntf {
 public:
  void UpdateSession(int32_t, bool, int32_t, std::string_view) override {}
  void BaseSessionClosed(int32_t, bool) override {}
  void BaseAddStrings(int32_t, bool, const TMultiSamplerStrings& s) override { benchmark::DoNotOptimize(s[1].size()); }
  void BaseAddStringsVirtual(int32_t, bool, const TMultiSamplerStrings&) override {}
  void BaseAddStringsSpecial(int32_t, bool, const TMultiSamplerStrings&) override {}
  void BaseAddSingleString(int32_t, bool, std::string_view) override {}
  void BaseAddTimeStamp(int32_t, bool, int32_t) override {}
  void SetSessionSyncTime(int32_t, bool, std::string_view) override {}
  void BaseAddWarning(int32_t, bool, std::string_view) override {}
};

// Frequencies in Hz around 10 MHz, a few parts in 1e9.
std::vector<std::vector<double>> Values() {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> noise(0.0, 0.005);
  std::vector<std::vector<double>> v(kLines, std::vector<double>(kChannels));
  for (auto& line : v)
    for (auto& x : line) x = 10e6 + noise(rng);
  return v;
}

std::vector<std::string> Lines(const std::vector<std::vector<double>>& values) {
  std::vector<std::string> lines;
  for (const auto& line : values) {
    std::string s = "2900";  // frequency mode, 1 s
    for (double hz : line) s += fmt::format(";{:>26.12f}", hz / 1000.0);
    lines.push_back(std::move(s));
  }
  return lines;
}

// The main debug log as the program sets it up before its first file.
int32_t DebugLoggerWithHistory() {
  static const int32_t id = [] {
    DebugConf = std::make_unique<TDebugConf>();
    DebugConf->ReadCategories();
    DebugConf->SetLoggerId(NewLogger());
    LogSetHistory(DebugConf->LoggerId(), true);
    return DebugConf->LoggerId();
  }();
  return id;
}

void ReportPath(benchmark::State& state, int32_t logId) {
  const auto values = Values();
  const auto lines = Lines(values);
  TNullSampler sampler;
  TClockAlarmDefs alarms;
  for (int c = 1; c <= kChannels; ++c) {
    auto& item = alarms.GetItem(c);
    item.Channel = c;
    item.Freq = 10e6;
    item.Eps = 1.0;
    item.Alarm = true;
    item.RefAlarm = c <= 2;
  }
  alarms.ResetState();
  auto store = std::make_unique<TQMB_DataManagement>(logId, 0, false);
  store->SetMultiSampler(&sampler);
  store->SetClockAlarms(&alarms);
  store->SetAddLogStrings(true);
  for (int c = 1; c <= kChannels; ++c) store->SetNom_Frequ(c, 10e6);
  store->SetLinCombFactor(1.0, 1, 1);
  store->SetLinCombFactor(-1.0, 1, 2);
  int64_t ms = 0;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->ExtractData(lines[i], ms += 1000));
    i = (i + 1) % lines.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void FullReportPath(benchmark::State& state) { ReportPath(state, DebugLoggerWithHistory()); }
BENCHMARK(FullReportPath);

void FullReportPathNoDebug(benchmark::State& state) {
  std::unique_ptr<TDebugConf> conf = std::move(DebugConf);
  ReportPath(state, -1);
  DebugConf = std::move(conf);
}
BENCHMARK(FullReportPathNoDebug);

void FormatBaseline(benchmark::State& state) {
  const auto values = Values();
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    out.clear();
    for (double hz : values[i]) AppendFixedField(out, hz, 11, 22, '.');
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) % values.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FormatBaseline);

}  // namespace
