#pragma once
// TFormConnectionSettings: device type, connection type and open string of a
// source. The open string names the connection kind and address with its
// options; the source item parses it when it opens the connection.
#include <QComboBox>
#include <QDialog>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/logger.h"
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
class QTimer;

namespace qmx {

class THostAddressChooser;

// The colours offered to a new source by session index mod 4 while the
// source has the base default colour (the first entry).
inline constexpr int32_t kDefaultSessionColours[4] = {0xFFFF00, 0xFF00FF, 0x808000, 0x000080};

struct TSessionType {
  std::string Name;
  int32_t Id = 0;
};

// One listing of the local devices: the names of each kind joined by ",",
// the kinds whose listing failed and the failure text.
struct TDeviceNames {
  std::string Serial;
  std::string Usb;
  std::string Can;
  int32_t Failed = 0;  // bit 0 serial ports, bit 1 USB, bit 2 CAN adapters
  std::string Error;
};

// What the dialog asks of the system; tests replace each part.
struct TConnectionDialogServices {
  // The local devices. Runs on a worker thread that may outlive the dialog.
  std::function<TDeviceNames()> ListDevices;
  // IPv4 addresses of a host name in resolver order; nullopt with an error text.
  std::function<std::optional<std::vector<std::string>>(const std::string& host,
                                                        std::string& error)>
      Resolve;
  THostAddressChooser* Chooser = nullptr;  // not owned
  bool LabJackLoaded = false;
  // The LabJack T4 devices on USB and the network; a non-zero code with the
  // library's error text on failure. Runs on a worker thread, as ListDevices.
  std::function<int32_t(std::vector<TLJMFoundDevice>& found, std::string& error)> ListLabJack;
  // Device types offered: bit n for id n (the application offers 7; the
  // LabJack bit only counts while its library is loaded).
  int32_t SessionTypeMask = 1;
  std::function<void()> Beep;
};

// The source API's enumeration, the system resolver, QApplication::beep.
TConnectionDialogServices SystemConnectionServices(THostAddressChooser* chooser);

// The listing workers that have not ended, process-wide. The program's end
// waits for them within its share for the devices, so that none uses the
// source API or the USB context after the process began to free them.
class TListingWorkers {
 public:
  static void Enter();
  static void Leave();
  static int32_t Running();
  // True once none runs, waiting at most bound.
  static bool WaitEnded(std::chrono::milliseconds bound);
};

// A listing run on a worker thread. The worker writes only into the state it
// shares with the job, so the window never waits for it and the dialog may
// go while it runs; the window thread takes the result.
template <typename T>
class TListingJob {
 public:
  // counted: the program's end waits for the worker (TListingWorkers), as
  // for one that uses the source API or the USB context.
  explicit TListingJob(bool counted = true) : counted_(counted) {}
  // Starts fn on a worker unless a listing runs; true when started (false
  // too when no thread could be started).
  bool Start(std::function<T()> fn) {
    if (state_) return false;
    auto state = std::make_shared<TState>();
    // Detached: the dialog never waits for a listing; the program's end does
    // (TListingWorkers), within its bound. Counted from before its thread
    // starts, so the end sees it at once; a thread that did not start is
    // no longer counted.
    const bool counted = counted_;
    if (counted) TListingWorkers::Enter();
    try {
      StartThread(state, counted, std::move(fn));
    } catch (const std::system_error&) {
      if (counted) TListingWorkers::Leave();
      return false;
    }
    state_ = std::move(state);
    return true;
  }
  // A listing runs, or its result was not taken yet.
  bool Running() const { return state_ != nullptr; }
  // The result once the worker is through; the job can start again then.
  std::optional<T> Take() {
    if (!state_) return std::nullopt;
    std::optional<T> result;
    {
      std::lock_guard<std::mutex> lock(state_->Lock);
      result = std::move(state_->Result);
    }
    if (result) state_.reset();
    return result;
  }
  // Drops a running listing: its worker ends on its own, its result unread.
  void Forget() { state_.reset(); }
  // Tests: the thread start of the next Start fails.
  static void FailNextThreadStart() { failNextStart_ = true; }

 private:
  struct TState {
    std::mutex Lock;
    std::optional<T> Result;
  };
  static inline std::atomic<bool> failNextStart_{false};

  static void StartThread(std::shared_ptr<TState> state, bool counted, std::function<T()> fn) {
    if (failNextStart_.exchange(false))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread start");
    std::thread([state = std::move(state), counted, fn = std::move(fn)]() mutable {
      UseCrashStack();  // a stack overflow here still writes the crash lines
      {
        // What the worker holds goes before it counts as ended.
        auto shared = std::move(state);
        auto list = std::move(fn);
        T result{};
        try {
          result = list();
        } catch (...) {
          // fn reports its own failures in its result; nothing may leave the thread.
        }
        std::lock_guard<std::mutex> lock(shared->Lock);
        shared->Result = std::move(result);
      }
      if (counted) TListingWorkers::Leave();
    }).detach();
  }

  bool counted_ = true;
  std::shared_ptr<TState> state_;
};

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
  // A host name is looked up on a worker: until its answer is in, the check
  // says false and LookingUp() is true; the answer is then shown under the
  // address and taken when the address was left or Ok waits for it.
  bool CheckRemoteIP(const std::string& text);
  bool LookingUp() const { return !lookup_.Text.empty() && !lookup_.Done; }
  // Ok: true when the dialog closed with Ok.
  bool OkClick();
  void done(int result) override;

  // The LabJack enumeration ("Refresh"), started on a worker: the found
  // devices and the error text of a failed call, once it is through.
  void EnumerateLabJack();
  const std::vector<TLJMFoundDevice>& LabJackDevices() const { return labJack_; }
  const std::string& LabJackError() const { return labJackError_; }

  // Lists the local devices on a worker; the lists are filled when it is
  // through. Does nothing while a listing runs.
  void RefreshDevices();
  // A listing runs or its result is not shown yet.
  bool Searching() const { return deviceJob_.Running() || labJackJob_.Running(); }
  // Shows what the listings and the address look-up brought (the poll
  // timer's body).
  void PollListings();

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
  // Red notes under the data port and the server edits: the key just left out.
  QLabel* DataPortNote() const { return dataPortNote_; }
  QLabel* ServerNote() const { return serverNote_; }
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
  QLabel* ListStatus() const { return listStatus_; }
  const std::string& HostName() const { return hostName_; }
  const std::string& HostAddress() const { return hostAddress_; }
  const std::string& AddressError() const { return addressError_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildForm();
  void UpdateComboSession(int32_t mask);
  int32_t CheckCAN();
  void ConnectionTypeClick(int32_t type);
  void ApplyDemoPresets();
  // The entry a list selects once filled: the one named, else the first
  // entry when asked, else the only one when none is named.
  struct TListChoice {
    std::string Name;
    bool FirstOtherwise = false;
  };
  struct TLabJackListing {
    int32_t Code = 0;
    std::vector<TLJMFoundDevice> Found;
    std::string Error;
  };
  void FillCombo(QComboBox* combo, const std::string& list, const TListChoice& choice,
                 const std::string& noneText);
  void FillDeviceLists();
  void FillLabJackLists();
  void ApplyDevices(const TDeviceNames& names);
  void ApplyLabJack(TLabJackListing listing);
  // Shows name in an empty or stale list while its listing runs, so that Ok
  // takes it as before.
  void ShowWhileSearching(QComboBox* combo, const std::string& name);
  void StartPoll();
  void UpdateListStatus();
  void ShowPage(int32_t type);
  void RefuseInput(const std::string& what);
  // A key the edit cannot hold is left out, and told under the edit.
  void NoteLeftOut(QLineEdit* edit, QChar key);
  // The note under the edit (the address's error label for the address).
  QLabel* NoteOf(QLineEdit* edit) const;
  void SetEditState(QLineEdit* edit, bool typing);
  bool AcceptRemoteIP();
  // The look-up of a host name, on a worker.
  struct TAddressLookup {
    std::string Text;
    bool Done = false;
    std::optional<std::vector<std::string>> Found;
    std::string Error;
  };
  void StartLookup(const std::string& text);
  void LookupDone();
  // The note under the address: the look-up running, or the address error.
  void ShowAddressNote();
  // The field whose address is missing when Ok finds no open string.
  QWidget* AddressField() const;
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
  TListingJob<TDeviceNames> deviceJob_;
  TListingJob<TLabJackListing> labJackJob_;
  // Not counted: a look-up touches no device; a resolver that hangs is left behind.
  TListingJob<TAddressLookup> lookupJob_{false};
  TAddressLookup lookup_;
  bool okWaiting_ = false;  // Ok pressed while the address was looked up
  bool ending_ = false;     // closing: leaving a field checks nothing
  std::optional<TDeviceNames> devices_;  // the last listing's result
  TListChoice usbChoice_;
  TListChoice serialChoice_;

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
  QLabel* dataPortNote_ = nullptr;
  QLabel* serverNote_ = nullptr;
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
  QLabel* listStatus_ = nullptr;
  QTimer* listingPoll_ = nullptr;
};

}  // namespace qmx
