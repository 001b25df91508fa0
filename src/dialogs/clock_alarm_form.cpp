/*
 * Fills a table with one row per counter channel from a copied set of clock warning definitions
 * and reads the edited cells back. LoadAlarms copies the definitions first and then builds the
 * rows from that copy, so row r shows item r + 1. Validate parses the cells and the warning inputs
 * into a second copy and assigns it back only at its end. After a refusal AlarmDefs therefore
 * still gives the values from before the attempt.
 */
#include "dialogs/clock_alarm_form.h"

#include <QCheckBox>
#include <QFrame>
#include <QHeaderView>
#include <QTableWidget>
#include <fmt/format.h>

#include <cmath>

#include "base/messages.h"
#include "dialogs/source_dialog_parts.h"
#include "widgets/text.h"

namespace qmx {

namespace {

constexpr double kMinFreq = kClockAlarmMinFreq;
constexpr double kMaxFreq = kClockAlarmMaxFreq;
constexpr int kRowHeight = 20;
constexpr int kTitleHeight = 32;
constexpr int kMaxVisibleRows = 12;

}  // namespace

std::string CleanNumber(std::string_view text, const TFormatSettings& fs) { return CleanUnitNumber(text, "HZ", fs); }

std::string FormatHz(double value, const TFormatSettings& fs) { return GroupedFixed(value, 2, fs) + " Hz"; }

TFormClockAlarm::TFormClockAlarm(QWidget* parent)
    : TWarningTableForm(parent, "TFormClockAlarm", QStringLiteral("Clock Warnings"),
                        {QStringLiteral("Ch"), QStringLiteral("Nominal Frequency"), QStringLiteral("Margin"),
                         QStringLiteral("Warning\nChannel"), QStringLiteral("Warning\nReference clock")},
                        {kRowHeight + 6, 118, 70, 60, 98}, kRowHeight, 3) {
  setObjectName(QStringLiteral("FormClockAlarm"));
  colorPanel_->setObjectName(QStringLiteral("ColorPanel"));
  grid_->horizontalHeader()->setFixedHeight(kTitleHeight);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  // The width is the sum of the five column widths plus the table frame and 18 spare pixels: 26 +
  // 118 + 70 + 60 + 98 = 372 before frame and spare. A changed column width in the base class call
  // above has to be changed here too.
  setFixedWidth(kRowHeight + 6 + 118 + 70 + 60 + 98 + 2 * grid_->frameWidth() + 18);
}

void TFormClockAlarm::LoadAlarms(int32_t sessionIndex, int32_t colour, const TClockAlarmDefs& defs,
                                 int32_t channelCount) {
  ShowSession(sessionIndex, colour);
  defs.AssignTo(alarmDefs_);
  // Items past the last shown row stay in the copy with their loaded values, because Validate
  // starts from the whole copy and overwrites only the rows of the table.
  const int rows = std::clamp(channelCount, 0, kClockAlarmChannels);
  grid_->setRowCount(rows);
  for (int r = 0; r < rows; ++r) {
    const TClockAlarmItem& item = alarmDefs_.GetItem(r + 1);
    QTableWidgetItem* ch = NewChannelItem(r, item.Color);
    ch->setToolTip(ToQ(item.Name));
    grid_->setItem(r, 0, ch);
    grid_->setItem(r, 1, new QTableWidgetItem(ToQ(FormatHz(item.Freq, fs_))));
    grid_->setItem(r, 2, new QTableWidgetItem(ToQ(FloatToStr(item.Eps, fs_) + " Hz")));
    grid_->setItem(r, 3, NewFlagItem(item.Alarm));
    grid_->setItem(r, 4, NewFlagItem(item.RefAlarm));
  }
  ShowWarningInputs(alarmDefs_.Repeat, alarmDefs_.Idle, alarmDefs_.LogAlarm);
  AdjustHeight();
}

void TFormClockAlarm::AdjustHeight() {
  // The table grows with its rows up to 12; with 16 channels it keeps the height of 12 rows, 32 +
  // 240 pixels plus frame and 2.
  const int rows = std::min(grid_->rowCount(), kMaxVisibleRows);
  grid_->setFixedHeight(kTitleHeight + rows * kRowHeight + 2 * grid_->frameWidth() + 2);
  adjustSize();
}

bool TFormClockAlarm::Validate() {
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
      // An empty frequency cell counts as 0, while an empty margin goes on to the number parser.
      // Infinity and NaN are refused here because NaN would pass the range checks below: its
      // comparisons with the limits are false.
      if (clean.empty() && c == 1) {
        v = 0;  // no nominal frequency
      } else if (!TryStrToFloat(clean, v, fs_) || !std::isfinite(v)) {
        RefuseCell(r, c, c == 1 ? "Nominal Frequency" : "Margin", "Invalid floating point input " + typed);
        return false;
      }
      values[c - 1] = v;
    }
    // Rows without a nominal frequency are not range-checked.
    if (values[0] != 0 && (values[0] < kMinFreq || values[0] > kMaxFreq)) {
      RefuseCell(r, 1, "Nominal Frequency", "Frequency out of range (4kHz ... 130 MHz)");
      return false;
    }
    if (values[1] < 0) {
      RefuseCell(r, 2, "Margin", "Negative margin " + CellText(r, 2));
      return false;
    }
    item.Freq = values[0];
    item.Eps = values[1];
    // Only the exact cell text "Yes" switches a flag on; every other text reads as off.
    item.Alarm = CellText(r, 3) == "Yes";
    item.RefAlarm = CellText(r, 4) == "Yes";
  }
  int32_t repeat = 0;
  int32_t idle = 0;
  // The range the clock warning settings keep.
  constexpr TWarningLimits kLimits{kWarningRepeatMin, kWarningRepeatMax, 0, kWarningIdleMax};
  if (!ReadWarningInputs(FromQ(windowTitle()), kLimits, repeat, idle)) return false;
  next.Repeat = repeat;
  next.Idle = idle;
  next.LogAlarm = cbAddLog_->isChecked();
  next.AssignTo(alarmDefs_);
  return true;
}

}  // namespace qmx
