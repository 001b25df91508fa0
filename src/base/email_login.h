#pragma once
// One mail-server login as the settings keep it. The password is held only
// in its protected hex form here; it is never written to any log.
#include <memory>
#include <optional>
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

// Key text of the stored password form when the installation names none
// (deployment key "eMail_PassKey"). Exactly 8 ASCII characters.
inline constexpr std::string_view kDefaultMailPassKey = "qX7m#Lp2";
inline constexpr size_t kMailPassKeyLength = 8;

// True for 8 printable ASCII characters.
bool ValidMailPassKey(std::string_view key);

// The stored password form: AES-128 with the key text padded by 8 zero
// bytes, feedback chaining from E(16 x FF), upper-case hex. An empty
// password gives an empty text.
std::string EncryptMailPass(std::string_view plain, std::string_view key);
// Back from the stored form; nullopt when the text is not hex or has an odd
// length.
std::optional<std::string> DecryptMailPass(std::string_view hex, std::string_view key);

class TEMailServerLogin {
 public:
  std::string Host;
  std::string User;
  std::string PlainPass;  // filled on demand from PassHex; empty here
  bool Auth = false;
  std::string PassHex;    // protected form of the password
  std::string Sender;
  std::string PassKey{kDefaultMailPassKey};  // installation setting, never stored
  bool PassUnreadable = false;  // the stored form could not be read back

  TEMailServerLogin() = default;

  // From a plain password; a non-empty one is enciphered at once.
  static std::unique_ptr<TEMailServerLogin> Create(std::string_view user, std::string_view host,
                                                   std::string_view plainText,
                                                   std::string_view sender, bool auth,
                                                   std::string_view passKey = kDefaultMailPassKey);

  // PassHex := stored form of PlainPass.
  void EncryptPass();
  // PlainPass := PassHex read back. A stored form that is not hex or has an
  // odd length leaves PlainPass empty, sets PassUnreadable and logs it.
  void DecryptPass();
  // Deciphers on first use; empty when unreadable (see PassUnreadable).
  const std::string& GetPlainPass();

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
