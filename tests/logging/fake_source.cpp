/*
 * Builds the sampler's input, source definitions and tagged reports, and splits and lists the log
 * files it leaves.
 */
#include "logging/fake_source.h"

#include <fmt/format.h>

#include <algorithm>

namespace qmx::test {

TMultiSamplerStrings Tagged(char letter, int64_t tick, bool withTime) {
  TMultiSamplerStrings s;
  // Tagged('A', 12) gives "0", 21 spaces and "A12.0": the value is right-aligned in 26 characters.
  s[0] = "0" + fmt::format("{:>26}", fmt::format("{}{}.0", letter, tick));
  if (withTime) s[8] = fmt::format("{:017}", tick);
  return s;
}

TSimpleLogDefinition MakeSource(int32_t index, uint16_t kinds, int32_t channels, uint8_t stringClass) {
  std::array<TEnableSet, kEnableSets> sets{};
  // Channel 1 is bit 0 of the first set; counts above 24 are cut off.
  for (int32_t j = 0; j < channels && j < 24; ++j) sets[0][static_cast<size_t>(j)] = true;
  return TSimpleLogDefinition(index, kinds, false, stringClass, sets);
}

std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    // A closing CR LF adds no empty last line, but blank lines between others are kept.
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qmx::test
