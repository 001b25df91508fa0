/*
 * Runs the program's main window, a strip just as high as its menu bar, and brings up the rest of
 * the program from it. The constructor builds the named actions first and then the menus that look
 * them up; FormCreate() then settles folders, bounds, library version, mail and signals, and
 * LosGehts() restores the sources, their views, the log definitions and the notifications before
 * the sources are opened. The order matters: LosGehts() uses the view slots and the mailer that
 * FormCreate() makes, and FormCreate() returns false when start-up must not go on. Actions are
 * shared through a map by name, views through numbered slots, and stored choices through the
 * settings object. Later events on the bar move the splash window and hide or show the other
 * windows along with it.
 */
#include "app/main_form.h"

#include <fmt/format.h>

#include <QActionGroup>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QWindowStateChangeEvent>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>

#include "app/splash_form.h"
#include "app/term_signal.h"
#include "base/netaddr.h"
#include "base/program_end.h"
#include "dialogs/big_message_form.h"
#include "dialogs/big_notify_form.h"
#include "dialogs/config_email_server.h"
#include "dialogs/email_notify_form.h"
#include "mail/email_sender.h"
#include "sessions/session_item.h"
#include "base/debug_conf.h"
#include "base/file_system.h"
#include "base/logger.h"
#include "base/utils.h"
#include "base/window_thread.h"
#include "dialogs/connection_settings.h"
#include "sources/source_api.h"
#include "views/graph_logic.h"
#include "views/info_child.h"
#include "views/message_child.h"
#include "widgets/guarded.h"
#include "widgets/window_stacking.h"
#include "widgets/screens.h"
#include "widgets/text.h"
#include "widgets/window_fit.h"

namespace qmx {

namespace {

// Number of source indexes ExistingSessions() tries, 0 to 25.
constexpr int32_t kMaxSessionLetters = 26;
constexpr int32_t kCodeConnectFailed = 72;
constexpr int kDesignLeft = 72;
// Limit for the stored bounds of the bar: left and top may lie between -100000 and 100000, width
// and height between 0 and 100000.
constexpr int32_t kMaxScreenCoordinate = 100'000;
constexpr int kDesignTop = 27;
constexpr int kDesignWidth = 1220;
// The default height does not last: the constructor fixes the height to the menu bar's size hint
// right after using it.
constexpr int kDesignHeight = 26;

void LogMain(std::string_view text) { DebugLog(dcMain, text); }

// A folder is unusable when it does not exist and cannot be made; asked on
// a worker, 1 s at most: a folder that does not answer is kept (its files
// tell their failures).
bool FolderUsable(const std::string& folder) {
  const TFolderAnswer answer = AskFolderUsable(folder, kFolderAnswerWaitMs);
  if (answer == TFolderAnswer::faNoAnswer) LogMain("TMainForm.FolderUsable: " + FolderNoAnswerText(folder));
  return answer != TFolderAnswer::faUnusable;
}

// A debug root folder that exists or can be made may still refuse files (made
// immutable): it stays the user's, only this run's own debug file goes elsewhere.
enum class TDebugFolder { dfUsable, dfRefusesFiles, dfInvalid };

// Tells apart a folder that can take files, one that exists but refuses them, and one that cannot
// be had at all. The file work runs on a worker so that a hanging mount cannot block the window
// thread for longer than the wait below.
TDebugFolder CheckDebugFolder(const std::string& folder) {
  if (folder.empty()) return TDebugFolder::dfInvalid;
  // The folder is captured by value because this function may give up waiting and return while the
  // worker is still using it.
  std::shared_future<TDebugFolder> answer = RunFileWork<TDebugFolder>([folder] {
    std::string error;
    // The folder is made before it is tried for writing, so a path that merely does not exist yet
    // counts as usable and not as refusing files.
    if (!MakeFolders(folder, error)) return TDebugFolder::dfInvalid;
    return FolderWritable(folder, error) ? TDebugFolder::dfUsable : TDebugFolder::dfRefusesFiles;
  });
  if (answer.wait_for(std::chrono::milliseconds(kFolderAnswerWaitMs)) != std::future_status::ready) {
    // Not known in time: kept, its files are told when they fail.
    LogMain("TMainForm.CheckDebugFolder: " + FolderNoAnswerText(folder));
    return TDebugFolder::dfUsable;
  }
  try {
    // get() rethrows what the worker threw; such a folder counts as invalid, which makes
    // SetupDebugLogger() replace the stored path.
    return answer.get();
  } catch (...) {
    return TDebugFolder::dfInvalid;
  }
}

// Makes a folder ready to have a file name appended: "Logs" becomes "Logs/" and "Logs/" stays as
// it is. An empty folder stays empty, as a lone "/" would point at the root of the file system.
std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder;
}

}  // namespace

// Maps a view number of old settings to the present one through a table indexed by kind - 1: 10
// becomes 4 and 17 becomes 5. The mapping must be applied just once, since its results are valid
// input again: a second pass would turn that 4 into 3.
int32_t ConvertOldViewId(int32_t kind) {
  static const int32_t kNew[] = {1, 1, 1, 3, 3, 3, 3, 8, 9, 4, 7, 1, 1, 3, 6, 2, 5};
  // Numbers outside the table come back unchanged, so LosGehts() still sees a bad id as stored and
  // can report it.
  if (kind < 1 || kind > 17) return kind;
  return kNew[kind - 1];
}

// Compares the first word of the library's info text with 19.3.1, part by part as numbers.
// "19.10.0" passes because 10 is greater than 3, where a comparison as text would refuse it. "20"
// and "19.4" pass without their later parts, while "19.3" is refused because the part that decides
// is absent.
bool IsLibVersionAccepted(const std::string& dllInfo) {
  try {
    const std::vector<std::string> words = SplitString(dllInfo, " ");
    if (words.empty()) return false;
    const std::vector<std::string> parts = SplitString(words[0], ".");
    if (parts.empty()) return false;
    const int32_t major = StrToInt(parts[0]);
    if (major > 19) return true;
    if (major < 19 || parts.size() < 2) return false;
    const int32_t minor = StrToInt(parts[1]);
    if (minor > 3) return true;
    if (minor < 3 || parts.size() < 3) return false;
    return StrToInt(parts[2]) >= 1;
  } catch (const std::exception&) {
    // A part that cannot be read as a number refuses the library instead of ending the start-up
    // with an exception.
    return false;
  }
}

// ---- Construction ------------------------------------------------------------------------------

TMainForm::TMainForm(TQMXSettings& settings, std::unique_ptr<TSessionShell> sessions,
                     std::shared_ptr<TScreenInfo> screens)
    : QMainWindow(nullptr),
      settings_(settings),
      sessions_(sessions ? std::move(sessions) : std::make_unique<TNoSessions>()),
      screens_(std::move(screens)),
      messages_([this](int32_t s) { return sessions_->SessionColour(s); }) {
  setObjectName(QStringLiteral("MainForm"));
  // The thread that creates the main window is the window thread.
  SetWindowThread(true);
  // Tests build one window after another in one process; the program's own
  // end is begun once.
  if (!ProgramEnd().Armed()) ProgramEnd().Reset();
  notifications_ = std::make_unique<TNotificationList>();
  // Asked on worker threads too: the shell answers from its locked registry.
  notifications_->SetSessions({[this] { return sessions_->SessionIndexes(); },
                               [this](int32_t s) { return sessions_->SessionName(s); }});
  notifications_->SetKeptAside([this](int32_t s) { return sessions_->IsKeptAside(s); });
  // Popups of window-thread posts are shown by the posts after the message
  // list's lock is released; those of worker threads by the display timer.
  notifications_->SetDefaultSender(settings_.DefaultSender);
  {
    std::string host, address, error;
    // The host name is handed over only when the lookup succeeds; a failure is passed over without
    // a message and start-up goes on.
    if (GetFirstLocalIP(host, address, error)) notifications_->SetHostName(host);
  }
  // Set only now because the notifier uses notifications_, while messages_ was already constructed
  // in the initialiser list, before that object existed.
  messages_.SetNotifier([this](TMessageItem& item) { notifications_->NotifyMessage(item); });
  setWindowTitle(QString::fromLatin1(kMainCaption));
  QFont f = font();
  f.setPixelSize(11);
  setFont(f);
  QPalette p = palette();
  p.setColor(QPalette::Window, p.color(QPalette::Dark));
  setPalette(p);
  auto* central = new QWidget(this);
  // The central widget takes no height, which leaves the menu bar as the visible content of the
  // window.
  central->setFixedHeight(0);
  setCentralWidget(central);
  // The timers are only set up here; saveTimer_ is the one this constructor also starts.
  displayTimer_.setInterval(100);
  connect(&displayTimer_, &QTimer::timeout, this, [this] { Tick(); });
  framedTimer_.setInterval(100);
  connect(&framedTimer_, &QTimer::timeout, this,
          [this] { Guarded("TMainForm.CheckFramedWindows", [&] { CheckFramedWindows(); }); });
  checkTimer_.setInterval(60'000);
  endTimer_.setInterval(20);
  connect(&endTimer_, &QTimer::timeout, this, [this] { Guarded("TMainForm.DoEndSession", [&] { EndSessionStep(); }); });
  saveTimer_.setInterval(250);
  connect(&saveTimer_, &QTimer::timeout, this, [this] { Guarded("TMainForm.SaveTimerTick", [&] { SaveTimerTick(); }); });
  saveTimer_.start();
  // Installed on the application object, the filter sees events meant for the widgets of other
  // windows too, before they are delivered.
  qApp->installEventFilter(this);
  TrackWindowFronts();
  // The callback can be asked after this window is gone, so it holds a QPointer and then answers
  // with an empty rectangle instead of using a dead object.
  SetDialogArea([form = QPointer<TMainForm>(this)] { return form ? form->ScreenArea() : QRect(); });
  InstallDialogFitter();
  // The actions must exist before the menus: CreateMenus() fetches them by name, and Action()
  // gives nullptr for a name not yet made.
  CreateActions();
  CreateMenus();
  setGeometry(kDesignLeft, kDesignTop, kDesignWidth, kDesignHeight);
  // The size hint is meaningful only once CreateMenus() has filled the bar. Fixing the height here
  // means that later calls of resize() change only the width.
  const int barHeight = menuBar()->sizeHint().height();
  setFixedHeight(barHeight);
  // Kept as a replaceable function, so the choice of a file can be supplied without opening a
  // dialog. An empty string means that no file was chosen.
  ChooseMessageFile = [this] {
    QFileDialog dlg(this, QStringLiteral("Save Messages"), QStringLiteral("Messages.txt"),
                    QStringLiteral("text files (*.txt);;all files (*)"));
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    // Appended when the user types a name without a suffix: "notes" is returned as "notes.txt".
    dlg.setDefaultSuffix(QStringLiteral("txt"));
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::string();
    return FromQ(dlg.selectedFiles().first());
  };
}

// Shutdown() is skipped when destroying_ is already set, so the shutdown work is not begun a
// second time from here. The dialog area callback belongs to this window and is taken back
// afterwards.
TMainForm::~TMainForm() {
  if (!destroying_) Shutdown();
  SetDialogArea(nullptr);
}

// Makes an action and enters it in actions_, the map through which menus, enabling and option
// radios find it. Names must be unique, because a second action of the same name would take over
// the entry and leave the first unreachable. A group above 0 later makes the action a member of
// the radio group with that number.
TQmxAction* TMainForm::MakeAction(const std::string& name, const std::string& category,
                                  const std::string& caption, int32_t tag, int32_t group) {
  auto* a = new TQmxAction(ToQ(name), ToQ(caption), this);
  a->Category = category;
  a->Tag = tag;
  a->GroupIndex = group;
  actions_[name] = a;
  return a;
}

// Gives nullptr for an unknown name. Callers that use the result unchecked rely on the name being
// made in CreateActions(), so renaming an action there means changing them as well.
TQmxAction* TMainForm::Action(const std::string& name) const {
  const auto it = actions_.find(name);
  return it == actions_.end() ? nullptr : it->second;
}

// Makes the named commands, then joins those with a group number into radio groups, and finally
// enables just the ones that already have a handler. Handlers set later take effect on the enabled
// state when EnableCommands() runs.
void TMainForm::CreateActions() {
  // Commands built so far have handlers; the others stay disabled until
  // their features are built.
  MakeAction("ViewMessages", "View", "&Messages", 0)->SetHandler([this](TQmxAction&) {
    ViewMessagesExecute();
  });
  MakeAction("HelpAbout", "Help", "&Info...");
  MakeAction("LocalServer", "Options", "Run Local Server...");
  const char* const kModes[] = {"ModePhase",     "ModePhaseAvg",     "ModeFrequency",
                                "ModeFrequAvg",  "ModePhaseDiff",    "ModePhaseDiffAvg",
                                "ModeRawData",   "ModeRawDataAvg"};
  const char* const kModeCaptions[] = {"Phase",           "Phase Average",  "Frequency",
                                       "Frequency Average", "Phase Difference",
                                       "Phase Avg Difference", "Raw Data", "Raw Data Average"};
  // The tag is the position in the table, 0 to 7. The first seven modes share radio group 2; the
  // last one, ModeRawDataAvg, gets group 0 and so is neither checkable nor exclusive with the
  // others.
  for (int32_t i = 0; i < 8; ++i) MakeAction(kModes[i], "Device", kModeCaptions[i], i, i < 7 ? 2 : 0);
  const char* const kRates[] = {"1ms",   "2ms", "5ms", "10ms", "20ms", "50ms", "100ms",
                                "200ms", "500ms", "1s", "2s",  "5s",   "10s",  "20s"};
  for (int32_t i = 0; i < 14; ++i)
    MakeAction(std::string("Rate") + kRates[i], "Device", kRates[i], i, 3);
  MakeAction("ScramblerOff", "Device", "Off", 0, 4);
  MakeAction("ScramblerAuto", "Device", "Auto", 14, 4);
  MakeAction("ScramblerTrim", "Device", "Trim", 15, 4);
  MakeAction("SourceChange", "Source", "&Change Source...");
  // The tag of this action and of the next one is replaced in FormCreate(), so the 0 given here is
  // only a start value.
  MakeAction("InfoShowLogging", "Info", "Show in Info Box", 0);
  MakeAction("InfoShowScrambler", "Info", "Show in Info Box", 0);
  MakeAction("ActionClearTransmit", "Action", "Clear Buffer", 0);
  MakeAction("ActionGetVersion", "Action", "Version", 1);
  MakeAction("ActionReCenter", "Action", "Diff Reset", 2);
  MakeAction("ActionSyncEnable", "Action", "Sync Enable", 3);
  MakeAction("MessageClear", "Message", "Clear Messages")->SetHandler([this](TQmxAction&) {
    MessageClearExecute();
  });
  MakeAction("MessageSave", "Message", "Save Messages")->SetHandler([this](TQmxAction&) {
    MessageSaveExecute();
  });
  MakeAction("SourceNew", "Source", "&New Source...")->SetHandler([this](TQmxAction&) {
    SourceNewExecute();
  });
  MakeAction("SourceRemove", "Source", "Remove Source");
  MakeAction("SourceChannel", "Source", "Channel Colors/Names...");
  MakeAction("HelpMemory", "Help", "Memory Map");
  MakeAction("SourceDigitalInputs", "Source", "Digital-Input Names...");
  MakeAction("SourceLinearComb", "Source", "Linear Combinations...");
  MakeAction("SourceQHRSettings", "Source", "QHR Settings...");
  MakeAction("SourceAllanConfig", "Source", "Configuration...", 0);
  MakeAction("SourceAllanRestart", "Source", "Restart Calculation", 1);
  MakeAction("SourceAllanClearPersist", "Source", "Clear Min-/Max Values", 2);
  MakeAction("InfoShowAllan", "Info", "Show in Info Box", 6);
  MakeAction("GraphCenter", "Graph", "Center Values...");
  // Groups 5, 6 and 7 are separate pairs, so the separator for windows, the one for log files and
  // the temperature unit are chosen independently of each other.
  MakeAction("OptionDecSepWinPoint", "Options", "point", 0, 5);
  MakeAction("OptionDecSepWinComma", "Options", "comma", 0, 5);
  MakeAction("OptionDecSepLogPoint", "Options", "point", 0, 6);
  MakeAction("OptionDecSepLogComma", "Options", "comma", 0, 6);
  // The two bytes are the degree sign in UTF-8. The literal is split because C and F are
  // hexadecimal digits: written in one piece, the escape would run on and swallow the letter.
  MakeAction("OptionTempUnitCelsius", "Options", "\xC2\xB0" "C", 0, 7);
  MakeAction("OptionTempUnitFahrenheit", "Options", "\xC2\xB0" "F", 0, 7);
  MakeAction("ViewGraphic", "View", "New Graphic Window...");
  MakeAction("ViewText", "View", "New Text Window...");
  MakeAction("ViewWIONew", "View", "New Digital Inputs Window...");
  MakeAction("LogNewDef", "Logging", "New Log Configuration...");
  MakeAction("DebugFiles", "Debug", "Debug Files...");
  MakeAction("SourceClockAlarm", "Source", "Clock Warnings...");
  MakeAction("SourceNomFreq", "Source", "Nominal Frequencies...");
  MakeAction("SourceSensorAlarm", "Source", "Sensor Warnings...");
  MakeAction("SourceReOpen", "Source", "Re-Open Source");
  MakeAction("ViewChange", "View", "Change Window Settings...");
  MakeAction("SourceCalibrate", "Source", "HMV Calibration...");

  // Radio groups: one exclusive group per group index.
  std::map<int32_t, QActionGroup*> groups;
  for (auto& [name, a] : actions_) {
    // Actions with group 0 stay plain commands: not checkable and in no group.
    if (a->GroupIndex <= 0) continue;
    a->setCheckable(true);
    // operator[] enters a null pointer at the first action of a group, and through the reference
    // the new group is stored in the map for the members that follow. The window is the parent of
    // the groups and deletes them.
    QActionGroup*& g = groups[a->GroupIndex];
    if (g == nullptr) {
      g = new QActionGroup(this);
      g->setExclusive(true);
    }
    g->addAction(a);
  }
  // Commands without a handler stay grey; EnableCommands runs once every handler is set.
  for (auto& [name, a] : actions_) a->setEnabled(static_cast<bool>(a->Handler()));
}

// Sets the enabled state of the named commands afresh once their handlers are known. The loop goes
// by the handler alone, so the narrower rules must come after it; placed before, they would be
// overwritten.
void TMainForm::EnableCommands() {
  for (auto& [name, a] : actions_) a->setEnabled(static_cast<bool>(a->Handler()));
  // Needs a handler and also a counter with WIO cards among the sources.
  Action("ViewWIONew")->setEnabled(Action("ViewWIONew")->Handler() && sessions_->AnyCounterWithWIOCards());
  UpdateViewActions();
}

// Enables the commands that depend on the kind of the active view. Kind 0 stands for no usable
// active view.
void TMainForm::UpdateViewActions() {
  // activeChild_ counts from 1 and the slots from 0. With 0 the subtraction wraps to a huge index,
  // which is harmless only because the next condition tests activeChild_ > 0 before the slot is
  // used.
  const size_t slot = static_cast<size_t>(activeChild_ - 1);
  // Form empties itself when its view is deleted, so a slot whose view has gone is treated like no
  // active view.
  const int32_t k = activeChild_ > 0 && slot < childArray_.size() && !childArray_[slot].Form.isNull()
                        ? childArray_[slot].Kind
                        : 0;
  // A matching view is not enough: a command without a handler stays grey, just as in
  // EnableCommands().
  auto set = [this](const char* name, bool on) {
    if (TQmxAction* a = Action(name)) a->setEnabled(on && a->Handler());
  };
  set("GraphCenter", k == ckGraphic);
  // The message commands also serve the message view before any view is active.
  set("MessageClear", k == ckMessage || k == 0);
  set("MessageSave", k == ckMessage || k == 0);
  set("ViewChange", k >= ckGraphic && k <= ckTextSensor);
}

// Fills the bar in display order. Entries come in two sorts: named actions from actions_, whose
// state EnableCommands() governs, and plain entries made on the spot, which keep the state given
// here until something sets it directly.
void TMainForm::CreateMenus() {
  QMenuBar* bar = menuBar();
  // Entries made this way are not in actions_, so Action() does not find them and EnableCommands()
  // does not touch them.
  auto addMenuItem = [](QMenu* menu, const QString& caption, bool enabled) {
    QAction* a = menu->addAction(caption);
    a->setEnabled(enabled);
    return a;
  };

  sourceMenu_ = bar->addMenu(QStringLiteral("&Source"));
  sourceMenu_->setObjectName(QStringLiteral("Source1"));
  sourceSeparator_ = sourceMenu_->addSeparator();
  sourceSeparator_->setObjectName(QStringLiteral("N_Source"));
  sourceMenu_->addAction(Action("SourceNew"));

  windowMenu_ = bar->addMenu(QStringLiteral("&Window"));
  windowMenu_->setObjectName(QStringLiteral("Window1"));
  windowMenu_->setToolTip(QStringLiteral("Fensterbezogene Anweisungen"));
  windowMenu_->addAction(Action("ViewGraphic"));
  windowMenu_->addAction(Action("ViewText"));
  windowMenu_->addAction(Action("ViewWIONew"));
  windowMenu_->addAction(Action("ViewChange"));
  windowMenu_->addSeparator();
  windowMenu_->addAction(Action("GraphCenter"));
  windowMenu_->addSeparator();
  windowMenu_->addAction(Action("ViewMessages"));
  windowMenu_->addAction(Action("MessageClear"));
  windowMenu_->addAction(Action("MessageSave"));
  windowMenu_->addSeparator();

  // Created without entries; at this point only its place in the bar is fixed.
  actionMenu_ = bar->addMenu(QStringLiteral("&Action"));
  actionMenu_->setObjectName(QStringLiteral("Action1"));

  loggingMenu_ = bar->addMenu(QStringLiteral("&Logging"));
  loggingMenu_->setObjectName(QStringLiteral("Logging1"));
  loggingMenu_->addAction(Action("LogNewDef"));
  addMenuItem(loggingMenu_, QStringLiteral("Show in Info Box"), false);
  QAction* rootFolder = addMenuItem(loggingMenu_, QStringLiteral("Root Folder..."), false);
  rootFolder->setObjectName(QStringLiteral("cmdOutputPath"));
  rootFolder->setToolTip(QStringLiteral("Select root folder for debug and logging files"));
  addMenuItem(loggingMenu_, QStringLiteral("Time settings..."), false)
      ->setObjectName(QStringLiteral("cmdLogTimeSettings"));
  loggingMenu_->addAction(Action("DebugFiles"));
  // The entries of the log definitions are kept at the end of this menu, so they come below this
  // separator.
  loggingMenu_->addSeparator();

  optionsMenu_ = bar->addMenu(QStringLiteral("&Options"));
  optionsMenu_->setObjectName(QStringLiteral("Options1"));
  QMenu* decWin = optionsMenu_->addMenu(QStringLiteral("Decimal separator window"));
  decWin->addAction(Action("OptionDecSepWinPoint"));
  decWin->addAction(Action("OptionDecSepWinComma"));
  QMenu* decLog = optionsMenu_->addMenu(QStringLiteral("Decimal separator logfiles"));
  decLog->addAction(Action("OptionDecSepLogPoint"));
  decLog->addAction(Action("OptionDecSepLogComma"));
  QMenu* temp = optionsMenu_->addMenu(QStringLiteral("Temperature unit"));
  temp->addAction(Action("OptionTempUnitCelsius"));
  temp->addAction(Action("OptionTempUnitFahrenheit"));
  // Adds a command that calls a method of this window. The caption is captured as a bare pointer
  // and read again at each click, so callers must pass a string literal or other text that
  // outlives the menu.
  auto addCommand = [this, &addMenuItem](const char* caption, const char* name,
                                         void (TMainForm::*handler)()) {
    QAction* a = addMenuItem(optionsMenu_, QString::fromUtf8(caption), true);
    a->setObjectName(QString::fromUtf8(name));
    connect(a, &QAction::triggered, this, [this, caption, handler] {
      Guarded(std::string("TMainForm.MenuClick ") + caption, [&] { (this->*handler)(); });
    });
  };
  addCommand("Email Notifications...", "cmdEmailNotifications",
             &TMainForm::EmailNotificationsExecute);
  addCommand("Config Email Server...", "cmdConfigEmailServer",
             &TMainForm::ConfigEmailServerExecute);
  addCommand("Popup Message Notifications...", "cmdBigNotifications",
             &TMainForm::BigNotificationsExecute);
  optionsMenu_->addSeparator();
  QAction* save = addMenuItem(optionsMenu_, QStringLiteral("Save Settings"), true);
  save->setObjectName(QStringLiteral("cmdSaveSettings"));
  connect(save, &QAction::triggered, this, [this] {
    Guarded("TMainForm.MenuClick Save Settings", [&] {
      DebugLog(dcUserInput, "TMainForm.MenuClick Save Settings");
      SaveSettingsLater();
    });
  });

  helpMenu_ = bar->addMenu(QStringLiteral("&Help"));
  helpMenu_->setObjectName(QStringLiteral("Help1"));
  helpMenu_->setToolTip(QStringLiteral("Hilfethemen"));
  QMenu* manual = helpMenu_->addMenu(QStringLiteral("User Manual"));
  manual->setObjectName(QStringLiteral("cmdUserManual"));
  addMenuItem(manual, QStringLiteral("English"), false)->setObjectName(QStringLiteral("cmdUserManualEn"));
  addMenuItem(manual, QStringLiteral("German"), false)->setObjectName(QStringLiteral("cmdUsermanualDe"));
  manual->setEnabled(false);
  helpMenu_->addSeparator();
  helpMenu_->addAction(Action("HelpAbout"));
  // "Memory Map" and the internal test menu stay hidden.
}

// ---- Creation step ---------------------------------------------------------------------------------

void TMainForm::SetupDebugLogger() {
  // The id is -1 when there is no DebugConf; the calls below are made with it all the same.
  const int32_t id = DebugConf ? DebugConf->LoggerId() : -1;
  LogSetMode(id, logCreateNew, 0);
  std::string invalidText;
  std::string debugRoot = settings_.GetDebugRootFolder();
  // The answers lead to different ends: a usable folder is taken as it is, one that refuses files
  // is replaced for this run only, and an invalid one is replaced in the settings too.
  const TDebugFolder state = CheckDebugFolder(debugRoot);
  if (state == TDebugFolder::dfRefusesFiles) {
    // Kept as the user set it (the sources tell their own files); the
    // program's debug file of this run goes to the folder beside it.
    invalidText = "Invalid path DebugRootFolder=" + debugRoot;
    // Kept because debugRoot is overwritten next, while the comparison and the report still need
    // the refused path.
    const std::string refused = debugRoot;
    debugRoot = settings_.AppFolder + "Debug/";
    // When the refused folder is the default one itself there is nothing to move to, so no report
    // is made and only the log line further down tells of it. The comparison is by text, so the
    // same folder without its trailing slash counts as another one.
    if (refused != debugRoot)
      settings_.ReportBadValue("DebugRootFolder", refused,
                               "refuses files; it is kept, the program's debug file of this run goes to " +
                                   debugRoot);
    (void)RunFileWork<bool>([debugRoot] {
      std::string error;
      return MakeFolders(debugRoot, error);
    });
  } else if (state == TDebugFolder::dfInvalid) {
    // Neither there nor to be made: replaced for good.
    invalidText = "Invalid path DebugRootFolder=" + debugRoot;
    const std::string refused = debugRoot;
    debugRoot = settings_.AppFolder + "Debug/";
    // Told in the message list: the debug files go elsewhere from now on.
    if (refused != debugRoot)
      settings_.ReportBadValue("DebugRootFolder", refused, "is an invalid path, debug files go to " + debugRoot);
    // Only this branch writes the setting, so the replacement also holds for later starts.
    settings_.SetDebugRootFolder(debugRoot);
    (void)RunFileWork<bool>([debugRoot] {
      std::string error;
      return MakeFolders(debugRoot, error);
    });
  }
  LogSetHistory(id, true);
  // Set whether or not main logging is on; only the log file's name depends on that switch.
  LogSetExceptionFolder(id, debugRoot);
  if (settings_.GetDebugLogMain()) {
    LogSetFileName(id, WithSlash(debugRoot) + appName_ + ".txt");
    // The error text was held back until here so that it is logged after the file name is set and
    // lands in the new file.
    if (!invalidText.empty()) DebugLogError(dcMain, invalidText);
  }
}

// Places the bar from the stored bounds or, with default settings, across the whole desktop width.
// FormCreate() calls it after the constructor has fixed the height.
void TMainForm::ApplySavedBounds() {
  constexpr int32_t kMax = kMaxScreenCoordinate;
  const int32_t left = settings_.GetIntegerInRange("Main_Left", kDesignLeft, -kMax, kMax);
  const int32_t top = settings_.GetIntegerInRange("Main_Top", kDesignTop, -kMax, kMax);
  int32_t width = settings_.GetIntegerInRange("Main_Width", kDesignWidth, 0, kMax);
  settings_.GetIntegerInRange("Main_Height", kDesignHeight, 0, kMax);
  QPoint pos(left, top);
  if (settings_.GetBool("Main_DefaultSettings", true)) {
    pos = QPoint(1, 1);
    // The frame's right edge on the screen's last column (moving places the frame).
    const QMargins m = FrameMargins(*this);
    // Example: on a desktop 1920 wide that starts at 0, with frame margins of 4 on either side,
    // the width is 1920 - 1 - 4 - 4 = 1911. The frame is then 1919 wide and, starting at column 1,
    // ends on column 1919.
    width = screens_->DesktopRect().width() - 1 - m.left() - m.right();
  }
  move(pos);
  // A stored width of 0 is in range, so it is raised to 1. The present height is passed on, which
  // keeps the bar at menu height whatever was stored.
  resize(std::max(1, width), height());
  // Comes last so that it works on the final position and size.
  CheckScreenPosition(*this);
}

// Second step after the constructor. It returns false only when the library version is refused,
// and by then neither the mail sender nor the signal handler exists, so LosGehts() must not
// follow. Unusable folders and a failed signal set-up are reported but do not stop the start.
bool TMainForm::FormCreate() {
  setWindowTitle(ToQ(fmt::format("{}  Version {} - {}", kMainCaption, kAppVersion, kAppVersionDate)));
  const std::string exe = GetExeFileName();
  // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole text is taken as the
  // name.
  std::string base = exe.substr(exe.rfind('/') + 1);
  const size_t dot = base.rfind('.');
  // Cuts the last suffix: "prog.bin" gives "prog". A name whose only dot comes first is kept
  // whole, as cutting would leave nothing. It must be set before SetupDebugLogger(), which names
  // the log file after it.
  appName_ = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  SetupDebugLogger();
  LogMain(fmt::format("TMainForm.FormCreate: LogId={}, Version={}",
                      DebugConf ? DebugConf->LoggerId() : -1, FromQ(windowTitle())));
  const std::string logRoot = settings_.GetLogRootFolder();
  if (!FolderUsable(logRoot)) {
    DebugLogError(dcMain, "Invalid path LogRootFolder=" + logRoot);
    // The replacement goes into the settings, so the later steps already read the new folder.
    settings_.SetLogRootFolder(settings_.AppFolder + "Logs/");
  }
  // Starts with 20 empty slots and -1 as the highest used index; this must be done before
  // LosGehts() creates the first view.
  childArray_.assign(20, TChildItem{});
  maxChildIndex_ = -1;
  CreateSyncList();
  if (Action("ViewMessages")) Action("ViewMessages")->Tag = 8;
  if (Action("InfoShowLogging")) Action("InfoShowLogging")->Tag = 4;
  if (Action("InfoShowScrambler")) Action("InfoShowScrambler")->Tag = 3;
  ApplySavedBounds();

  // Option radios show the stored choices.
  Action(settings_.FormatLog.DecimalSeparator == '.' ? "OptionDecSepLogPoint"
                                                     : "OptionDecSepLogComma")->setChecked(true);
  // Whatever is not a point is shown as comma. Checking one action unchecks the other of its
  // exclusive group, and setChecked() does not emit triggered().
  Action(settings_.FormatWin.DecimalSeparator == '.' ? "OptionDecSepWinPoint"
                                                     : "OptionDecSepWinComma")->setChecked(true);
  // Only 0 selects Celsius; any other stored unit is shown as Fahrenheit.
  Action(settings_.TempUnit == 0 ? "OptionTempUnitCelsius" : "OptionTempUnitFahrenheit")
      ->setChecked(true);

  dllInfo_ = Multi_GetDllInfo();
  LogMain("TMainForm.FormCreate: DllInfo=" + dllInfo_);
  libVersionOk_ = IsLibVersionAccepted(dllInfo_);
  if (!libVersionOk_) {
    const std::string text =
        "Invalid version of ZT library: " + dllInfo_ + ", minimal version needed: 19.3.1";
    DebugLogError(dcMain, text);
    ErrorBox(text, FromQ(windowTitle()));
    // Leaves before the mail sender and the signal handler are set up.
    return false;
  }

  // MakeMailSender can supply another sender; without it the standard one is made. The sender
  // comes first because the mailer on the next line is built on it, and ApplyMailLogin() then
  // gives it its login.
  mailSender_ = MakeMailSender ? MakeMailSender() : std::make_unique<TEMailSender>();
  mailer_ = std::make_unique<TEMailSenderMailer>(*mailSender_);
  ApplyMailLogin();

  // Installed by the program before anything else; a test's window installs it here.
  std::string error;
  // A failure is logged and shown, but FormCreate() still goes on and returns true.
  if (!InstallTermSignal(error)) {
    DebugLogError(dcAlways, error);
    ErrorBox(error, FromQ(windowTitle()));
  }
  SetTermSignalHandler(this, [this](int sig) {
    LogMain(fmt::format("DoSig {}", sig));
    // Only these two signals end the session; others that reach the handler are just logged.
    if (sig == SIGTERM || sig == SIGINT) DoEndSession();
  });
  return true;
}

// ---- Start-up step -----------------------------------------------------------------------------------

void TMainForm::LosGehts() {
  LogMain("TMainForm.LosGehts");
  // Done first in this step because the handlers added since the constructor are in place by now.
  EnableCommands();
  InfoChildOrigin = InfoOrigin();
  // Every new source signals this event; buffers running empty do not reset it.
  receiveEvent_ = std::make_unique<TZT_Event>();
  // The library gets a bare pointer and receiveEvent_ keeps the ownership, so the event must live
  // as long as a source may signal it.
  Multi_SetReceiveEvent(receiveEvent_.get(), false);
  if (sessions_->SessionsAvailable()) {
    sessions_->RestoreSessions(settings_);
    // With no source restored the user gets one chance to make one. If there is still none
    // afterwards, the program is cancelled.
    if (sessions_->SessionCount() == 0) {
      ErrorBox("Please choose a connection or app will be canceled", FromQ(windowTitle()));
      sessions_->SourceNew();
      if (sessions_->SessionCount() == 0) {
        DebugLogError(dcMain, "TMainForm.LosGehts: no connection, cancel app");
        // Set before close(), which delivers the close event during the call. The return then
        // leaves started_ unset and no view is made.
        appCanceled_ = true;
        close();
        return;
      }
    }
  }
  // -1 means that no count was ever stored, which leads to the default windows below. A stored 0
  // is different: the user closed with no views, so none are made.
  const int32_t childCount = settings_.GetCountInRange("ChildCount", -1, -1, kMaxStoredViews, "View_", "_");
  LogMain(fmt::format("TMainForm.LosGehts.ChildCount={}", childCount));
  LogMain("TMainForm.LosGehts.MessageChild");
  // The message view belongs to no source and is made on each start, whether or not the settings
  // hold views.
  if (TMDIChild* m = CreateChildView(ckMessage, nullptr, -1, false, false)) {
    const QRect r = m->Bounds();
    if (m->DefaultSettings()) {
      // Right-aligned with the bar, as low as the screen allows while it
      // covers no info window's title (the default views fill the room left
      // of the info windows); the frame inside the screen.
      const QRect area = ScreenArea();
      const QMargins f = FrameMargins(*m);
      const QSize frame = r.size() + QSize(f.left() + f.right(), f.top() + f.bottom());
      // The right edge follows the bar but stays within the screen.
      const int right = std::min(OuterBounds(*this).right(), area.right());
      // QRect::right() is the last column inside, hence the + 1: with right = 1919 and a frame 600
      // wide, left is 1320. If the frame is wider than the screen, the left edge of the screen
      // wins and the frame sticks out on the right.
      const int left = std::max(area.left(), right - frame.width() + 1);
      std::vector<QRect> kept{OuterBounds(*this)};
      if (splash_ != nullptr && splash_->isVisible()) kept.push_back(OuterBounds(*splash_));
      std::vector<QRect> infos;
      for (QWidget* info : sessions_->InfoWindows()) infos.push_back(OuterBounds(*info));
      const int top = TopBesideTitles(area, left, frame, kept, infos, TitleBarHeight(*this));
      // left and top describe the frame, while SetBounds() gets the area inside it, so the frame
      // margins are added.
      m->SetBounds(QRect(QPoint(left + f.left(), top + f.top()), r.size()));
      KeepInsideOnceFramed(*m);
    }
    m->FreezeBounds();
  }
  if (childCount == -1) {
    // Without any source there is nothing to show and front() would have no element, so the
    // default views are made only when the list is not empty. It is ascending, so they go to the
    // source with the lowest index.
    const std::vector<int32_t> existing = ExistingSessions();
    if (!existing.empty()) {
      LogMain("TMainForm.LosGehts First App start -> create default windows");
      CreateDefaultViews(existing.front(), true);
    }
  }
  // Restored views: the factories of the view kinds plug in as they are built.
  std::vector<std::pair<int32_t, QWidget*>> stacking;  // the stored place from the back, the view
  // Collected first and placed after the loop, when the other restored windows are already up.
  std::vector<TMDIChild*> misfits;
  for (int32_t n = 1; n <= childCount; ++n) {
    const std::string p = fmt::format("View_{}_", n);
    if (!settings_.HasKeysWithPrefix(p)) continue;  // not stored: nothing to read or add
    const std::string idText = settings_.GetString(p + "Id", "0");
    int32_t kind = 0;
    // Only settings before version 5 use the old numbers. Newer files must skip this step, because
    // a present number would be changed as well: 4 would become 3.
    if (TryStrToInt(TrimText(idText), kind) && settings_.ReadIniVersion() < 5) kind = ConvertOldViewId(kind);
    // A kind in range is still refused when no factory is registered for it, so CreateChildView()
    // is not asked for something nobody can build.
    const bool known = kind == ckMessage || (kind >= 1 && kind <= 9 && factories_.count(kind) != 0);
    if (!known) {
      // Not made; the window's lines stay in the file under its number.
      settings_.ReportBadValue(p + "Id", idText, "is not a window kind (1..9), the window is not opened and its "
                                                 "settings are kept");
      keptViews_[n] = settings_.LinesWithPrefix(p);
      continue;
    }
    // The message view was already made above; making it again from its stored entry would give a
    // second one.
    if (kind == ckMessage) continue;
    const int32_t sIndex = settings_.GetIntegerInRange(p + "Session", 0);
    const bool sCopy = settings_.GetBool(p + "SessionCopy", false);
    LogMain(fmt::format("TMainForm.LosGehts {}, sIndex={}, aCopy={}", p, sIndex, BoolText(sCopy)));
    // A window without a stored second source must not wait for one, so the key's presence is
    // tested before its index is asked about.
    const bool hasSecond = settings_.IndexOfName(p + "SecondSession") >= 0;
    const int32_t second = hasSecond ? settings_.GetIntegerInRange(p + "SecondSession", -1) : -1;
    const bool secondKept = hasSecond && sessions_->IsKeptAside(second);
    if (sessions_->IsKeptAside(sIndex) || secondKept) {
      // A window of a source kept aside waits with it, under its number.
      LogMain(fmt::format("TMainForm.LosGehts {} shows a source that is not opened: kept", p));
      // The source's own message tells its windows; one of another source is told here.
      if (!sessions_->IsKeptAside(sIndex))
        settings_.ReportBadValue(p + "SecondSession", std::to_string(second),
                                 fmt::format("is source {}, which is not opened: this window of source {} is not "
                                             "opened and its settings are kept",
                                             SessionLetter(second), SessionLetter(sIndex)));
      keptViews_[n] = settings_.LinesWithPrefix(p);
      continue;
    }
    TSessionItem* session = sessions_->SessionByIndex(sIndex, sCopy);
    TMDIChild* view = CreateChildView(kind, session, sIndex, sCopy, true);
    if (view == nullptr) {
      // A view that could not be made keeps its stored lines under its number, like the unknown
      // kinds above.
      keptViews_[n] = settings_.LinesWithPrefix(p);
      continue;
    }
    const int32_t s2 = settings_.GetIntegerInRange(p + "SecondSession", -1);
    const bool s2Copy = settings_.GetBool(p + "SecondSessionCopy", false);
    // The second source is set before the settings are read, so ReadSettings() works on a view
    // that already has both of its sources.
    view->SetSecondSession(sessions_->SessionByIndex(s2, s2Copy), s2, s2Copy);
    view->ReadSettings(settings_, p);
    // The caption names what the stored settings chose (columns, mode).
    view->UpdateCaption();
    // One that no longer fits the screen (a smaller one now) is placed as a new view.
    if (!ScreenArea().contains(view->Bounds())) misfits.push_back(view);
    view->FreezeBounds();
    view->show();
    KeepInsideOnceFramed(*view);
    // Views without a stored place are left out of the restored order.
    if (settings_.IndexOfName(p + "Stacking") >= 0)
      stacking.emplace_back(settings_.GetIntegerInRange(p + "Stacking", 0), view);
  }
  for (TMDIChild* view : misfits) {
    LogMain("TMainForm.LosGehts placed anew: " + FromQ(view->windowTitle()));
    FitNewWindow(*view);
    view->FreezeBounds();
  }
  NumberSameCaptions();
  if (activeChild_ > 0) SetActiveChild(activeChild_);
  // Without a stored count the default views were just created, and their order is left as it is.
  if (childCount != -1) RestoreStacking(std::move(stacking));

  LogMain("TMainForm.LosGehts.MultiSampler");
  // An optional hook, called when the sources and the views are already in place.
  if (RestoreLogDefinitions) RestoreLogDefinitions();

  LogMain("TMainForm.LosGehts.Notifications");
  notifications_->UpdateSources();
  notifications_->ReadSettings(settings_);
  // Only the pointer is handed over; mailer_ stays the owner, so it has to outlive its use there.
  notifications_->SetMailer(mailer_.get());
  if (mailSender_) notifications_->SetDefaultSender(mailSender_->SenderAddress());

  // Sources are opened only now, so that their first data and messages meet finished views, log
  // definitions and notification rules.
  sessions_->OpenAllAndStart();
  TellBadSettings();
  started_ = true;
  if (messages_.HasError()) newThreadErrors_ = true;
  // An idle display timer brings no Tick(), so errors from the start-up are followed up directly
  // here instead of waiting for one.
  if (newThreadErrors_ && !displayTimer_.isActive()) {
    DebugLogError(dcMain, "TMainForm.LosGehts no running session");
    UpdateRunningConnections();
  }
  LogMain("TMainForm.LosGehts END");
}

// Takes the views with their stored places, adds the info windows and the message list, and raises
// them all from the back to the front. The list is taken by value because it is extended and
// sorted here.
void TMainForm::RestoreStacking(std::vector<std::pair<int32_t, QWidget*>> stacking) {
  // The windows in the order they lay at the close, views, info windows and
  // the message list together; they stay so until the user brings another
  // one in front. Stored without a place (by an older version), the info
  // windows and the message list come in front of the views.
  bool unplaced = false;
  for (QWidget* w : sessions_->InfoWindows()) {
    // The cast gives nullptr for a window that is not a TInfoChild. The key then holds -1 but is
    // not looked up, since the pointer is tested first.
    const auto* info = qobject_cast<TInfoChild*>(w);
    const std::string key = fmt::format("Info_{}_Stacking", info != nullptr ? info->SessionIndex() : -1);
    if (info != nullptr && settings_.IndexOfName(key) >= 0)
      stacking.emplace_back(settings_.GetIntegerInRange(key, 0), w);
    else if (w->isVisible())
      unplaced = true;
  }
  if (TMessageChild* m = MessageView()) {
    if (settings_.IndexOfName("ViewMessage_Stacking") >= 0)
      stacking.emplace_back(settings_.GetIntegerInRange("ViewMessage_Stacking", 0), m);
    else if (m->isVisible())
      unplaced = true;
  }
  // Stable, so windows with equal places keep the order in which they were added: views, then info
  // windows, then the message list. The later ones are raised later and end up in front.
  std::stable_sort(stacking.begin(), stacking.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string order;
  for (const auto& [place, w] : stacking) {
    // Each raise() puts a window above those before it: places 2, 0 and 1 are raised as 0, 1, 2,
    // and the one with 2 lies on top.
    w->raise();
    order += fmt::format(" {}:{}", place, FromQ(w->objectName().isEmpty() ? w->windowTitle() : w->objectName()));
  }
  LogMain("TMainForm.LosGehts stacking from the back" + order);
  // A single visible window without a place is enough to bring all visible info windows and the
  // message list forward, including those that had a stored place. Hidden ones do not count.
  if (unplaced) RaiseInfoWindows();
}

void TMainForm::RaiseInfoWindows() {
  // The info windows in the order they were opened, so that one covering the
  // lower half of another stays above it (InfoWindows() come by source
  // number), then the message list; an info window whose title the list
  // would hide, clear of the list's own title, stays above it.
  std::vector<QWidget*> infos;
  for (QWidget* w : sessions_->InfoWindows())
    if (w->isVisible()) {
      w->raise();
      infos.push_back(w);
    }
  TMessageChild* m = MessageView();
  // With no visible message list nothing can hide an info title, and the order reached so far
  // stands.
  if (m == nullptr || !m->isVisible()) return;
  m->raise();
  const QRect list = OuterBounds(*m);
  // The title is the top strip of the outer frame, over its full width.
  const QRect listTitle(list.topLeft(), QSize(list.width(), TitleBarHeight(*m)));
  for (QWidget* w : infos) {
    const QRect r = OuterBounds(*w);
    // Example in the same columns, with titles 20 high: the list covers rows 300 to 600. An info
    // window in rows 400 to 500 has its title hidden and is clear of the list's title, so it is
    // raised. One in rows 310 to 410 would cover the list's title at 300 to 319 and stays below.
    if (QRect(r.topLeft(), QSize(r.width(), TitleBarHeight(*w))).intersects(list) && !r.intersects(listTitle))
      w->raise();
  }
}

// Gives the indexes in ascending order, so front() is the lowest existing source. Gaps are
// allowed, hence each index is tried instead of counting up to the number of sources.
std::vector<int32_t> TMainForm::ExistingSessions() const {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < kMaxSessionLetters; ++i)
    if (sessions_->SessionByIndex(i, false) != nullptr) out.push_back(i);
  return out;
}

// Does nothing when there is no popup window or the entry is null, so callers need not check
// either.
void TMainForm::ShowPopup(const TNotificationPtr& entry) {
  if (bigMessage_ != nullptr && entry) bigMessage_->ShowNotification(entry);
}

// Gives the sender the configured login or, failing that, the default one, and derives the default
// sender address from it. FormCreate() calls it at the start and ConfigEmailServerExecute() after
// a change.
void TMainForm::ApplyMailLogin() {
  if (!mailSender_) return;
  // Only borrowed: nothing in this method frees the login, whichever of the two sources it comes
  // from.
  TEMailServerLogin* login = nullptr;
  if (!settings_.EMailIsDefault) {
    try {
      login = settings_.GetEMailConfigLogin();
    } catch (const std::exception& e) {
      DebugLogException("TMainForm.FormCreate configured mail login", e);
    }
    // Reached both when no login is configured and when reading it threw. The settings are
    // switched to the default server, so they agree with the login that is really used.
    if (login == nullptr) settings_.SetEMailIsDefault(true);
  }
  if (login == nullptr) login = settings_.DefaultLogin.get();
  if (login != nullptr) mailSender_->SetServerLogin(*login);
  // Asked after SetServerLogin(), so the address belongs to the login just set. If it is empty,
  // the sender from the settings is used instead.
  const std::string sender = mailSender_->SenderAddress();
  notifications_->SetDefaultSender(sender.empty() ? settings_.DefaultSender : sender);
}

void TMainForm::EmailNotificationsExecute() {
  DebugLog(dcUserInput, "TMainForm.MenuClick Email Notifications");
  if (emailNotify_ == nullptr) return;
  emailNotify_->FillSourceCombo(ExistingSessions());
  emailNotify_->LoadNotifications(notifications_->Rules());
  // Cancelling leaves here, so the rules are replaced only by an accepted dialog.
  if (emailNotify_->exec() != QDialog::Accepted) return;
  notifications_->ReplaceMailRules(emailNotify_->Notifications());
}

// Shows the stored mail server for editing and applies an accepted answer at once. Nothing is
// written to the settings before the dialog is accepted.
void TMainForm::ConfigEmailServerExecute() {
  DebugLog(dcUserInput, "TMainForm.MenuClick Config Email Server");
  if (configEmail_ == nullptr) return;
  configEmail_->SetDefaultServer(settings_.EMailIsDefault);
  TEMailServerLogin* config = nullptr;
  try {
    config = settings_.GetEMailConfigLogin();
  } catch (const std::exception&) {
    // A stored login that cannot be read is no reason to keep the dialog shut: it opens without
    // those values, and the user can enter new ones.
    config = nullptr;
  }
  if (config != nullptr) {
    configEmail_->SetHostName(config->Host);
    configEmail_->SetUserName(config->User);
    configEmail_->SetAuthNeeded(config->Auth);
    configEmail_->SetPassword(config->GetPlainPass());
  }
  if (configEmail_->exec() != QDialog::Accepted) return;
  settings_.SetEMailIsDefault(configEmail_->GetDefaultServer());
  // Choosing the default server only flips the switch. The configured login is not overwritten, so
  // its values are still there when the user switches back.
  if (!configEmail_->GetDefaultServer()) {
    auto login = TEMailServerLogin::Create(configEmail_->GetUserName(), configEmail_->GetHostName(),
                                           configEmail_->GetPassword(),
                                           configEmail_->GetSenderName(),
                                           configEmail_->GetAuthNeeded(), settings_.MailPassKey);
    settings_.SetEMailConfigLogin(std::move(login));
  }
  // Makes the new choice take effect without a restart.
  ApplyMailLogin();
}

void TMainForm::BigNotificationsExecute() {
  DebugLog(dcUserInput, "TMainForm.MenuClick Popup Message Notifications");
  if (bigNotify_ == nullptr) return;
  bigNotify_->FillNotificationList(notifications_->PopupEntries(), [this](int32_t s) {
    // Rules can name a source that does not exist at the moment; the list gets -1 instead of a
    // colour for it.
    return sessions_->SessionByIndex(s, false) != nullptr ? sessions_->SessionColour(s) : -1;
  });
  bigNotify_->exec();
}

void TMainForm::SourceNewExecute() {
  DebugLog(dcUserInput, "TMainForm.SourceNewExecute");
  // With a real session shell the whole task is passed on to it. Otherwise the dialog is shown
  // here and its answer ends as an error in the message list.
  if (sessions_->SessionsAvailable()) {
    sessions_->SourceNew();
    return;
  }
  // Without sessions the dialog can be filled, but no source is made.
  if (connectionDialog_ == nullptr) return;
  connectionDialog_->SetTransmitChannels(0);
  if (connectionDialog_->exec() != QDialog::Accepted) return;
  AddError(kNoSession, kCodeConnectFailed, 0,
           "Sources are not available in this build: " + connectionDialog_->GetOpenString());
}

// ---- Bar events -----------------------------------------------------------------------------------------

void TMainForm::FormChangeBounds() {
  // Move and resize events can arrive before there is a splash window or without one.
  if (splash_ == nullptr) return;
  const QRect f = frameGeometry();
  // Right-aligned with the bar's frame and 30 pixels below it: a frame at 0,0 that is 1220 wide
  // and 50 high puts a splash window 300 wide at 920,80.
  splash_->move(f.left() + f.width() - splash_->width(), f.top() + f.height() + 30);
}

void TMainForm::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  Guarded("TMainForm.FormChangeBounds", [&] { FormChangeBounds(); });
}

void TMainForm::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  Guarded("TMainForm.FormChangeBounds", [&] { FormChangeBounds(); });
}

// Lets the other windows follow the bar: minimising it records the state of each view and hides
// the info windows, and restoring it shows again what was open. Other states, such as maximised,
// change nothing.
void TMainForm::FormWindowStateChange() {
  LogMain(fmt::format("TMainForm.FormWindowStateChange Sender=TMainForm, WindowState={}",
                      static_cast<int>(windowState())));
  // Tested as a flag because a minimised window can carry the maximised flag as well.
  if (windowState() & Qt::WindowMinimized) {
    LogMain("TMainForm.FormWindowStateChange minimize -> save child states");
    for (size_t i = 0; i < childArray_.size(); ++i) {
      if (TMDIChild* v = childArray_[i].Form.data()) {
        // A view that is hidden at this moment is recorded as minimised, so that the restore below
        // does not bring up a window the user did not have open.
        childArray_[i].SavedWindowState = v->isVisible() ? v->windowState() : Qt::WindowMinimized;
        LogMain(fmt::format("child[{}] {} WindowState={}", i, FromQ(v->windowTitle()),
                            static_cast<int>(childArray_[i].SavedWindowState)));
      }
    }
    // Info windows cannot be minimised (no window manager iconifies a
    // toolbar window with the bar): hide them; the restore shows them.
    for (QWidget* info : sessions_->InfoWindows()) info->hide();
  } else if (windowState() == Qt::WindowNoState) {
    LogMain("TMainForm.FormWindowStateChange normal -> restore child states");
    for (size_t i = 0; i < childArray_.size(); ++i) {
      TMDIChild* v = childArray_[i].Form.data();
      // Empty slots and views recorded in any state other than normal are left alone.
      if (v == nullptr || childArray_[i].SavedWindowState != Qt::WindowNoState) continue;
      LogMain(fmt::format("child[{}] {} WindowState=0", i, FromQ(v->windowTitle())));
      v->show();
    }
    for (QWidget* info : sessions_->InfoWindows()) info->isMinimized() ? info->showNormal() : info->show();
  }
}

// This handler also gets changes of font, palette, title and the like, so only real changes of the
// window state are passed on. The base class goes first.
void TMainForm::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange)
    Guarded("TMainForm.FormWindowStateChange", [&] { FormWindowStateChange(); });
}

}  // namespace qmx
