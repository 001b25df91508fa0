// A graph of two counters, offscreen, on two real counter sessions whose
// simulators the test paces (reports read on this thread): two counters of
// one serial number start only at a common time stamp, two of different
// serial numbers at equal time-stamp counts, none while a serial number is
// unknown; a side that falls more than 5 s plus its interval behind its
// store restarts the alignment with a cleared graph.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/sync_list.h"
#include "sessions/channel_data.h"
#include "qt_test_app.h"
#include "shots.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"
#include "transports/simul_device.h"
#include "views/graphic_child.h"
#include "wait_until.h"
#include "widgets/colors.h"
#include "widgets/plot.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

using test::WaitUntil;

constexpr TColor kRed = 0x0000FF;
constexpr TColor kGreen = 0x00C000;
constexpr TColor kBlue = 0xFF0000;
constexpr TColor kOlive = 0x008080;
constexpr uint32_t kUnknownSerial = 0xFFFFFFFFu;

// The simulator writing commands at once (as to a USB or serial counter),
// with the serial number the test gives it.
class TNumberedSimul : public TZT_SimulDevice {
 public:
  TNumberedSimul(const TDeviceArgs& a, uint32_t serial)
      : TZT_SimulDevice(a.LogId, a.SourceIndex, a.Event, a.ResetEventOnEmpty) {
    OwnCommandQueue = true;
    SetSerialNumberValue(serial);
    SetManualPace(true);
  }
};

class GraphTwoCountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    Multi_Finalize();
    CreateSyncList();
    ModifySourceDeviceFactories([this](TSourceDeviceFactories& f) {
      f.Simulator = [this](const TDeviceArgs& a) -> TDevicePtr {
        const int n = made_.fetch_add(1);
        auto d = std::make_unique<TNumberedSimul>(a, serials_[size_t(n)]);
        sims_[size_t(n)].store(d.get());
        return d;
      };
    });
  }
  void TearDown() override {
    view_.reset();
    for (auto& s : sessions_)
      if (s) s->CloseDevice(true);
    for (auto& s : sessions_) s.reset();
    Multi_Finalize();
    ResetSourceDeviceFactories();
    FreeSyncList();
  }

  // Session n (0 A, 1 B): phase on two channels at 100 ms.
  void Open(int n, uint32_t serial) {
    serials_[size_t(n)] = serial;
    auto s = std::make_shared<TZTSessionItem>(-1, n, nullptr,
                                              [](int32_t, int32_t, int32_t, const std::string&, int32_t, bool) {});
    s->SetOpenParams("DemoData", ctDemoNone, n == 0 ? 0x0000C0 : 0x00C000, "");
    ZtState::DemoRate(*s) = 6;
    ZtState::DemoMode(*s) = 0;
    ZtState::DemoChannels(*s) = 2;
    SetChannelDataColor(s->Channels, 1, n == 0 ? kRed : kGreen);
    SetChannelDataColor(s->Channels, 2, n == 0 ? kBlue : kOlive);
    ASSERT_EQ(s->OpenDevice(), "");
    ASSERT_EQ(made_.load(), n + 1);
    sessions_[size_t(n)] = s;
  }
  // Lets the simulators of the given sessions make n cycles each and reads
  // every report they made.
  bool Run(uint32_t n, std::vector<int> which = {0, 1}) {
    for (int k : which)
      if (!sims_[size_t(k)].load()->StepCycles(n)) return false;
    return WaitUntil([&] {
      bool empty = true;
      for (int k : which) {
        while (sessions_[size_t(k)]->GetReport()) {
        }
        empty = empty && sims_[size_t(k)].load()->GetBufferAmount() == 0;
      }
      return empty;
    });
  }
  void MakeView(bool two) {
    view_ = std::make_unique<TGraphicChild>(1, TChildNotifyCallback{});
    view_->setAttribute(Qt::WA_DeleteOnClose, false);
    view_->SetMainSession(sessions_[0].get(), 0, false);
    view_->OnFormCreate();
    view_->resize(QSize(632, 380));
    view_->show();
    QApplication::processEvents();
    if (two) view_->SetSecondSession(sessions_[1].get(), 1, false);
  }
  // Runs both simulators a cycle at a time with a refresh after each.
  bool RunAndShow(int cycles, std::vector<int> which = {0, 1}) {
    for (int i = 0; i < cycles; ++i) {
      if (!Run(1, which)) return false;
      view_->UpdateDisplay();
    }
    return true;
  }
  // Trace pixels (of any channel's colour) in the plot columns [from, to),
  // below and above the unit marks in the corners.
  int32_t TracePixels(int32_t from, int32_t to) const {
    const QImage& img = view_->Grafik().Bitmap();
    std::vector<QRgb> colours;
    for (TColor c : {kRed, kBlue, kGreen, kOlive}) colours.push_back(ToQColor(c).rgb() & 0xFFFFFF);
    int32_t n = 0;
    for (int32_t x = TZT_Plot::kLeft + from; x < TZT_Plot::kLeft + to; ++x)
      for (int32_t y = TZT_Plot::kTop + 16; y < view_->Grafik().Bottom() - 16; ++y)
        if (std::find(colours.begin(), colours.end(), img.pixel(x, y) & 0xFFFFFF) != colours.end()) ++n;
    return n;
  }
  std::string State() const {
    const auto& a = view_->Side(1);
    const auto& b = view_->Side(2);
    return fmt::format("DataX {}/{}, PlotX {}/{}, LastTimeStamp {}/{}, stores {}/{} s, {}/{} stamps", a.DataX[0],
                       b.DataX[0], a.PlotX[0], b.PlotX[0], a.LastTimeStamp, b.LastTimeStamp,
                       sessions_[0]->GetQmbStore()->GetLastTimeStamp(),
                       sessions_[1] ? sessions_[1]->GetQmbStore()->GetLastTimeStamp() : -1,
                       sessions_[0]->GetQmbStore()->GetTimeStampCount(),
                       sessions_[1] ? sessions_[1]->GetQmbStore()->GetTimeStampCount() : -1);
  }

  std::array<uint32_t, 2> serials_{};
  std::array<std::atomic<TNumberedSimul*>, 2> sims_{};
  std::atomic<int> made_{0};
  std::array<std::shared_ptr<TZTSessionItem>, 2> sessions_;
  std::unique_ptr<TGraphicChild> view_;
};

// Counters of one serial number share one clock: they start at a common time
// stamp. Counters of different serial numbers start at equal time-stamp
// counts, whatever their clocks show. An unknown serial number starts
// nothing.
TEST_F(GraphTwoCountersTest, TheSerialNumbersDecideHowTwoCountersStart) {
  struct TCase {
    const char* Name;
    uint32_t SerialA;
    uint32_t SerialB;
    int AheadCycles;  // A's clock ahead of B's
    bool Draws;
  };
  for (const TCase c : {TCase{"one serial number, clocks in step", 7001, 7001, 0, true},
                        TCase{"one serial number, A's clock 5 s ahead", 7001, 7001, 50, false},
                        TCase{"two serial numbers, A's clock 5 s ahead", 7001, 7002, 50, true},
                        TCase{"B's serial number unknown, clocks in step", 7001, kUnknownSerial, 0, false}}) {
    SCOPED_TRACE(c.Name);
    made_ = 0;
    ASSERT_NO_FATAL_FAILURE(Open(0, c.SerialA));
    if (c.AheadCycles > 0) {
      ASSERT_TRUE(Run(uint32_t(c.AheadCycles), {0}));
    }
    ASSERT_NO_FATAL_FAILURE(Open(1, c.SerialB));
    // The graph opens on counters that measure.
    ASSERT_TRUE(Run(3));
    MakeView(true);
    ASSERT_TRUE(RunAndShow(60));
    test::SaveShot(view_->grab().toImage(),
                   fmt::format("graph_two_counters_{}_{}_{}.png", c.SerialA == c.SerialB ? "same" : "other",
                               c.SerialB == kUnknownSerial ? "unknown" : "known", c.AheadCycles));
    if (c.Draws) {
      EXPECT_NE(view_->Side(1).DataX[0], -1) << State();
      EXPECT_GT(view_->Side(1).PlotX[0], 20) << State();
      EXPECT_EQ(view_->Side(2).PlotX[0], view_->Side(1).PlotX[0]) << State();
      EXPECT_GT(TracePixels(0, 20), 0) << "drawn; " << State();
    } else {
      EXPECT_EQ(view_->Side(1).DataX[0], -1) << State();
      EXPECT_EQ(view_->Side(2).DataX[0], -1) << State();
      EXPECT_EQ(view_->Side(1).PlotX[0], 0) << State();
      EXPECT_EQ(TracePixels(0, view_->AnzX()), 0) << "nothing drawn; " << State();
    }
    view_.reset();
    for (auto& s : sessions_) {
      s->CloseDevice(true);
      s.reset();
    }
  }
}

// Refreshes that stop while the counters go on (a window that was not
// refreshed for a while): more than 5 s plus the interval behind, a double
// graph clears and aligns its sides again; a single graph goes on where it
// stopped.
TEST_F(GraphTwoCountersTest, ASideFallingMoreThanFiveSecondsBehindRestartsTheAlignment) {
  struct TCase {
    const char* Name;
    bool Two;
    int Gap;  // cycles of 100 ms without a refresh
    bool Restarts;
  };
  for (const TCase c : {TCase{"double graph, 10 s behind", true, 100, true},
                        TCase{"double graph, 5 s behind", true, 50, false},
                        TCase{"single graph, 10 s behind", false, 100, false}}) {
    SCOPED_TRACE(c.Name);
    made_ = 0;
    ASSERT_NO_FATAL_FAILURE(Open(0, 7001));
    ASSERT_NO_FATAL_FAILURE(Open(1, 7001));
    const std::vector<int> which = c.Two ? std::vector<int>{0, 1} : std::vector<int>{0};
    ASSERT_TRUE(Run(3, which));
    MakeView(c.Two);
    ASSERT_TRUE(RunAndShow(60, which));
    const int32_t before = view_->Side(1).PlotX[0];
    ASSERT_GT(before, 45) << State();
    ASSERT_LT(before + c.Gap + 20, view_->AnzX()) << "the sweep must not wrap";
    ASSERT_GT(TracePixels(20, 40), 0) << State();

    ASSERT_TRUE(Run(uint32_t(c.Gap), which));
    view_->UpdateDisplay();
    test::SaveShot(view_->grab().toImage(), fmt::format("graph_behind_{}_{}.png", c.Two ? 2 : 1, c.Gap));
    if (c.Restarts) {
      EXPECT_LT(view_->Side(1).PlotX[0], 20) << "the plot starts again at column 0; " << State();
      EXPECT_EQ(TracePixels(20, 40), 0) << "the graph was cleared; " << State();
    } else {
      EXPECT_EQ(view_->Side(1).PlotX[0], before + c.Gap) << "every entry drawn on; " << State();
      EXPECT_GT(TracePixels(20, 40), 0) << "the earlier columns kept; " << State();
    }
    // Drawing goes on either way.
    const int32_t at = view_->Side(1).PlotX[0];
    ASSERT_TRUE(RunAndShow(10, which));
    EXPECT_EQ(view_->Side(1).PlotX[0], at + 10) << State();
    view_.reset();
    for (auto& s : sessions_) {
      s->CloseDevice(true);
      s.reset();
    }
  }
}

}  // namespace
}  // namespace qmx
