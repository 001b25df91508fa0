// The Allan table over its taus on a real counter data store.
#include "views/text_allan_child.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include "base/settings_store.h"
#include "fit_check.h"
#include "qt_test_app.h"
#include "shots.h"
#include "table_fixture.h"
#include "widgets/text_grid.h"

namespace qmx {
namespace {

// Feeds text reports into a real store and checks the Allan table a view builds from it. The
// session wraps the shared store and each view gets a bare pointer to that session, so a view must
// be gone before the fixture is; the tests hold views in locals, which end first. After new
// reports the tests call UpdateDisplay before they read cells.
class TextAllanChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    store = std::make_shared<TQMB_DataManagement>(-1, 0, false);
    session = std::make_unique<test::TTableTestSession>(0, store);
  }
  std::unique_ptr<TTextAllanChild> MakeView() {
    auto v = std::make_unique<TTextAllanChild>(1, TChildNotifyCallback{});
    v->SetMainSession(session.get(), 0, false);
    v->OnFormCreate();
    v->resize(600, 200);
    v->show();
    return v;
  }
  std::shared_ptr<TQMB_DataManagement> store;
  std::unique_ptr<test::TTableTestSession> session;
};

TEST(AllanTextTest, CaptionsAndValueTexts) {
  struct Row {
    int64_t factor;
    int32_t ms;
    const char* text;
  };
  // The caption is factor times interval, in ms below one second and in s from there on: 500 x 1
  // stays 500 ms, while 10 x 100 = 1000 ms turns into 1 s.
  const Row rows[] = {{1, 100, "100 ms"},       {10, 100, "1 s"},          {100000, 100, "10000 s"},
                      {1000000, 100, "100000 s"}, {5, 0, "0 ms"},          {500, 1, "500 ms"},
                      {1000000, 20000, "20000000 s"},  // 2e10 ms: beyond 32 bits
                      {1000000, 1000000, "1000000000 s"}};
  for (const auto& r : rows) EXPECT_EQ(AllanTauCaption(r.factor, r.ms), r.text) << r.factor << "x" << r.ms;
  EXPECT_EQ(AllanValueText(0.0, '.'), "0");
  // Four significant digits, so 1.234567 rounds to 1.235; the exponent has at least two digits and
  // grows to three for 123.
  EXPECT_EQ(AllanValueText(1.234567e-11, '.'), "1.235E-11");
  EXPECT_EQ(AllanValueText(2.5e-9, ','), "2,500E-09");
  EXPECT_EQ(AllanValueText(3.0e123, '.'), "3.000E+123");
}

TEST_F(TextAllanChildTest, HeadersFollowTheInterval) {
  auto v = MakeView();
  EXPECT_EQ(v->Grid().ColCount(), 8);  // taus 1, 10, 100 ... 1000000
  // No interval is set yet, so each factor is multiplied by 0.
  for (int c = 1; c < 8; ++c) EXPECT_EQ(v->Grid().Cell(c, 0), "0 ms");
  v->SetIntervalMs(100);
  store->SetNewHeader(test::TestHeaderWord(rmFrequency));
  store->ExtractData(test::TestTextReport(rmFrequency, {"10000000.0001"}), 1000);
  v->UpdateDisplay();
  const char* expected[] = {"100 ms", "1 s", "10 s", "100 s", "1000 s", "10000 s", "100000 s"};
  for (int c = 1; c < 8; ++c) EXPECT_EQ(v->Grid().Cell(c, 0), expected[c - 1]);
}

TEST_F(TextAllanChildTest, ValuesFillComputedTausAndGreyTheRest) {
  auto v = MakeView();
  v->SetIntervalMs(1000);
  v->SetColumns({true, true, true, true, true});
  for (int i = 0; i < 40; ++i) {
    // The offsets run -0.001, +0.002, -0.003, +0.001 and so on, so neighbouring readings differ
    // and the deviation is not zero.
    const double f = 10000000.0 + (i % 2 ? 0.001 : -0.001) * (1 + i % 3);
    ASSERT_EQ(store->ExtractData(test::TestTextReport(rmFrequency, {fmt::format("{:.6f}", f), "5000000.0"}), 1000 * i), 1);
  }
  v->UpdateDisplay();
  ASSERT_EQ(v->Grid().RowCount(), 3);
  const int last = v->LastTau();
  // LastTau is a zero-based index while TauColumn counts from 1, so last + 2 is the first tau
  // without a value: last = 1 leaves taus 3 to 5 to the loop below.
  ASSERT_GE(last, 0);
  const auto values = store->GetAllanValues(1);
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(v->Grid().Cell(1, 1), AllanValueText(values[0], '.'));
  // Taus beyond the engine's last computed one: empty and grey.
  for (int t = last + 2; t <= 5; ++t) EXPECT_EQ(v->Grid().Cell(v->TauColumn(t), 1), "") << t;
  QApplication::processEvents();
  const QImage img = v->grab().toImage();
  test::SaveShot(img, "textviews_allan.png");
  if (last + 2 <= 5) {
    const QRect rc = v->Grid().CellRect(v->TauColumn(5), 1);
    // The grab covers the whole view, so the cell centre is mapped from viewport to view
    // coordinates; the cell has no text, hence its centre shows plain background.
    EXPECT_EQ(img.pixelColor(v->Grid().viewport()->mapTo(v.get(), rc.center())), QColor(0x80, 0x80, 0x80));
  }
  // A switched-off channel gives up its row.
  v->SetChannelEnabled(1, false);
  v->UpdateDisplay();
  EXPECT_EQ(v->Grid().RowCount(), 2);
  EXPECT_EQ(v->RowOfChannel(2), 1);
}

TEST_F(TextAllanChildTest, LastColumnStaysAndSettingsRoundTrip) {
  auto v = MakeView();
  v->SetColumns({false, false, false, true});
  ASSERT_EQ(v->Grid().ColCount(), 2);
  v->FixedCellClick(1, 0);  // the last shown tau only beeps
  v->UpdateDisplay();
  EXPECT_EQ(v->GetColumns()[3], true);
  TAppSettings settings;
  v->SaveSettings(settings, "View_4_");
  // One character per tau: the four flags set above are saved at the full length of 19, with the
  // fourth as the only 1.
  EXPECT_EQ(settings.GetString("View_4_Columns", ""), "0001000000000000000");
  auto w = MakeView();
  w->ReadSettings(settings, "View_4_");
  EXPECT_EQ(w->GetColumns(), v->GetColumns());
  // On entry w holds the single column read from View_4_, so a fallback to the defaults shows as a
  // change.
  for (const char* stored : {"", "0000000000000000000"}) {
    settings.SetString("View_5_Columns", stored);
    w->ReadSettings(settings, "View_5_");
    EXPECT_EQ(w->GetColumns(), TTextAllanChild::GetDefaultColumns()) << stored;
  }
}

// Small, default and large windows with 1..6 tau columns.
TEST_F(TextAllanChildTest, TableFitsOrUsesTheSmallestFont) {
  for (int i = 0; i < 40; ++i) {
    const double f = 10000000.0 + (i % 2 ? 0.001 : -0.001) * (1 + i % 3);
    ASSERT_EQ(store->ExtractData(test::TestTextReport(rmFrequency, {fmt::format("{:.6f}", f), "5000000.0"}), 1000 * i), 1);
  }
  for (int32_t k = 1; k <= 6; ++k) {
    auto v = MakeView();
    v->SetIntervalMs(1000);
    TTextColumnEnabled cols(TTextAllanChild::kTaus, false);
    // The first k factors are switched on, so k = 3 shows 1, 10 and 100.
    for (int32_t i = 0; i < k; ++i) cols[static_cast<size_t>(i)] = true;
    v->SetColumns(cols);
    for (const QSize size : {QSize(100, 50), QSize(490, 220), QSize(1600, 900)}) {
      v->resize(size);
      QApplication::processEvents();
      v->UpdateDisplay();
      ASSERT_EQ(v->Grid().RowCount(), 3);
      // Fitting is demanded from a width of 490 up; at 100x50 the flag is false for every k.
      test::ExpectTableFits(*v, size.width() >= 490, fmt::format("{} taus at {}x{}", k, size.width(), size.height()));
      if (size.width() == 490) test::SaveShot(v->grab().toImage(), fmt::format("allan_table_{}taus.png", k));
    }
  }
}

TEST_F(TextAllanChildTest, NarrowWindowKeepsMinimumFont) {
  auto v = MakeView();
  // All 19 taus are on, the widest table this view can show.
  v->SetColumns(TTextColumnEnabled(19, true));
  for (QSize s : {QSize(50, 40), QSize(1, 1), QSize(3000, 300)}) {
    v->resize(s);
    v->UpdateDisplay();
    EXPECT_GE(v->Grid().FontSize(), TTableChild::kMinHeaderFontSize);
    EXPECT_LE(v->Grid().FontSize(), TTableChild::kMaxFontSize);
  }
}

}  // namespace
}  // namespace qmx
