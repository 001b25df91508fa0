#include "app/zt_session_shell.h"

#include <fmt/format.h>

#include <QPointer>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>
#include <utility>

#include "app/main_form.h"
#include "app/qmx_application.h"
#include "app/session_shell_hooks.h"
#include "base/debug_conf.h"
#include "base/logger.h"
#include "base/messages.h"
#include "base/program_end.h"
#include "base/qmx_settings.h"
#include "dialogs/connection_settings.h"
#include "logging/qmx_multi_sampler.h"
#include "logging/session_source.h"
#include "sessions/report_thread.h"
#include "sessions/sensor_session.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"
#include "views/info_child.h"
#include "widgets/queued_call.h"

namespace qmx {

namespace {

constexpr int32_t kCodeIniError = 61;
constexpr int32_t kCodeConnectionMissing = 86;

bool KnownSessionType(int32_t type) { return type == stCounter || type == stTCW122B || type == stLabJackT4; }
constexpr int kCheckPeriodMs = 60'000;

void LogShell(const std::string& text) { DebugLog(dcMain, text); }

}  // namespace

TZTSessionShell::TZTSessionShell(TAppSettings& settings) : settings_(settings) {
  ChooseConnection = [this](TConnectionChoice& c) { return DefaultChooser(c); };
  checkTimer_.setInterval(kCheckPeriodMs);
  QObject::connect(&checkTimer_, &QTimer::timeout, &checkTimer_, [this] {
    try {
      CheckTimerTimer();
    } catch (const std::exception& e) {
      DebugLogException("TMainForm.CheckTimerTimer", e);
    }
  });
}

TZTSessionShell::~TZTSessionShell() { FreeAll(); }

void TZTSessionShell::SetForm(TMainForm* form) {
  form_ = form;
  const bool logSampler = DebugConf && DebugConf->GetBool("Sampler", false);
  sampler_ = std::make_unique<TQMX_MultiSampler>(
      logSampler ? DebugConf->LoggerId() : -1,
      [this](int32_t i, int32_t code, int32_t value, const std::string& text, int32_t kind, bool fromThread) {
        Message(i, code, value, text, kind, fromThread);
      });
  // A removed debug file or folder that the loggers made again.
  LogSetNotice([this](const std::string& text) { Message(-2, kMsgLogClosed, 0, text, mkError, true); },
               DebugConf ? DebugConf->LoggerId() : 0);
}

void TZTSessionShell::Message(int32_t index, int32_t code, int32_t value, const std::string& text,
                              int32_t kind, bool fromThread) {
  if (form_ != nullptr) form_->MessageCallback(index, code, value, text, kind, fromThread);
}

void TZTSessionShell::Post(int32_t index, int32_t code, const std::string& text) {
  DebugLogError(dcMain, fmt::format("TMainForm session {}: {}", index, text));
  if (form_ != nullptr) form_->AddError(index, code, 0, text);
}

// Sessions call this from the window thread and from the report thread:
// the window work is always queued to the window thread.
void TZTSessionShell::SessionUpdate(TSessionItem* s) {
  if (form_ == nullptr || closing_) return;
  if (s == nullptr) {
    PostQueued(form_, [f = form_] { f->UpdateRunningConnections(); });
    return;
  }
  // By index: the session may be replaced before the window thread gets to it.
  const int32_t index = s->Index;
  PostQueued(
      form_,
      [this, f = QPointer<TMainForm>(form_), index] {
        if (f.isNull() || closing_ || !Session(index)) return;
        try {
          if (hooks_ != nullptr) {
            hooks_->SessionEdited(index);
          } else {
            if (TInfoChild* info = InfoWindow(index)) info->UpdateSession();
            f->UpdateSession(index);
          }
        } catch (const std::exception& e) {
          DebugLogException("TMainForm.UpdateSession failed", e);
        }
      });
}

std::shared_ptr<TSessionItem> TZTSessionShell::Session(int32_t index) const {
  if (index < 0 || size_t(index) >= sessions_.size()) return nullptr;
  return sessions_[size_t(index)];
}

std::shared_ptr<TZTSessionItem> TZTSessionShell::ZTSession(int32_t index) const {
  return std::dynamic_pointer_cast<TZTSessionItem>(Session(index));
}

std::shared_ptr<TSensorSessionItem> TZTSessionShell::SensorSession(int32_t index) const {
  return std::dynamic_pointer_cast<TSensorSessionItem>(Session(index));
}

// ---- Factory and lists --------------------------------------------------------------------

std::shared_ptr<TSessionItem> TZTSessionShell::CreateSessionItem(int32_t type, int32_t index) {
  if (!KnownSessionType(type)) {
    Post(index, kCodeIniError, fmt::format("Source {}: unknown session type {}", SourceLetter(index), type));
    return nullptr;
  }
  bool logOn = DebugConf && DebugConf->IsCategoryEnabled(dcSource);
  if (DebugConf) logOn = DebugConf->GetBool(fmt::format("Source{}", index), logOn);
  const int32_t logId = logOn && DebugConf ? DebugConf->LoggerId() : -1;
  auto update = [this](TSessionItem* x) { SessionUpdate(x); };
  auto message = [this](int32_t i, int32_t code, int32_t value, const std::string& text, int32_t kind,
                        bool fromThread) { Message(i, code, value, text, kind, fromThread); };
  std::shared_ptr<TSessionItem> s;
  if (type == stTCW122B)
    s = std::make_shared<TSensorSessionItem>(logId, index, update, message);
  else if (type == stLabJackT4)
    s = std::make_shared<TLabJackSessionItem>(logId, index, update, message);
  else
    s = std::make_shared<TZTSessionItem>(logId, index, update, message);
  // The folder is made and checked on the session's debug worker.
  if (auto* q = dynamic_cast<TQMXSettings*>(&settings_)) s->PostDebugPath(q->GetDebugRootFolder());
  s->ReadSettings(settings_, fmt::format("Session_{}_", index));
  if (!s->DebugError.empty()) Post(index, kCodeIniError, s->DebugError);
  return s;
}

void TZTSessionShell::PutSession(int32_t index, std::shared_ptr<TSessionItem> s) {
  if (sessions_.size() <= size_t(index)) sessions_.resize(size_t(index) + 1);
  sessions_[size_t(index)] = s;
  MakeInfoWindow(index, s.get());
  copies_.erase(index);
  // Only a counter presents its time-interval part as a copy session.
  if (auto* zt = dynamic_cast<TZTSessionItem*>(s.get())) copies_[index] = TZTSessionItem::CopyHMVPart(*zt);
  SessionRegistry().SetSession(index, s);
  std::vector<TSessionRegistry::TSessionPtr> list;
  for (const auto& p : sessions_) {
    if (!p) continue;
    list.push_back(p);
    if (auto c = copies_.find(p->Index); c != copies_.end()) list.push_back(c->second);
  }
  SessionRegistry().SetCopySessionList(std::move(list));
}

void TZTSessionShell::DropSession(int32_t index) {
  if (index < 0 || size_t(index) >= sessions_.size()) return;
  if (hooks_ != nullptr && sessions_[size_t(index)]) hooks_->SessionRemoved(index);
  if (sampler_) {
    sampler_->BaseSessionClosed(index, false);
    sampler_->BaseSessionClosed(index, true);
  }
  // The sampler lets go of the session's sources before they are freed.
  std::shared_ptr<TSessionItem> keep = sessions_[size_t(index)];
  std::shared_ptr<TZTSessionItem> keepCopy = copies_.count(index) ? copies_[index] : nullptr;
  PutSession(index, nullptr);
  while (!sessions_.empty() && !sessions_.back()) sessions_.pop_back();
  RefreshSessionDependents();
}

bool TZTSessionShell::IsRegistered(const std::shared_ptr<TSessionItem>& s) const {
  return s && s->Index >= 0 && size_t(s->Index) < sessions_.size() && sessions_[size_t(s->Index)] == s;
}

void TZTSessionShell::RefreshSessionDependents() {
  // One adapter per session object for as long as the session lives, so the
  // sampler keeps the rings of the sources that did not change.
  std::vector<std::unique_ptr<TSessionSamplerSource>> fresh;
  std::vector<TSamplerSource*> list;
  auto adapterOf = [&](TSessionItem& s) {
    // A session another thread holds keeps its last facts until its next report.
    s.PublishSamplerFactsNoWait();
    for (auto& a : samplerSources_) {
      if (a && &a->Session() == &s) {
        fresh.push_back(std::move(a));
        list.push_back(fresh.back().get());
        return;
      }
    }
    fresh.push_back(std::make_unique<TSessionSamplerSource>(s));
    list.push_back(fresh.back().get());
  };
  for (const auto& p : sessions_) {
    if (!p) continue;
    adapterOf(*p);
    if (auto c = copies_.find(p->Index); c != copies_.end() && c->second) adapterOf(*c->second);
  }
  if (sampler_) sampler_->BaseUpdateSessionList(list);
  samplerSources_ = std::move(fresh);
  if (form_ != nullptr) form_->Action("ViewWIONew")->setEnabled(AnyCounterWithWIOCards());
  if (reportThread_) reportThread_->CheckSerialConnections();
}

// ---- The connection dialog ----------------------------------------------------------------

bool TZTSessionShell::DefaultChooser(TConnectionChoice& c) {
  if (dialog_ == nullptr) return false;
  dialog_->SetOpenParams(c.OpenString, c.ConnectionType, c.Colour, c.FriendlyName, c.SessionType);
  dialog_->SetTransmitChannels(c.TransmitChannels);
  dialog_->SetClearTransmitBuffer(c.ClearBuffer);
  dialog_->SetUseDefaultCalib(c.UseDeviceCalibration);
  if (dialog_->exec() != QDialog::Accepted) return false;
  c.OpenString = dialog_->GetOpenString();
  c.ConnectionType = int32_t(dialog_->ConnectionType());
  c.Colour = dialog_->GetColour();
  c.FriendlyName = dialog_->GetFriendlyName();
  c.SessionType = dialog_->GetSessionType();
  c.ClearBuffer = dialog_->ClearTransmitBuffer();
  c.UseDeviceCalibration = dialog_->UseDefaultCalib();
  c.TransmitChannels = dialog_->GetTransmitChannels();
  c.Missing = c.OpenString.empty() ? dialog_->DescribeConnection() : std::string();
  return true;
}

void TZTSessionShell::ApplyChoice(TSessionItem& s, const TConnectionChoice& c) {
  s.SetOpenParams(c.OpenString, c.ConnectionType, c.Colour, c.FriendlyName);
  if (auto* zt = dynamic_cast<TZTSessionItem*>(&s)) {
    zt->SetClearBuffer(c.ClearBuffer);
    zt->QueueUseDeviceCalibration(c.UseDeviceCalibration);
  }
}

// ---- Adding ------------------------------------------------------------------------------

void TZTSessionShell::SourceNew() {
  // The letters of the sources kept aside stay theirs.
  int32_t n = 0;
  while ((size_t(n) < sessions_.size() && sessions_[size_t(n)]) || IsKeptAside(n)) ++n;
  if (n >= kMaxSessions) {
    std::string text = kTooManySources;
    std::vector<std::string> letters;
    for (const auto& [k, kept] : keptSessions_)
      if (IsKeptAside(k)) letters.emplace_back(1, SourceLetter(k));
    if (!letters.empty()) {
      text += letters.size() == 1
                  ? fmt::format(", and the letter {} is kept for the source of qmx.ini that was not opened",
                                letters.front())
                  : fmt::format(", and the letters {} are kept for the sources of qmx.ini that were not opened",
                                fmt::join(letters, ", "));
    }
    LogShell("TMainForm.SourceNewExecute: " + text);
    ErrorBox(text, kAppName);
    return;
  }
  AddSource(false, n);
}

void TZTSessionShell::AddSource(bool restoring, int32_t n) {
  LogShell(fmt::format("TMainForm.SourceNewExecute sIndex={}", n));
  try {
    const std::string typeKey = fmt::format("Session_{}_SessionType", n);
    const int32_t stored = settings_.GetIntegerInRange(typeKey, 0);
    if (restoring && !KnownSessionType(stored)) {
      // Not made; its lines go back into the file at every save, and the slot is free.
      const std::string prefix = fmt::format("Session_{}_", n), info = fmt::format("Info_{}_", n);
      settings_.ReportBadValue(typeKey, fmt::format("{}", stored),
                               fmt::format("is not a source type ({}..{}), the source is not opened and its settings "
                                           "are kept",
                                           int32_t(stCounter), int32_t(stLabJackT4)));
      keptSessions_[n] = TKeptSession{settings_.LinesWithPrefix(prefix), settings_.LinesWithPrefix(info)};
      settings_.DeleteKeysWithPrefix(prefix);
      settings_.DeleteKeysWithPrefix(info);
      return;
    }
    std::shared_ptr<TSessionItem> s = CreateSessionItem(stored, n);
    if (!s) return;  // posted; the slot stays free
    TConnectionChoice choice;
    if (s->OpenString.empty()) {
      choice.OpenString = s->OpenString;
      choice.ConnectionType = s->ConnectionType;
      choice.Colour = s->Color == 0xFFFF00 ? kDefaultSessionColours[n % 4] : s->Color;
      choice.FriendlyName = s->FriendlyName;
      choice.SessionType = stored;
      choice.ClearBuffer = stored == stCounter;
      choice.UseDeviceCalibration = false;
      choice.TransmitChannels = 0;
      if (!ChooseConnection || !ChooseConnection(choice)) {
        LogShell("TMainForm.SourceNewExecute: cancel");
        return;
      }
      if (choice.SessionType != stored) {
        s.reset();
        ForgetSessionKeys(n);
        s = CreateSessionItem(choice.SessionType, n);
        if (!s) return;
      }
      ApplyChoice(*s, choice);
      if (choice.OpenString.empty())
        Post(n, kCodeConnectionMissing, choice.Missing.empty() ? "Connection missing" : choice.Missing);
    }
    PutSession(n, s);
    if (hooks_ != nullptr) hooks_->SessionAdded(n);
    if (!started_ || restoring) {
      RefreshSessionDependents();
      return;
    }
    if (s->OpenString == "none") {
      AddSourceOpened(s, choice.TransmitChannels, false);
      return;
    }
    // The device is opened on a worker; DeviceOpened goes on from here.
    StartOpen(s, TOpenStep::Add, choice.TransmitChannels);
  } catch (const std::exception& e) {
    DebugLogException(fmt::format("TMainForm.SourceNewExecute sIndex={} failed", n), e);
    throw;
  }
}

int32_t TZTSessionShell::RestoreSessions(TAppSettings& settings) {
  const int32_t count = settings.GetCountInRange("SessionCount", -1, -1, kMaxSessions, "Session_", "_", true);
  LogShell(fmt::format("TMainForm.LosGehts.SessionCount={}", count));
  if (count == -1) {
    LogShell("TMainForm.LosGehts First App start -> create first default session");
    SourceNew();
    return SessionCount();
  }
  for (int32_t n = 0; n < count && n < kMaxSessions; ++n) {
    // A gap of a "Save Settings" with removed sources stays a gap.
    if (settings.IndexOfName(fmt::format("Session_{}_SessionType", n)) < 0) {
      LogShell(fmt::format("TMainForm.LosGehts no session stored at {}", n));
      settings.DeleteKeysWithPrefix(fmt::format("Session_{}_", n));
      continue;
    }
    AddSource(true, n);
  }
  KeepSourcesPastZ(settings);
  if (sampler_) {
    std::vector<int32_t> kept;
    for (const auto& [n, lines] : keptSessions_) kept.push_back(n);
    sampler_->SetKeptSources(std::move(kept));
  }
  return SessionCount();
}

void TZTSessionShell::KeepSourcesPastZ(TAppSettings& settings) {
  // Written past Z by an older save: not made, told once, and kept under
  // their numbers, which "SessionCount" does not count.
  std::set<int32_t> past;
  for (const std::string& line : settings.LinesWithPrefix("Session_")) {
    const std::string_view rest = std::string_view(line).substr(8);
    const size_t end = rest.find('_');
    if (end == std::string_view::npos || end == 0 || end > 9) continue;
    const std::string_view digits = rest.substr(0, end);
    int32_t n = 0;
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        TryStrToInt(digits, n) && n >= kMaxSessions)
      past.insert(n);
  }
  for (int32_t n : past) {
    const std::string prefix = fmt::format("Session_{}_", n), info = fmt::format("Info_{}_", n);
    const std::string typeKey = prefix + "SessionType";
    const std::vector<std::string> lines = settings.LinesWithPrefix(prefix);
    const std::string key =
        settings.IndexOfName(typeKey) >= 0 ? typeKey : lines.front().substr(0, lines.front().find('='));
    settings.ReportBadValue(key, settings.GetString(key, ""),
                            fmt::format("is a source past Z (at most {} sources, A to Z), the source is not opened and "
                                        "its settings are kept",
                                        kMaxSessions));
    keptSessions_[n] = TKeptSession{lines, settings.LinesWithPrefix(info)};
    settings.DeleteKeysWithPrefix(prefix);
    settings.DeleteKeysWithPrefix(info);
  }
}

void TZTSessionShell::OpenAllAndStart() {
  LogShell("TMainForm.LosGehts.Open sessions");
  // Each device opens on a worker; the report thread reads those opened.
  for (const auto& s : sessions_)
    if (s && !s->OpenString.empty() && s->OpenString != "none") StartOpen(s, TOpenStep::Startup, 0);
  TZT_Event* event = form_ != nullptr ? form_->ReceiveEvent() : nullptr;
  reportThread_ = std::make_unique<TQMX_ReportThread>(
      SessionRegistry(), event,
      [this](int32_t i, int32_t code, int32_t value, const std::string& text, int32_t kind, bool fromThread) {
        Message(i, code, value, text, kind, fromThread);
      });
  started_ = true;
  CheckSensorConnections();
  RefreshSessionDependents();
  if (form_ != nullptr) form_->UpdateRunningConnections();
}

// ---- Change, re-open, remove ----------------------------------------------------------------

std::string ReplacedSourceText(const TSessionItem& s) {
  // What the session keeps under its settings prefix: a replaced session
  // starts from the defaults.
  const bool counter = dynamic_cast<const TZTSessionItem*>(&s) != nullptr;
  const char* kept = counter ? "channel names and colours, clock warnings, digital-input names, linear "
                               "combinations, nominal frequencies, QHR settings, the Allan decay and the local "
                               "server setting"
                             : "channel names and colours and sensor warnings";
  return fmt::format("Source {} is replaced by the new connection: its {} start again from their defaults.",
                     SourceLetter(s.Index), kept);
}

void TZTSessionShell::SourceChange(int32_t index) {
  std::shared_ptr<TSessionItem> s = Session(index);
  LogShell(fmt::format("TMainForm.SourceChangeExecute.Session={}", index));
  if (!s) return;
  TConnectionChoice c;
  c.OpenString = s->OpenString;
  c.ConnectionType = s->ConnectionType;
  c.Colour = s->Color;
  c.FriendlyName = s->FriendlyName;
  c.SessionType = s->SessionType;
  // Sensors: both counter options unticked.
  const bool counter = dynamic_cast<TZTSessionItem*>(s.get()) != nullptr;
  const auto snapshot = s->Snapshot();
  c.ClearBuffer = counter && snapshot->ClearBuffer;
  c.UseDeviceCalibration = counter && snapshot->UseDeviceCalibration;
  const int32_t channelCount = s->Datamanager ? s->Datamanager->GetChannelCount() : 0;
  c.TransmitChannels = TransmitItemOfChannelCount(channelCount);
  if (!ChooseConnection || !ChooseConnection(c)) {
    LogShell("TMainForm.SourceChangeExecute canceled");
    return;
  }
  if (c.SessionType != s->SessionType || c.OpenString != s->OpenString) {
    // Replaced on the next tick, behind any step already waiting.
    pending_.push_back(TPending{false, s, c});
    if (hooks_ != nullptr) hooks_->SessionChangePending(index);
    if (form_ != nullptr) form_->EnsureDisplayTimerRuns();
    LogShell("TMainForm.SourceChangeExecute exit");
    // The replacement starts from the defaults: the user is told what goes.
    InfoBox(ReplacedSourceText(*s), "Change Source");
    return;
  }
  if (Opening(*s)) {
    // Its open worker reads the open parameters: changed in place once the open has ended.
    pending_.push_back(TPending{false, s, c});
    if (form_ != nullptr) form_->EnsureDisplayTimerRuns();
    LogShell("TMainForm.SourceChangeExecute exit (after the open)");
    return;
  }
  ChangeInPlace(s, c);
}

bool TZTSessionShell::Opening(const TSessionItem& s) const {
  for (const auto& job : openJobs_)
    if (job && job->Session.get() == &s) return true;
  return false;
}

void TZTSessionShell::ChangeInPlace(const std::shared_ptr<TSessionItem>& s, const TConnectionChoice& c) {
  // Name, colour and the counter options.
  const int32_t index = s->Index;
  const int32_t channelCount = s->Datamanager ? s->Datamanager->GetChannelCount() : 0;
  if (form_ != nullptr) ++form_->LockDisplayTimer;
  try {
    const bool reopen = !s->Connected.load();
    const bool renamed = c.FriendlyName != s->FriendlyName;
    ApplyChoice(*s, c);
    // The time-interval part shows the same source: same name and colour.
    if (auto copy = copies_.find(index); copy != copies_.end()) {
      copy->second->SetNameAndColor(s->FriendlyName, s->Color);
    }
    if (renamed && sampler_) {
      // The header of the next file names the source anew (the new name is
      // in the facts already: SetOpenParams showed it).
      sampler_->UpdateSession(index, false, 2, {});
    }
    if (TInfoChild* info = InfoWindow(index)) info->UpdateSession();
    if (hooks_ != nullptr) hooks_->SessionEdited(index);
    // A closed device opens on a worker; its channel transmission is set
    // when the open ends.
    if (reopen && s->OpenString != "none") {
      StartOpen(s, TOpenStep::Change, c.TransmitChannels);
    } else if (hooks_ != nullptr && c.TransmitChannels != channelCount) {
      hooks_->ChannelTransmit(index, c.TransmitChannels);
    }
    RefreshSessionDependents();
  } catch (...) {
    if (form_ != nullptr) --form_->LockDisplayTimer;
    throw;
  }
  if (form_ != nullptr) --form_->LockDisplayTimer;
}

void TZTSessionShell::SourceRemove(int32_t index) {
  LogShell(fmt::format("TMainForm.SourceRemoveExecute.Session={}", index));
  std::shared_ptr<TSessionItem> s = Session(index);
  if (!s) return;
  pending_.push_back(TPending{true, s, {}});
  if (form_ != nullptr) form_->EnsureDisplayTimerRuns();
}

void TZTSessionShell::SourceReOpen(int32_t index) {
  LogShell(fmt::format("TMainForm.SourceReOpenExecute.Session={}", index));
  std::shared_ptr<TSessionItem> s = Session(index);
  if (!s) return;
  if (s->OpenString == "none") {
    StartClose(s, TCloseKind::ReOpenNone);
    return;
  }
  // Listed, closed and opened on a worker; DeviceOpened asks what follows a failure.
  StartOpen(s, TOpenStep::ReOpen, 0, true);
  if (form_ != nullptr) form_->UpdateRunningConnections();
}

void TZTSessionShell::RunPendingChanges() {
  // Opens whose session went meanwhile end here.
  if (!openJobs_.empty()) JoinOpenJobs(false);
  if (pending_.empty()) return;
  std::deque<TPending> work;
  work.swap(pending_);
  // Removals first: a change of a session removed in the same tick is dropped.
  for (const TPending& p : work) {
    if (!p.Remove) continue;
    std::shared_ptr<TSessionItem> s = p.Session.lock();
    if (IsRegistered(s)) DoSessionRemove(s);
  }
  for (const TPending& p : work) {
    if (p.Remove) continue;
    std::shared_ptr<TSessionItem> s = p.Session.lock();
    if (IsRegistered(s)) {
      if (p.Choice.SessionType != s->SessionType || p.Choice.OpenString != s->OpenString) {
        DoSessionChange(s, p.Choice);
      } else if (Opening(*s)) {
        // Still opening: a later tick changes it.
        pending_.push_back(p);
        if (form_ != nullptr) form_->EnsureDisplayTimerRuns();
      } else {
        ChangeInPlace(s, p.Choice);
      }
    } else {
      LogShell("TMainForm.DoSessionChange: session is gone, change dropped");
    }
  }
}

void TZTSessionShell::ForgetSessionKeys(int32_t n) {
  const std::string prefix = fmt::format("Session_{}_", n);
  settings_.DeleteKeysWithPrefix(prefix);
  // The texts kept for them would go to the next session of that number.
  settings_.ForgetKept(prefix);
  settings_.ForgetKept(fmt::format("Info_{}_", n));
}

void TZTSessionShell::DoSessionRemove(const std::shared_ptr<TSessionItem>& s) {
  const int32_t n = s->Index;
  LogShell(fmt::format("TMainForm.DoSessionRemove[{}]", n));
  // The report thread calls the session no more; the close worker waits
  // for it to leave a call that runs.
  if (reportThread_) reportThread_->MarkRemoved(*s);
  if (form_ != nullptr) form_->CloseSessionViews(n);
  DropSession(n);
  OpenJobsDropSession(s.get());
  StartClose(s);
  ForgetSessionKeys(n);
  settings_.DeleteKeysWithPrefix(fmt::format("Info_{}_Panel_", n));
  CheckSensorConnections();
  if (form_ != nullptr) form_->UpdateRunningConnections();
  LogShell(fmt::format("TMainForm.DoSessionRemove[{}] END", n));
}

void TZTSessionShell::DoSessionChange(const std::shared_ptr<TSessionItem>& old, const TConnectionChoice& c) {
  const int32_t n = old->Index;
  LogShell("TMainForm.DoSessionChange old=" + old->ToString());
  if (form_ != nullptr) ++form_->LockDisplayTimer;
  try {
    if (reportThread_) reportThread_->MarkRemoved(*old);
    // The old objects live until the views hold the new ones.
    std::shared_ptr<TZTSessionItem> keepCopy = copies_.count(n) ? copies_[n] : nullptr;
    DropSession(n);
    OpenJobsDropSession(old.get());
    StartClose(old);
    ForgetSessionKeys(n);
    std::shared_ptr<TSessionItem> s = CreateSessionItem(c.SessionType, n);
    if (s) {
      ApplyChoice(*s, c);
      LogShell("TMainForm.DoSessionChange new=" + s->ToString());
      PutSession(n, s);
      if (hooks_ != nullptr) hooks_->SessionAdded(n);
      // Opened on a worker; DeviceOpened sets the channel transmission.
      if (s->OpenString != "none") StartOpen(s, TOpenStep::Change, c.TransmitChannels);
      RefreshSessionDependents();
    }
    if (form_ != nullptr) {
      if (s) form_->RebindSessionViews(n, s.get(), copies_.count(n) ? copies_[n].get() : nullptr);
      else form_->CloseSessionViews(n);
    }
  } catch (...) {
    if (form_ != nullptr) --form_->LockDisplayTimer;
    throw;
  }
  if (form_ != nullptr) {
    --form_->LockDisplayTimer;
    form_->UpdateRunningConnections();
  }
  LogShell(fmt::format("TMainForm.DoSessionChange[{}] END", n));
}

// ---- Running ---------------------------------------------------------------------------------

int32_t TZTSessionShell::ConnectedCount() const {
  int32_t k = 0;
  for (const auto& s : sessions_)
    if (s && s->Connected.load()) ++k;
  return k;
}

int32_t TZTSessionShell::SessionCount() const {
  int32_t k = 0;
  for (const auto& s : sessions_)
    if (s) ++k;
  return k;
}

int32_t TZTSessionShell::SessionColour(int32_t sessionIndex) const {
  // Any thread: the registry answers under its own lock, the session from
  // its published snapshot (the window writes its fields meanwhile).
  auto s = SessionRegistry().GetSessionByIndex(sessionIndex);
  return s ? s->Snapshot()->SessionColor : kNoSessionColour;
}

TSessionItem* TZTSessionShell::SessionByIndex(int32_t sessionIndex, bool copy) const {
  if (copy) {
    auto c = copies_.find(sessionIndex);
    return c == copies_.end() ? nullptr : c->second.get();
  }
  return Session(sessionIndex).get();
}

void TZTSessionShell::ReadSerialNumbers() {
  // A counter's serial number may need the device: the report thread asks
  // for it after the first reports (the window thread never waits on a device).
}

bool TZTSessionShell::ReSync(int32_t sessionIndex) {
  if (TInfoChild* info = InfoWindow(sessionIndex)) info->SetReSync();
  if (hooks_ != nullptr) return hooks_->ReSync(sessionIndex);
  return Session(sessionIndex) != nullptr;
}

bool TZTSessionShell::AnyCounterWithWIOCards() const {
  for (const auto& p : sessions_) {
    auto* s = dynamic_cast<TZTSessionItem*>(p.get());
    if (s && s->Snapshot()->WioCardCount > 0) return true;
  }
  return false;
}

// ---- Sensor supervision --------------------------------------------------------------------------

bool TZTSessionShell::CheckSensorConnections() {
  bool counter = false;
  bool needy = false;
  for (const auto& p : sessions_) {
    if (!p) continue;
    if (p->SessionType == stCounter) {
      if (p->Connected.load()) {
        DebugLog(dcSource, fmt::format("TMainForm.CheckSensorConnections session {} has ZT", p->Index));
        counter = true;
      }
    } else if (auto* sensor = dynamic_cast<TSensorSessionItem*>(p.get()); sensor && sensor->NeedsZT.load()) {
      DebugLog(dcSource, fmt::format("TMainForm.CheckSensorConnections sensor {} needs ZT", p->Index));
      needy = true;
    }
  }
  if (!needy || counter) {
    if (checkTimer_.isActive()) LogShell("TMainForm.CheckSensorConnections stop CheckTimer");
    checkTimer_.stop();
    return false;
  }
  if (checkTimer_.isActive()) return true;
  LogShell("TMainForm.CheckSensorConnections start CheckTimer");
  checkTimer_.start();
  return false;
}

void TZTSessionShell::CheckTimerTimer() {
  LogShell("TMainForm.CheckTimerTimer");
  if (CheckSensorConnections()) {
    // Copied first: closing posts and may run window work.
    const std::vector<std::shared_ptr<TSessionItem>> list = sessions_;
    for (const auto& p : list) {
      auto* sensor = dynamic_cast<TSensorSessionItem*>(p.get());
      if (sensor == nullptr || !sensor->Connected.load() || !sensor->NeedsZT.load()) continue;
      LogShell(fmt::format("TMainForm.CheckTimerTimer close sensor {}", p->Index));
      StartClose(p, TCloseKind::CounterMissing);
    }
  }
  checkTimer_.stop();
  LogShell("TMainForm.CheckTimerTimer END -> disabled");
}

bool TZTSessionShell::AcceptsSyncRecord(const TMainSyncData& record) const {
  if (!record.HasSender()) return true;
  return SessionRegistry().FindSyncSender(record) != nullptr;
}

// ---- Saving and shutdown -----------------------------------------------------------------------

std::map<int32_t, int32_t> TZTSessionShell::ClosingNumbers() const {
  std::map<int32_t, int32_t> out;
  int32_t next = 0;
  for (const auto& s : sessions_) {
    if (!s) continue;
    while (IsKeptAside(next)) ++next;
    out[s->Index] = next++;
  }
  return out;
}

int32_t TZTSessionShell::SaveSessions(TAppSettings& settings, bool closing) {
  settings.DeleteKeysWithPrefix("Info_");
  // Closing numbers the sessions without gaps, past the numbers of the
  // sources kept aside; a save keeps their numbers.
  std::map<int32_t, int32_t> numbers;
  if (closing) {
    numbers = ClosingNumbers();
  } else {
    for (const auto& s : sessions_)
      if (s) numbers[s->Index] = s->Index;
  }
  // A session written under another number loses the texts kept for its
  // keys: they would go to the session that number had.
  std::vector<std::string> same;
  for (const auto& [index, number] : numbers) {
    if (index != number) continue;
    same.push_back(fmt::format("Session_{}_", index));
    same.push_back(fmt::format("Info_{}_", index));
  }
  for (const auto& [n, kept] : keptSessions_) {
    same.push_back(fmt::format("Session_{}_", n));
    same.push_back(fmt::format("Info_{}_", n));
  }
  settings.ForgetKept("Session_", same);
  settings.ForgetKept("Info_", same);
  int32_t count = 0;
  for (const auto& s : sessions_) {
    if (!s) continue;
    const auto number = numbers.find(s->Index);
    const int32_t j = number != numbers.end() ? number->second : s->Index;
    count = std::max(count, j + 1);
    // The info window is found by the index before any renumbering.
    if (TInfoChild* info = InfoWindow(s->Index)) info->SaveSettings(settings, fmt::format("Info_{}_", j));
    if (closing && stuck_.count(s.get()) == 0) {
      // Nothing runs on the sessions any more.
      if (auto c = copies_.find(s->Index); c != copies_.end()) c->second->BaseUpdateIndex(j);
      s->BaseUpdateIndex(j);
    }
    // At exit the workers have ended and the session is read directly;
    // otherwise its published keys are written (no session lock), after a
    // fresh publication unless another thread holds the session (then the
    // next save carries what the window just set).
    if (closing && stuck_.count(s.get()) == 0) {
      s->SaveSettings(settings, fmt::format("Session_{}_", j));
    } else {
      s->PublishSamplerFactsNoWait();
      s->SavePublishedSettings(settings, fmt::format("Session_{}_", j));
    }
  }
  // The log sources follow their sessions' new numbers.
  if (closing && sampler_) sampler_->RenumberSources(numbers);
  // The sources kept aside keep their numbers: no session takes them.
  for (const auto& [n, kept] : keptSessions_) {
    settings.AppendLines(kept.Session);
    settings.AppendLines(kept.Info);
    if (n < kMaxSessions) count = std::max(count, n + 1);
  }
  return count;
}

void TZTSessionShell::CloseAllDevices() {
  closing_ = true;
  checkTimer_.stop();
  // A re-open after a fault that began before the end ends first (within
  // the devices' share), so that the closes find its device open.
  if (!ProgramEnd().WaitDeviceOpens(ProgramEnd().Left(kEndLeaveDevices)))
    LogShell("TMainForm.CloseAllDevices a re-open did not end within the devices' share");
  // An open still running closes what it opened itself; every other session
  // closes on a worker. All at once: the end waits for the slowest close (a
  // network counter's ping and DISCONN), not for their sum, and not past its
  // share of the end's deadline.
  std::set<const TSessionItem*> opening;
  for (auto& job : openJobs_) {
    if (!job || job->CloseOnly) continue;
    std::lock_guard lock(job->Lock);
    if (job->Ended) continue;
    job->Dropped = true;
    opening.insert(job->Session.get());
  }
  for (const auto& s : sessions_)
    if (s && opening.count(s.get()) == 0) StartClose(s, TCloseKind::Exit);
  {
    // Told by the watchdog when the end is cut meanwhile: the sources still closing.
    auto closing = std::make_shared<TClosingNow>();
    for (const auto& job : openJobs_)
      if (job) closing->emplace_back(SourceLetter(job->Session->Index), job->EndedNow);
    TEndStep step([closing] { return ClosingNowText(*closing); });
    while (!OpenJobsEnded() && ProgramEnd().Left(kEndLeaveDevices) > std::chrono::milliseconds(0))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& job : openJobs_) {
    if (!job) continue;
    {
      std::lock_guard lock(job->Lock);
      if (!job->Ended) {
        stuck_.insert(job->Session.get());
        ProgramEnd().Tell(fmt::format("source {} not closed at the end: {}", SourceLetter(job->Session->Index),
                                      ProgramEnd().Why("its device does not answer")));
        continue;
      }
    }
    if (job->Worker.joinable()) job->Worker.join();
    job.reset();
  }
  std::erase(openJobs_, nullptr);
}

std::string TZTSessionShell::ClosingNowText(const TClosingNow& closing) {
  std::string letters;
  int32_t n = 0;
  for (const auto& [letter, ended] : closing) {
    if (ended->load()) continue;
    letters += (n++ == 0 ? "" : ", ") + std::string(1, letter);
  }
  if (n == 0) return {};
  return fmt::format("source{} {} not closed at the end: {}", n == 1 ? "" : "s", letters,
                     ProgramEnd().Why(n == 1 ? "its device does not answer" : "their devices do not answer"));
}

bool TZTSessionShell::WorkersLeftBehind() const { return leftReportThread_ != nullptr || !OpenJobsEnded(); }

bool TZTSessionShell::OpenJobsEnded() const {
  for (const auto& job : openJobs_) {
    if (!job) continue;
    std::lock_guard lock(job->Lock);
    if (!job->Ended) return false;
  }
  return true;
}

void TZTSessionShell::StopReportThread() {
  if (!reportThread_) return;
  // A poll may wait for the device lock of a close that does not end.
  bool stopped = false;
  {
    TEndStep step([] { return "the report thread did not end at the end: " + ProgramEnd().Why("a device does not answer"); });
    stopped = reportThread_->Stop(ProgramEnd().LeftMs(kEndLeaveLogDrain, INT32_MAX));
  }
  if (!stopped) {
    ProgramEnd().Tell("the report thread did not end at the end: " + ProgramEnd().Why("a device does not answer"));
    // Left running: the process ends without it.
    leftReportThread_ = reportThread_.release();
    return;
  }
  reportThread_.reset();
}

bool TZTSessionShell::FinishLogs() {
  if (!sampler_) return true;
  DebugLog(dcMain, "TMainForm.FinishLogs");
  // Told by the watchdog when the end is cut meanwhile, with the lines the
  // writer holds then.
  TEndStep step([count = sampler_->Writer().LinesNotWrittenCount()] {
    return fmt::format("{} log lines not written at the end: {}", count(),
                       ProgramEnd().Why("the log folder does not answer"));
  });
  // The give-up's time is taken from the deadline once the drain's wait is over.
  const TLogEnd end = sampler_->FinishWrites([] { return ProgramEnd().LeftMs(kEndLeaveLogDrain, kLogEndDrainMs); },
                                             [] { return ProgramEnd().LeftMs(kEndLeaveLogs, kLogEndGraceMs); });
  if (end.Unwritten == 0) return true;
  // Measurement lines lost are told where the user sees them, whatever the debug log does.
  const std::string text = LogEndText(end);
  DebugLogError(dcMain, "TMainForm.FinishLogs " + text);
  ProgramEnd().Say(fmt::format("qmx: {}\n", text));
  // A writer that hangs in a file call is left behind: the process ends without destructors.
  if (!end.Told) ProgramEnd().LeaveBehind();
  return false;
}

void TZTSessionShell::FreeAll() {
  LogSetNotice({});
  closing_ = true;
  checkTimer_.stop();
  JoinOpenJobs(true);
  // Freeing waits for every worker, also one the end left running.
  if (leftReportThread_ != nullptr) reportThread_.reset(std::exchange(leftReportThread_, nullptr));
  reportThread_.reset();
  pending_.clear();
  infos_.clear();
  if (sampler_) sampler_->BaseUpdateSessionList({});
  samplerSources_.clear();
  SessionRegistry().Clear();
  copies_.clear();
  sessions_.clear();
  sampler_.reset();
}

}  // namespace qmx
