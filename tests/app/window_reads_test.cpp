// The window reads a session without its locks: while a test thread holds a
// simulated counter's StateLock, or the source API's lock, the window keeps
// ticking with an info window and a graph view open, the nominal-frequency
// and linear-combination dialogs open from their menu entries, and the
// periodic save writes the settings file. All of it ends while the lock is
// still held; the holder lets go when the window's work is done (or after
// 10 s, which fails the test). The assembled program runs offscreen with its
// real report thread.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/main_form.h"
#include "app/program.h"
#include "base/qmx_settings.h"
#include "dialogs/linear_combinations.h"
#include "dialogs/nom_freq_form.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "sessions/report_thread.h"
#include "sessions/zt_session.h"
#include "shots.h"
#include "sources/source_api.h"
#include "temp_dir.h"
#include "views/graphic_child.h"
#include "views/info_child.h"
#include "widgets/qt_message_boxes.h"

namespace qmx {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHoldAtMost = 10s;

// Holds a lock on its own thread until told to let go or kHoldAtMost passed.
class TLockHolder {
 public:
  explicit TLockHolder(std::recursive_mutex& lock) {
    thread_ = std::thread([this, &lock] {
      std::unique_lock held(lock);
      held_ = true;
      std::unique_lock wait(mutex_);
      releasedOnSignal_ = wake_.wait_for(wait, kHoldAtMost, [this] { return release_; });
      releasedAt_ = Clock::now();
    });
  }
  ~TLockHolder() { Release(); }
  bool Held() const { return held_.load(); }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool ReleasedOnSignal() const { return releasedOnSignal_; }
  Clock::time_point ReleasedAt() const { return releasedAt_; }

 private:
  std::atomic<bool> held_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool release_ = false;
  bool releasedOnSignal_ = false;
  Clock::time_point releasedAt_{};
  std::thread thread_;
};

class WindowReadsTest : public test::TProgramUserTest {
 protected:
  // One simulated counter at 100 ms with clock alarms, nominal frequencies
  // and a linear combination, and a graph view of it.
  void Start() {
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "INI_Version=5\nSessionCount=1\nChildCount=1\nView_1_Id=1\nView_1_Session=0\n"
           "Session_0_SessionType=0\nSession_0_OpenString=DemoData\nSession_0_ConnectionType=8\n"
           "Session_0_FriendlyName=Sim\nSession_0_DemoRate=6\nSession_0_DemoChannels=2\n"
           "Session_0_ClearBuffer=0\nSession_0_Alarm_Repeat=4\n"
           "Session_0_Alarm_Def1=10000000, 0.5, True, False\n"
           "Session_0_NomFreq1_4=10000000; 5000000; \nSession_0_LC1_Mult1_4=1 -1\n";
    ini.close();
    ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
    QObject::connect(&Form().DisplayTimer(), &QTimer::timeout, [this] { ticks_.push_back(Clock::now()); });
    auto* z = dynamic_cast<TZTSessionItem*>(GetSessionByIndex(0).get());
    ASSERT_NE(z, nullptr);
    session_ = z;
    // The stored nominal frequency: the device's QHR data sets the clock
    // warnings to it whenever it arrives.
    EXPECT_EQ(z->GetNomFreq(1), 10e6);
    ASSERT_TRUE(RunUntil([&] { return z->Connected.load() && z->GetQmbStore()->GetChannelCount() > 0; }))
        << "the simulator delivers no data";
    // The info window, from the Window menu.
    QAction* info = test::MenuEntry(Form().WindowMenu(), QStringLiteral("ShowInfoView_0"));
    ASSERT_NE(info, nullptr);
    info->trigger();
    ASSERT_TRUE(RunUntil([] { return Visible<TInfoChild>() != nullptr; }));
    ASSERT_NE(Graph(), nullptr) << "no graph view";
  }

  TMainForm& Form() const { return program_->Form(); }
  bool RunUntil(const std::function<bool()>& done, int ms = 30000) { return test::RunEventsUntil(done, ms); }
  template <class W>
  static W* Visible() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* t = qobject_cast<W*>(w); t != nullptr && t->isVisible()) return t;
    return nullptr;
  }
  TGraphicChild* Graph() const {
    for (TMDIChild* v : test::OpenViews(Form()))
      if (auto* g = qobject_cast<TGraphicChild*>(v)) return g;
    return nullptr;
  }
  // The line of the file that begins with start.
  static std::string LineOf(const std::string& text, const std::string& start) {
    const size_t p = text.find(start);
    if (p == std::string::npos) return "no " + start;
    return text.substr(p, text.find('\n', p) - p);
  }
  std::string IniText() const {
    std::ifstream in(dir_.Path() + "qmx.ini");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Opens a dialog through its menu entry; the answer looks at it and
  // clicks Cancel. True when the dialog was shown.
  bool OpenAndCancel(const QString& entry, const char* shot) {
    QAction* a = test::MenuEntry(Form().SourceMenu(), entry);
    if (a == nullptr || !a->isEnabled()) {
      ADD_FAILURE() << "no menu entry " << entry.toStdString();
      return false;
    }
    bool shown = false;
    answers_.push_back([&shown, shot](QWidget& d) {
      shown = true;
      test::SaveShot(d.grab().toImage(), shot);
      test::ClickButton(d, QStringLiteral("Cancel"));
    });
    a->trigger();
    return shown;
  }

  TZTSessionItem* session_ = nullptr;
  std::vector<Clock::time_point> ticks_;
};

TEST_F(WindowReadsTest, TheWindowsWorkEndsWhileALockIsHeld) {
  struct Case {
    const char* name;
    std::function<std::recursive_mutex&(TZTSessionItem&)> lock;
  };
  const Case cases[] = {
      {"session StateLock", [](TZTSessionItem& z) -> std::recursive_mutex& { return z.StateLock(); }},
      {"source API lock", [](TZTSessionItem&) -> std::recursive_mutex& { return Multi_ApiLock(); }},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  int32_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t ticksBefore = ticks_.size();
    TLockHolder holder(c.lock(*session_));
    ASSERT_TRUE(RunUntil([&] { return holder.Held(); }, 10000));
    const auto heldFrom = Clock::now();

    // Display ticks with the info window and the graph view open.
    EXPECT_TRUE(RunUntil([&] { return ticks_.size() >= ticksBefore + 5; }, 9000)) << "the display timer stopped";
    // The two dialogs from the session's menu.
    EXPECT_TRUE(OpenAndCancel(QStringLiteral("cmdSourceNomFreq_0"), "qmx_nomfreq_while_locked.png"));
    EXPECT_TRUE(OpenAndCancel(QStringLiteral("cmdSourceLinearComb_0"), "qmx_lincomb_while_locked.png"));
    // The periodic save writes the file with a changed key.
    const std::string mark = fmt::format("TestRound={}", ++round);
    Settings->SetInteger("TestRound", round);
    EXPECT_TRUE(RunUntil([&] { return IniText().find(mark) != std::string::npos; }, 9000)) << "no periodic save";
    const auto workDone = Clock::now();
    holder.Release();
    EXPECT_TRUE(holder.ReleasedOnSignal()) << "the window's work did not end while the lock was held";
    EXPECT_LE(workDone, holder.ReleasedAt());
    int64_t gap = 0;
    for (size_t i = ticksBefore + 1; i < ticks_.size(); ++i)
      if (ticks_[i - 1] >= heldFrom)
        gap = std::max<int64_t>(gap, std::chrono::duration_cast<std::chrono::milliseconds>(ticks_[i] - ticks_[i - 1]).count());
    std::printf("[ %s ] window work %lld ms under the lock, longest display tick gap %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(workDone - heldFrom).count()),
                static_cast<long long>(gap));
    // The file the window's save wrote holds the session's keys as its own
    // save writes them.
    const std::string text = IniText();
    for (const char* key : {"Session_0_Alarm_Repeat=4", "Session_0_Alarm_Def1=10000000, 0.5, True, False",
                            "Session_0_FriendlyName=Sim", "Session_0_LC1_Enabled=True"})
      EXPECT_NE(text.find(key), std::string::npos) << LineOf(text, std::string(key).substr(0, std::string(key).find('=') + 1));
  }
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

}  // namespace
}  // namespace qmx
