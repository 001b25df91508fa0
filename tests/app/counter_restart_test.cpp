// A mode command for the mode a counter is already in: the simulator answers
// it with a header announcement and restarts its phase at 0. The assembled
// program runs offscreen on two simulators at 100 ms read by the real report
// thread, with a log file of source B's phases; the user picks
// Source > B > Mode > Phase (already ticked) through its QAction. The Allan
// deviations and phase residua stay at the simulator's level, and no log
// file holds phases of two runs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/main_form.h"
#include "app/program.h"
#include "logging/qmx_multi_sampler.h"
#include "program_support.h"
#include "sessions/qmb_data.h"
#include "sessions/report_thread.h"
#include "sessions/zt_session.h"
#include "temp_dir.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kChannels = 4;
// The simulator's noise: 0.001 Hz on 10 MHz per 100 ms gate, white
// frequency noise: 1e-10 at tau 100 ms, 1e-10 / sqrt(10) at tau 1 s.
constexpr double kAdevGate = 1e-10;
constexpr int32_t kTauGate = 0;    // 1 sample
constexpr int32_t kTauSecond = 3;  // 10 samples: 1 s
// Estimates from ten blocks or more: a factor of 5 either way is the
// simulator's level; a mixed run is orders of magnitude off.
constexpr double kLevelFactor = 5.0;
constexpr int64_t kBlocks = 10;

struct TLogFile {
  std::string Name;
  std::vector<std::string> Lines;
};

class CounterRestartTest : public test::TProgramUserTest {
 protected:
  void Start(bool addHeader) {
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "SessionCount=2\nChildCount=0\n";
    for (int n = 0; n < 2; ++n)
      ini << fmt::format(
          "Session_{0}_SessionType=0\nSession_{0}_OpenString=DemoData\nSession_{0}_ConnectionType=8\n"
          "Session_{0}_DemoRate=6\nSession_{0}_DemoChannels={1}\nSession_{0}_ClearBuffer=0\n",
          n, kChannels);
    ini.close();
    ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
    ASSERT_TRUE(test::RunEventsUntil([] {
      const std::shared_ptr<TSessionItem> s = GetSessionByIndex(1);
      return s != nullptr && s->Snapshot()->IntervalMs == 100 && s->Snapshot()->Mode == 0;
    })) << "source B never ran in phase mode at 100 ms";
    auto* sampler = dynamic_cast<TQMX_MultiSampler*>(GetMultiSampler());
    ASSERT_NE(sampler, nullptr);
    TLogDefinition def;
    std::array<TEnableSet, kEnableSets> sets{};
    for (int32_t c = 0; c < kChannels; ++c) sets[0][size_t(c)] = true;
    def.AddSimple(TSimpleLogDefinition(1, uint16_t(1u << ltPhase), false, scStandard, sets));
    def.FileName = dir_.Path() + "Logs/PhaseB.txt";
    def.AddHeader = addHeader;
    def.Enabled = true;
    sampler->BaseAddDefinition(def);
    store_ = std::dynamic_pointer_cast<TZTSessionItem>(GetSessionByIndex(1))->GetQmbStore();
    ASSERT_NE(store_, nullptr);
  }

  // Allan deviation of every channel at tau index t; empty until each has one.
  std::vector<double> Adev(int32_t t) const {
    std::vector<double> out;
    for (int32_t c = 1; c <= kChannels; ++c) {
      const std::vector<double> v = store_->GetAllanValues(c);
      if (size_t(t) >= v.size() || v[size_t(t)] == 0.0) return {};
      out.push_back(v[size_t(t)]);
    }
    return out;
  }
  // Enough blocks at the 1 s tau for a fair estimate.
  bool AllanSettled(int64_t blocks) const {
    const std::vector<int64_t> counts = store_->GetAllanTauCounts();
    return counts.size() > size_t(kTauSecond) && counts[size_t(kTauSecond)] >= blocks && !Adev(kTauSecond).empty();
  }
  // The phase residua the value table shows, in ns.
  std::vector<double> Residua() const {
    std::vector<double> out;
    for (int32_t c = 1; c <= kChannels; ++c) {
      const std::string text = store_->GetValueText(vkPhaseRes, c);
      try {
        out.push_back(std::stod(text));
      } catch (const std::exception&) {
        out.push_back(NAN);
      }
    }
    return out;
  }
  static std::string Show(const std::vector<double>& v) {
    std::string out;
    for (double x : v) out += fmt::format(" {:.3E}", x);
    return out;
  }

  std::vector<TLogFile> LogFiles() const {
    std::vector<TLogFile> out;
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.Path() + "Logs", ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
      // PhaseB_<date>_<n>.txt: by n.
      const auto n = [](const fs::path& p) {
        const std::string s = p.stem().string();
        return std::stoi(s.substr(s.rfind('_') + 1));
      };
      return n(a) < n(b);
    });
    for (const auto& f : files) {
      TLogFile file{f.filename().string(), {}};
      std::ifstream in(f);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        file.Lines.push_back(line);
      }
      out.push_back(std::move(file));
    }
    return out;
  }
  // The phases of a data line; empty for other lines.
  static std::vector<double> Phases(const std::string& line) {
    if (line.empty() || line[0] == '#' || line.find("# # ") != std::string::npos || line.size() < 18) return {};
    std::istringstream in(line.substr(17));
    std::vector<double> out;
    for (std::string field; in >> field;) {
      try {
        out.push_back(std::stod(field));
      } catch (const std::exception&) {
        return {};
      }
    }
    // After the time text and the source's column, one phase per channel.
    if (out.size() < size_t(kChannels)) return {};
    return std::vector<double>(out.end() - kChannels, out.end());
  }
  static size_t DataLineCount(const TLogFile& f) {
    return size_t(std::count_if(f.Lines.begin(), f.Lines.end(), [](const std::string& l) { return !Phases(l).empty(); }));
  }
  // Lines of a file whose phase of some channel went back: a second run.
  static std::vector<std::string> PhaseJumps(const TLogFile& f) {
    std::vector<std::string> out;
    std::vector<double> last;
    for (const std::string& line : f.Lines) {
      const std::vector<double> p = Phases(line);
      if (p.empty()) continue;
      for (size_t c = 0; c < p.size() && !last.empty(); ++c)
        if (p[c] < last[c]) {
          out.push_back(f.Name + ": " + line);
          break;
        }
      last = p;
    }
    return out;
  }

  // What a wait that failed found.
  std::string State() const {
    std::string out = "Allan samples per tau:";
    for (int64_t n : store_->GetAllanTauCounts()) out += fmt::format(" {}", n);
    for (const TLogFile& f : LogFiles()) {
      out += fmt::format("; {}: {} lines, {} data lines", f.Name, f.Lines.size(), DataLineCount(f));
      if (!f.Lines.empty()) out += ", last: " + f.Lines.back();
    }
    for (const auto& m : program_->Form().Messages().Snapshot()) out += fmt::format("; [{}] {}", m->Code, m->Text);
    return out;
  }

  std::shared_ptr<TQMB_DataManagement> store_;
};

TEST_F(CounterRestartTest, TheSameModeAgainRestartsStatisticsAndMarksTheLog) {
  struct TCase {
    bool AddHeader;
  };
  for (const TCase c : {TCase{true}, TCase{false}}) {
    SCOPED_TRACE(c.AddHeader ? "log file with header" : "log file without header");
    ASSERT_NO_FATAL_FAILURE(Start(c.AddHeader));
    ASSERT_TRUE(test::RunEventsUntil([&] {
      const auto files = LogFiles();
      return AllanSettled(kBlocks) && !files.empty() && DataLineCount(files[0]) >= 20;
    }, 60000))
        << "no Allan deviations or log lines; " << State();
    const std::vector<double> before1 = Adev(kTauSecond), beforeGate = Adev(kTauGate);
    const std::vector<double> residuaBefore = Residua();
    const size_t filesBefore = LogFiles().size();
    ASSERT_EQ(filesBefore, 1u);

    QAction* phase = test::MenuEntry(program_->Form().SourceMenu(), QStringLiteral("ModePhase_1"));
    ASSERT_NE(phase, nullptr);
    ASSERT_TRUE(phase->isEnabled());
    ASSERT_TRUE(test::RunEventsUntil([&] { return phase->isChecked(); })) << "B runs in phase mode";
    const int64_t samples = store_->GetAllanTauCounts().at(0);
    phase->trigger();
    // The restart empties the Allan tables; then they fill again.
    ASSERT_TRUE(test::RunEventsUntil([&] {
      const std::vector<int64_t> counts = store_->GetAllanTauCounts();
      return counts.empty() || counts[0] < samples;
    }, 30000)) << "the Allan statistics did not restart; " << State();
    ASSERT_TRUE(test::RunEventsUntil([&] {
      const auto files = LogFiles();
      return AllanSettled(kBlocks) && files.size() >= 2 && DataLineCount(files.back()) >= 20;
    }, 60000)) << "no Allan deviations or log lines after the restart; " << State();
    const std::vector<double> after1 = Adev(kTauSecond), afterGate = Adev(kTauGate);
    const std::vector<double> residuaAfter = Residua();
    std::cout << fmt::format("{}: ADEV tau 1 s before{} after{}; tau 100 ms before{} after{}; residuum ns before{} after{}\n",
                             c.AddHeader ? "with header" : "without header", Show(before1), Show(after1),
                             Show(beforeGate), Show(afterGate), Show(residuaBefore), Show(residuaAfter));
    const double level1 = kAdevGate / std::sqrt(10.0);
    for (const auto& [name, values, level] :
         {std::tuple{"tau 1 s before", before1, level1}, std::tuple{"tau 1 s after", after1, level1},
          std::tuple{"tau 100 ms before", beforeGate, kAdevGate}, std::tuple{"tau 100 ms after", afterGate, kAdevGate}}) {
      ASSERT_EQ(values.size(), size_t(kChannels)) << name;
      for (double v : values) {
        EXPECT_GT(v, level / kLevelFactor) << name << Show(values);
        EXPECT_LT(v, level * kLevelFactor) << name << Show(values);
      }
    }
    for (double r : residuaAfter) EXPECT_LT(std::abs(r), 1000.0) << "residuum after the restart" << Show(residuaAfter);

    // The log: the run before and the run after the restart in files of their own.
    const std::vector<TLogFile> files = LogFiles();
    ASSERT_GE(files.size(), 2u);
    for (const TLogFile& f : files) {
      const std::vector<std::string> jumps = PhaseJumps(f);
      EXPECT_TRUE(jumps.empty()) << jumps.size() << " phase jumps, first: " << jumps.front();
    }
    const std::string& first = files[1].Lines.empty() ? std::string() : files[1].Lines.front();
    if (c.AddHeader) {
      bool named = false;
      for (const std::string& l : files[1].Lines)
        named |= l.find("Source B Measurement settings changed") != std::string::npos;
      EXPECT_TRUE(named) << "the second file's header names the restart";
    } else {
      EXPECT_FALSE(first.empty() || first[0] == '#') << "a file without header: " << first;
    }
    bool told = false;
    for (const auto& m : program_->Form().Messages().Snapshot())
      told |= m->Code == 92 && m->Text.find("Log closed (Source B Measurement settings changed)") != std::string::npos;
    EXPECT_TRUE(told) << "the closed file is told";

    test::EndProgram(program_);
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_.Path() + "Logs", ec);
    fs::remove(dir_.Path() + "qmx.ini", ec);
  }
}

}  // namespace
}  // namespace qmx
