#pragma once
// TFormNomFreq: in mode 0 the nominal frequency of each channel of a counter
// source, in mode 1 its HMV calibration value; each row also shows the value
// measured now, which a click on the arrow cell takes over. Ok reads every
// row first and keeps the old values when any row is refused.
#include <QDialog>
#include <array>
#include <functional>
#include <string>

#include "base/qhr_settings.h"

class QCheckBox;
class QFrame;
class QTableWidget;

namespace qmx {

class TZTSessionItem;

// What the dialog shows of a source (LoadFromSession fills it from a
// counter session).
struct TNomFreqSource {
  std::string CaptionPrefix;  // "[A]" or "[A: name]"
  int32_t Colour = 0xFFFFFF;
  int32_t ChannelCount = 0;  // 0: all 24
  TChannelValues Value{};       // mode 0: the nominal frequencies
  TChannelValues Calculated{};  // frequency average (mode 0), current offset (mode 1)
  std::array<int32_t, kQHRChannelCount> Colours{};
  std::array<bool, kQHRChannelCount> HighResolution{};  // mode 0: such rows are locked
  bool RefChannel = true;         // mode 1: channel 1 is the reference
  bool WriteDevice = false;       // mode 1: the firmware takes calibration values
  bool UseDeviceCalib = false;    // mode 1: "Enable Calibration"
  bool DeviceCalibReceived = false;
  TChannelValues DeviceCalibration{};
  // Mode 1: false for a value the session refuses (it may fold the value).
  std::function<bool(double&)> CheckCalibration;
};

class TFormNomFreq : public QDialog {
  Q_OBJECT
 public:
  explicit TFormNomFreq(QWidget* parent = nullptr);

  // Display number format of the cells (default: the application's).
  void SetFormat(const TFormatSettings& fs) { fs_ = fs; }
  void SetMode(int32_t mode);
  int32_t Mode() const { return mode_; }
  void LoadFromSession(TZTSessionItem& session);
  void LoadSource(TNomFreqSource source);

  // Channel 1..24 after Ok, else 0.
  double GetChannelValue(int32_t channel) const;
  bool WriteDevice() const { return source_.WriteDevice; }
  // Mode 1: the state of "Enable Calibration" after Ok.
  bool UseDeviceCalib() const;
  bool Editable() const { return editable_; }
  QCheckBox* UseDeviceCalibBox() const { return cbUseDeviceCalib_; }

  std::string FormatValue(double value) const;
  // "----" is 0; false for a text that is no number.
  bool ReadValue(const std::string& text, double& value) const;

  // The Ok button's check (false after an error box).
  bool Validate();
  // A click on a row's arrow cell (row from 1); the title row copies all.
  void TakeCurrent(int32_t row);
  bool CanEditRow(int32_t row) const;
  std::string CellText(int32_t row, int column) const;
  QTableWidget* Grid() const { return grid_; }
  QWidget* ColorPanel() const { return colorPanel_; }

  void accept() override;

 private:
  void UseDeviceCalibClick();
  void ShowRows();
  void CellChanged(int row, int column);
  void AdjustHeight();

  QWidget* colorPanel_;
  QFrame* calibPanel_;
  QCheckBox* cbUseDeviceCalib_;
  QTableWidget* grid_;
  TFormatSettings fs_;
  TNomFreqSource source_;
  TChannelValues values_{};
  int32_t mode_ = 0;
  int32_t channelCount_ = 24;
  bool editable_ = false;
  bool loading_ = false;
};

}  // namespace qmx
