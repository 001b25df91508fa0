// The USB device connection against the in-memory fake counter: opening and
// closing, sharing one CDC counter, the end of the data stream, recovery and
// the HID report exchange. Reader threads (std::thread) run; waits are bounded.
#include "transports/usb_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/circular_buffer.h"
#include "base/hirestime.h"
#include "base/utils.h"
#include "protocol/data_block_header.h"
#include "transports/fake_usb.h"
#include "transports/hid_thread.h"
#include "transports/usb_thread.h"
#include "wait_until.h"

namespace qmx {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::CdcBlock;
using test::WaitUntil;

// Reads pieces of at most 255 bytes until one comes back empty, so data that arrive during the
// loop are taken as well. Tests first wait for the expected count, then drain.
std::string Drain(TZT_UsbDevice& d) {
  std::string all, s;
  d.ReceiveBuffer->TakeBufferCleared();
  do {
    s.clear();
    d.ReceiveBuffer->ReadAnsiString(s, std::min<uint32_t>(255, d.ReceiveBuffer->Count()));
    all += s;
  } while (!s.empty());
  return all;
}

// Starts the recovery a check asked for, as the next poll does, and waits for its end.
void Recover(TZT_UsbDevice& d) { ASSERT_TRUE(WaitUntil([&] { return !d.Busy(); })); }

::testing::AssertionResult Contains(const std::vector<std::string>& v, const std::string& s) {
  // Checks presence only, neither order nor number. On failure the message lists the writes in
  // hex, since commands are not readable as text.
  if (std::find(v.begin(), v.end(), s) != v.end()) return ::testing::AssertionSuccess();
  std::string all;
  for (const auto& x : v) all += StringToHex(x) + " ";
  return ::testing::AssertionFailure() << StringToHex(s) << " not in " << all;
}

// The defaults fit the CDC counter that UsbDeviceTest puts on the bus; HID tests pass their own
// VID and PID. The path stays 1-1 even for counters added elsewhere, and those still open, so the
// tests do not depend on it.
TUsbDeviceInfo Info(TZT_DeviceType type, const std::string& serial, uint16_t vid = 0x16D0, uint16_t pid = 0x0610,
                    const std::string& product = "QMB") {
  TUsbDeviceInfo info;
  info.DeviceType = type;
  info.Path = "1-1";
  info.VID = vid;
  info.PID = pid;
  info.SerialNumber = serial;
  info.Product = product;
  return info;
}

class UsbDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    counter_ = scope_.Bus->Add(0x16D0, 0x0610, "1A2B_Bench", "1-1");
    // Short waits let the reader see its empty reads quickly, which the tests of a silent counter
    // need.
    counter_->SetMaxWaitMs(10);
  }
  // A test may install a clock that reads one of its local variables; left in place, it would be
  // called after that variable is gone.
  void TearDown() override { SetTickSource(nullptr); }

  // User 255 asks for no particular user, so the start command is BE alone. Users 1 and up are
  // sent counted from zero: 3 goes out as BE 02.
  std::unique_ptr<TZT_UsbDevice> Cdc(uint8_t user = 255) {
    auto d = std::make_unique<TZT_UsbDevice>(0, 1, nullptr, false, Info(ZT_CDC, "1A2B_Bench"));
    d->SetRequestedUserID(user);
    d->ReadTimeoutMs = 10;
    return d;
  }

  // After a recovery: the device resumed from the last time stamp (300 s:
  // low byte $2C), the first block ends the reconnection; then closes it.
  void ExpectResumedThenClose(TZT_UsbDevice& d, size_t writesBefore) {
    // The caller must take writesBefore before the recovery can write, otherwise the resume is
    // already counted and this waits for one write too many.
    ASSERT_TRUE(counter_->WaitForWrites(writesBefore + 1, 30000));
    EXPECT_TRUE(Contains(counter_->BulkOut(), Bytes({3, 0x85, 0x72, 0x2C})));
    counter_->PushBlock(CdcBlock(2, "after"));
    // Both conditions are needed: the reader thread ends the reconnection and fills the buffer on
    // its own time, and "after" has 5 bytes.
    ASSERT_TRUE(WaitUntil([&] { return !d.isReconnected && d.ReceiveBuffer->Count() >= 5; }));
    EXPECT_EQ(Drain(d), "after");
    d.StopSent = true;
    d.ClosePort();
  }

  test::TFakeUsbScope scope_;
  std::shared_ptr<test::TFakeCounter> counter_;
};

// The serial number is split at the underscore into a hex number and a name: ABC_Bench2 gives
// 0xABC and "Bench2". A number part that is not hex, as in V1.0, gives 0xFFFFFFFF but keeps the
// name. With an empty number part or no underscore, the whole text follows "USB: ". The last two
// rows have another PID and product and expect the product in brackets.
TEST_F(UsbDeviceTest, NamesAndSerialNumbers) {
  struct Case {
    std::string serial;
    uint16_t pid;
    std::string product;
    std::string name;
    uint32_t value;
  };
  const std::vector<Case> cases = {
      {"ABC_Bench2", 0x0610, "QMB", "Bench2", 0xABC},
      {"_X", 0x0610, "QMB", "USB: _X", 0xFFFFFFFF},
      {"1A2B", 0x0610, "QMB", "USB: 1A2B", 0x1A2B},
      {"V1.0_Lab", 0x0610, "QMB", "Lab", 0xFFFFFFFF},
      {"1A2B_Boot", 0x0611, "QMB Bootloader", "Boot (QMB Bootloader)", 0x1A2B},
      {"77", 0x0004, "HID", "USB: 77 (HID)", 0x77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    TZT_UsbDevice d(0, -1, nullptr, false, Info(ZT_HID, c.serial, 0xC1CA, c.pid, c.product));
    EXPECT_EQ(d.GetDeviceName(), c.name);
    EXPECT_EQ(d.GetSerialNumberValue(), c.value);
  }
}

// The rows fix the order of choice: tools context wins over everything, then a repeat address,
// then the last time stamp, then a plain start. Address 0 and second 0 mean that there is none.
TEST_F(UsbDeviceTest, ResumeCommands) {
  struct Case {
    const char* name;
    uint32_t repeat;
    uint8_t user;
    int32_t firmware;
    int32_t seconds;
    uint8_t requested;
    bool tools;
    std::string command;
  };
  // The address goes out big-endian, so 0x00012340 becomes 00 01 23 40. User and firmware pick the
  // command byte before it: 75 for user 2, 74 for an unknown user, 73 for firmware 63. The time
  // stamp is cut to its low byte: 300 is 0x12C and goes out as 2C. The tools row sets an address
  // and seconds too, to show that they are ignored.
  const std::vector<Case> cases = {
      {"from address, user 2", 0x00012340, 2, 70, 0, 255, false, Bytes({0x85, 0x75, 0x00, 0x01, 0x23, 0x40})},
      {"from address, unknown user", 0x00012340, 255, 70, 0, 255, false, Bytes({0x85, 0x74, 0x00, 0x01, 0x23, 0x40})},
      {"from address, old firmware", 0x00012340, 3, 63, 0, 255, false, Bytes({0x85, 0x73, 0x00, 0x01, 0x23, 0x40})},
      {"from time stamp", 0, 1, 70, 300, 255, false, Bytes({0x85, 0x72, 0x2C})},
      {"start", 0, 255, 70, 0, 255, false, Bytes({0xBE})},
      {"start for a user", 0, 255, 70, 0, 3, false, Bytes({0xBE, 0x02})},
      {"tools", 0x1234, 1, 70, 5, 255, true, Bytes({0x85, 0x10})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TZT_UsbDevice d(0, -1, nullptr, false, Info(ZT_CDC, "1"));
    d.SetRepeatAddress(c.repeat);
    d.CFUserID = c.user;
    d.FirmwareVersion = c.firmware;
    d.ReceivedSec = c.seconds;
    d.SetRequestedUserID(c.requested);
    d.ContextToolFlag = c.tools;
    EXPECT_EQ(StringToHex(d.ResumeCommand()), StringToHex(c.command));
  }
}

TEST_F(UsbDeviceTest, OpenSendsTheStartCommandAndCloseTheStopCommand) {
  auto d = Cdc(3);
  // Keeps the reader from ending on the empty reads before the block comes
  // and before the close, however late the test thread runs.
  d->ReferenceClockError = true;
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  EXPECT_EQ(counter_->Resets(), 1);
  // The reader thread sends the command after OpenPort has returned, so the test has to wait for
  // it.
  ASSERT_TRUE(counter_->WaitForWrites(1, 30000));
  // On the wire the command length comes first: 2, then BE, then user 3 counted from zero.
  EXPECT_EQ(counter_->BulkOut()[0], Bytes({2, 0xBE, 0x02}));
  counter_->PushBlock(CdcBlock(3, "data"));
  ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() >= 4; }));
  EXPECT_EQ(Drain(*d), "data");
  EXPECT_TRUE(d->ClosePort());
  EXPECT_TRUE(Contains(counter_->BulkOut(), Bytes({2, 0x85, 0x60})));
  // A finished close leaves neither a thread in the device, nor an entry in the thread list, nor
  // an open handle on the counter.
  EXPECT_FALSE(d->CdcThread);
  EXPECT_TRUE(usbthreads::Empty());
  EXPECT_EQ(counter_->OpenHandles(), 0);
}

TEST_F(UsbDeviceTest, ReaderThreadsGetTheirStack) {
  auto d = Cdc(1);
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  ASSERT_TRUE(d->CdcThread);
  // Compares the size the thread object reports; the HID reader below must report the same, as
  // both kinds share the constant.
  EXPECT_EQ(d->CdcThread->StackSize(), kReaderThreadStackSize);
  d->StopSent = true;
  d->ClosePort();

  auto hidCounter = scope_.Bus->Add(0xC1CA, 0x0003, "56_Hid", "2-3");
  TZT_UsbDevice hid(0, 1, nullptr, false, Info(ZT_HID, "56_Hid", 0xC1CA, 0x0003));
  ASSERT_TRUE(hid.OpenPort(error)) << error;
  ASSERT_TRUE(hid.HidThread);
  EXPECT_EQ(hid.HidThread->StackSize(), kReaderThreadStackSize);
  hid.ClosePort();
}

TEST_F(UsbDeviceTest, ASecondSourceOnACounterThatIsNotSharedIsRefused) {
  auto first = Cdc(1);
  auto second = Cdc(2);
  first->ReferenceClockError = true;
  std::string error;
  ASSERT_TRUE(first->OpenPort(error)) << error;
  // No block has yet told the first source that the counter serves several users, so the reader is
  // not shared.
  EXPECT_FALSE(second->OpenPort(error));
  EXPECT_EQ(second->ErrorCode, ZT_TooManyUser);
  EXPECT_EQ(error, "Error open Z+T device \"Bench\": USB device is already in use");
  EXPECT_EQ(usbthreads::Count(), 1u);
}

// Follows one reader through its life with two sources: sharing allowed by a flag in the data,
// blocks handed out by user, the opening source leaving first, and the end with the last one.
TEST_F(UsbDeviceTest, SourcesShareAMultiUserCounter) {
  auto first = Cdc(1);
  auto second = Cdc(2);
  first->ReferenceClockError = true;
  second->ReferenceClockError = true;
  std::string error;
  ASSERT_TRUE(first->OpenPort(error)) << error;
  counter_->PushBlock(CdcBlock(1, "one", CdcFlagMultiUSB));
  // Sharing hangs on this flag, which is set once the reader has handled the flagged block.
  // Opening the second source earlier would be refused.
  ASSERT_TRUE(WaitUntil([&] { return first->MultiUSB.load(); }));
  ASSERT_TRUE(second->OpenPort(error)) << error;
  EXPECT_EQ(second->CdcThread, first->CdcThread);
  ASSERT_TRUE(counter_->WaitForWrites(2, 30000));
  // The second source sends its own start through the shared reader, for user 2 counted from zero.
  EXPECT_EQ(counter_->BulkOut()[1], Bytes({2, 0xBE, 0x01}));
  counter_->PushBlock(CdcBlock(2, "two"));
  ASSERT_TRUE(WaitUntil([&] { return second->ReceiveBuffer->Count() >= 3; }));
  // Each source gets only the blocks of its own user, though one thread reads them all.
  EXPECT_EQ(Drain(*first), "one");
  EXPECT_EQ(Drain(*second), "two");
  // The owner leaves first: the other source keeps the reader.
  first->StopSent = true;
  EXPECT_TRUE(first->ClosePort());
  EXPECT_EQ(usbthreads::Count(), 1u);
  counter_->PushBlock(CdcBlock(2, "more"));
  ASSERT_TRUE(WaitUntil([&] { return second->ReceiveBuffer->Count() >= 4; }));
  EXPECT_EQ(Drain(*second), "more");
  // Destroys the source that opened the counter while the reader still serves the other one, so
  // the remaining close must work without it.
  first.reset();
  second->StopSent = true;
  EXPECT_TRUE(second->ClosePort());
  EXPECT_TRUE(usbthreads::Empty());
}

TEST_F(UsbDeviceTest, ACommandOfARefusedSourceFailsAtOnce) {
  auto d = Cdc(1);
  d->ReferenceClockError = true;
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  ASSERT_TRUE(counter_->WaitForWrites(1, 30000));
  // From here a command is refused before it is queued, hence the pending count of 0. Clearing the
  // error opens the way again, as the last write shows.
  d->SetTooManyUsers();
  EXPECT_FALSE(d->DeviceWrite(Bytes({0x81, 0x05})));
  EXPECT_EQ(d->ErrorCode, ZT_TooManyUser);
  EXPECT_EQ(d->GetPendingCmdsCount(), 0);
  d->ClearLastError();
  EXPECT_TRUE(d->DeviceWrite(Bytes({0xBE})));
}

// ReferenceClockError stays unset here, so the reader gives up on empty reads and ends with a
// time-out.
TEST_F(UsbDeviceTest, ASilentCounterEndsInAWriteErrorWithoutRecovery) {
  auto d = Cdc(1);
  // A time stamp other than 0 says the counter has worked before; with 0 the verdict could be the
  // hardware fault of the next test.
  d->ReceivedSec = 10;
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return d->CdcThread->Terminated(); }));
  EXPECT_EQ(d->CdcThread->GetErrorCode(), TZT_UsbThread::kErrTimeout);
  EXPECT_TRUE(d->CheckDeviceClosed());
  Recover(*d);
  EXPECT_EQ(d->ErrorCode, ZT_WriteError);
  EXPECT_EQ(d->ErrorText, "Writing to USB device failed: timeout");
  EXPECT_TRUE(Contains(counter_->BulkOut(), Bytes({2, 0x85, 0x60})));
  EXPECT_FALSE(d->CdcThread);
  // The single reset comes from OpenPort; a reopen would add a second one.
  EXPECT_EQ(counter_->Resets(), 1);  // no reopen
  EXPECT_FALSE(d->isReconnected);
}

TEST_F(UsbDeviceTest, ACounterThatNeverSentATimeStampIsAHardwareFault) {
  auto d = Cdc(1);
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  // The transfer error is the same one that leads to a reopen in HeldRecoveryTest. The difference
  // is ReceivedSec, which is still 0 here, so no recovery is tried and the resets stay at 1.
  counter_->PushBulkInResult(kUsbErrorIO);
  ASSERT_TRUE(WaitUntil([&] { return d->CdcThread->Terminated(); }));
  EXPECT_TRUE(d->CheckDeviceClosed());
  Recover(*d);
  EXPECT_EQ(d->ErrorCode, ZT_HardwareFault);
  EXPECT_EQ(d->ErrorText, "UsbDevice does not send measurement data: Please check measurement hardware!");
  EXPECT_EQ(counter_->Resets(), 1);
}

// Goes through two failed attempts and a successful one. Each round is a check that asks for the
// recovery and a wait for its end.
TEST_F(UsbDeviceTest, AnUnpluggedCounterIsRecoveredWhenItComesBack) {
  auto d = Cdc(2);
  d->ReferenceClockError = true;
  // This second ends up in the resume command: 300 is 0x12C, so its low byte 2C is expected after
  // the replug.
  d->ReceivedSec = 300;
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  counter_->PushBlock(CdcBlock(2, "before"));
  ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() >= 6; }));
  // Empties the buffer so that the helper at the end finds nothing but "after".
  Drain(*d);
  counter_->Unplug();
  ASSERT_TRUE(WaitUntil([&] { return d->CdcThread->Terminated(); }));
  EXPECT_EQ(d->CdcThread->GetErrorCode(), TZT_UsbThread::kErrDeviceGone);
  EXPECT_TRUE(d->CheckDeviceClosed());
  Recover(*d);
  EXPECT_EQ(d->ErrorCode, ZT_DeviceNotConnected);
  // The flag keeps the request alive: the device is closed now, yet the next check must try again.
  EXPECT_TRUE(d->RecoverNeeded);
  EXPECT_FALSE(d->IsOpen);
  // Still gone: the next check tries again.
  EXPECT_TRUE(d->CheckDeviceClosed());
  Recover(*d);
  EXPECT_EQ(d->ErrorCode, ZT_DeviceNotConnected);
  counter_->Replug();
  // Counted while the device is still closed, so the resume is the next write.
  const size_t writes = counter_->BulkOut().size();
  EXPECT_TRUE(d->CheckDeviceClosed());
  Recover(*d);
  EXPECT_TRUE(d->IsOpen);
  EXPECT_TRUE(d->isReconnected);
  EXPECT_FALSE(d->RecoverNeeded);
  ExpectResumedThenClose(*d, writes);
}

TEST_F(UsbDeviceTest, BothSourcesOfASharedCounterComeBackAfterAnUnplug) {
  auto owner = Cdc(1);
  auto slave = Cdc(2);
  for (auto* d : {owner.get(), slave.get()}) {
    d->ReferenceClockError = true;
    // 0x101 has the low byte 01, which both resume commands must carry.
    d->ReceivedSec = 0x101;
  }
  std::string error;
  ASSERT_TRUE(owner->OpenPort(error)) << error;
  counter_->PushBlock(CdcBlock(1, "a", CdcFlagMultiUSB));
  ASSERT_TRUE(WaitUntil([&] { return owner->MultiUSB.load(); }));
  ASSERT_TRUE(slave->OpenPort(error)) << error;
  counter_->PushBlock(CdcBlock(2, "b"));
  // Waits until the second source knows its user from a block, because the recovery has to switch
  // the counter back to that user.
  ASSERT_TRUE(WaitUntil([&] { return slave->CFUserID == 2; }));
  counter_->Unplug();
  ASSERT_TRUE(WaitUntil([&] { return owner->CdcThread->Terminated(); }));
  EXPECT_TRUE(owner->CheckDeviceClosed());
  Recover(*owner);
  EXPECT_TRUE(slave->CheckDeviceClosed());
  Recover(*slave);
  EXPECT_EQ(owner->ErrorCode, ZT_DeviceNotConnected);
  EXPECT_EQ(slave->ErrorCode, ZT_DeviceNotConnected);
  counter_->Replug();
  // The owner is recovered first and brings a new reader; the other source then joins it, as the
  // comparison of the two threads shows.
  EXPECT_TRUE(owner->CheckDeviceClosed());
  Recover(*owner);
  EXPECT_TRUE(owner->IsOpen);
  EXPECT_TRUE(slave->CheckDeviceClosed());
  Recover(*slave);
  EXPECT_TRUE(slave->IsOpen);
  // After the recovery the second source is no longer marked as a slave, although both still use
  // one thread.
  EXPECT_FALSE(slave->IsSlave);
  EXPECT_EQ(slave->CdcThread, owner->CdcThread);
  // Each resumes from its own last time stamp, the slave after switching the counter to user 2.
  ASSERT_TRUE(WaitUntil([&] { return bool(Contains(counter_->BulkOut(), Bytes({2, 0x85, 0x29}))); }));
  EXPECT_TRUE(Contains(counter_->BulkOut(), Bytes({3, 0x85, 0x72, 0x01})));
  slave->StopSent = true;
  slave->ClosePort();
  owner->StopSent = true;
  owner->ClosePort();
  EXPECT_TRUE(usbthreads::Empty());
}

TEST_F(UsbDeviceTest, AReconnectionWithoutDataRestartsTheStream) {
  // A clock that moves only when the test moves it makes the time limit exact, however slowly the
  // threads run. The variable is atomic because the reader thread may ask for the time too.
  std::atomic<TTicks> now{1000};
  SetTickSource([&] { return now.load(); });
  auto d = Cdc(2);
  d->ReferenceClockError = true;
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  counter_->PushBlock(CdcBlock(2, "x"));
  ASSERT_TRUE(WaitUntil([&] { return d->CFUserID == 2; }));
  // Puts the device into the state after a recovery by hand, without an unplug; the reader keeps
  // running but no block follows.
  d->isReconnected = true;
  d->ReconnectTime = now.load();
  const size_t writes = counter_->BulkOut().size();
  EXPECT_FALSE(d->CheckDeviceClosed());  // within twice the read time-out
  Recover(*d);
  // With a read time-out of 10 the limit is 20. The clock goes from 1000 to 1021, just past it,
  // while the check above ran at a difference of 0.
  now += 2 * d->ReadTimeoutMs + 1;
  EXPECT_TRUE(d->CheckDeviceClosed());
  Recover(*d);
  EXPECT_EQ(d->ErrorCode, ZT_Err_Reconnected);
  EXPECT_EQ(d->ErrorText, "Data lost! Data transfer restarted");
  // Two writes are due, the stop and the new start; waiting for one would let the checks run too
  // early.
  ASSERT_TRUE(counter_->WaitForWrites(writes + 2, 30000));
  const auto out = counter_->BulkOut();
  EXPECT_TRUE(Contains(out, Bytes({2, 0x85, 0x60})));  // the stop of the failed resumption
  EXPECT_TRUE(Contains(out, Bytes({2, 0xBE, 0x01})));  // restart for user 2
  d->StopSent = true;
  d->ClosePort();
}

// A counter whose stream broke off (a transfer failed) is reopened on the
// recovery thread; the fake holds that open until the test releases it.
class HeldRecoveryTest : public UsbDeviceTest {
 protected:
  // Returns a device whose recovery is stuck in the open call. The checks are EXPECT because an
  // ASSERT cannot be used in a function that returns a value. The caller has to release the open,
  // or the recovery cannot end.
  std::unique_ptr<TZT_UsbDevice> BreakAndHold() {
    auto d = Cdc(2);
    d->ReferenceClockError = true;
    d->ReceivedSec = 300;
    std::string error;
    EXPECT_TRUE(d->OpenPort(error)) << error;
    counter_->PushBlock(CdcBlock(2, "before"));
    EXPECT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() >= 6; }));
    Drain(*d);
    // Set after the first open, which must pass, and before the error, so that the reopen cannot
    // get through before it is held.
    counter_->HoldOpens();
    counter_->PushBulkInResult(kUsbErrorIO);
    EXPECT_TRUE(WaitUntil([&] { return d->CdcThread->Terminated(); }));
    // The read that asks for the recovery does not run it and sees no error yet.
    EXPECT_TRUE(d->CheckDeviceClosed());
    EXPECT_EQ(d->ErrorCode, ZT_No_Err);
    EXPECT_TRUE(d->Busy());  // the next poll starts it
    EXPECT_TRUE(counter_->WaitOpenHeld(30000));
    return d;
  }
};

TEST_F(HeldRecoveryTest, TheReadsAnswerAtOnceWhileTheReopenIsHeld) {
  auto d = BreakAndHold();
  // Many polls in a row show that neither call waits for the recovery thread: the device stays
  // busy and no check reports a new problem.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(d->Busy());
    EXPECT_FALSE(d->CheckDeviceClosed());
  }
  // A wait of 0 only asks whether the open is still held now, which proves that the loop did not
  // outlast it.
  EXPECT_TRUE(counter_->WaitOpenHeld(0)) << "the reads returned while the open was held";
  // Nothing can be written while the open is held, so the resume is sure to come after this count.
  const size_t writes = counter_->BulkOut().size();
  counter_->ReleaseOpens();
  ASSERT_TRUE(WaitUntil([&] { return !d->Busy(); }));
  // What the recovery left is what the read that asked would have seen.
  EXPECT_EQ(d->ErrorCode, ZT_Err_DataTransferInterrupted);
  EXPECT_EQ(d->ErrorText, "UsbDevice: Data transfer interrupted. Please wait...");
  EXPECT_TRUE(d->IsOpen);
  EXPECT_TRUE(d->isReconnected);
  ExpectResumedThenClose(*d, writes);
}

TEST_F(HeldRecoveryTest, ClosingCutsTheRecoveryAfterTheHeldOpen) {
  auto d = BreakAndHold();
  // Runs on a thread of its own because the call blocks until the open is released. The future is
  // declared after the device, so its destructor waits for the close before the device is
  // destroyed.
  auto closed = std::async(std::launch::async, [&] { return d->ClosePort(); });
  // A USB open that runs is not cut: the close waits for it.
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  counter_->ReleaseOpens();
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
  closed.get();
  // The reopen itself succeeded, but the close arrived in between: the device must end closed,
  // with no reconnection pending and the new handle given back.
  EXPECT_FALSE(d->Busy());
  EXPECT_FALSE(d->IsOpen);
  EXPECT_FALSE(d->isReconnected);
  // No resume went out.
  const auto out = counter_->BulkOut();
  // 2C is the low byte of second 300 set in BreakAndHold; a resume would have carried it.
  EXPECT_FALSE(Contains(out, Bytes({3, 0x85, 0x72, 0x2C})));
  EXPECT_TRUE(usbthreads::Empty());
  EXPECT_EQ(counter_->OpenHandles(), 0);
}

TEST_F(UsbDeviceTest, ToolsContextRunsTheReaderOnTheCallersThread) {
  auto d = Cdc(255);
  d->ContextToolFlag = true;
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  // The tools start goes out at once, without a thread.
  EXPECT_EQ(counter_->BulkOut(), std::vector<std::string>{Bytes({2, 0x85, 0x10})});
  // Only one USB connection in tools context.
  auto other = Cdc(255);
  other->ContextToolFlag = true;
  // The refusal has its own error code and text, unlike the one for a counter that is merely in
  // use.
  EXPECT_FALSE(other->OpenPort(error));
  EXPECT_EQ(other->ErrorCode, ZT_DLL_internalError);
  EXPECT_EQ(error, "No other USB connection allowed");
  // A tools command: its answer arrives as tools data on the next read.
  EXPECT_TRUE(d->DeviceWrite(Bytes({0x85, 0x40})));
  counter_->PushBlock(CdcBlock(1, "answer", CdcFlagToolsData));
  // Asks for exactly the 6 bytes of the answer. No reader thread runs, so the read itself fetches
  // the block from the counter.
  EXPECT_EQ(d->ToolsRead(6), "answer");
  EXPECT_TRUE(d->ClosePort());
  const auto out = counter_->BulkOut();
  // Closing in tools context sends two commands, 85 11 and the usual stop 85 60. Their order is
  // checked in the HID counterpart.
  EXPECT_TRUE(Contains(out, Bytes({2, 0x85, 0x11})));
  EXPECT_TRUE(Contains(out, Bytes({2, 0x85, 0x60})));
  EXPECT_TRUE(usbthreads::Empty());
}

// ---- HID ---------------------------------------------------------------------------------------------

class UsbHidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    counter_ = scope_.Bus->Add(0xC1CA, 0x0003, "55_Hid", "2-1");
    // With short waits the reader suspends itself soon when no report comes, as the silent-counter
    // tests need. Tests that push reports raise the limit to keep it awake.
    counter_->SetMaxWaitMs(20);
  }
  std::unique_ptr<TZT_UsbDevice> Hid() {
    return std::make_unique<TZT_UsbDevice>(0, 1, nullptr, false, Info(ZT_HID, "55_Hid", 0xC1CA, 0x0003));
  }
  test::TFakeUsbScope scope_;
  std::shared_ptr<test::TFakeCounter> counter_;
};

TEST_F(UsbHidTest, CommandsGoOutAsOutputReportsAndPayloadsComeIn) {
  counter_->SetMaxWaitMs(1000);  // the reader waits for the report instead of parking
  auto d = Hid();
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return counter_->Controls().size() >= 1; }));
  auto controls = counter_->Controls();
  EXPECT_EQ(controls[0].RequestType, 0x21);
  EXPECT_EQ(controls[0].Request, 0x09);
  EXPECT_EQ(controls[0].Value, 0x0200);
  // A HID start is the single byte 01, not BE as on CDC. Each output report carries a length byte,
  // the command and zeros up to 128 bytes.
  std::string expected = Bytes({1, 0x01});
  expected.resize(128, '\0');
  EXPECT_EQ(controls[0].Data, expected);
  counter_->PushHidReport(test::HidReport("abc", 0, 3));
  ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() >= 3; }));
  EXPECT_EQ(Drain(*d), "abc");
  // Five command bytes: length 5, the bytes, zero up to 128.
  EXPECT_TRUE(d->DeviceWrite(Bytes({0x85, 0x21, 1, 2, 3})));
  ASSERT_TRUE(WaitUntil([&] { return counter_->Controls().size() >= 2; }));
  expected = Bytes({5, 0x85, 0x21, 1, 2, 3});
  expected.resize(128, '\0');
  EXPECT_EQ(counter_->Controls()[1].Data, expected);
  EXPECT_TRUE(d->ClosePort());
  controls = counter_->Controls();
  // The close returns only after the stop has gone out, so the last control transfer can be read
  // without a wait.
  EXPECT_EQ(controls.back().Data.substr(0, 3), Bytes({2, 0x85, 0x60}));
  EXPECT_EQ(counter_->OpenHandles(), 0);
}

TEST_F(UsbHidTest, ReportsAreCheckedBeforeDelivery) {
  counter_->SetMaxWaitMs(1000);
  auto d = Hid();
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  counter_->PushHidReport(test::HidReport("keep"));
  ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() >= 4; }));
  // A length byte below 8 is no report; a zero-length or all-zero payload clears the buffer.
  std::string bad = test::HidReport("zz");
  // The length byte counts 8 more than the payload, so a valid report has at least 8.
  bad[0] = 5;
  counter_->PushHidReport(bad);
  // The bad report sends the reader to sleep; the 4 bytes delivered before must still be there. It
  // needs the Resume below to take further reports.
  ASSERT_TRUE(WaitUntil([&] { return d->HidThreadSuspended(); }));
  EXPECT_EQ(d->ReceiveBuffer->Count(), 4u);
  d->HidThread->Resume();
  // Twenty zero bytes count as a cleared buffer, and "keep" disappears from the receive buffer.
  counter_->PushHidReport(test::HidReport(std::string(20, '\0')));
  ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() == 0; }));
  // A stream-interrupting command: payloads are dropped until the counter reports a cleared buffer.
  const size_t sent = counter_->Controls().size();
  EXPECT_TRUE(d->DeviceWrite(Bytes({0x81, 0x05})));
  ASSERT_TRUE(WaitUntil([&] { return counter_->Controls().size() > sent; }));
  counter_->PushHidReport(test::HidReport("stale"));
  counter_->PushHidReport(test::HidReport(""));
  counter_->PushHidReport(test::HidReport("fresh"));
  // "stale" and "fresh" are both 5 bytes long, so the count alone proves nothing; the drained text
  // shows which one came through.
  ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() >= 5; }));
  EXPECT_EQ(Drain(*d), "fresh");
  d->ClosePort();
}

// After a command byte with bit 7 set (not $85) the counter's stream is cut:
// the payloads that still come are dropped until a report with a cleared
// buffer (an empty payload); other commands leave the stream as it is.
TEST_F(UsbHidTest, AStreamInterruptingCommandDropsPayloadsUntilTheBufferIsCleared) {
  struct TCase {
    uint8_t Command;
    bool Drops;
  };
  // C0 shows that bit 7 decides and not the value 81, 85 is the exception with bit 7 set, and 05
  // has the bit clear. Every row opens a new device on the same counter and closes it again.
  for (const TCase c : {TCase{0x81, true}, TCase{0xC0, true}, TCase{0x85, false}, TCase{0x05, false}}) {
    SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << int(c.Command));
    counter_->SetMaxWaitMs(1000);
    auto d = Hid();
    std::string error;
    ASSERT_TRUE(d->OpenPort(error)) << error;
    const size_t sent = counter_->Controls().size();
    EXPECT_TRUE(d->DeviceWrite(Bytes({c.Command, 0x05})));
    ASSERT_TRUE(WaitUntil([&] { return counter_->Controls().size() > sent; }));
    counter_->PushHidReport(test::HidReport("stale"));
    counter_->PushHidReport(test::HidReport("later"));
    if (c.Drops) {
      // Once the second report is taken, the first one was handled: dropped.
      ASSERT_TRUE(WaitUntil([&] { return counter_->PendingInterruptIn() == 0; }));
      EXPECT_EQ(d->ReceiveBuffer->Count(), 0u);
      // The cleared buffer ends the drop.
      counter_->PushHidReport(test::HidReport(""));
      counter_->PushHidReport(test::HidReport("fresh"));
      ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() >= 5; }));
      EXPECT_EQ(Drain(*d), "fresh");
    } else {
      // Nothing was dropped: both payloads of 5 bytes arrive and keep their order.
      ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() >= 10; }));
      EXPECT_EQ(Drain(*d), "stalelater");
    }
    d->ClosePort();
  }
}

TEST_F(UsbHidTest, ASilentCounterWithoutTimeStampsIsAHardwareFault) {
  auto d = Hid();
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  // A silent HID reader suspends itself instead of ending like the CDC reader, so the test waits
  // for that state.
  ASSERT_TRUE(WaitUntil([&] { return d->HidThreadSuspended(); }));
  EXPECT_TRUE(d->CheckDeviceClosed());
  Recover(*d);
  // ReceivedSec is still 0, which makes the silence a hardware fault; the next test sets it and
  // gets a resume.
  EXPECT_EQ(d->ErrorCode, ZT_HardwareFault);
  d->ClosePort();
}

TEST_F(UsbHidTest, ASilentCounterWithTimeStampsIsResumed) {
  auto d = Hid();
  d->ReceivedSec = 0x101;
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return d->HidThreadSuspended(); }));
  const size_t before = counter_->Controls().size();
  // Returns false, unlike the CDC checks that ask for a recovery, yet the recovery runs all the
  // same: the reset count rises from 1 to 2.
  EXPECT_FALSE(d->CheckDeviceClosed());
  Recover(*d);
  EXPECT_TRUE(d->isReconnected);
  EXPECT_EQ(counter_->Resets(), 2);
  ASSERT_TRUE(WaitUntil([&] { return counter_->Controls().size() > before; }));
  // The low byte of 0x101 is 01. The count taken before the check keeps the start report from
  // passing for the resume.
  EXPECT_EQ(counter_->Controls().back().Data.substr(0, 4), Bytes({3, 0x85, 0x72, 0x01}));
  d->ClosePort();
}

TEST_F(UsbHidTest, ToolsContextReadsAndWritesOnTheCallersThread) {
  auto d = Hid();
  d->ContextToolFlag = true;
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  EXPECT_FALSE(d->HidThread);
  EXPECT_FALSE(d->OwnCommandQueue);
  // No wait is needed, since without a reader thread OpenPort sends the report itself.
  ASSERT_EQ(counter_->Controls().size(), 1u);
  EXPECT_EQ(counter_->Controls()[0].Data.substr(0, 3), Bytes({2, 0x85, 0x10}));
  counter_->PushHidReport(test::HidReport("0123456789"));
  counter_->PushHidReport(test::HidReport("abcdef"));
  // Twelve bytes need both reports: ten from the first and "ab" from the second. DeviceRead joins
  // them and returns no more than was asked for.
  EXPECT_EQ(d->DeviceRead(12), "0123456789ab");
  d->ClosePort();
  const auto controls = counter_->Controls();
  // The start and the two closing commands make at least three, and the index size() - 2 below
  // relies on it. The tools end 85 11 must come before the stop 85 60.
  ASSERT_GE(controls.size(), 3u);
  EXPECT_EQ(controls[controls.size() - 2].Data.substr(0, 3), Bytes({2, 0x85, 0x11}));
  EXPECT_EQ(controls.back().Data.substr(0, 3), Bytes({2, 0x85, 0x60}));
}

}  // namespace
}  // namespace qmx
