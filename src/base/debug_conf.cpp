/*
 * Decides whether a debug line is wanted and passes it on to the logger named by the
 * configuration. The category switches are read from the settings under their lock into atomic
 * flags, so the test made for each line takes no lock. The logging wrappers go through that test,
 * except the one for exceptions, which needs only a configuration. The shorter overloads apply the
 * same functions to the process-wide object.
 */
#include "base/debug_conf.h"

#include <mutex>

#include "base/logger.h"

namespace qmx {

std::unique_ptr<TDebugConf> DebugConf;

namespace {

struct CategoryInfo {
  const char* key;
  bool def;
};

// Index = category number; 0 is "always" and has no key.
constexpr CategoryInfo kCategories[kDebugCategoryCount + 1] = {
    {nullptr, true},        {"AllanChild", true}, {"ChildWin", true},  {"GraphicChild", true},
    {"InfoChild", true},    {"Main", true},       {"Menu", false},     {"Messages", true},
    {"Sampler", false},     {"Source", true},     {"Sync", true},      {"TextChild", true},
    {"UserInput", true},    {"ReportThread", true}, {"Steering", true}, {"AllanData", true},
};

// Guards the array indexes below. Category 0 fails here as well, since it has neither a key nor a
// flag; DebugWanted lets it through on its own.
bool ValidCategory(int32_t c) { return c >= 1 && c <= kDebugCategoryCount; }

}  // namespace

bool DebugWanted(const TDebugConf* conf, int32_t category) {
  return conf != nullptr && (category == dcAlways || conf->IsCategoryEnabled(category));
}

bool DebugFileWanted(const TDebugConf* conf, int32_t category) {
  return DebugWanted(conf, category) && LogIsWriting(conf->LoggerId());
}

bool DebugFileWanted(int32_t category) { return DebugFileWanted(DebugConf.get(), category); }

const char* DebugCategoryKey(int32_t category) {
  return ValidCategory(category) ? kCategories[category].key : nullptr;
}

bool DebugCategoryDefault(int32_t category) {
  return ValidCategory(category) && kCategories[category].def;
}

// Loads the lines only. The flags stay false until ReadCategories or one of the reload methods
// runs, so until then just dcAlways lines pass.
TDebugConf::TDebugConf(const std::string& fileName) {
  if (!fileName.empty()) LoadFromFile(fileName);
}

void TDebugConf::ReadCategories() {
  // Held over the whole loop so that the switches come from one state of the settings. The reload
  // methods already hold this lock when they call here, which works because it is recursive.
  std::lock_guard<std::recursive_mutex> g(Lock());
  for (int32_t c = 1; c <= kDebugCategoryCount; ++c) {
    flags_[static_cast<size_t>(c)].store(ReadBool(kCategories[c].key, kCategories[c].def),
                                         std::memory_order_relaxed);
  }
}

void TDebugConf::ApplyFileLimit() {
  std::lock_guard<std::recursive_mutex> g(Lock());
  const int32_t mb = GetIntegerInRange(kDebugFilesTotalMBKey, kDefaultDebugFilesTotalMB, 1, 1'000'000);
  // Widened before the shift, because the upper bound of 1000000 MB does not fit 32 bits as bytes.
  // The default 1024 becomes 1073741824.
  LogSetTotalLimit(uint64_t(mb) << 20);
}

bool TDebugConf::IsCategoryEnabled(int32_t category) const {
  return ValidCategory(category) &&
         flags_[static_cast<size_t>(category)].load(std::memory_order_relaxed);
}

void TDebugConf::Reload() {
  // Covers both the load and the reading of the flags, so no other holder of the lock sees new
  // lines with old flags. Threads that only test a flag take no lock and may see the old value
  // until its store.
  std::lock_guard<std::recursive_mutex> g(Lock());
  const std::string name = FileName();
  if (name.empty()) {
    Clear();
  } else {
    LoadFromFile(name);  // replaces every line
  }
  ReadCategories();
}

void TDebugConf::ReloadText(const std::string& text) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  LoadFromText(FileName(), text);
  ReadCategories();
}

void DebugLog(const TDebugConf* conf, int32_t category, std::string_view text) {
  try {
    // A failure while logging ends here, so that a debug line cannot break the work it reports on.
    if (DebugWanted(conf, category)) LogLine(conf->LoggerId(), text);
  } catch (...) {
  }
}

void DebugLogParts(const TDebugConf* conf, int32_t category, std::initializer_list<std::string_view> parts) {
  if (DebugWanted(conf, category)) LogLineParts(conf->LoggerId(), parts);
}

void DebugLogFormatV(const TDebugConf* conf, int32_t category, fmt::string_view format, fmt::format_args args) {
  // LogIsActive is asked first, so the arguments are not formatted for a logger that is not
  // active.
  if (DebugWanted(conf, category) && LogIsActive(conf->LoggerId())) LogLineFormatV(conf->LoggerId(), format, args);
}

void DebugLogError(const TDebugConf* conf, int32_t category, std::string_view text) {
  try {
    if (DebugWanted(conf, category)) LogError(conf->LoggerId(), text);
  } catch (...) {
  }
}

void DebugLogException(const TDebugConf* conf, std::string_view text, const std::exception& e) {
  try {
    if (conf != nullptr) LogException(conf->LoggerId(), text, e);
  } catch (...) {
  }
}

void DebugLog(int32_t category, std::string_view text) {
  DebugLog(DebugConf.get(), category, text);
}

void DebugLogParts(int32_t category, std::initializer_list<std::string_view> parts) {
  DebugLogParts(DebugConf.get(), category, parts);
}

void DebugLogError(int32_t category, std::string_view text) {
  DebugLogError(DebugConf.get(), category, text);
}

void DebugLogException(std::string_view text, const std::exception& e) {
  DebugLogException(DebugConf.get(), text, e);
}

}  // namespace qmx
