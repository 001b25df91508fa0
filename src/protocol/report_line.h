#pragma once
// The report line: four upper-case hex digits of the report code, then the
// fields of the report. This file owns the line forms of the status reports
// ($7000 to $7FFF) of Coldfire counters, ESP counters and the simulator.
#include <cstdint>
#include <string>
#include <string_view>

namespace qmx {

// Who produced a binary status report; the three use different tables.
enum class TReportOrigin : uint8_t { Coldfire, Esp, Demo };

// Report codes with a meaning of their own.
enum : int32_t {
  kRcEmptyStatus = 0x7000,
  kRcVersion = 0x7001,
  kRcWordValue = 0x7002,
  kRcBlockDone = 0x7003,
  kRcTwoWords = 0x7004,
  kRc24Bit = 0x7005,
  kRcTimestamp1s = 0x7015,
  kRcTimestamp100ms = 0x7016,
  kRcHeaderChanged = 0x7020,
  kRcChannelSelection = 0x7021,
  kRcBufferCleared = 0x7022,
  kRcRawDump = 0x7040,
  kRcRegisterDump = 0x7055,
  kRcIgnoreStart = 0x7114,
  kRcIgnoreStartCount = 0x7115,
  kRcHMVData = 0x7900,
  kRcCalibration = 0x7901,
  kRcFlashData = 0x7902,
  kRcStatusRecord = 0x79A0,
  kRcByteDump = 0x7ADC,
  kRcRegisterDump2 = 0x7ADD,
  kRcWordValue2 = 0x7D1A,
  kRcRegisterRecord = 0x7E1A,
  kRcRegisterRecord2 = 0x7E1B,
  kRcRateFailure = 0x7F22,
  kRcOverflowCleared = 0x7F23,
  kRcAppData = 0x7F40,
  kRcReSync = 0x7F51,
  kRcHMVSyncError = 0x7F90,
  kRcUnsupportedMode = 0x7FF0,
  kRcRefClockOk = 0x7FF8,
  kRcRefClockError = 0x7FF9,
  kRcUserInUse = 0x7FFA,
};

// "7000;" ... texts that the decoder and the source item produce.
inline constexpr std::string_view kUnsupportedModeLine = "7FF0; unsupported mode";
inline constexpr std::string_view kHMVSyncErrorText = "Sync Error with HMV data";

// Four upper-case hex digits of the low 16 bits of a code.
void AppendReportCode(std::string& line, int32_t code);
std::string ReportCodeText(int32_t code);
// Upper-case hex, at least minDigits digits.
void AppendHex(std::string& line, uint64_t value, int32_t minDigits);
// Leading and trailing control characters and blanks removed.
std::string_view TrimReportText(std::string_view text);

struct TStatusLineContext {
  TReportOrigin Origin = TReportOrigin::Coldfire;
  uint8_t RequestedUserID = 255;  // user number 1 to 4 asked for by the open string
  std::string_view ApiVersion;    // version text of the source API
};

// The line of a status report from its code and data bytes (the bytes after
// the two code bytes). Fields whose bytes are missing are left out. The rows
// whose line depends on decoder state (7016, 7021, 7114, 7115, 7900, 7901,
// 7902 of counters) are built by the decoder; given here, they take the
// row of counter messages.
std::string StatusLine(int32_t code, std::string_view data, const TStatusLineContext& context);

// The version text of a 7001 report of a Coldfire counter as it appears in
// the line: cut after the character that follows the first "User".
std::string ColdfireVersionLineText(std::string_view text);

}  // namespace qmx
