// Views and info windows are refreshed by the display timer while sources
// are opened, closed, re-opened and recovering and the dialogs' results
// change sessions: run under ThreadSanitizer, no race and no lock-order
// report may come of it. A fake network counter on 127.0.0.51 feeds its data
// connection from a std::thread and then goes silent, so that its recovery
// runs meanwhile.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/main_form.h"
#include "base/utils.h"
#include "protocol/data_block_header.h"
#include "qt_test_app.h"
#include "sessions/report_thread.h"
#include "stamp_block.h"
#include "sessions/zt_session.h"
#include "shell_fixture.h"
#include "transports/fake_net_counter.h"
#include "transports/network_device.h"
#include "views/info_child.h"

namespace qmx {
namespace {

using test::StampBlock;

using namespace std::chrono_literals;

class ThreadStressTest : public test::ShellFixture {
 protected:
  void SetUp() override {
    test::TestApp();
    ShellFixture::SetUp();
    ClearMissingDisconnects();
  }
  void TearDown() override {
    ShellFixture::TearDown();
    SetNetworkDeviceHooks({});
    ClearMissingDisconnects();
  }
  void Start() {
    Make();
    shell_->ChooseConnection = [this](TConnectionChoice& c) {
      c.OpenString = nextOpenString_;
      c.FriendlyName = nextName_;
      c.SessionType = 0;
      return true;
    };
    form_->LosGehts();
    ASSERT_TRUE(form_->Started());
  }
  // The window's work for a while: display ticks (views, info windows, thread events).
  void Run(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      form_->Tick();
      std::this_thread::sleep_for(2ms);
    }
  }

  std::string nextOpenString_ = "DemoData";
  std::string nextName_;
};

TEST_F(ThreadStressTest, WindowRefreshesWhileSourcesOpenCloseReopenAndRecover) {
  fake::FakeNetCounter counter("127.0.0.51");
  TNetworkDeviceHooks h;
  h.CommandPort = counter.CommandPort();
  h.Ping = [](const std::string&, int32_t, std::string&) { return true; };
  h.AnswerTimeoutMs = 500;
  h.ConnectAnswerMs = 500;
  SetNetworkDeviceHooks(h);
  WriteIni(
      "SessionCount=2\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\nSession_0_DemoRate=6\n"
      "Session_1_SessionType=0\nSession_1_OpenString=DemoData\nSession_1_DemoRate=6\nChildCount=0\n");
  Start();
  for (int32_t n = 0; n < 2; ++n) form_->CreateDefaultViews(n, false);

  // The network counter as source C; its data comes from another thread.
  nextOpenString_ = "127.0.0.51";
  shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  ASSERT_NE(shell_->Session(2), nullptr);
  ASSERT_TRUE(counter.WaitDataConnection(10000));
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    uint32_t pos = 0x1000;
    for (uint32_t s = 300; feeding.load() && s < 340; ++s) {
      if (!counter.SendData(StampBlock(pos, s))) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  // Then silence: the recovery finds it gone and tries again and again.
  counter.Script("TRYBABY", {"what\r\n", "what\r\n", "what\r\n"});
  counter.Script("CONNECT", std::vector<std::string>(64, "ta\r\n"));

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Re-open A on a worker while its views refresh.
    shell_->SourceReOpen(0);
    Run(150ms);
    // A new source D, opened on a worker, renamed (the connection dialog's
    // result) and removed again.
    nextOpenString_ = "DemoData";
    nextName_ = "Stress";
    shell_->SourceNew();
    Run(100ms);
    if (shell_->Session(3)) {
      ASSERT_TRUE(SettleOpens());
      nextName_ = "Renamed";
      shell_->SourceChange(3);
      Run(50ms);
      shell_->SourceRemove(3);
    }
    // Digital-input names of B as the dialog hands them over.
    if (auto b = shell_->ZTSession(1)) {
      auto names = b->Snapshot()->WioSignalNames;
      names[0][0] = "Round" + std::to_string(round);
      b->SetWioSignalNames(names);
    }
    Run(150ms);
    ASSERT_TRUE(SettleOpens());
  }
  feeding = false;
  feeder.join();
  EXPECT_NE(shell_->Session(0), nullptr);
  EXPECT_TRUE(shell_->Session(0)->Connected.load());
  EXPECT_EQ(shell_->Session(3), nullptr);
}

}  // namespace
}  // namespace qmx
