/*
 * Checks USB framing in two layers: first DecodeUsbFrame on plain byte strings, then the report
 * reader on a fake device. A frame is an escape count, a length byte, the data, a check sum and an
 * end character; escaped bytes are sent as $BC and the value plus 4. Hand-made vectors fix the
 * rules and the error cases, and frames from EncodeReportFrame are decoded back to the same
 * report. The reader tests add what spans several calls: late end characters, resynchronisation
 * after broken frames, and the turns of reports and commands.
 */
#include "protocol/usb_framing.h"

#include <gtest/gtest.h>

#include <random>

#include "base/utils.h"
#include "protocol/fake_device.h"
#include "protocol/file_reading.h"
#include "protocol/report_device.h"

namespace qmx {
namespace {

// Built byte by byte because the frames contain zeros, at which a string made from a plain literal
// would end.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(b));
  return s;
}

TEST(UsbFrameDecode, FixedVectors) {
  struct Case {
    const char* what;
    std::string bytes;
    TUsbFrameStatus status;
    std::string report;
    // Bytes up to and including the check sum, without the end character: length + escape count +
    // 1. The time stamp gives 8+0+1 = 9, the escaped frame 4+2+1 = 7. On $BE or an early end
    // character it counts up to that byte, and it is 0 while more bytes are needed.
    uint32_t counted;
  };
  // Length, unescaped data and check sum must add up to 0 modulo 256; the escape count is not part
  // of the sum. If the first data byte has bit 7 set, the low seven bits are enough: 04+C1+00+BB
  // is 384 and passes, while 04+41+00+3B is 128 and fails. A wrong escape count shifts the place
  // where the check sum is expected, so it ends as a check sum error or an unexpected end.
  const Case cases[] = {
      {"time stamp", B({0x00, 0x08, 0x70, 0x16, 0x00, 0x00, 0x01, 0x2C, 0x45, 0xBF}),
       TUsbFrameStatus::Good, B({0x70, 0x16, 0x00, 0x00, 0x01, 0x2C}), 9},
      {"escaped data and check sum", B({0x02, 0x04, 0x7F, 0xBC, 0xC2, 0xBC, 0xC3, 0xBD}),
       TUsbFrameStatus::Good, B({0x7F, 0xBE}), 7},
      {"bit 7: low 7 bits of 384", B({0x00, 0x04, 0xC1, 0x00, 0xBB, 0xBF}),
       TUsbFrameStatus::Good, B({0xC1, 0x00}), 5},
      {"bit 7: sum 256", B({0x00, 0x04, 0xC1, 0x00, 0x3B, 0xBF}), TUsbFrameStatus::Good,
       B({0xC1, 0x00}), 5},
      {"no bit 7: sum 128", B({0x00, 0x04, 0x41, 0x00, 0x3B, 0xBF}),
       TUsbFrameStatus::CheckSumError, "", 5},
      {"wrong check sum", B({0x00, 0x08, 0x70, 0x16, 0x00, 0x00, 0x01, 0x2C, 0x46, 0xBF}),
       TUsbFrameStatus::CheckSumError, "", 9},
      {"illegal BE", B({0x00, 0x05, 0x70, 0xBE, 0x00, 0x00, 0xBF}), TUsbFrameStatus::IllegalBE,
       "", 4},
      {"end character inside", B({0x00, 0x06, 0x70, 0x01, 0xBD, 0x00, 0x00, 0xBF}),
       TUsbFrameStatus::UnexpectedEnd, "", 5},
      {"escape count too small", B({0x00, 0x04, 0x7F, 0xBC, 0xC2, 0xBC, 0xC3, 0xBD}),
       TUsbFrameStatus::CheckSumError, "", 5},
      {"escape count too large", B({0x01, 0x04, 0x70, 0x01, 0x8B, 0xBF, 0x00}),
       TUsbFrameStatus::UnexpectedEnd, "", 6},
      {"dangling escape", B({0x01, 0x04, 0x70, 0x01, 0x8B, 0xBC, 0xBF}),
       TUsbFrameStatus::CheckSumError, "", 6},
      {"only E and L", B({0x00, 0x08}), TUsbFrameStatus::NeedMore, "", 0},
      {"one byte", B({0x00}), TUsbFrameStatus::NeedMore, "", 0},
      {"one byte short", B({0x00, 0x08, 0x70, 0x16, 0x00, 0x00, 0x01, 0x2C}),
       TUsbFrameStatus::NeedMore, "", 0},
  };
  for (const auto& c : cases) {
    const TUsbFrameResult r = DecodeUsbFrame(c.bytes);
    EXPECT_EQ(r.Status, c.status) << c.what;
    EXPECT_EQ(r.Counted, c.counted) << c.what;
    // Data is compared only for good frames; the other rows leave the expected report empty.
    if (c.status == TUsbFrameStatus::Good) {
      EXPECT_EQ(r.Data, c.report) << c.what;
    }
  }
}

TEST(UsbFrameDecode, LengthByteBelowFourMeans256More) {
  // 256 data bytes plus check sum and end character make 258 = $102, of which only 02 fits the
  // length byte. A real length is at least 4, for two data bytes, so values below that are free to
  // mean 256 more.
  std::string report(256, '\x11');
  report[0] = 0x70;
  report[1] = 0x01;
  const std::string frame = EncodeReportFrame(report);
  ASSERT_EQ(uint8_t(frame[1]), 0x02);  // N = 258
  const TUsbFrameResult r = DecodeUsbFrame(frame);
  EXPECT_EQ(r.Length, 258u);
  EXPECT_EQ(r.Status, TUsbFrameStatus::Good);
  EXPECT_EQ(r.Data, report);
  EXPECT_EQ(r.Counted + 1, frame.size());
}

// Lengths whose length byte falls on $BC..$BF: the byte goes out escaped.
TEST(UsbFrameDecode, EscapedLengthByte) {
  // The length is n + 2, so n = 186..189 gives $BC..$BF; the values on either side check the
  // borders of that range.
  for (size_t n = 184; n <= 190; ++n) {
    std::string report(n, '\x21');
    const std::string frame = EncodeReportFrame(report);
    const TUsbFrameResult r = DecodeUsbFrame(frame);
    EXPECT_EQ(r.Status, TUsbFrameStatus::Good) << n;
    EXPECT_EQ(r.Data, report) << n;
    EXPECT_EQ(r.Counted + 1, frame.size()) << n;
    // Three bytes are enough even here: the escape count, the escape and the escaped length. The
    // total leaves out the end character.
    EXPECT_EQ(UsbFrameTotal(frame.substr(0, 3)), frame.size() - 1) << n;
  }
  EXPECT_EQ(UsbFrameTotal(B({0x00, 0xBC})), 0u);  // length still hidden behind the escape
  // An end character or $BE in the length's place is reported at once, without waiting for more
  // bytes.
  EXPECT_EQ(DecodeUsbFrame(B({0x00, 0xBF})).Status, TUsbFrameStatus::UnexpectedEnd);
  EXPECT_EQ(DecodeUsbFrame(B({0x00, 0xBE})).Status, TUsbFrameStatus::IllegalBE);
}

// Reports rich in $BC..$BF, encoded by the utility routine, come back unchanged.
TEST(UsbFrameDecode, RandomRoundTrip) {
  std::mt19937 rng(4711);
  const uint8_t special[] = {0xBC, 0xBD, 0xBE, 0xBF};
  for (int i = 0; i < 2000; ++i) {
    // 2 to 257 data bytes cover the lengths 4 to 259, the whole range one length byte can express.
    const size_t n = 2 + rng() % 256;
    std::string report;
    for (size_t k = 0; k < n; ++k)
      report.push_back(char(rng() % 2 ? special[rng() % 4] : uint8_t(rng())));
    const std::string frame = EncodeReportFrame(report);
    const TUsbFrameResult r = DecodeUsbFrame(frame);
    ASSERT_EQ(r.Status, TUsbFrameStatus::Good) << i;
    // the bit-7 rule may accept a frame whose full sum is off by 128, but the
    // encoder's frames always sum to 0
    ASSERT_EQ(r.Data, report) << i;
    ASSERT_EQ(r.Counted + 1, frame.size()) << i;
    ASSERT_TRUE(IsFrameEndByte(uint8_t(frame.back())));
    // any prefix is incomplete, never an error
    const TUsbFrameResult part = DecodeUsbFrame(std::string_view(frame).substr(0, r.Counted - 1));
    ASSERT_EQ(part.Status, TUsbFrameStatus::NeedMore) << i;
  }
}

// ---- through the report reader --------------------------------------------------------

class UsbReader : public ::testing::Test {
 protected:
  // Runs before SetUp, so the framing routines are installed by the time the first reader is made.
  explicit UsbReader(TZT_DeviceType type = ZT_CDC) : dev(type) { InstallReportFramingRoutines(); }
  void SetUp() override { rd = std::make_unique<TZT_ReportDevice>(&dev); }
  ZT_Result Get(std::string& report) { return rd->GetReport(report); }
  // For calls that must succeed; an empty string means no report this time.
  std::string Get() {
    std::string report;
    EXPECT_EQ(rd->GetReport(report), ZT_No_Err) << report;
    return report;
  }

  TFakeDevice dev;
  std::unique_ptr<TZT_ReportDevice> rd;
};

std::string RandomReport(std::mt19937& rng) {
  const uint8_t special[] = {0xBC, 0xBD, 0xBE, 0xBF};
  const size_t n = 2 + rng() % 200;
  std::string report;
  for (size_t k = 0; k < n; ++k) report.push_back(char(rng() % 2 ? special[rng() % 4] : uint8_t(rng())));
  // keep clear of the version and calibration answers, which the reader acts on
  if (uint8_t(report[0]) == 0x70 || uint8_t(report[0]) == 0x79) report[0] = 0x10;
  return report;
}

TEST_F(UsbReader, RoundTripSplitAcrossWrites) {
  std::mt19937 rng(99);
  std::vector<std::string> sent;
  std::string stream;
  for (int i = 0; i < 300; ++i) {
    sent.push_back(RandomReport(rng));
    stream += EncodeReportFrame(sent.back());
  }
  std::vector<std::string> got;
  size_t pos = 0;
  while (pos < stream.size()) {
    const size_t chunk = 1 + rng() % 40;  // pieces cut anywhere, end characters included
    ASSERT_TRUE(dev.Feed(std::string_view(stream).substr(pos, chunk)));
    pos += chunk;
    // A piece of up to 40 bytes can complete several short frames, and a call returns one report
    // at most, hence more than one poll per piece.
    for (int k = 0; k < 3; ++k) {
      std::string report;
      ASSERT_EQ(Get(report), ZT_No_Err) << report;
      if (!report.empty()) got.push_back(report);
    }
  }
  // Fetches what the polls above left over. It stops at the first empty answer, so a lost report
  // fails the comparison below instead of looping forever.
  for (std::string report; got.size() < sent.size();) {
    ASSERT_EQ(Get(report), ZT_No_Err);
    if (report.empty()) break;
    got.push_back(report);
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(dev.GetBufferAmount(), 0u);
  EXPECT_FALSE(rd->MissingBF);
}

TEST_F(UsbReader, TimeStampFrameAndLateEndCharacter) {
  const std::string frame = FakeBytes({0x00, 0x08, 0x70, 0x16, 0x00, 0x00, 0x01, 0x2C, 0x45});
  dev.Feed(frame);
  // The length byte shows that the report is complete with its check sum, so it is delivered
  // without waiting for the end character.
  EXPECT_EQ(Get(), FakeBytes({0x70, 0x16, 0x00, 0x00, 0x01, 0x2C}));
  // The last four bytes, 00 00 01 2C, are 300, and the device time is a hundred times that.
  EXPECT_EQ(rd->FDeviceMs, 30000);
  // Remembers that the end character is still owed, so that it is removed on arrival and not taken
  // for the start of a frame.
  EXPECT_TRUE(rd->IgnoreNextBF);
  EXPECT_EQ(dev.GetBufferAmount(), 0u);
  // the end character arrives with the next frame and is taken first
  dev.Feed(FakeBytes({0xBF}) + EncodeReportFrame(FakeBytes({0x12, 0x34})));
  EXPECT_EQ(Get(), FakeBytes({0x12, 0x34}));
  EXPECT_FALSE(rd->IgnoreNextBF);
  EXPECT_EQ(dev.GetBufferAmount(), 0u);
  // whole frame with its end character: all ten bytes go
  dev.Feed(frame + FakeBytes({0xBF}));
  EXPECT_EQ(Get(), FakeBytes({0x70, 0x16, 0x00, 0x00, 0x01, 0x2C}));
  EXPECT_EQ(dev.GetBufferAmount(), 0u);
}

TEST_F(UsbReader, NothingRemovedWhileIncomplete) {
  dev.Feed(FakeBytes({0x00, 0x08}));
  EXPECT_EQ(Get(), "");
  // A partial frame stays in the device buffer until the rest has come; this one would need nine
  // bytes.
  EXPECT_EQ(dev.GetBufferAmount(), 2u);
  dev.Feed(FakeBytes({0x70, 0x16, 0x00}));
  EXPECT_EQ(Get(), "");
  EXPECT_EQ(dev.GetBufferAmount(), 5u);
}

TEST_F(UsbReader, PendingDeviceErrorWithTooFewBytes) {
  // One byte is too short even to hold the length, so the call has no frame to decode and the
  // pending error is returned instead.
  dev.Feed(FakeBytes({0x00}));
  dev.SetError(ZT_Err_Reconnected, "reconnected");
  std::string report;
  EXPECT_EQ(Get(report), ZT_Err_Reconnected);
  EXPECT_EQ(report, "reconnected");
  EXPECT_EQ(dev.ErrorCode, ZT_No_Err);  // reported once
  EXPECT_EQ(Get(report), ZT_No_Err);
}

TEST_F(UsbReader, BrokenFramesThenResync) {
  // A new reader swallows its first format error, which would hide the first case.
  rd->IgnoreNextFormatError = false;
  struct Case {
    const char* what;
    std::string bad;
    std::string text;
    // Not needed after an unexpected end character, because that character already marks the
    // border to the next frame.
    bool resync;  // bytes up to the next end character are skipped
  };
  const Case cases[] = {
      {"check sum", FakeBytes({0x00, 0x08, 0x70, 0x16, 0x00, 0x00, 0x01, 0x2C, 0x46}), "GetReport: CheckSum error",
       true},
      {"illegal BE", FakeBytes({0x00, 0x05, 0x70, 0xBE, 0x00}), "GetReport: received illegal $BE", true},
      {"end character inside", FakeBytes({0x00, 0x06, 0x70, 0x01, 0xBD}),
       "GetReport: unexpected end character received", false},
  };
  for (const auto& c : cases) {
    const std::string good = EncodeReportFrame(FakeBytes({0x22, 0x33, 0x44}));
    // garbage and an end character behind the broken frame, then a good frame
    const std::string tail = c.resync ? FakeBytes({0x11, 0x12, 0xBF}) : "";
    // Everything is fed at once, so the second call has to find the good frame by itself, past any
    // garbage.
    dev.Feed(c.bad + tail + good);
    std::string report;
    EXPECT_EQ(Get(report), ZT_Err_BadFormat) << c.what;
    EXPECT_EQ(report, c.text) << c.what;
    // Has to be checked before the next call, which clears the flag when it finds the end
    // character.
    EXPECT_EQ(rd->MissingBF, c.resync) << c.what;
    EXPECT_EQ(Get(), FakeBytes({0x22, 0x33, 0x44})) << c.what;
    EXPECT_EQ(dev.GetBufferAmount(), 0u) << c.what;
  }
}

TEST_F(UsbReader, FirstBrokenFrameAfterStartIsSwallowed) {
  // Reading may begin in the middle of a frame, so the first broken frame is dropped without an
  // error, and only that one.
  ASSERT_TRUE(rd->IgnoreNextFormatError);
  dev.Feed(FakeBytes({0x00, 0x06, 0x70, 0x01, 0xBD}) + EncodeReportFrame(FakeBytes({0x12, 0x34})));
  // Preset so that the check below proves the call empties the string.
  std::string report = "x";
  EXPECT_EQ(Get(report), ZT_No_Err);
  EXPECT_EQ(report, "");
  EXPECT_FALSE(rd->IgnoreNextFormatError);
  EXPECT_EQ(Get(), FakeBytes({0x12, 0x34}));
  // the next broken frame is reported
  dev.Feed(FakeBytes({0x00, 0x06, 0x70, 0x01, 0xBD, 0x00, 0x00}));
  EXPECT_EQ(Get(report), ZT_Err_BadFormat);
}

TEST_F(UsbReader, ResyncWaitsForEndCharacter) {
  rd->IgnoreNextFormatError = false;
  dev.Feed(FakeBytes({0x00, 0x04, 0x41, 0x00, 0x3B}));  // sum 128
  std::string report;
  EXPECT_EQ(Get(report), ZT_Err_BadFormat);
  dev.Feed(FakeBytes({0x01, 0x02, 0x03}));
  EXPECT_EQ(Get(), "");
  // The state lasts over several calls: bytes without an end character are thrown away as they
  // come, and the flag stays set. $BD ends the search below just as $BF would.
  EXPECT_TRUE(rd->MissingBF);
  EXPECT_EQ(dev.GetBufferAmount(), 0u);
  dev.Feed(FakeBytes({0x04, 0xBD}) + EncodeReportFrame(FakeBytes({0x55, 0x66})));
  EXPECT_EQ(Get(), FakeBytes({0x55, 0x66}));
  EXPECT_FALSE(rd->MissingBF);
}

TEST_F(UsbReader, ReportsAndCommandsAlternate) {
  // With reports and commands both waiting, the calls take turns, beginning with a report. A call
  // that sends a command returns an empty report, so the order is report, c1, report, c2, report.
  for (int i = 0; i < 3; ++i) dev.Feed(EncodeReportFrame(FakeBytes({0x20, i})));
  std::string c1 = FakeBytes({0x23}), c2 = FakeBytes({0x24});
  rd->CmdListAppend(c1);
  rd->CmdListAppend(c2);
  EXPECT_EQ(Get(), FakeBytes({0x20, 0}));
  EXPECT_TRUE(dev.Writes.empty());
  EXPECT_EQ(Get(), "");  // command turn
  ASSERT_EQ(dev.Writes.size(), 1u);
  EXPECT_EQ(Get(), FakeBytes({0x20, 1}));
  EXPECT_EQ(Get(), "");
  EXPECT_EQ(dev.Writes, (std::vector<std::string>{c1, c2}));
  EXPECT_EQ(Get(), FakeBytes({0x20, 2}));
  EXPECT_EQ(dev.Writes.size(), 2u);
}

TEST_F(UsbReader, QueuedCommandGoesOutWithoutReports) {
  rd->CmdListAppend(FakeBytes({0x81}));
  EXPECT_EQ(Get(), "");
  EXPECT_EQ(Get(), "");
  // Two calls with nothing to receive must send the command once, not twice.
  EXPECT_EQ(dev.Writes.size(), 1u);
}

TEST_F(UsbReader, VersionReportTakenOnce) {
  const std::string version =
      std::string("\x70\x01", 2) + "xx VERSION QMB: 45 USF CF 221214 / 221214.01 / 1234ABCD / x User2";
  dev.Feed(EncodeReportFrame(version) + EncodeReportFrame(version));
  EXPECT_EQ(Get(), version);
  // The fields below are read from the text: 45 follows QMB, 1234ABCD is taken as a hex number,
  // and the user number is the digit behind User.
  EXPECT_EQ(dev.FirmwareVersion, 45);
  EXPECT_EQ(dev.SerialNumberValue, 0x1234ABCDu);
  EXPECT_EQ(dev.CFUserID, 2);
  EXPECT_EQ(dev.HardFeature, 0x4007);
  EXPECT_TRUE(rd->VersionReceived.load());
  EXPECT_EQ(Get(), "");  // repeated without a version command: dropped
  // The dropped repeat is still removed from the buffer, otherwise it would block the frames
  // behind it.
  EXPECT_EQ(dev.GetBufferAmount(), 0u);
  std::string cmd = FakeBytes({0x81});
  rd->SendCommand(cmd);
  dev.Feed(EncodeReportFrame(version));
  EXPECT_EQ(Get(), version);  // taken again after a version command
  EXPECT_EQ(Get(), "");       // the command's turn
  EXPECT_EQ(dev.Writes, std::vector<std::string>{cmd});
}

TEST_F(UsbReader, CalibrationAnswerEndsCommandDelay) {
  dev.SetDelayNextCmdTicks(5000);
  // Makes sure the delay is running first; without this the zero at the end would prove nothing.
  ASSERT_NE(dev.GetDelayNextCmdTicks(), 0u);
  dev.Feed(EncodeReportFrame(FakeBytes({0x79, 0x01})));
  EXPECT_EQ(Get(), FakeBytes({0x79, 0x01}));
  EXPECT_EQ(dev.GetDelayNextCmdTicks(), 0u);
}

TEST_F(UsbReader, SwitchesToEspFrames) {
  dev.PeerType = ZT_PeerESP;
  // The peer type is looked at during the call, so a reader that already exists changes its
  // routine without being rebuilt.
  EXPECT_EQ(Get(), "");
  EXPECT_EQ(rd->ReportRoutine(), TZT_ReportRoutine::ESP);
}

}  // namespace
}  // namespace qmx
