/*
 * Opens Allan plot views and digital-input views, and applies a channel selection to an Allan
 * view. Each new view is made by the main form through the factories that Register installs, so
 * Register has to run before a view is opened. The view then reads its stored settings under a
 * prefix built from its tag, is shown and fitted, gets its window-menu entry and becomes active.
 * The form and settings are held by reference and must outlive this object.
 */
#include "app/allan_wio_commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/main_form.h"
#include "base/debug_conf.h"
#include "base/settings_store.h"
#include "sessions/session_item.h"
#include "sessions/wio_data.h"
#include "views/allan_child.h"
#include "views/wio_child.h"
#include "widgets/channels.h"
#include "widgets/guarded.h"
#include "widgets/qmx_action.h"

namespace qmx {

TAllanWIOCommands::TAllanWIOCommands(TMainForm& form, TAppSettings& settings, TSessionList sessions)
    : form_(form), settings_(settings), sessions_(std::move(sessions)) {}

void TAllanWIOCommands::Register() {
  form_.RegisterViewFactory(ckAllan, ViewFactoryOf<TAllanChild>());
  form_.RegisterViewFactory(ckWIO, ViewFactoryOf<TWIOChild>());
  if (TQmxAction* a = form_.Action("ViewWIONew"))
    a->SetHandler([this](TQmxAction&) { Guarded("TMainForm.ViewWIONewExecute", [&] { NewWIOWindow(); }); });
}

// Keeps the input order and drops null entries, copies, sessions of a type other than 0 and those
// without cards. The dynamic_cast yields null for a session that holds no card data, so such a
// session is skipped too.
std::vector<TSessionItem*> TAllanWIOCommands::WIOSources(const std::vector<TSessionItem*>& sessions) {
  std::vector<TSessionItem*> out;
  for (TSessionItem* s : sessions) {
    if (s == nullptr || s->SessionType != 0 || s->IsCopy) continue;
    const auto* cards = dynamic_cast<const TWIOSessionData*>(s);
    if (cards != nullptr && cards->WIOCards() > 0) out.push_back(s);
  }
  return out;
}

TWIOChild* TAllanWIOCommands::NewWIOWindow() {
  DebugLog(dcUserInput, "TMainForm.ViewWIONewExecute");
  const std::vector<TSessionItem*> offered = WIOSources(sessions_ ? sessions_() : std::vector<TSessionItem*>{});
  // Without a chooser no source can be picked, so no view is created, even when sources exist.
  if (!ChooseWIOSource) return nullptr;
  TSessionItem* s = ChooseWIOSource(offered);
  if (s == nullptr) return nullptr;
  // Only an offered source: the choice cannot smuggle in another session.
  if (std::find(offered.begin(), offered.end(), s) == offered.end()) return nullptr;
  auto* view = qobject_cast<TWIOChild*>(form_.CreateChildView(ckWIO, s, s->Index, s->IsCopy, false));
  if (view == nullptr) return nullptr;
  view->ReadSettings(settings_, fmt::format("View_{}_", view->Tag()));
  // The cards are known already: the panels need not wait for the next change.
  view->WIOCount();
  view->show();
  form_.FitNewWindow(*view);
  form_.MenuUpdateWindow(view);
  form_.SetActiveChild(view->Tag());
  return view;
}

TAllanChild* TAllanWIOCommands::NewAllanWindow(TSessionItem* source, const TZT_ChannelData& channels,
                                               const std::string& title) {
  if (source == nullptr) return nullptr;
  auto* view = qobject_cast<TAllanChild*>(form_.CreateChildView(ckAllan, source, source->Index, source->IsCopy, false));
  if (view == nullptr) return nullptr;
  view->ReadSettings(settings_, fmt::format("View_{}_", view->Tag()));
  view->show();
  // Comes after ReadSettings so that the chosen channels and title replace the stored ones. It
  // also makes the menu entry and activates the view, which is why neither step is repeated here.
  ChangeAllanView(*view, channels, title);
  form_.FitNewWindow(*view);
  return view;
}

void TAllanWIOCommands::ChangeAllanView(TAllanChild& view, const TZT_ChannelData& channels, const std::string& title) {
  TSessionItem* s = view.GetMainSession();
  if (s != nullptr && s->SessionType == 0 && s->GetInterval() > 0) view.SetIntervalMs(s->GetInterval());
  TZT_Channels& grid = view.ChannelGrid();
  // A count of 30 becomes 24 and a negative one becomes 0. With 0 the grid keeps its size and its
  // channels, and only the selected channel is taken over.
  const int32_t n = std::clamp(channels.Count, 0, 24);
  if (n > 0) grid.SetMaxChannels(n);
  for (int32_t ch = 1; ch <= n; ++ch) {
    grid.SetChannelEnabled(ch, GetChannelDataEnabled(channels, ch));
    grid.SetChannelColor(ch, GetChannelDataColor(channels, ch));
  }
  // Copied after the loop above, so that it carries the new flags and colours; an earlier copy
  // would write the old ones back through SetChannelData.
  TZT_ChannelData d = grid.ChannelData();
  for (int32_t ch = 1; ch <= n; ++ch) {
    SetChannelDataId(d, ch, GetChannelDataId(channels, ch));
    SetChannelDataName(d, ch, GetChannelDataName(channels, ch));
  }
  grid.SetChannelData(d);
  grid.SetSelectedChannel(channels.Selected);
  if (title != view.Title()) {
    view.SetTitle(title);
    form_.NumberSameCaptions();
  }
  form_.MenuUpdateWindow(&view);
  form_.SetActiveChild(view.Tag());
}

TZT_ChannelData TAllanWIOCommands::AllanSideSelection(const TAllanChild& view) { return view.ChannelGrid().ChannelData(); }

}  // namespace qmx
