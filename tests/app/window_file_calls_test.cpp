// The window thread and a debug folder that hangs: a source restored at the
// start, added, changed, and "Debug Files..." Ok, through the real program
// with its menus and dialogs. Every folder check and creation under the
// debug folder hangs until the test lets it go; the window goes on (its
// display timer ticks, measured from its own ticks), and the debug dialog
// says that the folder does not answer and stays open. The test build ends
// the program should the window thread call the file system itself. The
// folder calls run on a std::thread of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "app/program.h"
#include "base/debug_conf.h"
#include "dialogs/debug_selection.h"
#include "file_system_faults.h"
#include "settings_faults.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "sessions/report_thread.h"
#include "sessions/sensor_session.h"
#include "sessions/zt_session.h"

namespace qmx {
namespace {

using Clock = std::chrono::steady_clock;


QString Plain(QString text) { return text.remove(QLatin1Char('&')); }

class WindowFileCallsTest : public test::TProgramUserTest {
 protected:
  std::string DebugFolder() const { return dir_.Path() + "Debug/"; }

  // A simulated counter (A), its debug folder hanging from the start.
  void StartProgram() {
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "SessionCount=1\nChildCount=0\nDebugRootFolder=" << DebugFolder() << "\nLogRootFolder=" << dir_.Path()
        << "Logs/\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\nSession_0_ConnectionType=8\n"
           "Session_0_FriendlyName=Sim\nSession_0_DemoRate=6\nSession_0_DemoChannels=4\n";
    ini.close();
    ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
    QObject::connect(&Form().DisplayTimer(), &QTimer::timeout, &Form(), [this] { ticks_.push_back(Clock::now()); });
    ASSERT_TRUE(Run([] { return GetSessionByIndex(0) != nullptr && GetSessionByIndex(0)->Connected.load(); }))
        << "the simulator did not start";
  }
  TMainForm& Form() { return program_->Form(); }
  static bool Run(const std::function<bool()>& done) { return test::RunEventsUntil(done, 60000); }

  // The connection dialog answered with a demo source of deviceType (empty: a counter).
  void AnswerDemo(const QString& deviceType) {
    Answer([deviceType](QWidget& d) {
      if (!deviceType.isEmpty()) {
        QComboBox* type = test::ComboWith(d, deviceType);
        ASSERT_NE(type, nullptr);
        test::Choose(*type, deviceType);
      }
      test::ClickButton(d, QStringLiteral("None / Demo"));
      test::ClickButton(d, QStringLiteral("Demo Data"));
      test::ClickButton(d, QStringLiteral("Ok"));
    });
  }
  void Trigger(QMenu* menu, const QString& entry) {
    for (QAction* a : menu->actions())
      if ((a->objectName() == entry || Plain(a->text()) == entry) && a->isEnabled()) {
        a->trigger();
        return;
      }
    QAction* a = test::MenuEntry(menu, entry);
    ASSERT_NE(a, nullptr) << entry.toStdString();
    ASSERT_TRUE(a->isEnabled()) << entry.toStdString();
    a->trigger();
  }

  int64_t LongestTickGapMs() const {
    int64_t gap = 0;
    for (size_t i = 1; i < ticks_.size(); ++i)
      gap = std::max<int64_t>(gap, std::chrono::duration_cast<std::chrono::milliseconds>(ticks_[i] - ticks_[i - 1]).count());
    return gap;
  }

  std::vector<Clock::time_point> ticks_;
};

TEST_F(WindowFileCallsTest, AHangingDebugFolderLeavesTheWindowTicking) {
  test::TFaultyFileSystem faults;
  faults.Set(test::TFaultyFileSystem::fHang, DebugFolder());
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  // The restored source's debug folder is being made on its debug worker.
  ASSERT_TRUE(faults.AwaitHanging());

  // The window ticks on while the folder hangs: a tick after each step,
  // the folder still held. A window thread caught in the hanging call
  // would not tick again before the release.
  auto ticksOn = [&] {
    const size_t before = ticks_.size();
    return Run([&] { return ticks_.size() > before + 2; }) && faults.Hanging() > 0;
  };
  ASSERT_TRUE(ticksOn());

  // Added: a second simulated counter.
  const int heldBefore = faults.Held();
  AnswerDemo({});
  Trigger(Form().SourceMenu(), QStringLiteral("New Source..."));
  ASSERT_TRUE(Run([] { return GetSessionByIndex(1) != nullptr && GetSessionByIndex(1)->Connected.load(); }))
      << "the new source did not start";
  ASSERT_TRUE(Run([&] { return faults.Held() > heldBefore; })) << "the new source's folder was not asked";
  ASSERT_TRUE(ticksOn());

  // Changed: B becomes a demo sensor.
  const int heldAdded = faults.Held();
  AnswerDemo(QStringLiteral("TCW122B-CM"));
  Trigger(Form().SourceMenu(), QStringLiteral("cmdSourceChange_1"));
  ASSERT_TRUE(Run([] {
    auto s = std::dynamic_pointer_cast<TSensorSessionItem>(GetSessionByIndex(1));
    return s != nullptr && s->Connected.load();
  })) << "the source was not changed";
  // Another kind replaces the source: the user is told what starts from the defaults.
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_THAT(boxes_.front(), ::testing::StartsWith("Source B is replaced by the new connection"));
  boxes_.clear();
  ASSERT_TRUE(Run([&] { return faults.Held() > heldAdded; })) << "the changed source's folder was not asked";
  ASSERT_TRUE(ticksOn());

  // "Debug Files...", Ok: the dialog's own answers, the fixture's answerer
  // paused meanwhile.
  answerer_->stop();
  QPointer<TFormDebugSelection> dialog;
  bool clicked = false;
  bool openAtTheBox = false;
  std::string boxText;
  std::unique_ptr<QTimer> mine(test::StartAnswerTimer([&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      boxText = box->text().toStdString();
      openAtTheBox = dialog && dialog->isVisible();
      box->buttons().first()->click();
      return;
    }
    auto* d = qobject_cast<TFormDebugSelection*>(modal);
    if (d == nullptr) return;
    dialog = d;
    if (!clicked) {
      clicked = true;
      d->AppDebugBox()->setChecked(true);  // a file to make: the folder is checked
      d->OkButton()->click();
    } else if (!boxText.empty()) {
      d->reject();  // stayed open after the box: the user gives up
    }
  }));
  Trigger(Form().LoggingMenu(), QStringLiteral("Debug Files..."));
  mine.reset();
  answerer_->start();
  EXPECT_TRUE(clicked);
  EXPECT_EQ(boxText, "Root Folder for Debug Files: " + DebugFolder() + " does not answer");
  EXPECT_TRUE(openAtTheBox);

  const int64_t gap = LongestTickGapMs();
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(ticks_.back() - ticks_.front()).count();
  std::printf("debug folder hanging: %zu display ticks over %lld ms, longest gap %lld ms\n", ticks_.size(),
              static_cast<long long>(span), static_cast<long long>(gap));
  EXPECT_GT(ticks_.size(), 10u);
  EXPECT_TRUE(ticksOn());

  // Once the folder answers, the sessions' debug workers end their work.
  faults.Release();
  ASSERT_TRUE(Run([] {
    for (int32_t i : {0, 1}) {
      auto s = GetSessionByIndex(i);
      if (s == nullptr || s->DebugFileChecksPending() != 0) return false;
    }
    return true;
  }));
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

// "Save Settings" while the settings folder hangs: the settings file waits
// in the settings writer (the newest text kept), the debug configuration's
// save hangs on a worker; a second "Save Settings" meanwhile is refused with
// the folder's answer and starts no second worker. Once the folder answers,
// the saves end.
TEST_F(WindowFileCallsTest, ASaveSettingsWhileTheLastOneHangsIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  ASSERT_NE(DebugConf, nullptr);
  const std::string folder = FolderOfFile(DebugConf->FileName());
  ASSERT_FALSE(folder.empty());
  test::TFaultySettingsFiles files;
  // The writes go on and end before the layer goes, also in a failed test.
  auto idle = [this] { return Form().SettingsWriterIdle() && !TMainForm::DebugSettingsSaves().Busy(); };
  struct TRelease {
    test::TFaultySettingsFiles& Files;
    std::function<bool()> Idle;
    ~TRelease() {
      Files.Set(test::TFaultySettingsFiles::fNone);
      Files.Release();
      EXPECT_TRUE(Run(Idle));
    }
  } release{files, idle};
  files.Set(test::TFaultySettingsFiles::fHang);
  Trigger(Form().OptionsMenu(), QStringLiteral("Save Settings"));
  // The settings writer and the debug configuration's worker.
  ASSERT_TRUE(Run([&] { return files.Waiting() == 2; }));
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  // The box is answered before the menu command returns.
  Trigger(Form().OptionsMenu(), QStringLiteral("Save Settings"));
  EXPECT_EQ(boxes_, std::vector<std::string>{folder + " does not answer"});
  // A tick of the window later, still the two.
  const size_t before = ticks_.size();
  ASSERT_TRUE(Run([&] { return ticks_.size() > before + 2; }));
  EXPECT_EQ(files.Waiting(), 2);
  boxes_.clear();
}

}  // namespace
}  // namespace qmx
