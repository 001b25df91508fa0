// Decoding of 24-channel binary measurement reports into report lines.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "protocol/decoder_state.h"
#include "protocol/report_decoder.h"

namespace qmx {
namespace {

// A source whose operations do nothing; lines written to the report data
// file are only counted.
class TBenchSource : public TDecoderSource {
 public:
  // Handed out by reference, so whatever the decoder keeps here carries over from one report to
  // the next within a run.
  TDecoderState State;
  std::string Name = "TSourceItem[1]";
  // Tells the decoder which kind of device sent the bytes; it has to match the generator that
  // built the reports.
  bool Esp = false;
  size_t Written = 0;

  TDecoderState& DecoderState() override { return State; }
  const std::string& SourceName() const override { return Name; }
  char GetDecimalSeparator() const override { return '.'; }
  int32_t CalibFactorFloatToInt() const override { return 1000; }
  uint8_t RequestedUserID() const override { return 255; }
  bool ReportLogActive() const override { return false; }
  std::string ApiVersionText() const override { return "20.0.0 23-09-06"; }
  bool IsEspDevice() const override { return Esp; }
  int32_t GetReceivedSec() const override { return 0; }
  void SetReceivedSec(int32_t) override {}
  bool DeviceIsHMVonly() const override { return false; }
  std::string Check7902Report(const std::string&) override { return {}; }
  void ResetChecks() override { State.ResetCheckCounters(); }
  std::string CheckDataPerSecondCounter() override { return {}; }
  void WriteReportData(std::string_view line) override { Written += line.size(); }
  void SetIsHMVonly(bool) override {}
  void SetReferenceClockError(bool) override {}
  void ReSync() override {}
  void DecoderLog(std::string_view) override {}
  void DecoderLogError(std::string_view) override {}
};

// Coldfire reports of 24 seven-byte values with rising phases.
std::vector<std::string> ColdfireReports(uint16_t code, int count) {
  std::mt19937_64 rng(42);
  std::vector<std::string> reports;
  uint64_t base[24];
  // The start values leave room below the mask applied to m: 255 steps of 1000003 add only about
  // 2.55e8, so the phases of 256 reports rise without wrapping.
  for (uint64_t& b : base) b = (rng() >> 14) & 0x3FFFFFFFFFFFull;
  for (int r = 0; r < count; ++r) {
    std::string s;
    // The code goes out high byte first, so 0x2900 becomes 0x29 0x00. With 24 values of seven
    // bytes a report is 2 + 168 = 170 bytes long.
    s += char(code >> 8);
    s += char(code & 0xFF);
    for (int ch = 0; ch < 24; ++ch) {
      const uint64_t m = (base[ch] + uint64_t(r) * 1000003ull) & 0xFFFFFFFFFFFFFull;
      // The upper four bits hold the 8 and the lower four the top of m; the loop below appends the
      // remaining 48 bits, high byte first.
      s += char(0x80 | (m >> 48));  // exponent 8
      for (int i = 5; i >= 0; --i) s += char(m >> (8 * i));
    }
    reports.push_back(std::move(s));
  }
  return reports;
}

// ESP reports of 24 doubles.
std::vector<std::string> EspReports(uint16_t code, int count) {
  std::vector<std::string> reports;
  for (int r = 0; r < count; ++r) {
    std::string s;
    s += char(code >> 8);
    s += char(code & 0xFF);
    for (int ch = 0; ch < 24; ++ch) {
      // Channel and report number both enter the value, so the numbers differ across a line and
      // between lines: ch = 2, r = 10 gives 2001.23456809.
      const double v = 1000.0 * ch + 0.123456789 * r + 1e-7 * ch;
      const uint64_t bits = std::bit_cast<uint64_t>(v);
      // Shifting the bit pattern puts the low byte first on any host, the reverse of the order
      // used for the code above. A report is 2 + 24 * 8 = 194 bytes long.
      for (int i = 0; i < 8; ++i) s += char(bits >> (8 * i));
    }
    reports.push_back(std::move(s));
  }
  return reports;
}

// Cycles through the prepared reports, so that only decoding is timed. The list must not be empty,
// since the first pass reads reports[0] unchecked.
void Run(benchmark::State& state, const std::vector<std::string>& reports, bool esp) {
  TBenchSource source;
  source.Esp = esp;
  size_t i = 0;
  for (auto _ : state) {
    std::string line = ProcessBinReport(source, reports[i]);
    benchmark::DoNotOptimize(line);
    // After the last report the values jump back to those of the first, while the source keeps its
    // decoder state.
    if (++i == reports.size()) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["reports/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ColdfirePhase24(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count; the reports are then built just once.
  static const auto reports = ColdfireReports(0x0900, 256);
  Run(state, reports, false);
}
BENCHMARK(BM_ColdfirePhase24);

void BM_ColdfirePhaseAvg24(benchmark::State& state) {
  static const auto reports = ColdfireReports(0x1900, 256);
  Run(state, reports, false);
}
BENCHMARK(BM_ColdfirePhaseAvg24);

void BM_ColdfireFrequency24(benchmark::State& state) {
  static const auto reports = ColdfireReports(0x2900, 256);
  Run(state, reports, false);
}
BENCHMARK(BM_ColdfireFrequency24);

void BM_ColdfirePhaseDiffAvg24(benchmark::State& state) {
  static const auto reports = ColdfireReports(0x5900, 256);
  Run(state, reports, false);
}
BENCHMARK(BM_ColdfirePhaseDiffAvg24);

void BM_ColdfireFrequencyAvg24(benchmark::State& state) {
  // Unlike the other codes used here, this one has a low byte other than zero, so its reports
  // begin with 0x36 0x02.
  static const auto reports = ColdfireReports(0x3602, 256);
  Run(state, reports, false);
}
BENCHMARK(BM_ColdfireFrequencyAvg24);

void BM_EspPhase24(benchmark::State& state) {
  // Same code as in BM_ColdfirePhase24; the difference lies in the eight-byte values and the flag
  // passed to Run.
  static const auto reports = EspReports(0x0900, 256);
  Run(state, reports, true);
}
BENCHMARK(BM_EspPhase24);

void BM_EspFrequency24(benchmark::State& state) {
  static const auto reports = EspReports(0x2900, 256);
  Run(state, reports, true);
}
BENCHMARK(BM_EspFrequency24);

}  // namespace
}  // namespace qmx
