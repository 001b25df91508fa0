/*
 * Splits a date-time pattern into fields and literal pieces and writes a value through them. The
 * one-off function scans the pattern on each call, while the class keeps the pieces as tokens. The
 * class also caches the text of one second without its millisecond digits, and splices those in
 * for each value. Both paths share the scanner and the field writer, so their output must stay the
 * same.
 */
#include "base/datetime_pattern.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

#include "base/utils.h"

namespace qmx {

namespace {

// Field kinds of a pattern.
constexpr char kYear = 'y', kMonth = 'm', kDay = 'd', kHour = 'h', kMinute = 'n', kSecond = 's', kMilli = 'z';

// Calls f(kind, count, literal) for every piece of the pattern in order;
// kind 0 is literal text.
template <class F>
void ForEachToken(std::string_view pattern, F&& f) {
  // Holds the last field letter. Literals leave it alone, so in "hh:mm" the m still follows h and
  // means minutes, while in "h:s:m" it means the month.
  char lastToken = 0;
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '"' || c == '\'') {
      const size_t end = pattern.find(c, i + 1);
      // A quote without its partner takes the rest of the pattern as literal text.
      const size_t stop = end == std::string_view::npos ? pattern.size() : end;
      f(char(0), 0, pattern.substr(i + 1, stop - i - 1));
      i = stop == pattern.size() ? stop : stop + 1;
      continue;
    }
    const char lc = AsciiLower(c);
    size_t n = 1;
    while (i + n < pattern.size() && AsciiLower(pattern[i + n]) == lc) ++n;
    const int count = static_cast<int>(n);
    switch (lc) {
      case 'y': f(kYear, count, std::string_view()); break;
      case 'm': f(lastToken == 'h' ? kMinute : kMonth, count, std::string_view()); break;
      case 'd': f(kDay, count, std::string_view()); break;
      case 'h': f(kHour, count, std::string_view()); break;
      case 'n': f(kMinute, count, std::string_view()); break;
      case 's': f(kSecond, count, std::string_view()); break;
      case 'z': f(kMilli, count, std::string_view()); break;
      default:
        f(char(0), 0, pattern.substr(i, n));
        i += n;
        continue;
    }
    lastToken = lc;
    i += n;
  }
}

// The letter count only chooses between plain and padded; the width comes from padWidth. With
// width 3, the value 7 gives "7" for one letter and "007" for two or more.
void AppendNumber(std::string& out, int value, int count, int padWidth) {
  if (count >= 2) {
    fmt::format_to(std::back_inserter(out), "{:0{}}", value, padWidth);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

void AppendToken(std::string& out, char kind, int count, std::string_view literal, const DateTimeParts& p) {
  switch (kind) {
    case kYear:
      // One or two letters give the last two digits (2024 becomes 24), three or more give four.
      if (count <= 2) {
        fmt::format_to(std::back_inserter(out), "{:02}", p.year % 100);
      } else {
        fmt::format_to(std::back_inserter(out), "{:04}", p.year);
      }
      break;
    case kMonth: AppendNumber(out, p.month, count, 2); break;
    case kDay: AppendNumber(out, p.day, count, 2); break;
    case kHour: AppendNumber(out, p.hour, count, 2); break;
    case kMinute: AppendNumber(out, p.minute, count, 2); break;
    case kSecond: AppendNumber(out, p.second, count, 2); break;
    case kMilli: AppendNumber(out, p.millisecond, count, 3); break;
    default: out.append(literal); break;
  }
}

// Milliseconds 0..999 as AppendNumber writes them.
void AppendMilliseconds(std::string& out, int ms, int count) {
  char digits[3] = {char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10)};
  if (count >= 2) {
    out.append(digits, 3);
  } else {
    // Skips leading zeros but keeps the last digit: 45 skips one, 7 skips two, and 0 still writes
    // "0".
    const size_t skip = ms >= 100 ? 0 : (ms >= 10 ? 1 : 2);
    out.append(digits + skip, 3 - skip);
  }
}

}  // namespace

std::string FormatDateTimePattern(std::string_view pattern, TDateTime t) {
  const DateTimeParts p = DecodeDateTime(t);
  std::string out;
  ForEachToken(pattern, [&](char kind, int count, std::string_view literal) {
    AppendToken(out, kind, count, literal, p);
  });
  return out;
}

void TDateTimePattern::SetPattern(std::string_view pattern) {
  pattern_.assign(pattern);
  tokens_.clear();
  ForEachToken(pattern, [&](char kind, int count, std::string_view literal) {
    tokens_.push_back(TToken{kind, count, std::string(literal)});
  });
  // The kept text belongs to the former pattern, so this forces a rebuild on the next finite
  // value.
  second_ = INT64_MIN;
}

void TDateTimePattern::AppendTo(std::string& out, TDateTime t) {
  // A non-finite value has no second to serve as a cache key, so it is written directly from the
  // default fields and the kept second stays as it is.
  if (!std::isfinite(t)) {
    const DateTimeParts p = DecodeDateTime(t);
    for (const TToken& k : tokens_) AppendToken(out, k.Kind, k.Count, k.Text, p);
    return;
  }
  // Whole milliseconds as DecodeDateTime takes them.
  const int64_t total = std::llround(t * static_cast<double>(kMsPerDay));
  int64_t second = total / 1000;
  int ms = static_cast<int>(total % 1000);
  // Keeps ms in 0..999 before 1899-12-30 as well: a total of -1 becomes second -1 with 999 ms.
  if (ms < 0) {
    ms += 1000;
    --second;
  }
  if (second != second_) {
    const DateTimeParts p = DecodeDateTime(t);
    secondText_.clear();
    msAt_.clear();
    msCount_.clear();
    for (const TToken& k : tokens_) {
      if (k.Kind == kMilli) {
        // Records where the digits belong instead of writing them. With "hh:nn:ss.zzz" at
        // 12:34:56.789, secondText_ is "12:34:56.", msAt_ holds 9 and msCount_ holds 3.
        msAt_.push_back(secondText_.size());
        msCount_.push_back(k.Count);
      } else {
        AppendToken(secondText_, k.Kind, k.Count, k.Text, p);
      }
    }
    second_ = second;
  }
  size_t from = 0;
  for (size_t i = 0; i < msAt_.size(); ++i) {
    out.append(secondText_, from, msAt_[i] - from);
    AppendMilliseconds(out, ms, msCount_[i]);
    from = msAt_[i];
  }
  // Adds what follows the last millisecond field, or the whole text when the pattern has none.
  out.append(secondText_, from, std::string::npos);
}

}  // namespace qmx
