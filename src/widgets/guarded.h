#pragma once
// Paint, slot and timer handlers run their bodies through Guarded: an
// exception is written to the debug log and never reaches Qt's event code.
#include <exception>
#include <string_view>
#include <utility>

#include "base/debug_conf.h"

namespace qmx {

// Logs the exception being handled under the text where.
void LogGuardedFailure(std::string_view where) noexcept;

// Runs body; returns false when it threw (the failure is logged).
template <class F>
bool Guarded(std::string_view where, F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return true;
  } catch (...) {
    LogGuardedFailure(where);
    return false;
  }
}

}  // namespace qmx
