// What the window changes on a session never waits on the session: while a
// thread of the test holds a simulated counter's StateLock (or a sensor's
// open waits on its device), the user changes nominal frequencies, linear
// combinations, channel names, the local server and the debug switch, and
// a sensor's warning ranges, through the assembled program's menu entries
// and the real dialogs' buttons. Each command returns while the session is
// still held, the session's snapshot shows the new value at once (and a save
// meanwhile has what the window applied itself), and once the session is let
// go it holds the value and the saved settings have it.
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
#include <QTableWidget>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "as_worker.h"
#include "app/main_form.h"
#include "app/program.h"
#include "base/messages.h"
#include "dialogs/channel_color_name.h"
#include "dialogs/debug_selection.h"
#include "dialogs/linear_combinations.h"
#include "dialogs/local_server_selection.h"
#include "dialogs/nom_freq_form.h"
#include "dialogs/sensor_range_form.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "sessions/report_thread.h"
#include "sessions/sensor_session.h"
#include "sessions/zt_session.h"
#include "temp_dir.h"
#include "test_gate.h"
#include "widgets/qt_message_boxes.h"

namespace qmx {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Holds a lock on a thread of its own until Release() or 10 s pass.
class THolder {
 public:
  explicit THolder(std::recursive_mutex& m) {
    thread_ = std::thread([this, &m] {
      std::unique_lock held(m);
      std::unique_lock lock(lock_);
      holding_ = true;
      cv_.notify_all();
      timedOut_ = !cv_.wait_for(lock, 10s, [&] { return released_; });
    });
    std::unique_lock lock(lock_);
    cv_.wait(lock, [&] { return holding_; });
  }
  ~THolder() { Release(); }
  // True while the lock is held and the 10 s have not passed.
  bool Holding() {
    std::lock_guard lock(lock_);
    return !released_ && !timedOut_;
  }
  void Release() {
    {
      std::lock_guard lock(lock_);
      released_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool TimedOut() {
    std::lock_guard lock(lock_);
    return timedOut_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
  bool timedOut_ = false;
  std::thread thread_;
};

// A demo sensor whose connection waits at a gate.
class TGatedSensor : public TQMX_DemoSensorDevice {
 public:
  explicit TGatedSensor(std::shared_ptr<test::TGate> gate) : gate_(std::move(gate)) {}
  std::string OpenConnection(const std::string& address) override {
    gate_->Pass();
    return TQMX_DemoSensorDevice::OpenConnection(address);
  }

 private:
  std::shared_ptr<test::TGate> gate_;
};

class WindowChangesTest : public test::TProgramUserTest {
 protected:
  // A simulated counter (session A) and a demo sensor (session B).
  void StartProgram() {
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "SessionCount=2\nChildCount=0\n"
           "Session_0_SessionType=0\nSession_0_OpenString=DemoData\nSession_0_ConnectionType=8\n"
           "Session_0_FriendlyName=Sim\nSession_0_DemoRate=6\nSession_0_DemoChannels=4\nSession_0_ClearBuffer=0\n"
           "Session_1_SessionType=1\nSession_1_OpenString=DemoSensor\nSession_1_FriendlyName=Rack\n"
           "Session_1_Interval=100\n";
    ini.close();
    ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
    ASSERT_TRUE(test::RunEventsUntil([&] {
      auto z = Counter();
      return z && z->Connected.load() && z->GetQmbStore()->GetChannelCount() > 0 && Sensor() &&
             Sensor()->Connected.load() && !Sensor()->Snapshot()->SensorRanges.empty();
    })) << "the sources did not start";
  }
  std::shared_ptr<TZTSessionItem> Counter() { return std::dynamic_pointer_cast<TZTSessionItem>(GetSessionByIndex(0)); }
  std::shared_ptr<TSensorSessionItem> Sensor() {
    return std::dynamic_pointer_cast<TSensorSessionItem>(GetSessionByIndex(1));
  }
  TMainForm& Form() { return program_->Form(); }

  // Triggers the menu entry; how long the window was away.
  int64_t Trigger(QMenu* menu, const QString& name) {
    QAction* a = test::MenuEntry(menu, name);
    EXPECT_NE(a, nullptr) << name.toStdString();
    if (a == nullptr) return -1;
    EXPECT_TRUE(a->isEnabled()) << name.toStdString();
    const auto start = Clock::now();
    a->trigger();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }
  std::string SavedIni() {
    {
      test::TAsWorker worker;  // the save of the settings writer, here at once
      Form().SaveSettings(false);
    }
    std::ifstream in(dir_.Path() + "qmx.ini");
    std::stringstream t;
    t << in.rdbuf();
    return t.str();
  }

  // ---- Dialogs ---------------------------------------------------------------------------
  // Ok clicked once this answer has returned, as a user does.
  static void ClickOkLater(QWidget& w) {
    QWidget* d = &w;
    QTimer::singleShot(0, d, [d] { test::ClickButton(*d, QStringLiteral("Ok")); });
  }
};

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

// One change of the counter through its menu entry and dialog.
struct TCounterCase {
  const char* Name;
  // The menu and entry (the entry's object name).
  std::function<QMenu*(TMainForm&)> Menu;
  const char* Entry;
  // Fills in the dialog (Ok is clicked afterwards).
  std::function<void(QWidget&)> Answer;
  // What the snapshot shows at once, and the session after the release.
  std::function<bool(const TSessionSnapshot&)> Shown;
  std::function<bool(TZTSessionItem&)> Held;
  // A text the saved settings have.
  const char* SavedLine;
  // Applied by the window itself: a save while the session is still held
  // has it already.
  bool SavedWhileHeld = false;
};

TEST_F(WindowChangesTest, CounterChangesReturnWhileTheSessionIsHeld) {
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  const auto sourceMenu = [](TMainForm& f) { return f.SourceMenu(); };
  const TCounterCase cases[] = {
      {"nominal frequency", sourceMenu, "cmdSourceNomFreq_0",
       [](QWidget& w) {
         auto* d = qobject_cast<TFormNomFreq*>(&w);
         ASSERT_NE(d, nullptr);
         d->Grid()->item(0, 1)->setText(QStringLiteral("10000000"));
       },
       [](const TSessionSnapshot& s) { return s.NomFreq[0] == 10e6; },
       [](TZTSessionItem& z) { return z.GetNomFreq(1) == 10e6; }, "Session_0_NomFreq1_4=  10000000.00000000000; ", true},
      {"linear combination", sourceMenu, "cmdSourceLinearComb_0",
       [](QWidget& w) {
         auto* d = qobject_cast<TFormLinearCombs*>(&w);
         ASSERT_NE(d, nullptr);
         d->NameEdit(1)->setText(QStringLiteral("SumAB"));
         d->FactorCell(1, 1)->setText(QStringLiteral("1"));
         d->FactorCell(1, 2)->setText(QStringLiteral("-1"));
       },
       [](const TSessionSnapshot& s) {
         return s.LinCombName[0] == "SumAB" && s.LinCombInUse[0] && s.LinCombFactors[0].size() >= 2 &&
                s.LinCombFactors[0][1] == -1.0;
       },
       [](TZTSessionItem& z) {
         const TLinearArray a = z.GetLinearArray();
         return a[0].Name == "SumAB" && a[0].Factors[0] == 1.0 && a[0].Factors[1] == -1.0;
       },
       "SumAB"},
      {"channel name", sourceMenu, "cmdSourceChannel_0",
       [](QWidget& w) {
         auto* d = qobject_cast<TFormChannelColorName*>(&w);
         ASSERT_NE(d, nullptr);
         d->Grid(1)->item(0, 1)->setText(QStringLiteral("Maser"));
       },
       [](const TSessionSnapshot& s) {
         return GetChannelDataName(s.ChannelData, 1) == "Maser" && s.ChannelNames[csReal][0] == "Maser";
       },
       [](TZTSessionItem& z) { return GetChannelDataName(z.Channels, 1) == "Maser"; }, "Session_0_Names=Maser", true},
      {"local server on", sourceMenu, "cmdSourceLocalServer_0",
       [](QWidget& w) {
         auto* d = qobject_cast<TFormLocalServerSelection*>(&w);
         ASSERT_NE(d, nullptr);
         d->RunBox()->setChecked(true);
         d->PortEdit()->setText(QStringLiteral("0"));
       },
       [](const TSessionSnapshot& s) { return s.RunLocalTcpServer; },
       [](TZTSessionItem& z) { return z.Snapshot()->RunLocalTcpServer && z.Snapshot()->LocalTcpServerPort != 0; },
       "Session_0_RunLocalTcpServer=True"},
  };
  for (const TCounterCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto z = Counter();
    ASSERT_NE(z, nullptr);
    // The snapshot shows factors for the channels of the last publication:
    // a case begins once it carries the counter's channels again (reports
    // lost while the session was held clear the store until the next one).
    ASSERT_TRUE(test::RunEventsUntil([&] { return z->Snapshot()->ChannelCounts[csReal] > 0; }, 10000));
    int64_t ms = 0;
    {
      THolder held(z->StateLock());
      Answer([&](QWidget& w) {
        c.Answer(w);
        ClickOkLater(w);
      });
      ms = Trigger(c.Menu(Form()), c.Entry);
      EXPECT_TRUE(held.Holding()) << "the command waited for the session";
      EXPECT_TRUE(c.Shown(*z->Snapshot())) << "the snapshot does not show the change";
      // The report thread and the display timer go on meanwhile.
      EXPECT_TRUE(test::RunEventsUntil([&] { return c.Shown(*z->Snapshot()); }, 500));
      if (c.SavedWhileHeld) {
        EXPECT_NE(SavedIni().find(c.SavedLine), std::string::npos) << "saved while held: " << c.SavedLine;
      }
      EXPECT_TRUE(held.Holding());
    }
    std::printf("%s: the command returned after %lld ms while the session was held\n", c.Name,
                static_cast<long long>(ms));
    EXPECT_TRUE(test::RunEventsUntil(
        [&] {
          test::TAsWorker worker;  // reads the applied state under the session's lock
          return z->WindowChangesPending() == 0 && c.Held(*z);
        },
        10000))
        << "the session did not take the change";
    EXPECT_TRUE(c.Shown(*z->Snapshot()));
    EXPECT_NE(SavedIni().find(c.SavedLine), std::string::npos) << c.SavedLine;
  }
  EXPECT_TRUE(test::RunEventsUntil(
      [&] {
        for (const auto& m : Form().Messages().Snapshot())
          if (m->Text.find("Local TCP Server running on port") != std::string::npos) return true;
        return false;
      },
      10000));
  EXPECT_TRUE(boxes_.empty()) << Joined(boxes_);
}

TEST_F(WindowChangesTest, DebugSwitchReturnsWhileTheSessionIsHeld) {
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  auto z = Counter();
  ASSERT_NE(z, nullptr);
  ASSERT_FALSE(z->DebugLogOn);
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    THolder held(z->StateLock());
    Answer([on](QWidget& w) {
      auto* d = qobject_cast<TFormDebugSelection*>(&w);
      ASSERT_NE(d, nullptr);
      QCheckBox* box = d->FindSourceBox(0, 1);
      ASSERT_NE(box, nullptr);
      box->setChecked(on);
      ClickOkLater(w);
    });
    QAction* entry = Form().Action("DebugFiles");
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    EXPECT_TRUE(held.Holding()) << "the debug switch waited for the session";
    EXPECT_EQ(z->DebugLogOn, on);
    held.Release();
    // A save while another thread holds the session (the holder letting go,
    // or the report thread) writes the last publication; a later one has it.
    const std::string line = fmt::format("Session_0_Debug_Log={}", on ? "True" : "False");
    EXPECT_TRUE(test::RunEventsUntil([&] { return SavedIni().find(line) != std::string::npos; }, 10000)) << line;
  }
  EXPECT_TRUE(boxes_.empty()) << Joined(boxes_);
}

TEST_F(WindowChangesTest, SensorRangesChangeWhileItsDeviceOpens) {
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  auto sensor = Sensor();
  ASSERT_NE(sensor, nullptr);
  const TSensorRangeInfo before = sensor->Snapshot()->SensorRanges.at(0).Range;
  // The re-opened device waits at the gate in its connection: the open holds
  // the session's open lock meanwhile.
  auto gate = std::make_shared<test::TGate>();
  // Opened however the test ends: the program's end joins the open.
  struct TOpenAtEnd {
    test::TGate& Gate;
    ~TOpenAtEnd() { Gate.Open(); }
  } openAtEnd{*gate};
  sensor->SetDeviceMaker([gate](const std::string&) {
    auto d = std::make_shared<TGatedSensor>(gate);
    return d;
  });
  Trigger(Form().SourceMenu(), QStringLiteral("cmdSourceReOpen_1"));
  ASSERT_TRUE(gate->AwaitWaiting(1));
  Answer([](QWidget& w) {
    auto* d = qobject_cast<TFormSensorRange*>(&w);
    ASSERT_NE(d, nullptr);
    d->ToggleCell(0, 4);
    d->RepeatCountInput()->setText(QStringLiteral("5"));
    d->IdleTimeInput()->setText(QStringLiteral("12"));
    ClickOkLater(w);
  });
  const int64_t ms = Trigger(Form().SourceMenu(), QStringLiteral("cmdSourceSensorAlarm_1"));
  EXPECT_EQ(gate->Waiting(), 1) << "the device let go before the dialog's answer";
  std::printf("sensor warnings: the command returned after %lld ms while the device opened\n",
              static_cast<long long>(ms));
  // A publication while no device is open keeps the rows, with the new range.
  sensor->PublishSamplerFacts();
  const auto shown = sensor->Snapshot();
  ASSERT_FALSE(shown->SensorRanges.empty());
  EXPECT_NE(shown->SensorRanges[0].Range.Enabled, before.Enabled);
  EXPECT_EQ(shown->SensorAlarm.Count, 5);
  EXPECT_EQ(shown->SensorAlarm.Minutes, 12);
  gate->Open();
  ASSERT_TRUE(test::RunEventsUntil([&] {
    auto d = sensor->GetDevice();
    return d && sensor->Connected.load() && !sensor->Snapshot()->SensorRanges.empty();
  }));
  // The new device took the range set while it opened.
  EXPECT_NE(sensor->GetDevice()->GetRangeInfo(1).Enabled, before.Enabled);
  EXPECT_NE(sensor->Snapshot()->SensorRanges[0].Range.Enabled, before.Enabled);
  EXPECT_EQ(sensor->AlarmSettings().Count, 5);
  const std::string ini = SavedIni();
  EXPECT_NE(ini.find("Session_1_Alarm=5, 12,"), std::string::npos);
  EXPECT_NE(ini.find(fmt::format("Session_1_RangeInfo_1={}", FormatRangeInfo(sensor->GetDevice()->GetRangeInfo(1)))),
            std::string::npos);
  EXPECT_TRUE(boxes_.empty()) << Joined(boxes_);
}

}  // namespace
}  // namespace qmx
