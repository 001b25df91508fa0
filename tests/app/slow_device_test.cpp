// A slow device stops neither the window nor the other sources: a network
// counter whose command port accepts the connection but never answers is
// opened through "New Source..." and at start, one stops answering and is
// removed, and another one goes silent and runs its whole recovery, while
// two simulated counters ("DemoData") log at 100 ms.
// The display timer keeps ticking, and the simulators' log lines keep their
// 100 ms steps of computer time (taken when the reports were read), with no
// time repeated and no line missing. The assembled program runs offscreen;
// the test acts as a user: the menu entry and the dialog's buttons.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "as_worker.h"
#include "app/main_form.h"
#include "app/program.h"
#include "app/splash_form.h"
#include "base/messages.h"
#include "base/program_end.h"
#include "base/socket.h"
#include "base/sync_list.h"
#include "base/utils.h"
#include "dialogs/connection_settings.h"
#include "dialogs/debug_selection.h"
#include "logging/qmx_multi_sampler.h"
#include "protocol/data_block_header.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "sessions/report_thread.h"
#include "sessions/zt_session.h"
#include "stamp_block.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "transports/fake_net_counter.h"
#include "transports/network_device.h"
#include "transports/simul_device.h"
#include "widgets/qt_message_boxes.h"

namespace qmx {
namespace {

// The faults these tests catch stop the window or the report thread for a
// whole open or recovery (seconds). On a quiet machine the gaps stay near
// 100 ms, the step errors under 40 ms and no time repeats (printed by
// Report); the bounds leave room for a loaded test machine, where the report
// thread may wait a few hundred ms and then read two reports of a source in
// one pass.
constexpr int64_t kTickGapBoundMs = 2000;
constexpr int64_t kStepBoundMs = 1000;
constexpr int32_t kSims = 2;  // simulated counters logging at 100 ms

using test::StampBlock;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

QString Plain(QString text) { return text.remove(QLatin1Char('&')); }

// Milliseconds of the day of a log line's time text ("YYMMDD HHNNSS.ZZZ",
// either decimal separator); -1 when the line has none.
int64_t LineMs(const std::string& line) {
  if (line.size() < 17 || line[0] == '#') return -1;
  std::string d;
  for (char c : line.substr(0, 17))
    if (c >= '0' && c <= '9') d += c;
  if (d.size() != 15) return -1;
  const auto n = [&](size_t at, size_t len) { return int64_t(std::stoi(d.substr(at, len))); };
  return ((n(6, 2) * 60 + n(8, 2)) * 60 + n(10, 2)) * 1000 + n(12, 3);
}

struct TTiming {
  int64_t LongestTickGapMs = 0;
  int64_t LargestStepErrorMs = 0;
  int Lines = 0;  // of the simulator with fewer
  int RepeatedTimes = 0;  // lines with the time of the line before
  std::vector<std::string> Faults;  // long runs of one time, times back, wrong steps
  // The simulators' own threads were starved past their pace's bound and
  // left reports out: a long step is theirs then, not the program's.
  uint64_t PaceRestarts = 0;
};

class TCounterStream;

class SlowDeviceTest : public test::TProgramUserTest {
 protected:
  // Two simulated counters at 100 ms and a log file of both; more stored
  // sources (ini lines) after them, opened at start too.
  void StartWithTwoSimulators(int32_t more = 0, const std::string& moreIni = {}) {
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "SessionCount=" << 2 + more << "\n" << moreIni;
    for (int n = 0; n < 2; ++n)
      ini << fmt::format(
          "Session_{0}_SessionType=0\nSession_{0}_OpenString=DemoData\nSession_{0}_ConnectionType=8\n"
          "Session_{0}_FriendlyName=Sim{0}\nSession_{0}_DemoRate=6\nSession_{0}_DemoChannels=2\n"
          "Session_{0}_ClearBuffer=0\n",
          n);
    ini.close();
    const auto start = Clock::now();
    ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
    startMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (onStarted_) onStarted_();
    // Both simulators run at 100 ms before their files start.
    ASSERT_TRUE(RunUntil([] {
      for (int32_t n = 0; n < 2; ++n) {
        const std::shared_ptr<TSessionItem> s = GetSessionByIndex(n);
        if (s == nullptr || s->Snapshot()->IntervalMs != 100) return false;
      }
      return true;
    }, 30000)) << "the simulators never ran at 100 ms\n" << Seen();
    auto* sampler = dynamic_cast<TQMX_MultiSampler*>(GetMultiSampler());
    ASSERT_NE(sampler, nullptr);
    // A file per simulator: each line is one report of its source, stamped
    // with the time the report was read.
    for (int32_t n = 0; n < kSims; ++n) {
      TLogDefinition def;
      std::array<TEnableSet, kEnableSets> sets{};
      sets[0][0] = sets[0][1] = true;
      def.AddSimple(TSimpleLogDefinition(n, uint16_t(1u << ltFrequency), false, scStandard, sets));
      def.FileName = dir_.Path() + fmt::format("Sim{}.txt", n);
      def.AddHeader = true;
      def.Enabled = true;
      sampler->BaseAddDefinition(def);
    }
    QObject::connect(&program_->Form().DisplayTimer(), &QTimer::timeout, [this] { ticks_.push_back(Clock::now()); });
    // Both simulators deliver and their files have their first lines.
    ASSERT_TRUE(RunUntil([&] { return DataLines(0).size() >= 5 && DataLines(1).size() >= 5; }, 30000))
        << "no log lines\n" << Seen();
  }

  // The folder's files and the window's messages, for a failure.
  std::string Seen() const {
    std::string seen = "files:";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path(), ec))
      seen += " " + e.path().filename().string();
    seen += "\nmessages:\n";
    for (const auto& m : program_->Form().Messages().Snapshot()) seen += m->Text + "\n";
    return seen;
  }

  // The two simulators, then the fake network counter added through "New
  // Source..." and connected; its pings last pingMs, its answers are awaited
  // answerMs. Without connected, it returns as soon as the open was started.
  void StartWithANetworkCounter(fake::FakeNetCounter& counter, std::atomic<int>& pingMs, int32_t answerMs,
                                bool connected = true) {
    TNetworkDeviceHooks h;
    h.CommandPort = counter.CommandPort();
    h.Ping = [&pingMs, &pings = pings_, &windowPings = windowPings_, window = std::this_thread::get_id()](const std::string&, int32_t,
                                                                                          std::string&) {
      if (std::this_thread::get_id() == window) ++windowPings;
      ++pings;
      std::this_thread::sleep_for(std::chrono::milliseconds(pingMs.load()));
      return true;
    };
    h.AnswerTimeoutMs = answerMs;
    h.ConnectAnswerMs = 1000;
    SetNetworkDeviceHooks(h);
    ASSERT_NO_FATAL_FAILURE(StartWithTwoSimulators());
    NewNetworkSource(counter.Address());
    if (!connected) return;
    ASSERT_TRUE(counter.WaitDataConnection(20000));
    ASSERT_TRUE(RunUntil([&] { return GetSessionByIndex(2) != nullptr && GetSessionByIndex(2)->Connected.load(); }, 20000));
  }

  // A command port at address that takes the connection and never answers;
  // the ping (2.5 s, then pinged) and the wait for the answer (3 s) last as
  // long as on a real network.
  void HangOpensAt(TcpListener& mute, const std::string& address, std::atomic<bool>& pinged) {
    mute.Listen(address, 0);
    TNetworkDeviceHooks h;
    h.CommandPort = mute.Port();
    h.Ping = [&pinged](const std::string&, int32_t, std::string&) {
      std::this_thread::sleep_for(2500ms);
      pinged = true;
      return true;
    };
    h.ConnectAnswerMs = 3000;
    SetNetworkDeviceHooks(h);
  }

  // The data lines of simulator n's files, in order.
  std::vector<std::string> DataLines(int32_t n) const {
    std::vector<std::string> out;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    const std::string prefix = fmt::format("Sim{}_", n);
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path(), ec))
      if (e.path().filename().string().find(prefix) == 0) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f);
      for (std::string line; std::getline(in, line);)
        if (LineMs(line) >= 0) out.push_back(line);
    }
    return out;
  }

  bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
    return test::RunEventsUntil(done, timeoutMs);
  }

  // The display ticks and log lines from the mark on.
  void Mark() {
    for (int32_t n = 0; n < kSims; ++n) markLines_[size_t(n)] = DataLines(n).size();
    markTicks_ = ticks_.size();
    markTime_ = Clock::now();
    markPaceRestarts_ = SimulPaceRestarts();
  }
  TTiming Measure() const {
    TTiming t;
    t.PaceRestarts = SimulPaceRestarts() - markPaceRestarts_;
    // A tick is stamped when it ends: the first one is measured from the mark.
    if (markTicks_ < ticks_.size())
      t.LongestTickGapMs = std::chrono::duration_cast<std::chrono::milliseconds>(ticks_[markTicks_] - markTime_).count();
    for (size_t i = markTicks_ + 1; i < ticks_.size(); ++i)
      t.LongestTickGapMs = std::max<int64_t>(
          t.LongestTickGapMs, std::chrono::duration_cast<std::chrono::milliseconds>(ticks_[i] - ticks_[i - 1]).count());
    t.Lines = std::numeric_limits<int>::max();
    for (int32_t n = 0; n < kSims; ++n) t.Lines = std::min(t.Lines, MeasureLines(n, t));
    return t;
  }
  // Simulator n's lines from the mark on into t; their number.
  int MeasureLines(int32_t n, TTiming& t) const {
    const std::vector<std::string> lines = DataLines(n);
    std::set<std::string> seen;
    const size_t mark = markLines_[size_t(n)];
    const size_t from = mark > 0 ? mark - 1 : 0;
    size_t run = 1;  // lines in a row with the same time
    int count = 0;
    for (size_t i = from; i < lines.size(); ++i) {
      ++count;
      const std::string time = lines[i].substr(0, 17);
      const bool again = i > from && time == lines[i - 1].substr(0, 17);
      run = again ? run + 1 : 1;
      if (again) ++t.RepeatedTimes;
      // Reports read in one pass share their time: a run of them is a delay
      // of the report thread, held to the bound of a step.
      if (again && int64_t(run - 1) * 100 > kStepBoundMs)
        t.Faults.push_back(fmt::format("Sim{}: {} lines at {}", n, run, time));
      if (!seen.insert(time).second && !again)
        t.Faults.push_back(fmt::format("Sim{} time back: {} | {}", n, lines[i - 1], lines[i]));
      if (i == from) continue;
      int64_t step = LineMs(lines[i]) - LineMs(lines[i - 1]);
      if (step < -43'200'000) step += 86'400'000;  // midnight
      const int64_t error = std::abs(step - 100);
      t.LargestStepErrorMs = std::max(t.LargestStepErrorMs, error);
      if (error > kStepBoundMs && t.PaceRestarts == 0)
        t.Faults.push_back(fmt::format("Sim{} step {} ms: {} -> {}", n, step, lines[i - 1].substr(0, 17),
                                       lines[i].substr(0, 17)));
    }
    return count;
  }

  // ---- Dialogs ---------------------------------------------------------------------------
  // "New Source..." answered with a network counter at address.
  void NewNetworkSource(const std::string& address) {
    Answer([address](QWidget& d) {
      Click(d, "Network");
      // The fake counter never answers a buffer clear with its report.
      for (QCheckBox* b : d.findChildren<QCheckBox*>())
        if (Plain(b->text()) == QStringLiteral("Clear Device Buffer")) b->setChecked(false);
      auto* dialog = qobject_cast<TFormConnectionSettings*>(&d);
      ASSERT_NE(dialog, nullptr);
      dialog->RemoteIP()->setText(QString::fromStdString(address));
      EXPECT_TRUE(dialog->CheckRemoteIP(address));
      // Clicked after this answer returned: a box it raises is answered too.
      QWidget* w = &d;
      QTimer::singleShot(0, w, [w] { Click(*w, "Ok"); });
    });
    QAction* entry = nullptr;
    for (QAction* a : program_->Form().SourceMenu()->actions())
      if (Plain(a->text()) == QStringLiteral("New Source...")) entry = a;
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->isEnabled());
    entry->trigger();
  }

  // "Remove Source" of the network counter through its menu entry, measured
  // from here on; returns once the source has left the lists.
  void RemoveTheNetworkCounter() {
    QAction* remove = test::MenuEntry(program_->Form().SourceMenu(), QStringLiteral("cmdSourceRemove_2"));
    ASSERT_NE(remove, nullptr);
    ASSERT_TRUE(remove->isEnabled());
    Mark();
    remove->trigger();
    ASSERT_TRUE(RunUntil([] { return GetSessionByIndex(2) == nullptr; }, 10000)) << "not removed";
  }

  // Whether a thread event of the kind waits in the list. The list is taken
  // and put back in its order; the window takes no event meanwhile.
  static bool SyncListHolds(int32_t what) {
    std::vector<std::unique_ptr<TMainSyncData>> taken;
    while (std::unique_ptr<TMainSyncData> r = TakeSync()) taken.push_back(std::move(r));
    bool found = false;
    for (auto& r : taken) {
      found = found || r->What == what;
      AddSync(std::move(r));
    }
    return found;
  }

  // A menu command queued behind the command delay whose write hangs on the
  // counter (defined below, with the counter's stream).
  void QueueAHangingCommand(fake::FakeNetCounter& counter, std::unique_ptr<TCounterStream>& stream);

  std::vector<Clock::time_point> ticks_;
  int64_t startMs_ = 0;  // how long the program's start took
  std::function<void()> onStarted_;  // run as soon as the start returned
  std::array<size_t, kSims> markLines_{};
  // The pings' length: the network device's hook reads it until the program
  // has ended in TearDown, after the test's own locals are gone.
  std::atomic<int> pingMs_{0};
  std::atomic<int> pings_{0};
  std::atomic<int> windowPings_{0};  // pings run on the window thread
  std::atomic<bool> silent_{false};  // the counter's pings never end while set
  size_t markTicks_ = 0;
  Clock::time_point markTime_;
  uint64_t markPaceRestarts_ = 0;
};

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

void Report(const char* what, const TTiming& t) {
  std::printf(
      "%s: longest display-timer gap %lld ms, largest log time-step error %lld ms over %d lines a simulator, %d "
      "repeated times, %llu simulator pace restarts (steps not bounded then)\n",
      what, static_cast<long long>(t.LongestTickGapMs), static_cast<long long>(t.LargestStepErrorMs), t.Lines,
      t.RepeatedTimes, static_cast<unsigned long long>(t.PaceRestarts));
}

TEST_F(SlowDeviceTest, HangingOpenStopsNeitherTheWindowNorTheOtherSources) {
  TcpListener mute;
  std::atomic<bool> pinged{false};
  HangOpensAt(mute, "127.0.0.41", pinged);
  StartWithTwoSimulators();
  const auto start = Clock::now();
  NewNetworkSource("127.0.0.41");
  // The open hangs for 5.5 s, its ping (begun when "Ok" was clicked) alone
  // 2.5 s: the dialog's command returned before the ping had ended.
  EXPECT_FALSE(pinged.load()) << "the window waited for the open";
  // Measured from the open's start (the dialog itself is not a device wait).
  Mark();
  // The failed open is told by a box after the open ended; the source goes.
  ASSERT_TRUE(RunUntil([&] { return !boxes_.empty(); }, 30000)) << "no error box";
  EXPECT_NE(boxes_[0].find("CONNECT-Request"), std::string::npos) << boxes_[0];
  EXPECT_GE(Clock::now() - start, 5s) << "the open did not hang as long as meant";
  ASSERT_TRUE(RunUntil([&] { return GetSessionByIndex(2) == nullptr; }, 10000));
  RunUntil([] { return false; }, 1000);
  const TTiming t = Measure();
  Report("hanging open", t);
  EXPECT_LT(t.LongestTickGapMs, kTickGapBoundMs);
  EXPECT_GE(t.Lines, 40);
  EXPECT_TRUE(t.Faults.empty()) << Joined(t.Faults);
}

// A stored network counter that hangs in its open at start: the program
// starts, the simulators log, and the failure is a message, not a box.
TEST_F(SlowDeviceTest, HangingOpenAtStartStopsNeitherTheWindowNorTheOtherSources) {
  TcpListener mute;
  std::atomic<bool> pinged{false};
  HangOpensAt(mute, "127.0.0.43", pinged);
  bool pingedAtStart = true;
  onStarted_ = [&] { pingedAtStart = pinged.load(); };
  StartWithTwoSimulators(1,
                         "Session_2_SessionType=0\nSession_2_OpenString=127.0.0.43\nSession_2_ConnectionType=2\n"
                         "Session_2_FriendlyName=Mute\nSession_2_ClearBuffer=0\n");
  // The open hangs for 5.5 s, its ping alone 2.5 s: the start returned
  // before the ping had ended.
  EXPECT_FALSE(pingedAtStart) << "the start waited for the open (" << startMs_ << " ms)";
  Mark();
  const auto failed = [&] {
    for (const auto& m : program_->Form().Messages().Snapshot())
      if (m->Text.find("CONNECT-Request") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(RunUntil(failed, 30000)) << "no message of the failed open";
  EXPECT_TRUE(boxes_.empty()) << Joined(boxes_);
  // The source stays, to be re-opened by the user.
  EXPECT_NE(GetSessionByIndex(2), nullptr);
  RunUntil([] { return false; }, 1000);
  const TTiming t = Measure();
  Report("hanging open at start", t);
  EXPECT_LT(t.LongestTickGapMs, kTickGapBoundMs);
  EXPECT_GE(t.Lines, 20);
  EXPECT_TRUE(t.Faults.empty()) << Joined(t.Faults);
}

// "Remove Source" of a network counter whose command port no longer answers:
// the close (a slow ping, then a DISCONN left unanswered) runs on a worker.
TEST_F(SlowDeviceTest, RemovingAHangingNetworkCounterStopsNeitherTheWindowNorTheOtherSources) {
  fake::FakeNetCounter counter("127.0.0.45");
  std::atomic<int>& pingMs = pingMs_;
  ASSERT_NO_FATAL_FAILURE(StartWithANetworkCounter(counter, pingMs, 3000));
  counter.Script("DISCONN", std::vector<std::string>(8, fake::kNoAnswer));
  pingMs = 1500;
  const auto start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(RemoveTheNetworkCounter());
  // The close reaches its DISCONN after the slow ping, then waits 3 s for
  // the answer: measured over all of it.
  ASSERT_TRUE(RunUntil([&] { return counter.CountNamed("DISCONN") >= 1; }, 30000)) << "no DISCONN";
  EXPECT_GE(Clock::now() - start, 1500ms) << "the close did not ping first";
  RunUntil([] { return false; }, 4000);
  const TTiming t = Measure();
  Report("hanging close", t);
  EXPECT_LT(t.LongestTickGapMs, kTickGapBoundMs);
  EXPECT_GE(t.Lines, 40);
  EXPECT_TRUE(t.Faults.empty()) << Joined(t.Faults);
  EXPECT_TRUE(boxes_.empty()) << Joined(boxes_);
}

// "Remove Source" of a network counter whose open has ended but whose result
// the window has not taken yet: the close (a slow ping first) still runs on a
// worker, not on the window thread.
TEST_F(SlowDeviceTest, RemovingANetworkCounterBeforeItsOpenIsTakenClosesItOnAWorker) {
  fake::FakeNetCounter counter("127.0.0.54");
  ASSERT_NO_FATAL_FAILURE(StartWithANetworkCounter(counter, pingMs_, 3000, false));
  // The window thread takes no event until the open's result waits.
  ASSERT_TRUE(test::WaitUntil([] { return SyncListHolds(swDeviceOpened); })) << "the open never ended";
  ASSERT_NE(GetSessionByIndex(2), nullptr);
  ASSERT_TRUE(GetSessionByIndex(2)->Connected.load());
  pingMs_ = 1500;
  ASSERT_NO_FATAL_FAILURE(RemoveTheNetworkCounter());
  ASSERT_TRUE(RunUntil([&] { return counter.CountNamed("DISCONN") >= 1; }, 30000)) << "the device was not closed";
  EXPECT_EQ(windowPings_.load(), 0) << "the window thread closed the device";
  RunUntil([] { return false; }, 500);
  const TTiming t = Measure();
  Report("removal before the open was taken", t);
  EXPECT_LT(t.LongestTickGapMs, kTickGapBoundMs);
  EXPECT_TRUE(t.Faults.empty()) << Joined(t.Faults);
  EXPECT_TRUE(boxes_.empty()) << Joined(boxes_);
}

// "Remove Source" of a network counter while it opens: the open's worker
// closes what it opened (a slow ping, then a DISCONN left unanswered) and the
// window does not wait for that worker.
TEST_F(SlowDeviceTest, RemovingANetworkCounterWhileItOpensWaitsNeitherForTheOpenNorTheClose) {
  fake::FakeNetCounter counter("127.0.0.56");
  counter.Script("DISCONN", std::vector<std::string>(4, fake::kNoAnswer));
  pingMs_ = 1500;
  ASSERT_NO_FATAL_FAILURE(StartWithANetworkCounter(counter, pingMs_, 3000, false));
  ASSERT_TRUE(RunUntil([&] { return pings_.load() >= 1; }, 20000)) << "the open did not ping";
  ASSERT_NO_FATAL_FAILURE(RemoveTheNetworkCounter());
  // The open ends, then its close pings and waits 3 s for the DISCONN's answer.
  ASSERT_TRUE(RunUntil([&] { return counter.CountNamed("DISCONN") >= 1; }, 30000)) << "the device was not closed";
  ASSERT_TRUE(RunUntil([&] { return counter.HangsLeft() + counter.HangsTimedOut() >= 1; }, 30000));
  RunUntil([] { return false; }, 500);
  EXPECT_EQ(windowPings_.load(), 0) << "the window thread closed the device";
  const TTiming t = Measure();
  Report("removal while the open runs", t);
  EXPECT_LT(t.LongestTickGapMs, kTickGapBoundMs);
  EXPECT_TRUE(t.Faults.empty()) << Joined(t.Faults);
  EXPECT_TRUE(boxes_.empty()) << Joined(boxes_);
}

// A menu command to a network counter whose command port stopped answering:
// the entry returns at once (the command is applied by the session's command
// worker), the display timer and the other sources go on, and the command's
// time-out comes later as a message. A command queued behind it follows it.
TEST_F(SlowDeviceTest, HangingCommandStopsNeitherTheWindowNorTheOtherSources) {
  fake::FakeNetCounter counter("127.0.0.46");
  std::atomic<int>& pingMs = pingMs_;
  ASSERT_NO_FATAL_FAILURE(StartWithANetworkCounter(counter, pingMs, 3000));
  // The open's version request has been answered; the next command is not.
  ASSERT_TRUE(RunUntil([&] { return counter.CountNamed("CMD") >= 1; }, 20000));
  counter.Script("CMD", {fake::kNoAnswer});
  QAction* rate = test::MenuEntry(program_->Form().SourceMenu(), QStringLiteral("Rate1s_2"));
  QAction* mode = test::MenuEntry(program_->Form().SourceMenu(), QStringLiteral("ModeFrequency_2"));
  ASSERT_NE(rate, nullptr);
  ASSERT_NE(mode, nullptr);
  ASSERT_TRUE(rate->isEnabled());
  const size_t cmdsBefore = counter.CountNamed("CMD");
  Mark();
  const auto start = Clock::now();
  rate->trigger();
  mode->trigger();
  const auto returned = Clock::now();
  // The counter leaves the first command unanswered for 3 s: both entries
  // returned long before that time-out could end.
  EXPECT_LT(returned - start, 3000ms) << "the window waited for the command";
  const auto message = [&](const std::string& part) {
    for (const auto& m : program_->Form().Messages().Snapshot())
      if (m->Text.find(part) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(RunUntil([&] { return message("timed out"); }, 30000)) << "no message of the time-out";
  const auto timedOut = Clock::now();
  EXPECT_GE(timedOut - start, 3000ms) << "the command did not hang as long as meant";
  EXPECT_FALSE(message("Cmd Interval 1s"));
  // The command queued behind it is sent after it (the counter answers it).
  ASSERT_TRUE(RunUntil([&] { return message("Cmd Mode Frequency"); }, 30000)) << "the second command was lost";
  const std::vector<std::string> cmds = counter.RequestsNamed("CMD");
  ASSERT_EQ(cmds.size(), cmdsBefore + 2);
  EXPECT_EQ(cmds[cmdsBefore].back(), ')');
  EXPECT_EQ(cmds[cmdsBefore + 1].back(), 'B');
  RunUntil([] { return false; }, 1000);
  const TTiming t = Measure();
  Report("hanging command", t);
  std::printf("hanging command: entries returned after %lld ms, the time-out message came after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(returned - start).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(timedOut - start).count()));
  EXPECT_LT(t.LongestTickGapMs, kTickGapBoundMs);
  EXPECT_GE(t.Lines, 30);
  EXPECT_TRUE(t.Faults.empty()) << Joined(t.Faults);
  EXPECT_TRUE(boxes_.empty()) << Joined(boxes_);
}

// One report in a block that continues the network counter's stream.
std::string ReportBlock(uint32_t& pos, const std::string& report) {
  const std::string part = EncodeReportFrame(report);
  pos += uint32_t(part.size());
  TCDCHeaderBlock b;
  b.Magic = CdcHeaderMagic;
  b.BlockLength = uint32_t(part.size());
  b.ByteCount = uint32_t(part.size());
  b.ReadAddress = pos;
  return CdcHeaderToBytes(b) + part;
}

// A data report of the header word with two values of 5.0.
std::string DataReport(uint16_t word) {
  const std::string five("\x10\x00\x14\x00\x00\x00\x00", 7);
  return std::string{char(word >> 8), char(word & 0xFF)} + five + five;
}

// The commands the report thread asks for (the added open commands, one per
// report, the calibration read after the version report, the restore of an
// expected header) while the network counter leaves a command unanswered:
// the report thread hands them to the session's command worker and reads on,
// the display timer and the other sources go on, and the commands reach the
// counter in their order once it answers again.
TEST_F(SlowDeviceTest, ReportThreadCommandsToAHangingCounterStopNeitherTheWindowNorTheOtherSources) {
  fake::FakeNetCounter counter("127.0.0.47");
  std::atomic<int>& pingMs = pingMs_;
  ASSERT_NO_FATAL_FAILURE(StartWithANetworkCounter(counter, pingMs, 3000));
  ASSERT_TRUE(RunUntil([&] { return counter.CountNamed("CMD") >= 1; }, 20000));
  const auto z = std::dynamic_pointer_cast<TZTSessionItem>(GetSessionByIndex(2));
  ASSERT_NE(z, nullptr);
  // The first command after the version report is left unanswered for 3 s.
  counter.Script("CMD", {fake::kNoAnswer});
  {
    test::TAsWorker worker;  // set as the session's settings would be
    z->SetAddedOpenCommands({"A", "C"});
    z->SetExpectedHeader(0x0900);  // phase, 1 s
  }
  const size_t cmdsBefore = counter.CountNamed("CMD");
  Mark();
  const auto start = Clock::now();
  std::thread feeder([&] {
    uint32_t pos = 0x1000;
    // A counter with the time-interval option (U) and a firmware that has
    // calibration data.
    if (!counter.SendData(ReportBlock(pos, std::string("\x70\x01", 2) + "VERSION QMB: 70 U CF 221214 / HW1 / x / 1A2B3C4D")))
      return;
    for (uint32_t s = 300; s < 380; ++s) {
      if (!counter.SendData(StampBlock(pos, s) + ReportBlock(pos, DataReport(0x0600)))) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto message = [&](const std::string& part) {
    for (const auto& m : program_->Form().Messages().Snapshot())
      if (m->Text.find(part) != std::string::npos) return true;
    return false;
  };
  // The commands in the order the counter got them (repeats folded: reports
  // on their way after a restore ask for it again).
  const auto sent = [&] {
    std::vector<char> out;
    const std::vector<std::string> cmds = counter.RequestsNamed("CMD");
    for (size_t i = cmdsBefore; i < cmds.size(); ++i) {
      const char c = cmds[i].back();
      if (std::string("AC)\x02").find(c) != std::string::npos && (out.empty() || out.back() != c)) out.push_back(c);
    }
    return out;
  };
  const bool arrived = RunUntil([&] { return sent().size() >= 4; }, 30000);
  const auto done = Clock::now();
  RunUntil([] { return false; }, 1000);
  feeder.join();
  if (!arrived) {
    std::string seen;
    for (const auto& m : program_->Form().Messages().Snapshot()) seen += m->Text + "\n";
    for (const std::string& c : counter.RequestsNamed("CMD")) seen += "CMD " + StringToHex(c) + "\n";
    FAIL() << "commands: " << sent().size() << "; messages and requests:\n" << seen;
  }
  EXPECT_EQ(sent(), (std::vector<char>{'A', '\x02', 'C', ')'}));
  EXPECT_TRUE(message("timed out")) << "the command did not hang";
  EXPECT_GE(done - start, 3000ms) << "the command did not hang as long as meant";
  const TTiming t = Measure();
  Report("report thread's commands to a hanging counter", t);
  EXPECT_LT(t.LongestTickGapMs, kTickGapBoundMs);
  EXPECT_GE(t.Lines, 30);
  EXPECT_TRUE(t.Faults.empty()) << Joined(t.Faults);
  EXPECT_TRUE(boxes_.empty()) << Joined(boxes_);
}

// The network counter's data from a thread of its own: a version report of
// a firmware with calibration data, then a time stamp every 100 ms until the
// stream is destroyed or the data connection ends.
class TCounterStream {
 public:
  explicit TCounterStream(fake::FakeNetCounter& counter)
      : thread_([this, &counter] {
          uint32_t pos = 0x1000;
          if (!counter.SendData(ReportBlock(
                  pos, std::string("\x70\x01", 2) + "VERSION QMB: 70 U CF 221214 / HW1 / x / 1A2B3C4D")))
            return;
          for (uint32_t s = 300; !stop_.load(); ++s) {
            if (!counter.SendData(StampBlock(pos, s))) break;
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~TCounterStream() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A command that met the command delay is written by its source's worker,
// never by a poll. The delay here is the one after the calibration and
// flash reads that follow the version report; it waits for the counter's
// answer, which this counter never sends (up to 5 s each). A menu command
// sent behind those reads is queued; when the delays end its write hangs on
// the counter, which leaves it unanswered. Returns when that write has
// reached the counter, with the counter's stream running.
void SlowDeviceTest::QueueAHangingCommand(fake::FakeNetCounter& counter, std::unique_ptr<TCounterStream>& stream) {
  ASSERT_TRUE(RunUntil([&] { return counter.CountNamed("CMD") >= 1; }, 20000));
  const auto sent = [&](char c) {
    for (const std::string& cmd : counter.RequestsNamed("CMD"))
      if (cmd.back() == c) return true;
    return false;
  };
  // The interval command (1 s) is left unanswered.
  counter.ScriptCommand(')', {fake::kNoAnswer});
  stream = std::make_unique<TCounterStream>(counter);
  ASSERT_TRUE(RunUntil([&] { return sent('\x02'); }, 20000)) << "no calibration read";
  const auto read = Clock::now();
  QAction* rate = test::MenuEntry(program_->Form().SourceMenu(), QStringLiteral("Rate1s_2"));
  ASSERT_NE(rate, nullptr);
  ASSERT_TRUE(rate->isEnabled());
  rate->trigger();
  ASSERT_TRUE(RunUntil([&] { return sent(')'); }, 30000)) << "the queued command was not written";
  // It waited for the delay to run out.
  EXPECT_GE(Clock::now() - read, 4s) << "the command did not meet the delay";
}

// "Remove Source" while a queued command hangs on the network counter: the
// window does not wait for the command's write, nor do the other sources.
TEST_F(SlowDeviceTest, RemovingANetworkCounterWhoseQueuedCommandHangsStopsNeitherTheWindowNorTheOtherSources) {
  fake::FakeNetCounter counter("127.0.0.48");
  ASSERT_NO_FATAL_FAILURE(StartWithANetworkCounter(counter, pingMs_, 3000));
  std::unique_ptr<TCounterStream> stream;
  ASSERT_NO_FATAL_FAILURE(QueueAHangingCommand(counter, stream));
  ASSERT_NO_FATAL_FAILURE(RemoveTheNetworkCounter());
  // Past the time the hanging command would have held the counter.
  RunUntil([] { return false; }, 3500);
  const TTiming t = Measure();
  Report("removing a counter whose queued command hangs", t);
  EXPECT_LT(t.LongestTickGapMs, kTickGapBoundMs);
  EXPECT_GE(t.Lines, 30);
  EXPECT_TRUE(t.Faults.empty()) << Joined(t.Faults);
  EXPECT_TRUE(boxes_.empty()) << Joined(boxes_);
}

// The program's end while a queued command hangs on the network counter:
// the close cuts the command's write, so the end does not wait for the
// command's answer (20 s here).
TEST_F(SlowDeviceTest, TheProgramEndsWhileAQueuedCommandHangs) {
  fake::FakeNetCounter counter("127.0.0.50");
  counter.SetHangMs(30000);
  ASSERT_NO_FATAL_FAILURE(StartWithANetworkCounter(counter, pingMs_, 20000));
  std::unique_ptr<TCounterStream> stream;
  ASSERT_NO_FATAL_FAILURE(QueueAHangingCommand(counter, stream));
  const auto start = Clock::now();
  test::EndProgram(program_);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::printf("program end while a queued command hangs: %lld ms\n", static_cast<long long>(ms));
  EXPECT_LT(ms, 15000) << "the end waited for the command's answer";
  EXPECT_GE(counter.HangsLeft(), 1) << "the hanging command was not given up";
}

// The program's end with three network counters that no longer answer: each
// close pings slowly and then waits for its DISCONN's answer in vain. The
// closes run at the same time, so the end takes about one close, not three.
TEST_F(SlowDeviceTest, TheProgramEndsInAboutOneCloseWithSeveralUnreachableCounters) {
  constexpr int32_t kAnswerMs = 2000;
  fake::FakeNetCounter a("127.0.0.60");
  fake::FakeNetCounter b("127.0.0.61", a.CommandPort());
  fake::FakeNetCounter c("127.0.0.62", a.CommandPort());
  ASSERT_NO_FATAL_FAILURE(StartWithANetworkCounter(a, pingMs_, kAnswerMs));
  int32_t index = 3;
  for (fake::FakeNetCounter* counter : {&b, &c}) {
    ASSERT_NO_FATAL_FAILURE(NewNetworkSource(counter->Address()));
    ASSERT_TRUE(counter->WaitDataConnection(20000));
    ASSERT_TRUE(RunUntil([index] { return GetSessionByIndex(index) != nullptr && GetSessionByIndex(index)->Connected.load(); },
                         20000));
    ++index;
  }
  for (fake::FakeNetCounter* counter : {&a, &b, &c}) counter->Script("DISCONN", std::vector<std::string>(4, fake::kNoAnswer));
  pingMs_ = 1500;
  const auto start = Clock::now();
  test::EndProgram(program_);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::printf("program end with three unreachable network counters: %lld ms (one close: ping %d ms + answer %d ms)\n",
              static_cast<long long>(ms), 1500, kAnswerMs);
  for (fake::FakeNetCounter* counter : {&a, &b, &c}) EXPECT_GE(counter->CountNamed("DISCONN"), 1u) << counter->Address();
  EXPECT_EQ(windowPings_.load(), 0) << "the window thread closed a device";
  // A close takes more than 3.5 s (about 5.5 s measured); three in a row
  // took 16 s.
  EXPECT_LT(ms, 9000);
}

// The test data switches of "Debug Files..." while a command to the network
// counter hangs: the dialog's Ok returns at once; the files start when the
// command worker gets to them (after the hanging command), the snapshot and
// the logging indicator follow, and they stop again the same way.
TEST_F(SlowDeviceTest, TestDataSwitchesReturnWhileACommandHangs) {
  fake::FakeNetCounter counter("127.0.0.49");
  std::atomic<int>& pingMs = pingMs_;
  ASSERT_NO_FATAL_FAILURE(StartWithANetworkCounter(counter, pingMs, 3000));
  ASSERT_TRUE(RunUntil([&] { return counter.CountNamed("CMD") >= 1; }, 20000));
  const auto z = std::dynamic_pointer_cast<TZTSessionItem>(GetSessionByIndex(2));
  ASSERT_NE(z, nullptr);
  TSplashForm* splash = program_->Form().SplashForm();
  ASSERT_NE(splash, nullptr);
  ASSERT_NE(splash->Label()->text(), QStringLiteral("Debug Logging"));
  const auto files = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.Path(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with("_C_ZT_BinaryData.bin") || name.ends_with("_C_ZT_ReportData.txt")) out.push_back(name);
    }
    return out.size();
  };
  ASSERT_EQ(files(), 0u);
  const auto message = [&](const std::string& part) {
    for (const auto& m : program_->Form().Messages().Snapshot())
      if (m->Text.find(part) != std::string::npos) return true;
    return false;
  };
  // A command that the counter leaves unanswered for 3 s.
  counter.Script("CMD", {fake::kNoAnswer});
  QAction* rate = test::MenuEntry(program_->Form().SourceMenu(), QStringLiteral("Rate1s_2"));
  ASSERT_NE(rate, nullptr);
  const size_t cmdsBefore = counter.CountNamed("CMD");
  rate->trigger();
  ASSERT_TRUE(RunUntil([&] { return counter.CountNamed("CMD") > cmdsBefore; }, 20000)) << "the command was not sent";
  QAction* debugFiles = program_->Form().Action("DebugFiles");
  ASSERT_NE(debugFiles, nullptr);
  const auto switchTestData = [&](bool on) {
    Answer([on](QWidget& d) {
      auto* dialog = qobject_cast<TFormDebugSelection*>(&d);
      ASSERT_NE(dialog, nullptr);
      for (int32_t box : {4, 5}) {
        QCheckBox* b = dialog->FindSourceBox(2, box);
        ASSERT_NE(b, nullptr);
        b->setChecked(on);
      }
      QTimer::singleShot(0, dialog, [dialog] { dialog->OkButton()->click(); });
    });
    debugFiles->trigger();
  };
  Mark();
  switchTestData(true);
  // The entry returned while the command still hangs; the files wait for it.
  EXPECT_FALSE(message("timed out")) << "the window waited for the command";
  EXPECT_FALSE(z->Snapshot()->SaveBinaryData);
  ASSERT_TRUE(RunUntil([&] { return z->Snapshot()->SaveBinaryData && z->Snapshot()->SaveReportData; }, 30000))
      << "the test data files did not start";
  EXPECT_TRUE(message("timed out"));
  EXPECT_EQ(files(), 2u);
  ASSERT_TRUE(RunUntil([&] { return splash->Label()->text() == QStringLiteral("Debug Logging"); }, 10000));

  // Off again, behind another hanging command.
  counter.Script("CMD", {fake::kNoAnswer});
  const size_t cmdsNow = counter.CountNamed("CMD");
  rate->trigger();
  ASSERT_TRUE(RunUntil([&] { return counter.CountNamed("CMD") > cmdsNow; }, 20000)) << "the command was not sent";
  const auto hungAt = Clock::now();
  switchTestData(false);
  EXPECT_LT(Clock::now() - hungAt, 3000ms) << "the window waited for the command";
  EXPECT_TRUE(z->Snapshot()->SaveBinaryData);
  ASSERT_TRUE(RunUntil([&] { return !z->Snapshot()->SaveBinaryData && !z->Snapshot()->SaveReportData; }, 30000))
      << "the test data files did not stop";
  // The log file of the simulators is still written.
  ASSERT_TRUE(RunUntil([&] { return splash->Label()->text() == QStringLiteral("Logging"); }, 10000))
      << splash->Label()->text().toStdString();
  RunUntil([] { return false; }, 500);
  const TTiming t = Measure();
  Report("test data switches behind a hanging command", t);
  EXPECT_LT(t.LongestTickGapMs, kTickGapBoundMs);
  EXPECT_TRUE(t.Faults.empty()) << Joined(t.Faults);
  EXPECT_TRUE(boxes_.empty()) << Joined(boxes_);
}

// A network counter that sends no data at all is taken for faulty after
// 10 s and closed; its close pings slowly and its DISCONN is left
// unanswered. The close runs on the source's worker, not in the poll that
// found the fault: the display timer and the other sources go on.
TEST_F(SlowDeviceTest, ClosingASilentNetworkCounterStopsNeitherTheWindowNorTheOtherSources) {
  fake::FakeNetCounter counter("127.0.0.52");
  ASSERT_NO_FATAL_FAILURE(StartWithANetworkCounter(counter, pingMs_, 3000));
  counter.Script("DISCONN", std::vector<std::string>(8, fake::kNoAnswer));
  pingMs_ = 1500;
  Mark();
  const auto message = [&](const std::string& part) {
    for (const auto& m : program_->Form().Messages().Snapshot())
      if (m->Text.find(part) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(RunUntil([&] { return message("does not send measurement data"); }, 30000)) << Seen();
  ASSERT_TRUE(RunUntil([&] { return counter.CountNamed("DISCONN") >= 1; }, 30000)) << "no DISCONN";
  // Past the DISCONN's answer time.
  RunUntil([] { return false; }, 3500);
  const TTiming t = Measure();
  Report("closing a silent network counter", t);
  EXPECT_LT(t.LongestTickGapMs, kTickGapBoundMs);
  EXPECT_GE(t.Lines, 100);
  EXPECT_TRUE(t.Faults.empty()) << Joined(t.Faults);
}

TEST_F(SlowDeviceTest, FullNetworkRecoveryStopsNeitherTheWindowNorTheOtherSources) {
  fake::FakeNetCounter counter("127.0.0.42");
  std::atomic<int>& pingMs = pingMs_;
  ASSERT_NO_FATAL_FAILURE(StartWithANetworkCounter(counter, pingMs, 1000));
  // Time stamps for a while (after the counter's buffer was cleared), from
  // a thread of the counter's own.
  std::thread feeder([&] {
    uint32_t pos = 0x1000;
    for (uint32_t s = 300; s < 330; ++s) {
      if (!counter.SendData(StampBlock(pos, s))) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Then silence: after the receive time-out the counter is asked whether
  // it is there (an answer it does not know), and every re-open attempt is
  // asked to be repeated, each after a slow ping: four failed attempts.
  counter.Script("TRYBABY", {"what\r\n"});
  counter.Script("CONNECT", std::vector<std::string>(16, "ta\r\n"));
  pingMs = 300;
  Mark();
  RunUntil([] { return false; }, 3500);
  feeder.join();
  const bool recovered = RunUntil([&] { return counter.CountNamed("CONNECT") >= 17; }, 60000);
  if (!recovered) {
    std::string seen;
    for (const auto& m : program_->Form().Messages().Snapshot()) seen += m->Text + "\n";
    FAIL() << "no full recovery; CONNECTs: " << counter.CountNamed("CONNECT")
           << ", TRYBABYs: " << counter.CountNamed("TRYBABY") << "; messages:\n" << seen;
  }
  RunUntil([] { return false; }, 1500);
  const TTiming t = Measure();
  Report("full network recovery", t);
  EXPECT_LT(t.LongestTickGapMs, kTickGapBoundMs);
  EXPECT_GE(t.Lines, 100);
  EXPECT_TRUE(t.Faults.empty()) << Joined(t.Faults);
}

// A network counter that never answers while the program ends: the end
// waits for its open only the devices' share of the end's deadline (the
// end's clock is moved past that share once the wait has begun), tells it,
// saves the settings meanwhile and ends with exit status 1; the worker in
// the open is left running.
TEST_F(SlowDeviceTest, TheEndWaitsForADeviceThatNeverAnswersOnlyItsShareOfTheDeadline) {
  TcpListener mute;
  mute.Listen("127.0.0.46", 0);
  silent_ = true;
  TNetworkDeviceHooks h;
  h.CommandPort = mute.Port();
  h.Ping = [this](const std::string&, int32_t, std::string&) {
    test::WaitUntil([this] { return !silent_.load(); }, 600s);
    return true;
  };
  SetNetworkDeviceHooks(h);
  std::atomic<int64_t> movedMs{0};
  ProgramEnd().SetClock([&movedMs] { return Clock::now() + std::chrono::milliseconds(movedMs.load()); });
  StartWithTwoSimulators(1,
                         "Session_2_SessionType=0\nSession_2_OpenString=127.0.0.46\nSession_2_ConnectionType=2\n"
                         "Session_2_FriendlyName=Mute\nSession_2_ClearBuffer=0\n");
  // Once the simulators have closed and the end waits for the silent counter alone.
  const auto waitsForDevices = [] {
    for (const std::string& l : ProgramEnd().Unfinished())
      if (l == "qmx: source C not closed at the end: its device does not answer") return true;
    return false;
  };
  std::thread mover([&] {
    if (test::WaitUntil(waitsForDevices, 120s)) movedMs += (kEndBound - kEndHurry - kEndMargin - kEndLeaveDevices).count() + 1;
  });
  program_->Form().close();
  mover.join();
  const std::vector<std::string> told = ProgramEnd().Unfinished();
  EXPECT_EQ(told, std::vector<std::string>{"qmx: source C not closed at the end: its device does not answer"});
  EXPECT_EQ(program_->Form().ExitCode(), 1);
  EXPECT_TRUE(program_->Form().LeftBehind());
  // Saved meanwhile, the silent source from its published settings.
  const std::string ini = test::ReadFile(dir_.Path() + "qmx.ini");
  EXPECT_NE(ini.find("Session_2_OpenString=127.0.0.46\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("SessionCount=3\n"), std::string::npos) << ini;
  silent_ = false;
  EXPECT_TRUE(test::WaitUntil([&] { return !program_->Form().LeftBehind(); }, 60s));
  ProgramEnd().SetClock({});
}

}  // namespace
}  // namespace qmx
