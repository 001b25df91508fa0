#pragma once
// What the sessions and data stores need of the multi-sampler (which joins the
// sessions' data strings into log lines) and of the session registry above
// them. The real multi-sampler lives in the logging layer and implements
// TMultiSamplerIntf; the stores reach it through SetMultiSampler/GetMultiSampler.
//
// Lock order (the one order for sessions, stores and the sampler):
//   session StateLock -> store lock -> multi-sampler lock
//     -> a source's device lock -> source API lock.
// A lock may be taken while holding only locks to its left. Leaf locks (the
// session's facts and open-text locks, the partner lock, a sampler source's
// snapshot) are taken last and nothing is called while they are held.
// The window thread never waits on a worker: it takes no lock that a worker
// holds across device I/O. No lock is held across device I/O but a source's
// own device lock: the source API lock only guards the source list and the
// report pool; the report thread reads a device without StateLock, and a
// source that is being opened, closed or recovered answers its poll at once
// with "no report" (the poll only tries the device lock), so one slow device
// never delays another source's read. Opening and closing a session release
// StateLock around the device's open and close.
// The window's commands to a counter go through the session's command queue
// (sessions/session_command_queue.h): the session's command worker holds no
// lock while it waits on the device (but the source's device lock inside the
// source API) and takes StateLock only around the report state before and
// after the I/O; the queue's own lock is a leaf. The report thread sends
// nothing itself: the commands its evaluation calls for (added open
// commands, the restore of an expected header, calibration and QHR reads)
// and the test data files are posted to the same worker (under StateLock,
// which may be held while posting), so it returns after its read. So are
// the re-open attempt and the close after a device fault; the faulted
// source is not read again until they ran.
// A close (and the session's StopCommands) first cuts a command that waits
// on the device, through the source's cut lock (a leaf but for the device's
// own cut lock, never held across I/O), and only then takes the device lock.
// USB: the stop command and the close of an ended reader run on the device's
// recovery thread, so a poll never waits for them.
// - Stores call the multi-sampler while holding their own lock.
// - The multi-sampler never calls a session or a store while it holds its
//   lock: it asks its sources (TSamplerSource), which answer from the
//   session's published TSamplerSourceFacts and from atomics only.
// - A session publishes its facts (PublishSamplerFacts) whenever they change
//   and before it announces the change to the sampler; publishing takes
//   StateLock and store locks, so it is never done under a store lock or the
//   sampler lock (store callbacks only mark the facts stale).
// - The same publication is the session's snapshot (TSessionSnapshot) that
//   the window reads: views, info windows, dialogs and menus copy the
//   pointer under the leaf facts lock and never read a session's fields.
//   What the window changes goes through the session's setters, which never
//   take StateLock: they write window-owned fields under the leaf
//   WindowFieldsLock (or a store value under the store's lock) and show the
//   value in the snapshot at once (its settings keys too), or post the change to the session's
//   change worker (TSessionItem::PostWindowChange), which applies it under
//   StateLock; the snapshot shows a posted value until the applied one is
//   published.
//   The snapshot carries the device facts the window shows (read from the
//   source API by the opening worker and the report thread) and the
//   session's settings keys, which the window's periodic save writes; the
//   window takes no session lock, no store lock beyond a copy and never the
//   source API lock. Only the save at exit, after the workers ended, calls
//   a session's SaveSettings.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmx {

// Which channel record a log data kind takes its channels and names from.
enum TSourceChannelSet : int32_t {
  csReal = 0,        // the data store's channels
  csVirtual = 1,     // the session's virtual channels
  csHmv = 2,         // the HMV channels (HMV part)
  csHmvVirtual = 3,  // the virtual HMV channels
};
inline constexpr int32_t kSourceChannelSets = 4;

// What a session tells the multi-sampler about itself: a copy taken under the
// session's and store's locks and handed over whole, so that the sampler never
// needs either lock to write a header.
struct TSamplerSourceFacts {
  int32_t Index = 0;
  bool IsCopy = false;
  int32_t SessionType = 0;  // 0 counter, above 0 sensor
  int32_t IntervalMs = 0;
  int32_t SerialNumber = -1;  // -1 while unknown
  bool CarriesHmvPart = false;  // copy session or HMV-only counter
  std::string FriendlyName;
  std::string OpenString;
  std::string ModeName;
  std::string IntervalName;
  std::string ScramblerName;
  // Per TSourceChannelSet: the channel count and the names of channels 1..24
  // (the sources take the counts of the real sets live from the stores).
  std::array<int32_t, kSourceChannelSets> ChannelCounts{};
  std::array<std::vector<std::string>, kSourceChannelSets> ChannelNames;
  // Linear combinations 1 and 2.
  std::array<bool, 2> LinCombInUse{};
  std::array<std::string, 2> LinCombName;
  std::array<std::vector<double>, 2> LinCombFactors;
  std::vector<double> HmvCalibration;
  // What the window shows of the session (info window).
  std::string LastSecondsText;
};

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

// Which strings of a session the multi-sampler's definitions read: per string
// class one bit "the class is taken" and one bit per position whose value
// text a definition reads. A store builds only what is asked for; the strings
// a taken class always carries (sync mark, digital inputs, linear
// combinations, device time) come with the class bit.
using TStringDemand = uint64_t;
inline constexpr int32_t kStringDemandBitsPerClass = 10;
inline constexpr TStringDemand kAllStrings = ~TStringDemand{0};
constexpr TStringDemand StringClassDemand(TStringClass c) {
  return TStringDemand{1} << (kStringDemandBitsPerClass * static_cast<int32_t>(c));
}
constexpr TStringDemand StringPositionDemand(TStringClass c, int32_t position0) {
  return StringClassDemand(c) << (1 + position0);
}
constexpr bool WantsClass(TStringDemand d, TStringClass c) { return (d & StringClassDemand(c)) != 0; }
constexpr bool WantsPosition(TStringDemand d, TStringClass c, int32_t position0) {
  return (d & StringPositionDemand(c, position0)) != 0;
}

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
  // Reports of the session lost before its next one (a receive buffer
  // overflow; lostReports -1: not known); text: what the files say of it.
  virtual void BaseReportsLost(int32_t sessionIndex, bool isCopy, int64_t /*lostReports*/, std::string_view text) {
    UpdateSession(sessionIndex, isCopy, seReSync, text);
  }
  // A report the session took but hands on no strings for (the first phase
  // after its counter restarted): it keeps its place in the lines, so the
  // session's later reports stay on the lines of their moments.
  virtual void BaseReportSkipped(int32_t /*sessionIndex*/, bool /*isCopy*/) {}
  // The session's counter restarted and its data were cleared: its next
  // reports go on from the moment after its last.
  virtual void BaseCounterRestarted(int32_t sessionIndex, bool isCopy) {
    UpdateSession(sessionIndex, isCopy, seDataCleared, {});
  }
  // What the session's next report strings are read for; lock-free (no lock
  // is taken, so a store may ask under its own lock). Everything unless the
  // sampler publishes its demand.
  virtual TStringDemand StringDemand(int32_t /*sessionIndex*/, bool /*isCopy*/) const { return kAllStrings; }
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
