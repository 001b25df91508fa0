#include "app/text_view_commands.h"

#include <fmt/format.h>

#include <QDialog>

#include "app/main_form.h"
#include "base/debug_conf.h"
#include "base/settings_store.h"
#include "sessions/session_item.h"
#include "views/hmv_child.h"
#include "views/raw_child.h"
#include "views/text_allan_child.h"
#include "views/text_child.h"
#include "widgets/guarded.h"
#include "widgets/qmx_action.h"
#include "widgets/text.h"

namespace qmx {

TTextViewCommands::TTextViewCommands(TMainForm& form, TAppSettings& settings, TFormTextViewSelection& dialog,
                                     TSessionList sessions)
    : form_(form), settings_(settings), dialog_(dialog), sessions_(std::move(sessions)) {
  RunDialog = [](TFormTextViewSelection& d) { return d.exec() == QDialog::Accepted; };
}

void TTextViewCommands::Register() {
  form_.RegisterViewFactory(ckText, ViewFactoryOf<TTextChild>());
  form_.RegisterViewFactory(ckRaw, ViewFactoryOf<TRawChild>());
  form_.RegisterViewFactory(ckTextAllan, ViewFactoryOf<TTextAllanChild>());
  form_.RegisterViewFactory(ckHMV, ViewFactoryOf<THmvChild>());
  form_.RegisterViewFactory(ckTextSensor, ViewFactoryOf<TTextSensorChild>());
  if (TQmxAction* a = form_.Action("ViewText"))
    a->SetHandler([this](TQmxAction&) { Guarded("TMainForm.ViewTextExecute", [&] { NewTextWindow(); }); });
}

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
  for (int32_t ch = 1; ch <= 24; ++ch)
    view.SetChannelEnabled(ch, kind == ckHMV ? dialog_.HmvChannelEnabled(ch) : dialog_.ChannelEnabled(ch));
  if (kind == ckText)
    for (int32_t i = 1; i <= 2; ++i) view.SetChannelEnabled(24 + i, dialog_.LinCombEnabled(i));
}

TTableChild* TTextViewCommands::NewTextWindow() {
  DebugLog(dcUserInput, "TMainForm.ViewTextExecute");
  dialog_.SetNewWindow(true);
  dialog_.FillSourceCombo(sessions_ ? sessions_() : std::vector<TSessionItem*>{});
  if (!RunDialog(dialog_)) return nullptr;
  const int32_t kind = ChosenKind();
  TSessionItem* s = dialog_.Session();
  if (kind == 0 || s == nullptr) return nullptr;
  auto* view = qobject_cast<TTableChild*>(form_.CreateChildView(kind, s, s->Index, s->IsCopy, false));
  if (view == nullptr) return nullptr;
  view->ReadSettings(settings_, fmt::format("View_{}_", view->Tag()));
  view->SetVirtualChannels(dialog_.IsQMBVirtual() || dialog_.IsQMBAdevVirtual() || dialog_.IsHMVVirtual());
  view->SetIntervalMs(s->GetInterval());
  ApplyChannels(*view, kind);
  const TTextColumnEnabled cols = dialog_.GetColumns();
  if (kind == ckText || kind == ckTextAllan || kind == ckHMV) view->SetColumns(cols);
  view->SetTitle(dialog_.GetWindowTitle());
  view->ViewTextAction = [this](TTableChild* v) {
    Guarded("TMainForm.ViewTextExecute", [&] {
      if (v != nullptr) ChangeView(*v);
    });
  };
  view->show();
  return view;
}

void TTextViewCommands::PrepareForView(TTableChild& view) {
  dialog_.SetNewWindow(false);
  TSessionItem* s = view.GetMainSession();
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
  if (!virt && view.ChannelCountShown() > 0) dialog_.SetMaxChannels(view.ChannelCountShown());
  TZT_ChannelData rec = view.ChannelRecord();
  if (view.ChannelCountShown() > 0) rec.Count = view.ChannelCountShown();
  dialog_.SetChannels(rec);
  if (qobject_cast<TTextChild*>(&view) != nullptr) dialog_.SetLinCombs(view.LinCombRecord());
  dialog_.SetChildCaption(FromQ(view.windowTitle()));
  dialog_.SetColumns(view.GetColumns());
  dialog_.SetWindowTitle(view.Title());
}

bool TTextViewCommands::ChangeView(TTableChild& view) {
  PrepareForView(view);
  if (!RunDialog(dialog_)) return false;
  int32_t kind = ckText;
  if (qobject_cast<THmvChild*>(&view) != nullptr)
    kind = ckHMV;
  else if (qobject_cast<TTextAllanChild*>(&view) != nullptr)
    kind = ckTextAllan;
  else if (qobject_cast<TTextChild*>(&view) == nullptr)
    kind = ckRaw;
  for (int32_t ch = 1; ch <= 24; ++ch)
    view.SetChannelEnabled(ch, kind == ckHMV ? dialog_.HmvChannelEnabled(ch) : dialog_.ChannelEnabled(ch));
  if (kind == ckText)
    for (int32_t i = 1; i <= 2; ++i) view.SetChannelEnabled(24 + i, dialog_.LinCombEnabled(i));
  if (kind != ckRaw) view.SetColumns(dialog_.GetColumns());
  view.SetTitle(dialog_.GetWindowTitle());
  return true;
}

}  // namespace qmx
