#pragma once
// The graph view's dialogs behind the interfaces the view and the graph
// commands own: the graphic view selection dialog for the commands, the
// centre and persistence dialogs for the view.
#include <functional>

#include "app/graph_view_commands.h"
#include "base/utils.h"
#include "views/graph_ports.h"

class QDialog;

namespace qmx {

class TFormGraphicViewSelection;
class TFormGraphCenterZT;
class TFormGraphCenterSensor;
class TFormPersistSelection;

// Runs a dialog modally; true after Ok. Tests replace it.
using TRunDialog = std::function<bool(QDialog&)>;
TRunDialog ModalRunner();

class TGraphViewSelectionDialog : public TGraphViewSelection {
 public:
  explicit TGraphViewSelectionDialog(TFormGraphicViewSelection& dialog, TRunDialog run = ModalRunner());
  void SetNewWindow(bool value) override;
  void FillSourceCombos(const std::vector<TSessionItem*>& sessions) override;
  void SetViewCaption(const std::string& caption) override;
  void SetAdjust256(bool visible, bool value) override;
  bool Adjust256() const override;
  void SetSideSelection(int32_t side, const TGraphSideSelection& selection) override;
  TGraphSideSelection GetSideSelection(int32_t side) const override;
  void SetSources(TSessionItem* left, TSessionItem* right) override;
  TSessionItem* LeftSource() const override;
  TSessionItem* RightSource() const override;
  bool IsVirtual() const override;
  void SetWindowTitle(const std::string& title) override;
  std::string WindowTitle() const override;
  bool Run() override;

 private:
  TFormGraphicViewSelection& dialog_;
  TRunDialog run_;
};

class TGraphDialogForms : public TGraphDialogs {
 public:
  TGraphDialogForms(TFormGraphCenterZT& counter, TFormGraphCenterSensor& sensor, TFormPersistSelection& persist,
                    TFormatSettings format, TRunDialog run = ModalRunner());
  bool CounterCenter(const TGraphCenterRequest& request, TGraphCenterResult& result) override;
  bool SensorCenter(const TSensorCenterRequest& request, double& value, int32_t& offsetDiv) override;
  void PersistSelection(const TPersistRequest& request) override;
  // The centre dialogs read this format (the application's window format,
  // living as long as the forms) at each showing instead of the fixed one.
  void FollowFormat(const TFormatSettings& live) { live_ = &live; }

 private:
  TFormGraphCenterZT& counter_;
  TFormGraphCenterSensor& sensor_;
  TFormPersistSelection& persist_;
  TFormatSettings format_;
  const TFormatSettings* live_ = nullptr;
  TRunDialog run_;
};

}  // namespace qmx
