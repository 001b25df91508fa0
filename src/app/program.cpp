#include "app/program.h"

#include <fmt/format.h>

#include <memory>

#include "app/main_form.h"
#include "app/qmx_application.h"
#include "app/single_instance.h"
#include "app/splash_form.h"
#include "app/zt_session_shell.h"
#include "base/debug_conf.h"
#include "base/logger.h"
#include "base/messages.h"
#include "base/qmx_settings.h"
#include "base/utils.h"
#include "dialogs/big_message_form.h"
#include "dialogs/big_notify_form.h"
#include "dialogs/clock_alarm_form.h"
#include "dialogs/config_email_server.h"
#include "dialogs/connection_settings.h"
#include "dialogs/email_notify_form.h"
#include "dialogs/sensor_range_form.h"
#include "dialogs/local_server_selection.h"
#include "dialogs/select_ip_from_host.h"
#include "app/text_view_commands.h"
#include "app/allan_wio_commands.h"
#include "sources/source_api.h"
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
  std::unique_ptr<TFormBigMessage> BigMessage;
  std::unique_ptr<TFormBigNotify> BigNotify;
  std::unique_ptr<TFormEmailNotify2> EmailNotify;
  std::unique_ptr<TFormConfigEmailServer> ConfigEmailServer;
  std::unique_ptr<TFormClockAlarm> ClockAlarm;
  std::unique_ptr<TFormSensorRange> SensorRange;
};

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
    Multi_Initialize();

    auto shell = std::make_unique<TZTSessionShell>(*Settings);
    TZTSessionShell* sessions = shell.get();
    mainForm = std::make_unique<TMainForm>(*Settings, std::move(shell));
    sessions->SetForm(mainForm.get());
    const bool versionOk = mainForm->FormCreate();
    forms.AllanWIOCommands = std::make_unique<TAllanWIOCommands>(*mainForm, *Settings, [sessions] {
      std::vector<TSessionItem*> list;
      for (int32_t i = 0; i < 256 && static_cast<int32_t>(list.size()) < sessions->SessionCount(); ++i)
        if (TSessionItem* s = sessions->SessionByIndex(i, false)) list.push_back(s);
      return list;
    });
    forms.AllanWIOCommands->Register();
    forms.SelectIPFromHost = std::make_unique<TFormSelectIPFromHost>();
    forms.ConnectionSettings = std::make_unique<TFormConnectionSettings>(
        *Settings, SystemConnectionServices(forms.SelectIPFromHost.get()));
    forms.LocalServerSelection = std::make_unique<TFormLocalServerSelection>();
    forms.Splash = std::make_unique<TSplashForm>();
    forms.TextViewSelection = std::make_unique<TFormTextViewSelection>();
    // The session list joins here with the sessions; until then the dialog offers none.
    forms.TextViewCommands = std::make_unique<TTextViewCommands>(
        *mainForm, *Settings, *forms.TextViewSelection, [] { return std::vector<TSessionItem*>{}; });
    forms.TextViewCommands->Register();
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
    mainForm->SetBigMessageForm(forms.BigMessage.get());
    mainForm->SetBigNotifyForm(forms.BigNotify.get());
    mainForm->SetEmailNotifyForm(forms.EmailNotify.get());
    mainForm->SetConfigEmailServerForm(forms.ConfigEmailServer.get());

    if (versionOk) {
      QObject::connect(mainForm.get(), &TMainForm::Closed, &app, &QApplication::quit,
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
    forms = TForms{};
    Multi_Finalize();
    FreeNotificationCatalogue();
  } catch (const std::exception& e) {
    // A failed start never leaves an instance running without its lock.
    DebugLogException("Program start-up", e);
    ErrorBox(std::string(e.what()), kAppName);
    exitCode = 1;
    try {
      if (mainForm) mainForm->Shutdown();
      mainForm.reset();
      forms = TForms{};
    } catch (...) {
    }
  }
  lock.Release();
  DebugLog(dcMain, "qmx program finalization");
  return exitCode;
}

}  // namespace qmx
