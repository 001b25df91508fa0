#pragma once
// TMainForm: the narrow main bar with the application's menus and actions,
// owner of the message list, the view windows and the display timer. Every
// session-bound step goes through TSessionShell.
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/message_list.h"
#include "app/notification_list.h"
#include "app/session_shell.h"
#include "base/event_thread.h"
#include "base/file_system.h"
#include "base/qmx_settings.h"
#include "base/sync_list.h"
#include "views/mdi_child.h"
#include "widgets/qmx_action.h"
#include "widgets/screens.h"
#include "widgets/window_place.h"

class QMenu;

namespace qmx {

class TEMailSender;
class TFormBigMessage;
class TFormBigNotify;
class TFormConfigEmailServer;
class TFormConnectionSettings;
class TFormEmailNotify2;
class TMessageChild;
class TSplashForm;

// Kinds of settings written before "INI_Version" 5 to today's kinds.
int32_t ConvertOldViewId(int32_t kind);

// Version test of the source API: at least 19.3.1.
bool IsLibVersionAccepted(const std::string& dllInfo);

inline constexpr const char* kMainCaption = "QMX_App";
inline constexpr const char* kAppVersion = "3.0.0";
inline constexpr const char* kAppVersionDate = "2023-09-06";

// One slot of the view table.
struct TChildItem {
  int32_t Kind = 0;
  QPointer<TMDIChild> Form;
  bool Restored = false;
  QPointer<QAction> MenuItem;
  Qt::WindowStates SavedWindowState = Qt::WindowNoState;
};

class TMainForm : public QMainWindow {
  Q_OBJECT
 public:
  // Makes a view of a kind with its number; the main window binds and places it.
  using TViewFactory = std::function<TMDIChild*(int32_t number, TChildNotifyCallback callback)>;

  TMainForm(TQMXSettings& settings, std::unique_ptr<TSessionShell> sessions,
            std::shared_ptr<TScreenInfo> screens = SystemScreens());
  ~TMainForm() override;
  // The desktop the windows are placed on.
  const std::shared_ptr<TScreenInfo>& Screens() const { return screens_; }
  // The available area of the screen that holds the main bar: every dialog
  // and every new window fits into it.
  QRect ScreenArea() const;

  // ---- Start-up ---------------------------------------------------------------------------
  // The creation step; returns false when the source API is too old.
  bool FormCreate();
  // The start-up step, after every form exists.
  void LosGehts();
  bool LibVersionOk() const { return libVersionOk_; }
  bool Started() const { return started_; }
  // A device open runs on a worker, or its result waits for the window.
  bool OpensPending() const { return sessions_->OpensPending(); }
  bool AppCanceled() const { return appCanceled_; }
  // The receive event shared by all sources and the report thread (from start-up on).
  TZT_Event* ReceiveEvent() const { return receiveEvent_.get(); }
  void SetConnectionDialog(TFormConnectionSettings* dialog) { connectionDialog_ = dialog; }
  void SetSplashForm(TSplashForm* splash) { splash_ = splash; }
  void SetBigMessageForm(TFormBigMessage* form) { bigMessage_ = form; }
  void SetBigNotifyForm(TFormBigNotify* form) { bigNotify_ = form; }
  void SetEmailNotifyForm(TFormEmailNotify2* form) { emailNotify_ = form; }
  void SetConfigEmailServerForm(TFormConfigEmailServer* form) { configEmail_ = form; }

  // ---- Display timer ------------------------------------------------------------------------
  // One tick of the display timer. It handles at most kSyncSliceRecords
  // thread events, for at most kSyncSliceMs, then refreshes the views.
  void Tick();
  static constexpr int32_t kSyncSliceRecords = 5000;
  static constexpr int32_t kSyncSliceMs = 50;
  // Thread events handled by the last tick.
  int32_t LastSyncDrained() const { return syncDrained_; }
  void UpdateRunningConnections();
  QTimer& DisplayTimer() { return displayTimer_; }
  // Starts the display timer for one tick when it is off (a deferred step).
  void EnsureDisplayTimerRuns();
  int32_t LockDisplayTimer = 0;

  // ---- Messages -------------------------------------------------------------------------------
  // The entry point of every other subsystem (any thread).
  void MessageCallback(int32_t sessionIndex, int32_t code, int32_t value, const std::string& text,
                       int32_t kind, bool fromThread);
  // popup false: the caller has shown the text in a box already.
  void AddError(int32_t sessionIndex, int32_t code, int32_t value, const std::string& text,
                bool popup = true);
  void AddWarning(int32_t sessionIndex, int32_t code, int32_t value, const std::string& text);
  void AddInfo(int32_t sessionIndex, int32_t code, int32_t value, const std::string& text);
  void AddErrorThread(int32_t sessionIndex, int32_t code, int32_t value, const std::string& text);
  void AddWarningThread(int32_t sessionIndex, int32_t code, int32_t value, const std::string& text);
  void AddInfoThread(int32_t sessionIndex, int32_t code, int32_t value, const std::string& text);
  TMessageList& Messages() { return messages_; }
  bool NewThreadErrors() const { return newThreadErrors_; }
  bool NewThreadInfos() const { return newThreadInfos_; }
  TNotificationList& Notifications() { return *notifications_; }
  // The e-mail sender of the rules (from the creation step on); nullptr before.
  TEMailSender* MailSender() const { return mailSender_.get(); }
  // Makes the e-mail sender in the creation step (tests: a loopback port).
  std::function<std::unique_ptr<TEMailSender>()> MakeMailSender;
  // Menu commands of the notification dialogs.
  void EmailNotificationsExecute();
  void ConfigEmailServerExecute();
  void BigNotificationsExecute();
  void MessageClearExecute();
  void MessageSaveExecute();
  // Asks for the file of "Save Messages"; empty when cancelled. Tests replace it.
  std::function<std::string()> ChooseMessageFile;

  // ---- Views ------------------------------------------------------------------------------------
  void RegisterViewFactory(int32_t kind, TViewFactory factory);
  TMDIChild* CreateChildView(int32_t kind, TSessionItem* session, int32_t sessionIndex,
                             bool isCopy, bool restored);
  void ChildNotify(int32_t event, int32_t number);
  void SetActiveChild(int32_t number);
  void ChildDestroyed(int32_t number);
  void NumberSameCaptions();
  void MenuUpdateWindow(TMDIChild* view);
  void CheckScreenPosition(QWidget& window);
  // Where a new view window goes: below the bar, each one a title bar's
  // height right of and below the one before, back to the start when the
  // next would leave the screen.
  QPoint NextViewPosition(const QSize& size);
  // The default views of a session: on the first start, and for a source the
  // user adds (a counter: frequency and HMV-difference graphs, value and HMV
  // tables; a sensor: its table and graph).
  void CreateDefaultViews(int32_t sessionIndex, bool firstStart);
  // Places the new windows of a group, given as columns side by side, each a
  // stack of windows from the top, inside the screen area and never over or
  // under the main bar, by PlaceNewViews: a single view in the cascade after
  // the newest view, a source's views together in free room or else one
  // after another in the cascade (shown for the first time, a new window
  // opens in front).
  // inFront: a window brought in front of the new ones afterwards, not
  // among the windows they are placed among.
  void FitNewWindows(const std::vector<std::vector<QWidget*>>& columns, QWidget* inFront = nullptr);
  // The windows in sight that a new group of views is placed among.
  TViewPlaceRoom ViewPlaceRoom(const std::set<QWidget*>& group) const;
  // A new window of its own.
  void FitNewWindow(QWidget& window);
  // A window placed before the window manager framed it: once framed, a
  // frame that leaves the screen (larger than the one guessed) moves inside.
  void KeepInsideOnceFramed(QWidget& window);
  void CheckFramedWindows();
  // The message list and the info windows in front of the views.
  void RaiseInfoWindows();
  // Raises the restored windows in their stored order (place from the back, window).
  void RestoreStacking(std::vector<std::pair<int32_t, QWidget*>> stacking);
  // The default client top-right corner of the first info window: the bar's
  // right edge, below the logging indicator.
  QPoint InfoOrigin() const;
  // The Window-menu entry "ShowInfoView_<n>" that shows an info window again.
  QAction* AddInfoMenuEntry(int32_t sessionIndex, QWidget* info);
  const std::vector<TChildItem>& Children() const { return childArray_; }
  int32_t MaxChildIndex() const { return maxChildIndex_; }
  int32_t ActiveChild() const { return activeChild_; }
  TMessageChild* MessageView() const;
  void ViewMessagesExecute();
  // A session's name, colour or channels changed: the message list's colours,
  // the views bound to it and their Window-menu entries follow.
  void UpdateSession(int32_t sessionIndex);
  // Closes every view that shows session index (primary or copy).
  void CloseSessionViews(int32_t sessionIndex);
  // Hands the views of session index its new session objects.
  void RebindSessionViews(int32_t sessionIndex, TSessionItem* primary, TSessionItem* copy);

  // ---- Actions and menus ----------------------------------------------------------------------------
  TQmxAction* Action(const std::string& name) const;
  // Enables every command with a handler, then applies the conditions of the
  // view commands and of "New Digital Inputs Window...".
  void EnableCommands();
  QMenu* SourceMenu() const { return sourceMenu_; }
  // Per-session source submenus go above this separator.
  QAction* SourceSeparator() const { return sourceSeparator_; }
  QMenu* WindowMenu() const { return windowMenu_; }
  QMenu* ActionMenu() const { return actionMenu_; }
  QMenu* LoggingMenu() const { return loggingMenu_; }
  QMenu* OptionsMenu() const { return optionsMenu_; }
  QMenu* HelpMenu() const { return helpMenu_; }
  // Every open view window, the message view included.
  std::vector<TMDIChild*> ViewWindows() const { return Views(true); }
  const std::string& AppName() const { return appName_; }
  const std::string& DllInfo() const { return dllInfo_; }
  TSplashForm* SplashForm() const { return splash_; }
  // Log definitions: read at start-up after the views, written by the save.
  std::function<void()> RestoreLogDefinitions;
  std::function<void(TAppSettings&)> SaveLogDefinitions;

  // ---- Saving and shutdown ---------------------------------------------------------------------------
  // Fills the store and writes the file at once (EFileError): file calls,
  // not on the window thread.
  void SaveSettings(bool closing);
  // Posts every bad value the settings and the debug configuration told
  // since the last call, each as a settings error.
  void TellBadSettings();
  // "Save Settings": fills the store and hands the files to the settings
  // writer; failures are told as the automatic save's are.
  void SaveSettingsLater();
  // The debug configuration's saves of "Save Settings": one at a time.
  static TFileWorkKind& DebugSettingsSaves();
  // Nothing waits for the settings writer and nothing is being written.
  bool SettingsWriterIdle() const { return settingsWriter_.Idle(); }
  // The steps of the save that fill the store; nothing is written.
  void GatherSettings(bool closing);
  // Something the settings hold may have changed: the file follows once the
  // changes pause. Every menu command, accepted dialog, click or key and
  // every change of the store marks it.
  void MarkSettingsChanged();
  // One round of the automatic save (the save timer).
  void SaveTimerTick();
  // The program's exit status: not 0 when the settings were not saved at exit.
  int ExitCode() const { return exitCode_; }
  // The box of a save at exit that failed (empty: none): shown once the
  // end's bounded part is done (ShowExitBox), so that a box nobody answers
  // never holds up the files' closes.
  const std::string& ExitBoxText() const { return exitBoxText_; }
  const std::string& ExitBoxCaption() const { return exitBoxCaption_; }
  // Quiet time before a save; longest delay while changes go on; the
  // interval of the round that also saves moved and resized windows.
  std::chrono::milliseconds SaveQuietTime{1500};
  std::chrono::milliseconds SaveMaxDelay{5000};
  std::chrono::milliseconds SaveRoundInterval{30000};
  // Longest wait of a save for the sessions' fresh settings copies.
  std::chrono::milliseconds SaveRefreshWait{3000};
  // End of session without a question (SIGTERM): a box or dialog that is
  // open, or opens before the window has closed, is answered as cancelled.
  void DoEndSession();
  // The destroy steps; run after the event loop, before the application object goes.
  void Shutdown();
  bool LoggingActive = false;
  bool ShutDownRequested() const { return shutDown_; }

 signals:
  // The close sequence ran; the application ends its event loop.
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 public:
  // A thread of the end is still in a file or device call: freeing the
  // window would wait for it.
  bool LeftBehind() const;

 private:
  void CreateActions();
  void CreateMenus();
  void UpdateViewActions();
  TQmxAction* MakeAction(const std::string& name, const std::string& category,
                         const std::string& caption, int32_t tag = 0, int32_t group = 0);
  void SetupDebugLogger();
  void ApplySavedBounds();
  bool FormCloseQuery();
  void FormClose();
  // The save at exit on the settings writer, waited for within the end's deadline.
  void SaveSettingsAtExit();
  void FormChangeBounds();
  void FormWindowStateChange();
  void SourceNewExecute();
  void ShowPopup(const TNotificationPtr& entry);
  void ApplyMailLogin();
  std::vector<int32_t> ExistingSessions() const;
  void StageFailed(const char* debugText, const char* prefix, const std::exception& e);
  void AnnounceDroppedSyncRecords();

  // Thread-event dispatch.
  void Dispatch(const TMainSyncData& record);
  void SetDataReset(int32_t index, bool hmv);
  void SetTransmittedChannels(int32_t index);
  void SetTransmittedHMVs(int32_t index);
  void SetTransmittedWIOs(int32_t index);
  void SetRateChanged(int32_t index, int32_t rateIndex, int32_t intervalMs);
  void SetModeChanged(int32_t index, int32_t mode);
  void SetScramblerChanged(int32_t index, int32_t state);
  void SetPhaseDiffReset(int32_t index);
  void SetReSync(int32_t index);
  void ClearHmvGraphs(int32_t index);
  void QhrDataChanged(int32_t index);
  std::vector<TMDIChild*> Views(bool withMessageView = false) const;
  // The most views the settings hold.
  static constexpr int32_t kMaxStoredViews = 1000;
  // A save's outcome: a failure is shown once until a save succeeds again.
  void SettingsSaved(const std::string& error, bool readOnly);
  void SaveAtExitFailed(const std::string& error, bool readOnly);

  TQMXSettings& settings_;
  std::unique_ptr<TSessionShell> sessions_;
  std::shared_ptr<TScreenInfo> screens_;
  TMessageList messages_;
  std::unique_ptr<TZT_Event> receiveEvent_;
  std::map<std::string, TQmxAction*> actions_;
  std::map<int32_t, TViewFactory> factories_;
  std::vector<TChildItem> childArray_;
  std::set<int32_t> failingViews_;  // view numbers whose refresh failed last tick
  int32_t syncDrained_ = 0;
  uint64_t syncDropped_ = 0;  // thread events dropped in the current run, not yet announced
  int32_t syncDropTicks_ = 0;
  int32_t maxChildIndex_ = -1;
  // Stored windows that could not be made (an unknown kind), by their
  // number: their lines go back under that number at every save.
  std::map<int32_t, std::vector<std::string>> keptViews_;
  int32_t cascade_ = 0;  // the place of the next new view in the cascade
  // Windows placed before they were framed, with the time they were placed (ms).
  std::vector<std::pair<QPointer<QWidget>, int64_t>> unframed_;
  QTimer framedTimer_;
  int32_t activeChild_ = 0;
  QTimer displayTimer_;
  QTimer checkTimer_;
  // After an end-of-session request: cancels boxes and dialogs, then closes.
  QTimer endTimer_;
  // Cancels the modal boxes and dialogs that are open; false when none was.
  bool EndModalWidgets();
  void EndSessionStep();
  // Automatic saves: gathered on this thread, written by the writer thread.
  QTimer saveTimer_;
  TSettingsWriter settingsWriter_;
  uint64_t seenRevision_ = 0;
  bool settingsDirty_ = false;
  std::chrono::steady_clock::time_point changedAt_{}, dirtySince_{}, gatheredAt_{}, writtenAt_{};
  std::string writtenText_;  // the text last handed to the writer
  // A save waits until every session published its settings again after
  // the save became due (sequence number asked per session index).
  bool SessionSettingsFresh(std::chrono::steady_clock::time_point now);
  std::map<int32_t, uint64_t> refreshAsked_;
  bool refreshing_ = false;
  std::chrono::steady_clock::time_point refreshSince_{};
  std::string saveError_;    // the failure shown, until a save succeeds
  int exitCode_ = 0;
  std::string exitBoxText_, exitBoxCaption_;
  QMenu* sourceMenu_ = nullptr;
  QAction* sourceSeparator_ = nullptr;
  QMenu* windowMenu_ = nullptr;
  QMenu* actionMenu_ = nullptr;
  QMenu* loggingMenu_ = nullptr;
  QMenu* optionsMenu_ = nullptr;
  QMenu* helpMenu_ = nullptr;
  TFormConnectionSettings* connectionDialog_ = nullptr;
  TSplashForm* splash_ = nullptr;
  TFormBigMessage* bigMessage_ = nullptr;
  TFormBigNotify* bigNotify_ = nullptr;
  TFormEmailNotify2* emailNotify_ = nullptr;
  TFormConfigEmailServer* configEmail_ = nullptr;
  std::unique_ptr<TNotificationList> notifications_;
  std::unique_ptr<TEMailSender> mailSender_;
  std::unique_ptr<TEMailSenderMailer> mailer_;
  std::string appName_;
  std::string dllInfo_;
  bool libVersionOk_ = false;
  bool started_ = false;
  bool appCanceled_ = false;
  bool shutDown_ = false;
  bool closed_ = false;
  bool destroying_ = false;
  bool displayTimerLastRun_ = false;
  std::atomic<bool> closing_{false};  // the close sequence began: posts are dropped
  std::atomic<bool> newThreadErrors_{false};
  std::atomic<bool> newThreadInfos_{false};
};

}  // namespace qmx
