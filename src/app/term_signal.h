#pragma once
// SIGTERM and SIGINT as end requests, for the rest of the process's life:
// installed right after the crash flush and the watchdog (before the lock
// file is taken) and never removed, so that no later request ends the
// process by the signal (one in the first moments, before main, still does). The handler only writes the signal's number into a
// non-blocking, close-on-exec self-pipe; a thread of its own reads the pipe,
// so that a window thread busy with the end does not hold a request up.
// Every request goes to the program's end (ProgramEnd().Request()): the
// first begins the end (its deadline) and runs the window's handler on the
// GUI thread, when there is one; a second hurries the end, which then ends
// the process within a second (the program's watchdog).
#include <QObject>
#include <functional>
#include <string>

namespace qmx {

// Installs the handlers and the reader once per process; later calls only
// answer. False (errorText set) when the pipe, the reader or a handler
// failed.
bool InstallTermSignal(std::string& errorText);

// What the first request does: onSignal runs on context's thread with the
// signal number. A context that is destroyed is never called; ClearTermSignal
// drops the handler of that context (another context's stays).
void SetTermSignalHandler(QObject* context, std::function<void(int)> onSignal);
void ClearTermSignalHandler(QObject* context);

}  // namespace qmx
