#pragma once
// TTextAllanChild: the Allan deviations of one counter session as a table,
// one row per shown channel, one column per chosen tau (1-2-5 steps from one
// to one million measuring intervals).
#include <array>

#include "views/table_child.h"

namespace qmx {

class TQMB_DataManagement;

inline constexpr std::array<int64_t, 19> AllanTauFactors = {1,    2,    5,     10,    20,    50,     100,
                                                            200,  500,  1000,  2000,  5000,  10000,  20000,
                                                            50000, 100000, 200000, 500000, 1000000};

// "<ms> ms" below one second, else whole seconds; computed in 64 bits.
std::string AllanTauCaption(int64_t factor, int32_t intervalMs);
// x in exponent notation with 4 significant digits and 2 or more exponent digits; "0" for 0.
std::string AllanValueText(double x, char decimalSeparator);

class TTextAllanChild : public TTableChild {
  Q_OBJECT
 public:
  static constexpr int32_t kTaus = 19;

  TTextAllanChild(int32_t index, TChildNotifyCallback callback);
  ~TTextAllanChild() override;

  void OnFormCreate() override;
  static TTextColumnEnabled GetDefaultColumns();
  TTextColumnEnabled GetColumns() const override;
  void SetColumns(const TTextColumnEnabled& columns) override;
  void SetIntervalMs(int32_t ms) override;
  void SetAllanPhase(bool /*value*/) {}
  void UpdateDisplay() override;
  void UpdateCaption() override;
  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  void SaveSettings(TAppSettings& settings, const std::string& prefix) override;
  virtual int32_t GetCellColor(int32_t channel) const;
  virtual std::string GetTauCaption(int32_t i) const;
  virtual int32_t GetTauCount(int32_t lastTau) const { return lastTau + 1; }

  int32_t TauColumn(int32_t i) const;  // i 1..19
  int32_t LastTau() const { return lastTau_; }
  // The decimal separator of the window number format.
  char DecimalSeparator = '.';

 protected:
  void FormClose(bool& hideOnly) override;
  void HeaderClick(int32_t col) override;
  void FormResize() override { RefitAfterResize(); }

 private:
  void SetColumnCount();
  void SetChannelCount(int32_t n) override;
  TSessionItem* TakeSession(TSessionItem* session, bool replaced) override;
  int32_t SessionChannelCount() const override;
  std::vector<TFitColumn> FitColumns() const override;
  bool HeaderAtDataSize() const override { return true; }
  void DrawLabel(QPainter& p, int row, const QRect& r) override;
  void DrawValue(QPainter& p, int col, int row, const QRect& r) override;

  TQMB_DataManagement* allan_ = nullptr;
  std::array<bool, kTaus> columns_{};
  std::array<int32_t, kTaus> tauColumn_{};
  std::array<int32_t, kTaus> textLength_{};
  int32_t intervalMs_ = 0;
  int32_t lastTau_ = -1;
  bool headersChanged_ = true;
};

}  // namespace qmx
