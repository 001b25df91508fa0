// End to end: a simulator's clock warning and a demo sensor's range warning
// leave the report thread (a std::thread), reach the message list, pop up
// through the display timer and are mailed to an SMTP server on loopback.
#include <QEvent>
#include <QPlainTextEdit>
#include <algorithm>
#include <string>
#include <vector>

#include "dialogs/big_message_form.h"
#include "mail/email_sender.h"
#include "mail/smtp_test_server.h"
#include "qt_test_app.h"
#include "sessions/sensor_session.h"
#include "sessions/zt_session.h"
#include "shell_fixture.h"

namespace qmx {
namespace {

// The texts a popup showed, each taken when it was shown or put in place of the one before.
class TShownTexts : public QObject {
 public:
  // The popup is one window: a new message replaces the text of the one it shows.
  TShownTexts(QWidget& popup, QPlainTextEdit& memo) : memo_(memo) {
    popup.installEventFilter(this);
    connect(&memo, &QPlainTextEdit::textChanged, this, [this] {
      if (!memo_.toPlainText().isEmpty()) texts_.push_back(memo_.toPlainText().toStdString());
    });
  }
  bool AnyStartsWith(const std::string& prefix) const {
    return std::any_of(texts_.begin(), texts_.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
  }
  std::string Joined() const {
    std::string all;
    for (const std::string& t : texts_) all += t + "\n";
    return all;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) texts_.push_back(memo_.toPlainText().toStdString());
    return QObject::eventFilter(watched, event);
  }

 private:
  QPlainTextEdit& memo_;
  std::vector<std::string> texts_;
};

class NotifyEndToEndTest : public test::ShellFixture {
 protected:
  void SetUp() override {
    test::TestApp();
    ShellFixture::SetUp();
  }
  // The mail server of the rules is the loopback server.
  void UseMailServer(TQMXSettings& s, int port) {
    s.SetEMailIsDefault(false);
    s.SetEMailConfigLogin(TEMailServerLogin::Create("", "127.0.0.1", "", "qmx@lab.test", false, s.MailPassKey));
    mailPort_ = static_cast<uint16_t>(port);
  }
  uint16_t mailPort_ = kDefaultSmtpPort;
  bool MailWith(const test::TSmtpTestServer& server, const std::string& part) const {
    for (int i = 1; i <= server.MailCount(); ++i)
      if (server.Mail(i).Meta.at("subject").find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(NotifyEndToEndTest, ClockAndSensorWarningsPopUpAndAreMailed) {
  test::TSmtpTestServer server;
  if (!server.Ok()) GTEST_SKIP() << "no SMTP test server (python3-aiosmtpd)";
  // Channel 1 of the simulator is far from 1 kHz. The sensor warns on every
  // report once channel 1's range (20..30, the demo gives 8..9) is on; the
  // mails are limited.
  WriteIni(
      "INI_Version=5\nSessionCount=2\nChildCount=0\n"
      "Session_0_SessionType=0\nSession_0_OpenString=DemoData\nSession_0_FriendlyName=Maser\n"
      "Session_0_Alarm_Def1=1000, 1, True, False\nSession_0_Alarm_Repeat=1\nSession_0_Alarm_Idle=0\n"
      "Session_1_SessionType=1\nSession_1_OpenString=DemoSensor\nSession_1_FriendlyName=Rack\n"
      "Session_1_Interval=100\nSession_1_Alarm=1, 0, False\n"
      "Notification_Count=1\nNotification_1=True, 1, -1, 0, ops@lab.test, <QMX Default Notification>, 0\n"
      "Notification_1_Codes=41, 42\n");
  TFormBigMessage popup;
  TShownTexts shown(popup, *popup.Memo());
  beforeCreate_ = [this](TMainForm& f) {
    f.MakeMailSender = [this] { return std::make_unique<TEMailSender>(mailPort_); };
  };
  Make([&](TQMXSettings& s) { UseMailServer(s, server.Port()); });
  form_->SetBigMessageForm(&popup);
  form_->LosGehts();
  ASSERT_TRUE(form_->Started());
  ASSERT_TRUE(SettleOpens());
  ASSERT_NE(shell_->ZTSession(0), nullptr);
  ASSERT_TRUE(shell_->ZTSession(0)->Connected.load());
  ASSERT_NE(shell_->SensorSession(1), nullptr);
  ASSERT_TRUE(shell_->SensorSession(1)->Connected.load());

  // The display timer shows the popup of the report thread's clock warning,
  // then that of the sensor warning once its range is on. Each popup is
  // seen as it shows: a later one, such as the warning's end, may replace it
  // before this thread looks.
  auto popupStarts = [&](const std::string& prefix) {
    return RunUntil([&] { return shown.AnyStartsWith(prefix); }, 60000);
  };
  EXPECT_TRUE(popupStarts("A: Frequency warning on channel 1")) << shown.Joined();
  EXPECT_TRUE(HasMessage("Frequency warning on channel 1", 41));
  shell_->SensorSession(1)->SetRangeInfo(1, TSensorRangeInfo{20.0, 30.0, true});
  EXPECT_TRUE(popupStarts("B: Sensor warning on channel 1: 8.")) << shown.Joined();
  EXPECT_TRUE(HasMessage("Sensor warning on channel 1", 42));

  // One mail per warning kind and source, whatever the repeats.
  ASSERT_TRUE(server.WaitMails(2)) << [&] {
    std::string t = "rules " + std::to_string(form_->Notifications().Count()) + " queue " +
                    std::to_string(form_->MailSender()->QueueCount()) + " sender " +
                    form_->MailSender()->SenderAddress() + " suppressed " +
                    std::to_string(form_->Notifications().SuppressedMails()) + " events:";
    for (const auto& e : server.Events()) t += " | " + e;
    return t;
  }();
  EXPECT_TRUE(MailWith(server, "Frequency warning on channel 1"));
  EXPECT_TRUE(MailWith(server, "Sensor warning on channel 1"));
  // The subject names each source by its friendly name, not by its debug name.
  EXPECT_TRUE(MailWith(server, " Source A Maser Frequency warning on channel 1"));
  EXPECT_TRUE(MailWith(server, " Source B Rack Sensor warning on channel 1"));
  EXPECT_FALSE(MailWith(server, "TSessionItem"));
  EXPECT_FALSE(MailWith(server, "TZTSessionItem"));
  EXPECT_NE(server.Mail(1).Meta.at("rcpts").find("ops@lab.test"), std::string::npos);
  for (int i = 0; i < 20; ++i) RunUntil([] { return false; }, 20);
  EXPECT_EQ(server.MailCount(), 2);
  EXPECT_GT(form_->Notifications().SuppressedMails(), 0);
}

}  // namespace
}  // namespace qmx
