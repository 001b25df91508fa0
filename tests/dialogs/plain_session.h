/*
 * Gives tests a concrete session that talks to no device: the constructor runs BaseCreate, keeps
 * the given store and sets up 24 channels, the destructor runs BaseDestroy, and the other
 * overrides mostly do nothing or answer empty values.
 */
#pragma once
// A session without device for the view dialogs' tests: a store of any kind
// and a session type (0 counter, 1 sensor).
#include <memory>
#include <string>

#include "sessions/data_management.h"
#include "sessions/session_item.h"

namespace qmx::test {

class TPlainSession : public TSessionItem {
 public:
  TPlainSession(int32_t index, std::shared_ptr<TDataManagement> store, int32_t type) {
    BaseCreate(-1, index);
    Datamanager = std::move(store);
    SessionType = type;
    // Every type other than 0 gets sensor channels, not just 1.
    InitChannelData(Channels, type == 0 ? cdkReal : cdkSensor);
    Channels.Count = 24;
  }
  ~TPlainSession() override { BaseDestroy(); }
  void SetChannelData(const TZT_ChannelData& d) override { Channels = d; }
  // Hands out the store given to the constructor, so the test and the session share one object.
  std::shared_ptr<TDataManagement> CreateDatamanager() override { return Datamanager; }
  void AddError(int32_t, int32_t, const std::string&) override {}
  void AddInfo(int32_t, int32_t, const std::string&) override {}
  void AddWarning(int32_t, int32_t, const std::string&) override {}
  void UpdateOptions(uint8_t) override {}
  void SetCommand(const std::string&, const std::string&) override {}
  std::string Debug(bool) override { return {}; }
  void DebugFlags(bool, bool) override {}
  std::string OpenDevice() override { return {}; }
  void CloseDevice(bool) override {}
  bool GetReport() override { return false; }
};

}  // namespace qmx::test
