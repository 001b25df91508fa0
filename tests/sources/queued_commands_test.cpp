// Queued commands of a device that takes commands at once (those that met
// the command delay, or that a poll asked for) are written by the source's
// worker thread, never by a poll: a poll returns while such a write hangs,
// and a failed write is told by the next poll.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/hirestime.h"
#include "sources/scripted_device.h"
#include "sources/source_item.h"
#include "wait_until.h"

namespace qmx {
namespace {

using namespace std::chrono_literals;

class QueuedCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The command delay runs on this clock: it stands still unless moved.
    SetTickSource([this] { return now_.load(); });
    auto d = std::make_unique<TScriptedDevice>(ZT_CDC, item_.LogId, item_.Index);
    std::string e;
    d->OpenPort(e);
    d->OwnCommandQueue = true;
    device_ = d.get();
    alive_ = d->Alive;
    item_.SetActualDevice(std::move(d));
  }
  void TearDown() override {
    device_ = nullptr;
    item_.CloseConnection();
    SetTickSource({});
    SetCommandDelay(0);
  }
  // The program-wide command delay, through any device.
  void SetCommandDelay(uint32_t ms) {
    TScriptedDevice any;
    any.SetDelayNextCmdTicks(ms);
  }
  std::string Poll(ZT_Result expected = ZT_No_Err) {
    std::string text;
    int64_t time = 0;
    EXPECT_EQ(item_.GetReport(text, time), expected);
    return text;
  }
  bool Send(std::string command) { return item_.SendCommand(command) == ZT_No_Err; }
  // The device's writes and their threads, read under the source's device lock.
  std::vector<std::string> Writes() {
    std::vector<std::string> w;
    item_.WithDevice([&](TZT_BaseDevice&, TZT_ReportDevice&) { w = device_->Writes; });
    return w;
  }
  std::vector<std::thread::id> WriteThreads() {
    std::vector<std::thread::id> t;
    item_.WithDevice([&](TZT_BaseDevice&, TZT_ReportDevice&) { t = device_->WriteThreads; });
    return t;
  }

  std::atomic<TTicks> now_{7'000'000};
  TScriptedRoutine usb_{TZT_ReportRoutine::USB};
  TSourceItem item_{3, nullptr, false};
  TScriptedDevice* device_ = nullptr;
  std::weak_ptr<int> alive_;
};

TEST_F(QueuedCommandsTest, CommandsThatMetTheDelayAreWrittenInOrderWhenItEndsWithoutAPoll) {
  SetCommandDelay(50);
  ASSERT_TRUE(Send("A"));
  ASSERT_TRUE(Send("B"));
  // Polls while the delay runs write nothing.
  device_->Script(Bytes({0x70, 0x15, 0, 0, 0, 1}));
  // A poll that meets the worker's turn on the device answers "no report"; the
  // report comes with a later poll.
  std::string report;
  ASSERT_TRUE(test::WaitUntil([&] { return !(report = Poll()).empty(); }));
  EXPECT_EQ(report, "7015; 1");
  EXPECT_EQ(Poll(), "");
  EXPECT_TRUE(Writes().empty());
  // The delay ends; no poll follows: the worker writes both, in order.
  SetCommandDelay(0);
  ASSERT_TRUE(test::WaitUntil([&] { return Writes().size() == 2; })) << "the queued commands were not written";
  EXPECT_EQ(Writes(), (std::vector<std::string>{"A", "B"}));
  for (const std::thread::id t : WriteThreads()) EXPECT_NE(t, std::this_thread::get_id());
  // With nothing queued, a command is written at once by its sender.
  ASSERT_TRUE(Send("C"));
  EXPECT_EQ(Writes().back(), "C");
  EXPECT_EQ(WriteThreads().back(), std::this_thread::get_id());
}

TEST_F(QueuedCommandsTest, APollReturnsWhileAQueuedCommandsWriteHangs) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entry{false};
  device_->OnWrite = [&](const std::string&) {
    if (!entry.exchange(true)) {
      entered.set_value();
      released.wait();
    }
    return true;
  };
  SetCommandDelay(50);
  ASSERT_TRUE(Send("A"));
  SetCommandDelay(0);
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready) << "the worker did not write";
  // The write hangs until released; a guard releases it after a long time
  // so that a poll that waits for it ends the test as a failure, not a hang.
  std::atomic<bool> polled{false};
  std::atomic<bool> guardReleased{false};
  std::thread guard([&] {
    if (!test::WaitUntil([&] { return polled.load(); }, 20s)) {
      guardReleased = true;
      release.set_value();
    }
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Poll(), "");
  polled = true;
  guard.join();
  EXPECT_FALSE(guardReleased.load()) << "a poll waited for the command's write";
  if (!guardReleased) release.set_value();
  ASSERT_TRUE(test::WaitUntil([&] { return Writes().size() == 1; }));
}

TEST_F(QueuedCommandsTest, AFailedWriteClosesOffThePollAndIsToldByTheNextPollOnce) {
  device_->OnWrite = [d = device_](const std::string&) {
    d->ErrorCode = ZT_WriteError;
    d->ErrorText = "write failed";
    return false;
  };
  SetCommandDelay(50);
  ASSERT_TRUE(Send("A"));
  SetCommandDelay(0);
  // The worker closes the connection itself (the device is destroyed).
  ASSERT_TRUE(test::WaitUntil([&] { return alive_.expired(); })) << "the failed write did not close";
  device_ = nullptr;
  EXPECT_FALSE(item_.IsOpen());
  EXPECT_EQ(Poll(ZT_WriteError), "No connection to device. Port closed");
  EXPECT_EQ(Poll(), "");
}

TEST_F(QueuedCommandsTest, TheNextSliceOfAFlashReadIsAskedByThePollAndWrittenByTheWorker) {
  // The first slice is asked for by a command thread (here the test's), at once.
  ASSERT_TRUE(item_.WithDevice([](TZT_BaseDevice& d, TZT_ReportDevice& r) { EXPECT_TRUE(d.ReadQHRData(&r)); }));
  ASSERT_EQ(Writes(), (std::vector<std::string>{Bytes({0x03, 0x01})}));
  // The counter's answer to it: the poll asks for the next slice.
  device_->Script(Bytes({0x79, 0x02, 0x01}));
  Poll();
  ASSERT_TRUE(test::WaitUntil([&] { return Writes().size() == 2; })) << "the next slice was not asked for";
  EXPECT_EQ(Writes()[1], Bytes({0x03, 0x02}));
  EXPECT_NE(WriteThreads()[1], std::this_thread::get_id()) << "the poll wrote the command";
}

// A device that does not take commands at once (a serial counter's hand
// shake) keeps the command turns of its polls.
TEST_F(QueuedCommandsTest, WithoutAnOwnQueueThePollsCommandTurnWritesTheCommand) {
  device_->OwnCommandQueue = false;
  ASSERT_TRUE(Send("A"));
  device_->Script(Bytes({0x70, 0x15, 0, 0, 0, 1}));
  EXPECT_EQ(Poll(), "7015; 1");
  Poll();  // the command turn
  ASSERT_EQ(Writes(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(WriteThreads()[0], std::this_thread::get_id());
}

}  // namespace
}  // namespace qmx
