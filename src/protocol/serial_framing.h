#pragma once
// Report frames and command hand-shake of Coldfire counters on a serial port:
// each frame is acknowledged with its end character (or rejected with bit 0
// cleared); commands go out byte by byte against the counter's echo.
#include <cstdint>
#include <string>

#include "base/result_codes.h"

namespace qmx {

class TZT_ReportDevice;

inline constexpr int32_t SerialFrameBufferSize = 260;
// Without a byte for longer than this the partial frame is dropped and $BC polls.
inline constexpr uint32_t SerialIdlePollMs = 1000;
// An echo that keeps differing ends the command after this many repeats.
inline constexpr int32_t SerialMaxEchoRetries = 3;

// Report routine of serial Coldfire counters (and serial recordings).
ZT_Result SerialGetReport(TZT_ReportDevice& reader, std::string& report);
// Command routine of serial Coldfire counters: writes the command in progress
// byte by byte as the echo comes back.
ZT_Result ProcessCommandSerial(TZT_ReportDevice& reader, std::string& errorText);

}  // namespace qmx
