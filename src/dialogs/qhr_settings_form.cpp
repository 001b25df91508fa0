/*
 * Shows the frequency pairs in a table, takes each edit back into settings_ and hands the result
 * out only after Ok. LoadSettings fills settings_ first and the cells from it; later edits arrive
 * one cell at a time through cellChanged, while loading_ keeps the form's own cell writes from
 * being taken for edits. Ok runs accept, Validate and done, and done sets accepted_, which
 * GetQHRSettings looks at. The cells are written and read back with fs_, so a different format has
 * to be set before loading.
 */
#include "dialogs/qhr_settings_form.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <fmt/format.h>

#include <cmath>

#include "base/debug_conf.h"
#include "base/messages.h"
#include "dialogs/dialog_parts.h"
#include "dialogs/source_dialog_parts.h"
#include "sessions/zt_session.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

// The bytes run blue, green, red from high to low: goldenrod, RGB DA A5 20, is written 0x20A5DA.
constexpr int32_t kGoldenrod = 0x20A5DA;
constexpr int32_t kLightGrey = 0xD3D3D3;
constexpr int32_t kGrey = 0x808080;
constexpr int kRowHeight = 24;
// Column widths in pixels; their sum, 548, plus the grid's frame becomes the fixed width of the
// dialog.
constexpr int kWidths[] = {28, 190, 190, 140};

// Zero stands for "not set" and gives an empty cell, which ReadFrequency turns back into 0. With
// "." as decimal separator 10000000 becomes 10,000,000.000000000000.
std::string FormatExtended(double value, const TFormatSettings& fs) {
  return value == 0 ? std::string() : GroupedFixed(value, 12, fs);
}

// Empty is 0; false for a text that is no finite number.
bool ReadFrequency(const std::string& typed, double& value, const TFormatSettings& fs) {
  const std::string text(TrimText(typed));
  if (text.empty()) {
    value = 0;
    return true;
  }
  // The grouping that FormatExtended puts in has to go before parsing: 10,000,000.5 is read as
  // 10000000.5. The isfinite test also refuses an infinity or NaN that the conversion might
  // accept.
  return TryStrToFloat(RemoveChar(text, ThousandsSeparatorOf(fs)), value, fs) && std::isfinite(value);
}

void Log(const std::string& text) { DebugLog(dcUserInput, text); }

}  // namespace

// Builds the controls and connections only; the grid has no rows until LoadSettings sets their
// number.
TFormQHR::TFormQHR(QWidget* parent) : QDialog(parent), fs_(WindowNumberFormat()) {
  setObjectName(QStringLiteral("FormQHR"));
  setWindowTitle(QStringLiteral("QHR Settings"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  colorPanel_ = AddColorStrip(this, layout);
  SetStripColor(colorPanel_, kGoldenrod);
  grid_ = new QTableWidget(this);
  grid_->setObjectName(QStringLiteral("Grid"));
  grid_->setColumnCount(4);
  grid_->setHorizontalHeaderLabels({QStringLiteral("Ch"), QStringLiteral("Nominal Frequency [Hz]"),
                                    QStringLiteral("LO Frequency [Hz]"), QStringLiteral("Factor")});
  grid_->verticalHeader()->setVisible(false);
  grid_->verticalHeader()->setDefaultSectionSize(kRowHeight);
  grid_->horizontalHeader()->setFixedHeight(kRowHeight);
  grid_->horizontalHeader()->setSectionsClickable(false);
  for (int c = 0; c < 4; ++c) grid_->setColumnWidth(c, kWidths[c]);
  grid_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  grid_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  grid_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::AnyKeyPressed |
                         QAbstractItemView::EditKeyPressed);
  // Every key reaches the cell as typed; "," and "." show as the decimal
  // separator. Ok refuses what does not parse.
  filter_ = new TNumberKeyFilter(
      [](QChar c) { return c == QChar(',') || c == QChar('.') ? TKeyVerdict::Separator : TKeyVerdict::Pass; },
      fs_.DecimalSeparator, this);
  // Keys typed during an edit go to the cell's editor and not to the table, so the delegate puts
  // the filter on each editor it creates.
  grid_->setItemDelegate(new TFilteredDelegate(filter_, grid_));
  layout->addWidget(grid_);
  connect(grid_, &QTableWidget::cellClicked, this, [this](int row, int column) {
    // Rows count from 0 and channels from 1. Only the number column toggles; a click on a
    // frequency cell merely selects it.
    if (column == 0) Guarded("TFormQHR.GridSelectCell", [&] { ToggleChannel(row + 1); });
  });
  // The signal also fires when code changes a cell, its colours included, so CellChanged has to
  // sort out which changes count.
  connect(grid_, &QTableWidget::cellChanged, this, [this](int row, int column) {
    Guarded("TFormQHR.GridEditEnd", [&] { CellChanged(row, column); });
  });

  QHBoxLayout* buttons = AddOkCancelRow(this, layout);
  auto* panelQHR = new QLabel(QStringLiteral("High Resolution"), this);
  panelQHR->setObjectName(QStringLiteral("PanelQHR"));
  panelQHR->setAlignment(Qt::AlignCenter);
  panelQHR->setMinimumWidth(130);
  QPalette p = panelQHR->palette();
  p.setColor(QPalette::Window, ToQColor(kGoldenrod));
  panelQHR->setPalette(p);
  // Without this the label would not paint the Window colour set in its palette.
  panelQHR->setAutoFillBackground(true);
  buttons->insertWidget(0, panelQHR);
  // Both scroll bars are off, so the dialog must be wide enough for all four columns and the frame
  // on both sides.
  int width = 2 * grid_->frameWidth();
  for (const int w : kWidths) width += w;
  setFixedWidth(width);
  InitQHRSettings(settings_);
}

void TFormQHR::LoadFromSession(TZTSessionItem& session) {
  setWindowTitle(ToQ(SourceCaptionPrefix(session) + " QMB High Resolution Channels"));
  TQHRSettings current;
  // The snapshot is held for the whole loop, so the items of all channels are read from the same
  // one.
  const auto snapshot = session.Snapshot();
  std::array<int32_t, kQHRChannelCount> colours{};
  for (int32_t c = 1; c <= kQHRChannelCount; ++c) {
    current.Items[size_t(c - 1)] = snapshot->QHRSettings.Items[size_t(c - 1)];
    colours[size_t(c - 1)] = GetChannelDataColor(session.Channels, c);
  }
  // A session without a store counts as 0 channels, which LoadSettings treats as "show all".
  LoadSettings(current, colours, session.GetQmbStore() ? session.GetQmbStore()->GetChannelCount() : 0);
}

void TFormQHR::LoadSettings(const TQHRSettings& settings, const std::array<int32_t, kQHRChannelCount>& colours,
                            int32_t channelCount) {
  // Must be set before the cells are filled, or CellChanged would take the form's own texts for
  // input.
  loading_ = true;
  // A form loaded again must not give out the settings of an earlier Ok.
  accepted_ = false;
  setResult(QDialog::Rejected);
  filter_->SetSeparator(fs_.DecimalSeparator);
  InitQHRSettings(settings_);
  // The record carries the log format, while the cells use fs_; the two may differ.
  settings_.FormatSettings = LogNumberFormat();
  settings_.Items = settings.Items;
  UpdateQHRFactors(settings_);
  colours_ = colours;
  // A counter that has not told its channels yet shows all of them.
  const int32_t rows = channelCount <= 0 ? kQHRChannelCount : std::min(channelCount, kQHRChannelCount);
  // With 8 channels only rows 1 to 8 are shown. The items of the channels above stay in settings_,
  // and Validate still checks them.
  grid_->setRowCount(rows);
  ShowItems();
  AdjustHeight();
  loading_ = false;
}

void TFormQHR::ShowItems() {
  // The old value is put back instead of false, because LoadSettings calls this while its own
  // loading_ is still set.
  const bool was = loading_;
  loading_ = true;
  for (int32_t c = 1; c <= grid_->rowCount(); ++c) ShowRow(c);
  loading_ = was;
}

// Fills one row from settings_, creating a cell item only where none exists yet, so that a reload
// reuses the items. CellChanged relies on the factor item made here.
void TFormQHR::ShowRow(int32_t channel) {
  const int row = channel - 1;
  const TQHRItem& item = settings_.Items[size_t(row)];
  auto cell = [&](int column) {
    QTableWidgetItem* it = grid_->item(row, column);
    if (it == nullptr) {
      it = new QTableWidgetItem;
      grid_->setItem(row, column, it);
    }
    return it;
  };
  QTableWidgetItem* number = cell(0);
  number->setText(QString::number(channel));
  // Neither editable nor selectable: the number cell only reacts to clicks.
  number->setFlags(Qt::ItemIsEnabled);
  number->setTextAlignment(Qt::AlignCenter);
  const int32_t colour = colours_[size_t(row)];
  number->setBackground(ToQColor(item.Enabled ? colour : clSilver));
  // The font colour is worked out from the resolved channel colour so that the number stays
  // readable on it; a channel that is off shows grey on silver.
  number->setForeground(ToQColor(item.Enabled ? GetFontColor(ResolveColor(colour)) : kGrey));
  const bool known = item.NominalFrequency != 0;
  const double values[2] = {item.NominalFrequency, item.LOFrequency};
  for (int column = 1; column <= 2; ++column) {
    QTableWidgetItem* it = cell(column);
    it->setText(known ? ToQ(FormatExtended(values[column - 1], fs_)) : QString());
    it->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
  }
  QTableWidgetItem* factor = cell(3);
  // The factor is shown only when both frequencies are set; until then its cell is empty.
  const bool both = item.NominalFrequency != 0 && item.LOFrequency != 0;
  factor->setText(both ? ToQ(FormatExtended(double(item.Factor), fs_)) : QString());
  factor->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  factor->setFlags(Qt::ItemIsEnabled);
  factor->setBackground(ToQColor(kLightGrey));
}

// Stores one edited frequency, recomputes the factor and rewrites the cell in the grouped format,
// so 9990000 becomes 9,990,000.000000000000. Changes in the number and factor columns are ignored,
// as are those made while loading_ is set.
void TFormQHR::CellChanged(int row, int column) {
  if (loading_ || row < 0 || row >= grid_->rowCount() || (column != 1 && column != 2)) return;
  const std::string text = CellText(row, column);
  TQHRItem& item = settings_.Items[size_t(row)];
  Log(fmt::format("TFormQHR.GridEditEnd Ch={} Col={} Text={}", row + 1, column, text));
  double value = 0;
  // A text that is no number stays as typed; Ok refuses it.
  if (!ReadFrequency(text, value, fs_)) return;
  (column == 1 ? item.NominalFrequency : item.LOFrequency) = value;
  CalcQHRFactor(item);
  // The two setText calls below fire cellChanged again; the flag stops them from re-entering this
  // method.
  loading_ = true;
  grid_->item(row, column)->setText(ToQ(FormatExtended(value, fs_)));
  const bool both = item.NominalFrequency != 0 && item.LOFrequency != 0;
  grid_->item(row, 3)->setText(both ? ToQ(FormatExtended(double(item.Factor), fs_)) : QString());
  loading_ = false;
}

// Setting the text fires cellChanged, so the value takes the same path as a typed one. A cell
// without an item is left alone.
void TFormQHR::EditCell(int row, int column, const std::string& text) {
  QTableWidgetItem* it = grid_->item(row, column);
  if (it != nullptr) it->setText(ToQ(text));
}

// A channel may be switched on while its frequencies are still missing; only Validate refuses
// that. The colour changes fire cellChanged for column 0, which CellChanged ignores.
void TFormQHR::ToggleChannel(int32_t channel) {
  if (channel < 1 || channel > grid_->rowCount()) return;
  TQHRItem& item = settings_.Items[size_t(channel - 1)];
  item.Enabled = !item.Enabled;
  // Only the number cell changes; the frequency cells keep what was typed.
  if (QTableWidgetItem* number = grid_->item(channel - 1, 0)) {
    const int32_t colour = colours_[size_t(channel - 1)];
    number->setBackground(ToQColor(item.Enabled ? colour : clSilver));
    number->setForeground(ToQColor(item.Enabled ? GetFontColor(ResolveColor(colour)) : kGrey));
  }
}

std::string TFormQHR::CellText(int row, int column) const {
  const QTableWidgetItem* it = grid_->item(row, column);
  return it == nullptr ? std::string() : FromQ(it->text());
}

bool TFormQHR::Validate() {
  // An editor still open holds text that is not yet in the cell; it has to be committed before
  // settings_ is copied and the cells are read.
  EndPendingEdit(grid_);
  const std::string caption = FromQ(windowTitle());
  TQHRSettings next = settings_;
  std::string error;
  // The refused cell: its channel (1..24) and column.
  int32_t errorChannel = 0;
  int errorColumn = 1;
  // Setting error also ends both loops below, so the first refused cell is the one reported.
  const auto fail = [&](int32_t channel, int column, const std::string& text) {
    errorChannel = channel;
    errorColumn = column;
    error = FieldMessage(ChannelField(channel, column == 1 ? "Nominal Frequency" : "LO Frequency"), text);
  };
  // Every cell is read again, so that a text left unparsed is refused here.
  for (int row = 0; row < grid_->rowCount() && error.empty(); ++row) {
    TQHRItem& item = next.Items[size_t(row)];
    for (int column = 1; column <= 2; ++column) {
      double value = 0;
      if (!ReadFrequency(CellText(row, column), value, fs_)) {
        fail(row + 1, column, "Invalid floating point input " + CellText(row, column));
        break;
      }
      (column == 1 ? item.NominalFrequency : item.LOFrequency) = value;
    }
  }
  // Runs over all channels, not just the visible rows. Afterwards a channel has both frequencies
  // or neither: with none it is switched off, and with one it is refused when on, or loses that
  // one when off.
  for (int32_t c = 1; c <= kQHRChannelCount && error.empty(); ++c) {
    TQHRItem& item = next.Items[size_t(c - 1)];
    const bool nominal = item.NominalFrequency != 0;
    const bool lo = item.LOFrequency != 0;
    if (!nominal && !lo) {
      item.Enabled = false;
    } else if (!nominal) {
      if (item.Enabled) fail(c, 1, "Nominal Frequency missing");
      else item.LOFrequency = 0;
    } else if (!lo) {
      if (item.Enabled) fail(c, 2, "LO Frequency missing");
      else item.NominalFrequency = 0;
    } else if (item.NominalFrequency <= item.LOFrequency) {
      // Checked for channels that are off as well, and equal values are refused too: nominal
      // 10000000 with LO 10000000 does not pass.
      fail(c, 2, "LO Frequency too large");
    }
  }
  if (!error.empty()) {
    DebugLogError(dcUserInput, "TFormQHR.OkBtnClick failed " + error);
    InfoBox(error, caption);
    // A channel beyond the shown rows has no cell to go to; it gets the message only.
    if (errorChannel >= 1 && errorChannel <= grid_->rowCount()) {
      grid_->setCurrentCell(errorChannel - 1, errorColumn);
      grid_->setFocus(Qt::OtherFocusReason);
    }
    return false;
  }
  // The factors must match the frequencies just read from the cells, so they are computed anew
  // before the copy replaces settings_.
  UpdateQHRFactors(next);
  settings_ = next;
  Log("TFormQHR.OkBtnClick " + QHRSettingsToText(settings_));
  return true;
}

TQHRSettings TFormQHR::GetQHRSettings() const {
  if (accepted_) return settings_;
  TQHRSettings empty;
  InitQHRSettings(empty);
  return empty;
}

void TFormQHR::accept() {
  // Stays false unless Validate returns true, so the dialog closes only after a check that ran to
  // its end and passed.
  bool ok = false;
  Guarded("TFormQHR.OkBtnClick", [&] { ok = Validate(); });
  if (ok) QDialog::accept();
}

// Both accept and reject of QDialog end here, so accepted_ follows every way of closing through
// them. It is set before the base call, so that it already holds when the finished signal goes
// out.
void TFormQHR::done(int result) {
  accepted_ = result == QDialog::Accepted;
  QDialog::done(result);
}

// With the scroll bars off, a grid lower than its header, rows and frame would hide channels. 8
// rows take 192 pixels besides header and frame.
void TFormQHR::AdjustHeight() {
  const int rows = grid_->rowCount();
  grid_->setFixedHeight(grid_->horizontalHeader()->height() + rows * kRowHeight + 2 * grid_->frameWidth());
  adjustSize();
  setFixedHeight(sizeHint().height());
}

}  // namespace qmx
