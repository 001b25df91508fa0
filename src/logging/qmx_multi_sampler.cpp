#include "logging/qmx_multi_sampler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "base/messages.h"
#include "dataserver/data_client.h"
#include "logging/sampler_gaps.h"

namespace qmx {

namespace {
std::string Letter(int32_t index) { return std::string(1, static_cast<char>('A' + index)); }

// The fields of a report that is missing: four digital-input cards, two
// linear combinations.
constexpr std::string_view kNoWio = " -------- -------- -------- --------";
constexpr std::string_view kNoLinComb = " --------------------- ---------------------";
}  // namespace

// ---- Sessions and definitions ------------------------------------------------------

TQMX_MultiSamplerSession::TQMX_MultiSamplerSession(TMultiSampler& owner, TSamplerSource* source)
    : TMultiSamplerSession(owner, source, "TQMX_MultiSamplerSession") {}

TDateTime TQMX_MultiSamplerSession::GetDateTime() const {
  const auto& owner = static_cast<const TQMX_MultiSampler&>(owner_);
  // A counter's time of the report (with "QMB time" the device's, already in
  // the log zone); without one the computer's clock in the log zone.
  if (source_ && source_->IsCounter()) {
    const TDateTime t = source_->ReportDateTime();
    if (!std::isnan(t)) return t;
  }
  // The computer time at which the report was taken, in the log zone.
  if (source_) {
    const TDateTime pc = source_->ReportPcTime();
    if (!std::isnan(pc)) return owner.LogZoneTime(pc);
  }
  return owner.LogClockTime();
}

TQMX_MultiSamplerDefinition::TQMX_MultiSamplerDefinition(TMultiSampler& owner, TLogDefinition def, char decSepLog)
    : TMultiSamplerDefinition(owner, std::move(def), "TQMX_MultiSamplerDefinition") {
  DecimalSeparator = decSepLog;
}

// ---- TQMX_MultiSampler -----------------------------------------------------------------

TQMX_MultiSampler::TQMX_MultiSampler(int32_t logId, TSamplerMessageCallback onMessage, TSamplerOptions options)
    : TMultiSampler(logId, "TQMX_MultiSampler"), onMessage_(std::move(onMessage)), options_(std::move(options)) {
  SetMultiSampler(this);
}

TQMX_MultiSampler::~TQMX_MultiSampler() {
  if (GetMultiSampler() == this) SetMultiSampler(nullptr);
  {
    std::lock_guard lock(lock_);
    defs_.clear();
    sessions_.clear();
  }
  // The writer reports through this object: it ends while it is whole.
  EndWriter();
}

void TQMX_MultiSampler::SetOptions(const TSamplerOptions& options) {
  std::lock_guard lock(lock_);
  options_ = options;
}

TSamplerOptions TQMX_MultiSampler::Options() {
  std::lock_guard lock(lock_);
  return options_;
}

std::unique_ptr<TMultiSamplerDefinition> TQMX_MultiSampler::CreateDefinition(TLogDefinition def) {
  return std::make_unique<TQMX_MultiSamplerDefinition>(*this, std::move(def), options_.DecSepLog);
}

std::unique_ptr<TMultiSamplerSession> TQMX_MultiSampler::CreateSession(TSamplerSource* source) {
  return std::make_unique<TQMX_MultiSamplerSession>(*this, source);
}

void TQMX_MultiSampler::ReportLogOpened(const std::string& file) {
  Log(fmt::format("{}.ReportLogOpened {}", name_, file));
  if (onMessage_) onMessage_(-2, kMsgLogOpened, 0, "Log opened " + file, mkInfo, true);
}

void TQMX_MultiSampler::ReportLogClosed(const std::string& file, const std::string& reason) {
  const std::string text = reason.empty() ? "Log closed " + file : "Log closed (" + reason + "): " + file;
  Log(fmt::format("{}.ReportLogClosed {}", name_, text));
  if (onMessage_) onMessage_(-2, kMsgLogClosed, 0, text, mkInfo, true);
}

void TQMX_MultiSampler::ReportLogClosedError(const std::string& file, const std::string& error) {
  const std::string text = "Log closed (" + error + "): " + file;
  LogErr(fmt::format("{}.ReportLogClosedError {}", name_, text));
  if (onMessage_) onMessage_(-2, kMsgLogClosed, 0, text, mkError, true);
}

void TQMX_MultiSampler::ReportLinesDropped(const std::string& text) {
  if (onMessage_) onMessage_(-2, kMsgLogClosed, 0, text, mkError, true);
}

TDateTime TQMX_MultiSampler::LogClockTime() const { return LogZoneTime(Now()); }

TDateTime TQMX_MultiSampler::LogZoneTime(TDateTime t) const {
  return options_.LogTimeZoneSystem ? t - LocalUtcOffsetDays() : t;
}

std::string TQMX_MultiSampler::GetTimeString() { return FormatDateTimePattern(options_.LogTimeFormat, LogClockTime()); }

std::string TQMX_MultiSampler::TimeColumnName() const { return options_.LogTimeSourceQMB ? "QMB time" : "PC clock"; }

std::string TQMX_MultiSampler::TimeStringAt(TDateTime pcTime) {
  return FormatDateTimePattern(options_.LogTimeFormat, LogZoneTime(pcTime));
}

std::string TQMX_MultiSampler::DeviceTimeString(TDateTime t) { return FormatDateTimePattern(options_.LogTimeFormat, t); }

size_t TQMX_MultiSampler::TimeTextLength() const {
  // A fixed date with two-digit fields everywhere gives the formatted length.
  return FormatDateTimePattern(options_.LogTimeFormat, EncodeDateTime({2026, 12, 13, 12, 34, 56, 789})).size();
}

std::string TQMX_MultiSampler::SessionEventText(int32_t index, int32_t kind) {
  const std::string prefix = "Source " + Letter(index) + " ";
  switch (kind) {
    case seLinesLost: return prefix + "One or more lines lost due to QMB transmit buffer overflow";
    case seLinearCoefficients: return prefix + " Linear coefficients changed";
    case seDeviceError: return prefix + "Device error message received";
    case seHMVChannels: return prefix + "HMV Channels changed";
    case seHMVDataCleared: return prefix + "HMV Data cleared";
    case seClosed: return prefix + "closed";
    case seReferenceClock: return prefix + "Reference clock error";
    case seHMVCalibration: return prefix + "HMV Calibration Data changed";
    case seLossOfData: return "Loss of data";
    case seQHRData: return "QHR Data changed";
    default: return TMultiSampler::SessionEventText(index, kind);
  }
}

bool TQMX_MultiSampler::IsDefinitionAffected(TMultiSamplerDefinition& def, int32_t index, bool copy, int32_t kind) {
  for (const auto& s : def.Definition().Simple) {
    if (s.SessionIndex != index || s.SourceCopy != copy) continue;
    TMultiSamplerSession* ss = FindSamplerSession(s);
    const bool counter = ss && ss->Source()->IsCounter();
    switch (kind) {
      case 1:
        if (s.LogTypes & kCounterLogTypes) return true;
        break;
      case 2:
      case 5:
      case 15: return true;
      case 3:
      case 6:
        if ((s.LogTypes & kCounterLogTypes) && counter) return true;
        break;
      case 8:
        if (counter) return true;
        break;
      case 9:
        if (s.LogTypes & kHmvLogTypes) return true;
        break;
      default: return false;
    }
  }
  return false;
}

// Closes the files of the definitions the session's items belong to; filter
// 0: all, 13: those that log the source's HMV data, 16: those that log a
// counter kind of it. A changed header of the source (13, 16) leaves the
// data going on: the next file continues every source where this one ends.
void TQMX_MultiSampler::CloseForItems(TMultiSamplerSession& s, const std::string& text, int32_t index, bool copy,
                                      int32_t filter) {
  std::vector<int32_t> defIndexes;
  for (auto& it : s.Items()) {
    if (it) defIndexes.push_back(it->FDefIndex);
  }
  for (int32_t di : defIndexes) {
    TMultiSamplerDefinition* d = GetDefinition(di);
    if (!d) continue;
    const TLogDefinition& ld = d->Definition();
    if (filter == 13 && !ld.UsesSource(index, copy, ltHMV, -1) && !ld.UsesSource(index, copy, ltHMVDiff, -1)) continue;
    if (filter == 16 && !ld.UsesSourceTypes(index, copy, kCounterLogTypes)) continue;
    d->CloseForReason(text, filter != 0);
    // A changed header of the source: the next file joins the sources by
    // their moments.
    if (filter != 0) d->StartAlign(Now(), true);
  }
}

void TQMX_MultiSampler::UpdateSession(int32_t index, bool copy, int32_t kind, std::string_view textIn) {
  std::lock_guard lock(lock_);
  TMultiSamplerSession* s = FindSession(index, copy);
  if (!s) {
    PublishDemand();
    return;
  }
  std::string text(textIn);
  if (text.empty()) text = SessionEventText(index, kind);
  Log(fmt::format("{}.UpdateSession {}", name_, text.empty() ? fmt::format("kind {}", kind) : text));
  switch (kind) {
    case seLinesLost:
      s->ClearReportStrings();
      CloseForItems(*s, text, index, copy, 0);
      break;
    case seLinearCoefficients: {
      bool any = false;
      for (auto& d : defs_) {
        any = any || (d && d->IsOpen() && d->Definition().AddHeader && d->Definition().UsesSource(index, copy, 1, 2));
      }
      if (any) BaseUpdateSession(index, copy, seHeaderChanged, text);
      break;
    }
    case seDataCleared:
    case seHMVDataCleared: s->ClearReportStrings(); break;
    case seClosed:
    case seReferenceClock:
    case seLossOfData:
      s->ClearReportStrings();
      CloseForItems(*s, text, index, copy, 0);
      break;
    case seHMVCalibration: CloseForItems(*s, text, index, copy, 13); break;
    case seQHRData: CloseForItems(*s, text, index, copy, 16); break;
    default: BaseUpdateSession(index, copy, kind, text); break;
  }
  PublishDemand();  // the session's facts (its index too) may have changed
}

void TQMX_MultiSampler::SettingsChanged(uint32_t bits) {
  std::lock_guard lock(lock_);
  // The strings in the rings were made with the old unit or separator: the
  // sessions that feed a file that changes start again from their next
  // report, so the new file's first line is in the new form.
  std::vector<TMultiSamplerSession*> clear;
  auto clearOf = [&](const TMultiSamplerDefinition& d, bool sensorsOnly) {
    for (const auto& s : d.Definition().Simple) {
      TMultiSamplerSession* ss = FindSamplerSession(s);
      if (!ss || (sensorsOnly && ss->Source()->IsCounter())) continue;
      if (std::find(clear.begin(), clear.end(), ss) == clear.end()) clear.push_back(ss);
    }
  };
  const bool timeChanged = (bits & (sbLogTimeFormat | sbLogTimeSource | sbLogTimeZone)) != 0;
  // Files whose data use the other separator end at the change, not at the
  // first line of new data (which a kept report of another source could
  // still mix).
  std::vector<TMultiSamplerDefinition*> separator;
  if (bits & sbDecSepLog) {
    for (auto& d : defs_) {
      if (!d || d->DecimalSeparator == 0 || d->DecimalSeparator == options_.DecSepLog) continue;
      clearOf(*d, false);
      separator.push_back(d.get());
    }
  }
  std::string reason;
  bool sensorsOnly = false;
  if (timeChanged) {
    reason = "Time settings changed";
  } else if (bits & sbTempUnit) {
    reason = "Temperature unit changed";
    sensorsOnly = true;
  }
  std::vector<TMultiSamplerDefinition*> closing;
  if (!reason.empty()) {
    for (auto& d : defs_) {
      if (!d) continue;
      if (sensorsOnly) {
        bool sensor = false;
        for (const auto& s : d->Definition().Simple) {
          TMultiSamplerSession* ss = FindSamplerSession(s);
          sensor = sensor || (ss && !ss->Source()->IsCounter());
        }
        if (!sensor) continue;
        clearOf(*d, true);
      }
      closing.push_back(d.get());
    }
  }
  // The reports that wait for their line are in no file: a closed file's
  // next one starts from the newest reports, and the clear drops them. The
  // next file of each definition says how many.
  auto has = [](const auto& list, const auto* x) { return std::find(list.begin(), list.end(), x) != list.end(); };
  for (auto& d : defs_) {
    if (!d || !d->Definition().Enabled) continue;
    const TSimpleLogDefinition* main = d->Definition().GetSimple(0);
    TMultiSamplerSession* ms = main ? FindSamplerSession(*main) : nullptr;
    const bool closed = d->IsOpen() && (has(closing, d.get()) || (has(separator, d.get()) && !timeChanged));
    if (ms && (closed || has(clear, ms))) d->CountLinesLost(ms->PendingReports(d->DefIndex(), main->StringClass));
  }
  for (TMultiSamplerDefinition* d : separator) {
    if (d->IsOpen() && !timeChanged) d->CloseForReason("Floating point format changed");
    d->DecimalSeparator = options_.DecSepLog;
  }
  for (TMultiSamplerDefinition* d : closing) {
    // The time column changes its meaning: no step back to mark.
    if (!sensorsOnly) d->ForgetLastLineTime();
    d->CloseForReason(reason);
  }
  for (TMultiSamplerSession* ss : clear) ss->ClearReportStrings();
}

namespace {

// The newest time stamp an item has seen since its start. Stamps of whole
// seconds step by 10 (tenths), so the count alone does not give it.
int32_t StampsEnd(const TMultiProtocolItem& it) {
  return it.TimeStampLastValue >= 0 ? it.TimeStampLastValue : it.TimeStampStartValue + it.TimeStampCount - 1;
}

}  // namespace

void TQMX_MultiSampler::UpdateTimeSynchro() {
  for (size_t i = 0; i < defs_.size(); ++i) {
    TMultiSamplerDefinition* d = defs_[i].get();
    if (!d || !d->Definition().Enabled) continue;
    const auto di = static_cast<int32_t>(i);
    int32_t n = 0;
    for (const auto& s : d->Definition().Simple) {
      TMultiSamplerSession* ss = FindSamplerSession(s);
      if ((s.StringClass == scStandard || s.StringClass == scVirtual) && (s.LogTypes & kCounterLogTypes) && ss &&
          ss->Source()->IsCounter()) {
        ++n;
      }
    }
    if (n < 2) {
      // One counter left: its items, kept by the recompute, stop waiting for
      // time stamps; those already in lines keep their places, the others
      // start from the newest report, like new ones.
      for (auto& ss : sessions_) {
        for (auto& it : ss->Items()) {
          if (!it || it->FDefIndex != di || !it->TimeSynchro) continue;
          if (it->FirstLineDone) {
            it->TimeSynchro = false;
            it->SynchroWait = false;
          } else {
            it->InitTimeSynchro(false);
          }
        }
      }
      continue;
    }
    std::vector<std::pair<TMultiProtocolItem*, TSamplerSource*>> items;
    for (auto& ss : sessions_) {
      TSamplerSource* src = ss->Source();
      if (!src->IsCounter() || src->CarriesHmvPart() || !ss->HasProtocolFor(di)) continue;
      for (auto& it : ss->Items()) {
        if (!it || it->FDefIndex != di || (it->StringClass != scStandard && it->StringClass != scVirtual)) continue;
        items.emplace_back(it.get(), src);
      }
    }
    // A definition whose every item was kept stays aligned (a refresh of the
    // source list for another source); otherwise its counters align again.
    bool keep = d->AlignmentKept;
    for (const auto& [it, src] : items) keep = keep && it->TimeSynchro;
    if (!keep) {
      for (const auto& [it, src] : items) {
        if (it->SerialNumber == -1) it->SerialNumber = src->SourceSerialNumber();
        it->InitTimeSynchro(true);
      }
    }
    d->TimeSynchroNeeded = true;
  }
}

bool TQMX_MultiSampler::CheckTimeSynchro(TMultiSamplerDefinition& def) {
  const TLogDefinition& ld = def.Definition();
  const int32_t di = def.DefIndex();
  int32_t refSerial = -1;
  int32_t refTS = -1;
  int32_t rStart = -1;
  int32_t rEnd = -1;
  bool otherSet = false;
  int32_t otherCount = 0;
  int32_t otherIndex = 0;
  bool first = true;
  int32_t firstStamp = -1;  // the newest stamp of the first counter (the reference device)
  auto fail = [&](const char* why) {
    Log(fmt::format("{}.CheckTimeSynchro {} {}", name_, def.Name, why));
    return false;
  };
  // The sources seen so far with their serial numbers, asked once per check.
  auto& seen = synchroSources_;
  seen.clear();
  for (size_t k = 0; k < ld.Simple.size(); ++k) {
    const TSimpleLogDefinition& s = ld.Simple[k];
    TMultiSamplerSession* ss = FindSamplerSession(s);
    const bool counter = ss && ss->Source()->IsCounter();
    seen.push_back({ss, counter ? ss->Source()->SourceSerialNumber() : -1});
    if (!counter || !(s.LogTypes & (kCounterLogTypes | kVirtualSyncLogTypes))) continue;
    const int32_t serial = seen.back().Serial;
    if (serial == -1) return fail("missing serial number");
    TMultiProtocolItem* it = ss->FindProtocolItem(di, s.StringClass);
    if (!it) continue;
    if (it->SerialNumber == -1) it->SerialNumber = serial;
    // A counter whose stamps showed a time base of their own is no part of
    // the reference device's stamps.
    if (!ld.DifferentDevices && !it->OwnTimeBase) {
      if (first) {
        refSerial = it->SerialNumber;
        refTS = ss->TimeStamp;
        firstStamp = ss->TimeStamp;
        first = false;
      } else if (ss->TimeStamp < refTS) {
        refTS = ss->TimeStamp;
      }
      if (rStart == -1 || it->TimeStampStartValue > rStart) {
        rStart = it->TimeStampStartValue;
        rEnd = StampsEnd(*it);
      }
    }
    TSamplerRing* ring = ss->GetStrings(s.StringClass);
    const int32_t count = ring ? ring->Count() : 0;
    if (it->StartedWithoutMark) {
      // Its time stamps no longer tell its place (an uncounted loss): it
      // only needs a report.
      if (it->GetNextDataIndexRounded() >= count) return fail("missing report");
      continue;
    }
    if (it->TimeSynchro && !it->FirstLineDone) {
      if (it->TimeIndex < 0) return fail("no timestamp");
      if (count < it->TimeIndex + kStringsPerReport) return fail("missing report for timestamp");
    } else if (it->GetNextDataIndexRounded() >= count) {
      return fail("missing report");
    }
    // An item still waiting for its first line has its newest stamp as its
    // range, so the line waits until the stamps agree (those of its device;
    // without DifferentDevices those of every counter so far): the first line
    // pairs reports of one stamp however long the wait was.
    const bool waiting = it->TimeSynchro && !it->FirstLineDone;
    if (ld.DifferentDevices) {
      refSerial = -1;
      for (int32_t j = static_cast<int32_t>(k) - 1; j >= 0; --j) {
        const TSimpleLogDefinition& o = ld.Simple[static_cast<size_t>(j)];
        const TSynchroSource& other = seen[static_cast<size_t>(j)];
        TMultiSamplerSession* os = other.Session;
        if (!os || other.Serial == -1 || other.Serial != it->SerialNumber) continue;
        TMultiProtocolItem* oi = os->FindProtocolItem(di, o.StringClass);
        if (!oi) continue;
        const TMultiProtocolItem& range = waiting ? *it : *oi;
        refSerial = it->SerialNumber;
        refTS = os->TimeStamp;
        rStart = range.TimeStampStartValue;
        rEnd = StampsEnd(range);
        break;
      }
    }
    const bool otherDevice = it->SerialNumber != refSerial;
    if (it->PlaceKept && !waiting) {
      // Placed by the count of its reports since before the cut.
    } else if (!otherDevice || (waiting && !ld.DifferentDevices && !it->OwnTimeBase)) {
      if (!(rStart <= refTS && refTS <= rEnd)) {
        // Another device whose stamps and the reference's each moved on
        // twice without meeting counts on a time base of its own (started
        // at another moment): waiting for a common stamp would hold the
        // definition's lines for ever. Stamps of one time base meet each
        // time the later one comes.
        if (otherDevice) {
          const int32_t own = StampsEnd(*it);
          if (it->MissedStamp >= 0) {
            it->MissedOwnMoves += own != it->MissedStamp;
            it->MissedRefMoves += firstStamp != it->MissedRefStamp;
          }
          it->MissedStamp = own;
          it->MissedRefStamp = firstStamp;
          if (it->MissedOwnMoves >= 2 && it->MissedRefMoves >= 2) {
            it->OwnTimeBase = true;
            Log(fmt::format("{}.CheckTimeSynchro {} serial {:08X}: time stamps of their own", name_, def.Name,
                            it->SerialNumber));
          }
        }
        return fail("ungleiche Zeitstempel");
      }
      it->ForgetMisses();
    } else if (def.IsOpen() && !it->CountedLosses) {
      // A source that lost counted reports keeps its place by the count of
      // its reports, the lost ones included; its time stamps (some lost
      // with them) no longer compare.
      if (!otherSet) {
        otherSet = true;
        otherCount = it->TimeStampCount;
        otherIndex = it->TimeIndex;
      } else if (it->TimeStampCount != otherCount) {
        if ((it->TimeStampCount < otherCount && it->TimeIndex >= 0) || (it->TimeStampCount > otherCount && otherIndex >= 0)) {
          return fail("ungleiche Anzahl Zeitstempel");
        }
      }
    }
  }
  return true;
}

TSourceChannelSet TQMX_MultiSampler::ChannelSetOf(const TSamplerSource& src, int32_t kind) {
  if (kind >= ltPhaseResiduumV && kind <= ltADEVV) return csVirtual;
  if (kind == ltHMVV) return csHmvVirtual;
  return src.CarriesHmvPart() ? csHmv : csReal;
}

void TQMX_MultiSampler::GetSampleData(TMultiSamplerDefinition& def, std::string& line) {
  const TLogDefinition& ld = def.Definition();
  const int32_t di = def.DefIndex();
  def.TimeString.clear();
  struct TDone {
    TMultiSamplerSession* session;
    uint8_t stringClass;
    double factor;
  };
  std::array<TDone, 32> done{};
  size_t doneCount = 0;
  std::vector<TDone> moreDone;
  for (size_t k = 0; k < ld.Simple.size(); ++k) {
    const TSimpleLogDefinition& s = ld.Simple[k];
    TMultiSamplerSession* ss = FindSamplerSession(s);
    if (!ss) continue;
    TSamplerRing* ring = ss->GetStrings(s.StringClass);
    if (!ring) continue;
    if (k == 0 && ring->Count() == 0) {
      LogErr(fmt::format("{}.GetSampleData {} main source without strings", name_, def.Name));
      continue;
    }
    TSamplerSource* src = ss->Source();
    const bool counter = src->IsCounter();
    const bool hmv = src->CarriesHmvPart();
    const int32_t pos = ss->GetNextDataIndex(di, s.StringClass);
    const bool taken = pos >= 0 && pos + kStringsPerReport <= ring->Count();
    auto str = [&](int32_t n) -> const std::string& { return ring->Get(pos + n); };
    // A lost report (a gap) gives its time and place, no values.
    const bool has = taken && !IsGapReport(str(0));
    if (k == 0 && taken) {
      // The first source's report of the line: the moments after it without
      // a line are counted from it.
      uint32_t run = 0;
      int64_t place = 0;
      def.LastRun = ReadReportRun(str(8), run, place) ? run : 0;
      def.LastPlace = place;
      def.LastMoment = ReportTakenAt(str(8));
      TDateTime reportTime = 0;
      TDateTime pc = 0;
      std::string_view text;
      if (!ReadReportTimeMark(str(8), reportTime, pc, text)) {
        def.TimeString = str(8);
      } else if (!std::isnan(pc)) {
        def.TimeString = TimeStringAt(pc);
        def.LineTime = LogZoneTime(pc);
      } else {
        def.TimeString = text;
        def.LineTime = reportTime;
      }
    }
    if (counter && !hmv) {
      if (has) {
        if (ld.Option) {
          line += ' ';
          if (ss->SyncTime.empty()) {
            line.append(12, ' ');
          } else {
            line += ss->SyncTime;
          }
        } else {
          line += ' ';
          line += str(0).empty() ? '-' : str(0)[0];
        }
      } else {
        line += ld.Option ? " ------------" : " -";
      }
      std::string_view wio;
      if (has) {
        wio = str(5);
      } else {
        const auto cards = static_cast<size_t>(std::clamp(src->WIOCards(), 0, 4));
        wio = std::string_view(kNoWio).substr(0, cards * 9);
      }
      for (int32_t c = 1; c <= 4; ++c) {
        const size_t at = static_cast<size_t>(c - 1) * 9;
        if (at + 9 > wio.size()) break;
        if (s.IsEnabled(3, c)) line.append(wio.substr(at, 9));
      }
    }
    for (int32_t c = 0; c < kLogTypeCount; ++c) {
      if (!s.HasLogType(c)) continue;
      if (c == ltADEV || c == ltADEVV) line += "  ";
      const size_t w = static_cast<size_t>(LogTypeColumnWidth(c));
      if (w == 0) continue;
      const int32_t at = LogTypeStringPosition(c);
      std::string_view value;
      if (has && at >= 0) value = str(at);
      if (counter && (c == ltPhase || c == ltPhaseResiduumV) && !value.empty()) value.remove_prefix(1);
      std::string placeholder;
      const TSourceChannelSet set = ChannelSetOf(*src, c);
      int32_t channels = src->ChannelCount(set);
      if (has && channels > 0) {
        ss->LineChannels[set] = channels;
      } else if (taken && !has && ss->LineChannels[set] > 0) {
        channels = ss->LineChannels[set];
      }
      if (value.empty()) {
        for (int32_t j = 0; j < channels; ++j) {
          placeholder += ' ';
          placeholder.append(w - 1, '-');
        }
        value = placeholder;
      }
      for (int32_t j = 1; j <= 24; ++j) {
        const size_t from = static_cast<size_t>(j - 1) * w;
        if (from + w > value.size()) break;
        if (s.IsEnabled(1, j)) line.append(value.substr(from, w));
      }
    }
    // The same combinations as the header's titles: a counter's own part,
    // in use and chosen.
    const bool lc1 = counter && !hmv && s.IsEnabled(2, 1) && src->LinCombInUse(1);
    const bool lc2 = counter && !hmv && s.IsEnabled(2, 2) && src->LinCombInUse(2);
    if (lc1 || lc2) {
      const size_t w = 22;
      // A report made before the combination came into use has no values for it.
      std::string_view lc = has ? std::string_view(str(4)) : std::string_view();
      if (lc.size() < (lc2 ? 2 : 1) * w) lc = kNoLinComb;
      for (int32_t c = 1; c <= 2; ++c) {
        const size_t from = static_cast<size_t>(c - 1) * w;
        if (from + w > lc.size()) break;
        if (c == 1 ? lc1 : lc2) line.append(lc.substr(from, w));
      }
    }
    if (taken) {
      const TDone d{ss, s.StringClass, s.ReportFactor};
      if (doneCount < done.size()) {
        done[doneCount++] = d;
      } else {
        moreDone.push_back(d);
      }
    }
  }
  // Consumption is recorded after the whole line is built: dropping strings
  // moves the positions of every item of the ring.
  for (size_t i = 0; i < doneCount; ++i) done[i].session->SetLogDone(di, done[i].stringClass, done[i].factor);
  for (const auto& d : moreDone) d.session->SetLogDone(di, d.stringClass, d.factor);
}

}  // namespace qmx
