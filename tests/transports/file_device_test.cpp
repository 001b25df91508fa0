// Recorded files replayed through the file device and the report reader:
// USB and serial frames, text lines, empty and large files, looping, the
// pause gate and a file that shrinks while it is read.
#include "transports/file_device.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/circular_buffer.h"
#include "base/hirestime.h"
#include "base/utils.h"
#include "protocol/file_reading.h"
#include "protocol/report_device.h"
#include "temp_dir.h"

namespace qmx {
namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(char(v));
  return s;
}

// A 7016 time stamp report with a running number.
std::string Stamp(uint32_t n) {
  // Number 258 gives 70 16 00 00 01 02. As each report differs, a lost, doubled or reordered frame
  // shows up in a comparison.
  std::string s = Bytes({0x70, 0x16});
  AppendBE32(s, n);
  return s;
}

// Holds one device with its reader at a time. A test writes a recording into the temporary
// directory, opens it with Open and collects the reports with ReadAll; it may call Open again for
// a further file.
class FileDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallReportFramingRoutines(); }
  void TearDown() override {
    // The reader was built on a raw pointer to the device, so it has to go first.
    reader_.reset();
    device_.reset();
    // PauseGate installs a clock that refers to one of its local variables, so it must not stay in
    // place for the next test.
    SetTickSource({});
  }
  TZT_FileDeviceItem& Open(const std::string& path, bool loop = false, bool blocking = false) {
    reader_.reset();  // a reader goes before its device
    device_ = std::make_unique<TZT_FileDeviceItem>(-1, 0, nullptr, false, path);
    // Both modes are set before the port is opened, because looping affects the opening itself: an
    // empty file opens only when it loops.
    device_->LoopForEver = loop;
    device_->SetBlockingIO(blocking);
    std::string error;
    // EXPECT rather than ASSERT, since a fatal GoogleTest assertion needs a function that returns
    // void.
    EXPECT_TRUE(device_->OpenPort(error)) << error;
    reader_ = std::make_unique<TZT_ReportDevice>(device_.get());
    return *device_;
  }
  // Reads until the end (a result other than ZT_No_Err) or until max reports.
  std::vector<std::string> ReadAll(ZT_Result& end, std::string& endText, size_t max = SIZE_MAX) {
    std::vector<std::string> reports;
    end = ZT_No_Err;
    // Counts empty reads in a row. After 1000 of them the loop gives up with end still ZT_No_Err,
    // so a reader that stalls fails the test instead of hanging it.
    int idle = 0;
    while (reports.size() < max && idle < 1000) {
      std::string report;
      const ZT_Result r = reader_->GetReport(report);
      if (r != ZT_No_Err) {
        end = r;
        // With a result other than ZT_No_Err, the report string carries the message and not data.
        endText = report;
        break;
      }
      if (report.empty()) {
        ++idle;
        continue;
      }
      idle = 0;
      reports.push_back(report);
    }
    return reports;
  }

  test::TTempDir dir_;
  // Declared before the reader, so that destruction in reverse order also removes the reader
  // first.
  std::unique_ptr<TZT_FileDeviceItem> device_;
  std::unique_ptr<TZT_ReportDevice> reader_;
};

TEST_F(FileDeviceTest, KindByNameAndMissingFile) {
  struct Case {
    std::string name;
    TZT_DeviceType type;
  };
  // The type follows from a part of the file name, since the content is the same "x" each time;
  // names that match neither text nor raw count as binary.
  const Case cases[] = {
      {"a_ZT_ReportData.txt", ZT_TxtFile},
      {"ZT_RawData.bin", ZT_RawFile},
      {"x_ZT_ReportData.txt_ZT_RawData.bin", ZT_TxtFile},  // both: a text recording
      {"ZT_BinaryData.bin", ZT_BinFile},
      {"zt_reportdata.txt", ZT_BinFile},  // the test is case-sensitive
  };
  uint32_t last = 0;
  for (const auto& c : cases) {
    // The file must exist before the device is constructed, as the constructor throws for a
    // missing path and for a directory, both checked below.
    TZT_FileDeviceItem d(-1, 0, nullptr, false, dir_.Write(c.name, "x"));
    EXPECT_EQ(d.DeviceType, c.type) << c.name;
    EXPECT_GT(d.SerialNumberValue, last) << "each file device takes the next number";
    last = d.SerialNumberValue;
    EXPECT_EQ(d.ToString(), "ZT_File: Filename=" + dir_.Path() + c.name);
  }
  EXPECT_THROW(TZT_FileDeviceItem(-1, 0, nullptr, false, dir_.Path() + "missing.bin"), std::runtime_error);
  EXPECT_THROW(TZT_FileDeviceItem(-1, 0, nullptr, false, dir_.Path()), std::runtime_error);
}

TEST_F(FileDeviceTest, BinaryUsbAndSerialFrames) {
  std::string usb, serial;
  for (uint32_t i = 0; i < 50; ++i) {
    usb += EncodeReportFrame(Stamp(i));
    // A serial frame here is the USB frame without its first byte.
    serial += EncodeReportFrame(Stamp(i)).substr(1);
  }
  for (const auto& [name, content, routine] :
       {std::tuple{"usb_ZT_BinaryData.bin", usb, TZT_ReportRoutine::USB},
        std::tuple{"serial_ZT_BinaryData.bin", serial, TZT_ReportRoutine::Serial}}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.Write(name, content);
    Open(path);
    ZT_Result end;
    std::string endText;
    const auto reports = ReadAll(end, endText);
    // Both names mark the same binary kind, so the reader can tell the two framings apart only by
    // the bytes. The check comes after reading, when it has seen them.
    EXPECT_EQ(reader_->ReportRoutine(), routine);
    ASSERT_EQ(reports.size(), 50u) << "every frame once, from the start; end " << int(end) << " " << endText;
    for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(reports[i], Stamp(i)) << i;
    EXPECT_EQ(end, ZT_Err_EndOfFile);
    EXPECT_EQ(endText, "File " + path + " EOF reached");
    // Reaching the end closes the port and gives up the file, so the same device object cannot
    // replay it; a new one is needed.
    EXPECT_FALSE(device_->IsOpen);
    EXPECT_FALSE(device_->HasFile());
    std::string error;
    EXPECT_FALSE(device_->OpenPort(error)) << "a released file cannot be opened again";
    EXPECT_EQ(error, "File " + path + " already closed");
  }
}

TEST_F(FileDeviceTest, TextLinesEndedByCrLfAndALastLineWithout) {
  // Covers four cases: a lone LF stays inside its line, CR LF ends one, the empty line yields no
  // report in ReadAll, and the unended last line still arrives.
  const std::string path = dir_.Write("ZT_ReportData.txt", "7016; 1\r\n7016; 2\nstill 2\r\n\r\n7001VERSION QMB: 45 CF 221214 x\r\nlast");
  Open(path);
  ZT_Result end;
  std::string endText;
  const auto lines = ReadAll(end, endText);
  const std::vector<std::string> expected = {"7016; 1", "7016; 2\nstill 2", "7001VERSION QMB: 45 CF 221214 x", "last"};
  EXPECT_EQ(lines, expected);
  // Taken from the version line that went past during reading, "QMB: 45".
  EXPECT_EQ(device_->FirmwareVersion, 45);
  EXPECT_EQ(end, ZT_Err_EndOfFile);
  EXPECT_EQ(endText, "File " + path + " EOF reached");
  EXPECT_FALSE(device_->IsOpen);
}

TEST_F(FileDeviceTest, EmptyFile) {
  const std::string path = dir_.Write("empty_ZT_ReportData.txt", "");
  TZT_FileDeviceItem once(-1, 0, nullptr, false, path);
  std::string error;
  // Without looping, an empty file is already at its end when it is opened, so the open fails with
  // the end-of-file message.
  EXPECT_FALSE(once.OpenPort(error));
  EXPECT_EQ(error, "File " + path + " EOF reached");

  Open(path, true);
  // A looping empty file has nothing to deliver on any pass; each call must still return, with no
  // report and no error, rather than spin.
  for (int i = 0; i < 20; ++i) {
    std::string report;
    EXPECT_EQ(reader_->GetReport(report), ZT_No_Err);
    EXPECT_EQ(report, "");
  }
  EXPECT_TRUE(device_->IsOpen);
  EXPECT_EQ(device_->ErrorCode, ZT_No_Err);
}

TEST_F(FileDeviceTest, FilesLargerThanTheRing) {
  // Text: lines of varying length cross every refill boundary whole.
  std::string text;
  std::vector<std::string> lines;
  // The text exceeds two rings by an odd amount, which forces several refills, and the filler
  // grows from 0 to 639 characters so that line ends fall at shifting places in the ring.
  for (uint32_t i = 0; text.size() < 2 * TCircularBuffer::kSize + 4321; ++i) {
    lines.push_back(fmt::format("7016; {} {}", i, std::string(i % 640, 'v')));
    text += lines.back() + "\r\n";
  }
  Open(dir_.Write("big_ZT_ReportData.txt", text));
  ZT_Result end;
  std::string endText;
  const auto got = ReadAll(end, endText);
  ASSERT_EQ(got.size(), lines.size());
  // ASSERT stops at the first difference; with EXPECT, one lost line would report every line after
  // it.
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(got[i], lines[i]) << i;
  EXPECT_EQ(end, ZT_Err_EndOfFile);

  // Binary: USB frames across several refills.
  std::string usb;
  // Serves both as the running number and as the count: after the loop it equals the number of
  // frames written.
  uint32_t frames = 0;
  while (usb.size() < 2 * TCircularBuffer::kSize + 12345) usb += EncodeReportFrame(Stamp(frames++));
  Open(dir_.Write("big_ZT_BinaryData.bin", usb));
  const auto reports = ReadAll(end, endText);
  ASSERT_EQ(reports.size(), frames);
  for (uint32_t i = 0; i < frames; ++i) ASSERT_EQ(reports[i], Stamp(i)) << i;
  EXPECT_EQ(end, ZT_Err_EndOfFile);
}

TEST_F(FileDeviceTest, LoopForEver) {
  Open(dir_.Write("loop_ZT_ReportData.txt", "a\r\nb\r\nc"), true);
  ZT_Result end;
  std::string endText;
  // A looping file has no end, so the limit of 9 stops the reading and end stays ZT_No_Err.
  const auto lines = ReadAll(end, endText, 9);
  // The last line without CR LF joins the first line of the next pass.
  const std::vector<std::string> expected = {"a", "b", "ca", "b", "ca", "b", "ca", "b", "ca"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(end, ZT_No_Err);

  std::string usb;
  for (uint32_t i = 0; i < 3; ++i) usb += EncodeReportFrame(Stamp(i));
  Open(dir_.Write("loop_ZT_BinaryData.bin", usb), true);
  const auto reports = ReadAll(end, endText, 10);
  ASSERT_EQ(reports.size(), 10u);
  // The recording ends on a whole frame, so nothing joins across passes and the numbers run 0, 1,
  // 2, 0 and so on.
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(reports[i], Stamp(i % 3)) << i;
  EXPECT_TRUE(device_->IsOpen);
}

TEST_F(FileDeviceTest, PauseGate) {
  // A hand-driven clock lets the test stand exactly one tick before and at the end of the pause,
  // without sleeping.
  std::atomic<TTicks> now{1000};
  SetTickSource([&] { return now.load(); });
  Open(dir_.Write("gate_ZT_ReportData.txt", "1\r\n2\r\n3\r\n"));
  EXPECT_EQ(device_->DeviceRead(255), "1");
  device_->SetWaitMs(50);
  EXPECT_EQ(device_->RemainingWait(), 50u);
  // After 49 of 50 ticks the gate is still shut, for reading and for both peeks; the one tick
  // added below opens it.
  now += 49;
  EXPECT_EQ(device_->DeviceRead(255), "") << "the pause holds the next line back";
  uint8_t c = 0;
  EXPECT_FALSE(device_->PeekChar(c));
  EXPECT_EQ(device_->PeekData(1), "");
  now += 1;
  EXPECT_EQ(device_->RemainingWait(), 0u);
  EXPECT_EQ(device_->DeviceRead(255), "2");

  // Blocking mode sleeps out the rest of the pause once.
  Open(dir_.Write("gate2_ZT_ReportData.txt", "1\r\n2\r\n"), false, true);
  device_->SetWaitMs(30);
  const auto start = std::chrono::steady_clock::now();
  // The test clock stands still here, so the wait must be a real sleep, measured with
  // steady_clock. The bound of 25 ms leaves some slack below the 30 ms asked for.
  EXPECT_EQ(device_->DeviceRead(255), "1");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
  // The pause is used up although the test clock has not moved, so the next read does not sleep
  // again.
  EXPECT_EQ(device_->RemainingWait(), 0u);
  EXPECT_EQ(device_->DeviceRead(255), "2");
}

TEST_F(FileDeviceTest, FileTruncatedWhileRead) {
  // Binary: the first refill holds one ring full; the rest of the file goes.
  std::string usb;
  uint32_t frames = 0;
  while (usb.size() < 2 * TCircularBuffer::kSize) usb += EncodeReportFrame(Stamp(frames++));
  const std::string bin = dir_.Write("cut_ZT_BinaryData.bin", usb);
  Open(bin);
  // 100 bytes lies far below what has been read, so the next refill finds no data and must end as
  // a normal end of file.
  ASSERT_EQ(::truncate(bin.c_str(), 100), 0);
  ZT_Result end;
  std::string endText;
  const auto reports = ReadAll(end, endText);
  EXPECT_GT(reports.size(), 0u);
  // Some frames arrive and some are missing, which proves that the cut took effect; those that
  // arrive must be whole and in order.
  EXPECT_LT(reports.size(), frames);
  for (size_t i = 0; i < reports.size(); ++i) ASSERT_EQ(reports[i], Stamp(uint32_t(i))) << i;
  EXPECT_EQ(end, ZT_Err_EndOfFile) << endText;
  EXPECT_FALSE(device_->IsOpen);

  // Text: cut to nothing after the first line was read.
  std::string text;
  for (int i = 0; i < 100000; ++i) text += fmt::format("7016; {}\r\n", i);
  const std::string txt = dir_.Write("cut_ZT_ReportData.txt", text);
  Open(txt);
  EXPECT_EQ(device_->DeviceRead(255), "7016; 0");
  ASSERT_EQ(::truncate(txt.c_str(), 0), 0);
  const auto lines = ReadAll(end, endText);
  EXPECT_EQ(end, ZT_Err_EndOfFile);
  EXPECT_FALSE(device_->IsOpen);
  // Guards the use of lines.back() below, which needs at least one line.
  ASSERT_FALSE(lines.empty());
  // What the ring held arrives; the line cut by the shrinking is its last.
  for (size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_EQ(lines[i], fmt::format("7016; {}", i + 1)) << i;
  EXPECT_TRUE(fmt::format("7016; {}", lines.size()).starts_with(lines.back())) << lines.back();
}

}  // namespace
}  // namespace qmx
