// One debug line into a logger that keeps only its history (the main debug
// log with the default switches), in the forms call sites use.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "base/logger.h"

namespace {

using namespace qmx;

int32_t HistoryLogger() {
  static const int32_t id = [] {
    const int32_t l = NewLogger();
    LogSetHistory(l, true);
    return l;
  }();
  return id;
}

const std::string kName = "TQMB_DataManagement[3/False]";
const std::string kSyncTime = "261215 053204.120";

// The line joined by the caller first: Name + ".Event " + text.
void HistoryJoined(benchmark::State& state) {
  const int32_t id = HistoryLogger();
  for (auto _ : state) LogLine(id, kName + ".AddSamplerStrings FSyncTime=" + kSyncTime);
}
BENCHMARK(HistoryJoined);

void HistoryParts(benchmark::State& state) {
  const int32_t id = HistoryLogger();
  for (auto _ : state) LogLineParts(id, {kName, ".AddSamplerStrings FSyncTime=", kSyncTime});
}
BENCHMARK(HistoryParts);

// fmt::format by the caller, then the string handed over.
void HistoryFormatted(benchmark::State& state) {
  const int32_t id = HistoryLogger();
  int64_t ms = 1000;
  for (auto _ : state) LogLine(id, fmt::format("{}.ExtractData DeviceMs={} Sync={}, SyncTime={}", kName, ++ms, 7, kSyncTime));
}
BENCHMARK(HistoryFormatted);

void HistoryFormat(benchmark::State& state) {
  const int32_t id = HistoryLogger();
  int64_t ms = 1000;
  for (auto _ : state) LogLineFormat(id, "{}.ExtractData DeviceMs={} Sync={}, SyncTime={}", kName, ++ms, 7, kSyncTime);
}
BENCHMARK(HistoryFormat);

}  // namespace
