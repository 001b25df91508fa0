#include "base/email_login.h"

#include <mutex>

#include "base/settings_store.h"

namespace qmx {

std::unique_ptr<TEMailServerLogin> TEMailServerLogin::CreateFromSettings(
    TAppSettings& settings, std::string_view prefix, std::string_view defaultSender) {
  std::lock_guard<std::recursive_mutex> g(settings.Lock());
  const std::string p(prefix);
  auto login = std::make_unique<TEMailServerLogin>();
  login->Host = settings.GetString(p + "Host", "");
  if (login->Host.empty()) throw EMailServerLoginError(std::string(kEMailLoginSettingsError));
  login->User = settings.GetString(p + "User", "");
  login->PassHex = settings.GetString(p + "Pass", "");
  login->Auth = settings.GetBool(p + "Auth", !login->User.empty() && !login->PassHex.empty());
  login->Sender = settings.GetString(p + "Sender", defaultSender);
  return login;
}

void TEMailServerLogin::SaveSettings(TAppSettings& settings, std::string_view prefix) const {
  std::lock_guard<std::recursive_mutex> g(settings.Lock());
  const std::string p(prefix);
  settings.SetString(p + "User", User);
  settings.SetString(p + "Host", Host);
  settings.SetString(p + "Pass", PassHex);
  settings.SetBool(p + "Auth", Auth);
  settings.SetString(p + "Sender", Sender);
}

}  // namespace qmx
