/*
 * Extends the line-based settings store with the application's own options, many of them thin
 * getters and setters over one named key. Construction follows a fixed order: load the file,
 * settle its version, take the number separators, then lay the mail deployment over the default
 * account's keys before the default login is built from them. Formats, temperature unit and mail
 * logins are also held as fields, so their setters change the field and the stored line together.
 * Changes of several steps hold the base class's lock, which is recursive because these methods
 * call one another.
 */
#include "base/qmx_settings.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/debug_conf.h"
#include "base/utils.h"

namespace qmx {

std::unique_ptr<TQMXSettings> Settings;

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr std::string_view kDefaultPrefix = "eMail_Default_";
constexpr std::string_view kConfigPrefix = "eMail_Config_";

bool IsSeparator(char c) { return c == '.' || c == ','; }
char OtherSeparator(char c) { return c == '.' ? ',' : '.'; }

// The result is a view into the caller's text, which must outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder;
}

bool ValidAuthLine(std::string_view s) {
  if (s.size() != kTcpAuthLineLength) return false;
  for (char c : s) {
    // Bytes from 0x80 up are accepted. Without the cast a signed char would make them negative,
    // and the test against 0x20 would refuse them.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::optional<TMailDeployment> ReadMailDeployment(const std::string& folder) {
  std::ifstream in(WithSlash(folder) + std::string(kMailDeploymentFileName), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file makes the copy fail on buf, not on in, so only a real read error ends here.
  if (in.bad()) return std::nullopt;
  std::string text = buf.str();
  // A "\r\n" pair becomes two line breaks; the empty line between them is skipped below.
  for (char& c : text) {
    if (c == '\r') c = '\n';
  }
  TMailDeployment d;
  for (const std::string& raw : SplitString(text, "\n")) {
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string value(Trim(line.substr(eq + 1)));
    // Key names ignore case, and of a repeated key the last value stays, while the settings store
    // answers with the first.
    if (SameKeyName(key, "eMail_PassKey")) {
      d.PassKey = value;
      continue;
    }
    // The size test also drops a key that is the bare prefix with no name behind it.
    if (key.size() <= kDefaultPrefix.size() ||
        !SameKeyName(key.substr(0, kDefaultPrefix.size()), kDefaultPrefix)) {
      continue;
    }
    const std::string_view name = key.substr(kDefaultPrefix.size());
    if (SameKeyName(name, "Host")) {
      d.Host = value;
    } else if (SameKeyName(name, "User")) {
      d.User = value;
    } else if (SameKeyName(name, "Pass")) {
      d.PassHex = value;
    } else if (SameKeyName(name, "Sender")) {
      d.Sender = value;
    }
  }
  if (d.Host.empty()) return std::nullopt;
  return d;
}

uint8_t TestOptionsMask(std::string_view text) {
  uint8_t mask = 0;
  for (size_t i = 0; i < text.size() && i < 8; ++i) {
    // "10100000" sets bits 0 and 2 and gives 0x05. Any character other than "1" leaves its bit
    // clear, and characters after the eighth are ignored.
    if (text[i] == '1') mask = static_cast<uint8_t>(mask | (1u << i));
  }
  return mask;
}

TQMXSettings::TQMXSettings(const std::string& fileName, const std::string& appFolder)
    : AppFolder(WithSlash(appFolder.empty() ? GetExeDirectory() : appFolder)) {
  if (!fileName.empty()) LoadFromFile(fileName);
  // Version 0 means that the file is new or carries no version; it then counts as version 5.
  if (ReadIniVersion() == 0) RequireIniVersion(5);

  FormatWin = FormatSettings();
  FormatLog = FormatSettings();
  // A stored separator other than "." or "," is not used; the key stays.
  const char win = GetChar("DecSepWin", FormatWin.DecimalSeparator);
  const char log = GetChar("DecSepLog", FormatLog.DecimalSeparator);
  if (IsSeparator(win)) {
    FormatWin.DecimalSeparator = win;
    SetDecSepWin(win);
  }
  if (IsSeparator(log)) {
    // Set before the call on purpose: SetDecSepLog then finds no change of separator and leaves
    // the stored log time format alone.
    FormatLog.DecimalSeparator = log;
    SetDecSepLog(log);
  }
  // From here on the store reads and writes its floating-point values with the log format.
  SetFormatSettings(FormatLog);

  TempUnit = GetIntegerInRange("TempUnit", 0);
  EMailIsDefault = GetBool("eMail_isDefault", true);

  // The default account comes from the installation only. Without it, stale
  // values in the file are blanked so they are never used.
  const std::string p(kDefaultPrefix);
  // The deployment wins over whatever the settings file held for these keys, at every start.
  if (auto d = ReadMailDeployment(AppFolder)) {
    DefaultSender = d->Sender;
    if (ValidMailPassKey(d->PassKey)) {
      MailPassKey = d->PassKey;
    } else if (!d->PassKey.empty()) {
      DebugLogError(0, "TQMXSettings.Create: eMail_PassKey is not 8 printable characters; "
                       "the built-in key text is used");
    }
    SetString(p + "Host", d->Host);
    SetBool(p + "Auth", true);
    SetString(p + "User", d->User);
    SetString(p + "Pass", d->PassHex);
  } else {
    SetString(p + "Host", "");
    SetString(p + "User", "");
    SetString(p + "Pass", "");
  }
  // A login that cannot be built does not stop the start: DefaultLogin stays null and the reason
  // is kept as text.
  try {
    DefaultLogin = TEMailServerLogin::CreateFromSettings(*this, kDefaultPrefix, DefaultSender);
    DefaultLogin->PassKey = MailPassKey;
  } catch (const EMailServerLoginError& e) {
    DefaultLoginError = e.what();
    DebugLogException("TQMXSettings.Create default mail login", e);
  }

  TestOptions = TestOptionsMask(GetString("TestOptions", "00000000"));
}

TQMXSettings::~TQMXSettings() = default;

bool TQMXSettings::GetDebugLogMain() { return GetBool("Debug_LogMain", false); }
void TQMXSettings::SetDebugLogMain(bool value) { SetBool("Debug_LogMain", value); }

std::string TQMXSettings::GetDebugRootFolder() {
  return GetString("DebugRootFolder", AppFolder + "Debug/");
}
void TQMXSettings::SetDebugRootFolder(std::string_view value) {
  SetString("DebugRootFolder", value);
}

std::string TQMXSettings::GetLogRootFolder() {
  return GetString("LogRootFolder", AppFolder + "Logs/");
}
void TQMXSettings::SetLogRootFolder(std::string_view value) { SetString("LogRootFolder", value); }

std::string TQMXSettings::GetLogTimeFormat() {
  // The report thread asks while the window thread may change the separator.
  Guard g(Lock());
  return GetString("LogTimeFormat",
                   std::string("YYMMDD HHNNSS") + FormatLog.DecimalSeparator + "ZZZ");
}
void TQMXSettings::SetLogTimeFormat(std::string_view value) { SetString("LogTimeFormat", value); }

bool TQMXSettings::GetLogTimeSourceQMB() {
  const uint64_t revision = Revision();
  const uint64_t kept = logTimeSourceQMB_.load(std::memory_order_acquire);
  // Revisions start at 1, so the initial 0 matches none and the first call reads the line.
  if ((kept >> 1) == revision) return (kept & 1) != 0;
  // Read after the revision: a pair whose revision still holds is current.
  const bool value = GetBool("LogTimeSourceQMB", false);
  // Revision 12 with true is kept as 25: 25 >> 1 is 12 and bit 0 is the value. If GetBool had to
  // add the line, the revision has moved on and the next call reads once more.
  logTimeSourceQMB_.store(revision << 1 | uint64_t(value), std::memory_order_release);
  return value;
}
void TQMXSettings::SetLogTimeSourceQMB(bool value) { SetBool("LogTimeSourceQMB", value); }

bool TQMXSettings::GetLogTimeZoneSystem() { return GetBool("LogTimeZoneSystem", false); }
void TQMXSettings::SetLogTimeZoneSystem(bool value) { SetBool("LogTimeZoneSystem", value); }

void TQMXSettings::SetDecSepWin(char c) {
  if (!IsSeparator(c)) return;
  Guard g(Lock());
  FormatWin.DecimalSeparator = c;
  FormatWin.ThousandSeparator = OtherSeparator(c);
  SetString("DecSepWin", std::string(1, c));
  Changed();
}

bool TQMXSettings::SetDecSepLog(char c) {
  if (!IsSeparator(c)) return false;
  Guard g(Lock());
  const char old = FormatLog.DecimalSeparator;
  std::string format;
  size_t pos = std::string::npos;
  if (c != old) {  // the format is read only when it may change
    // Read before FormatLog changes: the default format is built from the current separator, so
    // the old one could not be found afterwards.
    format = GetLogTimeFormat();
    pos = format.find(old);
  }
  FormatLog.DecimalSeparator = c;
  FormatLog.ThousandSeparator = OtherSeparator(c);
  SetString("DecSepLog", std::string(1, c));
  Changed();
  if (pos == std::string::npos) return false;
  // Only the first occurrence is replaced: with "," the format "YYMMDD HHNNSS.ZZZ" becomes "YYMMDD
  // HHNNSS,ZZZ".
  format[pos] = c;
  SetLogTimeFormat(format);
  return true;
}

void TQMXSettings::SetTempUnit(int32_t unit) {
  TempUnit = unit;
  SetInteger("TempUnit", unit);
}

std::string TQMXSettings::GetTempUnitText() const {
  // The literals are split because "C" and "F" are hex digits and would otherwise be read as part
  // of the escape before them.
  return TempUnit == 0 ? "\xC2\xB0" "C" : "\xC2\xB0" "F";
}

void TQMXSettings::SetEMailIsDefault(bool value) {
  EMailIsDefault = value;
  SetBool("eMail_isDefault", value);
}

TEMailServerLogin* TQMXSettings::GetEMailConfigLogin() {
  Guard g(Lock());
  // When creation throws, configLogin_ stays empty and the next call tries again. The returned
  // pointer is valid only until SetEMailConfigLogin replaces the login.
  if (!configLogin_) {
    configLogin_ = TEMailServerLogin::CreateFromSettings(*this, kConfigPrefix, DefaultSender);
    configLogin_->PassKey = MailPassKey;
  }
  return configLogin_.get();
}

void TQMXSettings::SetEMailConfigLogin(std::unique_ptr<TEMailServerLogin> login) {
  Guard g(Lock());
  configLogin_ = std::move(login);
  // A null login only drops the object; its stored keys stay, and the next GetEMailConfigLogin
  // builds from them again.
  if (!configLogin_) return;
  // Stored passwords are always in this installation's key text.
  if (configLogin_->PassKey != MailPassKey) {
    // The plain password must be fetched while the old key text is still set; only then can it be
    // encrypted under the new one. An unreadable password is not encrypted again.
    configLogin_->GetPlainPass();
    configLogin_->PassKey = MailPassKey;
    if (!configLogin_->PassUnreadable) configLogin_->EncryptPass();
  }
  configLogin_->SaveSettings(*this, kConfigPrefix);
}

std::string TQMXSettings::GetTcpAuthLine() {
  const std::string v = GetString("TcpAuthLine", kDefaultTcpAuthLine);
  // A refused value stays in the settings lines; only the answer is replaced.
  return ValidAuthLine(v) ? v : std::string(kDefaultTcpAuthLine);
}

bool TQMXSettings::SetTcpAuthLine(std::string_view value) {
  if (!ValidAuthLine(value)) return false;
  SetString("TcpAuthLine", value);
  return true;
}

}  // namespace qmx
