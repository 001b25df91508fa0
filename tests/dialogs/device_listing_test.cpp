// The connection dialog lists the local devices on a worker (std::thread):
// it shows at once and answers its buttons while a listing hangs, fills its
// lists when the listing is through, starts no second listing while one
// runs, and may go while one runs. The source API lists for real; only the
// port scan (and the LabJack library's list) is a fake held on a gate.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "dialogs/connection_settings.h"
#include "dialogs/recording_boxes.h"
#include "qt_test_app.h"
#include "shots.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"
#include "test_gate.h"
#include "wait_until.h"

namespace qmx {
namespace {

using Gate = test::TGate;

std::string Items(const QComboBox* combo) {
  std::string s;
  for (int i = 0; i < combo->count(); ++i) s += (i > 0 ? "," : "") + combo->itemText(i).toStdString();
  return s;
}

void Click(QWidget& w, const QString& caption) {
  for (QAbstractButton* b : w.findChildren<QAbstractButton*>())
    if (QString(b->text()).remove(QLatin1Char('&')) == caption && b->isVisible() && b->isEnabled()) {
      b->click();
      return;
    }
  ADD_FAILURE() << "no button " << caption.toStdString();
}

// A picture of the dialog as it is, when QMX_SHOT_DIR asks for one (Qt
// converts the picture on its pooled threads).
void Shot(QWidget& w, const std::string& name) {
  if (std::getenv("QMX_SHOT_DIR") == nullptr) return;
  test::SaveShot(w.grab().toImage(), name);
}

// Runs the window's events until the dialog's listings are shown.
bool Listed(TFormConnectionSettings& d) {
  return test::WaitUntil([&] {
    QApplication::processEvents();
    return !d.Searching();
  });
}

class DeviceListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    boxes_ = std::make_shared<test::RecordingBoxes>();
    SetMessageBoxes(boxes_);
    Multi_Finalize();
    Multi_Initialize();
    // Two serial ports behind a scan held on the gate; no USB bus.
    ModifySourceDeviceFactories([gate = gate_](TSourceDeviceFactories& f) {
      f.SerialPorts = [gate](std::string&) {
        gate->Pass();
        return std::vector<std::string>{"/dev/ttyQMX0", "/dev/ttyQMX1"};
      };
      f.UsbDevices = [](std::string&) { return std::vector<TDevicePtr>{}; };
    });
  }
  void TearDown() override {
    gate_->Open();
    labJackGate_->Open();
    EXPECT_TRUE(test::WaitUntil([this] { return Multi_ListingsRunning() == 0 && labJackGate_->Waiting() == 0; }));
    Multi_Finalize();
    ResetSourceDeviceFactories();
    SetMessageBoxes(nullptr);
  }

  // The program's services, with a LabJack library whose list is held on
  // its own gate.
  TConnectionDialogServices Services() {
    TConnectionDialogServices s = SystemConnectionServices(nullptr);
    s.LabJackLoaded = true;
    s.ListLabJack = [gate = labJackGate_](std::vector<TLJMFoundDevice>& found, std::string&) {
      gate->Pass();
      TLJMFoundDevice d;
      d.ConnectionType = kLJMConnectionEthernet;
      d.SerialNumber = 470010002;
      d.Address = 0x0A000005;
      found.push_back(d);
      return int32_t(0);
    };
    return s;
  }

  TAppSettings settings_;
  std::shared_ptr<test::RecordingBoxes> boxes_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<Gate> labJackGate_ = std::make_shared<Gate>();
};

// "New Source...": the dialog shows while the listing hangs, its controls
// work, and Cancel returns at once; the list comes when the listing ends.
TEST_F(DeviceListingTest, TheDialogAnswersItsButtonsWhileTheListingHangs) {
  TFormConnectionSettings dialog(settings_, Services());
  ASSERT_TRUE(gate_->AwaitWaiting(1)) << "no listing at creation";
  dialog.SetOpenParams("", ctUSB, 0xFFFF00, "", stCounter);
  bool answered = false;
  QTimer::singleShot(0, &dialog, [&] {
    answered = true;
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.Searching());
    EXPECT_EQ(dialog.ListStatus()->text(), "Searching for devices...");
    EXPECT_EQ(dialog.ComboUSB()->count(), 0);
    dialog.ConnectionRadio(ctSerial)->click();
    EXPECT_EQ(dialog.ConnectionType(), ctSerial);
    EXPECT_EQ(dialog.ListStatus()->text(), "Searching for devices...");
    dialog.ConnectionRadio(ctCAN)->click();
    EXPECT_EQ(dialog.CanHeading()->text(), "Searching for devices...");
    Shot(dialog, "connection_searching_can.png");
    dialog.ConnectionRadio(ctSerial)->click();
    dialog.adjustSize();
    Shot(dialog, "connection_searching.png");
    Click(dialog, "Cancel");
  });
  EXPECT_EQ(dialog.exec(), QDialog::Rejected);
  EXPECT_TRUE(answered);
  EXPECT_EQ(gate_->Waiting(), 1) << "Cancel returned while the listing still hangs";
  EXPECT_TRUE(dialog.Searching());

  gate_->Open();
  ASSERT_TRUE(Listed(dialog));
  EXPECT_EQ(Items(dialog.ComboSerial()), "/dev/ttyQMX0,/dev/ttyQMX1");
  EXPECT_EQ(dialog.ListStatus()->text(), "");
  EXPECT_EQ(dialog.CanHeading()->text(), "No CAN devices found on USB");
  EXPECT_EQ(gate_->calls, 1) << "showing the dialog started no second listing";
  EXPECT_TRUE(boxes_->shown.empty());
  dialog.show();
  Shot(dialog, "connection_listed_serial.png");
  dialog.ConnectionRadio(ctUSB)->click();
  EXPECT_EQ(dialog.ListStatus()->text(), "No Z+T devices found on USB");
  Shot(dialog, "connection_listed_usb.png");
  dialog.hide();
}

// Dropping a list down, "Refresh" and showing the dialog again while a
// listing hangs start no second listing; once it ended, they list again.
TEST_F(DeviceListingTest, ASecondRefreshWhileOneHangsStartsNoSecondListing) {
  TFormConnectionSettings dialog(settings_, Services());
  ASSERT_TRUE(gate_->AwaitWaiting(1));
  dialog.show();
  dialog.SetOpenParams("", ctSerial, 0xFFFF00, "", stCounter);
  dialog.ComboSerial()->showPopup();
  dialog.ComboSerial()->hidePopup();
  dialog.RefreshDevices();
  QApplication::processEvents();
  EXPECT_EQ(gate_->calls, 1);
  gate_->Open();
  ASSERT_TRUE(Listed(dialog));
  EXPECT_EQ(dialog.ComboSerial()->count(), 2);
  dialog.ComboSerial()->showPopup();
  dialog.ComboSerial()->hidePopup();
  ASSERT_TRUE(Listed(dialog));
  EXPECT_EQ(gate_->calls, 2) << "a drop-down lists again once no listing runs";

  // The LabJack list behind "Refresh" alike.
  dialog.SetSessionType(stLabJackT4);
  ASSERT_TRUE(labJackGate_->AwaitWaiting(1));
  EXPECT_EQ(dialog.ComboIP()->currentText(), "No LabJack devices found");
  EXPECT_EQ(dialog.ListStatus()->text(), "Searching for devices...");
  Shot(dialog, "connection_searching_labjack.png");
  dialog.RefreshButton()->click();
  dialog.RefreshButton()->click();
  QApplication::processEvents();
  EXPECT_EQ(labJackGate_->calls, 1);
  labJackGate_->Open();
  ASSERT_TRUE(Listed(dialog));
  EXPECT_EQ(dialog.ComboIP()->currentText(), "10.0.0.5");
  EXPECT_EQ(dialog.GetOpenString(), "LabJack-T4: 10.0.0.5");
  dialog.hide();
}

// Ok before the list came takes the open string the dialog was given (or
// the entry chosen); once the list came, the entry listed stays chosen.
TEST_F(DeviceListingTest, OkBeforeTheListCameTakesTheOpenStringShown) {
  struct Case {
    const char* name;
    int32_t type;
    std::string openString;
    std::string afterListing;  // the open string once the list came
  };
  const Case cases[] = {
      {"serial port listed", ctSerial, "/dev/ttyQMX1:57600", "/dev/ttyQMX1:57600"},
      {"usb counter not attached", ctUSB, "QMB USB 1234 USERID=2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate_->Close();
    const int before = gate_->calls;
    TFormConnectionSettings dialog(settings_, Services());
    ASSERT_TRUE(test::WaitUntil([&] { return gate_->calls > before; }));
    dialog.SetOpenParams(c.openString, c.type, 0xFFFF00, "Lab", stCounter);
    QTimer::singleShot(0, &dialog, [&] { Click(dialog, "Ok"); });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted) << (boxes_->shown.empty() ? "" : boxes_->shown.back().text);
    EXPECT_TRUE(dialog.Searching());
    EXPECT_EQ(dialog.GetOpenString(), c.openString);
    gate_->Open();
    ASSERT_TRUE(Listed(dialog));
    EXPECT_EQ(dialog.GetOpenString(), c.afterListing);
  }
}

// The dialog may go while its listing hangs: the listing ends on its own and
// writes only into what it shares.
TEST_F(DeviceListingTest, TheDialogGoesWhileItsListingHangs) {
  auto dialog = std::make_unique<TFormConnectionSettings>(settings_, Services());
  dialog->SetSessionType(stLabJackT4);
  ASSERT_TRUE(gate_->AwaitWaiting(1));
  ASSERT_TRUE(labJackGate_->AwaitWaiting(1));
  dialog.reset();
  gate_->Open();
  labJackGate_->Open();
  EXPECT_TRUE(test::WaitUntil([this] { return Multi_ListingsRunning() == 0 && labJackGate_->Waiting() == 0; }));
  // The listing went into the source API.
  std::string error;
  EXPECT_TRUE(Multi_WithLocalDevice("/dev/ttyQMX1", error, [](const TZT_BaseDevice&) {})) << error;
  EXPECT_EQ(gate_->calls, 1);
}

}  // namespace
}  // namespace qmx
