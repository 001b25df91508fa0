// Fan-out of the local TCP data server: one feeding thread, eight data
// clients on loopback, one of which never reads.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/socket.h"
#include "dataserver/tcp_server.h"
#include "temp_dir.h"

namespace qmx {
namespace {

constexpr int kClients = 8;
constexpr int kWait = 10000;

std::string ReportLine(int64_t i) {
  return fmt::format("0000;{};{:.9f};{:.9f};{:.9f};{:.9f};0;0", i, 1e-9 * static_cast<double>(i), 0.25, 0.5, 0.75);
}

// A data endpoint; reading ones count the lines they receive on a thread.
class Receiver {
 public:
  explicit Receiver(bool reads) : reads_(reads) { listener_.Listen("127.0.0.1", 0); }
  ~Receiver() {
    if (stream_) stream_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t Port() const { return listener_.Port(); }
  bool Accept() {
    if (listener_.Accept(stream_, kWait) != IoStatus::Ok) return false;
    if (reads_) {
      thread_ = std::thread([this] {
        std::string chunk;
        for (;;) {
          chunk.clear();
          if (stream_->ReadSome(chunk, 1 << 16, kWaitForever) != IoStatus::Ok) break;
          int64_t n = 0;
          for (char c : chunk) n += c == '\n';
          lines_.fetch_add(n, std::memory_order_relaxed);
        }
      });
    }
    return true;
  }
  int64_t Lines() const { return lines_.load(std::memory_order_relaxed); }
  bool Reads() const { return reads_; }

 private:
  bool reads_;
  TcpListener listener_;
  std::unique_ptr<TcpStream> stream_;
  std::thread thread_;
  std::atomic<int64_t> lines_{0};
};

struct FanOut {
  test::TTempDir dir;
  std::string root = dir.Path();
  std::unique_ptr<TZT_TcpServer> server;
  std::vector<std::unique_ptr<Receiver>> receivers;

  FanOut() {
    server = std::make_unique<TZT_TcpServer>(-1, "127.0.0.1", root);
    if (!server->StartServer(0)) std::abort();
    for (int i = 0; i < kClients; ++i) {
      auto r = std::make_unique<Receiver>(i != kClients - 1);
      TcpStream req;
      req.Connect(0x7F000001, server->Port(), kWait);
      req.WriteAll(fmt::format("CONNECT 127.0.0.1:{}\r\n", r->Port()));
      std::string answer;
      if (req.ReadLine(answer, 1000, kWait) != IoStatus::Ok || answer != "OK" || !r->Accept()) std::abort();
      receivers.push_back(std::move(r));
    }
  }
  ~FanOut() {
    server.reset();
    receivers.clear();
  }
  int64_t SlowestReader() const {
    int64_t m = INT64_MAX;
    for (const auto& r : receivers) {
      if (r->Reads()) m = std::min(m, r->Lines());
    }
    return m;
  }
  // Waits until every reading client has all lines (the authentication line included).
  bool WaitAll(int64_t lines) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (SlowestReader() < lines) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

// Cost of one TakeDllData for the feeder, per client. The readers catch up
// between batches (outside the timing), so no reading client is ever dropped.
void BM_FeedCostPerClient(benchmark::State& state) {
  FanOut f;
  const int batch = 1000;
  std::vector<std::string> lines;
  for (int i = 0; i < batch; ++i) lines.push_back(ReportLine(i));
  int64_t fed = 0;
  int64_t clientsSum = 0, batches = 0;
  for (auto _ : state) {
    clientsSum += static_cast<int64_t>(f.server->ClientCount());
    ++batches;
    for (const auto& l : lines) f.server->TakeDllData(l);
    fed += batch;
    state.PauseTiming();
    if (!f.WaitAll(fed + 1)) state.SkipWithError("readers fell behind");
    state.ResumeTiming();
  }
  const double clients = batches ? static_cast<double>(clientsSum) / static_cast<double>(batches) : kClients;
  state.SetItemsProcessed(fed);
  state.counters["clients"] = clients;
  state.counters["ns_per_line_per_client"] = benchmark::Counter(
      static_cast<double>(fed) * clients * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FeedCostPerClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Lines per second that reach each reading client while one client stalls:
// the feeder pushes as fast as it can, but never runs more than a window
// ahead of the slowest reader.
void BM_DeliveryRatePerReader(benchmark::State& state) {
  const int64_t total = 200'000;
  const int64_t window = 20'000;
  for (auto _ : state) {
    state.PauseTiming();
    auto f = std::make_unique<FanOut>();
    std::vector<std::string> lines;
    for (int64_t i = 0; i < 1000; ++i) lines.push_back(ReportLine(i));
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < total; ++i) {
      while (i + 1 - f->SlowestReader() > window) std::this_thread::yield();
      f->server->TakeDllData(lines[static_cast<size_t>(i % 1000)]);
    }
    if (!f->WaitAll(total + 1)) state.SkipWithError("readers fell behind");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["lines_per_s_per_reader"] = static_cast<double>(total) / secs;
    state.counters["clients_left"] = static_cast<double>(f->server->ClientCount());
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DeliveryRatePerReader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace qmx
