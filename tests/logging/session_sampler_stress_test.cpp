// Two demo counters at a 1 ms gate feed the real multi-sampler through the
// report thread while the window thread changes linear combinations,
// re-opens a source, renames channels, changes the separators and adds and
// removes definitions. A watchdog fails the test when either side stops
// moving for 5 s; under ThreadSanitizer no lock-order report may appear.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include "demo_road.h"
#include "fake_source.h"
#include "logging/session_source.h"
#include "sessions/zt_session.h"
#include "zt_session_access.h"

namespace qmx::test {
namespace {

using Clock = std::chrono::steady_clock;

// Fails (and ends the process: a deadlock cannot be joined) when a counter
// does not move for 5 s.
class TWatchdog {
 public:
  // Call this before Start: the thread walks items_ without a lock. The counter is only pointed to
  // and must outlive the thread. The 5 s run from this call until the first change is seen.
  void Watch(const char* what, const std::atomic<int64_t>* counter) { items_.push_back({what, counter, 0, Clock::now()}); }
  void Start() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (auto& i : items_) {
          const int64_t v = i.Counter->load();
          // Any change counts as progress, however small; the time restarts when the poll sees it,
          // so a stall is noticed up to about 100 ms late.
          if (v != i.Last) {
            i.Last = v;
            i.Since = Clock::now();
          } else if (Clock::now() - i.Since > std::chrono::seconds(5)) {
            std::cerr << "watchdog: " << i.What << " stuck for 5 s\n";
            std::abort();
          }
        }
      }
    });
  }
  ~TWatchdog() {
    stop_ = true;
    // The join keeps items_ alive until the thread has left its loop, and destroying a thread that
    // is still joinable would end the process.
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct TItem {
    const char* What;
    const std::atomic<int64_t>* Counter;
    int64_t Last;
    Clock::time_point Since;
  };
  std::vector<TItem> items_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Counts the report thread's passes through the session (its progress).
class TCountingSession : public TZTSessionItem {
 public:
  using TZTSessionItem::TZTSessionItem;
  bool GetReport() override {
    // Counted before the inherited call, so a pass that blocks inside it leaves the count standing
    // and the watchdog sees it.
    Reports.fetch_add(1);
    return TZTSessionItem::GetReport();
  }
  std::atomic<int64_t> Reports{0};
};

class SessionSamplerStress : public TDemoRoadTest {};

// Each pair is a session index and its kinds, added in the order given: {{1, 0x0001}, {0, 0x0002}}
// puts session 1 first.
TLogDefinition Def(const std::string& file, std::initializer_list<std::pair<int32_t, uint16_t>> sources) {
  TLogDefinition d;
  for (const auto& [index, kinds] : sources) {
    std::array<TEnableSet, kEnableSets> sets{};
    for (auto& e : sets[0]) e = true;
    sets[1][0] = sets[1][1] = true;
    d.AddSimple(TSimpleLogDefinition(index, kinds, false, scStandard, sets));
  }
  d.FileName = file;
  d.AddHeader = true;
  d.Enabled = true;
  d.FileSize = 1;  // the smallest limit: a new file (and header) every few hundred lines
  return d;
}

TEST_F(SessionSamplerStress, WindowChangesWhileTwoFastSourcesAreLogged) {
  TTempDir dir;
  std::atomic<int64_t> opened{0};
  TQMX_MultiSampler sampler(-1, [&](int32_t, int32_t code, int32_t, const std::string&, int32_t, bool) {
    if (code == kMsgLogOpened) opened.fetch_add(1);
  });
  sampler.SetDefaultFolder(dir.Path());
  std::vector<std::shared_ptr<TCountingSession>> sessions;
  std::vector<std::unique_ptr<TSessionSamplerSource>> sources;
  std::vector<TSamplerSource*> list;
  for (int32_t i = 0; i < 2; ++i) {
    auto s = std::make_shared<TCountingSession>(-1, i, nullptr, nullptr);
    ZtState::DemoRate(*s) = 0;  // 1 ms
    s->SetOpenParams("DemoData", ctUSB, 0x00FF00, fmt::format("Bench{}", i));
    // The source refers to the session, and the list keeps plain pointers to the sources. Holding
    // them by unique_ptr keeps those addresses valid when the vector grows.
    sources.push_back(std::make_unique<TSessionSamplerSource>(*s));
    list.push_back(sources.back().get());
    registry_.SetSession(i, s);
    ASSERT_EQ(s->OpenDevice(), "");
    sessions.push_back(s);
  }
  sampler.BaseUpdateSessionList(list);
  StartReportThread();

  sampler.BaseAddDefinition(Def(dir.Path() + "A.txt", {{0, 0x0003}}));
  sampler.BaseAddDefinition(Def(dir.Path() + "AB.txt", {{0, 0x0001}, {1, 0x0003}}));

  std::atomic<int64_t> windowSteps{0};
  // Declared after the sessions and windowSteps, so it is destroyed, and its thread joined, before
  // the counters it reads.
  TWatchdog watchdog;
  watchdog.Watch("report thread (source A)", &sessions[0]->Reports);
  watchdog.Watch("window thread", &windowSteps);
  watchdog.Start();

  const auto end = Clock::now() + std::chrono::seconds(20);
  int32_t extra = -1;
  for (int k = 1; Clock::now() < end; ++k) {
    TZTSessionItem& a = *sessions[0];
    TZTSessionItem& b = *sessions[1];
    TLinearArray lc = a.GetLinearArray();
    // Name and factor both differ from the pass before: k = 1 gives LC1 with 0.5, k = 2 gives LC2
    // with -0.5, k = 4 gives LC0.
    lc[0].Name = fmt::format("LC{}", k % 4);
    lc[0].Factors[0] = 1.0;
    lc[0].Factors[1] = (k % 2) ? 0.5 : -0.5;
    a.SetLinearArray(lc);
    if (k % 5 == 0) {
      TZT_ChannelData names = b.Channels;
      SetChannelDataName(names, 1, fmt::format("Maser{}", k));
      b.SetChannelData(names);
    }
    if (k % 7 == 0) {
      // The separator alternates: comma at k = 7, point at 14, comma at 21. The setting goes first
      // because the stores and the sampler's options are then filled from it, and the sampler is
      // told last.
      Settings->SetDecSepLog(k % 14 == 0 ? '.' : ',');
      for (auto& s : sessions) s->SetStoreSeparators(Settings->FormatLog.DecimalSeparator, '.');
      TSamplerOptions o = sampler.Options();
      o.DecSepLog = Settings->FormatLog.DecimalSeparator;
      sampler.SetOptions(o);
      sampler.SettingsChanged(0x02);
    }
    if (k % 11 == 0) {
      // extra is the index of the added definition, or -1 when there is none. So k = 11 adds
      // X11.txt, k = 22 removes that definition and k = 33 adds X33.txt.
      if (extra < 0) {
        extra = sampler.BaseAddDefinition(Def(dir.Path() + fmt::format("X{}.txt", k), {{1, 0x0001}, {0, 0x0002}}));
      } else {
        sampler.BaseRemoveDefinition(extra);
        extra = -1;
      }
    }
    if (k % 23 == 0) {
      b.CloseDevice(false);
      ASSERT_EQ(b.OpenDevice(), "");
    }
    // Counted once at the end of a pass, so all the calls above, closing and re-opening the device
    // included, share one 5 s allowance.
    windowSteps.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The watchdog runs until the test returns, and from here neither counter moves, so what is left
  // has to finish within the same 5 s.
  thread_.reset();
  // The two lasting definitions account for two openings if each opens a single file; more than
  // four needs new files during the run.
  EXPECT_GT(opened.load(), 4) << "headers were built while the window changed things";
  EXPECT_GT(sessions[0]->Reports.load(), 100);
}

}  // namespace
}  // namespace qmx::test
