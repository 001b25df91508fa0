#pragma once
// Date-time texts by pattern: the letters y, m (minutes right after h), d, h,
// n, s, z, each repeated for leading zeros (case does not matter); text in
// single or double quotes and every other character are copied as they are.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"

namespace qmx {

// Formats a local date-time with a pattern.
std::string FormatDateTimePattern(std::string_view pattern, TDateTime t);

// A pattern read once and applied to many values. The text of the last
// value's second is kept: further values of that second cost only their
// millisecond fields. Not for use by two threads at once.
class TDateTimePattern {
 public:
  TDateTimePattern() = default;
  explicit TDateTimePattern(std::string_view pattern) { SetPattern(pattern); }

  void SetPattern(std::string_view pattern);
  const std::string& Pattern() const { return pattern_; }
  // Appends the text of t to out.
  void AppendTo(std::string& out, TDateTime t);
  std::string Format(TDateTime t) {
    std::string s;
    AppendTo(s, t);
    return s;
  }

 private:
  struct TToken {
    char Kind = 0;  // 0: literal text; else the field (see the .cpp)
    int Count = 0;
    std::string Text;
  };
  std::string pattern_;
  std::vector<TToken> tokens_;
  // The kept second: its text without the millisecond fields, the ends of
  // the pieces between them and their letter counts.
  int64_t second_ = INT64_MIN;
  std::string secondText_;
  std::vector<size_t> msAt_;
  std::vector<int> msCount_;
};

}  // namespace qmx
