// Serial counters on a pseudo-terminal: the port list, peer detection,
// the Coldfire hand-shake through the report reader, the ESP reader thread
// (frames, check sums, lost sync, resumption) and the supervision of a silent,
// vanished and re-plugged port with an injected clock. The fakes run on a
// std::thread of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/circular_buffer.h"
#include "base/hirestime.h"
#include "base/report_frame.h"
#include "base/utils.h"
#include "protocol/file_reading.h"
#include "protocol/report_device.h"
#include "transports/fake_serial_counter.h"
#include "transports/serial_device.h"
#include "transports/serial_ports.h"
#include "wait_until.h"

namespace qmx {
namespace {

using namespace qmx::test;
namespace fs = std::filesystem;

// The frames in the receive buffer, taken out.
std::vector<std::string> TakeFrames(TZT_SerialDevice& d) {
  std::vector<std::string> frames;
  for (;;) {
    std::string header;
    d.ReceiveBuffer->PeekAnsiString(header, FrameHeaderSize);
    if (header.size() < FrameHeaderSize) break;
    const uint32_t size = FrameHeaderSize + 8u * uint8_t(header[5]);
    std::string f;
    d.ReceiveBuffer->ReadAnsiString(f, size);
    if (f.size() < size) break;
    frames.push_back(f);
  }
  return frames;
}

uint32_t PtrOf(const std::string& frame) { return GetLE32(frame.data() + 12) & 0xFFFFF; }

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallReportFramingRoutines();
    SetSerialPortRoot(root_.Root());
    SetTickSource([this] { return clock_.load(); });
  }
  void TearDown() override {
    SetTickSource({});
    SetSerialPortRoot("");
  }
  void Advance(uint64_t ms) { clock_ += ms; }

  std::unique_ptr<TZT_SerialDevice> NewDevice(bool blocking = true) {
    auto d = std::make_unique<TZT_SerialDevice>(-1, 1, nullptr, false, root_.Port(), kSerialDefaultBaud);
    d->SetBlockingIO(blocking);
    return d;
  }
  // Reads until the peer is known.
  void Detect(TZT_SerialDevice& d) {
    ASSERT_TRUE(WaitUntil([&] {
      d.DeviceRead(1);
      return d.PeerType != ZT_PeerUnknown;
    }));
  }

  PortRoot root_;
  std::atomic<TTicks> clock_{1'000'000};
};

// ---- port list ----------------------------------------------------------------------------

TEST_F(SerialTest, PortListResolvesByPathLinksThenOnBoardPorts) {
  std::string error;
  // No serial/ folder: at most the on-board ports, no error.
  std::ofstream(root_.Root() + "ttyS1").put('x');
  EXPECT_EQ(GetSerialPortList(error), std::vector<std::string>{root_.Root() + "ttyS1"});
  EXPECT_EQ(error, "");

  fs::create_directory(root_.Root() + "serial");
  EXPECT_EQ(GetSerialPortList(error).size(), 1u);
  EXPECT_EQ(error, "Directory does not exist: " + root_.Root() + "serial/by-path/");

  const std::string byPath = root_.Root() + "serial/by-path/";
  fs::create_directory(byPath);
  fs::create_symlink("../../ttyUSB0", byPath + "pci-0:1.0-port0");
  std::vector<std::string> list = GetSerialPortList(error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], root_.Root() + "ttyUSB0");
  EXPECT_EQ(list[1], root_.Root() + "ttyS1");

  fs::remove(byPath + "pci-0:1.0-port0");
  fs::create_symlink("/dev/ttyACM7", byPath + "pci-abs");
  std::ofstream(byPath + "not-a-link").put('x');
  list = GetSerialPortList(error);
  EXPECT_EQ(list.front(), "/dev/ttyACM7");
  EXPECT_EQ(error, "Reading link from file " + byPath + "not-a-link failed(22)=" + ErrnoText(22));
}

TEST_F(SerialTest, NamesAndIdentity) {
  TZT_SerialDevice a(-1, 1, nullptr, false, "/dev/ttyS0", 9600);
  TZT_SerialDevice b(-1, 2, nullptr, false, "/dev/ttyS0", 115200);
  TZT_SerialDevice c(-1, 3, nullptr, false, "/dev/ttyS1", 115200);
  TZT_SerialDevice w(-1, 3, nullptr, false, "\\\\.\\COM3", 115200);
  EXPECT_EQ(a.ToString(), "ZT_Serial: , Path=/dev/ttyS0, Baud=9600");
  EXPECT_EQ(b.ToString(), "ZT_Serial: , Path=/dev/ttyS0");
  EXPECT_TRUE(a.IsSameDevice(&b));
  EXPECT_FALSE(a.IsSameDevice(&c));
  EXPECT_EQ(w.GetPortName(), "COM3");
  EXPECT_TRUE(a.IsPortClosed());
}

// ---- Coldfire --------------------------------------------------------------------------------

TEST_F(SerialTest, ColdfireFramesAckedRejectedAndCommandEchoed) {
  const std::vector<std::string> reports = {std::string("\x70\x16\x00\x00\x01\x2C", 6),
                                            std::string("\x70\x16\x00\x00\x01\x2D", 6),
                                            std::string("\x70\x16\x00\x00\x01\xBF", 6),
                                            std::string("\x70\x16\x00\x00\x01\x2F", 6)};
  FakeColdfireCounter fake(root_, reports, /*corruptFirstSum=*/true, /*corruptFirstEcho=*/true);
  auto d = NewDevice();
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  EXPECT_TRUE(d->ToString().ends_with(", PortIsOpened"));
  TZT_ReportDevice reader(d.get());
  std::string cmd("\x23\x10", 2);
  ASSERT_EQ(reader.SendCommand(cmd), ZT_No_Err);

  std::vector<std::string> got;
  ASSERT_TRUE(WaitUntil([&] {
    std::string report;
    const ZT_Result r = reader.GetReport(report);
    if (r == ZT_No_Err && !report.empty()) got.push_back(report);
    return got.size() >= reports.size();
  }));
  EXPECT_EQ(d->PeerType, ZT_PeerColdfire);
  EXPECT_FALSE(d->HasRunningThread());
  EXPECT_EQ(got, reports);  // each once, in order, the escaped byte restored
  ASSERT_TRUE(WaitUntil([&] { return !fake.Commands().empty(); }));
  // The wrong first echo made the whole command go out once more.
  EXPECT_EQ(fake.Commands().front(), cmd + cmd);
  // Every first try had a bad check sum and was rejected before it was taken.
  EXPECT_NE(fake.Acks().find('\xBE'), std::string::npos);
  EXPECT_TRUE(d->ClosePort());
  EXPECT_TRUE(d->IsPortClosed());
}

TEST_F(SerialTest, EndByteWithinTheFirstReadMakesAColdfirePeerAndALeadingOneIsDropped) {
  PtyPair pty;
  root_.Point(pty.SlavePath());
  auto d = NewDevice();
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  const std::string frame = ColdfireFrame(std::string("\x70\x16\x00\x00\x01\x2C", 6));
  pty.Write("\x01" + frame);  // 10 bytes, the last one $BF
  EXPECT_EQ(d->DeviceRead(1), frame.substr(0, 1));
  EXPECT_EQ(d->PeerType, ZT_PeerColdfire);
  EXPECT_FALSE(d->OwnCommandQueue);
  EXPECT_EQ(d->DeviceRead(1), frame.substr(1, 1));
  EXPECT_EQ(d->DeviceRead(2), frame.substr(2, 2));
}

// A hung-up Coldfire port: the next read waits 500 ms (ticks) before the
// re-open, and the first complete read afterwards tells the recovery.
TEST_F(SerialTest, ColdfirePortReopenedAfterAHangUp) {
  auto pty = std::make_unique<PtyPair>();
  root_.Point(pty->SlavePath());
  auto d = NewDevice();
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  const std::string frame = ColdfireFrame(std::string("\x70\x16\x00\x00\x01\x2C", 6));
  pty->Write(frame);
  std::string got;
  while (got.size() < frame.size()) {
    const std::string b = d->DeviceRead(1);
    ASSERT_FALSE(b.empty());
    got += b;
  }
  EXPECT_EQ(d->PeerType, ZT_PeerColdfire);
  pty.reset();  // hang-up
  EXPECT_EQ(d->DeviceRead(1), "");
  EXPECT_TRUE(d->RecoverNeeded());
  EXPECT_TRUE(d->IsPortClosed());
  EXPECT_EQ(d->ErrorCode, ZT_Err_DataTransferInterrupted);
  d->ClearLastError();

  // A write meanwhile fails as an interruption, not as a closed connection.
  EXPECT_FALSE(d->DeviceWrite(std::string(1, '\xBF')));
  EXPECT_EQ(d->ErrorCode, ZT_Err_DataTransferInterrupted);
  d->ClearLastError();

  PtyPair again;
  root_.Point(again.SlavePath());
  EXPECT_EQ(d->DeviceRead(1), "");  // starts the re-open wait
  EXPECT_TRUE(d->IsPortClosed());
  Advance(kSerialReopenWaitMs - 1);
  d->CheckDeviceClosed();
  EXPECT_TRUE(d->IsPortClosed());
  Advance(1);
  d->CheckDeviceClosed();
  ASSERT_FALSE(d->IsPortClosed());
  d->ClearLastError();
  again.Write(frame);
  ASSERT_TRUE(WaitUntil([&] { return !d->DeviceRead(1).empty(); }));
  EXPECT_FALSE(d->RecoverNeeded());
  EXPECT_EQ(d->ErrorCode, ZT_No_Err_Recovered);
}

TEST_F(SerialTest, NoReportWithinOneSecondIsAHardwareFault) {
  PtyPair pty;
  root_.Point(pty.SlavePath());
  auto d = NewDevice(false);
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  EXPECT_EQ(d->DeviceRead(1), "");
  EXPECT_FALSE(d->CheckDeviceClosed());
  Advance(1000);
  EXPECT_FALSE(d->CheckDeviceClosed());
  Advance(1);
  EXPECT_TRUE(d->CheckDeviceClosed());
  EXPECT_EQ(d->ErrorCode, ZT_HardwareFault);
  EXPECT_EQ(d->ErrorText, "Serial device does not send measurement data: Please check measurement hardware!");
  // Counted reports restart the window instead.
  d->ClearLastError();
  d->SetReceivedSec(0);
  d->CountSerialReport();
  Advance(1001);
  EXPECT_FALSE(d->CheckDeviceClosed());
}

// ---- ESP ----------------------------------------------------------------------------------------

TEST_F(SerialTest, EspDetectedBehindStrayBytesStreamsAndStopsOnClose) {
  FakeEspCounter fake(root_);
  fake.SetStrayBytes("\xBF\x01\x02\x03");  // an end byte among them: the magic decides first
  auto d = NewDevice(false);
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  fake.Start();
  Detect(*d);
  EXPECT_EQ(d->PeerType, ZT_PeerESP);
  EXPECT_TRUE(d->BlockingIO);
  EXPECT_TRUE(d->OwnCommandQueue);
  EXPECT_TRUE(d->HasRunningThread());
  ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() > 500; }));
  const std::vector<std::string> frames = TakeFrames(*d);
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(PtrOf(frames[0]), 0x100u);  // nothing before the first frame was taken
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(PtrOf(frames[i]), NextPtr(frames[i - 1]));

  // A command goes out with its length byte; close sends the stop command
  // and ends the thread.
  ASSERT_TRUE(d->DeviceWrite(std::string("\x0F", 1)));
  EXPECT_TRUE(fake.WaitCommand([](const std::string& c) { return c == "\x0F"; }));
  EXPECT_TRUE(d->ClosePort());
  EXPECT_TRUE(fake.Stopped());
  EXPECT_FALSE(d->HasRunningThread());
  EXPECT_TRUE(d->IsPortClosed());
  EXPECT_FALSE(d->DeviceWrite(std::string("\x0F", 1)));
}

// A counter that ignores the stop command: close still ends within a
// bounded wait, waking the reader, and leaves no thread behind.
TEST_F(SerialTest, CloseOfACounterThatKeepsSendingIsBounded) {
  PtyPair pty;
  root_.Point(pty.SlavePath());
  std::atomic<bool> stop{false};
  std::thread talker([&] {
    uint32_t ptr = 0x100;
    while (!stop) {
      EspFrameSpec s;
      s.BufferPtr = ptr;
      s.Payload = Doubles({1.0, 2.0});
      const std::string f = EspFrame(s);
      ptr = NextPtr(f);
      pty.Write(f);
      pty.Read(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto d = NewDevice();
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  Detect(*d);
  ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() > 100; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(d->ClosePort());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(d->HasRunningThread());
  EXPECT_TRUE(d->IsPortClosed());
  stop = true;
  talker.join();
}

TEST_F(SerialTest, BadCheckSumIsDroppedCountedAndReported) {
  FakeEspCounter fake(root_);
  auto d = NewDevice();
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  fake.Start();
  Detect(*d);
  ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() > 200; }));
  fake.CorruptNext();
  ASSERT_TRUE(WaitUntil([&] { return d->LostFrames() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() > 4000; }));
  fake.Pause();
  std::vector<std::string> frames = TakeFrames(*d);
  size_t lost = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    TTransmitReport f;
    ASSERT_TRUE(ReadFrameFromString(f, frames[i], false));
    EXPECT_EQ(CheckFrameSum(f), "") << i;  // nothing stored with a bad sum
    if (IsMessageFrame(f)) {
      ++lost;
      EXPECT_EQ(f.CodeWord, 0x7F21);
      EXPECT_EQ(FramePayloadText(f), "Read error on serial port. Frames lost");
      ASSERT_GT(i, 0u);
      ASSERT_LT(i + 1, frames.size());
      // It stands where the frame is missing.
      EXPECT_NE(PtrOf(frames[i + 1]), NextPtr(frames[i - 1]));
    }
  }
  EXPECT_EQ(lost, 1u);
}

class EspLineTest : public SerialTest {
 protected:
  void OpenOn(PtyPair& pty) {
    root_.Point(pty.SlavePath());
    d_ = NewDevice();
    std::string error;
    ASSERT_TRUE(d_->OpenPort(error)) << error;
    pty.Read(1000);  // the open command
  }
  std::unique_ptr<TZT_SerialDevice> d_;
};

std::string Frame(uint32_t ptr, int values = 4, uint8_t userId = 1) {
  EspFrameSpec s;
  s.Type = 0x06;
  s.BufferPtr = ptr;
  s.UserId = userId;
  s.Payload = Doubles(std::vector<double>(size_t(values), 1.5));
  return EspFrame(s);
}

TEST_F(EspLineTest, TooManyValuesIsLostSyncAndTheNextFrameIsKept) {
  PtyPair pty;
  OpenOn(pty);
  EspFrameSpec bad;
  bad.BufferPtr = 0x100;
  bad.ValueCountOverride = 30;
  // Written at once: a pause would start a recovery.
  pty.Write(Frame(0x0F4) + EspFrame(bad) + "garbage" + Frame(0x200, 4, 6));
  Detect(*d_);
  ASSERT_TRUE(WaitUntil([&] { return d_->ReceiveBuffer->Count() >= 3 * 48; }));
  const auto frames = TakeFrames(*d_);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(PtrOf(frames[0]), 0x0F4u);
  EXPECT_EQ(uint8_t(frames[1][4]), kFrameMessage);  // the lost-frames message
  EXPECT_EQ(PtrOf(frames[2]), 0x200u);              // kept, its user id 6 only logged
  EXPECT_EQ(d_->LostFrames(), 1u);
  EXPECT_EQ(d_->RepeatAddr(), 0x20Cu);
}

TEST_F(EspLineTest, GarbageBetweenWholeFramesIsOnlyLoggedACutFrameIsOneLoss) {
  PtyPair pty;
  OpenOn(pty);
  // Written at once: a pause would start a recovery.
  std::string stream;
  std::vector<uint32_t> ptrs;
  uint32_t ptr = 0x100;
  for (int i = 0; i < 30; ++i) {
    ptrs.push_back(ptr);
    const std::string f = Frame(ptr);
    ptr += uint32_t(f.size());
    if (i > 0) stream += std::string(size_t(1 + i % 9), '\x55');  // none behind the last: a pause follows
    stream += f;
  }
  pty.Write(stream);
  Detect(*d_);
  ASSERT_TRUE(WaitUntil([&] { return d_->ReceiveBuffer->Count() >= 30 * 48; }));
  auto frames = TakeFrames(*d_);
  ASSERT_EQ(frames.size(), 30u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(PtrOf(frames[i]), ptrs[i]) << i;
  EXPECT_EQ(d_->LostFrames(), 0u);

  // A frame cut short, then whole ones: one loss, the next frames kept.
  const std::string cut = Frame(ptr).substr(0, 30);
  pty.Write(cut + Frame(ptr + 48) + "zz" + Frame(ptr + 96));
  ASSERT_TRUE(WaitUntil([&] { return d_->ReceiveBuffer->Count() >= 3 * 48; }));
  frames = TakeFrames(*d_);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(uint8_t(frames[0][4]), kFrameMessage);  // the lost-frames message
  EXPECT_EQ(PtrOf(frames[1]), ptr + 48);
  EXPECT_EQ(PtrOf(frames[2]), ptr + 96);
  EXPECT_EQ(d_->LostFrames(), 1u);
}

TEST_F(EspLineTest, ToolsDebugAndBufferClearedFramesAreSorted) {
  PtyPair pty;
  OpenOn(pty);
  EspFrameSpec tools{kFrameToolsText, 0, 0, 0x100, 1, CountedText("OK")};
  EspFrameSpec debug{kFrameDebug, 0, 0, 0x100, 1, Doubles({1.0})};
  EspFrameSpec cleared{kFrameHeader, 0x00FF, 0, 0x100, 1, ""};
  pty.Write(Frame(0x0F4) + EspFrame(tools) + EspFrame(debug) + EspFrame(cleared));
  Detect(*d_);
  ASSERT_TRUE(WaitUntil([&] { return d_->ReceiveBuffer->TakeBufferCleared(); }));
  EXPECT_EQ(d_->ReceiveBuffer->Count(), 0u);
  EXPECT_EQ(d_->ToolsRead(2), "OK");
}

// The header of an ESP frame may end in $BD: the magic decides first.
TEST_F(EspLineTest, HeaderEndingInAnEndByteIsStillAnEspFrame) {
  PtyPair pty;
  OpenOn(pty);
  EspFrameSpec s;
  s.Type = kFrameCounter;
  s.BufferPtr = 0x0F4;
  std::string f = EspFrame(s);
  while (uint8_t(f[15]) != 0xBD) {
    ++s.CounterOrFlags;
    f = EspFrame(s);
  }
  pty.Write(f + Frame(0x0F8));
  Detect(*d_);
  EXPECT_EQ(d_->PeerType, ZT_PeerESP);
  ASSERT_TRUE(WaitUntil([&] { return d_->ReceiveBuffer->Count() >= 16 + 48; }));
  const auto frames = TakeFrames(*d_);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], f);
}

// After a silence the counter is asked to resend from the last stored
// position: frames elsewhere are dropped, the command goes out again when
// the counter passed the address, and the frame at the address ends it.
TEST_F(EspLineTest, ResumptionFromTheRepeatAddress) {
  PtyPair pty;
  OpenOn(pty);
  pty.Write(Frame(0x0F4));  // next position 0x100
  Detect(*d_);
  ASSERT_TRUE(WaitUntil([&] { return d_->RecoverNeeded(); }));  // the line went silent
  EXPECT_EQ(d_->RepeatAddr(), 0x100u);
  d_->PeekAnsi(0);
  EXPECT_EQ(d_->ErrorCode, ZT_Err_DataTransferInterrupted);
  d_->ClearLastError();

  const std::string resume("\x06\x04s\x00\x00\x01\x00", 7);
  std::string written;
  pty.Write(Frame(0x120));
  ASSERT_TRUE(WaitUntil([&] {
    written += pty.Read(10);
    return written.find(resume) != std::string::npos;
  }));
  EXPECT_TRUE(d_->ResumeCmdSent());
  pty.Write(Frame(0x128));
  ASSERT_TRUE(WaitUntil([&] { return !d_->ResumeCmdSent(); }));
  pty.Write(Frame(0x130));
  written.clear();
  ASSERT_TRUE(WaitUntil([&] {
    written += pty.Read(10);
    return written.find(resume) != std::string::npos;
  }));
  pty.Write(Frame(0x100) + Frame(0x10C));
  ASSERT_TRUE(WaitUntil([&] { return !d_->RecoverNeeded(); }));
  ASSERT_TRUE(WaitUntil([&] { return d_->ReceiveBuffer->Count() >= 3 * 48; }));
  const auto frames = TakeFrames(*d_);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(PtrOf(frames[0]), 0x0F4u);
  EXPECT_EQ(PtrOf(frames[1]), 0x100u);
  EXPECT_EQ(PtrOf(frames[2]), 0x10Cu);
  d_->PeekAnsi(0);
  EXPECT_EQ(d_->ErrorCode, ZT_No_Err_Recovered);
  EXPECT_EQ(d_->ErrorText, "Data transmission recovered");
}

// A silent port that left the port list is closed after 2 s; once the link
// points to a terminal again the device reopens it with a new thread.
TEST_F(SerialTest, VanishedPortIsClosedAfterTwoSecondsAndReopened) {
  FakeEspCounter fake(root_);
  auto d = NewDevice();
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  fake.Start();
  Detect(*d);
  ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() > 200; }));
  fake.Pause();
  ASSERT_TRUE(WaitUntil([&] { return d->RecoverNeeded(); }));
  const std::string target = fs::read_symlink(root_.Port());
  fake.HideLink();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(d->IsPortClosed());  // no port check within 2 s
  Advance(2001);
  ASSERT_TRUE(WaitUntil([&] { return d->IsPortClosed(); }));
  ASSERT_TRUE(WaitUntil([&] { return !d->HasRunningThread(); }));

  d->CheckDeviceClosed();
  EXPECT_TRUE(d->IsPortClosed());  // the re-open waits
  root_.Point(target);
  Advance(kSerialReopenWaitMs);
  d->CheckDeviceClosed();
  EXPECT_FALSE(d->IsPortClosed());
  EXPECT_TRUE(d->HasRunningThread());
  TakeFrames(*d);
  fake.Start();
  ASSERT_TRUE(WaitUntil([&] { return !d->RecoverNeeded(); }));
  ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() > 200; }));
  EXPECT_TRUE(d->ClosePort());
}

// Unplugged (the terminal hangs up) while the counter measures on, re-plugged
// on a new terminal: the stream resumes where the device stopped, no frame lost.
TEST_F(SerialTest, ReplugResumesWithoutLoss) {
  FakeEspCounter fake(root_);
  auto d = NewDevice();
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  fake.Start();
  Detect(*d);
  ASSERT_TRUE(WaitUntil([&] { return d->ReceiveBuffer->Count() > 300; }));
  // Commands queued while the line is down are carried over to the new thread.
  fake.Unplug();
  ASSERT_TRUE(WaitUntil([&] { return d->IsPortClosed() && !d->HasRunningThread(); }));
  EXPECT_TRUE(d->RecoverNeeded());
  ASSERT_TRUE(d->DeviceWrite(std::string("\x0F", 1)));
  std::vector<std::string> frames = TakeFrames(*d);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the counter measures on
  Advance(kSerialReopenWaitMs);
  d->CheckDeviceClosed();  // the port is gone: the re-open fails and is tried again
  EXPECT_TRUE(d->IsPortClosed());
  EXPECT_EQ(int(d->ErrorCode), int(ZT_Err_DataTransferInterrupted)) << d->ErrorText;
  d->ClearLastError();
  fake.Replug();
  d->CheckDeviceClosed();
  EXPECT_FALSE(d->IsPortClosed());
  EXPECT_TRUE(fake.WaitCommand([](const std::string& c) { return c == "\x0F"; }));
  ASSERT_TRUE(WaitUntil([&] { return !d->RecoverNeeded(); }));
  const uint32_t made = fake.FramesMade();
  ASSERT_TRUE(WaitUntil([&] {
    const auto more = TakeFrames(*d);
    frames.insert(frames.end(), more.begin(), more.end());
    return frames.size() > made + 5;
  }));
  // No position is missing (a resend asked for twice may repeat frames).
  std::map<uint32_t, uint32_t> next;
  for (const auto& f : frames) next[PtrOf(f)] = NextPtr(f);
  for (auto it = next.begin(); std::next(it) != next.end(); ++it) ASSERT_EQ(it->second, std::next(it)->first);
  EXPECT_EQ(d->LostFrames(), 0u);
  EXPECT_TRUE(d->ClosePort());
}

}  // namespace
}  // namespace qmx
