#include "logging/multi_sampler.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "base/logger.h"
#include "base/settings_store.h"
#include "base/utils.h"
#include "dataserver/data_client.h"

namespace qmx {

namespace {
const std::string kEmpty;
// Smallest size limit a file is cut at; a smaller configured limit would cut
// every file right after its header.
constexpr int64_t kMinFileSizeLimit = 65'536;
// Half a millisecond in days: line times closer than this are equal.
constexpr double kHalfMsDays = 0.5 / 86'400'000.0;
// Tolerance of the fractional report counts.
constexpr double kIndexEpsilon = 1e-6;

// Slots a ring starts with and keeps at least (a power of two above a few
// reports).
constexpr int32_t kMinRingSlots = 64;
// Slots a ring keeps however few it holds (about 450 reports).
constexpr int32_t kKeptRingSlots = 4096;

int32_t WholeReports(double reports) { return reports < 1 - kIndexEpsilon ? 0 : static_cast<int32_t>(std::floor(reports + kIndexEpsilon)); }

std::string Letter(int32_t index) { return std::string(1, static_cast<char>('A' + index)); }
}  // namespace

// ---- TSamplerRing ------------------------------------------------------------------

const std::string& TSamplerRing::Get(int32_t i) const {
  if (i < 0 || i >= count_) return kEmpty;
  return Slot(i);
}

void TSamplerRing::Resize(int32_t capacity) {
  std::vector<std::string> next(static_cast<size_t>(capacity));
  for (int32_t i = 0; i < count_; ++i) next[static_cast<size_t>(i)] = std::move(Slot(i));
  slots_ = std::move(next);
  head_ = 0;
}

void SetPcTimeMark(std::string& s, TDateTime t) {
  s.assign(1, '\x01');
  s.append(reinterpret_cast<const char*>(&t), sizeof t);
}

bool ReadPcTimeMark(std::string_view s, TDateTime& t) {
  if (s.size() != 1 + sizeof t || s[0] != '\x01') return false;
  std::memcpy(&t, s.data() + 1, sizeof t);
  return true;
}

void TSamplerRing::Append(const TMultiSamplerStrings& s) {
  if (count_ + kStringsPerReport > Capacity()) Resize(std::max(kMinRingSlots, 2 * Capacity()));
  for (const auto& t : s) Slot(count_++).assign(t);
}

void TSamplerRing::Append(std::string_view first) {
  if (count_ + kStringsPerReport > Capacity()) Resize(std::max(kMinRingSlots, 2 * Capacity()));
  Slot(count_++).assign(first);
  for (int32_t i = 1; i < kStringsPerReport; ++i) Slot(count_++).clear();
}

void TSamplerRing::Remove(int32_t n) {
  if (n <= 0) return;
  if (n >= count_) {
    head_ = 0;
    count_ = 0;
  } else {
    head_ = (head_ + n) & (Capacity() - 1);
    count_ -= n;
  }
  // A ring that grew while a reader lagged gives its memory back step by
  // step once it has drained; small rings keep their slots.
  if (Capacity() > kKeptRingSlots && count_ < Capacity() / 8) Resize(Capacity() / 2);
}

void TSamplerRing::Clear() {
  head_ = 0;
  count_ = 0;
  if (Capacity() > kMinRingSlots) Resize(kMinRingSlots);
}

// ---- TMultiProtocolItem --------------------------------------------------------------

int32_t TMultiProtocolItem::GetNextDataIndexRounded() const {
  if (NextDataIndex < 0) return -1;
  // Sums of fractional factors carry rounding noise: 9 x 0.9 is a little
  // above 8.1 and must stay on the same report.
  double x = NextDataIndex / kStringsPerReport;
  const double whole = std::floor(x);
  x = (x - whole > 0.9 + kIndexEpsilon) ? std::round(x) : whole;
  return static_cast<int32_t>(x) * kStringsPerReport;
}

void TMultiProtocolItem::InitTimeSynchro(bool on) {
  TimeSynchro = on;
  SynchroWait = on;
  TimeIndex = -1;
  TimeStampCount = 0;
  TimeStampStartValue = -1;
  TimeStampLastValue = -1;
  FirstLineDone = false;
  NextDataIndex = -1;
  Done = 0;
}

std::string TMultiProtocolItem::ToString() const {
  return fmt::format("Def={} Class={} Types={:04X} Next={} Needed={} Done={} TimeIndex={} TSCount={} TSStart={} Synchro={} "
                     "Wait={} Serial={} Keep={} First={}",
                     FDefIndex, StringClass, LogTypes, NextDataIndex, Needed, Done, TimeIndex, TimeStampCount,
                     TimeStampStartValue, TimeSynchro, SynchroWait, SerialNumber, KeepLastReport, FirstLineDone);
}

// ---- TMultiSamplerSession -------------------------------------------------------------

TMultiSamplerSession::TMultiSamplerSession(TMultiSampler& owner, TSamplerSource* source, std::string_view className)
    : owner_(owner), source_(source) {
  Name = fmt::format("{}[{}/{}]", className, source ? source->SourceIndex() : -1,
                     source && source->SourceIsCopy() ? "True" : "False");
}

bool TMultiSamplerSession::Matches(int32_t index, bool copy) const {
  return source_ && source_->SourceIndex() == index && source_->SourceIsCopy() == copy;
}

TSamplerRing* TMultiSamplerSession::GetStrings(int32_t stringClass) {
  if (stringClass < 0 || stringClass >= kStringClassCount) return nullptr;
  return &rings_[static_cast<size_t>(stringClass)];
}

TMultiProtocolItem* TMultiSamplerSession::FindProtocolItem(int32_t defIndex, int32_t stringClass) {
  for (auto& it : items_) {
    if (it && it->FDefIndex == defIndex && it->StringClass == stringClass) return it.get();
  }
  return nullptr;
}

bool TMultiSamplerSession::HasProtocolFor(int32_t defIndex) const {
  for (const auto& it : items_) {
    if (it && it->FDefIndex == defIndex) return true;
  }
  return false;
}

bool TMultiSamplerSession::HasStringClass(int32_t stringClass) const {
  for (const auto& it : items_) {
    if (it && it->StringClass == stringClass) return true;
  }
  return false;
}

bool TMultiSamplerSession::HasLogTypes() const {
  for (const auto& it : items_) {
    if (it && it->LogTypes != 0) return true;
  }
  return false;
}

bool TMultiSamplerSession::HasVirtualLogTypes() const {
  for (const auto& it : items_) {
    if (it && (it->LogTypes & kVirtualLogTypes) != 0) return true;
  }
  return false;
}

bool TMultiSamplerSession::IsSensorSession() const { return source_ && source_->SourceSessionType() > 0; }

bool TMultiSamplerSession::AddProtocolItem(int32_t defIndex, const TSimpleLogDefinition& s) {
  TMultiProtocolItem* item = FindProtocolItem(defIndex, s.StringClass);
  const bool sameDevice = !item || !item->TimeSynchro || item->SerialNumber == -1 || !source_ ||
                          item->SerialNumber == source_->SourceSerialNumber();
  if (item && item->LogTypes == s.LogTypes && item->Needed == s.ReportFactor && sameDevice) {
    // Unchanged: the item keeps its place in the ring, so a refresh of the
    // session or definition list loses no report. (Items aligned on time
    // stamps keep their alignment only when the whole definition is kept.)
    item->Valid = true;
    return true;
  }
  if (!item) {
    items_.push_back(std::make_unique<TMultiProtocolItem>());
    item = items_.back().get();
  }
  *item = TMultiProtocolItem{};
  item->FDefIndex = defIndex;
  item->Valid = true;
  item->StringClass = s.StringClass;
  item->LogTypes = s.LogTypes;
  item->Needed = s.ReportFactor;
  item->SerialNumber = source_ ? source_->SourceSerialNumber() : -1;
  item->KeepLastReport = s.ReportFactor < 1 || IsSensorSession();
  return false;
}

void TMultiSamplerSession::SetProtocolsInvalid() {
  for (auto& it : items_) {
    if (it) it->Valid = false;
  }
  HasLog.fill(false);
}

void TMultiSamplerSession::UpdateHasLogCount() {
  for (auto& it : items_) {
    if (it && !it->Valid) it.reset();
  }
  for (auto& it : items_) {
    if (!it) continue;
    for (int32_t k = 0; k < kLogTypeCount; ++k) {
      if (it->HasLogType(k)) HasLog[static_cast<size_t>(k)] = true;
    }
  }
}

void TMultiSamplerSession::RemoveProtocolItems(int32_t defIndex) {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (*it && (*it)->FDefIndex == defIndex) it->reset();
  }
}

void TMultiSamplerSession::ResetProtocolItem(int32_t defIndex) {
  for (auto& it : items_) {
    if (!it || it->FDefIndex != defIndex) continue;
    it->NextDataIndex = -1;
    it->Done = 0;
    it->TimeIndex = -1;
    it->TimeStampCount = 0;
    it->TimeStampStartValue = -1;
    it->TimeStampLastValue = -1;
    it->SynchroWait = it->TimeSynchro;
    it->FirstLineDone = false;
  }
}

void TMultiSamplerSession::ClearReportStrings() {
  for (auto& r : rings_) r.Clear();
  for (auto& it : items_) {
    if (!it) continue;
    it->NextDataIndex = -1;
    it->Done = 0;
    it->TimeIndex = -1;
    it->TimeStampCount = 0;
    it->TimeStampStartValue = -1;
    it->TimeStampLastValue = -1;
  }
}

int32_t TMultiSamplerSession::GetNextDataIndex(int32_t defIndex, int32_t stringClass) {
  TMultiProtocolItem* item = FindProtocolItem(defIndex, stringClass);
  TSamplerRing* ring = GetStrings(stringClass);
  if (!item || !ring) return -1;
  const int32_t count = ring->Count();
  if (count == 0) {
    item->NextDataIndex = -1;
    return -1;
  }
  double pos;
  if (!item->TimeSynchro || item->FirstLineDone) {
    pos = item->NextDataIndex;
    if (pos < 0) pos = (!item->TimeSynchro && !item->FirstLineDone) ? count - kStringsPerReport : 0;
  } else {
    pos = item->TimeIndex >= 0 && item->TimeIndex < count ? item->TimeIndex : -1;
  }
  item->NextDataIndex = pos;
  return pos < 0 ? -1 : item->GetNextDataIndexRounded();
}

void TMultiSamplerSession::DropStrings(int32_t stringClass, int32_t m) {
  TSamplerRing* ring = GetStrings(stringClass);
  if (!ring || m <= 0) return;
  ring->Remove(m);
  for (auto& it : items_) {
    if (!it || it->StringClass != stringClass) continue;
    if (it->NextDataIndex >= 0) {
      it->NextDataIndex -= m;
      if (it->NextDataIndex < 0) it->NextDataIndex = -1;
    }
    it->Done -= m / kStringsPerReport;
    if (it->Done < 0) it->Done = 0;
    if (it->TimeIndex >= 0) {
      it->TimeIndex -= m;
      if (it->TimeIndex < 0) it->TimeIndex = -1;
    }
  }
}

void TMultiSamplerSession::SetLogDone(int32_t defIndex, int32_t stringClass, double reports) {
  TMultiProtocolItem* item = FindProtocolItem(defIndex, stringClass);
  if (!item) return;
  item->Done += reports;
  item->SynchroWait = false;
  const int32_t m = GetCountProtocolReady(stringClass);
  if (item->NextDataIndex >= 0) item->NextDataIndex += kStringsPerReport * reports;
  if (m > 0) DropStrings(stringClass, m);
}

int32_t TMultiSamplerSession::GetCountProtocolReady(int32_t stringClass) {
  TSamplerRing* ring = GetStrings(stringClass);
  if (!ring) return -1;
  int32_t result = -1;
  for (auto& it : items_) {
    if (!it || it->StringClass != stringClass) continue;
    // A definition that cannot write holds nothing.
    if (const TMultiSamplerDefinition* d = owner_.GetDefinition(it->FDefIndex); d && d->Paused()) continue;
    if (it->Needed > it->Done + kIndexEpsilon) {
      result = 0;
    } else if (!it->TimeSynchro || it->FirstLineDone) {
      int32_t n = kStringsPerReport * WholeReports(it->Done);
      if (it->KeepLastReport && n >= 1 && ring->Count() == n) n -= kStringsPerReport;
      if (result == -1 || result > n) result = n;
    } else {
      int32_t w = it->GetNextDataIndexRounded();
      if (w < 0) w = 0;
      if (it->Needed >= 1) w += kStringsPerReport;
      const int32_t extra = kStringsPerReport * WholeReports(it->Needed) - kStringsPerReport;
      if (it->Needed > 1 && ring->Count() >= w + extra) w += extra;
      if (result == -1 || result > w) result = w;
    }
    if (it->Done > 0) it->FirstLineDone = true;
  }
  return result;
}

void TMultiSamplerSession::SetTimeStamp(int32_t value) {
  TimeStamp = value;
  for (auto& it : items_) {
    if (!it) continue;
    if (it->TimeStampStartValue == -1) it->TimeStampStartValue = value;
    it->TimeStampLastValue = value;
  }
}

TDateTime TMultiSamplerSession::GetDateTime() const { return owner_.Now(); }

std::string TMultiSamplerSession::ToString() const {
  std::string s = Name;
  for (int32_t c = 0; c < kStringClassCount; ++c) s += fmt::format(" {}={}", StringClassName(c), rings_[static_cast<size_t>(c)].Count());
  s += " HasLog=";
  for (bool b : HasLog) s += b ? '1' : '0';
  for (const auto& it : items_) {
    if (it) s += " {" + it->ToString() + "}";
  }
  return s;
}

// ---- TMultiSamplerDefinition -------------------------------------------------------------

TMultiSamplerDefinition::TMultiSamplerDefinition(TMultiSampler& owner, TLogDefinition def, std::string_view className)
    : owner_(owner), def_(std::move(def)) {
  Name = std::string(className) + "[-1]";
  NeedHeader = def_.AddHeader;
  SetFileName(def_.FileName);
}

TMultiSamplerDefinition::~TMultiSamplerDefinition() {
  if (fd_ >= 0) {
    TLogFileIO& io = owner_.FileIO();
    io.Close(fd_);
    if (fileSize_ == 0) io.Remove(currentFileName_);
    fd_ = -1;
  }
}

void TMultiSamplerDefinition::SetDefIndex(int32_t index) {
  defIndex_ = index;
  const auto p = Name.find('[');
  Name = Name.substr(0, p) + fmt::format("[{}]", index);
}

void TMultiSamplerDefinition::SetFileName(const std::string& path) {
  const auto slash = path.rfind('/');
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  folder_ = slash == std::string::npos ? owner_.DefaultFolder() : path.substr(0, slash + 1);
  const auto dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    extension_ = ".txt";
    baseName_ = file;
  } else {
    extension_ = file.substr(dot);
    baseName_ = file.substr(0, dot);
  }
}

std::string TMultiSamplerDefinition::BuildLogFileName(int32_t n) const {
  TDateTime t = GetDateTime();
  if (std::isnan(t)) t = owner_.Now();
  const std::string d = FormatDateTimePattern("YYMMDD", t);
  if (def_.PrependDate) return fmt::format("{}{}_{}_{}{}", folder_, d, n, baseName_, extension_);
  return fmt::format("{}{}_{}_{}{}", folder_, baseName_, d, n, extension_);
}

TDateTime TMultiSamplerDefinition::GetDateTime() const {
  const TSimpleLogDefinition* main = def_.GetSimple(0);
  TMultiSamplerSession* s = main ? owner_.FindSamplerSession(*main) : nullptr;
  return s ? s->GetDateTime() : owner_.Now();
}

void TMultiSamplerDefinition::ResetItems() {
  for (const auto& s : def_.Simple) {
    if (TMultiSamplerSession* ss = owner_.FindSamplerSession(s)) ss->ResetProtocolItem(defIndex_);
  }
}

void TMultiSamplerDefinition::Close(bool keepItems) {
  if (fd_ < 0) return;
  TLogFileIO& io = owner_.FileIO();
  if (io.Close(fd_) != 0) owner_.LogErr(fmt::format("{}.Close {}: {}", Name, currentFileName_, ErrnoText(errno)));
  fd_ = -1;
  if (fileSize_ == 0) io.Remove(currentFileName_);
  if (!keepItems) ResetItems();
}

void TMultiSamplerDefinition::CloseForReason(const std::string& reason, bool keepItems) {
  if (fd_ >= 0) {
    owner_.ReportLogClosed(currentFileName_, reason);
    Close(keepItems);
  }
  reason_ = reason;
  NeedHeader = def_.AddHeader;
}

void TMultiSamplerDefinition::CloseForError(const std::string& error, const std::string& fate) {
  if (fd_ >= 0) {
    // A run of failures is reported once; a file left with an incomplete
    // line always.
    const bool incomplete = !incompleteFiles_.empty() && incompleteFiles_.back() == currentFileName_;
    if (!failing_ || incomplete) owner_.ReportLogClosedError(currentFileName_, fate.empty() ? error : error + "; " + fate);
    Close();
  }
  failing_ = true;
  openedPending_ = false;
  reason_ = error;
  NeedHeader = def_.AddHeader;
  StartPause();
}

std::string TMultiSamplerDefinition::CutBackAfterError(size_t partial) {
  // fileSize_ is the end of the last complete line.
  if (!dataInFile_) {
    fileSize_ = 0;  // Close removes it
    return "file removed, it held no data line";
  }
  if (partial == 0) return "file ends with its last complete line";
  if (owner_.FileIO().Truncate(fd_, fileSize_) == 0) return "incomplete line cut off";
  owner_.LogErr(fmt::format("{}.WriteLine {}: cannot cut back to {} bytes: {}", Name, currentFileName_, fileSize_,
                            ErrnoText(errno)));
  fileSize_ += static_cast<int64_t>(partial);
  incompleteFiles_.push_back(currentFileName_);
  return "file ends with an incomplete line";
}

void TMultiSamplerDefinition::StartPause() {
  paused_ = true;
  retryAt_ = owner_.Ticks() + kLogRetryMs;
}

bool TMultiSamplerDefinition::ResumeIfDue() {
  if (!paused_) return true;
  if (owner_.Ticks() < retryAt_) return false;
  paused_ = false;
  // The rings moved on without this definition: its sources start again.
  ResetItems();
  return true;
}

void TMultiSamplerDefinition::ForgetLastLineTime() {
  lastLineTime_ = std::nan("");
  lastLineText_.clear();
}

std::string TMultiSamplerDefinition::FailureNotes() const {
  std::string notes;
  auto add = [&](const std::string& t) {
    if (!notes.empty()) notes += "; ";
    notes += t;
  };
  const int64_t lost = failing_ && reportsSinceLine_ > 1 ? reportsSinceLine_ - 1 : 0;
  if (lost > 0) add(fmt::format("{} line{} not written", lost, lost == 1 ? "" : "s"));
  for (const auto& f : incompleteFiles_) add(f + " ends with an incomplete line");
  return notes;
}

std::string TMultiSamplerDefinition::HeaderMessage() const {
  const std::string notes = FailureNotes();
  return notes.empty() ? reason_ : reason_ + "; " + notes;
}

void TMultiSamplerDefinition::ChangeDef(TLogDefinition def) {
  CloseForReason("Definition changed");
  paused_ = false;
  reportsSinceLine_ = 0;
  ForgetLastLineTime();
  reason_ = def.FileName != def_.FileName ? "First create" : "Definition changed";
  def_ = std::move(def);
  NeedHeader = def_.AddHeader;
  currentFileName_.clear();
  SetFileName(def_.FileName);
  TimeSynchroNeeded = false;
}

void TMultiSamplerDefinition::SetAddHeader(bool on) {
  if (def_.AddHeader == on) return;
  CloseForReason("Header changed");
  def_.AddHeader = on;
  NeedHeader = on;
}

void TMultiSamplerDefinition::SetEnabled(bool on, const std::string& errorText) {
  if (def_.Enabled == on) return;
  if (fd_ >= 0) {
    if (!errorText.empty()) {
      owner_.ReportLogClosedError(currentFileName_, errorText);
    } else {
      owner_.ReportLogClosed(currentFileName_, "");
    }
    Close();
  }
  def_.Enabled = on;
  reason_ = "First create";
  NeedHeader = def_.AddHeader;
  failing_ = false;
  paused_ = false;
  reportsSinceLine_ = 0;
}

bool TMultiSamplerDefinition::CheckNewFile() {
  const TDateTime now = GetDateTime();
  if (!std::isnan(now) && !std::isnan(openTime_) && std::floor(now) > std::floor(openTime_)) {
    owner_.Log(fmt::format("{}.CheckNewFile new day", Name));
    CloseForReason("New Day", true);
    return true;
  }
  if (def_.FileSize != 0) {
    int64_t limit = std::max(def_.FileSize, kMinFileSizeLimit);
    if (limit <= headerSize_) limit = headerSize_ + kMinFileSizeLimit;
    if (fileSize_ >= limit) {
      CloseForReason("File size reached", true);
      return true;
    }
  }
  return false;
}

bool TMultiSamplerDefinition::OpenNewFile(char sep) {
  std::vector<std::string> header;
  if (NeedHeader) header = owner_.GenerateLogHeader(def_, HeaderMessage(), sep);
  std::string name;
  int fd = -1;
  int err = 0;
  TLogFileIO& io = owner_.FileIO();
  for (int32_t n = 1; n <= 100'000; ++n) {
    name = BuildLogFileName(n);
    fd = io.Create(name);
    if (fd >= 0) break;
    err = errno;
    if (err != EEXIST) break;
  }
  if (fd < 0) {
    const std::string text = fmt::format("Cannot create file: {}", ErrnoText(err));
    owner_.LogErr(fmt::format("{}.OpenFile {}: {}", Name, name, text));
    if (!failing_) owner_.ReportLogClosedError(name, text);
    failing_ = true;
    StartPause();
    return false;
  }
  fd_ = fd;
  fileSize_ = 0;
  headerSize_ = 0;
  currentFileName_ = name;
  openTime_ = GetDateTime();
  if (failing_) {
    openedPending_ = true;
  } else {
    owner_.ReportLogOpened(name);
  }
  dataInFile_ = false;
  for (const auto& line : header) {
    if (!WriteLine(line)) return false;
  }
  headerSize_ = fileSize_;
  notesInHeader_ = !header.empty();
  NeedHeader = false;
  return true;
}

bool TMultiSamplerDefinition::WriteLine(std::string_view first, std::string_view rest) {
  if (fd_ < 0) return false;
  std::string& buf = out_;
  buf.clear();
  buf.append(first);
  buf.append(rest);
  buf.append("\r\n");
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = owner_.FileIO().Write(fd_, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string error = n < 0 ? fmt::format("Write error: {}", ErrnoText(errno)) : std::string("Write error: nothing written");
      // Never a cut line that reads as a value: back to the last whole line.
      const std::string fate = CutBackAfterError(done);
      owner_.LogErr(fmt::format("{}.WriteLine {}: {}; {}", Name, currentFileName_, error, fate));
      CloseForError(error, fate);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  fileSize_ += static_cast<int64_t>(done);
  return true;
}

void TMultiSamplerDefinition::WriteCommentLine(const std::string& text) {
  if (fd_ < 0) return;
  if (TimeString.empty()) TimeString = owner_.GetTimeString();
  WriteLine(TimeString, text);
}

void TMultiSamplerDefinition::WriteDataLine(const std::string& text) {
  if (fd_ < 0) return;
  char sep = 0;
  if (text.find(',') != std::string::npos) {
    sep = ',';
  } else if (text.find('.') != std::string::npos) {
    sep = '.';
  }
  if (sep != 0) {
    if (DecimalSeparator == 0) {
      DecimalSeparator = sep;
    } else if (DecimalSeparator != sep) {
      DecimalSeparator = sep;
      // The line goes into a new file instead of being dropped; a file that
      // holds no data line yet simply takes the new format (no file with a
      // header only).
      if (fileSize_ > headerSize_) {
        CloseForReason("Floating point format changed");
        if (!OpenNewFile(sep)) return;
      }
    }
  }
  if (TimeString.empty()) TimeString = owner_.GetTimeString();
  const TDateTime t = lineTime_;
  lineTime_ = std::nan("");
  std::string clockNote;
  if (!std::isnan(t) && !std::isnan(lastLineTime_) && t < lastLineTime_ - kHalfMsDays) {
    // The time column goes back: one comment line says so. Lines of an
    // earlier day go into a file of that day.
    const std::string note =
        fmt::format("{} set back from {} to {}", owner_.TimeColumnName(), lastLineText_, TimeString);
    owner_.Log(fmt::format("{}.WriteDataLine {}", Name, note));
    if (!std::isnan(openTime_) && std::floor(t) < std::floor(openTime_) && fileSize_ > headerSize_) {
      CloseForReason(note, true);
      if (!OpenNewFile(DecimalSeparator)) return;
    }
    clockNote = note;
  }
  if (fileSize_ == headerSize_ && !notesInHeader_) {
    // A file without header says in a comment what the failures before it
    // left behind.
    const std::string notes = FailureNotes();
    if (!notes.empty() && !WriteLine(TimeString, fmt::format("# # {} #", notes))) return;
  }
  if (!clockNote.empty() && !WriteLine(TimeString, fmt::format("# # {} #", clockNote))) return;
  if (!WriteLine(TimeString, text)) return;
  dataInFile_ = true;
  lastLineTime_ = t;
  lastLineText_ = TimeString;
  reportsSinceLine_ = 0;
  incompleteFiles_.clear();
  if (failing_) {
    failing_ = false;
    if (openedPending_) owner_.ReportLogOpened(currentFileName_);
    openedPending_ = false;
  }
}

void TMultiSamplerDefinition::BaseGenerateLogStrings() {
  if (TimeSynchroNeeded && fd_ < 0) {
    for (const auto& s : def_.Simple) {
      TMultiSamplerSession* ss = owner_.FindSamplerSession(s);
      if (!ss) continue;
      TMultiProtocolItem* it = ss->FindProtocolItem(defIndex_, s.StringClass);
      if (it && it->TimeSynchro) {
        it->TimeStampCount = 1;
        it->TimeStampStartValue = ss->TimeStamp;
        it->TimeStampLastValue = ss->TimeStamp;
      }
    }
  }
  lineTime_ = GetDateTime();
  bool open = fd_ >= 0;
  if (!open || CheckNewFile()) open = OpenNewFile();
  // The line's data are taken even without a file, so the rings move on.
  data_.clear();
  owner_.GetSampleData(*this, data_);
  if (open) WriteDataLine(data_);
}

// ---- TMultiSampler -----------------------------------------------------------------------

TMultiSampler::TMultiSampler(int32_t logId, std::string_view name) : logId_(logId), name_(name) {
  defaultFolder_ = GetExeDirectory();
}

TMultiSampler::~TMultiSampler() {
  std::lock_guard lock(lock_);
  defs_.clear();
  sessions_.clear();
}

void TMultiSampler::SetLogId(int32_t id) {
  std::lock_guard lock(lock_);
  logId_ = id;
}

void TMultiSampler::SetClock(std::function<TDateTime()> clock) {
  std::lock_guard lock(lock_);
  clock_ = std::move(clock);
}

TDateTime TMultiSampler::Now() const { return clock_ ? clock_() : NowDateTime(); }

void TMultiSampler::SetTicks(std::function<TTicks()> ticks) {
  std::lock_guard lock(lock_);
  ticks_ = std::move(ticks);
}

void TMultiSampler::SetFileIO(TLogFileIO* io) {
  std::lock_guard lock(lock_);
  io_ = io;
}

void TMultiSampler::SetDefaultFolder(std::string folder) {
  std::lock_guard lock(lock_);
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  defaultFolder_ = std::move(folder);
  for (auto& d : defs_) {
    if (d) d->SetFileName(d->Definition().FileName);
  }
}

void TMultiSampler::Log(std::string_view text) const {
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

TMultiSamplerSession* TMultiSampler::FindSession(int32_t index, bool copy) {
  TMultiSamplerSession** slot =
      index >= 0 && index < kLookupSlots ? &found_[static_cast<size_t>(index)][copy ? 1 : 0] : nullptr;
  if (slot && *slot && (*slot)->Matches(index, copy)) return *slot;
  for (auto& s : sessions_) {
    if (s && s->Matches(index, copy)) {
      if (slot) *slot = s.get();
      return s.get();
    }
  }
  return nullptr;
}

void TMultiSampler::SessionsChanged() { found_ = {}; }

TMultiSamplerSession* TMultiSampler::FindSamplerSession(const TSimpleLogDefinition& s) {
  return FindSession(s.SessionIndex, s.SourceCopy);
}

TMultiSamplerDefinition* TMultiSampler::GetDefinition(int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(defs_.size())) return nullptr;
  return defs_[static_cast<size_t>(index)].get();
}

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
  const std::string folder = [&] {
    const auto slash = def.FileName.rfind('/');
    return slash == std::string::npos ? std::string() : def.FileName.substr(0, slash + 1);
  }();
  auto d = CreateDefinition(std::move(def));
  const int32_t index = GetFreeDefinitionIndex();
  d->SetDefIndex(index);
  if (index == static_cast<int32_t>(defs_.size())) {
    defs_.push_back(std::move(d));
  } else {
    defs_[static_cast<size_t>(index)] = std::move(d);
  }
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) LogErr(fmt::format("{}.BaseAddDefinition cannot create folder {}: {}", name_, folder, ec.message()));
  }
  Log(fmt::format("{}.BaseAddDefinition {}", name_, index));
  BaseLogDefinitionsChanged(-1, false);
  return index;
}

void TMultiSampler::BaseChangeDefinition(int32_t index, TLogDefinition def) {
  std::lock_guard lock(lock_);
  TMultiSamplerDefinition* d = GetDefinition(index);
  if (!d) return;
  Log(fmt::format("{}.BaseChangeDefinition {}", name_, index));
  d->ChangeDef(std::move(def));
  BaseLogDefinitionsChanged(-1, false);
}

void TMultiSampler::BaseRemoveDefinition(int32_t index) {
  std::lock_guard lock(lock_);
  if (!GetDefinition(index)) return;
  Log(fmt::format("{}.BaseRemoveDefinition {}", name_, index));
  BaseSetEnabled(index, false);
  GetDefinition(index)->CloseForReason("Definition removed");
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

std::string TMultiSampler::CurrentFileName(int32_t index) {
  std::lock_guard lock(lock_);
  TMultiSamplerDefinition* d = GetDefinition(index);
  return d && d->IsOpen() ? d->CurrentFileName() : std::string();
}

bool TMultiSampler::IsAnyLogEnabled() {
  std::lock_guard lock(lock_);
  for (auto& d : defs_) {
    if (d && d->Definition().Enabled) return true;
  }
  return false;
}

void TMultiSampler::BaseLogDefinitionsChanged(int32_t index, bool copy) {
  for (auto& s : sessions_) {
    if (s && (index == -1 || s->Matches(index, copy))) s->SetProtocolsInvalid();
  }
  for (size_t i = 0; i < defs_.size(); ++i) {
    auto& d = defs_[i];
    const auto di = static_cast<int32_t>(i);
    if (d && d->Definition().Enabled) {
      TLogDefinition& ld = d->Definition();
      if (index != -1 && !ld.UsesSource(index, copy, -1, -1)) continue;
      d->AlignmentKept = false;
      const TSimpleLogDefinition* main = ld.GetSimple(0);
      TMultiSamplerSession* ms = main ? FindSamplerSession(*main) : nullptr;
      if (!ms) continue;
      d->TimeSynchroNeeded = false;
      // A source's own settings change starts its definitions' alignment again.
      bool kept = index == -1;
      const double mainInterval = ms->Source()->SourceIntervalMs();
      for (auto& s : ld.Simple) {
        TMultiSamplerSession* ss = FindSamplerSession(s);
        if (!ss) {
          kept = false;
          continue;
        }
        const double iv = ss->Source()->SourceIntervalMs();
        s.ReportFactor = iv > 0 ? mainInterval / iv : 1.0;
        kept = ss->AddProtocolItem(di, s) && kept;
      }
      d->AlignmentKept = kept;
    } else {
      for (auto& s : sessions_) {
        if (s) s->RemoveProtocolItems(di);
      }
    }
  }
  for (auto& s : sessions_) {
    if (s) s->UpdateHasLogCount();
  }
  UpdateTimeSynchro();
  PublishDemand();
}

void TMultiSampler::PublishDemand() {
  std::array<std::array<TStringDemand, 2>, kDemandSlots> next{};
  for (const auto& s : sessions_) {
    if (!s || !s->Source()) continue;
    const int32_t index = s->Source()->SourceIndex();
    if (index < 0 || index >= kDemandSlots) continue;
    // The same tests AddStrings makes before it takes a report.
    TStringDemand d = 0;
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
          const int32_t at = it->HasLogType(kind) ? LogTypeStringPosition(kind) : -1;
          if (at >= 0 && at < kStringsPerReport) d |= StringPositionDemand(c, at);
        }
      }
    }
    next[static_cast<size_t>(index)][s->Source()->SourceIsCopy() ? 1 : 0] |= d;
  }
  for (size_t i = 0; i < next.size(); ++i) {
    for (size_t k = 0; k < 2; ++k) demand_[i][k].store(next[i][k], std::memory_order_release);
  }
}

TStringDemand TMultiSampler::StringDemand(int32_t index, bool copy) const {
  if (index < 0 || index >= kDemandSlots) return kAllStrings;
  return demand_[static_cast<size_t>(index)][copy ? 1 : 0].load(std::memory_order_acquire);
}

void TMultiSampler::MakeRoom(TMultiSamplerSession& session, int32_t stringClass) {
  TSamplerRing* ring = session.GetStrings(stringClass);
  const int32_t over = ring->Count() + kStringsPerReport - RingStrings();
  if (over <= 0) return;
  const int32_t m = (over + kStringsPerReport - 1) / kStringsPerReport * kStringsPerReport;
  std::vector<int32_t> lost;
  for (auto& it : session.Items()) {
    if (!it || it->StringClass != stringClass) continue;
    if (const TMultiSamplerDefinition* d = GetDefinition(it->FDefIndex); d && d->Paused()) continue;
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
  MakeRoom(*s, stringClass);
  TSamplerRing* ring = s->GetStrings(stringClass);
  if (strings) {
    ring->Append(*strings);
  } else {
    ring->Append(single);
  }
  // Without a device time the line takes the computer time at which the
  // report was taken, not the time the line is written.
  if (std::string& time = ring->Last(kStringsPerReport - 1); time.empty()) {
    const TDateTime pc = s->Source() ? s->Source()->ReportPcTime() : std::numeric_limits<double>::quiet_NaN();
    if (!std::isnan(pc)) SetPcTimeMark(time, pc);
  }
  BaseCheckLogging(*s, stringClass);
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
    s->SyncTime.assign(text.size() >= 12 ? 0 : 12 - text.size(), ' ');
    s->SyncTime.append(text);
  }
}

void TMultiSampler::BaseCheckLogging(TMultiSamplerSession& session, int32_t stringClass) {
  bool release = false;
  for (size_t i = 0; i < defs_.size(); ++i) {
    const auto di = static_cast<int32_t>(i);
    TMultiSamplerDefinition* d = defs_[i].get();
    if (!d || !session.FindProtocolItem(di, stringClass)) continue;
    const auto& simple = d->Definition().Simple;
    if (!simple.empty() && simple[0].StringClass == stringClass &&
        session.Matches(simple[0].SessionIndex, simple[0].SourceCopy)) {
      d->CountMainReport();
    }
    if (d->Paused() && !d->ResumeIfDue()) {
      // Its file cannot be written: the strings are not kept for it.
      release = true;
      continue;
    }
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
    if (from >= n) from = 0;
    bool ready = true;
    for (size_t m = 0; m < n && ready; ++m) {
      const size_t k = from + m < n ? from + m : from + m - n;
      if (simple[k].StringClass != stringClass) continue;
      ready = BaseCheckLogStrings(simple[k], k == 0, di);
      if (!ready) from = k;
    }
    if (!ready) continue;
    if (d->TimeSynchroNeeded && !CheckTimeSynchro(*d)) continue;
    d->BaseGenerateLogStrings();
  }
  if (release) ReleaseStrings(session, stringClass);
}

void TMultiSampler::ReleaseStrings(TMultiSamplerSession& session, int32_t stringClass) {
  TSamplerRing* ring = session.GetStrings(stringClass);
  if (!ring) return;
  // What the definitions that write are done with; with none that reads
  // the ring, all but the newest report.
  int32_t m = session.GetCountProtocolReady(stringClass);
  if (m < 0) m = ring->Count() - kStringsPerReport;
  if (m > 0) session.DropStrings(stringClass, m);
}

bool TMultiSampler::BaseCheckLogStrings(const TSimpleLogDefinition& s, bool isMain, int32_t defIndex) {
  TMultiSamplerSession* ss = FindSamplerSession(s);
  if (!ss) return false;
  double f;
  if (isMain) {
    f = s.ReportFactor;
  } else if (ss->IsSensorSession()) {
    f = 1;
  } else {
    f = s.ReportFactor < 1 ? 0 : s.ReportFactor;
  }
  const double need = kStringsPerReport * f;
  int32_t start = 0;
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
    for (int32_t k = ld.GetSimpleCount() - 1; k >= 0; --k) {
      const TSimpleLogDefinition s = *ld.GetSimple(k);
      if (inList(s.SessionIndex, s.SourceCopy)) continue;
      // The file's header lists the removed source: it ends here.
      const std::string reason = fmt::format("Source {} removed", Letter(s.SessionIndex));
      Log(fmt::format("{}.BaseUpdateSessionList remove source {} from {}", name_, s.ToString(), d->Name));
      d->CloseForReason(reason);
      ld.RemoveSimple(k);
      changed = true;
    }
    if (ld.GetSimpleCount() == 0) {
      Log(fmt::format("{}.BaseUpdateSessionList remove definition {}", name_, i));
      BaseRemoveDefinition(i);
    }
  }
  for (int32_t i = static_cast<int32_t>(sessions_.size()) - 1; i >= 0; --i) {
    TSamplerSource* src = sessions_[static_cast<size_t>(i)]->Source();
    bool found = false;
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

void TMultiSampler::BaseSessionClosed(int32_t index, bool copy) {
  std::lock_guard lock(lock_);
  const std::string reason = fmt::format("Source {} closed", Letter(index));
  for (auto& d : defs_) {
    if (d && d->Definition().UsesSource(index, copy, -1, -1)) d->CloseForReason(reason);
  }
}

void TMultiSampler::BaseAddWarning(int32_t index, bool copy, std::string_view text) {
  std::lock_guard lock(lock_);
  for (auto& d : defs_) {
    if (!d || !d->Definition().Enabled || !d->Definition().UsesSource(index, copy, -1, -1)) continue;
    if (d->Definition().AddHeader) {
      d->CloseForReason(std::string(text));
    } else if (d->IsOpen()) {
      d->WriteCommentLine(fmt::format("# # {} #", text));
    }
  }
}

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
  PublishDemand();  // the session's facts (its index too) may have changed
}

void TMultiSampler::BaseUpdateSession(int32_t index, bool copy, int32_t kind, const std::string& textIn) {
  if (defs_.empty()) return;
  const std::string text = textIn.empty() ? SessionEventText(index, kind) : textIn;
  TMultiSamplerSession* s = FindSession(index, copy);
  if (!s) return;
  bool recompute = false;
  for (size_t i = 0; i < defs_.size(); ++i) {
    TMultiSamplerDefinition* d = defs_[i].get();
    if (!d || !s->HasProtocolFor(static_cast<int32_t>(i))) continue;
    if (kind == 4) s->ClearReportStrings();
    if (kind == 3) recompute = true;
    if (!d->IsOpen()) continue;
    if (kind == 2 && !d->Definition().AddHeader) continue;
    if (kind == 5 && !d->Definition().AddHeader) {
      d->WriteCommentLine(fmt::format("# # {} #", text));
      continue;
    }
    if (IsDefinitionAffected(*d, index, copy, kind)) d->CloseForReason(text);
  }
  if (recompute) BaseLogDefinitionsChanged(index, copy);
}

void TMultiSampler::BaseReadSettings(TAppSettings& settings) {
  std::lock_guard lock(lock_);
  const int32_t n = settings.GetIntegerInRange("Log_DefsCount", 0, 0, kMaxLogDefinitions);
  for (int32_t j = 1; j <= n; ++j) {
    const std::string prefix = fmt::format("Log_{}_", j);
    if (settings.HasKeysWithPrefix(prefix)) BaseAddDefinition(TLogDefinition::CreateFromSettings(settings, prefix));
  }
}

void TMultiSampler::BaseWriteSettings(TAppSettings& settings) {
  std::lock_guard lock(lock_);
  settings.DeleteKeysWithPrefix("Log_");
  int32_t j = 0;
  for (auto& d : defs_) {
    if (!d) continue;
    ++j;
    d->Definition().SaveSettings(settings, fmt::format("Log_{}_", j));
  }
  settings.SetInteger("Log_DefsCount", j);
}

}  // namespace qmx
