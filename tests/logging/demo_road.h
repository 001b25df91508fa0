#pragma once
// The real road from the simulator to the multi-sampler: the source API with
// its receive event, the thread-event list, the settings and a report thread
// over a session registry. Fixtures derive from it.
#include <gtest/gtest.h>

#include <memory>

#include "base/event_thread.h"
#include "base/qmx_settings.h"
#include "base/sync_list.h"
#include "sessions/report_thread.h"
#include "sources/source_api.h"
#include "wait_until.h"

namespace qmx::test {

class TDemoRoadTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void StartReportThread();

  TZT_Event event_;
  TSessionRegistry registry_;
  std::unique_ptr<TQMX_ReportThread> thread_;
};

}  // namespace qmx::test
