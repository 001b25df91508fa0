#pragma once
// TFormTextViewSelection: the modal dialog that asks for a new table window
// (source, data kind and type) or changes an open one (columns, channels,
// linear combinations, title). Created once and reused; the caller prepares
// it, runs it and reads the result.
#include <QDialog>
#include <QPoint>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sessions/channel_data.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QWidget;

namespace qmx {

class TSessionItem;
class TZT_Channels;
class TZT_LinCombs;
class TQMB_DataManagement;
class THMV_DataManagement;

using TTextColumnEnabled = std::vector<bool>;

// What the dialog needs of a session beyond the session base; the counter
// session implements it. The default answers from the session's data store.
class TTextSelectionSeam {
 public:
  virtual ~TTextSelectionSeam() = default;
  virtual TQMB_DataManagement* QmbStore(const TSessionItem& s) const;
  virtual THMV_DataManagement* HmvStore(const TSessionItem& s) const;
  // The counter delivers QMB / HMV data.
  virtual bool HasQmbPart(const TSessionItem& s) const;
  virtual bool HasHmvPart(const TSessionItem& s) const;
  virtual std::optional<TZT_ChannelData> HmvChannelData(const TSessionItem& s, bool isVirtual) const;
  virtual std::optional<TZT_ChannelData> LinCombData(const TSessionItem& s) const;
  virtual int32_t HmvVirtualChannelCount(const TSessionItem& s) const;
};
TTextSelectionSeam& TextSelectionSeam();
void SetTextSelectionSeam(TTextSelectionSeam* seam);

// "<v> ms" below one second, else whole seconds, v = interval x factor in 64 bits.
std::string TauBoxCaption(int32_t intervalMs, int64_t factor);

class TFormTextViewSelection : public QDialog {
  Q_OBJECT
 public:
  static constexpr int32_t kTaus = 19;
  explicit TFormTextViewSelection(QWidget* parent = nullptr);

  void SetNewWindow(bool newWindow);
  void FillSourceCombo(const std::vector<TSessionItem*>& sessions);
  void SetSource(TSessionItem* session);
  void SetChannels(const TZT_ChannelData& data);
  void SetLinCombs(const TZT_ChannelData& data);
  void SetMaxChannels(int32_t n);
  void SetColumns(const TTextColumnEnabled& columns);
  TTextColumnEnabled GetColumns() const;
  std::string GetWindowTitle() const;
  void SetWindowTitle(const std::string& title);
  void SetHideLinCombs(bool hidden);
  void SetChildCaption(const std::string& caption);

  bool IsQMBStandard() const;
  bool IsQMBVirtual() const;
  bool IsQMBRaw() const;
  bool IsQMBAdev() const;
  bool IsQMBAdevVirtual() const;
  bool IsHMVStandard() const;
  bool IsHMVVirtual() const;
  bool IsSensorSource() const;
  void SetQMBStandard();
  void SetQMBVirtual();
  void SetQMBRaw();
  void SetQMBAdev();
  void SetQMBAdevVirtual();
  void SetHMVStandard();
  void SetHMVVirtual();
  void HideQMBType();

  // Results read after "Ok".
  TSessionItem* Session() const { return session_; }
  bool ChannelEnabled(int32_t channel) const;     // the QMB/raw/sensor grid, 1..24
  bool HmvChannelEnabled(int32_t channel) const;  // 1..24
  bool LinCombEnabled(int32_t i) const;           // 1..2
  bool OkEnabled() const;
  int32_t ShownChannelCount() const;  // channels of the grid in use
  int32_t GridChannelCount() const;   // channel count of the grid in use

  // Controls for tests.
  QComboBox* ComboSource() const { return comboSource_; }
  QRadioButton* SourceRadio(bool hmv) const { return hmv ? rbSourceHMV_ : rbSourceQMB_; }
  QRadioButton* QmbTypeRadio(int32_t i) const { return qmbType_[static_cast<size_t>(i)]; }  // 0 std .. 4 vADEV
  QCheckBox* QmbBox(int32_t i) const { return qmbBox_[static_cast<size_t>(i)]; }
  QCheckBox* HmvBox(int32_t i) const { return hmvBox_[static_cast<size_t>(i)]; }
  QCheckBox* TauBox(int32_t i) const { return tauBox_[static_cast<size_t>(i)]; }
  TZT_Channels& ZtChannels() const { return *ztChannels_; }
  TZT_Channels& HmvChannels() const { return *hmvChannels_; }
  TZT_LinCombs& LinCombs() const { return *linCombs_; }
  // Centre of the cell that shows a channel; (-1, -1) when none does.
  static QPoint ChannelCellCentre(const TZT_Channels& grid, int32_t channel);
  QPushButton* OkButton() const { return btnOk_; }
  void ClickAllChannels(bool on);
  void ClickAllTaus(bool on);
  QGroupBox* ColumnsQMB() const { return gbColumnsQMB_; }
  QGroupBox* ColumnsHMV() const { return gbColumnsHMV_; }
  QGroupBox* ColumnsADEV() const { return gbColumnsADEV_; }

 private:
  void QmbHmvClick();
  void QmbTypeClick();
  void HmvTypeClick();
  bool eventFilter(QObject* watched, QEvent* event) override;
  void LoadGrid(TZT_Channels& grid, const TZT_ChannelData& data);
  void SetGridCount(TZT_Channels& grid, int32_t n);
  void EvaluateAnyColumn();
  void UpdateOk();
  bool QmbMode() const;
  bool HmvMode() const;
  void UpdatePhaseBoxes();

  bool newWindow_ = true;
  bool updating_ = false;
  bool linCombsHidden_ = false;
  bool anyColumn_ = false;
  // The HMV type of the open table being changed (its preset).
  bool presetHmvVirtual_ = false;
  TSessionItem* session_ = nullptr;
  TSessionItem* counterSession_ = nullptr;
  TZT_ChannelData channelData_;

  QWidget* colorPanel_ = nullptr;
  QLabel* labelChildCaption_ = nullptr;
  QGroupBox* gbSource_ = nullptr;
  QComboBox* comboSource_ = nullptr;
  QWidget* sourcePanel_ = nullptr;
  QRadioButton* rbSourceQMB_ = nullptr;
  QRadioButton* rbSourceHMV_ = nullptr;
  QGroupBox* gbQMBType_ = nullptr;
  std::array<QRadioButton*, 5> qmbType_{};
  QGroupBox* gbHMVType_ = nullptr;
  QRadioButton* rbHMVstandard_ = nullptr;
  QRadioButton* rbHMVvirtual_ = nullptr;
  QGroupBox* gbColumnsQMB_ = nullptr;
  std::array<QCheckBox*, 6> qmbBox_{};
  QGroupBox* gbColumnsHMV_ = nullptr;
  // Time interval and interval difference; the HMV table's averages are not offered.
  std::array<QCheckBox*, 2> hmvBox_{};
  QGroupBox* gbColumnsADEV_ = nullptr;
  std::array<QCheckBox*, kTaus> tauBox_{};
  QGroupBox* gbChannel_ = nullptr;
  TZT_Channels* ztChannels_ = nullptr;
  TZT_Channels* hmvChannels_ = nullptr;
  TZT_LinCombs* linCombs_ = nullptr;
  QCheckBox* cbDefaultTitle_ = nullptr;
  QLineEdit* windowTitleInput_ = nullptr;
  QPushButton* btnOk_ = nullptr;
  QPushButton* btnCancel_ = nullptr;
};

}  // namespace qmx
