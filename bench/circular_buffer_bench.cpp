// Byte ring throughput: one writer thread, one reader thread, writes and
// reads of the same size.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "base/circular_buffer.h"
#include "base/event_thread.h"

namespace {

using qmx::TCircularBuffer;
using qmx::TZT_Event;

void BM_RingWriterReader(benchmark::State& state) {
  const auto chunk = static_cast<uint32_t>(state.range(0));
  constexpr uint64_t kVolume = 64ull << 20;
  // The division drops a remainder for 208-byte chunks: 67108864 / 208 gives 322638 writes, 160
  // bytes short of kVolume. The byte count below therefore uses writes * chunk.
  const uint64_t writes = kVolume / chunk;
  const std::string data(chunk, 'x');
  TZT_Event event;
  auto ring = std::make_unique<TCircularBuffer>(-1, &event, true);
  std::string s;
  for (auto _ : state) {
    std::thread writer([&] {
      for (uint64_t i = 0; i < writes; ++i)
        while (!ring->WriteAnsiString(data, 1, chunk)) std::this_thread::yield();
    });
    // i advances only after a non-empty read, so the loop ends after as many of those as there
    // were writes. This needs each such read to return one whole chunk.
    for (uint64_t i = 0; i < writes;) {
      ring->ReadAnsiString(s, chunk);
      if (s.empty()) {
        // The wait is bounded and its result ignored, so a missed signal only delays the next
        // read.
        event.WaitFor(100);
        continue;
      }
      ++i;
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * writes * chunk));
  state.counters["writes/s"] = benchmark::Counter(static_cast<double>(state.iterations() * writes),
                                                  benchmark::Counter::kIsRate);
}
// Wall time is used because the CPU time of the benchmark's own thread would leave out the writer
// thread.
BENCHMARK(BM_RingWriterReader)->Arg(4096)->Arg(208)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same in one thread: the cost of a write plus a read without contention.
void BM_RingWriteRead(benchmark::State& state) {
  const auto chunk = static_cast<uint32_t>(state.range(0));
  const std::string data(chunk, 'x');
  auto ring = std::make_unique<TCircularBuffer>(-1, nullptr, true);
  std::string s;
  for (auto _ : state) {
    // Reading back the same amount in each pass keeps the ring from filling up.
    ring->WriteAnsiString(data, 1, chunk);
    ring->ReadAnsiString(s, chunk);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}
BENCHMARK(BM_RingWriteRead)->Arg(4096)->Arg(208);

}  // namespace
