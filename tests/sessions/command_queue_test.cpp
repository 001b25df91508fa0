// The counter session's command queue on real sessions: the built-in
// simulator behind the source API, the real report thread. The caller hands
// a command over and returns; the session's command worker applies the
// commands in order; a close drops what is still queued, with one log line.
// The simulator is wrapped at the device factory: it records what reaches
// the device and can hold a write on a gate (a device that does not answer).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/event_thread.h"
#include "base/logger.h"
#include "base/utils.h"
#include "sessions/report_thread.h"
#include "sessions/session_command_queue.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"
#include "temp_dir.h"
#include "transports/simul_device.h"
#include "wait_until.h"
#include "zt_fixture.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

using test::WaitUntil;
using namespace std::chrono_literals;

// What reached the simulator, and a gate that holds the writes of chosen
// commands until it opens.
struct TDeviceWrites {
  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<std::string> Written;
  std::string HoldOn;  // a write of this command waits while Held
  bool Held = false;
  bool Holding = false;  // a write waits at the gate

  std::vector<std::string> Snapshot() {
    std::lock_guard lock(Mutex);
    return Written;
  }
  void Open() {
    std::lock_guard lock(Mutex);
    Held = false;
    Changed.notify_all();
  }
};

class TGatedSimul : public TZT_SimulDevice {
 public:
  TGatedSimul(const TDeviceArgs& a, TDeviceWrites& writes)
      : TZT_SimulDevice(a.LogId, a.SourceIndex, a.Event, a.ResetEventOnEmpty), writes_(writes) {}
  bool DeviceWrite(const std::string& command) override {
    {
      std::unique_lock lock(writes_.Mutex);
      writes_.Written.push_back(command);
      if (command == writes_.HoldOn && writes_.Held) {
        writes_.Holding = true;
        writes_.Changed.notify_all();
        writes_.Changed.wait(lock, [&] { return !writes_.Held; });
        writes_.Holding = false;
      }
    }
    return TZT_SimulDevice::DeviceWrite(command);
  }

 private:
  TDeviceWrites& writes_;
};

class CommandQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Multi_Finalize();
    Multi_SetReceiveEvent(&event_, false);
    ModifySourceDeviceFactories([this](TSourceDeviceFactories& f) {
      f.Simulator = [this](const TDeviceArgs& a) -> TDevicePtr { return std::make_unique<TGatedSimul>(a, writes_); };
    });
    CreateSyncList();
    logId_ = NewLogger();
    logFile_ = dir_.Path() + "session.txt";
    LogSetFileName(logId_, logFile_);
  }
  void TearDown() override {
    writes_.Open();
    thread_.reset();
    registry_.Clear();
    session_.reset();
    Multi_Finalize();
    Multi_SetReceiveEvent(nullptr, false);
    ResetSourceDeviceFactories();
    FreeSyncList();
    LogSetFileName(logId_, "");
  }

  // A simulator counter at 100 ms, opened, its reports read by the report
  // thread, the open's commands through.
  void Open() {
    session_ = std::make_shared<TZTSessionItem>(logId_, 0, nullptr, messages_.Callback());
    session_->SetOpenParams("DemoData", ctUSB, 0x00FF00, "Sim");
    ZtState::DemoRate(*session_) = 6;
    registry_.SetSession(0, session_);
    ASSERT_EQ(session_->OpenDevice(), "");
    thread_ = std::make_unique<TQMX_ReportThread>(registry_, &event_, messages_.Callback());
    ASSERT_TRUE(WaitUntil([&] { return ZtState::Mode(*session_).load() != 255 && ZtState::IntervalIndex(*session_).load() == 6; }));
    opened_ = writes_.Snapshot().size();
    messages_.Clear();
  }
  // The queued commands that reached the device after the open (without
  // the report thread's own reads such as $02).
  std::vector<std::string> WrittenSinceOpen() {
    const std::vector<std::string> all = writes_.Snapshot();
    std::vector<std::string> r;
    for (size_t i = opened_; i < all.size(); ++i)
      if (!all[i].empty() && uint8_t(all[i][0]) >= 0x20) r.push_back(all[i]);
    return r;
  }
  std::vector<std::string> InfoTexts() {
    std::vector<std::string> r;
    for (const auto& m : messages_.WithCode(75)) r.push_back(m.Text);
    return r;
  }
  std::string LogText() {
    LogFlush(10'000);
    std::ifstream in(logFile_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test::TTempDir dir_;
  int32_t logId_ = -1;
  std::string logFile_;
  TZT_Event event_;
  TDeviceWrites writes_;
  test::TMessageLog messages_;
  TSessionRegistry registry_;
  std::shared_ptr<TZTSessionItem> session_;
  std::unique_ptr<TQMX_ReportThread> thread_;
  size_t opened_ = 0;
};

TEST_F(CommandQueueTest, CommandsReachTheDeviceInTheOrderTheyWereQueued) {
  ASSERT_NO_FATAL_FAILURE(Open());
  struct TCase {
    std::string Command;
    std::string Caption;
  };
  const TCase cases[] = {{"B", "Mode Frequency"}, {")", "Interval 1s"},    {"@", "Mode Phase"},
                         {"P", "Scrambler Off"},  {"&", "Interval 100ms"}, {"C", "Mode Frequency Average"}};
  for (const TCase& c : cases) session_->QueueCommand(c.Command, c.Caption);
  ASSERT_TRUE(WaitUntil([&] { return session_->CommandsPending() == 0; }));
  std::vector<std::string> want;
  std::vector<std::string> infos;
  for (const TCase& c : cases) {
    want.push_back(c.Command);
    infos.push_back("Cmd " + c.Caption);
  }
  // The simulator writes what it took on its next polls.
  EXPECT_TRUE(WaitUntil([&] { return WrittenSinceOpen().size() >= want.size(); }));
  EXPECT_EQ(WrittenSinceOpen(), want);
  EXPECT_EQ(InfoTexts(), infos);
  // The device ends in the state of the last mode and interval.
  EXPECT_TRUE(WaitUntil([&] { return ZtState::Mode(*session_).load() == 3 && ZtState::IntervalIndex(*session_).load() == 6; }));
}

// The simulator takes a command into the source and writes it on the next
// poll: a write held at the device's gate holds the poll and, with it, the
// source's device lock, which the next command waits for. The callers still
// return at once; closing the session drops what is queued (one log line),
// the waiting command ends with the device, and nothing dropped is sent.
TEST_F(CommandQueueTest, CloseDropsTheQueuedCommandsWithOneLogLine) {
  ASSERT_NO_FATAL_FAILURE(Open());
  {
    std::lock_guard lock(writes_.Mutex);
    writes_.HoldOn = "B";
    writes_.Held = true;
  }
  session_->QueueCommand("B", "Mode Frequency");
  {
    std::unique_lock lock(writes_.Mutex);
    ASSERT_TRUE(writes_.Changed.wait_for(lock, 10s, [&] { return writes_.Holding; })) << "not at the device";
  }
  // Each call returns while the device holds; the first waits for the
  // device, the others stay queued.
  session_->QueueCommand(")", "Interval 1s");
  session_->QueueCommand("@", "Mode Phase");
  session_->QueueCommand("P", "Scrambler Off");
  // The worker is at the source with ")" (logged just before the call).
  ASSERT_TRUE(WaitUntil([&] { return LogText().find(".SendCommand 29") != std::string::npos; }));
  EXPECT_EQ(session_->CommandsPending(), 3u);
  // Removed as the window does: out of the report thread's list, closed on a
  // worker, its command worker ended there.
  registry_.RemoveSession(0);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    session_->CloseDevice(true);
    session_->StopCommands();
    closed = true;
  });
  // The close dropped the queued commands at once; the waiting one goes on.
  EXPECT_TRUE(WaitUntil([&] { return session_->CommandsPending() == 1; }));
  EXPECT_FALSE(closed.load());
  writes_.Open();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(session_->CommandsPending(), 0u);
  EXPECT_EQ(WrittenSinceOpen(), (std::vector<std::string>{"B"}));
  const std::string log = LogText();
  const std::string line = "CommandQueue: 2 queued command(s) dropped: Cmd Mode Phase, Cmd Scrambler Off";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("dropped"), log.rfind("dropped")) << "one line";
  // A command queued after the close finds no connection: error 76, not sent.
  messages_.Clear();
  session_->QueueCommand("&", "Interval 100ms");
  ASSERT_TRUE(WaitUntil([&] { return !messages_.WithCode(76).empty(); }));
  EXPECT_EQ(WrittenSinceOpen(), (std::vector<std::string>{"B"}));
}

// A session removed and let go while many commands are queued: it goes
// without waiting for them; what was applied is a prefix of the queue in its
// order, the rest is dropped with one log line.
TEST_F(CommandQueueTest, RemovedSessionGoesWithItsQueuedCommands) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string rates = " !\"#$%&'()*+,-";
  std::vector<std::string> queued;
  for (int round = 0; round < 4; ++round)
    for (char c : rates) {
      queued.push_back(std::string(1, c));
      session_->QueueCommand(queued.back(), fmt::format("Interval {}", int(c) - 32));
    }
  registry_.RemoveSession(0);
  std::weak_ptr<TZTSessionItem> gone = session_;
  session_.reset();
  ASSERT_TRUE(WaitUntil([&] { return gone.expired(); })) << "the session did not go";
  thread_.reset();
  const size_t applied = messages_.WithCode(75).size();
  const std::vector<std::string> written = WrittenSinceOpen();
  ASSERT_LE(written.size(), applied);
  EXPECT_TRUE(std::equal(written.begin(), written.end(), queued.begin())) << "out of order";
  const std::string log = LogText();
  EXPECT_EQ(log.find("dropped"), log.rfind("dropped")) << "one line";
  if (applied < queued.size()) {
    // The report thread's own commands (the QHR read after the version
    // report) may be queued among them and dropped with them.
    const size_t at = log.find("queued command(s) dropped: ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    size_t dropped = 0;
    for (size_t p = line.find("Cmd Interval "); p != std::string::npos; p = line.find("Cmd Interval ", p + 1)) ++dropped;
    EXPECT_EQ(dropped, queued.size() - applied) << line;
  }
}

// The queue alone: commands posted from several threads run one at a time,
// each thread's in its order; a command that throws is logged and the next
// one runs.
TEST(SessionCommandQueue, OneAtATimeInOrderAndAThrowingCommandIsLogged) {
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<std::pair<int, int>> ran;
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  {
    TSessionCommandQueue q([&](const std::string& t) {
      std::lock_guard lock(m);
      lines.push_back(t);
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
      posters.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i)
          q.Post(fmt::format("{}/{}", t, i), [&, t, i] {
            if (inside.fetch_add(1) != 0) ++overlap;
            {
              std::lock_guard lock(m);
              ran.emplace_back(t, i);
            }
            inside.fetch_sub(1);
          });
      });
    for (auto& p : posters) p.join();
    q.Post("throws", [] { throw std::runtime_error("bad"); });
    std::atomic<bool> after{false};
    q.Post("after", [&] { after = true; });
    ASSERT_TRUE(WaitUntil([&] { return q.Pending() == 0; }));
    EXPECT_TRUE(after.load());
    q.Stop();
    // A new worker after a stop.
    std::atomic<bool> again{false};
    q.Post("again", [&] { again = true; });
    ASSERT_TRUE(WaitUntil([&] { return again.load(); }));
    q.Close();
    EXPECT_FALSE(q.Post("closed", [] {}));
  }
  EXPECT_EQ(overlap.load(), 0);
  ASSERT_EQ(ran.size(), 200u);
  std::array<int, 4> next{};
  for (const auto& [t, i] : ran) {
    EXPECT_EQ(i, next[size_t(t)]) << "thread " << t;
    next[size_t(t)] = i + 1;
  }
  std::lock_guard lock(m);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "CommandQueue: throws failed: bad"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "CommandQueue: closed, closed dropped"), lines.end());
}

}  // namespace
}  // namespace qmx
