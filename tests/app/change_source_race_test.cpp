// "Change Source..." renames a source while the session's worker re-opens
// it after a device fault: the assembled program with one simulated counter
// whose simulator says its server is gone when the test arms it; the poll
// that finds the fault waits until the test lets it go on. The user changes
// the source through the menu entry and the connection dialog while the
// fault is handled and again while the re-open runs; the worker copies the
// open string under its lock and the captions come from the published name
// (ThreadSanitizer sees every unguarded read of what the window writes).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "app/main_form.h"
#include "app/program.h"
#include "base/messages.h"
#include "program_support.h"
#include "sessions/report_thread.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"
#include "transports/simul_device.h"

namespace qmx {
namespace {

// Shared with the simulators the program makes (they may outlive the test's scope).
// The hold is a relaxed flag on purpose: a lock or condition variable
// between the test and the report thread would order the window's change
// before the worker's read for ThreadSanitizer and hide an unguarded read.
struct TFaultControl {
  std::atomic<bool> Armed{false};
  std::atomic<bool> Holding{false};
  std::atomic<bool> Go{false};
};

// The simulator, but once armed the poll that finds its server gone waits
// until the test lets it go on; the session's worker then re-opens the
// source after the fault.
class TFaultingSimul : public TZT_SimulDevice {
 public:
  TFaultingSimul(const TDeviceArgs& a, std::shared_ptr<TFaultControl> control)
      : TZT_SimulDevice(a.LogId, a.SourceIndex, a.Event, a.ResetEventOnEmpty), control_(std::move(control)) {}
  bool CheckDeviceClosed() override {
    if (control_->Armed.exchange(false, std::memory_order_relaxed)) {
      control_->Holding.store(true, std::memory_order_relaxed);
      while (!control_->Go.load(std::memory_order_relaxed)) std::this_thread::yield();
      control_->Holding.store(false, std::memory_order_relaxed);
      ErrorCode = ZT_Err_ServerDown;
      ErrorText = "server gone";
      return true;
    }
    return TZT_SimulDevice::CheckDeviceClosed();
  }

 private:
  std::shared_ptr<TFaultControl> control_;
};

class ChangeSourceRaceTest : public test::TProgramUserTest {
 protected:
  void TearDown() override {
    control_->Go.store(true, std::memory_order_relaxed);
    test::TProgramUserTest::TearDown();
    ResetSourceDeviceFactories();
  }

  bool Trigger(const QString& name) {
    QAction* a = test::MenuEntryNamed(program_->Form().SourceMenu(), name);
    EXPECT_NE(a, nullptr) << name.toStdString();
    if (a == nullptr || !a->isEnabled()) return false;
    a->trigger();
    return true;
  }
  std::shared_ptr<TZTSessionItem> Counter() const {
    return std::dynamic_pointer_cast<TZTSessionItem>(GetSessionByIndex(0));
  }
  // What a round that did not end left behind.
  std::string State() const {
    const auto s = Counter();
    std::string out = fmt::format("connected {}, commands pending {}, poll held {}, messages:",
                                  s != nullptr && s->Connected.load(), s != nullptr ? s->CommandsPending() : 0,
                                  control_->Holding.load(std::memory_order_relaxed));
    for (const auto& m : program_->Form().Messages().Snapshot()) out += fmt::format(" [{}] {};", m->Code, m->Text);
    return out;
  }
  int Told(const std::string& part) const {
    int n = 0;
    for (const auto& m : program_->Form().Messages().Snapshot()) n += m->Text.find(part) != std::string::npos;
    return n;
  }

  std::shared_ptr<TFaultControl> control_ = std::make_shared<TFaultControl>();
};

TEST_F(ChangeSourceRaceTest, RenamingTheSourceWhileAFaultReopensIt) {
  const std::shared_ptr<TFaultControl> control = control_;
  ModifySourceDeviceFactories([control](TSourceDeviceFactories& f) {
    f.Simulator = [control](const TDeviceArgs& a) -> TDevicePtr { return std::make_unique<TFaultingSimul>(a, control); };
  });
  {
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "SessionCount=1\nChildCount=0\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\n"
           "Session_0_ConnectionType=8\nSession_0_FriendlyName=Rack0\nSession_0_DemoRate=6\n"
           "Session_0_DemoChannels=2\nSession_0_ClearBuffer=False\n";
  }
  ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
  // The fault is armed once the open job has ended: Connected is set before
  // the open's commands, and a change waits for a running open.
  ASSERT_TRUE(test::RunEventsUntil(
      [&] { return Counter() != nullptr && Counter()->Connected.load() && !program_->Form().OpensPending(); }, 60000))
      << "the simulator never opened";

  // The user renames the source through "Change Source..." and its dialog.
  const auto rename = [&](int to) {
    const QString fromName = QString::fromStdString(fmt::format("Rack{}", to - 1));
    const QString toName = QString::fromStdString(fmt::format("Rack{}", to));
    Answer([fromName, toName](QWidget& d) {
      bool renamed = false;
      for (QLineEdit* e : d.findChildren<QLineEdit*>())
        if (e->isVisible() && e->text() == fromName) {
          e->setText(toName);
          renamed = true;
        }
      EXPECT_TRUE(renamed) << "no name field with " << fromName.toStdString();
      Click(d, "Ok");
    });
    ASSERT_TRUE(Trigger("Change Source..."));
    EXPECT_TRUE(answers_.empty()) << "the connection dialog did not show";
    ASSERT_TRUE(test::RunEventsUntil([&] { return Counter()->Snapshot()->FriendlyName == toName.toStdString(); }, 30000))
        << "the new name " << toName.toStdString() << " was not published";
  };

  const int connectedBefore = Told("Connected to: DemoData");
  control->Armed.store(true, std::memory_order_relaxed);
  ASSERT_TRUE(test::RunEventsUntil([&] { return control->Holding.load(std::memory_order_relaxed); }, 60000))
      << "the armed fault was not polled; " << State();
  // The poll that found the fault waits: the user changes the source in place, more than once.
  constexpr int kRenames = 3;
  for (int n = 1; n <= kRenames; ++n) {
    ASSERT_NO_FATAL_FAILURE(rename(n));
    EXPECT_TRUE(control->Holding.load(std::memory_order_relaxed)) << "the change waited for the poll";
  }
  // The fault goes on: the worker re-opens the source (reading its open
  // string); its close may follow.
  control->Go.store(true, std::memory_order_relaxed);
  ASSERT_NO_FATAL_FAILURE(rename(kRenames + 1));
  // Its "Connected to" is told inside the worker's command, which ends
  // with the close if one follows.
  ASSERT_TRUE(test::RunEventsUntil([&] {
    return !control->Holding.load(std::memory_order_relaxed) && Told("Connected to: DemoData") > connectedBefore &&
           Counter()->CommandsPending() == 0;
  }, 60000)) << "the fault's re-open did not connect; " << State();
  // A source the fault left closed the user opens again (the opening worker
  // reads the open string too), and renames it once more.
  if (!Counter()->Connected.load()) {
    ASSERT_TRUE(Trigger("Re-Open Source"));
    ASSERT_TRUE(test::RunEventsUntil([&] { return Counter()->Connected.load(); }, 60000))
        << "the source did not open again; " << State();
  }
  ASSERT_NO_FATAL_FAILURE(rename(kRenames + 2));
  EXPECT_EQ(Counter()->Snapshot()->FriendlyName, fmt::format("Rack{}", kRenames + 2));
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

}  // namespace
}  // namespace qmx
