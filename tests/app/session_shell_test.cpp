// The counter sessions of the main window: restore and save, add, change,
// re-open and remove while the report thread (a std::thread) runs, the
// deferred steps of the display timer and records of removed sessions.
#include "app/zt_session_shell.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/main_form.h"
#include "as_worker.h"
#include "shell_fixture.h"
#include "base/messages.h"
#include "logging/qmx_multi_sampler.h"
#include "qt_test_app.h"
#include "sessions/report_thread.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"
#include "views/info_child.h"
#include "views/mdi_child.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

class SessionShellTest : public test::ShellFixture {
 protected:
  void SetUp() override {
    test::TestApp();
    ShellFixture::SetUp();
  }
  void Make() {
    ShellFixture::Make();
    shell_->ChooseConnection = [this](TConnectionChoice& c) {
      ++dialogs_;
      if (nextOpenString_.empty()) return false;
      c.OpenString = nextOpenString_;
      c.FriendlyName = nextName_;
      c.SessionType = 0;
      return true;
    };
  }
  void Start() {
    Make();
    form_->LosGehts();
    ASSERT_TRUE(form_->Started());
    ASSERT_TRUE(SettleOpens());
  }
  // Waits (bounded) until the report thread ran a few more passes.
  void LetReportThreadRun() {
    TQMX_ReportThread* t = shell_->ReportThread();
    ASSERT_NE(t, nullptr);
    const uint64_t start = t->CycleCount();
    RunUntil([&] { return t->CycleCount() >= start + 2; });
    EXPECT_GE(t->CycleCount(), start + 2);
  }

  // Logs the phase of channel 1 of the given sources in one file with a
  // header in the folder Logs; the folder.
  fs::path LogPhases(const std::vector<int32_t>& sources, const std::string& name) {
    std::array<TEnableSet, kEnableSets> sets{};
    sets[0][0] = true;
    TLogDefinition d;
    for (int32_t s : sources) d.AddSimple(TSimpleLogDefinition(s, 0x0001, false, scStandard, sets));
    const fs::path logs = dir_ / "Logs";
    fs::create_directories(logs);
    d.FileName = (logs / name).string();
    d.AddHeader = true;
    d.Enabled = true;
    EXPECT_GE(shell_->MultiSampler()->BaseAddDefinition(d), 0);
    return logs;
  }
  static std::vector<fs::path> SortedFiles(const fs::path& folder) {
    std::vector<fs::path> r;
    for (const auto& e : fs::directory_iterator(folder)) r.push_back(e.path());
    std::sort(r.begin(), r.end());
    return r;
  }

  std::string nextOpenString_ = "DemoData";
  std::string nextName_;
};

TEST_F(SessionShellTest, RestoreThenSaveKeepsTheDemoSource) {
  WriteIni(
      "SessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\n"
      "Session_0_FriendlyName=Bench\nSession_0_Color=255\nChildCount=0\n");
  Start();
  EXPECT_EQ(dialogs_, 0);  // a stored source asks nothing
  ASSERT_NE(shell_->Session(0), nullptr);
  EXPECT_TRUE(shell_->Session(0)->Connected.load());
  EXPECT_EQ(shell_->ConnectedCount(), 1);
  EXPECT_TRUE(form_->DisplayTimer().isActive());
  ASSERT_NE(shell_->SessionByIndex(0, true), nullptr);
  EXPECT_TRUE(shell_->SessionByIndex(0, true)->IsCopy);
  {
    test::TAsWorker worker;  // the save of the settings writer, here at once
    form_->SaveSettings(false);
  }
  const std::string ini = ReadIni();
  for (const char* line : {"SessionCount=1\n", "Session_0_OpenString=DemoData\n", "Session_0_FriendlyName=Bench\n",
                           "Session_0_Color=255\n", "Session_0_SessionType=0\n"})
    EXPECT_NE(ini.find(line), std::string::npos) << line;
}

TEST_F(SessionShellTest, TheInfoWindowMirrorsTheDemoCounter) {
  WriteIni(
      "SessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\n"
      "Session_0_FriendlyName=Bench\nChildCount=0\nInfo_0_Panel_3=0\nInfo_0_Left=10\nInfo_0_Top=20\n");
  Start();
  TInfoChild* info = shell_->InfoWindow(0);
  ASSERT_NE(info, nullptr);
  std::shared_ptr<TZTSessionItem> s = shell_->ZTSession(0);
  EXPECT_EQ(info->Session(), s.get());
  EXPECT_EQ(info->windowTitle(), "Info[A: Bench]");
  EXPECT_FALSE(info->PanelVisible(kInfoPanelScrambler));
  // Stored and applied as client geometry, whatever the frame.
  EXPECT_EQ(info->geometry().topLeft(), QPoint(10, 20));

  // The demo counter's mode and channels reach the window through the
  // thread events of the display timer (bounded wait).
  auto mirrored = [&] {
    return s->Snapshot()->Mode < 8 && info->ComboMode()->currentIndex() == s->Snapshot()->Mode &&
           s->GetQmbStore()->GetChannelCount() > 0 &&
           info->StatusLine(2)->text().startsWith(QStringLiteral("QMB: %1").arg(s->GetQmbStore()->GetChannelCount()));
  };
  RunUntil([&] {
    form_->Tick();
    return mirrored();
  });
  ASSERT_TRUE(mirrored()) << info->StatusLine(2)->text().toStdString();
  if (s->Snapshot()->IntervalIndex >= 0) {
    EXPECT_EQ(info->ComboRate()->currentIndex(), s->Snapshot()->IntervalIndex - info->RateOffset());
  }
  shell_->ModeChanged(0, 4);
  EXPECT_EQ(info->ComboMode()->currentIndex(), 4);

  // The controls run the commands the application gives the shell.
  struct TCommands : TInfoCommands {
    bool RunInfoCommand(int32_t session, TInfoCommand command, int32_t value) override {
      calls.push_back({session, int32_t(command), value});
      return true;
    }
    std::vector<std::array<int32_t, 3>> calls;
  } commands;
  shell_->SetInfoCommands(&commands);
  emit info->ComboMode()->activated(1);
  ASSERT_EQ(commands.calls.size(), 1u);
  EXPECT_EQ(commands.calls[0], (std::array<int32_t, 3>{0, int32_t(TInfoCommand::Mode), 1}));

  // Saved with the session; freed when the session goes.
  {
    test::TAsWorker worker;  // the save of the settings writer, here at once
    form_->SaveSettings(false);
  }
  const std::string ini = ReadIni();
  // "0" reads as False (the panel is hidden) and keeps its text while that is saved.
  EXPECT_NE(ini.find("Info_0_Panel_3=0\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Info_0_Left=10"), std::string::npos);
  shell_->SourceRemove(0);
  form_->Tick();
  EXPECT_EQ(shell_->InfoWindow(0), nullptr);
  shell_->SetInfoCommands(nullptr);
}

TEST_F(SessionShellTest, RestoreByIndexKeepsGapsAndHolesForUnknownTypes) {
  WriteIni(
      "SessionCount=5\nSession_0_SessionType=0\nSession_0_OpenString=none\n"
      "Session_2_SessionType=0\nSession_2_OpenString=none\n"
      "Session_3_SessionType=7\nSession_3_OpenString=x\n"
      "Session_4_SessionType=-1\nSession_4_OpenString=y\nChildCount=0\n");
  Start();
  EXPECT_EQ(dialogs_, 0);
  EXPECT_NE(shell_->Session(0), nullptr);
  EXPECT_EQ(shell_->Session(1), nullptr);  // the gap stays a gap
  ASSERT_NE(shell_->Session(2), nullptr);
  EXPECT_EQ(shell_->Session(2)->Index, 2);
  EXPECT_EQ(shell_->Session(3), nullptr);
  EXPECT_EQ(shell_->Session(4), nullptr);
  EXPECT_EQ(shell_->SessionCount(), 2);
  EXPECT_TRUE(HasMessage("Session_3_SessionType=7 is not a source type (0..2)"));
  EXPECT_TRUE(HasMessage("Session_4_SessionType=-1 is not a source type (0..2)"));
  // A new source takes the free slot 1 with its default colour.
  nextOpenString_ = "none";
  shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  ASSERT_NE(shell_->Session(1), nullptr);
  EXPECT_EQ(shell_->Session(1)->Color, 0xFF00FF);
  // Save Settings keeps the indices; closing renumbers without gaps.
  {
    test::TAsWorker worker;  // the save of the settings writer, here at once
    form_->SaveSettings(false);
  }
  // The sources of no type keep their numbers and keys.
  const std::string ini = ReadIni();
  EXPECT_NE(ini.find("SessionCount=5\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Session_3_OpenString=x\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Session_4_OpenString=y\n"), std::string::npos) << ini;
}

TEST_F(SessionShellTest, FirstStartWithoutAChoiceClosesAndLeavesTheSettingsAlone) {
  WriteIni("Keep=1\n");
  const auto before = fs::last_write_time(iniPath_);
  nextOpenString_.clear();
  Make();
  form_->LosGehts();
  EXPECT_TRUE(form_->AppCanceled());
  EXPECT_EQ(dialogs_, 2);  // the first start, then once more after the box
  form_->Shutdown();
  form_.reset();
  EXPECT_EQ(ReadIni(), "Keep=1\n");
  EXPECT_EQ(fs::last_write_time(iniPath_), before);
}

TEST_F(SessionShellTest, AddChangeReOpenAndRemoveWhileTheReportThreadRuns) {
  WriteIni("SessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\nChildCount=0\n");
  Start();
  LetReportThreadRun();

  // Add.
  shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  ASSERT_NE(shell_->Session(1), nullptr);
  EXPECT_TRUE(shell_->Session(1)->Connected.load());
  EXPECT_EQ(shell_->ConnectedCount(), 2);
  LetReportThreadRun();

  // Change of name only: in place, no deferred step.
  std::shared_ptr<TZTSessionItem> one = shell_->ZTSession(1);
  nextOpenString_ = "DemoData";
  nextName_ = "Renamed";
  shell_->SourceChange(1);
  EXPECT_EQ(shell_->PendingCount(), 0u);
  EXPECT_EQ(shell_->Session(1), one);
  EXPECT_EQ(one->FriendlyName, "Renamed");

  // Change of open string: deferred to the tick, waits for the display lock.
  nextOpenString_ = "none";
  shell_->SourceChange(1);
  EXPECT_EQ(shell_->PendingCount(), 1u);
  EXPECT_EQ(shell_->Session(1), one);
  ++form_->LockDisplayTimer;
  form_->Tick();
  EXPECT_EQ(shell_->Session(1), one);
  --form_->LockDisplayTimer;
  form_->Tick();
  ASSERT_NE(shell_->Session(1), nullptr);
  EXPECT_NE(shell_->Session(1), one);
  EXPECT_EQ(shell_->Session(1)->OpenString, "none");
  one.reset();

  // Two changes queue; the second runs after the first.
  nextOpenString_ = "DemoData";
  shell_->SourceChange(1);
  nextOpenString_ = "none";
  shell_->SourceChange(0);
  EXPECT_EQ(shell_->PendingCount(), 2u);
  form_->Tick();
  EXPECT_EQ(shell_->Session(1)->OpenString, "DemoData");
  ASSERT_TRUE(SettleOpens());  // the changed source opens on a worker
  EXPECT_TRUE(shell_->Session(1)->Connected.load());
  EXPECT_EQ(shell_->Session(0)->OpenString, "none");
  LetReportThreadRun();

  // Re-open.
  shell_->SourceReOpen(1);
  ASSERT_TRUE(SettleOpens());
  EXPECT_TRUE(shell_->Session(1)->Connected.load());
  LetReportThreadRun();

  // A change and a removal of one session before the tick: removed, the
  // change is dropped instead of running on the freed session.
  nextOpenString_ = "none";
  shell_->SourceChange(1);
  shell_->SourceRemove(1);
  form_->Tick();
  EXPECT_EQ(shell_->Session(1), nullptr);
  EXPECT_EQ(shell_->PendingCount(), 0u);
  EXPECT_EQ(shell_->SessionCount(), 1);
  LetReportThreadRun();

  // The freed slot takes the next new source.
  nextOpenString_ = "DemoData";
  shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  ASSERT_NE(shell_->Session(1), nullptr);
  EXPECT_TRUE(shell_->Session(1)->Connected.load());
  LetReportThreadRun();
  shell_->SourceRemove(0);
  shell_->SourceRemove(1);
  form_->Tick();
  EXPECT_EQ(shell_->SessionCount(), 0);
}

TEST_F(SessionShellTest, NewSourceSaysWhyWhenAllLettersAreTaken) {
  WriteIni("SessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=none\nChildCount=0\n");
  Start();
  nextOpenString_ = "none";
  for (int i = 1; i < kMaxSessions; ++i) shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  EXPECT_EQ(shell_->SessionCount(), kMaxSessions);
  const int before = dialogs_;
  shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  EXPECT_EQ(dialogs_, before);
  EXPECT_EQ(shell_->SessionCount(), kMaxSessions);
  ASSERT_FALSE(boxes_->shown.empty());
  EXPECT_EQ(boxes_->shown.back(), kTooManySources);
}

TEST_F(SessionShellTest, DisplayTimerRunsWhileConnectedPlusOneTick) {
  WriteIni("SessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\nChildCount=0\n");
  Start();
  EXPECT_TRUE(form_->DisplayTimer().isActive());
  form_->Tick();
  EXPECT_TRUE(form_->DisplayTimer().isActive());
  shell_->SourceRemove(0);
  form_->Tick();  // the removal
  EXPECT_EQ(shell_->ConnectedCount(), 0);
  // The device closes on a worker; the timer runs until the close has ended.
  ASSERT_TRUE(SettleOpens());
  // With nothing connected the timer ends after at most one more tick.
  if (form_->DisplayTimer().isActive()) form_->Tick();
  EXPECT_FALSE(form_->DisplayTimer().isActive());
}

TEST_F(SessionShellTest, RecordsOfARemovedSessionAreIgnored) {
  WriteIni("SessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=none\nChildCount=0\n");
  Start();
  TMainSyncData oldRecord;
  oldRecord.What = swRateIndex;
  oldRecord.SetSender(shell_->Session(0).get());
  EXPECT_TRUE(shell_->AcceptsSyncRecord(oldRecord));
  shell_->SourceRemove(0);
  form_->Tick();
  EXPECT_FALSE(shell_->AcceptsSyncRecord(oldRecord));
  // A new session in the same slot does not take the old session's records.
  nextOpenString_ = "none";
  shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  ASSERT_NE(shell_->Session(0), nullptr);
  EXPECT_FALSE(shell_->AcceptsSyncRecord(oldRecord));
  TMainSyncData newRecord;
  newRecord.SetSender(shell_->Session(0).get());
  EXPECT_TRUE(shell_->AcceptsSyncRecord(newRecord));
  // Through the timer: the old record is taken from the list and dropped.
  auto r = std::make_unique<TMainSyncData>(oldRecord);
  ASSERT_TRUE(AddSync(std::move(r)));
  form_->Tick();
  EXPECT_EQ(SyncCount(), 0);
}

}  // namespace
}  // namespace qmx

namespace qmx {
namespace {

// Closing renumbers the sessions without gaps; a view is saved with the number
// its own session gets and comes back on it.
TEST_F(SessionShellTest, ViewsAreSavedWithTheirSessionsNewNumber) {
  WriteIni(
      "INI_Version=5\nSessionCount=3\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\n"
      "Session_2_SessionType=1\nSession_2_OpenString=DemoSensor\nSession_2_FriendlyName=Rack\n"
      "ChildCount=2\nView_1_Id=3\nView_1_Session=2\nView_2_Id=3\nView_2_Session=0\n");
  auto factory = ViewFactoryOf<TMDIChild>();
  beforeCreate_ = [&](TMainForm& f) { f.RegisterViewFactory(ckText, factory); };
  Start();
  ASSERT_NE(shell_->Session(2), nullptr);
  ASSERT_EQ(shell_->Session(1), nullptr);
  std::vector<int32_t> bound;
  for (const TChildItem& c : form_->Children())
    if (c.Form && c.Kind == ckText) bound.push_back(c.Form->BaseSessionIndex(1));
  EXPECT_EQ(bound, (std::vector<int32_t>{2, 0}));
  Stop();
  const std::string ini = ReadIni();
  for (const char* line : {"SessionCount=2\n", "Session_1_FriendlyName=Rack\n", "View_1_Session=1\n",
                           "View_2_Session=0\n"})
    EXPECT_NE(ini.find(line), std::string::npos) << line << ini;

  Start();
  std::vector<std::string> names;
  for (const TChildItem& c : form_->Children())
    if (c.Form && c.Kind == ckText && c.Form->GetMainSession() != nullptr)
      names.push_back(c.Form->GetMainSession()->FriendlyName);
  EXPECT_EQ(names, (std::vector<std::string>{"Rack", ""}));
}

// Adding, renaming, re-opening and removing another source refreshes the
// session list; the file of two unchanged counters goes on with every report
// of each once (a line pairs the reports of both, so one often waits in the
// sampler for the other). The simulator's phase grows by one step
// (10 MHz x 100 ms) per report.
TEST_F(SessionShellTest, AnotherSourceComingAndGoingLosesNoReportOfUnchangedSources) {
  WriteIni("SessionCount=2\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\nSession_0_DemoRate=6\n"
           "Session_1_SessionType=0\nSession_1_OpenString=DemoData\nSession_1_DemoRate=6\nChildCount=0\n");
  Start();
  TQMX_MultiSampler* sampler = shell_->MultiSampler();
  ASSERT_NE(sampler, nullptr);
  // Both run at 100 ms before the file starts (a simulator that takes its
  // settings later starts its time stamps again, and the file waits until
  // the stamps of both agree).
  ASSERT_TRUE(RunUntil([&] {
    for (int32_t n = 0; n < 2; ++n)
      if (shell_->Session(n)->Datamanager->GetChannelCount() == 0 || shell_->Session(n)->Snapshot()->IntervalMs != 100)
        return false;
    return true;
  }, 60000));

  const fs::path logs = LogPhases({0, 1}, "AB.txt");
  const auto files = [&] { return SortedFiles(logs); };
  // Data lines of every file, in file order.
  const auto dataLines = [&] {
    std::vector<std::string> r;
    for (const auto& f : files()) {
      std::ifstream in(f);
      for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty() && l[0] != '#') r.push_back(l);
      }
    }
    return r;
  };
  const auto linesAtLeast = [&](size_t n) { return RunUntil([&] { return dataLines().size() >= n; }, 60000); };
  ASSERT_TRUE(linesAtLeast(5));

  nextOpenString_ = "DemoData";
  nextName_ = "Other";
  shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  ASSERT_NE(shell_->Session(2), nullptr);
  EXPECT_TRUE(shell_->Session(2)->Connected.load());
  ASSERT_TRUE(linesAtLeast(dataLines().size() + 5));
  nextName_ = "Renamed";
  shell_->SourceChange(2);
  ASSERT_TRUE(linesAtLeast(dataLines().size() + 5));
  shell_->SourceReOpen(2);
  ASSERT_TRUE(SettleOpens());
  ASSERT_TRUE(linesAtLeast(dataLines().size() + 5));
  shell_->SourceRemove(2);
  form_->Tick();
  EXPECT_EQ(shell_->Session(2), nullptr);
  // Past a few of the counters' time stamps (one a second).
  ASSERT_TRUE(linesAtLeast(dataLines().size() + 25));
  sampler->BaseRemoveDefinition(0);

  ASSERT_EQ(files().size(), 1u) << "the file went on";
  const auto lines = dataLines();
  // "YYMMDD HHNNSS.ZZZ <status A> <phase A> <status B> <phase B>".
  const auto phases = [](const std::string& l) {
    std::istringstream in(l);
    std::string date, time, status;
    std::array<double, 2> v{};
    in >> date >> time >> status >> v[0] >> status >> v[1];
    return v;
  };
  ASSERT_GE(lines.size(), 45u);
  for (size_t k = 1; k < lines.size(); ++k) {
    for (size_t c = 0; c < 2; ++c) {
      const double steps = (phases(lines[k])[c] - phases(lines[k - 1])[c]) / 1e6;
      ASSERT_LT(std::abs(steps - 1.0), 0.25) << "a gap or a repeat of " << "AB"[c] << " at line " << k << ":\n"
                                             << lines[k - 1] << "\n" << lines[k];
    }
  }
}

// "Change Source" renaming a logged source: the file closes and the next
// file's header carries the new name.
TEST_F(SessionShellTest, RenamingALoggedSourceNamesItInTheNextHeader) {
  WriteIni("SessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\nSession_0_DemoRate=6\n"
           "Session_0_FriendlyName=Bench\nChildCount=0\n");
  Start();
  TQMX_MultiSampler* sampler = shell_->MultiSampler();
  ASSERT_TRUE(RunUntil([&] { return shell_->Session(0)->Datamanager->GetChannelCount() > 0; }, 60000));
  const fs::path logs = LogPhases({0}, "A.txt");
  // Source lines and data line counts of each file, in file order.
  const auto read = [&] {
    std::vector<std::pair<std::string, size_t>> r;
    for (const auto& f : SortedFiles(logs)) {
      std::ifstream in(f);
      std::pair<std::string, size_t> x;
      for (std::string l; std::getline(in, l);) {
        if (l.rfind("#Source:", 0) == 0) x.first = l;
        if (!l.empty() && l[0] != '#') ++x.second;
      }
      r.push_back(x);
    }
    return r;
  };
  ASSERT_TRUE(RunUntil([&] { return !read().empty() && read().back().second >= 3; }, 60000));
  nextOpenString_ = "DemoData";
  nextName_ = "Renamed";
  for (int k = 0; k < 3; ++k) {
    nextName_ = fmt::format("Renamed{}", k);
    shell_->SourceChange(0);
    ASSERT_TRUE(RunUntil([&] { return read().size() == size_t(k) + 2 && read().back().second >= 2; }, 60000));
  }
  sampler->BaseRemoveDefinition(0);
  const auto files = read();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_NE(files[0].first.find("[A: Bench]"), std::string::npos) << files[0].first;
  for (size_t k = 1; k < files.size(); ++k)
    EXPECT_NE(files[k].first.find(fmt::format("[A: Renamed{}]", k - 1)), std::string::npos) << files[k].first;
}

// Worker threads post a source's errors (the message list takes the
// source's colour, the mail rule its name) while the window renames and
// recolours the source through "Change Source...": they read the published
// name and colour, never the fields the window writes (ThreadSanitizer).
TEST_F(SessionShellTest, RenamingAndRecolouringASourceWhileItsErrorsFlow) {
  WriteIni(
      "INI_Version=5\nSessionCount=1\nChildCount=0\n"
      "Session_0_SessionType=0\nSession_0_OpenString=DemoData\nSession_0_FriendlyName=Maser\n"
      "Notification_Count=1\nNotification_1=True, 1, -1, 0, ops@lab.test, <QMX Default Notification>, 0\n"
      "Notification_1_Codes=85\n");
  Start();
  std::shared_ptr<TZTSessionItem> s = shell_->ZTSession(0);
  ASSERT_NE(s, nullptr);
  int32_t round = 0;
  shell_->ChooseConnection = [&](TConnectionChoice& c) {
    c.FriendlyName = fmt::format("Maser{}", round);
    c.Colour = 0x010101 * (round % 200);
    return true;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 2; ++t)
    posters.emplace_back([&] {
      while (!stop.load()) {
        s->AddError(85, 0, "Test data binary file failed");
        ++posted;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  for (round = 1; round <= 30; ++round) {
    shell_->SourceChange(0);
    const int before = posted.load();
    RunUntil([&] { return posted.load() >= before + 4; }, 5000);
  }
  stop = true;
  for (auto& t : posters) t.join();
  EXPECT_EQ(s->Snapshot()->FriendlyName, "Maser30");
  EXPECT_EQ(shell_->SessionName(0), "Maser30");
  EXPECT_EQ(shell_->SessionColour(0), 0x010101 * 30);
  // A message posted now has the last colour.
  s->AddError(85, 0, "Test data binary file failed");
  const auto items = form_->Messages().Snapshot();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back()->Colour, 0x010101 * 30);
  EXPECT_GT(posted.load(), 30);
}

// "Remove Source" while the report thread is inside the source's report call
// (held there as by a slow read): the window marks the source and goes on;
// the close waits on its worker until the thread has left the source.
TEST_F(SessionShellTest, RemovingASourceWhileTheReportThreadIsInsideItDoesNotWaitForIt) {
  using Clock = std::chrono::steady_clock;
  WriteIni(
      "INI_Version=5\nSessionCount=2\nChildCount=0\n"
      "Session_0_SessionType=0\nSession_0_OpenString=DemoData\n"
      "Session_1_SessionType=0\nSession_1_OpenString=DemoData\n");
  Start();
  std::shared_ptr<TSessionItem> b = shell_->Session(1);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->Connected.load());
  // Shared with the hook: the report thread may still run it after the test.
  struct THold {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    void LetGo() {
      {
        std::lock_guard lock(m);
        release = true;
      }
      cv.notify_all();
    }
  };
  const auto hold = std::make_shared<THold>();
  // Let go and taken away on every way out of the test.
  struct TUnhook {
    TQMX_ReportThread* thread;
    std::shared_ptr<THold> hold;
    ~TUnhook() {
      hold->LetGo();
      thread->SetSessionHook({});
    }
  } unhook{shell_->ReportThread(), hold};
  const TSessionItem* held = b.get();
  shell_->ReportThread()->SetSessionHook([hold, held](const TSessionItem& x) {
    if (&x != held) return;
    std::unique_lock lock(hold->m);
    hold->inside = true;
    hold->cv.notify_all();
    hold->cv.wait(lock, [&] { return hold->release; });
  });
  const auto isInside = [&] {
    std::lock_guard lock(hold->m);
    return hold->inside;
  };
  ASSERT_TRUE(RunUntil(isInside));
  std::vector<Clock::time_point> ticks;
  QObject::connect(&form_->DisplayTimer(), &QTimer::timeout, [&ticks] { ticks.push_back(Clock::now()); });
  const auto from = Clock::now();
  shell_->SourceRemove(1);
  // Removed and the display ticking while the thread is still held.
  const bool removed = RunUntil([&] { return GetSessionByIndex(1) == nullptr && ticks.size() >= 10; }, 20000);
  const auto heldFor = Clock::now() - from;
  const bool stillOpen = b->Connected.load();
  hold->LetGo();
  ASSERT_TRUE(removed);
  int64_t gap = 0;
  Clock::time_point last = from;
  for (const auto& t : ticks) {
    gap = std::max<int64_t>(gap, std::chrono::duration_cast<std::chrono::milliseconds>(t - last).count());
    last = t;
  }
  std::printf("removal while the report thread is inside the source: longest display-timer gap %lld ms\n",
              static_cast<long long>(gap));
  EXPECT_LT(gap, 2000) << "the window waited for the report thread";
  // The close waits for the thread (at most 5 s) before it closes the device.
  if (heldFor < std::chrono::seconds(4)) {
    EXPECT_TRUE(stillOpen);
  }
  EXPECT_TRUE(RunUntil([&] { return shell_->OpensRunning() == 0 && !b->Connected.load(); }, 20000));
  EXPECT_NE(shell_->Session(0), nullptr);
}

}  // namespace
}  // namespace qmx
