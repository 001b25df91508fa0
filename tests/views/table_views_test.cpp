// The HMV, raw and sensor tables on real data stores (the sensor table through
// a fake of the sensor seam).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include "base/settings_store.h"
#include "fit_check.h"
#include "qt_test_app.h"
#include "shots.h"
#include "sessions/hmv_data.h"
#include "table_fixture.h"
#include "views/hmv_child.h"
#include "views/text_allan_child.h"
#include "views/text_child.h"
#include "views/raw_child.h"
#include "widgets/channels.h"
#include "widgets/text.h"
#include "widgets/text_grid.h"

namespace qmx {
namespace {

// Feeds the table views from pointers that a test sets, so that HMV, raw and sensor tables run on
// real stores without a device. The fixture installs this seam before any view exists. A test sets
// partner or sensor where its table needs one, makes the view, puts a report into a store and
// calls UpdateDisplay to bring the data into the grid cells it then checks. The session asked
// about is ignored, so one answer serves every session. Nothing pointed to is owned here, so it
// has to outlive the views.
class PartnerSeam : public TViewSessionSeam {
 public:
  TSessionItem* partner = nullptr;
  TSensorTableData* sensor = nullptr;
  TSessionItem* CopyPartner(const TSessionItem& /*s*/) const override { return partner; }
  // The deleter does nothing because the fake sensor is a local of the test; a normal shared_ptr
  // would delete a stack object. With sensor unset the result compares equal to null.
  std::shared_ptr<TSensorTableData> SensorData(const TSessionItem& /*s*/) const override {
    return std::shared_ptr<TSensorTableData>(sensor, [](TSensorTableData*) {});
  }
};

// The channel count follows the size of values, so a test adds table rows just by listing more
// numbers. All channels share one unit.
class FakeSensor : public TSensorTableData {
 public:
  std::vector<double> values;
  std::string unit = "°C";
  int32_t ChannelCount() const override { return static_cast<int32_t>(values.size()); }
  std::vector<double> LastValues() const override { return values; }
  std::string UnitText(int32_t /*channel*/) const override { return unit; }
};

// Holds a counter session (index 0, QMB store) and its copy session (index 1, HMV store). The
// tests keep the stores as well and feed them directly; the views reach the same objects through
// the sessions.
class TableViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    SetViewSessionSeam(&seam);
    qmb = std::make_shared<TQMB_DataManagement>(-1, 0, false);
    hmv = std::make_shared<THMV_DataManagement>(-1, 1, true);
    main = std::make_unique<test::TTableTestSession>(0, qmb);
    copy = std::make_unique<test::TTableTestSession>(1, hmv);
    copy->IsCopy = true;
  }
  // The seam is a member of the fixture, so the global pointer to it has to be cleared before the
  // fixture is destroyed. The views are locals of the test body and are already gone by now.
  void TearDown() override { SetViewSessionSeam(nullptr); }
  // The session is set before OnFormCreate, and the view is shown at its final size. No refresh is
  // run here: a test that feeds data afterwards has to call UpdateDisplay itself.
  template <class V>
  std::unique_ptr<V> Make(TSessionItem* s, QSize size = QSize(398, 169)) {
    auto v = std::make_unique<V>(1, TChildNotifyCallback{});
    v->SetMainSession(s, s->Index, s->IsCopy);
    v->OnFormCreate();
    v->resize(size);
    v->show();
    return v;
  }
  PartnerSeam seam;
  std::shared_ptr<TQMB_DataManagement> qmb;
  std::shared_ptr<THMV_DataManagement> hmv;
  std::unique_ptr<test::TTableTestSession> main;
  std::unique_ptr<test::TTableTestSession> copy;
};

TEST_F(TableViewsTest, HmvViewWithoutPartnerShowsNoData) {
  // The partner is left null, so the view of the counter session finds no HMV store.
  auto v = Make<THmvChild>(main.get());
  EXPECT_EQ(v->HmvData(), nullptr);
  v->UpdateDisplay();
  EXPECT_EQ(v->Grid().Cell(1, 1), "no data");
}

TEST_F(TableViewsTest, HmvViewOfMainSessionReadsThePartner) {
  seam.partner = copy.get();
  auto v = Make<THmvChild>(main.get());
  EXPECT_EQ(v->HmvSession(), copy.get());
  EXPECT_EQ(v->HmvData(), hmv.get());
  // With every kind on, kind k sits in column k, because column 0 holds the row labels.
  v->SetColumns({true, true, true, true});
  EXPECT_EQ(v->GetColumns(), (TTextColumnEnabled{true, true, true, true}));
  EXPECT_EQ(v->ColumnOfKind(3), 3);
  EXPECT_EQ(v->ColumnOfKind(4), 4);
  ASSERT_TRUE(hmv->ExtractHmvData(test::TestHmvReport({100.5})));
  v->UpdateCaption();
  v->UpdateDisplay();
  EXPECT_EQ(v->Grid().ColCount(), 5);
  // One channel: the difference kinds are not delivered.
  EXPECT_EQ(v->Grid().Cell(v->ColumnOfKind(1), 0), "Time Interval [ns]");
  for (int k = 2; k <= 4; ++k) EXPECT_NE(v->Grid().Cell(v->ColumnOfKind(k), 0).find(" (-)"), std::string::npos) << k;
  // Kinds count from 1 in ColumnOfKind but from 0 in GetValueText, so kind 1 of channel 1 is
  // GetValueText(0, 1).
  EXPECT_EQ(v->Grid().Cell(v->ColumnOfKind(1), 1), hmv->GetValueText(0, 1));
  ASSERT_TRUE(hmv->ExtractHmvData(test::TestHmvReport({100.5, 130.25})));
  v->ChannelCount();
  v->UpdateDisplay();
  EXPECT_EQ(v->Grid().RowCount(), 3);
  for (int k = 2; k <= 4; ++k) EXPECT_EQ(v->Grid().Cell(v->ColumnOfKind(k), 0).find(" (-)"), std::string::npos) << k;
  EXPECT_EQ(v->Grid().Cell(v->ColumnOfKind(2), 2), hmv->GetValueText(1, 2));
  QApplication::processEvents();
  test::SaveShot(v->grab().toImage(), "textviews_hmv.png");
}

// The difference is marked " (-)" while the store holds fewer than two
// channels; the mark goes with the refresh that shows the second channel, for
// real and for virtual channels.
TEST_F(TableViewsTest, HmvMissingMarkFollowsTheChannels) {
  // Virtual channel 1 is channel 2 with weight 1, as f[0] belongs to channel 1 and stays 0.
  TChannelFactors f{};
  f[1] = 1.0;
  hmv->SetVirtualFactors(1, f);
  copy->VirtualChannels.Count = 1;
  for (const bool isVirtual : {false, true}) {
    SCOPED_TRACE(isVirtual ? "virtual" : "real");
    // Clears the two channels fed in the real round; the virtual round has to start from a single
    // channel again to see the mark appear.
    hmv->Reset();
    auto v = Make<THmvChild>(copy.get());
    v->SetVirtualChannels(isVirtual);
    v->SetColumns(THmvChild::GetDefaultColumns());
    ASSERT_TRUE(hmv->ExtractHmvData(test::TestHmvReport({100.5})));
    v->UpdateDisplay();
    EXPECT_NE(v->Grid().Cell(v->ColumnOfKind(2), 0).find(" (-)"), std::string::npos);
    EXPECT_NE(FromQ(v->windowTitle()).find(" (-)"), std::string::npos);
    ASSERT_TRUE(hmv->ExtractHmvData(test::TestHmvReport({100.5, 130.25})));
    v->UpdateDisplay();
    EXPECT_EQ(v->Grid().Cell(v->ColumnOfKind(2), 0), "Interval Difference [ns]");
    EXPECT_EQ(FromQ(v->windowTitle()).find(" (-)"), std::string::npos) << FromQ(v->windowTitle());
  }
}

// Every channel switched off: the rows stay, their values are dashed, not
// shown as live.
TEST_F(TableViewsTest, HmvRowsOfChannelsAllOffAreDashed) {
  // A view made on the copy session reads that session's own store, so no partner is needed.
  auto v = Make<THmvChild>(copy.get());
  ASSERT_TRUE(hmv->ExtractHmvData(test::TestHmvReport({100.5, 130.25})));
  v->UpdateDisplay();
  ASSERT_EQ(v->Grid().RowCount(), 3);
  EXPECT_EQ(v->Grid().Cell(1, 1), hmv->GetValueText(0, 1));
  v->SetChannelEnabled(1, false);
  v->SetChannelEnabled(2, false);
  // New values arrive while both channels are off, so the dashes below show that fresh data does
  // not reach the cells either.
  ASSERT_TRUE(hmv->ExtractHmvData(test::TestHmvReport({200.5, 230.25})));
  v->UpdateDisplay();
  EXPECT_EQ(v->Grid().RowCount(), 3);
  for (int32_t row = 1; row <= 2; ++row)
    for (int32_t col = 1; col < v->Grid().ColCount(); ++col) EXPECT_EQ(v->Grid().Cell(col, row), "-") << col << "," << row;
  // One enabled channel is enough for the filter to apply again: the title row plus channel 2
  // gives 2 rows, and row 1 now belongs to channel 2.
  v->SetChannelEnabled(2, true);
  v->UpdateDisplay();
  EXPECT_EQ(v->Grid().RowCount(), 2);
  EXPECT_EQ(v->Grid().Cell(1, 1), hmv->GetValueText(0, 2));
}

// Clicks on the fixed cells, as the grid reports them: a column title switches
// its kind off (the last kind shown stays), a row label its channel.
TEST_F(TableViewsTest, HmvFixedCellClicksSwitchKindsAndChannelsOff) {
  auto v = Make<THmvChild>(copy.get());
  v->SetColumns({true, true, false, false});
  ASSERT_TRUE(hmv->ExtractHmvData(test::TestHmvReport({100.5, 130.25})));
  v->UpdateDisplay();
  ASSERT_EQ(v->Grid().RowCount(), 3);
  // The test calls the grid's handler directly, so the view must have set it first.
  ASSERT_TRUE(v->Grid().FixedCellClick);
  // Arguments are column, then row: row 0 is the title of a kind, column 0 the label of a channel.
  v->Grid().FixedCellClick(v->ColumnOfKind(2), 0);
  EXPECT_EQ(v->GetColumns(), (TTextColumnEnabled{true, false, false, false}));
  v->UpdateDisplay();
  EXPECT_EQ(v->Grid().ColCount(), 2);
  EXPECT_EQ(v->Grid().Cell(1, 0), "Time Interval [ns]");
  // Only kind 1 is left, so this click must change nothing.
  v->Grid().FixedCellClick(1, 0);
  EXPECT_EQ(v->GetColumns(), (TTextColumnEnabled{true, false, false, false}));
  v->Grid().FixedCellClick(0, 1);
  EXPECT_FALSE(GetChannelDataEnabled(v->ChannelRecord(), 1));
  EXPECT_TRUE(GetChannelDataEnabled(v->ChannelRecord(), 2));
  v->UpdateDisplay();
  EXPECT_EQ(v->Grid().RowCount(), 2);
  EXPECT_EQ(v->RowOfChannel(2), 1);
  EXPECT_EQ(v->Grid().Cell(1, 1), hmv->GetValueText(0, 2));
  // The selector below the table follows the record.
  EXPECT_FALSE(GetChannelDataEnabled(v->ChannelGrid().ChannelData(), 1));
}

TEST_F(TableViewsTest, HmvColumnsSettingsAndFallback) {
  auto v = Make<THmvChild>(copy.get());
  EXPECT_EQ(v->HmvData(), hmv.get());
  TAppSettings settings;
  // Every stored kind is shown, the averages too; the text goes back as it was read.
  settings.SetString("View_2_Columns", "1, 0, 0, 1, ");
  v->ReadSettings(settings, "View_2_");
  EXPECT_EQ(v->GetColumns(), (TTextColumnEnabled{true, false, false, true}));
  // Kinds 1 and 4 plus the label column make 3 columns.
  EXPECT_EQ(v->Grid().ColCount(), 3);
  // Saved under a prefix not used before, so the text found there can only come from this call.
  v->SaveSettings(settings, "View_3_");
  EXPECT_EQ(settings.GetString("View_3_Columns", ""), "1, 0, 0, 1, ");
  settings.SetString("View_5_Columns", "0, 1, 1, 1, ");
  v->ReadSettings(settings, "View_5_");
  EXPECT_EQ(v->GetColumns(), (TTextColumnEnabled{false, true, true, true}));
  // A choice with every kind off would leave no value column, so it falls back to the defaults
  // just like text that cannot be parsed.
  for (const char* stored : {"", "0, 0, 0, 0, ", "garbage"}) {
    settings.SetString("View_4_Columns", stored);
    v->ReadSettings(settings, "View_4_");
    EXPECT_EQ(v->GetColumns(), THmvChild::GetDefaultColumns()) << stored;
    // What could not be read is kept; an empty value gets the columns shown.
    v->SaveSettings(settings, "View_4_");
    EXPECT_EQ(settings.GetString("View_4_Columns", ""), *stored ? stored : "1, 1, 0, 0, ") << stored;
  }
  // A changed choice is saved as it is.
  settings.SetString("View_6_Columns", "1, 0, 0, 1");
  // The stored text lacks the trailing separator. Once the choice changes, the text is built anew
  // and ends with ", ".
  v->ReadSettings(settings, "View_6_");
  v->SetColumns({true, true, false, true});
  v->SaveSettings(settings, "View_6_");
  EXPECT_EQ(settings.GetString("View_6_Columns", ""), "1, 1, 0, 1, ");
}

TEST_F(TableViewsTest, HmvLowWindowLimitsTheFont) {
  auto v = Make<THmvChild>(copy.get(), QSize(600, 400));
  ASSERT_TRUE(hmv->ExtractHmvData(test::TestHmvReport({100.5, 130.25, 90.0, 80.0})));
  v->UpdateDisplay();
  const int tall = v->MaxFontSize();
  // The width stays at 600, so the smaller limit comes from the height alone.
  v->resize(600, 100);
  v->UpdateDisplay();
  EXPECT_LT(v->MaxFontSize(), tall);
  // The limit can drop below the smallest header font, and the grid font does not follow it there;
  // hence the larger of the two is the bound.
  EXPECT_LE(v->Grid().FontSize(), std::max(v->MaxFontSize(), TTableChild::kMinHeaderFontSize));
  // A very wide window leaves plenty of room for larger text, yet the low height must still hold
  // the font down.
  v->resize(2000, 100);
  v->UpdateDisplay();
  EXPECT_LE(v->Grid().FontSize(), std::max(v->MaxFontSize(), TTableChild::kMinHeaderFontSize));
  v->resize(1, 1);
  v->UpdateDisplay();
  EXPECT_GE(v->Grid().FontSize(), TTableChild::kMinHeaderFontSize);
}

TEST_F(TableViewsTest, RawTableLabelsRowsWithNumbersAndWidens) {
  // The channel gets an ID so that the row label "1" below proves that the raw table shows the
  // number instead.
  SetChannelDataId(main->Channels, 1, "Maser");
  auto v = Make<TRawChild>(main.get(), QSize(274, 169));
  EXPECT_EQ(v->Grid().Cell(1, 0), "T1   T2   T3");
  // The store is put into raw mode before the raw report is read. The report is the header word
  // followed by three hex words per channel, here 1 2 3 and 4 5 6, which gives two rows below the
  // title.
  qmb->SetNewHeader(test::TestHeaderWord(rmRawData));
  const std::string report = fmt::format("{:04X}; {:04X} {:04X} {:04X}; {:04X} {:04X} {:04X}",
                                         test::TestHeaderWord(rmRawData), 1, 2, 3, 4, 5, 6);
  qmb->ExtractRawData(report, 1000);
  v->UpdateDisplay();
  ASSERT_EQ(v->Grid().RowCount(), 3);
  EXPECT_EQ(v->Grid().Cell(0, 1), "1");
  EXPECT_EQ(v->Grid().Cell(1, 1), qmb->GetRawDataText(1));
  // The corner cell toggles the channel selector; its sign shows what the next click does.
  v->FixedCellClick(0, 0);
  EXPECT_EQ(v->Grid().Cell(0, 0), "-");
  v->FixedCellClick(0, 0);
  EXPECT_EQ(v->Grid().Cell(0, 0), "+");
  QApplication::processEvents();
  test::SaveShot(v->grab().toImage(), "textviews_raw.png");
}

TEST_F(TableViewsTest, SensorTableTwoDecimalsAndUnits) {
  // Declared before the view, so it is destroyed after it; the seam only lends the pointer.
  FakeSensor sensor;
  sensor.values = {21.5, 3.0};
  seam.sensor = &sensor;
  main->SessionType = 1;
  auto v = Make<TTextSensorChild>(main.get(), QSize(274, 213));
  v->UpdateDisplay();
  EXPECT_EQ(v->Grid().Cell(1, 1), "21.50");
  EXPECT_EQ(v->Grid().Cell(1, 2), "3.00");
  EXPECT_EQ(v->Grid().Cell(2, 1), "°C");
  // The separator is applied when the cells are refreshed, so the same 21.5 changes from "21.50"
  // to "21,50" without new data.
  v->DecimalSeparator = ',';
  v->UpdateDisplay();
  EXPECT_EQ(v->Grid().Cell(1, 1), "21,50");
  sensor.unit = "°F";
  // No UpdateDisplay follows, so this call itself has to bring the new unit into the cells.
  v->SettingsChanged(4);
  EXPECT_EQ(v->Grid().Cell(2, 2), "°F");
  QApplication::processEvents();
  test::SaveShot(v->grab().toImage(), "textviews_sensor.png");
}

// Every table names its session's friendly name in the caption.
TEST_F(TableViewsTest, CaptionsNameTheSession) {
  main->FriendlyName = "Lab";
  copy->FriendlyName = "Lab";
  // rfind with position 0 matches only at the start, so this tests a prefix. The letter follows
  // the session index: 0 gives A, 1 gives B.
  EXPECT_EQ(FromQ(Make<TTextChild>(main.get())->windowTitle()).rfind("[A: Lab] Text: ", 0), 0u);
  EXPECT_EQ(FromQ(Make<TRawChild>(main.get())->windowTitle()).rfind("[A: Lab] ", 0), 0u);
  EXPECT_EQ(FromQ(Make<THmvChild>(copy.get())->windowTitle()).rfind("[B: Lab] Text: ", 0), 0u);
  EXPECT_EQ(FromQ(Make<TTextAllanChild>(main.get())->windowTitle()).rfind("[A: Lab] ", 0), 0u);
  FakeSensor sensor;
  sensor.values = {21.5};
  seam.sensor = &sensor;
  // Changed only after the counter tables are checked, because they use the same session object.
  main->SessionType = 1;
  EXPECT_EQ(FromQ(Make<TTextSensorChild>(main.get())->windowTitle()).rfind("[A: Lab] ", 0), 0u);
}

// Small, default and large windows: HMV tables with 1..4 columns, the raw
// table and the sensor table, six rows each.
// Without HMV data the table shows "no data" and still fits its window to the
// titles of its columns.
TEST_F(TableViewsTest, HmvTableWithoutDataFitsItsTitles) {
  // The window is first made tiny, so the sizes below are reached by growing from a cramped
  // layout.
  auto v = Make<THmvChild>(copy.get());
  v->resize(120, 40);
  QApplication::processEvents();
  v->SetColumns(THmvChild::GetDefaultColumns());
  for (const QSize size : {QSize(200, 80), QSize(398, 169)}) {
    v->resize(size);
    QApplication::processEvents();
    v->UpdateDisplay();
    const TTextGrid& g = v->Grid();
    ASSERT_EQ(g.Cell(1, 1), "no data");
    for (int c = 1; c < g.ColCount(); ++c)
      if (size.width() >= 398) {
        // Measured at the smallest font, not the current one: each column must be at least wide
        // enough for its title at that size. The 200 pixel window is exempt and only has to show
        // "no data".
        EXPECT_LE(g.TextWidth(g.Cell(c, 0), TTableChild::kMinFontSize), g.ColWidth(c)) << g.Cell(c, 0);
      }
  }
}

TEST_F(TableViewsTest, TablesFitOrUseTheSmallestFont) {
  const std::vector<double> ns{100.5, 130.25, 90.0, 80.0, 70.125, 60.0};
  ASSERT_TRUE(hmv->ExtractHmvData(test::TestHmvReport(ns)));
  qmb->SetNewHeader(test::TestHeaderWord(rmRawData));
  std::string raw = fmt::format("{:04X}", test::TestHeaderWord(rmRawData));
  for (int32_t ch = 0; ch < 6; ++ch) raw += fmt::format("; {:04X} {:04X} {:04X}", ch, ch + 1, ch + 2);
  qmb->ExtractRawData(raw, 1000);
  FakeSensor sensor;
  sensor.values = {21.5, 3.0, 1013.25, 45.5, -2.25, 0.5};
  seam.sensor = &sensor;
  // Tries a tiny, the design and a large window. The flag for ExpectTableFits is true from the
  // design width on: for the raw table 120 < 274 gives false, 274 and 1600 give true. Seven rows
  // are the title and six channels. A failed ASSERT leaves only this lambda, so the remaining
  // tables are still checked.
  auto check = [&](TTableChild& v, QSize design, const std::string& what) {
    for (const QSize size : {QSize(120, 60), design, QSize(1600, 900)}) {
      v.resize(size);
      QApplication::processEvents();
      v.UpdateDisplay();
      ASSERT_EQ(v.Grid().RowCount(), 7) << what;
      test::ExpectTableFits(v, size.width() >= design.width(),
                            fmt::format("{} at {}x{}", what, size.width(), size.height()));
      test::SaveShot(v.grab().toImage(), fmt::format("{}_{}x{}.png", what, size.width(), size.height()));
    }
  };
  for (int32_t k = 1; k <= THmvChild::kKinds; ++k) {
    auto v = Make<THmvChild>(copy.get());
    TTextColumnEnabled cols(THmvChild::kKinds, false);
    // Switches on the first k kinds, so k = 3 gives true, true, true, false. More than two kinds
    // get a wider design size.
    for (int32_t i = 0; i < k; ++i) cols[static_cast<size_t>(i)] = true;
    v->SetColumns(cols);
    check(*v, k <= 2 ? QSize(398, 169) : QSize(600, 169), fmt::format("hmv{}", k));
  }
  // The temporary view lives until the end of the full expression, so it is valid throughout the
  // check.
  check(*Make<TRawChild>(main.get()), QSize(274, 169), "raw");
  // The session type is switched only here, after the raw table on the same session has been
  // checked and destroyed.
  auto sensorView = [&] {
    main->SessionType = 1;
    return Make<TTextSensorChild>(main.get());
  }();
  check(*sensorView, QSize(274, 213), "sensor");
}

}  // namespace
}  // namespace qmx
