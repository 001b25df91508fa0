/*
 * Shows the newest reading of every enabled channel as one table row: raw text from a counter
 * session's store, or a number with its unit from a sensor session. TakeSession decides whether a
 * session suits the view and keeps its data source. On a refresh UpdateDisplay walks the enabled
 * channels, writes the value cells and ends in DoSizeChanged. The widest text seen so far is kept
 * in columnWidth_, and a wider one sets sizeChanged_, which makes that call refit the font.
 * Without a data source UpdateDisplay does nothing.
 */
#include "views/raw_child.h"

#include <fmt/format.h>

#include <QPainter>

#include "base/debug_conf.h"
#include "base/qmx_settings.h"
#include "base/settings_store.h"
#include "sessions/qmb_data.h"
#include "sessions/session_item.h"
#include "widgets/colors.h"
#include "widgets/text.h"
#include "widgets/text_grid.h"

namespace qmx {

// ---- TOneColumnChild ---------------------------------------------------------------------------

TOneColumnChild::TOneColumnChild(int32_t index, TChildNotifyCallback callback)
    : TTableChild(index, std::move(callback)) {
  grid_->SetFontSize(10);
}


std::string TOneColumnChild::RowLabel(int32_t channel) const { return std::to_string(channel); }

std::vector<TTableChild::TFitColumn> TOneColumnChild::FitColumns() const {
  // One digit more than the widest text is reserved: a columnWidth_ of 8 gives a template of nine
  // zeros, and before the first value it is a single zero.
  std::vector<TFitColumn> cols{{1, std::string(static_cast<size_t>(columnWidth_ + 1), '0'), grid_->Cell(1, 0)}};
  if (!UnitTemplate().empty() && grid_->ColCount() > 2) cols.push_back({2, UnitTemplate(), grid_->Cell(2, 0)});
  return cols;
}

void TOneColumnChild::DrawValue(QPainter& p, int col, int row, const QRect& r) {
  p.fillRect(r, Qt::white);
  p.setPen(Qt::black);
  DrawDataText(p, r, grid_->Cell(col, row), col == 1);
}

// The panel takes its height from the grid, so the fit is marked stale here and made by the next
// DoSizeChanged call, such as the one that ends UpdateDisplay.
void TOneColumnChild::CornerClick() {
  // "+" shows the channel selector below the table, "-" hides it again.
  channelsShown_ = !channelsShown_;
  bottomPanel_->setVisible(channelsShown_);
  grid_->SetCell(0, 0, channelsShown_ ? "-" : "+");
  sizeChanged_ = true;
}

// ---- TRawChild ---------------------------------------------------------------------------------

TRawChild::TRawChild(int32_t index, TChildNotifyCallback callback) : TOneColumnChild(index, std::move(callback)) {
  logPrefix_ = fmt::format("TRawChild[{}]", index);
  kindText_ = "Text: Raw Data";
  setGeometry(627, 85, 274, 169);
  QFont f(QStringLiteral("DejaVu Sans Mono"));
  f.setPointSize(10);
  grid_->SetGridFont(f);
}

std::string TRawChild::FitTitle() const { return qmb_ != nullptr ? qmb_->GetRawDataCaption() : "T1   T2   T3"; }

void TRawChild::OnFormCreate() {
  Debug(".CreateChild " + (GetMainSession() ? GetMainSession()->FriendlyName : std::string()));
  InitRowColors();
  TOneColumnChild::OnFormCreate();
  TSessionItem* s = GetMainSession();
  grid_->SetCell(0, 0, "+");
  grid_->SetCell(1, 0, FitTitle());
  grid_->SetCell(0, 1, "1");
  if (s != nullptr) grid_->SetCell(1, 1, s->OpenString == "none" ? "no connection" : "no data");
  grid_->SetColWidth(0, std::max(18, grid_->DefaultRowHeight()));
}

void TRawChild::UpdateDisplay() {
  if (Base(1).ChangePending || qmb_ == nullptr) return;
  try {
    const int32_t n = qmb_->GetChannelCount();
    channelCount_ = n;
    SetChannelCount(n);
    int32_t r = 0;
    for (int32_t ch = 1; ch <= n; ++ch) {
      // r counts shown rows and not channels, in the same ascending order as BuildRows: with
      // channel 2 off, channel 3 is written to row 2.
      if (!GetChannelDataEnabled(channels_, ch)) continue;
      ++r;
      const std::string text = qmb_->GetRawDataText(ch);
      grid_->SetCell(1, r, text);
      // The width only grows, so a shorter text later does not make the font jump.
      if (static_cast<int32_t>(text.size()) > columnWidth_) {
        columnWidth_ = static_cast<int32_t>(text.size());
        sizeChanged_ = true;
      }
    }
    DoSizeChanged();
  } catch (const std::exception& e) {
    Failure(".UpdateDisplay failed", &e);
  }
}

// A null result makes UpdateSession stop early. For a session of the wrong kind qmb_ is cleared
// before the window is closed, so a refresh that still arrives finds no store and returns.
TSessionItem* TRawChild::TakeSession(TSessionItem* s, bool /*replaced*/) {
  TViewSessionSeam& seam = ViewSessionSeam();
  if (s == nullptr) return nullptr;
  if (!seam.IsCounterSession(*s)) {
    qmb_ = nullptr;
    CloseForSession(1, LogPrefix() + ".UpdateSession: not a ZTSession -> close text window");
    return nullptr;
  }
  if (seam.HmvOnly(*s)) {
    qmb_ = nullptr;
    CloseForSession(1, LogPrefix() + ".UpdateSession: HMV only -> close QMB window");
    return nullptr;
  }
  qmb_ = seam.QmbStore(*s);
  return s;
}

int32_t TRawChild::SessionChannelCount() const { return qmb_ != nullptr ? qmb_->GetChannelCount() : 0; }

// ---- TTextSensorChild --------------------------------------------------------------------------

TTextSensorChild::TTextSensorChild(int32_t index, TChildNotifyCallback callback)
    : TOneColumnChild(index, std::move(callback)) {
  kindText_ = "Text: Sensor";
  logPrefix_ = fmt::format("TTextSensorChild[{}]", index);
  setWindowTitle(QStringLiteral("Sensor data"));
  setGeometry(627, 85, 274, 213);
  setMinimumSize(220, 81);
  // FitColumns takes in the unit column only from three columns on.
  grid_->SetColCount(3);
  centreUnits_ = true;
}

void TTextSensorChild::OnFormCreate() {
  // Numbers follow the window number format of the application settings.
  if (Settings) DecimalSeparator = Settings->FormatWin.DecimalSeparator;
  InitRowColors();
  TOneColumnChild::OnFormCreate();
  TSessionItem* s = GetMainSession();
  if (s != nullptr) Debug(".CreateChild " + s->FriendlyName);
  grid_->SetCell(0, 0, "+");
  grid_->SetCell(1, 0, "Value");
  grid_->SetCell(2, 0, "Unit");
  grid_->SetCell(0, 1, "1");
  if (s != nullptr) grid_->SetCell(1, 1, s->OpenString == "none" ? "no connection" : "no data");
  grid_->SetColWidth(0, std::max(18, grid_->DefaultRowHeight()));
}

// BuildRows calls this for each channel row, so the units are written when rows are built and not
// on each refresh.
void TTextSensorChild::RowBuilt(int32_t channel, int32_t row) {
  if (sensor_ != nullptr) grid_->SetCell(2, row, sensor_->UnitText(channel));
}

void TTextSensorChild::UpdateDisplay() {
  if (Base(1).ChangePending || sensor_ == nullptr) return;
  try {
    // The window separator may have changed since the last tick.
    if (Settings) DecimalSeparator = Settings->FormatWin.DecimalSeparator;
    const int32_t n = sensor_->ChannelCount();
    channelCount_ = n;
    SetChannelCount(n);
    const std::vector<double> values = sensor_->LastValues();
    if (!values.empty()) {
      int32_t r = 0;
      for (int32_t ch = 1; ch <= n; ++ch) {
        if (!GetChannelDataEnabled(channels_, ch)) continue;
        ++r;
        // Values are indexed from 0 and channels from 1; a channel past the end of the list gets
        // an empty text.
        std::string text = static_cast<size_t>(ch - 1) < values.size()
                               ? fmt::format("{:.2f}", values[static_cast<size_t>(ch - 1)])
                               : std::string();
        for (char& c : text)
          if (c == '.') c = DecimalSeparator;
        // Counted before blanks are appended, as DecimalPlaces would take them for decimals.
        const int32_t d = DecimalPlaces(text);
        // The separator counts towards the integer width: 12.50 has 5 characters and 2 decimals,
        // which leaves 3.
        integerWidth_ = std::max(integerWidth_, static_cast<int32_t>(text.size()) - d);
        if (d > decimals_) decimals_ = d;
        // Missing decimals are made up with blanks of about the same pixel width, which keeps the
        // separators in line in the right-aligned column.
        if (d < decimals_) text.append(static_cast<size_t>(PaddingBlanks(*grid_, decimals_ - d)), ' ');
        grid_->SetCell(1, r, text);
        if (decimals_ + integerWidth_ > columnWidth_) {
          columnWidth_ = decimals_ + integerWidth_;
          sizeChanged_ = true;
        }
      }
    }
    DoSizeChanged();
  } catch (const std::exception& e) {
    Failure(".UpdateDisplay failed", &e);
  }
}

// Only the bit with value 4 matters here; it rewrites the unit of each channel that has a row. Row
// 0 stands for no row, and writing there would overwrite the header.
void TTextSensorChild::SettingsChanged(int32_t changes) {
  if ((changes & 4) == 0 || sensor_ == nullptr) return;
  for (int32_t ch = 1; ch <= 24; ++ch)
    if (rowOfChannel_[static_cast<size_t>(ch)] > 0) grid_->SetCell(2, rowOfChannel_[static_cast<size_t>(ch)], sensor_->UnitText(ch));
}

TSessionItem* TTextSensorChild::TakeSession(TSessionItem* s, bool /*replaced*/) {
  TViewSessionSeam& seam = ViewSessionSeam();
  if (s == nullptr) return nullptr;
  if (!seam.IsSensorSession(*s)) {
    sensor_ = nullptr;
    CloseForSession(3, LogPrefix() + ".UpdateSession: not a Sensor -> close text window");
    return nullptr;
  }
  // The default seam makes a new reader on each call; the assignment releases this view's hold on
  // the old one.
  sensor_ = seam.SensorData(*s);
  return s;
}

int32_t TTextSensorChild::SessionChannelCount() const { return sensor_ != nullptr ? sensor_->ChannelCount() : 0; }

void TTextSensorChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  TOneColumnChild::ReadSettings(settings, prefix);
  Debug(".ReadSettings");
  DoSizeChanged();
}

void TTextSensorChild::FormClose(bool& hideOnly) {
  Debug(".FormClose");
  // Without the reader, later refreshes return at once.
  sensor_ = nullptr;
  TOneColumnChild::FormClose(hideOnly);
}

}  // namespace qmx
