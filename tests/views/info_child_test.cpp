// The info window of a session: what it shows of the session and the device,
// the commands its controls run, and the choices it refuses.
#include "views/info_child.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "base/debug_conf.h"
#include "base/logger.h"
#include "base/settings_store.h"
#include "base/sync_list.h"
#include "qt_test_app.h"
#include "sessions/zt_session.h"
#include "shots.h"
#include "temp_dir.h"
#include "widgets/colors.h"
#include "widgets/screens.h"
#include "window_checks.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// One command as the window asked for it. The defaulted comparison lets a test match a whole
// sequence of calls, values and order included, with a single EXPECT_EQ.
struct TCall {
  int32_t Session;
  TInfoCommand Command;
  int32_t Value;
  bool operator==(const TCall&) const = default;
};

// Runs every command but the raw-data modes (which have no menu entry).
class TRecordingCommands : public TInfoCommands {
 public:
  // Stands in for the main program. A refused mode returns before the push, so it leaves no trace
  // in Calls. ShowPanel flips the panel whose id is in value straight on the window, so a click on
  // the show button has its visible effect within the test.
  bool RunInfoCommand(int32_t session, TInfoCommand command, int32_t value) override {
    if (command == TInfoCommand::Mode && value >= 6) return false;
    if (command == TInfoCommand::ShowPanel && Window != nullptr) {
      Window->ShowPanel(value, !Window->PanelVisible(value));
    }
    Calls.push_back({session, command, value});
    return true;
  }
  std::vector<TCall> Calls;
  // Not owned. Null leaves ShowPanel as a mere record; a test that sets it must clear it before
  // the window goes, since the recorder outlives windows local to the test.
  TInfoChild* Window = nullptr;
};

class InfoChildTest : public ::testing::Test {
 protected:
  // The application object comes first because widgets can't be made without it. The category is
  // switched on before ReadCategories so that the refusals the tests look for reach debug.txt.
  // Session index 1 gives the letter B in captions and the 1 in the object name, the log lines and
  // the recorded calls.
  void SetUp() override {
    test::TestApp();
    CreateSyncList();
    auto conf = std::make_unique<TDebugConf>((dir_ / "QMX_DebugConf.ini").string());
    conf->SetBool(DebugCategoryKey(dcInfoChild), true);
    conf->ReadCategories();
    logId_ = NewLogger();
    LogSetFileName(logId_, (dir_ / "debug.txt").string());
    conf->SetLoggerId(logId_);
    DebugConf = std::move(conf);
    session_ = std::make_unique<TZTSessionItem>(-1, 1, nullptr, nullptr);
    session_->FriendlyName = "Maser";
    session_->Color = 0x80FF80;
  }
  // Runs before the members are destroyed, so the log is turned away from debug.txt while the
  // temporary directory still exists. The session goes before the sync list, the reverse of SetUp.
  void TearDown() override {
    DebugConf.reset();
    LogSetFileName(logId_, "");
    session_.reset();
    FreeSyncList();
  }
  std::string DebugText() const {
    LogFlush();  // what the loggers were handed is written
    std::ifstream in(dir_ / "debug.txt");
    std::stringstream t;
    t << in.rdbuf();
    return t.str();
  }
  static bool IsRed(QLabel* l) { return l->palette().color(QPalette::WindowText) == ToQColor(clRed); }

  test::TTempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it: members are built in the order of
  // declaration.
  fs::path dir_ = tmp_.Dir();
  int32_t logId_ = -1;
  std::unique_ptr<TZTSessionItem> session_;
  TRecordingCommands commands_;
};

TEST_F(InfoChildTest, ModeAndIntervalFollowTheDeviceAndRunTheSessionsCommands) {
  // Shifts the combo against the device's numbering: item n stands for interval index n + 2. The
  // 12 items therefore cover the indices 2 to 13.
  session_->IntervalIndexMin = 2;
  TInfoChild info(session_.get(), &commands_);
  EXPECT_EQ(info.windowTitle(), "Info[B: Maser]");
  EXPECT_EQ(info.objectName(), "InfoChild_1");
  ASSERT_EQ(info.ComboRate()->count(), 12);
  EXPECT_EQ(info.ComboRate()->itemText(0), "  5ms");
  EXPECT_EQ(info.ComboRate()->itemText(11), "  20s");

  // The device's state changes the controls without running a command.
  info.SetMode(3);
  // Index 4 less the minimum of 2 is item 2.
  info.SetRateIndex(4);
  EXPECT_EQ(info.ComboMode()->currentIndex(), 3);
  EXPECT_EQ(info.ComboRate()->currentIndex(), 2);
  EXPECT_TRUE(commands_.Calls.empty());

  // The user's choices: a command each, the title turns red until the device answers.
  emit info.ComboRate()->activated(0);
  emit info.ComboMode()->activated(2);
  // The activated signal is what a combo sends for a user's choice, while setCurrentIndex from
  // code does not send it. Rate item 0 goes out as interval index 0 + 2 = 2; a mode goes out as
  // its item number.
  const std::vector<TCall> expected = {{1, TInfoCommand::Rate, 2}, {1, TInfoCommand::Mode, 2}};
  EXPECT_EQ(commands_.Calls, expected);
  EXPECT_TRUE(IsRed(info.PanelTitle(kInfoPanelRate)));
  EXPECT_TRUE(IsRed(info.PanelTitle(kInfoPanelMode)));
  // Answers the mode only, so the rate title has to stay red: each panel waits for its own answer.
  info.SetMode(2);
  EXPECT_FALSE(IsRed(info.PanelTitle(kInfoPanelMode)));
  EXPECT_TRUE(IsRed(info.PanelTitle(kInfoPanelRate)));

  // Choices without a command, and states outside the tables: the combo
  // shows the last device state again, and the refusal is logged.
  struct Case {
    QComboBox* combo;
    int item;
    int shown;
  };
  // Modes 6, 7 and 9 would be refused by the recorder. Rate item 12 means index 14, one past the
  // last, and item -3 means index -1. The item shown afterwards is 2 for both combos: mode 2 was
  // the last one reported, and the last rate index was 4, as the earlier rate choice was never
  // answered.
  for (const Case c : {Case{info.ComboMode(), 6, 2}, Case{info.ComboMode(), 7, 2}, Case{info.ComboMode(), 9, 2},
                       Case{info.ComboRate(), 12, 2}, Case{info.ComboRate(), -3, 2}}) {
    SCOPED_TRACE(c.item);
    commands_.Calls.clear();
    // A real combo already displays the user's choice when the handler runs, so the item is set
    // first; without this the check below couldn't tell a restored combo from an untouched one.
    // Items beyond the list can't be displayed and skip the step.
    if (c.item >= 0 && c.item < c.combo->count()) c.combo->setCurrentIndex(c.item);
    if (c.combo == info.ComboMode()) info.ChooseMode(c.item);
    else info.ChooseRate(c.item);
    EXPECT_TRUE(commands_.Calls.empty());
    EXPECT_EQ(c.combo->currentIndex(), c.shown);
  }
  // These arrive as device states, not choices. With the minimum of 2, rate index 1 would be item
  // -1 and index 14 item 12, both off the list, so the combos keep what they had.
  info.SetMode(200);
  info.SetRateIndex(1);  // below the counter's range
  info.SetRateIndex(14);
  EXPECT_EQ(info.ComboMode()->currentIndex(), 2);
  EXPECT_EQ(info.ComboRate()->currentIndex(), 2);
  // Read only after all the refusals, since the log is one file for the whole test. The message
  // for a rate choice names the interval index, not the item: item 12 is logged as 14.
  const std::string log = DebugText();
  EXPECT_NE(log.find("TInfoChild[1].ComboModeChange: no command for mode 6"), std::string::npos) << log;
  EXPECT_NE(log.find("TInfoChild[1].ComboRateChange: no command for interval 14"), std::string::npos);
  EXPECT_NE(log.find("TInfoChild[1].SetRateIndex: index 1 outside 2..13"), std::string::npos);
}

TEST_F(InfoChildTest, ScramblerAndButtons) {
  TInfoChild info(session_.get(), &commands_);
  // Index 3 marks the scrambler as in use: the title says so and the choice is locked.
  info.SetScramblerIndex(3);
  EXPECT_EQ(info.PanelTitle(kInfoPanelScrambler)->text(), "Scrambler (in use)");
  EXPECT_FALSE(info.ScramblerButton(14)->isEnabled());
  // Index 1 selects the button known as 14, so buttons are addressed by their value and not by the
  // index the device reports. This call also has to enable them again, because click() does
  // nothing on a disabled button.
  info.SetScramblerIndex(1);
  EXPECT_EQ(info.PanelTitle(kInfoPanelScrambler)->text(), "Scrambler");
  EXPECT_TRUE(info.ScramblerButton(14)->isChecked());
  EXPECT_TRUE(commands_.Calls.empty());
  info.ScramblerButton(15)->click();
  info.AllanButton(1)->click();
  info.AllanButton(2)->click();
  info.ReCenterButton()->click();
  info.SyncEnableBox()->click();  // checked: runs the command
  info.SyncEnableBox()->click();  // unchecked: only logged
  // One entry per click except the last, as clearing the sync box sends nothing. The scrambler
  // passes its button value, the sync box passes 1, and the plain buttons pass 0.
  const std::vector<TCall> expected = {{1, TInfoCommand::Scrambler, 15},   {1, TInfoCommand::AllanRestart, 0},
                                       {1, TInfoCommand::AllanClearPersist, 0}, {1, TInfoCommand::ReCenter, 0},
                                       {1, TInfoCommand::SyncEnable, 1}};
  EXPECT_EQ(commands_.Calls, expected);
  EXPECT_TRUE(IsRed(info.PanelTitle(kInfoPanelScrambler)));
  EXPECT_EQ(info.ReCenterButton()->text(), "Diff Reset");
  // Without commands nothing runs and the device's choice is shown again.
  info.SetCommands(nullptr);
  // Gives the window a device choice that differs from the button clicked next, so falling back to
  // it can be seen.
  info.SetScramblerIndex(0);
  info.ScramblerButton(14)->click();
  EXPECT_TRUE(info.ScramblerButton(0)->isChecked());
}

TEST_F(InfoChildTest, LogCheckBoxesInTwoColumns) {
  TInfoChild info(session_.get(), &commands_);
  EXPECT_FALSE(info.NoLogsLabel()->isHidden());
  // While no check boxes have been built the panel is sized around the label, ending 11 pixels
  // below it.
  EXPECT_EQ(info.Panel(kInfoPanelLogging)->height(), info.NoLogsLabel()->y() + info.NoLogsLabel()->height() + 11);
  const int before = info.height();
  // Each entry is one log slot: a value makes a box with that check state, nullopt makes none.
  // Names keep the slot's place, so the gap at the second slot gives Log 1, Log 3 and Log 4.
  info.BuildLogCheckBoxes({true, std::nullopt, false, true});
  EXPECT_TRUE(info.NoLogsLabel()->isHidden());
  const auto boxes = info.LogBoxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0]->text(), "Log 1");
  EXPECT_EQ(boxes[1]->text(), "Log 3");
  EXPECT_EQ(boxes[2]->text(), "Log 4");
  EXPECT_TRUE(boxes[0]->isChecked());
  EXPECT_FALSE(boxes[1]->isChecked());
  EXPECT_EQ(boxes[0]->y(), boxes[1]->y());  // two in the first row
  EXPECT_GT(boxes[2]->y(), boxes[0]->y());  // one in the second
  EXPECT_GT(info.height(), before);
  boxes[1]->click();
  ASSERT_EQ(commands_.Calls.size(), 1u);
  // The command carries the slot counted from 0, not the position among the boxes: the second box
  // is Log 3, which is slot 2.
  EXPECT_EQ(commands_.Calls[0], (TCall{1, TInfoCommand::ToggleLog, 2}));
  // Slots that all are empty: the panel has no height.
  info.BuildLogCheckBoxes({std::nullopt, std::nullopt});
  // An empty result after a build differs from the state before the first one, where the label
  // still filled the panel.
  EXPECT_TRUE(info.LogBoxes().empty());
  EXPECT_EQ(info.Panel(kInfoPanelLogging)->height(), 0);
}

TEST_F(InfoChildTest, SessionKinds) {
  {
    // Each kind gets a window of its own in its own scope, made after the session has been
    // changed, so the checks see what the constructor picked for that kind.
    TInfoChild info(session_.get(), &commands_);
    EXPECT_EQ(info.PanelCount(), 5);
    for (int id : {1, 2, 3, 4, 6}) EXPECT_TRUE(info.PanelVisible(id)) << id;
    EXPECT_FALSE(info.PanelExists(5));
    EXPECT_FALSE(info.ShowButton()->isHidden());
  }
  {
    // The flag counts for the window once it is published, so this must come before the
    // constructor. The block puts it back and publishes again, leaving the next block to test the
    // session type alone.
    ZtState::HMVOnly(*session_) = true;
    session_->PublishSamplerFacts();
    TInfoChild info(session_.get(), &commands_);
    EXPECT_EQ(info.PanelCount(), 1);
    for (int id : {1, 2, 3}) EXPECT_FALSE(info.PanelExists(id)) << id;
    EXPECT_TRUE(info.PanelVisible(kInfoPanelLogging));
    EXPECT_TRUE(info.PanelVisible(kInfoPanelAllan));
    EXPECT_TRUE(info.ShowButton()->isHidden());
    EXPECT_TRUE(info.SyncEnableBox()->isHidden());
    ZtState::HMVOnly(*session_) = false;
    session_->PublishSamplerFacts();
  }
  {
    session_->SessionType = 1;  // as a sensor session
    TInfoChild info(session_.get(), &commands_);
    EXPECT_EQ(info.PanelCount(), 2);
    EXPECT_FALSE(info.PanelExists(kInfoPanelMode));
    EXPECT_FALSE(info.PanelExists(kInfoPanelScrambler));
    EXPECT_TRUE(info.PanelVisible(kInfoPanelRate));
    EXPECT_TRUE(info.StatusLine(1)->parentWidget()->isHidden());
    EXPECT_TRUE(info.ReCenterButton()->isHidden());
    info.UpdateStatus();  // left alone
    // The dashes are the text from construction; for this kind UpdateStatus must not replace them.
    EXPECT_EQ(info.StatusLine(1)->text(), "Sync: -  Lost: -  User: -");
    test::SaveLook(info, "info_sensor.png");
  }
}

TEST_F(InfoChildTest, StatusLines) {
  TInfoChild info(session_.get(), &commands_);
  EXPECT_EQ(info.StatusLine(2)->text(), "QMB: - HMV: - WIO: -");
  {
    // The text is changed and published under the session's state lock, so no other thread can
    // come upon a half-written string while it takes the same lock.
    std::lock_guard lock(session_->StateLock());
    ZtState::LastSecondsText(*session_) = "12:00:07";
    session_->PublishSamplerFacts();
  }
  // The window reads it from the published facts (the report thread
  // publishes them after the report that changed it).
  session_->PublishSamplerFacts();
  // The QMB count lives in its own store and the WIO count in the session; publishing brings both
  // to the window, which shows them at the next UpdateStatus. No HMV count is set, so that field
  // keeps its dash.
  session_->GetQmbStore()->BaseSetChannelCount(4);
  ZtState::WIOCardCount(*session_) = 2;
  session_->PublishSamplerFacts();
  info.UpdateStatus();
  EXPECT_EQ(info.StatusLine(1)->text(), "Sync: 12:00:07  Lost: 0  User: -");
  EXPECT_EQ(info.StatusLine(2)->text(), "QMB: 4   HMV: -   WIO: 2");
}

TEST_F(InfoChildTest, PanelsShowAllAndSettings) {
  // A global that ReadSettings uses when the settings hold no place yet, so it is set before the
  // window reads them. The empty settings below bring about just that case.
  InfoChildOrigin = QPoint(900, 50);
  TAppSettings settings;
  {
    TInfoChild info(session_.get(), &commands_);
    commands_.Window = &info;
    // Makes the placement independent of the display the test runs on.
    info.SetScreens(std::make_shared<TFixedScreen>(QRect(0, 0, 1920, 1080)));
    info.ReadSettings(settings, "Info_1_");
    // The first column's top, right-aligned with the origin, whatever the session.
    EXPECT_EQ(info.x(), 900 - info.width());
    EXPECT_EQ(info.y(), 50);
    EXPECT_EQ(info.ShowButton()->text(), "Show less");
    info.ShowPanel(kInfoPanelScrambler, false);
    EXPECT_EQ(info.ShowButton()->text(), "Show all");
    const int small = info.height();
    info.ShowButton()->click();  // shows the hidden panel through its command
    EXPECT_TRUE(info.PanelVisible(kInfoPanelScrambler));
    EXPECT_GT(info.height(), small);
    EXPECT_EQ(info.ShowButton()->text(), "Show less");
    info.ShowButton()->click();  // hides the three panels that have entries
    for (int id : {3, 4, 6}) EXPECT_FALSE(info.PanelVisible(id)) << id;
    EXPECT_TRUE(info.PanelVisible(kInfoPanelMode));
    EXPECT_EQ(info.ShowButton()->text(), "Show all");
    // Leaves a mixed state to be stored: logging shown, scrambler and Allan hidden, and a place
    // other than the default. The second window below must come back with exactly this.
    info.ShowPanel(kInfoPanelLogging, true);
    info.move(300, 40);
    test::SaveLook(info, "info_hidden_panels.png");
    info.SaveSettings(settings, "Info_1_");
    // The window ends with this block while the recorder lives on, so the pointer is dropped here.
    commands_.Window = nullptr;
    // A close request of the user leaves the window open.
    info.show();
    QApplication::processEvents();
    // The native window exists only once the widget has been shown, and the close event below is
    // sent to it rather than to the widget.
    ASSERT_NE(info.windowHandle(), nullptr);
    // As the window system delivers it: a spontaneous close event.
    QCloseEvent request;
    QApplication::sendEvent(info.windowHandle(), &request);
    EXPECT_FALSE(request.isAccepted());
    EXPECT_TRUE(info.isVisible());
    // The application's own close (as quit sends it) passes.
    EXPECT_TRUE(info.close());
    EXPECT_FALSE(info.isVisible());
  }
  EXPECT_EQ(settings.GetInteger("Info_1_Left", 0), 300);
  // The defaults passed here are true, so reading false proves that the keys were written.
  EXPECT_FALSE(settings.GetBool("Info_1_Panel_3", true));
  EXPECT_FALSE(settings.GetBool("Info_1_Panel_5", true));  // no such panel
  // Starts without commands, so what it shows can only come from the stored settings and its own
  // handling.
  TInfoChild again(session_.get(), nullptr);
  again.ReadSettings(settings, "Info_1_");
  EXPECT_EQ(again.pos(), QPoint(300, 40));
  EXPECT_FALSE(again.PanelVisible(kInfoPanelScrambler));
  EXPECT_TRUE(again.PanelVisible(kInfoPanelLogging));
  EXPECT_FALSE(again.PanelVisible(kInfoPanelAllan));
  // Without commands, "Show all" shows the panels itself.
  again.ShowAllClicked();
  EXPECT_TRUE(again.PanelVisible(kInfoPanelAllan));
}

// The info windows of many sources opened one by one, as real windows on a
// fixed screen below a main bar: none on another's spot, every title in
// sight, and at 1024x768 with 8 and 1920x1080 with 26 none more than half
// covered by those opened after it.
TEST_F(InfoChildTest, InfoWindowsOfManySourcesStayInSight) {
  // HalfInSight turns on the check of the covered area. It is off where 26 windows share the
  // smaller screens; the other checks hold for every row.
  struct TCase {
    QRect Area;
    int Count;
    bool HalfInSight;
  };
  const TCase cases[] = {{QRect(0, 0, 1024, 768), 8, true},
                         {QRect(0, 0, 1920, 1080), 26, true},
                         {QRect(0, 0, 1366, 768), 8, true},
                         {QRect(0, 0, 1366, 768), 26, false},
                         {QRect(0, 0, 1024, 768), 26, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Area.width()) + "x" + std::to_string(c.Area.height()) + " with " +
                 std::to_string(c.Count));
    QMainWindow bar;
    // Sets the inner geometry, leaving a pixel at the left and a title bar's height above for the
    // frame. At 1024 pixels the bar is 1022 wide, at 1920 it stops at 1220.
    bar.setGeometry(c.Area.left() + 1, c.Area.top() + TitleBarHeight(bar), std::min(1220, c.Area.width() - 2), 26);
    bar.show();
    const QRect barBounds = OuterBounds(bar);
    InfoChildOrigin = QPoint(std::min(barBounds.right() - 1, c.Area.right() - 1),
                             barBounds.bottom() + 1 + 30 + 22 + 1 + TitleBarHeight(bar));
    TAppSettings settings;
    // Declared before the windows so that it is destroyed after them: a window keeps working with
    // a plain pointer to its session.
    std::vector<std::unique_ptr<TZTSessionItem>> sessions;
    std::vector<std::unique_ptr<TInfoChild>> windows;
    std::vector<QRect> at;
    // Earlier windows stay open while the next one is placed, as the places depend on what is
    // already there. The index in at is thus the opening order, which the checks below rely on.
    for (int i = 0; i < c.Count; ++i) {
      sessions.push_back(std::make_unique<TZTSessionItem>(-1, i, nullptr, nullptr));
      windows.push_back(std::make_unique<TInfoChild>(sessions.back().get(), nullptr));
      TInfoChild& info = *windows.back();
      info.SetScreens(std::make_shared<TFixedScreen>(c.Area));
      info.ReadSettings(settings, fmt::format("Info_{}_", i + 1));
      info.show();
      at.push_back(OuterBounds(info));
    }
    for (size_t i = 0; i < at.size(); ++i) {
      const std::string name = windows[i]->windowTitle().toStdString() + " at " + test::RectText(at[i]);
      EXPECT_TRUE(c.Area.contains(at[i])) << name;
      EXPECT_FALSE(at[i].intersects(barBounds)) << name << " covers the bar";
      const QRect title(at[i].topLeft(), QSize(at[i].width(), TitleBarHeight(*windows[i])));
      long long covered = 0;
      for (size_t j = 0; j < at.size(); ++j) {
        if (j == i) continue;
        // Stands before the skip below, so a shared corner is looked for in both directions, while
        // covering is counted only for windows opened later.
        EXPECT_NE(at[i].topLeft(), at[j].topLeft()) << name << " and " << windows[j]->windowTitle().toStdString();
        if (j < i) continue;
        EXPECT_FALSE(title.intersects(at[j])) << windows[j]->windowTitle().toStdString() << " covers the title of "
                                              << name;
        const QRect o = at[i].intersected(at[j]);
        // Overlaps are added up one by one, so a spot under two later windows counts twice. The
        // sum can exceed the area truly hidden but never fall short of it, which makes the limit
        // stricter.
        if (!o.isEmpty()) covered += static_cast<long long>(o.width()) * o.height();
      }
      if (c.HalfInSight) {
        std::string all;
        for (const QRect& r : at) all += " " + test::RectText(r);
        // Doubling the covered area instead of halving the window's avoids rounding, and the wide
        // type keeps the products from overflowing.
        EXPECT_LE(2 * covered, static_cast<long long>(at[i].width()) * at[i].height()) << name << " among" << all;
      }
    }
    // The places are stored and come back.
    for (size_t i = 0; i < windows.size(); ++i) windows[i]->SaveSettings(settings, fmt::format("Info_{}_", i + 1));
    for (size_t i = 0; i < windows.size(); ++i) {
      // Made while the first windows are still open, so a stored place must win even though
      // another window already stands there.
      TInfoChild again(sessions[i].get(), nullptr);
      again.ReadSettings(settings, fmt::format("Info_{}_", i + 1));
      EXPECT_EQ(again.geometry().topLeft(), windows[i]->geometry().topLeft()) << i;
    }
  }
}

TEST_F(InfoChildTest, MenuItemFollowsTheCaptionAndIsFreedWithTheWindow) {
  // The action has no parent, so nothing but the window it is handed to can free it. QPointer
  // turns null at that moment, which is how the last check sees it without touching freed memory.
  QPointer<QAction> item = new QAction;
  {
    TInfoChild info(session_.get(), &commands_);
    info.SetMenuItem(item);
    EXPECT_EQ(item->text(), "Info[B: Maser]");
    // With no friendly name the caption falls back to the letter alone. The change shows only
    // after UpdateSession, which also passes it on to the menu item.
    session_->FriendlyName.clear();
    info.UpdateSession();
    EXPECT_EQ(item->text(), "Info[B]");
    // From here to SaveLook the window is filled with values for the picture; nothing about them
    // is checked.
    info.SetMode(0);
    info.SetRateIndex(9);
    info.SetScramblerIndex(2);
    info.BuildLogCheckBoxes({true, true, false});
    {
      std::lock_guard lock(session_->StateLock());
      ZtState::LastSecondsText(*session_) = "1765700000";
      session_->PublishSamplerFacts();
    }
    session_->GetQmbStore()->BaseSetChannelCount(24);
    session_->GetHmvStore()->BaseSetChannelCount(12);
    ZtState::WIOCardCount(*session_) = 4;
    session_->PublishSamplerFacts();
    info.UpdateStatus();
    test::SaveLook(info, "info_counter.png");
  }
  EXPECT_TRUE(item.isNull());
}


TEST_F(InfoChildTest, ATitleBarWithoutMinimiseAndMaximiseButtons) {
  TInfoChild info(session_.get(), &commands_);
  const Qt::WindowFlags flags = info.windowFlags();
  // windowType() masks out the hint bits, so the type can be compared alone and the hints are
  // tested one at a time.
  EXPECT_EQ(info.windowType(), Qt::Tool);
  EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));  // only the hints asked for
  EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
  EXPECT_FALSE(flags.testFlag(Qt::FramelessWindowHint));
  for (Qt::WindowType button : {Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint,
                                Qt::WindowCloseButtonHint, Qt::WindowSystemMenuHint})
    EXPECT_FALSE(flags.testFlag(button)) << std::hex << int(button);
  // Window managers draw no minimise/maximise buttons on a toolbar window;
  // the type must stay on the native window once it is shown.
  info.show();
  QApplication::processEvents();
  ASSERT_NE(info.windowHandle(), nullptr);
  EXPECT_TRUE(info.testAttribute(Qt::WA_X11NetWmWindowTypeToolBar));
  // Asked of the native window as well, since that one, not the widget, is what the window manager
  // deals with.
  EXPECT_TRUE(info.windowHandle()->flags().testFlag(Qt::WindowTitleHint));
  EXPECT_FALSE(info.windowHandle()->flags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  // A fixed size: nothing to maximise.
  EXPECT_EQ(info.minimumSize(), info.maximumSize());
  EXPECT_EQ(info.size(), info.minimumSize());
}

}  // namespace
}  // namespace qmx
