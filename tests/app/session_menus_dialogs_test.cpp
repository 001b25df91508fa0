// The per-session menus' dialogs: the remote login, the dialog commands, clock
// and sensor warnings, QHR, the info window's commands and the log entries.

#include "session_menus_fixture.h"
#include "dialogs/linear_combinations.h"

#include <QTableWidgetItem>

namespace qmx {
namespace {

TEST_F(SessionMenusTest, CalibrationAndQhrAskTheLoginOnNetworkConnections) {
  Make();
  auto z = Recording(0);
  int asked = 0;
  bool loginOk = true;
  actions_->Commands().AskLogin = [&](std::string& token) {
    ++asked;
    token = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    return loginOk;
  };
  // Unchanged calibration: only switches the device calibration on.
  z->ConnectionType = ctNetwork;
  dialogs_.NomFreq.UseDeviceCalib = true;
  dialogs_.NomFreq.WriteDevice = true;
  dialogs_.NomFreq.Values = z->GetHmvStore()->GetDeviceCalibration();
  form_->Action("SourceCalibrate")->Execute();
  EXPECT_TRUE(z->Snapshot()->UseDeviceCalibration);
  ASSERT_TRUE(WaitUntil([&] { return z->WindowChangesPending() == 0; }));
  EXPECT_TRUE(ZtState::UseDeviceCalibration(*z));
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(z->Applied().empty());
  // Box unticked: off, nothing asked.
  dialogs_.NomFreq.UseDeviceCalib = false;
  form_->Action("SourceCalibrate")->Execute();
  EXPECT_FALSE(z->Snapshot()->UseDeviceCalibration);
  ASSERT_TRUE(WaitUntil([&] { return z->WindowChangesPending() == 0; }));
  EXPECT_FALSE(ZtState::UseDeviceCalibration(*z));

  // QHR over the network always asks, even when nothing changed.
  form_->Action("SourceQHRSettings")->Execute();
  EXPECT_EQ(asked, 1);
  ASSERT_FALSE(z->Applied().empty());
  EXPECT_EQ(z->Applied()[0], std::string("\x85\x12\x01\x02\x03\x04\x05\x06\x07\x08", 10));
  // A refused login sends nothing and says why.
  z->Sent.clear();
  loginOk = false;
  form_->Action("SourceQHRSettings")->Execute();
  EXPECT_TRUE(z->Applied().empty());
  EXPECT_EQ(boxes_->shown.back(), "Network connection needs login to change QMB High Resolution Channels!");
  // Serial: refused before any login.
  z->ConnectionType = ctSerial;
  asked = 0;
  form_->Action("SourceQHRSettings")->Execute();
  EXPECT_EQ(asked, 0);
  EXPECT_NE(boxes_->shown.back().find("via serial connection is not possible"), std::string::npos);
  // Changed calibration values on a device without live changes: the question, then the serial refusal.
  dialogs_.NomFreq.UseDeviceCalib = true;
  dialogs_.NomFreq.Values[0] = 1.5;
  boxes_->Answer = idNo;
  form_->Action("SourceCalibrate")->Execute();
  EXPECT_NE(boxes_->shown.back().find("Next measurement will be corrupted"), std::string::npos);
  boxes_->Answer = idYes;
  form_->Action("SourceCalibrate")->Execute();
  EXPECT_EQ(boxes_->shown.back(), "Sorry!\r\nChanging calibration data via serial connection is not possible.");
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(z->Applied().empty());
}

TEST_F(SessionMenusTest, LoginRefusedWithoutDeploymentSettings) {
  Make();
  auto z = Recording(0);
  z->ConnectionType = ctNetwork;
  // The real login hook of the actions: no deployment file beside the program.
  form_->Action("SourceQHRSettings")->Execute();
  EXPECT_TRUE(z->Applied().empty());
  ASSERT_GE(boxes_->shown.size(), 2u);
  EXPECT_NE(boxes_->shown[boxes_->shown.size() - 2].find("Remote login is not set up"), std::string::npos);
  EXPECT_EQ(boxes_->shown.back(), "Network connection needs login to change QMB High Resolution Channels!");
}

TEST_F(SessionMenusTest, DialogCommandsApplyTheirAnswers) {
  Make();
  auto z = Recording(0);
  actions_->Menus().MenuAddNewSession(0);
  // Allan decay: shown, stored; out of range refused.
  z->GetQmbStore()->SetAllanDecayConst(3);
  dialogs_.Decay = 12;
  form_->Action("SourceAllanConfig")->Execute();
  EXPECT_EQ(dialogs_.Calls.back(), "Allan 3");
  EXPECT_EQ(z->GetQmbStore()->GetAllanDecayConst(), 12);
  dialogs_.Decay = 100;
  form_->Action("SourceAllanConfig")->Execute();
  EXPECT_EQ(z->GetQmbStore()->GetAllanDecayConst(), 12);
  // Linear combinations with the session's letter.
  dialogs_.Linear[0].Name = "Sum";
  dialogs_.Linear[0].Factors[0] = 1.0;
  form_->Action("SourceLinearComb")->Execute();
  EXPECT_EQ(dialogs_.Calls.back(), "Linear A");
  EXPECT_EQ(z->Snapshot()->LinCombName[0], "Sum");
  ASSERT_TRUE(WaitUntil([&] { return z->WindowChangesPending() == 0; }));
  {
    test::TAsWorker worker;  // the session's applied state, under its lock
    EXPECT_EQ(z->GetLinearArray()[0].Name, "Sum");
  }
  // Channel names: the first grid, and the HMV channels of the second.
  dialogs_.Channels.First = z->Channels;
  SetChannelDataName(dialogs_.Channels.First, 1, "Maser");
  dialogs_.Channels.HasSecond = true;
  dialogs_.Channels.NamesChanged = true;
  dialogs_.Channels.Second = ZtState::HmvChannels(*z);
  SetChannelDataName(dialogs_.Channels.Second, 1, "TI one");
  form_->Action("SourceChannel")->Execute();
  EXPECT_EQ(GetChannelDataName(z->Channels, 1), "Maser");
  EXPECT_EQ(GetChannelDataName(ZtState::HmvChannels(*z), 1), "TI one");
  // Cancel keeps everything.
  dialogs_.Ok = false;
  SetChannelDataName(dialogs_.Channels.First, 1, "Other");
  form_->Action("SourceChannel")->Execute();
  EXPECT_EQ(GetChannelDataName(z->Channels, 1), "Maser");
  // A session replaced while its dialog is open: the answer is dropped.
  dialogs_.Ok = true;
  auto replacement = std::make_shared<TRecordingSession>(0);
  SetChannelDataName(dialogs_.Channels.First, 1, "Late");
  dialogs_.During = [&] { SessionRegistry().SetSession(0, replacement); };
  form_->Action("SourceChannel")->Execute();
  dialogs_.During = nullptr;
  EXPECT_EQ(GetChannelDataName(z->Channels, 1), "Maser");
  EXPECT_NE(GetChannelDataName(replacement->Channels, 1), "Late");
  SessionRegistry().SetSession(0, z);
  // Digital-input names are stored on Ok.
  dialogs_.Names[0][0] = "Door";
  form_->Action("SourceDigitalInputs")->Execute();
  EXPECT_EQ(ZtState::WIOSigNames(*z)[0][0], "Door");
  // Allan restart and clear on the store, no dialog.
  form_->Action("SourceAllanRestart")->Execute();
  form_->Action("SourceAllanClearPersist")->Execute();
}

TEST_F(SessionMenusTest, ClockWarningsLoadFromAndStoreIntoTheSession) {
  Start(1);
  auto z = shell_->ZTSession(0);
  ASSERT_TRUE(WaitUntil([&] { return z->GetQmbStore()->GetChannelCount() > 0; }));
  TFormClockAlarm form;
  actions_->Commands().ClockAlarmForm = &form;
  QTimer::singleShot(0, [&] {
    form.RepeatCountInput()->setText(QStringLiteral("7"));
    form.IdleTimeInput()->setText(QStringLiteral("9"));
    test::SaveShot(form.grab().toImage(), "qmx_clock_warnings_from_menu.png");
    form.accept();
  });
  test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceClockAlarm_0"))->trigger();
  int32_t repeat = 0, idle = 0;
  z->GetQmbStore()->WithClockAlarms([&](TClockAlarmDefs& d) {
    repeat = d.Repeat;
    idle = d.Idle;
  });
  EXPECT_EQ(repeat, 7);
  EXPECT_EQ(idle, 9);
  // Cancel keeps them.
  QTimer::singleShot(0, [&] {
    form.RepeatCountInput()->setText(QStringLiteral("2"));
    form.reject();
  });
  test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceClockAlarm_0"))->trigger();
  z->GetQmbStore()->WithClockAlarms([&](TClockAlarmDefs& d) { repeat = d.Repeat; });
  EXPECT_EQ(repeat, 7);
}

TEST_F(SessionMenusTest, SensorWarningsLoadFromAndStoreIntoTheSession) {
  Make();
  auto sensor = std::make_shared<TSensorSessionItem>(-1, 0, nullptr, nullptr);
  sensor->SetDeviceMaker([](const std::string&) {
    auto d = std::make_shared<TQMX_DemoSensorDevice>();
    d->SetManualPace(true);
    return d;
  });
  sensor->SetOpenParams("DemoSensor", 0, 0xFF, "");
  ASSERT_EQ(sensor->OpenDevice(), "");
  SessionRegistry().SetSession(0, sensor);
  actions_->Menus().MenuAddNewSession(0);
  auto device = sensor->GetDevice();
  ASSERT_TRUE(device);
  const bool before = device->GetRangeInfo(1).Enabled;
  TFormSensorRange form;
  actions_->Commands().SensorRangeForm = &form;
  QTimer::singleShot(0, [&] {
    EXPECT_EQ(form.GetRangeCount(), device->ChannelCount());
    form.ToggleCell(0, 4);
    form.RepeatCountInput()->setText(QStringLiteral("4"));
    form.IdleTimeInput()->setText(QStringLiteral("11"));
    form.adjustSize();
    test::SaveShot(form.grab().toImage(), "qmx_sensor_warnings_from_menu.png");
    form.accept();
  });
  test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceSensorAlarm_0"))->trigger();
  EXPECT_EQ(sensor->AlarmSettings().Count, 4);
  EXPECT_EQ(sensor->AlarmSettings().Minutes, 11);
  EXPECT_NE(device->GetRangeInfo(1).Enabled, before);
  // Cancel keeps them.
  QTimer::singleShot(0, [&] {
    form.RepeatCountInput()->setText(QStringLiteral("9"));
    form.reject();
  });
  test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceSensorAlarm_0"))->trigger();
  EXPECT_EQ(sensor->AlarmSettings().Count, 4);
  sensor->CloseDevice(true);
}

// The sensor warning dialog takes what a sensor keeps: a new sensor's
// count and minutes of 0, the minutes of a day, any integer; Ok with them
// unchanged closes and keeps them. Only a text that is not an integer is
// refused, and the dialog stays open with the values unchanged.
TEST_F(SessionMenusTest, SensorWarningsTakeWhatTheSensorKeeps) {
  Make();
  auto sensor = std::make_shared<TSensorSessionItem>(-1, 0, nullptr, nullptr);
  sensor->SetDeviceMaker([](const std::string&) {
    auto d = std::make_shared<TQMX_DemoSensorDevice>();
    d->SetManualPace(true);
    return d;
  });
  sensor->SetOpenParams("DemoSensor", 0, 0xFF, "");
  ASSERT_EQ(sensor->OpenDevice(), "");
  SessionRegistry().SetSession(0, sensor);
  actions_->Menus().MenuAddNewSession(0);
  TFormSensorRange form;
  actions_->Commands().SensorRangeForm = &form;
  const struct {
    TSensorAlarmSettings stored;  // {} is a new sensor's
    const char* count;            // typed into the count; nullptr: as shown
    const char* minutes;
    bool taken;
    TSensorAlarmSettings after;
    const char* box;  // the error box, when refused
  } kCases[] = {
      {{}, nullptr, nullptr, true, {0, 0, false}, ""},
      {{1, 1440, true}, nullptr, nullptr, true, {1, 1440, true}, ""},
      {{3, 5, false}, "0", "100000", true, {0, 100000, false}, ""},
      {{3, 5, false}, "-1", "-2", true, {-1, -2, false}, ""},
      {{3, 5, false}, "abc", nullptr, false, {3, 5, false}, "Min. count before warning: Invalid integer input abc"},
      {{3, 5, false}, nullptr, "1.5", false, {3, 5, false}, "Next warning after: Invalid integer input 1.5"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.stored.Count << ", " << c.stored.Minutes << " typed "
                                    << (c.count ? c.count : "-") << " " << (c.minutes ? c.minutes : "-"));
    sensor->SetAlarmSettings(c.stored.Count, c.stored.Minutes, c.stored.AddToLog);
    boxes_->shown.clear();
    bool stayedOpen = false;
    QTimer::singleShot(0, [&] {
      EXPECT_EQ(form.RepeatCountInput()->text().toStdString(), std::to_string(c.stored.Count));
      EXPECT_EQ(form.IdleTimeInput()->text().toStdString(), std::to_string(c.stored.Minutes));
      if (c.count) form.RepeatCountInput()->setText(QString::fromUtf8(c.count));
      if (c.minutes) form.IdleTimeInput()->setText(QString::fromUtf8(c.minutes));
      form.findChild<QPushButton*>(QStringLiteral("btnOk"))->click();
      stayedOpen = form.isVisible();
      if (stayedOpen) form.findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();
    });
    test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceSensorAlarm_0"))->trigger();
    EXPECT_EQ(stayedOpen, !c.taken);
    EXPECT_EQ(boxes_->shown.empty() ? std::string() : boxes_->shown.back(), c.box);
    EXPECT_EQ(sensor->AlarmSettings().Count, c.after.Count);
    EXPECT_EQ(sensor->AlarmSettings().Minutes, c.after.Minutes);
    EXPECT_EQ(sensor->AlarmSettings().AddToLog, c.after.AddToLog);
  }
  sensor->CloseDevice(true);
}

TEST_F(SessionMenusTest, QhrRoundTripThroughTheSimulator) {
  Start(1);
  auto z = shell_->ZTSession(0);
  ASSERT_TRUE(WaitUntil([&] { return z->GetQmbStore()->GetChannelCount() > 0; }));
  InitQHRSettings(dialogs_.QHR);
  dialogs_.QHR.Items[0].NominalFrequency = 10'000'000.0;
  dialogs_.QHR.Items[0].LOFrequency = 9'000'000.0;
  dialogs_.QHR.Items[0].Enabled = true;
  test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceQHRData_0"))->trigger();
  EXPECT_EQ(dialogs_.Calls.back(), "QHR");
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(z->StateLock());
    return ZtState::QHRSettings(*z).Items[0].Enabled && ZtState::QHRSettings(*z).Items[0].LOFrequency == 9'000'000.0;
  }));
  EXPECT_EQ(z->GetNomFreq(1), 10'000'000.0);
}

// The info window runs the session's menu actions; choices its session's
// menus do not hold are refused.
TEST_F(SessionMenusTest, InfoWindowCommandsRunTheSessionsActions) {
  Make();
  auto z = Recording(1);
  auto sensor = std::make_shared<TSensorSessionItem>(-1, 0, nullptr, nullptr);
  SessionRegistry().SetSession(0, sensor);
  actions_->Menus().MenuAddNewSession(0);
  actions_->Menus().MenuAddNewSession(1);
  struct TCase {
    int32_t Session;
    TInfoCommand Command;
    int32_t Value;
    bool Ok;
    std::string Bytes;
  };
  const TCase cases[] = {
      {1, TInfoCommand::Mode, 2, true, "B"},
      {1, TInfoCommand::Mode, 6, true, "F"},  // raw data: a command of its own
      {1, TInfoCommand::Mode, 8, false, ""},
      {1, TInfoCommand::Mode, -1, false, ""},
      {1, TInfoCommand::Rate, 6, true, "&"},
      {1, TInfoCommand::Rate, 14, false, ""},
      {1, TInfoCommand::Scrambler, 14, true, "^"},
      {1, TInfoCommand::Scrambler, 3, false, ""},
      {1, TInfoCommand::SyncEnable, 0, true, "\x0F"},
      {1, TInfoCommand::ReCenter, 0, true, "\n"},
      {1, TInfoCommand::AllanRestart, 0, true, ""},
      {1, TInfoCommand::ToggleLog, 0, false, ""},  // no such definition
      {0, TInfoCommand::Rate, 2, false, ""},       // below the sensor's range
      {0, TInfoCommand::Mode, 2, false, ""},       // a sensor has no modes
      {5, TInfoCommand::Rate, 9, false, ""},       // no session
  };
  for (const TCase& c : cases) {
    z->Sent.clear();
    EXPECT_EQ(actions_->RunInfoCommand(c.Session, c.Command, c.Value), c.Ok)
        << c.Session << " " << int(c.Command) << " " << c.Value;
    const std::string& want = c.Bytes;
    if (c.Session == 1 && !want.empty()) {
      ASSERT_FALSE(z->Applied().empty()) << int(c.Command);
      EXPECT_EQ(z->Applied()[0], want) << int(c.Command);
    } else if (!c.Ok) {
      EXPECT_TRUE(z->Applied().empty()) << int(c.Command) << " " << c.Value;
    }
  }
  // While the session is being replaced its commands are refused.
  actions_->Menus().SetSessionActionsEnabled(1, false);
  z->Sent.clear();
  EXPECT_FALSE(actions_->RunInfoCommand(1, TInfoCommand::Mode, 2));
  EXPECT_FALSE(actions_->RunInfoCommand(1, TInfoCommand::Mode, 6));
  EXPECT_TRUE(z->Applied().empty());
}

// The dialogs of the dialogs layer, opened from the menu of a simulator session.
TEST_F(SessionMenusTest, RealDialogsFromTheMenu) {
  Start(1);
  TFormLocalServerSelection* none = nullptr;
  TSourceDialogForms forms(settings_->FormatWin, none);
  actions_->Commands().Dialogs = &forms;
  auto z = shell_->ZTSession(0);
  ASSERT_TRUE(WaitUntil([&] { return z->GetQmbStore()->GetChannelCount() > 0; }));
  QTimer::singleShot(0, [&] {
    test::SaveShot(forms.ChannelColorName().grab().toImage(), "qmx_channels_from_menu.png");
    forms.ChannelColorName().accept();
  });
  test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceChannel_0"))->trigger();
  QTimer::singleShot(0, [&] {
    test::SaveShot(forms.NomFreq().grab().toImage(), "qmx_nomfreq_from_menu.png");
    forms.NomFreq().reject();
  });
  test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceNomFreq_0"))->trigger();
  EXPECT_EQ(forms.NomFreq().Mode(), 0);
  // The simulator delivers phase/frequency data only: no calibration entry
  // (the menu follows once the first reports have told the session so).
  EXPECT_TRUE(WaitUntil([&] { return test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceCalibrate_0")) == nullptr; }));
  QTimer::singleShot(0, [&] {
    test::SaveShot(forms.NomFreq().grab().toImage(), "qmx_calibration_from_menu.png");
    forms.NomFreq().reject();
  });
  TSourceDialogs::TNomFreqAnswer answer;
  EXPECT_FALSE(forms.ExecuteNomFreq(1, *z, answer));
  EXPECT_EQ(forms.NomFreq().Mode(), 1);
  actions_->Commands().Dialogs = &dialogs_;
}

// The real linear-combination dialog from the menu entry: a name the stored
// list cannot hold is refused with its field named, the dialog stays open
// with what was typed; a factor typed as "1e3" reaches the session as 1000.
TEST_F(SessionMenusTest, RealDialogRefusesNamingTheFieldAndTakesWhatIsTyped) {
  Start(1);
  TFormLocalServerSelection* none = nullptr;
  TSourceDialogForms forms(settings_->FormatWin, none);
  actions_->Commands().Dialogs = &forms;
  auto z = shell_->ZTSession(0);
  ASSERT_TRUE(WaitUntil([&] { return z->GetQmbStore()->GetChannelCount() > 0; }));
  TFormLinearCombs& lc = forms.LinearCombs();
  const auto clickOk = [&] {
    for (QPushButton* b : lc.findChildren<QPushButton*>())
      if (b->text() == QStringLiteral("Ok") && b->isVisible()) b->click();
  };
  bool stayedOpen = false;
  QTimer::singleShot(0, [&] {
    lc.NameEdit(1)->setText(QStringLiteral("Rb, ref"));
    lc.FactorCell(1, 2)->setText(QStringLiteral("1e3"));
    clickOk();
    stayedOpen = lc.isVisible() && lc.NameEdit(1)->text() == QStringLiteral("Rb, ref");
    lc.NameEdit(1)->setText(QStringLiteral("Rb,ref"));
    clickOk();
  });
  test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceLinearComb_0"))->trigger();
  EXPECT_TRUE(stayedOpen);
  ASSERT_EQ(boxes_->shown.size(), 1u);
  EXPECT_EQ(boxes_->shown[0], "LC 1, Name: \"Rb, ref\" cannot be stored: a name may not hold a comma followed by a "
                              "blank. Write it as \"Rb,ref\", for instance.");
  EXPECT_EQ(z->Snapshot()->LinCombName[0], "Rb,ref");
  ASSERT_TRUE(WaitUntil([&] { return z->WindowChangesPending() == 0; }));
  {
    test::TAsWorker worker;  // the session's applied state, under its lock
    EXPECT_EQ(z->GetLinearArray()[0].Factors[1], 1000.0);
    EXPECT_EQ(z->GetLinearArray()[0].Name, "Rb,ref");
  }
  actions_->Commands().Dialogs = &dialogs_;
}

TEST(LogMenus, DisplayNames) {
  EXPECT_EQ(LogDisplayName("/opt/qmx/Logs/x.log", "/opt/qmx/"), "Logs/x.log");
  EXPECT_EQ(LogDisplayName("/opt/qmx/x.log", "/opt/qmx/"), "x.log");
  EXPECT_EQ(LogDisplayName("/opt/other/x.log", "/opt/qmx/"), "../other/x.log");
  EXPECT_EQ(LogDisplayName("x.log", "/opt/qmx/"), "x.log");
  EXPECT_EQ(LogDisplayName("Logs/x.log", ""), "Logs/x.log");
}

TEST_F(SessionMenusTest, LogDefinitionEntries) {
  Start(1);
  TLogMenus& log = actions_->LogMenus();
  log.ProgramFolder = dir_.string() + "/";
  int toggled = -1, changed = -1;
  log.ToggleDefinition = [&](int32_t n) {
    toggled = n;
    shell_->MultiSampler()->BaseSetEnabled(n, true);
    log.MenuLogUpdateCaptions();
  };
  log.ChangeDefinition = [&](int32_t n) {
    changed = n;
    return true;
  };
  TLogDefinition def;
  def.FileName = (dir_ / "Logs" / "x.log").string();
  const int32_t n = shell_->MultiSampler()->BaseAddDefinition(def);
  ASSERT_EQ(n, 0);
  log.MenuLogAddDefinition(n);
  log.MenuLogAddDefinition(n);  // once only
  QMenu* entry = log.Entry(0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(FromQ(entry->title()), "&1 Log Logs/x.log");
  EXPECT_EQ(Layout(entry), "Open Log File|Change Log Configuration...|Remove Log Configuration");
  SaveMenu(form_->LoggingMenu(), "qmx_menu_logging.png");
  entry->actions()[0]->trigger();
  EXPECT_EQ(toggled, 0);
  EXPECT_EQ(Layout(entry), "Close Log File|Change Log Configuration...|Remove Log Configuration");
  entry->actions()[1]->trigger();
  EXPECT_EQ(changed, 0);
  log.MenuLogChangeDef(5);  // no such definition
  EXPECT_EQ(changed, 0);
  QPointer<QMenu> gone = entry;
  entry->actions()[2]->trigger();
  EXPECT_FALSE(shell_->MultiSampler()->GetLogDefinition(0));
  EXPECT_EQ(log.Entry(0), nullptr);
  Flush();
  EXPECT_TRUE(gone.isNull());
  // A definition that vanished elsewhere leaves the menu on the next check.
  const int32_t m = shell_->MultiSampler()->BaseAddDefinition(def);
  log.MenuLogAddDefinition(m);
  ASSERT_NE(log.Entry(m), nullptr);
  shell_->MultiSampler()->BaseRemoveDefinition(m);
  log.MenuLogCheckRemovedDefinitions();
  EXPECT_EQ(log.Entry(m), nullptr);
}

}  // namespace
}  // namespace qmx
