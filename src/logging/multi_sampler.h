#pragma once
// TMultiSampler: joins the data strings that the sessions' data stores push
// after every report into time-aligned lines of log files. Per session a
// TMultiSamplerSession keeps one ring of strings per string class and one
// TMultiProtocolItem per definition and class that reads it; per log
// definition a TMultiSamplerDefinition owns the file. Event driven: every
// call comes from a data store (report thread) or the window layer.
//
// Locks: one re-entrant lock guards everything here; its place in the one
// lock order is written in sessions/sampler_intf.h. Nothing here calls a
// session or store while holding it: the sources answer from the facts their
// sessions published. No file is touched under it either: files and lines are
// handed to the sampler's TLogWriter, whose thread does the file work.
#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "base/hirestime.h"
#include "base/window_thread.h"
#include "logging/log_definition.h"
#include "logging/log_file_io.h"
#include "logging/log_writer.h"
#include "logging/multi_sampler_definition.h"
#include "logging/multi_sampler_session.h"
#include "logging/sampler_source.h"
#include "sessions/sampler_intf.h"

namespace qmx {

class TAppSettings;

inline constexpr int32_t kDefaultRingReports = 50'000;

// Message codes posted through the message callback.
inline constexpr int32_t kMsgLogOpened = 91;
inline constexpr int32_t kMsgLogClosed = 92;

// (sessionIndex, code, value, text, kind, fromThread); sessionIndex -2: none.
using TSamplerMessageCallback =
    std::function<void(int32_t sessionIndex, int32_t code, int32_t value, const std::string& text, int32_t kind,
                       bool fromThread)>;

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
  // File calls of the writer (not owned; nullptr: the real files).
  void SetFileIO(TLogFileIO* io);
  TLogWriter& Writer() { return *writer_; }
  // Tests: every hand-over to the writer waits until the writer has done it.
  void SetWaitForWrites(bool on);
  // Waits until the writer has done what was handed over (tests).
  bool Flush(int64_t timeoutMs = 60'000);
  // The end: closes every file and gives the writer a bounded time for what
  // is queued (see TLogWriter::Finish). The sampler writes nothing afterwards.
  TLogEnd FinishWrites(int64_t drainMs = kLogEndDrainMs, int64_t graceMs = kLogEndGraceMs);
  // The same, each wait's time asked when the wait begins.
  TLogEnd FinishWrites(const TLogWriter::TWaitMs& drainMs, const TLogWriter::TWaitMs& graceMs);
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
  // The file the writer has open for a definition, once it has done what was
  // handed over (empty when none is open). Waits for the writer: tests only.
  std::string CurrentFileName(int32_t index);

  // ---- Sessions and settings -------------------------------------------------
  // The window layer's list of every session object (counter sessions each
  // followed by their copy session). Not owned; the sources must outlive
  // the next call or the sampler.
  void BaseUpdateSessionList(const std::vector<TSamplerSource*>& sessions);
  void BaseReadSettings(TAppSettings& settings);
  void BaseWriteSettings(TAppSettings& settings);
  // Session indexes whose sources are kept aside (stored, not made): the
  // definitions read next do not log them and keep their lines, and no
  // session list removes them.
  void SetKeptSources(std::vector<int32_t> indexes);
  // Closing writes the sessions under new numbers: the logged sources follow.
  void RenumberSources(const std::map<int32_t, int32_t>& numbers);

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
  // Writes the loss into the session's files at once (comment lines) and
  // keeps their lines in step: the lost reports take their places in the
  // rings as gaps, shown as placeholders. An unknown count cuts the files.
  void BaseReportsLost(int32_t sessionIndex, bool isCopy, int64_t lostReports, std::string_view text) override;
  // The skipped report is a gap in the session's lines (placeholders), no comment.
  void BaseReportSkipped(int32_t sessionIndex, bool isCopy) override;
  // The reports waiting for their lines become gaps (RestartReports).
  void BaseCounterRestarted(int32_t sessionIndex, bool isCopy) override;
  TStringDemand StringDemand(int32_t sessionIndex, bool isCopy) const override;

  // ---- Used by the sampler's own objects (lock held) ---------------------------
  TMultiSamplerSession* FindSamplerSession(const TSimpleLogDefinition& s);
  TMultiSamplerSession* FindSession(int32_t index, bool copy);
  TMultiSamplerDefinition* GetDefinition(int32_t index);
  void Log(std::string_view text) const;
  void LogErr(std::string_view text) const;
  // Something was handed to the writer.
  void Handed();
  // The writer's queue had no room for a line of the definition.
  void WriterFull(TMultiSamplerDefinition& def);
  // Lines are handed over again after some found no room.
  void WriterResumed() { fullTold_ = false; }

  virtual bool IsDefinitionAffected(TMultiSamplerDefinition& def, int32_t index, bool copy, int32_t kind) = 0;
  virtual std::unique_ptr<TMultiSamplerDefinition> CreateDefinition(TLogDefinition def);
  virtual bool CheckTimeSynchro(TMultiSamplerDefinition& def) = 0;
  virtual void UpdateTimeSynchro() = 0;
  // Whether the source has the strings of the definition's next line; no side
  // effects (the sources of a definition are asked in any order).
  virtual bool BaseCheckLogStrings(const TSimpleLogDefinition& s, bool isMain, int32_t defIndex);
  // Header lines; empty when AddHeader is off. The application's are built in log_header.cpp.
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
  // Lines are not written because the writer's queue is full (told once).
  virtual void ReportLinesDropped(const std::string& text) = 0;
  virtual void SettingsChanged(uint32_t bits) = 0;

 protected:
  void BaseUpdateSession(int32_t index, bool copy, int32_t kind, const std::string& text);
  void BaseLogDefinitionsChanged(int32_t index, bool copy);
  void BaseCheckLogging(TMultiSamplerSession& session, int32_t stringClass);
  // BaseCheckLogging until it writes no more lines.
  void WriteDueLines(TMultiSamplerSession& session, int32_t stringClass);
  // The report factors of every definition from the sources' present intervals.
  void UpdateReportFactors();
  // The report factors of ld's sources from their present intervals; its
  // first source's session (none: nothing is set).
  TMultiSamplerSession* SetReportFactors(TLogDefinition& ld);
  // The intervals the factors were set for.
  void NoteFactorGates();
  void AddStrings(int32_t index, bool copy, int32_t stringClass, const TMultiSamplerStrings* strings,
                  std::string_view single);
  // Makes room for one report in a full ring: drops the oldest report,
  // corrects every item and restarts the definitions that lost a report
  // they still needed.
  void MakeRoom(TMultiSamplerSession& session, int32_t stringClass);
  // Closes the file of a definition for a reason (reported) and keeps the
  // reason for the next file.
  void CloseDefinition(TMultiSamplerDefinition& def, const std::string& reason);
  // ---- Reports lost before the session's next one (sampler_losses.cpp) ----
  // The comment line in every file the session feeds (kept for the next
  // file of a definition that has none open).
  void NoteLossInFiles(TMultiSamplerSession& session, const std::string& text);
  // A loss without a count: files with other sources are cut, and the
  // session's next line does not wait for a time stamp.
  void UncountedLoss(TMultiSamplerSession& session, const std::string& text);
  // Appends n gap reports to the class's ring when a definition reads it.
  // lost: the reports were lost (their stamps too may be missing).
  void AddGapReports(TMultiSamplerSession& session, int32_t stringClass, int64_t n, bool lost = true);
  // The session's counter restarted (its data cleared): the reports that
  // wait for their lines keep their values and moments, and the lines of its
  // definitions join the sources by their moments until they are past the
  // restart. Other classes are emptied.
  void RestartReports(TMultiSamplerSession& session);
  // Reports without moments: the waiting ones become places laid out at the
  // new gate over the time they covered (at most a ring's worth; the rest
  // is counted).
  void LayOutWaitingReports(TMultiSamplerSession& session);
  // A line of a definition after a cut (sampler_align.cpp):
  // the sources' reports joined by their moments. 1: a line was written,
  // -1: a source's report of the moment is still to come, 0: the reports
  // tell no moments (the lines go by the count).
  int32_t TimedLine(TMultiSamplerDefinition& d, int32_t di);
  // The source's gate as the factors know it.
  static int32_t GateOf(const TMultiSamplerSession& s);
  // The line time of a ring's report (NaN: none).
  TDateTime ReportLineTime(const TSamplerRing& ring, int32_t report);
  // The time string of gap k (1..n) of n; lastPc: the computer time of the
  // report before the gaps (NaN: none).
  // lost: the places stand for lost reports (else for one skipped report,
  // whose own time is known).
  // run, place: the place's run and place in it (0: none); moment: its
  // moment by the run's clock (NaN: none).
  void GapTime(std::string& out, const TSamplerSource& src, TDateTime lastPc, int64_t k, int64_t n, bool lost,
               uint32_t run = 0, int64_t place = 0, TDateTime moment = std::numeric_limits<double>::quiet_NaN());
  // Device time of the log lines (QMB time) as a line's time text.
  virtual std::string DeviceTimeString(TDateTime t) { return TimeStringAt(t); }
  // The date-time of a report taken at the computer time pc, in the log's zone.
  virtual TDateTime PcReportTime(TDateTime pc) const { return pc; }

  // Publishes every session's TStringDemand from its protocol items (lock held;
  // called whenever the items or the sessions change).
  void PublishDemand();
  // Forgets the session lookup table; called whenever sessions_ changes.
  void SessionsChanged();
  // Ends the writer (a subclass, whose report operations the writer calls,
  // ends it first in its destructor).
  void EndWriter();

  // Held over memory work only (no file or device I/O under it).
  mutable TShortLock<std::recursive_mutex> lock_{"multi-sampler lock"};
  std::vector<std::unique_ptr<TMultiSamplerDefinition>> defs_;
  std::vector<std::unique_ptr<TMultiSamplerSession>> sessions_;
  std::vector<int32_t> keptSources_;
  std::atomic<int32_t> logId_{-1};
  std::string name_;
  std::function<TDateTime()> clock_;
  std::function<TTicks()> ticks_;
  std::unique_ptr<TLogWriter> writer_;
  bool waitForWrites_ = false;
  bool fullTold_ = false;
  std::string defaultFolder_;
  int32_t ringReports_ = kDefaultRingReports;
  // A source's report for a line joined by moments (-1: none of the moment;
  // Older: its reports before the moment), kept from line to line.
  struct TAlignPick {
    TMultiSamplerSession* Session;
    TMultiProtocolItem* Item;
    int32_t Report;
    int32_t Older;
    // The share of a line the source's reports count as done.
    double Factor;
  };
  std::vector<TAlignPick> alignPicks_;
  // Data lines made so far (WriteDueLines writes until none is due).
  uint64_t linesMade_ = 0;
  // Per session index and copy flag; indexes beyond get everything.
  static constexpr int32_t kDemandSlots = 32;
  std::array<std::array<std::atomic<TStringDemand>, 2>, kDemandSlots> demand_{};
  // The session last found per index and copy flag; a hit is checked against
  // the source's live index, a miss or a stale entry falls back to the scan.
  static constexpr int32_t kLookupSlots = 64;
  std::array<std::array<TMultiSamplerSession*, 2>, kLookupSlots> found_{};
};

}  // namespace qmx
