// The Allan plot and digital-input view commands on a main window with
// counter sessions (one with a digital-input card, one without).
#include "app/allan_wio_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <filesystem>

#include "app/main_form.h"
#include "base/qmx_settings.h"
#include "qt_test_app.h"
#include "sessions/qmb_data.h"
#include "sessions/session_item.h"
#include "sessions/wio_data.h"
#include "stub_session.h"
#include "temp_dir.h"
#include "views/allan_child.h"
#include "views/wio_child.h"
#include "widgets/allan_plot.h"
#include "widgets/channels.h"
#include "widgets/qmx_action.h"
#include "widgets/screens.h"
#include "widgets/signal_lamps.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// A counter session without hardware: 24 channels, a report interval of 100 ms and as many
// digital-input cards as the test asks for. The card data it returns is empty, so the input word
// the view shows has to come from the session's store.
class TCounter : public test::TStubSession, public TWIOSessionData {
 public:
  TCounter(int32_t index, int32_t cards) : cards_(cards) {
    BaseCreate(-1, index);
    InitChannelData(Channels, cdkReal);
    Channels.Count = 24;
    IntervalMs = 100;
  }
  // Called in this destructor's body, while the class's own members and overrides are still in
  // place.
  ~TCounter() override { BaseDestroy(); }
  int32_t WIOCards() const override { return cards_; }
  TWIOData WIOCard(int32_t) const override { return {}; }
  void SetWIOHidden(int32_t, uint32_t) override {}

 private:
  int32_t cards_;
};

class AllanWIOCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, since no widget can be built before the application object exists.
    test::TestApp();
    settings = std::make_unique<TQMXSettings>((dir / "qmx.ini").string(), dir.string() + "/");
    form = std::make_unique<TMainForm>(*settings, std::make_unique<TNoSessions>(),
                                       std::make_shared<TFixedScreen>(QRect(0, 0, 1920, 1080)));
    withCards = std::make_unique<TCounter>(0, 1);
    without = std::make_unique<TCounter>(1, 0);
    // The word is hexadecimal: 5 is binary 101, inputs 0 and 2 on. The digital-input test expects
    // the same 5 from the panel.
    ASSERT_TRUE(withCards->Store().AddWIO("#WIO: 00000005"));
    // The source list holds a null entry and a counter without cards on purpose; the offer has to
    // leave out both. The lambda reads the fixture's members at each call.
    commands = std::make_unique<TAllanWIOCommands>(
        *form, *settings, [this] { return std::vector<TSessionItem*>{withCards.get(), nullptr, without.get()}; });
    commands->Register();
  }
  // The form goes first, while the settings and both counters it was used with still exist; the
  // other members follow in reverse order of declaration.
  void TearDown() override {
    form->Shutdown();
    form.reset();
  }
  test::TTempDir tmp;
  // Must stay below tmp, because members are initialised in the order they are declared.
  fs::path dir = tmp.Dir();
  std::unique_ptr<TQMXSettings> settings;
  std::unique_ptr<TMainForm> form;
  std::unique_ptr<TCounter> withCards, without;
  std::unique_ptr<TAllanWIOCommands> commands;
};

TEST_F(AllanWIOCommandsTest, DigitalInputViewForAnOfferedSource) {
  std::vector<TSessionItem*> offered;
  // The callback takes the place of the user's choice; it records the offered list, and its null
  // result stands for a cancel, after which no child may be active.
  commands->ChooseWIOSource = [&](const std::vector<TSessionItem*>& list) -> TSessionItem* {
    offered = list;
    return nullptr;  // cancelled
  };
  form->Action("ViewWIONew")->Execute();
  EXPECT_EQ(offered, std::vector<TSessionItem*>{withCards.get()});
  EXPECT_EQ(form->ActiveChild(), 0);
  // A source that was not offered is refused.
  commands->ChooseWIOSource = [&](const std::vector<TSessionItem*>&) -> TSessionItem* { return without.get(); };
  EXPECT_EQ(commands->NewWIOWindow(), nullptr);
  commands->ChooseWIOSource = [&](const std::vector<TSessionItem*>& list) { return list.front(); };
  QPointer<TWIOChild> v = commands->NewWIOWindow();
  ASSERT_FALSE(v.isNull());
  // Tags count from 1 and Children from 0, so the view with tag 1 is entry 0.
  EXPECT_EQ(form->Children()[static_cast<size_t>(v->Tag() - 1)].Kind, ckWIO);
  EXPECT_EQ(form->ActiveChild(), v->Tag());
  // The card is shown at once, with the input word of the newest report.
  EXPECT_EQ(v->CardCount(), 1);
  v->UpdateDisplay();
  EXPECT_EQ(v->Panel(1)->GetStates(), 5u);
  v->close();
}

TEST_F(AllanWIOCommandsTest, AllanViewOpenedAndChanged) {
  TZT_ChannelData side;
  InitChannelData(side, cdkReal);
  side.Count = 3;
  // Channels 1 and 3 are switched on and 2 is off, so the grid checks below can tell a copied
  // selection from an all-on or all-off one.
  for (int32_t ch = 1; ch <= 3; ++ch) SetChannelDataEnabled(side, ch, ch != 2);
  SetChannelDataColor(side, 3, 0x123456);
  SetChannelDataName(side, 3, "Maser");
  // The empty title asks for the default one, built with the letter of the session: index 0 gives
  // [A].
  QPointer<TAllanChild> a = commands->NewAllanWindow(withCards.get(), side, "");
  ASSERT_FALSE(a.isNull());
  EXPECT_EQ(form->Children()[static_cast<size_t>(a->Tag() - 1)].Kind, ckAllan);
  EXPECT_EQ(form->ActiveChild(), a->Tag());
  EXPECT_EQ(a->Plot().IntervalMs(), 100);  // the session's interval
  EXPECT_EQ(a->ChannelGrid().GetMaxChannels(), 3);
  EXPECT_TRUE(a->ChannelGrid().GetChannelEnabled(1));
  EXPECT_FALSE(a->ChannelGrid().GetChannelEnabled(2));
  EXPECT_EQ(a->ChannelGrid().GetChannelColor(3), 0x123456);
  // The name is checked through the selection read back from the open view, so this covers the way
  // out of the view as well as the way in.
  EXPECT_EQ(GetChannelDataName(TAllanWIOCommands::AllanSideSelection(*a), 3), "Maser");
  EXPECT_EQ(a->windowTitle(), QStringLiteral("[A] Graph: Allan Deviation"));
  // Changing the open view: channels and title.
  SetChannelDataEnabled(side, 2, true);
  // Only channel 2 differs from the first selection, and a title that is not empty is taken as it
  // stands.
  commands->ChangeAllanView(*a, side, "Masers");
  EXPECT_TRUE(a->ChannelGrid().GetChannelEnabled(2));
  EXPECT_EQ(a->windowTitle(), QStringLiteral("Masers"));
  a->close();
  // Deferred deletions wait for an event loop, and none runs here, so they are delivered by hand;
  // only then can the QPointer show that closing deleted the view.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(a.isNull());
}

}  // namespace
}  // namespace qmx
