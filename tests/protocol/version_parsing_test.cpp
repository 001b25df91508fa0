/*
 * Feeds version texts to the parsers of TZT_ReportDevice and compares the fields they fill, the
 * feature word they pass on to the device and the lines they log. Three forms are covered: a
 * binary report with a Coldfire text, the same kind of text as a line beginning with "7001", and
 * the ESP text with fields split by " / ". The fixture joins a fake device, a reader on it and a
 * log file in a temporary folder. That file grows throughout a test, so the order of parser calls
 * and log checks matters.
 */
#include "protocol/version_parsing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "base/logger.h"
#include "protocol/fake_device.h"
#include "protocol/report_device.h"
#include "temp_dir.h"

namespace qmx {
namespace {

// A reader on a fake device whose logger writes into a temporary folder.
class Version : public testing::Test {
 protected:
  void SetUp() override {
    logId_ = NewLogger();
    LogSetFileName(logId_, dir_ + "/log.txt");
    // The logger id has to exist before the device is built with it. The last argument, 3, is the
    // number the expected log lines carry as "[3]".
    device_ = std::make_unique<TFakeDevice>(ZT_CDC, true, logId_, 3);
    reader_ = std::make_unique<TZT_ReportDevice>(device_.get());
  }
  // The reader works through a raw pointer to the device, so it has to go first.
  void TearDown() override {
    reader_.reset();
    device_.reset();
    LogSetFileName(logId_, "");
  }
  // Returns everything logged since the test began, not just the lines of the last call. A match
  // can therefore come from an earlier step, and a check that something was not logged only works
  // before the first step that logs it.
  std::string LogText() const {
    LogFlush();  // what the loggers were handed is written
    std::ifstream f(dir_ + "/log.txt");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool Logged(const std::string& part) const { return LogText().find(part) != std::string::npos; }

  // Puts the report code 0x7001 in front as two bytes, high byte first.
  static std::string VersionReport(const std::string& text) { return std::string("\x70\x01", 2) + text; }

  // Has to stay above dir_, whose initializer calls tmp_.Dir(); members are initialized in the
  // order of declaration.
  test::TTempDir tmp_;
  std::string dir_ = tmp_.Dir();
  int32_t logId_ = -1;
  std::unique_ptr<TFakeDevice> device_;
  std::unique_ptr<TZT_ReportDevice> reader_;
};

// The feature word is the model's bits combined with one bit per option letter before "CF ": U is
// 0x0002, S is 0x0004 and F is 0x4000. QMR with "USF" gives 0x2001 + 0x4006 = 0x6007. The unknown
// model XYZ starts from 0x8000 and reaches 0xC006, and the call still returns true.
TEST_F(Version, ColdfireVersionTexts) {
  struct Case {
    const char* text;
    bool result;
    uint16_t feature;
    int32_t firmware;
    const char* date;
    const char* fpga;
    int32_t serial;
  };
  const Case cases[] = {
      {"xx VERSION QMB: 45 USF CF 221214 / 221214.01 / 1234ABCD / x", true, 0x4007, 45, "221214", "221214.01",
       0x1234ABCD},
      {"xx VERSION QMR: 45 USF CF 221214 / 221214.01 / 1234ABCD / x", true, 0x6007, 45, "221214", "221214.01",
       0x1234ABCD},
      {"xx VERSION XYZ: 45 USF CF 221214 / 221214.01 / 1234ABCD / x", true, 0xC006, 45, "221214", "221214.01",
       0x1234ABCD},
      // firmware 39: no serial number
      {"  VERSION QMB: 39 CF 200101 / 200101.01 / 1234ABCD / x", true, 0x0001, 39, "200101", "200101.01", -1},
      // no "/": no FPGA version, no serial number
      {"  VERSION HMV: 50 CF 210101 rest", true, 0x0002, 50, "210101", "", -1},
      // the first field from the third on that reads as hex
      {"  VERSION RawQMB: 41 CF 210101 / 1.0 / zz / 00ABCDEF\r\n", true, 0x0001, 41, "210101", "1.0", 0x00ABCDEF},
      {"  VERSION QM60: 60 S CF 230101 / 230101.02 / 1 / 2", true, 0x000C, 60, "230101", "230101.02", 1},
      // without "CF ": no option letters, the date after the first two characters
      {"  VERSION QMB: 42 SUF 230101 x", true, 0x0001, 42, "", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh reader for each case, so an expected -1 or empty field can't be hidden by a value
    // from the case before. The device is shared and its word is overwritten each time.
    TZT_ReportDevice rd(device_.get());
    EXPECT_EQ(rd.ExtractFirmware(VersionReport(c.text)), c.result);
    EXPECT_EQ(rd.HardFeature, c.feature);
    EXPECT_EQ(device_->HardFeature, c.feature);
    EXPECT_EQ(rd.FirmwareVersion, c.firmware);
    EXPECT_EQ(rd.Date, c.date);
    EXPECT_EQ(rd.FPGAVersion, c.fpga);
    EXPECT_EQ(rd.SerialNumber, c.serial);
  }
  EXPECT_TRUE(Logged("TZT_ReportDevice[3].ExtractFirmware SerialNumber: 1234ABCD"));
  EXPECT_TRUE(Logged("TZT_ReportDevice[3].ExtractFirmware Version: 45 Date: 221214"));
}

TEST_F(Version, UnreadableColdfireTexts) {
  // Both start with plausible values, so the checks can tell a field that was reset from one that
  // was left alone.
  device_->HardFeature = 0x0001;
  reader_->FirmwareVersion = 45;
  EXPECT_FALSE(reader_->ExtractFirmware(VersionReport("garbage without colon")));
  EXPECT_EQ(reader_->HardFeature, 0x8000);
  EXPECT_EQ(device_->HardFeature, 0x0001);  // the device keeps its word
  EXPECT_EQ(reader_->FirmwareVersion, -1);
  EXPECT_EQ(reader_->VersionString, "garbage without colon");
  EXPECT_TRUE(Logged(".ExtractFirmware: unknown version string=garbage without colon"));

  // no firmware digits: the number keeps its value, the rest still runs
  reader_->FirmwareVersion = 17;
  EXPECT_FALSE(reader_->ExtractFirmware(VersionReport("  VERSION QMB: x U CF 221214 / 221214.01")));
  EXPECT_EQ(reader_->FirmwareVersion, 17);
  EXPECT_EQ(reader_->HardFeature, 0x0003);
  EXPECT_EQ(reader_->FPGAVersion, "221214.01");

  // another report code, or a text too short to hold one
  reader_->FirmwareVersion = 5;
  // These texts are turned down before any field is reset: the 5 survives, whereas the unknown
  // text above set the firmware number to -1.
  EXPECT_FALSE(reader_->ExtractFirmware(std::string("\x70\x02 VERSION QMB: 45", 18)));
  EXPECT_FALSE(reader_->ExtractFirmware("\x70"));
  EXPECT_FALSE(reader_->ExtractFirmware(""));
  EXPECT_EQ(reader_->FirmwareVersion, 5);
  // "VERSION" at the very end
  EXPECT_FALSE(reader_->ExtractFirmware(VersionReport("x: VERSION")));
}

TEST_F(Version, UserNumber) {
  uint8_t user = 0;
  EXPECT_TRUE(reader_->ExtractUserID(VersionReport("VERSION QMB: 45 User3 x"), user));
  EXPECT_EQ(user, 3);
  EXPECT_TRUE(Logged("TZT_ReportDevice[3].ExtractUserID: 3"));
  // The 9 shows that a failed call leaves the output argument untouched.
  user = 9;
  EXPECT_FALSE(reader_->ExtractUserID(VersionReport("VERSION QMB: 45 User x"), user));
  EXPECT_FALSE(reader_->ExtractUserID(VersionReport("VERSION QMB: 45 User"), user));
  EXPECT_EQ(user, 9);
  EXPECT_TRUE(Logged("ExtractUserID failed"));
  // "User3" alone is not enough; the text must contain "VERSION" as well.
  EXPECT_FALSE(reader_->ExtractUserID(VersionReport("QMB: 45 User3"), user));
}

TEST_F(Version, TextVersionLine) {
  reader_->SerialNumber = 7;
  // Here the code is four characters of text, not two bytes.
  EXPECT_TRUE(reader_->ExtractFirmwareVersionDateTextReport("7001VERSION QMB: 45 CF 221214 x"));
  EXPECT_EQ(reader_->FirmwareVersion, 45);
  EXPECT_EQ(reader_->Date, "221214");
  EXPECT_EQ(reader_->HardFeature, 0x0001);
  EXPECT_EQ(reader_->SerialNumber, 7);  // not read, not reset
  EXPECT_TRUE(Logged(".ExtractFirmwareVersionDateTextReport Version: 45 Date: 221214 HardFeature=0001"));
  // The line has the full "7001VERSION" prefix, so it is parsed and the old results give way to
  // 0x8000 and -1.
  EXPECT_FALSE(reader_->ExtractFirmwareVersionDateTextReport("7001VERSIONabc"));
  EXPECT_EQ(reader_->HardFeature, 0x8000);
  EXPECT_EQ(reader_->FirmwareVersion, -1);
  EXPECT_FALSE(reader_->ExtractFirmwareVersionDateTextReport("7001VERSIO"));
  EXPECT_FALSE(reader_->ExtractFirmwareVersionDateTextReport("7015; 3"));
}

TEST_F(Version, EspVersionText) {
  // The second field holds both the hex serial number and the user number. The address is hex with
  // its lowest part last: 0A 01 A8 C0 read backwards is C0 A8 01 0A, which is 192.168.1.10.
  EXPECT_TRUE(reader_->ESPExtractFirmware(
      VersionReport("QMB2 / 1A2B3C4D 2 / FW: EB-1.05 221214 / HW: 221214.03 / IP: 0A01A8C0\r\n")));
  EXPECT_EQ(reader_->HardFeature, 0x0001);
  EXPECT_EQ(device_->HardFeature, 0x0001);
  EXPECT_EQ(reader_->DeviceId, "QMB2");
  EXPECT_EQ(reader_->SerialNumber, 0x1A2B3C4D);
  EXPECT_EQ(reader_->UserID, 2);
  EXPECT_EQ(reader_->FWVersionString, "FW: EB-1.05 221214");
  EXPECT_EQ(reader_->FWLetter, "B");
  EXPECT_EQ(reader_->EspMajor, 1);
  EXPECT_EQ(reader_->EspMinor, 5);
  EXPECT_EQ(reader_->FWMajorMinor, "1.05");
  EXPECT_EQ(reader_->Date, "221214");
  EXPECT_EQ(reader_->FPGAVersion, "221214.03");
  EXPECT_EQ(reader_->IP, "192.168.1.10");
  EXPECT_EQ(reader_->FirmwareVersion, -1);
  // The search compares bytes, so this source must keep the encoding in which the parser writes
  // the "ä".
  EXPECT_TRUE(Logged(".ESPExtractFirmware Gerät-Kennung=QMB2"));
  EXPECT_TRUE(Logged(".ESPExtractFirmware SerialNumber=1A2B3C4D"));
  EXPECT_TRUE(Logged(".ESPExtractFirmware: IP=192.168.1.10"));
}

TEST_F(Version, EspVersionTextWithBadOrMissingFields) {
  // four fields: no address
  EXPECT_TRUE(reader_->ESPExtractFirmware(VersionReport("QMB2 / 1A2B3C4D 2 / FW: EB-1.05 221214 / HW: 1")));
  EXPECT_EQ(reader_->IP, "");
  // Must come before the next call, whose "invalid IP=" line would match too.
  EXPECT_FALSE(Logged("IP="));

  // Each field is judged on its own: a bad one gets its fallback and a log line, and the fields
  // after it are still read.
  EXPECT_FALSE(reader_->ESPExtractFirmware(VersionReport("QMB9 / zz 300 / FX: 1.2 / H: 1 / IP: zz")));
  EXPECT_EQ(reader_->HardFeature, 0x8000);
  EXPECT_EQ(reader_->SerialNumber, -1);
  EXPECT_EQ(reader_->UserID, 255);
  EXPECT_EQ(reader_->EspMajor, -1);
  EXPECT_EQ(reader_->FPGAVersion, "");
  EXPECT_EQ(reader_->IP, "");
  for (const char* line : {".ESPExtractFirmware invalid SerialNumber=zz", ".ESPExtractFirmware invalid UserID=300",
                           ".ESPExtractFirmware invalid FW=FX: 1.2", ".ESPExtractFirmware invalid HW=H: 1",
                           ".ESPExtractFirmware invalid IP=IP: zz"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }

  // a firmware field without a minor number
  EXPECT_FALSE(reader_->ESPExtractFirmware(VersionReport("QMB2 / 1 1 / FW: EB-7.x 221214")));
  EXPECT_EQ(reader_->EspMajor, 7);
  EXPECT_EQ(reader_->EspMinor, -1);
  EXPECT_TRUE(Logged(".ESPExtractFirmware: invalid minor="));

  EXPECT_FALSE(reader_->ESPExtractFirmware(VersionReport(" \r\n")));
  EXPECT_TRUE(Logged(".ESPExtractFirmware: empty VersionString"));
  // The earlier "QMB2" must not survive a text that holds only white space.
  EXPECT_EQ(reader_->DeviceId, "");
  EXPECT_FALSE(reader_->ESPExtractFirmware("\x70"));
  EXPECT_FALSE(reader_->ESPExtractFirmware(VersionReport("QMB2 / 1 1 / FW: E")));  // cut short
}

// Texts built from the pieces the parsers look for, in random order and
// lengths: no crash, no read past the end.
TEST_F(Version, RandomTextsNeverBreakTheParsers) {
  // The fixed seed and the plain use of % repeat the same texts on every platform, so a failing
  // round can be reproduced.
  std::mt19937 rng(4711);
  const char* pieces[] = {"VERSION", " ", ": ", "User", "CF ", "/", " / ", "FW: E", "HW: ", "IP: ", "QMB:", "QMB2",
                          "45", ".", "1A2B", "\r\n", "x", "\xFF", "U", "S", "F", "-", "7001"};
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // Even rounds use 0 to 5 pieces, odd ones 0 to 39, so texts that end in the middle of a field
    // come up often.
    const int n = int(rng() % (i % 2 == 0 ? 6 : 40));
    for (int k = 0; k < n; ++k) {
      if (rng() % 5 == 0) {
        // About one piece in five is a random byte, which may be zero or above 0x7F.
        text += char(rng());
      } else {
        text += pieces[rng() % std::size(pieces)];
      }
    }
    TZT_ReportDevice rd(device_.get());
    uint8_t user = 0;
    rd.ExtractUserID(text, user);
    rd.ExtractFirmware(VersionReport(text));
    rd.ExtractFirmware(text);
    rd.ExtractFirmwareVersionDateTextReport("7001VERSION" + text);
    rd.ESPExtractFirmware(VersionReport(text));
    // The results are arbitrary, but a date is cut out of the text and can't be longer than it.
    EXPECT_LE(rd.Date.size(), text.size());
  }
}

// Tokens include the colon and are case-sensitive. HMV-only means that 0x0002 stands without a
// model bit: 0x0003 contains it but also has 0x0001, so it does not count.
TEST(FeatureWord, ModelTokensAndHMVonly) {
  EXPECT_EQ(ModelTokenFeature("QMB:"), 0x0001);
  EXPECT_EQ(ModelTokenFeature("RawQMB:"), 0x0001);
  EXPECT_EQ(ModelTokenFeature("QMR:"), 0x2001);
  EXPECT_EQ(ModelTokenFeature("QM60:"), 0x0008);
  EXPECT_EQ(ModelTokenFeature("HMV:"), 0x0002);
  EXPECT_EQ(ModelTokenFeature("qmb:"), 0x8000);
  EXPECT_TRUE(IsHMVonlyFeature(0x0002));
  EXPECT_FALSE(IsHMVonlyFeature(0x0003));
  EXPECT_FALSE(IsHMVonlyFeature(0x8000));
}

}  // namespace
}  // namespace qmx
