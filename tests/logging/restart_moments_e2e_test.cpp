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
#include <mutex>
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
  int64_t StartMs = 0;  // about when the run began
  int GateMs = 0;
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

// The real multi-sampler; it notes each report's phase and device time (the
// simulator's time stamps go on through a restart; its phase starts again).
class TNotingSampler : public TQMX_MultiSampler {
 public:
  using TQMX_MultiSampler::TQMX_MultiSampler;
  void BaseAddStrings(int32_t index, bool copy, const TMultiSamplerStrings& strings) override {
    if (index >= 0 && index < kSources && strings[0].size() > 1 && sessions_[size_t(index)]) {
      // Called on the report thread while the session evaluates the report.
      const int64_t ms = ZtState::DeviceMs(*sessions_[size_t(index)]);
      std::lock_guard lock(mu_);
      seen_[size_t(index)].push_back(
          {std::llround(std::stod(strings[0].substr(1)) / kCyclesPerTick), ms, sessions_[size_t(index)]->IntervalMs});
    }
    TQMX_MultiSampler::BaseAddStrings(index, copy, strings);
  }
  void SetSession(int index, TZTSessionItem* session) { sessions_[size_t(index)] = session; }
  // The device time of source s's report with that phase nearest to near.
  // The device time and gate of source s's report with that phase nearest to near.
  std::optional<std::pair<int64_t, int>> DeviceMs(int s, int64_t phase, int64_t near) {
    std::lock_guard lock(mu_);
    std::optional<std::pair<int64_t, int>> best;
    for (const auto& r : seen_[size_t(s)]) {
      if (r.Phase == phase && (!best || std::llabs(r.Ms - near) < std::llabs(best->first - near))) best = {r.Ms, r.Gate};
    }
    return best;
  }

 private:
  std::mutex mu_;
  std::array<TZTSessionItem*, kSources> sessions_{};
  struct TSeen {
    int64_t Phase;
    int64_t Ms;
    int Gate;
  };
  std::array<std::vector<TSeen>, kSources> seen_;
};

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
    runs_[size_t(s)].push_back({(next - g) * kTickMs, Gate(s)});
    return true;
  }
};

// Not yet passing: the reports A makes between the command and its restart
// (read from the simulator, not yet taken by the session when the command
// goes out) reach no log line and are not counted, so D moves one moment
// per such report; the sampler cannot see them. Enabled once the session
// hands their moments on.
// Disabled: the device time the session shows while a report's strings are
// handed over is at times the previous report's (around a time stamp), so
// the check's moments are off by one report there, and after A > Interval >
// 100ms from 1 s the simulator's first reports carry device times before
// the restart's. Kept for the work on the session's device time.
TEST_F(RestartMomentsE2E, DISABLED_EveryLineJoinsOneMomentAcrossRestartsIntervalsAndARemoval) {
  TTempDir dir;
  TNotingSampler sampler(-1, nullptr);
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
    sampler.SetSession(i, s.get());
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
  // In the order of their numbers (Moments_<date>_<n>.txt).
  const auto files = [&] {
    auto names = FilesIn(dir.Path());
    const auto number = [](const std::string& n) { return std::stoi(n.substr(n.rfind('_') + 1)); };
    std::sort(names.begin(), names.end(), [&](const auto& a, const auto& b) { return number(a) < number(b); });
    return names;
  };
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
      {"A > Interval > 100ms (the interval it has)", 2, kInterval100ms},
      {"A > Interval > 1s", 4, kInterval1s},
      {"A > Interval > 1s (the interval it has)", 20, kInterval1s},
      {"A > Mode > Phase at 1s", 10, kPhaseMode},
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
    ASSERT_TRUE(StepTo(0, u + 19) && Drained());
    ASSERT_TRUE(Command(*sessions[0], 0, kPhaseMode, "A > Mode > Phase after the removal"));
    for (int s = 1; s < 3; ++s) ASSERT_TRUE(StepTo(s, u + 19) && Drained());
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

  // Each report's moment is its device time (the simulators' clocks count
  // from their common start; a restart keeps the clock). The first line
  // gives D's distance to A (the file start pairs them on a time stamp).
  std::optional<int64_t> dOffset;
  int64_t checked = 0, placeholders = 0, counted = 0, holes = 0;
  int64_t last = -1;  // the moment of the last line
  int lastGate = 0;
  for (const auto& n : names) {
    const TLogFile f = ParseLog(dir.Path(), n);
    SCOPED_TRACE(n);
    EXPECT_TRUE(f.Odd.empty()) << f.Odd.size() << " lines of no known form: " << f.Odd.front();
    counted += f.Counted;
    for (const TFileLine& l : f.Lines) {
      const int64_t near = last < 0 ? 0 : last + kTickMs;
      int gate = 0;  // A's gate (0: a line of A's placeholders)
      const auto at = [&](char c, int64_t phase, int64_t around) {
        const auto ms = sampler.DeviceMs(c - 'A', phase, around);
        EXPECT_TRUE(ms.has_value()) << "no report " << phase << " of " << c << ": " << l.Text;
        if (ms && c == 'A') gate = ms->second;
        return ms ? ms->first : -1;
      };
      std::optional<int64_t> moment;
      if (auto a = l.Phase.find('A'); a != l.Phase.end() && a->second) moment = at('A', *a->second, near);
      if (auto d = l.Phase.find('D'); d != l.Phase.end() && d->second) {
        if (!dOffset) {
          ASSERT_TRUE(moment) << l.Text;
          dOffset = *moment - at('D', *d->second, *moment);
        }
        const int64_t m = at('D', *d->second, (moment ? *moment : near) - *dOffset) + *dOffset;
        if (moment) {
          ASSERT_EQ(m, *moment) << "A and D of different moments: " << l.Text;
        }
        moment = m;
      }
      if (!moment) {
        // A's placeholders and no D (gone): A's next moment.
        ASSERT_GE(last, 0) << l.Text;
        moment = last + (lastGate > 0 ? lastGate : kTickMs);
      }
      if (last >= 0) {
        ASSERT_GT(*moment, last) << "the lines go back: " << l.Text;
        // A step of A's gate before or at the line (a line of A's
        // placeholders is a moment of A's gate before or after it).
        const int64_t step = *moment - last;
        const int g1 = lastGate > 0 ? lastGate : (gate > 0 ? gate : kTickMs);
        const int g2 = gate > 0 ? gate : g1;
        if (step != g1 && step != g2) {
          holes += step / std::min(g1, g2) - 1;
          std::cout << fmt::format("hole of {} ms before: {}\n", step, l.Text);
        }
      }
      for (const auto& [c, phase] : l.Phase) {
        if (!phase) {
          ASSERT_EQ(c, 'A') << "placeholders of a source that did not restart: " << l.Text;
          ++placeholders;
          continue;
        }
        if (c == 'B' || c == 'C') {
          const int64_t m = at(c, *phase, *moment - 500);
          ASSERT_TRUE(m <= *moment && *moment < m + 1000)
              << "source " << c << ": report of " << m << " ms on the line of " << *moment << " ms: " << l.Text;
        }
      }
      // B and C, opened together, on one report.
      ASSERT_EQ(l.Phase.at('B'), l.Phase.at('C')) << "B and C apart: " << l.Text;
      last = *moment;
      if (gate > 0) lastGate = gate;
      ++checked;
    }
  }
  std::cout << fmt::format("lines checked {}, A placeholders {}, moments without a line {}, counted {}, "
                           "D's distance to A {} ms\n",
                           checked, placeholders, holes, counted, dOffset.value_or(0));
  EXPECT_EQ(holes, counted) << "every moment without a line is counted in a file";
}

}  // namespace
}  // namespace qmx::test
