#pragma once
// TQMXSettings: the application's settings file with the application-wide
// options (number formats, temperature unit, folders, log time, mail logins).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/email_login.h"
#include "base/settings_store.h"

namespace qmx {

// Deployment file of the default mail account, read from the executable's
// folder: key=value lines "eMail_Default_Host", "eMail_Default_User",
// "eMail_Default_Pass" (protected hex form), "eMail_Default_Sender" and
// "eMail_PassKey" (the 8-character key text of the protected form);
// blank lines and lines starting with "#" or ";" are ignored.
inline constexpr std::string_view kMailDeploymentFileName = "qmx_mail_default.ini";

inline constexpr std::string_view kDefaultTcpAuthLine = "qmx-data-link-0001";
inline constexpr size_t kTcpAuthLineLength = 18;

struct TMailDeployment {
  std::string Host;
  std::string User;
  std::string PassHex;
  std::string Sender;
  std::string PassKey;  // empty when the file names none
};

// Reads folder + kMailDeploymentFileName; nullopt when it is missing,
// unreadable or names no host.
std::optional<TMailDeployment> ReadMailDeployment(const std::string& folder);

class TQMXSettings : public TAppSettings {
 public:
  // appFolder: the executable's folder with a trailing "/" (also where the
  // mail deployment file is looked for); empty means GetExeDirectory().
  explicit TQMXSettings(const std::string& fileName = {}, const std::string& appFolder = {});
  ~TQMXSettings() override;

  std::string AppFolder;
  bool EMailIsDefault = true;
  std::unique_ptr<TEMailServerLogin> DefaultLogin;  // absent without deployment
  std::string DefaultLoginError;                    // why DefaultLogin is absent
  TFormatSettings FormatWin;
  TFormatSettings FormatLog;
  // Read by the sensor polling threads at every poll.
  std::atomic<int32_t> TempUnit{0};
  uint8_t TestOptions = 0;
  std::string DefaultSender;  // sender address of automatic e-mails
  // Key text of the stored passwords: the deployment's "eMail_PassKey" when
  // it is 8 printable characters, else kDefaultMailPassKey.
  std::string MailPassKey{kDefaultMailPassKey};

  bool GetDebugLogMain();
  void SetDebugLogMain(bool value);
  std::string GetDebugRootFolder();
  void SetDebugRootFolder(std::string_view value);
  std::string GetLogRootFolder();
  void SetLogRootFolder(std::string_view value);
  std::string GetLogTimeFormat();
  void SetLogTimeFormat(std::string_view value);
  // Asked with every report: read from the lines only after a change.
  bool GetLogTimeSourceQMB();
  void SetLogTimeSourceQMB(bool value);
  bool GetLogTimeZoneSystem();
  void SetLogTimeZoneSystem(bool value);

  // "." or ","; any other byte is ignored.
  void SetDecSepWin(char c);
  // Returns true when the log time format's separator was replaced too.
  bool SetDecSepLog(char c);
  void SetTempUnit(int32_t unit);
  std::string GetTempUnitText() const;  // "°C" / "°F" (UTF-8)
  void SetEMailIsDefault(bool value);

  // Created from the "eMail_Config_" keys on first use; throws
  // EMailServerLoginError when the configured host is empty.
  TEMailServerLogin* GetEMailConfigLogin();
  // Takes ownership and writes the login under "eMail_Config_".
  void SetEMailConfigLogin(std::unique_ptr<TEMailServerLogin> login);

  // Authentication line of the local TCP data server (18 characters); a
  // stored value of another length or with control characters gives the
  // default. Never logged.
  std::string GetTcpAuthLine();
  // Refuses (false) a text that is not 18 printable characters.
  bool SetTcpAuthLine(std::string_view value);

 private:
  std::unique_ptr<TEMailServerLogin> configLogin_;
  // GetLogTimeSourceQMB's last answer: the revision it was read at, shifted
  // up one bit, and the value in bit 0.
  std::atomic<uint64_t> logTimeSourceQMB_{0};
};

// Mask of a "TestOptions" text: character i (from 1) "1" sets bit i-1.
uint8_t TestOptionsMask(std::string_view text);

// The process-wide application settings (created by the program entry).
extern std::unique_ptr<TQMXSettings> Settings;

}  // namespace qmx
