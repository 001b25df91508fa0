// A stored source of a type no session class has, through the assembled
// program (offscreen, simulated devices): it is not opened and keeps
// everything under its number, its windows and its log sources too, through
// any number of starts and saves; no other source takes its letter, and
// closing numbers the others around it. Once its type is set right it opens
// with its windows and logs again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QMessageBox>
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "app/program.h"
#include "app/zt_session_shell.h"
#include "as_worker.h"
#include "base/messages.h"
#include "logging/qmx_multi_sampler.h"
#include "program_support.h"
#include "sessions/report_thread.h"
#include "sessions/session_item.h"
#include "temp_dir.h"
#include "views/mdi_child.h"

namespace qmx {
namespace {

constexpr int32_t kCodeIniError = 61;

using TKeys = std::map<std::string, std::string>;

TKeys KeysOf(const std::string& text) {
  TKeys out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (const size_t eq = line.find('='); eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
    pos = end + 1;
  }
  return out;
}

// The keys whose name matches re.
TKeys Matching(const TKeys& keys, const std::string& re) {
  TKeys out;
  const std::regex r(re);
  for (const auto& [k, v] : keys)
    if (std::regex_match(k, r)) out.emplace(k, v);
  return out;
}

// A counter A on the simulator, a demo sensor B of type 7 with two windows
// (a sensor graph and a sensor table), a value table of A between them, and
// log 1 over A and B, and a mail rule for B's errors.
std::string LabIni(const std::string& folder, int bType) {
  return fmt::format(
      "INI_Version=5\nSessionCount=2\n"
      "Session_0_SessionType=0\nSession_0_OpenString=DemoData\nSession_0_ConnectionType=8\nSession_0_FriendlyName=Lab\n"
      "Session_1_SessionType={1}\nSession_1_OpenString=DemoSensor\nSession_1_ConnectionType=8\n"
      "Session_1_FriendlyName=Rack air\nSession_1_Interval=100\nSession_1_Color=16711935\n"
      "Info_1_Left=40\nInfo_1_Top=60\n"
      "ChildCount=3\n"
      "View_1_Id=1\nView_1_Session=1\nView_1_SessionCopy=False\nView_1_SecondSession=-1\nView_1_GraphicMode=3\n"
      "View_1_Left=20\nView_1_Top=30\nView_1_Scale_1_1=5;-1\nView_1_Scale_1_2=2;-2\n"
      "View_2_Id=3\nView_2_Session=0\nView_2_SessionCopy=False\n"
      "View_3_Id=7\nView_3_Session=1\nView_3_SessionCopy=False\nView_3_Left=300\nView_3_Top=30\n"
      "Log_DefsCount=1\nLog_1_Enabled=False\nLog_1_FileName={0}lab.txt\nLog_1_Count=2\n"
      "Log_1_Simple1_SessionIndex=0\nLog_1_Simple1_SourceCopy=False\nLog_1_Simple1_StringClass=0\n"
      "Log_1_Simple1_LogTypes=2\nLog_1_Simple1_Enabled1=110000000000000000000000\n"
      "Log_1_Simple2_SessionIndex=1\nLog_1_Simple2_SourceCopy=False\nLog_1_Simple2_StringClass=0\n"
      "Log_1_Simple2_LogTypes=1\nLog_1_Simple2_Enabled1=100000000000000000000000\n"
      "Log_1_Simple2_Enabled2=000000000000000000000000\n"
      "Notification_Count=1\nNotification_1=True, 1, 1, 0, ops@lab.test, Subject, 0\nNotification_1_Codes=41\n",
      folder, bType);
}

// B's keys: its source, its info panel, its two windows and its log source.
const char* const kKeysOfB = "Session_1_.*|Info_1_.*|View_1_.*|View_3_.*|Log_1_Simple2_.*";

class KeptSourceTest : public test::TProgramUserTest {
 protected:
  void Start() { ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path())); }
  void End() { test::EndProgram(program_); }
  std::string Ini() const { return test::ReadFile(dir_.Path() + "qmx.ini"); }
  void WriteIni(const std::string& text) { std::ofstream(dir_.Path() + "qmx.ini", std::ios::binary) << text; }

  std::vector<std::string> SettingsErrors() {
    std::vector<std::string> out;
    for (const auto& m : program_->Form().Messages().Snapshot())
      if (m->Code == kCodeIniError && m->Kind == mkError)
        for (int32_t i = 0; i < m->Count; ++i) out.push_back(m->Text);
    return out;
  }
  std::optional<TLogDefinition> Log(int32_t n) {
    auto* sampler = dynamic_cast<TQMX_MultiSampler*>(GetMultiSampler());
    if (sampler == nullptr) return std::nullopt;
    return sampler->GetLogDefinition(n);
  }
  // The session indexes of the open windows' main sessions (-1: none).
  std::vector<int32_t> WindowSessions() {
    std::vector<int32_t> out;
    for (TMDIChild* v : test::OpenViews(program_->Form())) out.push_back(v->BaseSessionIndex(1));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(KeptSourceTest, ItsWindowsAndLogSourcesSurviveStartsAndSavesAndComeBackWithItsType) {
  WriteIni(LabIni(dir_.Path(), 7));
  const TKeys ofB = Matching(KeysOf(Ini()), kKeysOfB);
  ASSERT_EQ(ofB.size(), 28u);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("start {}", round));
    Start();
    // Told once; B is not made, nor any window of it.
    const std::vector<std::string> told = SettingsErrors();
    ASSERT_EQ(told.size(), 1u) << fmt::format("{}", fmt::join(told, "\n"));
    EXPECT_NE(told[0].find("Session_1_SessionType=7 is not a source type (0..2), the source is not opened and its "
                           "settings are kept"),
              std::string::npos)
        << told[0];
    EXPECT_EQ(GetSessionByIndex(1), nullptr);
    EXPECT_EQ(WindowSessions(), std::vector<int32_t>({0})) << "no window without its source";
    std::optional<TLogDefinition> log = Log(0);
    ASSERT_TRUE(log);
    ASSERT_EQ(log->GetSimpleCount(), 1);
    EXPECT_EQ(log->GetSimple(0)->SessionIndex, 0);
    // "Save Settings" and the closing save both keep every key of B as it was.
    {
      test::TAsWorker worker;  // the save of the settings writer, here at once
      ASSERT_NO_THROW(program_->Form().SaveSettings(false));
    }
    EXPECT_EQ(Matching(KeysOf(Ini()), kKeysOfB), ofB);
    End();
    const TKeys saved = KeysOf(Ini());
    EXPECT_EQ(Matching(saved, kKeysOfB), ofB);
    EXPECT_EQ(saved.at("SessionCount"), "2");
    EXPECT_EQ(saved.at("ChildCount"), "3");
    EXPECT_EQ(saved.at("Log_1_Count"), "2");
    EXPECT_EQ(saved.at("View_2_Session"), "0");
    EXPECT_EQ(saved.at("Notification_Count"), "1");
    EXPECT_EQ(saved.at("Notification_1"), "True, 1, 1, 0, ops@lab.test, Subject, 0");
    EXPECT_TRUE(Matching(saved, "Session_[2-9].*|Session_2[0-9]_.*").empty());
  }
  // The type set right: B opens with its two windows, and log 1 has both sources.
  std::string ini = Ini();
  ini.replace(ini.find("Session_1_SessionType=7"), 23, "Session_1_SessionType=1");
  WriteIni(ini);
  Start();
  EXPECT_TRUE(SettingsErrors().empty()) << fmt::format("{}", fmt::join(SettingsErrors(), "\n"));
  ASSERT_NE(GetSessionByIndex(1), nullptr);
  EXPECT_EQ(GetSessionByIndex(1)->FriendlyName, "Rack air");
  EXPECT_EQ(WindowSessions(), std::vector<int32_t>({0, 1, 1}));
  std::optional<TLogDefinition> log = Log(0);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->GetSimpleCount(), 2);
  EXPECT_EQ(log->GetSimple(0)->SessionIndex, 0);
  EXPECT_EQ(log->GetSimple(1)->SessionIndex, 1);
  EXPECT_EQ(log->GetSimple(1)->LogTypes, 1);
  End();
  const TKeys saved = KeysOf(Ini());
  EXPECT_EQ(saved.at("Session_1_SessionType"), "1");
  EXPECT_EQ(saved.at("View_1_Session"), "1");
  EXPECT_EQ(saved.at("View_3_Session"), "1");
  EXPECT_EQ(saved.at("Log_1_Simple2_SessionIndex"), "1");
  EXPECT_EQ(saved.at("Notification_1"), "True, 1, 1, 0, ops@lab.test, Subject, 0");
}

// A window of A whose second source is B, kept aside: it waits with B and
// is told by its key (B's own message names B's windows only); once B's type
// is set right the window opens with both sources.
TEST_F(KeptSourceTest, AWindowWhoseSecondSourceIsKeptIsTold) {
  std::string ini = LabIni(dir_.Path(), 7);
  ini.replace(ini.find("ChildCount=3\n"), 13,
              "ChildCount=4\nView_4_Id=1\nView_4_Session=0\nView_4_SessionCopy=False\nView_4_SecondSession=1\n"
              "View_4_SecondSessionCopy=False\nView_4_Left=111\n");
  WriteIni(ini);
  const TKeys of4 = Matching(KeysOf(Ini()), "View_4_.*");
  ASSERT_EQ(of4.size(), 6u);
  const std::string text = "View_4_SecondSession=1 is source B, which is not opened: this window of source A is "
                           "not opened and its settings are kept";
  auto toldCount = [&] {
    const std::vector<std::string> told = SettingsErrors();
    return std::count_if(told.begin(), told.end(),
                         [&](const std::string& t) { return t.find(text) != std::string::npos; });
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("start {}", round));
    Start();
    EXPECT_TRUE(test::RunEventsUntil([&] { return toldCount() == 1; }, 10000))
        << fmt::format("{}", fmt::join(SettingsErrors(), "\n"));
    EXPECT_EQ(SettingsErrors().size(), 2u) << fmt::format("{}", fmt::join(SettingsErrors(), "\n"));
    EXPECT_EQ(WindowSessions(), std::vector<int32_t>({0})) << "the window of A waits with B";
    End();
    EXPECT_EQ(Matching(KeysOf(Ini()), "View_4_.*"), of4);
  }
  ini = Ini();
  ini.replace(ini.find("Session_1_SessionType=7"), 23, "Session_1_SessionType=1");
  WriteIni(ini);
  Start();
  EXPECT_TRUE(SettingsErrors().empty()) << fmt::format("{}", fmt::join(SettingsErrors(), "\n"));
  int withSecond = 0;
  for (TMDIChild* v : test::OpenViews(program_->Form()))
    if (v->BaseSessionIndex(1) == 0 && v->GetSecondSession() != nullptr && v->GetSecondSession() == GetSessionByIndex(1).get())
      ++withSecond;
  EXPECT_EQ(withSecond, 1);
}

// Closing numbers the sources without gaps but past the kept one's number;
// the windows, log sources and mail rules of a renumbered source follow it.
TEST_F(KeptSourceTest, ClosingNumbersTheOthersAroundIt) {
  WriteIni(fmt::format(
      "INI_Version=5\nSessionCount=3\n"
      "Session_0_SessionType=7\nSession_0_OpenString=DemoSensor\nSession_0_FriendlyName=Kept\n"
      "Session_2_SessionType=0\nSession_2_OpenString=DemoData\nSession_2_FriendlyName=Lab\n"
      "ChildCount=2\nView_1_Id=3\nView_1_Session=2\nView_2_Id=7\nView_2_Session=0\nView_2_Left=77\n"
      "Log_DefsCount=1\nLog_1_Enabled=False\nLog_1_FileName={}c.txt\nLog_1_Count=2\n"
      "Log_1_Simple1_SessionIndex=2\nLog_1_Simple1_LogTypes=2\nLog_1_Simple2_SessionIndex=0\n"
      "Log_1_Simple2_LogTypes=1\n"
      "Notification_Count=1\nNotification_1=True, 1, 2, 0, ops@lab.test, Subject, 0\nNotification_1_Codes=41\n",
      dir_.Path()));
  Start();
  EXPECT_NE(GetSessionByIndex(2), nullptr);
  EXPECT_EQ(WindowSessions(), std::vector<int32_t>({2}));
  End();
  const TKeys saved = KeysOf(Ini());
  EXPECT_EQ(saved.at("SessionCount"), "2");
  EXPECT_EQ(saved.at("Session_0_SessionType"), "7");
  EXPECT_EQ(saved.at("Session_0_FriendlyName"), "Kept");
  EXPECT_EQ(saved.at("Session_1_OpenString"), "DemoData");
  EXPECT_EQ(saved.at("Session_1_FriendlyName"), "Lab");
  EXPECT_TRUE(Matching(saved, "Session_2_.*").empty());
  // The kept window keeps number 2; the table of the renumbered counter follows it.
  EXPECT_EQ(saved.at("View_2_Session"), "0");
  EXPECT_EQ(saved.at("View_2_Left"), "77");
  EXPECT_EQ(saved.at("View_1_Session"), "1");
  EXPECT_EQ(saved.at("Log_1_Count"), "2");
  EXPECT_EQ(saved.at("Log_1_Simple1_SessionIndex"), "1");
  EXPECT_EQ(saved.at("Log_1_Simple2_SessionIndex"), "0");
  EXPECT_EQ(saved.at("Notification_1"), "True, 1, 1, 0, ops@lab.test, Subject, 0");
  // The next start has the counter as B, logging, with its table.
  Start();
  EXPECT_EQ(SettingsErrors().size(), 1u);
  ASSERT_NE(GetSessionByIndex(1), nullptr);
  EXPECT_EQ(GetSessionByIndex(1)->FriendlyName, "Lab");
  EXPECT_EQ(WindowSessions(), std::vector<int32_t>({1}));
  std::optional<TLogDefinition> log = Log(0);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->GetSimpleCount(), 1);
  EXPECT_EQ(log->GetSimple(0)->SessionIndex, 1);
}

// With a kept source at A and sources B to Y, "New Source..." gives the new
// source Z; the next one is refused with one message naming the kept letter,
// and nothing of the kept source goes past Z.
TEST_F(KeptSourceTest, ANewSourceNeverTakesItsLetter) {
  std::string ini = "INI_Version=5\nSessionCount=25\nSession_0_SessionType=7\nSession_0_OpenString=DemoData\n"
                    "Session_0_FriendlyName=Kept\nInfo_0_Left=12\nChildCount=0\n";
  for (int n = 1; n < 25; ++n) ini += fmt::format("Session_{0}_SessionType=0\nSession_{0}_OpenString=none\n", n);
  WriteIni(ini);
  Start();
  ASSERT_EQ(SettingsErrors().size(), 1u);
  QAction* sourceNew = test::MenuEntry(program_->Form().SourceMenu(), QStringLiteral("SourceNew"));
  ASSERT_NE(sourceNew, nullptr);
  Answer([](QWidget& d) {
    test::ClickButton(d, "None / Demo");
    test::ClickButton(d, "Demo Data");
    test::ClickButton(d, "Ok");
  });
  sourceNew->trigger();
  ASSERT_TRUE(test::RunEventsUntil([] { return GetSessionByIndex(25) != nullptr; }, 30000));
  EXPECT_EQ(GetSessionByIndex(0), nullptr);
  std::string told;
  Answer([&told](QWidget& w) {
    auto* box = qobject_cast<QMessageBox*>(&w);
    ASSERT_NE(box, nullptr);
    told = box->text().toStdString();
    test::ClickButton(w, "OK");
  });
  sourceNew->trigger();
  ASSERT_TRUE(test::RunEventsUntil([&] { return !told.empty(); }, 10000));
  EXPECT_EQ(told, std::string(kTooManySources) +
                      ", and the letter A is kept for the source of qmx.ini that was not opened");
  EXPECT_TRUE(boxes_.empty()) << fmt::format("{}", fmt::join(boxes_, "\n"));
  EXPECT_EQ(GetSessionByIndex(0), nullptr);
  End();
  TKeys saved = KeysOf(Ini());
  EXPECT_EQ(saved.at("SessionCount"), "26");
  EXPECT_EQ(saved.at("Session_0_SessionType"), "7");
  EXPECT_EQ(saved.at("Session_0_FriendlyName"), "Kept");
  EXPECT_EQ(saved.at("Info_0_Left"), "12");
  EXPECT_EQ(saved.at("Session_25_OpenString"), "DemoData");
  EXPECT_TRUE(Matching(saved, "Session_26_.*|Info_26_.*").empty());
  // The next start reads all 26 and tells only the kept one.
  Start();
  EXPECT_EQ(SettingsErrors().size(), 1u) << fmt::format("{}", fmt::join(SettingsErrors(), "\n"));
  EXPECT_NE(GetSessionByIndex(25), nullptr);
  End();
  saved = KeysOf(Ini());
  EXPECT_EQ(saved.at("Session_0_FriendlyName"), "Kept");
  EXPECT_EQ(saved.at("SessionCount"), "26");
}

// A source an older save wrote past Z is told by its key at every start and
// kept in the file; "SessionCount" counts the sources A to Z.
TEST_F(KeptSourceTest, ASourceStoredPastZIsToldAndKept) {
  WriteIni("INI_Version=5\nSessionCount=27\nSession_0_SessionType=0\nSession_0_OpenString=none\n"
           "Session_26_SessionType=7\nSession_26_OpenString=DemoData\nSession_26_FriendlyName=Old\n"
           "Info_26_Left=5\nChildCount=0\n");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("start {}", round));
    Start();
    const std::vector<std::string> told = SettingsErrors();
    EXPECT_EQ(std::count_if(told.begin(), told.end(),
                            [](const std::string& t) {
                              return t.find("Session_26_SessionType=7 is a source past Z (at most 26 sources, A to "
                                            "Z), the source is not opened and its settings are kept") !=
                                     std::string::npos;
                            }),
              1)
        << fmt::format("{}", fmt::join(told, "\n"));
    End();
    const TKeys saved = KeysOf(Ini());
    EXPECT_EQ(saved.at("SessionCount"), "1");
    EXPECT_EQ(Matching(saved, "Session_26_.*|Info_26_.*"),
              TKeys({{"Session_26_SessionType", "7"},
                     {"Session_26_OpenString", "DemoData"},
                     {"Session_26_FriendlyName", "Old"},
                     {"Info_26_Left", "5"}}));
  }
}

// A log source that names no source A..Z keeps its own number at the save;
// the logged sources take the others.
TEST_F(KeptSourceTest, ALogSourceOfNoSourceKeepsItsNumber) {
  WriteIni(fmt::format("INI_Version=5\nSessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=none\n"
                       "ChildCount=0\nLog_DefsCount=1\nLog_1_Enabled=False\nLog_1_FileName={}a.txt\nLog_1_Count=3\n"
                       "Log_1_Simple1_SessionIndex=99\nLog_1_Simple1_LogTypes=7\nLog_1_Simple2_SessionIndex=0\n"
                       "Log_1_Simple2_LogTypes=2\nLog_1_Simple3_SessionIndex=0\nLog_1_Simple3_SourceCopy=True\n"
                       "Log_1_Simple3_LogTypes=16\n",
                       dir_.Path()));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("start {}", round));
    Start();
    std::optional<TLogDefinition> log = Log(0);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->GetSimpleCount(), 2);
    End();
    const TKeys saved = KeysOf(Ini());
    EXPECT_EQ(saved.at("Log_1_Count"), "3");
    EXPECT_EQ(saved.at("Log_1_Simple1_SessionIndex"), "99");
    EXPECT_EQ(saved.at("Log_1_Simple1_LogTypes"), "7");
    EXPECT_EQ(saved.at("Log_1_Simple2_SessionIndex"), "0");
    EXPECT_EQ(saved.at("Log_1_Simple2_LogTypes"), "2");
    EXPECT_EQ(saved.at("Log_1_Simple3_SourceCopy"), "True");
    EXPECT_EQ(saved.at("Log_1_Simple3_LogTypes"), "16");
  }
}

}  // namespace
}  // namespace qmx
