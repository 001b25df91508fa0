/*
 * Sets up and takes down the process-wide source API, settings and sync list around each test; the
 * report thread starts only on request.
 */
#include "demo_road.h"

namespace qmx::test {

void TDemoRoadTest::SetUp() {
  Multi_Finalize();
  Multi_SetReceiveEvent(&event_, false);
  CreateSyncList();
  Settings = std::make_unique<TQMXSettings>();
}

void TDemoRoadTest::TearDown() {
  // The thread was given registry_ and event_, so it goes before either is cleared or detached.
  thread_.reset();
  registry_.Clear();
  Multi_Finalize();
  Multi_SetReceiveEvent(nullptr, false);
  Settings.reset();
  FreeSyncList();
}

void TDemoRoadTest::StartReportThread() { thread_ = std::make_unique<TQMX_ReportThread>(registry_, &event_, nullptr); }

}  // namespace qmx::test
