/*
 * Drives the connection settings dialog through its widgets and compares the open strings,
 * messages, focus and stored settings that come out. The fixture replaces what the dialog would
 * ask of the machine: device listing, host look-up, address chooser, message boxes and beep.
 * Listing and look-up run on workers, so a test pumps the window's events until Searching() or
 * LookingUp() turns false before it checks anything that depends on them. Device texts and the
 * failure code are copied when a dialog is built and must be set before that; the host table is
 * shared under a lock and may change later.
 */
#include "dialogs/connection_settings.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <map>
#include <mutex>

#include "dialogs/select_ip_from_host.h"
#include "qt_test_app.h"
#include "shots.h"
#include "test_gate.h"
#include "wait_until.h"

namespace qmx {
namespace {

// Message boxes that answer at once and remember what they showed.
class TScriptedBoxes : public TMessageBoxes {
 public:
  // Questions are answered No and other kinds OK, so no test waits for a user. The box is recorded
  // before the answer, in the order shown.
  int32_t Show(TMessageBoxKind kind, const std::string& text, const std::string& caption) override {
    shown.push_back({kind, text, caption});
    return kind == mbQuestion ? idNo : idOK;
  }
  struct Box {
    TMessageBoxKind Kind;
    std::string Text, Caption;
  };
  std::vector<Box> shown;
};

// Gives the preset answer whatever list is offered. An empty answer stands for a user who picked
// nothing, which the dialog reports as "IP not selected".
class TScriptedChooser : public THostAddressChooser {
 public:
  std::string ChooseAddress(const std::string& host, const std::vector<std::string>& list) override {
    // Host and number of addresses are kept as one text: three addresses for multi.lab give
    // "multi.lab:3".
    asked.push_back(host + ":" + std::to_string(list.size()));
    return answer;
  }
  std::string answer;
  std::vector<std::string> asked;
};

class ConnectionDialogTest : public ::testing::Test {
 protected:
  // The application object comes first because Qt widgets cannot be built without one. The fixture
  // keeps its own pointer to the boxes so that tests can read what was shown.
  void SetUp() override {
    test::TestApp();
    boxes_ = std::make_shared<TScriptedBoxes>();
    SetMessageBoxes(boxes_);
  }
  // SetMessageBoxes is a free function and not bound to the fixture, so the scripted boxes have to
  // be taken out here by hand.
  void TearDown() override { SetMessageBoxes(nullptr); }

  // Chooser and Beep refer to the fixture itself, so a dialog built with these services must not
  // outlive it. The tests keep their dialogs as locals, which end before the fixture does.
  TConnectionDialogServices Services(int32_t mask = 1) {
    TConnectionDialogServices s;
    // Runs on the dialog's worker: it reads copies, never the fixture.
    s.ListDevices = [devices = devices_, failing = failing_] {
      TDeviceNames names;
      // The captured map is const inside the lambda, hence at(), which throws for a missing key.
      // Tests may change the texts under 1, 2 and 4 but must keep all three keys.
      names.Serial = devices.at(1);
      names.Usb = devices.at(2);
      names.Can = devices.at(4);
      names.Failed = failing;
      if (failing != 0) names.Error = "Enumerate USB Ports failed: no access";
      return names;
    };
    // Runs on the dialog's look-up worker.
    s.Resolve = [hosts = hosts_](const std::string& host, std::string& error)
        -> std::optional<std::vector<std::string>> {
      // The gate is fetched under the lock but passed without it. Holding the lock while the gate
      // blocks would stall SetHost and every other look-up until the gate opens. The shared
      // pointer keeps the gate alive meanwhile.
      std::shared_ptr<test::TGate> gate;
      {
        std::lock_guard lock(hosts->Lock);
        gate = hosts->Gate;
      }
      if (gate) gate->Pass();
      // Locked again only after the gate, so the answer reflects the host table at the moment the
      // look-up is let through, not when it began.
      std::lock_guard lock(hosts->Lock);
      const auto it = hosts->List.find(host);
      // A host that is not in the table is a failure with an error text. A host with an empty
      // address list is returned as a success, and the dialog itself turns that into "Host not
      // found".
      if (it == hosts->List.end()) {
        error = "Unknown host " + host;
        return std::nullopt;
      }
      return it->second;
    };
    s.Chooser = &chooser_;
    s.SessionTypeMask = mask;
    s.Beep = [this] { ++beeps_; };
    return s;
  }
  // A new dialog, once its first device listing is shown.
  std::unique_ptr<TFormConnectionSettings> Dialog(int32_t mask = 1) {
    auto d = std::make_unique<TFormConnectionSettings>(settings_, Services(mask));
    // EXPECT and not ASSERT, because a fatal gtest assertion needs a function returning void. A
    // listing that never ends is therefore reported here and the test still goes on with the
    // dialog.
    EXPECT_TRUE(Listed(*d));
    return d;
  }
  // Runs the window's events until the dialog's listings are shown.
  static bool Listed(TFormConnectionSettings& d) {
    return test::WaitUntil([&] {
      QApplication::processEvents();
      return !d.Searching();
    });
  }
  // Runs the window's events until the address look-up's answer is in.
  static bool LookedUp(TFormConnectionSettings& d) {
    return test::WaitUntil([&] {
      QApplication::processEvents();
      return !d.LookingUp();
    });
  }
  // The check of text once the look-up it starts has answered.
  static bool Resolved(TFormConnectionSettings& d, const std::string& text) {
    // The first call only starts the look-up and its result is dropped. The second call, with the
    // same text, returns the verdict based on the answer. Both must get the same text, or the
    // second would ask about another host.
    d.CheckRemoteIP(text);
    EXPECT_TRUE(LookedUp(d)) << text;
    return d.CheckRemoteIP(text);
  }
  void SetHost(const std::string& name, std::vector<std::string> addresses) {
    std::lock_guard lock(hosts_->Lock);
    hosts_->List[name] = std::move(addresses);
  }

  TAppSettings settings_;
  std::shared_ptr<TScriptedBoxes> boxes_;
  TScriptedChooser chooser_;
  // Comma-separated device names by kind: 1 serial, 2 USB, 4 CAN. The order sets the combo index,
  // so USB index 1 is "QMB USB 9999"; an empty text means no devices. Services() copies the map,
  // so a change reaches only dialogs built afterwards.
  std::map<int32_t, std::string> devices_{{1, "/dev/ttyS0, /dev/ttyS1"},
                                          {2, "QMB USB 1234,QMB USB 9999"},
                                          {4, ""}};
  // Read by the look-up worker and written by the test, so List and Gate are touched only under
  // Lock.
  struct THosts {
    std::mutex Lock;
    std::map<std::string, std::vector<std::string>> List{
        {"counter.lab", {"10.2.0.9"}}, {"multi.lab", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}}};
    std::shared_ptr<test::TGate> Gate;  // holds every look-up while set
  };
  // Shared with the Resolve lambda, so a look-up still running when the fixture goes keeps valid
  // data.
  std::shared_ptr<THosts> hosts_ = std::make_shared<THosts>();
  // Handed on as the listing's Failed value; anything but 0 also adds the error text.
  int32_t failing_ = 0;
  int beeps_ = 0;
};

// One round trip: fill sets the widgets after the connection type has been chosen, openString is
// what the dialog must then produce.
struct OpenStringCase {
  const char* name;
  int32_t type;
  std::function<void(TFormConnectionSettings&)> fill;
  std::string openString;
  std::string readBack;  // the open string after reading it into a new dialog; empty: the same
};

TEST_F(ConnectionDialogTest, OpenStringOfEveryConnectionKindReadsBackIntoTheDialog) {
  const std::vector<OpenStringCase> cases = {
      {"usb", ctUSB, [](auto& d) { d.ComboUSB()->setCurrentIndex(1); }, "QMB USB 9999", ""},
      {"usb user id", ctUSB,
       [](auto& d) {
         d.ComboUSB()->setCurrentIndex(0);
         d.ComboUserID()->setCurrentIndex(2);
       },
       "QMB USB 1234 USERID=2", ""},
      {"serial", ctSerial,
       [](auto& d) {
         d.ComboSerial()->setCurrentIndex(1);
         d.BaudRateInput()->setText("57600");
       },
       "/dev/ttyS1:57600", ""},
      {"serial bad baud", ctSerial,
       [](auto& d) {
         // A baud rate that is not a number is left out of the open string. Reading "/dev/ttyS1"
         // back fills in 115200, so this is the one case whose string changes on the way.
         d.ComboSerial()->setCurrentIndex(1);
         d.BaudRateInput()->setText("fast");
       },
       "/dev/ttyS1", "/dev/ttyS1:115200"},
      {"network with port", ctNetwork,
       [](auto& d) {
         // A complete numeric address is accepted without a look-up, so no wait is needed; the
         // host table does not even contain it.
         d.CheckRemoteIP("10.1.1.7");
         d.LocalDataPort()->setText("5000");
       },
       "10.1.1.7:5000", ""},
      {"network", ctNetwork, [](auto& d) { d.CheckRemoteIP("10.1.1.7"); }, "10.1.1.7", ""},
      {"network host name", ctNetwork,
       [](auto& d) {
         // A name has to be resolved before it counts. The open string then carries the name
         // behind "HOST:/" and not the address 10.2.0.9.
         Resolved(d, "counter.lab");
         d.LocalDataPort()->setText("5001");
       },
       "HOST:/counter.lab:5001", ""},
      {"server", ctTCPServer, [](auto& d) { d.RemoteServer()->setText("127.0.0.1:4001"); },
       "TCP:127.0.0.1:4001", ""},
      {"test data", ctFile,
       [](auto& d) {
         d.LocalFilename()->setText("/data/run.bin");
         d.LoopForEver()->setChecked(true);
         d.WaitInterval()->setChecked(true);
       },
       "/data/run.bin LOOP_FOR_EVER WAIT_INTERVAL", ""},
      {"test data plain", ctFile, [](auto& d) { d.LocalFilename()->setText("/data/r.txt"); },
       "/data/r.txt", ""},
      {"can", ctCAN,
       [](auto& d) {
         // The node index appears as one hexadecimal digit: 15 gives TARVOF, and 3 in the next
         // case gives TARVO3.
         d.CanNode()->setCurrentIndex(15);
         d.CanChannel()->setCurrentIndex(0);
       },
       "CAN:TARVOF CHANNEL0", ""},
      {"can node 3", ctCAN,
       [](auto& d) {
         d.CanNode()->setCurrentIndex(3);
         d.CanChannel()->setCurrentIndex(2);
       },
       "CAN:TARVO3 CHANNEL2", ""},
      {"archive", ctArchive,
       [](auto& d) {
         // The archive takes its address from the same field as the TCP server; only the prefix
         // and the period tell the two strings apart.
         d.RemoteServer()->setText("127.0.0.1:4001");
         d.ArchivePeriod()->setText("20240305_120000;20240305_130000");
       },
       "ARCHIVE:127.0.0.1:4001 20240305_120000;20240305_130000", ""},
      {"none", ctDemoNone, [](auto& d) { d.NoConnection()->setChecked(true); }, "none", ""},
      {"demo", ctDemoNone, [](auto& d) { d.Demo()->setChecked(true); }, "DemoData", ""},
  };
  for (const OpenStringCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = Dialog();
    dialog->SetConnectionType(c.type);
    c.fill(*dialog);
    EXPECT_EQ(dialog->GetOpenString(), c.openString);
    // The description leaves out the user id: "QMB USB 1234 USERID=2" is cut at position 12 to
    // "QMB USB 1234". Without a user id, find returns npos and substr keeps the whole string.
    EXPECT_EQ(dialog->DescribeConnection(), c.openString.substr(0, c.openString.find(" USERID=")));

    auto again = Dialog();
    again->SetOpenParams(c.openString, c.type, 0x0000FF, "Lab counter", stCounter);
    // Reading back "HOST:/counter.lab:5001" needs the name resolved again, and the open string is
    // only compared once that answer is in.
    ASSERT_TRUE(LookedUp(*again));
    EXPECT_EQ(again->ConnectionType(), c.type);
    EXPECT_EQ(again->GetOpenString(), c.readBack.empty() ? c.openString : c.readBack);
    EXPECT_EQ(again->GetFriendlyName(), "Lab counter");
    EXPECT_EQ(again->GetColour(), 0x0000FF);
  }
  // Checked once after the loop, so it covers all cases: neither building nor reading an open
  // string may raise a message box.
  EXPECT_TRUE(boxes_->shown.empty());
}

TEST_F(ConnectionDialogTest, MissingAddressesAreDescribedAndOkStaysOpen) {
  struct Case {
    int32_t type;
    std::string devicesUsb;
    std::string text;
  };
  for (const Case& c : {Case{ctUSB, "", "No Z+T devices found on USB"},
                        Case{ctNetwork, "", "Network address missing"},
                        Case{ctTCPServer, "", "TCP server address missing"},
                        Case{ctFile, "", "Filename missing"},
                        Case{ctArchive, "", "TCP archive address missing"}}) {
    SCOPED_TRACE(c.text);
    // Set before Dialog(), since the listing works on a copy. With no USB device the USB case has
    // nothing to connect to.
    devices_[2] = c.devicesUsb;
    boxes_->shown.clear();
    auto dialog = Dialog();
    dialog->SetConnectionType(c.type);
    // Server address and file name are emptied by hand. The address of the network case is not, so
    // that case relies on a new dialog with unused settings starting without one.
    dialog->RemoteServer()->clear();
    dialog->LocalFilename()->clear();
    EXPECT_EQ(dialog->GetOpenString(), "");
    EXPECT_EQ(dialog->DescribeConnection(), c.text);
    EXPECT_FALSE(dialog->OkClick());
    // One refused Ok means exactly one box, and its text is the same as DescribeConnection()
    // gives.
    ASSERT_EQ(boxes_->shown.size(), 1u);
    EXPECT_EQ(boxes_->shown[0].Kind, mbError);
    EXPECT_EQ(boxes_->shown[0].Text, c.text);
    EXPECT_EQ(boxes_->shown[0].Caption, "QMX Connection Settings");
    EXPECT_NE(dialog->result(), QDialog::Accepted);
  }
}

TEST_F(ConnectionDialogTest, OkStoresTheLastValues) {
  auto dialog = Dialog();
  dialog->SetConnectionType(ctFile);
  dialog->LocalFilename()->setText("/data/x.bin");
  dialog->LoopForEver()->setChecked(true);
  dialog->FriendlyNameEdit()->setText("Replay");
  dialog->ComboUserID()->setCurrentIndex(3);
  ASSERT_TRUE(dialog->OkClick());
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  // The fallback values differ from the expected ones, for example 0 against user id 3, so a key
  // that was never stored fails the check instead of passing by its default.
  EXPECT_EQ(settings_.GetString("LocalFilename", ""), "/data/x.bin");
  EXPECT_EQ(settings_.GetString("FileLoop", ""), "True");
  EXPECT_EQ(settings_.GetString("FriendlyName", ""), "Replay");
  EXPECT_EQ(settings_.GetInteger("UserID", 0), 3);
  EXPECT_EQ(settings_.GetInteger("ConnectionType", -1), ctFile);
  // The next dialog starts from them.
  auto next = Dialog();
  EXPECT_EQ(next->ConnectionType(), ctFile);
  // The new dialog shares only settings_ with the first, so file, loop flag and user id must all
  // have come through the stored values.
  EXPECT_EQ(next->GetOpenString(), "/data/x.bin LOOP_FOR_EVER USERID=3");
}

TEST_F(ConnectionDialogTest, HostNamesResolveToOneOrAChosenAddress) {
  auto dialog = Dialog();
  EXPECT_TRUE(Resolved(*dialog, "counter.lab"));
  EXPECT_EQ(dialog->HostName(), "counter.lab");
  EXPECT_EQ(dialog->HostAddress(), "10.2.0.9");

  chooser_.answer = "10.0.0.2";
  EXPECT_TRUE(Resolved(*dialog, "multi.lab"));
  EXPECT_EQ(dialog->HostName(), "");  // the open string holds the address
  EXPECT_EQ(dialog->HostAddress(), "10.0.0.2");
  // Resolved() checks the name twice, yet the chooser is asked once. A check that asked again on
  // each call would leave two entries here.
  EXPECT_EQ(chooser_.asked, std::vector<std::string>{"multi.lab:3"});

  chooser_.answer.clear();
  // Called directly, without waiting: the addresses of multi.lab are already known from the check
  // above, and only the choice is made anew, this time with nothing picked.
  EXPECT_FALSE(dialog->CheckRemoteIP("multi.lab"));
  EXPECT_EQ(dialog->AddressError(), "IP not selected");
  EXPECT_FALSE(Resolved(*dialog, "nowhere.lab"));
  EXPECT_EQ(dialog->AddressError(), "Unknown host nowhere.lab");
  SetHost("empty.lab", {});
  EXPECT_FALSE(Resolved(*dialog, "empty.lab"));
  EXPECT_EQ(dialog->AddressError(), "Host not found");
  // An incomplete number is judged on the spot, not looked up as a host name, and leaves no
  // address behind from an earlier check.
  EXPECT_TRUE(dialog->CheckRemoteIP("10.1.2"));
  EXPECT_EQ(dialog->AddressError(), "invalid IP");
  EXPECT_EQ(dialog->HostAddress(), "");
  EXPECT_FALSE(dialog->CheckRemoteIP(""));
}

TEST_F(ConnectionDialogTest, EditsRefuseKeysTheyCannotHold) {
  auto dialog = Dialog();
  dialog->SetConnectionType(ctNetwork);
  // Sends one key press per character, carrying only its text. sendEvent returns after the edit
  // has handled the key, so text and beep count can be read straight away.
  auto type = [](QLineEdit* e, const QString& text) {
    for (QChar ch : text) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
      QApplication::sendEvent(e, &press);
    }
  };
  dialog->LocalDataPort()->clear();
  // The x is refused with a beep and the digits around it stay: 5, 0, 1. The beep count is not
  // reset, so the later expectations of 2 and 3 include this one.
  type(dialog->LocalDataPort(), "50x1");
  EXPECT_EQ(dialog->LocalDataPort()->text(), "501");
  EXPECT_EQ(beeps_, 1);
  dialog->RemoteIP()->clear();
  // The comma is taken as a dot without a beep and the semicolon is refused, so "10,1;2" becomes
  // "10.12" with one more beep.
  type(dialog->RemoteIP(), "10,1;2");
  EXPECT_EQ(dialog->RemoteIP()->text(), "10.12");
  EXPECT_EQ(beeps_, 2);
  dialog->SetConnectionType(ctTCPServer);
  dialog->RemoteServer()->clear();
  // Here the colon before the port is allowed as well; only the letter is refused, which leaves
  // "1.2:3".
  type(dialog->RemoteServer(), "1,2:3a");
  EXPECT_EQ(dialog->RemoteServer()->text(), "1.2:3");
  EXPECT_EQ(beeps_, 3);
}

TEST_F(ConnectionDialogTest, OfferedDeviceTypesAndTheirRules) {
  auto counterOnly = Dialog();
  EXPECT_EQ(counterOnly->ComboSession()->count(), 1);
  EXPECT_EQ(counterOnly->ComboSession()->itemText(0), "Z+T QMB/HMV Device");
  // Asking for an id that is not offered selects the first one.
  counterOnly->SetSessionType(stTCW122B);
  EXPECT_EQ(counterOnly->GetSessionType(), stCounter);
  counterOnly->SetSessionType(stQMB2);
  EXPECT_EQ(counterOnly->GetSessionType(), stCounter);

  auto withSensor = Dialog(7);  // the LabJack library is not loaded
  ASSERT_EQ(withSensor->ComboSession()->count(), 2);
  // Choosing this device also moves the connection type to network and disables the radios for USB
  // and CAN, while the demo page stays open to it.
  withSensor->SetSessionType(stTCW122B);
  EXPECT_EQ(withSensor->ConnectionType(), ctNetwork);
  EXPECT_FALSE(withSensor->ConnectionRadio(ctUSB)->isEnabled());
  EXPECT_FALSE(withSensor->ConnectionRadio(ctCAN)->isEnabled());
  EXPECT_TRUE(withSensor->ConnectionRadio(ctDemoNone)->isEnabled());
  withSensor->CheckRemoteIP("10.1.1.7");
  EXPECT_EQ(withSensor->GetOpenString(), "TCW122B-CM: 10.1.1.7");
  // The colour given here differs from the 0x0000FF expected after the click on Demo, so that
  // value shows the preset overwriting it, as it does the empty name.
  withSensor->SetOpenParams("TCW122B-CM: 10.1.1.8", ctNetwork, 0xFF0000, "", stTCW122B);
  EXPECT_EQ(withSensor->GetOpenString(), "TCW122B-CM: 10.1.1.8");
  withSensor->SetConnectionType(ctDemoNone);
  // click() emits the clicked signal as a user's click would; setChecked() would only change the
  // state.
  withSensor->Demo()->click();
  EXPECT_EQ(withSensor->GetOpenString(), "DemoSensor");
  EXPECT_EQ(withSensor->GetFriendlyName(), "Demo Sensor");
  EXPECT_EQ(withSensor->GetColour(), 0x0000FF);
}

TEST_F(ConnectionDialogTest, DemoPresetsAndCanHeading) {
  auto dialog = Dialog();
  EXPECT_EQ(dialog->CanHeading()->text(), "No CAN devices found on USB");
  dialog->ConnectionRadio(ctDemoNone)->click();
  dialog->Demo()->click();
  EXPECT_EQ(dialog->GetFriendlyName(), "Demo QMB");
  EXPECT_EQ(dialog->GetColour(), 0x0000FF);
  EXPECT_FALSE(dialog->ClearTransmitBuffer());
  EXPECT_EQ(dialog->GetOpenString(), "DemoData");

  // The dialog above keeps its own copy of the device texts, so the CAN adapter shows up only in a
  // newly built one.
  devices_[4] = "PCAN_USBBUS1";
  auto withCan = Dialog();
  withCan->ConnectionRadio(ctCAN)->click();
  EXPECT_EQ(withCan->CanHeading()->text(), "Connect to Z+T device via PCAN-USB-Adapter");
  EXPECT_TRUE(withCan->CanNode()->isEnabled());
}

TEST_F(ConnectionDialogTest, FailedEnumerationIsShown) {
  failing_ = 2;
  auto dialog = Dialog();
  // Listed while nobody looks: logged only.
  EXPECT_TRUE(boxes_->shown.empty());
  dialog->show();
  // The same failure that passed silently above must reach the user now that the dialog is
  // visible. The box puts "Enumerate Devices failed: " in front of the listing's own error.
  dialog->RefreshDevices();
  ASSERT_TRUE(Listed(*dialog));
  ASSERT_FALSE(boxes_->shown.empty());
  EXPECT_EQ(boxes_->shown[0].Text, "Enumerate Devices failed: Enumerate USB Ports failed: no access");
}

// The device address never keeps the keyboard, empty or unresolved: Tab and
// clicks move on and what is wrong is said under the field; Ok says it in a
// box and gives the field the focus; Escape and Cancel close the dialog
// whatever the field holds. Keys and clicks go to the real widgets.
TEST_F(ConnectionDialogTest, DeviceAddressNeverKeepsTheKeyboard) {
  // The note under the field is the short reason. For an address that was typed but not resolved,
  // the box adds the text entered and an example of a valid one.
  const struct {
    const char* name;
    QString typed;
    QString note;     // under the field once it is left
    std::string box;  // on Ok
  } kCases[] = {
      {"empty", QString(), "Network address missing", "Network address missing"},
      {"unresolved", "nowhere.lab", "Unknown host nowhere.lab",
       "Device IP: \"nowhere.lab\" cannot be read.\nEnter an IPv4 address such as 192.168.1.10 or a host name "
       "(Unknown host nowhere.lab)."},
  };
  for (const auto& c : kCases) {
    // Both ways out get a fresh dialog, because each run ends with the dialog closed.
    for (const bool byEscape : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (byEscape ? ", Escape" : ", Cancel"));
      boxes_->shown.clear();
      beeps_ = 0;
      auto dialog = Dialog();
      dialog->SetOpenParams("", ctNetwork, 0xFFFF00, "", stCounter);
      dialog->show();
      dialog->activateWindow();
      // Qt reports a focus widget only for an active window, so every focus check below depends on
      // this wait.
      ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
      QLineEdit* ip = dialog->RemoteIP();
      QTest::mouseClick(ip, Qt::LeftButton);
      ASSERT_EQ(QApplication::focusWidget(), ip);
      ip->selectAll();
      QTest::keyClick(ip, Qt::Key_Delete);
      QTest::keyClicks(ip, c.typed);

      // Tab moves on at once; the look-up's answer comes under the field.
      QTest::keyClick(ip, Qt::Key_Tab);
      EXPECT_EQ(QApplication::focusWidget(), dialog->LocalDataPort());
      ASSERT_TRUE(LookedUp(*dialog));
      // Runs what the answer may still have queued, so that a late jump of the focus back to the
      // address would show in the next check.
      QApplication::processEvents();
      EXPECT_EQ(QApplication::focusWidget(), dialog->LocalDataPort());
      EXPECT_EQ(dialog->RemoteError()->text(), c.note);
      // Leaving the field and getting the answer together beep once, for the empty and for the
      // unresolved address alike.
      EXPECT_EQ(beeps_, 1);

      // Back into the address and out again by clicking another field.
      QTest::mouseClick(ip, Qt::LeftButton);
      EXPECT_EQ(QApplication::focusWidget(), ip);
      QTest::mouseClick(dialog->FriendlyNameEdit(), Qt::LeftButton);
      QApplication::processEvents();
      EXPECT_EQ(QApplication::focusWidget(), dialog->FriendlyNameEdit());
      EXPECT_EQ(dialog->RemoteError()->text(), c.note);

      // Ok says it in words; the dialog stays, the field has the focus.
      QPushButton* ok = dialog->findChild<QPushButton*>(QStringLiteral("btnOk"));
      ASSERT_NE(ok, nullptr);
      QTest::mouseClick(ok, Qt::LeftButton);
      QApplication::processEvents();
      ASSERT_EQ(boxes_->shown.size(), 1u);
      EXPECT_EQ(boxes_->shown[0].Text, c.box);
      EXPECT_EQ(boxes_->shown[0].Caption, "QMX Connection Settings");
      EXPECT_TRUE(dialog->isVisible());
      EXPECT_EQ(QApplication::focusWidget(), ip);

      // Escape in the field, or Cancel, closes the dialog.
      if (byEscape) {
        QTest::keyClick(ip, Qt::Key_Escape);
      } else {
        QPushButton* cancel = dialog->findChild<QPushButton*>(QStringLiteral("btnCancel"));
        ASSERT_NE(cancel, nullptr);
        QTest::mouseClick(cancel, Qt::LeftButton);
      }
      QApplication::processEvents();
      EXPECT_FALSE(dialog->isVisible());
      EXPECT_EQ(dialog->result(), QDialog::Rejected);
      // Still the one box from Ok: closing must not check the address again and complain a second
      // time.
      EXPECT_EQ(boxes_->shown.size(), 1u);
    }
  }
}

// A name server that takes its time: the window goes on meanwhile (focus,
// keys), Ok waits for the answer and then closes with the name; Escape
// closes the dialog while a look-up hangs.
TEST_F(ConnectionDialogTest, SlowLookUpLeavesTheWindowFree) {
  auto gate = std::make_shared<test::TGate>();
  {
    std::lock_guard lock(hosts_->Lock);
    // Each look-up reads the gate when it starts, so it must be in place before a name is typed.
    hosts_->Gate = gate;
  }
  auto dialog = Dialog();
  dialog->SetOpenParams("", ctNetwork, 0xFFFF00, "", stCounter);
  // An empty port keeps the expected open string at "HOST:/counter.lab" with no port behind it.
  dialog->LocalDataPort()->clear();
  dialog->show();
  dialog->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
  QLineEdit* ip = dialog->RemoteIP();
  QTest::mouseClick(ip, Qt::LeftButton);
  ip->clear();
  QTest::keyClicks(ip, QStringLiteral("counter.lab"));
  QTest::keyClick(ip, Qt::Key_Tab);
  // Waits until the worker really stands at the gate. Without this, the checks that follow could
  // run before the look-up began and would prove nothing about a hanging one.
  ASSERT_TRUE(gate->AwaitWaiting(1));
  EXPECT_EQ(QApplication::focusWidget(), dialog->LocalDataPort());
  EXPECT_EQ(dialog->RemoteError()->text(), "Looking up \"counter.lab\"...");
  QTest::mouseClick(dialog->FriendlyNameEdit(), Qt::LeftButton);
  dialog->FriendlyNameEdit()->clear();
  QTest::keyClicks(dialog->FriendlyNameEdit(), QStringLiteral("Lab"));
  EXPECT_EQ(dialog->FriendlyNameEdit()->text(), "Lab");
  QPushButton* ok = dialog->findChild<QPushButton*>(QStringLiteral("btnOk"));
  ASSERT_NE(ok, nullptr);
  QTest::mouseClick(ok, Qt::LeftButton);
  QApplication::processEvents();
  // Ok is pending here: the dialog neither closes nor complains while the answer is open. Opening
  // the gate completes it without a second click.
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(boxes_->shown.empty());
  gate->Open();
  EXPECT_TRUE(test::WaitUntil([&] {
    QApplication::processEvents();
    return !dialog->isVisible();
  }));
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(dialog->GetOpenString(), "HOST:/counter.lab");
  EXPECT_EQ(dialog->GetFriendlyName(), "Lab");
  EXPECT_TRUE(boxes_->shown.empty());

  // A look-up that does not answer: Escape closes at once.
  gate->Close();
  dialog->SetOpenParams("", ctNetwork, 0xFFFF00, "", stCounter);
  dialog->show();
  dialog->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
  QTest::mouseClick(ip, Qt::LeftButton);
  ip->clear();
  QTest::keyClicks(ip, QStringLiteral("slow.lab"));
  QTest::mouseClick(ok, Qt::LeftButton);
  ASSERT_TRUE(gate->AwaitWaiting(1));
  QApplication::processEvents();
  EXPECT_TRUE(dialog->isVisible());
  // The click on Ok may have moved the focus, so the key goes to whichever widget holds it and not
  // to a fixed one.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Rejected);
  // Lets the held worker finish. slow.lab is not in the host table, so its answer is an error; the
  // missing box shows that Escape also dropped the pending Ok.
  gate->Open();
  EXPECT_TRUE(LookedUp(*dialog));
  EXPECT_TRUE(boxes_->shown.empty());
}

TEST_F(ConnectionDialogTest, TransmitChannels) {
  auto dialog = Dialog();
  ASSERT_EQ(dialog->ComboChannels()->count(), 24);
  // The entry's index is the last channel it covers, so the valid values end at 23. Setting 40
  // lies beyond that and reads back as 0.
  EXPECT_EQ(dialog->ComboChannels()->itemText(23), "#1..#23");
  dialog->SetTransmitChannels(5);
  EXPECT_EQ(dialog->GetTransmitChannels(), 5);
  dialog->SetTransmitChannels(40);
  EXPECT_EQ(dialog->GetTransmitChannels(), 0);
}

}  // namespace
}  // namespace qmx

namespace qmx {
namespace {

// With QMX_SHOT_DIR set, the dialog's pages are saved as pictures to look at.
TEST_F(ConnectionDialogTest, PagesForTheEye) {
  if (std::getenv("QMX_SHOT_DIR") == nullptr) GTEST_SKIP() << "QMX_SHOT_DIR not set";
  auto dialog = Dialog();
  dialog->show();
  for (int32_t type : {ctUSB, ctSerial, ctNetwork, ctTCPServer, ctFile, ctCAN, ctArchive, ctDemoNone}) {
    dialog->SetConnectionType(type);
    // Lets the layout and repainting caused by the page change happen before the picture is taken.
    QApplication::processEvents();
    test::SaveShot(dialog->grab().toImage(), "connection_" + std::to_string(type) + ".png");
  }
}

}  // namespace
}  // namespace qmx
