// The CDC reader of a counter ended (a send time-out, a failed transfer): the
// stop command and the close of the counter run on the device's recovery
// thread. The fake counter holds them on a gate while the test polls: every
// poll answers at once with nothing; once released, the outcome is what the
// poll would have seen. A close drops them when they have not started yet and
// does their work itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "base/circular_buffer.h"
#include "transports/fake_usb.h"
#include "transports/usb_device.h"
#include "transports/usb_thread.h"
#include "transports/usb_thread_list.h"
#include "test_gate.h"
#include "wait_until.h"

namespace qmx {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::WaitUntil;

const std::string kStopWritten = Bytes({2, 0x85, 0x60});

TUsbDeviceInfo Info() {
  TUsbDeviceInfo info;
  info.DeviceType = ZT_CDC;
  info.Path = "1-1";
  info.VID = 0x16D0;
  info.PID = 0x0610;
  info.SerialNumber = "1A2B_Bench";
  info.Product = "QMB";
  return info;
}

// How the reader ends, what is held, and what the poll sees afterwards.
struct TEndCase {
  const char* Name;
  uint32_t ReceivedSec;  // 0: the counter never sent a time stamp
  bool TransferFails;    // else the counter falls silent (a send time-out)
  bool HoldStop;         // else the close of the counter is held
  ZT_Result Code;
  const char* Text;
};

const TEndCase kCases[] = {
    {"stop command after a send time-out", 10, false, true, ZT_WriteError, "Writing to USB device failed: timeout"},
    {"close of the ended reader", 0, true, false, ZT_HardwareFault,
     "UsbDevice does not send measurement data: Please check measurement hardware!"},
};

class UsbEndedReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    counter_ = scope_.Bus->Add(0x16D0, 0x0610, "1A2B_Bench", "1-1");
    counter_->SetMaxWaitMs(10);
  }
  void TearDown() override {
    gate_.Open();
    counter_->SetResponder({});
    counter_->SetOnClose({});
  }

  // An open device whose reader has ended as c says; the gate holds what c names.
  std::unique_ptr<TZT_UsbDevice> EndReader(const TEndCase& c) {
    auto d = std::make_unique<TZT_UsbDevice>(0, 1, nullptr, false, Info());
    d->SetRequestedUserID(1);
    d->ReadTimeoutMs = 10;
    d->ReceivedSec = c.ReceivedSec;
    std::string error;
    EXPECT_TRUE(d->OpenPort(error)) << error;
    if (c.HoldStop)
      counter_->SetResponder([this](const std::string& w) {
        if (w == kStopWritten) gate_.Pass();
      });
    else
      counter_->SetOnClose([this] { gate_.Pass(); });
    if (c.TransferFails) counter_->PushBulkInResult(kUsbErrorIO);
    EXPECT_TRUE(WaitUntil([&] { return d->CdcThread && d->CdcThread->Terminated(); }));
    // The poll that finds the reader ended neither waits nor sees an error yet.
    EXPECT_TRUE(d->CheckDeviceClosed());
    EXPECT_EQ(d->ErrorCode, ZT_No_Err);
    EXPECT_EQ(gate_.calls.load(), 0);
    return d;
  }

  long StopsSent() {
    const std::vector<std::string> out = counter_->BulkOut();
    return long(std::count(out.begin(), out.end(), kStopWritten));
  }

  test::TFakeUsbScope scope_;
  std::shared_ptr<test::TFakeCounter> counter_;
  test::TGate gate_;
};

TEST_F(UsbEndedReaderTest, PollsAnswerAtOnceWhileTheEndIsHeld) {
  for (const TEndCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    gate_.Close();
    gate_.calls = 0;
    const long stopsBefore = StopsSent();
    auto d = EndReader(c);
    // The next poll starts the work on the recovery thread, which the gate holds.
    EXPECT_TRUE(d->Busy());
    ASSERT_TRUE(gate_.AwaitWaiting(1));
    int polls = 0;
    for (; polls < 200; ++polls) {
      ASSERT_TRUE(d->Busy());
      EXPECT_FALSE(d->CheckDeviceClosed());
      EXPECT_EQ(d->DeviceRead(16), "");
    }
    // All of them returned while the work was held.
    EXPECT_EQ(gate_.Waiting(), 1);
    std::printf("%s: %d polls answered while held\n", c.Name, polls);
    gate_.Open();
    ASSERT_TRUE(WaitUntil([&] { return !d->Busy(); }));
    // The outcome the poll would have seen, now for the next one.
    EXPECT_EQ(d->ErrorCode, c.Code);
    EXPECT_EQ(d->ErrorText, c.Text);
    EXPECT_FALSE(d->CdcThread);
    EXPECT_EQ(counter_->OpenHandles(), 0);
    EXPECT_EQ(StopsSent() - stopsBefore, c.HoldStop ? 1 : 0);
    d->ClosePort();
    EXPECT_TRUE(usbthreads::Empty());
    counter_->SetResponder({});
    counter_->SetOnClose({});
  }
}

// A close that comes before the work started drops it and does the work
// itself; one that comes while the work runs waits for that USB call (it
// cannot be cut) and then nothing is done twice.
TEST_F(UsbEndedReaderTest, ACloseDropsTheQueuedEndAndWaitsForARunningOne) {
  for (const bool started : {false, true}) {
    for (const TEndCase& c : kCases) {
      SCOPED_TRACE(std::string(c.Name) + (started ? ", started" : ", queued"));
      gate_.Close();
      gate_.calls = 0;
      const long stopsBefore = StopsSent();
      auto d = EndReader(c);
      if (!started) gate_.Open();  // the close's own stop or close passes
      else {
        EXPECT_TRUE(d->Busy());
        ASSERT_TRUE(gate_.AwaitWaiting(1));
      }
      auto closed = std::async(std::launch::async, [&] { return d->ClosePort(); });
      if (started) {
        ASSERT_TRUE(gate_.AwaitWaiting(1));
        gate_.Open();
      }
      ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
      closed.get();
      EXPECT_FALSE(d->Busy());
      EXPECT_FALSE(d->IsOpen);
      EXPECT_FALSE(d->CdcThread);
      EXPECT_EQ(counter_->OpenHandles(), 0);
      EXPECT_TRUE(usbthreads::Empty());
      // One close of the counter, and at most one stop command.
      EXPECT_LE(StopsSent() - stopsBefore, 1);
      counter_->SetResponder({});
      counter_->SetOnClose({});
    }
  }
}

}  // namespace
}  // namespace qmx
