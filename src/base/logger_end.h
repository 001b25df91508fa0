#pragma once
// What the program's end asks of the loggers while their writer may hang.
#include <cstdint>

namespace qmx {

// Debug lines handed over and neither written nor told yet: what the end
// loses if the loggers' writer hangs now. Reads an atomic only.
uint64_t LogUnsettledLines();

}  // namespace qmx
