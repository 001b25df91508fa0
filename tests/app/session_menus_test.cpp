// The per-session menus and commands of the main bar: the menu layout per
// session kind, mode and count; the command bytes of every action; the
// simulator's answers to them (a std::thread report thread runs).
#include "session_menus_fixture.h"

#include <iterator>

namespace qmx {
namespace {

TEST_F(SessionMenusTest, OneCounterStandsDirectlyInTheMenus) {
  Start(1);
  EXPECT_EQ(Layout(form_->ActionMenu()), kCounterAction);
  EXPECT_EQ(Settled(Layout(form_->SourceMenu())), Settled(kCounterSource + "|-|&New Source..."));
  QMenu* info = actions_->Menus().ShowInfoMenu();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->parent(), form_->LoggingMenu());
  EXPECT_EQ(Layout(info), "Source A: Bench");
  EXPECT_TRUE(info->actions()[0]->isChecked());
  // Session 0 uses the main actions and their images.
  EXPECT_EQ(form_->ActionMenu()->actions()[0], form_->Action("ActionSyncEnable"));
  EXPECT_FALSE(form_->ActionMenu()->actions()[0]->icon().isNull());
  SaveMenu(form_->SourceMenu(), "qmx_menu_source_one.png");
  SaveMenu(form_->ActionMenu(), "qmx_menu_action_one.png");
}

TEST_F(SessionMenusTest, SecondCounterTurnsTheMenusIntoSubmenus) {
  Start(1);
  nextName_ = "";
  shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  ASSERT_NE(shell_->Session(1), nullptr);
  const std::string sub = std::string(kCounterAction);
  EXPECT_EQ(Layout(form_->ActionMenu()), "Source Bench{" + sub + "}|Source B{" + sub + "}");
  EXPECT_EQ(Settled(Layout(form_->SourceMenu())), Settled("Source Bench{" + kCounterSource + "|Remove Source}|Source B{" +
                                                             kCounterSource + "|Remove Source}|-|&New Source..."));
  EXPECT_EQ(Layout(actions_->Menus().ShowInfoMenu()), "Source A: Bench|Source B");
  // Clones of session 1: names, tags and radio groups of their own.
  TQmxAction* freq = actions_->Menus().CloneSessionAction("ModeFrequency", 1);
  ASSERT_NE(freq, nullptr);
  EXPECT_EQ(freq->objectName(), QStringLiteral("ModeFrequency_1"));
  EXPECT_EQ(freq->Tag, 256 + 2);
  EXPECT_EQ(freq->GroupIndex, 256 + 2);
  EXPECT_NE(freq->actionGroup(), form_->Action("ModeFrequency")->actionGroup());
  TQmxAction* autoScr = actions_->Menus().CloneSessionAction("ScramblerAuto", 1);
  EXPECT_EQ(autoScr->Tag, 270);
  QMenu* source1 = Submenu(form_->SourceMenu(), QStringLiteral("cmdSource_1"));
  ASSERT_NE(source1, nullptr);
  EXPECT_EQ(test::MenuEntry(source1, QStringLiteral("ModeFrequency_1")), freq);
  SaveMenu(form_->SourceMenu(), "qmx_menu_source_two.png");
  SaveMenu(source1, "qmx_menu_source_b.png");
  SaveMenu(Submenu(source1, QStringLiteral("cmdSourceMode_1")), "qmx_menu_mode_b.png");

  // Removing session 1 leaves session 0 in its submenus; session 1's clones go.
  QPointer<TQmxAction> gone = freq;
  shell_->SourceRemove(1);
  form_->Tick();
  Flush();
  EXPECT_EQ(shell_->Session(1), nullptr);
  EXPECT_TRUE(gone.isNull());
  EXPECT_EQ(Layout(form_->ActionMenu()), "Source Bench{" + sub + "}");
  EXPECT_EQ(Settled(Layout(form_->SourceMenu())), Settled("Source Bench{" + kCounterSource + "|Remove Source}|-|&New Source..."));
  EXPECT_EQ(Layout(actions_->Menus().ShowInfoMenu()), "Source A: Bench");
  // A new session 1 gets fresh clones; the submenus stay ordered by index.
  shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  EXPECT_EQ(Layout(form_->ActionMenu()), "Source Bench{" + sub + "}|Source B{" + sub + "}");
  EXPECT_NE(actions_->Menus().CloneSessionAction("ModeFrequency", 1), nullptr);
}

TEST_F(SessionMenusTest, RemovingTheOnlySessionEmptiesTheMenus) {
  Start(1);
  shell_->SourceRemove(0);
  form_->Tick();
  Flush();
  EXPECT_EQ(Layout(form_->ActionMenu()), "");
  EXPECT_EQ(Layout(form_->SourceMenu()), "-|&New Source...");
  EXPECT_EQ(Layout(actions_->Menus().ShowInfoMenu()), "");
  // The main actions survive for the next session 0.
  ASSERT_NE(form_->Action("ModePhase"), nullptr);
  shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  EXPECT_EQ(Layout(form_->ActionMenu()), kCounterAction);
}

TEST_F(SessionMenusTest, HmvOnlyAndQmbOnlyCountersLoseTheirOtherPart) {
  Start(1);
  auto z = shell_->ZTSession(0);
  // The simulator's first reports make the session QMB-only from the report
  // thread: they are awaited, so that they cannot undo the parts set here.
  ASSERT_TRUE(WaitUntil([&] { return z->IsQmbOnly(); }));
  {
    // As the report thread would.
    test::TAsWorker worker;
    ZtState::QMBOnly(*z) = false;
    ZtState::HMVOnly(*z) = true;
    z->PublishSamplerFacts();
  }
  shell_->SessionPartsChanged(0, swHMVOnly);
  EXPECT_EQ(Layout(form_->ActionMenu()), "Clear Buffer|Version");
  EXPECT_EQ(Layout(form_->SourceMenu()),
            "Run Local Server...|-|Channel Colors/Names...|HMV Calibration...|-|&Change Source...|Re-Open Source|-|"
            "&New Source...");
  EXPECT_EQ(Layout(actions_->Menus().ShowInfoMenu()), "");

  // A QMB-only counter as session 1 (nested): only "HMV Calibration" goes.
  shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  auto z1 = shell_->ZTSession(1);
  ASSERT_TRUE(WaitUntil([&] { return z1->IsQmbOnly(); }));
  {
    test::TAsWorker worker;  // as the report thread would
    ZtState::QMBOnly(*z1) = true;
    z1->PublishSamplerFacts();
  }
  shell_->SessionPartsChanged(1, swQMBOnly);
  QMenu* source1 = Submenu(form_->SourceMenu(), QStringLiteral("cmdSource_1"));
  ASSERT_NE(source1, nullptr);
  std::string expected = kCounterSource;
  expected.replace(expected.find("HMV Calibration...|"), std::string("HMV Calibration...|").size(), "");
  EXPECT_EQ(Layout(source1), expected + "|Remove Source");
  // The HMV-only session 0 keeps its restricted entries in its submenu.
  QMenu* source0 = Submenu(form_->SourceMenu(), QStringLiteral("cmdSource_0"));
  ASSERT_NE(source0, nullptr);
  EXPECT_EQ(Layout(source0),
            "Run Local Server...|-|Channel Colors/Names...|HMV Calibration...|-|&Change Source...|Re-Open Source|"
            "Remove Source");
}

TEST_F(SessionMenusTest, SensorSessionAloneHasNoActionEntries) {
  Make();
  auto sensor = std::make_shared<TSensorSessionItem>(-1, 0, nullptr, nullptr);
  SessionRegistry().SetSession(0, sensor);
  actions_->Menus().MenuAddNewSession(0);
  EXPECT_EQ(Layout(form_->ActionMenu()), "");
  EXPECT_EQ(Layout(form_->SourceMenu()),
            "&Interval{100ms|200ms|500ms|1s|2s|5s|10s|20s}|-|Channel Colors/Names...|Sensor Warnings...|-|"
            "&Change Source...|Re-Open Source|-|&New Source...");
  EXPECT_EQ(Layout(actions_->Menus().ShowInfoMenu()), "Source A");
  // Re-center on a sensor session sends nothing.
  form_->Action("ActionReCenter")->Execute();
  // A counter as session 1: the Action menu gets its entries directly.
  auto z = Recording(1);
  actions_->Menus().MenuAddNewSession(1);
  EXPECT_EQ(Layout(form_->ActionMenu()), kCounterAction);
  EXPECT_EQ(form_->ActionMenu()->actions()[0]->objectName(), QStringLiteral("ActionSyncEnable_1"));
  actions_->Menus().MenuDeleteSession(1);
  actions_->Menus().MenuDeleteSession(0);
  Flush();
  EXPECT_EQ(Layout(form_->ActionMenu()), "");
  EXPECT_EQ(Layout(form_->SourceMenu()), "-|&New Source...");
}

// Each action's command bytes and description, through the menus of two
// sessions (session 1 runs the clones).
TEST_F(SessionMenusTest, CommandBytesOfEveryAction) {
  Make();
  auto s0 = Recording(0);
  auto s1 = Recording(1);
  actions_->Menus().MenuAddNewSession(0);
  actions_->Menus().MenuAddNewSession(1);
  struct TCase {
    const char* Action;
    std::string Bytes;
  };
  const TCase cases[] = {
      {"ModePhase", "@"},         {"ModePhaseAvg", "A"},   {"ModeFrequency", "B"},     {"ModeFrequAvg", "C"},
      {"ModePhaseDiff", "D"},     {"ModePhaseDiffAvg", "E"}, {"Rate1ms", " "},          {"Rate100ms", "&"},
      {"Rate1s", ")"},            {"Rate20s", "-"},        {"ScramblerOff", "P"},      {"ScramblerAuto", "^"},
      {"ScramblerTrim", "_"},     {"ActionClearTransmit", "\x80"}, {"ActionGetVersion", "\x01"},
      {"ActionReCenter", "\n"},   {"ActionSyncEnable", "\x0F"},
  };
  for (int32_t n : {0, 1}) {
    TRecordingSession& s = n == 0 ? *s0 : *s1;
    (n == 0 ? *s1 : *s0).Sent.clear();
    for (const TCase& c : cases) {
      s.Sent.clear();
      TQmxAction* a = actions_->Menus().CloneSessionAction(c.Action, n);
      ASSERT_NE(a, nullptr) << c.Action;
      a->trigger();
      ASSERT_EQ(s.Applied().size(), 1u) << c.Action << " session " << n;
      EXPECT_EQ(s.Applied()[0], c.Bytes) << c.Action << " session " << n;
    }
    // The other session heard nothing of it.
    for (const std::string& x : (n == 0 ? *s1 : *s0).Applied()) ADD_FAILURE() << n << " other got " << StringToHex(x);
    EXPECT_TRUE(ZtState::ReCenterPending(s).load());
    EXPECT_TRUE(actions_->Menus().CloneSessionAction("ActionSyncEnable", n)->isChecked());
    EXPECT_TRUE(actions_->Menus().ReSync(n));
    EXPECT_FALSE(actions_->Menus().CloneSessionAction("ActionSyncEnable", n)->isChecked());
  }
  // Raw-data modes and the other clones with their Tag.
  EXPECT_EQ(actions_->Menus().FindAction(1, 3, "ActionSyncEnable")->objectName(), QStringLiteral("ActionSyncEnable_1"));
  EXPECT_EQ(actions_->Menus().FindAction(1, 2, "ActionSyncEnable"), nullptr);
}

TEST_F(SessionMenusTest, ChannelTransmitCommands) {
  Make();
  auto s = Recording(0);
  struct TCase {
    int32_t N;
    bool Ok;
    std::string Bytes;
  };
  const TCase cases[] = {{0, true, "0"},         {1, true, "1"},          {2, true, "2"},
                         {11, true, ";"},        {12, true, "?\x0C"},     {23, true, "?\x17"},
                         {24, false, ""},        {-1, false, ""},         {255, false, ""}};
  for (const TCase& c : cases) {
    s->Sent.clear();
    EXPECT_EQ(actions_->Commands().DoChannelTransmit(0, c.N), c.Ok) << c.N;
    if (c.Ok) {
      ASSERT_EQ(s->Applied().size(), 1u) << c.N;
      EXPECT_EQ(s->Applied()[0], c.Bytes) << c.N;
    } else {
      EXPECT_TRUE(s->Applied().empty()) << c.N;
    }
  }
  EXPECT_EQ(ChannelTransmitText(0), "Transmit all channels");
  EXPECT_EQ(ChannelTransmitText(1), "Transmit channel 1");
  EXPECT_EQ(ChannelTransmitText(12), "Transmit channels 1..12");
  // "Change Source" offers "all" for a store of 0 or 24 channels.
  EXPECT_EQ(TransmitItemOfChannelCount(0), 0);
  EXPECT_EQ(TransmitItemOfChannelCount(24), 0);
  EXPECT_EQ(TransmitItemOfChannelCount(40), 0);
  EXPECT_EQ(TransmitItemOfChannelCount(4), 4);
}

// The simulator answers: action -> command -> session state after the answer.
TEST_F(SessionMenusTest, SimulatorFollowsTheActions) {
  Start(1);
  auto z = shell_->ZTSession(0);
  ASSERT_TRUE(WaitUntil([&] { return z->Snapshot()->Mode != 255 && z->Snapshot()->IntervalIndex >= 0; }));
  struct TCase {
    const char* Action;
    const char* Message;
    std::function<bool()> Done;
  };
  const TCase cases[] = {
      {"ModeFrequency", "Cmd Mode Frequency", [&] { return z->Snapshot()->Mode == 2; }},
      {"Rate20ms", "Cmd Interval 20ms", [&] { return z->Snapshot()->IntervalIndex == 4; }},
      {"ModePhaseDiff", "Cmd Mode Phase Difference", [&] { return z->Snapshot()->Mode == 4; }},
      {"ScramblerAuto", "Cmd Scrambler Auto", [&] { return z->Snapshot()->Scrambler == 1; }},
      {"ScramblerOff", "Cmd Scrambler Off", [&] { return z->Snapshot()->Scrambler == 0; }},
      {"ModePhase", "Cmd Mode Phase", [&] { return z->Snapshot()->Mode == 0; }},
      {"Rate10ms", "Cmd Interval 10ms", [&] { return z->Snapshot()->IntervalIndex == 3; }},
      {"ActionGetVersion", "Cmd Version", [] { return true; }},
      {"ActionClearTransmit", "Cmd Clear Buffer", [] { return true; }},
  };
  for (const TCase& c : cases) {
    form_->Action(c.Action)->trigger();
    EXPECT_TRUE(WaitUntil(c.Done)) << c.Action;
    EXPECT_TRUE(WaitUntil([&] { return HasMessage(c.Message); })) << c.Message;
  }
  // The radio entries follow the device's header.
  EXPECT_TRUE(WaitUntil([&] { return form_->Action("ModePhase")->isChecked(); }));
  EXPECT_TRUE(WaitUntil([&] { return form_->Action("Rate10ms")->isChecked(); }));
  EXPECT_TRUE(WaitUntil([&] { return form_->Action("ScramblerOff")->isChecked(); }));
  // Sync Enable is checked until the counter re-synchronised.
  form_->Action("ActionSyncEnable")->trigger();
  // Told once the command worker sent it.
  EXPECT_TRUE(WaitUntil([&] { return HasMessage("Cmd Sync Enable"); }));
  EXPECT_TRUE(WaitUntil([&] { return !form_->Action("ActionSyncEnable")->isChecked(); }));
}

// The info window runs the session's actions on the simulator and shows the
// state the device answers, as the menu does.
TEST_F(SessionMenusTest, InfoWindowMirrorsTheSimulatorSession) {
  Start(1);
  auto z = shell_->ZTSession(0);
  TInfoChild* info = shell_->InfoWindow(0);
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return z->Snapshot()->Mode != 255 && z->Snapshot()->IntervalIndex >= 0; }));
  info->ChooseMode(2);
  EXPECT_TRUE(WaitUntil([&] { return HasMessage("Cmd Mode Frequency"); }));
  EXPECT_TRUE(WaitUntil([&] { return z->Snapshot()->Mode == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return info->ComboMode()->currentIndex() == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return form_->Action("ModeFrequency")->isChecked(); }));
  info->ChooseRate(4 - info->RateOffset());
  EXPECT_TRUE(WaitUntil([&] { return z->Snapshot()->IntervalIndex == 4; }));
  EXPECT_TRUE(WaitUntil([&] { return info->ComboRate()->currentIndex() == 4 - info->RateOffset(); }));
  EXPECT_TRUE(form_->Action("Rate20ms")->isChecked());
  // The menu's choice shows in the info window too.
  form_->Action("ModePhase")->trigger();
  EXPECT_TRUE(WaitUntil([&] { return info->ComboMode()->currentIndex() == 0; }));
  // A choice outside the actions is refused and the combo shows the device again.
  info->ChooseRate(20);
  EXPECT_EQ(info->ComboRate()->currentIndex(), 4 - info->RateOffset());
  info->adjustSize();
  test::SaveShot(info->grab().toImage(), "qmx_info_window_demo.png");
}

// The simulator refuses the raw-data modes: the info window shows the mode
// the counter keeps again, with its title no longer red, and nothing of the
// choice is stored.
TEST_F(SessionMenusTest, RefusedRawDataChoiceShowsTheDevicesModeAgain) {
  Start(1);
  auto z = shell_->ZTSession(0);
  TInfoChild* info = shell_->InfoWindow(0);
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return z->Snapshot()->Mode != 255 && info->ComboMode()->currentIndex() >= 0; }));
  const int kept = z->Snapshot()->Mode;
  ASSERT_LT(kept, 6);
  const QColor normal = info->PanelTitle(kInfoPanelMode)->palette().color(QPalette::WindowText);
  struct TCase {
    int Item;
    const char* Caption;
  };
  for (const TCase c : {TCase{6, "Raw Data"}, TCase{7, "Raw Data Avg."}}) {
    SCOPED_TRACE(c.Caption);
    const size_t before = form_->Messages().Snapshot().size();
    // As a user picks it: the list shows the choice, then the window acts.
    info->ComboMode()->setCurrentIndex(c.Item);
    emit info->ComboMode()->activated(c.Item);
    EXPECT_EQ(info->PanelTitle(kInfoPanelMode)->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_TRUE(WaitUntil([&] { return HasMessage("Ignore unknown command: 46"); }));
    EXPECT_TRUE(WaitUntil([&] {
      return info->ComboMode()->currentIndex() == kept &&
             info->PanelTitle(kInfoPanelMode)->palette().color(QPalette::WindowText) == normal;
    })) << info->ComboMode()->currentText().toStdString();
    EXPECT_EQ(z->Snapshot()->Mode, kept);
    bool told = false;
    const auto messages = form_->Messages().Snapshot();
    for (size_t i = before; i < messages.size(); ++i) told = told || messages[i]->Text == "Cmd Mode " + std::string(c.Caption);
    EXPECT_FALSE(told) << "a refused choice was told as sent";
  }
  {
    test::TAsWorker worker;  // the save of the settings writer, here at once
    form_->SaveSettings(false);
  }
  std::ifstream in(iniPath_);
  const std::string ini((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(ini.find("Session_0_RawAvg=False\n"), std::string::npos) << ini;
  // The counter still takes the modes it knows.
  info->ChooseMode(2);
  EXPECT_TRUE(WaitUntil([&] { return info->ComboMode()->currentIndex() == 2 && z->Snapshot()->Mode == 2; }));
}

// The window reads a counter only through its published snapshot: the
// snapshot follows the simulator's mode, interval and data header as the
// menu changes them, a snapshot once taken never changes, and the info
// window and the views' seam show what the newest one holds.
TEST_F(SessionMenusTest, SnapshotFollowsTheSimulatorsModeIntervalAndHeader) {
  Start(1);
  auto z = shell_->ZTSession(0);
  ASSERT_NE(z, nullptr);
  TInfoChild* info = shell_->InfoWindow(0);
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(WaitUntil([&] {
    const auto s = z->Snapshot();
    return s->Connected && s->HasHeader && s->Mode != 255 && s->IntervalIndex >= 0 && !s->LastSecondsText.empty();
  }));
  const TViewSessionSeam& seam = ViewSessionSeam();
  struct TCase {
    const char* Action;
    uint8_t Mode;
    int32_t IntervalIndex;  // -1: unchanged
    int32_t IntervalMs;
    bool Average;
  };
  const TCase cases[] = {
      {"ModeFrequAvg", 3, -1, 0, true},
      {"Rate20ms", 3, 4, 20, true},
      {"ModePhase", 0, -1, 0, false},
      {"Rate10ms", 0, 3, 10, false},
  };
  for (const TCase& c : cases) {
    const auto before = z->Snapshot();
    const TSessionSnapshot copy = *before;
    form_->Action(c.Action)->trigger();
    EXPECT_TRUE(WaitUntil([&] {
      const auto s = z->Snapshot();
      return s->Mode == c.Mode && s->Header.Mode == c.Mode &&
             (c.IntervalIndex < 0 || (s->IntervalIndex == c.IntervalIndex && s->Header.IntervalMs == c.IntervalMs &&
                                      s->IntervalMs == c.IntervalMs));
    })) << c.Action;
    const auto after = z->Snapshot();
    EXPECT_NE(after, before) << c.Action;
    // The one taken before still holds what it held.
    EXPECT_EQ(before->Mode, copy.Mode) << c.Action;
    EXPECT_EQ(before->IntervalIndex, copy.IntervalIndex) << c.Action;
    EXPECT_EQ(before->Header.Header, copy.Header.Header) << c.Action;
    // The header word the session saw last is the snapshot's header.
    EXPECT_TRUE(after->HasHeader) << c.Action;
    EXPECT_EQ(after->LastHeaderWord, int32_t(after->Header.Header)) << c.Action;
    EXPECT_EQ(after->ModeName, after->Header.GetModeName()) << c.Action;
    // The views' seam answers from the snapshot.
    EXPECT_EQ(seam.IsAverageMode(*z), c.Average) << c.Action;
    EXPECT_EQ(seam.HasPhaseValues(*z), c.Mode == 0) << c.Action;
    EXPECT_TRUE(seam.HasFrequencyValues(*z)) << c.Action;
    EXPECT_EQ(seam.IntervalMs(*z), after->IntervalMs) << c.Action;
    // The info window shows the device's state.
    EXPECT_TRUE(WaitUntil([&] { return info->ComboMode()->currentIndex() == c.Mode; })) << c.Action;
  }
  EXPECT_TRUE(WaitUntil([&] { return info->ComboRate()->currentIndex() == 3 - info->RateOffset(); }));
  // The status lines are the snapshot's: the device's last seconds text, the
  // stores' channel counts and the digital-input cards. The store counts the
  // cards at a time stamp; the snapshot has them from the next report on.
  EXPECT_TRUE(WaitUntil([&] {
    const int32_t cards = z->GetQmbStore()->GetWIOCount();
    return cards > 0 && z->Snapshot()->WioCardCount == cards;
  }));
  const auto s1 = z->Snapshot();
  info->UpdateStatus();
  const auto s2 = z->Snapshot();
  const std::string line1 = FromQ(info->StatusLine(1)->text());
  EXPECT_TRUE(line1.rfind("Sync: " + s1->LastSecondsText + "  Lost: ", 0) == 0 ||
              line1.rfind("Sync: " + s2->LastSecondsText + "  Lost: ", 0) == 0)
      << line1;
  EXPECT_EQ(s2->WioCardCount, z->GetQmbStore()->GetWIOCount());
  const auto count = [](const char* name, int32_t n) {
    return n > 0 ? fmt::format("{}: {}", name, n) : fmt::format("{}: -", name);
  };
  EXPECT_EQ(FromQ(info->StatusLine(2)->text()), count("QMB", z->GetQmbStore()->GetChannelCount()) + "   " +
                                                    count("HMV", z->GetHmvStore()->GetChannelCount()) + "   " +
                                                    count("WIO", s2->WioCardCount));
  EXPECT_FALSE(s2->HmvOnly);
  EXPECT_TRUE(s2->IsCounter);
}

TEST_F(SessionMenusTest, ChangedSourceKeepsItsCommandsOffUntilReplaced) {
  Start(1);
  nextName_ = "Other";
  shell_->ChooseConnection = [](TConnectionChoice& c) {
    c.OpenString = "DemoData ";  // another open string: replaced on the next tick
    c.SessionType = 0;
    return true;
  };
  shell_->SourceChange(0);
  EXPECT_FALSE(form_->Action("ModeFrequency")->isEnabled());
  EXPECT_FALSE(form_->Action("SourceChange")->isEnabled());
  form_->Tick();
  EXPECT_TRUE(form_->Action("ModeFrequency")->isEnabled());
  EXPECT_EQ(Layout(form_->ActionMenu()), kCounterAction);
}

TEST_F(SessionMenusTest, NominalFrequenciesSkipZeroAndKeepOldValues) {
  Make();
  auto z = Recording(0);
  z->SetNomFreq(1, 10e6);
  z->SetNomFreq(2, 5e6);
  int cleared = 0;
  actions_->Commands().ClearGraphs = [&](int32_t) { ++cleared; };
  dialogs_.NomFreq.Values.fill(0.0);
  dialogs_.NomFreq.Values[1] = 5e6;  // unchanged
  form_->Action("SourceNomFreq")->Execute();
  EXPECT_EQ(z->GetNomFreq(1), 10e6);
  EXPECT_EQ(z->GetNomFreq(2), 5e6);
  EXPECT_EQ(dialogs_.Shown[0], 10e6);
  EXPECT_EQ(cleared, 0);
  dialogs_.NomFreq.Values[2] = 1e6;
  form_->Action("SourceNomFreq")->Execute();
  EXPECT_EQ(z->GetNomFreq(3), 1e6);
  EXPECT_EQ(cleared, 1);
  dialogs_.Ok = false;
  dialogs_.NomFreq.Values[2] = 2e6;
  form_->Action("SourceNomFreq")->Execute();
  EXPECT_EQ(z->GetNomFreq(3), 1e6);
}

}  // namespace
}  // namespace qmx
