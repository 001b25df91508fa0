// The Options, Help and Logging commands on a main window with a running
// simulator session (its report thread is a std::thread): options reach the
// settings, the views and the multi-sampler's log files; new log
// definitions, switching them, the debug files and the logging indicator.
#include "app/option_commands.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "app/main_form.h"
#include "app/splash_form.h"
#include "app/zt_session_shell.h"
#include "base/debug_conf.h"
#include "base/hirestime.h"
#include "base/logger.h"
#include "base/logger_file_io.h"
#include "base/messages.h"
#include "dialogs/about_box.h"
#include "dialogs/debug_selection.h"
#include "dialogs/folder_selection.h"
#include "dialogs/log_file_definition.h"
#include "dialogs/log_time_format.h"
#include "logging/qmx_multi_sampler.h"
#include "as_worker.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "sessions/report_thread.h"
#include "sessions/sensor_session.h"
#include "sessions/zt_session.h"
#include "shots.h"
#include "sources/source_api.h"
#include "temp_dir.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// A view that records the option flags it is told about.
class TFlagView : public TMDIChild {
 public:
  TFlagView(int32_t number, TChildNotifyCallback cb) : TMDIChild(number, std::move(cb)) {
    setWindowTitle(QStringLiteral("Flags"));
  }
  void SettingsChanged(int32_t changes) override { flags.push_back(changes); }
  std::vector<int32_t> flags;
};

class OptionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    BuildNotificationCatalogue();
    boxes_ = std::make_shared<TBoxes>();
    SetMessageBoxes(boxes_);
    iniPath_ = (dir_ / "qmx.ini").string();
    Multi_Initialize();
  }
  void TearDown() override {
    if (form_) {
      form_->close();
      form_->Shutdown();
      commands_.reset();
      form_.reset();
    }
    Multi_Finalize();
    SetMessageBoxes(nullptr);
  }

  struct TBoxes : TMessageBoxes {
    int32_t Show(TMessageBoxKind k, const std::string& text, const std::string& caption) override {
      shown.push_back(text);
      captions.push_back(caption);
      return k == mbQuestion ? idNo : idOK;
    }
    std::vector<std::string> shown;
    std::vector<std::string> captions;
  };

  void Make(const std::string& ini) {
    { std::ofstream(iniPath_) << ini; }
    settings_ = std::make_unique<TQMXSettings>(iniPath_, dir_.string() + "/");
    settings_->SetLogRootFolder(dir_.string() + "/Logs/");
    settings_->SetDebugRootFolder(dir_.string() + "/Debug/");
    auto shell = std::make_unique<TZTSessionShell>(*settings_);
    shell_ = shell.get();
    form_ = std::make_unique<TMainForm>(*settings_, std::move(shell));
    shell_->SetForm(form_.get());
    form_->SetSplashForm(&splash_);
    form_->RegisterViewFactory(ckGraphic, [this](int32_t n, TChildNotifyCallback cb) -> TMDIChild* {
      auto* v = new TFlagView(n, std::move(cb));
      views_.push_back(v);
      return v;
    });
    ASSERT_TRUE(form_->FormCreate());
    debug_ = std::make_unique<TFormDebugSelection>(*settings_);
    commands_ = std::make_unique<TOptionCommands>(
        *form_, *settings_, TOptionForms{&folder_, &time_, &logDef_, debug_.get(), &about_, &splash_});
    TZTSessionShell* shell2 = shell_;
    commands_->Sessions = [shell2] { return List(*shell2, false); };
    commands_->CopySessions = [shell2] { return List(*shell2, true); };
    commands_->Sampler = [shell2] { return shell2->MultiSampler(); };
    commands_->ManualFolder = dir_.string();
    commands_->StartProgram = [this](const std::string& program, const std::vector<std::string>& args) {
      started_.push_back(program);
      for (const auto& a : args) started_.push_back(a);
      return startResult_;
    };
    commands_->Register();
  }
  static std::vector<TSessionItem*> List(TZTSessionShell& shell, bool copies) {
    std::vector<TSessionItem*> out;
    for (int32_t i = 0; i < kMaxSessions; ++i)
      if (TSessionItem* s = shell.SessionByIndex(i, copies)) out.push_back(s);
    return out;
  }
  void StartDemo() {
    Make("SessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\nChildCount=0\n");
    form_->LosGehts();
    ASSERT_TRUE(form_->Started());
    ASSERT_NE(shell_->Session(0), nullptr);
    view_ = static_cast<TFlagView*>(form_->CreateChildView(ckGraphic, shell_->Session(0).get(), 0, false, false));
    ASSERT_NE(view_, nullptr);
  }
  // Ok asks for the folder on a worker: once the dialog has its answer, one
  // that stayed open (its Ok refused) is closed.
  static void CloseIfRefused(QDialog& d) {
    auto* t = new QTimer(&d);
    t->setInterval(20);
    QObject::connect(t, &QTimer::timeout, t, [t, &d] {
      if (test::WaitsForAnAnswer(d)) return;
      if (d.isVisible()) d.reject();
      t->deleteLater();
    });
    t->start();
  }
  // Runs body on the next turn of the dialog's own event loop.
  template <class F>
  static void Answer(F body) {
    QTimer::singleShot(0, [body] { body(); });
  }
  bool WaitFor(const std::function<bool()>& done) { return test::RunEventsUntil(done); }
  std::vector<fs::path> LogFiles() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "Logs", ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The whole lines written so far (a line still being written left out).
  static std::vector<std::string> Lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      if (!in.eof()) out.push_back(l);
    return out;
  }
  // The data lines among them (the header's lines begin with '#').
  static std::vector<std::string> DataLines(const fs::path& p) {
    std::vector<std::string> out;
    for (auto& l : Lines(p))
      if (!l.empty() && l[0] != '#') out.push_back(std::move(l));
    return out;
  }
  std::string AllMessages() {
    std::string out;
    for (const auto& m : form_->Messages().Snapshot()) out += fmt::format("[{} {} x{}] {}\n", m->Session, m->Code, m->Count, m->Text);
    return out;
  }
  bool HasMessage(const std::string& part) {
    for (const auto& m : form_->Messages().Snapshot())
      if (m->Text.find(part) != std::string::npos) return true;
    return false;
  }
  // New log definition of source A through the dialog, with the first type
  // the simulator delivers.
  void NewLogOfA() {
    ASSERT_TRUE(WaitFor([&] { return shell_->Session(0)->Datamanager->GetChannelCount() > 0; }));
    Answer([this] {
      logDef_.SourceCombo()->setCurrentIndex(0);
      if (!logDef_.KindBox(0)->isChecked()) logDef_.KindBox(0)->click();
      logDef_.AddButton()->click();
      for (int tag : {1, 0, 2})
        if (QCheckBox* b = logDef_.TypeBox(0, pkQMB, tag); b != nullptr && b->isEnabled()) {
          b->click();
          break;
        }
      logDef_.OkButton()->click();
      CloseIfRefused(logDef_);
    });
    form_->Action("LogNewDef")->Execute();
  }

  bool app_ = (test::TestApp(), true);  // before the first widget
  test::TTempDir tmp_;
  fs::path dir_ = tmp_.Dir();
  std::string iniPath_;
  std::unique_ptr<TQMXSettings> settings_;
  TZTSessionShell* shell_ = nullptr;
  std::unique_ptr<TMainForm> form_;
  std::shared_ptr<TBoxes> boxes_;
  TSplashForm splash_;
  TFormFolderSelection folder_;
  TFormLogTimeFormat time_;
  TFormLogFileDefinition logDef_;
  std::unique_ptr<TFormDebugSelection> debug_;
  TAboutBox about_;
  std::unique_ptr<TOptionCommands> commands_;
  std::vector<TFlagView*> views_;
  TFlagView* view_ = nullptr;
  std::vector<std::string> started_;
  bool startResult_ = true;
};

TEST_F(OptionCommandsTest, OptionsReachSettingsViewsAndLogFiles) {
  StartDemo();
  TQMX_MultiSampler* sampler = shell_->MultiSampler();
  ASSERT_NE(sampler, nullptr);
  ASSERT_TRUE(WaitFor([&] { return shell_->Session(0)->Datamanager->GetChannelCount() > 0; }));

  NewLogOfA();
  ASSERT_TRUE(sampler->GetLogDefinition(0));
  EXPECT_TRUE(sampler->GetLogDefinition(0)->Enabled);
  EXPECT_EQ(sampler->GetLogDefinition(0)->FileName.rfind(dir_.string() + "/Logs/", 0), 0u);
  EXPECT_TRUE(form_->LoggingActive);
  EXPECT_EQ(commands_->IndicatorText(), "Logging");
  EXPECT_TRUE(splash_.isVisible());
  EXPECT_EQ(splash_.Label()->text(), "Logging");
  const QRect bar = form_->frameGeometry();
  EXPECT_EQ(splash_.y(), bar.top() + bar.height() + 30);
  EXPECT_EQ(splash_.x() + splash_.width(), bar.left() + bar.width());

  // Lines arrive in the first file.
  ASSERT_TRUE(WaitFor([&] { return LogFiles().size() == 1 && DataLines(LogFiles()[0]).size() >= 2; }));
  const fs::path first = LogFiles()[0];

  // Log separator comma: the time format's separator changes with it, so
  // flags 2 + 8 reach the view and the sampler once; the file is closed and
  // a new one continues.
  ASSERT_EQ(settings_->GetLogTimeFormat().find('.'), settings_->GetLogTimeFormat().find_first_of(".,"));
  view_->flags.clear();
  form_->Action("OptionDecSepLogComma")->Execute();
  EXPECT_EQ(view_->flags, std::vector<int32_t>{sbDecSepLog | sbLogTimeFormat});
  EXPECT_EQ(settings_->FormatLog.DecimalSeparator, ',');
  EXPECT_NE(settings_->GetLogTimeFormat().find(','), std::string::npos);
  EXPECT_EQ(sampler->Options().DecSepLog, ',');
  EXPECT_EQ(sampler->Options().LogTimeFormat, settings_->GetLogTimeFormat());
  EXPECT_TRUE(form_->Action("OptionDecSepLogComma")->isChecked());
  const auto second = [&] { return LogFiles()[0] == first ? LogFiles()[1] : LogFiles()[0]; };
  ASSERT_TRUE(WaitFor([&] { return LogFiles().size() == 2 && DataLines(second()).size() >= 2; }));
  EXPECT_TRUE(WaitFor([&] { return HasMessage("Log closed"); }));
  const std::vector<std::string> lines = DataLines(second());
  EXPECT_NE(lines.back().find(','), std::string::npos) << lines.back();
  // The values themselves (not only the time text) carry the new separator.
  const size_t timeLength = settings_->GetLogTimeFormat().size();
  EXPECT_NE(lines.back().find(',', timeLength), std::string::npos) << lines.back();
  EXPECT_EQ(lines.back().find('.', timeLength), std::string::npos) << lines.back();

  // The same separator again still propagates, now without a format change.
  view_->flags.clear();
  form_->Action("OptionDecSepLogComma")->Execute();
  EXPECT_EQ(view_->flags, std::vector<int32_t>{sbDecSepLog});

  // Window separator and temperature unit.
  view_->flags.clear();
  form_->Action("OptionDecSepWinComma")->Execute();
  form_->Action("OptionTempUnitFahrenheit")->Execute();
  EXPECT_EQ(view_->flags, (std::vector<int32_t>{sbDecSepWin, sbTempUnit}));
  EXPECT_EQ(settings_->FormatWin.DecimalSeparator, ',');
  // The store's view texts follow at once (the views read them each tick).
  ASSERT_TRUE(WaitFor([&] { return !shell_->ZTSession(0)->GetQmbStore()->GetValueText(2, 1).empty(); }));
  EXPECT_NE(shell_->ZTSession(0)->GetQmbStore()->GetValueText(2, 1).find(','), std::string::npos);
  EXPECT_EQ(settings_->TempUnit.load(), 1);
  EXPECT_TRUE(form_->Action("OptionTempUnitFahrenheit")->isChecked());

  // Time settings: unchanged gives nothing; each change its own bit.
  const struct {
    std::function<void()> edit;
    int32_t flags;
  } kTimes[] = {
      {[] {}, 0},
      {[this] { time_.SetZoneUTC(!time_.GetZoneUTC()); }, sbLogTimeZone},
      {[this] { time_.SetQMBTime(!time_.GetQMBTime()); }, sbLogTimeSource},
      {[this] { time_.SetTimeFormat("YYYY-MM-DD HH:NN:SS"); }, sbLogTimeFormat},
  };
  for (const auto& t : kTimes) {
    view_->flags.clear();
    const bool utc = settings_->GetLogTimeZoneSystem();
    Answer([&] {
      t.edit();
      time_.OkButton()->click();
    });
    form_->LoggingMenu()->findChild<QAction*>(QStringLiteral("cmdLogTimeSettings"))->trigger();
    EXPECT_EQ(view_->flags, t.flags == 0 ? std::vector<int32_t>{} : std::vector<int32_t>{t.flags});
    EXPECT_EQ(settings_->GetLogTimeZoneSystem(), t.flags == sbLogTimeZone ? !utc : utc);
  }
  EXPECT_EQ(settings_->GetLogTimeFormat(), "YYYY-MM-DD HH:NN:SS");
  EXPECT_EQ(sampler->Options().LogTimeFormat, "YYYY-MM-DD HH:NN:SS");
  EXPECT_TRUE(settings_->GetLogTimeSourceQMB() == sampler->Options().LogTimeSourceQMB);

  // Switching the definition off closes its file and hides the indicator.
  commands_->ToggleLogDefinition(0);
  EXPECT_FALSE(sampler->GetLogDefinition(0)->Enabled);
  EXPECT_FALSE(form_->LoggingActive);
  EXPECT_EQ(commands_->IndicatorText(), "");
  EXPECT_FALSE(splash_.isVisible());
  commands_->ToggleLogDefinition(7);  // no such definition: nothing
  EXPECT_FALSE(sampler->IsAnyLogEnabled());

  // The definitions are saved with the settings.
  {
    test::TAsWorker worker;  // the save of the settings writer, here at once
    form_->SaveSettings(false);
  }
  std::ifstream in(iniPath_);
  std::stringstream ini;
  ini << in.rdbuf();
  EXPECT_NE(ini.str().find("Log_DefsCount=1"), std::string::npos);
  EXPECT_NE(ini.str().find("DecSepLog=,"), std::string::npos);
}

// Time settings refuse a format that gives no time of day, or a time too long for a
// log line, naming the field; the dialog stays open and nothing is stored.
TEST_F(OptionCommandsTest, TimeSettingsRefuseAFormatThatGivesNoTime) {
  StartDemo();
  const std::string stored = settings_->GetLogTimeFormat();
  const std::string sampled = shell_->MultiSampler()->Options().LogTimeFormat;
  const std::string longX = std::string(kLogTimeTextMax + 1, 'x') + "HH";
  // Each refusal's first line says what is wrong; a long format is shown
  // shortened (the field holds it whole).
  const struct {
    std::string format;
    std::string told;  // empty: taken
  } kCases[] = {
      {"", "Format string: \"\" is empty."},
      {"abc", "Format string: \"abc\" gives no time of day."},
      {"'HH:NN'", "Format string: \"'HH:NN'\" gives no time of day."},
      {std::string(300, 'Y'), "Format string: \"" + std::string(36, 'Y') + "..." + std::string(9, 'Y') +
                                  "\" (300 characters) gives no time of day."},
      {"YYYY-MM-DD", "Format string: \"YYYY-MM-DD\" gives no time of day."},
      {longX, "Format string: \"" + std::string(36, 'x') + "...xxxxxxxHH\" (67 characters) gives a time of 67 "
              "characters."},
      {"HH:NN:SS", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.format);
    const bool taken = c.told.empty();
    boxes_->shown.clear();
    boxes_->captions.clear();
    view_->flags.clear();
    bool openAfterOk = false;
    Answer([&] {
      time_.FormatInput()->setText(QString::fromStdString(c.format));
      time_.OkButton()->click();
      openAfterOk = time_.isVisible();
      if (openAfterOk) time_.CancelButton()->click();
    });
    form_->LoggingMenu()->findChild<QAction*>(QStringLiteral("cmdLogTimeSettings"))->trigger();
    EXPECT_EQ(openAfterOk, !taken);
    if (taken) {
      EXPECT_TRUE(boxes_->shown.empty());
      EXPECT_EQ(settings_->GetLogTimeFormat(), c.format);
      EXPECT_EQ(shell_->MultiSampler()->Options().LogTimeFormat, c.format);
      continue;
    }
    ASSERT_EQ(boxes_->shown.size(), 1u);
    EXPECT_EQ(boxes_->shown[0].substr(0, boxes_->shown[0].find('\n')), c.told) << boxes_->shown[0];
    EXPECT_EQ(boxes_->captions[0], "Log Files: Time Format");
    EXPECT_EQ(settings_->GetLogTimeFormat(), stored);
    EXPECT_EQ(shell_->MultiSampler()->Options().LogTimeFormat, sampled);
    EXPECT_TRUE(view_->flags.empty());
  }
}

// A format stored before (without a time of day) is not checked while it
// stays as it is: ticking the other zone and Ok stores the zone. Changed, it
// is refused with what is wrong with it.
TEST_F(OptionCommandsTest, TimeSettingsTakeTheStoredFormatAsItIs) {
  StartDemo();
  settings_->SetLogTimeFormat("YYMMDD");
  const bool utc = settings_->GetLogTimeZoneSystem();
  QAction* entry = form_->LoggingMenu()->findChild<QAction*>(QStringLiteral("cmdLogTimeSettings"));
  ASSERT_NE(entry, nullptr);
  bool openAfterOk = true;
  Answer([&] {
    EXPECT_EQ(time_.FormatInput()->text(), "YYMMDD");
    QRadioButton* other = utc ? time_.ZoneLocal() : time_.ZoneUTC();
    QTest::mouseClick(other, Qt::LeftButton);
    EXPECT_TRUE(other->isChecked());
    QTest::mouseClick(time_.OkButton(), Qt::LeftButton);
    openAfterOk = time_.isVisible();
    if (openAfterOk) time_.CancelButton()->click();
  });
  entry->trigger();
  EXPECT_FALSE(openAfterOk);
  EXPECT_TRUE(boxes_->shown.empty()) << boxes_->shown.front();
  EXPECT_EQ(settings_->GetLogTimeZoneSystem(), !utc);
  EXPECT_EQ(settings_->GetLogTimeFormat(), "YYMMDD");

  // Typed anew, the same kind of format is refused with its reason.
  Answer([&] {
    time_.FormatInput()->selectAll();
    QTest::keyClicks(time_.FormatInput(), QStringLiteral("YYYYMMDD"));
    QTest::mouseClick(time_.OkButton(), Qt::LeftButton);
    openAfterOk = time_.isVisible();
    if (openAfterOk) time_.CancelButton()->click();
  });
  entry->trigger();
  EXPECT_TRUE(openAfterOk);
  ASSERT_EQ(boxes_->shown.size(), 1u);
  EXPECT_EQ(boxes_->shown[0].rfind("Format string: \"YYYYMMDD\" gives no time of day.\n", 0), 0u)
      << boxes_->shown[0];
  EXPECT_EQ(settings_->GetLogTimeFormat(), "YYMMDD");
  EXPECT_EQ(settings_->GetLogTimeZoneSystem(), !utc);
}

TEST_F(OptionCommandsTest, StoredDefinitionsComeBackAtStartUp) {
  StartDemo();
  NewLogOfA();
  ASSERT_TRUE(shell_->MultiSampler()->GetLogDefinition(0));
  const std::string file = shell_->MultiSampler()->GetLogDefinition(0)->FileName;
  form_->DoEndSession();  // saves without asking
  form_->Shutdown();
  commands_.reset();
  form_.reset();
  views_.clear();
  // Its folder cannot be made any more: the file moves to the log root folder.
  std::string ini;
  {
    std::ifstream in(iniPath_);
    std::stringstream t;
    t << in.rdbuf();
    ini = t.str();
  }
  const std::string logs = dir_.string() + "/Logs/";
  const size_t at = ini.find(logs);
  ASSERT_NE(at, std::string::npos);
  { std::ofstream(dir_ / "blocker") << "x"; }
  ini.replace(at, logs.size(), dir_.string() + "/blocker/sub/");
  int added = 0;
  Make(ini);
  commands_->LogDefinitionAdded = [&](int32_t n) { added += n == 0 ? 1 : 100; };
  form_->LosGehts();
  TQMX_MultiSampler* sampler = shell_->MultiSampler();
  ASSERT_TRUE(sampler->GetLogDefinition(0));
  EXPECT_EQ(sampler->GetLogDefinition(0)->FileName, file);
  EXPECT_EQ(added, 1);
  EXPECT_EQ(commands_->IndicatorText(), "Logging");
}

TEST_F(OptionCommandsTest, ManualsRootFolderAndAbout) {
  Make("");
  QMenu* manual = form_->HelpMenu()->findChild<QMenu*>(QStringLiteral("cmdUserManual"));
  ASSERT_NE(manual, nullptr);
  EXPECT_TRUE(manual->isEnabled());
  auto entry = [&](const char* name) {
    for (QAction* a : manual->actions())
      if (a->objectName() == QString::fromUtf8(name)) return a;
    return static_cast<QAction*>(nullptr);
  };
  const std::string en = dir_.string() + "/QMX Manual.pdf";
  const std::string de = dir_.string() + "/QMX Handbuch.pdf";
  // (entry, file present, program starts, box shown, program asked)
  const struct {
    const char* entry;
    bool present;
    bool starts;
    std::string box;
    std::vector<std::string> started;
  } kCases[] = {
      {"cmdUserManualEn", false, true, "File " + en + " not found", {}},
      {"cmdUserManualEn", true, true, "", {"xdg-open", en}},
      {"cmdUsermanualDe", true, false, "xdg-open " + de + " failed", {"xdg-open", de}},
  };
  for (const auto& c : kCases) {
    fs::remove(en);
    fs::remove(de);
    if (c.present) std::ofstream(std::string(c.entry) == "cmdUserManualEn" ? en : de) << "%PDF";
    boxes_->shown.clear();
    boxes_->captions.clear();
    started_.clear();
    startResult_ = c.starts;
    QAction* a = entry(c.entry);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->isEnabled());
    a->trigger();
    // The file is looked for on a worker.
    ASSERT_TRUE(WaitFor([&] { return !started_.empty() || !boxes_->shown.empty(); })) << c.entry;
    EXPECT_EQ(started_, c.started) << c.entry;
    if (c.box.empty()) {
      EXPECT_TRUE(boxes_->shown.empty());
    } else {
      ASSERT_EQ(boxes_->shown.size(), 1u);
      EXPECT_EQ(boxes_->shown[0], c.box);
      EXPECT_EQ(boxes_->captions[0], "");
    }
  }

  // Root folder: the dialog shows the stored folder; Ok stores the choice.
  std::string shown, description;
  Answer([&] {
    shown = folder_.FolderEdit()->text().toStdString();
    description = folder_.Description();
    folder_.SetFolder(dir_.string() + "/NewRoot");
    folder_.OkButton()->click();
  });
  form_->LoggingMenu()->findChild<QAction*>(QStringLiteral("cmdOutputPath"))->trigger();
  EXPECT_EQ(shown, dir_.string() + "/Logs/");
  EXPECT_EQ(description, "Select root folder for logging files");
  EXPECT_EQ(settings_->GetLogRootFolder(), dir_.string() + "/NewRoot/");
  EXPECT_EQ(shell_->MultiSampler()->DefaultFolder(), dir_.string() + "/NewRoot/");
  // Cancel keeps it.
  Answer([&] {
    folder_.SetFolder("/elsewhere");
    folder_.CancelButton()->click();
  });
  form_->LoggingMenu()->findChild<QAction*>(QStringLiteral("cmdOutputPath"))->trigger();
  EXPECT_EQ(settings_->GetLogRootFolder(), dir_.string() + "/NewRoot/");

  // About.
  std::vector<std::string> texts;
  Answer([&] {
    for (QLabel* l : {about_.ProductName(), about_.Version(), about_.LibraryFileName(), about_.LibraryVersion(),
                      about_.Comments()})
      texts.push_back(l->text().toStdString());
    test::SaveShot(about_.grab().toImage(), "qmx_about_filled.png");
    about_.OkButton()->click();
  });
  ASSERT_TRUE(form_->Action("HelpAbout")->isEnabled());
  form_->Action("HelpAbout")->Execute();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_FALSE(texts[0].empty());
  EXPECT_EQ(texts[1], "Version 3.0.0 - 2023-09-06");
  EXPECT_EQ(texts[2], "libzt_library_64.so");
  EXPECT_EQ(texts[3], "Version " + Multi_GetDllInfo());
  EXPECT_EQ(texts[4], "Multi Source GUI for Z+T Phase + Frequency Counters");
}

// The main debug logger of the process, as the program's start makes it.
struct TMainDebugLogger {
  TMainDebugLogger() {
    DebugConf = std::make_unique<TDebugConf>();
    DebugConf->SetLoggerId(NewLogger());
  }
  ~TMainDebugLogger() {
    LogSetFileName(DebugConf->LoggerId(), "");
    DebugConf.reset();
  }
};

TEST_F(OptionCommandsTest, DebugFilesAndTheIndicator) {
  TMainDebugLogger mainDebug;
  StartDemo();
  std::shared_ptr<TZTSessionItem> a = shell_->ZTSession(0);
  EXPECT_EQ(commands_->IndicatorText(), "");
  EXPECT_FALSE(splash_.isVisible());

  // (session debug file, app debug file, definition logging, indicator)
  const struct {
    bool sessionDebug;
    bool appDebug;
    bool logging;
    const char* text;
  } kStates[] = {
      {false, false, true, "Logging"},
      {true, false, true, "Debug Logging"},
      {true, false, false, "Debug Logging"},
      {false, true, false, "Debug Logging"},
      {false, false, false, ""},
  };
  NewLogOfA();
  for (const auto& s : kStates) {
    if (shell_->MultiSampler()->GetLogDefinition(0)->Enabled != s.logging) commands_->ToggleLogDefinition(0);
    Answer([&] {
      QCheckBox* box = debug_->FindSourceBox(0, 1);
      ASSERT_NE(box, nullptr);
      box->setChecked(s.sessionDebug);
      debug_->AppDebugBox()->setChecked(s.appDebug);
      debug_->OkButton()->click();
    });
    form_->Action("DebugFiles")->Execute();
    EXPECT_EQ(a->DebugLogOn, s.sessionDebug);
    EXPECT_EQ(settings_->GetDebugLogMain(), s.appDebug);
    EXPECT_EQ(commands_->IndicatorText(), s.text) << s.sessionDebug << s.appDebug << s.logging;
    EXPECT_EQ(splash_.isVisible(), std::string(s.text) != "");
    if (splash_.isVisible()) {
      EXPECT_EQ(splash_.Label()->text().toStdString(), s.text);
    }
  }
  // The session's debug worker set the folder.
  ASSERT_TRUE(WaitFor([&] { return a->DebugFileChecksPending() == 0; }));
  EXPECT_EQ(a->DebugPath, settings_->GetDebugRootFolder());
  // A session debug file was written in the debug folder.
  LogFlush();  // once the loggers' writer got there
  bool found = false;
  for (const auto& e : fs::directory_iterator(dir_ / "Debug")) found = found || e.is_regular_file();
  EXPECT_TRUE(found);
}

// The real files; while denied, the debug files of the sources cannot be
// made (a folder without the right to write).
class TDeniedSourceDebugFiles final : public TLoggerFileIO {
 public:
  int Open(const std::string& name, int flags, mode_t mode) override {
    const std::string file = fs::path(name).filename().string();
    if (deny && (file.starts_with("ZT_DLL_LOG_") || file.starts_with("Sensor_"))) {
      ++denied;
      errno = EACCES;
      return -1;
    }
    return PosixLoggerFileIO().Open(name, flags, mode);
  }
  ssize_t Write(int fd, const void* data, size_t size) override { return PosixLoggerFileIO().Write(fd, data, size); }
  int Close(int fd) override { return PosixLoggerFileIO().Close(fd); }
  int Remove(const std::string& name) override { return PosixLoggerFileIO().Remove(name); }
  int MakeFolder(const std::string& folder) override { return PosixLoggerFileIO().MakeFolder(folder); }

  std::atomic<bool> deny{true};
  std::atomic<int> denied{0};
};

// A source's debug file that cannot be made, for a counter and a sensor: the
// window does not wait for the file; each source tells it once as message 85
// with the reason, and its "Source Debug File" box is off again. Once the
// folder takes files, the same boxes make them, with no further message.
TEST_F(OptionCommandsTest, ASourceDebugFileThatCannotBeMadeIsTold) {
  TDeniedSourceDebugFiles io;
  SetLoggerFileIO(&io);
  struct TRestore {
    ~TRestore() {
      SetLoggerFileIO(nullptr);
      LogFlush();  // the writer is done with io
    }
  } restore;
  Make("SessionCount=2\nChildCount=0\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\n"
       "Session_1_SessionType=1\nSession_1_OpenString=DemoSensor\n");
  form_->LosGehts();
  ASSERT_TRUE(form_->Started());
  std::shared_ptr<TZTSessionItem> counter = shell_->ZTSession(0);
  std::shared_ptr<TSensorSessionItem> sensor = shell_->SensorSession(1);
  ASSERT_NE(counter, nullptr);
  ASSERT_NE(sensor, nullptr);
  ASSERT_TRUE(WaitFor([&] { return sensor->Connected.load() && sensor->GetDevice() != nullptr; }));
  const std::vector<TSessionItem*> both = {counter.get(), sensor.get()};
  const auto failures = [&](int32_t session) {
    std::vector<std::string> out;
    for (const auto& m : form_->Messages().Snapshot())
      if (m->Session == session && m->Code == kMsgSessionDebugFailed)
        for (int32_t n = 0; n < m->Count; ++n) out.push_back(m->Text);
    return out;
  };
  const auto applyBoxes = [&](bool on) {
    Answer([&] {
      for (TSessionItem* s : both) {
        QCheckBox* box = debug_->FindSourceBox(s->Index, 1);
        ASSERT_NE(box, nullptr) << s->Index;
        box->setChecked(on);
      }
      debug_->OkButton()->click();
    });
    form_->Action("DebugFiles")->Execute();
  };

  applyBoxes(true);
  ASSERT_TRUE(WaitFor([&] { return !failures(0).empty() && !failures(1).empty(); }));
  ASSERT_TRUE(WaitFor([&] { return counter->DebugFileChecksPending() + sensor->DebugFileChecksPending() == 0; }));
  const std::string folder = settings_->GetDebugRootFolder();
  const struct {
    TSessionItem* session;
    const char* file;
  } kSources[] = {{counter.get(), "ZT_DLL_LOG_A"}, {sensor.get(), "Sensor_B"}};
  for (const auto& c : kSources) {
    SCOPED_TRACE(c.file);
    const std::vector<std::string> told = failures(c.session->Index);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with("Session debug log failed: Logfile not created: " + folder + c.file)) << told[0];
    EXPECT_FALSE(c.session->DebugLogOn.load()) << AllMessages();
    EXPECT_FALSE(DebugSourceInfo(*c.session).SourceDebug);
  }
  // The indicator's timer takes the switches back.
  EXPECT_TRUE(WaitFor([&] { return commands_->IndicatorText() == ""; })) << commands_->IndicatorText();

  // The folder takes files again: the boxes make them.
  io.deny = false;
  applyBoxes(true);
  ASSERT_TRUE(WaitFor([&] { return counter->DebugFileChecksPending() + sensor->DebugFileChecksPending() == 0; }));
  for (const auto& c : kSources) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(failures(c.session->Index).size(), 1u);
    EXPECT_TRUE(c.session->DebugLogOn.load());
    bool made = false;
    for (const auto& e : fs::directory_iterator(folder))
      made = made || e.path().filename().string().starts_with(c.file);
    EXPECT_TRUE(made);
  }
  EXPECT_EQ(commands_->IndicatorText(), "Debug Logging");
  applyBoxes(false);
}

// A start whose stored debug switches find their files cannot be made: a
// counter and a sensor each tell it once as a settings error (61), not as
// 85; this run's switches and the indicator are off, and a save keeps the
// stored switches as the user set them.
TEST_F(OptionCommandsTest, ADebugFileThatCannotBeMadeAtAStartKeepsTheStoredSwitch) {
  TDeniedSourceDebugFiles io;
  SetLoggerFileIO(&io);
  struct TRestore {
    ~TRestore() {
      SetLoggerFileIO(nullptr);
      LogFlush();  // the writer is done with io
    }
  } restore;
  Make("SessionCount=2\nChildCount=0\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\n"
       "Session_0_Debug_Log=True\nSession_1_SessionType=1\nSession_1_OpenString=DemoSensor\n"
       "Session_1_Debug_Log=True\n");
  form_->LosGehts();
  ASSERT_TRUE(form_->Started());
  std::shared_ptr<TZTSessionItem> counter = shell_->ZTSession(0);
  std::shared_ptr<TSensorSessionItem> sensor = shell_->SensorSession(1);
  ASSERT_NE(counter, nullptr);
  ASSERT_NE(sensor, nullptr);
  const auto told = [&](int32_t session, int32_t code) {
    int n = 0;
    for (const auto& m : form_->Messages().Snapshot())
      if (m->Session == session && m->Code == code && m->Text.starts_with(kSessionDebugFailedText)) n += m->Count;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return told(0, kMsgSettingsError) > 0 && told(1, kMsgSettingsError) > 0; }))
      << AllMessages();
  ASSERT_TRUE(WaitFor([&] { return counter->DebugFileChecksPending() + sensor->DebugFileChecksPending() == 0; }));
  for (TSessionItem* s : std::vector<TSessionItem*>{counter.get(), sensor.get()}) {
    SCOPED_TRACE(s->Index);
    EXPECT_EQ(told(s->Index, kMsgSettingsError), 1) << AllMessages();
    EXPECT_EQ(told(s->Index, kMsgSessionDebugFailed), 0) << AllMessages();
    EXPECT_FALSE(s->DebugLogOn.load());
    EXPECT_TRUE(s->DebugLogStored.load());
    EXPECT_FALSE(DebugSourceInfo(*s).SourceDebug);
  }
  EXPECT_TRUE(WaitFor([&] { return commands_->IndicatorText() == ""; })) << commands_->IndicatorText();
  {
    test::TAsWorker worker;  // the save of the settings writer, here at once
    form_->SaveSettings(false);
  }
  std::ifstream in(iniPath_);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Session_0_Debug_Log=True\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Session_1_Debug_Log=True\n"), std::string::npos) << text.str();
}

// The test data switches of a simulated counter, as the dialog's boxes set
// them: they are applied by the session's command worker, and the snapshot,
// the dialog and the indicator follow the result. The report file starts and
// stops; the binary file, which a simulator does not record, fails with one
// message and stays off.
TEST_F(OptionCommandsTest, TestDataSwitchesFollowTheirResult) {
  StartDemo();
  std::shared_ptr<TZTSessionItem> a = shell_->ZTSession(0);
  const auto reportFiles = [&] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_, ec))
      n += e.path().filename().string().ends_with("_A_ZT_ReportData.txt") ? 1 : 0;
    return n;
  };
  const auto failures = [&] {
    size_t n = 0;
    for (const auto& m : form_->Messages().Snapshot())
      n += m->Text.starts_with("Test data binary file failed") ? 1 : 0;
    return n;
  };
  const struct {
    int32_t box;  // 4 binary, 5 reports
    bool on;
    bool binary, reports;
    size_t files, failures;
    const char* indicator;
  } kCases[] = {
      {5, true, false, true, 1, 0, "Debug Logging"},
      {4, true, false, true, 1, 1, "Debug Logging"},
      {5, false, false, false, 1, 1, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "box " << c.box << (c.on ? " on" : " off"));
    Answer([&] {
      QCheckBox* b = debug_->FindSourceBox(0, c.box);
      ASSERT_NE(b, nullptr);
      b->setChecked(c.on);
      debug_->OkButton()->click();
    });
    form_->Action("DebugFiles")->Execute();
    ASSERT_TRUE(WaitFor([&] { return a->CommandsPending() == 0; }));
    EXPECT_EQ(a->Snapshot()->SaveBinaryData, c.binary);
    EXPECT_EQ(a->Snapshot()->SaveReportData, c.reports);
    EXPECT_EQ(reportFiles(), c.files);
    EXPECT_EQ(failures(), c.failures);
    // The dialog shows what runs.
    const TDebugSourceInfo info = DebugSourceInfo(*a);
    EXPECT_EQ(info.TestDataBin, c.binary);
    EXPECT_EQ(info.TestDataReport, c.reports);
    commands_->RefreshLoggingIndicator();
    EXPECT_EQ(commands_->IndicatorText(), c.indicator);
  }
}

// The indicator says "Debug Logging" only while the main debug file is
// written: not when its folder cannot hold it, not after a write error, and
// again once writing resumes.
TEST_F(OptionCommandsTest, IndicatorShowsOnlyWhatIsWritten) {
  TMainDebugLogger mainDebug;
  std::atomic<bool> full{false};
  std::atomic<TTicks> ticks{1'000'000};
  SetTickSource([&] { return ticks.load(); });
  SetLogWriteLayer([&](int fd, const char* data, size_t size) -> long {
    if (full) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, data, size);
  });
  Make("");
  const int32_t id = DebugConf->LoggerId();
  const auto applyDebug = [&](bool on) {
    Answer([&] {
      debug_->AppDebugBox()->setChecked(on);
      debug_->OkButton()->click();
    });
    form_->Action("DebugFiles")->Execute();
  };
  // The debug file cannot be made (its first lines cannot be written).
  full = true;
  applyDebug(true);
  EXPECT_TRUE(settings_->GetDebugLogMain());
  LogFlush();  // the loggers' writer tried the file; the indicator's timer follows
  EXPECT_FALSE(LogIsWriting(id));
  commands_->RefreshLoggingIndicator();
  EXPECT_EQ(commands_->IndicatorText(), "");

  // It can: written and shown.
  full = false;
  applyDebug(false);
  applyDebug(true);
  LogFlush();
  ASSERT_TRUE(LogIsWriting(id));
  EXPECT_EQ(commands_->IndicatorText(), "Debug Logging");
  EXPECT_EQ(splash_.Label()->text().toStdString(), "Debug Logging");

  // The disk fills: the next line fails and the indicator goes.
  full = true;
  DebugLog(dcAlways, "TTest.Line on a full disk");
  LogFlush();
  EXPECT_FALSE(LogIsWriting(id));
  commands_->RefreshLoggingIndicator();
  EXPECT_EQ(commands_->IndicatorText(), "");

  // Space returns: a line a second later writes again and the indicator is back.
  full = false;
  ticks += 1000;
  DebugLog(dcAlways, "TTest.Line after space returned");
  LogFlush();
  EXPECT_TRUE(LogIsWriting(id));
  commands_->RefreshLoggingIndicator();
  EXPECT_EQ(commands_->IndicatorText(), "Debug Logging");
  const std::string name = LogGetFileName(id);
  std::ifstream in(name, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Logging resumed after a write error ("), std::string::npos) << text;
  EXPECT_NE(text.find("TTest.Line after space returned"), std::string::npos);
  EXPECT_EQ(text.find("TTest.Line on a full disk"), std::string::npos);
  SetLogWriteLayer({});
  SetTickSource({});
}

TEST_F(OptionCommandsTest, InfoShowTogglesItsCheckMark) {
  Make("");
  std::vector<std::string> shown;
  commands_->ShowInfoPanel = [&](int32_t index, int32_t panel, bool show) {
    shown.push_back(std::to_string(index) + "/" + std::to_string(panel) + "/" + (show ? "on" : "off"));
  };
  TQmxAction* a = form_->Action("InfoShowLogging");
  ASSERT_TRUE(a->isEnabled());
  a->setCheckable(true);
  a->Tag = 2 * 256 + 4;
  const bool before = a->isChecked();
  a->Execute();
  EXPECT_EQ(a->isChecked(), !before);
  a->trigger();  // a menu click turns the mark itself
  EXPECT_EQ(a->isChecked(), before);
  EXPECT_EQ(shown, (std::vector<std::string>{"2/4/on", "2/4/off"}));
}

}  // namespace
}  // namespace qmx

namespace qmx {
namespace {

// "Change Log Configuration..." closed with Ok: an unchanged definition keeps
// its file open and growing; a changed one replaces it (new file).
TEST_F(OptionCommandsTest, ChangeLogConfigurationReplacesOnlyAChangedDefinition) {
  StartDemo();
  TQMX_MultiSampler* sampler = shell_->MultiSampler();
  NewLogOfA();
  ASSERT_TRUE(sampler->GetLogDefinition(0));
  ASSERT_TRUE(WaitFor([&] { return LogFiles().size() == 1 && Lines(LogFiles()[0]).size() >= 4; }));
  const fs::path file = LogFiles()[0];

  Answer([this] { logDef_.OkButton()->click(); });
  EXPECT_FALSE(commands_->ChangeLogDefinition(0));
  EXPECT_TRUE(sampler->GetLogDefinition(0)->Enabled);
  const size_t lines = Lines(file).size();
  EXPECT_TRUE(WaitFor([&] { return Lines(file).size() > lines; })) << "the file stopped growing";
  EXPECT_EQ(LogFiles(), std::vector<fs::path>{file});
  EXPECT_FALSE(HasMessage("Log closed"));

  // A change (another type box) replaces the definition.
  Answer([this] {
    for (int tag = 0; tag < 8; ++tag)
      if (QCheckBox* b = logDef_.TypeBox(0, pkQMB, tag); b != nullptr && b->isEnabled() && !b->isChecked()) {
        b->click();
        break;
      }
    logDef_.OkButton()->click();
    CloseIfRefused(logDef_);
  });
  EXPECT_TRUE(commands_->ChangeLogDefinition(0));
  EXPECT_TRUE(WaitFor([&] { return HasMessage("Log closed"); }));
}

}  // namespace
}  // namespace qmx
