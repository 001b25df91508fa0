#include "widgets/guarded.h"

#include <stdexcept>
#include <string>

namespace qmx {

void LogGuardedFailure(std::string_view where) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      DebugLogException(where, e);
    } catch (...) {
      DebugLogException(where, std::runtime_error("unknown exception"));
    }
  } catch (...) {
    // Logging itself failed; nothing more can be done here.
  }
}

}  // namespace qmx
