#include <filesystem>
#include <utility>
#include <system_error>

#include "base/logger_internal.h"

namespace qmx::logger_detail {

namespace {

// Whether name is base + "_YYYYMMDD_hhnnss" (+ "_n") + ext: a file of a
// create-new logger.
bool MatchesCreateNew(std::string_view name, std::string_view base, std::string_view ext) {
  if (name.size() < base.size() + 16 + ext.size() || !name.starts_with(base) || !name.ends_with(ext)) return false;
  std::string_view rest = name.substr(base.size(), name.size() - base.size() - ext.size());
  const auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (rest[0] != '_' || !digits(rest.substr(1, 8)) || rest[9] != '_' || !digits(rest.substr(10, 6))) return false;
  rest.remove_prefix(16);
  return rest.empty() || (rest[0] == '_' && digits(rest.substr(1)));
}

}  // namespace

TPattern PatternOf(const std::string& fileName) {
  const size_t slash = fileName.rfind('/');
  TPattern p;
  p.Path = slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
  const std::string leaf = fileName.substr(p.Path.size());
  const size_t dot = leaf.rfind('.');
  p.Base = dot == std::string::npos ? leaf : leaf.substr(0, dot);
  p.Ext = dot == std::string::npos ? std::string() : leaf.substr(dot);
  return p;
}

namespace {

// When the loggers started: files of a pattern last written before it are
// files of an earlier run.
const std::filesystem::file_time_type kFacilityStart = std::filesystem::file_time_type::clock::now();

struct TFound {
  std::filesystem::file_time_type Time;
  std::string Name;
  uint64_t Size;
};

// Files of the pattern in the folder that an earlier run left, oldest first
// (looked at without a lock; a file of this run is never taken for one).
std::vector<TFound> FilesOfPattern(const TPattern& p) {
  namespace fs = std::filesystem;
  std::vector<TFound> found;
  std::error_code ec;
  for (fs::directory_iterator it(p.Path.empty() ? "." : p.Path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string leaf = it->path().filename().string();
    std::error_code e2;
    if (!MatchesCreateNew(leaf, p.Base, p.Ext) || !it->is_regular_file(e2)) continue;
    const uint64_t size = it->file_size(e2);
    if (e2) continue;
    const fs::file_time_type time = it->last_write_time(e2);
    if (e2 || time >= kFacilityStart) continue;
    found.push_back({time, p.Path + leaf, size});
  }
  std::sort(found.begin(), found.end(),
            [](const TFound& a, const TFound& b) { return a.Time != b.Time ? a.Time < b.Time : a.Name < b.Name; });
  return found;
}

// Deletes the oldest closed files of the folder until its total is below
// the bound. Only the writer writes and deletes, so no file outruns it.
void DeleteOldestBeyond(TFolder& folder, uint64_t bound) {
  while (folder.Total >= bound && !folder.Closed.empty()) {
    const TFolder::TClosed& c = folder.Closed.front();
    Io().Remove(c.Name);
    folder.Total -= std::min(c.Size, folder.Total);
    folder.Known.erase(c.Name);
    folder.Closed.pop_front();
  }
}

}  // namespace

TFolder& FolderOf(const std::string& path) {
  std::unique_ptr<TFolder>& slot = TheFacility().Folders[path];
  if (!slot) {
    slot = std::make_unique<TFolder>();
    slot->Path = path;
  }
  return *slot;
}

namespace {

// Smallest size at which a create-new file rolls over for its folder's bound.
constexpr uint64_t kMinRollBytes = 4096;

}  // namespace

// The size at which a create-new file begins a new one: its own limit, or
// less, so that the open files of its folder fill at most half the bound
// and the rest holds the newest closed ones.
uint64_t RollSize(const TLogger& l) {
  uint64_t size = l.W.SizeLimit;
  const uint64_t bound = TheFacility().TotalLimit.load(std::memory_order_relaxed);
  if (l.W.Folder != nullptr && l.W.Mode == logCreateNew && bound != 0) {
    const uint64_t open = std::max<uint64_t>(l.W.Folder->Open.size(), 1);
    size = std::min(size, std::max(bound / (2 * open), kMinRollBytes));
  }
  return size;
}

// Notes the open file in its folder, and the files of its pattern that the
// folder does not know (earlier runs: older than every file of this run),
// then deletes the oldest closed files beyond the bound. The other open
// files of the folder now have a smaller share: those beyond it begin a new
// file once the current work is done, idle or not.
void RegisterCreateNew(TLogger& l) {
  const TPattern p = PatternOf(l.W.FileName);
  const std::vector<TFound> found = FilesOfPattern(p);
  Facility& f = TheFacility();
  const uint64_t bound = f.TotalLimit.load(std::memory_order_relaxed);
  TFolder& folder = FolderOf(p.Path);
  folder.Known.insert(l.W.ActualFileName);
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (!folder.Known.insert(it->Name).second) continue;
    folder.Closed.push_front({it->Name, it->Size});
    folder.Total += it->Size;
  }
  folder.Open.push_back(&l);
  folder.Total += l.W.FileBytes;
  l.W.Folder = &folder;
  if (bound != 0) DeleteOldestBeyond(folder, bound);
  for (TLogger* o : folder.Open) {
    if (o != &l && o->W.FileBytes >= RollSize(*o)) {
      o->W.RollRequested = true;
      f.PendingRolls.push_back(o);
    }
  }
}

// After a line of a create-new file: keeps its folder within the bound.
// Deletes the oldest closed files beyond it; when no closed file is left,
// the largest open one rolls over (this one at once, another once the
// current work is done), and so does this one, when the folder runs 5 % over.
// Answers whether this file rolls over now.
bool KeepFolderBound(TLogger& l) {
  bool roll = std::exchange(l.W.RollRequested, false);
  Facility& f = TheFacility();
  const uint64_t bound = f.TotalLimit.load(std::memory_order_relaxed);
  TFolder& folder = *l.W.Folder;
  if (bound == 0 || folder.Total < bound) return roll;
  DeleteOldestBeyond(folder, bound);
  const uint64_t total = folder.Total;
  if (total >= bound) {
    TLogger* largest = nullptr;
    for (TLogger* o : folder.Open)
      if (largest == nullptr || o->W.FileBytes > largest->W.FileBytes) largest = o;
    if (largest == &l) {
      roll = true;
    } else if (largest != nullptr && !largest->W.RollRequested) {
      largest->W.RollRequested = true;
      f.PendingRolls.push_back(largest);
    }
    if (total >= bound + bound / 20 && l.W.FileBytes >= kMinRollBytes) roll = true;
  }
  return roll;
}

}  // namespace qmx::logger_detail
