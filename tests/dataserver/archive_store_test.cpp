/*
 * Drives the measuring-data store through whole hours of simulated time and checks what ends up on
 * disk. Lines go in through AddLine, gather in memory per minute, become one record in a minute
 * file, and are joined into an hour archive once a line falls into another hour. The store takes
 * its time from an injected clock, so a test sets the clock before adding a line, creating a store
 * or letting one go out of scope. Shutdown saves a state file that the next store on the same
 * folder reads, which is why many tests consist of several scopes. Results are read back with the
 * record reader and split into lines again.
 */
#include "dataserver/archive_store.h"

#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/utils.h"
#include "dataserver/loopback_peer.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// Times default to 1 January 2026, which is why the expected file names begin with 20260101.
TDateTime At(int h, int m, int s, int day = 1) { return EncodeDateTime({2026, 1, day, h, m, s, 0}); }

// Puts the text's length in front as one byte, so "ab" becomes the three bytes 2, 'a', 'b'. The
// length has to fit into that byte, so test texts stay short.
std::string Line(const std::string& text) { return std::string(1, static_cast<char>(text.size())) + text; }

// A file that cannot be opened and a file without records both give an empty list. Reading ends at
// the first result other than 1, so callers compare sizes or contents to notice a short read.
std::vector<TStoreDataRecord> ReadAll(const std::string& name) {
  TStoreRecordReader r;
  std::vector<TStoreDataRecord> out;
  if (!r.Open(name)) return out;
  TStoreDataRecord rec;
  while (r.Next(rec) == 1) out.push_back(rec);
  return out;
}

// With the error code overload a folder that does not exist yields an empty list instead of an
// exception. The names are sorted because directory order is unspecified.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StoreRecord, LayoutIsLittleEndianWithoutPadding) {
  const std::string bytes = EncodeStoreRecord({1.5, -2.0, "xyz"});
  // The explicit lengths keep the zero bytes, which would otherwise end the literals. Two 8-byte
  // doubles and a 4-byte length make a 20-byte header: 1.5 ends in F8 3F and -2.0 in 00 C0, low
  // byte first.
  const std::string want = std::string("\x00\x00\x00\x00\x00\x00\xF8\x3F", 8) +
                           std::string("\x00\x00\x00\x00\x00\x00\x00\xC0", 8) + std::string("\x03\x00\x00\x00", 4) +
                           "xyz";
  EXPECT_EQ(bytes, want);
  TDateTime s = 0, e = 0;
  int32_t n = 0;
  DecodeStoreRecordHeader(bytes.data(), s, e, n);
  EXPECT_EQ(s, 1.5);
  EXPECT_EQ(e, -2.0);
  EXPECT_EQ(n, 3);
}

TEST(StoreRecord, NamesAndLineSplitting) {
  EXPECT_EQ(StoreTimeName(At(9, 5, 7)), "20260101_090507");
  EXPECT_EQ(StoreNameToTime("20260101_090507.dat"), At(9, 5, 7));
  // Empty, too short, wrong separator, and a letter among the digits: a name that does not have
  // the full shape gives time 0.
  for (const char* bad : {"", "2026", "20260101-090507", "2026010a_090507"}) EXPECT_EQ(StoreNameToTime(bad), 0) << bad;
  // The last piece announces five bytes but has two. The split hands such a cut tail back as it
  // is, length byte included, and Line("") survives as a single zero byte.
  const std::string data = Line("ab") + Line("") + Line("cde") + std::string("\x05xy", 3);
  const std::vector<std::string> want = {Line("ab"), Line(""), Line("cde"), std::string("\x05xy", 3)};
  EXPECT_EQ(SplitStoredLines(data), want);
}

TEST(StoreLoader, DamagedFilesAreReportedNotRead) {
  test::TTempDir dir;
  struct Case {
    std::string content;
    bool ok;
    int32_t count;
  };
  // The first record takes 20 + 3 bytes and the second 20 + 0, so the damaged cases below that
  // start with this text go wrong after 43 good bytes.
  const std::string good = EncodeStoreRecord({1, 2, "abc"}) + EncodeStoreRecord({3, 4, ""});
  const Case cases[] = {
      {"", true, 0},
      {good, true, 2},
      {good + "\x01\x02", false, 0},                                 // cut header
      {good + EncodeStoreRecordHeader(5, 6, 4) + "abc", false, 0},   // length past the end
      {EncodeStoreRecordHeader(5, 6, -1), false, 0},                 // negative length
      {EncodeStoreRecordHeader(5, 6, 0x7FFFFFFF) + "x", false, 0},  // huge length
  };
  TStoreDataLoader loader(-1);
  int i = 0;
  for (const auto& c : cases) {
    // The counter moves on here, so the number printed by a failing check is one higher than the
    // file's name.
    const std::string name = dir.Path() + std::to_string(i++) + ".dat";
    std::ofstream(name, std::ios::binary) << c.content;
    // Starting at -1 shows that the loader really stores a count: the empty file must turn it into
    // 0.
    int32_t count = -1;
    EXPECT_EQ(loader.CountRecords(name, count), c.ok) << i;
    if (c.ok) {
      EXPECT_EQ(count, c.count) << i;
    }
    std::vector<TStoreDataRecord> recs;
    EXPECT_EQ(loader.LoadRecords(name, recs, 100), c.ok) << i;
    std::string whole;
    // Loading the whole file does not look at record boundaries, so even the damaged contents come
    // back byte for byte.
    EXPECT_TRUE(loader.LoadFile(name, whole));
    EXPECT_EQ(whole, c.content);
  }
  int32_t count = 0;
  EXPECT_FALSE(loader.CountRecords(dir.Path() + "missing.dat", count));
  std::vector<TStoreDataRecord> recs;
  // A limit of 0 still delivers the first record. 1.dat is the good file with two records, and
  // exactly one comes back.
  ASSERT_TRUE(loader.LoadRecords(dir.Path() + "1.dat", recs, 0));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Data, "abc");
}

// Gives the tests a store in folder 1234 below a temporary directory, running on the clock now_.
// Stores are locals of the test body, so their shutdown still sees this clock before TearDown
// takes it away.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetNowDateTimeSource([this] { return now_; });
  }
  void TearDown() override { SetNowDateTimeSource({}); }
  std::unique_ptr<TStoreDataClass> Make(const std::string& program = "/prog/a") {
    auto s = std::make_unique<TStoreDataClass>(-1, dir_.Path() + "1234", program);
    s->SetEnabled(true);
    return s;
  }
  // AddLine gets no time, so the clock has to be set first. It may also go backwards, which the
  // tests with a clock set back rely on.
  void AddAt(TStoreDataClass& s, TDateTime t, const std::string& text) {
    now_ = t;
    s.AddLine(Line(text));
  }
  std::string ArchiveOf(TDateTime hour) const {
    return dir_.Path() + "1234/MeasuringData_Archive/" + StoreTimeName(hour) + ".dat";
  }
  std::string CurrentFolder() const { return dir_.Path() + "1234/MeasuringData_Current/"; }
  // All lines stored in the records of a file, in order.
  static std::vector<std::string> LinesOf(const std::string& file) {
    std::vector<std::string> lines;
    for (const auto& r : ReadAll(file)) {
      for (auto& l : SplitStoredLines(r.Data)) lines.push_back(l.substr(1));
    }
    return lines;
  }

  test::TTempDir dir_;
  TDateTime now_ = At(10, 0, 0);
};

TEST_F(StoreTest, MinuteFilesJoinIntoHourArchive) {
  auto s = Make();
  EXPECT_EQ(FilesIn(s->Root()), (std::vector<std::string>{"Measuring Data Write Access is exclusive",
                                                         "MeasuringData_Archive", "MeasuringData_Current"}));
  std::vector<std::string> sent;
  // Feeds 357 lines from 10:00:30 to 10:59:50. A line in a new minute still joins the old minute's
  // record and closes it, so the line of 10:01:00 ends the record begun at 10:00:30.
  for (int sec = 30; sec < 3600; sec += 10) {
    sent.push_back(std::to_string(sec));
    AddAt(*s, At(10, 0, 0) + sec / 86400.0, sent.back());
  }
  // 10:00 .. 10:58 written, 10:59 still in memory.
  EXPECT_EQ(FilesIn(CurrentFolder()).size(), 59u);
  // Half an hour of data is already in minute files, but the store reports data for an hour once
  // its archive exists.
  EXPECT_FALSE(s->HasData(At(10, 30, 0)));
  sent.push_back("last");
  // This one line closes minute 10:59, joins the 60 minute files into the archive and removes them
  // from the current folder.
  AddAt(*s, At(11, 0, 0), "last");
  ASSERT_TRUE(s->HasData(At(10, 30, 0)));
  EXPECT_TRUE(FilesIn(CurrentFolder()).empty());
  const auto recs = ReadAll(ArchiveOf(At(10, 0, 0)));
  ASSERT_EQ(recs.size(), 60u);
  // The first record keeps the real time of its first line, not the start of the minute.
  EXPECT_EQ(recs[0].StartTime, At(10, 0, 30));
  EXPECT_EQ(StoreTimeName(recs[59].StartTime), "20260101_105900");
  EXPECT_EQ(StoreTimeName(recs[59].EndTime), "20260101_110000");
  EXPECT_EQ(LinesOf(ArchiveOf(At(10, 0, 0))), sent);
  EXPECT_EQ(s->ArchiveFileName(), ArchiveOf(At(11, 0, 0)));
}

TEST_F(StoreTest, HourWithoutLineInMinuteZeroStillGetsItsArchive) {
  auto s = Make();
  AddAt(*s, At(10, 58, 10), "a");
  AddAt(*s, At(10, 59, 10), "b");
  AddAt(*s, At(11, 5, 10), "c");  // nothing during 11:00
  ASSERT_TRUE(s->HasData(At(10, 0, 0)));
  // "c" comes at 11:05 but closes the record begun at 10:59:10, so it belongs to the old hour. The
  // change of hour triggers the join, not a line in minute zero.
  EXPECT_EQ(LinesOf(ArchiveOf(At(10, 0, 0))), (std::vector<std::string>{"a", "b", "c"}));
  AddAt(*s, At(11, 6, 10), "d");
  AddAt(*s, At(12, 0, 10), "e");
  EXPECT_EQ(LinesOf(ArchiveOf(At(11, 0, 0))), (std::vector<std::string>{"d", "e"}));
}

TEST_F(StoreTest, RepeatedHourAppendsToItsArchive) {
  auto s = Make();
  AddAt(*s, At(2, 58, 30), "first-58");
  AddAt(*s, At(2, 59, 30), "first-59");
  AddAt(*s, At(2, 0, 30), "second-00");  // clock set back one hour
  AddAt(*s, At(2, 1, 30), "second-01");
  AddAt(*s, At(3, 0, 30), "three");
  // Archive order is order of arrival: "second-00" has an earlier clock time than "first-59" and
  // still follows it.
  EXPECT_EQ(LinesOf(ArchiveOf(At(2, 0, 0))),
            (std::vector<std::string>{"first-58", "first-59", "second-00", "second-01", "three"}));
}

TEST_F(StoreTest, LockKeepsOtherProgramsOut) {
  {
    auto s = Make("/prog/a");
    EXPECT_TRUE(s->Locked());
    try {
      // The clash shows in the constructor already, before storing is switched on. The message
      // names the program written in the lock file.
      TStoreDataClass other(-1, dir_.Path() + "1234", "/prog/b");
      FAIL() << "second program got the store";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "Storage Root Directory " + dir_.Path() + "1234/ is already used by /prog/a");
    }
  }
  // Destroying the store that holds the lock removes the lock file.
  EXPECT_FALSE(fs::exists(dir_.Path() + "1234/Measuring Data Write Access is exclusive"));
  // A leftover lock of this same program (after a crash) is taken over.
  std::ofstream(dir_.Path() + "1234/Measuring Data Write Access is exclusive") << "/prog/a";
  EXPECT_NO_THROW(Make("/prog/a"));
}

TEST_F(StoreTest, RestartContinuesMinuteAndHour) {
  {
    auto s = Make();
    AddAt(*s, At(10, 0, 10), "a");
    AddAt(*s, At(10, 1, 10), "b");  // closes 10:00 with a and b
    AddAt(*s, At(10, 1, 20), "c");
    now_ = At(10, 1, 25);
  }  // state saved: 10:01 written with c, hour archive written without deleting
  now_ = At(10, 1, 40);
  {
    auto s = Make();
    // The restart falls into the same minute, 10:01, so the saved line is back in memory and its
    // minute can go on.
    EXPECT_EQ(s->DataList(), (std::vector<std::string>{Line("c")}));
    AddAt(*s, At(10, 2, 5), "d");   // restored minute is over: its file is written first
    AddAt(*s, At(10, 3, 5), "e");
    AddAt(*s, At(11, 0, 5), "f");
  }
  // Each letter appears once, although the first shutdown left both an hour archive and the minute
  // files it was made from.
  EXPECT_EQ(LinesOf(ArchiveOf(At(10, 0, 0))), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

// A run that never switches storing on keeps what the last run left.
TEST_F(StoreTest, RestoredLinesSurviveARunWithoutStoring) {
  {
    auto s = Make();
    AddAt(*s, At(10, 0, 10), "a");
    AddAt(*s, At(10, 0, 20), "b");
    now_ = At(10, 0, 30);
  }
  // The idle store is created and destroyed within the same minute without being switched on. It
  // must leave the saved state as it found it.
  now_ = At(10, 0, 40);
  { TStoreDataClass idle(-1, dir_.Path() + "1234", "/prog/a"); }
  now_ = At(10, 0, 50);
  {
    auto s = Make();
    EXPECT_EQ(s->DataList(), (std::vector<std::string>{Line("a"), Line("b")}));
    AddAt(*s, At(10, 0, 55), "c");
    AddAt(*s, At(10, 1, 5), "d");
    AddAt(*s, At(11, 0, 5), "e");
  }
  EXPECT_EQ(LinesOf(ArchiveOf(At(10, 0, 0))), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  const auto recs = ReadAll(ArchiveOf(At(10, 0, 0)));
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0].StartTime, At(10, 0, 10));  // the minute went on as one record
}

// Records already in the running hour's archive (the clock was set back)
// survive a shutdown and restarts within that hour.
TEST_F(StoreTest, ClockSetBackThenRestartsInSameHourLoseNothing) {
  {
    auto s = Make();
    AddAt(*s, At(2, 58, 30), "first-58");
    AddAt(*s, At(2, 59, 30), "first-59");
    AddAt(*s, At(2, 0, 30), "second-00");  // set back one hour
    AddAt(*s, At(2, 1, 30), "second-01");
    now_ = At(2, 1, 40);
  }
  ASSERT_TRUE(fs::exists(ArchiveOf(At(2, 0, 0))));
  // "second-01" was still in memory at shutdown, so this also shows that ending the store writes
  // the open minute.
  EXPECT_EQ(LinesOf(ArchiveOf(At(2, 0, 0))), (std::vector<std::string>{"first-58", "first-59", "second-00", "second-01"}));
  // Two short runs follow, at 2:03 and 2:05. Each adds a line, closes that minute with a second
  // line and shuts down at the end of the loop body, so the archive is continued several times.
  for (int m : {3, 5}) {
    now_ = At(2, m, 0);
    auto s = Make();
    AddAt(*s, At(2, m, 10), "run-" + std::to_string(m));
    AddAt(*s, At(2, m + 1, 10), "run-" + std::to_string(m) + "b");
    now_ = At(2, m + 1, 20);
  }
  {
    now_ = At(2, 30, 0);
    auto s = Make();
    AddAt(*s, At(2, 30, 10), "last");
    AddAt(*s, At(3, 0, 10), "three");
  }
  EXPECT_EQ(LinesOf(ArchiveOf(At(2, 0, 0))),
            (std::vector<std::string>{"first-58", "first-59", "second-00", "second-01", "run-3", "run-3b", "run-5",
                                      "run-5b", "last", "three"}));
}

TEST_F(StoreTest, StateFileKeysAndFileLayout) {
  {
    auto s = Make();
    AddAt(*s, At(10, 0, 10), "a");
    AddAt(*s, At(10, 1, 10), "b");
    AddAt(*s, At(10, 2, 10), "c");
    // At this point "a" and "b" form the first record, "c" the second, and "d" alone waits in
    // memory, hence DataListCount=1 below.
    AddAt(*s, At(10, 2, 20), "d");
    now_ = At(10, 2, 30);
  }
  std::ifstream f(CurrentFolder() + "StoreData.ini");
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    // The settings store's own bookkeeping keys are left out.
    if (l.rfind("INI_Version=", 0) != 0 && l.rfind("AutoSaveSettings=", 0) != 0) lines.push_back(l);
  }
  // File names and the start time are cut to the whole minute: a record begun at 10:00:10 is
  // stored as 20260101_100000.dat. The order of the keys is compared too.
  const std::vector<std::string> want = {
      "CurrentStartTime=20260101_100200",
      "DataListCount=1",
      "ArchivFileName=" + ArchiveOf(At(10, 0, 0)),
      "ArchivListCount=3",
      "CurrentFile1=" + CurrentFolder() + "20260101_100000.dat",
      "CurrentFile2=" + CurrentFolder() + "20260101_100100.dat",
      "CurrentFile3=" + CurrentFolder() + "20260101_100200.dat",
  };
  EXPECT_EQ(lines, want);
  // The current files stay for the restart; the hour's archive is their join.
  std::string joined;
  for (const char* name : {"20260101_100000.dat", "20260101_100100.dat", "20260101_100200.dat"}) {
    std::ifstream cf(CurrentFolder() + name, std::ios::binary);
    joined += std::string((std::istreambuf_iterator<char>(cf)), std::istreambuf_iterator<char>());
  }
  std::ifstream af(ArchiveOf(At(10, 0, 0)), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(af)), std::istreambuf_iterator<char>()), joined);
  // The record header keeps the seconds that the file name drops. Its length of 4 is two
  // one-letter lines with a length byte each.
  EXPECT_EQ(joined.substr(0, 20), EncodeStoreRecordHeader(At(10, 0, 10), At(10, 1, 10), 4));
  EXPECT_EQ(FilesIn(dir_.Path() + "1234"), (std::vector<std::string>{"MeasuringData_Archive", "MeasuringData_Current"}));
}

TEST_F(StoreTest, RestartInLaterHourArchivesOldHour) {
  {
    auto s = Make();
    AddAt(*s, At(10, 0, 10), "a");
    AddAt(*s, At(10, 1, 10), "b");
    now_ = At(10, 1, 20);
  }
  now_ = At(12, 30, 0);
  {
    auto s = Make();
    // Coming up in a later hour archives the old hour without waiting for a line. The new store
    // then has neither lines nor an archive name.
    EXPECT_TRUE(s->DataList().empty());
    EXPECT_TRUE(s->ArchiveFileName().empty());
  }
  EXPECT_EQ(LinesOf(ArchiveOf(At(10, 0, 0))), (std::vector<std::string>{"a", "b"}));
  for (const auto& f : FilesIn(CurrentFolder())) EXPECT_EQ(f, "StoreData.ini");
}

TEST_F(StoreTest, StateFileCannotPointOutsideTheStore) {
  { auto s = Make(); }
  const std::string victim = dir_.Path() + "victim.dat";
  std::ofstream(victim) << "keep me";
  // This name has the shape of a real minute file, so its folder is what keeps it off the list;
  // victim.dat already differs in its name.
  const std::string outside = dir_.Path() + "20260101_100000.dat";
  std::ofstream(outside) << "keep me too";
  {
    std::ofstream st(CurrentFolder() + "StoreData.ini");
    // The start time lies in a long past hour, the situation in which listed minute files are
    // joined and removed. The survival of both files therefore shows that the entries were not
    // taken.
    st << "CurrentStartTime=20200101_000000\nDataListCount=abc\nArchivFileName=" << victim
       << "\nArchivListCount=3\nCurrentFile1=" << victim << "\nCurrentFile2=" << outside
       << "\nCurrentFile3=../../x\n";
  }
  auto s = Make();
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(s->ArchiveList().empty());
}

TEST_F(StoreTest, StoreThatCannotMakeItsFoldersStaysOff) {
  fs::create_directories(dir_.Path() + "1234");
  // A plain file with the folder's name makes creating the folder fail. SetEnabled must then throw
  // and leave neither the enabled state nor a lock behind.
  std::ofstream(dir_.Path() + "1234/MeasuringData_Current") << "a file in the way";
  TStoreDataClass s(-1, dir_.Path() + "1234", "/prog/a");
  EXPECT_THROW(s.SetEnabled(true), std::exception);
  EXPECT_FALSE(s.Enabled());
  EXPECT_FALSE(s.Locked());
  AddAt(s, At(10, 0, 10), "a");
  AddAt(s, At(10, 1, 10), "b");
  EXPECT_TRUE(s.DataList().empty());
  EXPECT_TRUE(FilesIn(dir_.Path() + "1234/MeasuringData_Archive").empty());
}

// While the current file cannot be written the lines wait, but only up to
// a bound; writing goes on once the folder is back.
TEST_F(StoreTest, UnwritableCurrentFileKeepsMemoryBounded) {
  auto s = Make();
  s->SetMaxPendingBytes(200);
  AddAt(*s, At(10, 0, 10), "first");
  // Removing the folder and putting a file in its place makes writing a minute fail from here on.
  fs::remove_all(CurrentFolder());
  std::ofstream(dir_.Path() + "1234/MeasuringData_Current") << "in the way";
  size_t most = 0;
  for (int i = 0; i < 300; ++i) {
    // One line per second runs from 10:01:00 to 10:05:59. Each is 8 characters plus the length
    // byte, 9 bytes, so 200 bytes hold 22 lines and the limit checked below is 60 + 22 + 1 = 83.
    AddAt(*s, At(10, 1, 0) + i / 86400.0, fmt::format("line {:03}", i));
    most = std::max(most, s->DataList().size());
  }
  // One minute of lines plus the bound, not all 300.
  EXPECT_LE(most, 60u + 200u / 9 + 1);
  fs::remove(dir_.Path() + "1234/MeasuringData_Current");
  fs::create_directories(CurrentFolder());
  AddAt(*s, At(10, 6, 10), "ok1");
  AddAt(*s, At(10, 7, 10), "ok2");
  AddAt(*s, At(11, 0, 10), "end");
  const auto lines = LinesOf(ArchiveOf(At(10, 0, 0)));
  ASSERT_GE(lines.size(), 3u);
  // Lines added after the folder is back arrive complete and last, whatever was dropped before.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), (std::vector<std::string>{"ok1", "ok2", "end"}));
  EXPECT_LE(lines.size(), most + 3);
}

TEST_F(StoreTest, DisabledStoreIgnoresLines) {
  // Built directly because Make would switch storing on. Without that step the store creates no
  // folder and takes no lock.
  auto s = std::make_unique<TStoreDataClass>(-1, dir_.Path() + "1234", "/prog/a");
  AddAt(*s, At(10, 0, 10), "a");
  AddAt(*s, At(10, 1, 10), "b");
  EXPECT_TRUE(s->DataList().empty());
  EXPECT_FALSE(fs::exists(CurrentFolder()));
  EXPECT_FALSE(s->Locked());
}

}  // namespace
}  // namespace qmx
