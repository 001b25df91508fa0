#pragma once
// TTextChild: the live value table of one counter session. One row per
// enabled channel and per shown linear combination, one column per chosen
// value kind; numbers of a column are aligned on their decimal separator,
// clock alarms are marked red, missing values are dashed, and the font is
// fitted to the window width.
#include <array>

#include "views/table_child.h"

namespace qmx {

class TQMB_DataManagement;

class TTextChild : public TTableChild {
  Q_OBJECT
 public:
  static constexpr int32_t kKinds = 6;

  TTextChild(int32_t index, TChildNotifyCallback callback);
  ~TTextChild() override;

  void OnFormCreate() override;
  static TTextColumnEnabled GetDefaultColumns();
  TTextColumnEnabled GetColumns() const override;
  void SetColumns(const TTextColumnEnabled& columns) override;
  void SetChannelEnabled(int32_t channel, bool value) override;
  void SetVirtualChannels(bool value) override;
  void DataReset() override;
  void UpdateDisplay() override;
  void UpdateCaption() override;
  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  void SaveSettings(TAppSettings& settings, const std::string& prefix) override;
  virtual int32_t GetCellColor(int32_t channel) const;

  int32_t ColumnOfKind(int32_t k) const;  // k 1..6

 protected:
  void FormClose(bool& hideOnly) override;
  void FormResize() override;
  void HeaderClick(int32_t col) override;
  void LabelClick(int32_t channel) override;

 private:
  void SetColumnCount();
  void FillCells(int32_t channels);
  void SetChannelCount(int32_t n) override;
  TSessionItem* TakeSession(TSessionItem* session, bool replaced) override;
  void TakeSessionLooks(const TSessionItem& shown) override;
  int32_t SessionChannelCount() const override;
  std::string NoConnectionText() const override { return " no connection"; }
  std::vector<TFitColumn> FitColumns() const override;
  bool KindMissingInColumn(int32_t col) const;
  void DrawHeader(QPainter& p, int col, const QRect& r) override;
  void DrawLabel(QPainter& p, int row, const QRect& r) override;
  void DrawValue(QPainter& p, int col, int row, const QRect& r) override;
  bool IsLinCombShown(int32_t i) const;
  std::string KindCaption(int32_t k) const;

  TQMB_DataManagement* qmb_ = nullptr;
  std::array<bool, kKinds> columnEnabled_{};
  std::array<int32_t, kKinds> columnIndex_{};
  std::array<int32_t, kKinds> columnWidth_{};
  std::array<int32_t, kKinds> decimals_{};
  std::array<int32_t, kKinds> integerWidth_{};
  // The kinds the store delivered when the titles were made (" (-)" marks).
  std::array<bool, kKinds> delivered_{};
  bool columnsChanged_ = true;
};

}  // namespace qmx
