// Random bytes into every reading routine: no crash, no read past an end (the
// sanitizers watch), every request returns, and good records that follow the
// garbage are found again.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/hirestime.h"
#include "base/report_frame.h"
#include "base/utils.h"
#include "protocol/fake_device.h"
#include "protocol/file_reading.h"
#include "protocol/report_device.h"

namespace qmx {
namespace {

struct Kind {
  const char* Name;
  TZT_DeviceType Type;
  TZT_PeerType Peer;
};

// A good ESP counter frame (header fields little-endian, byte sum 0).
std::string EspCounterFrame(uint32_t count) {
  std::string s(EspFrameMagic);
  s += 'r';
  s += '\0';
  s += std::string(2, '\0');  // FPGA time 0
  for (int i = 0; i < 4; ++i) s += char((count >> (8 * i)) & 0xFF);
  s += std::string(4, '\0');
  uint8_t sum = 0;
  for (char c : s) sum = uint8_t(sum + uint8_t(c));
  s[15] = char(uint8_t(0x100 - sum));
  return s;
}

// A good record of the kind carrying a 7016 time stamp.
std::string GoodRecord(const Kind& k) {
  const std::string stamp = FakeBytes({0x70, 0x16, 0x00, 0x00, 0x01, 0x2C});
  switch (k.Type) {
    case ZT_TCP_Device: return "\x01" "13\x02" "7016; 3000000";
    case ZT_TCP_Archive: return std::string(1, char(stamp.size())) + stamp;
    case ZT_Serial: {
      std::string f = EncodeReportFrame(stamp);
      return f.substr(1);  // no escape count on a serial line
    }
    default: return k.Peer == ZT_PeerESP ? EspCounterFrame(3000) : EncodeReportFrame(stamp);
  }
}

// The report that a good record delivers.
std::string GoodReport(const Kind& k) {
  if (k.Type == ZT_TCP_Device) return "7016; 3000000";
  if (k.Peer == ZT_PeerESP) return TimestampReportString(3000);
  return FakeBytes({0x70, 0x16, 0x00, 0x00, 0x01, 0x2C});
}

class ReaderFuzz : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    InstallReportFramingRoutines();
    SetTickSource([this] { return now; });
  }
  void TearDown() override { SetTickSource({}); }
  TTicks now = 1'000'000;
};

TEST_P(ReaderFuzz, RandomBytesNeverBreakTheReader) {
  const Kind k = GetParam();
  std::mt19937 rng(20261214u + uint32_t(k.Type) * 7u + uint32_t(k.Peer));
  const uint8_t specials[] = {0x01, 0x02, 0xBC, 0xBD, 0xBE, 0xBF, 0x70, 0x16};
  for (int round = 0; round < 60; ++round) {
    TFakeDevice dev(k.Type);
    dev.PeerType = k.Peer;
    TZT_ReportDevice rd(&dev);
    std::string garbage(rng() % 700, '\0');
    for (char& c : garbage) c = char(rng() % 3 == 0 ? specials[rng() % std::size(specials)] : uint8_t(rng()));
    ASSERT_TRUE(dev.Feed(garbage));
    std::string report;
    for (int i = 0; i < 40; ++i) {
      if (rng() % 5 == 0) {
        std::string cmd = "\x05";
        rd.SendCommand(cmd);
      }
      rd.GetReport(report);
      EXPECT_LT(report.size(), 70'000u);
      now += 600;  // lets the serial idle poll drop a partial frame
    }
    // The reader finds its way back to good records by itself (the archive's
    // records have no marker to find, and a recording's kind is decided by
    // its first bytes).
    if (k.Type == ZT_BinFile || k.Type == ZT_TCP_Archive) continue;
    std::string goods;
    for (int i = 0; i < 80; ++i) goods += GoodRecord(k);
    ASSERT_TRUE(dev.Feed(goods));
    bool found = false;
    for (int i = 0; i < 400 && !found; ++i) {
      if (rd.GetReport(report) == ZT_No_Err) found = report == GoodReport(k);
    }
    EXPECT_TRUE(found) << k.Name << " round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Routines, ReaderFuzz,
                         ::testing::Values(Kind{"Usb", ZT_CDC, ZT_PeerColdfire}, Kind{"Esp", ZT_CDC, ZT_PeerESP},
                                           Kind{"Serial", ZT_Serial, ZT_PeerColdfire},
                                           Kind{"BinFile", ZT_BinFile, ZT_PeerUnknown},
                                           Kind{"Tcp", ZT_TCP_Device, ZT_PeerUnknown},
                                           Kind{"Archive", ZT_TCP_Archive, ZT_PeerUnknown}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace qmx
