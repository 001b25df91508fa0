// The text view selection dialog: its presets, the Ok rule and its results
// for each kind of table.
#include "dialogs/text_view_selection.h"
#include "widgets/channels.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QTest>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include "qt_test_app.h"
#include "sessions/qmb_data.h"
#include "sessions/session_item.h"
#include "shots.h"

namespace qmx {
namespace {

// Feeds sessions to the text view selection dialog, clicks its boxes, radios and channel grid, and
// checks the columns, channels and Ok state that result. The session class here is a stub whose
// device calls do nothing; it only carries a data store, a type and 24 enabled channels. The
// fixture shares one store, filled from a four-channel frequency report, between the tests' own
// calls and the counter session, and gives the sensor session an empty store. Each fixture test
// calls SetNewWindow first, then hands over the source, and only then picks table kind, columns
// and channels.
class TSession : public TSessionItem {
 public:
  TSession(int32_t index, std::shared_ptr<TDataManagement> store, int32_t type = 0) {
    BaseCreate(-1, index);
    Datamanager = std::move(store);
    SessionType = type;
    InitChannelData(Channels, type == 0 ? cdkReal : cdkSensor);
    Channels.Count = 24;
    for (int32_t i = 1; i <= 24; ++i) SetChannelDataEnabled(Channels, i, true);
  }
  ~TSession() override { BaseDestroy(); }
  void SetChannelData(const TZT_ChannelData& d) override { Channels = d; }
  std::shared_ptr<TDataManagement> CreateDatamanager() override { return Datamanager; }
  void AddError(int32_t, int32_t, const std::string&) override {}
  void AddInfo(int32_t, int32_t, const std::string&) override {}
  void AddWarning(int32_t, int32_t, const std::string&) override {}
  void UpdateOptions(uint8_t) override {}
  void SetCommand(const std::string&, const std::string&) override {}
  std::string Debug(bool) override { return {}; }
  void DebugFlags(bool, bool) override {}
  std::string OpenDevice() override { return {}; }
  void CloseDevice(bool) override {}
  bool GetReport() override { return false; }
};

std::string FrequencyReport(int n) {
  // The mode goes into the top hex digit and 9 into the next, with the low byte zero. Each value
  // then adds a semicolon and 26 right-aligned characters, so four values make 4 + 4 * 27 = 112
  // characters.
  std::string s = fmt::format("{:04X}", (rmFrequency << 12) | (9 << 8));
  for (int i = 0; i < n; ++i) s += fmt::format(";{:>26}", "10000000.5");
  return s;
}

class TextViewSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    qmb = std::make_shared<TQMB_DataManagement>(-1, 0, false);
    // A failure here ends the set-up and the test body does not run, since the expected channel
    // count of 4 and the frequency mode both come from this report.
    ASSERT_EQ(qmb->ExtractData(FrequencyReport(4), 1000), 1);
    counter = std::make_unique<TSession>(0, qmb);
    sensor = std::make_unique<TSession>(1, std::make_shared<TDataManagement>(-1, 1, false), 1);
  }
  bool appReady = (test::TestApp(), true);  // before the dialog
  std::shared_ptr<TQMB_DataManagement> qmb;
  std::unique_ptr<TSession> counter;
  std::unique_ptr<TSession> sensor;
  // Members are built in this order and destroyed in reverse, so the dialog goes before the
  // sessions it was given. Moving it above appReady would create a widget without an application,
  // which Qt does not allow.
  TFormTextViewSelection dlg;
};

TEST(TauBoxCaptionTest, CaptionsIn64Bits) {
  EXPECT_EQ(TauBoxCaption(1, 1), "1 ms");
  EXPECT_EQ(TauBoxCaption(1, 500), "500 ms");
  EXPECT_EQ(TauBoxCaption(1, 1000), "1 s");
  EXPECT_EQ(TauBoxCaption(1, 1000000), "1000 s");
  EXPECT_EQ(TauBoxCaption(20000, 1), "20 s");
  // 20000 * 1000000 is 20,000,000,000 ms, more than 32 bits hold, so the product has to be formed
  // in 64 bits before it is divided down to seconds.
  EXPECT_EQ(TauBoxCaption(20000, 1000000), "20000000 s");
}

TEST_F(TextViewSelectionTest, NewValueTableNeedsAColumnAndAChannel) {
  dlg.SetNewWindow(true);
  dlg.FillSourceCombo({counter.get(), sensor.get()});
  // The first source in the list is selected without a click.
  EXPECT_EQ(dlg.Session(), counter.get());
  EXPECT_TRUE(dlg.IsQMBStandard());
  // The session itself has 24 channels enabled; the grid follows the four in the store's report
  // instead.
  EXPECT_EQ(dlg.ShownChannelCount(), 4);  // the store's channel count
  EXPECT_FALSE(dlg.OkEnabled());          // no column yet
  dlg.QmbBox(2)->click();                 // absolute frequency
  EXPECT_TRUE(dlg.OkEnabled());
  // A box's number is its position in the result, and the standard table gives six entries whether
  // or not a box can be ticked.
  EXPECT_EQ(dlg.GetColumns(), (TTextColumnEnabled{false, false, true, false, false, false}));
  // The column stays ticked, so only the missing channels can turn Ok off here.
  dlg.ClickAllChannels(false);
  EXPECT_FALSE(dlg.OkEnabled());
  dlg.ClickAllChannels(true);
  EXPECT_TRUE(dlg.OkEnabled());
  EXPECT_TRUE(dlg.ChannelEnabled(1));
  // Frequency mode delivers no phases: those boxes are disabled.
  EXPECT_FALSE(dlg.QmbBox(0)->isEnabled());
  EXPECT_TRUE(dlg.QmbBox(3)->isEnabled());
  // Not in raw-data mode: "Raw Data" is disabled.
  EXPECT_FALSE(dlg.QmbTypeRadio(1)->isEnabled());
}

TEST_F(TextViewSelectionTest, AllCountsOnlyTheChannelsShown) {
  dlg.SetNewWindow(true);
  dlg.FillSourceCombo({counter.get()});
  dlg.QmbBox(2)->click();
  dlg.ClickAllChannels(true);
  dlg.show();
  for (int c = 1; c <= 4; ++c)  // off again, one by one, by clicks on the grid
    QTest::mouseClick(&dlg.ZtChannels(), Qt::LeftButton, {}, TFormTextViewSelection::ChannelCellCentre(dlg.ZtChannels(), c));
  // Column box 2 is still ticked and channels 5 to 24 started enabled in the session, so counting
  // those would leave Ok on with nothing visible selected.
  EXPECT_EQ(dlg.ShownChannelCount(), 0);
  EXPECT_FALSE(dlg.OkEnabled());  // the hidden channels 5..24 do not count
  // A click on a channel of the grid switches it on again and re-enables Ok.
  QTest::mouseClick(&dlg.ZtChannels(), Qt::LeftButton, {}, TFormTextViewSelection::ChannelCellCentre(dlg.ZtChannels(), 3));
  EXPECT_TRUE(dlg.ChannelEnabled(3));
  EXPECT_FALSE(dlg.ChannelEnabled(2));
  EXPECT_TRUE(dlg.OkEnabled());
  EXPECT_EQ(dlg.ZtChannels().MaxChannels(), 4);
  // Empty cells beyond the channel count are no channels.
  EXPECT_EQ(TFormTextViewSelection::ChannelCellCentre(dlg.ZtChannels(), 5), QPoint(-1, -1));
  QApplication::processEvents();
  test::SaveShot(dlg.grab().toImage(), "tables2_dialog_new.png");
}

TEST_F(TextViewSelectionTest, AllanTableTausAndNone) {
  dlg.SetNewWindow(true);
  // Set before the source is filled in, because the tau captions are built from it: box 0 shows 1
  // * 100 ms and box 3 shows 10 * 100 ms, which is 1 s.
  counter->IntervalMs = 100;
  dlg.FillSourceCombo({counter.get()});
  dlg.QmbTypeRadio(2)->click();
  EXPECT_TRUE(dlg.IsQMBAdev());
  // The dialog is not shown in this test, so isVisible would be false for both groups; isVisibleTo
  // tells which one would appear with the dialog.
  EXPECT_TRUE(dlg.ColumnsADEV()->isVisibleTo(&dlg));
  EXPECT_FALSE(dlg.ColumnsQMB()->isVisibleTo(&dlg));
  EXPECT_EQ(dlg.TauBox(0)->text(), "100 ms");
  EXPECT_EQ(dlg.TauBox(3)->text(), "1 s");
  dlg.ClickAllTaus(true);
  EXPECT_TRUE(dlg.OkEnabled());
  EXPECT_EQ(dlg.GetColumns(), TTextColumnEnabled(19, true));
  dlg.ClickAllTaus(false);
  EXPECT_FALSE(dlg.OkEnabled());
  dlg.SetColumns({true, false, true});  // shorter than the group: the rest stays off
  TTextColumnEnabled want(19, false);
  want[0] = want[2] = true;
  EXPECT_EQ(dlg.GetColumns(), want);
}

TEST_F(TextViewSelectionTest, RawAndSensorSources) {
  // Replaces the fixture's frequency mode before the dialog gets the source, which is what makes
  // the raw radio available.
  qmb->SetNewHeader((rmRawData << 12) | (9 << 8));
  dlg.SetNewWindow(true);
  dlg.FillSourceCombo({counter.get()});
  EXPECT_TRUE(dlg.QmbTypeRadio(1)->isEnabled());
  dlg.QmbTypeRadio(1)->click();
  EXPECT_TRUE(dlg.IsQMBRaw());
  // A raw table has one column that is on without any box being ticked, so Ok depends on the
  // channels alone.
  EXPECT_EQ(dlg.GetColumns(), TTextColumnEnabled{true});
  EXPECT_TRUE(dlg.OkEnabled());

  // The same dialog is used again after a raw selection, so this also checks that a sensor source
  // replaces the earlier table kind.
  dlg.SetNewWindow(true);
  dlg.FillSourceCombo({sensor.get()});
  EXPECT_TRUE(dlg.IsSensorSource());
  EXPECT_EQ(dlg.GetColumns(), TTextColumnEnabled{true});
  EXPECT_TRUE(dlg.OkEnabled());
  dlg.ClickAllChannels(false);
  EXPECT_FALSE(dlg.OkEnabled());
}

TEST_F(TextViewSelectionTest, ChangingAnOpenView) {
  dlg.SetNewWindow(false);
  dlg.SetSource(counter.get());
  dlg.SetQMBStandard();
  // A copy, so switching channel 2 off for the view leaves the session's own channels as they
  // were.
  TZT_ChannelData rec = counter->Channels;
  SetChannelDataEnabled(rec, 2, false);
  dlg.SetMaxChannels(4);
  dlg.SetChannels(rec);
  dlg.SetMaxChannels(4);
  dlg.SetColumns({false, false, true, true});
  dlg.SetWindowTitle("Oven");
  // The table kind of an open view is fixed, so even the radio of its current kind is disabled.
  EXPECT_FALSE(dlg.QmbTypeRadio(0)->isEnabled());
  // Four flags were given for six columns; the last two come back as off.
  EXPECT_EQ(dlg.GetColumns(), (TTextColumnEnabled{false, false, true, true, false, false}));
  EXPECT_FALSE(dlg.ChannelEnabled(2));
  EXPECT_TRUE(dlg.ChannelEnabled(3));
  EXPECT_EQ(dlg.GetWindowTitle(), "Oven");
  EXPECT_TRUE(dlg.OkEnabled());
  // An empty title is kept as given and not replaced by the earlier one or a default.
  dlg.SetWindowTitle("");
  EXPECT_EQ(dlg.GetWindowTitle(), "");
  dlg.show();
  QApplication::processEvents();
  test::SaveShot(dlg.grab().toImage(), "tables2_dialog_change.png");
}

}  // namespace
}  // namespace qmx
