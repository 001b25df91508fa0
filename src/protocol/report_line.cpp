/*
 * Builds the text line of a status report from its code and payload bytes. StatusLine writes the
 * low 16 bits of the code as four hex digits, lets the report's origin divert some codes to a
 * plain text row or to the code alone, and otherwise picks a row by code. Rows of fixed layout are
 * small tables that AppendFields walks through a bounds-checking reader, so a short payload gives
 * a shorter line. Nothing is kept between calls.
 */
#include "protocol/report_line.h"

#include <fmt/format.h>

#include "base/utils.h"

namespace qmx {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Reads big-endian fields of a status report without passing its end.
class TFieldReader {
 public:
  // Keeps only a view, so the payload must outlive the reader.
  explicit TFieldReader(std::string_view data) : data_(data) {}
  bool Has(size_t offset, size_t length) const { return offset + length <= data_.size(); }
  // Does no bounds check, so Has must have accepted the same range first. Bytes 12 34 give 0x1234;
  // with more than four bytes the leading ones would be shifted out.
  uint32_t Get(size_t offset, size_t length) const {
    uint32_t v = 0;
    for (size_t i = 0; i < length; ++i) v = (v << 8) | uint8_t(data_[offset + i]);
    return v;
  }

 private:
  std::string_view data_;
};

// One field of a fixed layout: prefix, then bytes [offset, offset+length) as
// at least `digits` hex digits.
struct THexField {
  const char* Prefix;
  uint8_t Offset;
  uint8_t Length;
  // A minimum, not a width: a four-byte field with Digits 4 prints 0x00012345 as 12345.
  uint8_t Digits;
};

// Appends the fields in order and stops at the first whose bytes are missing.
template <size_t N>
void AppendFields(std::string& line, std::string_view data, const THexField (&fields)[N]) {
  const TFieldReader r(data);
  for (const THexField& f : fields) {
    // Tested before the prefix is added, so a cut payload leaves no dangling separator. With two
    // words and three bytes, only the first word is printed.
    if (!r.Has(f.Offset, f.Length)) return;
    line += f.Prefix;
    AppendHex(line, r.Get(f.Offset, f.Length), f.Digits);
  }
}

void AppendTextRow(std::string& line, std::string_view data) {
  line += ": ";
  line += TrimReportText(data);
}

void AppendUserInUse(std::string& line, int32_t code, std::string_view data, uint8_t user) {
  if (user >= 1 && user <= 4) {
    // Assigns instead of appending because the line already holds the code; the format writes it
    // again.
    line = fmt::format("{:04X}: UserID {} already in use", code & 0xFFFF, user);
  } else {
    AppendTextRow(line, data);
  }
}

// Codes that ESP counters do not use: they take the row of counter messages.
bool EspHasNoRow(int32_t code) {
  switch (code) {
    case kRcWordValue: case kRcBlockDone: case kRcTwoWords: case kRcRegisterDump:
    case kRcIgnoreStart: case kRcIgnoreStartCount: case kRcStatusRecord: case kRcByteDump:
    case kRcRegisterDump2: case kRcWordValue2: case kRcRegisterRecord: case kRcRegisterRecord2:
      return true;
    default:
      return false;
  }
}

// Codes for which the simulator sends no fields: the line is the code alone.
bool DemoHasNoFields(int32_t code) {
  switch (code) {
    case kRcWordValue: case kRcBlockDone: case kRcTwoWords: case kRc24Bit:
    case kRcTimestamp100ms: case kRcChannelSelection: case kRcRawDump: case kRcRegisterDump:
    case kRcIgnoreStart: case kRcIgnoreStartCount: case kRcHMVData: case kRcCalibration:
    case kRcStatusRecord: case kRcByteDump: case kRcRegisterDump2: case kRcWordValue2:
    case kRcRegisterRecord: case kRcRegisterRecord2: case kRcReSync: case kRcRefClockOk:
    case kRcRefClockError:
      return true;
    default:
      return false;
  }
}

}  // namespace

void AppendReportCode(std::string& line, int32_t code) {
  // The mask keeps the top digit's index within the table even for a negative code.
  const uint32_t c = uint32_t(code) & 0xFFFF;
  line += kHexDigits[c >> 12];
  line += kHexDigits[(c >> 8) & 15];
  line += kHexDigits[(c >> 4) & 15];
  line += kHexDigits[c & 15];
}

std::string ReportCodeText(int32_t code) {
  std::string s;
  AppendReportCode(s, code);
  return s;
}

void AppendHex(std::string& line, uint64_t value, int32_t minDigits) {
  // Sixteen digits hold any 64-bit value.
  char buf[16];
  int n = 0;
  // Runs at least once, so zero still yields one digit.
  do {
    buf[n++] = kHexDigits[value & 15];
    value >>= 4;
  } while (value != 0);
  // Digits were collected lowest first. For 0x1A and minDigits 4, two zeros go out here, then the
  // buffer is emptied backwards, giving 001A.
  for (int i = n; i < minDigits; ++i) line += '0';
  while (n > 0) line += buf[--n];
}

std::string_view TrimReportText(std::string_view text) { return TrimText(text); }

std::string ColdfireVersionLineText(std::string_view text) {
  const size_t p = text.find("User");
  // Keeps "User" and the one character after it: "V1 User3 xyz" becomes "V1 User3". A text ending
  // at "User" is kept whole, as substr clamps the length.
  if (p != std::string_view::npos) return std::string(text.substr(0, p + 5));
  // Without a user number the whole text is kept (less its line end).
  size_t e = text.size();
  while (e > 0 && uint8_t(text[e - 1]) < 0x20) --e;
  // Only trailing control characters are dropped, not spaces; the unsigned cast keeps bytes from
  // 0x80 up from counting as control characters.
  return std::string(text.substr(0, e));
}

std::string StatusLine(int32_t code, std::string_view data, const TStatusLineContext& ctx) {
  // A sign-extended code thus selects the same row as its 16-bit form.
  code &= 0xFFFF;
  const bool demo = ctx.Origin == TReportOrigin::Demo;
  const bool esp = ctx.Origin == TReportOrigin::Esp;
  std::string line;
  AppendReportCode(line, code);
  // Must precede the switch, whose binary layouts would otherwise print the text of these messages
  // as hex numbers.
  if (esp && EspHasNoRow(code)) {
    AppendTextRow(line, data);
    return line;
  }
  if (demo && DemoHasNoFields(code)) return line;
  const TFieldReader r(data);
  switch (code) {
    case kRcEmptyStatus:
      line += ';';
      break;
    case kRcVersion:
      if (demo) {
        line += TrimReportText(data);
        line += " / ";
      } else if (esp) {
        line += data;
        line += " / SW: ";
      } else {
        line += ColdfireVersionLineText(data);
        line += " / ";
      }
      line += ctx.ApiVersion;
      break;
    case kRcWordValue:
    case kRcWordValue2:
    case kRcHeaderChanged: {
      static constexpr THexField f[] = {{"; $", 0, 2, 4}};
      AppendFields(line, data, f);
      break;
    }
    case kRcBlockDone:
      line += "; Block done";
      break;
    case kRcTwoWords: {
      static constexpr THexField f[] = {{"; $", 0, 2, 4}, {", $", 2, 2, 4}};
      AppendFields(line, data, f);
      break;
    }
    case kRc24Bit: {
      static constexpr THexField f[] = {{"; $", 0, 3, 6}};
      AppendFields(line, data, f);
      break;
    }
    case kRcTimestamp1s:
      // Seconds are printed in decimal: 00 00 0E 10 gives 3600. With fewer than four bytes the
      // line stays the bare code.
      if (r.Has(0, 4)) line += fmt::format("{}{}", demo ? ";" : "; ", r.Get(0, 4));
      break;
    case kRcBufferCleared:
      line += "; Buffer cleared";
      break;
    case kRcRawDump:
      line += "; ";
      line += StringToHex(data);
      break;
    case kRcRegisterDump: {
      static constexpr THexField f[] = {{"; $", 0, 1, 2},   {"; $", 1, 2, 4},  {"; $", 3, 2, 4},
                                        {"; $", 5, 2, 4},   {"; $", 7, 2, 4},  {"; $", 9, 2, 4},
                                        {"; $", 11, 2, 4},  {"; $", 13, 2, 4}};
      AppendFields(line, data, f);
      break;
    }
    case kRcStatusRecord: {
      static constexpr THexField f[] = {
          {"; $", 0, 1, 2}, {"; $", 1, 2, 4}, {"; $", 3, 4, 4}, {"; $", 7, 4, 4}};
      AppendFields(line, data, f);
      break;
    }
    case kRcByteDump:
      for (char c : data) {
        line += ' ';
        // Without the unsigned cast, a negative char would widen to 64 bits and print sixteen
        // digits.
        AppendHex(line, uint8_t(c), 2);
      }
      break;
    case kRcRegisterDump2: {
      static constexpr THexField f[] = {{" ", 0, 4, 8}, {" ", 4, 2, 4},  {" ", 6, 2, 4},
                                        {" ", 8, 2, 4}, {" ", 10, 2, 4}, {" ", 12, 2, 4},
                                        {" ", 14, 2, 4}};
      AppendFields(line, data, f);
      break;
    }
    case kRcRegisterRecord: {
      static constexpr THexField f[] = {{"; $", 0, 1, 2}, {"=$", 2, 1, 2},  {": $", 3, 2, 4},
                                        {"; $", 5, 2, 4}, {"; $", 7, 2, 4}, {"; $", 9, 2, 4}};
      AppendFields(line, data, f);
      break;
    }
    case kRcRegisterRecord2: {
      // Byte 7 is not printed, so the last word needs a payload of ten bytes.
      static constexpr THexField f[] = {{"; $", 0, 1, 2}, {"; $", 1, 2, 4}, {"; $", 3, 2, 4},
                                        {"; $", 5, 2, 4}, {"; $", 8, 2, 4}};
      AppendFields(line, data, f);
      break;
    }
    case kRcOverflowCleared:
      line += "; Buffer cleared after buffer overflow";
      if (demo && r.Has(0, 4)) line += fmt::format("; {} reports lost", r.Get(0, 4));
      break;
    case kRcUserInUse:
      // The line is passed by reference because this row may replace it entirely.
      AppendUserInUse(line, code, data, ctx.RequestedUserID);
      break;
    default:  // counter messages, 7F51, 7FF8, 7FF9 and the decoder's rows
      AppendTextRow(line, data);
      break;
  }
  return line;
}

}  // namespace qmx
