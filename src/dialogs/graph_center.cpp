/*
 * Two dialogs for the centre values of graphs: a grid with a row for each channel and for up to
 * two combinations, and a small form with one value and an offset slider. Both show numbers as
 * text and read them back through ParseGraphCenterText, which throws on bad input so that Ok can
 * refuse it. The grid puts channel rows first and then only the combinations in use;
 * SetCenterValues, RowChannel and OkBtnClick each walk that order and have to agree. Its cells
 * reach the stored values only in OkBtnClick, so Result is meaningful after that, while the sensor
 * form's Result reads the edit itself.
 */
#include "dialogs/graph_center.h"

#include <fmt/format.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>

#include "base/debug_conf.h"
#include "base/messages.h"
#include "base/qmx_settings.h"
#include "base/string_restrict_warning.h"
#include "dialogs/clock_alarm_form.h"  // CleanNumber
#include "dialogs/dialog_parts.h"
#include "sessions/session_item.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/screens.h"
#include "widgets/text.h"

namespace qmx {

namespace {

// Falls back to the default format while no settings object exists.
TFormatSettings WindowFormat() { return Settings ? Settings->FormatWin : TFormatSettings{}; }

// Replacing each point is enough, since the formatted numbers passed in have no thousands
// separators.
std::string WithSeparator(std::string s, char separator) {
  for (char& c : s)
    if (c == '.') c = separator;
  return s;
}

// Fixed notation with `decimals` places after rounding to `precision`
// significant digits.
std::string FixedText(double v, int precision, int decimals) {
  // Zero has no logarithm and needs no rounding. Infinite and NaN values are turned away in
  // GraphCenterText before they get here.
  if (v != 0.0) {
    const int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(v))));
    // With precision 13, 1234.5 has magnitude 3 and keeps 9 places, more than the 2 shown, so it
    // is not rounded here. 123456789012345.6 has magnitude 14 and keep = -2: scale is 0.01 and the
    // result reads 123456789012300.00.
    const int keep = precision - 1 - magnitude;  // decimals that are significant
    if (keep < decimals) {
      const double scale = std::pow(10.0, keep);
      v = std::round(v * scale) / scale;
    }
  }
  return fmt::format("{:.{}f}", v, decimals);
}

// A Qt font is sized either in pixels or in points, and pixelSize() is -1 in the second case, so
// the unit in use is scaled. The lower limit of 1 is there because Qt does not take sizes of zero
// or less. 12 pixels with factor 0.75 and add 0 become 9.
void ScaleFont(QFont& f, double factor, int add) {
  if (f.pixelSize() > 0)
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(f.pixelSize() * factor)) + add));
  else
    f.setPointSizeF(std::max(1.0, std::round(f.pointSizeF() * factor) + add));
}

// Owner drawing of the centre grid: a coloured square (channel) or circle
// (combination) with the row's number in column 0, white value cells.
class TCenterDelegate : public QStyledItemDelegate {
 public:
  explicit TCenterDelegate(TFormGraphCenterZT* form) : QStyledItemDelegate(form), form_(form) {}

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    Guarded("TFormGraphCenterZT.GridDrawCell", [&] { Draw(*p, option, index); });
  }

 private:
  void Draw(QPainter& p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QRect r = option.rect;
    // Paired with restore() below, so that pen, brush, font and antialiasing do not leak into the
    // next cell.
    p.save();
    p.fillRect(r, Qt::white);
    QFont f = form_->Grid()->font();
    const QString text = index.data(Qt::DisplayRole).toString();
    if (index.column() == 0) {
      const int32_t ch = form_->RowChannel(index.row());
      const TColor c = form_->RowColor(index.row());
      // Leaves a fifth of the row height free at the right and bottom: in a cell 20 pixels high
      // the inset is 4.
      const int inset = static_cast<int>(std::lround(r.height() * 0.2));
      const QRect box(QPoint(r.left() + 1, r.top() + 1), QPoint(r.right() - inset, r.bottom() - inset));
      p.setPen(Qt::NoPen);
      p.setBrush(ToQColor(c));
      // Numbers above 24 are combinations, drawn as circles, which need smoothing; the squares
      // keep sharp edges without it.
      p.setRenderHint(QPainter::Antialiasing, ch > 24);
      if (ch > 24)
        p.drawEllipse(box);
      else
        p.drawRect(box);
      ScaleFont(f, 0.75, 0);
      p.setFont(f);
      // The pen follows the fill colour, so the number stays readable on light and dark channels
      // alike.
      p.setPen(ToQColor(ContrastFontColor(c)));
      p.drawText(box, Qt::AlignHCenter | Qt::AlignVCenter, text);
    } else {
      ScaleFont(f, 1.0, 1);
      p.setFont(f);
      p.setPen(Qt::black);
      // Drawn over the white ground but before the text, which it would otherwise cover.
      if (option.state & QStyle::State_Selected) p.fillRect(r, QColor(0xE8, 0xF0, 0xFF));
      p.drawText(r, Qt::AlignRight | Qt::AlignVCenter, text + QLatin1Char(' '));
    }
    p.restore();
  }
  TFormGraphCenterZT* form_;
};

}  // namespace

// The text form depends on dataKind: 0.00012345 as gcdRelative gives 1.2345000E-04, 2.5 as gcdHmv
// gives 2.50, and other kinds show 11 decimals. The point is replaced by the separator of fs at
// the end, so the parser must be given the same fs.
std::string GraphCenterText(double v, int32_t dataKind, const TFormatSettings& fs) {
  // Rounding by magnitude does not work for NaN or infinity, so these skip it.
  if (!std::isfinite(v)) return FloatToStr(v, fs);
  std::string s;
  switch (dataKind) {
    case gcdRelative: s = fmt::format("{:.7E}", v); break;
    case gcdHmv: s = FixedText(v, 13, 2); break;
    default: s = FixedText(v, 22, 11); break;
  }
  return WithSeparator(std::move(s), fs.DecimalSeparator);
}

// Accepts a number with or without a trailing "NS" and throws EConvertError for anything else,
// which both dialogs' Ok checks rely on.
double ParseGraphCenterText(std::string_view text, const TFormatSettings& fs) {
  std::string s = CleanNumber(text, fs);
  // The length test keeps a bare "NS" from being cut down to an empty text. What is left after the
  // cut is cleaned once more before it is converted.
  if (s.size() > 2 && s.ends_with("NS")) {
    s.resize(s.size() - 2);
    s = CleanNumber(s, fs);
  }
  double v = 0.0;
  // The message quotes the text as it was typed, apart from outer blanks, not the cleaned form.
  if (!TryStrToFloat(s, v, fs))
    throw EConvertError(fmt::format("'{}' is not a valid floating point value", TrimText(text)));
  return v;
}

// ---- TFormGraphCenterZT ---------------------------------------------------------------------------

TFormGraphCenterZT::TFormGraphCenterZT(QWidget* parent) : QDialog(parent), fs_(WindowFormat()) {
  setObjectName(QStringLiteral("FormGraphCenterZT"));
  setWindowTitle(QStringLiteral("Center Graphic Channels"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  colorPanel_ = NewColorStrip(this, 8);
  layout->addWidget(colorPanel_);
  grid_ = new QTableWidget(this);
  grid_->setObjectName(QStringLiteral("Grid"));
  grid_->setColumnCount(2);
  grid_->setHorizontalHeaderLabels({QStringLiteral("Ch"), QStringLiteral("Center Value")});
  grid_->verticalHeader()->setVisible(false);
  grid_->verticalHeader()->setDefaultSectionSize(kRowHeight);
  grid_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  grid_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  grid_->horizontalHeader()->setFixedHeight(kRowHeight);
  // As wide as the rows are high, which makes the channel cells square.
  grid_->setColumnWidth(0, kRowHeight);
  grid_->setColumnWidth(1, kValueWidth);
  grid_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The table does not take ownership of a delegate; the form, given as its parent, deletes it.
  grid_->setItemDelegate(new TCenterDelegate(this));
  // Exactly both columns and the frame on each side, so nothing is cut off although the horizontal
  // scroll bar is off.
  grid_->setFixedWidth(kRowHeight + kValueWidth + 2 * grid_->frameWidth());
  layout->addWidget(grid_);
  bottomPanel_ = new QWidget(this);
  auto* bl = new QHBoxLayout(bottomPanel_);
  bl->setContentsMargins(6, 6, 6, 6);
  btnClear_ = new QPushButton(QStringLiteral("Clear"), bottomPanel_);
  btnOk_ = new QPushButton(QStringLiteral("Ok"), bottomPanel_);
  btnCancel_ = new QPushButton(QStringLiteral("Cancel"), bottomPanel_);
  btnOk_->setDefault(true);
  bl->addWidget(btnClear_);
  bl->addStretch(1);
  bl->addWidget(btnOk_);
  bl->addWidget(btnCancel_);
  layout->addWidget(bottomPanel_);
  connect(btnClear_, &QPushButton::clicked, this, [this] { Guarded("TFormGraphCenterZT.ClearBtnClick", [&] { ClearBtnClick(); }); });
  connect(btnOk_, &QPushButton::clicked, this, [this] {
    Guarded("TFormGraphCenterZT.OkBtnClick", [&] {
      // The dialog closes only when each cell could be read; otherwise OkBtnClick has shown the
      // reason.
      if (OkBtnClick()) accept();
    });
  });
  connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
  // Gives both records defined contents, as RowColor may read them before Load is called.
  InitChannelData(channels_, cdkReal);
  InitChannelData(linCombs_, cdkLinComb);
}

void TFormGraphCenterZT::Load(const TGraphCenterValues& v) {
  setWindowTitle(ToQ(v.Caption));
  SetSource(v.Color, v.Channels, v.LinCombs);
  SetCenterValues(v.Values, v.LinCombValues, v.DataKind);
}

// Reads the stored members, not the cells, so typed text counts only after OkBtnClick has taken it
// over.
TGraphCenterValues TFormGraphCenterZT::Result() const {
  TGraphCenterValues r;
  r.Caption = FromQ(windowTitle());
  r.Color = color_;
  r.Channels = channels_;
  r.LinCombs = linCombs_;
  r.DataKind = dataKind_;
  for (int32_t n = 1; n <= valueCount_; ++n) r.Values.push_back(GetCenterValue(n));
  // Either both places are filled or none. With only L2 in use at 3.5 this gives {0, 3.5}, which
  // SetCenterValues turns back into the same single row.
  if (linCombCount_ > 0) r.LinCombValues = {GetLinCombCenterValue(1), GetLinCombCenterValue(2)};
  return r;
}

void TFormGraphCenterZT::SetSource(TColor color, const TZT_ChannelData& channels, const TZT_ChannelData& linCombs) {
  color_ = color;
  SetStripColor(colorPanel_, color);
  channels_ = channels;
  linCombs_ = linCombs;
}

void TFormGraphCenterZT::SetSource(const TSessionItem* session, const TZT_ChannelData& channels,
                                   const TZT_ChannelData& linCombs) {
  // Without a session the strip gets the neutral button colour.
  SetSource(session != nullptr ? session->Color : clBtnFace, channels, linCombs);
}

// Rebuilds the rows. A combination value that is missing or 0 gets no row: three channels with
// combinations {0, 5} give the rows 1, 2, 3 and L2.
void TFormGraphCenterZT::SetCenterValues(const std::vector<double>& values, const std::vector<double>& linCombValues,
                                         int32_t dataKind) {
  values_ = values;
  valueCount_ = static_cast<int32_t>(values.size());
  dataKind_ = dataKind;
  linCombCount_ = 0;
  for (size_t k = 0; k < 2; ++k) {
    linCombValues_[k] = k < linCombValues.size() ? linCombValues[k] : 0.0;
    // NaN != 0: a missing newest value still gets its row.
    linCombShown_[k] = k < linCombValues.size() && linCombValues[k] != 0.0;
    if (linCombShown_[k]) ++linCombCount_;
  }
  // The rows have to exist before put is called, as setItem has no effect on a row outside the
  // table.
  grid_->setRowCount(valueCount_ + linCombCount_);
  auto put = [&](int row, const std::string& first, double value) {
    auto* a = new QTableWidgetItem(ToQ(first));
    // Without the editable flag the channel number cannot be typed over; the value cells keep the
    // default flags and can be edited.
    a->setFlags(Qt::ItemIsEnabled);
    grid_->setItem(row, 0, a);
    grid_->setItem(row, 1, new QTableWidgetItem(ToQ(GraphCenterText(value, dataKind_, fs_) + " ")));
  };
  for (int32_t j = 0; j < valueCount_; ++j) put(j, std::to_string(j + 1), values_[static_cast<size_t>(j)]);
  int row = valueCount_;
  QMX_STRING_RESTRICT_OFF
  for (int32_t k = 1; k <= 2; ++k)
    if (linCombShown_[k - 1]) put(row++, "L" + std::to_string(k), linCombValues_[static_cast<size_t>(k - 1)]);
  QMX_STRING_RESTRICT_ON
  AdjustHeight();
}

// Maps a row to 1..24 for a channel, 25 or 26 for a combination and 0 for no row.
int32_t TFormGraphCenterZT::RowChannel(int32_t row) const {
  if (row < 0) return 0;
  if (row < valueCount_) return row + 1;
  int32_t seen = 0;
  // seen counts only the combinations that have a row, because && skips the increment for a hidden
  // one. With 3 channels and only L2 shown, k = 1 leaves seen at 0 and k = 2 matches row 3, giving
  // 26.
  for (int32_t k = 1; k <= 2; ++k)
    if (linCombShown_[k - 1] && valueCount_ + seen++ == row) return 24 + k;
  return 0;
}

// Combinations have their own colour record, numbered from 1, hence the 24 taken off.
TColor TFormGraphCenterZT::RowColor(int32_t row) const {
  const int32_t ch = RowChannel(row);
  if (ch > 24) return GetChannelDataColor(linCombs_, ch - 24);
  // The colour of a channel is shown whatever the record's channel count.
  return ch >= 1 ? channels_.Color[static_cast<size_t>(ch - 1)] : clBtnFace;
}

void TFormGraphCenterZT::AdjustHeight() {
  DebugLog(dcGraphicChild, fmt::format("TFormGraphCenterZT.AdjustHeight Height={}, ClientHeight={}, Grid={}, BottomPanel1.Top={}",
                                       height(), height(), grid_->height(), bottomPanel_->y()));
  // Header, rows and both frame edges, so that all rows are visible without scrolling.
  const int gridHeight = grid_->horizontalHeader()->height() + grid_->rowCount() * kRowHeight + 2 * grid_->frameWidth();
  grid_->setFixedHeight(gridHeight);
  // The panel's size hint is used because its real height is not reliable before the first layout.
  const int h = colorPanel_->height() + gridHeight + bottomPanel_->sizeHint().height();
  if (height() != h) setFixedHeight(h);
  DebugLog(dcGraphicChild, fmt::format("TFormGraphCenterZT.AdjustHeight END Height={}, ClientHeight={}, Grid={}, BottomPanel1.Top={}",
                                       height(), height(), grid_->height(), bottomPanel_->y()));
}

// n counts from 1; a number outside the loaded values gives 0.
double TFormGraphCenterZT::GetCenterValue(int32_t n) const {
  return n >= 1 && n <= valueCount_ ? values_[static_cast<size_t>(n - 1)] : 0.0;
}

// k is 1 or 2; a combination without a row gives 0, the same value that hides it in
// SetCenterValues.
double TFormGraphCenterZT::GetLinCombCenterValue(int32_t k) const {
  return k >= 1 && k <= 2 && linCombShown_[k - 1] ? linCombValues_[static_cast<size_t>(k - 1)] : 0.0;
}

// Changes the cell texts only. The stored values stay until Ok, so Cancel still drops the
// clearing.
void TFormGraphCenterZT::ClearBtnClick() {
  for (int r = 0; r < grid_->rowCount(); ++r)
    if (QTableWidgetItem* it = grid_->item(r, 1)) it->setText(QStringLiteral("0"));
}

bool TFormGraphCenterZT::OkBtnClick() {
  // Declared outside the try block because the handler needs it to tell which cell failed.
  int row = 0;
  try {
    for (; row < valueCount_; ++row)
      values_[static_cast<size_t>(row)] = ParseGraphCenterText(FromQ(grid_->item(row, 1)->text()), fs_);
    for (int32_t k = 1; k <= 2; ++k) {
      // A hidden combination has no row, so row must not move on for it; otherwise L2 would be
      // read from the wrong row.
      if (!linCombShown_[k - 1]) continue;
      linCombValues_[static_cast<size_t>(k - 1)] = ParseGraphCenterText(FromQ(grid_->item(row, 1)->text()), fs_);
      ++row;
    }
  } catch (const EConvertError&) {
    // Values parsed before the faulty cell keep their new value.
    const QTableWidgetItem* label = grid_->item(row, 0);
    // A channel is named by its number and a combination by the text in column 0, such as L1.
    const std::string what = row < valueCount_ ? "channel " + std::to_string(row + 1)
                                               : (label != nullptr ? FromQ(label->text()) : std::string());
    RefuseField(this, grid_, "Center Value of " + what, std::string(TrimText(FromQ(grid_->item(row, 1)->text()))),
                fmt::format("Enter a decimal number such as 1{}5 or 0.", fs_.DecimalSeparator));
    // Leads the user to the faulty cell once the message has been given.
    grid_->setCurrentCell(row, 1);
    return false;
  }
  return true;
}

// ---- TFormGraphCenterSensor -----------------------------------------------------------------------

TFormGraphCenterSensor::TFormGraphCenterSensor(QWidget* parent) : QDialog(parent), fs_(WindowFormat()) {
  setObjectName(QStringLiteral("FormGraphCenterSensor"));
  setWindowTitle(QStringLiteral("Set center value"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  colorPanel_ = NewColorStrip(this, 8);
  layout->addWidget(colorPanel_);
  auto* body = new QVBoxLayout();
  body->setContentsMargins(10, 4, 10, 10);
  labelChildCaption_ = new QLabel(this);
  labelChildCaption_->setObjectName(QStringLiteral("LabelChildCaption"));
  body->addWidget(labelChildCaption_);
  auto* row1 = new QHBoxLayout();
  row1->addWidget(new QLabel(QStringLiteral("Center value: "), this));
  edit_ = new QLineEdit(this);
  edit_->setObjectName(QStringLiteral("EditCenterValue"));
  edit_->setMinimumWidth(160);
  row1->addWidget(edit_, 1);
  body->addLayout(row1);
  auto* row2 = new QHBoxLayout();
  row2->addWidget(new QLabel(QStringLiteral("move Center:"), this), 0, Qt::AlignTop);
  auto* trackBox = new QVBoxLayout();
  trackBar_ = new QSlider(Qt::Horizontal, this);
  trackBar_->setObjectName(QStringLiteral("TrackBarOffset"));
  // The same limits are tested in SetOffset and written as labels under the slider; the three have
  // to change together.
  trackBar_->setRange(-4, 4);
  trackBar_->setPageStep(1);
  trackBar_->setSingleStep(1);
  trackBar_->setValue(0);
  trackBar_->setTickPosition(QSlider::TicksBelow);
  trackBar_->setTickInterval(1);
  trackBox->addWidget(trackBar_);
  auto* ticks = new QHBoxLayout();
  ticks->addWidget(new QLabel(QStringLiteral("-4"), this));
  ticks->addStretch(1);
  ticks->addWidget(new QLabel(QStringLiteral("0"), this));
  ticks->addStretch(1);
  ticks->addWidget(new QLabel(QStringLiteral("4"), this));
  trackBox->addLayout(ticks);
  auto* dir = new QHBoxLayout();
  dir->addWidget(new QLabel(QStringLiteral("down"), this));
  dir->addStretch(1);
  dir->addWidget(new QLabel(QStringLiteral("up"), this));
  trackBox->addLayout(dir);
  row2->addLayout(trackBox, 1);
  body->addLayout(row2);
  body->addLayout(NewOkCancelRow(this, btnOk_, btnCancel_));
  layout->addLayout(body);
  setMinimumWidth(TitleFitWidth(windowTitle()));
}

// The offset comes last because SetCenterValue puts the slider back to 0.
void TFormGraphCenterSensor::Load(const TSensorCenter& c) {
  SetColor(c.Color);
  SetChildCaption(c.Caption);
  SetCenterValue(c.Value);
  SetOffset(c.Offset);
}

// Not const, as GetCenterValue may rewrite the edit. Color is not filled in.
TSensorCenter TFormGraphCenterSensor::Result() {
  TSensorCenter r;
  r.Caption = FromQ(labelChildCaption_->text());
  r.Value = GetCenterValue();
  r.Offset = GetOffset();
  return r;
}

void TFormGraphCenterSensor::SetColor(TColor color) { SetStripColor(colorPanel_, color); }
void TFormGraphCenterSensor::SetChildCaption(const std::string& caption) { labelChildCaption_->setText(ToQ(caption)); }

// Remembers the value as the one to fall back on when the edit cannot be read. The slider goes to
// 0, since an offset set before belonged to the former centre.
void TFormGraphCenterSensor::SetCenterValue(double value) {
  edit_->setText(ToQ(FloatToStr(value, fs_)));
  centerValue_ = value;
  trackBar_->setValue(0);
  edit_->setFocus();
}

// An unreadable text is replaced in the edit by the value last given to SetCenterValue, which is
// also returned, so the caller gets a number without an exception.
double TFormGraphCenterSensor::GetCenterValue() {
  double v = 0.0;
  try {
    v = ParseGraphCenterText(FromQ(edit_->text()), fs_);
  } catch (const EConvertError&) {
    edit_->setText(ToQ(FloatToStr(centerValue_, fs_)));
    return centerValue_;
  }
  return v;
}

// Checks the text before closing, so that after Ok GetCenterValue does not silently fall back to
// the old value. The parsed number is not kept; Result reads the edit again.
void TFormGraphCenterSensor::accept() {
  bool ok = false;
  Guarded("TFormGraphCenterSensor.OkBtnClick", [&] {
    const std::string typed(TrimText(FromQ(edit_->text())));
    try {
      ParseGraphCenterText(typed, fs_);
      ok = true;
    } catch (const EConvertError&) {
      RefuseField(this, edit_, "Center value", typed,
                  fmt::format("Enter a decimal number such as 20{}5.", fs_.DecimalSeparator));
    }
  });
  // Reached after a refusal too; ok is still false then and the dialog stays open.
  if (ok) QDialog::accept();
}

int32_t TFormGraphCenterSensor::GetOffset() const { return trackBar_->value(); }

// An offset outside the range becomes 0 and not the nearest end: 7 gives 0, where the slider alone
// would stop at 4.
void TFormGraphCenterSensor::SetOffset(int32_t n) { trackBar_->setValue(n >= -4 && n <= 4 ? n : 0); }

}  // namespace qmx
