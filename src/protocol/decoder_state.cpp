/*
 * Sets the decoding state back, either the per-second check alone or, through ResetPhaseState, the
 * phases too, and classifies report codes.
 */
#include "protocol/decoder_state.h"

namespace qmx {

void TDecoderState::ResetCheckCounters() {
  FirstTimestampReceived = false;
  FirstDataReceived = false;
  TimestampCount = 0;
  MeasurementCounter = 0;
  FirstCheckFlag = true;
}

void TDecoderState::ResetPhaseState() {
  Phase.fill(TPhaseChannelState{});
  DataHeader = kNoReportHeader;
  LastTimestampCode = kNoReportHeader;
  ResetCheckCounters();
}

bool TDecoderState::IsDataReport() const {
  // A code with bit 15 set, such as 0x8001, fails every test.
  return ReportCode < 0x7000 || ReportCode == 0x7015 || ReportCode == 0x7016 ||
         ReportCode == 0x7114 || ReportCode == 0x7115;
}

}  // namespace qmx
