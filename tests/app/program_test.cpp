// Runs the built qmx program in a temporary folder of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "program_process.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& p) { return qmx::test::ReadWhole(p); }

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The main debug log tells when start-up is complete.
    // One stored simulator source: the start asks no connection.
    std::ofstream(dir_ / "qmx.ini") << "Debug_LogMain=True\nSessionCount=1\nSession_0_SessionType=0\n"
                                       "Session_0_OpenString=DemoData\nChildCount=0\n";
  }

  void Start() {
    std::vector<std::pair<std::string, std::string>> env;
    if (noSanitizerSegv_) {
      // The sanitizers' own SEGV handlers off: the crash ends the program by the default action.
      for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* old = std::getenv(name);
        env.emplace_back(name, std::string(old != nullptr ? old : "") + ":handle_segv=0");
      }
    }
    ASSERT_TRUE(program_.Start(env));
  }
  bool WaitStarted() { return program_.WaitStarted(); }
  int WaitExit() { return program_.WaitExit(); }

  qmx::test::TTempDir tmp_;
  fs::path dir_ = tmp_.Dir();
  qmx::test::TProgramProcess program_{dir_, dir_ / "stdout.txt"};
  bool noSanitizerSegv_ = false;
};

TEST_F(ProgramTest, SigtermSavesTheSettingsAndExitsCleanly) {
  // A lock file left by a crashed instance does not block the start.
  std::ofstream(dir_ / "qmx.lock") << "";
  Start();
  ASSERT_TRUE(WaitStarted()) << ReadAll(dir_ / "stdout.txt");
  EXPECT_TRUE(fs::exists(dir_ / "qmx.lock"));
  ASSERT_TRUE(program_.Signal(SIGTERM));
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

TEST_F(ProgramTest, BadNumbersAndAbsurdCountsInTheSettingsStillStartAndSaveCleanly) {
  std::ofstream(dir_ / "qmx.ini")
      << "Debug_LogMain=True\nINI_Version=5\nTempUnit=warm\nMain_Left=x\nMain_Width=1e999\n"
         "SessionCount=99999999999\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\n"
         "Session_0_Interval=x\nSession_0_Color=\nSession_0_UserID=-1\nSession_0_SerialNumber=1e999\n"
         "Session_0_DemoChannels=99999999999\nSession_0_RawIntervalIndex=x\nSession_0_AllanDecay=-1\n"
         "Session_0_QMBDateTimeStart=1e999\nSession_0_LocalTcpServerPort=99999999999\n"
         "Session_0_ConnectionType=x\nSession_0_DemoMode=x\nSession_0_DemoRate=x\n"
         "Session_0_Names=Maser, H1, \nSession_0_Colors=255, x, \nSession_0_LC_Colors=1e999, \n"
         "Session_0_NomFreq1_4=1e30; 10000000; \n"
         "ChildCount=2147483647\nView_1_Id=1\nView_1_Session=0\nView_1_Left=x\nView_1_Width=1e999\n"
         "View_1_HScale=x\nView_1_GraphicMode1=x\nView_1_RangeChannels1=1e999\n"
         "Log_DefsCount=2147483647\nLog_1_FileName=x.dat\nLog_1_Enabled=False\n"
         "Log_1_Count=2147483647\nLog_1_FileSize=x\nLog_1_Simple1_SessionIndex=0\nLog_1_Simple1_LogTypes=1\n"
         "Log_1_Simple1_StringClass=x\nNotification_Count=2147483647\n";
  Start();
  ASSERT_TRUE(WaitStarted()) << ReadAll(dir_ / "stdout.txt");
  // The simulator runs at the gate read (the unreadable rate is read as
  // 1 s): once its header told it, the save keeps the interval's text in
  // the one order a loaded machine would otherwise leave to chance.
  std::string log;
  ASSERT_TRUE(qmx::test::WaitUntil([&] {
    log.clear();
    for (const auto& e : fs::directory_iterator(dir_ / "Debug")) log += ReadAll(e.path());
    return log.find("SetRateIndex: 9, FIntervalMs=1000") != std::string::npos;
  })) << log;
  EXPECT_NE(log.find("SourceNewExecute sIndex=0"), std::string::npos) << log;  // the source is shown
  EXPECT_NE(log.find("TAppSettings: Session_0_Interval=x is not a valid number"), std::string::npos);
  // The serial number read is cut; the one saved is the simulator's own once it has answered.
  EXPECT_NE(log.find("TAppSettings: Session_0_SerialNumber=1e999"), std::string::npos);
  ASSERT_TRUE(program_.Signal(SIGTERM));
  EXPECT_EQ(WaitExit(), 0) << ReadAll(dir_ / "stdout.txt");
  const std::string ini = ReadAll(dir_ / "qmx.ini");
  for (const char* line :
       {"SessionCount=1\n", "Session_0_OpenString=DemoData\n", "Session_0_UserID=0\n",
        "Session_0_LocalTcpServerPort=65535\n", "Log_DefsCount=1\n", "Log_1_Count=1\n", "View_1_Id=1\n",
        "View_1_Session=0\n", "INI_Version=5\n",
        // A number that could not be read keeps its text while the value read is saved.
        "Session_0_Interval=x\n", "TempUnit=warm\n", "Log_1_FileSize=x\n", "Log_1_Simple1_StringClass=x\n"})
    EXPECT_NE(ini.find(line), std::string::npos) << line << ini;
  // Numbers out of range are saved as read, and the absurd counts added no lines.
  for (const char* bad : {"=99999999999\n", "=2147483647\n", "1e30"})
    EXPECT_EQ(ini.find(bad), std::string::npos) << bad << ini;
  EXPECT_LT(std::count(ini.begin(), ini.end(), '\n'), 1500) << ini;
}

}  // namespace

namespace {

// A crash keeps its debug lines: the main debug log says why the program
// ended, and the program died by the signal, as it would have without them.
TEST_F(ProgramTest, ACrashWritesWhyTheProgramEndedIntoTheDebugLog) {
  noSanitizerSegv_ = true;
  Start();
  ASSERT_TRUE(WaitStarted()) << ReadAll(dir_ / "stdout.txt");
  ASSERT_TRUE(program_.Signal(SIGSEGV));
  EXPECT_EQ(WaitExit(), 128 + SIGSEGV) << ReadAll(dir_ / "stdout.txt");
  std::string log;
  for (const auto& e : fs::directory_iterator(dir_ / "Debug")) log += ReadAll(e.path());
  const bool written =
      log.find("ERROR: The process ends abruptly") != std::string::npos && log.find("EXCEP: signal SIGSEGV") != std::string::npos;
  if (!written) {
    // A machine so loaded that the writer does not get to them within the
    // crash's bound: then they are counted on the standard error output.
    const std::string out = ReadAll(dir_ / "stdout.txt");
    const std::regex told(R"(qmx: (\d+) debug lines not written: the process ends abruptly)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, told)) << "the crash lines were neither written nor counted:\n" << out << log;
    EXPECT_GE(std::stoll(m[1].str()), 2) << out;
  }
}

}  // namespace
