// What a new user types into the dialogs, answered through their buttons:
// the address a dialog shows is the address it takes; a field that cannot be
// read is refused on "Ok" with a message that names it, and the dialog stays
// open with that field focused. Texts of the changed windows fit them.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QKeyEvent>
#include <QTabWidget>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QRadioButton>
#include <QTableWidget>
#include <functional>
#include <memory>

#include "base/messages.h"
#include "base/notification.h"
#include "dialogs/allan_config_form.h"
#include "dialogs/big_message_form.h"
#include "dialogs/channel_color_name.h"
#include "dialogs/digital_input_name.h"
#include "dialogs/linear_combinations.h"
#include "dialogs/log_time_format.h"
#include "dialogs/nom_freq_form.h"
#include "dialogs/qhr_settings_form.h"
#include "dialogs/sensor_range_form.h"
#include "dialogs/clock_alarm_form.h"
#include "dialogs/config_email_server.h"
#include "dialogs/connection_settings.h"
#include "dialogs/email_notify_form.h"
#include "dialogs/graph_center.h"
#include "dialogs/local_server_selection.h"
#include "dialogs/select_ip_from_host.h"
#include "qt_test_app.h"
#include "recording_boxes.h"
#include "shots.h"
#include "widgets/qt_message_boxes.h"
#include "widgets/screens.h"
#include "widgets/text.h"

namespace qmx {
namespace {

// Shows real dialogs, puts input into them, presses their buttons and compares the resulting
// message box, focus and dialog result with what is expected. SetUp installs a recorder in place
// of the real message boxes, so a refusal is noted in boxes_->shown instead of waiting for an
// answer. The table-driven tests fill a dialog, let OkKeepsOpen press "Ok", then read the recorded
// box and the focused field. Dialogs are reused between cases, so each round clears the recorded
// boxes and the old dialog result first. The last two tests install the real boxes for a while and
// put the recorder back afterwards.
class FieldChecksTest : public ::testing::Test {
 protected:
  // The application comes first because Qt cannot build widgets without one. The recorder is new
  // for each test, so its list starts empty and boxes of an earlier test cannot be counted.
  void SetUp() override {
    test::TestApp();
    BuildNotificationCatalogue();
    boxes_ = std::make_shared<test::RecordingBoxes>();
    SetMessageBoxes(boxes_);
  }
  // The message boxes are global, so the recorder is taken out again here; otherwise code running
  // after this test would still report to it.
  void TearDown() override { SetMessageBoxes(nullptr); }

  // Finds a button by its exact caption. Only visible buttons count, so the dialog must be shown
  // before the call: in a hidden dialog every button is invisible and the result is null. Several
  // tests use the result without a check and rely on this order.
  static QPushButton* Button(QWidget& w, const QString& caption) {
    for (QPushButton* b : w.findChildren<QPushButton*>())
      if (b->text() == caption && b->isVisible()) return b;
    return nullptr;
  }
  // Clicks "Ok" of a shown dialog; true when the dialog stayed open.
  bool OkKeepsOpen(QDialog& d) {
    // A dialog keeps the result of its last closing, and show() does not reset it. Without this
    // line a dialog accepted earlier would still read as Accepted and a refusal would look like a
    // closed dialog.
    d.setResult(QDialog::Rejected);
    d.show();
    QApplication::processEvents();
    QPushButton* ok = Button(d, QStringLiteral("Ok"));
    EXPECT_NE(ok, nullptr) << d.windowTitle().toStdString();
    // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded
    // above and the null pointer is kept from the click here.
    if (ok == nullptr) return false;
    ok->click();
    QApplication::processEvents();
    // Both conditions are needed: a dialog that closes is no longer visible, and one that sets
    // Accepted has taken the input even if its window is still up.
    return d.isVisible() && d.result() != QDialog::Accepted;
  }
  // Gives an empty text when no box was recorded, so it can be streamed into any failure message
  // without reading the back of an empty list.
  std::string LastBox() const { return boxes_->shown.empty() ? std::string() : boxes_->shown.back().text; }

  // Stands in for the machine's devices and name lookup, so the tests do not depend on the
  // hardware or network they run on: one serial device is listed and every host lookup fails.
  TConnectionDialogServices Services() {
    TConnectionDialogServices s;
    s.ListDevices = [] {
      TDeviceNames names;
      names.Serial = "/dev/ttyS0";
      return names;
    };
    // An address that is accepted in these tests is therefore accepted although no lookup
    // succeeds; the reason goes out through error and the empty optional marks the failure.
    s.Resolve = [](const std::string& host, std::string& error) -> std::optional<std::vector<std::string>> {
      error = "Unknown host " + host;
      return std::nullopt;
    };
    s.SessionTypeMask = 1;
    s.Beep = [] {};
    return s;
  }

  std::shared_ptr<test::RecordingBoxes> boxes_;
};

// New Source > Network comes back with the address of the last use filled in:
// "Ok" takes what is shown.
TEST_F(FieldChecksTest, RememberedNetworkAddressIsAccepted) {
  TAppSettings settings;
  settings.SetString("RemoteIP", "127.0.0.1");
  settings.SetString("LocalDataPort", "5000");
  TFormConnectionSettings dialog(settings, Services());
  // A new source: empty open string, the stored connection kind USB.
  dialog.SetOpenParams("", ctUSB, 0xFFFF00, "", stCounter);
  dialog.show();
  // The dialog was opened with the USB kind, so the network kind has to be chosen before its
  // address field is read and "Ok" is pressed.
  dialog.ConnectionRadio(ctNetwork)->click();
  EXPECT_EQ(dialog.RemoteIP()->text(), "127.0.0.1");
  Button(dialog, "Ok")->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted) << LastBox();
  EXPECT_TRUE(boxes_->shown.empty()) << LastBox();
  EXPECT_EQ(dialog.GetOpenString(), "127.0.0.1:5000");
}

// Keys a field of the connection dialog cannot hold, typed as a user types
// them: what is left out is told under the field at once, and the stored
// formats stay as they were.
TEST_F(FieldChecksTest, ConnectionFieldsTellTheKeysTheyLeaveOut) {
  TAppSettings settings;
  TFormConnectionSettings dialog(settings, Services());
  dialog.SetOpenParams("", ctUSB, 0xFFFF00, "", stCounter);
  dialog.show();
  QApplication::processEvents();
  // Each row gives the keys typed, the text that remains and the note. The note tells the last key
  // left out: "abc" loses all three letters but ends with "c" in the note. In "50x1" the accepted
  // "1" after the "x" does not remove the note. A comma is taken as a dot, so "10,1;2" becomes
  // "10.12" and only the ";" is reported.
  const struct {
    TConnectionType type;
    std::function<QLineEdit*()> field;
    std::function<QLabel*()> note;
    QString typed, kept, told;
  } kCases[] = {
      {ctNetwork, [&] { return dialog.LocalDataPort(); }, [&] { return dialog.DataPortNote(); },
       QStringLiteral("abc"), QString(), QStringLiteral("Receive Data TCP Port takes digits only: \"c\" left out")},
      {ctNetwork, [&] { return dialog.LocalDataPort(); }, [&] { return dialog.DataPortNote(); },
       QStringLiteral("50x1"), QStringLiteral("501"),
       QStringLiteral("Receive Data TCP Port takes digits only: \"x\" left out")},
      {ctNetwork, [&] { return dialog.RemoteIP(); }, [&] { return dialog.RemoteError(); },
       QStringLiteral("10,1;2"), QStringLiteral("10.12"),
       QStringLiteral("Device IP takes digits, letters, \"-\" and \".\": \";\" left out")},
      {ctTCPServer, [&] { return dialog.RemoteServer(); }, [&] { return dialog.ServerNote(); },
       QStringLiteral("1,2:3a"), QStringLiteral("1.2:3"),
       QStringLiteral("Server IP and Port takes digits, \".\" and \":\": \"a\" left out")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typed.toStdString());
    dialog.ConnectionRadio(c.type)->click();
    QLineEdit* field = c.field();
    field->setFocus();
    field->clear();
    // The first two rows share one field and one note, so a text left from the row before could
    // pass for the new one.
    c.note()->clear();
    // Sends one key event per character, the way a user's input arrives; setText would replace the
    // whole text at once and bypass a validator.
    QTest::keyClicks(field, c.typed);
    EXPECT_EQ(field->text(), c.kept);
    EXPECT_TRUE(c.note()->isVisible());
    EXPECT_EQ(c.note()->text(), c.told);
    // Escape brings back what was stored, the note goes, and the dialog
    // closes as with Cancel.
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(c.note()->text(), QString());
    EXPECT_FALSE(dialog.isVisible());
    // Escape closed the dialog, so it is shown again for the next row, whose focus and visibility
    // checks need an open window.
    dialog.show();
    QApplication::processEvents();
  }
  // A port typed right clears its note when taken.
  dialog.ConnectionRadio(ctNetwork)->click();
  dialog.LocalDataPort()->setFocus();
  dialog.LocalDataPort()->clear();
  // The "a" is left out, which leaves "50" and a note. Return then takes the field: the note is
  // emptied and "50" is in the settings without a click on "Ok".
  QTest::keyClicks(dialog.LocalDataPort(), QStringLiteral("5a0"));
  EXPECT_FALSE(dialog.DataPortNote()->text().isEmpty());
  QTest::keyClick(dialog.LocalDataPort(), Qt::Key_Return);
  EXPECT_EQ(dialog.LocalDataPort()->text(), "50");
  EXPECT_EQ(dialog.DataPortNote()->text(), "");
  EXPECT_EQ(settings.GetString("LocalDataPort", ""), "50");
  dialog.hide();
}

// One refused input. make is called just before "Ok" is pressed and returns a dialog that the test
// owns; field is asked afterwards for the widget that must have the focus. The message is compared
// as a whole, line break included.
struct RefusedCase {
  const char* what;
  std::function<QDialog*()> make;   // the dialog, filled with the nonsense
  std::function<QWidget*(QDialog&)> field;
  std::string message;              // the box's text
};

// The dialogs are built before the table because its functions hold references to them and must
// not outlive them. One connection dialog serves two rows and is used again further down with
// valid input, so each use loads it afresh through SetOpenParams.
TEST_F(FieldChecksTest, NonsenseIsRefusedWithTheFieldNamedAndTheDialogStaysOpen) {
  TAppSettings settings;
  TFormConnectionSettings connection(settings, Services());
  TFormLocalServerSelection localServer;
  TFormGraphCenterSensor sensorCentre;
  TFormGraphCenterZT counterCentre;
  TFormEmailNotify2 notify;
  TFormClockAlarm clock;
  TFormConfigEmailServer mailServer;
  const std::vector<RefusedCase> cases = {
      {"baud rate",
       [&]() -> QDialog* {
         connection.SetOpenParams("/dev/ttyS0:115200", ctSerial, 0xFFFF00, "", stCounter);
         connection.BaudRateInput()->setText("fast");
         return &connection;
       },
       [&](QDialog&) -> QWidget* { return connection.BaudRateInput(); },
       "Baud rate: \"fast\" cannot be read.\nEnter the baud rate as a whole number, e.g. 115200."},
      {"device address",
       [&]() -> QDialog* {
         connection.SetOpenParams("", ctNetwork, 0xFFFF00, "", stCounter);
         connection.RemoteIP()->setText("10.1.2");
         return &connection;
       },
       [&](QDialog&) -> QWidget* { return connection.RemoteIP(); },
       "Device IP: \"10.1.2\" cannot be read.\nEnter an IPv4 address such as 192.168.1.10 or a host name "
       "(invalid IP)."},
      {"local server port",
       [&]() -> QDialog* {
         localServer.SetRunAndPort(true, 0);
         localServer.PortEdit()->setText("abc");
         return &localServer;
       },
       [&](QDialog&) -> QWidget* { return localServer.PortEdit(); },
       "use Port: \"abc\" cannot be read.\nEnter \"auto\" or a port number from 0 to 65535."},
      {"sensor graph centre",
       [&]() -> QDialog* {
         sensorCentre.Load({"[B] Sensor", 0x0000FF, 20.5, 0});
         sensorCentre.EditCenterValue()->setText("abc");
         return &sensorCentre;
       },
       [&](QDialog&) -> QWidget* { return sensorCentre.EditCenterValue(); },
       "Center value: \"abc\" cannot be read.\nEnter a decimal number such as 20.5."},
      {"counter graph centre",
       [&]() -> QDialog* {
         TGraphCenterValues v;
         v.Caption = "[A] Absolute Frequency Offset";
         v.Values = {1.5, -2.25};
         counterCentre.Load(v);
         // Grid rows count from 0 and the message counts channels from 1: row 1 is "channel 2".
         counterCentre.Grid()->item(1, 1)->setText("abc");
         return &counterCentre;
       },
       [&](QDialog&) -> QWidget* { return counterCentre.Grid(); },
       "Center Value of channel 2: \"abc\" cannot be read.\nEnter a decimal number such as 1.5 or 0."},
      {"clock warning",
       [&]() -> QDialog* {
         TClockAlarmDefs defs;
         defs.GetItem(1).Freq = 10e6;
         clock.LoadAlarms(0, 0x0000FF, defs, 2);
         clock.Grid()->item(1, 1)->setText("xyz");
         return &clock;
       },
       [&](QDialog&) -> QWidget* { return clock.Grid(); },
       "Channel 2, Nominal Frequency: Invalid floating point input xyz"},
      {"mail sender",
       [&]() -> QDialog* {
         mailServer.SetDefaultServer(false);
         mailServer.SenderNameInput()->setText("the lab");
         return &mailServer;
       },
       [&](QDialog&) -> QWidget* { return mailServer.SenderNameInput(); },
       "Email Sender: \"the lab\" cannot be read.\nEnter an email address such as name@example.com (several "
       "separated by commas)."},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each row, so that exactly one box must come from this "Ok". The size check below
    // is an ASSERT because the lines after it read element 0.
    boxes_->shown.clear();
    QDialog* d = c.make();
    EXPECT_TRUE(OkKeepsOpen(*d));
    ASSERT_EQ(boxes_->shown.size(), 1u);
    EXPECT_EQ(boxes_->shown[0].text, c.message);
    EXPECT_EQ(boxes_->shown[0].caption, d->windowTitle().toStdString());
    // Asks the dialog for its own focus widget, not the application for the active one, so the
    // check does not depend on the window system having activated the window.
    EXPECT_EQ(d->focusWidget(), c.field(*d));
    d->hide();
  }

  // An e-mail rule's recipient: "Add" refuses it, no rule is made.
  notify.FillSourceCombo({0});
  // Starts from an empty list, so the count of 0 after the refused "Add" shows that no rule was
  // made.
  notify.LoadNotifications({});
  notify.ClassGroup(ncErrorWarning)->item(0)->setCheckState(Qt::Checked);
  notify.EmailInput()->setText("not an address");
  notify.SubjectInput()->setText("lab");
  notify.show();
  boxes_->shown.clear();
  notify.BtnAdd()->click();
  ASSERT_EQ(boxes_->shown.size(), 1u);
  EXPECT_EQ(boxes_->shown[0].text,
            "Email Address: \"not an address\" cannot be read.\nEnter an email address such as "
            "name@example.com (several separated by commas).");
  EXPECT_EQ(notify.GetNotificationCount(), 0);
  EXPECT_EQ(notify.focusWidget(), notify.EmailInput());
  notify.EmailInput()->setText("ops@lab.test, oncall@lab.test");
  notify.BtnAdd()->click();
  ASSERT_EQ(notify.GetNotificationCount(), 1);
  // The recipients were typed with a blank after the comma and are stored without it.
  EXPECT_EQ(notify.GetNotification(0)->Recipients, "ops@lab.test,oncall@lab.test");

  // What these fields do accept closes the dialogs.
  connection.SetOpenParams("/dev/ttyS0:115200", ctSerial, 0xFFFF00, "", stCounter);
  EXPECT_FALSE(OkKeepsOpen(connection));
  EXPECT_EQ(connection.GetOpenString(), "/dev/ttyS0:115200");
  // The word "auto", both ends of the range and a value between them are taken; 65536, one above
  // the upper end, is refused below.
  for (const char* port : {"auto", "0", "5000", "65535"}) {
    localServer.PortEdit()->setText(port);
    EXPECT_FALSE(OkKeepsOpen(localServer)) << port;
  }
  localServer.PortEdit()->setText("65536");
  EXPECT_TRUE(OkKeepsOpen(localServer));
  // The refused port left this dialog open, so it is closed by hand.
  localServer.hide();
  // Replaces the "abc" that the refused case left in the field. 21.25 has an exact binary form, so
  // it can be compared with plain equality.
  sensorCentre.EditCenterValue()->setText("21.25");
  EXPECT_FALSE(OkKeepsOpen(sensorCentre));
  EXPECT_EQ(sensorCentre.Result().Value, 21.25);
}

// The per-source dialogs refuse in one form: the channel (where there is
// one), the field, then the message; the dialog stays open on that field.
struct SourceRefusal {
  const char* what;
  std::function<QDialog*()> make;  // the dialog, filled with the refused input
  std::function<QWidget*()> field;
  int row, column;  // the grid cell that gets the focus (-1: no grid)
  std::string message;
  TMessageBoxKind kind = mbError;
};

TEST_F(FieldChecksTest, SourceDialogRefusalsNameTheChannelAndField) {
  TFormClockAlarm clock;
  TFormSensorRange sensor;
  TFormNomFreq nominal;
  TFormQHR qhr;
  TFormLinearCombs linear;
  TFormAllanConfig allan;
  TFormChannelColorName names;
  TFormDigitalInputName wio;
  TClockAlarmDefs defs;
  // The items are filled from 1 to 3 here while the grid rows start at 0: row 2 in the first case
  // is "Channel 3" in its message.
  for (int c = 1; c <= 3; ++c) defs.GetItem(c).Freq = 10e6;
  // Loaded again for each clock case, so that the text refused in the case before is gone and only
  // the new one can cause the box.
  const auto loadClock = [&] { clock.LoadAlarms(0, 0x0000FF, defs, 3); };
  const auto loadNominal = [&] {
    TNomFreqSource s;
    s.CaptionPrefix = "[A]";
    s.ChannelCount = 4;
    s.Value = {10e6, 10e6, 10e6, 0};
    nominal.SetMode(0);
    nominal.LoadSource(s);
  };
  const auto loadQhr = [&] {
    std::array<int32_t, kQHRChannelCount> colours{};
    colours.fill(0x00FF00);
    TQHRSettings s;
    qhr.LoadSettings(s, colours, 6);
  };
  TLinearArray lin{};
  TZT_ChannelData channels;
  InitChannelData(channels, cdkReal);
  TZT_ChannelData hmv;
  InitChannelData(hmv, cdkHMV);
  TWIONames wioNames;
  // Every bit gets an acceptable name, so the one name changed in the last case is the only reason
  // for a refusal.
  for (auto& board : wioNames)
    for (auto& name : board) name = "bit";
  const std::vector<SourceRefusal> cases = {
      {"clock: frequency out of range",
       [&]() -> QDialog* {
         loadClock();
         clock.Grid()->item(2, 1)->setText("131072001");
         return &clock;
       },
       [&] { return clock.Grid(); }, 2, 1, "Channel 3, Nominal Frequency: Frequency out of range (4kHz ... 130 MHz)"},
      {"clock: negative margin",
       [&]() -> QDialog* {
         loadClock();
         clock.Grid()->item(1, 2)->setText("-1");
         return &clock;
       },
       [&] { return clock.Grid(); }, 1, 2, "Channel 2, Margin: Negative margin -1"},
      {"clock: repeat count",
       [&]() -> QDialog* {
         loadClock();
         clock.RepeatCountInput()->setText("many");
         return &clock;
       },
       [&] { return clock.RepeatCountInput(); }, -1, -1, "Min. count before warning: Invalid integer input many"},
      {"sensor: min",
       [&]() -> QDialog* {
         sensor.LoadRanges(1, 0x00FF00, {{0x00FF00, 0, 40, true, "Temperature", "C"}, {0x00FF00, 0, 90, true, "Humidity", "%"}},
                           {});
         sensor.Grid()->item(1, 2)->setText("cold");
         return &sensor;
       },
       [&] { return sensor.Grid(); }, 1, 2, "Channel 2, Min: Invalid floating point input = cold"},
      {"nominal frequency: not a number",
       [&]() -> QDialog* {
         loadNominal();
         nominal.Grid()->item(1, 1)->setText("ten MHz");
         return &nominal;
       },
       [&] { return nominal.Grid(); }, 1, 1, "Channel 2, Nominal Frequency: Invalid floating point input ten MHz"},
      {"nominal frequency: out of range",
       [&]() -> QDialog* {
         loadNominal();
         nominal.Grid()->item(2, 1)->setText("3999");
         return &nominal;
       },
       [&] { return nominal.Grid(); }, 2, 1, "Channel 3, Nominal Frequency: Frequency out of range (4kHz ... 130 MHz)"},
      {"QHR: LO too large",
       [&]() -> QDialog* {
         loadQhr();
         // The second value, 11000000, lies above the 10000000 in the column before it, and the
         // focus must go to the second. Row 4 is "Channel 5" in the message. This is the one case
         // answered with an information box instead of an error box.
         qhr.EditCell(4, 1, "10000000");
         qhr.EditCell(4, 2, "11000000");
         return &qhr;
       },
       [&] { return qhr.Grid(); }, 4, 2, "Channel 5, LO Frequency: LO Frequency too large", mbInfo},
      {"linear combination factor",
       [&]() -> QDialog* {
         linear.SetLinearArray(lin);
         // Channel 14 sits in the combination's second table at column 1, with the factors in row
         // 1; channel 15 follows in column 2, as the typing test below uses it.
         linear.FactorCell(2, 14)->setText("1x");
         return &linear;
       },
       [&] { return linear.findChild<QTableWidget*>(QStringLiteral("Grid_LC2_B")); }, 1, 1,
       "LC 2, Channel 14, Factor: Invalid floating point input 1x"},
      {"Allan decay 100",
       [&]() -> QDialog* {
         allan.DecayInput()->setText("100");
         return &allan;
       },
       [&] { return allan.DecayInput(); }, -1, -1, "Decay: 100 is outside 0..99"},
      {"Allan decay empty",
       [&]() -> QDialog* {
         allan.DecayInput()->setText("");
         return &allan;
       },
       [&] { return allan.DecayInput(); }, -1, -1,
       "Decay: \"\" cannot be read.\nInput value between 0 and 99 (0: no decay)."},
      {"Allan decay too large",
       [&]() -> QDialog* {
         // The number does not fit into 32 bits, yet it must be reported as out of range with all
         // its digits, not as unreadable like the empty text above.
         allan.DecayInput()->setText("99999999999");
         return &allan;
       },
       [&] { return allan.DecayInput(); }, -1, -1, "Decay: 99999999999 is outside 0..99"},
      {"channel name",
       [&]() -> QDialog* {
         names.LoadChannels('A', 0x00FF00, channels, 4, false, hmv, 0);
         names.Grid(1)->item(2, 1)->setText("Rb, ref");
         return &names;
       },
       [&] { return names.Grid(1); }, 2, 1,
       "Channel 3, Name: \"Rb, ref\" cannot be stored: a name may not hold a comma followed by a blank. Write it "
       "as \"Rb,ref\", for instance."},
      {"digital input name",
       [&]() -> QDialog* {
         // Works on a copy, so the shared names stay as they were loaded.
         TWIONames n = wioNames;
         // Board 3 counts from 0 and is "WIO 4" in the message, while the bit keeps its number 9.
         // The table for bits 8 to 15 shows it in row 9 - 8 = 1.
         n[3][9] = "Door, left";
         wio.LoadNames(n);
         return &wio;
       },
       [&] { return wio.findChild<QTableWidget*>(QStringLiteral("Grid_8_15")); }, 1, 1,
       "WIO 4, Bit 9, Name: \"Door, left\" cannot be stored: a name may not hold a comma followed by a blank. "
       "Write it as \"Door,left\", for instance."},
  };
  for (const SourceRefusal& c : cases) {
    SCOPED_TRACE(c.what);
    boxes_->shown.clear();
    QDialog* d = c.make();
    EXPECT_TRUE(OkKeepsOpen(*d));
    ASSERT_EQ(boxes_->shown.size(), 1u);
    EXPECT_EQ(boxes_->shown[0].text, c.message);
    EXPECT_EQ(boxes_->shown[0].caption, d->windowTitle().toStdString());
    EXPECT_EQ(boxes_->shown[0].kind, c.kind);
    QWidget* field = c.field();
    // Some fields are looked up by object name, which gives null if the name does not match.
    ASSERT_NE(field, nullptr);
    // A widget on a page that is not in front is not visible, so this also checks that the refused
    // field's page is the one shown.
    EXPECT_TRUE(field->isVisible());
    EXPECT_EQ(d->focusWidget(), field);
    // The cast gives null for the line edits, which have no cell to compare.
    if (auto* grid = qobject_cast<QTableWidget*>(field); grid != nullptr && c.row >= 0) {
      EXPECT_EQ(grid->currentRow(), c.row);
      EXPECT_EQ(grid->currentColumn(), c.column);
    }
    d->hide();
  }
}

// Keys typed into the number cells reach them as typed: "1e3" is the factor
// 1000, not 13. A cell that does not parse is refused at Ok.
TEST_F(FieldChecksTest, TypedNumbersAreTakenAsTyped) {
  TFormLinearCombs linear;
  linear.SetLinearArray(TLinearArray{});
  linear.show();
  QApplication::processEvents();
  QTableWidget* grid = linear.findChild<QTableWidget*>(QStringLiteral("Grid_LC1_A"));
  ASSERT_NE(grid, nullptr);
  // Opens the editor of a factor cell in row 1 and types into it. The editor is searched among the
  // visible children of the viewport, because one closed earlier may still exist there, hidden. An
  // ASSERT in here leaves only this function, not the test. The editor stays open at the end, so
  // the next call or "Ok" has to take over the text.
  const auto type = [&](int column, const QString& keys) {
    grid->setCurrentCell(1, column);
    grid->editItem(grid->item(1, column));
    QLineEdit* editor = nullptr;
    for (QLineEdit* e : grid->viewport()->findChildren<QLineEdit*>())
      if (e->isVisible()) editor = e;
    ASSERT_NE(editor, nullptr);
    // With the old text selected, the first key replaces it instead of being added to it.
    editor->selectAll();
    for (const QChar c : keys) {
      // The event carries only the character and no key code; the line edit inserts the text of
      // the event.
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QApplication::sendEvent(editor, &press);
    }
    EXPECT_EQ(editor->text(), keys);
  };
  type(2, QStringLiteral("1e3"));
  type(4, QStringLiteral("-2.5E-1"));
  QPushButton* ok = Button(linear, QStringLiteral("Ok"));
  ASSERT_NE(ok, nullptr);
  // Pressed while the editor of column 4 is still open. Its text must reach the grid before the
  // factors are read, or Factors[4] would still be the 0 it was loaded with.
  ok->click();
  EXPECT_EQ(linear.result(), QDialog::Accepted) << LastBox();
  // In the first table the column is also the index into Factors: column 2 holds Factors[2], which
  // is channel 3.
  EXPECT_EQ(linear.GetLinearArray()[0].Factors[2], 1000.0);
  EXPECT_EQ(linear.GetLinearArray()[0].Factors[4], -0.25);

  linear.SetLinearArray(TLinearArray{});
  // The dialog was accepted just before, and that result would otherwise make the refusal check
  // below fail.
  linear.setResult(QDialog::Rejected);
  linear.show();
  QApplication::processEvents();
  type(0, QStringLiteral("1e"));
  ok->click();
  EXPECT_NE(linear.result(), QDialog::Accepted);
  EXPECT_EQ(LastBox(), "LC 1, Channel 1, Factor: Invalid floating point input 1e");
  // A refused text must leave the stored factor as it was loaded.
  EXPECT_EQ(linear.GetLinearArray()[0].Factors[0], 0.0);

  // A factor emptied by the keys is refused, not taken as 0.
  TLinearArray two{};
  // Index 14 is channel 15, found in column 2 of the combination's second table.
  two[1].Factors[14] = 2;
  linear.SetLinearArray(two);
  linear.setResult(QDialog::Rejected);
  linear.show();
  QApplication::processEvents();
  // The second combination's page must be in front, as its table can neither take the focus nor
  // show an editor while hidden.
  linear.Pages()->setCurrentIndex(1);
  QTableWidget* gridB = linear.findChild<QTableWidget*>(QStringLiteral("Grid_LC2_B"));
  ASSERT_NE(gridB, nullptr);
  gridB->setFocus();
  gridB->setCurrentCell(1, 2);
  QTest::keyClick(gridB, Qt::Key_F2);
  QLineEdit* editor = nullptr;
  for (QLineEdit* e : gridB->viewport()->findChildren<QLineEdit*>())
    if (e->isVisible()) editor = e;
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->text(), "2");
  // End drops the selection and puts the cursor behind the "2", so Backspace removes just that
  // digit and leaves an open, empty editor.
  QTest::keyClick(editor, Qt::Key_End);
  QTest::keyClick(editor, Qt::Key_Backspace);
  EXPECT_EQ(editor->text(), "");
  // The list already holds the box for "1e", so the new one is counted from here.
  const size_t before = boxes_->shown.size();
  QTest::mouseClick(ok, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_TRUE(linear.isVisible());
  EXPECT_NE(linear.result(), QDialog::Accepted);
  ASSERT_EQ(boxes_->shown.size(), before + 1);
  EXPECT_EQ(LastBox(), "LC 2, Channel 15, Factor: Factor missing (0: the channel takes no part)");
  EXPECT_EQ(linear.GetLinearArray()[1].Factors[14], 2.0);
  // After the refusal the table stands on the emptied cell again, so the user can type the missing
  // factor at once.
  EXPECT_EQ(gridB->currentRow(), 1);
  EXPECT_EQ(gridB->currentColumn(), 2);
  linear.hide();
}

// "Use Default EMail Server" ticked, the host field grey: the message names the
// missing default server, not the host.
TEST_F(FieldChecksTest, MissingDefaultMailServerIsNamed) {
  TFormConfigEmailServer dialog;
  // The null pointer stands for a missing default server; together with the ticked default below
  // it produces the message under test.
  dialog.SetDefaults(nullptr, "qmx@lab.test", "");
  dialog.SetDefaultServer(true);
  dialog.EmailInput()->setText("ops@lab.test");
  dialog.show();
  Button(dialog, "Send")->click();
  ASSERT_EQ(boxes_->shown.size(), 1u);
  EXPECT_EQ(boxes_->shown[0].text,
            "No default email server is installed (the file \"qmx_mail_default.ini\" next to the program is "
            "missing). Untick \"Use Default EMail Server\" and enter an SMTP host.");
  EXPECT_FALSE(dialog.HostNameInput()->isEnabled());
}

// The texts of the changed windows fit them at the default font.
TEST_F(FieldChecksTest, TextsFitTheirWindows) {
  TFormBigMessage popup;
  auto entry = std::make_shared<TNotification>();
  entry->Kind = nkBig;
  entry->MsgType = mkError;
  entry->Source = 0;
  entry->Codes = {72};
  entry->Lines = {"E"};
  popup.ShowNotification(entry);
  QApplication::processEvents();
  QCheckBox* box = popup.CbDisable();
  EXPECT_EQ(box->text(), "Don't Show This Message Again");
  EXPECT_GE(box->width(), box->sizeHint().width());
  EXPECT_GE(box->width(), QFontMetrics(box->font()).horizontalAdvance(box->text()));
  // Both positions are relative to a parent widget, so the comparison means something only while
  // the check box and the button share one parent. It holds the check box clear of the button to
  // its right.
  EXPECT_LE(box->geometry().right(), popup.BtnOk()->geometry().left());
  test::SaveLook(popup, "popup_message.png");

  TFormConfigEmailServer mail;
  TFormLocalServerSelection localServer;
  TFormGraphCenterSensor sensorCentre;
  sensorCentre.Load({"[B] Sensor", 0x0000FF, 20.5, 0});
  TFormAllanConfig allan;
  for (QWidget* w : std::initializer_list<QWidget*>{&mail, &localServer, &sensorCentre, &popup, &allan}) {
    w->show();
    QApplication::processEvents();
    // The title is not part of a window's layout, so a dialog can be wide enough for its fields
    // and still cut its title short; the width is therefore compared with the title separately.
    EXPECT_GE(w->width(), TitleFitWidth(w->windowTitle())) << w->windowTitle().toStdString();
  }
  test::SaveLook(mail, "config_email_server.png");
  test::SaveLook(localServer, "local_server.png");
  test::SaveLook(sensorCentre, "sensor_centre.png");
}

// A box with a short text is still wide enough for its title.
TEST_F(FieldChecksTest, MessageBoxesShowTheirWholeTitle) {
  // Replaces the recorder by real boxes, because only a real one has a width to measure.
  InstallQtMessageBoxes();
  int width = 0;
  QString title;
  // ErrorBox does not return until its box is closed, so the test cannot go on to measure it. The
  // timer fires inside the box's own event loop, reads the box there and presses its first button,
  // which lets ErrorBox return.
  QTimer answer;
  answer.setInterval(20);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // The box may not be up at a tick; the timer repeats, so the next one 20 ms later tries again.
    if (box == nullptr || !box->isVisible()) return;
    width = box->width();
    title = box->windowTitle();
    test::SaveLook(*box, "box_short_text.png");
    box->buttons().first()->click();
  });
  answer.start();
  ErrorBox("SMTP Host name missing", "Configure Email Server");
  answer.stop();
  // The recorder goes back in before the checks. Had no box been seen, the title would still be
  // empty and the first check would fail.
  SetMessageBoxes(boxes_);
  EXPECT_EQ(title, "Configure Email Server");
  EXPECT_GE(width, TitleFitWidth(title));
}

// A 300-character format typed into the time settings: the real box that
// refuses it stays narrow and shows its whole text (the format shortened).
TEST_F(FieldChecksTest, LongFormatRefusalFitsItsBox) {
  InstallQtMessageBoxes();
  TFormLogTimeFormat dialog;
  dialog.SetTimeFormat("YYMMDD HHNNSS,ZZZ");
  dialog.show();
  QApplication::processEvents();
  dialog.FormatInput()->selectAll();
  QTest::keyClicks(dialog.FormatInput(), QString(300, QLatin1Char('Y')));
  // The refusal quotes the length, so the field must really have taken all 300 characters; a
  // shorter text would make the later checks meaningless.
  ASSERT_EQ(dialog.FormatInput()->text().size(), 300);
  QRect box, screen;
  QString text;
  bool whole = false;
  QTimer answer;
  answer.setInterval(20);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* b = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (b == nullptr || !b->isVisible()) return;
    // Taken with the window frame, since the whole window has to lie inside the screen's available
    // area. Everything is copied here because the box is gone once the click has been answered.
    box = b->frameGeometry();
    screen = b->screen()->availableGeometry();
    text = b->text();
    // This is the object name Qt gives the text label inside its message box. If it is not found,
    // whole stays false and the test fails instead of passing unmeasured.
    if (auto* label = b->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
      const QFontMetrics fm(label->font());
      // The label wraps between words, so it must be at least as wide as the longest one, here the
      // quoted format. heightForWidth then gives the height that the wrapped lines need at the
      // label's actual width.
      int widest = 0;
      for (const QString& w : text.split(QRegularExpression(QStringLiteral("\\s+"))))
        widest = std::max(widest, fm.horizontalAdvance(w));
      whole = label->width() >= widest && label->height() >= label->heightForWidth(label->width());
    }
    test::SaveLook(*b, "box_long_format.png");
    b->buttons().first()->click();
  });
  answer.start();
  // Returns only after the timer has closed the box that this click opens, so the captured values
  // are set when the checks run.
  QTest::mouseClick(dialog.OkButton(), Qt::LeftButton);
  answer.stop();
  SetMessageBoxes(boxes_);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(text.startsWith(QStringLiteral("Format string: \"YYYY"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("(300 characters) gives no time of day."))) << text.toStdString();
  EXPECT_TRUE(whole) << text.toStdString();
  EXPECT_TRUE(screen.contains(box));
  // At most three quarters of the screen: on one 800 pixels wide the box may take 600. The
  // unshortened format would be a single word of 300 letters that cannot be wrapped.
  EXPECT_LE(box.width(), screen.width() * 3 / 4) << box.width() << " of " << screen.width();
}

}  // namespace
}  // namespace qmx
