#pragma once
// Reading routine of the simulator's reports:
//   measurement: FB FB FB FB, header word (2), n, n values of 8 bytes
//   message:     FB FB FB FC, report code (2), m, body of m bytes
// A measurement is delivered as header word + values, a message as code + body.
#include <cstdint>
#include <string>

#include "base/result_codes.h"

namespace qmx {

class TZT_ReportDevice;

// Bytes looked at when searching for the next report marker.
inline constexpr uint32_t kDemoResyncPeek = 260;

ZT_Result DemoGetReport(TZT_ReportDevice& reader, std::string& report);

// Installs DemoGetReport as the reader's simulator routine. Idempotent.
void InstallDemoReportRoutine();

}  // namespace qmx
