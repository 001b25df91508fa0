// The connection dialog's open string: built from the fields and read back into them.
#include <fmt/format.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QCheckBox>
#include <QRadioButton>
#include <algorithm>

#include "dialogs/connection_settings.h"
#include "dialogs/connection_settings_parts.h"
#include "widgets/text.h"

namespace qmx {

using namespace connection_dialog;

namespace {

// Case matters. The callers erase a fixed number of characters after a match, so each count must
// equal the length of its prefix, such as 6 for "QMB2:/".
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

// ---- Open string -------------------------------------------------------------------------------------

std::string TFormConnectionSettings::AddressPart() const {
  // The connection type picks the field to read and the session type the prefix. An empty result
  // means that the needed entry is missing, and GetOpenString and DescribeConnection rely on this.
  // SetOpenParams strips the same prefixes, so a change here needs its counterpart there.
  const int32_t id = GetSessionType();
  switch (connectionType_) {
    case ctUSB: {
      const std::string name = comboUSB_->currentIndex() >= 0 ? FromQ(comboUSB_->currentText()) : "";
      if (name.empty()) return {};
      if (id == stLabJackT4) return "LabJack-T4: " + name;
      if (id == stQMB2) return "QMB2:/" + name;
      return name;
    }
    case ctSerial: {
      const std::string port =
          comboSerial_->currentIndex() >= 0 ? FromQ(comboSerial_->currentText()) : "";
      if (port.empty()) return {};
      const std::string baud = FromQ(baudRate_->text());
      int32_t v = 0;
      // Only a baud rate that parses as a number is added: "COM3" with "9600" gives "COM3:9600",
      // with "fast" just "COM3". The parsed value itself is not used.
      if (TryStrToInt(baud, v)) return port + ":" + Trimmed(baud);
      return port;
    }
    case ctNetwork: {
      if (id == stLabJackT4) {
        const std::string a = FromQ(comboIP_->currentText());
        // The list can hold the kNoLabJack text in place of an address; it counts as no address.
        if (a.empty() || a == kNoLabJack) return {};
        return "LabJack-T4: " + a;
      }
      // Uses the outcome of the address check, with the host name before the address, and not the
      // text in the field. Text that has not been checked therefore does not reach the open
      // string.
      std::string s = !hostName_.empty() ? "HOST:/" + hostName_ : hostAddress_;
      if (s.empty()) return {};
      // The data port belongs to counters; the sensor page hides it.
      const std::string port = FromQ(localDataPort_->text());
      // The port is added before the device prefix goes in front. For a QMB2 on host meter1 with
      // port 7000 the result is "QMB2:/HOST:/meter1:7000".
      if (!port.empty() && id != stTCW122B) s += ":" + port;
      if (id == stTCW122B) s = "TCW122B-CM: " + s;
      if (id == stQMB2) s = "QMB2:/" + s;
      return s;
    }
    case ctTCPServer: {
      const std::string t = FromQ(remoteServer_->text());
      if (t.empty()) return {};
      return "TCP:" + t;
    }
    case ctFile: {
      std::string name = FromQ(localFilename_->text());
      if (name.empty()) return {};
      if (cbLoop_->isChecked()) name += " LOOP_FOR_EVER";
      if (cbWait_->isChecked()) name += " WAIT_INTERVAL";
      return name;
    }
    case ctCAN:
      return "CAN:TARVO" + FromQ(cbNode_->currentText()) + " CHANNEL" +
             FromQ(cbChannel_->currentText());
    case ctArchive: {
      const std::string t = FromQ(remoteServer_->text());
      if (t.empty()) return {};
      // The first blank separates address and period when the string is read back, so the address
      // itself must not contain one.
      return "ARCHIVE:" + t + " " + FromQ(archivePeriod_->text());
    }
    case ctDemoNone:
      // "none" is a real open string and not an empty one, so choosing no connection does not
      // count as a missing entry.
      if (rbNoConnection_->isChecked()) return "none";
      if (id == stTCW122B) return "DemoSensor";
      if (id == stLabJackT4) return "LabJack-T4: DemoSensor";
      return "DemoData";
    default:
      return {};
  }
}

// The user id goes last, because SetOpenParams cuts the string at USERID=. Without an address the
// result stays empty, so a user id never stands alone.
std::string TFormConnectionSettings::GetOpenString() const {
  std::string s = AddressPart();
  if (!s.empty() && comboUserID_->currentIndex() > 0)
    s += " USERID=" + FromQ(comboUserID_->currentText());
  return s;
}

// Returns the address without the user id, or else the reason why there is none. CAN and None /
// Demo need no case, as AddressPart gives them a non-empty text.
std::string TFormConnectionSettings::DescribeConnection() const {
  const std::string a = AddressPart();
  if (!a.empty()) return a;
  switch (connectionType_) {
    case ctUSB:
      return comboUSB_->count() > 0 ? "No Z+T device selected on USB" : "No Z+T devices found on USB";
    case ctSerial:
      return comboSerial_->count() > 0 ? "No serial port selected" : "No serial ports found";
    case ctNetwork:
      return GetSessionType() == stLabJackT4 ? kNoLabJack : "Network address missing";
    case ctTCPServer:
      return "TCP server address missing";
    case ctFile:
      return "Filename missing";
    case ctArchive:
      return "TCP archive address missing";
    default:
      return a;
  }
}

// ---- Reading an open string back --------------------------------------------------------------------

void TFormConnectionSettings::SelectUserIdFromText(const std::string& digit) {
  // Unknown text gives -1 and falls back to entry 0, the default: " 3" selects user 3, "7" the
  // default.
  const int i = comboUserID_->findText(ToQ(Trimmed(digit)));
  comboUserID_->setCurrentIndex(i > 0 ? i : 0);
}

void TFormConnectionSettings::SetOpenParams(const std::string& openString, int32_t connectionType,
                                            int32_t colour, const std::string& friendlyName,
                                            int32_t sessionTypeId) {
  Log(fmt::format("SetOpenParams s={}, type={}, colour={}, name={}, id={}", openString,
                  connectionType, colour, friendlyName, sessionTypeId));
  hostName_.clear();
  hostAddress_.clear();
  addressError_.clear();
  // Every use looks a host name up again.
  lookupJob_.Forget();
  lookup_ = TAddressLookup{};
  okWaiting_ = false;
  CheckCAN();
  // Session and connection type are set before the string is parsed. The code below reads both
  // back through GetSessionType and connectionType_, so it follows what the dialog has accepted
  // and not the raw arguments.
  SetSessionType(sessionTypeId);
  SetColour(colour);
  SetConnectionType(connectionType);
  std::string s = openString;
  // The user id is cut off first, or it would end up in the address, filename or channel parsed
  // below.
  const size_t u = s.find("USERID=");
  if (u != std::string::npos) {
    SelectUserIdFromText(s.substr(u + 7));
    s = Trimmed(s.substr(0, u));
  } else {
    comboUserID_->setCurrentIndex(0);
  }
  friendlyName_->setText(ToQ(friendlyName));
  const int32_t id = GetSessionType();
  switch (connectionType_) {
    case ctUSB: {
      if (StartsWith(s, "QMB2:/")) s.erase(0, 6);
      if (id == stLabJackT4 && StartsWith(s, "LabJack-T4: ")) s.erase(0, 12);
      if (id != stLabJackT4) usbChoice_ = {s, true};
      // Which search matters depends on the session type: LabJack devices have a job of their own.
      if (id == stLabJackT4 ? labJackJob_.Running() : deviceJob_.Running()) ShowWhileSearching(comboUSB_, s);
      const int i = comboUSB_->findText(ToQ(s));
      // A name that is not listed selects the first entry. An empty list gives -1, for which
      // AddressPart returns an empty string.
      comboUSB_->setCurrentIndex(i >= 0 ? i : (comboUSB_->count() > 0 ? 0 : -1));
      break;
    }
    case ctSerial: {
      std::string port = s;
      std::string baud = "115200";
      const size_t c = s.find(':');
      // "COM3:9600" splits into port and baud rate, while "COM3" keeps the 115200 set above. A
      // colon in first place is not a separator, since no port name would be left.
      if (c != std::string::npos && c >= 1) {
        port = s.substr(0, c);
        baud = s.substr(c + 1);
      }
      serialChoice_ = {port, true};
      if (deviceJob_.Running()) ShowWhileSearching(comboSerial_, port);
      const int i = comboSerial_->findText(ToQ(port));
      comboSerial_->setCurrentIndex(i >= 0 ? i : (comboSerial_->count() > 0 ? 0 : -1));
      baudRate_->setText(ToQ(baud));
      break;
    }
    case ctNetwork: {
      if (StartsWith(s, "QMB2:/"))
        s.erase(0, 6);
      else if (StartsWith(s, "HOST:/"))
        s.erase(0, 6);
      else if (id == stTCW122B && StartsWith(s, "TCW122B-CM: "))
        s.erase(0, 12);
      else if (id == stLabJackT4 && StartsWith(s, "LabJack-T4: "))
        s.erase(0, 12);
      // HOST:/ can follow a device prefix, so it is looked for once more:
      // "QMB2:/HOST:/meter1:7000" becomes "meter1:7000". The prefixes contain colons themselves
      // and must be gone before the split into address and port.
      if (StartsWith(s, "HOST:/")) s.erase(0, 6);
      std::string address = s;
      std::string port;
      const size_t c = s.find(':');
      if (c != std::string::npos) {
        address = s.substr(0, c);
        port = s.substr(c + 1);
      }
      if (id == stLabJackT4) {
        if (labJackJob_.Running()) ShowWhileSearching(comboIP_, address);
        const int i = comboIP_->findText(ToQ(address));
        // An address that is not in the list leaves the selection unchanged.
        if (i >= 0) comboIP_->setCurrentIndex(i);
        break;
      }
      remoteIP_->setText(ToQ(address));
      localDataPort_->setText(ToQ(port));
      // The field already holds the address as given, which stays visible if the check fails. If
      // it succeeds, the checked name or address replaces it.
      if (CheckRemoteIP(address))
        remoteIP_->setText(ToQ(!hostName_.empty() ? hostName_ : hostAddress_));
      ShowAddressNote();
      break;
    }
    case ctTCPServer:
      if (StartsWith(s, "TCP:")) s.erase(0, 4);
      remoteServer_->setText(ToQ(s));
      break;
    case ctFile: {
      // Removes the flag from s and tells whether it was there. Both calls must come before the
      // filename is set: "run.bin LOOP_FOR_EVER" then leaves "run.bin" with only the loop box
      // ticked. The leading blank belongs to the flag, so none is left behind.
      auto take = [&s](const std::string& flag) {
        const size_t p = s.find(flag);
        if (p == std::string::npos) return false;
        s.erase(p, flag.size());
        return true;
      };
      cbLoop_->setChecked(take(" LOOP_FOR_EVER"));
      cbWait_->setChecked(take(" WAIT_INTERVAL"));
      localFilename_->setText(ToQ(s));
      break;
    }
    case ctCAN: {
      if (StartsWith(s, "CAN:TARVO")) s.erase(0, 9);
      // "CAN:TARVOA CHANNEL2" arrives here as "A CHANNEL2" and selects node A. An empty or unknown
      // node keeps the present one, whereas a missing or unknown channel goes back to entry 0.
      if (!s.empty()) {
        const int n = cbNode_->findText(ToQ(s.substr(0, 1)));
        if (n >= 0) cbNode_->setCurrentIndex(n);
      }
      const size_t p = s.find(" CHANNEL");
      int ch = 0;
      if (p != std::string::npos) ch = std::max(0, cbChannel_->findText(ToQ(Trimmed(s.substr(p + 8)))));
      cbChannel_->setCurrentIndex(ch);
      break;
    }
    case ctArchive: {
      if (StartsWith(s, "ARCHIVE:")) s.erase(0, 8);
      const size_t b = s.find(' ');
      // Without a blank there is no period, and the field is cleared so that the one from an
      // earlier use does not remain.
      if (b == std::string::npos) {
        remoteServer_->setText(ToQ(s));
        archivePeriod_->clear();
      } else {
        remoteServer_->setText(ToQ(s.substr(0, b)));
        archivePeriod_->setText(ToQ(s.substr(b + 1)));
      }
      break;
    }
    case ctDemoNone:
      // Any text other than "none", even an empty one, selects the demo data.
      if (s == "none")
        rbNoConnection_->setChecked(true);
      else
        rbDemo_->setChecked(true);
      break;
    default:
      break;
  }
}

}  // namespace qmx
