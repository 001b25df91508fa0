#pragma once
// Reading routines of connections that are not counters: recorded binary and
// text files, the report lines of another instance's data server (TCP) and
// that server's archive.
#include <cstdint>
#include <string>

#include "base/result_codes.h"

namespace qmx {

class TZT_ReportDevice;

// A TCP record claiming more than this many line bytes is a format error.
inline constexpr uint32_t TcpMaxRecordLength = 64 * 1024;

// First request of a binary recording: finds out whether it holds USB or
// serial frames and makes that routine the reading routine.
ZT_Result FileGetBinReport(TZT_ReportDevice& reader, std::string& report);
// One line of a text recording.
ZT_Result FileGetTextReport(TZT_ReportDevice& reader, std::string& report);
// Records $01, decimal length, $02, line.
ZT_Result TCPGetReport(TZT_ReportDevice& reader, std::string& report);
// Records of one length byte n and n bytes.
ZT_Result TCPArchiveGetReport(TZT_ReportDevice& reader, std::string& report);

// Installs the USB, ESP, serial, file, TCP and archive reading routines and
// the serial command routine into the report reader's tables. Idempotent;
// call once before readers are used.
void InstallReportFramingRoutines();

}  // namespace qmx
