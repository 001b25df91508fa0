// The graphic view selection dialog: sources and data kinds, modes, the Ok
// rule and the settings it returns for a new and for an open graph window.
#include "dialogs/graphic_view_selection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <cstdlib>
#include <memory>

#include "qt_test_app.h"
#include "shots.h"
#include "sessions/zt_session.h"
#include "views/table_fixture.h"
#include "widgets/channels.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

// Builds a report that ExtractData accepts: a header of four hex digits with rmFrequency in the
// top four bits and 9 in bits 8 to 11, then n fields, each a semicolon and the value right-aligned
// to 26 characters. The number of fields becomes the counter's channel count, so n = 4 leads to a
// grid of four channels.
std::string FrequencyReport(int n) {
  std::string s = fmt::format("{:04X}", (rmFrequency << 12) | (9 << 8));
  for (int i = 0; i < n; ++i) s += fmt::format(";{:>26}", "10000000.5");
  return s;
}


// Holds four sources with the indexes 0 to 3, which the dialog shows as A to D: two QMB counters
// with four and eight channels, a counter with an HMV part only, and a sensor. The dialog is
// declared last and so destroyed first, while the sessions whose raw pointers it was given still
// exist.
class GraphicViewSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = Counter(0, "Maser");
    ASSERT_EQ(a->GetQmbStore()->ExtractData(FrequencyReport(4), 1000), 1);
    b = Counter(1, "");
    ASSERT_EQ(b->GetQmbStore()->ExtractData(FrequencyReport(8), 1000), 1);
    hmv = Counter(2, "TIC");
    // The flag is written straight into the session's state and published afterwards; the trim
    // scrambler is set in the same order further down.
    ZtState::HMVOnly(*hmv) = true;
    hmv->PublishSamplerFacts();
    sensor = std::make_unique<test::TTableTestSession>(3, std::make_shared<TDataManagement>(-1, 3, false));
    sensor->SessionType = 1;
    sensor->Color = 0x00FF00;
  }
  // The index gives the letter of the source. With an empty name the combo box shows the letter
  // alone, "B", otherwise letter and name, "A: Maser".
  static std::unique_ptr<TZTSessionItem> Counter(int32_t index, const std::string& name) {
    auto s = std::make_unique<TZTSessionItem>(-1, index, nullptr, nullptr);
    s->FriendlyName = name;
    s->Color = 0x0000FF + index;
    return s;
  }
  // The pointers do not own the sessions; the fixture does. The order counts, as tests choose by
  // position: index 2 is the HMV-only counter.
  std::vector<TSessionItem*> All() { return {a.get(), b.get(), hmv.get(), sensor.get()}; }
  // Asks whether the widget would be visible if the dialog were. Plain isVisible() would be false
  // for every widget as long as the dialog itself is not on screen.
  bool Shown(QWidget* w) { return w->isVisibleTo(&dlg); }

  // Runs before dlg is built, because members are initialised in order of declaration; SetUp would
  // be too late for a widget.
  bool appReady = (test::TestApp(), true);  // before the dialog
  std::unique_ptr<TZTSessionItem> a, b, hmv;
  std::unique_ptr<test::TTableTestSession> sensor;
  TFormGraphicViewSelection dlg;
};

TEST_F(GraphicViewSelectionTest, NoSessionNoOk) {
  // An empty source list is allowed: the grid stays at its full 24 channels, there is no left
  // source, and Ok stays disabled.
  dlg.LoadNewWindow({});
  EXPECT_EQ(dlg.ComboSource(1)->count(), 0);
  EXPECT_EQ(dlg.Channels(1)->MaxChannels(), 24);
  EXPECT_TRUE(Shown(dlg.Channels(1)));
  EXPECT_FALSE(dlg.OkButton()->isEnabled());
  EXPECT_FALSE(dlg.RbDouble()->isEnabled());
  EXPECT_EQ(dlg.GetLeftSource(), nullptr);
}

TEST_F(GraphicViewSelectionTest, NewWindowOfACounter) {
  dlg.LoadNewWindow({a.get()});
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("New Graphic Window"));
  EXPECT_EQ(dlg.ComboSource(1)->itemText(0), QStringLiteral("A: Maser"));
  EXPECT_FALSE(dlg.RbDouble()->isEnabled());  // one source only
  EXPECT_TRUE(Shown(dlg.SourcePanel()));
  EXPECT_TRUE(dlg.ModeRadio(6)->isChecked());
  EXPECT_FALSE(Shown(dlg.ModeRadio(4)));  // no trim scrambler
  EXPECT_EQ(dlg.Channels(1)->MaxChannels(), 4);
  EXPECT_EQ(dlg.EnabledCount(1), 4);
  EXPECT_TRUE(dlg.OkButton()->isEnabled());
  // Deselects the channels of side 1. Ok needs at least one enabled entry, so it goes off here and
  // comes back with the single channel 3.
  dlg.BtnSelectClick(1, false);
  EXPECT_FALSE(dlg.OkButton()->isEnabled());
  dlg.Channels(1)->SetChannelEnabled(3, true);  // as a click
  EXPECT_TRUE(dlg.OkButton()->isEnabled());
  dlg.ModeRadio(1)->click();
  dlg.WindowTitleInput()->setText(QStringLiteral("Oven"));
  // Clicked after the typing; the result still has to carry "Oven".
  dlg.DefaultTitle()->click();
  dlg.Adjust256()->setChecked(true);
  dlg.OkButton()->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  const TGraphicWindowSelection r = dlg.Result();
  EXPECT_EQ(r.Left, a.get());
  EXPECT_EQ(r.Right, nullptr);
  EXPECT_EQ(r.Sides[0].Mode, 1);
  // The record is cut to the four channels of the source, and a right side that is not in use is
  // marked by mode -1 and a null pointer.
  EXPECT_EQ(r.Sides[0].Channels.Count, 4);
  EXPECT_TRUE(GetChannelDataEnabled(r.Sides[0].Channels, 3));
  EXPECT_FALSE(GetChannelDataEnabled(r.Sides[0].Channels, 1));
  EXPECT_EQ(r.Sides[0].LinCombs.Count, 0);  // no active combination
  EXPECT_EQ(r.Sides[1].Mode, -1);
  EXPECT_FALSE(r.Virtual);
  EXPECT_EQ(r.Title, "Oven");
  EXPECT_TRUE(r.AdjustWidth256);
}

TEST_F(GraphicViewSelectionTest, DoubleGraphOffersMatchingPartsAndSensors) {
  dlg.LoadNewWindow(All());
  EXPECT_TRUE(dlg.RbDouble()->isEnabled());
  // QMB kind on the left: B (also QMB) and the sensor; not the HMV-only counter.
  ASSERT_EQ(dlg.ComboSource(2)->count(), 2);
  // A is the left source and is missing from the right list. The HMV-only counter is left out too,
  // so the sensor D follows directly after B.
  EXPECT_EQ(dlg.ComboSource(2)->itemText(0), QStringLiteral("B"));
  EXPECT_EQ(dlg.ComboSource(2)->itemText(1), QStringLiteral("D"));
  dlg.RbDouble()->click();
  EXPECT_TRUE(Shown(dlg.ComboSource(2)));
  EXPECT_FALSE(dlg.ModeRadio(kGraphicModeAllan)->isEnabled());
  // The first entry of the right list is preselected, and its grid takes over B's eight channels.
  EXPECT_EQ(dlg.GetRightSource(), b.get());
  EXPECT_EQ(dlg.Channels(2)->MaxChannels(), 8);
  EXPECT_TRUE(dlg.OkButton()->isEnabled());
  dlg.BtnSelectClick(2, false);
  EXPECT_FALSE(dlg.OkButton()->isEnabled());  // the right side needs a channel too
  dlg.BtnSelectClick(2, true);
  EXPECT_TRUE(dlg.OkButton()->isEnabled());
  test::SaveLook(dlg, "graphic_view_selection_double.png");
  // The HMV-only counter on the left: only the sensor is offered on the right.
  dlg.ComboSource(1)->setCurrentIndex(2);
  EXPECT_EQ(dlg.SideKind(1), 2);
  EXPECT_TRUE(dlg.RbHMV()->isChecked());
  EXPECT_TRUE(Shown(dlg.GroupHMV()));
  EXPECT_FALSE(Shown(dlg.GroupQMB()));
  EXPECT_TRUE(Shown(dlg.HMVChannels(1)));
  EXPECT_FALSE(Shown(dlg.Channels(1)));
  ASSERT_EQ(dlg.ComboSource(2)->count(), 1);  // A and B have no HMV part
  EXPECT_EQ(dlg.ComboSource(2)->itemText(0), QStringLiteral("D"));
  EXPECT_EQ(dlg.GetRightSource(), sensor.get());
  test::SaveLook(dlg, "graphic_view_selection_hmv.png");
}

TEST_F(GraphicViewSelectionTest, AllanDeviationIsSingleAndHidesTheWidthBox) {
  dlg.LoadNewWindow(All());
  // Goes to the double graph and back first, because the Allan button is disabled while a double
  // graph is chosen and has to be freed again by RbStandard.
  dlg.RbDouble()->click();
  dlg.RbStandard()->click();
  EXPECT_TRUE(dlg.ModeRadio(kGraphicModeAllan)->isEnabled());
  dlg.ModeRadio(kGraphicModeAllan)->click();
  EXPECT_TRUE(dlg.RbStandard()->isChecked());
  EXPECT_FALSE(dlg.RbDouble()->isEnabled());
  EXPECT_FALSE(Shown(dlg.Adjust256()));
  EXPECT_EQ(dlg.Result().Sides[0].Mode, kGraphicModeAllan);
  // Leaving the Allan mode gives back both things it had taken away, the double graph and the
  // width box.
  dlg.ModeRadio(2)->click();
  EXPECT_TRUE(dlg.RbDouble()->isEnabled());
  EXPECT_TRUE(Shown(dlg.Adjust256()));
}

TEST_F(GraphicViewSelectionTest, SensorOnTheLeft) {
  dlg.LoadNewWindow({sensor.get(), a.get()});
  EXPECT_EQ(dlg.SideKind(1), 3);
  EXPECT_FALSE(Shown(dlg.SourcePanel()));
  EXPECT_FALSE(Shown(dlg.GroupQMB()));
  EXPECT_FALSE(Shown(dlg.GroupHMV()));
  // A sensor has no mode buttons to choose from, so its mode is fixed by the kind of source rather
  // than read from a radio button.
  EXPECT_EQ(dlg.GetSideMode(1), kGraphicModeSensor);
  EXPECT_TRUE(dlg.OkButton()->isEnabled());
  dlg.BtnSelectClick(1, false);
  EXPECT_FALSE(dlg.OkButton()->isEnabled());
  dlg.Channels(1)->SetChannelEnabled(1, true);
  EXPECT_TRUE(dlg.OkButton()->isEnabled());
}

TEST_F(GraphicViewSelectionTest, VirtualChannelsAndPhaseTrim) {
  TChannelFactors f{};
  // The factors 1 and -1 make a virtual channel the first channel minus the second. Two such
  // channels are set, so the virtual grid has two entries where the real one has four.
  f[0] = 1.0;
  f[1] = -1.0;
  a->SetVirtualFactors(1, f);
  a->SetVirtualFactors(2, f);
  a->VirtualDescription = "Differences";
  ZtState::Scrambler(*a) = 2;
  a->PublishSamplerFacts();
  dlg.LoadNewWindow({a.get()});
  EXPECT_TRUE(Shown(dlg.ModeRadio(4)));  // trim scrambler
  // Phase difference is selected on purpose before the switch to virtual channels, which withdraws
  // modes 0, 4 and 7. A hidden button must not stay selected, so the choice falls back to mode 6.
  dlg.ModeRadio(0)->click();
  ASSERT_TRUE(Shown(dlg.RbQMBvirtual()));
  EXPECT_EQ(dlg.RbQMBvirtual()->text(), QStringLiteral("Differences"));
  dlg.RbQMBvirtual()->click();
  EXPECT_TRUE(dlg.IsVirtual());
  EXPECT_EQ(dlg.Channels(1)->MaxChannels(), 2);
  for (int m : {0, 4, 7}) EXPECT_FALSE(Shown(dlg.ModeRadio(m))) << m;
  // The phase difference chosen before is no longer offered.
  EXPECT_EQ(dlg.SelectedMode(), 6);
  EXPECT_TRUE(dlg.ModeRadio(6)->isChecked());
  EXPECT_TRUE(dlg.OkButton()->isEnabled());
  // Switching back offers the withdrawn modes again and restores the grid of four real channels.
  dlg.RbQMB()->click();
  EXPECT_FALSE(dlg.IsVirtual());
  EXPECT_TRUE(Shown(dlg.ModeRadio(0)));
  EXPECT_EQ(dlg.Channels(1)->MaxChannels(), 4);
}

TEST_F(GraphicViewSelectionTest, LinearCombinationsOfTheRealChannels) {
  TLinearArray lin;
  lin[0].Factors[0] = 1.0;
  lin[0].Factors[1] = 1.0;
  a->SetLinearArray(lin);
  ASSERT_TRUE(a->HasLinearCombinations());
  dlg.LoadNewWindow({a.get()});
  EXPECT_TRUE(Shown(dlg.LinCombs(1)));
  // Four real channels and two entries of the combination grid: 4 + 2 = 6. Without combinations
  // the same counter gives 4.
  EXPECT_EQ(dlg.EnabledCount(1), 6);
  dlg.BtnSelectClick(1, false);
  EXPECT_EQ(dlg.EnabledCount(1), 0);
  // One combination is enough for Ok even when no real channel is selected. Hiding the grid then
  // takes away the last entry that counts.
  dlg.LinCombs(1)->SetChannelEnabled(2, true);
  EXPECT_TRUE(dlg.OkButton()->isEnabled());
  dlg.SetHideLinCombs(1, true);
  EXPECT_FALSE(Shown(dlg.LinCombs(1)));
  EXPECT_FALSE(dlg.OkButton()->isEnabled());  // hidden entries do not count
  EXPECT_EQ(dlg.Result().Sides[0].LinCombs.Count, 0);
  // Shows the grid again so that the saved picture includes it.
  dlg.SetHideLinCombs(1, false);
  test::SaveLook(dlg, "graphic_view_selection_new.png");
}

TEST_F(GraphicViewSelectionTest, ChangingAnOpenDoubleGraph) {
  TGraphicWindowSelection cur;
  cur.Left = a.get();
  // With A on the left the right list is B, D, so the sensor has to be found by its pointer; the
  // preselected first entry would be B.
  cur.Right = sensor.get();  // not the first entry of the right list
  cur.ChildCaption = "[A] Graphic 2";
  cur.Title = "Lab";
  cur.AdjustWidth256 = true;
  cur.Sides[0].Mode = 2;
  InitChannelData(cur.Sides[0].Channels, cdkReal);
  cur.Sides[0].Channels.Count = 4;
  // Clears the enable flags first, so that channel 2 is the only one set on this side and channel
  // 1 can be checked as off.
  cur.Sides[0].Channels.Enabled.fill(false);
  SetChannelDataEnabled(cur.Sides[0].Channels, 2, true);
  SetChannelDataPersist(cur.Sides[0].Channels, 2, true);
  cur.Sides[1].Mode = kGraphicModeSensor;
  InitChannelData(cur.Sides[1].Channels, cdkSensor);
  cur.Sides[1].Channels.Count = 24;
  cur.Sides[1].Channels.Enabled.fill(false);
  SetChannelDataEnabled(cur.Sides[1].Channels, 5, true);
  dlg.LoadChangeWindow(All(), cur);
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Select Channels and Mode for Display"));
  EXPECT_TRUE(Shown(dlg.LabelChildCaption()));
  // In an open window the left source and its kind are locked; only a new window lets the user
  // choose them.
  EXPECT_FALSE(dlg.ComboSource(1)->isEnabled());
  EXPECT_FALSE(dlg.RbQMB()->isEnabled());
  EXPECT_FALSE(dlg.RbHMV()->isEnabled());
  EXPECT_FALSE(dlg.ModeRadio(kGraphicModeAllan)->isEnabled());
  EXPECT_TRUE(dlg.ModeRadio(2)->isChecked());
  EXPECT_TRUE(dlg.RbDouble()->isChecked());
  EXPECT_EQ(dlg.GetRightSource(), sensor.get());
  EXPECT_TRUE(dlg.OkButton()->isEnabled());
  // Read without any click, the result has to give back what was loaded, including the persist
  // flag.
  const TGraphicWindowSelection r = dlg.Result();
  EXPECT_EQ(r.Left, a.get());
  EXPECT_EQ(r.Right, sensor.get());
  EXPECT_EQ(r.Sides[0].Mode, 2);
  EXPECT_FALSE(GetChannelDataEnabled(r.Sides[0].Channels, 1));
  EXPECT_TRUE(GetChannelDataPersist(r.Sides[0].Channels, 2));  // kept as the view had it
  EXPECT_EQ(r.Sides[1].Mode, kGraphicModeSensor);
  EXPECT_TRUE(GetChannelDataEnabled(r.Sides[1].Channels, 5));
  EXPECT_FALSE(GetChannelDataEnabled(r.Sides[1].Channels, 1));
  EXPECT_EQ(r.Title, "Lab");
  EXPECT_TRUE(r.AdjustWidth256);
  test::SaveLook(dlg, "graphic_view_selection_change.png");
}

TEST_F(GraphicViewSelectionTest, ChangingAnOpenAllanViewKeepsItsMode) {
  TGraphicWindowSelection cur;
  cur.Left = a.get();
  cur.Sides[0].Mode = kGraphicModeAllan;
  InitChannelData(cur.Sides[0].Channels, cdkReal);
  cur.Sides[0].Channels.Count = 4;
  SetChannelDataEnabled(cur.Sides[0].Channels, 1, true);
  // The window itself asks for no width box here.
  cur.ShowAdjustWidth256 = false;
  dlg.LoadChangeWindow({a.get(), b.get()}, cur);
  // An open Allan view cannot change to another mode, nor to a double graph, although B would be
  // there as a right source. Locking the other buttons keeps the loaded mode in the result.
  for (int m : {0, 1, 2, 6, 7, 8}) EXPECT_FALSE(dlg.ModeRadio(m)->isEnabled()) << m;
  EXPECT_TRUE(dlg.ModeRadio(kGraphicModeAllan)->isChecked());
  EXPECT_FALSE(Shown(dlg.Adjust256()));
  EXPECT_FALSE(dlg.RbDouble()->isEnabled());
  EXPECT_EQ(dlg.Result().Sides[0].Mode, kGraphicModeAllan);
  EXPECT_TRUE(dlg.OkButton()->isEnabled());
}

}  // namespace
}  // namespace qmx
