#pragma once
// Log definitions: one measurement log file (TLogDefinition) with its ordered
// sources (TSimpleLogDefinition); the first source is the main source whose
// reports set the line rate. Also the log data kinds with their column
// widths and titles, and the string class names.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/sampler_intf.h"

namespace qmx {

class TAppSettings;

enum TLogType : int32_t {
  ltPhase = 0,
  ltFrequency = 1,
  ltPhaseDiff = 2,
  ltRaw1ms = 3,
  ltHMV = 4,
  ltHMVDiff = 5,
  ltPhasePredecessor = 6,
  ltADEV = 7,
  ltAvgShort = 8,
  ltAvgLong = 9,
  ltPhaseResiduumV = 10,
  ltFreqAbsV = 11,
  ltFreqRelV = 12,
  ltADEVV = 13,
  ltHMVV = 14,
};
inline constexpr int32_t kLogTypeCount = 16;

inline constexpr uint16_t kCounterLogTypes = 0x00CF;
inline constexpr uint16_t kHmvLogTypes = 0x0030;
inline constexpr uint16_t kVirtualSyncLogTypes = 0x1C00;
inline constexpr uint16_t kVirtualLogTypes = 0x7C00;

// Width of one channel's field of the kind (0 outside 0..15 and for 7, 13, 15).
int32_t LogTypeColumnWidth(int32_t kind);
// The position (0-based) of a kind's value text within a report; -1: none.
int32_t LogTypeStringPosition(int32_t kind);
// Header title of the kind; empty for 7, 13, 15 and outside.
const char* LogTypeTitle(int32_t kind);
// "Standard", "AvgShort", "AvgLong", "Virtual", "Special"; empty otherwise.
const char* StringClassName(int32_t stringClass);

// MsToDays lives with the archive store (dataserver/archive_store.h).

inline constexpr int32_t kEnableSets = 4;

// Most definitions and sources per definition a settings file is read for.
// The log dialog builds up to 4 entries (counter, virtual, HMV, HMV virtual)
// for each of 26 sessions, the HMV ones on the session's copy; the cap
// leaves room for every session and its copy with all 4.
inline constexpr int32_t kMaxLogDefinitions = 256;
inline constexpr int32_t kMaxLogSources = 26 * 2 * 4;
// Sources are A..Z: session indices 0..25.
inline constexpr int32_t kMaxLogSessionIndex = 25;
using TEnableSet = std::array<bool, 24>;  // entry n at [n - 1]

class TSimpleLogDefinition {
 public:
  TSimpleLogDefinition() = default;
  TSimpleLogDefinition(int32_t sessionIndex, uint16_t logTypes, bool sourceCopy, uint8_t stringClass,
                       const std::array<TEnableSet, kEnableSets>& enabled);

  static TSimpleLogDefinition CreateFromSettings(TAppSettings& settings, const std::string& prefix);
  void SaveSettings(TAppSettings& settings, const std::string& prefix) const;
  // The key prefix the source was read from; empty when made in this run.
  std::string StoredPrefix;

  bool HasLogType(int32_t kind) const;
  // Set k (1..4): 24 characters "1"/"0"; empty for other k.
  std::string GetEnabledText(int32_t k) const;
  void SetEnabledText(int32_t k, std::string_view text);
  // Entry n (1..24) of set k (1..4); false outside.
  bool IsEnabled(int32_t k, int32_t n) const;
  std::string ToString() const;

  int32_t SessionIndex = 0;
  bool SourceCopy = false;
  uint16_t LogTypes = 0;
  uint8_t StringClass = scStandard;
  std::array<TEnableSet, kEnableSets> Enabled{};
  double ReportFactor = 0.0;  // not persisted
};

class TLogDefinition {
 public:
  TLogDefinition() = default;
  explicit TLogDefinition(const TSimpleLogDefinition& source) { Simple.push_back(source); }

  // keptAside: session indexes whose stored sources are kept, not read.
  static TLogDefinition CreateFromSettings(TAppSettings& settings, const std::string& prefix,
                                           const std::vector<int32_t>& keptAside = {});
  void SaveSettings(TAppSettings& settings, const std::string& prefix) const;
  // True when the definition and each of its sources were read from the
  // keys that prefix gives them now: the texts kept for them are theirs.
  bool StoredUnder(const std::string& prefix) const;
  // The key prefix the definition was read from; empty when made in this run.
  std::string StoredPrefix;

  void AddSimple(const TSimpleLogDefinition& source) { Simple.push_back(source); }
  void RemoveSimple(int32_t i);
  int32_t GetSimpleCount() const { return static_cast<int32_t>(Simple.size()); }
  // nullptr outside the list.
  TSimpleLogDefinition* GetSimple(int32_t i);
  const TSimpleLogDefinition* GetSimple(int32_t i) const;

  void SetEnabled(bool on) { Enabled = on; }
  void SetFileName(std::string_view name) { FileName = name; }
  void SetPrependDate(bool on) { PrependDate = on; }
  void SetFileSize(int64_t size) { FileSize = size < 0 ? 0 : size; }

  // kind -1: any kind; set outside 1..4: no enable test.
  bool UsesSource(int32_t index, bool copy, int32_t kind, int32_t set) const;
  bool UsesSourceTypes(int32_t index, bool copy, uint16_t mask) const;

  // A stored source that is not logged: one that names no source A..Z, or
  // a source kept aside. Its lines (prefix cut off) are written back under
  // its own number, the logged sources taking the other numbers in order.
  struct TKeptSimple {
    int32_t Number = 0;  // n of "Simple<n>_", 1 and up
    std::vector<std::string> Lines;
  };
  // The number each logged source is written under, in list order, and the
  // count written.
  std::vector<int32_t> SavedNumbers(int32_t* count = nullptr) const;

  std::vector<TSimpleLogDefinition> Simple;
  std::vector<TKeptSimple> KeptSimple;
  std::string FileName;
  bool PrependDate = false;
  bool AddHeader = false;
  bool Enabled = false;
  int64_t FileSize = 0;
  bool DifferentDevices = false;
  bool Option = false;
};

}  // namespace qmx
