#pragma once
// ThreadSanitizer's suppressions for a program built on Qt, which is not
// built with it: its code makes no access of its own that the sanitizer
// sees, but the calls it makes into the intercepted functions (malloc,
// free, memcpy, the pthread lock calls) are seen, without the locks and
// atomics of Qt that order them.
//
// called_from_lib: every intercepted call made from Qt's or glib's own code
// is ignored: their allocations and copies, which touch the program's
// memory too (a string or list the program hands to Qt), and their lock
// calls. race:tzset_internal: glibc's time-zone state, which localtime_r
// and mktime guard with glibc's own lock, which the sanitizer does not see.
// Everything the program's code does is reported, whatever called it (a
// menu action, a slot, a timer, a queued call); the program's hand-overs
// through Qt's event queue are made visible where they pass
// (widgets/queued_call.h).

namespace qmx {

inline constexpr const char* kQtTsanSuppressions =
    "called_from_lib:libQt6Core.so\n"
    "called_from_lib:libQt6Gui.so\n"
    "called_from_lib:libQt6Widgets.so\n"
    "called_from_lib:libglib-2.0.so\n"
    "race:tzset_internal\n";

}  // namespace qmx
