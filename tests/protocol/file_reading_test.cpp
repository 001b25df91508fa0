/*
 * Puts prepared bytes or text lines into a fake device and checks what successive GetReport calls
 * return, what stays buffered and which device time results. Each test opens a reader on its
 * device first. TCP records, archive records, binary recordings and text recordings have their own
 * framing and are tested in turn. Results depend on the order of the calls, because the reader
 * keeps its routine, device time and command turn between requests.
 */
#include "protocol/file_reading.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "base/circular_buffer.h"
#include "base/utils.h"
#include "protocol/fake_device.h"
#include "protocol/report_device.h"

namespace qmx {
namespace {

// The length is decimal text between the bytes 0x01 and 0x02: "7001;x" has 6 characters and
// becomes a record of 9 bytes.
std::string TcpRecord(const std::string& line) { return fmt::format("\x01{}\x02{}", line.size(), line); }

class Reading : public ::testing::Test {
 protected:
  void Open(TFakeDevice& d) {
    InstallReportFramingRoutines();
    rd = std::make_unique<TZT_ReportDevice>(&d);
  }
  ZT_Result Get(std::string& report) { return rd->GetReport(report); }
  std::string Get() {
    std::string report;
    // On failure the report holds the error text, so it is printed with the failed check.
    EXPECT_EQ(rd->GetReport(report), ZT_No_Err) << report;
    return report;
  }
  // The reader must go before its device.
  void TearDown() override { rd.reset(); }
  std::unique_ptr<TZT_ReportDevice> rd;
};

class TcpReading : public Reading {
 protected:
  void SetUp() override { Open(dev); }
  // A member of the derived class is destroyed before rd in the base class, so without the reset
  // in TearDown the reader would outlive its device.
  TFakeDevice dev{ZT_TCP_Device};
};

TEST_F(TcpReading, RecordFedInSmallChunks) {
  const std::string line = "7016; 300000";
  const std::string stream = TcpRecord(line) + TcpRecord("7001;x");
  // The record has 1 + 2 + 1 + 12 = 16 bytes. The loop feeds 15 of them one at a time, and the
  // feed after it brings the last byte together with the whole second record.
  for (size_t i = 0; i < TcpRecord(line).size() - 1; ++i) {
    dev.Feed(stream.substr(i, 1));
    EXPECT_EQ(Get(), "") << i;
    EXPECT_EQ(dev.GetBufferAmount(), i + 1) << "nothing taken before the record is whole";
  }
  dev.Feed(stream.substr(TcpRecord(line).size() - 1));
  EXPECT_EQ(Get(), line);
  EXPECT_EQ(Get(), "7001;x");
  // 300000 units of 100 ms are 30,000,000 ms; the 7001 line read afterwards leaves the time alone.
  EXPECT_EQ(rd->FDeviceMs, 30'000'000);  // the received time stamp is the device time
  EXPECT_EQ(dev.GetBufferAmount(), 0u);
}

// A received stream carries its device time in its time-stamp lines, as a
// counter's own stream does; measurement lines move it on by their gate.
TEST_F(TcpReading, TimeStampLinesGiveTheDeviceTime) {
  struct Step {
    const char* line;
    int64_t deviceMs;
  } steps[] = {
      {"0600; 1.0", -1},         // no time stamp yet: unknown
      {"7001; version", -1},
      {"7015;12", 12'000},       // seconds, as the simulator writes them
      {"0600; 1.0", 12'000},     // the first measurement at the stamp
      {"0600; 1.0", 12'100},     // 100 ms gate
      {"0600; 1.0", 12'200},
      {"7016; 123", 12'300},     // 100 ms units
      {"0600; 1.0", 12'300},
      {"8600; 1.0", 12'400},     // the overflow bit leaves the gate
      {"7015; 13", 13'000},
      {"7000;", 13'000},
      {"7015; x", 13'000},       // no number: left alone
      {"70", 13'000},
      {"0300; 1.0", 13'000},
      {"0300; 1.0", 13'010},     // 10 ms gate
  };
  // One reader takes all rows, so each expected time builds on the rows before it. After a stamp
  // the first measurement keeps the stamp's time, and the next one adds its gate: 12,000, then
  // 12,100.
  for (const Step& s : steps) {
    dev.Feed(TcpRecord(s.line));
    EXPECT_EQ(Get(), s.line);
    EXPECT_EQ(rd->FDeviceMs, s.deviceMs) << s.line;
  }
}

TEST_F(TcpReading, RecordsOfManySizes) {
  std::string stream;
  std::vector<std::string> lines;
  // The sizes cover an empty record, lengths of one to five digits, both sides of 255 and the
  // largest length accepted, 65536. The fill letter differs for each size, so mixed-up records
  // would show.
  for (size_t n : {0u, 1u, 5u, 254u, 255u, 256u, 600u, 65536u}) {
    lines.push_back(std::string(n, 'a' + char(n % 26)));
    stream += TcpRecord(lines.back());
  }
  dev.Feed(stream);
  for (const auto& l : lines) EXPECT_EQ(Get(), l);
  EXPECT_EQ(dev.GetBufferAmount(), 0u);
}

TEST_F(TcpReading, FormatErrorsAndResync) {
  struct Case {
    const char* what;
    std::string bad;
    std::string text;
  };
  // Each message quotes the first eight buffered bytes, even where they reach into the good
  // record. That record must still be delivered by the next request, so quoting bytes must not use
  // them up.
  const Case cases[] = {
      {"stray byte", "x", "GetReport: Format error, no TCP string: x\x01" "4\x02good"},
      {"length not a number", "\x01" "1a\x02zz", "GetReport: Format error, no TCP string: \x01" "1a\x02zz\x01" "4"},
      {"no length end", "\x01" "1234567", "GetReport: Format error, no TCP string: \x01" "1234567"},
      {"record above 64 KiB", "\x01" "65537\x02", "GetReport: Format error, no TCP string: \x01" "65537\x02\x01"},
      {"empty length", "\x01\x02", "GetReport: Format error, no TCP string: \x01\x02\x01" "4\x02goo"},
  };
  for (const auto& c : cases) {
    // Gives each case a new reader on the same device, whose buffer the previous case left empty.
    SetUp();
    dev.Feed(c.bad + TcpRecord("good"));
    std::string report;
    EXPECT_EQ(Get(report), ZT_Err_BadFormat) << c.what;
    EXPECT_EQ(report, c.text) << c.what;
    // The flag stays set from the format error until a good record has been read.
    EXPECT_TRUE(rd->MissingBF) << c.what;
    EXPECT_EQ(Get(), "good") << c.what;
    EXPECT_FALSE(rd->MissingBF) << c.what;
    EXPECT_EQ(dev.GetBufferAmount(), 0u) << c.what;
  }
}

TEST_F(TcpReading, PendingDeviceErrorAndCommandTurn) {
  dev.SetError(ZT_Err_ServerDown, "server down");
  std::string report;
  // The error is handed out once: the next request already succeeds.
  EXPECT_EQ(Get(report), ZT_Err_ServerDown);
  EXPECT_EQ(report, "server down");
  // With a command queued, one report is delivered and the following request goes to the command.
  // It returns an empty report without an error, and record "b" waits in the buffer.
  rd->CmdListAppend("\x01");
  dev.Feed(TcpRecord("a") + TcpRecord("b"));
  EXPECT_EQ(Get(), "a");
  EXPECT_FALSE(rd->ReadyForReport);
  EXPECT_EQ(Get(), "");  // the command's turn
  EXPECT_EQ(Get(), "b");
}

class ArchiveReading : public Reading {
 protected:
  void SetUp() override { Open(dev); }
  TFakeDevice dev{ZT_TCP_Archive};
};

TEST_F(ArchiveReading, IncompleteRecordWaits) {
  dev.Feed(FakeBytes({0x05, 0x70, 0x16, 0x00, 0x00}));  // one of five bytes missing
  // The old text must be cleared, or a caller would take it for a new report.
  std::string report = "x";
  EXPECT_EQ(Get(report), ZT_No_Err);
  EXPECT_EQ(report, "");
  EXPECT_EQ(dev.GetBufferAmount(), 5u);
  // The first byte completes the waiting record; the second is the length 0 of a record without
  // content.
  dev.Feed(FakeBytes({0x05, 0x00}));
  EXPECT_EQ(Get(), FakeBytes({0x70, 0x16, 0x00, 0x00, 0x05}));
  EXPECT_EQ(Get(), "");  // an empty record
  EXPECT_EQ(dev.GetBufferAmount(), 0u);
  // 255 is the largest length one byte can hold; read as a signed number it would be negative.
  std::string big(255, 'z');
  dev.Feed(std::string(1, char(255)) + big);
  EXPECT_EQ(Get(), big);
}

// A recording replayed from memory: ResetDevice starts it over.
class TRecordingDevice : public TFakeDevice {
 public:
  TRecordingDevice(TZT_DeviceType type, std::string content) : TFakeDevice(type), content_(std::move(content)) {
    Feed(content_);
  }
  void ResetDevice() override {
    // Counted so that a test can tell whether finding the frame type needed a rewind.
    ++Resets;
    ReceiveBuffer->Clear();
    ReceiveBuffer->TakeBufferCleared();
    Feed(content_);
  }
  int Resets = 0;

 private:
  std::string content_;
};

TEST_F(Reading, BinaryRecordingOfUsbFrames) {
  TRecordingDevice dev(ZT_BinFile, EncodeReportFrame(FakeBytes({0x70, 0x16, 0, 0, 1, 0x2C})) +
                                       EncodeReportFrame(FakeBytes({0x12, 0x34})));
  Open(dev);
  EXPECT_EQ(Get(), FakeBytes({0x70, 0x16, 0, 0, 1, 0x2C}));
  EXPECT_EQ(rd->ReportRoutine(), TZT_ReportRoutine::USB);
  EXPECT_EQ(Get(), FakeBytes({0x12, 0x34}));
  EXPECT_EQ(dev.Resets, 0);
  // The device is local to the test and gone before TearDown runs, so the reader has to be dropped
  // here.
  rd.reset();
}

TEST_F(Reading, BinaryRecordingOfSerialFrames) {
  std::string content;
  // Cutting the first byte removes the escape count, which serial frames lack. The last value
  // numbers the frames, so one lost while the type is being found would show.
  for (int i = 0; i < 20; ++i) content += EncodeReportFrame(FakeBytes({0x70, 0x16, 0, 0, 1, i})).substr(1);
  TRecordingDevice dev(ZT_BinFile, content);
  Open(dev);
  EXPECT_EQ(Get(), FakeBytes({0x70, 0x16, 0, 0, 1, 0}));
  EXPECT_EQ(rd->ReportRoutine(), TZT_ReportRoutine::Serial);
  EXPECT_EQ(dev.Resets, 1);
  EXPECT_EQ(Get(), FakeBytes({0x70, 0x16, 0, 0, 1, 1}));  // from the start, nothing lost
  rd.reset();
}

TEST_F(Reading, BinaryRecordingUndecidedWhileTooShort) {
  TRecordingDevice dev(ZT_BinFile, FakeBytes({0x00}));
  Open(dev);
  // One byte does not settle the frame type: the request returns nothing, without an error, and
  // the routine stays FileBin.
  EXPECT_EQ(Get(), "");
  EXPECT_EQ(rd->ReportRoutine(), TZT_ReportRoutine::FileBin);
  rd.reset();
}

// A text recording: DeviceRead gives one line per call.
class TTextDevice : public TFakeDevice {
 public:
  TTextDevice() : TFakeDevice(ZT_TxtFile) {}
  std::string DeviceRead(uint32_t) override {
    if (Lines.empty()) {
      // An error set earlier is kept; end of file is reported when nothing else is pending.
      if (ErrorCode == ZT_No_Err) SetError(ZT_Err_EndOfFile, "end of file");
      return {};
    }
    std::string l = Lines.front();
    Lines.pop_front();
    return l;
  }
  std::deque<std::string> Lines;
};

TEST_F(Reading, TextRecording) {
  TTextDevice dev;
  dev.Lines = {"7001VERSION QMB: 45 CF 221214 x", "7016; 300000"};
  Open(dev);
  rd->CmdListAppend("\x23");
  EXPECT_EQ(Get(), "7001VERSION QMB: 45 CF 221214 x");
  EXPECT_EQ(dev.FirmwareVersion, 45);
  EXPECT_EQ(Get(), "7016; 300000");
  // The 7016 line would set the device time on a TCP stream, but in a text recording it stays
  // unknown.
  EXPECT_EQ(rd->FDeviceMs, -1);
  EXPECT_EQ(rd->CmdListCount(), 1u);  // no command turn for text recordings
  std::string report;
  EXPECT_EQ(Get(report), ZT_Err_EndOfFile);
  EXPECT_EQ(report, "end of file");
  rd.reset();
}

}  // namespace
}  // namespace qmx
