#pragma once
// TGraphViewCommands: the main window's graph-view commands. It registers the
// graph view kind, opens a new graph from the graphic view selection dialog
// ("ViewGraphic"), changes the active graph ("ViewChange"), and opens the
// centre-values dialog of the active graph ("GraphCenter").
//
// TGraphViewSelection is what the commands need of the graphic view
// selection dialog; the dialog's adapter implements it.
#include <functional>
#include <string>
#include <vector>

#include "sessions/channel_data.h"

namespace qmx {

class TAppSettings;
class TMainForm;
class TMDIChild;
class TGraphicChild;
class TSessionItem;

// One side of the dialog: channels, linear combinations and the mode (0..7,
// or 8 for the Allan deviation).
struct TGraphSideSelection {
  TZT_ChannelData Channels;
  TZT_ChannelData LinCombs;
  int32_t Mode = 0;
};

class TGraphViewSelection {
 public:
  virtual ~TGraphViewSelection() = default;
  virtual void SetNewWindow(bool value) = 0;
  virtual void FillSourceCombos(const std::vector<TSessionItem*>& sessions) = 0;
  virtual void SetViewCaption(const std::string& caption) = 0;
  // The "Plot width multiple of 256" box: shown only when changing a graph.
  virtual void SetAdjust256(bool visible, bool value) = 0;
  virtual bool Adjust256() const = 0;
  virtual void SetSideSelection(int32_t side, const TGraphSideSelection& selection) = 0;
  virtual TGraphSideSelection GetSideSelection(int32_t side) const = 0;
  virtual void SetSources(TSessionItem* left, TSessionItem* right) = 0;
  virtual TSessionItem* LeftSource() const = 0;
  // nullptr for a standard (single) graph.
  virtual TSessionItem* RightSource() const = 0;
  virtual bool IsVirtual() const = 0;
  virtual void SetWindowTitle(const std::string& title) = 0;
  virtual std::string WindowTitle() const = 0;
  // Modal; true after Ok.
  virtual bool Run() = 0;
};

class TGraphViewCommands {
 public:
  using TSessionList = std::function<std::vector<TSessionItem*>()>;
  // dialog may be nullptr: then "New Graphic Window..." does nothing.
  TGraphViewCommands(TMainForm& form, TAppSettings& settings, TGraphViewSelection* dialog, TSessionList sessions);

  // Registers the graph view kind and the three handlers.
  void Register();
  // "New Graphic Window..." (sender nullptr) or a change of view; returns the
  // view worked on, nullptr when cancelled.
  TMDIChild* ViewGraphicExecute(TMDIChild* sender);
  // "Change Window Settings...": the active graph, or any other view through
  // ChangeOtherView.
  void ViewChangeExecute();
  // "Center Values...": the active graph's centre dialog.
  void GraphCenterExecute();
  // Changes a view that is no graph (the table views' command); optional.
  std::function<void(TMDIChild*)> ChangeOtherView;
  // The Allan deviation choice: changes the open Allan view (or opens one for
  // source when open is nullptr) with the chosen channels and title; returns
  // the view. Unset: a new Allan view keeps its stored channels.
  std::function<TMDIChild*(TMDIChild* open, TSessionItem* source, const TZT_ChannelData& channels,
                           const std::string& title)>
      AllanView;
  // What the dialog is preset with for an open Allan view.
  std::function<TZT_ChannelData(const TMDIChild& view)> AllanPreset;

  static void FillGrid(TGraphicChild& view, int32_t side, const TGraphSideSelection& selection);

 private:
  TMDIChild* ActiveView() const;

  TMainForm& form_;
  TAppSettings& settings_;
  TGraphViewSelection* dialog_;
  TSessionList sessions_;
};

}  // namespace qmx
