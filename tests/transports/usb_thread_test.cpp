// The CDC reader's block handling and command queue against the in-memory
// fake counter. The reader is created without a thread of its own and its
// steps are run here, one block or one command at a time.
#include "transports/usb_thread.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/circular_buffer.h"
#include "base/utils.h"
#include "protocol/data_block_header.h"
#include "transports/fake_usb.h"
#include "transports/usb_device.h"

namespace qmx {
namespace {

using test::Bytes;
using test::CdcBlock;
using test::TBlockDesc;

// Empties the receive buffer in pieces of at most 255 bytes; 600 bytes would come as 255, 255 and
// 90, and the empty read after them ends the loop. What was drained is gone, so a later call
// returns only newer data.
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

// Reads the tools buffer, which is separate from the receive buffer that Drain empties, in one
// piece.
std::string DrainTools(TZT_UsbDevice& d) {
  std::string s;
  d.ToolsBuffer->ReadAnsiString(s, d.ToolsBuffer->Count());
  return s;
}

// The tests call ReadStep and CommandStep themselves, so blocks and commands are handled in
// exactly the order written in the test, with no waiting for a thread.
class UsbThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { counter_ = scope_.Bus->Add(0x16D0, 0x0610, "1A2B_Bench", "1-1"); }

  // Path, ids and serial number repeat those of the counter added in SetUp and have to change
  // together with them. A requestedUser such as 1 names a user slot; 255 leaves the slot open.
  std::unique_ptr<TZT_UsbDevice> Device(uint8_t requestedUser) {
    TUsbDeviceInfo info;
    info.DeviceType = ZT_CDC;
    info.Path = "1-1";
    info.VID = 0x16D0;
    info.PID = 0x0610;
    info.SerialNumber = "1A2B_Bench";
    auto d = std::make_unique<TZT_UsbDevice>(0, 1, nullptr, false, info);
    d->SetRequestedUserID(requestedUser);
    return d;
  }
  // A reader driven by the test, owned by owner.
  std::unique_ptr<TZT_UsbThread> Reader(TZT_UsbDevice& owner) {
    // The reader is handed plain pointers to the devices. The tests declare it after them, so it
    // is destroyed first; a device that goes earlier has to leave through RemoveDevice before it
    // is destroyed.
    auto t = std::make_unique<TZT_UsbThread>(&owner, true);
    EXPECT_FALSE(t->Terminated());
    return t;
  }
  std::string Written(size_t i) {
    const auto out = counter_->BulkOut();
    return i < out.size() ? out[i] : std::string();
  }

  test::TFakeUsbScope scope_;
  std::shared_ptr<test::TFakeCounter> counter_;
};

TEST_F(UsbThreadTest, BlocksGoToTheDeviceOfTheirUser) {
  auto owner = Device(1);
  auto second = Device(2);
  auto reader = Reader(*owner);
  reader->AddDevice(second.get());
  // The block for user 2 comes first although the owner asked for user 1: the user in the header
  // decides, not the order of arrival or of adding. The two blocks for user 2 are joined in order.
  counter_->PushBlock(CdcBlock(2, "for-two"));
  counter_->PushBlock(CdcBlock(1, "for-one"));
  counter_->PushBlock(CdcBlock(2, "again-two"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader->ReadStep());
  EXPECT_EQ(Drain(*owner), "for-one");
  EXPECT_EQ(Drain(*second), "for-twoagain-two");
  EXPECT_EQ(owner->CFUserID, 1);
  EXPECT_EQ(second->CFUserID, 2);
}

TEST_F(UsbThreadTest, AFreeSlotPrefersTheDeviceThatAskedForItsUser) {
  auto owner = Device(1);
  auto any = Device(255);
  auto three = Device(3);
  auto reader = Reader(*owner);
  reader->AddDevice(three.get());
  reader->AddDevice(any.get());
  counter_->PushBlock(CdcBlock(3, "three"));
  // User 3 goes to the device that asked for 3. Nobody asked for 4, so that block goes to the
  // device with 255, which takes over the slot number; the owner, which asked for 1, is passed
  // over.
  counter_->PushBlock(CdcBlock(4, "four"));
  ASSERT_TRUE(reader->ReadStep());
  ASSERT_TRUE(reader->ReadStep());
  EXPECT_EQ(Drain(*three), "three");
  EXPECT_EQ(Drain(*any), "four");
  EXPECT_EQ(any->CFUserID, 4);
}

TEST_F(UsbThreadTest, CommandsOfOtherUsersSwitchTheCounterFirst) {
  auto owner = Device(1);
  auto second = Device(2);
  auto reader = Reader(*owner);
  reader->AddDevice(second.get());
  reader->AddCommand(Bytes({1, 0x11}), owner.get());
  reader->AddCommand(Bytes({1, 0x12}), second.get());
  reader->AddCommand(Bytes({1, 0x13}), second.get());
  reader->AddCommand(Bytes({2, 0x85, 0x74}), owner.get());
  reader->AddCommand(Bytes({1, 0xBE}), second.get());
  // One step takes one queued command but may write twice. Here five steps give seven transfers,
  // because 0x29 (to user 2) and 0x28 (back to user 1) are put in front of two of them.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(reader->CommandStep());
  EXPECT_EQ(counter_->BulkOut(), (std::vector<std::string>{
                                     Bytes({1, 0x11}),                                          // owner is active
                                     Bytes({2, 0x85, 0x29}), Bytes({1, 0x12}),                  // switch to user 2
                                     Bytes({1, 0x13}),                                          // still user 2
                                     Bytes({2, 0x85, 0x28}), Bytes({2, 0x85, 0x74}),            // back to user 1
                                     Bytes({1, 0xBE}),                                          // start never switches
                                 }));
  // Each switch pauses 5 ms before and after the switch command.
  EXPECT_EQ(scope_.Pauses(), (std::vector<uint32_t>{5, 5, 5, 5}));
  EXPECT_EQ(reader->CommandCount(), 0u);
}

TEST_F(UsbThreadTest, AUserBoundCommandAlwaysSwitches) {
  auto owner = Device(1);
  auto reader = Reader(*owner);
  reader->AddCommand(Bytes({2, 0x85, 0x60}), owner.get());
  ASSERT_TRUE(reader->CommandStep());
  // User 1 is active from the start, and in the test above 0x11 goes out alone in that state. This
  // command gets the switch in front even so.
  EXPECT_EQ(counter_->BulkOut(), (std::vector<std::string>{Bytes({2, 0x85, 0x28}), Bytes({2, 0x85, 0x60})}));
  // Sending the command also marks the device that queued it.
  EXPECT_TRUE(owner->StopSent);
}

TEST_F(UsbThreadTest, ABadHeaderIsReportedToTheNextBlocksUserAsLostFrames) {
  auto owner = Device(1);
  auto reader = Reader(*owner);
  TBlockDesc bad;
  bad.Payload = "lost";
  bad.Magic = 0x12345678;
  // Cut to 64 bytes so that no rest of the bad block stays queued, and the next read starts at the
  // good block.
  counter_->PushBlock(CdcBlock(bad).substr(0, 64));
  counter_->PushBlock(CdcBlock(1, "next"));
  // A bad header does not end the reader: the step returns true and only the error code tells of
  // it.
  ASSERT_TRUE(reader->ReadStep());
  EXPECT_EQ(reader->GetErrorCode(), TZT_UsbThread::kErrBadBlock);
  EXPECT_EQ(reader->GetErrorText(), "ReadCDCBlock: CDC-Header-Block has bad format");
  ASSERT_TRUE(reader->ReadStep());
  // The next good block clears the error. Its payload gets the lost-frames report in front, so the
  // user sees the gap at the place in the stream where it happened.
  EXPECT_EQ(reader->GetErrorCode(), 0);
  EXPECT_EQ(Drain(*owner), MakeFramesLostReportFrame() + "next");
}

TEST_F(UsbThreadTest, BlockBoundsAreBadBlocks) {
  struct Case {
    const char* name;
    std::vector<std::string> transfers;
  };
  TBlockDesc huge;
  huge.Payload = "x";
  // Only the length in the header is too large; one transfer of 64 bytes is queued. The reader has
  // to reject the block by its header.
  huge.BlockLength = 2048;  // more than the block buffer holds
  TBlockDesc shortBlock;
  shortBlock.Payload = std::string(100, 'y');  // block of 128 bytes, only the first 64 arrive
  const std::vector<Case> cases = {
      {"block longer than the buffer", {CdcBlock(huge).substr(0, 64)}},
      {"first read shorter than a header", {std::string(10, '\xBF')}},
      {"block stops in the middle", {CdcBlock(shortBlock).substr(0, 64)}},
  };
  // Owner and reader are new for each case, but the counter is shared: a case that left transfers
  // unread would disturb the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = Device(1);
    auto reader = Reader(*owner);
    for (const auto& t : c.transfers) counter_->PushBulkIn(t);
    reader->ReadStep();
    // The three cases end alike: the reader goes on, the error is set and nothing of the broken
    // block reaches the device.
    EXPECT_FALSE(reader->Terminated());
    EXPECT_EQ(reader->GetErrorCode(), TZT_UsbThread::kErrBadBlock);
    EXPECT_EQ(Drain(*owner), "");
    // The next good block brings the lost-frames report.
    counter_->PushBlock(CdcBlock(1, "ok"));
    ASSERT_TRUE(reader->ReadStep());
    EXPECT_EQ(Drain(*owner), MakeFramesLostReportFrame() + "ok");
  }
}

TEST_F(UsbThreadTest, EmptyReadsEndTheReaderAfterTheLimit) {
  auto owner = Device(1);
  auto reader = Reader(*owner);
  // Five empty reads in a row are tolerated and counted from 1 to 5; the sixth, below, returns
  // false and ends the reader.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(reader->ReadStep()) << i;
    EXPECT_EQ(reader->GetTimeoutCount(), i);
  }
  EXPECT_FALSE(reader->ReadStep());
  EXPECT_EQ(reader->GetErrorCode(), TZT_UsbThread::kErrTimeout);
  EXPECT_EQ(reader->GetErrorText(), "ReadCDCBlock: nothing received, terminate Thread");
}

TEST_F(UsbThreadTest, EmptyReadsWithQueuedCommandsDoNotCountAndDataResetsTheCount) {
  auto owner = Device(1);
  auto reader = Reader(*owner);
  ASSERT_TRUE(reader->ReadStep());
  ASSERT_TRUE(reader->ReadStep());
  reader->AddCommand(Bytes({1, 0x11}), owner.get());
  // The queued command is never sent, because no CommandStep runs. Ten empty reads, twice the
  // tolerated number, therefore leave the count at the 2 from before.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(reader->ReadStep());
  EXPECT_EQ(reader->GetTimeoutCount(), 2);
  counter_->PushBlock(CdcBlock(1, "data"));
  ASSERT_TRUE(reader->ReadStep());
  // One block with data sets the count back to 0, even though the command is still waiting.
  EXPECT_EQ(reader->GetTimeoutCount(), 0);
}

TEST_F(UsbThreadTest, CloseEndsTheReaderAtTheNextEmptyRead) {
  auto owner = Device(1);
  auto reader = Reader(*owner);
  reader->Close();
  counter_->PushBlock(CdcBlock(1, "last"));
  // A block that is already there is still delivered after Close. The first empty read then ends
  // the reader at once, without the five tolerated ones, and with the same code as a real
  // time-out.
  ASSERT_TRUE(reader->ReadStep());
  EXPECT_FALSE(reader->ReadStep());
  EXPECT_EQ(reader->GetErrorCode(), TZT_UsbThread::kErrTimeout);
  EXPECT_EQ(Drain(*owner), "last");
}

TEST_F(UsbThreadTest, APartialWriteEndsTheReaderWithATimeOut) {
  auto owner = Device(1);
  auto reader = Reader(*owner);
  // The counter takes one byte of the four. The step fails, and the error text shows the whole
  // command in hex, its leading length byte 03 included.
  counter_->SetWriteLimit(1);
  reader->AddCommand(Bytes({3, 0x85, 0x21, 0x00}), owner.get());
  EXPECT_FALSE(reader->CommandStep());
  EXPECT_EQ(reader->GetErrorCode(), TZT_UsbThread::kErrTimeout);
  EXPECT_EQ(reader->GetErrorText(), "Sending command Timeout, requested=4, written=1, data=03852100");
}

TEST_F(UsbThreadTest, AnUnpluggedCounterEndsTheReaderAsGone) {
  auto owner = Device(1);
  auto reader = Reader(*owner);
  counter_->Unplug();
  EXPECT_FALSE(reader->ReadStep());
  EXPECT_EQ(reader->GetErrorCode(), TZT_UsbThread::kErrDeviceGone);
  // The owner takes the error over on its own thread.
  EXPECT_TRUE(owner->ApplyThreadError());
  EXPECT_EQ(owner->ErrorCode, ZT_System_Err);
  // The sub-code is the libusb code without its sign, 4 for LIBUSB_ERROR_NO_DEVICE (-4), while
  // ErrorCode holds the device's own general code.
  EXPECT_EQ(owner->SubCode, 4);
  EXPECT_NE(owner->ErrorText.find("Reading from USB failed"), std::string::npos);
  EXPECT_NE(owner->ErrorText.find("LIBUSB_ERROR_NO_DEVICE"), std::string::npos);
}

TEST_F(UsbThreadTest, AStreamInterruptingCommandDropsTheUsersDataUntilTheBufferIsCleared) {
  auto owner = Device(1);
  auto second = Device(2);
  auto reader = Reader(*owner);
  reader->AddDevice(second.get());
  counter_->PushBlock(CdcBlock(2, "before"));
  ASSERT_TRUE(reader->ReadStep());
  EXPECT_EQ(Drain(*second), "before");
  // After this command, blocks for user 2 are dropped until one carries the buffer-cleared flag.
  // "stale" is lost, the flagged block itself is delivered, and user 1 is not affected.
  reader->AddCommand(Bytes({2, 0x81, 0x05}), second.get());
  ASSERT_TRUE(reader->CommandStep());
  counter_->PushBlock(CdcBlock(2, "stale"));
  counter_->PushBlock(CdcBlock(1, "owner-goes-on"));
  counter_->PushBlock(CdcBlock(2, "fresh", CdcFlagBufferCleared));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader->ReadStep());
  EXPECT_EQ(Drain(*owner), "owner-goes-on");
  EXPECT_EQ(Drain(*second), "fresh");
}

TEST_F(UsbThreadTest, ToolsAnswersGoToTheToolsBufferOfTheAskingDevice) {
  auto owner = Device(1);
  auto reader = Reader(*owner);
  // No tools answer awaited: the block is read and dropped, the reader goes on.
  counter_->PushBlock(CdcBlock(1, "unasked", CdcFlagToolsData));
  ASSERT_TRUE(reader->ReadStep());
  EXPECT_EQ(DrainTools(*owner), "");
  counter_->PushBlock(CdcBlock(1, "first"));
  ASSERT_TRUE(reader->ReadStep());
  // This command makes the device await a tools answer. The flagged block that follows goes to the
  // tools buffer, where the same kind of block was dropped before.
  reader->AddCommand(Bytes({2, 0x85, 0x40}), owner.get());
  ASSERT_TRUE(reader->CommandStep());
  counter_->PushBlock(CdcBlock(1, "answer", CdcFlagToolsData));
  ASSERT_TRUE(reader->ReadStep());
  EXPECT_EQ(DrainTools(*owner), "answer");
  // "first" alone shows that neither "unasked" nor "answer" got into the measurement stream.
  EXPECT_EQ(Drain(*owner), "first");
}

TEST_F(UsbThreadTest, TooManyUsersMarksTheDeviceAndKeepsTheMessage) {
  auto owner = Device(1);
  auto reader = Reader(*owner);
  std::string payload = Bytes({0x01, 0x12, 0x7F, 0xFA}) + "Too Many Users";
  // Four bytes and the 14 characters of the text make 18; blanks fill them up to 21. The user
  // table starts right after that.
  payload.resize(21, ' ');
  const std::string users = Bytes({0, 0, 0, 2, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4});
  counter_->PushBlock(CdcBlock(1, payload + users));
  ASSERT_TRUE(reader->ReadStep());
  EXPECT_TRUE(owner->TooManyUsers);
  EXPECT_EQ(Drain(*owner), payload);
  EXPECT_EQ(owner->ConnectedUsers, "Connected: USB     10.0.0.1     ---     Serial     ");
  // Only the start command of a refused device goes out.
  reader->AddCommand(Bytes({1, 0x11}), owner.get());
  reader->AddCommand(Bytes({1, 0xBE}), owner.get());
  ASSERT_TRUE(reader->CommandStep());
  // Both steps return true, although only one writes: the dropped 0x11 uses up a step without a
  // transfer and does not end the reader.
  ASSERT_TRUE(reader->CommandStep());
  EXPECT_EQ(counter_->BulkOut(), (std::vector<std::string>{Bytes({1, 0xBE})}));
}

TEST_F(UsbThreadTest, TheOwnerHandsOverToTheHighestUserSlot) {
  auto owner = Device(1);
  auto two = Device(2);
  auto four = Device(4);
  auto reader = Reader(*owner);
  reader->AddDevice(two.get());
  reader->AddDevice(four.get());
  // The three blocks tie the devices to the slots 1, 2 and 4, which the choice of the next owner
  // goes by.
  counter_->PushBlock(CdcBlock(1, "a"));
  counter_->PushBlock(CdcBlock(2, "b"));
  counter_->PushBlock(CdcBlock(4, "c"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader->ReadStep());
  reader->AddCommand(Bytes({1, 0x11}), owner.get());
  // Returns the number of devices left, here 2. Slot 4 is higher than slot 2, so four becomes the
  // owner.
  EXPECT_EQ(reader->RemoveDevice(owner.get()), 2);
  EXPECT_EQ(reader->Owner(), four.get());
  EXPECT_EQ(reader->CommandCount(), 0u);  // the leaving device's commands are purged
  // The device may be destroyed only after RemoveDevice. The block for user 1 that follows has no
  // target any more: it is read and dropped, and the reader goes on.
  owner.reset();
  counter_->PushBlock(CdcBlock(1, "nobody"));
  counter_->PushBlock(CdcBlock(2, "still-two"));
  ASSERT_TRUE(reader->ReadStep());
  ASSERT_TRUE(reader->ReadStep());
  EXPECT_EQ(Drain(*two), "bstill-two");
}

TEST_F(UsbThreadTest, AnOwnerLeavingBeforeAnyBlockHandsOverToAWaitingDevice) {
  auto owner = Device(1);
  auto waiting = Device(2);
  auto reader = Reader(*owner);
  reader->AddDevice(waiting.get());
  // No block has come, so no device has a user slot to compare yet; the one still waiting takes
  // over.
  EXPECT_EQ(reader->RemoveDevice(owner.get()), 1);
  EXPECT_EQ(reader->Owner(), waiting.get());
  owner.reset();
  counter_->PushBlock(CdcBlock(2, "mine"));
  ASSERT_TRUE(reader->ReadStep());
  EXPECT_EQ(Drain(*waiting), "mine");
  EXPECT_EQ(reader->RemoveDevice(waiting.get()), 0);
  // The last device leaving closes: the next empty read ends the reader.
  EXPECT_FALSE(reader->ReadStep());
}

TEST_F(UsbThreadTest, HeaderFlagsReachTheTarget) {
  auto owner = Device(1);
  auto reader = Reader(*owner);
  TBlockDesc s;
  s.User = 1;
  s.Payload = "p";
  // The channel mask sits above the low eight bits: 0x0F << 8 is 0xF00. The reader shifts it back
  // and puts a report frame with 0x0F in front of the payload.
  s.Flags = CdcFlagMultiUSB | CdcFlagRepeatAddress | CdcFlagChannelSelection | (0x00000Fu << 8);
  s.ReadAddress = 0x12340;
  s.Amount = 0x100;
  counter_->PushBlock(CdcBlock(s));
  ASSERT_TRUE(reader->ReadStep());
  EXPECT_TRUE(owner->MultiUSB);
  EXPECT_EQ(owner->GetRepeatAddress(), 0x12340u);
  EXPECT_EQ(owner->CFBufferAmount, 0x100u);
  EXPECT_EQ(Drain(*owner), Make7021ReportFrame(0x0F) + "p");
}

TEST_F(UsbThreadTest, AResumedStreamAtAnotherAddressReportsLostData) {
  auto owner = Device(1);
  auto reader = Reader(*owner);
  // The device expects to go on at 0x1000, but the block starts at 0x2000. With isReconnected set,
  // this difference counts as lost data.
  owner->SetRepeatAddress(0x1000);
  owner->isReconnected = true;
  TBlockDesc s;
  s.Payload = "abcd";
  s.Flags = CdcFlagRepeatAddress;
  s.ReadAddress = 0x2000;  // the counter went on elsewhere
  counter_->PushBlock(CdcBlock(s));
  ASSERT_TRUE(reader->ReadStep());
  EXPECT_FALSE(owner->isReconnected);  // the first block ends the reconnection
  // The loss does not stop the reader, whose step returned true. The error shows in the device's
  // fields only after this call.
  owner->ApplyThreadError();
  EXPECT_EQ(owner->ErrorCode, ZT_Err_Reconnected);
  EXPECT_EQ(owner->ErrorText, "Data lost! Data transfer restarted");
}

}  // namespace
}  // namespace qmx
