/*
 * Creates and changes table views through one shared selection dialog. For a new window the
 * dialog's answer is mapped to a view kind, the main form creates the view, and the answer is then
 * written into it. For a change the dialog is first loaded from the view and the answer goes back
 * into that same view, whose kind stays. The dialog holds the answers between these steps, so they
 * must be read before it is prepared again.
 */
#include "app/text_view_commands.h"

#include <fmt/format.h>

#include <QDialog>

#include "app/main_form.h"
#include "app/zt_session_shell.h"
#include "base/debug_conf.h"
#include "base/settings_store.h"
#include "base/utils.h"
#include "sessions/session_item.h"
#include "views/hmv_child.h"
#include "views/raw_child.h"
#include "views/text_allan_child.h"
#include "views/text_child.h"
#include "widgets/channels.h"
#include "widgets/guarded.h"
#include "widgets/qmx_action.h"
#include "widgets/text.h"

namespace qmx {

namespace {
// Every table, new or restored, runs the view command from its "+" cell.
template <class V>
TMainForm::TViewFactory Factory(TTextViewCommands* commands) {
  // The lambdas keep the plain commands pointer, so the commands object must outlive the factories
  // and the views made by them. The static_cast relies on ViewFactoryOf<V> making a V.
  return [commands](int32_t number, TChildNotifyCallback callback) -> TMDIChild* {
    auto* v = static_cast<V*>(ViewFactoryOf<V>()(number, std::move(callback)));
    v->ViewTextAction = [commands](TTableChild* t) {
      Guarded("TMainForm.ViewTextExecute", [&] {
        if (t != nullptr) commands->ChangeView(*t);
      });
    };
    return v;
  };
}
}  // namespace

// Lists the main sessions, not the copies, in index order. Gaps are skipped: sessions 0 and 2 give
// a list of two, so a position in it is not a session index.
std::vector<TSessionItem*> SessionListOf(const TSessionShell& shell) {
  std::vector<TSessionItem*> list;
  for (int32_t i = 0; i < kMaxSessions; ++i)
    if (TSessionItem* s = shell.SessionByIndex(i, false)) list.push_back(s);
  return list;
}

TTextViewCommands::TTextViewCommands(TMainForm& form, TAppSettings& settings, TFormTextViewSelection& dialog,
                                     TSessionList sessions)
    : form_(form), settings_(settings), dialog_(dialog), sessions_(std::move(sessions)) {
  // A replaceable step: callers take only accepted or not from it and read the choices from the
  // dialog itself.
  RunDialog = [](TFormTextViewSelection& d) { return d.exec() == QDialog::Accepted; };
}

// Has to run before views are created or restored, since the "+" cell's action is attached while a
// factory makes the view. An action the form does not have is skipped.
void TTextViewCommands::Register() {
  form_.RegisterViewFactory(ckText, Factory<TTextChild>(this));
  form_.RegisterViewFactory(ckRaw, Factory<TRawChild>(this));
  form_.RegisterViewFactory(ckTextAllan, Factory<TTextAllanChild>(this));
  form_.RegisterViewFactory(ckHMV, Factory<THmvChild>(this));
  form_.RegisterViewFactory(ckTextSensor, Factory<TTextSensorChild>(this));
  if (TQmxAction* a = form_.Action("ViewText"))
    a->SetHandler([this](TQmxAction&) { Guarded("TMainForm.ViewTextExecute", [&] { NewTextWindow(); }); });
  if (TQmxAction* a = form_.Action("ViewChange"))
    a->SetHandler([this](TQmxAction&) { Guarded("TMainForm.ViewChangeExecute", [&] { ChangeActiveView(); }); });
}

// Null when no view is active or the number is out of range; view number 3 is items[2].
TMDIChild* TTextViewCommands::ActiveView() const {
  const auto& items = form_.Children();
  const int32_t a = form_.ActiveChild();  // view number = slot + 1
  if (a < 1 || a > static_cast<int32_t>(items.size())) return nullptr;
  return items[static_cast<size_t>(a - 1)].Form.data();
}

// False when there is no active view, when the dialog is cancelled, or when a view that is no
// table meets an unset OtherViewChange.
bool TTextViewCommands::ChangeActiveView() {
  DebugLog(dcUserInput, "TMainForm.ViewChangeExecute");
  TMDIChild* v = ActiveView();
  if (v == nullptr) return false;
  if (auto* t = qobject_cast<TTableChild*>(v)) return ChangeView(*t);
  // Graphic and Allan views are changed by their own command.
  if (OtherViewChange) return OtherViewChange(*v);
  return false;
}

// Callers set the title first, because captions are numbered here. They apply the channels
// afterwards, so that the log lines written there name this view as the active one.
void TTextViewCommands::ShowAndActivate(TTableChild& view) {
  form_.NumberSameCaptions();
  form_.MenuUpdateWindow(&view);
  view.show();
  form_.SetActiveChild(view.Tag());
}

// Returns 0 without a session or a recognised type, which NewTextWindow treats like a cancel.
// Standard and virtual types share a kind; the difference travels separately through
// SetVirtualChannels.
int32_t TTextViewCommands::ChosenKind() const {
  if (dialog_.Session() == nullptr) return 0;
  if (dialog_.IsSensorSource()) return ckTextSensor;
  if (dialog_.IsQMBRaw()) return ckRaw;
  if (dialog_.IsQMBAdev() || dialog_.IsQMBAdevVirtual()) return ckTextAllan;
  if (dialog_.IsHMVStandard() || dialog_.IsHMVVirtual()) return ckHMV;
  if (dialog_.IsQMBStandard() || dialog_.IsQMBVirtual()) return ckText;
  return 0;
}

void TTextViewCommands::ApplyChannels(TTableChild& view, int32_t kind) {
  // Channels 1..n of the grid the dialog showed; for a value table also the combinations.
  const int32_t n = kind == ckHMV ? dialog_.HmvChannels().MaxChannels() : dialog_.ZtChannels().MaxChannels();
  // Every switch goes through here, so each channel set from the dialog leaves a log line, changed
  // or not.
  auto enable = [&](int32_t channel, bool value) {
    DebugLog(dcUserInput, fmt::format("TMainForm.TextChannelEnable Channel={}, Value={}, ActiveChild={}", channel,
                                      BoolText(value), form_.ActiveChild()));
    view.SetChannelEnabled(channel, value);
  };
  for (int32_t ch = 1; ch <= n; ++ch) enable(ch, kind == ckHMV ? dialog_.HmvChannelEnabled(ch) : dialog_.ChannelEnabled(ch));
  // The combinations follow the 24 channels: 1 and 2 become channels 25 and 26.
  if (kind == ckText)
    for (int32_t i = 1; i <= 2; ++i) enable(24 + i, dialog_.LinCombEnabled(i));
}

// Returns null when the dialog is cancelled, nothing usable was chosen or the view could not be
// created.
TTableChild* TTextViewCommands::NewTextWindow() {
  DebugLog(dcUserInput, "TMainForm.ViewTextExecute");
  dialog_.SetNewWindow(true);
  dialog_.FillSourceCombo(sessions_ ? sessions_() : std::vector<TSessionItem*>{});
  if (!RunDialog(dialog_)) return nullptr;
  const int32_t kind = ChosenKind();
  TSessionItem* s = dialog_.Session();
  if (kind == 0 || s == nullptr) return nullptr;
  // Swapped before the view is created, so that Index and IsCopy below come from the copy session.
  // Without a partner the chosen session stays.
  if (kind == ckHMV && !ViewSessionSeam().HmvOnly(*s)) {
    // The HMV part of a counter is presented by its copy session.
    if (TSessionItem* partner = ViewSessionSeam().CopyPartner(*s)) s = partner;
  }
  auto* view = qobject_cast<TTableChild*>(form_.CreateChildView(kind, s, s->Index, s->IsCopy, false));
  if (view == nullptr) return nullptr;
  // Stored settings are read first so that the dialog's choices below override them; a view with
  // tag 3 reads the keys starting with "View_3_".
  view->ReadSettings(settings_, fmt::format("View_{}_", view->Tag()));
  view->SetVirtualChannels(dialog_.IsQMBVirtual() || dialog_.IsQMBAdevVirtual() || dialog_.IsHMVVirtual());
  view->SetIntervalMs(s->GetInterval());
  const TTextColumnEnabled cols = dialog_.GetColumns();
  // Raw and sensor tables keep the columns they have.
  if (kind == ckText || kind == ckTextAllan || kind == ckHMV) view->SetColumns(cols);
  view->SetTitle(dialog_.GetWindowTitle());
  ShowAndActivate(*view);
  ApplyChannels(*view, kind);
  // Comes last, when title, columns and channels are already in place.
  form_.FitNewWindow(*view);
  return view;
}

// Loads the dialog with the view's present state, so that accepting it unchanged gives the view
// its own values back.
void TTextViewCommands::PrepareForView(TTableChild& view) {
  dialog_.SetNewWindow(false);
  TSessionItem* s = view.GetMainSession();
  // An HMV view shows its own session when it has one, otherwise the main session.
  if (auto* h = qobject_cast<THmvChild*>(&view); h != nullptr && h->HmvSession() != nullptr) s = h->HmvSession();
  dialog_.SetSource(s);
  const bool virt = view.VirtualChannels();
  if (qobject_cast<THmvChild*>(&view) != nullptr)
    virt ? dialog_.SetHMVVirtual() : dialog_.SetHMVStandard();
  else if (qobject_cast<TTextAllanChild*>(&view) != nullptr)
    virt ? dialog_.SetQMBAdevVirtual() : dialog_.SetQMBAdev();
  else if (qobject_cast<TTextChild*>(&view) != nullptr)
    virt ? dialog_.SetQMBVirtual() : dialog_.SetQMBStandard();
  else if (qobject_cast<TRawChild*>(&view) != nullptr)
    dialog_.SetQMBRaw();
  else
    dialog_.HideQMBType();
  // A count of 0 leaves the dialog's own maximum in force, and so do virtual channels. With 4
  // channels shown in a standard view, the maximum becomes 4.
  if (!virt && view.ChannelCountShown() > 0) dialog_.SetMaxChannels(view.ChannelCountShown());
  TZT_ChannelData rec = view.ChannelRecord();
  if (view.ChannelCountShown() > 0) rec.Count = view.ChannelCountShown();
  dialog_.SetChannels(rec);
  if (qobject_cast<TTextChild*>(&view) != nullptr) dialog_.SetLinCombs(view.LinCombRecord());
  dialog_.SetChildCaption(FromQ(view.windowTitle()));
  dialog_.SetColumns(view.GetColumns());
  dialog_.SetWindowTitle(view.Title());
}

// A cancel returns before the view is touched.
bool TTextViewCommands::ChangeView(TTableChild& view) {
  PrepareForView(view);
  if (!RunDialog(dialog_)) return false;
  // The kind follows from the view's class, not from the dialog. A table that is neither HMV,
  // Allan nor text counts as raw here, sensor tables included, and so keeps its columns.
  int32_t kind = ckText;
  if (qobject_cast<THmvChild*>(&view) != nullptr)
    kind = ckHMV;
  else if (qobject_cast<TTextAllanChild*>(&view) != nullptr)
    kind = ckTextAllan;
  else if (qobject_cast<TTextChild*>(&view) == nullptr)
    kind = ckRaw;
  TTextColumnEnabled cols = dialog_.GetColumns();
  if (kind == ckHMV) {
    // The HMV type stays changeable; kinds the dialog does not offer keep their state.
    view.SetVirtualChannels(dialog_.IsHMVVirtual());
    const TTextColumnEnabled shown = view.GetColumns();
    // Columns match by position: if the dialog returns 5 entries and the view has 7, entries 5 and
    // 6 are taken over from the view.
    for (size_t k = cols.size(); k < shown.size(); ++k) cols.push_back(shown[k]);
  }
  if (kind != ckRaw) view.SetColumns(cols);
  view.SetTitle(dialog_.GetWindowTitle());
  ShowAndActivate(view);
  ApplyChannels(view, kind);
  return true;
}

}  // namespace qmx
