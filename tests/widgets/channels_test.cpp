/*
 * Tests the channel grid and its two-channel relative by driving the widgets as a user would and
 * reading back state, callbacks and painted pixels. The usual path is a mask or mode setting, then
 * a click sent to a cell, then the getters and the event log. Channel numbers start at 1, while
 * mask bits, data arrays and cell coordinates start at 0. Expected colours given as integers hold
 * red in the low byte, so 0x0000FF is red. Painting tests grab the widget into an image again
 * after each change, because an older grab keeps the old picture.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QTest>
#include <string>
#include <vector>

#include "base/settings_store.h"
#include "qt_test_app.h"
#include "shots.h"
#include "widgets/channels.h"
#include "widgets/colors.h"

namespace qmx {
namespace {

// Collects callbacks as short texts in arrival order, so one comparison checks number, order and
// direction: "E3-" is channel 3 switched off, "P2+" is persist set on channel 2. The lambdas
// capture this, so the log must stay at its address while events can arrive.
struct TEventLog {
  std::vector<std::string> Lines;
  void Bind(TZT_Channels& g) {
    g.OnChannelEnabled = [this](TZT_Channels&, int32_t n, bool v) {
      Lines.push_back("E" + std::to_string(n) + (v ? "+" : "-"));
    };
    g.OnPersistEnabled = [this](TZT_Channels&, int32_t n, bool v) {
      Lines.push_back("P" + std::to_string(n) + (v ? "+" : "-"));
    };
    // The flag is dropped here; the number alone tells the case, with 0 for no selection and -1
    // for all channels.
    g.OnChannelSelected = [this](TZT_Channels&, int32_t n, bool) {
      Lines.push_back("S" + std::to_string(n));
    };
  }
};

class ChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override { test::TestApp(); }
  // Press and release both land on the cell's centre, which satisfies the rule that they must hit
  // the same cell.
  void Click(TZT_Channels& g, int32_t col, int32_t row) {
    QTest::mouseClick(&g, Qt::LeftButton, {}, g.CellRect(col, row).center());
  }
  static QColor Pixel(const QImage& img, QPoint p) { return img.pixelColor(p); }
};

TEST_F(ChannelsTest, CreationDefaults) {
  TZT_Channels g;
  EXPECT_EQ(g.ColCount(), 6);
  EXPECT_EQ(g.RowCount(), 4);
  EXPECT_EQ(g.CellSize(), 15);
  // The 2 extra pixels belong to the border, so the default grid is 92 by 62.
  EXPECT_EQ(g.width(), 15 * 6 + 2);
  EXPECT_EQ(g.height(), 15 * 4 + 2);
  EXPECT_EQ(g.VisibleMask(), 0xFFFFFFFFu);
  // The mask has 32 bits set, but only the 24 existing channels count.
  EXPECT_EQ(g.VisibleCount(), 24);
  EXPECT_EQ(g.SelectedColor1(), 0x0000FF);
  EXPECT_EQ(g.SelectedColor2(), 0x00FFFF);
  EXPECT_EQ(g.ChannelFontSize(), 7);
  EXPECT_EQ(g.MaxChannels(), 24);
  g.SetCellSize(3);
  // The size is 15 before and after, so this shows that 3 is not taken over, not whether it is
  // ignored or raised to a minimum.
  EXPECT_EQ(g.CellSize(), 15);
  g.SetCellSize(20);
  EXPECT_EQ(g.width(), 20 * 6 + 2);
  EXPECT_EQ(g.ColWidth(5), 20);
  // The font follows the cell size: 7 at 15 pixels, 8 at 20.
  EXPECT_EQ(g.ChannelFontSize(), 8);
}

TEST_F(ChannelsTest, CellsMapToVisibleChannels) {
  TZT_Channels g;
  // Channels 2 and 5 hidden: the second cell shows channel 3.
  g.SetVisibleMask(0xFFFFFFFFu & ~(1u << 1) & ~(1u << 4));
  EXPECT_EQ(g.VisibleCount(), 22);
  // Hidden channels leave no gap; later ones move up. The first row therefore shows 1, 3, 4, 6, 7,
  // 8 and the second starts with 9.
  struct {
    int32_t col, row, channel;
  } rows[] = {{0, 0, 1}, {1, 0, 3}, {2, 0, 4}, {3, 0, 6}, {5, 0, 8}, {0, 1, 9}};
  for (const auto& r : rows) EXPECT_EQ(g.CellToChannel(r.col, r.row), r.channel) << r.col;
  // Column-by-column order.
  TZT_Channels v;
  v.SetHorizontal(false);
  EXPECT_EQ(v.CellToChannel(0, 1), 2);
  // The second column starts one past the length of the first. Using RowCount keeps the check
  // valid for other row counts.
  EXPECT_EQ(v.CellToChannel(1, 0), v.RowCount() + 1);
}

TEST_F(ChannelsTest, OrientationLayouts) {
  TZT_Channels g;
  g.resize(100, 40);
  g.SetVisibleMask(0xFFF);  // 12 visible
  g.SetOrientation(coHorizontal);
  // The size is set again so that BoxResize starts from 100 by 40 whatever the orientation change
  // did to it.
  g.resize(100, 40);
  g.BoxResize();
  // One row of 12 would leave (100 - 2) / 12 = 8 pixels a cell, below the 15 expected here. Two
  // rows of 6 leave 16 across and 19 down.
  EXPECT_EQ(g.RowCount(), 2);
  EXPECT_EQ(g.ColCount(), 6);
  EXPECT_GE(g.CellSize(), 15);

  TZT_Channels wide;
  wide.SetOrientation(coHorizontal);
  // Exactly 24 cells of 20 plus the border, so a single row fits without a remainder.
  wide.resize(24 * 20 + 2, 22);
  wide.BoxResize();
  EXPECT_EQ(wide.RowCount(), 1);
  EXPECT_EQ(wide.ColCount(), 24);
  EXPECT_EQ(wide.CellSize(), 20);

  TZT_Channels tall;
  tall.SetOrientation(coVertical);
  EXPECT_FALSE(tall.Horizontal());
  EXPECT_EQ(tall.ColCount(), 2);
  EXPECT_EQ(tall.RowCount(), 12);
}

TEST_F(ChannelsTest, NoVisibleChannels) {
  TZT_Channels h;
  h.SetOrientation(coHorizontal);
  h.SetVisibleMask(0);
  EXPECT_EQ(h.VisibleCount(), 0);
  // With nothing to show, this orientation still keeps one cell, unlike the fixed layout below,
  // which goes down to 0 rows.
  EXPECT_EQ(h.ColCount() * h.RowCount(), 1);
  TZT_Channels f;  // coFixed keeps its 6 columns and computes 0 rows
  f.SetVisibleMask(0);
  f.GridCalculateColsRows();
  EXPECT_EQ(f.ColCount(), 6);
  EXPECT_EQ(f.RowCount(), 0);
  f.show();
  // Grabbing forces a paint, which has to cope with a grid of 0 rows.
  EXPECT_FALSE(f.grab().isNull());
}

TEST_F(ChannelsTest, ClickTogglesEnabledAndPressReleaseMustMatch) {
  TZT_Channels g;
  TEventLog log;
  log.Bind(g);
  g.show();
  Click(g, 2, 0);
  EXPECT_FALSE(g.GetChannelEnabled(3));
  Click(g, 2, 0);
  EXPECT_TRUE(g.GetChannelEnabled(3));
  // Press on one cell, release on another: nothing.
  QTest::mousePress(&g, Qt::LeftButton, {}, g.CellRect(0, 0).center());
  // The release decides: it hits a different cell from the press, so neither channel 1 nor channel
  // 2 appears in the log below.
  QTest::mouseRelease(&g, Qt::LeftButton, {}, g.CellRect(1, 0).center());
  // Any button counts.
  QTest::mouseClick(&g, Qt::RightButton, {}, g.CellRect(0, 1).center());
  // E7 comes from the right click: with 6 columns, the first cell of the second row is channel 7.
  EXPECT_EQ(log.Lines, (std::vector<std::string>{"E3-", "E3+", "E7-"}));
  // Keys change nothing.
  QTest::keyClick(&g, Qt::Key_Space);
  QTest::keyClick(&g, Qt::Key_Return);
  EXPECT_EQ(log.Lines.size(), 3u);
}

TEST_F(ChannelsTest, EmptyCellsAndMcaNoneDoNothing) {
  TZT_Channels g;
  TEventLog log;
  log.Bind(g);
  g.SetVisibleMask(0x3FFFFF);  // 22 visible: the last two cells are empty
  g.show();
  // Cell (5, 3) has index 3 * 6 + 5 = 23, the 24th cell, and (4, 3) is the 23rd; with 22 visible
  // channels neither has one behind it.
  Click(g, 5, 3);
  Click(g, 4, 3);
  EXPECT_TRUE(log.Lines.empty());
  g.SetMouseClickAction(mcaNone);
  Click(g, 0, 0);
  EXPECT_TRUE(log.Lines.empty());
}

TEST_F(ChannelsTest, ForceOneEnabledBeepsOnTheLastChannel) {
  TZT_Channels g;
  int beeps = 0;
  // Replacing the callback lets the test count beeps.
  g.Beep = [&] { ++beeps; };
  g.SetForceOneEnabled(true);
  // Two channels are the smallest case with one click that is allowed and one that is refused.
  g.SetMaxChannels(2);
  g.show();
  Click(g, 0, 0);  // two enabled: the first click succeeds
  EXPECT_FALSE(g.GetChannelEnabled(1));
  EXPECT_EQ(beeps, 0);
  Click(g, 1, 0);
  // Channel 1 is already off, so switching off channel 2 would leave none enabled. The click is
  // refused and beeps instead.
  EXPECT_TRUE(g.GetChannelEnabled(2));
  EXPECT_EQ(beeps, 1);
}

TEST_F(ChannelsTest, PersistRules) {
  TZT_Channels g;
  TEventLog log;
  log.Bind(g);
  g.SetMouseClickAction(mcaTogglePersist);
  g.show();
  g.SetChannelEnabled(4, false);
  g.SetChannelPersist(4, true);  // refused on a disabled channel
  // The stored array is read directly, because GetChannelPersist also reports false for a channel
  // that is merely disabled.
  EXPECT_FALSE(g.ChannelData().Persist[3]);
  Click(g, 1, 0);
  EXPECT_TRUE(g.GetChannelPersist(2));
  g.SetChannelEnabled(2, false);
  EXPECT_FALSE(g.GetChannelPersist(2));
  EXPECT_TRUE(g.ChannelData().Persist[1]);  // stored, shows again when on
  g.SetChannelEnabled(2, true);
  EXPECT_TRUE(g.GetChannelPersist(2));
  // There is no "P4+", so the refused call raises no event. Hiding and showing the stored flag of
  // channel 2 raises only E events.
  EXPECT_EQ(log.Lines, (std::vector<std::string>{"E4-", "P2+", "E2-", "E2+"}));
}

TEST_F(ChannelsTest, EnabledPersistCycle) {
  TZT_Channels g;
  TEventLog log;
  log.Bind(g);
  g.SetMouseClickAction(mcaToggleEnabledPersist);
  g.show();
  struct {
    bool enabled, persist;
  } expect[] = {{true, true}, {false, false}, {true, false}, {true, true}};
  for (const auto& e : expect) {
    Click(g, 0, 0);
    EXPECT_EQ(g.GetChannelEnabled(1), e.enabled);
    EXPECT_EQ(g.GetChannelPersist(1), e.persist);
  }
  // Four clicks give five events, because the second one clears both flags, persist first. As the
  // stored persist flag is gone by then, the third click brings back enabled alone.
  EXPECT_EQ(log.Lines, (std::vector<std::string>{"P1+", "P1-", "E1-", "E1+", "P1+"}));
}

TEST_F(ChannelsTest, SelectedToggleEnabled) {
  TZT_Channels g;
  TEventLog log;
  log.Bind(g);
  g.SetMouseClickAction(mcaSelectedToggleEnabled);
  g.show();
  Click(g, 2, 0);  // enabled, not selected: select it
  EXPECT_EQ(g.SelectedChannel(), 3);
  Click(g, 2, 0);  // selected: switch off, selection 0
  EXPECT_FALSE(g.GetChannelEnabled(3));
  // The selection must not stay on a channel that was just switched off. The log shows the order:
  // E3- first, then S0.
  EXPECT_EQ(g.SelectedChannel(), 0);
  Click(g, 2, 0);  // off: on again
  // Switching on does not select: no S3 follows E3+ in the log.
  EXPECT_TRUE(g.GetChannelEnabled(3));
  g.SetSelectedChannel(-1);
  Click(g, 0, 0);  // all selected: switch off
  EXPECT_FALSE(g.GetChannelEnabled(1));
  g.SetSelectedChannel(0);
  g.SetSelectedChannel(0);  // same value: no event
  EXPECT_EQ(log.Lines, (std::vector<std::string>{"S3", "E3-", "S0", "E3+", "S-1", "E1-", "S0"}));
}

TEST_F(ChannelsTest, PaintedColoursAndFrames) {
  TZT_Channels g;
  g.SetMouseClickAction(mcaNone);  // no texts in the cells
  g.SetVisibleMask(0x7FFFFF);      // 23 visible: last cell empty
  g.SetChannelEnabled(2, false);
  g.SetChannelColor(4, 0x00FF00);
  g.show();
  QImage img = g.grab().toImage();
  // A point 4 pixels into the cell, clear of the frames sampled further down.
  auto inside = [&](int32_t col, int32_t row) { return g.CellRect(col, row).topLeft() + QPoint(4, 4); };
  EXPECT_EQ(Pixel(img, inside(0, 0)), ToQColor(0x3F3F3F));
  EXPECT_EQ(Pixel(img, inside(1, 0)), QColor(0xC0, 0xC0, 0xC0));  // disabled
  EXPECT_EQ(Pixel(img, inside(3, 0)), QColor(0, 255, 0));
  EXPECT_EQ(Pixel(img, inside(5, 3)), QColor(0x80, 0x80, 0x80));  // empty
  // Channel 3 is red ($0000FF = SelectedColor1): its frame is yellow.
  g.SetSelectedChannel(3);
  img = g.grab().toImage();
  // Left edge at half height of a 15 pixel cell, where the selection frame runs. Red on red would
  // not show, so the second selection colour is used.
  EXPECT_EQ(Pixel(img, g.CellRect(2, 0).topLeft() + QPoint(0, 7)), QColor(255, 255, 0));
  g.SetSelectedChannel(1);
  img = g.grab().toImage();
  // Channel 1 is dark grey, so the first selection colour stands out and is used.
  EXPECT_EQ(Pixel(img, g.CellRect(0, 0).topLeft() + QPoint(0, 7)), QColor(255, 0, 0));
  // All selected: a red frame round all cells, no single-cell frame.
  g.SetSelectedChannel(-1);
  img = g.grab().toImage();
  // One pixel in from the widget's edge, at the middle of the top side and then of the left side.
  EXPECT_EQ(Pixel(img, QPoint(g.width() / 2, 1)), QColor(255, 0, 0));
  EXPECT_EQ(Pixel(img, QPoint(1, g.height() / 2)), QColor(255, 0, 0));
  EXPECT_EQ(Pixel(img, inside(0, 0)), ToQColor(0x3F3F3F));
  test::SaveShot(img, "graph_channels_allselected.png");
}

TEST_F(ChannelsTest, PersistentMarkIsYellow) {
  TZT_Channels g;
  g.SetCellSize(30);
  g.SetChannelPersist(1, true);
  g.show();
  const QImage img = g.grab().toImage();
  const QRect r = g.CellRect(0, 0);
  // QRect::bottomRight is the last pixel inside the cell, so this point lies one further in,
  // within the mark. The opposite corner must keep the channel colour.
  EXPECT_EQ(Pixel(img, r.bottomRight() - QPoint(1, 1)), QColor(255, 255, 0));
  EXPECT_EQ(Pixel(img, r.topLeft() + QPoint(3, 3)), ToQColor(0x3F3F3F));
  test::SaveShot(img, "graph_channels_persist.png");
}

TEST_F(ChannelsTest, SettingsRoundTrip) {
  TAppSettings s;
  TZT_Channels a;
  a.SetChannelEnabled(2, false);
  a.SetChannelEnabled(24, false);
  a.SetChannelPersist(5, true);
  a.SetSelectedColor1(0x123456);
  a.SaveSettings(s, "View_1_Channel0_");
  // The bare prefix is the key of the enabled mask. Character n stands for channel n, so the zeros
  // at places 2 and 24 are the two channels switched off.
  EXPECT_EQ(s.GetString("View_1_Channel0_", ""), "101111111111111111111110");
  EXPECT_EQ(s.GetString("View_1_Channel0_Persist", ""), "000010000000000000000000");
  EXPECT_EQ(s.GetInteger("View_1_Channel0_SelectedColor1", 0), 0x123456);
  TZT_Channels b;
  b.ReadSettings(s, "View_1_Channel0_");
  EXPECT_EQ(b.ChannelData().Enabled, a.ChannelData().Enabled);
  EXPECT_EQ(b.ChannelData().Persist, a.ChannelData().Persist);
  EXPECT_EQ(b.SelectedColor1(), 0x123456);
  EXPECT_EQ(b.SelectedColor2(), 0x00FFFF);
  // A broken colour keeps the current one; the masks are still read.
  s.SetString("View_2_SelectedColor1", "red");
  s.SetString("View_2_", "0");
  TZT_Channels c;
  c.ReadSettings(s, "View_2_");
  EXPECT_EQ(c.SelectedColor1(), 0x0000FF);
  EXPECT_FALSE(c.GetChannelEnabled(1));
  // The stored mask has one character only; channels beyond its end are read as disabled.
  EXPECT_FALSE(c.GetChannelEnabled(2));
}

TEST_F(ChannelsTest, SetChannelDataKeepsVisibleCount) {
  TZT_Channels g;
  TZT_ChannelData d;
  InitChannelData(d, cdkReal);
  d.Count = 8;
  g.SetChannelData(d);
  EXPECT_EQ(g.MaxChannels(), 8);
  EXPECT_EQ(g.VisibleCount(), 24);  // recounted only on a later mask change
  g.SetVisibleMask(0xFFFF);
  // The new mask has 16 bits set, but Count limits the result to 8.
  EXPECT_EQ(g.VisibleCount(), 8);
  TZT_ChannelData flags;
  ClearChannelData(flags);
  flags.Enabled[0] = true;
  g.SetChannelDataAndStates(d, flags);
  EXPECT_TRUE(g.GetChannelEnabled(1));
  // The states come from the second record, where only entry 0 was set after clearing.
  EXPECT_FALSE(g.GetChannelEnabled(2));
}

TEST_F(ChannelsTest, SnapshotLegendCell) {
  TZT_Channels g;
  g.SetSelectedChannel(3);
  QImage img(40, 20, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  // The cell is painted through a foreign painter into a given rectangle, so the widget is never
  // shown here.
  g.PaintChannelCell(3, QRect(0, 0, 20, 20), p);
  g.PaintChannelCell(2, QRect(20, 0, 20, 20), p);
  // The painter is ended before the pixels are read, so the drawing is complete.
  p.end();
  EXPECT_EQ(img.pixelColor(0, 10), QColor(255, 255, 0));  // red cell: yellow frame
  EXPECT_EQ(img.pixelColor(21, 1), QColor(0, 255, 0));
}

TEST_F(ChannelsTest, LinCombs) {
  QWidget parent;
  // Declared after its parent, so it is destroyed first and leaves the parent's child list. In the
  // other order the parent would try to delete an object on the stack.
  TZT_LinCombs lc(&parent);
  EXPECT_EQ(lc.MaxChannels(), 2);
  EXPECT_EQ(lc.VisibleMask(), 3u);
  EXPECT_EQ(lc.ColCount(), 2);
  EXPECT_EQ(lc.RowCount(), 1);
  EXPECT_EQ(lc.ChannelFontSize(), 6);
  EXPECT_EQ(lc.ChannelData().Name[0], "LC_1");
  lc.SetMaxChannels(7);
  // The count is fixed at two; asking for 7 changes nothing.
  EXPECT_EQ(lc.MaxChannels(), 2);
  TEventLog log;
  log.Bind(lc);
  parent.show();
  lc.show();
  Click(lc, 1, 0);
  EXPECT_FALSE(lc.GetChannelEnabled(2));
  lc.SetVisibleMask(1);  // only L1: the second column collapses
  EXPECT_EQ(lc.ColWidth(1), 0);
  EXPECT_EQ(lc.CellToChannel(0, 0), 1);
  lc.SetVisibleMask(2);
  // The remaining channel moves into the first cell, so cell and channel number differ.
  EXPECT_EQ(lc.CellToChannel(0, 0), 2);
  lc.SetVisibleMask(0);
  // An empty mask hides the whole widget, and a non-empty one brings it back.
  EXPECT_TRUE(lc.isHidden());
  lc.SetVisibleMask(3);
  EXPECT_FALSE(lc.isHidden());
  lc.resize(2 * 15 + 2, 15 + 2);
  lc.SetOrientation(coVertical);  // width and height swap
  // The size was 32 by 17, so the old height of 17 becomes the width.
  EXPECT_EQ(lc.width(), 17);
  EXPECT_EQ(lc.ColCount(), 1);
  EXPECT_EQ(lc.RowCount(), 2);
  lc.SetOrientation(coFixed);  // taken as horizontal
  EXPECT_EQ(lc.Orientation(), coHorizontal);
  // Only the click is logged; the mask and orientation changes raised none of these events.
  EXPECT_EQ(log.Lines, (std::vector<std::string>{"E2-"}));
  struct {
    int32_t cell, font;
  } fonts[] = {{15, 6}, {16, 7}, {17, 7}, {18, 8}, {19, 8}, {25, 8}};
  for (const auto& f : fonts) {
    lc.SetCellSize(f.cell);
    EXPECT_EQ(lc.ChannelFontSize(), f.font) << f.cell;
  }
  lc.SetCellSize(30);
  lc.SetChannelPersist(1, true);
  parent.resize(200, 100);
  const QImage img = lc.grab().toImage();
  test::SaveShot(img, "graph_lincombs.png");
  const QRect r = lc.CellRect(0, 0);
  EXPECT_EQ(img.pixelColor(r.topLeft() + QPoint(1, 1)), QColor(255, 255, 255));
  // Sampled 8 left of and 6 above the centre; the expected colour has red 0xD2, green 0x69 and
  // blue 0x1E.
  EXPECT_EQ(img.pixelColor(r.center() + QPoint(-8, -6)), ToQColor(0x1E69D2));
}

}  // namespace
}  // namespace qmx
