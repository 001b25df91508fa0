/*
 * Paints curves over a log-log grid into an off-screen image and copies that image to the widget.
 * A refresh runs in a fixed order: ranges are gathered and settled into the vertical scale,
 * BeginDraw wipes the image and redraws the axes, the curves go on top, and EndDraw asks for a
 * repaint. Axes and curves share the same pixel geometry, which is recomputed when the image size
 * or the scale changes. If a paint or resize finds an image of the wrong size, it is rebuilt and
 * the owner is called back to draw its curves again.
 */
#include "widgets/allan_plot.h"

#include <fmt/format.h>

#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

// Steps within a decade, shared by the tau points and the horizontal lines, so both have three
// entries per decade.
constexpr int32_t kMultiples[3] = {1, 2, 5};
// Rows far off the plot are limited to this band; they are not drawn anyway.
constexpr double kRowBand = 100000.0;

// Anything below 1 counts as 0, so 0.9 min stays in seconds; above that it rounds to nearest,
// 16.67 becoming 17.
int64_t Count(double x) { return x < 1.0 ? 0 : static_cast<int64_t>(std::nearbyint(x)); }

QFont SizedFont(const QFont& base, int points, bool bold) {
  QFont f(base);
  f.setPointSize(points);
  f.setBold(bold);
  return f;
}

// Width 0 makes a cosmetic pen, one pixel wide whatever the painter's transform.
QPen SolidPen(int32_t colour) {
  QPen p(ToQColor(colour));
  p.setWidth(0);
  return p;
}

QPen StyledPen(int32_t colour, Qt::PenStyle style) {
  QPen p(ToQColor(colour));
  p.setWidth(0);
  p.setStyle(style);
  return p;
}

}  // namespace

// Index 7 gives decade 100 (7 / 3 = 2) times 2 (7 % 3 = 1), so 200; index 18 gives 1,000,000. An
// index out of range gives 0.
int64_t AllanTauMultiple(int32_t i) {
  if (i < 0 || i >= kAllanTauPoints) return 0;
  int64_t decade = 1;
  for (int32_t d = 0; d < i / 3; ++d) decade *= 10;
  return decade * kMultiples[i % 3];
}

// The largest unit with a nonzero count wins, and the remainder is lost in rounding: 1000 s is
// 16.67 min and reads "17 min", 200,000 s is 2.31 days and reads "2 days". A month is taken as 30
// days and a year as 365.
std::string AllanTauText(double ms) {
  const double s = ms / 1000.0;
  const double mins = s / 60.0;
  const double h = mins / 60.0;
  const double days = h / 24.0;
  const double months = days / 30.0;
  const double years = days / 365.0;
  const int64_t y = Count(years), mo = Count(months), d = Count(days), hh = Count(h), mi = Count(mins),
                ss = Count(s);
  if (y >= 2) return fmt::format("{} years", y);
  if (y == 1) return "1 year";
  if (mo >= 2) return fmt::format("{} months", mo);
  if (mo == 1) return "1 month";
  if (d >= 2) return fmt::format("{} days", d);
  if (d == 1) return "1 day";
  if (hh > 0) return fmt::format("{} h", hh);
  if (mi > 0) return fmt::format("{} min", mi);
  if (ss > 0) return fmt::format("{} s", ss);
  return fmt::format("{} ms", static_cast<int64_t>(std::nearbyint(ms)));
}

// Widened to 64 bits first because the absolute value of the smallest int32_t does not fit in 32
// bits.
std::string DecadeText(int32_t power) { return fmt::format("1E{}{}", power < 0 ? '-' : '+', std::abs(int64_t{power})); }

int32_t DecadeCount(int32_t powerMin, int32_t powerMax) {
  if (powerMin == kPowerUnsetMin || powerMax == kPowerUnsetMax) return 0;
  // Subtracted in 64 bits, since two far apart powers could overflow 32.
  const int64_t d = int64_t{powerMax} - int64_t{powerMin};
  if (d <= 0) return 0;
  return static_cast<int32_t>(std::min<int64_t>(d, kMaxDecades));
}

// With a scale of -12..-9, gathered data of -11..-10 leave one spare decade at each end and the
// scale stays; -10..-9 leaves two at the bottom and -13..-9 falls outside, so both force a change.
// An unset gathered range never does.
bool AutoRangeMustChange(const TDecadeRange& scale, const TDecadeRange& gathered) {
  if (!gathered.IsSet() || gathered.SamePowers(scale)) return false;
  if (!scale.IsSet()) return true;
  const int64_t aMin = gathered.PowerMin, aMax = gathered.PowerMax;
  const int64_t sMin = scale.PowerMin, sMax = scale.PowerMax;
  return aMin < sMin || aMin - sMin > 1 || sMax < aMax || sMax - aMax > 1;
}

TZT_AllanPlot::TZT_AllanPlot(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Zero differs from the value set next, so SetIntervalMs does not return early and the tau
  // labels get filled.
  intervalMs_ = 0;
  SetIntervalMs(1000);
  ResetDraw();
  scaleType_ = stAuto;
}

void TZT_AllanPlot::SetIntervalMs(int32_t ms) {
  if (ms <= 0 || ms == intervalMs_) return;
  intervalMs_ = ms;
  for (int32_t i = 0; i < kAllanTauPoints; ++i)
    tauText_[static_cast<size_t>(i)] = AllanTauText(static_cast<double>(ms) * static_cast<double>(AllanTauMultiple(i)));
  update();
}

void TZT_AllanPlot::SetScale(TScaleType type) {
  if (type == scaleType_) return;
  scaleType_ = type;
  // Switching to automatic takes the last gathered range as it is, without the hysteresis. Only
  // the scale changes here; the image shows it after the next drawing.
  scale_ = type == stAuto ? auto_ : manual_;
  CalculateYPixel();
}

void TZT_AllanPlot::SetManualScale(int32_t minPower, int32_t maxPower) {
  manual_.PowerMin = minPower;
  manual_.PowerMax = maxPower;
  manual_.Decades = DecadeCount(minPower, maxPower);
  manual_.PixelPerDecade = manual_.Decades > 0 ? std::max(0, bottom_ - top_) / manual_.Decades : 0;
  if (scaleType_ == stManual) {
    scale_ = manual_;
    CalculateYPixel();
  }
}

// The unset powers are the extreme integers, so the first real pair replaces them in the min and
// max of SetMinMax.
void TZT_AllanPlot::BeginMinMax() {
  auto_ = TDecadeRange{};
  gatheredPair_ = false;
  gatheredAny_ = false;
}

void TZT_AllanPlot::SetMinMax(const TScaleMinMax& range) {
  // Set before the early return below, so EndMinMax can tell channels without a pair from no
  // channels at all.
  gatheredAny_ = true;
  // Each call overwrites the last tau index, so the latest one counts. The limits keep it a valid
  // index into the tau points, or -1 for nothing to draw.
  lastTau_ = std::clamp(range.LastTaus, -1, kAllanTauPoints - 1);
  // A channel without a value pair (no deviation yet, or all of them 0) adds
  // nothing; only when no channel has one is the scale dropped (EndMinMax).
  if (range.Min == kPowerUnsetMin || range.Max == kPowerUnsetMax) return;
  gatheredPair_ = true;
  auto_.PowerMin = std::min(auto_.PowerMin, range.Min);
  auto_.PowerMax = std::max(auto_.PowerMax, range.Max);
}

void TZT_AllanPlot::EndMinMax() {
  if (scaleType_ != stAuto) return;
  if (gatheredAny_ && !gatheredPair_) {
    // ResetDraw also clears the last tau index, which was just gathered and must survive.
    const int32_t keep = lastTau_;
    ResetDraw();
    lastTau_ = keep;
    return;
  }
  // Without any SetMinMax call the gathered range is unset, so the scale in use is kept.
  if (!AutoRangeMustChange(scale_, auto_)) return;
  scale_.PowerMin = auto_.PowerMin;
  scale_.PowerMax = auto_.PowerMax;
  CalculateYPixel();
}

void TZT_AllanPlot::ResetDraw() {
  lastTau_ = -1;
  scale_ = TDecadeRange{};
  yPixel_.clear();
}

// Tau multiples run from 10^0 to 10^6, hence the division by 6. With a span of 600 from left edge
// 60, multiple 2 lands at 60 + 30 = 90 and multiple 10 at 160.
void TZT_AllanPlot::CalculateXPixel() {
  const double span = static_cast<double>(right_ - left_);
  for (int32_t i = 0; i < kAllanTauPoints; ++i)
    xPixel_[static_cast<size_t>(i)] =
        left_ + static_cast<int32_t>(std::nearbyint(std::log10(static_cast<double>(AllanTauMultiple(i))) * span / 6.0));
}

// Derives the decades and pixel rows from the powers in scale_, so it must run after any change of
// the powers or of the plot height. Rows go from the bottom up, three per decade plus the closing
// top line; with no decades only the bottom row remains.
void TZT_AllanPlot::CalculateYPixel() {
  scale_.Decades = DecadeCount(scale_.PowerMin, scale_.PowerMax);
  const int32_t height = std::max(0, bottom_ - top_);
  // Whole pixels per decade: a height of 310 over 3 decades gives 103, so the top line lies 309
  // above the bottom.
  scale_.PixelPerDecade = scale_.Decades > 0 ? height / scale_.Decades : 0;
  yPixel_.assign(static_cast<size_t>(3 * scale_.Decades + 1), bottom_);
  size_t k = 0;
  for (int32_t d = 0; d < scale_.Decades; ++d)
    for (int32_t m : kMultiples)
      yPixel_[k++] = bottom_ - static_cast<int32_t>(std::nearbyint((std::log10(m) + d) * scale_.PixelPerDecade));
  yPixel_[k] = bottom_ - scale_.Decades * scale_.PixelPerDecade;
  manual_.PixelPerDecade = manual_.Decades > 0 ? height / manual_.Decades : 0;
}

// With PowerMin -12, 100 pixels per decade and bottom 350, the value -10.5 lands at row 200. A
// deviation of 0 has the logarithm minus infinity and so becomes a gap.
std::optional<int32_t> TZT_AllanPlot::RowOf(double v) const {
  if (!std::isfinite(v) || !scale_.IsSet()) return std::nullopt;
  double r = bottom_ - scale_.PixelPerDecade * (v - static_cast<double>(scale_.PowerMin));
  if (!std::isfinite(r)) return std::nullopt;
  // Limiting before the cast keeps the result within the range of int32_t.
  r = std::clamp(r, top_ - kRowBand, bottom_ + kRowBand);
  return static_cast<int32_t>(std::nearbyint(r));
}

void TZT_AllanPlot::DoPlotResize() {
  // At least one pixel each way, so the image is not null even for an empty widget.
  const int w = std::max(1, width()), h = std::max(1, height());
  bitmap_ = QImage(w, h, QImage::Format_RGB32);
  bitmap_.fill(Qt::white);
  top_ = 40;
  bottom_ = h - 50;
  left_ = 60;
  // Rounds the span down to a multiple of 6 so that each tau decade gets a whole number of pixels:
  // width 695 leaves 605, cut to 600.
  right_ = left_ + 6 * (std::max(0, w - 90) / 6);
  CalculateXPixel();
  CalculateYPixel();
}

// The order matters: Axes wipes the image, the owner's curves come next, and a stored error text
// goes on last so that they do not cover it.
void TZT_AllanPlot::Rebuild() {
  DoPlotResize();
  Axes();
  if (OnDrawMeasurement) OnDrawMeasurement();
  if (!errorText_.empty()) PaintErrorText();
}

void TZT_AllanPlot::BeginDraw() {
  if (bitmap_.isNull() || bitmap_.size() != size()) DoPlotResize();
  Axes();
}

// Fills the whole image first, so it erases earlier curves and must precede any curve drawing.
void TZT_AllanPlot::Axes() {
  QPainter p(&bitmap_);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.fillRect(bitmap_.rect(), Qt::white);
  const QFont base = font();
  // Places text by its top left corner instead of the baseline; the huge rectangle keeps it from
  // being clipped.
  const auto textAt = [&p](int x, int y, const QString& t) {
    p.drawText(QRect(x, y, 10000, 10000), Qt::AlignLeft | Qt::AlignTop, t);
  };

  // Titles.
  p.setPen(Qt::black);
  p.setFont(SizedFont(base, 12, true));
  textAt(5, 3, QStringLiteral("\u03c3 (\u03c4)"));
  textAt(5, bottom_ + 11, QStringLiteral("\u03c4"));
  p.setFont(SizedFont(base, 8, false));
  textAt(15, 13, QStringLiteral("y"));

  // Vertical lines.
  for (int32_t i = 0; i < kAllanTauPoints - 1; ++i) {
    const int x = xPixel_[static_cast<size_t>(i)];
    if (i % 3 == 0) {
      p.setPen(SolidPen(clBlack));
      p.drawLine(x, bottom_ + 5, x, top_ - 5);
    } else {
      p.setPen(StyledPen(clSilver, Qt::DotLine));
      p.drawLine(x, bottom_ + 5, x, top_);
    }
  }
  const int x18 = xPixel_[kAllanTauPoints - 1];
  p.setPen(SolidPen(clBlack));
  p.drawLine(x18, bottom_ + 5, x18, top_ - 5);

  // Horizontal lines and decade labels.
  if (scale_.Decades == 0 || yPixel_.empty()) {
    // Without a scale, three plain lines stand in for the decades and no labels are drawn.
    p.setPen(SolidPen(clBlack));
    for (int y : {bottom_ - 5, top_, top_ + (bottom_ - 5 - top_) / 2}) p.drawLine(left_, y, right_, y);
  } else {
    const QFont big = SizedFont(base, 10, false), small = SizedFont(base, 8, false);
    const QFontMetrics fmBig(big), fmSmall(small);
    int lastSmallTop = bottom_;
    for (size_t k = 0; k + 1 < yPixel_.size(); ++k) {
      const int y = yPixel_[k];
      const int32_t d = static_cast<int32_t>(k / 3);
      const int32_t m = kMultiples[k % 3];
      if (m == 1) {
        p.setPen(SolidPen(clBlack));
        p.drawLine(left_, y, right_, y);
        p.setFont(big);
        textAt(5, y - fmBig.height() / 2, ToQ(DecadeText(scale_.PowerMin + d)));
      } else {
        p.setPen(StyledPen(clSilver, Qt::DotLine));
        p.drawLine(left_, y, right_, y);
        const int half = fmSmall.height() / 2;
        const int labelTop = y - half;
        // Labels are visited upwards, so a new one must lie more than a label height above the
        // last one drawn. With half = 7 and the last top at 300, a label is drawn only above row
        // 286.
        if (labelTop < lastSmallTop - 2 * half) {
          p.setFont(small);
          p.setPen(ToQColor(clGrayText, palette()));
          textAt(left_ - 10, labelTop, QString::number(m));
          lastSmallTop = labelTop;
        }
      }
    }
    // The loop leaves out the last entry, the top line, whose label is the power one past the last
    // full decade.
    const int y = yPixel_.back();
    p.setPen(SolidPen(clBlack));
    p.drawLine(left_, y, right_, y);
    p.setFont(big);
    textAt(5, y - 8, ToQ(DecadeText(scale_.PowerMin + scale_.Decades)));
  }

  // Tau labels.
  const QFont big = SizedFont(base, 10, false), small = SizedFont(base, 8, false);
  const QFontMetrics fmBig(big), fmSmall(small);
  int lastSmallRight = -1000000;
  for (int32_t i = 0; i < kAllanTauPoints; ++i) {
    const int x = xPixel_[static_cast<size_t>(i)];
    const QString t = ToQ(tauText_[static_cast<size_t>(i)]);
    if (i % 3 == 0) {
      if (i == kAllanTauPoints - 1) {
        p.setPen(SolidPen(clBlack));
        p.drawLine(x, top_ - 5, x, top_ + 5);
      }
      p.setFont(big);
      p.setPen(Qt::black);
      const int w = fmBig.horizontalAdvance(t);
      textAt(x - w / 2, bottom_ + 15, t);
    } else {
      const int w = fmSmall.horizontalAdvance(t);
      const int l = x - w / 2;
      // Small labels are skipped unless more than 3 pixels clear of the previous small one. Decade
      // labels sit in a lower row and are not checked.
      if (l > lastSmallRight + 3) {
        p.setFont(small);
        p.setPen(ToQColor(clGrayText, palette()));
        textAt(l, bottom_ + 2, t);
        lastSmallRight = l + w;
      }
    }
  }
}

// The caller must ensure count exceeds neither rows nor the tau points, as both are indexed
// unchecked.
void TZT_AllanPlot::PaintCurve(const std::vector<std::optional<int32_t>>& rows, size_t count, int32_t colour,
                               bool dashed, bool circles) {
  QPainter p(&bitmap_);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(dashed ? StyledPen(colour, Qt::DashLine) : SolidPen(colour));
  p.setBrush(Qt::NoBrush);
  // The pen position; none after a gap, so the next point starts afresh.
  std::optional<QPoint> pen;
  for (size_t i = 0; i < count; ++i) {
    const int x = xPixel_[i];
    if (!rows[i]) {
      pen.reset();
      continue;
    }
    const int y = *rows[i];
    if (y > bottom_) {
      // A point off the plot gets no line or circle; the pen is only parked at the edge in its
      // column, and the next point inside is joined from there.
      pen = QPoint(x, bottom_);
    } else if (y < top_) {
      pen = QPoint(x, top_);
    } else {
      if (circles) p.drawEllipse(QRect(x - 3, y - 3, 5, 5));
      if (pen) p.drawLine(*pen, QPoint(x, y));
      pen = QPoint(x, y);
    }
  }
}

void TZT_AllanPlot::DrawMeasurement(std::span<const double> values, int32_t colour) {
  if (lastTau_ < 0 || scale_.Decades <= 0 || bitmap_.isNull()) return;
  // The last tau is an index, hence the plus one: index 8 with 19 values draws 9 points.
  const size_t count = std::min({static_cast<size_t>(lastTau_) + 1, values.size(), size_t{kAllanTauPoints}});
  std::vector<std::optional<int32_t>> rows(count);
  for (size_t i = 0; i < count; ++i) rows[i] = RowOf(values[i]);
  PaintCurve(rows, count, colour, false, true);
}

// Draws the stored minimum and maximum as two dashed curves without circles. Unlike
// DrawMeasurement it ignores the last tau index, so all entries up to the number of tau points are
// shown.
void TZT_AllanPlot::DrawPersist(const std::vector<TAllanPersistEntry>& entries, int32_t colour) {
  if (scale_.Decades <= 0 || bitmap_.isNull()) return;
  const size_t count = std::min(entries.size(), size_t{kAllanTauPoints});
  std::vector<std::optional<int32_t>> mins(count), maxs(count);
  for (size_t i = 0; i < count; ++i) {
    mins[i] = RowOf(entries[i].Min);
    maxs[i] = RowOf(entries[i].Max);
  }
  Guarded("TZT_AllanPlot.PaintPersist", [&] {
    PaintCurve(mins, count, colour, true, false);
    PaintCurve(maxs, count, colour, true, false);
  });
}

void TZT_AllanPlot::EndDraw() { update(); }

void TZT_AllanPlot::PaintErrorText() {
  QPainter p(&bitmap_);
  const QFontMetrics fm(font());
  p.setFont(font());
  p.setPen(ToQColor(clRed));
  const QString t = ToQ(errorText_);
  const QRect r(xPixel_[1] + 10, (bottom_ - fm.height()) / 2, fm.horizontalAdvance(t) + 2, fm.height());
  // Blanks the strip behind the text so that grid lines and curves do not run through it.
  p.fillRect(r, Qt::white);
  p.drawText(r, Qt::AlignLeft | Qt::AlignTop, t);
}

void TZT_AllanPlot::DrawErrorText(const std::string& text) {
  if (bitmap_.isNull() || bitmap_.size() != size()) {
    // Only the empty grid is prepared here; the owner is not called back, unlike in Rebuild.
    DoPlotResize();
    Axes();
  }
  // Kept so that a later Rebuild can paint the text again; an empty text stops that.
  errorText_ = text;
  PaintErrorText();
  update();
}

void TZT_AllanPlot::paintEvent(QPaintEvent* event) {
  Guarded("TZT_AllanPlot.Paint", [&] {
    if (bitmap_.isNull() || bitmap_.size() != size()) Rebuild();
    QPainter p(this);
    // Copies just the exposed part; image and widget coordinates agree because their sizes were
    // matched above.
    p.drawImage(event->rect(), bitmap_, event->rect());
  });
}

void TZT_AllanPlot::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A pending resize delivered late (at the first show or grab) finds the
  // picture already at this size: keep what was drawn.
  Guarded("TZT_AllanPlot.DoPlotResize", [&] {
    if (bitmap_.isNull() || bitmap_.size() != event->size()) Rebuild();
  });
}

}  // namespace qmx
