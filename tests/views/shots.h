#pragma once
// Pictures of the views to look at: saved only when QMX_SHOT_DIR names a folder.
#include <QImage>
#include <QString>
#include <cstdlib>
#include <string>

namespace qmx::test {

inline void SaveShot(const QImage& image, const std::string& name) {
  const char* dir = std::getenv("QMX_SHOT_DIR");
  if (dir == nullptr || *dir == '\0') return;
  image.save(QString::fromUtf8(dir) + "/" + QString::fromStdString(name));
}

}  // namespace qmx::test
