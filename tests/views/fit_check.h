#pragma once
// The fitting property of the table views: every value fits its cell, every
// row is visible and no scroll bar is shown; where that cannot be had the
// smallest font is used.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <string>

#include "views/table_child.h"
#include "widgets/text_grid.h"

namespace qmx::test {

// mustFit: the window is large enough for the smallest font.
inline void ExpectTableFits(const TTableChild& v, bool mustFit, const std::string& what) {
  QApplication::processEvents();
  const TTextGrid& g = v.Grid();
  bool fits = !g.horizontalScrollBar()->isVisible() && !g.verticalScrollBar()->isVisible();
  EXPECT_TRUE(!mustFit || fits) << what << ": a scroll bar is shown";
  const QRect last = g.CellRect(0, g.RowCount() - 1);
  const bool rowsVisible = last.bottom() < g.ClientHeight();
  EXPECT_TRUE(!mustFit || rowsVisible) << what << ": the last row is cut";
  fits = fits && rowsVisible;
  for (int c = 1; c < g.ColCount(); ++c)
    for (int r = 1; r < g.RowCount(); ++r) {
      const std::string& t = g.Cell(c, r);
      if (t.empty() || g.TextWidth(t) <= g.ColWidth(c)) continue;
      fits = false;
      EXPECT_FALSE(mustFit) << what << ": [" << t << "] is wider than column " << c;
    }
  if (!fits) {
    EXPECT_EQ(g.FontSize(), TTableChild::kMinFontSize) << what;
  }
}

}  // namespace qmx::test
