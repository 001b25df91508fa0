// Counter session: reports held after a receive buffer overflow until the
// next time stamp tells how many were lost.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/datetime_pattern.h"
#include "base/logger.h"
#include "base/qmx_settings.h"
#include "base/report_frame.h"
#include "base/utils.h"
#include "dataserver/data_client.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"


namespace qmx {

namespace {

// A loss counted from device times is believed up to this span; a longer
// one (a device reset, a time stamp out of step) stays uncounted.
constexpr int64_t kMaxCountedLossMs = 3'600'000;

}  // namespace

// ---- receive buffer overflows ------------------------------------------------------------------

void TZTSessionItem::ReportLoss(int64_t lostReports, std::string_view text) {
  QmbStore->BufferCleared(0x7F23, lostReports);
  HmvStore->BufferCleared(0x7F23, lostReports);
  AddError(31, int32_t(std::clamp<int64_t>(lostReports, 0, INT32_MAX)), std::string(text));
}

bool TZTSessionItem::StartLossHold(std::string_view text) {
  // The count needs the device time of the last report before the loss (on
  // a time stamp's count) and a gate that puts several reports between two
  // stamps, so that the reports before the next stamp lie on the gate's grid.
  // After a cleared buffer the count starts at the last report before the
  // clear, and only when no report came between the clear and this one
  // (those would stand before the lost ones).
  const int32_t gate = HeaderIntervalMs();
  const int64_t from = clearSeen_ ? (dataSinceClear_ == 0 ? clearFromMs_ : -1)
                                  : (deviceTimeFromStamp_ ? lastDataMs_ : -1);
  const bool countable = from >= 0 && gate > 0 && gate < 1000 && 1000 % gate == 0;

  deviceTimeFromStamp_ = false;
  lastDataMs_ = -1;
  if (!countable) return false;
  lossHold_ = TLossHold{};
  lossHold_.Active = true;
  lossHold_.FromMs = from;
  lossHold_.GateMs = gate;
  lossHold_.Text = text;
  return true;
}

bool TZTSessionItem::HoldForLoss(int32_t w, const std::string& line) {
  if (w == 0x7015 || w == 0x7016) {
    ResolveLoss(DeviceMs);
    return false;
  }
  // The buffer's clear right after the overflow report is that overflow's.
  if (w == 0x7022 && lossHold_.Reports.empty()) return false;
  if (w >= 0x7F00 || w == 0x7022) {
    // Another loss, a cleared buffer or a device event before the stamp: no
    // count.
    ResolveLoss(-1);
    return false;
  }
  const bool data = w < 0x7000;
  lossHold_.Reports.push_back({line, DeviceMs, ReportPcTime(), data});
  // At most a second of reports waits (and a few other reports with each);
  // without a stamp by then the loss stays uncounted.
  const int32_t perSecond = 1000 / lossHold_.GateMs;
  if ((data && ++lossHold_.DataCount > perSecond) || lossHold_.Reports.size() > 4 * size_t(perSecond + 1))
    ResolveLoss(-1);
  return true;
}

void TZTSessionItem::ResolveLoss(int64_t stampMs) {
  TLossHold hold = std::move(lossHold_);
  lossHold_ = TLossHold{};
  // The reports held lie on the gate's grid right before the stamp; the
  // first of them follows the lost ones.
  const int64_t gate = hold.GateMs;
  const int64_t first = stampMs - int64_t(hold.DataCount) * gate;
  const int64_t span = first - hold.FromMs;
  int64_t lost = -1;
  if (stampMs >= 0 && gate > 0 && span > 0 && span % gate == 0 && span / gate - 1 <= kMaxCountedLossMs / gate)
    lost = span / gate - 1;
  Log(fmt::format("{}.ResolveLoss stamp={} last={} held={} lost={}", Name, stampMs, hold.FromMs, hold.DataCount, lost));
  const int64_t keptMs = DeviceMs;
  const double keptPc = ReportPcTime();
  // The loss is told with the times of the last lost report: its device
  // time, and the computer time of the first report after it.
  if (lost >= 0) {
    DeviceMs = first - gate;
    if (!std::isnan(DateTimeStart)) DeviceDateTime = DateTimeStart + double(DeviceMs) / double(kMsPerDay);
  }
  if (!hold.Reports.empty()) StampReportPcTime(hold.Reports.front().PcTime);
  ReportLoss(lost, lost >= 0 ? fmt::format("{}; {} reports lost", hold.Text, lost) : hold.Text);

  lossHold_.Replaying = true;
  int64_t data = 0;
  for (const THeldReport& r : hold.Reports) {
    DeviceMs = lost >= 0 ? first + data * gate : r.DeviceMs;
    if (r.Data) ++data;
    if (DeviceMs != -1 && !std::isnan(DateTimeStart)) DeviceDateTime = DateTimeStart + double(DeviceMs) / double(kMsPerDay);
    StampReportPcTime(r.PcTime);
    try {
      ReportAuswerten(r.Line);
    } catch (const std::exception&) {
      // Logged by ReportAuswerten; the next report goes on.
    }
  }
  lossHold_.Replaying = false;
  DeviceMs = keptMs;
  StampReportPcTime(keptPc);
  if (DeviceMs != -1 && !std::isnan(DateTimeStart)) DeviceDateTime = DateTimeStart + double(DeviceMs) / double(kMsPerDay);
}

}  // namespace qmx
