#include "dialogs/connection_settings.h"

#include <fmt/format.h>

#include <QApplication>
#include <algorithm>
#include <iterator>
#include <QCheckBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "base/debug_conf.h"
#include "base/netaddr.h"
#include "base/utils.h"
#include "dialogs/dialog_parts.h"
#include "dialogs/select_ip_from_host.h"
#include "sources/source_api.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

constexpr const char* kCaption = "QMX Connection Settings";
constexpr const char* kNoLabJack = "No LabJack devices found";

// Pages of the connection kinds.
enum TPage : int { pgUSB = 0, pgSerial, pgNetwork, pgServer, pgFile, pgCAN, pgNone };

void Log(std::string_view text) { DebugLog(dcUserInput, "TFormConnectionSettings." + std::string(text)); }

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

std::string Trimmed(std::string_view s) { return std::string(TrimText(s)); }

struct TNamedColour {
  const char* Name;
  int32_t Colour;
};

constexpr TNamedColour kColours[] = {
    {"Black", 0x000000},  {"Maroon", 0x000080}, {"Green", 0x008000},   {"Olive", 0x008080},
    {"Navy", 0x800000},   {"Purple", 0x800080}, {"Teal", 0x808000},    {"Gray", 0x808080},
    {"Silver", 0xC0C0C0}, {"Red", 0x0000FF},    {"Lime", 0x00FF00},    {"Yellow", 0x00FFFF},
    {"Blue", 0xFF0000},   {"Fuchsia", 0xFF00FF}, {"Aqua", 0xFFFF00},   {"White", 0xFFFFFF},
};

QIcon ColourIcon(int32_t colour) {
  QPixmap pm(14, 14);
  pm.fill(ToQColor(colour));
  QPainter p(&pm);
  p.setPen(Qt::black);
  p.drawRect(0, 0, 13, 13);
  return QIcon(pm);
}

bool HasLetterOrHyphen(std::string_view s) {
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-') return true;
  return false;
}

}  // namespace

void TRefillCombo::showPopup() {
  if (OnDropDown) Guarded("TRefillCombo.showPopup", [&] { OnDropDown(); });
  QComboBox::showPopup();
}

TConnectionDialogServices SystemConnectionServices(THostAddressChooser* chooser) {
  TConnectionDialogServices s;
  s.Enumerate = [](int32_t kinds, std::string& list) {
    std::vector<char> buffer(kMultiBufferSize, '\0');
    const int32_t r = Multi_EnumerateDevicesToBuffer(buffer.data(), kinds, buffer.size());
    list.assign(buffer.data());
    return r;
  };
  s.EnumerateError = [] { return Multi_GetEnumerateError(); };
  s.Resolve = [](const std::string& host, std::string& error) {
    return ResolveHostAddresses(host, error);
  };
  s.Chooser = chooser;
  s.Beep = [] { QApplication::beep(); };
  s.LabJackLoaded = LJMLibrary()->Loaded();
  s.ListLabJack = [](std::vector<TLJMFoundDevice>& found, std::string& error) {
    std::shared_ptr<TLJMLibrary> library = LJMLibrary();
    if (!library->Loaded()) {
      error = kLJMNotLoadedText;
      return int32_t(-1);
    }
    const int32_t code = library->ListAll(kLJMDeviceT4, kLJMConnectionAny, found);
    if (code != 0) error = library->ErrorToString(code);
    return code;
  };
  s.SessionTypeMask = 7;
  return s;
}

// ---- Construction --------------------------------------------------------------------------

TFormConnectionSettings::TFormConnectionSettings(TAppSettings& settings,
                                                 TConnectionDialogServices services,
                                                 QWidget* parent)
    : QDialog(parent), settings_(settings), services_(std::move(services)) {
  setWindowTitle(QString::fromLatin1(kCaption));
  sessionTypes_ = {{"Z+T QMB/HMV Device", stCounter},
                   {"TCW122B-CM", stTCW122B},
                   {"LabJack T4", stLabJackT4},
                   {"Z+T QMB2 Device", stQMB2}};
  BuildForm();

  // The archive kind is reached through stored sources only.
  radios_[ctArchive]->hide();
  archivePeriodLabel_->hide();
  archivePeriod_->hide();
  UpdateComboSession(services_.SessionTypeMask & 7);
  CheckCAN();

  comboUserID_->setCurrentIndex(std::clamp(settings_.GetIntegerInRange("UserID", 0), 0, 4));
  SetColour(settings_.GetIntegerInRange("PortColor", 0));
  const std::string remote = settings_.GetString("RemoteIP", "");
  remoteIP_->setText(ToQ(remote));
  if (CheckRemoteIP(remote))
    remoteIP_->setText(ToQ(!hostName_.empty() ? hostName_ : hostAddress_));
  remoteError_->setText(ToQ(addressError_));
  localDataPort_->setText(ToQ(settings_.GetString("LocalDataPort", "")));
  serverAddress_ = settings_.GetString("RemoteServerIP", "");
  serverPort_ = settings_.GetString("RemoteServerPort", "");
  remoteServer_->setText(
      ToQ(serverPort_.empty() ? serverAddress_ : serverAddress_ + ":" + serverPort_));
  localFilename_->setText(ToQ(settings_.GetString("LocalFilename", "")));
  cbLoop_->setChecked(settings_.GetBool("FileLoop", false));
  cbWait_->setChecked(settings_.GetBool("FileWait", false));
  cbNode_->setCurrentIndex(std::clamp(settings_.GetIntegerInRange("CANNode", 15), 0, 15));
  cbChannel_->setCurrentIndex(std::clamp(settings_.GetIntegerInRange("CANChannel", 0), 0, 3));
  friendlyName_->setText(ToQ(settings_.GetString("FriendlyName", "")));
  SetConnectionType(settings_.GetIntegerInRange("ConnectionType", 0));
  cbClearTransmitBuffer_->setChecked(true);
  FillDeviceLists();
}

TFormConnectionSettings::~TFormConnectionSettings() = default;

void TFormConnectionSettings::BuildForm() {
  auto* layout = new QVBoxLayout(this);

  // Device type, user id and transmitted channels.
  auto* top = new QHBoxLayout();
  auto* deviceGroup = new QGroupBox(QStringLiteral(" Device Type: "), this);
  auto* deviceLayout = new QHBoxLayout(deviceGroup);
  comboSession_ = new QComboBox(deviceGroup);
  comboSession_->setMinimumContentsLength(18);
  refreshBtn_ = new QPushButton(QStringLiteral("Refresh"), deviceGroup);
  refreshBtn_->hide();
  deviceLayout->addWidget(comboSession_, 1);
  deviceLayout->addWidget(refreshBtn_);
  top->addWidget(deviceGroup, 2);
  userIdGroup_ = new QGroupBox(QStringLiteral("User ID"), this);
  auto* userLayout = new QHBoxLayout(userIdGroup_);
  comboUserID_ = new QComboBox(userIdGroup_);
  comboUserID_->addItems({"Default", "1", "2", "3", "4"});
  userLayout->addWidget(comboUserID_);
  top->addWidget(userIdGroup_, 1);
  auto* channelsGroup = new QGroupBox(QStringLiteral("Transmit Channels"), this);
  auto* channelsLayout = new QHBoxLayout(channelsGroup);
  comboChannels_ = new QComboBox(channelsGroup);
  comboChannels_->addItem(QStringLiteral("all"));
  comboChannels_->addItem(QStringLiteral("#1"));
  for (int n = 2; n <= 23; ++n) comboChannels_->addItem(QStringLiteral("#1..#%1").arg(n));
  channelsLayout->addWidget(comboChannels_);
  top->addWidget(channelsGroup, 1);
  layout->addLayout(top);

  // Connection type radios and the page of each type.
  auto* middle = new QHBoxLayout();
  auto* typeGroup = new QGroupBox(QStringLiteral(" Connection Type: "), this);
  auto* typeLayout = new QVBoxLayout(typeGroup);
  const std::pair<int32_t, const char*> kRadios[] = {
      {ctUSB, "USB"},      {ctSerial, "Serial"}, {ctNetwork, "Network"},
      {ctTCPServer, "Server"}, {ctFile, "Test data"}, {ctCAN, "CAN"},
      {ctArchive, "Archive"},  {ctDemoNone, "None / Demo"}};
  for (const auto& [type, caption] : kRadios) {
    auto* rb = new QRadioButton(QString::fromLatin1(caption), typeGroup);
    radios_[type] = rb;
    typeLayout->addWidget(rb);
    connect(rb, &QRadioButton::clicked, this, [this, type = type] {
      Guarded("TFormConnectionSettings.ConnectionTypeClick", [&] { ConnectionTypeClick(type); });
    });
  }
  typeLayout->addStretch(1);
  middle->addWidget(typeGroup);

  pages_ = new QStackedWidget(this);
  // USB
  {
    auto* page = new QWidget(pages_);
    auto* l = new QVBoxLayout(page);
    l->addWidget(new QLabel(QStringLiteral("Connect to device via USB"), page));
    comboUSB_ = new TRefillCombo(page);
    comboUSB_->setMinimumContentsLength(24);
    l->addWidget(comboUSB_);
    l->addStretch(1);
    pages_->addWidget(page);
  }
  // Serial
  {
    auto* page = new QWidget(pages_);
    auto* l = new QVBoxLayout(page);
    l->addWidget(new QLabel(QStringLiteral("Connect to Z+T device via serial port"), page));
    comboSerial_ = new TRefillCombo(page);
    comboSerial_->setMinimumContentsLength(24);
    l->addWidget(comboSerial_);
    auto* f = new QFormLayout();
    baudRate_ = new QLineEdit(QStringLiteral("115200"), page);
    f->addRow(QStringLiteral("Baud rate"), baudRate_);
    l->addLayout(f);
    l->addStretch(1);
    pages_->addWidget(page);
  }
  // Network
  {
    auto* page = new QWidget(pages_);
    auto* g = new QGridLayout(page);
    remoteIPLabel_ = new QLabel(QStringLiteral("Device IP:"), page);
    remoteIP_ = new QLineEdit(page);
    comboIP_ = new QComboBox(page);
    comboIP_->hide();
    g->addWidget(remoteIPLabel_, 0, 0);
    g->addWidget(remoteIP_, 0, 1);
    g->addWidget(comboIP_, 0, 1);
    remoteError_ = new QLabel(page);
    QPalette pal = remoteError_->palette();
    pal.setColor(QPalette::WindowText, Qt::red);
    remoteError_->setPalette(pal);
    g->addWidget(remoteError_, 1, 1);
    localDataPortLabel_ = new QLabel(QStringLiteral("Receive Data TCP Port:"), page);
    localDataPort_ = new QLineEdit(page);
    localDataPort_->setToolTip(QStringLiteral(
        "TCP port number used for receiving data from network device: 0 -> system selects "
        "port number"));
    g->addWidget(localDataPortLabel_, 2, 0);
    g->addWidget(localDataPort_, 2, 1);
    g->setRowStretch(3, 1);
    pages_->addWidget(page);
  }
  // Server and archive
  {
    auto* page = new QWidget(pages_);
    auto* g = new QGridLayout(page);
    serverHeading_ = new QLabel(QStringLiteral("Connect to TCP server"), page);
    g->addWidget(serverHeading_, 0, 0, 1, 2);
    g->addWidget(new QLabel(QStringLiteral("Server IP and Port:"), page), 1, 0);
    remoteServer_ = new QLineEdit(page);
    g->addWidget(remoteServer_, 1, 1);
    archivePeriodLabel_ = new QLabel(QStringLiteral(" Archive period:"), page);
    archivePeriod_ = new QLineEdit(page);
    g->addWidget(archivePeriodLabel_, 2, 0);
    g->addWidget(archivePeriod_, 2, 1);
    g->setRowStretch(3, 1);
    pages_->addWidget(page);
  }
  // Test data
  {
    auto* page = new QWidget(pages_);
    auto* g = new QGridLayout(page);
    g->addWidget(new QLabel(QStringLiteral("Filename:"), page), 0, 0);
    localFilename_ = new QLineEdit(page);
    g->addWidget(localFilename_, 0, 1);
    browseBtn_ = new QPushButton(QStringLiteral("Browse"), page);
    g->addWidget(browseBtn_, 0, 2);
    cbLoop_ = new QCheckBox(QStringLiteral("Loop for Ever"), page);
    cbWait_ = new QCheckBox(QStringLiteral("Simulate report interval"), page);
    g->addWidget(cbLoop_, 1, 1);
    g->addWidget(cbWait_, 2, 1);
    g->setRowStretch(3, 1);
    pages_->addWidget(page);
    connect(browseBtn_, &QPushButton::clicked, this, [this] {
      Guarded("TFormConnectionSettings.BrowseBtnClick", [&] {
        QFileDialog dlg(this, QStringLiteral("Open"), QString(),
                        QStringLiteral("binary data (*.bin);;report data (*.txt);;ZT data (*.bin "
                                       "*.txt);;all files (*)"));
        dlg.selectNameFilter(QStringLiteral("ZT data (*.bin *.txt)"));
        dlg.setFileMode(QFileDialog::ExistingFile);
        if (dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty())
          localFilename_->setText(dlg.selectedFiles().first());
      });
    });
  }
  // CAN
  {
    auto* page = new QWidget(pages_);
    auto* g = new QGridLayout(page);
    canHeading_ = new QLabel(page);
    g->addWidget(canHeading_, 0, 0, 1, 2);
    g->addWidget(new QLabel(QStringLiteral("Node:"), page), 1, 0);
    cbNode_ = new QComboBox(page);
    for (const char* n : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "A", "B", "C", "D",
                          "E", "F"})
      cbNode_->addItem(QString::fromLatin1(n));
    cbNode_->setCurrentIndex(15);
    g->addWidget(cbNode_, 1, 1);
    g->addWidget(new QLabel(QStringLiteral("Channel: "), page), 2, 0);
    cbChannel_ = new QComboBox(page);
    cbChannel_->addItems({"0", "1", "2", "3"});
    g->addWidget(cbChannel_, 2, 1);
    g->setRowStretch(3, 1);
    pages_->addWidget(page);
  }
  // None / Demo
  {
    auto* page = new QWidget(pages_);
    auto* l = new QVBoxLayout(page);
    rbNoConnection_ = new QRadioButton(QStringLiteral("No Connection"), page);
    rbDemo_ = new QRadioButton(QStringLiteral("Demo Data"), page);
    rbNoConnection_->setChecked(true);
    l->addWidget(rbNoConnection_);
    l->addWidget(rbDemo_);
    l->addStretch(1);
    pages_->addWidget(page);
    connect(rbDemo_, &QRadioButton::clicked, this, [this] {
      Guarded("TFormConnectionSettings.rbDemoClick", [&] { ApplyDemoPresets(); });
    });
  }
  middle->addWidget(pages_, 1);
  layout->addLayout(middle);

  // Colour, name and the session options.
  auto* bottom = new QGridLayout();
  bottom->addWidget(new QLabel(QStringLiteral("Select a color to identify the device:"), this), 0,
                    0);
  colorBox_ = new QComboBox(this);
  for (const auto& c : kColours)
    colorBox_->addItem(ColourIcon(c.Colour), QString::fromLatin1(c.Name), c.Colour);
  bottom->addWidget(colorBox_, 0, 1);
  bottom->addWidget(new QLabel(QStringLiteral("Name to identify this connection:"), this), 1, 0);
  friendlyName_ = new QLineEdit(this);
  bottom->addWidget(friendlyName_, 1, 1);
  cbClearTransmitBuffer_ = new QCheckBox(QStringLiteral("Clear Device Buffer"), this);
  cbUseDefaultCalib_ = new QCheckBox(QStringLiteral("Calibrate HMV Data"), this);
  bottom->addWidget(cbClearTransmitBuffer_, 2, 0);
  bottom->addWidget(cbUseDefaultCalib_, 2, 1);
  layout->addLayout(bottom);

  layout->addLayout(NewOkCancelRow(this, okBtn_, cancelBtn_, true, [this] {
    Guarded("TFormConnectionSettings.OkBtnClick", [&] { OkClick(); });
  }));

  connect(comboSession_, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
    Guarded("TFormConnectionSettings.ComboSessionChange", [&] {
      SetSessionType(comboSession_->itemData(index).toInt());
    });
  });
  comboUSB_->OnDropDown = [this] {
    if (GetSessionType() == stLabJackT4)
      EnumerateLabJack();
    else
      FillCombo(comboUSB_, 2, FromQ(comboUSB_->currentText()), "No Z+T devices found on USB");
  };
  connect(refreshBtn_, &QPushButton::clicked, this, [this] {
    Guarded("TFormConnectionSettings.RefreshBtnClick", [&] { EnumerateLabJack(); });
  });
  comboSerial_->OnDropDown = [this] {
    FillCombo(comboSerial_, 1, FromQ(comboSerial_->currentText()), "No serial ports found");
  };
  for (QLineEdit* e : {remoteIP_, localDataPort_, remoteServer_}) {
    e->installEventFilter(this);
    connect(e, &QLineEdit::textEdited, this, [this, e] { SetEditState(e, true); });
  }
}

// ---- Device type ------------------------------------------------------------------------------

void TFormConnectionSettings::UpdateComboSession(int32_t mask) {
  if (!services_.LabJackLoaded && (mask & 4) != 0) {
    mask &= ~4;
    Log("UpdateComboSession LabJack library not loaded");
  }
  comboSession_->clear();
  for (const TSessionType& t : sessionTypes_)
    if ((mask & (1 << t.Id)) != 0) comboSession_->addItem(ToQ(t.Name), t.Id);
  if (comboSession_->count() > 0) comboSession_->setCurrentIndex(0);
}

int32_t TFormConnectionSettings::GetSessionType() const {
  if (comboSession_->currentIndex() < 0) return stCounter;
  return comboSession_->currentData().toInt();
}

void TFormConnectionSettings::SetSessionType(int32_t id) {
  const int32_t asked = id;
  if (id == stQMB2) id = stCounter;
  const int found = comboSession_->findData(id);
  if (found >= 0) {
    comboSession_->setCurrentIndex(found);
  } else {
    if (comboSession_->count() > 0) comboSession_->setCurrentIndex(0);
    Log(fmt::format("SetSessionType id={} not offered, selected id={}", asked, GetSessionType()));
  }
  const int32_t sel = GetSessionType();
  refreshBtn_->setVisible(sel == stLabJackT4);
  userIdGroup_->setVisible(sel == stCounter);
  cbClearTransmitBuffer_->setVisible(sel == stCounter);
  cbUseDefaultCalib_->setVisible(sel == stCounter);
  CheckCAN();
  auto enable = [this](std::initializer_list<int32_t> types) {
    for (int32_t t : {ctUSB, ctSerial, ctNetwork, ctTCPServer, ctFile, ctDemoNone}) {
      bool on = false;
      for (int32_t e : types) on = on || e == t;
      radios_[t]->setEnabled(on);
    }
  };
  switch (sel) {
    case stCounter:
      SetColour(clAqua);
      enable({ctUSB, ctSerial, ctTCPServer, ctNetwork, ctFile, ctDemoNone});
      remoteIP_->show();
      remoteIPLabel_->show();
      localDataPort_->show();
      localDataPortLabel_->show();
      comboIP_->hide();
      FillCombo(comboUSB_, 2, settings_.GetString("USB", ""), "No Z+T devices found on USB");
      break;
    case stTCW122B:
      SetColour(clBlue);
      enable({ctNetwork, ctDemoNone});
      SetConnectionType(ctNetwork);
      remoteIP_->show();
      remoteIPLabel_->show();
      localDataPort_->hide();
      localDataPortLabel_->hide();
      comboIP_->hide();
      break;
    case stLabJackT4:
      enable({ctUSB, ctNetwork});
      SetConnectionType(ctNetwork);
      remoteIP_->hide();
      localDataPort_->hide();
      localDataPortLabel_->hide();
      comboIP_->show();
      if (labJackKnown_)
        FillLabJackLists();
      else
        EnumerateLabJack();
      break;
    default:
      break;
  }
}

// ---- Connection type --------------------------------------------------------------------------

QRadioButton* TFormConnectionSettings::ConnectionRadio(int32_t type) const {
  if (type < 0 || type > 8) return nullptr;
  return radios_[type];
}

void TFormConnectionSettings::StoreConnectionType() {
  settings_.SetInteger("ConnectionType", connectionType_);
}

void TFormConnectionSettings::SetConnectionType(int32_t type) {
  const int32_t id = GetSessionType();
  if (type > 8) type = id == stCounter ? ctUSB : ctNetwork;
  if (type < 0 || type == ctBlueTooth) type = ctUSB;
  if (id == stLabJackT4 && type == ctDemoNone) type = ctNetwork;
  if (id == stQMB2 && type != ctUSB && type != ctNetwork) type = ctNetwork;
  connectionType_ = static_cast<TConnectionType>(type);
  StoreConnectionType();
  const int32_t radio = type == ctArchive ? ctTCPServer : type;
  if (radios_[radio] != nullptr) radios_[radio]->setChecked(true);
  ShowPage(type);
}

void TFormConnectionSettings::ConnectionTypeClick(int32_t type) {
  connectionType_ = static_cast<TConnectionType>(type);
  StoreConnectionType();
  if (type == ctFile) cbClearTransmitBuffer_->setChecked(false);
  ShowPage(type);
  if (type == ctDemoNone && rbDemo_->isChecked()) ApplyDemoPresets();
}

void TFormConnectionSettings::ShowPage(int32_t type) {
  comboUSB_->setEnabled(type == ctUSB);
  comboSerial_->setEnabled(type == ctSerial);
  remoteIP_->setEnabled(type == ctNetwork);
  localDataPort_->setEnabled(type == ctNetwork);
  remoteServer_->setEnabled(type == ctTCPServer || type == ctArchive);
  for (QWidget* w : std::initializer_list<QWidget*>{localFilename_, browseBtn_, cbLoop_, cbWait_})
    w->setEnabled(type == ctFile);
  const bool canOk = CheckCAN() == 3;
  cbNode_->setEnabled(type == ctCAN && canOk);
  cbChannel_->setEnabled(type == ctCAN && canOk);
  serverHeading_->setText(type == ctArchive ? QStringLiteral("Connect to TCP server archive")
                                            : QStringLiteral("Connect to TCP server"));
  archivePeriodLabel_->setVisible(type == ctArchive);
  archivePeriod_->setVisible(type == ctArchive);
  int page = pgUSB;
  switch (type) {
    case ctSerial: page = pgSerial; break;
    case ctNetwork: page = pgNetwork; break;
    case ctTCPServer:
    case ctArchive: page = pgServer; break;
    case ctFile: page = pgFile; break;
    case ctCAN: page = pgCAN; break;
    case ctDemoNone: page = pgNone; break;
    default: page = pgUSB; break;
  }
  pages_->setCurrentIndex(page);
}

void TFormConnectionSettings::ApplyDemoPresets() {
  friendlyName_->setText(GetSessionType() == stCounter ? QStringLiteral("Demo QMB")
                                                        : QStringLiteral("Demo Sensor"));
  // A later source keeps the default colour of its session index, so that two
  // demo sources can be told apart.
  const int32_t shown = GetColour();
  const bool laterDefault = std::find(std::begin(kDefaultSessionColours) + 1, std::end(kDefaultSessionColours),
                                      shown) != std::end(kDefaultSessionColours);
  if (!laterDefault) SetColour(clRed);
  cbClearTransmitBuffer_->setChecked(false);
}

int32_t TFormConnectionSettings::CheckCAN() {
  radios_[ctCAN]->setEnabled(GetSessionType() == stCounter);
  std::string list;
  int32_t result = 0;
  const int32_t r = services_.Enumerate ? services_.Enumerate(4, list) : 0;
  if (r != 0) {
    const std::string error = services_.EnumerateError ? services_.EnumerateError() : "";
    canHeading_->setText(ToQ(error));
    Log("CheckCAN " + error);
    result = 1;
  } else if (!Trimmed(list).empty()) {
    canHeading_->setText(QStringLiteral("Connect to Z+T device via PCAN-USB-Adapter"));
    result = 3;
  } else {
    canHeading_->setText(QStringLiteral("No CAN devices found on USB"));
    result = 2;
  }
  const bool on = result == 3 && connectionType_ == ctCAN;
  cbNode_->setEnabled(on);
  cbChannel_->setEnabled(on);
  return result;
}

// ---- Device lists -------------------------------------------------------------------------------

void TFormConnectionSettings::FillCombo(QComboBox* combo, int32_t kind,
                                        const std::string& lastUsed,
                                        const std::string& noneText) {
  combo->clear();
  std::string list;
  const int32_t r = services_.Enumerate ? services_.Enumerate(kind, list) : 0;
  if (r != 0) {
    const std::string text =
        "Enumerate Devices failed: " + (services_.EnumerateError ? services_.EnumerateError() : "");
    Log("fillCombo " + text);
    ErrorBox(text, kCaption);
  }
  std::vector<std::string> names;
  for (const std::string& part : SplitString(list, ",")) {
    const std::string name = Trimmed(part);
    if (!name.empty()) names.push_back(name);
  }
  for (const std::string& n : names) combo->addItem(ToQ(n));
  int sel = combo->findText(ToQ(lastUsed));
  if (sel < 0 && lastUsed.empty() && names.size() == 1) sel = 0;
  if (sel >= 0) combo->setCurrentIndex(sel);
  combo->setMaxVisibleItems(std::max(1, static_cast<int>(names.size())));
  if (names.empty()) Log("fillCombo " + noneText);
}

void TFormConnectionSettings::EnumerateLabJack() {
  labJack_.clear();
  labJackError_.clear();
  if (services_.LabJackLoaded && services_.ListLabJack) {
    std::string error;
    const int32_t r = services_.ListLabJack(labJack_, error);
    if (r != 0) {
      labJack_.clear();
      labJackError_ = "Enumerating LabJack devices failed: " + error;
      Log("EnumerateLabJack " + labJackError_);
    }
    labJackKnown_ = true;
  }
  FillLabJackLists();
}

void TFormConnectionSettings::FillLabJackLists() {
  std::vector<std::string> serials, addresses;
  for (const TLJMFoundDevice& d : labJack_) {
    if (d.ConnectionType == kLJMConnectionUSB) {
      serials.push_back(std::to_string(d.SerialNumber));
    } else if (d.Address != 0) {
      addresses.push_back(fmt::format("{}.{}.{}.{}", d.Address >> 24, (d.Address >> 16) & 255,
                                      (d.Address >> 8) & 255, d.Address & 255));
    }
  }
  auto fill = [](QComboBox* combo, const std::vector<std::string>& names, const std::string& lastUsed) {
    const QString keep = combo->currentText();
    combo->clear();
    for (const std::string& n : names) combo->addItem(ToQ(n));
    int sel = combo->findText(keep);
    if (sel < 0) sel = combo->findText(ToQ(lastUsed));
    if (sel < 0 && names.size() == 1) sel = 0;
    if (sel >= 0) combo->setCurrentIndex(sel);
    combo->setMaxVisibleItems(std::max(1, static_cast<int>(names.size())));
  };
  fill(comboUSB_, serials, settings_.GetString("USB", ""));
  fill(comboIP_, addresses, settings_.GetString("RemoteIP", ""));
  if (addresses.empty()) {
    comboIP_->addItem(QString::fromLatin1(kNoLabJack));
    comboIP_->setCurrentIndex(0);
  }
  comboIP_->setEnabled(!addresses.empty());
  if (labJack_.empty()) Log(std::string("FillLabJackLists ") + kNoLabJack);
}

void TFormConnectionSettings::FillDeviceLists() {
  FillCombo(comboUSB_, 2, settings_.GetString("USB", ""), "No Z+T devices found on USB");
  FillCombo(comboSerial_, 1, settings_.GetString("Serial", ""), "No serial ports found");
}

// ---- Colour, name, channels, options ------------------------------------------------------------

int32_t TFormConnectionSettings::GetColour() const {
  if (colorBox_->currentIndex() < 0) return 0;
  return colorBox_->currentData().toInt();
}

void TFormConnectionSettings::SetColour(int32_t colour) {
  int i = colorBox_->findData(colour);
  if (i < 0) {
    colorBox_->addItem(ColourIcon(colour), QStringLiteral("Custom"), colour);
    i = colorBox_->count() - 1;
  }
  colorBox_->setCurrentIndex(i);
}

std::string TFormConnectionSettings::GetFriendlyName() const { return FromQ(friendlyName_->text()); }

void TFormConnectionSettings::SetTransmitChannels(int32_t index) {
  if (index < 0 || index >= comboChannels_->count()) index = 0;
  comboChannels_->setCurrentIndex(index);
}

int32_t TFormConnectionSettings::GetTransmitChannels() const {
  return std::max(0, comboChannels_->currentIndex());
}

bool TFormConnectionSettings::ClearTransmitBuffer() const { return cbClearTransmitBuffer_->isChecked(); }
void TFormConnectionSettings::SetClearTransmitBuffer(bool on) { cbClearTransmitBuffer_->setChecked(on); }
bool TFormConnectionSettings::UseDefaultCalib() const { return cbUseDefaultCalib_->isChecked(); }
void TFormConnectionSettings::SetUseDefaultCalib(bool on) { cbUseDefaultCalib_->setChecked(on); }

// ---- Open string -------------------------------------------------------------------------------------

std::string TFormConnectionSettings::AddressPart() const {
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
      if (TryStrToInt(baud, v)) return port + ":" + Trimmed(baud);
      return port;
    }
    case ctNetwork: {
      if (id == stLabJackT4) {
        const std::string a = FromQ(comboIP_->currentText());
        if (a.empty() || a == kNoLabJack) return {};
        return "LabJack-T4: " + a;
      }
      std::string s = !hostName_.empty() ? "HOST:/" + hostName_ : hostAddress_;
      if (s.empty()) return {};
      // The data port belongs to counters; the sensor page hides it.
      const std::string port = FromQ(localDataPort_->text());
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
      return "ARCHIVE:" + t + " " + FromQ(archivePeriod_->text());
    }
    case ctDemoNone:
      if (rbNoConnection_->isChecked()) return "none";
      if (id == stTCW122B) return "DemoSensor";
      if (id == stLabJackT4) return "LabJack-T4: DemoSensor";
      return "DemoData";
    default:
      return {};
  }
}

std::string TFormConnectionSettings::GetOpenString() const {
  std::string s = AddressPart();
  if (!s.empty() && comboUserID_->currentIndex() > 0)
    s += " USERID=" + FromQ(comboUserID_->currentText());
  return s;
}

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
  CheckCAN();
  SetSessionType(sessionTypeId);
  SetColour(colour);
  SetConnectionType(connectionType);
  std::string s = openString;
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
      const int i = comboUSB_->findText(ToQ(s));
      comboUSB_->setCurrentIndex(i >= 0 ? i : (comboUSB_->count() > 0 ? 0 : -1));
      break;
    }
    case ctSerial: {
      std::string port = s;
      std::string baud = "115200";
      const size_t c = s.find(':');
      if (c != std::string::npos && c >= 1) {
        port = s.substr(0, c);
        baud = s.substr(c + 1);
      }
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
      if (StartsWith(s, "HOST:/")) s.erase(0, 6);
      std::string address = s;
      std::string port;
      const size_t c = s.find(':');
      if (c != std::string::npos) {
        address = s.substr(0, c);
        port = s.substr(c + 1);
      }
      if (id == stLabJackT4) {
        const int i = comboIP_->findText(ToQ(address));
        if (i >= 0) comboIP_->setCurrentIndex(i);
        break;
      }
      remoteIP_->setText(ToQ(address));
      localDataPort_->setText(ToQ(port));
      if (CheckRemoteIP(address))
        remoteIP_->setText(ToQ(!hostName_.empty() ? hostName_ : hostAddress_));
      remoteError_->setText(ToQ(addressError_));
      break;
    }
    case ctTCPServer:
      if (StartsWith(s, "TCP:")) s.erase(0, 4);
      remoteServer_->setText(ToQ(s));
      break;
    case ctFile: {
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
      if (s == "none")
        rbNoConnection_->setChecked(true);
      else
        rbDemo_->setChecked(true);
      break;
    default:
      break;
  }
}

// ---- Address checks --------------------------------------------------------------------------------

bool TFormConnectionSettings::CheckRemoteIP(const std::string& text) {
  hostName_.clear();
  hostAddress_.clear();
  addressError_.clear();
  if (text.empty()) return false;
  if (IsValidIPv4(text)) {
    hostAddress_ = text;
    return true;
  }
  if (HasLetterOrHyphen(text)) {
    std::string error;
    std::optional<std::vector<std::string>> found;
    if (services_.Resolve) found = services_.Resolve(text, error);
    if (!found) {
      addressError_ = error.empty() ? "Host not found" : error;
      return false;
    }
    if (found->empty()) {
      addressError_ = "Host not found";
      return false;
    }
    if (found->size() == 1) {
      hostName_ = text;
      hostAddress_ = found->front();
      return true;
    }
    const std::string chosen =
        services_.Chooser != nullptr ? services_.Chooser->ChooseAddress(text, *found) : "";
    if (!chosen.empty()) {
      hostAddress_ = chosen;
      return true;
    }
    addressError_ = "IP not selected";
    return false;
  }
  addressError_ = "invalid IP";
  return true;
}

void TFormConnectionSettings::RefuseInput(const std::string& what) {
  Log("refused " + what);
  if (services_.Beep) services_.Beep();
}

void TFormConnectionSettings::SetEditState(QLineEdit* edit, bool typing) {
  QPalette p = edit->palette();
  p.setColor(QPalette::Text, typing ? Qt::red : Qt::black);
  edit->setPalette(p);
}

bool TFormConnectionSettings::AcceptRemoteIP() {
  const bool ok = CheckRemoteIP(FromQ(remoteIP_->text()));
  remoteError_->setText(ToQ(addressError_));
  if (!ok) {
    RefuseInput("address " + FromQ(remoteIP_->text()));
    return false;
  }
  remoteIP_->setText(ToQ(!hostName_.empty() ? hostName_ : hostAddress_));
  settings_.SetString("RemoteIP", FromQ(remoteIP_->text()));
  SetEditState(remoteIP_, false);
  return true;
}

bool TFormConnectionSettings::AcceptDataPort() {
  const std::string t = FromQ(localDataPort_->text());
  if (!t.empty() && !IsPortText(t)) {
    RefuseInput("data port " + t);
    return false;
  }
  settings_.SetString("LocalDataPort", t);
  SetEditState(localDataPort_, false);
  return true;
}

bool TFormConnectionSettings::AcceptServer(bool store) {
  const std::string t = FromQ(remoteServer_->text());
  std::string address = t;
  std::string port;
  const size_t c = t.find(':');
  if (c != std::string::npos) {
    address = t.substr(0, c);
    port = t.substr(c + 1);
  }
  if (!IsValidIPv4(address) || (c != std::string::npos && !IsPortText(port))) {
    RefuseInput("server " + t);
    return false;
  }
  remoteServer_->setText(ToQ(port.empty() ? address : address + ":" + port));
  if (store) {
    serverAddress_ = address;
    serverPort_ = port;
    settings_.SetString("RemoteServerIP", address);
    settings_.SetString("RemoteServerPort", port);
  }
  SetEditState(remoteServer_, false);
  return true;
}

bool TFormConnectionSettings::eventFilter(QObject* watched, QEvent* event) {
  auto* edit = qobject_cast<QLineEdit*>(watched);
  if (edit == nullptr || (edit != remoteIP_ && edit != localDataPort_ && edit != remoteServer_))
    return QDialog::eventFilter(watched, event);
  bool handled = false;
  Guarded("TFormConnectionSettings.eventFilter", [&] {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Escape) {
        if (edit == remoteIP_)
          edit->setText(ToQ(settings_.GetString("RemoteIP", "")));
        else if (edit == localDataPort_)
          edit->setText(ToQ(settings_.GetString("LocalDataPort", "")));
        else
          edit->setText(ToQ(serverPort_.empty() ? serverAddress_ : serverAddress_ + ":" + serverPort_));
        SetEditState(edit, false);
        handled = true;
        return;
      }
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        if (edit == remoteIP_) AcceptRemoteIP();
        else if (edit == localDataPort_) AcceptDataPort();
        else AcceptServer(false);
        handled = true;
        return;
      }
      const QString text = key->text();
      if (text.size() != 1 || key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return;
      const QChar ch = text.at(0);
      if (ch.unicode() < 0x20 || ch.unicode() == 0x7F) return;  // backspace and other controls
      const bool digit = ch >= '0' && ch <= '9';
      const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
      bool ok = false;
      if (edit == remoteIP_) ok = digit || letter || ch == '-' || ch == '.' || ch == ',';
      else if (edit == localDataPort_) ok = digit;
      else ok = digit || ch == '.' || ch == ':' || ch == ',';
      if (!ok) {
        RefuseInput(std::string("key ") + FromQ(text));
        handled = true;
        return;
      }
      if (ch == ',') {
        edit->insert(QStringLiteral("."));
        SetEditState(edit, true);
        handled = true;
      }
    } else if (event->type() == QEvent::FocusOut) {
      const auto reason = static_cast<QFocusEvent*>(event)->reason();
      if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) return;
      bool ok = true;
      if (edit == remoteIP_) ok = AcceptRemoteIP();
      else if (edit == localDataPort_) ok = AcceptDataPort();
      else ok = AcceptServer(true);
      if (!ok) QTimer::singleShot(0, edit, [edit] { edit->setFocus(); });
    }
  });
  return handled || QDialog::eventFilter(watched, event);
}

// ---- Ok -----------------------------------------------------------------------------------------------

bool TFormConnectionSettings::CheckShownFields() {
  switch (connectionType_) {
    case ctSerial: {
      const std::string baud = Trimmed(FromQ(baudRate_->text()));
      int32_t v = 0;
      if (!baud.empty() && (!TryStrToInt(baud, v) || v <= 0)) {
        RefuseField(this, baudRate_, "Baud rate", baud, "Enter the baud rate as a whole number, e.g. 115200.");
        return false;
      }
      return true;
    }
    case ctNetwork: {
      if (GetSessionType() == stLabJackT4) return true;
      // The address shown is the address taken, also when it was filled in
      // from an earlier use and not typed again.
      const std::string shown = Trimmed(FromQ(remoteIP_->text()));
      if (!shown.empty() && shown != (!hostName_.empty() ? hostName_ : hostAddress_)) {
        const bool ok = CheckRemoteIP(shown) && !hostAddress_.empty();
        remoteError_->setText(ToQ(addressError_));
        if (!ok) {
          const std::string why = addressError_.empty() ? std::string() : " (" + addressError_ + ")";
          RefuseField(this, remoteIP_, "Device IP", shown,
                      "Enter an IPv4 address such as 192.168.1.10 or a host name" + why + ".");
          return false;
        }
        remoteIP_->setText(ToQ(!hostName_.empty() ? hostName_ : hostAddress_));
        settings_.SetString("RemoteIP", FromQ(remoteIP_->text()));
        SetEditState(remoteIP_, false);
      }
      const std::string port = Trimmed(FromQ(localDataPort_->text()));
      if (GetSessionType() != stTCW122B && !port.empty() && !IsPortText(port)) {
        RefuseField(this, localDataPort_, "Receive Data TCP Port", port,
                    "Enter a port number from 0 to 65535, or leave it empty.");
        return false;
      }
      return true;
    }
    case ctTCPServer:
    case ctArchive: {
      const std::string t = Trimmed(FromQ(remoteServer_->text()));
      if (t.empty()) return true;
      const size_t c = t.find(':');
      const std::string address = t.substr(0, c);
      if (!IsValidIPv4(address) || (c != std::string::npos && !IsPortText(t.substr(c + 1)))) {
        RefuseField(this, remoteServer_, "Server IP and Port", t,
                    "Enter an IPv4 address, optionally followed by \":\" and a port number, e.g. "
                    "192.168.1.10:5000.");
        return false;
      }
      return true;
    }
    default:
      return true;
  }
}

bool TFormConnectionSettings::OkClick() {
  if (!CheckShownFields()) {
    Log("OkBtnClick refused a field");
    return false;
  }
  const std::string s = GetOpenString();
  if (s.empty()) {
    const std::string reason = DescribeConnection();
    Log("OkBtnClick no open string: " + reason);
    ErrorBox(reason, kCaption);
    return false;
  }
  settings_.SetString("USB", FromQ(comboUSB_->currentText()));
  settings_.SetString("Serial", FromQ(comboSerial_->currentText()));
  settings_.SetInteger("UserID", comboUserID_->currentIndex());
  settings_.SetInteger("PortColor", GetColour());
  settings_.SetString("LocalFilename", FromQ(localFilename_->text()));
  settings_.SetBool("FileLoop", cbLoop_->isChecked());
  settings_.SetBool("FileWait", cbWait_->isChecked());
  settings_.SetInteger("CANNode", cbNode_->currentIndex());
  settings_.SetInteger("CANChannel", cbChannel_->currentIndex());
  settings_.SetString("FriendlyName", GetFriendlyName());
  accept();
  return true;
}

}  // namespace qmx
