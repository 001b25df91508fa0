// Bad values in qmx.ini and QMX_DebugConf.ini through the assembled program
// (offscreen): a start tells each of them once in the message list as a
// settings error, naming the key, the text and the value used; the closing
// save keeps every text that could not be read as it was written, writes
// numbers out of range as the bound used, and keeps the log definitions a
// bad count would have dropped. A 10 MiB name is kept in the file and shown
// by its first 255 characters.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "app/program.h"
#include "views/mdi_child.h"
#include "views/message_child.h"
#include "base/utils.h"
#include "base/messages.h"
#include "logging/qmx_multi_sampler.h"
#include "as_worker.h"
#include "program_support.h"
#include "sessions/report_thread.h"
#include "sessions/session_item.h"
#include "temp_dir.h"

namespace qmx {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kCodeIniError = 61;

// One simulated counter and one log definition of it, not logging.
std::string BaseIni(const std::string& folder) {
  return "INI_Version=5\nSessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\n"
         "Session_0_ConnectionType=8\nChildCount=0\nLog_DefsCount=1\nLog_1_Enabled=False\nLog_1_FileName=" +
         folder + "a.txt\nLog_1_Count=1\nLog_1_Simple1_SessionIndex=0\nLog_1_Simple1_StringClass=0\n"
         "Log_1_Simple1_LogTypes=1\n";
}

// The base with each of lines replacing the line of its key, or appended.
std::string WithLines(std::string ini, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const size_t eq = line.find('=');
    const std::string key = eq == std::string::npos ? std::string() : line.substr(0, eq + 1);
    const size_t at = key.empty() ? std::string::npos : ini.find("\n" + key);
    if (at == std::string::npos) {
      ini += line + "\n";
    } else {
      const size_t end = ini.find('\n', at + 1);
      ini.replace(at + 1, end - at - 1, line);
    }
  }
  return ini;
}

class BadSettingsTest : public test::TProgramUserTest {
 protected:
  std::vector<std::string> SettingsErrors() {
    std::vector<std::string> out;
    for (const auto& m : program_->Form().Messages().Snapshot())
      if (m->Code == kCodeIniError && m->Kind == mkError)
        for (int32_t i = 0; i < m->Count; ++i) out.push_back(m->Text);
    return out;
  }
};

TEST_F(BadSettingsTest, EveryBadValueIsToldOnceAndWhatWasNotReadIsKept) {
  const std::string big(10 << 20, 'N');
  const struct {
    const char* name;
    std::vector<std::string> ini, debugConf;
    std::vector<std::string> told;  // the settings errors, in any order
    std::vector<std::string> saved, savedDebug;  // lines of the files after the save
  } cases[] = {
      {"unreadable numbers in counts and limits",
       {"Log_DefsCount=1x", "Log_1_Count=two", "Log_1_FileSize=big", "Session_0_Interval=abc",
        "Session_0_Alarm_Idle=soon", "Session_0_Debug_Report=yes", "Session_0_Alarm_Def2=ten MHz, 1, True, False",
        "Session_0_NomFreq5_8=10 MHz; 5000000; ", "Session_0_LC1_Mult1_4=1 one 2 "},
       {"DebugFilesTotalMB=abc"},
       {"qmx.ini: Log_DefsCount=1x is not a valid number, read as 1 from the keys present",
        "qmx.ini: Log_1_Count=two is not a valid number, read as 1 from the keys present",
        "qmx.ini: Log_1_FileSize=big is not a valid number, read as 0",
        "qmx.ini, source A: Session_0_Interval=abc is not a valid number, read as 1000",
        "qmx.ini, source A: Session_0_Alarm_Idle=soon is not a valid number, read as 5",
        "qmx.ini, source A: Session_0_Debug_Report=yes is neither True nor False, read as False",
        "qmx.ini, source A: Session_0_Alarm_Def2=ten MHz, 1, True, False has a number that is not valid, read up to it as "
        "0, 0, False, False",
        "qmx.ini, source A: Session_0_NomFreq5_8=10 MHz; 5000000;  has a part that is not a number, read as 0",
        "qmx.ini, source A: Session_0_LC1_Mult1_4=1 one 2  has a part that is not a number, read as 0",
        "QMX_DebugConf.ini: DebugFilesTotalMB=abc is not a valid number, read as 1024"},
       {"Log_DefsCount=1x", "Log_1_Count=two", "Log_1_FileSize=big", "Session_0_Interval=abc",
        "Session_0_Alarm_Idle=soon", "Session_0_Debug_Report=yes", "Session_0_Alarm_Def2=ten MHz, 1, True, False",
        "Session_0_NomFreq5_8=10 MHz; 5000000; ", "Session_0_LC1_Mult1_4=1 one 2 ", "Log_1_Simple1_LogTypes=1"},
       {"DebugFilesTotalMB=abc"}},
      {"bad parts of values of several parts",
       {"Session_0_V_1_Factors=1;abc;", "Session_0_V_2_Factors=abc;", "Session_0_VHMV_1_Factors=x;2;",
        "Session_0_HorizontalScale=2;ten", "Session_0_WIO1_SigNames=a, b, c, ", "Session_0_Colors=255, red, ",
        "Notification_Count=one", "Notification_1=True, 1, -1, 0, ops@lab.test, Subject, x", "Notification_1_Codes=41, abc", "ViewMessage_Columns=wide 80 "},
       {},
       {"qmx.ini, source A: Session_0_V_1_Factors=1;abc; has a factor that is not a number, read as 0",
        "qmx.ini, source A: Session_0_V_2_Factors=abc; has a factor that is not a number, read as 0",
        "qmx.ini, source A: Session_0_VHMV_1_Factors=x;2; has a factor that is not a number, read as 0",
        "qmx.ini, source A: Session_0_HorizontalScale=2;ten is not two whole numbers, read as 2;1",
        "qmx.ini, source A: Session_0_WIO1_SigNames=a, b, c,  has 3 of the 32 names, read as WIO1_Bit0 ... WIO1_Bit31",
        "qmx.ini, source A: Session_0_Colors=255, red,  has a colour that is not a number, read as the default colour",
        "qmx.ini: Notification_1=True, 1, -1, 0, ops@lab.test, Subject, x is not a rule of numbers where they belong, "
        "read as True, 1, -1, 0, ops@lab.test, Subject, 0",
        "qmx.ini: Notification_1_Codes=41, abc has a code that is not a number, read as 41",
        "qmx.ini: Notification_Count=one is not a valid number, read as 1 from the keys present",
        "qmx.ini: ViewMessage_Columns=wide 80  has a width that is not a whole number, read as "},
       {"Session_0_V_1_Factors=1;abc;", "Session_0_V_2_Factors=abc;", "Session_0_VHMV_1_Factors=x;2;",
        "Session_0_HorizontalScale=2;ten", "Session_0_WIO1_SigNames=a, b, c, ", "Session_0_Colors=255, red, ",
        "Notification_Count=one", "Notification_1=True, 1, -1, 0, ops@lab.test, Subject, x",
        "Notification_1_Codes=41, abc", "ViewMessage_Columns=wide 80 ", "Log_1_Simple1_LogTypes=1"},
       {}},
      {"numbers out of range",
       {"Log_DefsCount=2147483647", "Log_1_Count=-2", "Session_0_Alarm_Repeat=2147483647", "Session_0_Alarm_Idle=-1",
        "Session_0_UserID=300", "Session_0_Alarm_Def1=1e30, -1, True, False"},
       {"DebugFilesTotalMB=-5"},
       {"qmx.ini: Log_DefsCount=2147483647 is outside 0..",
        "qmx.ini: Log_1_Count=-2 is outside 0..",
        "qmx.ini, source A: Session_0_Alarm_Repeat=2147483647 is outside 1..9999, read as 9999",
        "qmx.ini, source A: Session_0_Alarm_Idle=-1 is outside 0..999, read as 0",
        "qmx.ini, source A: Session_0_UserID=300 is outside 0..255, read as 255",
        "qmx.ini, source A: Session_0_Alarm_Def1=1e30, -1, True, False is outside what the clock warning dialog accepts, "
        "read as 131072000, 0, True, False",
        "QMX_DebugConf.ini: DebugFilesTotalMB=-5 is outside 1..1000000, read as 1"},
       {"Log_DefsCount=1", "Log_1_Count=1", "Session_0_Alarm_Repeat=9999", "Session_0_Alarm_Idle=0",
        "Session_0_Alarm_Def1=131072000, 0, True, False",
        "Log_1_Simple1_LogTypes=1"},
       {"DebugFilesTotalMB=1"}},
      {"junk lines",
       {"this is no setting", "=nameless"},
       {"Main=yes", "junk"},
       {"qmx.ini: line 14 \"this is no setting\" is not name=value, ignored",
        "qmx.ini: line 15 \"=nameless\" is not name=value, ignored",
        "QMX_DebugConf.ini: Main=yes is neither True nor False, read as False",
        "QMX_DebugConf.ini: line 2 \"junk\" is not name=value, ignored"},
       {"this is no setting", "=nameless", "Log_DefsCount=1"},
       {"Main=yes", "junk"}},
      {"a 10 MiB value",
       {"Session_0_FriendlyName=" + big, "Notes=" + big},
       {},
       {"qmx.ini, source A (" + std::string(255, 'N') + "): Session_0_FriendlyName=" + std::string(60, 'N') +
        "... (10485760 characters) is longer than 255 characters, shown as its first 255"},
       {"Session_0_FriendlyName=" + big, "Notes=" + big, "Log_DefsCount=1"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TTempDir dir;
    std::ofstream(dir.Path() + "qmx.ini", std::ios::binary) << WithLines(BaseIni(dir.Path()), c.ini);
    std::string debugConf;
    for (const std::string& l : c.debugConf) debugConf += l + "\n";
    std::ofstream(dir.Path() + "QMX_DebugConf.ini", std::ios::binary) << debugConf;
    ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir.Path()));
    // The log definition stays, whatever its counts hold.
    auto* sampler = dynamic_cast<TQMX_MultiSampler*>(GetMultiSampler());
    ASSERT_NE(sampler, nullptr);
    EXPECT_EQ(sampler->DefinitionSlots(), 1);
    std::vector<std::string> told = SettingsErrors();
    EXPECT_EQ(told.size(), c.told.size()) << fmt::format("{}", fmt::join(told, "\n"));
    for (const std::string& t : c.told)
      EXPECT_EQ(std::count_if(told.begin(), told.end(), [&](const std::string& m) { return m.starts_with(t); }), 1)
          << t << "\n" << fmt::format("{}", fmt::join(told, "\n"));
    // A save and a while of running tell nothing again.
    {
      test::TAsWorker worker;  // the save of the settings writer, here at once
      ASSERT_NO_THROW(program_->Form().SaveSettings(false));
    }
    test::RunEventsUntil([] { return false; }, 500);
    EXPECT_EQ(SettingsErrors().size(), told.size());
    test::EndProgram(program_);
    const std::string ini = test::ReadFile(dir.Path() + "qmx.ini");
    for (const std::string& l : c.saved)
      EXPECT_NE(ini.find("\n" + l + "\n"), std::string::npos) << l.substr(0, 80);
    const std::string conf = "\n" + test::ReadFile(dir.Path() + "QMX_DebugConf.ini");
    for (const std::string& l : c.savedDebug) EXPECT_NE(conf.find("\n" + l + "\n"), std::string::npos) << l;
  }
}

// A kept text belongs to its source: removing a source and the closing
// save's renumbering never hand one to another source's key.
TEST_F(BadSettingsTest, AKeptTextStaysWithItsSource) {
  test::TTempDir dir;
  std::string ini = "INI_Version=5\nSessionCount=3\nChildCount=0\n";
  for (int n = 0; n < 3; ++n)
    ini += fmt::format("Session_{0}_SessionType=0\nSession_{0}_OpenString=none\nSession_{0}_HorizontalScale={1}\n", n,
                       n == 2 ? "2;1" : "2;ten");
  std::ofstream(dir.Path() + "qmx.ini", std::ios::binary) << ini;
  ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir.Path()));
  EXPECT_EQ(SettingsErrors().size(), 2u) << fmt::format("{}", fmt::join(SettingsErrors(), "\n"));
  // The first source goes; closing writes the other two as 0 and 1.
  QAction* remove = test::MenuEntry(program_->Form().SourceMenu(), QStringLiteral("cmdSourceRemove_0"));
  ASSERT_NE(remove, nullptr);
  remove->trigger();
  ASSERT_TRUE(test::RunEventsUntil([&] { return GetSessionByIndex(0) == nullptr; }, 10000));
  test::EndProgram(program_);
  const std::string saved = test::ReadFile(dir.Path() + "qmx.ini");
  EXPECT_EQ(saved.find("2;ten"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\nSession_0_HorizontalScale=2;1\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\nSession_1_HorizontalScale=2;1\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("Session_2_"), std::string::npos) << saved;
}

// A kept text belongs to its window: when a closed window makes the save
// write the later ones under lower numbers, no text goes to another window.
TEST_F(BadSettingsTest, AKeptTextStaysWithItsWindow) {
  test::TTempDir dir;
  std::string ini = "INI_Version=5\nSessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=none\nChildCount=3\n";
  for (int n = 1; n <= 3; ++n)
    ini += fmt::format("View_{0}_Id=2\nView_{0}_Session=0\nView_{0}_SessionCopy={1}\n", n, n == 2 ? "yes" : "False");
  std::ofstream(dir.Path() + "qmx.ini", std::ios::binary) << ini;
  ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir.Path()));
  EXPECT_EQ(SettingsErrors().size(), 1u) << fmt::format("{}", fmt::join(SettingsErrors(), "\n"));
  // Saved under its own number, the window keeps its text.
  {
    test::TAsWorker worker;
    ASSERT_NO_THROW(program_->Form().SaveSettings(false));
  }
  EXPECT_NE(test::ReadFile(dir.Path() + "qmx.ini").find("\nView_2_SessionCopy=yes\n"), std::string::npos);
  // The first window closes: the save writes the second as 1, the third as 2.
  TMDIChild* first = nullptr;
  const size_t windows = program_->Form().ViewWindows().size();
  for (TMDIChild* v : program_->Form().ViewWindows())
    if (v->SettingsPrefix() == "View_1_") first = v;
  ASSERT_NE(first, nullptr);
  first->close();
  ASSERT_TRUE(test::RunEventsUntil([&] { return program_->Form().ViewWindows().size() == windows - 1; }, 10000));
  test::EndProgram(program_);
  const std::string saved = test::ReadFile(dir.Path() + "qmx.ini");
  EXPECT_EQ(saved.find("=yes"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\nView_1_SessionCopy=False\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\nView_2_SessionCopy=False\n"), std::string::npos) << saved;
}

// A key that names what does not exist (a window kind, a source of a log
// definition, a source type, a notification rule's source), a clock warning
// row of too few parts, a colour or channel mask that is no number, a key
// written twice and an open string that is no UTF-8: each is told once as a
// settings error, a source's by its letter and name, and every line of it
// stays in the file through a save; nothing else goes.
TEST_F(BadSettingsTest, NoBadValueDeletesAnything) {
  const auto base = [](const std::string& folder) {
    return "INI_Version=5\nSessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=none\n"
           "Session_0_ConnectionType=8\nSession_0_FriendlyName=Lab\nLog_DefsCount=1\nLog_1_Enabled=False\n"
           "Log_1_FileName=" + folder + "a.txt\nLog_1_Count=1\nLog_1_Simple1_SessionIndex=0\n"
           "Log_1_Simple1_StringClass=0\nLog_1_Simple1_LogTypes=1\nChildCount=1\nView_1_Id=3\nView_1_Session=0\n";
  };
  const struct {
    const char* name;
    std::string lines;       // appended to the base
    std::string told;        // the one settings error begins so
    int32_t session;         // the message's source, or -2
    std::vector<std::string> saved;  // lines of the file after the save
    int32_t definitions, windows;    // log definitions and windows made
  } cases[] = {
      {"a window of no kind",
       "ChildCount=3\nView_2_Id=-123456\nView_2_Session=0\nView_2_Left=17\nView_2_Columns=a b\nView_3_Id=3\n"
       "View_3_Session=0\nView_3_Left=33\n",
       "qmx.ini: View_2_Id=-123456 is not a window kind (1..9), the window is not opened and its settings are kept",
       -2,
       {"ChildCount=3", "View_2_Id=-123456", "View_2_Session=0", "View_2_Left=17", "View_2_Columns=a b",
        "View_1_Id=3", "View_3_Id=3", "View_3_Left=33"},
       1, 2},
      {"a log definition's only source out of range",
       "Log_DefsCount=2\nLog_2_Enabled=True\nLog_2_FileName=b.txt\nLog_2_Count=1\n"
       "Log_2_Simple1_SessionIndex=-123456\nLog_2_Simple1_StringClass=0\nLog_2_Simple1_LogTypes=1\n",
       "qmx.ini: Log_2_Simple1_SessionIndex=-123456 is not a source (0..25), the source is not logged and its "
       "settings are kept",
       -2,
       {"Log_DefsCount=2", "Log_2_FileName=b.txt", "Log_2_Count=1", "Log_2_Simple1_SessionIndex=-123456",
        "Log_2_Simple1_LogTypes=1", "Log_1_Simple1_SessionIndex=0"},
       2, 1},
      {"a log definition's second source out of range",
       "Log_1_Count=2\nLog_1_Simple2_SessionIndex=26\nLog_1_Simple2_LogTypes=3\n",
       "qmx.ini: Log_1_Simple2_SessionIndex=26 is not a source (0..25)", -2,
       {"Log_1_Count=2", "Log_1_Simple1_SessionIndex=0", "Log_1_Simple2_SessionIndex=26", "Log_1_Simple2_LogTypes=3"},
       1, 1},
      {"a source of no type",
       "SessionCount=2\nSession_1_SessionType=7\nSession_1_OpenString=DemoData\nSession_1_FriendlyName=Old\n"
       "Info_1_Left=40\n",
       "qmx.ini, source B: Session_1_SessionType=7 is not a source type (0..2), the source is not opened and its "
       "settings are kept",
       -2,
       {"SessionCount=2", "Session_1_SessionType=7", "Session_1_OpenString=DemoData", "Session_1_FriendlyName=Old",
        "Info_1_Left=40", "Session_0_FriendlyName=Lab"},
       1, 1},
      {"a notification rule of no source",
       "Notification_Count=1\nNotification_1=True, 1, -123456, 0, ops@lab.test, Subject, 0\nNotification_1_Codes=41\n",
       "qmx.ini: Notification_1=True, 1, -123456, 0, ops@lab.test, Subject, 0 names the source -123456, not 0..25, "
       "the rule is not used and its settings are kept",
       -2,
       {"Notification_Count=1", "Notification_1=True, 1, -123456, 0, ops@lab.test, Subject, 0",
        "Notification_1_Codes=41"},
       1, 1},
      {"a clock warning row of two parts",
       "Session_0_Alarm_Def3=10000000, 1\n",
       "qmx.ini, source A (Lab): Session_0_Alarm_Def3=10000000, 1 has 2 of the 4 parts (frequency, margin, warning, "
       "reference), read as 10000000, 0.001, False, False",
       0, {"Session_0_Alarm_Def3=10000000, 1"}, 1, 1},
      {"a clock warning row with no True or False",
       "Session_0_Alarm_Def4=10000000, 1, yes, False\n",
       "qmx.ini, source A (Lab): Session_0_Alarm_Def4=10000000, 1, yes, False is not frequency, margin, True or "
       "False, True or False, read as 10000000, 1, False, False",
       0, {"Session_0_Alarm_Def4=10000000, 1, yes, False"}, 1, 1},
      {"a source colour that is no number",
       "Session_0_Color=cyan\n",
       "qmx.ini, source A (Lab): Session_0_Color=cyan is not a colour (0..16777215), read as Aqua", 0,
       {"Session_0_Color=cyan"}, 1, 1},
      {"a graph's channel colour that is no number",
       "View_1_Id=1\nView_1_Channel1_SelectedColor1=red\n",
       "qmx.ini: View_1_Channel1_SelectedColor1=red is not a colour number, read as ", -2,
       {"View_1_Channel1_SelectedColor1=red"}, 1, 1},
      {"a graph's channel mask of other characters",
       "View_1_Id=1\nView_1_Channel1_=10x1\n",
       "qmx.ini: View_1_Channel1_=10x1 is not a mask of 24 digits 0 or 1, read as 100100000000000000000000", -2,
       {"View_1_Channel1_=10x1"}, 1, 1},
      {"a key written twice",
       "Session_0_FriendlyName=Other\n",
       "qmx.ini: line 17 \"Session_0_FriendlyName=Other\" repeats the name of line 6, ignored", -2,
       {"Session_0_FriendlyName=Lab", "Session_0_FriendlyName=Other"}, 1, 1},
      {"an open string that is no UTF-8",
       "Session_0_DemoChannels=3\nSession_0_DemoMode=1\nSession_0_DemoRate=7\nSession_0_OpenString=Demo\xff"
       "Data\n",
       "qmx.ini, source A (Lab): Session_0_OpenString=Demo\xff" "Data is not UTF-8 text, used as it stands", 0,
       {"Session_0_OpenString=Demo\xff" "Data", "Session_0_DemoChannels=3", "Session_0_DemoMode=1",
        "Session_0_DemoRate=7"},
       1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TTempDir dir;
    std::string ini = base(dir.Path());
    // A line of a key the base holds replaces it, unless the case writes the key twice.
    for (const std::string& line : SplitString(c.lines, "\n")) {
      if (line.empty()) continue;
      const std::string key = line.substr(0, line.find('=') + 1);
      const size_t at = ini.find("\n" + key);
      if (at == std::string::npos || line == "Session_0_FriendlyName=Other") {
        ini += line + "\n";
      } else {
        ini.replace(at + 1, ini.find('\n', at + 1) - at - 1, line);
      }
    }
    std::ofstream(dir.Path() + "qmx.ini", std::ios::binary) << ini;
    ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir.Path()));
    auto* sampler = dynamic_cast<TQMX_MultiSampler*>(GetMultiSampler());
    ASSERT_NE(sampler, nullptr);
    EXPECT_EQ(sampler->DefinitionSlots(), c.definitions);
    EXPECT_EQ(program_->Form().ViewWindows().size(), size_t(c.windows) + 1);  // and the message list
    std::vector<std::shared_ptr<const TMessageItem>> told;
    for (const auto& m : program_->Form().Messages().Snapshot())
      if (m->Code == kCodeIniError) told.push_back(m);
    std::string all;
    for (const auto& m : told) all += m->Text + "\n";
    EXPECT_EQ(told.size(), 1u) << all;
    if (told.empty()) told.push_back(std::make_shared<TMessageItem>());  // the checks below fail, the save is checked
    EXPECT_TRUE(told[0]->Text.starts_with(c.told)) << all;
    EXPECT_EQ(told[0]->Session, c.session);
    EXPECT_EQ(told[0]->Count, 1);
    // The message list's row shows its whole text on the pointer.
    TMessageChild* list = program_->Form().MessageView();
    ASSERT_NE(list, nullptr);
    const auto whole = [&] {
      for (int r = 0; r < list->Model().rowCount(); ++r)
        if (list->Model().data(list->Model().index(r, 2), Qt::ToolTipRole).toString().contains(
                QString::fromStdString(told[0]->Text).toHtmlEscaped()))
          return true;
      return false;
    };
    if (!told[0]->Text.empty()) {
      EXPECT_TRUE(test::RunEventsUntil(whole, 10000));
    }
    {
      test::TAsWorker worker;
      ASSERT_NO_THROW(program_->Form().SaveSettings(false));
    }
    test::RunEventsUntil([] { return false; }, 300);
    test::EndProgram(program_);
    const std::string saved = "\n" + test::ReadFile(dir.Path() + "qmx.ini");
    for (const std::string& l : c.saved) EXPECT_NE(saved.find("\n" + l + "\n"), std::string::npos) << l << saved;
  }
}

// A session's settings read publishes its facts once, at its end, however
// many keys it reads and however long their values are; a long name is
// shown cut.
TEST_F(BadSettingsTest, ASessionsSettingsReadPublishesOnce) {
  const std::string big(10 << 20, 'N');
  std::string umlauts, umlautsShown;
  for (int i = 0; i < 300; ++i) (i < 255 ? umlautsShown : umlauts) += "\xC3\xA4";  // ä
  umlauts = umlautsShown + umlauts;
  uint64_t shortName = 0;
  for (const auto& [name, shown] : {std::pair{std::string("Demo"), std::string("Demo")},
                                    std::pair{big, big.substr(0, kMaxFriendlyNameLength)},
                                    std::pair{umlauts, umlautsShown}}) {
    SCOPED_TRACE(name.size());
    test::TTempDir dir;
    // Not opened: the sequence counts the read's publications only.
    std::ofstream(dir.Path() + "qmx.ini", std::ios::binary)
        << WithLines(BaseIni(dir.Path()), {"Session_0_OpenString=none", "Session_0_FriendlyName=" + name});
    ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir.Path()));
    const std::shared_ptr<TSessionItem> a = GetSessionByIndex(0);
    ASSERT_NE(a, nullptr);
    // The read's one publication and the few of the start's own steps.
    EXPECT_LE(a->FactsSequenceBegun(), 5u);
    if (name != "Demo") {
      EXPECT_EQ(a->FactsSequenceBegun(), shortName);
    } else {
      shortName = a->FactsSequenceBegun();
    }
    // A long name is shown by its first 255 characters.
    EXPECT_EQ(a->Snapshot()->FriendlyName, shown);
    test::EndProgram(program_);
  }
}

}  // namespace
}  // namespace qmx
