#pragma once
// One mail-server login as the settings keep it. The password is held only
// in its protected hex form here; it is never written to any log.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qmx {

class TAppSettings;

// Raised when a login's settings cannot be used (empty host).
class EMailServerLoginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kEMailLoginSettingsError = "EMailServerLogin settings error";

class TEMailServerLogin {
 public:
  std::string Host;
  std::string User;
  std::string PlainPass;  // filled on demand from PassHex; empty here
  bool Auth = false;
  std::string PassHex;    // protected form of the password
  std::string Sender;

  TEMailServerLogin() = default;

  // Reads prefix + "Host", "User", "Pass", "Auth", "Sender" in this order
  // (missing keys are appended). An empty host throws EMailServerLoginError
  // "EMailServerLogin settings error" before the other keys are read. The
  // "Auth" default is True exactly when user and password are both set.
  static std::unique_ptr<TEMailServerLogin> CreateFromSettings(
      TAppSettings& settings, std::string_view prefix, std::string_view defaultSender = {});

  // Writes prefix + "User", "Host", "Pass", "Auth", "Sender" (write-on-change).
  void SaveSettings(TAppSettings& settings, std::string_view prefix) const;
};

}  // namespace qmx
