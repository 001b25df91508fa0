// The settings file follows the user's changes while qmx runs: through the
// assembled program (menu entries and dialog buttons, offscreen), a killed
// program loses nothing, a save that fails is told, and the exit status says
// when the settings were not saved at the end. The saves run on the
// settings writer (a std::thread) while the window thread goes on.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QMenu>
#include <QMessageBox>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "app/main_form.h"
#include "app/program.h"
#include "base/program_end.h"
#include "base/messages.h"
#include "dialogs/config_email_server.h"
#include "dialogs/log_file_definition.h"
#include "mail/email_sender.h"
#include "mail/smtp_test_server.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "settings_faults.h"
#include "shots.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "views/message_child.h"
#include "widgets/qt_message_boxes.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::ReadFile;

// One stored simulator source and the main debug log: the start asks nothing.
constexpr const char* kStoredIni =
    "Debug_LogMain=True\nSessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\nChildCount=0\n";

QString Plain(QString text) { return text.remove(QLatin1Char('&')); }

double MonotonicMs() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

// The assembled program driven as a user: menu entries and dialog buttons.
class TUser {
 public:
  explicit TUser(std::string folder) : folder_(std::move(folder)) {
    test::TestApp();
    InstallQtMessageBoxes();
    timer_ = test::StartAnswerTimer([this] { AnswerModal(); });
  }
  ~TUser() {
    if (program_) {
      program_->Finish();
      program_.reset();
    }
    delete timer_;
    SetMessageBoxes(nullptr);
  }
  void Start() {
    test::StartProgram(program_, folder_);
  }
  TMainForm& Form() { return program_->Form(); }
  // Closes the bar (its close button) and ends the program; the exit status.
  int Close() {
    Form().close();
    const int code = Form().ExitCode();
    program_->Finish();
    // As the program does once its files are closed.
    ShowExitBox(program_->ExitBoxText(), program_->ExitBoxCaption());
    program_.reset();
    return code;
  }

  bool RunUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
    return test::RunEventsUntil(done, timeoutMs);
  }

  void Answer(std::function<void(QWidget&)> act) { answers_.push_back(std::move(act)); }
  bool Answered() const { return answers_.empty(); }
  static void Click(QWidget& w, const QString& caption) { test::ClickButton(w, caption); }
  // Triggers a menu entry as a user does: a grey entry does nothing.
  bool Click(QMenu* menu, const QString& entry) {
    for (QAction* a : menu->actions())
      if (a->objectName() == entry || Plain(a->text()) == entry) {
        if (!a->isEnabled()) return false;
        a->trigger();
        return true;
      }
    ADD_FAILURE() << "no entry " << entry.toStdString();
    return false;
  }

  // A simulated counter from "New Source...".
  void AddSource() {
    Answer([](QWidget& d) {
      Click(d, "None / Demo");
      Click(d, "Demo Data");
      Click(d, "Ok");
    });
    const int32_t before = ViewCount();
    EXPECT_TRUE(Click(Form().SourceMenu(), "New Source..."));
    // The source opens on a worker; its default views follow the open's thread event.
    EXPECT_TRUE(RunUntil([&] { return ViewCount() > before; }));
  }
  // A graphic view of the first source from "New Graphic Window...".
  void OpenView() {
    Answer([](QWidget& d) { Click(d, "Ok"); });
    EXPECT_TRUE(Click(Form().WindowMenu(), "New Graphic Window..."));
  }
  // A log definition of source A from "New Log Configuration...". The
  // dialog offers the value kinds once the source has reported; until then
  // the user cancels and tries again a little later.
  void MakeLogDefinition() {
    bool made = false;
    for (int attempt = 0; attempt < 120 && !made; ++attempt) {
      Answer([&made](QWidget& d) {
        auto* def = qobject_cast<TFormLogFileDefinition*>(&d);
        ASSERT_NE(def, nullptr);
        def->SourceCombo()->setCurrentIndex(0);
        if (!def->KindBox(0)->isChecked()) def->KindBox(0)->click();
        if (def->AddButton()->isEnabled()) def->AddButton()->click();
        for (int tag : {1, 0, 2})
          if (QCheckBox* b = def->TypeBox(0, pkQMB, tag); b != nullptr && b->isEnabled()) {
            b->click();
            break;
          }
        made = def->OkButton()->isEnabled();
        if (made)
          def->OkButton()->click();
        else
          def->reject();
      });
      EXPECT_TRUE(Click(Form().LoggingMenu(), "New Log Configuration..."));
      if (!made) RunUntil([] { return false; }, 250);
    }
    EXPECT_TRUE(made) << "the log dialog never offered its Ok button";
  }
  int32_t ViewCount() {
    int32_t n = 0;
    for (const TChildItem& c : Form().Children()) n += c.Form && c.Kind != ckMessage;
    return n;
  }
  // Texts of the message boxes shown.
  std::vector<std::string> Boxes;
  // When set, sees every modal box or dialog first; true: it took care of it.
  std::function<bool(QWidget&)> OnModal;

 private:
  void AnswerModal() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible() || modal == answering_ || test::WaitsForAnAnswer(*modal)) return;
    if (OnModal && OnModal(*modal)) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      Boxes.push_back(box->text().toStdString());
      test::SaveLook(*box, fmt::format("settings_box_{}.png", Boxes.size()));
      if (QAbstractButton* b = box->escapeButton()) b->click();
      else if (QAbstractButton* d = box->defaultButton()) d->click();
      else if (!box->buttons().isEmpty()) box->buttons().last()->click();
      return;
    }
    if (answers_.empty()) {
      ADD_FAILURE() << "unexpected dialog " << modal->windowTitle().toStdString();
      if (auto* d = qobject_cast<QDialog*>(modal)) d->reject();
      return;
    }
    test::AnswerNext(answers_, answering_, *modal);
  }

  std::string folder_;
  std::unique_ptr<TProgram> program_;
  QTimer* timer_ = nullptr;
  std::deque<std::function<void(QWidget&)>> answers_;
  QWidget* answering_ = nullptr;
};

// ---- The program killed after the user's changes ----------------------------------------------

// Run as a child of the test below (SettingsCrash): the user adds a source,
// opens a view and makes a log definition, then the program runs on until it
// is killed. "done" tells the parent when the last change was made.
TEST(SettingsCrashChild, ChangeThenRunUntilKilled) {
  const char* folder = std::getenv("QMX_SETTINGS_CHILD_FOLDER");
  if (folder == nullptr) GTEST_SKIP() << "run by SettingsCrash";
  TUser user(folder);
  user.Start();
  user.AddSource();
  user.OpenView();
  user.MakeLogDefinition();
  ASSERT_TRUE(user.Answered());
  {
    std::ofstream done(std::string(folder) + "done.tmp");
    done << fmt::format("{:.3f} {}\n", MonotonicMs(), user.ViewCount());
  }
  fs::rename(std::string(folder) + "done.tmp", std::string(folder) + "done");
  user.RunUntil([] { return false; }, 600'000);
}

class SettingsCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.Path() + "qmx";
    fs::copy_file(QMX_PROGRAM_PATH, exe_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Starts a program: the test itself in its child role, or qmx.
  void Spawn(bool child) {
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      const std::string out = dir_.Path() + (child ? "child.txt" : "stdout.txt");
      FILE* f = std::freopen(out.c_str(), "a", stdout);
      if (f != nullptr) ::dup2(::fileno(stdout), 2);
      if (child) {
        ::setenv("QMX_SETTINGS_CHILD_FOLDER", dir_.Path().c_str(), 1);
        ::execl("/proc/self/exe", "settings_save_test", "--gtest_filter=SettingsCrashChild.*",
                static_cast<char*>(nullptr));
      } else {
        ::execl(exe_.c_str(), exe_.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
  }
  std::string Ini() const { return ReadFile(dir_.Path() + "qmx.ini"); }
  std::string DebugLog() const {
    std::string log;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.Path() + "Debug", ec)) log += ReadFile(e.path().string());
    return log;
  }
  bool Running() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }
  bool WaitStarted() {
    return test::WaitUntil([&] { return DebugLog().find("TMainForm.LosGehts END") != std::string::npos || !Running(); },
                           60s) &&
           pid_ > 0;
  }
  // Exit status after SIGTERM, or -1.
  int Terminate() {
    if (::kill(pid_, SIGTERM) != 0) return -1;
    int status = -1;
    test::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 60s);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  test::TTempDir dir_;
  std::string exe_;
  pid_t pid_ = -1;
};

TEST_F(SettingsCrash, ChangesReachTheFileWithoutClosingAndSurviveAKill) {
  dir_.Write("qmx.ini", kStoredIni);
  // Left by saves that were killed halfway; the other files are not qmx's.
  dir_.Write("qmx.ini.k3Xq9Z", "SessionCount=-1\n");
  dir_.Write("qmx.ini.bak", "mine\n");
  dir_.Write("notes.txt", "mine\n");
  Spawn(true);
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(dir_.Path() + "done") || !Running(); }, 120s))
      << ReadFile(dir_.Path() + "child.txt");
  ASSERT_TRUE(Running()) << ReadFile(dir_.Path() + "child.txt");
  EXPECT_FALSE(fs::exists(dir_.Path() + "qmx.ini.k3Xq9Z"));
  double doneMs = 0;
  int views = 0;
  std::istringstream(ReadFile(dir_.Path() + "done")) >> doneMs >> views;
  ASSERT_GT(views, 1);
  // The file holds the new source, the views and the log definition while
  // the program still runs.
  const std::vector<std::string> lines = {"SessionCount=2\n", "Session_1_OpenString=DemoData\n",
                                          fmt::format("ChildCount={}\n", views), "Log_DefsCount=1\n",
                                          "Log_1_Count=1\n"};
  auto holdsAll = [&] {
    const std::string ini = Ini();
    for (const std::string& l : lines)
      if (ini.find(l) == std::string::npos) return false;
    return true;
  };
  ASSERT_TRUE(test::WaitUntil(holdsAll, 30s)) << Ini() << ReadFile(dir_.Path() + "child.txt");
  const double delayMs = MonotonicMs() - doneMs;
  std::printf("settings file followed the last change after %.0f ms\n", delayMs);
  std::fflush(stdout);
  EXPECT_LT(delayMs, 10'000);  // the coalescing time with room for a loaded machine
  ASSERT_TRUE(Running());
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  const std::string killed = Ini();
  fs::remove_all(dir_.Path() + "Debug");  // the next start's log alone

  // qmx starts again: source, views and log definition come back.
  Spawn(false);
  ASSERT_TRUE(WaitStarted()) << ReadFile(dir_.Path() + "stdout.txt");
  const std::string log = DebugLog();
  EXPECT_NE(log.find("SourceNewExecute sIndex=1"), std::string::npos);
  EXPECT_NE(log.find(fmt::format("TMainForm.LosGehts.ChildCount={}", views)), std::string::npos);
  EXPECT_EQ(Terminate(), 0) << ReadFile(dir_.Path() + "stdout.txt");
  const std::string ini = Ini();
  for (const std::string& l : lines) EXPECT_NE(ini.find(l), std::string::npos) << l << ini;
  EXPECT_NE(killed.find("Log_1_Simple1_LogTypes="), std::string::npos);
  EXPECT_EQ(ReadFile(dir_.Path() + "qmx.ini.bak"), "mine\n");
  EXPECT_EQ(ReadFile(dir_.Path() + "notes.txt"), "mine\n");
}

TEST_F(SettingsCrash, AReadOnlyFileIsLeftAndTheExitStatusSaysSo) {
  const std::string path = dir_.Write("qmx.ini", kStoredIni);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  Spawn(false);
  ASSERT_TRUE(WaitStarted()) << ReadFile(dir_.Path() + "stdout.txt");
  EXPECT_NE(Terminate(), 0);
  EXPECT_EQ(Ini(), kStoredIni);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_NE(DebugLog().find("settings not saved: The file \"" + path + "\" is read-only"), std::string::npos);
}

// ---- Faults of the save --------------------------------------------------------------------------

int32_t SaveMessages(TMainForm& form, std::string* text = nullptr) {
  int32_t n = 0;
  for (const auto& m : form.Messages().Snapshot())
    if (m->Code == 61 && m->Kind == mkError) {
      n += m->Count;  // a repeated message counts up its item
      if (text != nullptr) *text = m->Text;
    }
  return n;
}

TEST(SettingsSaveFaults, TheMessageTheOldFileAndTheExitStatus) {
  using F = test::TFaultySettingsFiles;
  const struct {
    const char* name;
    F::TFault fault;
    bool readOnly;
    const char* reason;
  } cases[] = {
      {"no space", F::fNoSpace, false, "No space left on device"},
      {"folder not writable", F::fFolderNotWritable, false, "Permission denied"},
      {"file read-only", F::fNone, true, "is read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TTempDir dir;
    const std::string path = dir.Write("qmx.ini", kStoredIni);
    TUser user(dir.Path());
    user.Start();
    user.Form().SaveQuietTime = 100ms;
    // A first change is saved: the file before the fault.
    user.OpenView();
    ASSERT_TRUE(user.RunUntil([&] { return ReadFile(path).find("ChildCount=1\n") != std::string::npos; }));
    const std::string old = ReadFile(path);
    if (c.readOnly) {
      ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    }
    F files;
    files.Set(c.fault);
    // Changes that cannot be saved: one message, however many saves fail.
    user.OpenView();
    ASSERT_TRUE(user.RunUntil([&] { return SaveMessages(user.Form()) > 0; })) << c.name;
    std::string text;
    EXPECT_EQ(SaveMessages(user.Form(), &text), 1);
    EXPECT_NE(text.find(path), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    if (TMessageChild* view = user.Form().MessageView()) test::SaveLook(*view, fmt::format("settings_messages_{}.png", c.fault));
    const int attempts = files.Attempts();
    user.OpenView();
    ASSERT_TRUE(user.RunUntil([&] { return files.Attempts() > attempts || c.readOnly; }));
    user.RunUntil([] { return false; }, 600);
    EXPECT_EQ(SaveMessages(user.Form()), 1);
    EXPECT_EQ(ReadFile(path), old);

    // Closing: a box names the file and the reason (a read-only file was
    // told already), the old file stays, the exit status is not 0.
    EXPECT_NE(user.Close(), 0);
    EXPECT_EQ(ReadFile(path), old);
    if (c.readOnly) {
      EXPECT_TRUE(user.Boxes.empty());
    } else {
      ASSERT_EQ(user.Boxes.size(), 1u);
      EXPECT_NE(user.Boxes[0].find(path), std::string::npos) << user.Boxes[0];
      EXPECT_NE(user.Boxes[0].find(c.reason), std::string::npos) << user.Boxes[0];
    }
    std::size_t files_in_folder = 0;
    for (const auto& e : fs::directory_iterator(dir.Path()))
      files_in_folder += e.path().filename().string().starts_with("qmx.ini.");
    EXPECT_EQ(files_in_folder, 0u);
    ::chmod(path.c_str(), 0644);
  }
}

TEST(SettingsSaveFaults, AFailureIsToldAgainOnlyAfterASaveSucceeded) {
  test::TTempDir dir;
  const std::string path = dir.Write("qmx.ini", kStoredIni);
  TUser user(dir.Path());
  user.Start();
  user.Form().SaveQuietTime = 100ms;
  test::TFaultySettingsFiles files;
  files.Set(test::TFaultySettingsFiles::fNoSpace);
  user.OpenView();
  ASSERT_TRUE(user.RunUntil([&] { return SaveMessages(user.Form()) == 1; }));
  files.Set(test::TFaultySettingsFiles::fNone);
  user.OpenView();
  ASSERT_TRUE(user.RunUntil([&] { return ReadFile(path).find("ChildCount=2\n") != std::string::npos; }));
  files.Set(test::TFaultySettingsFiles::fNoSpace);
  user.OpenView();
  ASSERT_TRUE(user.RunUntil([&] { return SaveMessages(user.Form()) == 2; }));
  files.Set(test::TFaultySettingsFiles::fNone);
  EXPECT_EQ(user.Close(), 0);
  EXPECT_NE(ReadFile(path).find("ChildCount=3\n"), std::string::npos);
}

// A save at exit that fails says so on stderr, with the file and the
// reason: also when SIGTERM closed the window and no box is shown.
TEST(SettingsSaveFaults, ASaveAtExitThatFailsIsToldOnStderr) {
  using F = test::TFaultySettingsFiles;
  const struct {
    const char* name;
    bool signal;
  } cases[] = {{"closed from the window", false}, {"SIGTERM", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TTempDir dir;
    const std::string path = dir.Write("qmx.ini", kStoredIni);
    TUser user(dir.Path());
    user.Start();
    bool closed = false;
    QObject::connect(&user.Form(), &TMainForm::Closed, [&closed] { closed = true; });
    F files;
    files.Set(F::fNoSpace);
    testing::internal::CaptureStderr();
    if (c.signal) {
      ::kill(::getpid(), SIGTERM);
      EXPECT_TRUE(user.RunUntil([&] { return closed; }, 20000)) << "SIGTERM did not close the window";
    } else {
      user.Form().close();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    std::printf("%s: %s", c.name, err.c_str());
    const size_t at = err.find("qmx: settings not saved at the end: ");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_NE(line.find(path), std::string::npos) << line;
    EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
    files.Set(F::fNone);
    EXPECT_NE(user.Close(), 0);
    // The box comes once the end's files are closed.
    EXPECT_EQ(user.Boxes.size(), c.signal ? 0u : 1u);
  }
}

// The box of a failed save at exit comes once the end's files are closed,
// and a box nobody answers closes by itself at the end's deadline: the
// program still ends by its own hand, with exit status 1.
TEST(SettingsSaveFaults, AnExitBoxNobodyAnswersClosesAtTheEndsDeadline) {
  using F = test::TFaultySettingsFiles;
  test::TTempDir dir;
  dir.Write("qmx.ini", kStoredIni);
  TUser user(dir.Path());
  user.Start();
  F files;
  files.Set(F::fNoSpace);
  bool closed = false;
  QObject::connect(&user.Form(), &TMainForm::Closed, [&closed] { closed = true; });
  std::string seen;
  user.OnModal = [&](QWidget& modal) {
    if (auto* box = qobject_cast<QMessageBox*>(&modal)) seen = box->text().toStdString();
    return true;  // nobody answers
  };
  user.Form().close();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(seen.empty()) << "a box while the end's steps run: " << seen;
  // The end's clock is moved on, so that 300 ms are left of its deadline.
  const auto deadline = ProgramEnd().Deadline();
  const auto moved = Clock::now();
  ProgramEnd().SetClock([deadline, moved] { return deadline - 300ms + (Clock::now() - moved); });
  files.Set(F::fNone);
  const int code = user.Close();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - moved).count();
  ProgramEnd().SetClock({});
  EXPECT_NE(seen.find("The settings could not be saved."), std::string::npos) << seen;
  EXPECT_NE(code, 0);
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// ---- SIGTERM whatever box is open ---------------------------------------------------------------

// A SIGTERM ends the program within seconds, whatever box or dialog is open:
// it is cancelled (and any that opens after it) and the window closes
// without a question. The boxes are left unanswered by the user.
TEST(TermSignal, EndsTheProgramWhateverBoxIsOpen) {
  using F = test::TFaultySettingsFiles;
  const struct {
    const char* name;
    std::function<void(TUser&, F&)> open;  // opens the box
    bool saved;                            // the settings were saved at the end
    bool atExit = false;                   // the box comes once the end's files are closed
  } cases[] = {
      {"the box of a failed save at exit",
       [](TUser& u, F& files) {
         files.Set(F::fNoSpace);
         u.Form().close();
       },
       false, true},
      {"the close question while logging",
       [](TUser& u, F&) {
         u.Form().LoggingActive = true;
         u.Form().close();
       },
       true},
      {"the connection dialog of New Source",
       [](TUser& u, F&) { EXPECT_TRUE(u.Click(u.Form().SourceMenu(), "New Source...")); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TTempDir dir;
    dir.Write("qmx.ini", kStoredIni);
    F files;
    TUser user(dir.Path());
    user.Start();
    bool closed = false;
    QObject::connect(&user.Form(), &TMainForm::Closed, [&closed] { closed = true; });
    std::optional<Clock::time_point> signalled;
    std::string seen;
    user.OnModal = [&](QWidget& modal) {
      if (!signalled) {
        auto* box = qobject_cast<QMessageBox*>(&modal);
        seen = box != nullptr ? box->text().toStdString() : "dialog " + modal.windowTitle().toStdString();
        signalled = Clock::now();
        ::kill(::getpid(), SIGTERM);
      }
      return true;  // nobody answers
    };
    c.open(user, files);
    ASSERT_TRUE(user.RunUntil([&] { return closed; }, 20000)) << "still open after the signal: " << seen;
    int code = -1;
    if (c.atExit) code = user.Close();  // the box is shown there
    ASSERT_TRUE(signalled.has_value()) << "no box was shown";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *signalled).count();
    std::printf("%s (%s): closed %lld ms after SIGTERM\n", c.name, seen.c_str(), static_cast<long long>(ms));
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    if (!c.atExit) {
      files.Set(F::fNone);
      user.OnModal = nullptr;
      code = user.Close();
    }
    EXPECT_EQ(code == 0, c.saved);
  }
}

// A SIGTERM while the mail server dialog's test "Send" waits for a server
// that never answers: the test mail is cancelled at the close, so the end
// does not wait for the mail's own two minutes.
TEST(TermSignal, CancelsATestMailToAServerThatNeverAnswers) {
  test::TTempDir dir;
  dir.Write("qmx.ini", kStoredIni);
  test::TSilentListener server;
  TUser user(dir.Path());
  user.Start();
  bool closed = false;
  QObject::connect(&user.Form(), &TMainForm::Closed, [&closed] { closed = true; });
  bool sending = false;
  std::optional<Clock::time_point> signalled;
  user.OnModal = [&](QWidget& modal) {
    if (auto* mail = qobject_cast<TFormConfigEmailServer*>(&modal); mail != nullptr && !sending) {
      sending = true;
      mail->SetDefaultServer(false);
      mail->SetHostName("127.0.0.1");
      mail->EmailInput()->setText(QStringLiteral("user@example.com"));
      const auto port = static_cast<uint16_t>(server.Port());
      mail->MakeSender = [port] { return std::make_unique<TEMailSender>(port); };
      // Pressed from the event loop, as a user does, not from this answer.
      QTimer::singleShot(0, mail, [mail] { mail->BtnSend()->click(); });
      return true;
    }
    if (qobject_cast<QProgressDialog*>(&modal) != nullptr && !signalled) {
      signalled = Clock::now();
      ::kill(::getpid(), SIGTERM);
    }
    return true;  // nobody answers
  };
  EXPECT_TRUE(user.Click(user.Form().OptionsMenu(), "Config Email Server..."));
  ASSERT_TRUE(user.RunUntil([&] { return closed; }, 60000)) << "still open after the signal";
  ASSERT_TRUE(signalled.has_value()) << "the test mail was not sent";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *signalled).count();
  std::printf("a test mail to a silent server: closed %lld ms after SIGTERM\n", static_cast<long long>(ms));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  user.OnModal = nullptr;
  std::string log;
  for (const auto& e : fs::directory_iterator(dir.Path() + "Debug")) log += ReadFile(e.path().string());
  EXPECT_NE(log.find("ConfigEmailServer TestMail cancelled at the close"), std::string::npos);
  EXPECT_EQ(user.Close(), 0);
}

}  // namespace
}  // namespace qmx
