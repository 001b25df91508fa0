/*
 * Collects the report strings of the measuring sources and turns them into log lines, leaving
 * every file call to the writer thread. A report enters through AddStrings, is stored in the ring
 * of its session and string class, gets its time mark, and then WriteDueLines asks each definition
 * that uses it whether a line is complete. Changes to definitions or sources end in
 * BaseLogDefinitionsChanged, which recomputes the report factors, renews the protocol items that
 * tie a session to a definition slot, and publishes which strings are wanted. Definitions,
 * sessions and rings share lock_, which is taken again by nested calls (BaseAddDefinition calls
 * GetFreeDefinitionIndex) and so has to be recursive. Waits for the writer at the end and in
 * CurrentFileName happen after lock_ is released.
 */
#include "logging/multi_sampler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/disk_budget.h"
#include "base/logger.h"
#include "base/settings_store.h"
#include "base/utils.h"

namespace qmx {

namespace {

// 0 gives "A" and 25 gives "Z"; there is no range check, so the caller passes an index that has a
// letter.
std::string Letter(int32_t index) { return std::string(1, static_cast<char>('A' + index)); }
}  // namespace

TMultiSampler::TMultiSampler(int32_t logId, std::string_view name) : logId_(logId), name_(name) {
  defaultFolder_ = GetExeDirectory();
  // Called on the writer thread, under no lock of the sampler.
  TLogWriterHooks hooks;
  // The hooks hold a bare this and run on another thread, so the writer has to be finished before
  // the sampler's members go; the destructor does that through EndWriter.
  hooks.Opened = [this](const std::string& file) { ReportLogOpened(file); };
  hooks.Closed = [this](const std::string& file, const std::string& reason) { ReportLogClosed(file, reason); };
  hooks.ClosedError = [this](const std::string& file, const std::string& error) { ReportLogClosedError(file, error); };
  hooks.Log = [this](const std::string& text, bool error) { error ? LogErr(text) : Log(text); };
  hooks.Ticks = [this] { return Ticks(); };
  writer_ = std::make_unique<TLogWriter>(std::move(hooks));
}

TMultiSampler::~TMultiSampler() {
  {
    // The inner block gives lock_ back before EndWriter waits for the writer, so a hook still
    // running there cannot be stuck behind this thread.
    std::lock_guard lock(lock_);
    defs_.clear();
    sessions_.clear();
  }
  EndWriter();
}

// Uses the default times of Finish: up to 2000 ms to write the queue, then up to 4500 ms for the
// writer to give up the rest, so destruction can take about 6.5 s when a disk is slow.
void TMultiSampler::EndWriter() {
  const TLogEnd end = writer_->Finish();
  if (end.Unwritten > 0) LogErr(fmt::format("{}: {} log lines not written at the end", name_, end.Unwritten));
}

TLogEnd TMultiSampler::FinishWrites(int64_t drainMs, int64_t graceMs) {
  // Wraps the fixed times as functions, so both overloads take the same path.
  return FinishWrites([drainMs] { return drainMs; }, [graceMs] { return graceMs; });
}

TLogEnd TMultiSampler::FinishWrites(const TLogWriter::TWaitMs& drainMs, const TLogWriter::TWaitMs& graceMs) {
  {
    // Each definition hands over its last work before Finish is called, because Finish gives up
    // what is still queued after the drain. The lock covers this step alone; the wait that follows
    // may last seconds.
    std::lock_guard lock(lock_);
    for (auto& d : defs_) {
      if (d) d->EndWrites();
    }
  }
  const TLogEnd end = writer_->Finish(drainMs, graceMs);
  if (end.Unwritten > 0) LogErr(fmt::format("{}.FinishWrites {}", name_, LogEndText(end)));
  return end;
}

void TMultiSampler::SetWaitForWrites(bool on) {
  std::lock_guard lock(lock_);
  waitForWrites_ = on;
}

bool TMultiSampler::Flush(int64_t timeoutMs) { return writer_->Flush(timeoutMs); }

// With waitForWrites_ on, the handover becomes synchronous: it returns when the writer has done
// the work or when Flush reaches its default time-out of 60 s, whose result is not looked at.
// BaseAddDefinition calls this with lock_ held, so a writer hook must not depend on that lock.
void TMultiSampler::Handed() {
  if (waitForWrites_) writer_->Flush();
}

// A full queue refuses line after line; the flag is set at the first call, so the calls after it
// return without another message.
void TMultiSampler::WriterFull(TMultiSamplerDefinition& def) {
  if (fullTold_) return;
  fullTold_ = true;
  const std::string text =
      fmt::format("Log lines not written: the log writer is behind by {} MB",
                  std::min(writer_->QueueBytes(), DiskBudget().Size()) / 1'000'000);
  LogErr(fmt::format("{}.WriterFull {}: {}", name_, def.Name, text));
  ReportLinesDropped(text);
}

void TMultiSampler::SetLogId(int32_t id) {
  std::lock_guard lock(lock_);
  logId_ = id;
}

void TMultiSampler::SetClock(std::function<TDateTime()> clock) {
  std::lock_guard lock(lock_);
  clock_ = std::move(clock);
}

// Takes no lock itself, while SetClock replaces clock_ under lock_; call it with lock_ held.
TDateTime TMultiSampler::Now() const { return clock_ ? clock_() : NowDateTime(); }

void TMultiSampler::SetTicks(std::function<TTicks()> ticks) {
  std::lock_guard lock(lock_);
  ticks_ = std::move(ticks);
}

void TMultiSampler::SetFileIO(TLogFileIO* io) { writer_->SetFileIO(io); }

void TMultiSampler::SetDefaultFolder(std::string folder) {
  std::lock_guard lock(lock_);
  // A missing trailing slash is added so that a file name can be appended directly; an empty
  // folder stays empty and does not turn into the root "/".
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  defaultFolder_ = std::move(folder);
  // The definitions get their own file names again after the new folder is stored, so whatever
  // SetFileName derives from the default folder uses the new one.
  for (auto& d : defs_) {
    if (d) d->SetFileName(d->Definition().FileName);
  }
}

void TMultiSampler::Log(std::string_view text) const {
  // A negative log id switches the program log off for this sampler; LogErr follows the same rule.
  if (logId_ >= 0) LogLine(logId_, text);
}

void TMultiSampler::LogErr(std::string_view text) const {
  if (logId_ >= 0) LogError(logId_, text);
}

std::unique_ptr<TMultiSamplerDefinition> TMultiSampler::CreateDefinition(TLogDefinition def) {
  return std::make_unique<TMultiSamplerDefinition>(*this, std::move(def));
}

std::unique_ptr<TMultiSamplerSession> TMultiSampler::CreateSession(TSamplerSource* source) {
  return std::make_unique<TMultiSamplerSession>(*this, source);
}

// Looks in found_ first, a table of bare session pointers by index and copy flag, because this
// runs several times for each report. An index outside the table is searched in the list each
// time, and a miss is not remembered.
TMultiSamplerSession* TMultiSampler::FindSession(int32_t index, bool copy) {
  TMultiSamplerSession** slot =
      index >= 0 && index < kLookupSlots ? &found_[static_cast<size_t>(index)][copy ? 1 : 0] : nullptr;
  // The remembered session is asked again whether it matches, since a source's index can change
  // while the session list stays the same. This reads through the pointer, so a session that is
  // gone must have left the table before.
  if (slot && *slot && (*slot)->Matches(index, copy)) return *slot;
  for (auto& s : sessions_) {
    if (s && s->Matches(index, copy)) {
      if (slot) *slot = s.get();
      return s.get();
    }
  }
  return nullptr;
}

// Has to follow a removal from sessions_ before the next FindSession, because found_ does not own
// the sessions it points to.
void TMultiSampler::SessionsChanged() { found_ = {}; }

TMultiSamplerSession* TMultiSampler::FindSamplerSession(const TSimpleLogDefinition& s) {
  return FindSession(s.SessionIndex, s.SourceCopy);
}

// Gives nullptr both for an index out of range and for the empty slot of a removed definition. The
// pointer is good only while lock_ is held, since a removal destroys the object.
TMultiSamplerDefinition* TMultiSampler::GetDefinition(int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(defs_.size())) return nullptr;
  return defs_[static_cast<size_t>(index)].get();
}

// Reuses the lowest empty slot: with slots 0 and 2 taken and 1 removed the answer is 1. With no
// gap it is the size of the list, which BaseAddDefinition takes as "append".
int32_t TMultiSampler::GetFreeDefinitionIndex() {
  std::lock_guard lock(lock_);
  for (size_t i = 0; i < defs_.size(); ++i) {
    if (!defs_[i]) return static_cast<int32_t>(i);
  }
  return static_cast<int32_t>(defs_.size());
}

int32_t TMultiSampler::DefinitionSlots() {
  std::lock_guard lock(lock_);
  return static_cast<int32_t>(defs_.size());
}

int32_t TMultiSampler::BaseAddDefinition(TLogDefinition def) {
  std::lock_guard lock(lock_);
  // Cut out before def is moved away below. "/data/run/a.txt" gives "/data/run/"; a name without a
  // slash gives an empty text, and then no folder is asked for.
  const std::string folder = [&] {
    const auto slash = def.FileName.rfind('/');
    return slash == std::string::npos ? std::string() : def.FileName.substr(0, slash + 1);
  }();
  auto d = CreateDefinition(std::move(def));
  const int32_t index = GetFreeDefinitionIndex();
  // The slot number is what the sessions' protocol items use to find the definition again, so it
  // is set before the rebuild at the end creates those items.
  d->SetDefIndex(index);
  if (index == static_cast<int32_t>(defs_.size())) {
    defs_.push_back(std::move(d));
  } else {
    defs_[static_cast<size_t>(index)] = std::move(d);
  }
  if (!folder.empty()) {
    writer_->MakeFolder(folder);
    Handed();
  }
  Log(fmt::format("{}.BaseAddDefinition {}", name_, index));
  BaseLogDefinitionsChanged(-1, false);
  return index;
}

// The definition object keeps its slot and takes over the new settings; an index without a
// definition is ignored.
void TMultiSampler::BaseChangeDefinition(int32_t index, TLogDefinition def) {
  std::lock_guard lock(lock_);
  TMultiSamplerDefinition* d = GetDefinition(index);
  if (!d) return;
  Log(fmt::format("{}.BaseChangeDefinition {}", name_, index));
  // Sources stored with no source letter stay with the definition.
  if (def.KeptSimple.empty()) def.KeptSimple = d->Definition().KeptSimple;
  d->ChangeDef(std::move(def));
  BaseLogDefinitionsChanged(-1, false);
}

void TMultiSampler::BaseRemoveDefinition(int32_t index) {
  std::lock_guard lock(lock_);
  if (!GetDefinition(index)) return;
  Log(fmt::format("{}.BaseRemoveDefinition {}", name_, index));
  // Switching off comes first, while the slot is still filled: the rebuild it triggers removes the
  // protocol items of this index from all sessions, so none is left for a definition that later
  // takes the slot.
  BaseSetEnabled(index, false);
  GetDefinition(index)->CloseForReason("Definition removed");
  // The slot is emptied, not erased from the list, because the other definitions are known by
  // their index and must not move.
  defs_[static_cast<size_t>(index)].reset();
  BaseLogDefinitionsChanged(-1, false);
}

void TMultiSampler::BaseSetEnabled(int32_t index, bool on) {
  std::lock_guard lock(lock_);
  TMultiSamplerDefinition* d = GetDefinition(index);
  if (!d) return;
  Log(fmt::format("{}.BaseSetEnabled {} {}", name_, index, on));
  d->SetEnabled(on, "");
  BaseLogDefinitionsChanged(-1, false);
}

void TMultiSampler::SetAddHeader(int32_t index, bool on) {
  std::lock_guard lock(lock_);
  if (TMultiSamplerDefinition* d = GetDefinition(index)) d->SetAddHeader(on);
}

std::optional<TLogDefinition> TMultiSampler::GetLogDefinition(int32_t index) {
  std::lock_guard lock(lock_);
  if (TMultiSamplerDefinition* d = GetDefinition(index)) return d->Definition();
  return std::nullopt;
}

// Opens are queued, so the name is right only after the writer has caught up. The channel number
// is taken under lock_ and the lock is released before the wait, so sources can go on delivering.
// If Flush times out, the answer is the name the writer has at that moment.
std::string TMultiSampler::CurrentFileName(int32_t index) {
  int32_t channel = -1;
  {
    std::lock_guard lock(lock_);
    TMultiSamplerDefinition* d = GetDefinition(index);
    if (!d) return {};
    channel = d->Channel();
  }
  writer_->Flush();
  return writer_->FileName(channel);
}

bool TMultiSampler::IsAnyLogEnabled() {
  std::lock_guard lock(lock_);
  for (auto& d : defs_) {
    if (d && d->Definition().Enabled) return true;
  }
  return false;
}

// Renews what is derived from the definitions; index -1 means all sources, otherwise only
// definitions using that source are worked on. The order matters: gates are noted before the
// factors that use them, old items are marked invalid before the valid ones are added again, and
// log counts are updated before PublishDemand reads them. The caller holds lock_.
void TMultiSampler::BaseLogDefinitionsChanged(int32_t index, bool copy) {
  NoteFactorGates();
  for (auto& s : sessions_) {
    if (s && (index == -1 || s->Matches(index, copy))) s->SetProtocolsInvalid();
  }
  for (size_t i = 0; i < defs_.size(); ++i) {
    auto& d = defs_[i];
    const auto di = static_cast<int32_t>(i);
    if (d && d->Definition().Enabled) {
      TLogDefinition& ld = d->Definition();
      if (index != -1 && !ld.UsesSource(index, copy, -1, -1)) continue;
      // Cleared before the factors are tried, so a definition whose main source has no session is
      // left with its alignment not kept.
      d->AlignmentKept = false;
      if (!SetReportFactors(ld)) continue;
      d->TimeSynchroNeeded = false;
      // A source's own settings change (a restart, a new interval) keeps the
      // alignment: the other sources stay on the lines of their moments and
      // keep the reports that wait for a line.
      bool kept = true;
      for (auto& s : ld.Simple) {
        TMultiSamplerSession* ss = FindSamplerSession(s);
        if (!ss) {
          kept = false;
          continue;
        }
        // The call stands left of && on purpose: every source must get its item, even when an
        // earlier one has already made kept false.
        kept = ss->AddProtocolItem(di, s) && kept;
      }
      d->AlignmentKept = kept;
      // A source new to the lines: they join the reports by their moments.
      if (!kept && !std::isnan(d->LastLineTime())) d->StartAlign(Now(), true);
    } else {
      // Runs for empty slots as well as for disabled definitions, so no session keeps items for an
      // index without an active definition.
      for (auto& s : sessions_) {
        if (s) s->RemoveProtocolItems(di);
      }
    }
  }
  for (auto& s : sessions_)
    if (s) s->UpdateHasLogCount();
  UpdateTimeSynchro();
  PublishDemand();
}

// Works out, under the caller's lock, which strings each source has to deliver, so a source can
// ask StringDemand without taking the lock. The result is built in a local table first; a reader
// therefore never sees a half-collected value, and a source that lost its session goes back to 0.
void TMultiSampler::PublishDemand() {
  std::array<std::array<TStringDemand, 2>, kDemandSlots> next{};
  for (const auto& s : sessions_) {
    if (!s || !s->Source()) continue;
    const int32_t index = s->Source()->SourceIndex();
    if (index < 0 || index >= kDemandSlots) continue;
    // The same tests AddStrings makes before it takes a report.
    TStringDemand d = 0;
    // Without definition slots the demand stays 0, as AddStrings then returns before it stores
    // anything.
    if (!defs_.empty()) {
      if (s->HasLogTypes()) d |= StringClassDemand(scStandard);
      if (s->HasVirtualLogTypes()) d |= StringClassDemand(scVirtual);
      for (const TStringClass c : {scAvgShort, scAvgLong, scSpecial}) {
        if (s->HasStringClass(c)) d |= StringClassDemand(c);
      }
      for (const auto& it : s->Items()) {
        if (!it || it->StringClass >= kStringClassCount) continue;
        const auto c = static_cast<TStringClass>(it->StringClass);
        for (int32_t kind = 0; kind < kLogTypeCount; ++kind) {
          // A log type the item does not use gives -1, and the range test on the next line then
          // leaves it out.
          const int32_t at = it->HasLogType(kind) ? LogTypeStringPosition(kind) : -1;
          if (at >= 0 && at < kStringsPerReport) d |= StringPositionDemand(c, at);
        }
      }
    }
    // Combined with OR, because two sessions may report the same index and copy flag and the
    // wishes of both count.
    next[static_cast<size_t>(index)][s->Source()->SourceIsCopy() ? 1 : 0] |= d;
  }
  for (size_t i = 0; i < next.size(); ++i) {
    // Each entry is stored by itself, paired with the acquire load in StringDemand; a reader of
    // several entries can meet old and new ones side by side.
    for (size_t k = 0; k < 2; ++k) demand_[i][k].store(next[i][k], std::memory_order_release);
  }
}

TStringDemand TMultiSampler::StringDemand(int32_t index, bool copy) const {
  // Nothing is published for an index outside the table, so such a source is told to deliver
  // everything.
  if (index < 0 || index >= kDemandSlots) return kAllStrings;
  return demand_[static_cast<size_t>(index)][copy ? 1 : 0].load(std::memory_order_acquire);
}

// Frees space for one more report, dropping whole reports so that the ring still starts at a
// report's first string. If a report had 10 strings and the limit were 100, a count of 95 would
// give over = 5, rounded up to m = 10.
void TMultiSampler::MakeRoom(TMultiSamplerSession& session, int32_t stringClass) {
  TSamplerRing* ring = session.GetStrings(stringClass);
  const int32_t over = ring->Count() + kStringsPerReport - RingStrings();
  if (over <= 0) return;
  const int32_t m = (over + kStringsPerReport - 1) / kStringsPerReport * kStringsPerReport;
  std::vector<int32_t> lost;
  for (auto& it : session.Items()) {
    if (!it || it->StringClass != stringClass) continue;
    // A definition loses data if its next string lies in the part to be dropped, if it has written
    // its first line but has no next position, or if it still waits for its first line and its
    // time stamp points into that part. This is collected before DropStrings, because it compares
    // the items' indexes with the strings about to go.
    const bool needed = (it->NextDataIndex >= 0 && it->NextDataIndex < m) || (it->NextDataIndex < 0 && it->FirstLineDone) ||
                        (it->TimeSynchro && !it->FirstLineDone && it->TimeIndex >= 0 && it->TimeIndex < m);
    if (needed) lost.push_back(it->FDefIndex);
  }
  session.DropStrings(stringClass, m);
  for (int32_t di : lost) {
    TMultiSamplerDefinition* d = GetDefinition(di);
    if (!d) continue;
    const std::string reason = fmt::format("Source {} log buffer overflow", Letter(session.Source()->SourceIndex()));
    LogErr(fmt::format("{}.MakeRoom {}: {}", name_, d->Name, reason));
    // Every source of the definition starts again from its newest report, so
    // no line pairs reports of different times.
    CloseDefinition(*d, reason);
    for (const auto& s : d->Definition().Simple) {
      if (TMultiSamplerSession* ss = FindSamplerSession(s)) ss->ResetProtocolItem(di);
    }
  }
}

void TMultiSampler::CloseDefinition(TMultiSamplerDefinition& def, const std::string& reason) { def.CloseForReason(reason); }

// The one way in for reports of every string class: strings holds a whole report, or is null and
// single is stored instead. A report that no definition wants is left out before it costs any ring
// space.
void TMultiSampler::AddStrings(int32_t index, bool copy, int32_t stringClass, const TMultiSamplerStrings* strings,
                               std::string_view single) {
  std::lock_guard lock(lock_);
  if (defs_.empty()) return;
  TMultiSamplerSession* s = FindSession(index, copy);
  if (!s) return;
  bool wanted = false;
  switch (stringClass) {
    case scStandard: wanted = s->HasLogTypes(); break;
    case scSpecial: wanted = s->HasStringClass(scSpecial); break;
    case scVirtual: wanted = s->HasVirtualLogTypes(); break;
    default: wanted = s->HasStringClass(stringClass); break;
  }
  if (!wanted) return;
  // Room is made before the append, so the ring stays within RingStrings; this can close files
  // whose unread strings are dropped.
  MakeRoom(*s, stringClass);
  TSamplerRing* ring = s->GetStrings(stringClass);
  if (strings) {
    ring->Append(*strings);
  } else {
    ring->Append(single);
  }
  // The report keeps its own time: without a device time the line takes the
  // computer time at which the report was taken, not the time the line is
  // written, and its day and clock steps go by that report.
  {
    // Found by counting back from the ring's end, so it must be taken right after the append. It
    // is a reference into the ring, and the mark goes to the stored report itself.
    std::string& time = ring->Last(kStringsPerReport - 1);
    const TSamplerSource* src = s->Source();
    const TDateTime taken = src ? src->ReportPcTime() : std::numeric_limits<double>::quiet_NaN();
    // The computer time is passed on only when the report has no time text of its own: an empty
    // text gives pc = taken, while "12:00:01" gives NaN.
    const TDateTime pc = time.empty() ? taken : std::numeric_limits<double>::quiet_NaN();
    const int32_t gate = src ? src->SourceIntervalMs() : 0;
    if (src && src->IsCounter() && gate > 0 && !std::isnan(taken)) {
      // A counter's report: its moment is its place in the run, not its read.
      TRunClock& clock = s->Clock(stringClass);
      if (clock.NeedsRun(gate)) clock.Start(s->NewRunId(), gate);
      // Starts as the time of the read; Take receives it by reference and can move it to the
      // report's place in the run.
      TDateTime moment = taken;
      const int64_t place = clock.Take(taken, moment);
      SetReportTimeMark(time, s->GetDateTime(), pc, moment, clock.Run(), place);
    } else {
      // If the time of taking is unknown, the source's own report time stands in; without a source
      // the mark gets NaN.
      SetReportTimeMark(time, s->GetDateTime(), pc, std::isnan(taken) && src ? src->ReportDateTime() : taken);
    }
  }
  if (TSamplerSource* src = s->Source()) {
    s->RingGateMs = src->SourceIntervalMs();
    // An interval that became known (or changed) without a settings event:
    // the shares of the lines follow it.
    if (s->RingGateMs != s->FactorGateMs) UpdateReportFactors();
  }
  // Comes last, because a line made here reads the report just stored, with its time mark and the
  // current factors.
  WriteDueLines(*s, stringClass);
}

// Sets how many reports of each source fall on one report of the first, the main source. With a
// main interval of 1000 ms, a source at 250 ms gets 4 and one at 5000 ms gets 0.2; an interval of
// 0 gives 1. Returns the main session, or nullptr when there is none, and callers then skip the
// definition.
TMultiSamplerSession* TMultiSampler::SetReportFactors(TLogDefinition& ld) {
  const TSimpleLogDefinition* main = ld.GetSimple(0);
  TMultiSamplerSession* ms = main ? FindSamplerSession(*main) : nullptr;
  if (!ms) return nullptr;
  // The gates noted for this pass (NoteFactorGates): a source's gate is read
  // once, so the factors and their gates agree.
  const double mainInterval = ms->FactorGateMs;
  for (auto& s : ld.Simple)
    if (TMultiSamplerSession* ss = FindSamplerSession(s)) {
      const double iv = ss->FactorGateMs;
      s.ReportFactor = iv > 0 ? mainInterval / iv : 1.0;
    }
  return ms;
}

void TMultiSampler::NoteFactorGates() {
  for (auto& s : sessions_)
    if (s && s->Source()) s->FactorGateMs = s->Source()->SourceIntervalMs();
}

// Changes only the factors inside existing items. Unlike BaseLogDefinitionsChanged it adds and
// removes no items, so it can run in the middle of AddStrings.
void TMultiSampler::UpdateReportFactors() {
  NoteFactorGates();
  for (size_t i = 0; i < defs_.size(); ++i) {
    TMultiSamplerDefinition* d = defs_[i].get();
    if (!d || !d->Definition().Enabled) continue;
    TLogDefinition& ld = d->Definition();
    if (!SetReportFactors(ld)) continue;
    for (auto& src : ld.Simple)
      if (TMultiSamplerSession* ss = FindSamplerSession(src))
        if (TMultiProtocolItem* it = ss->FindProtocolItem(static_cast<int32_t>(i), src.StringClass))
          ss->SetReportFactor(*it, src.ReportFactor);
  }
}

void TMultiSampler::WriteDueLines(TMultiSamplerSession& session, int32_t stringClass) {
  // Lines held back (a source that lagged, a loss that put gaps in a ring)
  // are written as soon as their data are there, not one per report that
  // arrives later; bounded, so that a long backlog drains over a few reports.
  constexpr int32_t kMaxLinesPerReport = 1000;
  // The bound counts passes, not lines: one pass visits every definition, so three definitions
  // with a backlog can each get a line in it.
  for (int32_t k = 0; k < kMaxLinesPerReport; ++k) {
    const uint64_t before = linesMade_;
    BaseCheckLogging(session, stringClass);
    // A pass that leaves linesMade_ unchanged found nothing more to write, and another would find
    // the same data.
    if (linesMade_ == before) break;
  }
}

void TMultiSampler::BaseAddStrings(int32_t index, bool copy, const TMultiSamplerStrings& strings) {
  AddStrings(index, copy, scStandard, &strings, {});
}

void TMultiSampler::BaseAddStringsVirtual(int32_t index, bool copy, const TMultiSamplerStrings& strings) {
  AddStrings(index, copy, scVirtual, &strings, {});
}

void TMultiSampler::BaseAddStringsSpecial(int32_t index, bool copy, const TMultiSamplerStrings& strings) {
  AddStrings(index, copy, scSpecial, &strings, {});
}

void TMultiSampler::BaseAddSingleString(int32_t index, bool copy, std::string_view text) {
  AddStrings(index, copy, scStandard, nullptr, text);
}

void TMultiSampler::BaseAddTimeStamp(int32_t index, bool copy, int32_t tenths) {
  std::lock_guard lock(lock_);
  if (defs_.empty()) return;
  TMultiSamplerSession* s = FindSession(index, copy);
  if (!s) return;
  s->SetTimeStamp(tenths);
  // The ring's count is the place the next standard string will take, so the stamp belongs to the
  // report that follows it. With 40 strings stored, TimeIndex becomes 40.
  const int32_t count = s->GetStrings(scStandard)->Count();
  for (auto& it : s->Items()) {
    if (!it || !it->TimeSynchro) continue;
    it->TimeIndex = count;
    ++it->TimeStampCount;
    it->SynchroWait = true;
    // An item waiting for its first line waits for a stamp common to all
    // items: its range is its newest stamp, however long the wait lasts.
    if (!it->FirstLineDone) it->TimeStampStartValue = tenths;
  }
}

void TMultiSampler::SetSessionSyncTime(int32_t index, bool copy, std::string_view text) {
  std::lock_guard lock(lock_);
  if (TMultiSamplerSession* s = FindSession(index, copy)) {
    // Pads on the left to 12 characters: "12:30:05.1" gets two spaces, and a longer text is kept
    // whole. The size is tested first because 12 - size is unsigned and would wrap to a huge
    // count.
    s->SyncTime.assign(text.size() >= 12 ? 0 : 12 - text.size(), ' ');
    s->SyncTime.append(text);
  }
}

// Goes through the definitions that take this string class from this session and writes at most
// one ordinary line for each. A definition is passed over while it is aligning and TimedLine
// answers other than 0, while its main source has no starting position, while a source has too few
// strings, or while time synchronisation is not reached.
void TMultiSampler::BaseCheckLogging(TMultiSamplerSession& session, int32_t stringClass) {
  for (size_t i = 0; i < defs_.size(); ++i) {
    const auto di = static_cast<int32_t>(i);
    TMultiSamplerDefinition* d = defs_[i].get();
    if (!d || !session.FindProtocolItem(di, stringClass)) continue;
    if (d->Aligning() && TimedLine(*d, di) != 0) continue;
    const auto& simple = d->Definition().Simple;
    if (!simple.empty() && !session.Matches(simple[0].SessionIndex, simple[0].SourceCopy)) {
      // A file's first line (and the first after a restart) starts with a
      // report of its main source, so every source gives its newest report
      // of the same moment.
      TMultiSamplerSession* ms = FindSamplerSession(simple[0]);
      TMultiProtocolItem* mi = ms ? ms->FindProtocolItem(di, simple[0].StringClass) : nullptr;
      if (mi && !mi->TimeSynchro && mi->NextDataIndex < 0) continue;
    }
    // The source that held the last line back is asked first: with sources
    // reporting in turn, the check of a report that completes no line ends
    // at once.
    const size_t n = simple.size();
    size_t& from = d->FirstToCheck;
    // The remembered start can lie past the end after a source was removed from the definition.
    if (from >= n) from = 0;
    bool ready = true;
    for (size_t m = 0; m < n && ready; ++m) {
      // Walks all sources once, beginning at from and wrapping round: with n = 3 and from = 2 the
      // order is 2, 0, 1.
      const size_t k = from + m < n ? from + m : from + m - n;
      if (simple[k].StringClass != stringClass) continue;
      ready = BaseCheckLogStrings(simple[k], k == 0, di);
      // from refers to the definition's FirstToCheck, so this is remembered for the next report.
      // The loop ends here because ready is false, so the changed start does not disturb k.
      if (!ready) from = k;
    }
    if (!ready) continue;
    if (d->TimeSynchroNeeded && !CheckTimeSynchro(*d)) continue;
    d->BaseGenerateLogStrings();
    // Tells WriteDueLines that this pass got somewhere and another one is worthwhile.
    ++linesMade_;
    if (TMultiSamplerSession* ms = simple.empty() ? nullptr : FindSamplerSession(simple[0]))
      d->LastLineGateMs = GateOf(*ms);
  }
}

// Tells whether a source has enough strings for one line; a source without a session never has.
bool TMultiSampler::BaseCheckLogStrings(const TSimpleLogDefinition& s, bool isMain, int32_t defIndex) {
  TMultiSamplerSession* ss = FindSamplerSession(s);
  if (!ss) return false;
  double f;
  if (isMain) {
    f = s.ReportFactor;
  } else if (ss->IsSensorSession()) {
    f = 1;
  } else {
    // A source slower than the main one (factor below 1) needs no new report, so it does not hold
    // up the line. A faster one needs its full share: factor 4 asks for four reports, and 2.5 for
    // two and a half reports' worth of strings.
    f = s.ReportFactor < 1 ? 0 : s.ReportFactor;
  }
  const double need = kStringsPerReport * f;
  int32_t start = 0;
  // Only the main source subtracts what earlier lines have used up; for the others start stays 0
  // and the whole ring counts.
  if (isMain) {
    if (TMultiProtocolItem* it = ss->FindProtocolItem(defIndex, s.StringClass)) {
      const int32_t p = it->GetNextDataIndexRounded();
      if (p >= 0) start = p;
    }
  }
  TSamplerRing* ring = ss->GetStrings(s.StringClass);
  if (!ring) return false;
  return need <= ring->Count() - start;
}

void TMultiSampler::BaseUpdateSessionList(const std::vector<TSamplerSource*>& list) {
  std::lock_guard lock(lock_);
  if (list.empty()) {
    sessions_.clear();
    // Done before the definitions are closed, so a lookup made on the way finds no session instead
    // of a destroyed one.
    SessionsChanged();
    for (auto& d : defs_) {
      if (d) d->CloseForReason("Source list empty");
    }
    defs_.clear();
    PublishDemand();
    return;
  }
  bool changed = false;
  auto inList = [&](int32_t index, bool copy) {
    for (TSamplerSource* s : list) {
      if (s && s->SourceIndex() == index && s->SourceIsCopy() == copy) return true;
    }
    return false;
  };
  for (int32_t i = static_cast<int32_t>(defs_.size()) - 1; i >= 0; --i) {
    TMultiSamplerDefinition* d = defs_[static_cast<size_t>(i)].get();
    if (!d) continue;
    auto& ld = d->Definition();
    // Runs backwards because RemoveSimple shortens the list; the entries still to be visited keep
    // their places.
    for (int32_t k = ld.GetSimpleCount() - 1; k >= 0; --k) {
      // A copy, since the entry itself is removed further down.
      const TSimpleLogDefinition s = *ld.GetSimple(k);
      if (inList(s.SessionIndex, s.SourceCopy)) continue;
      // A kept source stays in its definitions even while it is not in the list.
      if (std::find(keptSources_.begin(), keptSources_.end(), s.SessionIndex) != keptSources_.end()) continue;
      // The file's header lists the removed source: it ends here. The other
      // sources go on in the next file where they are.
      const std::string reason = fmt::format("Source {} removed", Letter(s.SessionIndex));
      Log(fmt::format("{}.BaseUpdateSessionList remove source {} from {}", name_, s.ToString(), d->Name));
      d->CloseForReason(reason, true);
      // The next first source's lines follow the last line, every source
      // on the report of the moment (TimedLine).
      if (k == 0) d->MainChanged = true;
      d->StartAlign(Now(), true);
      ld.RemoveSimple(k);
      changed = true;
    }
    // A definition that still holds stored sources without a letter is not empty and stays.
    if (ld.GetSimpleCount() == 0 && ld.KeptSimple.empty()) {
      Log(fmt::format("{}.BaseUpdateSessionList remove definition {}", name_, i));
      BaseRemoveDefinition(i);
    }
  }
  for (int32_t i = static_cast<int32_t>(sessions_.size()) - 1; i >= 0; --i) {
    TSamplerSource* src = sessions_[static_cast<size_t>(i)]->Source();
    bool found = false;
    // Sessions are compared by source object, not by index, so a source that merely got another
    // number keeps its session and its rings.
    for (TSamplerSource* s : list) found = found || s == src;
    if (!found) {
      sessions_.erase(sessions_.begin() + i);
      SessionsChanged();
      changed = true;
    }
  }
  for (TSamplerSource* s : list) {
    if (!s) continue;
    bool exists = false;
    for (auto& ss : sessions_) exists = exists || ss->Source() == s;
    if (!exists) {
      sessions_.push_back(CreateSession(s));
      SessionsChanged();
      changed = true;
    }
  }
  if (changed) {
    BaseLogDefinitionsChanged(-1, false);
  } else {
    PublishDemand();  // a source's index may have changed
  }
}

// Ends the files of the definitions using this source; the session itself is not removed here.
void TMultiSampler::BaseSessionClosed(int32_t index, bool copy) {
  std::lock_guard lock(lock_);
  const std::string reason = fmt::format("Source {} closed", Letter(index));
  // The session leaves the list next: the other sources go on in the next
  // file where they are.
  for (auto& d : defs_) {
    if (d && d->Definition().UsesSource(index, copy, -1, -1)) {
      d->CloseForReason(reason, true);
      d->StartAlign(Now(), true);
    }
  }
}

void TMultiSampler::BaseAddWarning(int32_t index, bool copy, std::string_view text) {
  std::lock_guard lock(lock_);
  for (auto& d : defs_) {
    if (!d || !d->Definition().Enabled || !d->Definition().UsesSource(index, copy, -1, -1)) continue;
    // With headers on, the warning ends the file and serves as the reason. Without them it becomes
    // a comment line in the running file, and if no file is open nothing is written.
    if (d->Definition().AddHeader) {
      d->CloseForReason(std::string(text));
    } else if (d->IsOpen()) {
      d->WriteCommentLine(fmt::format("# # {} #", text));
    }
  }
}

// Kinds not listed, such as 5, give an empty text, so their caller has to supply one. Index 1 with
// kind 3 gives "Source B Measurement settings changed".
std::string TMultiSampler::SessionEventText(int32_t index, int32_t kind) {
  const std::string prefix = "Source " + Letter(index) + " ";
  switch (kind) {
    case 1:
    case 2: return prefix + "Header changed";
    case 3: return prefix + "Measurement settings changed";
    case 4: return prefix + "Data cleared";
    default: return {};
  }
}

void TMultiSampler::UpdateSession(int32_t index, bool copy, int32_t kind, std::string_view text) {
  std::lock_guard lock(lock_);
  BaseUpdateSession(index, copy, kind, std::string(text));
  // Needed here because BaseUpdateSession can return early or finish without a rebuild, and the
  // demand would then stay as it was.
  PublishDemand();  // the session's facts (its index too) may have changed
}

// Takes no lock; UpdateSession holds it.
void TMultiSampler::BaseUpdateSession(int32_t index, bool copy, int32_t kind, const std::string& textIn) {
  if (defs_.empty()) return;
  const std::string text = textIn.empty() ? SessionEventText(index, kind) : textIn;
  TMultiSamplerSession* s = FindSession(index, copy);
  if (!s) return;
  // A new header or new settings: the source's next report begins a new run.
  if (kind == 2 || kind == 3) s->RestartRuns();
  bool recompute = false;
  for (size_t i = 0; i < defs_.size(); ++i) {
    TMultiSamplerDefinition* d = defs_[i].get();
    if (!d || !s->HasProtocolFor(static_cast<int32_t>(i))) continue;
    // This and the next line stand before the test for an open file, because old strings and old
    // factors matter just as much to a definition that has not started its file.
    if (kind == 4) s->ClearReportStrings();
    if (kind == 3) recompute = true;
    if (!d->IsOpen()) continue;
    // A file without a header has nothing that a changed header could make wrong, so it goes on.
    if (kind == 2 && !d->Definition().AddHeader) continue;
    if (kind == 5 && !d->Definition().AddHeader) {
      d->WriteCommentLine(fmt::format("# # {} #", text));
      continue;
    }
    // The sources' data go on: the next file continues where this one ends,
    // every source on its place (no report waiting for its line is dropped).
    if (IsDefinitionAffected(*d, index, copy, kind)) {
      d->CloseForReason(text, true);
      d->StartAlign(Now(), true);
    }
  }
  // Waits until the loop is over and is limited to this source, so the items of other definitions
  // are not rebuilt.
  if (recompute) BaseLogDefinitionsChanged(index, copy);
}

// Stored definitions are numbered from 1, and a number without keys is skipped. Slots are given
// out by BaseAddDefinition, so in an empty sampler Log_1_ and Log_3_ end up in slots 0 and 1. The
// kept sources must be set before, as they are passed to each definition read.
void TMultiSampler::BaseReadSettings(TAppSettings& settings) {
  std::lock_guard lock(lock_);
  const int32_t n = settings.GetCountInRange("Log_DefsCount", 0, 0, kMaxLogDefinitions, "Log_", "_");
  for (int32_t j = 1; j <= n; ++j) {
    const std::string prefix = fmt::format("Log_{}_", j);
    if (!settings.HasKeysWithPrefix(prefix)) continue;
    BaseAddDefinition(TLogDefinition::CreateFromSettings(settings, prefix, keptSources_));
  }
}

void TMultiSampler::SetKeptSources(std::vector<int32_t> indexes) {
  std::lock_guard lock(lock_);
  keptSources_ = std::move(indexes);
}

void TMultiSampler::RenumberSources(const std::map<int32_t, int32_t>& numbers) {
  std::lock_guard lock(lock_);
  for (auto& d : defs_) {
    if (!d) continue;
    // Each source is looked up once by its old number, so a swap such as 0 to 1 and 1 to 0 comes
    // out right. Items and demand are not renewed here.
    for (TSimpleLogDefinition& s : d->Definition().Simple)
      if (const auto it = numbers.find(s.SessionIndex); it != numbers.end()) s.SessionIndex = it->second;
  }
}

void TMultiSampler::BaseWriteSettings(TAppSettings& settings) {
  std::lock_guard lock(lock_);
  // Clears the whole group first, so that keys of definitions removed since the last save do not
  // come back at the next start.
  settings.DeleteKeysWithPrefix("Log_");
  // A definition written under other numbers than it was read from loses the
  // texts kept for its keys: they would go to another definition or source.
  std::vector<std::string> same{"Log_DefsCount_"};
  int32_t j = 0;
  for (auto& d : defs_)
    if (d)
      if (const std::string p = fmt::format("Log_{}_", ++j); d->Definition().StoredUnder(p)) same.push_back(p);
  settings.ForgetKept("Log_", same);
  j = 0;
  for (auto& d : defs_) {
    if (!d) continue;
    ++j;
    d->Definition().SaveSettings(settings, fmt::format("Log_{}_", j));
  }
  // j now equals the number of definitions written, which is the upper end of the loop in
  // BaseReadSettings.
  settings.SetInteger("Log_DefsCount", j);
}

}  // namespace qmx
