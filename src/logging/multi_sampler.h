#pragma once
// TMultiSampler: joins the data strings that the sessions' data stores push
// after every report into time-aligned lines of log files. Per session a
// TMultiSamplerSession keeps one ring of strings per string class and one
// TMultiProtocolItem per definition and class that reads it; per log
// definition a TMultiSamplerDefinition owns the file. Event driven: every
// call comes from a data store (report thread) or the window layer.
//
// Locks: one re-entrant lock guards everything here, file writes included;
// its place in the one lock order is written in sessions/sampler_intf.h.
// Nothing here calls a session or store while holding it: the sources
// answer from the facts their sessions published.
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "base/hirestime.h"
#include "logging/log_definition.h"
#include "logging/log_file_io.h"
#include "logging/sampler_source.h"
#include "sessions/sampler_intf.h"

namespace qmx {

class TAppSettings;
class TMultiSampler;

inline constexpr int32_t kStringsPerReport = 9;
inline constexpr int32_t kStringClassCount = 5;
inline constexpr int32_t kDefaultRingReports = 50'000;
// A definition whose file cannot be written tries again after this pause.
inline constexpr TTicks kLogRetryMs = 1000;

// Message codes posted through the message callback.
inline constexpr int32_t kMsgLogOpened = 91;
inline constexpr int32_t kMsgLogClosed = 92;

// (sessionIndex, code, value, text, kind, fromThread); sessionIndex -2: none.
using TSamplerMessageCallback =
    std::function<void(int32_t sessionIndex, int32_t code, int32_t value, const std::string& text, int32_t kind,
                       bool fromThread)>;

// A ring of strings; positions count from the oldest string kept. The slots
// keep their strings (and their buffers) when reports are removed, so a
// report appended later is copied into buffers that are already there.
// A report's computer time in its time string (position 9), kept as a mark
// until its line is written: the line's text follows the options then in force.
void SetPcTimeMark(std::string& s, TDateTime t);
bool ReadPcTimeMark(std::string_view s, TDateTime& t);

class TSamplerRing {
 public:
  int32_t Count() const { return count_; }
  const std::string& Get(int32_t i) const;
  void Append(const TMultiSamplerStrings& s);
  void Append(std::string_view first);  // one report with strings 2..9 empty
  // String position0 (0..8) of the last report appended.
  std::string& Last(int32_t position0) { return Slot(count_ - kStringsPerReport + position0); }
  void Remove(int32_t n);
  void Clear();
  // Slots held (a power of two, 0 before the first report).
  int32_t Capacity() const { return static_cast<int32_t>(slots_.size()); }

 private:
  std::string& Slot(int32_t i) { return slots_[static_cast<size_t>((head_ + i) & (Capacity() - 1))]; }
  const std::string& Slot(int32_t i) const { return slots_[static_cast<size_t>((head_ + i) & (Capacity() - 1))]; }
  // Moves the strings in order into a ring of the given size (a power of two).
  void Resize(int32_t capacity);

  std::vector<std::string> slots_;  // a power of two
  int32_t head_ = 0;
  int32_t count_ = 0;
};

struct TMultiProtocolItem {
  int32_t FDefIndex = -1;
  bool Valid = true;
  uint8_t StringClass = scStandard;
  uint16_t LogTypes = 0;
  double NextDataIndex = -1;
  double Needed = 0;
  double Done = 0;
  int32_t TimeIndex = -1;
  int32_t TimeStampCount = 0;
  int32_t TimeStampStartValue = -1;
  int32_t TimeStampLastValue = -1;  // the newest time stamp since the start
  bool TimeSynchro = false;
  bool SynchroWait = false;
  int32_t SerialNumber = -1;
  bool KeepLastReport = false;
  bool FirstLineDone = false;

  bool HasLogType(int32_t kind) const {
    return kind >= 0 && kind < kLogTypeCount && (LogTypes & (1u << kind)) != 0;
  }
  int32_t GetNextDataIndexRounded() const;
  void InitTimeSynchro(bool on);
  std::string ToString() const;
};

class TMultiSamplerSession {
 public:
  TMultiSamplerSession(TMultiSampler& owner, TSamplerSource* source, std::string_view className = "TMultiSamplerSession");
  virtual ~TMultiSamplerSession() = default;

  TSamplerSource* Source() const { return source_; }
  bool Matches(int32_t index, bool copy) const;
  // nullptr for other classes.
  TSamplerRing* GetStrings(int32_t stringClass);
  TMultiProtocolItem* FindProtocolItem(int32_t defIndex, int32_t stringClass);
  bool HasProtocolFor(int32_t defIndex) const;
  bool HasStringClass(int32_t stringClass) const;
  bool HasLogTypes() const;
  bool HasVirtualLogTypes() const;
  bool IsSensorSession() const;
  std::vector<std::unique_ptr<TMultiProtocolItem>>& Items() { return items_; }

  // True when the item was there and is unchanged: it keeps its place.
  bool AddProtocolItem(int32_t defIndex, const TSimpleLogDefinition& s);
  void SetProtocolsInvalid();
  void UpdateHasLogCount();
  void RemoveProtocolItems(int32_t defIndex);
  void ResetProtocolItem(int32_t defIndex);
  void ClearReportStrings();
  int32_t GetNextDataIndex(int32_t defIndex, int32_t stringClass);
  void SetLogDone(int32_t defIndex, int32_t stringClass, double reports);
  int32_t GetCountProtocolReady(int32_t stringClass);
  void SetTimeStamp(int32_t value);
  // Drops m strings from the front of the class's ring and moves every
  // item's positions with them.
  void DropStrings(int32_t stringClass, int32_t m);

  virtual TDateTime GetDateTime() const;
  virtual std::string ToString() const;

  int32_t TimeStamp = 0;
  std::array<bool, kLogTypeCount> HasLog{};
  std::string Name;
  std::string SyncTime;  // right-aligned in 12 characters

 protected:
  TMultiSampler& owner_;
  TSamplerSource* source_;
  std::array<TSamplerRing, kStringClassCount> rings_;
  std::vector<std::unique_ptr<TMultiProtocolItem>> items_;
};

class TMultiSamplerDefinition {
 public:
  TMultiSamplerDefinition(TMultiSampler& owner, TLogDefinition def, std::string_view className = "TMultiSamplerDefinition");
  virtual ~TMultiSamplerDefinition();

  void SetDefIndex(int32_t index);
  int32_t DefIndex() const { return defIndex_; }
  TLogDefinition& Definition() { return def_; }
  const TLogDefinition& Definition() const { return def_; }

  void ChangeDef(TLogDefinition def);
  void SetAddHeader(bool on);
  void SetEnabled(bool on, const std::string& errorText);
  bool IsOpen() const { return fd_ >= 0; }
  // The file cannot be written and the next try is not due: the
  // definition's sources hold no strings for it.
  bool Paused() const { return paused_; }
  // Ends the pause when the next try is due (the sources start again from
  // their newest reports); false while it lasts.
  bool ResumeIfDue();
  // A report of the main source came: a line is due.
  void CountMainReport() { ++reportsSinceLine_; }
  // The next line's time column is not compared with the last one (its
  // meaning changed).
  void ForgetLastLineTime();
  const std::string& CurrentFileName() const { return currentFileName_; }
  const std::string& Reason() const { return reason_; }

  // Closes an open file (reporting it) for the reason; the reason heads the
  // next file. keepItems: the next file continues the data where this one
  // ends (a cut by day or size), so the sources keep their places.
  void CloseForReason(const std::string& reason, bool keepItems = false);
  // Closes an open file after an error (reported as an error, with what
  // became of the file) and pauses the definition.
  void CloseForError(const std::string& error, const std::string& fate = {});
  void Close(bool keepItems = false);
  bool CheckNewFile();
  void SetFileName(const std::string& path);
  std::string BuildLogFileName(int32_t n) const;
  TDateTime GetDateTime() const;

  // Writes the definition's next line; the data are consumed even when no
  // file can be created.
  void BaseGenerateLogStrings();
  bool WriteLine(std::string_view text) { return WriteLine(text, {}); }
  // Writes first and rest as one line.
  bool WriteLine(std::string_view first, std::string_view rest);
  void WriteDataLine(const std::string& text);
  // A "# ... #" comment line: written like a data line but left out of the
  // decimal separator check.
  void WriteCommentLine(const std::string& text);

  bool TimeSynchroNeeded = false;
  // Every item of the definition was kept by the last recompute: counters
  // aligned on time stamps stay aligned.
  bool AlignmentKept = false;
  bool NeedHeader = false;
  // The source of the definition whose strings were missing at the last
  // check (the one BaseCheckLogging asks first).
  size_t FirstToCheck = 0;
  char DecimalSeparator = 0;  // 0: none seen yet
  std::string TimeString;
  std::string Name;

 protected:
  // Opens a new file (with the header when due); false when none could be made.
  // sep: the decimal separator of the data that follow (0: the option's).
  bool OpenNewFile(char sep = 0);
  void ResetItems();
  // After a failed write: cuts the file back to its last complete line
  // (or removes it when it holds no data line) and says what became of it.
  std::string CutBackAfterError(size_t partial);
  void StartPause();
  // The header message of the next file: the reason and what the failures
  // before it left behind.
  std::string HeaderMessage() const;
  // What the failures since the last written data line left behind.
  std::string FailureNotes() const;

  TMultiSampler& owner_;
  TLogDefinition def_;
  int32_t defIndex_ = -1;
  int fd_ = -1;
  int64_t fileSize_ = 0;
  int64_t headerSize_ = 0;
  TDateTime openTime_ = 0;
  std::string folder_, baseName_, extension_;
  std::string currentFileName_;
  std::string reason_ = "First create";
  // A run of failed creates and writes is reported once; the opening of the
  // file that ends it is reported with its first written line.
  bool failing_ = false;
  bool openedPending_ = false;
  bool paused_ = false;
  TTicks retryAt_ = 0;
  // Reports of the main source since the last written data line: while
  // the file cannot be written, each but the newest is a line not written.
  int64_t reportsSinceLine_ = 0;
  // Files that end with an incomplete line, named in the next file.
  std::vector<std::string> incompleteFiles_;
  // The header of the file open now carries the failure notes.
  bool notesInHeader_ = false;
  // The open file holds a data line.
  bool dataInFile_ = false;
  // The last data line written: its time (NaN: none) and time text.
  TDateTime lastLineTime_ = std::nan("");
  std::string lastLineText_;
  // The time of the line being built (GetDateTime when it was started).
  TDateTime lineTime_ = std::nan("");
  // Buffers kept from line to line: the data of the next line and the bytes
  // of one write.
  std::string data_;
  std::string out_;
};

class TMultiSampler : public TMultiSamplerIntf {
 public:
  explicit TMultiSampler(int32_t logId, std::string_view name = "TMultiSampler");
  ~TMultiSampler() override;
  TMultiSampler(const TMultiSampler&) = delete;
  TMultiSampler& operator=(const TMultiSampler&) = delete;

  // ---- Environment ---------------------------------------------------------
  void SetLogId(int32_t id);
  int32_t GetLogId() const { return logId_; }
  // Clock of the computer-time parts (default NowDateTime).
  void SetClock(std::function<TDateTime()> clock);
  TDateTime Now() const;
  // Folder of a definition whose file name has none (with a trailing "/").
  void SetDefaultFolder(std::string folder);
  const std::string& DefaultFolder() const { return defaultFolder_; }
  // Monotonic clock of the retry pauses (default GetTickCountMs).
  void SetTicks(std::function<TTicks()> ticks);
  TTicks Ticks() const { return ticks_ ? ticks_() : GetTickCountMs(); }
  // File calls of the writers (not owned; nullptr: the real files).
  void SetFileIO(TLogFileIO* io);
  TLogFileIO& FileIO() const { return io_ ? *io_ : PosixLogFileIO(); }
  // Ring capacity in reports (tests); applies to rings made afterwards.
  void SetRingReports(int32_t reports) { ringReports_ = reports < 2 ? 2 : reports; }
  int32_t RingStrings() const { return ringReports_ * kStringsPerReport; }

  // ---- Definitions -----------------------------------------------------------
  int32_t BaseAddDefinition(TLogDefinition def);
  void BaseChangeDefinition(int32_t index, TLogDefinition def);
  void BaseRemoveDefinition(int32_t index);
  void BaseSetEnabled(int32_t index, bool on);
  void SetAddHeader(int32_t index, bool on);
  std::optional<TLogDefinition> GetLogDefinition(int32_t index);
  bool IsAnyLogEnabled();
  int32_t DefinitionSlots();
  int32_t GetFreeDefinitionIndex();
  // Current file of a definition (empty when none is open).
  std::string CurrentFileName(int32_t index);

  // ---- Sessions and settings -------------------------------------------------
  // The window layer's list of every session object (counter sessions each
  // followed by their copy session). Not owned; the sources must outlive
  // the next call or the sampler.
  void BaseUpdateSessionList(const std::vector<TSamplerSource*>& sessions);
  void BaseReadSettings(TAppSettings& settings);
  void BaseWriteSettings(TAppSettings& settings);

  // ---- TMultiSamplerIntf -------------------------------------------------------
  void UpdateSession(int32_t sessionIndex, bool isCopy, int32_t kind, std::string_view text) override;
  void BaseSessionClosed(int32_t sessionIndex, bool isCopy) override;
  void BaseAddStrings(int32_t sessionIndex, bool isCopy, const TMultiSamplerStrings& strings) override;
  void BaseAddStringsVirtual(int32_t sessionIndex, bool isCopy, const TMultiSamplerStrings& strings) override;
  void BaseAddStringsSpecial(int32_t sessionIndex, bool isCopy, const TMultiSamplerStrings& strings) override;
  void BaseAddSingleString(int32_t sessionIndex, bool isCopy, std::string_view text) override;
  void BaseAddTimeStamp(int32_t sessionIndex, bool isCopy, int32_t tenths) override;
  void SetSessionSyncTime(int32_t sessionIndex, bool isCopy, std::string_view text) override;
  void BaseAddWarning(int32_t sessionIndex, bool isCopy, std::string_view text) override;
  TStringDemand StringDemand(int32_t sessionIndex, bool isCopy) const override;

  // ---- Used by the sampler's own objects (lock held) ---------------------------
  TMultiSamplerSession* FindSamplerSession(const TSimpleLogDefinition& s);
  TMultiSamplerSession* FindSession(int32_t index, bool copy);
  TMultiSamplerDefinition* GetDefinition(int32_t index);
  void Log(std::string_view text) const;
  void LogErr(std::string_view text) const;

  virtual bool IsDefinitionAffected(TMultiSamplerDefinition& def, int32_t index, bool copy, int32_t kind) = 0;
  virtual std::unique_ptr<TMultiSamplerDefinition> CreateDefinition(TLogDefinition def);
  virtual bool CheckTimeSynchro(TMultiSamplerDefinition& def) = 0;
  virtual void UpdateTimeSynchro() = 0;
  // Whether the source has the strings of the definition's next line; no side
  // effects (the sources of a definition are asked in any order).
  virtual bool BaseCheckLogStrings(const TSimpleLogDefinition& s, bool isMain, int32_t defIndex);
  // Header lines; empty when AddHeader is off.
  virtual std::vector<std::string> GenerateLogHeader(const TLogDefinition& def, const std::string& message,
                                                     char sep) = 0;
  // Appends the definition's next data line (without the time) to line.
  virtual void GetSampleData(TMultiSamplerDefinition& def, std::string& line) = 0;
  virtual std::string GetTimeString() = 0;
  // What the time column shows, for the note that it went back.
  virtual std::string TimeColumnName() const { return "PC clock"; }
  // The line time text of a report taken at the computer time pcTime.
  virtual std::string TimeStringAt(TDateTime /*pcTime*/) { return GetTimeString(); }
  virtual std::unique_ptr<TMultiSamplerSession> CreateSession(TSamplerSource* source);
  virtual std::string SessionEventText(int32_t index, int32_t kind);
  virtual void ReportLogClosedError(const std::string& file, const std::string& error) = 0;
  virtual void ReportLogClosed(const std::string& file, const std::string& reason) = 0;
  virtual void ReportLogOpened(const std::string& file) = 0;
  virtual void SettingsChanged(uint32_t bits) = 0;

 protected:
  void BaseUpdateSession(int32_t index, bool copy, int32_t kind, const std::string& text);
  void BaseLogDefinitionsChanged(int32_t index, bool copy);
  void BaseCheckLogging(TMultiSamplerSession& session, int32_t stringClass);
  // Drops the strings that only paused definitions would read.
  void ReleaseStrings(TMultiSamplerSession& session, int32_t stringClass);
  void AddStrings(int32_t index, bool copy, int32_t stringClass, const TMultiSamplerStrings* strings,
                  std::string_view single);
  // Makes room for one report in a full ring: drops the oldest report,
  // corrects every item and restarts the definitions that lost a report
  // they still needed.
  void MakeRoom(TMultiSamplerSession& session, int32_t stringClass);
  // Closes the file of a definition for a reason (reported) and keeps the
  // reason for the next file.
  void CloseDefinition(TMultiSamplerDefinition& def, const std::string& reason);
  // Publishes every session's TStringDemand from its protocol items (lock held;
  // called whenever the items or the sessions change).
  void PublishDemand();
  // Forgets the session lookup table; called whenever sessions_ changes.
  void SessionsChanged();

  mutable std::recursive_mutex lock_;
  std::vector<std::unique_ptr<TMultiSamplerDefinition>> defs_;
  std::vector<std::unique_ptr<TMultiSamplerSession>> sessions_;
  int32_t logId_ = -1;
  std::string name_;
  std::function<TDateTime()> clock_;
  std::function<TTicks()> ticks_;
  TLogFileIO* io_ = nullptr;
  std::string defaultFolder_;
  int32_t ringReports_ = kDefaultRingReports;
  // Per session index and copy flag; indexes beyond get everything.
  static constexpr int32_t kDemandSlots = 32;
  std::array<std::array<std::atomic<TStringDemand>, 2>, kDemandSlots> demand_{};
  // The session last found per index and copy flag; a hit is checked against
  // the source's live index, a miss or a stale entry falls back to the scan.
  static constexpr int32_t kLookupSlots = 64;
  std::array<std::array<TMultiSamplerSession*, 2>, kLookupSlots> found_{};
};

}  // namespace qmx
