#include "dialogs/clock_alarm_form.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <fmt/format.h>

#include <cmath>

#include "base/messages.h"
#include "dialogs/dialog_parts.h"
#include "dialogs/source_dialog_parts.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

constexpr double kMinFreq = 4000.0;
constexpr double kMaxFreq = 125.0 * 1048576.0;
constexpr int kRowHeight = 20;
constexpr int kTitleHeight = 32;
constexpr int kMaxVisibleRows = 12;

}  // namespace

std::string CleanNumber(std::string_view text, const TFormatSettings& fs) { return CleanUnitNumber(text, "HZ", fs); }

std::string FormatHz(double value, const TFormatSettings& fs) { return GroupedFixed(value, 2, fs) + " Hz"; }

TFormClockAlarm::TFormClockAlarm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormClockAlarm"));
  setWindowTitle(QStringLiteral("Clock Warnings"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 6);
  colorPanel_ = new QFrame(this);
  colorPanel_->setObjectName(QStringLiteral("ColorPanel"));
  colorPanel_->setFixedHeight(8);
  colorPanel_->setAutoFillBackground(true);
  layout->addWidget(colorPanel_);
  grid_ = new QTableWidget(this);
  grid_->setObjectName(QStringLiteral("Grid"));
  grid_->setColumnCount(5);
  grid_->setHorizontalHeaderLabels({QStringLiteral("Ch"), QStringLiteral("Nominal Frequency"),
                                    QStringLiteral("Margin"), QStringLiteral("Warning\nChannel"),
                                    QStringLiteral("Warning\nReference clock")});
  grid_->verticalHeader()->setVisible(false);
  grid_->verticalHeader()->setDefaultSectionSize(kRowHeight);
  grid_->horizontalHeader()->setFixedHeight(kTitleHeight);
  const int widths[] = {kRowHeight + 6, 118, 70, 60, 98};
  for (int c = 0; c < 5; ++c) grid_->setColumnWidth(c, widths[c]);
  grid_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  layout->addWidget(grid_, 1);
  connect(grid_, &QTableWidget::cellClicked, this, [this](int row, int column) {
    Guarded("TFormClockAlarm.GridSelectCell", [&] { ToggleCell(row, column); });
  });

  TWarningInputs inputs;
  layout->addLayout(NewWarningInputs(this, inputs));
  repeat_ = inputs.Repeat;
  idle_ = inputs.Idle;
  cbAddLog_ = inputs.AddLog;
  layout->addLayout(NewWarningButtons(this));
  setFixedWidth(kRowHeight + 6 + 118 + 70 + 60 + 98 + 2 * grid_->frameWidth() + 18);
}

void TFormClockAlarm::SetFormat(const TFormatSettings& fs) { fs_ = fs; }

void TFormClockAlarm::LoadAlarms(int32_t sessionIndex, int32_t colour, const TClockAlarmDefs& defs,
                                 int32_t channelCount) {
  setWindowTitle(QStringLiteral("[%1] Clock Warnings").arg(QLatin1Char(SessionLetter(sessionIndex))));
  QPalette p = colorPanel_->palette();
  p.setColor(QPalette::Window, ToQColor(colour));
  colorPanel_->setPalette(p);
  defs.AssignTo(alarmDefs_);
  const int rows = std::clamp(channelCount, 0, kClockAlarmChannels);
  grid_->setRowCount(rows);
  for (int r = 0; r < rows; ++r) {
    const TClockAlarmItem& item = alarmDefs_.GetItem(r + 1);
    auto* ch = new QTableWidgetItem(QString::number(r + 1));
    ch->setFlags(Qt::ItemIsEnabled);
    ch->setTextAlignment(Qt::AlignCenter);
    ch->setBackground(ToQColor(item.Color));
    ch->setForeground(ToQColor(GetFontColor(item.Color)));
    ch->setToolTip(ToQ(item.Name));
    grid_->setItem(r, 0, ch);
    grid_->setItem(r, 1, new QTableWidgetItem(ToQ(FormatHz(item.Freq, fs_))));
    grid_->setItem(r, 2, new QTableWidgetItem(ToQ(FloatToStr(item.Eps, fs_) + " Hz")));
    for (int c = 3; c <= 4; ++c) {
      auto* flag = new QTableWidgetItem;
      flag->setFlags(Qt::ItemIsEnabled);
      const bool on = c == 3 ? item.Alarm : item.RefAlarm;
      flag->setCheckState(on ? Qt::Checked : Qt::Unchecked);
      flag->setData(Qt::UserRole, on ? QStringLiteral("Yes") : QStringLiteral("No"));
      grid_->setItem(r, c, flag);
    }
  }
  repeat_->setText(QString::number(alarmDefs_.Repeat));
  idle_->setText(QString::number(alarmDefs_.Idle));
  cbAddLog_->setChecked(alarmDefs_.LogAlarm);
  AdjustHeight();
}

void TFormClockAlarm::AdjustHeight() {
  const int rows = std::min(grid_->rowCount(), kMaxVisibleRows);
  grid_->setFixedHeight(kTitleHeight + rows * kRowHeight + 2 * grid_->frameWidth() + 2);
  adjustSize();
}

std::string TFormClockAlarm::CellText(int row, int column) const {
  const QTableWidgetItem* item = grid_->item(row, column);
  if (item == nullptr) return {};
  if (column >= 3) return FromQ(item->data(Qt::UserRole).toString());
  return FromQ(item->text());
}

void TFormClockAlarm::ToggleCell(int row, int column) {
  if (row < 0 || row >= grid_->rowCount() || (column != 3 && column != 4)) return;
  QTableWidgetItem* item = grid_->item(row, column);
  if (item == nullptr) return;
  const bool on = item->data(Qt::UserRole).toString() != QStringLiteral("Yes");
  item->setData(Qt::UserRole, on ? QStringLiteral("Yes") : QStringLiteral("No"));
  item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

bool TFormClockAlarm::Validate() {
  const std::string caption = FromQ(windowTitle());
  // Everything is checked on a copy; the working copy changes only when all
  // inputs are good.
  TClockAlarmDefs next;
  alarmDefs_.AssignTo(next);
  for (int r = 0; r < grid_->rowCount(); ++r) {
    TClockAlarmItem& item = next.GetItem(r + 1);
    double values[2] = {0, 0};
    for (int c = 1; c <= 2; ++c) {
      const std::string typed = CellText(r, c);
      const std::string clean = CleanNumber(typed, fs_);
      double v = 0;
      if (clean.empty() && c == 1) {
        v = 0;  // no nominal frequency
      } else if (!TryStrToFloat(clean, v, fs_) || !std::isfinite(v)) {
        // The field is named: channel and column.
        ErrorBox(fmt::format("Channel {} {}: Invalid floating point input {}", r + 1,
                             c == 1 ? "Nominal Frequency" : "Margin", typed),
                 caption);
        grid_->setCurrentCell(r, c);
        grid_->setFocus(Qt::OtherFocusReason);
        return false;
      }
      values[c - 1] = v;
    }
    // Rows without a nominal frequency are not range-checked.
    if (values[0] != 0 && (values[0] < kMinFreq || values[0] > kMaxFreq)) {
      ErrorBox("Frequency out of range (4kHz ... 130 MHz)", caption);
      return false;
    }
    if (values[1] < 0) {
      ErrorBox("Negative margin " + CellText(r, 2), caption);
      return false;
    }
    item.Freq = values[0];
    item.Eps = values[1];
    item.Alarm = CellText(r, 3) == "Yes";
    item.RefAlarm = CellText(r, 4) == "Yes";
  }
  int32_t repeat = 0;
  int32_t idle = 0;
  const std::string repeatText = FromQ(repeat_->text());
  const std::string idleText = FromQ(idle_->text());
  if (!TryStrToInt(TrimText(repeatText), repeat)) {
    ErrorBox("Min. count before warning: Invalid integer input " + repeatText, caption);
    repeat_->setFocus(Qt::OtherFocusReason);
    return false;
  }
  if (!TryStrToInt(TrimText(idleText), idle)) {
    ErrorBox("Next warning after: Invalid integer input " + idleText, caption);
    idle_->setFocus(Qt::OtherFocusReason);
    return false;
  }
  next.Repeat = repeat;
  next.Idle = idle;
  next.LogAlarm = cbAddLog_->isChecked();
  next.AssignTo(alarmDefs_);
  return true;
}

void TFormClockAlarm::accept() {
  bool ok = false;
  Guarded("TFormClockAlarm.btnOkClick", [&] { ok = Validate(); });
  if (ok) QDialog::accept();
}

}  // namespace qmx
