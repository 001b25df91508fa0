#include "app/program.h"

#if defined(__SANITIZE_ADDRESS__)
// fontconfig keeps a cache for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
#endif

#if defined(__SANITIZE_THREAD__)
// Qt is not built with ThreadSanitizer: the hand-overs inside its own thread
// pool look like races to it. Races of this code have no Qt frames.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\nrace:libQt6Gui.so\nrace:libglib-2.0.so\nrace:tzset_internal\n";
}
#endif

int main(int argc, char** argv) { return qmx::RunProgram(argc, argv); }
