#pragma once
// Debug configuration ("QMX_DebugConf.ini"): 15 category switches and the id
// of the main debug logger, plus the wrappers every class writes through.
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/settings_store.h"

namespace qmx {

inline constexpr std::string_view kDebugConfFileName = "QMX_DebugConf.ini";

enum TDebugCategory : int32_t {
  dcAlways = 0,  // written whenever the configuration exists
  dcAllanChild = 1,
  dcChildWin = 2,
  dcGraphicChild = 3,
  dcInfoChild = 4,
  dcMain = 5,
  dcMenu = 6,
  dcMessages = 7,
  dcSampler = 8,
  dcSource = 9,
  dcSync = 10,
  dcTextChild = 11,
  dcUserInput = 12,
  dcReportThread = 13,
  dcSteering = 14,
  dcAllanData = 15,
};

inline constexpr int32_t kDebugCategoryCount = 15;

// Bound in MB on the total size of the time-stamped debug files of a folder;
// the oldest are deleted beyond it.
inline constexpr std::string_view kDebugFilesTotalMBKey = "DebugFilesTotalMB";
inline constexpr int32_t kDefaultDebugFilesTotalMB = 1024;

// Key in the file and default of category 1..15; nullptr / false otherwise.
const char* DebugCategoryKey(int32_t category);
bool DebugCategoryDefault(int32_t category);

class TDebugConf : public TAppSettings {
 public:
  // Loads fileName when it is not empty (a missing file is created empty).
  explicit TDebugConf(const std::string& fileName = {});

  // Reads the 15 category keys in order (missing keys are appended).
  void ReadCategories();
  // Reads "DebugFilesTotalMB" (appended when missing, 1..1000000) and bounds
  // the loggers' create-new files with it.
  void ApplyFileLimit();
  // Flag of categories 1..15; false for every other number.
  bool IsCategoryEnabled(int32_t category) const;
  // Drops all lines, loads the file again and reads the categories.
  void Reload();
  // As Reload, with the file's text read already (ReadSettingsFile).
  void ReloadText(const std::string& text);

  int32_t LoggerId() const { return loggerId_.load(std::memory_order_relaxed); }
  void SetLoggerId(int32_t id) { loggerId_.store(id, std::memory_order_relaxed); }

 private:
  std::array<std::atomic<bool>, kDebugCategoryCount + 1> flags_{};  // [0] unused
  std::atomic<int32_t> loggerId_{-1};
};

// The process-wide configuration; may be absent. Freed only after every
// thread that logs through it has been joined.
extern std::unique_ptr<TDebugConf> DebugConf;

// Whether lines of the category are written (the configuration exists and
// the category is on).
bool DebugWanted(const TDebugConf* conf, int32_t category);

// Whether a debug file takes lines of the category now: lines that come
// with every report are built only then.
bool DebugFileWanted(const TDebugConf* conf, int32_t category);
bool DebugFileWanted(int32_t category);

// Write nothing when the configuration is absent; never throw.
void DebugLog(const TDebugConf* conf, int32_t category, std::string_view text);
// A line in pieces, e.g. DebugLogParts(dcAlways, {Name, ".Event"}): no
// string is built for it.
void DebugLogParts(const TDebugConf* conf, int32_t category, std::initializer_list<std::string_view> parts);
// A line formatted only when it is written, into the logger's buffer.
void DebugLogFormatV(const TDebugConf* conf, int32_t category, fmt::string_view format, fmt::format_args args);
template <typename... Args>
void DebugLogFormat(const TDebugConf* conf, int32_t category, fmt::format_string<Args...> format,
                    Args&&... args) {
  DebugLogFormatV(conf, category, format, fmt::make_format_args(args...));
}
void DebugLogError(const TDebugConf* conf, int32_t category, std::string_view text);
void DebugLogException(const TDebugConf* conf, std::string_view text, const std::exception& e);
// The same on the process-wide DebugConf.
void DebugLog(int32_t category, std::string_view text);
void DebugLogParts(int32_t category, std::initializer_list<std::string_view> parts);
template <typename... Args>
void DebugLogFormat(int32_t category, fmt::format_string<Args...> format, Args&&... args) {
  DebugLogFormatV(DebugConf.get(), category, format, fmt::make_format_args(args...));
}
void DebugLogError(int32_t category, std::string_view text);
void DebugLogException(std::string_view text, const std::exception& e);

}  // namespace qmx
