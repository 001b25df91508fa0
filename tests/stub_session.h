#pragma once
// A session without a device: every operation of the session base that a
// real session must answer does nothing. The store is a counter store made
// by CreateDatamanager; tests derive from it and add what they need.
#include <memory>
#include <string>
#include <string_view>

#include "sessions/qmb_data.h"
#include "sessions/session_item.h"

namespace qmx::test {

class TStubSession : public TSessionItem {
 public:
  explicit TStubSession(std::string_view name = {}) : TSessionItem(name) {}

  TQMB_DataManagement& Store() { return *static_cast<TQMB_DataManagement*>(Datamanager.get()); }

  void SetChannelData(const TZT_ChannelData& d) override { Channels = d; }
  std::shared_ptr<TDataManagement> CreateDatamanager() override {
    return std::make_shared<TQMB_DataManagement>(-1, Index, false);
  }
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
