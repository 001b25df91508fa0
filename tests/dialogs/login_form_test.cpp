// The remote login: the token from the deployment's fixed value and byte
// order, the input filter of the password edit, Ok's checks, and refusal
// when the installation names no fixed value or byte order.
#include "dialogs/login_form.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/login_token.h"
#include "base/messages.h"
#include "base/utils.h"
#include "qt_test_app.h"
#include "shots.h"
#include "temp_dir.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// Keeps the message texts, drops kind and caption, and answers idOK so that Validate returns
// without a user.
class RecordingBoxes : public TMessageBoxes {
 public:
  int32_t Show(TMessageBoxKind, const std::string& text, const std::string&) override {
    shown.push_back(text);
    return idOK;
  }
  std::vector<std::string> shown;
};

// Each test gets a fresh form that looks for its deployment file in an empty temporary folder.
// Until WriteDeployment is called, the form therefore counts as not set up.
class LoginFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    boxes_ = std::make_shared<RecordingBoxes>();
    SetMessageBoxes(boxes_);
    form_ = std::make_unique<TFormLogin>();
    form_->SetDeploymentFolder(dir_.string());
  }
  void TearDown() override {
    // The form goes first, while the recorder it may report to is still installed.
    form_.reset();
    SetMessageBoxes(nullptr);
  }
  // Replaces the whole file, since opening the stream truncates it; a second call does not add
  // lines to the first.
  void WriteDeployment(const std::string& text) {
    std::ofstream out(dir_ / std::string(kLoginDeploymentFileName));
    out << text;
  }
  // Sends one key press per character, with key code 0 and only the text filled in. The edit's
  // filter thus has to judge the character itself. sendEvent delivers at once, so the text can be
  // checked right after the call.
  void Type(const QString& text) {
    for (const QChar c : text) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QApplication::sendEvent(form_->NumberInput(), &press);
    }
  }
  void Backspace() {
    // The reverse of Type: a key code without text, which the filter must let through for editing
    // to work.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QApplication::sendEvent(form_->NumberInput(), &press);
  }

  test::TTempDir tmp_;
  fs::path dir_ = tmp_.Dir();
  std::shared_ptr<RecordingBoxes> boxes_;
  std::unique_ptr<TFormLogin> form_;
};

TEST(LoginToken, BytesFollowTheDeploymentOrder) {
  TLoginDeployment d;
  d.FixedValue = 0xA5A5A5A5;
  // Token bytes: random LE, then mixed password LE reversed.
  d.Order = {4, 5, 6, 7, 3, 2, 1, 0};
  // Order names, for each token position, the source byte to put there: 0 to 3 are the mixed
  // password and 4 to 7 the random number, both lowest byte first. Here 0x12345678 xor 0xA5A5A5A5
  // gives 0xB791F3DD, so the token reads 04 03 02 01 B7 91 F3 DD.
  const std::string t = BuildLoginToken(0x12345678, 0x01020304, d);
  ASSERT_EQ(t.size(), 8u);
  const uint32_t mixed = 0x12345678u ^ 0xA5A5A5A5u;
  EXPECT_EQ(StringToHex(t), fmt::format("04030201{:02X}{:02X}{:02X}{:02X}", (mixed >> 24) & 0xFF,
                                         (mixed >> 16) & 0xFF, (mixed >> 8) & 0xFF, mixed & 0xFF));
  EXPECT_EQ(LoginCommand(t).substr(0, 2), std::string("\x85\x12", 2));
  // Two command bytes and the eight token bytes, with nothing added.
  EXPECT_EQ(LoginCommand(t).size(), 10u);
  // The command log masks the token.
  EXPECT_EQ(CommandLogHex(LoginCommand(t)), "8512****************");
}

TEST(LoginToken, DeploymentTable) {
  struct TCase {
    const char* Text;
    bool Ok;
    const char* ErrorPart;
  };
  // The second row shows what is tolerated: comment lines, blanks around key and value, any letter
  // case and CR LF ends. With both entries absent the fixed value is reported first. Nine hex
  // digits do not fit 32 bits. The byte order must use 0 to 7 once each, so a repeated 6, seven
  // digits, or an 8 in place of the 7 is refused.
  const TCase cases[] = {
      {"Login_FixedValue=DEADBEEF\nLogin_ByteOrder=01234567\n", true, ""},
      {"# comment\n login_fixedvalue = 1 \r\nLOGIN_BYTEORDER=76543210\r\n", true, ""},
      {"", false, "Login_FixedValue is not set"},
      {"Login_FixedValue=DEADBEEF\n", false, "Login_ByteOrder is not set"},
      {"Login_ByteOrder=01234567\n", false, "Login_FixedValue is not set"},
      {"Login_FixedValue=DEADBEEF0\nLogin_ByteOrder=01234567\n", false, "hexadecimal"},
      {"Login_FixedValue=XYZ\nLogin_ByteOrder=01234567\n", false, "hexadecimal"},
      {"Login_FixedValue=1\nLogin_ByteOrder=01234566\n", false, "each once"},
      {"Login_FixedValue=1\nLogin_ByteOrder=0123458\n", false, "each once"},
      {"Login_FixedValue=1\nLogin_ByteOrder=01234568\n", false, "each once"},
  };
  for (const TCase& c : cases) {
    std::string error;
    const auto d = ParseLoginDeployment(c.Text, error);
    EXPECT_EQ(d.has_value(), c.Ok) << c.Text;
    if (!c.Ok) {
      EXPECT_NE(error.find(c.ErrorPart), std::string::npos) << c.Text << " -> " << error;
    }
  }
}

TEST(LoginToken, SystemRandomStaysBelowTheBound) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; ++i) {
    const uint32_t r = SystemRandomBelow(kLoginRandomBound);
    EXPECT_LT(r, kLoginRandomBound);
    seen.insert(r);
  }
  // Leaves room for up to three repeats among the 64 draws, because random numbers may coincide; a
  // generator that is stuck or has few values still fails.
  EXPECT_GT(seen.size(), 60u);
  // A small bound that is not a power of two: just 0, 1 and 2 may come out.
  for (int i = 0; i < 32; ++i) EXPECT_LT(SystemRandomBelow(3), 3u);
}

// One to eight hex digits in either case are a password. Empty text, a ninth digit, a blank inside
// or a sign give no value, instead of being cut or partly read.
TEST(LoginToken, PasswordTexts) {
  EXPECT_EQ(ParsePasswordHex("FFFFFFFF"), 0xFFFFFFFFu);
  EXPECT_EQ(ParsePasswordHex("00c0ffee"), 0x00C0FFEEu);
  EXPECT_EQ(ParsePasswordHex("1"), 1u);
  EXPECT_FALSE(ParsePasswordHex(""));
  EXPECT_FALSE(ParsePasswordHex("123456789"));
  EXPECT_FALSE(ParsePasswordHex("12 4"));
  EXPECT_FALSE(ParsePasswordHex("-1"));
}

TEST_F(LoginFormTest, LayoutTexts) {
  EXPECT_EQ(form_->windowTitle(), QStringLiteral("Remote login"));
  EXPECT_EQ(form_->NumberInput()->maxLength(), 8);
  EXPECT_TRUE(form_->OkButton()->isDefault());
  EXPECT_EQ(form_->OkButton()->text(), QStringLiteral("Ok"));
  EXPECT_EQ(form_->CancelButton()->text(), QStringLiteral("Cancel"));
  EXPECT_TRUE(form_->Memo()->isReadOnly());
  EXPECT_FALSE(form_->Memo()->isEnabled());
  EXPECT_EQ(form_->Memo()->toPlainText(),
            QStringLiteral("Please enter password for remote login\nat your Z+T device (8 hex digits):"));
  form_->show();
  form_->adjustSize();
  const QImage img = form_->grab().toImage();
  test::SaveShot(img, "qmx_login_form.png");
  EXPECT_FALSE(img.isNull());
  form_->hide();
}

TEST_F(LoginFormTest, InputFilterDropsAndBeepsForNonHexKeys) {
  Type(QStringLiteral("a1g -F"));
  // Letters keep the case they were typed in.
  EXPECT_EQ(form_->NumberInput()->text(), QStringLiteral("a1F"));
  EXPECT_EQ(form_->DroppedKeys(), 3);  // g, blank, minus
  Backspace();
  EXPECT_EQ(form_->NumberInput()->text(), QStringLiteral("a1"));
  // Nine more digits after "a1" leave room for six, so 1, 2 and 3 are lost.
  Type(QStringLiteral("bcdef0123"));
  EXPECT_EQ(form_->NumberInput()->text(), QStringLiteral("a1bcdef0"));  // at most 8
  // Pasted text obeys the same rule.
  form_->NumberInput()->clear();
  // insert() brings in text without key presses, so the key filter alone would not stop it.
  form_->NumberInput()->insert(QStringLiteral("zz"));
  EXPECT_EQ(form_->NumberInput()->text(), QString());
}

TEST_F(LoginFormTest, OkChecksTheInput) {
  EXPECT_FALSE(form_->Validate());
  ASSERT_EQ(boxes_->shown.size(), 1u);
  EXPECT_EQ(boxes_->shown[0], "Password input missing");
  Type(QStringLiteral("FFFFFFFF"));
  EXPECT_TRUE(form_->Validate());
  // Still the one message from the first check: a good password is accepted silently.
  EXPECT_EQ(boxes_->shown.size(), 1u);
}

TEST_F(LoginFormTest, TwoTokensOfOnePasswordDifferAndThePasswordIsCleared) {
  WriteDeployment("Login_FixedValue=0BADF00D\nLogin_ByteOrder=40516273\n");
  std::string error;
  ASSERT_TRUE(form_->LoginConfigured(error)) << error;
  std::string t1, t2;
  Type(QStringLiteral("c0ffee42"));
  ASSERT_TRUE(form_->Validate());
  ASSERT_TRUE(form_->BuildLoginToken(t1, error)) << error;
  EXPECT_EQ(form_->NumberInput()->text(), QString());  // cleared once built
  // The same password in capitals. Its value is equal, so only the random part can make the second
  // token different.
  Type(QStringLiteral("C0FFEE42"));
  ASSERT_TRUE(form_->Validate());
  ASSERT_TRUE(form_->BuildLoginToken(t2, error)) << error;
  EXPECT_EQ(t1.size(), 8u);
  EXPECT_EQ(t2.size(), 8u);
  EXPECT_NE(t1, t2);
  // The password part sits at the even positions (order 4 0 5 1 6 2 7 3).
  const uint32_t mixed = 0xC0FFEE42u ^ 0x0BADF00Du;
  // Counted from zero these are positions 1, 3, 5 and 7. The mixed value is 0xCB521E4F, so
  // position 1 holds 4F and position 7 holds CB. The cast to uint8_t matters because a plain char
  // may be signed and would then compare as negative.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(uint8_t(t1[size_t(2 * i + 1)]), uint8_t(mixed >> (8 * i)));
    EXPECT_EQ(uint8_t(t2[size_t(2 * i + 1)]), uint8_t(mixed >> (8 * i)));
  }
  // Without a new password no token is built.
  EXPECT_FALSE(form_->BuildLoginToken(t1, error));
  // t1 still held the first token, so this shows that a failed call empties its output.
  EXPECT_TRUE(t1.empty());
}

TEST_F(LoginFormTest, RefusedWithoutTheDeploymentSettings) {
  std::string token, error;
  EXPECT_FALSE(form_->LoginConfigured(error));
  EXPECT_NE(error.find("qmx_login.ini is missing"), std::string::npos) << error;
  // Execute refuses before the dialog opens.
  EXPECT_FALSE(form_->Execute(token, error));
  EXPECT_FALSE(form_->isVisible());
  EXPECT_NE(error.find("Remote login is not set up"), std::string::npos) << error;
  EXPECT_TRUE(token.empty());
  // A half-filled file is refused too, and the typed password goes.
  WriteDeployment("Login_FixedValue=12345678\n");
  Type(QStringLiteral("1234"));
  // Validate looks at the password only, so it passes with a half-filled deployment file; the
  // refusal comes from BuildLoginToken.
  ASSERT_TRUE(form_->Validate());
  EXPECT_FALSE(form_->BuildLoginToken(token, error));
  EXPECT_NE(error.find("Login_ByteOrder is not set"), std::string::npos) << error;
  EXPECT_TRUE(token.empty());
  EXPECT_EQ(form_->NumberInput()->text(), QString());
}

TEST_F(LoginFormTest, ExecuteBuildsTheTokenOnOk) {
  WriteDeployment("Login_FixedValue=0\nLogin_ByteOrder=01234567\n");
  // A fixed random number makes the token predictable. With fixed value 0 the xor changes nothing,
  // and the order 0 to 7 keeps the bytes in place: 11223344 becomes 44 33 22 11 and 00000102
  // becomes 02 01 00 00.
  form_->RandomSource = [] { return 0x00000102u; };
  // Execute does not return until the dialog ends, so the input is queued beforehand and runs from
  // the dialog's event loop.
  QTimer::singleShot(0, [this] {
    Type(QStringLiteral("11223344"));
    form_->OkButton()->click();
  });
  std::string token, error;
  ASSERT_TRUE(form_->Execute(token, error)) << error;
  EXPECT_EQ(StringToHex(token), "4433221102010000");
  // Cancel: no token, no error text.
  QTimer::singleShot(0, [this] { form_->CancelButton()->click(); });
  EXPECT_FALSE(form_->Execute(token, error));
  // An empty error is how a caller tells a cancelled login from a refused one, as Execute returns
  // false for both.
  EXPECT_TRUE(error.empty());
  EXPECT_TRUE(token.empty());
}

}  // namespace
}  // namespace qmx
