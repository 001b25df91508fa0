/*
 * Tests the base device class through a fake device whose received bytes, open state and identity
 * are set directly. Reading tests feed bytes into the receive buffer and then peek, confirm or
 * read them; others check parsing of version, time stamp and user data, error texts, reopening and
 * recording to a file. Time is a fixture field that tests move by hand, so delays of seconds pass
 * without sleeping. The command delay is shared between devices, which is why the fixture clears
 * it before and after a test.
 */
#include "protocol/base_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/circular_buffer.h"
#include "base/datetime.h"
#include "base/event_thread.h"
#include "base/hirestime.h"
#include "base/logger.h"
#include "protocol/fake_device.h"
#include "temp_dir.h"

namespace qmx {
namespace {

class BaseDeviceTest : public ::testing::Test {
 protected:
  // The tick source captures this fixture, so it must not outlive it; TearDown puts an empty
  // source back. The delay is cleared after the fake clock is in place, so no start time from
  // another clock is involved.
  void SetUp() override {
    SetTickSource([this] { return now; });
    dev.SetDelayNextCmdTicks(0);
  }
  void TearDown() override {
    dev.SetDelayNextCmdTicks(0);
    SetTickSource({});
    // Undoes the fixed date that the FPGA version test installs, even when that test stops early.
    SetNowDateTimeSource({});
  }

  TTicks now = 50'000;
  TFakeDevice dev{ZT_CDC};
};

TEST_F(BaseDeviceTest, NewDeviceDefaults) {
  // Built closed, with log id -1 and source index 7. The value 255 means no user, and the serial
  // number has both a filler value and a separate valid flag, so readers can test the flag instead
  // of the number.
  TFakeDevice d(ZT_HID, false, -1, 7);
  EXPECT_EQ(d.CFUserID, 255);
  EXPECT_EQ(d.RequestedUserID, 255);
  EXPECT_EQ(d.SerialNumberValue, 0xFFFFFFFFu);
  EXPECT_FALSE(d.SerialNumberValid);
  EXPECT_EQ(d.EspMajor, -1);
  EXPECT_EQ(d.EspMinor, -1);
  EXPECT_EQ(d.PeerType, ZT_PeerUnknown);
  EXPECT_EQ(d.ReadTimeoutMs, 200u);
  EXPECT_EQ(d.SourceIndex, 7);
  EXPECT_TRUE(d.OwnsEvent);
  EXPECT_NE(d.ReceiveEvent, nullptr);
  EXPECT_FALSE(d.IsInUse());
  EXPECT_EQ(d.FlashReadStatus(), 0);

  TFakeDevice s(ZT_CDC);
  EXPECT_TRUE(s.IsSameDevice(&s));
  EXPECT_FALSE(s.IsSameDevice(&d));
}

TEST_F(BaseDeviceTest, SharedEventIsUsedNotOwned) {
  // Declared outside the inner scope so that it outlives the device. If the device deleted an
  // event it was only lent, the two lines after the scope would touch freed memory.
  auto event = std::make_unique<TZT_Event>();
  {
    struct Dev : TZT_BaseDevice {
      Dev(TZT_Event* e) : TZT_BaseDevice(-1, 0, e, false) {}
      bool CheckDeviceClosed() override { return false; }
      bool ClosePort() override { return true; }
      bool OpenPort(std::string&) override { return true; }
      bool DeviceWrite(const std::string&) override { return true; }
    } d(event.get());
    EXPECT_FALSE(d.OwnsEvent);
    EXPECT_EQ(d.ReceiveEvent, event.get());
    ASSERT_TRUE(d.ReceiveBuffer->WriteAnsiStringAll("x"));
    // This wait also resets the event. Without that, the check after the tools write could not
    // tell a new signal from the old one.
    EXPECT_EQ(event->WaitFor(0), wrSignaled) << "writes into the receive buffer signal the shared event";
    ASSERT_TRUE(d.ToolsBuffer->WriteAnsiStringAll("y"));
    EXPECT_EQ(event->WaitFor(0), wrTimeout) << "the tools buffer has no event";
  }
  event->SetEvent();  // still alive after the device is gone
  EXPECT_EQ(event->WaitFor(0), wrSignaled);
}

TEST_F(BaseDeviceTest, ConfirmsMoreThan64KiBAtOnce) {
  // 70000 does not fit in 16 bits: a count cut to a 16-bit word would be 4464, and the read below
  // would then return 'x' bytes instead of "tail".
  const std::string big(70000, 'x');
  ASSERT_TRUE(dev.Feed(big + "tail"));
  EXPECT_TRUE(dev.ConfirmPeekedData(70000));
  EXPECT_EQ(dev.DeviceRead(4), "tail");
}

TEST_F(BaseDeviceTest, ReadsPeeksAndConfirms) {
  ASSERT_TRUE(dev.Feed("abcdef"));
  EXPECT_TRUE(dev.IsInUse());
  EXPECT_EQ(dev.PeekData(3), "abc");
  EXPECT_EQ(dev.PeekAnsi(10), "") << "fewer bytes than asked: nothing";
  uint8_t c = 0;
  ASSERT_TRUE(dev.PeekChar(c));
  EXPECT_EQ(c, 'a');
  // Confirming is all or nothing. Six bytes are waiting, so 7 is refused and removes none;
  // confirming 2 then drops "ab", and the next read starts at 'c'.
  EXPECT_FALSE(dev.ConfirmPeekedData(7));
  EXPECT_TRUE(dev.ConfirmPeekedData(2));
  EXPECT_EQ(dev.DeviceRead(2), "cd");
  // A read that asks for more than is there returns nothing and leaves the bytes in place: "ef" is
  // still counted afterwards.
  EXPECT_EQ(dev.DeviceReadAnsi(9), "");
  EXPECT_EQ(dev.GetBufferAmount(), 2u);
  uint32_t count = 0, high = 0;
  dev.GetBufferAmounts(count, high);
  EXPECT_EQ(count, 2u);
  // The high mark remembers the fullest state, the 6 bytes after the feed, although only 2 are
  // left now.
  EXPECT_EQ(high, 6u);
  EXPECT_EQ(dev.GetBufferMaxAmount(), 6u);

  // At most 255 bytes per read.
  ASSERT_TRUE(dev.Feed(std::string(300, 'z')));
  // 302 bytes are waiting, 2 old and 300 new. The request is cut to 255 before it is compared with
  // the amount; otherwise 1000 would exceed 302 and the read would give nothing.
  EXPECT_EQ(dev.DeviceRead(1000).size(), 255u);

  dev.FeedTools("0123");
  EXPECT_EQ(dev.ToolsRead(5), "");
  EXPECT_EQ(dev.ToolsRead(4), "0123");
}

TEST_F(BaseDeviceTest, ClosedDeviceReadsReturnAtOnceWithTheError) {
  TFakeDevice closed(ZT_Serial, false);
  // Takes effect because the device was built closed; on an open device the call is ignored, as
  // the next test shows.
  closed.SetBlockingIO(true);
  closed.ReadTimeoutMs = 60'000;  // a wait would hang the test
  // The closed state has to be noticed before the blocking wait starts, and it is reported through
  // ErrorCode, since the empty result looks the same as a lack of data.
  EXPECT_EQ(closed.DeviceRead(4), "");
  EXPECT_EQ(closed.ErrorCode, ZT_DeviceNotConnected);
  uint8_t c = 0;
  EXPECT_FALSE(closed.PeekChar(c));
  EXPECT_EQ(closed.PeekAnsi(1), "");
}

TEST_F(BaseDeviceTest, BlockingReadWaitsOnceForTheEvent) {
  dev.SetBlockingIO(true);
  EXPECT_FALSE(dev.BlockingIO) << "BlockingIO changes only while closed";
  TFakeDevice d(ZT_CDC, false);
  d.SetBlockingIO(true);
  ASSERT_TRUE(d.BlockingIO);
  std::string err;
  // Opened only after blocking mode is set, because the mode can't be changed later.
  d.OpenPort(err);
  d.ReadTimeoutMs = 0;
  EXPECT_EQ(d.DeviceRead(1), "");  // waits 0 ms, reads once more, nothing
  // Running into the timeout is a normal outcome and leaves no error behind.
  EXPECT_EQ(d.ErrorCode, ZT_No_Err);
  d.ReceiveEvent->SetEvent();
  // The first wait uses up the signal, so the second one runs into the timeout of 0 ms and returns
  // false.
  EXPECT_TRUE(d.WaitReceiveEvent());
  EXPECT_FALSE(d.WaitReceiveEvent());
}

TEST_F(BaseDeviceTest, IdentitySetters) {
  // 1 and 4 are the edges of the accepted range and stay as they are; their neighbours 0 and 5,
  // and -1, become 255, the value for no particular user.
  const std::pair<int, int> requested[] = {{0, 255}, {1, 1}, {4, 4}, {5, 255}, {-1, 255}, {255, 255}};
  for (auto [in, out] : requested) {
    dev.SetRequestedUserID(in);
    EXPECT_EQ(dev.RequestedUserID, out) << in;
  }
  dev.SetESPFirmwareVersion(3, 1);
  // Same major with another minor: a change of the minor number alone must be stored.
  dev.SetESPFirmwareVersion(3, 2);
  EXPECT_EQ(dev.EspMajor, 3);
  EXPECT_EQ(dev.EspMinor, 2);
  dev.SetSerialNumberValue(0x1234ABCD);
  EXPECT_EQ(dev.GetSerialNumberValue(), 0x1234ABCDu);
  EXPECT_TRUE(dev.SerialNumberValid);
  dev.SetCFUserID(3);
  EXPECT_EQ(dev.GetCFUserID(), 3);
  dev.SetHardFeature(0x4005);
  EXPECT_EQ(dev.HardFeature, 0x4005);
  dev.SetFirmwareVersionNumber(45);
  EXPECT_EQ(dev.FirmwareVersion, 45);
  dev.SetDeviceStartState(ZT_WarmStart);
  EXPECT_EQ(dev.StartState, ZT_WarmStart);
  dev.SetLowLevelLog(true);
  EXPECT_TRUE(dev.LowLevelLog);
  dev.SetReadTimeoutMs(50);
  EXPECT_EQ(dev.ReadTimeoutMs, 50u);
}

TEST_F(BaseDeviceTest, NamesOfKindsAndStates) {
  EXPECT_EQ(DeviceTypeName(ZT_Serial), "ZT_Serial");
  EXPECT_EQ(DeviceTypeName(ZT_TCP_Archive), "ZT_TCP_Archive");
  EXPECT_EQ(DeviceTypeName(ZT_FPGANet), "ZT_FPGANet");
  // A device type without a name is shown as its number, while an unknown peer type or start state
  // gives an empty text.
  EXPECT_EQ(DeviceTypeName(13), "13");
  EXPECT_EQ(DeviceTypeName(-2), "-2");
  EXPECT_EQ(PeerTypeName(2), "ESP");
  EXPECT_EQ(PeerTypeName(3), "");
  EXPECT_EQ(StartStateName(1), "ColdStart");
  EXPECT_EQ(StartStateName(9), "");
}

TEST_F(BaseDeviceTest, FpgaVersionGivesTheVendor) {
  // Fixes the current year at 2026. With the real clock, the 270101 case would turn into a valid
  // version as soon as 2027 began.
  SetNowDateTimeSource([] { return EncodeDateTime({2026, 6, 1, 12, 0, 0, 0}); });
  struct Case {
    TZT_PeerType peer;
    int32_t firmware;
    std::string version;
    uint8_t type;
  };
  // A version is read as two digits each for year, month and day, then a dot and a hex code:
  // 230615.0A is 15 June 2023 with code 10. Type 0 means the text could not be used; the text
  // itself is stored all the same.
  const Case cases[] = {
      {ZT_PeerColdfire, 80, "230615.0A", 2},   // new firmware, FPGA after 2021: MicroSemi
      {ZT_PeerColdfire, 80, "190615.0A", 1},   // old FPGA year: Altera
      {ZT_PeerColdfire, 72, "230615.0A", 1},   // firmware not above 72
      {ZT_PeerESP, 10, "190101.01", 2},        // every ESP counter
      {ZT_PeerColdfire, 80, "231315.0A", 0},   // month 13
      {ZT_PeerColdfire, 80, "230600.0A", 0},   // day 0
      {ZT_PeerColdfire, 80, "230632.0A", 0},   // day 32
      {ZT_PeerColdfire, 80, "270101.01", 0},   // year after the current one
      {ZT_PeerColdfire, 80, "FFFFFF.FF", 0},   // no FPGA
      {ZT_PeerColdfire, 80, "2306", 0},        // too short
      {ZT_PeerColdfire, 80, "23x615.0A", 0},   // not a number
      {ZT_PeerColdfire, 80, "-10615.0A", 0},   // no sign allowed
      {ZT_PeerColdfire, 80, "230615.ZZ", 0},   // code not hex
      {ZT_PeerColdfire, 80, "", 0},
  };
  for (const Case& c : cases) {
    TFakeDevice d(ZT_CDC);
    d.PeerType = c.peer;
    d.FirmwareVersion = c.firmware;
    // 9 is not an expected result in the table, so a value that was left standing shows up.
    d.FPGAType = 9;  // must be overwritten (or reset) by every non-empty version
    d.SetFFPGAVersion(c.version);
    EXPECT_EQ(d.FPGAVersion, c.version);
    if (!c.version.empty()) {
      EXPECT_EQ(d.FPGAType, c.type) << c.version;
    }
  }
  dev.PeerType = ZT_PeerColdfire;
  dev.FirmwareVersion = 80;
  dev.SetFFPGAVersion("230615.0A");
  // Planted by hand: had the second call worked the type out again, it would be 2, as for the
  // first case of the table.
  dev.FPGAType = 5;
  dev.SetFFPGAVersion("230615.0A");
  EXPECT_EQ(dev.FPGAType, 5) << "an unchanged text changes nothing";
}

TEST_F(BaseDeviceTest, TimeStampBytesSetTheStartState) {
  struct Case {
    std::string bytes;
    uint8_t state;
  };
  // The parser looks for 08 70 16 followed by four stamp bytes, high byte first. The first case
  // has them after a leading byte, with stamp 1, which means a cold start; the second has 0x12C,
  // or 300, which means the device was already running. A stamp with only three bytes, or another
  // code such as 70 15, decides nothing.
  const Case cases[] = {
      {FakeBytes({0x00, 0x08, 0x70, 0x16, 0x00, 0x00, 0x00, 0x01, 0x45}), ZT_ColdStart},
      {FakeBytes({0x08, 0x70, 0x16, 0x00, 0x00, 0x01, 0x2C}), ZT_WarmStart},
      {FakeBytes({0x08, 0x70, 0x16, 0x00, 0x00, 0x00}), ZT_StartUnknown},  // stamp cut off
      {FakeBytes({0x08, 0x70, 0x15, 0x00, 0x00, 0x00, 0x01}), ZT_StartUnknown},
      {"", ZT_StartUnknown},
  };
  for (const Case& c : cases) {
    TFakeDevice d;
    d.CheckTimeStampBytes(c.bytes);
    EXPECT_EQ(d.StartState, c.state) << c.bytes.size();
  }
  TFakeDevice d;
  d.SetDeviceStartState(ZT_WarmStart);
  // Stamp 1 would mean a cold start if the state were still unknown.
  d.CheckTimeStampBytes(FakeBytes({0x08, 0x70, 0x16, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(d.StartState, ZT_WarmStart) << "a known start state stays";
}

TEST_F(BaseDeviceTest, ConnectedUsersTable) {
  // Sixteen bytes form four entries of four bytes. An entry of 0 is an empty slot, the small
  // values 2, 3 and 4 name a local link, and other entries are printed as an IP address: C0 A8 01
  // 0A gives 192.168.1.10.
  dev.SetUserConnected(FakeBytes({0, 0, 0, 2, 0xC0, 0xA8, 1, 10, 0, 0, 0, 0, 0, 0, 0, 4}));
  EXPECT_EQ(dev.ConnectedUsers, "Connected: USB     192.168.1.10     ---     Serial     ");
  dev.SetUserConnected(FakeBytes({0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}));
  EXPECT_EQ(dev.ConnectedUsers, "Connected: CAN     ---     ---     10.0.0.1     ");
  // Only one entry instead of four: the text of the previous table is cleared, not kept.
  dev.SetUserConnected(FakeBytes({0, 0, 0, 2}));
  EXPECT_EQ(dev.ConnectedUsers, "");
}

TEST_F(BaseDeviceTest, ErrorsAndPortHelpers) {
  dev.SetSystemError(5, "Open", "denied");
  EXPECT_EQ(dev.ErrorCode, ZT_System_Err);
  EXPECT_EQ(dev.SubCode, 5);
  EXPECT_EQ(dev.ErrorText, "Open: (5)=denied");
  dev.ClearLastError();
  EXPECT_EQ(dev.ErrorCode, ZT_No_Err);
  EXPECT_EQ(dev.SubCode, 0);
  EXPECT_EQ(dev.ErrorText, "");
  dev.SetOSError(2, "Open");
  // The wording after the prefix comes from the operating system, so only the start of the text is
  // compared, and the next line checks that something follows it.
  EXPECT_EQ(dev.ErrorText.rfind("Open: (2)=", 0), 0u);
  EXPECT_GT(dev.ErrorText.size(), std::string("Open: (2)=").size());

  dev.PortName = "\\\\.\\COM12";
  EXPECT_EQ(dev.GetComPortName(), "COM12");
  dev.PortName = "/dev/ttyS0";
  // Only a COM port name can be cut out of the path; another kind of path gives an empty text.
  EXPECT_EQ(dev.GetComPortName(), "");
}

TEST_F(BaseDeviceTest, ContextChangeReopensAnOpenPort) {
  TFakeDevice remote(ZT_Remote);
  // The device is open, so a changed context takes one close and one open, and it ends up open
  // again.
  remote.ContextTool(true);
  EXPECT_TRUE(remote.ContextToolFlag);
  EXPECT_TRUE(remote.ContextChanged);
  EXPECT_EQ(remote.CloseCount, 1);
  EXPECT_EQ(remote.OpenCount, 1);
  EXPECT_TRUE(remote.IsOpen);
  remote.ContextTool(true);
  EXPECT_EQ(remote.CloseCount, 1) << "no change, nothing done";

  TFakeDevice closed(ZT_CDC, false);
  // Nothing is open here, so there is nothing to reopen: the port stays closed and the change is
  // not flagged.
  closed.ContextTool(true);
  EXPECT_FALSE(closed.ContextChanged);
  EXPECT_EQ(closed.OpenCount, 0);
  EXPECT_FALSE(closed.IsOpen);
}

TEST_F(BaseDeviceTest, DemoDataSwitchEmptiesTheReceiveBuffer) {
  dev.Feed("real");
  dev.SetDemoData(false);
  EXPECT_EQ(dev.GetBufferAmount(), 4u);
  // Bytes from the real device must not be read as demo data, so switching on drops the 4 waiting
  // bytes. The cleared flag tells a reader about it once; taking it resets it.
  dev.SetDemoData(true);
  EXPECT_TRUE(dev.DemoData);
  EXPECT_EQ(dev.GetBufferAmount(), 0u);
  EXPECT_TRUE(dev.TakeReceiveBufferCleared());
  EXPECT_FALSE(dev.TakeReceiveBufferCleared());
}

TEST_F(BaseDeviceTest, CommandDelayCountsDownThenWaitsForTheReportUpToTheCap) {
  struct Step {
    TTicks elapsed;
    uint32_t expected;
  };
  // With a delay of 500 the rest counts down to 1 and stays there, so a sender keeps waiting for
  // the report that ends the delay. Only at 5000 ms, the cap, does it become 0 without that
  // report.
  const Step steps[] = {{0, 500},  {200, 300}, {499, 1},   {500, 1},
                        {600, 1},  {4999, 1},  {5000, 0},  {5001, 0}};
  const TTicks start = now;
  dev.SetDelayNextCmdTicks(500);
  for (const Step& s : steps) {
    now = start + s.elapsed;
    EXPECT_EQ(dev.GetDelayNextCmdTicks(), s.expected) << "after " << s.elapsed << " ms";
  }
  // Moving the clock back would give 500 again if the start and length were still stored.
  now = start;  // the cap ended the delay for good
  EXPECT_EQ(dev.GetDelayNextCmdTicks(), 0u);
}

TEST_F(BaseDeviceTest, CommandDelayCapIsLoggedAsAnError) {
  const test::TTempDir tmp;
  const std::filesystem::path dir(tmp.Dir());
  const std::string file = (dir / "device.log").string();
  const int32_t id = NewLogger();
  LogSetFileName(id, file);
  {
    TFakeDevice logged(ZT_CDC, true, id);
    logged.SetDelayNextCmdTicks(20);
    // A delay of 20 has long run down by now, so it is the cap that ends it, and that is the case
    // that gets logged.
    now += kCommandDelayCapMs;
    EXPECT_EQ(logged.GetDelayNextCmdTicks(), 0u);
  }
  // The log file is detached and flushed before it is read; without this the line could still be
  // waiting to be written.
  LogSetFileName(id, "");
  LogFlush();  // what the loggers were handed is written
  std::ifstream in(file, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(content.find("ERROR: TZT_BaseDevice.GetDelayNextCmdTicks report missing for 5000 ms, delay ended"),
            std::string::npos)
      << content;
}

TEST_F(BaseDeviceTest, CommandDelayIsSharedAndEndedByAnyDevice) {
  TFakeDevice other(ZT_Serial);
  dev.SetDelayNextCmdTicks(20);
  // Set through one device and read through another: the delay belongs to no single device. After
  // 30 ms it is past its 20 and holds at 1, until the other device clears it for both.
  EXPECT_EQ(other.GetDelayNextCmdTicks(), 20u);
  now += 30;
  EXPECT_EQ(other.GetDelayNextCmdTicks(), 1u);
  other.SetDelayNextCmdTicks(0);
  EXPECT_EQ(dev.GetDelayNextCmdTicks(), 0u);

  // A delay asked longer than the cap is cut at the cap.
  dev.SetDelayNextCmdTicks(8000);
  now += 4999;
  // 8000 - 4999 leaves 3001. One millisecond later 3000 would remain, but the cap of 5000 is
  // reached and the delay ends.
  EXPECT_EQ(dev.GetDelayNextCmdTicks(), 3001u);
  now += 1;
  EXPECT_EQ(dev.GetDelayNextCmdTicks(), 0u);

  // A restarted delay counts from its new start.
  dev.SetDelayNextCmdTicks(20);
  now += 4000;
  dev.SetDelayNextCmdTicks(20);
  now += 4000;
  // 8000 ms have passed since the first start but only 4000 since the second, so the cap is not
  // reached.
  EXPECT_EQ(dev.GetDelayNextCmdTicks(), 1u);
}

TEST_F(BaseDeviceTest, BinaryRecordingAppendsReceivedBytes) {
  const test::TTempDir tmp;
  const std::filesystem::path dir(tmp.Dir());
  const std::string name = (dir / "RawData.bin").string();
  {
    std::ofstream f(name, std::ios::binary);
    // Earlier content that must survive: recording appends to an existing file and does not
    // truncate it.
    f << "old";
  }
  TFakeDevice hid(ZT_HID);
  // Stopping returns true only when a recording was running, so it gives false here and again on
  // the second stop below.
  EXPECT_FALSE(hid.StopSaveBinaryData());
  ASSERT_TRUE(hid.SaveBinaryData(name));
  EXPECT_TRUE(hid.SaveRawData);
  hid.WriteBinaryData("\x01\x02", 2);
  hid.WriteBinaryData(std::string_view("xyz"));
  EXPECT_TRUE(hid.StopSaveBinaryData());
  EXPECT_FALSE(hid.StopSaveBinaryData());
  hid.WriteBinaryData("lost", 4);  // nothing without a file
  std::ifstream in(name, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, std::string("old\x01\x02xyz"));

  const std::string other = (dir / "data.bin").string();
  TFakeDevice can(ZT_CAN_Tarvo);
  ASSERT_TRUE(can.SaveBinaryData(other));
  EXPECT_FALSE(can.SaveRawData);
  can.StopSaveBinaryData();

  const TZT_DeviceType refused[] = {ZT_BinFile, ZT_TxtFile, ZT_TCP_Device, ZT_Simul, ZT_FPGAUSB};
  for (TZT_DeviceType t : refused) {
    TFakeDevice d(t);
    EXPECT_FALSE(d.SaveBinaryData((dir / "no.bin").string())) << DeviceTypeName(t);
  }
  // A refused device type must be turned away before the file is opened, or an empty file would
  // remain.
  EXPECT_FALSE(std::filesystem::exists(dir / "no.bin"));
  TFakeDevice serial(ZT_Serial);
  EXPECT_FALSE(serial.SaveBinaryData((dir / "missing" / "x.bin").string())) << "folder missing";
}

}  // namespace
}  // namespace qmx
