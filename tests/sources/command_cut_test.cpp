// A command that waits on its network counter (the counter takes the CMD and
// never answers) is cut by a close of the source or by Multi_CutCommand from
// another thread: it ends at once with an error in the source's log, the
// close goes on (its DISCONN is answered), and a command not cut still waits
// its whole time-out. "At once" is measured against the counter's own view:
// the cut command's connection was closed by the client before the counter
// held it for its time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/event_thread.h"
#include "sources/e2e_support.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"
#include "temp_dir.h"
#include "transports/fake_net_counter.h"
#include "transports/network_device.h"
#include "wait_until.h"

namespace qmx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The device and the counter both wait this long for the unanswered CMD.
constexpr int32_t kHangMs = 20000;

struct TCommandOutcome {
  int32_t Status = -1;
  std::string Text;
};

class CommandCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Multi_Finalize();
    Multi_SetReceiveEvent(&event_, false);
    ClearMissingDisconnects();
  }
  void TearDown() override {
    if (sender_.joinable()) sender_.join();
    Multi_Finalize();
    Multi_SetReceiveEvent(nullptr, false);
    SetNetworkDeviceHooks({});
    ResetSourceDeviceFactories();
    ClearMissingDisconnects();
  }

  // A source on a fake counter at ip whose answers are awaited answerMs, with
  // its debug log in the temporary folder.
  int32_t Open(const std::string& ip, int32_t answerMs, const std::string& logPart) {
    counter_ = std::make_unique<fake::FakeNetCounter>(ip);
    counter_->SetHangMs(answerMs);
    test::UseFakeNetCounter(*counter_);
    TNetworkDeviceHooks h = GetNetworkDeviceHooks();
    h.AnswerTimeoutMs = answerMs;
    SetNetworkDeviceHooks(h);
    const int32_t i = Multi_CreateSource();
    EXPECT_EQ(Multi_SetOutputPath(i, dir_.Path()), "");
    EXPECT_EQ(Multi_SetDebugLog(i, true, logPart), "");
    char buffer[kMultiBufferSize] = {};
    ip.copy(buffer, ip.size());
    EXPECT_EQ(Multi_OpenConnection(i, buffer, false), rsReport) << buffer;
    EXPECT_TRUE(counter_->WaitDataConnection());
    return i;
  }

  // Sends command on a thread of its own; the outcome lands in outcome_.
  void SendAside(int32_t i, const std::string& command) {
    sender_ = std::thread([this, i, command] {
      char buffer[kMultiBufferSize] = {};
      std::memcpy(buffer, command.data(), command.size());
      const int32_t status = Multi_SendCommand(i, buffer, int32_t(command.size()));
      std::lock_guard lock(outcomeLock_);
      outcome_.Status = status;
      outcome_.Text = buffer;
    });
  }
  TCommandOutcome Outcome() {
    std::lock_guard lock(outcomeLock_);
    return outcome_;
  }
  std::string LogText(int32_t i) { return test::ReadFile(Multi_GetDebugLogFileName(i)); }

  TZT_Event event_;
  test::TTempDir dir_;
  std::unique_ptr<fake::FakeNetCounter> counter_;
  std::thread sender_;
  std::mutex outcomeLock_;
  TCommandOutcome outcome_;
};

// How the hanging command is cut, and what follows.
struct TCutCase {
  const char* Name;
  const char* Ip;
  std::function<void(int32_t)> Cut;
  bool Closes;
};

TEST_F(CommandCutTest, ACutEndsTheHangingCommandLongBeforeItsTimeOut) {
  const TCutCase cases[] = {
      {"close", "127.0.0.60", [](int32_t i) { Multi_CloseConnection(i); }, true},
      {"cut", "127.0.0.61", [](int32_t i) { Multi_CutCommand(i); }, false},
  };
  for (const TCutCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int32_t i = Open(c.Ip, kHangMs, c.Name);
    counter_->Script("CMD", {fake::kNoAnswer});
    SendAside(i, "\x01");
    // The counter holds the request.
    ASSERT_TRUE(counter_->WaitRequests("CMD", 1));
    const auto start = Clock::now();
    c.Cut(i);
    const auto cutMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The cut returned before the counter saw its own time-out end the
    // request: the client gave the request up.
    EXPECT_EQ(counter_->HangsTimedOut(), 0);
    EXPECT_TRUE(counter_->WaitHangsLeft(1));
    EXPECT_LT(cutMs, kHangMs / 2);
    std::printf("%s: the cut returned after %lld ms (command time-out %d ms)\n", c.Name,
                static_cast<long long>(cutMs), kHangMs);
    sender_.join();
    const TCommandOutcome o = Outcome();
    EXPECT_NE(o.Status, rsReport);
    EXPECT_NE(o.Text.find("Command (01) failed: request cancelled"), std::string::npos) << o.Text;
    if (c.Closes) {
      // The close went on: its DISCONN was sent and answered.
      EXPECT_EQ(counter_->CountNamed("DISCONN"), 1u);
      EXPECT_FALSE(Multi_GetSource(i)->IsOpen());
    } else {
      // The source stays open and the next command is answered.
      EXPECT_TRUE(Multi_GetSource(i)->IsOpen());
      char command[kMultiBufferSize] = "\x01";
      EXPECT_EQ(Multi_SendCommand(i, command, 1), rsReport) << command;
      EXPECT_EQ(counter_->CountNamed("CMD"), 2u);
      Multi_CloseConnection(i);
    }
    const std::string log = LogText(i);
    EXPECT_NE(log.find("request cancelled"), std::string::npos) << log;
    counter_.reset();
  }
}

// A command that nobody cuts waits its whole time-out, also after a cut
// (here a short one: 1.5 s).
TEST_F(CommandCutTest, ACommandNotCutWaitsItsWholeTimeOut) {
  const int32_t i = Open("127.0.0.62", 1500, "NotCut");
  counter_->Script("CMD", {fake::kNoAnswer});
  SendAside(i, "\x01");
  ASSERT_TRUE(counter_->WaitRequests("CMD", 1)) << Outcome().Text;
  Multi_CutCommand(i);
  sender_.join();
  // The next one hangs and ends by the device's time-out, not by a cut.
  counter_->SetHangMs(kHangMs);
  counter_->Script("CMD", {fake::kNoAnswer});
  const auto start = Clock::now();
  char command[kMultiBufferSize] = "\x01";
  EXPECT_NE(Multi_SendCommand(i, command, 1), rsReport);
  // Its whole time-out (the socket's wait may end a fraction of a millisecond early).
  EXPECT_GE(Clock::now() - start, 1450ms);
  EXPECT_NE(std::string(command).find("timed out"), std::string::npos) << command;
  EXPECT_TRUE(counter_->WaitHangsLeft(2));
  EXPECT_EQ(counter_->HangsTimedOut(), 0);
  Multi_CloseConnection(i);
}

}  // namespace
}  // namespace qmx
