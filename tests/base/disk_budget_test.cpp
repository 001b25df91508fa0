// The one budget for everything queued for a disk: droppable work finds no
// room beyond the size less the reserve, work that must not be dropped is
// always counted, and the data files' writers and the loggers share it, so
// that with both disks stalled the queued bytes stay within it while the
// drops are counted as each queue counts them.
#include "base/disk_budget.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "append_file_faults.h"
#include "base/append_file_writer.h"
#include "base/logger.h"
#include "base/utils.h"
#include "temp_dir.h"
#include "test_gate.h"
#include "wait_until.h"

namespace qmx {
namespace {

TEST(DiskBudgetTest, DroppableWorkStopsAtTheReserveAndTheRestIsAlwaysCounted) {
  // Size 6400: the reserve is 100, droppable work fills 6300.
  struct TStep {
    const char* What;
    enum { tryCharge, charge, release } Kind;
    int64_t Bytes;
    bool Taken;
    int64_t Used;
  };
  const TStep steps[] = {
      {"a line", TStep::tryCharge, 6000, true, 6000},
      {"a line up to the reserve", TStep::tryCharge, 300, true, 6300},
      {"a line into the reserve", TStep::tryCharge, 1, false, 6300},
      {"a close uses the reserve", TStep::charge, 100, true, 6400},
      {"a close beyond the size is still counted", TStep::charge, 50, true, 6450},
      {"no line then", TStep::tryCharge, 1, false, 6450},
      {"written", TStep::release, 450, true, 6000},
      {"room again", TStep::tryCharge, 300, true, 6300},
  };
  TDiskBudget budget(6400);
  EXPECT_EQ(budget.DroppableLimit(), 6300);
  for (const TStep& s : steps) {
    bool taken = true;
    if (s.Kind == TStep::tryCharge) taken = budget.TryCharge(s.Bytes);
    if (s.Kind == TStep::charge) budget.Charge(s.Bytes);
    if (s.Kind == TStep::release) budget.Release(s.Bytes);
    EXPECT_EQ(taken, s.Taken) << s.What;
    EXPECT_EQ(budget.Used(), s.Used) << s.What;
  }
  EXPECT_EQ(budget.HighWater(), 6450);
  budget.SetSize(0);
  EXPECT_EQ(budget.Size(), kDiskBudgetBytes);
}

TEST(DiskBudgetTest, ThreadsChargingAtOnceNeverPassTheLimit) {
  TDiskBudget budget(64 * 1024);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i)
        if (budget.TryCharge(100 + i % 200)) budget.Release(100 + i % 200);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(budget.Used(), 0);
  EXPECT_LE(budget.HighWater(), budget.DroppableLimit());
}

// A data file and a debug file on disks that hang: both queues fill the one
// budget, never more, and each counts what it dropped as before.
TEST(DiskBudgetTest, StalledDataFilesAndLoggersShareTheBudget) {
  constexpr int64_t kBudget = 256 * 1024;
  test::TTempDir dir;
  // The debug file's writes pass a gate, open until the disk stalls.
  auto logGate = std::make_shared<test::TGate>();
  logGate->Open();
  SetLogWriteLayer([logGate](int fd, const char* data, size_t size) -> long {
    logGate->Pass();
    return ::write(fd, data, size);
  });
  struct TRestore {
    test::TGate& Gate;
    ~TRestore() {
      Gate.Open();
      DiskBudget().SetSize(0);
    }
  } restore{*logGate};
  const int32_t id = NewLogger();
  const std::string debugName = dir.Path() + "Debug.txt";
  LogSetFileName(id, debugName);
  ASSERT_TRUE(LogFlush());
  test::TFaultyAppendFiles files;
  files.Set(test::TFaultyAppendFiles::fHang, "Data");
  std::string why;
  std::FILE* f = OpenLockedForAppend(dir.Path() + "Data.txt", why);
  ASSERT_NE(f, nullptr) << why;
  auto notices = std::make_shared<TAppendFileNotices>();
  auto writer = std::make_unique<TAppendFileWriter>(f, dir.Path() + "Data.txt", "Report data file",
                                                    TAppendFileWriter::auLines, -1, kReportDataQueueBytes, notices);
  DiskBudget().SetSize(kBudget);
  DiskBudget().ResetHighWater();

  ASSERT_TRUE(writer->Append("held", "\r\n"));
  ASSERT_TRUE(files.AwaitHanging());
  logGate->Close();
  LogLine(id, "held");
  ASSERT_TRUE(logGate->AwaitWaiting(1));
  const uint64_t droppedBefore = LogDroppedLineCount();
  constexpr int kLines = 4000;
  int dataQueued = 1;
  std::thread data([&] {
    for (int i = 0; i < kLines; ++i)
      dataQueued += writer->Append(fmt::format("data line {:>80}", i), "\r\n") ? 1 : 0;
  });
  std::thread debug([&] {
    for (int i = 0; i < kLines; ++i) LogLine(id, fmt::format("debug line {:>80}", i));
  });
  data.join();
  debug.join();
  // A folder to make while stalled is not dropped: it is counted.
  const int64_t beforeFolder = DiskBudget().Used();
  LogSetExceptionFolder(id, dir.Path() + "Exceptions");
  EXPECT_GT(DiskBudget().Used(), beforeFolder);

  EXPECT_LE(DiskBudget().HighWater(), kBudget);
  EXPECT_GT(DiskBudget().Used(), DiskBudget().DroppableLimit() - 1000) << "the budget was filled";
  const int64_t dataDropped = writer->Dropped();
  const uint64_t debugDropped = LogDroppedLineCount() - droppedBefore;
  EXPECT_EQ(dataDropped, kLines + 1 - dataQueued);
  EXPECT_GT(dataDropped, 0);
  EXPECT_GT(debugDropped, 0u);

  logGate->Open();
  files.Release();
  ASSERT_TRUE(writer->Close(30000));
  // Once the queues have drained, a line carries the debug file's count.
  ASSERT_TRUE(LogFlush());
  LogLine(id, "after");
  ASSERT_TRUE(LogFlush());
  LogSetFileName(id, "");
  ASSERT_TRUE(LogFlush());
  SetLogWriteLayer({});
  DiskBudget().SetSize(0);
  EXPECT_EQ(notices->Take(), fmt::format("Report data file {}: {} lines not written, the disk did not keep up",
                                         dir.Path() + "Data.txt", dataDropped));
  const std::string debugText = test::ReadFile(debugName);
  size_t written = 0;
  for (size_t at = debugText.find("debug line "); at != std::string::npos; at = debugText.find("debug line ", at + 1))
    ++written;
  EXPECT_EQ(written + debugDropped, static_cast<uint64_t>(kLines));
  EXPECT_NE(debugText.find(fmt::format("{} debug lines not written: the file did not keep up", debugDropped)),
            std::string::npos);
}

}  // namespace
}  // namespace qmx
