#include "demo_road.h"

#include <thread>

namespace qmx::test {

void TDemoRoadTest::SetUp() {
  Multi_Finalize();
  Multi_SetReceiveEvent(&event_, false);
  CreateSyncList();
  Settings = std::make_unique<TQMXSettings>();
}

void TDemoRoadTest::TearDown() {
  thread_.reset();
  registry_.Clear();
  Multi_Finalize();
  Multi_SetReceiveEvent(nullptr, false);
  Settings.reset();
  FreeSyncList();
}

void TDemoRoadTest::StartReportThread() { thread_ = std::make_unique<TQMX_ReportThread>(registry_, &event_, nullptr); }

bool TDemoRoadTest::WaitUntil(const std::function<bool()>& cond, std::chrono::seconds cap) {
  const auto end = std::chrono::steady_clock::now() + cap;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace qmx::test
