// Log files of the multi-sampler: messages, layout, rotation and failures.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/messages.h"
#include "base/settings_store.h"
#include "fake_source.h"
#include "sampler_fixture.h"

namespace qmx::test {
namespace {

// Feeds made-up reports to a multi-sampler and checks what it tells and writes: posted messages,
// file names, headers, data lines and kept settings. A test adds a log definition, pushes report
// strings by source index and reads the resulting file back; the definition alone opens no file,
// the first line does. Values carry the report number, so a line shows which reports it was made
// from. Order matters in most tests, since a line waits until its sources have delivered, and
// retry times move when a test advances the tick counter. The later tests drive a sampler headed
// by a sensor, whose lines take their time from a fixed clock.
std::string Field(int32_t w, int64_t v, char sep = '.') { return fmt::format("{:>{}}", fmt::format("{}{}25", v, sep), w); }

// One counter report with two channels, tagged with t in every value.
TMultiSamplerStrings Report(int64_t t, char sep = '.', const std::string& time = "") {
  TMultiSamplerStrings s;
  // The leading "0" is the status character, shown in a column of its own ahead of the values.
  // With t = 4 the two channels read 4.25 and 1004.25, each right-aligned in 26 characters.
  s[0] = "0" + Field(26, t, sep) + Field(26, t + 1000, sep);
  s[1] = Field(22, t, sep) + Field(22, t + 1000, sep);
  // The time is text put together from the number, 17 characters long: t = 4 gives "261213
  // 120004.000". The last four digits repeat after 10000 reports.
  s[8] = time.empty() ? fmt::format("261213 12{:04}.000", t % 10000) : time;
  return s;
}

class SamplerTest : public TSamplerFixture {
 protected:
  SamplerTest() : TSamplerFixture(100) {}

  // The mask 0x0003 selects kinds 0 and 1 of source 0. The name given here is a pattern: the
  // sampler adds the day and a running number, so "Log.txt" becomes "Log_261213_1.txt".
  TLogDefinition Def(bool header = true) {
    TLogDefinition d(MakeSource(0, 0x0003));
    d.FileName = dir.Path() + "Log.txt";
    d.AddHeader = header;
    d.Enabled = true;
    return d;
  }
};

TEST_F(SamplerTest, OpenAndCloseArePostedAsMessages91And92) {
  const int32_t i = sampler.BaseAddDefinition(Def());
  EXPECT_EQ(GetMultiSampler(), &sampler);
  // The first report opens the file and posts message 91. The second report below adds no message,
  // which is why the count reaches 2 only with the close.
  sampler.BaseAddStrings(0, false, Report(1));
  const std::string file = dir.Path() + "Log_261213_1.txt";
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Code, 91);
  EXPECT_EQ(messages[0].Kind, mkInfo);
  EXPECT_EQ(messages[0].Text, "Log opened " + file);
  sampler.BaseAddStrings(0, false, Report(2));
  sampler.BaseSetEnabled(i, false);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].Code, 92);
  EXPECT_EQ(messages[1].Kind, mkInfo);
  EXPECT_EQ(messages[1].Text, "Log closed " + file);
  const auto lines = SplitCrLf(ReadFile(file));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "#Filename:  " + dir.Path() + "Log.txt");
  EXPECT_EQ(lines[1], "#Message:   First create");
  // The first 17 characters of a data line are its time stamp, so this shows that report 2 was the
  // last one written before the definition was switched off.
  EXPECT_EQ(lines.back().substr(0, 17), "261213 120002.000");
  // Switched on again, the next line opens the next number of the day.
  sampler.BaseSetEnabled(i, true);
  sampler.BaseAddStrings(0, false, Report(3));
  EXPECT_EQ(sampler.CurrentFileName(i), dir.Path() + "Log_261213_2.txt");
}

TEST_F(SamplerTest, ShortWriteClosesWithErrorAndEmptyFileIsDeleted) {
  // Going over the file size limit raises this signal, which ends the process by default. Ignored,
  // it leaves the write to fail with an error the sampler can handle.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Without a header the file consists of data lines, so a failed first line leaves nothing worth
  // keeping and the file is removed.
  const int32_t i = sampler.BaseAddDefinition(Def(false));
  struct TRestore {
    rlimit r;
    // Restoring in a destructor also covers a failed ASSERT, which returns from the test early;
    // otherwise the limit would stay in force for the tests that follow.
    ~TRestore() { setrlimit(RLIMIT_FSIZE, &r); }
  } restore{old};
  rlimit lim = old;
  // Lowering the soft limit alone leaves the hard limit as it was, so the process may raise it
  // again later in the test.
  lim.rlim_cur = 0;  // nothing can be written
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  sampler.BaseAddStrings(0, false, Report(1));
  ASSERT_EQ(Count(92, mkError), 1);
  EXPECT_NE(messages.back().Text.find("Log closed (Write error: "), std::string::npos);
  EXPECT_NE(messages.back().Text.find("; file removed, it held no data line): "), std::string::npos);
  EXPECT_TRUE(FilesIn(dir.Path()).empty()) << "an empty file is deleted on close";
  // A limit inside a line: the part written is cut off again, so no file
  // ends with a cut line; the failure run is reported once, not once per line.
  lim.rlim_cur = 100;
  // A data line here takes 17 characters of time, 1 blank, 53 for kind 0 and 44 for kind 1, which
  // is 115 before the line end. A limit of 100 bytes therefore falls inside it.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  // The sampler waits kLogRetryMs after a failure before it tries to open a file again. Without
  // this step report 2 would be counted as lost with no new attempt.
  ticks += kLogRetryMs;
  sampler.BaseAddStrings(0, false, Report(2));
  EXPECT_EQ(Count(92, mkError), 1);
  EXPECT_EQ(Count(91), 1) << "only the first file";
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_TRUE(FilesIn(dir.Path()).empty()) << "the cut line is removed with the file that held nothing else";
  // The limit is gone by now, but the ticks have not moved since the last failure, so this report
  // is lost too and brings the count of unwritten lines to 3.
  sampler.BaseAddStrings(0, false, Report(3));
  EXPECT_TRUE(sampler.CurrentFileName(i).empty()) << "the next try waits a second";
  ticks += kLogRetryMs;
  sampler.BaseAddStrings(0, false, Report(4));
  EXPECT_FALSE(sampler.CurrentFileName(i).empty());
  EXPECT_EQ(Count(91), 2) << "the file that works is reported";
  EXPECT_EQ(messages.back().Text, "Log opened " + sampler.CurrentFileName(i));
  const auto lines = SplitCrLf(ReadFile(sampler.CurrentFileName(i)));
  ASSERT_EQ(lines.size(), 2u);
  // The gap is noted ahead of the first line that succeeds and carries that line's time. Reports
  // 1, 2 and 3 were lost: one to each write failure and one to the waiting time.
  EXPECT_EQ(lines[0], "261213 120004.000# # 3 lines not written #");
  EXPECT_NE(lines[1].find(Field(26, 4)), std::string::npos);
}

TEST_F(SamplerTest, UncreatableFileIsReportedOncePerFailureRunAndDataMoveOn) {
  // A plain file stands where the path needs a folder, so creating the log below it fails whatever
  // rights the test runs with.
  std::ofstream(dir.Path() + "blocker") << "x";
  TLogDefinition d = Def(false);
  d.FileName = dir.Path() + "blocker/Log.txt";
  const int32_t i = sampler.BaseAddDefinition(d);
  // The ticks stand still during the five reports, so they belong to one failure run: one error
  // message, no "Log opened", and five lines counted as lost.
  for (int t = 1; t <= 5; ++t) sampler.BaseAddStrings(0, false, Report(t));
  EXPECT_EQ(Count(92, mkError), 1);
  EXPECT_EQ(Count(91), 0);
  std::filesystem::remove(dir.Path() + "blocker");
  std::filesystem::create_directory(dir.Path() + "blocker");
  ticks += kLogRetryMs;
  sampler.BaseAddStrings(0, false, Report(6));
  ASSERT_EQ(Count(91), 1);
  const auto lines = SplitCrLf(ReadFile(sampler.CurrentFileName(i)));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "261213 120006.000# # 5 lines not written #") << "one line per report of the main source";
  EXPECT_NE(lines[1].find(Field(26, 6)), std::string::npos) << "the newest report, not an old one";
}

TEST_F(SamplerTest, NewDayStartsANewFileByTheMainSourcesTime) {
  const int32_t i = sampler.BaseAddDefinition(Def());
  // The day comes from the report time of the source object, not from the time text in the
  // strings. Both reports below still say 261213, yet the second one goes to the file of 261214.
  a.ReportTime = EncodeDateTime({2026, 12, 13, 23, 59, 59, 0});
  sampler.BaseAddStrings(0, false, Report(1));
  a.ReportTime = EncodeDateTime({2026, 12, 14, 0, 0, 0, 500});
  sampler.BaseAddStrings(0, false, Report(2));
  EXPECT_EQ(sampler.CurrentFileName(i), dir.Path() + "Log_261214_1.txt");
  // The messages run open, close, open, so index 1 is the close of the first file.
  EXPECT_EQ(messages[1].Text, "Log closed (New Day): " + dir.Path() + "Log_261213_1.txt");
  const auto lines = SplitCrLf(ReadFile(dir.Path() + "Log_261214_1.txt"));
  EXPECT_EQ(lines[1], "#Message:   New Day");
  // Equal line counts mean the same header and one data line in both files: the report that
  // brought the new day is written to the new file and not to the old one as well.
  EXPECT_EQ(SplitCrLf(ReadFile(dir.Path() + "Log_261213_1.txt")).size(), lines.size());
}

TEST_F(SamplerTest, PrependDateAndFolderlessNames) {
  TLogDefinition d = Def(false);
  // A name without folder lands in the sampler's default folder, and one without extension gets
  // ".txt". With PrependDate the day and number go in front of the name instead of behind it.
  d.FileName = "Plain";
  d.PrependDate = true;
  const int32_t i = sampler.BaseAddDefinition(d);
  sampler.BaseAddStrings(0, false, Report(1));
  EXPECT_EQ(sampler.CurrentFileName(i), dir.Path() + "261213_1_Plain.txt");
}

TEST_F(SamplerTest, SizeLimitCutsFilesAndATinyLimitIsClamped) {
  TLogDefinition d = Def();
  d.FileSize = 10;  // below the header: clamped
  const int32_t i = sampler.BaseAddDefinition(d);
  // The loop ends with the call that closes the first file. At about 117 bytes a line, 65536 bytes
  // are reached after some 560 reports, so the bound of 1000 stops the loop only if the limit does
  // not work.
  for (int t = 0; t < 1000 && Count(92) == 0; ++t) sampler.BaseAddStrings(0, false, Report(t));
  ASSERT_EQ(Count(92), 1);
  EXPECT_EQ(messages[1].Text, "Log closed (File size reached): " + dir.Path() + "Log_261213_1.txt");
  // The call that closed the first file has already opened the second one; no further report is
  // needed.
  EXPECT_EQ(sampler.CurrentFileName(i), dir.Path() + "Log_261213_2.txt");
  const auto size = std::filesystem::file_size(dir.Path() + "Log_261213_1.txt");
  EXPECT_GE(size, 65536u);
  // A file may pass the limit by less than one line, because lines are not split between files.
  // The 200 bytes leave room for one line of about 117.
  EXPECT_LT(size, 65536u + 200u);
  EXPECT_EQ(SplitCrLf(ReadFile(dir.Path() + "Log_261213_2.txt"))[1], "#Message:   File size reached");
}

TEST_F(SamplerTest, SeparatorChangeStartsANewFileWithTheLine) {
  const int32_t i = sampler.BaseAddDefinition(Def());
  sampler.BaseAddStrings(0, false, Report(1, '.'));
  sampler.BaseAddStrings(0, false, Report(2, ','));
  EXPECT_EQ(messages[1].Text, "Log closed (Floating point format changed): " + dir.Path() + "Log_261213_1.txt");
  const auto lines = SplitCrLf(ReadFile(sampler.CurrentFileName(i)));
  EXPECT_EQ(lines[1], "#Message:   Floating point format changed");
  EXPECT_NE(lines.back().find(Field(26, 2, ',')), std::string::npos) << "the line that changed the separator is kept";
}

// The separator changes in the data before the sampler's option: the new
// file's header numbers take the data's separator.
TEST_F(SamplerTest, HeaderNumbersTakeTheSeparatorOfTheDataBelow) {
  // The combination has to be in use at the source and selected in the definition; together they
  // put a "#LinComb1:" line with its factors into the header.
  a.LinCombOn[0] = true;
  TLogDefinition d = Def();
  d.Simple[0].Enabled[1][0] = true;
  const int32_t i = sampler.BaseAddDefinition(d);
  sampler.BaseAddStrings(0, false, Report(1, '.'));
  // Reads the file that is current at the time of the call, so the same lambda looks at the new
  // file after the separator has changed. A missing header line gives an empty string and fails
  // the comparison.
  const auto lincomb = [&] {
    for (const auto& l : SplitCrLf(ReadFile(sampler.CurrentFileName(i))))
      if (l.rfind("#LinComb1:", 0) == 0) return l;
    return std::string();
  };
  EXPECT_EQ(lincomb(), "#LinComb1:  0.5  0.5  ");
  sampler.BaseAddStrings(0, false, Report(2, ','));
  EXPECT_EQ(lincomb(), "#LinComb1:  0,5  0,5  ");
}

// A report made before its linear combination came into use carries no
// combination values: its line keeps every column, with dashes there.
TEST_F(SamplerTest, AReportWithoutItsLinearCombinationKeepsTheColumns) {
  a.LinCombOn[0] = true;
  TLogDefinition d = Def();
  d.Simple[0].Enabled[1][0] = true;
  const int32_t i = sampler.BaseAddDefinition(d);
  TMultiSamplerStrings withCombination = Report(1);
  // String 4 carries the combination values. The definition selects the first of them, so 7.25
  // ends the line and 8.25 appears nowhere.
  withCombination[4] = Field(22, 7) + Field(22, 8);
  sampler.BaseAddStrings(0, false, withCombination);
  sampler.BaseAddStrings(0, false, Report(2));
  sampler.BaseAddStrings(0, false, withCombination);
  std::string titles;
  std::vector<std::string> data;
  for (const auto& l : SplitCrLf(ReadFile(sampler.CurrentFileName(i)))) {
    if (l.rfind("#PC time", 0) == 0) titles = l;
    if (!l.empty() && l[0] != '#') data.push_back(l);
  }
  ASSERT_FALSE(titles.empty());
  ASSERT_GE(data.size(), 2u);
  // Title line and data lines must have the same length, or the columns below a missing value
  // would shift to the left for anyone reading the file by position.
  for (const auto& l : data) EXPECT_EQ(l.size(), titles.size()) << titles << "\n" << l;
  EXPECT_TRUE(data[0].ends_with(Field(22, 7))) << data[0];
  // One blank and 21 dashes fill the 22 characters that the value would have taken.
  EXPECT_TRUE(data[1].ends_with(" ---------------------")) << data[1];
}

// The option changes first and a report made in the old form arrives after
// the new file's header: the header-only file is made again in the form of
// the data below it, with its message, and "Log opened" is told once.
TEST_F(SamplerTest, AHeaderOnlyFileTakesTheSeparatorOfALateLineOfTheOldForm) {
  a.LinCombOn[0] = true;
  TLogDefinition d = Def();
  d.Simple[0].Enabled[1][0] = true;
  const int32_t i = sampler.BaseAddDefinition(d);
  sampler.BaseAddStrings(0, false, Report(1, '.'));
  TSamplerOptions o = sampler.Options();
  o.DecSepLog = ',';
  sampler.SetOptions(o);
  sampler.SettingsChanged(sbDecSepLog);
  // Messages are counted from here, after the option change has closed the old file, so its own
  // "Log opened" does not enter the check at the end.
  const size_t before = messages.size();
  sampler.BaseAddStrings(0, false, Report(2, '.'));
  const std::string file = sampler.CurrentFileName(i);
  ASSERT_FALSE(file.empty());
  const auto lines = SplitCrLf(ReadFile(file));
  EXPECT_EQ(lines[1], "#Message:   Floating point format changed");
  std::string lincomb;
  size_t headers = 0;
  for (const auto& l : lines) {
    if (l.rfind("#LinComb1:", 0) == 0) lincomb = l;
    if (l.rfind("#Filename:", 0) == 0) ++headers;
  }
  EXPECT_EQ(lincomb, "#LinComb1:  0.5  0.5  ");
  // One "#Filename:" line shows that the header was replaced in the file and not written a second
  // time below the first.
  EXPECT_EQ(headers, 1u);
  EXPECT_NE(lines.back().find(Field(26, 2, '.')), std::string::npos) << "the late line is kept";
  size_t opened = 0;
  // The comparison yields 0 or 1, so the sum is the number of messages that begin with "Log
  // opened".
  for (size_t k = before; k < messages.size(); ++k) opened += messages[k].Text.rfind("Log opened", 0) == 0;
  EXPECT_LE(opened, 1u);
}

TEST_F(SamplerTest, SourceEventsCloseFilesWithTheirReason) {
  TLogDefinition d = Def();
  d.AddSimple(MakeSource(1, 0x0002));
  const int32_t i = sampler.BaseAddDefinition(d);
  // Two counters of one device: lines follow their time stamps.
  auto feed = [&](int t) {
    sampler.BaseAddTimeStamp(1, false, t);
    sampler.BaseAddTimeStamp(0, false, t);
    for (int k = 0; k < 10; ++k) sampler.BaseAddStrings(1, false, Report(t * 10 + k));
    sampler.BaseAddStrings(0, false, Report(t));
  };
  feed(1);
  feed(2);
  ASSERT_EQ(Count(91), 1);
  // The event closes the file at once and its text is kept as the reason; the header of the next
  // file repeats it as "#Message:".
  sampler.UpdateSession(0, false, seClosed, "");
  EXPECT_EQ(messages.back().Text, "Log closed (Source A closed): " + dir.Path() + "Log_261213_1.txt");
  feed(3);
  feed(4);
  EXPECT_EQ(SplitCrLf(ReadFile(sampler.CurrentFileName(i)))[1], "#Message:   Source A closed");
  // A removed source ends the file whose header lists it.
  sampler.BaseUpdateSessionList({&a, &sensor});
  EXPECT_EQ(messages.back().Code, 92);
  EXPECT_EQ(messages.back().Text, "Log closed (Source B removed): " + dir.Path() + "Log_261213_2.txt");
  ASSERT_TRUE(sampler.GetLogDefinition(i));
  EXPECT_EQ(sampler.GetLogDefinition(i)->GetSimpleCount(), 1);
  // A warning heads the next file.
  sampler.BaseAddStrings(0, false, Report(5));
  sampler.BaseAddWarning(0, false, "Clock warning");
  sampler.BaseAddStrings(0, false, Report(6));
  EXPECT_EQ(SplitCrLf(ReadFile(sampler.CurrentFileName(i)))[1], "#Message:   Clock warning");
  // Data cleared keeps the file.
  const std::string current = sampler.CurrentFileName(i);
  sampler.UpdateSession(0, false, seDataCleared, "");
  EXPECT_EQ(sampler.CurrentFileName(i), current);
  // Without header a free comment becomes a line.
  sampler.SetAddHeader(i, false);
  // This report gives the comment line its time: "Resync" is stamped 120007, the time of the last
  // report, in the same form as the note about unwritten lines.
  sampler.BaseAddStrings(0, false, Report(7));
  sampler.UpdateSession(0, false, 5, "Resync");
  EXPECT_EQ(SplitCrLf(ReadFile(sampler.CurrentFileName(i))).back(), "261213 120007.000# # Resync #");
}

TEST_F(SamplerTest, SettingsChangesTestTheirBits) {
  const int32_t i = sampler.BaseAddDefinition(Def());
  TLogDefinition ds = Def();
  ds.Simple = {MakeSource(2, 0x0001)};
  ds.FileName = dir.Path() + "Sensor.txt";
  const int32_t j = sampler.BaseAddDefinition(ds);
  sampler.BaseAddStrings(0, false, Report(1));
  sampler.BaseAddSingleString(2, false, Field(26, 5) + Field(26, 6));
  ASSERT_EQ(Count(91), 2);
  // A changed system separator on its own closes no file. It is passed again with the temperature
  // bit below to show that the bits are tested one by one and not compared as a whole.
  sampler.SettingsChanged(sbDecSepWin);
  EXPECT_EQ(Count(92), 0);
  sampler.SettingsChanged(sbTempUnit | sbDecSepWin);
  ASSERT_EQ(Count(92), 1) << "only the sensor's file";
  EXPECT_EQ(messages.back().Text, "Log closed (Temperature unit changed): " + dir.Path() + "Sensor_261213_1.txt");
  EXPECT_FALSE(sampler.CurrentFileName(i).empty());
  // The sensor's file is already closed, so the count rises by one for the counter's file although
  // two bits are set. Of the two reasons the header of the next file shows the time settings.
  sampler.SettingsChanged(sbDecSepLog | sbLogTimeFormat);
  EXPECT_EQ(Count(92), 2);
  EXPECT_TRUE(sampler.CurrentFileName(i).empty());
  EXPECT_TRUE(sampler.CurrentFileName(j).empty());
  sampler.BaseAddStrings(0, false, Report(2));
  EXPECT_EQ(SplitCrLf(ReadFile(sampler.CurrentFileName(i)))[1], "#Message:   Time settings changed");
}

TEST_F(SamplerTest, LogSeparatorChangeHoldsFromTheFirstLineOfTheNewFile) {
  TLogDefinition d = Def();
  d.Simple.push_back(MakeSource(2, 0x0001));
  const int32_t i = sampler.BaseAddDefinition(d);
  // Source 1 gets no reports in this test, so this definition has no file when the option changes.
  // It must still say "First create" afterwards, as its first file has no predecessor.
  TLogDefinition unwritten = Def();
  unwritten.Simple = {MakeSource(1, 0x0002)};
  unwritten.FileName = dir.Path() + "Later.txt";
  const int32_t j = sampler.BaseAddDefinition(unwritten);
  // The sensor reports first so that the counter's reports find a value for their lines; this
  // "5.25" is then the kept report in the old form that must not reach the new file.
  sampler.BaseAddSingleString(2, false, Field(26, 5) + Field(26, 6));
  sampler.BaseAddStrings(0, false, Report(1));
  sampler.BaseAddStrings(0, false, Report(2));
  const std::string first = sampler.CurrentFileName(i);
  ASSERT_FALSE(first.empty());
  // The stores take "," at once; the sensor's kept report still has ".".
  TSamplerOptions o = sampler.Options();
  o.DecSepLog = ',';
  sampler.SetOptions(o);
  sampler.SettingsChanged(sbDecSepLog);
  EXPECT_EQ(messages.back().Text, "Log closed (Floating point format changed): " + first);
  EXPECT_EQ(sampler.GetDefinition(j)->Reason(), "First create") << "a definition without file keeps its reason";
  sampler.BaseAddStrings(0, false, Report(3, ','));
  sampler.BaseAddSingleString(2, false, Field(26, 7, ',') + Field(26, 8, ','));
  sampler.BaseAddStrings(0, false, Report(4, ','));
  const std::string next = sampler.CurrentFileName(i);
  ASSERT_NE(next, first);
  const auto lines = SplitCrLf(ReadFile(next));
  EXPECT_EQ(lines[1], "#Message:   Floating point format changed");
  size_t data = 0;
  for (const auto& l : lines) {
    if (l.empty() || l[0] == '#') continue;
    ++data;
    // The search starts at 17 to skip the time stamp, which has a point of its own before the
    // milliseconds.
    EXPECT_EQ(l.find('.', 17), std::string::npos) << "a value of the old form: " << l;
  }
  EXPECT_GE(data, 1u);
  EXPECT_NE(lines.back().find(Field(26, 7, ',')), std::string::npos);
}

TEST_F(SamplerTest, TimeColumnsArePaddedToTheFormattedTime) {
  TSamplerOptions o;
  // The quotes around T count in the format but not in the result: 8 + 3 + 6 characters make 8 + 1
  // + 6. Padding the title to the format's length would shift it two places against the data.
  o.LogTimeFormat = "YYYYMMDD'T'HHNNSS";  // 17 characters of format, 15 of time
  sampler.SetOptions(o);
  const int32_t i = sampler.BaseAddDefinition(Def());
  sampler.BaseAddStrings(0, false, Report(1, '.', "20261213T120001"));
  const auto lines = SplitCrLf(ReadFile(sampler.CurrentFileName(i)));
  // A single report was written, so the line above the last one is the title line.
  const std::string& t = lines[lines.size() - 2];
  const std::string& data = lines.back();
  EXPECT_EQ(t.substr(0, 15), "#PC time       ");
  EXPECT_EQ(t.substr(15, 2), " S");
  EXPECT_EQ(data.substr(15, 2), " 0");
  EXPECT_EQ(t.size(), data.size());
}

TEST_F(SamplerTest, DefinitionSlotsAndSettingsRoundTrip) {
  sampler.BaseAddDefinition(Def());
  TLogDefinition second = Def();
  second.FileName = dir.Path() + "Second.txt";
  sampler.BaseAddDefinition(second);
  TLogDefinition third = Def();
  third.FileName = dir.Path() + "sub/Third.dat";
  // One more than a signed 32-bit integer can hold. The size is therefore checked as text in the
  // settings and as the full number after reading back.
  third.FileSize = 2'147'483'648;
  third.Option = true;
  sampler.BaseAddDefinition(third);
  // The folder is made when the definition is added, before a report arrives.
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path() + "sub"));
  sampler.BaseRemoveDefinition(1);
  // A removed definition frees its slot and the next one added takes it, so the numbers of the
  // other definitions stay valid.
  EXPECT_EQ(sampler.BaseAddDefinition(Def(false)), 1);
  sampler.BaseRemoveDefinition(0);
  TAppSettings settings;
  sampler.BaseWriteSettings(settings);
  // Slots 1 and 2 are in use. Saving leaves out the empty slot 0 and counts from 1, so slot 2 is
  // stored as "Log_2_" and comes back as slot 1.
  EXPECT_EQ(settings.GetInteger("Log_DefsCount", -1), 2);
  EXPECT_EQ(settings.GetString("Log_2_FileName", ""), dir.Path() + "sub/Third.dat");
  EXPECT_EQ(settings.GetString("Log_2_FileSize", ""), "2147483648");
  EXPECT_EQ(settings.GetString("Log_2_Simple1_Enabled1", ""), "110000000000000000000000");
  EXPECT_EQ(settings.GetString("Log_2_Simple1_LogTypes", ""), "3");

  TQMX_MultiSampler other(-1, {});
  other.SetWaitForWrites(true);
  other.BaseReadSettings(settings);
  ASSERT_EQ(other.DefinitionSlots(), 2);
  const auto d = other.GetLogDefinition(1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->FileSize, 2'147'483'648);
  EXPECT_TRUE(d->Option);
  EXPECT_TRUE(d->AddHeader);
  EXPECT_FALSE(other.GetLogDefinition(0)->AddHeader);
  EXPECT_EQ(d->Simple[0].LogTypes, 3);
}

TEST(LogDefinitionTest, KindsSetsAndOldSettings) {
  EXPECT_EQ(LogTypeColumnWidth(ltPhase), 26);
  EXPECT_EQ(LogTypeColumnWidth(ltRaw1ms), 16);
  EXPECT_EQ(LogTypeColumnWidth(ltHMVV), 15);
  EXPECT_EQ(LogTypeColumnWidth(15), 0);
  EXPECT_EQ(LogTypeColumnWidth(16), 0);
  EXPECT_STREQ(LogTypeTitle(ltFreqRelV), "V FreqRel");
  EXPECT_STREQ(StringClassName(scSpecial), "Special");
  // An unknown class gives an empty string and not a null pointer; EXPECT_STREQ tells the two
  // apart.
  EXPECT_STREQ(StringClassName(9), "");

  TSimpleLogDefinition s;
  s.SetEnabledText(2, "101");
  // A short text is filled up with zeros to 24 places, and a set number out of range reads as an
  // empty text.
  EXPECT_EQ(s.GetEnabledText(2), "101000000000000000000000");
  EXPECT_EQ(s.GetEnabledText(5), "");
  TLogDefinition d(s);
  EXPECT_FALSE(d.UsesSource(0, false, -1, 1)) << "set 1 is all off";
  EXPECT_TRUE(d.UsesSource(0, false, -1, 2));
  // A set number of -1 matches whichever set has a channel on. Set 2 does here, so the source
  // counts as used although set 1 is off.
  EXPECT_TRUE(d.UsesSource(0, false, -1, -1));
  EXPECT_FALSE(d.UsesSource(0, true, -1, -1));
  d.SetFileSize(-5);
  EXPECT_EQ(d.FileSize, 0);

  TAppSettings old;
  // No version is stored, so the settings count as old: LogType is a kind number and 4 becomes bit
  // 4, the mask 16. The LogTypes value of 1 is there to show that it is not read.
  old.SetInteger("P_LogType", 4);
  old.SetInteger("P_LogTypes", 1);
  EXPECT_EQ(TSimpleLogDefinition::CreateFromSettings(old, "P_").LogTypes, 1u << 4) << "before version 4 the single kind";
  EXPECT_EQ(MsToSecondsText(12345, '.'), "12.3");
}

}  // namespace
}  // namespace qmx::test

namespace qmx::test {
namespace {

// A refresh of the session list (another source comes and goes) keeps the
// positions of the unchanged sources: a line that waited for its second
// source is still written, with the reports it was waiting with.
TEST_F(SamplerTest, SessionListRefreshKeepsWaitingReportsOfUnchangedSources) {
  TFakeSource counter(3, 1000);
  sampler.BaseUpdateSessionList({&a, &b, &sensor, &counter});
  TLogDefinition d(MakeSource(2, 0x0001, 1));
  d.AddSimple(MakeSource(3, 0x0001));
  d.FileName = dir.Path() + "Pair.txt";
  d.Enabled = true;
  const int32_t i = sampler.BaseAddDefinition(d);
  sampler.BaseAddStrings(3, false, Report(1));
  sampler.BaseAddSingleString(2, false, Field(26, 101));
  sampler.BaseAddSingleString(2, false, Field(26, 102));  // waits for the counter's second report
  TFakeSource other(4, 1000);
  sampler.BaseUpdateSessionList({&a, &b, &sensor, &counter, &other});
  sampler.BaseUpdateSessionList({&a, &b, &sensor, &counter});
  sampler.BaseAddStrings(3, false, Report(2));
  sampler.BaseAddStrings(3, false, Report(3));
  sampler.BaseAddSingleString(2, false, Field(26, 103));
  const auto lines = SplitCrLf(ReadFile(sampler.CurrentFileName(i)));
  ASSERT_EQ(lines.size(), 3u) << ReadFile(sampler.CurrentFileName(i));
  for (int t = 1; t <= 3; ++t) {
    const std::string& l = lines[static_cast<size_t>(t - 1)];
    // Sensor value 100 + t must stand beside counter value t, with a blank and the status
    // character between them; a pair shifted by one report fails here.
    EXPECT_NE(l.find(Field(26, 100 + t) + " 0" + Field(26, t)), std::string::npos) << "line " << t << ": " << l;
  }
}


// The data of a counter report (Report) as a line shows it with kinds 0 and 1
// on two channels; an empty frequency string shows dashes.
std::string CounterPart(const TMultiSamplerStrings& r) {
  std::string p = " " + r[0];
  p += r[1].empty() ? " " + std::string(21, '-') + " " + std::string(21, '-') : r[1];
  return p;
}

// A sensor (index 0) heads the lines and a counter (index 3, and 4 where a
// test asks) follows it; files without header in a folder of their own.
class SensorMainTest : public ::testing::Test {
 protected:
  SensorMainTest() : sampler(-1, {}) {
    // Makes the sampler finish its writes before it returns, so a test can read the file right
    // after adding a report.
    sampler.SetWaitForWrites(true);
    sampler.SetDefaultFolder(dir.Path());
    // Sensor reports bring no time text of their own, so lines take this clock. Standing still, it
    // gives "261213 120000.000" on each line, as Line expects.
    sampler.SetClock([] { return EncodeDateTime({2026, 12, 13, 12, 0, 0, 0}); });
  }

  int32_t AddDefinition() {
    TLogDefinition d(MakeSource(0, 0x0001, 1));
    d.AddSimple(MakeSource(3, 0x0003));
    d.FileName = dir.Path() + "Pairs.txt";
    d.Enabled = true;
    return sampler.BaseAddDefinition(d);
  }
  void AddMain(int64_t t) { sampler.BaseAddSingleString(0, false, Field(26, t)); }
  static std::string Line(int64_t t, const TMultiSamplerStrings& other) {
    return "261213 120000.000" + Field(26, t) + CounterPart(other);
  }
  std::vector<std::string> Lines(int32_t def) { return SplitCrLf(ReadFile(sampler.CurrentFileName(def))); }

  // Declared before the sampler, so the folder exists when the constructor passes it on and
  // outlives the sampler.
  TTempDir dir;
  TQMX_MultiSampler sampler;
  TFakeSource main{0, 1000, 1};
  TFakeSource counter{3, 1000};
};

// The counter's reports come in bursts ahead of the sensor's and behind
// them, so the rings fill, wrap and grow; every third counter report has no
// frequency string, and the next one must not show what its slot held before.
TEST_F(SensorMainTest, LinesPairReportsInOrderWhateverTheBurstsAndStringLengths) {
  sampler.BaseUpdateSessionList({&main, &counter});
  const int32_t def = AddDefinition();
  auto counterReport = [](int64_t t) {
    TMultiSamplerStrings r = Report(5000 + t);
    // Reports 2, 5, 8 and so on come without the frequency string, so a slot that is used again
    // must be emptied and not just overwritten where there is new text.
    if (t % 3 == 2) r[1].clear();
    return r;
  };
  std::vector<std::string> want;
  // The first line starts with the newest reports of both.
  sampler.BaseAddStrings(3, false, counterReport(0));
  AddMain(0);
  want.push_back(Line(0, counterReport(0)));
  int64_t t = 1;
  for (const int burst : {1, 7, 40, 300, 5, 600, 1}) {
    // Bursts of 7 and 5 let the sensor run ahead, the others the counter. The first half of a
    // round piles up reports of one source; in the second half each report of the other completes
    // a line.
    const bool counterFirst = burst % 2 == 0 || burst == 1;
    for (int k = 0; k < burst; ++k) {
      if (counterFirst) {
        sampler.BaseAddStrings(3, false, counterReport(t + k));
      } else {
        AddMain(t + k);
      }
    }
    for (int k = 0; k < burst; ++k) {
      if (counterFirst) {
        AddMain(t + k);
      } else {
        sampler.BaseAddStrings(3, false, counterReport(t + k));
      }
      want.push_back(Line(t + k, counterReport(t + k)));
    }
    t += burst;
  }
  const auto lines = Lines(def);
  ASSERT_EQ(lines.size(), want.size());
  // The bursts add up to 954 and the opening pair makes 955 lines. ASSERT stops at the first
  // difference, since one lost report would shift the lines after it.
  for (size_t k = 0; k < want.size(); ++k) ASSERT_EQ(lines[k], want[k]) << "line " << k;
}

// The sampler finds a source's session by its index: after the list changed
// (a source replaced by another object, a source removed and the next one
// renumbered into its place, a definition removed and added again) the lines
// take the reports of the session now at the index.
TEST_F(SensorMainTest, LinesFollowTheSessionNowAtAnIndex) {
  enum TChange { replaced, renumbered, definitionAgain };
  for (const TChange change : {replaced, renumbered, definitionAgain}) {
    SCOPED_TRACE(fmt::format("change {}", static_cast<int>(change)));
    // Held by pointer so that the test can destroy this source while the sampler goes on working.
    auto first = std::make_unique<TFakeSource>(3, 1000);
    TFakeSource next(4, 1000);
    next.Friendly = "next";
    sampler.BaseUpdateSessionList({&main, first.get(), &next});
    int32_t def = AddDefinition();
    auto pair = [&](int64_t t) {
      // Index 4 gets values from 9000 and index 3 values from 5000, so a line that took the wrong
      // session shows it. The main source comes last and completes the line.
      sampler.BaseAddStrings(4, false, Report(9000 + t));
      sampler.BaseAddStrings(3, false, Report(5000 + t));
      AddMain(t);
    };
    pair(1);
    pair(2);
    TFakeSource replacement(3, 1000);
    switch (change) {
      case replaced: sampler.BaseUpdateSessionList({&main, &replacement, &next}); break;
      case renumbered:
        // The source takes index 3 before the list is handed over. Reports sent to index 4
        // afterwards belong to no session and must not show up in a line.
        next.Index = 3;
        sampler.BaseUpdateSessionList({&main, &next});
        break;
      case definitionAgain:
        sampler.BaseRemoveDefinition(def);
        // This group arrives while no definition exists. The definition added next must start with
        // later reports, not with ones kept from before.
        pair(3);
        def = AddDefinition();
        break;
    }
    // The sampler keeps no pointer to a source that left its list.
    if (change != definitionAgain) first.reset();
    for (int64_t t = 4; t <= 6; ++t) pair(t);
    const auto lines = Lines(def);
    ASSERT_GE(lines.size(), 3u);
    for (int64_t t = 4; t <= 6; ++t) {
      // Compares the last three lines: t = 4 gives size - 3 and t = 6 gives size - 1. Earlier
      // lines differ from change to change and are left out; adding before subtracting keeps the
      // unsigned index from wrapping.
      EXPECT_EQ(lines[lines.size() + static_cast<size_t>(t) - 7], Line(t, Report(5000 + t)));
    }
    // Empties the list before this round's sources go out of scope, so the sampler does not enter
    // the next round with pointers to them.
    sampler.BaseUpdateSessionList({});
  }
}

}  // namespace
}  // namespace qmx::test
