// Resident memory while log files cannot be written: 26 counters at 1 ms
// (13 devices of two counters, one definition per device, aligned on the
// devices' time stamps; or one definition per counter), 5 s of normal
// writing, then 120 s in which every write fails with ENOSPC, or hangs,
// then 5 s with space again. The clocks are simulated, so the run takes
// seconds (a hanging write holds the writer thread until the end).
// Counters: resident memory before, after 60 s and at the end of the
// failure, strings held by the rings and bytes queued for the writer at the
// end, files made during it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <vector>

#include "bench_sampler.h"
#include "temp_dir.h"

namespace {

using namespace qmx;
using namespace qmx::bench;

// Real files whose writes fail with ENOSPC while Full is set, or wait
// while Hung is set.
class TFullDiskIO : public TLogFileIO {
 public:
  int Create(const std::string& name) override {
    const int fd = PosixLogFileIO().Create(name);
    if (Full && fd >= 0) ++Creates;
    return fd;
  }
  int OpenAppend(const std::string& name) override { return PosixLogFileIO().OpenAppend(name); }
  ssize_t Write(int fd, const void* data, size_t size) override {
    {
      std::unique_lock lock(lock_);
      hung_.wait(lock, [&] { return !Hung; });
    }
    if (Full) {
      errno = ENOSPC;
      return -1;
    }
    return PosixLogFileIO().Write(fd, data, size);
  }
  int Truncate(int fd, int64_t size) override { return PosixLogFileIO().Truncate(fd, size); }
  int Close(int fd) override { return PosixLogFileIO().Close(fd); }
  int Remove(const std::string& name) override { return PosixLogFileIO().Remove(name); }
  int LinkCount(int fd) override { return PosixLogFileIO().LinkCount(fd); }
  int MakeFolder(const std::string& folder) override { return PosixLogFileIO().MakeFolder(folder); }
  void SetHung(bool on) {
    std::lock_guard lock(lock_);
    Hung = on;
    hung_.notify_all();
  }
  std::atomic<bool> Full{false};
  std::atomic<int64_t> Creates{0};

 private:
  std::mutex lock_;
  std::condition_variable hung_;
  bool Hung = false;
};

double ResidentMiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void Run(benchmark::State& state, bool pairs, bool hang = false) {
  constexpr int32_t kSources = 26;
  const test::TTempDir tmp;
  const std::filesystem::path dir = tmp.Dir();
  for (auto _ : state) {
    TFullDiskIO io;
    std::atomic<TTicks> ticks{0};
    TQMX_MultiSampler sampler(-1, {});
    sampler.SetDefaultFolder(dir.string());
    sampler.SetFileIO(&io);
    sampler.SetTicks([&] { return ticks.load(); });
    const auto sources = AddBenchSources(sampler, kSources, [&](int32_t i) { return pairs ? 100 + i / 2 : 100 + i; });
    std::array<TEnableSet, kEnableSets> sets{};
    for (size_t j = 0; j < 4; ++j) sets[0][j] = true;
    for (int32_t d = 0; d < (pairs ? kSources / 2 : kSources); ++d) {
      TLogDefinition def(TSimpleLogDefinition(pairs ? 2 * d : d, 0x0003, false, scStandard, sets));
      if (pairs) def.AddSimple(TSimpleLogDefinition(2 * d + 1, 0x0002, false, scStandard, sets));
      def.FileName = (dir / fmt::format("Full{}.txt", d)).string();
      def.AddHeader = true;
      def.Enabled = true;
      sampler.BaseAddDefinition(def);
    }
    const std::vector<TMultiSamplerStrings> reports = BenchReports();
    int32_t stamp = 0;
    auto run = [&](int64_t ms) {
      for (int64_t k = 0; k < ms; ++k, ++ticks) {
        if (ticks % 1000 == 0) {
          ++stamp;
          for (int32_t i = 0; i < kSources; ++i) sampler.BaseAddTimeStamp(i, false, stamp);
        }
        const auto& r = reports[static_cast<size_t>(ticks.load() % 64)];
        for (int32_t i = 0; i < kSources; ++i) sampler.BaseAddStrings(i, false, r);
      }
    };
    run(5'000);
    sampler.Flush();
    const double before = ResidentMiB();
    if (hang) {
      io.SetHung(true);
    } else {
      io.Full = true;
    }
    run(60'000);
    const double middle = ResidentMiB();
    run(60'000);
    const double after = ResidentMiB();
    int64_t held = 0;
    for (int32_t i = 0; i < kSources; ++i) held += sampler.FindSession(i, false)->GetStrings(scStandard)->Count();
    const int64_t creates = io.Creates;
    const int64_t queued = sampler.Writer().QueuedBytes();
    io.Full = false;
    io.SetHung(false);
    run(5'000);
    sampler.Flush();
    state.counters["rss_start_MiB"] = before;
    state.counters["rss_60s_MiB"] = middle;
    state.counters["rss_end_MiB"] = after;
    state.counters["strings_held"] = static_cast<double>(held);
    state.counters["tries"] = static_cast<double>(creates);
    state.counters["queued_MB"] = static_cast<double>(queued) / 1e6;
    state.counters["bound_MB"] = static_cast<double>(sampler.Writer().QueueBytes()) / 1e6;
  }
}

void BM_FullDisk_26Sources_13AlignedPairs(benchmark::State& state) { Run(state, true); }
void BM_FullDisk_26Sources_OneDefinitionEach(benchmark::State& state) { Run(state, false); }
void BM_HangingDisk_26Sources_OneDefinitionEach(benchmark::State& state) { Run(state, false, true); }
BENCHMARK(BM_FullDisk_26Sources_13AlignedPairs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullDisk_26Sources_OneDefinitionEach)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HangingDisk_26Sources_OneDefinitionEach)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
