/*
 * Checks the Allan deviation plot in two ways: by its computed labels, ranges and pixel positions,
 * and by reading colours back from a grabbed picture of the widget. Ranges reach the plot as a
 * pass of BeginMinMax, SetMinMax once per channel, then EndMinMax, which settles the automatic
 * scale; drawing calls follow. Values are powers of ten, so -10.5 means 10^-10.5, and points sit
 * at 1, 2, 5, 10 and so on times the interval. The pixel tests share a fixture that gathers a
 * range, draws, and looks for exact colours at positions the plot itself reports.
 */
#include "widgets/allan_plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "qt_test_app.h"
#include "shots.h"
#include "widgets/colors.h"

namespace qmx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Argument order is last tau index, lowest power, highest power; the powers are decade exponents,
// so (5, -12, -9) spans 1E-12 to 1E-9.
TScaleMinMax Range(int32_t last, int32_t mn, int32_t mx) {
  TScaleMinMax r;
  r.LastTaus = last;
  r.Min = mn;
  r.Max = mx;
  return r;
}

// What a channel reports when it has no usable range: no last tau (-1) and both powers at their
// unset marks.
const TScaleMinMax kNoPair = Range(-1, kPowerUnsetMin, kPowerUnsetMax);

// Pixels of colour c inside the square of half edge r around (x, y).
int CountColour(const QImage& img, int x, int y, int r, const QColor& c) {
  // Only exact matches count, so blended edge pixels are left out. The square is clipped to the
  // image, which lets callers probe near a border; r = 3 covers at most 49 pixels.
  int n = 0;
  for (int yy = y - r; yy <= y + r; ++yy)
    for (int xx = x - r; xx <= x + r; ++xx)
      if (img.rect().contains(xx, yy) && img.pixelColor(xx, yy) == c) ++n;
  return n;
}

// Columns x0 to x1 inclusive, over the full height. For text, whose smoothed edges seldom equal
// pure red, so a tolerance replaces the exact match of the other counters.
int CountReddish(const QImage& img, int x0, int x1) {
  int n = 0;
  for (int x = x0; x <= x1; ++x)
    for (int y = 0; y < img.height(); ++y) {
      const QColor c = img.pixelColor(x, y);
      if (c.red() > 150 && c.green() < 110 && c.blue() < 110) ++n;
    }
  return n;
}

// Both ends are included and, unlike CountColour, the columns are not clipped to the image, so
// callers keep them inside it. With x0 > x1 the result is 0, so an expectation of zero proves
// something only if the range is not empty.
int CountColourInColumns(const QImage& img, int x0, int x1, const QColor& c) {
  int n = 0;
  for (int x = x0; x <= x1; ++x)
    for (int y = 0; y < img.height(); ++y)
      if (img.pixelColor(x, y) == c) ++n;
  return n;
}

// The unit is chosen before rounding: 59600 ms is still under a minute and reads "60 s", not "1
// min". Halves go to the even number, so both 1.5 h and 2.5 h read "2 h". Months count as 30 days:
// 2e10 ms is about 231.5 days, or 7.7 months, giving "8 months".
TEST(AllanTauTextTest, LabelsFromMillisecondsToYears) {
  struct Case {
    double ms;
    const char* text;
  } cases[] = {
      {1, "1 ms"},          {500, "500 ms"},        {1000, "1 s"},           {59600, "60 s"},
      {100000, "2 min"},    {200000, "3 min"},      {500000, "8 min"},       {1000000, "17 min"},
      {3600e3, "1 h"},      {1.5 * 3600e3, "2 h"},  {2.5 * 3600e3, "2 h"},   {86400e3, "1 day"},
      {2 * 86400e3, "2 days"}, {30 * 86400e3, "1 month"}, {2e10, "8 months"}, {365 * 86400e3, "1 year"},
      {800 * 86400e3, "2 years"},
  };
  for (const auto& c : cases) EXPECT_EQ(AllanTauText(c.ms), c.text) << c.ms;
}

TEST(AllanTauTextTest, OneMillisecondIntervalLabelsAllPoints) {
  test::TestApp();
  TZT_AllanPlot plot;
  plot.SetIntervalMs(1);
  // From 100 s on, the labels round to whole minutes and the 1-2-5 pattern disappears: 200 s is
  // 3.33 min and reads "3 min", 500 s is 8.33 min and reads "8 min".
  const char* expected[kAllanTauPoints] = {"1 ms", "2 ms", "5 ms", "10 ms", "20 ms", "50 ms", "100 ms",
                                           "200 ms", "500 ms", "1 s", "2 s", "5 s", "10 s", "20 s",
                                           "50 s", "2 min", "3 min", "8 min", "17 min"};
  for (int32_t i = 0; i < kAllanTauPoints; ++i) EXPECT_EQ(plot.TauLabel(i), expected[i]) << i;
  plot.SetIntervalMs(20000);
  // Point 18 is 10^6 intervals, so 20000 ms gives 2e10 ms.
  EXPECT_EQ(plot.TauLabel(18), "8 months");
  plot.SetIntervalMs(0);  // ignored
  EXPECT_EQ(plot.IntervalMs(), 20000);
}

TEST(AllanPlotTest, DecadeTextsAndCounts) {
  EXPECT_EQ(DecadeText(-12), "1E-12");
  EXPECT_EQ(DecadeText(0), "1E+0");
  EXPECT_EQ(DecadeText(3), "1E+3");
  EXPECT_EQ(DecadeCount(-12, -9), 3);
  EXPECT_EQ(DecadeCount(-9, -9), 0);
  EXPECT_EQ(DecadeCount(-9, -12), 0);
  // An unset bound must give no decades rather than a huge count.
  EXPECT_EQ(DecadeCount(kPowerUnsetMin, -9), 0);
  // The span of 4000000000 does not fit in int32_t, so the difference has to be taken in a wider
  // type before it is capped.
  EXPECT_EQ(DecadeCount(-2000000000, 2000000000), kMaxDecades);
}

TEST(AllanPlotTest, TauColumnsAreSixEqualDecades) {
  test::TestApp();
  TZT_AllanPlot plot;
  plot.resize(500, 400);
  plot.BeginDraw();
  EXPECT_EQ(plot.Left(), 60);
  // The width less 90 leaves 410 pixels; 410 / 6 is 68 whole pixels per decade, and 60 + 6 * 68 =
  // 468. The two spare pixels stay unused at the right.
  EXPECT_EQ(plot.Right(), 468);
  EXPECT_EQ(plot.Top(), 40);
  EXPECT_EQ(plot.Bottom(), 350);
  EXPECT_EQ(plot.XPixel(0), 60);
  // Point 3 is 10 intervals, exactly one decade from point 0: 60 + 68.
  EXPECT_EQ(plot.XPixel(3), 128);
  EXPECT_EQ(plot.XPixel(18), 468);
  EXPECT_EQ(plot.XPixel(1), 60 + static_cast<int>(std::nearbyint(std::log10(2.0) * 68)));
}

// The slack keeps the axis from jumping when data move slightly. A new range replaces the scale if
// it reaches outside it or is at least two decades narrower; -12..-10 within -12..-9 is one
// narrower and changes nothing.
TEST(AllanPlotTest, AutomaticRangeKeepsOneDecadeOfSlack) {
  struct Case {
    int32_t mn, mx;
    int32_t wantMin, wantMax;
  } cases[] = {
      {-12, -10, -12, -9},  // one decade too wide at the top: kept
      {-11, -9, -12, -9},   // one decade too wide at the bottom: kept
      {-12, -11, -12, -11}, // two decades too wide: taken
      {-13, -9, -13, -9},   // data below the scale: taken
      {-12, -8, -12, -8},   // data above the scale: taken
      {-12, -9, -12, -9},   // equal
  };
  test::TestApp();
  for (const auto& c : cases) {
    // The outcome depends on the scale already in force, so every case starts from a fresh plot
    // set to -12..-9.
    TZT_AllanPlot plot;
    plot.resize(500, 400);
    plot.BeginMinMax();
    plot.SetMinMax(Range(5, -12, -9));
    plot.EndMinMax();
    ASSERT_EQ(plot.Scale().PowerMin, -12);
    ASSERT_EQ(plot.Scale().Decades, 3);
    plot.BeginMinMax();
    plot.SetMinMax(Range(5, c.mn, c.mx));
    plot.EndMinMax();
    EXPECT_EQ(plot.Scale().PowerMin, c.wantMin) << c.mn << ".." << c.mx;
    EXPECT_EQ(plot.Scale().PowerMax, c.wantMax) << c.mn << ".." << c.mx;
    EXPECT_EQ(plot.Scale().Decades, c.wantMax - c.wantMin);
  }
}

TEST(AllanPlotTest, ChannelsWithoutAPairAreIgnoredUnlessNoneHasOne) {
  test::TestApp();
  TZT_AllanPlot plot;
  plot.resize(500, 400);
  plot.BeginMinMax();
  plot.SetMinMax(Range(5, -12, -9));
  plot.EndMinMax();
  // A constant channel (no pair) next to one within the slack: the scale stays.
  plot.BeginMinMax();
  plot.SetMinMax(Range(5, -12, -10));
  // This channel has a last tau but no powers. Taking its unset marks as real bounds would wreck
  // the scale.
  plot.SetMinMax(Range(5, kPowerUnsetMin, kPowerUnsetMax));
  plot.EndMinMax();
  EXPECT_EQ(plot.Scale().PowerMin, -12);
  EXPECT_EQ(plot.Scale().PowerMax, -9);
  EXPECT_EQ(plot.LastTau(), 5);
  // Only channels without pairs: the scale is dropped ...
  plot.BeginMinMax();
  plot.SetMinMax(kNoPair);
  plot.EndMinMax();
  EXPECT_FALSE(plot.Scale().IsSet());
  EXPECT_EQ(plot.Scale().Decades, 0);
  EXPECT_EQ(plot.LastTau(), -1);
  // ... and real data bring one back.
  plot.BeginMinMax();
  plot.SetMinMax(Range(2, -11, -8));
  plot.EndMinMax();
  EXPECT_EQ(plot.Scale().PowerMin, -11);
  EXPECT_EQ(plot.Scale().Decades, 3);
  EXPECT_EQ(plot.LastTau(), 2);
}

TEST(AllanPlotTest, ManualScaleOnlyWithBottomBelowTop) {
  test::TestApp();
  TZT_AllanPlot plot;
  plot.resize(500, 400);
  plot.BeginDraw();
  EXPECT_FALSE(plot.HasManualScale());
  plot.SetScale(stManual);
  EXPECT_FALSE(plot.Scale().IsSet());  // manual before any manual scale: none
  plot.SetManualScale(-6, -3);
  EXPECT_EQ(plot.Scale().Decades, 3);
  // Integer division gives 103 pixels per decade, so three decades fill 309 of the 310 pixels and
  // the top line lies one pixel below the frame's top.
  EXPECT_EQ(plot.Scale().PixelPerDecade, 310 / 3);
  // Three lines per decade, at 1, 2 and 5 times its power, plus the closing one: 3 * 3 + 1. Every
  // third entry is therefore a whole decade.
  ASSERT_EQ(plot.YPixels().size(), 10u);
  EXPECT_EQ(plot.YPixels()[0], 350);
  EXPECT_EQ(plot.YPixels()[3], 350 - 103);
  EXPECT_EQ(plot.YPixels()[9], 350 - 309);
  // 10^0 is a decade like any other.
  plot.SetManualScale(-2, 0);
  EXPECT_TRUE(plot.HasManualScale());
  EXPECT_EQ(plot.Scale().Decades, 2);
  EXPECT_EQ(plot.ManualMaxPower(), 0);
  // Equal or reversed bounds must clear the manual scale that was valid a moment ago, not leave it
  // standing.
  for (auto [mn, mx] : {std::pair{-3, -3}, std::pair{-3, -5}}) {
    plot.SetManualScale(mn, mx);
    EXPECT_EQ(plot.Scale().Decades, 0) << mn << " " << mx;
    EXPECT_EQ(plot.ManualRange().Decades, 0);
  }
  // Back to automatic: the gathered range, not the manual one.
  plot.SetScale(stAuto);
  EXPECT_FALSE(plot.Scale().IsSet());
  // EndMinMax does nothing in manual mode.
  plot.SetManualScale(-6, -3);
  plot.SetScale(stManual);
  plot.BeginMinMax();
  // Wider than -6..-3 on both sides, so an automatic scale would certainly have taken it.
  plot.SetMinMax(Range(3, -15, -1));
  plot.EndMinMax();
  EXPECT_EQ(plot.Scale().PowerMin, -6);
  EXPECT_EQ(plot.Scale().PowerMax, -3);
}

class AllanPlotPixels : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    plot.resize(500, 400);
    plot.SetIntervalMs(1000);
  }
  // One complete range pass with a single channel, then BeginDraw, so a test can draw curves
  // straight after it.
  void Gather(int32_t last, int32_t mn, int32_t mx) {
    plot.BeginMinMax();
    plot.SetMinMax(Range(last, mn, mx));
    plot.EndMinMax();
    plot.BeginDraw();
  }
  QImage Picture() { return plot.grab().toImage(); }
  // Dereferences without a check: pass only values that have a row on the current scale.
  int Row(double v) { return *plot.RowOf(v); }

  TZT_AllanPlot plot;
  const QColor red = ToQColor(clRed);
  const QColor green = ToQColor(0x00AA00);
};

TEST_F(AllanPlotPixels, CurveLandsOnItsLogLogPositionsAndNaNIsAGap) {
  // The last tau is 7 although nine values follow, so the final -5.0 must be left out for its
  // index alone.
  Gather(7, -12, -9);
  const std::vector<double> values = {-10.0, -10.5, -11.0, kNaN, -11.5, -11.2, -10.9, -10.7, -5.0};
  plot.DrawMeasurement(values, clRed);
  plot.EndDraw();
  const QImage img = Picture();
  test::SaveShot(plot.grab().toImage(), "allan_curve.png");
  ASSERT_EQ(plot.Scale().PixelPerDecade, 103);
  // -10 is two decades above the bottom power -12, at 103 pixels each.
  EXPECT_EQ(Row(-10.0), 350 - 206);
  // Circles around the points 0, 1, 2, 4 .. 7.
  for (int i : {0, 1, 2, 4, 5, 6, 7})
    EXPECT_GE(CountColour(img, plot.XPixel(i), Row(values[static_cast<size_t>(i)]), 3, red), 8) << i;
  // Joined 0-1 and 4-5; nothing between points 2 and 4 but the two circles.
  const int x01 = (plot.XPixel(0) + plot.XPixel(1)) / 2;
  EXPECT_GT(CountColourInColumns(img, x01, x01, red), 0);
  const int x45 = (plot.XPixel(4) + plot.XPixel(5)) / 2;
  EXPECT_GT(CountColourInColumns(img, x45, x45, red), 0);
  // The margin of 4 pixels at both ends keeps the circles around points 2 and 4 out of the count,
  // leaving only a line that would wrongly bridge the NaN.
  EXPECT_EQ(CountColourInColumns(img, plot.XPixel(2) + 4, plot.XPixel(4) - 4, red), 0);
  // Points past LastTau are not drawn.
  EXPECT_EQ(CountColourInColumns(img, plot.XPixel(7) + 4, plot.Right() + 10, red), 0);
  // Nothing red anywhere off the curve's columns.
  EXPECT_EQ(CountColourInColumns(img, 0, plot.Left() - 4, red), 0);
}

TEST_F(AllanPlotPixels, OutOfRangeAndInfinitePointsAreNotDrawn) {
  Gather(5, -12, -9);
  // The even points are ordinary; the odd ones each fail differently: 1 is far above the scale, 3
  // is minus infinity, 5 is far below.
  const std::vector<double> values = {-10.0, 1e300, -10.0, -kInf, -10.0, -100.0};
  plot.DrawMeasurement(values, clRed);
  const QImage img = Picture();
  // Point 1 lies above the plot: the pen goes to the top edge; the curve
  // resumes from there.
  EXPECT_EQ(CountColour(img, plot.XPixel(1), plot.Top() - 8, 3, red), 0);
  EXPECT_GE(CountColour(img, plot.XPixel(2), Row(-10.0), 3, red), 8);
  const int x12 = (plot.XPixel(1) + plot.XPixel(2)) / 2;
  EXPECT_GT(CountColourInColumns(img, x12, x12, red), 0);
  // Minus infinity is a gap: no line into point 4 from the left.
  EXPECT_EQ(CountColourInColumns(img, plot.XPixel(2) + 4, plot.XPixel(4) - 4, red), 0);
  // Below the plot: nothing under the bottom line.
  for (int y = plot.Bottom() + 1; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) ASSERT_NE(img.pixelColor(x, y), red) << x << "," << y;
}

TEST_F(AllanPlotPixels, EnvelopesAreDashedInTheirColourWithGaps) {
  Gather(5, -12, -9);
  std::vector<TAllanPersistEntry> env;
  const double mins[] = {-11.0, -11.2, kNaN, -11.5, -11.4, -11.3};
  const double maxs[] = {-10.0, -10.2, -10.4, kInf, -10.3, -10.1};
  for (int i = 0; i < 6; ++i) {
    env.emplace_back(i);
    env.back().Min = mins[i];
    env.back().Max = maxs[i];
  }
  plot.DrawPersist(env, 0x00AA00);
  const QImage img = Picture();
  test::SaveShot(plot.grab().toImage(), "allan_envelope.png");
  // Dashed: some pixels along each segment 0-1, not all.
  int on = 0, total = 0;
  // Follows the lower envelope by interpolating between -11.0 and -11.2. With pixels 60 and 80 as
  // ends, 19 columns are probed. Each probe also sees its neighbours, so a dash gap counts only
  // where three adjacent columns are empty; a solid line would give on == total.
  for (int x = plot.XPixel(0) + 1; x < plot.XPixel(1); ++x) {
    ++total;
    if (CountColour(img, x, Row(-11.0 + (-0.2) * (x - plot.XPixel(0)) / (plot.XPixel(1) - plot.XPixel(0))), 1,
                    green) > 0)
      ++on;
  }
  EXPECT_GT(on, total / 4);
  EXPECT_LT(on, total);
  // Min gap around entry 2, max gap around entry 3.
  EXPECT_EQ(CountColour(img, (plot.XPixel(1) + plot.XPixel(3)) / 2, Row(-11.35), 20, green), 0);
  // -10.35 is halfway between the maxima of entries 2 and 4. The 15 pixel reach covers columns 113
  // to 143 and stops short of both entries, at 108 and 148.
  EXPECT_EQ(CountColour(img, (plot.XPixel(2) + plot.XPixel(4)) / 2, Row(-10.35), 15, green), 0);
  EXPECT_GT(CountColourInColumns(img, plot.XPixel(4), plot.XPixel(5), green), 0);
}

TEST_F(AllanPlotPixels, DecadeLinesAutomaticAndManual) {
  Gather(3, -12, -9);
  QImage img = Picture();
  for (int d = 0; d <= 3; ++d) {
    const int y = 350 - 103 * d;
    EXPECT_EQ(img.pixelColor(plot.Left() + 20, y), QColor(Qt::black)) << d;
  }
  plot.SetManualScale(-6, -4);
  plot.SetScale(stManual);
  plot.BeginDraw();
  plot.EndDraw();
  img = Picture();
  test::SaveShot(plot.grab().toImage(), "allan_manual.png");
  // Two decades divide the 310 pixels evenly, so here the top line falls exactly on the frame's
  // top.
  EXPECT_EQ(plot.Scale().PixelPerDecade, 155);
  for (int y : {350, 350 - 155, 350 - 310}) EXPECT_EQ(img.pixelColor(plot.Left() + 20, y), QColor(Qt::black)) << y;
  // A 2 x line is dotted silver.
  const int y2 = 350 - static_cast<int>(std::nearbyint(std::log10(2.0) * 155));
  EXPECT_GT(CountColourInColumns(img, plot.Left() + 1, plot.Left() + 3, ToQColor(clSilver)), 0);
  EXPECT_NE(img.pixelColor(plot.Left() + 20, y2 + 3), QColor(Qt::black));
}

TEST_F(AllanPlotPixels, WithoutAScaleOnlyTheFrameAndNoCurve) {
  // Equal bounds in manual mode leave no scale, and the range gathered below must not stand in for
  // it.
  plot.SetManualScale(-3, -3);
  plot.SetScale(stManual);
  plot.BeginMinMax();
  plot.SetMinMax(Range(3, -12, -9));
  plot.EndMinMax();
  plot.BeginDraw();
  plot.DrawMeasurement(std::vector<double>{-3.0, -3.0, -3.0, -3.0}, clRed);
  const QImage img = Picture();
  test::SaveShot(plot.grab().toImage(), "allan_frame.png");
  for (int y : {plot.Bottom() - 5, plot.Top(), plot.Top() + (plot.Bottom() - 5 - plot.Top()) / 2})
    EXPECT_EQ(img.pixelColor(plot.Left() + 30, y), QColor(Qt::black)) << y;
  EXPECT_EQ(CountColourInColumns(img, 0, img.width() - 1, red), 0);
}

TEST_F(AllanPlotPixels, ErrorTextInRedAndResizeAsksForCurves) {
  int asked = 0;
  // The resize rebuilds the picture, and the plot asks its owner through this callback to draw the
  // curves again. How often it asks is left open; the test wants at least one call.
  plot.OnDrawMeasurement = [&] { ++asked; };
  plot.DrawErrorText("no connection");
  QImage img = Picture();
  test::SaveShot(plot.grab().toImage(), "allan_error.png");
  EXPECT_GT(CountReddish(img, plot.XPixel(1) + 10, plot.XPixel(1) + 80), 20);
  EXPECT_EQ(plot.ErrorText(), "no connection");
  plot.resize(600, 420);
  img = Picture();
  EXPECT_GE(asked, 1);
  EXPECT_EQ(img.size(), QSize(600, 420));
  // 600 less 90 leaves 510, or 85 pixels per decade, so the right edge moves to 570.
  EXPECT_EQ(plot.Right(), 60 + 6 * (510 / 6));
  // The error text is kept across the rebuild.
  EXPECT_GT(CountReddish(img, plot.XPixel(1) + 10, plot.XPixel(1) + 80), 20);
}

// The widget is smaller than the space normally kept around the frame, so a decade gets zero
// pixels. The curve also has two values against a last tau of 5, so drawing must stop at the end
// of the vector as well.
TEST_F(AllanPlotPixels, TinyPlotDoesNotFail) {
  plot.resize(20, 20);
  Gather(5, -12, -9);
  plot.DrawMeasurement(std::vector<double>{-10.0, -11.0}, clRed);
  EXPECT_EQ(plot.Scale().PixelPerDecade, 0);
  const QImage img = Picture();
  EXPECT_EQ(img.size(), QSize(20, 20));
}

}  // namespace
}  // namespace qmx
