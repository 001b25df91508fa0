/*
 * Shows one grid row per channel with an editable value beside the one measured now, and hands
 * back the edited values once Ok has accepted every row. SetMode comes first, because loading,
 * formatting and checking all branch on mode_; LoadFromSession then gathers a TNomFreqSource and
 * LoadSource puts it on the grid. Until Ok the edits exist only as cell text: CellChanged tidies
 * it, TakeCurrent overwrites it, and Validate reads it back into values_. loading_ mutes
 * CellChanged while ShowRows or CellChanged itself writes cells.
 */
#include "dialogs/nom_freq_form.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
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

// Limits in Hz, both still allowed; the upper one comes to 125 * 1048576 = 131072000.
constexpr double kMinFreq = 4000.0;
constexpr double kMaxFreq = 125.0 * 1048576.0;
constexpr int32_t kGoldenrod = 0x20A5DA;
constexpr int32_t kLightGrey = 0xD3D3D3;
constexpr int kRowHeight = 24;
constexpr int kNumberWidth = 28;
constexpr int kArrowWidth = 36;
const QString kArrow = QStringLiteral("\u2190");

// Zero is out of range by this test, so callers that accept 0 check for it separately.
bool OutOfRange(double v) { return v < kMinFreq || v > kMaxFreq; }

}  // namespace

TFormNomFreq::TFormNomFreq(QWidget* parent) : QDialog(parent), fs_(WindowNumberFormat()) {
  setObjectName(QStringLiteral("FormNomFreq"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  colorPanel_ = AddColorStrip(this, layout);
  calibPanel_ = new QFrame(this);
  calibPanel_->setObjectName(QStringLiteral("CalibPanel"));
  auto* calib = new QHBoxLayout(calibPanel_);
  calib->setContentsMargins(6, 3, 6, 3);
  cbUseDeviceCalib_ = new QCheckBox(QStringLiteral("Enable Calibration"), calibPanel_);
  cbUseDeviceCalib_->setObjectName(QStringLiteral("cbUseDeviceCalib"));
  calib->addWidget(cbUseDeviceCalib_);
  layout->addWidget(calibPanel_);
  // clicked, unlike toggled, is not emitted by setChecked, so SetMode and LoadSource can set the
  // box without running the handler.
  connect(cbUseDeviceCalib_, &QCheckBox::clicked, this,
          [this] { Guarded("TFormNomFreq.cbUseDeviceCalibClick", [&] { UseDeviceCalibClick(); }); });

  grid_ = new QTableWidget(this);
  grid_->setObjectName(QStringLiteral("Grid"));
  grid_->setColumnCount(4);
  grid_->verticalHeader()->setVisible(false);
  grid_->verticalHeader()->setDefaultSectionSize(kRowHeight);
  grid_->horizontalHeader()->setFixedHeight(kRowHeight);
  grid_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  grid_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  // Every key reaches the cell as typed; Ok refuses what does not parse.
  layout->addWidget(grid_);
  // The grid counts rows from 0, TakeCurrent from 1; its row 0 is kept for the title row below.
  connect(grid_, &QTableWidget::cellClicked, this, [this](int row, int column) {
    if (column == 2) Guarded("TFormNomFreq.GridSelectCell", [&] { TakeCurrent(row + 1); });
  });
  connect(grid_->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
    if (column == 2) Guarded("TFormNomFreq.GridFixedCellClick", [&] { TakeCurrent(0); });
  });
  // Also fires when code writes a cell, which is why CellChanged looks at loading_.
  connect(grid_, &QTableWidget::cellChanged, this, [this](int row, int column) {
    Guarded("TFormNomFreq.GridEditEnd", [&] { CellChanged(row, column); });
  });

  AddOkCancelRow(this, layout);
  // Must stay last: it uses the check box, the grid and the calibration panel created above.
  SetMode(0);
}

// Any mode but 1 becomes 0. Only titles, widths and flags change here; the rows keep their old
// content until LoadSource runs, so load again after a change of mode. In mode 1 the grid stays
// locked until then.
void TFormNomFreq::SetMode(int32_t mode) {
  mode_ = mode == 1 ? 1 : 0;
  cbUseDeviceCalib_->setChecked(false);
  source_.WriteDevice = false;
  editable_ = mode_ == 0;
  const int valueWidth = mode_ == 1 ? 100 : 200;
  if (mode_ == 1) {
    setWindowTitle(QStringLiteral("Calibration Values"));
    grid_->setHorizontalHeaderLabels({QStringLiteral("Ch"), QStringLiteral("Calibration"), kArrow,
                                      QStringLiteral("Current Offset")});
  } else {
    setWindowTitle(QStringLiteral("Nominal Frequencies"));
    grid_->setHorizontalHeaderLabels({QStringLiteral("Ch"), QStringLiteral("Nominal Frequency"), kArrow,
                                      QStringLiteral("Current Frequency Average")});
  }
  calibPanel_->setVisible(mode_ == 1);
  const int widths[] = {kNumberWidth, valueWidth, kArrowWidth, valueWidth};
  // The dialog is exactly as wide as its columns: 28 + 200 + 36 + 200 = 464 pixels in mode 0 and
  // 264 in mode 1, plus the grid's frame on both sides.
  int total = 2 * grid_->frameWidth();
  for (int c = 0; c < 4; ++c) {
    grid_->setColumnWidth(c, widths[c]);
    total += widths[c];
  }
  setFixedWidth(total);
}

// Settings come from a single snapshot, measured values from the session's stores. Only the fields
// of the current mode are filled; the others keep their defaults, RefChannel = true among them.
void TFormNomFreq::LoadFromSession(TZTSessionItem& session) {
  TNomFreqSource s;
  const auto snapshot = session.Snapshot();
  s.CaptionPrefix = SourceCaptionPrefix(session);
  s.Colour = session.Color;
  for (int32_t c = 1; c <= kQHRChannelCount; ++c) {
    const size_t i = size_t(c - 1);
    s.Colours[i] = GetChannelDataColor(session.Channels, c);
    s.HighResolution[i] = snapshot->QHRSettings.Items[i].Enabled;
    if (mode_ == 1) {
      s.Calculated[i] = session.GetHmvStore()->GetChannelCalibration(c);
    } else {
      s.Value[i] = snapshot->NominalFrequency(c);
      s.Calculated[i] = session.GetQmbStore()->GetFrequGltt(c);
    }
  }
  if (mode_ == 1) {
    s.ChannelCount = session.GetHmvStore()->GetChannelCount();
    // Version 60 itself does not qualify; 61 is the first that does.
    s.WriteDevice = snapshot->FirmwareVersion > 60;
    s.UseDeviceCalib = snapshot->UseDeviceCalibration;
    s.DeviceCalibReceived = session.GetHmvStore()->GetCalibrationReceived();
    const auto device = session.GetHmvStore()->GetDeviceCalibration();
    for (int32_t c = 1; c <= kQHRChannelCount; ++c) s.DeviceCalibration[size_t(c - 1)] = device[size_t(c - 1)];
    // The session is captured by reference and is called again on Ok, so it must outlive the
    // loaded source. The factor is copied and stays as it was at load time.
    s.CheckCalibration = [&session, factor = snapshot->CalibFactorFloatToInt](double& v) {
      return session.CheckCalibrationRangeWith(v, factor);
    };
  } else {
    s.ChannelCount = session.GetQmbStore()->GetChannelCount();
  }
  LoadSource(std::move(s));
}

void TFormNomFreq::LoadSource(TNomFreqSource source) {
  // Mode 0 drops the flag whatever the source says, so WriteDevice() can be true only in mode 1.
  const bool writeDevice = mode_ == 1 && source.WriteDevice;
  source_ = std::move(source);
  source_.WriteDevice = writeDevice;
  // A dialog that is used again must not still report the Ok of its last run.
  setResult(QDialog::Rejected);
  SetStripColor(colorPanel_, source_.Colour);
  setWindowTitle(ToQ(source_.CaptionPrefix + (mode_ == 1 ? " Calibration Values" : " Nominal Frequencies")));
  // Zero or less means all channels, and a larger count is cut down, so rows never index past the
  // per-channel arrays.
  channelCount_ = source_.ChannelCount <= 0 ? kQHRChannelCount : std::min(source_.ChannelCount, kQHRChannelCount);
  values_ = source_.Value;
  loading_ = true;
  grid_->setRowCount(channelCount_);
  loading_ = false;
  if (mode_ == 1) {
    cbUseDeviceCalib_->setChecked(source_.UseDeviceCalib);
    // Called by hand because setChecked raises no click; it picks the calibration values, sets
    // editable_ and draws the rows.
    UseDeviceCalibClick();
  } else {
    editable_ = true;
    ShowRows();
  }
  AdjustHeight();
}

// Each click starts again from the loaded device values, so edits typed since then are lost.
// Editing needs the box ticked, a calibration received from the device and firmware that takes
// one.
void TFormNomFreq::UseDeviceCalibClick() {
  if (mode_ != 1) return;
  values_ = source_.DeviceCalibration;
  editable_ = cbUseDeviceCalib_->isChecked() && source_.DeviceCalibReceived && source_.WriteDevice;
  ShowRows();
}

std::string TFormNomFreq::FormatValue(double value) const {
  if (mode_ == 1) {
    if (value == 0) return "0 ns";
    // fmt writes a point here, which is then replaced by the display separator. Ok reads this text
    // back, so a calibration of 12.3456 is shown, and later stored, as 12.346.
    return NormalizeDecimalSeparator(fmt::format("{:.3f}", value), fs_.DecimalSeparator) + " ns";
  }
  // Tested before the range, since 0 lies below the minimum and would otherwise show as dashes.
  if (value == 0) return "0 Hz";
  if (OutOfRange(value)) return "----";
  return GroupedFixed(value, 11, fs_) + " Hz";
}

bool TFormNomFreq::ReadValue(const std::string& text, double& value) const {
  if (text == "----") {
    value = 0;
    return true;
  }
  const std::string clean = CleanUnitNumber(text, mode_ == 1 ? "NS" : "HZ", fs_);
  // The finite check turns away infinity and NaN, which the range comparisons alone would not
  // catch for NaN.
  return TryStrToFloat(clean, value, fs_) && std::isfinite(value);
}

// Rows count from 1. editable_ locks the whole grid; after that the reference channel (mode 1) and
// high resolution channels (mode 0) are locked one by one.
bool TFormNomFreq::CanEditRow(int32_t row) const {
  if (!editable_ || row < 1 || row > channelCount_) return false;
  if (mode_ == 1 && source_.RefChannel && row == 1) return false;
  if (mode_ == 0 && source_.HighResolution[size_t(row - 1)]) return false;
  return true;
}

void TFormNomFreq::ShowRows() {
  // setItem raises cellChanged, so the handler is muted until all rows are in place. The grid owns
  // the new items and deletes those they replace.
  loading_ = true;
  const QColor grey = ToQColor(kLightGrey);
  const QColor white = ToQColor(clWhite);
  for (int32_t n = 1; n <= channelCount_; ++n) {
    const size_t i = size_t(n - 1);
    const int row = n - 1;
    const bool editable = CanEditRow(n);
    const bool highRes = mode_ == 0 && source_.HighResolution[i];
    auto* number = new QTableWidgetItem(QString::number(n));
    number->setFlags(Qt::ItemIsEnabled);
    number->setTextAlignment(Qt::AlignCenter);
    number->setBackground(ToQColor(source_.Colours[i]));
    number->setForeground(ToQColor(GetFontColor(ResolveColor(source_.Colours[i]))));
    grid_->setItem(row, 0, number);
    auto* value = new QTableWidgetItem(ToQ(FormatValue(values_[i])));
    value->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setFlags(editable ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable : Qt::ItemIsEnabled);
    value->setBackground(editable ? white : grey);
    if (highRes) {
      value->setBackground(grey);
      // A colour as decoration is drawn as a small swatch beside the text.
      value->setData(Qt::DecorationRole, ToQColor(kGoldenrod));
      value->setToolTip(QStringLiteral("High Resolution"));
    }
    grid_->setItem(row, 1, value);
    const bool noArrow = mode_ == 1 && source_.RefChannel && n == 1;
    auto* arrow = new QTableWidgetItem(noArrow ? QString() : kArrow);
    arrow->setFlags(Qt::ItemIsEnabled);
    arrow->setTextAlignment(Qt::AlignCenter);
    // The background follows the state of the whole grid, the greyed arrow that of the single row.
    arrow->setBackground(editable_ ? ToQColor(clBtnFace) : grey);
    if (!editable) arrow->setForeground(ToQColor(0x808080));
    grid_->setItem(row, 2, arrow);
    double current = source_.Calculated[i];
    // Called for its effect on current, which it may fold; the verdict is ignored, so a refused
    // value is still displayed.
    if (mode_ == 1 && source_.CheckCalibration) source_.CheckCalibration(current);
    auto* calc = new QTableWidgetItem(ToQ(FormatValue(current)));
    calc->setFlags(Qt::ItemIsEnabled);
    calc->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    calc->setBackground(grey);
    grid_->setItem(row, 3, calc);
  }
  loading_ = false;
}

// Rewrites a finished edit in display form: 5 becomes "5.000 ns" in mode 1, and "----" becomes "0
// Hz" in mode 0. values_ is not touched, and mode 1 leaves the range check to Validate.
void TFormNomFreq::CellChanged(int row, int column) {
  if (loading_ || column != 1 || row < 0 || row >= channelCount_) return;
  const std::string text = CellText(row + 1, 1);
  double v = 0;
  // A text that is no number, or a frequency out of range, stays as typed
  // so that Ok refuses it.
  if (!ReadValue(text, v) || (mode_ == 0 && v != 0 && OutOfRange(v))) return;
  // Without this, setText would call the handler again from within itself.
  loading_ = true;
  grid_->item(row, 1)->setText(ToQ(FormatValue(v)));
  loading_ = false;
}

// Row 0 runs the loop over 1 to channelCount_, any other row makes it run once. Locked rows are
// skipped, so the title click changes only what could be typed.
void TFormNomFreq::TakeCurrent(int32_t row) {
  if (!editable_) return;
  for (int32_t n = row == 0 ? 1 : row; n <= (row == 0 ? channelCount_ : row); ++n) {
    if (!CanEditRow(n)) continue;
    DebugLog(dcUserInput, fmt::format("TFormNomFreq take current Ch={} {}", n, CellText(n, 3)));
    // Copies the displayed text with its rounding, not the exact measurement; the write then
    // passes through CellChanged like a typed value.
    grid_->item(n - 1, 1)->setText(ToQ(CellText(n, 3)));
  }
}

std::string TFormNomFreq::CellText(int32_t row, int column) const {
  const QTableWidgetItem* it = grid_->item(row - 1, column);
  return it == nullptr ? std::string() : FromQ(it->text());
}

bool TFormNomFreq::UseDeviceCalib() const { return cbUseDeviceCalib_->isChecked(); }

// Channels above channelCount_ have no row and return what was loaded.
double TFormNomFreq::GetChannelValue(int32_t channel) const {
  if (channel < 1 || channel > kQHRChannelCount) return 0;
  return values_[size_t(channel - 1)];
}

bool TFormNomFreq::Validate() {
  // Closes an open cell editor first, so that the text being typed is part of the check.
  EndPendingEdit(grid_);
  const std::string caption = FromQ(windowTitle());
  // Values are collected in a copy that replaces values_ only after the last row has passed;
  // channels without a row keep theirs.
  TChannelValues next = values_;
  // Each refusal names the channel and the column's field; the cell gets the focus.
  const std::string field = mode_ == 1 ? "Calibration" : "Nominal Frequency";
  const auto refuse = [&](int32_t n, const std::string& message) {
    RefuseCell(this, grid_, n - 1, 1, FieldMessage(ChannelField(n, field), message));
    return false;
  };
  // Locked rows are read as well; dashes in them count as 0 and pass.
  for (int32_t n = 1; n <= channelCount_; ++n) {
    const std::string text = CellText(n, 1);
    double v = 0;
    if (!ReadValue(text, v)) return refuse(n, "Invalid floating point input " + text);
    if (mode_ == 0 && v != 0 && OutOfRange(v)) return refuse(n, "Frequency out of range (4kHz ... 130 MHz)");
    // The check may fold v, and the folded value is the one stored below.
    if (mode_ == 1 && source_.CheckCalibration && !source_.CheckCalibration(v))
      return refuse(n, "Calibration value " + FloatToStr(v) + " out of range");
    next[size_t(n - 1)] = v;
  }
  values_ = next;
  return true;
}

void TFormNomFreq::accept() {
  // Starts false, so the dialog closes only if Validate ran to its end and agreed.
  bool ok = false;
  Guarded("TFormNomFreq.btnOkClick", [&] { ok = Validate(); });
  if (ok) QDialog::accept();
}

void TFormNomFreq::AdjustHeight() {
  // Scroll bars are off, so every row must fit: 24 channels need 24 + 24 * 24 = 600 pixels plus
  // the frame.
  grid_->setFixedHeight(grid_->horizontalHeader()->height() + channelCount_ * kRowHeight + 2 * grid_->frameWidth());
  adjustSize();
  // An earlier load may have fixed another height, so it is set anew from the size hint.
  setFixedHeight(sizeHint().height());
}

}  // namespace qmx
