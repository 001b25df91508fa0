// Sensor sessions in the main window beside counters: restore and save,
// add, change and remove a demo sensor while the report thread (a
// std::thread) runs, the LabJack library missing or present (stand-ins), and
// the closing of sensors that need a counter when none is connected.
#include <dlfcn.h>

#include <QComboBox>
#include <QImage>
#include <QPushButton>

#include "dialogs/connection_settings.h"
#include "as_worker.h"
#include "qt_test_app.h"
#include "sessions/report_thread.h"
#include "sessions/sensor_session.h"
#include "sessions/zt_session.h"
#include "shell_fixture.h"
#include "shots.h"
#include "transports/labjack_device.h"

namespace qmx {
namespace {

// The stand-in library's controls, through its own handle.
struct TStandIn {
  explicit TStandIn(const char* path) {
    handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    // A failed open leaves the handle and both function pointers null. The constructor cannot
    // report this, so a test has to check setList before it calls it.
    if (handle == nullptr) return;
    setList = reinterpret_cast<void (*)(const int*, const int*, int, int)>(::dlsym(handle, "StandIn_SetListAll"));
    reset = reinterpret_cast<void (*)()>(::dlsym(handle, "StandIn_Reset"));
    if (reset) reset();
  }
  ~TStandIn() {
    // Gives back this handle's use only. As a local of the test body it goes before TearDown
    // unloads the program's library, and the pointers must not be called afterwards.
    if (handle) ::dlclose(handle);
  }
  void* handle = nullptr;
  void (*setList)(const int*, const int*, int, int) = nullptr;
  void (*reset)() = nullptr;
};

class SensorShellTest : public test::ShellFixture {
 protected:
  void SetUp() override {
    test::TestApp();
    ShellFixture::SetUp();
    // No LabJack library unless a test loads a stand-in.
    std::string error;
    // The load is meant to fail, so neither its result nor its error text is read.
    LoadLJMLibrary("/nonexistent/libLabJackM.so", error);
  }
  void TearDown() override {
    // The shell ends first, since its LabJack sessions may call into the library until they are
    // closed. Unloading before that could leave them with functions that are gone.
    ShellFixture::TearDown();
    UnloadLJMLibrary();
  }
  // Runs events until the sensor at index has channels and a non-empty list of values. The session
  // is looked up again on each round, so one that is missing or just being replaced counts as not
  // ready yet.
  bool HasSensorData(int32_t index) {
    return RunUntil([&] {
      auto s = shell_->SensorSession(index);
      if (!s || s->SensorDM()->GetChannelCount() <= 0) return false;
      std::vector<double> v;
      s->SensorDM()->GetActualValues(v);
      return !v.empty();
    });
  }
  // A member, so that it outlives the dialogs which the tests build from it as locals.
  TAppSettings dialogSettings_;
  // Returns the texts in combo box order, so a comparison checks the order of the types as well as
  // their presence.
  std::vector<std::string> SessionTypesOffered(TFormConnectionSettings& dialog) {
    std::vector<std::string> names;
    for (int i = 0; i < dialog.ComboSession()->count(); ++i)
      names.push_back(dialog.ComboSession()->itemText(i).toStdString());
    return names;
  }
};

// Index 2 is left out on purpose. SessionCount=4 covers the indices 0 to 3, yet only 0, 1 and 3
// exist, so the restore has to step over a gap. The types are 0 for a counter, 1 for the TCW122B
// sensor and 2 for the LabJack.
constexpr const char* kMixedIni =
    "INI_Version=5\nSessionCount=4\nChildCount=0\n"
    "Session_0_SessionType=0\nSession_0_OpenString=DemoData\nSession_0_FriendlyName=Bench\n"
    "Session_1_SessionType=1\nSession_1_OpenString=DemoSensor\nSession_1_FriendlyName=Rack air\n"
    "Session_1_Color=255\nSession_1_Interval=100\nSession_1_Alarm=3, 10, True\n"
    "Session_1_RangeInfo_2=15.5, 30, True\n"
    "Session_3_SessionType=2\nSession_3_OpenString=LabJack-T4: DemoSensor\nSession_3_FriendlyName=Volts\n";

TEST_F(SensorShellTest, RestoresAndSavesCountersAndSensorsTogether) {
  WriteIni(kMixedIni);
  Start();
  EXPECT_EQ(dialogs_, 0);
  ASSERT_NE(shell_->ZTSession(0), nullptr);
  EXPECT_TRUE(shell_->ZTSession(0)->Connected.load());
  auto sensor = shell_->SensorSession(1);
  ASSERT_NE(sensor, nullptr);
  // The typed lookups exclude each other: a sensor's index gives null when it is asked for as a
  // counter.
  EXPECT_EQ(shell_->ZTSession(1), nullptr);
  EXPECT_EQ(sensor->SessionType, stTCW122B);
  EXPECT_TRUE(sensor->Connected.load());
  EXPECT_FALSE(sensor->NeedsZT.load());
  EXPECT_EQ(sensor->FriendlyName, "Rack air");
  EXPECT_EQ(shell_->SessionColour(1), 255);
  EXPECT_EQ(sensor->GetInterval(), 100);
  ASSERT_NE(sensor->GetDevice(), nullptr);
  EXPECT_EQ(sensor->GetDevice()->GetRangeInfo(2), (TSensorRangeInfo{15.5, 30.0, true}));
  // Only the counter has a copy session.
  EXPECT_NE(shell_->SessionByIndex(0, true), nullptr);
  EXPECT_EQ(shell_->SessionByIndex(1, true), nullptr);
  EXPECT_EQ(shell_->Session(2), nullptr);
  // The LabJack session exists without its library; its open failed.
  auto labJack = std::dynamic_pointer_cast<TLabJackSessionItem>(shell_->Session(3));
  ASSERT_NE(labJack, nullptr);
  EXPECT_FALSE(labJack->Connected.load());
  EXPECT_TRUE(HasMessage(kLJMNotLoadedText, 72));
  EXPECT_EQ(shell_->SessionCount(), 3);
  // Of the three sessions the LabJack one failed to open, which leaves the counter and the demo
  // sensor connected. A failed open keeps its session in the list.
  EXPECT_EQ(shell_->ConnectedCount(), 2);
  EXPECT_TRUE(HasSensorData(1));
  EXPECT_TRUE(HasMessage("Connected to: DemoSensor", 71));

  {

    test::TAsWorker worker;  // the save of the settings writer, here at once

    form_->SaveSettings(false);

  }
  // Saved while running, the sessions keep their indices: the LabJack stays at 3 and SessionCount
  // stays 4, although only three sessions exist.
  std::string ini = ReadIni();
  for (const char* line :
       {"SessionCount=4\n", "Session_1_SessionType=1\n", "Session_1_OpenString=DemoSensor\n",
        "Session_1_FriendlyName=Rack air\n", "Session_1_Alarm=3, 10, True\n", "Session_1_RangeInfo_2=15.5, 30, True\n",
        "Session_1_Interval=100\n", "Session_3_SessionType=2\n", "Session_3_OpenString=LabJack-T4: DemoSensor\n",
        "Session_0_SessionType=0\n"})
    EXPECT_NE(ini.find(line), std::string::npos) << line;

  // Closing renumbers without gaps; the next start restores the same kinds.
  Stop();
  // Read again after the stop, which closed the gap: the LabJack moved from index 3 to 2 and the
  // count fell from 4 to 3.
  ini = ReadIni();
  EXPECT_NE(ini.find("SessionCount=3\n"), std::string::npos);
  EXPECT_NE(ini.find("Session_2_SessionType=2\n"), std::string::npos);
  Start();
  EXPECT_NE(shell_->ZTSession(0), nullptr);
  ASSERT_NE(shell_->SensorSession(1), nullptr);
  // The text "3, 10, True" has now been through a load, a save and another load, and still gives
  // count 3, 10 minutes and logging on.
  EXPECT_EQ(shell_->SensorSession(1)->AlarmSettings().Count, 3);
  EXPECT_EQ(shell_->SensorSession(1)->AlarmSettings().Minutes, 10);
  EXPECT_TRUE(shell_->SensorSession(1)->AlarmSettings().AddToLog);
  ASSERT_NE(shell_->SensorSession(1)->GetDevice(), nullptr);
  EXPECT_EQ(shell_->SensorSession(1)->GetDevice()->GetRangeInfo(2), (TSensorRangeInfo{15.5, 30.0, true}));
  EXPECT_NE(std::dynamic_pointer_cast<TLabJackSessionItem>(shell_->Session(2)), nullptr);
  EXPECT_EQ(shell_->Session(2)->FriendlyName, "Volts");
}

TEST_F(SensorShellTest, AddsChangesAndRemovesADemoSensorWhileTheReportThreadRuns) {
  WriteIni("SessionCount=1\nChildCount=0\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\n");
  Start();
  // next_ is the choice handed back when the shell asks for a connection. It stays in place, so
  // the later steps only change its fields before the next request.
  next_ = std::make_unique<TConnectionChoice>();
  next_->OpenString = "DemoSensor";
  next_->SessionType = stTCW122B;
  next_->FriendlyName = "Demo Sensor";
  shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  EXPECT_EQ(dialogs_, 1);
  auto sensor = shell_->SensorSession(1);
  ASSERT_NE(sensor, nullptr);
  EXPECT_TRUE(sensor->Connected.load());
  EXPECT_EQ(shell_->SessionByIndex(1, true), nullptr);
  EXPECT_TRUE(HasSensorData(1));
  // The registry and the shell must name the same object for an index, as other code may find the
  // session through either.
  EXPECT_EQ(SessionRegistry().GetSessionByIndex(1), sensor);

  // Another type: replaced on the next tick, views and registry follow.
  next_->OpenString = "DemoData";
  next_->SessionType = stCounter;
  shell_->SourceChange(1);
  // SourceChange only queues the replacement. The checks below have to wait until the queue is
  // empty and then until the opens have settled, or they could still see the old session.
  EXPECT_EQ(shell_->PendingCount(), 1u);
  ASSERT_TRUE(RunUntil([&] { return shell_->PendingCount() == 0; }));
  // The new device opens and the old one closes on workers.
  ASSERT_TRUE(SettleOpens());
  ASSERT_NE(shell_->ZTSession(1), nullptr);
  EXPECT_TRUE(shell_->ZTSession(1)->Connected.load());
  EXPECT_NE(shell_->SessionByIndex(1, true), nullptr);
  // The test's own pointer keeps the replaced sensor alive, so its state can still be read here.
  // It is released right after, so that the test does not hold the old session any longer.
  EXPECT_FALSE(sensor->Connected.load());
  sensor.reset();

  // And back to a sensor, then removed.
  next_->OpenString = "DemoSensor";
  next_->SessionType = stTCW122B;
  shell_->SourceChange(1);
  ASSERT_TRUE(RunUntil([&] { return shell_->PendingCount() == 0; }));
  ASSERT_TRUE(SettleOpens());
  ASSERT_NE(shell_->SensorSession(1), nullptr);
  EXPECT_EQ(shell_->SessionByIndex(1, true), nullptr);
  EXPECT_TRUE(HasSensorData(1));
  shell_->SourceRemove(1);
  ASSERT_TRUE(RunUntil([&] { return shell_->PendingCount() == 0; }));
  ASSERT_TRUE(SettleOpens());  // the close on its worker
  EXPECT_EQ(shell_->Session(1), nullptr);
  EXPECT_EQ(SessionRegistry().GetSessionByIndex(1), nullptr);
  EXPECT_EQ(shell_->SessionCount(), 1);
  EXPECT_TRUE(HasMessage("Disconnect", 71));
  {
    test::TAsWorker worker;  // the save of the settings writer, here at once
    form_->SaveSettings(false);
  }
  // No key of the removed index may be in the file, whatever its name, so the search is for the
  // bare prefix.
  EXPECT_EQ(ReadIni().find("Session_1_"), std::string::npos);
}

TEST_F(SensorShellTest, WithoutTheLabJackLibraryItIsNotOfferedAndTheRestRuns) {
  auto dialog = std::make_unique<TFormConnectionSettings>(dialogSettings_, SystemConnectionServices(nullptr));
  EXPECT_EQ(SessionTypesOffered(*dialog), (std::vector<std::string>{"Z+T QMB/HMV Device", "TCW122B-CM"}));
  // A type that is not offered cannot be selected: asking for the LabJack falls back to the
  // counter.
  dialog->SetSessionType(stLabJackT4);
  EXPECT_EQ(dialog->GetSessionType(), stCounter);
  // The sensor kind with its demo device.
  dialog->SetOpenParams("DemoSensor", ctDemoNone, 0x0000FF, "Demo Sensor", stTCW122B);
  EXPECT_EQ(dialog->GetSessionType(), stTCW122B);
  EXPECT_EQ(dialog->GetOpenString(), "DemoSensor");
  dialog->adjustSize();
  test::SaveShot(dialog->grab().toImage(), "qmx_connection_sensor.png");
  dialog.reset();

  // The LabJack session that cannot open comes first, so the test shows that its failure does not
  // keep the counter after it from being restored and connected.
  WriteIni(
      "SessionCount=2\nChildCount=0\nSession_0_SessionType=2\nSession_0_OpenString=LabJack-T4: 470012345\n"
      "Session_1_SessionType=0\nSession_1_OpenString=DemoData\n");
  Start();
  ASSERT_NE(shell_->Session(0), nullptr);
  EXPECT_FALSE(shell_->Session(0)->Connected.load());
  EXPECT_TRUE(HasMessage(kLJMNotLoadedText, 72));
  ASSERT_NE(shell_->ZTSession(1), nullptr);
  EXPECT_TRUE(shell_->ZTSession(1)->Connected.load());
  EXPECT_TRUE(form_->DisplayTimer().isActive());
}

#if defined(LJM_STANDIN_FULL) && defined(LJM_STANDIN_PARTIAL)
TEST_F(SensorShellTest, LabJackStandInIsOfferedEnumeratedAndRuns) {
  std::string error;
  EXPECT_FALSE(LoadLJMLibrary(LJM_STANDIN_PARTIAL, error));
  EXPECT_NE(error.find("LJM_eReadName"), std::string::npos) << error;
  {
    TFormConnectionSettings partial(dialogSettings_, SystemConnectionServices(nullptr));
    EXPECT_EQ(SessionTypesOffered(partial).size(), 2u);
  }
  ASSERT_TRUE(LoadLJMLibrary(LJM_STANDIN_FULL, error)) << error;
  TStandIn standIn(LJM_STANDIN_FULL);
  ASSERT_NE(standIn.setList, nullptr);
  // The arrays run in parallel, one device per position. An address holds one byte per part,
  // highest first: 0x0A000005 is 0A.00.00.05, so 10.0.0.5. An address of 0 marks the device
  // without a network connection.
  const int serials[] = {470010001, 470010002};
  const int addresses[] = {0, 0x0A000005};  // USB, then 10.0.0.5
  standIn.setList(serials, addresses, 2, 0);

  TFormConnectionSettings dialog(dialogSettings_, SystemConnectionServices(nullptr));
  EXPECT_EQ(SessionTypesOffered(dialog),
            (std::vector<std::string>{"Z+T QMB/HMV Device", "TCW122B-CM", "LabJack T4"}));
  dialog.SetOpenParams("", ctNetwork, 0x00FF00, "Volts", stLabJackT4);
  // The dialog is never shown here, so isVisible() would be false. isVisibleTo() asks whether the
  // button would appear once the dialog does.
  EXPECT_TRUE(dialog.RefreshButton()->isVisibleTo(&dialog));
  // The LabJack devices are listed on a worker.
  ASSERT_TRUE(RunUntil([&] { return !dialog.Searching(); }));
  // Two devices were found, but the one with address 0 is kept out of the network list. It appears
  // by its serial number once the connection type is USB.
  ASSERT_EQ(dialog.ComboIP()->count(), 1);
  EXPECT_EQ(dialog.ComboIP()->currentText(), "10.0.0.5");
  EXPECT_EQ(dialog.GetOpenString(), "LabJack-T4: 10.0.0.5");
  dialog.SetConnectionType(ctUSB);
  EXPECT_EQ(dialog.ComboUSB()->currentText(), "470010001");
  EXPECT_EQ(dialog.GetOpenString(), "LabJack-T4: 470010001");
  dialog.SetOpenParams("LabJack-T4: 10.0.0.5", ctNetwork, 0x00FF00, "Volts", stLabJackT4);
  EXPECT_EQ(dialog.GetOpenString(), "LabJack-T4: 10.0.0.5");
  dialog.adjustSize();
  test::SaveShot(dialog.grab().toImage(), "qmx_connection_labjack.png");
  // A failed enumeration keeps the library's text; no device is offered.
  standIn.setList(serials, addresses, 0, 1227);
  dialog.RefreshButton()->click();
  ASSERT_TRUE(RunUntil([&] { return !dialog.Searching(); }));
  EXPECT_EQ(dialog.LabJackError(), "Enumerating LabJack devices failed: LJME_STANDIN_1227");
  EXPECT_EQ(dialog.ComboIP()->currentText(), "No LabJack devices found");
  EXPECT_FALSE(dialog.ComboIP()->isEnabled());
  // The "No LabJack devices found" entry is only a notice and must not end up in the open string.
  EXPECT_EQ(dialog.GetOpenString(), "");

  // A LabJack session beside a counter; without the counter it is closed.
  WriteIni(
      "SessionCount=2\nChildCount=0\nSession_0_SessionType=2\nSession_0_OpenString=LabJack-T4: DemoSensor\n"
      "Session_0_Interval=100\nSession_1_SessionType=0\nSession_1_OpenString=DemoData\n");
  Start();
  auto labJack = shell_->SensorSession(0);
  ASSERT_NE(labJack, nullptr);
  EXPECT_EQ(labJack->SessionType, stLabJackT4);
  EXPECT_TRUE(labJack->Connected.load());
  // Unlike the TCW122B demo sensor, a LabJack session needs a counter even with its demo device.
  // This is what puts it under the supervision tested below.
  EXPECT_TRUE(labJack->NeedsZT.load());
  EXPECT_TRUE(HasSensorData(0));
  EXPECT_FALSE(shell_->CheckTimer().isActive());
  shell_->SourceRemove(1);
  ASSERT_TRUE(RunUntil([&] { return shell_->PendingCount() == 0; }));
  EXPECT_TRUE(shell_->CheckTimer().isActive());  // one period starts
  // Called by hand in place of waiting for the period to run out. No counter has come back, so the
  // sensor is closed.
  shell_->CheckTimerTimer();
  // Closed on a worker.
  EXPECT_TRUE(RunUntil([&] { return !labJack->Connected.load(); }));
  EXPECT_TRUE(labJack->ZTmissing.load());
  EXPECT_FALSE(shell_->CheckTimer().isActive());
  // Waited for separately, since the message may arrive after the connected flag has fallen.
  EXPECT_TRUE(RunUntil([&] { return HasMessage("Disconnect (missing QMB)", 71); }));
}
#endif

TEST_F(SensorShellTest, ConnectingACounterStopsTheSupervision) {
  WriteIni("SessionCount=1\nChildCount=0\nSession_0_SessionType=1\nSession_0_OpenString=DemoSensor\n");
  Start();
  auto sensor = shell_->SensorSession(0);
  ASSERT_NE(sensor, nullptr);
  // The demo sensor needs no counter.
  EXPECT_FALSE(sensor->NeedsZT.load());
  EXPECT_FALSE(shell_->CheckSensorConnections());
  EXPECT_FALSE(shell_->CheckTimer().isActive());
  // Set by hand, because the demo sensor would otherwise never start the supervision.
  sensor->NeedsZT = true;
  // The first check without a counter only starts the timer and returns false. The second finds
  // the counter still missing and returns true. Neither closes the sensor.
  EXPECT_FALSE(shell_->CheckSensorConnections());
  EXPECT_TRUE(shell_->CheckTimer().isActive());
  EXPECT_TRUE(shell_->CheckSensorConnections());
  next_ = std::make_unique<TConnectionChoice>();
  next_->OpenString = "DemoData";
  next_->SessionType = stCounter;
  shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  ASSERT_NE(shell_->ZTSession(1), nullptr);
  EXPECT_FALSE(shell_->CheckTimer().isActive());
  // Runs the timeout by hand although the timer has stopped. With a counter connected it must
  // leave the sensor open.
  shell_->CheckTimerTimer();
  EXPECT_TRUE(sensor->Connected.load());
}

}  // namespace
}  // namespace qmx
