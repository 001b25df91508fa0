#pragma once
// Helpers shared by the source files of the network device.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/hirestime.h"
#include "base/window_thread.h"

namespace qmx::netdev {

inline constexpr int kCloseWaitSteps = 20;
inline constexpr int kCloseWaitStepMs = 10;
inline constexpr int kRepeatCalls = 4;

// Set on a device's recovery thread while it runs the recovery.
inline thread_local bool tOnRecoveryThread = false;

// Registrations this program could not cancel (MissingDisconnectsList).
struct TMissingStore {
  std::mutex Lock;
  std::vector<std::string> Entries;
};

TMissingStore& Missing();

inline void Sleep(int ms) {
  CheckNoShortLockHeld("a sleep");
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline TTicks NowTick() { return std::max<TTicks>(1, GetTickCountMs()); }

inline std::string MissingEntry(uint8_t user, uint16_t port) {
  return fmt::format("UserID={}Port={:04X}", user, port);
}

}  // namespace qmx::netdev
