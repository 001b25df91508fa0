// The graph view on the offscreen platform: traces in the channel colours,
// the sweep's wrap, envelopes, modes, snapshots, settings and the dialogs'
// interface.
#include "views/graphic_child.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "base/file_system.h"
#include "base/messages.h"
#include "base/settings_store.h"
#include "file_system_faults.h"
#include "qt_test_app.h"
#include "wait_until.h"
#include "shots.h"
#include "sessions/sensor_data.h"
#include "sessions/session_item.h"
#include "stub_session.h"
#include "temp_dir.h"
#include "transports/sensor_device.h"
#include "widgets/channels.h"
#include "widgets/colors.h"
#include "widgets/plot.h"
#include "widgets/screens.h"
#include "widgets/text.h"

namespace qmx {
namespace {

constexpr TColor kRed = 0x0000FF;
constexpr TColor kGreen = 0x00C000;
constexpr TColor kBlue = 0xFF0000;

// A session with a sensor store; the view treats it as a sensor without device.
class TGraphTestSession : public test::TStubSession {
 public:
  TGraphTestSession(int32_t index, int32_t channels) {
    BaseCreate(-1, index);
    Datamanager = std::make_shared<TQMX_SensorDM>(-1, index, false);
    InitChannelData(Channels, cdkSensor);
    Channels.Count = 24;
    for (int32_t i = 1; i <= 24; ++i) SetChannelDataEnabled(Channels, i, i <= channels);
    SetChannelDataColor(Channels, 1, kRed);
    SetChannelDataColor(Channels, 2, kGreen);
    SetChannelDataColor(Channels, 3, kBlue);
    for (int32_t i = 1; i <= 3; ++i) SetChannelDataName(Channels, i, "Probe " + std::to_string(i));
    OpenString = "DemoSensor";
    IntervalMs = 100;
    channels_ = channels;
  }
  ~TGraphTestSession() override { BaseDestroy(); }
  TQMX_SensorDM& Store() { return *static_cast<TQMX_SensorDM*>(Datamanager.get()); }
  // One report: channel c gets values[c - 1].
  void Report(std::vector<double> values) {
    values.resize(static_cast<size_t>(channels_), 0.0);
    Store().AddValues(values, 0x0600);
  }
  std::shared_ptr<TDataManagement> CreateDatamanager() override { return Datamanager; }

 private:
  int32_t channels_ = 3;
};

class TRecordingBoxes : public TMessageBoxes {
 public:
  int32_t Show(TMessageBoxKind, const std::string& text, const std::string& caption) override {
    Texts.push_back(caption + ": " + text);
    return idOK;
  }
  std::vector<std::string> Texts;
};

class TScriptedDialogs : public TGraphDialogs {
 public:
  bool CounterCenter(const TGraphCenterRequest& rq, TGraphCenterResult& result) override {
    LastCaption = rq.Caption;
    result.Values = CounterValues;
    return Ok;
  }
  bool SensorCenter(const TSensorCenterRequest& rq, double& value, int32_t& offsetDiv) override {
    LastCaption = rq.Caption;
    value = SensorValue;
    offsetDiv = SensorOffset;
    return Ok;
  }
  void PersistSelection(const TPersistRequest& rq) override {
    LastCaption = rq.Caption;
    if (rq.OnEnablePersist) rq.OnEnablePersist(1, true);
  }
  bool Ok = true;
  std::vector<double> CounterValues;
  double SensorValue = 0;
  int32_t SensorOffset = 0;
  std::string LastCaption;
};

class GraphicChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    session = std::make_unique<TGraphTestSession>(0, 3);
  }
  void TearDown() override {
    SetViewSessionSeam(nullptr);
    SetGraphDialogs(nullptr);
    SetMessageBoxes(nullptr);
  }
  std::unique_ptr<TGraphicChild> MakeView(TSessionItem* s, QSize size = QSize(632, 380)) {
    auto v = std::make_unique<TGraphicChild>(1, TChildNotifyCallback{});
    v->setAttribute(Qt::WA_DeleteOnClose, false);
    v->SetMainSession(s, s->Index, false);
    v->OnFormCreate();
    v->resize(size);
    v->show();
    QApplication::processEvents();
    return v;
  }
  // Plot rows of a colour in one bitmap column.
  static std::vector<int32_t> RowsOf(const TZT_Plot& plot, int32_t x, TColor color) {
    std::vector<int32_t> rows;
    const QImage& img = plot.Bitmap();
    const QRgb want = ToQColor(color).rgb();
    for (int32_t y = 0; y < img.height(); ++y)
      if ((img.pixel(x, y) & 0xFFFFFF) == (want & 0xFFFFFF)) rows.push_back(y);
    return rows;
  }
  std::unique_ptr<TGraphTestSession> session;
};

TEST_F(GraphicChildTest, SensorViewStartsInSensorModeWithItsDefaults) {
  auto v = MakeView(session.get());
  EXPECT_EQ(v->GetGraphicMode(), gmSensor);
  EXPECT_TRUE(v->LeftLinCo().isHidden());
  EXPECT_EQ(v->LeftChannels().MouseClickAction(), mcaSelectedToggleEnabled);
  EXPECT_EQ(v->Side(1).Scales[1].RangeDiff, 2);
  EXPECT_EQ(v->Side(1).Scales[1].RangeFaktor, -2);
  EXPECT_EQ(FromQ(v->windowTitle()), "[A] Graph: Sensor");
  EXPECT_EQ(v->ImageFilePrefix(), "A_Sensor");
  EXPECT_TRUE(v->Grafik().Axis(1).Absolute);
}

// Every sensor session has the built-in demo device (channels: volts, volts,
// temperature, humidity, temperature, humidity).
class TDemoDeviceSeam : public TViewSessionSeam {
 public:
  std::shared_ptr<TQMX_BaseSensorDevice> SensorDevice(const TSessionItem&) const override { return device; }
  std::shared_ptr<TQMX_BaseSensorDevice> device = std::make_shared<TQMX_DemoSensorDevice>();
};

TEST_F(GraphicChildTest, SensorDeviceGivesUnitsDefaultScalesAndRangeGroups) {
  TDemoDeviceSeam seam;
  SetViewSessionSeam(&seam);
  auto v = MakeView(session.get());
  const TGraphSide& s = v->Side(1);
  EXPECT_EQ(s.ScaleSource, 1);
  EXPECT_EQ(s.Scales[1].UnitText, "V");
  EXPECT_DOUBLE_EQ(s.Scales[1].AvgValue, 11.0);
  EXPECT_EQ(s.Scales[1].RangeDiff, 2);
  EXPECT_EQ(s.Scales[1].RangeFaktor, -1);
  EXPECT_EQ(s.Scales[4].UnitText, "%");
  EXPECT_DOUBLE_EQ(s.Scales[4].AvgValue, 50.0);
  EXPECT_EQ(v->Grafik().Axis(1).UnitText, "V");
  // "Range +" changes the channels of the selected channel's kind only.
  v->Button("Range +")->click();
  EXPECT_EQ(s.Scales[1].RangeDiff, 5);
  EXPECT_EQ(s.Scales[2].RangeDiff, 5);
  EXPECT_EQ(s.Scales[4].RangeDiff, 2);
  SetViewSessionSeam(nullptr);
}

TEST_F(GraphicChildTest, TracesTakeTheirChannelColoursTopToBottom) {
  auto v = MakeView(session.get());
  // 0.02 per division: +0.01 is 50 pixels above the centre row, -0.01 below.
  for (int i = 0; i < 10; ++i) session->Report({0.01, 0.004, -0.01});
  v->UpdateDisplay();
  const TZT_Plot& plot = v->Grafik();
  const int32_t x = TZT_Plot::kLeft + 5;
  const int32_t centre = plot.CentreRow();
  EXPECT_EQ(RowsOf(plot, x, kRed), std::vector<int32_t>{centre - 50});
  EXPECT_EQ(RowsOf(plot, x, kGreen), std::vector<int32_t>{centre - 20});
  EXPECT_EQ(RowsOf(plot, x, kBlue), std::vector<int32_t>{centre + 50});
  EXPECT_EQ(v->Side(1).PlotX[0], 10);
  // A channel switched off in the grid is drawn no more after a redraw.
  v->LeftChannels().SetChannelEnabled(2, false);
  EXPECT_TRUE(RowsOf(plot, x, kGreen).empty());
  EXPECT_FALSE(RowsOf(plot, x, kRed).empty());
}

TEST_F(GraphicChildTest, NoLineIsDrawnBackAcrossThePlotAfterAWrap) {
  auto v = MakeView(session.get());
  const int32_t width = v->AnzX();
  ASSERT_GT(width, 100);
  // A full sweep high up, then the sweep wraps and continues low down.
  for (int32_t i = 0; i < width; ++i) session->Report({0.01});
  v->UpdateDisplay();
  for (int32_t i = 0; i < 30; ++i) {
    session->Report({-0.01});
    v->UpdateDisplay();  // one entry per tick, as the display timer brings them
  }
  const TZT_Plot& plot = v->Grafik();
  const int32_t centre = plot.CentreRow();
  // The first data column holds the new low value only: no vertical line up
  // to the high value of the previous sweep.
  EXPECT_EQ(RowsOf(plot, TZT_Plot::kLeft, kRed), std::vector<int32_t>{centre + 50});
  for (int32_t x = TZT_Plot::kLeft; x < TZT_Plot::kLeft + 25; ++x) {
    const auto rows = RowsOf(plot, x, kRed);
    ASSERT_FALSE(rows.empty()) << x;
    EXPECT_EQ(rows.front(), centre + 50) << x;
    EXPECT_EQ(rows.back(), centre + 50) << x;
  }
  // Ahead of the write position the old sweep is still there.
  EXPECT_EQ(RowsOf(plot, TZT_Plot::kLeft + 60, kRed), std::vector<int32_t>{centre - 50});
  EXPECT_EQ(v->Side(1).PlotX[0], 30);
  EXPECT_FALSE(v->FirstPage());
}

TEST_F(GraphicChildTest, ANewGraphStartsAtTheOldestEntryOfAWrappedRing) {
  // 3000 entries: the ring holds the newest 2048, its oldest at index 952.
  for (int32_t i = 0; i < 2999; ++i) session->Report({0.01});
  session->Report({-0.01});
  auto v = MakeView(session.get());
  v->UpdateDisplay();
  const int32_t last = (v->Side(1).PlotX[0] + v->AnzX() - 1) % v->AnzX();
  // The newest entry is drawn in the last column written.
  const auto rows = RowsOf(v->Grafik(), TZT_Plot::kLeft + last, kRed);
  ASSERT_FALSE(rows.empty()) << last << " of " << v->AnzX();
  EXPECT_EQ(rows.back(), v->Grafik().CentreRow() + 50);
  // A full ring: everything but the entry at the write index.
  EXPECT_EQ(v->Side(1).PlotX[0], 2047 % v->AnzX());
  EXPECT_EQ(v->Side(1).DataX[0], 3000 & 2047);
}

TEST_F(GraphicChildTest, PersistEnvelopeKeepsTouchedRowsAndClears) {
  auto v = MakeView(session.get());
  session->Report({0.0});
  v->UpdateDisplay();  // the channel count is known from here on
  v->LeftChannels().SetChannelPersist(1, true);
  ASSERT_NE(v->Side(1).Persist[1], nullptr);
  EXPECT_GE(v->Side(1).Persist[1]->Columns(), v->AnzX());
  session->Report({0.01});
  session->Report({-0.01});
  v->UpdateDisplay();
  const TPersistEnvelope& e = *v->Side(1).Persist[1];
  const int32_t half = e.Half();
  // Columns 1 and 2 (column 0 was drawn before persistence was on).
  EXPECT_FALSE(e.Test(0, half));
  EXPECT_TRUE(e.Test(1, half - 50));
  for (int32_t row = half - 50; row <= half + 50; ++row) EXPECT_TRUE(e.Test(2, row)) << row;
  // The light colour of channel 1 marks the band on the plot.
  const TColor light = v->LeftChannels().GetChannelLightColor(1);
  // (the trace and the axis labels near the left edge are drawn over parts of the band)
  EXPECT_GE(RowsOf(v->Grafik(), TZT_Plot::kLeft + 2, light).size() + RowsOf(v->Grafik(), TZT_Plot::kLeft + 2, kRed).size(),
            95u);
  // The persistence dialog's Clear empties it.
  v->ClearPersist(1, 1);
  EXPECT_FALSE(e.Test(2, half));
  // Growing the window grows the envelopes with it (never written past).
  v->resize(1200, 380);
  QApplication::processEvents();
  EXPECT_GE(v->Side(1).Persist[1]->Columns(), v->AnzX());
  for (int i = 0; i < 1500; ++i) session->Report({0.0});
  v->UpdateDisplay();
}

TEST_F(GraphicChildTest, RangeButtonsWalkTheScaleOfTheSelectedChannel) {
  auto v = MakeView(session.get());
  ASSERT_NE(v->Button("Range +"), nullptr);
  v->Button("Range +")->click();
  EXPECT_EQ(v->Side(1).Scales[1].RangeDiff, 5);
  EXPECT_NEAR(v->Side(1).AxisUnitsPerDiv, 0.05, 1e-12);
  EXPECT_EQ(v->Side(1).Scales[7].RangeDiff, 5);  // no device: every channel
  v->Button("Range ++")->click();
  EXPECT_EQ(v->Side(1).Scales[1].RangeFaktor, -1);
  for (int i = 0; i < 10; ++i) v->Button("Range --")->click();
  EXPECT_EQ(v->Side(1).Scales[1].RangeFaktor, -3);  // the sensor mode's lowest
  EXPECT_EQ(v->Side(1).Scales[1].RangeDiff, 1);
}

TEST_F(GraphicChildTest, CounterModesSetDefaultsGridsAndTimeAxis) {
  auto v = MakeView(session.get());
  v->SetGraphicMode(gmHMVdiff);
  EXPECT_NEAR(v->Side(1).Scales[3].UnitsPerDiv, 1e-8, 1e-20);
  EXPECT_FALSE(v->LeftChannels().GetChannelEnabled(1));
  EXPECT_EQ(v->Grafik().IntervalMs(), 0);
  EXPECT_EQ(v->Side(1).Scales[2].UnitText, "s");
  v->SetGraphicMode(gmFreqAbs);
  EXPECT_NEAR(v->Side(1).Scales[1].UnitsPerDiv, 1e-3, 1e-15);
  EXPECT_EQ(v->Side(1).Scales[1].UnitText, "Hz");
  v->SetGraphicMode(gmPhase);
  EXPECT_TRUE(v->LeftLinCo().isHidden());
  EXPECT_FALSE(v->LeftLinCo().GetChannelEnabled(1));
  EXPECT_EQ(v->Side(2).Mode, gmPhase);
}

TEST_F(GraphicChildTest, SensorCentreGoesThroughTheDialogInterface) {
  auto v = MakeView(session.get());
  TScriptedDialogs dialogs;
  SetGraphDialogs(&dialogs);
  dialogs.SensorValue = 21.5;
  dialogs.SensorOffset = 2;
  v->Button("Center")->click();
  EXPECT_EQ(dialogs.LastCaption, "[A] Sensor");
  EXPECT_DOUBLE_EQ(v->Side(1).Scales[1].AvgValue, 21.5);
  EXPECT_NEAR(v->Side(1).Scales[1].Offset, 21.5 - 2 * 0.02, 1e-12);
  // Cancel changes nothing.
  dialogs.Ok = false;
  dialogs.SensorValue = 3;
  v->ShowCenterDialog();
  EXPECT_DOUBLE_EQ(v->Side(1).Scales[1].AvgValue, 21.5);
  // The persistence dialog acts through its callbacks on the grid.
  session->Report({0.0});
  v->UpdateDisplay();
  v->Button("Persist...")->click();
  EXPECT_TRUE(v->LeftChannels().GetChannelPersist(1));
  EXPECT_NE(v->Side(1).Persist[1], nullptr);
}

TEST_F(GraphicChildTest, SnapshotIsAJpegOrABitmapByExtension) {
  auto v = MakeView(session.get());
  for (int i = 0; i < 20; ++i) session->Report({0.01, 0.0, -0.01});
  v->UpdateDisplay();
  const test::TTempDir dir;
  ASSERT_TRUE(QDir(ToQ(dir.Path())).exists());
  const QImage shot = v->SnapshotImage();
  EXPECT_EQ(shot.width(), v->Grafik().width());
  EXPECT_GT(shot.height(), v->Grafik().height() + 3 * 12);
  const std::string jpg = dir.Path() + "a.JPG";
  ASSERT_TRUE(v->SaveImageTo(jpg));
  QFile f(ToQ(jpg));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray head = f.read(3);
  EXPECT_EQ(head, QByteArray("\xFF\xD8\xFF", 3));
  const QImage back(ToQ(jpg), "JPEG");
  EXPECT_EQ(back.size(), shot.size());
  const std::string other = dir.Path() + "b.png";
  ASSERT_TRUE(v->SaveImageTo(other));
  QFile g(ToQ(other));
  ASSERT_TRUE(g.open(QIODevice::ReadOnly));
  EXPECT_EQ(g.read(2), QByteArray("BM"));
  // Through the button: the suggested name carries the prefix; a failure is reported with the file.
  std::string suggested;
  v->ChooseImageFile = [&](const std::string& name, const std::string&) {
    suggested = name;
    return dir.Path() + "missing/dir/c.jpg";
  };
  auto boxes = std::make_shared<TRecordingBoxes>();
  SetMessageBoxes(boxes);
  v->Button("Save Image")->click();
  EXPECT_EQ(suggested.rfind("A_Sensor_", 0), 0u);
  EXPECT_EQ(suggested.substr(suggested.size() - 4), ".jpg");
  // The worker's answer is taken by the window's timer.
  ASSERT_TRUE(test::WaitUntil([&] {
    QCoreApplication::processEvents();
    return !boxes->Texts.empty();
  }));
  ASSERT_EQ(boxes->Texts.size(), 1u);
  EXPECT_NE(boxes->Texts[0].find("missing/dir/c.jpg"), std::string::npos);
}

// While an image hangs in its folder, the next ones are refused with the
// folder's answer: one worker holds one image's bytes. Once the folder
// answers, the first is written and a new one is taken again.
TEST_F(GraphicChildTest, AnImageWhileTheLastOneHangsInItsFolderIsRefused) {
  auto v = MakeView(session.get());
  for (int i = 0; i < 3; ++i) session->Report({0.01, 0.0, -0.01});
  v->UpdateDisplay();
  test::TTempDir dir;
  const std::string folder = dir.Path() + "Images/";
  ASSERT_TRUE(QDir().mkpath(ToQ(folder)));
  int chosen = 0;
  v->ChooseImageFile = [&](const std::string&, const std::string&) {
    return folder + "shot" + std::to_string(++chosen) + ".bmp";
  };
  auto boxes = std::make_shared<TRecordingBoxes>();
  SetMessageBoxes(boxes);
  {
    test::TFaultyFileSystem faults;
    faults.Set(test::TFaultyFileSystem::fHang, folder);
    v->Button("Save Image")->click();
    ASSERT_TRUE(faults.AwaitHanging());
    v->Button("Save Image")->click();
    v->Button("Save Image")->click();
    const std::string refused = "Save image: " + folder + " does not answer";
    EXPECT_EQ(boxes->Texts, (std::vector<std::string>{refused, refused}));
    EXPECT_EQ(faults.Held(), 1);
    faults.Release();
    ASSERT_TRUE(test::WaitUntil([&] { return !TGraphicChild::ImageSaves().Busy(); }));
  }
  EXPECT_TRUE(QFile::exists(ToQ(folder + "shot1.bmp")));
  EXPECT_FALSE(QFile::exists(ToQ(folder + "shot2.bmp")));
  EXPECT_FALSE(QFile::exists(ToQ(folder + "shot3.bmp")));
  v->Button("Save Image")->click();
  ASSERT_TRUE(test::WaitUntil([&] { return !TGraphicChild::ImageSaves().Busy(); }));
  EXPECT_TRUE(QFile::exists(ToQ(folder + "shot4.bmp")));
  EXPECT_EQ(boxes->Texts.size(), 2u);
  SetMessageBoxes(nullptr);
}

TEST_F(GraphicChildTest, SettingsRoundTripAndOldScaleKeys) {
  TAppSettings settings;
  {
    auto v = MakeView(session.get());
    for (int i = 0; i < 3; ++i) session->Report({0.01, 0.0, -0.01});
    v->UpdateDisplay();
    v->Button("Range +")->click();
    v->SaveSettings(settings, "View_1_");
  }
  EXPECT_EQ(settings.GetString("View_1_Scale_1_1", ""), "5, -2, 0, 0");
  EXPECT_EQ(settings.GetInteger("View_1_GraphicMode1", -1), gmSensor);
  {
    auto v = MakeView(session.get());
    v->ReadSettings(settings, "View_1_");
    EXPECT_EQ(v->Side(1).Scales[1].RangeDiff, 5);
    EXPECT_EQ(v->Side(1).Scales[25].RangeDiff, 5);
    EXPECT_EQ(v->Side(1).ScaleSource, 2);
  }
  TAppSettings old;
  old.SetInteger("View_2_DefaultSettings", 0);
  old.SetInteger("View_2_GraphicMode1", gmSensor);
  old.SetInteger("View_2_RangeChannels1", 1);
  old.SetInteger("View_2_RangeDiff1_1", 5);
  old.SetInteger("View_2_RangeFaktor1_1", -1);
  auto v = MakeView(session.get());
  v->ReadSettings(old, "View_2_");
  EXPECT_EQ(v->Side(1).Scales[1].RangeDiff, 5);
  EXPECT_EQ(v->Side(1).Scales[1].RangeFaktor, -1);
}

TEST_F(GraphicChildTest, AnUnreadableScaleIsToldAndKeepsItsText) {
  TAppSettings settings;
  {
    auto v = MakeView(session.get());
    v->SaveSettings(settings, "View_1_");
  }
  const std::string good = settings.GetString("View_1_Scale_1_1", "");
  ASSERT_FALSE(good.empty());
  const struct {
    const char* text;
  } cases[] = {{"5, x, 0, 0"}, {"2, -1, avg, 0"}, {"2, -1, 0, one"}, {"3, -1, 0, 0"}, {"2, -1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    settings.SetString("View_1_Scale_1_1", c.text);
    settings.TakeBadValueTexts();
    auto v = MakeView(session.get());
    v->ReadSettings(settings, "View_1_");
    const std::vector<std::string> told = settings.TakeBadValueTexts();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind(std::string("Settings: View_1_Scale_1_1=") + c.text + " is not a valid scale, read as ", 0),
              0u)
        << told[0];
    v->SaveSettings(settings, "View_1_");
    EXPECT_EQ(settings.GetString("View_1_Scale_1_1", ""), c.text);
  }
}

TEST_F(GraphicChildTest, RestoredBoundsStayOnTheScreen) {
  TAppSettings settings;
  settings.SetInteger("View_1_Left", 5000);
  settings.SetInteger("View_1_Top", -300);
  settings.SetInteger("View_1_Width", 700);
  settings.SetInteger("View_1_Height", 400);
  auto v = MakeView(session.get());
  v->SetScreens(std::make_shared<TFixedScreen>(QRect(0, 0, 1280, 1024)));
  v->ReadSettings(settings, "View_1_");
  const QRect r = v->Bounds();
  EXPECT_GE(r.left(), 0);
  EXPECT_GE(r.top(), 0);
  EXPECT_LE(r.right(), 1279);
  EXPECT_EQ(r.width(), 700);
}

TEST_F(GraphicChildTest, SecondSessionShowsTheRightSideAndGoesAgain) {
  auto v = MakeView(session.get());
  TGraphTestSession second(1, 2);
  second.IntervalMs = 1000;
  second.FriendlyName = "Room";
  v->SetSecondSession(&second, 1, false);
  EXPECT_FALSE(v->RightPanel().isHidden());
  EXPECT_EQ(v->ActiveBase(), 2);
  EXPECT_TRUE(v->Grafik().TwoAxes());
  EXPECT_EQ(FromQ(v->windowTitle()), "[A] Graph: Sensor + [B: Room] Sensor");
  // Ten entries of side 1 at 100 ms against one of side 2 at 1000 ms.
  session->Report({0.0});
  second.Report({0.01});
  v->UpdateDisplay();
  for (int i = 0; i < 10; ++i) session->Report({0.0});
  second.Report({-0.01});
  v->UpdateDisplay();
  EXPECT_GT(v->Side(2).PlotX[0], 0);
  for (int i = 0; i < 200; ++i) {
    session->Report({0.01 * std::sin(i / 20.0), 0.004, -0.01});
    if (i % 10 == 0) second.Report({0.005 * (i % 30 == 0 ? 1 : -1), 0.002});
    if (i % 5 == 0) v->UpdateDisplay();
  }
  v->UpdateDisplay();
  test::SaveShot(v->grab().toImage(), "graph_view.png");
  v->SetSecondSession(nullptr, -1, false);
  EXPECT_TRUE(v->RightPanel().isHidden());
  EXPECT_EQ(v->ActiveBase(), 1);
  EXPECT_FALSE(v->Grafik().TwoAxes());
}

// The redraw (resize, Range, channel switches, Center, ...) repaints the
// picture the refreshes drew: one and two sessions, side 2 lagging behind
// side 1 by 0, 5 and 40 entries, after the stores' rings wrapped.
TEST_F(GraphicChildTest, RedrawRepaintsThePictureTheRefreshesDrew) {
  struct TCase {
    bool two;
    int32_t lag;
  };
  for (const TCase tc : {TCase{false, 0}, TCase{true, 0}, TCase{true, 5}, TCase{true, 40}}) {
    SCOPED_TRACE(testing::Message() << "two=" << tc.two << " lag=" << tc.lag);
    auto first = std::make_unique<TGraphTestSession>(0, 3);
    TGraphTestSession second(1, 2);
    SetChannelDataColor(second.Channels, 1, 0x808000);
    SetChannelDataColor(second.Channels, 2, 0x008080);
    auto v = MakeView(first.get());
    if (tc.two) v->SetSecondSession(&second, 1, false);
    int32_t n1 = 0, n2 = 0;
    // Traces in bands of their own (no crossings, whose order differs by how
    // the columns were split into refreshes).
    auto report1 = [&] {
      first->Report({0.0075 + 0.0015 * std::sin(n1 / 9.0), 0.0025 + 0.0015 * std::cos(n1 / 5.0),
                     -0.0025 + 0.00004 * (n1 % 37)});
      ++n1;
    };
    auto report2 = [&] {
      second.Report({-0.0075 + 0.0015 * std::cos(n2 / 11.0), -0.0125 + 0.0015 * std::sin(n2 / 3.0)});
      ++n2;
    };
    for (int i = 0; i < 10; ++i) report1(), report2();
    v->UpdateDisplay();
    // 2300 entries: the rings (2048) and the sweep wrap; side 2 falls behind.
    while (n1 < 2300) {
      for (int i = 0; i < 7; ++i) report1();
      while (n2 < n1 - tc.lag) report2();
      v->UpdateDisplay();
    }
    ASSERT_FALSE(v->FirstPage());
    if (tc.two) {
      EXPECT_EQ(v->Alignment().PendingColumns, tc.lag);
      EXPECT_EQ((v->Side(1).PlotX[0] - v->Side(2).PlotX[0] + v->AnzX()) % v->AnzX(), tc.lag);
    }
    const TZT_Plot& plot = v->Grafik();
    const QImage drawn = plot.Bitmap().copy();
    v->RedrawGraph();
    const QImage redrawn = plot.Bitmap().copy();
    // The oldest column starts its traces anew in the redraw, where the
    // refresh had joined it to the column before (since overwritten).
    const int32_t oldest = TZT_Plot::kLeft + v->Side(1).PlotX[0];
    int32_t differing = 0;
    for (int32_t x = TZT_Plot::kLeft; x < plot.DataRight(); ++x) {
      if (x == oldest) continue;
      for (int32_t y = TZT_Plot::kTop; y < plot.Bottom(); ++y)
        if (drawn.pixel(x, y) != redrawn.pixel(x, y)) {
          if (++differing <= 5) ADD_FAILURE() << "pixel " << x << "," << y << " differs " << std::hex << drawn.pixel(x, y) << " " << redrawn.pixel(x, y) << std::dec << " oldest " << oldest << " p2 " << v->Side(2).PlotX[0];
        }
    }
    EXPECT_EQ(differing, 0);
    test::SaveShot(redrawn, "graph_redraw_" + std::to_string(tc.two) + "_" + std::to_string(tc.lag) + ".png");
  }
}

// The axes show the scale the traces are drawn at after every mode change,
// a second session coming and going, a range step on either side and a new
// channel count.
TEST_F(GraphicChildTest, AxisLabelsShowTheScaleTheTracesAreDrawnAt) {
  auto v = MakeView(session.get());
  TGraphTestSession second(1, 2);
  auto check = [&](const std::string& step) {
    for (int32_t k = 1; k <= (v->GetSecondSession() != nullptr ? 2 : 1); ++k) {
      const TGraphSide& s = v->Side(k);
      const double drawn = s.Scales[static_cast<size_t>(s.Selected)].UnitsPerDiv;
      EXPECT_DOUBLE_EQ(v->Grafik().Axis(k).UnitsPerDivision, drawn) << step << " side " << k;
      EXPECT_DOUBLE_EQ(s.AxisUnitsPerDiv, drawn) << step << " side " << k;
    }
  };
  session->Report({0.001, 0.002, 0.003});
  v->UpdateDisplay();
  check("start");
  for (int32_t m : {gmFreqAbs, gmPhase, gmFreqRel, gmHMVdiff, gmSensor}) {
    v->SetGraphicMode(m);
    check("mode " + std::to_string(m));
  }
  v->Button("Range ++")->click();
  check("range ++ left");
  v->SetSecondSession(&second, 1, false);
  check("double");
  v->SetGraphicModeRight(gmPhase);
  check("right mode");
  v->Button("Range -")->click();  // the second side is active
  check("range - right");
  v->SetGraphicModeRight(gmSensor);
  check("right sensor");
  second.Report({0.001, 0.002});
  session->Report({0.001, 0.002, 0.003});
  v->UpdateDisplay();
  check("refresh");
  v->SetSecondSession(nullptr, -1, false);
  check("standard");
  v->Button("Range --")->click();
  check("range -- left");
}

// The right grid lays out cells for the second session's channels.
TEST_F(GraphicChildTest, RightGridCellsFollowTheSecondSessionsChannels) {
  auto v = MakeView(session.get());
  for (int32_t channels : {1, 5}) {
    TGraphTestSession second(1, channels);
    second.Channels.Count = channels;
    v->SetSecondSession(&second, 1, false);
    EXPECT_EQ(v->RightChannels().MaxChannels(), channels);
    EXPECT_EQ(v->RightChannels().VisibleCount(), channels);
    second.Report({0.001});
    session->Report({0.001});
    v->UpdateDisplay();
    EXPECT_EQ(v->RightChannels().VisibleCount(), channels);
    v->SetSecondSession(nullptr, -1, false);
  }
}

}  // namespace
}  // namespace qmx
