#include "app/program.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include "app/main_form.h"
#include "app/option_commands.h"
#include "app/qmx_application.h"
#include "app/log_menus.h"
#include "app/session_actions.h"
#include "views/info_child.h"
#include "widgets/screens.h"
#include "app/source_dialog_forms.h"
#include "app/single_instance.h"
#include "app/splash_form.h"
#include "app/term_signal.h"
#include "app/zt_session_shell.h"
#include "base/append_file_writer.h"
#include "base/debug_conf.h"
#include "base/logger.h"
#include "base/logger_end.h"
#include "base/messages.h"
#include "base/program_end.h"
#include "base/qmx_settings.h"
#include "base/utils.h"
#include "dialogs/about_box.h"
#include "dialogs/big_message_form.h"
#include "dialogs/big_notify_form.h"
#include "dialogs/clock_alarm_form.h"
#include "dialogs/config_email_server.h"
#include "dialogs/connection_settings.h"
#include "dialogs/debug_selection.h"
#include "dialogs/folder_selection.h"
#include "dialogs/log_file_definition.h"
#include "dialogs/log_time_format.h"
#include "dialogs/email_notify_form.h"
#include "dialogs/sensor_range_form.h"
#include "dialogs/local_server_selection.h"
#include "dialogs/select_ip_from_host.h"
#include "dialogs/wio_view_selection.h"
#include "app/text_view_commands.h"
#include "app/allan_wio_commands.h"
#include "views/allan_child.h"
#include "app/graph_dialogs.h"
#include "app/graph_view_commands.h"
#include "dialogs/graph_center.h"
#include "dialogs/graphic_view_selection.h"
#include "dialogs/persist_selection.h"
#include "sources/source_api.h"
#include "transports/labjack_device.h"
#include "widgets/qt_message_boxes.h"

namespace qmx {

// The dialogs, created once and reused for the whole run.
struct TProgram::TForms {
  std::unique_ptr<TFormSelectIPFromHost> SelectIPFromHost;
  std::unique_ptr<TFormConnectionSettings> ConnectionSettings;
  std::unique_ptr<TFormLocalServerSelection> LocalServerSelection;
  std::unique_ptr<TSplashForm> Splash;
  std::unique_ptr<TFormTextViewSelection> TextViewSelection;
  std::unique_ptr<TTextViewCommands> TextViewCommands;
  std::unique_ptr<TAllanWIOCommands> AllanWIOCommands;
  std::unique_ptr<TFormWIOViewSelection> WIOViewSelection;
  std::unique_ptr<TFormGraphicViewSelection> GraphicViewSelection;
  std::unique_ptr<TGraphViewSelectionDialog> GraphicViewSelectionPort;
  std::unique_ptr<TFormGraphCenterZT> GraphCenterZT;
  std::unique_ptr<TFormGraphCenterSensor> GraphCenterSensor;
  std::unique_ptr<TFormPersistSelection> PersistSelection;
  std::unique_ptr<TGraphDialogForms> GraphDialogs;
  std::unique_ptr<TGraphViewCommands> GraphViewCommands;
  std::unique_ptr<TFormBigMessage> BigMessage;
  std::unique_ptr<TFormBigNotify> BigNotify;
  std::unique_ptr<TFormEmailNotify2> EmailNotify;
  std::unique_ptr<TFormConfigEmailServer> ConfigEmailServer;
  std::unique_ptr<TFormClockAlarm> ClockAlarm;
  std::unique_ptr<TFormSensorRange> SensorRange;
  std::unique_ptr<TAboutBox> AboutBox;
  std::unique_ptr<TFormFolderSelection> FolderSelection;
  std::unique_ptr<TFormLogTimeFormat> LogTimeFormat;
  std::unique_ptr<TFormLogFileDefinition> LogFileDefinition;
  std::unique_ptr<TFormDebugSelection> DebugSelection;
  std::unique_ptr<TOptionCommands> OptionCommands;
  std::unique_ptr<TSourceDialogForms> SourceDialogs;
  std::unique_ptr<TSessionActions> SessionActions;
};

namespace {

// The sessions (or copy sessions) of the shell in index order.
std::vector<TSessionItem*> ShellSessions(TSessionShell& shell, bool copies) {
  std::vector<TSessionItem*> out;
  for (int32_t i = 0; i < kMaxSessions; ++i)
    if (TSessionItem* s = shell.SessionByIndex(i, copies)) out.push_back(s);
  return out;
}

}  // namespace

TProgram::TProgram(std::string folder, std::shared_ptr<TScreenInfo> screens)
    : folder_(std::move(folder)), screens_(std::move(screens)), forms_(std::make_unique<TForms>()) {}

TProgram::~TProgram() {
  try {
    Finish();
  } catch (...) {
  }
}

TMainForm& TProgram::Form() const { return *mainForm_; }

bool TProgram::Build() {
  BuildNotificationCatalogue();
  catalogue_ = true;
  const std::string folder = folder_;
  Settings = std::make_unique<TQMXSettings>(folder + kAppName + ".ini", folder);
  DebugConf = std::make_unique<TDebugConf>(folder + std::string(kDebugConfFileName));
  DebugConf->ReadCategories();
  DebugConf->ApplyFileLimit();
  DebugConf->SetLoggerId(NewLogger());
  // Without the LabJack library only LabJack sensors are missing.
  std::string ljmError;
  if (!LoadLJMLibrary(kLJMLibraryName, ljmError))
    DebugLog(dcMain, std::string(kLJMNotLoadedText) + ": " + ljmError);
  Multi_Initialize();
  multi_ = true;

  auto shell = std::make_unique<TZTSessionShell>(*Settings);
  TZTSessionShell* sessions = shell.get();
  mainForm_ = std::make_unique<TMainForm>(*Settings, std::move(shell), screens_ ? screens_ : SystemScreens());
  sessions->SetForm(mainForm_.get());
  const bool versionOk = mainForm_->FormCreate();
  forms_->AllanWIOCommands = std::make_unique<TAllanWIOCommands>(*mainForm_, *Settings, [sessions] { return SessionListOf(*sessions); });
  forms_->AllanWIOCommands->Register();
  forms_->WIOViewSelection = std::make_unique<TFormWIOViewSelection>();
  forms_->AllanWIOCommands->ChooseWIOSource = [f = forms_.get()](const std::vector<TSessionItem*>& offered) -> TSessionItem* {
    TFormWIOViewSelection& dialog = *f->WIOViewSelection;
    dialog.FillSourceCombo(offered);
    return dialog.exec() == QDialog::Accepted ? dialog.Session() : nullptr;
  };
  forms_->SelectIPFromHost = std::make_unique<TFormSelectIPFromHost>();
  forms_->ConnectionSettings = std::make_unique<TFormConnectionSettings>(
      *Settings, SystemConnectionServices(forms_->SelectIPFromHost.get()));
  forms_->LocalServerSelection = std::make_unique<TFormLocalServerSelection>();
  forms_->Splash = std::make_unique<TSplashForm>();
  forms_->TextViewSelection = std::make_unique<TFormTextViewSelection>();
  forms_->TextViewCommands = std::make_unique<TTextViewCommands>(
      *mainForm_, *Settings, *forms_->TextViewSelection, [sessions] { return SessionListOf(*sessions); });
  forms_->TextViewCommands->Register();
  forms_->GraphicViewSelection = std::make_unique<TFormGraphicViewSelection>();
  forms_->GraphicViewSelectionPort = std::make_unique<TGraphViewSelectionDialog>(*forms_->GraphicViewSelection);
  forms_->GraphCenterZT = std::make_unique<TFormGraphCenterZT>();
  forms_->GraphCenterSensor = std::make_unique<TFormGraphCenterSensor>();
  forms_->PersistSelection = std::make_unique<TFormPersistSelection>();
  forms_->GraphDialogs = std::make_unique<TGraphDialogForms>(*forms_->GraphCenterZT, *forms_->GraphCenterSensor,
                                                           *forms_->PersistSelection, Settings->FormatWin);
  forms_->GraphDialogs->FollowFormat(Settings->FormatWin);
  SetGraphDialogs(forms_->GraphDialogs.get());
  forms_->GraphViewCommands = std::make_unique<TGraphViewCommands>(
      *mainForm_, *Settings, forms_->GraphicViewSelectionPort.get(), [sessions] { return SessionListOf(*sessions); });
  forms_->GraphViewCommands->Register();
  forms_->GraphViewCommands->AllanView = [f = forms_.get()](TMDIChild* open, TSessionItem* source,
                                                const TZT_ChannelData& channels,
                                                const std::string& title) -> TMDIChild* {
    if (auto* a = qobject_cast<TAllanChild*>(open)) {
      f->AllanWIOCommands->ChangeAllanView(*a, channels, title);
      return a;
    }
    return open == nullptr ? f->AllanWIOCommands->NewAllanWindow(source, channels, title) : nullptr;
  };
  forms_->GraphViewCommands->AllanPreset = [](const TMDIChild& v) {
    const auto* a = qobject_cast<const TAllanChild*>(&v);
    return a != nullptr ? TAllanWIOCommands::AllanSideSelection(*a) : TZT_ChannelData{};
  };
  forms_->GraphViewCommands->ChangeOtherView = [f = forms_.get()](TMDIChild* v) {
    if (auto* t = qobject_cast<TTableChild*>(v)) f->TextViewCommands->ChangeView(*t);
  };
  mainForm_->SetConnectionDialog(forms_->ConnectionSettings.get());
  sessions->SetConnectionDialog(forms_->ConnectionSettings.get());
  mainForm_->SetSplashForm(forms_->Splash.get());
  forms_->BigMessage = std::make_unique<TFormBigMessage>();
  forms_->BigNotify = std::make_unique<TFormBigNotify>();
  forms_->EmailNotify = std::make_unique<TFormEmailNotify2>();
  forms_->ConfigEmailServer = std::make_unique<TFormConfigEmailServer>();
  forms_->ConfigEmailServer->SetDefaults(Settings->DefaultLogin.get(), Settings->DefaultSender,
                                       Settings->MailPassKey);
  forms_->ClockAlarm = std::make_unique<TFormClockAlarm>();
  forms_->ClockAlarm->SetFormat(Settings->FormatWin);
  forms_->SensorRange = std::make_unique<TFormSensorRange>();
  forms_->SensorRange->SetFormat(Settings->FormatWin);
  forms_->SessionActions = std::make_unique<TSessionActions>(*mainForm_, *sessions, folder);
  forms_->SessionActions->Commands().ClockAlarmForm = forms_->ClockAlarm.get();
  forms_->SessionActions->Commands().SensorRangeForm = forms_->SensorRange.get();
  forms_->SourceDialogs = std::make_unique<TSourceDialogForms>(Settings->FormatWin, forms_->LocalServerSelection.get());
  forms_->SessionActions->Commands().Dialogs = forms_->SourceDialogs.get();
  sessions->SetHooks(forms_->SessionActions.get());
  sessions->SetInfoCommands(forms_->SessionActions.get());
  mainForm_->SetBigMessageForm(forms_->BigMessage.get());
  mainForm_->SetBigNotifyForm(forms_->BigNotify.get());
  mainForm_->SetEmailNotifyForm(forms_->EmailNotify.get());
  mainForm_->SetConfigEmailServerForm(forms_->ConfigEmailServer.get());
  forms_->AboutBox = std::make_unique<TAboutBox>();
  forms_->FolderSelection = std::make_unique<TFormFolderSelection>();
  forms_->LogTimeFormat = std::make_unique<TFormLogTimeFormat>();
  forms_->LogFileDefinition = std::make_unique<TFormLogFileDefinition>();
  forms_->DebugSelection = std::make_unique<TFormDebugSelection>(*Settings);
  forms_->OptionCommands = std::make_unique<TOptionCommands>(
      *mainForm_, *Settings,
      TOptionForms{forms_->FolderSelection.get(), forms_->LogTimeFormat.get(), forms_->LogFileDefinition.get(),
                   forms_->DebugSelection.get(), forms_->AboutBox.get(), forms_->Splash.get()});
  forms_->OptionCommands->Sessions = [sessions] { return ShellSessions(*sessions, false); };
  forms_->OptionCommands->CopySessions = [sessions] { return ShellSessions(*sessions, true); };
  forms_->OptionCommands->Sampler = [sessions] { return sessions->MultiSampler(); };
  forms_->OptionCommands->ShowInfoPanel = [sessions](int32_t index, int32_t panel, bool show) {
    if (TInfoChild* info = sessions->InfoWindow(index)) info->ShowPanel(panel, show);
  };
  forms_->OptionCommands->LogDefinitionAdded = [f = forms_.get()](int32_t n) {
    f->SessionActions->LogMenus().MenuLogAddDefinition(n);
  };
  forms_->OptionCommands->LogCaptionsChanged = [f = forms_.get()] { f->SessionActions->LogMenus().MenuLogUpdateCaptions(); };
  {
    TLogMenus& logMenus = forms_->SessionActions->LogMenus();
    logMenus.ToggleDefinition = [f = forms_.get()](int32_t n) { f->OptionCommands->ToggleLogDefinition(n); };
    logMenus.ChangeDefinition = [f = forms_.get()](int32_t n) { return f->OptionCommands->ChangeLogDefinition(n); };
    logMenus.UpdateLoggingIndicator = [f = forms_.get()] { f->OptionCommands->UpdateLoggingIndicator(); };
  }
  forms_->OptionCommands->Register();
  return versionOk;
}

namespace {

// Under a window manager, waits (at most a moment) until it has framed the
// bar, so that every window of the start is placed with the frames it draws
// rather than a guess, the same on every start.
void WaitUntilFramed(QWidget& bar) {
  if (!WindowManagerFrames()) return;
  constexpr int kFramedWithinMs = 1500;
  QElapsedTimer took;
  took.start();
  QEventLoop wait;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, &wait, [&] {
    if (Framed(bar) || took.elapsed() >= kFramedWithinMs) wait.quit();
  });
  poll.start();
  wait.exec(QEventLoop::ExcludeUserInputEvents);
  if (Framed(bar)) SetFrameGuess(FrameMargins(bar));
  DebugLog(dcMain, fmt::format("TProgram.Start bar framed after {} ms: {}", took.elapsed(),
                      Framed(bar) ? "yes" : "no"));
}

}  // namespace

bool TProgram::Start() {
  mainForm_->show();
  WaitUntilFramed(*mainForm_);
  mainForm_->LosGehts();
  return !mainForm_->AppCanceled();
}

void TProgram::Finish() {
  if (finished_) return;
  finished_ = true;
  if (mainForm_) {
    exitBoxText_ = mainForm_->ExitBoxText();
    exitBoxCaption_ = mainForm_->ExitBoxCaption();
  }
  if (mainForm_ && mainForm_->LeftBehind() && ProgramEnd().Armed()) {
    // A step of the end did not finish: its threads are left behind, and
    // the teardown would wait for them. The process ends without it (a
    // test that builds the program waits for them instead).
    static_cast<void>(mainForm_.release());
    static_cast<void>(forms_.release());
  } else {
    if (mainForm_) mainForm_->Shutdown();
    mainForm_.reset();
    SetGraphDialogs(nullptr);
    forms_.reset();
    if (multi_) Multi_Finalize();
    UnloadLJMLibrary();
    if (catalogue_) FreeNotificationCatalogue();
  }
  // The sources are closed; their data files' writers finish what is queued.
  // What the data files lost and no message told is told here, one line a
  // file; a writer that hangs is left behind.
  {
    TEndStep step([] {
      return fmt::format("{} data files not completely written at the end: {}", AppendFileWritersRunning(),
                         ProgramEnd().Why("their folder does not answer"));
    });
    writersLeft_ = !WaitAppendFileWritersEnded(ProgramEnd().LeftMs(kEndLeaveDataFiles, kAppendCloseWaitMs));
  }
  for (const TAppendFileLoss& loss : AppendFileLossesUntold()) {
    ++unwrittenDataFiles_;
    const std::string text = AppendFileLossText(loss);
    DebugLogError(dcAlways, text);
    ProgramEnd().Say(text + "\n");
  }
}

void ShowExitBox(const std::string& text, const std::string& caption) {
  if (text.empty()) return;
  // Unanswered, it closes at the end's deadline: the process ends by its own hand.
  QTimer closer;
  closer.setSingleShot(true);
  QObject::connect(&closer, &QTimer::timeout, [] {
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  });
  closer.start(static_cast<int>(std::min<int64_t>(ProgramEnd().LeftMs(std::chrono::milliseconds(0), INT32_MAX), INT32_MAX)));
  // A SIGTERM or SIGINT closes it, as any box.
  SetTermSignalHandler(&closer, [](int) {
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  });
  ErrorBox(text, caption);
  ClearTermSignalHandler(&closer);
}

int RunProgram(int argc, char** argv) {
  // A fatal signal or std::terminate first writes the queued debug lines.
  InstallCrashFlush();
  // From the end request on, the process ends within the end's bound.
  ProgramEnd().ArmWatchdog();
  // SIGTERM and SIGINT are end requests from here to the last moment: never
  // the end of the process by the signal.
  std::string signalError;
  const bool signalsOn = InstallTermSignal(signalError);
  TQmxApplication app(argc, argv);
  InstallQtMessageBoxes();
  if (!signalsOn) DebugLogError(dcAlways, signalError);
  // Until the main window takes the requests, one closes the box that is open.
  SetTermSignalHandler(&app, [](int) {
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  });

  const std::string exe = GetExeFileName();
  TInstanceLock lock;
  switch (lock.Acquire(LockFilePath(exe))) {
    case TInstanceLock::lrAcquired:
      break;
    case TInstanceLock::lrHeld:
      ErrorBox("Application is still running", kAppName);
      return 1;
    case TInstanceLock::lrFailed:
      ErrorBox(lock.ErrorText(), kAppName);
      return 1;
  }
  // An end that cuts the process short removes the lock file first.
  ProgramEnd().SetLockFile(LockFilePath(exe));

  int exitCode = 0;
  bool exitLeftBehind = false;  // a writer hangs in a file call
  std::string exitBoxText, exitBoxCaption;
  try {
    // An end requested before the start ends it as a clean end: nothing was
    // restored, so nothing is saved.
    TProgram program(GetExeDirectory());
    if (ProgramEnd().Begun()) {
      DebugLog(dcMain, "qmx: end requested before the start");
    } else if (program.Build()) {
      // exit, not quit: quit first asks every window to close, and the info
      // windows stay open on a close request until the shell frees them.
      QObject::connect(&program.Form(), &TMainForm::Closed, &app,
                       [&app, &program] { app.exit(program.Form().ExitCode()); }, Qt::QueuedConnection);
      if (ProgramEnd().Begun())
        DebugLog(dcMain, "qmx: end requested during the start");
      else
        exitCode = program.Start() ? app.exec() : 0;
    } else {
      // The source API is too old: no restore, no event loop.
      exitCode = 1;
    }
    program.Finish();
    if (program.UnwrittenDataFiles() > 0) exitCode = 1;
    exitLeftBehind = program.WritersLeftBehind();
    exitBoxText = program.ExitBoxText();
    exitBoxCaption = program.ExitBoxCaption();
  } catch (const std::exception& e) {
    // A failed start never leaves an instance running without its lock.
    DebugLogException("Program start-up", e);
    ErrorBox(std::string(e.what()), kAppName);
    exitCode = 1;
  }
  ClearTermSignalHandler(&app);
  DebugLog(dcMain, "qmx program finalization");
  // The loggers' writer gets what is left of the end for what is queued; a
  // debug folder that does not answer never holds the end longer. Debug
  // lines that no debug file tells are told here.
  TLoggersEnd loggers;
  {
    TEndStep step([] {
      return fmt::format("{} debug lines not written at the end: {}", LogUnsettledLines(),
                         ProgramEnd().Why("the debug folder does not answer"));
    });
    loggers = FinishLoggers(ProgramEnd().LeftMs(std::chrono::milliseconds(0), kLoggerEndFlushMs));
  }
  ProgramEnd().Say(LoggersEndText(loggers));
  if (loggers.GivenUp > 0) exitLeftBehind = true;  // the writer hangs in a file call
  {
    // Removed here, or told by the watchdog when the folder does not answer.
    ProgramEnd().SetLockFile({});
    const std::string folder = GetExeDirectory();
    TEndStep step([folder] { return "the lock file not removed at the end: " + ProgramEnd().Why(folder + " does not answer"); });
    lock.Release();
  }
  // A box of the end waits for the user only now, and not past the end's deadline.
  ShowExitBox(exitBoxText, exitBoxCaption);
  // Threads left in a file or device call, or a second request: the process
  // ends without its destructors, telling what did not finish.
  if (ProgramEnd().AnyUnfinished() || exitLeftBehind) ProgramEnd().EndNow();
  ProgramEnd().Finished(exitCode);
  return exitCode;
}

}  // namespace qmx
