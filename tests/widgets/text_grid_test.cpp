// The owner-drawn grid: cell data, geometry, the drawing hook and clicks.
#include "widgets/text_grid.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include "qt_test_app.h"

namespace qmx {
namespace {

TEST(TextGridTest, CellsAndSizesArePlainData) {
  test::TestApp();
  TTextGrid g;
  g.SetColCount(3);
  g.SetRowCount(4);
  EXPECT_TRUE(g.SetCell(2, 3, "x"));
  EXPECT_FALSE(g.SetCell(2, 3, "x"));  // unchanged
  EXPECT_FALSE(g.SetCell(5, 1, "out"));
  EXPECT_EQ(g.Cell(2, 3), "x");
  EXPECT_EQ(g.Cell(9, 9), "");
  g.SetRowCount(2);
  EXPECT_EQ(g.Cell(2, 3), "");
  g.SetColCount(0);  // at least one column stays
  EXPECT_EQ(g.ColCount(), 1);
  g.SetFontSize(12);
  EXPECT_EQ(g.FontSize(), 12);
  EXPECT_GT(g.TextWidth("0000", 20), g.TextWidth("0000", 8));
}

TEST(TextGridTest, DrawsThroughTheHookAndReportsFixedClicks) {
  test::TestApp();
  TTextGrid g;
  g.resize(300, 120);
  g.SetColCount(3);
  g.SetRowCount(3);
  for (int c = 0; c < 3; ++c) g.SetColWidth(c, 60);
  g.SetAllRowHeights(20);
  int drawn = 0;
  g.DrawCell = [&](QPainter& p, int c, int r, const QRect& rc) {
    ++drawn;
    p.fillRect(rc, c == 2 && r == 2 ? Qt::red : Qt::white);
  };
  std::vector<std::pair<int, int>> clicks;
  g.FixedCellClick = [&](int c, int r) { clicks.emplace_back(c, r); };
  g.show();
  QApplication::processEvents();
  const QImage img = g.viewport()->grab().toImage();
  EXPECT_GE(drawn, 9);
  EXPECT_EQ(drawn % 9, 0);  // every cell in every paint
  const QRect rc = g.CellRect(2, 2);
  EXPECT_EQ(rc, QRect(122, 42, 60, 20));
  EXPECT_EQ(img.pixelColor(rc.center()), QColor(Qt::red));
  EXPECT_EQ(img.pixelColor(rc.right() + 1, rc.center().y()), QColor(Qt::black));  // grid line
  int c = -1, r = -1;
  ASSERT_TRUE(g.CellAt(QPoint(70, 5), c, r));
  EXPECT_EQ(std::make_pair(c, r), std::make_pair(1, 0));
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(70, 5), g.viewport()->mapToGlobal(QPointF(70, 5)),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(g.viewport(), &press);
  QMouseEvent dataPress(QEvent::MouseButtonPress, QPointF(130, 45), g.viewport()->mapToGlobal(QPointF(130, 45)),
                        Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(g.viewport(), &dataPress);
  ASSERT_EQ(clicks.size(), 1u);  // data cells are no fixed cells
  EXPECT_EQ(clicks[0], std::make_pair(1, 0));
}

// Cells that fit the grid without scroll bars show none, also after bars
// were shown for larger cells (each bar narrows the room for the other
// one): the last column is not cut.
TEST(TextGridTest, CellsThatFitWithoutScrollBarsShowNone) {
  test::TestApp();
  TTextGrid g;
  g.resize(300, 120);
  g.SetColCount(3);
  g.SetRowCount(3);
  g.show();
  QApplication::processEvents();
  const QSize room = g.maximumViewportSize();
  const int line = g.GridLineWidth();
  for (int c = 0; c < 3; ++c) g.SetColWidth(c, room.width());
  g.SetAllRowHeights(room.height());
  QApplication::processEvents();
  ASSERT_TRUE(g.ScrollBarShown());
  // Exactly the room without bars.
  g.SetColWidth(0, room.width() - 2 * 60 - 3 * line);
  for (int c = 1; c < 3; ++c) g.SetColWidth(c, 60);
  g.SetAllRowHeights(room.height() / 3 - line);
  QApplication::processEvents();
  EXPECT_FALSE(g.ScrollBarShown());
  EXPECT_EQ(g.ClientWidth(), room.width());
  EXPECT_LE(g.CellRect(2, 0).right(), g.ClientWidth());
}

TEST(TextGridTest, ThrowingHookIsCaught) {
  test::TestApp();
  TTextGrid g;
  g.resize(100, 60);
  g.DrawCell = [](QPainter&, int, int, const QRect&) { throw std::runtime_error("broken cell"); };
  g.show();
  QApplication::processEvents();
  (void)g.viewport()->grab();  // paints; the failure is logged, nothing escapes
  SUCCEED();
}

}  // namespace
}  // namespace qmx
