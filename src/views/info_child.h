#pragma once
// TInfoChild: the info window of one session: a narrow tool window with the
// measuring mode, the gate interval, the scrambler, the log-file switches,
// the Allan restart and clear buttons, the sync-enable toggle, "Diff Reset"
// and two status lines. It never talks to the session's device: every
// control runs a command of the session through TInfoCommands (the same
// commands the session's menus run), and the main window shows the
// device's state with SetMode, SetRateIndex, SetScramblerIndex and SetReSync.
// GUI thread only. The owner frees the window before the session it shows.
#include <QPoint>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QRadioButton;

namespace qmx {

class TAppSettings;
class TScreenInfo;
class TSessionItem;

enum class TInfoCommand : int32_t {
  Mode,               // value: mode index 0..7
  Rate,               // value: interval index 0..13
  Scrambler,          // value: 0 Off, 14 Auto, 15 Trim
  AllanRestart,
  AllanClearPersist,
  SyncEnable,
  ReCenter,           // "Diff Reset"
  ToggleLog,          // value: log definition slot
  ShowPanel,          // value: panel id; the app toggles its "Show in Info Box" entry and calls ShowPanel
};

// What the info window asks of the application.
class TInfoCommands {
 public:
  virtual ~TInfoCommands() = default;
  // Runs the session's command; false when the session has no such command
  // (the window then shows the last device state again and logs).
  virtual bool RunInfoCommand(int32_t sessionIndex, TInfoCommand command, int32_t value) = 0;
};

// Right edge of the main window bar (X) and the top of the first info
// window (Y); set by the main window.
extern QPoint InfoChildOrigin;

inline constexpr int32_t kInfoPanelMode = 1;
inline constexpr int32_t kInfoPanelRate = 2;
inline constexpr int32_t kInfoPanelScrambler = 3;
inline constexpr int32_t kInfoPanelLogging = 4;
inline constexpr int32_t kInfoPanelAllan = 6;

class TInfoChild : public QWidget {
  Q_OBJECT
 public:
  TInfoChild(TSessionItem* session, TInfoCommands* commands, QWidget* parent = nullptr);
  ~TInfoChild() override;

  TSessionItem* Session() const { return session_; }
  int32_t SessionIndex() const;
  void SetCommands(TInfoCommands* commands) { commands_ = commands; }
  // The main window's entry that shows this window; owned by the window.
  void SetMenuItem(QAction* item);
  QAction* MenuItem() const { return menuItem_; }

  void UpdateSession();
  // Slots of the log definitions: nullopt for an empty slot, else Enabled.
  void BuildLogCheckBoxes(const std::vector<std::optional<bool>>& logSlots);
  // The desktop a new window is placed on (the screen at its origin when none).
  void SetScreens(std::shared_ptr<TScreenInfo> screens) { screens_ = std::move(screens); }
  void ReadSettings(TAppSettings& settings, const std::string& prefix);
  void SaveSettings(TAppSettings& settings, const std::string& prefix) const;

  // The device's state.
  void SetMode(int32_t mode);
  void SetRateIndex(int32_t index);
  void SetScramblerIndex(int32_t value);
  void SetReSync();
  void UpdateStatus();

  // Panel id 1..6 (5 has none).
  void ShowPanel(int32_t id, bool visible);
  bool PanelExists(int32_t id) const;
  bool PanelVisible(int32_t id) const;
  int32_t PanelCount() const { return panelCount_; }

  // The user's choices (what the controls' handlers run).
  void ChooseMode(int item);
  void ChooseRate(int item);
  void ChooseScrambler(int32_t tag);
  void SyncEnableChanged(bool checked);
  void ShowAllClicked();
  void LogClicked(int32_t slot);

  // The window stays open on a user's close; the owner closes it with this.
  void CloseForGood();

  // Controls (tests and pictures).
  QComboBox* ComboMode() const { return comboMode_; }
  QComboBox* ComboRate() const { return comboRate_; }
  QRadioButton* ScramblerButton(int32_t tag) const;
  QLabel* PanelTitle(int32_t id) const;
  QPushButton* ShowButton() const { return btnShow_; }
  QPushButton* SyncEnableBox() const { return syncEnable_; }
  QPushButton* ReCenterButton() const { return btnReCenter_; }
  QPushButton* AllanButton(int32_t tag) const { return tag == 1 ? btnAllanRestart_ : btnAllanClear_; }
  QLabel* StatusLine(int32_t n) const { return n == 1 ? labelStatus_ : labelStatus2_; }
  QLabel* NoLogsLabel() const { return labelNoLogs_; }
  std::vector<QCheckBox*> LogBoxes() const;
  QFrame* Panel(int32_t id) const;
  int32_t RateOffset() const { return rateOffset_; }

 protected:
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  // Where a window without a stored place opens.
  QPoint DefaultPlace();
  QFrame* MakePanel(int32_t id, const QString& title, int height);
  void AdjustToSessionKind();
  void ReArrangePanels();
  void SetTitleColour(int32_t id, bool requested);
  bool Run(TInfoCommand command, int32_t value);
  void Log(const std::string& text) const;
  void LogError(const std::string& text) const;

  TSessionItem* session_;
  TInfoCommands* commands_;
  std::shared_ptr<TScreenInfo> screens_;
  QPointer<QAction> menuItem_;
  std::array<QFrame*, 7> panels_{};  // by id; nullptr: none
  std::array<QLabel*, 7> titles_{};
  QComboBox* comboMode_ = nullptr;
  QComboBox* comboRate_ = nullptr;
  std::array<QRadioButton*, 3> scrambler_{};
  QFrame* subPanelLogging_ = nullptr;
  QLabel* labelNoLogs_ = nullptr;
  QPushButton* btnAllanRestart_ = nullptr;
  QPushButton* btnAllanClear_ = nullptr;
  QPushButton* syncEnable_ = nullptr;
  QPushButton* btnReCenter_ = nullptr;
  QPushButton* btnShow_ = nullptr;
  QFrame* panelStatus_ = nullptr;
  QLabel* labelStatus_ = nullptr;
  QLabel* labelStatus2_ = nullptr;
  int32_t panelCount_ = 6;
  int32_t rateOffset_ = 0;
  int32_t rateMax_ = 13;
  int32_t mode_ = -1;
  int32_t rateItem_ = -1;
  int32_t scrambler_State_ = -1;
  int32_t showTag_ = 0;
  bool updating_ = false;
  bool closing_ = false;
  QPointer<QWindow> typedWindow_;  // native window that got the toolbar type
  bool built_ = false;
};

}  // namespace qmx
