#pragma once
// A counter session whose report source and command path are scripted, with
// its messages, thread events and multi-sampler calls recorded.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/sync_list.h"
#include "recording_sampler.h"
#include "sessions/zt_session.h"
#include "zt_session_access.h"

namespace qmx::test {

struct TMessage {
  int32_t Session = 0;
  int32_t Code = 0;
  std::string Text;
  int32_t Kind = 0;
  bool FromThread = false;
  int32_t Value = 0;
};

class TMessageLog {
 public:
  TMessageCallback Callback() {
    return [this](int32_t s, int32_t code, int32_t value, const std::string& text, int32_t kind, bool thread) {
      std::lock_guard lock(mutex_);
      list_.push_back({s, code, text, kind, thread, value});
    };
  }
  std::vector<TMessage> All() const {
    std::lock_guard lock(mutex_);
    return list_;
  }
  std::vector<TMessage> WithCode(int32_t code) const {
    std::vector<TMessage> r;
    for (const auto& m : All())
      if (m.Code == code) r.push_back(m);
    return r;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    list_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TMessage> list_;
};

// Reports come from Script (status, line, device ms); SendCommand records
// the bytes and answers SendResult unless PassCommands hands them to the API.
class TScriptedSession : public TZTSessionItem {
 public:
  TScriptedSession(int32_t index, TMessageCallback onMessage)
      : TZTSessionItem(-1, index, nullptr, std::move(onMessage)) {}

  struct TItem {
    int32_t Status;
    std::string Line;
    int64_t Ms;
  };
  void Script(int32_t status, std::string line, int64_t ms = -1) { Items.push_back({status, std::move(line), ms}); }

  int32_t ReadReport(std::string& line) override {
    if (Items.empty()) {
      line.clear();
      return rsReport;
    }
    TItem i = Items.front();
    Items.pop_front();
    if (i.Ms != -1) ZtState::DeviceMs(*this) = i.Ms;
    line = i.Line;
    return i.Status;
  }
  bool SendCommand(const std::string& command) override {
    Sent.push_back(command);
    if (PassCommands) return TZTSessionItem::SendCommand(command);
    return SendResult;
  }

  std::deque<TItem> Items;
  std::vector<std::string> Sent;
  bool SendResult = true;
  bool PassCommands = false;
};

// Takes every thread event from the list.
inline std::vector<std::unique_ptr<TMainSyncData>> TakeEvents() {
  std::vector<std::unique_ptr<TMainSyncData>> r;
  while (auto e = TakeSync()) r.push_back(std::move(e));
  return r;
}

}  // namespace qmx::test
