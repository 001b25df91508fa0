// Reads that come late, as on a loaded machine: the first source's reports
// are read up to 1.6 gates after their moments, some in a burst with the
// next ones, while the other source's come on time, and the computer's
// clock is set back or forward by an hour. After a cut the lines join the
// reports of one moment each, and no moment is counted as a line not
// written: every report has its line.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "fake_source.h"
#include "logging/qmx_multi_sampler.h"
#include "temp_dir.h"

namespace qmx::test {
namespace {

struct TLateCase {
  const char* Name;
  int32_t GateMs;
  // Ticks of A read late, and by how many ms.
  std::map<int64_t, int32_t> Late;
  // The computer's clock is set by StepMs at tick StepAt (0: never).
  int64_t StepAt = 0;
  double StepMs = 0;
};

class LateReadsTest : public ::testing::TestWithParam<TLateCase> {};

TEST_P(LateReadsTest, LinesAfterACutJoinOneMomentAndCountNothingThatWasWritten) {
  const TLateCase& c = GetParam();
  TTempDir dir;
  TQMX_MultiSampler sampler(-1, nullptr);
  sampler.SetWaitForWrites(true);
  sampler.SetDefaultFolder(dir.Path());
  TFakeSource a(0, c.GateMs), b(1, c.GateMs);
  a.Channels = b.Channels = 1;
  a.Serial = b.Serial = 7;
  sampler.BaseUpdateSessionList({&a, &b});
  TLogDefinition def;
  const uint16_t phase = 1u << ltPhase;
  def.Simple = {MakeSource(0, phase, 1), MakeSource(1, phase, 1)};
  def.FileName = dir.Path() + "Late.txt";
  def.AddHeader = true;
  def.Enabled = true;
  sampler.BaseAddDefinition(def);

  const TDateTime t0 = EncodeDateTime({2026, 12, 13, 12, 0, 0, 0});
  // Read times on a clock that is never set; the computer's clock is set
  // by StepMs from tick StepAt on.
  const auto at = [&](int64_t tick, double ms) { return t0 + (double(tick) * c.GateMs + ms) / 86'400'000.0; };
  const auto onPc = [&](int64_t tick, TDateTime t) {
    return c.StepAt > 0 && tick >= c.StepAt ? t + c.StepMs / 86'400'000.0 : t;
  };
  // Every report in the order the computer reads it: B 2 ms after its
  // moment, A 3 ms after (or late).
  struct TRead {
    TDateTime Time;
    char Source;
    int64_t Tick;
  };
  const auto feed = [&](int64_t from, int64_t to) {
    std::vector<TRead> reads;
    for (int64_t t = from; t < to; ++t) {
      reads.push_back({at(t, 2), 'B', t});
      const auto late = c.Late.find(t);
      reads.push_back({at(t, 3 + (late == c.Late.end() ? 0 : late->second)), 'A', t});
    }
    // A's reads keep their order: a late one holds the next ones back.
    TDateTime lastA = 0;
    for (auto& r : reads) {
      if (r.Source != 'A') continue;
      r.Time = std::max(r.Time, lastA);
      lastA = r.Time;
    }
    std::stable_sort(reads.begin(), reads.end(), [](const TRead& x, const TRead& y) { return x.Time < y.Time; });
    for (const TRead& r : reads) {
      TFakeSource& s = r.Source == 'A' ? a : b;
      s.PcTime = onPc(r.Tick, r.Time);
      // The counters' time stamps, every whole second.
      const int64_t tenths = r.Tick * c.GateMs / 100;
      if (tenths % 10 == 0) sampler.BaseAddTimeStamp(s.Index, false, static_cast<int32_t>(tenths));
      sampler.BaseAddStrings(s.Index, false, Tagged(r.Source, r.Tick, false));
    }
  };
  feed(0, 30);
  // B's settings change: the file is cut, the lines go on.
  sampler.UpdateSession(1, false, seMeasurementSettings, {});
  feed(30, 90);
  sampler.Flush();

  const std::regex lost(R"((\d+) lines? not written)");
  int64_t counted = 0, lines = 0;
  std::vector<int64_t> ticks;
  std::vector<std::string> bad;
  const auto names = FilesIn(dir.Path());
  ASSERT_GE(names.size(), 2u) << "one cut";
  for (const auto& n : names) {
    for (const auto& line : SplitCrLf(ReadFile(dir.Path() + n))) {
      std::smatch m;
      if (std::regex_search(line, m, lost)) counted += std::stoll(m[1].str());
      if (line.empty() || line[0] == '#' || line.find("# #") != std::string::npos) continue;
      ++lines;
      const auto pa = line.find('A', 17), pb = line.find('B', 17);
      if (pa == std::string::npos || pb == std::string::npos) {
        bad.push_back(line);
        continue;
      }
      const int64_t ta = std::stoll(line.substr(pa + 1)), tb = std::stoll(line.substr(pb + 1));
      if (ta != tb) bad.push_back(line);
      ticks.push_back(ta);
    }
  }
  for (const auto& l : bad) ADD_FAILURE() << "a line of two moments: " << l;
  EXPECT_EQ(counted, 0) << "no line is missing, none may be counted";
  ASSERT_FALSE(ticks.empty());
  for (size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], ticks[i - 1] + 1) << "every moment has its line";
  EXPECT_GE(lines, 85);
  if (HasFailure()) for (const auto& n : names) std::cout << "== " << n << "\n" << ReadFile(dir.Path() + n);
}

INSTANTIATE_TEST_SUITE_P(
    Gates, LateReadsTest,
    ::testing::Values(TLateCase{"Gate100ms", 100, {{40, 160}, {41, 61}, {55, 60}, {70, 90}, {71, 40}}},
                      TLateCase{"Gate1s", 1000, {{40, 600}, {55, 1600}, {56, 700}, {70, 900}}},
                      TLateCase{"ClockSetBack", 100, {{40, 160}, {41, 61}, {70, 90}}, 60, -3'600'000},
                      TLateCase{"ClockSetForward", 100, {{40, 160}, {41, 61}, {70, 90}}, 60, 3'600'000}),
    [](const ::testing::TestParamInfo<TLateCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace qmx::test
