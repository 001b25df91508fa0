#pragma once
// TSessionShellHooks: the window parts that follow the session list of the
// shell (the per-session menus and commands). The shell calls them on the
// window thread; every call names the session by its index.
#include <cstdint>

namespace qmx {

// The item of the connection dialog's "Transmit Channels" box for a data
// store's channel count: 0 ("all") for 0 and for 24 or more.
inline int32_t TransmitItemOfChannelCount(int32_t count) { return count <= 0 || count >= 24 ? 0 : count; }

class TSessionShellHooks {
 public:
  virtual ~TSessionShellHooks() = default;
  // Session index now holds a session (added, restored or replaced).
  virtual void SessionAdded(int32_t index) = 0;
  // Session index is about to go (removed, or replaced: SessionAdded follows).
  virtual void SessionRemoved(int32_t index) = 0;
  // Name, colour or options changed in place.
  virtual void SessionEdited(int32_t index) = 0;
  // A replacement waits for the next tick: the session's commands are off.
  virtual void SessionChangePending(int32_t index) = 0;
  // The transmit-channel choice of the connection dialog (0: all, 1..23).
  virtual void ChannelTransmit(int32_t index, int32_t count) = 0;
  // Thread events of the session that its menu entries follow.
  virtual void ModeChanged(int32_t index, int32_t mode) = 0;
  virtual void RateChanged(int32_t index, int32_t rateIndex) = 0;
  virtual void ScramblerChanged(int32_t index, int32_t state) = 0;
  virtual bool ReSync(int32_t index) = 0;
  // swQMBOnly / swHMVOnly.
  virtual void SessionPartsChanged(int32_t index, bool hmvOnly) = 0;
};

}  // namespace qmx
