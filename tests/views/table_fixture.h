#pragma once
// A counter session with a real QMB data store, fed with text reports, for
// the table view tests.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "sessions/qmb_data.h"
#include "sessions/session_item.h"
#include "stub_session.h"

namespace qmx::test {

class TTableTestSession : public TStubSession {
 public:
  TTableTestSession(int32_t index, std::shared_ptr<TDataManagement> store) {
    BaseCreate(-1, index);
    Datamanager = std::move(store);
    InitChannelData(Channels, cdkReal);
    Channels.Count = 24;
    for (int32_t i = 1; i <= 24; ++i) SetChannelDataEnabled(Channels, i, true);
    OpenString = "tcp:127.0.0.1";
  }
  ~TTableTestSession() override { BaseDestroy(); }
  std::shared_ptr<TDataManagement> CreateDatamanager() override { return Datamanager; }
};

// Header word: mode in bits 12..14, interval index in bits 8..11.
inline int32_t TestHeaderWord(int32_t mode, int32_t intervalIndex = 9) { return (mode << 12) | (intervalIndex << 8); }

// A $7900 report of interval values in nanoseconds.
inline std::string TestHmvReport(const std::vector<double>& ns) {
  std::string s = "7900;";
  for (double v : ns) s += fmt::format("{:>13.2f};", v);
  return s;
}

inline std::string TestTextReport(int32_t mode, const std::vector<std::string>& values) {
  std::string s = fmt::format("{:04X}", TestHeaderWord(mode));
  for (const auto& v : values) s += fmt::format(";{:>26}", v);
  return s;
}

}  // namespace qmx::test
