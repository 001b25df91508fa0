// The per-session menus and commands of the main bar: the menu layout per
// session kind, mode and count; the command bytes of every action; the
// simulator's answers to them (a std::thread report thread runs); the
// per-source dialogs' flows with the remote login.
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

// Qt is not built with ThreadSanitizer: the hand-overs inside its own thread
// pool look like races to it. Races of this code have no Qt frames.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\nrace:libQt6Gui.so\nrace:libglib-2.0.so\n";
}

namespace qmx {
namespace {

namespace fs = std::filesystem;

// A counter session that records the commands it is asked to send.
class TRecordingSession : public TZTSessionItem {
 public:
  explicit TRecordingSession(int32_t index) : TZTSessionItem(-1, index, nullptr, nullptr) {
    ZtState::QMBOnly(*this) = true;
    PublishSamplerFacts();
  }
  bool SendCommand(const std::string& command) override {
    Sent.push_back(command);
    return true;
  }
  // Sent, once the command worker has applied every queued command.
  const std::vector<std::string>& Applied() {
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
    for (int32_t c = 1; c <= kQHRChannelCount; ++c) Shown[size_t(c - 1)] = shown.GetNomFreq(c);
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
    return k == mbQuestion ? Answer : idOK;
  }
  std::vector<std::string> shown;
  int32_t Answer = idNo;
};

// One line per menu: entries joined by "|", submenus as "Title{...}",
// separators as "-".
std::string Layout(QMenu* menu) {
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

QMenu* Submenu(QMenu* menu, const QString& name) {
  for (QAction* a : menu->actions())
    if (a->menu() != nullptr && a->menu()->objectName() == name) return a->menu();
  return nullptr;
}

const char* const kRates =
    "&Interval{1ms|2ms|5ms|10ms|20ms|50ms|100ms|200ms|500ms|1s|2s|5s|10s|20s}";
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
std::string Settled(std::string layout) {
  const std::string entry = "HMV Calibration...|";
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
    shell_ = shell.get();
    form_ = std::make_unique<TMainForm>(*settings_, std::move(shell));
    shell_->SetForm(form_.get());
    actions_ = std::make_unique<TSessionActions>(*form_, *shell_, dir_.string());
    actions_->Commands().Dialogs = &dialogs_;
    shell_->SetHooks(actions_.get());
    shell_->SetInfoCommands(actions_.get());
    shell_->ChooseConnection = [this](TConnectionChoice& c) {
      c.OpenString = "DemoData";
      c.FriendlyName = nextName_;
      c.SessionType = 0;
      c.TransmitChannels = nextTransmit_;
      return true;
    };
    ASSERT_TRUE(form_->FormCreate());
  }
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
  bool HasMessage(const std::string& part) {
    for (const auto& m : form_->Messages().Snapshot())
      if (m->Text.find(part) != std::string::npos) return true;
    return false;
  }
  // Registers a recording counter session without a device.
  std::shared_ptr<TRecordingSession> Recording(int32_t index) {
    auto s = std::make_shared<TRecordingSession>(index);
    SessionRegistry().SetSession(index, s);
    return s;
  }
  void Flush() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
  void SaveMenu(QMenu* menu, const char* file) {
    menu->adjustSize();
    test::SaveShot(menu->grab().toImage(), file);
  }

  test::TTempDir tmp_;
  fs::path dir_ = tmp_.Dir();
  std::string iniPath_;
  std::unique_ptr<TQMXSettings> settings_;
  TZTSessionShell* shell_ = nullptr;
  std::unique_ptr<TMainForm> form_;
  std::unique_ptr<TSessionActions> actions_;
  std::shared_ptr<TBoxes> boxes_;
  TFakeDialogs dialogs_;
  std::string nextName_;
  int32_t nextTransmit_ = 0;
};

TEST_F(SessionMenusTest, OneCounterStandsDirectlyInTheMenus) {
  Start(1);
  EXPECT_EQ(Layout(form_->ActionMenu()), kCounterAction);
  EXPECT_EQ(Settled(Layout(form_->SourceMenu())), Settled(kCounterSource + "|-|&New Source..."));
  QMenu* info = actions_->Menus().ShowInfoMenu();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->parent(), form_->LoggingMenu());
  EXPECT_EQ(Layout(info), "Source A: Bench");
  EXPECT_TRUE(info->actions()[0]->isChecked());
  // Session 0 uses the main actions and their images.
  EXPECT_EQ(form_->ActionMenu()->actions()[0], form_->Action("ActionSyncEnable"));
  EXPECT_FALSE(form_->ActionMenu()->actions()[0]->icon().isNull());
  SaveMenu(form_->SourceMenu(), "qmx_menu_source_one.png");
  SaveMenu(form_->ActionMenu(), "qmx_menu_action_one.png");
}

TEST_F(SessionMenusTest, SecondCounterTurnsTheMenusIntoSubmenus) {
  Start(1);
  nextName_ = "";
  shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  ASSERT_NE(shell_->Session(1), nullptr);
  const std::string sub = std::string(kCounterAction);
  EXPECT_EQ(Layout(form_->ActionMenu()), "Source Bench{" + sub + "}|Source B{" + sub + "}");
  EXPECT_EQ(Settled(Layout(form_->SourceMenu())), Settled("Source Bench{" + kCounterSource + "|Remove Source}|Source B{" +
                                                             kCounterSource + "|Remove Source}|-|&New Source..."));
  EXPECT_EQ(Layout(actions_->Menus().ShowInfoMenu()), "Source A: Bench|Source B");
  // Clones of session 1: names, tags and radio groups of their own.
  TQmxAction* freq = actions_->Menus().CloneSessionAction("ModeFrequency", 1);
  ASSERT_NE(freq, nullptr);
  EXPECT_EQ(freq->objectName(), QStringLiteral("ModeFrequency_1"));
  EXPECT_EQ(freq->Tag, 256 + 2);
  EXPECT_EQ(freq->GroupIndex, 256 + 2);
  EXPECT_NE(freq->actionGroup(), form_->Action("ModeFrequency")->actionGroup());
  TQmxAction* autoScr = actions_->Menus().CloneSessionAction("ScramblerAuto", 1);
  EXPECT_EQ(autoScr->Tag, 270);
  QMenu* source1 = Submenu(form_->SourceMenu(), QStringLiteral("cmdSource_1"));
  ASSERT_NE(source1, nullptr);
  EXPECT_EQ(test::MenuEntry(source1, QStringLiteral("ModeFrequency_1")), freq);
  SaveMenu(form_->SourceMenu(), "qmx_menu_source_two.png");
  SaveMenu(source1, "qmx_menu_source_b.png");
  SaveMenu(Submenu(source1, QStringLiteral("cmdSourceMode_1")), "qmx_menu_mode_b.png");

  // Removing session 1 leaves session 0 in its submenus; session 1's clones go.
  QPointer<TQmxAction> gone = freq;
  shell_->SourceRemove(1);
  form_->Tick();
  Flush();
  EXPECT_EQ(shell_->Session(1), nullptr);
  EXPECT_TRUE(gone.isNull());
  EXPECT_EQ(Layout(form_->ActionMenu()), "Source Bench{" + sub + "}");
  EXPECT_EQ(Settled(Layout(form_->SourceMenu())), Settled("Source Bench{" + kCounterSource + "|Remove Source}|-|&New Source..."));
  EXPECT_EQ(Layout(actions_->Menus().ShowInfoMenu()), "Source A: Bench");
  // A new session 1 gets fresh clones; the submenus stay ordered by index.
  shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  EXPECT_EQ(Layout(form_->ActionMenu()), "Source Bench{" + sub + "}|Source B{" + sub + "}");
  EXPECT_NE(actions_->Menus().CloneSessionAction("ModeFrequency", 1), nullptr);
}

TEST_F(SessionMenusTest, RemovingTheOnlySessionEmptiesTheMenus) {
  Start(1);
  shell_->SourceRemove(0);
  form_->Tick();
  Flush();
  EXPECT_EQ(Layout(form_->ActionMenu()), "");
  EXPECT_EQ(Layout(form_->SourceMenu()), "-|&New Source...");
  EXPECT_EQ(Layout(actions_->Menus().ShowInfoMenu()), "");
  // The main actions survive for the next session 0.
  ASSERT_NE(form_->Action("ModePhase"), nullptr);
  shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  EXPECT_EQ(Layout(form_->ActionMenu()), kCounterAction);
}

TEST_F(SessionMenusTest, HmvOnlyAndQmbOnlyCountersLoseTheirOtherPart) {
  Start(1);
  auto z = shell_->ZTSession(0);
  // The simulator's first reports make the session QMB-only from the report
  // thread: they are awaited, so that they cannot undo the parts set here.
  ASSERT_TRUE(WaitUntil([&] { return z->IsQmbOnly(); }));
  {
    // As the report thread would.
    test::TAsWorker worker;
    ZtState::QMBOnly(*z) = false;
    ZtState::HMVOnly(*z) = true;
    z->PublishSamplerFacts();
  }
  shell_->SessionPartsChanged(0, swHMVOnly);
  EXPECT_EQ(Layout(form_->ActionMenu()), "Clear Buffer|Version");
  EXPECT_EQ(Layout(form_->SourceMenu()),
            "Run Local Server...|-|Channel Colors/Names...|HMV Calibration...|-|&Change Source...|Re-Open Source|-|"
            "&New Source...");
  EXPECT_EQ(Layout(actions_->Menus().ShowInfoMenu()), "");

  // A QMB-only counter as session 1 (nested): only "HMV Calibration" goes.
  shell_->SourceNew();
  ASSERT_TRUE(SettleOpens());
  auto z1 = shell_->ZTSession(1);
  ASSERT_TRUE(WaitUntil([&] { return z1->IsQmbOnly(); }));
  {
    test::TAsWorker worker;  // as the report thread would
    ZtState::QMBOnly(*z1) = true;
    z1->PublishSamplerFacts();
  }
  shell_->SessionPartsChanged(1, swQMBOnly);
  QMenu* source1 = Submenu(form_->SourceMenu(), QStringLiteral("cmdSource_1"));
  ASSERT_NE(source1, nullptr);
  std::string expected = kCounterSource;
  expected.replace(expected.find("HMV Calibration...|"), std::string("HMV Calibration...|").size(), "");
  EXPECT_EQ(Layout(source1), expected + "|Remove Source");
  // The HMV-only session 0 keeps its restricted entries in its submenu.
  QMenu* source0 = Submenu(form_->SourceMenu(), QStringLiteral("cmdSource_0"));
  ASSERT_NE(source0, nullptr);
  EXPECT_EQ(Layout(source0),
            "Run Local Server...|-|Channel Colors/Names...|HMV Calibration...|-|&Change Source...|Re-Open Source|"
            "Remove Source");
}

TEST_F(SessionMenusTest, SensorSessionAloneHasNoActionEntries) {
  Make();
  auto sensor = std::make_shared<TSensorSessionItem>(-1, 0, nullptr, nullptr);
  SessionRegistry().SetSession(0, sensor);
  actions_->Menus().MenuAddNewSession(0);
  EXPECT_EQ(Layout(form_->ActionMenu()), "");
  EXPECT_EQ(Layout(form_->SourceMenu()),
            "&Interval{100ms|200ms|500ms|1s|2s|5s|10s|20s}|-|Channel Colors/Names...|Sensor Warnings...|-|"
            "&Change Source...|Re-Open Source|-|&New Source...");
  EXPECT_EQ(Layout(actions_->Menus().ShowInfoMenu()), "Source A");
  // Re-center on a sensor session sends nothing.
  form_->Action("ActionReCenter")->Execute();
  // A counter as session 1: the Action menu gets its entries directly.
  auto z = Recording(1);
  actions_->Menus().MenuAddNewSession(1);
  EXPECT_EQ(Layout(form_->ActionMenu()), kCounterAction);
  EXPECT_EQ(form_->ActionMenu()->actions()[0]->objectName(), QStringLiteral("ActionSyncEnable_1"));
  actions_->Menus().MenuDeleteSession(1);
  actions_->Menus().MenuDeleteSession(0);
  Flush();
  EXPECT_EQ(Layout(form_->ActionMenu()), "");
  EXPECT_EQ(Layout(form_->SourceMenu()), "-|&New Source...");
}

// Each action's command bytes and description, through the menus of two
// sessions (session 1 runs the clones).
TEST_F(SessionMenusTest, CommandBytesOfEveryAction) {
  Make();
  auto s0 = Recording(0);
  auto s1 = Recording(1);
  actions_->Menus().MenuAddNewSession(0);
  actions_->Menus().MenuAddNewSession(1);
  struct TCase {
    const char* Action;
    std::string Bytes;
  };
  const TCase cases[] = {
      {"ModePhase", "@"},         {"ModePhaseAvg", "A"},   {"ModeFrequency", "B"},     {"ModeFrequAvg", "C"},
      {"ModePhaseDiff", "D"},     {"ModePhaseDiffAvg", "E"}, {"Rate1ms", " "},          {"Rate100ms", "&"},
      {"Rate1s", ")"},            {"Rate20s", "-"},        {"ScramblerOff", "P"},      {"ScramblerAuto", "^"},
      {"ScramblerTrim", "_"},     {"ActionClearTransmit", "\x80"}, {"ActionGetVersion", "\x01"},
      {"ActionReCenter", "\n"},   {"ActionSyncEnable", "\x0F"},
  };
  for (int32_t n : {0, 1}) {
    TRecordingSession& s = n == 0 ? *s0 : *s1;
    (n == 0 ? *s1 : *s0).Sent.clear();
    for (const TCase& c : cases) {
      s.Sent.clear();
      TQmxAction* a = actions_->Menus().CloneSessionAction(c.Action, n);
      ASSERT_NE(a, nullptr) << c.Action;
      a->trigger();
      ASSERT_EQ(s.Applied().size(), 1u) << c.Action << " session " << n;
      EXPECT_EQ(s.Applied()[0], c.Bytes) << c.Action << " session " << n;
    }
    // The other session heard nothing of it.
    for (const std::string& x : (n == 0 ? *s1 : *s0).Applied()) ADD_FAILURE() << n << " other got " << StringToHex(x);
    EXPECT_TRUE(ZtState::ReCenterPending(s).load());
    EXPECT_TRUE(actions_->Menus().CloneSessionAction("ActionSyncEnable", n)->isChecked());
    EXPECT_TRUE(actions_->Menus().ReSync(n));
    EXPECT_FALSE(actions_->Menus().CloneSessionAction("ActionSyncEnable", n)->isChecked());
  }
  // Raw-data modes and the other clones with their Tag.
  EXPECT_EQ(actions_->Menus().FindAction(1, 3, "ActionSyncEnable")->objectName(), QStringLiteral("ActionSyncEnable_1"));
  EXPECT_EQ(actions_->Menus().FindAction(1, 2, "ActionSyncEnable"), nullptr);
}

TEST_F(SessionMenusTest, ChannelTransmitCommands) {
  Make();
  auto s = Recording(0);
  struct TCase {
    int32_t N;
    bool Ok;
    std::string Bytes;
  };
  const TCase cases[] = {{0, true, "0"},         {1, true, "1"},          {2, true, "2"},
                         {11, true, ";"},        {12, true, "?\x0C"},     {23, true, "?\x17"},
                         {24, false, ""},        {-1, false, ""},         {255, false, ""}};
  for (const TCase& c : cases) {
    s->Sent.clear();
    EXPECT_EQ(actions_->Commands().DoChannelTransmit(0, c.N), c.Ok) << c.N;
    if (c.Ok) {
      ASSERT_EQ(s->Applied().size(), 1u) << c.N;
      EXPECT_EQ(s->Applied()[0], c.Bytes) << c.N;
    } else {
      EXPECT_TRUE(s->Applied().empty()) << c.N;
    }
  }
  EXPECT_EQ(ChannelTransmitText(0), "Transmit all channels");
  EXPECT_EQ(ChannelTransmitText(1), "Transmit channel 1");
  EXPECT_EQ(ChannelTransmitText(12), "Transmit channels 1..12");
  // "Change Source" offers "all" for a store of 0 or 24 channels.
  EXPECT_EQ(TransmitItemOfChannelCount(0), 0);
  EXPECT_EQ(TransmitItemOfChannelCount(24), 0);
  EXPECT_EQ(TransmitItemOfChannelCount(40), 0);
  EXPECT_EQ(TransmitItemOfChannelCount(4), 4);
}

// The simulator answers: action -> command -> session state after the answer.
TEST_F(SessionMenusTest, SimulatorFollowsTheActions) {
  Start(1);
  auto z = shell_->ZTSession(0);
  ASSERT_TRUE(WaitUntil([&] { return z->Snapshot()->Mode != 255 && z->Snapshot()->IntervalIndex >= 0; }));
  struct TCase {
    const char* Action;
    const char* Message;
    std::function<bool()> Done;
  };
  const TCase cases[] = {
      {"ModeFrequency", "Cmd Mode Frequency", [&] { return z->Snapshot()->Mode == 2; }},
      {"Rate20ms", "Cmd Interval 20ms", [&] { return z->Snapshot()->IntervalIndex == 4; }},
      {"ModePhaseDiff", "Cmd Mode Phase Difference", [&] { return z->Snapshot()->Mode == 4; }},
      {"ScramblerAuto", "Cmd Scrambler Auto", [&] { return z->Snapshot()->Scrambler == 1; }},
      {"ScramblerOff", "Cmd Scrambler Off", [&] { return z->Snapshot()->Scrambler == 0; }},
      {"ModePhase", "Cmd Mode Phase", [&] { return z->Snapshot()->Mode == 0; }},
      {"Rate10ms", "Cmd Interval 10ms", [&] { return z->Snapshot()->IntervalIndex == 3; }},
      {"ActionGetVersion", "Cmd Version", [] { return true; }},
      {"ActionClearTransmit", "Cmd Clear Buffer", [] { return true; }},
  };
  for (const TCase& c : cases) {
    form_->Action(c.Action)->trigger();
    EXPECT_TRUE(WaitUntil(c.Done)) << c.Action;
    EXPECT_TRUE(WaitUntil([&] { return HasMessage(c.Message); })) << c.Message;
  }
  // The radio entries follow the device's header.
  EXPECT_TRUE(WaitUntil([&] { return form_->Action("ModePhase")->isChecked(); }));
  EXPECT_TRUE(WaitUntil([&] { return form_->Action("Rate10ms")->isChecked(); }));
  EXPECT_TRUE(WaitUntil([&] { return form_->Action("ScramblerOff")->isChecked(); }));
  // Sync Enable is checked until the counter re-synchronised.
  form_->Action("ActionSyncEnable")->trigger();
  // Told once the command worker sent it.
  EXPECT_TRUE(WaitUntil([&] { return HasMessage("Cmd Sync Enable"); }));
  EXPECT_TRUE(WaitUntil([&] { return !form_->Action("ActionSyncEnable")->isChecked(); }));
}

// The info window runs the session's actions on the simulator and shows the
// state the device answers, as the menu does.
TEST_F(SessionMenusTest, InfoWindowMirrorsTheSimulatorSession) {
  Start(1);
  auto z = shell_->ZTSession(0);
  TInfoChild* info = shell_->InfoWindow(0);
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return z->Snapshot()->Mode != 255 && z->Snapshot()->IntervalIndex >= 0; }));
  info->ChooseMode(2);
  EXPECT_TRUE(WaitUntil([&] { return HasMessage("Cmd Mode Frequency"); }));
  EXPECT_TRUE(WaitUntil([&] { return z->Snapshot()->Mode == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return info->ComboMode()->currentIndex() == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return form_->Action("ModeFrequency")->isChecked(); }));
  info->ChooseRate(4 - info->RateOffset());
  EXPECT_TRUE(WaitUntil([&] { return z->Snapshot()->IntervalIndex == 4; }));
  EXPECT_TRUE(WaitUntil([&] { return info->ComboRate()->currentIndex() == 4 - info->RateOffset(); }));
  EXPECT_TRUE(form_->Action("Rate20ms")->isChecked());
  // The menu's choice shows in the info window too.
  form_->Action("ModePhase")->trigger();
  EXPECT_TRUE(WaitUntil([&] { return info->ComboMode()->currentIndex() == 0; }));
  // A choice outside the actions is refused and the combo shows the device again.
  info->ChooseRate(20);
  EXPECT_EQ(info->ComboRate()->currentIndex(), 4 - info->RateOffset());
  info->adjustSize();
  test::SaveShot(info->grab().toImage(), "qmx_info_window_demo.png");
}

// The window reads a counter only through its published snapshot: the
// snapshot follows the simulator's mode, interval and data header as the
// menu changes them, a snapshot once taken never changes, and the info
// window and the views' seam show what the newest one holds.
TEST_F(SessionMenusTest, SnapshotFollowsTheSimulatorsModeIntervalAndHeader) {
  Start(1);
  auto z = shell_->ZTSession(0);
  ASSERT_NE(z, nullptr);
  TInfoChild* info = shell_->InfoWindow(0);
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(WaitUntil([&] {
    const auto s = z->Snapshot();
    return s->Connected && s->HasHeader && s->Mode != 255 && s->IntervalIndex >= 0 && !s->LastSecondsText.empty();
  }));
  const TViewSessionSeam& seam = ViewSessionSeam();
  struct TCase {
    const char* Action;
    uint8_t Mode;
    int32_t IntervalIndex;  // -1: unchanged
    int32_t IntervalMs;
    bool Average;
  };
  const TCase cases[] = {
      {"ModeFrequAvg", 3, -1, 0, true},
      {"Rate20ms", 3, 4, 20, true},
      {"ModePhase", 0, -1, 0, false},
      {"Rate10ms", 0, 3, 10, false},
  };
  for (const TCase& c : cases) {
    const auto before = z->Snapshot();
    const TSessionSnapshot copy = *before;
    form_->Action(c.Action)->trigger();
    EXPECT_TRUE(WaitUntil([&] {
      const auto s = z->Snapshot();
      return s->Mode == c.Mode && s->Header.Mode == c.Mode &&
             (c.IntervalIndex < 0 || (s->IntervalIndex == c.IntervalIndex && s->Header.IntervalMs == c.IntervalMs &&
                                      s->IntervalMs == c.IntervalMs));
    })) << c.Action;
    const auto after = z->Snapshot();
    EXPECT_NE(after, before) << c.Action;
    // The one taken before still holds what it held.
    EXPECT_EQ(before->Mode, copy.Mode) << c.Action;
    EXPECT_EQ(before->IntervalIndex, copy.IntervalIndex) << c.Action;
    EXPECT_EQ(before->Header.Header, copy.Header.Header) << c.Action;
    // The header word the session saw last is the snapshot's header.
    EXPECT_TRUE(after->HasHeader) << c.Action;
    EXPECT_EQ(after->LastHeaderWord, int32_t(after->Header.Header)) << c.Action;
    EXPECT_EQ(after->ModeName, after->Header.GetModeName()) << c.Action;
    // The views' seam answers from the snapshot.
    EXPECT_EQ(seam.IsAverageMode(*z), c.Average) << c.Action;
    EXPECT_EQ(seam.HasPhaseValues(*z), c.Mode == 0) << c.Action;
    EXPECT_TRUE(seam.HasFrequencyValues(*z)) << c.Action;
    EXPECT_EQ(seam.IntervalMs(*z), after->IntervalMs) << c.Action;
    // The info window shows the device's state.
    EXPECT_TRUE(WaitUntil([&] { return info->ComboMode()->currentIndex() == c.Mode; })) << c.Action;
  }
  EXPECT_TRUE(WaitUntil([&] { return info->ComboRate()->currentIndex() == 3 - info->RateOffset(); }));
  // The status lines are the snapshot's: the device's last seconds text, the
  // stores' channel counts and the digital-input cards. The store counts the
  // cards at a time stamp; the snapshot has them from the next report on.
  EXPECT_TRUE(WaitUntil([&] {
    const int32_t cards = z->GetQmbStore()->GetWIOCount();
    return cards > 0 && z->Snapshot()->WioCardCount == cards;
  }));
  const auto s1 = z->Snapshot();
  info->UpdateStatus();
  const auto s2 = z->Snapshot();
  const std::string line1 = FromQ(info->StatusLine(1)->text());
  EXPECT_TRUE(line1.rfind("Sync: " + s1->LastSecondsText + "  Lost: ", 0) == 0 ||
              line1.rfind("Sync: " + s2->LastSecondsText + "  Lost: ", 0) == 0)
      << line1;
  EXPECT_EQ(s2->WioCardCount, z->GetQmbStore()->GetWIOCount());
  const auto count = [](const char* name, int32_t n) {
    return n > 0 ? fmt::format("{}: {}", name, n) : fmt::format("{}: -", name);
  };
  EXPECT_EQ(FromQ(info->StatusLine(2)->text()), count("QMB", z->GetQmbStore()->GetChannelCount()) + "   " +
                                                    count("HMV", z->GetHmvStore()->GetChannelCount()) + "   " +
                                                    count("WIO", s2->WioCardCount));
  EXPECT_FALSE(s2->HmvOnly);
  EXPECT_TRUE(s2->IsCounter);
}

TEST_F(SessionMenusTest, ChangedSourceKeepsItsCommandsOffUntilReplaced) {
  Start(1);
  nextName_ = "Other";
  shell_->ChooseConnection = [](TConnectionChoice& c) {
    c.OpenString = "DemoData ";  // another open string: replaced on the next tick
    c.SessionType = 0;
    return true;
  };
  shell_->SourceChange(0);
  EXPECT_FALSE(form_->Action("ModeFrequency")->isEnabled());
  EXPECT_FALSE(form_->Action("SourceChange")->isEnabled());
  form_->Tick();
  EXPECT_TRUE(form_->Action("ModeFrequency")->isEnabled());
  EXPECT_EQ(Layout(form_->ActionMenu()), kCounterAction);
}

TEST_F(SessionMenusTest, NominalFrequenciesSkipZeroAndKeepOldValues) {
  Make();
  auto z = Recording(0);
  z->SetNomFreq(1, 10e6);
  z->SetNomFreq(2, 5e6);
  int cleared = 0;
  actions_->Commands().ClearGraphs = [&](int32_t) { ++cleared; };
  dialogs_.NomFreq.Values.fill(0.0);
  dialogs_.NomFreq.Values[1] = 5e6;  // unchanged
  form_->Action("SourceNomFreq")->Execute();
  EXPECT_EQ(z->GetNomFreq(1), 10e6);
  EXPECT_EQ(z->GetNomFreq(2), 5e6);
  EXPECT_EQ(dialogs_.Shown[0], 10e6);
  EXPECT_EQ(cleared, 0);
  dialogs_.NomFreq.Values[2] = 1e6;
  form_->Action("SourceNomFreq")->Execute();
  EXPECT_EQ(z->GetNomFreq(3), 1e6);
  EXPECT_EQ(cleared, 1);
  dialogs_.Ok = false;
  dialogs_.NomFreq.Values[2] = 2e6;
  form_->Action("SourceNomFreq")->Execute();
  EXPECT_EQ(z->GetNomFreq(3), 1e6);
}

TEST_F(SessionMenusTest, CalibrationAndQhrAskTheLoginOnNetworkConnections) {
  Make();
  auto z = Recording(0);
  int asked = 0;
  bool loginOk = true;
  actions_->Commands().AskLogin = [&](std::string& token) {
    ++asked;
    token = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    return loginOk;
  };
  // Unchanged calibration: only switches the device calibration on.
  z->ConnectionType = ctNetwork;
  dialogs_.NomFreq.UseDeviceCalib = true;
  dialogs_.NomFreq.WriteDevice = true;
  dialogs_.NomFreq.Values = z->GetHmvStore()->GetDeviceCalibration();
  form_->Action("SourceCalibrate")->Execute();
  EXPECT_TRUE(z->Snapshot()->UseDeviceCalibration);
  ASSERT_TRUE(WaitUntil([&] { return z->WindowChangesPending() == 0; }));
  EXPECT_TRUE(ZtState::UseDeviceCalibration(*z));
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(z->Applied().empty());
  // Box unticked: off, nothing asked.
  dialogs_.NomFreq.UseDeviceCalib = false;
  form_->Action("SourceCalibrate")->Execute();
  EXPECT_FALSE(z->Snapshot()->UseDeviceCalibration);
  ASSERT_TRUE(WaitUntil([&] { return z->WindowChangesPending() == 0; }));
  EXPECT_FALSE(ZtState::UseDeviceCalibration(*z));

  // QHR over the network always asks, even when nothing changed.
  form_->Action("SourceQHRSettings")->Execute();
  EXPECT_EQ(asked, 1);
  ASSERT_FALSE(z->Applied().empty());
  EXPECT_EQ(z->Applied()[0], std::string("\x85\x12\x01\x02\x03\x04\x05\x06\x07\x08", 10));
  // A refused login sends nothing and says why.
  z->Sent.clear();
  loginOk = false;
  form_->Action("SourceQHRSettings")->Execute();
  EXPECT_TRUE(z->Applied().empty());
  EXPECT_EQ(boxes_->shown.back(), "Network connection needs login to change QMB High Resolution Channels!");
  // Serial: refused before any login.
  z->ConnectionType = ctSerial;
  asked = 0;
  form_->Action("SourceQHRSettings")->Execute();
  EXPECT_EQ(asked, 0);
  EXPECT_NE(boxes_->shown.back().find("via serial connection is not possible"), std::string::npos);
  // Changed calibration values on a device without live changes: the question, then the serial refusal.
  dialogs_.NomFreq.UseDeviceCalib = true;
  dialogs_.NomFreq.Values[0] = 1.5;
  boxes_->Answer = idNo;
  form_->Action("SourceCalibrate")->Execute();
  EXPECT_NE(boxes_->shown.back().find("Next measurement will be corrupted"), std::string::npos);
  boxes_->Answer = idYes;
  form_->Action("SourceCalibrate")->Execute();
  EXPECT_EQ(boxes_->shown.back(), "Sorry!\r\nChanging calibration data via serial connection is not possible.");
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(z->Applied().empty());
}

TEST_F(SessionMenusTest, LoginRefusedWithoutDeploymentSettings) {
  Make();
  auto z = Recording(0);
  z->ConnectionType = ctNetwork;
  // The real login hook of the actions: no deployment file beside the program.
  form_->Action("SourceQHRSettings")->Execute();
  EXPECT_TRUE(z->Applied().empty());
  ASSERT_GE(boxes_->shown.size(), 2u);
  EXPECT_NE(boxes_->shown[boxes_->shown.size() - 2].find("Remote login is not set up"), std::string::npos);
  EXPECT_EQ(boxes_->shown.back(), "Network connection needs login to change QMB High Resolution Channels!");
}

TEST_F(SessionMenusTest, DialogCommandsApplyTheirAnswers) {
  Make();
  auto z = Recording(0);
  actions_->Menus().MenuAddNewSession(0);
  // Allan decay: shown, stored; out of range refused.
  z->GetQmbStore()->SetAllanDecayConst(3);
  dialogs_.Decay = 12;
  form_->Action("SourceAllanConfig")->Execute();
  EXPECT_EQ(dialogs_.Calls.back(), "Allan 3");
  EXPECT_EQ(z->GetQmbStore()->GetAllanDecayConst(), 12);
  dialogs_.Decay = 100;
  form_->Action("SourceAllanConfig")->Execute();
  EXPECT_EQ(z->GetQmbStore()->GetAllanDecayConst(), 12);
  // Linear combinations with the session's letter.
  dialogs_.Linear[0].Name = "Sum";
  dialogs_.Linear[0].Factors[0] = 1.0;
  form_->Action("SourceLinearComb")->Execute();
  EXPECT_EQ(dialogs_.Calls.back(), "Linear A");
  EXPECT_EQ(z->Snapshot()->LinCombName[0], "Sum");
  ASSERT_TRUE(WaitUntil([&] { return z->WindowChangesPending() == 0; }));
  {
    test::TAsWorker worker;  // the session's applied state, under its lock
    EXPECT_EQ(z->GetLinearArray()[0].Name, "Sum");
  }
  // Channel names: the first grid, and the HMV channels of the second.
  dialogs_.Channels.First = z->Channels;
  SetChannelDataName(dialogs_.Channels.First, 1, "Maser");
  dialogs_.Channels.HasSecond = true;
  dialogs_.Channels.NamesChanged = true;
  dialogs_.Channels.Second = ZtState::HmvChannels(*z);
  SetChannelDataName(dialogs_.Channels.Second, 1, "TI one");
  form_->Action("SourceChannel")->Execute();
  EXPECT_EQ(GetChannelDataName(z->Channels, 1), "Maser");
  EXPECT_EQ(GetChannelDataName(ZtState::HmvChannels(*z), 1), "TI one");
  // Cancel keeps everything.
  dialogs_.Ok = false;
  SetChannelDataName(dialogs_.Channels.First, 1, "Other");
  form_->Action("SourceChannel")->Execute();
  EXPECT_EQ(GetChannelDataName(z->Channels, 1), "Maser");
  // A session replaced while its dialog is open: the answer is dropped.
  dialogs_.Ok = true;
  auto replacement = std::make_shared<TRecordingSession>(0);
  SetChannelDataName(dialogs_.Channels.First, 1, "Late");
  dialogs_.During = [&] { SessionRegistry().SetSession(0, replacement); };
  form_->Action("SourceChannel")->Execute();
  dialogs_.During = nullptr;
  EXPECT_EQ(GetChannelDataName(z->Channels, 1), "Maser");
  EXPECT_NE(GetChannelDataName(replacement->Channels, 1), "Late");
  SessionRegistry().SetSession(0, z);
  // Digital-input names are stored on Ok.
  dialogs_.Names[0][0] = "Door";
  form_->Action("SourceDigitalInputs")->Execute();
  EXPECT_EQ(ZtState::WIOSigNames(*z)[0][0], "Door");
  // Allan restart and clear on the store, no dialog.
  form_->Action("SourceAllanRestart")->Execute();
  form_->Action("SourceAllanClearPersist")->Execute();
}

TEST_F(SessionMenusTest, ClockWarningsLoadFromAndStoreIntoTheSession) {
  Start(1);
  auto z = shell_->ZTSession(0);
  ASSERT_TRUE(WaitUntil([&] { return z->GetQmbStore()->GetChannelCount() > 0; }));
  TFormClockAlarm form;
  actions_->Commands().ClockAlarmForm = &form;
  QTimer::singleShot(0, [&] {
    form.RepeatCountInput()->setText(QStringLiteral("7"));
    form.IdleTimeInput()->setText(QStringLiteral("9"));
    test::SaveShot(form.grab().toImage(), "qmx_clock_warnings_from_menu.png");
    form.accept();
  });
  test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceClockAlarm_0"))->trigger();
  int32_t repeat = 0, idle = 0;
  z->GetQmbStore()->WithClockAlarms([&](TClockAlarmDefs& d) {
    repeat = d.Repeat;
    idle = d.Idle;
  });
  EXPECT_EQ(repeat, 7);
  EXPECT_EQ(idle, 9);
  // Cancel keeps them.
  QTimer::singleShot(0, [&] {
    form.RepeatCountInput()->setText(QStringLiteral("2"));
    form.reject();
  });
  test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceClockAlarm_0"))->trigger();
  z->GetQmbStore()->WithClockAlarms([&](TClockAlarmDefs& d) { repeat = d.Repeat; });
  EXPECT_EQ(repeat, 7);
}

TEST_F(SessionMenusTest, SensorWarningsLoadFromAndStoreIntoTheSession) {
  Make();
  auto sensor = std::make_shared<TSensorSessionItem>(-1, 0, nullptr, nullptr);
  sensor->SetDeviceMaker([](const std::string&) {
    auto d = std::make_shared<TQMX_DemoSensorDevice>();
    d->SetManualPace(true);
    return d;
  });
  sensor->SetOpenParams("DemoSensor", 0, 0xFF, "");
  ASSERT_EQ(sensor->OpenDevice(), "");
  SessionRegistry().SetSession(0, sensor);
  actions_->Menus().MenuAddNewSession(0);
  auto device = sensor->GetDevice();
  ASSERT_TRUE(device);
  const bool before = device->GetRangeInfo(1).Enabled;
  TFormSensorRange form;
  actions_->Commands().SensorRangeForm = &form;
  QTimer::singleShot(0, [&] {
    EXPECT_EQ(form.GetRangeCount(), device->ChannelCount());
    form.ToggleCell(0, 4);
    form.RepeatCountInput()->setText(QStringLiteral("4"));
    form.IdleTimeInput()->setText(QStringLiteral("11"));
    form.adjustSize();
    test::SaveShot(form.grab().toImage(), "qmx_sensor_warnings_from_menu.png");
    form.accept();
  });
  test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceSensorAlarm_0"))->trigger();
  EXPECT_EQ(sensor->AlarmSettings().Count, 4);
  EXPECT_EQ(sensor->AlarmSettings().Minutes, 11);
  EXPECT_NE(device->GetRangeInfo(1).Enabled, before);
  // Cancel keeps them.
  QTimer::singleShot(0, [&] {
    form.RepeatCountInput()->setText(QStringLiteral("9"));
    form.reject();
  });
  test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceSensorAlarm_0"))->trigger();
  EXPECT_EQ(sensor->AlarmSettings().Count, 4);
  sensor->CloseDevice(true);
}

TEST_F(SessionMenusTest, QhrRoundTripThroughTheSimulator) {
  Start(1);
  auto z = shell_->ZTSession(0);
  ASSERT_TRUE(WaitUntil([&] { return z->GetQmbStore()->GetChannelCount() > 0; }));
  InitQHRSettings(dialogs_.QHR);
  dialogs_.QHR.Items[0].NominalFrequency = 10'000'000.0;
  dialogs_.QHR.Items[0].LOFrequency = 9'000'000.0;
  dialogs_.QHR.Items[0].Enabled = true;
  test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceQHRData_0"))->trigger();
  EXPECT_EQ(dialogs_.Calls.back(), "QHR");
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(z->StateLock());
    return ZtState::QHRSettings(*z).Items[0].Enabled && ZtState::QHRSettings(*z).Items[0].LOFrequency == 9'000'000.0;
  }));
  EXPECT_EQ(z->GetNomFreq(1), 10'000'000.0);
}

// The info window runs the session's menu actions; choices its session's
// menus do not hold are refused.
TEST_F(SessionMenusTest, InfoWindowCommandsRunTheSessionsActions) {
  Make();
  auto z = Recording(1);
  auto sensor = std::make_shared<TSensorSessionItem>(-1, 0, nullptr, nullptr);
  SessionRegistry().SetSession(0, sensor);
  actions_->Menus().MenuAddNewSession(0);
  actions_->Menus().MenuAddNewSession(1);
  struct TCase {
    int32_t Session;
    TInfoCommand Command;
    int32_t Value;
    bool Ok;
    std::string Bytes;
  };
  const TCase cases[] = {
      {1, TInfoCommand::Mode, 2, true, "B"},
      {1, TInfoCommand::Mode, 6, true, "F"},  // raw data: a command of its own
      {1, TInfoCommand::Mode, 8, false, ""},
      {1, TInfoCommand::Mode, -1, false, ""},
      {1, TInfoCommand::Rate, 6, true, "&"},
      {1, TInfoCommand::Rate, 14, false, ""},
      {1, TInfoCommand::Scrambler, 14, true, "^"},
      {1, TInfoCommand::Scrambler, 3, false, ""},
      {1, TInfoCommand::SyncEnable, 0, true, "\x0F"},
      {1, TInfoCommand::ReCenter, 0, true, "\n"},
      {1, TInfoCommand::AllanRestart, 0, true, ""},
      {1, TInfoCommand::ToggleLog, 0, false, ""},  // no such definition
      {0, TInfoCommand::Rate, 2, false, ""},       // below the sensor's range
      {0, TInfoCommand::Mode, 2, false, ""},       // a sensor has no modes
      {5, TInfoCommand::Rate, 9, false, ""},       // no session
  };
  for (const TCase& c : cases) {
    z->Sent.clear();
    EXPECT_EQ(actions_->RunInfoCommand(c.Session, c.Command, c.Value), c.Ok)
        << c.Session << " " << int(c.Command) << " " << c.Value;
    const std::string& want = c.Bytes;
    if (c.Session == 1 && !want.empty()) {
      ASSERT_FALSE(z->Applied().empty()) << int(c.Command);
      EXPECT_EQ(z->Applied()[0], want) << int(c.Command);
    } else if (!c.Ok) {
      EXPECT_TRUE(z->Applied().empty()) << int(c.Command) << " " << c.Value;
    }
  }
  // While the session is being replaced its commands are refused.
  actions_->Menus().SetSessionActionsEnabled(1, false);
  z->Sent.clear();
  EXPECT_FALSE(actions_->RunInfoCommand(1, TInfoCommand::Mode, 2));
  EXPECT_FALSE(actions_->RunInfoCommand(1, TInfoCommand::Mode, 6));
  EXPECT_TRUE(z->Applied().empty());
}

// The dialogs of the dialogs layer, opened from the menu of a simulator session.
TEST_F(SessionMenusTest, RealDialogsFromTheMenu) {
  Start(1);
  TFormLocalServerSelection* none = nullptr;
  TSourceDialogForms forms(settings_->FormatWin, none);
  actions_->Commands().Dialogs = &forms;
  auto z = shell_->ZTSession(0);
  ASSERT_TRUE(WaitUntil([&] { return z->GetQmbStore()->GetChannelCount() > 0; }));
  QTimer::singleShot(0, [&] {
    test::SaveShot(forms.ChannelColorName().grab().toImage(), "qmx_channels_from_menu.png");
    forms.ChannelColorName().accept();
  });
  test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceChannel_0"))->trigger();
  QTimer::singleShot(0, [&] {
    test::SaveShot(forms.NomFreq().grab().toImage(), "qmx_nomfreq_from_menu.png");
    forms.NomFreq().reject();
  });
  test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceNomFreq_0"))->trigger();
  EXPECT_EQ(forms.NomFreq().Mode(), 0);
  // The simulator delivers phase/frequency data only: no calibration entry
  // (the menu follows once the first reports have told the session so).
  EXPECT_TRUE(WaitUntil([&] { return test::MenuEntry(form_->SourceMenu(), QStringLiteral("cmdSourceCalibrate_0")) == nullptr; }));
  QTimer::singleShot(0, [&] {
    test::SaveShot(forms.NomFreq().grab().toImage(), "qmx_calibration_from_menu.png");
    forms.NomFreq().reject();
  });
  TSourceDialogs::TNomFreqAnswer answer;
  EXPECT_FALSE(forms.ExecuteNomFreq(1, *z, answer));
  EXPECT_EQ(forms.NomFreq().Mode(), 1);
  actions_->Commands().Dialogs = &dialogs_;
}

TEST(LogMenus, DisplayNames) {
  EXPECT_EQ(LogDisplayName("/opt/qmx/Logs/x.log", "/opt/qmx/"), "Logs/x.log");
  EXPECT_EQ(LogDisplayName("/opt/qmx/x.log", "/opt/qmx/"), "x.log");
  EXPECT_EQ(LogDisplayName("/opt/other/x.log", "/opt/qmx/"), "../other/x.log");
  EXPECT_EQ(LogDisplayName("x.log", "/opt/qmx/"), "x.log");
  EXPECT_EQ(LogDisplayName("Logs/x.log", ""), "Logs/x.log");
}

TEST_F(SessionMenusTest, LogDefinitionEntries) {
  Start(1);
  TLogMenus& log = actions_->LogMenus();
  log.ProgramFolder = dir_.string() + "/";
  int toggled = -1, changed = -1;
  log.ToggleDefinition = [&](int32_t n) {
    toggled = n;
    shell_->MultiSampler()->BaseSetEnabled(n, true);
    log.MenuLogUpdateCaptions();
  };
  log.ChangeDefinition = [&](int32_t n) {
    changed = n;
    return true;
  };
  TLogDefinition def;
  def.FileName = (dir_ / "Logs" / "x.log").string();
  const int32_t n = shell_->MultiSampler()->BaseAddDefinition(def);
  ASSERT_EQ(n, 0);
  log.MenuLogAddDefinition(n);
  log.MenuLogAddDefinition(n);  // once only
  QMenu* entry = log.Entry(0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(FromQ(entry->title()), "&1 Log Logs/x.log");
  EXPECT_EQ(Layout(entry), "Open Log File|Change Log Configuration...|Remove Log Configuration");
  SaveMenu(form_->LoggingMenu(), "qmx_menu_logging.png");
  entry->actions()[0]->trigger();
  EXPECT_EQ(toggled, 0);
  EXPECT_EQ(Layout(entry), "Close Log File|Change Log Configuration...|Remove Log Configuration");
  entry->actions()[1]->trigger();
  EXPECT_EQ(changed, 0);
  log.MenuLogChangeDef(5);  // no such definition
  EXPECT_EQ(changed, 0);
  QPointer<QMenu> gone = entry;
  entry->actions()[2]->trigger();
  EXPECT_FALSE(shell_->MultiSampler()->GetLogDefinition(0));
  EXPECT_EQ(log.Entry(0), nullptr);
  Flush();
  EXPECT_TRUE(gone.isNull());
  // A definition that vanished elsewhere leaves the menu on the next check.
  const int32_t m = shell_->MultiSampler()->BaseAddDefinition(def);
  log.MenuLogAddDefinition(m);
  ASSERT_NE(log.Entry(m), nullptr);
  shell_->MultiSampler()->BaseRemoveDefinition(m);
  log.MenuLogCheckRemovedDefinitions();
  EXPECT_EQ(log.Entry(m), nullptr);
}

}  // namespace
}  // namespace qmx
