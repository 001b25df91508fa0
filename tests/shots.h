#pragma once
// Pictures of windows to look at: saved only when QMX_SHOT_DIR names a folder
// (off by default: Qt converts images on pooled threads).
#include <QApplication>
#include <QImage>
#include <QString>
#include <QWidget>
#include <cstdlib>
#include <string>

namespace qmx::test {

inline void SaveShot(const QImage& image, const std::string& name) {
  const char* dir = std::getenv("QMX_SHOT_DIR");
  if (dir == nullptr || *dir == '\0') return;
  image.save(QString::fromUtf8(dir) + "/" + QString::fromStdString(name));
}

// A window's look: shown first, so that its layouts are settled as the user
// would see them, and hidden again if it was.
inline void SaveLook(QWidget& w, const std::string& name) {
  const char* dir = std::getenv("QMX_SHOT_DIR");
  if (dir == nullptr || *dir == '\0') return;
  const bool wasVisible = w.isVisible();
  w.show();
  QApplication::processEvents();
  SaveShot(w.grab().toImage(), name);
  if (!wasVisible) w.hide();
}

}  // namespace qmx::test
