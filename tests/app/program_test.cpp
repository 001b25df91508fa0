// Runs the built qmx program in a temporary folder of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qmx_program_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = dir_ / "qmx";
    fs::copy_file(QMX_PROGRAM_PATH, exe_);
    // The main debug log tells when start-up is complete.
    // One stored simulator source: the start asks no connection.
    std::ofstream(dir_ / "qmx.ini") << "Debug_LogMain=True\nSessionCount=1\nSession_0_SessionType=0\n"
                                       "Session_0_OpenString=DemoData\nChildCount=0\n";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  void Start() {
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      const std::string out = (dir_ / "stdout.txt").string();
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      if (f != nullptr) ::dup2(::fileno(stdout), 2);
      ::execl(exe_.c_str(), exe_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // True once the debug log shows the end of the start-up step.
  bool WaitStarted() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (fs::is_directory(dir_ / "Debug", ec))
        for (const auto& e : fs::directory_iterator(dir_ / "Debug", ec))
          if (ReadAll(e.path()).find("TMainForm.LosGehts END") != std::string::npos) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Exit status, or -1 when the program did not end in time.
  int WaitExit() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  fs::path dir_;
  fs::path exe_;
  pid_t pid_ = -1;
};

TEST_F(ProgramTest, SigtermSavesTheSettingsAndExitsCleanly) {
  // A lock file left by a crashed instance does not block the start.
  std::ofstream(dir_ / "qmx.lock") << "";
  Start();
  ASSERT_TRUE(WaitStarted()) << ReadAll(dir_ / "stdout.txt");
  EXPECT_TRUE(fs::exists(dir_ / "qmx.lock"));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0) << ReadAll(dir_ / "stdout.txt");
  const std::string ini = ReadAll(dir_ / "qmx.ini");
  for (const char* line : {"SessionCount=1\n", "Session_0_OpenString=DemoData\n", "ChildCount=0\n", "Main_DefaultSettings=False\n",
                           "ViewMessage_Visible=True\n", "INI_Version=5\n"})
    EXPECT_NE(ini.find(line), std::string::npos) << line << ini;
  EXPECT_TRUE(fs::exists(dir_ / "QMX_DebugConf.ini"));
  EXPECT_FALSE(fs::exists(dir_ / "qmx.lock"));
  bool sawSignal = false;
  for (const auto& e : fs::directory_iterator(dir_ / "Debug")) {
    const std::string log = ReadAll(e.path());
    sawSignal = sawSignal || (log.find("DoSig 15") != std::string::npos &&
                              log.find("TMainForm.FormDestroy END") != std::string::npos);
  }
  EXPECT_TRUE(sawSignal);
}

}  // namespace
