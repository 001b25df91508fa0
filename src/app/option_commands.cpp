/*
 * Carries out the option, logging, debug and help entries of the main window's menus and keeps the
 * logging indicator up to date. Register has to run once before the menus work: it binds the
 * handlers and then executes the actions that match the stored choices. A changed option is first
 * written to settings_ and then passed as a bit mask through ApplyLogTimeChange to the sessions,
 * the view windows and the sampler. The log definition commands move values between a dialog and
 * the sampler and then call the change callbacks. UpdateLoggingIndicator follows changes to
 * logging, and a timer catches those that happen later on worker threads.
 */
#include "app/option_commands.h"

#include <fmt/format.h>

#include <QAction>
#include <QMenu>
#include <QProcess>
#include <chrono>
#include <future>

#include "app/main_form.h"
#include "app/qmx_application.h"
#include "app/splash_form.h"
#include "base/debug_conf.h"
#include "base/file_system.h"
#include "base/logger.h"
#include "base/messages.h"
#include "base/qmx_settings.h"
#include "base/settings_store.h"
#include "base/utils.h"
#include "dialogs/about_box.h"
#include "dialogs/debug_selection.h"
#include "dialogs/folder_selection.h"
#include "dialogs/log_file_definition.h"
#include "dialogs/log_time_format.h"
#include "sessions/session_item.h"
#include "sessions/zt_session.h"
#include "widgets/file_work.h"
#include "widgets/guarded.h"
#include "widgets/qmx_action.h"
#include "widgets/text.h"

namespace qmx {

namespace {

void LogInput(std::string_view text) { DebugLog(dcUserInput, text); }

// The arguments go over as a list without a shell, so a file name with spaces stays one argument.
// The result only tells whether the program could be started, not how it ended.
bool StartDetached(const std::string& program, const std::vector<std::string>& args) {
  QStringList list;
  for (const std::string& a : args) list << ToQ(a);
  return QProcess::startDetached(ToQ(program), list);
}

}  // namespace

// Gives the sampler a full set of options each time, so it has to be called after the new values
// are in settings.
TSamplerOptions SamplerOptionsOf(TQMXSettings& settings) {
  TSamplerOptions o;
  o.DecSepLog = settings.FormatLog.DecimalSeparator;
  o.LogTimeFormat = settings.GetLogTimeFormat();
  o.LogTimeSourceQMB = settings.GetLogTimeSourceQMB();
  o.LogTimeZoneSystem = settings.GetLogTimeZoneSystem();
  return o;
}

// StartProgram and ManualFolder get their defaults here and can be replaced afterwards. The timer
// is a member, so its connection, whose lambda uses this, ends together with this object.
TOptionCommands::TOptionCommands(TMainForm& form, TQMXSettings& settings, TOptionForms forms)
    : form_(form), settings_(settings), forms_(forms) {
  StartProgram = StartDetached;
  ManualFolder = GetExeDirectory();
  indicatorTimer_.setInterval(1000);
  QObject::connect(&indicatorTimer_, &QTimer::timeout, &form_, [this] { RefreshLoggingIndicator(); });
  indicatorTimer_.start();
}

// Call this once: QObject::connect adds a connection on each call, so after a second one a click
// on the entries without an action would run their command twice.
void TOptionCommands::Register() {
  // The action itself is passed on, which lets one method serve a whole group and tell the choices
  // apart by object name or tag. A name the form does not know is skipped.
  auto handle = [this](const char* name, void (TOptionCommands::*handler)(TQmxAction&)) {
    if (TQmxAction* a = form_.Action(name)) {
      a->SetHandler([this, handler](TQmxAction& action) { (this->*handler)(action); });
      a->setEnabled(true);
    }
  };
  for (const char* n : {"OptionDecSepWinPoint", "OptionDecSepWinComma", "OptionDecSepLogPoint", "OptionDecSepLogComma"})
    handle(n, &TOptionCommands::OptionDecSepExecute);
  for (const char* n : {"OptionTempUnitCelsius", "OptionTempUnitFahrenheit"})
    handle(n, &TOptionCommands::OptionTempUnitExecute);
  for (const char* n : {"InfoShowLogging", "InfoShowScrambler", "InfoShowAllan"})
    handle(n, &TOptionCommands::InfoShowExecute);
  auto plain = [this](const char* name, void (TOptionCommands::*handler)()) {
    if (TQmxAction* a = form_.Action(name)) {
      a->SetHandler([this, handler](TQmxAction&) { (this->*handler)(); });
      a->setEnabled(true);
    }
  };
  plain("HelpAbout", &TOptionCommands::HelpAboutExecute);
  plain("LogNewDef", &TOptionCommands::LogNewDefExecute);
  plain("DebugFiles", &TOptionCommands::DebugFilesExecute);
  if (TQmxAction* a = form_.Action("HelpMemory")) {
    a->SetHandler([](TQmxAction&) {});
    a->setVisible(false);
  }

  // Menu entries without an action.
  auto entry = [this](QMenu* menu, const char* name, const char* where, std::function<void()> body) {
    // A missing menu or entry is passed over without a message, so a renamed entry shows up only
    // as a command that does nothing.
    if (menu == nullptr) return;
    QAction* a = menu->findChild<QAction*>(QString::fromUtf8(name));
    if (a == nullptr) {
      for (QAction* x : menu->findChildren<QAction*>())
        if (x->objectName() == QString::fromUtf8(name)) a = x;
    }
    if (a == nullptr) return;
    a->setEnabled(true);
    // The lambda keeps only the pointer in where, so callers have to pass a string literal or
    // other text that lives as long as the menu.
    QObject::connect(a, &QAction::triggered, &form_, [where, body] { Guarded(where, body); });
  };
  QMenu* logging = form_.LoggingMenu();
  entry(logging, "cmdOutputPath", "TMainForm.MenuClick Root Folder", [this] { RootFolderExecute(); });
  entry(logging, "cmdLogTimeSettings", "TMainForm.MenuClick Time settings", [this] { TimeSettingsExecute(); });
  if (QMenu* help = form_.HelpMenu()) {
    if (auto* manual = help->findChild<QMenu*>(QStringLiteral("cmdUserManual"))) {
      manual->setEnabled(true);
      entry(manual, "cmdUserManualEn", "TMainForm.MenuClick English", [this] { UserManualExecute(false); });
      entry(manual, "cmdUsermanualDe", "TMainForm.MenuClick German", [this] { UserManualExecute(true); });
    }
  }
  // The form calls these hooks at times of its own choosing, and both use this object, so it must
  // still exist whenever the form restores or saves.
  form_.RestoreLogDefinitions = [this] { RestoreLogDefinitions(); };
  form_.SaveLogDefinitions = [this](TAppSettings& s) { SaveLogDefinitions(s); };

  // The stored choices, as the window's creation applies them.
  if (TQMX_MultiSampler* sampler = GetSampler()) {
    sampler->SetOptions(SamplerOptionsOf(settings_));
    sampler->SetDefaultFolder(WithTrailingSlash(settings_.GetLogRootFolder()));
  }
  // Running the actions instead of setting check marks sends the stored choice through the same
  // handler as a click, so the sessions and windows that already exist are told as well.
  auto run = [this](const char* name) {
    if (TQmxAction* a = form_.Action(name)) a->Execute();
  };
  // Values outside the expected ones fall to the second choice: any separator but a point becomes
  // a comma, and any unit but 0 becomes Fahrenheit, which the handler then stores as 1.
  run(settings_.FormatLog.DecimalSeparator == '.' ? "OptionDecSepLogPoint" : "OptionDecSepLogComma");
  run(settings_.FormatWin.DecimalSeparator == '.' ? "OptionDecSepWinPoint" : "OptionDecSepWinComma");
  run(settings_.TempUnit == 0 ? "OptionTempUnitCelsius" : "OptionTempUnitFahrenheit");
}

// Null entries are dropped here, so callers use the pointers without a check. Without a Sessions
// callback the list is empty and loops over it do nothing. Session copies come from CopySessions
// and are not included.
std::vector<TSessionItem*> TOptionCommands::AllSessions() const {
  std::vector<TSessionItem*> out;
  if (Sessions)
    for (TSessionItem* s : Sessions())
      if (s != nullptr) out.push_back(s);
  return out;
}

// ---- Options -----------------------------------------------------------------------------------

void TOptionCommands::OptionDecSepExecute(TQmxAction& action) {
  const std::string name = FromQ(action.objectName());
  uint8_t flags = 0;
  if (name == "OptionDecSepWinPoint" || name == "OptionDecSepWinComma") {
    const bool point = name == "OptionDecSepWinPoint";
    LogInput(point ? "TMainForm.OptionDecSepExecute: Win auf Point" : "TMainForm.OptionDecSepExecute: Win auf Comma");
    settings_.SetDecSepWin(point ? '.' : ',');
    flags = sbDecSepWin;
  } else if (name == "OptionDecSepLogPoint" || name == "OptionDecSepLogComma") {
    const bool point = name == "OptionDecSepLogPoint";
    LogInput(point ? "TMainForm.OptionDecSepExecute: Log auf Point" : "TMainForm.OptionDecSepExecute: Log auf Comma");
    const char c = point ? '.' : ',';
    // A new log separator can change the log time format along with it. The result says so, and
    // the flags below then carry both changes in one pass.
    const bool formatChanged = settings_.SetDecSepLog(c);
    // Counter sessions get the new separator through their queue; other session types are reached
    // by the two loops that follow.
    for (TSessionItem* s : AllSessions())
      if (auto* z = dynamic_cast<TZTSessionItem*>(s)) z->QueueDecimalSeparator(c);
    flags = formatChanged ? sbDecSepLog | sbLogTimeFormat : sbDecSepLog;
  } else {
    // An unknown action leaves before anything is stored, checked or passed on.
    return;
  }
  // Every store (counter, HMV, sensor) takes both separators at once.
  for (TSessionItem* s : AllSessions())
    s->SetStoreSeparators(settings_.FormatLog.DecimalSeparator, settings_.FormatWin.DecimalSeparator);
  // Needed when the action is run from code, as Register does: only a menu click turns the mark by
  // itself.
  action.setChecked(true);
  ApplyLogTimeChange(flags);
}

// Stores 0 for Celsius and 1 for Fahrenheit, the same values Register reads back to choose the
// action.
void TOptionCommands::OptionTempUnitExecute(TQmxAction& action) {
  const std::string name = FromQ(action.objectName());
  if (name == "OptionTempUnitCelsius")
    settings_.SetTempUnit(0);
  else if (name == "OptionTempUnitFahrenheit")
    settings_.SetTempUnit(1);
  else
    return;
  action.setChecked(true);
  ApplyLogTimeChange(sbTempUnit);
}

// In spite of its name this passes on separator and temperature unit changes as well; flags says
// which. The callers store the new values in settings_ first, because the receivers get only the
// flags.
void TOptionCommands::ApplyLogTimeChange(uint8_t flags) {
  LogInput(fmt::format("TMainForm.ApplyLogTimeChange Flags={}", flags));
  for (TSessionItem* s : AllSessions()) s->UpdateOptions(flags);
  for (TMDIChild* v : form_.ViewWindows()) v->SettingsChanged(flags);
  if (TQMX_MultiSampler* sampler = GetSampler()) {
    // The options go in before the notice, so that the sampler already holds the new values when
    // SettingsChanged runs.
    sampler->SetOptions(SamplerOptionsOf(settings_));
    sampler->SettingsChanged(flags);
  }
}

// ---- Menu entries ------------------------------------------------------------------------------

void TOptionCommands::UserManualExecute(bool german) {
  // The added slash lets ManualFolder be set with or without one at its end. The finished name is
  // copied into both lambdas, since they run after this method has returned.
  const std::string file = WithTrailingSlash(ManualFolder) + (german ? kManualGerman : kManualEnglish);
  LogInput("TMainForm.MenuClick User Manual " + file);
  // The file is looked for on a worker; the viewer starts when it is found.
  WhenAnswered<bool>(
      &form_, RunFileWork<bool>([file] { return IsRegularFile(file); }),
      [this, file](const bool& found) {
        if (!found) {
          ErrorBox("File " + file + " not found", "");
          return;
        }
        bool started = false;
        try {
          // An unset StartProgram, a false result and an exception all leave started false and
          // lead to the same error box. True says only that xdg-open was started, not that it
          // could show the file.
          started = StartProgram && StartProgram("xdg-open", {file});
        } catch (const std::exception& e) {
          DebugLogException("TMainForm.MenuClick xdg-open", e);
        }
        if (!started) ErrorBox("xdg-open " + file + " failed", "");
      },
      "TMainForm.MenuClick User Manual");
}

void TOptionCommands::RootFolderExecute() {
  TFormFolderSelection* dlg = forms_.Folder;
  if (dlg == nullptr) return;
  dlg->SetStartFolder("");
  dlg->SetDescription("Select root folder for logging files");
  dlg->SetFolder(settings_.GetLogRootFolder());
  // Cancel leaves the setting and the sampler untouched. After Ok the folder is stored first;
  // LogNewDefExecute and ChangeLogDefinition read it from settings_ each time they open their
  // dialog.
  if (!dlg->Execute()) return;
  const std::string folder = dlg->Folder();
  settings_.SetLogRootFolder(folder);
  if (TQMX_MultiSampler* sampler = GetSampler()) sampler->SetDefaultFolder(folder);
  LogInput("Change root folder for logging files to " + folder);
}

void TOptionCommands::TimeSettingsExecute() {
  TFormLogTimeFormat* dlg = forms_.LogTime;
  if (dlg == nullptr) return;
  // The old values are kept so that the dialog's result can be compared with them. What the
  // setting calls LogTimeZoneSystem is the dialog's UTC switch, with true meaning the same in
  // both.
  const std::string format = settings_.GetLogTimeFormat();
  const bool qmb = settings_.GetLogTimeSourceQMB();
  const bool utc = settings_.GetLogTimeZoneSystem();
  dlg->SetTimeFormat(format);
  dlg->SetQMBTime(qmb);
  dlg->SetZoneUTC(utc);
  if (!dlg->Execute()) return;
  // Only real differences set a bit: if just the UTC switch was turned, flags is sbLogTimeZone
  // alone. With Ok and no difference the method ends before anyone is told.
  uint8_t flags = 0;
  if (dlg->GetTimeFormat() != format) flags |= sbLogTimeFormat;
  if (dlg->GetQMBTime() != qmb) flags |= sbLogTimeSource;
  if (dlg->GetZoneUTC() != utc) flags |= sbLogTimeZone;
  settings_.SetLogTimeFormat(dlg->GetTimeFormat());
  settings_.SetLogTimeSourceQMB(dlg->GetQMBTime());
  settings_.SetLogTimeZoneSystem(dlg->GetZoneUTC());
  if (flags == 0) return;
  LogInput("Change time settings for logging files to format=" + dlg->GetTimeFormat() +
           " QMBTime=" + BoolText(dlg->GetQMBTime()) + ", UTC=" + BoolText(dlg->GetZoneUTC()));
  ApplyLogTimeChange(flags);
}

void TOptionCommands::HelpAboutExecute() {
  TAboutBox* about = forms_.About;
  if (about == nullptr) return;
  about->SetProductName(form_.AppName().empty() ? kAppName : form_.AppName());
  about->SetVersion(fmt::format("Version {} - {}", kAppVersion, kAppVersionDate));
  about->SetLibraryFileName(kLibraryFileName);
  about->SetLibraryVersion("Version " + form_.DllInfo());
  about->SetComment(kAboutComment);
  about->setWindowModality(Qt::ApplicationModal);
  about->exec();
}

void TOptionCommands::InfoShowExecute(TQmxAction& action) {
  // The tag carries two values: the low byte is the panel, so a tag of 0x0203 means panel 3, and
  // TagSessionIndex takes the session index from it.
  const int32_t index = TagSessionIndex(action.Tag);
  const int32_t panel = action.Tag & 0xFF;
  LogInput(fmt::format("TMainForm.InfoShowExecute: sIndex={}, Panel={}", index, panel));
  // A menu click has turned the check mark already, Execute has not: the
  // state last seen tells the two apart.
  const bool last = action.property("qmxLastChecked").toBool();
  // From an unchecked start, a click arrives with the mark already on, which differs from last,
  // and it is left alone. Execute arrives with it still off, equal to last, and it is turned here.
  // Both end checked. The property must be renewed on each run, or the next call would be taken
  // for the wrong kind.
  if (action.isChecked() == last) action.setChecked(!last);
  action.setProperty("qmxLastChecked", action.isChecked());
  if (ShowInfoPanel) ShowInfoPanel(index, panel, action.isChecked());
}

// ---- Log definitions ---------------------------------------------------------------------------------------

void TOptionCommands::ToggleLogDefinition(int32_t n) {
  TQMX_MultiSampler* sampler = GetSampler();
  if (sampler == nullptr) return;
  // The definition is a copy, so changing its Enabled would have no effect; the new state goes
  // through BaseSetEnabled. A number without a definition changes nothing but still refreshes
  // captions and indicator.
  if (std::optional<TLogDefinition> def = sampler->GetLogDefinition(n)) {
    LogInput(fmt::format("TMainForm.ToggleLogDefinition {} -> {}", n, BoolText(!def->Enabled)));
    sampler->BaseSetEnabled(n, !def->Enabled);
  }
  if (LogCaptionsChanged) LogCaptionsChanged();
  UpdateLoggingIndicator();
}

void TOptionCommands::LogNewDefExecute() {
  LogInput("TMainForm.LogNewDefExecute");
  TFormLogFileDefinition* dlg = forms_.LogDefinition;
  TQMX_MultiSampler* sampler = GetSampler();
  if (dlg == nullptr || sampler == nullptr) return;
  // The settings are read for so many definitions; no more are made.
  if (sampler->GetFreeDefinitionIndex() >= kMaxLogDefinitions) {
    LogInput(fmt::format("TMainForm.LogNewDefExecute more than {} definitions refused", kMaxLogDefinitions));
    return;
  }
  // The dialog object is used again for new and changed definitions, so the reset comes before the
  // other calls, which fill in the current values.
  dlg->ResetDialog();
  dlg->FillSourceCombo(AllSessions());
  dlg->SetRootFolder(WithTrailingSlash(settings_.GetLogRootFolder()));
  dlg->SetDefinitionNumber(sampler->GetFreeDefinitionIndex());
  if (!dlg->Execute()) return;
  std::optional<TLogDefinition> def = dlg->BuildLogDefinition();
  if (!def) return;
  // The number shown in the dialog was only the free one at that time. From here on the number the
  // sampler returns counts, and it is the one handed to LogDefinitionAdded.
  const int32_t n = sampler->BaseAddDefinition(std::move(*def));
  LogInput(fmt::format("TMainForm.LogNewDefExecute added definition {}", n));
  if (LogDefinitionAdded) LogDefinitionAdded(n);
  if (LogCaptionsChanged) LogCaptionsChanged();
  UpdateLoggingIndicator();
}

// Returns true only when the sampler was really changed; Cancel, a missing definition and Ok
// without a difference give false and leave the captions alone.
bool TOptionCommands::ChangeLogDefinition(int32_t n) {
  LogInput(fmt::format("TMainForm.LogChangeDefExecute n={}", n));
  TFormLogFileDefinition* dlg = forms_.LogDefinition;
  TQMX_MultiSampler* sampler = GetSampler();
  if (dlg == nullptr || sampler == nullptr) return false;
  const std::optional<TLogDefinition> old = sampler->GetLogDefinition(n);
  if (!old) return false;
  dlg->ResetDialog();
  dlg->FillSourceCombo(AllSessions());
  dlg->SetRootFolder(WithTrailingSlash(settings_.GetLogRootFolder()));
  dlg->SetDefinitionNumber(n);
  dlg->LoadLogDefinition(n, *old);
  if (!dlg->Execute()) return false;
  // Only a changed definition replaces the running one (which closes its file).
  bool changed = false;
  if (dlg->Changed()) {
    std::optional<TLogDefinition> def = dlg->BuildLogDefinition();
    if (!def) return false;
    sampler->BaseChangeDefinition(n, *def);
    changed = true;
  }
  // The definition is read again because the replacement above may have brought the header switch
  // along. If the switch is all that differs, it is set by itself and the definition is not
  // replaced.
  if (const std::optional<TLogDefinition> now = sampler->GetLogDefinition(n);
      now && now->AddHeader != dlg->GetAddHeader()) {
    sampler->SetAddHeader(n, dlg->GetAddHeader());
    changed = true;
  }
  if (!changed) return false;
  if (LogCaptionsChanged) LogCaptionsChanged();
  UpdateLoggingIndicator();
  return true;
}

void TOptionCommands::RestoreLogDefinitions() {
  TQMX_MultiSampler* sampler = GetSampler();
  if (sampler == nullptr) return;
  sampler->BaseReadSettings(settings_);
  const std::string root = WithTrailingSlash(settings_.GetLogRootFolder());
  // Slots may be empty in between, so the whole range is walked and gaps are skipped.
  for (int32_t n = 0; n < sampler->DefinitionSlots(); ++n) {
    std::optional<TLogDefinition> def = sampler->GetLogDefinition(n);
    if (!def) continue;
    // For /logs/a.txt the last slash is at 5, which gives the folder /logs/ and, if that is
    // unusable, the new name root + a.txt. A name without a slash has no folder to test and stays
    // as it is.
    const size_t slash = def->FileName.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : def->FileName.substr(0, slash + 1);
    if (folder.empty()) continue;
    // A folder that does not answer stays: its files are told by the log writer.
    const TFolderAnswer answer = IsFolderUsable(folder);
    if (answer == TFolderAnswer::faNoAnswer) DebugLogError(dcMain, FolderNoAnswerText(folder));
    if (answer != TFolderAnswer::faUnusable) continue;
    DebugLogError(dcMain, "Invalid log file path=" + folder);
    def->FileName = root + def->FileName.substr(slash + 1);
    sampler->BaseChangeDefinition(n, *def);
  }
  // This runs after all folders have been checked, so whoever is told about a definition finds its
  // final file name.
  if (LogDefinitionAdded)
    for (int32_t n = 0; n < sampler->DefinitionSlots(); ++n)
      if (sampler->GetLogDefinition(n)) LogDefinitionAdded(n);
  if (LogCaptionsChanged) LogCaptionsChanged();
  UpdateLoggingIndicator();
}

// Writes to the store that is passed in, which need not be settings_. Without a sampler nothing is
// written.
void TOptionCommands::SaveLogDefinitions(TAppSettings& settings) {
  if (TQMX_MultiSampler* sampler = GetSampler()) sampler->BaseWriteSettings(settings);
}

// ---- Debug files ---------------------------------------------------------------------------------------------

void TOptionCommands::DebugFilesExecute() {
  TFormDebugSelection* dlg = forms_.Debug;
  if (dlg == nullptr) return;
  const std::vector<TSessionItem*> sessions = AllSessions();
  dlg->UpdateSourceGroups(sessions);
  if (!dlg->Execute()) return;
  const int32_t loggerId = DebugConf ? DebugConf->LoggerId() : -1;
  if (DebugConf) {
    // The file is read on a worker; Ok waits for it 1 s at most, then keeps
    // the categories it has.
    const std::string name = DebugConf->FileName();
    // Without a file name there is nothing to read on a worker, so the configuration reloads
    // directly.
    if (name.empty()) {
      DebugConf->Reload();
    } else {
      // The name is captured by value, because the read may still be running after the wait has
      // been given up and this method has returned.
      std::shared_future<std::string> text = RunFileWork<std::string>([name] { return ReadSettingsFile(name); });
      if (text.wait_for(std::chrono::milliseconds(kFolderAnswerWaitMs)) != std::future_status::ready) {
        DebugLogError(dcUserInput, "TMainForm.DebugFilesExecute: " + FolderNoAnswerText(name));
      } else {
        try {
          // get() rethrows an error from the worker's read. It is logged, and the remaining
          // settings of the dialog are still applied.
          DebugConf->ReloadText(text.get());
        } catch (const std::exception& e) {
          DebugLogException("TMainForm.DebugFilesExecute", e);
        }
      }
    }
    DebugConf->ApplyFileLimit();
  }
  form_.TellBadSettings();
  LogInput("TMainForm.DebugFilesExecute");
  if (TQMX_MultiSampler* sampler = GetSampler()) {
    // -1 means no log. The id is set only when it differs, so pressing Ok without a change does
    // not disturb the sampler.
    const int32_t id = DebugConf && DebugConf->GetBool("Sampler", false) ? loggerId : -1;
    if (id != sampler->GetLogId()) {
      LogInput(fmt::format("TMainForm.DebugFilesExecute change MultiSampler.LogId={}", id));
      sampler->SetLogId(id);
    }
  }
  // Copies take part only in the log id loop. The later loop for debug files and flags runs over
  // the originals alone.
  std::vector<TSessionItem*> withCopies = sessions;
  if (CopySessions)
    for (TSessionItem* c : CopySessions())
      if (c != nullptr) withCopies.push_back(c);
  for (TSessionItem* s : withCopies) {
    // The key of the single source wins; when it is missing, the general dcSource category
    // decides. For index 3 the key is Source3.
    const bool on = DebugConf && DebugConf->GetBool(fmt::format("Source{}", s->Index),
                                                     DebugConf->IsCategoryEnabled(dcSource));
    const int32_t id = on ? loggerId : -1;
    if (id == s->LogId) continue;
    LogInput(fmt::format("TMainForm.DebugFilesExecute change Session[{}/{}].LogId={}", s->Index,
                         BoolText(s->IsCopy), id));
    s->SetLogId(id);
  }
  const std::string root = WithTrailingSlash(settings_.GetDebugRootFolder());
  // An empty name switches the main debug file off.
  LogSetFileName(loggerId, settings_.GetDebugLogMain() ? root + form_.AppName() + ".txt" : std::string());
  for (TSessionItem* s : sessions) {
    // The folder and the file are made on the session's debug worker; a
    // failure comes back as the session's message.
    s->PostDebugPath(root);
    // The box shows what runs: Ok also stores a switch that stayed on in the
    // settings after its file failed at a start.
    const bool debug = dlg->GetSourceDebug(s->Index);
    // If a switch was stored as on but its file failed, DebugLogOn is false and DebugLogStored is
    // true. Leaving the box empty then still differs from the stored value, and SwitchDebug clears
    // it.
    if (debug != s->DebugLogOn || debug != s->DebugLogStored) s->SwitchDebug(debug);
    // A counter takes the flags and its test data files under its device's lock: queued to
    // its command worker.
    if (auto* z = dynamic_cast<TZTSessionItem*>(s)) {
      z->QueueDebugFlags(dlg->GetReports(s->Index), dlg->GetLowLevel(s->Index));
      const auto snapshot = z->Snapshot();
      const bool bin = dlg->GetTestDataBin(s->Index);
      // Compared with the current state first, so that Ok without a change makes no new request
      // for a file that is already running.
      if (bin != snapshot->SaveBinaryData) z->SetSaveBinaryData(bin);
      const bool rep = dlg->GetTestDataReport(s->Index);
      if (rep != snapshot->SaveReportData) z->SetSaveReportData(rep);
    } else {
      s->DebugFlags(dlg->GetReports(s->Index), dlg->GetLowLevel(s->Index));
    }
  }
  UpdateLoggingIndicator();
}

// ---- Indicator ----------------------------------------------------------------------------------------------------

void TOptionCommands::RefreshLoggingIndicator() {
  // Compares the current state with what UpdateLoggingIndicator last showed and redraws only on a
  // difference. The sampler is not compared, so commands that change its definitions have to call
  // UpdateLoggingIndicator themselves.
  Guarded("TOptionCommands.RefreshLoggingIndicator", [this] {
    // The test data files start and stop later, on the sessions' command workers; a source
    // debug file that could not be made goes off there too.
    if ((DebugConf && LogIsWriting(DebugConf->LoggerId())) != mainDebugWriting_ ||
        TestDataRunning() != testDataShown_ || SourceDebugOn() != sourceDebugShown_)
      UpdateLoggingIndicator();
  });
}

bool TOptionCommands::SourceDebugOn() const {
  for (TSessionItem* s : AllSessions())
    if (s->DebugLogOn) return true;
  return false;
}

bool TOptionCommands::TestDataRunning() const {
  for (TSessionItem* s : AllSessions()) {
    if (dynamic_cast<TZTSessionItem*>(s) == nullptr) continue;
    // Both switches are read from one snapshot, so they belong to the same moment even while a
    // command worker changes them.
    const auto snapshot = s->Snapshot();
    if (snapshot->SaveBinaryData || snapshot->SaveReportData) return true;
  }
  return false;
}

void TOptionCommands::UpdateLoggingIndicator() {
  // The main debug file counts only while it is being written.
  mainDebugWriting_ = DebugConf && LogIsWriting(DebugConf->LoggerId());
  bool debug = settings_.GetDebugLogMain() && mainDebugWriting_;
  // The shown states are stored before they are combined; calling these functions behind || would
  // skip them once debug is true and leave old values for the timer to compare.
  sourceDebugShown_ = SourceDebugOn();
  debug = debug || sourceDebugShown_;
  testDataShown_ = TestDataRunning();
  debug = debug || testDataShown_;
  debugLoggingActive_ = debug;
  TQMX_MultiSampler* sampler = GetSampler();
  // Set before the check for a splash window, so the form has the right state even when there is
  // nothing to draw on.
  form_.LoggingActive = sampler != nullptr && sampler->IsAnyLogEnabled();
  // Debug logging takes precedence over normal logging, and with neither running the text is
  // empty.
  indicatorText_ = debug ? "Debug Logging" : form_.LoggingActive ? "Logging" : "";
  TSplashForm* splash = forms_.Splash != nullptr ? forms_.Splash : form_.SplashForm();
  if (splash == nullptr) return;
  splash->SetSplashText(indicatorText_);
  const QRect f = form_.frameGeometry();
  // Lines up the right edges and leaves 30 pixels below the form: a form at 100, 50 sized 800 by
  // 600 puts a splash 200 wide at 700, 680.
  splash->move(f.left() + f.width() - splash->width(), f.top() + f.height() + 30);
}

}  // namespace qmx
