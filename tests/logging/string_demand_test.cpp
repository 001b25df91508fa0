// The stores build only the data strings the multi-sampler's definitions read.
// A counter session on the simulator (TZT_SimulDevice, "DemoData") -> report
// thread -> store -> TQMX_MultiSampler, files in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "demo_road.h"
#include "fake_source.h"
#include "logging/session_source.h"
#include "sessions/zt_session.h"
#include "zt_session_access.h"

namespace qmx::test {
namespace {

constexpr uint16_t Kinds(std::initializer_list<int32_t> kinds) {
  uint16_t m = 0;
  for (int32_t k : kinds) m = static_cast<uint16_t>(m | (1u << k));
  return m;
}

TEST(StringDemand, PublishedPerSessionForTheClassesAndPositionsDefinitionsRead) {
  struct TCase {
    const char* Name;
    uint16_t Kinds;
    uint8_t StringClass;
    TStringDemand Expected;  // of source 0 (source 1 is in no definition)
  };
  const TCase cases[] = {
      {"phase and frequency", Kinds({ltPhase, ltFrequency}), scStandard,
       StringClassDemand(scStandard) | StringPositionDemand(scStandard, 0) | StringPositionDemand(scStandard, 1)},
      {"phase differences and predecessor", Kinds({ltPhaseDiff, ltPhasePredecessor}), scStandard,
       StringClassDemand(scStandard) | StringPositionDemand(scStandard, 2) | StringPositionDemand(scStandard, 6)},
      // Any kind also opens the standard class (the sampler takes it then).
      {"raw data", Kinds({ltRaw1ms}), scSpecial,
       StringClassDemand(scStandard) | StringClassDemand(scSpecial) | StringPositionDemand(scSpecial, 3)},
      {"virtual", Kinds({ltFreqAbsV}), scVirtual,
       StringClassDemand(scStandard) | StringClassDemand(scVirtual) | StringPositionDemand(scVirtual, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    TQMX_MultiSampler sampler(-1, nullptr);
    sampler.SetDefaultFolder(dir.Path());
    TFakeSource a(0, 1000), b(1, 1000);
    sampler.BaseUpdateSessionList({&a, &b});
    EXPECT_EQ(sampler.StringDemand(0, false), 0u) << "no definition: nothing is read";
    TLogDefinition d(MakeSource(0, c.Kinds, 2, c.StringClass));
    d.FileName = dir.Path() + "D.txt";
    d.Enabled = true;
    const int32_t di = sampler.BaseAddDefinition(d);
    EXPECT_EQ(sampler.StringDemand(0, false), c.Expected);
    EXPECT_EQ(sampler.StringDemand(1, false), 0u);
    EXPECT_EQ(sampler.StringDemand(0, true), 0u) << "the copy session is another source";
    sampler.BaseSetEnabled(di, false);
    EXPECT_EQ(sampler.StringDemand(0, false), 0u) << "a disabled definition reads nothing";
    sampler.BaseSetEnabled(di, true);
    EXPECT_EQ(sampler.StringDemand(0, false), c.Expected);
    sampler.BaseRemoveDefinition(di);
    EXPECT_EQ(sampler.StringDemand(0, false), 0u);
  }
}

class StringDemandE2E : public TDemoRoadTest {};

TEST_F(StringDemandE2E, StringsAreBuiltFromTheNextReportOnOnlyWhileADefinitionReadsThem) {
  TTempDir dir;
  TQMX_MultiSampler sampler(-1, nullptr);
  sampler.SetDefaultFolder(dir.Path());
  auto s = std::make_shared<TZTSessionItem>(-1, 0, nullptr, nullptr);
  ZtState::DemoRate(*s) = 0;  // 1 ms
  s->SetOpenParams("DemoData", ctUSB, 0x00FF00, "Demand");
  TSessionSamplerSource source(*s);
  sampler.BaseUpdateSessionList({&source});
  registry_.SetSession(0, s);
  ASSERT_EQ(s->OpenDevice(), "");
  StartReportThread();
  TQMB_DataManagement& store = *s->GetQmbStore();
  ASSERT_TRUE(WaitUntil([&] { return store.GetChannelCount() > 0; }, std::chrono::seconds(60)));
  // Reports flow: wait for many different ones.
  const auto waitReports = [&](size_t n) {
    std::set<std::string> seen;
    return WaitUntil(
        [&] {
          seen.insert(store.GetLastReportText());
          return seen.size() >= n;
        },
        std::chrono::seconds(60));
  };

  // No definition: nothing is built.
  ASSERT_TRUE(waitReports(20));
  EXPECT_EQ(store.SamplerStringsBuilt(), 0);
  EXPECT_TRUE(store.GetDataStrings().Frequency.empty());

  // Phase and frequency: those (and the linear combinations) from the next report on.
  TLogDefinition d(MakeSource(0, Kinds({ltPhase, ltFrequency}), 4));
  d.FileName = dir.Path() + "PF.txt";
  d.Enabled = true;
  const int32_t pf = sampler.BaseAddDefinition(d);
  ASSERT_TRUE(WaitUntil([&] { return !store.GetDataStrings().Frequency.empty(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(waitReports(20));
  {
    const auto st = store.GetDataStrings();
    EXPECT_FALSE(st.Phase.empty());
    EXPECT_TRUE(st.PhaseDiff.empty()) << "no definition reads phase differences";
    EXPECT_TRUE(st.PhasePre.empty());
    EXPECT_TRUE(st.PhaseRes.empty());
  }
  EXPECT_GT(store.SamplerStringsBuilt(), 0);

  // A definition added later gets its strings from the next report on.
  TLogDefinition diff(MakeSource(0, Kinds({ltPhaseDiff, ltPhasePredecessor}), 4));
  diff.FileName = dir.Path() + "Diff.txt";
  diff.Enabled = true;
  const int32_t di = sampler.BaseAddDefinition(diff);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto st = store.GetDataStrings();
        return !st.PhaseDiff.empty() && !st.PhasePre.empty() && !st.Frequency.empty();
      },
      std::chrono::seconds(60)));

  // Both removed: nothing is built any more.
  sampler.BaseRemoveDefinition(di);
  sampler.BaseRemoveDefinition(pf);
  ASSERT_TRUE(waitReports(5));  // a report under way may still have asked before
  const int64_t built = store.SamplerStringsBuilt();
  ASSERT_TRUE(waitReports(40));
  EXPECT_EQ(store.SamplerStringsBuilt(), built);
  thread_.reset();
  // The files are the writer thread's: read once it has done all.
  ASSERT_TRUE(sampler.Flush());

  // The files got data lines.
  int dataLines = 0;
  for (const auto& name : FilesIn(dir.Path())) {
    for (const auto& l : SplitCrLf(ReadFile(dir.Path() + name))) {
      if (!l.empty() && l[0] != '#') ++dataLines;
    }
  }
  EXPECT_GT(dataLines, 0);
}

}  // namespace
}  // namespace qmx::test
