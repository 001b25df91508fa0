#pragma once
// What the sessions and data stores need of the multi-sampler (which joins the
// sessions' data strings into log lines) and of the session registry above
// them. The real multi-sampler lives in the logging layer and implements
// TMultiSamplerIntf; the stores reach it through SetMultiSampler/GetMultiSampler.
//
// Locks: a data store calls these operations while it holds its own lock, so
// the order is store lock -> multi-sampler lock -> source API lock. An
// implementation must therefore never call into a data store (or a session)
// while it holds its own lock.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmx {

// Data string classes of the stores and the multi-sampler.
enum TStringClass : uint8_t {
  scStandard = 0,
  scAvgShort = 1,
  scAvgLong = 2,
  scVirtual = 3,
  scSpecial = 4,
};

// Session events announced with UpdateSession.
enum TSessionEventKind : int32_t {
  seHeaderChanged = 1,
  seNamesChanged = 2,
  seMeasurementSettings = 3,
  seDataCleared = 4,
  seReSync = 5,
  seLinesLost = 6,
  seLinearCoefficients = 7,
  seDeviceError = 8,
  seHMVChannels = 9,
  seHMVDataCleared = 10,
  seClosed = 11,
  seReferenceClock = 12,
  seHMVCalibration = 13,
  seLossOfData = 15,
  seQHRData = 16,
};

// The data strings of one report of a session; position n (1..9) at [n - 1].
using TMultiSamplerStrings = std::array<std::string, 9>;

class TMultiSamplerIntf {
 public:
  virtual ~TMultiSamplerIntf() = default;

  // An event of a source; an empty text stands for the kind's own text.
  virtual void UpdateSession(int32_t sessionIndex, bool isCopy, int32_t kind, std::string_view text) = 0;
  // Closes every log file that takes data from the session.
  virtual void BaseSessionClosed(int32_t sessionIndex, bool isCopy) = 0;
  // One report's strings of the standard, virtual and special (raw-data) classes.
  virtual void BaseAddStrings(int32_t sessionIndex, bool isCopy, const TMultiSamplerStrings& strings) = 0;
  virtual void BaseAddStringsVirtual(int32_t sessionIndex, bool isCopy, const TMultiSamplerStrings& strings) = 0;
  virtual void BaseAddStringsSpecial(int32_t sessionIndex, bool isCopy, const TMultiSamplerStrings& strings) = 0;
  // A sensor session's value fields as its report strings.
  virtual void BaseAddSingleString(int32_t sessionIndex, bool isCopy, std::string_view text) = 0;
  // A new device time stamp in tenths of a second.
  virtual void BaseAddTimeStamp(int32_t sessionIndex, bool isCopy, int32_t tenths) = 0;
  virtual void SetSessionSyncTime(int32_t sessionIndex, bool isCopy, std::string_view text) = 0;
  // Written as the comment line "# # " + text + " #" into the session's files.
  virtual void BaseAddWarning(int32_t sessionIndex, bool isCopy, std::string_view text) = 0;
};

// The process-wide multi-sampler (nullptr while there is none). The owner
// sets it after construction and clears it before destruction, after every
// session and store that may call it has stopped.
void SetMultiSampler(TMultiSamplerIntf* sampler);
TMultiSamplerIntf* GetMultiSampler();

// Whole seconds, the separator and one digit of tenths: 12345 -> "12.3".
std::string MsToSecondsText(int64_t ms, char separator);

// Message codes the stores post (catalogue texts in base/messages).
inline constexpr int32_t kMsgDataLoss = 31;
inline constexpr int32_t kMsgClockWarning = 41;
inline constexpr int32_t kMsgClockWarningEnd = 43;
inline constexpr int32_t kMsgInternalException = 51;

}  // namespace qmx
