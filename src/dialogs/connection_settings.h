#pragma once
// TFormConnectionSettings: device type, connection type and open string of a
// source. The open string names the connection kind and address with its
// options; the source item parses it when it opens the connection.
#include <QComboBox>
#include <QDialog>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/messages.h"
#include "base/settings_store.h"
#include "transports/labjack_device.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;

namespace qmx {

class THostAddressChooser;

// The colours offered to a new source by session index mod 4 while the
// source has the base default colour (the first entry).
inline constexpr int32_t kDefaultSessionColours[4] = {0xFFFF00, 0xFF00FF, 0x808000, 0x000080};

struct TSessionType {
  std::string Name;
  int32_t Id = 0;
};

// What the dialog asks of the system; tests replace each part.
struct TConnectionDialogServices {
  // Names of the local devices of the kinds (1 serial, 2 USB, 4 CAN),
  // separated by commas; returns failure flags (0 on success).
  std::function<int32_t(int32_t kinds, std::string& list)> Enumerate;
  std::function<std::string()> EnumerateError;
  // IPv4 addresses of a host name in resolver order; nullopt with an error text.
  std::function<std::optional<std::vector<std::string>>(const std::string& host,
                                                        std::string& error)>
      Resolve;
  THostAddressChooser* Chooser = nullptr;  // not owned
  bool LabJackLoaded = false;
  // The LabJack T4 devices on USB and the network; a non-zero code with the
  // library's error text on failure.
  std::function<int32_t(std::vector<TLJMFoundDevice>& found, std::string& error)> ListLabJack;
  // Device types offered: bit n for id n (the application offers 7; the
  // LabJack bit only counts while its library is loaded).
  int32_t SessionTypeMask = 1;
  std::function<void()> Beep;
};

// The source API's enumeration, the system resolver, QApplication::beep.
TConnectionDialogServices SystemConnectionServices(THostAddressChooser* chooser);

// A combo box that refills itself each time its list drops down.
class TRefillCombo : public QComboBox {
  Q_OBJECT
 public:
  using QComboBox::QComboBox;
  std::function<void()> OnDropDown;
  void showPopup() override;
};

class TFormConnectionSettings : public QDialog {
  Q_OBJECT
 public:
  TFormConnectionSettings(TAppSettings& settings, TConnectionDialogServices services,
                          QWidget* parent = nullptr);
  ~TFormConnectionSettings() override;

  // ---- Used by the main window ------------------------------------------------------
  void SetOpenParams(const std::string& openString, int32_t connectionType, int32_t colour,
                     const std::string& friendlyName, int32_t sessionTypeId);
  void SetTransmitChannels(int32_t index);
  int32_t GetTransmitChannels() const;
  std::string GetOpenString() const;
  std::string DescribeConnection() const;
  std::string GetFriendlyName() const;
  int32_t GetSessionType() const;
  int32_t GetColour() const;
  void SetColour(int32_t colour);
  TConnectionType ConnectionType() const { return connectionType_; }
  bool ClearTransmitBuffer() const;
  void SetClearTransmitBuffer(bool on);
  bool UseDefaultCalib() const;
  void SetUseDefaultCalib(bool on);

  // ---- Steps of the dialog (public for tests) ------------------------------------------
  void SetSessionType(int32_t id);
  void SetConnectionType(int32_t type);
  bool CheckRemoteIP(const std::string& text);
  // Ok: true when the dialog closed with Ok.
  bool OkClick();

  // The LabJack enumeration ("Refresh"): the found devices and the error
  // text of a failed call.
  void EnumerateLabJack();
  const std::vector<TLJMFoundDevice>& LabJackDevices() const { return labJack_; }
  const std::string& LabJackError() const { return labJackError_; }

  // ---- Controls (for tests) ---------------------------------------------------------------
  QComboBox* ComboSession() const { return comboSession_; }
  QComboBox* ComboUserID() const { return comboUserID_; }
  QComboBox* ComboChannels() const { return comboChannels_; }
  QComboBox* ComboUSB() const { return comboUSB_; }
  QComboBox* ComboIP() const { return comboIP_; }
  QPushButton* RefreshButton() const { return refreshBtn_; }
  QComboBox* ComboSerial() const { return comboSerial_; }
  QLineEdit* BaudRateInput() const { return baudRate_; }
  QLineEdit* RemoteIP() const { return remoteIP_; }
  QLineEdit* LocalDataPort() const { return localDataPort_; }
  QLabel* RemoteError() const { return remoteError_; }
  QLineEdit* RemoteServer() const { return remoteServer_; }
  QLineEdit* ArchivePeriod() const { return archivePeriod_; }
  QLineEdit* LocalFilename() const { return localFilename_; }
  QCheckBox* LoopForEver() const { return cbLoop_; }
  QCheckBox* WaitInterval() const { return cbWait_; }
  QComboBox* CanNode() const { return cbNode_; }
  QComboBox* CanChannel() const { return cbChannel_; }
  QRadioButton* NoConnection() const { return rbNoConnection_; }
  QRadioButton* Demo() const { return rbDemo_; }
  QRadioButton* ConnectionRadio(int32_t type) const;
  QLineEdit* FriendlyNameEdit() const { return friendlyName_; }
  QStackedWidget* Pages() const { return pages_; }
  QLabel* CanHeading() const { return canHeading_; }
  QLabel* ServerHeading() const { return serverHeading_; }
  const std::string& HostName() const { return hostName_; }
  const std::string& HostAddress() const { return hostAddress_; }
  const std::string& AddressError() const { return addressError_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildForm();
  void UpdateComboSession(int32_t mask);
  int32_t CheckCAN();
  void ConnectionTypeClick(int32_t type);
  void ApplyDemoPresets();
  void FillCombo(QComboBox* combo, int32_t kind, const std::string& lastUsed,
                 const std::string& noneText);
  void FillDeviceLists();
  void FillLabJackLists();
  void ShowPage(int32_t type);
  void RefuseInput(const std::string& what);
  void SetEditState(QLineEdit* edit, bool typing);
  bool AcceptRemoteIP();
  // Ok: every shown field of the connection kind can be read; a refused
  // field has an error box and the focus.
  bool CheckShownFields();
  bool AcceptDataPort();
  bool AcceptServer(bool store);
  void SelectUserIdFromText(const std::string& digit);
  std::string AddressPart() const;
  void StoreConnectionType();

  TAppSettings& settings_;
  TConnectionDialogServices services_;
  std::vector<TSessionType> sessionTypes_;
  TConnectionType connectionType_ = ctUSB;
  std::string hostName_;
  std::string hostAddress_;
  std::string addressError_;
  std::string serverAddress_;
  std::string serverPort_;
  std::vector<TLJMFoundDevice> labJack_;
  bool labJackKnown_ = false;
  std::string labJackError_;

  QComboBox* comboSession_ = nullptr;
  QPushButton* refreshBtn_ = nullptr;
  QGroupBox* userIdGroup_ = nullptr;
  QComboBox* comboUserID_ = nullptr;
  QComboBox* comboChannels_ = nullptr;
  QRadioButton* radios_[9] = {};
  QStackedWidget* pages_ = nullptr;
  TRefillCombo* comboUSB_ = nullptr;
  TRefillCombo* comboSerial_ = nullptr;
  QLineEdit* baudRate_ = nullptr;
  QLineEdit* remoteIP_ = nullptr;
  QLabel* remoteIPLabel_ = nullptr;
  QLineEdit* localDataPort_ = nullptr;
  QLabel* localDataPortLabel_ = nullptr;
  QComboBox* comboIP_ = nullptr;
  QLabel* remoteError_ = nullptr;
  QLabel* serverHeading_ = nullptr;
  QLineEdit* remoteServer_ = nullptr;
  QLabel* archivePeriodLabel_ = nullptr;
  QLineEdit* archivePeriod_ = nullptr;
  QLineEdit* localFilename_ = nullptr;
  QPushButton* browseBtn_ = nullptr;
  QCheckBox* cbLoop_ = nullptr;
  QCheckBox* cbWait_ = nullptr;
  QLabel* canHeading_ = nullptr;
  QComboBox* cbNode_ = nullptr;
  QComboBox* cbChannel_ = nullptr;
  QRadioButton* rbNoConnection_ = nullptr;
  QRadioButton* rbDemo_ = nullptr;
  QComboBox* colorBox_ = nullptr;
  QLineEdit* friendlyName_ = nullptr;
  QCheckBox* cbClearTransmitBuffer_ = nullptr;
  QCheckBox* cbUseDefaultCalib_ = nullptr;
  QPushButton* okBtn_ = nullptr;
  QPushButton* cancelBtn_ = nullptr;
};

}  // namespace qmx
