/*
 * Posts messages through a real message list wired to a notification list, then checks which mails
 * and popups come out. A post travels from messages_ through the notifier into list_, which mails
 * by its rules, either to a recording mailer or to a loopback SMTP server, and keeps popup entries
 * for some messages. Time comes from a counter the tests move by hand, so repeat limits are tested
 * without waiting. Later tests write rules to settings text and read them back, including damaged
 * text. Posts flagged as coming from a thread mail at once, but their popups stay pending until
 * taken.
 */
#include "app/notification_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/message_list.h"
#include "base/email_login.h"
#include "base/settings_store.h"
#include "mail/email_sender.h"
#include "mail/smtp_test_server.h"

namespace qmx {
namespace {

struct TMail {
  std::string From, Recipients, Subject;
  std::vector<std::string> Body;
};

class RecordingMailer : public TNotifyMailer {
 public:
  // Throws before it records, so a failed mail leaves no entry in mails and a test can tell "tried
  // and failed" from "sent".
  void SendMail(const std::string& from, const std::string& recipients, const std::string& subject,
                const std::vector<std::string>& body) override {
    if (fail) throw std::runtime_error("mailer down");
    mails.push_back({from, recipients, subject, body});
  }
  std::vector<TMail> mails;
  bool fail = false;
};

// Builds an enabled rule with recipients and a subject filled in, because a rule without
// recipients is dropped when settings are read. A source of -1 covers every session. In codes, a
// positive number names one message code, while -1 and -2 are used below as wildcards that match
// whatever fits the rule's class.
TNotificationPtr Rule(uint8_t kind, int32_t source, std::vector<int32_t> codes,
                      uint8_t cls = ncErrorWarning) {
  auto r = std::make_shared<TNotification>();
  r->Enabled = true;
  r->Kind = kind;
  r->Source = source;
  r->NotifyClass = cls;
  r->Codes = std::move(codes);
  r->Recipients = "ops@lab.test";
  r->Subject = "clock";
  return r;
}

class NotificationListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildNotificationCatalogue();
    list_.SetMailer(&mailer_);
    // The list asks for the sessions through this callback, so a test that changes sessions_
    // changes what the list sees at its next call. Only session 1 has a friendly name, and session
    // 0 gives an empty one.
    list_.SetSessions({[this] { return sessions_; },
                       [](int32_t s) { return s == 1 ? std::string("Rack") : std::string(); }});
    list_.SetHostName("labhost");
    list_.SetDefaultSender("qmx@lab.test");
    // Set last, so the list has its mailer, sessions and sender before the first message can reach
    // it.
    messages_.SetNotifier([this](TMessageItem& item) { list_.NotifyMessage(item); });
  }

  // Atomic because a worker thread that posts a message can read the clock through list_.
  std::atomic<TTicks> now_{1000};
  std::vector<int32_t> sessions_{0, 1};
  RecordingMailer mailer_;
  // Declared after now_, sessions_ and mailer_, which it reaches through callbacks and a pointer,
  // so it is destroyed before them. Keep this order when adding members.
  TNotificationList list_{[this] { return now_.load(); }};
  TMessageList messages_;
};

// Which posts mail for a rule: (kind, source, codes, class) against messages.
TEST_F(NotificationListTest, RulesPickMessagesByClassSourceAndCode) {
  struct Post {
    TMessageKind kind;
    int32_t session, code;
  };
  struct Case {
    const char* name;
    TNotificationPtr rule;
    std::vector<Post> posts;
    size_t mails;
    // A once rule switches itself off when it has mailed for its sources, and an always rule stays
    // on.
    bool enabledAfter;
  };
  // In the first case session 0 mails, its second post is ignored because that source is already
  // done, and session 1 mails and completes the rule: three posts, two mails, rule off. In the
  // third case one warning 41 matches both the wildcard -1 and the code 41, and each match mails,
  // which gives two. In the fourth the error is outside the info class, so one of the two posts is
  // mailed.
  const std::vector<Case> cases = {
      {"once all sources one code", Rule(nkOnce, -1, {22}, ncSW),
       {{mkError, 0, 22}, {mkError, 0, 22}, {mkError, 1, 22}}, 2, false},
      {"once one source", Rule(nkOnce, 1, {22}, ncSW), {{mkError, 0, 22}, {mkError, 1, 22}}, 1,
       false},
      {"always two matching codes mail twice", Rule(nkAlways, -1, {-1, 41}),
       {{mkWarning, 0, 41}}, 2, true},
      {"class test: info rule ignores errors", Rule(nkAlways, -1, {-2}, ncInfo),
       {{mkError, 0, 22}, {mkInfo, 0, 13}}, 1, true},
      {"other code", Rule(nkAlways, -1, {41}), {{mkWarning, 0, 43}}, 0, true},
      {"logger messages reach rules for all sources", Rule(nkAlways, -1, {92}),
       {{mkError, kNoSession, 92}}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mailer_.mails.clear();
    list_.ReplaceMailRules({c.rule});
    // Taken from the list instead of from c.rule, so the Enabled check looks at the object the
    // list works with.
    const TNotificationPtr rule = list_.Rules().back();
    for (const Post& p : c.posts) {
      // The clock is never set back between cases, so limits left by an earlier case on the same
      // list have also run out.
      now_ += TNotificationList::kMailRepeatMs;  // no rate limit here
      switch (p.kind) {
        case mkError: messages_.AddErrorIntern(p.session, p.code, 0, "t", false); break;
        case mkWarning: messages_.AddWarningIntern(p.session, p.code, 0, "t", false); break;
        case mkInfo: messages_.AddInfoIntern(p.session, p.code, 0, "t", false); break;
      }
    }
    EXPECT_EQ(mailer_.mails.size(), c.mails);
    EXPECT_EQ(rule->Enabled.load(), c.enabledAfter);
  }
}

TEST_F(NotificationListTest, OnceForAllSourcesCountsTheSourcesThatExistNow) {
  list_.UpdateSources();  // two sessions at start
  const TNotificationPtr rule = Rule(nkOnce, -1, {22}, ncSW);
  list_.AddNotification(rule);
  // With the count from the start, two, the rule would switch off after session 1 and the error of
  // session 2 would not be mailed. It has to stay on until all three have reported.
  sessions_ = {0, 1, 2};  // a third source was added later
  messages_.AddErrorIntern(0, 22, 0, "x", false);
  messages_.AddErrorIntern(1, 22, 0, "x", false);
  EXPECT_TRUE(rule->Enabled.load());
  messages_.AddErrorIntern(2, 22, 0, "x", false);
  EXPECT_EQ(mailer_.mails.size(), 3u);
  EXPECT_FALSE(rule->Enabled.load());
}

TEST_F(NotificationListTest, RepeatsAreMailedOncePerTenMinutesAndCounted) {
  list_.AddNotification(Rule(nkAlways, -1, {21}, ncSW));
  // An error every 100 ms for a minute: one mail.
  for (int i = 0; i < 600; ++i) {
    // The posts fall at 1000, 1100 and so on up to 60900. The first is mailed and the other 599
    // lie inside its repeat time, so they are only counted.
    messages_.AddErrorIntern(0, 21, i, "E - Reading Report Failed", true);
    now_ += 100;
  }
  ASSERT_EQ(mailer_.mails.size(), 1u);
  EXPECT_EQ(list_.SuppressedMails(), 599);
  // Another session and another code are mailed on their own.
  messages_.AddErrorIntern(1, 21, 0, "E - Reading Report Failed", true);
  EXPECT_EQ(mailer_.mails.size(), 2u);
  // Ten minutes after the first mail the next one names the repeats.
  now_ = 1000 + TNotificationList::kMailRepeatMs;
  messages_.AddErrorIntern(0, 21, 0, "E - Reading Report Failed", true);
  ASSERT_EQ(mailer_.mails.size(), 3u);
  const auto& body = mailer_.mails.back().Body;
  ASSERT_GE(body.size(), 3u);
  EXPECT_EQ(body[1], "599 repeats of this message were not mailed since the last mail");
  // The repeat time now runs from the third mail, so one millisecond later the same message is
  // held back again.
  now_ += 1;
  messages_.AddErrorIntern(0, 21, 0, "E - Reading Report Failed", true);
  EXPECT_EQ(mailer_.mails.size(), 3u);
}

TEST_F(NotificationListTest, MailTextsAndDefaultSubject) {
  auto r = Rule(nkAlways, -1, {22}, ncSW);
  r->Subject = std::string(kDefaultNotificationSubject);
  r->Lines = {"call the lab"};
  list_.AddNotification(r);
  messages_.AddErrorIntern(1, 22, 0, "Connection lost", false);
  ASSERT_EQ(mailer_.mails.size(), 1u);
  const TMail& m = mailer_.mails[0];
  EXPECT_EQ(m.From, "qmx@lab.test");
  EXPECT_EQ(m.Recipients, "ops@lab.test");
  // The default subject is a placeholder that is replaced by host name, source letter, friendly
  // name and message text. Session 1 becomes B. The two spaces after the host name are part of the
  // expected text.
  EXPECT_EQ(m.Subject, "labhost  Source B Rack Connection lost");
  // Message text, the rule's own lines, then a line with the code in decimal and hex, 22 being
  // 0x16. No repeats were held back, so there is no line about them.
  ASSERT_EQ(m.Body.size(), 3u);
  EXPECT_EQ(m.Body[0], "Connection lost");
  EXPECT_EQ(m.Body[1], "call the lab");
  EXPECT_NE(m.Body[2].find(" Notification(22=0x16) Source B Rack"), std::string::npos) << m.Body[2];
}

// The exception must not leave the posting call, and must not come back as a new message: the
// rule's wildcard would match a posted error and try to mail that too.
TEST_F(NotificationListTest, MailerFailureIsLoggedNotPosted) {
  list_.AddNotification(Rule(nkAlways, -1, {-1}));
  mailer_.fail = true;
  messages_.AddErrorIntern(0, 92, 0, "E - Logfile closed", false);
  EXPECT_EQ(messages_.Count(), 1u);  // only the message itself
}

TEST_F(NotificationListTest, PopupEntriesFollowTheMessageKinds) {
  std::vector<TNotificationPtr> shown;
  list_.SetPopupShow([&](const TNotificationPtr& n) { shown.push_back(n); });
  struct Case {
    TMessageKind kind;
    int32_t code;
    bool entry, popup;
  };
  // An entry and a popup are separate results: warning 45 gets an entry but is not shown, and info
  // 13 gets neither. The code decides as well as the kind, since warning 41 and info 32760 are
  // both shown.
  for (const Case c : {Case{mkError, 22, true, true}, Case{mkWarning, 45, true, false},
                       Case{mkWarning, 41, true, true}, Case{mkInfo, 13, false, false},
                       Case{mkInfo, 32760, true, true}}) {
    SCOPED_TRACE(c.code);
    shown.clear();
    std::shared_ptr<TMessageItem> item;
    if (c.kind == mkError) item = messages_.AddErrorIntern(0, c.code, 0, "t", false);
    if (c.kind == mkWarning) item = messages_.AddWarningIntern(0, c.code, 0, "t", false);
    if (c.kind == mkInfo) item = messages_.AddInfoIntern(0, c.code, 0, "t", false);
    // The message holds a weak pointer, so a null lock means the list keeps no entry for it.
    EXPECT_EQ(item->PopupEntry.lock() != nullptr, c.entry);
    EXPECT_EQ(shown.size(), c.popup ? 1u : 0u);
  }
  // Replaced at repetition; a switched-off popup stays off and the old
  // message no longer reaches its entry.
  auto first = messages_.AddErrorIntern(1, 22, 0, "a", false);
  first->PopupEntry.lock()->Enabled = false;
  shown.clear();
  // Same session and code, so the new entry takes the place of the old one and inherits its
  // switched-off state. The old entry is freed, which is why the first message's weak pointer
  // expires.
  auto second = messages_.AddErrorIntern(1, 22, 0, "b", false);
  EXPECT_TRUE(first->PopupEntry.expired());
  ASSERT_TRUE(second->PopupEntry.lock());
  EXPECT_FALSE(second->PopupEntry.lock()->Enabled.load());
  EXPECT_TRUE(shown.empty());
}

TEST_F(NotificationListTest, WorkerThreadPopupWaitsForTheDisplayTimer) {
  std::vector<TNotificationPtr> shown;
  list_.SetPopupShow([&](const TNotificationPtr& n) { shown.push_back(n); });
  std::thread worker([&] { messages_.AddErrorIntern(0, 22, 0, "from worker", true); });
  // Joining first means shown is read only after the worker has finished with the list.
  worker.join();
  EXPECT_TRUE(shown.empty());
  const auto items = messages_.TakeViaThread();
  ASSERT_EQ(items.size(), 1u);
  // Taking the popup hands it over and clears its pending state, so a second call for the same
  // message returns null.
  const TNotificationPtr pending = list_.TakePendingPopup(*items[0]);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->FirstLine(), "from worker");
  EXPECT_FALSE(list_.TakePendingPopup(*items[0]));  // shown once
}

TEST_F(NotificationListTest, RulesSurviveASettingsRoundTrip) {
  TAppSettings settings;
  auto r = Rule(nkOnce, 1, {22, 21}, ncSW);
  // Semicolons and spaces between addresses are normalised to plain commas. The saved rule joins
  // its fields with a comma and a space, so a value holding that pair would be split into extra
  // fields. SetSubject closes up "Clock, rack 2" for the same reason.
  r->SetRecipients("a@lab.test, b@lab.test;c@lab.test");
  r->SetSubject("Clock, rack 2");
  // Text lines keep their comma and space, because each has a key of its own and is not part of
  // the joined rule text.
  r->Lines = {"line one", "line, two"};
  list_.AddNotification(r);
  list_.AddNotification(Rule(nkAlways, -1, {-1}));
  // Popups: an enabled error entry is not written, a disabled one is.
  auto e1 = messages_.AddErrorIntern(0, 22, 0, "enabled", false);
  auto e2 = messages_.AddErrorIntern(0, 21, 0, "disabled", false);
  e2->PopupEntry.lock()->Enabled = false;
  list_.SaveSettings(settings);
  settings.Save();  // writes the raised "INI_Version"
  EXPECT_EQ(settings.GetString("Notification_1", ""),
            "True, 0, 1, 0, a@lab.test,b@lab.test,c@lab.test, Clock,rack 2, 3");
  // Two mail rules and the one disabled popup. The enabled popup is left out of the count too.
  EXPECT_EQ(settings.GetInteger("Notification_Count", 0), 3);

  TNotificationList back;
  // Needed before reading, because a rule whose source is not among the sessions is dropped. Rule
  // 1 names session 1.
  back.SetSessions({[] { return std::vector<int32_t>{0, 1}; }, {}});
  back.ReadSettings(settings);
  const auto rules = back.Rules();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0]->Recipients, "a@lab.test,b@lab.test,c@lab.test");
  EXPECT_EQ(rules[0]->Subject, "Clock,rack 2");
  EXPECT_EQ(rules[0]->Codes, (std::vector<int32_t>{22, 21}));
  EXPECT_EQ(rules[0]->Lines, r->Lines);
  // The test never sets a description; the list works it out from the rule's codes.
  EXPECT_EQ(rules[0]->Description, "E - Reading Report Failed, Connection Closed...");
  EXPECT_EQ(rules[1]->Kind, nkAlways);
  EXPECT_TRUE(rules[2]->IsPopup());
  EXPECT_FALSE(rules[2]->Enabled.load());
  EXPECT_EQ(rules[2]->FirstLine(), "disabled");
}

// A count that does not read or is out of range is worked out from the rules
// and lines the file holds; an unreadable one keeps its text.
TEST_F(NotificationListTest, AbsurdCountsAreCutAndAddNoLines) {
  for (const char* count : {"x", "", "1e999", "-1", "2147483647"}) {
    SCOPED_TRACE(count);
    TAppSettings settings;
    settings.RequireIniVersion(2);
    // Added as a raw line because SetString stores nothing for an empty text, and the empty count
    // must really be in the settings here.
    settings.Add(std::string("Notification_Count=") + count);
    settings.SetString("Notification_1", "True, 1, -1, 0, a@b, s, 0");
    settings.SetString("Notification_1_Codes", "41");
    settings.SetString("Notification_1_LinesCount", count);
    settings.SetString("Notification_1_Line1", "first");
    const int32_t lines = settings.Count();
    TNotificationList back;
    back.SetSessions({[] { return std::vector<int32_t>{0, 1}; }, {}});
    ASSERT_NO_THROW(back.ReadSettings(settings));
    // Both texts are valid integers but impossible counts, so they are replaced by the number
    // found, 1. The texts "x" and "1e999" do not read as integers and stay as they are.
    const bool readable = std::string(count) == "2147483647" || std::string(count) == "-1";
    ASSERT_EQ(back.Rules().size(), 1u);
    // An empty text writes no lines count: none is stored, none is read.
    const bool none = std::string(count).empty();
    EXPECT_EQ(back.Rules()[0]->Lines, none ? std::vector<std::string>{} : std::vector<std::string>{"first"});
    EXPECT_EQ(settings.GetString("Notification_1_LinesCount", ""), readable ? "1" : none ? "0" : count);
    EXPECT_EQ(settings.GetString("Notification_Count", ""), readable ? "1" : count);
    // Guards against a reader that trusts the count and adds a default line for each rule or text
    // line it expects, which for 2147483647 would fill memory.
    EXPECT_LE(settings.Count(), lines + (none ? 2 : 1));  // INI_Version and the missing lines count at most
  }
}

TEST_F(NotificationListTest, PurgeDropsRulesThatCannotWork) {
  TAppSettings settings;
  settings.RequireIniVersion(2);
  settings.SetInteger("Notification_Count", 4);
  settings.SetString("Notification_1", "True, 0, -1, 0, , , 0");  // no recipients
  settings.SetString("Notification_1_Codes", "22");
  settings.SetString("Notification_2", "True, 1, -1, 0, x");  // five parts
  settings.SetString("Notification_3", "True, 1, 7, 0, a@b, s, 0");  // no session 7
  settings.SetString("Notification_3_Codes", "41");
  settings.SetString("Notification_4", "True, 1, -2, 0, a@b, s, 0");
  // A source of -2 is not treated as a missing session, unlike 7 above. The unknown code 99999 is
  // removed on its own, and the rule survives with the other two.
  settings.SetString("Notification_4_Codes", "41, 99999, 92");
  list_.ReadSettings(settings);
  const auto rules = list_.Rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]->Codes, (std::vector<int32_t>{41, 92}));
}

// A clock warning posted by a worker thread: its popup waits for the display
// timer and its mail reaches a loopback SMTP server.
TEST_F(NotificationListTest, ClockWarningReachesPopupAndMailServer) {
  test::TSmtpTestServer server;
  if (!server.Ok()) GTEST_SKIP() << "no SMTP test server (python3-aiosmtpd)";
  TEMailSender sender(static_cast<uint16_t>(server.Port()));
  auto login = TEMailServerLogin::Create("", "127.0.0.1", "", "qmx@lab.test", false);
  sender.SetServerLogin(*login);
  TEMailSenderMailer mailer(sender);
  list_.SetMailer(&mailer);
  list_.SetDefaultSender(sender.SenderAddress());
  std::vector<TNotificationPtr> shown;
  list_.SetPopupShow([&](const TNotificationPtr& n) { shown.push_back(n); });
  auto rule = Rule(nkAlways, -1, {41});
  // Two addresses, so the check on the received envelope shows that the second one is delivered to
  // as well.
  rule->SetRecipients("ops@lab.test, night@lab.test");
  rule->SetSubject(std::string(kDefaultNotificationSubject));
  list_.AddNotification(rule);

  std::thread report([&] {
    messages_.AddWarningIntern(1, 41, 3, "W - Clock Supervisor Warning ch 3", true);
  });
  report.join();
  EXPECT_TRUE(shown.empty());
  const auto items = messages_.TakeViaThread();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(list_.TakePendingPopup(*items[0]));

  // The mail goes out through the sender's queue, so it may arrive after the posting thread has
  // ended. Received mails are numbered from 1.
  ASSERT_TRUE(server.WaitMails(1));
  const test::TReceivedMail mail = server.Mail(1);
  EXPECT_EQ(mail.Meta.at("subject"), "labhost  Source B Rack W - Clock Supervisor Warning ch 3");
  EXPECT_NE(mail.Meta.at("rcpts").find("night@lab.test"), std::string::npos);
  EXPECT_NE(mail.Body().find("Notification(41=0x29) Source B Rack"), std::string::npos);
  // The list belongs to the fixture and outlives this local mailer, so its pointer is cleared
  // before the mailer is destroyed.
  list_.SetMailer(nullptr);
}

}  // namespace
}  // namespace qmx
