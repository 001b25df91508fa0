// Main window: the display timer and the thread events it hands to the views.
#include "app/main_form.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "base/debug_conf.h"
#include "base/logger.h"
#include "base/utils.h"
#include "views/message_child.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

// Used for exceptions caught in a tick stage and for dropped thread events alike; both are
// reported under session index 0.
constexpr int32_t kCodeInternalException = 51;
// Thread events dropped by a full event list are announced when the run of
// drops ends, or after this many ticks of a run that goes on.
constexpr int32_t kSyncDropAnnounceTicks = 600;
// Compared with GraphicMode(slot). The value handlers use these two modes to decide which graphs a
// change concerns: QhrDataChanged leaves graphs in either mode alone, while ClearHmvGraphs and
// SetTransmittedHMVs look only for the second.
constexpr int32_t kGraphModeSensor = 3;
constexpr int32_t kGraphModeHMVdiff = 5;

void LogMain(std::string_view text) { DebugLog(dcMain, text); }

}  // namespace

// ---- Display timer -----------------------------------------------------------------------------------

void TMainForm::UpdateRunningConnections() {
  // Cleared first, because a mark left from an earlier last run would make the next Tick stop the
  // timer although sessions are connected.
  displayTimerLastRun_ = false;
  const int32_t count = sessions_->ConnectedCount();
  DebugLog(dcSource, fmt::format("TMainForm.UpdateRunningConnections anz={}", count));
  if (count > 0) {
    displayTimer_.start();
  } else if (sessions_->OpensPending() || SyncCount() > 0 || newThreadErrors_ || newThreadInfos_) {
    // Last runs; a device opening or closing on a worker keeps them going.
    displayTimer_.start();
    // The next Tick sees this mark and stops the timer, but still does its full round of work, so
    // waiting events and messages are handled once more after the last disconnect.
    displayTimerLastRun_ = true;
  } else {
    displayTimer_.stop();
  }
}

void TMainForm::EnsureDisplayTimerRuns() {
  // A running timer must not get the last-run mark: with sessions connected, the next Tick would
  // then switch it off.
  if (displayTimer_.isActive()) return;
  LogMain("TMainForm enable DisplayTimerLastRun");
  displayTimer_.start();
  displayTimerLastRun_ = true;
}

void TMainForm::UpdateSession(int32_t sessionIndex) {
  LogMain(fmt::format("TMainForm.UpdateSession[{}]", sessionIndex));
  // May be null. The colour and message list are then left as they are, but views still bound to
  // the index are refreshed below.
  TSessionItem* session = sessions_->SessionByIndex(sessionIndex, false);
  if (session != nullptr) {
    messages_.SetSessionColour(sessionIndex, sessions_->SessionColour(sessionIndex));
    if (TMessageChild* m = MessageView()) m->UpdateMessages(messages_.Snapshot());
  }
  for (TMDIChild* v : Views(false)) {
    // A view has two session slots. With both on this session only slot 1 is updated, since the
    // second test is an else branch.
    if (v->BaseSessionIndex(1) == sessionIndex)
      v->UpdateSession(1);
    else if (v->BaseSessionIndex(2) == sessionIndex)
      v->UpdateSession(2);
    else
      continue;
    MenuUpdateWindow(v);
  }
  // Runs once after the loop, when every affected view has been updated, and not per view.
  NumberSameCaptions();
}

// The prefix must end with an open parenthesis, which is closed here after the class name:
// "Internal Exception DisplayTimer Synchronize(" becomes "...Synchronize(<class>): <text>". Called
// from the catch blocks of Tick, so that one failing stage is reported and the following stages
// still run.
void TMainForm::StageFailed(const char* debugText, const char* prefix, const std::exception& e) {
  DebugLogException(debugText, e);
  AddError(0, kCodeInternalException, 0,
           std::string(prefix) + ExceptionClassName(e) + "): " + e.what());
}

void TMainForm::Tick() {
  try {
    if (!started_) return;
    // Returns before the last-run mark is looked at, so a locked tick neither stops the timer nor
    // uses up the mark; the last run happens once the lock is back at 0.
    if (LockDisplayTimer > 0) {
      LogMain(fmt::format("TMainForm.DisplayTimerTimer locked {}", LockDisplayTimer));
      return;
    }
    // This call and the next have no stage handler of their own: an exception here ends the whole
    // tick and is only logged.
    sessions_->RunPendingChanges();
    TellBadSettings();
    // Kept running while a device opens on a worker, to take its result.
    if (displayTimerLastRun_ && !sessions_->OpensPending()) {
      displayTimerLastRun_ = false;
      // Stopped before the work, not after it, so that a step of this tick that calls
      // EnsureDisplayTimerRuns finds the timer off and really gets another tick.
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
      // The slice ends at the record limit, at an empty list or at the time limit. The clock is
      // read after a dispatch, so even a slow handler lets one record through per tick. Records of
      // removed sessions count towards the limit too.
      while (syncDrained_ < kSyncSliceRecords) {
        std::unique_ptr<TMainSyncData> record = TakeSync();
        if (!record) break;
        ++syncDrained_;
        // Tested first so that the record's text is not built for each event when this log
        // category is off.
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
      // A handler that throws ends the slice. Its record is gone, the others stay in the list, and
      // the check below keeps the timer going for them.
      StageFailed("TMainForm.DisplayTimerTimer Synchronize failed",
                  "Internal Exception DisplayTimer Synchronize(", e);
    }
    AnnounceDroppedSyncRecords();
    // Records left for the next slice keep the timer for one more tick.
    if (!displayTimer_.isActive() && SyncCount() > 0) {
      // Example: 12000 records wait at a last run and the time limit is not reached. The ticks
      // take 5000, 5000 and 2000; the first two restart the timer here, the third leaves it
      // stopped.
      displayTimer_.start();
      displayTimerLastRun_ = true;
    }
    // Each view on its own: a failing view neither starves the others nor
    // repeats its report every tick until it succeeds again.
    for (TMDIChild* v : Views(false)) {
      // Read before the call, so that the handlers below need nothing from the view that failed.
      const int32_t tag = v->Tag();
      try {
        v->UpdateDisplay();
        failingViews_.erase(tag);
      } catch (const std::exception& e) {
        // insert tells whether the number was new. A view that fails, fails, succeeds and fails
        // again is reported on the first and the fourth tick.
        if (failingViews_.insert(tag).second)
          StageFailed("TMainForm.DisplayTimerTimer Child.UpdateDisplay failed",
                      "Internal Exception DisplayTimer Child.UpdateDisplay(", e);
      } catch (...) {
        if (failingViews_.insert(tag).second) LogGuardedFailure("TMainForm.DisplayTimerTimer Child.UpdateDisplay");
      }
    }
    try {
      if (newThreadErrors_ || newThreadInfos_) {
        // Only errors open the message view by themselves; warnings or infos without an error
        // update it if it is already there.
        if (newThreadErrors_ && MessageView() == nullptr) {
          LogMain("TMainForm.DisplayTimer Create MessageChild");
          CreateChildView(ckMessage, nullptr, -1, false, false);
        }
        LogMain("TMainForm.DisplayTimer reset message flags");
        // Reset before the messages are fetched: a flag that a worker raises from here on survives
        // and is handled by a later tick. Resetting afterwards could wipe out the flag of a
        // message that the snapshot missed.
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
    // Last barrier: exceptions must not escape into Qt's event loop. They are only logged here,
    // not added to the message list.
    DebugLogException("TMainForm.DisplayTimerTimer", e);
  } catch (...) {
    LogGuardedFailure("TMainForm.DisplayTimerTimer");
  }
}

// Collects the drops of successive ticks into one message instead of one per tick. Drops of 3, 4
// and 0 in three ticks give a single report of 7 on the third; a run without a pause is reported
// at its 600th tick, and counting starts again.
void TMainForm::AnnounceDroppedSyncRecords() {
  const uint64_t dropped = TakeSyncDropped();
  if (dropped > 0) {
    syncDropped_ += dropped;
    ++syncDropTicks_;
  }
  if (syncDropped_ == 0 || (dropped > 0 && syncDropTicks_ < kSyncDropAnnounceTicks)) return;
  // Copied and reset before reporting, so a failing report is not repeated with the same count.
  const uint64_t count = syncDropped_;
  syncDropped_ = 0;
  syncDropTicks_ = 0;
  DebugLogError(dcSync, fmt::format("TMainForm.DisplayTimerTimer {} thread events dropped, SyncList full", count));
  // The message value is 32 bits wide, so the count is capped there; the text carries it in full.
  AddError(0, kCodeInternalException, int32_t(std::min<uint64_t>(count, INT32_MAX)),
           fmt::format("{} window events dropped: the event list was full", count));
}

// Runs inside Tick's slice, and exceptions go up to its handler. The meaning of Code depends on
// What: a rate index for swRateIndex, with the interval in aInt, but only the low byte for mode
// and scrambler, so 0x0103 is passed on as 3.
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

// A slot matches when it shows this session and the same kind of data as was reset. The else
// branch keeps it to one DataReset per view, even when both slots match.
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
    // Two separate tests, unlike in SetDataReset: a view with the same session in both slots needs
    // both calls.
    if (v->BaseSessionIndex(1) == index) v->ChannelCount();
    if (v->BaseSessionIndex(2) == index) v->ChannelCount2nd();
  }
  sessions_->InfoStatusChanged(index);
}

void TMainForm::SetTransmittedHMVs(int32_t index) {
  DebugLog(dcSync, fmt::format("TMainForm.SetTransmittedHMVs[{}]", index));
  // Walks the table itself because the kind is needed, which Views does not return. Slot 0 is left
  // out, and Form is null once its window has been destroyed.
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
  // Asks about all sessions, not just this one, so the command stays enabled while another counter
  // still has cards.
  Action("ViewWIONew")->setEnabled(sessions_->AnyCounterWithWIOCards());
}

void TMainForm::SetRateChanged(int32_t index, int32_t rateIndex, int32_t intervalMs) {
  // The session is told first, then the views. Only views with it in slot 1 and of a kind listed
  // below take the new interval.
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
  // Needed because an unbound slot also has a negative index: without this, a record with index -1
  // could match views that have no second session.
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

// A session without the matching action is only noted in the debug log; the user gets no message.
void TMainForm::SetReSync(int32_t index) {
  DebugLog(dcSync, fmt::format("TMainForm.SetReSync[{}]", index));
  if (!sessions_->ReSync(index))
    DebugLogError(dcSync, fmt::format("TMainForm.SetReSync[{}]: ActionSyncEnable not found", index));
}

// Clears a graph only if the slot in HMV-difference mode is the one on this session; the other
// slot's mode does not count for it.
void TMainForm::ClearHmvGraphs(int32_t index) {
  for (size_t i = 1; i < childArray_.size(); ++i) {
    TMDIChild* v = childArray_[i].Form.data();
    if (v == nullptr || childArray_[i].Kind != ckGraphic || v->BaseSessionIndex(1) < 0) continue;
    if ((v->GraphicMode(1) == kGraphModeHMVdiff && v->BaseSessionIndex(1) == index) ||
        (v->GraphicMode(2) == kGraphModeHMVdiff && v->BaseSessionIndex(2) == index))
      v->ClearGraph();
  }
}

// Graphs are cleared if a slot on this session is in neither of the two special modes. With slot 1
// in mode 3 and slot 2 in mode 0, both on this session, slot 2 is enough to clear the view.
void TMainForm::QhrDataChanged(int32_t index) {
  auto plain = [](int32_t mode) { return mode != kGraphModeSensor && mode != kGraphModeHMVdiff; };
  for (size_t i = 1; i < childArray_.size(); ++i) {
    TMDIChild* v = childArray_[i].Form.data();
    if (v == nullptr || childArray_[i].Kind != ckGraphic || v->BaseSessionIndex(1) < 0) continue;
    if ((v->BaseSessionIndex(1) == index && plain(v->GraphicMode(1))) ||
        (v->BaseSessionIndex(2) == index && plain(v->GraphicMode(2))))
      v->ClearGraph();
  }
  // Text views are not cleared but updated through their session in slot 1.
  for (size_t i = 1; i < childArray_.size(); ++i) {
    TMDIChild* v = childArray_[i].Form.data();
    if (v != nullptr && childArray_[i].Kind == ckText && v->BaseSessionIndex(1) >= 0 &&
        v->BaseSessionIndex(1) == index)
      v->UpdateSession(1);
  }
}

}  // namespace qmx
