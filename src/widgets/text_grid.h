#pragma once
// TTextGrid: the owner-drawn string grid of the table views. One fixed row
// and one fixed column; per-column widths and per-row heights; cell texts,
// sizes and the font are plain data that tests read back. Drawing goes
// through the DrawCell hook; without one a plain cell is drawn.
#include <QAbstractScrollArea>
#include <QFont>
#include <functional>
#include <string>
#include <vector>

class QPainter;

namespace qmx {

class TTextGrid : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit TTextGrid(QWidget* parent = nullptr);

  int ColCount() const { return static_cast<int>(colWidths_.size()); }
  int RowCount() const { return static_cast<int>(rowHeights_.size()); }
  void SetColCount(int n);
  void SetRowCount(int n);

  // Empty text outside the grid.
  const std::string& Cell(int col, int row) const;
  // Returns true when the text changed; ignored outside the grid.
  bool SetCell(int col, int row, const std::string& text);
  void ClearCells(int fromCol, int fromRow);

  int ColWidth(int col) const;
  int RowHeight(int row) const;
  void SetColWidth(int col, int width);
  void SetRowHeight(int row, int height);
  void SetAllRowHeights(int height);
  int DefaultRowHeight() const { return defaultRowHeight_; }
  void SetDefaultRowHeight(int h) { defaultRowHeight_ = h; }
  int GridLineWidth() const { return 1; }
  int32_t FixedColor() const { return fixedColor_; }  // $00BBGGRR

  // The grid font: cells are drawn and measured with it.
  const QFont& GridFont() const { return font_; }
  void SetGridFont(const QFont& f);
  int FontSize() const;  // points
  void SetFontSize(int points);
  // Width of text in the grid font at a point size (the current one for 0).
  int TextWidth(const std::string& text, int points = 0) const;

  // The drawing area without scroll bars; its width is the client width.
  int ClientWidth() const;
  int ClientHeight() const;
  // True while a scroll bar takes room (the client is smaller than the widget).
  bool ScrollBarShown() const;

  // Cell at a viewport position; false outside every cell.
  bool CellAt(const QPoint& pos, int& col, int& row) const;
  QRect CellRect(int col, int row) const;

  // (painter, col, row, rect); the painter has the grid font set.
  std::function<void(QPainter&, int, int, const QRect&)> DrawCell;
  // A click on a fixed cell (col, 0) or (0, row).
  std::function<void(int, int)> FixedCellClick;
  // The mouse moved over a cell.
  std::function<void(int, int)> MouseMoveCell;
  // The viewport changed its size (the window's layout, scroll bars).
  std::function<void()> Resized;

  // Draws a cell the plain way: filled rectangle and centred text.
  void DrawDefaultCell(QPainter& p, int col, int row, const QRect& r);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void UpdateScrollBars();
  int ColLeft(int col) const;
  int RowTop(int row) const;

  std::vector<std::vector<std::string>> cells_;  // [row][col]
  std::vector<int> colWidths_;
  std::vector<int> rowHeights_;
  int defaultColWidth_ = 64;
  int defaultRowHeight_ = 16;
  int32_t fixedColor_ = 0xC0C0C0;  // clSilver
  QFont font_;
};

// Draws a one-line text into r with the painter's font, pen and the given
// alignment (Qt::Alignment flags). Printable ASCII texts (the numbers of the
// tables) go through glyphs cached per font, without shaping; other texts
// through QPainter::drawText.
void DrawGridText(QPainter& p, const QRect& r, const std::string& text, int alignment);

}  // namespace qmx
