// End to end through the source API with a fake ESP counter on a
// pseudo-terminal: the port is listed, opened by its path, its frames come
// out as report lines, a command reaches the counter, a check-sum error is
// reported as lost frames, an unplug and re-plug is recovered, and close
// stops the counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "append_file_faults.h"
#include "base/event_thread.h"
#include "base/hirestime.h"
#include "base/report_frame.h"
#include "base/window_thread.h"
#include "base/utils.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"
#include "transports/fake_serial_counter.h"
#include "transports/serial_ports.h"
#include "temp_dir.h"

namespace qmx {
namespace {

using namespace qmx::test;

struct Line {
  int32_t Status;
  std::string Text;
};

bool IsMeasurement(const Line& l) { return l.Status == rsReport && l.Text.starts_with("0600;"); }

class SerialE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    Multi_Finalize();
    Multi_SetReceiveEvent(&event_, false);
    SetSerialPortRoot(root_.Root());
  }
  void TearDown() override {
    Multi_Finalize();
    Multi_SetReceiveEvent(nullptr, false);
    SetSerialPortRoot("");
  }

  // Polls until done says so or the cap runs out.
  std::vector<Line> Poll(int32_t i, const std::function<bool(const Line&)>& done, int capMs = 30000) {
    std::vector<Line> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(capMs);
    while (std::chrono::steady_clock::now() < deadline) {
      char buffer[kMultiBufferSize] = {};
      int64_t time = -1;
      const int32_t status = Multi_GetReportEx(i, buffer, time);
      const std::string text(buffer);
      if (status == rsReport && text.empty()) {
        event_.WaitFor(20);
        continue;
      }
      lines.push_back({status, text});
      if (done(lines.back())) break;
    }
    return lines;
  }

  // After a re-plug: the recovery is told, then measurements go on.
  void ExpectRecoveredAndMeasuring(int32_t i) {
    const std::vector<Line> lines = Poll(i, [](const Line& l) { return l.Status == rsRecovered; });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().Status, rsRecovered) << lines.back().Text;
    int measurements = 0;
    Poll(i, [&](const Line& l) { return IsMeasurement(l) && ++measurements >= 10; });
    EXPECT_GE(measurements, 10);
  }

  PortRoot root_;
  TZT_Event event_;
};

int Count(const std::vector<Line>& lines, const std::function<bool(const Line&)>& pred) {
  int n = 0;
  for (const auto& l : lines) n += pred(l) ? 1 : 0;
  return n;
}

std::string ReadFileText(const std::string& name) {
  std::ifstream in(name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}


TEST_F(SerialE2ETest, EspCounterThroughTheSourceApi) {
  FakeEspCounter fake(root_, 2);
  std::string list;
  Multi_EnumerateDevices(list, 3);
  EXPECT_NE(list.find(root_.Port()), std::string::npos) << list;

  const int32_t i = Multi_CreateSource();
  char open[kMultiBufferSize] = {};
  root_.Port().copy(open, root_.Port().size());
  // The counter sends from the open command on: the open's first read finds
  // data however long a loaded machine takes for the open.
  fake.StartOnOpenCommand();
  ASSERT_EQ(Multi_OpenConnection(i, open, true), rsReport) << open;

  int measurements = 0;
  auto lines = Poll(i, [&](const Line& l) { return IsMeasurement(l) && ++measurements >= 30; });
  ASSERT_GE(measurements, 30);
  EXPECT_GE(Count(lines, [](const Line& l) { return l.Text.starts_with("7015;"); }), 1);

  // A command reaches the counter with its length byte.
  char cmd[kMultiBufferSize] = "\x0F";
  EXPECT_EQ(Multi_SendCommand(i, cmd, 1), rsReport) << cmd;
  EXPECT_TRUE(fake.WaitCommand([](const std::string& c) { return c == "\x0F"; }));

  // A frame with a bad check sum is not delivered; the loss is.
  fake.CorruptNext();
  lines = Poll(i, [](const Line& l) { return l.Text.starts_with("7F21"); });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().Text, "7F21: Read error on serial port. Frames lost");

  // Unplugged and re-plugged: the interruption is told, then the recovery,
  // and measurements go on.
  fake.Unplug();
  lines = Poll(i, [](const Line& l) { return l.Text.find("Data transfer interrupted") != std::string::npos; });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().Status, rsErrorText) << lines.back().Text;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fake.Replug();
  ExpectRecoveredAndMeasuring(i);

  Multi_CloseConnection(i);
  EXPECT_TRUE(fake.WaitCommand([](const std::string& c) { return c == std::string("\x85\x60", 2); }));
}

// The re-open of a missing port is one non-blocking open per poll, with the
// wait between attempts counted on ticks: no poll waits for it, and another
// source is served meanwhile.
TEST_F(SerialE2ETest, AMissingPortHoldsUpNoPoll) {
  FakeEspCounter fake(root_, 2);
  TTempDir logs;
  const int32_t i = Multi_CreateSource();
  ASSERT_EQ(Multi_SetOutputPath(i, logs.Path()), "");
  ASSERT_EQ(Multi_SetDebugLog(i, true, "S"), "");
  char open[kMultiBufferSize] = {};
  root_.Port().copy(open, root_.Port().size());
  fake.StartOnOpenCommand();  // the open's first read finds data, however long the open takes
  ASSERT_EQ(Multi_OpenConnection(i, open, true), rsReport) << open;
  const int32_t demo = Multi_CreateSource();
  char demoOpen[kMultiBufferSize] = "DemoData";
  ASSERT_EQ(Multi_OpenConnection(demo, demoOpen, false), rsReport) << demoOpen;
  int measurements = 0;
  Poll(i, [&](const Line& l) { return IsMeasurement(l) && ++measurements >= 10; });
  ASSERT_GE(measurements, 10);

  fake.Unplug();
  auto lines = Poll(i, [](const Line& l) { return l.Text.find("Data transfer interrupted") != std::string::npos; });
  ASSERT_FALSE(lines.empty());
  // Polls go on until a re-open of the missing port has failed, and then some.
  const std::string log = Multi_GetDebugLogFileName(i);
  const auto reopenFailed = [&] {
    return ReadFileText(log).find("SerialOpen Error open Serial Device") != std::string::npos;
  };
  const auto poll = [](int32_t source) {
    char buffer[kMultiBufferSize] = {};
    int64_t time = -1;
    Multi_GetReportEx(source, buffer, time);
    return std::string(buffer);
  };
  // No report while the port is missing; the interruption may be told again
  // after each failed attempt.
  const auto noReport = [](const std::string& t) {
    return t.empty() || t == "Data transfer interrupted. Please check connection cable";
  };
  int polls = 0;
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (; !reopenFailed(); ++polls) {
    ASSERT_LT(std::chrono::steady_clock::now(), cap) << "no re-open was tried";
    EXPECT_PRED1(noReport, poll(i));
    event_.WaitFor(10);
  }
  for (int n = 0; n < 200; ++n, ++polls) EXPECT_PRED1(noReport, poll(i));
  int demoReports = 0;
  while (demoReports < 3 && std::chrono::steady_clock::now() < cap + std::chrono::seconds(30)) {
    if (!poll(demo).empty()) ++demoReports;
    else event_.WaitFor(20);
  }
  EXPECT_EQ(demoReports, 3);
  EXPECT_FALSE(std::filesystem::exists(root_.Port())) << "the polls returned while the port was missing";
  EXPECT_GE(polls, 200);

  fake.Replug();
  ExpectRecoveredAndMeasuring(i);

  // Closed while the port is missing again: the close does not wait for it.
  fake.Unplug();
  Poll(i, [](const Line& l) { return l.Text.find("Data transfer interrupted") != std::string::npos; });
  Multi_SetDebugLog(i, false, "");
  Multi_CloseConnection(i);
  Multi_CloseConnection(demo);
}

TEST_F(SerialE2ETest, ColdfireCounterThroughTheSourceApi) {
  std::vector<std::string> reports;
  for (uint32_t n = 1; n <= 5; ++n) {
    std::string r("\x70\x15", 2);
    AppendBE32(r, n);
    reports.push_back(r);
  }
  FakeColdfireCounter fake(root_, reports, /*corruptFirstSum=*/true, /*corruptFirstEcho=*/false);
  const int32_t i = Multi_CreateSource();
  char open[kMultiBufferSize] = {};
  root_.Port().copy(open, root_.Port().size());
  ASSERT_EQ(Multi_OpenConnection(i, open, true), rsReport) << open;
  const auto lines = Poll(i, [](const Line& l) { return l.Text == "7015; 5"; });
  std::vector<std::string> stamps;
  for (const auto& l : lines)
    if (l.Text.starts_with("7015;")) stamps.push_back(l.Text);
  EXPECT_EQ(stamps, (std::vector<std::string>{"7015; 1", "7015; 2", "7015; 3", "7015; 4", "7015; 5"}));
  Multi_CloseConnection(i);
}


// The ESP counter's binary data file on a disk that hangs: the serial reader
// thread goes on reading (no receive buffer overflow), the blocks that do
// not fit the queue are dropped whole and told once with their count, the
// file holds whole frames in order, and the window's stop does not wait.
class SerialBinaryDataTest : public SerialE2ETest {
 protected:
  static constexpr int64_t kBound = 8 * 1024;
  // Outlives the sources: their files are closed before it goes.
  TFaultyAppendFiles files_{kBound};
  TTempDir dir_;
};

TEST_F(SerialBinaryDataTest, AHangingBinaryDataFileStopsNeitherTheReaderNorTheWindow) {
  FakeEspCounter fake(root_, 2);
  const int32_t i = Multi_CreateSource();
  char open[kMultiBufferSize] = {};
  root_.Port().copy(open, root_.Port().size());
  fake.StartOnOpenCommand();  // the open's first read finds data, however long the open takes
  ASSERT_EQ(Multi_OpenConnection(i, open, true), rsReport) << open;
  ASSERT_EQ(Multi_SetOutputPath(i, dir_.Path()), "");
  int measurements = 0;
  Poll(i, [&](const Line& l) { return IsMeasurement(l) && ++measurements >= 10; });
  ASSERT_GE(measurements, 10);

  files_.Set(TFaultyAppendFiles::fHang, "_A_ZT_BinaryData.bin");
  files_.Record("_A_ZT_BinaryData.bin");
  ASSERT_EQ(Multi_SaveBinaryData(i, "A"), rsReport);
  ASSERT_TRUE(files_.AwaitHanging());
  // Far more frames than the queue holds arrive while the write is held.
  measurements = 0;
  auto lines = Poll(i, [&](const Line& l) { return IsMeasurement(l) && ++measurements >= 300; });
  ASSERT_GE(measurements, 300) << "the reader waited for the disk";
  EXPECT_LE(AppendFileQueueHighWater(), kBound);
  EXPECT_EQ(Count(lines, [](const Line& l) { return l.Status == rsOverflow || l.Text.find("overflow") != std::string::npos; }), 0);

  // Released: the drop is told once, with the bytes it cost; the recording goes on.
  files_.Release();
  lines = Poll(i, [](const Line& l) { return l.Text.find(" not written") != std::string::npos; });
  ASSERT_FALSE(lines.empty());
  const Line notice = lines.back();
  EXPECT_EQ(notice.Status, rsErrorText);
  ASSERT_NE(notice.Text.find("blocks ("), std::string::npos) << notice.Text;
  EXPECT_EQ(notice.Text.rfind("Binary data file ", 0), 0u) << notice.Text;
  const int64_t droppedBytes = std::stoll(notice.Text.substr(notice.Text.find("blocks (") + 8));
  EXPECT_GT(droppedBytes, 0);
  measurements = 0;
  Poll(i, [&](const Line& l) { return IsMeasurement(l) && ++measurements >= 20; });

  // Held again: the window's stop returns at once; the writer closes later.
  // Frames that arrive while this second write is held may find the queue
  // full on a loaded machine: the one-gap check covers the blocks before it.
  const size_t beforeSecondHold = files_.Recorded().size();
  files_.Set(TFaultyAppendFiles::fHang, "_A_ZT_BinaryData.bin");
  ASSERT_TRUE(files_.AwaitHanging());
  auto window = std::async(std::launch::async, [&] {
    SetWindowThread(true);
    const int32_t stopped = Multi_StopSaveBinaryData(i);
    SetWindowThread(false);
    return stopped;
  });
  ASSERT_EQ(window.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the window waited for the disk";
  EXPECT_EQ(window.get(), rsReport);
  files_.Release();
  ASSERT_TRUE(WaitAppendFileWritersEnded(30000));
  Multi_CloseConnection(i);

  std::string name;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path()))
    if (e.path().filename().string().ends_with("_A_ZT_BinaryData.bin")) name = e.path().string();
  const std::string data = ReadFileText(name);
  // The file is the blocks written, each whole.
  const std::vector<std::string> blocks = files_.Recorded();
  std::string joined;
  for (const auto& b : blocks) joined += b;
  ASSERT_EQ(joined, data);
  // The serial reader records the bytes as read (any piece of the stream)
  // and then each frame as stored (one block, one whole frame). The stored
  // frames are in order with one gap; a piece read that is one whole frame
  // shows as a second copy.
  struct TFrameRun {
    uint32_t Ptr, Next;
  };
  std::vector<TFrameRun> runs;
  size_t largest = 0;
  for (size_t n = 0; n < beforeSecondHold; ++n) {
    const std::string& b = blocks[n];
    largest = std::max(largest, b.size());
    TTransmitReport frame;
    if (!ReadFrameFromString(frame, b, false) || FrameSize(frame) != b.size()) continue;
    if (!runs.empty() && runs.back().Ptr == FrameBufferPtr(frame)) continue;
    runs.push_back({FrameBufferPtr(frame), FrameNextBufferPtr(frame) & 0xFFFFF});
  }
  ASSERT_GT(runs.size(), 20u);
  int gaps = 0;
  int64_t gapBytes = 0;
  for (size_t k = 1; k < runs.size(); ++k) {
    if (runs[k].Ptr == runs[k - 1].Next) continue;
    ++gaps;
    // The buffer pointer counts 32-bit words.
    gapBytes += 4 * int64_t((runs[k].Ptr - runs[k - 1].Next) & 0xFFFFF);
  }
  EXPECT_EQ(gaps, 1);
  // Both records of the frames in the gap were dropped; pieces read at its
  // ends may hold bytes of frames beside it.
  EXPECT_GE(droppedBytes, gapBytes);
  EXPECT_LE(droppedBytes, 2 * gapBytes + 2 * int64_t(largest));
}

// The binary data file is closed without the device's lock: while a stop off
// the window thread waits for a close that hangs, the polls go on reading.
TEST_F(SerialBinaryDataTest, AHangingCloseOfTheBinaryDataFileHoldsUpNoPoll) {
  FakeEspCounter fake(root_, 2);
  const int32_t i = Multi_CreateSource();
  char open[kMultiBufferSize] = {};
  root_.Port().copy(open, root_.Port().size());
  fake.StartOnOpenCommand();  // the open's first read finds data, however long the open takes
  ASSERT_EQ(Multi_OpenConnection(i, open, true), rsReport) << open;
  ASSERT_EQ(Multi_SetOutputPath(i, dir_.Path()), "");
  int measurements = 0;
  Poll(i, [&](const Line& l) { return IsMeasurement(l) && ++measurements >= 10; });
  ASSERT_GE(measurements, 10);
  ASSERT_EQ(Multi_SaveBinaryData(i, "A"), rsReport);
  measurements = 0;
  Poll(i, [&](const Line& l) { return IsMeasurement(l) && ++measurements >= 10; });

  files_.Set(TFaultyAppendFiles::fHangClose, "_A_ZT_BinaryData.bin");
  auto stop = std::async(std::launch::async, [&] { return Multi_StopSaveBinaryData(i); });
  ASSERT_TRUE(files_.AwaitHanging());
  // The stop waits for the close a bounded time; the polls meanwhile.
  measurements = 0;
  bool stopped = false;
  Poll(i, [&](const Line& l) {
    stopped = stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return stopped || (IsMeasurement(l) && ++measurements >= 20);
  });
  EXPECT_GE(measurements, 20) << "the polls waited for the close";
  EXPECT_FALSE(stopped) << "the polls waited for the close";
  EXPECT_EQ(stop.get(), rsReport);
  files_.Release();
  ASSERT_TRUE(WaitAppendFileWritersEnded(30000));
  measurements = 0;
  Poll(i, [&](const Line& l) { return IsMeasurement(l) && ++measurements >= 10; });
  EXPECT_GE(measurements, 10);
  Multi_CloseConnection(i);
}

}  // namespace
}  // namespace qmx
