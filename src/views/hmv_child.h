#pragma once
// THmvChild: the live table of the time-interval (HMV) data of a counter,
// read from the session that carries the HMV part (the copy partner of a
// counter that delivers both kinds). Plain value texts; the font is fitted
// to the width and limited by what the window height allows.
#include <array>

#include "views/table_child.h"

namespace qmx {

class THMV_DataManagement;

class THmvChild : public TTableChild {
  Q_OBJECT
 public:
  static constexpr int32_t kKinds = 4;

  THmvChild(int32_t index, TChildNotifyCallback callback);
  ~THmvChild() override;

  void OnFormCreate() override;
  static TTextColumnEnabled GetDefaultColumns();
  TTextColumnEnabled GetColumns() const override;
  void SetColumns(const TTextColumnEnabled& columns) override;
  void SetVirtualChannels(bool value) override;
  bool ShowsHmvData(int32_t base) const override { return base == 1; }
  void ChannelCount() override;
  void UpdateDisplay() override;
  void UpdateCaption() override;
  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  void SaveSettings(TAppSettings& settings, const std::string& prefix) override;
  virtual int32_t GetCellColor(int32_t channel) const;

  TSessionItem* HmvSession() const { return hmvSession_; }
  THMV_DataManagement* HmvData() const { return hmv_; }
  int32_t ColumnOfKind(int32_t k) const;
  int32_t MaxFontSize() const { return maxFontSize_; }

 protected:
  void FormClose(bool& hideOnly) override;
  void HeaderClick(int32_t col) override;
  void FormResize() override;

 private:
  void ResolveSession();
  // The single row of a table without channels: "no data" or "no connection".
  void ShowNoData();
  void SetColumnCount();
  void SetChannelCount(int32_t n) override;
  TSessionItem* TakeSession(TSessionItem* session, bool replaced) override;
  void TakeSessionLooks(const TSessionItem& shown) override;
  void CalculateMaxFontSize();
  std::vector<TFitColumn> FitColumns() const override;
  int32_t FontCap() const override { return maxFontSize_ < 0 ? kMaxFontSize : maxFontSize_; }
  int32_t ValueBackground(int32_t row) const override;
  std::string KindCaption(int32_t k) const;

  THMV_DataManagement* hmv_ = nullptr;
  TSessionItem* hmvSession_ = nullptr;
  std::array<bool, kKinds> columnEnabled_{};
  std::array<int32_t, kKinds> columnIndex_{};
  std::array<int32_t, kKinds> columnWidth_{};
  // The kinds the store delivered when the titles were made (" (-)" marks);
  // the refresh makes them again when the store tells otherwise.
  std::array<bool, kKinds> delivered_{};
  bool columnsChanged_ = true;
  // The "Columns" text read and the kinds it gave: saved back unchanged
  // while the kinds are still those.
  std::string storedColumns_;
  std::array<bool, kKinds> storedEnabled_{};
  int32_t maxFontSize_ = -1;
  bool allChannelsOff_ = false;
};

}  // namespace qmx
