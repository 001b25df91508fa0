/*
 * Tests a row or column of lamps that shows input levels and remembers changes until they are
 * acknowledged. A state word goes into the panel, which compares it with the acknowledged levels;
 * the pure functions tested first turn the result into a state, colours and a label. The first
 * word after setup only sets the reference, so a change needs a second one. Lamps count from 1,
 * mask bits and labels from 0, and a set bit in the hidden mask takes an input out of use. The
 * last tests put the panel into its labelled parent and check sizes and pixels.
 */
#include "widgets/signal_lamps.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "qt_test_app.h"
#include "shots.h"
#include "widgets/colors.h"

namespace qmx {
namespace {

// isHidden reports only lamps hidden themselves, so the count also works while the panel has never
// been shown; isVisible would then give 0.
int VisibleLamps(const TSignalPanel& p) {
  int n = 0;
  for (int i = 1; i <= p.Count(); ++i)
    if (!p.GetLamp(i)->isHidden()) ++n;
  return n;
}

// Hidden wins over the other flags, as the first row shows. Otherwise the state names the present
// level, and after a change also the acknowledged one: high now and low when acknowledged gives
// ssHighLow.
TEST(LampStateTest, StateTable) {
  struct Case {
    bool hidden, high, changed, ackHigh;
    TSignalState want;
  } cases[] = {
      {true, true, true, true, ssInactive},   {false, true, false, true, ssHigh},
      {false, true, true, true, ssHighHigh},  {false, true, true, false, ssHighLow},
      {false, false, false, false, ssLow},    {false, false, true, true, ssLowHigh},
      {false, false, true, false, ssLowLow},
  };
  for (const auto& c : cases) EXPECT_EQ(LampState(c.hidden, c.high, c.changed, c.ackHigh), c.want);
}

// The front carries the present level and the back the acknowledged one, so ssHighLow has 0x0080FF
// before 0xA09E5F. Steady states leave the back out; ssHighHigh shows it in the same colour, which
// still marks a change.
TEST(LampStateTest, ColourTable) {
  struct Case {
    TSignalState s;
    int32_t front, back;
    bool shown;
  } cases[] = {
      {ssInactive, clScrollBar, clScrollBar, true},
      {ssHigh, 0x0080FF, 0x0080FF, false},
      {ssLow, 0xA09E5F, 0xA09E5F, false},
      {ssHighHigh, 0x0080FF, 0x0080FF, true},
      {ssHighLow, 0x0080FF, 0xA09E5F, true},
      {ssLowLow, 0xA09E5F, 0xA09E5F, true},
      {ssLowHigh, 0xA09E5F, 0x0080FF, true},
  };
  for (const auto& c : cases) {
    const TLampColours got = LampColours(c.s);
    EXPECT_EQ(got.Front, c.front) << c.s;
    EXPECT_EQ(got.Back, c.back) << c.s;
    EXPECT_EQ(got.BackShown, c.shown) << c.s;
  }
}

// The number is the lamp index less one, padded to two characters. The name follows only if it is
// asked for and not empty, so lamp 3 without a name stays " 2" with no colon.
TEST(LampStateTest, LabelsCountFromZeroInTwoCharacters) {
  EXPECT_EQ(WIOLabelText(1, "", false), " 0");
  EXPECT_EQ(WIOLabelText(11, "Door", false), "10");
  EXPECT_EQ(WIOLabelText(11, "Door", true), "10: Door");
  EXPECT_EQ(WIOLabelText(3, "", true), " 2");
}

TEST(SignalPanelTest, SetAcknowledgeAndChangeSequence) {
  test::TestApp();
  TSignalPanel p;
  p.SetHiddenMask(0);
  // Inputs 1 and 2 high, 3 and 4 low at first: no changes shown.
  p.SetStates(0b0011);
  EXPECT_EQ(p.GetLamp(1)->SignalState(), ssHigh);
  EXPECT_EQ(p.GetLamp(3)->SignalState(), ssLow);
  EXPECT_EQ(p.ChangedMask(), 0u);
  // The reference stays at 0b0011 through the steps. Input 1 falls and returns, ending as
  // ssHighHigh: the change is kept although the level equals the reference again. Repeating the
  // same word alters nothing.
  struct Step {
    uint32_t word;
    TSignalState l1, l2, l3, l4;
  } steps[] = {
      {0b0110, ssLowHigh, ssHigh, ssHighLow, ssLow},      // 1 falls, 3 rises
      {0b0011, ssHighHigh, ssHigh, ssLowLow, ssLow},      // both back: still changed
      {0b0011, ssHighHigh, ssHigh, ssLowLow, ssLow},
  };
  for (const auto& s : steps) {
    p.SetStates(s.word);
    EXPECT_EQ(p.GetLamp(1)->SignalState(), s.l1);
    EXPECT_EQ(p.GetLamp(2)->SignalState(), s.l2);
    EXPECT_EQ(p.GetLamp(3)->SignalState(), s.l3);
    EXPECT_EQ(p.GetLamp(4)->SignalState(), s.l4);
  }
  // Bits 0 and 2: inputs 1 and 3 moved, while 2 and 4 kept their level.
  EXPECT_EQ(p.ChangedMask(), 0b0101u);
  p.AcknowledgeChanges();
  EXPECT_EQ(p.GetLamp(1)->SignalState(), ssHigh);
  EXPECT_EQ(p.GetLamp(3)->SignalState(), ssLow);
  EXPECT_EQ(p.ChangedMask(), 0u);
  // Acknowledging takes the present levels as the new reference.
  EXPECT_EQ(p.AckMask() & 0b1111u, 0b0011u);
  // A click acknowledges one lamp alone.
  p.SetStates(0b1111);
  EXPECT_EQ(p.GetLamp(3)->SignalState(), ssHighLow);
  EXPECT_EQ(p.GetLamp(4)->SignalState(), ssHighLow);
  p.LampClick(3);
  EXPECT_EQ(p.GetLamp(3)->SignalState(), ssHigh);
  EXPECT_EQ(p.GetLamp(4)->SignalState(), ssHighLow);
  // Only the bit of lamp 4 is left.
  EXPECT_EQ(p.ChangedMask(), 0b1000u);
}

TEST(SignalPanelTest, HiddenInputsNeverChangeAndClicksTakeThemInAndOut) {
  test::TestApp();
  TSignalPanel p;
  p.SetHiddenMask(0xFFFFFFFEu);  // only input 1 in use
  EXPECT_FALSE(p.ShowAll());
  p.SetStates(0);
  // Input 2 rises while hidden; the level is taken in, but no change is recorded.
  p.SetStates(0b10);
  EXPECT_EQ(p.GetLamp(2)->SignalState(), ssInactive);
  EXPECT_EQ(p.ChangedMask(), 0u);
  uint32_t reported = 0;
  // The callback receives the whole new mask, not the lamp number.
  p.OnHiddenChanged = [&](uint32_t m) { reported = m; };
  // A steady lamp is taken out of use.
  p.LampClick(1);
  // The same click acknowledges a changed lamp but hides a steady one, so the effect depends on
  // the state before it.
  EXPECT_EQ(p.GetLamp(1)->SignalState(), ssInactive);
  EXPECT_EQ(p.HiddenMask(), 0xFFFFFFFFu);
  EXPECT_EQ(reported, 0xFFFFFFFFu);
  // An inactive lamp is taken into use at its current level.
  p.LampClick(2);
  EXPECT_EQ(p.GetLamp(2)->SignalState(), ssHigh);
  EXPECT_EQ(p.HiddenMask(), 0xFFFFFFFDu);
  // The reference is set to the present level as well; otherwise the lamp would come into use
  // showing a change.
  EXPECT_EQ(p.AckMask() & 0b10u, 0b10u);
  // Out-of-range lamps are ignored.
  p.LampClick(0);
  p.LampClick(33);
  EXPECT_EQ(p.GetLamp(33), nullptr);
}

TEST(SignalPanelTest, PitchFollowsTheShownLamps) {
  test::TestApp();
  TSignalPanel p;
  p.resize(430, 13);
  EXPECT_EQ(VisibleLamps(p), 32);  // ShowAll at creation
  p.SetHiddenMask(0x0000FF00u);
  // The mask hides inputs 9 to 16, which leaves 32 - 8 = 24.
  EXPECT_EQ(VisibleLamps(p), 24);
  // (430 - 12) div 24 = 17: lamps of 15.
  EXPECT_EQ(p.GetLamp(1)->SignalSize(), 15);
  // The pitch is the lamp size plus a gap of 2.
  EXPECT_EQ(p.LampPitch(), 17);
  EXPECT_EQ(p.height(), 17);
  EXPECT_EQ(p.GetLamp(2)->x(), 1 + 17);
  // Separator after lamp 8, then lamp 17 (9..16 hidden), another separator.
  EXPECT_EQ(p.Separator(0)->geometry(), QRect(1 + 8 * 17, 1, 3, 15));
  // Eight pitches and two separators of 4 pixels each lie before it: 1 + 136 + 8 = 145. The
  // separator of the hidden group still takes its place.
  EXPECT_EQ(p.GetLamp(17)->x(), 1 + 8 * 17 + 4 + 4);
  EXPECT_TRUE(p.GetLamp(9)->isHidden());

  // 200 pixels for 32 lamps: pitch 5, the lamp clamps to 11, pitch 13.
  TSignalPanel q;
  q.resize(200, 13);
  EXPECT_EQ(q.GetLamp(1)->SignalSize(), 11);
  EXPECT_EQ(q.LampPitch(), 13);
  // All 32 are shown, so 31 pitches and three separators come before the last lamp: 1 + 403 + 12 =
  // 416.
  EXPECT_EQ(q.GetLamp(32)->x(), 1 + 31 * 13 + 3 * 4);

  // Vertical: the column takes the pitch as its width.
  q.SetHorizontal(false);
  EXPECT_EQ(q.width(), q.LampPitch());
  EXPECT_EQ(q.GetLamp(2)->y(), 1 + q.LampPitch());
  EXPECT_EQ(q.Separator(0)->geometry().height(), 3);

  // Counts outside 1..32 are ignored.
  q.SetCount(0);
  q.SetCount(33);
  EXPECT_EQ(q.Count(), 32);
  q.SetCount(8);
  EXPECT_EQ(q.GetLamp(9), nullptr);
  // With 8 lamps nothing follows the first group, so its separator goes too.
  EXPECT_TRUE(q.Separator(0)->isHidden());
}

TEST(SignalPanelTest, LampsAreDrawnInTheirStateColours) {
  test::TestApp();
  TWIOPanel w;
  w.resize(430, 33);
  TWIOData data;
  data.Hidden = 0xFFFFFFF0u;  // inputs 1..4 in use
  data.Names[0] = "Door";
  // The panel works on this record through the pointer, as the write-back at the end shows, so the
  // record must stay alive while lamps can be clicked.
  w.SetData(&data);
  // Without this the inputs out of use would not be drawn, and lamp 5 is sampled below.
  w.SetShowAll(true);
  // First word, so it only sets the reference: 1 and 3 high, 2 and 4 low.
  w.SetStates(0b0101);
  w.SetStates(0b0110);  // 1 falls (LowHigh), 2 rises (HighLow), 3 high, 4 low
  w.show();
  const QImage img = w.grab().toImage();
  test::SaveShot(w.grab().toImage(), "lamps_horizontal.png");
  TSignalPanel* sp = w.SignalPanel();
  // Middle of the front part. The lamp's position is relative to the panel, so the panel's own
  // position is added to reach the grabbed image.
  const auto centre = [&](int i) {
    const TSignalShape* l = sp->GetLamp(i);
    const int o = l->PartOffset(), e = l->PartEdge();
    return img.pixelColor(sp->x() + l->x() + o + e / 2, sp->y() + l->y() + o + e / 2);
  };
  const auto rim = [&](int i) {  // the back part where the front does not cover it
    const TSignalShape* l = sp->GetLamp(i);
    return img.pixelColor(sp->x() + l->x() + 1, sp->y() + l->y() + l->PartEdge() / 2);
  };
  const QColor high = ToQColor(kLampHighColour), low = ToQColor(kLampLowColour);
  EXPECT_EQ(centre(1), low);
  EXPECT_EQ(rim(1), high);
  EXPECT_EQ(centre(2), high);
  EXPECT_EQ(rim(2), low);
  EXPECT_EQ(centre(3), high);
  EXPECT_NE(rim(3), high);  // no back part without a change
  EXPECT_NE(rim(3), low);
  EXPECT_EQ(centre(4), low);
  // clScrollBar is a system colour and needs the widget's palette to become a real one.
  EXPECT_EQ(centre(5).rgb(), ToQColor(clScrollBar, w.palette()).rgb());
  EXPECT_EQ(sp->GetLamp(1)->toolTip(), QStringLiteral("Door"));
  // Hidden mask written back into the card's record.
  sp->LampClick(3);
  // Lamp 3 was steady, so the click takes it out of use and sets bit 2: 0xFFFFFFF0 becomes
  // 0xFFFFFFF4.
  EXPECT_EQ(data.Hidden, 0xFFFFFFF4u);
}

TEST(WIOPanelTest, OrientationSwapsTheSizeAndLabelsFollow) {
  test::TestApp();
  TWIOPanel w;
  w.resize(430, 33);
  TWIOData data;
  data.Hidden = 0;
  for (int i = 0; i < 32; ++i) data.Names[static_cast<size_t>(i)] = "Input " + std::to_string(i);
  w.SetData(&data);
  // The label strip takes 20 pixels above or below the lamps.
  EXPECT_EQ(w.height(), 20 + w.SignalPanel()->height());
  EXPECT_GT(w.WidestLabel(), 0);
  int realigned = 0;
  w.OnRealign = [&] { ++realigned; };
  w.SetHorizontal(false);
  w.show();
  test::SaveShot(w.grab().toImage(), "lamps_vertical.png");
  EXPECT_FALSE(w.SignalPanel()->Horizontal());
  EXPECT_EQ(w.SignalPanel()->width(), w.SignalPanel()->LampPitch());
  EXPECT_EQ(w.PaintBox()->x(), w.SignalPanel()->width());
  // The vertical strip is sized from the longest text plus 20 pixels.
  EXPECT_EQ(w.PaintBox()->width(), w.WidestLabel() + 20);
  EXPECT_EQ(w.width(), w.PaintBox()->width() + w.SignalPanel()->width());
  // Even the small lamps with a pitch of 13 need 32 * 13 = 416 pixels.
  EXPECT_GT(w.height(), 400);
  // Labels drawn: something dark in the label strip next to lamp 1.
  const QImage& labels = w.LabelBitmap();
  int dark = 0;
  for (int y = 0; y < w.SignalPanel()->LampPitch() + 2; ++y)
    for (int x = 0; x < labels.width(); ++x)
      if (labels.pixelColor(x, y).lightness() < 100) ++dark;
  // Text rendering varies with the font, so the test asks for a handful of dark pixels instead of
  // an exact picture.
  EXPECT_GT(dark, 10);
  w.SetHorizontal(true);
  EXPECT_TRUE(w.SignalPanel()->Horizontal());
  // Turning back must restore the horizontal height rule, not keep the tall size.
  EXPECT_EQ(w.height(), 20 + w.SignalPanel()->height());
}

}  // namespace
}  // namespace qmx
