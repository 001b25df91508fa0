// End to end through the source API with a CDC and a HID counter on the fake
// USB bus: enumerate, open by display name, poll reports, send a command,
// lose the counter and close.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/event_thread.h"
#include "base/utils.h"
#include "sources/source_api.h"
#include "sources/e2e_support.h"
#include "sources/source_devices.h"
#include "transports/fake_usb.h"
#include "transports/usb_device.h"

namespace qmx {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// The value follows 0x70 0x16 in big-endian order, so 300 travels as 00 00 01 2C. The source turns
// such a frame into a line that begins with "7015;", and that prefix is what the tests wait for.
std::string TimeStampFrame(uint32_t seconds) {
  return EncodeReportFrame(Bytes({0x70, 0x16}) + LongToBytesBE(seconds));
}

// Each test talks to the source API through its free functions, whose state outlives a test, so
// the fixture finalises it on both sides. Members are destroyed in reverse order: the feeder goes
// first and the scope that holds the fake bus last.
class UsbE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    Multi_Finalize();
    Multi_SetReceiveEvent(&event_, false);
  }
  void TearDown() override {
    feeder_.Stop();
    // Closes what a test left open, for a failed ASSERT returns before the test's own
    // Multi_CloseConnection.
    Multi_Finalize();
    // The API was given a pointer to event_, which dies with the fixture, so it must be taken back
    // here.
    Multi_SetReceiveEvent(nullptr, false);
    ResetSourceDeviceFactories();
  }

  // Polls until a line satisfies done (bounded).
  std::string PollFor(int32_t i, const std::function<bool(int32_t, const std::string&)>& done,
                      std::chrono::milliseconds cap = 30s) {
    // The limit is checked only between polls, so a call that blocks inside Multi_GetReportEx or
    // done is not cut short.
    const auto end = std::chrono::steady_clock::now() + cap;
    while (std::chrono::steady_clock::now() < end) {
      char buffer[kMultiBufferSize] = {};
      int64_t time = -1;
      const int32_t status = Multi_GetReportEx(i, buffer, time);
      const std::string text(buffer);
      if (getenv("USB_E2E_DEBUG") && !text.empty()) fprintf(stderr, "poll %d %s\n", status, text.c_str());
      // done is asked about empty polls too. Predicates must cope with an empty text, and those
      // that keep state can use such a poll to look at the counter.
      if (done(status, text)) return text;
      // Waits only when nothing came, so lines already queued are drained without a pause.
      if (status == rsReport && text.empty()) event_.WaitFor(20);
    }
    // Neither begins with "7015;" nor contains "USB", so a time-out fails the check that the
    // caller makes on the result.
    return "<none>";
  }

  test::TFakeUsbScope scope_;
  TZT_Event event_;
  test::TFeeder feeder_;
};

TEST_F(UsbE2ETest, ACdcCounterRunsThroughTheSourceApi) {
  auto counter = scope_.Bus->Add(0x16D0, 0x0610, "1A2B_Bench", "1-4");
  counter->SetMaxWaitMs(200);
  std::string list;
  EXPECT_EQ(Multi_EnumerateDevices(list, kEnumSerial | kEnumUsb), 0);
  EXPECT_NE(list.find("Bench"), std::string::npos) << list;

  feeder_.Start([&](uint32_t s) { counter->PushBlock(test::CdcBlock(1, TimeStampFrame(s))); });
  const int32_t i = Multi_CreateSource();
  char buffer[kMultiBufferSize] = "Bench";
  ASSERT_EQ(Multi_OpenConnection(i, buffer, false), rsReport) << buffer;
  ASSERT_TRUE(counter->WaitForWrites(1, 30000));
  // In the writes compared whole here, the first byte counts the bytes after it: {1, 0xBE} carries
  // one, {2, 0x85, 0x60} two.
  EXPECT_EQ(counter->BulkOut().at(0), Bytes({1, 0xBE}));
  const std::string stamp = PollFor(i, [](int32_t, const std::string& t) { return t.starts_with("7015;"); });
  EXPECT_TRUE(stamp.starts_with("7015;")) << stamp;
  EXPECT_EQ(Multi_GetDeviceUserID(i), 1);

  char command[kMultiBufferSize] = "\x01";
  // The length is passed apart from the text; the single byte 0x01 must reach the counter as {1,
  // 0x01}.
  EXPECT_EQ(Multi_SendCommand(i, command, 1), rsReport) << command;
  ASSERT_TRUE(counter->WaitForWrites(2, 30000));
  EXPECT_EQ(counter->BulkOut()[1], Bytes({1, 0x01}));

  Multi_CloseConnection(i);
  feeder_.Stop();
  const auto out = counter->BulkOut();
  // Looked for anywhere in the list, so other writes may stand before or after it.
  EXPECT_NE(std::find(out.begin(), out.end(), Bytes({2, 0x85, 0x60})), out.end());
  EXPECT_TRUE(usbthreads::Empty());
  EXPECT_EQ(counter->OpenHandles(), 0);
}

TEST_F(UsbE2ETest, AnUnpluggedCdcCounterIsReportedAndComesBack) {
  auto counter = scope_.Bus->Add(0x16D0, 0x0610, "1A2B_Bench", "1-4");
  counter->SetMaxWaitMs(200);
  feeder_.Start([&](uint32_t s) {
    if (!counter->Gone()) counter->PushBlock(test::CdcBlock(1, TimeStampFrame(s)));
  });
  const int32_t i = Multi_CreateSource();
  char buffer[kMultiBufferSize] = "Bench";
  ASSERT_EQ(Multi_OpenConnection(i, buffer, false), rsReport) << buffer;
  EXPECT_TRUE(PollFor(i, [](int32_t, const std::string& t) { return t.starts_with("7015;"); }).starts_with("7015;"));
  counter->Unplug();
  // Any status other than a report ends the wait as well, so a wrong error fails at once with its
  // text instead of after the full time limit.
  const std::string lost = PollFor(i, [](int32_t s, const std::string& t) {
    return s != rsReport || t.find("USB") != std::string::npos;
  });
  EXPECT_NE(lost.find("USB"), std::string::npos) << lost;
  counter->Replug();
  // The counter is asked to resume from its last time stamp; a stamp counts
  // once that request went out (stamps read before the loss may come first).
  const auto resumeAsked = [&] {
    for (const auto& w : counter->BulkOut())
      if (w.starts_with(Bytes({3, 0x85, 0x72}))) return true;
    return false;
  };
  bool resumed = false;
  const std::string again = PollFor(i, [&](int32_t, const std::string& t) {
    // Judged before resumed is updated. A stamp fetched in the poll that first notices the request
    // may be older than it, so that one only sets resumed, and the next stamp ends the wait.
    const bool fresh = resumed && t.starts_with("7015;");
    resumed = resumed || resumeAsked();
    return fresh;
  });
  EXPECT_TRUE(again.starts_with("7015;")) << again;
  EXPECT_TRUE(resumed);
  Multi_CloseConnection(i);
}

TEST_F(UsbE2ETest, ARecoveryHeldInItsOpenHoldsUpNoPoll) {
  auto counter = scope_.Bus->Add(0x16D0, 0x0610, "1A2B_Bench", "1-4");
  counter->SetMaxWaitMs(200);
  feeder_.Start([&](uint32_t s) { counter->PushBlock(test::CdcBlock(1, TimeStampFrame(s))); });
  const int32_t usb = Multi_CreateSource();
  char buffer[kMultiBufferSize] = "Bench";
  ASSERT_EQ(Multi_OpenConnection(usb, buffer, false), rsReport) << buffer;
  const int32_t demo = Multi_CreateSource();
  char demoOpen[kMultiBufferSize] = "DemoData";
  ASSERT_EQ(Multi_OpenConnection(demo, demoOpen, false), rsReport) << demoOpen;
  EXPECT_TRUE(PollFor(usb, [](int32_t, const std::string& t) { return t.starts_with("7015;"); }).starts_with("7015;"));

  // A failed transfer ends the stream; the re-open is held in the fake.
  counter->HoldOpens();
  // The hold must already be in place, or the recovery could finish its re-open before the test
  // sees it.
  counter->PushBulkInResult(kUsbErrorIO);
  std::vector<std::string> lines;
  const auto poll = [&](int32_t i) {
    char report[kMultiBufferSize] = {};
    int64_t time = -1;
    Multi_GetReportEx(i, report, time);
    return std::string(report);
  };
  const auto cap = std::chrono::steady_clock::now() + 30s;
  while (!counter->WaitOpenHeld(10)) {
    ASSERT_LT(std::chrono::steady_clock::now(), cap) << "the re-open never began";
    const std::string t = poll(usb);
    // The interruption may be told during this loop, and the check at the end searches these lines
    // for it.
    if (!t.empty()) lines.push_back(t);
  }
  // Polls of both sources return while the open is held; the other source's reports come.
  int usbPolls = 0, demoReports = 0;
  // If a poll waited for the open, this loop would never end, because ReleaseOpens comes later on
  // this same thread. A text here fails the test too, so the interruption has to come before the
  // hold is seen or after the release.
  for (; usbPolls < 200; ++usbPolls) EXPECT_EQ(poll(usb), "");
  while (demoReports < 3 && std::chrono::steady_clock::now() < cap + 30s) {
    if (!poll(demo).empty()) ++demoReports;
    else event_.WaitFor(20);
  }
  EXPECT_EQ(demoReports, 3);
  // A zero wait only asks for the present state: still held after all the polls above.
  EXPECT_TRUE(counter->WaitOpenHeld(0)) << "the polls returned while the open was held";

  counter->ReleaseOpens();
  const auto resumeAsked = [&] {
    for (const auto& w : counter->BulkOut())
      if (w.starts_with(Bytes({3, 0x85, 0x72}))) return true;
    return false;
  };
  bool resumed = false;
  const std::string again = PollFor(usb, [&](int32_t, const std::string& t) {
    // Stored before the decision, so on success the line returned is also the last one in lines.
    if (!t.empty()) lines.push_back(t);
    const bool fresh = resumed && t.starts_with("7015;");
    resumed = resumed || resumeAsked();
    return fresh;
  });
  EXPECT_TRUE(again.starts_with("7015;")) << again;
  // The interruption is told once, before the data that follow the resumption.
  const auto first = std::find(lines.begin(), lines.end(), "UsbDevice: Data transfer interrupted. Please wait...");
  // Must stop the test here, since *first below may not be read when nothing was found.
  ASSERT_NE(first, lines.end()) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), *first), 1);
  EXPECT_EQ(lines.back(), again);
  Multi_CloseConnection(usb);
  Multi_CloseConnection(demo);
}

TEST_F(UsbE2ETest, AHidCounterRunsThroughTheSourceApi) {
  auto counter = scope_.Bus->Add(0xC1CA, 0x0003, "77_Hid", "2-2");
  counter->SetMaxWaitMs(100);
  feeder_.Start([&](uint32_t s) { counter->PushHidReport(test::HidReport(TimeStampFrame(s))); });
  const int32_t i = Multi_CreateSource();
  char buffer[kMultiBufferSize] = "Hid";
  ASSERT_EQ(Multi_OpenConnection(i, buffer, false), rsReport) << buffer;
  const std::string stamp = PollFor(i, [](int32_t, const std::string& t) { return t.starts_with("7015;"); });
  EXPECT_TRUE(stamp.starts_with("7015;")) << stamp;
  Multi_CloseConnection(i);
  feeder_.Stop();
  const auto controls = counter->Controls();
  ASSERT_FALSE(controls.empty());
  // Only the leading bytes are compared, whatever follows them in the transfer. Unlike in the CDC
  // test, the place counts: {1, 0x01} must be the first transfer and {2, 0x85, 0x60} the last.
  EXPECT_EQ(controls.front().Data.substr(0, 2), Bytes({1, 0x01}));
  EXPECT_EQ(controls.back().Data.substr(0, 3), Bytes({2, 0x85, 0x60}));
}

}  // namespace
}  // namespace qmx
