#pragma once
// View kinds and the callback through which views report to the main window.
#include <cstdint>
#include <functional>
#include <string>

namespace qmx {

class TSessionItem;  // the session base of the sessions layer; views never own it

enum TChildKind : int32_t {
  ckGraphic = 1,
  ckAllan = 2,
  ckText = 3,
  ckRaw = 4,
  ckTextAllan = 5,
  ckHMV = 6,
  ckTextSensor = 7,
  ckMessage = 8,
  ckWIO = 9,
};

// Component name prefix of a kind ("GraphicChild_" ...); empty outside 1..9.
std::string ChildKindPrefix(int32_t kind);

// Events of the notify callback.
inline constexpr int32_t kChildDestroyed = 0;
inline constexpr int32_t kChildActivated = 1;

// (event, view number); the main window's answer to activation and destruction.
using TChildNotifyCallback = std::function<void(int32_t event, int32_t childIndex)>;

}  // namespace qmx
