#pragma once
// TFormGraphicViewSelection: the modal dialog through which the user asks for
// a new graph window or changes an open one: one source or two side by side,
// the data kind of a counter (phase and frequency, intervals, or the virtual
// channels of either), the graphic mode (or the Allan deviation, which opens
// an Allan plot instead), the channels and linear combinations of each side,
// the window title and a plot width of a multiple of 256. It shows no message:
// "Ok" is enabled only while the choice is complete. Created once and reused.
#include <QDialog>
#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "sessions/channel_data.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QWidget;

namespace qmx {

class TSessionItem;
class TZTSessionItem;
class TZT_Channels;
class TZT_LinCombs;

// Graphic modes as the dialog returns them: the graph view's modes 0..7
// (0 phase difference to channel 1, 1 absolute frequency, 2 relative
// frequency, 3 sensor, 4 phase trim, 5 interval difference, 6 phase
// residuum, 7 phase difference to the preceding channel) and 8 for the
// Allan deviation.
inline constexpr int32_t kGraphicModeAllan = 8;
inline constexpr int32_t kGraphicModeSensor = 3;
inline constexpr int32_t kGraphicModeHMV = 5;

// One side of a graph window: its mode (-1 none) and the records of its
// channel grid and linear-combination grid (enabled and persist flags,
// colours, names, count). A combination grid that is not shown has Count 0.
struct TGraphicSideSetting {
  int32_t Mode = -1;
  TZT_ChannelData Channels;
  TZT_ChannelData LinCombs;
};

// The settings of a graph window that the dialog edits. Loaded to change an
// open window (LoadChangeWindow) and returned after "Ok" (Result).
struct TGraphicWindowSelection {
  TSessionItem* Left = nullptr;   // the main session (left axis)
  TSessionItem* Right = nullptr;  // the second session of a double graph, else nullptr
  std::array<TGraphicSideSetting, 2> Sides;  // [0] left, [1] right
  bool Virtual = false;           // the virtual channels of the data kind
  std::string Title;              // empty: the default title
  bool AdjustWidth256 = false;    // "Plot width multiple of 256"
  // Load only: the caption of the view being changed, and whether the width
  // box is offered (not for an Allan view).
  std::string ChildCaption;
  bool ShowAdjustWidth256 = true;
};

class TFormGraphicViewSelection : public QDialog {
  Q_OBJECT
 public:
  explicit TFormGraphicViewSelection(QWidget* parent = nullptr);

  // A new window: every session offered, every channel switched on.
  void LoadNewWindow(const std::vector<TSessionItem*>& sessions);
  // Changing an open window: its sessions, modes, channels and title preset.
  void LoadChangeWindow(const std::vector<TSessionItem*>& sessions, const TGraphicWindowSelection& current);
  // The choice after "Ok".
  TGraphicWindowSelection Result() const;

  // The single operations, in the caller's order.
  void SetNewWindow(bool newWindow);
  bool NewWindow() const { return newWindow_; }
  void FillSourceCombos(const std::vector<TSessionItem*>& sessions);
  void SetChildCaption(const std::string& caption);
  void SetSideSelection(int32_t side, int32_t mode, const TZT_ChannelData& channels, const TZT_ChannelData& linCombs);
  void SetSources(TSessionItem* left, TSessionItem* right);
  TSessionItem* GetLeftSource() const;
  TSessionItem* GetRightSource() const;
  void GetSideSelection(int32_t side, TZT_ChannelData& channels, TZT_ChannelData& linCombs, int32_t& mode) const;
  bool IsVirtual() const;
  std::string GetWindowTitle() const;
  void SetWindowTitle(const std::string& title);
  virtual void SetHideLinCombs(int32_t side, bool hidden);
  virtual void SetSideSource(TSessionItem* source, int32_t side);
  int32_t GetSideMode(int32_t side) const;
  int32_t SelectedMode() const { return selectedMode_; }
  bool OkEnabled() const;

  // Handlers, public so that tests can run them as a click would.
  void StandardDoubleClick();
  void QmbHmvClick();
  void ModeClick(int32_t mode);
  void BtnSelectClick(int32_t side, bool all);

  // Controls for the caller and tests.
  QCheckBox* Adjust256() const { return cbAdjust256_; }
  QComboBox* ComboSource(int32_t side) const { return Side(side).ComboSource; }
  QWidget* ColorPanel(int32_t side) const { return Side(side).ColorPanel; }
  TZT_Channels* Channels(int32_t side) const { return Side(side).Channels; }
  TZT_Channels* HMVChannels(int32_t side) const { return Side(side).HMVChannels; }
  TZT_LinCombs* LinCombs(int32_t side) const { return Side(side).LinCombs; }
  QRadioButton* ModeRadio(int32_t mode) const;  // nullptr for 3 and 5
  QRadioButton* RbStandard() const { return rbStandard_; }
  QRadioButton* RbDouble() const { return rbDouble_; }
  QRadioButton* RbQMB() const { return rbQMB_; }
  QRadioButton* RbHMV() const { return rbHMV_; }
  QRadioButton* RbQMBvirtual() const { return rbQMBvirtual_; }
  QRadioButton* RbHMVvirtual() const { return rbHMVvirtual_; }
  QWidget* SourcePanel() const { return sourcePanel_; }
  QGroupBox* GroupQMB() const { return gbQMB_; }
  QGroupBox* GroupHMV() const { return rgHMV_; }
  QCheckBox* DefaultTitle() const { return cbDefaultTitle_; }
  QLineEdit* WindowTitleInput() const { return windowTitleInput_; }
  QPushButton* OkButton() const { return btnOk_; }
  QLabel* LabelChildCaption() const { return labelChildCaption_; }
  int32_t EnabledCount(int32_t side) const { return Side(side).EnabledCount; }
  int32_t SideKind(int32_t side) const { return Side(side).Kind; }

 protected:
  // Return or Enter takes Ok only when pressed in the dialog: the repeats of
  // a key still held down from choosing the menu entry are dropped.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // One side (1 left, 2 right) with its controls and preset.
  struct TSide {
    int32_t Kind = 0;  // 0 no data, 1 QMB, 2 HMV, 3 sensor
    TSessionItem* Source = nullptr;
    TZTSessionItem* CounterSource = nullptr;
    QWidget* ColorPanel = nullptr;
    QComboBox* ComboSource = nullptr;
    TZT_Channels* Channels = nullptr;
    TZT_Channels* HMVChannels = nullptr;
    TZT_LinCombs* LinCombs = nullptr;
    QPushButton* BtnAll = nullptr;
    QPushButton* BtnNone = nullptr;
    int32_t EnabledCount = 0;
    bool LinCombsHidden = false;
    TZT_ChannelData ChannelData;
    TZT_ChannelData LinCombData;
    int32_t Mode = -1;
  };
  const TSide& Side(int32_t side) const { return sides_[side == 2 ? 1 : 0]; }
  TSide& Side(int32_t side) { return sides_[side == 2 ? 1 : 0]; }

  QWidget* BuildSideColumn(int32_t side, QWidget* parent);
  void ComboSourceChange(int32_t side);
  void FillRightCombo(TSessionItem* left);
  void ClearSide(int32_t side);
  void HideRightSide();
  void AdjustLayout();
  void LoadGrid(TSide& s, TZT_Channels& grid, const TZT_ChannelData& record, int32_t count);
  void LoadLinCombs(TSide& s);
  bool LinCombsAllowed(const TSide& s) const;
  void Recount(TSide& s);
  void UpdateOk();
  void CheckAndRun(QRadioButton* rb);
  void PlaceAllanRadio();
  void UncheckModes();
  void ChannelEnabled(TZT_Channels& grid);
  bool IsSideGridShown(const TZT_Channels* grid) const;

  std::array<TSide, 2> sides_;
  std::array<QWidget*, 2> columns_{};
  bool newWindow_ = true;
  bool updating_ = false;
  int32_t currentSide_ = 1;
  int32_t selectedMode_ = -1;
  bool fillingRight_ = false;
  std::array<QRadioButton*, 9> modeRadios_{};

  QLabel* labelChildCaption_ = nullptr;
  QGroupBox* gbStandardDouble_ = nullptr;
  QRadioButton* rbStandard_ = nullptr;
  QRadioButton* rbDouble_ = nullptr;
  QGroupBox* gbSource_ = nullptr;
  QWidget* sourcePanel_ = nullptr;
  QButtonGroup* kindGroup_ = nullptr;
  QRadioButton* rbQMB_ = nullptr;
  QRadioButton* rbHMV_ = nullptr;
  QRadioButton* rbQMBvirtual_ = nullptr;
  QRadioButton* rbHMVvirtual_ = nullptr;
  QGroupBox* gbChannel_ = nullptr;
  QGroupBox* gbQMB_ = nullptr;
  QGridLayout* qmbGrid_ = nullptr;
  QButtonGroup* modeGroup_ = nullptr;
  QGroupBox* rgHMV_ = nullptr;
  QRadioButton* rbHMVdiff_ = nullptr;
  QCheckBox* cbDefaultTitle_ = nullptr;
  QLineEdit* windowTitleInput_ = nullptr;
  QCheckBox* cbAdjust256_ = nullptr;
  QPushButton* btnOk_ = nullptr;
  QPushButton* btnCancel_ = nullptr;
  // The time of the last release of Return or Enter while shown.
  std::optional<quint64> returnReleasedAt_;
};

}  // namespace qmx
