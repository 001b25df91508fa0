#pragma once
// With QMX_TEST_PNG_DIR set, a dialog's look is saved there to be viewed:
// shown first, so that its layouts are settled as the user would see them.
#include <QApplication>
#include <QString>
#include <QWidget>
#include <cstdlib>

namespace qmx::test {

inline void SaveLook(QWidget& w, const char* name) {
  const char* dir = std::getenv("QMX_TEST_PNG_DIR");
  if (dir == nullptr) return;
  const bool wasVisible = w.isVisible();
  w.show();
  QApplication::processEvents();
  w.grab().save(QString::fromUtf8(dir) + QLatin1Char('/') + QLatin1String(name));
  if (!wasVisible) w.hide();
}

}  // namespace qmx::test
