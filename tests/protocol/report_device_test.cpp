/*
 * Exercises TZT_ReportDevice, which serves each GetReport request either as a read turn, running
 * the report routine chosen for the connection kind, or as a command turn, writing one queued
 * command. Most tests install a small stub routine or the USB framing routine, feed bytes to a
 * fake device and compare the reports and writes that come out. Ticks come from a test variable,
 * so delays run only when a test moves the time. The command delay and the routine tables are
 * shared by the devices, and the fixture therefore resets them around each test. The later tests
 * add a second thread that sends commands or switches settings while the test thread polls.
 */
#include "protocol/report_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/hirestime.h"
#include "base/utils.h"
#include "protocol/fake_device.h"
#include "protocol/usb_framing.h"

namespace qmx {
namespace {

// Reports of the stub routine are two bytes long.
ZT_Result TwoByteReports(TZT_ReportDevice& rd, std::string& report) {
  // Takes two bytes per call, so "r1r2r3r4" comes out as four reports in four read turns.
  report = rd.Device()->DeviceRead(2);
  ZT_Result r = ZT_No_Err;
  // The device error is looked at only when no bytes came, so data already received is delivered
  // before an error is reported.
  if (report.empty()) r = rd.CheckDeviceError(report);
  // Hands the next request to the command queue if something waits there. Without this call the
  // queued commands of these tests would never get their turn.
  rd.CommandTurn();
  return r;
}

// Counts every entry into DemoStub, including a call that only switches back to USB.
int g_demoCalls = 0;
ZT_Result DemoStub(TZT_ReportDevice& rd, std::string& report) {
  ++g_demoCalls;
  // The switch runs the USB routine within the same request and its result is returned as it is.
  // CommandTurn is left to the routine switched to, so it is not called twice for one request.
  if (!rd.Device()->DemoData) return rd.SwitchReportRoutine(TZT_ReportRoutine::USB, ".DemoGetReport back", report);
  report = "demo";
  rd.CommandTurn();
  return ZT_No_Err;
}

ZT_Result UsbStubWithDemoSwitch(TZT_ReportDevice& rd, std::string& report) {
  // The condition mirrors the one in DemoStub. Because the two exclude each other, a switch ends
  // in the other routine and cannot bounce back while DemoData stays the same.
  if (rd.Device()->DemoData) return rd.SwitchReportRoutine(TZT_ReportRoutine::Demo, ".USBGetReport demo", report);
  return TwoByteReports(rd, report);
}

// Leaves text in the report together with the ignore code, so the test can see that the reader
// clears the text as well as the code.
ZT_Result IgnoredFormatError(TZT_ReportDevice&, std::string& report) {
  report = "dropped frame";
  return ZT_Err_BadFormatIgnore;
}

// Resets the shared state the reader uses: routine tables, command delay, ticks.
class ReportDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replaces the tick source with the fixture's variable. The delay is reset after this, so it
    // is based on the test's time.
    SetTickSource([this] { return now; });
    for (int i = 1; i < int(TZT_ReportRoutine::Count); ++i) RegisterReportRoutine(TZT_ReportRoutine(i), nullptr);
    dev.SetDelayNextCmdTicks(0);
    g_demoCalls = 0;
  }
  // Undoes the global settings, since the next test gets a new fixture object. The tick source
  // goes last: its lambda holds this fixture's address and must not outlive it.
  void TearDown() override {
    dev.SetDelayNextCmdTicks(0);
    for (int i = 1; i < int(TZT_ReportRoutine::Count); ++i) RegisterReportRoutine(TZT_ReportRoutine(i), nullptr);
    SetCheck7902Hook(nullptr);
    SetTickSource({});
  }

  // Counts milliseconds; tests add to it to let a delay run, and between those steps the time
  // stands still.
  TTicks now = 1'000'000;
  // A ZT_CDC device with unknown peer uses the USB report routine, which is why most tests
  // register their stub under USB.
  TFakeDevice dev{ZT_CDC};
};

// Six requests give r1, A, r2, B, r3, r4. A command turn comes after a read only while commands
// wait, so once B is written r3 and r4 follow each other without an empty turn between.
TEST_F(ReportDeviceTest, ReportsAndQueuedCommandsAlternate) {
  RegisterReportRoutine(TZT_ReportRoutine::USB, &TwoByteReports);
  TZT_ReportDevice rd(&dev);
  ASSERT_TRUE(dev.Feed("r1r2r3r4"));
  std::string c1 = "A", c2 = "B";
  ASSERT_EQ(rd.SendCommand(c1), ZT_No_Err);  // no own queue: both wait in the list
  ASSERT_EQ(rd.SendCommand(c2), ZT_No_Err);
  EXPECT_TRUE(dev.Writes.empty());

  std::vector<std::string> seen;
  for (int i = 0; i < 6; ++i) {
    std::string report;
    // The count before the request tells a command turn from an idle one, as both return an empty
    // report.
    const size_t writes = dev.Writes.size();
    ASSERT_EQ(rd.GetReport(report), ZT_No_Err);
    if (!report.empty())
      seen.push_back(report);
    else if (dev.Writes.size() > writes)
      seen.push_back("cmd:" + dev.Writes.back());
    else
      seen.push_back("-");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"r1", "cmd:A", "r2", "cmd:B", "r3", "r4"}));
  EXPECT_EQ(dev.Writes, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(rd.CmdListEmpty());
}

// With its own queue the device would get the command at once, but a running delay sends it to the
// list. Passing the 20 ticks is not enough to free it: the delay ends here only when it is set to
// 0.
TEST_F(ReportDeviceTest, CommandsWaitWhileTheDelayRunsAndFollowWhenItEnds) {
  RegisterReportRoutine(TZT_ReportRoutine::USB, &TwoByteReports);
  dev.OwnCommandQueue = true;
  TZT_ReportDevice rd(&dev);
  dev.SetDelayNextCmdTicks(20);
  std::string cmd = FakeBytes({0x85, 0x23});
  ASSERT_EQ(rd.SendCommand(cmd), ZT_No_Err);
  EXPECT_TRUE(dev.Writes.empty()) << "queued even on a device that takes commands at once";
  EXPECT_EQ(rd.CmdListCount(), 1u);

  std::string report;
  for (int i = 0; i < 4; ++i) rd.GetReport(report);  // read, command turn (delayed), read, command turn
  EXPECT_TRUE(dev.Writes.empty());
  EXPECT_EQ(rd.CmdListCount(), 1u);

  now += 25;  // delay over, but the awaited report is still missing: 1 ms at a time
  // After 25 of 20 ticks the remaining delay reads 1 instead of 0, which keeps the command in the
  // list as long as the answer is missing.
  EXPECT_EQ(dev.GetDelayNextCmdTicks(), 1u);
  rd.GetReport(report);
  rd.GetReport(report);
  EXPECT_TRUE(dev.Writes.empty());

  dev.SetDelayNextCmdTicks(0);  // the awaited report came
  rd.GetReport(report);         // read turn (nothing there), then the command turn
  rd.GetReport(report);
  ASSERT_EQ(dev.Writes.size(), 1u);
  EXPECT_EQ(dev.Writes[0], cmd);
  EXPECT_TRUE(rd.CmdListEmpty());
}

// The delay is started on dev but holds back the command of other, so it is shared between
// devices. The cap is the way out when the awaited report never comes.
TEST_F(ReportDeviceTest, DelayCapFreesTheCommandsOfEveryDevice) {
  RegisterReportRoutine(TZT_ReportRoutine::USB, &TwoByteReports);
  TFakeDevice other(ZT_CDC);
  other.OwnCommandQueue = true;
  TZT_ReportDevice rd(&other);
  dev.SetDelayNextCmdTicks(20);  // started by another device
  std::string cmd = "X";
  rd.SendCommand(cmd);
  std::string report;
  // One tick before the cap both turns pass without a write; the single tick added below reaches
  // the cap exactly, and that already frees the command.
  now += kCommandDelayCapMs - 1;
  rd.GetReport(report);
  rd.GetReport(report);
  EXPECT_TRUE(other.Writes.empty());
  now += 1;
  rd.GetReport(report);
  rd.GetReport(report);
  ASSERT_EQ(other.Writes.size(), 1u);
  EXPECT_EQ(other.GetDelayNextCmdTicks(), 0u);
}

// The string passed to SendCommand works both ways: it carries the command in and, when the write
// fails with an error code, the error text out. Without a code it keeps the command, as with "V3".
TEST_F(ReportDeviceTest, SendCommandWritesAtOnceOrReportsTheWriteError) {
  dev.OwnCommandQueue = true;
  TZT_ReportDevice rd(&dev);
  std::string ok = "V1";
  EXPECT_EQ(rd.SendCommand(ok), ZT_No_Err);
  EXPECT_EQ(dev.Writes, std::vector<std::string>{"V1"});

  dev.FailWrites(1, ZT_WriteError, "port gone");
  std::string failing = "V2";
  EXPECT_EQ(rd.SendCommand(failing), ZT_WriteError);
  EXPECT_EQ(failing, "port gone");
  EXPECT_EQ(dev.ErrorCode, ZT_No_Err) << "the error is handed over once";

  dev.FailWrites(1, ZT_No_Err);  // a device that drops commands without an error code
  std::string dropped = "V3";
  EXPECT_EQ(rd.SendCommand(dropped), ZT_No_Err);
  EXPECT_EQ(dropped, "V3");
  EXPECT_TRUE(rd.CmdListEmpty()) << "a failed command is not queued again";
}

// Sending a version command clears VersionReceived so that the next version report counts again.
// The table shows the rule: exactly one byte, 0x01 with or without the top bit (0x81), and a write
// that succeeded.
TEST_F(ReportDeviceTest, VersionCommandReopensTheVersionReport) {
  dev.OwnCommandQueue = true;
  struct Case {
    std::string cmd;
    bool fail;
    bool cleared;
  };
  const Case cases[] = {
      {FakeBytes({0x81}), false, true},
      {FakeBytes({0x01}), false, true},
      {FakeBytes({0x81, 0x00}), false, false},
      {FakeBytes({0x02}), false, false},
      {FakeBytes({0x81}), true, false},
  };
  for (const Case& c : cases) {
    TZT_ReportDevice rd(&dev);
    rd.VersionReceived = true;
    if (c.fail) dev.FailWrites(1, ZT_WriteError, "x");
    // SendCommand may overwrite its argument with an error text, so it gets a copy and the table
    // entry stays usable for the message below.
    std::string cmd = c.cmd;
    rd.SendCommand(cmd);
    EXPECT_EQ(!rd.VersionReceived, c.cleared) << "command " << int(uint8_t(c.cmd[0])) << " len " << c.cmd.size();
  }
}

// Reading the error also clears it on the device: the second call returns ZT_No_Err and leaves the
// caller's text alone. A reconnect or a buffer overflow additionally sets IgnoreNextFormatError,
// since the next frame may be cut off.
TEST_F(ReportDeviceTest, CheckDeviceErrorHandsOverOnce) {
  struct Case {
    ZT_Result code;
    bool ignoreNext;
  };
  const Case cases[] = {{ZT_Err_Reconnected, true},
                        {ZT_Err_ReceiveBufferOverflow, true},
                        {ZT_DeviceNotConnected, false},
                        {ZT_Err_EndOfFile, false}};
  for (const Case& c : cases) {
    // A serial device starts with IgnoreNextFormatError off. A USB kind starts with it on, and the
    // check could not show which error codes set it.
    TFakeDevice d(ZT_Serial);
    TZT_ReportDevice rd(&d);
    ASSERT_FALSE(rd.IgnoreNextFormatError);
    d.SetError(c.code, "why");
    std::string text = "untouched";
    EXPECT_EQ(rd.CheckDeviceError(text), c.code);
    EXPECT_EQ(text, "why");
    EXPECT_EQ(rd.IgnoreNextFormatError, c.ignoreNext) << int(c.code);
    EXPECT_EQ(d.ErrorCode, ZT_No_Err);
    EXPECT_TRUE(d.ErrorText.empty());
    text = "untouched";
    EXPECT_EQ(rd.CheckDeviceError(text), ZT_No_Err);
    EXPECT_EQ(text, "untouched");
  }
}

// While a connection recovers on its own thread, that thread owns the
// device's error: a poll that started the recovery and then looks for an
// error leaves it for after the recovery.
TEST_F(ReportDeviceTest, ARecoveringDevicesErrorWaitsForTheRecoveryToEnd) {
  TFakeDevice d(ZT_Remote);
  TZT_ReportDevice rd(&d);
  d.SetError(ZT_HardwareFault, "why");
  // While this is set the error must be neither returned nor cleared; the same call delivers it
  // once the flag is off again.
  d.Recovering = true;
  std::string text = "untouched";
  EXPECT_EQ(rd.CheckDeviceError(text), ZT_No_Err);
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(d.ErrorCode, ZT_HardwareFault);
  d.Recovering = false;
  EXPECT_EQ(rd.CheckDeviceError(text), ZT_HardwareFault);
  EXPECT_EQ(text, "why");
}

// The peer type matters beside the device type: ZT_CDC reads with the USB routine for an unknown
// peer but with ESP for ZT_PeerESP. Kinds without any routine get None for both reports and
// commands.
TEST_F(ReportDeviceTest, RoutinesChosenByConnectionKind) {
  struct Case {
    TZT_DeviceType type;
    TZT_PeerType peer;
    TZT_ReportRoutine report;
    TZT_CommandRoutine command;
    bool ignoreFormat;
  };
  using R = TZT_ReportRoutine;
  using C = TZT_CommandRoutine;
  const Case cases[] = {
      {ZT_Serial, ZT_PeerUnknown, R::Serial, C::Serial, false},
      {ZT_HID, ZT_PeerColdfire, R::USB, C::Base, true},
      {ZT_CDC, ZT_PeerUnknown, R::USB, C::Base, true},
      {ZT_CDC, ZT_PeerESP, R::ESP, C::Base, true},
      {ZT_Remote, ZT_PeerESP, R::ESP, C::Base, true},
      {ZT_BinFile, ZT_PeerUnknown, R::FileBin, C::File, false},
      {ZT_TxtFile, ZT_PeerUnknown, R::FileText, C::File, false},
      {ZT_TCP_Device, ZT_PeerUnknown, R::TCP, C::Base, false},
      {ZT_TCP_Archive, ZT_PeerUnknown, R::TCPArchive, C::Base, false},
      {ZT_Simul, ZT_PeerUnknown, R::Demo, C::NoCommand, false},
      {ZT_RawFile, ZT_PeerUnknown, R::None, C::None, false},
      {ZT_CAN_Tarvo, ZT_PeerUnknown, R::None, C::None, false},
      {ZT_FPGAUSB, ZT_PeerUnknown, R::None, C::None, false},
      {ZT_FPGANet, ZT_PeerUnknown, R::None, C::None, false},
  };
  for (const Case& c : cases) {
    TFakeDevice d(c.type);
    // Index and peer type are set before the reader is built, because its name and routines are
    // checked right after construction.
    d.SourceIndex = 3;
    d.PeerType = c.peer;
    TZT_ReportDevice rd(&d);
    SCOPED_TRACE(DeviceTypeName(c.type));
    EXPECT_EQ(rd.ReportRoutine(), c.report);
    EXPECT_EQ(rd.CommandRoutine(), c.command);
    EXPECT_EQ(rd.IgnoreNextFormatError, c.ignoreFormat);
    EXPECT_EQ(rd.Name, "TZT_ReportDevice[3]");
    // The last end-of-line and acknowledge values start out different from each other, and a
    // device time of -1 means that no time is known yet.
    EXPECT_EQ(rd.LastEOL, 0xFF);
    EXPECT_EQ(rd.LastAckn, 0xFE);
    EXPECT_EQ(rd.FDeviceMs, -1);
    EXPECT_TRUE(rd.ReadyForReport);
  }
}

// A missing report routine and a missing command routine behave differently. The CDC reader finds
// no USB routine yet still writes its command, while the raw file kind has no command routine and
// drops it.
TEST_F(ReportDeviceTest, KindWithoutRoutineDeliversNothingButStillWritesCommands) {
  TZT_ReportDevice rd(&dev);  // no USB routine installed
  dev.Feed("abc");
  std::string cmd = "C";
  rd.SendCommand(cmd);
  // Starts with old text to show that a request without a routine empties the report instead of
  // leaving the previous one in place.
  std::string report = "stale";
  EXPECT_EQ(rd.GetReport(report), ZT_No_Err);
  EXPECT_TRUE(report.empty());
  EXPECT_EQ(rd.GetReport(report), ZT_No_Err);  // the command turn
  EXPECT_EQ(dev.Writes, std::vector<std::string>{"C"});
  EXPECT_EQ(dev.GetBufferAmount(), 3u) << "bytes stay for a later routine";

  TFakeDevice raw(ZT_RawFile);
  TZT_ReportDevice rawReader(&raw);
  std::string c2 = "D";
  rawReader.SendCommand(c2);
  EXPECT_EQ(rawReader.GetReport(report), ZT_No_Err);
  EXPECT_EQ(rawReader.GetReport(report), ZT_No_Err);
  EXPECT_TRUE(raw.Writes.empty());
  EXPECT_TRUE(rawReader.CmdListEmpty()) << "a command that can never be written is dropped";
}

// A change of DemoData takes effect within the request that notices it, and the chosen routine
// stays for later requests. Both directions are checked, first USB to Demo and at the end back to
// USB.
TEST_F(ReportDeviceTest, RoutineSwitchReadsAtOnceAndStays) {
  RegisterReportRoutine(TZT_ReportRoutine::USB, &UsbStubWithDemoSwitch);
  RegisterReportRoutine(TZT_ReportRoutine::Demo, &DemoStub);
  TZT_ReportDevice rd(&dev);
  dev.Feed("u1");
  std::string report;
  ASSERT_EQ(rd.GetReport(report), ZT_No_Err);
  EXPECT_EQ(report, "u1");
  dev.DemoData = true;
  ASSERT_EQ(rd.GetReport(report), ZT_No_Err);
  EXPECT_EQ(report, "demo") << "the request is not lost";
  EXPECT_EQ(rd.ReportRoutine(), TZT_ReportRoutine::Demo);
  rd.GetReport(report);
  EXPECT_EQ(g_demoCalls, 2);

  // A command for a real counter that shows demo data is refused once.
  std::string cmd = "Z";
  rd.SendCommand(cmd);
  // The command was queued after the last read, so this request still reads and only the next one
  // is the command turn that refuses it.
  rd.GetReport(report);
  EXPECT_EQ(rd.GetReport(report), ZT_DLL_internalError);
  EXPECT_EQ(report, "Commands not supported");
  EXPECT_TRUE(rd.CmdListEmpty());
  EXPECT_TRUE(dev.Writes.empty());

  dev.DemoData = false;
  dev.Feed("u2");
  rd.GetReport(report);
  EXPECT_EQ(report, "u2");
  EXPECT_EQ(rd.ReportRoutine(), TZT_ReportRoutine::USB);
}

// The demo routine alone does not block commands: this ZT_Simul device gets its "S" written,
// whereas the ZT_CDC device showing demo data answers with an error.
TEST_F(ReportDeviceTest, SimulatorTakesCommandsLikeAUsbCounter) {
  RegisterReportRoutine(TZT_ReportRoutine::Demo, &DemoStub);
  TFakeDevice sim(ZT_Simul);
  sim.DemoData = true;
  TZT_ReportDevice rd(&sim);
  std::string cmd = "S";
  rd.SendCommand(cmd);
  std::string report;
  rd.GetReport(report);
  EXPECT_EQ(rd.GetReport(report), ZT_No_Err);
  EXPECT_EQ(sim.Writes, std::vector<std::string>{"S"});
}

// A recording cannot take commands, so the command turn removes the command without a write and
// without an error. Otherwise it would stay in the list and keep taking turns.
TEST_F(ReportDeviceTest, FileRecordingsDropCommands) {
  RegisterReportRoutine(TZT_ReportRoutine::FileBin, &TwoByteReports);
  TFakeDevice file(ZT_BinFile);
  TZT_ReportDevice rd(&file);
  std::string cmd = "F";
  rd.SendCommand(cmd);
  std::string report;
  rd.GetReport(report);
  EXPECT_EQ(rd.GetReport(report), ZT_No_Err);
  EXPECT_TRUE(report.empty());
  EXPECT_TRUE(file.Writes.empty());
  EXPECT_TRUE(rd.CmdListEmpty());
}

// A queued command has no waiting sender, so its write error comes back through the GetReport call
// whose turn it was. The reader is then ready to read again and the failed command is gone from
// the list.
TEST_F(ReportDeviceTest, CommandWriteFailureIsTheRequestsResult) {
  RegisterReportRoutine(TZT_ReportRoutine::USB, &TwoByteReports);
  TZT_ReportDevice rd(&dev);
  std::string cmd = "W";
  rd.SendCommand(cmd);
  std::string report;
  rd.GetReport(report);
  dev.FailWrites(1, ZT_Err_DataTransferInterrupted, "cable");
  EXPECT_EQ(rd.GetReport(report), ZT_Err_DataTransferInterrupted);
  EXPECT_EQ(report, "cable");
  EXPECT_TRUE(rd.ReadyForReport);
  EXPECT_TRUE(rd.CmdListEmpty());
}

TEST_F(ReportDeviceTest, IgnoredFormatErrorBecomesNoReport) {
  RegisterReportRoutine(TZT_ReportRoutine::USB, &IgnoredFormatError);
  TZT_ReportDevice rd(&dev);
  std::string report;
  EXPECT_EQ(rd.GetReport(report), ZT_No_Err);
  EXPECT_TRUE(report.empty());
}

// The steps run on one reader and build on each other. Stamp 0x16 counts in 100 ms units (0x012C
// is 300, giving 30'000 ms) and 0x15 in seconds (5 gives 5'000). Each measurement adds the
// duration of its range index, except the first one after a stamp.
TEST_F(ReportDeviceTest, DeviceTimeFromTimeStampsAndMeasurements) {
  TZT_ReportDevice rd(&dev);
  struct Step {
    std::string report;
    int64_t deviceMs;
  };
  const Step steps[] = {
      {FakeBytes({0x09, 0x00, 1, 2}), -1},                // measurement before any time stamp
      {FakeBytes({0x70, 0x16, 0x00, 0x00, 0x01, 0x2C}), 30'000},
      {FakeBytes({0x70, 0x15, 0x00, 0x00, 0x00, 0x05}), 5'000},
      {FakeBytes({0x09, 0x00}), 5'000},                   // first measurement carries the stamp's time
      {FakeBytes({0x89, 0x00}), 6'000},                   // lost-data bit does not matter
      {FakeBytes({0x09, 0x00}), 7'000},
      {FakeBytes({0x03, 0x00}), 7'010},                   // index 3: 10 ms
      {FakeBytes({0x0E, 0x00}), 7'010},                   // index 14: 0 ms
      {FakeBytes({0x70, 0x16, 0x00}), 7'010},             // too short to read: nothing changes
      {FakeBytes({0x70}), 7'010},
      {FakeBytes({0x70, 0x01, 0x41}), 7'010},             // other status report
      {FakeBytes({0xF0, 0x16, 0x00, 0x00, 0x00, 0x0A}), 1'000},
  };
  for (const Step& s : steps) {
    // The second argument is the position of the report's first byte, counted from 1.
    rd.CheckTimestamps(s.report, 1);
    EXPECT_EQ(rd.FDeviceMs, s.deviceMs) << s.report.size() << " bytes starting " << int(uint8_t(s.report[0]));
  }
  // Left by the last stamp of the table: 0x0A is 10 units of 100 ms, the 1'000 ms of the final
  // step.
  EXPECT_EQ(rd.Count100ms, 10u);

  // A report behind a prefix byte is read at its position.
  rd.CheckTimestamps(FakeBytes({0x00, 0x70, 0x16, 0x00, 0x00, 0x00, 0x02}), 2);
  EXPECT_EQ(rd.FDeviceMs, 200);

  // Re-synchronisation restarts the device time from 0.
  rd.CheckTimestamps(FakeBytes({0x09, 0x00}), 1);
  rd.ReSync();
  EXPECT_EQ(rd.FDeviceMs, 0);
  rd.CheckTimestamps(FakeBytes({0x09, 0x00}), 1);
  EXPECT_EQ(rd.FDeviceMs, 1'000);
}

// Text kinds carry no binary time stamps: a re-synchronisation leaves their
// device time unknown instead of starting a time that nothing advances.
TEST_F(ReportDeviceTest, ReSyncOfTextKindsKeepsTheDeviceTimeUnknown) {
  const struct {
    TZT_DeviceType type;
    int64_t afterReSync;
  } cases[] = {{ZT_TxtFile, -1}, {ZT_TCP_Device, -1}, {ZT_CDC, 0}, {ZT_Serial, 0}, {ZT_TCP_Archive, 0}};
  for (const auto& c : cases) {
    TFakeDevice d(c.type);
    TZT_ReportDevice rd(&d);
    rd.ReSync();
    EXPECT_EQ(rd.FDeviceMs, c.afterReSync) << DeviceTypeName(c.type);
  }
}

// 0x0002 makes the device HMV only, unless bit 0 is set as well (0x0003); the high bit in 0x4002
// does not matter.
TEST_F(ReportDeviceTest, FeatureAndWriteErrorPredicates) {
  TZT_ReportDevice rd(&dev);
  const std::pair<uint16_t, bool> features[] = {{0x0002, true}, {0x0003, false}, {0x8000, false}, {0x4002, true}};
  for (auto [feature, hmv] : features) {
    rd.HardFeature = feature;
    EXPECT_EQ(rd.IsHMVonly(), hmv) << feature;
  }
  dev.ErrorCode = ZT_Err_DataTransferInterrupted;
  EXPECT_EQ(rd.WriteErrorCode(), ZT_Err_DataTransferInterrupted);
  // An interrupted transfer keeps its own code, while this general system error is reported as
  // ZT_WriteError.
  dev.ErrorCode = ZT_System_Err;
  EXPECT_EQ(rd.WriteErrorCode(), ZT_WriteError);
  rd.BufferCleared = true;
  EXPECT_TRUE(rd.TakeBufferCleared());
  // Taking the flag resets it, so one cleared buffer is noticed once.
  EXPECT_FALSE(rd.TakeBufferCleared());
}

std::string Hooked7902(TZT_BaseDevice&, const std::string& payload) { return "hook:" + payload; }

TEST_F(ReportDeviceTest, Check7902HookAndPendingReaderLifetime) {
  // Without a hook the payload is shown as hex digits after "7902; ", and setting the hook to
  // nullptr brings this back.
  EXPECT_EQ(RunCheck7902(dev, FakeBytes({0x00, 0x00, 0x00, 0x07})), "7902; 00000007");
  SetCheck7902Hook(&Hooked7902);
  EXPECT_EQ(RunCheck7902(dev, "p"), "hook:p");
  SetCheck7902Hook(nullptr);

  {
    auto rd = std::make_unique<TZT_ReportDevice>(&dev);
    // The device now keeps a plain pointer to the reader for its answer. The reader's destructor
    // has to remove it, or the later 7902 report would call into freed memory.
    ASSERT_TRUE(dev.ReadQHRData(rd.get()));
    EXPECT_EQ(dev.QHRPendingReader, rd.get());
  }
  EXPECT_EQ(dev.QHRPendingReader, nullptr) << "a freed reader is not called back";
  EXPECT_EQ(dev.Check7902Report(FakeBytes({0x01, 0x00})), "");  // no crash, no next read
}

// The device has no own queue, so the sender thread only appends to the list and the polling
// thread does all writes. That lets the loop read dev.Writes without a lock.
TEST_F(ReportDeviceTest, CommandsFromAnotherThreadAreWrittenInOrder) {
  RegisterReportRoutine(TZT_ReportRoutine::USB, &TwoByteReports);
  TZT_ReportDevice rd(&dev);
  constexpr int kCommands = 500;
  std::thread sender([&] {
    for (int i = 0; i < kCommands; ++i) {
      std::string cmd = std::to_string(i);
      rd.SendCommand(cmd);
    }
  });
  std::string report;
  while (dev.Writes.size() < size_t(kCommands)) rd.GetReport(report);
  sender.join();
  for (int i = 0; i < kCommands; ++i) ASSERT_EQ(dev.Writes[size_t(i)], std::to_string(i));
  EXPECT_TRUE(rd.CmdListEmpty());
}

// A device that takes commands at once, written to from any thread.
class TSharedWriteDevice : public TFakeDevice {
 public:
  bool DeviceWrite(const std::string& bytes) override {
    // Counts the threads inside the write. This happens before the lock is taken, since the lock
    // would make the calls wait for each other and hide an overlap.
    if (inside_.fetch_add(1) != 0) Overlapped = true;
    {
      std::lock_guard<std::mutex> lock(lock_);
      written_.push_back(bytes);
    }
    inside_.fetch_sub(1);
    return true;
  }
  std::vector<std::string> Written() const {
    std::lock_guard<std::mutex> lock(lock_);
    return written_;
  }
  std::atomic<bool> Overlapped{false};

 private:
  mutable std::mutex lock_;
  std::vector<std::string> written_;
  std::atomic<int> inside_{0};
};

// Commands sent while the queue drains (the delay starting and ending) keep
// their order: one sent directly never overtakes one taken from the queue.
TEST_F(ReportDeviceTest, DirectAndQueuedCommandsKeepTheirOrder) {
  // The value never advances in this test, so neither time nor the cap ends a delay; only the
  // calls with 0 in the loop below do.
  std::atomic<TTicks> ticks{now};
  SetTickSource([&ticks] { return ticks.load(); });
  RegisterReportRoutine(TZT_ReportRoutine::USB, &TwoByteReports);
  TSharedWriteDevice shared;
  shared.OwnCommandQueue = true;
  TZT_ReportDevice rd(&shared);
  constexpr int kCommands = 3000;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < kCommands; ++i) {
      std::string cmd = std::to_string(i);
      rd.SendCommand(cmd);
      std::this_thread::yield();
    }
    done = true;
  });
  std::string error;
  // Runs on after the sender is done until the list is empty, because commands queued in the last
  // delay still have to be written.
  for (int turn = 0; !done || !rd.CmdListEmpty(); ++turn) {
    // In each 16 turns the delay runs from turn 0 to turn 3. The sender thus changes again and
    // again between queueing and writing directly, which is where a newer command could overtake
    // an older one.
    if (turn % 16 == 0 && !done) shared.SetDelayNextCmdTicks(20);
    if (turn % 16 == 3 || done) shared.SetDelayNextCmdTicks(0);
    rd.BaseProcessCommand(error);  // the command turn of the polling thread
  }
  sender.join();
  shared.SetDelayNextCmdTicks(0);
  const std::vector<std::string> written = shared.Written();
  ASSERT_EQ(written.size(), size_t(kCommands));
  for (int i = 0; i < kCommands; ++i) ASSERT_EQ(written[size_t(i)], std::to_string(i)) << "at " << i;
  EXPECT_FALSE(shared.Overlapped) << "two threads wrote to the device at once";
  SetTickSource([this] { return now; });
}

// A command written at once that fails gets its own error back, even while the
// polling thread asks the device for its errors.
TEST_F(ReportDeviceTest, DirectWriteFailureGoesToItsSender) {
  RegisterReportRoutine(TZT_ReportRoutine::USB, &TwoByteReports);
  dev.OwnCommandQueue = true;
  constexpr int kCommands = 2000;
  // One failure is set up for each command, so every SendCommand must return the error and the
  // sender's count has to reach exactly 2000.
  dev.FailWrites(kCommands, ZT_WriteError, "port gone");
  TZT_ReportDevice rd(&dev);
  std::atomic<bool> done{false};
  int senderErrors = 0;
  std::thread sender([&] {
    for (int i = 0; i < kCommands; ++i) {
      std::string cmd = "C";
      if (rd.SendCommand(cmd) == ZT_WriteError && cmd == "port gone") ++senderErrors;
    }
    done = true;
  });
  int readerErrors = 0;
  std::string report;
  while (!done) {
    // No report bytes are fed and no command is queued, so an error seen here could only be one
    // that belongs to the sender.
    if (rd.GetReport(report) != ZT_No_Err) ++readerErrors;
  }
  sender.join();
  EXPECT_EQ(senderErrors, kCommands);
  EXPECT_EQ(readerErrors, 0) << "the reading side took a command's error";
}

// A device whose writes wait until the test lets them finish.
class TSlowWriteDevice : public TFakeDevice {
 public:
  bool DeviceWrite(const std::string& bytes) override {
    std::unique_lock<std::mutex> lock(lock_);
    ++entered_;
    changed_.notify_all();
    // Waiting gives up the lock, so WaitUntilWriting and Release can get in meanwhile. The
    // released flag stays set, and later writes pass without stopping.
    changed_.wait(lock, [this] { return released_; });
    written_.push_back(bytes);
    return true;
  }
  void WaitUntilWriting() {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [this] { return entered_ > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(lock_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> lock(lock_);
    return written_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool released_ = false;
  std::vector<std::string> written_;
};

// A command that another thread is writing (slowly) does not hold up the
// polling thread: it reads on, and the queued command waits for a later turn.
TEST_F(ReportDeviceTest, SlowCommandWriteDoesNotStallThePollingThread) {
  RegisterReportRoutine(TZT_ReportRoutine::USB, &TwoByteReports);
  TSlowWriteDevice slow;
  slow.OwnCommandQueue = true;
  TZT_ReportDevice rd(&slow);
  std::thread sender([&] {
    std::string cmd = "slow";
    rd.SendCommand(cmd);
  });
  // Makes sure the sender is already inside the write; otherwise the polling could finish before
  // the slow write begins and prove nothing.
  slow.WaitUntilWriting();
  // Goes into the list directly, so the test thread does not itself try to write while the sender
  // holds the device.
  rd.CmdListAppend("queued");
  auto polling = std::async(std::launch::async, [&] {
    std::string report;
    for (int i = 0; i < 4; ++i) rd.GetReport(report);  // reads and command turns
    return rd.CmdListCount();
  });
  const bool returned = polling.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The write is released and the sender joined before the assertion. A failing ASSERT leaves the
  // function, and destroying a thread that is still joinable would end the whole program.
  slow.Release();
  sender.join();
  ASSERT_TRUE(returned) << "the polling thread waited for another thread's write";
  EXPECT_EQ(polling.get(), 1u) << "the queued command waits while the other write runs";
  std::string report;
  // Two requests cover one read and one command turn, enough to write the waiting command behind
  // the slow one.
  for (int i = 0; i < 2; ++i) rd.GetReport(report);
  EXPECT_EQ(slow.Written(), (std::vector<std::string>{"slow", "queued"}));
}

// The source switches its report log while its reports are being read.
TEST_F(ReportDeviceTest, ReportLogSwitchedWhileReading) {
  RegisterReportRoutine(TZT_ReportRoutine::USB, &USBGetReport);
  TZT_ReportDevice rd(&dev);
  const std::string frame = EncodeReportFrame(FakeBytes({0x70, 0x16, 0x00, 0x00, 0x01, 0x2C}));
  std::atomic<bool> done{false};
  std::thread settings([&] {
    // Flips the log setting as fast as it can during the reads; each of the 500 frames must still
    // come out as exactly one report.
    for (int i = 0; !done; ++i) rd.ReportLog = (i % 2) == 0;
  });
  int reports = 0;
  std::string report;
  for (int i = 0; i < 500; ++i) {
    dev.Feed(frame);
    if (rd.GetReport(report) == ZT_No_Err && !report.empty()) ++reports;
  }
  done = true;
  settings.join();
  EXPECT_EQ(reports, 500);
}

// With the USB framing routine: reports and paced commands over real frames.
TEST_F(ReportDeviceTest, UsbFramesAndPacedCommands) {
  RegisterReportRoutine(TZT_ReportRoutine::USB, &USBGetReport);
  TZT_ReportDevice rd(&dev);
  const std::string stamp = FakeBytes({0x70, 0x16, 0x00, 0x00, 0x01, 0x2C});
  const std::string measurement = FakeBytes({0x09, 0x00, 1, 2, 3, 4, 5, 6, 7});
  const std::string calibDone = FakeBytes({0x79, 0x01, 0, 0, 0, 1});
  ASSERT_TRUE(dev.Feed(EncodeReportFrame(stamp) + EncodeReportFrame(measurement) + EncodeReportFrame(measurement)));

  dev.SetDelayNextCmdTicks(20);  // a flash write waits for its answer
  std::string c1 = "1", c2 = "2";
  rd.SendCommand(c1);
  rd.SendCommand(c2);
  std::vector<std::string> got;
  std::string report;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(rd.GetReport(report), ZT_No_Err);
    if (!report.empty()) got.push_back(report);
    now += 10;
  }
  EXPECT_EQ(got, (std::vector<std::string>{stamp, measurement, measurement}));
  EXPECT_TRUE(dev.Writes.empty()) << "held back while the answer is missing";
  // The stamp gives 300 times 100 ms, the first measurement carries that time and the second adds
  // 1'000 ms.
  EXPECT_EQ(rd.FDeviceMs, 31'000);

  // The 0x79 0x01 report is the awaited answer and ends the delay. Command "1" can therefore go
  // out in the very next request, and "2" after the following measurement.
  ASSERT_TRUE(dev.Feed(EncodeReportFrame(calibDone) + EncodeReportFrame(measurement)));
  const std::vector<std::string> expected = {"report", "cmd", "report", "cmd"};
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const size_t writes = dev.Writes.size();
    ASSERT_EQ(rd.GetReport(report), ZT_No_Err);
    seen.push_back(!report.empty() ? "report" : dev.Writes.size() > writes ? "cmd" : "-");
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(dev.Writes, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(dev.GetDelayNextCmdTicks(), 0u);
}

// Needs no fixture, because the constructor throws before any shared state is used.
TEST(ReportDeviceCreate, RefusesMissingDevice) {
  EXPECT_THROW(TZT_ReportDevice(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace qmx
