// The program's end is bounded whatever the disk does: the built qmx program
// runs in a folder whose every file call hangs (a preloaded layer) once the
// test switches the hang on, as a network share that stops answering; a
// SIGTERM (and a second one) ends it with exit status 1 and a line on stderr
// for each thing that did not finish. The hang is never released while the
// program runs: it ended without waiting for a single hanging call.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "program_process.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ProgramEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The main debug log tells when start-up is complete.
    std::ofstream(prog_ / "qmx.ini") << "Debug_LogMain=True\nSessionCount=1\nSession_0_SessionType=0\n"
                                        "Session_0_OpenString=DemoData\nChildCount=0\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(switch_, ec);  // a program still running goes on
  }

  // Every file call under the program's folder hangs once Hang() was called.
  bool Start() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return program_.Start({{"LD_PRELOAD", QMX_HANG_FILES},
                           {"QMX_HANG_DIR", prog_.string() + "/"},
                           {"QMX_HANG_SWITCH", switch_.string()},
                           // The layer is loaded before the sanitizers' runtime.
                           {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}});
  }
  void Hang() { std::ofstream(switch_) << ""; }

  qmx::test::TTempDir tmp_;
  fs::path prog_ = fs::path(tmp_.Dir()) / "prog";
  fs::path switch_ = fs::path(tmp_.Dir()) / "hang";
  qmx::test::TProgramProcess program_{prog_, fs::path(tmp_.Dir()) / "out.txt"};
};

TEST_F(ProgramEndTest, EveryFileCallHangingTheEndIsBoundedAndToldOnStderr) {
  const struct {
    const char* name;
    bool secondSignal;
    std::vector<std::string> lines;  // on stderr
  } cases[] = {
      {"one SIGTERM",
       false,
       {"qmx: settings not saved at the end: " + prog_.string() + "/ does not answer\n",
        " debug lines not written at the end: the debug folder does not answer\n",
        "qmx: the lock file not removed at the end: " + prog_.string() + "/ does not answer\n"}},
      {"a second SIGTERM",
       true,
       {"qmx: the end was cut short by a second SIGTERM or SIGINT\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(switch_, ec);
    fs::remove(fs::path(switch_.string() + ".seen"), ec);
    fs::remove_all(prog_ / "Debug", ec);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(program_.WaitStarted()) << program_.Output();
    Hang();
    const auto term = Clock::now();
    ASSERT_TRUE(program_.Signal(SIGTERM));
    Clock::time_point second;
    if (c.secondSignal) {
      // During the end, once a call hangs.
      ASSERT_TRUE(qmx::test::WaitUntil([&] { return fs::exists(switch_.string() + ".seen"); }, 60s));
      second = Clock::now();
      ASSERT_TRUE(program_.Signal(SIGTERM));
    }
    const int code = program_.WaitExit();
    const auto ended = Clock::now();
    const std::string err = program_.Output();
    std::printf("%s", err.c_str());
    // The hang is on until here: the program ended while its calls hung.
    EXPECT_TRUE(fs::exists(switch_));
    EXPECT_TRUE(fs::exists(switch_.string() + ".seen")) << "no file call hung";
    fs::remove(switch_, ec);
    EXPECT_EQ(code, 1) << err;
    for (const std::string& line : c.lines) EXPECT_NE(err.find(line), std::string::npos) << line << err;
    std::printf("%s: ended %lld ms after the first SIGTERM%s\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - term).count()),
                c.secondSignal
                    ? (", " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(ended - second).count()) +
                       " ms after the second")
                          .c_str()
                    : "");
    std::fflush(stdout);
  }
}

}  // namespace
