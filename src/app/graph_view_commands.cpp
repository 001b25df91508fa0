/*
 * Runs the commands that open a graph, change the active view and show the centre values of the
 * active graph. ViewGraphicExecute carries most of the work: it presets the selection dialog from
 * the sender, runs it, then decides from the sender's kind and the chosen mode whether to reuse a
 * view, create one or hand over to the Allan callback. Only after that are settings, mode,
 * sources, channel grids and title applied to the view. The active view is looked up again in the
 * form's child table for each command.
 */
#include "app/graph_view_commands.h"

#include <fmt/format.h>

#include "app/main_form.h"
#include "base/debug_conf.h"
#include "base/settings_store.h"
#include "sessions/session_item.h"
#include "views/graph_ports.h"
#include "views/graphic_child.h"
#include "widgets/channels.h"
#include "widgets/guarded.h"
#include "widgets/qmx_action.h"

namespace qmx {

TGraphViewCommands::TGraphViewCommands(TMainForm& form, TAppSettings& settings, TGraphViewSelection* dialog,
                                       TSessionList sessions)
    : form_(form), settings_(settings), dialog_(dialog), sessions_(std::move(sessions)) {}

// The handlers capture this, so the object must live as long as the actions can fire. An action
// the form does not have is skipped.
void TGraphViewCommands::Register() {
  form_.RegisterViewFactory(ckGraphic, [](int32_t number, TChildNotifyCallback callback) -> TMDIChild* {
    auto* v = new TGraphicChild(number, std::move(callback));
    // Qt deletes the view when it closes, so a pointer to it must not be kept past that point.
    v->setAttribute(Qt::WA_DeleteOnClose);
    return v;
  });
  if (TQmxAction* a = form_.Action("ViewGraphic"))
    a->SetHandler([this](TQmxAction&) { Guarded("TMainForm.ViewGraphicExecute", [&] { ViewGraphicExecute(nullptr); }); });
  if (TQmxAction* a = form_.Action("ViewChange"))
    a->SetHandler([this](TQmxAction&) { Guarded("TMainForm.ViewChangeExecute", [&] { ViewChangeExecute(); }); });
  if (TQmxAction* a = form_.Action("GraphCenter"))
    a->SetHandler([this](TQmxAction&) { Guarded("TMainForm.GraphCenterExecute", [&] { GraphCenterExecute(); }); });
}

TMDIChild* TGraphViewCommands::ActiveView() const {
  const int32_t n = form_.ActiveChild();
  const auto& children = form_.Children();
  // Child numbers start at 1 and table slots at 0. With three children, number 3 reads slot 2,
  // while 0 and 4 both give nullptr.
  if (n < 1 || static_cast<size_t>(n - 1) >= children.size()) return nullptr;
  return children[static_cast<size_t>(n - 1)].Form.data();
}

void TGraphViewCommands::GraphCenterExecute() {
  DebugLog(dcUserInput, "TMainForm.GraphCenterExecute");
  if (auto* g = qobject_cast<TGraphicChild*>(ActiveView())) g->ShowCenterDialog();
}

void TGraphViewCommands::ViewChangeExecute() {
  DebugLog(dcUserInput, "TMainForm.ViewChangeExecute");
  TMDIChild* v = ActiveView();
  if (v == nullptr) return;
  const size_t slot = static_cast<size_t>(v->Tag() - 1);
  const auto& children = form_.Children();
  // A tag of 0 would turn into a huge unsigned slot, fail the bound check and give kind 0, which
  // is treated as a view that is neither graph nor Allan plot.
  const int32_t kind = slot < children.size() ? children[slot].Kind : 0;
  if (kind == ckGraphic || kind == ckAllan)
    ViewGraphicExecute(v);
  else if (ChangeOtherView)
    ChangeOtherView(v);
}

void TGraphViewCommands::FillGrid(TGraphicChild& view, int32_t side, const TGraphSideSelection& sel) {
  TZT_Channels& grid = view.ChannelGrid(side);
  const int32_t n = std::clamp(sel.Channels.Count, 0, 24);
  if (n > 0) grid.SetMaxChannels(n);
  // Starts from the grid's own data, so fields not copied below keep their values. SetChannelData
  // writes the whole record back, including the old enabled flags, which is why the new flags are
  // set only after it.
  TZT_ChannelData d = grid.ChannelData();
  for (int32_t ch = 1; ch <= n; ++ch) {
    SetChannelDataColor(d, ch, GetChannelDataColor(sel.Channels, ch));
    SetChannelDataId(d, ch, GetChannelDataId(sel.Channels, ch));
    SetChannelDataName(d, ch, GetChannelDataName(sel.Channels, ch));
  }
  grid.SetChannelData(d);
  for (int32_t ch = 1; ch <= n; ++ch) grid.SetChannelEnabled(ch, GetChannelDataEnabled(sel.Channels, ch));
  grid.SetSelectedChannel(sel.Channels.Selected);
  TZT_LinCombs& lin = view.LinCombGrid(side);
  const int32_t m = std::clamp(sel.LinCombs.Count, 0, 2);
  if (m == 0) {
    lin.hide();
  } else {
    lin.SetMaxChannels(m);
    // Other modes leave the visibility alone; only an empty set of combinations hides the grid.
    if (sel.Mode == gmFreqAbs || sel.Mode == gmFreqRel) lin.show();
    for (int32_t j = 1; j <= m; ++j) lin.SetChannelEnabled(j, GetChannelDataEnabled(sel.LinCombs, j));
  }
  // Switches off the combinations the dialog did not supply. With m = 1 the loop clears only
  // number 2, with m = 0 it clears both, and with m = 2 it does nothing.
  for (int32_t j = m + 1; j <= 2; ++j) lin.SetChannelEnabled(j, false);
}

TMDIChild* TGraphViewCommands::ViewGraphicExecute(TMDIChild* sender) {
  DebugLog(dcUserInput, "TMainForm.ViewGraphicExecute");
  if (dialog_ == nullptr) return nullptr;
  auto* g = qobject_cast<TGraphicChild*>(sender);
  // At most one of g and a is set: g for a graph sender, a for any other view. Both are null when
  // a new window is asked for.
  TMDIChild* a = g == nullptr ? sender : nullptr;  // an Allan view
  TMDIChild* v = sender;
  const std::vector<TSessionItem*> sessions = sessions_ ? sessions_() : std::vector<TSessionItem*>{};
  dialog_->SetNewWindow(v == nullptr);
  dialog_->FillSourceCombos(sessions);
  if (v != nullptr) {
    dialog_->SetViewCaption(v->CaptionText());
    if (g != nullptr) {
      dialog_->SetAdjust256(true, g->AdjustWidth256());
      dialog_->SetSideSelection(
          1, {g->LeftChannels().ChannelData(), g->LeftLinCo().ChannelData(), g->GetGraphicMode()});
      dialog_->SetSideSelection(
          2, {g->RightChannels().ChannelData(), g->RightLinCo().ChannelData(), g->GetGraphicModeRight()});
    } else {
      dialog_->SetAdjust256(false, false);
      // The same channel data fills both the channel and the combination side. If there is neither
      // a preset function nor a main session, the dialog gets an empty selection in Allan mode.
      TGraphSideSelection s;
      if (AllanPreset)
        s.Channels = s.LinCombs = AllanPreset(*v);
      else if (TSessionItem* m = v->GetMainSession())
        s.Channels = s.LinCombs = m->Channels;
      s.Mode = kGraphAllanMode;
      dialog_->SetSideSelection(1, s);
    }
    dialog_->SetSources(v->GetMainSession(), v->GetSecondSession());
    dialog_->SetWindowTitle(v->Title());
  }
  if (!dialog_->Run()) return nullptr;
  const TGraphSideSelection left = dialog_->GetSideSelection(1);
  DebugLog(dcMain, fmt::format("TMainForm.ViewGraphicExecute Left-MaxChannels: ztChannel={} linCo={}",
                               left.Channels.Count, left.LinCombs.Count));
  TSessionItem* source = dialog_->LeftSource();
  const bool newWindow = v == nullptr;
  TMDIChild* w = v;
  // Two cases pass all three branches and keep the sender as w: a graph that stays a graph, and an
  // open Allan view that stays one while AllanView is unset.
  if (g == nullptr && left.Mode != kGraphAllanMode) {
    if (source == nullptr) return nullptr;
    g = qobject_cast<TGraphicChild*>(form_.CreateChildView(ckGraphic, source, source->Index, source->IsCopy, false));
    if (g == nullptr) return nullptr;
    w = g;
  } else if (left.Mode == kGraphAllanMode && AllanView) {
    // An open Allan view can be changed without a chosen source, but a new one needs it. For a
    // graph sender a is null, so the callback is asked for a separate Allan view and the graph
    // stays untouched.
    if (a == nullptr && source == nullptr) return nullptr;
    TMDIChild* view = AllanView(a, source, left.Channels, dialog_->WindowTitle());
    if (view != nullptr) form_.SetActiveChild(view->Tag());
    return view;
  } else if (a == nullptr && left.Mode == kGraphAllanMode) {
    if (source == nullptr) return nullptr;
    a = form_.CreateChildView(ckAllan, source, source->Index, source->IsCopy, false);
    if (a == nullptr) return nullptr;
    a->ReadSettings(settings_, fmt::format("View_{}_", a->Tag()));
    w = a;
    // The sender may have been a graph. Clearing g keeps the graph steps below from altering it,
    // as the work now concerns the new Allan view.
    g = nullptr;
  }
  if (g != nullptr) {
    g->SetAdjustWidth256(dialog_->Adjust256());
    g->SetGraphicMode(left.Mode);
    if (newWindow) g->ReadSettings(settings_, fmt::format("View_{}_", g->Tag()));
    g->SetVirtualChannels(dialog_->IsVirtual());
  }
  if (TSessionItem* m = w->GetMainSession(); m != nullptr && m->SessionType == 0 && m->GetInterval() > 0)
    w->SetIntervalMs(m->GetInterval());
  if (g != nullptr) {
    // Runs after ReadSettings, so the dialog's channels win over those a new view has just loaded.
    FillGrid(*g, 1, left);
    TSessionItem* right = dialog_->RightSource();
    // Without a right source this passes index -1 and no copy flag. The view is then asked what it
    // holds, and the right side's mode and grid are left alone if it has no second session.
    g->SetSecondSession(right, right != nullptr ? right->Index : -1, right != nullptr && right->IsCopy);
    if (g->GetSecondSession() != nullptr) {
      const TGraphSideSelection r = dialog_->GetSideSelection(2);
      DebugLog(dcMain, fmt::format("TMainForm.ViewGraphicExecute Right-MaxChannels: ztChannel={} linCo={}",
                                   r.Channels.Count, r.LinCombs.Count));
      g->SetGraphicModeRight(r.Mode);
      FillGrid(*g, 2, r);
    }
  }
  const std::string title = dialog_->WindowTitle();
  // Captions are renumbered only when the title really changes, and before the window-menu entry
  // is updated.
  if (title != w->Title()) {
    w->SetTitle(title);
    form_.NumberSameCaptions();
  }
  form_.MenuUpdateWindow(w);
  w->show();
  if (newWindow) form_.FitNewWindow(*w);
  form_.SetActiveChild(w->Tag());
  return w;
}

}  // namespace qmx
