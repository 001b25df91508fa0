/*
 * Keeps settings as an ordered list of name=value lines behind one recursive lock, with an index
 * from lower-case name to first line that is built on demand. Typed reads go through ValueOrAdd,
 * which appends the default for an absent name, and typed writes end in SetString; a change of the
 * lines gives the object a new revision. Guarded reads replace bad values, report them once and
 * may remember the original text so that a later write does not destroy it. Saving takes text and
 * serial together, then writes a temporary file and renames it over the old one, either directly
 * or on TSettingsWriter's thread.
 */
#include "base/settings_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "base/debug_conf.h"
#include "base/window_thread.h"

namespace qmx {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr std::string_view kIniVersionKey = "INI_Version";

// Keeps user-typed text from becoming extra lines.
std::string Clean(std::string_view s) { return ReplaceLineBreaks(s, ' '); }

// A name never holds "=": the line would belong to another key, and every
// read of the name would append a line again.
std::string CleanName(std::string_view s) {
  std::string name = Clean(s);
  std::replace(name.begin(), name.end(), '=', ' ');
  return name;
}

// "\r\n" counts as one break, a lone "\r" or "\n" as one each. "a=1\r\n\r\nb=2" gives "a=1", an
// empty line and "b=2"; a break at the very end adds no further line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(cur));
      // A moved-from string has no defined content, so it is cleared before reuse.
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

// A value as a message shows it: long ones are cut.
std::string ShownValue(std::string_view value) {
  constexpr size_t kShown = 60;
  if (value.size() <= kShown) return std::string(value);
  return fmt::format("{}... ({} characters)", value.substr(0, kShown), value.size());
}

}  // namespace

// Folds only A to Z and compares other bytes as they are, whatever the locale. LowerName must fold
// the same way, or index lookups and prefix tests would disagree about a name.
bool SameKeyName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {
// Source of revisions: unique over all settings objects of the process.
std::atomic<uint64_t> g_lastRevision{0};
}  // namespace

// The first revision is 1, so a cache may use 0 for "nothing read yet". Since the counter is
// shared, two settings objects never carry the same revision.
void TAppSettings::Changed() { revision_.store(g_lastRevision.fetch_add(1) + 1, std::memory_order_release); }

TAppSettings::TAppSettings() {
  Changed();
  autoSave_ = GetBool("AutoSaveSettings", false);
  formatSettings_ = DefaultFormatSettings();
}

TAppSettings::~TAppSettings() = default;

namespace {
std::string LowerName(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

void TAppSettings::IndexLine(size_t i) const {
  const std::string& l = lines_[i];
  const size_t eq = l.find('=');
  // emplace leaves an existing entry alone, so with lines indexed in ascending order the first
  // line of a name wins. A line without "=" gets no entry.
  if (eq != std::string::npos) index_.emplace(LowerName(std::string_view(l).substr(0, eq)), static_cast<int32_t>(i));
}

// Needs lock_ held even though it is const, because it may rebuild the index. Appending code
// extends a valid index with IndexLine; code that removes lines must clear indexValid_, since
// positions shift.
int32_t TAppSettings::FindLine(std::string_view name) const {
  // The first line of each name, found through an index built when needed.
  if (!indexValid_) {
    index_.clear();
    for (size_t i = 0; i < lines_.size(); ++i) IndexLine(i);
    indexValid_ = true;
  }
  const auto it = index_.find(LowerName(name));
  return it == index_.end() ? -1 : it->second;
}

bool TAppSettings::Lookup(std::string_view name, std::string& value) const {
  const int32_t i = FindLine(name);
  if (i < 0) return false;
  const std::string& l = lines_[static_cast<size_t>(i)];
  // Cuts at the first "=", so a value may contain more of them: "a=b=c" gives "b=c".
  value = l.substr(l.find('=') + 1);
  return true;
}

// ---- Typed reads ---------------------------------------------------------------------

std::optional<std::string> TAppSettings::ValueOrAdd(std::string_view name, std::string_view defText) {
  // Returns the stored text, or appends the default and returns nullopt, so that callers can
  // answer with their typed default without parsing it back.
  Guard g(lock_);
  const std::string key = CleanName(name);
  std::string v;
  if (Lookup(key, v)) return v;
  lines_.push_back(key + "=" + std::string(defText));
  if (indexValid_) IndexLine(lines_.size() - 1);
  // Even a first read therefore moves the revision, and caches built on it read again.
  Changed();
  return std::nullopt;
}

std::string TAppSettings::GetString(std::string_view name, std::string_view def) {
  return ValueOrAdd(name, Clean(def)).value_or(std::string(def));
}

int32_t TAppSettings::GetInteger(std::string_view name, int32_t def) {
  const auto v = ValueOrAdd(name, fmt::format("{}", def));
  // Stored text is converted without range test or report; GetIntegerInRange is the guarded form.
  return v ? StrToInt(*v) : def;
}

int64_t TAppSettings::GetInt64(std::string_view name, int64_t def) {
  const auto v = ValueOrAdd(name, fmt::format("{}", def));
  return v ? StrToInt64(*v) : def;
}

uint32_t TAppSettings::GetUInt32(std::string_view name, uint32_t def) {
  const auto v = ValueOrAdd(name, fmt::format("{}", def));
  // Parsed as 64 bits and cut to the low 32, so 4294967295 reads as itself and -1 gives the same
  // number.
  return v ? static_cast<uint32_t>(static_cast<uint64_t>(StrToInt64(*v)) & 0xFFFFFFFFu) : def;
}

bool TAppSettings::GetBool(std::string_view name, bool def) {
  Guard g(lock_);
  const auto v = ValueOrAdd(name, BoolText(def));
  if (!v) return def;
  // The comparison is exact: "true" or "1" reads as False and is reported. Passing "False" as the
  // used text lets a later write of False keep the user's wording.
  if (*v != "True" && *v != "False") ReportBadValue(name, *v, "is neither True nor False, read as False", "False");
  return *v == "True";
}

char TAppSettings::GetChar(std::string_view name, char def) {
  const auto v = ValueOrAdd(name, Clean(std::string_view(&def, 1)));
  // An empty stored value gives the default, as there is no character to take.
  return v && !v->empty() ? (*v)[0] : def;
}

double TAppSettings::GetFloat(std::string_view name, double def) {
  Guard g(lock_);
  // NaN is stored as empty text, and empty text reads back as NaN. The lock keeps the format
  // settings the same for writing and parsing.
  const auto v = ValueOrAdd(name, std::isnan(def) ? std::string() : FloatToStr(def, formatSettings_));
  if (!v) return def;
  if (v->empty()) return std::nan("");
  return StrToFloat(NormalizeDecimalSeparator(*v, formatSettings_.DecimalSeparator),
                    formatSettings_);
}

// ---- Guarded reads -------------------------------------------------------------------

void TAppSettings::ReportBadValue(std::string_view name, std::string_view value, std::string_view what,
                                  std::optional<std::string> usedText) {
  Guard g(lock_);
  const std::string key = CleanName(name);
  const std::string lower = LowerName(key);
  // Done before the test for repeated reports, so the original text is remembered again even when
  // the message is suppressed. The kUsedAbsent marker is stored uncleaned so that it still
  // compares equal later.
  if (usedText) kept_[lower] = TKeptValue{key, Clean(value), *usedText == kUsedAbsent ? *usedText : Clean(*usedText)};
  // The same name with the same value is reported once; a different bad value is reported anew.
  if (!reported_.insert(lower + "=" + std::string(value)).second) return;
  const std::string shown = ShownValue(value);
  DebugLogError(dcAlways, fmt::format("TAppSettings: {}={} {}", key, shown, what));
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which takes the whole name.
  const std::string file = fileName_.substr(fileName_.rfind('/') + 1);
  badValues_.push_back({file.empty() ? "Settings" : file, key, fmt::format("{}={} {}", key, shown, what)});
  hasBadValueTexts_.store(true, std::memory_order_release);
}

// Brings back lines that a reader treated as absent and that have since vanished from the list,
// with their original text, and then the repeated lines found at load.
void TAppSettings::RestoreKeptAbsent() {
  Guard g(lock_);
  for (const auto& [lower, k] : kept_)
    if (k.Used == kUsedAbsent && FindLine(k.Name) < 0) {
      lines_.push_back(k.Name + "=" + k.Stored);
      if (indexValid_) IndexLine(lines_.size() - 1);
      Changed();
    }
  // A repeated line stays behind the first of its name, where it answers no
  // read; it goes with that name's last line (its owner was removed).
  for (const std::string& l : keptRepeats_) {
    const int32_t first = FindLine(std::string_view(l).substr(0, l.find('=')));
    bool present = first < 0;
    // Starts behind the first line of the name, so a first line with the same text does not count
    // as the repeat. For a missing name the loop does not run, because present is already true.
    for (size_t i = static_cast<size_t>(first) + 1; i < lines_.size() && !present; ++i) present = lines_[i] == l;
    if (present) continue;
    lines_.push_back(l);
    if (indexValid_) IndexLine(lines_.size() - 1);
    Changed();
  }
}

std::vector<std::string> TAppSettings::LinesWithPrefix(std::string_view prefix) const {
  Guard g(lock_);
  std::vector<std::string> out;
  for (const std::string& l : lines_) {
    const size_t eq = l.find('=');
    // The prefix must lie within the name; text behind the "=" can never match. A name equal to
    // the prefix counts.
    if (eq != std::string::npos && eq >= prefix.size() && SameKeyName(std::string_view(l).substr(0, prefix.size()), prefix))
      out.push_back(l);
  }
  return out;
}

void TAppSettings::AppendLines(const std::vector<std::string>& lines, std::string_view from, std::string_view to) {
  Guard g(lock_);
  for (const std::string& l : lines) {
    // Only the matching start is exchanged: from "A_1_" to "A_2_" turns "A_1_x=5" into "A_2_x=5".
    // An added line whose name already exists stays behind the first and answers no read.
    const bool renamed = !from.empty() && l.size() >= from.size() && SameKeyName(std::string_view(l).substr(0, from.size()), from);
    lines_.push_back(renamed ? std::string(to) + l.substr(from.size()) : l);
    if (indexValid_) IndexLine(lines_.size() - 1);
  }
  if (!lines.empty()) Changed();
}

void TAppSettings::ForgetKept(std::string_view family, const std::vector<std::string>& keptPrefixes) {
  // The keys of kept_ are lower case, so family and prefixes are lowered before comparing.
  const std::string lowerFamily = LowerName(family);
  std::vector<std::string> keep;
  for (const std::string& p : keptPrefixes) keep.push_back(LowerName(p));
  Guard g(lock_);
  std::erase_if(kept_, [&](const auto& entry) {
    const std::string& name = entry.first;
    // A kept prefix ending in "_" also protects the bare name: "dev_1_" keeps "dev_1_x" and
    // "dev_1".
    return name.starts_with(lowerFamily) && std::none_of(keep.begin(), keep.end(), [&](const std::string& p) {
             return name.starts_with(p) || (p.ends_with('_') && name == std::string_view(p).substr(0, p.size() - 1));
           });
  });
}

std::vector<TAppSettings::TBadValue> TAppSettings::TakeBadValues() {
  Guard g(lock_);
  std::vector<TBadValue> out;
  // Each entry is handed out once. reported_ is not cleared, so a value already delivered does not
  // come back with the next read.
  out.swap(badValues_);
  hasBadValueTexts_.store(false, std::memory_order_release);
  return out;
}

std::vector<std::string> TAppSettings::TakeBadValueTexts() {
  std::vector<std::string> out;
  for (const TBadValue& b : TakeBadValues()) out.push_back(b.Text());
  return out;
}

int32_t TAppSettings::GetIntegerInRange(std::string_view name, int32_t def, int32_t lo, int32_t hi) {
  // The cast loses nothing: the result is either def or a number within two 32-bit limits.
  return static_cast<int32_t>(GetInt64InRange(name, def, lo, hi));
}

// The two kinds of bad value are treated differently. Unreadable text gives the default and stays
// in the file, while a number outside the range is clamped and written back: "250" with limits
// 0..100 returns 100 and stores 100.
int64_t TAppSettings::GetInt64InRange(std::string_view name, int64_t def, int64_t lo, int64_t hi) {
  Guard g(lock_);
  const auto v = ValueOrAdd(name, fmt::format("{}", def));
  if (!v) return def;
  int64_t value = 0;
  if (!TryStrToInt64(*v, value)) {
    ReportBadValue(name, *v, fmt::format("is not a valid number, read as {}", def), fmt::format("{}", def));
    return def;
  }
  if (value < lo || value > hi) {
    const int64_t clamped = std::clamp(value, lo, hi);
    ReportBadValue(name, *v, fmt::format("is outside {}..{}, read as {}", lo, hi, clamped));
    SetInt64(name, clamped);
    return clamped;
  }
  return value;
}

double TAppSettings::GetFloatInRange(std::string_view name, double def, double lo, double hi) {
  Guard g(lock_);
  const auto v = ValueOrAdd(name, std::isnan(def) ? std::string() : FloatToStr(def, formatSettings_));
  if (!v) return def;
  if (v->empty()) return std::nan("");
  double value = 0;
  // Text that parses to infinity or NaN counts as unreadable too; NaN is expressed by an empty
  // value only.
  if (!TryStrToFloat(NormalizeDecimalSeparator(*v, formatSettings_.DecimalSeparator), value, formatSettings_) ||
      !std::isfinite(value)) {
    ReportBadValue(name, *v, fmt::format("is not a valid number, read as {}", def),
                   std::isnan(def) ? std::string() : FloatToStr(def, formatSettings_));
    return def;
  }
  if (value < lo || value > hi) {
    ReportBadValue(name, *v, fmt::format("is outside {}..{}, read as {}", lo, hi, def));
    // Unlike the integer form, a value outside the range becomes the default and not the nearest
    // limit.
    SetFloat(name, def);
    return def;
  }
  return value;
}

// When the stored count is unusable, it is derived from the numbered keys present, so that
// existing entries are not cut off. With prefix "Item", "Item0" and "Item2" give 3 when counting
// starts at zero, while "Item1" and "Item2" give 2 when it starts at one.
int32_t TAppSettings::GetCountInRange(std::string_view name, int32_t def, int32_t lo, int32_t hi,
                                      std::string_view familyPrefix, std::string_view familySuffix, bool fromZero) {
  Guard g(lock_);
  const auto v = ValueOrAdd(name, fmt::format("{}", def));
  if (!v) return def;
  int64_t value = 0;
  const bool readable = TryStrToInt64(*v, value);
  if (readable && value >= lo && value <= hi) return static_cast<int32_t>(value);
  // The highest number of the family that has a key.
  int64_t highest = -1;
  for (const std::string& l : lines_) {
    const std::string_view line(l);
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq <= familyPrefix.size() ||
        !SameKeyName(line.substr(0, familyPrefix.size()), familyPrefix))
      continue;
    const std::string_view rest = line.substr(familyPrefix.size(), eq - familyPrefix.size());
    size_t digits = 0;
    int64_t n = 0;
    // At most 10 digits are taken, which cannot overflow int64_t.
    while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9')
      n = n * 10 + (rest[digits++] - '0');
    // Refuses a name without a number, and one with more than 10 digits, which would otherwise be
    // read in part.
    if (digits == 0 || (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')) continue;
    // The suffix must follow the digits directly; further text behind it is allowed. A shorter
    // rest has another length and does not match.
    if (!SameKeyName(rest.substr(digits, std::min(familySuffix.size(), rest.size() - digits)), familySuffix)) continue;
    const int64_t count = fromZero ? n + 1 : n;
    // Counts above hi are skipped, not clamped, so one stray high number does not raise the
    // result.
    if (count >= 1 && count <= hi && (fromZero || n >= 1)) highest = std::max(highest, count);
  }
  // Without a matching key the default is used; a count found is raised to lo if it lies below.
  const int32_t used = highest >= 0 ? static_cast<int32_t>(std::max<int64_t>(highest, lo)) : def;
  const std::string what = readable ? fmt::format("is outside {}..{}, read as {} from the keys present", lo, hi, used)
                                    : fmt::format("is not a valid number, read as {} from the keys present", used);
  // A readable number is replaced in the file; unreadable text stays and is only remembered with
  // the value used for it.
  if (readable) {
    ReportBadValue(name, *v, what);
    SetInteger(name, used);
  } else {
    ReportBadValue(name, *v, what, fmt::format("{}", used));
  }
  return used;
}

bool TAppSettings::HasKeysWithPrefix(std::string_view prefix) const {
  Guard g(lock_);
  for (const std::string& l : lines_) {
    const size_t eq = l.find('=');
    if (eq != std::string::npos && eq >= prefix.size() &&
        SameKeyName(std::string_view(l).substr(0, prefix.size()), prefix))
      return true;
  }
  return false;
}

// ---- Writes --------------------------------------------------------------------------------

void TAppSettings::SetString(std::string_view name, std::string_view value) {
  Guard g(lock_);
  const std::string key = CleanName(name);
  std::string text = Clean(value);
  if (!kept_.empty()) {
    // A value read as something else keeps its text while that is written.
    const auto k = kept_.find(LowerName(key));
    if (k != kept_.end()) {
      // Example: "abc" was read as 5. Writing 5 puts "abc" back, so the user's text survives;
      // writing 6 replaces it and ends the memory.
      if (text == k->second.Used) {
        text = k->second.Stored;
      } else {
        kept_.erase(k);
      }
    }
  }
  std::string current;
  const int32_t i = FindLine(key);
  if (i >= 0) Lookup(key, current);
  // An unchanged value does not move the revision. An absent name counts as empty here, so writing
  // an empty text to it adds no line.
  if (current == text) return;
  if (i >= 0) {
    // The index stays valid: the position is the same, and the name differs at most in case.
    lines_[static_cast<size_t>(i)] = key + "=" + text;
  } else {
    lines_.push_back(key + "=" + text);
    if (indexValid_) IndexLine(lines_.size() - 1);
  }
  Changed();
}

void TAppSettings::SetInteger(std::string_view name, int32_t value) {
  SetString(name, fmt::format("{}", value));
}

void TAppSettings::SetInt64(std::string_view name, int64_t value) {
  SetString(name, fmt::format("{}", value));
}

void TAppSettings::SetUInt32(std::string_view name, uint32_t value) {
  SetString(name, fmt::format("{}", value));
}

void TAppSettings::SetBool(std::string_view name, bool value) {
  SetString(name, BoolText(value));
}

void TAppSettings::SetFloat(std::string_view name, double value) {
  Guard g(lock_);
  // The lock is held across formatting and storing, so the text matches the format settings in
  // force when it is stored.
  SetString(name, std::isnan(value) ? std::string() : FloatToStr(value, formatSettings_));
}

// ---- File and version -------------------------------------------------------------------

std::string ReadSettingsFile(const std::string& fileName) {
  CheckFileCall("a settings file read");
  RemoveInterruptedSaves(fileName);
  // A missing file is created empty; an existing one is left untouched.
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  std::ifstream in(fileName, std::ios::binary);
  if (!in) {
    throw EFileError(fmt::format("Cannot open file \"{}\". {}", fileName, ErrnoText(errno)));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file sets the fail state on buf, not on in, and so loads as an empty text.
  if (in.bad()) {
    throw EFileError(fmt::format("Cannot read file \"{}\"", fileName));
  }
  return buf.str();
}

// The file is read before LoadFromText takes the lock, and a failed read throws while the old
// lines are still in place.
void TAppSettings::LoadFromFile(const std::string& fileName) { LoadFromText(fileName, ReadSettingsFile(fileName)); }

void TAppSettings::LoadFromText(const std::string& fileName, const std::string& content) {
  Guard g(lock_);
  fileName_ = fileName;
  lines_ = SplitLines(content);
  kept_.clear();
  keptRepeats_.clear();
  indexValid_ = false;
  // A new or empty file counts as not loaded.
  loaded_ = !lines_.empty();
  Changed();
  // A line without a name answers no key; it is kept as it is. So is a line
  // whose name an earlier line holds (the first answers).
  const std::string file = fileName.substr(fileName.rfind('/') + 1);
  std::unordered_map<std::string, size_t> firstOf;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const std::string& l = lines_[i];
    // Blank lines raise no message but stay in the list, so they are saved again.
    if (l.find_first_not_of(" \t") == std::string::npos) continue;
    std::string text;
    if (l.find('=') != std::string::npos && l[0] != '=') {
      const auto [first, isNew] = firstOf.emplace(LowerName(std::string_view(l).substr(0, l.find('='))), i);
      if (isNew) continue;
      keptRepeats_.push_back(l);
      text = fmt::format("line {} \"{}\" repeats the name of line {}, ignored", i + 1, ShownValue(l), first->second + 1);
    } else {
      text = fmt::format("line {} \"{}\" is not name=value, ignored", i + 1, ShownValue(l));
    }
    // Position and text form the key, so loading the same file again does not repeat its messages.
    if (!reported_.insert(fmt::format("#{}={}", i, l)).second) continue;
    DebugLogError(dcAlways, "TAppSettings: " + file + " " + text);
    badValues_.push_back({file, {}, text});
    hasBadValueTexts_.store(true, std::memory_order_release);
  }
}

namespace {

TSettingsFileLayer g_systemFiles;
std::atomic<TSettingsFileLayer*> g_files{&g_systemFiles};

// The serial of the last write that replaced each file.
std::mutex g_renameMutex;
// Keyed by the path after links are resolved, so saves through a link and directly to its target
// share one entry.
std::map<std::string, uint64_t> g_renamed;
std::atomic<uint64_t> g_lastSaveSerial{0};

}  // namespace

int TSettingsFileLayer::MakeTemp(char* pathTemplate) { return ::mkostemp(pathTemplate, O_CLOEXEC); }
ssize_t TSettingsFileLayer::Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int TSettingsFileLayer::Sync(int fd) { return ::fsync(fd); }
int TSettingsFileLayer::Rename(const char* from, const char* to) { return ::rename(from, to); }

TSettingsFileLayer& SettingsFileLayer() { return *g_files.load(); }
// Null restores the system calls. Only the pointer is stored, so the layer must outlive its last
// use.
void SetSettingsFileLayer(TSettingsFileLayer* layer) { g_files.store(layer != nullptr ? layer : &g_systemFiles); }

// Serials start at 1; 0 tells WriteSettingsFile to replace the file without comparing ages.
uint64_t NextSaveSerial() { return g_lastSaveSerial.fetch_add(1) + 1; }

// Writes a complete temporary file beside the target and then renames it, so a reader finds either
// the old or the new content. It lies in the same directory because rename cannot cross file
// systems.
void WriteSettingsFile(const std::string& fileName, const std::string& data, uint64_t serial) {
  CheckFileCall("a settings file write");
  namespace fs = std::filesystem;
  TSettingsFileLayer& files = SettingsFileLayer();
  std::string path = fileName;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    // The link's target is replaced, not the link itself. When the link cannot be resolved, the
    // path stays as given.
    const fs::path real = fs::canonical(path, ec);
    if (!ec) path = real.string();
  }
  mode_t mode = 0600;
  bool existed = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    existed = true;
    // The owner made it read-only: it stays as it is (root's rename would not ask).
    if ((mode & S_IWUSR) == 0) throw EReadOnlyFile(fmt::format("The file \"{}\" is read-only", path));
  }

  std::string tmp = path + ".XXXXXX";
  // The call fills in the six X characters in place, so tmp holds the real name afterwards.
  const int fd = files.MakeTemp(tmp.data());
  if (fd < 0) {
    throw EFileError(fmt::format("Cannot create a file beside \"{}\". {}", path, ErrnoText(errno)));
  }
  // Removes the temporary file and builds the exception. Callers save errno before closing the
  // file, since close may change it.
  auto fail = [&](const char* what, int err) {
    ::unlink(tmp.c_str());
    return EFileError(fmt::format("{} \"{}\". {}", what, path, ErrnoText(err)));
  };
  if (existed) {
    (void)::fchown(fd, st.st_uid, st.st_gid);  // best effort
    // Comes after fchown, because a change of owner can clear permission bits. A new file keeps
    // the owner-only mode of the temporary file.
    if (::fchmod(fd, mode) != 0) {
      const int err = errno;
      ::close(fd);
      throw fail("Cannot set permissions of", err);
    }
  }
  size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data; done moves on by what was taken, and an interrupted
    // call is repeated.
    const ssize_t n = files.Write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw fail("Cannot write file", err);
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on incomplete content.
  if (files.Sync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    throw fail("Cannot write file", err);
  }
  if (::close(fd) != 0) throw fail("Cannot write file", errno);
  {
    // Comparison and rename share one lock, or two writers could both pass the test and the older
    // one rename last.
    std::lock_guard<std::mutex> g(g_renameMutex);
    uint64_t& last = g_renamed[path];
    // If serial 7 has replaced the file, a late serial 5 is dropped, and its caller sees a normal
    // return.
    if (serial != 0 && serial < last) {
      ::unlink(tmp.c_str());  // a newer save already replaced the file
      return;
    }
    if (files.Rename(tmp.c_str(), path.c_str()) != 0) throw fail("Cannot replace file", errno);
    // Recorded only after a successful rename, so a failed save does not shut out an older one
    // still under way.
    if (serial != 0) last = serial;
  }
  // Make the rename itself durable (best effort).
  const fs::path dir = fs::path(path).parent_path();
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

int32_t RemoveInterruptedSaves(const std::string& fileName) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path path(fileName);
  // Links are resolved as in WriteSettingsFile, because the temporary files lie beside the target.
  if (fs::is_symlink(path, ec)) {
    const fs::path real = fs::canonical(path, ec);
    if (!ec) path = real;
  }
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string prefix = path.filename().string() + ".";
  // Names are collected first and removed afterwards, so the directory does not change while it is
  // being walked.
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Matches what WriteSettingsFile creates: the file name, a dot and six characters. For
    // qmx.ini, a leftover such as qmx.ini.aB3xY9 qualifies.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    const std::string_view tail = std::string_view(name).substr(prefix.size());
    auto all = [tail](auto is) { return std::all_of(tail.begin(), tail.end(), is); };
    if (!all([](unsigned char c) { return std::isalnum(c) != 0; })) continue;
    // A name such as qmx.ini.backup or qmx.ini.202401 is the user's own;
    // mkstemp makes one like it rarely, and such a leftover only stays.
    if (all([](unsigned char c) { return std::islower(c) != 0; }) ||
        all([](unsigned char c) { return std::isupper(c) != 0; }) ||
        all([](unsigned char c) { return std::isdigit(c) != 0; }))
      continue;
    std::error_code e2;
    if (it->is_regular_file(e2) && !it->is_symlink(e2)) stale.push_back(it->path());
  }
  int32_t removed = 0;
  for (const fs::path& p : stale) {
    // A file that cannot be removed is passed over and not counted.
    if (::unlink(p.c_str()) == 0) {
      ++removed;
      DebugLog(dcAlways, fmt::format("TAppSettings: removed {} of an interrupted save", p.string()));
    }
  }
  return removed;
}

// ---- Writer thread --------------------------------------------------------------------------------

TSettingsWriter::~TSettingsWriter() { Stop(); }

void TSettingsWriter::Post(std::string fileName, std::string data, uint64_t serial) {
  std::lock_guard<std::mutex> g(mutex_);
  // At most one job per file waits: newer data replaces the older in its place in the queue, so
  // quick saves in a row cause fewer writes.
  auto same = std::find_if(jobs_.begin(), jobs_.end(), [&](const TJob& j) { return j.FileName == fileName; });
  if (same != jobs_.end()) {
    same->Data = std::move(data);
    same->Serial = serial;
  } else {
    jobs_.push_back(TJob{std::move(fileName), std::move(data), serial});
  }
  // The thread starts with the first job, and again with a job after Stop, which leaves it no
  // longer joinable. stop_ must be cleared first or the new thread would end once its queue is
  // empty.
  if (!thread_.joinable()) {
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }
  wake_.notify_one();
}

std::vector<TSettingsWriter::TResult> TSettingsWriter::TakeResults() {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<TResult> out;
  out.swap(results_);
  return out;
}

bool TSettingsWriter::Idle() const {
  std::lock_guard<std::mutex> g(mutex_);
  // busy_ covers the job that has left the queue but is still being written.
  return jobs_.empty() && !busy_;
}

bool TSettingsWriter::WaitIdle(int64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A negative timeout counts as 0 and just reports the present state; the result is false when
  // work is still open at the end.
  return idle_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0)),
                        [this] { return jobs_.empty() && !busy_; });
}

void TSettingsWriter::Stop() {
  CheckNoShortLockHeld("a wait for the settings writer");
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
    wake_.notify_one();
  }
  // Joined without mutex_, which Run needs to finish. Jobs still waiting are written before the
  // thread ends.
  if (thread_.joinable()) thread_.join();
}

void TSettingsWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !jobs_.empty() || stop_; });
    if (jobs_.empty()) return;  // stopped with nothing left
    TJob job = std::move(jobs_.front());
    jobs_.pop_front();
    TResult r;
    r.Serial = job.Serial;
    r.FileName = std::move(job.FileName);
    // Set before the lock is released, so Idle never sees an empty queue while a write is still to
    // come.
    busy_ = true;
    // The slow write runs unlocked, so Post and TakeResults do not wait for the disk.
    lock.unlock();
    const auto start = std::chrono::steady_clock::now();
    try {
      WriteSettingsFile(r.FileName, job.Data, r.Serial);
    } catch (const EReadOnlyFile& e) {
      r.Error = e.what();
      r.ReadOnly = true;
    } catch (const std::exception& e) {
      r.Error = e.what();
    }
    r.Milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    lock.lock();
    busy_ = false;
    // The result is stored before waiters are woken, so a caller returning from WaitIdle finds it
    // with TakeResults.
    results_.push_back(std::move(r));
    if (jobs_.empty()) idle_.notify_all();
  }
}

std::string TAppSettings::SaveText() {
  Guard g(lock_);
  // The version goes into the lines first, so taking the text can itself move the revision.
  SetInteger(kIniVersionKey, iniVersion_);
  std::string data;
  size_t size = 0;
  for (const std::string& l : lines_) size += l.size() + 1;
  data.reserve(size);
  for (const std::string& l : lines_) {
    data += l;
    data += '\n';
  }
  return data;
}

void TAppSettings::Save() {
  std::string data, fileName;
  uint64_t serial = 0;
  {
    Guard g(lock_);
    // Text, file name and serial are taken under one lock, so a higher serial never belongs to
    // older text.
    data = SaveText();
    fileName = fileName_;
    serial = NextSaveSerial();
  }
  if (fileName.empty()) return;
  // Written without the lock: other threads read the settings meanwhile (a
  // later save's serial keeps an older one from replacing it).
  WriteSettingsFile(fileName, data, serial);
}

void TAppSettings::SaveAs(const std::string& fileName) {
  Guard g(lock_);
  fileName_ = fileName;
  Save();
}

int32_t TAppSettings::ReadIniVersion() {
  Guard g(lock_);
  // A missing version reads as 0, and a negative one is clamped to 0.
  iniVersion_ = GetIntegerInRange(kIniVersionKey, 0, 0, INT32_MAX);
  return iniVersion_;
}

void TAppSettings::RequireIniVersion(int32_t version) {
  Guard g(lock_);
  // Only ever raises the version; the stored line follows when SaveText runs.
  if (iniVersion_ < version) iniVersion_ = version;
}

void TAppSettings::DeleteKeysWithPrefix(std::string_view prefix) {
  if (prefix.empty()) return;  // would drop every line
  Guard g(lock_);
  if (std::erase_if(lines_, [prefix](const std::string& l) { return std::string_view(l).starts_with(prefix); }) > 0) {
    // The positions behind a removed line have shifted, so the index must be rebuilt.
    indexValid_ = false;
    Changed();
  }
}

// ---- List operations ----------------------------------------------------------------------

int32_t TAppSettings::Count() const {
  Guard g(lock_);
  return static_cast<int32_t>(lines_.size());
}

std::string TAppSettings::Line(int32_t index) const {
  Guard g(lock_);
  // An index outside the list gives an empty text, the same as a blank line.
  if (index < 0 || static_cast<size_t>(index) >= lines_.size()) return {};
  return lines_[static_cast<size_t>(index)];
}

std::vector<std::string> TAppSettings::Lines() const {
  Guard g(lock_);
  return lines_;
}

void TAppSettings::Clear() {
  Guard g(lock_);
  lines_.clear();
  kept_.clear();
  indexValid_ = false;
  Changed();
}

void TAppSettings::Add(std::string_view line) {
  Guard g(lock_);
  // The line need not contain "="; it is then kept and saved but answers no name.
  lines_.push_back(Clean(line));
  if (indexValid_) IndexLine(lines_.size() - 1);
  Changed();
}

int32_t TAppSettings::IndexOfName(std::string_view name) const {
  Guard g(lock_);
  // The name is cleaned as on writing, so both forms find the same line; -1 means there is none.
  return FindLine(CleanName(name));
}

void TAppSettings::Delete(int32_t index) {
  Guard g(lock_);
  if (index < 0 || static_cast<size_t>(index) >= lines_.size()) return;
  lines_.erase(lines_.begin() + index);
  indexValid_ = false;
  Changed();
}

// ---- Fields -------------------------------------------------------------------------------

bool TAppSettings::AutoSave() const {
  Guard g(lock_);
  return autoSave_;
}

std::string TAppSettings::FileName() const {
  Guard g(lock_);
  return fileName_;
}

bool TAppSettings::Loaded() const {
  Guard g(lock_);
  return loaded_;
}

int32_t TAppSettings::IniVersion() const {
  Guard g(lock_);
  return iniVersion_;
}

TFormatSettings TAppSettings::FormatSettings() const {
  Guard g(lock_);
  return formatSettings_;
}

void TAppSettings::SetFormatSettings(const TFormatSettings& fs) {
  Guard g(lock_);
  formatSettings_ = fs;
  // The lines are unchanged, but a stored number may now read differently, so caches tied to the
  // revision must be renewed.
  Changed();
}

}  // namespace qmx
