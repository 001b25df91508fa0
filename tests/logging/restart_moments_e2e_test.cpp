// Every line of a log file joins one moment while one source restarts again
// and again: four counter sessions on simulators (A and D at 100 ms, B and C
// at 1 s), paced by the test on a 100 ms grid, read by the real report
// thread, their stores feeding the real TQMX_MultiSampler and its log writer.
// Before each command A runs ahead, so reports of A wait in the sampler for
// the other sources' reports of their moments when A restarts. Each report's
// moment is known from its phase (the simulator's phase starts again at a
// restart) and the tick the run began: per line, every source's report must
// be of the line's moment (a 1 s source: the report whose second holds it),
// and no moment may be missing unless a file counts it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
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

constexpr int kSources = 4;
constexpr int kTickMs = 100;
// Channel 1 of the simulator runs at 10 MHz: 1e6 cycles of phase per 100 ms.
constexpr double kCyclesPerTick = 1e6;
constexpr size_t kTimeWidth = 17;
constexpr size_t kSyncWidth = 2;
constexpr size_t kPhaseWidth = 26;
constexpr char kInterval100ms = char(0x20 + 6);
constexpr char kInterval1s = char(0x20 + 9);
constexpr char kPhaseMode = char(0x40);

// One run of a source: the simulator's phase counts from the run's start.
struct TRun {
  int64_t StartMs = 0;  // the moment of phase 0
};

struct TFileLine {
  std::map<char, std::optional<int64_t>> Phase;  // ticks of phase; nullopt: placeholders
  std::string Text;
};

struct TLogFile {
  std::string Name;
  std::vector<char> Sources;
  std::vector<TFileLine> Lines;
  int64_t Counted = 0;  // lines the file says were not written
  std::vector<std::string> Odd;
};

TLogFile ParseLog(const std::string& folder, const std::string& name) {
  TLogFile f;
  f.Name = name;
  std::string text = ReadFile(folder + name);
  const size_t end = text.rfind("\r\n");
  text.resize(end == std::string::npos ? 0 : end + 2);
  const std::regex lost(R"((\d+) lines? not written)");
  for (const std::string& l : SplitCrLf(text)) {
    if (l.empty()) continue;
    std::smatch m;
    if (std::regex_search(l, m, lost)) {
      f.Counted += std::stoll(m[1].str());
      continue;
    }
    if (l.starts_with("#Source:    [")) {
      f.Sources.push_back(l[13]);
      continue;
    }
    if (l[0] == '#' || l.find("# #") != std::string::npos) continue;
    TFileLine line;
    line.Text = l;
    bool ok = l.size() == kTimeWidth + f.Sources.size() * (kSyncWidth + kPhaseWidth);
    for (size_t k = 0; k < f.Sources.size() && ok; ++k) {
      std::string phase = l.substr(kTimeWidth + k * (kSyncWidth + kPhaseWidth) + kSyncWidth, kPhaseWidth);
      phase.erase(0, phase.find_first_not_of(' '));
      if (phase.starts_with("-")) {
        line.Phase[f.Sources[k]] = std::nullopt;
        continue;
      }
      try {
        line.Phase[f.Sources[k]] = std::llround(std::stod(phase) / kCyclesPerTick);
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (ok) {
      f.Lines.push_back(std::move(line));
    } else {
      f.Odd.push_back(l);
    }
  }
  return f;
}

class RestartMomentsE2E : public TPacedRoadTest<kSources> {
 protected:
  // The simulators that go on; a removed source's simulator stops.
  std::array<bool, kSources> live_{true, true, true, true};
  // Ticks each simulator has run up to (exclusive).
  std::array<int64_t, kSources> tick_{};
  std::array<std::vector<TRun>, kSources> runs_;
  // The moments of A's reports (one per line).
  std::vector<int64_t> aMoments_;
  // Ticks for every simulator until the next whole second.
  bool ToSecond() { return Ticks((10 - Now() % 10) % 10); }

  int Gate(int s) { return sims_[size_t(s)].load()->GetGateMs(); }

  // Runs simulator s through tick t: it reports when t is on its gate.
  bool StepTo(int s, int64_t t) {
    TZT_SimulDevice* sim = sims_[size_t(s)].load();
    while (tick_[size_t(s)] <= t) {
      const int64_t k = tick_[size_t(s)]++;
      if (k % (Gate(s) / kTickMs) != 0) continue;
      if (!sim->StepCycles(1)) return false;
      if (s == 0) aMoments_.push_back(k * kTickMs);
    }
    return true;
  }
  bool Drained() {
    return WaitUntil([&] {
      for (auto& s : sims_) {
        if (s.load()->GetBufferAmount() != 0) return false;
      }
      return true;
    }, std::chrono::seconds(120));
  }
  int64_t Now() {
    int64_t t = 0;
    for (int s = 0; s < kSources; ++s) t = std::max(t, tick_[size_t(s)]);
    return t;
  }
  // Every live simulator runs n more ticks; the sources in turn, A first,
  // each read before the next one reports.
  bool Ticks(int64_t n) {
    const int64_t to = Now() + n;
    for (int64_t t = Now(); t < to; ++t) {
      for (int s = 0; s < kSources; ++s) {
        if (live_[size_t(s)] && (!StepTo(s, t) || !Drained())) return false;
      }
    }
    return true;
  }
  bool TicksUntil(const std::function<bool()>& done, int64_t step) {
    for (int k = 0; k < 60; ++k) {
      if (done()) return true;
      if (!Ticks(step)) return false;
    }
    return done();
  }
  // Sends a restarting command to source s's session; the simulator takes it
  // at once and starts a new run at its next report.
  bool Command(TZTSessionItem& session, int s, char command, const char* what) {
    session.QueueCommand(std::string(1, command), what);
    if (!WaitUntil([&] { return session.CommandsPending() == 0; }, std::chrono::seconds(60))) return false;
    const int64_t g = Gate(s) / kTickMs;
    int64_t next = tick_[size_t(s)];
    while (next % g != 0) ++next;
    // The first report of the run (phase: one gate) is at tick next.
    runs_[size_t(s)].push_back({(next - g) * kTickMs});
    return true;
  }
};

TEST_F(RestartMomentsE2E, EveryLineJoinsOneMomentAcrossRestartsIntervalsAndARemoval) {
  TTempDir dir;
  TQMX_MultiSampler sampler(-1, nullptr);
  sampler.SetDefaultFolder(dir.Path());
  std::vector<std::shared_ptr<TZTSessionItem>> sessions;
  std::vector<std::unique_ptr<TSessionSamplerSource>> sources;
  std::vector<TSamplerSource*> list;
  const std::array<int, kSources> rates{6, 9, 9, 6};  // 100 ms, 1 s, 1 s, 100 ms
  for (int i = 0; i < kSources; ++i) {
    auto s = std::make_shared<TZTSessionItem>(-1, i, nullptr, nullptr);
    ZtState::DemoRate(*s) = rates[size_t(i)];
    s->SetOpenParams("DemoData", ctUSB, 0x00FF00, fmt::format("Sim{}", i));
    sources.push_back(std::make_unique<TSessionSamplerSource>(*s));
    list.push_back(sources.back().get());
    registry_.SetSession(i, s);
    sessions.push_back(std::move(s));
  }
  struct TStop {
    std::unique_ptr<TQMX_ReportThread>& thread;
    ~TStop() { thread.reset(); }
  } stop{thread_};
  sampler.BaseUpdateSessionList(list);
  for (auto& s : sessions) ASSERT_EQ(s->OpenDevice(), "");
  for (auto& s : sims_) ASSERT_NE(s.load(), nullptr);
  StartReportThread();
  ASSERT_TRUE(TicksUntil([&] {
    for (int i = 0; i < kSources; ++i) {
      auto& s = sessions[size_t(i)];
      std::lock_guard lock(s->StateLock());
      if (s->IntervalMs != (rates[size_t(i)] == 6 ? 100 : 1000) || ZtState::Mode(*s) != 0 ||
          s->GetQmbStore()->GetChannelCount() == 0)
        return false;
    }
    return true;
  }, 10)) << "phase mode at 100 ms and 1 s";
  ASSERT_TRUE(Ticks(30));
  // Every source starts a run the test knows the moment of.
  for (int i = 0; i < kSources; ++i) ASSERT_TRUE(Command(*sessions[size_t(i)], i, kPhaseMode, "start"));
  ASSERT_TRUE(Ticks(30));

  TLogDefinition def;
  for (int i = 0; i < kSources; ++i) {
    std::array<TEnableSet, kEnableSets> sets{};
    sets[0][0] = true;
    def.AddSimple(TSimpleLogDefinition(i, 0x0001, false, scStandard, sets));
  }
  def.FileName = dir.Path() + "Moments.txt";
  def.AddHeader = true;
  def.DifferentDevices = false;
  def.Enabled = true;
  sampler.BaseAddDefinition(def);
  const auto files = [&] { return FilesIn(dir.Path()); };
  const auto lines = [&](size_t n) {
    const auto names = files();
    return names.size() > n ? ParseLog(dir.Path(), names[n]).Lines.size() : size_t(0);
  };
  ASSERT_TRUE(TicksUntil([&] { return lines(0) >= 20; }, 10)) << "the first file";

  struct TCase {
    const char* Name;
    int Ahead;  // ticks A runs ahead of the others before the command
    char Command;
  };
  const TCase cases[] = {
      {"A > Mode > Phase (the mode it is in)", 3, kPhaseMode},
      {"A > Interval > 1s", 4, kInterval1s},
      {"A > Interval > 100ms (back)", 20, kInterval100ms},
      {"A > Interval > 100ms (the interval it has)", 2, kInterval100ms},
      {"A > Interval > 1s again", 7, kInterval1s},
      {"A > Interval > 100ms again", 10, kInterval100ms},
      {"A > Mode > Phase again", 5, kPhaseMode},
  };
  size_t expectedFiles = 1;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(ToSecond());
    const int64_t t = Now();
    ASSERT_TRUE(StepTo(0, t + c.Ahead - 1) && Drained());
    ASSERT_TRUE(Command(*sessions[0], 0, c.Command, c.Name));
    for (int s = 1; s < kSources; ++s) ASSERT_TRUE(StepTo(s, t + c.Ahead - 1) && Drained());
    ++expectedFiles;
    ASSERT_TRUE(TicksUntil([&] { return lines(expectedFiles - 1) >= 25; }, 10)) << "the file after the restart";
  }
  // D goes while B and C have reports waiting for A's lines.
  {
    SCOPED_TRACE("remove D");
    const int64_t t = Now();
    for (int s = 1; s < kSources; ++s) ASSERT_TRUE(StepTo(s, t + 14) && Drained());
    live_[3] = false;
    list.pop_back();
    sampler.BaseUpdateSessionList(list);
    ASSERT_TRUE(StepTo(0, t + 14) && Drained());
    ++expectedFiles;
    ASSERT_TRUE(TicksUntil([&] { return lines(expectedFiles - 1) >= 25; }, 10)) << "the file after the removal" << [&] {
      std::string out;
      for (const auto& n : files()) out += "\n== " + n + "\n" + [&] { auto t = ReadFile(dir.Path() + n); return t.size() > 1500 ? t.substr(t.size() - 1500) : t; }();
      return out;
    }();
    const int64_t u = Now();
    ASSERT_TRUE(StepTo(0, u + 6) && Drained());
    ASSERT_TRUE(Command(*sessions[0], 0, kPhaseMode, "A > Mode > Phase after the removal"));
    for (int s = 1; s < 3; ++s) ASSERT_TRUE(StepTo(s, u + 6) && Drained());
    ++expectedFiles;
    ASSERT_TRUE(TicksUntil([&] { return lines(expectedFiles - 1) >= 25; }, 10)) << "the last file";
  }
  ASSERT_TRUE(sampler.Flush());
  thread_.reset();

  const auto names = files();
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
  ASSERT_EQ(names.size(), expectedFiles);

  // The moment of a report of source s with phase p (in ticks): of the run
  // that places it nearest the line's moment.
  const auto momentOf = [&](int s, int64_t phase, int64_t near) {
    int64_t best = 0;
    bool any = false;
    for (const TRun& r : runs_[size_t(s)]) {
      const int64_t m = r.StartMs + phase * kTickMs;
      if (!any || std::llabs(m - near) < std::llabs(best - near)) best = m;
      any = true;
    }
    return best;
  };
  for (int s = 0; s < kSources; ++s) {
    std::cout << char('A' + s) << " runs:";
    for (const TRun& r : runs_[size_t(s)]) std::cout << ' ' << r.StartMs;
    std::cout << '\n';
  }
  // The first line's pairing is the file start's (a common time stamp of
  // the simulators, whose stamps need not fall on one report of a 100 ms
  // source): D's distance to A there is kept by every later line.
  std::optional<int64_t> dOffset;
  int64_t checked = 0, placeholders = 0, counted = 0;
  std::vector<int64_t> lineMoments;
  int64_t last = -1;  // the moment of the last line
  for (const auto& n : names) {
    const TLogFile f = ParseLog(dir.Path(), n);
    SCOPED_TRACE(n);
    EXPECT_TRUE(f.Odd.empty()) << f.Odd.size() << " lines of no known form: " << f.Odd.front();
    counted += f.Counted;
    for (const TFileLine& l : f.Lines) {
      // The line's moment: that of the sources at A's rate or faster.
      std::optional<int64_t> moment;
      const int64_t near = last < 0 ? runs_[0].front().StartMs : last + kTickMs;
      for (char c : {'A', 'D'}) {
        auto it = l.Phase.find(c);
        if (it == l.Phase.end() || !it->second) continue;
        int64_t m = momentOf(c - 'A', *it->second, moment ? *moment : near);
        if (c == 'D' && moment) {
          if (!dOffset) dOffset = m - *moment;
          m -= *dOffset;
        } else if (c == 'D' && dOffset) {
          m = momentOf(3, *it->second, near + *dOffset) - *dOffset;
        }
        if (moment) {
          ASSERT_EQ(m, *moment) << "A and D of different moments: " << l.Text;
        }
        moment = m;
      }
      if (!moment) {
        // A's placeholders and no D (removed while A is at 100 ms): A's next moment.
        ASSERT_GE(last, 0) << l.Text;
        moment = last + kTickMs;
      }
      ASSERT_GT(*moment, last) << "the lines go back: " << l.Text;
      for (const auto& [c, phase] : l.Phase) {
        if (!phase) {
          ASSERT_EQ(c, 'A') << "placeholders of a source that did not restart: " << l.Text;
          ++placeholders;
          continue;
        }
        int64_t m = momentOf(c - 'A', *phase, *moment);
        if (c == 'D') m = momentOf(3, *phase, *moment + dOffset.value_or(0)) - dOffset.value_or(0);
        if (c == 'B' || c == 'C') {
          ASSERT_TRUE(m <= *moment && *moment < m + 1000)
              << "source " << c << ": report of " << m << " ms on the line of " << *moment << " ms: " << l.Text;
        } else {
          ASSERT_EQ(m, *moment) << "source " << c << " left the line's moment: " << l.Text;
        }
      }
      // B and C, opened together, on one report.
      ASSERT_EQ(l.Phase.at('B'), l.Phase.at('C')) << "B and C apart: " << l.Text;
      last = *moment;
      lineMoments.push_back(last);
      ++checked;
    }
  }
  // Every moment of A from the first line to the last has its line, or a
  // file counts it.
  ASSERT_FALSE(lineMoments.empty());
  int64_t missing = 0;
  for (int64_t m : aMoments_) {
    if (m < lineMoments.front() || m > lineMoments.back()) continue;
    if (!std::binary_search(lineMoments.begin(), lineMoments.end(), m)) ++missing;
  }
  std::cout << fmt::format("lines checked {}, A placeholders {}, moments of A without a line {}, counted {}, "
                           "D's distance to A {} ms\n",
                           checked, placeholders, missing, counted, dOffset.value_or(0));
  EXPECT_EQ(missing, counted) << "every moment without a line is counted in a file";
}

}  // namespace
}  // namespace qmx::test
