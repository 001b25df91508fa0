// Restarts and removals that cost time, through the real chain: counter
// sessions on simulators at mixed gates, on the clock, read by the real
// report thread, their stores feeding the real TQMX_MultiSampler and its
// writer. The first source switches to a longer gate and back, goes round
// 1 s -> 500 ms -> 1 s, is set to the gate it has (a restart that loses a
// gate), or goes away. Every line of every file after the first is checked
// per source against the moments the simulators measured the reports (a
// report's read less the lateness its run's earliest read shows; the reads
// of a loaded machine are late): within half that source's gate of the
// first source's moment (a slower source: its newest report that ended by
// it, until its next one ends); and every moment of the first source
// without a line must be counted in the files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/datetime_pattern.h"
#include "demo_road.h"
#include "fake_source.h"
#include "logging/qmx_multi_sampler.h"
#include "logging/session_source.h"
#include "sessions/zt_session.h"
#include "temp_dir.h"
#include "transports/simul_device.h"
#include "zt_session_access.h"

namespace qmx::test {
namespace {

constexpr int kMaxSources = 4;
// Characters of the time text, of a counter's sync column and of a phase field.
constexpr size_t kTimeWidth = 17;
constexpr size_t kSyncWidth = 2;
constexpr size_t kPhaseWidth = 26;
// Rate indexes of the simulator's gates.
constexpr int kRate100ms = 6;
constexpr int kRate500ms = 8;
constexpr int kRate1s = 9;

int GateOfRate(int rate) { return rate == kRate100ms ? 100 : rate == kRate500ms ? 500 : 1000; }

// A report as the sampler got it: its phase of channel 1, the computer
// time it was read (ms of the log's time text) and its source's gate; then
// its moment: when the simulator measured it.
struct TTaken {
  double Phase;
  int64_t Ms;
  int32_t Gate;
  int64_t Moment = 0;
};

// The moments of a source's reports: within a run (reports one gate apart
// by their phases) report k was measured at the run's earliest read less k
// gates, plus k gates: a read can only be late.
void SetMoments(std::vector<TTaken>& tk) {
  size_t start = 0;
  for (size_t j = 1; j <= tk.size(); ++j) {
    if (j < tk.size()) {
      const double step = (tk[j].Phase - tk[j - 1].Phase) / 1e4;
      const int32_t g = tk[j].Gate;
      if (std::fabs(step - g) < g / 4.0 && (j == start + 1 || tk[j - 1].Gate == g)) continue;
    }
    if (j > start + 1) tk[start].Gate = tk[start + 1].Gate;
    int64_t anchor = INT64_MAX;
    for (size_t q = start; q < j; ++q) anchor = std::min(anchor, tk[q].Ms - int64_t(q - start) * tk[q].Gate);
    for (size_t q = start; q < j; ++q) tk[q].Moment = anchor + int64_t(q - start) * tk[q].Gate;
    start = j;
  }
}

// ms since the day's start plus days of a log time text "YYMMDD HHNNSS.ZZZ".
int64_t TextMs(const std::string& t) {
  const auto n = [&](size_t at, size_t len) { return int64_t(std::stoll(t.substr(at, len))); };
  const int64_t day = n(0, 2) * 372 + n(2, 2) * 31 + n(4, 2);
  return ((day * 24 + n(7, 2)) * 60 + n(9, 2)) * 60'000 + n(11, 2) * 1000 + n(14, 3);
}

// The real multi-sampler; it notes every report each source hands over.
class TNotingSampler : public TQMX_MultiSampler {
 public:
  using TQMX_MultiSampler::TQMX_MultiSampler;
  void SetSources(std::vector<TSamplerSource*> s) { sources_ = std::move(s); }
  void BaseAddStrings(int32_t index, bool copy, const TMultiSamplerStrings& strings) override {
    if (!copy && index >= 0 && index < kMaxSources && strings[0].size() > 1) {
      TSamplerSource* src = sources_[size_t(index)];
      const std::string text = TimeStringAt(src->ReportPcTime());
      std::lock_guard lock(mu_);
      taken_[size_t(index)].push_back({std::stod(strings[0].substr(1)), TextMs(text), src->SourceIntervalMs()});
    }
    TQMX_MultiSampler::BaseAddStrings(index, copy, strings);
  }
  std::vector<TTaken> Taken(int index) {
    std::lock_guard lock(mu_);
    return taken_[size_t(index)];
  }

 private:
  std::vector<TSamplerSource*> sources_;
  std::mutex mu_;
  std::array<std::vector<TTaken>, kMaxSources> taken_;
};

struct TStep {
  const char* Name;
  int Source;
  int Rate;  // -1: the source is removed
};

struct TCase {
  const char* Name;
  std::vector<int> Rates;  // of the sources A, B, ...
  std::vector<TStep> Steps;
};

struct TResult {
  int64_t Lines = 0, Checked = 0, Mixed = 0, Missing = 0, Counted = 0, SetBack = 0;
  std::vector<std::string> Bad;
};

class MixedGatesE2E : public TDemoRoadTest, public ::testing::WithParamInterface<TCase> {};

TEST_P(MixedGatesE2E, EveryLineJoinsOneMomentAndEveryMomentWithoutALineIsCounted) {
  const TCase& tc = GetParam();
  const int n = int(tc.Rates.size());
  TTempDir dir;
  TNotingSampler sampler(-1, nullptr);
  sampler.SetDefaultFolder(dir.Path());
  // The sessions go first (their end tells the sampler), then the sources.
  std::vector<std::unique_ptr<TSessionSamplerSource>> sources;
  std::vector<std::shared_ptr<TZTSessionItem>> sessions;
  std::vector<TSamplerSource*> list;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_shared<TZTSessionItem>(-1, i, nullptr, nullptr);
    ZtState::DemoRate(*s) = tc.Rates[size_t(i)];
    s->SetOpenParams("DemoData", ctUSB, 0x00FF00, fmt::format("Sim{}", i));
    sources.push_back(std::make_unique<TSessionSamplerSource>(*s));
    list.push_back(sources.back().get());
    registry_.SetSession(i, s);
    sessions.push_back(std::move(s));
  }
  sampler.SetSources(list);
  struct TStop {
    std::unique_ptr<TQMX_ReportThread>& thread;
    ~TStop() { thread.reset(); }
  } stop{thread_};
  sampler.BaseUpdateSessionList(list);
  const uint64_t paceRestarts = SimulPaceRestarts();
  for (auto& s : sessions) ASSERT_EQ(s->OpenDevice(), "");
  StartReportThread();
  ASSERT_TRUE(WaitUntil([&] {
    for (int i = 0; i < n; ++i) {
      auto& s = *sessions[size_t(i)];
      std::lock_guard lock(s.StateLock());
      if (s.IntervalMs != GateOfRate(tc.Rates[size_t(i)]) || ZtState::Mode(s) != 0 ||
          s.GetQmbStore()->GetChannelCount() == 0)
        return false;
    }
    return true;
  }, std::chrono::seconds(60))) << "phase mode at the gates";

  TLogDefinition def;
  for (int i = 0; i < n; ++i) {
    std::array<TEnableSet, kEnableSets> sets{};
    sets[0][0] = true;  // the phase of channel 1
    def.AddSimple(TSimpleLogDefinition(i, 0x0001, false, scStandard, sets));
  }
  def.FileName = dir.Path() + "Mixed.txt";
  def.AddHeader = true;
  def.DifferentDevices = true;
  def.Enabled = true;
  sampler.BaseAddDefinition(def);
  const auto files = [&] {
    auto names = FilesIn(dir.Path());
    const auto number = [](const std::string& f) { return std::stoi(f.substr(f.rfind('_') + 1)); };
    std::sort(names.begin(), names.end(), [&](const auto& a, const auto& b) { return number(a) < number(b); });
    return names;
  };
  const auto linesIn = [&](size_t k) {
    sampler.Flush();
    const auto names = files();
    if (names.size() <= k) return size_t(0);
    size_t c = 0;
    for (const auto& l : SplitCrLf(ReadFile(dir.Path() + names[k])))
      if (!l.empty() && l[0] != '#' && l.find("# #") == std::string::npos) ++c;
    return c;
  };
  ASSERT_TRUE(WaitUntil([&] { return linesIn(0) >= 8; }, std::chrono::seconds(60))) << "the first file";

  std::vector<bool> live(size_t(n), true);
  for (const TStep& step : tc.Steps) {
    SCOPED_TRACE(step.Name);
    const size_t before = files().size();
    if (step.Rate < 0) {
      // Remove Source: out of the list, then its session goes.
      live[size_t(step.Source)] = false;
      std::vector<TSamplerSource*> rest;
      for (int i = 0; i < n; ++i)
        if (live[size_t(i)]) rest.push_back(list[size_t(i)]);
      sampler.BaseUpdateSessionList(rest);
      registry_.RemoveSession(step.Source);
    } else {
      TZTSessionItem& s = *sessions[size_t(step.Source)];
      s.QueueCommand(std::string(1, char(0x20 + step.Rate)), step.Name);
      ASSERT_TRUE(WaitUntil([&] { return s.CommandsPending() == 0; }, std::chrono::seconds(60)));
    }
    ASSERT_TRUE(WaitUntil([&] { return files().size() > before && linesIn(files().size() - 1) >= 8; },
                          std::chrono::seconds(60)))
        << "the file after the step";
  }
  thread_.reset();
  sampler.Flush();

  // Every line, per source, against the moments of the reports.
  TResult r;
  std::array<std::vector<TTaken>, kMaxSources> taken;
  std::array<size_t, kMaxSources> cursor{};
  for (int i = 0; i < n; ++i) {
    taken[size_t(i)] = sampler.Taken(i);
    // A report's gate by its phase step from the one before (the interval
    // a session publishes may follow its first reports at a new gate).
    auto& tk = taken[size_t(i)];
    for (size_t j = 1; j < tk.size(); ++j) {
      const double step = (tk[j].Phase - tk[j - 1].Phase) / 1e4;
      for (const int32_t g : {100, 500, 1000})
        if (std::fabs(step - g) < g / 4.0) tk[j].Gate = g;
    }
    SetMoments(tk);
  }
  const std::regex lost(R"((\d+) lines? not written)");
  std::vector<int> columns;  // the sources of the present file's columns
  int64_t lastMs = -1;
  int32_t lastGate = 0;
  const auto names = files();
  std::string dump;
  for (size_t f = 0; f < names.size(); ++f) {
    const std::string& name = names[f];
    const std::string text = ReadFile(dir.Path() + name);
    dump += "\n== " + name + "\n" + text;
    columns.clear();
    // The first file starts as the sources' first reports come; the cuts
    // follow it.
    const bool check = f > 0;
    for (const auto& l : SplitCrLf(text)) {
      if (l.empty()) continue;
      std::smatch m;
      if (std::regex_search(l, m, lost)) {
        r.Counted += std::stoll(m[1].str());
        r.Bad.push_back("counted: " + l);
      }
      if (l.find("set back") != std::string::npos) ++r.SetBack;
      if (l.starts_with("#Source:    [")) columns.push_back(l[13] - 'A');
      if (l[0] == '#' || l.find("# #") != std::string::npos) continue;
      ++r.Lines;
      if (l.size() != kTimeWidth + columns.size() * (kSyncWidth + kPhaseWidth)) {
        r.Bad.push_back("a line of no known form: " + l);
        continue;
      }
      // The line's moment: its first source's report's (else its time).
      int64_t t = TextMs(l.substr(0, kTimeWidth));
      // The first source's gate at this line: that of its report.
      int32_t gm = lastGate;
      std::string why;
      for (size_t k = 0; k < columns.size(); ++k) {
        const auto x = size_t(columns[k]);
        std::string field = l.substr(kTimeWidth + k * (kSyncWidth + kPhaseWidth) + kSyncWidth, kPhaseWidth);
        field.erase(0, field.find_first_not_of(' '));
        if (field.starts_with("-")) {
          // The first source's gate at a line without its report: that of
          // its next report.
          if (k == 0 && cursor[x] + 1 < taken[x].size()) gm = taken[x][cursor[x] + 1].Gate;
          continue;
        }
        const double v = std::stod(field);
        // The report of that phase: the next one from where the source was.
        const auto& tk = taken[x];
        size_t j = cursor[x];
        while (j < tk.size() && std::fabs(tk[j].Phase - v) > 0.25 * 1e4 * tk[j].Gate) ++j;
        if (j >= tk.size()) {
          why += fmt::format(" {}: phase {} not handed over", char('A' + x), field);
          continue;
        }
        cursor[x] = j;
        if (k == 0) {
          gm = tk[j].Gate;
          t = tk[j].Moment;
          continue;
        }
        const int32_t gs = tk[j].Gate;
        const int64_t ts = tk[j].Moment;
        r.Checked += check;
        // As fast or faster: its report of the moment; slower: its newest
        // report that ended by the moment, repeated until its next one ends.
        const bool ok = gs <= gm || gm == 0
                            ? std::llabs(ts - t) <= gs / 2 + 1
                            : ts <= t + gm / 2 + 1 && (j + 1 >= tk.size() || tk[j + 1].Moment >= t + gm / 2 - 1);
        if (!ok) why += fmt::format(" {}: measured {} ms from the line's moment", char('A' + x), ts - t);
      }
      if (!why.empty() && check) {
        ++r.Mixed;
        r.Bad.push_back(l + " <-" + why);
      }
      if (lastMs >= 0 && check) {
        const int32_t g = std::min(lastGate > 0 ? lastGate : gm, gm > 0 ? gm : lastGate);
        const double steps = double(t - lastMs) / std::max(1, g);
        if (steps > 1.5) {
          r.Missing += std::llround(steps) - 1;
          r.Bad.push_back(fmt::format("{} moments without a line before: {}", std::llround(steps) - 1, l));
        }
      }
      lastMs = t;
      if (gm > 0) lastGate = gm;
    }
  }
  // A simulator starved past its bound (a loaded machine, ThreadSanitizer)
  // starts afresh and leaves out the reports of the time it lost: its
  // reports then no longer come one gate apart, which the lines, counted
  // by reports between cuts, cannot see. Its moments are still checked.
  const uint64_t starved = SimulPaceRestarts() - paceRestarts;
  std::cout << fmt::format("{}: {} files, {} lines, {} reports checked, {} lines mixing moments, {} moments without a "
                           "line, {} counted, {} simulator pace restarts\n",
                           tc.Name, names.size(), r.Lines, r.Checked, r.Mixed, r.Missing, r.Counted, starved);
  const bool failed = (r.Mixed != 0 && starved == 0) || r.Missing != r.Counted;
  for (size_t k = 0; failed && k < r.Bad.size() && k < 40; ++k) ADD_FAILURE() << r.Bad[k];
  if (starved == 0) {
    EXPECT_EQ(r.Mixed, 0);
  }
  EXPECT_EQ(r.Missing, r.Counted) << "every moment without a line is counted";
  EXPECT_EQ(r.SetBack, 0) << "no time goes back";
  EXPECT_EQ(names.size(), tc.Steps.size() + 1) << "one new file per step";
  if (::testing::Test::HasFailure()) std::cout << dump;
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, MixedGatesE2E,
    ::testing::Values(
        TCase{"LongerGate",
              {kRate100ms, kRate1s, kRate1s, kRate100ms},
              {{"A > Interval > 1s", 0, kRate1s},
               {"A > Interval > 100ms", 0, kRate100ms},
               {"A > Interval > 100ms again (a lost gate)", 0, kRate100ms},
               {"A > Interval > 1s again", 0, kRate1s}}},
        TCase{"RoundTrips",
              {kRate1s, kRate1s, kRate1s},
              {{"A > Interval > 500ms", 0, kRate500ms},
               {"A > Interval > 1s", 0, kRate1s},
               {"A > Interval > 500ms again", 0, kRate500ms},
               {"A > Interval > 1s again", 0, kRate1s}}},
        TCase{"RemoveFirst", {kRate1s, kRate100ms, kRate100ms}, {{"Remove Source A", 0, -1}}}),
    [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace qmx::test
