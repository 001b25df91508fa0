#pragma once
// Text conversions between the core's 8-bit strings and Qt. The core keeps
// UTF-8 text; Qt shows it as such.
#include <QString>
#include <string>
#include <string_view>

namespace qmx {

inline QString ToQ(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
inline std::string FromQ(const QString& s) { return s.toUtf8().toStdString(); }

}  // namespace qmx
