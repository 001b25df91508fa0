/*
 * Exercises a store of name=value lines with typed reads and writes, its loading and saving, and a
 * writer that saves texts on its own thread. Reading a missing key appends its default, so reads
 * change the store too and the order of calls shapes the expected lines. Tests that touch files
 * work in a temporary folder. Faults such as a full disk or a hanging write come from
 * TFaultySettingsFiles, which is set just before the save it should hit and, for a hang, released
 * before that save is waited for.
 */
#include "base/settings_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "settings_faults.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture for each test, so the folder starts fresh and exact file counts and
// directory listings can be compared.
class SettingsFile : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return (fs::path(dir_) / name).string(); }

  // Binary mode keeps \r and \n as given, which the line end tests need. The stream is a
  // temporary, so the file is flushed and closed before the function returns.
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as empty text, so comparing with non-empty text also shows
  // that the file exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Counts the direct entries of the folder, subfolders included, so a temporary file left beside
  // the settings file raises the number.
  size_t FileCount() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}));
  }

  // Must stay declared ahead of dir_: members are initialised in this order and dir_ takes its
  // value from tmp_.
  test::TTempDir tmp_;
  std::string dir_ = tmp_.Dir();
};

using Lines = std::vector<std::string>;

TEST(SettingsStore, NewStoreHoldsOnlyTheAutoSaveLine) {
  TAppSettings s;
  // Clear() drops this line as well, which is why tests that compare whole line lists or counts
  // mostly call it first.
  EXPECT_EQ(s.Lines(), Lines{"AutoSaveSettings=False"});
  EXPECT_FALSE(s.AutoSave());
  EXPECT_EQ(s.IniVersion(), 0);
  EXPECT_EQ(s.FileName(), "");
  EXPECT_FALSE(s.Loaded());
  EXPECT_EQ(s.FormatSettings().DecimalSeparator, '.');
}

TEST(SettingsStore, MissingKeysAreAppendedWithTheirDefault) {
  TAppSettings s;
  s.Clear();
  EXPECT_EQ(s.GetInteger("Gate", 100), 100);
  // The first read stored 100 as the key's line, so the new default of 5 has no effect.
  EXPECT_EQ(s.GetInteger("Gate", 5), 100);
  EXPECT_EQ(s.GetInt64("Big", -9000000000LL), -9000000000LL);
  // The cast gives 4294967295, and the line holds that unsigned decimal text rather than -1.
  EXPECT_EQ(s.GetUInt32("SerialNumber", static_cast<uint32_t>(-1)), 0xFFFFFFFFu);
  EXPECT_EQ(s.GetUInt32("SerialNumber", 7), 0xFFFFFFFFu);
  EXPECT_TRUE(s.GetBool("On", true));
  EXPECT_FALSE(s.ReadBool("Off", false));
  EXPECT_EQ(s.GetChar("Sep", ','), ',');
  // NaN stands for "no value" and is stored as empty text, hence the line "Nothing=" below.
  EXPECT_TRUE(std::isnan(s.GetFloat("Nothing", std::nan(""))));
  EXPECT_DOUBLE_EQ(s.GetFloat("Ratio", 1.5), 1.5);
  EXPECT_EQ(s.GetString("Name", "x=y"), "x=y");
  EXPECT_EQ(s.Lines(), (Lines{"Gate=100", "Big=-9000000000", "SerialNumber=4294967295", "On=True",
                              "Off=False", "Sep=,", "Nothing=", "Ratio=1.5", "Name=x=y"}));
}

TEST(SettingsStore, NamesIgnoreCaseAndWritesKeepThePlace) {
  TAppSettings s;
  s.Clear();
  s.Add("first=1");
  s.Add("gate=7");
  s.Add("no equals sign");
  s.Add("A=B=C");
  EXPECT_EQ(s.GetInteger("Gate", 100), 7);
  // The line is rewritten where it stands, but its name takes the spelling of this call: "gate=7"
  // becomes "Gate=8" at index 1.
  s.SetInteger("Gate", 8);
  // The first equals sign ends the name, so "A=B=C" is the key A with the value "B=C".
  EXPECT_EQ(s.GetString("a", ""), "B=C");
  EXPECT_EQ(s.IndexOfName("A"), 3);
  // A line without an equals sign has no name to find, yet it keeps its index: A after it is at 3.
  EXPECT_EQ(s.IndexOfName("no equals sign"), -1);
  EXPECT_EQ(s.Lines(), (Lines{"first=1", "Gate=8", "no equals sign", "A=B=C"}));
}

TEST(SettingsStore, TypedReadsOfStoredValues) {
  TAppSettings s;
  s.Clear();
  struct B {
    const char* text;
    bool value;
  } bools[] = {{"True", true}, {"true", false}, {"1", false}, {"TRUE", false}, {"", false}};
  // Exactly "True" reads as true. Other stored text, even "true" or an empty one, gives false and
  // not the default, which is true here to make the difference visible.
  for (const auto& b : bools) {
    s.SetString("Flag", b.text);
    EXPECT_EQ(s.GetBool("Flag", true), b.value) << b.text;
  }
  // Numbers outside 32 bits wrap modulo 4294967296: 4294967297 leaves 1, -1 gives 4294967295 and
  // -4294967296 gives 0.
  struct U {
    const char* text;
    uint32_t value;
  } uints[] = {{"-1", 0xFFFFFFFFu}, {"4294967295", 0xFFFFFFFFu}, {"4294967297", 1u},
               {"123", 123u},       {"-4294967296", 0u}};
  for (const auto& u : uints) {
    s.SetString("Serial", u.text);
    EXPECT_EQ(s.GetUInt32("Serial", 0), u.value) << u.text;
  }
  // Empty text yields the default character; of a longer text the first character counts.
  s.SetString("Sep", "");
  EXPECT_EQ(s.GetChar("Sep", '.'), '.');
  s.SetString("Sep", ";x");
  EXPECT_EQ(s.GetChar("Sep", '.'), ';');
}

TEST(SettingsStore, ConversionErrorsNameTheTextAndLeaveTheLine) {
  TAppSettings s;
  s.Clear();
  s.Add("Gate=12x");
  s.Add("Ratio=1.2.3,4");
  s.Add("Huge=99999999999");
  try {
    s.GetInteger("Gate", 1);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_NE(std::string(e.what()).find("12x"), std::string::npos);
  }
  EXPECT_THROW(s.GetUInt32("Gate", 1), EConvertError);
  // 99999999999 is above the 32-bit limit of 2147483647 but fits 64 bits, so the same line throws
  // here and reads well with GetInt64.
  EXPECT_THROW(s.GetInteger("Huge", 1), EConvertError);
  EXPECT_EQ(s.GetInt64("Huge", 1), 99999999999LL);
  EXPECT_THROW(s.GetFloat("Ratio", 1), EConvertError);
  EXPECT_EQ(s.Lines(), (Lines{"Gate=12x", "Ratio=1.2.3,4", "Huge=99999999999"}));
}

TEST(SettingsStore, FloatsFollowTheStoreSeparator) {
  TAppSettings s;
  s.Clear();
  s.Add("A=1,25");
  s.Add("B=");
  s.Add("C=.5");
  // The store's separator is a point, yet a comma in the stored text is accepted as the decimal
  // separator too.
  EXPECT_DOUBLE_EQ(s.GetFloat("A", 0), 1.25);
  // A key that is present but empty means "no value": the read gives NaN and the default of 3 is
  // not used.
  EXPECT_TRUE(std::isnan(s.GetFloat("B", 3)));
  EXPECT_DOUBLE_EQ(s.GetFloat("C", 0), 0.5);
  s.SetFloat("A", std::nan(""));
  EXPECT_EQ(s.Line(0), "A=");
  s.SetFloat("A", -2.5e-7);
  EXPECT_DOUBLE_EQ(s.GetFloat("A", 0), -2.5e-7);

  // This is a copy; the store keeps its own separators until SetFormatSettings hands the changed
  // ones back.
  TFormatSettings comma = s.FormatSettings();
  comma.DecimalSeparator = ',';
  comma.ThousandSeparator = '.';
  s.SetFormatSettings(comma);
  s.SetFloat("D", 1234.5);
  // The thousand separator is not written: 1234.5 becomes "1234,5" and not "1.234,5".
  EXPECT_EQ(s.Line(s.IndexOfName("D")), "D=1234,5");
  EXPECT_DOUBLE_EQ(s.GetFloat("D", 0), 1234.5);
  EXPECT_DOUBLE_EQ(s.GetFloat("A", 0), -2.5e-7);  // "." adapted on reading
  s.SetString("E", ",5");  // separator first: not adapted, still readable here
  EXPECT_DOUBLE_EQ(s.GetFloat("E", 0), 0.5);
}

TEST(SettingsStore, SetStringWritesOnlyChanges) {
  TAppSettings s;
  s.Clear();
  // Writing empty text to a key that is not there adds no line.
  s.SetString("Missing", "");
  EXPECT_EQ(s.Count(), 0);
  s.SetString("Key", "v");
  s.SetString("KEY", "v");  // same text: the line keeps its spelling
  EXPECT_EQ(s.Lines(), Lines{"Key=v"});
  s.SetString("KEY", "w");
  EXPECT_EQ(s.Lines(), Lines{"KEY=w"});
  s.SetBool("B", true);
  s.SetUInt32("U", 0xFFFFFFFFu);
  s.SetInt64("I", -5);
  EXPECT_EQ(s.Lines(), (Lines{"KEY=w", "B=True", "U=4294967295", "I=-5"}));
}

TEST(SettingsStore, LineBreaksCannotInjectKeys) {
  TAppSettings s;
  s.Clear();
  // \r and \n each turn into one space, so the pair \r\n leaves two spaces in "x  Injected=1" and
  // the rest stays part of the value.
  s.SetString("Name", "x\r\nInjected=1");
  // Names get the same treatment, or a line break in a key could start a new line just as well.
  s.SetString("Evil\nKey", "1");
  s.SetString("Other", "a\rb\nc");
  EXPECT_EQ(s.Lines(), (Lines{"Name=x  Injected=1", "Evil Key=1", "Other=a b c"}));
  EXPECT_EQ(s.IndexOfName("Injected"), -1);
  // The same value read back is unchanged by a second write.
  s.SetString("Other", "a\rb\nc");
  EXPECT_EQ(s.Count(), 3);
}

TEST(SettingsStore, NamesWithAnEqualsSignStayOneKey) {
  TAppSettings s;
  s.Clear();
  s.SetString("Host=evil", "x");  // must not become a line of the key Host
  EXPECT_EQ(s.IndexOfName("Host"), -1);
  // The equals sign in the name is stored as a space. Reads must apply the same replacement to the
  // name they look for, or this key could not be found again.
  EXPECT_EQ(s.GetString("Host=evil", "d"), "x");
  // The first read appends "A B=7" and the next two must find it; a lookup by the raw name would
  // append a line on each read.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.GetInteger("A=B", 7), 7);
  EXPECT_EQ(s.Lines(), (Lines{"Host evil=x", "A B=7"}));  // read again, appended once
}

TEST(SettingsStore, DeleteKeysWithPrefixComparesTheLineStartExactly) {
  TAppSettings s;
  s.Clear();
  for (const char* l : {"Session_1_A=1", "Session_10_A=2", "session_1_B=3", "Session_1_C=4",
                        "X=Session_1_", "Session_1_=5"}) {
    s.Add(l);
  }
  // "Session_10_A" stays because a 0 follows where the prefix has an underscore, and "session_1_B"
  // stays because case counts here, unlike in lookups by name. A match inside a value, as in the
  // line of X, does not count.
  s.DeleteKeysWithPrefix("Session_1_");
  EXPECT_EQ(s.Lines(), (Lines{"Session_10_A=2", "session_1_B=3", "X=Session_1_"}));
  s.DeleteKeysWithPrefix("");  // never drops everything
  EXPECT_EQ(s.Count(), 3);
}

TEST(SettingsStore, VersionOnlyRises) {
  TAppSettings s;
  s.Clear();
  // Reading the version works like reading a missing key: it appends "INI_Version=0".
  EXPECT_EQ(s.ReadIniVersion(), 0);
  EXPECT_EQ(s.Lines(), Lines{"INI_Version=0"});
  s.RequireIniVersion(5);
  // A lower requirement is ignored: after 5, asking for 3 leaves 5.
  s.RequireIniVersion(3);
  EXPECT_EQ(s.IniVersion(), 5);
  s.Save();  // no file name: only the version line
  EXPECT_EQ(s.Lines(), Lines{"INI_Version=5"});
}

TEST(SettingsStore, ListOperationsAreBoundsChecked) {
  TAppSettings s;
  EXPECT_EQ(s.Line(-1), "");
  EXPECT_EQ(s.Line(5), "");
  s.Delete(7);
  s.Delete(-1);
  // The one line of a new store is still there, as indexes 7 and -1 both lie outside the list.
  EXPECT_EQ(s.Count(), 1);
  s.Delete(0);
  EXPECT_EQ(s.Count(), 0);
}

// A value that does not read keeps its text; one out of range holds the bound read.
TEST(SettingsStore, GuardedReadsNeverThrowAndKeepTheValueRead) {
  TAppSettings s;
  const struct {
    const char* line;
    std::function<double(TAppSettings&)> read;
    double expected;
    const char* stored;  // the line's value afterwards
  } cases[] = {
      {"A=x", [](TAppSettings& t) { return t.GetIntegerInRange("A", 3); }, 3, "x"},
      {"B=", [](TAppSettings& t) { return t.GetIntegerInRange("B", 3); }, 3, ""},
      {"C=1e999", [](TAppSettings& t) { return t.GetIntegerInRange("C", 3); }, 3, "1e999"},
      {"D=-1", [](TAppSettings& t) { return t.GetIntegerInRange("D", 3, 0, 10); }, 0, "0"},
      {"E=-1", [](TAppSettings& t) { return t.GetIntegerInRange("E", 3); }, -1, "-1"},
      {"F=99999999999", [](TAppSettings& t) { return t.GetIntegerInRange("F", 3, 0, 10); }, 10, "10"},
      {"G=99999999999", [](TAppSettings& t) { return t.GetIntegerInRange("G", 3); }, INT32_MAX, "2147483647"},
      {"H=99999999999", [](TAppSettings& t) { return t.GetInt64InRange("H", 3); }, 99'999'999'999, "99999999999"},
      {"I=99999999999999999999", [](TAppSettings& t) { return t.GetInt64InRange("I", 3); }, 3, "99999999999999999999"},
      {"J=1,5", [](TAppSettings& t) { return t.GetFloatInRange("J", 2.0); }, 1.5, "1,5"},
      {"K=1,5", [](TAppSettings& t) { return t.GetFloatInRange("K", 2.0, 0.0, 1.0); }, 2.0, "2"},
      {"L=INF", [](TAppSettings& t) { return t.GetFloatInRange("L", 2.0); }, 2.0, "INF"},
      {"M=1e999", [](TAppSettings& t) { return t.GetFloatInRange("M", NAN); }, NAN, "1e999"},
      {"N=", [](TAppSettings& t) { return t.GetFloatInRange("N", 2.0); }, NAN, ""},  // empty: no value
  };
  // The lines go into one store before the first read, so a read that disturbed a later line shows
  // up when that line has its turn.
  for (const auto& c : cases) s.Add(c.line);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    double got = 0;
    ASSERT_NO_THROW(got = c.read(s));
    // NaN is not equal to itself, so EXPECT_EQ could not confirm it.
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(got)) << got;
    else
      EXPECT_EQ(got, c.expected);
    // The keys are one letter long, so the first character of the line is the name.
    EXPECT_EQ(s.GetString(std::string(1, c.line[0]), "?"), c.stored);
  }
  EXPECT_EQ(s.GetIntegerInRange("Missing", 4, 0, 10), 4);
  EXPECT_EQ(s.GetString("Missing", ""), "4");
  // This check ignores case, since the key is "A"; DeleteKeysWithPrefix compares case exactly.
  EXPECT_TRUE(s.HasKeysWithPrefix("a"));
  EXPECT_TRUE(s.HasKeysWithPrefix("Miss"));
  EXPECT_FALSE(s.HasKeysWithPrefix("Missing_"));
  EXPECT_FALSE(s.HasKeysWithPrefix("AB"));
}

// Every change of a line moves the revision on; reads of stored keys and
// writes of the same text do not. No two stores share a revision.
TEST(SettingsStore, RevisionFollowsEveryChange) {
  TAppSettings s;
  s.SetString("A", "1");
  struct Row {
    const char* what;
    std::function<void()> op;
    bool changes;
  };
  // The rows act on one store and build on each other: the read of B appends the line that the
  // delete by prefix removes, and C is added before it is deleted. Reordering them changes the
  // expected results. Setting equal format settings still counts as a change.
  const Row rows[] = {
      {"read of a stored key", [&] { (void)s.GetString("A", "x"); }, false},
      {"write of the same text", [&] { s.SetString("A", "1"); }, false},
      {"write of a new text", [&] { s.SetString("A", "2"); }, true},
      {"read of a missing key (appended)", [&] { (void)s.GetBool("B", false); }, true},
      {"add", [&] { s.Add("C=3"); }, true},
      {"delete", [&] { s.Delete(s.IndexOfName("C")); }, true},
      {"delete of nothing", [&] { s.Delete(99); }, false},
      {"delete by prefix", [&] { s.DeleteKeysWithPrefix("B"); }, true},
      {"format settings", [&] { s.SetFormatSettings(s.FormatSettings()); }, true},
      {"clear", [&] { s.Clear(); }, true},
  };
  for (const auto& r : rows) {
    // The test asks whether the revision differs, not by how much, so one operation may move it by
    // more than one step.
    const uint64_t before = s.Revision();
    r.op();
    EXPECT_EQ(s.Revision() != before, r.changes) << r.what;
  }
  // A counter starting at the same number in each store could collide here; someone who caches a
  // revision must be able to tell two stores apart.
  TAppSettings other;
  EXPECT_NE(other.Revision(), s.Revision());
}

TEST(SettingsStore, ConcurrentReadsAndWritesLoseNothing) {
  TAppSettings s;
  s.Clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string key = fmt::format("T{}_{}", t, i % 50);
        // The read and the write are two separate calls, so two threads counting on one key could
        // lose a step. The thread number in the key keeps them apart, and the test checks the list
        // itself under concurrent use.
        s.SetInteger(key, s.GetInteger(key, 0) + 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with 50 keys each make 200 lines. 200 rounds over 50 keys touch each key four
  // times, so each value ends at 4.
  EXPECT_EQ(s.Count(), 200);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(s.GetInteger(fmt::format("T{}_7", t), -1), 4);
}

TEST_F(SettingsFile, LoadingAMissingFileCreatesItOwnerOnly) {
  TAppSettings s;
  const std::string p = Path("new.ini");
  s.LoadFromFile(p);
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(fs::file_size(p), 0u);
  // Creating the empty file does not count as loading. The store still takes the file name and
  // loses the line it started with, so Count() is 0.
  EXPECT_FALSE(s.Loaded());
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.FileName(), p);
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsFile, LoadingInAMissingFolderFails) {
  TAppSettings s;
  s.Add("keep=1");
  EXPECT_THROW(s.LoadFromFile(Path("nofolder/x.ini")), EFileError);
  // Index 1, because the line of a new store is at 0: the failed load must leave the earlier
  // contents alone.
  EXPECT_EQ(s.IndexOfName("keep"), 1);
}

TEST_F(SettingsFile, ReadsEveryLineEndAndWritesLf) {
  const std::string p = Path("mixed.ini");
  // Mixes \r\n, a lone \r and \n, an empty line in the middle and a last line without an end.
  // Taking \r\n as two ends would add an empty line after "a=1".
  Write(p, "a=1\r\nb=2\rc=3\nd=4\n\ne=5");
  TAppSettings s;
  s.LoadFromFile(p);
  EXPECT_TRUE(s.Loaded());
  EXPECT_EQ(s.Lines(), (Lines{"a=1", "b=2", "c=3", "d=4", "", "e=5"}));
  s.Save();
  // The empty line survives the round trip, the last line gains its end, and the version line is
  // added because the file had none.
  EXPECT_EQ(Read(p), "a=1\nb=2\nc=3\nd=4\n\ne=5\nINI_Version=0\n");
}

TEST_F(SettingsFile, SaveAppendsTheVersionLastAndUpdatesItInPlace) {
  const std::string p = Path("v.ini");
  Write(p, "Gate=100\n");
  TAppSettings s;
  s.LoadFromFile(p);
  s.RequireIniVersion(5);
  s.Save();
  EXPECT_EQ(Read(p), "Gate=100\nINI_Version=5\n");
  s.SetInteger("Gate", 7);
  s.RequireIniVersion(6);
  s.Save();
  EXPECT_EQ(Read(p), "Gate=7\nINI_Version=6\n");

  // A store that was never loaded can be saved too, and SaveAs makes the given path its file name.
  TAppSettings other;
  other.SaveAs(Path("copy.ini"));
  EXPECT_EQ(Read(Path("copy.ini")), "AutoSaveSettings=False\nINI_Version=0\n");
  EXPECT_EQ(other.FileName(), Path("copy.ini"));
}

TEST_F(SettingsFile, SaveKeepsPermissionsOfAnExistingFile) {
  const std::string p = Path("perm.ini");
  Write(p, "x=1\n");
  ASSERT_EQ(chmod(p.c_str(), 0640), 0);
  TAppSettings s;
  s.LoadFromFile(p);
  s.SetString("x", "2");
  s.Save();
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // A replacement file would start with the owner-only mode seen for a new file below, so 0640
  // shows that the mode is carried over from the old one.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  TAppSettings fresh;
  fresh.SaveAs(Path("fresh.ini"));
  ASSERT_EQ(stat(Path("fresh.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsFile, SaveThroughASymlinkReplacesTheTarget) {
  const std::string target = Path("real.ini");
  const std::string link = Path("link.ini");
  Write(target, "a=1\n");
  fs::create_symlink(target, link);
  TAppSettings s;
  s.LoadFromFile(link);
  s.SetString("a", "2");
  s.Save();
  // Replacing the link itself would turn it into a plain file and leave the target at "a=1".
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(target), "a=2\nINI_Version=0\n");
}

TEST_F(SettingsFile, AFailingWriteKeepsTheOldFileAndIsReported) {
  const std::string p = Path("keep.ini");
  const std::string old = "Gate=100\nINI_Version=5\n";
  Write(p, old);
  TAppSettings s;
  s.LoadFromFile(p);
  // 200 lines of more than 50 characters come to over 10000 bytes, far past the 1024-byte limit
  // set below, so the write must fail part way.
  for (int i = 0; i < 200; ++i) s.SetString("Key" + std::to_string(i), std::string(50, 'v'));

  // Simulate a full disk: the file size limit makes write() fail with EFBIG.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; with the signal ignored, write() returns the error
  // instead.
  auto prevHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowers the soft limit and leaves the hard one, so that the process may raise it again
  // afterwards without privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool threw = false;
  try {
    s.Save();
  } catch (const EFileError& e) {
    threw = true;
    EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
  }
  // Restored ahead of the checks: the limit holds for the whole process, and the second save below
  // has to write more than 1024 bytes.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, prevHandler);

  EXPECT_TRUE(threw);
  EXPECT_EQ(Read(p), old);
  EXPECT_EQ(FileCount(), 1u);  // no temporary file left behind
  EXPECT_EQ(s.GetString("Key7", ""), std::string(50, 'v'));  // memory unchanged
  s.Save();  // works again once there is room
  EXPECT_NE(Read(p).find("Key199="), std::string::npos);
}

TEST_F(SettingsFile, SaveIntoAMissingFolderIsReported) {
  TAppSettings s;
  EXPECT_THROW(s.SaveAs(Path("missing/x.ini")), EFileError);
  EXPECT_FALSE(fs::exists(Path("missing")));
}


// Every fault of a save: the old file stays whole, no temporary file is
// left, the error names the file and the reason, and the store is unchanged.
TEST_F(SettingsFile, SaveFaultsKeepTheOldFileAndNameFileAndReason) {
  using F = test::TFaultySettingsFiles;
  // The first three rows inject a fault into a writable file. The last injects none and relies on
  // the file's own mode of 0444.
  const struct {
    F::TFault fault;
    bool readOnly;
    const char* reason;
  } cases[] = {
      {F::fNoSpace, false, "No space left on device"},
      {F::fFolderNotWritable, false, "Permission denied"},
      {F::fRenameRefused, false, "Permission denied"},
      {F::fNone, true, "is read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string p = Path("qmx.ini");
    const std::string old = "Gate=100\nINI_Version=5\n";
    Write(p, old);
    ::chmod(p.c_str(), c.readOnly ? 0444 : 0644);
    TAppSettings s;
    s.LoadFromFile(p);
    s.SetString("Gate", "7");
    // Created after the load, so that the fault meets the save alone.
    F files;
    files.Set(c.fault);
    std::string error;
    // Records which handler ran: a read-only file must raise EReadOnlyFile, which callers can tell
    // from the EFileError of the other faults.
    bool readOnly = false;
    try {
      s.Save();
    } catch (const EReadOnlyFile& e) {
      error = e.what();
      readOnly = true;
    } catch (const EFileError& e) {
      error = e.what();
    }
    EXPECT_EQ(readOnly, c.readOnly);
    EXPECT_NE(error.find(p), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(Read(p), old);
    EXPECT_EQ(FileCount(), 1u);
    // The change made before the failed save is still in memory, so a later save can write it.
    EXPECT_EQ(s.GetString("Gate", ""), "7");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.readOnly ? 0444u : 0644u);
    ::chmod(p.c_str(), 0644);
  }
}

TEST_F(SettingsFile, LoadingRemovesOnlyTheLeftoversOfInterruptedSaves) {
  const std::string p = Path("qmx.ini");
  Write(p, "Gate=100\n");
  // These endings have the shape of a mkstemp name, six letters or digits, and mix upper and lower
  // case.
  for (const char* stale : {"qmx.ini.a1B2c3", "qmx.ini.Zq9xK2", "qmx.ini.abcDEF"}) Write(Path(stale), "Gate=1\n");
  // Names a user gives a copy are kept, even where mkstemp could have made them.
  const std::vector<std::string> kept = {"qmx.ini.bak",    "qmx.ini.12345",    "qmx.ini.1234567", "qmx.ini.ab-cd_",
                                         "qmx.ini.backup", "qmx.ini.202401",   "qmx.ini.BACKUP",  "other.ini.a1B2c3",
                                         "xqmx.ini.a1B2c3", "qmx.txt"};
  // The kept names miss that shape in different ways: five or seven characters, a dash or
  // underscore, a different file name in front, or six characters of a single kind such as
  // "202401", "backup" and "BACKUP".
  for (const std::string& k : kept) Write(Path(k.c_str()), "keep\n");
  // Has a six-character ending too, but it is a folder and must stay.
  fs::create_directory(Path("qmx.ini.dir123"));
  TAppSettings s;
  s.LoadFromFile(p);
  EXPECT_EQ(s.GetInteger("Gate", 0), 100);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert("qmx.ini");
  expected.insert("qmx.ini.dir123");
  // Comparing the whole listing catches both a leftover that stayed and a file removed by mistake.
  EXPECT_EQ(names, expected);
  for (const std::string& k : kept) EXPECT_EQ(Read(Path(k.c_str())), "keep\n") << k;
}

// The writer thread writes the newest snapshot; an older one never replaces
// a newer file, and failures come back as results.
TEST_F(SettingsFile, TheWriterThreadWritesTheNewestAndReportsFailures) {
  const std::string p = Path("w.ini");
  TSettingsWriter writer;
  // The order in which serials are drawn decides which text is newer, not the order in which the
  // writes happen.
  const uint64_t older = NextSaveSerial();
  const uint64_t newer = NextSaveSerial();
  writer.Post(p, "a=2\n", newer);
  // The file is read right after this, so Stop() has to finish the posted write before it returns.
  // Post() must also work again afterwards, as the second half of the test shows.
  writer.Stop();
  WriteSettingsFile(p, "a=1\n", older);  // late and older: dropped
  EXPECT_EQ(Read(p), "a=2\n");
  EXPECT_EQ(FileCount(), 1u);
  std::vector<TSettingsWriter::TResult> r = writer.TakeResults();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Error, "");

  test::TFaultySettingsFiles files;
  files.Set(test::TFaultySettingsFiles::fNoSpace);
  writer.Post(p, "a=3\n", NextSaveSerial());
  writer.Stop();
  // Taking the results empties them, so the single entry here is the failed write and not the
  // earlier success.
  r = writer.TakeResults();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].Error.find("No space left on device"), std::string::npos) << r[0].Error;
  EXPECT_TRUE(writer.Idle());
  EXPECT_EQ(Read(p), "a=2\n");
}

// Two files posted one after the other are both written, in order; the
// wait for them is bounded: a write that hangs leaves the writer busy and
// the wait answers false at its time-out, with nothing written meanwhile.
TEST_F(SettingsFile, TheWriterWritesEveryPostedFileAndItsWaitIsBounded) {
  const std::string a = Path("a.ini");
  const std::string b = Path("b.ini");
  TSettingsWriter writer;
  writer.Post(a, "a=1\n", NextSaveSerial());
  writer.Post(b, "b=1\n", NextSaveSerial());
  writer.Post(a, "a=2\n", NextSaveSerial());  // replaces the first unless it began
  ASSERT_TRUE(writer.WaitIdle(60'000));
  EXPECT_EQ(Read(a), "a=2\n");
  EXPECT_EQ(Read(b), "b=1\n");
  const std::vector<TSettingsWriter::TResult> r = writer.TakeResults();
  ASSERT_GE(r.size(), 2u);
  // Two outcomes are valid. If the first text for a was replaced while waiting, the new one keeps
  // its place ahead of b: two results, b last. If its write had begun, the new text comes after b:
  // three results, a last.
  EXPECT_EQ(r.back().FileName, r.size() == 2 ? b : a);

  test::TFaultySettingsFiles files;
  files.Set(test::TFaultySettingsFiles::fHang);
  writer.Post(a, "a=3\n", NextSaveSerial());
  // Waits until the write is really stuck; before that, an unchanged file would prove nothing.
  ASSERT_TRUE(test::WaitUntil([&] { return files.Hanging(); }));
  EXPECT_FALSE(writer.WaitIdle(0));
  EXPECT_FALSE(writer.Idle());
  EXPECT_EQ(Read(a), "a=2\n");
  // Must come before the next wait, which would otherwise run into its time-out.
  files.Release();
  EXPECT_TRUE(writer.WaitIdle(60'000));
  writer.Stop();
  EXPECT_EQ(Read(a), "a=3\n");
}

// The first line of a name answers, whatever removed or added lines before.
TEST(SettingsStore, TheFirstLineOfANameAnswersAfterRemovalsAndAdds) {
  TAppSettings s;
  s.Clear();
  s.Add("View_1_Left=1");
  s.Add("Gate=5");
  s.Add("gate=6");
  s.Add("View_2_Left=2");
  // "Gate" and "gate" are the same name, and the earlier line answers with 5.
  EXPECT_EQ(s.GetInteger("GATE", 0), 5);
  // Removing the View lines moves Gate from index 1 to 0, so a remembered position of a name would
  // be out of date from here on.
  s.DeleteKeysWithPrefix("View_");
  EXPECT_EQ(s.Lines(), (Lines{"Gate=5", "gate=6"}));
  EXPECT_EQ(s.IndexOfName("View_1_Left"), -1);
  s.Delete(0);
  // With the first line gone, the second one of that name takes over and gives 6.
  EXPECT_EQ(s.GetInteger("Gate", 0), 6);
  // Appends at index 1, behind "gate=6". The line added next has the same name at index 2 and must
  // not answer.
  s.SetInteger("View_1_Left", 7);
  s.Add("View_1_Left=8");
  EXPECT_EQ(s.GetInteger("view_1_left", 0), 7);
  EXPECT_EQ(s.IndexOfName("View_1_Left"), 1);
  s.Clear();
  EXPECT_EQ(s.GetInteger("Gate", 3), 3);
  EXPECT_EQ(s.Lines(), (Lines{"Gate=3"}));
}

// A save whose write hangs (a disk that stopped answering) holds no lock of
// the store: other threads read and change the settings meanwhile.
TEST_F(SettingsFile, ASaveThatHangsKeepsNoReaderWaiting) {
  const std::string path = Path("qmx.ini");
  Write(path, "Name=before\n");
  TAppSettings s;
  s.LoadFromFile(path);
  test::TFaultySettingsFiles files;
  files.Set(test::TFaultySettingsFiles::fHang);
  std::thread saver([&] { s.Save(); });
  // Cleans up on every way out of the test, also when a failed ASSERT returns early: destroying a
  // thread that was not joined ends the process. The release comes before the join, which would
  // otherwise wait for the hanging save. It is declared after files and saver, so it is destroyed
  // while both still exist.
  struct TRelease {
    test::TFaultySettingsFiles& files;
    std::thread& saver;
    ~TRelease() {
      files.Release();
      saver.join();
    }
  } release{files, saver};
  ASSERT_TRUE(test::WaitUntil([&] { return files.Hanging(); }));
  auto reader = std::async(std::launch::async, [&] {
    s.SetString("Name", "after");
    return s.GetString("Name", "");
  });
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the reader waited for the write";
  EXPECT_EQ(reader.get(), "after");
  // The save is still stuck at this point, so the write and the read went through during it and
  // not after it.
  EXPECT_TRUE(files.Hanging());
}

// What a reader could not use stays in the file as it was written while the
// value read is written back (also after its family was deleted and written
// again); a value the user chose replaces it. Every bad value is told once,
// naming the file, the key, the text and the value used.
TEST(SettingsStore, BadValuesAreToldOnceAndKeptUntilAnotherValueIsWritten) {
  test::TTempDir dir;
  // 10 << 20 is 10485760 characters; the message must cut this to 60 and give the full length.
  const std::string long10(10 << 20, 'n');
  dir.Write("qmx.ini", "Log_DefsCount=1x\nLog_1_FileName=a\nLog_2_FileName=b\nA_Repeat=2147483647\nA_Gate=abc\n"
                       "A_On=yes\njunk line\n=no name\nB_Size=" + long10 + "\n\n");
  TAppSettings s;
  s.LoadFromFile(dir.Path() + "qmx.ini");
  // "1x" is no number, so the count comes from the keys: Log_1_ and Log_2_ are present, giving 2.
  EXPECT_EQ(s.GetCountInRange("Log_DefsCount", 0, 0, 100, "Log_", "_"), 2);
  EXPECT_EQ(s.GetIntegerInRange("A_Repeat", 5, 1, 9999), 9999);
  EXPECT_EQ(s.GetIntegerInRange("A_Gate", 100, 1, 20000), 100);
  EXPECT_FALSE(s.GetBool("A_On", true));
  EXPECT_EQ(s.GetIntegerInRange("B_Size", 7), 7);
  // Read again: nothing more is told.
  EXPECT_EQ(s.GetIntegerInRange("A_Gate", 100, 1, 20000), 100);
  // Lines that are not name=value are told first, from the load, then the values in the order they
  // were read. The empty line at the end of the file is not told.
  const std::vector<std::string> told = s.TakeBadValueTexts();
  const std::vector<std::string> expected = {
      "qmx.ini: line 7 \"junk line\" is not name=value, ignored",
      "qmx.ini: line 8 \"=no name\" is not name=value, ignored",
      "qmx.ini: Log_DefsCount=1x is not a valid number, read as 2 from the keys present",
      "qmx.ini: A_Repeat=2147483647 is outside 1..9999, read as 9999",
      "qmx.ini: A_Gate=abc is not a valid number, read as 100",
      "qmx.ini: A_On=yes is neither True nor False, read as False",
      "qmx.ini: B_Size=" + std::string(60, 'n') + "... (10485760 characters) is not a valid number, read as 7",
  };
  EXPECT_EQ(told, expected);
  EXPECT_FALSE(s.HasBadValueTexts());
  EXPECT_TRUE(s.TakeBadValueTexts().empty());

  // A save writes back what was read: the stored texts stay.
  s.DeleteKeysWithPrefix("Log_");
  s.SetString("Log_1_FileName", "a");
  s.SetString("Log_2_FileName", "b");
  // Each row writes back the value that was read. For A_Gate that is 100, which leaves "abc" in
  // place. A_Repeat was out of range rather than unreadable, so its line already holds the bound
  // 9999.
  const struct {
    const char* key;
    std::string written, stored;
  } saved[] = {{"Log_DefsCount", "2", "1x"}, {"A_Repeat", "9999", "9999"}, {"A_Gate", "100", "abc"},
               {"A_On", "False", "yes"},    {"B_Size", "7", long10}};
  for (const auto& k : saved) s.SetString(k.key, k.written);
  for (const auto& k : saved) EXPECT_EQ(s.GetString(k.key, ""), k.stored) << k.key;
  EXPECT_NE(s.SaveText().find("junk line\n=no name\n"), std::string::npos);
  // The user's own values replace them, also the value read once written.
  for (const char* v : {"200", "100"}) s.SetInteger("A_Gate", std::stoi(v));
  s.SetBool("A_On", true);
  s.SetInteger("Log_DefsCount", 1);
  // A_Gate went by way of 200 because a direct write of 100 equals the value read and would keep
  // "abc". Once 200 has replaced that text, 100 is stored like an ordinary value.
  for (const auto& [key, value] : {std::pair{"A_Gate", "100"}, {"A_On", "True"}, {"Log_DefsCount", "1"}})
    EXPECT_EQ(s.GetString(key, ""), value) << key;
  EXPECT_TRUE(s.TakeBadValueTexts().empty());
}

// A count that does not read or lies outside its range is the highest entry
// of its family that the store holds (plus one when counted from 0).
TEST(SettingsStore, ABadCountIsWorkedOutFromTheKeysPresent) {
  // Only a number between the prefix and the following underscore counts: of Log_1_, Log_3_,
  // Log_12x_ and Log_Defs the highest is 3, and Log_4 without the underscore is skipped. Counted
  // from 0, Log_0_ and Log_1_ give 1 + 1 = 2, while an empty family gives -1. An unreadable count
  // keeps its text, but a readable one out of range, such as -4, is replaced by the result.
  const struct {
    const char* count;
    std::vector<std::string> lines;
    bool fromZero;
    int32_t def, expected;
    const char* stored;
  } cases[] = {
      {"3", {"Log_1_A=1"}, false, 0, 3, "3"},  // a good count stands
      {"two", {"Log_1_A=1", "Log_3_A=1", "Log_12x_A=1", "Log_Defs=1"}, false, 0, 3, "two"},
      {"", {"log_2_A=1"}, false, 0, 2, ""},
      {"-4", {"Log_2_A=1"}, false, 0, 2, "2"},
      {"2147483647", {"Log_1_A=1", "Log_99_A=1"}, false, 0, 1, "1"},  // 99 is past the limit
      {"x", {}, false, 0, 0, "x"},
      {"x", {"Log_0_A=1", "Log_4"}, false, 0, 0, "x"},
      {"x", {"Log_0_A=1", "Log_1_A=1"}, true, -1, 2, "x"},
      {"x", {}, true, -1, -1, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Count=") + c.count);
    TAppSettings s;
    s.Add(std::string("Log_Count=") + c.count);
    for (const std::string& l : c.lines) s.Add(l);
    // The lower bound is -1 when counting from 0, so that "no entry" can be told from one entry
    // with number 0. The upper bound of 50 also limits which entry numbers count.
    EXPECT_EQ(s.GetCountInRange("Log_Count", c.def, c.fromZero ? -1 : 0, 50, "Log_", "_", c.fromZero), c.expected);
    EXPECT_EQ(s.GetString("Log_Count", "?"), c.stored);
    // A count that is merely out of range is told as well; the good "3" is the one row without a
    // message.
    EXPECT_EQ(s.TakeBadValueTexts().size(), std::string(c.count) == "3" ? 0u : 1u);
  }
}

}  // namespace
}  // namespace qmx

namespace qmx {
namespace {

// A line whose name an earlier line holds answers no read; it is told once
// and written back behind the first after its family was deleted and
// written again, unless the family is gone.
TEST(SettingsStore, ARepeatedNameIsToldAndItsLineKept) {
  test::TTempDir dir;
  dir.Write("qmx.ini", "S_0_Name=Lab\nS_0_Gate=5\ns_0_name=Other\nS_1_Name=B\nS_1_Name=C\n");
  TAppSettings s;
  s.LoadFromFile(dir.Path() + "qmx.ini");
  EXPECT_EQ(s.GetString("S_0_Name", ""), "Lab");
  EXPECT_EQ(s.TakeBadValueTexts(),
            (std::vector<std::string>{"qmx.ini: line 3 \"s_0_name=Other\" repeats the name of line 1, ignored",
                                      "qmx.ini: line 5 \"S_1_Name=C\" repeats the name of line 4, ignored"}));
  s.DeleteKeysWithPrefix("S_");
  s.SetString("S_0_Name", "Lab");
  s.SetInteger("S_0_Gate", 5);
  // Called twice to show that the second call does not add the kept line again.
  s.RestoreKeptAbsent();
  s.RestoreKeptAbsent();
  // S_0_Name was written again, so its repeat returns at the end. Nothing of S_1 was written
  // again, so "S_1_Name=C" stays away.
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"S_0_Name=Lab", "S_0_Gate=5", "s_0_name=Other"}));
  s.Save();
  s.LoadFromFile(dir.Path() + "qmx.ini");
  // The saved file still holds the repeated name, so this load meets it again and must stay
  // silent.
  EXPECT_TRUE(s.TakeBadValueTexts().empty());  // told once per run
  EXPECT_EQ(s.GetString("S_0_Name", ""), "Lab");
}

}  // namespace
}  // namespace qmx
