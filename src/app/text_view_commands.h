#pragma once
// TTextViewCommands: the main window's text-view commands. It registers the
// table view kinds with the main window, opens a new table from the text view
// selection dialog ("ViewText"), changes an open table from its "+" cell, and
// passes channel toggles to the active table.
#include <functional>
#include <vector>

#include "dialogs/text_view_selection.h"
#include "views/table_child.h"

namespace qmx {

class TAppSettings;
class TMainForm;
class TMDIChild;
class TSessionItem;
class TSessionShell;

// The sessions the view dialogs offer: every session of the shell in letter order (no copies).
std::vector<TSessionItem*> SessionListOf(const TSessionShell& shell);

class TTextViewCommands {
 public:
  using TSessionList = std::function<std::vector<TSessionItem*>()>;
  TTextViewCommands(TMainForm& form, TAppSettings& settings, TFormTextViewSelection& dialog, TSessionList sessions);

  // Registers the factories of the five table kinds and the "ViewText" handler.
  void Register();
  // "New Text Window...": returns the new view, nullptr when cancelled or refused.
  TTableChild* NewTextWindow();
  // The "+" cell of an open table: columns, channels and title; for an HMV
  // table also its type (standard or virtual channels).
  bool ChangeView(TTableChild& view);
  // "Change Window Settings...": the active table view through the dialog;
  // other views through OtherViewChange. False when nothing was changed.
  bool ChangeActiveView();
  std::function<bool(TMDIChild&)> OtherViewChange;
  // The kind the dialog's choice asks for (0: none).
  int32_t ChosenKind() const;

  // Runs the dialog modally; tests replace it.
  std::function<bool(TFormTextViewSelection&)> RunDialog;

 private:
  TMDIChild* ActiveView() const;
  void ShowAndActivate(TTableChild& view);
  void PrepareForView(TTableChild& view);
  void ApplyChannels(TTableChild& view, int32_t kind);

  TMainForm& form_;
  TAppSettings& settings_;
  TFormTextViewSelection& dialog_;
  TSessionList sessions_;
};

}  // namespace qmx
