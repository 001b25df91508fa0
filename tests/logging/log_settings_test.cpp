// Log definitions read from a settings file with bad numbers and absurd
// counts: every read completes, a key reads as its default or clamped value
// with one debug line, and entries the file does not hold are not added.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include "base/debug_conf.h"
#include "base/logger.h"
#include "base/settings_store.h"
#include "fake_source.h"
#include "logging/qmx_multi_sampler.h"

namespace qmx {
namespace {

constexpr const char* kBadValues[] = {"x", "", "1e999", "-1", "2147483647"};

class LogSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logId_ = NewLogger();
    LogSetFileName(logId_, dir.Path() + "debug.txt");
    DebugConf = std::make_unique<TDebugConf>();
    DebugConf->SetLoggerId(logId_);
  }
  void TearDown() override {
    DebugConf.reset();
    LogSetFileName(logId_, "");
  }
  int LoggedLines(const std::string& needle) const {
    std::istringstream in(test::ReadFile(dir.Path() + "debug.txt"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  }
  // One definition with one source; `key` then holds `value`.
  void Fill(TAppSettings& st, const std::string& key, const std::string& value) const {
    st.Add("INI_Version=5");
    const std::vector<std::string> lines = {
        "Log_DefsCount=1",     "Log_1_Enabled=False", "Log_1_FileName=" + dir.Path() + "a.dat",
        "Log_1_FileSize=1024", "Log_1_Count=1",       "Log_1_Simple1_SessionIndex=2",
        "Log_1_Simple1_StringClass=1", "Log_1_Simple1_LogTypes=3"};
    for (const std::string& line : lines) {
      if (line.rfind(key + "=", 0) != 0) st.Add(line);
    }
    st.Add(key + "=" + value);
    st.ReadIniVersion();
  }

  test::TTempDir dir;
  int32_t logId_ = -1;
};

TEST_F(LogSettingsTest, NumbersReadAsDefaultOrClampedAndCountsAreBounded) {
  // What the key reads as, from the definitions read back.
  const std::map<std::string, std::function<double(TQMX_MultiSampler&)>> field = {
      {"Log_DefsCount", [](TQMX_MultiSampler& m) { return m.DefinitionSlots(); }},
      {"Log_1_Count", [](TQMX_MultiSampler& m) { return m.GetLogDefinition(0)->GetSimpleCount(); }},
      {"Log_1_FileSize", [](TQMX_MultiSampler& m) { return m.GetLogDefinition(0)->FileSize; }},
      // A source that names no source A..Z is not read; its keys are kept.
      {"Log_1_Simple1_SessionIndex", [](TQMX_MultiSampler& m) {
         return m.GetLogDefinition(0)->Simple.empty() ? double(m.GetLogDefinition(0)->KeptSimple.size()) : -99.0;
       }},
      {"Log_1_Simple1_StringClass", [](TQMX_MultiSampler& m) { return m.GetLogDefinition(0)->Simple[0].StringClass; }},
      {"Log_1_Simple1_LogTypes", [](TQMX_MultiSampler& m) { return m.GetLogDefinition(0)->Simple[0].LogTypes; }},
  };
  const struct {
    const char* key;
    double expected[5];  // for kBadValues
    bool logged[5];
  } cases[] = {
      // A count that does not read or lies beyond the limit is worked out
      // from the entries the file holds.
      {"Log_DefsCount", {1, 1, 1, 1, 1}, {true, true, true, true, true}},
      {"Log_1_Count", {1, 1, 1, 1, 1}, {true, true, true, true, true}},
      {"Log_1_FileSize", {0, 0, 0, 0, 2147483647.0}, {true, true, true, true, false}},
      {"Log_1_Simple1_SessionIndex", {1, 1, 1, 1, 1}, {true, true, true, true, true}},
      {"Log_1_Simple1_StringClass", {0, 0, 0, 0, 4}, {true, true, true, true, true}},
      {"Log_1_Simple1_LogTypes", {0, 0, 0, 0, 0xFFFF}, {true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < std::size(kBadValues); ++i) {
      SCOPED_TRACE(std::string(c.key) + "=" + kBadValues[i]);
      TAppSettings st;
      Fill(st, c.key, kBadValues[i]);
      const int32_t before = st.Count();
      TQMX_MultiSampler sampler(-1, {});
      sampler.SetDefaultFolder(dir.Path());
      ASSERT_NO_THROW(sampler.BaseReadSettings(st));
      EXPECT_EQ(field.at(c.key)(sampler), c.expected[i]);
      EXPECT_EQ(LoggedLines(fmt::format("TAppSettings: {}={} ", c.key, kBadValues[i])), c.logged[i] ? 1 : 0);
      EXPECT_LE(st.Count(), before + 16);  // at most one definition's missing keys
      EXPECT_FALSE(st.HasKeysWithPrefix("Log_2_"));
      EXPECT_FALSE(st.HasKeysWithPrefix("Log_1_Simple2_"));
    }
  }
}

// A text kept for a definition's key stays with that definition: saved under
// its own number it is written back; when a removed definition makes the
// next one take its number, neither hands its kept text to the other.
TEST_F(LogSettingsTest, AKeptTextStaysWithItsDefinition) {
  for (const bool removeFirst : {false, true}) {
    SCOPED_TRACE(removeFirst);
    TAppSettings st;
    Fill(st, "Log_1_FileSize", "big");
    for (const char* line : {"Log_2_Enabled=False", "Log_2_FileSize=0", "Log_2_Count=1", "Log_2_Simple1_SessionIndex=2",
                             "Log_2_Simple1_StringClass=1", "Log_2_Simple1_LogTypes=3"})
      st.Add(line);
    st.Add("Log_2_FileName=" + dir.Path() + "b.dat");
    st.SetString("Log_DefsCount", "2");
    TQMX_MultiSampler sampler(-1, {});
    sampler.SetDefaultFolder(dir.Path());
    ASSERT_NO_THROW(sampler.BaseReadSettings(st));
    ASSERT_EQ(sampler.DefinitionSlots(), 2);
    if (removeFirst) sampler.BaseRemoveDefinition(0);
    sampler.BaseWriteSettings(st);
    EXPECT_EQ(st.GetString("Log_1_FileSize", ""), removeFirst ? "0" : "big");
    EXPECT_EQ(st.GetString("Log_2_FileSize", ""), removeFirst ? "" : "0");
  }
}

// The largest definition the log dialog builds: 26 sessions, each with its
// counter, virtual, HMV and HMV virtual entries (the HMV ones on the copy).
// Saved to a file and read back through the multi-sampler it is the same,
// and saved again it writes the same text.
TEST_F(LogSettingsTest, TheLargestDefinitionTheDialogBuildsReadsBackUnchanged) {
  TLogDefinition def;
  def.FileName = dir.Path() + "all.txt";
  def.FileSize = 5'000'000;
  def.AddHeader = true;
  for (int32_t s = 0; s < 26; ++s) {
    for (int32_t kind = 0; kind < 4; ++kind) {
      TSimpleLogDefinition e;
      e.SessionIndex = s;
      e.SourceCopy = kind >= 2;
      e.StringClass = static_cast<uint8_t>(kind % 2 == 1 ? scVirtual : scStandard);
      e.LogTypes = static_cast<uint16_t>(kind == 0 ? kCounterLogTypes : kind == 1 ? kVirtualLogTypes : kHmvLogTypes);
      for (int32_t k = 0; k < kEnableSets; ++k)
        for (int32_t n = 0; n < 24; ++n) e.Enabled[static_cast<size_t>(k)][static_cast<size_t>(n)] = (n + s + k + kind) % 3 == 0;
      def.AddSimple(e);
    }
  }
  ASSERT_EQ(def.GetSimpleCount(), 104);
  ASSERT_LE(def.GetSimpleCount(), kMaxLogSources);

  const std::string file = dir.Path() + "qmx.ini";
  TQMX_MultiSampler first(-1, {});
  first.SetDefaultFolder(dir.Path());
  first.BaseAddDefinition(def);
  {
    TAppSettings st;
    st.LoadFromFile(file);
    st.ReadIniVersion();
    first.BaseWriteSettings(st);
    st.Save();
  }
  const std::string saved = test::ReadFile(file);
  EXPECT_NE(saved.find("Log_1_Count=104\n"), std::string::npos);

  TAppSettings again;
  again.LoadFromFile(file);
  again.ReadIniVersion();
  TQMX_MultiSampler second(-1, {});
  second.SetDefaultFolder(dir.Path());
  second.BaseReadSettings(again);
  const std::optional<TLogDefinition> back = second.GetLogDefinition(0);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->GetSimpleCount(), def.GetSimpleCount());
  for (int32_t i = 0; i < def.GetSimpleCount(); ++i) {
    SCOPED_TRACE(i);
    const TSimpleLogDefinition& a = def.Simple[static_cast<size_t>(i)];
    const TSimpleLogDefinition& b = back->Simple[static_cast<size_t>(i)];
    EXPECT_EQ(b.SessionIndex, a.SessionIndex);
    EXPECT_EQ(b.SourceCopy, a.SourceCopy);
    EXPECT_EQ(b.StringClass, a.StringClass);
    EXPECT_EQ(b.LogTypes, a.LogTypes);
    EXPECT_EQ(b.Enabled, a.Enabled);
  }
  EXPECT_EQ(back->FileSize, def.FileSize);
  second.BaseWriteSettings(again);
  again.Save();
  EXPECT_EQ(test::ReadFile(file), saved);
}

}  // namespace
}  // namespace qmx
