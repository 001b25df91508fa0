/*
 * Adapts the concrete dialog forms to the interfaces used by the graph commands and the graph
 * view. The selection adapter mostly forwards single calls, while the centre and persistence
 * functions each load a form from a request, run it and hand the outcome back. Showing a form goes
 * through the stored runner, so replacing that one function replaces the modal loop for all of
 * them. The forms are held by reference, are reused from call to call and must outlive the
 * adapters.
 */
#include "app/graph_dialogs.h"

#include <QCheckBox>
#include <QDialog>

#include "dialogs/graph_center.h"
#include "dialogs/graphic_view_selection.h"
#include "dialogs/persist_selection.h"
#include "sessions/session_item.h"

namespace qmx {

// Closing the dialog in any way other than accepting it makes exec return something else, which
// counts as cancelled.
TRunDialog ModalRunner() {
  return [](QDialog& d) { return d.exec() == QDialog::Accepted; };
}

// ---- Graphic view selection -----------------------------------------------------------------

TGraphViewSelectionDialog::TGraphViewSelectionDialog(TFormGraphicViewSelection& dialog, TRunDialog run)
    : dialog_(dialog), run_(std::move(run)) {}

void TGraphViewSelectionDialog::SetNewWindow(bool value) { dialog_.SetNewWindow(value); }
void TGraphViewSelectionDialog::FillSourceCombos(const std::vector<TSessionItem*>& sessions) {
  dialog_.FillSourceCombos(sessions);
}
void TGraphViewSelectionDialog::SetViewCaption(const std::string& caption) { dialog_.SetChildCaption(caption); }

void TGraphViewSelectionDialog::SetAdjust256(bool visible, bool value) {
  dialog_.Adjust256()->setVisible(visible);
  dialog_.Adjust256()->setChecked(value);
}

bool TGraphViewSelectionDialog::Adjust256() const { return dialog_.Adjust256()->isChecked(); }

void TGraphViewSelectionDialog::SetSideSelection(int32_t side, const TGraphSideSelection& s) {
  dialog_.SetSideSelection(side, s.Mode, s.Channels, s.LinCombs);
}

// The form returns its values through output arguments with the mode last, whereas its setter
// takes the mode right after the side. Keep the two orders apart when changing either call.
TGraphSideSelection TGraphViewSelectionDialog::GetSideSelection(int32_t side) const {
  TGraphSideSelection s;
  dialog_.GetSideSelection(side, s.Channels, s.LinCombs, s.Mode);
  return s;
}

void TGraphViewSelectionDialog::SetSources(TSessionItem* left, TSessionItem* right) { dialog_.SetSources(left, right); }
TSessionItem* TGraphViewSelectionDialog::LeftSource() const { return dialog_.GetLeftSource(); }
TSessionItem* TGraphViewSelectionDialog::RightSource() const { return dialog_.GetRightSource(); }
bool TGraphViewSelectionDialog::IsVirtual() const { return dialog_.IsVirtual(); }
void TGraphViewSelectionDialog::SetWindowTitle(const std::string& title) { dialog_.SetWindowTitle(title); }
std::string TGraphViewSelectionDialog::WindowTitle() const { return dialog_.GetWindowTitle(); }
bool TGraphViewSelectionDialog::Run() { return run_(dialog_); }

// ---- Centre and persistence ------------------------------------------------------------------

TGraphDialogForms::TGraphDialogForms(TFormGraphCenterZT& counter, TFormGraphCenterSensor& sensor,
                                     TFormPersistSelection& persist, TFormatSettings format, TRunDialog run)
    : counter_(counter), sensor_(sensor), persist_(persist), format_(format), run_(std::move(run)) {}

// On cancel the function returns before touching result, so the caller's values stay as they were.
// After Ok only the two sets of values are copied back; caption, colour and channels go into the
// form but not out again.
bool TGraphDialogForms::CounterCenter(const TGraphCenterRequest& rq, TGraphCenterResult& result) {
  TGraphCenterValues v;
  v.Caption = rq.Caption;
  // A request without a session is allowed and gets the neutral button-face colour.
  v.Color = rq.Session != nullptr ? rq.Session->Color : clBtnFace;
  v.Channels = rq.Channels;
  v.LinCombs = rq.LinCombs;
  v.Values = rq.Values;
  v.LinCombValues = rq.LinCombValues;
  v.DataKind = rq.Kind;
  // Chosen again at each call, so a format change made through the followed pointer shows at the
  // next opening. The copy given to the constructor serves only until FollowFormat has been
  // called.
  counter_.SetFormat(live_ != nullptr ? *live_ : format_);
  counter_.Load(v);
  if (!run_(counter_)) return false;
  const TGraphCenterValues r = counter_.Result();
  result.Values = r.Values;
  result.LinCombValues = r.LinCombValues;
  return true;
}

// Both output arguments are written only after Ok, so a caller may pass its current values in
// directly.
bool TGraphDialogForms::SensorCenter(const TSensorCenterRequest& rq, double& value, int32_t& offsetDiv) {
  sensor_.SetFormat(live_ != nullptr ? *live_ : format_);
  sensor_.Load(TSensorCenter{rq.Caption, rq.Color, rq.CenterValue, rq.OffsetDiv});
  if (!run_(sensor_)) return false;
  const TSensorCenter r = sensor_.Result();
  value = r.Value;
  offsetDiv = r.Offset;
  return true;
}

void TGraphDialogForms::PersistSelection(const TPersistRequest& rq) {
  TPersistSelectionSetup s;
  s.HmvLayout = rq.HmvLayout;
  // A request of 0 or less means no stated limit and becomes 24; a request of 16 stays 16.
  s.MaxChannels = rq.MaxChannels > 0 ? rq.MaxChannels : 24;
  s.Channels = rq.Channels;
  s.LinCombsShown = rq.HasLinCombs;
  s.LinCombs = rq.LinCombs;
  s.Color = rq.Color;
  s.Caption = rq.Caption;
  // Loading comes before this request's callbacks are bound, so filling the form cannot call them.
  persist_.Load(s);
  persist_.OnEnableChannel = rq.OnEnableChannel;
  persist_.OnEnablePersist = rq.OnEnablePersist;
  // The lambda keeps its own copy of the callback instead of a reference into the request. It
  // drops the form's second argument and tolerates an empty callback.
  auto clear = rq.OnClearPersist;
  persist_.OnClearPersist = [clear](int32_t channel, bool) {
    if (clear) clear(channel);
  };
  // The result is ignored because choices reach the view through the callbacks while the dialog is
  // open; nothing is left to apply or undo afterwards.
  run_(persist_);
  // The view may go while the dialog is away; nothing of it stays bound.
  persist_.OnEnableChannel = nullptr;
  persist_.OnEnablePersist = nullptr;
  persist_.OnClearPersist = nullptr;
}

}  // namespace qmx
