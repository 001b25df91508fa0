#pragma once
// TGraphicChild: the time-series graph view. It draws the values of one
// session, or of two sessions lined up in time, as sweeping traces on a
// TZT_Plot: one plot column per entry of session 1; session 2's entries are
// matched to those columns by the two intervals (TGraphAlignment). Each side
// has a graphic mode, per-channel scales with centre values, channel grids,
// and optional persist envelopes. GUI thread only; the stores are read
// through their own locked readers.
#include <QImage>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "views/graph_logic.h"
#include "views/graph_ports.h"
#include "views/mdi_child.h"
#include "views/session_seam.h"

class QLabel;
class QPushButton;
class QRadioButton;
class QFrame;

namespace qmx {

class TZT_Plot;
class TZT_Channels;
class TZT_LinCombs;
class TDataManagement;
class TQMB_DataManagement;
class THMV_DataManagement;
class TQMX_SensorDM;
class TQMX_BaseSensorDevice;
class TScreenInfo;

// One side of the graph (1: the main session, left axis; 2: the second
// session, right axis).
struct TGraphSide {
  int32_t Mode = gmPhase;
  int32_t ScaleSource = 0;  // 0 nothing yet, 1 device defaults, 2 settings
  double AxisUnitsPerDiv = 0;
  int32_t RangeChannels = 0;
  std::array<TGraphScale, kGraphScales + 1> Scales{};  // [1..26]
  int32_t Selected = 1;
  int64_t LastTimeStamp = -1;
  int32_t TimeCountOffset = 0;
  bool DataAvailable = false;
  TSessionItem* Session = nullptr;
  bool IsCounter = false;
  bool IsSensor = false;
  TQMB_DataManagement* QmbData = nullptr;
  THMV_DataManagement* HmvData = nullptr;
  TQMX_SensorDM* SensorData = nullptr;
  TDataManagement* DataManagement = nullptr;
  TDataManagement* Source = nullptr;
  std::array<int32_t, 3> DataX{-1, -1, -1};  // next ring index per data class; -1 not started
  std::array<int32_t, 3> PlotX{0, 0, 0};     // next plot column per data class
  std::array<std::unique_ptr<TPersistEnvelope>, kGraphScales + 1> Persist{};
};

class TGraphicChild : public TMDIChild {
  Q_OBJECT
 public:
  TGraphicChild(int32_t index, TChildNotifyCallback callback);
  ~TGraphicChild() override;

  void OnFormCreate() override;

  // ---- Modes and scales ----------------------------------------------------------------
  int32_t GetGraphicMode() const { return sides_[0].Mode; }
  int32_t GetGraphicModeRight() const { return sides_[1].Mode; }
  int32_t GraphicMode(int32_t base) const override { return base == 2 ? sides_[1].Mode : sides_[0].Mode; }
  virtual void SetGraphicMode(int32_t mode);
  virtual void SetGraphicModeRight(int32_t mode);
  bool AdjustWidth256() const;
  void SetAdjustWidth256(bool value);
  void SetIntervalMs(int32_t ms) override;
  int32_t IntervalMs() const { return intervalMs_; }
  std::string GetCenterTitle() const;
  std::string GetModeTitle(int32_t base) const;
  void DoRange(int32_t step, int32_t decade);
  void SetUnitsPerDiv(int32_t side, double u);
  void UpdateAxes();
  int32_t ActiveHScale() const { return ActiveDataClass(sides_[0].Mode, hscale_); }
  int32_t HScale() const { return hscale_; }
  void HorizontalScaleClick(int32_t dataClass);
  int32_t SideChannelCount(int32_t side) const;
  int32_t ActiveBase() const { return activeBase_; }
  const TGraphSide& Side(int32_t side) const { return sides_[side == 2 ? 1 : 0]; }
  TGraphScale& Scale(int32_t side, int32_t n);
  void ReadDeviceDefaults(int32_t side);
  void ReadDeviceUnitName(int32_t side);
  std::vector<double> ReadChannelValues(int32_t side, int32_t channel, int32_t start, int32_t column,
                                        int32_t count) const;
  std::string GetNoDataText(int32_t side, int32_t channel) const;

  // ---- Refresh and drawing --------------------------------------------------------------
  void UpdateDisplay() override;
  void RedrawGraph();
  void ClearGraph() override;
  void DataReset() override;
  void PhaseDiffResetted() override;
  void ChannelCount() override;
  void ChannelCount2nd() override;
  void CheckPersistBuffer(int32_t side);
  void ClearPersist(int32_t side, int32_t channel);
  int32_t AnzX() const { return anzX_; }
  bool FirstPage() const { return firstPage_; }
  const TGraphAlignment& Alignment() const { return align_; }
  const std::string& NoDataText() const { return noDataText_; }

  // ---- Window protocol ------------------------------------------------------------------
  void SetSecondSession(TSessionItem* session, int32_t sessionIndex, bool isCopy) override;
  void UpdateSession(int32_t base) override;
  void UpdateCaption() override;
  bool ShowsHmvData(int32_t base) const override;
  void SetInactiveChild() override;
  void SettingsChanged(int32_t changes) override;
  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  void SaveSettings(TAppSettings& settings, const std::string& prefix) override;
  void ShowCenterDialog();
  void CenterCounterChannels(int32_t side, bool direct);
  void CenterSensorChannels();
  void SetSensorCenter(int32_t offsetDiv, double value);
  void ShowPersistSelection();
  // The snapshot picture (title, plot, legend).
  QImage SnapshotImage() const;
  // Asks for a file name and hands the save to a worker; false when
  // cancelled. A failed save is shown when the worker answers.
  bool SaveImage();
  // The image saves of all graph views: one at a time.
  static TFileWorkKind& ImageSaves();
  // Saves at once (a file call: not on the window thread).
  bool SaveImageTo(const std::string& fileName) const;
  const std::string& ImageFilePrefix() const { return imageFilePrefix_; }
  // Asks for the snapshot file (suggested name, folder); empty: cancelled. Tests replace it.
  std::function<std::string(const std::string& name, const std::string& folder)> ChooseImageFile;
  // The screen the restored bounds are kept on.
  void SetScreens(std::shared_ptr<TScreenInfo> screens) { screens_ = std::move(screens); }

  // ---- Components -----------------------------------------------------------------------
  TZT_Plot& Grafik() const { return *plot_; }
  TZT_Channels& LeftChannels() const { return *leftChannels_; }
  TZT_Channels& RightChannels() const { return *rightChannels_; }
  TZT_LinCombs& LeftLinCo() const { return *leftLinCo_; }
  TZT_LinCombs& RightLinCo() const { return *rightLinCo_; }
  TZT_Channels& ChannelGrid(int32_t side) const { return side == 2 ? *rightChannels_ : *leftChannels_; }
  TZT_LinCombs& LinCombGrid(int32_t side) const;
  QPushButton* Button(const std::string& caption) const;
  QWidget& RightPanel() const { return *rightPanel_; }
  QWidget& ColorPanel2() const { return *colorPanel2_; }
  TColor Label1Color() const { return label1Color_; }
  TColor Label2Color() const { return label2Color_; }

  // Grid events (public for the main window's dialogs and tests).
  void ChannelEnabled(TZT_Channels& grid, int32_t channel, bool enabled);
  void ChannelSelected(TZT_Channels& grid, int32_t channel);
  void LinCoChannelEnabled(TZT_Channels& grid, int32_t channel, bool enabled);
  void ChannelsPersistEnabled(TZT_Channels& grid, int32_t channel, bool enabled);
  void ChannelsDimChanged(TZT_Channels& grid);

 protected:
  void FormActivate() override;
  void FormDeactivate() override;
  void FormClose(bool& hideOnly) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TGraphSide& S(int32_t side) { return sides_[side == 2 ? 1 : 0]; }
  const TGraphSide& S(int32_t side) const { return sides_[side == 2 ? 1 : 0]; }
  void BuildForm();
  void AssignSideBase(int32_t side);
  void CheckSideData(int32_t side);
  void SetSource(int32_t side);
  void SetDefaultScales(int32_t side, bool sensor, bool clearUnits);
  void ApplyModeToSide(int32_t side, int32_t mode, bool right);
  void ApplyLinCombsAndUnits(int32_t side, int32_t mode);
  bool BaseHasStore(int32_t side) const;
  bool SideIsQmb(int32_t side) const;
  int32_t SideInterval(int32_t side) const;
  void SetCommonStartPosition();
  void DrawChannels(int32_t side, int32_t start, int32_t column, int32_t count, int32_t count1,
                    const std::vector<int32_t>* zoom);
  void DrawPersistBuffers(int32_t side, int32_t column, int32_t count);
  void WritePersist(int32_t side, int32_t channel, const std::vector<double>& values, int32_t x);
  void ClearPersistIntern(int32_t side, int32_t channel);
  bool LinCombShown(int32_t side, int32_t comb) const;
  void MarkGrid(TZT_Channels& grid, int32_t value);
  void UpdateLabels(int32_t side, TZT_Channels& grid);
  void SetLabelColors(TColor c1, TColor c2);
  void FormResize();
  void DrawMeasurement();
  void SaveImageClick();
  int32_t EnabledVisibleChannels(int32_t side) const;
  std::shared_ptr<TQMX_BaseSensorDevice> SideDevice(int32_t side) const;
  bool LogOn() const;
  void Dbg(const std::string& text, int32_t category = 3) const;
  void DbgError(const std::string& text) const;

  TZT_Plot* plot_ = nullptr;
  TZT_Channels* leftChannels_ = nullptr;
  TZT_Channels* rightChannels_ = nullptr;
  TZT_LinCombs* leftLinCo_ = nullptr;
  TZT_LinCombs* rightLinCo_ = nullptr;
  QWidget* colorPanel_ = nullptr;
  QWidget* colorPanel2_ = nullptr;
  QWidget* leftPanel_ = nullptr;
  QWidget* rightPanel_ = nullptr;
  QWidget* label1_ = nullptr;
  QWidget* label2_ = nullptr;
  QWidget* horzRangePanel_ = nullptr;
  QRadioButton* radio1_ = nullptr;
  QRadioButton* radioShort_ = nullptr;
  QRadioButton* radioLong_ = nullptr;
  std::vector<QPushButton*> buttons_;

  std::array<TGraphSide, 2> sides_{};
  int32_t activeBase_ = 1;
  int32_t anzX_ = 0;
  bool firstPage_ = true;
  TGraphAlignment align_;
  bool checkSerialNumbers_ = false;
  bool sameTimestampsNeeded_ = false;
  bool sameTimeCountNeeded_ = false;
  int32_t mitte_ = 0;
  bool inChannelEvent_ = false;
  int32_t intervalMs_ = 0;
  int32_t hscale_ = 0;
  std::string noDataText_;
  std::string imageFilePrefix_;
  int32_t secondSessionIndex_ = -1;
  TColor label1Color_ = 0;
  TColor label2Color_ = 0;
  std::shared_ptr<TScreenInfo> screens_;
};

}  // namespace qmx
