/*
 * Lets the user choose a device type, a connection kind and its address, and ends with an open
 * string for the source. Device listing, LabJack listing and host name look-up run as background
 * jobs; one timer collects their answers, so the widgets are changed on the window's thread only.
 * A change of device type decides which kinds are offered, and a change of kind decides which page
 * and inputs are live. Typed addresses are checked when a field is left or Enter is pressed, and
 * the fields of the chosen kind once more at Ok. An Ok that meets an unfinished look-up waits and
 * is repeated when the answer arrives.
 */
#include "dialogs/connection_settings.h"
#include "dialogs/connection_settings_parts.h"

#include <fmt/format.h>

#include <QApplication>
#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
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

using namespace connection_dialog;

namespace {

constexpr const char* kCaption = "QMX Connection Settings";
constexpr const char* kSearching = "Searching for devices...";
// One timer with this period serves all three jobs, so a finished job is noticed about 50 ms later
// at most while the event loop runs.
constexpr int kListingPollMs = 50;

// Pages of the connection kinds.
enum TPage : int { pgUSB = 0, pgSerial, pgNetwork, pgServer, pgFile, pgCAN, pgNone };

// Tells a host name from a mistyped number: "qmb-7" is worth a look-up, "10.0.0" is not. Only
// ASCII letters count.
bool HasLetterOrHyphen(std::string_view s) {
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-') return true;
  return false;
}

}  // namespace

void TRefillCombo::showPopup() {
  // The hook runs before the list opens, so entries it adds are already in the popup.
  if (OnDropDown) Guarded("TRefillCombo.showPopup", [&] { OnDropDown(); });
  QComboBox::showPopup();
}

namespace {

struct TListingCount {
  std::mutex Lock;
  std::condition_variable Ended;
  int32_t Running = 0;
};

// Never freed: a worker left running at the process's end still counts.
TListingCount& ListingCount() {
  static auto* count = new TListingCount;
  return *count;
}

}  // namespace

// Each Enter needs exactly one Leave, also when the work fails, or WaitEnded would wait for its
// full bound.
void TListingWorkers::Enter() {
  TListingCount& c = ListingCount();
  std::lock_guard lock(c.Lock);
  ++c.Running;
}

void TListingWorkers::Leave() {
  TListingCount& c = ListingCount();
  std::lock_guard lock(c.Lock);
  // Waiters are woken only by the last worker to leave; earlier ones could not satisfy their
  // condition.
  if (--c.Running == 0) c.Ended.notify_all();
}

int32_t TListingWorkers::Running() {
  TListingCount& c = ListingCount();
  std::lock_guard lock(c.Lock);
  return c.Running;
}

// Returns true at once when no worker runs and false when the bound passes first. The condition is
// tested again after every wake-up, so a spurious one does not end the wait.
bool TListingWorkers::WaitEnded(std::chrono::milliseconds bound) {
  TListingCount& c = ListingCount();
  std::unique_lock lock(c.Lock);
  return c.Ended.wait_for(lock, bound, [&] { return c.Running == 0; });
}

// Binds the dialog to the real system. The chooser is only borrowed and has to outlive the dialog.
// Whether the LabJack library is loaded is asked once here for the list of device types, and again
// inside each listing.
TConnectionDialogServices SystemConnectionServices(THostAddressChooser* chooser) {
  TConnectionDialogServices s;
  s.ListDevices = [] {
    TDeviceNames names;
    try {
      TLocalDeviceNames listed = Multi_ListLocalDevices();
      names.Serial = std::move(listed.Serial);
      names.Usb = std::move(listed.Usb);
      names.Failed = listed.Failed;
      names.Error = std::move(listed.Error);
    } catch (const std::exception& e) {
      // An exception counts as a failure of both listings and travels as text, so the dialog gets
      // an ordinary answer to show.
      names.Failed = kEnumSerial | kEnumUsb;
      names.Error = e.what();
    }
    // No CAN adapters are listed; asking for them fails when the listing does.
    if (names.Failed != 0) names.Failed |= 4;
    return names;
  };
  s.Resolve = [](const std::string& host, std::string& error) {
    return ResolveHostAddresses(host, error);
  };
  s.Chooser = chooser;
  s.Beep = [] { QApplication::beep(); };
  s.LabJackLoaded = LJMLibrary()->Loaded();
  s.ListLabJack = [](std::vector<TLJMFoundDevice>& found, std::string& error) {
    // The shared pointer keeps the library object alive for the whole listing.
    std::shared_ptr<TLJMLibrary> library = LJMLibrary();
    if (!library->Loaded()) {
      error = kLJMNotLoadedText;
      // Any code other than 0 is an error to ApplyLabJack, so -1 needs only to differ from 0; the
      // text tells the reason.
      return int32_t(-1);
    }
    try {
      const int32_t code = library->ListAll(kLJMDeviceT4, kLJMConnectionAny, found);
      if (code != 0) error = library->ErrorToString(code);
      return code;
    } catch (const std::exception& e) {
      error = e.what();
      return int32_t(-1);
    }
  };
  // UpdateComboSession offers a type when the bit 1 << Id is set, so 7 offers the ids 0, 1 and 2.
  s.SessionTypeMask = 7;
  return s;
}

// ---- Construction --------------------------------------------------------------------------

TFormConnectionSettings::TFormConnectionSettings(TAppSettings& settings,
                                                 TConnectionDialogServices services,
                                                 QWidget* parent)
    : QDialog(parent), settings_(settings), services_(std::move(services)) {
  setWindowTitle(QString::fromLatin1(kCaption));
  listingPoll_ = new QTimer(this);
  listingPoll_->setInterval(kListingPollMs);
  connect(listingPoll_, &QTimer::timeout, this,
          [this] { Guarded("TFormConnectionSettings.PollListings", [&] { PollListings(); }); });
  // Has to be filled before UpdateComboSession runs below, which takes names and ids from it.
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

  // Stored indexes are clamped because the settings may hold a number for which the list has no
  // entry.
  comboUserID_->setCurrentIndex(std::clamp(settings_.GetIntegerInRange("UserID", 0), 0, 4));
  SetColour(settings_.GetIntegerInRange("PortColor", 0));
  const std::string remote = settings_.GetString("RemoteIP", "");
  remoteIP_->setText(ToQ(remote));
  // A stored host name starts a look-up and gives false here, so the stored text stays in the
  // field until LookupDone replaces or confirms it. An IPv4 address is taken at once.
  if (CheckRemoteIP(remote))
    remoteIP_->setText(ToQ(!hostName_.empty() ? hostName_ : hostAddress_));
  ShowAddressNote();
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
  // The listing started below answers later through the timer; the last used names are kept here
  // until ApplyDevices can select them in the filled lists.
  usbChoice_ = {settings_.GetString("USB", ""), false};
  serialChoice_ = {settings_.GetString("Serial", ""), false};
  RefreshDevices();
}

TFormConnectionSettings::~TFormConnectionSettings() = default;

// ---- Device type ------------------------------------------------------------------------------

void TFormConnectionSettings::UpdateComboSession(int32_t mask) {
  if (!services_.LabJackLoaded && (mask & 4) != 0) {
    // Without the library the LabJack bit is dropped: a mask of 7 becomes 3 and the first two bits
    // decide alone.
    mask &= ~4;
    Log("UpdateComboSession LabJack library not loaded");
  }
  comboSession_->clear();
  // The id is stored as the entry's data, and GetSessionType reads it back; positions in the list
  // shift with the mask and must not be taken for ids.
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
  // A QMB2 device is set up as a counter, so the counter entry is the one to look for.
  if (id == stQMB2) id = stCounter;
  const int found = comboSession_->findData(id);
  if (found >= 0) {
    comboSession_->setCurrentIndex(found);
  } else {
    if (comboSession_->count() > 0) comboSession_->setCurrentIndex(0);
    Log(fmt::format("SetSessionType id={} not offered, selected id={}", asked, GetSessionType()));
  }
  // The type really selected is read back, since an id that is not offered has fallen back to the
  // first entry. Everything below has to follow sel, not id.
  const int32_t sel = GetSessionType();
  refreshBtn_->setVisible(sel == stLabJackT4);
  userIdGroup_->setVisible(sel == stCounter);
  cbClearTransmitBuffer_->setVisible(sel == stCounter);
  cbUseDefaultCalib_->setVisible(sel == stCounter);
  CheckCAN();
  // Switches six kinds on or off in one pass, so a kind left out of the list is disabled even if
  // the previous type allowed it. CAN is missing here because CheckCAN sets its button.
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
      // The combo is shared with the LabJack serial numbers, so the wanted name comes from the
      // settings again and not from the text shown.
      usbChoice_ = {settings_.GetString("USB", ""), false};
      if (devices_)
        FillCombo(comboUSB_, devices_->Usb, usbChoice_, "No Z+T devices found on USB");
      else
        comboUSB_->clear();  // may hold the LabJack devices
      RefreshDevices();
      break;
    case stTCW122B:
      SetColour(clBlue);
      enable({ctNetwork, ctDemoNone});
      // The kind used so far may not exist for this type, so the dialog goes to the network page;
      // this also stores the new kind in the settings.
      SetConnectionType(ctNetwork);
      remoteIP_->show();
      remoteIPLabel_->show();
      localDataPort_->hide();
      localDataPortLabel_->hide();
      dataPortNote_->clear();
      comboIP_->hide();
      break;
    case stLabJackT4:
      enable({ctUSB, ctNetwork});
      SetConnectionType(ctNetwork);
      remoteIP_->hide();
      localDataPort_->hide();
      localDataPortLabel_->hide();
      dataPortNote_->clear();
      comboIP_->show();
      // The lists known (none yet: the counters' USB list goes) and, the
      // first time, a listing.
      FillLabJackLists();
      // labJackKnown_ is set by the first answer, a failed one included, so switching back and
      // forth does not start a new listing each time.
      if (!labJackKnown_) EnumerateLabJack();
      break;
    default:
      break;
  }
  UpdateListStatus();
}

// ---- Connection type --------------------------------------------------------------------------

QRadioButton* TFormConnectionSettings::ConnectionRadio(int32_t type) const {
  if (type < 0 || type > 8) return nullptr;
  return radios_[type];
}

void TFormConnectionSettings::StoreConnectionType() {
  settings_.SetInteger("ConnectionType", connectionType_);
}

// Takes a kind from settings or a stored source and corrects it to one the device type can use.
// The steps build on each other: 12 becomes USB for a counter and network for other types, and
// negative numbers and Bluetooth become USB. For a LabJack the demo kind then becomes network.
void TFormConnectionSettings::SetConnectionType(int32_t type) {
  const int32_t id = GetSessionType();
  if (type > 8) type = id == stCounter ? ctUSB : ctNetwork;
  if (type < 0 || type == ctBlueTooth) type = ctUSB;
  if (id == stLabJackT4 && type == ctDemoNone) type = ctNetwork;
  if (id == stQMB2 && type != ctUSB && type != ctNetwork) type = ctNetwork;
  connectionType_ = static_cast<TConnectionType>(type);
  StoreConnectionType();
  // The archive has no visible button of its own, so the TCP server button stands for it while
  // connectionType_ stays ctArchive.
  const int32_t radio = type == ctArchive ? ctTCPServer : type;
  if (radios_[radio] != nullptr) radios_[radio]->setChecked(true);
  ShowPage(type);
}

// The way of a user's click. It makes no corrections, as SetSessionType has disabled the buttons
// that do not fit, and it adds the presets that a programmed change must not apply.
void TFormConnectionSettings::ConnectionTypeClick(int32_t type) {
  connectionType_ = static_cast<TConnectionType>(type);
  StoreConnectionType();
  if (type == ctFile) cbClearTransmitBuffer_->setChecked(false);
  ShowPage(type);
  if (type == ctDemoNone && rbDemo_->isChecked()) ApplyDemoPresets();
}

// Leaves only the inputs of the chosen kind enabled and brings its page to the front. Callers set
// connectionType_ first, because CheckCAN reads that member and not the argument.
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
  // The page number is an index into the stack, so the order of TPage has to match the order in
  // which the pages were added.
  pages_->setCurrentIndex(page);
  UpdateListStatus();
}

void TFormConnectionSettings::ApplyDemoPresets() {
  friendlyName_->setText(GetSessionType() == stCounter ? QStringLiteral("Demo QMB")
                                                        : QStringLiteral("Demo Sensor"));
  // A later source keeps the default colour of its session index, so that two
  // demo sources can be told apart.
  const int32_t shown = GetColour();
  // The search starts at the second entry, so the first session's default colour is replaced by
  // red like any colour outside the table.
  const bool laterDefault = std::find(std::begin(kDefaultSessionColours) + 1, std::end(kDefaultSessionColours),
                                      shown) != std::end(kDefaultSessionColours);
  if (!laterDefault) SetColour(clRed);
  cbClearTransmitBuffer_->setChecked(false);
}

// Returns 0 while no listing has answered, 1 when it failed, 2 when no adapter was found and 3
// when there is one. The heading tells the same to the user. Only 3 together with the CAN kind
// enables node and channel.
int32_t TFormConnectionSettings::CheckCAN() {
  radios_[ctCAN]->setEnabled(GetSessionType() == stCounter);
  int32_t result = 0;
  if (!devices_) {
    canHeading_->setText(QString::fromLatin1(kSearching));
  } else if ((devices_->Failed & 4) != 0) {
    const std::string& error = devices_->Error;
    canHeading_->setText(ToQ(error));
    Log("CheckCAN " + error);
    result = 1;
  } else if (!Trimmed(devices_->Can).empty()) {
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

void TFormConnectionSettings::FillCombo(QComboBox* combo, const std::string& list,
                                        const TListChoice& choice, const std::string& noneText) {
  // Splits the comma list, drops blank parts and picks an entry: the wanted name, else the first
  // if the choice allows it, else a single entry when no name was wanted. "COM3, ,COM7" with the
  // name COM7 gives two entries and selects index 1. If no rule applies, the combo keeps the
  // selection it has after filling.
  combo->clear();
  std::vector<std::string> names;
  for (const std::string& part : SplitString(list, ",")) {
    const std::string name = Trimmed(part);
    if (!name.empty()) names.push_back(name);
  }
  for (const std::string& n : names) combo->addItem(ToQ(n));
  int sel = choice.Name.empty() ? -1 : combo->findText(ToQ(choice.Name));
  if (sel < 0 && choice.FirstOtherwise && !names.empty()) sel = 0;
  if (sel < 0 && choice.Name.empty() && names.size() == 1) sel = 0;
  if (sel >= 0) combo->setCurrentIndex(sel);
  combo->setMaxVisibleItems(std::max(1, static_cast<int>(names.size())));
  if (names.empty()) Log("fillCombo " + noneText);
}

void TFormConnectionSettings::ShowWhileSearching(QComboBox* combo, const std::string& name) {
  // Shows the name of a device before the listing has answered. A name already in the list is left
  // alone; otherwise it becomes the only entry until FillCombo rebuilds the list.
  if (name.empty() || combo->findText(ToQ(name)) >= 0) return;
  combo->clear();
  combo->addItem(ToQ(name));
  combo->setCurrentIndex(0);
  combo->setEnabled(true);
}

void TFormConnectionSettings::RefreshDevices() {
  if (!services_.ListDevices) return;
  // Only one listing runs at a time. A second request is dropped, as the answer of the running one
  // will fill the lists anyway and its timer is already on.
  if (!deviceJob_.Start(services_.ListDevices)) {
    Log(deviceJob_.Running() ? "RefreshDevices: a listing runs already" : "RefreshDevices: no thread for the listing");
    return;
  }
  Log("RefreshDevices: listing started");
  StartPoll();
}

void TFormConnectionSettings::EnumerateLabJack() {
  if (!services_.LabJackLoaded || !services_.ListLabJack) {
    labJack_.clear();
    labJackError_.clear();
    FillLabJackLists();
    return;
  }
  // The worker gets a copy of the function and not the dialog, so it touches no member while the
  // window goes on.
  const auto list = services_.ListLabJack;
  if (!labJackJob_.Start([list] {
        TLabJackListing l;
        l.Code = list(l.Found, l.Error);
        return l;
      })) {
    Log(labJackJob_.Running() ? "EnumerateLabJack: a listing runs already" : "EnumerateLabJack: no thread for the listing");
    return;
  }
  StartPoll();
}

void TFormConnectionSettings::StartPoll() {
  // The timer may already run for another job; it is left running so that its current interval is
  // not restarted.
  if (!listingPoll_->isActive()) listingPoll_->start();
  UpdateListStatus();
}

// All answers are moved into locals before any is used, because applying one may open a box whose
// event loop lets this timer tick again. The look-up comes last, since it can carry on into
// OkClick and close the dialog.
void TFormConnectionSettings::PollListings() {
  std::optional<TDeviceNames> devices = deviceJob_.Take();
  std::optional<TLabJackListing> labJack = labJackJob_.Take();
  std::optional<TAddressLookup> lookup = lookupJob_.Take();
  // The timer stops before the answers are applied: a job started while applying them switches it
  // on again, and a stop after that would leave the new job's answer uncollected.
  if (!Searching() && !lookupJob_.Running()) listingPoll_->stop();
  if (labJack) ApplyLabJack(std::move(*labJack));
  if (devices) ApplyDevices(*devices);
  UpdateListStatus();
  if (lookup) {
    // A dropped look-up's answer is never taken: this one is the running one's.
    lookup_.Done = true;
    lookup_.Found = std::move(lookup->Found);
    lookup_.Error = std::move(lookup->Error);
    LookupDone();
  }
}

void TFormConnectionSettings::ApplyDevices(const TDeviceNames& names) {
  // A failed listing is kept as well, which ends the "Searching" state and lets CheckCAN show the
  // error.
  devices_ = names;
  FillDeviceLists();
  CheckCAN();
  UpdateListStatus();
  // The lists are already renewed at this point, because the box holds this function until it is
  // closed. Bits 1 and 2 are tested here; bit 4 alone would show in the CAN heading only.
  if ((names.Failed & 3) != 0) {
    const std::string text = "Enumerate Devices failed: " + names.Error;
    Log("fillCombo " + text);
    // A box only for the user who waits for the list.
    if (isVisible()) ErrorBox(text, kCaption);
  }
}

void TFormConnectionSettings::ApplyLabJack(TLabJackListing listing) {
  labJack_.clear();
  labJackError_.clear();
  if (listing.Code != 0) {
    labJackError_ = "Enumerating LabJack devices failed: " + listing.Error;
    Log("EnumerateLabJack " + labJackError_);
  } else {
    labJack_ = std::move(listing.Found);
  }
  labJackKnown_ = true;
  // With another type selected the USB combo holds that type's devices, so the result only waits
  // in labJack_ until SetSessionType asks for it.
  if (GetSessionType() == stLabJackT4) FillLabJackLists();
}

// Derives the line from the visible page, the device type and the running jobs, so it can be
// called after any change. "Searching" goes before "none found", since an empty list means nothing
// while its job runs. In all other cases the line is emptied.
void TFormConnectionSettings::UpdateListStatus() {
  const int page = pages_->currentIndex();
  const bool labJack = GetSessionType() == stLabJackT4;
  // The CAN page tells it in its heading.
  const bool searching = ((page == pgUSB || page == pgSerial) && !labJack && deviceJob_.Running()) ||
                         ((page == pgUSB || page == pgNetwork) && labJack && labJackJob_.Running());
  QString text;
  if (searching)
    text = QString::fromLatin1(kSearching);
  else if (page == pgUSB && !labJack && devices_ && comboUSB_->count() == 0)
    text = QStringLiteral("No Z+T devices found on USB");
  else if (page == pgSerial && devices_ && comboSerial_->count() == 0)
    text = QStringLiteral("No serial ports found");
  listStatus_->setText(text);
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
  // Keeps the user's choice over a refill: first the text shown before, then the last used value,
  // then a single entry. The shown text has to be read before clear() removes it.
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
  // The notice stands in the list as an entry, and the combo is disabled below so that it cannot
  // be picked like an address.
  if (addresses.empty()) {
    comboIP_->addItem(QString::fromLatin1(kNoLabJack));
    comboIP_->setCurrentIndex(0);
  }
  comboIP_->setEnabled(!addresses.empty());
  if (labJack_.empty()) Log(std::string("FillLabJackLists ") + kNoLabJack);
}

void TFormConnectionSettings::FillDeviceLists() {
  if (!devices_) return;
  // In LabJack mode the USB combo belongs to the serial numbers from FillLabJackLists; the serial
  // ports do not depend on the type.
  if (GetSessionType() != stLabJackT4)
    FillCombo(comboUSB_, devices_->Usb, usbChoice_, "No Z+T devices found on USB");
  FillCombo(comboSerial_, devices_->Serial, serialChoice_, "No serial ports found");
}

// ---- Address checks --------------------------------------------------------------------------------

bool TFormConnectionSettings::CheckRemoteIP(const std::string& text) {
  // The result is left in three members: the address, the host name if it may be kept, and the
  // error text. They are cleared first so that nothing of an earlier text survives. False with an
  // empty error means an empty text or a look-up still running; ShowAddressNote tells the two
  // apart through LookingUp.
  hostName_.clear();
  hostAddress_.clear();
  addressError_.clear();
  if (text.empty()) return false;
  if (IsValidIPv4(text)) {
    hostAddress_ = text;
    return true;
  }
  if (HasLetterOrHyphen(text)) {
    // The last look-up is kept with its text, so asking again for the same name uses the answer
    // instead of the network. For "qmb-7" the first call starts the job and returns false; the
    // call from LookupDone finds Done set and goes on.
    if (lookup_.Text != text) StartLookup(text);
    if (!lookup_.Done) return false;
    const std::optional<std::vector<std::string>>& found = lookup_.Found;
    if (!found) {
      addressError_ = lookup_.Error.empty() ? "Host not found" : lookup_.Error;
      return false;
    }
    if (found->empty()) {
      addressError_ = "Host not found";
      return false;
    }
    // With a single address the name is kept beside it, and the field goes on showing the name.
    if (found->size() == 1) {
      hostName_ = text;
      hostAddress_ = found->front();
      return true;
    }
    // With several addresses the user decides, and only the chosen address is kept. The field then
    // shows that address instead of the name, so a later check passes as IPv4 and does not ask
    // again. Without a chooser nothing counts as chosen.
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

void TFormConnectionSettings::StartLookup(const std::string& text) {
  // The answer of an earlier text must not arrive as that of the new one, so the old job is
  // dropped before lookup_ is reset.
  lookupJob_.Forget();
  lookup_ = TAddressLookup{};
  lookup_.Text = text;
  if (!services_.Resolve) {
    // Without a resolver the look-up counts as finished with nothing found, which CheckRemoteIP
    // reports as "Host not found".
    lookup_.Done = true;
    return;
  }
  Log("StartLookup " + text);
  // The resolver may take long (a name server that does not answer): the
  // window goes on meanwhile.
  lookupJob_.Start([resolve = services_.Resolve, text] {
    TAddressLookup answer;
    answer.Text = text;
    answer.Found = resolve(text, answer.Error);
    answer.Done = true;
    return answer;
  });
  StartPoll();
}

void TFormConnectionSettings::LookupDone() {
  Log("LookupDone " + lookup_.Text + (lookup_.Found ? "" : " not found " + lookup_.Error));
  const std::string shown = FromQ(remoteIP_->text());
  // The answer stays in lookup_, so it is still used if the user types the same name again.
  if (shown != lookup_.Text) return;  // the address changed meanwhile
  if (!isVisible()) {
    // Filled in from a stored source or the last use: shown as taken; a
    // name with several addresses is asked when the address is left or at Ok.
    if (lookup_.Found && lookup_.Found->size() > 1) {
      ShowAddressNote();
      return;
    }
    if (CheckRemoteIP(shown)) remoteIP_->setText(ToQ(!hostName_.empty() ? hostName_ : hostAddress_));
    ShowAddressNote();
    return;
  }
  // The flag is cleared before anything else runs, because AcceptRemoteIP can open the chooser and
  // OkClick may set the flag anew.
  const bool waiting = okWaiting_;
  okWaiting_ = false;
  AcceptRemoteIP();
  // Ok is repeated even when the address was refused just now: CheckShownFields then explains the
  // refusal in a box, as for any other Ok.
  if (waiting) OkClick();
}

void TFormConnectionSettings::ShowAddressNote() {
  // The running look-up is asked first because addressError_ is still empty then and would only
  // clear the note.
  if (LookingUp())
    remoteError_->setText(QStringLiteral("Looking up \"%1\"...").arg(ToQ(lookup_.Text)));
  else
    remoteError_->setText(ToQ(addressError_));
}

// The quiet refusal for keys and for leaving a field: a log line and a beep, no box. The note
// under the field is set by the caller.
void TFormConnectionSettings::RefuseInput(const std::string& what) {
  Log("refused " + what);
  if (services_.Beep) services_.Beep();
}

QLabel* TFormConnectionSettings::NoteOf(QLineEdit* edit) const {
  if (edit == remoteIP_) return remoteError_;
  if (edit == localDataPort_) return dataPortNote_;
  return serverNote_;
}

void TFormConnectionSettings::NoteLeftOut(QLineEdit* edit, QChar key) {
  const char* takes = edit == remoteIP_        ? "Device IP takes digits, letters, \"-\" and \".\""
                      : edit == localDataPort_ ? "Receive Data TCP Port takes digits only"
                                               : "Server IP and Port takes digits, \".\" and \":\"";
  NoteOf(edit)->setText(QStringLiteral("%1: \"%2\" left out").arg(QString::fromUtf8(takes), QString(key)));
}

// Red marks text that has not been taken yet; the Accept functions and Escape set it back to
// black.
void TFormConnectionSettings::SetEditState(QLineEdit* edit, bool typing) {
  QPalette p = edit->palette();
  p.setColor(QPalette::Text, typing ? Qt::red : Qt::black);
  edit->setPalette(p);
}

// Takes the address when the field is left or Enter is pressed. False can also mean that a look-up
// is under way; then there is no beep, and LookupDone calls this function again with the answer
// ready.
bool TFormConnectionSettings::AcceptRemoteIP() {
  const std::string text = FromQ(remoteIP_->text());
  const bool ok = CheckRemoteIP(text);
  ShowAddressNote();
  if (LookingUp()) return false;  // taken when the answer is in
  if (!ok) {
    if (text.empty()) remoteError_->setText(QStringLiteral("Network address missing"));
    RefuseInput("address " + text);
    return false;
  }
  remoteIP_->setText(ToQ(!hostName_.empty() ? hostName_ : hostAddress_));
  settings_.SetString("RemoteIP", FromQ(remoteIP_->text()));
  SetEditState(remoteIP_, false);
  return true;
}

bool TFormConnectionSettings::AcceptDataPort() {
  const std::string t = FromQ(localDataPort_->text());
  // An empty port is allowed and stored as empty.
  if (!t.empty() && !IsPortText(t)) {
    dataPortNote_->setText(QStringLiteral("Receive Data TCP Port takes a port number from 0 to 65535"));
    RefuseInput("data port " + t);
    return false;
  }
  settings_.SetString("LocalDataPort", t);
  SetEditState(localDataPort_, false);
  dataPortNote_->clear();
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
    serverNote_->setText(QStringLiteral(
        "Server IP and Port takes an IPv4 address, optionally followed by \":\" and a port number"));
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
  serverNote_->clear();
  return true;
}

// Watches the three address edits. A handled key goes no further, so Enter takes the field without
// reaching the dialog and pressing its default button, and a refused character never gets into the
// text. Every other path ends in the base class.
bool TFormConnectionSettings::eventFilter(QObject* watched, QEvent* event) {
  auto* edit = qobject_cast<QLineEdit*>(watched);
  if (edit == nullptr || (edit != remoteIP_ && edit != localDataPort_ && edit != remoteServer_))
    return QDialog::eventFilter(watched, event);
  bool handled = false;
  Guarded("TFormConnectionSettings.eventFilter", [&] {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Escape) {
        // The stored text comes back, and Escape goes on to the dialog: it
        // closes as with Cancel, whatever the field held.
        if (edit == remoteIP_)
          edit->setText(ToQ(settings_.GetString("RemoteIP", "")));
        else if (edit == localDataPort_)
          edit->setText(ToQ(settings_.GetString("LocalDataPort", "")));
        else
          edit->setText(ToQ(serverPort_.empty() ? serverAddress_ : serverAddress_ + ":" + serverPort_));
        SetEditState(edit, false);
        NoteOf(edit)->clear();
        okWaiting_ = false;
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
      // Cursor keys and shortcuts pass unchecked, so pasted text can hold any character; it is
      // judged as a whole when the field is accepted.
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
        NoteLeftOut(edit, ch);
        handled = true;
        return;
      }
      // A comma is entered as a dot, so 192,168,1,10 arrives as 192.168.1.10. The key itself
      // counts as handled, or the comma would follow the dot.
      if (ch == ',') {
        edit->insert(QStringLiteral("."));
        SetEditState(edit, true);
        handled = true;
      }
    } else if (event->type() == QEvent::FocusOut) {
      const auto reason = static_cast<QFocusEvent*>(event)->reason();
      // Switching to another window or opening a context menu is not leaving the field, so a half
      // typed address is not refused then.
      if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) return;
      // Leaving by Cancel or while the dialog closes checks nothing.
      if (ending_ || !isVisible() || QApplication::focusWidget() == cancelBtn_) return;
      // The focus goes where the user sent it: a refused text is told under
      // the field, and Ok refuses it again.
      if (edit == remoteIP_) AcceptRemoteIP();
      else if (edit == localDataPort_) AcceptDataPort();
      else AcceptServer(true);
    }
  });
  return handled || QDialog::eventFilter(watched, event);
}

// ---- Ok -----------------------------------------------------------------------------------------------

bool TFormConnectionSettings::CheckShownFields() {
  // Only the fields of the chosen kind are checked, so a bad text on another page does not block
  // Ok. Empty addresses pass here; OkClick reports them when no open string can be made.
  switch (connectionType_) {
    case ctSerial: {
      const std::string baud = Trimmed(FromQ(baudRate_->text()));
      int32_t v = 0;
      // An empty baud rate is allowed; "0", "-9600" and "fast" are refused.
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
        // The address is tested as well because CheckRemoteIP also returns true for a text like
        // "10.0.0", which leaves hostAddress_ empty.
        const bool ok = CheckRemoteIP(shown) && !hostAddress_.empty();
        ShowAddressNote();
        if (LookingUp()) {
          // Ok goes on when the answer is in; Cancel and Escape still close.
          okWaiting_ = true;
          return false;
        }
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
      // The TCW122B page hides the data port, so a leftover text there must not refuse Ok with a
      // message about an invisible field.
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
      // Without a colon c is npos and substr gives the whole text, so both forms share this line.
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

// Nothing below the two checks runs until an open string exists, so a refused Ok stores none of
// these values. Connection kind, device address, data port and server are not in the list because
// they are stored earlier, when they are chosen or accepted, and so remain after Cancel.
bool TFormConnectionSettings::OkClick() {
  if (!CheckShownFields()) {
    Log(okWaiting_ ? "OkBtnClick waits for the address look-up" : "OkBtnClick refused a field");
    return false;
  }
  const std::string s = GetOpenString();
  if (s.empty()) {
    const std::string reason = DescribeConnection();
    Log("OkBtnClick no open string: " + reason);
    // The field to fill in keeps the focus, the box beside it.
    if (QWidget* field = AddressField(); field != nullptr && field->isEnabled()) field->setFocus(Qt::OtherFocusReason);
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

// The input that holds the address of the current kind, or null for kinds where no address field
// can take the focus.
QWidget* TFormConnectionSettings::AddressField() const {
  switch (connectionType_) {
    case ctNetwork: return GetSessionType() == stLabJackT4 ? static_cast<QWidget*>(comboIP_) : remoteIP_;
    case ctTCPServer:
    case ctArchive: return remoteServer_;
    case ctFile: return localFilename_;
    default: return nullptr;
  }
}

void TFormConnectionSettings::done(int result) {
  // A look-up answer that comes after closing must not press Ok again, so the waiting ends with
  // the dialog.
  okWaiting_ = false;
  // Set before the base class hides the window: hiding moves the focus, and the focus-out handler
  // would otherwise check and beep at a field the user has just cancelled.
  ending_ = true;
  QDialog::done(result);
}

void TFormConnectionSettings::showEvent(QShowEvent* event) {
  // The same dialog object may be shown again, and its fields have to be checked on leaving as
  // before.
  ending_ = false;
  QDialog::showEvent(event);
}

}  // namespace qmx
