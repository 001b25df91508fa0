#include "app/main_form.h"

#include <fmt/format.h>

#include <QActionEvent>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QWindowStateChangeEvent>
#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/splash_form.h"
#include "app/term_signal.h"
#include "base/netaddr.h"
#include "dialogs/big_message_form.h"
#include "dialogs/big_notify_form.h"
#include "dialogs/config_email_server.h"
#include "dialogs/email_notify_form.h"
#include "mail/email_sender.h"
#include "sessions/session_item.h"
#include "base/debug_conf.h"
#include "base/logger.h"
#include "base/utils.h"
#include "dialogs/connection_settings.h"
#include "sources/source_api.h"
#include "views/graph_logic.h"
#include "views/graphic_child.h"
#include "views/hmv_child.h"
#include "views/info_child.h"
#include "views/text_child.h"
#include "views/message_child.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

constexpr int32_t kCodeInternalException = 51;
// Thread events dropped by a full event list are announced when the run of
// drops ends, or after this many ticks of a run that goes on.
constexpr int32_t kSyncDropAnnounceTicks = 600;
constexpr int32_t kMaxSessionLetters = 26;
constexpr int32_t kCodeConnectFailed = 72;
constexpr int32_t kCodeIniError = 61;
constexpr int32_t kGraphModeSensor = 3;
constexpr int32_t kGraphModeHMVdiff = 5;
constexpr int kDesignLeft = 72;
constexpr int32_t kMaxScreenCoordinate = 100'000;
constexpr int32_t kMaxStoredViews = 1000;
constexpr int kDesignTop = 27;
constexpr int kDesignWidth = 1220;
constexpr int kDesignHeight = 26;

void LogMain(std::string_view text) { DebugLog(dcMain, text); }

// A folder is usable when it exists or can be created.
bool FolderUsable(const std::string& folder) {
  try {
    if (folder.empty()) return false;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return true;
    return std::filesystem::create_directories(folder, ec) && !ec;
  } catch (...) {
    return false;
  }
}

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder;
}

// Shows a window restored from the task bar, in front and focused.
void BringToFront(QWidget& window) {
  if (window.isMinimized())
    window.showNormal();
  else
    window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace

int32_t ConvertOldViewId(int32_t kind) {
  static const int32_t kNew[] = {1, 1, 1, 3, 3, 3, 3, 8, 9, 4, 7, 1, 1, 3, 6, 2, 5};
  if (kind < 1 || kind > 17) return kind;
  return kNew[kind - 1];
}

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
  notifications_ = std::make_unique<TNotificationList>();
  // Asked on worker threads too: the shell answers from its locked registry.
  notifications_->SetSessions({[this] { return sessions_->SessionIndexes(); },
                               [this](int32_t s) { return sessions_->SessionName(s); }});
  // Popups of window-thread posts are shown by the posts after the message
  // list's lock is released; those of worker threads by the display timer.
  notifications_->SetDefaultSender(settings_.DefaultSender);
  {
    std::string host, address, error;
    if (GetFirstLocalIP(host, address, error)) notifications_->SetHostName(host);
  }
  messages_.SetNotifier([this](TMessageItem& item) { notifications_->NotifyMessage(item); });
  setWindowTitle(QString::fromLatin1(kMainCaption));
  QFont f = font();
  f.setPixelSize(11);
  setFont(f);
  QPalette p = palette();
  p.setColor(QPalette::Window, p.color(QPalette::Dark));
  setPalette(p);
  auto* central = new QWidget(this);
  central->setFixedHeight(0);
  setCentralWidget(central);
  displayTimer_.setInterval(100);
  connect(&displayTimer_, &QTimer::timeout, this, [this] { Tick(); });
  checkTimer_.setInterval(60'000);
  saveTimer_.setInterval(250);
  connect(&saveTimer_, &QTimer::timeout, this, [this] { Guarded("TMainForm.SaveTimerTick", [&] { SaveTimerTick(); }); });
  saveTimer_.start();
  qApp->installEventFilter(this);
  CreateActions();
  CreateMenus();
  setGeometry(kDesignLeft, kDesignTop, kDesignWidth, kDesignHeight);
  const int barHeight = menuBar()->sizeHint().height();
  setFixedHeight(barHeight);
  ChooseMessageFile = [this] {
    QFileDialog dlg(this, QStringLiteral("Save Messages"), QStringLiteral("Messages.txt"),
                    QStringLiteral("text files (*.txt);;all files (*)"));
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setDefaultSuffix(QStringLiteral("txt"));
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::string();
    return FromQ(dlg.selectedFiles().first());
  };
}

TMainForm::~TMainForm() {
  if (!destroying_) Shutdown();
}

TQmxAction* TMainForm::MakeAction(const std::string& name, const std::string& category,
                                  const std::string& caption, int32_t tag, int32_t group) {
  auto* a = new TQmxAction(ToQ(name), ToQ(caption), this);
  a->Category = category;
  a->Tag = tag;
  a->GroupIndex = group;
  actions_[name] = a;
  return a;
}

TQmxAction* TMainForm::Action(const std::string& name) const {
  const auto it = actions_.find(name);
  return it == actions_.end() ? nullptr : it->second;
}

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
  for (int32_t i = 0; i < 8; ++i) MakeAction(kModes[i], "Device", kModeCaptions[i], i, i < 7 ? 2 : 0);
  const char* const kRates[] = {"1ms",   "2ms", "5ms", "10ms", "20ms", "50ms", "100ms",
                                "200ms", "500ms", "1s", "2s",  "5s",   "10s",  "20s"};
  for (int32_t i = 0; i < 14; ++i)
    MakeAction(std::string("Rate") + kRates[i], "Device", kRates[i], i, 3);
  MakeAction("ScramblerOff", "Device", "Off", 0, 4);
  MakeAction("ScramblerAuto", "Device", "Auto", 14, 4);
  MakeAction("ScramblerTrim", "Device", "Trim", 15, 4);
  MakeAction("SourceChange", "Source", "&Change Source...");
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
  MakeAction("OptionDecSepWinPoint", "Options", "point", 0, 5);
  MakeAction("OptionDecSepWinComma", "Options", "comma", 0, 5);
  MakeAction("OptionDecSepLogPoint", "Options", "point", 0, 6);
  MakeAction("OptionDecSepLogComma", "Options", "comma", 0, 6);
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
    if (a->GroupIndex <= 0) continue;
    a->setCheckable(true);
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

void TMainForm::EnableCommands() {
  for (auto& [name, a] : actions_) a->setEnabled(static_cast<bool>(a->Handler()));
  Action("ViewWIONew")->setEnabled(Action("ViewWIONew")->Handler() && sessions_->AnyCounterWithWIOCards());
  UpdateViewActions();
}

void TMainForm::UpdateViewActions() {
  const size_t slot = static_cast<size_t>(activeChild_ - 1);
  const int32_t k = activeChild_ > 0 && slot < childArray_.size() && !childArray_[slot].Form.isNull()
                        ? childArray_[slot].Kind
                        : 0;
  auto set = [this](const char* name, bool on) {
    if (TQmxAction* a = Action(name)) a->setEnabled(on && a->Handler());
  };
  set("GraphCenter", k == ckGraphic);
  // The message commands also serve the message view before any view is active.
  set("MessageClear", k == ckMessage || k == 0);
  set("MessageSave", k == ckMessage || k == 0);
  set("ViewChange", k >= ckGraphic && k <= ckTextSensor);
}

void TMainForm::CreateMenus() {
  QMenuBar* bar = menuBar();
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
      try {
        SaveSettings(false);
        SettingsSaved({}, false);
      } catch (const EReadOnlyFile& e) {
        SettingsSaved(e.what(), true);
      } catch (const EFileError& e) {
        SettingsSaved(e.what(), false);
      }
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
  const int32_t id = DebugConf ? DebugConf->LoggerId() : -1;
  LogSetMode(id, logCreateNew, 0);
  std::string invalidText;
  std::string debugRoot = settings_.GetDebugRootFolder();
  if (!FolderUsable(debugRoot)) {
    invalidText = "Invalid path DebugRootFolder=" + debugRoot;
    debugRoot = settings_.AppFolder + "Debug/";
    settings_.SetDebugRootFolder(debugRoot);
    FolderUsable(debugRoot);
  }
  LogSetHistory(id, true);
  LogSetExceptionFolder(id, debugRoot);
  if (settings_.GetDebugLogMain()) {
    LogSetFileName(id, WithSlash(debugRoot) + appName_ + ".txt");
    if (!invalidText.empty()) DebugLogError(dcMain, invalidText);
  }
}

void TMainForm::ApplySavedBounds() {
  constexpr int32_t kMax = kMaxScreenCoordinate;
  const int32_t left = settings_.GetIntegerInRange("Main_Left", kDesignLeft, -kMax, kMax);
  const int32_t top = settings_.GetIntegerInRange("Main_Top", kDesignTop, -kMax, kMax);
  int32_t width = settings_.GetIntegerInRange("Main_Width", kDesignWidth, 0, kMax);
  settings_.GetIntegerInRange("Main_Height", kDesignHeight, 0, kMax);
  QPoint pos(left, top);
  if (settings_.GetBool("Main_DefaultSettings", true)) {
    pos = QPoint(1, 1);
    width = screens_->DesktopRect().width() - 1;
  }
  move(pos);
  resize(std::max(1, width), height());
  CheckScreenPosition(*this);
}

bool TMainForm::FormCreate() {
  setWindowTitle(ToQ(fmt::format("{}  Version {} - {}", kMainCaption, kAppVersion, kAppVersionDate)));
  const std::string exe = GetExeFileName();
  std::string base = exe.substr(exe.rfind('/') + 1);
  const size_t dot = base.rfind('.');
  appName_ = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  SetupDebugLogger();
  LogMain(fmt::format("TMainForm.FormCreate: LogId={}, Version={}",
                      DebugConf ? DebugConf->LoggerId() : -1, FromQ(windowTitle())));
  const std::string logRoot = settings_.GetLogRootFolder();
  if (!FolderUsable(logRoot)) {
    DebugLogError(dcMain, "Invalid path LogRootFolder=" + logRoot);
    settings_.SetLogRootFolder(settings_.AppFolder + "Logs/");
  }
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
  Action(settings_.FormatWin.DecimalSeparator == '.' ? "OptionDecSepWinPoint"
                                                     : "OptionDecSepWinComma")->setChecked(true);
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
    return false;
  }

  mailSender_ = MakeMailSender ? MakeMailSender() : std::make_unique<TEMailSender>();
  mailer_ = std::make_unique<TEMailSenderMailer>(*mailSender_);
  ApplyMailLogin();

  termSignal_ = new TTermSignal(this);
  std::string error;
  if (!termSignal_->Install(
          [this](int sig) {
            LogMain(fmt::format("DoSig {}", sig));
            if (sig == 15) DoEndSession();
          },
          error)) {
    DebugLogError(dcAlways, error);
    ErrorBox(error, FromQ(windowTitle()));
  }
  return true;
}

// ---- Start-up step -----------------------------------------------------------------------------------

void TMainForm::LosGehts() {
  LogMain("TMainForm.LosGehts");
  EnableCommands();
  InfoChildOrigin = InfoOrigin();
  // Every new source signals this event; buffers running empty do not reset it.
  receiveEvent_ = std::make_unique<TZT_Event>();
  Multi_SetReceiveEvent(receiveEvent_.get(), false);
  if (sessions_->SessionsAvailable()) {
    sessions_->RestoreSessions(settings_);
    if (sessions_->SessionCount() == 0) {
      ErrorBox("Please choose a connection or app will be canceled", FromQ(windowTitle()));
      sessions_->SourceNew();
      if (sessions_->SessionCount() == 0) {
        DebugLogError(dcMain, "TMainForm.LosGehts: no connection, cancel app");
        appCanceled_ = true;
        close();
        return;
      }
    }
  }
  const int32_t childCount = settings_.GetIntegerInRange("ChildCount", -1, -1, kMaxStoredViews);
  LogMain(fmt::format("TMainForm.LosGehts.ChildCount={}", childCount));
  LogMain("TMainForm.LosGehts.MessageChild");
  if (TMDIChild* m = CreateChildView(ckMessage, nullptr, -1, false, false)) {
    const QRect r = m->Bounds();
    if (m->DefaultSettings()) {
      // Right-aligned with the bar, below it or, with info windows there, below them
      // (the default views fill the room left of the info windows).
      const int right = OuterBounds(*this).right();
      int top = OuterBounds(*this).bottom() + 1 + TitleBarHeight(*this);
      for (QWidget* info : sessions_->InfoWindows())
        top = std::max(top, OuterBounds(*info).bottom() + 1 + TitleBarHeight(*this));
      top = std::min(top, std::max(screens_->DesktopRect().top(), screens_->DesktopRect().bottom() - r.height()));
      const int left = std::max(screens_->DesktopRect().left(), right - 1 - r.width());
      m->SetBounds(QRect(left, top, r.width(), r.height()));
    }
    m->FreezeBounds();
  }
  if (childCount == -1) {
    const std::vector<int32_t> existing = ExistingSessions();
    if (!existing.empty()) {
      LogMain("TMainForm.LosGehts First App start -> create default windows");
      CreateDefaultViews(existing.front(), true);
    }
  }
  // Restored views: the factories of the view kinds plug in as they are built.
  for (int32_t n = 1; n <= childCount; ++n) {
    const std::string p = fmt::format("View_{}_", n);
    if (!settings_.HasKeysWithPrefix(p)) continue;  // not stored: nothing to read or add
    int32_t kind = settings_.GetIntegerInRange(p + "Id", 0);
    if (settings_.ReadIniVersion() < 5) kind = ConvertOldViewId(kind);
    if (kind == ckMessage) continue;
    const int32_t sIndex = settings_.GetIntegerInRange(p + "Session", 0);
    const bool sCopy = settings_.GetBool(p + "SessionCopy", false);
    LogMain(fmt::format("TMainForm.LosGehts {}, sIndex={}, aCopy={}", p, sIndex, BoolText(sCopy)));
    TSessionItem* session = sessions_->SessionByIndex(sIndex, sCopy);
    TMDIChild* view = CreateChildView(kind, session, sIndex, sCopy, true);
    if (view == nullptr) continue;
    const int32_t s2 = settings_.GetIntegerInRange(p + "SecondSession", -1);
    const bool s2Copy = settings_.GetBool(p + "SecondSessionCopy", false);
    view->SetSecondSession(sessions_->SessionByIndex(s2, s2Copy), s2, s2Copy);
    view->ReadSettings(settings_, p);
    // The caption names what the stored settings chose (columns, mode).
    view->UpdateCaption();
    view->FreezeBounds();
    view->show();
  }
  NumberSameCaptions();
  if (activeChild_ > 0) SetActiveChild(activeChild_);

  LogMain("TMainForm.LosGehts.MultiSampler");
  if (RestoreLogDefinitions) RestoreLogDefinitions();

  LogMain("TMainForm.LosGehts.Notifications");
  notifications_->UpdateSources();
  notifications_->ReadSettings(settings_);
  notifications_->SetMailer(mailer_.get());
  if (mailSender_) notifications_->SetDefaultSender(mailSender_->SenderAddress());

  sessions_->OpenAllAndStart();
  started_ = true;
  if (messages_.HasError()) newThreadErrors_ = true;
  if (newThreadErrors_ && !displayTimer_.isActive()) {
    DebugLogError(dcMain, "TMainForm.LosGehts no running session");
    UpdateRunningConnections();
  }
  LogMain("TMainForm.LosGehts END");
}

std::vector<int32_t> TMainForm::ExistingSessions() const {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < kMaxSessionLetters; ++i)
    if (sessions_->SessionByIndex(i, false) != nullptr) out.push_back(i);
  return out;
}

void TMainForm::ShowPopup(const TNotificationPtr& entry) {
  if (bigMessage_ != nullptr && entry) bigMessage_->ShowNotification(entry);
}

void TMainForm::ApplyMailLogin() {
  if (!mailSender_) return;
  TEMailServerLogin* login = nullptr;
  if (!settings_.EMailIsDefault) {
    try {
      login = settings_.GetEMailConfigLogin();
    } catch (const std::exception& e) {
      DebugLogException("TMainForm.FormCreate configured mail login", e);
    }
    if (login == nullptr) settings_.SetEMailIsDefault(true);
  }
  if (login == nullptr) login = settings_.DefaultLogin.get();
  if (login != nullptr) mailSender_->SetServerLogin(*login);
  const std::string sender = mailSender_->SenderAddress();
  notifications_->SetDefaultSender(sender.empty() ? settings_.DefaultSender : sender);
}

void TMainForm::EmailNotificationsExecute() {
  DebugLog(dcUserInput, "TMainForm.MenuClick Email Notifications");
  if (emailNotify_ == nullptr) return;
  emailNotify_->FillSourceCombo(ExistingSessions());
  emailNotify_->LoadNotifications(notifications_->Rules());
  if (emailNotify_->exec() != QDialog::Accepted) return;
  notifications_->ReplaceMailRules(emailNotify_->Notifications());
}

void TMainForm::ConfigEmailServerExecute() {
  DebugLog(dcUserInput, "TMainForm.MenuClick Config Email Server");
  if (configEmail_ == nullptr) return;
  configEmail_->SetDefaultServer(settings_.EMailIsDefault);
  TEMailServerLogin* config = nullptr;
  try {
    config = settings_.GetEMailConfigLogin();
  } catch (const std::exception&) {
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
  if (!configEmail_->GetDefaultServer()) {
    auto login = TEMailServerLogin::Create(configEmail_->GetUserName(), configEmail_->GetHostName(),
                                           configEmail_->GetPassword(),
                                           configEmail_->GetSenderName(),
                                           configEmail_->GetAuthNeeded(), settings_.MailPassKey);
    settings_.SetEMailConfigLogin(std::move(login));
  }
  ApplyMailLogin();
}

void TMainForm::BigNotificationsExecute() {
  DebugLog(dcUserInput, "TMainForm.MenuClick Popup Message Notifications");
  if (bigNotify_ == nullptr) return;
  bigNotify_->FillNotificationList(notifications_->PopupEntries(), [this](int32_t s) {
    return sessions_->SessionByIndex(s, false) != nullptr ? sessions_->SessionColour(s) : -1;
  });
  bigNotify_->exec();
}

void TMainForm::SourceNewExecute() {
  DebugLog(dcUserInput, "TMainForm.SourceNewExecute");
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

// ---- Display timer -----------------------------------------------------------------------------------

void TMainForm::UpdateRunningConnections() {
  displayTimerLastRun_ = false;
  const int32_t count = sessions_->ConnectedCount();
  DebugLog(dcSource, fmt::format("TMainForm.UpdateRunningConnections anz={}", count));
  if (count > 0 || sessions_->OpensPending()) {
    displayTimer_.start();
  } else if (SyncCount() > 0 || newThreadErrors_ || newThreadInfos_) {
    displayTimer_.start();
    displayTimerLastRun_ = true;
  } else {
    displayTimer_.stop();
  }
}

void TMainForm::EnsureDisplayTimerRuns() {
  if (displayTimer_.isActive()) return;
  LogMain("TMainForm enable DisplayTimerLastRun");
  displayTimer_.start();
  displayTimerLastRun_ = true;
}

void TMainForm::CloseSessionViews(int32_t sessionIndex) {
  for (size_t i = 1; i < childArray_.size(); ++i) {
    TMDIChild* v = childArray_[i].Form.data();
    if (v == nullptr) continue;
    if (v->BaseSessionIndex(1) == sessionIndex || v->BaseSessionIndex(2) == sessionIndex) {
      LogMain(fmt::format("TMainForm.RemoveSession: Close MDIChild {} index={}", FromQ(v->windowTitle()), i));
      childArray_[i].Form = nullptr;
      delete v;
    }
  }
}

void TMainForm::RebindSessionViews(int32_t sessionIndex, TSessionItem* primary, TSessionItem* copy) {
  for (TMDIChild* v : Views(false)) {
    if (v->BaseSessionIndex(1) != sessionIndex && v->BaseSessionIndex(2) != sessionIndex) continue;
    v->SessionChanged(primary, sessionIndex, false);
    v->SessionChanged(copy, sessionIndex, true);
    v->UpdateSession(1);
    v->UpdateSession(2);
    MenuUpdateWindow(v);
  }
}

void TMainForm::UpdateSession(int32_t sessionIndex) {
  LogMain(fmt::format("TMainForm.UpdateSession[{}]", sessionIndex));
  TSessionItem* session = sessions_->SessionByIndex(sessionIndex, false);
  if (session != nullptr) {
    messages_.SetSessionColour(sessionIndex, sessions_->SessionColour(sessionIndex));
    if (TMessageChild* m = MessageView()) m->UpdateMessages(messages_.Snapshot());
  }
  for (TMDIChild* v : Views(false)) {
    if (v->BaseSessionIndex(1) == sessionIndex)
      v->UpdateSession(1);
    else if (v->BaseSessionIndex(2) == sessionIndex)
      v->UpdateSession(2);
    else
      continue;
    MenuUpdateWindow(v);
  }
  NumberSameCaptions();
}

void TMainForm::StageFailed(const char* debugText, const char* prefix, const std::exception& e) {
  DebugLogException(debugText, e);
  AddError(0, kCodeInternalException, 0,
           std::string(prefix) + ExceptionClassName(e) + "): " + e.what());
}

void TMainForm::Tick() {
  try {
    if (!started_) return;
    if (LockDisplayTimer > 0) {
      LogMain(fmt::format("TMainForm.DisplayTimerTimer locked {}", LockDisplayTimer));
      return;
    }
    sessions_->RunPendingChanges();
    // Kept running while a device opens on a worker, to take its result.
    if (displayTimerLastRun_ && !sessions_->OpensPending()) {
      displayTimerLastRun_ = false;
      displayTimer_.stop();
      LogMain("TMainForm.DisplayTimerTimer last run");
    }
    try {
      sessions_->ReadSerialNumbers();
    } catch (const std::exception& e) {
      StageFailed("TMainForm.DisplayTimerTimer Session.SerialNumber failed",
                  "Internal Exception DisplayTimer Session.SerialNumber(", e);
    }
    try {
      const int32_t n = SyncCount();
      if (n > 0) DebugLog(dcSync, fmt::format("TMainForm.DisplayTimerTimer SyncList.Count={}", n));
      // One slice per tick, so that the views are refreshed and the window
      // stays responsive however fast the workers post.
      syncDrained_ = 0;
      const auto sliceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSyncSliceMs);
      while (syncDrained_ < kSyncSliceRecords) {
        std::unique_ptr<TMainSyncData> record = TakeSync();
        if (!record) break;
        ++syncDrained_;
        if (DebugWanted(DebugConf.get(), dcSync)) DebugLog(dcSync, "TMainForm.DisplayTimerTimer " + record->ToString());
        if (!sessions_->AcceptsSyncRecord(*record)) {
          DebugLog(dcSync, "TMainForm.DisplayTimerTimer record of a removed session ignored");
          continue;
        }
        // The record is freed also when its handler fails.
        Dispatch(*record);
        if (std::chrono::steady_clock::now() >= sliceEnd) break;
      }
      if (n > 0 && SyncCount() > 0)
        DebugLog(dcSync, fmt::format("TMainForm.DisplayTimerTimer slice of {} done, SyncList.Count={}", syncDrained_,
                                     SyncCount()));
    } catch (const std::exception& e) {
      StageFailed("TMainForm.DisplayTimerTimer Synchronize failed",
                  "Internal Exception DisplayTimer Synchronize(", e);
    }
    AnnounceDroppedSyncRecords();
    // Records left for the next slice keep the timer for one more tick.
    if (!displayTimer_.isActive() && SyncCount() > 0) {
      displayTimer_.start();
      displayTimerLastRun_ = true;
    }
    // Each view on its own: a failing view neither starves the others nor
    // repeats its report every tick until it succeeds again.
    for (TMDIChild* v : Views(false)) {
      const int32_t tag = v->Tag();
      try {
        v->UpdateDisplay();
        failingViews_.erase(tag);
      } catch (const std::exception& e) {
        if (failingViews_.insert(tag).second)
          StageFailed("TMainForm.DisplayTimerTimer Child.UpdateDisplay failed",
                      "Internal Exception DisplayTimer Child.UpdateDisplay(", e);
      } catch (...) {
        if (failingViews_.insert(tag).second) LogGuardedFailure("TMainForm.DisplayTimerTimer Child.UpdateDisplay");
      }
    }
    try {
      if (newThreadErrors_ || newThreadInfos_) {
        if (newThreadErrors_ && MessageView() == nullptr) {
          LogMain("TMainForm.DisplayTimer Create MessageChild");
          CreateChildView(ckMessage, nullptr, -1, false, false);
        }
        LogMain("TMainForm.DisplayTimer reset message flags");
        newThreadErrors_ = false;
        newThreadInfos_ = false;
        // Popups asked for on worker threads are shown here, on the GUI thread.
        for (const auto& item : messages_.TakeViaThread())
          if (TNotificationPtr entry = notifications_->TakePendingPopup(*item)) ShowPopup(entry);
        if (TMessageChild* m = MessageView()) {
          LogMain("TMainForm.DisplayTimer MessageChild.UpdateDisplay");
          m->UpdateMessages(messages_.Snapshot());
          LogMain("TMainForm.DisplayTimer MessageChild.UpdateDisplay finished");
        }
      }
    } catch (const std::exception& e) {
      StageFailed("TMainForm.DisplayTimerTimer Messages Update failed",
                  "Internal Exception DisplayTimer Messages Update(", e);
    }
    try {
      sessions_->UpdateInfoPanels();
    } catch (const std::exception& e) {
      StageFailed("TMainForm.DisplayTimerTimer info.UpdatePanel failed",
                  "Internal Exception DisplayTimer Info.UpdatePanel(", e);
    }
  } catch (const std::exception& e) {
    DebugLogException("TMainForm.DisplayTimerTimer", e);
  } catch (...) {
    LogGuardedFailure("TMainForm.DisplayTimerTimer");
  }
}

void TMainForm::AnnounceDroppedSyncRecords() {
  const uint64_t dropped = TakeSyncDropped();
  if (dropped > 0) {
    syncDropped_ += dropped;
    ++syncDropTicks_;
  }
  if (syncDropped_ == 0 || (dropped > 0 && syncDropTicks_ < kSyncDropAnnounceTicks)) return;
  const uint64_t count = syncDropped_;
  syncDropped_ = 0;
  syncDropTicks_ = 0;
  DebugLogError(dcSync, fmt::format("TMainForm.DisplayTimerTimer {} thread events dropped, SyncList full", count));
  AddError(0, kCodeInternalException, int32_t(std::min<uint64_t>(count, INT32_MAX)),
           fmt::format("{} window events dropped: the event list was full", count));
}

std::vector<TMDIChild*> TMainForm::Views(bool withMessageView) const {
  std::vector<TMDIChild*> out;
  for (size_t i = 0; i < childArray_.size(); ++i) {
    if (i == 0 && !withMessageView) continue;
    if (TMDIChild* v = childArray_[i].Form.data()) out.push_back(v);
  }
  return out;
}

void TMainForm::Dispatch(const TMainSyncData& record) {
  const int32_t index = record.SenderIndex;
  switch (record.What) {
    case swDataReset: SetDataReset(index, false); break;
    case swDataResetHMV: SetDataReset(index, true); break;
    case swChannelCount: SetTransmittedChannels(index); break;
    case swHMVChannels: SetTransmittedHMVs(index); break;
    case swWIOCards: SetTransmittedWIOs(index); break;
    case swRateIndex: SetRateChanged(index, record.Code, record.aInt); break;
    case swMode: SetModeChanged(index, record.Code & 0xFF); break;
    case swScrambler: SetScramblerChanged(index, record.Code & 0xFF); break;
    case swPhaseDiffReset: SetPhaseDiffReset(index); break;
    case swReSync: SetReSync(index); break;
    case swQMBOnly:
    case swHMVOnly: sessions_->SessionPartsChanged(index, record.What); break;
    case swHMVCalibration: ClearHmvGraphs(index); break;
    case swQHRData: QhrDataChanged(index); break;
    case swDeviceOpened: sessions_->DeviceOpened(record); break;
    default: break;  // logged only
  }
}

void TMainForm::SetDataReset(int32_t index, bool hmv) {
  DebugLog(dcSync, fmt::format("TMainForm.{}[{}]", hmv ? "SetDataResetHMV" : "SetDataReset", index));
  for (TMDIChild* v : Views(true)) {
    if (v->BaseSessionIndex(1) < 0) continue;
    if (v->BaseSessionIndex(1) == index && v->ShowsHmvData(1) == hmv)
      v->DataReset();
    else if (v->BaseSessionIndex(2) == index && v->ShowsHmvData(2) == hmv)
      v->DataReset();
  }
}

void TMainForm::SetTransmittedChannels(int32_t index) {
  DebugLog(dcSync, fmt::format("TMainForm.SetTransmittedChannels[{}]", index));
  for (TMDIChild* v : Views(true)) {
    if (v->BaseSessionIndex(1) < 0) continue;
    if (v->BaseSessionIndex(1) == index) v->ChannelCount();
    if (v->BaseSessionIndex(2) == index) v->ChannelCount2nd();
  }
  sessions_->InfoStatusChanged(index);
}

void TMainForm::SetTransmittedHMVs(int32_t index) {
  DebugLog(dcSync, fmt::format("TMainForm.SetTransmittedHMVs[{}]", index));
  for (size_t i = 1; i < childArray_.size(); ++i) {
    TMDIChild* v = childArray_[i].Form.data();
    if (v == nullptr || v->BaseSessionIndex(1) < 0) continue;
    if (childArray_[i].Kind == ckGraphic) {
      if ((v->GraphicMode(1) == kGraphModeHMVdiff && v->BaseSessionIndex(1) == index) ||
          (v->GraphicMode(2) == kGraphModeHMVdiff && v->BaseSessionIndex(2) == index))
        v->ChannelCount();
    } else if (childArray_[i].Kind == ckHMV && v->BaseSessionIndex(1) == index) {
      v->ChannelCount();
    }
  }
  sessions_->InfoStatusChanged(index);
}

void TMainForm::SetTransmittedWIOs(int32_t index) {
  DebugLog(dcSync, fmt::format("TMainForm.SetTransmittedWIOs[{}]", index));
  for (TMDIChild* v : Views(true))
    if (v->BaseSessionIndex(1) >= 0 && v->BaseSessionIndex(1) == index) v->WIOCount();
  sessions_->InfoStatusChanged(index);
  Action("ViewWIONew")->setEnabled(sessions_->AnyCounterWithWIOCards());
}

void TMainForm::SetRateChanged(int32_t index, int32_t rateIndex, int32_t intervalMs) {
  sessions_->RateChanged(index, rateIndex);
  for (size_t i = 1; i < childArray_.size(); ++i) {
    TMDIChild* v = childArray_[i].Form.data();
    if (v == nullptr || v->BaseSessionIndex(1) < 0 || v->BaseSessionIndex(1) != index) continue;
    const int32_t k = childArray_[i].Kind;
    if (k == ckGraphic || k == ckAllan || k == ckTextAllan) v->SetIntervalMs(intervalMs);
  }
}

void TMainForm::SetModeChanged(int32_t index, int32_t mode) {
  sessions_->ModeChanged(index, mode);
  if (index < 0) return;
  for (TMDIChild* v : Views(true)) {
    if (v->BaseSessionIndex(1) != index && v->BaseSessionIndex(2) != index) continue;
    v->UpdateCaption();
    MenuUpdateWindow(v);
  }
}

void TMainForm::SetScramblerChanged(int32_t index, int32_t state) {
  sessions_->ScramblerChanged(index, state);
}

void TMainForm::SetPhaseDiffReset(int32_t index) {
  if (index < 0) return;
  for (size_t i = 1; i < childArray_.size(); ++i) {
    TMDIChild* v = childArray_[i].Form.data();
    if (v == nullptr || childArray_[i].Kind != ckGraphic) continue;
    if (v->BaseSessionIndex(1) == index || v->BaseSessionIndex(2) == index) v->PhaseDiffResetted();
  }
}

void TMainForm::SetReSync(int32_t index) {
  DebugLog(dcSync, fmt::format("TMainForm.SetReSync[{}]", index));
  if (!sessions_->ReSync(index))
    DebugLogError(dcSync, fmt::format("TMainForm.SetReSync[{}]: ActionSyncEnable not found", index));
}

void TMainForm::ClearHmvGraphs(int32_t index) {
  for (size_t i = 1; i < childArray_.size(); ++i) {
    TMDIChild* v = childArray_[i].Form.data();
    if (v == nullptr || childArray_[i].Kind != ckGraphic || v->BaseSessionIndex(1) < 0) continue;
    if ((v->GraphicMode(1) == kGraphModeHMVdiff && v->BaseSessionIndex(1) == index) ||
        (v->GraphicMode(2) == kGraphModeHMVdiff && v->BaseSessionIndex(2) == index))
      v->ClearGraph();
  }
}

void TMainForm::QhrDataChanged(int32_t index) {
  auto plain = [](int32_t mode) { return mode != kGraphModeSensor && mode != kGraphModeHMVdiff; };
  for (size_t i = 1; i < childArray_.size(); ++i) {
    TMDIChild* v = childArray_[i].Form.data();
    if (v == nullptr || childArray_[i].Kind != ckGraphic || v->BaseSessionIndex(1) < 0) continue;
    if ((v->BaseSessionIndex(1) == index && plain(v->GraphicMode(1))) ||
        (v->BaseSessionIndex(2) == index && plain(v->GraphicMode(2))))
      v->ClearGraph();
  }
  for (size_t i = 1; i < childArray_.size(); ++i) {
    TMDIChild* v = childArray_[i].Form.data();
    if (v != nullptr && childArray_[i].Kind == ckText && v->BaseSessionIndex(1) >= 0 &&
        v->BaseSessionIndex(1) == index)
      v->UpdateSession(1);
  }
}

// ---- Messages ------------------------------------------------------------------------------------------

void TMainForm::MessageCallback(int32_t sessionIndex, int32_t code, int32_t value,
                                const std::string& text, int32_t kind, bool fromThread) {
  if (closing_) {
    DebugLog(dcMessages, fmt::format("TMainForm.MessageCallback closing, dropped [{}]: ({}) {}",
                                     sessionIndex, code, text));
    return;
  }
  switch (kind) {
    case mkError:
      fromThread ? AddErrorThread(sessionIndex, code, value, text)
                 : AddError(sessionIndex, code, value, text);
      break;
    case mkWarning:
      fromThread ? AddWarningThread(sessionIndex, code, value, text)
                 : AddWarning(sessionIndex, code, value, text);
      break;
    case mkInfo:
      fromThread ? AddInfoThread(sessionIndex, code, value, text)
                 : AddInfo(sessionIndex, code, value, text);
      break;
    default:
      break;
  }
}

void TMainForm::AddError(int32_t sessionIndex, int32_t code, int32_t value, const std::string& text,
                         bool popup) {
  DebugLog(dcMessages, fmt::format("TMainForm.AddError[{}]: ({}) {}", sessionIndex, code, text));
  const auto item = messages_.AddErrorIntern(sessionIndex, code, value, text, false);
  const TNotificationPtr entry = notifications_->PopupToShow(*item);
  if (popup) ShowPopup(entry);
  if (!started_) return;
  TMessageChild* m = MessageView();
  if (m == nullptr) m = static_cast<TMessageChild*>(CreateChildView(ckMessage, nullptr, -1, false, false));
  else m->UpdateMessages(messages_.Snapshot());
}

void TMainForm::AddWarning(int32_t sessionIndex, int32_t code, int32_t value,
                           const std::string& text) {
  DebugLog(dcMessages, fmt::format("TMainForm.AddWarning[{}]: ({}=0x{:02X}) {}", sessionIndex, code,
                                   code, text));
  const auto item = messages_.AddWarningIntern(sessionIndex, code, value, text, false);
  ShowPopup(notifications_->PopupToShow(*item));
  TMessageChild* m = MessageView();
  if (m == nullptr) m = static_cast<TMessageChild*>(CreateChildView(ckMessage, nullptr, -1, false, false));
  else m->UpdateMessages(messages_.Snapshot());
}

void TMainForm::AddInfo(int32_t sessionIndex, int32_t code, int32_t value, const std::string& text) {
  DebugLog(dcMessages,
           fmt::format("TMainForm.AddInfo[{}]: ({}=0x{:02X}) {}", sessionIndex, code, code, text));
  const auto item = messages_.AddInfoIntern(sessionIndex, code, value, text, false);
  ShowPopup(notifications_->PopupToShow(*item));
  if (TMessageChild* m = MessageView()) m->UpdateMessages(messages_.Snapshot());
}

void TMainForm::AddErrorThread(int32_t sessionIndex, int32_t code, int32_t value,
                               const std::string& text) {
  DebugLog(dcMessages,
           fmt::format("TMainForm.AddErrorThread[{}]: ({}) {}", sessionIndex, code, text));
  messages_.AddErrorIntern(sessionIndex, code, value, text, true);
  newThreadErrors_ = true;
}

void TMainForm::AddWarningThread(int32_t sessionIndex, int32_t code, int32_t value,
                                 const std::string& text) {
  DebugLog(dcMessages, fmt::format("TMainForm.AddWarningThread[{}]: ({}=0x{:02X}) {}", sessionIndex,
                                   code, code, text));
  messages_.AddWarningIntern(sessionIndex, code, value, text, true);
  newThreadErrors_ = true;
}

void TMainForm::AddInfoThread(int32_t sessionIndex, int32_t code, int32_t value,
                              const std::string& text) {
  DebugLog(dcMessages, fmt::format("TMainForm.AddInfoThread[{}]: ({}=0x{:02X}) {}", sessionIndex,
                                   code, code, text));
  messages_.AddInfoIntern(sessionIndex, code, value, text, true);
  newThreadInfos_ = true;
}

void TMainForm::MessageClearExecute() {
  DebugLog(dcUserInput, "TMainForm.MessageClearExecute");
  messages_.Clear();
  if (TMessageChild* m = MessageView()) m->UpdateMessages(messages_.Snapshot());
}

void TMainForm::MessageSaveExecute() {
  DebugLog(dcUserInput, "TMainForm.MessageSaveExecute");
  if (messages_.Empty()) {
    ErrorBox("No message to save", "Save Messages");
    DebugLogError(dcUserInput, "TMainForm.MessageSaveExecute: No message to save");
    return;
  }
  const std::string file = ChooseMessageFile ? ChooseMessageFile() : std::string();
  if (file.empty()) {
    DebugLog(dcUserInput, "TMainForm.MessageSaveExecute: canceled");
    return;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out)
    for (const std::string& line : messages_.SaveLines()) out << line << '\n';
  out.close();
  if (!out) {
    // The list stays as it is; the failure is logged and shown.
    const std::string text = "Cannot write " + file;
    DebugLogError(dcUserInput, "TMainForm.MessageSaveExecute: " + text);
    ErrorBox(text, "Save Messages");
    return;
  }
  DebugLog(dcUserInput, "TMainForm.MessageSaveExecute: saved to " + file);
}

// ---- Views ------------------------------------------------------------------------------------------------

void TMainForm::RegisterViewFactory(int32_t kind, TViewFactory factory) {
  factories_[kind] = std::move(factory);
}

TMessageChild* TMainForm::MessageView() const {
  if (childArray_.empty()) return nullptr;
  return qobject_cast<TMessageChild*>(childArray_[0].Form.data());
}

TMDIChild* TMainForm::CreateChildView(int32_t kind, TSessionItem* session, int32_t sessionIndex,
                                      bool isCopy, bool restored) {
  if (kind < 1 || kind > 9) return nullptr;
  if (kind != ckMessage && factories_.find(kind) == factories_.end()) {
    LogMain(fmt::format("TMainForm.CreateChildView kind {} not available", kind));
    return nullptr;
  }
  if (childArray_.empty()) childArray_.assign(20, TChildItem{});
  // The message view is unique.
  if (kind == ckMessage && !childArray_[0].Form.isNull()) return childArray_[0].Form.data();
  size_t slot = 0;
  if (kind != ckMessage) {
    slot = childArray_.size();
    for (size_t i = 1; i < childArray_.size(); ++i)
      if (childArray_[i].Form.isNull()) {
        slot = i;
        break;
      }
  }
  // The settings are read for so many views; no more are made.
  if (slot >= static_cast<size_t>(kMaxStoredViews)) {
    LogMain(fmt::format("TMainForm.CreateChildView more than {} views refused", kMaxStoredViews));
    return nullptr;
  }
  if (slot >= childArray_.size()) {
    LogMain(fmt::format("TMainForm.CreateChildView FChildArray verdoppeln, alt={}", childArray_.size()));
    childArray_.resize(childArray_.size() * 2);
  }
  if (static_cast<int32_t>(slot) > maxChildIndex_)
    maxChildIndex_ = static_cast<int32_t>(slot);
  else
    settings_.DeleteKeysWithPrefix(fmt::format("View_{}_", slot + 1));

  const int32_t number = static_cast<int32_t>(slot) + 1;
  auto callback = [form = QPointer<TMainForm>(this)](int32_t event, int32_t n) {
    if (form) form->ChildNotify(event, n);
  };
  TMDIChild* view = nullptr;
  if (kind == ckMessage) {
    auto* m = new TMessageChild(number, callback);
    m->OnFormCreate();
    m->setObjectName(ToQ(ChildKindPrefix(kind) + std::to_string(number)));
    m->BindActions(Action("MessageClear"), Action("MessageSave"));
    m->ReadSettings(settings_, "ViewMessage_");
    m->UpdateMessages(messages_.Snapshot());
    view = m;
  } else {
    view = factories_[kind](number, callback);
    if (view == nullptr) return nullptr;
    view->SetMainSession(session, sessionIndex, isCopy);
    view->OnFormCreate();
    view->setObjectName(ToQ(ChildKindPrefix(kind) + std::to_string(number)));
    // A new view starts in the cascade and shows its whole title; a restored
    // one reads its place and size.
    if (!restored) {
      view->FitTitleOnFirstShow();
      PlaceClient(*view, NextViewPosition(view->size()));
    }
  }
  TChildItem& item = childArray_[slot];
  item.Kind = kind;
  item.Form = view;
  item.Restored = restored;
  NumberSameCaptions();
  auto* entry = new QAction(view->windowTitle(), this);
  entry->setObjectName(ToQ(fmt::format("ShowView_{}", slot)));
  connect(entry, &QAction::triggered, this, [this, slot] {
    Guarded("TMainForm.MenuClick ShowView", [&] {
      if (slot < childArray_.size() && childArray_[slot].Form) {
        TMDIChild* v = childArray_[slot].Form.data();
        v->show();
        v->raise();
        v->activateWindow();
      }
    });
  });
  windowMenu_->addAction(entry);
  item.MenuItem = entry;
  // The caller shows the view once it has read its settings.
  return view;
}

void TMainForm::ChildNotify(int32_t event, int32_t number) {
  if (event == kChildDestroyed)
    ChildDestroyed(number);
  else if (event == kChildActivated)
    SetActiveChild(number);
}

void TMainForm::ChildDestroyed(int32_t number) {
  LogMain(fmt::format("TMainForm.ChildDestroyed: {}", number));
  if (destroying_) return;
  const size_t slot = static_cast<size_t>(number - 1);
  if (number < 1 || slot >= childArray_.size()) return;
  TChildItem& item = childArray_[slot];
  item.Form = nullptr;
  MarkSettingsChanged();
  failingViews_.erase(number);
  if (item.MenuItem) {
    windowMenu_->removeAction(item.MenuItem);
    item.MenuItem->deleteLater();
    item.MenuItem = nullptr;
  }
  if (number == activeChild_) activeChild_ = 0;
  NumberSameCaptions();
}

void TMainForm::SetActiveChild(int32_t number) {
  LogMain(fmt::format("TMainForm.SetActiveChild: {}, old={}", number, activeChild_));
  if (activeChild_ > 0 && activeChild_ != number &&
      static_cast<size_t>(activeChild_ - 1) < childArray_.size()) {
    if (TMDIChild* old = childArray_[static_cast<size_t>(activeChild_ - 1)].Form.data())
      old->SetInactiveChild();
  }
  activeChild_ = number;
  const size_t slot = static_cast<size_t>(number - 1);
  if (number < 1 || slot >= childArray_.size() || childArray_[slot].Form.isNull()) return;
  UpdateViewActions();
}

void TMainForm::NumberSameCaptions() {
  std::vector<TMDIChild*> views = Views(true);
  for (TMDIChild* v : views) v->SetSameCaptionNumber(0);
  std::vector<int32_t> numbers(views.size(), 0);
  for (size_t i = 0; i < views.size(); ++i) {
    if (numbers[i] != 0) continue;
    int32_t next = 2;
    for (size_t j = i + 1; j < views.size(); ++j) {
      if (numbers[j] == 0 && views[j]->CaptionText() == views[i]->CaptionText())
        numbers[j] = next++;
    }
    if (next > 2) numbers[i] = 1;
  }
  for (size_t i = 0; i < views.size(); ++i) views[i]->SetSameCaptionNumber(numbers[i]);
  MenuUpdateWindow(nullptr);
}

void TMainForm::MenuUpdateWindow(TMDIChild* view) {
  if (view != nullptr) {
    const size_t slot = static_cast<size_t>(view->Tag() - 1);
    if (slot < childArray_.size() && childArray_[slot].Form == view && childArray_[slot].MenuItem) {
      LogMain("TMainForm.MenuUpdateWindow Child=" + FromQ(view->windowTitle()));
      childArray_[slot].MenuItem->setText(view->windowTitle());
    }
    return;
  }
  LogMain("TMainForm.MenuUpdateWindow alle");
  for (size_t i = 0; i < childArray_.size(); ++i) {
    const TChildItem& item = childArray_[i];
    if (item.Form.isNull() || item.MenuItem.isNull()) continue;
    LogMain(fmt::format("TMainForm.MenuUpdateWindow Child[{}]={}", i, FromQ(item.Form->windowTitle())));
    item.MenuItem->setText(item.Form->windowTitle());
  }
}

void TMainForm::CheckScreenPosition(QWidget& window) {
  const QRect d = screens_->DesktopRect();
  const int32_t L = d.left(), T = d.top(), W = d.width(), H = d.height();
  LogMain(fmt::format("TMainForm.CheckScreenPosition: DesktopRect=l={}, t={}, w={}, h={}", L, T, W, H));
  int32_t left = window.x(), top = window.y(), width = window.width(), height = window.height();
  LogMain(fmt::format("TMainForm.CheckScreenPosition: Self={},{},{},{}", left, top, width, height));
  bool changed = false;
  auto adjust = [&](const char* what, int32_t& v, int32_t nv) {
    LogMain(fmt::format("TMainForm.CheckScreenPosition adjust {}: old={}, new={}", what, v, nv));
    v = nv;
    changed = true;
  };
  if (left > W - 20) adjust("left", left, L);
  if (top > H - 20) adjust("top", top, T);
  if (width > W) adjust("width", width, W);
  if (height > H) adjust("height", height, H);
  if (!changed) return;
  LogMain(fmt::format("TMainForm.CheckScreenPosition set bounds l={}, t={}, w={}, h={}", left, top,
                      width, height));
  window.move(left, top);
  window.resize(width, window.maximumHeight() < height ? window.height() : height);
}

void TMainForm::CreateDefaultViews(int32_t sessionIndex, bool firstStart) {
  const TDefaultViews kinds = sessions_->DefaultViewsOf(sessionIndex);
  TSessionItem* session = sessions_->SessionByIndex(sessionIndex, false);
  if (session == nullptr || !kinds.Wanted) return;
  LogMain(fmt::format("TMainForm create default windows for session {}{}", sessionIndex,
                      firstStart ? " (first start)" : ""));
  const int gap = TitleBarHeight(*this) + 2;
  // One view: made, given its mode, read from its (empty) settings and placed.
  auto make = [&](int32_t kind, bool copy, int32_t mode) -> TMDIChild* {
    TSessionItem* s = copy ? sessions_->SessionByIndex(sessionIndex, true) : session;
    if (s == nullptr) return nullptr;
    TMDIChild* v = CreateChildView(kind, s, sessionIndex, copy, false);
    if (v == nullptr) return nullptr;
    if (auto* g = qobject_cast<TGraphicChild*>(v)) g->SetGraphicMode(mode);
    v->ReadSettings(settings_, fmt::format("View_{}_", v->Tag()));
    if (auto* t = qobject_cast<TTextChild*>(v)) t->SetColumns(TTextChild::GetDefaultColumns());
    if (auto* h = qobject_cast<THmvChild*>(v)) h->SetColumns(THmvChild::GetDefaultColumns());
    if (kind == ckGraphic && kinds.Counter && kinds.IntervalMs > 0) v->SetIntervalMs(kinds.IntervalMs);
    return v;
  };
  auto below = [&](TMDIChild* v, TMDIChild* above) {
    if (v != nullptr && above != nullptr)
      PlaceClient(*v, QPoint(above->geometry().left(), above->geometry().bottom() + 1 + gap));
  };
  auto rightOf = [&](TMDIChild* v, TMDIChild* left) {
    if (v != nullptr && left != nullptr)
      PlaceClient(*v, QPoint(left->geometry().right() + 3, left->geometry().top()));
  };
  std::vector<TMDIChild*> made;
  if (!kinds.Counter) {
    TMDIChild* table = nullptr;
    TMDIChild* graph = nullptr;
    if (firstStart) {
      graph = make(ckGraphic, false, gmSensor);
      table = make(ckTextSensor, false, 0);
    } else {
      table = make(ckTextSensor, false, 0);
      graph = make(ckGraphic, false, gmSensor);
    }
    if (graph != nullptr && table != nullptr) {
      PlaceClient(*graph, table->geometry().topLeft());
      rightOf(table, graph);
    }
    made = {graph, table};
  } else {
    const bool qmb = kinds.Values;
    const bool hmv = kinds.Hmv;
    TMDIChild* freq = nullptr;
    TMDIChild* diff = nullptr;
    TMDIChild* values = nullptr;
    TMDIChild* hmvTable = nullptr;
    if (firstStart) {
      freq = qmb ? make(ckGraphic, false, gmFreqAbs) : nullptr;
      diff = hmv ? make(ckGraphic, true, gmHMVdiff) : nullptr;
      values = qmb ? make(ckText, false, 0) : nullptr;
      hmvTable = hmv ? make(ckHMV, true, 0) : nullptr;
    } else {
      values = qmb ? make(ckText, false, 0) : nullptr;
      hmvTable = hmv ? make(ckHMV, true, 0) : nullptr;
      freq = qmb ? make(ckGraphic, false, gmFreqAbs) : nullptr;
      diff = hmv ? make(ckGraphic, true, gmHMVdiff) : nullptr;
    }
    // Graphs in one column, tables in the column right of them.
    TMDIChild* first = freq != nullptr ? freq : diff;
    const std::vector<TMDIChild*> all{freq, diff, values, hmvTable};
    if (first != nullptr) {
      QPoint start = first->geometry().topLeft();
      for (TMDIChild* v : all)
        if (v != nullptr) start = QPoint(std::min(start.x(), v->geometry().left()), std::min(start.y(), v->geometry().top()));
      PlaceClient(*first, start);
    }
    below(diff, freq);
    TMDIChild* column = freq != nullptr ? freq : diff;
    if (values != nullptr) {
      rightOf(values, column);
      below(hmvTable, values);
    } else {
      rightOf(hmvTable, column);
    }
    made = all;
  }
  for (TMDIChild* v : made) {
    if (v == nullptr) continue;
    v->FreezeBounds();
    MenuUpdateWindow(v);
    v->show();
  }
  NumberSameCaptions();
}

QPoint TMainForm::NextViewPosition(const QSize& size) {
  const QRect d = screens_->DesktopRect();
  const QRect bar = OuterBounds(*this);
  const int step = TitleBarHeight(*this);
  const QPoint start(d.left() + 1, bar.bottom() + 1 + step);
  auto at = [&](int32_t k) { return start + QPoint(k * step, k * step); };
  QPoint p = at(cascade_);
  if (cascade_ > 0 && (p.x() + size.width() > d.right() || p.y() + size.height() > d.bottom())) {
    cascade_ = 0;
    p = start;
  }
  ++cascade_;
  return p;
}

QPoint TMainForm::InfoOrigin() const {
  const QRect bar = OuterBounds(*this);
  const int indicatorHeight = splash_ != nullptr ? splash_->height() : 22;
  // The logging indicator stands 30 pixels below the bar (FormChangeBounds).
  return QPoint(bar.right() - 1, bar.bottom() + 1 + 30 + indicatorHeight + 1 + TitleBarHeight(*this));
}

QAction* TMainForm::AddInfoMenuEntry(int32_t sessionIndex, QWidget* info) {
  auto* entry = new QAction(info->windowTitle(), this);
  entry->setObjectName(ToQ(fmt::format("ShowInfoView_{}", sessionIndex)));
  connect(entry, &QAction::triggered, this, [this, window = QPointer<QWidget>(info)] {
    Guarded("TMainForm.MenuClick ShowInfoView", [&] {
      if (!window.isNull()) BringToFront(*window);
    });
  });
  windowMenu_->addAction(entry);
  return entry;
}

void TMainForm::ViewMessagesExecute() {
  DebugLog(dcUserInput, "TMainForm.ViewMessagesExecute");
  TMessageChild* m = MessageView();
  if (m == nullptr) m = static_cast<TMessageChild*>(CreateChildView(ckMessage, nullptr, -1, false, false));
  if (m == nullptr) return;
  BringToFront(*m);
  SetActiveChild(m->Tag());
}

// ---- Saving and shutdown ---------------------------------------------------------------------------------

void TMainForm::SaveSettings(bool closing) {
  GatherSettings(closing);
  if (appCanceled_) {
    DebugLogError(dcMain, "TMainForm.SaveSettings AppCanceled NICHT speichern");
    return;
  }
  // Both files are tried; the first failure is passed on.
  std::optional<EReadOnlyFile> readOnly;
  std::optional<EFileError> failed;
  try {
    settings_.Save();
    writtenText_ = settings_.SaveText();
    seenRevision_ = settings_.Revision();
  } catch (const EReadOnlyFile& e) {
    readOnly = e;
  } catch (const EFileError& e) {
    failed = e;
  }
  try {
    if (DebugConf) DebugConf->Save();
  } catch (const EFileError& e) {
    if (!readOnly && !failed) failed = e;
  }
  if (readOnly) throw *readOnly;
  if (failed) throw *failed;
}

void TMainForm::MarkSettingsChanged() {
  const auto now = std::chrono::steady_clock::now();
  if (!settingsDirty_) dirtySince_ = now;
  settingsDirty_ = true;
  changedAt_ = now;
}

namespace {

// The lines of a settings text without the places and sizes of windows.
std::string WithoutBounds(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    const std::string_view name = line.substr(0, line.find('='));
    if (!name.ends_with("_Left") && !name.ends_with("_Top") && !name.ends_with("_Width") &&
        !name.ends_with("_Height")) {
      out += line;
      out += '\n';
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

void TMainForm::SaveTimerTick() {
  if (!started_ || closing_ || appCanceled_ || destroying_) return;
  for (const TSettingsWriter::TResult& r : settingsWriter_.TakeResults()) {
    LogMain(fmt::format("TMainForm.SaveTimerTick written in {:.1f} ms{}", r.Milliseconds,
                        r.Error.empty() ? std::string() : ": " + r.Error));
    SettingsSaved(r.Error, r.ReadOnly);
  }
  if (settings_.Revision() != seenRevision_) {
    seenRevision_ = settings_.Revision();
    MarkSettingsChanged();
  }
  const auto now = std::chrono::steady_clock::now();
  const bool due = settingsDirty_ && (now - changedAt_ >= SaveQuietTime || now - dirtySince_ >= SaveMaxDelay);
  const bool round = now - gatheredAt_ >= SaveRoundInterval;
  if (!due && !round) return;
  // Not in the middle of a change: a dialog or a source step still runs.
  if (QApplication::activeModalWidget() != nullptr || LockDisplayTimer > 0) return;
  if (settings_.FileName().empty() || !settingsWriter_.Idle()) return;
  settingsDirty_ = false;
  gatheredAt_ = now;
  GatherSettings(false);
  std::string text = settings_.SaveText();
  seenRevision_ = settings_.Revision();
  const double gatherMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - now).count();
  if (text == writtenText_) return;
  // Moved or resized windows alone wait for the round.
  if (!round && now - writtenAt_ < SaveRoundInterval && WithoutBounds(text) == WithoutBounds(writtenText_)) return;
  writtenText_ = text;
  writtenAt_ = now;
  LogMain(fmt::format("TMainForm.SaveTimerTick save {} bytes, gathered in {:.1f} ms", text.size(), gatherMs));
  settingsWriter_.Post(settings_.FileName(), std::move(text), NextSaveSerial());
}

void TMainForm::SettingsSaved(const std::string& error, bool readOnly) {
  if (error.empty()) {
    if (!saveError_.empty()) LogMain("TMainForm.SettingsSaved saved again");
    saveError_.clear();
    return;
  }
  writtenText_.clear();  // the next round tries again
  if (!saveError_.empty()) return;
  saveError_ = error;
  DebugLogError(dcMain, "TMainForm.SettingsSaved " + error);
  AddError(kNoSession, kCodeIniError, 0,
           (readOnly ? "Settings cannot be saved: " : "Settings not saved: ") + error);
}

void TMainForm::SaveAtExitFailed(const std::string& error, bool readOnly) {
  exitCode_ = 1;
  DebugLogError(dcMain, "TMainForm.FormClose settings not saved: " + error);
  // A read-only file is told once; nobody answers a box at a SIGTERM.
  if (shutDown_ || (readOnly && saveError_ == error)) return;
  ErrorBox("The settings could not be saved.\r\n" + error, FromQ(windowTitle()));
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ActionAdded:
      connect(static_cast<QActionEvent*>(event)->action(), &QAction::triggered, this,
              &TMainForm::MarkSettingsChanged, Qt::UniqueConnection);
      break;
    case QEvent::Hide:
      if (auto* d = qobject_cast<QDialog*>(watched); d != nullptr && d->result() == QDialog::Accepted)
        MarkSettingsChanged();
      break;
    case QEvent::MouseButtonRelease:
    case QEvent::KeyRelease:
      MarkSettingsChanged();
      break;
    default:
      break;
  }
  return QMainWindow::eventFilter(watched, event);
}

void TMainForm::GatherSettings(bool closing) {
  settings_.DeleteKeysWithPrefix("Session_");
  settings_.DeleteKeysWithPrefix("Info_");
  // Closing renumbers the sessions without gaps; the views follow their session's new number.
  std::map<int32_t, int32_t> renumbered;
  if (closing) {
    int32_t next = 0;
    for (int32_t index : ExistingSessions()) renumbered[index] = next++;
  }
  auto savedIndex = [&renumbered, closing](int32_t index) {
    if (!closing || index < 0) return index;
    const auto it = renumbered.find(index);
    return it == renumbered.end() ? -1 : it->second;
  };
  const int32_t j = sessions_->SaveSessions(settings_, closing);
  settings_.SetInteger("SessionCount", j == 0 ? -1 : j);
  settings_.SetBool("Main_DefaultSettings", false);
  settings_.SetInteger("Main_Left", x());
  settings_.SetInteger("Main_Top", y());
  settings_.SetInteger("Main_Width", width());
  settings_.SetInteger("Main_Height", height());
  settings_.DeleteKeysWithPrefix("ViewMessage_");
  if (TMessageChild* m = MessageView()) {
    m->SaveSettings(settings_, "ViewMessage_");
    settings_.SetInteger("ViewMessage_Session", -1);
    settings_.SetBool("ViewMessage_SessionCopy", false);
  }
  settings_.DeleteKeysWithPrefix("View_");
  int32_t l = 0;
  for (size_t i = 1; i < childArray_.size(); ++i) {
    TMDIChild* v = childArray_[i].Form.data();
    if (v == nullptr) continue;
    ++l;
    const std::string p = fmt::format("View_{}_", l);
    v->SaveSettings(settings_, p);
    settings_.SetInteger(p + "Id", childArray_[i].Kind);
    // A view without a main session is written with index -1, which restores as none.
    settings_.SetInteger(p + "Session", savedIndex(v->BaseSessionIndex(1)));
    settings_.SetBool(p + "SessionCopy", v->BaseSessionIsCopy(1));
    settings_.SetInteger(p + "SecondSession", savedIndex(v->BaseSessionIndex(2)));
    settings_.SetBool(p + "SecondSessionCopy", v->BaseSessionIsCopy(2));
    if (closing) v->close();
  }
  settings_.SetInteger("ChildCount", l);
  if (SaveLogDefinitions) SaveLogDefinitions(settings_);
  notifications_->SaveSettings(settings_);
}

void TMainForm::DoEndSession() {
  LogMain("TMainForm.DoEndSession");
  shutDown_ = true;
  close();
}

bool TMainForm::FormCloseQuery() {
  LogMain("TMainForm.FormCloseQuery");
  bool canClose = true;
  if (shutDown_) {
    LogMain("TMainForm.FormCloseQuery ShutDown -> Close");
  } else if (LoggingActive) {
    canClose = QuestionBox("Logging is active\r\nClose application?", FromQ(windowTitle())) == idYes;
  }
  LogMain(std::string("TMainForm.FormCloseQuery END CanClose=") + BoolText(canClose));
  return canClose;
}

void TMainForm::FormClose() {
  LogMain("TMainForm.FormClose");
  closing_ = true;
  try {
    sessions_->CloseAllDevices();
    // Workers end before the settings are written, so nothing changes under the save.
    sessions_->StopReportThread();
    displayTimer_.stop();
    saveTimer_.stop();
    settingsWriter_.Stop();  // the last automatic save ends first
    SaveSettings(true);
  } catch (const EReadOnlyFile& e) {
    SaveAtExitFailed(e.what(), true);
  } catch (const std::exception& e) {
    DebugLogException("TMainForm.FormClose", e);
    SaveAtExitFailed(e.what(), false);
  }
  LogMain("TMainForm.FormClose END");
}

void TMainForm::closeEvent(QCloseEvent* event) {
  if (closed_) {
    event->accept();
    return;
  }
  bool canClose = true;
  Guarded("TMainForm.FormCloseQuery", [&] { canClose = FormCloseQuery(); });
  if (!canClose) {
    event->ignore();
    return;
  }
  closed_ = true;
  FormClose();
  event->accept();
  emit Closed();
}

void TMainForm::Shutdown() {
  if (destroying_) return;
  destroying_ = true;
  try {
    LogMain("TMainForm.FormDestroy");
    displayTimer_.stop();
    saveTimer_.stop();
    settingsWriter_.Stop();
    std::vector<QPointer<TMDIChild>> views;
    for (TChildItem& item : childArray_) {
      if (item.Form) views.push_back(item.Form);
      item = TChildItem{};
    }
    for (QPointer<TMDIChild>& v : views) delete v.data();
    messages_.Clear();
    sessions_->FreeAll();
    notifications_->SetMailer(nullptr);
    mailer_.reset();
    mailSender_.reset();
    if (receiveEvent_) {
      Multi_SetReceiveEvent(nullptr, false);
      receiveEvent_.reset();
    }
    FreeSyncList();
    delete termSignal_;
    termSignal_ = nullptr;
    LogMain("TMainForm.FormDestroy END");
  } catch (const std::exception& e) {
    DebugLogException("TMainForm.FormDestroy", e);
  }
}

// ---- Bar events -----------------------------------------------------------------------------------------

void TMainForm::FormChangeBounds() {
  if (splash_ == nullptr) return;
  const QRect f = frameGeometry();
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

void TMainForm::FormWindowStateChange() {
  LogMain(fmt::format("TMainForm.FormWindowStateChange Sender=TMainForm, WindowState={}",
                      static_cast<int>(windowState())));
  if (windowState() & Qt::WindowMinimized) {
    LogMain("TMainForm.FormWindowStateChange minimize -> save child states");
    for (size_t i = 0; i < childArray_.size(); ++i) {
      if (TMDIChild* v = childArray_[i].Form.data()) {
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
      if (v == nullptr || childArray_[i].SavedWindowState != Qt::WindowNoState) continue;
      LogMain(fmt::format("child[{}] {} WindowState=0", i, FromQ(v->windowTitle())));
      v->show();
    }
    for (QWidget* info : sessions_->InfoWindows()) info->isMinimized() ? info->showNormal() : info->show();
  }
}

void TMainForm::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange)
    Guarded("TMainForm.FormWindowStateChange", [&] { FormWindowStateChange(); });
}

}  // namespace qmx
