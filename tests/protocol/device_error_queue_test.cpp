// The bounded hand-over of worker-thread errors: order, the oldest dropped
// when full, the loss reported once with its count when the queue drains,
// and a worker thread pushing while the reading thread takes.
#include "protocol/device_error_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qmx {
namespace {

// Takes until the queue has nothing more to give. A loss report comes out as an ordinary entry, so
// it lands in both lists, and the codes stay parallel to the texts.
std::vector<std::string> TakeAll(TDeviceErrorQueue& q, std::vector<ZT_Result>* codes = nullptr) {
  std::vector<std::string> out;
  TDeviceError e;
  while (q.Take(e)) {
    out.push_back(e.Text);
    if (codes) codes->push_back(e.Code);
  }
  return out;
}

TEST(DeviceErrorQueue, OrderDropsAndTheLossReport) {
  struct Case {
    size_t capacity;
    int pushed;
    std::vector<std::string> taken;
  } cases[] = {
      {4, 0, {}},
      {4, 3, {"e1", "e2", "e3"}},
      {4, 4, {"e1", "e2", "e3", "e4"}},
      {4, 5, {"e2", "e3", "e4", "e5", TDeviceErrorQueue::LostText(1)}},
      {4, 10, {"e7", "e8", "e9", "e10", TDeviceErrorQueue::LostText(6)}},
      {1, 3, {"e3", TDeviceErrorQueue::LostText(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.pushed);
    TDeviceErrorQueue q(c.capacity);
    // Odd numbers get one code and even numbers the other, so the code of the loss report shows
    // which dropped error it was taken from.
    for (int n = 1; n <= c.pushed; ++n) q.Push({n % 2 ? ZT_System_Err : ZT_Err_ReceiveBufferOverflow, n, "e" + std::to_string(n)});
    std::vector<ZT_Result> codes;
    EXPECT_EQ(TakeAll(q, &codes), c.taken);
    if (c.pushed > int(c.capacity)) {
      // The loss report carries the code of the newest dropped error.
      const int newestDropped = c.pushed - int(c.capacity);
      // With capacity 4 and 10 pushed, e1 to e6 are dropped. The newest of them is e6, an even
      // number, so the overflow code is expected.
      EXPECT_EQ(codes.back(), newestDropped % 2 ? ZT_System_Err : ZT_Err_ReceiveBufferOverflow);
      EXPECT_EQ(q.DroppedTotal(), uint64_t(newestDropped));
    }
    EXPECT_TRUE(q.Empty());
  }
}

TEST(DeviceErrorQueue, EachLossIsReportedOnceWhenTheQueueDrains) {
  TDeviceErrorQueue q(2);
  // Leaves a3 and a4 with two losses. After a3 is taken, b1 fits in, and b2 pushes out a4, which
  // makes three.
  for (int n = 1; n <= 4; ++n) q.Push({ZT_System_Err, 0, "a" + std::to_string(n)});
  TDeviceError e;
  ASSERT_TRUE(q.Take(e));
  EXPECT_EQ(e.Text, "a3");
  // A later burst adds to the loss not reported yet.
  q.Push({ZT_System_Err, 0, "b1"});
  q.Push({ZT_System_Err, 0, "b2"});
  EXPECT_EQ(TakeAll(q), (std::vector<std::string>{"b1", "b2", TDeviceErrorQueue::LostText(3)}));
  // Reported: the next burst starts counting anew.
  for (int n = 1; n <= 3; ++n) q.Push({ZT_System_Err, 0, "c" + std::to_string(n)});
  EXPECT_EQ(TakeAll(q), (std::vector<std::string>{"c2", "c3", TDeviceErrorQueue::LostText(1)}));
  // Reporting resets the count for the next report but not this total: 3 + 1.
  EXPECT_EQ(q.DroppedTotal(), 4u);
}

TEST(DeviceErrorQueue, RepeatsDropNewestAndClear) {
  TDeviceErrorQueue q(4);
  // With true as second argument, an error equal to the newest one is not stored again; without it
  // the repeat is kept, hence two entries.
  q.Push({ZT_System_Err, 5, "same"}, true);
  q.Push({ZT_System_Err, 5, "same"}, true);
  q.Push({ZT_System_Err, 5, "same"});
  EXPECT_EQ(q.Size(), 2u);
  // Removes the newest entry only if it has the given code.
  EXPECT_FALSE(q.DropNewest(ZT_Err_DataTransferInterrupted));
  EXPECT_TRUE(q.DropNewest(ZT_System_Err));
  EXPECT_EQ(q.Size(), 1u);
  // One entry plus six more in four places loses three, so Clear has a pending loss to forget as
  // well.
  for (int n = 0; n < 6; ++n) q.Push({ZT_System_Err, 0, std::to_string(n)});
  q.Clear();
  TDeviceError e;
  EXPECT_FALSE(q.Take(e)) << "a new connection starts without old errors or losses";
}

TEST(DeviceErrorQueue, AWorkerBurstWhileTheReaderTakes) {
  TDeviceErrorQueue q(16);
  constexpr int kPushed = 5000;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int n = 0; n < kPushed; ++n) q.Push({ZT_System_Err, n, std::to_string(n)});
    done = true;
  });
  std::vector<int> taken;
  uint64_t reportedLost = 0;
  int reports = 0;
  TDeviceError e;
  // The flag is read first: once it is set no push can follow, so an empty queue is then final.
  while (!done || !q.Empty()) {
    // Can fail while the loop still runs, when the worker has not pushed anything new yet.
    if (!q.Take(e)) {
      std::this_thread::yield();
      continue;
    }
    if (e.Text.find("lost") != std::string::npos) {
      ++reports;
      // The loss text begins with its count, and ordinary entries are bare numbers, so the two
      // cannot be confused.
      reportedLost += std::stoull(e.Text);
    } else {
      taken.push_back(std::stoi(e.Text));
    }
  }
  worker.join();
  EXPECT_EQ(taken.size() + reportedLost, size_t(kPushed)) << "every error is taken or counted";
  EXPECT_EQ(reportedLost, q.DroppedTotal());
  // A report stands for at least one lost error.
  EXPECT_LE(reports, int(reportedLost));
  // Gaps are allowed, reordering is not.
  for (size_t k = 1; k < taken.size(); ++k) ASSERT_LT(taken[k - 1], taken[k]) << "in order";
  // The oldest entries give way, so the last push always survives.
  EXPECT_EQ(taken.back(), kPushed - 1) << "the newest is kept";
}

}  // namespace
}  // namespace qmx
