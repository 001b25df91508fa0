#pragma once
// Reading of the binary frames of ESP counters out of the receive buffer,
// with the FPGA time checks and the synthesised 100 ms time stamps.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result_codes.h"

namespace qmx {

class TZT_ReportDevice;

// FPGA times count milliseconds within a cycle of this length.
inline constexpr int32_t FpgaCycleMs = 20000;

// Code of the message that tells the session about frames lost on the way.
inline constexpr uint16_t kFramesLostMessageCode = 0x7F21;

// A message frame ('p') with a counted text (cut to what a frame holds), no
// counter and no memory position: put into the receive buffer where frames
// were dropped, so that the session sees the loss.
std::string EspFramesLostFrame(std::string_view text);

// Report routine of ESP counters (serial, USB and network).
ZT_Result GetESPReport(TZT_ReportDevice& reader, std::string& report);

// A 7001 message frame: drops a queued version command, takes the identity
// once (a repeated report is dropped: report emptied) and rebuilds the report
// in the Coldfire form.
void TakeESPVersion(TZT_ReportDevice& reader, std::string& report);

}  // namespace qmx
