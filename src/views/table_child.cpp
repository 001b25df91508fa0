/*
 * Runs the part that the table views share: it turns the enabled channels of a session into grid
 * rows, paints the cells and picks the largest font that fits the window. UpdateSession takes over
 * a session's colours and names, BuildRows assigns the rows, and DrawCell paints from the grid's
 * texts and rowColor_. Two flags carry work from one step to the next: clearing rowsInitialised_
 * makes BuildRows assign the rows again, and sizeChanged_ makes DoSizeChanged fit again.
 * rowOfChannel_ maps channels 1 to 24, and the two linear combinations as 25 and 26, to their
 * rows, with 0 for none.
 */
#include "views/table_child.h"

#include <fmt/format.h>

#include <QApplication>
#include <QCursor>
#include <QPainter>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "base/debug_conf.h"
#include "base/string_restrict_warning.h"
#include "base/utils.h"
#include "sessions/session_item.h"
#include "widgets/channels.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"
#include "widgets/text_grid.h"

namespace qmx {

// ---- Helpers ------------------------------------------------------------------------------------

int32_t RoundEven(double x) { return static_cast<int32_t>(std::nearbyint(x)); }
// The height of a grid row whose font has s points.
int32_t RowHeightAt(int32_t s) { return RoundEven(1.6 * s); }

// Finds how many blanks are about as wide as the given number of zeros. If a blank takes 5 pixels
// and the zeros 18, the count starts at 2, rises to 3 (15 pixels) and ends at 4, because 20 is
// nearer to 18 than 15 is. On a tie the smaller count stays.
int32_t PaddingBlanks(const TTextGrid& grid, int32_t zeros) {
  if (zeros <= 0) return 0;
  // At least 1, as the width is a divisor below.
  const int32_t blank = std::max(1, grid.TextWidth(" "));
  const int32_t w = grid.TextWidth(std::string(static_cast<size_t>(zeros), '0'));
  // Measured as runs (a blank is not a whole number of pixels wide): the run
  // closest to the zeros, so that decimals stay within half a blank.
  auto run = [&](int32_t n) { return grid.TextWidth(std::string(static_cast<size_t>(n), ' ')); };
  // Starts one below the estimate because the single blank's width may be rounded up; the loop
  // then climbs by measured runs.
  int32_t n = std::max(0, w / blank - 1);
  while (run(n + 1) <= w) ++n;
  if (w - run(n) > run(n + 1) - w) ++n;
  return n;
}

// Accepts point or comma: "12.50" gives 2, "12,5" gives 1, and "1234" or "7." gives 0. Everything
// after the separator is counted, so trailing blanks must not be there yet.
int32_t DecimalPlaces(const std::string& text) {
  const size_t p = text.find_last_of(".,");
  if (p == std::string::npos) return 0;
  return static_cast<int32_t>(text.size() - p - 1);
}

// Optional and shared by all table views; Failure calls it after logging.
std::function<void(const std::string&)> TTableChild::FailureHook;

// ---- TTableChild ------------------------------------------------------------------------------

TTableChild::TTableChild(int32_t index, TChildNotifyCallback callback) : TMDIChild(index, std::move(callback)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  colorPanel_ = new QWidget(this);
  colorPanel_->setFixedHeight(8);
  colorPanel_->setAutoFillBackground(true);
  grid_ = new TTextGrid(this);
  bottomPanel_ = new QWidget(this);
  ztChannels_ = new TZT_Channels(bottomPanel_);
  ztChannels_->SetNoBoxResize(true);
  ztChannels_->SetHorizontal(true);
  ztChannels_->SetColCount(12);
  ztChannels_->SetRowCount(2);
  ztChannels_->SetCellSize(15);
  ztChannels_->move(2, 2);
  linCombGrid_ = new TZT_LinCombs(bottomPanel_);
  linCombGrid_->SetCellSize(15);
  linCombGrid_->move(ztChannels_->x() + ztChannels_->width() + 4, 2);
  linCombGrid_->hide();
  bottomPanel_->setFixedHeight(ztChannels_->height() + 4);
  bottomPanel_->hide();
  ztChannels_->OnChannelEnabled = [this](TZT_Channels&, int32_t n, bool on) {
    Guarded(LogPrefix() + ".ZTChannelsEnabled", [&] { SetChannelEnabled(n, on); });
  };
  // The combinations' own numbers 1 and 2 become channels 25 and 26, the numbering that
  // SetChannelEnabled and rowOfChannel_ use.
  linCombGrid_->OnChannelEnabled = [this](TZT_Channels&, int32_t n, bool on) {
    Guarded(LogPrefix() + ".LinCombsEnabled", [&] { SetChannelEnabled(24 + n, on); });
  };
  grid_->MouseMoveCell = [this](int c, int r) { ShowRowHint(c, r); };
  grid_->FixedCellClick = [this](int c, int r) { FixedCellClick(c, r); };
  grid_->DrawCell = [this](QPainter& p, int c, int r, const QRect& rc) { DrawCell(p, c, r, rc); };
  // The layout sizes the grid after the window (a window shown with its
  // stored size is not resized again): the fitting follows the grid itself.
  grid_->Resized = [this] { Guarded(LogPrefix() + ".GridResize", [&] { FormResize(); }); };
  layout->addWidget(colorPanel_);
  layout->addWidget(grid_, 1);
  layout->addWidget(bottomPanel_);
  InitChannelData(channels_, cdkReal);
  InitChannelData(linCombs_, cdkLinComb);
  channels_.Count = kChannelDataChannels;
  for (int32_t i = 1; i <= kChannelDataChannels; ++i) SetChannelDataEnabled(channels_, i, true);
  linCombs_.Count = 2;
  for (int32_t i = 1; i <= 2; ++i) {
    SetChannelDataEnabled(linCombs_, i, true);
    QMX_STRING_RESTRICT_OFF
    SetChannelDataId(linCombs_, i, "L" + std::to_string(i));
    QMX_STRING_RESTRICT_ON
  }
  // 0 stands for a count not known yet, so the selector offers all channels.
  SyncChannelGrids(0);
}

TTableChild::~TTableChild() = default;

// Base 2 only has its change flag cleared. For base 1 the order matters: TakeSession may refuse
// the session, and the channel looks must be in place before the rows are recoloured and rebuilt.
void TTableChild::UpdateSession(int32_t base) {
  if (base == 2) {
    ClearBaseChanged(2);
    return;
  }
  const bool replaced = Base(1).SessionReplaced;
  if (replaced) ClearBaseChanged(1);
  TSessionItem* shown = TakeSession(GetMainSession(), replaced);
  // The view has refused the session or there is none, so colours, rows and caption stay
  // untouched.
  if (shown == nullptr) return;
  if (shown->OpenString == "none") {
    Debug(".UpdateSession: no connection");
    grid_->ClearCells(1, 1);
    grid_->SetCell(1, 1, NoConnectionText());
  }
  Debug(fmt::format(".UpdateSession: Color={:08X}, Friendly={}", static_cast<uint32_t>(shown->Color), shown->FriendlyName));
  UpdateColorPanel(shown->Color);
  TakeSessionLooks(*shown);
  TMDIChild::UpdateSession(1);
  RefreshRowColors();
  if (const int32_t n = SessionChannelCount(); n > 0) {
    // Forces a rebuild: with an unchanged number of rows BuildRows would otherwise keep the old
    // labels.
    rowsInitialised_ = false;
    SetChannelCount(n);
  }
  grid_->viewport()->update();
}

void TTableChild::TakeSessionLooks(const TSessionItem& shown) {
  TakeChannelLooks(VirtualChannels() ? shown.VirtualChannels : shown.Channels);
}

void TTableChild::UpdateCaption() {
  if (TSessionItem* s = GetMainSession()) friendlyName_ = s->FriendlyName;
  TMDIChild::UpdateCaption();
}

// Channel 26, for example, switches combination 2. The rows must be marked stale even if their
// number stays the same: one channel switched off and another on between two refreshes would
// otherwise keep the old labels.
void TTableChild::SetChannelEnabled(int32_t channel, bool value) {
  if (channel >= 1 && channel <= kChannelDataChannels)
    SetChannelDataEnabled(channels_, channel, value);
  else if (channel == 25 || channel == 26)
    SetChannelDataEnabled(linCombs_, channel - 24, value);
  SyncChannelGrids(channelCount_);
  // The rows are built again on the next refresh.
  rowsInitialised_ = false;
}

// Brings the two selector widgets in line with the view's records. A count outside 1 to
// kChannelDataChannels means all channels. The widget's own selection is copied into the wanted
// record first, so it is neither overwritten nor taken for a difference, and an unchanged record
// causes no update.
void TTableChild::SyncChannelGrids(int32_t n) {
  TZT_ChannelData want = channels_;
  want.Count = n > 0 && n <= kChannelDataChannels ? n : kChannelDataChannels;
  want.Selected = ztChannels_->ChannelData().Selected;
  if (!(ztChannels_->ChannelData() == want)) {
    // The count first: it recounts the cells shown, taking the record does not.
    ztChannels_->SetMaxChannels(want.Count);
    ztChannels_->SetChannelData(want);
  }
  want = linCombs_;
  want.Count = 2;
  want.Selected = linCombGrid_->ChannelData().Selected;
  if (!(linCombGrid_->ChannelData() == want)) linCombGrid_->SetChannelData(want);
}

// Takes colour, id and name but not the enabled flags, so channels switched off in this view stay
// off when the session changes.
void TTableChild::TakeChannelLooks(const TZT_ChannelData& from) {
  for (int32_t i = 1; i <= kChannelDataChannels; ++i) {
    SetChannelDataColor(channels_, i, GetChannelDataColor(from, i));
    SetChannelDataId(channels_, i, GetChannelDataId(from, i));
    SetChannelDataName(channels_, i, GetChannelDataName(from, i));
  }
  SyncChannelGrids(channelCount_);
}

void TTableChild::UpdateColorPanel(int32_t color) {
  QPalette pal = colorPanel_->palette();
  pal.setColor(QPalette::Window, ToQColor(color));
  colorPanel_->setPalette(pal);
}

// e may be null; the text then ends after the place of the failure.
void TTableChild::Failure(const std::string& where, const std::exception* e) {
  const std::string text = LogPrefix() + where + (e != nullptr ? std::string(" ") + e->what() : std::string());
  DebugLogError(11, text);
  if (FailureHook) FailureHook(text);
}

void TTableChild::Debug(const std::string& text) const { Log(text, 11); }

void TTableChild::CloseForSession(int32_t category, const std::string& why) {
  DebugLogError(category, why);
  close();
}

void TTableChild::FixedCellClick(int32_t col, int32_t row) {
  if (col == 0 && row == 0) {
    CornerClick();
  } else if (row == 0) {
    HeaderClick(col);
  } else if (col == 0) {
    // The row is above 0 here, so channels without a row, whose entry is 0, cannot match. Going up
    // to 26 lets the labels of the combinations be clicked too.
    for (int32_t ch = 1; ch <= 26; ++ch)
      if (rowOfChannel_[static_cast<size_t>(ch)] == row) LabelClick(ch);
  }
}

void TTableChild::CornerClick() {
  if (ViewTextAction) ViewTextAction(this);
}

// The separator follows each flag, the last one included: true, false, true with ";" gives
// "1;0;1;".
std::string TTableChild::ColumnFlags(std::span<const bool> shown, std::string_view separator) {
  std::string text;
  for (bool on : shown) {
    text += on ? '1' : '0';
    text += separator;
  }
  return text;
}

// Switches off the kind shown in grid column col; index[k] is the grid column of kind k. At least
// one kind must stay on: with two on, the first call succeeds, and a second call for the remaining
// one beeps and returns false. A column that matches no enabled kind also returns false, without a
// beep.
bool TTableChild::SwitchColumnOff(std::span<bool> enabled, std::span<const int32_t> index, int32_t col) {
  const auto on = std::count(enabled.begin(), enabled.end(), true);
  for (size_t k = 0; k < enabled.size() && k < index.size(); ++k) {
    if (index[k] != col || !enabled[k]) continue;
    if (on < 2) {
      QApplication::beep();
      return false;
    }
    enabled[k] = false;
    return true;
  }
  return false;
}

void TTableChild::ShowRowHint(int32_t col, int32_t row) {
  if (col != 0 || row <= 0) return;
  const QString name = ToQ(RowName(row));
  // Mouse moves within one row end here, so the hint is not shown again for each of them.
  if (name == grid_->toolTip()) return;
  // A changed text replaces the hint shown now.
  grid_->setToolTip(name);
  QToolTip::showText(QCursor::pos(), name, grid_);
}

void TTableChild::resizeEvent(QResizeEvent* event) {
  TMDIChild::resizeEvent(event);
  // The grid's own Resized callback also runs FormResize, so one window resize can reach it twice
  // and it must bear being repeated.
  Guarded(LogPrefix() + ".FormResize", [&] { FormResize(); });
}

void TTableChild::DrawHeaderCell(QPainter& p, const QRect& r, const std::string& text, int32_t fontSize) {
  const QColor bg = ToQColor(grid_->FixedColor());
  p.fillRect(r, bg);
  QFont f = grid_->GridFont();
  // Qt does not accept a point size below 1.
  f.setPointSize(std::max(1, fontSize));
  p.setFont(f);
  p.setPen(ToQColor(GetFontColor(grid_->FixedColor())));
  // A caption wider than its column is elided rather than cut at both ends.
  const QString shown = p.fontMetrics().elidedText(ToQ(text), Qt::ElideRight, std::max(0, r.width() - 2));
  p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, shown);
}

void TTableChild::DrawCell(QPainter& p, int col, int row, const QRect& r) {
  // Nothing is painted while a session change is pending, as texts and colours may not belong
  // together yet.
  if (Base(1).ChangePending) return;
  // Exceptions are caught here because they must not travel through Qt's paint event handling.
  try {
    if (row == 0)
      DrawHeader(p, col, r);
    else if (col == 0)
      DrawLabel(p, row, r);
    else
      DrawValue(p, col, row, r);
  } catch (const std::exception& e) {
    Failure(".DataGridDrawCell ignore Exception", &e);
  }
}

void TTableChild::DrawHeader(QPainter& p, int col, const QRect& r) {
  DrawHeaderCell(p, r, grid_->Cell(col, 0), col == 0 || HeaderAtDataSize() ? grid_->FontSize() : headerFontSize_);
}

void TTableChild::DrawLabel(QPainter& p, int row, const QRect& r) {
  // The clamp keeps the index inside the 27 entries used, 0 for the header and up to 26 rows.
  DrawLabelCell(p, r, rowColor_[static_cast<size_t>(std::clamp(row, 0, 26))], grid_->Cell(0, row), 0.2, 1, 0.65);
}

int32_t TTableChild::ValueBackground(int32_t /*row*/) const { return clWhite; }

void TTableChild::DrawValue(QPainter& p, int col, int row, const QRect& r) {
  p.fillRect(r, ToQColor(ValueBackground(row)));
  p.setPen(Qt::black);
  DrawDataText(p, r, grid_->Cell(col, row), true);
}

// Paints a coloured box, or an ellipse, with a smaller text on a white cell. With height 20,
// factor 0.2 and shift 1 the margin is 4: the box is 16 high, with 1 pixel free above it and 3
// below.
void TTableChild::DrawLabelCell(QPainter& p, const QRect& r, int32_t color, const std::string& text,
                                double marginFactor, int32_t shift, double fontFactor, bool ellipse) {
  p.fillRect(r, Qt::white);
  const int32_t m = RoundEven(marginFactor * r.height());
  QRect box(r.left() + shift, r.top() + shift, std::max(1, r.width() - m), std::max(1, r.height() - m));
  const QColor c = ToQColor(color);
  if (ellipse) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.drawEllipse(box);
    // The text goes into a box inset a second time, to keep it away from the curved edge.
    box = QRect(box.left() + shift, box.top() + shift, std::max(1, box.width() - m), std::max(1, box.height() - m));
  } else {
    p.fillRect(box, c);
  }
  QFont f = grid_->GridFont();
  const int32_t size = grid_->FontSize();
  // Halves round to the even number: size 10 with factor 0.65 gives 6.5 and so 6. If rounding
  // leads back to the data size, one point is taken off to keep the label smaller.
  int32_t s = RoundEven(size * fontFactor);
  if (s == size) --s;
  f.setPointSize(std::max(1, s));
  p.setFont(f);
  p.setPen(ToQColor(GetFontColor(color)));
  DrawGridText(p, box, text, Qt::AlignCenter);
}

void TTableChild::DrawDataText(QPainter& p, const QRect& r, const std::string& text, bool rightAligned) {
  QRect t = r;
  if (rightAligned) {
    t.setRight(t.right() - 3);
    DrawGridText(p, t, text, Qt::AlignRight | Qt::AlignVCenter);
  } else {
    DrawGridText(p, t, text, Qt::AlignCenter);
  }
}

// ---- Rows ------------------------------------------------------------------------------------

int32_t TTableChild::RowOfChannel(int32_t channel) const {
  return channel >= 1 && channel <= 26 ? rowOfChannel_[static_cast<size_t>(channel)] : 0;
}

// Covers real channels only, so the row of a linear combination gives 0 here, while RowName does
// find it.
int32_t TTableChild::ChannelOfRow(int32_t row) const {
  if (row <= 0) return 0;
  for (int32_t ch = 1; ch <= 24; ++ch)
    if (rowOfChannel_[static_cast<size_t>(ch)] == row) return ch;
  return 0;
}

std::string TTableChild::RowName(int32_t row) const {
  if (row <= 0) return {};
  for (int32_t ch = 1; ch <= 26; ++ch)
    if (rowOfChannel_[static_cast<size_t>(ch)] == row)
      return ch <= 24 ? GetChannelDataName(channels_, ch) : GetChannelDataName(linCombs_, ch - 24);
  return {};
}

std::string TTableChild::RowLabel(int32_t channel) const { return GetChannelDataId(channels_, channel); }

// Gives the enabled channels consecutive rows in ascending order and puts the active combinations
// after them. With n = 4, channel 3 off and only comb2 set, channels 1, 2 and 4 get rows 1 to 3,
// combination 2 gets row 4, and firstLinCombRow_ is 4. Returns true only if the rows were built
// anew.
bool TTableChild::BuildRows(int32_t n, bool comb1, bool comb2) {
  if (n < 1 || n > 24) return false;
  // The records sync the grids where they change; a tick only brings a new count.
  if (ztChannels_->ChannelData().Count != n) SyncChannelGrids(n);
  int32_t v = 0;
  for (int32_t ch = 1; ch <= n; ++ch) v += GetChannelDataEnabled(channels_, ch) ? 1 : 0;
  const std::array<bool, 2> comb{comb1, comb2};
  const int32_t rows = v + (comb1 ? 1 : 0) + (comb2 ? 1 : 0);
  firstLinCombRow_ = rows > v ? v + 1 : 0;
  // Only the number of rows is compared, so whoever changes which channels are shown must clear
  // rowsInitialised_.
  if (rows == grid_->RowCount() - 1 && rowsInitialised_) return false;
  grid_->SetRowCount(rows + 1);
  sizeChanged_ = true;
  int32_t r = 0;
  // Runs to 24 and not to n, so that channels the session no longer has lose their old row.
  for (int32_t ch = 1; ch <= 24; ++ch) {
    auto& slot = rowOfChannel_[static_cast<size_t>(ch)];
    slot = 0;
    if (ch > n || !GetChannelDataEnabled(channels_, ch)) continue;
    slot = ++r;
    grid_->SetCell(0, r, RowLabel(ch));
    rowColor_[static_cast<size_t>(r)] = GetChannelDataColor(channels_, ch);
    // Called when the row's number, label and colour are set, so an override can fill further
    // cells of it.
    RowBuilt(ch, r);
  }
  for (int32_t i = 1; i <= 2; ++i) {
    auto& slot = rowOfChannel_[static_cast<size_t>(24 + i)];
    slot = 0;
    if (!comb[static_cast<size_t>(i - 1)]) continue;
    slot = ++r;
    QMX_STRING_RESTRICT_OFF
    grid_->SetCell(0, r, "L" + std::to_string(i));
    QMX_STRING_RESTRICT_ON
    rowColor_[static_cast<size_t>(r)] = GetChannelDataColor(linCombs_, i);
  }
  rowsInitialised_ = true;
  return true;
}

// Fills the colours as if each channel sat in the row of its own number; BuildRows later replaces
// them with the colours of the real rows.
void TTableChild::InitRowColors() {
  rowColor_[0] = grid_->FixedColor();
  for (int32_t i = 1; i <= 24; ++i) rowColor_[static_cast<size_t>(i)] = GetChannelDataColor(channels_, i);
  for (int32_t i = 1; i <= 2; ++i) rowColor_[static_cast<size_t>(24 + i)] = GetChannelDataColor(linCombs_, i);
}

// Recolours by the existing channel-to-row mapping without touching rows or labels, for when only
// the looks have changed.
void TTableChild::RefreshRowColors() {
  for (int32_t ch = 1; ch <= 26; ++ch) {
    const int32_t r = rowOfChannel_[static_cast<size_t>(ch)];
    if (r > 0)
      rowColor_[static_cast<size_t>(r)] =
          ch <= 24 ? GetChannelDataColor(channels_, ch) : GetChannelDataColor(linCombs_, ch - 24);
  }
}

// ---- Font fitting ---------------------------------------------------------------------------

namespace {
// Blank pixels around a value in its cell (the right-aligned text keeps 3).
constexpr int32_t kCellPadding = 6;
}  // namespace

// The three spans run in parallel and the shortest one sets the limit. Index 0 marks a kind
// without a grid column. A width of 5 gives six zeros, and a negative width counts as 0, so the
// template has at least one digit.
std::vector<TTableChild::TFitColumn> TTableChild::KindFitColumns(std::span<const bool> enabled,
                                                                   std::span<const int32_t> index,
                                                                   std::span<const int32_t> width) const {
  std::vector<TFitColumn> cols;
  for (size_t k = 0; k < enabled.size() && k < index.size() && k < width.size(); ++k) {
    if (!enabled[k] || index[k] == 0) continue;
    cols.push_back({index[k], std::string(static_cast<size_t>(std::max(0, width[k]) + 1), '0'), grid_->Cell(index[k], 0)});
  }
  return cols;
}

// Adds up the same column widths as DoSizeChanged, at kMinFontSize and without the titles. The two
// must change together, or this minimum no longer matches the real fit.
int32_t TTableChild::WidthAtSmallestFont() const {
  const int32_t line = grid_->GridLineWidth();
  int32_t w = std::max(18, RoundEven(1.6 * kMinFontSize)) + line;
  for (const TFitColumn& c : FitColumns()) {
    int32_t cw = c.Widest.empty() ? 0 : grid_->TextWidth(c.Widest, kMinFontSize);
    for (int32_t r = 1; r < grid_->RowCount(); ++r)
      if (!grid_->Cell(c.Col, r).empty()) cw = std::max(cw, grid_->TextWidth(grid_->Cell(c.Col, r), kMinFontSize));
    w += cw + kCellPadding + line;
  }
  return w + 2 * grid_->frameWidth();
}

QSize TTableChild::UsableSize() const {
  constexpr int32_t kRows = 4;
  const int32_t line = grid_->GridLineWidth();
  const int32_t rows = RowHeightAt(kMinHeaderFontSize) + line + kRows * (RowHeightAt(kMinFontSize) + line);
  // The height the window needs outside the grid's viewport, such as the colour panel and an open
  // channel selector.
  const int32_t around = std::max(0, height() - grid_->maximumViewportSize().height());
  return QSize(width(), around + rows).expandedTo(minimumSize());
}

// Finds the largest font at which all rows and columns fit, then sets fonts, row heights and
// column widths. Candidate sizes are only measured; the grid itself changes after the search is
// done.
void TTableChild::DoSizeChanged() {
  if (!sizeChanged_) return;
  try {
    const std::vector<TFitColumn> cols = FitColumns();
    // Without scroll bars: when everything fits, none is shown.
    const QSize area = grid_->maximumViewportSize();
    const int32_t line = grid_->GridLineWidth();
    const int32_t rows = std::max(0, grid_->RowCount() - 1);
    // A data font of 20 gives a header font of 14, but never less than kMinFontSize.
    auto header = [&](int32_t s) { return HeaderAtDataSize() ? s : std::max(kMinFontSize, RoundEven(0.7 * s)); };
    auto rowHeight = [](int32_t s) { return RowHeightAt(s); };
    auto firstWidth = [](int32_t s) { return std::max(18, RoundEven(1.6 * s)); };
    auto valueWidth = [&](const TFitColumn& c, int32_t s) {
      int32_t w = c.Widest.empty() ? 0 : grid_->TextWidth(c.Widest, s);
      // Real texts are measured besides the template, because letters or signs can be wider than
      // the zeros.
      for (int32_t r = 1; r <= rows; ++r) {
        const std::string& t = grid_->Cell(c.Col, r);
        if (!t.empty()) w = std::max(w, grid_->TextWidth(t, s));
      }
      return w + kCellPadding;
    };
    // The title's width at header font size h.
    auto titleWidthAt = [&](const TFitColumn& c, int32_t h) {
      return c.Title.empty() ? 0 : grid_->TextWidth(c.Title, h) + kCellPadding;
    };
    // A column at data size s, its title at header size hs (0: the title does not count).
    auto columnWidth = [&](const TFitColumn& c, int32_t s, int32_t hs) {
      return std::max(valueWidth(c, s), hs > 0 ? titleWidthAt(c, hs) : 0);
    };
    auto width = [&](int32_t s, int32_t hs) {
      int32_t w = firstWidth(s) + line;
      for (const TFitColumn& c : cols) w += columnWidth(c, s, hs) + line;
      return w;
    };
    auto height = [&](int32_t s) { return rowHeight(header(s)) + line + rows * (rowHeight(s) + line); };
    // Titles too long even at the smallest font give way to the values.
    const bool titles = width(kMinFontSize, header(kMinFontSize)) <= area.width();
    auto fits = [&](int32_t s) {
      return width(s, titles ? header(s) : 0) <= area.width() && height(s) <= area.height();
    };
    // The largest fitting size (the widths grow with the size).
    int32_t lo = kMinFontSize, hi = std::clamp(FontCap(), kMinFontSize, kMaxFontSize);
    // If not even the smallest font fits, it is used all the same and the search is skipped.
    if (!fits(lo)) {
      hi = lo;
    } else {
      while (lo < hi) {
        // Rounds up so the search ends: with lo = 8 and hi = 9, rounding down would try 8 again
        // and again.
        const int32_t mid = (lo + hi + 1) / 2;
        if (fits(mid))
          lo = mid;
        else
          hi = mid - 1;
      }
    }
    const int32_t s = lo;
    // Titles that do not fit at 70 % get a smaller header font of their own.
    int32_t h = header(s);
    if (!HeaderAtDataSize())
      while (h > kMinFontSize && width(s, h) > area.width()) --h;
    // Titles that still do not fit no longer widen their columns; DrawHeaderCell shortens them
    // instead.
    const bool showTitles = width(s, h) <= area.width();
    grid_->SetFontSize(s);
    headerFontSize_ = h;
    grid_->SetAllRowHeights(rowHeight(s));
    grid_->SetRowHeight(0, rowHeight(headerFontSize_));
    grid_->SetColWidth(0, firstWidth(s));
    int32_t total = firstWidth(s) + line;
    for (const TFitColumn& c : cols) {
      const int32_t w = columnWidth(c, s, showTitles ? h : 0);
      grid_->SetColWidth(c.Col, w);
      total += w + line;
    }
    // The room left is shared by the data columns.
    if (!cols.empty()) {
      // With 300 pixels of room, 270 used and two columns, each gets 15 more. A remainder of the
      // division stays free, and a negative result changes nothing.
      const int32_t extra = (area.width() - total) / static_cast<int32_t>(cols.size());
      if (extra > 0)
        for (const TFitColumn& c : cols) grid_->SetColWidth(c.Col, grid_->ColWidth(c.Col) + extra);
    }
    Debug(fmt::format(".DoSizeChanged FontSize={} CaptionFontSize={}", s, headerFontSize_));
    // Cleared only after everything was set, so an exception on the way leaves the flag on and the
    // next call tries again.
    sizeChanged_ = false;
  } catch (const std::exception& e) {
    Failure(".DoSizeChanged failed", &e);
  }
}

}  // namespace qmx
