#pragma once
// TRawChild: the newest raw-data text of every enabled channel of a counter
// session, one value column, rows labelled with the channel numbers.
// TTextSensorChild: the newest value and unit of every enabled channel of a
// sensor session, read through the sensor seam (TSensorTableData).
#include <array>

#include "views/table_child.h"

namespace qmx {

class TQMB_DataManagement;

// The one-column tables share rows, drawing and fitting.
class TOneColumnChild : public TTableChild {
  Q_OBJECT
 public:
  TOneColumnChild(int32_t index, TChildNotifyCallback callback);
  TTextColumnEnabled GetColumns() const override { return {true}; }
  void SetColumns(const TTextColumnEnabled& /*columns*/) override {}
  // The channel selector below the table is shown ("-" in the corner) or hidden ("+").
  bool ChannelsShown() const { return channelsShown_; }

 protected:
  void CornerClick() override;
  std::vector<TFitColumn> FitColumns() const override;
  bool HeaderAtDataSize() const override { return UnitTemplate().empty(); }
  void DrawValue(QPainter& p, int col, int row, const QRect& r) override;
  void FormResize() override { RefitAfterResize(); }
  std::string RowLabel(int32_t channel) const override;
  // The fitted texts: the digits template and the column titles.
  virtual std::string FitTitle() const = 0;
  virtual std::string UnitTemplate() const { return {}; }

  int32_t columnWidth_ = 0;
  bool channelsShown_ = false;
  bool centreUnits_ = false;
};

class TRawChild : public TOneColumnChild {
  Q_OBJECT
 public:
  TRawChild(int32_t index, TChildNotifyCallback callback);
  void OnFormCreate() override;
  void UpdateDisplay() override;
  TSessionItem* TakeSession(TSessionItem* session, bool replaced) override;
  int32_t SessionChannelCount() const override;

 protected:
  std::string FitTitle() const override;

 private:
  TQMB_DataManagement* qmb_ = nullptr;
};

class TTextSensorChild : public TOneColumnChild {
  Q_OBJECT
 public:
  TTextSensorChild(int32_t index, TChildNotifyCallback callback);
  void OnFormCreate() override;
  void UpdateDisplay() override;
  TSessionItem* TakeSession(TSessionItem* session, bool replaced) override;
  int32_t SessionChannelCount() const override;
  void SettingsChanged(int32_t changes) override;
  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  // The decimal separator of the window number format.
  char DecimalSeparator = '.';

 protected:
  std::string FitTitle() const override { return "Value Unit"; }
  std::string UnitTemplate() const override { return "Unit"; }
  void RowBuilt(int32_t channel, int32_t row) override;
  void FormClose(bool& hideOnly) override;

 private:
  std::shared_ptr<TSensorTableData> sensor_;
  int32_t decimals_ = 0;
  int32_t integerWidth_ = 0;
};

}  // namespace qmx
