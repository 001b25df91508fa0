/*
 * Shows channels as a grid of square cells that the mouse can switch on, mark as persistent or
 * select, with a two-channel variant drawn as circles. Channel states live in data_; visibleMask_
 * picks the channels that get a cell, and visibleCount_, the number of them, drives the layout and
 * the test for empty cells. Layout runs from that count to columns and rows, then to one cell
 * size, then to the font, while resizeDepth_ stops it from starting itself again. Drawing the grid
 * and handling clicks both map a cell to its channel through CellToChannel, so what is seen is
 * what is clicked.
 */
#include "widgets/channels.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <string>

#include "base/debug_conf.h"
#include "base/colour_names.h"
#include "base/settings_store.h"
#include "base/utils.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

constexpr TColor kSilver = 0xC0C0C0;
constexpr TColor kGray = 0x808080;
// TColor keeps red in the low byte and blue in the high one, so 0x00FFFF is full green and red,
// which is yellow, not cyan.
constexpr TColor kYellow = 0x00FFFF;
constexpr TColor kOrange = 0x0080FF;
// Width of the line kept between cells.
constexpr int32_t kGridLine = 1;

// Joins the two with nothing between them, so a prefix that needs a separator must end with it.
std::string Key(std::string_view prefix, std::string_view name) {
  std::string k(prefix);
  k += name;
  return k;
}

}  // namespace

// ---- TZT_Channels ----------------------------------------------------------------

TZT_Channels::TZT_Channels(QWidget* parent) : QWidget(parent) {
  InitChannelData(data_, cdkReal);
  RecountVisible();
  colWidths_.assign(6, kMinCellSize);
  rowHeights_.assign(4, kMinCellSize);
  Beep = [] { QApplication::beep(); };
  // Qt no longer clears the background before a paint, so paintEvent has to fill the whole widget
  // itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  ApplyFont();
  SetCellSize(kMinCellSize);
}

TZT_Channels::~TZT_Channels() = default;

void TZT_Channels::ApplyFont() {
  QFont f = font();
  // QFont takes only point sizes above zero, hence the floor of 1.
  f.setPointSize(std::max(fontSize_, 1));
  setFont(f);
}

// Works from the cell to the widget, the reverse of BoxResize: the widget is made just large
// enough for the present columns and rows plus the frame on both sides. Sizes under kMinCellSize
// are raised to it.
void TZT_Channels::SetCellSize(int32_t v) {
  v = std::max(v, kMinCellSize);
  cellSize_ = v;
  // While the depth is above zero BoxResize returns at once, so a resize event sent from within
  // resize() cannot replace the size asked for here.
  ++resizeDepth_;
  resize(v * ColCount() + 2 * kFrame, v * RowCount() + 2 * kFrame);
  SetAllColWidths(v);
  SetAllRowHeights(v);
  --resizeDepth_;
  AdjustFontSize();
  update();
}

void TZT_Channels::SetChannelFontSize(int32_t size) {
  fontSize_ = size;
  ApplyFont();
  update();
}

// Has a lasting effect only with coFixed, since GridCalculateColsRows sets horizontal_ itself for
// the other two orientations.
void TZT_Channels::SetHorizontal(bool v) {
  if (v == horizontal_) return;
  horizontal_ = v;
  GridCalculateColsRows();
}

void TZT_Channels::SetMouseClickAction(TZT_ChannelMouseClickAction a) {
  clickAction_ = a;
  update();
}

void TZT_Channels::SetMaxChannels(int32_t n) {
  n = std::min(n, kChannelDataChannels);
  // Zero and negative counts are ignored, so data_.Count cannot be emptied from here.
  if (n <= 0 || n == data_.Count) return;
  data_.Count = n;
  RecountVisible();
  // A fixed grid keeps its columns and rows when the count changes; cells beyond the visible
  // channels are then drawn as empty.
  if (orientation_ == coFixed)
    update();
  else
    GridCalculateColsRows();
}

void TZT_Channels::SetOrientation(TZT_ChannelOrientation o) {
  if (o == orientation_) return;
  orientation_ = o;
  GridCalculateColsRows();
}

void TZT_Channels::SetSelectedChannel(int32_t n) {
  // -1 stands for all channels and makes paintEvent frame the whole grid. The flag is set before
  // the comparison, so it follows n even when the selection is unchanged and no handler is called.
  allSelected_ = n == -1;
  if (n != data_.Selected) {
    data_.Selected = n;
    if (OnChannelSelected) OnChannelSelected(*this, n, true);
  }
  update();
}

void TZT_Channels::SetSelectedColor1(TColor c) {
  selectedColor1_ = c;
  update();
}

void TZT_Channels::SetSelectedColor2(TColor c) {
  selectedColor2_ = c;
  update();
}

void TZT_Channels::SetVisibleMask(uint32_t mask) {
  if (mask == visibleMask_) return;
  visibleMask_ = mask;
  // The recount must come before BoxResize, which lays the grid out from visibleCount_.
  RecountVisible();
  BoxResize();
  // Whole-number division can leave spare pixels, so the widget is cut down to the sum of its
  // cells. Where the width decides, 100 pixels over 6 fixed columns give cells of 16 and a new
  // client width of 96.
  int32_t w = 0, h = 0;
  for (int32_t c : colWidths_) w += c;
  for (int32_t r : rowHeights_) h += r;
  SetClientSize(w, h);
}

void TZT_Channels::SetClientSize(int32_t w, int32_t h) {
  resize(std::max(w, 0) + 2 * kFrame, std::max(h, 0) + 2 * kFrame);
}

void TZT_Channels::SetColCount(int32_t n) {
  // Columns already there keep their width and only added ones get cellSize_. A negative count is
  // taken as zero, since the cast would turn it into a huge size.
  colWidths_.resize(static_cast<size_t>(std::max(n, 0)), cellSize_);
  update();
}

void TZT_Channels::SetRowCount(int32_t n) {
  rowHeights_.resize(static_cast<size_t>(std::max(n, 0)), cellSize_);
  update();
}

int32_t TZT_Channels::ColWidth(int32_t col) const {
  return col >= 0 && col < ColCount() ? colWidths_[static_cast<size_t>(col)] : 0;
}

int32_t TZT_Channels::RowHeight(int32_t row) const {
  return row >= 0 && row < RowCount() ? rowHeights_[static_cast<size_t>(row)] : 0;
}

void TZT_Channels::SetAllColWidths(int32_t v) { std::fill(colWidths_.begin(), colWidths_.end(), v); }
void TZT_Channels::SetAllRowHeights(int32_t v) { std::fill(rowHeights_.begin(), rowHeights_.end(), v); }

// Sums the cells before the wanted one, starting inside the frame. An index past the end gives a
// rectangle of zero width or height, which paintEvent skips.
QRect TZT_Channels::CellRect(int32_t col, int32_t row) const {
  int32_t x = kFrame, y = kFrame;
  for (int32_t c = 0; c < col && c < ColCount(); ++c) x += colWidths_[static_cast<size_t>(c)];
  for (int32_t r = 0; r < row && r < RowCount(); ++r) y += rowHeights_[static_cast<size_t>(r)];
  return QRect(x, y, ColWidth(col), RowHeight(row));
}

// Gives both indices or neither: a point on the frame or past the last cell sets both to -1, which
// mousePressEvent relies on to forget an earlier press.
bool TZT_Channels::CellAt(QPoint pos, int32_t& col, int32_t& row) const {
  col = row = -1;
  int32_t x = kFrame;
  for (int32_t c = 0; c < ColCount(); ++c) {
    const int32_t w = colWidths_[static_cast<size_t>(c)];
    // The right edge belongs to the next cell, so no point lies in two columns, and a column
    // collapsed to zero width can never be hit.
    if (pos.x() >= x && pos.x() < x + w) col = c;
    x += w;
  }
  int32_t y = kFrame;
  for (int32_t r = 0; r < RowCount(); ++r) {
    const int32_t h = rowHeights_[static_cast<size_t>(r)];
    if (pos.y() >= y && pos.y() < y + h) row = r;
    y += h;
  }
  if (col < 0 || row < 0) {
    col = row = -1;
    return false;
  }
  return true;
}

void TZT_Channels::RecountVisible() {
  int32_t v = 0;
  for (int32_t n = 1; n <= data_.Count && n <= kChannelDataChannels; ++n)
    if (IsChannelVisible(n)) ++v;
  visibleCount_ = v;
}

// ---- Channel access -------------------------------------------------------------

void TZT_Channels::SetChannelData(const TZT_ChannelData& d) {
  data_ = d;
  update();
}

// Takes colours, selection and the rest from d but the enabled and persist states from flags. The
// states are copied directly, so neither the handlers nor the forceOneEnabled_ rule come into
// play.
void TZT_Channels::SetChannelDataAndStates(const TZT_ChannelData& d, const TZT_ChannelData& flags) {
  data_ = d;
  data_.Enabled = flags.Enabled;
  data_.Persist = flags.Persist;
  update();
}

bool TZT_Channels::GetChannelEnabled(int32_t n) const { return GetChannelDataEnabled(data_, n); }

// May refuse the change, so a caller that depends on the result must read the state back, as
// mouseReleaseEvent does. The handler is called only after a change that was carried out.
void TZT_Channels::SetChannelEnabled(int32_t n, bool value) {
  if (value == GetChannelEnabled(n)) return;
  if (forceOneEnabled_ && !value) {
    int32_t on = 0;
    for (int32_t i = 1; i <= data_.Count; ++i)
      if (GetChannelEnabled(i) && IsChannelVisible(i)) ++on;
    // With forceOneEnabled_ set, at least two visible channels must be on before one may go off.
    // Enabled channels that are hidden do not count, as the user could not see them.
    if (on < 2) {
      if (Beep) Beep();
      return;
    }
  }
  SetChannelDataEnabled(data_, n, value);
  update();
  if (OnChannelEnabled) OnChannelEnabled(*this, n, value);
}

bool TZT_Channels::GetChannelPersist(int32_t n) const { return GetChannelDataPersist(data_, n); }

void TZT_Channels::SetChannelPersist(int32_t n, bool value) {
  if (GetChannelPersist(n) == value) return;
  // Only an enabled channel can become persistent; taking the mark away is allowed in either
  // state.
  if (value && !GetChannelEnabled(n)) return;
  SetChannelDataPersist(data_, n, value);
  update();
  if (OnPersistEnabled) OnPersistEnabled(*this, n, value);
}

TColor TZT_Channels::GetChannelColor(int32_t n) const { return GetChannelDataColor(data_, n); }
TColor TZT_Channels::GetChannelDarkColor(int32_t n) const { return GetChannelDataDarkColor(data_, n); }
TColor TZT_Channels::GetChannelLightColor(int32_t n) const {
  return GetChannelDataLightColor(data_, n);
}
void TZT_Channels::SetChannelColor(int32_t n, TColor color) { SetChannelDataColor(data_, n, color); }

TColor TZT_Channels::GetCellColor(int32_t col, int32_t row) const {
  return GetChannelColor(CellToChannel(col, row));
}

bool TZT_Channels::IsChannelVisible(int32_t n) const {
  if (n < 1) return false;
  // Channel n uses bit n - 1. The & 31 keeps the shift within the 32-bit mask, where a larger
  // shift would be undefined, so channel 33 shares the bit of channel 1.
  return (visibleMask_ >> ((n - 1) & 31)) & 1u;
}

// Numbers the cells from 1, along the rows when horizontal and down the columns otherwise. In a
// grid of 6 columns and 4 rows, column 2 of row 1 is cell 2 + 6 + 1 = 9 or cell 2 * 4 + 1 + 1 =
// 10.
int32_t TZT_Channels::CellOrdinal(int32_t col, int32_t row) const {
  return horizontal_ ? col + row * ColCount() + 1 : col * RowCount() + row + 1;
}

// Finds the k-th visible channel by counting the hidden ones passed on the way. With channel 2
// hidden, cell 2 meets channel 1, skips channel 2 and stops at channel 3, giving 2 + 1 = 3. A cell
// past the last visible channel gets a number above data_.Count, so callers test CellOrdinal
// against visibleCount_ first.
int32_t TZT_Channels::CellToChannel(int32_t col, int32_t row) const {
  const int32_t k = CellOrdinal(col, row);
  int32_t visible = 0, invisible = 0;
  for (int32_t n = 1; n <= data_.Count; ++n) {
    if (IsChannelVisible(n)) {
      if (++visible == k) return k + invisible;
    } else {
      ++invisible;
    }
  }
  return k + invisible;
}

// ---- Settings ---------------------------------------------------------------------

void TZT_Channels::ReadSettings(TAppSettings& settings, std::string_view prefix) {
  ReadChannelMasks(data_, settings, prefix);
  // A stored colour that is no integer keeps the current one, told and kept.
  for (auto [name, colour] : {std::pair{"SelectedColor1", &selectedColor1_},
                              std::pair{"SelectedColor2", &selectedColor2_}}) {
    const std::string key = Key(prefix, name);
    const std::string text = settings.GetString(key, std::to_string(*colour));
    if (int32_t c = 0; TryStrToInt(TrimText(text), c)) {
      *colour = c;
    } else {
      settings.ReportBadValue(key, text, "is not a colour number, read as " + ColourText(*colour),
                              std::to_string(*colour));
    }
  }
  GridCalculateColsRows();
  update();
}

void TZT_Channels::SaveSettings(TAppSettings& settings, std::string_view prefix) const {
  WriteChannelMasks(data_, settings, prefix);
  settings.SetInteger(Key(prefix, "SelectedColor1"), selectedColor1_);
  settings.SetInteger(Key(prefix, "SelectedColor2"), selectedColor2_);
}

// ---- Layout ------------------------------------------------------------------------

void TZT_Channels::AdjustFontSize() {
  // The smallest cells force size 7. Larger ones only lift it to 8, so a bigger size from
  // SetChannelFontSize survives until the cells shrink to the minimum; growing again then gives 8,
  // not the former size.
  if (cellSize_ <= kMinCellSize)
    fontSize_ = 7;
  else if (fontSize_ <= 7)
    fontSize_ = 8;
  ApplyFont();
}

int32_t TZT_Channels::GridCalculateCellSize(int32_t cols, int32_t rows) const {
  // A grid may have no columns or rows, for instance when no channel is visible; the floor of 1
  // avoids dividing by zero.
  cols = std::max(cols, 1);
  rows = std::max(rows, 1);
  const int32_t w = ClientWidth(), h = ClientHeight();
  int32_t cell;
  switch (orientation_) {
    case coHorizontal: cell = std::min((w / cols) / rows, h / rows); break;
    case coVertical: cell = std::min((h / rows) / cols, w / cols); break;
    default: cell = std::min(w / cols, h / rows); break;
  }
  // The minimum wins even where the cells then no longer fit the client area.
  // GridCalculateColsRows recognises a grid that is too tight by just this.
  return std::max(cell, kMinCellSize);
}

// Chooses columns and rows for the visible channels and then has BoxResize size the cells. A line
// orientation tries a single line first; coFixed keeps the count along the reading direction and
// fits the other one to the channels.
void TZT_Channels::GridCalculateColsRows() {
  const int32_t v = std::max(visibleCount_, 1);
  int32_t cols, rows;
  switch (orientation_) {
    case coHorizontal: {
      horizontal_ = true;
      cols = v;
      rows = 1;
      const int32_t cell = GridCalculateCellSize(cols, 1);
      // A cell got by division always fits, so this holds only when the minimum size was forced.
      // The channels then go on two rows, with the odd one rounded up: 7 channels give 3 + 1 = 4
      // columns.
      if (ClientWidth() < cell * cols || ClientHeight() < cell * rows) {
        rows = 2;
        cols = v / 2 + (2 * (v / 2) < v ? 1 : 0);
      }
      break;
    }
    case coVertical: {
      horizontal_ = false;
      cols = 1;
      rows = v;
      const int32_t cell = GridCalculateCellSize(1, rows);
      if (ClientWidth() < cell * cols || ClientHeight() < cell * rows) {
        cols = 2;
        rows = v / 2 + (2 * (v / 2) < v ? 1 : 0);
      }
      break;
    }
    default: {
      const int32_t count = visibleCount_;
      if (!horizontal_) {
        rows = std::max(RowCount(), 1);
        cols = count / rows + (rows * (count / rows) < count ? 1 : 0);
      } else {
        cols = std::max(ColCount(), 1);
        // Rounds up so that a part-filled last row is kept: 16 channels in 6 columns give 2 rows
        // for 12 of them and a third for the other 4.
        rows = count / cols + (cols * (count / cols) < count ? 1 : 0);
      }
      break;
    }
  }
  // Compared before the counts are set, as afterwards there would be no difference left to report.
  const bool changed = cols != ColCount() || rows != RowCount();
  SetColCount(cols);
  SetRowCount(rows);
  BoxResize();
  if (changed && OnDimChanged) OnDimChanged(*this);
}

void TZT_Channels::BoxResize() {
  // GridCalculateColsRows and BoxResize call each other; the depth ends that after one round,
  // since the inner BoxResize returns here.
  if (resizeDepth_ != 0 || noBoxResize_) return;
  ++resizeDepth_;
  // Columns and rows must be settled first, because the cell size is worked out from them.
  if (orientation_ != coFixed) GridCalculateColsRows();
  cellSize_ = GridCalculateCellSize(ColCount(), RowCount());
  SetAllColWidths(cellSize_);
  SetAllRowHeights(cellSize_);
  --resizeDepth_;
  AdjustFontSize();
  update();
}

// ---- Painting ----------------------------------------------------------------------

void TZT_Channels::DrawPersistMark(QPainter& p, const QRect& rect) const {
  const int32_t l = rect.left(), t = rect.top();
  // One past the last pixel, because QRect::right() is left + width - 1. A cell 20 wide starting
  // at 2 has r = 22 and a mark from 2 + 2 * 6 = 14 to 21.
  const int32_t r = rect.left() + rect.width(), b = rect.top() + rect.height();
  QRect mark(QPoint(l + 2 * ((r - l) / 3), t + 2 * ((b - t) / 3)), QPoint(r - 1, b - 1));
  p.fillRect(mark, ToQColor(kYellow));
  QFont f = p.font();
  // Halves go to the even neighbour in the default rounding mode: size 7 gives 4, and so does size
  // 9.
  const int half = static_cast<int>(std::nearbyint(fontSize_ / 2.0));
  f.setPointSize(std::max(half, 1));
  p.setFont(f);
  p.setPen(ToQColor(ContrastFontColor(kYellow)));
  mark.setLeft(mark.left() + 1);
  p.drawText(mark, Qt::AlignCenter | Qt::TextSingleLine | Qt::TextDontClip, QStringLiteral("P"));
}

namespace {
// Fill, text colour and boldness of a channel cell: its own colour when
// enabled, silver with bold grey text when off, grey when the cell is empty.
struct TCellLook {
  TColor Brush;
  TColor Font;
  bool Bold;
};
TCellLook CellLook(bool enabled, bool empty, TColor channelColour) {
  if (enabled) return {channelColour, ContrastFontColor(channelColour), false};
  if (!empty) return {kSilver, kGray, true};
  return {kGray, clWhite, false};
}
}  // namespace

void TZT_Channels::DrawCell(QPainter& p, int32_t col, int32_t row, const QRect& rect) {
  const int32_t n = CellToChannel(col, row);
  const bool empty = CellOrdinal(col, row) > visibleCount_;
  const bool enabled = GetChannelEnabled(n);
  const auto [brush, fontColour, bold] = CellLook(enabled, empty, GetChannelColor(n));
  const QColor brushColour = ToQColor(brush, palette());
  const bool selected = n == data_.Selected;
  p.save();
  // The 4-pixel selection pen is centred on the cell's edge; clipping cuts off its outer half so
  // that it does not spill into the neighbours.
  p.setClipRect(rect);
  if (selected) {
    // Falls back on the second colour where the first would not stand out against the cell's own
    // fill.
    const TColor frame =
        (brush == selectedColor1_ || brush == kOrange) ? selectedColor2_ : selectedColor1_;
    p.setPen(QPen(ToQColor(frame), 4));
  } else {
    p.setPen(QPen(ToQColor(clWhite), 1));
  }
  p.setBrush(brushColour);
  p.drawRect(rect.adjusted(0, 0, -1, -1));
  QRect inner = rect;
  if (ColCount() == 1)
    inner.setTop(inner.top() + kGridLine);
  else if (RowCount() == 1)
    inner.setLeft(inner.left() + kGridLine);
  else
    inner.setTopLeft(inner.topLeft() + QPoint(kGridLine, kGridLine));
  // The fill starts one pixel in and covers the white outline except at the top or left, which
  // leaves a single line between cells. A selected cell is not filled again, as that would hide
  // its frame.
  if (!selected) p.fillRect(inner, brushColour);
  if (clickAction_ != mcaNone && !empty) {
    QFont f = font();
    f.setBold(bold);
    p.setFont(f);
    p.setPen(ToQColor(fontColour));
    const QString id = ToQ(GetChannelDataId(data_, n));
    const QFontMetrics fm(f);
    const int dx = std::max((rect.width() - fm.horizontalAdvance(id)) / 2, 0);
    const int dy = (rect.height() - fm.height()) / 2;
    p.drawText(QPoint(rect.left() + dx, rect.top() + dy + fm.ascent()), id);
  }
  // Drawn last so that the mark lies over the text. A persist flag left on a disabled channel is
  // not shown.
  if (enabled && GetChannelPersist(n)) DrawPersistMark(p, rect);
  p.restore();
}

// Draws one channel into any rectangle of any painter, apart from the grid. It starts from the
// painter's font instead of the widget's, shows the plain number and picks its own red or yellow
// frame.
void TZT_Channels::PaintChannelCell(int32_t n, const QRect& rect, QPainter& p) const {
  const bool empty = n > visibleCount_;
  const bool enabled = GetChannelEnabled(n);
  const auto [brush, fontColour, bold] = CellLook(enabled, empty, GetChannelColor(n));
  const QColor brushColour = ToQColor(brush, palette());
  const bool selected = n == data_.Selected;
  p.save();
  p.setClipRect(rect);
  if (selected)
    p.setPen(QPen(ToQColor((brush == clRed || brush == kOrange) ? kYellow : clRed), 4));
  else
    p.setPen(QPen(ToQColor(clWhite), 1));
  p.setBrush(brushColour);
  p.drawRect(rect.adjusted(0, 0, -1, -1));
  if (!selected) p.fillRect(rect, brushColour);
  if (!empty) {
    QFont f = p.font();
    f.setBold(bold);
    p.setFont(f);
    p.setPen(ToQColor(fontColour));
    const QString text = QString::number(n);
    const QFontMetrics fm(f);
    const int dx = (rect.width() - fm.horizontalAdvance(text)) / 2;
    const int dy = (rect.height() - fm.height()) / 2;
    p.drawText(QPoint(rect.left() + dx, rect.top() + dy + fm.ascent()), text);
  }
  p.restore();
}

void TZT_Channels::paintEvent(QPaintEvent*) {
  Guarded("TZT_Channels.Paint", [&] {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    p.setPen(palette().color(QPalette::Mid));
    p.setBrush(Qt::NoBrush);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    for (int32_t r = 0; r < RowCount(); ++r)
      for (int32_t c = 0; c < ColCount(); ++c) {
        const QRect cell = CellRect(c, r);
        // Collapsed cells have no area and are passed over.
        if (cell.width() > 0 && cell.height() > 0) DrawCell(p, c, r, cell);
      }
    if (allSelected_ && ColCount() > 0 && RowCount() > 0) {
      const QRect last = CellRect(ColCount() - 1, RowCount() - 1);
      p.setClipping(false);
      p.setPen(QPen(ToQColor(clRed), 4));
      p.setBrush(Qt::NoBrush);
      p.drawRect(QRect(QPoint(kFrame, kFrame), last.bottomRight()));
    }
  });
}

void TZT_Channels::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  Guarded("TZT_Channels.BoxResize", [&] { BoxResize(); });
}

void TZT_Channels::mousePressEvent(QMouseEvent* e) {
  // Only notes the cell; the action waits for the release, so moving off the cell before letting
  // go cancels the click.
  Guarded("TZT_Channels.MouseDown", [&] { CellAt(e->position().toPoint(), pressCol_, pressRow_); });
}

void TZT_Channels::mouseReleaseEvent(QMouseEvent* e) {
  Guarded("TZT_Channels.MouseUp", [&] {
    int32_t col = -1, row = -1;
    const bool over = CellAt(e->position().toPoint(), col, row);
    const bool same = over && col == pressCol_ && row == pressRow_;
    // Cleared before acting, so a later release without a press of its own matches no cell.
    pressCol_ = pressRow_ = -1;
    // An empty cell stands for no channel.
    if (!same || CellOrdinal(col, row) > visibleCount_) return;
    const int32_t n = CellToChannel(col, row);
    switch (clickAction_) {
      case mcaToggleEnabled: SetChannelEnabled(n, !GetChannelEnabled(n)); break;
      case mcaTogglePersist: SetChannelPersist(n, !GetChannelPersist(n)); break;
      case mcaNone: break;
      // Repeated clicks on a channel that is off, with 0 selected, first switch it on, then select
      // it, then switch it off and set the selection back to 0.
      case mcaSelectedToggleEnabled:
        if (GetChannelEnabled(n)) {
          if (data_.Selected == -1 || data_.Selected == n) {
            SetChannelEnabled(n, false);
            // SetChannelEnabled may have refused to switch off the last visible channel; the
            // selection is then kept.
            if (!GetChannelEnabled(n)) SetSelectedChannel(0);
          } else {
            SetSelectedChannel(n);
          }
        } else {
          SetChannelEnabled(n, true);
        }
        break;
      // Steps through off, on, persistent and off again.
      case mcaToggleEnabledPersist:
        if (!GetChannelEnabled(n)) {
          SetChannelEnabled(n, true);
          // Drops a persist flag left from before, so that the cycle starts at plain on.
          SetChannelPersist(n, false);
        } else if (GetChannelPersist(n)) {
          // If the channel may not be switched off, it ends up enabled without the mark, and the
          // next click makes it persistent again.
          SetChannelPersist(n, false);
          SetChannelEnabled(n, false);
        } else {
          SetChannelPersist(n, true);
        }
        break;
    }
  });
}

// ---- TZT_LinCombs ----------------------------------------------------------------------

TZT_LinCombs::TZT_LinCombs(QWidget* parent) : TZT_Channels(parent) {
  InitChannelData(data_, cdkLinComb);
  // Bits 0 and 1, so channels 1 and 2 are both visible.
  visibleMask_ = 3;
  RecountVisible();
  orientation_ = coHorizontal;
  horizontal_ = true;
  colWidths_.assign(2, kMinCellSize);
  rowHeights_.assign(1, kMinCellSize);
  // Comes last because it sizes the widget from the column and row counts just set.
  SetCellSize(kMinCellSize);
}

void TZT_LinCombs::SetMaxChannels(int32_t n) {
  n = std::min(n, 2);
  // The base class ignores a count of 0, so hiding the widget is all that happens and data_.Count
  // stays as it was.
  if (n == 0) hide();
  TZT_Channels::SetMaxChannels(n);
}

void TZT_LinCombs::SetOrientation(TZT_ChannelOrientation o) {
  // There is no fixed layout here; it is taken as horizontal.
  if (o == coFixed) o = coHorizontal;
  if (o == orientation_) return;
  ++resizeDepth_;
  // Turns the widget's shape with the orientation. The raised depth holds back the layout, which
  // would otherwise run with the new shape and the old orientation.
  resize(height(), width());
  --resizeDepth_;
  orientation_ = o;
  GridCalculateColsRows();
  // Has to follow the layout, which gives every cell its full size again.
  CollapseHiddenCells();
}

// Cells up to 19 pixels dictate the font size, whatever was set before. Above that a size over 8
// is kept and a smaller one becomes 8.
void TZT_LinCombs::AdjustFontSize() {
  if (cellSize_ <= 15)
    fontSize_ = 6;
  else if (cellSize_ <= 17)
    fontSize_ = 7;
  else if (cellSize_ <= 19)
    fontSize_ = 8;
  else if (fontSize_ <= 7)
    fontSize_ = 8;
  ApplyFont();
}

void TZT_LinCombs::BoxResize() {
  // The base class makes this test too, but without it here a nested call would still go on to
  // CollapseHiddenCells.
  if (resizeDepth_ != 0) return;
  TZT_Channels::BoxResize();
  CollapseHiddenCells();
}

void TZT_LinCombs::CollapseHiddenCells() {
  // show() can bring a resize event, which would lead through BoxResize back into this method.
  ++resizeDepth_;
  if (visibleMask_ == 0) {
    if (!isHidden()) {
      hide();
      // Remembers that the empty mask hid the widget. One already hidden by its owner does not get
      // the flag, so it is not shown when channels become visible again.
      hiddenByMask_ = true;
    }
  } else if (hiddenByMask_) {
    hiddenByMask_ = false;
    show();
  }
  for (int32_t i = 1; i <= data_.Count; ++i) {
    if (IsChannelVisible(i)) continue;
    if (orientation_ == coHorizontal) {
      if (i - 1 < ColCount()) colWidths_[static_cast<size_t>(i - 1)] = 0;
    } else if (i - 1 < RowCount()) {
      rowHeights_[static_cast<size_t>(i - 1)] = 0;
    }
  }
  --resizeDepth_;
  update();
}

int32_t TZT_LinCombs::CellToChannel(int32_t col, int32_t row) const {
  // With a single visible channel the cell stands for that channel and not for its position: mask
  // 2 turns column 0 into channel 2.
  if (visibleMask_ == 1) return 1;
  if (visibleMask_ == 2) return 2;
  return horizontal_ ? col + 1 : row + 1;
}

void TZT_LinCombs::DrawCell(QPainter& p, int32_t col, int32_t row, const QRect& rect) {
  const int32_t n = CellToChannel(col, row);
  p.save();
  p.setClipRect(rect);
  // The circle leaves the corners of the cell uncovered, so they get a white ground first.
  p.fillRect(rect, ToQColor(clWhite));
  const bool enabled = GetChannelEnabled(n);
  TColor brush, fontColour;
  bool bold = false;
  if (enabled) {
    brush = GetChannelColor(n);
    fontColour = ContrastFontColor(brush);
  } else {
    brush = kSilver;
    fontColour = kGray;
    bold = true;
  }
  p.setPen(QPen(ToQColor(kGray), 1));
  p.setBrush(ToQColor(brush, palette()));
  // Pulled in so that the outline, one pixel wide, stays inside the clipped cell on all sides.
  p.drawEllipse(rect.adjusted(1, 1, -2, -2));
  if (clickAction_ != mcaNone) {
    QFont f = font();
    f.setBold(bold);
    p.setFont(f);
    p.setPen(ToQColor(fontColour));
    p.setBrush(Qt::NoBrush);
    p.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine | Qt::TextDontClip,
               QStringLiteral("L%1").arg(n));
  }
  if (enabled && GetChannelPersist(n)) DrawPersistMark(p, rect);
  p.restore();
}

}  // namespace qmx
