#pragma once
// TAllanWIOCommands: the main window's commands of the Allan plot and
// digital-input views. It registers both view kinds, opens a digital-input
// view for a counter source with input cards ("ViewWIONew"), and opens or
// changes an Allan plot view when the graphic view selection asks for the
// Allan deviation.
#include <functional>
#include <string>
#include <vector>

#include "sessions/channel_data.h"

namespace qmx {

class TAllanChild;
class TAppSettings;
class TMainForm;
class TSessionItem;
class TWIOChild;

class TAllanWIOCommands {
 public:
  using TSessionList = std::function<std::vector<TSessionItem*>()>;
  // Picks the source of a new digital-input view among the offered ones;
  // nullptr when cancelled.
  using TSourceChooser = std::function<TSessionItem*(const std::vector<TSessionItem*>&)>;

  TAllanWIOCommands(TMainForm& form, TAppSettings& settings, TSessionList sessions);

  // Registers the factories of the Allan and digital-input views and the
  // "ViewWIONew" handler.
  void Register();

  // The sessions a digital-input view can show: counter sessions with cards.
  static std::vector<TSessionItem*> WIOSources(const std::vector<TSessionItem*>& sessions);
  // "New Digital Inputs Window...": the new view, nullptr when cancelled or refused.
  TWIOChild* NewWIOWindow();
  TSourceChooser ChooseWIOSource;

  // The graphic view selection chose the Allan deviation for side 1: a new
  // view for source, which reads its settings at once, then takes channels
  // and title like an open one.
  TAllanChild* NewAllanWindow(TSessionItem* source, const TZT_ChannelData& channels, const std::string& title);
  // The choices of side 1 for an open view: interval, channel grid, title;
  // then its Window-menu entry and activation.
  void ChangeAllanView(TAllanChild& view, const TZT_ChannelData& channels, const std::string& title);
  // What the dialog is preset with for an open Allan view (as channel and as
  // linear-combination data; mode 8).
  static TZT_ChannelData AllanSideSelection(const TAllanChild& view);
  static constexpr int32_t kAllanMode = 8;

 private:
  TMainForm& form_;
  TAppSettings& settings_;
  TSessionList sessions_;
};

}  // namespace qmx
