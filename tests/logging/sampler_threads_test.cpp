// The report thread pushes while the window thread changes definitions,
// settings and sessions: every file stays whole and nothing deadlocks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_source.h"

namespace qmx::test {
namespace {

// A second thread pushes numbered reports for both sources while the test's own thread runs 200
// rounds of calls on the same sampler. The pushing stops first, then the definition is disabled
// and the writer flushed; only then are message counts and file texts compared.
TEST(SamplerThreadsTest, PushesWhileDefinitionsChange) {
  TTempDir dir;
  std::atomic<int> opened{0}, closed{0};
  // Every code other than kMsgLogOpened counts as a close, so a third kind of message would upset
  // the final comparison.
  TQMX_MultiSampler sampler(-1, [&](int32_t, int32_t code, int32_t, const std::string&, int32_t, bool) {
    (code == kMsgLogOpened ? opened : closed).fetch_add(1);
  });
  sampler.SetDefaultFolder(dir.Path());
  TFakeSource a(0, 10), b(1, 10, 1);
  sampler.BaseUpdateSessionList({&a, &b});
  TLogDefinition d(MakeSource(0, 0x0003));
  d.AddSimple(MakeSource(1, 0x0001));
  d.FileName = dir.Path() + "T.txt";
  d.AddHeader = true;
  d.Enabled = true;
  const int32_t i = sampler.BaseAddDefinition(d);

  std::atomic<bool> stop{false};
  std::thread reports([&] {
    for (int t = 0; !stop.load(); ++t) {
      TMultiSamplerStrings s;
      s[0] = fmt::format("0{:>26}{:>26}", t, t);
      s[1] = fmt::format("{:>22}{:>22}", t, t);
      sampler.BaseAddSingleString(1, false, fmt::format("{:>26}", t));
      sampler.BaseAddStrings(0, false, s);
    }
  });
  for (int k = 0; k < 200; ++k) {
    // Round 0 disables and round 199 enables, so the loop ends with the definition on; it is
    // turned off after the join, before opened and closed are compared.
    sampler.BaseSetEnabled(i, k % 2 == 1);
    sampler.SettingsChanged(sbLogTimeZone);
    sampler.UpdateSession(0, false, seDataCleared, "");
    sampler.BaseAddWarning(1, false, "warning");
    (void)sampler.GetLogDefinition(i);
    (void)sampler.IsAnyLogEnabled();
  }
  stop = true;
  reports.join();
  sampler.BaseSetEnabled(i, false);
  // The files are the writer thread's: checked once it has done all.
  ASSERT_TRUE(sampler.Flush());
  EXPECT_EQ(opened.load(), closed.load());
  for (const auto& f : FilesIn(dir.Path())) {
    const std::string text = ReadFile(dir.Path() + f);
    EXPECT_EQ(text.substr(0, 12), "#Filename:  ");
    // A file cut off in the middle of a line would not end in CR LF.
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  }
}

}  // namespace
}  // namespace qmx::test
