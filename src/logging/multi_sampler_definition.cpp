// TMultiSamplerDefinition: naming, opening, writing, cutting and closing the log files.
#include "logging/multi_sampler_definition.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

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

bool TMultiSamplerDefinition::OpenNewFile(char sep, bool announce) {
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
  } else if (announce) {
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
      // holds no data line yet takes the new format (no file with a header
      // only), its header made again with the numbers in that format.
      if (fileSize_ > headerSize_) {
        CloseForReason("Floating point format changed");
        if (!OpenNewFile(sep)) return;
      } else if (headerSize_ > 0) {
        fileSize_ = 0;  // Close removes it
        Close(true);
        NeedHeader = def_.AddHeader;
        if (!OpenNewFile(sep, false)) return;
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

}  // namespace qmx
