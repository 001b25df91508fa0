#pragma once
// The demo road with simulators the test paces: each session's simulator,
// in the order the sessions open, makes its reports only when the test
// lets it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "demo_road.h"
#include "sources/source_devices.h"
#include "transports/simul_device.h"
#include "wait_until.h"

namespace qmx::test {

template <int N>
class TPacedRoadTest : public TDemoRoadTest {
 protected:
  void SetUp() override {
    TDemoRoadTest::SetUp();
    ModifySourceDeviceFactories([this](TSourceDeviceFactories& f) {
      f.Simulator = [this](const TDeviceArgs& a) -> TDevicePtr {
        auto d = CreateSimulDevice(a.LogId, a.SourceIndex, a.Event, a.ResetEventOnEmpty);
        d->SetManualPace(true);
        PrepareSimulator(*d);
        const int n = made_.fetch_add(1);
        if (n < N) sims_[size_t(n)].store(d.get());
        return d;
      };
    });
  }
  void TearDown() override {
    TDemoRoadTest::TearDown();
    ResetSourceDeviceFactories();
  }
  // A fixture's settings of each simulator as it is made.
  virtual void PrepareSimulator(TZT_SimulDevice&) {}

  // Lets every simulator make n reports, then waits until the report thread
  // has taken them all.
  bool Produce(uint32_t n) {
    for (auto& s : sims_) {
      if (!s.load()->StepCycles(n)) return false;
    }
    return WaitUntil([&] {
      for (auto& s : sims_) {
        if (s.load()->GetBufferAmount() != 0) return false;
      }
      return true;
    }, std::chrono::seconds(120));
  }
  bool ProduceUntil(const std::function<bool()>& done, uint32_t step) {
    for (int k = 0; k < 2000; ++k) {
      if (done()) return true;
      if (!Produce(step)) return false;
    }
    return done();
  }

  std::array<std::atomic<TZT_SimulDevice*>, N> sims_{};
  std::atomic<int> made_{0};
};

}  // namespace qmx::test
