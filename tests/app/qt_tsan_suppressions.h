#pragma once
// Qt is not built with ThreadSanitizer: the hand-overs inside its own thread
// pool look like races to it. Races of this code have no Qt frames.
// Include in one file of a test program.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\nrace:libQt6Gui.so\nrace:libglib-2.0.so\nrace:tzset_internal\n";
}
