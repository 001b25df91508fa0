// The value table on a real counter data store: rows, columns, decimal
// alignment, alarm marks, dashes, grey columns, fitting and settings.
#include "views/text_child.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "base/settings_store.h"
#include "fit_check.h"
#include "qt_test_app.h"
#include "shots.h"
#include "table_fixture.h"
#include "widgets/text_grid.h"

namespace qmx {
namespace {

using test::TestTextReport;

// Drives the value table with phase or frequency reports and reads the outcome back from grid
// cells, pixels and settings. Store and session live for one test, and a second view made in the
// same test shares them. Column flags count from 0 while kinds count from 1, so flag 1 belongs to
// kind 2. Cells are addressed as column, row, with row 0 for the titles and column 0 for the
// channel ids.
class TextChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    store = std::make_shared<TQMB_DataManagement>(-1, 0, false);
    session = std::make_unique<test::TTableTestSession>(0, store);
  }
  std::unique_ptr<TTextChild> MakeView(const TTextColumnEnabled& cols) {
    auto v = std::make_unique<TTextChild>(1, TChildNotifyCallback{});
    v->SetMainSession(session.get(), 0, false);
    // The session is in place before the view is created, and the columns are set after it. The
    // view gets a bare pointer, so it must not outlive the fixture's session.
    v->OnFormCreate();
    v->SetColumns(cols);
    v->resize(490, 220);
    v->show();
    return v;
  }
  // ASSERT_EQ returns from this helper alone, so the helper has to be void, and a rejected report
  // marks the test as failed without ending it.
  void Report(int32_t mode, const std::vector<std::string>& values) {
    ASSERT_EQ(store->ExtractData(TestTextReport(mode, values), 1000), 1);
  }
  std::shared_ptr<TQMB_DataManagement> store;
  std::unique_ptr<test::TTableTestSession> session;
};

TEST_F(TextChildTest, FreshViewShowsNoDataAndDefaultColumn) {
  auto v = MakeView(TTextChild::GetDefaultColumns());
  EXPECT_EQ(v->Grid().Cell(1, 1), " no data");
  EXPECT_EQ(v->Grid().ColCount(), 2);
  EXPECT_EQ(v->GetColumns(), (TTextColumnEnabled{false, false, true, false, false, false}));
  // The string changes before the second view is made, so that view's first fill already picks it
  // up.
  session->OpenString = "none";
  auto w = MakeView(TTextChild::GetDefaultColumns());
  EXPECT_EQ(w->Grid().Cell(1, 1), " no connection");
}

TEST_F(TextChildTest, PhaseColumnAlignsDecimalsByPixelWidth) {
  auto v = MakeView({true, false, false, false, false, false});
  Report(rmPhase, {"12.5", "3.14159"});
  v->UpdateDisplay();
  Report(rmPhase, {"12.5", "3.14159"});
  v->UpdateDisplay();
  ASSERT_EQ(v->Grid().RowCount(), 3);
  const std::string a = v->Grid().Cell(1, 1);
  const std::string b = v->Grid().Cell(1, 2);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // Drawn without the prefix, right-aligned: the separators are above each other.
  const std::string da = a.substr(1);
  const std::string db = b.substr(1);
  // Measures from the last separator to the end of the text, padding included. In right-aligned
  // texts equal widths put the separators at the same x. Each text must hold a separator, as npos
  // would make substr throw.
  const auto sepRight = [&](const std::string& t) {
    const size_t p = t.find_last_of(".,");
    return v->Grid().TextWidth(t.substr(p));
  };
  // Padding comes in whole blanks, so the separators may miss each other by up to the width of one
  // blank.
  EXPECT_NEAR(sepRight(da), sepRight(db), v->Grid().TextWidth(" ")) << "[" << da << "] [" << db << "]";
  EXPECT_NE(da.find("12"), std::string::npos);
  EXPECT_EQ(da.back(), ' ');  // padded with blanks
}

TEST_F(TextChildTest, MissingValuesAreDashedAndGreyColumnsMarked) {
  auto v = MakeView({false, true, true, false, false, false});
  Report(rmFrequency, {"10000000.000000000001", "5000000.5"});
  v->UpdateDisplay();
  // Phase differences are not delivered in frequency mode.
  EXPECT_NE(v->Grid().Cell(v->ColumnOfKind(2), 0).find(" (-)"), std::string::npos);
  EXPECT_EQ(v->Grid().Cell(v->ColumnOfKind(3), 0).find(" (-)"), std::string::npos);
  const std::string ph = v->Grid().Cell(v->ColumnOfKind(2), 1);
  // A missing value may appear as an empty cell or as dashes alone; a single digit would fail.
  EXPECT_TRUE(ph.empty() || ph.find_first_not_of('-') == std::string::npos) << ph;
  QApplication::processEvents();
  const QImage img = v->grab().toImage();
  const QRect rc = v->Grid().CellRect(v->ColumnOfKind(2), 1);
  // Two pixels inside the corner the background shows even where dashes fill the middle of the
  // cell.
  const QPoint at = v->Grid().viewport()->mapTo(v.get(), rc.topLeft() + QPoint(2, 2));
  EXPECT_EQ(img.pixelColor(at), QColor(0x80, 0x80, 0x80));
  test::SaveShot(img, "textviews_value_freq.png");
}

// The " (-)" marks of the titles follow the measuring mode: a table made
// before the first report marks every kind, the first phase report clears
// them, frequency reports mark the phase kinds.
TEST_F(TextChildTest, MissingMarksFollowTheMode) {
  auto v = MakeView({true, true, true, true, true, true});
  v->UpdateDisplay();
  auto marked = [&](int32_t k) { return v->Grid().Cell(v->ColumnOfKind(k), 0).find(" (-)") != std::string::npos; };
  for (int32_t k = 1; k <= TTextChild::kKinds; ++k) EXPECT_TRUE(marked(k)) << k;
  store->SetNewHeader(test::TestHeaderWord(rmPhase));
  Report(rmPhase, {"12.5", "3.14159"});
  v->UpdateDisplay();
  for (int32_t k = 1; k <= TTextChild::kKinds; ++k) EXPECT_FALSE(marked(k)) << k;
  store->SetNewHeader(test::TestHeaderWord(rmFrequency));
  Report(rmFrequency, {"10000000.5", "5000000.25"});
  v->UpdateDisplay();
  // In frequency mode kinds 3 and 4 stay clear, while 1, 2, 5 and 6 are marked.
  for (int32_t k = 1; k <= TTextChild::kKinds; ++k) EXPECT_EQ(marked(k), k != 3 && k != 4) << k;
}

TEST_F(TextChildTest, RowsFollowEnabledChannels) {
  auto v = MakeView(TTextChild::GetDefaultColumns());
  Report(rmFrequency, {"1.5", "2.5", "3.5", "4.5"});
  v->UpdateDisplay();
  EXPECT_EQ(v->Grid().RowCount(), 5);
  v->SetChannelEnabled(3, false);
  v->UpdateDisplay();
  EXPECT_EQ(v->Grid().RowCount(), 4);
  // Row 0 is the title row, so 0 stands for no row. Channel 4 moves up from row 4 to row 3, and
  // its id in column 0 moves with it.
  EXPECT_EQ(v->RowOfChannel(3), 0);
  EXPECT_EQ(v->RowOfChannel(4), 3);
  EXPECT_EQ(v->Grid().Cell(0, 3), GetChannelDataId(session->Channels, 4));
}

TEST_F(TextChildTest, FontFitsBoundedAtManySizes) {
  auto v = MakeView({true, true, true, true, true, true});
  Report(rmPhase, {"12.5", "3.14159"});
  for (QSize s : {QSize(220, 81), QSize(1, 1), QSize(490, 220), QSize(1600, 300), QSize(4000, 2000)}) {
    v->resize(s);
    v->UpdateDisplay();
    const int size = v->Grid().FontSize();
    EXPECT_GE(size, TTableChild::kMinFontSize) << s.width();
    EXPECT_LE(size, TTableChild::kMaxFontSize) << s.width();
  }
  // No columns at all: the fitting runs without a division by zero.
  v->SetColumns({});
  v->UpdateDisplay();
  SUCCEED();
}

// Small, default and large windows with 1..6 columns and four rows.
TEST_F(TextChildTest, TableFitsOrUsesTheSmallestFont) {
  for (int32_t k = 1; k <= TTextChild::kKinds; ++k) {
    TTextColumnEnabled cols(TTextChild::kKinds, false);
    for (int32_t i = 0; i < k; ++i) cols[static_cast<size_t>(i)] = true;
    auto v = MakeView(cols);
    Report(rmPhase, {"12.5", "3.14159", "-7.25", "1234.5"});
    for (const QSize size : {QSize(160, 70), QSize(490, 220), QSize(1600, 900)}) {
      v->resize(size);
      QApplication::processEvents();
      v->UpdateDisplay();
      ASSERT_EQ(v->Grid().RowCount(), 5);
      // At 1600 all six columns must fit, at 490 just one or two, and at 160 no fit is demanded: k
      // = 3 at 490x220 gives false.
      const bool mustFit = size.width() == 1600 || (size.width() == 490 && k <= 2);
      test::ExpectTableFits(*v, mustFit, fmt::format("{} columns at {}x{}", k, size.width(), size.height()));
      if (size.width() == 490) test::SaveShot(v->grab().toImage(), fmt::format("value_{}cols.png", k));
    }
  }
}

TEST_F(TextChildTest, ColumnsRoundTripAndEmptyListFallsBack) {
  TAppSettings settings;
  {
    // The view is gone at the end of the block, so its columns can reach the next view through the
    // settings alone.
    auto v = MakeView({true, false, false, true, false, true});
    v->SaveSettings(settings, "View_1_");
  }
  EXPECT_EQ(settings.GetString("View_1_Columns", ""), "100101");
  auto w = MakeView(TTextChild::GetDefaultColumns());
  w->ReadSettings(settings, "View_1_");
  EXPECT_EQ(w->GetColumns(), (TTextColumnEnabled{true, false, false, true, false, true}));
  // On entry w has kinds 1, 4 and 6 on, so the default, kind 3 alone, shows as a change.
  for (const char* stored : {"", "000000"}) {
    settings.SetString("View_2_Columns", stored);
    w->ReadSettings(settings, "View_2_");
    EXPECT_EQ(w->GetColumns(), TTextChild::GetDefaultColumns()) << stored;
  }
  TAppSettings none;
  none.RequireIniVersion(5);
  w->ReadSettings(none, "View_3_");
  EXPECT_EQ(w->GetColumns(), TTextChild::GetDefaultColumns());
}

TEST_F(TextChildTest, RepeatedRefreshKeepsCells) {
  auto v = MakeView({false, false, true, true, false, false});
  Report(rmFrequency, {"10.25", "20.5"});
  // The data stay the same, so the refreshes must neither add nor drop cells: titles plus two
  // channels make 3 rows, ids plus two kinds make 3 columns.
  for (int i = 0; i < 10000; ++i) v->UpdateDisplay();
  EXPECT_EQ(v->Grid().RowCount(), 3);
  EXPECT_EQ(v->Grid().ColCount(), 3);
}

}  // namespace
}  // namespace qmx
