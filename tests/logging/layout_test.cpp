// Byte-exact header and data lines of a two-source log file against the
// golden file in tests/logging/golden (QMX_UPDATE_GOLDEN=1 rewrites it).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_source.h"

namespace qmx::test {
namespace {

// Two end-to-end runs of the sampler, each fed fixed reports from fake sources and compared as a
// whole file with a stored text. Each test sets up its sources, adds one enabled definition with a
// header, pushes the reports in a set order, then disables the definition and reads the file.
// Start times and report stamps are constants and the temporary folder is replaced in the text, so
// that runs can be compared byte for byte.
const std::string kGoldenDir = std::filesystem::path(__FILE__).parent_path().string() + "/golden/";

// The width is a minimum: F(26, 1) gives 21 spaces and "1.000", while a longer number would widen
// the field instead of being cut.
std::string F(int32_t w, double v) { return fmt::format("{:>{}.3f}", v, w); }

void CheckGolden(const std::string& name, std::string text) {
  const std::string path = kGoldenDir + name;
  if (std::getenv("QMX_UPDATE_GOLDEN")) {
    // The temporary stream closes at the end of this statement, so the read below already sees the
    // whole new text.
    std::ofstream(path, std::ios::binary) << text;
  }
  EXPECT_EQ(text, ReadFile(path)) << "golden file " << path;
}

std::string Normalise(std::string text, const std::string& dir) {
  // Each search starts again at the front, so the loop ends only if dir is not empty and does not
  // occur in the replacement.
  for (size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "/logs/");
  return text;
}

TEST(LayoutTest, TwoSourceFileMatchesGolden) {
  // Declared first, so it is destroyed after the sampler that writes into it.
  TTempDir dir;
  TQMX_MultiSampler sampler(-1, {});
  sampler.SetWaitForWrites(true);
  sampler.SetDefaultFolder(dir.Path());
  TFakeSource a(0, 1000);
  a.Friendly = "Lab 1";
  a.Open = "USB:QMB#1234";
  a.Names = {"Maser", "A very long hydrogen maser name"};
  a.ReportTime = EncodeDateTime({2026, 12, 13, 12, 0, 0, 0});
  TFakeSource b(1, 100);
  b.Open = "TCP:192.0.2.7:4001";
  b.Channels = 3;
  b.Names = {"Rb", "GPS", "Cs"};
  sampler.BaseUpdateSessionList({&a, &b});

  TLogDefinition d(MakeSource(0, (1u << ltPhase) | (1u << ltFrequency) | (1u << ltPhaseDiff)));
  TSimpleLogDefinition second = MakeSource(1, 1u << ltFrequency, 0);
  second.SetEnabledText(1, "011");
  d.AddSimple(second);
  d.FileName = dir.Path() + "Layout.txt";
  d.AddHeader = true;
  d.Enabled = true;
  const int32_t i = sampler.BaseAddDefinition(d);

  for (int t = 1; t <= 3; ++t) {
    sampler.BaseAddTimeStamp(0, false, t);
    sampler.BaseAddTimeStamp(1, false, t);
    // Ten reports 100 ms apart from source 1 precede the one report of source 0 for the same
    // second; t = 2, k = 3 is stamped 120002.300 and carries 23.000 in s[0].
    for (int k = 0; k < 10; ++k) {
      TMultiSamplerStrings s;
      s[0] = "0" + F(26, t * 10 + k) + F(26, t * 10 + k) + F(26, t * 10 + k);
      s[1] = F(22, 0.5 + t * 10 + k) + F(22, 1.5 + t * 10 + k) + F(22, 2.5 + t * 10 + k);
      s[8] = fmt::format("261213 1200{:02}.{:03}", t, k * 100);
      sampler.BaseAddStrings(1, false, s);
    }
    TMultiSamplerStrings s;
    // Only the second report starts with "1", so the golden text covers both leading characters as
    // well as negative values.
    s[0] = (t == 2 ? "1" : "0") + F(26, t * 1e6) + F(26, -t * 1e6);
    s[1] = F(22, 10e6 + t) + F(22, 5e6 - t);
    s[2] = F(26, 1.0 * t) + F(26, 2.0 * t);
    s[8] = fmt::format("261213 1200{:02}.000", t);
    sampler.BaseAddStrings(0, false, s);
  }
  const std::string file = sampler.CurrentFileName(i);
  ASSERT_FALSE(file.empty());
  // The file name is fetched before this call, while the definition is still enabled.
  sampler.BaseSetEnabled(i, false);
  const std::string text = ReadFile(file);
  // The split consumes the CR LF pairs, so a line feed still found here would be one without its
  // CR.
  for (const auto& line : SplitCrLf(text)) EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  CheckGolden("two_source.txt", Normalise(text, dir.Path()));
}

TEST(LayoutTest, PlaceholdersSensorAndSyncTimeColumns) {
  TTempDir dir;
  TQMX_MultiSampler sampler(-1, {});
  sampler.SetWaitForWrites(true);
  sampler.SetDefaultFolder(dir.Path());
  TFakeSource a(0, 1000);
  a.ReportTime = EncodeDateTime({2026, 12, 13, 12, 0, 0, 0});
  TFakeSource sensor(2, 1000, 1);
  sensor.Names = {"Temperature", "Humidity"};
  sampler.BaseUpdateSessionList({&a, &sensor});
  TLogDefinition d(MakeSource(0, 1u << ltPhase));
  d.AddSimple(MakeSource(2, 1u << ltPhase));
  d.FileName = dir.Path() + "Sensor.txt";
  d.AddHeader = true;
  d.Enabled = true;
  d.Option = true;
  const int32_t i = sampler.BaseAddDefinition(d);
  // Equal to the stamp of the first report below; the other two follow one and two seconds later.
  sampler.SetSessionSyncTime(0, false, "12:00:01");
  TMultiSamplerStrings s;
  s[0] = "0" + F(26, 1) + F(26, 2);
  s[8] = "261213 120001.000";
  sampler.BaseAddStrings(0, false, s);  // waits for the sensor's first report
  sampler.BaseAddSingleString(2, false, F(26, 21.5) + F(26, 40.25));
  // Only the stamp changes between the reports, so their phase fields stay the same.
  s[8] = "261213 120002.000";
  sampler.BaseAddStrings(0, false, s);  // the first line starts with the main source
  s[8] = "261213 120003.000";
  sampler.BaseAddStrings(0, false, s);  // no new sensor report: placeholders
  const std::string file = sampler.CurrentFileName(i);
  sampler.BaseSetEnabled(i, false);
  CheckGolden("sensor_sync_time.txt", Normalise(ReadFile(file), dir.Path()));
}

}  // namespace
}  // namespace qmx::test
