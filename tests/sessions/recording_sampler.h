#pragma once
// A multi-sampler that records every call of the stores, for the tests.
#include <mutex>
#include <string>
#include <vector>

#include "sessions/sampler_intf.h"

namespace qmx::test {

class TRecordingSampler : public TMultiSamplerIntf {
 public:
  struct Call {
    std::string Op;  // "UpdateSession", "AddStrings", "AddStringsVirtual", ...
    int32_t Session = 0;
    bool IsCopy = false;
    int32_t Kind = 0;
    std::string Text;
    TMultiSamplerStrings Strings{};
  };

  void UpdateSession(int32_t s, bool c, int32_t kind, std::string_view text) override {
    Add({"UpdateSession", s, c, kind, std::string(text), {}});
  }
  void BaseSessionClosed(int32_t s, bool c) override { Add({"SessionClosed", s, c, 0, {}, {}}); }
  void BaseAddStrings(int32_t s, bool c, const TMultiSamplerStrings& st) override {
    Add({"AddStrings", s, c, 0, {}, st});
  }
  void BaseAddStringsVirtual(int32_t s, bool c, const TMultiSamplerStrings& st) override {
    Add({"AddStringsVirtual", s, c, 0, {}, st});
  }
  void BaseAddStringsSpecial(int32_t s, bool c, const TMultiSamplerStrings& st) override {
    Add({"AddStringsSpecial", s, c, 0, {}, st});
  }
  void BaseAddSingleString(int32_t s, bool c, std::string_view text) override {
    Add({"AddSingleString", s, c, 0, std::string(text), {}});
  }
  void BaseAddTimeStamp(int32_t s, bool c, int32_t tenths) override { Add({"AddTimeStamp", s, c, tenths, {}, {}}); }
  void SetSessionSyncTime(int32_t s, bool c, std::string_view text) override {
    Add({"SyncTime", s, c, 0, std::string(text), {}});
  }
  void BaseAddWarning(int32_t s, bool c, std::string_view text) override {
    Add({"AddWarning", s, c, 0, std::string(text), {}});
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Calls of one operation.
  std::vector<Call> Calls(const std::string& op) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> r;
    for (const auto& c : calls_)
      if (c.Op == op) r.push_back(c);
    return r;
  }
  // UpdateSession kinds in order.
  std::vector<int32_t> Events() const {
    std::vector<int32_t> r;
    for (const auto& c : Calls("UpdateSession")) r.push_back(c.Kind);
    return r;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Calls so far (it grows while reports arrive).
  size_t Size() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  // True once a call of op follows a time stamp of at least tenths. The
  // stamps rise: the search runs back from the newest call.
  bool AfterTimeStamp(int32_t tenths, const std::string& op) const {
    std::lock_guard lock(mutex_);
    bool seen = false;
    for (auto c = calls_.rbegin(); c != calls_.rend(); ++c) {
      if (c->Op == op) seen = true;
      if (c->Op != "AddTimeStamp") continue;
      if (c->Kind < tenths) return false;
      if (seen) return true;
    }
    return false;
  }

 private:
  void Add(Call c) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace qmx::test
