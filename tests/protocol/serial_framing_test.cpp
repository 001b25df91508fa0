/*
 * Plays the counter's side of the serial handshake against the report reader, using a fake port
 * and a hand-driven clock. Bytes are fed to the port, GetReport consumes them and writes its
 * answer within the same call, and the test then compares report and answer. A good frame is
 * answered with its own end character and a bad one with that character less one. A waiting
 * command takes the place of the acknowledgement: its bytes go out one per echo, and the end
 * character that was held back follows the last echo.
 */
#include "protocol/serial_framing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "base/hirestime.h"
#include "base/logger.h"
#include "base/utils.h"
#include "protocol/fake_device.h"
#include "protocol/file_reading.h"
#include "protocol/report_device.h"
#include "temp_dir.h"

namespace qmx {
namespace {

// A serial frame is the USB frame without its escape count.
std::string SerialFrame(const std::string& report) { return EncodeReportFrame(report).substr(1); }

const std::string kTimeStamp = FakeBytes({0x70, 0x16, 0x00, 0x00, 0x01, 0x2C});
// The length byte 08 counts six data bytes, the check sum and the end character. Length, data and
// check sum add up to a multiple of 256: 08+70+16+00+00+01+2C+45 = $100.
const std::string kTimeStampFrame = FakeBytes({0x08, 0x70, 0x16, 0x00, 0x00, 0x01, 0x2C, 0x45, 0xBF});

// The fake device is the port: fed bytes are what the counter sends, Writes
// what this side answers.
class SerialReader : public ::testing::Test {
 protected:
  // The tick source is global and the lambda captures this fixture, so the destructor has to take
  // it out again before the fixture is gone.
  SerialReader() : dev(ZT_Serial) {
    InstallReportFramingRoutines();
    SetTickSource([this] { return now; });
  }
  ~SerialReader() override { SetTickSource({}); }
  // Several tests call this again in mid-test for a reader in its start state. The port is not
  // replaced, so unread bytes, recorded writes and settings in dev carry over.
  void SetUp() override { rd = std::make_unique<TZT_ReportDevice>(&dev); }

  ZT_Result Get(std::string& report) { return rd->GetReport(report); }
  // An empty string means that the call succeeded without a complete report; errors fail the test
  // here, so tests that expect one use the other overload.
  std::string Get() {
    std::string report;
    EXPECT_EQ(rd->GetReport(report), ZT_No_Err) << report;
    return report;
  }
  // Joins and forgets the writes since the last call. An expected empty string therefore means no
  // answer since then, and how the bytes were split over writes does not matter.
  std::string Written() {
    std::string s;
    for (const auto& w : dev.Writes) s += w;
    dev.Writes.clear();
    return s;
  }

  // Moves only when a test adds to it, so timeouts do not depend on the speed of the machine.
  TTicks now = 1000;
  TFakeDevice dev;
  // Holds a pointer to dev and is declared after it, so the reader is destroyed first.
  std::unique_ptr<TZT_ReportDevice> rd;
};

TEST_F(SerialReader, StartState) {
  // Both start values lie outside $BC..$BF, so no end character from the line can match them by
  // chance.
  EXPECT_EQ(rd->LastEOL, 0xFF);
  EXPECT_EQ(rd->LastAckn, 0xFE);
  EXPECT_EQ(rd->CommandRoutine(), TZT_CommandRoutine::Serial);
}

TEST_F(SerialReader, HandShakeTable) {
  struct Step {
    std::string in;       // bytes from the counter
    std::string report;   // expected report
    std::string written;  // expected answer on the line
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // The check sum is one too high: the sum is $101 instead of $100.
  const std::string badSum = FakeBytes({0x08, 0x70, 0x16, 0x00, 0x00, 0x01, 0x2C, 0x46, 0xBF});
  // The reader remembers its last end character and answer. A repeated $BF gets that same answer
  // again, $BF after a good frame and $BE after a rejected one, and brings no second report. A
  // lone $BD after a $BF frame does not match and is rejected with $BD - 1 = $BC.
  const Case cases[] = {
      {"good frame", {{kTimeStampFrame, kTimeStamp, "\xBF"}}},
      {"bad check sum rejected, repeat accepted",
       {{badSum, "", "\xBE"}, {kTimeStampFrame, kTimeStamp, "\xBF"}}},
      {"lost acknowledgement: end character repeated", {{kTimeStampFrame, kTimeStamp, "\xBF"}, {"\xBF", "", "\xBF"}}},
      {"other end character alone is rejected", {{kTimeStampFrame, kTimeStamp, "\xBF"}, {"\xBD", "", "\xBC"}}},
      {"repeat after a rejection repeats the rejection", {{badSum, "", "\xBE"}, {"\xBF", "", "\xBE"}}},
      {"BD frame acknowledged with BD",
       {{FakeBytes({0x08, 0x70, 0x16, 0x00, 0x00, 0x01, 0x2C, 0x45, 0xBD}), kTimeStamp, "\xBD"}}},
      {"escaped bytes", {{SerialFrame(FakeBytes({0x7F, 0xBE, 0xBC, 0xBF})), FakeBytes({0x7F, 0xBE, 0xBC, 0xBF}), "\xBF"}}},
      {"frame split in two writes", {{kTimeStampFrame.substr(0, 4), "", ""}, {kTimeStampFrame.substr(4), kTimeStamp, "\xBF"}}},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh reader, because the remembered end character and answer of the case
    // before would change the outcome.
    SetUp();
    dev.Writes.clear();
    for (const auto& s : c.steps) {
      dev.Feed(s.in);
      // The report has to be fetched before the answer is compared, since GetReport is what writes
      // it.
      EXPECT_EQ(Get(), s.report) << c.what;
      EXPECT_EQ(Written(), s.written) << c.what;
    }
  }
}

TEST_F(SerialReader, RandomFramesRoundTrip) {
  // A fixed seed gives the same reports in each run, so the index printed on failure can be
  // reproduced.
  std::mt19937 rng(7);
  const uint8_t special[] = {0xBC, 0xBD, 0xBE, 0xBF};
  std::vector<std::string> sent, got;
  for (int i = 0; i < 200; ++i) {
    std::string r;
    const size_t n = 2 + rng() % 200;
    // About half of the bytes come from $BC..$BF, which have to be escaped, so pieces often end
    // between an escape and its second byte.
    for (size_t k = 0; k < n; ++k) r.push_back(char(rng() % 2 ? special[rng() % 4] : uint8_t(rng())));
    // Reports starting with $70 or $79 can be version or calibration answers, which the reader
    // acts on.
    if (uint8_t(r[0]) == 0x70 || uint8_t(r[0]) == 0x79) r[0] = 0x10;
    sent.push_back(r);
    const std::string frame = SerialFrame(r);
    // the counter sends the frame in pieces and waits for the acknowledgement
    size_t pos = 0;
    while (pos < frame.size()) {
      const size_t chunk = 1 + rng() % 30;
      dev.Feed(std::string_view(frame).substr(pos, chunk));
      pos += chunk;
      std::string report;
      ASSERT_EQ(Get(report), ZT_No_Err);
      if (!report.empty()) got.push_back(report);
    }
    // Covers the writes of all pieces of the frame, so an answer given too early would show up as
    // an extra byte.
    ASSERT_EQ(Written(), "\xBF") << i;
  }
  EXPECT_EQ(got, sent);
}

TEST_F(SerialReader, BadFrameErrorFields) {
  dev.Feed(FakeBytes({0x08, 0x70, 0x16, 0x00, 0x00, 0x01, 0x2C, 0x46, 0xBF}));
  EXPECT_EQ(Get(), "");
  // The rejection and the received end character are both kept, which lets a repeated $BF be
  // answered with $BE again. The cleared count and sum let the next frame start from nothing.
  EXPECT_EQ(rd->LastAckn, 0xBE);
  EXPECT_EQ(rd->LastEOL, 0xBF);
  EXPECT_EQ(rd->ByteCount, 0);
  EXPECT_EQ(rd->SerialCheckSum, 0);
}

TEST_F(SerialReader, TooLongFrameIsRejected) {
  std::string frame(1, char(0x08));
  // One byte more than the 260 that FrameBuffer may hold. The reader still has to find the end
  // character, reject once and accept the next good frame.
  frame += std::string(261, char(0x11));
  frame += char(0xBF);
  dev.Feed(frame);
  EXPECT_EQ(Get(), "");
  EXPECT_EQ(Written(), "\xBE");
  EXPECT_LE(rd->FrameBuffer.size(), 260u);
  dev.Feed(kTimeStampFrame);
  EXPECT_EQ(Get(), kTimeStamp);
}

TEST_F(SerialReader, IllegalBEIsReported) {
  dev.Feed(FakeBytes({0x08, 0x70, 0xBE}));
  std::string report;
  // A data byte $BE has to arrive escaped as $BC $C2, so a bare one inside a frame is an error.
  // The report string then carries the message instead of data.
  EXPECT_EQ(Get(report), ZT_Err_BadFormat);
  EXPECT_EQ(report, "SerialGetReport: received illegal $BE");
}

TEST_F(SerialReader, CommandInsteadOfAcknowledgement) {
  std::string cmd = FakeBytes({0x23});
  ASSERT_EQ(rd->SendCommand(cmd), ZT_No_Err);
  // Sending only stores the command. The serial line has to wait for a frame, whose
  // acknowledgement the first command byte replaces.
  EXPECT_TRUE(dev.Writes.empty());
  dev.Feed(kTimeStampFrame);
  EXPECT_EQ(Get(), kTimeStamp);
  EXPECT_EQ(Written(), "\x23");
  // Stays false until the last echo has come; the $BF written then is the late acknowledgement and
  // lets the counter go on.
  EXPECT_FALSE(rd->ReadyForReport);
  EXPECT_EQ(Get(), "");  // no echo yet
  EXPECT_EQ(Written(), "");
  dev.Feed("\xBF\x23");  // the counter repeats its end character, then echoes
  EXPECT_EQ(Get(), "");
  EXPECT_EQ(Written(), "\xBF");
  EXPECT_TRUE(rd->ReadyForReport);
  EXPECT_FALSE(rd->TakeBufferCleared());
}

TEST_F(SerialReader, EchoTable) {
  struct Case {
    const char* what;
    std::string cmd;
    std::vector<std::pair<std::string, std::string>> echoes;  // echo bytes fed, bytes written after them
    ZT_Result result;
    bool bufferCleared;
  };
  // Each pair is one echo and the byte it triggers. A wrong echo makes the command start again
  // from its first byte. For $24 echoed as $25 that happens three times; the fourth wrong echo
  // ends the command with ZT_CmdIgnored, and $BF is still written so that reports go on.
  const Case cases[] = {
      {"two bytes", "\x85\x10", {{"\x85", "\x10"}, {"\x10", "\xBF"}}, ZT_No_Err, false},
      {"wrong echo restarts the command",
       "\x85\x10",
       {{"\x85", "\x10"}, {"\x11", "\x85"}, {"\x85", "\x10"}, {"\x10", "\xBF"}},
       ZT_No_Err,
       false},
      {"buffer-clearing command", "\xA1", {{"\xA1", "\xBF"}}, ZT_No_Err, true},
      {"echo error given up after three repeats",
       "\x24",
       {{"\x25", "\x24"}, {"\x25", "\x24"}, {"\x25", "\x24"}, {"\x25", "\xBF"}},
       ZT_CmdIgnored,
       false},
  };
  for (const auto& c : cases) {
    SetUp();
    std::string cmd = c.cmd;
    rd->SendCommand(cmd);
    dev.Feed(kTimeStampFrame);
    ASSERT_EQ(Get(), kTimeStamp) << c.what;
    ASSERT_EQ(Written(), c.cmd.substr(0, 1)) << c.what;
    // Only the result and text of the last echo are judged; the answers are compared after each
    // one.
    ZT_Result last = ZT_No_Err;
    std::string text;
    for (const auto& [echo, answer] : c.echoes) {
      dev.Feed(echo);
      last = Get(text);
      EXPECT_EQ(Written(), answer) << c.what;
    }
    EXPECT_EQ(last, c.result) << c.what;
    if (c.result != ZT_No_Err) {
      EXPECT_NE(text.find("echo error"), std::string::npos) << c.what;
    }
    EXPECT_TRUE(rd->ReadyForReport) << c.what;
    EXPECT_EQ(rd->TakeBufferCleared(), c.bufferCleared) << c.what;
    // report collection goes on
    dev.Feed(kTimeStampFrame);
    EXPECT_EQ(Get(), kTimeStamp) << c.what;
    EXPECT_EQ(Written(), "\xBF") << c.what;
  }
}

// The byte marks and echoes of a network login show its token bytes masked.
TEST_F(SerialReader, LoginTokenBytesAreMaskedInTheLog) {
  // Declared first and so destroyed last, after the stream that reads the log file inside it.
  const test::TTempDir dir;
  const int32_t log = NewLogger();
  LogSetFileName(log, dir.Path() + "serial.txt");
  const std::string token = "Tk9$ecrt";
  const std::string login = FakeBytes({0x85, 0x12}) + token;
  {
    // The port writes to this test's logger, and the scope ends both port and reader before the
    // log is read back.
    TFakeDevice port(ZT_Serial, true, log);
    TZT_ReportDevice reader(&port);
    std::string cmd = login;
    reader.SendCommand(cmd);
    port.Feed(kTimeStampFrame);
    std::string report;
    reader.GetReport(report);
    // the third byte is echoed wrongly once: the command is written again
    std::string wrong = login;
    // Index 2 is the first token byte. The wrong echo does not stop the command at once: the
    // remaining bytes still go out, and after the tenth echo it starts again. That is why the
    // echoes are one whole wrong round followed by one whole correct round.
    wrong[2] = 'X';
    const std::string echoes = wrong + login;
    for (char c : echoes) {
      port.Feed(std::string(1, c));
      reader.GetReport(report);
    }
    std::string written;
    for (const auto& w : port.Writes) written += w;
    // Two rounds of ten bytes; whatever is written after the last echo is left out of the
    // comparison.
    EXPECT_EQ(written.substr(0, 2 * login.size()), login + login) << "the line gets the real bytes";
  }
  // Has to be asked before the name is replaced in the next line, or the path to read would be
  // lost.
  const std::string name = LogGetFileName(log);
  LogSetFileName(log, "");
  LogFlush();  // what the loggers were handed is written
  std::ifstream f(name);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("{cs**}"), std::string::npos) << text;
  EXPECT_NE(text.find("[**]"), std::string::npos) << text;
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  // Looks for a hex dump of the token; the loop below looks for single bytes in the two forms that
  // carry the mask.
  EXPECT_EQ(text.find(StringToHex(token.substr(0, 4))), std::string::npos) << text;
  for (char c : token) {
    const std::string hex = StringToHex(std::string(1, c));
    EXPECT_EQ(text.find("{cs" + hex + "}"), std::string::npos) << hex;
    EXPECT_EQ(text.find("[" + hex + "]"), std::string::npos) << hex;
  }
}

TEST_F(SerialReader, CommandWaitsWhileCommandDelayRuns) {
  std::string cmd = FakeBytes({0x23});
  rd->CmdListAppend(cmd);
  // The command is already due when the frame arrives, but the running delay makes the reader send
  // the plain acknowledgement and keep the command in the list.
  dev.SetDelayNextCmdTicks(500);
  dev.Feed(kTimeStampFrame);
  EXPECT_EQ(Get(), kTimeStamp);
  EXPECT_EQ(Written(), "\xBF");
  EXPECT_EQ(rd->CmdListCount(), 1u);
  dev.SetDelayNextCmdTicks(0);
}

TEST_F(SerialReader, IdlePollDropsPartialFrame) {
  dev.Feed(kTimeStampFrame.substr(0, 5));
  EXPECT_EQ(Get(), "");
  // 900 ticks of silence are still tolerated. The next step brings the total to 1500, at which the
  // five collected bytes are dropped and $BC is written.
  now += 900;
  EXPECT_EQ(Get(), "");
  EXPECT_EQ(Written(), "");
  now += 600;  // 1.5 s without a byte
  EXPECT_EQ(Get(), "");
  EXPECT_EQ(Written(), "\xBC");
  EXPECT_EQ(rd->ByteCount, 0);
  EXPECT_EQ(Get(), "");
  EXPECT_EQ(Written(), "");  // once per silent second
  dev.Feed(kTimeStampFrame);
  EXPECT_EQ(Get(), kTimeStamp);
}

TEST_F(SerialReader, MissingEchoRepeatsThenGivesUp) {
  std::string cmd = FakeBytes({0x23});
  rd->CmdListAppend(cmd);
  dev.Feed(kTimeStampFrame);
  EXPECT_EQ(Get(), kTimeStamp);
  EXPECT_EQ(Written(), "\x23");
  std::string text;
  ZT_Result r = ZT_No_Err;
  // Each step of 1100 ticks passes the echo timeout once. The command byte is repeated three times
  // without an error; the fourth timeout gives it up and sends the acknowledgement that was held
  // back.
  for (int i = 0; i < 3; ++i) {
    now += 1100;
    r = Get(text);
    EXPECT_EQ(r, ZT_No_Err);
    EXPECT_EQ(Written(), "\x23") << i;
  }
  now += 1100;
  r = Get(text);
  EXPECT_EQ(r, ZT_CmdIgnored);
  EXPECT_EQ(Written(), "\xBF");
  EXPECT_TRUE(rd->ReadyForReport);
}

TEST_F(SerialReader, WriteFailures) {
  dev.Feed(kTimeStampFrame);
  dev.FailWrites(1, ZT_WriteError, "port gone");
  std::string report;
  // The frame itself was good, but its acknowledgement could not be written, so the call returns
  // the write error and its text instead of the report. The device's error code is cleared in
  // doing so.
  EXPECT_EQ(Get(report), ZT_WriteError);
  EXPECT_EQ(report, "port gone");
  EXPECT_EQ(dev.ErrorCode, ZT_No_Err);

  SetUp();
  dev.Feed(kTimeStampFrame);
  dev.FailWrites(1, ZT_Err_DataTransferInterrupted, "interrupted");
  EXPECT_EQ(Get(report), ZT_Err_DataTransferInterrupted);

  // a failing command byte ends the command routine with the write error
  SetUp();
  std::string cmd = FakeBytes({0x85, 0x10});
  rd->CmdListAppend(cmd);
  dev.Feed(kTimeStampFrame);
  EXPECT_EQ(Get(), kTimeStamp);
  // Set only after the first command byte has gone out, so the failure hits the second byte, which
  // the echo $85 triggers.
  dev.FailWrites(1, ZT_WriteError, "port gone");
  dev.Feed("\x85");
  EXPECT_EQ(Get(report), ZT_WriteError);
  EXPECT_EQ(report, "port gone");
}

TEST_F(SerialReader, VersionReportDeliveredEveryTime) {
  const std::string version = std::string("\x70\x01", 2) + "xx VERSION QMB: 45 CF 221214 x";
  // The text is identical both times and still has to be delivered twice, unlike in the USB
  // reader, which drops an unrequested repeat.
  for (int i = 0; i < 2; ++i) {
    dev.Feed(SerialFrame(version));
    EXPECT_EQ(Get(), version) << i;
    EXPECT_EQ(Written(), "\xBF");
  }
  EXPECT_EQ(dev.FirmwareVersion, 45);
  EXPECT_EQ(dev.SerialReportCount, 2);
}

TEST_F(SerialReader, PendingDeviceError) {
  dev.SetError(ZT_DeviceNotConnected, "closed");
  std::string report;
  // No bytes are waiting, yet the error set on the device must come out with its text.
  EXPECT_EQ(Get(report), ZT_DeviceNotConnected);
  EXPECT_EQ(report, "closed");
}

TEST_F(SerialReader, SwitchesToEsp) {
  // Set after the reader was built: the switch happens inside the next GetReport, which changes
  // both routines and returns no report.
  dev.PeerType = ZT_PeerESP;
  EXPECT_EQ(Get(), "");
  EXPECT_EQ(rd->ReportRoutine(), TZT_ReportRoutine::ESP);
  EXPECT_EQ(rd->CommandRoutine(), TZT_CommandRoutine::Base);
}

}  // namespace
}  // namespace qmx
