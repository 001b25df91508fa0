// Receive buffer overflows whose report gives no count, on the real road:
// three simulators (paced by the test, the count of their overflow reports
// switched off) -> report thread -> counter sessions -> stores ->
// TQMX_MultiSampler writing one log definition. The report thread is held
// until every receive buffer overflowed, several times. The sessions count
// each loss from the device time of the next time stamp; a source whose
// stamps do not come loses an unknown number: its file is cut and the next
// one does not wait for its stamp. Every loss is a comment line, and the
// lines never lag more than a second of reports behind the newest.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <regex>
#include <sstream>

#include "paced_road.h"
#include "fake_source.h"
#include "logging/qmx_multi_sampler.h"
#include "logging/session_source.h"
#include "sources/source_devices.h"
#include "temp_dir.h"
#include "test_gate.h"
#include "transports/simul_device.h"
#include "zt_session_access.h"

namespace qmx::test {
namespace {

constexpr int kSources = 3;
constexpr double kCyclesPerReport = 10'000.0;  // channel 1's phase per report at 1 ms
// Cycles at 1 ms with all channels that overflow a 1 MiB receive buffer and
// leave about two thousand reports (two time stamps) behind the overflow.
constexpr uint32_t kOverflowCycles = 7'000;
// More for one source in the first round: a second overflow in one hold.
constexpr uint32_t kExtraCycles = 4'000;
constexpr int kRounds = 2;
// A second of reports at 1 ms and the stamp's own: the longest a loss may
// keep the lines waiting for its count.
constexpr int64_t kSecondOfReports = 1'002;

class TNotingSampler : public TQMX_MultiSampler {
 public:
  using TQMX_MultiSampler::TQMX_MultiSampler;
  void BaseAddStrings(int32_t index, bool copy, const TMultiSamplerStrings& strings) override {
    {
      std::lock_guard lock(mu_);
      if (index >= 0 && index < kSources && strings[0].size() > 1) newest_[size_t(index)] = strings[0].substr(1);
    }
    TQMX_MultiSampler::BaseAddStrings(index, copy, strings);
  }
  int64_t NewestReport(int index) {
    std::lock_guard lock(mu_);
    const std::string& s = newest_[size_t(index)];
    return s.empty() ? -1 : std::llround(std::stod(s) / kCyclesPerReport);
  }

 private:
  std::mutex mu_;
  std::array<std::string, kSources> newest_;
};

struct TLine {
  double Time = 0;
  std::array<int64_t, kSources> Report{};  // -1: placeholders
};

struct TLoss {
  size_t LinesBefore = 0;  // over all files
  int64_t Count = -1;      // -1: not counted
};

struct TParsedLogs {
  std::vector<std::vector<std::string>> Headers;  // one per file
  std::vector<size_t> FileStarts;                 // index of each file's first line
  std::vector<TLine> Lines;
  std::array<std::vector<TLoss>, kSources> Losses;
  std::vector<std::string> Odd;
};

double SecondsOfDay(const std::string& l) {
  return std::stoi(l.substr(7, 2)) * 3600 + std::stoi(l.substr(9, 2)) * 60 + std::stod(l.substr(11, 6));
}

// The files of the folder in the order they were made (Name_YYMMDD_n.txt).
std::vector<std::string> LogFiles(const std::string& folder) {
  std::vector<std::string> names = FilesIn(folder);
  const auto number = [](const std::string& n) {
    const size_t dot = n.rfind('.');
    const size_t bar = n.rfind('_', dot);
    return std::stoi(n.substr(bar + 1, dot - bar - 1));
  };
  std::sort(names.begin(), names.end(), [&](const auto& a, const auto& b) { return number(a) < number(b); });
  for (auto& n : names) n = folder + n;
  return names;
}

// Complete lines only: the writer may be in the middle of one.
TParsedLogs ParseLogs(const std::vector<std::string>& files) {
  static const std::regex counted(
      R"(^(?:\d{6} \d{6}\.\d{3})?# # Source ([A-C]) (\d+) reports lost due to receive buffer overflow #$)");
  static const std::regex uncounted(
      R"(^(?:\d{6} \d{6}\.\d{3})?# # Source ([A-C]) One or more lines lost due to receive buffer overflow #$)");
  TParsedLogs r;
  for (const auto& path : files) {
    std::string text = ReadFile(path);
    const size_t end = text.rfind("\r\n");
    text.resize(end == std::string::npos ? 0 : end + 2);
    r.Headers.emplace_back();
    r.FileStarts.push_back(r.Lines.size());
    bool data = false;
    for (const auto& l : SplitCrLf(text)) {
      if (l.empty()) continue;
      std::smatch m;
      const bool comment = l.find("# # ") != std::string::npos;
      if (comment && std::regex_match(l, m, counted)) {
        r.Losses[size_t(m[1].str()[0] - 'A')].push_back({r.Lines.size(), std::stoll(m[2].str())});
      } else if (comment && std::regex_match(l, m, uncounted)) {
        r.Losses[size_t(m[1].str()[0] - 'A')].push_back({r.Lines.size(), -1});
      } else if (!data && l[0] == '#') {
        r.Headers.back().push_back(l);
      } else {
        data = true;
        TLine line;
        bool ok = l.size() > 17;
        try {
          std::istringstream in(ok ? l.substr(17) : std::string());
          line.Time = SecondsOfDay(l);
          for (int k = 0; k < kSources && ok; ++k) {
            std::string sync, phase;
            ok = static_cast<bool>(in >> sync >> phase);
            line.Report[size_t(k)] = phase.starts_with("-") ? -1 : std::llround(std::stod(phase) / kCyclesPerReport);
          }
          std::string rest;
          ok = ok && !(in >> rest);
        } catch (const std::exception&) {
          ok = false;
        }
        if (ok) {
          r.Lines.push_back(line);
        } else {
          r.Odd.push_back(l);
        }
      }
    }
  }
  return r;
}

class OverflowE2E : public TPacedRoadTest<kSources> {
 public:
  // The report thread ends (held or not) before the sampler goes.
  void StopThread() {
    {
      std::lock_guard lock(gatesMu_);
      for (auto& g : gates_) g->Open();
    }
    thread_.reset();
  }

 protected:
  void PrepareSimulator(TZT_SimulDevice& d) override { d.SetOverflowCount(false); }
  // Holds the report thread at its next cycle, lets every simulator make its
  // cycles (overflowing its buffer) and lets the thread read it all.
  ::testing::AssertionResult OverflowRound(const std::array<uint32_t, kSources>& cycles) {
    auto gate = std::make_shared<TGate>();
    {
      std::lock_guard lock(gatesMu_);
      gates_.push_back(gate);
    }
    thread_->SetCycleHook([gate, once = std::make_shared<std::atomic<bool>>(true)] {
      if (once->exchange(false)) gate->Pass();
    });
    if (!gate->AwaitWaiting(1)) return ::testing::AssertionFailure() << "the report thread is held";
    for (int k = 0; k < kSources; ++k) {
      TZT_SimulDevice* sim = sims_[size_t(k)].load();
      const uint64_t before = sim->Overflows();
      if (!sim->StepCycles(cycles[size_t(k)])) return ::testing::AssertionFailure() << "cycles of " << k;
      if (sim->Overflows() == before) return ::testing::AssertionFailure() << "no overflow of " << k;
    }
    gate->Open();
    if (!Produce(0)) return ::testing::AssertionFailure() << "the buffers are read";
    return ::testing::AssertionSuccess();
  }
  // Every loss message of a source (overflow reports only).
  std::vector<int64_t> LossMessages(int k) {
    std::lock_guard lock(messagesMu_);
    return lossMessages_[size_t(k)];
  }

  std::mutex gatesMu_;
  std::vector<std::shared_ptr<TGate>> gates_;
  std::mutex messagesMu_;
  std::array<std::vector<int64_t>, kSources> lossMessages_;

  // The sessions on the simulators at 1 ms with all channels, and one log
  // definition of channel 1's phase of each (time stamps of different
  // devices, with a header).
  struct TRoad {
    std::vector<std::shared_ptr<TZTSessionItem>> Sessions;
    std::vector<std::unique_ptr<TSessionSamplerSource>> Sources;
  };
  void Build(TRoad& road, TNotingSampler& sampler, const std::string& folder) {
    std::vector<TSamplerSource*> list;
    for (int i = 0; i < kSources; ++i) {
      auto s = std::make_shared<TZTSessionItem>(
          -1, i, nullptr, [this, i](int32_t, int32_t code, int32_t value, const std::string& text, int32_t, bool) {
            if (code != kMsgDataLoss || text.find("buffer overflow") == std::string::npos) return;
            std::lock_guard lock(messagesMu_);
            lossMessages_[size_t(i)].push_back(text.find("reports lost") == std::string::npos ? -1 : value);
          });
      ZtState::DemoRate(*s) = 0;      // 1 ms
      ZtState::DemoChannels(*s) = 0;  // all channels
      s->SetOpenParams("DemoData", ctUSB, 0x00FF00, fmt::format("Sim{}", i));
      road.Sources.push_back(std::make_unique<TSessionSamplerSource>(*s));
      list.push_back(road.Sources.back().get());
      registry_.SetSession(i, s);
      road.Sessions.push_back(std::move(s));
    }
    sampler.BaseUpdateSessionList(list);
    for (auto& s : road.Sessions) ASSERT_EQ(s->OpenDevice(), "");
    for (auto& s : sims_) ASSERT_NE(s.load(), nullptr);
    StartReportThread();
    ASSERT_TRUE(ProduceUntil([&] {
      for (auto& s : road.Sessions) {
        std::lock_guard lock(s->StateLock());
        if (s->IntervalMs != 1 || s->GetQmbStore()->GetChannelCount() != kSimulChannels) return false;
      }
      return true;
    }, 20)) << "1 ms gate, all channels";
    TLogDefinition def;
    for (int i = 0; i < kSources; ++i) {
      std::array<TEnableSet, kEnableSets> sets{};
      sets[0][0] = true;
      def.AddSimple(TSimpleLogDefinition(i, 0x0001, false, scStandard, sets));
    }
    def.FileName = folder + "Overflow.txt";
    def.AddHeader = true;
    def.DifferentDevices = true;
    def.Enabled = true;
    sampler.BaseAddDefinition(def);
    ASSERT_TRUE(ProduceUntil([&] {
      const auto files = LogFiles(folder);
      return !files.empty() && ParseLogs(files).Lines.size() >= 200;
    }, 250));
  }

  // The newest line is at most a second of reports behind every source's
  // newest report.
  ::testing::AssertionResult LinesKeepUp(TNotingSampler& sampler, const std::string& folder) {
    std::string why;
    const bool ok = WaitUntil([&] {
      // The newest file holds the newest lines.
      const auto files = LogFiles(folder);
      if (files.empty()) return false;
      const TParsedLogs logs = ParseLogs({files.back()});
      if (logs.Lines.empty()) return false;
      for (int k = 0; k < kSources; ++k) {
        int64_t last = -1;
        for (auto it = logs.Lines.rbegin(); it != logs.Lines.rend() && last < 0; ++it) last = it->Report[size_t(k)];
        const int64_t newest = sampler.NewestReport(k);
        if (newest - last > kSecondOfReports) {
          why = fmt::format("{}: line at report {}, newest {}", char('A' + k), last, newest);
          return false;
        }
      }
      return true;
    }, std::chrono::seconds(60));
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why;
  }
  // Every report made is read and in a line.
  ::testing::AssertionResult LastReportsInFile(TNotingSampler& sampler, const std::string& folder) {
    const bool ok = WaitUntil([&] {
      // The newest file holds the newest lines.
      const auto files = LogFiles(folder);
      if (files.empty()) return false;
      const TParsedLogs logs = ParseLogs({files.back()});
      if (logs.Lines.empty()) return false;
      for (int k = 0; k < kSources; ++k) {
        if (logs.Lines.back().Report[size_t(k)] != sampler.NewestReport(k)) return false;
      }
      return true;
    }, std::chrono::seconds(120));
    if (ok) return ::testing::AssertionSuccess();
    const TParsedLogs logs = ParseLogs(LogFiles(folder));
    auto f = ::testing::AssertionFailure() << logs.Lines.size() << " lines";
    for (int k = 0; k < kSources; ++k) {
      f << "; " << char('A' + k) << " last " << (logs.Lines.empty() ? -2 : logs.Lines.back().Report[size_t(k)])
        << " newest " << sampler.NewestReport(k);
    }
    return f;
  }
};

// The report numbers of source k run on over the lines [from, to): each
// placeholder stands for a report and follows a comment that counts it.
// Returns the placeholders.
int64_t CheckColumn(const TParsedLogs& logs, int k, size_t from, size_t to) {
  const auto x = size_t(k);
  int64_t prev = -1, placeholders = 0, run = 0;
  for (size_t i = from; i < to; ++i) {
    const int64_t r = logs.Lines[i].Report[x];
    if (r < 0) {
      int64_t countedBefore = 0;
      for (const auto& loss : logs.Losses[x]) {
        if (loss.LinesBefore <= i && loss.Count >= 0) countedBefore += loss.Count;
      }
      EXPECT_GE(prev, 0) << "line " << i << ": a placeholder before the first report";
      ++placeholders;
      ++run;
      EXPECT_LE(placeholders, countedBefore) << "line " << i << ": placeholders before their comment";
      if (placeholders > countedBefore) return placeholders;
      continue;
    }
    if (prev >= 0) {
      EXPECT_EQ(r, prev + run + 1) << "line " << i << ": every report in a line";
      if (r != prev + run + 1) return placeholders;
    }
    prev = r;
    run = 0;
  }
  EXPECT_EQ(run, 0) << "the last line has a report";
  return placeholders;
}

class OverflowCountedE2E : public OverflowE2E, public ::testing::WithParamInterface<bool> {};

// Every source counts its losses from its time stamps: one file, a counted
// comment for each overflow, a placeholder for each lost report, the
// sources in step.
TEST_P(OverflowCountedE2E, LossesAreCountedFromTheDeviceTimeAndTheFileStaysOpen) {
  const bool deviceTime = GetParam();
  Settings->SetLogTimeSourceQMB(deviceTime);
  TTempDir dir;
  TSamplerOptions options;
  options.LogTimeSourceQMB = deviceTime;
  TNotingSampler sampler(-1, nullptr, options);
  sampler.SetDefaultFolder(dir.Path());
  // However the test ends, the report thread ends before the sampler goes.
  struct TStop {
    OverflowE2E& t;
    ~TStop() { t.StopThread(); }
  } stop{*this};
  TRoad road;
  ASSERT_NO_FATAL_FAILURE(Build(road, sampler, dir.Path()));

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // The first round: the last source overflows twice in one hold (the
    // first overflow report is cleared unread).
    std::array<uint32_t, kSources> cycles{kOverflowCycles, kOverflowCycles, kOverflowCycles};
    if (round == 0) cycles[kSources - 1] += kExtraCycles;
    ASSERT_TRUE(OverflowRound(cycles));
    if (round == 0) {
      for (int k = 0; k + 1 < kSources; ++k) ASSERT_TRUE(sims_[size_t(k)].load()->StepCycles(kExtraCycles));
      ASSERT_TRUE(Produce(0));
    }
    ASSERT_TRUE(LinesKeepUp(sampler, dir.Path()));
    for (int step = 0; step < 3; ++step) {
      ASSERT_TRUE(Produce(400));
      ASSERT_TRUE(LinesKeepUp(sampler, dir.Path()));
    }
  }
  ASSERT_TRUE(Produce(1000));
  ASSERT_TRUE(LastReportsInFile(sampler, dir.Path()));
  thread_.reset();

  const auto files = LogFiles(dir.Path());
  ASSERT_EQ(files.size(), 1u) << "no cut";
  const TParsedLogs logs = ParseLogs(files);
  EXPECT_TRUE(logs.Odd.empty()) << logs.Odd.size() << " lines of no known form, the first:\n" << logs.Odd.front();
  ASSERT_GE(logs.Headers[0].size(), 3u);
  EXPECT_EQ(logs.Headers[0][1], "#Message:   First create");

  for (int k = 0; k < kSources; ++k) {
    SCOPED_TRACE(fmt::format("source {}", char('A' + k)));
    const auto x = size_t(k);
    std::vector<int64_t> comments;
    int64_t counted = 0;
    for (const auto& loss : logs.Losses[x]) {
      EXPECT_GT(loss.LinesBefore, 0u);
      EXPECT_GE(loss.Count, 0) << "every loss counted";
      comments.push_back(loss.Count);
      counted += std::max<int64_t>(loss.Count, 0);
    }
    EXPECT_EQ(comments, LossMessages(k)) << "a comment for every overflow the session was told of";
    EXPECT_EQ(comments.size(), size_t(kRounds));
    EXPECT_EQ(counted, int64_t(sims_[x].load()->LostReports())) << "lines plus counted losses are all reports";
    EXPECT_EQ(CheckColumn(logs, k, 0, logs.Lines.size()), counted) << "a placeholder for every report counted lost";
    for (size_t i = 0; i < logs.Lines.size(); ++i) {
      const int64_t r = logs.Lines[i].Report[x];
      for (int j = 0; j < kSources && r >= 0; ++j) {
        const int64_t other = logs.Lines[i].Report[size_t(j)];
        if (other >= 0) {
          ASSERT_EQ(other, r) << "line " << i << ": the sources in step";
        }
      }
    }
  }

  // Line times never go back; with the device's time, one gate a report
  // also over the counted losses.
  const TLine* first = nullptr;
  int64_t report = 0;
  for (size_t i = 0; i < logs.Lines.size(); ++i) {
    const TLine& l = logs.Lines[i];
    if (i > 0) {
      ASSERT_GE(l.Time, logs.Lines[i - 1].Time) << "line " << i;
    }
    report = l.Report[0] >= 0 ? l.Report[0] : report + 1;
    if (!deviceTime) continue;
    if (!first) first = &l;
    EXPECT_NEAR(l.Time - first->Time, double(report - first->Report[0]) * 0.001, 0.0015) << "line " << i;
  }
}

// The last source's time stamps stop before the overflows: its losses cannot
// be counted. Each is an uncounted comment and cuts the file; the next file
// does not wait for that source's time stamp (none comes): it starts with
// its newest report, the others on their next stamp.
TEST_F(OverflowE2E, AnUncountedLossCutsTheFileAndTheNextStartsAtOnce) {
  Settings->SetLogTimeSourceQMB(false);
  TTempDir dir;
  TNotingSampler sampler(-1, nullptr);
  sampler.SetDefaultFolder(dir.Path());
  struct TStop {
    OverflowE2E& t;
    ~TStop() { t.StopThread(); }
  } stop{*this};
  TRoad road;
  ASSERT_NO_FATAL_FAILURE(Build(road, sampler, dir.Path()));
  constexpr int kStampless = kSources - 1;
  sims_[kStampless].load()->SetTimeStamps(false);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ASSERT_TRUE(OverflowRound({kOverflowCycles, kOverflowCycles, kOverflowCycles}));
    ASSERT_TRUE(LinesKeepUp(sampler, dir.Path()));
    for (int step = 0; step < 3; ++step) {
      ASSERT_TRUE(Produce(400));
      ASSERT_TRUE(LinesKeepUp(sampler, dir.Path()));
    }
  }
  // The uncounted source's column is off by its unknown loss: the last line
  // need not hold every source's newest report.
  ASSERT_TRUE(Produce(1000));
  ASSERT_TRUE(LinesKeepUp(sampler, dir.Path()));
  thread_.reset();

  const auto files = LogFiles(dir.Path());
  const TParsedLogs logs = ParseLogs(files);
  EXPECT_TRUE(logs.Odd.empty()) << logs.Odd.size() << " lines of no known form, the first:\n" << logs.Odd.front();
  ASSERT_EQ(files.size(), size_t(1 + kRounds)) << "a new file after each uncounted loss";
  const std::string reason = fmt::format("#Message:   Source {} One or more lines lost due to receive buffer overflow",
                                         char('A' + kStampless));
  for (size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(files[f]);
    ASSERT_GE(logs.Headers[f].size(), 3u);
    EXPECT_EQ(logs.Headers[f][1], f == 0 ? std::string("#Message:   First create") : reason);
    const size_t end = f + 1 < files.size() ? logs.FileStarts[f + 1] : logs.Lines.size();
    EXPECT_GT(end, logs.FileStarts[f]) << "lines in every file";
  }

  for (int k = 0; k < kSources; ++k) {
    SCOPED_TRACE(fmt::format("source {}", char('A' + k)));
    const auto x = size_t(k);
    std::vector<int64_t> comments;
    int64_t counted = 0;
    for (const auto& loss : logs.Losses[x]) {
      EXPECT_GT(loss.LinesBefore, 0u);
      comments.push_back(loss.Count);
      counted += std::max<int64_t>(loss.Count, 0);
    }
    EXPECT_EQ(comments, LossMessages(k)) << "a comment for every overflow the session was told of";
    EXPECT_EQ(comments.size(), size_t(kRounds));
    const int64_t lost = int64_t(sims_[x].load()->LostReports());
    int64_t placeholders = 0, last = -1;
    for (size_t f = 0; f < files.size(); ++f) {
      SCOPED_TRACE(files[f]);
      const size_t from = logs.FileStarts[f], to = f + 1 < files.size() ? logs.FileStarts[f + 1] : logs.Lines.size();
      placeholders += CheckColumn(logs, k, from, to);
      for (size_t i = from; i < to; ++i) {
        if (logs.Lines[i].Report[x] < 0) continue;
        EXPECT_GT(logs.Lines[i].Report[x], last) << "line " << i << ": a new file goes on after the old one";
        last = logs.Lines[i].Report[x];
        break;
      }
      for (size_t i = to; i > from; --i) {
        if (logs.Lines[i - 1].Report[x] < 0) continue;
        last = logs.Lines[i - 1].Report[x];
        break;
      }
    }
    if (k == kStampless) {
      for (int64_t c : comments) EXPECT_EQ(c, -1) << "no stamp, no count";
      EXPECT_EQ(placeholders, 0);
    } else {
      for (int64_t c : comments) EXPECT_GE(c, 0) << "counted from the stamps";
      EXPECT_EQ(counted, lost) << "every report lost is counted";
      EXPECT_LE(placeholders, counted);
    }
  }
  // The sources that count their losses stay in step with each other.
  for (size_t i = 0; i < logs.Lines.size(); ++i) {
    const int64_t a = logs.Lines[i].Report[0], b = logs.Lines[i].Report[1];
    if (a >= 0 && b >= 0) {
      ASSERT_EQ(a, b) << "line " << i;
    }
  }
  for (size_t i = 1; i < logs.Lines.size(); ++i) {
    ASSERT_GE(logs.Lines[i].Time, logs.Lines[i - 1].Time) << "line " << i << ": line times never go back";
  }
}

INSTANTIATE_TEST_SUITE_P(LineTimes, OverflowCountedE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DeviceTime" : "PcClock"; });

}  // namespace
}  // namespace qmx::test
