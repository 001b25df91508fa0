#pragma once
// The callbacks the main window hands to its sessions.
#include <cstdint>
#include <functional>
#include <string>

#include "base/messages.h"  // TMessageKind

namespace qmx {

class TSessionItem;

// One message for the message list. Sessions always pass fromThread = true:
// the main window then only queues it and leaves window work to its timer.
// sessionIndex -2: no session.
using TMessageCallback = std::function<void(int32_t sessionIndex, int32_t code, int32_t value,
                                            const std::string& text, int32_t kind, bool fromThread)>;

// A session's open parameters or connection changed (nullptr: some session).
using TSessionUpdateCallback = std::function<void(TSessionItem* session)>;

}  // namespace qmx
