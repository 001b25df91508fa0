/*
 * Shows the Allan deviations of a counter session as a table with one row per enabled channel and
 * one column per shown tau. The session step binds the store the values come from; while none is
 * bound, the display tick does nothing. Each tick settles the rows and headers first and writes
 * the cell texts afterwards, because the texts are placed through the tau-to-column map that the
 * header rebuild renews. Changes of interval or a click on a title only set a flag, which the next
 * working tick turns into new headers. Painting reads the stored texts and the last tau reached.
 */
#include "views/text_allan_child.h"

#include <fmt/format.h>

#include <QPainter>

#include "base/debug_conf.h"
#include "base/qmx_settings.h"
#include "base/settings_store.h"
#include "base/utils.h"
#include "sessions/qmb_data.h"
#include "sessions/session_item.h"
#include "widgets/colors.h"
#include "widgets/text.h"
#include "widgets/text_grid.h"

namespace qmx {

// The product is formed in 64 bits so that a large factor cannot overflow. Below 1000 ms the
// caption stays in milliseconds: interval 100 gives "200 ms" for factor 2 and "2 s" for factor 20.
std::string AllanTauCaption(int64_t factor, int32_t intervalMs) {
  const int64_t ms = factor * static_cast<int64_t>(intervalMs);
  if (ms < 1000) return fmt::format("{} ms", ms);
  return fmt::format("{} s", ms / 1000);
}

// Zero gives the bare "0", which DrawValue tests for to choose the alignment. Other values keep
// one form, so 0.0123 becomes "1.230E-02", the 9 characters SetColumnCount assumes as the initial
// width.
std::string AllanValueText(double x, char decimalSeparator) {
  if (x == 0.0) return "0";
  std::string t = fmt::format("{:.3E}", x);  // 4 significant digits, exponent of 2 or more digits
  for (char& c : t)
    if (c == '.') c = decimalSeparator;
  return t;
}

TTextAllanChild::TTextAllanChild(int32_t index, TChildNotifyCallback callback) : TTableChild(index, std::move(callback)) {
  if (logPrefix_.empty()) logPrefix_ = fmt::format("TTextAllanChild[{}]", index);
  for (int32_t i = 1; i <= kTaus; ++i) {
    columns_[static_cast<size_t>(i - 1)] = i % 3 == 1;
    tauColumn_[static_cast<size_t>(i - 1)] = i;
  }
  kindText_ = "Text: Allan Deviation";
  setWindowTitle(QStringLiteral("TextAllanChild"));
  setGeometry(627, 85, 490, 220);
  grid_->SetFontSize(8);
  grid_->SetDefaultRowHeight(18);
  grid_->SetAllRowHeights(18);
}

TTextAllanChild::~TTextAllanChild() = default;

void TTextAllanChild::OnFormCreate() {
  // Numbers follow the window number format of the application settings.
  if (Settings) DecimalSeparator = Settings->FormatWin.DecimalSeparator;
  InitRowColors();
  TTableChild::OnFormCreate();
  TSessionItem* s = GetMainSession();
  if (s != nullptr) {
    // For a session that is not a counter session the store stays null, and UpdateDisplay then
    // returns at once.
    allan_ = ViewSessionSeam().IsCounterSession(*s) ? ViewSessionSeam().QmbStore(*s) : nullptr;
    Debug(".CreateChild " + s->FriendlyName);
    grid_->SetCell(0, 0, "+");
    grid_->SetCell(0, 1, "1");
    grid_->SetCell(1, 1, s->OpenString == "none" ? "no connection" : "no data");
  }
  grid_->SetColWidth(0, std::max(18, grid_->DefaultRowHeight()));
  // The columns must stand before the width at the smallest font is asked for, since that width
  // depends on the columns shown.
  SetColumnCount();
  // Wide enough for the default columns at the smallest font (a restored
  // view takes its stored size afterwards).
  resize(std::max(width(), WidthAtSmallestFont() + 8), height());
  DoSizeChanged();
}

TTextColumnEnabled TTextAllanChild::GetDefaultColumns() {
  TTextColumnEnabled c(kTaus);
  for (int32_t i = 1; i <= kTaus; ++i) c[static_cast<size_t>(i - 1)] = i % 3 == 1;
  return c;
}

TTextColumnEnabled TTextAllanChild::GetColumns() const { return TTextColumnEnabled(columns_.begin(), columns_.end()); }

void TTextAllanChild::SetColumns(const TTextColumnEnabled& columns) {
  // A list shorter than the taus switches the remaining ones off; surplus entries are ignored.
  for (size_t i = 0; i < static_cast<size_t>(kTaus); ++i) columns_[i] = i < columns.size() && columns[i];
  SetColumnCount();
  UpdateCaption();
  DoSizeChanged();
}

void TTextAllanChild::SetIntervalMs(int32_t ms) {
  intervalMs_ = ms;
  // The captions depend on the interval but are not rebuilt here; UpdateDisplay does that on its
  // next pass with a bound store.
  headersChanged_ = true;
}

// Takes the tau counted from 1 and gives its grid column; 0 means the tau is hidden or out of
// range.
int32_t TTextAllanChild::TauColumn(int32_t i) const {
  return i >= 1 && i <= kTaus ? tauColumn_[static_cast<size_t>(i - 1)] : 0;
}

int32_t TTextAllanChild::GetCellColor(int32_t /*channel*/) const { return clWhite; }

std::string TTextAllanChild::GetTauCaption(int32_t i) const {
  if (i < 1 || i > kTaus) return {};
  return AllanTauCaption(AllanTauFactors[static_cast<size_t>(i - 1)], intervalMs_);
}

// Packs the shown taus into consecutive columns after the label column. With taus 1, 4 and 7 on,
// they get columns 1, 2 and 3, and tau 2 gets 0. Widths learned from longer texts are forgotten,
// so the fit has to run again afterwards.
void TTextAllanChild::SetColumnCount() {
  int32_t n = 0;
  for (bool c : columns_) n += c ? 1 : 0;
  grid_->SetColCount(1 + n);
  textLength_.fill(9);
  grid_->SetCell(0, 0, "+");
  int32_t c = 0;
  for (int32_t i = 1; i <= kTaus; ++i) {
    if (columns_[static_cast<size_t>(i - 1)]) {
      ++c;
      grid_->SetCell(c, 0, GetTauCaption(i));
      grid_->SetColWidth(c, grid_->TextWidth(GetTauCaption(i)) + 3);
      tauColumn_[static_cast<size_t>(i - 1)] = c;
    } else {
      tauColumn_[static_cast<size_t>(i - 1)] = 0;
    }
  }
  Debug(fmt::format(".SetColumnCount {}", grid_->ColCount()));
  headersChanged_ = false;
  sizeChanged_ = true;
}

void TTextAllanChild::SetChannelCount(int32_t n) {
  if (BuildRows(n)) Debug(fmt::format(".SetChannelCount RowCount {}", grid_->RowCount()));
}

void TTextAllanChild::UpdateDisplay() {
  if (Base(1).ChangePending || allan_ == nullptr) return;
  int32_t n = 0;
  try {
    // The window separator may have changed since the last tick.
    if (Settings) DecimalSeparator = Settings->FormatWin.DecimalSeparator;
    TSessionItem* s = GetMainSession();
    n = VirtualChannels() && s != nullptr ? s->GetVirtualChannelCount() : allan_->GetChannelCount();
    channelCount_ = n;
    const int32_t last = allan_->GetAllanLastTau();
    // The grey of unreached taus is worked out while painting and is not part of the cell texts,
    // so a new last tau needs a repaint of its own.
    if (last != lastTau_) {
      lastTau_ = last;
      grid_->viewport()->update();
    }
    SetChannelCount(n);
    // This must precede the value loop: after a title click the flags have already changed while
    // the column map is still the old one.
    if (headersChanged_) {
      SetColumnCount();
      DoSizeChanged();
    }
  } catch (const std::exception& e) {
    Failure(".UpdateDisplay RowCount/ColumnsCount failed", &e);
  }
  int32_t r = 0;
  for (int32_t ch = 1; ch <= n; ++ch) {
    if (!GetChannelDataEnabled(channels_, ch)) continue;
    // Rows count enabled channels only: with channels 1 and 3 on, channel 3 goes to row 2.
    ++r;
    std::vector<double> values;
    try {
      // If this throws, the list stays empty and the row is blanked below, while the other
      // channels are still filled.
      values = allan_->GetAllanValues(ch);
    } catch (const std::exception& e) {
      Failure(fmt::format(".UpdateDisplay row/Channel {} failed", ch), &e);
    }
    // A channel without Allan values yet shows blank cells, not the numbers of another channel.
    for (int32_t t = 1; t <= kTaus; ++t) {
      if (!columns_[static_cast<size_t>(t - 1)]) continue;
      // Taus the engine has not reached yet are blanked, never left with old numbers.
      const std::string text = static_cast<size_t>(t - 1) < values.size() && t <= GetTauCount(lastTau_)
                                   ? AllanValueText(values[static_cast<size_t>(t - 1)], DecimalSeparator)
                                   : std::string();
      grid_->SetCell(tauColumn_[static_cast<size_t>(t - 1)], r, text);
      // The recorded length only grows between header rebuilds, so a column does not shrink and
      // widen with each new value.
      if (static_cast<int32_t>(text.size()) > textLength_[static_cast<size_t>(t - 1)]) {
        textLength_[static_cast<size_t>(t - 1)] = static_cast<int32_t>(text.size());
        sizeChanged_ = true;
      }
    }
  }
  DoSizeChanged();
}

std::vector<TTableChild::TFitColumn> TTextAllanChild::FitColumns() const {
  return KindFitColumns(columns_, tauColumn_, textLength_);
}

// The box leaves a margin that follows the row height: at 18 pixels d is 2 and m is 1, so the box
// starts 2 pixels in and is 14 high. The lower bounds of 1 keep box and font valid in tiny rows.
void TTextAllanChild::DrawLabel(QPainter& p, int row, const QRect& r) {
  const std::string& text = grid_->Cell(0, row);
  const int32_t d = RoundEven(0.1 * r.height());
  const int32_t m = RoundEven(d * 0.5);
  p.fillRect(r, Qt::white);
  const int32_t color = rowColor_[static_cast<size_t>(std::clamp(row, 0, 26))];
  const QRect box(r.left() + m + 1, r.top() + m + 1, std::max(1, r.width() - m - 1 - d), std::max(1, r.height() - m - 1 - d));
  p.fillRect(box, ToQColor(color));
  QFont f = grid_->GridFont();
  int32_t s = RoundEven(grid_->FontSize() * 0.65);
  if (s == grid_->FontSize()) --s;
  f.setPointSize(std::max(1, s));
  p.setFont(f);
  p.setPen(ToQColor(GetFontColor(color)));
  p.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, ToQ(text));
}

void TTextAllanChild::DrawValue(QPainter& p, int col, int row, const QRect& r) {
  const std::string& text = grid_->Cell(col, row);
  int32_t tau = 0;
  // Maps the grid column back to its tau. Hidden taus are skipped, as their map entry may be out
  // of date until the headers are rebuilt.
  for (int32_t i = 1; i <= kTaus; ++i)
    if (tauColumn_[static_cast<size_t>(i - 1)] == col && columns_[static_cast<size_t>(i - 1)]) tau = i;
  const int32_t bg = tau > GetTauCount(lastTau_) ? 0x808080 : GetCellColor(0);
  p.fillRect(r, ToQColor(bg));
  p.setPen(ToQColor(GetFontColor(bg)));
  DrawDataText(p, r, text, text != "0");
}

void TTextAllanChild::HeaderClick(int32_t col) {
  // The last shown tau is refused, so the table keeps at least one value column. The grid itself
  // changes on the next tick.
  if (!SwitchColumnOff(columns_, tauColumn_, col)) return;
  headersChanged_ = true;
  UpdateCaption();
}

TSessionItem* TTextAllanChild::TakeSession(TSessionItem* s, bool replaced) {
  TViewSessionSeam& seam = ViewSessionSeam();
  // A replaced session must rebind or drop the store, because the old pointer belongs to the
  // former session. It is cleared before the view closes.
  if (replaced) {
    if (s == nullptr || !seam.IsCounterSession(*s)) {
      allan_ = nullptr;
      CloseForSession(3, LogPrefix() + ".UpdateSession: not a ZTSession -> close text window");
      return nullptr;
    }
    allan_ = seam.QmbStore(*s);
  }
  if (s == nullptr || !seam.IsCounterSession(*s)) return nullptr;
  if (seam.HmvOnly(*s)) {
    allan_ = nullptr;
    CloseForSession(3, LogPrefix() + ".UpdateSession: HMV only -> close QMB window");
    return nullptr;
  }
  // Binds late when the session was not replaced but no store is held yet.
  if (allan_ == nullptr) allan_ = seam.QmbStore(*s);
  return s;
}

int32_t TTextAllanChild::SessionChannelCount() const { return allan_ != nullptr ? allan_->GetChannelCount() : 0; }

void TTextAllanChild::UpdateCaption() {
  TTableChild::UpdateCaption();
  Log(".UpdateCaption=" + FromQ(windowTitle()), 1);
}

void TTextAllanChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  TTableChild::ReadSettings(settings, prefix);
  std::string text = settings.GetString(prefix + "Columns", "1001001001001001001");
  // A missing or empty list, or one without any shown tau, takes the default columns.
  if (text.find('1') == std::string::npos) text = "1001001001001001001";
  // Position i stands for tau i + 1 and only '1' shows it: "01" shows just the second tau, and
  // missing positions are off.
  for (size_t i = 0; i < static_cast<size_t>(kTaus); ++i) columns_[i] = i < text.size() && text[i] == '1';
  SetColumnCount();
  DoSizeChanged();
}

void TTextAllanChild::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  TTableChild::SaveSettings(settings, prefix);
  settings.SetString(prefix + "Columns", ColumnFlags(columns_));
}

void TTextAllanChild::FormClose(bool& hideOnly) {
  // Dropped before the base closes the view, so that a later tick finds no store and returns.
  allan_ = nullptr;
  TTableChild::FormClose(hideOnly);
}

}  // namespace qmx
