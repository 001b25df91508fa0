#pragma once
// ThreadSanitizer's suppressions for a program built on Qt, which is not
// built with it: its code makes no access of its own that the sanitizer
// sees, but the allocations and copies it calls (malloc, free, memcpy) are
// seen, without the locks and atomics of Qt that order them.
//
// called_from_lib: those calls made by Qt's (and glib's) own code are not
// seen; their lock calls still are. race_top: a report is hidden when the
// top frame of one of its racing accesses lies in the library itself.
// Everything the program's code does is reported, whatever called it (a
// menu action, a slot, a timer, a queued call); the program's hand-overs
// through Qt's event queue are made visible where they pass
// (widgets/queued_call.h). glibc's time-zone lock is not seen either.

namespace qmx {

inline constexpr const char* kQtTsanSuppressions =
    "called_from_lib:libQt6Core.so\n"
    "called_from_lib:libQt6Gui.so\n"
    "called_from_lib:libQt6Widgets.so\n"
    "called_from_lib:libglib-2.0.so\n"
    "race_top:libQt6Core.so\n"
    "race_top:libQt6Gui.so\n"
    "race_top:libQt6Widgets.so\n"
    "race_top:libglib-2.0.so\n"
    "race:tzset_internal\n";

}  // namespace qmx
