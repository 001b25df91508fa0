// Dialogs and new windows inside the screen's available area, offscreen at
// fixed screen sizes.
#include "widgets/window_fit.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <memory>
#include <random>
#include <tuple>

#include "qt_test_app.h"
#include "widgets/screens.h"
#include "window_checks.h"

namespace qmx {
namespace {

struct TScreen {
  const char* Name;
  QRect Area;
};
// QRect takes left, top, width and height: the second area starts at row 24 and ends at row 999,
// so code that takes the top for 0 fails there.
const TScreen kScreens[] = {{"1024x768", QRect(0, 0, 1024, 768 - 24)}, {"1600x1000", QRect(0, 24, 1600, 1000 - 24)}};

// A dialog of rows labels above an "Ok"/"Cancel" row.
std::unique_ptr<QDialog> RowsDialog(int rows) {
  auto d = std::make_unique<QDialog>();
  d->setWindowTitle(QStringLiteral("Rows"));
  auto* layout = new QVBoxLayout(d.get());
  for (int i = 0; i < rows; ++i) {
    auto* label = new QLabel(QStringLiteral("Row %1").arg(i), d.get());
    // The fixed height decides which dialogs fit: 40 rows need at least 1200 pixels, more than the
    // 744 and 976 of the two areas, while 3 rows need 90 plus the buttons.
    label->setFixedHeight(30);
    layout->addWidget(label);
  }
  // Sits in the layout like a visible part, so that the test can tell whether moving the body into
  // a scroll area shows it by mistake.
  auto* hidden = new QPushButton(QStringLiteral("Hidden"), d.get());
  hidden->hide();
  layout->addWidget(hidden);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(new QPushButton(QStringLiteral("Ok"), d.get()));
  buttons->addWidget(new QPushButton(QStringLiteral("Cancel"), d.get()));
  layout->addLayout(buttons);
  return d;
}

class WindowFitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    InstallDialogFitter();
  }
  // The area function is shared by all dialogs; clearing it keeps one test's screen from reaching
  // the next test.
  void TearDown() override { SetDialogArea(nullptr); }
};

TEST_F(WindowFitTest, ATallDialogScrollsItsBodyAndKeepsItsButtonsOnTheScreen) {
  for (const TScreen& screen : kScreens) {
    SCOPED_TRACE(screen.Name);
    SetDialogArea([&] { return screen.Area; });
    for (const int rows : {3, 40}) {
      SCOPED_TRACE(rows);
      auto d = RowsDialog(rows);
      // Only 101 pixel rows are left below this position, too few for even three rows and the
      // buttons, so the short dialog has to be moved as well.
      d->move(screen.Area.left() + 300, screen.Area.bottom() - 100);
      d->show();
      QApplication::processEvents();
      for (const std::string& f : test::OutOfReach(*d, screen.Area)) ADD_FAILURE() << f;
      auto* scroll = d->findChild<QScrollArea*>(QStringLiteral("FitScrollArea"));
      EXPECT_EQ(scroll != nullptr, rows == 40);
      for (QPushButton* b : d->findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("Hidden")) {
          EXPECT_FALSE(b->isVisible()) << "a hidden part stays hidden";
        } else if (b->text() == QStringLiteral("Ok") || b->text() == QStringLiteral("Cancel")) {
          EXPECT_TRUE(b->isVisible());
          EXPECT_EQ(test::ScrollAreaOf(*b, *d), nullptr) << "the button row scrolls";
        }
      }
      if (scroll != nullptr) {
        for (QLabel* l : d->findChildren<QLabel*>()) EXPECT_TRUE(l->isVisible()) << l->text().toStdString();
        EXPECT_GT(scroll->viewport()->height(), 300);
      }
    }
  }
}

TEST_F(WindowFitTest, FreeRectsKeepClearOfTheObstacles) {
  const QRect area(0, 0, 1024, 768);
  // The bar takes rows 0 to 29, the info window columns 850 to 1023 and rows 31 to 430. So the
  // free part on the left ends at column 849 and the one below starts at row 431.
  const QRect bar(0, 0, 1024, 30), info(850, 31, 174, 400);
  const std::vector<QRect> free = FreeRects(area, {bar, info});
  ASSERT_FALSE(free.empty());
  for (const QRect& r : free) {
    EXPECT_TRUE(area.contains(r));
    EXPECT_FALSE(r.intersects(bar));
    EXPECT_FALSE(r.intersects(info));
  }
  // Left of the info windows and below them.
  EXPECT_NE(std::find(free.begin(), free.end(), QRect(QPoint(0, 30), QPoint(849, 767))), free.end());
  EXPECT_NE(std::find(free.begin(), free.end(), QRect(QPoint(0, 431), QPoint(1023, 767))), free.end());
}

// Every free rectangle found by trying every combination of obstacle edges,
// then keeping those inside no other: the largest free rectangles.
std::vector<QRect> EveryLargestFreeRect(const QRect& area, const std::vector<QRect>& obstacles) {
  // Each side may lie on the area's own edge or right beside an obstacle. QRect's right() and
  // bottom() are the last pixels inside, hence the steps by one below.
  std::vector<int> lefts{area.left()}, rights{area.right()}, tops{area.top()}, bottoms{area.bottom()};
  for (const QRect& o : obstacles) {
    lefts.push_back(o.right() + 1);
    rights.push_back(o.left() - 1);
    tops.push_back(o.bottom() + 1);
    bottoms.push_back(o.top() - 1);
  }
  std::vector<QRect> found;
  // A largest free rectangle cannot grow, so each of its sides touches the area's edge or an
  // obstacle; trying all combinations of those edges therefore misses none.
  for (int l : lefts)
    for (int r : rights)
      for (int t : tops)
        for (int b : bottoms) {
          const QRect c(QPoint(l, t), QPoint(r, b));
          // Edges taken from different obstacles can come in the wrong order or lie outside the
          // area.
          if (l > r || t > b || !area.contains(c)) continue;
          if (std::none_of(obstacles.begin(), obstacles.end(), [&](const QRect& o) { return o.intersects(c); }))
            found.push_back(c);
        }
  std::vector<QRect> out;
  // Shared edges yield the same rectangle more than once. Equal ones must not rule each other out,
  // hence o != c, and the search in out keeps just one of them.
  for (const QRect& c : found)
    if (std::none_of(found.begin(), found.end(), [&](const QRect& o) { return o != c && o.contains(c); }) &&
        std::find(out.begin(), out.end(), c) == out.end())
      out.push_back(c);
  return out;
}

// Orders by all four edges, so two lists with the same rectangles match index by index, whatever
// order they were found in.
std::vector<QRect> Sorted(std::vector<QRect> rects) {
  std::sort(rects.begin(), rects.end(), [](const QRect& a, const QRect& b) {
    return std::make_tuple(a.left(), a.top(), a.right(), a.bottom()) <
           std::make_tuple(b.left(), b.top(), b.right(), b.bottom());
  });
  return rects;
}

// Windows scattered over a screen, touching, overlapping, sharing edges and
// reaching past it: the same largest free rectangles as every combination of
// their edges gives, each once.
TEST_F(WindowFitTest, FreeRectsAreEveryLargestFreeRectangle) {
  // The fixed seed gives the same windows in each run, so a failing round can be repeated.
  std::mt19937 random(64);
  const QRect area(0, 24, 1024, 744);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const int count = 1 + round % 9;
    std::vector<QRect> obstacles;
    for (int i = 0; i < count; ++i) {
      // Coarse positions make shared edges and touching windows common.
      const int x = -40 + 40 * static_cast<int>(random() % 28), y = 40 * static_cast<int>(random() % 21);
      // x runs from -40 to 1040 and y from 0 to 800, so some windows reach past the area or miss
      // it. The shift by -1, 0 or 1 below turns some touching edges into one-pixel gaps or
      // overlaps.
      const int w = 20 + 40 * static_cast<int>(random() % 10), h = 20 + 40 * static_cast<int>(random() % 8);
      obstacles.emplace_back(x + static_cast<int>(random() % 3) - 1, y, w, h);
    }
    // Three rounds use fixed layouts: a bar that starts above the area, a window wholly outside
    // it, and one that covers it and leaves no free rectangle. The random numbers are drawn
    // before, so later rounds do not depend on these.
    if (round == 0) obstacles = {QRect(0, 0, 1024, 30)};
    if (round == 1) obstacles = {QRect(-100, -100, 50, 50)};  // outside the area
    if (round == 2) obstacles = {area};
    const std::vector<QRect> expected = Sorted(EveryLargestFreeRect(area, obstacles));
    const std::vector<QRect> found = Sorted(FreeRects(area, obstacles));
    // Stops here on different sizes, as the loop below indexes both lists.
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i], expected[i]) << test::RectText(found[i]);
  }
}

// Columns of windows: placed unchanged where they fit, made smaller down to
// their least size where allowed, refused where even that does not fit.
TEST_F(WindowFitTest, ColumnsArePlacedAndShrunkInsideTheRoom) {
  struct TCase {
    const char* Name;
    QRect Room;
    bool Shrink;
    bool Fits;
  };
  // Side by side the columns need 632 + 500 = 1132 pixels, which 1600 holds and 800 does not. At
  // their least widths they need 300 + 150 = 450, which fits into 800 but not into 400.
  const TCase cases[] = {
      {"roomy", QRect(0, 30, 1600, 970), false, true},
      {"narrow unchanged", QRect(0, 30, 800, 700), false, false},
      {"narrow shrunk", QRect(0, 30, 800, 700), true, true},
      {"too small", QRect(0, 30, 400, 300), true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    QWidget a, b, t;
    for (QWidget* w : {&a, &b, &t}) w->setWindowTitle(QStringLiteral("W"));
    a.setMinimumSize(300, 200);
    b.setMinimumSize(300, 200);
    t.setMinimumSize(150, 80);
    a.resize(632, 380);
    b.resize(632, 380);
    t.resize(500, 300);
    const QRect before = a.geometry();
    // Each inner list is one column from top to bottom, and the columns run from left to right, as
    // the last two checks confirm.
    const bool fits = PlaceColumnsInto({{&a, &b}, {&t}}, c.Room, QPoint(0, 40), c.Shrink);
    EXPECT_EQ(fits, c.Fits);
    if (!fits) {
      EXPECT_EQ(a.geometry(), before) << "nothing moves";
      continue;
    }
    for (QWidget* w : {&a, &b, &t}) {
      // The room has to hold the outer bounds, while the least size applies to the widget itself.
      EXPECT_TRUE(c.Room.contains(OuterBounds(*w))) << test::RectText(OuterBounds(*w));
      EXPECT_GE(w->width(), w->minimumWidth());
      EXPECT_GE(w->height(), w->minimumHeight());
    }
    EXPECT_FALSE(OuterBounds(a).intersects(OuterBounds(b)));
    EXPECT_FALSE(OuterBounds(a).intersects(OuterBounds(t)));
    EXPECT_FALSE(OuterBounds(b).intersects(OuterBounds(t)));
    EXPECT_LT(OuterBounds(a).bottom(), OuterBounds(b).top());
    EXPECT_LT(OuterBounds(a).right(), OuterBounds(t).left());
  }
}

}  // namespace
}  // namespace qmx
