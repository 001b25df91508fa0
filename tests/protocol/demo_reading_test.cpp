/*
 * Checks how a report device splits a demo byte stream into reports. Framed measurements and
 * messages are fed to a fake simulator device, and a GetReport call hands back at most one report
 * without its framing, an error for a run of stray bytes, or an empty text while a report is
 * incomplete. Helpers build both the framed bytes and the expected report. The fixture installs
 * the demo routine and switches demo data on before any read, because with demo data off the USB
 * routine is used.
 */
#include "protocol/demo_reading.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/utils.h"
#include "protocol/fake_device.h"
#include "protocol/report_device.h"
#include "temp_dir.h"

namespace qmx {
namespace {

std::string Word(uint16_t w) { return std::string{char(w >> 8), char(w & 0xFF)}; }

std::string BE32(uint32_t v) { return Word(uint16_t(v >> 16)) + Word(uint16_t(v)); }

// Values travel low byte first, unlike the header words and time stamps, which Word and BE32 write
// high byte first.
std::string LE(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  std::string s;
  for (int i = 0; i < 8; ++i) s += char(uint8_t(bits >> (8 * i)));
  return s;
}

const std::string kMeasMarker = "\xFB\xFB\xFB\xFB";
const std::string kMsgMarker = "\xFB\xFB\xFB\xFC";

// The byte after the header counts values, not bytes: two doubles give 2, and 16 bytes follow.
std::string Meas(uint16_t header, const std::vector<double>& values) {
  std::string s = kMeasMarker + Word(header) + char(uint8_t(values.size()));
  for (double v : values) s += LE(v);
  return s;
}

// The report a caller should get for the same measurement: the marker and the count are gone, the
// header and values stay as they were.
std::string MeasReport(uint16_t header, const std::vector<double>& values) {
  std::string s = Word(header);
  for (double v : values) s += LE(v);
  return s;
}

// Here the length byte counts the bytes of the body, so a body can have at most 255.
std::string Msg(uint16_t code, const std::string& body) {
  return kMsgMarker + Word(code) + char(uint8_t(body.size())) + body;
}

class DemoReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDemoReportRoutine();
    // The delay is shared between devices, so one left by an earlier test would hold back commands
    // here.
    dev.SetDelayNextCmdTicks(0);
    dev.SetDemoData(true);
  }
  void TearDown() override { dev.SetDelayNextCmdTicks(0); }

  ZT_Result Get(std::string& report) { return rd.GetReport(report); }

  // Declared before rd, which keeps a pointer to it, so the report device is destroyed first.
  TFakeDevice dev{ZT_Simul};
  TZT_ReportDevice rd{&dev};
};

struct Expect {
  ZT_Result Result;
  std::string Report;
};

struct FramingCase {
  const char* Name;
  std::string Bytes;
  std::vector<Expect> Expected;  // one per request, in order
};

TEST_F(DemoReadingTest, FramesReportsAndRecoversFromStrayBytes) {
  const std::string meas = Meas(0x0900, {1.5, -2.25});
  const std::string measRep = MeasReport(0x0900, {1.5, -2.25});
  const std::string wio = Msg(0x7100, " FFFFFFFE");
  const std::string wioRep = Word(0x7100) + " FFFFFFFE";
  const std::string ts = Msg(0x7015, BE32(3));
  const std::string tsRep = Word(0x7015) + BE32(3);
  // A run of stray bytes costs one error, whatever its length, and the report after it is still
  // found whole. The hard case is a stray FB before a real marker: in FB FB FB FB FC the first
  // four bytes look like a measurement marker, but FC can't start a header, so the search has to
  // move on by one byte and find the message marker there.
  const std::vector<FramingCase> cases = {
      {"measurement", meas, {{ZT_No_Err, measRep}, {ZT_No_Err, ""}}},
      {"message", wio, {{ZT_No_Err, wioRep}, {ZT_No_Err, ""}}},
      {"no values", Meas(0x2900, {}), {{ZT_No_Err, Word(0x2900)}}},
      {"reports in a row", ts + wio + meas, {{ZT_No_Err, tsRep}, {ZT_No_Err, wioRep}, {ZT_No_Err, measRep}}},
      {"two stray bytes", std::string("\x00\x11", 2) + meas, {{ZT_Err_BadFormat, ""}, {ZT_No_Err, measRep}}},
      {"stray marker byte before a message", "\xFB" + ts, {{ZT_Err_BadFormat, ""}, {ZT_No_Err, tsRep}}},
      {"stray marker byte before a measurement", "\xFB" + meas, {{ZT_Err_BadFormat, ""}, {ZT_No_Err, measRep}}},
      {"short run of marker bytes in the garbage",
       "\x01\xFB\xFB\x02" + wio,
       {{ZT_Err_BadFormat, ""}, {ZT_No_Err, wioRep}}},
      {"marker run followed by no header byte",
       kMeasMarker + "\x80\x01" + meas,
       {{ZT_Err_BadFormat, ""}, {ZT_No_Err, measRep}}},
      {"garbage only", "\x01\x02\x03\x04\x05\x06\x07\x08", {{ZT_Err_BadFormat, ""}, {ZT_No_Err, ""}, {ZT_No_Err, ""}}},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new device and reader for each case, so bytes or state left by one can't reach the next.
    TFakeDevice d{ZT_Simul};
    d.SetDemoData(true);
    TZT_ReportDevice r{&d};
    ASSERT_TRUE(d.Feed(c.Bytes));
    for (size_t i = 0; i < c.Expected.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i + 1));
      std::string report;
      EXPECT_EQ(r.GetReport(report), c.Expected[i].Result);
      // Compared as hex because reports hold unprintable bytes, which would make a failure
      // unreadable.
      EXPECT_EQ(StringToHex(report), StringToHex(c.Expected[i].Report));
    }
    // Garbage and reports alike must be used up, even when the stream held no report at all.
    EXPECT_EQ(d.GetBufferAmount(), 0u);
  }
}

TEST_F(DemoReadingTest, IncompleteReportWaitsForItsBytes) {
  const std::string meas = Meas(0x0900, {1.0, 2.0, 3.0, 4.0});
  // The frame has 39 bytes: marker 4, header 2, count 1, values 32. The cuts fall inside the
  // marker, after it, before and after the count, inside the second value (which starts at 15),
  // and one byte before the end.
  for (size_t cut : {size_t(1), size_t(4), size_t(6), size_t(7), size_t(20), meas.size() - 1}) {
    SCOPED_TRACE(cut);
    TFakeDevice d{ZT_Simul};
    d.SetDemoData(true);
    TZT_ReportDevice r{&d};
    ASSERT_TRUE(d.Feed(meas.substr(0, cut)));
    std::string report;
    EXPECT_EQ(r.GetReport(report), ZT_No_Err);
    EXPECT_EQ(report, "");
    // Nothing may be consumed early, since the start of the frame is needed again once the rest
    // arrives.
    EXPECT_EQ(d.GetBufferAmount(), cut);
    ASSERT_TRUE(d.Feed(meas.substr(cut)));
    EXPECT_EQ(r.GetReport(report), ZT_No_Err);
    EXPECT_EQ(report, MeasReport(0x0900, {1.0, 2.0, 3.0, 4.0}));
  }
}

TEST_F(DemoReadingTest, MarkerRunAtTheEndIsKeptWhileSearching) {
  // Garbage, then the first bytes of a marker: the search keeps them.
  ASSERT_TRUE(dev.Feed(std::string("\x01\x02\x03\x04\x05\x06\x07", 7)));
  std::string report;
  EXPECT_EQ(Get(report), ZT_Err_BadFormat);
  ASSERT_TRUE(dev.Feed("\xFB\xFB"));
  // Two marker bytes may be the start of a frame, so they are neither reported as garbage again
  // nor dropped.
  EXPECT_EQ(Get(report), ZT_No_Err);
  EXPECT_EQ(report, "");
  EXPECT_EQ(dev.GetBufferAmount(), 2u);
  // Leaves out the first two bytes, which are already in the buffer; the report is complete only
  // if those were kept.
  ASSERT_TRUE(dev.Feed(Msg(0x7100, " FFFFFFFB").substr(2)));
  EXPECT_EQ(Get(report), ZT_No_Err);
  EXPECT_EQ(report, Word(0x7100) + " FFFFFFFB");
}

TEST_F(DemoReadingTest, TimeStampsAndMeasurementsSetTheDeviceTime) {
  EXPECT_EQ(rd.FDeviceMs, -1);
  ASSERT_TRUE(dev.Feed(Meas(0x0900, {1.0})));
  std::string report;
  ASSERT_EQ(Get(report), ZT_No_Err);
  // -1 means the time is unknown. A measurement can only move a known time forward, so it stays -1
  // until a stamp arrives.
  EXPECT_EQ(rd.FDeviceMs, -1) << "a measurement before any time stamp";

  ASSERT_TRUE(dev.Feed(Msg(0x7015, BE32(5))));
  ASSERT_EQ(Get(report), ZT_No_Err);
  EXPECT_EQ(rd.FDeviceMs, 5000);
  // A stamp of 5 seconds gives 5000 ms. The first measurement after it takes that same time, and
  // later ones add their gate time, 1000 ms for header 0x0900.
  const std::vector<int64_t> expected = {5000, 6000, 7000};
  for (int64_t ms : expected) {
    ASSERT_TRUE(dev.Feed(Meas(0x0900, {1.0})));
    ASSERT_EQ(Get(report), ZT_No_Err);
    EXPECT_EQ(rd.FDeviceMs, ms);
  }
  // 50 ms gate (rate index 5).
  ASSERT_TRUE(dev.Feed(Msg(0x7015, BE32(6)) + Meas(0x0500, {1.0}) + Meas(0x0500, {1.0})));
  for (int64_t ms : {6000, 6000, 6050}) {
    ASSERT_EQ(Get(report), ZT_No_Err);
    EXPECT_EQ(rd.FDeviceMs, ms);
  }
}

TEST_F(DemoReadingTest, VersionReportGivesFeatureBits) {
  ASSERT_TRUE(dev.Feed(Msg(0x7001, "VERSION Simulator: 3.0 221214")));
  std::string report;
  ASSERT_EQ(Get(report), ZT_No_Err);
  EXPECT_EQ(report, Word(0x7001) + "VERSION Simulator: 3.0 221214");
  EXPECT_EQ(rd.HardFeature, 0x4005);
  // The report device passes the feature bits on to its source, so both hold the same value.
  EXPECT_EQ(dev.HardFeature, 0x4005);
}

TEST_F(DemoReadingTest, MemoryBlockReportBecomesItsLine) {
  std::string body(128, '\xAB');
  body[0] = '\0';
  ASSERT_TRUE(dev.Feed(Msg(0x7902, body)));
  std::string report;
  ASSERT_EQ(Get(report), ZT_No_Err);
  // The code comes first, then the bytes in hex, grouped by four: the zero byte and three AB make
  // 00ABABAB.
  EXPECT_EQ(report.substr(0, 15), "7902; 00ABABAB ");
}

TEST_F(DemoReadingTest, DeviceErrorReachesTheCallerOnce) {
  dev.SetError(ZT_Err_ReceiveBufferOverflow, "overflow");
  std::string report;
  EXPECT_EQ(Get(report), ZT_Err_ReceiveBufferOverflow);
  EXPECT_EQ(report, "overflow");
  // Handing the error over clears it, so the next request starts without it.
  EXPECT_EQ(Get(report), ZT_No_Err);
  EXPECT_EQ(report, "");

  // A closed device with nothing left to read.
  dev.ClosePort();
  EXPECT_EQ(Get(report), ZT_DeviceNotConnected);
  EXPECT_EQ(report, "device closed");
}

TEST_F(DemoReadingTest, QueuedCommandsAlternateWithReports) {
  const std::string meas = Meas(0x0900, {1.0});
  ASSERT_TRUE(dev.Feed(meas + meas));
  std::string cmd = "\x25";
  ASSERT_EQ(rd.SendCommand(cmd), ZT_No_Err);
  EXPECT_TRUE(dev.Writes.empty()) << "the simulator takes commands through the queue";

  std::string report;
  ASSERT_EQ(Get(report), ZT_No_Err);
  EXPECT_EQ(report, MeasReport(0x0900, {1.0}));
  // This request is the command's turn: it writes the queued byte and returns an empty report
  // although a measurement is waiting, which the request after it delivers.
  ASSERT_EQ(Get(report), ZT_No_Err);
  EXPECT_EQ(report, "");
  ASSERT_EQ(dev.Writes.size(), 1u);
  EXPECT_EQ(dev.Writes[0], "\x25");
  ASSERT_EQ(Get(report), ZT_No_Err);
  EXPECT_EQ(report, MeasReport(0x0900, {1.0}));

  // A refused write hands the device's error to the caller.
  dev.FailWrites(1, ZT_CmdIgnored, "Unknown command 2E");
  cmd = "\x2E";
  ASSERT_EQ(rd.SendCommand(cmd), ZT_No_Err);
  // The request itself succeeds; the refusal comes out of the following one, with the device's
  // text in place of a report.
  ASSERT_EQ(Get(report), ZT_No_Err);
  EXPECT_EQ(Get(report), ZT_CmdIgnored);
  EXPECT_EQ(report, "Unknown command 2E");
}

// With the low-level and report logs on, every report leaves its lines in the
// source's debug log, word for word.
TEST(DemoReadingLog, DebugLinesOfEachReport) {
  // This test runs without the fixture, so it has to install the routine and clear the shared
  // delay itself.
  InstallDemoReportRoutine();
  const test::TTempDir dir;
  const std::string file = dir.Path() + "demo.log";
  const int32_t logId = NewLogger();
  LogSetFileName(logId, file);
  {
    TFakeDevice d{ZT_Simul, true, logId, 3};
    d.SetDelayNextCmdTicks(0);
    d.SetDemoData(true);
    d.LowLevelLog = true;
    TZT_ReportDevice r{&d};
    r.ReportLog = true;
    ASSERT_TRUE(d.Feed(Msg(0x7015, BE32(12345)) + Meas(0x0000, {1.5, -2.25}) + Meas(0x0000, {0.125}) +
                       Msg(0x7100, " FFFFFFFE")));
    std::string report;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(r.GetReport(report), ZT_No_Err);
  }
  // Detaches the log from the file before it is read back; the device and reader are already gone
  // by then.
  LogSetFileName(logId, "");
  const std::string log = test::ReadFile(file);
  // The stamp 12345 is logged as 123450 under 7016, and the time in ms is grouped by thousands:
  // 12345000 becomes 12.345.000. Header 0x0000 has a gate of 1 ms, so the first measurement keeps
  // the stamp's time and the second shows .001. The message body appears as hex, 20 for the space
  // and 46 for F.
  const char* const expected[] = {
      "TZT_ReportDevice[3].CheckTimestamps 7016=123450 FDeviceMs=12.345.000",
      "TZT_ReportDevice[3]               7015; 12345",
      "TZT_ReportDevice[3].CheckTimestamps Measurement ms=1 FDeviceMs=12.345.000",
      "TZT_ReportDevice[3]               0000; 1.5; -2.25",
      "TZT_ReportDevice[3].CheckTimestamps Measurement ms=1 FDeviceMs=12.345.001",
      "TZT_ReportDevice[3]               0000; 0.125",
      "TZT_ReportDevice[3]               7100; 204646464646464645",
  };
  size_t at = 0;
  for (const char* line : expected) {
    const size_t p = log.find(std::string(line) + "\r\n", at);
    ASSERT_NE(p, std::string::npos) << line << "\nin:\n" << log;
    // The next search starts behind this match, so the lines must come in this order, though
    // others may stand between them.
    at = p + 1;
  }
}

TEST_F(DemoReadingTest, RealDataSwitchesToTheUsbRoutine) {
  dev.SetDemoData(false);
  std::string report;
  // Its result doesn't matter here; the request is made so that the changed setting is taken up
  // before the routine is checked.
  Get(report);
  EXPECT_EQ(rd.ReportRoutine(), TZT_ReportRoutine::USB);
}

}  // namespace
}  // namespace qmx
