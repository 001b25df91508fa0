/*
 * Keeps the info windows in step with their sessions and answers lookups by session index.
 * MakeInfoWindow builds a window, seeds it from the session's snapshot and stores it in infos_,
 * which owns it. Later device events come in through RateChanged, ModeChanged, ScramblerChanged
 * and InfoStatusChanged, which find the window by index and pass the new value on. infos_ has no
 * lock, so what touches it belongs on the window thread.
 */
#include "app/zt_session_shell.h"

#include <fmt/format.h>

#include "app/main_form.h"
#include "app/session_shell_hooks.h"
#include "logging/qmx_multi_sampler.h"
#include "sessions/report_thread.h"
#include "sessions/zt_session.h"
#include "views/info_child.h"

namespace qmx {

// ---- Info windows --------------------------------------------------------------------------------

void TZTSessionShell::SetInfoCommands(TInfoCommands* commands) {
  // Kept for windows that MakeInfoWindow creates later; the loop updates those already open.
  infoCommands_ = commands;
  for (auto& [index, info] : infos_) info->SetCommands(commands);
}

std::vector<int32_t> TZTSessionShell::SessionIndexes() const {
  // Any thread: the registry answers under its own lock.
  std::vector<int32_t> out;
  const auto list = SessionRegistry().Snapshot();
  // The position in the snapshot is the session index, so gaps are skipped, not closed up: slots 0
  // and 2 filled give {0, 2}.
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i]) out.push_back(static_cast<int32_t>(i));
  return out;
}

std::string TZTSessionShell::SessionName(int32_t sessionIndex) const {
  // Any thread, as SessionColour.
  auto s = SessionRegistry().GetSessionByIndex(sessionIndex);
  return s ? s->Snapshot()->FriendlyName : std::string();
}

TDefaultViews TZTSessionShell::DefaultViewsOf(int32_t sessionIndex) const {
  TDefaultViews d;
  std::shared_ptr<TSessionItem> s = Session(sessionIndex);
  // Without a session or a device the result leaves before Wanted is set.
  if (!s || s->OpenString == "none") return d;
  d.Wanted = true;
  d.IntervalMs = s->GetInterval();
  if (dynamic_cast<TZTSessionItem*>(s.get()) != nullptr) {
    const auto snapshot = s->Snapshot();
    d.Counter = true;
    // Each "only" flag switches off the other view; with neither set, both are wanted.
    d.Values = !snapshot->HmvOnly;
    d.Hmv = !snapshot->QmbOnly;
  }
  return d;
}

// The pointers are borrowed: one dangles once MakeInfoWindow replaces or removes that window.
std::vector<QWidget*> TZTSessionShell::InfoWindows() const {
  std::vector<QWidget*> out;
  for (const auto& [index, info] : infos_) out.push_back(info.get());
  return out;
}

TInfoChild* TZTSessionShell::InfoWindow(int32_t index) const {
  const auto it = infos_.find(index);
  return it == infos_.end() ? nullptr : it->second.get();
}

void TZTSessionShell::MakeInfoWindow(int32_t index, TSessionItem* s) {
  // A removed or replaced session takes its window with it.
  if (auto it = infos_.find(index); it != infos_.end()) {
    it->second->CloseForGood();
    infos_.erase(it);
  }
  // A null session therefore just removes the window.
  if (s == nullptr || form_ == nullptr || closing_) return;
  if (InfoChildOrigin.isNull()) InfoChildOrigin = form_->InfoOrigin();
  auto info = std::make_unique<TInfoChild>(s, infoCommands_);
  info->SetScreens(form_->Screens());
  info->ReadSettings(settings_, fmt::format("Info_{}_", index));
  info->SetMenuItem(form_->AddInfoMenuEntry(index, info.get()));
  // The device's state so far; later changes arrive as thread events.
  if (dynamic_cast<TZTSessionItem*>(s) != nullptr) {
    // One snapshot serves all three values, so they belong to the same state.
    const auto snapshot = s->Snapshot();
    info->SetMode(snapshot->Mode);
    info->SetRateIndex(snapshot->IntervalIndex);
    info->SetScramblerIndex(snapshot->Scrambler);
  }
  info->UpdateStatus();
  // Stored before UpdateInfoLogBoxes, which walks infos_ and would otherwise miss the new window.
  // The move empties info, hence the map lookups below.
  infos_[index] = std::move(info);
  UpdateInfoLogBoxes();
  infos_[index]->show();
  form_->KeepInsideOnceFramed(*infos_[index]);
}

void TZTSessionShell::UpdateInfoLogBoxes() {
  // Undefined slots stay in the list as nullopt to keep positions equal to slot numbers: enabled,
  // undefined, disabled gives {true, nullopt, false}.
  std::vector<std::optional<bool>> logSlots;
  if (sampler_) {
    for (int32_t i = 0; i < sampler_->DefinitionSlots(); ++i) {
      const std::optional<TLogDefinition> def = sampler_->GetLogDefinition(i);
      logSlots.push_back(def ? std::optional<bool>(def->Enabled) : std::nullopt);
    }
  }
  for (auto& [index, info] : infos_) info->BuildLogCheckBoxes(logSlots);
}

void TZTSessionShell::UpdateInfoPanels() {
  for (auto& [index, info] : infos_) info->UpdateStatus();
}

void TZTSessionShell::InfoStatusChanged(int32_t sessionIndex) {
  if (TInfoChild* info = InfoWindow(sessionIndex)) info->UpdateStatus();
}

void TZTSessionShell::RateChanged(int32_t sessionIndex, int32_t rateIndex) {
  // The hooks are told even when the session has no info window.
  if (hooks_ != nullptr) hooks_->RateChanged(sessionIndex, rateIndex);
  if (TInfoChild* info = InfoWindow(sessionIndex)) info->SetRateIndex(rateIndex);
}

void TZTSessionShell::ModeChanged(int32_t sessionIndex, int32_t mode) {
  if (hooks_ != nullptr) hooks_->ModeChanged(sessionIndex, mode);
  if (TInfoChild* info = InfoWindow(sessionIndex)) info->SetMode(mode);
}

void TZTSessionShell::ScramblerChanged(int32_t sessionIndex, int32_t state) {
  if (hooks_ != nullptr) hooks_->ScramblerChanged(sessionIndex, state);
  if (TInfoChild* info = InfoWindow(sessionIndex)) info->SetScramblerIndex(state);
}

}  // namespace qmx
