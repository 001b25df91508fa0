// The text-view commands: a table opened from the selection dialog on a
// counter session, and an open table changed through its "+" cell.
#include "app/text_view_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <QCheckBox>
#include <QGroupBox>
#include <QRadioButton>
#include <QToolButton>
#include <filesystem>

#include "app/main_form.h"
#include "widgets/channels.h"
#include "base/qmx_settings.h"
#include "qt_test_app.h"
#include "shots.h"
#include "sessions/qmb_data.h"
#include "sessions/session_item.h"
#include "sessions/zt_fixture.h"
#include "base/sync_list.h"
#include "views/hmv_child.h"
#include "views/message_child.h"
#include "views/text_allan_child.h"
#include "views/text_child.h"
#include "widgets/qmx_action.h"
#include "widgets/screens.h"
#include "widgets/text_grid.h"
#include "temp_dir.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// A session without a device: its data come from the store given to the constructor, and the
// reporting, option and device overrides do nothing or return empty values. A test can so decide
// exactly which values and channels a table finds.
class TSession : public TSessionItem {
 public:
  TSession(int32_t index, std::shared_ptr<TDataManagement> store) {
    // BaseCreate comes before the members are filled, and its counterpart BaseDestroy runs in this
    // class's own destructor.
    BaseCreate(-1, index);
    Datamanager = std::move(store);
    InitChannelData(Channels, cdkReal);
    Channels.Count = 24;
    // Channel numbers start at 1. All 24 are enabled here although the store gets values for
    // three, so the row counts below depend on the data and not on this number.
    for (int32_t i = 1; i <= 24; ++i) SetChannelDataEnabled(Channels, i, true);
    // The Allan test relies on this interval: ten intervals of 100 ms give its "1 s" heading.
    IntervalMs = 100;
  }
  ~TSession() override { BaseDestroy(); }
  void SetChannelData(const TZT_ChannelData& d) override { Channels = d; }
  std::shared_ptr<TDataManagement> CreateDatamanager() override { return Datamanager; }
  void AddError(int32_t, int32_t, const std::string&) override {}
  void AddInfo(int32_t, int32_t, const std::string&) override {}
  void AddWarning(int32_t, int32_t, const std::string&) override {}
  void UpdateOptions(uint8_t) override {}
  void SetCommand(const std::string&, const std::string&) override {}
  std::string Debug(bool) override { return {}; }
  void DebugFlags(bool, bool) override {}
  std::string OpenDevice() override { return {}; }
  void CloseDevice(bool) override {}
  // No report is ever delivered, so the store holds just what a test has extracted into it.
  bool GetReport() override { return false; }
};

// Main form, settings, selection dialog and one session with three frequency values, without the
// whole program. The tests replace RunDialog with a function that works the dialog's controls and
// returns whether it was accepted, so no modal loop waits for a user.
class TextViewCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    settings = std::make_unique<TQMXSettings>((dir / "qmx.ini").string(), dir.string() + "/");
    form = std::make_unique<TMainForm>(*settings, std::make_unique<TNoSessions>(),
                                       std::make_shared<TFixedScreen>(QRect(0, 0, 1920, 1080)));
    dialog = std::make_unique<TFormTextViewSelection>();
    store = std::make_shared<TQMB_DataManagement>(-1, 0, false);
    // The report starts with four hex digits, the report type in the highest one. Each value
    // follows a semicolon, right-aligned in 26 characters: "10000000.5" has 10, so 16 spaces
    // precede it.
    std::string report = fmt::format("{:04X}", (rmFrequency << 12) | (9 << 8));
    for (int i = 0; i < 3; ++i) report += fmt::format(";{:>26}", "10000000.5");
    // The later row counts need these values, so a report that is not taken ends the set-up here.
    ASSERT_EQ(store->ExtractData(report, 1000), 1);
    session = std::make_unique<TSession>(0, store);
    // The session list is a function, so the commands get the current session pointer whenever
    // they ask for it.
    commands = std::make_unique<TTextViewCommands>(*form, *settings, *dialog,
                                                   [this] { return std::vector<TSessionItem*>{session.get()}; });
    commands->Register();
  }
  // The form goes first, while the session, store, dialog and settings that its views may use
  // still exist; those are destroyed afterwards with the fixture.
  void TearDown() override {
    form->Shutdown();
    form.reset();
  }
  // Must stay declared before dir, whose initialiser reads it; members are initialised in the
  // order of declaration.
  test::TTempDir tmp;
  fs::path dir = tmp.Dir();
  std::unique_ptr<TQMXSettings> settings;
  std::unique_ptr<TMainForm> form;
  std::unique_ptr<TFormTextViewSelection> dialog;
  std::shared_ptr<TQMB_DataManagement> store;
  std::unique_ptr<TSession> session;
  std::unique_ptr<TTextViewCommands> commands;
};

TEST_F(TextViewCommandsTest, NewValueTableFromTheDialog) {
  commands->RunDialog = [](TFormTextViewSelection& d) {
    d.QmbBox(3)->click();  // relative frequency
    // Returning the state of Ok makes the test check it too: with Ok disabled the dialog counts as
    // cancelled and no table comes back.
    return d.OkEnabled();
  };
  TTableChild* v = commands->NewTextWindow();
  ASSERT_NE(v, nullptr);
  auto* t = qobject_cast<TTextChild*>(v);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetColumns(), (TTextColumnEnabled{false, false, false, true, false, false}));
  t->UpdateDisplay();
  // The heading row plus one row for each of the three channels that have values.
  EXPECT_EQ(t->Grid().RowCount(), 4);
  // rfind with start position 0 can match only at the beginning, so this tests the prefix. The
  // letter A stands for session index 0.
  EXPECT_EQ(t->windowTitle().toStdString().rfind("[A] Text: ", 0), 0u);

  // The "+" cell opens the dialog for this view; a switched-off channel leaves its row.
  commands->RunDialog = [](TFormTextViewSelection& d) {
    // An existing table keeps its kind, so the type choice is disabled, and the dialog starts with
    // the columns the table has now.
    EXPECT_FALSE(d.QmbTypeRadio(0)->isEnabled());
    EXPECT_EQ(d.GetColumns(), (TTextColumnEnabled{false, false, false, true, false, false}));
    // The click below is aimed at a position inside the channel widget, so the dialog is shown
    // first to have it laid out.
    d.show();
    QTest::mouseClick(&d.ZtChannels(), Qt::LeftButton, {}, TFormTextViewSelection::ChannelCellCentre(d.ZtChannels(), 2));
    d.QmbBox(2)->click();
    return true;
  };
  t->FixedCellClick(0, 0);
  t->UpdateDisplay();
  // Channel 2 is off: the heading and channels 1 and 3 remain. Column 2 joins column 3, which was
  // already set.
  EXPECT_EQ(t->Grid().RowCount(), 3);
  EXPECT_EQ(t->GetColumns(), (TTextColumnEnabled{false, false, true, true, false, false}));
  t->close();
}

TEST_F(TextViewCommandsTest, AllanTableAndCancel) {
  // False stands for Cancel, and no window is made.
  commands->RunDialog = [](TFormTextViewSelection&) { return false; };
  EXPECT_EQ(commands->NewTextWindow(), nullptr);
  commands->RunDialog = [](TFormTextViewSelection& d) {
    d.QmbTypeRadio(2)->click();
    d.TauBox(3)->click();
    return d.OkEnabled();
  };
  auto* a = qobject_cast<TTextAllanChild*>(commands->NewTextWindow());
  ASSERT_NE(a, nullptr);
  // The fixed column on the left and one column for the single tau chosen.
  EXPECT_EQ(a->Grid().ColCount(), 2);
  a->UpdateDisplay();
  EXPECT_EQ(a->Grid().Cell(1, 0), "1 s");  // 10 x 100 ms
  a->close();
}

TEST_F(TextViewCommandsTest, ViewTextActionRunsTheCommand) {
  int runs = 0;
  // Declining the dialog keeps the test to one question, whether the action reaches the command,
  // and leaves no window to close.
  commands->RunDialog = [&](TFormTextViewSelection&) {
    ++runs;
    return false;
  };
  form->Action("ViewText")->Execute();
  EXPECT_EQ(runs, 1);
}

TEST_F(TextViewCommandsTest, ChangeWindowSettingsChangesTheActiveTable) {
  commands->RunDialog = [](TFormTextViewSelection& d) {
    d.QmbBox(2)->click();
    return true;
  };
  auto* t = qobject_cast<TTextChild*>(commands->NewTextWindow());
  ASSERT_NE(t, nullptr);
  // ViewChange works on the active view, so the new table has to be that one before the action
  // runs.
  EXPECT_EQ(form->ActiveChild(), t->Tag());
  commands->RunDialog = [](TFormTextViewSelection& d) {
    EXPECT_EQ(d.windowTitle().toStdString(), "Select Columns and Channels for Display");
    d.QmbBox(3)->click();
    return true;
  };
  form->Action("ViewChange")->Execute();
  EXPECT_EQ(t->GetColumns(), (TTextColumnEnabled{false, false, true, true, false, false}));
  // Another kind of view goes to its own command; with none set nothing happens.
  form->ViewMessagesExecute();
  int others = 0;
  // The handler's result becomes that of ChangeActiveView. The message view is active now, so the
  // count goes from 0 to 1, and 1 > 0 returns true.
  commands->OtherViewChange = [&](TMDIChild&) { return ++others > 0; };
  EXPECT_TRUE(commands->ChangeActiveView());
  EXPECT_EQ(others, 1);
  t->close();
}

// A second call must find the existing view, bring it back to normal size and make it active
// instead of creating another.
TEST_F(TextViewCommandsTest, MessagesRestoresAMinimisedMessageView) {
  form->ViewMessagesExecute();
  TMessageChild* m = form->MessageView();
  ASSERT_NE(m, nullptr);
  m->showMinimized();
  form->ViewMessagesExecute();
  EXPECT_EQ(form->MessageView(), m);  // no second one
  EXPECT_FALSE(m->isMinimized());
  EXPECT_EQ(form->ActiveChild(), m->Tag());
}

TEST_F(TextViewCommandsTest, NewHmvTableOfACounterShowsItsCopySession) {
  // The list must exist before the sessions are made and is freed only after both are gone.
  CreateSyncList();
  auto counter = std::make_shared<test::TScriptedSession>(1, nullptr);
  // The copy is made before the counter's store gets its data; the table on the copy must show
  // them all the same.
  auto copy = TZTSessionItem::CopyHMVPart(*counter);
  ASSERT_TRUE(counter->GetHmvStore()->ExtractHmvData("7900;       100.50;       130.25;"));
  // Replaces the commands from SetUp, so that the dialog offers this counter instead of the
  // fixture's session.
  commands = std::make_unique<TTextViewCommands>(*form, *settings, *dialog,
                                                 [&] { return std::vector<TSessionItem*>{counter.get()}; });
  commands->Register();
  commands->RunDialog = [](TFormTextViewSelection& d) {
    EXPECT_TRUE(d.SourceRadio(true)->isEnabled());
    EXPECT_FALSE(d.SourceRadio(false)->isEnabled());  // no QMB data yet
    EXPECT_TRUE(d.SourceRadio(true)->isChecked());
    d.HmvBox(0)->click();
    return d.OkEnabled();
  };
  auto* h = qobject_cast<THmvChild*>(commands->NewTextWindow());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->GetMainSession(), copy.get());
  EXPECT_EQ(h->HmvSession(), copy.get());
  h->UpdateDisplay();
  EXPECT_EQ(h->Grid().RowCount(), 3);
  // The view numbers its kinds from 1 and the store from 0: kind 1 here is index 0 there. Both use
  // 2 for the second channel.
  EXPECT_EQ(h->Grid().Cell(h->ColumnOfKind(1), 2), counter->GetHmvStore()->GetValueText(0, 2));
  h->close();
  // Closing leaves the deletion of the view to a deferred event. It is forced here, so that the
  // view is gone before its session is; then the copy, the counter and the list follow in that
  // order.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  copy.reset();
  counter.reset();
  FreeSyncList();
}

// The HMV averages are never filled: the dialog offers the time interval and
// its difference only, for a new table and for a restored one whose settings
// still name an average; that average stays, the rest is what the dialog chose.
TEST_F(TextViewCommandsTest, HmvAveragesAreNotOffered) {
  CreateSyncList();
  auto counter = std::make_shared<test::TScriptedSession>(1, nullptr);
  auto copy = TZTSessionItem::CopyHMVPart(*counter);
  ASSERT_TRUE(counter->GetHmvStore()->ExtractHmvData("7900;       100.50;       130.25;"));
  commands = std::make_unique<TTextViewCommands>(*form, *settings, *dialog,
                                                 [&] { return std::vector<TSessionItem*>{counter.get()}; });
  commands->Register();
  // Collects the labels of the boxes a user would see. isVisibleTo asks whether a box would show
  // if the dialog did; isVisible would be false for each one, as the dialog is not on screen here.
  auto offered = [](TFormTextViewSelection& d) {
    std::vector<std::string> texts;
    for (QCheckBox* b : d.ColumnsHMV()->findChildren<QCheckBox*>())
      if (b->isVisibleTo(&d)) texts.push_back(b->text().toStdString());
    return texts;
  };
  const std::vector<std::string> kinds{"Time Interval", "Time Interval Difference"};
  commands->RunDialog = [&](TFormTextViewSelection& d) {
    EXPECT_EQ(offered(d), kinds);
    d.HmvBox(1)->click();
    return d.OkEnabled();
  };
  auto* h = qobject_cast<THmvChild*>(commands->NewTextWindow());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->GetColumns(), (TTextColumnEnabled{false, true, false, false}));

  // Settings of an older table that name the long average.
  settings->SetString("View_9_Columns", "1, 0, 0, 1, ");
  // The prefix plus "Columns" gives the key written above; "1, 0, 0, 1, " sets the first and
  // fourth of the four flags.
  h->ReadSettings(*settings, "View_9_");
  EXPECT_EQ(h->GetColumns(), (TTextColumnEnabled{true, false, false, true}));
  commands->RunDialog = [&](TFormTextViewSelection& d) {
    EXPECT_EQ(offered(d), kinds);
    // The dialog reports two flags, one for each kind it offers. The view's fourth flag is not
    // among them, so the view has to keep it by itself.
    EXPECT_EQ(d.GetColumns(), (TTextColumnEnabled{true, false}));
    d.HmvBox(1)->click();
    return true;
  };
  h->FixedCellClick(0, 0);
  // The first two flags come from the dialog, where box 1 was switched on; the last two stay as
  // read from the settings.
  EXPECT_EQ(h->GetColumns(), (TTextColumnEnabled{true, true, false, true}));
  h->UpdateDisplay();
  // Three kinds are on, plus the fixed column on the left.
  EXPECT_EQ(h->Grid().ColCount(), 4);
  EXPECT_EQ(h->Grid().Cell(h->ColumnOfKind(4), 0), "Interval Diff. Long Average [ns]");
  EXPECT_EQ(h->Grid().Cell(h->ColumnOfKind(2), 2), counter->GetHmvStore()->GetValueText(1, 2));
  QCoreApplication::processEvents();
  test::SaveShot(h->grab().toImage(), "hmv_two_kinds.png");
  h->close();
  // As in the test before, the view is deleted before the sessions and the list it depends on.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  copy.reset();
  counter.reset();
  FreeSyncList();
}

}  // namespace
}  // namespace qmx
