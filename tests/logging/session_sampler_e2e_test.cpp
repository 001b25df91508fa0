// A real counter session on the simulator ("DemoData") -> report thread ->
// stores -> TQMX_MultiSampler through TSessionSamplerSource, writing to a
// temporary folder, while the window thread changes the linear
// combinations (each change starts a new file with a new header). Nothing
// may hang, and every header must match the data lines below it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/event_thread.h"
#include "base/sync_list.h"
#include "fake_source.h"
#include "logging/session_source.h"
#include "sessions/report_thread.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"

namespace qmx::test {
namespace {

bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds cap) {
  const auto end = std::chrono::steady_clock::now() + cap;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class SessionSamplerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Multi_Finalize();
    Multi_SetReceiveEvent(&event_, false);
    CreateSyncList();
  }
  void TearDown() override {
    thread_.reset();
    registry_.Clear();
    Multi_Finalize();
    Multi_SetReceiveEvent(nullptr, false);
    FreeSyncList();
  }

  TZT_Event event_;
  TSessionRegistry registry_;
  std::unique_ptr<TQMX_ReportThread> thread_;
};

TEST_F(SessionSamplerE2E, LinearCombinationChangesWhileHeadersAreBuilt) {
  TTempDir dir;
  std::atomic<int> opened{0};
  TQMX_MultiSampler sampler(-1, [&](int32_t, int32_t code, int32_t, const std::string&, int32_t, bool) {
    if (code == kMsgLogOpened) opened.fetch_add(1);
  });
  sampler.SetDefaultFolder(dir.Path());
  auto s = std::make_shared<TZTSessionItem>(-1, 0, nullptr, nullptr);
  s->SetOpenParams("DemoData", ctUSB, 0x00FF00, "Bench");
  TSessionSamplerSource source(*s);
  sampler.BaseUpdateSessionList({&source});
  registry_.SetSession(0, s);
  ASSERT_EQ(s->OpenDevice(), "");
  thread_ = std::make_unique<TQMX_ReportThread>(registry_, &event_, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return s->QmbStore->GetChannelCount() > 0; }, std::chrono::seconds(60)));

  std::array<TEnableSet, kEnableSets> sets{};
  for (auto& e : sets[0]) e = true;
  sets[1][0] = true;
  TLogDefinition d(TSimpleLogDefinition(0, 0x0003, false, scStandard, sets));
  d.FileName = dir.Path() + "LC.txt";
  d.AddHeader = true;
  d.Enabled = true;
  sampler.BaseAddDefinition(d);

  // The window thread: each change is a new header. A watchdog fails the
  // test when a change does not return within 5 s.
  std::atomic<int> changes{0};
  std::atomic<bool> stop{false};
  std::thread window([&] {
    for (int k = 1; !stop.load(); ++k) {
      TLinearArray a = s->GetLinearArray();
      a[0].Name = fmt::format("Sum{}", k % 3);
      a[0].Factors[0] = 1.0;
      a[0].Factors[1] = k % 2 ? 0.5 : -0.25;
      s->SetLinearArray(a);
      changes.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (int target = 10; target <= 60; target += 10) {
    const int before = changes.load();
    const bool moving = WaitUntil([&] { return changes.load() > before; }, std::chrono::seconds(5));
    if (!moving) {
      ADD_FAILURE() << "the window thread is stuck";
      std::abort();  // a deadlock cannot be joined
    }
    WaitUntil([&] { return changes.load() >= target; }, std::chrono::seconds(30));
  }
  ASSERT_TRUE(WaitUntil([&] { return opened.load() >= 3; }, std::chrono::seconds(30)));
  stop = true;
  window.join();
  thread_.reset();
  sampler.BaseRemoveDefinition(0);

  int checkedFiles = 0;
  for (const auto& name : FilesIn(dir.Path())) {
    const auto lines = SplitCrLf(ReadFile(dir.Path() + name));
    size_t t = 0;
    while (t < lines.size() && !lines[t].empty() && lines[t][0] == '#') ++t;
    if (t == 0 || t >= lines.size()) continue;  // a file without data lines
    const std::string& title = lines[t - 1];
    ASSERT_EQ(title.rfind("#PC time", 0), 0u) << name;
    bool lincomb = false;
    for (size_t k = 0; k < t; ++k) {
      if (lines[k].rfind("#LinComb1:  ", 0) == 0) {
        lincomb = true;
        EXPECT_NE(lines[k].find("1  "), std::string::npos) << lines[k];
      }
    }
    EXPECT_TRUE(lincomb) << name << ": the combination in use is in the header";
    EXPECT_NE(title.find("LC1:Sum"), std::string::npos) << title;
    for (size_t k = t; k < lines.size(); ++k) {
      if (lines[k].find("# # ") != std::string::npos) continue;
      ASSERT_EQ(lines[k].size(), title.size()) << name << " line " << k << ": title and data columns differ";
    }
    ++checkedFiles;
  }
  EXPECT_GE(checkedFiles, 2);
}

}  // namespace
}  // namespace qmx::test
