#pragma once
// A recording stand-in for the source item as the report decoder sees it:
// settable answers, and a record of every operation, log line and line
// written to the report data file.
#include <string>
#include <string_view>
#include <vector>

#include "protocol/decoder_state.h"

namespace qmx {

class TFakeDecoderSource : public TDecoderSource {
 public:
  TDecoderState State;

  // answers
  std::string Name = "TSourceItem[1]";
  char Separator = '.';
  int32_t CalibFactor = 1000;
  uint8_t RequestedUser = 255;
  bool ReportLog = false;
  std::string ApiVersion = "20.0.0 23-09-06";
  bool Esp = false;
  int32_t ReceivedSec = 0;
  bool HMVonly = false;
  std::string Check7902Answer = "7902; answer";
  std::string PerSecondText;

  // records
  std::vector<std::string> Calls;       // "ResetChecks", "ReSync", "SetIsHMVonly(1)", ...
  std::vector<std::string> ReportData;  // lines written to the report data file
  std::vector<std::string> Log;         // debug lines
  std::vector<std::string> Errors;      // error lines
  std::vector<std::string> Check7902Payloads;

  TDecoderState& DecoderState() override { return State; }
  const std::string& SourceName() const override { return Name; }
  char GetDecimalSeparator() const override { return Separator; }
  int32_t CalibFactorFloatToInt() const override { return CalibFactor; }
  uint8_t RequestedUserID() const override { return RequestedUser; }
  bool ReportLogActive() const override { return ReportLog; }
  std::string ApiVersionText() const override { return ApiVersion; }
  bool IsEspDevice() const override { return Esp; }
  int32_t GetReceivedSec() const override { return ReceivedSec; }
  void SetReceivedSec(int32_t count) override;
  bool DeviceIsHMVonly() const override { return HMVonly; }
  std::string Check7902Report(const std::string& payload) override;
  void ResetChecks() override;
  std::string CheckDataPerSecondCounter() override;
  void WriteReportData(std::string_view line) override { ReportData.emplace_back(line); }
  void SetIsHMVonly(bool on) override;
  void SetReferenceClockError(bool on) override;
  void ReSync() override { Calls.emplace_back("ReSync"); }
  void DecoderLog(std::string_view text) override { Log.emplace_back(text); }
  void DecoderLogError(std::string_view text) override { Errors.emplace_back(text); }

  // Count of calls equal to `call`.
  int CallCount(std::string_view call) const;
  // A debug / error line containing `part`.
  bool Logged(std::string_view part) const;
  bool LoggedError(std::string_view part) const;
};

// Bytes of a hex text ("70 16 00 01"; blanks ignored).
std::string HexBytes(std::string_view hex);

}  // namespace qmx
