/*
 * Reads and writes the definitions of log files and answers questions about the sources in them.
 * Reading sorts the numbered source groups of a definition in two: usable ones become entries of
 * Simple, the others stay as raw lines in KeptSimple. Writing puts the raw lines back under their
 * old numbers and fits the usable sources in around them. SavedNumbers decides that numbering for
 * both SaveSettings and StoredUnder, so the check and the written keys follow the same rule.
 */
#include "logging/log_definition.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/settings_store.h"
#include "base/utils.h"

namespace qmx {

namespace {
// Both tables are indexed by log kind, so their order must follow TLogType. Kinds 7, 13 and 15
// have width 0 and an empty title.
constexpr std::array<int32_t, kLogTypeCount> kWidths = {26, 22, 26, 16, 15, 15, 26, 0, 26, 26, 26, 22, 22, 0, 15, 0};
constexpr std::array<const char*, kLogTypeCount> kTitles = {
    "Phase",    "Frequency",  "Phase Difference", "RawData 1ms", "HMV",       "HMVDiff",
    "Phase Difference", "",   "Short avg",        "Long avg",    "V PhaseRes", "V FreqAbs",
    "V FreqRel", "",          "V HMV",            ""};
}  // namespace

int32_t LogTypeStringPosition(int32_t kind) {
  // Virtual kinds count from their own first value, so ltFreqRelV (12) gives 12 - 9 - 1 = 2. In
  // the same way ltHMVDiff (5) gives 5 - 3 - 1 = 1 below.
  if (kind >= ltPhaseResiduumV && kind <= ltADEVV) return kind - 9 - 1;
  if (kind == ltHMVV) return 0;
  if (kind == ltHMV || kind == ltHMVDiff) return kind - 3 - 1;
  if (kind == ltAvgShort || kind == ltAvgLong) return 0;  // the average classes carry their values first
  if (kind == 15) return -1;
  return kind;  // string kind + 1
}

int32_t LogTypeColumnWidth(int32_t kind) {
  // The range test has to come before the cast, because a negative kind would turn into a huge
  // index.
  return kind >= 0 && kind < kLogTypeCount ? kWidths[static_cast<size_t>(kind)] : 0;
}

const char* LogTypeTitle(int32_t kind) {
  return kind >= 0 && kind < kLogTypeCount ? kTitles[static_cast<size_t>(kind)] : "";
}

const char* StringClassName(int32_t stringClass) {
  switch (stringClass) {
    case scStandard: return "Standard";
    case scAvgShort: return "AvgShort";
    case scAvgLong: return "AvgLong";
    case scVirtual: return "Virtual";
    case scSpecial: return "Special";
    default: return "";
  }
}

TSimpleLogDefinition::TSimpleLogDefinition(int32_t sessionIndex, uint16_t logTypes, bool sourceCopy,
                                           uint8_t stringClass, const std::array<TEnableSet, kEnableSets>& enabled)
    : SessionIndex(sessionIndex), SourceCopy(sourceCopy), LogTypes(logTypes), StringClass(stringClass), Enabled(enabled) {}

bool TSimpleLogDefinition::HasLogType(int32_t kind) const {
  // Bit number kind stands for the kind: a mask of 0x0030 holds bits 4 and 5, ltHMV and ltHMVDiff.
  // The range test also keeps the shift count valid.
  return kind >= 0 && kind < kLogTypeCount && (LogTypes & (1u << kind)) != 0;
}

std::string TSimpleLogDefinition::GetEnabledText(int32_t k) const {
  if (k < 1 || k > kEnableSets) return {};
  std::string s(24, '0');
  for (size_t n = 0; n < 24; ++n) {
    if (Enabled[static_cast<size_t>(k - 1)][n]) s[n] = '1';
  }
  return s;
}

void TSimpleLogDefinition::SetEnabledText(int32_t k, std::string_view text) {
  if (k < 1 || k > kEnableSets) return;
  auto& set = Enabled[static_cast<size_t>(k - 1)];
  // Replaces the whole set. Characters other than "1" and positions past the end of the text clear
  // their entry, and text after the 24th character is ignored. "101" enables entries 1 and 3 and
  // clears the rest; an empty text clears all 24.
  for (size_t n = 0; n < 24; ++n) set[n] = n < text.size() && text[n] == '1';
}

bool TSimpleLogDefinition::IsEnabled(int32_t k, int32_t n) const {
  if (k < 1 || k > kEnableSets || n < 1 || n > 24) return false;
  return Enabled[static_cast<size_t>(k - 1)][static_cast<size_t>(n - 1)];
}

std::string TSimpleLogDefinition::ToString() const {
  std::string s = fmt::format("Session={}/{} StringClass={} Types={:04X} ReportFactor={}", SessionIndex,
                              SourceCopy ? "True" : "False", StringClassName(StringClass), LogTypes, ReportFactor);
  for (int32_t k = 1; k <= kEnableSets; ++k) s += fmt::format(" Enabled[{}]={}", k, GetEnabledText(k));
  return s;
}

TSimpleLogDefinition TSimpleLogDefinition::CreateFromSettings(TAppSettings& settings, const std::string& prefix) {
  TSimpleLogDefinition d;
  d.StoredPrefix = prefix;
  d.SessionIndex = settings.GetIntegerInRange(prefix + "SessionIndex", 0);
  d.SourceCopy = settings.GetBool(prefix + "SourceCopy", false);
  d.StringClass = static_cast<uint8_t>(settings.GetIntegerInRange(prefix + "StringClass", 0, 0, scSpecial));
  // Files up to version 3 hold a single kind number under "LogType" instead of a mask under
  // "LogTypes". It is turned into a mask with one bit, so an old value of 5 becomes 0x0020.
  if (settings.IniVersion() > 3) {
    d.LogTypes = static_cast<uint16_t>(settings.GetIntegerInRange(prefix + "LogTypes", 0, 0, 0xFFFF));
  } else {
    const int32_t old = settings.GetIntegerInRange(prefix + "LogType", 0, 0, kLogTypeCount - 1);
    d.LogTypes = old >= 0 && old < kLogTypeCount ? static_cast<uint16_t>(1u << old) : 0;
  }
  for (int32_t k = 1; k <= kEnableSets; ++k) d.SetEnabledText(k, settings.GetString(prefix + fmt::format("Enabled{}", k), ""));
  return d;
}

void TSimpleLogDefinition::SaveSettings(TAppSettings& settings, const std::string& prefix) const {
  // The mask is written under "LogTypes", which CreateFromSettings reads only above version 3. In
  // a file marked older it would look for "LogType", which is not written here.
  settings.RequireIniVersion(4);
  settings.SetInteger(prefix + "SessionIndex", SessionIndex);
  settings.SetBool(prefix + "SourceCopy", SourceCopy);
  settings.SetInteger(prefix + "StringClass", StringClass);
  settings.SetInteger(prefix + "LogTypes", LogTypes);
  for (int32_t k = 1; k <= kEnableSets; ++k) settings.SetString(prefix + fmt::format("Enabled{}", k), GetEnabledText(k));
}

// Reads the file's own keys, then the groups "Simple1_" up to the stored count. Groups whose
// session index is unusable or listed in keptAside are not parsed, but go to KeptSimple so that
// the next save does not lose them. Without stored keys AddHeader and Enabled come out true,
// unlike in a default-constructed definition.
TLogDefinition TLogDefinition::CreateFromSettings(TAppSettings& settings, const std::string& prefix,
                                                  const std::vector<int32_t>& keptAside) {
  TLogDefinition d;
  d.StoredPrefix = prefix;
  d.AddHeader = settings.GetBool(prefix + "AddHeader", true);
  d.Enabled = settings.GetBool(prefix + "Enabled", true);
  d.FileName = settings.GetString(prefix + "FileName", "");
  d.DifferentDevices = settings.GetBool(prefix + "DifferentDevices", false);
  d.SetFileSize(settings.GetInt64InRange(prefix + "FileSize", 0, 0, INT64_MAX));
  d.PrependDate = settings.GetBool(prefix + "PrependDate", false);
  d.Option = settings.GetBool(prefix + "Option", false);
  const int32_t count = settings.GetCountInRange(prefix + "Count", 0, 0, kMaxLogSources, prefix + "Simple", "_");
  for (int32_t n = 1; n <= count; ++n) {
    // A source the file does not hold is not read (its defaults would be
    // added to the store).
    const std::string sub = prefix + fmt::format("Simple{}_", n);
    if (!settings.HasKeysWithPrefix(sub)) continue;
    const std::string key = sub + "SessionIndex";
    // Read as text so that a bad value can be reported just as it stands in the file. A missing
    // key counts as "0", the first source.
    const std::string indexText = settings.GetString(key, "0");
    int32_t index = 0;
    if (!TryStrToInt(TrimText(indexText), index) || index < 0 || index > kMaxLogSessionIndex) {
      settings.ReportBadValue(key, indexText,
                              fmt::format("is not a source (0..{}), the source is not logged and its settings are kept",
                                          kMaxLogSessionIndex));
      std::vector<std::string> lines = settings.LinesWithPrefix(sub);
      // The lines are kept without their prefix; SaveSettings adds it again from the number stored
      // with them.
      for (std::string& l : lines) l.erase(0, sub.size());
      d.KeptSimple.push_back({n, std::move(lines)});
      continue;
    }
    if (std::find(keptAside.begin(), keptAside.end(), index) != keptAside.end()) {
      // Its source is kept aside: its lines as they are, none read or added.
      std::vector<std::string> lines = settings.LinesWithPrefix(sub);
      for (std::string& l : lines) l.erase(0, sub.size());
      d.KeptSimple.push_back({n, std::move(lines)});
      continue;
    }
    d.Simple.push_back(TSimpleLogDefinition::CreateFromSettings(settings, sub));
  }
  return d;
}

void TLogDefinition::SaveSettings(TAppSettings& settings, const std::string& prefix) const {
  settings.SetBool(prefix + "AddHeader", AddHeader);
  settings.SetBool(prefix + "Enabled", Enabled);
  settings.SetString(prefix + "FileName", FileName);
  settings.SetBool(prefix + "DifferentDevices", DifferentDevices);
  settings.SetInt64(prefix + "FileSize", FileSize);
  settings.SetBool(prefix + "PrependDate", PrependDate);
  settings.SetBool(prefix + "Option", Option);
  int32_t count = 0;
  const std::vector<int32_t> numbers = SavedNumbers(&count);
  // This is the highest number in use, not the number of sources, since the numbers may have gaps.
  settings.SetInteger(prefix + "Count", count);
  for (size_t n = 0; n < Simple.size(); ++n)
    Simple[n].SaveSettings(settings, prefix + fmt::format("Simple{}_", numbers[n]));
  for (const TKeptSimple& kept : KeptSimple) {
    const std::string sub = prefix + fmt::format("Simple{}_", kept.Number);
    // Works on a copy: the stored lines must stay without a prefix, or a second save would add it
    // twice.
    std::vector<std::string> lines = kept.Lines;
    for (std::string& l : lines) l.insert(0, sub);
    settings.AppendLines(lines);
  }
}

// Gives the logged sources the lowest numbers that no kept source holds, in list order. With 2 and
// 5 kept and three logged sources, the result is 1, 3, 4.
std::vector<int32_t> TLogDefinition::SavedNumbers(int32_t* count) const {
  std::vector<int32_t> out;
  int32_t last = 0, n = 0;
  for (const TKeptSimple& kept : KeptSimple) last = std::max(last, kept.Number);
  for (size_t k = 0; k < Simple.size(); ++k) {
    do ++n;
    while (std::any_of(KeptSimple.begin(), KeptSimple.end(), [n](const TKeptSimple& kept) { return kept.Number == n; }));
    out.push_back(n);
  }
  // The count must reach the highest kept number too, as reading stops at the count. In the
  // example it is max(5, 4) = 5; a count of 4 would lose the kept source 5.
  if (count != nullptr) *count = std::max(last, n);
  return out;
}

// Compares where each source was read from with where it would be written now. After the first of
// two sources is removed, the one read from "Simple2_" would move to "Simple1_", so the answer is
// false. A source made in this run has an empty StoredPrefix and gives false as well.
bool TLogDefinition::StoredUnder(const std::string& prefix) const {
  if (StoredPrefix != prefix) return false;
  const std::vector<int32_t> numbers = SavedNumbers();
  for (size_t k = 0; k < Simple.size(); ++k)
    if (Simple[k].StoredPrefix != prefix + fmt::format("Simple{}_", numbers[k])) return false;
  return true;
}

void TLogDefinition::RemoveSimple(int32_t i) {
  if (i >= 0 && i < GetSimpleCount()) Simple.erase(Simple.begin() + i);
}

// The pointer leads into the vector, so adding or removing a source can make it invalid.
TSimpleLogDefinition* TLogDefinition::GetSimple(int32_t i) {
  return i >= 0 && i < GetSimpleCount() ? &Simple[static_cast<size_t>(i)] : nullptr;
}
const TSimpleLogDefinition* TLogDefinition::GetSimple(int32_t i) const {
  return i >= 0 && i < GetSimpleCount() ? &Simple[static_cast<size_t>(i)] : nullptr;
}

bool TLogDefinition::UsesSource(int32_t index, bool copy, int32_t kind, int32_t set) const {
  for (const auto& s : Simple) {
    if (s.SessionIndex != index || s.SourceCopy != copy) continue;
    if (kind != -1 && !s.HasLogType(kind)) continue;
    // Without a valid set number, a match on session, copy and kind is enough.
    if (set < 1 || set > kEnableSets) return true;
    // One enabled entry in the set is enough. If there is none the search goes on, because a later
    // entry may name the same session with other channels.
    for (bool b : s.Enabled[static_cast<size_t>(set - 1)]) {
      if (b) return true;
    }
  }
  return false;
}

bool TLogDefinition::UsesSourceTypes(int32_t index, bool copy, uint16_t mask) const {
  for (const auto& s : Simple) {
    // One shared bit is enough: types 0x0010 match a mask of 0x0030. A mask of 0 matches nothing.
    if (s.SessionIndex == index && s.SourceCopy == copy && (s.LogTypes & mask) != 0) return true;
  }
  return false;
}

}  // namespace qmx
