// The report thread adds reports while the window thread reads: every reader
// takes the store's lock (checked under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log_capture.h"
#include "sessions/clock_alarm.h"
#include "sessions/hmv_data.h"
#include "sessions/zt_session.h"
#include "store_fixture.h"
#include "wait_until.h"

namespace qmx {
namespace {

TEST(StoreThreadsTest, ReadersWhileReportsAreAdded) {
  test::TStoreFixture f;
  TClockAlarmDefs defs;
  defs.GetItem(1).Alarm = true;
  defs.GetItem(1).Freq = 10e6;
  defs.GetItem(1).Eps = 1;
  defs.ResetState();
  f.Store->SetClockAlarms(&defs);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const int32_t word = test::HeaderWord(rmFrequency);
    for (int i = 0; i < 1500; ++i) {
      const std::string v = fmt::format("{:.6f}", 10000.0 + (i % 7) * 1e-6);
      f.Store->ExtractData(test::TextReport(word, {v, v, v}), 1000 * (i + 1));
      if (i % 500 == 0) f.Store->LostData();
    }
    done = true;
  });
  size_t reads = 0;
  do {  // at least one round, even when the writer is done first
    const int32_t last = f.Store->GetLastIndex(0);
    reads += f.Store->GetFreqAbsValues(false, 1, last, 3).size();
    reads += f.Store->GetValueText(vkFreqAbs, 2).size();
    reads += f.Store->GetDataStrings().Frequency.size();
    reads += f.Store->GetAllanValues(1).size();
    reads += f.Store->GetNewCount(-1, 0);
    reads += f.Store->IsClockAlarm(1) ? 1 : 0;
    f.Store->WithClockAlarms([](TClockAlarmDefs& d) { d.GetItem(1).Eps = 1; });
    f.Store->SetLinCombFactor(reads % 2 ? 1.0 : 0.0, 1, 1);
  } while (!done);
  writer.join();
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(f.Store->GetChannelCount(), 3);
}

TEST(StoreThreadsTest, HmvCalibrationWhileReportsAreAdded) {
  THMV_DataManagement hmv(-1, 0, false);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 1500; ++i) hmv.ExtractHmvData("7900;       100.00;       130.00;");
    done = true;
  });
  std::array<double, 24> cal{};
  int n = 0;
  while (!done) {
    cal[1] = (n++ % 3);
    hmv.SetCalibrationData(cal);
    hmv.GetValueText(1, 2);
    hmv.GetValues(false, 2, 0, 4);
  }
  writer.join();
  // A calibration change resets the store; the reader's last one may come
  // after the writer's last report, so one more report sets the count.
  hmv.ExtractHmvData("7900;       100.00;       130.00;");
  EXPECT_EQ(hmv.GetChannelCount(), 2);
}

// The window thread makes and frees the copy session, which renames the
// shared HMV store, while the counter's change worker sets the calibration
// the new-source dialog chose and the store writes its name into the log.
TEST(StoreThreadsTest, CopySessionComesAndGoesWhileTheCalibrationIsSet) {
  testing::TLogCapture log;
  auto counter = std::make_shared<TZTSessionItem>(log.Id(), 2, nullptr, nullptr);
  constexpr int kChanges = 200;
  for (int i = 0; i < kChanges; ++i) counter->QueueUseDeviceCalibration(i % 2 == 0);
  int copies = 0;
  std::shared_ptr<TZTSessionItem> copy;
  do {  // at least one copy, even when the worker is done first
    copy.reset();  // the window frees the old copy before it makes the new one
    copy = TZTSessionItem::CopyHMVPart(*counter);
    EXPECT_EQ(counter->GetHmvStore()->GetName(), "THMV_DataManagement[2/True]");
    ++copies;
  } while (counter->WindowChangesPending() > 0);
  EXPECT_GT(copies, 0);
  // The copy made while the worker switched keeps the switch's last state.
  EXPECT_EQ(copy->GetUseDeviceCalibration(), counter->GetUseDeviceCalibration());
  copy.reset();
  EXPECT_EQ(counter->GetHmvStore()->GetName(), "THMV_DataManagement[2/False]");
  ASSERT_TRUE(test::WaitUntil([&] { return log.CountLines(".SetCalibrationData ") >= kChanges; }));
  EXPECT_GE(log.CountLines("THMV_DataManagement[2/"), kChanges);
}

}  // namespace
}  // namespace qmx
