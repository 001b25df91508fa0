// N simulated counters at 1 ms through the real report thread, counter
// sessions and multi-sampler, with one log definition over all of them
// (files in a temporary folder) and the default debug switches, for a fixed
// span of device time.
//
// Counters:
//   report_us     CPU of the report thread per report
//   simulator_us  CPU of the simulator threads per report
//   process_cores process CPU time over wall time
//   peak_lag_ms   largest lag of a session's device time behind the wall clock
//   log_lines_per_s data lines per second of the log file's own span (first
//                 to last data line's time column; 1000 when every 1 ms
//                 report is logged once)
//   log_lines_missing reports not logged: a first-phase step of several
//                 reports within a file, the time between one file's last line
//                 and the next file's first
//   log_lines_duplicated data lines whose first phase does not step
//   rss_mb_1min   resident memory one minute after the log definition was
//                 added (only for spans that long)
//   rss_mb_end    resident memory at the end of the span
//
// QMX_BENCH_SPAN_S sets the span of device time in seconds (default 4), e.g.
// QMX_BENCH_SPAN_S=330 for a 5.5 min soak; QMX_BENCH_FILE_MB the size at
// which the log goes on in a new file (default 256). QMX_BENCH_DEBUG_MB=50
// turns the main debug file and every source's debug file on, in a debug
// folder whose bound ("DebugFilesTotalMB") is that many MB, and adds
//   debug_peak_mb largest total of the debug folder, sampled every 20 ms
//   written_mb    bytes the process wrote over the span (debug files and log)
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/datetime.h"
#include "base/debug_conf.h"
#include "base/event_thread.h"
#include "base/logger.h"
#include "base/sync_list.h"
#include "logging/qmx_multi_sampler.h"
#include "logging/session_source.h"
#include "sessions/report_thread.h"
#include "sessions/sampler_intf.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"
#include "temp_dir.h"
#include "zt_session_access.h"

namespace {

using namespace qmx;
using Clock = std::chrono::steady_clock;

constexpr int64_t kDefaultSpanMs = 4000;

// The debug folder's bound in MB from QMX_BENCH_DEBUG_MB; 0: no debug files.
int64_t DebugFolderMb() {
  const char* env = std::getenv("QMX_BENCH_DEBUG_MB");
  return env != nullptr ? std::max<int64_t>(std::atoll(env), 0) : 0;
}

// Bytes of the files in a folder.
uint64_t FolderBytes(const std::filesystem::path& dir) {
  uint64_t sum = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    const uint64_t size = it->file_size(e2);
    if (!e2) sum += size;
  }
  return sum;
}

// Bytes this process handed to write calls so far (/proc/self/io).
uint64_t WrittenBytes() {
  std::ifstream f("/proc/self/io");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("wchar:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

int64_t DeviceSpanMs() {
  const char* env = std::getenv("QMX_BENCH_SPAN_S");
  const double s = env != nullptr ? std::strtod(env, nullptr) : 0;
  return s > 0 ? static_cast<int64_t>(s * 1000) : kDefaultSpanMs;
}

// Resident memory of this process in MB (VmRSS).
double RssMb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// Data lines of the log files: their count, the span of their time column,
// reports not logged (a phase step of several reports within a file, the
// time between one file's last line and the next file's first) and lines
// logged twice (no phase step).
struct TLogLineStats {
  struct TFile {
    int64_t FirstMs = INT64_MAX;
    int64_t LastMs = INT64_MIN;
  };
  uint64_t Lines = 0;
  uint64_t Missing = 0;
  uint64_t Duplicated = 0;
  std::vector<TFile> Files;

  // "YYMMDD HHMMSS.mmm S phase1 ...".
  void AddFile(std::istream& in) {
    TFile file;
    double lastPhase = 0;
    double step = 0;
    uint64_t fileLines = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      int yy = 0, mo = 0, dd = 0, hh = 0, mi = 0, ss = 0, ms = 0, status = 0;
      double phase = 0;
      if (std::sscanf(line.c_str(), "%2d%2d%2d %2d%2d%2d.%3d %d %lf", &yy, &mo, &dd, &hh, &mi, &ss, &ms, &status,
                      &phase) != 9)
        continue;
      ++Lines;
      const int64_t t = ((DaysFromCivil(2000 + yy, mo, dd) * 24 + hh) * 60 + mi) * 60'000 + ss * 1000 + ms;
      file.FirstMs = std::min(file.FirstMs, t);
      file.LastMs = std::max(file.LastMs, t);
      if (fileLines == 1) step = phase - lastPhase;
      if (fileLines > 1 && step > 0) {
        const int64_t reports = std::llround((phase - lastPhase) / step);
        if (reports > 1) Missing += static_cast<uint64_t>(reports - 1);
        if (reports < 1) ++Duplicated;
      }
      lastPhase = phase;
      ++fileLines;
    }
    if (fileLines > 0) Files.push_back(file);
  }

  // After the last file.
  void Finish() {
    std::sort(Files.begin(), Files.end(), [](const TFile& a, const TFile& b) { return a.FirstMs < b.FirstMs; });
    for (size_t i = 1; i < Files.size(); ++i)
      Missing += static_cast<uint64_t>(std::max<int64_t>(Files[i].FirstMs - Files[i - 1].LastMs - 1, 0));
  }

  double LinesPerSecond() const {
    if (Files.empty() || Files.back().LastMs <= Files.front().FirstMs) return 0;
    return double(Lines - 1) * 1000.0 / double(Files.back().LastMs - Files.front().FirstMs);
  }
};

// CPU time of one thread of this process in ns (its scheduler account).
uint64_t ThreadCpuNs(const std::string& tid) {
  std::ifstream f("/proc/self/task/" + tid + "/schedstat");
  uint64_t ns = 0;
  f >> ns;
  return ns;
}

std::string ThreadName(const std::string& tid) {
  std::ifstream f("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

// CPU of all threads whose name starts with prefix.
uint64_t NamedThreadsCpuNs(const std::string& prefix) {
  uint64_t sum = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string tid = e.path().filename().string();
    if (ThreadName(tid).rfind(prefix, 0) == 0) sum += ThreadCpuNs(tid);
  }
  return sum;
}

double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

using Access = TZTSessionTestAccess;

int64_t SessionDeviceMs(TZTSessionItem& s) {
  std::lock_guard lock(s.StateLock());
  return Access::DeviceMs(s);
}

void SourcesAt1ms(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int64_t spanMs = DeviceSpanMs();
  const auto wallCap = std::chrono::milliseconds(spanMs) + std::chrono::seconds(120);
  test::TTempDir tmp;
  const std::filesystem::path dir = tmp.Dir();

  // The default debug switches; the main debug log keeps its history (no file).
  DebugConf = std::make_unique<TDebugConf>();
  DebugConf->ReadCategories();
  DebugConf->SetLoggerId(NewLogger());
  LogSetHistory(DebugConf->LoggerId(), true);
  const int64_t debugMb = DebugFolderMb();
  test::TTempDir debugTmp;
  const std::filesystem::path debugDir = debugTmp.Dir();
  if (debugMb > 0) {
    LogSetTotalLimit(uint64_t(debugMb) << 20);
    LogSetMode(DebugConf->LoggerId(), logCreateNew, 0);
    LogSetFileName(DebugConf->LoggerId(), (debugDir / "qmx.txt").string());
  }

  for (auto _ : state) {
    Multi_Finalize();
    TZT_Event event;
    Multi_SetReceiveEvent(&event, false);
    CreateSyncList();
    {
      TQMX_MultiSampler sampler(-1, {});
      sampler.SetDefaultFolder(dir.string());
      TSessionRegistry registry;
      std::vector<std::shared_ptr<TZTSessionItem>> sessions;
      std::vector<std::unique_ptr<TSessionSamplerSource>> sources;
      std::vector<TSamplerSource*> list;
      for (int i = 0; i < n; ++i) {
        // As the program creates them: the sources' lines go to the main debug log.
        auto s = std::make_shared<TZTSessionItem>(DebugConf->LoggerId(), i, nullptr, TMessageCallback{});
        s->SetOpenParams("DemoData", ctUSB, 0x00FF00, "");
        Access::DemoRate(*s) = 0;  // 1 ms
        registry.SetSession(i, s);
        sources.push_back(std::make_unique<TSessionSamplerSource>(*s));
        list.push_back(sources.back().get());
        sessions.push_back(std::move(s));
      }
      sampler.BaseUpdateSessionList(list);
      for (auto& s : sessions) {
        if (debugMb > 0) s->SetDebugPath(debugDir.string() + "/");
        if (!s->OpenDevice().empty()) state.SkipWithError("open failed");
        s->DebugFlags(true, true);
        if (debugMb > 0 && !s->Debug(true).empty()) state.SkipWithError("debug file failed");
      }

      std::atomic<pid_t> reportTid{0};
      TQMX_ReportThread thread(registry, &event, TMessageCallback{});
      thread.SetCycleHook([&] { reportTid.store(::gettid()); });

      // Settled: every session reports at 1 ms.
      const auto settleEnd = Clock::now() + std::chrono::seconds(30);
      auto settled = [&] {
        for (auto& s : sessions) {
          std::lock_guard lock(s->StateLock());
          if (s->IntervalMs != 1 || Access::DeviceMs(*s) < 1000) return false;
        }
        return true;
      };
      while (!settled() && Clock::now() < settleEnd) {
        while (TakeSync()) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!settled() || reportTid.load() == 0) {
        state.SkipWithError("sessions did not settle");
        break;
      }

      // The log definition over all sources, from the settled state on.
      std::array<TEnableSet, kEnableSets> sets{};
      for (size_t j = 0; j < 4; ++j) sets[0][j] = true;
      TLogDefinition def(TSimpleLogDefinition(0, 0x0003, false, scStandard, sets));
      for (int i = 1; i < n; ++i) def.AddSimple(TSimpleLogDefinition(i, 0x0003, false, scStandard, sets));
      def.FileName = (dir / "AllSources.txt").string();
      def.DifferentDevices = true;  // each simulator is a device of its own, as the dialog finds
      def.AddHeader = true;
      def.Enabled = true;
      const char* fileMb = std::getenv("QMX_BENCH_FILE_MB");
      def.FileSize = (fileMb != nullptr && std::atoll(fileMb) > 0 ? std::atoll(fileMb) : 256) << 20;
      sampler.BaseAddDefinition(def);
      const std::string rt = std::to_string(reportTid.load());
      const uint64_t rt0 = ThreadCpuNs(rt);
      const uint64_t sim0 = NamedThreadsCpuNs("qmx-simul");
      const double cpu0 = ProcessCpuSeconds();
      const auto wall0 = Clock::now();
      std::vector<int64_t> ms0;
      for (auto& s : sessions) ms0.push_back(SessionDeviceMs(*s));

      int64_t peakLag = 0;
      int64_t minSpan = 0;
      double rss1min = -1;
      uint64_t debugPeak = 0;
      const uint64_t written0 = WrittenBytes();
      while (Clock::now() - wall0 < wallCap) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (debugMb > 0) debugPeak = std::max(debugPeak, FolderBytes(debugDir));
        while (TakeSync()) {
        }
        const int64_t wallMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - wall0).count();
        minSpan = INT64_MAX;
        for (size_t i = 0; i < sessions.size(); ++i) {
          const int64_t span = SessionDeviceMs(*sessions[i]) - ms0[i];
          minSpan = std::min(minSpan, span);
          peakLag = std::max(peakLag, wallMs - span);
        }
        if (rss1min < 0 && wallMs >= 60'000) rss1min = RssMb();
        if (minSpan >= spanMs) break;
      }
      const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
      const double reports = double(n) * double(std::max<int64_t>(minSpan, 1));
      state.counters["report_us"] = double(ThreadCpuNs(rt) - rt0) / 1e3 / reports;
      state.counters["simulator_us"] = double(NamedThreadsCpuNs("qmx-simul") - sim0) / 1e3 / reports;
      state.counters["process_cores"] = (ProcessCpuSeconds() - cpu0) / wall;
      state.counters["peak_lag_ms"] = double(peakLag);
      if (rss1min >= 0) state.counters["rss_mb_1min"] = rss1min;
      state.counters["rss_mb_end"] = RssMb();
      if (debugMb > 0) {
        state.counters["debug_peak_mb"] = double(debugPeak) / double(1 << 20);
        state.counters["written_mb"] = double(WrittenBytes() - written0) / double(1 << 20);
      }
      state.SetIterationTime(wall);
      if (std::getenv("QMX_BENCH_KEEP") != nullptr) {
        // The last debug lines of the running sources, as an exception log would show them.
        LogSetExceptionFolder(DebugConf->LoggerId(), dir.string());
        LogException(DebugConf->LoggerId(), "SourcesAt1ms: debug history kept", "none", "");
      }

      thread.Terminate();
      for (auto& s : sessions) s->CloseDevice(true);
      registry.Clear();
    }
    // The sampler has closed its file.
    TLogLineStats stats;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::ifstream f(e.path(), std::ios::binary);
      stats.AddFile(f);
      if (std::getenv("QMX_BENCH_KEEP") == nullptr) std::filesystem::remove(e.path());
    }
    stats.Finish();
    state.counters["log_lines_per_s"] = stats.LinesPerSecond();
    state.counters["log_lines_missing"] = double(stats.Missing);
    state.counters["log_lines_duplicated"] = double(stats.Duplicated);
    Multi_Finalize();
    Multi_SetReceiveEvent(nullptr, false);
    FreeSyncList();
  }
  // QMX_BENCH_KEEP=1 keeps the log files and the debug history for a look.
  if (std::getenv("QMX_BENCH_KEEP") != nullptr) tmp.Keep();
}
BENCHMARK(SourcesAt1ms)->Arg(1)->Arg(4)->Arg(16)->Arg(26)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
