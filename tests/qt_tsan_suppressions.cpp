// The program's ThreadSanitizer suppressions (widgets/tsan_qt.h) in every
// test program of a window layer; cmake/QmxLayer.cmake links it in.
#if defined(__SANITIZE_THREAD__)
#include "widgets/tsan_qt.h"

extern "C" const char* __tsan_default_suppressions() { return qmx::kQtTsanSuppressions; }
#endif
