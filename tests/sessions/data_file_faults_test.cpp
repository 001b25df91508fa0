// A source's report data file on a disk that hangs or fails: the report
// thread goes on reading every source, the window's calls return at once,
// the queue keeps within its bound, and the user is told once what was not
// written. Two simulator sessions, the real report thread and the real
// source API; the file calls come from a fault-injecting layer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "append_file_faults.h"
#include "base/event_thread.h"
#include "base/sync_list.h"
#include "base/window_thread.h"
#include "sessions/report_thread.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "zt_fixture.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

using test::TFaultyAppendFiles;
using test::WaitUntil;

constexpr int64_t kBound = 32 * 1024;

// Counts the reports each session hands to the sampler.
class TCountingSampler : public TMultiSamplerIntf {
 public:
  void UpdateSession(int32_t, bool, int32_t, std::string_view) override {}
  void BaseSessionClosed(int32_t, bool) override {}
  void BaseAddStrings(int32_t s, bool c, const TMultiSamplerStrings&) override {
    if (!c && s >= 0 && s < 2) ++reports_[size_t(s)];
  }
  void BaseAddStringsVirtual(int32_t, bool, const TMultiSamplerStrings&) override {}
  void BaseAddStringsSpecial(int32_t, bool, const TMultiSamplerStrings&) override {}
  void BaseAddSingleString(int32_t, bool, std::string_view) override {}
  void BaseAddTimeStamp(int32_t, bool, int32_t) override {}
  void SetSessionSyncTime(int32_t, bool, std::string_view) override {}
  void BaseAddWarning(int32_t, bool, std::string_view) override {}
  int64_t Reports(int32_t s) const { return reports_[size_t(s)].load(); }

 private:
  std::array<std::atomic<int64_t>, 2> reports_{};
};

class DataFileFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Multi_Finalize();
    Multi_SetReceiveEvent(&event_, false);
    CreateSyncList();
    SetMultiSampler(&sampler_);
    for (int32_t i = 0; i < 2; ++i) {
      auto s = std::make_shared<TZTSessionItem>(-1, i, nullptr, messages_.Callback());
      s->SetOpenParams("DemoData", ctUSB, 0x00FF00, "");
      ZtState::ClearBuffer(*s) = true;
      ZtState::DemoRate(*s) = 0;  // 1 ms
      registry_.SetSession(i, s);
      ASSERT_EQ(s->OpenDevice(), "");
      ASSERT_EQ(s->SetDebugPath(dir_.Path()), "");
      sessions_[size_t(i)] = s;
    }
    thread_ = std::make_unique<TQMX_ReportThread>(registry_, &event_, messages_.Callback());
    // At the 1 ms gate from here on.
    for (int32_t i = 0; i < 2; ++i) ASSERT_TRUE(WaitUntil([&] { return sampler_.Reports(i) > 200; }));
  }
  void TearDown() override {
    for (auto& s : sessions_) {
      if (!s) continue;
      thread_->RemoveSession(s.get());
      s->CloseDevice(true);
    }
    thread_.reset();
    registry_.Clear();
    sessions_ = {};
    Multi_Finalize();
    Multi_SetReceiveEvent(nullptr, false);
    SetMultiSampler(nullptr);
    FreeSyncList();
  }

  // Both sessions hand on n more reports.
  bool BothGoOn(int64_t n) {
    const int64_t a = sampler_.Reports(0), b = sampler_.Reports(1);
    return WaitUntil([&] { return sampler_.Reports(0) >= a + n && sampler_.Reports(1) >= b + n; });
  }
  std::vector<std::string> Messages(const std::string& part) const {
    std::vector<std::string> r;
    for (const auto& m : messages_.All())
      if (m.Text.find(part) != std::string::npos) r.push_back(m.Text);
    return r;
  }
  TSourceItem& SourceA() { return *Multi_GetSource(ZtState::MultiID(*sessions_[0])); }
  bool Recording() const { return sessions_[0]->Snapshot()->SaveReportData; }

  test::TTempDir dir_;
  // Outlives the sessions: their files are closed before it goes.
  TFaultyAppendFiles files_{kBound};
  TZT_Event event_;
  TCountingSampler sampler_;
  test::TMessageLog messages_;
  TSessionRegistry registry_;
  std::array<std::shared_ptr<TZTSessionItem>, 2> sessions_;
  std::unique_ptr<TQMX_ReportThread> thread_;
};

// The lines of a report data file; false when one is not ended by CR LF.
bool SplitLines(const std::string& data, std::vector<std::string>& lines) {
  size_t at = 0;
  while (at < data.size()) {
    const size_t end = data.find("\r\n", at);
    if (end == std::string::npos) return false;
    lines.push_back(data.substr(at, end - at));
    at = end + 2;
  }
  return true;
}

TEST_F(DataFileFaultsTest, AHangingReportDataFileStopsNeitherTheReportThreadNorTheWindow) {
  TFaultyAppendFiles& files = files_;
  files.Set(TFaultyAppendFiles::fHang, "_A_ZT_ReportData.txt");
  sessions_[0]->SetSaveReportData(true);
  ASSERT_TRUE(WaitUntil([&] { return Recording(); }));
  ASSERT_TRUE(files.AwaitHanging());

  // The report thread reads on, the recording source too, far past what the queue holds.
  ASSERT_TRUE(BothGoOn(3 * kBound / 100)) << "the report thread waited for the disk";
  EXPECT_LE(AppendFileQueueHighWater(), kBound);

  // The window asks for the file and stops it while the write is still held.
  std::string name;
  auto window = std::async(std::launch::async, [&] {
    SetWindowThread(true);
    name = SourceA().ReportFileName();
    const int32_t stopped = Multi_StopSaveReportData(ZtState::MultiID(*sessions_[0]));
    SetWindowThread(false);
    return stopped;
  });
  ASSERT_EQ(window.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the window waited for the disk";
  EXPECT_EQ(window.get(), rsReport);
  EXPECT_NE(name.find("_A_ZT_ReportData.txt"), std::string::npos) << name;
  EXPECT_EQ(SourceA().ReportFileName(), "");
  ASSERT_TRUE(BothGoOn(100));

  // Released: the queued lines are written, the count of the others is told once.
  files.Release();
  ASSERT_TRUE(WaitAppendFileWritersEnded(30000));
  ASSERT_TRUE(WaitUntil([&] { return !Messages("lines not written").empty(); }));
  ASSERT_TRUE(BothGoOn(100));
  const auto told = Messages("lines not written");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind("Report data file " + name + ": ", 0), 0u) << told[0];
  int64_t dropped = 0;
  std::istringstream(told[0].substr(told[0].find(": ") + 2)) >> dropped;
  EXPECT_GT(dropped, 0) << told[0];

  std::vector<std::string> lines;
  ASSERT_TRUE(SplitLines(test::ReadFile(name), lines)) << "an incomplete line";
  ASSERT_GT(lines.size(), 10u);
  // In order and without a gap: the drops came after the last written line.
  // The simulator's first channel gains 10000 cycles per 1 ms report (its
  // noise moves the whole cycles by one at most).
  std::vector<int64_t> phases;
  for (const auto& l : lines)
    if (l.starts_with("0000;")) phases.push_back(std::stoll(l.substr(5)));
  ASSERT_GT(phases.size(), 10u);
  int64_t unlike = 0;
  for (size_t i = 1; i < phases.size(); ++i) unlike += std::abs(phases[i] - phases[i - 1] - 10000) > 1 ? 1 : 0;
  EXPECT_EQ(unlike, 0);
}

TEST_F(DataFileFaultsTest, AFailingReportDataFileIsToldOnceAndStopsNothingElse) {
  TFaultyAppendFiles& files = files_;
  // A queue of the program's size: a writer that a loaded machine runs late
  // must not drop lines here, only fail them.
  SetAppendFileLayer(&files, 48 << 20);
  files.Set(TFaultyAppendFiles::fFail, "_A_ZT_ReportData.txt");
  sessions_[0]->SetSaveReportData(true);
  ASSERT_TRUE(WaitUntil([&] { return Recording(); }));
  ASSERT_TRUE(WaitUntil([&] { return files.Failures() > 100; }));
  ASSERT_TRUE(BothGoOn(200));
  const auto told = Messages("write error");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("Report data file "), std::string::npos);
  EXPECT_NE(told[0].find("_A_ZT_ReportData.txt: write error: No space left on device"), std::string::npos) << told[0];
  EXPECT_TRUE(Recording()) << "the recording goes on";
  EXPECT_TRUE(Messages("lines not written").empty());
}

}  // namespace
}  // namespace qmx
