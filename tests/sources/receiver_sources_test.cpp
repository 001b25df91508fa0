// Two instances on loopback in one process: a real data server fed with
// report lines and archive records, and sources of this instance that
// receive them through the source API; and a text recording as a source.
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/event_thread.h"
#include "base/hirestime.h"
#include "base/qmx_settings.h"
#include "base/utils.h"
#include "dataserver/archive_store.h"
#include "dataserver/tcp_server.h"
#include "protocol/base_device.h"
#include "sources/source_api.h"
#include "sources/e2e_support.h"
#include "sources/source_devices.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace qmx {
namespace {

// A real server on loopback feeds a source that is opened and polled through the Multi_ calls, and
// the tests compare the status and text pairs that come back with what was sent or recorded. A
// server test calls StartServer, opens a source on port_ and, for live data, waits until the
// server counts the client before it feeds lines. Poll gathers reports and failures in one list,
// so a test can check both the lines and the status that ended them. The recording tests use the
// same path from Open to Poll with a file and no server.
struct Polled {
  int32_t Status;
  std::string Text;
};

class ReceiverSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Multi_Finalize();
    Multi_SetReceiveEvent(&event_, false);
  }
  // Sources go first, while the event and the server they use still exist. The event and the tick
  // source are then taken back, since both lead into this fixture, which is about to be destroyed.
  void TearDown() override {
    Multi_Finalize();
    Multi_SetReceiveEvent(nullptr, false);
    ResetSourceDeviceFactories();
    server_.reset();
    SetTickSource({});
  }
  // Port 0 lets the system pick a free port, and port_ holds the one in use. A failed ASSERT here
  // leaves only this helper, not the test that called it.
  void StartServer(uint16_t port = 0) {
    server_ = std::make_unique<TZT_TcpServer>(-1, "127.0.0.1", dir_.Path(), std::string(kDefaultTcpAuthLine));
    ASSERT_TRUE(server_->StartServer(port)) << server_->LastError();
    port_ = server_->Port();
  }
  // Without an index a new source is created; with one, that source is opened again. The string
  // must be shorter than the buffer: the copy writes no terminator and relies on the zeroed rest.
  // The same buffer brings back the reason of a refusal.
  int32_t Open(const std::string& open, int32_t index = -1) {
    const int32_t i = index >= 0 ? index : Multi_CreateSource();
    char buffer[kMultiBufferSize] = {};
    open.copy(buffer, open.size());
    EXPECT_EQ(Multi_OpenConnection(i, buffer, false), rsReport) << buffer;
    return i;
  }
  // Polls until `done` holds for what came (lines and failures), waiting on
  // the receive event while nothing is there; bounded by a generous cap.
  bool Poll(int32_t i, std::vector<Polled>& got, const std::function<bool(const std::vector<Polled>&)>& done,
            int ms = 30000) {
    // The cap runs on the steady clock, so it also ends a wait in a test that has stopped the tick
    // source.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      char buffer[kMultiBufferSize] = {};
      int64_t time = 0;
      const int32_t status = Multi_GetReportEx(i, buffer, time);
      // A report status with empty text means that nothing is there yet. A failure is kept even
      // when its text is empty.
      if (status != rsReport || buffer[0] != 0) {
        got.push_back({status, buffer});
        if (done(got)) return true;
      } else {
        event_.WaitFor(5);
      }
    }
    return done(got);
  }
  static std::vector<std::string> Lines(const std::vector<Polled>& got) {
    std::vector<std::string> lines;
    for (const auto& g : got)
      if (g.Status == rsReport) lines.push_back(g.Text);
    return lines;
  }

  TZT_Event event_;
  test::TTempDir dir_;
  std::unique_ptr<TZT_TcpServer> server_;
  uint16_t port_ = 0;
  std::atomic<TTicks> now_{500000};
};

TEST_F(ReceiverSourceTest, EveryLineArrivesInOrder) {
  StartServer();
  const int32_t i = Open(fmt::format("TCP:127.0.0.1:{}", port_));
  // The result of the wait can be dropped because the next assertion checks the count itself.
  test::WaitUntil([&] { return server_->ClientCount() != 0; });
  ASSERT_EQ(server_->ClientCount(), 1u);

  std::vector<std::string> lines = {"7016; 1", "0100; 1.25;2.5"};
  for (int n = 0; n < 2000; ++n) lines.push_back(fmt::format("0100; {}.5", n));
  // Fed from another thread while this one polls.
  std::thread feeder([&] {
    for (const auto& l : lines) server_->TakeDllData(l);
  });
  std::vector<Polled> got;
  // The count takes in failures too: 2 + 2000 lines make 2002 entries. Had a failure taken the
  // place of a line, Lines would drop it and the comparison below would fail.
  const bool done = Poll(i, got, [&](const std::vector<Polled>& g) { return g.size() >= lines.size(); });
  // Joined before the assertion, because returning with a joinable thread would end the whole
  // program.
  feeder.join();
  ASSERT_TRUE(done) << got.size();
  EXPECT_EQ(Lines(got), lines);

  // The array has the full buffer size although the command is one byte, because the refusal text
  // is written back into it.
  char command[kMultiBufferSize] = "\x81";
  EXPECT_EQ(Multi_SendCommand(i, command, 1), rsCommandIgnored);
  EXPECT_STREQ(command, "Commands not supported");
  EXPECT_EQ(Multi_GetSerialNumberValue(i) >= 1, true);
}

TEST_F(ReceiverSourceTest, ServerKilledAndRestarted) {
  SetTickSource([this] { return now_.load(); });
  StartServer();
  // Kept apart from port_, which the second StartServer sets anew; the restart must use the same
  // port.
  const uint16_t port = port_;
  const int32_t i = Open(fmt::format("TCP:127.0.0.1:{}", port));
  ASSERT_TRUE(test::WaitUntil([&] { return server_->ClientCount() != 0; }) && server_->ClientCount() == 1);
  server_->TakeDllData("7016; 1");
  std::vector<Polled> got;
  ASSERT_TRUE(Poll(i, got, [](const std::vector<Polled>& g) { return !g.empty(); }));
  EXPECT_EQ(got.back().Text, "7016; 1");

  server_.reset();  // killed: the data connection ends
  // The list still holds the first report, so the condition looks at the last entry alone.
  ASSERT_TRUE(Poll(i, got, [](const std::vector<Polled>& g) { return g.back().Status != rsReport; }));
  EXPECT_EQ(got.back().Status, rsServerDown);
  EXPECT_EQ(got.back().Text, "TCP-Server has closed");
  TSourceItem* source = Multi_GetSource(i);
  ASSERT_NE(source, nullptr);
  const auto deviceOpen = [&] {
    bool open = false;
    source->WithDevice([&](TZT_BaseDevice& d, TZT_ReportDevice&) { open = d.IsOpen; });
    return open;
  };
  EXPECT_TRUE(deviceOpen()) << "open until the silence check ends it";
  // The stopped clock jumps from 500000 to 510001, so the silence check is met without real
  // waiting. The polls after it give the source its chance to act, and their results don't matter.
  now_ += 10001;
  for (int n = 0; n < 5; ++n) {
    char buffer[kMultiBufferSize] = {};
    int64_t time = 0;
    Multi_GetReportEx(i, buffer, time);
  }
  EXPECT_FALSE(deviceOpen());

  // Restarted on its port: the source is opened again and receives.
  StartServer(port);
  ASSERT_EQ(port_, port);
  Open(fmt::format("TCP:127.0.0.1:{}", port), i);
  ASSERT_TRUE(test::WaitUntil([&] { return server_->ClientCount() != 0; }) && server_->ClientCount() == 1);
  server_->TakeDllData("7016; 2");
  // Without this, the entries from before the restart would satisfy the condition even if nothing
  // new came.
  got.clear();
  ASSERT_TRUE(Poll(i, got, [](const std::vector<Polled>& g) { return !g.empty(); }));
  EXPECT_EQ(got.back().Text, "7016; 2");
}

TEST_F(ReceiverSourceTest, ArchiveReplayThroughTheSourceApi) {
  StartServer();
  const auto at = [](int h, int m) { return EncodeDateTime({2026, 1, 1, h, m, 0, 0}); };
  // Each stored line: a length byte and a 7016 time stamp report.
  const auto stamps = test::StampLines;
  const std::string folder = server_->ArchivePath() + "MeasuringData_Archive/";
  std::filesystem::create_directories(folder);
  {
    // The block closes the stream, so the records are on disk before the source asks for them. The
    // first two cover 10:00 to 10:02 with five reports each; the third starts at 10:05, after the
    // requested end, so 5 + 5 = 10 reports are expected.
    std::ofstream f(folder + "20260101_100000.dat", std::ios::binary);
    f << EncodeStoreRecord({at(10, 0), at(10, 1), stamps(10, 5)}) << EncodeStoreRecord({at(10, 1), at(10, 2), stamps(15, 5)})
      << EncodeStoreRecord({at(10, 5), at(10, 6), stamps(99, 1)});
  }
  const int32_t i = Open(fmt::format("ARCHIVE:127.0.0.1:{} 20260101_100000;20260101_100200", port_));
  std::vector<Polled> got;
  ASSERT_TRUE(Poll(i, got, [](const std::vector<Polled>& g) { return g.back().Status != rsReport; }));
  const auto lines = Lines(got);
  EXPECT_EQ(lines.size(), 10u) << "the ten reports up to the end time, decoded";
  EXPECT_EQ(got.back().Status, rsClosed);
  EXPECT_EQ(got.back().Text, "End of archive data");
}

TEST_F(ReceiverSourceTest, TextRecordingThroughTheSourceApi) {
  std::vector<std::string> lines;
  std::string text;
  for (int n = 0; n < 200; ++n) {
    lines.push_back(fmt::format("7016; {}", n));
    // The line ends belong to the file only: the polled lines are compared with the ones that lack
    // them.
    text += lines.back() + "\r\n";
  }
  const std::string path = dir_.Write("src_ZT_ReportData.txt", text);
  const int32_t i = Open(path);
  EXPECT_TRUE(Multi_IsFileSource(i));
  char command[kMultiBufferSize] = "\x81";
  EXPECT_EQ(Multi_SendCommand(i, command, 1), rsCommandIgnored);
  EXPECT_STREQ(command, "Commands not supported");

  std::vector<Polled> got;
  ASSERT_TRUE(Poll(i, got, [](const std::vector<Polled>& g) { return g.back().Status != rsReport; }));
  EXPECT_EQ(Lines(got), lines);
  EXPECT_EQ(got.back().Status, rsClosed);
  EXPECT_EQ(got.back().Text, "File " + path + " EOF reached");
}


// A raw recording holds no reports: its open is refused with the reason and
// the open string, and nothing stays open. A text recording whose path also
// names a raw one opens as text.
TEST_F(ReceiverSourceTest, RawRecordingIsRefusedAtOpen) {
  const std::string raw = dir_.Write("ZT_RawData.bin", std::string(64, '\x55'));
  const std::string both = dir_.Write("ZT_RawData.bin_ZT_ReportData.txt", "7016; 1\r\n");
  const struct {
    std::string Open;
    int32_t Status;
    std::string Text;
  } cases[] = {
      {raw, rsErrorText, "No reports can be read from a raw data recording: " + raw},
      {raw + " LOOP_FOR_EVER", rsErrorText,
       "No reports can be read from a raw data recording: " + raw + " LOOP_FOR_EVER"},
      {both, rsReport, ""},
  };
  // Each case gets a source of its own, so what one open leaves behind can't affect the next. The
  // source that does open is left to the Multi_Finalize in TearDown.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Open);
    const int32_t i = Multi_CreateSource();
    char buffer[kMultiBufferSize] = {};
    c.Open.copy(buffer, c.Open.size());
    EXPECT_EQ(Multi_OpenConnection(i, buffer, false), c.Status);
    if (c.Status == rsReport) {
      EXPECT_TRUE(Multi_IsFileSource(i));
      std::vector<Polled> got;
      ASSERT_TRUE(Poll(i, got, [](const std::vector<Polled>& g) { return !Lines(g).empty(); }));
      EXPECT_EQ(Lines(got).front(), "7016; 1");
      continue;
    }
    EXPECT_EQ(std::string(buffer), c.Text);
    // Nothing of it stays open.
    EXPECT_FALSE(Multi_IsFileSource(i));
  }
}

}  // namespace
}  // namespace qmx
