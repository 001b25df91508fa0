// The program's end is bounded whatever the disk does: the built qmx program
// runs in a folder whose every file call hangs (a preloaded layer) once the
// test switches the hang on, as a network share that stops answering; a
// SIGTERM (and a second one) ends it with exit status 1 and a line on stderr
// for each thing that did not finish. The hang is never released while the
// program runs: it ended without waiting for a single hanging call. A data
// client of the local data server that never reads does not hold the end up
// either.
// Not run under ThreadSanitizer: it starts qmx as a process of its own under a
// preloaded layer built without sanitizers and measures the end's bounds from
// outside; the end's threads are checked by the in-process tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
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
      // During the end, once a call hangs; the first signal taken, so that
      // the second is not merged into it.
      ASSERT_TRUE(program_.WaitSignalTaken(SIGTERM));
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

// A loopback socket with a small receive buffer, so that a peer's writes
// soon block; closed with the test.
struct TSmallSocket {
  TSmallSocket() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~TSmallSocket() {
    for (int f : {accepted, fd})
      if (f >= 0) ::close(f);
  }
  TSmallSocket(const TSmallSocket&) = delete;
  TSmallSocket& operator=(const TSmallSocket&) = delete;
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  uint16_t Listen() {
    sockaddr_in a = Loopback(0);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return 0;
    return ntohs(a.sin_port);
  }
  bool Connect(uint16_t port) {
    const sockaddr_in a = Loopback(port);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  int fd = -1;
  int accepted = -1;
};

// One answer line (its CR LF taken off), read byte by byte.
std::string AnswerLine(int fd) {
  std::string line;
  for (char c = 0; line.size() < 4096;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1 || ::read(fd, &c, 1) != 1) return "<no answer>" + line;
    if (c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

// Bytes waiting in a socket's receive queue.
int Waiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Bytes a loopback connection to the port has sent and the peer has not
// taken (the kernel's send queue of its sending side).
int64_t Unsent(uint16_t toPort) {
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", toPort);
  std::istringstream table(qmx::test::ReadWhole("/proc/net/tcp"));
  int64_t most = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, rem, state, queues;
    fields >> slot >> local >> rem >> state >> queues;
    if (rem == remote) most = std::max<int64_t>(most, std::stoll(queues.substr(0, queues.find(':')), nullptr, 16));
  }
  return most;
}

// A simulator at a short gate with the local data server on; a client
// subscribes to its reports and then reads nothing more: its data
// connection fills up, so the server's writer blocks in its send, and
// requests it keeps sending unanswered block the server's request thread
// in its answer. A SIGTERM ends the program before the watchdog: every
// step of the end finished (nothing told on stderr), exit status 0.
TEST_F(ProgramEndTest, DataClientThatNeverReadsDoesNotHoldTheEndUp) {
  std::ofstream(prog_ / "qmx.ini") << "Debug_LogMain=True\nSessionCount=1\nSession_0_SessionType=0\n"
                                      "Session_0_OpenString=DemoData\nSession_0_DemoRate=0\nSession_0_Debug_Log=True\n"
                                      "Session_0_RunLocalTcpServer=True\nSession_0_LocalTcpServerPort=0\n"
                                      "ChildCount=0\n";
  ASSERT_TRUE(program_.Start());
  ASSERT_TRUE(program_.WaitStarted()) << program_.Output();
  // The port the server took, from the main debug log.
  uint16_t port = 0;
  const std::regex running("Local TCP Server running on port ([0-9]+)");
  ASSERT_TRUE(qmx::test::WaitUntil(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(prog_ / "Debug", ec)) {
          const std::string log = qmx::test::ReadWhole(e.path());
          std::smatch m;
          if (std::regex_search(log, m, running)) port = static_cast<uint16_t>(std::stoi(m[1]));
        }
        return port != 0;
      },
      60s))
      << "the local data server did not start";

  TSmallSocket endpoint;
  const uint16_t dataPort = endpoint.Listen();
  ASSERT_NE(dataPort, 0);
  // Requests nobody reads the answers of, until the server reads no more:
  // its request thread waits in the write of an answer.
  TSmallSocket asking;
  ASSERT_TRUE(asking.Connect(port)) << std::strerror(errno);
  const std::string tries = [&] {
    std::string one = "TRYBABY 127.0.0.1:" + std::to_string(dataPort) + "\r\n", many;
    while (many.size() < 64 * 1024) many += one;
    return many;
  }();
  ::fcntl(asking.fd, F_SETFL, ::fcntl(asking.fd, F_GETFL) | O_NONBLOCK);
  ASSERT_TRUE(qmx::test::WaitUntil(
      [&] {
        if (::send(asking.fd, tries.data(), tries.size(), MSG_NOSIGNAL) > 0) return false;
        if (errno != EAGAIN) return true;
        pollfd p{asking.fd, POLLOUT, 0};
        return ::poll(&p, 1, 200) == 0;
      },
      120s));
  // A data client: subscribed, its data connection then never read.
  TSmallSocket request;
  ASSERT_TRUE(request.Connect(port)) << std::strerror(errno);
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(dataPort) + "\r\n";
  ASSERT_EQ(::send(request.fd, connect.data(), connect.size(), MSG_NOSIGNAL), static_cast<ssize_t>(connect.size()));
  ASSERT_EQ(AnswerLine(request.fd), "OK");
  endpoint.accepted = ::accept(endpoint.fd, nullptr, nullptr);
  ASSERT_GE(endpoint.accepted, 0);
  // Reports arrive until the small receive buffer is full and the server's
  // side holds what it cannot send: its writer soon waits in its send.
  ASSERT_TRUE(qmx::test::WaitUntil([&] { return Waiting(endpoint.accepted) > 20 && Unsent(dataPort) > 0; }, 60s))
      << "no reports reached the data client";

  const auto term = Clock::now();
  ASSERT_TRUE(program_.Signal(SIGTERM));
  const int code = program_.WaitExit();
  const auto ended = Clock::now();
  const std::string err = program_.Output();
  std::printf("%s", err.c_str());
  // The watchdog would have ended it with status 1 and its lines.
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(err.find("qmx: "), std::string::npos) << err;
  // What the server's side did, from the source's debug log.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(prog_ / "Debug", ec)) {
    std::istringstream log(qmx::test::ReadWhole(e.path()));
    for (std::string line; std::getline(log, line);)
      if (line.find("TClientThread") != std::string::npos || line.find("StopServer") != std::string::npos ||
          line.find("DoSig") != std::string::npos)
        std::printf("%s\n", line.c_str());
  }
  std::printf("a data client that never reads: ended %lld ms after SIGTERM\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - term).count()));
  std::fflush(stdout);
}

}  // namespace
