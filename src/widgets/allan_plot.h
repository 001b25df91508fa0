#pragma once
// TZT_AllanPlot: Allan deviations sigma(tau) of several channels on log-log
// axes. Tau runs over six decades of the measuring interval (19 points 1, 2,
// 5, 10, ... 1,000,000 intervals); sigma over the decades PowerMin..PowerMax,
// chosen with hysteresis in automatic mode or given by hand. The owner feeds
// the ranges and curves on every refresh; values are decimal logarithms.
// GUI thread only.
#include <QImage>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/value_types.h"

namespace qmx {

enum TScaleType : int32_t { stAuto = 0, stManual = 1 };

inline constexpr int32_t kAllanTauPoints = 19;
inline constexpr int32_t kPowerUnsetMin = 2147483647;
inline constexpr int32_t kPowerUnsetMax = -2147483647 - 1;

// Multiples of the interval at the tau points: 1, 2, 5, 10, ... 1,000,000.
int64_t AllanTauMultiple(int32_t i);
// Label of a tau of t milliseconds ("5 ms", "17 min", "8 months" ...).
std::string AllanTauText(double ms);
// Label of the decade 10^power ("1E-12", "1E+0", "1E+3").
std::string DecadeText(int32_t power);

// A vertical range in decades; unset: PowerMin kPowerUnsetMin, PowerMax
// kPowerUnsetMax, 0 decades.
struct TDecadeRange {
  int32_t Decades = 0;
  int32_t PixelPerDecade = 0;
  int32_t PowerMin = kPowerUnsetMin;
  int32_t PowerMax = kPowerUnsetMax;
  bool IsSet() const { return PowerMin != kPowerUnsetMin && PowerMax != kPowerUnsetMax; }
  bool SamePowers(const TDecadeRange& o) const { return PowerMin == o.PowerMin && PowerMax == o.PowerMax; }
};

// Decades between the powers: 0 when either is unset or bottom is not
// strictly below top; at most kMaxDecades.
int32_t DecadeCount(int32_t powerMin, int32_t powerMax);
inline constexpr int32_t kMaxDecades = 60;

// The automatic-range rule: whether the scale in use must take the gathered
// range (the data leave it, or it is wider than them by more than one decade).
bool AutoRangeMustChange(const TDecadeRange& scale, const TDecadeRange& gathered);

class TZT_AllanPlot : public QWidget {
  Q_OBJECT
 public:
  explicit TZT_AllanPlot(QWidget* parent = nullptr);

  TScaleType ScaleType() const { return scaleType_; }
  void SetScale(TScaleType type);
  int32_t IntervalMs() const { return intervalMs_; }
  void SetIntervalMs(int32_t ms);
  // Bottom and top decade of the manual scale; applied only when bottom < top.
  void SetManualScale(int32_t minPower, int32_t maxPower);
  bool HasManualScale() const { return manual_.IsSet(); }
  int32_t ManualMinPower() const { return manual_.PowerMin; }
  int32_t ManualMaxPower() const { return manual_.PowerMax; }
  const TDecadeRange& ManualRange() const { return manual_; }

  // One refresh: gather the ranges of the shown channels, then draw.
  void BeginMinMax();
  void SetMinMax(const TScaleMinMax& range);
  void EndMinMax();
  void BeginDraw();
  // values: log10 of sigma per tau point; NaN or infinite entries are gaps.
  void DrawMeasurement(std::span<const double> values, int32_t colour);
  void DrawPersist(const std::vector<TAllanPersistEntry>& entries, int32_t colour);
  void EndDraw();
  void DrawErrorText(const std::string& text);
  void ResetDraw();

  // Fired when the picture was rebuilt (first paint, resize): the owner draws again.
  std::function<void()> OnDrawMeasurement;

  // ---- Read-only state for the owner and for tests -----------------------------
  const QImage& Bitmap() const { return bitmap_; }
  const TDecadeRange& Scale() const { return scale_; }
  int32_t LastTau() const { return lastTau_; }
  int32_t Top() const { return top_; }
  int32_t Bottom() const { return bottom_; }
  int32_t Left() const { return left_; }
  int32_t Right() const { return right_; }
  int32_t XPixel(int32_t i) const { return xPixel_[static_cast<size_t>(i)]; }
  const std::vector<int32_t>& YPixels() const { return yPixel_; }
  const std::string& TauLabel(int32_t i) const { return tauText_[static_cast<size_t>(i)]; }
  const std::string& ErrorText() const { return errorText_; }
  // Row of a value in decades; none for NaN or infinity. Far values are
  // limited to a band around the plot (they are off the plot either way).
  std::optional<int32_t> RowOf(double v) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void DoPlotResize();
  void Rebuild();
  void CalculateXPixel();
  void CalculateYPixel();
  void Axes();
  void PaintErrorText();
  void PaintCurve(const std::vector<std::optional<int32_t>>& rows, size_t count, int32_t colour, bool dashed,
                  bool circles);

  TScaleType scaleType_ = stAuto;
  int32_t intervalMs_ = 0;
  std::array<int32_t, kAllanTauPoints> xPixel_{};
  std::array<std::string, kAllanTauPoints> tauText_;
  TDecadeRange scale_;
  TDecadeRange auto_;
  TDecadeRange manual_;
  bool gatheredPair_ = false;  // a channel gave a value pair since BeginMinMax
  bool gatheredAny_ = false;
  std::vector<int32_t> yPixel_;
  int32_t lastTau_ = -1;
  int32_t top_ = 40, bottom_ = 0, left_ = 60, right_ = 60;
  std::string errorText_;
  QImage bitmap_;
};

}  // namespace qmx
