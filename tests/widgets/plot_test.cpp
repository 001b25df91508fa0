#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <limits>
#include <vector>

#include "qt_test_app.h"
#include "shots.h"
#include "widgets/colors.h"
#include "widgets/plot.h"

namespace qmx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const QColor kRedQ(255, 0, 0);

// The application exists before the fixture's widgets.
struct TAppFirst {
  TAppFirst() { test::TestApp(); }
};

class PlotTest : public ::testing::Test, private TAppFirst {
 protected:
  void SetUp() override {
    plot.resize(640, 330);  // bottom 300, centre row 150
    plot.show();
    plot.grab();
  }
  QImage Shot() { return plot.grab().toImage(); }
  // Rows of column x (plot area) painted in colour c.
  std::vector<int> RowsIn(const QImage& img, int x, const QColor& c) {
    std::vector<int> rows;
    for (int y = TZT_Plot::kTop + 1; y < plot.Bottom(); ++y)
      if (img.pixelColor(x, y) == c) rows.push_back(y);
    return rows;
  }
  TZT_Plot plot;
};

TEST_F(PlotTest, Geometry) {
  EXPECT_EQ(plot.Bottom(), 300);
  EXPECT_EQ(plot.CentreRow(), 150);
  EXPECT_EQ(plot.DataRight(), 636);
  EXPECT_EQ(plot.GetDataWidth(), 632);
  EXPECT_EQ(plot.Bitmap().size(), QSize(640, 330));
  plot.SetSegmentWidth(256);
  plot.resize(700, 330);
  EXPECT_EQ(plot.DataRight(), 516);
  EXPECT_EQ(plot.PlotRight(), 692);
  EXPECT_EQ(plot.GetDataWidth(), 512);
  const QImage img = Shot();
  EXPECT_EQ(img.pixelColor(600, 100), QColor(0xC0, 0xC0, 0xC0));  // the strip
  EXPECT_EQ(img.pixelColor(692, 100), QColor(0, 0, 0));           // right frame
  EXPECT_EQ(plot.WrapIndex(512 * 3 + 7), 7);
  EXPECT_EQ(plot.WrapIndex(-3), -3);
  plot.SetSegmentWidth(20);
  plot.resize(333, 330);
  EXPECT_EQ(plot.DataRight(), 333 - 4 - (325 % 20));
  EXPECT_EQ(plot.PlotRight(), plot.DataRight());
}

TEST_F(PlotTest, TimeAxisLabels) {
  plot.SetIntervalMs(-5);
  EXPECT_EQ(plot.IntervalMs(), 1);
  EXPECT_EQ(plot.TimeLabel(1), "0.1s");
  plot.SetIntervalMs(0);
  EXPECT_EQ(plot.TimeLabel(0), "0");
  EXPECT_EQ(plot.TimeLabel(2), "200");
  plot.SetIntervalMs(5);
  EXPECT_EQ(plot.TimeLabel(1), "0.5s");
  TFormatSettings fs;
  fs.DecimalSeparator = ',';
  plot.SetFormatSettings(fs);
  EXPECT_EQ(plot.TimeLabel(1), "0,5s");
  plot.SetIntervalMs(1000);
  EXPECT_EQ(plot.TimeLabel(1), "100s");
  plot.SetIntervalMs(15);
  EXPECT_EQ(plot.TimeLabel(1), "2s");  // 1.5 rounds half to even
}

TEST_F(PlotTest, AxisScalesAndLabels) {
  struct {
    double units;
    const char* prefix;
    double factor;
  } rows[] = {{2e6, " M", 1e-6}, {1000, " k", 1e-3}, {1, " ", 1}, {0.001, " m", 1e3},
              {1e-6, " \xC2\xB5", 1e6}, {1e-9, " n", 1e9}, {1e-12, " p", 1e12}};
  for (const auto& r : rows) {
    plot.SetAxisScale(1, r.units);
    EXPECT_EQ(plot.Axis(1).PrefixText, r.prefix) << r.units;
    EXPECT_EQ(plot.Axis(1).PrefixFactor, r.factor) << r.units;
  }
  plot.SetAxisScale(1, 1e-9);
  EXPECT_EQ(plot.AxisLabel(1, 1), " 1");
  EXPECT_EQ(plot.AxisLabel(1, 0), "0");
  EXPECT_EQ(plot.AxisLabel(1, -1), " -1");
  plot.SetAxisScale(1, 0.001);
  EXPECT_EQ(plot.Axis(1).Decimals, 3);
  plot.SetAxisAbsolute(1, true, 10.0);
  EXPECT_EQ(plot.AxisLabel(1, 0), " 10.000");
  EXPECT_EQ(plot.AxisLabel(1, 1), " 10.001");
  plot.SetAxisExpFormat(1, true);
  EXPECT_EQ(plot.AxisLabel(1, 1), "1E+01");
  plot.SetAxisAbsolute(1, false, 0);
  EXPECT_EQ(plot.AxisLabel(1, 1), "1E+00");  // still in the prefixed unit " m"
  EXPECT_EQ(plot.AxisLabel(1, 0), "0");
  // Other axis numbers are ignored.
  plot.SetAxisScale(3, 5.0);
  plot.SetAxisColor(0, 5);
  EXPECT_FALSE(Shot().isNull());
}

TEST_F(PlotTest, SmallPlotsStepByHalfDivisions) {
  plot.resize(400, 180);  // bottom 150, centre 75: grid every 50 pixels
  plot.SetAxisScale(1, 2.0);
  plot.SetAxisAbsolute(1, true, 7.0);
  EXPECT_EQ(plot.CentreRow(), 75);
  EXPECT_EQ(plot.AxisLabel(1, 0), " 7");
  EXPECT_EQ(plot.AxisLabel(1, 1), " 8");
  const QImage img = Shot();
  // Dotted silver grid line 50 rows above the centre (dots every 3 pixels).
  int dots = 0;
  for (int x = 150; x < 300; ++x) dots += img.pixelColor(x, 25) == QColor(0xC0, 0xC0, 0xC0);
  EXPECT_EQ(dots, 50);
}

TEST_F(PlotTest, ValuesLandOnTheirRows) {
  // Each value three times: the middle column of a run holds only its row.
  const double values[] = {0, 50, -100, 10000, -10000, 149.6};
  std::vector<double> v;
  for (double x : values) v.insert(v.end(), 3, x);
  plot.DrawValues(1, v, 110, 3, clRed);
  plot.Flush();
  const QImage img = Shot();
  const int rows[] = {150, 100, 250, 8 + 3, 300 - 3};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(RowsIn(img, 115 + 3 * i, kRedQ), std::vector<int>{rows[i]}) << i;
  // 149.6 rounds to 150, which is at or above centre - 8: clipped to row 8 + trace.
  EXPECT_EQ(plot.LastY(1, 3), 8 + 3);
  EXPECT_EQ(RowsIn(img, 114, kRedQ), std::vector<int>{150});  // first value: a point
  EXPECT_TRUE(RowsIn(img, 113, kRedQ).empty());
  EXPECT_TRUE(RowsIn(img, 114 + 18, kRedQ).empty());  // nothing beyond the last value
}

TEST_F(PlotTest, NonFiniteValuesAreGaps) {
  const std::vector<double> v{20, 20, kNaN, kInf, -kInf, 40, 40};
  plot.DrawValues(1, v, 150, 1, clRed);
  const QImage img = Shot();
  EXPECT_EQ(RowsIn(img, 155, kRedQ), std::vector<int>{130});
  for (int x = 156; x <= 158; ++x) EXPECT_TRUE(RowsIn(img, x, kRedQ).empty()) << x;
  // After the gap the trace starts again with a point, not a line from 130.
  EXPECT_EQ(RowsIn(img, 159, kRedQ), std::vector<int>{110});
  EXPECT_EQ(RowsIn(img, 160, kRedQ), std::vector<int>{110});
}

TEST_F(PlotTest, SweepWrapsWithoutALineBackAcrossThePlot) {
  const int32_t w = plot.GetDataWidth();
  const std::vector<double> v{0, 0, 60, 60, 60};
  plot.DrawValues(1, v, 2 * w + w - 2, 1, clRed);  // last two columns, then the left edge
  const QImage img = Shot();
  EXPECT_EQ(RowsIn(img, plot.DataRight() - 1, kRedQ), std::vector<int>{150});
  EXPECT_EQ(RowsIn(img, 4, kRedQ), std::vector<int>{90});
  EXPECT_EQ(RowsIn(img, 6, kRedQ), std::vector<int>{90});
  for (int x = 20; x < plot.DataRight() - 2; x += 7) EXPECT_TRUE(RowsIn(img, x, kRedQ).empty()) << x;
}

TEST_F(PlotTest, SweepCursorAdvancesAndWraps) {
  const int32_t w = plot.GetDataWidth();
  const QColor purple = ToQColor(TZT_Plot::kMarkerColor);
  auto markerColumns = [&] {
    const QImage img = Shot();
    std::vector<int> cols;
    for (int x = 0; x < img.width(); ++x)
      if (img.pixelColor(x, 200) == purple) cols.push_back(x);
    return cols;
  };
  // The owner clears from the old write position to a little ahead of the
  // new one and marks it.
  int64_t index = 0;
  plot.DrawMarker(index);
  bool wrapped = false;
  for (int step = 0; step < 8; ++step) {
    const int64_t next = index + 100;
    plot.ClearColumns(index, 100 + 10);
    plot.DrawMarker(next);
    EXPECT_EQ(markerColumns(), std::vector<int>{static_cast<int>(4 + next % w)}) << step;
    wrapped = wrapped || next % w < index % w;
    index = next;
  }
  EXPECT_TRUE(wrapped);
  // Clearing across the end clears both parts and keeps the left frame.
  const std::vector<double> line(static_cast<size_t>(w), 30.0);
  plot.DrawValues(1, line, 0, 2, clRed);
  plot.ClearColumns(w - 3, 8);
  const QImage img = Shot();
  for (int x : {plot.DataRight() - 3, plot.DataRight() - 1, 5, 8})
    EXPECT_TRUE(RowsIn(img, x, kRedQ).empty()) << x;
  EXPECT_EQ(RowsIn(img, 9, kRedQ), std::vector<int>{120});
  EXPECT_EQ(RowsIn(img, plot.DataRight() - 4, kRedQ), std::vector<int>{120});
  EXPECT_EQ(img.pixelColor(4, 200), QColor(0, 0, 0));
  // The horizontal grid is back in the cleared columns, in phase.
  const QColor silver(0xC0, 0xC0, 0xC0);
  const int32_t gx = plot.DataRight() - 3 + (3 - (plot.DataRight() - 3 - 4) % 3) % 3;
  EXPECT_EQ(img.pixelColor(gx, 50), silver);
  EXPECT_EQ(img.pixelColor(7, 250), silver);
  EXPECT_NE(img.pixelColor(8, 250), silver);
}

TEST_F(PlotTest, PixelColumns) {
  plot.SetHalfScreenHeight(150 + 10);  // word 0 starts at row -10
  TZT_Plot::TPixelColumn col(12, 0);
  col[0] = 0xFFFFFFFFu;          // rows -10..21: drawn bit by bit from row 8
  col[1] = 0xFFFFFFFFu;          // rows 22..53: one line
  col[2] = 0xFFFFFFFFu;          // rows 54..85
  col[4] = (1u << 0) | (1u << 5);  // rows 118 and 123
  col[9] = 0xFFFFFFFFu;          // rows 278..309: stops above the bottom
  std::vector<TZT_Plot::TPixelColumn> cols(3, col);
  plot.DrawPixelColumns(1, cols, 1, 2, clRed);
  const QImage img = Shot();
  const std::vector<int> rows = RowsIn(img, 5, kRedQ);
  std::vector<int> want;
  for (int y = 9; y <= 85; ++y) want.push_back(y);
  want.push_back(118);
  want.push_back(123);
  for (int y = 278; y < 300; ++y) want.push_back(y);
  EXPECT_EQ(rows, want);
  EXPECT_EQ(RowsIn(img, 6, kRedQ), want);
  EXPECT_TRUE(RowsIn(img, 7, kRedQ).empty());  // count 2
  plot.DrawPixelColumns(1, cols, 2, 5, clRed);  // stops at the end of the array
}

TEST_F(PlotTest, ResetAsksTheOwnerToRedraw) {
  int redraws = 0;
  plot.OnDrawMeasurement = [&] {
    ++redraws;
    const std::vector<double> v{0, 0, 0};
    plot.StartNewLines();
    plot.DrawValues(1, v, 300, 1, clRed);
  };
  plot.DrawValues(1, std::vector<double>{50, 50}, 100, 2, clRed);
  plot.Reset();
  EXPECT_EQ(redraws, 1);
  QImage img = Shot();
  EXPECT_TRUE(RowsIn(img, 105, kRedQ).empty());  // the background was redrawn
  EXPECT_EQ(RowsIn(img, 305, kRedQ), std::vector<int>{150});
  plot.resize(500, 300);
  EXPECT_EQ(redraws, 2);
  EXPECT_EQ(plot.LastY(1, 1), plot.CentreRow());
  plot.SetTwoAxes(true);
  EXPECT_EQ(redraws, 3);
  img = Shot();  // painting alone does not redraw
  EXPECT_EQ(redraws, 3);
}

TEST_F(PlotTest, MessageSnapshotAndTinySizes) {
  plot.DrawMessage(1, "No data");
  plot.Flush();
  QImage img = Shot();
  int red = 0;
  for (int x = 18; x < 80; ++x)
    for (int y = 140; y < 160; ++y) {
      const QColor c = img.pixelColor(x, y);
      red += c.red() > 200 && c.green() < 120 && c.blue() < 120;
    }
  EXPECT_GT(red, 10);
  QImage snap(640, 360, QImage::Format_RGB32);
  snap.fill(Qt::black);
  plot.DrawToImage(snap, 30);
  EXPECT_EQ(snap.pixelColor(4, 100 + 30), QColor(0, 0, 0));
  EXPECT_EQ(snap.pixelColor(300, 30), QColor(255, 255, 255));
  // Negative indexes draw nothing.
  const QImage before = plot.Bitmap();
  plot.ClearColumns(-5, 10);
  plot.DrawValues(1, std::vector<double>{1, 2}, -3, 1, clRed);
  plot.DrawMarker(-1);
  EXPECT_EQ(plot.Bitmap(), before);
  // Sizes without a data area draw nothing and do not fail.
  for (QSize s : {QSize(5, 5), QSize(1, 40), QSize(9, 31)}) {
    plot.resize(s);
    plot.ClearColumns(3, 10);
    plot.DrawValues(1, std::vector<double>{1, 2}, 0, 1, clRed);
    plot.DrawMarker(17);
    EXPECT_FALSE(Shot().isNull());
  }
}

TEST_F(PlotTest, LookOfATypicalPlot) {
  plot.resize(700, 360);
  plot.SetSegmentWidth(256);
  plot.SetIntervalMs(100);
  plot.SetTwoAxes(true);
  plot.SetAxisScale(1, 1e-9);
  plot.SetAxisUnit(1, "s");
  plot.SetAxisColor(1, 0x3F3F3F);
  plot.SetAxisScale(2, 0.5);
  plot.SetAxisUnit(2, "Hz");
  plot.SetAxisColor(2, 0x00FF00);
  plot.SetTimeText("12:00:00");
  const int32_t w = plot.GetDataWidth();
  const TColor colours[] = {0x3F3F3F, 0x00FF00, 0x0000FF};
  for (int t = 0; t < 3; ++t) {
    std::vector<double> v;
    for (int i = 0; i < w + 100; ++i) v.push_back(100 * std::sin(i / (30.0 + 10 * t)) + 20 * t);
    v[static_cast<size_t>(200 + 5 * t)] = kNaN;
    plot.DrawValues(t == 1 ? 2 : 1, v, 0, t + 1, colours[t]);
  }
  plot.ClearColumns(w + 100, 10);
  plot.DrawMarker(w + 100);
  const QImage img = Shot();
  test::SaveShot(img, "graph_plot.png");
  EXPECT_EQ(img.size(), QSize(700, 360));
}

}  // namespace
}  // namespace qmx
