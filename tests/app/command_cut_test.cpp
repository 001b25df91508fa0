// A menu command waits on a network counter that takes it and never answers
// (the counter and the device both wait 20 s). Removing the source through
// "Remove Source", ending the program, or the session's StopCommands cuts
// the command: the counter sees
// the request given up long before its own time-out, the close's DISCONN
// follows, the display timer keeps ticking and a simulated counter keeps
// logging. The assembled program runs offscreen; the test acts as a user.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/main_form.h"
#include "app/program.h"
#include "dialogs/connection_settings.h"
#include "logging/qmx_multi_sampler.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "sessions/report_thread.h"
#include "sessions/zt_session.h"
#include "temp_dir.h"
#include "transports/fake_net_counter.h"
#include "transports/network_device.h"
#include "widgets/qt_message_boxes.h"

namespace qmx {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int32_t kHangMs = 20000;
// On a quiet machine the display timer's gaps stay near 100 ms; the bound
// leaves room for a loaded one.
constexpr int64_t kTickGapBoundMs = 2000;

QString Plain(QString text) { return text.remove(QLatin1Char('&')); }

class CommandCutAppTest : public test::TProgramUserTest {
 protected:
  // One simulated counter at 100 ms logging into a file, then the fake
  // network counter added through "New Source..." and connected.
  void Start(fake::FakeNetCounter& counter) {
    counter.SetHangMs(kHangMs);
    TNetworkDeviceHooks h;
    h.CommandPort = counter.CommandPort();
    h.Ping = [](const std::string&, int32_t, std::string&) { return true; };
    h.AnswerTimeoutMs = kHangMs;
    h.ConnectAnswerMs = 1000;
    SetNetworkDeviceHooks(h);
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "SessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\nSession_0_ConnectionType=8\n"
           "Session_0_FriendlyName=Sim0\nSession_0_DemoRate=6\nSession_0_DemoChannels=2\nSession_0_ClearBuffer=0\n";
    ini.close();
    ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
    auto* sampler = dynamic_cast<TQMX_MultiSampler*>(GetMultiSampler());
    ASSERT_NE(sampler, nullptr);
    TLogDefinition def;
    std::array<TEnableSet, kEnableSets> sets{};
    sets[0][0] = sets[0][1] = true;
    def.AddSimple(TSimpleLogDefinition(0, uint16_t(1u << ltFrequency), false, scStandard, sets));
    def.FileName = dir_.Path() + "Cut.txt";
    def.AddHeader = true;
    def.Enabled = true;
    sampler->BaseAddDefinition(def);
    QObject::connect(&program_->Form().DisplayTimer(), &QTimer::timeout, [this] { ticks_.push_back(Clock::now()); });
    ASSERT_TRUE(RunUntil([&] { return DataLines() >= 5; }, 30000)) << "no log lines";
    NewNetworkSource(counter.Address());
    ASSERT_TRUE(counter.WaitDataConnection(20000));
    ASSERT_TRUE(RunUntil([&] { return GetSessionByIndex(1) != nullptr && GetSessionByIndex(1)->Connected.load(); },
                         20000));
    // The open's own commands have been answered; the next one is not.
    ASSERT_TRUE(RunUntil([&] { return counter.CountNamed("CMD") >= 1; }, 20000));
    counter.Script("CMD", {fake::kNoAnswer});
  }

  // "Interval 1s" from the source's menu; returns once the counter holds it.
  void HangACommand(fake::FakeNetCounter& counter) {
    const size_t before = counter.CountNamed("CMD");
    QAction* rate = test::MenuEntry(program_->Form().SourceMenu(), QStringLiteral("Rate1s_1"));
    ASSERT_NE(rate, nullptr);
    ASSERT_TRUE(rate->isEnabled());
    rate->trigger();
    ASSERT_TRUE(RunUntil([&] { return counter.CountNamed("CMD") > before; }, 20000)) << "the command was not sent";
  }


  size_t DataLines() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path(), ec)) {
      if (e.path().filename().string().find("Cut_") != 0) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') ++n;
    }
    return n;
  }

  bool RunUntil(const std::function<bool()>& done, int timeoutMs) { return test::RunEventsUntil(done, timeoutMs); }

  int64_t LongestTickGapMs(size_t from) const {
    int64_t gap = 0;
    for (size_t i = from + 1; i < ticks_.size(); ++i)
      gap = std::max<int64_t>(gap, std::chrono::duration_cast<std::chrono::milliseconds>(ticks_[i] - ticks_[i - 1]).count());
    return gap;
  }

  void NewNetworkSource(const std::string& address) {
    answers_.push_back([address](QWidget& d) {
      test::ClickButton(d, "Network");
      for (QCheckBox* b : d.findChildren<QCheckBox*>())
        if (Plain(b->text()) == QStringLiteral("Clear Device Buffer")) b->setChecked(false);
      auto* dialog = qobject_cast<TFormConnectionSettings*>(&d);
      ASSERT_NE(dialog, nullptr);
      dialog->RemoteIP()->setText(QString::fromStdString(address));
      EXPECT_TRUE(dialog->CheckRemoteIP(address));
      QWidget* w = &d;
      QTimer::singleShot(0, w, [w] { test::ClickButton(*w, "Ok"); });
    });
    QAction* entry = nullptr;
    for (QAction* a : program_->Form().SourceMenu()->actions())
      if (Plain(a->text()) == QStringLiteral("New Source...")) entry = a;
    ASSERT_NE(entry, nullptr);
    entry->trigger();
  }

  std::vector<Clock::time_point> ticks_;
};

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

TEST_F(CommandCutAppTest, RemovingTheSourceCutsItsHangingCommand) {
  fake::FakeNetCounter counter("127.0.0.63");
  ASSERT_NO_FATAL_FAILURE(Start(counter));
  ASSERT_NO_FATAL_FAILURE(HangACommand(counter));
  QAction* remove = test::MenuEntry(program_->Form().SourceMenu(), QStringLiteral("cmdSourceRemove_1"));
  ASSERT_NE(remove, nullptr);
  ASSERT_TRUE(remove->isEnabled());
  const size_t ticksBefore = ticks_.size();
  const size_t linesBefore = DataLines();
  const auto start = Clock::now();
  remove->trigger();
  ASSERT_TRUE(RunUntil([&] { return GetSessionByIndex(1) == nullptr; }, 10000)) << "not removed";
  // The close cut the command (the counter saw it given up, not timed out)
  // and went on to its DISCONN.
  ASSERT_TRUE(RunUntil([&] { return counter.HangsLeft() >= 1 && counter.CountNamed("DISCONN") >= 1; }, kHangMs * 2))
      << "the close did not cut the command";
  const auto cutMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(counter.HangsTimedOut(), 0);
  EXPECT_LT(cutMs, kHangMs / 2);
  // The simulator goes on logging and the display timer ticking.
  ASSERT_TRUE(RunUntil([&] { return DataLines() >= linesBefore + 10; }, 30000)) << "the simulator stopped logging";
  const int64_t gap = LongestTickGapMs(ticksBefore);
  std::printf("remove while a command hangs: DISCONN after %lld ms (command time-out %d ms), longest display gap %lld ms\n",
              static_cast<long long>(cutMs), kHangMs, static_cast<long long>(gap));
  EXPECT_LT(gap, kTickGapBoundMs);
  EXPECT_TRUE(boxes_.empty()) << Joined(boxes_);
}

// The session's StopCommands (on a worker, as the close job calls it) cuts
// the hanging command; the source stays connected and takes the next menu
// command, which the counter answers.
TEST_F(CommandCutAppTest, StoppingTheCommandsCutsAHangingCommand) {
  fake::FakeNetCounter counter("127.0.0.65");
  ASSERT_NO_FATAL_FAILURE(Start(counter));
  ASSERT_NO_FATAL_FAILURE(HangACommand(counter));
  auto session = std::dynamic_pointer_cast<TZTSessionItem>(GetSessionByIndex(1));
  ASSERT_NE(session, nullptr);
  std::atomic<bool> stopped{false};
  const auto start = Clock::now();
  std::thread stopper([&] {
    session->StopCommands();
    stopped = true;
  });
  ASSERT_TRUE(RunUntil([&] { return stopped.load(); }, kHangMs * 2));
  const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  stopper.join();
  std::printf("StopCommands while a command hangs: %lld ms (command time-out %d ms)\n",
              static_cast<long long>(stopMs), kHangMs);
  EXPECT_TRUE(counter.WaitHangsLeft(1, 1000));
  EXPECT_EQ(counter.HangsTimedOut(), 0);
  EXPECT_LT(stopMs, kHangMs / 2);
  const auto message = [&](const std::string& part) {
    for (const auto& m : program_->Form().Messages().Snapshot())
      if (m->Text.find(part) != std::string::npos) return true;
    return false;
  };
  // The cut command's error, then the next command goes out and is answered.
  EXPECT_TRUE(RunUntil([&] { return message("request cancelled"); }, 10000));
  EXPECT_FALSE(message("Cmd Interval 1s"));
  EXPECT_TRUE(session->Connected.load());
  QAction* mode = test::MenuEntry(program_->Form().SourceMenu(), QStringLiteral("ModeFrequency_1"));
  ASSERT_NE(mode, nullptr);
  mode->trigger();
  EXPECT_TRUE(RunUntil([&] { return message("Cmd Mode Frequency"); }, 20000)) << "the next command was lost";
  EXPECT_TRUE(boxes_.empty()) << Joined(boxes_);
}

TEST_F(CommandCutAppTest, EndingTheProgramCutsAHangingCommand) {
  fake::FakeNetCounter counter("127.0.0.64");
  ASSERT_NO_FATAL_FAILURE(Start(counter));
  ASSERT_NO_FATAL_FAILURE(HangACommand(counter));
  const auto start = Clock::now();
  test::EndProgram(program_);
  const auto endMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::printf("program end while a command hangs: %lld ms (command time-out %d ms)\n", static_cast<long long>(endMs),
              kHangMs);
  // The counter saw the request given up, not held to its time-out.
  EXPECT_TRUE(counter.WaitHangsLeft(1, 1000));
  EXPECT_EQ(counter.HangsTimedOut(), 0);
  EXPECT_LT(endMs, kHangMs / 2);
  EXPECT_TRUE(boxes_.empty()) << Joined(boxes_);
}

}  // namespace
}  // namespace qmx
