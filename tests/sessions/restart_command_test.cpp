// A re-centre request waits for the counter's next header announcement,
// which then only resets the phase differences: the store keeps its phases,
// residua and Allan deviations. Only a gate interval or mode command the
// counter took turns that announcement into a restart of the store. Real
// counter sessions on the simulator, paced by the test and read on this
// thread; the simulator stands for a counter that answers "Diff Reset" with
// a header announcement, and fails or throws on chosen writes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/circular_buffer.h"
#include "base/sync_list.h"
#include "base/utils.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"
#include "transports/simul_device.h"
#include "wait_until.h"
#include "zt_fixture.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

using test::WaitUntil;

constexpr char kReCentre = 0x0A;

// A counter as the simulator, with what a real one does on "Diff Reset": it
// announces its header again and its phases run on. Commands are written at
// once, as to a USB or serial counter, so that a write's failure is the
// command's answer: writes of the commands in Fail fail, those in Throw raise.
class TReCentringSimul : public TZT_SimulDevice {
 public:
  TReCentringSimul(int32_t logId, int32_t sourceIndex, TZT_Event* event, bool resetEventOnEmpty)
      : TZT_SimulDevice(logId, sourceIndex, event, resetEventOnEmpty) {
    OwnCommandQueue = true;
  }
  bool DeviceWrite(const std::string& command) override {
    if (Fail.count(command) != 0) {
      ErrorCode = ZT_WriteError;
      ErrorText = "write failed";
      return false;
    }
    if (Throw.count(command) != 0) throw std::runtime_error("device gone");
    if (command == std::string(1, kReCentre)) {
      std::string header(3, char(kSimulMarker));
      header += char(kSimulMessageMarker);
      header += char(0x70);
      header += char(0x20);
      header += char(2);
      header += char(uint8_t(GetMode() * 0x10 + GetRateIndex()));
      header += char(uint8_t(GetScrambler() * 0x10));
      return ReceiveBuffer->WriteAnsiStringAll(header);
    }
    return TZT_SimulDevice::DeviceWrite(command);
  }
  std::set<std::string> Fail;
  std::set<std::string> Throw;
};

class RestartCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Multi_Finalize();
    CreateSyncList();
    ModifySourceDeviceFactories([this](TSourceDeviceFactories& f) {
      f.Simulator = [this](const TDeviceArgs& a) -> TDevicePtr {
        auto d = std::make_unique<TReCentringSimul>(a.LogId, a.SourceIndex, a.Event, a.ResetEventOnEmpty);
        d->SetManualPace(true);
        d->SetNoiseSeed(7);
        sim_.store(d.get());
        return d;
      };
    });
  }
  void TearDown() override {
    if (session_) session_->CloseDevice(true);
    session_.reset();
    Multi_Finalize();
    ResetSourceDeviceFactories();
    FreeSyncList();
  }

  // A counter session measuring phase at 100 ms on two channels.
  void Open() {
    session_ = std::make_shared<TZTSessionItem>(-1, 0, nullptr, messages_.Callback());
    session_->SetOpenParams("DemoData", ctDemoNone, 0x00C000, "");
    ZtState::DemoRate(*session_) = 6;
    ZtState::DemoMode(*session_) = 0;
    ZtState::DemoChannels(*session_) = 2;
    ASSERT_EQ(session_->OpenDevice(), "");
    ASSERT_NE(sim_.load(), nullptr);
    // The opening commands go out as the reports are read.
    for (int i = 0; i < 100 && (Store()->GetHeader().Header & 0x7F00) != 0x0600; ++i) ASSERT_TRUE(Run(1));
    ASSERT_EQ(Store()->GetHeader().Header & 0x7F00, 0x0600) << "phase at 100 ms";
  }
  // Lets the simulator make n cycles and reads every report they made.
  bool Run(uint32_t n) {
    if (!sim_.load()->StepCycles(n)) return false;
    return Drain();
  }
  bool Drain() {
    return WaitUntil([&] {
      while (session_->GetReport()) {
      }
      return sim_.load()->GetBufferAmount() == 0;
    });
  }
  std::shared_ptr<TQMB_DataManagement> Store() const { return session_->GetQmbStore(); }

  std::atomic<TReCentringSimul*> sim_{nullptr};
  test::TMessageLog messages_;
  std::shared_ptr<TZTSessionItem> session_;
};

TEST_F(RestartCommandTest, OnlyACommandTheCounterTookTurnsTheReCentreAnswerIntoARestart) {
  enum TFault { fNone, fFail, fThrow };
  struct TCase {
    const char* Name;
    std::string Command;
    TFault Fault;
    bool Accepted;
  };
  const std::vector<TCase> cases{
      {"interval index 14, refused by the source", ".", fNone, false},
      {"raw-data mode, refused by the source", "F", fNone, false},
      {"mode with the buffer-clear bit and no such mode, refused by the source", "\xC8", fNone, false},
      {"the same mode, its write fails", "@", fFail, false},
      {"the same interval, its write raises", "&", fThrow, false},
      {"the same mode, taken", "@", fNone, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    messages_.Clear();
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(Run(60));
    const std::vector<int64_t> allanBefore = Store()->GetAllanTauCounts();
    const int32_t filledBefore = Store()->GetFillCount(0);
    ASSERT_FALSE(allanBefore.empty()) << "no Allan deviations yet";
    ASSERT_GT(filledBefore, 40);

    session_->RequestReCenter();
    if (c.Fault == fFail) sim_.load()->Fail.insert(c.Command);
    if (c.Fault == fThrow) sim_.load()->Throw.insert(c.Command);
    const size_t refusedBefore = messages_.WithCode(76).size();
    EXPECT_EQ(session_->SendCommand(c.Command), c.Accepted);
    EXPECT_EQ(messages_.WithCode(76).size() - refusedBefore, c.Accepted ? 0u : 1u);
    EXPECT_EQ(ZtState::RestartCommandsSent(*session_), c.Accepted ? 1 : 0);
    ASSERT_TRUE(session_->SendCommand(std::string(1, kReCentre)));
    ASSERT_TRUE(Drain());
    ASSERT_TRUE(Run(3));

    EXPECT_FALSE(ZtState::ReCenterPending(*session_)) << "the header announcement answered the re-centre";
    EXPECT_EQ(messages_.WithCode(16).size(), 1u) << "Phase difference resetted";
    const std::vector<int64_t> allanAfter = Store()->GetAllanTauCounts();
    const int32_t filledAfter = Store()->GetFillCount(0);
    if (c.Accepted) {
      EXPECT_LT(filledAfter, 10) << "the restarted store holds only the new run";
      EXPECT_TRUE(allanAfter.empty() || allanAfter[0] < allanBefore[0]) << "the Allan deviations start again";
    } else {
      EXPECT_EQ(filledAfter, filledBefore + 3) << "the store was reset";
      EXPECT_TRUE(!allanAfter.empty() && allanAfter[0] > allanBefore[0]) << "the Allan deviations were reset";
    }
    EXPECT_EQ(ZtState::RestartCommandsSent(*session_), 0);
    session_->CloseDevice(true);
    session_.reset();
  }
}

}  // namespace
}  // namespace qmx
