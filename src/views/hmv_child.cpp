/*
 * Shows the interval values of a counter session as a text table, with one row per enabled channel
 * and one column per enabled kind of data. ResolveSession picks the session and the store that
 * supply the values, and UpdateDisplay then brings rows, titles and cell texts up to date on each
 * refresh. Kinds count from 1 here but from 0 in the store, and columnIndex_ maps each kind to its
 * grid column, with 0 for a kind switched off. Changes to columns or texts set sizeChanged_, and
 * DoSizeChanged is called once the cells are filled. A null hmv_ means there is nothing to read,
 * and the methods that use the store check for it.
 */
#include "views/hmv_child.h"

#include <fmt/format.h>

#include <QPainter>

#include "base/debug_conf.h"
#include "base/settings_store.h"
#include "base/utils.h"
#include "sessions/hmv_data.h"
#include "sessions/session_item.h"
#include "widgets/colors.h"
#include "widgets/text.h"
#include "widgets/text_grid.h"

namespace qmx {

namespace {
// The data cells of a row that is not refreshed.
constexpr const char* kNotRefreshed = "-";
}  // namespace

THmvChild::THmvChild(int32_t index, TChildNotifyCallback callback) : TTableChild(index, std::move(callback)) {
  if (logPrefix_.empty()) logPrefix_ = fmt::format("THmvChild[{}]", index);
  // Until settings are read all kinds are on and count as delivered, so kind k sits in column k.
  columnEnabled_.fill(true);
  delivered_.fill(true);
  for (int32_t k = 0; k < kKinds; ++k) columnIndex_[static_cast<size_t>(k)] = k + 1;
  setWindowTitle(QStringLiteral("HmvChild"));
  setGeometry(627, 85, 398, 169);
  setMinimumWidth(288);
  grid_->SetColCount(3);
  grid_->SetFontSize(10);
  grid_->SetDefaultRowHeight(16);
}

THmvChild::~THmvChild() = default;

// A copy or an HMV-only session supplies its own values; any other counter session relies on its
// copy partner. hmv_ is cleared first, so each early way out leaves the view without a store,
// while hmvSession_ may still point to a session.
void THmvChild::ResolveSession() {
  TSessionItem* s = GetMainSession();
  TViewSessionSeam& seam = ViewSessionSeam();
  hmvSession_ = s;
  hmv_ = nullptr;
  if (s == nullptr || !seam.IsCounterSession(*s)) return;
  if (!s->IsCopy && !seam.HmvOnly(*s)) {
    hmvSession_ = seam.CopyPartner(*s);
    if (hmvSession_ != nullptr)
      Debug(fmt::format(".CreateChild HMVSession={}/{}, HMVOnly={}", hmvSession_->Index, BoolText(hmvSession_->IsCopy),
                        BoolText(seam.HmvOnly(*hmvSession_))));
  }
  // Without its copy partner the view shows "no data" and reads no store.
  if (hmvSession_ != nullptr) hmv_ = seam.HmvStore(*hmvSession_);
}

// Shrinks the table to the header and one message row. The row map is cleared and rowsInitialised_
// reset, so the rows have to be built anew when channels arrive.
void THmvChild::ShowNoData() {
  TSessionItem* s = GetMainSession();
  if (s == nullptr) return;
  grid_->SetRowCount(2);
  rowOfChannel_.fill(0);
  rowsInitialised_ = false;
  grid_->SetCell(0, 1, "1");
  const std::string t = s->OpenString == "none" ? "no connection" : "no data";
  for (int32_t col = 1; col < grid_->ColCount(); ++col) grid_->SetCell(col, 1, t);
  sizeChanged_ = true;
}

void THmvChild::OnFormCreate() {
  InitRowColors();
  // Resolved before the base class runs and the titles are written, because KindCaption asks the
  // store if there is one.
  ResolveSession();
  headerFontSize_ = 8;
  TTableChild::OnFormCreate();
  TSessionItem* s = GetMainSession();
  if (s != nullptr) {
    Debug(".CreateChild " + s->FriendlyName);
    grid_->SetCell(0, 0, "+");
    grid_->SetCell(1, 0, KindCaption(1));
    grid_->SetCell(0, 1, "1");
    const std::string t = s->OpenString == "none" ? "no connection" : "no data";
    grid_->SetCell(1, 1, t);
    grid_->SetCell(2, 1, t);
  }
  grid_->SetColWidth(0, std::max(18, grid_->DefaultRowHeight()));
  // No real font size equals -1, so the next CalculateMaxFontSize takes its result as new.
  maxFontSize_ = -1;
}

TTextColumnEnabled THmvChild::GetDefaultColumns() { return {true, true, false, false}; }
TTextColumnEnabled THmvChild::GetColumns() const { return TTextColumnEnabled(columnEnabled_.begin(), columnEnabled_.end()); }

void THmvChild::SetColumns(const TTextColumnEnabled& columns) {
  // A list shorter than kKinds switches the remaining kinds off, and surplus entries are ignored.
  for (size_t k = 0; k < static_cast<size_t>(kKinds); ++k) columnEnabled_[k] = k < columns.size() && columns[k];
  SetColumnCount();
  UpdateCaption();
  DoSizeChanged();
}

// Gives 0 both for a kind out of range and for one switched off. Column 0 holds the channel
// numbers, so 0 cannot be mistaken for a data column.
int32_t THmvChild::ColumnOfKind(int32_t k) const {
  return k >= 1 && k <= kKinds ? columnIndex_[static_cast<size_t>(k - 1)] : 0;
}

int32_t THmvChild::GetCellColor(int32_t /*channel*/) const { return clWhite; }

std::string THmvChild::KindCaption(int32_t k) const {
  static const char* const kCaptions[] = {"Time Interval [ns]", "Interval Difference [ns]",
                                          "Interval Diff. Short Average [ns]", "Interval Diff. Long Average [ns]"};
  // The store's own titles win; the fixed ones serve while there is no store.
  if (hmv_ != nullptr) return hmv_->GetDataKindCaption(k - 1);
  return k >= 1 && k <= kKinds ? kCaptions[k - 1] : "";
}

// Numbers the enabled kinds from left to right without gaps. With only kinds 1 and 3 on,
// columnIndex_ becomes 1, 0, 2, 0 and the grid has three columns. The widths go back to 0, since
// they belonged to the old layout, and UpdateDisplay measures them again. Titles use delivered_ as
// it stands, so that has to be current before the call.
void THmvChild::SetColumnCount() {
  int32_t n = 0;
  for (bool e : columnEnabled_) n += e ? 1 : 0;
  columnWidth_.fill(0);
  grid_->SetColCount(n + 1);
  sizeChanged_ = true;
  Debug(fmt::format(".SetColumnCount={}", n + 1));
  grid_->SetCell(0, 0, "+");
  int32_t j = 0;
  for (int32_t k = 1; k <= kKinds; ++k) {
    const size_t kk = static_cast<size_t>(k - 1);
    if (!columnEnabled_[kk]) {
      columnIndex_[kk] = 0;
      continue;
    }
    ++j;
    std::string caption = KindCaption(k);
    if (!delivered_[kk]) caption += " (-)";
    grid_->SetCell(j, 0, caption);
    columnIndex_[kk] = j;
  }
  columnsChanged_ = false;
}

void THmvChild::SetChannelCount(int32_t n) {
  // A count outside 1 to 24 changes nothing, so a store that has no channels yet leaves its
  // message row in place.
  if (n < 1 || n > 24) return;
  int32_t v = 0;
  for (int32_t ch = 1; ch <= n; ++ch) v += GetChannelDataEnabled(channels_, ch) ? 1 : 0;
  if (v == 0) {
    // The rows stay as they were (dashed by the refresh); told once, not every tick.
    SyncChannelGrids(n);
    if (!allChannelsOff_)
      DebugLogError(11, LogPrefix() + fmt::format(".SetChannelCount {}: alle Kanäle disabled!", n));
    allChannelsOff_ = true;
    return;
  }
  allChannelsOff_ = false;
  // The font limit depends on the number of rows, so it is worked out again only when BuildRows
  // reports a change.
  if (BuildRows(n)) CalculateMaxFontSize();
}

// Shares the height below the header among the rows and allows a font of 1/1.6 of a row. With 169
// pixels, a header of 19 and 5 rows, h is 30 and 30 / 1.6 = 18.75 rounds to 19, which is then held
// within the font limits. The early return also avoids a division by zero.
void THmvChild::CalculateMaxFontSize() {
  const int32_t rows = grid_->RowCount() - 1;
  if (rows <= 0) return;
  const int32_t h = (grid_->ClientHeight() - grid_->RowHeight(0)) / rows;
  const int32_t m = std::clamp(RoundEven(h / 1.6), kMinHeaderFontSize, kMaxFontSize);
  if (m != maxFontSize_) {
    Debug(fmt::format(".CalculateMaxFontSize Old={}, new={} max RowHeight={}, VisibleRows={}", maxFontSize_, m, h, rows));
    maxFontSize_ = m;
  }
}

void THmvChild::UpdateDisplay() {
  // Nothing is touched while a session change is pending.
  if (Base(1).ChangePending) return;
  if (hmv_ == nullptr) {
    // "no data" fits the window too.
    DoSizeChanged();
    return;
  }
  int32_t n = 0;
  // A failure in this part is logged and the refresh goes on with the count reached so far; if the
  // count itself failed, n is 0 and no row is filled or dashed.
  try {
    n = VirtualChannels() ? hmv_->GetVirtualChannelCount() : hmv_->GetChannelCount();
    channelCount_ = n;
    // The rows follow the channels switched on, the virtual ones too.
    SetChannelCount(n);
    // The " (-)" marks of the titles and the caption follow the channel count.
    bool marks = false;
    for (int32_t k = 1; k <= kKinds; ++k) marks = marks || hmv_->HasDataKind(k - 1) != delivered_[static_cast<size_t>(k - 1)];
    if (marks) UpdateCaption();
    // UpdateCaption ends in SetColumnCount, which clears columnsChanged_, so the columns are not
    // laid out twice in one refresh.
    if (columnsChanged_) {
      SetColumnCount();
      DoSizeChanged();
    }
  } catch (const std::exception& e) {
    Failure(".UpdateDisplay RowCount/ColumnsCount failed", &e);
  }
  // r counts enabled channels only: with channels 1 and 3 on, channel 3 fills row 2. It goes on
  // counting past the last grid row, so the dashing below starts behind the rows in use.
  int32_t r = 0;
  for (int32_t ch = 1; ch <= n; ++ch) {
    try {
      if (!GetChannelDataEnabled(channels_, ch)) continue;
      ++r;
      if (r >= grid_->RowCount()) continue;
      for (int32_t k = 1; k <= kKinds; ++k) {
        const size_t kk = static_cast<size_t>(k - 1);
        if (!columnEnabled_[kk]) continue;
        // Each cell has its own try, so one value that fails costs only its own cell and not the
        // rest of the row.
        try {
          const std::string text =
              VirtualChannels() ? hmv_->GetVirtualValueText(k - 1, ch) : hmv_->GetValueText(k - 1, ch);
          grid_->SetCell(columnIndex_[kk], r, text);
          // The width in characters only grows, so a text that gets shorter does not make the
          // column jump. SetColumnCount starts it again from 0.
          if (static_cast<int32_t>(text.size()) > columnWidth_[kk]) {
            columnWidth_[kk] = static_cast<int32_t>(text.size());
            sizeChanged_ = true;
          }
        } catch (const std::exception& e) {
          Failure(fmt::format(".UpdateDisplay row/Channel {}, column {} failed", ch, k), &e);
        }
      }
    } catch (const std::exception& e) {
      Failure(".UpdateDisplay failed", &e);
    }
  }
  // Rows left from before (every channel switched off) show no old values as live.
  // ("no data" and "no connection" stay while the store has no channels.)
  for (int32_t row = r + 1; n > 0 && row < grid_->RowCount(); ++row)
    for (int32_t col = 1; col < grid_->ColCount(); ++col)
      if (grid_->Cell(col, row) != kNotRefreshed) grid_->SetCell(col, row, kNotRefreshed);
  // Once all rows hold their texts; also while the store has no channels.
  DoSizeChanged();
}

std::vector<TTableChild::TFitColumn> THmvChild::FitColumns() const {
  return KindFitColumns(columnEnabled_, columnIndex_, columnWidth_);
}

int32_t THmvChild::ValueBackground(int32_t row) const { return GetCellColor(ChannelOfRow(row)); }

void THmvChild::HeaderClick(int32_t col) {
  // Only a click that really switched a column off goes further; others leave titles and layout
  // alone.
  if (!SwitchColumnOff(columnEnabled_, columnIndex_, col)) return;
  columnsChanged_ = true;
  UpdateCaption();
}

void THmvChild::SetVirtualChannels(bool value) {
  if (value == VirtualChannels()) return;
  Debug(fmt::format(".SetVirtualChannels={}", BoolText(value)));
  // The base class takes the new value first, because the calls below ask VirtualChannels() again.
  TTableChild::SetVirtualChannels(value);
  if (hmvSession_ == nullptr) return;
  const auto src = ViewSessionSeam().HmvChannelData(*hmvSession_, value);
  if (!src) return;
  TakeChannelLooks(*src);
  // The kind of channels has changed, so rows built for the other kind must not be reused even if
  // the count is the same.
  rowsInitialised_ = false;
  // Virtual channels are counted by their channel data, real ones by the store. Real rows are not
  // built here when the store has channels; the next UpdateDisplay does that.
  channelCount_ = value ? src->Count : (hmv_ != nullptr ? hmv_->GetChannelCount() : 0);
  if (value)
    SetChannelCount(src->Count);
  else if (hmv_ == nullptr || hmv_->GetChannelCount() < 1)
    ShowNoData();  // no interval data yet: no rows of the virtual channels stay
  grid_->viewport()->update();
  UpdateCaption();
}

void THmvChild::ChannelCount() {
  // Virtual channels take no part here, and a store still without channels could not yet tell
  // which kinds it delivers.
  if (!VirtualChannels() && hmv_ != nullptr && hmv_->GetChannelCount() > 0) UpdateCaption();
}

void THmvChild::UpdateCaption() {
  if (GetMainSession() == nullptr) return;
  // One look at the store for the title and the column titles: the report
  // thread may bring the first channels meanwhile (the refresh sees that).
  for (int32_t k = 1; k <= kKinds; ++k)
    delivered_[static_cast<size_t>(k - 1)] = hmv_ == nullptr || hmv_->HasDataKind(k - 1);
  std::string kind = "Text: ";
  if (VirtualChannels() && hmvSession_ != nullptr) kind += ViewSessionSeam().HmvVirtualDescription(*hmvSession_) + " ";
  for (int32_t k = 1; k <= kKinds; ++k) {
    if (!columnEnabled_[static_cast<size_t>(k - 1)]) continue;
    kind += KindCaption(k);
    if (!delivered_[static_cast<size_t>(k - 1)]) kind += " (-)";
    kind += " ";
  }
  kindText_ = kind;
  // kindText_ is set before the base class call, and the columns follow last, with titles that
  // carry the same marks as the caption.
  TTableChild::UpdateCaption();
  Debug(".UpdateCaption=" + FromQ(windowTitle()));
  SetColumnCount();
}

TSessionItem* THmvChild::TakeSession(TSessionItem* s, bool replaced) {
  TViewSessionSeam& seam = ViewSessionSeam();
  // Only a replaced session that is no counter session closes the window; without a replacement
  // the view just reports that it has nothing to show. The store pointer is dropped before
  // closing, so nothing reads the old store on the way.
  if (replaced && (s == nullptr || !seam.IsCounterSession(*s))) {
    hmv_ = nullptr;
    CloseForSession(1, LogPrefix() + ".UpdateSession: not a ZTSession -> close text window");
    return nullptr;
  }
  if (s == nullptr || !seam.IsCounterSession(*s)) return nullptr;
  if (seam.QmbOnly(*s)) {
    hmv_ = nullptr;
    CloseForSession(1, LogPrefix() + ".UpdateSession: QMB only -> close HMV window");
    return nullptr;
  }
  // ResolveSession works from GetMainSession(), not from s. Without a copy partner s is returned,
  // while hmv_ stays null and no values are read.
  ResolveSession();
  return hmvSession_ != nullptr ? hmvSession_ : s;
}

void THmvChild::TakeSessionLooks(const TSessionItem& shown) {
  if (const auto src = ViewSessionSeam().HmvChannelData(shown, VirtualChannels())) TakeChannelLooks(*src);
}

// Reads the enabled kinds as flags separated by a comma and a space. "0, 1" switches on kind 2
// alone, since missing entries count as off. "1,0" without the space is one entry that is not "1",
// so it leads to the default columns.
void THmvChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  TTableChild::ReadSettings(settings, prefix);
  const std::string text = settings.GetString(prefix + "Columns", "");
  std::vector<std::string> items;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t next = text.find(", ", pos);
    items.emplace_back(TrimText(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos)));
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  bool any = false;
  std::array<bool, kKinds> read{};
  for (size_t k = 0; k < static_cast<size_t>(kKinds); ++k) {
    read[k] = k < items.size() && items[k] == "1";
    any = any || read[k];
  }
  // A missing or empty list, or one without any column, shows the default columns.
  if (any)
    columnEnabled_ = read;
  else
    for (size_t k = 0; k < static_cast<size_t>(kKinds); ++k) columnEnabled_[k] = GetDefaultColumns()[k];
  // The text and the flags it led to are kept together, so that SaveSettings can tell whether the
  // columns have changed since.
  storedColumns_ = text;
  storedEnabled_ = columnEnabled_;
  SetColumnCount();
  DoSizeChanged();
}

void THmvChild::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  TTableChild::SaveSettings(settings, prefix);
  // The text read stays as it was until the columns change.
  const bool kept = !storedColumns_.empty() && columnEnabled_ == storedEnabled_;
  settings.SetString(prefix + "Columns", kept ? storedColumns_ : ColumnFlags(columnEnabled_, ", "));
}

void THmvChild::FormResize() {
  Debug(".FormResize");
  // The font limit comes from the new height and has to be known before the table is fitted again.
  CalculateMaxFontSize();
  RefitAfterResize();
}

void THmvChild::FormClose(bool& hideOnly) {
  Debug(".FormClose");
  // Cleared before the base class closes the form; a refresh that still comes then finds no store
  // and fills no cells.
  hmv_ = nullptr;
  TTableChild::FormClose(hideOnly);
}

}  // namespace qmx
