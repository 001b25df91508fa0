/*
 * Turns the counter store's values into grid text and paints the grid. UpdateDisplay drives a
 * refresh: it sets the rows, rebuilds the columns if columnsChanged_ is set, lets FillCells write
 * the texts and track their widths, then refits. Kinds count from 1 here but from 0 in the store,
 * hence the many k - 1. columnIndex_ maps a kind to its grid column, with 0 for a kind that is
 * off. Clicks and caption changes often just set columnsChanged_, so the next refresh does the
 * rebuilding.
 */
#include "views/text_child.h"

#include <fmt/format.h>

#include <QPainter>

#include "base/qmx_settings.h"
#include "base/settings_store.h"
#include "base/string_restrict_warning.h"
#include "base/utils.h"
#include "sessions/qmb_data.h"
#include "sessions/session_item.h"
#include "sessions/store_format.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"
#include "widgets/text_grid.h"

namespace qmx {

TTextChild::TTextChild(int32_t index, TChildNotifyCallback callback) : TTableChild(index, std::move(callback)) {
  // All kinds start switched on, in order from grid column 1, because column 0 holds the row
  // labels.
  columnEnabled_.fill(true);
  for (int32_t k = 0; k < kKinds; ++k) columnIndex_[static_cast<size_t>(k)] = k + 1;
  setWindowTitle(QStringLiteral("QMB data"));
  setGeometry(627, 85, 490, 220);
  setMinimumSize(220, 81);
  grid_->SetFontSize(10);
  grid_->SetDefaultRowHeight(16);
}

TTextChild::~TTextChild() = default;

void TTextChild::OnFormCreate() {
  Debug(".FormCreate");
  InitRowColors();
  TTableChild::OnFormCreate();
  TSessionItem* s = GetMainSession();
  // A placeholder row stands in until the first refresh, so the window isn't blank while a session
  // has no values yet.
  if (s != nullptr) {
    Debug(".CreateChild " + s->FriendlyName);
    grid_->SetCell(0, 0, "+");
    grid_->SetCell(0, 1, "1");
    grid_->SetCell(1, 1, s->OpenString == "none" ? " no connection" : " no data");
  }
  grid_->SetColWidth(0, std::max(18, grid_->DefaultRowHeight()));
}

// Only kind 3 is on by default.
TTextColumnEnabled TTextChild::GetDefaultColumns() { return {false, false, true, false, false, false}; }

TTextColumnEnabled TTextChild::GetColumns() const { return TTextColumnEnabled(columnEnabled_.begin(), columnEnabled_.end()); }

void TTextChild::SetColumns(const TTextColumnEnabled& columns) {
  // A list shorter than kKinds leaves the remaining kinds off, and surplus entries are ignored.
  for (size_t k = 0; k < static_cast<size_t>(kKinds); ++k) columnEnabled_[k] = k < columns.size() && columns[k];
  SetColumnCount();
  UpdateCaption();
  sizeChanged_ = true;
  DoSizeChanged();
}

// Rebuilds the rows at once with the channel count of the last refresh. LabelClick calls the base
// method directly to avoid just that.
void TTextChild::SetChannelEnabled(int32_t channel, bool value) {
  TTableChild::SetChannelEnabled(channel, value);
  SetChannelCount(channelCount_);
}

int32_t TTextChild::ColumnOfKind(int32_t k) const {
  // The result 0 means both "out of range" and "switched off"; it can't be mistaken for a value
  // column, as those start at 1.
  return k >= 1 && k <= kKinds ? columnIndex_[static_cast<size_t>(k - 1)] : 0;
}

int32_t TTextChild::GetCellColor(int32_t /*channel*/) const { return clWhite; }

bool TTextChild::IsLinCombShown(int32_t i) const {
  // The null test must stay first, because the last condition asks the store whether the
  // combination is active.
  return qmb_ != nullptr && !GetLinCombsHidden(1) && GetChannelDataEnabled(linCombs_, i) && qmb_->IsLinCombActive(i);
}

std::string TTextChild::KindCaption(int32_t k) const {
  if (qmb_ == nullptr) return {};
  return VirtualChannels() ? qmb_->GetVirtualColumnCaption(k - 1) : qmb_->GetColumnCaption(k - 1);
}

// ---- Layout -----------------------------------------------------------------------------------

void TTextChild::SetColumnCount() {
  // Renumbers the shown kinds without gaps and resets the width records, which otherwise only
  // grow. With kinds 3 and 6 on, n is 2, the grid gets 3 columns, kind 3 maps to column 1, kind 6
  // to column 2 and the others to 0.
  try {
    int32_t n = 0;
    for (bool e : columnEnabled_) n += e ? 1 : 0;
    columnWidth_.fill(0);
    decimals_.fill(0);
    integerWidth_.fill(0);
    grid_->SetColCount(n + 1);
    sizeChanged_ = true;
    grid_->SetCell(0, 0, "+");
    int32_t j = 0;
    for (int32_t k = 1; k <= kKinds; ++k) {
      // Without a store each kind counts as delivered, so no title is marked. UpdateDisplay
      // compares this record with the store to notice a change of mode.
      delivered_[static_cast<size_t>(k - 1)] = qmb_ == nullptr || qmb_->HasValueKind(k - 1);
      if (columnEnabled_[static_cast<size_t>(k - 1)]) {
        ++j;
        std::string caption = KindCaption(k);
        if (!delivered_[static_cast<size_t>(k - 1)]) caption += " (-)";
        grid_->SetCell(j, 0, caption);
        columnIndex_[static_cast<size_t>(k - 1)] = j;
      } else {
        columnIndex_[static_cast<size_t>(k - 1)] = 0;
      }
    }
    // Cleared as the last step, so that after an exception a pending rebuild stays pending for the
    // next refresh.
    columnsChanged_ = false;
  } catch (const std::exception& e) {
    Failure(".SetColumnCount ignore Exception", &e);
  }
}

void TTextChild::SetChannelCount(int32_t n) { BuildRows(n, IsLinCombShown(1), IsLinCombShown(2)); }

void TTextChild::SetVirtualChannels(bool value) {
  TTableChild::SetVirtualChannels(value);
  TSessionItem* s = GetMainSession();
  // Real and virtual channels have their own names and colours, so the looks are taken over again
  // on each switch.
  if (s != nullptr) TakeChannelLooks(value ? s->VirtualChannels : s->Channels);
  int32_t r = 0;
  // Relabels the existing rows only. r counts enabled channels, so with channels 1 and 3 enabled,
  // channel 3 lands in row 2; the loop ends when the grid has no further row.
  for (int32_t ch = 1; ch <= 24; ++ch) {
    if (!GetChannelDataEnabled(channels_, ch)) continue;
    if (++r >= grid_->RowCount()) break;
    grid_->SetCell(0, r, GetChannelDataId(channels_, ch));
    rowColor_[static_cast<size_t>(r)] = GetChannelDataColor(channels_, ch);
  }
  // Virtual channels have other column captions, which the next refresh writes.
  columnsChanged_ = true;
}

// ---- Refresh ----------------------------------------------------------------------------------

void TTextChild::UpdateDisplay() {
  // Nothing is drawn while a change of the first session is still pending, since qmb_ may then
  // belong to the previous one.
  if (Base(1).ChangePending || qmb_ == nullptr) return;
  int32_t n = 0;
  try {
    n = VirtualChannels() ? qmb_->GetVirtualChannelCount() : qmb_->GetChannelCount();
    // Kept for SetChannelEnabled and TakeSessionLooks, which rebuild rows between refreshes.
    channelCount_ = n;
    SetChannelCount(n);
    // The titles' " (-)" marks follow the measuring mode.
    for (int32_t k = 1; k <= kKinds; ++k)
      if (qmb_->HasValueKind(k - 1) != delivered_[static_cast<size_t>(k - 1)]) columnsChanged_ = true;
    if (columnsChanged_) {
      SetColumnCount();
      DoSizeChanged();
    }
  } catch (const std::exception& e) {
    Failure(".UpdateDisplay RowCount/ColumnsCount failed", &e);
  }
  // Must follow SetColumnCount, which clears the widths and assigns the columns used here. It also
  // runs after a failure above, with n still 0 if the count couldn't be read.
  FillCells(n);
  const int32_t size = grid_->FontSize();
  DoSizeChanged();
  // The blanks that align the decimals are measured in the grid font.
  if (grid_->FontSize() != size) FillCells(n);
}

void TTextChild::FillCells(int32_t n) {
  // The store writes some texts with the log separator: every cell shows the window's.
  const char separator = Settings ? Settings->FormatWin.DecimalSeparator : '.';
  int32_t r = 0;
  // The two indices after the channels stand for the linear combinations: with n = 4, i = 5 is
  // combination 1 and i = 6 is combination 2.
  for (int32_t i = 1; i <= n + 2; ++i) {
    try {
      const bool comb = i > n;
      if (comb ? !IsLinCombShown(i - n) : !GetChannelDataEnabled(channels_, i)) continue;
      ++r;
      // Checked after counting, so r stays in step with the shown rows even when the grid has
      // fewer.
      if (r >= grid_->RowCount()) continue;
      for (int32_t k = 1; k <= kKinds; ++k) {
        const size_t kk = static_cast<size_t>(k - 1);
        if (!columnEnabled_[kk]) continue;
        // Each cell has its own handler, so one failing value doesn't cost the rest of the row.
        try {
          // Every text gets exactly one leading mark character, which DrawValue reads and removes.
          std::string prefix = " ";
          std::string text;
          if (comb) {
            text = qmb_->GetLinCombText(k - 1, i - n);
          } else if (!VirtualChannels()) {
            text = qmb_->GetValueText(k - 1, i);
            QMX_STRING_RESTRICT_OFF
            if ((k == 3 || k == 4) && qmb_->IsClockAlarm(i)) prefix = "A";
            QMX_STRING_RESTRICT_ON
          } else {
            text = qmb_->GetVirtualValueText(k - 1, i, -1);
          }
          ReplaceSeparatorInPlace(text, separator);
          // The text is split into d characters for the decimals and the rest before them. If d is
          // 3 in a text of 7, in is 4; if the column already has 5 decimals, blanks worth the 2
          // missing ones are appended.
          const int32_t d = DecimalPlaces(text);
          const int32_t in = static_cast<int32_t>(text.size()) - d;
          integerWidth_[kk] = std::max(integerWidth_[kk], in);
          if (d > decimals_[kk]) decimals_[kk] = d;
          if (d < decimals_[kk]) text.append(static_cast<size_t>(PaddingBlanks(*grid_, decimals_[kk] - d)), ' ');
          text = prefix + text;
          // A text of blanks alone becomes dashes of the same length. Mark plus three blanks gives
          // four dashes, of which three are drawn, because DrawValue drops the first.
          if (text.find_first_not_of(' ') == std::string::npos) text.assign(text.size(), '-');
          grid_->SetCell(columnIndex_[kk], r, text);
          // The two maxima may come from different rows, so their sum can exceed the longest
          // single text. Growth requests a new fit, which UpdateDisplay runs after filling.
          if (decimals_[kk] + integerWidth_[kk] > columnWidth_[kk]) {
            columnWidth_[kk] = decimals_[kk] + integerWidth_[kk];
            sizeChanged_ = true;
          }
        } catch (const std::exception& e) {
          Failure(fmt::format(".UpdateDisplay row/Channel {}, column {} failed", i, k), &e);
        }
      }
    } catch (const std::exception& e) {
      Failure(fmt::format(".UpdateDisplay row/Channel {} failed", i), &e);
    }
  }
}

// ---- Fitting ----------------------------------------------------------------------------------

std::vector<TTableChild::TFitColumn> TTextChild::FitColumns() const {
  return KindFitColumns(columnEnabled_, columnIndex_, columnWidth_);
}

// ---- Drawing ----------------------------------------------------------------------------------

bool TTextChild::KindMissingInColumn(int32_t col) const {
  if (qmb_ == nullptr) return false;
  // Kinds that are off have index 0, so asking for column 0 could match one of them; DrawHeader
  // therefore tests col > 0 first.
  for (int32_t k = 1; k <= kKinds; ++k)
    if (columnIndex_[static_cast<size_t>(k - 1)] == col && !qmb_->HasValueKind(k - 1)) return true;
  return false;
}

void TTextChild::DrawHeader(QPainter& p, int col, const QRect& rect) {
  const int32_t bg = col > 0 && KindMissingInColumn(col) ? 0x808080 : grid_->FixedColor();
  p.fillRect(rect, ToQColor(bg));
  QFont f = grid_->GridFont();
  f.setPointSize(col == 0 ? grid_->FontSize() : headerFontSize_);
  p.setFont(f);
  p.setPen(ToQColor(GetFontColor(bg)));
  p.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, ToQ(grid_->Cell(col, 0)));
}

void TTextChild::DrawLabel(QPainter& p, int row, const QRect& rect) {
  // Row 0 is the header, followed by at most 24 channels and 2 combinations, which makes 26 the
  // highest row.
  const size_t rr = static_cast<size_t>(std::clamp(row, 0, 26));
  // A firstLinCombRow_ of 0 means that no combination is shown. Combinations get smaller margins:
  // at a cell height of 16 the rounded argument is 2 for them and 3 for channels.
  if (firstLinCombRow_ > 0 && row >= firstLinCombRow_)
    DrawLabelCell(p, rect, rowColor_[rr], grid_->Cell(0, row), 0.1, RoundEven(RoundEven(0.1 * rect.height()) * 0.5) + 1,
                  0.5, true);
  else
    DrawLabelCell(p, rect, rowColor_[rr], grid_->Cell(0, row), 0.2, RoundEven(RoundEven(0.2 * rect.height()) * 0.5) + 1,
                  0.65);
}

void TTextChild::DrawValue(QPainter& p, int col, int row, const QRect& rect) {
  const int32_t ch = ChannelOfRow(row);
  // The grey of a kind the store doesn't deliver takes precedence over the cell colour.
  const int32_t bg = KindMissingInColumn(col) ? 0x808080 : GetCellColor(ch);
  p.fillRect(rect, ToQColor(bg));
  std::string text = grid_->Cell(col, row);
  p.setPen(ToQColor(GetFontColor(bg)));
  if (!text.empty()) {
    // The first character is the mark: "A" (clock alarm) draws the value red.
    if (text[0] == 'A') p.setPen(ToQColor(clRed));
    text.erase(0, 1);
  }
  DrawDataText(p, rect, text, true);
  TSessionItem* s = GetMainSession();
  // Painted after the text so that the 5 pixel bar stays visible at the left edge of the first
  // value column.
  if (!VirtualChannels() && col == 1 && ch > 0 && s != nullptr && ViewSessionSeam().QhrEnabled(*s, ch))
    p.fillRect(QRect(rect.left(), rect.top(), 5, rect.height()), ToQColor(0x20A5DA));
}

// ---- User actions -----------------------------------------------------------------------------

void TTextChild::HeaderClick(int32_t col) {
  // Changes only the flags; the grid keeps its columns until the next refresh, so it isn't rebuilt
  // inside its own click.
  if (!SwitchColumnOff(columnEnabled_, columnIndex_, col)) return;
  columnsChanged_ = true;
  UpdateCaption();
}

// The rows follow on the next refresh, not inside the grid's click.
void TTextChild::LabelClick(int32_t channel) { TTableChild::SetChannelEnabled(channel, false); }

// ---- Session and settings -----------------------------------------------------------------------

TSessionItem* TTextChild::TakeSession(TSessionItem* s, bool replaced) {
  TViewSessionSeam& seam = ViewSessionSeam();
  // Only a replaced session can close the window here. The store pointer is dropped first, so
  // nothing reads the old session's data while closing.
  if (replaced && (s == nullptr || !seam.IsCounterSession(*s))) {
    qmb_ = nullptr;
    CloseForSession(1, LogPrefix() + ".UpdateSession: not a ZTSession -> close text window");
    return nullptr;
  }
  if (s == nullptr) return nullptr;
  qmb_ = seam.IsCounterSession(*s) ? seam.QmbStore(*s) : nullptr;
  if (!seam.IsCounterSession(*s)) return nullptr;
  if (seam.HmvOnly(*s)) {
    qmb_ = nullptr;
    CloseForSession(1, LogPrefix() + ".UpdateSession: HMV only -> close QMB window");
    return nullptr;
  }
  return s;
}

void TTextChild::TakeSessionLooks(const TSessionItem& s) {
  TTableChild::TakeSessionLooks(s);
  // Without combination data the present names and colours stay as they are.
  if (const auto lc = ViewSessionSeam().LinCombData(s)) {
    for (int32_t i = 1; i <= 2; ++i) {
      SetChannelDataColor(linCombs_, i, GetChannelDataColor(*lc, i));
      SetChannelDataName(linCombs_, i, GetChannelDataName(*lc, i));
    }
    SyncChannelGrids(channelCount_);
  }
}

int32_t TTextChild::SessionChannelCount() const { return qmb_ != nullptr ? qmb_->GetChannelCount() : 0; }

void TTextChild::UpdateCaption() {
  TSessionItem* s = GetMainSession();
  if (s == nullptr || !ViewSessionSeam().IsCounterSession(*s)) return;
  std::string kind = "Text: ";
  if (VirtualChannels()) kind += s->VirtualDescription + " ";
  for (int32_t k = 1; k <= kKinds; ++k)
    if (columnEnabled_[static_cast<size_t>(k - 1)]) kind += KindCaption(k) + " ";
  kindText_ = kind;
  // The title serves as a change detector: columns are rebuilt only if the new caption altered it.
  const QString before = windowTitle();
  TTableChild::UpdateCaption();
  Debug(".UpdateCaption=" + FromQ(windowTitle()));
  if (before != windowTitle()) columnsChanged_ = true;
}

void TTextChild::DataReset() {
  Debug(".DataReset");
  int32_t on = 0;
  for (bool e : columnEnabled_) on += e ? 1 : 0;
  // The extra column is the label column. A matching count leaves titles and widths untouched.
  if (grid_->ColCount() != on + 1) SetColumnCount();
}

void TTextChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  TTableChild::ReadSettings(settings, prefix);
  std::string text;
  // Settings below version 5 hold one flag per column. They are joined into the same string of 0
  // and 1 as the newer form, so both share the code below; "001001" switches on kinds 3 and 6.
  if (settings.IniVersion() < 5) {
    for (int32_t k = 1; k <= kKinds; ++k)
      text += settings.GetBool(prefix + "Column_" + std::to_string(k), columnEnabled_[static_cast<size_t>(k - 1)]) ? '1'
                                                                                                                 : '0';
  } else {
    text = settings.GetString(prefix + "Columns", "");
  }
  // A missing, empty or all-off list falls back to the default columns.
  if (text.find('1') == std::string::npos) {
    const auto def = GetDefaultColumns();
    for (size_t k = 0; k < static_cast<size_t>(kKinds); ++k) columnEnabled_[k] = def[k];
  } else {
    for (size_t k = 0; k < static_cast<size_t>(kKinds); ++k) columnEnabled_[k] = k < text.size() && text[k] == '1';
  }
  SetColumnCount();
  sizeChanged_ = true;
  DoSizeChanged();
}

void TTextChild::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  TTableChild::SaveSettings(settings, prefix);
  settings.SetString(prefix + "Columns", ColumnFlags(columnEnabled_));
  // Belongs to the "Columns" string above: ReadSettings looks for it only from version 5 on.
  settings.RequireIniVersion(5);
}

void TTextChild::FormClose(bool& hideOnly) {
  Debug(".FormClose");
  // With the pointer cleared, a late UpdateDisplay returns at its first test.
  qmb_ = nullptr;
  TTableChild::FormClose(hideOnly);
}

void TTextChild::FormResize() {
  Debug(".FormResize");
  RefitAfterResize();
}

}  // namespace qmx
