/*
 * Turns a counter's version report into the identity fields of TZT_ReportDevice. Binary Coldfire
 * reports and their text form go through ParseColdfireBody, which reads model, firmware number,
 * options and date from left to right; ESP reports are split into fields whose position decides
 * their meaning. The extractors check the report code first and return false without touching the
 * object if it differs. After that they overwrite the stored identity, log what they found and
 * pass the feature word to the attached device when the text can be parsed.
 */
#include "protocol/version_parsing.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/report_frame.h"
#include "base/utils.h"
#include "protocol/base_device.h"
#include "protocol/report_device.h"

namespace qmx {

namespace {

// Bytes are compared as unsigned, so characters from 0x80 up survive where char is signed. A blank
// (0x20) also stays; the result is a view into the caller's text.
std::string_view TrimTrailingControl(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && uint8_t(s[e - 1]) < 0x20) --e;
  return s.substr(0, e);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view LeadingDigits(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  return s.substr(0, n);
}

// The length is tested first, so an empty or one-byte report is rejected before its bytes are
// read.
bool StartsWithVersionCode(const std::string& report) {
  return report.size() >= 2 && uint8_t(report[0]) == 0x70 && uint8_t(report[1]) == 0x01;
}

// Model token, firmware number, option letters and date of a Coldfire
// version text that begins with the model token; the feature word goes to
// the device. True when a firmware number was read.
bool ParseColdfireBody(TZT_ReportDevice& rd, std::string_view text) {
  // The token keeps its colon because ModelTokenFeature compares with it. "QMB: 57U CF abc / 1.2"
  // gives the token "QMB:" and leaves "57U CF abc / 1.2", from which the leading digits yield
  // firmware 57.
  const size_t colon = text.find(": ");
  const std::string_view token = colon == std::string_view::npos ? text : text.substr(0, colon + 1);
  rd.HardFeature = ModelTokenFeature(token);
  text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 2);

  bool result = false;
  int32_t firmware = 0;
  if (ParseWhole(LeadingDigits(TrimText(text)), firmware, 10)) {
    rd.FirmwareVersion = firmware;
    result = true;
  }

  // The options slice ends before the C, so the F of "CF " is not taken for option F. Without "CF
  // " no option letters are read.
  const size_t cf = text.find("CF ");
  const std::string_view options = cf == std::string_view::npos ? std::string_view() : text.substr(0, cf);
  for (char c : options) {
    if (c == 'U') rd.HardFeature |= HF_HMV;
    if (c == 'S') rd.HardFeature |= HF_OptionS;
    if (c == 'F') rd.HardFeature |= HF_OptionF;
  }
  // The device gets the word only after the option bits were added to the model bits; no device
  // needs to be attached.
  if (rd.FDevice) rd.FDevice->SetHardFeature(rd.HardFeature);

  // The date runs to the next blank, "abc" in the example above, and stays empty when no blank
  // follows. The min keeps substr from throwing on a text shorter than two characters.
  text = cf == std::string_view::npos ? text.substr(std::min<size_t>(2, text.size())) : text.substr(cf + 3);
  const size_t blank = text.find(' ');
  rd.Date = blank == std::string_view::npos ? std::string() : std::string(text.substr(0, blank));
  return result;
}

}  // namespace

// Tokens must match exactly, colon and case included. QMR also carries the main-model bit, so
// tests for a main model accept it; an empty token gives HF_Unknown.
TZT_HardFeature ModelTokenFeature(std::string_view token) {
  if (token == "QMB:" || token == "RawQMB:") return HF_MainModel;
  if (token == "QM60:") return HF_QM60;
  if (token == "HMV:") return HF_HMV;
  if (token == "QMR:") return HF_QMR | HF_MainModel;
  return HF_Unknown;
}

// The HMV bit alone does not decide: "QMB:" with option U has 0x0003 and gives false, "HMV:" has
// 0x0002 and gives true.
bool IsHMVonlyFeature(TZT_HardFeature feature) {
  return (feature & HF_HMV) != 0 && (feature & HF_MainModel) == 0;
}

bool TZT_ReportDevice::ExtractUserID(const std::string& report, uint8_t& userID) {
  if (report.find("VERSION") == std::string::npos) return false;
  const size_t u = report.find("User");
  if (u == std::string::npos) return false;
  // Only the one character directly after "User" counts, so the result is 0 to 9. A report ending
  // in "User" gives an empty string here, and userID is left unchanged on failure.
  const std::string digit = report.substr(u + 4, 1);
  if (digit.empty() || !IsDigit(digit[0])) {
    LogException(LogId, Name + ".ExtractUserID failed", "EConvertError",
                 fmt::format("\"{}\" is an invalid integer", digit));
    return false;
  }
  userID = uint8_t(digit[0] - '0');
  LogLine(LogId, fmt::format("{}.ExtractUserID: {}", Name, userID));
  return true;
}

bool TZT_ReportDevice::ExtractFirmware(const std::string& report) {
  if (!StartsWithVersionCode(report)) return false;
  // Serial number and FPGA version are optional in the report, so they are cleared first;
  // otherwise values of an earlier report would remain.
  SerialNumber = -1;
  FPGAVersion.clear();
  std::string_view text = std::string_view(report).substr(2);
  const size_t version = text.find("VERSION");
  if (version == std::string_view::npos || text.find(": ") == std::string_view::npos) {
    FirmwareVersion = -1;
    VersionString = std::string(text);
    Date.clear();
    HardFeature = HF_Unknown;
    LogError(LogId, Name + ".ExtractFirmware: unknown version string=" + VersionString);
    return false;
  }
  // Skips the seven letters of VERSION and the one character after them. The min covers a text
  // that ends right after VERSION.
  text = TrimTrailingControl(text.substr(std::min(text.size(), version + 8)));
  VersionString = std::string(text);
  LogLine(LogId, Name + ".GetReport: VERSION" + VersionString);

  const bool result = ParseColdfireBody(*this, text);
  LogLine(LogId, fmt::format("{}.ExtractFirmware Version: {} Date: {}", Name, FirmwareVersion, Date));

  const std::vector<std::string> fields = SplitString(VersionString, "/");
  if (fields.size() >= 2) {
    FPGAVersion = std::string(TrimText(fields[1]));
    LogLine(LogId, Name + ".ExtractFirmware FPGAVersion: " + FPGAVersion);
  }
  // Looks for a serial number only from firmware 40 on and with at least four fields. The first
  // field from index 2 that reads as hex wins: in "... / 1.2 / x / 1A" the x is passed over and 1A
  // gives 26. Values from 80000000 hex up are stored as negative numbers, while the log shows them
  // unsigned.
  if (FirmwareVersion >= 40 && fields.size() >= 4) {
    for (size_t i = 2; i < fields.size(); ++i) {
      uint32_t serial = 0;
      if (ParseWhole(TrimText(fields[i]), serial, 16)) {
        SerialNumber = int32_t(serial);
        LogLine(LogId, fmt::format("{}.ExtractFirmware SerialNumber: {:08X}", Name, serial));
        break;
      }
    }
  }
  return result;
}

// Here the report code is four text characters instead of two bytes. A line shorter than the
// prefix simply compares unequal. FPGA version and serial number are not touched by this form.
bool TZT_ReportDevice::ExtractFirmwareVersionDateTextReport(const std::string& line) {
  constexpr std::string_view kPrefix = "7001VERSION";
  if (std::string_view(line).substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view text = TrimText(std::string_view(line).substr(kPrefix.size()));
  if (text.find(": ") == std::string_view::npos) {
    FirmwareVersion = -1;
    VersionString = std::string(text);
    Date.clear();
    HardFeature = HF_Unknown;
    LogError(LogId, Name + ".ExtractFirmwareVersionDateTextReport: unknown version string=" + VersionString);
    return false;
  }
  VersionString = std::string(text);
  LogLine(LogId, Name + ".GetReport: VERSION" + VersionString);
  const bool result = ParseColdfireBody(*this, text);
  LogLine(LogId, fmt::format("{}.ExtractFirmwareVersionDateTextReport Version: {} Date: {} HardFeature={:04X}",
                             Name, FirmwareVersion, Date, HardFeature));
  return result;
}

// Resets the whole identity, then reads up to five fields by position; a missing field leaves its
// reset value. Errors in single fields are logged and parsing goes on. The result is true once the
// minor version number was read. FirmwareVersion stays -1, since the ESP version goes to EspMajor
// and EspMinor.
bool TZT_ReportDevice::ESPExtractFirmware(const std::string& report) {
  if (!StartsWithVersionCode(report)) return false;
  const std::string_view text = TrimText(TrimTrailingControl(std::string_view(report).substr(2)));
  Date.clear();
  FWLetter.clear();
  FPGAVersion.clear();
  FWVersionString.clear();
  DeviceId.clear();
  FWMajorMinor.clear();
  IP.clear();
  VersionString.clear();
  HardFeature = HF_Unknown;
  EspMajor = -1;
  EspMinor = -1;
  FirmwareVersion = -1;
  SerialNumber = -1;
  UserID = 255;
  if (text.empty()) {
    LogError(LogId, Name + ".ESPExtractFirmware: empty VersionString");
    return false;
  }
  VersionString = std::string(text);
  LogLine(LogId, Name + ".ESPExtractFirmware: VersionString=" + VersionString);
  // The separator includes its blanks, unlike the plain slash of the Coldfire text, so a slash
  // without blanks stays inside its field.
  const std::vector<std::string> fields = SplitString(VersionString, " / ");
  bool result = false;

  // 1: device identification
  if (!fields.empty()) {
    DeviceId = fields[0];
    LogLine(LogId, Name + ".ESPExtractFirmware Gerät-Kennung=" + DeviceId);
    HardFeature = DeviceId == EspFrameMagic ? HF_MainModel : HF_Unknown;
    if (FDevice) FDevice->SetHardFeature(HardFeature);
  }

  // 2: serial number (hex) and user number
  if (fields.size() > 1) {
    const std::string_view f = TrimText(fields[1]);
    // "1A2B 3" gives serial 0x1A2B = 6699 and user 3. Without a blank the whole field is the
    // serial text and the user text is empty.
    const size_t blank = f.find(' ');
    const std::string_view serialText = f.substr(0, blank);
    const std::string_view userText =
        blank == std::string_view::npos ? std::string_view() : TrimTextLeft(f.substr(blank + 1));
    uint32_t serial = 0;
    if (ParseWhole(serialText, serial, 16)) {
      SerialNumber = int32_t(serial);
      LogLine(LogId, fmt::format("{}.ESPExtractFirmware SerialNumber={:08X}", Name, serial));
    } else {
      LogError(LogId, Name + ".ESPExtractFirmware invalid SerialNumber=" + std::string(serialText));
    }
    uint8_t user = 0;
    if (ParseWhole(userText, user, 10)) {
      UserID = user;
      LogLine(LogId, Name + ".ESPExtractFirmware UserID=" + std::string(userText));
    } else {
      LogError(LogId, Name + ".ESPExtractFirmware invalid UserID=" + std::string(userText));
    }
  }

  // 3: "FW: E" + letter + separator + major "." minor + one character + date
  if (fields.size() > 2) {
    const std::string& f = fields[2];
    if (f.rfind("FW: E", 0) != 0) {
      LogError(LogId, Name + ".ESPExtractFirmware invalid FW=" + f);
    } else {
      LogLine(LogId, Name + ".ESPExtractFirmware FWVersionString=" + f);
      FWVersionString = f;
      FWLetter = f.substr(5, 1);
      // "FW: EA 2.15b text" gives letter "A" at index 5 and "2.15b text" from index 7 on. Major is
      // then 2, minor 15, the "b" is skipped together with the minor digits, and "text" becomes
      // the date.
      std::string_view rest = std::string_view(f).substr(std::min<size_t>(7, f.size()));
      const size_t dot = rest.find('.');
      const std::string_view major = dot == std::string_view::npos ? std::string_view() : rest.substr(0, dot);
      FWMajorMinor = std::string(major) + ".";
      int32_t value = 0;
      if (ParseWhole(major, value, 10)) {
        EspMajor = value;
        LogLine(LogId, Name + ".ESPExtractFirmware: major=" + std::string(major));
        rest = rest.substr(dot + 1);
      } else {
        LogError(LogId, Name + ".ESPExtractFirmware: invalid major=" + std::string(major));
      }
      const std::string_view minor = LeadingDigits(rest);
      FWMajorMinor += minor;
      if (ParseWhole(minor, value, 10)) {
        EspMinor = value;
        LogLine(LogId, Name + ".ESPExtractFirmware: minor=" + std::string(minor));
        rest = TrimText(rest.substr(std::min(rest.size(), minor.size() + 1)));
        result = true;
      } else {
        LogError(LogId, Name + ".ESPExtractFirmware: invalid minor=" + std::string(minor));
      }
      Date = std::string(rest);
      LogLine(LogId, Name + ".ESPExtractFirmware: date=" + Date);
    }
  }

  // 4: "HW: " + FPGA version
  if (fields.size() > 3) {
    const std::string& f = fields[3];
    if (f.rfind("HW: ", 0) == 0) {
      FPGAVersion = f.substr(4);
      LogLine(LogId, Name + ".ESPExtractFirmware: FPGA=" + FPGAVersion);
    } else {
      LogError(LogId, Name + ".ESPExtractFirmware invalid HW=" + f);
    }
  }

  // 5: "IP: " + address as hex, lowest byte the first octet
  if (fields.size() > 4) {
    const std::string& f = fields[4];
    uint32_t v = 0;
    if (f.rfind("IP: ", 0) == 0 && ParseWhole(std::string_view(f).substr(4), v, 16)) {
      // The lowest byte comes first: 0x0D0C0B0A has 10 as its first octet and 13 as its last.
      IP = fmt::format("{}.{}.{}.{}", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
      LogLine(LogId, Name + ".ESPExtractFirmware: IP=" + IP);
    } else {
      LogError(LogId, Name + ".ESPExtractFirmware invalid IP=" + f);
    }
  }
  return result;
}

}  // namespace qmx
