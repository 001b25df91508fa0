// The info windows of the counter sessions: one per session, restored with
// its panels, mirroring the demo counter's state, saved and freed with it.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "app/main_form.h"
#include "app/zt_session_shell.h"
#include "base/messages.h"
#include "qt_test_app.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"
#include "views/info_child.h"

// The ThreadSanitizer runtime looks this hook up by its C name, hence extern "C", and reads one
// suppression per line: races with a stack frame in these Qt and GLib libraries are not reported.
// Without the sanitizer nothing here calls it.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\nrace:libQt6Gui.so\nrace:libglib-2.0.so\n";
}

namespace qmx {
namespace {

namespace fs = std::filesystem;

// Stands in for the application's command handler: it logs each call in order and reports success,
// so a test can compare the exact arguments.
class TRecordingCommands : public TInfoCommands {
 public:
  bool RunInfoCommand(int32_t session, TInfoCommand command, int32_t value) override {
    calls.push_back({session, int32_t(command), value});
    return true;
  }
  std::vector<std::array<int32_t, 3>> calls;
};

class InfoPanelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    BuildNotificationCatalogue();
    boxes_ = std::make_shared<TBoxes>();
    SetMessageBoxes(boxes_);
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("qmx_infopanels_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    iniPath_ = (dir_ / "qmx.ini").string();
    Multi_Initialize();
  }
  // form_ is null when a test never got as far as building it. The form, and the shell it owns, go
  // before Multi_Finalize and before the folder is deleted.
  void TearDown() override {
    if (form_) {
      form_->close();
      form_->Shutdown();
      form_.reset();
    }
    Multi_Finalize();
    SetMessageBoxes(nullptr);
    fs::remove_all(dir_);
  }
  // Answers at once, so no box can block the run: questions get No, other kinds get OK.
  struct TBoxes : TMessageBoxes {
    int32_t Show(TMessageBoxKind k, const std::string&, const std::string&) override {
      return k == mbQuestion ? idNo : idOK;
    }
  };
  void Start(const std::string& ini) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // settings object is given the path.
    std::ofstream(iniPath_) << ini;
    settings_ = std::make_unique<TQMXSettings>(iniPath_, dir_.string() + "/");
    auto shell = std::make_unique<TZTSessionShell>(*settings_);
    // Taken before the move below hands ownership to the form; the pointer is good only while
    // form_ lives.
    shell_ = shell.get();
    form_ = std::make_unique<TMainForm>(*settings_, std::move(shell));
    shell_->SetForm(form_.get());
    shell_->ChooseConnection = [](TConnectionChoice&) { return false; };
    ASSERT_TRUE(form_->FormCreate());
    form_->LosGehts();
    ASSERT_TRUE(form_->Started());
  }
  // Runs the display timer until done() holds (bounded).
  template <class F>
  bool TickUntil(F done) {
    // The sleeps alone add up to 600 * 5 ms = 3 s before it gives up. done() is tested after a
    // tick, so at least one tick runs.
    for (int i = 0; i < 600; ++i) {
      QCoreApplication::processEvents();
      form_->Tick();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string ReadIni() {
    std::ifstream in(iniPath_);
    std::stringstream t;
    t << in.rdbuf();
    return t.str();
  }

  fs::path dir_;
  std::string iniPath_;
  // Declared before form_, which is built on a reference to it, so it is destroyed after the form.
  std::unique_ptr<TQMXSettings> settings_;
  TZTSessionShell* shell_ = nullptr;
  std::unique_ptr<TMainForm> form_;
  std::shared_ptr<TBoxes> boxes_;
};

TEST_F(InfoPanelsTest, TheInfoWindowMirrorsTheDemoCounter) {
  Start(
      "SessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\n"
      "Session_0_FriendlyName=Bench\nChildCount=0\nInfo_0_Panel_3=0\nInfo_0_Left=10\nInfo_0_Top=20\n");
  TInfoChild* info = shell_->InfoWindow(0);
  ASSERT_NE(info, nullptr);
  std::shared_ptr<TZTSessionItem> s = shell_->Session(0);
  EXPECT_EQ(info->Session(), s.get());
  EXPECT_EQ(info->windowTitle(), "Info[A: Bench]");
  EXPECT_FALSE(info->PanelVisible(kInfoPanelScrambler));
  EXPECT_EQ(info->pos(), QPoint(10, 20));

  // The demo counter's mode, interval and channels reach the window.
  ASSERT_TRUE(TickUntil([&] { return s->Mode.load() < 8 && s->QmbStore->GetChannelCount() > 0; }));
  // The session's state can be ready before the window shows it, so this second wait ticks on
  // until the controls agree.
  ASSERT_TRUE(TickUntil([&] {
    return info->ComboMode()->currentIndex() == s->Mode.load() &&
           info->StatusLine(2)->text().startsWith(QStringLiteral("QMB: %1").arg(s->QmbStore->GetChannelCount()));
  })) << info->StatusLine(2)->text().toStdString();
  // A negative index has no row to compare. Otherwise the row is the index less the offset: index
  // 5 with offset 2 is row 3.
  if (s->IntervalIndex.load() >= 0) {
    EXPECT_EQ(info->ComboRate()->currentIndex(), s->IntervalIndex.load() - info->RateOffset());
  }
  // No tick follows, so the combo box has to change within the call itself.
  shell_->ModeChanged(0, 4);
  EXPECT_EQ(info->ComboMode()->currentIndex(), 4);

  // The controls run the commands the application gives the shell.
  TRecordingCommands commands;
  shell_->SetInfoCommands(&commands);
  // Qt emits activated only for a user's pick, not for setCurrentIndex, so the test emits it
  // itself. Row 1 arrives as the command's value.
  emit info->ComboMode()->activated(1);
  ASSERT_EQ(commands.calls.size(), 1u);
  EXPECT_EQ(commands.calls[0], (std::array<int32_t, 3>{0, int32_t(TInfoCommand::Mode), 1}));

  // Saved with the session; freed when the session goes.
  form_->SaveSettings(false);
  const std::string ini = ReadIni();
  // The panel was given as 0 and is written back as False.
  EXPECT_NE(ini.find("Info_0_Panel_3=False"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Info_0_Left=10"), std::string::npos);
  shell_->SourceRemove(0);
  form_->Tick();
  EXPECT_EQ(shell_->InfoWindow(0), nullptr);
  // commands is a local of this test, while the shell lives on until TearDown, so the pointer is
  // withdrawn first.
  shell_->SetInfoCommands(nullptr);
}

}  // namespace
}  // namespace qmx
