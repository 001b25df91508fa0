// One source of a log file restarts: three counter sessions on simulators at
// 1 s, paced together by the test, read by the real report thread, their
// stores feeding the real TQMX_MultiSampler that writes one log file of the
// three phases. A command to one session (its mode again, its interval
// again, another mode) restarts its counter: the file is cut and the next
// one names the restart. Every report of every source that did not restart
// is in the old file or the new one, on the line of its moment: sources
// that were on one line before the cut stay on one line after it, and the
// restarted source keeps to the moment of its reports too.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <iostream>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "fake_source.h"
#include "logging/qmx_multi_sampler.h"
#include "logging/session_source.h"
#include "paced_road.h"
#include "sessions/zt_session.h"
#include "temp_dir.h"
#include "zt_session_access.h"

namespace qmx::test {
namespace {

constexpr int kSources = 3;
// The simulator's channel 1 runs at 10 MHz: 1e7 cycles of phase per report at 1 s.
constexpr double kCyclesPerReport = 1e7;
// Characters of the time text, of a counter's sync column and of a phase field.
constexpr size_t kTimeWidth = 17;
constexpr size_t kSyncWidth = 2;
constexpr size_t kPhaseWidth = 26;

// The real multi-sampler; it notes the number of each source's newest report.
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

// A data line: the report number of each source, -1 for placeholders.
using TLine = std::array<int64_t, kSources>;

struct TLogFile {
  std::vector<std::string> Header;
  std::vector<TLine> Lines;
  std::vector<std::string> Odd;  // comment lines and lines of no known form
};

TLogFile ParseLog(const std::string& path) {
  TLogFile f;
  std::string text = ReadFile(path);
  const size_t end = text.rfind("\r\n");
  text.resize(end == std::string::npos ? 0 : end + 2);
  for (const std::string& l : SplitCrLf(text)) {
    if (l.empty()) continue;
    if (l[0] == '#') {
      f.Header.push_back(l);
      continue;
    }
    TLine line{};
    bool ok = l.size() == kTimeWidth + kSources * (kSyncWidth + kPhaseWidth);
    for (int k = 0; k < kSources && ok; ++k) {
      std::string phase = l.substr(kTimeWidth + size_t(k) * (kSyncWidth + kPhaseWidth) + kSyncWidth, kPhaseWidth);
      phase.erase(0, phase.find_first_not_of(' '));
      if (phase.starts_with("-")) {
        line[size_t(k)] = -1;
        continue;
      }
      try {
        line[size_t(k)] = std::llround(std::stod(phase) / kCyclesPerReport);
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (ok) {
      f.Lines.push_back(line);
    } else {
      f.Odd.push_back(l);
    }
  }
  return f;
}

std::string Show(const TLine& l) { return fmt::format("A {} B {} C {}", l[0], l[1], l[2]); }

class SourceRestartE2E : public TPacedRoadTest<kSources> {};

TEST_F(SourceRestartE2E, EveryOtherSourceKeepsItsReportsAndItsLineAtTheCut) {
  TTempDir dir;
  TNotingSampler sampler(-1, nullptr);
  sampler.SetDefaultFolder(dir.Path());
  std::vector<std::shared_ptr<TZTSessionItem>> sessions;
  std::vector<std::unique_ptr<TSessionSamplerSource>> sources;
  std::vector<TSamplerSource*> list;
  for (int i = 0; i < kSources; ++i) {
    auto s = std::make_shared<TZTSessionItem>(-1, i, nullptr, nullptr);
    ZtState::DemoRate(*s) = 9;  // 1 s
    s->SetOpenParams("DemoData", ctUSB, 0x00FF00, fmt::format("Sim{}", i));
    sources.push_back(std::make_unique<TSessionSamplerSource>(*s));
    list.push_back(sources.back().get());
    registry_.SetSession(i, s);
    sessions.push_back(std::move(s));
  }
  // However the test ends, the report thread ends before the sampler goes.
  struct TStop {
    std::unique_ptr<TQMX_ReportThread>& thread;
    ~TStop() { thread.reset(); }
  } stop{thread_};
  sampler.BaseUpdateSessionList(list);
  for (auto& s : sessions) ASSERT_EQ(s->OpenDevice(), "");
  for (auto& s : sims_) ASSERT_NE(s.load(), nullptr);
  StartReportThread();
  ASSERT_TRUE(ProduceUntil([&] {
    for (auto& s : sessions) {
      std::lock_guard lock(s->StateLock());
      if (s->IntervalMs != 1000 || ZtState::Mode(*s) != 0 || s->GetQmbStore()->GetChannelCount() == 0) return false;
    }
    return true;
  }, 1)) << "phase mode at 1 s";
  // The counters' restarts of the opening are over.
  ASSERT_TRUE(Produce(3));

  // The three simulators as the log definition dialog makes them: each its
  // own device.
  TLogDefinition def;
  for (int i = 0; i < kSources; ++i) {
    std::array<TEnableSet, kEnableSets> sets{};
    sets[0][0] = true;  // the phase of channel 1
    def.AddSimple(TSimpleLogDefinition(i, 0x0001, false, scStandard, sets));
  }
  def.FileName = dir.Path() + "Restart.txt";
  def.AddHeader = true;
  def.DifferentDevices = true;
  def.Enabled = true;
  sampler.BaseAddDefinition(def);
  const auto files = [&] { return FilesIn(dir.Path()); };
  const auto dataLines = [&](size_t n) {
    const auto names = files();
    return names.size() > n ? ParseLog(dir.Path() + names[n]).Lines.size() : size_t(0);
  };
  ASSERT_TRUE(ProduceUntil([&] { return dataLines(0) >= 4; }, 1)) << "the first file";

  struct TCase {
    const char* Name;
    int Source;
    char Command;
    bool PhaseAfter;  // the source's phase is logged after the restart
  };
  const TCase cases[] = {
      {"A > Mode > Phase (the mode it is in)", 0, char(0x40), true},
      {"A > Interval > 1s (the interval it has)", 0, char(0x20 + 9), true},
      {"B > Mode > Phase (a source after the first)", 1, char(0x40), true},
      {"A > Mode > Frequency (a changed header)", 0, char(0x42), false},
  };
  for (size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].Name);
    TZTSessionItem& s = *sessions[size_t(cases[c].Source)];
    s.QueueCommand(std::string(1, cases[c].Command), cases[c].Name);
    ASSERT_TRUE(WaitUntil([&] { return s.CommandsPending() == 0; }, std::chrono::seconds(60)));
    ASSERT_TRUE(ProduceUntil([&] { return dataLines(c + 1) >= 4; }, 1)) << "the file after the restart";
  }
  // Every report made is read and in a line.
  ASSERT_TRUE(Produce(2));
  ASSERT_TRUE(WaitUntil([&] {
    const auto names = files();
    const TLogFile last = ParseLog(dir.Path() + names.back());
    if (last.Lines.empty()) return false;
    for (int k = 1; k < kSources; ++k) {
      if (last.Lines.back()[size_t(k)] != sampler.NewestReport(k)) return false;
    }
    return true;
  }, std::chrono::seconds(60))) << "the last reports reach the file";
  thread_.reset();

  const auto names = files();
  // What the files hold, when a check fails.
  const auto dump = [&] {
    std::string out;
    for (const auto& n : names) out += "\n== " + n + "\n" + ReadFile(dir.Path() + n);
    return out;
  };
  struct TDumpOnFailure {
    std::function<std::string()> dump;
    ~TDumpOnFailure() {
      if (::testing::Test::HasFailure()) std::cout << dump();
    }
  } dumpOnFailure{dump};
  ASSERT_EQ(names.size(), std::size(cases) + 1) << "one new file for each restart";
  std::vector<TLogFile> logs;
  for (const auto& n : names) logs.push_back(ParseLog(dir.Path() + n));
  for (size_t f = 0; f < logs.size(); ++f) {
    SCOPED_TRACE(names[f]);
    EXPECT_TRUE(logs[f].Odd.empty()) << logs[f].Odd.size() << " lines of no known form, the first: " << logs[f].Odd.front();
    ASSERT_GE(logs[f].Header.size(), 2u);
    ASSERT_FALSE(logs[f].Lines.empty());
    if (f > 0) {
      const TCase& c = cases[f - 1];
      EXPECT_EQ(logs[f].Header[1],
                fmt::format("#Message:   Source {} Measurement settings changed", char('A' + c.Source)));
    }
  }

  // Line by line over all files: a source's reports follow one another
  // without a hole, across the cuts too, and each source keeps its distance
  // to C (which never restarts), as on the first line: one moment per line.
  // A restarted source counts again from 1 at its restart; its first report
  // then (a phase not taken) keeps its line with placeholders: the file
  // after the restart begins with that moment, the source's next report is
  // on the next line.
  std::array<int64_t, kSources> prev{};
  std::array<int64_t, kSources> distance{};  // C's report number minus the source's
  for (int k = 0; k < kSources; ++k) {
    const auto x = size_t(k);
    prev[x] = logs[0].Lines.front()[x] - 1;
    distance[x] = logs[0].Lines.front()[2] - logs[0].Lines.front()[x];
  }
  for (size_t f = 0; f < logs.size(); ++f) {
    SCOPED_TRACE(names[f]);
    const TCase* restart = f > 0 ? &cases[f - 1] : nullptr;
    const auto r = restart ? size_t(restart->Source) : size_t(kSources);
    if (restart && restart->PhaseAfter) {
      ASSERT_GE(logs[f].Lines.size(), 2u);
      EXPECT_EQ(logs[f].Lines[0][r], -1) << "the restart's moment, its first phase not taken: "
                                         << Show(logs[f].Lines[0]);
      EXPECT_EQ(logs[f].Lines[1][r], 2) << "the restarted source's next report: " << Show(logs[f].Lines[1]);
      prev[r] = 1;
      distance[r] = logs[f].Lines[0][2] - 1;
    }
    for (size_t i = 0; i < logs[f].Lines.size(); ++i) {
      const TLine& l = logs[f].Lines[i];
      for (int k = 0; k < kSources; ++k) {
        const auto x = size_t(k);
        if (l[x] < 0) {
          // Placeholders only for the restarted source: its first phase
          // after the restart, or a mode without phases.
          ASSERT_TRUE(x == r && (i == 0 || !restart->PhaseAfter))
              << "line " << i << ": no report of source " << char('A' + k) << ": " << Show(l);
          continue;
        }
        if (x == r && !restart->PhaseAfter) continue;
        ASSERT_EQ(l[x], prev[x] + 1) << "line " << i << ", source " << char('A' + k) << ": " << Show(l);
        prev[x] = l[x];
        ASSERT_EQ(l[2] - l[x], distance[x])
            << "line " << i << ": source " << char('A' + k) << " left its moment: " << Show(l);
      }
    }
  }
}

}  // namespace
}  // namespace qmx::test
