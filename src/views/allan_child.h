#pragma once
// TAllanChild: the Allan deviation sigma(tau) of the channels of one counter
// session on log-log axes. A vertical channel grid switches channels and
// their min/max envelopes; the scale is automatic or given in decades by
// hand; "Restart" starts the session's Allan sums again. All numbers come
// from the session's counter store; the view computes nothing itself.
// GUI thread only.
#include <cstdint>
#include <string>

#include "views/mdi_child.h"

class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace qmx {

class TQMB_DataManagement;
class TZT_AllanPlot;
class TZT_Channels;

class TAllanChild : public TMDIChild {
  Q_OBJECT
 public:
  static constexpr int32_t kColorStrip = 8;
  static constexpr int32_t kBottomHeight = 49;
  static constexpr int32_t kLeftWidth = 36;
  static constexpr int32_t kScaleGroupWidth = 307;
  static constexpr int32_t kPersistGroupWidth = 176;

  // The session is bound (SetMainSession) between construction and OnFormCreate.
  TAllanChild(int32_t index, TChildNotifyCallback callback);
  ~TAllanChild() override;

  void OnFormCreate() override;
  void UpdateDisplay() override;
  void UpdateSession(int32_t base) override;
  void UpdateCaption() override;
  void SetIntervalMs(int32_t ms) override;
  // A flag of the graphic view selection; it changes nothing here.
  void SetAllanPhase(bool /*value*/) {}
  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  void SaveSettings(TAppSettings& settings, const std::string& prefix) override;

  TZT_AllanPlot& Plot() const { return *plot_; }
  TZT_Channels& ChannelGrid() const { return *channels_; }
  QWidget* ColorPanel() const { return colorPanel_; }
  QWidget* BottomPanel() const { return bottomPanel_; }
  QGroupBox* ScaleGroup() const { return gbScale_; }
  QRadioButton* AutoButton() const { return rbAuto_; }
  QRadioButton* ManualButton() const { return rbManual_; }
  QSpinBox* MaxUpDown() const { return maxUpDown_; }
  QSpinBox* MinUpDown() const { return minUpDown_; }
  QPushButton* PersistButton() const { return btnPersist_; }
  QPushButton* ClearPersistButton() const { return btnClearPersist_; }
  QPushButton* RestartButton() const { return btnRestart_; }
  bool PersistOn() const { return persistOn_; }
  const std::string& TauCountString() const { return tauCountString_; }
  // Number of complete drawings so far (tests).
  int32_t DrawCount() const { return drawCount_; }
  TQMB_DataManagement* AllanData() const { return allan_; }

  // The three buttons.
  void ButtonClick(QPushButton* button);
  // "Auto" or "Manual" was chosen.
  void ScaleClick();
  // An up-down asks to move to value; false when refused (its position stays).
  bool UpDownChanging(QSpinBox* upDown, int32_t value);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void DrawChannels(int32_t n);
  void Arrange();
  void ShowNoConnection();
  void TakeSessionChannels();
  bool IsHmvOnly() const;

  TQMB_DataManagement* allan_ = nullptr;  // not owned: the session's counter store
  std::string tauCountString_;
  bool persistOn_ = false;
  bool upDownUpdating_ = false;
  int32_t scaleGroupWidth_ = kScaleGroupWidth;
  int32_t drawCount_ = 0;
  // The up-down positions last accepted (a refused change returns to them).
  int32_t maxPosition_ = -10;
  int32_t minPosition_ = -10;

  QWidget* colorPanel_ = nullptr;
  QWidget* bottomPanel_ = nullptr;
  QWidget* leftPanel_ = nullptr;
  TZT_Channels* channels_ = nullptr;
  TZT_AllanPlot* plot_ = nullptr;
  QGroupBox* gbScale_ = nullptr;
  QRadioButton* rbAuto_ = nullptr;
  QRadioButton* rbManual_ = nullptr;
  QSpinBox* maxUpDown_ = nullptr;
  QSpinBox* minUpDown_ = nullptr;
  QLabel* label1_ = nullptr;
  QLabel* label2_ = nullptr;
  QGroupBox* gbPersist_ = nullptr;
  QPushButton* btnPersist_ = nullptr;
  QPushButton* btnClearPersist_ = nullptr;
  QPushButton* btnRestart_ = nullptr;
};

}  // namespace qmx
