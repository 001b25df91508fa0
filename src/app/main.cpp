#include "app/program.h"

#if defined(__SANITIZE_ADDRESS__)
// fontconfig keeps a cache for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
#endif

#if defined(__SANITIZE_THREAD__)
#include "widgets/tsan_qt.h"
extern "C" const char* __tsan_default_suppressions() { return qmx::kQtTsanSuppressions; }
#endif

int main(int argc, char** argv) { return qmx::RunProgram(argc, argv); }
