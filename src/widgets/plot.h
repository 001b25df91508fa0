#pragma once
// TZT_Plot: the sweeping time plot of the graph view. One measurement is one
// pixel column; the write position sweeps from left to right and starts again
// at the left edge of the data area. The owner converts its values to pixel
// offsets from the centre row, tells the plot each axis's scale, unit and
// colour, clears the columns ahead, draws values and markers into the plot's
// off-screen image and calls Flush. OnDrawMeasurement asks the owner to draw
// all its traces again (after a resize or Reset). GUI thread only.
#include <QImage>
#include <QLine>
#include <QPoint>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/utils.h"
#include "sessions/channel_data.h"

namespace qmx {

class TZT_Plot : public QWidget {
  Q_OBJECT

 public:
  static constexpr int32_t kTraces = 26;
  static constexpr int32_t kTop = 8;    // first row of the plot area
  static constexpr int32_t kLeft = 4;   // first column of the data area
  static constexpr int32_t kAxisRows = 30;  // rows below the plot for the time axis
  static constexpr TColor kMarkerColor = 0x800080;

  // One envelope column: bit b of word j is row centre - half screen height
  // + 32 j + b.
  using TPixelColumn = std::vector<uint32_t>;

  explicit TZT_Plot(QWidget* parent = nullptr);
  ~TZT_Plot() override;

  std::function<void()> OnDrawMeasurement;

  int32_t IntervalMs() const { return intervalMs_; }
  void SetIntervalMs(int32_t ms);
  int32_t SegmentWidth() const { return segmentWidth_; }
  void SetSegmentWidth(int32_t n);
  bool TwoAxes() const { return twoAxes_; }
  void SetTwoAxes(bool v);
  void SetAxisScale(int32_t axis, double unitsPerDivision);
  void SetAxisColor(int32_t axis, TColor color);
  void SetAxisUnit(int32_t axis, const std::string& unit);
  void SetAxisExpFormat(int32_t axis, bool value);
  void SetAxisAbsolute(int32_t axis, bool value, double centreValue);
  void SetFormatSettings(const TFormatSettings& fs);
  void SetTimeText(const std::string& text);
  // Half of the largest screen height; measured at creation, settable for tests.
  int32_t HalfScreenHeight() const { return halfScreenHeight_; }
  void SetHalfScreenHeight(int32_t h) { halfScreenHeight_ = h; }

  int32_t GetDataWidth();
  int32_t WrapIndex(int64_t index);
  void ClearColumns(int64_t index, int32_t count);
  // Values are pixel offsets above the centre row; a NaN or infinite value
  // is a gap: nothing is drawn and the trace starts a new line after it.
  void DrawValues(int32_t axis, std::span<const double> values, int64_t index, int32_t trace,
                  TColor color);
  void DrawPixelColumns(int32_t axis, std::span<const TPixelColumn> columns, int64_t index,
                        int32_t count, TColor color);
  void DrawMarker(int64_t index);
  void DrawMessage(int32_t axis, const std::string& text);
  void StartNewLines();
  void Reset();
  void Flush();
  void DrawToImage(QImage& image, int32_t y) const;

  // Geometry and state for owners and tests.
  const QImage& Bitmap() const { return bitmap_; }
  int32_t Bottom() const { return bottom_; }
  int32_t CentreRow() const { return centre_; }
  int32_t DataRight() const { return dataRight_; }
  int32_t PlotRight() const { return plotRight_; }
  int32_t LastY(int32_t axis, int32_t trace) const;
  bool PenUp(int32_t axis, int32_t trace) const;
  struct TAxis {
    TColor AxisColor = 0x000000;
    double UnitsPerDivision = 0;
    int32_t Decimals = 0;
    std::string UnitText;
    std::string PrefixText = " ";
    double PrefixFactor = 1;
    bool ExpFormat = false;
    bool Absolute = false;
    double CentreValue = 0;
    int32_t MaxLabelWidth = 0;
    std::array<int32_t, kTraces> LastY{};
    std::array<bool, kTraces> PenUp{};
  };
  const TAxis& Axis(int32_t axis) const { return axes_[axis == 2 ? 1 : 0]; }
  // Label text of axis k at grid step j (j from -n to n).
  std::string AxisLabel(int32_t axis, int32_t j) const;
  std::string TimeLabel(int32_t i) const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  static bool ValidAxis(int32_t axis) { return axis == 1 || axis == 2; }
  TAxis& AxisRef(int32_t axis) { return axes_[axis == 2 ? 1 : 0]; }
  void CreateBitmap();
  void CalcLayout();
  void DrawBackground();
  void DrawTimeAxis();
  void DrawAxisTitle(int32_t axis);
  void DrawAxisLabels(int32_t axis);
  void Relabel(int32_t axis);
  void GridSteps(int32_t& n, int32_t& divisor) const;
  void DrawVerticalGrid(int32_t fromX, int32_t toX);
  bool Relabels(int32_t axis, int32_t x) const;

  QImage bitmap_;
  std::vector<QLine> lineBuffer_;    // DrawValues' segments, kept to spare allocations
  std::vector<QPoint> pointBuffer_;
  std::array<TAxis, 2> axes_{};
  TFormatSettings format_{};
  std::string timeText_;
  int32_t intervalMs_ = 1;
  int32_t segmentWidth_ = 0;
  bool twoAxes_ = false;
  bool firstDraw_ = true;
  bool inPaint_ = false;
  int32_t bottom_ = 0;
  int32_t centre_ = 0;
  int32_t dataRight_ = 0;
  int32_t plotRight_ = 0;
  int32_t halfScreenHeight_ = 0;
};

}  // namespace qmx
