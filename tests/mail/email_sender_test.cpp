/*
 * Runs the mail sender against a small SMTP server on the loopback address and checks both ends:
 * the answer and queue of the sender, and the mails and protocol events the server recorded. Each
 * test sets the server's options, starts it, gives the sender a login and then sends with Send,
 * which only queues, or SendAndWait, which returns an empty string on success and an error text
 * otherwise. A mail that never got through to a server stays queued and goes out ahead of later
 * ones, while a refused login drops it. Mail numbers at the server start at 1.
 */
#include "mail/email_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/email_login.h"
#include "mail/smtp_test_server.h"
#include "wait_until.h"

namespace qmx {
namespace {

using test::TSmtpTestServer;
using Lines = std::vector<std::string>;

constexpr const char* kFrom = "qmx@example.test";

std::unique_ptr<TEMailServerLogin> Login(const std::string& user = {}, const std::string& pass = {},
                                         bool auth = false) {
  // Create takes the user first, then host, password, sender address and the flag that asks for a
  // login; the default arguments give a login without authentication.
  return TEMailServerLogin::Create(user, "127.0.0.1", pass, kFrom, auth);
}

// The sender address is the same as in Login, and the caller gets ownership, which Send and
// SendAndWait take over.
std::unique_ptr<TEMailMessage> Mail(const std::string& subject, const Lines& body = {"text"},
                                    const std::string& to = "ops@example.test") {
  return TEMailSender::CreateMessage(kFrom, to, subject, body);
}

int CountPrefix(const Lines& lines, const std::string& prefix) {
  int n = 0;
  // rfind with start position 0 can match only at the beginning, so this is a prefix test that
  // does not search the whole line.
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

bool StartsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

TEST(EMailSender, TwoQuickSendsShareOneConnectionAndArriveInOrder) {
  TSmtpTestServer::Options o;
  o.DataDelay = 0.3;  // the second mail is queued while the first is on the wire
  // Declared before the sender, so it is destroyed after it and the sender never outlives its
  // server.
  TSmtpTestServer server(o);
  ASSERT_TRUE(server.Ok());
  TEMailSender sender(static_cast<uint16_t>(server.Port()));
  auto login = Login();
  sender.SetServerLogin(*login);
  EXPECT_EQ(sender.SenderAddress(), kFrom);
  sender.Send(Mail("first"));
  sender.Send(Mail("second"));
  ASSERT_TRUE(server.WaitMails(2));
  const auto a = server.Mail(1);
  const auto b = server.Mail(2);
  EXPECT_EQ(a.Meta.at("subject"), "first");
  EXPECT_EQ(b.Meta.at("subject"), "second");
  // The peer is the client's end of the connection; a second connection would show another one.
  EXPECT_EQ(a.Meta.at("peer"), b.Meta.at("peer"));  // one connection
  EXPECT_EQ(a.Meta.at("from"), kFrom);
}

TEST(EMailSender, AuthWithTheRightAndTheWrongPassword) {
  TSmtpTestServer::Options o;
  o.Auth = "robot:Secret#1";
  o.RequireAuth = true;
  TSmtpTestServer server(o);
  ASSERT_TRUE(server.Ok());
  struct Case {
    const char* pass;
    bool ok;
  };
  int mails = 0;
  // The right password comes first, so the refused case can check that the server's count stays at
  // 1.
  for (const Case c : {Case{"Secret#1", true}, Case{"Secret#2", false}}) {
    SCOPED_TRACE(c.pass);
    // A new sender for each password, so no connection or queue carries over from the case before.
    TEMailSender sender(static_cast<uint16_t>(server.Port()));
    auto login = Login("robot", c.pass, true);
    sender.SetServerLogin(*login);
    const std::string answer = sender.SendAndWait(Mail("auth"));
    if (c.ok) {
      EXPECT_EQ(answer, "");
      ASSERT_TRUE(server.WaitMails(++mails));
      EXPECT_EQ(server.Mail(mails).Meta.at("auth"), "robot");
    } else {
      EXPECT_TRUE(StartsWith(answer, kEMailSendFailed)) << answer;
      // The error text may be shown or logged, so it must not contain the password.
      EXPECT_EQ(answer.find(c.pass), std::string::npos);
      EXPECT_EQ(server.MailCount(), mails);
      EXPECT_EQ(sender.QueueCount(), 0u);  // a refused login drops that mail
    }
  }
  const Lines ev = server.Events();
  EXPECT_EQ(CountPrefix(ev, "auth "), 2);
  // The client may choose PLAIN or LOGIN, so both are counted; of the two attempts exactly one
  // succeeded.
  EXPECT_EQ(CountPrefix(ev, "auth PLAIN robot ok") + CountPrefix(ev, "auth LOGIN robot ok"), 1);
}

// The login asks for authentication but has nothing to log in with; the server offers it without
// requiring it, so the mail must pass without an AUTH command.
TEST(EMailSender, AuthWithEmptyUserAndPasswordSendsNoAuth) {
  TSmtpTestServer::Options o;
  o.Auth = "robot:pw";
  TSmtpTestServer server(o);
  ASSERT_TRUE(server.Ok());
  TEMailSender sender(static_cast<uint16_t>(server.Port()));
  auto login = Login("", "", true);
  sender.SetServerLogin(*login);
  EXPECT_EQ(sender.SendAndWait(Mail("no auth")), "");
  ASSERT_TRUE(server.WaitMails(1));
  EXPECT_EQ(CountPrefix(server.Events(), "auth "), 0);
  EXPECT_EQ(server.Mail(1).Meta.at("auth"), "");
}

TEST(EMailSender, ClosedPortKeepsTheMailQueuedUntilTheServerIsUp) {
  // The port is chosen before anything listens on it, so that the first attempt is refused and the
  // server can later open on the port the sender already has.
  const int port = test::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  TEMailSender sender(static_cast<uint16_t>(port));
  auto login = Login();
  sender.SetServerLogin(*login);
  const std::string answer = sender.SendAndWait(Mail("early"));
  EXPECT_TRUE(StartsWith(answer, kEMailSendFailed)) << answer;
  // A failed connection says nothing against the mail itself, so it is kept for the next attempt.
  EXPECT_EQ(sender.QueueCount(), 1u);

  TSmtpTestServer::Options o;
  o.Port = port;
  TSmtpTestServer server(o);
  ASSERT_TRUE(server.Ok());
  // This send also takes along the waiting mail: the queue is early, late, and both leave in that
  // order.
  EXPECT_EQ(sender.SendAndWait(Mail("late")), "");
  ASSERT_TRUE(server.WaitMails(2));
  EXPECT_EQ(server.Mail(1).Meta.at("subject"), "early");
  EXPECT_EQ(server.Mail(2).Meta.at("subject"), "late");
  EXPECT_EQ(sender.QueueCount(), 0u);
}

TEST(EMailSender, ServerThatNeverAnswers) {
  // Outlives both senders below; it accepts no dialogue, so each of them hangs until one of its
  // own limits ends the wait.
  test::TSilentListener silent;
  ASSERT_GT(silent.Port(), 0);
  auto login = Login();
  {
    TEMailSenderLimits limits;
    // Far below the transfer time-out, so SendAndWait gives up first, with its own text, while the
    // transfer is still running.
    limits.WaitTimeoutMs = 300;
    // Held by pointer so that the destruction can be started and timed inside the test.
    auto sender = std::make_unique<TEMailSender>(static_cast<uint16_t>(silent.Port()),
                                                 std::string{}, limits);
    sender->SetServerLogin(*login);
    EXPECT_EQ(sender->SendAndWait(Mail("hang")), kEMailWaitTimeout);
    sender->Send(Mail("more"));
    // Destruction stops the stuck transfer (the transfer time-out is 2 minutes).
    const auto t0 = std::chrono::steady_clock::now();
    sender.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
  {
    TEMailSenderLimits limits;
    // The other way round: 400 ms for the transfer against 10 s for the wait, so the answer is the
    // transfer's own error.
    limits.TransferTimeoutMs = 400;
    limits.WaitTimeoutMs = 10'000;
    TEMailSender sender(static_cast<uint16_t>(silent.Port()), {}, limits);
    sender.SetServerLogin(*login);
    const std::string answer = sender.SendAndWait(Mail("hang"));
    EXPECT_TRUE(StartsWith(answer, std::string(kEMailSendFailed) + "Timeout")) << answer;
    EXPECT_EQ(sender.QueueCount(), 1u);  // never greeted: still queued
  }
}

TEST(EMailSender, BodyLinesArriveIntactWithCrLf) {
  TSmtpTestServer server;
  ASSERT_TRUE(server.Ok());
  TEMailSender sender(static_cast<uint16_t>(server.Port()));
  auto login = Login();
  sender.SetServerLogin(*login);
  // A line with a single dot ends the mail data in SMTP, so leading dots must be doubled on the
  // wire and restored by the receiver. Breaks inside an entry, LF, CR LF or a lone CR, split it:
  // the 8 entries arrive as 11 lines.
  EXPECT_EQ(sender.SendAndWait(Mail("dots", {"first", ".", "..", ".x", "", "a\nb", "c\r\nd\re", "last"})),
            "");
  ASSERT_TRUE(server.WaitMails(1));
  EXPECT_EQ(server.Mail(1).Body(), "first\r\n.\r\n..\r\n.x\r\n\r\na\r\nb\r\nc\r\nd\r\ne\r\nlast\r\n");
}

TEST(EMailSender, SubjectStaysOneHeaderLineAndNonAsciiIsEncoded) {
  TSmtpTestServer server;
  ASSERT_TRUE(server.Ok());
  TEMailSender sender(static_cast<uint16_t>(server.Port()));
  auto login = Login();
  sender.SetServerLogin(*login);
  // The literal is split after \x9F because a hex escape takes every hex digit that follows, and
  // the next letter, e, is one.
  const std::string umlauts =
      "W - Clock Supervisor Warning f\xC3\xBCr Rack \xC3\xA4\xC3\xB6\xC3\xBC \xE2\x80\x94 "
      "Quelle B: Frequenz au\xC3\x9F" "erhalb der Grenzen \xE2\x82\xAC";
  // A line break left in the subject would start new header lines, here a Bcc and an X; with the
  // breaks removed the rest is plain subject text.
  sender.Send(Mail("Alarm\r\nBcc: evil@example.test\nX: y"));
  sender.Send(Mail(umlauts));
  ASSERT_TRUE(server.WaitMails(2));
  const auto a = server.Mail(1);
  EXPECT_EQ(a.Meta.at("subject"), "AlarmBcc: evil@example.testX: y");
  EXPECT_EQ(CountPrefix(a.HeaderLines(), "Subject:"), 1);
  EXPECT_EQ(CountPrefix(a.HeaderLines(), "Bcc:"), 0);
  EXPECT_EQ(CountPrefix(a.HeaderLines(), "X:"), 0);
  const auto b = server.Mail(2);
  EXPECT_EQ(b.Meta.at("subject"), umlauts);
  // Meta holds the decoded subject, so the encoded form can be checked only in the raw mail.
  EXPECT_NE(b.Raw.find("Subject: =?UTF-8?B?"), std::string::npos);
}

TEST(EMailSender, TwoRecipientsGiveTwoRcptCommands) {
  TSmtpTestServer server;
  ASSERT_TRUE(server.Ok());
  TEMailSender sender(static_cast<uint16_t>(server.Port()));
  auto login = Login();
  sender.SetServerLogin(*login);
  // One string holds both recipients; the display name is for people, and only the bare address
  // goes into the RCPT command.
  EXPECT_EQ(sender.SendAndWait(Mail("two", {"x"}, "a@example.test, Bob <b@example.test>")), "");
  ASSERT_TRUE(server.WaitMails(1));
  const Lines ev = server.Events();
  EXPECT_EQ(CountPrefix(ev, "rcpt "), 2);
  // The space at the end of the prefix closes the address, so a longer one that begins alike would
  // not count.
  EXPECT_EQ(CountPrefix(ev, "rcpt a@example.test "), 1);
  EXPECT_EQ(CountPrefix(ev, "rcpt b@example.test "), 1);
  EXPECT_EQ(server.Mail(1).Meta.at("rcpts"), "a@example.test,b@example.test");
}

TEST(EMailSender, CreateMessageSplitsRecipientsAndDropsLineBreaks) {
  // Comma and semicolon both separate recipients, and the empty entries between or after them
  // vanish. Display names, angle brackets and outer blanks are stripped too.
  auto m = TEMailSender::CreateMessage(" Q <qmx@example.test>\r\n", "a@x.test, ;b@y.test ; Name <c@z.test>\r\n,",
                                       "S\r\nT", {"l1", "l2"});
  EXPECT_EQ(m->From, "qmx@example.test");
  EXPECT_EQ(m->Recipients, (Lines{"a@x.test", "b@y.test", "c@z.test"}));
  EXPECT_EQ(m->Subject, "ST");
  EXPECT_EQ(m->ContentType, "text/plain");
  EXPECT_EQ(m->Body, (Lines{"l1", "l2"}));
}

TEST(EMailSender, UnreadableStoredPasswordIsNeverSentAndTheQueueIsBounded) {
  TSmtpTestServer::Options o;
  o.Auth = "robot:pw";
  TSmtpTestServer server(o);
  ASSERT_TRUE(server.Ok());
  TEMailSenderLimits limits;
  // With room for two, each further mail pushes out the oldest one.
  limits.QueueLimit = 2;
  TEMailSender sender(static_cast<uint16_t>(server.Port()), {}, limits);
  TEMailServerLogin login;
  login.Host = "127.0.0.1";
  login.User = "robot";
  login.PassHex = "ABC";  // odd length
  login.Auth = true;
  sender.SetServerLogin(login);
  // SetServerLogin marks the caller's own object, which is why this test keeps a named login to
  // look at.
  EXPECT_TRUE(login.PassUnreadable);
  // The attempt fails before any login, so m1 stays in the queue and counts towards the limit.
  const std::string answer = sender.SendAndWait(Mail("m1"));
  EXPECT_TRUE(StartsWith(answer, kEMailSendFailed)) << answer;
  EXPECT_NE(answer.find("unreadable"), std::string::npos);
  sender.Send(Mail("m2"));
  sender.Send(Mail("m3"));  // the oldest, m1, is dropped
  EXPECT_EQ(sender.QueueCount(), 2u);
  // Popping takes the oldest mail out: m2, m3 becomes m3, and the next Send makes it m3, m2b.
  EXPECT_EQ(sender.PopMessage()->Subject, "m2");
  sender.Send(Mail("m2b"));
  EXPECT_EQ(server.MailCount(), 0);
  EXPECT_EQ(CountPrefix(server.Events(), "auth "), 0);
  // A readable login sends what is left, in order.
  auto good = Login("robot", "pw", true);
  sender.SetServerLogin(*good);
  EXPECT_EQ(sender.SendAndWait(Mail("m4")), "");
  ASSERT_TRUE(server.WaitMails(2));
  const auto subjects = [&] {
    std::vector<std::string> got;
    for (int k = 1; k <= server.MailCount(); ++k) got.push_back(server.Mail(k).Meta.at("subject"));
    return got;
  };
  // If m3 went out as well, two mails can be there before m4, so wait for m4 itself. back() has an
  // element, since two mails have arrived.
  ASSERT_TRUE(test::WaitUntil([&] { return subjects().back() == "m4"; })) << subjects().back();
  // m3 was dropped for m4, unless the sender's attempt that the last Send
  // started took the new login and sent it before m4 came.
  const std::vector<std::string> got = subjects();
  EXPECT_TRUE(got == (std::vector<std::string>{"m2b", "m4"}) || got == (std::vector<std::string>{"m3", "m2b", "m4"}))
      << got.size() << " mails, the first " << got.front();
}

// Makes two self-signed certificates for each test, alike in subject and names but with different
// keys, so that only the trust in them differs.
class EMailSenderTls : public ::testing::Test {
 protected:
  static bool MakeCert(const std::string& stem) {
    return test::RunCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", stem + ".key", "-out",
                             stem + ".pem", "-days", "1", "-subj", "/CN=localhost", "-addext",
                             "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  }
  void SetUp() override {
    ASSERT_TRUE(MakeCert(dir_ + "/server"));
    ASSERT_TRUE(MakeCert(dir_ + "/other"));
  }
  // Must stay before dir_, whose initializer reads it: members are initialized in the order of
  // their declaration.
  test::TTempDir tmp_;
  std::string dir_ = tmp_.Dir();
};

TEST_F(EMailSenderTls, StartTlsWithTheCheckedCertificateAndTheErrorWhenItFails) {
  TSmtpTestServer::Options o;
  o.CertFile = dir_ + "/server.pem";
  o.KeyFile = dir_ + "/server.key";
  o.Auth = "robot:pw";  // offered only after STARTTLS
  o.RequireAuth = true;
  TSmtpTestServer server(o);
  ASSERT_TRUE(server.Ok());
  auto login = Login("robot", "pw", true);
  {
    // A self-signed certificate is its own issuer, so the server's certificate file serves as the
    // sender's list of trusted ones.
    TEMailSender sender(static_cast<uint16_t>(server.Port()), dir_ + "/server.pem");
    sender.SetServerLogin(*login);
    EXPECT_EQ(sender.SendAndWait(Mail("tls")), "");
    ASSERT_TRUE(server.WaitMails(1));
    EXPECT_EQ(server.Mail(1).Meta.at("tls"), "1");
    EXPECT_EQ(server.Mail(1).Meta.at("auth"), "robot");
  }
  {
    // The names would match here too; the check fails only because this file does not vouch for
    // the server's key.
    TEMailSender sender(static_cast<uint16_t>(server.Port()), dir_ + "/other.pem");
    sender.SetServerLogin(*login);
    const std::string answer = sender.SendAndWait(Mail("untrusted"));
    EXPECT_TRUE(StartsWith(answer, kEMailSendFailed)) << answer;
    EXPECT_NE(answer.find("certificate"), std::string::npos) << answer;
    EXPECT_EQ(server.MailCount(), 1);
    // The server is shared by both blocks, so the one event is the login of the first; the second
    // sender stopped before giving its password away.
    EXPECT_EQ(CountPrefix(server.Events(), "auth "), 1);  // no login before the check
  }
}

}  // namespace
}  // namespace qmx
