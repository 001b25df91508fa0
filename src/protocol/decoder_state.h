#pragma once
// Per-source decoding state of the report decoder and the interface through
// which the decoder reaches the operations of its source (and of the source's
// device). The source item owns one TDecoderState and implements
// TDecoderSource; tests use a recording fake.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmx {

// Channels of one measurement report (and of the phase state).
inline constexpr int32_t kMaxReportChannels = 24;
// DataHeader / LastTimestampCode: no report yet.
inline constexpr int32_t kNoReportHeader = 0x10000;

// Unwrapping state of one channel's phase values.
struct TPhaseChannelState {
  uint64_t PhaseOverflow = 0;  // whole units added by the overflows seen so far
  long double LastPhase = 0.0;  // last decoded Coldfire phase value, as computed
  int32_t LastExponent = 0;
  int32_t LastTopNibble = 0;
  double LastEspPhase = 0.0;   // last decoded ESP phase value
};

class TDecoderState {
 public:
  int32_t ReportCode = 0;                     // 16-bit code of the current report, bit 15 included
  int32_t DataHeader = kNoReportHeader;       // code and $7FFF of the last measurement report
  int32_t LastTimestampCode = kNoReportHeader;
  bool PackedReport = false;
  bool IsDataReportFlag = false;
  bool HMVDataReceived = false;
  bool TimestampReport = false;               // deliver 100 ms time stamps as "7016" lines
  bool FirstTimestampReceived = false;
  uint32_t TimestampCount = 0;
  bool FirstDataReceived = false;
  bool FirstCheckFlag = true;                 // the next per-second check only re-arms
  std::string PackedData;                     // remaining blocks of a packed report
  int32_t PackCount = 0;
  int32_t PackedBlockLength = 0;
  bool PackedDemo = false;                    // the packed report came from the simulator
  int32_t IgnoreCount = 0;
  int32_t MeasurementCounter = 0;
  int32_t MeasurementsAtTimestamp = 0;
  int32_t CounterBeforeClear = 0;
  std::array<TPhaseChannelState, kMaxReportChannels> Phase{};

  // Flags and counters of the per-second check back to their start.
  void ResetCheckCounters();
  // Phase state cleared, DataHeader and LastTimestampCode "none", checks reset.
  void ResetPhaseState();
  // A measurement, or one of the reports 7015, 7016, 7114, 7115.
  bool IsDataReport() const;
  // Bits 12-14 of ReportCode.
  int32_t Mode() const { return (ReportCode >> 12) & 7; }
};

// What the decoder needs of its source. Every call happens on the thread
// that polls the source.
class TDecoderSource {
 public:
  virtual ~TDecoderSource() = default;

  virtual TDecoderState& DecoderState() = 0;

  // --- settings of the source ---
  // Prefix of the decoder's log lines, e.g. "TSourceItem[1]".
  virtual const std::string& SourceName() const = 0;
  virtual char GetDecimalSeparator() const = 0;
  virtual int32_t CalibFactorFloatToInt() const = 0;
  // User number 1 to 4 that the open string asked for, 255 none.
  virtual uint8_t RequestedUserID() const = 0;
  // Report logging is on and the source's log is open.
  virtual bool ReportLogActive() const = 0;
  // Version text of the source API ("20.0.0 23-09-06").
  virtual std::string ApiVersionText() const = 0;

  // --- the device behind the source ---
  virtual bool IsEspDevice() const = 0;
  virtual int32_t GetReceivedSec() const = 0;
  virtual void SetReceivedSec(int32_t count) = 0;
  // The report reader's feature bits mark an HMV-only counter.
  virtual bool DeviceIsHMVonly() const = 0;
  // Line of a 7902 payload; empty while more slices are due.
  virtual std::string Check7902Report(const std::string& payload) = 0;

  // --- operations of the source ---
  virtual void ResetChecks() = 0;
  // Empty, or a "7F22: " line.
  virtual std::string CheckDataPerSecondCounter() = 0;
  virtual void WriteReportData(std::string_view line) = 0;
  virtual void SetIsHMVonly(bool on) = 0;
  virtual void SetReferenceClockError(bool on) = 0;
  virtual void ReSync() = 0;

  // --- the source's logger ---
  virtual void DecoderLog(std::string_view text) = 0;
  virtual void DecoderLogError(std::string_view text) = 0;
};

}  // namespace qmx
