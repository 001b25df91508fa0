#include "app/zt_session_shell.h"

#include <fmt/format.h>


#include "app/main_form.h"
#include "app/qmx_application.h"
#include "app/session_shell_hooks.h"
#include "base/debug_conf.h"
#include "base/logger.h"
#include "base/messages.h"
#include "sessions/report_thread.h"
#include "sessions/sensor_session.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"
#include "widgets/queued_call.h"

namespace qmx {

namespace {

constexpr int32_t kCodeConnectFailed = 72;

void LogShell(const std::string& text) { DebugLog(dcMain, text); }

}  // namespace

// ---- Opening on a worker ------------------------------------------------------------------

void TZTSessionShell::StartOpen(const std::shared_ptr<TSessionItem>& s, TOpenStep step, int32_t transmitChannels,
                                bool relist) {
  JoinOpenJobs(false);
  auto job = std::make_unique<TOpenJob>();
  job->Id = nextOpenJob_++;
  job->Session = s;
  job->Step = step;
  job->TransmitChannels = transmitChannels;
  job->Relist = relist;
  LogShell(fmt::format("TMainForm.OpenDevice for session {} on a worker, open {}", s->Index, job->Id));
  TOpenJob* j = job.get();
  job->Worker = std::thread([j] {
    UseCrashStack();  // a stack overflow here still writes the crash lines
    std::string error;
    try {
      if (j->Relist) {
        // A re-plugged USB device is found only after the devices are listed again.
        char devices[1024] = {};
        Multi_EnumerateDevicesToBuffer(devices, 2, sizeof devices);
        j->Session->CloseDevice(false);
      }
      error = j->Session->OpenDevice();
    } catch (const std::exception& e) {
      error = fmt::format("Open failed ({}): {}", ExceptionClassName(e), e.what());
    }
    bool dropped = false;
    {
      std::lock_guard lock(j->Lock);
      dropped = j->Dropped;
      if (!dropped) j->MarkEnded();
    }
    if (dropped) {
      // The session left the lists while it was being opened; the window
      // joins this worker only after the close.
      j->Session->CloseDevice(true);
      std::lock_guard lock(j->Lock);
      j->MarkEnded();
      return;
    }
    auto record = std::make_unique<TMainSyncData>();
    record->What = swDeviceOpened;
    record->Code = int32_t(j->Id);
    record->Text = error;
    record->SetSender(j->Session.get());
    AddSync(std::move(record));
  });
  openJobs_.push_back(std::move(job));
  if (form_ != nullptr) form_->EnsureDisplayTimerRuns();
}

void TZTSessionShell::StartClose(const std::shared_ptr<TSessionItem>& s, TCloseKind kind) {
  auto job = std::make_unique<TOpenJob>();
  job->Id = nextOpenJob_++;
  job->Session = s;
  job->CloseOnly = true;
  LogShell(fmt::format("TMainForm.CloseDevice for session {} on a worker, job {}", s->Index, job->Id));
  TOpenJob* j = job.get();
  // Joined before the report thread is freed (JoinOpenJobs(true) comes first).
  TQMX_ReportThread* reports = kind == TCloseKind::Remove ? reportThread_.get() : nullptr;
  job->Worker = std::thread([j, kind, reports] {
    UseCrashStack();
    try {
      if (reports != nullptr) reports->WaitLeft(*j->Session);
      if (kind == TCloseKind::CounterMissing) {
        if (auto* sensor = dynamic_cast<TSensorSessionItem*>(j->Session.get())) sensor->SetZTmissing();
      } else {
        j->Session->CloseDevice(kind != TCloseKind::ReOpenNone);
      }
      // Its workers end here, not where the window drops the session.
      if (kind == TCloseKind::Remove || kind == TCloseKind::Exit) {
        if (auto* z = dynamic_cast<TZTSessionItem*>(j->Session.get())) z->StopCommands();
        j->Session->StopDebugFileChecks();
      }
    } catch (const std::exception& e) {
      DebugLogException("TMainForm.CloseDevice", e);
    }
    std::lock_guard lock(j->Lock);
    j->MarkEnded();
  });
  openJobs_.push_back(std::move(job));
  if (form_ != nullptr) form_->EnsureDisplayTimerRuns();
}

void TZTSessionShell::DeviceOpened(const TMainSyncData& record) {
  for (auto& job : openJobs_) {
    if (!job || job->Id != uint64_t(record.Code)) continue;
    if (job->Worker.joinable()) job->Worker.join();
    std::shared_ptr<TOpenJob> done = std::move(job);
    std::erase(openJobs_, nullptr);
    if (form_ == nullptr) {
      OpenFollowUp(*done, record.Text);
      return;
    }
    // The questions are asked after the display tick that brought the
    // event has ended, so that the display keeps running behind them.
    ++followUps_;
    PostQueued(
        form_,
        [this, done, error = record.Text] {
          --followUps_;
          try {
            if (!closing_) OpenFollowUp(*done, error);
          } catch (const std::exception& e) {
            DebugLogException("TMainForm.DeviceOpened", e);
          }
        });
    return;
  }
}

void TZTSessionShell::OpenFollowUp(TOpenJob& job, const std::string& error) {
  const std::shared_ptr<TSessionItem> s = job.Session;
  if (!IsRegistered(s)) return;
  const bool add = job.Step == TOpenStep::Add || job.Step == TOpenStep::AddRetry;
  LogShell(fmt::format("TMainForm.DeviceOpened session {} open {}: {}", s->Index, job.Id,
                       error.empty() ? std::string("ok") : error));
  const bool change = job.Step == TOpenStep::Change || job.Step == TOpenStep::ChangeRetry;
  if (error.empty()) {
    if (add) {
      AddSourceOpened(s, job.TransmitChannels, true);
      return;
    }
    if (change && hooks_ != nullptr && s->OpenString != "none") {
      const int32_t count = s->Datamanager ? s->Datamanager->GetChannelCount() : 0;
      if (job.TransmitChannels > 0 || job.TransmitChannels != count) hooks_->ChannelTransmit(s->Index, job.TransmitChannels);
    }
    CheckSensorConnections();
    if (form_ != nullptr) form_->UpdateRunningConnections();
    return;
  }
  DebugLogError(dcMain, "TMainForm.OpenDevice: " + s->OpenString + " failed: " + error);
  // Retries and start-up opens report without a box.
  const bool quiet = job.Step == TOpenStep::AddRetry || job.Step == TOpenStep::ReOpenRetry ||
                     job.Step == TOpenStep::ChangeRetry || job.Step == TOpenStep::Startup;
  // The box and the message say which source failed and what it opened.
  const std::string told = fmt::format("Source {} ({}): {}", SourceLetter(s->Index), s->OpenString, error);
  if (!quiet) ErrorBox(told, kAppName);
  // One report per failure: the box, or else the popup of the message.
  if (form_ != nullptr) form_->AddError(s->Index, kCodeConnectFailed, 0, told, quiet);
  // The box may have let the user remove the source meanwhile.
  if (!quiet && IsRegistered(s) && s->OpenString.rfind("IP", 0) == 0 &&
      QuestionBox("Connect server again?", kAppName) == idYes) {
    if (IsRegistered(s)) {
      const TOpenStep again = add ? TOpenStep::AddRetry : change ? TOpenStep::ChangeRetry : TOpenStep::ReOpenRetry;
      StartOpen(s, again, job.TransmitChannels);
    }
    return;
  }
  if (add && IsRegistered(s)) AddSourceFailed(s);
}

void TZTSessionShell::AddSourceOpened(const std::shared_ptr<TSessionItem>& s, int32_t transmitChannels,
                                      bool checkSensors) {
  const int32_t n = s->Index;
  if (checkSensors) CheckSensorConnections();
  if (hooks_ != nullptr && transmitChannels > 0 && s->OpenString != "none") hooks_->ChannelTransmit(n, transmitChannels);
  RefreshSessionDependents();
  if (form_ != nullptr) {
    form_->CreateDefaultViews(n, false);
    form_->UpdateRunningConnections();
  }
}

void TZTSessionShell::AddSourceFailed(const std::shared_ptr<TSessionItem>& s) {
  const int32_t n = s->Index;
  DebugLogError(dcMain, "TMainForm.SourceNewExecute: Open failed -> remove session");
  if (reportThread_) reportThread_->MarkRemoved(*s);
  DropSession(n);
  // What the failed open left open is closed on a worker.
  StartClose(s);
  settings_.DeleteKeysWithPrefix(fmt::format("Session_{}_", n));
}

void TZTSessionShell::OpenJobsDropSession(const TSessionItem* s) {
  for (auto& job : openJobs_) {
    if (!job || job->CloseOnly || job->Session.get() != s) continue;
    // An open still running closes its device itself; one that has ended
    // is closed by the caller's close worker.
    std::lock_guard lock(job->Lock);
    job->Dropped = true;
  }
  JoinOpenJobs(false);
}

void TZTSessionShell::JoinOpenJobs(bool all) {
  for (auto& job : openJobs_) {
    if (!job) continue;
    bool gone = false;
    {
      std::lock_guard lock(job->Lock);
      gone = job->Ended && (job->CloseOnly || job->Dropped || !IsRegistered(job->Session));
    }
    if (!all && !gone) continue;
    if (job->Worker.joinable()) job->Worker.join();
    job.reset();
  }
  std::erase(openJobs_, nullptr);
}

}  // namespace qmx
