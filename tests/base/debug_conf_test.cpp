/*
 * Checks how a configuration file of Key=True/False lines decides which debug lines reach a log
 * file. The fixture gives each test its own directory and logger; MakeConf writes the file, loads
 * it and ties it to that logger. Tests then log through the global DebugConf or through a pointer
 * they pass, and search the log file for the text. Logging is asynchronous, so the file is flushed
 * before it is read.
 */
#include "base/debug_conf.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/logger.h"
#include "temp_dir.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// An argument that counts how often it is formatted.
struct TCounted {
  // A pointer, so that copies of the argument made on the way to the formatter still count in the
  // test's own variable.
  int* formatted;
};

}  // namespace
}  // namespace qmx

// A specialisation has to stand in a namespace that encloses fmt, so qmx is closed before it and
// opened again after it.
template <>
struct fmt::formatter<qmx::TCounted> : fmt::formatter<int> {
  auto format(const qmx::TCounted& c, format_context& ctx) const {
    // Prints the count after raising it, so a single formatting shows up as "#1" in the line.
    return fmt::formatter<int>::format(++*c.formatted, ctx);
  }
};

namespace qmx {
namespace {

class DebugConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logId_ = NewLogger();
    LogSetFileName(logId_, Path("debug.txt"));
    // The file is opened by the loggers' writer, so without the flush LogIsOpen could still be
    // false.
    LogFlush();  // open once the loggers' writer got there
    ASSERT_TRUE(LogIsOpen(logId_)) << LogGetLastError(logId_);
  }
  void TearDown() override {
    // DebugConf is global; left in place it would carry this test's settings and logger id into
    // the next one.
    DebugConf.reset();
    LogSetFileName(logId_, "");
  }
  std::string Path(const char* name) const { return (fs::path(dir_) / name).string(); }
  std::string Log() const {
    LogFlush();  // what the loggers were handed is written
    std::ifstream in(Path("debug.txt"), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  std::unique_ptr<TDebugConf> MakeConf(const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before TDebugConf reads it. Binary mode keeps the line ends as the test wrote them.
    std::ofstream(Path(std::string(kDebugConfFileName).c_str()), std::ios::binary) << content;
    auto conf = std::make_unique<TDebugConf>(Path(std::string(kDebugConfFileName).c_str()));
    conf->ReadCategories();
    conf->SetLoggerId(logId_);
    return conf;
  }

  test::TTempDir tmp_;
  std::string dir_ = tmp_.Dir();
  int32_t logId_ = -1;
};

TEST_F(DebugConfTest, EmptyFileGetsTheFifteenKeysWithDefaults) {
  auto conf = MakeConf("");
  EXPECT_EQ(conf->Lines(),
            (Lines{"AllanChild=True", "ChildWin=True", "GraphicChild=True", "InfoChild=True",
                   "Main=True", "Menu=False", "Messages=True", "Sampler=False", "Source=True",
                   "Sync=True", "TextChild=True", "UserInput=True", "ReportThread=True",
                   "Steering=True", "AllanData=True"}));
  // Category numbers start at 1 and follow the order of the lines, so category c stands in line c
  // - 1. Only Menu and Sampler are off by default.
  for (int c = 1; c <= 15; ++c) {
    EXPECT_EQ(conf->IsCategoryEnabled(c), c != dcMenu && c != dcSampler) << c;
    EXPECT_EQ(std::string(DebugCategoryKey(c)), conf->Line(c - 1).substr(0, conf->Line(c - 1).find('=')));
  }
  // Numbers outside 1 to 15 count as switched off and have no key.
  for (int c : {-1, 0, 16, 1000}) {
    EXPECT_FALSE(conf->IsCategoryEnabled(c)) << c;
    EXPECT_EQ(DebugCategoryKey(c), nullptr);
  }
}

TEST_F(DebugConfTest, MissingFileIsCreatedEmpty) {
  const std::string p = Path("none.ini");
  TDebugConf conf(p);
  EXPECT_TRUE(fs::exists(p));
  EXPECT_FALSE(conf.Loaded());
  EXPECT_EQ(conf.LoggerId(), -1);
}

TEST_F(DebugConfTest, CategoriesDecideWhatIsWritten) {
  DebugConf = MakeConf("main=False\nMenu=True\nSync=yes\n");
  EXPECT_FALSE(DebugConf->IsCategoryEnabled(dcMain));  // keys ignore letter case
  EXPECT_TRUE(DebugConf->IsCategoryEnabled(dcMenu));
  EXPECT_FALSE(DebugConf->IsCategoryEnabled(dcSync));  // only "True" is true

  // Source and Sampler are missing from the file above and fall back to their defaults, on and
  // off. dcAlways is written without a key, while -1 and 16 are refused.
  struct Case {
    int32_t category;
    bool written;
  } cases[] = {{dcAlways, true}, {dcMain, false}, {dcMenu, true},     {dcSync, false},
               {dcSource, true}, {dcSampler, false}, {-1, false},     {16, false}};
  for (const auto& c : cases) {
    const std::string text = "TTest.Category" + std::to_string(c.category) + " line";
    // Taken before the four logging calls below, so an enabled category must raise it by exactly 4
    // and a disabled one by 0.
    const uint64_t laidOut = LogFormattedLineCount();
    DebugLog(c.category, text);
    EXPECT_EQ(Logged(text), c.written) << c.category;
    const std::string err = "TTest.Error" + std::to_string(c.category);
    DebugLogError(c.category, err);
    EXPECT_EQ(Logged("ERROR: " + err), c.written) << c.category;
    const std::string name = "TTest.Parts" + std::to_string(c.category);
    DebugLogParts(c.category, {name, ".Event ", "x=", "1"});
    EXPECT_EQ(Logged(name + ".Event x=1\r\n"), c.written) << c.category;
    int formatted = 0;
    DebugLogFormat(c.category, "TTest.Format{}: n={} f={:.3f} #{}", c.category, 42, 1.5, TCounted{&formatted});
    EXPECT_EQ(Logged(fmt::format("TTest.Format{}: n=42 f=1.500 #1\r\n", c.category)), c.written) << c.category;
    // A switched-off category costs no formatting and no line layout.
    EXPECT_EQ(formatted, c.written ? 1 : 0) << c.category;
    EXPECT_EQ(LogFormattedLineCount() - laidOut, c.written ? 4u : 0u) << c.category;
  }
  // A logger whose lines go nowhere gets nothing formatted either.
  LogSetFileName(logId_, "");
  int formatted = 0;
  DebugLogFormat(dcAlways, "TTest.Closed {}", TCounted{&formatted});
  EXPECT_EQ(formatted, 0);
  LogSetFileName(logId_, Path("debug.txt"));
  ASSERT_TRUE(LogIsOpen(logId_));
  // Exceptions are written whatever the category.
  DebugLogException("TTest.Run failed", std::runtime_error("boom"));
  EXPECT_TRUE(Logged("ERROR: TTest.Run failed"));
  EXPECT_TRUE(Logged("boom"));
}

TEST_F(DebugConfTest, AbsentConfigurationWritesNothing) {
  DebugConf.reset();
  DebugLog(dcAlways, "TTest.Absent line");
  DebugLogError(dcAlways, "TTest.Absent error");
  DebugLogException("TTest.Absent exception", std::runtime_error("x"));
  DebugLog(nullptr, dcAlways, "TTest.Null line");
  DebugLogParts(dcAlways, {"TTest.Absent", " parts"});
  int formatted = 0;
  DebugLogFormat(dcAlways, "TTest.Absent {}", TCounted{&formatted});
  // A null configuration passed by pointer behaves like the missing global one: nothing is written
  // and the argument is not formatted.
  DebugLogFormat(nullptr, dcAlways, "TTest.Null {}", TCounted{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_FALSE(Logged("TTest.Absent"));
  EXPECT_FALSE(Logged("TTest.Null"));
}

// The value is in megabytes and becomes bytes by a shift of 20, so 50 gives 52428800. A value of 0
// is raised to 1 and the line changes with it; a value that is no number yields the default of
// 1024 but leaves the line alone.
TEST_F(DebugConfTest, DebugFilesTotalBoundComesFromTheFile) {
  struct Case {
    const char* content;
    uint64_t limit;
    const char* line;
  } cases[] = {
      {"", uint64_t(1024) << 20, "DebugFilesTotalMB=1024"},  // appended with its default
      {"DebugFilesTotalMB=50\r\n", uint64_t(50) << 20, "DebugFilesTotalMB=50"},
      {"DebugFilesTotalMB=0\r\n", uint64_t(1) << 20, "DebugFilesTotalMB=1"},  // never unbounded
      {"DebugFilesTotalMB=lots\r\n", uint64_t(1024) << 20, "DebugFilesTotalMB=lots"},  // kept as written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto conf = MakeConf(c.content);
    conf->ApplyFileLimit();
    EXPECT_EQ(LogGetTotalLimit(), c.limit);
    const auto lines = conf->Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
  }
  // The limit belongs to no single logger, so the default is restored for later tests.
  LogSetTotalLimit(kDefaultLogTotalLimit);
}

TEST_F(DebugConfTest, ReloadPicksUpTheEditedFile) {
  auto conf = MakeConf("");
  DebugLog(conf.get(), dcReportThread, "TTest.Before reload");
  EXPECT_TRUE(Logged("TTest.Before reload"));
  std::ofstream(Path(std::string(kDebugConfFileName).c_str()), std::ios::binary)
      << "ReportThread=False\r\nSource3=True\r\n";
  conf->Reload();
  EXPECT_FALSE(conf->IsCategoryEnabled(dcReportThread));
  EXPECT_TRUE(conf->IsCategoryEnabled(dcMain));
  EXPECT_TRUE(conf->ReadBool("Source3", false));
  // The two lines of the file plus the 14 category keys it lacks, which are added with their
  // defaults.
  EXPECT_EQ(conf->Count(), 16);
  DebugLog(conf.get(), dcReportThread, "TTest.After reload");
  EXPECT_FALSE(Logged("TTest.After reload"));
  conf->Save();
  std::ifstream in(Path(std::string(kDebugConfFileName).c_str()));
  std::string first;
  std::getline(in, first);
  // Saving keeps the edited file's own order, with the added keys behind its lines.
  EXPECT_EQ(first, "ReportThread=False");
}

}  // namespace
}  // namespace qmx
