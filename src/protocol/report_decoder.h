#pragma once
// The report decoder: turns one framed report of a source into its report
// line and keeps the source's decoding state (report code and header, packed
// reports, first-data and first-time-stamp flags, counts of measurements to
// ignore after a buffer clear). A report shorter than its header is a format
// error: logged, empty line, state unchanged.
#include <string>
#include <string_view>

#include "protocol/decoder_state.h"

namespace qmx {

// A binary report of a USB, serial, network, file or TCP device.
std::string ProcessBinReport(TDecoderSource& source, std::string_view report);
// The next measurement block of a packed report (while PackCount > 0).
std::string ProcessPackedReport(TDecoderSource& source);
// A report of an FPGA device.
std::string ProcessFPGAReport(TDecoderSource& source, std::string_view report);
// A report of the simulator.
std::string ProcessDemoReport(TDecoderSource& source, std::string_view report);
// Updates the state from a text report; the caller delivers the text itself.
void ProcessTxtReport(TDecoderSource& source, std::string_view text);

// Reads the code, unpacks packed reports, checks the length; on success the
// payload (the report after its code) is returned in `payload`. For a packed
// report the payload views the source's PackedData.
bool CheckHeader(TDecoderSource& source, std::string_view report, bool eightByteValues,
                 std::string_view& payload);
// Line of a Coldfire / ESP report from ReportCode and the payload.
std::string ProcessBinData(TDecoderSource& source, std::string_view payload);
std::string ProcessESPBinData(TDecoderSource& source, std::string_view payload);

}  // namespace qmx
