#include "app/program.h"

#include <fmt/format.h>

#include <memory>

#include "app/main_form.h"
#include "app/option_commands.h"
#include "app/qmx_application.h"
#include "app/log_menus.h"
#include "app/session_actions.h"
#include "views/info_child.h"
#include "app/source_dialog_forms.h"
#include "app/single_instance.h"
#include "app/splash_form.h"
#include "app/zt_session_shell.h"
#include "base/debug_conf.h"
#include "base/logger.h"
#include "base/messages.h"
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

namespace {

// The dialogs, created once and reused for the whole run.
struct TForms {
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

// The sessions (or copy sessions) of the shell in index order.
std::vector<TSessionItem*> ShellSessions(TSessionShell& shell, bool copies) {
  std::vector<TSessionItem*> out;
  for (int32_t i = 0; i < kMaxSessions; ++i)
    if (TSessionItem* s = shell.SessionByIndex(i, copies)) out.push_back(s);
  return out;
}

}  // namespace

int RunProgram(int argc, char** argv) {
  TQmxApplication app(argc, argv);
  InstallQtMessageBoxes();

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

  int exitCode = 0;
  std::unique_ptr<TMainForm> mainForm;
  TForms forms;
  try {
    BuildNotificationCatalogue();
    const std::string folder = GetExeDirectory();
    Settings = std::make_unique<TQMXSettings>(folder + kAppName + ".ini", folder);
    DebugConf = std::make_unique<TDebugConf>(folder + std::string(kDebugConfFileName));
    DebugConf->ReadCategories();
    DebugConf->SetLoggerId(NewLogger());
    // Without the LabJack library only LabJack sensors are missing.
    std::string ljmError;
    if (!LoadLJMLibrary(kLJMLibraryName, ljmError))
      DebugLog(dcMain, std::string(kLJMNotLoadedText) + ": " + ljmError);
    Multi_Initialize();

    auto shell = std::make_unique<TZTSessionShell>(*Settings);
    TZTSessionShell* sessions = shell.get();
    mainForm = std::make_unique<TMainForm>(*Settings, std::move(shell));
    sessions->SetForm(mainForm.get());
    const bool versionOk = mainForm->FormCreate();
    forms.AllanWIOCommands = std::make_unique<TAllanWIOCommands>(*mainForm, *Settings, [sessions] { return SessionListOf(*sessions); });
    forms.AllanWIOCommands->Register();
    forms.WIOViewSelection = std::make_unique<TFormWIOViewSelection>();
    forms.AllanWIOCommands->ChooseWIOSource = [&forms](const std::vector<TSessionItem*>& offered) -> TSessionItem* {
      TFormWIOViewSelection& dialog = *forms.WIOViewSelection;
      dialog.FillSourceCombo(offered);
      return dialog.exec() == QDialog::Accepted ? dialog.Session() : nullptr;
    };
    forms.SelectIPFromHost = std::make_unique<TFormSelectIPFromHost>();
    forms.ConnectionSettings = std::make_unique<TFormConnectionSettings>(
        *Settings, SystemConnectionServices(forms.SelectIPFromHost.get()));
    forms.LocalServerSelection = std::make_unique<TFormLocalServerSelection>();
    forms.Splash = std::make_unique<TSplashForm>();
    forms.TextViewSelection = std::make_unique<TFormTextViewSelection>();
    forms.TextViewCommands = std::make_unique<TTextViewCommands>(
        *mainForm, *Settings, *forms.TextViewSelection, [sessions] { return SessionListOf(*sessions); });
    forms.TextViewCommands->Register();
    forms.GraphicViewSelection = std::make_unique<TFormGraphicViewSelection>();
    forms.GraphicViewSelectionPort = std::make_unique<TGraphViewSelectionDialog>(*forms.GraphicViewSelection);
    forms.GraphCenterZT = std::make_unique<TFormGraphCenterZT>();
    forms.GraphCenterSensor = std::make_unique<TFormGraphCenterSensor>();
    forms.PersistSelection = std::make_unique<TFormPersistSelection>();
    forms.GraphDialogs = std::make_unique<TGraphDialogForms>(*forms.GraphCenterZT, *forms.GraphCenterSensor,
                                                             *forms.PersistSelection, Settings->FormatWin);
    SetGraphDialogs(forms.GraphDialogs.get());
    forms.GraphViewCommands = std::make_unique<TGraphViewCommands>(
        *mainForm, *Settings, forms.GraphicViewSelectionPort.get(), [sessions] { return SessionListOf(*sessions); });
    forms.GraphViewCommands->Register();
    forms.GraphViewCommands->AllanView = [&forms](TMDIChild* open, TSessionItem* source,
                                                  const TZT_ChannelData& channels,
                                                  const std::string& title) -> TMDIChild* {
      if (auto* a = qobject_cast<TAllanChild*>(open)) {
        forms.AllanWIOCommands->ChangeAllanView(*a, channels, title);
        return a;
      }
      return open == nullptr ? forms.AllanWIOCommands->NewAllanWindow(source, channels, title) : nullptr;
    };
    forms.GraphViewCommands->AllanPreset = [](const TMDIChild& v) {
      const auto* a = qobject_cast<const TAllanChild*>(&v);
      return a != nullptr ? TAllanWIOCommands::AllanSideSelection(*a) : TZT_ChannelData{};
    };
    forms.GraphViewCommands->ChangeOtherView = [&forms](TMDIChild* v) {
      if (auto* t = qobject_cast<TTableChild*>(v)) forms.TextViewCommands->ChangeView(*t);
    };
    mainForm->SetConnectionDialog(forms.ConnectionSettings.get());
    sessions->SetConnectionDialog(forms.ConnectionSettings.get());
    mainForm->SetSplashForm(forms.Splash.get());
    forms.BigMessage = std::make_unique<TFormBigMessage>();
    forms.BigNotify = std::make_unique<TFormBigNotify>();
    forms.EmailNotify = std::make_unique<TFormEmailNotify2>();
    forms.ConfigEmailServer = std::make_unique<TFormConfigEmailServer>();
    forms.ConfigEmailServer->SetDefaults(Settings->DefaultLogin.get(), Settings->DefaultSender,
                                         Settings->MailPassKey);
    forms.ClockAlarm = std::make_unique<TFormClockAlarm>();
    forms.ClockAlarm->SetFormat(Settings->FormatWin);
    forms.SensorRange = std::make_unique<TFormSensorRange>();
    forms.SensorRange->SetFormat(Settings->FormatWin);
    forms.SessionActions = std::make_unique<TSessionActions>(*mainForm, *sessions, folder);
    forms.SessionActions->Commands().ClockAlarmForm = forms.ClockAlarm.get();
    forms.SessionActions->Commands().SensorRangeForm = forms.SensorRange.get();
    forms.SourceDialogs = std::make_unique<TSourceDialogForms>(Settings->FormatWin, forms.LocalServerSelection.get());
    forms.SessionActions->Commands().Dialogs = forms.SourceDialogs.get();
    sessions->SetHooks(forms.SessionActions.get());
    sessions->SetInfoCommands(forms.SessionActions.get());
    mainForm->SetBigMessageForm(forms.BigMessage.get());
    mainForm->SetBigNotifyForm(forms.BigNotify.get());
    mainForm->SetEmailNotifyForm(forms.EmailNotify.get());
    mainForm->SetConfigEmailServerForm(forms.ConfigEmailServer.get());
    forms.AboutBox = std::make_unique<TAboutBox>();
    forms.FolderSelection = std::make_unique<TFormFolderSelection>();
    forms.LogTimeFormat = std::make_unique<TFormLogTimeFormat>();
    forms.LogFileDefinition = std::make_unique<TFormLogFileDefinition>();
    forms.DebugSelection = std::make_unique<TFormDebugSelection>(*Settings);
    forms.OptionCommands = std::make_unique<TOptionCommands>(
        *mainForm, *Settings,
        TOptionForms{forms.FolderSelection.get(), forms.LogTimeFormat.get(), forms.LogFileDefinition.get(),
                     forms.DebugSelection.get(), forms.AboutBox.get(), forms.Splash.get()});
    forms.OptionCommands->Sessions = [sessions] { return ShellSessions(*sessions, false); };
    forms.OptionCommands->CopySessions = [sessions] { return ShellSessions(*sessions, true); };
    forms.OptionCommands->Sampler = [sessions] { return sessions->MultiSampler(); };
    forms.OptionCommands->ShowInfoPanel = [sessions](int32_t index, int32_t panel, bool show) {
      if (TInfoChild* info = sessions->InfoWindow(index)) info->ShowPanel(panel, show);
    };
    forms.OptionCommands->LogDefinitionAdded = [&forms](int32_t n) {
      forms.SessionActions->LogMenus().MenuLogAddDefinition(n);
    };
    forms.OptionCommands->LogCaptionsChanged = [&forms] { forms.SessionActions->LogMenus().MenuLogUpdateCaptions(); };
    {
      TLogMenus& logMenus = forms.SessionActions->LogMenus();
      logMenus.ToggleDefinition = [&forms](int32_t n) { forms.OptionCommands->ToggleLogDefinition(n); };
      logMenus.ChangeDefinition = [&forms](int32_t n) { return forms.OptionCommands->ChangeLogDefinition(n); };
      logMenus.UpdateLoggingIndicator = [&forms] { forms.OptionCommands->UpdateLoggingIndicator(); };
    }
    forms.OptionCommands->Register();

    if (versionOk) {
      // exit, not quit: quit first asks every window to close, and the info
      // windows stay open on a close request until the shell frees them.
      QObject::connect(mainForm.get(), &TMainForm::Closed, &app, [&app] { app.exit(0); },
                       Qt::QueuedConnection);
      mainForm->show();
      mainForm->LosGehts();
      if (mainForm->AppCanceled()) {
        exitCode = 0;
      } else {
        exitCode = app.exec();
      }
    } else {
      // The source API is too old: no restore, no event loop.
      exitCode = 1;
    }
    mainForm->Shutdown();
    mainForm.reset();
    SetGraphDialogs(nullptr);
    forms = TForms{};
    Multi_Finalize();
    UnloadLJMLibrary();
    FreeNotificationCatalogue();
  } catch (const std::exception& e) {
    // A failed start never leaves an instance running without its lock.
    DebugLogException("Program start-up", e);
    ErrorBox(std::string(e.what()), kAppName);
    exitCode = 1;
    try {
      if (mainForm) mainForm->Shutdown();
      mainForm.reset();
      SetGraphDialogs(nullptr);
      forms = TForms{};
      UnloadLJMLibrary();
    } catch (...) {
    }
  }
  lock.Release();
  DebugLog(dcMain, "qmx program finalization");
  return exitCode;
}

}  // namespace qmx
