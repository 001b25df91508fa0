// Main window: saving the settings, automatic saves, closing and shutdown.
#include "app/main_form.h"

#include <fmt/format.h>

#include <QActionEvent>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include "app/term_signal.h"
#include "dialogs/config_email_server.h"
#include "dialogs/connection_settings.h"
#include "base/debug_conf.h"
#include "base/settings_store.h"
#include "base/logger.h"
#include "base/messages.h"
#include "base/program_end.h"
#include "base/utils.h"
#include "base/window_thread.h"
#include "mail/email_sender.h"
#include "sessions/session_item.h"
#include "sources/source_api.h"
#include "views/info_child.h"
#include "views/message_child.h"
#include "widgets/file_work.h"
#include "widgets/guarded.h"
#include "widgets/text.h"
#include "widgets/window_stacking.h"

namespace qmx {

namespace {

constexpr int32_t kCodeIniError = 61;

void LogMain(std::string_view text) { DebugLog(dcMain, text); }

// The lines of a settings text without the places, sizes and stacking of windows.
std::string WithoutBounds(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    const std::string_view name = line.substr(0, line.find('='));
    if (!name.ends_with("_Left") && !name.ends_with("_Top") && !name.ends_with("_Width") &&
        !name.ends_with("_Height") && !name.ends_with("_Stacking")) {
      out += line;
      out += '\n';
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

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

TFileWorkKind& TMainForm::DebugSettingsSaves() {
  static TFileWorkKind kind;
  return kind;
}

void TMainForm::SaveSettingsLater() {
  GatherSettings(false);
  if (appCanceled_) return;
  if (!settings_.FileName().empty()) {
    std::string text = settings_.SaveText();
    seenRevision_ = settings_.Revision();
    writtenText_ = text;
    writtenAt_ = std::chrono::steady_clock::now();
    settingsWriter_.Post(settings_.FileName(), std::move(text), NextSaveSerial());
  }
  if (DebugConf && !DebugConf->FileName().empty()) {
    // One at a time: while one hangs in its folder, the next is refused.
    TFileWorkKind& debugSaves = DebugSettingsSaves();
    const std::string name = DebugConf->FileName();
    auto written = RunFileWork<std::string>(debugSaves, FolderOfFile(name), [name, text = DebugConf->SaveText()] {
      try {
        WriteSettingsFile(name, text, NextSaveSerial());
        return std::string();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
    if (!written.valid()) {
      const std::string text = FolderNoAnswerText(debugSaves.Folder());
      DebugLogError(dcUserInput, "TMainForm.SaveSettingsLater: " + text);
      ErrorBox(text, "Save Settings");
      return;
    }
    WhenAnswered<std::string>(
        this, written, [this](const std::string& error) { if (!error.empty()) SettingsSaved(error, false); },
        "TMainForm.SaveSettingsLater");
  }
}

void TMainForm::MarkSettingsChanged() {
  const auto now = std::chrono::steady_clock::now();
  if (!settingsDirty_) dirtySince_ = now;
  settingsDirty_ = true;
  changedAt_ = now;
}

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
  if (!SessionSettingsFresh(now)) return;
  settingsDirty_ = false;
  gatheredAt_ = now;
  GatherSettings(false);
  std::string text = settings_.SaveText();
  seenRevision_ = settings_.Revision();
  const double gatherMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - now).count();
  if (text == writtenText_) return;
  // Moved, resized or restacked windows alone wait for the round.
  if (!round && now - writtenAt_ < SaveRoundInterval && WithoutBounds(text) == WithoutBounds(writtenText_)) return;
  writtenText_ = text;
  writtenAt_ = now;
  LogMain(fmt::format("TMainForm.SaveTimerTick save {} bytes, gathered in {:.1f} ms", text.size(), gatherMs));
  settingsWriter_.Post(settings_.FileName(), std::move(text), NextSaveSerial());
}

bool TMainForm::SessionSettingsFresh(std::chrono::steady_clock::time_point now) {
  // The sessions publish their settings keys with their facts; a change the
  // window made on a store, or one of the report thread, is published with
  // the session's next report. Each session is asked once and the save
  // waits (tick by tick, never blocking) for its next publication.
  if (!refreshing_) {
    refreshAsked_.clear();
    for (int32_t index : ExistingSessions()) {
      TSessionItem* s = sessions_->SessionByIndex(index, false);
      if (s == nullptr || s->NoSource.load()) continue;  // not polled: its setters publish
      refreshAsked_[index] = s->FactsSequenceBegun();
      s->MarkSamplerFactsStale();
    }
    if (refreshAsked_.empty()) return true;
    refreshing_ = true;
    refreshSince_ = now;
    return false;
  }
  bool fresh = true;
  for (const auto& [index, asked] : refreshAsked_) {
    TSessionItem* s = sessions_->SessionByIndex(index, false);
    if (s != nullptr && s->Snapshot()->Sequence <= asked) fresh = false;
  }
  if (!fresh && now - refreshSince_ < SaveRefreshWait) return false;
  if (!fresh) LogMain("TMainForm.SaveTimerTick saves without a fresh copy of every session's settings");
  refreshing_ = false;
  return true;
}

void TMainForm::TellBadSettings() {
  for (TAppSettings* s : {static_cast<TAppSettings*>(&settings_), static_cast<TAppSettings*>(DebugConf.get())})
    if (s != nullptr && s->HasBadValueTexts())
      for (const TAppSettings::TBadValue& bad : s->TakeBadValues()) {
        // A key of the "Session_<n>_" or "Info_<n>_" families is told as the source's.
        int32_t n = -1;
        if (s == &settings_) {
          for (std::string_view family : {"Session_", "Info_"}) {
            if (!std::string_view(bad.Key).starts_with(family)) continue;
            const std::string_view rest = std::string_view(bad.Key).substr(family.size());
            const size_t end = rest.find('_');
            if (end != std::string_view::npos && end > 0 && end <= 2 && TryStrToInt(rest.substr(0, end), n) &&
                n >= 0 && n < 26)
              break;
            n = -1;
          }
        }
        if (n < 0) {
          AddError(kNoSession, kCodeIniError, 0, bad.Text());
          continue;
        }
        const TSessionItem* session = sessions_->SessionByIndex(n, false);
        std::string source = fmt::format("source {}", SessionLetter(n));
        if (session != nullptr && !session->Snapshot()->FriendlyName.empty())
          source += " (" + session->Snapshot()->FriendlyName + ")";
        AddError(session != nullptr ? n : kNoSession, kCodeIniError, 0, bad.File + ", " + source + ": " + bad.Told);
      }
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
  // On stderr too, whoever ended the program: the box may be cancelled.
  ProgramEnd().Say("qmx: settings not saved at the end: " + error + "\n");
  // A read-only file is told once; nobody answers a box at a SIGTERM. The
  // box waits until the loggers and data files are closed.
  if (shutDown_ || (readOnly && saveError_ == error)) return;
  exitBoxText_ = "The settings could not be saved.\r\n" + error;
  exitBoxCaption_ = FromQ(windowTitle());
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
  // Closing renumbers the sessions without gaps (the numbers of the sources
  // kept aside stay theirs); the views follow their session's new number.
  std::map<int32_t, int32_t> renumbered;
  if (closing) renumbered = sessions_->ClosingNumbers();
  auto savedIndex = [&renumbered, closing](int32_t index) {
    if (!closing || index < 0) return index;
    const auto it = renumbered.find(index);
    return it == renumbered.end() ? -1 : it->second;
  };
  // Each lasting window's place from the back (1) to the front, as the
  // windows lie at the save: the views, the info windows and the message list.
  std::map<QWidget*, int32_t> stackingPlace;
  {
    std::vector<QWidget*> lasting;
    for (TMDIChild* v : Views(true)) lasting.push_back(v);
    for (QWidget* info : sessions_->InfoWindows()) lasting.push_back(info);
    const std::vector<QWidget*> order = BackToFront(lasting);
    for (size_t k = 0; k < order.size(); ++k) stackingPlace[order[k]] = static_cast<int32_t>(k) + 1;
  }
  // The info windows by the numbers their sessions are written under.
  std::vector<std::pair<int32_t, int32_t>> infoPlaces;
  for (QWidget* w : sessions_->InfoWindows())
    if (auto* info = qobject_cast<TInfoChild*>(w); info != nullptr && savedIndex(info->SessionIndex()) >= 0)
      infoPlaces.emplace_back(savedIndex(info->SessionIndex()), stackingPlace[w]);
  const int32_t j = sessions_->SaveSessions(settings_, closing);
  for (const auto& [number, place] : infoPlaces) settings_.SetInteger(fmt::format("Info_{}_Stacking", number), place);
  settings_.SetInteger("SessionCount", j == 0 ? -1 : j);
  settings_.SetBool("Main_DefaultSettings", false);
  settings_.SetInteger("Main_Left", x());
  settings_.SetInteger("Main_Top", y());
  settings_.SetInteger("Main_Width", width());
  settings_.SetInteger("Main_Height", height());
  settings_.DeleteKeysWithPrefix("ViewMessage_");
  if (TMessageChild* m = MessageView()) {
    m->SaveSettings(settings_, "ViewMessage_");
    settings_.SetInteger("ViewMessage_Stacking", stackingPlace[m]);
    settings_.SetInteger("ViewMessage_Session", -1);
    settings_.SetBool("ViewMessage_SessionCopy", false);
  }
  settings_.DeleteKeysWithPrefix("View_");
  // A view written under another number than it was read from or last saved
  // under loses the texts kept for its keys, as do the closed views: they
  // would go to another view.
  // The windows that could not be made keep their numbers; the others take the rest.
  const auto nextNumber = [this](int32_t l) {
    do ++l;
    while (keptViews_.count(l) != 0);
    return l;
  };
  {
    std::vector<std::string> same;
    int32_t l = 0;
    for (size_t i = 1; i < childArray_.size(); ++i)
      if (TMDIChild* v = childArray_[i].Form.data(); v != nullptr)
        if (const std::string p = fmt::format("View_{}_", l = nextNumber(l)); v->SettingsPrefix() == p) same.push_back(p);
    settings_.ForgetKept("View_", same);
  }
  int32_t l = 0;
  for (size_t i = 1; i < childArray_.size(); ++i) {
    TMDIChild* v = childArray_[i].Form.data();
    if (v == nullptr) continue;
    l = nextNumber(l);
    const std::string p = fmt::format("View_{}_", l);
    v->SaveSettings(settings_, p);
    settings_.SetInteger(p + "Stacking", stackingPlace[v]);
    settings_.SetInteger(p + "Id", childArray_[i].Kind);
    // A view without a main session is written with index -1, which restores as none.
    settings_.SetInteger(p + "Session", savedIndex(v->BaseSessionIndex(1)));
    settings_.SetBool(p + "SessionCopy", v->BaseSessionIsCopy(1));
    settings_.SetInteger(p + "SecondSession", savedIndex(v->BaseSessionIndex(2)));
    settings_.SetBool(p + "SecondSessionCopy", v->BaseSessionIsCopy(2));
    if (closing) v->close();
  }
  for (const auto& [number, lines] : keptViews_) {
    settings_.AppendLines(lines);
    l = std::max(l, number);
  }
  settings_.SetInteger("ChildCount", l);
  if (SaveLogDefinitions) SaveLogDefinitions(settings_);
  if (closing) notifications_->RenumberSources(renumbered);
  notifications_->SaveSettings(settings_);
  settings_.RestoreKeptAbsent();
}

void TMainForm::DoEndSession() {
  LogMain("TMainForm.DoEndSession");
  shutDown_ = true;
  if (!endTimer_.isActive()) endTimer_.start();
  EndSessionStep();
}

bool TMainForm::EndModalWidgets() {
  bool any = false;
  // Each one cancelled leaves the stack at once; its exec returns when the
  // event loop gets back to it.
  for (int guard = 0; guard < 32; ++guard) {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) break;
    any = true;
    LogMain("TMainForm.DoEndSession cancels " + FromQ(modal->windowTitle()));
    if (auto* dialog = qobject_cast<QDialog*>(modal))
      dialog->reject();
    else
      modal->close();
  }
  return any;
}

void TMainForm::EndSessionStep() {
  // Code after a cancelled box may open the next one: cancelled as well.
  if (EndModalWidgets()) return;
  if (!closed_) {
    close();
    return;
  }
  endTimer_.stop();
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
  // The end's one deadline runs from here, or from the signal that asked for it.
  ProgramEnd().Begin();
  try {
    if (configEmail_ != nullptr) configEmail_->CancelTestMail();
    sessions_->CloseAllDevices();
    // A device listing of the connection dialog uses the source API and the
    // USB context, which go with the process: it ends within the devices'
    // share, or the process ends without its destructors.
    if (!TListingWorkers::WaitEnded(ProgramEnd().Left(kEndLeaveDevices))) {
      DebugLogError(dcMain, "TMainForm.FormClose a device listing did not end: left behind");
      // Told on stderr; the process ends without its destructors.
      ProgramEnd().Tell("a device listing did not end at the end: " + ProgramEnd().Why("a device does not answer"));
    }
    // Workers end before the settings are written, so nothing changes under the save.
    sessions_->StopReportThread();
    // The log writer has its share of the end for what is queued; lines it
    // could not write make the exit status 1.
    if (!sessions_->FinishLogs()) exitCode_ = 1;
    // The workers have ended: the save at exit reads the sessions directly.
    SetWindowThread(false);
    displayTimer_.stop();
    saveTimer_.stop();
    SaveSettingsAtExit();
    // What did not finish is told on stderr at the process's end.
    if (ProgramEnd().AnyUnfinished()) exitCode_ = 1;
  } catch (const EReadOnlyFile& e) {
    SaveAtExitFailed(e.what(), true);
  } catch (const std::exception& e) {
    DebugLogException("TMainForm.FormClose", e);
    SaveAtExitFailed(e.what(), false);
  }
  LogMain("TMainForm.FormClose END");
}

void TMainForm::SaveSettingsAtExit() {
  GatherSettings(true);
  if (appCanceled_) {
    DebugLogError(dcMain, "TMainForm.SaveSettings AppCanceled NICHT speichern");
    return;
  }
  // Written by the settings writer after the last automatic save, both
  // files; the window waits for them within the end's deadline.
  std::vector<std::string> files;
  uint64_t first = 0;
  auto post = [&](TAppSettings& store) {
    const std::string name = store.FileName();
    if (name.empty()) return;
    const uint64_t serial = NextSaveSerial();
    if (first == 0) first = serial;
    settingsWriter_.Post(name, store.SaveText(), serial);
    files.push_back(name);
  };
  post(settings_);
  if (DebugConf) post(*DebugConf);
  if (files.empty()) return;
  const std::string folder = std::filesystem::path(files.front()).parent_path().string() + "/";
  bool written = false;
  {
    TEndStep step([folder] { return "settings not saved at the end: " + ProgramEnd().Why(folder + " does not answer"); });
    written = settingsWriter_.WaitIdle(ProgramEnd().LeftMs(kEndLeaveSettings));
  }
  if (!written) {
    exitCode_ = 1;
    DebugLogError(dcMain, "TMainForm.FormClose settings not saved: " + folder + " does not answer");
    ProgramEnd().Tell("settings not saved at the end: " + ProgramEnd().Why(folder + " does not answer"));
    return;
  }
  // The settings file's failure first, as the save on the window thread did.
  std::optional<TSettingsWriter::TResult> failed;
  for (TSettingsWriter::TResult& r : settingsWriter_.TakeResults()) {
    if (r.Serial < first || r.Error.empty()) continue;
    if (!failed || (r.FileName == files.front() && failed->FileName != files.front())) failed = std::move(r);
  }
  if (failed) SaveAtExitFailed(failed->Error, failed->ReadOnly);
}

bool TMainForm::LeftBehind() const { return !settingsWriter_.Idle() || sessions_->WorkersLeftBehind(); }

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
  // The end waits for the workers: no more the window thread's rule.
  SetWindowThread(false);
  try {
    LogMain("TMainForm.FormDestroy");
    endTimer_.stop();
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
    ClearTermSignalHandler(this);
    LogMain("TMainForm.FormDestroy END");
  } catch (const std::exception& e) {
    DebugLogException("TMainForm.FormDestroy", e);
  }
}

}  // namespace qmx
