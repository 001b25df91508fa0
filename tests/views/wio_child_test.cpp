#include "views/wio_child.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/settings_store.h"
#include "base/sync_list.h"
#include "qt_test_app.h"
#include "sessions/qmb_data.h"
#include "sessions/session_item.h"
#include "sessions/zt_session.h"
#include "shots.h"
#include "stub_session.h"
#include "wait_until.h"
#include "widgets/colors.h"
#include "widgets/signal_lamps.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

// A counter session as far as the digital-input view sees it: a counter
// store fed with digital-input reports, and the cards' records.
class TFakeWIOSession : public test::TStubSession, public TWIOSessionData {
 public:
  explicit TFakeWIOSession(int32_t index) : TStubSession("WIO") { BaseCreate(-1, index); }
  ~TFakeWIOSession() override { BaseDestroy(); }

  void Report(const std::string& cards) { ASSERT_TRUE(Store().AddWIO("#WIO:" + cards)); }

  int32_t WIOCards() const override { return Cards; }
  TWIOData WIOCard(int32_t k) const override { return Data[static_cast<size_t>(std::clamp(k, 1, 4) - 1)]; }
  void SetWIOHidden(int32_t k, uint32_t mask) override { Data[static_cast<size_t>(std::clamp(k, 1, 4) - 1)].Hidden = mask; }

  int32_t Cards = 0;
  std::array<TWIOData, 4> Data{};
};

// The view as the main window makes it: construct, create, settings, card count.
TWIOChild* MakeView(TFakeWIOSession& s, TAppSettings* settings = nullptr) {
  auto* v = new TWIOChild(1, nullptr);
  v->SetMainSession(&s, s.Index, false);
  v->OnFormCreate();
  if (settings != nullptr) v->ReadSettings(*settings, "View_1_");
  v->WIOCount();
  return v;
}

QColor LampCentre(TWIOChild& v, int card, int lamp) {
  const QImage img = v.grab().toImage();
  TWIOPanel* p = v.Panel(card);
  TSignalPanel* sp = p->SignalPanel();
  const TSignalShape* l = sp->GetLamp(lamp);
  const int o = l->PartOffset(), e = l->PartEdge();
  const QPoint at = p->pos() + sp->pos() + l->pos() + QPoint(o + e / 2, o + e / 2);
  return img.pixelColor(at);
}

TEST(WIOChildTest, PanelsFollowTheCardCountAndTheInputWords) {
  test::TestApp();
  TFakeWIOSession s(0);
  s.Cards = 2;
  s.Data[0].Names[0] = "Door";
  s.Report(" 00000001 80000000");
  std::unique_ptr<TWIOChild> v(MakeView(s));
  EXPECT_EQ(v->windowTitle(), QStringLiteral("[A] Digital Inputs"));
  EXPECT_EQ(v->CardCount(), 2);
  EXPECT_FALSE(v->Panel(1)->isHidden());
  EXPECT_FALSE(v->Panel(2)->isHidden());
  EXPECT_TRUE(v->Panel(3)->isHidden());
  // Every input of the view is in use (its own masks start cleared).
  v->UpdateDisplay();
  EXPECT_EQ(v->Panel(1)->GetStates(), 1u);
  EXPECT_EQ(v->Panel(2)->GetStates(), 0x80000000u);
  EXPECT_EQ(v->Panel(1)->SignalPanel()->GetLamp(1)->SignalState(), ssHigh);
  EXPECT_EQ(v->Panel(1)->SignalPanel()->GetLamp(2)->SignalState(), ssLow);
  v->show();
  EXPECT_EQ(LampCentre(*v, 1, 1), ToQColor(kLampHighColour));
  EXPECT_EQ(LampCentre(*v, 1, 2), ToQColor(kLampLowColour));
  // Input 1 falls: a change until cleared.
  s.Report(" 00000000 80000000");
  v->UpdateDisplay();
  EXPECT_EQ(v->Panel(1)->SignalPanel()->GetLamp(1)->SignalState(), ssLowHigh);
  test::SaveShot(v->grab().toImage(), "wio_view.png");
  v->BtnClearAllClick();
  EXPECT_EQ(v->Panel(1)->SignalPanel()->GetLamp(1)->SignalState(), ssLow);
  // One card later: panel 2 stays; out-of-range counts are clamped.
  s.Cards = 1;
  v->WIOCount();
  EXPECT_EQ(v->CardCount(), 1);
  EXPECT_FALSE(v->Panel(2)->isHidden());
  s.Cards = 9;
  v->WIOCount();
  EXPECT_EQ(v->CardCount(), 4);
  EXPECT_FALSE(v->Panel(4)->isHidden());
}

TEST(WIOChildTest, HiddenInputsSurviveARestartAndASessionUpdate) {
  test::TestApp();
  TAppSettings settings;
  TFakeWIOSession s(0);
  s.Cards = 1;
  s.Report(" 00000003");
  {
    std::unique_ptr<TWIOChild> v(MakeView(s, &settings));
    v->UpdateDisplay();
    v->Panel(1)->SignalPanel()->LampClick(2);  // a steady lamp: out of use
    EXPECT_EQ(v->CardData(1).Hidden, 2u);
    v->SaveSettings(settings, "View_1_");
  }
  EXPECT_EQ(settings.GetInt64("View_1_WIO1_Inactive", -1), 2);
  std::unique_ptr<TWIOChild> v(MakeView(s, &settings));
  EXPECT_EQ(v->Panel(1)->SignalPanel()->HiddenMask(), 2u);
  EXPECT_TRUE(v->Panel(1)->SignalPanel()->GetLamp(2)->isHidden());
  // A new name from the session arrives with the next session update; the
  // view's mask is kept and handed to the session.
  s.Data[0].Names[0] = "Pump";
  v->UpdateSession(1);
  EXPECT_EQ(v->CardData(1).Names[0], "Pump");
  EXPECT_EQ(v->CardData(1).Hidden, 2u);
  EXPECT_EQ(s.Data[0].Hidden, 2u);
  EXPECT_EQ(v->Panel(1)->SignalPanel()->GetLamp(1)->toolTip(), QStringLiteral("Pump"));
}

TEST(WIOChildTest, OrientationShowAllAndBottomPanel) {
  test::TestApp();
  TFakeWIOSession s(1);
  s.Cards = 3;
  s.Report(" 00000001 00000002 00000004");
  std::unique_ptr<TWIOChild> v(MakeView(s));
  v->ShowBottomPanel(false);
  v->resize(446, 100 + TWIOChild::kColorStrip);
  v->SetHorizontal(false);
  EXPECT_EQ(v->minimumSize(), QSize(374, 469));
  EXPECT_GE(v->height(), 469);
  EXPECT_FALSE(v->Panel(1)->SignalPanel()->Horizontal());
  v->SetHorizontal(true);
  EXPECT_EQ(v->minimumSize(), QSize(446, 180));
  // Show All / Show Less.
  EXPECT_EQ(v->ShowAllButton()->text(), QStringLiteral("Show All"));
  v->ShowAllButton()->click();
  EXPECT_TRUE(v->ShowAll());
  EXPECT_EQ(v->ShowAllButton()->text(), QStringLiteral("Show Less"));
  EXPECT_TRUE(v->Panel(2)->SignalPanel()->ShowAll());
  // The legend and buttons only while active.
  const int h = v->height();
  v->ShowBottomPanel(true);
  EXPECT_FALSE(v->BottomPanel()->isHidden());
  EXPECT_EQ(v->height(), h + TWIOChild::kBottomHeight);
  v->SetInactiveChild();
  EXPECT_TRUE(v->BottomPanel()->isHidden());
  EXPECT_EQ(v->height(), h);
}

TEST(WIOChildTest, BadStoredMasksAreLoggedAndTheRestIsRead) {
  test::TestApp();
  TAppSettings settings;
  settings.SetString("View_1_WIO1_Inactive", "garbage");
  settings.SetInt64("View_1_WIO2_Inactive", 0x1FFFFFFF0LL);  // only the low 32 bits count
  settings.SetBool("View_1_Horizontal", false);
  TFakeWIOSession s(0);
  s.Cards = 2;
  std::unique_ptr<TWIOChild> v(MakeView(s, &settings));
  EXPECT_EQ(v->CardData(1).Hidden, 0u);
  EXPECT_EQ(v->CardData(2).Hidden, 0xFFFFFFF0u);
  EXPECT_FALSE(v->Horizontal());
}

// The counter session offers its cards: names from its own record, the hidden
// mask as the view handed it in, the count clamped to the four slots.
TEST(WIOSessionTest, CounterSessionOffersItsCards) {
  CreateSyncList();
  {
    TZTSessionItem s(-1, 0, nullptr, [](int32_t, int32_t, int32_t, const std::string&, int32_t, bool) {});
    TWIOSessionData& cards = s;
    EXPECT_EQ(cards.WIOCards(), 0);
    ZtState::WIOCardCount(s) = 9;
    s.PublishSamplerFacts();
    EXPECT_EQ(cards.WIOCards(), 4);
    ZtState::WIOCardCount(s) = -1;
    s.PublishSamplerFacts();
    EXPECT_EQ(cards.WIOCards(), 0);
    ZtState::WIOSigNames(s)[1][3] = "Valve";
    s.PublishSamplerFacts();
    cards.SetWIOHidden(2, 0x8);
    cards.SetWIOHidden(5, 0x1);  // no such card
    EXPECT_EQ(cards.WIOCard(2).Names[3], "Valve");
    EXPECT_EQ(cards.WIOCard(2).Hidden, 0x8u);
    EXPECT_EQ(cards.WIOCard(1).Names[0], "WIO1_Bit0");
    EXPECT_EQ(cards.WIOCard(0).Names[0], "");
  }
  FreeSyncList();
}

// The built-in simulator reports one card whose inputs toggle every report;
// the view shows its words as they come (reports read on this thread).
TEST(WIOSessionTest, ViewFollowsTheSimulatorsInputs) {
  test::TestApp();
  CreateSyncList();
  {
    auto s = std::make_shared<TZTSessionItem>(-1, 0, nullptr,
                                              [](int32_t, int32_t, int32_t, const std::string&, int32_t, bool) {});
    s->SetOpenParams("DemoData", 0, 0x00C000, "Sim");
    ZtState::DemoRate(*s) = 3;  // 10 ms
    ASSERT_EQ(s->OpenDevice(), "");
    auto pumpUntil = [&](const std::function<bool()>& cond) {
      return test::WaitUntil([&] {
        while (!cond())
          if (!s->GetReport()) return false;
        return true;
      });
    };
    ASSERT_TRUE(pumpUntil([&] { return s->WIOCards() > 0; }));
    ZtState::WIOSigNames(*s)[0][0] = "Door";
    s->PublishSamplerFacts();
    auto* v = new TWIOChild(1, nullptr);
    std::unique_ptr<TWIOChild> owner(v);
    v->SetMainSession(s.get(), 0, false);
    v->OnFormCreate();
    v->WIOCount();
    EXPECT_EQ(v->windowTitle(), QStringLiteral("[A: Sim] Digital Inputs"));
    EXPECT_EQ(v->CardCount(), 1);
    EXPECT_EQ(v->CardData(1).Names[0], "Door");
    v->show();
    v->UpdateDisplay();
    const uint32_t first = v->Panel(1)->GetStates();
    EXPECT_EQ(first, static_cast<uint32_t>(s->GetQmbStore()->GetWIOValue(1)));
    // Input 1 toggles with every report of the simulator.
    ASSERT_TRUE(pumpUntil([&] { return static_cast<uint32_t>(s->GetQmbStore()->GetWIOValue(1)) != first; }));
    v->UpdateDisplay();
    const uint32_t second = v->Panel(1)->GetStates();
    EXPECT_NE(second, first);
    EXPECT_EQ((first ^ second) & 1u, 1u);
    // A lamp that changed since the last look shows the change.
    const TSignalState st = v->Panel(1)->SignalPanel()->GetLamp(1)->SignalState();
    EXPECT_TRUE(st == ssHighLow || st == ssLowHigh) << st;
    test::SaveShot(v->grab().toImage(), "wio_view_simulator.png");
    // A view's hidden inputs reach the session at the next session update.
    v->Panel(1)->SignalPanel()->SetHiddenMask(0x10);
    v->UpdateSession(1);
    EXPECT_EQ(s->WIOCard(1).Hidden, 0x10u);
    s->CloseDevice(true);
  }
  FreeSyncList();
}

}  // namespace
}  // namespace qmx
