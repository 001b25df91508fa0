// The two centre dialogs of the graph view: rows and number formats, the
// number check on "Ok", "Clear", and the sensor dialog's fallbacks.
#include "dialogs/graph_center.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/messages.h"
#include "qt_test_app.h"
#include "shots.h"
#include "widgets/text.h"

namespace qmx {
namespace {

struct TBox {
  std::string text, caption;
};
// Stands in for the message boxes so that an error report does not wait for a user: Show answers
// idOK at once and appends text and caption, oldest first, for the test to check. The kind of box
// is dropped.
class TRecordingBoxes : public TMessageBoxes {
 public:
  int32_t Show(TMessageBoxKind, const std::string& text, const std::string& caption) override {
    shown.push_back({text, caption});
    return idOK;
  }
  std::vector<TBox> shown;
};


class GraphCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    boxes = std::make_shared<TRecordingBoxes>();
    SetMessageBoxes(boxes);
  }
  void TearDown() override { SetMessageBoxes(nullptr); }

  // Three channel values and two combinations, of which the first is zero. As a zero combination
  // gets no row, these values give 3 + 1 = 4 rows, the last one for L2.
  TGraphCenterValues Values() {
    TGraphCenterValues v;
    v.Caption = "[A] Absolute Frequency Offset";
    v.Color = 0x00FF00;
    InitChannelData(v.Channels, cdkReal);
    InitChannelData(v.LinCombs, cdkLinComb);
    v.Values = {1.5, -2.25, 3.0};
    v.LinCombValues = {0.0, 5e-9};
    v.DataKind = gcdPlain;
    return v;
  }
  std::string Cell(int row, int col) { return FromQ(dlg.Grid()->item(row, col)->text()); }

  std::shared_ptr<TRecordingBoxes> boxes;
  // Members are built in order of declaration and before SetUp runs, so the application that a
  // QWidget needs has to be made here; the call in SetUp alone would come too late for dlg and
  // sensor. Keep this line above them.
  bool appReady = (test::TestApp(), true);  // before the dialogs
  TFormGraphCenterZT dlg;
  TFormGraphCenterSensor sensor;
};

TEST(GraphCenterTextTest, FormatsByDataKind) {
  TFormatSettings dot;
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  comma.ThousandSeparator = '.';
  // The kind sets the digits: gcdRelative gives seven decimals and an exponent, so 1.23456789
  // becomes 1.2345679, gcdHmv gives two decimals and gcdPlain eleven. The expected texts carry no
  // thousand separators.
  struct Row {
    double v;
    int32_t kind;
    const TFormatSettings& fs;
    const char* want;
  } rows[] = {
      {5e-9, gcdRelative, dot, "5.0000000E-09"},
      {-1.23456789e-12, gcdRelative, comma, "-1,2345679E-12"},
      {12.5, gcdHmv, dot, "12.50"},
      {1234567890123.456, gcdHmv, dot, "1234567890123.00"},  // 13 significant digits
      {123.456, gcdPlain, comma, "123,45600000000"},
      {0.0, gcdPlain, dot, "0.00000000000"},
      {std::numeric_limits<double>::quiet_NaN(), gcdPlain, dot, "NAN"},
  };
  for (const Row& r : rows) EXPECT_EQ(GraphCenterText(r.v, r.kind, r.fs), r.want) << r.v;
  // What is shown parses back, with typed separators and units.
  EXPECT_DOUBLE_EQ(ParseGraphCenterText("-1,2345679E-12", comma), -1.2345679e-12);
  // Outer blanks and the unit are dropped, the thousand separators '.' removed and ',' read as the
  // decimal point, which leaves 1000000.5.
  EXPECT_DOUBLE_EQ(ParseGraphCenterText(" 1.000.000,5 Hz ", comma), 1000000.5);
  EXPECT_DOUBLE_EQ(ParseGraphCenterText("12.5 ns", dot), 12.5);
  EXPECT_THROW(ParseGraphCenterText("12..5", dot), EConvertError);
  EXPECT_THROW(ParseGraphCenterText("", dot), EConvertError);
}

TEST_F(GraphCenterTest, OnlyNonZeroCombinationsGetARow) {
  dlg.Load(Values());
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("[A] Absolute Frequency Offset"));
  EXPECT_EQ(dlg.ValueCount(), 3);
  EXPECT_EQ(dlg.LinCombCount(), 1);
  ASSERT_EQ(dlg.Grid()->rowCount(), 4);
  EXPECT_EQ(Cell(0, 0), "1");
  EXPECT_EQ(Cell(1, 1), "-2.25000000000 ");
  EXPECT_EQ(Cell(3, 0), "L2");
  // Combinations are numbered on from the 24 channels: L2 is 24 + 2 = 26.
  EXPECT_EQ(dlg.RowChannel(3), 26);
  EXPECT_EQ(dlg.RowColor(3), GetChannelDataColor(Values().LinCombs, 2));
  EXPECT_EQ(dlg.RowColor(0), GetChannelDataColor(Values().Channels, 1));
  EXPECT_EQ(dlg.GetLinCombCenterValue(1), 0.0);
  EXPECT_DOUBLE_EQ(dlg.GetLinCombCenterValue(2), 5e-9);
  // Channel numbers start at 1, and with three values both 0 and 4 lie outside; such a number
  // reads as 0.0.
  EXPECT_EQ(dlg.GetCenterValue(0), 0.0);
  EXPECT_EQ(dlg.GetCenterValue(4), 0.0);
  // A NaN combination counts as shown.
  TGraphCenterValues v = Values();
  v.LinCombValues = {std::numeric_limits<double>::quiet_NaN()};
  dlg.Load(v);
  EXPECT_EQ(dlg.LinCombCount(), 1);
  EXPECT_EQ(Cell(3, 0), "L1");
  // The dialog grows with its rows: every row is visible.
  EXPECT_GE(dlg.Grid()->height(), dlg.Grid()->horizontalHeader()->height() + 4 * TFormGraphCenterZT::kRowHeight);
  test::SaveLook(dlg, "graph_center_zt.png");
}

TEST_F(GraphCenterTest, NoNumberKeepsTheDialogOpenUntilCorrected) {
  dlg.Load(Values());
  dlg.Grid()->item(0, 1)->setText(QStringLiteral("7"));
  dlg.Grid()->item(1, 1)->setText(QStringLiteral("seven"));
  dlg.setResult(QDialog::Rejected);
  // The cells are parsed from the top down: row 0 has stored 7.0 when row 1 raises the box, and
  // channel 2 keeps its loaded -2.25.
  dlg.OkButton()->click();
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  ASSERT_EQ(boxes->shown.size(), 1u);
  EXPECT_EQ(boxes->shown[0].caption, "[A] Absolute Frequency Offset");
  EXPECT_NE(boxes->shown[0].text.find("seven"), std::string::npos);
  EXPECT_EQ(dlg.GetCenterValue(1), 7.0);  // parsed before the faulty cell
  EXPECT_EQ(dlg.GetCenterValue(2), -2.25);
  dlg.Grid()->item(1, 1)->setText(QStringLiteral("-8.5"));
  // Row 3 belongs to L2, so 1e-9 has to land at index 1 of LinCombValues, while index 0, which has
  // no row, keeps its 0.0.
  dlg.Grid()->item(3, 1)->setText(QStringLiteral("1e-9"));
  dlg.OkButton()->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  const TGraphCenterValues r = dlg.Result();
  EXPECT_EQ(r.Values, (std::vector<double>{7.0, -8.5, 3.0}));
  EXPECT_EQ(r.LinCombValues, (std::vector<double>{0.0, 1e-9}));
}

TEST_F(GraphCenterTest, ClearWritesZeroEverywhere) {
  TGraphCenterValues v = Values();
  v.LinCombValues = {1.0, 2.0};
  v.DataKind = gcdRelative;
  dlg.Load(v);
  dlg.ClearButton()->click();
  // The cells get a bare "0", not the exponent form of gcdRelative; the text still parses, so
  // OkBtnClick succeeds.
  for (int r = 0; r < dlg.Grid()->rowCount(); ++r) EXPECT_EQ(Cell(r, 1), "0");
  ASSERT_TRUE(dlg.OkBtnClick());
  EXPECT_EQ(dlg.Result().Values, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(dlg.GetLinCombCenterValue(2), 0.0);
}

TEST_F(GraphCenterTest, SensorCentreFallsBackOnNoNumber) {
  sensor.Load({"[B] Sensor", 0x0000FF, 20.5, 2});
  EXPECT_EQ(sensor.windowTitle(), QStringLiteral("Set center value"));
  EXPECT_EQ(FromQ(sensor.LabelChildCaption()->text()), "[B] Sensor");
  EXPECT_EQ(FromQ(sensor.EditCenterValue()->text()), "20.5");
  EXPECT_EQ(sensor.GetOffset(), 2);
  // An offset of 7 is turned into 0, while 2 and -4 are kept.
  sensor.SetOffset(7);
  EXPECT_EQ(sensor.GetOffset(), 0);
  sensor.SetOffset(-4);
  sensor.EditCenterValue()->setText(QStringLiteral("warm"));
  // "Ok" refuses the text and keeps the dialog open; read anyway, the value
  // last set comes back.
  sensor.setResult(QDialog::Rejected);
  sensor.OkButton()->click();
  EXPECT_NE(sensor.result(), QDialog::Accepted);
  ASSERT_FALSE(boxes->shown.empty());
  EXPECT_NE(boxes->shown.back().text.find("Center value: \"warm\""), std::string::npos) << boxes->shown.back().text;
  // Reading the result does not fail on the text "warm": the last good 20.5 is returned and also
  // written back into the edit field. The offset stays as set.
  const TSensorCenter r = sensor.Result();
  EXPECT_EQ(r.Value, 20.5);
  EXPECT_EQ(r.Offset, -4);
  EXPECT_EQ(FromQ(sensor.EditCenterValue()->text()), "20.5");
  sensor.EditCenterValue()->setText(QStringLiteral("21.25"));
  EXPECT_EQ(sensor.GetCenterValue(), 21.25);
  test::SaveLook(sensor, "graph_center_sensor.png");
}

}  // namespace
}  // namespace qmx
