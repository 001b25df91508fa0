// Binary report frame: parse and check, report form, log text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "base/report_frame.h"

namespace {

using namespace qmx;

// Builds a 16-byte header followed by count doubles, which makes 24 bytes for one value and 208
// for 24.
std::string MakeFrame(uint8_t type, uint8_t count) {
  std::string f = "QMB2";
  f += static_cast<char>(type);
  f += static_cast<char>(count);
  // The explicit length is needed because of the zero bytes inside; without it the string would
  // end after four bytes.
  f += std::string("\x0C\x30\xF4\x01\x00\x00\x45\x23\x31", 9);
  f += '\0';  // checksum, set below
  for (int i = 0; i < count; ++i) {
    const double v = 1.0e-9 * (i + 1);
    char b[8];
    std::memcpy(b, &v, 8);
    f.append(b, 8);
  }
  uint8_t sum = 0;
  for (char c : f) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  // Byte 15 was still zero while summing, so storing the negated sum brings the total of all bytes
  // to 0 modulo 256: a sum of 0x5A stores 0xA6.
  f[15] = static_cast<char>(static_cast<uint8_t>(-sum));
  return f;
}

void BM_FrameParseAndReport(benchmark::State& state) {
  const std::string bytes = MakeFrame(0x69, static_cast<uint8_t>(state.range(0)));
  TTransmitReport frame;
  for (auto _ : state) {
    // The sum is checked only if the frame could be read; an empty text from the check counts as a
    // pass.
    bool ok = ReadFrameFromString(frame, bytes, false) && CheckFrameSum(frame).empty();
    std::string report = FrameToReportString(frame);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(report.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FrameParseAndReport)->Arg(1)->Arg(24);

void BM_FrameValuesText(benchmark::State& state) {
  const std::string bytes = MakeFrame(0x69, static_cast<uint8_t>(state.range(0)));
  TTransmitReport frame;
  // Parsed once outside the loop, so that only the text conversion is timed.
  ReadFrameFromString(frame, bytes, false);
  for (auto _ : state) {
    std::string text = FrameValuesText(frame);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_FrameValuesText)->Arg(1)->Arg(24);

}  // namespace
