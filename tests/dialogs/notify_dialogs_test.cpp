/*
 * Tests the notification dialogs: the popup window, the popup list, the email rule editor, the
 * mail server settings and the clock and sensor warnings. Each test loads a dialog with data,
 * works its widgets or calls the method behind a button, and reads back the resulting data and the
 * last message shown. A theme common to the editors is that refused input must leave the earlier
 * values untouched. Popups and their list act directly on the shared notification objects, whereas
 * the rule editor works on copies. The popup and mail tests also run the event loop, for window
 * ownership and a refused connection.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/email_login.h"
#include "dialogs/big_message_form.h"
#include "dialogs/big_notify_form.h"
#include "dialogs/clock_alarm_form.h"
#include "dialogs/config_email_server.h"
#include "dialogs/email_notify_form.h"
#include "dialogs/sensor_range_form.h"
#include "mail/email_sender.h"
#include "qt_test_app.h"
#include "recording_boxes.h"
#include "shots.h"

namespace qmx {
namespace {

using test::RecordingBoxes;
using test::SaveLook;

// Installs a fresh message recorder for each test and builds the notification catalogue before a
// dialog is created.
class NotifyDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    BuildNotificationCatalogue();
    boxes_ = std::make_shared<RecordingBoxes>();
    SetMessageBoxes(boxes_);
  }
  void TearDown() override { SetMessageBoxes(nullptr); }
  // Gives an empty text when nothing was shown, so a missing message fails a comparison instead of
  // reading past the list.
  std::string LastBox() const { return boxes_->shown.empty() ? "" : boxes_->shown.back().text; }
  std::shared_ptr<RecordingBoxes> boxes_;
};

// Makes an enabled popup entry for one session and one code. Session 0 is shown as A, 1 as B, and
// -1 stands for all sources.
TNotificationPtr Popup(int32_t session, uint8_t kind, int32_t code, const std::string& text) {
  auto n = std::make_shared<TNotification>();
  n->Enabled = true;
  n->Kind = nkBig;
  n->Source = session;
  n->MsgType = kind;
  n->Codes = {code};
  n->Lines = {text};
  n->Recipients = n->Subject = "-";
  return n;
}

TEST_F(NotifyDialogsTest, PopupWindowTextColourAndSwitchOff) {
  struct Case {
    int32_t code;
    std::string text, shown;
  };
  // The session letter goes in front, and code 0x7FFF loses its number at the start of the text.
  // With a colon, "7FFF: " goes as a whole; without one just the four digits go, so the blank
  // after them stays and two blanks follow "A:".
  for (const Case& c : {Case{22, "E - Connection lost", "A: E - Connection lost"},
                        Case{0x7FFF, "7FFF: PLL unlocked", "A: PLL unlocked"},
                        Case{0x7FFF, "7FFF PLL unlocked", "A:  PLL unlocked"}}) {
    EXPECT_EQ(BigMessageText(*Popup(0, mkError, c.code, c.text)), c.shown);
  }
  TFormBigMessage form;
  auto entry = Popup(1, mkWarning, 41, "W - Clock Supervisor Warning ch 3");
  form.ShowNotification(entry);
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(form.Memo()->toPlainText(), "B: W - Clock Supervisor Warning ch 3");
  EXPECT_EQ(form.Memo()->palette().color(QPalette::Text), QColor(Qt::blue));
  SaveLook(form, "notify_popup.png");
  form.CbDisable()->click();
  // The form holds the same object as the test, so the check box switches off the caller's entry
  // at once, before Ok is clicked.
  EXPECT_FALSE(entry->Enabled.load());
  form.BtnOk()->click();
  EXPECT_FALSE(form.isVisible());

  // Return, Enter and Escape dismiss it as its default button does, wherever the focus is.
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    // Shown twice per key, once with the key sent to the text and once to the button. A text edit
    // may use Return for itself, so the first case does not follow from the second.
    form.ShowNotification(Popup(1, mkInfo, 41, "I - Version"));
    ASSERT_TRUE(form.isVisible());
    QTest::keyClick(form.Memo(), key);
    EXPECT_FALSE(form.isVisible()) << key;
    form.ShowNotification(Popup(1, mkInfo, 41, "I - Version"));
    QTest::keyClick(form.BtnOk(), key);
    EXPECT_FALSE(form.isVisible()) << key;
  }
  EXPECT_TRUE(form.BtnOk()->isDefault());

  // 80 characters with the letter stay one line, 81 are wrapped at a blank.
  const std::string t72(72, 'x');
  form.ShowNotification(Popup(0, mkError, 22, t72 + " yyyy"));  // "A: " + 77
  // blockCount counts paragraphs, not lines on screen, so a wrap here means a real line break put
  // into the text.
  EXPECT_EQ(form.Memo()->blockCount(), 1);
  form.ShowNotification(Popup(0, mkError, 22, t72 + " yyyyy"));  // 81
  EXPECT_EQ(form.Memo()->blockCount(), 2);
  EXPECT_EQ(form.Memo()->palette().color(QPalette::Text), QColor(Qt::red));

  // The font grows with the window and shrinks down to 10 only.
  const int before = form.FontPixelSize();
  // The font follows the window size through the resize itself; the test calls nothing else. At
  // the smallest window the lower limit of 10 pixels takes over.
  form.resize(form.width() * 2, form.height() * 3);
  EXPECT_GT(form.FontPixelSize(), before);
  form.resize(form.minimumWidth(), form.minimumHeight());
  EXPECT_EQ(form.FontPixelSize(), 10);
}

// A message box opened over the popup (the popup was the active window) while
// the popup stood aside from a modal dialog: the popup does not become the
// box's own, which would tie the two windows in a ring that Qt's modal checks
// walk forever.
TEST_F(NotifyDialogsTest, PopupUnderItsOwnMessageBoxStaysOutOfARing) {
  // The modal dialog has to be visible before the popup is shown, because the popup takes its
  // owner from it.
  QDialog dialog;
  dialog.setWindowTitle(QStringLiteral("Debug Files"));
  dialog.setWindowModality(Qt::ApplicationModal);
  dialog.show();
  TFormBigMessage popup;
  popup.ShowNotification(Popup(0, mkError, 22, "E - Connection lost"));
  // A widget has no window handle until its native window exists, and the owner checks below
  // depend on it.
  ASSERT_NE(popup.windowHandle(), nullptr);
  ASSERT_EQ(popup.windowHandle()->transientParent(), dialog.windowHandle());  // aside from the dialog

  // Giving the popup as parent makes the box owned by the popup. Were the popup then to choose the
  // box as its own owner, each would own the other.
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Debug Files"), QStringLiteral("does not answer"),
                  QMessageBox::Ok, &popup);
  box.setWindowModality(Qt::ApplicationModal);
  box.show();
  // The popup's owners, at most a few steps up: a ring never ends.
  auto ringed = [&] {
    // Follows the owners for at most eight steps. The proper chain, popup then dialog, ends after
    // two; only a ring gets to eight.
    int steps = 0;
    for (QWindow* w = popup.windowHandle(); w != nullptr && steps < 8; w = w->transientParent()) ++steps;
    return steps == 8;
  };
  // The popup steps aside on a zero timer queued when the box blocked it;
  // one queued now comes after it.
  bool after = false;
  QTimer::singleShot(0, &popup, [&] { after = true; });
  // The deadline turns a timer that never fires into a failed check instead of a test that hangs.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool ring = false;
  // Ownership is looked at after every pass and the loop stops at the first ring, since processing
  // further events could then go on forever.
  while (!ring && !after && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ring = ringed();
  }
  EXPECT_TRUE(after);
  // Cut before the windows are closed, because closing them runs the modal checks that would
  // follow the ring.
  if (ring) popup.windowHandle()->setTransientParent(nullptr);  // so that the test itself ends
  EXPECT_FALSE(ring);
  box.close();
  dialog.close();
}

TEST_F(NotifyDialogsTest, PopupListTogglesEnabled) {
  TFormBigNotify dialog;
  auto off = Popup(0, mkError, 22, "E - Connection lost");
  off->Enabled = false;
  auto rule = Popup(-1, mkInfo, 23, "I - running again");
  auto mailRule = std::make_shared<TNotification>();
  // The function supplies a colour per session: 0x0000FF for session 0 and -1 for the others, the
  // rule for all sources with its session -1 included.
  dialog.FillNotificationList({off, rule, Popup(1, mkWarning, 41, "W - Clock")},
                              [](int32_t s) { return s == 0 ? 0x0000FF : -1; });
  QTreeWidget* list = dialog.ListView();
  ASSERT_EQ(list->topLevelItemCount(), 3);
  EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Unchecked);
  EXPECT_EQ(list->topLevelItem(0)->text(1), "A");
  EXPECT_EQ(list->topLevelItem(0)->text(2), "E");
  EXPECT_EQ(list->topLevelItem(1)->text(1), "All");
  EXPECT_EQ(list->topLevelItem(1)->text(2), "I");
  EXPECT_EQ(list->topLevelItem(2)->foreground(3).color(), QColor(Qt::blue));
  // Ticking a row writes straight into the shared notification; there is no Ok step between the
  // list and the rule.
  list->topLevelItem(0)->setCheckState(0, Qt::Checked);
  EXPECT_TRUE(off->Enabled.load());
  list->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
  EXPECT_FALSE(rule->Enabled.load());
  dialog.show();
  SaveLook(dialog, "notify_bignotify.png");
}

TEST_F(NotifyDialogsTest, EmailRulesAddChangeRemove) {
  TFormEmailNotify2 dialog;
  // Offers sources 0 and 2, that is A and C. The combo has one more entry ahead of them, so C is
  // found at index 2 further down.
  dialog.FillSourceCombo({0, 2});
  auto popup = Popup(0, mkError, 22, "x");
  auto existing = std::make_shared<TNotification>();
  existing->Enabled = true;
  existing->Kind = nkAlways;
  existing->Source = 2;
  existing->NotifyClass = ncErrorWarning;
  existing->Codes = {41, 43};
  existing->Recipients = "ops@lab.test";
  existing->Subject = "clock";
  // Called after the fields are filled, because a description can only reflect what is already
  // set.
  existing->MakeDescription();
  dialog.LoadNotifications({popup, existing});
  ASSERT_EQ(dialog.GetNotificationCount(), 1);  // popups are not shown
  // Editing a copy keeps the caller's rule intact while the dialog is open.
  EXPECT_NE(dialog.GetNotification(0), existing);  // a copy
  EXPECT_EQ(dialog.EmailInput()->text(), "ops@lab.test");
  EXPECT_FALSE(dialog.BtnAdd()->isEnabled());

  // The head entry checks the whole group; the rule gets the group's code.
  QListWidget* group = dialog.ClassGroup(ncErrorWarning);
  group->item(0)->setCheckState(Qt::Checked);
  for (int i = 1; i < group->count(); ++i) EXPECT_EQ(group->item(i)->checkState(), Qt::Checked);
  // One missing member clears the head but not its neighbours; ticking it again completes the
  // group and brings the head back.
  group->item(2)->setCheckState(Qt::Unchecked);
  EXPECT_EQ(group->item(0)->checkState(), Qt::Unchecked);
  group->item(2)->setCheckState(Qt::Checked);
  EXPECT_EQ(group->item(0)->checkState(), Qt::Checked);
  EXPECT_TRUE(dialog.BtnAdd()->isEnabled());

  dialog.SubjectInput()->clear();
  // AddRule checks the inputs before it stores anything, so an empty subject leaves the count at
  // one.
  EXPECT_FALSE(dialog.AddRule());
  EXPECT_EQ(LastBox(), "Email Subject missing");
  EXPECT_EQ(dialog.GetNotificationCount(), 1);
  dialog.SubjectInput()->setText("Lab, rack 2");
  // The blank after a comma is dropped in recipients and subject alike, while blanks between words
  // stay: "Lab, rack 2" is stored as "Lab,rack 2".
  dialog.EmailInput()->setText("a@lab.test, b@lab.test");
  dialog.ComboSource()->setCurrentIndex(2);  // C
  dialog.ComboNotify()->setCurrentIndex(1);
  dialog.Memo()->setPlainText("first\nsecond");
  ASSERT_TRUE(dialog.AddRule());
  ASSERT_EQ(dialog.GetNotificationCount(), 2);
  const TNotificationPtr added = dialog.GetNotification(1);
  // A fully ticked group is stored as the single code -1 and not as a list of its members.
  EXPECT_EQ(added->Codes, (std::vector<int32_t>{-1}));
  EXPECT_EQ(added->Source, 2);
  EXPECT_EQ(added->Kind, nkAlways);
  EXPECT_EQ(added->Recipients, "a@lab.test,b@lab.test");
  EXPECT_EQ(added->Subject, "Lab,rack 2");
  EXPECT_EQ(added->Lines, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(dialog.ListView()->topLevelItem(1)->text(2), "C");
  // The two lines are kept apart in the rule and joined with a slash only for the list.
  EXPECT_EQ(dialog.ListView()->topLevelItem(1)->text(4), "first/second");

  // Selecting shows the rule; a change with a bad input keeps the old rule.
  dialog.ListView()->setCurrentItem(dialog.ListView()->topLevelItem(0));
  EXPECT_EQ(dialog.ComboSource()->currentText(), "C");
  // The selected rule has just codes 41 and 43 of this group, so its head must be clear although
  // the rule added before had left it ticked.
  EXPECT_EQ(group->item(0)->checkState(), Qt::Unchecked);
  EXPECT_TRUE(dialog.BtnRemove()->isEnabled());
  dialog.EmailInput()->clear();
  EXPECT_FALSE(dialog.ChangeRule());
  EXPECT_EQ(LastBox(), "Email Address missing");
  EXPECT_EQ(dialog.GetNotificationCount(), 2);
  dialog.EmailInput()->setText("new@lab.test");
  ASSERT_TRUE(dialog.ChangeRule());
  ASSERT_EQ(dialog.GetNotificationCount(), 2);
  // The changed rule is now at index 1: it was taken out of row 0 and put at the end, which moved
  // the added rule up. Code that keeps an index across ChangeRule would point at the wrong rule.
  EXPECT_EQ(dialog.GetNotification(1)->Recipients, "new@lab.test");
  EXPECT_EQ(dialog.GetNotification(1)->Codes, (std::vector<int32_t>{41, 43}));
  dialog.show();
  SaveLook(dialog, "notify_email_rules.png");
  dialog.ListView()->setCurrentItem(dialog.ListView()->topLevelItem(0));
  dialog.RemoveRule();
  EXPECT_EQ(dialog.GetNotificationCount(), 1);
}

// Gives a loopback port with no listener, so that a connection to it is refused at once rather
// than timing out.
uint16_t ClosedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one on bind; getsockname then tells
  // which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Both input and output of getsockname: it must hold the buffer's size before the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The address keeps the port in network byte order, whereas the mail sender takes it as a plain
  // number.
  return ntohs(a.sin_port);
}

TEST_F(NotifyDialogsTest, MailServerDialogEnablingAndTestMail) {
  TFormConfigEmailServer dialog;
  dialog.SetDefaults(nullptr, "qmx@lab.test", std::string(kDefaultMailPassKey));
  dialog.SetDefaultServer(true);
  dialog.SetUserName("user");
  dialog.SetPassword("secret");
  EXPECT_FALSE(dialog.ServerGroup()->isEnabled());
  // User name and password read as empty while the default server is chosen, although both were
  // set just before. The texts are kept and come back with a server of one's own, as the later
  // check for "secret" shows.
  EXPECT_EQ(dialog.GetUserName(), "");
  EXPECT_EQ(dialog.GetPassword(), "");
  EXPECT_EQ(dialog.GetSenderName(), "qmx@lab.test");
  // The default server chosen while none is installed: the message says so,
  // not that the (grey) host field is empty.
  dialog.EmailInput()->setText("ops@lab.test");
  // SendTestMail returns the same text that it shows, so the outcome can be checked either way.
  const std::string noDefault = dialog.SendTestMail();
  EXPECT_EQ(LastBox(), noDefault);
  EXPECT_NE(noDefault.find("No default email server is installed"), std::string::npos) << noDefault;
  EXPECT_NE(noDefault.find("\"qmx_mail_default.ini\""), std::string::npos) << noDefault;
  EXPECT_EQ(noDefault.find("SMTP Host name missing"), std::string::npos);
  // A configured server needs its host.
  dialog.SetDefaultServer(false);
  // The host is checked before a connection is tried, so no sender is needed yet.
  EXPECT_EQ(dialog.SendTestMail(), "SMTP Host name missing");
  EXPECT_EQ(LastBox(), "SMTP Host name missing");
  dialog.SetDefaultServer(true);

  dialog.SetDefaultServer(false);
  dialog.SetAuthNeeded(false);
  EXPECT_FALSE(dialog.UserNameInput()->isEnabled());
  dialog.SetAuthNeeded(true);
  EXPECT_TRUE(dialog.PasswordInput()->isEnabled());
  EXPECT_EQ(dialog.GetPassword(), "secret");
  EXPECT_EQ(dialog.PasswordInput()->echoMode(), QLineEdit::Password);
  dialog.CbShowPassword()->setChecked(true);
  EXPECT_EQ(dialog.PasswordInput()->echoMode(), QLineEdit::Normal);
  // Setting a new password also turns the display off again, so it is not shown in clear because
  // of an earlier tick.
  dialog.SetPassword("other");
  EXPECT_FALSE(dialog.CbShowPassword()->isChecked());

  // A server that refuses the connection: the answer comes back, the
  // window's event loop ran meanwhile.
  dialog.SetHostName("127.0.0.1");
  const uint16_t port = ClosedLoopbackPort();
  // Replaces the sender with one aimed at the closed port. Port is captured by value, and the
  // short limits bound the time the test can take if no refusal comes.
  dialog.MakeSender = [port] {
    TEMailSenderLimits limits;
    limits.ConnectTimeoutMs = 2000;
    limits.TransferTimeoutMs = 2000;
    limits.WaitTimeoutMs = 5000;
    return std::make_unique<TEMailSender>(port, std::string(), limits);
  };
  const std::string answer = dialog.SendTestMail();
  EXPECT_NE(answer.find("send eMail failed: "), std::string::npos) << answer;
  EXPECT_EQ(boxes_->shown.back().kind, mbError);
  EXPECT_EQ(boxes_->shown.back().caption, "Configure Email Server");
  dialog.show();
  SaveLook(dialog, "notify_mailserver.png");
}

TEST_F(NotifyDialogsTest, ClockWarningsParseCheckAndKeepTheOldValuesOnErrors) {
  TFormClockAlarm dialog;
  TFormatSettings fs;
  // Comma for decimals and dot for thousands, so that a parser or formatter fixed to the usual C
  // notation fails: 10e6 has to appear as "10.000.000,00 Hz".
  fs.DecimalSeparator = ',';
  fs.ThousandSeparator = '.';
  dialog.SetFormat(fs);
  TClockAlarmDefs defs;
  // Channels count from 1, grid rows from 0; channel 3 is therefore row 2 in the checks below.
  for (int c = 1; c <= 3; ++c) {
    defs.GetItem(c).Freq = 10e6;
    defs.GetItem(c).Eps = 0.5;
    defs.GetItem(c).Color = 0x00FF00 * c;
  }
  defs.GetItem(2).Alarm = true;
  defs.Repeat = 7;
  defs.Idle = 3;
  dialog.LoadAlarms(1, 0x0000FF, defs, 3);
  EXPECT_EQ(dialog.windowTitle(), "[B] Clock Warnings");
  EXPECT_EQ(dialog.Grid()->rowCount(), 3);
  EXPECT_EQ(dialog.CellText(0, 1), "10.000.000,00 Hz");
  EXPECT_EQ(dialog.CellText(0, 2), "0,5 Hz");
  EXPECT_EQ(dialog.CellText(1, 3), "Yes");
  EXPECT_EQ(dialog.RepeatCountInput()->text(), "7");
  dialog.show();
  SaveLook(dialog, "notify_clock.png");

  // Column 4 of the first row is the RefAlarm flag of channel 1, which is read back from the
  // definitions at the end.
  dialog.ToggleCell(0, 4);
  EXPECT_EQ(dialog.CellText(0, 4), "Yes");
  struct Case {
    std::string freq, margin;
    const char* error;  // nullptr: accepted
  };
  // The unit may be missing or in any letter case, and blanks in front are ignored. Both ends of
  // the range are allowed: 4000 and 131.072.000 pass, while a value 0,01 beyond either is refused.
  // Empty and 0 skip the range check. "MHz" is not taken as a unit, so the whole text is reported
  // as a bad number.
  const std::vector<Case> cases = {
      {"10.000.000,00 hz", "1", nullptr},
      {" 4000 HZ", "0", nullptr},
      {"131.072.000", "0,1", nullptr},
      {"3999,99", "1", "Channel 3, Nominal Frequency: Frequency out of range (4kHz ... 130 MHz)"},
      {"131.072.000,01", "1", "Channel 3, Nominal Frequency: Frequency out of range (4kHz ... 130 MHz)"},
      {"", "1", nullptr},  // no nominal frequency: not range-checked
      {"0", "1", nullptr},
      {"10 MHz", "1", "Channel 3, Nominal Frequency: Invalid floating point input 10 MHz"},
      {"5000000", "-0,1", "Channel 3, Margin: Negative margin -0,1"},
      {"5000000", "abc", "Channel 3, Margin: Invalid floating point input abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.freq + " / " + c.margin);
    // Read anew for each case, because accepted cases change it; a refused one must keep what the
    // last accepted one stored.
    const double oldFreq = dialog.AlarmDefs().GetItem(3).Freq;
    boxes_->shown.clear();
    dialog.Grid()->item(2, 1)->setText(QString::fromStdString(c.freq));
    dialog.Grid()->item(2, 2)->setText(QString::fromStdString(c.margin));
    const bool ok = dialog.Validate();
    EXPECT_EQ(ok, c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_EQ(LastBox(), c.error);
      EXPECT_EQ(boxes_->shown.back().caption, "[B] Clock Warnings");
      EXPECT_EQ(dialog.AlarmDefs().GetItem(3).Freq, oldFreq);
    }
  }
  dialog.Grid()->item(2, 1)->setText("5.000.000 Hz");
  dialog.Grid()->item(2, 2)->setText("0,25 Hz");
  dialog.IdleTimeInput()->setText("x");
  EXPECT_FALSE(dialog.Validate());
  EXPECT_EQ(LastBox(), "Next warning after: Invalid integer input x");
  // Both cells of channel 3 were valid this time, yet nothing was stored, because the idle time
  // failed. The 0 comes from the case with "0" as frequency. Validate takes over all values or
  // none.
  EXPECT_EQ(dialog.AlarmDefs().GetItem(3).Freq, 0.0);  // from the last good check
  dialog.IdleTimeInput()->setText("9");
  dialog.CbAddLog()->setChecked(true);
  ASSERT_TRUE(dialog.Validate());
  const TClockAlarmDefs& out = dialog.AlarmDefs();
  EXPECT_EQ(out.GetItem(3).Freq, 5e6);
  EXPECT_EQ(out.GetItem(3).Eps, 0.25);
  EXPECT_TRUE(out.GetItem(1).RefAlarm);
  EXPECT_TRUE(out.GetItem(2).Alarm);
  EXPECT_EQ(out.Idle, 9);
  EXPECT_TRUE(out.LogAlarm);
}

// Column 4 switches a channel on, and columns 2 and 3 hold its limits with the unit appended. The
// unit has to be cut off before the number is read.
TEST_F(NotifyDialogsTest, SensorWarningsParseAndCheck) {
  TFormSensorRange dialog;
  dialog.LoadRanges(2, 0xFF0000,
                    {{0x00FFFF, 10, 30, true, "Temperature", "\xC2\xB0" "C"},
                     {0x00FF00, 20, 80, false, "Humidity", "%"}},
                    {5, 10, false});
  EXPECT_EQ(dialog.windowTitle(), "[C] Sensor Warnings");
  // The literal is split before the C because a hexadecimal escape takes in every hex digit that
  // follows, and C is one.
  EXPECT_EQ(dialog.CellText(0, 2), "10 \xC2\xB0" "C");
  dialog.show();
  SaveLook(dialog, "notify_sensor.png");
  // Leading blanks are skipped and the text ends at the next blank, which separates the number
  // from its unit.
  EXPECT_EQ(CutAtBlank("  12.5 \xC2\xB0" "C"), "12.5");
  dialog.ToggleCell(1, 4);
  dialog.Grid()->item(1, 3)->setText("x %");
  EXPECT_FALSE(dialog.Validate());
  EXPECT_EQ(LastBox(), "Channel 2, Max: Invalid floating point input = x %");
  // A valid number this time, but below the minimum of 20 for this channel, so the order of the
  // two limits is checked after both are read.
  dialog.Grid()->item(1, 3)->setText("15 %");
  EXPECT_FALSE(dialog.Validate());
  EXPECT_EQ(LastBox(), "Channel 2, Max: Min(20) > Max(15)");
  // The tick from ToggleCell is visible in the grid only; the ranges take it over once a check
  // succeeds.
  EXPECT_FALSE(dialog.GetRangeInfo(2).Enabled);  // unchanged after errors
  dialog.Grid()->item(1, 3)->setText("  95.5 %");
  dialog.RepeatCountInput()->setText("3");
  ASSERT_TRUE(dialog.Validate());
  EXPECT_EQ(dialog.GetRangeCount(), 2);
  EXPECT_EQ(dialog.GetRangeInfo(2).Max, 95.5);
  EXPECT_TRUE(dialog.GetRangeInfo(2).Enabled);
  EXPECT_EQ(dialog.GetAlarmSettings().Count, 3);
  // The repeat count went from 5 to 3, and the minutes, which were not touched, keep the loaded
  // 10.
  EXPECT_EQ(dialog.GetAlarmSettings().Minutes, 10);
}

}  // namespace
}  // namespace qmx
