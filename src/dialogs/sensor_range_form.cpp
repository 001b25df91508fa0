/*
 * Shows one row per sensor signal and turns the edited texts back into ranges and warning
 * settings. LoadRanges keeps the entries in ranges_ and alarm_ and writes them into the cells;
 * edits then live only in the controls until Validate reads them. Validate works on copies and
 * replaces both members together, so the getters return the loaded values until a check has
 * passed.
 */
#include "dialogs/sensor_range_form.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QTableWidget>
#include <fmt/format.h>

#include <cmath>

#include "base/messages.h"
#include "widgets/text.h"

namespace qmx {

namespace {
constexpr int kRowHeight = 24;
}  // namespace

// Strips the unit from a cell text: " 12.5 V" gives "12.5". Text without a blank, such as "12.5V",
// is only trimmed and keeps its unit.
std::string CutAtBlank(std::string_view text) {
  std::string s(TrimText(text));
  const size_t blank = s.find(' ');
  if (blank != std::string::npos && blank > 0) s.resize(blank);
  return s;
}

TFormSensorRange::TFormSensorRange(QWidget* parent)
    : TWarningTableForm(parent, "TFormSensorRange", QStringLiteral("Sensor Warnings"),
                        {QStringLiteral("Ch"), QStringLiteral("Signal"), QStringLiteral("Min"), QStringLiteral("Max"),
                         QStringLiteral("Warning")},
                        {kRowHeight + 6, 110, 70, 70, 60}, kRowHeight, 4) {
  setObjectName(QStringLiteral("FormSensorRange"));
  // The five column widths add up to 340; the frame and 4 spare pixels come on top.
  setFixedWidth(kRowHeight + 6 + 110 + 70 + 70 + 60 + 2 * grid_->frameWidth() + 4);
}

void TFormSensorRange::LoadRanges(int32_t sessionIndex, int32_t colour,
                                  const std::vector<TSensorRangeEntry>& rows,
                                  const TSensorWarningSettings& settings) {
  ShowSession(sessionIndex, colour);
  ranges_ = rows;
  alarm_ = settings;
  grid_->setRowCount(static_cast<int>(rows.size()));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const TSensorRangeEntry& e = rows[static_cast<size_t>(r)];
    grid_->setItem(r, 0, NewChannelItem(r, e.Color));
    auto* sig = new QTableWidgetItem(ToQ(e.Signal));
    sig->setFlags(Qt::ItemIsEnabled);
    grid_->setItem(r, 1, sig);
    // Number and unit share the cell, separated by a blank at which Validate cuts them apart
    // again.
    grid_->setItem(r, 2, new QTableWidgetItem(ToQ(FloatToStr(e.Min, fs_) + " " + e.Unit)));
    grid_->setItem(r, 3, new QTableWidgetItem(ToQ(FloatToStr(e.Max, fs_) + " " + e.Unit)));
    grid_->setItem(r, 4, NewFlagItem(e.Enabled));
  }
  ShowWarningInputs(settings.Count, settings.Minutes, settings.AddToLog);
  grid_->setFixedHeight(grid_->horizontalHeader()->height() +
                        static_cast<int>(rows.size()) * kRowHeight + 2 * grid_->frameWidth() + 2);
  // The table is as high as its rows: a taller window would only spread the
  // controls apart.
  setMinimumHeight(0);
  // An earlier load fixed the height, which sets both limits; they must be lifted before
  // adjustSize can fit the window to another number of rows.
  setMaximumHeight(QWIDGETSIZE_MAX);
  adjustSize();
  setFixedHeight(height());
}

// n counts from 1; a number out of range gives a default entry instead of reading past the vector.
TSensorRangeEntry TFormSensorRange::GetRangeInfo(int32_t n) const {
  if (n < 1 || n > GetRangeCount()) return {};
  return ranges_[static_cast<size_t>(n - 1)];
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
        RefuseCell(r, c, c == 2 ? "Min" : "Max", "Invalid floating point input = " + typed);
        return false;
      }
      v[c - 2] = x;
    }
    // A NaN limit skips the order check. Equal limits pass, while Min 5 with Max 3 is refused at
    // the Max cell.
    if (!std::isnan(v[0]) && !std::isnan(v[1]) && v[0] > v[1]) {
      RefuseCell(r, 3, "Max", fmt::format("Min({}) > Max({})", FloatToStr(v[0], fs_), FloatToStr(v[1], fs_)));
      return false;
    }
    e.Min = v[0];
    e.Max = v[1];
    // The cell text is the only place that holds an edited flag; anything but "Yes" counts as off.
    e.Enabled = CellText(r, 4) == "Yes";
  }
  TSensorWarningSettings alarm;
  // Any integer, as the sensor's settings keep it: a count of 0 or 1 lets
  // every out-of-range value warn, minutes of 0 or less leave no gap.
  if (!ReadWarningInputs(caption, TWarningLimits{}, alarm.Count, alarm.Minutes)) return false;
  alarm.AddToLog = cbAddLog_->isChecked();
  // Reached only when all rows and the warning inputs have passed; a refusal before this leaves
  // both members as they were.
  ranges_ = std::move(next);
  alarm_ = alarm;
  return true;
}

}  // namespace qmx
