// Tables opened through the text-view command on a simulator counter
// ("DemoData") of the real session shell, refreshed by the display tick while
// the report thread (a std::thread) reads the simulator.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QImage>
#include <QRadioButton>
#include <QCheckBox>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/main_form.h"
#include "app/text_view_commands.h"
#include "app/zt_session_shell.h"
#include "base/messages.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "sessions/zt_session.h"
#include "shots.h"
#include "sources/source_api.h"
#include "temp_dir.h"
#include "views/text_allan_child.h"
#include "views/text_child.h"
#include "widgets/text_grid.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// Drives the text-view command end to end against a live session shell, with the dialog replaced
// by a callback. SetUp writes a one-session settings file, then builds settings, shell, form and
// commands in that order, since each takes the ones before it. The test then sets RunDialog, calls
// NewTextWindow and pumps TickUntil until the simulator's data reaches the grid. Tables only move
// on while the form is ticked, so whatever depends on new data has to wait through TickUntil.
class TextViewsDemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    BuildNotificationCatalogue();
    const std::string ini = (dir_ / "qmx.ini").string();
    // The temporary stream is destroyed at the end of this statement, so the file is closed and
    // complete before the settings object gets its path.
    std::ofstream(ini) << "SessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\n"
                          "Session_0_FriendlyName=Bench\nChildCount=0\n";
    Multi_Initialize();
    settings_ = std::make_unique<TQMXSettings>(ini, dir_.string() + "/");
    auto shell = std::make_unique<TZTSessionShell>(*settings_);
    // Taken before the unique_ptr is moved into the form; the fixture keeps only this non-owning
    // pointer.
    shell_ = shell.get();
    form_ = std::make_unique<TMainForm>(*settings_, std::move(shell));
    // The form's constructor needs the shell, so the link back can only be set once both exist.
    shell_->SetForm(form_.get());
    shell_->ChooseConnection = [](TConnectionChoice&) { return false; };
    ASSERT_TRUE(form_->FormCreate());
    dialog_ = std::make_unique<TFormTextViewSelection>();
    commands_ = std::make_unique<TTextViewCommands>(*form_, *settings_, *dialog_,
                                                    [this] { return SessionListOf(*shell_); });
    commands_->Register();
    form_->LosGehts();
    ASSERT_TRUE(form_->Started());
  }
  // GoogleTest runs this even after a fatal failure in SetUp, when dialog_ may still be null;
  // resetting it is then harmless.
  void TearDown() override {
    if (form_) {
      form_->close();
      form_->Shutdown();
      form_.reset();
    }
    dialog_.reset();
    Multi_Finalize();
  }
  // Display ticks (bounded) until done() holds.
  bool TickUntil(const std::function<bool()>& done) {
    return test::RunEventsUntil([&] {
      form_->Tick();
      return done();
    });
  }
  // An empty cell or one with dashes only gives npos, so it counts as having no value yet.
  static bool HasDigit(const std::string& s) { return s.find_first_of("0123456789") != std::string::npos; }

  test::TTempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.Dir();
  std::unique_ptr<TQMXSettings> settings_;
  TZTSessionShell* shell_ = nullptr;
  std::unique_ptr<TMainForm> form_;
  std::unique_ptr<TFormTextViewSelection> dialog_;
  std::unique_ptr<TTextViewCommands> commands_;
};

TEST_F(TextViewsDemoTest, ValueTableFromTheCommandShowsTheSimulatorValues) {
  ASSERT_NE(shell_->Session(0), nullptr);
  // The simulator's first report arrives before the dialog is asked.
  ASSERT_TRUE(TickUntil([&] { return shell_->ZTSession(0)->GetQmbStore()->GetChannelCount() > 0; }));
  commands_->RunDialog = [](TFormTextViewSelection& d) {
    EXPECT_EQ(d.ComboSource()->count(), 1);
    EXPECT_EQ(d.ComboSource()->itemText(0).toStdString(), "A: Bench");
    EXPECT_TRUE(d.QmbTypeRadio(0)->isChecked());
    d.QmbBox(2)->click();  // absolute frequency
    return d.OkEnabled();
  };
  TTableChild* v = commands_->NewTextWindow();
  ASSERT_NE(v, nullptr);
  auto* t = qobject_cast<TTextChild*>(v);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetMainSession(), shell_->Session(0).get());
  v->resize(480, 220);
  const int32_t col = t->ColumnOfKind(3);
  ASSERT_GT(col, 0);
  // The row count is tested first, so the condition reads row 1 only once it exists.
  ASSERT_TRUE(TickUntil([&] { return t->Grid().RowCount() > 1 && HasDigit(t->Grid().Cell(col, 1)); }))
      << t->Grid().Cell(col, 1);
  const int32_t n = shell_->ZTSession(0)->GetQmbStore()->GetChannelCount();
  // Channels fill rows 1 to n below row 0: four channels give a RowCount of 5.
  EXPECT_EQ(t->Grid().RowCount(), n + 1);
  // The wait looked at row 1 only; the other channels must show values without a further tick.
  for (int32_t r = 1; r <= n; ++r) EXPECT_TRUE(HasDigit(t->Grid().Cell(col, r))) << r;
  QCoreApplication::processEvents();
  test::SaveShot(v->grab().toImage(), "tables2_demo_value.png");

  // An Allan table of the same session from the command as well.
  commands_->RunDialog = [](TFormTextViewSelection& d) {
    d.QmbTypeRadio(2)->click();
    d.TauBox(0)->click();
    d.TauBox(1)->click();
    return d.OkEnabled();
  };
  auto* a = qobject_cast<TTextAllanChild*>(commands_->NewTextWindow());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetColumns().size(), 19u);
  EXPECT_TRUE(TickUntil([&] { return a->Grid().RowCount() == n + 1; }));
}

}  // namespace
}  // namespace qmx
