#pragma once
// The program body: single instance, process-wide objects, the forms, the
// start-up step and the event loop.
namespace qmx {

// Returns the process exit code: 0 after a normal end, non-zero when the
// start was refused or failed.
int RunProgram(int argc, char** argv);

}  // namespace qmx
