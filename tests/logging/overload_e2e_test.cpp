// Overload on the real road: three simulators (paced by the test) -> report
// thread -> counter sessions -> stores -> TQMX_MultiSampler writing one log
// file. The report thread is held until every simulator's receive buffer
// overflowed, then goes on. The file stays open: each loss is a comment line
// with its count, the lost reports are placeholder lines in step with the
// other sources, and every report a source made over the file's span is in
// a line or counted.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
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
// Phase of channel 1 grows by this many cycles per report at 1 ms.
constexpr double kCyclesPerReport = 10'000.0;
// Cycles (one report each at 1 ms) that fill a receive buffer of 1 MiB with
// 24 channels (215 bytes a cycle) and a part of the next one.
constexpr uint32_t kOverflowCycles = 7'000;
// More for one source: a second overflow, less than a buffer left over.
constexpr uint32_t kExtraCycles = 4'000;

// The real multi-sampler; it notes the phase of each source's newest report.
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
  // The report number of the source's newest report (-1: none yet).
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
  double Time = 0;                        // seconds of the day
  std::array<int64_t, kSources> Report{};  // -1: placeholders
};

struct TParsedLog {
  std::vector<std::string> Header;
  std::vector<TLine> Lines;
  // Per source: (lines before it, count) of each loss comment.
  std::array<std::vector<std::pair<size_t, int64_t>>, kSources> Losses;
  std::vector<std::string> Odd;  // lines of no known form
};

double SecondsOfDay(const std::string& l) {
  return std::stoi(l.substr(7, 2)) * 3600 + std::stoi(l.substr(9, 2)) * 60 + std::stod(l.substr(11, 6));
}

// Complete lines only: the writer may be in the middle of one.
TParsedLog ParseLog(const std::string& path) {
  TParsedLog r;
  std::string text = ReadFile(path);
  const size_t end = text.rfind("\r\n");
  text.resize(end == std::string::npos ? 0 : end + 2);
  static const std::regex loss(R"(^\d{6} \d{6}\.\d{3}# # Source ([A-C]) (\d+) reports lost due to receive buffer overflow #$)");
  bool data = false;
  for (const auto& l : SplitCrLf(text)) {
    if (l.empty()) continue;
    std::smatch m;
    if (!data && l[0] == '#') {
      r.Header.push_back(l);
    } else if (std::regex_match(l, m, loss)) {
      r.Losses[size_t(m[1].str()[0] - 'A')].emplace_back(r.Lines.size(), std::stoll(m[2].str()));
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
      if (!ok) {
        r.Odd.push_back(l);
      } else {
        r.Lines.push_back(line);
      }
    }
  }
  return r;
}

class OverloadLogE2E : public TPacedRoadTest<kSources>, public ::testing::WithParamInterface<bool> {
 protected:
  std::mutex messagesMu_;
  std::array<std::vector<int64_t>, kSources> lossMessages_;
};

TEST_P(OverloadLogE2E, EveryReportIsInALineOrCountedAndTheFileStaysOpen) {
  const bool deviceTime = GetParam();
  Settings->SetLogTimeSourceQMB(deviceTime);
  TTempDir dir;
  TSamplerOptions options;
  options.LogTimeSourceQMB = deviceTime;
  TNotingSampler sampler(-1, nullptr, options);
  sampler.SetDefaultFolder(dir.Path());
  auto gate = std::make_shared<TGate>();
  // However the test ends, the report thread ends before the sampler goes.
  struct TStop {
    std::unique_ptr<TQMX_ReportThread>& thread;
    std::shared_ptr<TGate> g;
    ~TStop() {
      g->Open();
      thread.reset();
    }
  } stop{thread_, gate};

  std::vector<std::shared_ptr<TZTSessionItem>> sessions;
  std::vector<std::unique_ptr<TSessionSamplerSource>> sources;
  std::vector<TSamplerSource*> list;
  for (int i = 0; i < kSources; ++i) {
    auto s = std::make_shared<TZTSessionItem>(
        -1, i, nullptr, [this, i](int32_t, int32_t code, int32_t value, const std::string&, int32_t, bool) {
          if (code != kMsgDataLoss) return;
          std::lock_guard lock(messagesMu_);
          lossMessages_[size_t(i)].push_back(value);
        });
    ZtState::DemoRate(*s) = 0;      // 1 ms
    ZtState::DemoChannels(*s) = 0;  // all channels
    s->SetOpenParams("DemoData", ctUSB, 0x00FF00, fmt::format("Sim{}", i));
    sources.push_back(std::make_unique<TSessionSamplerSource>(*s));
    list.push_back(sources.back().get());
    registry_.SetSession(i, s);
    sessions.push_back(std::move(s));
  }
  sampler.BaseUpdateSessionList(list);
  for (auto& s : sessions) ASSERT_EQ(s->OpenDevice(), "");
  for (auto& s : sims_) ASSERT_NE(s.load(), nullptr);
  StartReportThread();
  ASSERT_TRUE(ProduceUntil([&] {
    for (auto& s : sessions) {
      std::lock_guard lock(s->StateLock());
      if (s->IntervalMs != 1 || s->GetQmbStore()->GetChannelCount() != kSimulChannels) return false;
    }
    return true;
  }, 20)) << "1 ms gate, all channels";

  TLogDefinition def;
  for (int i = 0; i < kSources; ++i) {
    std::array<TEnableSet, kEnableSets> sets{};
    sets[0][0] = true;  // the phase of channel 1
    def.AddSimple(TSimpleLogDefinition(i, 0x0001, false, scStandard, sets));
  }
  def.FileName = dir.Path() + "Overload.txt";
  def.AddHeader = true;
  def.DifferentDevices = true;
  def.Enabled = true;
  sampler.BaseAddDefinition(def);
  const auto file = [&] {
    const auto names = FilesIn(dir.Path());
    return names.empty() ? std::string() : dir.Path() + names.front();
  };
  ASSERT_TRUE(ProduceUntil([&] { return !file().empty() && ParseLog(file()).Lines.size() >= 200; }, 250));

  // The report thread stops at its next cycle; every buffer overflows.
  thread_->SetCycleHook([gate, once = std::make_shared<std::atomic<bool>>(true)] {
    if (once->exchange(false)) gate->Pass();
  });
  ASSERT_TRUE(gate->AwaitWaiting(1));
  // The last source makes more and loses more (its time stamps too); the
  // others catch up once the thread goes on.
  for (int k = 0; k < kSources; ++k) {
    TZT_SimulDevice* sim = sims_[size_t(k)].load();
    ASSERT_TRUE(sim->StepCycles(kOverflowCycles + (k == kSources - 1 ? kExtraCycles : 0)));
    EXPECT_GT(sim->LostReports(), 0u);
  }
  EXPECT_GT(sims_[kSources - 1].load()->LostReports(), sims_[0].load()->LostReports());
  gate->Open();
  ASSERT_TRUE(Produce(0));
  for (int k = 0; k + 1 < kSources; ++k) ASSERT_TRUE(sims_[size_t(k)].load()->StepCycles(kExtraCycles));
  ASSERT_TRUE(Produce(0));
  // The log goes on; then every report made is read and in the file.
  ASSERT_TRUE(Produce(500));
  ASSERT_TRUE(Produce(500));
  ASSERT_TRUE(WaitUntil([&] {
    const TParsedLog log = ParseLog(file());
    if (log.Lines.empty()) return false;
    for (int k = 0; k < kSources; ++k) {
      if (log.Lines.back().Report[size_t(k)] != sampler.NewestReport(k)) return false;
    }
    return true;
  }, std::chrono::seconds(120))) << [&] {
    const TParsedLog log = ParseLog(file());
    std::string t = fmt::format("the last reports reach the file: {} lines", log.Lines.size());
    for (int k = 0; k < kSources; ++k) {
      t += fmt::format("; {} last {} newest {}", char('A' + k), log.Lines.empty() ? -2 : log.Lines.back().Report[size_t(k)],
                       sampler.NewestReport(k));
    }
    return t;
  }();
  thread_.reset();

  ASSERT_EQ(FilesIn(dir.Path()).size(), 1u) << "no cut";
  const TParsedLog log = ParseLog(file());
  EXPECT_TRUE(log.Odd.empty()) << log.Odd.size() << " lines of no known form, the first:\n" << log.Odd.front();
  ASSERT_GE(log.Header.size(), 2u);
  EXPECT_EQ(log.Header[1], "#Message:   First create");
  EXPECT_EQ(log.Header[2], deviceTime ? "#Time:      QMB time, time zone local" : "#Time:      PC time, time zone local");

  for (int k = 0; k < kSources; ++k) {
    SCOPED_TRACE(fmt::format("source {}", char('A' + k)));
    const auto x = size_t(k);
    // Every loss the session was told of is in the file, with its count,
    // and together they are all the simulator lost.
    std::vector<int64_t> messages;
    {
      std::lock_guard lock(messagesMu_);
      messages = lossMessages_[x];
    }
    std::vector<int64_t> comments;
    int64_t counted = 0;
    for (const auto& [at, n] : log.Losses[x]) {
      EXPECT_GT(at, 0u) << "a loss after the first line";
      comments.push_back(n);
      counted += n;
    }
    EXPECT_EQ(comments, messages);
    EXPECT_EQ(counted, int64_t(sims_[x].load()->LostReports()));
    EXPECT_GT(counted, 0);

    // Line by line: the report numbers run on; a run of placeholders is as
    // long as the reports lost, and follows the comment that counts them.
    int64_t prev = -1, placeholders = 0, run = 0;
    for (size_t i = 0; i < log.Lines.size(); ++i) {
      const int64_t r = log.Lines[i].Report[x];
      if (r < 0) {
        ASSERT_GE(prev, 0) << "line " << i << ": a placeholder before the first report";
        ++placeholders;
        ++run;
        int64_t before = 0;
        for (const auto& [at, n] : log.Losses[x]) before += at <= i ? n : 0;
        ASSERT_LE(placeholders, before) << "line " << i << ": placeholders before their comment";
        continue;
      }
      if (prev >= 0) {
        ASSERT_EQ(r, prev + run + 1) << "line " << i;
      }
      for (int j = 0; j < kSources; ++j) {
        const int64_t other = log.Lines[i].Report[size_t(j)];
        if (other >= 0) {
          ASSERT_EQ(other, r) << "line " << i << ": the sources in step";
        }
      }
      prev = r;
      run = 0;
    }
    EXPECT_EQ(run, 0) << "the file ends with reports";
    EXPECT_EQ(placeholders, counted) << "lines plus counted losses are all reports made";
  }

  // The times of the lines: never back; with the device's time, one gate a
  // report also over the lost ones.
  const TLine* firstA = nullptr;
  int64_t report = 0;
  for (size_t i = 0; i < log.Lines.size(); ++i) {
    const TLine& l = log.Lines[i];
    if (i > 0) {
      ASSERT_GE(l.Time, log.Lines[i - 1].Time) << "line " << i;
    }
    report = l.Report[0] >= 0 ? l.Report[0] : report + 1;
    if (!deviceTime) continue;
    if (!firstA) firstA = &l;
    EXPECT_NEAR(l.Time - firstA->Time, double(report - firstA->Report[0]) * 0.001, 0.0015) << "line " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(LineTimes, OverloadLogE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DeviceTime" : "PcClock"; });

}  // namespace
}  // namespace qmx::test
