// After an Allan restart the Allan engine waits: as long as any channel's
// relative frequency (or, outside the frequency modes, its phase residual)
// is 0 it is fed for no channel; once the gate has opened it stays open until
// the next restart. A real counter session on the simulator, paced by the
// test and read on this thread; channel 2 of the simulator runs exactly at
// its nominal frequency without noise while the test wants it at 0.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/sync_list.h"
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

constexpr double kNominal = 10'000'000.0;
constexpr double kNoise = 0.001;

class AllanGatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Multi_Finalize();
    CreateSyncList();
    ModifySourceDeviceFactories([this](TSourceDeviceFactories& f) {
      f.Simulator = [this](const TDeviceArgs& a) -> TDevicePtr {
        auto d = CreateSimulDevice(a.LogId, a.SourceIndex, a.Event, a.ResetEventOnEmpty);
        d->SetManualPace(true);
        d->SetNoiseSeed(11);
        d->SetChannelSignal(1, kNominal, kNoise);
        d->SetChannelSignal(2, kNominal, 0.0);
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

  // A counter session on two channels at 100 ms in the given mode.
  void Open(int32_t mode) {
    session_ = std::make_shared<TZTSessionItem>(-1, 0, nullptr, messages_.Callback());
    session_->SetOpenParams("DemoData", ctDemoNone, 0x00C000, "");
    ZtState::DemoRate(*session_) = 6;
    ZtState::DemoMode(*session_) = mode;
    ZtState::DemoChannels(*session_) = 2;
    ASSERT_EQ(session_->OpenDevice(), "");
    ASSERT_NE(sim_.load(), nullptr);
    const int32_t want = mode * 0x1000 + 0x0600;
    // The opening commands go out as the reports are read.
    for (int i = 0; i < 100 && (Store()->GetHeader().Header & 0x7F00) != want; ++i) ASSERT_TRUE(Run(1));
    ASSERT_EQ(Store()->GetHeader().Header & 0x7F00, want);
  }
  bool Run(uint32_t n) {
    if (!sim_.load()->StepCycles(n)) return false;
    return WaitUntil([&] {
      while (session_->GetReport()) {
      }
      return sim_.load()->GetBufferAmount() == 0;
    });
  }
  std::shared_ptr<TQMB_DataManagement> Store() const { return session_->GetQmbStore(); }
  int64_t Fed() const {
    const std::vector<int64_t> counts = Store()->GetAllanTauCounts();
    return counts.empty() ? 0 : counts[0];
  }
  // The Allan deviation of a channel at the shortest tau; 0 = none.
  double Adev(int32_t channel) const {
    const std::vector<double> v = Store()->GetAllanValues(channel);
    return v.empty() ? 0.0 : v[0];
  }
  std::string State() const {
    return fmt::format("tau counts {}, ADEV {:.3e} / {:.3e}, relative offsets {}",
                       fmt::join(Store()->GetAllanTauCounts(), " "), Adev(1), Adev(2),
                       fmt::join(Store()->GetLastFreqRelValues(false), " "));
  }

  std::atomic<TZT_SimulDevice*> sim_{nullptr};
  test::TMessageLog messages_;
  std::shared_ptr<TZTSessionItem> session_;
};

TEST_F(AllanGatesTest, AChannelAtZeroKeepsTheEngineShutForEveryChannelUntilItMoves) {
  struct TCase {
    const char* Name;
    int32_t Mode;
  };
  for (const TCase c : {TCase{"phase", 0}, TCase{"frequency", 2}}) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(Open(c.Mode));

    // Channel 2 at 0 from the start: nothing for channel 1 either.
    ASSERT_TRUE(Run(40));
    ASSERT_GT(Store()->GetFillCount(0), 30);
    EXPECT_EQ(Fed(), 0) << State();
    EXPECT_EQ(Adev(1), 0.0) << State();

    // Channel 2 moves: the gate opens for both.
    sim_.load()->SetChannelSignal(2, kNominal, kNoise);
    ASSERT_TRUE(Run(20));
    EXPECT_GT(Fed(), 10) << State();
    EXPECT_GT(Adev(1), 0.0) << State();
    EXPECT_GT(Adev(2), 0.0) << State();

    // Back at 0: the open gate stays open.
    sim_.load()->SetChannelSignal(2, kNominal, 0.0);
    const int64_t fed = Fed();
    ASSERT_TRUE(Run(10));
    EXPECT_EQ(Fed(), fed + 10) << State();

    // "Restart Calculation": shut again while channel 2 stays at 0.
    Store()->ResetAllan();
    ASSERT_TRUE(Run(20));
    EXPECT_EQ(Fed(), 0) << State();
    EXPECT_EQ(Adev(1), 0.0) << State();

    sim_.load()->SetChannelSignal(2, kNominal, kNoise);
    ASSERT_TRUE(Run(20));
    EXPECT_GT(Fed(), 10) << State();

    session_->CloseDevice(true);
    session_.reset();
  }
}

}  // namespace
}  // namespace qmx
