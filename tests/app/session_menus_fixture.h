/*
 * Builds the application's main window inside a test and offers helpers to drive it and read back
 * its menus, messages and sent commands. A test calls Start for sessions on the demo source, or
 * Make and then Recording for sessions that only log their command bytes. Both ways go through
 * Make, which ties window, shell and actions together and points the actions at the scripted
 * dialogs. TearDown takes this apart in a fixed order, because the parts hold plain pointers to
 * one another.
 */
#pragma once
// The per-session menus tests' fixture: a main window with recorded or simulated
// counter sessions, fake dialogs and message boxes.
#include "as_worker.h"
#include "app/session_menus.h"

#include <gtest/gtest.h>

#include <QActionGroup>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/main_form.h"
#include "app/session_actions.h"
#include "app/session_commands.h"
#include "app/source_dialog_forms.h"
#include "app/zt_session_shell.h"
#include "base/messages.h"
#include "base/utils.h"
#include "dialogs/channel_color_name.h"
#include "dialogs/clock_alarm_form.h"
#include "dialogs/nom_freq_form.h"
#include "dialogs/sensor_range_form.h"
#include "dialogs/login_form.h"
#include "logging/qmx_multi_sampler.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "sessions/report_thread.h"
#include "sessions/sensor_session.h"
#include "sessions/session_dialogs.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"
#include "views/info_child.h"
#include "views/session_seam.h"
#include "widgets/text.h"
#include "temp_dir.h"
#include "shots.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// A counter session that records the commands it is asked to send.
class TRecordingSession : public TZTSessionItem {
 public:
  explicit TRecordingSession(int32_t index) : TZTSessionItem(-1, index, nullptr, nullptr) {
    // Set before PublishSamplerFacts, so that the facts published by the constructor already
    // include it.
    ZtState::QMBOnly(*this) = true;
    PublishSamplerFacts();
  }
  bool SendCommand(const std::string& command) override {
    Sent.push_back(command);
    return true;
  }
  // Sent, once the command worker has applied every queued command.
  const std::vector<std::string>& Applied() {
    // The command worker fills Sent, so reading it earlier could miss bytes still queued. A
    // timeout marks the test as failed but still returns what has arrived.
    EXPECT_TRUE(test::RunEventsUntil([this] { return CommandsPending() == 0; })) << "commands still queued";
    return Sent;
  }
  std::vector<std::string> Sent;
};

// The per-source dialogs, answering as scripted.
class TFakeDialogs : public TSourceDialogs {
 public:
  bool ExecuteNomFreq(int32_t mode, TZTSessionItem& shown, TNomFreqAnswer& answer) override {
    Calls.push_back(mode == 0 ? "NomFreq" : "Calibration");
    ShownSession = &shown;
    // Channels count from 1 and the array from 0: channel 1 lands in Shown[0]. The copy keeps what
    // the session held when the dialog opened, before the caller applies the answer.
    for (int32_t c = 1; c <= kQHRChannelCount; ++c) Shown[size_t(c - 1)] = shown.GetNomFreq(c);
    // Filled in even when Ok is false, so a test can prove that the caller drops a cancelled
    // answer.
    answer = NomFreq;
    return Ok;
  }
  bool ExecuteQHR(TZTSessionItem&, TQHRSettings& answer) override {
    Calls.push_back("QHR");
    answer = QHR;
    return Ok;
  }
  bool ExecuteAllanConfig(int32_t decay, int32_t& answer) override {
    Calls.push_back(fmt::format("Allan {}", decay));
    answer = Decay;
    return Ok;
  }
  bool ExecuteLinearCombs(char letter, int32_t, const TLinearArray&, TLinearArray& answer) override {
    Calls.push_back(std::string("Linear ") + letter);
    answer = Linear;
    return Ok;
  }
  bool ExecuteLocalServer(TZTSessionItem&, bool& run, uint16_t& port) override {
    Calls.push_back("LocalServer");
    run = RunServer;
    port = 0;
    return Ok;
  }
  bool ExecuteChannelColorName(TSessionItem&, TChannelAnswer& answer) override {
    // Runs before the answer is copied, so the hook can act while the dialog counts as open and
    // can still alter Channels.
    if (During) During();
    Calls.push_back("Channels");
    answer = Channels;
    return Ok;
  }
  bool ExecuteDigitalInputNames(TZTSessionItem&, TWIONames& names) override {
    Calls.push_back("DigitalInputs");
    names = Names;
    return Ok;
  }

  bool Ok = true;
  std::vector<std::string> Calls;
  // Not owned; valid only as long as the session shown last is alive.
  TZTSessionItem* ShownSession = nullptr;
  TChannelValues Shown{};
  TNomFreqAnswer NomFreq;
  TQHRSettings QHR;
  int32_t Decay = 0;
  TLinearArray Linear{};
  TChannelAnswer Channels;
  TWIONames Names;
  bool RunServer = false;
  std::function<void()> During;
};

struct TBoxes : TMessageBoxes {
  int32_t Show(TMessageBoxKind k, const std::string& text, const std::string&) override {
    shown.push_back(text);
    // Only questions get the scripted answer, which is idNo unless a test changes it; other kinds
    // are acknowledged with idOK.
    return k == mbQuestion ? Answer : idOK;
  }
  std::vector<std::string> shown;
  int32_t Answer = idNo;
};

// One line per menu: entries joined by "|", submenus as "Title{...}",
// separators as "-".
inline std::string Layout(QMenu* menu) {
  // Submenus are expanded by recursion, so a menu with entry X, a separator and submenu S holding
  // Y gives "X|-|S{Y}". An empty menu gives an empty string.
  std::string out;
  for (QAction* a : menu->actions()) {
    if (!out.empty()) out += "|";
    if (a->isSeparator()) {
      out += "-";
    } else if (a->menu() != nullptr) {
      out += FromQ(a->menu()->title()) + "{" + Layout(a->menu()) + "}";
    } else {
      out += FromQ(a->text());
    }
  }
  return out;
}

// Searches direct entries only, by object name and not by title; a deeper submenu takes a second
// call on the result. Returns null when none matches.
inline QMenu* Submenu(QMenu* menu, const QString& name) {
  for (QAction* a : menu->actions())
    if (a->menu() != nullptr && a->menu()->objectName() == name) return a->menu();
  return nullptr;
}

const char* const kRates =
    "&Interval{1ms|2ms|5ms|10ms|20ms|50ms|100ms|200ms|500ms|1s|2s|5s|10s|20s}";
// Holds only the session's own entries. Tests append "|-|&New Source..." for a lone session, or
// "|Remove Source" inside a session's submenu.
const std::string kCounterSource =
    std::string("&Mode{Phase|Phase Average|Frequency|Frequency Average|Phase Difference|Phase Avg Difference}|") +
    kRates +
    "|&Scrambler{in use|Off|Auto|Trim|-|Show in Info Box}|-|Run Local Server...|-|Channel Colors/Names...|"
    "Clock Warnings...|Digital-Input Names...|Linear Combinations...|Nominal Frequencies...|QHR Settings...|"
    "HMV Calibration...|&Allan Deviation{Restart Calculation|Clear Min-/Max Values|Configuration...|-|"
    "Show in Info Box}|-|&Change Source...|Re-Open Source";
// A simulator counter loses "HMV Calibration..." once its first reports
// tell the session it delivers phase and frequency data only; when that
// happens is up to the simulator, so layouts taken while it runs leave the
// entry out (its coming and going is checked where the test waits for it).
inline std::string Settled(std::string layout) {
  const std::string entry = "HMV Calibration...|";
  // The entry includes its trailing "|", so "A|HMV Calibration...|B" becomes "A|B". The loop is
  // needed because a layout with two sessions can contain it twice.
  for (size_t at; (at = layout.find(entry)) != std::string::npos;) layout.erase(at, entry.size());
  return layout;
}
const char* const kCounterAction = "Sync Enable|Diff Reset|Clear Buffer|Version";

class SessionMenusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    BuildNotificationCatalogue();
    boxes_ = std::make_shared<TBoxes>();
    SetMessageBoxes(boxes_);
    iniPath_ = (dir_ / "qmx.ini").string();
    Multi_Initialize();
  }
  // Waits until the device opens that run on workers have ended and the
  // window has taken their results.
  bool SettleOpens() {
    return test::RunEventsUntil([&] { return shell_->OpensRunning() == 0; });
  }
  void TearDown() override {
    // Null when a test never called Make. The window goes first, and its shell with it, since the
    // shell holds a plain pointer to actions_.
    if (form_) {
      form_->close();
      form_->Shutdown();
      form_.reset();
    }
    actions_.reset();
    SessionRegistry().Clear();
    Multi_Finalize();
    SetMessageBoxes(nullptr);
  }
  void WriteIni(const std::string& text) {
    std::ofstream out(iniPath_);
    out << text;
  }
  void Make() {
    settings_ = std::make_unique<TQMXSettings>(iniPath_, dir_.string() + "/");
    auto shell = std::make_unique<TZTSessionShell>(*settings_);
    // Kept before the move below, after which the window owns the shell.
    shell_ = shell.get();
    form_ = std::make_unique<TMainForm>(*settings_, std::move(shell));
    shell_->SetForm(form_.get());
    actions_ = std::make_unique<TSessionActions>(*form_, *shell_, dir_.string());
    actions_->Commands().Dialogs = &dialogs_;
    shell_->SetHooks(actions_.get());
    shell_->SetInfoCommands(actions_.get());
    // Stands in for the connection dialog. It reads nextName_ and nextTransmit_ when called, so a
    // test can change them between two SourceNew calls.
    shell_->ChooseConnection = [this](TConnectionChoice& c) {
      c.OpenString = "DemoData";
      c.FriendlyName = nextName_;
      c.SessionType = 0;
      c.TransmitChannels = nextTransmit_;
      return true;
    };
    ASSERT_TRUE(form_->FormCreate());
  }
  // Only session 0 gets a name: Start(2) writes "Bench" for session 0 and an empty name for
  // session 1. The ini must be written before Make, which opens the settings on it.
  void Start(int sessions, const char* rate = "3") {
    std::string ini = fmt::format("SessionCount={}\nChildCount=0\n", sessions);
    for (int i = 0; i < sessions; ++i)
      ini += fmt::format("Session_{0}_SessionType=0\nSession_{0}_OpenString=DemoData\nSession_{0}_FriendlyName={1}\n"
                         "Session_{0}_DemoRate={2}\n",
                         i, i == 0 ? "Bench" : "", rate);
    WriteIni(ini);
    Make();
    form_->LosGehts();
    ASSERT_TRUE(form_->Started());
  }
  // Bounded wait while the window thread dispatches the thread events.
  bool WaitUntil(const std::function<bool()>& done) { return test::RunEventsUntil(done); }
  // Matches a part of any message logged so far, including those from before the last action. A
  // test that needs only newer ones must remember the earlier message count.
  bool HasMessage(const std::string& part) {
    for (const auto& m : form_->Messages().Snapshot())
      if (m->Text.find(part) != std::string::npos) return true;
    return false;
  }
  // Registers a recording counter session without a device.
  std::shared_ptr<TRecordingSession> Recording(int32_t index) {
    // Only registers the session; the menus learn of it when the test calls MenuAddNewSession.
    auto s = std::make_shared<TRecordingSession>(index);
    SessionRegistry().SetSession(index, s);
    return s;
  }
  // Carries out pending deleteLater calls at once, so that a test can check that removed menu
  // actions are really gone.
  void Flush() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
  void SaveMenu(QMenu* menu, const char* file) {
    menu->adjustSize();
    test::SaveShot(menu->grab().toImage(), file);
  }

  // Must stay declared before dir_, whose initialiser uses it.
  test::TTempDir tmp_;
  fs::path dir_ = tmp_.Dir();
  std::string iniPath_;
  std::unique_ptr<TQMXSettings> settings_;
  // Owned by form_, so it must not be used once form_ is reset.
  TZTSessionShell* shell_ = nullptr;
  std::unique_ptr<TMainForm> form_;
  std::unique_ptr<TSessionActions> actions_;
  std::shared_ptr<TBoxes> boxes_;
  TFakeDialogs dialogs_;
  std::string nextName_;
  int32_t nextTransmit_ = 0;
};


}  // namespace
}  // namespace qmx
