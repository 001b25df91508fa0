// Source debug files that cannot be made at a start, whatever the cause: a
// file where the folder should be, a folder that is missing and cannot be
// made, a folder that refuses files (made immutable), a folder that takes
// no debug file. The main window with a simulated counter and a demo sensor
// whose stored switches are on: each source tells it once, its switch and
// the indicator are off, no file is made anywhere else, and "Debug Files..."
// stores the switches off.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/main_form.h"
#include "app/option_commands.h"
#include "app/splash_form.h"
#include "app/zt_session_shell.h"
#include "as_worker.h"
#include "base/debug_conf.h"
#include "base/file_system.h"
#include "base/logger.h"
#include "base/logger_file_io.h"
#include "base/messages.h"
#include "base/utils.h"
#include "dialogs/about_box.h"
#include "dialogs/debug_selection.h"
#include "dialogs/folder_selection.h"
#include "dialogs/log_file_definition.h"
#include "dialogs/log_time_format.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "sessions/sensor_session.h"
#include "sessions/zt_session.h"
#include "sources/source_api.h"
#include "temp_dir.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

bool IsDebugFileName(const std::string& name) { return name.starts_with("ZT_DLL_LOG_") || name.starts_with("Sensor_"); }

// A folder that exists and refuses every new file in it (as one made
// immutable does, also for root): its probes fail ...
class TRefusingFolder final : public TFileSystemLayer {
 public:
  explicit TRefusingFolder(std::string folder) : folder_(std::move(folder)) {}
  bool ProbeFolder(const std::string& folder, std::string& error) override {
    if (folder.starts_with(folder_)) {
      error = "Operation not permitted";
      return false;
    }
    return TFileSystemLayer::ProbeFolder(folder, error);
  }

 private:
  std::string folder_;
};

// ... and so do the loggers' opens in it.
class TRefusingLoggerFiles final : public TLoggerFileIO {
 public:
  explicit TRefusingLoggerFiles(std::string folder) : folder_(std::move(folder)) {}
  int Open(const std::string& name, int flags, mode_t mode) override {
    if (name.starts_with(folder_)) {
      errno = EPERM;
      return -1;
    }
    return PosixLoggerFileIO().Open(name, flags, mode);
  }
  ssize_t Write(int fd, const void* data, size_t size) override { return PosixLoggerFileIO().Write(fd, data, size); }
  int Close(int fd) override { return PosixLoggerFileIO().Close(fd); }
  int Remove(const std::string& name) override { return PosixLoggerFileIO().Remove(name); }
  int MakeFolder(const std::string& folder) override { return PosixLoggerFileIO().MakeFolder(folder); }

 private:
  std::string folder_;
};

// The loggers' files, with the sources' debug files refused (the folder
// takes other files).
class TDeniedDebugFiles final : public TLoggerFileIO {
 public:
  int Open(const std::string& name, int flags, mode_t mode) override {
    if (IsDebugFileName(fs::path(name).filename().string())) {
      errno = EACCES;
      return -1;
    }
    return PosixLoggerFileIO().Open(name, flags, mode);
  }
  ssize_t Write(int fd, const void* data, size_t size) override { return PosixLoggerFileIO().Write(fd, data, size); }
  int Close(int fd) override { return PosixLoggerFileIO().Close(fd); }
  int Remove(const std::string& name) override { return PosixLoggerFileIO().Remove(name); }
  int MakeFolder(const std::string& folder) override { return PosixLoggerFileIO().MakeFolder(folder); }
};

enum TCause { cFileInPlace, cCannotBeMade, cRefusingFolder, cFileRefused };

struct TRefusalCase {
  TCause Cause;
  const char* Name;
  const char* Told;  // what each source's message begins with, after "Session
                     // debug log failed: "
  bool RootTold;     // the refused root folder is a settings error of its own
};

const TRefusalCase kCases[] = {
    {cFileInPlace, "FileWhereTheFolderShouldBe", "Invalid path", false},
    {cCannotBeMade, "FolderThatCannotBeMade", "Invalid path", true},
    {cRefusingFolder, "FolderThatRefusesFiles", "Invalid path", false},
    {cFileRefused, "FolderThatTakesNoDebugFile", "Logfile not created: ", false},
};

void PrintTo(const TRefusalCase& c, std::ostream* os) { *os << c.Name; }

class DebugFileRefusalTest : public ::testing::TestWithParam<TRefusalCase> {
 protected:
  void SetUp() override {
    test::TestApp();
    BuildNotificationCatalogue();
    boxes_ = std::make_shared<TBoxes>();
    SetMessageBoxes(boxes_);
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
    LogFlush();  // the writer is done with the test's file layer
    SetLoggerFileIO(nullptr);
    SetFileSystemLayer(nullptr);
  }

  struct TBoxes : TMessageBoxes {
    int32_t Show(TMessageBoxKind k, const std::string& text, const std::string&) override {
      shown.push_back(text);
      return k == mbQuestion ? idNo : idOK;
    }
    std::vector<std::string> shown;
  };

  // The program in appFolder with the debug root folder root.
  void Start(const std::string& appFolder, const std::string& root) {
    iniPath_ = (dir_ / "qmx.ini").string();
    {
      std::ofstream(iniPath_) << "SessionCount=2\nChildCount=0\nDebugRootFolder=" << root
                              << "\nLogRootFolder=" << dir_.string()
                              << "/Logs/"
                                 "\nSession_0_SessionType=0\nSession_0_OpenString="
                                 "DemoData\nSession_0_Debug_Log=True\n"
                                 "Session_1_SessionType=1\nSession_1_OpenString="
                                 "DemoSensor\nSession_1_Debug_Log=True\n";
    }
    settings_ = std::make_unique<TQMXSettings>(iniPath_, appFolder);
    auto shell = std::make_unique<TZTSessionShell>(*settings_);
    shell_ = shell.get();
    form_ = std::make_unique<TMainForm>(*settings_, std::move(shell));
    shell_->SetForm(form_.get());
    form_->SetSplashForm(&splash_);
    ASSERT_TRUE(form_->FormCreate());
    debug_ = std::make_unique<TFormDebugSelection>(*settings_);
    commands_ = std::make_unique<TOptionCommands>(
        *form_, *settings_, TOptionForms{&folder_, &time_, &logDef_, debug_.get(), &about_, &splash_});
    TZTSessionShell* s = shell_;
    commands_->Sessions = [s] { return List(*s); };
    commands_->CopySessions = [] { return std::vector<TSessionItem*>{}; };
    commands_->Sampler = [s] { return s->MultiSampler(); };
    commands_->Register();
    form_->LosGehts();
    ASSERT_TRUE(form_->Started());
  }
  // The program's folder app with the cause in place; answers the debug root
  // folder to store. The program's "Debug" folder is the fallback of a
  // refused root folder.
  std::string PrepareCause(TCause cause, const fs::path& app) {
    fs::create_directories(app);
    const std::string fallback = app.string() + "/Debug/";
    std::string root = fallback;
    refusing_ = std::make_unique<TRefusingFolder>(fallback);
    refusingFiles_ = std::make_unique<TRefusingLoggerFiles>(fallback);
    switch (cause) {
      case cFileInPlace:
        std::ofstream(app / "Debug") << "a file";
        break;
      case cCannotBeMade:
        std::ofstream(app / "Debug") << "a file";
        std::ofstream(dir_ / "plain") << "a file";
        root = (dir_ / "plain" / "Debug").string() + "/";
        break;
      case cRefusingFolder:
        fs::create_directories(fallback);
        SetFileSystemLayer(refusing_.get());
        SetLoggerFileIO(refusingFiles_.get());
        break;
      case cFileRefused:
        fs::create_directories(fallback);
        SetLoggerFileIO(&denied_);
        break;
    }
    return root;
  }
  static std::vector<TSessionItem*> List(TZTSessionShell& shell) {
    std::vector<TSessionItem*> out;
    for (int32_t i = 0; i < kMaxSessions; ++i)
      if (TSessionItem* s = shell.SessionByIndex(i, false)) out.push_back(s);
    return out;
  }
  // Messages of a session with a code that begin with text.
  int Told(int32_t session, int32_t code, const std::string& text) {
    int n = 0;
    for (const auto& m : form_->Messages().Snapshot())
      if (m->Session == session && m->Code == code && m->Text.starts_with(text)) n += m->Count;
    return n;
  }
  std::string AllMessages() {
    std::string out;
    for (const auto& m : form_->Messages().Snapshot())
      out += fmt::format("[{} {} x{}] {}\n", m->Session, m->Code, m->Count, m->Text);
    return out;
  }
  // The sources' debug files in a folder.
  static std::set<std::string> DebugFilesIn(const fs::path& folder, bool recursive) {
    std::set<std::string> out;
    std::error_code ec;
    if (recursive) {
      for (const auto& e : fs::recursive_directory_iterator(folder, ec))
        if (IsDebugFileName(e.path().filename().string())) out.insert(e.path().string());
    } else {
      for (const auto& e : fs::directory_iterator(folder, ec))
        if (IsDebugFileName(e.path().filename().string())) out.insert(e.path().string());
    }
    return out;
  }
  std::string SavedSettings() {
    {
      test::TAsWorker worker;  // the save of the settings writer, here at once
      form_->SaveSettings(false);
    }
    std::ifstream in(iniPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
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
  // The file layers of a case; taken out by TearDown, after the program.
  std::unique_ptr<TRefusingFolder> refusing_;
  std::unique_ptr<TRefusingLoggerFiles> refusingFiles_;
  TDeniedDebugFiles denied_;
};

// Told once per source as a settings error, the switch and the indicator
// off, no file made elsewhere; "Debug Files..." with a folder that takes
// files and the boxes as shown stores the switches off, with nothing more told.
TEST_P(DebugFileRefusalTest, ToldAtTheStartAndStoredOffFromTheDialog) {
  const TRefusalCase& c = GetParam();
  const std::set<std::string> besideProgram = DebugFilesIn(GetExeDirectory(), false);
  const std::set<std::string> inWorkingFolder = DebugFilesIn(fs::current_path(), false);
  const fs::path app = dir_ / "app";
  const std::string fallback = app.string() + "/Debug/";
  const std::string root = PrepareCause(c.Cause, app);
  Start(app.string() + "/", root);
  std::shared_ptr<TZTSessionItem> counter = shell_->ZTSession(0);
  std::shared_ptr<TSensorSessionItem> sensor = shell_->SensorSession(1);
  ASSERT_NE(counter, nullptr);
  ASSERT_NE(sensor, nullptr);
  ASSERT_TRUE(test::RunEventsUntil([&] { return sensor->Connected.load() && sensor->GetDevice() != nullptr; }));
  const std::string failed = std::string(kSessionDebugFailedText) + c.Told;
  ASSERT_TRUE(test::RunEventsUntil([&] {
    return Told(0, kMsgSettingsError, failed) > 0 && Told(1, kMsgSettingsError, failed) > 0;
  })) << AllMessages();
  ASSERT_TRUE(
      test::RunEventsUntil([&] { return counter->DebugFileChecksPending() + sensor->DebugFileChecksPending() == 0; }));
  LogFlush();
  for (TSessionItem* s : std::vector<TSessionItem*>{counter.get(), sensor.get()}) {
    SCOPED_TRACE(s->Index);
    EXPECT_EQ(Told(s->Index, kMsgSettingsError, kSessionDebugFailedText), 1) << AllMessages();
    EXPECT_EQ(Told(s->Index, kMsgSessionDebugFailed, ""), 0) << AllMessages();
    EXPECT_FALSE(s->DebugLogOn.load());
    EXPECT_FALSE(DebugSourceInfo(*s).SourceDebug);
  }
  if (c.Cause != cFileRefused) {
    EXPECT_EQ(Told(0, kMsgSettingsError, failed + ": " + fallback), 1) << AllMessages();
  }
  EXPECT_EQ(Told(kNoSession, kMsgSettingsError, "qmx.ini: DebugRootFolder=" + root + " is an invalid path"),
            c.RootTold ? 1 : 0)
      << AllMessages();
  EXPECT_TRUE(test::RunEventsUntil([&] { return commands_->IndicatorText() == ""; })) << commands_->IndicatorText();
  // Made nowhere else: not beside the program, not in the working folder,
  // not in the test's folders.
  EXPECT_EQ(DebugFilesIn(GetExeDirectory(), false), besideProgram);
  EXPECT_EQ(DebugFilesIn(fs::current_path(), false), inWorkingFolder);
  EXPECT_EQ(DebugFilesIn(dir_, true), std::set<std::string>{});

  // "Debug Files..." with a folder that takes files and the boxes as shown
  // (off): the switches are stored off, and nothing more is told.
  const std::string good = (dir_ / "good").string() + "/";
  debug_->ChooseFolder = [&](const std::string&, const std::string&) { return good; };
  QTimer::singleShot(0, [&] {
    debug_->BrowseButton()->click();
    for (TSessionItem* s : std::vector<TSessionItem*>{counter.get(), sensor.get()}) {
      QCheckBox* box = debug_->FindSourceBox(s->Index, 1);
      ASSERT_NE(box, nullptr);
      EXPECT_FALSE(box->isChecked());
    }
    debug_->OkButton()->click();
  });
  form_->Action("DebugFiles")->Execute();
  ASSERT_TRUE(
      test::RunEventsUntil([&] { return counter->DebugFileChecksPending() + sensor->DebugFileChecksPending() == 0; }));
  // The stored switches follow the sessions' debug workers: saved until both are off.
  std::string saved;
  (void)test::RunEventsUntil([&] {
    saved = SavedSettings();
    return saved.find("Session_0_Debug_Log=False\n") != std::string::npos &&
           saved.find("Session_1_Debug_Log=False\n") != std::string::npos;
  });
  EXPECT_NE(saved.find("Session_0_Debug_Log=False\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Session_1_Debug_Log=False\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("DebugRootFolder=" + good + "\n"), std::string::npos) << saved;
  EXPECT_EQ(Told(0, kMsgSessionDebugFailed, ""), 0) << AllMessages();
  EXPECT_EQ(Told(1, kMsgSessionDebugFailed, ""), 0) << AllMessages();

  EXPECT_TRUE(boxes_->shown.empty()) << boxes_->shown.front();
}

// "Debug Files..." in the folder that made the trouble: a source's debug
// file ticked on is refused while the folder takes no file, and the boxes
// all off are taken and stored, whatever the folder does.
TEST_P(DebugFileRefusalTest, OffIsStoredWhateverTheFolderDoes) {
  const TRefusalCase& c = GetParam();
  const fs::path app = dir_ / "app";
  const std::string root = PrepareCause(c.Cause, app);
  Start(app.string() + "/", root);
  std::shared_ptr<TZTSessionItem> counter = shell_->ZTSession(0);
  std::shared_ptr<TSensorSessionItem> sensor = shell_->SensorSession(1);
  ASSERT_NE(counter, nullptr);
  ASSERT_NE(sensor, nullptr);
  const std::string failed = std::string(kSessionDebugFailedText) + c.Told;
  ASSERT_TRUE(test::RunEventsUntil([&] {
    return Told(0, kMsgSettingsError, failed) > 0 && Told(1, kMsgSettingsError, failed) > 0;
  })) << AllMessages();
  ASSERT_TRUE(
      test::RunEventsUntil([&] { return counter->DebugFileChecksPending() + sensor->DebugFileChecksPending() == 0; }));
  const bool folderRefused = c.Cause != cFileRefused;
  int step = folderRefused ? 0 : 1;
  std::string shown;  // the folder the dialog shows
  std::unique_ptr<QTimer> answer(test::StartAnswerTimer([&] {
    if (!debug_->isVisible() || test::WaitsForAnAnswer(*debug_)) return;
    QCheckBox* box = debug_->FindSourceBox(0, 1);
    ASSERT_NE(box, nullptr);
    shown = debug_->RootFolder();
    if (step == 0) {  // ticked on: the folder is checked
      EXPECT_FALSE(box->isChecked());
      box->setChecked(true);
      debug_->OkButton()->click();
      step = 1;
    } else if (step == 1) {  // refused and open (or never ticked): off again, Ok
      const std::string refusal = "Root Folder for Debug Files: Invalid path " + shown;
      EXPECT_EQ(std::count(boxes_->shown.begin(), boxes_->shown.end(), refusal), folderRefused ? 1 : 0);
      EXPECT_EQ(box->isChecked(), folderRefused);
      EXPECT_FALSE(debug_->FindSourceBox(1, 1)->isChecked());
      EXPECT_FALSE(debug_->AppDebugBox()->isChecked());
      box->setChecked(false);
      debug_->OkButton()->click();
      step = 2;
    } else {  // the last Ok was refused: the dialog is closed, the test fails
      debug_->reject();
      step = 3;
    }
  }));
  form_->Action("DebugFiles")->Execute();
  answer.reset();
  EXPECT_EQ(step, 2);
  std::string saved;
  (void)test::RunEventsUntil([&] {
    saved = SavedSettings();
    return saved.find("Session_0_Debug_Log=False\n") != std::string::npos &&
           saved.find("Session_1_Debug_Log=False\n") != std::string::npos;
  });
  EXPECT_NE(saved.find("Session_0_Debug_Log=False\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Session_1_Debug_Log=False\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("DebugRootFolder=" + shown + "\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Debug_LogMain=False\n"), std::string::npos) << saved;
  // Only the refused tick was told.
  EXPECT_EQ(boxes_->shown.size(), folderRefused ? 1u : 0u);
  EXPECT_EQ(Told(0, kMsgSessionDebugFailed, ""), 0) << AllMessages();
  EXPECT_EQ(DebugFilesIn(dir_, true), std::set<std::string>{});
}

// The debug root folder the user set, at a start where it refuses files or
// cannot be made at all: told at the start either way; the close stores a
// folder that refused files as the user set it (its files work again once it
// takes files) and replaces only one that cannot be made.
using DebugRootKeptTest = DebugFileRefusalTest;

TEST_F(DebugRootKeptTest, ARefusingFolderIsKeptAFolderThatCannotBeMadeIsReplaced) {
  const fs::path app = dir_ / "app";
  fs::create_directories(app);
  const std::string fallback = app.string() + "/Debug/";
  std::ofstream(dir_ / "plain") << "a file";
  const struct {
    const char* name;
    std::string root;
    bool refuses;  // exists and refuses files; else cannot be made
    std::string told;
    std::string stored;
  } kCases[] = {
      {"refuses files", (dir_ / "MyDebug").string() + "/", true,
       "DebugRootFolder=" + (dir_ / "MyDebug").string() +
           "/ refuses files; it is kept, the program's debug file of this run goes to " + fallback,
       (dir_ / "MyDebug").string() + "/"},
      {"cannot be made", (dir_ / "plain" / "MyDebug").string() + "/", false,
       "DebugRootFolder=" + (dir_ / "plain" / "MyDebug").string() + "/ is an invalid path, debug files go to " +
           fallback,
       fallback},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.refuses) {
      fs::create_directories(c.root);
      refusing_ = std::make_unique<TRefusingFolder>(c.root);
      refusingFiles_ = std::make_unique<TRefusingLoggerFiles>(c.root);
      SetFileSystemLayer(refusing_.get());
      SetLoggerFileIO(refusingFiles_.get());
    }
    Start(app.string() + "/", c.root);
    EXPECT_TRUE(test::RunEventsUntil([&] { return Told(kNoSession, kMsgSettingsError, "qmx.ini: " + c.told) == 1; }))
        << AllMessages();
    const std::string saved = SavedSettings();
    EXPECT_NE(saved.find("\nDebugRootFolder=" + c.stored + "\n"), std::string::npos) << saved;
    form_->close();
    form_->Shutdown();
    commands_.reset();
    form_.reset();
    LogFlush();
    SetLoggerFileIO(nullptr);
    SetFileSystemLayer(nullptr);
  }

  // The folder takes files again: the next start keeps it and tells nothing of it.
  const std::string root = (dir_ / "MyDebug").string() + "/";
  Start(app.string() + "/", root);
  EXPECT_EQ(settings_->GetDebugRootFolder(), root);
  const std::string saved = SavedSettings();
  EXPECT_NE(saved.find("\nDebugRootFolder=" + root + "\n"), std::string::npos) << saved;
  EXPECT_EQ(Told(kNoSession, kMsgSettingsError, "qmx.ini: DebugRootFolder="), 0) << AllMessages();
}

INSTANTIATE_TEST_SUITE_P(Causes, DebugFileRefusalTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TRefusalCase>& info) {
                           return std::string(info.param.Name);
                         });

}  // namespace
}  // namespace qmx
