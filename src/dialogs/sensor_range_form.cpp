#include "dialogs/sensor_range_form.h"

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
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {
constexpr int kRowHeight = 24;
}  // namespace

std::string CutAtBlank(std::string_view text) {
  std::string s(TrimText(text));
  const size_t blank = s.find(' ');
  if (blank != std::string::npos && blank > 0) s.resize(blank);
  return s;
}

TFormSensorRange::TFormSensorRange(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormSensorRange"));
  setWindowTitle(QStringLiteral("Sensor Warnings"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 6);
  colorPanel_ = new QFrame(this);
  colorPanel_->setFixedHeight(8);
  colorPanel_->setAutoFillBackground(true);
  layout->addWidget(colorPanel_);
  grid_ = new QTableWidget(this);
  grid_->setObjectName(QStringLiteral("Grid"));
  grid_->setColumnCount(5);
  grid_->setHorizontalHeaderLabels({QStringLiteral("Ch"), QStringLiteral("Signal"),
                                    QStringLiteral("Min"), QStringLiteral("Max"),
                                    QStringLiteral("Warning")});
  grid_->verticalHeader()->setVisible(false);
  grid_->verticalHeader()->setDefaultSectionSize(kRowHeight);
  const int widths[] = {kRowHeight + 6, 110, 70, 70, 60};
  for (int c = 0; c < 5; ++c) grid_->setColumnWidth(c, widths[c]);
  grid_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  layout->addWidget(grid_, 1);
  connect(grid_, &QTableWidget::cellClicked, this, [this](int row, int column) {
    Guarded("TFormSensorRange.GridSelectCell", [&] { ToggleCell(row, column); });
  });
  TWarningInputs inputs;
  layout->addLayout(NewWarningInputs(this, inputs));
  repeat_ = inputs.Repeat;
  idle_ = inputs.Idle;
  cbAddLog_ = inputs.AddLog;
  layout->addLayout(NewWarningButtons(this));
  setFixedWidth(kRowHeight + 6 + 110 + 70 + 70 + 60 + 2 * grid_->frameWidth() + 4);
}

void TFormSensorRange::LoadRanges(int32_t sessionIndex, int32_t colour,
                                  const std::vector<TSensorRangeEntry>& rows,
                                  const TSensorWarningSettings& settings) {
  setWindowTitle(QStringLiteral("[%1] Sensor Warnings").arg(QLatin1Char(SessionLetter(sessionIndex))));
  QPalette p = colorPanel_->palette();
  p.setColor(QPalette::Window, ToQColor(colour));
  colorPanel_->setPalette(p);
  ranges_ = rows;
  alarm_ = settings;
  grid_->setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const TSensorRangeEntry& e = rows[static_cast<size_t>(r)];
    auto* ch = new QTableWidgetItem(QString::number(r + 1));
    ch->setFlags(Qt::ItemIsEnabled);
    ch->setTextAlignment(Qt::AlignCenter);
    ch->setBackground(ToQColor(e.Color));
    ch->setForeground(ToQColor(GetFontColor(e.Color)));
    grid_->setItem(r, 0, ch);
    auto* sig = new QTableWidgetItem(ToQ(e.Signal));
    sig->setFlags(Qt::ItemIsEnabled);
    grid_->setItem(r, 1, sig);
    grid_->setItem(r, 2, new QTableWidgetItem(ToQ(FloatToStr(e.Min, fs_) + " " + e.Unit)));
    grid_->setItem(r, 3, new QTableWidgetItem(ToQ(FloatToStr(e.Max, fs_) + " " + e.Unit)));
    auto* flag = new QTableWidgetItem;
    flag->setFlags(Qt::ItemIsEnabled);
    flag->setCheckState(e.Enabled ? Qt::Checked : Qt::Unchecked);
    flag->setData(Qt::UserRole, e.Enabled ? QStringLiteral("Yes") : QStringLiteral("No"));
    grid_->setItem(r, 4, flag);
  }
  repeat_->setText(QString::number(settings.Count));
  idle_->setText(QString::number(settings.Minutes));
  cbAddLog_->setChecked(settings.AddToLog);
  grid_->setFixedHeight(grid_->horizontalHeader()->height() +
                        static_cast<int>(rows.size()) * kRowHeight + 2 * grid_->frameWidth() + 2);
  adjustSize();
}

TSensorRangeEntry TFormSensorRange::GetRangeInfo(int32_t n) const {
  if (n < 1 || n > GetRangeCount()) return {};
  return ranges_[static_cast<size_t>(n - 1)];
}

std::string TFormSensorRange::CellText(int row, int column) const {
  const QTableWidgetItem* item = grid_->item(row, column);
  if (item == nullptr) return {};
  if (column == 4) return FromQ(item->data(Qt::UserRole).toString());
  return FromQ(item->text());
}

void TFormSensorRange::ToggleCell(int row, int column) {
  if (row < 0 || row >= grid_->rowCount() || column != 4) return;
  QTableWidgetItem* item = grid_->item(row, column);
  if (item == nullptr) return;
  const bool on = item->data(Qt::UserRole).toString() != QStringLiteral("Yes");
  item->setData(Qt::UserRole, on ? QStringLiteral("Yes") : QStringLiteral("No"));
  item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

bool TFormSensorRange::Validate() {
  const std::string caption = FromQ(windowTitle());
  std::vector<TSensorRangeEntry> next = ranges_;
  for (int r = 0; r < grid_->rowCount() && static_cast<size_t>(r) < next.size(); ++r) {
    TSensorRangeEntry& e = next[static_cast<size_t>(r)];
    double v[2] = {e.Min, e.Max};
    for (int c = 2; c <= 3; ++c) {
      const std::string typed = CellText(r, c);
      double x = 0;
      if (!TryStrToFloat(CutAtBlank(typed), x, fs_)) {
        ErrorBox(fmt::format("Channel {}: Invalid floating point input = {}", r + 1, typed), caption);
        grid_->setCurrentCell(r, c);
        grid_->setFocus(Qt::OtherFocusReason);
        return false;
      }
      v[c - 2] = x;
    }
    if (!std::isnan(v[0]) && !std::isnan(v[1]) && v[0] > v[1]) {
      ErrorBox(fmt::format("Channel {}: Min({}) > Max({})", r + 1, FloatToStr(v[0], fs_),
                           FloatToStr(v[1], fs_)),
               caption);
      return false;
    }
    e.Min = v[0];
    e.Max = v[1];
    e.Enabled = CellText(r, 4) == "Yes";
  }
  TSensorWarningSettings alarm;
  const std::string repeatText = FromQ(repeat_->text());
  const std::string idleText = FromQ(idle_->text());
  if (!TryStrToInt(TrimText(repeatText), alarm.Count)) {
    ErrorBox("Min. count before warning: Invalid integer input " + repeatText, caption);
    repeat_->setFocus(Qt::OtherFocusReason);
    return false;
  }
  if (!TryStrToInt(TrimText(idleText), alarm.Minutes)) {
    ErrorBox("Next warning after: Invalid integer input " + idleText, caption);
    idle_->setFocus(Qt::OtherFocusReason);
    return false;
  }
  alarm.AddToLog = cbAddLog_->isChecked();
  ranges_ = std::move(next);
  alarm_ = alarm;
  return true;
}

void TFormSensorRange::accept() {
  bool ok = false;
  Guarded("TFormSensorRange.btnOkClick", [&] { ok = Validate(); });
  if (ok) QDialog::accept();
}

}  // namespace qmx
