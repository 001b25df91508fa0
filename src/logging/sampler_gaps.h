#pragma once
// A report lost before it reached the sampler keeps its place in its ring as
// a gap: its first string is the gap mark, its time string its time; a line
// shows placeholders for it.
#include <string_view>

namespace qmx {

inline constexpr std::string_view kGapMark = "\x02";

inline bool IsGapReport(std::string_view firstString) { return firstString == kGapMark; }

}  // namespace qmx
