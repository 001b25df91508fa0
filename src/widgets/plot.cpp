/*
 * Draws a sweeping chart into an off-screen image, which the paint handler copies to the widget. A
 * new size rebuilds the image: layout first, then background, grid and labels, then the
 * OnDrawMeasurement callback, if set, to put the data back. A running index is wrapped to a
 * column, so data beyond the right edge go on at the left, and ClearColumns empties columns for
 * reuse. The calls that draw data change only the image; Flush must follow to show the result.
 * Each axis keeps the last row and pen state of its traces, which joins the lines of successive
 * calls.
 */
#include "widgets/plot.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPolygon>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/string_restrict_warning.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

constexpr TColor kSilver = 0xC0C0C0;

// Falls back to 1200 when no screen reports a height. Half the result fixes which row bit 0 of a
// pixel column stands for, see DrawPixelColumns.
int32_t LargestScreenHeight() {
  int32_t h = 0;
  for (const QScreen* s : QGuiApplication::screens())
    if (s) h = std::max(h, static_cast<int32_t>(s->geometry().height()));
  return h > 0 ? h : 1200;
}

// A dotted line, one pixel on and two off, starting on the first pixel.
void DottedHLine(QPainter& p, int32_t x0, int32_t x1, int32_t y) {
  QPolygon pts;
  for (int32_t x = x0; x <= x1; x += 3) pts << QPoint(x, y);
  p.drawPoints(pts);
}

// The dots count from y0, so calls with the same y0 put them on the same rows.
void DottedVLine(QPainter& p, int32_t x, int32_t y0, int32_t y1) {
  QPolygon pts;
  for (int32_t y = y0; y <= y1; y += 3) pts << QPoint(x, y);
  p.drawPoints(pts);
}

std::string WithSeparator(std::string s, char sep) {
  if (sep != '.') std::replace(s.begin(), s.end(), '.', sep);
  return s;
}

// "#.#E+00": one optional decimal, a signed exponent of at least two digits.
std::string ExpText(double v, char sep) {
  if (v == 0) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1E", v);
  std::string s(buf);
  const auto e = s.find('E');
  // 2000 is printed as "2.0E+03" and shortened to "2E+03"; 1500 stays "1.5E+03".
  if (e != std::string::npos && e >= 2 && s.compare(e - 2, 2, ".0") == 0) s.erase(e - 2, 2);
  return WithSeparator(s, sep);
}

}  // namespace

TZT_Plot::TZT_Plot(QWidget* parent) : QWidget(parent) {
  // Qt no longer erases the widget before painting, so paintEvent must cover its whole area.
  setAttribute(Qt::WA_OpaquePaintEvent);
  resize(320, 250);
  halfScreenHeight_ = LargestScreenHeight() / 2;
  // Row -1 means that the trace has no last value yet.
  for (auto& a : axes_) a.LastY.fill(-1);
  StartNewLines();
  firstDraw_ = true;
}

TZT_Plot::~TZT_Plot() = default;

// Traces count from 1. A wrong axis or trace gives -1, the same answer as a trace without a value.
int32_t TZT_Plot::LastY(int32_t axis, int32_t trace) const {
  if (!ValidAxis(axis) || trace < 1 || trace > kTraces) return -1;
  return Axis(axis).LastY[static_cast<size_t>(trace - 1)];
}

bool TZT_Plot::PenUp(int32_t axis, int32_t trace) const {
  if (!ValidAxis(axis) || trace < 1 || trace > kTraces) return false;
  return Axis(axis).PenUp[static_cast<size_t>(trace - 1)];
}

// ---- Settings -----------------------------------------------------------------------

void TZT_Plot::SetIntervalMs(int32_t ms) {
  // A negative interval becomes 1 ms, but 0 is kept: TimeLabel then shows column numbers instead
  // of seconds.
  if (ms < 0) ms = 1;
  if (ms == intervalMs_) return;
  intervalMs_ = ms;
  if (!bitmap_.isNull()) {
    DrawTimeAxis();
    Flush();
  }
}

// Only the layout is recalculated; the frame and grid already in the image stay as they are until
// Reset draws them again.
void TZT_Plot::SetSegmentWidth(int32_t n) {
  segmentWidth_ = n;
  CalcLayout();
}

void TZT_Plot::SetTwoAxes(bool v) {
  if (v == twoAxes_) return;
  twoAxes_ = v;
  CalcLayout();
  Reset();
}

void TZT_Plot::Relabel(int32_t axis) {
  // Without an image there is nothing to correct: CreateBitmap draws the labels from the current
  // settings.
  if (bitmap_.isNull() || !(axis == 1 || (axis == 2 && twoAxes_))) return;
  DrawAxisLabels(axis);
  Flush();
}

// Chooses the unit prefix and the decimals for u units per 100-pixel division. Both are worked out
// from ExpFormat and CentreValue as they stand at this call. For u = 0.005 the prefix is " m" with
// factor 1e3, so the first division reads 5. The limits lie just below the powers of ten, so that
// a value a rounding error short of 1000 still gets " k".
void TZT_Plot::SetAxisScale(int32_t axis, double u) {
  if (!ValidAxis(axis)) return;
  TAxis& a = AxisRef(axis);
  if (u == a.UnitsPerDivision) return;
  a.UnitsPerDivision = u;
  if (a.ExpFormat) {
    QMX_STRING_RESTRICT_OFF
    a.PrefixText = " ";
    QMX_STRING_RESTRICT_ON
    a.PrefixFactor = 1;
  } else if (u >= 999999.9) {
    a.PrefixText = " M";
    a.PrefixFactor = 1e-6;
  } else if (u >= 999.9) {
    a.PrefixText = " k";
    a.PrefixFactor = 1e-3;
  } else if (u >= 0.999) {
    QMX_STRING_RESTRICT_OFF
    a.PrefixText = " ";
    QMX_STRING_RESTRICT_ON
    a.PrefixFactor = 1;
  } else if (u >= 9.99e-4) {
    a.PrefixText = " m";
    a.PrefixFactor = 1e3;
  } else if (u >= 9.99e-7) {
    a.PrefixText = " \xC2\xB5";
    a.PrefixFactor = 1e6;
  } else if (u >= 9.99e-10) {
    a.PrefixText = " n";
    a.PrefixFactor = 1e9;
  } else {
    a.PrefixText = " p";
    a.PrefixFactor = 1e12;
  }
  // Below 1 the decimals are the characters after "0.": "0.005" has five characters, which gives
  // 3. The negated test sends NaN this way too. From 1 up, the centre value decides.
  if (!(u >= 1))
    a.Decimals = static_cast<int32_t>(FloatToStr(u).size()) - 2;
  else
    a.Decimals = DecimalPlaces(FloatToStr(a.CentreValue));
  Relabel(axis);
}

void TZT_Plot::SetAxisColor(int32_t axis, TColor color) {
  if (!ValidAxis(axis) || AxisRef(axis).AxisColor == color) return;
  AxisRef(axis).AxisColor = color;
  Relabel(axis);
}

void TZT_Plot::SetAxisUnit(int32_t axis, const std::string& unit) {
  if (!ValidAxis(axis) || AxisRef(axis).UnitText == unit) return;
  AxisRef(axis).UnitText = unit;
  Relabel(axis);
}

void TZT_Plot::SetAxisExpFormat(int32_t axis, bool value) {
  if (!ValidAxis(axis) || AxisRef(axis).ExpFormat == value) return;
  AxisRef(axis).ExpFormat = value;
  Relabel(axis);
}

void TZT_Plot::SetAxisAbsolute(int32_t axis, bool value, double centreValue) {
  if (!ValidAxis(axis)) return;
  TAxis& a = AxisRef(axis);
  // Only a repeated absolute setting with the same centre is skipped. Switching to relative leaves
  // CentreValue untouched.
  if (value == a.Absolute && value && centreValue == a.CentreValue) return;
  a.Absolute = value;
  if (value) a.CentreValue = centreValue;
  Relabel(axis);
}

void TZT_Plot::SetFormatSettings(const TFormatSettings& fs) {
  format_ = fs;
  if (bitmap_.isNull()) return;
  DrawTimeAxis();
  DrawAxisLabels(1);
  if (twoAxes_) DrawAxisLabels(2);
  Flush();
}

void TZT_Plot::SetTimeText(const std::string& text) {
  if (text == timeText_) return;
  timeText_ = text;
  if (!bitmap_.isNull()) {
    DrawTimeAxis();
    Flush();
  }
}

// ---- Geometry -----------------------------------------------------------------------

void TZT_Plot::CalcLayout() {
  const int32_t w = width();
  int32_t rest = 0;
  // The data area is cut to whole segments. With width 320 and segments of 30, 312 % 30 leaves 12,
  // so dataRight_ is 304 and plotRight_ is 312. A segment width below 1 cuts nothing.
  if (segmentWidth_ >= 1) rest = std::max(w - 8, 0) % segmentWidth_;
  dataRight_ = w - 4 - rest;
  if (segmentWidth_ <= 20)
    plotRight_ = dataRight_;
  else
    plotRight_ = w - 4 - (rest > 4 ? 4 : 0);
}

int32_t TZT_Plot::GetDataWidth() {
  // 0 stands for a layout that has not been calculated yet.
  if (dataRight_ == 0) CalcLayout();
  return dataRight_ - kLeft;
}

int32_t TZT_Plot::WrapIndex(int64_t index) {
  // A negative index is not wrapped but passed back, limited to the int32_t range; the drawing
  // methods reject it before they come here.
  if (index < 0) return static_cast<int32_t>(std::max<int64_t>(index, INT32_MIN));
  const int32_t w = GetDataWidth();
  if (w <= 0) return 0;
  // With 300 data columns, index 700 lands in column 100 of the third sweep.
  return static_cast<int32_t>(index % w);
}

// Gives the grid lines on each side of the centre and the divisor of the 100-pixel step. With
// centre_ 250 there are two, 100 pixels apart; with centre_ 80 none would fit, so one is drawn at
// half a division, 50 pixels. Grid and labels both use this and must agree.
void TZT_Plot::GridSteps(int32_t& n, int32_t& divisor) const {
  n = centre_ / 100;
  divisor = 1;
  if (n <= 0) {
    n = 1;
    divisor = 2;
  }
}

// Tells whether column x crosses the label band of the axis. Data drawn there overwrite the
// labels, which then have to be drawn again.
bool TZT_Plot::Relabels(int32_t axis, int32_t x) const {
  const TAxis& a = Axis(axis);
  if (axis == 1) return x >= 8 && x <= a.MaxLabelWidth + 8;
  return x <= plotRight_ - 8 && x >= plotRight_ - 8 - a.MaxLabelWidth;
}

// ---- Bitmap -------------------------------------------------------------------------

void TZT_Plot::CreateBitmap() {
  if (width() <= 0 || height() <= 0) {
    // A null image is the sign for "nothing to draw on" that the drawing methods test.
    bitmap_ = QImage();
    return;
  }
  bitmap_ = QImage(width(), height(), QImage::Format_RGB32);
  bottom_ = height() - kAxisRows;
  centre_ = static_cast<int32_t>(std::nearbyint(bottom_ * 0.5));
  // The old rows belong to the former height and centre, so they are dropped. The pen states are
  // kept; DrawValues handles a lowered pen without a last row.
  for (auto& a : axes_) a.LastY.fill(-1);
  CalcLayout();
  Reset();
}

void TZT_Plot::Reset() {
  if (bitmap_.isNull()) return;
  // The background is wiped, so no wider old label is left to erase and the widths can be measured
  // anew.
  for (auto& a : axes_) a.MaxLabelWidth = 0;
  // Makes DrawBackground draw the centre line whatever rows the traces ended on.
  firstDraw_ = true;
  DrawBackground();
  if (OnDrawMeasurement) OnDrawMeasurement();
  Flush();
}

void TZT_Plot::StartNewLines() {
  for (auto& a : axes_)
    for (int32_t t = 0; t < kTraces; ++t) a.PenUp[static_cast<size_t>(t)] = true;
}

void TZT_Plot::Flush() {
  // paintEvent can get here through CreateBitmap and Reset; an update() at that point would
  // schedule another paint for an image that is about to be shown anyway.
  if (!inPaint_) update();
}

void TZT_Plot::DrawToImage(QImage& image, int32_t y) const {
  if (bitmap_.isNull() || image.isNull()) return;
  QPainter p(&image);
  p.drawImage(0, y, bitmap_);
}

void TZT_Plot::DrawVerticalGrid(int32_t fromX, int32_t toX) {
  QPainter p(&bitmap_);
  p.setPen(ToQColor(kSilver));
  for (int32_t i = 1;; ++i) {
    const int32_t x = 100 * i + kLeft;
    if (x >= plotRight_) break;
    // The dots start at kTop + 1 whatever the column range, so a partial redraw meets the same
    // pattern.
    if (x >= fromX && x <= toX) DottedVLine(p, x, kTop + 1, bottom_ - 1);
  }
}

void TZT_Plot::DrawBackground() {
  {
    // This painter must end with the block, because DrawAxisLabels and the other helpers open
    // their own on the same image, and Qt allows one active painter per image.
    QPainter p(&bitmap_);
    p.fillRect(bitmap_.rect(), Qt::white);
    p.setPen(Qt::black);
    p.setBrush(Qt::NoBrush);
    p.drawRect(kLeft, kTop, plotRight_ - kLeft, bottom_ - kTop);
    // Columns right of the last whole segment never hold data and are filled grey.
    if (plotRight_ - 1 >= dataRight_)
      p.fillRect(QRect(QPoint(dataRight_, kTop + 1), QPoint(plotRight_ - 1, bottom_ - 1)),
                 ToQColor(kSilver));
    int32_t n, divisor;
    GridSteps(n, divisor);
    bool skipCentre = false;
    // The centre line is left out when a trace last ended exactly on that row, except on the first
    // draw after Reset.
    if (!firstDraw_)
      for (const auto& a : axes_)
        for (int32_t y : a.LastY)
          if (y == centre_) skipCentre = true;
    p.setPen(ToQColor(kSilver));
    for (int32_t j = -n; j <= n; ++j) {
      if (j == 0 && skipCentre) continue;
      // Positive j goes up the screen, towards smaller y.
      const int32_t y = centre_ - (j * 100) / divisor;
      if (y > kTop && y < bottom_) DottedHLine(p, kLeft, plotRight_, y);
    }
  }
  DrawAxisLabels(1);
  if (twoAxes_) DrawAxisLabels(2);
  DrawVerticalGrid(0, plotRight_);
  firstDraw_ = false;
  DrawTimeAxis();
  Flush();
}

std::string TZT_Plot::TimeLabel(int32_t i) const {
  if (intervalMs_ == 0) return std::to_string(100 * i);
  // One label stands for 100 columns: at 5 ms the first is 0.5 s, shown with its fraction. From 10
  // ms on, the time is rounded to whole seconds, so 2000 ms at 20 ms per column reads "2s".
  const double t = intervalMs_ * 100.0 * i / 1000.0;
  if (intervalMs_ < 10) return FloatToStr(t, format_) + "s";
  return std::to_string(static_cast<int64_t>(std::nearbyint(t))) + "s";
}

void TZT_Plot::DrawTimeAxis() {
  if (bitmap_.isNull()) return;
  {
    QPainter p(&bitmap_);
    p.setFont(font());
    p.fillRect(QRect(QPoint(0, bottom_ + 1), QPoint(bitmap_.width() - 1, bitmap_.height() - 1)),
               Qt::white);
    p.setPen(Qt::black);
    const QFontMetrics fm(font());
    for (int32_t i = 0; 100 * i + kLeft < plotRight_; ++i) {
      const QString label = ToQ(TimeLabel(i));
      // The first label starts at the left edge, since centring it would push half of it outside
      // the plot; the others are centred on their grid line.
      const int32_t x = i == 0 ? kLeft : 100 * i + kLeft - fm.horizontalAdvance(label) / 2;
      p.drawText(QPoint(x, bottom_ + 6 + fm.ascent()), label);
    }
    if (!timeText_.empty())
      p.drawText(QPoint(4, bottom_ + 18 + fm.ascent()), ToQ("QMB time: " + timeText_));
  }
  // The lower titles straddle the bottom frame line, so the white fill above has cut off their
  // lower part.
  DrawAxisTitle(1);
  if (twoAxes_) DrawAxisTitle(2);
}

void TZT_Plot::DrawAxisTitle(int32_t axis) {
  const TAxis& a = Axis(axis);
  // Absolute labels are not scaled by PrefixFactor, so their title must not carry the prefix.
  const QString title = ToQ(a.Absolute ? a.UnitText : a.PrefixText + a.UnitText);
  QPainter p(&bitmap_);
  p.setFont(font());
  const QFontMetrics fm(font());
  const int32_t w = fm.horizontalAdvance(title);
  const int32_t h = fm.height();
  const int32_t x = axis == 1 ? 12 : plotRight_ - 8 - w;
  for (int32_t y : {kTop - h / 2, bottom_ - h / 2}) {
    const QRect r(x, y, w, h);
    p.fillRect(r, ToQColor(a.AxisColor));
    p.setPen(ToQColor(ContrastFontColor(a.AxisColor)));
    p.drawText(QPoint(x, y + fm.ascent()), title);
  }
}

std::string TZT_Plot::AxisLabel(int32_t axis, int32_t j) const {
  const TAxis& a = Axis(axis);
  if (j == 0 && !a.Absolute) return "0";
  int32_t n, divisor;
  GridSteps(n, divisor);
  double v = (j * a.UnitsPerDivision) / divisor;
  if (a.Absolute) v += a.CentreValue;
  // The choice of exponent form below looks at the value before the prefix is applied.
  const double raw = v;
  if (!a.Absolute) v *= a.PrefixFactor;
  if (!std::isfinite(v)) return FloatToStr(v, format_);
  const char sep = format_.DecimalSeparator;
  // Besides ExpFormat, values too small or too large for the prefixes switch to exponent form.
  if (a.ExpFormat || std::fabs(raw) <= 9e-13 || std::fabs(raw) >= 1000000001.0)
    return ExpText(v, sep);
  char buf[400];
  // Decimals comes from a text length and can be negative for a one-character text, hence the
  // clamp.
  if (a.Absolute)
    std::snprintf(buf, sizeof buf, " %.*f", std::clamp(a.Decimals, 0, 17), v);
  else
    std::snprintf(buf, sizeof buf, " %.0f", v);
  return WithSeparator(buf, sep);
}

void TZT_Plot::DrawAxisLabels(int32_t axis) {
  if (bitmap_.isNull() || !ValidAxis(axis)) return;
  TAxis& a = AxisRef(axis);
  {
    QPainter p(&bitmap_);
    p.setFont(font());
    const QFontMetrics fm(font());
    const int32_t x = axis == 1 ? 8 : plotRight_ - 8;
    const int32_t h = static_cast<int32_t>(std::nearbyint(fm.height() * 0.5));
    int32_t n, divisor;
    GridSteps(n, divisor);
    for (int32_t j = -n; j <= n; ++j) {
      const int32_t y = centre_ - (j * 100) / divisor - h;
      const QString label = ToQ(AxisLabel(axis, j));
      const int32_t w = fm.horizontalAdvance(label);
      // The width only grows until Reset. It is both the area to erase and the band that tells the
      // data methods when labels need redrawing.
      a.MaxLabelWidth = std::max(a.MaxLabelWidth, w);
      // Remove what a wider earlier label left on this side of the axis.
      const int32_t left = axis == 1 ? x : x - a.MaxLabelWidth;
      p.fillRect(QRect(left, y, a.MaxLabelWidth, fm.height()), Qt::white);
      p.setPen(Qt::black);
      p.drawText(QPoint(axis == 1 ? x : x - w, y + fm.ascent()), label);
    }
  }
  DrawAxisTitle(axis);
}

// ---- Drawing ------------------------------------------------------------------------

void TZT_Plot::ClearColumns(int64_t index, int32_t count) {
  if (bitmap_.isNull()) return;
  const int32_t width = GetDataWidth();
  if (width <= 0 || count <= 0 || index < 0) return;
  // More than one full sweep would clear columns twice; with this limit the range wraps once at
  // most, and two parts are enough.
  count = std::min(count, width);
  const int32_t x = WrapIndex(index) + kLeft;
  struct TPart {
    int32_t x0, x1;  // inclusive
  };
  TPart parts[2];
  int32_t nParts = 0;
  // With 300 data columns, index 290 and count 20 give columns 290 to 299 and 0 to 9, counted from
  // kLeft.
  if (x + count > dataRight_) {
    parts[nParts++] = {x, dataRight_ - 1};
    parts[nParts++] = {kLeft, kLeft + (x + count - dataRight_) - 1};
  } else {
    parts[nParts++] = {x, x + count - 1};
  }
  bool relabel1 = false, relabel2 = false;
  {
    QPainter p(&bitmap_);
    for (int32_t i = 0; i < nParts; ++i) {
      const TPart& part = parts[i];
      if (part.x1 < part.x0) continue;
      p.fillRect(QRect(QPoint(part.x0, kTop + 1), QPoint(part.x1, bottom_ - 1)), Qt::white);
      // The left frame line lies in the first data column and was erased with it.
      if (part.x0 == kLeft) {
        p.setPen(Qt::black);
        p.drawLine(kLeft, kTop, kLeft, bottom_);
      }
      const TAxis& a1 = Axis(1);
      if (part.x0 <= a1.MaxLabelWidth + 8 && part.x1 >= 8) relabel1 = true;
      const TAxis& a2 = Axis(2);
      if (part.x1 >= plotRight_ - 8 - a2.MaxLabelWidth && part.x0 <= plotRight_ - 8)
        relabel2 = true;
    }
  }
  // DrawVerticalGrid opens its own painter, so it has to wait until the block above is closed.
  for (int32_t i = 0; i < nParts; ++i) DrawVerticalGrid(parts[i].x0, parts[i].x1);
  // The horizontal grid comes back in the cleared columns too, in the phase
  // of the background's dots; otherwise it fades away after the first sweep.
  {
    QPainter p(&bitmap_);
    p.setPen(ToQColor(kSilver));
    int32_t n, divisor;
    GridSteps(n, divisor);
    for (int32_t i = 0; i < nParts; ++i) {
      // Moves the start to the next multiple of 3 from kLeft: a part starting at offset 10 gets
      // its first dot at 12.
      const int32_t x0 = parts[i].x0 + (3 - (parts[i].x0 - kLeft) % 3) % 3;
      for (int32_t j = -n; j <= n; ++j) {
        const int32_t y = centre_ - (j * 100) / divisor;
        if (y > kTop && y < bottom_ && x0 <= parts[i].x1) DottedHLine(p, x0, parts[i].x1, y);
      }
    }
  }
  // Labels come last so that they lie over the restored grid.
  if (relabel1) DrawAxisLabels(1);
  if (relabel2 && twoAxes_) DrawAxisLabels(2);
}

// Draws one value per column from index on. Values are pixel offsets from the centre row, positive
// upwards: with centre_ 110, 30.4 lands on row 80. The span starts at index, unlike the one of
// DrawPixelColumns.
void TZT_Plot::DrawValues(int32_t axis, std::span<const double> values, int64_t index,
                          int32_t trace, TColor color) {
  if (!ValidAxis(axis) || bitmap_.isNull() || trace < 1 || trace > kTraces) return;
  if (GetDataWidth() <= 0 || index < 0) return;
  TAxis& a = AxisRef(axis);
  const auto t = static_cast<size_t>(trace - 1);
  int32_t x = WrapIndex(index) + kLeft;
  bool relabel1 = false, relabel2 = false;
  {
    // Segments and points of one trace (one colour) are collected first.
    std::vector<QLine>& lines = lineBuffer_;
    std::vector<QPoint>& points = pointBuffer_;
    // The buffers are members so that their memory is reused from call to call.
    lines.clear();
    points.clear();
    for (double v : values) {
      relabel1 = relabel1 || Relabels(1, x);
      relabel2 = relabel2 || Relabels(2, x);
      if (!std::isfinite(v)) {
        // A gap: the next value starts a new line.
        a.PenUp[t] = true;
      } else {
        int32_t y;
        // Values outside the plot are held just inside the frame, each trace on its own row, so
        // that clipped traces do not cover each other. Testing the double first also keeps huge
        // values out of the integer conversion.
        if (v >= centre_ - kTop)
          y = kTop + trace;
        else if (v < centre_ - bottom_)
          y = bottom_ - trace;
        else
          y = centre_ - static_cast<int32_t>(std::nearbyint(v));
        if (a.PenUp[t]) {
          a.PenUp[t] = false;
          points.emplace_back(x, y);
        } else {
          // The pen can be down without a last row after CreateBitmap; the line then starts from
          // the centre.
          if (a.LastY[t] == -1) a.LastY[t] = centre_;
          // At the left edge the pen only moves: no line back across the plot.
          if (x == kLeft)
            points.emplace_back(x, y);
          else
            lines.emplace_back(x - 1, a.LastY[t], x, y);
        }
        // Kept beyond this call, so the next block of values continues the line.
        a.LastY[t] = y;
      }
      if (++x >= dataRight_) x = kLeft;
    }
    if (!lines.empty() || !points.empty()) {
      // Every segment joins two neighbouring columns: written straight into
      // the image, the first half of a step in the left column and the rest
      // in the right one (a painter call per segment costs far more).
      const QRgb rgb = ToQColor(color).rgb();
      // The image is Format_RGB32, so a pixel can be written as one QRgb. Raw writes are not
      // clipped, which is why put checks the bounds.
      uchar* bits = bitmap_.bits();
      const qsizetype stride = bitmap_.bytesPerLine();
      const int32_t w = bitmap_.width(), h = bitmap_.height();
      auto put = [&](int32_t px, int32_t py) {
        if (px >= 0 && px < w && py >= 0 && py < h) reinterpret_cast<QRgb*>(bits + py * stride)[px] = rgb;
      };
      auto run = [&](int32_t px, int32_t fromY, int32_t toY) {
        if (fromY > toY) std::swap(fromY, toY);
        for (int32_t py = fromY; py <= toY; ++py) put(px, py);
      };
      for (const QLine& l : lines) {
        const int32_t y0 = l.y1(), y1 = l.y2();
        // From row 10 to row 15, mid is 12: the left column gets rows 10 to 12 and the right one
        // 13 to 15. On a level step, both get the same row.
        const int32_t mid = y0 + (y1 - y0) / 2;
        run(l.x1(), y0, mid);
        run(l.x2(), mid == y1 ? y1 : mid + (y1 > y0 ? 1 : -1), y1);
      }
      for (const QPoint& pt : points) put(pt.x(), pt.y());
    }
  }
  if (relabel1) DrawAxisLabels(1);
  if (relabel2 && twoAxes_) DrawAxisLabels(2);
}

// Draws columns stored as bits, 32 rows to a word with bit 0 on top. The span is addressed by the
// running index itself, so it must begin at index 0; drawing stops where it ends.
void TZT_Plot::DrawPixelColumns(int32_t axis, std::span<const TPixelColumn> columns, int64_t index,
                                int32_t count, TColor color) {
  if (!ValidAxis(axis) || bitmap_.isNull() || index < 0 || GetDataWidth() <= 0) return;
  int32_t x = WrapIndex(index) + kLeft;
  // Bit 0 of word 0 lies half a screen height above the centre, which may be far above the visible
  // plot.
  const int32_t firstRow = centre_ - halfScreenHeight_;
  bool relabel1 = false, relabel2 = false;
  {
    QPainter p(&bitmap_);
    p.setPen(QPen(ToQColor(color), 1, Qt::SolidLine, Qt::SquareCap));
    for (int32_t c = 0; c < count; ++c) {
      const auto at = static_cast<uint64_t>(index) + static_cast<uint64_t>(c);
      if (at >= columns.size()) break;
      relabel1 = relabel1 || Relabels(1, x);
      relabel2 = relabel2 || Relabels(2, x);
      const TPixelColumn& col = columns[at];
      int32_t runStart = -1, runEnd = -1;
      // Neighbouring full words are gathered into one vertical line, cut off at the last row above
      // the bottom frame.
      auto flushRun = [&] {
        if (runStart >= 0) p.drawLine(x, runStart, x, std::min(runEnd, bottom_ - 1));
        runStart = -1;
      };
      for (size_t j = 0; j < col.size(); ++j) {
        const int64_t row0 = firstRow + 32 * static_cast<int64_t>(j);
        if (row0 >= bottom_) break;
        const uint32_t word = col[j];
        if (word == 0 || row0 + 31 < kTop) {
          flushRun();
          continue;
        }
        // A full word that begins above kTop is left to the bit loop, which tests each row.
        if (word == 0xFFFFFFFFu && row0 >= kTop) {
          if (runStart < 0) runStart = static_cast<int32_t>(row0);
          runEnd = static_cast<int32_t>(row0 + 31);
          continue;
        }
        flushRun();
        for (int32_t b = 0; b < 32; ++b) {
          // With row0 96, a word of 5 sets rows 96 and 98.
          if (!((word >> b) & 1u)) continue;
          const int64_t row = row0 + b;
          if (row >= kTop && row < bottom_) p.drawPoint(x, static_cast<int32_t>(row));
        }
      }
      flushRun();
      if (++x >= dataRight_) x = kLeft;
    }
  }
  if (relabel1) DrawAxisLabels(1);
  if (relabel2 && twoAxes_) DrawAxisLabels(2);
}

// The marker becomes part of the image and stays until its column is cleared or the background is
// drawn again.
void TZT_Plot::DrawMarker(int64_t index) {
  if (bitmap_.isNull() || GetDataWidth() <= 0 || index < 0) return;
  const int32_t x = WrapIndex(index) + kLeft;
  QPainter p(&bitmap_);
  p.setPen(ToQColor(kMarkerColor));
  p.drawLine(x, kTop + 1, x, bottom_ - 1);
}

void TZT_Plot::DrawMessage(int32_t axis, const std::string& text) {
  // A message may come before the first paint, so the image is made here if needed; at zero size
  // it stays null.
  if (bitmap_.isNull()) CreateBitmap();
  if (bitmap_.isNull()) return;
  QPainter p(&bitmap_);
  p.setFont(font());
  const QFontMetrics fm(font());
  const QString s = ToQ(text);
  const int32_t w = fm.horizontalAdvance(s);
  const int32_t x = axis == 1 ? 18 : dataRight_ - 10 - w;
  const int32_t y = centre_ - fm.height() / 2;
  p.fillRect(QRect(x, y, w, fm.height()), Qt::white);
  p.setPen(ToQColor(clRed));
  p.drawText(QPoint(x, y + fm.ascent()), s);
}

// ---- Events -------------------------------------------------------------------------

void TZT_Plot::paintEvent(QPaintEvent*) {
  Guarded("TZT_Plot.Paint", [&] {
    inPaint_ = true;
    // Clears the flag even when the body throws. Guarded swallows the exception, and a flag left
    // set would keep Flush from ever updating again.
    struct TLeave {
      bool& flag;
      ~TLeave() { flag = false; }
    } leave{inPaint_};
    // Runs before the widget's painter is opened, as it redraws everything, the owner's data
    // included.
    if (bitmap_.isNull() || bitmap_.size() != size()) CreateBitmap();
    QPainter p(this);
    if (bitmap_.isNull())
      p.fillRect(rect(), Qt::white);
    else
      p.drawImage(0, 0, bitmap_);
  });
}

void TZT_Plot::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  Guarded("TZT_Plot.CreateBitmap", [&] { CreateBitmap(); });
}

}  // namespace qmx
