#pragma once
// The program's ThreadSanitizer suppressions (widgets/tsan_qt.h) in a test
// program. Include in one file of a test program.
#include "widgets/tsan_qt.h"

extern "C" const char* __tsan_default_suppressions() { return qmx::kQtTsanSuppressions; }
