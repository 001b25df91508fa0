#pragma once
// One QApplication per test program, on the offscreen platform with a pinned
// font, so sizes and pixels do not depend on the machine; the window thread's
// file-system calls are checked.
#include <QApplication>
#include <QFont>
#include <cstdlib>

#include "base/window_thread.h"

// fontconfig keeps a cache for the life of the process; LeakSanitizer is told
// so. Include this header from one file per test program only.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace qmx::test {

inline QApplication& TestApp() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "qmx_test";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(12);
    QApplication::setFont(f);
    a->setQuitOnLastWindowClosed(false);
    // A file-system call on the window thread (once a main window made its
    // thread the window thread) ends the test program, naming the call.
    SetWindowFileChecks(true);
    return a;
  }();
  return *app;
}

}  // namespace qmx::test
