#pragma once
// TFormSensorRange: "Sensor Warnings" of a sensor source: per signal the
// warning range and whether it warns; for the source the repeat count, the
// minutes between warnings and whether warnings go into the log files. The
// sensor session hands its rows in through LoadRanges (the session's own
// load step joins here when the sensor sessions exist).
#include <string>
#include <vector>

#include "base/utils.h"
#include "dialogs/warning_table_form.h"

namespace qmx {

struct TSensorRangeEntry {
  int32_t Color = 0;
  double Min = 0;
  double Max = 0;
  bool Enabled = false;
  std::string Signal;  // the signal name of the channel's kind
  std::string Unit;
};

struct TSensorWarningSettings {
  int32_t Count = 0;
  int32_t Minutes = 0;
  bool AddToLog = false;
};

// Trimmed, then cut before the first blank that is not the first character.
std::string CutAtBlank(std::string_view text);

class TFormSensorRange : public TWarningTableForm {
  Q_OBJECT
 public:
  explicit TFormSensorRange(QWidget* parent = nullptr);

  void LoadRanges(int32_t sessionIndex, int32_t colour, const std::vector<TSensorRangeEntry>& rows,
                  const TSensorWarningSettings& settings);
  int32_t GetRangeCount() const { return static_cast<int32_t>(ranges_.size()); }
  // n = 1 .. GetRangeCount.
  TSensorRangeEntry GetRangeInfo(int32_t n) const;
  TSensorWarningSettings GetAlarmSettings() const { return alarm_; }

  bool Validate() override;

 private:
  std::vector<TSensorRangeEntry> ranges_;
  TSensorWarningSettings alarm_;
};

}  // namespace qmx
