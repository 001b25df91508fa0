#pragma once
// TFormClockAlarm: "Clock Warnings" of a counter source: per channel the
// nominal frequency, the margin and the channel and reference-clock warning
// flags; for the source the repeat count, the minutes between warnings and
// whether warnings go into the log files. Edits a working copy; Ok checks
// every input before anything of the copy changes.
#include <string>

#include "base/utils.h"
#include "dialogs/warning_table_form.h"
#include "sessions/clock_alarm.h"

class QFrame;

namespace qmx {

// Upper case, blanks and control characters trimmed, a final "HZ" (when the
// text is longer than 2) removed, thousands separators of fs removed.
std::string CleanNumber(std::string_view text, const TFormatSettings& fs);
// The number with thousands separators and 2 decimals, then " Hz".
std::string FormatHz(double value, const TFormatSettings& fs);

class TFormClockAlarm : public TWarningTableForm {
  Q_OBJECT
 public:
  explicit TFormClockAlarm(QWidget* parent = nullptr);

  // The counter session's part of LoadFromSession: letter, colour, its
  // definitions and its channel count.
  void LoadAlarms(int32_t sessionIndex, int32_t colour, const TClockAlarmDefs& defs,
                  int32_t channelCount);
  // Valid after Ok; the caller copies it into the source (AssignTo).
  const TClockAlarmDefs& AlarmDefs() const { return alarmDefs_; }

  // The Ok button's check; false after an error box (the copy unchanged).
  bool Validate() override;

  QFrame* ColorPanel() const { return colorPanel_; }

 private:
  void AdjustHeight();

  TClockAlarmDefs alarmDefs_;
};

}  // namespace qmx
