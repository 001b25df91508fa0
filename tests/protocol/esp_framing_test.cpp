/*
 * Feeds hand-built ESP frames to a fake device and checks which reports a report reader returns,
 * one per request. A frame can yield several reports; the first is returned at once and the others
 * are saved for the following requests. The reader also keeps state between frames, namely the
 * last FPGA time, the 100 ms count and the device time, so the order of frames decides whether a
 * time error or a time stamp appears.
 */
#include "protocol/esp_framing.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/report_frame.h"
#include "protocol/fake_device.h"
#include "protocol/file_reading.h"
#include "protocol/report_device.h"

namespace qmx {
namespace {

// One frame as the transport stores it (header fields little-endian).
std::string Frame(uint8_t type, uint16_t code, uint32_t counter, const std::string& values = {}) {
  std::string s(EspFrameMagic);
  s += char(type);
  // The header counts values of eight bytes, so the length of values must be a multiple of 8.
  s += char(values.size() / 8);
  s += char(code & 0xFF);
  s += char(code >> 8);
  for (int i = 0; i < 4; ++i) s += char((counter >> (8 * i)) & 0xFF);
  s += std::string(4, '\0');
  s += values;
  uint8_t sum = 0;
  for (char c : s) sum = uint8_t(sum + uint8_t(c));
  // Makes all bytes of the frame add up to 0 modulo 256: a sum of 0x1F stores 0xE1.
  s[15] = char(uint8_t(0x100 - sum));
  return s;
}

// A measurement frame of the interval index with one value.
std::string Measurement(uint8_t type, uint16_t fpgaTime) { return Frame(type, fpgaTime, 0, std::string(8, '\x01')); }

// The report drops the frame header and keeps the interval index, a zero byte and the value.
std::string MeasurementReport(uint8_t type) { return std::string(1, char(type)) + '\0' + std::string(8, '\x01'); }

std::string Stamp(uint32_t count) { return TimestampReportString(int32_t(count)); }

std::string TimeError(int expected, int found) {
  // The literal is split because the F of FPGA is a hex digit and would otherwise be read as part
  // of \xF4.
  return "\x7F\xF4" "FPGA time Error, expected=" + std::to_string(expected) + " found=" + std::to_string(found);
}

// The framing routines are installed and the peer type is set before SetUp creates the reader,
// which then has to pick the ESP routine. Tests call SetUp again to get a reader without history;
// the device and its buffer stay the same.
class EspReader : public ::testing::Test {
 protected:
  EspReader() : dev(ZT_CDC) {
    InstallReportFramingRoutines();
    dev.PeerType = ZT_PeerESP;
  }
  void SetUp() override {
    rd = std::make_unique<TZT_ReportDevice>(&dev);
    ASSERT_EQ(rd->ReportRoutine(), TZT_ReportRoutine::ESP);
  }
  // One request that must succeed. Tests that expect an error code call GetReport themselves.
  std::string Get() {
    std::string report;
    EXPECT_EQ(rd->GetReport(report), ZT_No_Err) << report;
    return report;
  }
  // Feeds the frames one by one and collects the reports of one request each.
  std::vector<std::string> Run(const std::vector<std::string>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) {
      dev.Feed(f);
      out.push_back(Get());
    }
    return out;
  }

  // Declared before the reader, which holds its address and is therefore destroyed first.
  TFakeDevice dev;
  std::unique_ptr<TZT_ReportDevice> rd;
};

TEST_F(EspReader, CounterFrames) {
  dev.Feed(Frame('r', 12300, 500));
  EXPECT_EQ(Get(), Stamp(500));
  // The counter runs in steps of 100 ms: 500 gives 50000 ms, and the FPGA time of that frame
  // becomes the offset.
  EXPECT_EQ(rd->FDeviceMs, 50000);
  EXPECT_EQ(rd->FPGAoffset, 12300);
  rd->LastFPGATime = 7;
  dev.Feed(Frame('r', 12345, 500));
  EXPECT_EQ(Get(), "");
  // The same count gives no new stamp, but the time moves on by 12345 - 12300 = 45 ms.
  EXPECT_EQ(rd->FDeviceMs, 50045);
  EXPECT_EQ(rd->LastFPGATime, -1);
}

TEST_F(EspReader, FpgaTimeSequences) {
  struct Case {
    const char* what;
    std::vector<std::string> frames;
    std::vector<std::string> reports;  // one request per frame, then the saved ones
  };
  // Interval indexes with the gate time they stand for; the gate time is the step expected between
  // two frames.
  const uint8_t ms10 = 0x03, ms100 = 0x06, ms1000 = 0x09;
  // FPGA time runs from 0 to 19999. After 19990 a 10 ms step leads to 0, so 20 is an error,
  // reported ahead of its measurement. A first time of 150 is measured against the 100 ms grid and
  // expected at 100.
  const Case cases[] = {
      {"10 ms wrap at 20000",
       {Measurement(ms10, 19990), Measurement(ms10, 0)},
       {MeasurementReport(ms10), MeasurementReport(ms10)}},
      {"10 ms step error",
       {Measurement(ms10, 19990), Measurement(ms10, 20)},
       {MeasurementReport(ms10), TimeError(0, 20), MeasurementReport(ms10)}},
      {"start not on the 100 ms grid",
       {Measurement(ms100, 150)},
       {TimeError(100, 150), MeasurementReport(ms100)}},
      {"1 s frames, no time stamps",
       {Measurement(ms1000, 1000), Measurement(ms1000, 2000)},
       {MeasurementReport(ms1000), MeasurementReport(ms1000)}},
      {"type change restarts the check",
       {Measurement(ms10, 100), Measurement(ms1000, 1000)},
       {MeasurementReport(ms10), MeasurementReport(ms1000)}},
      {"1 ms frames count from time - 1",
       {Measurement(0x60, 19999), Measurement(0x60, 0), Measurement(0x60, 1)},
       {MeasurementReport(0x60), MeasurementReport(0x60), MeasurementReport(0x60)}},
  };
  for (const auto& c : cases) {
    SetUp();
    std::vector<std::string> got = Run(c.frames);
    // Fetches what was saved for later; an empty report means nothing is left.
    for (std::string r = Get(); !r.empty(); r = Get()) got.push_back(r);
    // time stamps synthesised on full 100 ms are not the point here
    std::erase_if(got, [](const std::string& r) { return r.size() >= 2 && r[0] == 0x70 && r[1] == 0x16; });
    EXPECT_EQ(got, c.reports) << c.what;
  }
}

TEST_F(EspReader, TimeStampOnFull100ms) {
  dev.Feed(Frame('r', 12300, 500));
  EXPECT_EQ(Get(), Stamp(500));
  std::vector<std::string> got;
  // The comma operator feeds the frame first and then requests its report.
  for (int t = 12310; t <= 12400; t += 10) got.push_back((dev.Feed(Measurement(0x03, uint16_t(t))), Get()));
  ASSERT_EQ(got.size(), 10u);
  for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], MeasurementReport(0x03)) << i;
  // 12400 is 100 ms after the offset 12300, so the count goes from 500 to 501 and the stamp is
  // delivered ahead of the measurement that caused it.
  EXPECT_EQ(got.back(), Stamp(501));
  EXPECT_EQ(rd->Count100ms, 501u);
  EXPECT_EQ(Get(), MeasurementReport(0x03));  // the measurement follows
  EXPECT_EQ(rd->FDeviceMs, 50100);
  EXPECT_EQ(dev.GetBufferAmount(), 0u);
}

TEST_F(EspReader, ErrorOnFull100msDeliversStampMeasurementError) {
  dev.Feed(Frame('r', 12300, 500));
  Get();
  dev.Feed(Measurement(0x03, 12310));
  Get();
  // Wrong step and full 100 ms at once. The error now comes last, while without a stamp it comes
  // before the measurement.
  dev.Feed(Measurement(0x03, 12400));  // 12320 expected
  EXPECT_EQ(Get(), Stamp(501));
  EXPECT_EQ(Get(), MeasurementReport(0x03));
  EXPECT_EQ(Get(), TimeError(12320, 12400));
  EXPECT_EQ(Get(), "");
}

TEST_F(EspReader, IntervalWithoutGateTimeIsFormatError) {
  for (uint8_t type : {uint8_t(0x0E), uint8_t(0x0F), uint8_t(0x6F)}) {
    SetUp();
    dev.Feed(Measurement(type, 100));
    std::string report;
    EXPECT_EQ(rd->GetReport(report), ZT_Err_BadFormat) << int(type);
    EXPECT_NE(report.find("Format error"), std::string::npos);
    // The bad frame is removed completely, so the next one is read normally.
    EXPECT_EQ(dev.GetBufferAmount(), 0u);
    dev.Feed(Measurement(0x03, 110));
    EXPECT_EQ(Get(), MeasurementReport(0x03));
  }
}

TEST_F(EspReader, IncompleteFrameStaysInBuffer) {
  const std::string f = Measurement(0x03, 110);
  dev.Feed(f.substr(0, 10));
  EXPECT_EQ(Get(), "");
  dev.Feed(f.substr(10, 10));
  EXPECT_EQ(Get(), "");
  // Nothing is consumed until the frame is complete.
  EXPECT_EQ(dev.GetBufferAmount(), 20u);
  dev.Feed(f.substr(20));
  EXPECT_EQ(Get(), MeasurementReport(0x03));
}

TEST_F(EspReader, GarbageSkipsToNextMagic) {
  dev.Feed("garbage bytes here" + Measurement(0x03, 110));
  std::string report;
  // Skipping the garbage uses up one request; the measurement follows with the next.
  EXPECT_EQ(rd->GetReport(report), ZT_Err_BadFormat);
  EXPECT_EQ(Get(), MeasurementReport(0x03));
}

TEST_F(EspReader, SavedReportsComeFirstWithoutCommands) {
  rd->SavedReports = {"A", "B"};
  rd->CmdListAppend("\x23");
  dev.Feed(Measurement(0x03, 110));
  EXPECT_EQ(Get(), "A");
  EXPECT_EQ(Get(), "B");
  // Requests served from saved reports do not send queued commands.
  EXPECT_TRUE(dev.Writes.empty());
  EXPECT_EQ(Get(), MeasurementReport(0x03));
  EXPECT_EQ(Get(), "");  // command turn
  EXPECT_EQ(dev.Writes.size(), 1u);
}

TEST_F(EspReader, MessagesResetTheFpgaCheck) {
  dev.Feed(Measurement(0x03, 110));
  Get();
  // The first value byte is the text length, 2; the zeros fill the text up to eight bytes.
  dev.Feed(Frame('p', 0x7F51, 0, std::string("\x02hi\0\0\0\0\0", 8)));
  EXPECT_EQ(Get(), "\x7F\x51hi");
  EXPECT_EQ(rd->LastFPGATime, -1);
  // 400 ms later would be a step error if the time before the message still counted.
  dev.Feed(Measurement(0x03, 510));  // no step error after the message
  EXPECT_EQ(Get(), MeasurementReport(0x03));
}

TEST_F(EspReader, RecoveryDeliveredBeforeReport) {
  dev.Feed(Measurement(0x03, 110));
  dev.SetError(ZT_No_Err_Recovered, "recovered");
  std::string report;
  EXPECT_EQ(rd->GetReport(report), ZT_No_Err_Recovered);
  EXPECT_EQ(report, "recovered");
  // The recovery notice used up no data.
  EXPECT_EQ(Get(), MeasurementReport(0x03));
}

TEST_F(EspReader, OverflowForgetsFpgaTime) {
  rd->LastFPGATime = 100;
  dev.SetError(ZT_Err_ReceiveBufferOverflow, "overflow");
  std::string report;
  EXPECT_EQ(rd->GetReport(report), ZT_Err_ReceiveBufferOverflow);
  EXPECT_EQ(rd->LastFPGATime, -1);
}

TEST_F(EspReader, VersionReport) {
  const std::string text = "QMB2 / 1A2B3C4D 2 / FW: EB-1.05 221214 / HW: 221214.03 / IP: 0A01A8C0";
  std::string values = char(text.size()) + text;
  // Rounds up to whole values: one length byte and 69 characters make 70, padded to 72.
  values.resize((values.size() + 7) / 8 * 8, '\0');
  // A version report is passed on only while a version command is waiting, and it takes that
  // command off the list.
  rd->CmdListAppend("\x81");
  dev.Feed(Frame('p', 0x7001, 0, values));
  // The hex IP is read from its last byte pair to its first, so C0 at the end becomes the leading
  // 192.
  EXPECT_EQ(Get(), "\x70\x01VERSION QMB2 / # 1A2B3C4D User 2 / FW: EB-1.05 221214 / HW: 221214.03 / IP: 192.168.1.10");
  EXPECT_EQ(rd->CmdListCount(), 0u);  // the queued version command is answered already
  EXPECT_EQ(dev.SerialNumberValue, 0x1A2B3C4Du);
  EXPECT_EQ(dev.EspMajor, 1);
  EXPECT_EQ(dev.EspMinor, 5);
  dev.Feed(Frame('p', 0x7001, 0, values));
  EXPECT_EQ(Get(), "");  // a second one without a version command is dropped
}

TEST_F(EspReader, DemoDataSwitchesRoutine) {
  dev.DemoData = true;
  // The switch happens inside a request, not when the flag is set.
  Get();
  EXPECT_EQ(rd->ReportRoutine(), TZT_ReportRoutine::Demo);
}

}  // namespace
}  // namespace qmx
