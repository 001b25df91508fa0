/*
 * Checks the mail server login kept as five prefixed keys in the settings, and the cipher that
 * turns its password into hex digits. CreateFromSettings reads the keys and appends a default for
 * each missing one, SaveSettings writes them back, and a trip through both has to give the same
 * fields. The stored password travels as PassHex, and GetPlainPass deciphers it with PassKey when
 * it is asked for. The later tests pin the cipher to known answers, then cover Create, unreadable
 * stored forms and the rule for a valid key.
 */
#include "base/email_login.h"

#include <gtest/gtest.h>

#include "base/settings_store.h"
#include "base/utils.h"

namespace qmx {
namespace {

using Lines = std::vector<std::string>;

// Reading also writes: the four missing keys are appended in the order they are read, so the order
// of Lines() shows the order of the reads. The third argument is the default for a missing Sender,
// and Auth becomes False because user and password are empty.
TEST(EMailServerLogin, ReadsTheKeysInOrderAndAppendsMissingOnes) {
  TAppSettings s;
  s.Clear();
  s.Add("X_Host=smtp.example.test");
  auto login = TEMailServerLogin::CreateFromSettings(s, "X_", "robot@example.test");
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->Host, "smtp.example.test");
  EXPECT_EQ(login->User, "");
  EXPECT_EQ(login->PassHex, "");
  EXPECT_EQ(login->PlainPass, "");
  EXPECT_FALSE(login->Auth);
  EXPECT_EQ(login->Sender, "robot@example.test");
  EXPECT_EQ(s.Lines(), (Lines{"X_Host=smtp.example.test", "X_User=", "X_Pass=", "X_Auth=False",
                              "X_Sender=robot@example.test"}));
}

// A stored Auth wins over the default, so "True" holds even without a user. The comparison is
// exact: "true" in lower case reads as false.
TEST(EMailServerLogin, AuthDefaultsToTrueOnlyWithUserAndPassword) {
  struct Case {
    const char* user;
    const char* pass;
    const char* storedAuth;  // nullptr: missing key
    bool auth;
  } cases[] = {
      {"u", "A1B2", nullptr, true},  {"u", "", nullptr, false},    {"", "A1B2", nullptr, false},
      {"", "", nullptr, false},      {"u", "A1B2", "False", false}, {"", "", "True", true},
      {"u", "A1B2", "true", false},
  };
  for (const auto& c : cases) {
    TAppSettings s;
    s.SetString("P_Host", "h");
    s.SetString("P_User", c.user);
    s.SetString("P_Pass", c.pass);
    if (c.storedAuth) s.SetString("P_Auth", c.storedAuth);
    auto login = TEMailServerLogin::CreateFromSettings(s, "P_");
    EXPECT_EQ(login->Auth, c.auth) << c.user << "/" << c.pass;
    // A missing key must have been written with the default by the read, while a stored text stays
    // as it was, even "true". The "?" would show up if the key were still missing.
    EXPECT_EQ(s.GetString("P_Auth", "?"), c.storedAuth ? c.storedAuth : (c.auth ? "True" : "False"));
  }
}

// The missing host is itself appended as an empty key before the exception, but Pass, Auth and
// Sender are not, which shows that reading stopped at the host.
TEST(EMailServerLogin, EmptyHostFailsBeforeTheOtherKeysAreRead) {
  TAppSettings s;
  s.Clear();
  s.Add("eMail_Config_User=someone");
  try {
    TEMailServerLogin::CreateFromSettings(s, "eMail_Config_");
    FAIL();
  } catch (const EMailServerLoginError& e) {
    EXPECT_STREQ(e.what(), "EMailServerLogin settings error");
  }
  EXPECT_EQ(s.Lines(), (Lines{"eMail_Config_User=someone", "eMail_Config_Host="}));
}

// In an empty store SaveSettings puts User before Host, unlike the order in which reading appends
// them. PlainPass must not appear, and reading back a complete set leaves the count at five.
TEST(EMailServerLogin, SaveWritesFiveKeysInOrderAndOnlyChanges) {
  TEMailServerLogin login;
  login.Host = "mail.example.test";
  login.User = "me@example.test";
  login.PassHex = "0A1B2C3D4E5F607182";
  login.PlainPass = "never stored";
  login.Auth = true;
  login.Sender = "qmx@example.test";
  TAppSettings s;
  s.Clear();
  login.SaveSettings(s, "eMail_Config_");
  EXPECT_EQ(s.Lines(), (Lines{"eMail_Config_User=me@example.test",
                              "eMail_Config_Host=mail.example.test",
                              "eMail_Config_Pass=0A1B2C3D4E5F607182", "eMail_Config_Auth=True",
                              "eMail_Config_Sender=qmx@example.test"}));
  auto back = TEMailServerLogin::CreateFromSettings(s, "eMail_Config_");
  EXPECT_EQ(back->Host, login.Host);
  EXPECT_EQ(back->User, login.User);
  EXPECT_EQ(back->PassHex, login.PassHex);
  EXPECT_TRUE(back->Auth);
  EXPECT_EQ(back->Sender, login.Sender);
  EXPECT_EQ(back->PlainPass, "");
  EXPECT_EQ(s.Count(), 5);

  // A user typing a line break cannot add keys.
  login.Sender = "a@b\nINI_Version=99";
  login.SaveSettings(s, "eMail_Config_");
  EXPECT_EQ(s.IndexOfName("INI_Version"), -1);
  EXPECT_EQ(s.Count(), 5);
}

}  // namespace
}  // namespace qmx

namespace qmx {
namespace {

// Stored forms computed by tests/base/mail_pass_vectors.py (single AES blocks
// from the openssl command line, chaining in the script).
struct PassVector {
  const char* key;
  std::string plain;
  const char* stored;
};

const std::string k36 = "correct horse battery staple \xc3\xa4\xc3\xb6\xc3\xbc!";

// The lengths 0, 9, 16, 17 and 36 lie on both sides of the 16-byte block. Nothing is padded: each
// byte gives two digits, so 17 bytes give 34, and the first 32 of them equal the 16-byte result.
const PassVector kPassVectors[] = {
    {"qX7m#Lp2", "", ""},
    {"qX7m#Lp2", "Mail#2024", "5400B70DC8E2C3112F"},
    {"qX7m#Lp2", "0123456789abcdef", "74C0B77FC5633FA49AD6DE153190CD69"},
    {"qX7m#Lp2", "0123456789abcdefX", "74C0B77FC5633FA49AD6DE153190CD69F3"},
    {"qX7m#Lp2", k36,
     "A772533DECB24B7B3A44F8359D26B26CDCFBD023D309C5D647A75365C427D20E191E08DC"},
    {"ABCDEFGH", "Mail#2024", "9BFBEDDB5560D82D42"},
    {"ABCDEFGH", "0123456789abcdef", "F374796BB75D10B71CF5829BA8398619"},
    {"ABCDEFGH", "0123456789abcdefX", "F374796BB75D10B71CF5829BA8398619DD"},
    {"ABCDEFGH", k36,
     "ACAD25FDF431ADE49885FB3BC17ABE966C72FE8B4A2AED984C5B8931A373B86A86DD4182"},
};

TEST(EMailPassCipher, KnownAnswersBothWays) {
  // Pins the default key, because the Create test below expects one of these vectors without
  // naming a key.
  ASSERT_EQ(kDefaultMailPassKey, "qX7m#Lp2");
  for (const auto& v : kPassVectors) {
    SCOPED_TRACE(std::string(v.key) + " / " + std::to_string(v.plain.size()));
    EXPECT_EQ(EncryptMailPass(v.plain, v.key), v.stored);
    EXPECT_EQ(DecryptMailPass(v.stored, v.key), v.plain);
    // Lower-case digits read back the same.
    std::string lower = v.stored;
    for (char& c : lower) c = AsciiLower(c);
    EXPECT_EQ(DecryptMailPass(lower, v.key), v.plain);
  }
}

// Lengths 0 to 48 cover up to three whole blocks and every partial one between. The added bytes
// start at 0x80 and wrap past 0xFF, so the password is not limited to ASCII.
TEST(EMailPassCipher, RoundTripOfEveryLengthAndAnotherKeyGivesAnotherPassword) {
  std::string plain;
  for (int n = 0; n <= 48; ++n) {
    const std::string stored = EncryptMailPass(plain, kDefaultMailPassKey);
    EXPECT_EQ(stored.size(), plain.size() * 2);
    EXPECT_EQ(DecryptMailPass(stored, kDefaultMailPassKey), plain) << n;
    // The empty password is left out because it deciphers to an empty text under either key.
    if (n > 0) {
      EXPECT_NE(DecryptMailPass(stored, "ABCDEFGH"), plain) << n;
    }
    plain.push_back(static_cast<char>(0x80 + n * 3));
  }
}

TEST(EMailServerLogin, CreateEnciphersAtOnceAndGetPlainPassReadsBack) {
  auto login = TEMailServerLogin::Create("robot", "smtp.example.test", "Mail#2024",
                                         "qmx@example.test", true);
  EXPECT_EQ(login->PassHex, "5400B70DC8E2C3112F");
  EXPECT_EQ(login->PlainPass, "Mail#2024");
  EXPECT_TRUE(login->Auth);

  auto empty = TEMailServerLogin::Create("", "h", "", "s", true);
  EXPECT_EQ(empty->PassHex, "");
  EXPECT_EQ(empty->GetPlainPass(), "");
  EXPECT_FALSE(empty->PassUnreadable);

  TAppSettings s;
  s.Clear();
  login->SaveSettings(s, "X_");
  auto back = TEMailServerLogin::CreateFromSettings(s, "X_");
  EXPECT_EQ(back->PlainPass, "");  // deciphered on demand only
  EXPECT_EQ(back->GetPlainPass(), "Mail#2024");
  back->PassKey = "ABCDEFGH";
  // Cleared so that the next call has to work from PassHex with the new key, whatever the earlier
  // call left here.
  back->PlainPass.clear();
  EXPECT_NE(back->GetPlainPass(), "Mail#2024");  // another key text: a wrong password
}

// The cases are an odd count of 17 digits, a letter beyond F, a blank inside, and a text that is
// both odd and not hex. DecryptMailPass answers nullopt, which differs from an empty password, and
// PassUnreadable passes that difference on to the caller of GetPlainPass.
TEST(EMailServerLogin, StoredFormThatIsNotEvenHexIsUnreadable) {
  for (const char* stored : {"5400B70DC8E2C3112", "5400B70DC8E2C3112G", "54 0B70DC8E2C3112F", "xyz"}) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(DecryptMailPass(stored, kDefaultMailPassKey), std::nullopt);
    TEMailServerLogin login;
    login.Host = "h";
    login.PassHex = stored;
    EXPECT_EQ(login.GetPlainPass(), "");
    EXPECT_TRUE(login.PassUnreadable);
    EXPECT_EQ(login.GetPlainPass(), "");  // stays unreadable, not retried into garbage
  }
}

// A valid key has eight characters, with no blank and no control character among them.
TEST(EMailServerLogin, PassKeyValidity) {
  EXPECT_TRUE(ValidMailPassKey("qX7m#Lp2"));
  EXPECT_FALSE(ValidMailPassKey("short"));
  EXPECT_FALSE(ValidMailPassKey("nine char"));
  EXPECT_FALSE(ValidMailPassKey("with sp "));
  // The literal is split because "d" is a hex digit and would otherwise be taken into the \x01
  // escape.
  EXPECT_FALSE(ValidMailPassKey(std::string("abc\x01" "defg")));
}

}  // namespace
}  // namespace qmx
