#include "base/settings_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/debug_conf.h"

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

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(cur));
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

}  // namespace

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

void TAppSettings::Changed() { revision_.store(g_lastRevision.fetch_add(1) + 1, std::memory_order_release); }

TAppSettings::TAppSettings() {
  Changed();
  autoSave_ = GetBool("AutoSaveSettings", false);
  formatSettings_ = DefaultFormatSettings();
}

TAppSettings::~TAppSettings() = default;

int32_t TAppSettings::FindLine(std::string_view name) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    const std::string& l = lines_[i];
    const size_t eq = l.find('=');
    if (eq != std::string::npos && SameKeyName(std::string_view(l).substr(0, eq), name)) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

bool TAppSettings::Lookup(std::string_view name, std::string& value) const {
  const int32_t i = FindLine(name);
  if (i < 0) return false;
  const std::string& l = lines_[static_cast<size_t>(i)];
  value = l.substr(l.find('=') + 1);
  return true;
}

// ---- Typed reads ---------------------------------------------------------------------

std::optional<std::string> TAppSettings::ValueOrAdd(std::string_view name, std::string_view defText) {
  Guard g(lock_);
  const std::string key = CleanName(name);
  std::string v;
  if (Lookup(key, v)) return v;
  lines_.push_back(key + "=" + std::string(defText));
  Changed();
  return std::nullopt;
}

std::string TAppSettings::GetString(std::string_view name, std::string_view def) {
  return ValueOrAdd(name, Clean(def)).value_or(std::string(def));
}

int32_t TAppSettings::GetInteger(std::string_view name, int32_t def) {
  const auto v = ValueOrAdd(name, fmt::format("{}", def));
  return v ? StrToInt(*v) : def;
}

int64_t TAppSettings::GetInt64(std::string_view name, int64_t def) {
  const auto v = ValueOrAdd(name, fmt::format("{}", def));
  return v ? StrToInt64(*v) : def;
}

uint32_t TAppSettings::GetUInt32(std::string_view name, uint32_t def) {
  const auto v = ValueOrAdd(name, fmt::format("{}", def));
  return v ? static_cast<uint32_t>(static_cast<uint64_t>(StrToInt64(*v)) & 0xFFFFFFFFu) : def;
}

bool TAppSettings::GetBool(std::string_view name, bool def) {
  const auto v = ValueOrAdd(name, BoolText(def));
  return v ? *v == "True" : def;
}

char TAppSettings::GetChar(std::string_view name, char def) {
  const auto v = ValueOrAdd(name, Clean(std::string_view(&def, 1)));
  return v && !v->empty() ? (*v)[0] : def;
}

double TAppSettings::GetFloat(std::string_view name, double def) {
  Guard g(lock_);
  const auto v = ValueOrAdd(name, std::isnan(def) ? std::string() : FloatToStr(def, formatSettings_));
  if (!v) return def;
  if (v->empty()) return std::nan("");
  return StrToFloat(NormalizeDecimalSeparator(*v, formatSettings_.DecimalSeparator),
                    formatSettings_);
}

// ---- Guarded reads -------------------------------------------------------------------

void TAppSettings::ReportBadValue(std::string_view name, std::string_view value, std::string_view what) {
  std::string key = CleanName(name);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!reported_.insert(key + "=" + std::string(value)).second) return;
  DebugLogError(dcAlways, fmt::format("TAppSettings: {}={} {}", CleanName(name), value, what));
}

int32_t TAppSettings::GetIntegerInRange(std::string_view name, int32_t def, int32_t lo, int32_t hi) {
  return static_cast<int32_t>(GetInt64InRange(name, def, lo, hi));
}

int64_t TAppSettings::GetInt64InRange(std::string_view name, int64_t def, int64_t lo, int64_t hi) {
  Guard g(lock_);
  const auto v = ValueOrAdd(name, fmt::format("{}", def));
  if (!v) return def;
  int64_t value = 0;
  if (!TryStrToInt64(*v, value)) {
    ReportBadValue(name, *v, fmt::format("is not a valid number, read as {}", def));
    SetInt64(name, def);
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
  if (!TryStrToFloat(NormalizeDecimalSeparator(*v, formatSettings_.DecimalSeparator), value, formatSettings_) ||
      !std::isfinite(value)) {
    ReportBadValue(name, *v, fmt::format("is not a valid number, read as {}", def));
    SetFloat(name, def);
    return def;
  }
  if (value < lo || value > hi) {
    ReportBadValue(name, *v, fmt::format("is outside {}..{}, read as {}", lo, hi, def));
    SetFloat(name, def);
    return def;
  }
  return value;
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
  const std::string text = Clean(value);
  std::string current;
  const int32_t i = FindLine(key);
  if (i >= 0) Lookup(key, current);
  if (current == text) return;
  if (i >= 0) {
    lines_[static_cast<size_t>(i)] = key + "=" + text;
  } else {
    lines_.push_back(key + "=" + text);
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
  SetString(name, std::isnan(value) ? std::string() : FloatToStr(value, formatSettings_));
}

// ---- File and version -------------------------------------------------------------------

void TAppSettings::LoadFromFile(const std::string& fileName) {
  Guard g(lock_);
  fileName_ = fileName;
  // A missing file is created empty; an existing one is left untouched.
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  std::ifstream in(fileName, std::ios::binary);
  if (!in) {
    throw EFileError(fmt::format("Cannot open file \"{}\". {}", fileName, ErrnoText(errno)));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    throw EFileError(fmt::format("Cannot read file \"{}\"", fileName));
  }
  lines_ = SplitLines(buf.str());
  loaded_ = !lines_.empty();
  Changed();
}

void TAppSettings::WriteFile(const std::string& fileName) const {
  namespace fs = std::filesystem;
  std::string path = fileName;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    const fs::path real = fs::canonical(path, ec);
    if (!ec) path = real.string();
  }
  mode_t mode = 0600;
  bool existed = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    existed = true;
  }

  std::string data;
  for (const std::string& l : lines_) {
    data += l;
    data += '\n';
  }

  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    throw EFileError(fmt::format("Cannot create file \"{}\". {}", tmp, ErrnoText(errno)));
  }
  auto fail = [&](const char* what, int err) {
    ::unlink(tmp.c_str());
    return EFileError(fmt::format("{} \"{}\". {}", what, path, ErrnoText(err)));
  };
  if (existed) {
    (void)::fchown(fd, st.st_uid, st.st_gid);  // best effort
    if (::fchmod(fd, mode) != 0) {
      const int err = errno;
      ::close(fd);
      throw fail("Cannot set permissions of", err);
    }
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw fail("Cannot write file", err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    throw fail("Cannot write file", err);
  }
  if (::close(fd) != 0) throw fail("Cannot write file", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw fail("Cannot replace file", errno);
  // Make the rename itself durable (best effort).
  const fs::path dir = fs::path(path).parent_path();
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

void TAppSettings::Save() {
  Guard g(lock_);
  SetInteger(kIniVersionKey, iniVersion_);
  if (fileName_.empty()) return;
  WriteFile(fileName_);
}

void TAppSettings::SaveAs(const std::string& fileName) {
  Guard g(lock_);
  fileName_ = fileName;
  Save();
}

int32_t TAppSettings::ReadIniVersion() {
  Guard g(lock_);
  iniVersion_ = GetIntegerInRange(kIniVersionKey, 0, 0, INT32_MAX);
  return iniVersion_;
}

void TAppSettings::RequireIniVersion(int32_t version) {
  Guard g(lock_);
  if (iniVersion_ < version) iniVersion_ = version;
}

void TAppSettings::DeleteKeysWithPrefix(std::string_view prefix) {
  if (prefix.empty()) return;  // would drop every line
  Guard g(lock_);
  for (size_t i = lines_.size(); i-- > 0;) {
    if (std::string_view(lines_[i]).starts_with(prefix)) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
      Changed();
    }
  }
}

// ---- List operations ----------------------------------------------------------------------

int32_t TAppSettings::Count() const {
  Guard g(lock_);
  return static_cast<int32_t>(lines_.size());
}

std::string TAppSettings::Line(int32_t index) const {
  Guard g(lock_);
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
  Changed();
}

void TAppSettings::Add(std::string_view line) {
  Guard g(lock_);
  lines_.push_back(Clean(line));
  Changed();
}

int32_t TAppSettings::IndexOfName(std::string_view name) const {
  Guard g(lock_);
  return FindLine(CleanName(name));
}

void TAppSettings::Delete(int32_t index) {
  Guard g(lock_);
  if (index < 0 || static_cast<size_t>(index) >= lines_.size()) return;
  lines_.erase(lines_.begin() + index);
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
  Changed();
}

}  // namespace qmx
