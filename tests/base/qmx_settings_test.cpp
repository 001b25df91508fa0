/*
 * Runs TQMXSettings against real ini files in a temporary folder and checks both the values it
 * offers and the lines it keeps. A typical test writes qmx.ini, and perhaps the mail deployment
 * file, opens the settings, changes something, and then looks at the lines in memory or saves and
 * opens again as a restart would. The constructor does much of the work: it reads the options,
 * adds missing keys with their defaults and sets the default mail account from the deployment
 * file. Files must therefore be in place before Open is called. A second fixture covers the key
 * text used for stored mail passwords.
 */
#include "base/qmx_settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/debug_conf.h"
#include "base/logger.h"
#include "temp_dir.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Mixes the forms the reader has to cope with: CRLF line ends, both comment signs, a blank line,
// spaces around '=', a key in capitals and a key it does not know.
constexpr const char* kDeployment =
    "# default mail account\r\n"
    "eMail_Default_Host = smtp.example.test\r\n"
    "eMail_Default_User=robot@example.test\r\n"
    "\r\n"
    "; protected password\r\n"
    "EMAIL_DEFAULT_PASS=0123456789ABCDEF01\r\n"
    "eMail_Default_Sender=qmx@example.test\r\n"
    "unrelated=1\r\n";

// Gives each test its own folder and opens settings on the qmx.ini inside it. Names are appended
// to dir_ without a separator, so dir_ has to end with "/".
class QMXSettingsTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + name; }
  void Write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // following Open reads it. An existing file is replaced, and binary mode keeps the line ends
    // as given.
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Deploy() const { Write(std::string(kMailDeploymentFileName), kDeployment); }
  // The second argument is the application folder, where the deployment file is looked for.
  // Calling Open twice in a test stands for two program starts.
  std::unique_ptr<TQMXSettings> Open() const {
    return std::make_unique<TQMXSettings>(Path("qmx.ini"), dir_);
  }

  test::TTempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.Path();
};

TEST_F(QMXSettingsTest, NewFileWithoutDeploymentHasNoDefaultLogin) {
  auto s = Open();
  // The version line still holds 0 in memory while IniVersion() already answers 5; only Save
  // brings the line up to date.
  EXPECT_EQ(s->Lines(), (Lines{"INI_Version=0", "DecSepWin=.", "DecSepLog=.", "TempUnit=0",
                               "eMail_isDefault=True", "eMail_Default_Host=",
                               "TestOptions=00000000"}));
  EXPECT_EQ(s->IniVersion(), 5);
  EXPECT_EQ(s->DefaultLogin, nullptr);
  EXPECT_EQ(s->DefaultLoginError, "EMailServerLogin settings error");
  EXPECT_TRUE(s->EMailIsDefault);
  EXPECT_EQ(s->AppFolder, dir_);
  s->Save();
  EXPECT_NE(Read("qmx.ini").find("INI_Version=5\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(Path("qmx.ini").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it will hold a mail password
}

TEST_F(QMXSettingsTest, NewFileWithDeploymentWritesTheDefaultAccount) {
  Deploy();
  auto s = Open();
  // Auth is True although the deployment text has no such key.
  EXPECT_EQ(s->Lines(),
            (Lines{"INI_Version=0", "DecSepWin=.", "DecSepLog=.", "TempUnit=0",
                   "eMail_isDefault=True", "eMail_Default_Host=smtp.example.test",
                   "eMail_Default_Auth=True", "eMail_Default_User=robot@example.test",
                   "eMail_Default_Pass=0123456789ABCDEF01",
                   "eMail_Default_Sender=qmx@example.test", "TestOptions=00000000"}));
  ASSERT_NE(s->DefaultLogin, nullptr);
  EXPECT_EQ(s->DefaultLogin->Host, "smtp.example.test");
  EXPECT_EQ(s->DefaultLogin->User, "robot@example.test");
  EXPECT_EQ(s->DefaultLogin->PassHex, "0123456789ABCDEF01");
  EXPECT_TRUE(s->DefaultLogin->Auth);
  EXPECT_EQ(s->DefaultLogin->Sender, "qmx@example.test");
  EXPECT_EQ(s->DefaultLoginError, "");
}

TEST_F(QMXSettingsTest, HandEditedDefaultAccountHasNoEffectAfterTheNextStart) {
  Deploy();
  // The file has a version of its own, so IniVersion() stays at 3 and does not become 5. The
  // account lines disagree with the deployment file in host, login flag and password.
  Write("qmx.ini",
        "INI_Version=3\neMail_Default_Host=evil.example.test\neMail_Default_Auth=False\n"
        "eMail_Default_Pass=FFFF\n");
  auto s = Open();
  EXPECT_EQ(s->IniVersion(), 3);
  EXPECT_EQ(s->GetString("eMail_Default_Host", ""), "smtp.example.test");
  EXPECT_EQ(s->GetString("eMail_Default_Pass", ""), "0123456789ABCDEF01");
  EXPECT_TRUE(s->DefaultLogin->Auth);
  EXPECT_EQ(s->IndexOfName("eMail_Default_Host"), 1);  // rewritten in place

  // Without the deployment file the stale account is blanked, never used.
  fs::remove(Path(std::string(kMailDeploymentFileName)));
  // Saving puts the deployed account into qmx.ini, so the next start finds a complete account
  // there with no deployment file behind it.
  s->Save();
  auto again = Open();
  EXPECT_EQ(again->DefaultLogin, nullptr);
  // The "?" default tells a key that is present but empty from one that is absent.
  EXPECT_EQ(again->GetString("eMail_Default_Host", "?"), "");
  EXPECT_EQ(again->GetString("eMail_Default_User", "?"), "");
  EXPECT_EQ(again->GetString("eMail_Default_Pass", "?"), "");
}

TEST_F(QMXSettingsTest, DeploymentFileParsing) {
  EXPECT_FALSE(ReadMailDeployment(dir_).has_value());
  Deploy();
  auto d = ReadMailDeployment(dir_.substr(0, dir_.size() - 1));  // without trailing "/"
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Host, "smtp.example.test");
  EXPECT_EQ(d->User, "robot@example.test");
  EXPECT_EQ(d->PassHex, "0123456789ABCDEF01");
  EXPECT_EQ(d->Sender, "qmx@example.test");
  // A user without a host is not an account, and the host line here is commented out, so the
  // reader returns no value.
  Write(std::string(kMailDeploymentFileName), "eMail_Default_User=x\n#eMail_Default_Host=h\n");
  EXPECT_FALSE(ReadMailDeployment(dir_).has_value());
}

// Only '.' and ',' are taken as decimal separators, and the thousands separator becomes the other
// of the two. The Windows and log settings are independent, and the separator before ZZZ in the
// time format follows the log one.
TEST_F(QMXSettingsTest, SeparatorsFromTheFile) {
  struct Case {
    const char* win;
    const char* log;
    char winDec, winThousand, logDec, logThousand;
    const char* timeFormat;
    const char* logKey;  // stored afterwards
  } cases[] = {
      {".", ".", '.', ',', '.', ',', "YYMMDD HHNNSS.ZZZ", "."},
      {",", ",", ',', '.', ',', '.', "YYMMDD HHNNSS,ZZZ", ","},
      {",", ".", ',', '.', '.', ',', "YYMMDD HHNNSS.ZZZ", "."},
      // Anything else is not used as a separator; the key stays as it was.
      {"x", ";", '.', ',', '.', ',', "YYMMDD HHNNSS.ZZZ", ";"},
      // An empty value reads as the default, which is then written.
      {"", "", '.', ',', '.', ',', "YYMMDD HHNNSS.ZZZ", "."},
  };
  for (const auto& c : cases) {
    Write("qmx.ini", std::string("DecSepWin=") + c.win + "\nDecSepLog=" + c.log + "\n");
    auto s = Open();
    EXPECT_EQ(s->FormatWin.DecimalSeparator, c.winDec) << c.win;
    EXPECT_EQ(s->FormatWin.ThousandSeparator, c.winThousand) << c.win;
    EXPECT_EQ(s->FormatLog.DecimalSeparator, c.logDec) << c.log;
    EXPECT_EQ(s->FormatLog.ThousandSeparator, c.logThousand) << c.log;
    // The store's own number format takes the log separator, not the Windows one, as the row with
    // "," and "." shows.
    EXPECT_EQ(s->FormatSettings().DecimalSeparator, c.logDec);
    EXPECT_EQ(s->GetLogTimeFormat(), c.timeFormat);
    EXPECT_EQ(s->GetString("DecSepLog", "?"), c.logKey);
  }
}

TEST_F(QMXSettingsTest, SetDecSepLogMovesTheTimeFormatSeparator) {
  auto s = Open();
  EXPECT_EQ(s->GetLogTimeFormat(), "YYMMDD HHNNSS.ZZZ");
  // The result says whether the time format was changed, not whether the separator was accepted.
  // Repeating the same separator therefore gives false, as does an invalid one.
  EXPECT_TRUE(s->SetDecSepLog(','));
  EXPECT_EQ(s->GetLogTimeFormat(), "YYMMDD HHNNSS,ZZZ");
  EXPECT_EQ(s->FormatLog.DecimalSeparator, ',');
  EXPECT_EQ(s->FormatLog.ThousandSeparator, '.');
  EXPECT_EQ(s->GetString("DecSepLog", ""), ",");
  EXPECT_EQ(s->FormatSettings().DecimalSeparator, '.');  // the store's copy stays
  EXPECT_FALSE(s->SetDecSepLog(','));
  EXPECT_FALSE(s->SetDecSepLog('x'));
  EXPECT_EQ(s->FormatLog.DecimalSeparator, ',');

  s->SetLogTimeFormat("hh:nn:ss");  // nothing to replace
  // The separator does switch back to '.', as the next check shows; the result is false only
  // because this time format has no separator to replace.
  EXPECT_FALSE(s->SetDecSepLog('.'));
  EXPECT_EQ(s->FormatLog.DecimalSeparator, '.');
  EXPECT_EQ(s->GetLogTimeFormat(), "hh:nn:ss");

  s->SetDecSepWin(',');
  EXPECT_EQ(s->FormatWin.DecimalSeparator, ',');
  EXPECT_EQ(s->FormatWin.ThousandSeparator, '.');
  // A refused separator must leave the stored lines alone as well as the active format.
  const auto before = s->Lines();
  s->SetDecSepWin('x');
  EXPECT_EQ(s->FormatWin.DecimalSeparator, ',');
  EXPECT_EQ(s->Lines(), before);
}

// The report path asks for the time source with every report: the answer
// follows every way the value can change.
TEST_F(QMXSettingsTest, LogTimeSourceFollowsEveryChange) {
  Write("qmx.ini", "LogTimeSourceQMB=True\n");
  auto s = Open();
  EXPECT_TRUE(s->GetLogTimeSourceQMB());
  EXPECT_TRUE(s->GetLogTimeSourceQMB());
  s->SetLogTimeSourceQMB(false);
  EXPECT_FALSE(s->GetLogTimeSourceQMB());
  // From here on the line changes without its own setter: by name, by deletion, by Clear and Add,
  // and by loading another file. An answer remembered from an earlier call would be wrong after
  // such a change.
  s->SetString("LogTimeSourceQMB", "True");
  EXPECT_TRUE(s->GetLogTimeSourceQMB());
  s->Delete(s->IndexOfName("LogTimeSourceQMB"));
  EXPECT_FALSE(s->GetLogTimeSourceQMB());  // the default, appended
  EXPECT_EQ(s->GetString("LogTimeSourceQMB", ""), "False");
  s->Clear();
  s->Add("LogTimeSourceQMB=True");
  EXPECT_TRUE(s->GetLogTimeSourceQMB());
  Write("other.ini", "LogTimeSourceQMB=False\n");
  s->LoadFromFile(Path("other.ini"));
  EXPECT_FALSE(s->GetLogTimeSourceQMB());
}

// The leftmost character is bit 0, so "10100000" gives 1 + 4 = 5 and "00000001" gives 128.
// Characters past the eighth are ignored, and anything but '1' counts as a clear bit, so "x1"
// gives 2.
TEST_F(QMXSettingsTest, TestOptionsMask) {
  struct Case {
    const char* text;
    uint8_t mask;
  } cases[] = {{"10100000", 5},     {"1", 1},          {"", 0},   {"00000001", 128},
               {"111111111111", 255}, {"000000001111", 0}, {"x1", 2}};
  for (const auto& c : cases) EXPECT_EQ(TestOptionsMask(c.text), c.mask) << c.text;
  Write("qmx.ini", "TestOptions=10100000\n");
  EXPECT_EQ(Open()->TestOptions, 5);
}

// An unreadable number must neither stop the constructor nor pass silently: it is replaced and
// reported in the debug log. A number too large for 32 bits is cut to INT32_MAX and reported too.
// -1 is refused as a version but accepted as a unit, so only the version is logged.
TEST_F(QMXSettingsTest, UnreadableNumbersReadAsTheirDefault) {
  const int32_t logId = NewLogger();
  LogSetFileName(logId, Path("debug.txt"));
  // DebugConf is shared state outside the test, so it must be set before Open and released at the
  // end.
  DebugConf = std::make_unique<TDebugConf>();
  DebugConf->SetLoggerId(logId);
  // Counts the log lines that contain the needle. The log grows over all the cases, so the needles
  // carry the tested value and end with a space; that way the empty value matches only its own
  // line.
  auto loggedLines = [&](const std::string& needle) {
    LogFlush();  // what the loggers were handed is written
    std::istringstream in(Read("debug.txt"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  };
  constexpr int32_t kMax = INT32_MAX;
  const struct {
    const char* value;
    int32_t version;  // IniVersion after construction
    int32_t tempUnit;
    bool versionLogged;
    bool unitLogged;
  } cases[] = {{"x", 5, 0, true, true},
               {"", 5, 0, true, true},
               {"1e999", 5, 0, true, true},
               {"-1", 5, -1, true, false},  // any unit but 0 is Fahrenheit
               {"99999999999", kMax, kMax, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Write("qmx.ini", fmt::format("INI_Version={0}\nTempUnit={0}\n", c.value));
    // Declared outside the macro so that the object outlives the statement that ASSERT_NO_THROW
    // wraps.
    std::unique_ptr<TQMXSettings> s;
    ASSERT_NO_THROW(s = Open());
    EXPECT_EQ(s->IniVersion(), c.version);
    EXPECT_EQ(s->TempUnit, c.tempUnit);
    EXPECT_EQ(loggedLines(fmt::format("TAppSettings: INI_Version={} ", c.value)), c.versionLogged ? 1 : 0);
    EXPECT_EQ(loggedLines(fmt::format("TAppSettings: TempUnit={} ", c.value)), c.unitLogged ? 1 : 0);
    s->Save();  // a clean version line
    EXPECT_NE(Read("qmx.ini").find(fmt::format("INI_Version={}\n", c.version)), std::string::npos);
  }
  DebugConf.reset();
  LogSetFileName(logId, "");
}

TEST_F(QMXSettingsTest, OptionsAndFolders) {
  Write("qmx.ini", "TempUnit=2\nLogRootFolder=/data/logs\n");
  auto s = Open();
  EXPECT_EQ(s->TempUnit, 2);
  // The literal is split because F is a hex digit and would otherwise be read as part of the \xB0
  // escape. The two bytes are the degree sign in UTF-8.
  EXPECT_EQ(s->GetTempUnitText(), "\xC2\xB0" "F");
  s->SetTempUnit(0);
  EXPECT_EQ(s->GetTempUnitText(), "\xC2\xB0" "C");
  EXPECT_EQ(s->GetString("TempUnit", ""), "0");
  // With no folder stored, the debug folder defaults to Debug/ under the application folder.
  EXPECT_EQ(s->GetDebugRootFolder(), dir_ + "Debug/");
  EXPECT_EQ(s->GetLogRootFolder(), "/data/logs");  // returned as stored
  s->SetDebugRootFolder("/tmp/dbg/");
  EXPECT_EQ(s->GetDebugRootFolder(), "/tmp/dbg/");
  EXPECT_FALSE(s->GetDebugLogMain());
  s->SetDebugLogMain(true);
  EXPECT_TRUE(s->GetDebugLogMain());
  EXPECT_FALSE(s->GetLogTimeSourceQMB());
  s->SetLogTimeSourceQMB(true);
  EXPECT_TRUE(s->GetLogTimeSourceQMB());
  EXPECT_FALSE(s->GetLogTimeZoneSystem());
  s->SetLogTimeZoneSystem(true);
  EXPECT_EQ(s->GetString("LogTimeZoneSystem", ""), "True");
  s->SetEMailIsDefault(false);
  EXPECT_FALSE(s->EMailIsDefault);
  EXPECT_EQ(s->GetString("eMail_isDefault", ""), "False");

  Write("bad.ini", "TempUnit=warm\n");  // unreadable: the default; the line keeps its text
  TQMXSettings bad(Path("bad.ini"), dir_);
  EXPECT_EQ(bad.TempUnit, 0);
  EXPECT_EQ(bad.GetString("TempUnit", ""), "warm");

  // Without arguments the settings have no file name and take the folder of the executable as
  // application folder.
  TQMXSettings exeFolder;
  EXPECT_EQ(exeFolder.AppFolder, GetExeDirectory());
  EXPECT_EQ(exeFolder.FileName(), "");
}

TEST_F(QMXSettingsTest, ConfiguredLogin) {
  auto s = Open();
  // Asking for a login that was never configured throws, and the failed call must not leave a
  // half-made login for the second one to return.
  EXPECT_THROW(s->GetEMailConfigLogin(), EMailServerLoginError);
  EXPECT_THROW(s->GetEMailConfigLogin(), EMailServerLoginError);  // still none

  auto login = std::make_unique<TEMailServerLogin>();
  login->Host = "mail.example.test";
  login->User = "me";
  login->PassHex = "ABCD";
  login->Auth = true;
  login->Sender = "me@example.test";
  // The settings take ownership of the login and write its eMail_Config_ lines at once. The
  // pointer returned below still belongs to them, so the test does not delete it.
  s->SetEMailConfigLogin(std::move(login));
  TEMailServerLogin* got = s->GetEMailConfigLogin();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Host, "mail.example.test");
  EXPECT_EQ(s->GetString("eMail_Config_Host", ""), "mail.example.test");
  EXPECT_EQ(s->GetString("eMail_Config_Auth", ""), "True");
  s->Save();

  auto reopened = Open();
  TEMailServerLogin* back = reopened->GetEMailConfigLogin();
  EXPECT_EQ(back->User, "me");
  EXPECT_EQ(back->PassHex, "ABCD");
  EXPECT_EQ(back->Sender, "me@example.test");
}

// A line is accepted only with exactly 18 characters and no control character such as a tab. The
// tab case has the right length, so the tab alone causes its refusal.
TEST_F(QMXSettingsTest, TcpAuthLine) {
  auto s = Open();
  EXPECT_EQ(kDefaultTcpAuthLine.size(), 18u);
  EXPECT_EQ(s->GetTcpAuthLine(), "qmx-data-link-0001");
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {{"abcdefghijklmnopqr", true},   {"short", false},
               {"abcdefghijklmnopqrs", false}, {std::string("abcdefgh\tjklmnopqr"), false},
               {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(s->SetTcpAuthLine(c.text), c.accepted) << c.text;
  }
  // The accepted text came first in the table, so this also shows that the four refused ones left
  // it in place.
  EXPECT_EQ(s->GetTcpAuthLine(), "abcdefghijklmnopqr");
  // SetString goes round the check in SetTcpAuthLine, so the getter has to check again and fall
  // back to the default.
  s->SetString("TcpAuthLine", "too short");  // hand-edited
  EXPECT_EQ(s->GetTcpAuthLine(), "qmx-data-link-0001");
}

}  // namespace
}  // namespace qmx

namespace qmx {
namespace {

// Writes a deployment file whose password is stored under a known key text and lets the test
// choose the key line. tmp_ must stay declared before dir_, which is initialised from it.
class MailPassKeyTest : public ::testing::Test {
 protected:
  std::unique_ptr<TQMXSettings> OpenWith(const std::string& keyLine) const {
    // "Mail#2024" stored with the key text "ABCDEFGH".
    std::ofstream(dir_ + std::string(kMailDeploymentFileName), std::ios::binary)
        << "eMail_Default_Host=smtp.example.test\neMail_Default_User=robot\n"
        << "eMail_Default_Pass=9BFBEDDB5560D82D42\n" << keyLine << "\n";
    return std::make_unique<TQMXSettings>(dir_ + "qmx.ini", dir_);
  }
  test::TTempDir tmp_;
  std::string dir_ = tmp_.Path();
};

TEST_F(MailPassKeyTest, TheInstallationsKeyTextReadsTheStoredPasswords) {
  struct Case {
    const char* line;
    const char* key;
    bool readable;
  };
  // A missing key line and one that is too short both fall back to the built-in key text. The
  // account is still loaded then, but its password does not decrypt to the expected text.
  for (const Case c : {Case{"eMail_PassKey = ABCDEFGH", "ABCDEFGH", true},
                       Case{"", "qX7m#Lp2", false},
                       Case{"eMail_PassKey=SHORT", "qX7m#Lp2", false}}) {
    SCOPED_TRACE(c.line);
    auto s = OpenWith(c.line);
    EXPECT_EQ(s->MailPassKey, c.key);
    ASSERT_NE(s->DefaultLogin, nullptr);
    EXPECT_EQ(s->DefaultLogin->GetPlainPass() == "Mail#2024", c.readable);
    EXPECT_EQ(s->IndexOfName("eMail_PassKey"), -1);  // never in the settings file

    // A configured login is stored and read back in the same key text.
    s->SetEMailConfigLogin(TEMailServerLogin::Create("u", "h", "Pw-9", "s", true, "ZZZZZZZZ"));
    // The login was created under a different key text, so its password must be encrypted anew
    // with the settings' key when stored. Comparing the hex works because the same password and
    // key give the same result.
    EXPECT_EQ(s->GetString("eMail_Config_Pass", ""), EncryptMailPass("Pw-9", c.key));
  }
}

}  // namespace
}  // namespace qmx
