#pragma once
// The centre dialogs of the graph view. TFormGraphCenterZT edits the centre
// value of every channel and linear combination of a counter graph in a grid;
// TFormGraphCenterSensor edits the centre value and a shift in divisions of a
// sensor graph. Each is created once and reused: the caller loads it, runs it
// modally and, after "Ok", reads the values back. Nothing changes on Cancel.
#include <QDialog>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utils.h"
#include "sessions/channel_data.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QTableWidget;
class QWidget;

namespace qmx {

class TSessionItem;

// Number format of the centre grid, as the graph view passes it.
enum TGraphCenterDataKind : int32_t {
  gcdPlain = 0,     // fixed, 11 decimals (phases in ps, absolute frequencies)
  gcdRelative = 1,  // exponent notation, 8 significant digits
  gcdHmv = 2,       // fixed, 2 decimals (interval differences in ns)
};

// What the graph view hands the counter centre dialog and gets back.
// Values[i] is the centre of channel i + 1; LinCombValues[k] that of linear
// combination k + 1. A combination row is shown only when its entry exists
// and is not 0 (NaN counts as shown); after "Ok" a combination that was not
// shown reads 0.
struct TGraphCenterValues {
  std::string Caption;           // window caption (the graph's centre title)
  TColor Color = clBtnFace;      // colour strip: the session's colour
  TZT_ChannelData Channels;      // cell colours of the channel rows
  TZT_ChannelData LinCombs;      // cell colours of the combination rows
  std::vector<double> Values;
  std::vector<double> LinCombValues;
  int32_t DataKind = gcdPlain;
};

// The centre cell text of value v for a data kind, with the number format's
// decimal separator (no trailing blank).
std::string GraphCenterText(double v, int32_t dataKind, const TFormatSettings& fs);
// The number in a typed centre text: blanks, thousands separators and a final
// "HZ" or "NS" are ignored. Throws EConvertError for a text that is no number.
double ParseGraphCenterText(std::string_view text, const TFormatSettings& fs);

class TFormGraphCenterZT : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 24;
  static constexpr int kValueWidth = 220;

  explicit TFormGraphCenterZT(QWidget* parent = nullptr);

  // Loads everything in the calling order of the graph view.
  void Load(const TGraphCenterValues& values);
  // The values after "Ok" (caption, colours and kind as loaded).
  TGraphCenterValues Result() const;

  void SetFormat(const TFormatSettings& fs) { fs_ = fs; }
  void SetSource(TColor color, const TZT_ChannelData& channels, const TZT_ChannelData& linCombs);
  void SetSource(const TSessionItem* session, const TZT_ChannelData& channels, const TZT_ChannelData& linCombs);
  void SetCenterValues(const std::vector<double>& values, const std::vector<double>& linCombValues, int32_t dataKind);
  double GetCenterValue(int32_t n) const;         // 1..ValueCount, else 0
  double GetLinCombCenterValue(int32_t k) const;  // 1, 2 when shown, else 0
  int32_t ValueCount() const { return valueCount_; }
  int32_t LinCombCount() const { return linCombCount_; }

  // "Clear": every value cell becomes "0".
  void ClearBtnClick();
  // "Ok": parses every cell; on a text that is no number shows the error and
  // keeps the dialog open. True when all cells were numbers.
  bool OkBtnClick();

  // Controls for the caller and tests.
  QTableWidget* Grid() const { return grid_; }
  QWidget* ColorPanel() const { return colorPanel_; }
  QPushButton* OkButton() const { return btnOk_; }
  QPushButton* ClearButton() const { return btnClear_; }
  // Channel (1..24) or combination (25, 26) of a grid row (0-based); 0 outside.
  int32_t RowChannel(int32_t row) const;
  TColor RowColor(int32_t row) const;

 private:
  void AdjustHeight();

  TFormatSettings fs_;
  std::vector<double> values_;
  int32_t valueCount_ = 0;
  std::vector<double> linCombValues_{0.0, 0.0};
  bool linCombShown_[2] = {false, false};
  int32_t linCombCount_ = 0;
  int32_t dataKind_ = gcdPlain;
  TColor color_ = clBtnFace;
  TZT_ChannelData channels_;
  TZT_ChannelData linCombs_;

  QWidget* colorPanel_ = nullptr;
  QTableWidget* grid_ = nullptr;
  QWidget* bottomPanel_ = nullptr;
  QPushButton* btnClear_ = nullptr;
  QPushButton* btnOk_ = nullptr;
  QPushButton* btnCancel_ = nullptr;
};

// What the graph view hands the sensor centre dialog and gets back.
struct TSensorCenter {
  std::string Caption;       // text of the label above the edit (the view's centre title)
  TColor Color = clBtnFace;  // colour strip: the session's colour
  double Value = 0.0;        // value drawn on the centre row before the shift
  int32_t Offset = 0;        // shift in divisions, -4..4
};

class TFormGraphCenterSensor : public QDialog {
  Q_OBJECT
 public:
  explicit TFormGraphCenterSensor(QWidget* parent = nullptr);

  void Load(const TSensorCenter& center);
  // Value (GetCenterValue) and offset after "Ok".
  TSensorCenter Result();

  void SetFormat(const TFormatSettings& fs) { fs_ = fs; }
  void SetColor(TColor color);
  void SetChildCaption(const std::string& caption);
  void SetCenterValue(double value);
  // The edit's number; a text that is no number is replaced by the value last
  // set, which is returned.
  double GetCenterValue();
  int32_t GetOffset() const;
  void SetOffset(int32_t n);  // 0 outside -4..4

  QLineEdit* EditCenterValue() const { return edit_; }
  QSlider* TrackBarOffset() const { return trackBar_; }
  QWidget* ColorPanel() const { return colorPanel_; }
  QLabel* LabelChildCaption() const { return labelChildCaption_; }
  QPushButton* OkButton() const { return btnOk_; }

  // Ok: a centre value that cannot be read is refused and the dialog stays open.
  void accept() override;

 private:
  TFormatSettings fs_;
  double centerValue_ = 0.0;
  QWidget* colorPanel_ = nullptr;
  QLabel* labelChildCaption_ = nullptr;
  QLineEdit* edit_ = nullptr;
  QSlider* trackBar_ = nullptr;
  QPushButton* btnOk_ = nullptr;
  QPushButton* btnCancel_ = nullptr;
};

}  // namespace qmx
