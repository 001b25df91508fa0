// TMultiSamplerDefinition: when files start and end, and what is handed to the writer.
#include "logging/multi_sampler_definition.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/datetime_pattern.h"
#include "base/utils.h"
#include "logging/multi_sampler.h"

namespace qmx {

namespace {
// Smallest size limit a file is cut at; a smaller configured limit would cut
// every file right after its header.
constexpr int64_t kMinFileSizeLimit = 65'536;
// Half a millisecond in days: line times closer than this are equal.
constexpr double kHalfMsDays = 0.5 / 86'400'000.0;
}  // namespace

// The name carries index -1 until SetDefIndex is called. The writer channel taken here is the
// definition's for its whole life: every file, one after another, goes through it, until the
// destructor gives it up.
TMultiSamplerDefinition::TMultiSamplerDefinition(TMultiSampler& owner, TLogDefinition def, std::string_view className)
    : owner_(owner), def_(std::move(def)) {
  Name = std::string(className) + "[-1]";
  NeedHeader = def_.AddHeader;
  channel_ = Writer().NewChannel();
  SetFileName(def_.FileName);
}

TMultiSamplerDefinition::~TMultiSamplerDefinition() { Writer().Forget(channel_); }

TLogWriter& TMultiSamplerDefinition::Writer() const { return owner_.Writer(); }

// Cuts the name at the bracket before adding the index, so repeated calls replace the number
// instead of piling up: "X[-1]" becomes "X[3]", then "X[5]".
void TMultiSamplerDefinition::SetDefIndex(int32_t index) {
  defIndex_ = index;
  const auto p = Name.find('[');
  Name = Name.substr(0, p) + fmt::format("[{}]", index);
}

// Splits at the last slash and the last dot: "logs/a.b.csv" gives folder "logs/", base name "a.b"
// and extension ".csv". A name without a dot, or whose only dot comes first, stays whole as the
// base name and gets ".txt".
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

std::shared_ptr<TLogFilePlan> TMultiSamplerDefinition::NewFilePlan() const {
  // The file is dated by the line it is opened for. Outside the building of a line lineTime_ is
  // NaN and the main source's time stands in. That can be NaN too, hence the second check, which
  // falls back to the owner's clock.
  TDateTime t = std::isnan(lineTime_) ? GetDateTime() : lineTime_;
  if (std::isnan(t)) t = owner_.Now();
  auto plan = std::make_shared<TLogFilePlan>();
  plan->Folder = folder_;
  plan->BaseName = baseName_;
  plan->Extension = extension_;
  plan->PrependDate = def_.PrependDate;
  plan->Date = FormatDateTimePattern("YYMMDD", t);
  return plan;
}

std::string TMultiSamplerDefinition::BuildLogFileName(int32_t n) const { return NewFilePlan()->FileName(n); }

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

void TMultiSamplerDefinition::ResetOrKeepItems(bool keepItems) {
  if (!keepItems) {
    ResetItems();
    return;
  }
  for (const auto& s : def_.Simple) {
    TMultiSamplerSession* ss = owner_.FindSamplerSession(s);
    TMultiProtocolItem* it = ss ? ss->FindProtocolItem(defIndex_, s.StringClass) : nullptr;
    // Only a source that already gave a line has a place to keep; an item still waiting for its
    // first line is left as it is.
    if (it && it->FirstLineDone) it->PlaceKept = true;
  }
}

// While aligning, the end moves only forwards: with 10:05 pending, a call for 10:03 leaves 10:05,
// while one for 10:08 replaces it. The count flag is taken from the latest call in either case.
void TMultiSamplerDefinition::StartAlign(TDateTime until, bool count) {
  if (!aligning_ || std::isnan(AlignUntil) || until > AlignUntil) AlignUntil = until;
  aligning_ = true;
  AlignCount = count;
}

// Unlike CloseForReason, this reports nothing and leaves reason_ and NeedHeader untouched.
void TMultiSamplerDefinition::Close(bool keepItems) {
  if (!open_) return;
  Writer().Close(channel_, lcSilent, {});
  owner_.Handed();
  open_ = false;
  ResetOrKeepItems(keepItems);
}

void TMultiSamplerDefinition::EndWrites() {
  // The exchange hands the count over and zeroes it in one step, so the same lines cannot be
  // reported twice.
  Writer().End(channel_, std::exchange(linesLost_, 0));
  open_ = false;
}

void TMultiSamplerDefinition::CloseForReason(const std::string& reason, bool keepItems) {
  if (open_) {
    Writer().Close(channel_, lcReported, reason);
    owner_.Handed();
    open_ = false;
    ResetOrKeepItems(keepItems);
  }
  // Set even when no file was open, so that the next file still gets the latest reason and, if
  // configured, a header.
  reason_ = reason;
  NeedHeader = def_.AddHeader;
}

void TMultiSamplerDefinition::ForgetLastLineTime() {
  lastLineTime_ = std::nan("");
  lastLineText_.clear();
}

void TMultiSamplerDefinition::ChangeDef(TLogDefinition def) {
  // Must run while def_ is still the old definition: the reset of the items walks the old list of
  // sources.
  CloseForReason("Definition changed");
  Writer().Close(channel_, lcSilent, {}, true, false, std::exchange(linesLost_, 0));
  ForgetLastLineTime();
  LastRun = 0;
  LastMoment = std::nan("");
  EndAlign();
  MainChanged = false;
  // Compared before def is moved into def_, and after CloseForReason, which set its own reason.
  reason_ = def.FileName != def_.FileName ? "First create" : "Definition changed";
  def_ = std::move(def);
  NeedHeader = def_.AddHeader;
  SetFileName(def_.FileName);
  TimeSynchroNeeded = false;
}

void TMultiSamplerDefinition::SetAddHeader(bool on) {
  if (def_.AddHeader == on) return;
  CloseForReason("Header changed");
  def_.AddHeader = on;
  // CloseForReason has just set NeedHeader from the old option, so it is set again here.
  NeedHeader = on;
}

// An open file is closed as reported, or as an error when errorText is given; without one the
// close is silent. The alignment and the last line's run and moment are dropped, so that lines
// written after a switch do not continue from those before it.
void TMultiSamplerDefinition::SetEnabled(bool on, const std::string& errorText) {
  if (def_.Enabled == on) return;
  // Switched off or on, the definition forgets its failures.
  Writer().Close(channel_, open_ ? (errorText.empty() ? lcReported : lcReportedError) : lcSilent, errorText, true, false,
                 std::exchange(linesLost_, 0));
  owner_.Handed();
  if (open_) {
    open_ = false;
    ResetItems();
  }
  EndAlign();
  MainChanged = false;
  LastRun = 0;
  LastMoment = std::nan("");
  def_.Enabled = on;
  reason_ = "First create";
  NeedHeader = def_.AddHeader;
  linesLost_ = 0;
}

bool TMultiSamplerDefinition::CheckNewFile() {
  // The day of the line being written, not of the newest report.
  const TDateTime now = lineTime_;
  // Only a later day cuts here. A line of an earlier day is handled in WriteDataLine, together
  // with the note about the step back.
  if (!std::isnan(now) && !std::isnan(openTime_) && std::floor(now) > std::floor(openTime_)) {
    owner_.Log(fmt::format("{}.CheckNewFile new day", Name));
    CloseForReason("New Day", true);
    return true;
  }
  if (def_.FileSize != 0) {
    int64_t limit = std::max(def_.FileSize, kMinFileSizeLimit);
    // A header as large as the limit would cut the file before any data. With a header of 70,000
    // bytes and a limit of 65,536 the limit becomes 135,536.
    if (limit <= headerSize_) limit = headerSize_ + kMinFileSizeLimit;
    if (fileSize_ >= limit) {
      CloseForReason("File size reached", true);
      return true;
    }
  }
  return false;
}

void TMultiSamplerDefinition::OpenNewFile(char sep, bool announce) {
  if (std::isnan(lineTime_)) lineTime_ = GetDateTime();
  std::shared_ptr<TLogFilePlan> plan = NewFilePlan();
  if (NeedHeader) plan->Header = owner_.GenerateLogHeader(def_, reason_, sep);
  plan->Reason = reason_;
  plan->LinesLost = linesLost_;
  plan->Announce = announce;
  linesLost_ = 0;
  int64_t size = 0;
  // Sizes are counted from what is handed over, not read from the file; the two extra bytes per
  // line match those WriteLine adds.
  for (const auto& h : plan->Header) size += static_cast<int64_t>(h.size()) + 2;
  Writer().Open(channel_, std::move(plan));
  owner_.Handed();
  open_ = true;
  fileSize_ = size;
  headerSize_ = size;
  openTime_ = lineTime_;
  dataInFile_ = false;
  NeedHeader = false;
}

bool TMultiSamplerDefinition::WriteLine(std::string_view first, std::string_view rest, bool data) {
  if (!open_) return false;
  std::string line;
  line.reserve(first.size() + rest.size());
  line.append(first);
  line.append(rest);
  // Taken before the move, which leaves line without a dependable size.
  const size_t size = line.size();
  if (!Writer().Line(channel_, std::move(line), first.size(), data)) {
    // Only data lines are counted here. A caller whose comment line finds no room must count the
    // data line it then gives up itself.
    if (data) ++linesLost_;
    owner_.WriterFull(*this);
    return false;
  }
  owner_.Handed();
  fileSize_ += static_cast<int64_t>(size) + 2;
  return true;
}

void TMultiSamplerDefinition::WriteCommentLine(const std::string& text) {
  if (!open_) return;
  if (TimeString.empty()) TimeString = owner_.GetTimeString();
  WriteLine(TimeString, text);
}

void TMultiSamplerDefinition::WriteDataLine(const std::string& text) {
  if (!open_) return;
  char sep = 0;
  // A comma anywhere in the text wins over a point. A line with neither leaves the known separator
  // unchanged.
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
      // holds no data line yet takes the new format (no file with a header
      // only), its header made again with the numbers in that format.
      if (dataInFile_) {
        // Sources restart here, as keepItems is not passed, unlike the cuts by day and size.
        CloseForReason("Floating point format changed");
        OpenNewFile(sep);
      } else if (headerSize_ > 0) {
        Writer().Close(channel_, lcSilent, {}, false, true);
        open_ = false;
        NeedHeader = def_.AddHeader;
        OpenNewFile(sep, false);
      }
    }
  }
  if (TimeString.empty()) TimeString = owner_.GetTimeString();
  const TDateTime t = lineTime_;
  std::string clockNote;
  if (!std::isnan(t) && !std::isnan(lastLineTime_) && t < lastLineTime_ - kHalfMsDays) {
    // The time column goes back: one comment line says so, right before the
    // line that goes back. Lines of an earlier day go into a file of that day.
    const std::string note =
        fmt::format("{} set back from {} to {}", owner_.TimeColumnName(), lastLineText_, TimeString);
    owner_.Log(fmt::format("{}.WriteDataLine {}", Name, note));
    // Opening the new file also moves linesLost_ into its plan, so the note on unwritten lines
    // below is then skipped.
    if (!std::isnan(openTime_) && std::floor(t) < std::floor(openTime_) && dataInFile_) {
      CloseForReason(note, true);
      OpenNewFile(DecimalSeparator);
    }
    clockNote = note;
  }
  if (linesLost_ > 0) {
    // Lines not written, said where writing goes on; like every comment line
    // it carries the time text of the data line before it.
    const std::string& before = dataInFile_ && !lastLineText_.empty() ? lastLineText_ : TimeString;
    if (!WriteLine(before, fmt::format("# # {} line{} not written #", linesLost_, linesLost_ == 1 ? "" : "s"))) {
      // The note found no room, so the data line is given up as well: 3 unwritten lines become 4,
      // and the next line tries the note again.
      ++linesLost_;
      return;
    }
    linesLost_ = 0;
    owner_.WriterResumed();
  }
  if (!clockNote.empty() && !WriteLine(TimeString, fmt::format("# # {} #", clockNote))) {
    ++linesLost_;
    return;
  }
  // No count is needed on failure, since WriteLine counted this data line. The last line's time
  // and text change only after success, so a later step back is measured against a line that was
  // handed over.
  if (!WriteLine(TimeString, text, true)) return;
  dataInFile_ = true;
  lastLineTime_ = t;
  lastLineText_ = TimeString;
}

void TMultiSamplerDefinition::BaseGenerateLogStrings() {
  if (TimeSynchroNeeded && !open_) {
    for (const auto& s : def_.Simple) {
      TMultiSamplerSession* ss = owner_.FindSamplerSession(s);
      if (!ss) continue;
      TMultiProtocolItem* it = ss->FindProtocolItem(defIndex_, s.StringClass);
      if (it && it->TimeSynchro) {
        // Start and last value both take the session's present stamp, so counting begins afresh
        // from here for the new file.
        it->TimeStampCount = 1;
        it->TimeStampStartValue = ss->TimeStamp;
        it->TimeStampLastValue = ss->TimeStamp;
      }
    }
  }
  // The line's data first: its day, its file and a step back are decided by
  // the time of the report it shows.
  data_.clear();
  LineTime = std::nan("");
  owner_.GetSampleData(*this, data_);
  lineTime_ = std::isnan(LineTime) ? GetDateTime() : LineTime;
  // CheckNewFile is asked only when a file is open; true means it has just closed that file, so
  // either way a new one is due.
  if (!open_ || CheckNewFile()) OpenNewFile();
  if (open_) {
    for (const auto& c : keptComments_) WriteCommentLine(c);
    keptComments_.clear();
  }
  WriteDataLine(data_);
  // Back to NaN, so that a file name asked for between lines uses the source's time and not that
  // of a finished line.
  lineTime_ = std::nan("");
}

void TMultiSamplerDefinition::WriteOrKeepComment(const std::string& text) {
  // Bounded while no file can be made: the newest are kept.
  constexpr size_t kMaxKeptComments = 10'000;
  if (open_) {
    WriteCommentLine(text);
  } else {
    // With 10,000 comments waiting, the oldest goes before the new one is added.
    if (keptComments_.size() >= kMaxKeptComments) keptComments_.erase(keptComments_.begin());
    keptComments_.push_back(text);
  }
}

}  // namespace qmx
