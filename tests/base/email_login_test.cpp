#include "base/email_login.h"

#include <gtest/gtest.h>

#include "base/settings_store.h"

namespace qmx {
namespace {

using Lines = std::vector<std::string>;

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
    EXPECT_EQ(s.GetString("P_Auth", "?"), c.storedAuth ? c.storedAuth : (c.auth ? "True" : "False"));
  }
}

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
