#include "protocol/demo_reading.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/circular_buffer.h"
#include "base/logger.h"
#include "base/utils.h"
#include "protocol/base_device.h"
#include "protocol/report_device.h"

namespace qmx {

namespace {

constexpr uint8_t kMarkerByte = 0xFB;
constexpr uint8_t kMessageByte = 0xFC;
constexpr size_t kHeadSize = 7;
// Measurement header words are below $7000.
constexpr uint8_t kFirstNonMeasurement = 0x70;
constexpr const char* kFifteenBlanks = "               ";

// Too few bytes: a pending device error ends the request with its text.
ZT_Result TooFew(TZT_ReportDevice& rd, std::string& report) {
  const ZT_Result r = rd.ReportDeviceError(report, ".DemoGetReport.DeviceError(");
  rd.CommandTurn();
  return r;
}

struct TMarkerSearch {
  bool Found = false;
  size_t Start = 0;  // bytes before the marker (or, not found, bytes to drop)
};

// Finds the next report marker. A run of $FB bytes is a marker when its last
// three are followed by $FC or its last four by the first byte of a
// measurement header word (below $70); surplus $FB
// bytes in front of it are stray bytes. A run that reaches the end of the
// data may be a marker still arriving and is kept.
TMarkerSearch FindMarker(std::string_view d) {
  size_t i = 0;
  while (i < d.size()) {
    if (uint8_t(d[i]) != kMarkerByte) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < d.size() && uint8_t(d[j]) == kMarkerByte) ++j;
    if (j == d.size()) return {false, std::max(i, d.size() > 4 ? d.size() - 4 : size_t(0))};
    const size_t run = j - i;
    if (uint8_t(d[j]) == kMessageByte && run >= 3) return {true, j - 3};
    if (uint8_t(d[j]) < kFirstNonMeasurement && run >= 4) return {true, j - 4};
    i = j;
  }
  return {false, d.size()};
}

void LogSkipped(TZT_ReportDevice& rd, std::string_view skipped) {
  LogError(rd.LogId, fmt::format("{}.DemoGetReport missingKennung überlesen ({}): {}", rd.Name, skipped.size(),
                                 StringToHex(skipped)));
}

}  // namespace

ZT_Result DemoGetReport(TZT_ReportDevice& rd, std::string& report) {
  report.clear();
  if (!rd.ReadyForReport) {
    std::string errorText;
    const ZT_Result r = rd.NoCommandProcess(errorText);
    report = errorText;
    return r;
  }
  TZT_BaseDevice& dev = *rd.FDevice;
  if (!dev.DemoData)
    return rd.SwitchReportRoutine(TZT_ReportRoutine::USB, ".DemoGetReport umschalten auf CDC-Daten", report);

  if (rd.DemoResync) {
    const uint32_t avail = std::min(dev.GetBufferAmount(), kDemoResyncPeek);
    const std::string peeked = avail > 0 ? dev.PeekData(avail) : std::string();
    if (peeked.empty()) return TooFew(rd, report);
    const TMarkerSearch m = FindMarker(peeked);
    if (m.Start > 0) {
      if (!dev.ConfirmPeekedData(uint32_t(m.Start)))
        LogError(rd.LogId, rd.Name + ".DemoGetReport confirmPeekedData failed!");
      LogSkipped(rd, std::string_view(peeked).substr(0, m.Start));
    }
    if (!m.Found) {
      rd.CommandTurn();
      return ZT_No_Err;
    }
    rd.DemoResync = false;
  }

  const std::string head = dev.PeekData(kHeadSize);
  if (head.size() < kHeadSize) return TooFew(rd, report);
  const bool isMarker = uint8_t(head[0]) == kMarkerByte && uint8_t(head[1]) == kMarkerByte &&
                        uint8_t(head[2]) == kMarkerByte;
  // A header word of $7000 or more is no measurement: a stray $FB in front
  // of a message marker.
  const bool measurement = isMarker && uint8_t(head[3]) == kMarkerByte && uint8_t(head[4]) < kFirstNonMeasurement;
  const bool message = isMarker && uint8_t(head[3]) == kMessageByte;
  if (!measurement && !message) {
    LogError(rd.LogId, rd.Name + ".DemoGetReport falsche Kennung: " + StringToHex(head.substr(0, 4)));
    rd.DemoResync = true;
    rd.CommandTurn();
    return ZT_Err_BadFormat;
  }
  const size_t count = uint8_t(head[6]);
  const size_t total = kHeadSize + (measurement ? 8 * count : count);
  // A complete report is taken out under one lock of the buffer; otherwise
  // the device's own read path waits or explains.
  std::string& raw = rd.DemoFrame;
  if (!dev.ReceiveBuffer->TakeExactly(raw, uint32_t(total))) {
    raw = dev.PeekData(uint32_t(total));
    if (raw.size() < total) return TooFew(rd, report);
    if (!dev.ConfirmPeekedData(uint32_t(total)))
      LogError(rd.LogId, rd.Name + ".DemoGetReport confirmPeekedData failed!");
  }
  report.assign(raw, 4, 2);
  report.append(raw, kHeadSize);
  if (measurement) {
    rd.CheckTimestamps(report, 1);
  } else {
    const uint32_t code = GetBE16(report.data());
    const std::string_view body = std::string_view(raw).substr(kHeadSize);
    if (code == 0x7015 || code == 0x7016) {
      rd.CheckTimestamps(report, 1);
    } else if (code == 0x7001) {
      LogLine(rd.LogId, rd.Name + ".DemoGetReport " + std::string(body));
      rd.HardFeature = 0x4005;
      dev.SetHardFeature(0x4005);
    } else if (code == 0x7F23 && body.size() >= 4) {
      rd.CarryLostMeasurements(GetBE32(body.data()));
    } else if (code == 0x7902) {
      report = RunCheck7902(dev, std::string(body));
      LogLine(rd.LogId, rd.Name + ".DemoGetReport -> 7902=" + report);
    }
  }
  if (rd.ReportLog && LogIsOpen(rd.LogId)) {
    std::string& line = rd.DemoLogLine;
    line.assign(rd.Name);
    line += kFifteenBlanks;
    line += measurement ? BinaryMeasurementReportText(raw) : BinaryMessageReportText(raw);
    LogLine(rd.LogId, line);
  }
  rd.CommandTurn();
  return ZT_No_Err;
}

void InstallDemoReportRoutine() { RegisterReportRoutine(TZT_ReportRoutine::Demo, &DemoGetReport); }

}  // namespace qmx
