// The persistence dialog of the graph view: the three pages mirror each other
// and pass every click on at once; "Ok" and closing need a switched-on entry.
#include "dialogs/persist_selection.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTabWidget>
#include <cstdlib>
#include <utility>
#include <vector>

#include "qt_test_app.h"
#include "shots.h"
#include "widgets/channels.h"

namespace qmx {
namespace {

using TCall = std::pair<int32_t, bool>;


class PersistSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dlg.OnEnableChannel = [this](int32_t n, bool on) { enabled.push_back({n, on}); };
    dlg.OnEnablePersist = [this](int32_t n, bool on) { persisted.push_back({n, on}); };
    dlg.OnClearPersist = [this](int32_t n, bool on) { cleared.push_back({n, on}); };
    dlg.Beep = [this] { ++beeps; };
  }

  // Four channels: 1 and 2 on, 2 persistent; L1 on and persistent.
  TPersistSelectionSetup Preset() {
    TPersistSelectionSetup s;
    s.MaxChannels = 4;
    InitChannelData(s.Channels, cdkReal);
    s.Channels.Count = 4;
    s.Channels.Enabled.fill(false);
    SetChannelDataEnabled(s.Channels, 1, true);
    SetChannelDataEnabled(s.Channels, 2, true);
    SetChannelDataPersist(s.Channels, 2, true);
    SetChannelDataName(s.Channels, 3, "Maser");
    s.LinCombsShown = true;
    InitChannelData(s.LinCombs, cdkLinComb);
    SetChannelDataEnabled(s.LinCombs, 2, false);
    SetChannelDataPersist(s.LinCombs, 1, true);
    s.Color = 0x00FFFF;
    s.Caption = "[A] Graphic 1";
    return s;
  }
  TZT_Channels& Grid(int page) { return *dlg.ChannelGrid(page); }
  TZT_Channels& Lin(int page) { return *dlg.LinCombGrid(page); }

  bool appReady = (test::TestApp(), true);  // before the dialog
  TFormPersistSelection dlg;
  std::vector<TCall> enabled, persisted, cleared;
  int beeps = 0;
};

TEST_F(PersistSelectionTest, LoadShowsThePersistPageAndTheEnvelopes) {
  dlg.Load(Preset());
  EXPECT_EQ(dlg.PageControl()->currentIndex(), TFormPersistSelection::tsPersist);
  EXPECT_EQ(dlg.EnabledCount(), 3);
  EXPECT_TRUE(dlg.OkButton()->isEnabled());
  EXPECT_EQ(Grid(0).MaxChannels(), 4);
  EXPECT_FALSE(Grid(0).GetChannelPersist(2));  // the on/off page shows no marks
  EXPECT_TRUE(Grid(1).GetChannelPersist(2));
  EXPECT_FALSE(Grid(2).GetChannelEnabled(1));  // the clear page: persistent entries only
  EXPECT_TRUE(Grid(2).GetChannelEnabled(2));
  EXPECT_TRUE(Lin(2).GetChannelEnabled(1));
  EXPECT_TRUE(dlg.LinCombsShown());
  EXPECT_FALSE(Lin(0).isHidden());
  EXPECT_EQ(Lin(0).y(), Grid(0).y() + Grid(0).height() + 3);
  // Every control lies inside its page.
  for (int p = 0; p < 3; ++p) {
    QWidget* page = dlg.PageControl()->widget(p);
    EXPECT_LE(Lin(p).y() + Lin(p).height(), page->height());
    EXPECT_LE(Grid(p).x() + Grid(p).width(), page->width());
  }
  EXPECT_EQ(dlg.HintAt(Grid(0), Grid(0).CellRect(2, 0).center()), "Maser");
  EXPECT_TRUE(enabled.empty() && persisted.empty() && cleared.empty());
  test::SaveLook(dlg, "persist_selection.png");
  // Without combinations the grids hide and the count leaves them out.
  TPersistSelectionSetup s = Preset();
  s.LinCombsShown = false;
  dlg.Load(s);
  EXPECT_EQ(dlg.EnabledCount(), 2);
  EXPECT_TRUE(Lin(0).isHidden());
}

TEST_F(PersistSelectionTest, SwitchingOffMirrorsToTheOtherPages) {
  dlg.Load(Preset());
  Grid(0).SetChannelEnabled(2, false);  // as a click on page 0
  EXPECT_EQ(enabled, (std::vector<TCall>{{2, false}}));
  EXPECT_FALSE(Grid(1).GetChannelEnabled(2));
  EXPECT_FALSE(Grid(2).GetChannelEnabled(2));
  Lin(0).SetChannelEnabled(1, false);
  EXPECT_EQ(enabled.back(), TCall(25, false));
  EXPECT_FALSE(Lin(1).GetChannelEnabled(1));
  EXPECT_FALSE(Lin(2).GetChannelEnabled(1));
  EXPECT_TRUE(cleared.empty());  // mirroring clears nothing
  EXPECT_TRUE(dlg.OkButton()->isEnabled());
  // The last one off: no Ok, and the dialog refuses to close.
  Grid(0).SetChannelEnabled(1, false);
  EXPECT_EQ(dlg.EnabledCount(), 0);
  EXPECT_FALSE(dlg.OkButton()->isEnabled());
  dlg.show();
  dlg.reject();
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_FALSE(dlg.close());
  EXPECT_EQ(beeps, 2);
  Grid(0).SetChannelEnabled(4, true);
  EXPECT_TRUE(dlg.OkButton()->isEnabled());
  EXPECT_TRUE(dlg.close());
}

TEST_F(PersistSelectionTest, PersistAndClearPagesActAtOnce) {
  dlg.Load(Preset());
  Grid(1).SetChannelPersist(1, true);
  EXPECT_EQ(persisted, (std::vector<TCall>{{1, true}}));
  EXPECT_TRUE(Grid(2).GetChannelEnabled(1));
  Lin(1).SetChannelPersist(1, false);
  EXPECT_EQ(persisted.back(), TCall(25, false));
  EXPECT_FALSE(Lin(2).GetChannelEnabled(1));
  // A click on a persistent entry clears its envelope; the entry stays.
  Grid(2).SetChannelEnabled(2, false);
  EXPECT_EQ(cleared, (std::vector<TCall>{{2, false}}));
  EXPECT_TRUE(Grid(2).GetChannelEnabled(2));
  // An entry without envelope cannot be switched on there.
  Grid(2).SetChannelEnabled(3, true);
  EXPECT_FALSE(Grid(2).GetChannelEnabled(3));
  EXPECT_EQ(cleared.size(), 1u);
}

TEST_F(PersistSelectionTest, AllAndNoneSwitchOnlyTheShownEntries) {
  dlg.Load(Preset());
  dlg.SetActivePage(TFormPersistSelection::tsChannel);
  dlg.BtnSelectClick(false);
  EXPECT_EQ(dlg.EnabledCount(), 0);
  EXPECT_FALSE(dlg.OkButton()->isEnabled());
  EXPECT_EQ(enabled, (std::vector<TCall>{{1, false}, {2, false}, {25, false}}));
  enabled.clear();
  dlg.BtnSelectClick(true);
  EXPECT_EQ(dlg.EnabledCount(), 6);  // four channels and two combinations
  EXPECT_TRUE(dlg.OkButton()->isEnabled());
  EXPECT_EQ(enabled, (std::vector<TCall>{{1, true}, {2, true}, {3, true}, {4, true}, {25, true}, {26, true}}));
  // "None" on the clear page clears every envelope.
  dlg.SetActivePage(TFormPersistSelection::tsPersist);
  dlg.BtnSelectClick(true);
  EXPECT_EQ(persisted.size(), 4u);  // 2 and L1 were persistent already
  dlg.SetActivePage(TFormPersistSelection::tsClear);
  dlg.BtnSelectClick(false);
  EXPECT_EQ(cleared.size(), 6u);
  for (int n = 1; n <= 4; ++n) EXPECT_TRUE(Grid(2).GetChannelEnabled(n));
}

TEST_F(PersistSelectionTest, HmvLayoutUsesTwoRowsOfSmallCells) {
  TPersistSelectionSetup s = Preset();
  s.HmvLayout = true;
  s.MaxChannels = 24;
  s.Channels.Count = 24;
  dlg.Load(s);
  EXPECT_EQ(Grid(0).ColCount(), 12);
  EXPECT_EQ(Grid(0).RowCount(), 2);
  EXPECT_EQ(Grid(0).CellSize(), 19);
  EXPECT_EQ(Lin(1).y(), Grid(1).y() + Grid(1).height() + 3);
  test::SaveLook(dlg, "persist_selection_hmv.png");
  s.HmvLayout = false;
  dlg.Load(s);
  EXPECT_EQ(Grid(0).ColCount(), 6);
  EXPECT_EQ(Grid(0).CellSize(), 40);
}

}  // namespace
}  // namespace qmx
