#pragma once
// Number texts of the data stores: fixed-width fields of the data strings
// and the value texts of the views, with a given decimal separator. The
// appenders write into the caller's string without temporary strings.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utils.h"

namespace qmx {

// Decimal separators of the log files and of the windows, as the settings
// hold them now ('.' when there are no settings).
char SettingsLogSeparator();
char SettingsWinSeparator();
// The windows' and the log files' number formats, read under the settings'
// lock (the window thread changes them at any time).
TFormatSettings SettingsWinFormat();
TFormatSettings SettingsLogFormat();

// Fixed notation with `decimals` decimals, right-aligned to `width` (a
// longer text is kept whole): "%width.decimalsf". NaN and infinities give
// `width` blanks.
void AppendFixed(std::string& out, double value, int32_t decimals, int32_t width, char separator);
std::string FixedText(double value, int32_t decimals, int32_t width, char separator);
// "%width.decimalsf" as one data string field (AppendField rules), without
// temporary strings; NaN gives a field of blanks.
void AppendFixedField(std::string& out, double value, int32_t decimals, int32_t width, char separator);

// Fixed notation with `decimals` decimals, or exponent notation when the
// value has more than `precision` whole digits; NaN gives "NAN".
std::string FixedPrecText(double value, int32_t precision, int32_t decimals, char separator);
// FixedPrecText when it fits in width; otherwise exponent notation with as
// many significant digits as fit, so that a cut field never shows another
// number.
std::string FixedPrecField(double value, int32_t precision, int32_t decimals, int32_t width, char separator);

// Exponent notation with `precision` significant digits and at least
// `expDigits` exponent digits with sign: 1.2345678E-09, 5.0000000E+00.
std::string ExponentText(double value, int32_t precision, int32_t expDigits, char separator);
// The same with "+" in front unless it begins with "-".
std::string SignedExponentText(double value, int32_t precision, int32_t expDigits, char separator);

// One field of a data string: a text that does not begin with a blank gets
// one in front; the result is cut to `width` or right-aligned with blanks.
void AppendField(std::string& out, std::string_view text, int32_t width);
// Right-aligned with blanks to width; a longer text keeps its first `width`
// characters.
void AppendRightAligned(std::string& out, std::string_view text, int32_t width);
std::string RightAligned(std::string_view text, int32_t width);

// The text with its decimal separator ('.' or ',' after the first character)
// replaced by `separator`.
void ReplaceSeparatorInPlace(std::string& text, char separator);

}  // namespace qmx

namespace qmx {
// A decimal number with '.' or ',' as separator, surrounding blanks allowed,
// optional exponent; false for anything else and for NaN or infinities.
bool ParseStoreNumber(std::string_view text, double& value);
}  // namespace qmx
