// The tables on real counter and sensor sessions (no seam replaced): the copy
// session of a counter, its QHR, linear-combination and HMV records, the
// sensor store and device; channel switches through the selector grid below
// a table.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>

#include "base/settings_store.h"
#include "base/sync_list.h"
#include "base/utils.h"
#include "qt_test_app.h"
#include "shots.h"
#include "sessions/sensor_session.h"
#include "sessions/zt_fixture.h"
#include "table_fixture.h"
#include "transports/sensor_device.h"
#include "views/hmv_child.h"
#include "views/raw_child.h"
#include "views/text_child.h"
#include "widgets/channels.h"
#include "widgets/text_grid.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

std::string FrequencyReport(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(fmt::format("{}.25", 10000000 + i));
  return test::TestTextReport(rmFrequency, v);
}

// Centre of the selector cell that shows a channel.
QPoint CellOf(const TZT_Channels& g, int32_t channel) {
  for (int32_t r = 0; r < g.RowCount(); ++r)
    for (int32_t c = 0; c < g.ColCount(); ++c)
      if (g.CellOrdinal(c, r) <= g.VisibleCount() && g.CellToChannel(c, r) == channel) return g.CellRect(c, r).center();
  return {-1, -1};
}

class SessionTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    CreateSyncList();
    main = std::make_shared<test::TScriptedSession>(0, nullptr);
    main->OpenString = "DemoData";
    copy = TZTSessionItem::CopyHMVPart(*main);
  }
  void TearDown() override {
    copy.reset();
    main.reset();
    FreeSyncList();
  }
  template <class V>
  std::unique_ptr<V> Make(TSessionItem* s, QSize size = QSize(398, 200)) {
    auto v = std::make_unique<V>(1, TChildNotifyCallback{});
    v->SetMainSession(s, s->Index, s->IsCopy);
    v->OnFormCreate();
    v->UpdateSession(1);
    v->resize(size);
    v->show();
    return v;
  }
  std::shared_ptr<test::TScriptedSession> main;
  std::shared_ptr<TZTSessionItem> copy;
};

TEST_F(SessionTablesTest, HmvTableOfTheMainCounterShowsItsCopySession) {
  SetChannelDataName(ZtState::HmvChannels(*main), 2, "Ref B");
  main->PublishSamplerFacts();
  ZtState::HmvChannels(*copy) = ZtState::HmvChannels(*main);
  copy->PublishSamplerFacts();
  ASSERT_TRUE(main->GetHmvStore()->ExtractHmvData(test::TestHmvReport({100.5, 130.25})));
  auto v = Make<THmvChild>(main.get());
  ASSERT_EQ(v->HmvSession(), copy.get());
  EXPECT_EQ(v->HmvData(), main->GetHmvStore().get());
  v->UpdateDisplay();
  EXPECT_EQ(v->Grid().RowCount(), 3);
  EXPECT_EQ(v->Grid().Cell(v->ColumnOfKind(1), 1), main->GetHmvStore()->GetValueText(0, 1));
  EXPECT_EQ(v->Grid().Cell(v->ColumnOfKind(2), 2), main->GetHmvStore()->GetValueText(1, 2));
  EXPECT_EQ(GetChannelDataName(v->ChannelRecord(), 2), "Ref B");  // the HMV record, not the QMB one
  QApplication::processEvents();
  test::SaveShot(v->grab().toImage(), "tables2_hmv_session.png");

  // A view of the copy session itself stays there; an HMV-only device shows its own session.
  auto own = Make<THmvChild>(copy.get());
  EXPECT_EQ(own->HmvSession(), copy.get());
  ZtState::HMVOnly(*main) = true;
  main->PublishSamplerFacts();
  auto only = Make<THmvChild>(main.get());
  EXPECT_EQ(only->HmvSession(), main.get());
}

// An HMV table saved and restored at the same size has the font it had: the
// restore reads its settings before the window is shown and laid out, and the
// fitting follows the grid's own size. Real and virtual channels, one and two
// channels, without data, with the data there before the window shows and
// after.
TEST_F(SessionTablesTest, HmvTableFontAfterSaveAndRestore) {
  struct Case {
    const char* name;
    std::vector<double> ns;  // empty: no data
    bool isVirtual;
  };
  const Case cases[] = {{"one channel", {100.5}, false},
                        {"two channels", {100.5, 130.25}, false},
                        {"no data", {}, false},
                        {"virtual", {100.5, 130.25}, true}};
  // One virtual channel: channel 2 minus channel 1.
  TChannelFactors f{};
  f[0] = -1.0;
  f[1] = 1.0;
  main->GetHmvStore()->SetVirtualFactors(1, f);
  for (TZTSessionItem* s : {static_cast<TZTSessionItem*>(main.get()), copy.get()}) {
    ZtState::HmvVirtualChannels(*s).Count = 1;
    s->PublishSamplerFacts();
  }
  auto tick = [](THmvChild& v) {
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      v.UpdateDisplay();
    }
  };
  for (const Case& c : cases) {
    for (const bool dataFirst : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, data {} the window shows", c.name, dataFirst ? "before" : "after"));
      auto feed = [&] {
        if (!c.ns.empty()) {
          ASSERT_TRUE(main->GetHmvStore()->ExtractHmvData(test::TestHmvReport(c.ns)));
        }
      };
      main->GetHmvStore()->Reset();
      if (dataFirst) {
        ASSERT_NO_FATAL_FAILURE(feed());
      }
      TAppSettings settings;
      int32_t firstFont = 0;
      {
        // As the main window makes a new table: empty settings, default columns, then shown.
        auto v = std::make_unique<THmvChild>(1, TChildNotifyCallback{});
        v->SetMainSession(copy.get(), copy->Index, true);
        v->OnFormCreate();
        v->FitTitleOnFirstShow();
        v->ReadSettings(settings, "View_1_");
        v->SetVirtualChannels(c.isVirtual);
        v->SetColumns(THmvChild::GetDefaultColumns());
        v->show();
        tick(*v);
        if (!dataFirst) {
          ASSERT_NO_FATAL_FAILURE(feed());
        }
        tick(*v);
        firstFont = v->Grid().FontSize();
        v->SaveSettings(settings, "View_1_");
      }
      EXPECT_GT(firstFont, 2 * TTableChild::kMinFontSize);
      if (!dataFirst) main->GetHmvStore()->Reset();
      // As the main window restores it at the next start.
      auto v = std::make_unique<THmvChild>(1, TChildNotifyCallback{});
      v->SetMainSession(copy.get(), copy->Index, true);
      v->OnFormCreate();
      v->ReadSettings(settings, "View_1_");
      v->UpdateCaption();
      v->FreezeBounds();
      v->show();
      tick(*v);
      if (!dataFirst) {
        ASSERT_NO_FATAL_FAILURE(feed());
      }
      tick(*v);
      EXPECT_EQ(v->VirtualChannels(), c.isVirtual);
      EXPECT_EQ(v->size(), QSize(settings.GetInteger("View_1_Width", 0), settings.GetInteger("View_1_Height", 0)));
      EXPECT_EQ(v->Grid().FontSize(), firstFont);
      EXPECT_GE(v->MaxFontSize(), firstFont);
      QApplication::processEvents();
      test::SaveShot(v->grab().toImage(), fmt::format("hmv_restored_{}_{}.png", c.name, dataFirst ? "early" : "late"));
    }
  }
}

TEST_F(SessionTablesTest, HmvTableClosesForAQmbOnlyDeviceAndShowsNoDataWithoutPartner) {
  copy.reset();  // the partner goes
  auto v = Make<THmvChild>(main.get());
  EXPECT_EQ(v->HmvData(), nullptr);
  v->UpdateDisplay();
  EXPECT_EQ(v->Grid().Cell(1, 1), "no data");
  ZtState::QMBOnly(*main) = true;
  main->PublishSamplerFacts();
  v->UpdateSession(1);
  EXPECT_FALSE(v->isVisible());
}

TEST_F(SessionTablesTest, ValueTableOfACounterSessionQhrStripAndLinCombRecord) {
  ASSERT_EQ(main->GetQmbStore()->ExtractData(FrequencyReport(3), 1000), 1);
  ZtState::QHRSettings(*main).Items[1].Enabled = true;  // channel 2
  SetChannelDataName(ZtState::LinCombChannels(*main), 1, "Sum of A");
  main->PublishSamplerFacts();
  auto v = Make<TTextChild>(main.get(), QSize(420, 200));
  v->SetColumns({true, false, true, false, false, false});
  v->UpdateDisplay();
  ASSERT_EQ(v->Grid().RowCount(), 4);
  // The store's own text of channel 1, behind the blank prefix.
  std::string expected = main->GetQmbStore()->GetValueText(2, 1);
  ASSERT_NE(expected.find_first_of("123456789"), std::string::npos);
  std::string shown = v->Grid().Cell(v->ColumnOfKind(3), 1);
  for (std::string* t : {&expected, &shown})
    for (char& c : *t)
      if (c == ',') c = '.';
  EXPECT_EQ(TrimText(shown), TrimText(expected));
  EXPECT_EQ(GetChannelDataName(v->LinCombRecord(), 1), "Sum of A");
  QApplication::processEvents();
  const QImage img = v->grab().toImage();
  test::SaveShot(img, "tables2_value_session.png");
  // The QHR strip: the left edge of the first data cell of channel 2, not of channel 1.
  const QPoint origin = v->Grid().viewport()->mapTo(v.get(), QPoint(0, 0));
  auto strip = [&](int row) {
    const QRect r = v->Grid().CellRect(1, row);
    return img.pixelColor(origin + QPoint(r.left() + 2, r.center().y()));
  };
  EXPECT_EQ(strip(2), QColor(0xDA, 0xA5, 0x20));
  EXPECT_NE(strip(1), QColor(0xDA, 0xA5, 0x20));
}

TEST_F(SessionTablesTest, ChannelSwitchesThroughTheSelectorGrid) {
  ASSERT_EQ(main->GetQmbStore()->ExtractData(FrequencyReport(4), 1000), 1);
  auto raw = Make<TRawChild>(main.get(), QSize(300, 260));
  raw->UpdateDisplay();
  ASSERT_EQ(raw->Grid().RowCount(), 5);
  EXPECT_FALSE(raw->BottomPanel().isVisible());
  raw->FixedCellClick(0, 0);  // "+"
  EXPECT_TRUE(raw->BottomPanel().isVisible());
  EXPECT_EQ(raw->Grid().Cell(0, 0), "-");
  EXPECT_EQ(raw->ChannelGrid().MaxChannels(), 4);
  QApplication::processEvents();
  QTest::mouseClick(&raw->ChannelGrid(), Qt::LeftButton, {}, CellOf(raw->ChannelGrid(), 2));
  raw->UpdateDisplay();
  EXPECT_EQ(raw->Grid().RowCount(), 4);
  EXPECT_EQ(raw->RowOfChannel(2), 0);
  EXPECT_EQ(raw->Grid().Cell(0, 2), "3");
  QApplication::processEvents();
  test::SaveShot(raw->grab().toImage(), "tables2_raw_channels.png");
  // A row-header click switches the channel off in the grid as well.
  raw->FixedCellClick(0, 1);
  raw->UpdateDisplay();
  EXPECT_FALSE(raw->ChannelGrid().GetChannelEnabled(1));
  EXPECT_EQ(raw->Grid().RowCount(), 3);
  raw->FixedCellClick(0, 0);  // "-" hides it again
  EXPECT_FALSE(raw->BottomPanel().isVisible());

  // The value table keeps its grid hidden; a switch there still reaches the rows.
  auto t = Make<TTextChild>(main.get());
  t->UpdateDisplay();
  ASSERT_EQ(t->Grid().RowCount(), 5);
  t->ChannelGrid().SetChannelEnabled(3, false);
  t->UpdateDisplay();
  EXPECT_EQ(t->Grid().RowCount(), 4);
  EXPECT_EQ(t->RowOfChannel(3), 0);
  t->SetChannelEnabled(3, true);  // the main window's switch updates the grid
  EXPECT_TRUE(t->ChannelGrid().GetChannelEnabled(3));
}

TEST_F(SessionTablesTest, SensorTableReadsTheSensorStoreAndDevice) {
  auto sensor = std::make_shared<TSensorSessionItem>(-1, 2, nullptr, nullptr);
  std::shared_ptr<TQMX_DemoSensorDevice> demo;
  sensor->SetDeviceMaker([&](const std::string&) {
    demo = std::make_shared<TQMX_DemoSensorDevice>();
    demo->SetManualPace(true);
    return demo;
  });
  sensor->SetOpenParams("DemoSensor", 0, 0x00FF00, "Lab");
  ASSERT_EQ(sensor->OpenDevice(), "");
  sensor->SensorDM()->AddValues(std::vector<double>{21.5, 3.14159, -0.5}, 0x0900);
  auto v = Make<TTextSensorChild>(sensor.get(), QSize(274, 213));
  v->UpdateDisplay();
  ASSERT_EQ(v->Grid().RowCount(), 4);
  EXPECT_EQ(v->Grid().Cell(1, 1).substr(0, 5), "21.50");
  EXPECT_EQ(v->Grid().Cell(1, 2).substr(0, 4), "3.14");
  EXPECT_EQ(v->Grid().Cell(2, 1), demo->GetChannelUnit(1));
  EXPECT_FALSE(v->Grid().Cell(2, 1).empty());
  // The hint over a row label is the channel's name.
  SetChannelDataName(sensor->Channels, 1, "Oven air");
  v->UpdateSession(1);
  QTest::mouseMove(v->Grid().viewport(), v->Grid().CellRect(0, 1).center());
  EXPECT_EQ(v->Grid().toolTip().toStdString(), "Oven air");
  // Newer values arrive on the next tick; the grid switches channel 2 off.
  sensor->SensorDM()->AddValues(std::vector<double>{22.0, 3.0, 1.0}, 0x0900);
  v->FixedCellClick(0, 0);
  QApplication::processEvents();
  QTest::mouseClick(&v->ChannelGrid(), Qt::LeftButton, {}, CellOf(v->ChannelGrid(), 2));
  v->UpdateDisplay();
  EXPECT_EQ(v->Grid().RowCount(), 3);
  EXPECT_EQ(v->Grid().Cell(1, 1).substr(0, 5), "22.00");
  EXPECT_EQ(v->Grid().Cell(1, 2).substr(0, 4), "1.00");
  QApplication::processEvents();
  test::SaveShot(v->grab().toImage(), "tables2_sensor_session.png");

  // A counter session in its place closes the view.
  v->SetMainSession(main.get(), 0, false);
  v->MarkSessionsChanged("x", "nil");
  v->UpdateSession(1);
  EXPECT_FALSE(v->isVisible());
  sensor->CloseDevice(true);
}

}  // namespace
}  // namespace qmx
