/*
 * Exercises how a fake counter device turns calibration and QHR settings into write commands,
 * reads QHR data back slice by slice and fetches a serial number from flash. Sent commands collect
 * in the device's Writes list, where the tests take them apart byte by byte. Answers go in through
 * Check7902Report for QHR data and through FeedTools for flash. A QHR slice answer can itself
 * write the next read command, so one request keeps running through the OnWrite callback. Time
 * comes from a tick source installed by the fixture, so a timeout passes only when a test moves
 * the clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/circular_buffer.h"
#include "base/hirestime.h"
#include "base/qhr_settings.h"
#include "protocol/base_device.h"
#include "protocol/fake_device.h"
#include "protocol/report_device.h"

namespace qmx {
namespace {

// Most significant byte first: 00 00 05 DC gives 1500. Each char goes through uint8_t before it is
// widened; otherwise a byte of 0x80 or more would sign-extend and overwrite the higher bytes. The
// caller must make sure that p + 3 is inside the string.
int32_t BE32At(const std::string& s, size_t p) {
  return int32_t(uint32_t(uint8_t(s[p])) << 24 | uint32_t(uint8_t(s[p + 1])) << 16 |
                 uint32_t(uint8_t(s[p + 2])) << 8 | uint32_t(uint8_t(s[p + 3])));
}

// Starts at the highest byte and shifts down to p, so the result does not depend on the byte order
// of the machine running the test.
double LEDoubleAt(const std::string& s, size_t p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | uint8_t(s[p + size_t(i)]);
  return std::bit_cast<double>(v);
}

class DeviceDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds a pointer to this fixture, so TearDown has to replace the source before the
    // fixture is gone. Devices that a test creates locally run on the same clock.
    SetTickSource([this] { return now; });
    dev.SetDelayNextCmdTicks(0);
    dev.SetCalibFactorFloatToInt(1000);
    dev.OwnCommandQueue = true;
  }
  void TearDown() override {
    dev.SetDelayNextCmdTicks(0);
    SetTickSource({});
  }

  // Moves only when a test adds to it.
  TTicks now = 10'000;
  TFakeDevice dev{ZT_CDC};
};

TEST_F(DeviceDataTest, CalibrationTextToCommand) {
  struct Case {
    std::string text;
    int32_t factor;
    bool sent;
    std::map<int, int32_t> values;  // channel -> integer sent (others 0)
  };
  // With factor 1000 the limits are those of int32_t: 3000000 becomes 3,000,000,000, above
  // 2,147,483,647, while -2147483.648 becomes exactly INT32_MIN and still passes. One bad part
  // refuses the whole text, so nothing is written for the good parts before it.
  std::vector<Case> cases = {
      {"1.5;2.5", 1000, true, {{1, 1500}, {2, 2500}}},
      {"1.5;2,5", 1000, true, {{1, 1500}, {2, 2500}}},
      {"1.5;2,5;x", 1000, false, {}},
      {"3000000", 1000, false, {}},  // 3,000,000,000 does not fit
      {"-2147483.648", 1000, true, {{1, INT32_MIN}}},
      {"0.5;1.5;2.5;-2.5", 1, true, {{1, 0}, {2, 2}, {3, 2}, {4, -2}}},  // halves to even
      {"x;3000000;1", 1000, false, {}},                                  // every part checked
      {";1", 1000, false, {}},                                           // empty part
      {"", 1000, true, {}},
  };
  // Fills every channel with its own number, so a value stored at the wrong offset shows up as a
  // mismatch.
  Case all24{"", 1, true, {}};
  for (int ch = 1; ch <= 24; ++ch) {
    if (ch > 1) all24.text += ';';
    all24.text += std::to_string(ch);
    all24.values[ch] = ch;
  }
  cases.push_back(all24);
  cases.push_back({all24.text + ";25", 1, false, {}});  // a 25th channel

  for (const Case& c : cases) {
    // A new device for each case keeps Writes[0] the command of this case and the factor free of
    // earlier ones.
    TFakeDevice d(ZT_CDC);
    d.SetCalibFactorFloatToInt(c.factor);
    EXPECT_EQ(d.SetCalibrationDataString(c.text), c.sent) << c.text;
    // Has to be an ASSERT: the code below indexes Writes[0].
    ASSERT_EQ(d.Writes.size(), c.sent ? 1u : 0u) << c.text;
    if (!c.sent) continue;
    const std::string& cmd = d.Writes[0];
    // Six header bytes, then 24 channels of four bytes each.
    ASSERT_EQ(cmd.size(), 6u + 96u);
    EXPECT_EQ(cmd.substr(0, 6), FakeBytes({0x85, 0x23, 0x00, 0x07, 0xE0, 0x00}));
    for (int ch = 1; ch <= 24; ++ch) {
      const auto it = c.values.find(ch);
      // Channel 1 starts at byte 6 and channel 24 at byte 98. Channels that the text does not name
      // are sent as 0, so the command has the same length for any number of parts.
      EXPECT_EQ(BE32At(cmd, 6 + 4 * size_t(ch - 1)), it == c.values.end() ? 0 : it->second)
          << c.text << " channel " << ch;
    }
  }
}

TEST_F(DeviceDataTest, CalibrationFactorAndWriteFailures) {
  // A factor that is zero or negative is refused and leaves the earlier one in force.
  EXPECT_FALSE(dev.SetCalibFactorFloatToInt(0));
  EXPECT_FALSE(dev.SetCalibFactorFloatToInt(-5));
  EXPECT_EQ(dev.CalibFactorFloatToInt, 1000);

  dev.FailWrites(1);
  EXPECT_FALSE(dev.SetCalibrationDataString("1.0")) << "no success after a failed write";
  EXPECT_EQ(dev.FailedWrites, 1);

  TChannelValues values{};
  // Index 23 is channel 24, the last one, so the range check has to reach the end of the array.
  values[23] = 1e10;  // cannot be sent as a 32-bit integer
  EXPECT_FALSE(dev.SetCalibrationData(values));
  // -0.0015 times 1000 is -1.5, a half, which goes to the even neighbour -2.
  values[23] = -0.0015;
  ASSERT_TRUE(dev.SetCalibrationData(values));
  EXPECT_EQ(BE32At(dev.Writes.back(), 6 + 4 * 23), -2);
}

// The chosen items sit at the slice edges. With six records to a slice, index 0 opens slice 1,
// index 5 closes it, index 6 opens slice 2 and index 23 closes slice 4. Index 5 is the only one of
// the four that is disabled.
std::string QHRText() {
  TQHRSettings s;
  InitQHRSettings(s);
  s.Items[0] = {10'000'000.0, 9'990'000.0, 1.0L, true};
  s.Items[5] = {5'000'000.25, 0.0, 1.0L, false};
  s.Items[6] = {100'000'000.0, 99'999'000.5, 1.0L, true};
  s.Items[23] = {1.0, 2.0, 1.0L, true};
  return QHRSettingsToText(s);
}

TEST_F(DeviceDataTest, QHRWriteCommands) {
  ASSERT_TRUE(dev.SetQHRDataString(QHRText()));
  ASSERT_EQ(dev.Writes.size(), 4u);
  // The addresses are 0x80 apart, which is the 128 bytes each command carries after its six-byte
  // header.
  const uint32_t addresses[] = {0x0007E080, 0x0007E100, 0x0007E180, 0x0007E200};
  for (size_t k = 0; k < 4; ++k) {
    const std::string& cmd = dev.Writes[k];
    ASSERT_EQ(cmd.size(), 134u);
    EXPECT_EQ(cmd.substr(0, 2), FakeBytes({0x85, 0x23}));
    EXPECT_EQ(uint32_t(BE32At(cmd, 2)), addresses[k]);
    EXPECT_EQ(uint8_t(cmd[6]), k + 1);
    // A slice is its number plus six records of 17 bytes, 103 in all; 25 zero bytes fill it up to
    // 128.
    EXPECT_EQ(cmd.substr(6 + 103), std::string(25, '\0'));
  }
  // Channel 7 is the first record of slice 2.
  EXPECT_EQ(LEDoubleAt(dev.Writes[1], 7), 100'000'000.0);
  // A record holds two doubles of eight bytes and one flag byte. The first record begins at 7,
  // after header and slice number, so its parts lie at 7, 15 and 23.
  EXPECT_EQ(LEDoubleAt(dev.Writes[1], 15), 99'999'000.5);
  EXPECT_EQ(dev.Writes[1][23], 1);
  // Channel 6 is the last record of slice 1: disabled.
  EXPECT_EQ(LEDoubleAt(dev.Writes[0], 7 + 5 * 17), 5'000'000.25);
  // Record six starts at 7 + 5 * 17 = 92 and its flag is at 108, the last byte before the padding.
  EXPECT_EQ(dev.Writes[0][7 + 5 * 17 + 16], 0);
}

TEST_F(DeviceDataTest, QHRWriteStopsAtTheFirstFailure) {
  // Arms the failure once one write is recorded, so slice 1 goes out and slice 2 fails. Slices 3
  // and 4 must then not be tried.
  dev.OnWrite = [&](const std::string&) {
    if (dev.Writes.size() == 1) dev.FailWrites(1);
  };
  EXPECT_FALSE(dev.SetQHRDataString(QHRText())) << "no success after a failed write";
  EXPECT_EQ(dev.Writes.size(), 1u);
  EXPECT_EQ(dev.FailedWrites, 1);

  TFakeDevice d;
  EXPECT_FALSE(d.SetQHRDataString("1;2"));  // too few parts
  EXPECT_FALSE(d.SetQHRDataString("a;2;1"));
  EXPECT_TRUE(d.Writes.empty());
}

// The counter side: QHR slices are kept as written and read back as 7902 payloads.
struct QHRCounter {
  // Takes over the device's OnWrite with a callback that points to this object, so it must stay at
  // its address as long as the device may write.
  explicit QHRCounter(TFakeDevice& d) : dev(d) {
    dev.OnWrite = [this](const std::string& cmd) {
      // Byte 6 is the slice number and serves as the key; the header before it is cut off.
      if (cmd.size() == 134 && uint8_t(cmd[0]) == 0x85 && uint8_t(cmd[1]) == 0x23) slices[uint8_t(cmd[6])] = cmd.substr(6);
      if (cmd.size() == 2 && cmd[0] == 0x03) {
        reads.push_back(uint8_t(cmd[1]));
        auto it = slices.find(uint8_t(cmd[1]));
        // A slice never written is answered with a lone 0xFF. A stored one goes back without its
        // 25 padding bytes.
        answers.push_back(it == slices.end() ? std::string(1, char(0xFF)) : it->second.substr(0, 103));
      }
    };
  }
  // Hands every answer to the device as the decoder would; returns the last line.
  std::string Pump() {
    std::string line;
    while (!answers.empty()) {
      // Copied and removed before the call below, because that call may write the next read
      // command and so append to the same queue. This is how the loop gets through all slices
      // after a single request.
      const std::string payload = answers.front();
      answers.pop_front();
      line = dev.Check7902Report(payload);
    }
    return line;
  }
  TFakeDevice& dev;
  std::map<int, std::string> slices;
  std::vector<int> reads;
  std::deque<std::string> answers;
};

TEST_F(DeviceDataTest, QHRRoundTripThroughTheCounter) {
  QHRCounter counter(dev);
  TZT_ReportDevice rd(&dev);
  ASSERT_TRUE(dev.SetQHRDataString(QHRText()));
  ASSERT_TRUE(dev.ReadQHRData(&rd));
  const std::string line = counter.Pump();
  // ReadQHRData asks for slice 1 only; the other three reads come from the answers handled in
  // Pump.
  EXPECT_EQ(counter.reads, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(line, "7902; " + QHRText());
  EXPECT_EQ(dev.QHRSettings().EnabledCount, 3);
  // The text was built with a factor of 1, yet 1000 comes back, which equals 10,000,000 /
  // (10,000,000 - 9,990,000).
  EXPECT_EQ(double(dev.QHRSettings().Items[0].Factor), 1000.0);
  // After the last slice the read state is back at its idle values: count 0, last count -1 and no
  // pending reader. The second read below depends on that.
  EXPECT_EQ(dev.QHRReadCount, 0);
  EXPECT_EQ(dev.QHRLastReadCount, -1);
  EXPECT_EQ(dev.QHRPendingReader, nullptr);

  // A second read starts again from slice 1.
  counter.reads.clear();
  ASSERT_TRUE(dev.ReadQHRData(&rd));
  EXPECT_EQ(counter.Pump(), "7902; " + QHRText());
  EXPECT_EQ(counter.reads, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(DeviceDataTest, QHRTextUsesTheDevicesDecimalSeparator) {
  dev.FormatSettings.DecimalSeparator = ',';
  QHRCounter counter(dev);
  TZT_ReportDevice rd(&dev);
  // The input has a point although the device is set to a comma: the separator setting shows in
  // the text that comes out.
  ASSERT_TRUE(dev.SetQHRDataString("10.5;0;1"));
  ASSERT_TRUE(dev.ReadQHRData(&rd));
  const std::string line = counter.Pump();
  EXPECT_EQ(line.substr(0, 26), "7902; 10,500000000000;0;1/");
}

TEST_F(DeviceDataTest, SevenNineOhTwoReports) {
  struct Case {
    std::string payload;
    std::string line;
  };
  TQHRSettings empty;
  InitQHRSettings(empty);
  const std::string emptyLine = "7902; " + QHRSettingsToText(empty);
  // A payload that is neither a slice nor empty memory is printed as 32-bit words, high byte
  // first, and a first byte of 5 is no slice number. Eight zero bytes and a lone 0xFF both give
  // the line of untouched settings.
  const Case cases[] = {
      {FakeBytes({0, 0, 0, 1, 0, 0, 0, 2}), "7902; 00000001 00000002"},
      {FakeBytes({0, 0, 0, 1, 0xAB, 0xCD}), "7902; 00000001"},  // incomplete word left out
      {FakeBytes({5, 0, 0, 0}), "7902; 05000000"},
      {std::string(8, '\0'), emptyLine},
      {FakeBytes({0xFF}), emptyLine},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Set anew for each case, so that the zero checked afterwards can only come from this answer.
    dev.SetDelayNextCmdTicks(20);
    EXPECT_EQ(dev.Check7902Report(c.payload), c.line) << c.payload.size();
    EXPECT_EQ(dev.GetDelayNextCmdTicks(), 0u) << "the answer ends the command delay";
  }
}

TEST_F(DeviceDataTest, SliceAnswersDriveTheNextRead) {
  TZT_ReportDevice rd(&dev);
  ASSERT_TRUE(dev.ReadQHRData(&rd));
  EXPECT_EQ(dev.Writes.back(), FakeBytes({0x03, 0x01}));
  // Slice 1 was asked for but slice 2 answers. The next read is for slice 3, so the sequence
  // follows the number in the answer and not the one requested.
  std::string slice2(103, '\0');
  slice2[0] = 2;
  EXPECT_EQ(dev.Check7902Report(slice2), "");
  EXPECT_EQ(dev.Writes.back(), FakeBytes({0x03, 0x03}));

  // A short slice stores only its whole records and never reads past its end.
  std::string shortSlice = FakeBytes({3});
  // One whole record and five bytes of a second one. Slice 3 starts at item (3 - 1) * 6 = 12, so
  // item 12 is stored and item 13 stays as it was.
  shortSlice += std::string(17 + 5, '\x01');
  EXPECT_EQ(dev.Check7902Report(shortSlice), "");
  EXPECT_EQ(dev.QHRSettings().Items[12].Enabled, true);
  EXPECT_EQ(dev.QHRSettings().Items[13].Enabled, false);
  EXPECT_EQ(dev.Writes.back(), FakeBytes({0x03, 0x04}));
}

TEST_F(DeviceDataTest, EmptyQHRMemoryRepeatsTheSliceOnNewCounters) {
  TZT_ReportDevice rd(&dev);
  // With this value a lone 0xFF during a read does not end in a line of empty settings: slice 1 is
  // requested again and the reader stays pending.
  dev.HardFeature = 0x4001;
  ASSERT_TRUE(dev.ReadQHRData(&rd));
  EXPECT_EQ(dev.Check7902Report(FakeBytes({0xFF})), "");
  ASSERT_EQ(dev.Writes.size(), 2u);
  EXPECT_EQ(dev.Writes[1], FakeBytes({0x03, 0x01}));
  EXPECT_EQ(dev.QHRPendingReader, &rd);
}

TEST_F(DeviceDataTest, QHRReadStateIsChecked) {
  TZT_ReportDevice rd(&dev);
  EXPECT_FALSE(dev.ReadQHRData(nullptr));
  // Outside the slice numbers 1 to 4. The request is refused without a write, but the state is
  // reset, so the next request works.
  dev.QHRReadCount = 7;
  EXPECT_FALSE(dev.ReadQHRData(&rd));
  EXPECT_EQ(dev.QHRReadCount, 0);
  EXPECT_EQ(dev.QHRLastReadCount, -1);
  EXPECT_TRUE(dev.Writes.empty());

  // Asking for the same slice again ends a delay whose report is missing.
  ASSERT_TRUE(dev.ReadQHRData(&rd));
  dev.SetDelayNextCmdTicks(20);
  now += 100;
  ASSERT_TRUE(dev.ReadQHRData(&rd));
  EXPECT_EQ(dev.GetDelayNextCmdTicks(), 0u);
  // One command from each of the two accepted requests; the refused ones wrote nothing.
  EXPECT_EQ(dev.Writes.size(), 2u);

  // A failed write of the read command is reported.
  dev.FailWrites(1);
  EXPECT_FALSE(dev.ReadQHRData(&rd));
}

// The sessions ask for the QHR data (and ask again) on their own thread while
// the answers arrive on the polling thread; every read still ends with the
// whole record.
TEST_F(DeviceDataTest, QHRReadAskedWhileAnswersArrive) {
  // Atomic because both threads may ask for the time.
  std::atomic<TTicks> ticks{now};
  SetTickSource([&ticks] { return ticks.load(); });
  // Guards the queue against two writers: OnWrite runs on the main thread inside ReadQHRData and
  // on the polling thread inside Check7902Report.
  std::mutex answersLock;
  std::deque<std::string> answers;
  dev.OnWrite = [&](const std::string& cmd) {
    if (cmd.size() != 2 || cmd[0] != 0x03) return;
    std::string slice(103, '\0');
    slice[0] = cmd[1];
    std::lock_guard<std::mutex> lock(answersLock);
    answers.push_back(slice);
  };
  TQHRSettings empty;
  InitQHRSettings(empty);
  UpdateQHRFactors(empty);
  const std::string expected = "7902; " + QHRSettingsToText(empty);
  TZT_ReportDevice rd(&dev);
  std::atomic<bool> stop{false};
  // Needs no lock: only the polling thread appends, and the main thread looks at it after join.
  std::vector<std::string> lines;
  std::thread polling([&] {
    for (;;) {
      std::string payload;
      {
        // The lock must be released before Check7902Report runs. That call can write the next read
        // command, and OnWrite then locks the same non-recursive mutex on this thread.
        std::lock_guard<std::mutex> lock(answersLock);
        if (!answers.empty()) {
          payload = answers.front();
          answers.pop_front();
        }
      }
      if (!payload.empty()) {
        std::string line = dev.Check7902Report(payload);
        if (!line.empty()) lines.push_back(line);
      } else if (stop) {
        break;
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (int i = 0; i < 300; ++i) {
    dev.ReadQHRData(&rd);
    std::this_thread::yield();
  }
  stop = true;
  polling.join();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_EQ(line, expected);
  EXPECT_EQ(dev.QHRReadCount, 0);
  EXPECT_EQ(dev.QHRLastReadCount, -1);
  EXPECT_EQ(dev.QHRPendingReader, nullptr);
  // The source above refers to the local ticks, while TearDown still uses the device before it
  // clears the source.
  SetTickSource([this] { return now; });
}

// Starts from a connection for which flash reading is allowed: CDC, a Coldfire peer and firmware
// 45.
class FlashTest : public DeviceDataTest {
 protected:
  void SetUp() override {
    DeviceDataTest::SetUp();
    dev.PeerType = ZT_PeerColdfire;
    dev.FirmwareVersion = 45;
  }
  // Builds a 76-byte flash block with the serial number at bytes 48 to 51, high byte first;
  // 0x1234ABCD is stored as 12 34 AB CD. The fill character tells blocks apart.
  static std::string Block(uint32_t serial, char fill) {
    std::string b(76, fill);
    b[48] = char(serial >> 24);
    b[49] = char(serial >> 16);
    b[50] = char(serial >> 8);
    b[51] = char(serial);
    return b;
  }
};

TEST_F(FlashTest, RefusedForOtherConnectionsAndCounters) {
  struct Case {
    TZT_DeviceType type;
    TZT_PeerType peer;
    int32_t firmware;
  };
  // Each row breaks one condition: the connection type in the first two, the peer in the next two,
  // the firmware in the last. ZT_Remote itself is no obstacle, and firmware 19 is accepted further
  // down.
  const Case cases[] = {{ZT_HID, ZT_PeerColdfire, 45},
                        {ZT_Serial, ZT_PeerColdfire, 45},
                        {ZT_CDC, ZT_PeerESP, 45},
                        {ZT_Remote, ZT_PeerUnknown, 45},
                        {ZT_CDC, ZT_PeerColdfire, 18}};
  for (const Case& c : cases) {
    TFakeDevice d(c.type);
    d.PeerType = c.peer;
    d.FirmwareVersion = c.firmware;
    d.ReadFlash();
    EXPECT_EQ(d.FlashReadStatus(), 0);
    EXPECT_TRUE(d.Writes.empty());
  }
}

TEST_F(FlashTest, ReadsTheSerialNumberFromTheBlock) {
  dev.FeedTools("stale");
  dev.ReadFlash();
  // ReadFlash makes one step per call and must be called repeatedly: 0 is idle, 1 requested, 2
  // waiting and 3 done.
  EXPECT_EQ(dev.FlashReadStatus(), 1);
  ASSERT_EQ(dev.Writes.size(), 1u);
  EXPECT_EQ(dev.Writes[0], FakeBytes({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 76}));
  EXPECT_EQ(dev.ToolsBuffer->Count(), 0u) << "old tools data are dropped";

  dev.FeedTools(Block(0x1234ABCD, 'a') + "tail");  // 80 bytes
  dev.ReadFlash();
  EXPECT_EQ(dev.FlashReadStatus(), 3);
  EXPECT_EQ(dev.SerialNumberValue, 0x1234ABCDu);
  EXPECT_TRUE(dev.SerialNumberValid);
  EXPECT_EQ(dev.FlashData, Block(0x1234ABCD, 'a'));
  // Only the 76 bytes of the block are taken out; the four bytes of the tail stay for others.
  EXPECT_EQ(dev.ToolsBuffer->Count(), 4u);
  // Once done, further calls send no new request.
  dev.ReadFlash();
  EXPECT_EQ(dev.FlashReadStatus(), 3);
  EXPECT_EQ(dev.Writes.size(), 1u);
}

TEST_F(FlashTest, TheLastOfSeveralBlocksCounts) {
  dev.ReadFlash();
  // 152 bytes are two whole blocks. Both are consumed and the serial number of the second one
  // remains.
  dev.FeedTools(Block(1, 'x') + Block(2, 'y'));
  dev.ReadFlash();
  EXPECT_EQ(dev.SerialNumberValue, 2u);
  EXPECT_EQ(dev.ToolsBuffer->Count(), 0u);
}

TEST_F(FlashTest, WaitsUpToASecondForTheAnswer) {
  dev.ReadFlash();
  dev.ReadFlash();  // nothing yet: wait
  EXPECT_EQ(dev.FlashReadStatus(), 2);
  // One tick short of the limit, so the state is still waiting.
  now += 999;
  dev.ReadFlash();
  EXPECT_EQ(dev.FlashReadStatus(), 2);
  dev.FeedTools(Block(7, 'q'));
  dev.ReadFlash();  // enough bytes: read at once
  EXPECT_EQ(dev.FlashReadStatus(), 3);
  EXPECT_EQ(dev.SerialNumberValue, 7u);

  TFakeDevice d(ZT_Remote);
  d.PeerType = ZT_PeerColdfire;
  d.FirmwareVersion = 19;
  d.ReadFlash();
  d.ReadFlash();
  // Exactly 1000 ticks already count as too long.
  now += 1000;
  d.ReadFlash();
  EXPECT_EQ(d.FlashReadStatus(), 0) << "given up; the next call starts again";
  EXPECT_FALSE(d.SerialNumberValid);
  d.ReadFlash();
  // The first request and the one that starts over after giving up.
  EXPECT_EQ(d.Writes.size(), 2u);
}

TEST_F(FlashTest, ShortAnswerOrFailedRequestStartsAgain) {
  dev.ReadFlash();
  // Some bytes but fewer than 76 end the attempt at once, whereas no bytes at all would mean
  // waiting.
  dev.FeedTools(std::string(40, 'p'));
  dev.ReadFlash();
  EXPECT_EQ(dev.FlashReadStatus(), 0);
  EXPECT_FALSE(dev.SerialNumberValid);

  // The request itself fails, so the state stays 0 and does not move on to 1.
  dev.FailWrites(1, ZT_WriteError, "gone");
  dev.ReadFlash();
  EXPECT_EQ(dev.FlashReadStatus(), 0);

  // Data thrown away by the transport cannot be read: start again.
  dev.ReadFlash();
  dev.FeedTools(Block(3, 'r'));
  // A complete block is in the buffer, but the mark makes it unusable.
  dev.ToolsBuffer->SetReceivedDataIgnored();
  dev.ReadFlash();
  EXPECT_EQ(dev.FlashReadStatus(), 0);
  EXPECT_FALSE(dev.SerialNumberValid);
}

}  // namespace
}  // namespace qmx
