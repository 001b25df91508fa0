#pragma once
// TQMB_DataManagement: the data store of a counter session. It parses every
// measurement report of the counter (phase, frequency, phase-difference and
// raw-data modes), derives phases, phase differences, frequencies, relative
// offsets and phase residuals per channel, keeps them in rings of 2048
// entries, feeds the clock alarms and the Allan engine, computes the linear
// combinations, and hands fixed-width data strings to the multi-sampler and
// the source's local TCP data server. The views read it through the readers.
//
// Locks, in this order: the store's lock (re-entrant; every add, reader and
// control operation takes it), then the multi-sampler's lock, then the
// source API's lock (both taken inside the calls that hand data strings on).
// The clock alarm definitions and the Allan engine have no lock of their own
// and are only used under the store's lock.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/hirestime.h"
#include "base/qhr_settings.h"
#include "base/value_types.h"
#include "sessions/allan_data.h"
#include "sessions/data_management.h"

namespace qmx {

class TZT_RawData;
class TClockAlarmDefs;

// Report modes of the header.
enum TReportMode : uint8_t {
  rmPhase = 0,
  rmPhaseAvg = 1,
  rmFrequency = 2,
  rmFrequencyAvg = 3,
  rmPhaseDiff = 4,
  rmPhaseAvgDiff = 5,
  rmRawData = 6,
};
inline bool IsPhaseMode(int32_t m) { return m == rmPhase || m == rmPhaseAvg; }
inline bool IsFrequencyMode(int32_t m) { return m == rmFrequency || m == rmFrequencyAvg; }
inline bool IsPhaseDiffMode(int32_t m) { return m == rmPhaseDiff || m == rmPhaseAvgDiff; }

// A nominal frequency the counter measures: 0 (none) or 4 kHz .. 131.072 MHz.
bool ValidNomFrequency(double f);
// A QHR factor: 1 (none), or 1e7 over a beat the counter measures (either sign).
bool ValidQHRFactor(long double q);

// Value kinds by which the views name a column.
enum TQMBValueKind : int32_t {
  vkPhase = 0,
  vkPhaseDiff = 1,
  vkFreqAbs = 2,
  vkFreqRel = 3,
  vkPhasePre = 4,
  vkPhaseRes = 5,
};

// One linear combination of the real channels.
struct TLinCombValues {
  std::array<double, kStoreChannels> Factor{};  // channel n at [n - 1]; all 0: inactive
  int32_t NonZero = 0;                           // factors that are not 0 (NaN counts)
  double Value = 0.0;
  double NomValue = 0.0;
  std::array<double, kRingSize> Ring{};
  std::string ValueText;
  // The relative offset; its text is made only when read.
  double Rel = 0.0;
  char RelSep = '.';
  bool RelSet = false;
};

class TQMB_DataManagement : public TDataManagement {
 public:
  static constexpr int32_t kTextField = 27;  // separator and 26 value characters
  static constexpr int32_t kRawField = 16;
  static constexpr int32_t kPhaseWidth = 26;
  static constexpr int32_t kFreqWidth = 22;
  static constexpr int32_t kAllanTauMax = 19;

  TQMB_DataManagement(int32_t logId, int32_t index, bool sessIsCopy);
  ~TQMB_DataManagement() override;

  // ---- Report parsing (report thread) --------------------------------------
  // One report of modes 0..5 / of mode 6; ms: device time, -1 for none.
  // 1 when stored, 0 when dropped or failed (the reason is posted).
  int32_t ExtractData(std::string_view line, int64_t ms);
  int32_t ExtractRawData(std::string_view line, int64_t ms);
  void SetNewHeader(int32_t word);
  // The counter restarted its measurement under the header it had: the
  // store starts again as for a changed header. False before any header.
  bool CounterRestarted();
  bool AddWIO(std::string_view line);
  int32_t GetWIOValue(int32_t card) const;  // 1..4
  int32_t GetWIOCount() const { return WIOCount.load(); }
  virtual void AddTimeStamp(int32_t tenths);
  int64_t GetTimeStamp(int32_t index) const;
  int64_t GetLastDeviceMs() const;  // -1 for an empty store
  int64_t GetLastTimeStamp() const;  // seconds
  int32_t GetTimeStampCount() const;

  void SetAddLogStrings(bool value);
  bool GetAddLogStrings() const { return FAddLogStrings.load(); }
  void SetPLLError(bool value) { PLLError.store(value); }
  bool GetPLLError() const { return PLLError.load(); }
  void SetDeviceDateTimeText(std::string_view text);
  void SetSourceHandle(int32_t handle) { SourceHandle.store(handle); }
  // The source's local data server runs (the session tells it): the store
  // feeds it without asking the source API for every report.
  void SetDataServerRunning(bool on) { DataServerRunning.store(on); }
  int32_t GetSourceHandle() const { return SourceHandle.load(); }
  void SetDecimalSeparators(char logSep, char winSep);
  // The session's clock alarm definitions (not owned; nullptr: none). The
  // session changes them only inside WithClockAlarms, under the store's lock.
  void SetClockAlarms(TClockAlarmDefs* defs);
  void WithClockAlarms(const std::function<void(TClockAlarmDefs&)>& fn);

  // ---- Post-processing and data strings ----------------------------------
  virtual int32_t AfterExtractData(std::string_view line);
  virtual void GenerateSamplerStrings();
  virtual void AddSamplerStrings(const std::string& warning);
  virtual void AddSamplerStringsRawData();
  // Data strings formatted so far (one per string built); strings nobody
  // reads are not built.
  int64_t SamplerStringsBuilt() const { return StringsBuilt.load(std::memory_order_relaxed); }
  // The data strings of a report, written into a kept string. raw: the
  // strings of the raw-data mode instead, from the raw-data block, built
  // whatever the mode and written to the log.
  virtual void GenerateSamplerStringPhase(std::string& out, bool raw) const;
  virtual void GenerateSamplerStringFrequency(std::string& out, bool raw) const;
  virtual void GenerateSamplerStringLinCo(std::string& out, bool raw) const;
  virtual void GenerateSamplerStringPhaseDiff(std::string& out, bool raw) const;
  virtual void GenerateSamplerStringPhasePre(std::string& out, bool raw) const;
  virtual void GenerateSamplerStringPhaseRes(std::string& out) const;
  virtual void GenerateSamplerStringRawData(std::string& out) const;
  virtual std::string GenerateSamplerStringExtra() const { return {}; }
  virtual std::string GenerateSamplerVirtualStringFreqAbs() const;
  virtual std::string GenerateSamplerVirtualStringFreqRel() const;
  virtual std::string GenerateSamplerVirtualStringPhaseRes() const;
  virtual std::string GenerateSamplerVirtualStringExtra() const { return {}; }
  virtual void AddLong(const std::vector<double>& sums, int32_t n);
  virtual void AddShort(const std::vector<double>& sums, int32_t n);

  // The data strings of the newest report (copies, under the lock).
  struct TDataStrings {
    std::string Phase, Frequency, LinComb, PhaseDiff, PhasePre, PhaseRes, RawData;
    std::string FreqAbsV, FreqRelV, PhaseResV, WIO, Server;
  };
  TDataStrings GetDataStrings() const;
  std::string GetLastReportText() const;  // the last report laid out for display
  int32_t GetChannelsInReport() const { return ChannelsInReport.load(); }
  int32_t GetLostCount() const { return LostCount.load(); }

  // ---- Allan, QHR and nominal frequencies --------------------------------
  int32_t GetAllanDecayConst() const;
  void SetAllanDecayConst(int32_t n);
  std::vector<int64_t> GetAllanTauCounts() const;
  std::vector<double> GetAllanLogValues(int32_t channel) const;
  virtual int32_t GetAllanLastTau() const;
  std::vector<TAllanPersistEntry> GetAllanPersist(int32_t channel) const;
  virtual std::vector<double> GetAllanValues(int32_t channel) const;
  TScaleMinMax GetAllanActualScaleMinMax(int32_t channel) const;
  TScaleMinMax GetAllanScaleMinMax(int32_t channel) const;

  virtual bool AddQHRData(const TQHRSettings& settings);
  long double GetQHRFactor(int32_t channel) const;
  bool GetQHRDataReceived() const { return QHRDataReceived.load(); }
  bool GetQHRUniform() const;
  double GetNomFrequ(int32_t channel) const;
  void SetNom_Frequ(int32_t channel, double value);
  double GetUserNomFrequ(int32_t channel) const;
  double GetFrequGltt(int32_t channel) const;
  THiResTime Theo10MHzPhase(int32_t channel) const;
  THiResTime TheoNomPhase(int32_t channel) const;

  double GetFrequencyAt(int32_t channel, int32_t index) const;
  double GetFreqAbsAt(bool isVirtual, int32_t channel, int32_t index) const;
  virtual std::vector<double> GetFreqAbsValues(bool isVirtual, int32_t channel, int32_t start, int32_t count) const;
  virtual std::vector<double> GetFreqRelValues(bool isVirtual, int32_t channel, int32_t start, int32_t count) const;
  std::vector<double> GetLastFreqAbsValues(bool isVirtual) const;
  std::vector<double> GetLastFreqRelValues(bool isVirtual) const;
  std::string GetFrequencyMissingText() const;
  double GetLinCombAt(int32_t comb, int32_t index) const;
  double GetLinCombAbsAt(int32_t comb, int32_t index) const;

  // ---- Readers for the views ---------------------------------------------
  std::vector<double> GetPhasePs(int32_t channel, int32_t start, int32_t count) const;
  std::vector<double> GetPhasePredecessorPs(int32_t channel, int32_t start, int32_t count) const;
  std::vector<double> GetLastPhasePs() const;
  std::vector<double> GetLastPhasePredecessorPs() const;
  std::string GetPhaseMissingText(int32_t channel) const;
  std::vector<double> GetPhaseTrim(int32_t channel, int32_t start, int32_t plotPos, int32_t count) const;
  std::vector<double> GetLastPhaseTrims(int32_t span) const;
  virtual std::vector<double> GetTheoPhaseDiffPs(bool isVirtual, int32_t channel, int32_t start,
                                                 int32_t count) const;
  std::vector<double> GetLastTheoPhaseDiffPs(bool isVirtual) const;
  std::string GetTheoPhaseMissingText(int32_t channel) const;
  virtual std::vector<double> GetAvgLongValues(bool isVirtual, int32_t channel, int32_t start, int32_t count) const;
  virtual std::vector<double> GetAvgShortValues(bool isVirtual, int32_t channel, int32_t start,
                                                int32_t count) const;
  std::vector<double> GetLastAvgLongValues() const;
  std::vector<double> GetLastAvgShortValues() const;
  std::vector<double> GetLinCombFreqAbs(int32_t comb, int32_t start, int32_t count) const;
  std::vector<double> GetLinCombFreqRel(int32_t comb, int32_t start, int32_t count) const;
  std::vector<double> GetLastLinCombFreqAbs() const;
  std::vector<double> GetLastLinCombFreqRel() const;
  double GetLinCombNomValue(int32_t comb) const;
  bool IsLinCombActive(int32_t comb) const;
  double GetLinCombFactor(int32_t comb, int32_t channel) const;
  void SetLinCombFactor(double value, int32_t comb, int32_t channel);
  double GetLinCombValue(int32_t kind, int32_t virtualChannel, int32_t index) const;
  double GetVirtualFreqAbsAt(int32_t virtualChannel, int32_t index) const;
  virtual std::string GetColumnCaption(int32_t kind) const;
  virtual std::string GetVirtualColumnCaption(int32_t kind) const;
  std::string GetRawDataCaption() const { return "T1   T2   T3"; }
  virtual std::string GetValueText(int32_t kind, int32_t channel) const;
  virtual std::string GetVirtualValueText(int32_t kind, int32_t virtualChannel, int32_t index) const;
  std::string GetRawDataText(int32_t channel) const;
  std::string GetLinCombText(int32_t kind, int32_t comb) const;
  virtual bool HasValueKind(int32_t kind) const;
  bool IsRawDataMode() const;
  bool IsClockAlarm(int32_t channel) const;
  int32_t GetNewCountTimeStamp(int32_t since) const;

  // ---- Control -------------------------------------------------------------
  void CalculateTheoPhaseOffset(int32_t channel);  // -1: all
  void ClearTheoPhaseOffset(int32_t channel);      // -1: all
  void BaseReset() override;
  virtual void ResetAllan();
  virtual void ResetAllanPersist(int32_t channel);  // -1: all
  // lostReports: reports lost to a receive buffer overflow, -1 unknown.
  void BufferCleared(int32_t headerCode, int64_t lostReports = -1);
  void DeviceOpened();
  void LostData();
  void ReSync(std::string_view text);
  void ResetPhaseDifference();
  void SetRawDataParams(int32_t rawMs, bool average);
  void BeginUpdate();
  void EndUpdate();

  std::function<void(int32_t what, int32_t value)> OnWIOChange;
  std::function<void(TQMB_DataManagement* store)> OnAddLong;
  std::function<void(TQMB_DataManagement* store)> OnAddShort;

 protected:
  // Helpers of the parsing (store's lock held).
  // How a data report's body is laid out, and how its checks speak.
  struct TBodyForm {
    int32_t Field;         // characters a channel
    int32_t MaxBody;       // longer bodies are cut
    const char* Caller;    // "ExtractData"
    const char* TooLong;   // "Measurement data too long!"
    bool NoCountMatches;   // while the PLL is in error, no channel count yet matches any
  };
  // The body of a data report (trailing blanks cut, cut to MaxBody) and its
  // number of fields; 0 when it is dropped, with the reason posted or logged.
  int32_t BodyFields(std::string_view line, std::string_view& body, const TBodyForm& form);
  // The device's millisecond of a report (negative: none): DeviceMs, and on
  // a tenth of a second the sync time, on a second the sync mark.
  void TakeDeviceMs(int64_t ms, const char* caller);
  bool BeginReport(std::string_view line);
  // A phase or phase difference field of channel k.
  void AddValueString(std::string_view text, int32_t k);
  virtual void AddPhaseValueString(std::string_view text, int32_t k);
  // The values of a frequency report's n fields.
  void AddFrequencyValues(std::string_view body, int32_t n);
  // The frequency field of channel k into the rings at write index w.
  void TakeFrequency(std::string_view text, int32_t k, size_t w);
  // Logs a field that failed to be taken.
  void ValueStringFailed(std::string_view text, int32_t k, const std::exception& e);
  virtual void AddPhaseDiffValueString(std::string_view text, int32_t k);
  void AddRawValueString(std::string_view text, int32_t k);
  void CalculateFrequencyFromPhase(int32_t k);
  void CalculateFrequencies(int32_t k);
  void CalculatePhaseDifferences(int32_t k);
  void UpdateChannelCount(int32_t n);
  bool HasDataServer() const;
  // The multi-sampler's demand (everything without one).
  TStringDemand SamplerDemand() const;
  void SendServerLines();
  void PostUnreadableFrequencies();
  // The virtual channels' values of the kind at the write index, right-aligned
  // in width (blanks where a value is missing).
  std::string VirtualColumns(int32_t kind, int32_t width) const;
  bool AllanGateIgnoreFrequ();
  void StartNewRun();
  int32_t Mode() const { return Header.Mode; }
  // The same as the public readers, for callers that hold the lock.
  long double QHRAt(int32_t channel) const {
    return channel >= 1 && channel <= kStoreChannels ? QHRFactor[static_cast<size_t>(channel - 1)] : 1.0L;
  }
  THiResTime TheoNomPhaseAt(int32_t channel) const;
  THiResTime Theo10MHzPhaseAt(int32_t channel) const;
  bool LinCombActiveAt(int32_t comb) const;
  // Fixed-width string of one value per channel 1..ChannelsInReport, into
  // out (its capacity kept).
  template <class F>
  void ChannelString(std::string& out, int32_t width, F&& field) const;
  // A phase value of channel k as one data string field.
  void AppendPhaseField(std::string& out, const THiResTime& v, int32_t k, char sep) const;
  // The phase residual text of channel index c (empty when there is none).
  std::string PhaseResTextOf(size_t c) const;

  std::unique_ptr<TZT_RawData> FRawData;
  std::unique_ptr<TVirtAllanData> FAllan;
  TClockAlarmDefs* ClockAlarms = nullptr;  // the session's, under the store's lock
  bool AllanIgnorePhase = false;
  bool AllanIgnoreFrequ = false;
  std::array<std::atomic<int32_t>, 4> WIOWords{};
  std::atomic<int32_t> WIOCount{0};
  std::atomic<bool> QHRDataReceived{false};
  bool QHRUniform = true;
  std::array<long double, kStoreChannels> QHRFactor{};
  int64_t DeviceMs = -1;
  int32_t TimeStampCount = 0;
  int32_t TimeStampIndex = -1;
  std::string DeviceDateTimeText;
  bool FirstReport = true;
  bool RawBlockTaken = false;  // raw-data mode: this report took the block phases
  std::string WIOText;
  std::string ReportLine;      // the current report line
  std::string LastReportLine;  // the line of the last completed report
  std::string PhaseString, FrequencyString, LinCombString, PhaseDiffString, PhasePreString, PhaseResString,
      RawDataString;
  std::string FreqAbsVString, FreqRelVString, PhaseResVString;
  TMultiSamplerStrings SamplerStrings;  // handed to the multi-sampler; keeps its capacity
  std::atomic<int64_t> StringsBuilt{0};
  std::atomic<bool> FAddLogStrings{false};
  std::atomic<int32_t> LostCount{0};
  std::atomic<int32_t> SourceHandle{-1};
  std::atomic<bool> DataServerRunning{false};
  std::atomic<bool> PLLError{false};
  int32_t UpdateCount = 0;
  bool AllanResetPending = false;
  bool RawResetPending = false;
  bool LinCombChangePending = false;
  std::string ServerText;
  std::atomic<int32_t> ChannelsInReport{0};
  std::string FSyncTime;
  bool IgnoreFirstPhase = false;
  std::array<bool, kStoreChannels> SuppressFirstFrequency{};
  std::array<THiResTime, kStoreChannels> Phase{};
  std::array<THiResTime, kStoreChannels> PhasePrev{};
  std::array<THiResTime, kStoreChannels> PhaseDiffZero{};
  std::array<THiResTime, kStoreChannels> PhasePreZero{};
  std::array<THiResTime, kStoreChannels> PhaseDiff{};
  std::array<THiResTime, kStoreChannels> PhasePre{};
  std::array<int32_t, kStoreChannels> Decimals{};
  std::array<double, kStoreChannels> Frequency{};
  std::array<double, kStoreChannels> FFrequencyRelative{};
  std::array<double, kStoreChannels> FrequGltt{};
  std::array<double, kStoreChannels> Nom_Frequ{};
  std::array<bool, kStoreChannels> NomFreqUserInput{};
  int32_t LastInterval = -1;
  std::array<int64_t, kStoreChannels> ValueCount{};  // reports since the zero point (exact count)
  long double Ftheo10MHzPerInterval = 0;
  std::array<long double, kStoreChannels> FtheoNomFreqPerInterval{};
  std::array<THiResTime, kStoreChannels> PPhaseZeroOffset{};
  std::array<bool, kStoreChannels> PPhaseZeroSet{};  // explicit: a whole part of 0 is a legal zero point
  std::array<THiResTime, kStoreChannels> PPhaseRes{};
  // Phase residual of the last report per channel (ps) and the log separator
  // then; its text is made when read.
  std::array<double, kStoreChannels> PhaseResValue{};
  std::array<char, kStoreChannels> PhaseResSep{};
  std::array<bool, kStoreChannels> PhaseResSet{};
  // Unreadable frequency texts: in this report (channel, text) and whether
  // the current run of such reports was announced.
  int32_t BadFreqChannel = 0;
  std::string BadFreqText;
  bool BadFreqRun = false;
  bool NoIntervalLogged = false;
  std::atomic<char> LogSep{'.'};
  std::atomic<char> WinSep{'.'};
  // The rings last: the fields every report uses stay close together.
  std::array<TLinCombValues, 2> LinComb;
  std::array<int64_t, kRingSize> TimeStamps{};
  TChannelRing<THiResTime> PhaseRing{};
  TChannelRing<double> PhaseDiffRing{};
  TChannelRing<double> PhasePreRing{};
  TChannelRing<double> FrequencyRing{};
  TChannelRing<double> AvgShortRing{};
  TChannelRing<double> AvgLongRing{};
  TChannelRing<double> PhaseResRing{};
};

}  // namespace qmx
