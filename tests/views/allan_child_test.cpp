// The Allan plot view on a counter data store fed with frequency reports.
#include "views/allan_child.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QImage>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "base/settings_store.h"
#include "base/sync_list.h"
#include "qt_test_app.h"
#include "shots.h"
#include "sessions/zt_session.h"
#include "table_fixture.h"
#include "widgets/allan_plot.h"
#include "widgets/channels.h"
#include "widgets/colors.h"
#include "wait_until.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

// Drives the Allan deviation view as its window would be used: reports go into a counter data
// store, UpdateDisplay fetches the results through the session, and the draw count, the plot's
// bitmap and the controls are then checked. Store and session belong to the fixture, so two views
// made in one test see the same reports. Refreshes are asked for explicitly, which gives the order
// view, Feed, UpdateDisplay, checks. The last two tests use session items of their own instead,
// and these need the sync list created before them and freed after them.
class AllanChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt wants its application object to exist before a widget is constructed, so this has to come
    // before MakeView.
    test::TestApp();
    store = std::make_shared<TQMB_DataManagement>(-1, 0, false);
    store->SetNom_Frequ(1, 10e6);
    store->SetNom_Frequ(2, 10e6);
    // The session gets the same store object that Feed writes to; that is how fed reports reach
    // the view.
    session = std::make_unique<test::TTableTestSession>(0, store);
  }
  std::unique_ptr<TAllanChild> MakeView() {
    auto v = std::make_unique<TAllanChild>(1, TChildNotifyCallback{});
    // The unique_ptr owns the view. If Qt also deleted it on close, the object would be destroyed
    // twice.
    v->setAttribute(Qt::WA_DeleteOnClose, false);
    v->SetMainSession(session.get(), 0, false);
    v->OnFormCreate();
    // Shown and laid out before it is handed back, because the tests compare widget positions and
    // grab pictures.
    v->show();
    QApplication::processEvents();
    return v;
  }
  // n reports of two channels in kHz around 10 MHz: pseudo-random relative
  // offsets of about 1e-7 on channel 1 and 1e-10 on channel 2.
  void Feed(int n) {
    // The report counter is a member and keeps running over several Feed calls, so the time stamps
    // go on rising: Feed(12) ends at 12000 and a following Feed(60) starts at 13000.
    for (int i = 0; i < n; ++i, ++reports) {
      // A multiplicative generator with a fixed start, so each run sees the same data. The seed
      // stays between 1 and 2147483646, which keeps y strictly between 0 and 1.
      seed = (16807 * seed) % 2147483647;
      const double y = static_cast<double>(seed) / 2147483647.0;
      const std::string a = fmt::format("{:.9f}", 10e6 * (1.0 + y * 1e-7) / 1000.0);
      // Nine decimals are needed here: the largest offset is 10000 kHz x 1e-10 = 0.000001 kHz,
      // which leaves about 1000 steps of the last digit. With six decimals channel 2 would be
      // nearly constant.
      const std::string b = fmt::format("{:.9f}", 10e6 * (1.0 + y * 1e-10) / 1000.0);
      // A failed ASSERT only leaves Feed; the calling test carries on with fewer reports.
      ASSERT_EQ(store->ExtractData(test::TestTextReport(rmFrequency, {a, b}), 1000 * (reports + 1)), 1);
    }
  }
  // Pixels of exactly this colour in the plot's picture.
  static int Count(const QImage& img, int32_t colour) {
    // Both sides are compared without their alpha byte, so only red, green and blue decide.
    const QRgb c = ToQColor(colour).rgb();
    int k = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) k += (img.pixel(x, y) & 0xFFFFFF) == (c & 0xFFFFFF) ? 1 : 0;
    return k;
  }
  static void Save(QWidget& w, const char* name) {
    test::SaveShot(w.grab().toImage(), name);
  }
  std::shared_ptr<TQMB_DataManagement> store;
  std::unique_ptr<test::TTableTestSession> session;
  int reports = 0;
  // Needs 64 bits: 16807 times a value near 2147483647 is about 3.6e13. It must not be 0 either,
  // since 0 would reproduce itself for ever.
  int64_t seed = 1234567890;
};

TEST_F(AllanChildTest, NoConnectionWithoutChannels) {
  session->OpenString = "none";
  auto v = MakeView();
  EXPECT_EQ(v->windowTitle(), QStringLiteral("[A] Graph: Allan Deviation"));
  v->UpdateDisplay();
  EXPECT_EQ(v->Plot().ErrorText(), "no connection");
  EXPECT_EQ(v->ChannelGrid().GetMaxChannels(), 24);  // the grid is left alone
  EXPECT_EQ(v->DrawCount(), 0);
}

TEST_F(AllanChildTest, CurvesFillAsTheTausCompleteAndDrawOnlyOnNewSamples) {
  session->FriendlyName = "Bench";
  auto v = MakeView();
  EXPECT_EQ(v->windowTitle(), QStringLiteral("[A: Bench] Graph: Allan Deviation"));
  v->SetIntervalMs(1000);
  Feed(12);
  v->UpdateDisplay();
  EXPECT_EQ(v->ChannelGrid().GetMaxChannels(), 2);
  ASSERT_EQ(v->DrawCount(), 1);
  // Kept to show that the curve grows: after 72 reports in place of 12, longer taus have samples
  // and the last drawn tau must lie further right.
  const int32_t first = v->Plot().LastTau();
  ASSERT_GE(first, 1);
  v->UpdateDisplay();  // no new sample at any tau
  EXPECT_EQ(v->DrawCount(), 1);
  Feed(60);
  v->UpdateDisplay();
  EXPECT_EQ(v->DrawCount(), 2);
  EXPECT_GT(v->Plot().LastTau(), first);
  QApplication::processEvents();
  // Both curves in their channel colours, circles at the first tau.
  const QImage& img = v->Plot().Bitmap();
  for (int32_t ch : {1, 2}) {
    const std::vector<double> values = store->GetAllanLogValues(ch);
    ASSERT_FALSE(values.empty());
    // RowOf gives an optional, so it is asserted before it is dereferenced in the pixel loop
    // below.
    const auto row = v->Plot().RowOf(values[0]);
    ASSERT_TRUE(row.has_value());
    const QRgb want = ToQColor(v->ChannelGrid().GetChannelColor(ch)).rgb();
    int hits = 0;
    // Looks at the 7 x 7 pixels around the first point and wants at least 4 of the channel's
    // colour. An exact pixel would tie the test to how the circle is rasterised.
    for (int dy = -3; dy <= 3; ++dy)
      for (int dx = -3; dx <= 3; ++dx)
        hits += (img.pixel(v->Plot().XPixel(0) + dx, *row + dy) & 0xFFFFFF) == (want & 0xFFFFFF) ? 1 : 0;
    EXPECT_GT(hits, 3) << "channel " << ch;
  }
  Save(*v, "allan_view.png");
  // A switched-off channel leaves the picture at the next refresh.
  v->ChannelGrid().SetChannelEnabled(2, false);
  v->UpdateDisplay();
  // Switching a channel counts as a reason to redraw although no report came in since the last
  // refresh.
  EXPECT_EQ(v->DrawCount(), 3);
  EXPECT_EQ(Count(v->Plot().Bitmap(), v->ChannelGrid().GetChannelColor(2)), 0);
  // Restart: the engine starts again; nothing to draw until new samples.
  v->ButtonClick(v->RestartButton());
  EXPECT_TRUE(store->GetAllanTauCounts().empty());
  v->UpdateDisplay();
  EXPECT_EQ(v->TauCountString(), "-");
  // The count stays at 3: with the tau list empty, a refresh changes the text but draws nothing.
  EXPECT_EQ(v->DrawCount(), 3);
}

TEST_F(AllanChildTest, EnvelopesInLightColourForChannelOneAndDarkForTheOthers) {
  auto v = MakeView();
  Feed(40);
  v->UpdateDisplay();
  v->ButtonClick(v->PersistButton());
  EXPECT_TRUE(v->PersistOn());
  EXPECT_TRUE(v->ChannelGrid().GetChannelPersist(1));
  EXPECT_TRUE(v->ChannelGrid().GetChannelPersist(2));
  // More reports after the button, so that the curves can move while persistence is on and the
  // envelopes have something to collect.
  Feed(40);
  v->UpdateDisplay();
  const QImage& img = v->Plot().Bitmap();
  // (Channel 1's dark variant is near the axes' black, so only its light one is counted.)
  EXPECT_GT(Count(img, v->ChannelGrid().GetChannelLightColor(1)), 0);
  EXPECT_GT(Count(img, v->ChannelGrid().GetChannelDarkColor(2)), 0);
  // The counterpart to the check above: the light colour must be missing for channel 2, or the
  // choice of variant would not depend on the channel.
  EXPECT_EQ(Count(img, v->ChannelGrid().GetChannelLightColor(2)), 0);
  Save(*v, "allan_view_persist.png");
  // "Clear" empties the envelopes of the persistent channels.
  v->ButtonClick(v->ClearPersistButton());
  EXPECT_TRUE(store->GetAllanPersist(1).empty());
  EXPECT_TRUE(store->GetAllanPersist(2).empty());
  // The same button switches back off, and takes the channel's own persist flag with it.
  v->ButtonClick(v->PersistButton());
  EXPECT_FALSE(v->ChannelGrid().GetChannelPersist(1));
}

TEST_F(AllanChildTest, ManualScaleKeepsTheDecadesInUseAndUpDownsStayApart) {
  auto v = MakeView();
  Feed(40);
  v->UpdateDisplay();
  // A copy, taken while the scale is still automatic; the manual mode has to start from exactly
  // these powers.
  const TDecadeRange inUse = v->Plot().Scale();
  ASSERT_TRUE(inUse.IsSet());
  EXPECT_FALSE(v->MaxUpDown()->isEnabled());
  // The group box ends where the up-downs begin, so they are hidden by its width and not by their
  // visibility.
  EXPECT_EQ(v->ScaleGroup()->width(), v->MaxUpDown()->x());  // up-downs cut off
  v->ManualButton()->click();
  EXPECT_EQ(v->Plot().ScaleType(), stManual);
  EXPECT_EQ(v->ScaleGroup()->width(), TAllanChild::kScaleGroupWidth);
  EXPECT_TRUE(v->MaxUpDown()->isEnabled());
  EXPECT_EQ(v->MaxUpDown()->value(), inUse.PowerMax);
  EXPECT_EQ(v->MinUpDown()->value(), inUse.PowerMin);
  EXPECT_TRUE(v->Plot().Scale().SamePowers(inUse));
  // The bottom cannot reach the top, nor the top the bottom.
  const int top = v->MaxUpDown()->value(), bottom = v->MinUpDown()->value();
  // A refused value is put back at once: the box shows the old bottom again, so control and plot
  // cannot drift apart.
  v->MinUpDown()->setValue(top);
  EXPECT_EQ(v->MinUpDown()->value(), bottom);
  v->MaxUpDown()->setValue(bottom);
  EXPECT_EQ(v->MaxUpDown()->value(), top);
  v->MinUpDown()->setValue(bottom - 1);
  EXPECT_EQ(v->Plot().ManualMinPower(), bottom - 1);
  v->MaxUpDown()->setValue(top + 1);
  EXPECT_EQ(v->Plot().ManualMaxPower(), top + 1);
  // The scale in use follows the up-down directly; no UpdateDisplay is needed in between.
  EXPECT_EQ(v->Plot().Scale().PowerMax, top + 1);
  v->UpdateDisplay();
  Save(*v, "allan_view_manual.png");
  // Back to automatic: the plot takes the data's decades again.
  v->AutoButton()->click();
  v->UpdateDisplay();
  EXPECT_EQ(v->Plot().ScaleType(), stAuto);
}

TEST_F(AllanChildTest, SettingsRoundTrip) {
  TAppSettings settings;
  {
    auto v = MakeView();
    Feed(12);
    v->UpdateDisplay();
    v->ManualButton()->click();
    // Zero is a valid exponent here, so it cannot double as the mark for "no range stored"; the
    // range must survive the round trip with its top at 0.
    v->MaxUpDown()->setValue(0);  // a scale touching 10^0
    v->MinUpDown()->setValue(-13);
    v->ChannelGrid().SetChannelEnabled(2, false);
    v->ChannelGrid().SetChannelPersist(1, true);
    v->SaveSettings(settings, "View_3_");
  }
  // The default 99 differs from each expected value, so a key that was not written fails the
  // check.
  EXPECT_EQ(settings.GetInteger("View_3_ScaleMin", 99), -13);
  EXPECT_EQ(settings.GetInteger("View_3_ScaleMax", 99), 0);
  EXPECT_EQ(settings.GetInteger("View_3_Scale", 99), 1);
  auto w = MakeView();
  w->ReadSettings(settings, "View_3_");
  EXPECT_TRUE(w->Plot().HasManualScale());
  EXPECT_EQ(w->Plot().ManualMinPower(), -13);
  EXPECT_EQ(w->Plot().ManualMaxPower(), 0);
  EXPECT_TRUE(w->ManualButton()->isChecked());
  EXPECT_EQ(w->MaxUpDown()->value(), 0);
  EXPECT_EQ(w->MinUpDown()->value(), -13);
  EXPECT_FALSE(w->ChannelGrid().GetChannelEnabled(2));
  EXPECT_TRUE(w->ChannelGrid().GetChannelPersist(1));
  // One persistent channel is enough for the view to come up with persistence on; channel 2 was
  // not made persistent.
  EXPECT_TRUE(w->PersistOn());
  // A file without the "set" flag: ScaleMin 0 means no stored range, but
  // "Scale" 1 still selects manual mode.
  TAppSettings old;
  old.SetInteger("View_4_ScaleMin", 0);
  old.SetInteger("View_4_ScaleMax", -5);
  old.SetInteger("View_4_Scale", 1);
  auto x = MakeView();
  x->ReadSettings(old, "View_4_");
  EXPECT_FALSE(x->Plot().HasManualScale());
  EXPECT_TRUE(x->ManualButton()->isChecked());
  EXPECT_EQ(x->Plot().ScaleType(), stManual);
  // A stored range with bottom not below top is not applied.
  TAppSettings bad;
  bad.SetInteger("View_5_ScaleMin", -3);
  bad.SetInteger("View_5_ScaleMax", -3);
  bad.SetBool("View_5_ScaleSet", true);
  auto y = MakeView();
  y->ReadSettings(bad, "View_5_");
  EXPECT_FALSE(y->Plot().HasManualScale());
  // No "Scale" key was stored in this set, so the mode remains automatic as well.
  EXPECT_EQ(y->Plot().ScaleType(), stAuto);
}

TEST_F(AllanChildTest, ClosesForAnHmvOnlyCounter) {
  CreateSyncList();
  {
    TZTSessionItem zt(-1, 0, nullptr, [](int32_t, int32_t, int32_t, const std::string&, int32_t, bool) {});
    ZtState::HMVOnly(zt) = true;
    zt.PublishSamplerFacts();
    // A plain pointer, because this view is expected to delete itself. MakeView cannot be used: it
    // switches deletion on close off. The QPointer turns null when the object goes.
    auto* v = new TAllanChild(2, TChildNotifyCallback{});
    QPointer<TAllanChild> p(v);
    v->SetMainSession(&zt, 0, false);
    v->OnFormCreate();
    // Deferred deletions are sent by hand because no event loop is running here. The loop stops as
    // soon as the view is gone, so it is not touched afterwards.
    for (int i = 0; i < 5 && p; ++i) QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(p.isNull());
    // Does nothing once the view is gone; if the expectation failed, it frees the view before the
    // session it points to.
    delete p.data();
  }
  FreeSyncList();
}

// The built-in simulator through a counter session: the plot fills as the
// taus complete (reports read on this thread).
TEST(AllanSimulatorTest, PlotFillsAsTheTausComplete) {
  test::TestApp();
  CreateSyncList();
  {
    auto s = std::make_shared<TZTSessionItem>(-1, 0, nullptr,
                                              [](int32_t, int32_t, int32_t, const std::string&, int32_t, bool) {});
    s->SetOpenParams("DemoData", 0, 0x00C000, "");
    ZtState::DemoRate(*s) = 3;  // 10 ms
    ASSERT_EQ(s->OpenDevice(), "");
    // Reads reports on this thread until the condition holds. When GetReport yields nothing the
    // inner function returns false to WaitUntil and does not spin here.
    auto pumpUntil = [&](const std::function<bool()>& cond) {
      return test::WaitUntil([&] {
        while (!cond())
          if (!s->GetReport()) return false;
        return true;
      });
    };
    ASSERT_TRUE(pumpUntil([&] { return s->GetQmbStore()->GetAllanTauCounts().size() >= 2; }));
    // Declared after the session, so it is destroyed before it; the view is given only a raw
    // pointer.
    auto v = std::make_unique<TAllanChild>(1, TChildNotifyCallback{});
    v->setAttribute(Qt::WA_DeleteOnClose, false);
    v->SetMainSession(s.get(), 0, false);
    v->OnFormCreate();
    v->SetIntervalMs(10);
    v->show();
    QApplication::processEvents();
    v->UpdateDisplay();
    ASSERT_EQ(v->DrawCount(), 1);
    const int32_t first = v->Plot().LastTau();
    EXPECT_GE(first, 1);
    EXPECT_EQ(v->ChannelGrid().GetMaxChannels(), s->GetQmbStore()->GetChannelCount());
    // Waits for first + 3 taus, whose last zero-based index is first + 2, the bound checked below.
    // With first = 1 that is 4 taus and a last index of 3.
    ASSERT_TRUE(pumpUntil([&] { return static_cast<int32_t>(s->GetQmbStore()->GetAllanTauCounts().size()) >= first + 3; }));
    v->UpdateDisplay();
    EXPECT_EQ(v->DrawCount(), 2);
    EXPECT_GE(v->Plot().LastTau(), first + 2);
    EXPECT_TRUE(v->Plot().Scale().IsSet());
    test::SaveShot(v->grab().toImage(), "allan_view_simulator.png");
    // A small and a large window are drawn for the saved pictures; nothing about them is asserted.
    for (const QSize size : {QSize(320, 240), QSize(1400, 900)}) {
      v->resize(size);
      QApplication::processEvents();
      v->UpdateDisplay();
      test::SaveShot(v->grab().toImage(), fmt::format("allan_view_{}x{}.png", size.width(), size.height()));
    }
    s->CloseDevice(true);
  }
  FreeSyncList();
}

}  // namespace
}  // namespace qmx
