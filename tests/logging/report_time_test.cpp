// The computer time of a log line is the time its report was taken from the
// device, not the time the line is written.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "fake_source.h"

namespace qmx::test {
namespace {

constexpr double kMsDay = 1.0 / 86'400'000.0;

// One counter report with two phase values and no device time.
TMultiSamplerStrings Report(int64_t t) {
  TMultiSamplerStrings s;
  s[0] = fmt::format("0{:>26}{:>26}", fmt::format("{}.25", t), fmt::format("{}.25", t + 1000));
  s[1] = fmt::format("{:>22}{:>22}", fmt::format("{}.5", t), fmt::format("{}.5", t + 1000));
  return s;
}

// Logs the phase of source a without header into the folder; the index of the definition.
int32_t AddPhaseLog(TQMX_MultiSampler& sampler, TFakeSource& a, const TTempDir& dir) {
  sampler.SetDefaultFolder(dir.Path());
  sampler.BaseUpdateSessionList({&a});
  TLogDefinition d(MakeSource(0, 1u << ltPhase));
  d.FileName = dir.Path() + "Log.txt";
  d.AddHeader = false;
  d.Enabled = true;
  return sampler.BaseAddDefinition(d);
}

struct TCase {
  const char* Name;
  double WriterLateMs;  // the clock when the line is written, after the report was taken
  bool ClockStands;     // the clock does not move while the lines are written
};

TEST(ReportTime, LineTimeIsTheTimeTheReportWasTaken) {
  const TCase cases[] = {
      {"in time", 0.0, false},
      {"writer late", 2500.0, false},
      {"writer late, clock standing", 0.0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    const TDateTime t0 = EncodeDateTime({2026, 12, 13, 8, 15, 8, 864});
    TDateTime clock = t0;
    TQMX_MultiSampler sampler(-1, nullptr);
    sampler.SetWaitForWrites(true);
    sampler.SetClock([&] { return clock; });
    TFakeSource a{0, 100};
    const int32_t i = AddPhaseLog(sampler, a, dir);
    constexpr int kReports = 30;
    std::vector<std::string> expected;
    for (int k = 0; k < kReports; ++k) {
      const TDateTime taken = t0 + 100.0 * k * kMsDay;
      expected.push_back(sampler.TimeStringAt(taken));
      // The injected clock moves only after the report was taken.
      clock = c.ClockStands ? t0 + 3000.0 * kMsDay : taken + c.WriterLateMs * kMsDay;
      a.PcTime = taken;
      sampler.BaseAddStrings(0, false, Report(k));
    }
    const std::string file = sampler.CurrentFileName(i);
    ASSERT_FALSE(file.empty());
    const auto lines = SplitCrLf(ReadFile(file));
    ASSERT_EQ(lines.size(), size_t(kReports)) << "no line missing:\n" << ReadFile(file);
    std::set<std::string> seen;
    for (int k = 0; k < kReports; ++k) {
      const std::string time = lines[size_t(k)].substr(0, expected[size_t(k)].size());
      EXPECT_EQ(time, expected[size_t(k)]) << "line " << k;
      EXPECT_TRUE(seen.insert(time).second) << "repeated time " << time;
    }
  }
}

// Without a report time (a source that has none) the line keeps the clock's time.
TEST(ReportTime, WithoutAReportTimeTheClockCounts) {
  TTempDir dir;
  const TDateTime t0 = EncodeDateTime({2026, 12, 13, 8, 15, 8, 864});
  TQMX_MultiSampler sampler(-1, nullptr);
  sampler.SetWaitForWrites(true);
  sampler.SetClock([&] { return t0; });
  TFakeSource a{0, 100};
  const int32_t i = AddPhaseLog(sampler, a, dir);
  sampler.BaseAddStrings(0, false, Report(1));
  const auto lines = SplitCrLf(ReadFile(sampler.CurrentFileName(i)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 17), sampler.TimeStringAt(t0));
}

}  // namespace
}  // namespace qmx::test
