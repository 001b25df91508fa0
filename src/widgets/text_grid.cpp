#include "widgets/text_grid.h"

#include <QFontMetrics>
#include <QGlyphRun>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRawFont>
#include <QScrollBar>
#include <algorithm>
#include <array>
#include <cmath>

#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {
const std::string kEmpty;
}

TTextGrid::TTextGrid(QWidget* parent) : QAbstractScrollArea(parent) {
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  viewport()->setMouseTracking(true);
  font_ = QFont(QStringLiteral("DejaVu Sans"));
  font_.setPixelSize(13);
  SetColCount(2);
  SetRowCount(2);
}

void TTextGrid::SetColCount(int n) {
  n = std::max(n, 1);
  colWidths_.resize(static_cast<size_t>(n), defaultColWidth_);
  for (auto& row : cells_) row.resize(static_cast<size_t>(n));
  UpdateScrollBars();
  viewport()->update();
}

void TTextGrid::SetRowCount(int n) {
  n = std::max(n, 1);
  rowHeights_.resize(static_cast<size_t>(n), defaultRowHeight_);
  cells_.resize(static_cast<size_t>(n));
  for (auto& row : cells_) row.resize(colWidths_.size());
  UpdateScrollBars();
  viewport()->update();
}

const std::string& TTextGrid::Cell(int col, int row) const {
  if (row < 0 || row >= RowCount() || col < 0 || col >= ColCount()) return kEmpty;
  return cells_[static_cast<size_t>(row)][static_cast<size_t>(col)];
}

bool TTextGrid::SetCell(int col, int row, const std::string& text) {
  if (row < 0 || row >= RowCount() || col < 0 || col >= ColCount()) return false;
  auto& c = cells_[static_cast<size_t>(row)][static_cast<size_t>(col)];
  if (c == text) return false;
  c = text;
  viewport()->update(CellRect(col, row));
  return true;
}

void TTextGrid::ClearCells(int fromCol, int fromRow) {
  for (int r = std::max(0, fromRow); r < RowCount(); ++r)
    for (int c = std::max(0, fromCol); c < ColCount(); ++c) cells_[static_cast<size_t>(r)][static_cast<size_t>(c)].clear();
  viewport()->update();
}

int TTextGrid::ColWidth(int col) const {
  return col >= 0 && col < ColCount() ? colWidths_[static_cast<size_t>(col)] : 0;
}

int TTextGrid::RowHeight(int row) const {
  return row >= 0 && row < RowCount() ? rowHeights_[static_cast<size_t>(row)] : 0;
}

void TTextGrid::SetColWidth(int col, int width) {
  if (col < 0 || col >= ColCount()) return;
  colWidths_[static_cast<size_t>(col)] = std::max(0, width);
  UpdateScrollBars();
  viewport()->update();
}

void TTextGrid::SetRowHeight(int row, int height) {
  if (row < 0 || row >= RowCount()) return;
  rowHeights_[static_cast<size_t>(row)] = std::max(0, height);
  UpdateScrollBars();
  viewport()->update();
}

void TTextGrid::SetAllRowHeights(int height) {
  defaultRowHeight_ = std::max(0, height);
  std::fill(rowHeights_.begin(), rowHeights_.end(), defaultRowHeight_);
  UpdateScrollBars();
  viewport()->update();
}

void TTextGrid::SetGridFont(const QFont& f) {
  font_ = f;
  viewport()->update();
}

int TTextGrid::FontSize() const {
  if (font_.pointSize() > 0) return font_.pointSize();
  // A pixel-sized font: points at 96 dpi.
  return std::max(1, static_cast<int>(font_.pixelSize() * 72 / 96));
}

void TTextGrid::SetFontSize(int points) {
  font_.setPointSize(std::max(1, points));
  viewport()->update();
}

int TTextGrid::TextWidth(const std::string& text, int points) const {
  QFont f = font_;
  if (points > 0) f.setPointSize(points);
  return QFontMetrics(f).horizontalAdvance(ToQ(text));
}

int TTextGrid::ClientWidth() const { return viewport()->width(); }
int TTextGrid::ClientHeight() const { return viewport()->height(); }
bool TTextGrid::ScrollBarShown() const {
  return verticalScrollBar()->isVisible() || horizontalScrollBar()->isVisible();
}

int TTextGrid::ColLeft(int col) const {
  int x = 0;
  for (int c = 0; c < col && c < ColCount(); ++c) x += colWidths_[static_cast<size_t>(c)] + GridLineWidth();
  if (col > 0) x -= horizontalScrollBar()->value();
  return x;
}

int TTextGrid::RowTop(int row) const {
  int y = 0;
  for (int r = 0; r < row && r < RowCount(); ++r) y += rowHeights_[static_cast<size_t>(r)] + GridLineWidth();
  if (row > 0) y -= verticalScrollBar()->value();
  return y;
}

QRect TTextGrid::CellRect(int col, int row) const {
  return QRect(ColLeft(col), RowTop(row), ColWidth(col), RowHeight(row));
}

bool TTextGrid::CellAt(const QPoint& pos, int& col, int& row) const {
  for (int r = 0; r < RowCount(); ++r) {
    for (int c = 0; c < ColCount(); ++c) {
      const QRect rc = CellRect(c, r);
      // Fixed cells cover scrolled ones.
      if ((c > 0 && pos.x() < ColWidth(0)) || (r > 0 && pos.y() < RowHeight(0))) continue;
      if (rc.contains(pos)) {
        col = c;
        row = r;
        return true;
      }
    }
  }
  return false;
}

void TTextGrid::UpdateScrollBars() {
  int w = 0;
  for (int c = 0; c < ColCount(); ++c) w += colWidths_[static_cast<size_t>(c)] + GridLineWidth();
  int h = 0;
  for (int r = 0; r < RowCount(); ++r) h += rowHeights_[static_cast<size_t>(r)] + GridLineWidth();
  // Cells that fit the viewport without scroll bars get none, also where
  // bars shown before made the viewport too small for them (each bar then
  // keeps the other one up).
  const QSize room = maximumViewportSize();
  if (w <= room.width() && h <= room.height()) w = h = 0;
  horizontalScrollBar()->setRange(0, std::max(0, w - viewport()->width()));
  horizontalScrollBar()->setPageStep(viewport()->width());
  verticalScrollBar()->setRange(0, std::max(0, h - viewport()->height()));
  verticalScrollBar()->setPageStep(viewport()->height());
}

void TTextGrid::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollBars();
  if (Resized) Resized();
}

void TTextGrid::DrawDefaultCell(QPainter& p, int col, int row, const QRect& r) {
  const bool fixed = col == 0 || row == 0;
  const QColor bg = fixed ? ToQColor(fixedColor_) : QColor(Qt::white);
  p.fillRect(r, bg);
  p.setPen(Qt::black);
  p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, ToQ(Cell(col, row)));
}

namespace {

// Glyph indexes and advances of the printable ASCII characters of one font.
struct TAsciiGlyphs {
  QFont Font;
  QRawFont Raw;
  std::array<quint32, 128> Glyph{};
  std::array<qreal, 128> Advance{};
  bool Usable = false;
};

const TAsciiGlyphs& AsciiGlyphs(const QFont& f) {
  // A few fonts are in use at a time (data, header and label sizes).
  static std::array<TAsciiGlyphs, 6> cache;
  static size_t next = 0;
  for (const TAsciiGlyphs& c : cache)
    if (c.Raw.isValid() && c.Font == f) return c;
  TAsciiGlyphs& c = cache[next++ % cache.size()];
  c = TAsciiGlyphs{};
  c.Font = f;
  c.Raw = QRawFont::fromFont(f);
  if (!c.Raw.isValid()) return c;
  QString all;
  for (int ch = 32; ch < 127; ++ch) all += QChar(ch);
  const QList<quint32> glyphs = c.Raw.glyphIndexesForString(all);
  if (glyphs.size() != all.size()) return c;
  const QList<QPointF> adv = c.Raw.advancesForGlyphIndexes(glyphs);
  if (adv.size() != glyphs.size()) return c;
  for (int i = 0; i < glyphs.size(); ++i) {
    // A character without a glyph of its own is left to the shaping path.
    c.Glyph[static_cast<size_t>(32 + i)] = glyphs[i];
    c.Advance[static_cast<size_t>(32 + i)] = adv[i].x();
  }
  c.Usable = true;
  return c;
}

}  // namespace

void DrawGridText(QPainter& p, const QRect& r, const std::string& text, int alignment) {
  const TAsciiGlyphs& g = AsciiGlyphs(p.font());
  bool fast = g.Usable && !text.empty();
  for (char ch : text)
    if (static_cast<unsigned char>(ch) < 32 || static_cast<unsigned char>(ch) > 126 ||
        g.Glyph[static_cast<unsigned char>(ch)] == 0)
      fast = false;
  if (!fast) {
    p.drawText(r, alignment | Qt::TextSingleLine, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    return;
  }
  QList<quint32> indexes;
  QList<QPointF> positions;
  indexes.reserve(static_cast<qsizetype>(text.size()));
  positions.reserve(static_cast<qsizetype>(text.size()));
  qreal x = 0;
  for (char ch : text) {
    const auto i = static_cast<unsigned char>(ch);
    indexes.push_back(g.Glyph[i]);
    positions.push_back(QPointF(x, 0));
    x += g.Advance[i];
  }
  const qreal ascent = g.Raw.ascent();
  const qreal height = ascent + g.Raw.descent();
  qreal left = r.left();
  if ((alignment & Qt::AlignRight) != 0)
    left = r.left() + r.width() - x;
  else if ((alignment & Qt::AlignHCenter) != 0)
    left = r.left() + (r.width() - x) / 2;
  qreal top = r.top();
  if ((alignment & Qt::AlignVCenter) != 0)
    top = r.top() + (r.height() - height) / 2;
  else if ((alignment & Qt::AlignBottom) != 0)
    top = r.top() + r.height() - height;
  QGlyphRun run;
  run.setRawFont(g.Raw);
  run.setGlyphIndexes(indexes);
  run.setPositions(positions);
  p.drawGlyphRun(QPointF(std::round(left), std::round(top + ascent)), run);
}

void TTextGrid::paintEvent(QPaintEvent* event) {
  Guarded("TTextGrid.paintEvent", [&] {
    QPainter p(viewport());
    p.fillRect(event->rect(), palette().color(QPalette::Window));
    const QColor line(Qt::black);
    // Scrolled cells first, then the fixed column, the fixed row and the corner on top.
    // Only the cells of the region to repaint (SetCell marks its own cell).
    const QRegion dirty = event->region();
    auto drawOne = [&](int c, int r) {
      const QRect rc = CellRect(c, r);
      if (rc.right() < 0 || rc.bottom() < 0 || rc.left() > viewport()->width() || rc.top() > viewport()->height())
        return;
      if (!dirty.intersects(rc.adjusted(0, 0, GridLineWidth(), GridLineWidth()))) return;
      p.save();
      p.setClipRect(rc);
      p.setFont(font_);
      // One broken cell is logged and leaves the others drawn.
      Guarded("TTextGrid.DrawCell", [&] {
        if (DrawCell)
          DrawCell(p, c, r, rc);
        else
          DrawDefaultCell(p, c, r, rc);
      });
      p.restore();
      p.fillRect(QRect(rc.right() + 1, rc.top(), GridLineWidth(), rc.height() + GridLineWidth()), line);
      p.fillRect(QRect(rc.left(), rc.bottom() + 1, rc.width() + GridLineWidth(), GridLineWidth()), line);
    };
    for (int r = 1; r < RowCount(); ++r)
      for (int c = 1; c < ColCount(); ++c) drawOne(c, r);
    for (int r = 1; r < RowCount(); ++r) drawOne(0, r);
    for (int c = 1; c < ColCount(); ++c) drawOne(c, 0);
    drawOne(0, 0);
  });
}

void TTextGrid::mousePressEvent(QMouseEvent* event) {
  Guarded("TTextGrid.mousePressEvent", [&] {
    int c = 0;
    int r = 0;
    if (event->button() != Qt::LeftButton || !CellAt(event->position().toPoint(), c, r)) return;
    if ((c == 0 || r == 0) && FixedCellClick) FixedCellClick(c, r);
  });
}

void TTextGrid::mouseMoveEvent(QMouseEvent* event) {
  Guarded("TTextGrid.mouseMoveEvent", [&] {
    int c = 0;
    int r = 0;
    if (CellAt(event->position().toPoint(), c, r) && MouseMoveCell) MouseMoveCell(c, r);
  });
}

}  // namespace qmx
