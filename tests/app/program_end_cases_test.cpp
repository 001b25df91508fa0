// The program's end in the cases that cost it its count or its order: the
// built qmx program runs in a folder of its own, and a preloaded layer makes
// every file call under one folder (the log folder, the settings file, the
// debug folder) hang once the test switches the hang on, as a share that
// stops answering. The hang is never released while the program runs.
//
// - The log folder hangs at SIGTERM: stderr gives the number of log lines
//   not written (measured against a data client that got every log string of
//   the source), the settings are saved, the debug files are closed and the
//   lock file is removed; also with a stderr that nobody reads.
// - A second SIGTERM or SIGINT at each step of the end, also once the
//   windows are gone: exit status 1 and the "cut short" line.
// - A SIGTERM the moment the lock file appears: a clean end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_process.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qmx::test::ReadWhole;
using qmx::test::WaitUntil;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The inode of a file, 0 when it is missing: the settings writer replaces
// the file by a rename, so a save gives it a new one.
ino_t Inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// A listening loopback socket: the data endpoint of a data client.
int Listen(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    return -1;
  port = ntohs(a.sin_port);
  return fd;
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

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

// A data client of the source's local data server that reads every phase
// log string (CONNECT ... MODE=PHASELOG) until the server closes.
class TPhaseClient {
 public:
  ~TPhaseClient() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    for (int fd : {data_, listen_, request_})
      if (fd >= 0) ::close(fd);
  }
  // False with why when the server did not take it.
  bool Connect(uint16_t serverPort, std::string& why) {
    uint16_t port = 0;
    listen_ = Listen(port);
    if (listen_ < 0) return (why = "no data endpoint").empty();
    const std::string ask = "CONNECT 127.0.0.1:" + std::to_string(port) + " MODE=PHASELOG\r\n";
    // The kind is there once the first log string was made.
    const bool ok = WaitUntil(
        [&] {
          if (request_ < 0) request_ = ::Connect(serverPort);
          if (request_ < 0) return false;
          if (::send(request_, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) {
            ::close(request_);
            request_ = -1;
            return false;
          }
          why = AnswerLine(request_);
          return why == "OK";
        },
        60s);
    if (!ok) return false;
    data_ = ::accept(listen_, nullptr, nullptr);
    if (data_ < 0) return (why = "no data connection").empty();
    reader_ = std::thread([this] { Read(); });
    return true;
  }
  // The log strings so far (the authentication line left out).
  std::vector<std::string> Strings() const {
    std::lock_guard g(lock_);
    std::vector<std::string> out = Lines(text_.substr(0, text_.rfind('\n') + 1));
    if (!out.empty()) out.erase(out.begin());
    return out;
  }
  size_t Count() const {
    std::lock_guard g(lock_);
    return lines_;
  }
  bool Closed() const { return closed_.load(); }

 private:
  void Read() {
    char buf[65536];
    while (!stop_) {
      pollfd p{data_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(data_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard g(lock_);
      text_.append(buf, static_cast<size_t>(n));
      for (ssize_t i = 0; i < n; ++i) lines_ += buf[i] == '\n';
    }
    closed_ = true;
  }

  int listen_ = -1, request_ = -1, data_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false}, closed_{false};
  mutable std::mutex lock_;
  std::string text_;
  size_t lines_ = 0;
};

class ProgramEndCasesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove(switch_, ec);  // a program still running goes on
  }

  // One simulated counter at 1 ms; its phase logged into Logs/Demo.txt;
  // its local data server on a port the system chooses.
  void WriteIni() {
    std::ofstream(prog_ / "qmx.ini") << "Debug_LogMain=True\nSessionCount=1\nSession_0_SessionType=0\n"
                                        "Session_0_OpenString=DemoData\nSession_0_DemoRate=0\n"
                                        "Session_0_DemoChannels=1\nSession_0_RunLocalTcpServer=True\n"
                                        "Session_0_LocalTcpServerPort=0\nChildCount=0\nLog_DefsCount=1\n"
                                        "Log_1_FileName="
                                     << (prog_ / "Logs" / "Demo.txt").string()
                                     << "\nLog_1_Enabled=True\nLog_1_AddHeader=True\nLog_1_Count=1\n"
                                        "Log_1_Simple1_SessionIndex=0\nLog_1_Simple1_LogType=0\n"
                                        "Log_1_Simple1_Enabled1=100000000000000000000000\n";
  }

  // Every file call under hangDir hangs once Hang() was called.
  bool Start(const fs::path& hangDir, int outFd = -1) {
    std::error_code ec;
    fs::remove(switch_, ec);
    fs::remove(Seen(), ec);
    const char* asan = std::getenv("ASAN_OPTIONS");
    return program_.Start({{"LD_PRELOAD", QMX_HANG_FILES},
                           {"QMX_HANG_DIR", hangDir.string()},
                           {"QMX_HANG_SWITCH", switch_.string()},
                           // The layer is loaded before the sanitizers' runtime.
                           {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}},
                          outFd);
  }
  void Hang() { std::ofstream(switch_) << ""; }
  fs::path Seen() const { return switch_.string() + ".seen"; }
  bool WaitSeen() { return WaitUntil([&] { return fs::exists(Seen()); }, 60s); }

  std::string DebugText() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(prog_ / "Debug", ec)) all += ReadWhole(e.path());
    return all;
  }
  uint16_t ServerPort() const {
    uint16_t port = 0;
    const std::regex running("Local TCP Server running on port ([0-9]+)");
    WaitUntil(
        [&] {
          std::smatch m;
          const std::string log = DebugText();
          if (std::regex_search(log, m, running)) port = static_cast<uint16_t>(std::stoi(m[1]));
          return port != 0;
        },
        60s);
    return port;
  }
  // The data lines of the log files.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(prog_ / "Logs", ec))
      for (std::string& l : Lines(ReadWhole(e.path())))
        if (!l.empty() && l[0] != '#' && l.find("# # ") == std::string::npos) out.push_back(std::move(l));
    return out;
  }

  qmx::test::TTempDir tmp_;
  fs::path prog_ = fs::path(tmp_.Dir()) / "prog";
  fs::path switch_ = fs::path(tmp_.Dir()) / "hang";
  qmx::test::TProgramProcess program_{prog_, fs::path(tmp_.Dir()) / "out.txt"};
};

// The log folder hangs for a while before SIGTERM: the writer's queue holds
// what the file did not get. stderr gives its number within 2% of the lines
// a data client got and the file did not; the settings step runs and saves,
// the debug files end with their closing line, the lock file is removed.
// With a stderr that nobody reads the end is the same and as short.
TEST_F(ProgramEndCasesTest, AHungLogFolderAtSigtermIsCountedAndTheEndGoesOnInOrder) {
  const struct {
    const char* name;
    bool stderrFull;
  } cases[] = {{"stderr read", false}, {"stderr a pipe nobody reads", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(prog_ / "Debug", ec);
    fs::remove_all(prog_ / "Logs", ec);
    WriteIni();
    int pipeFds[2] = {-1, -1};
    if (c.stderrFull) {
      ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    }
    ASSERT_TRUE(Start(prog_ / "Logs/", pipeFds[1]));
    ASSERT_TRUE(program_.WaitStarted()) << program_.Output();
    const uint16_t port = ServerPort();
    ASSERT_NE(port, 0) << "the local data server did not start";
    ASSERT_TRUE(WaitUntil([&] { return LogLines().size() > 100; }, 60s)) << "no log lines";
    TPhaseClient client;
    std::string why;
    ASSERT_TRUE(client.Connect(port, why)) << why;
    ASSERT_TRUE(WaitUntil([&] { return client.Count() > 200; }, 60s)) << "no log strings on the data connection";
    Hang();
    ASSERT_TRUE(WaitSeen()) << "the log writer did not hang";
    // Some seconds of lines wait for the hung folder.
    const size_t atHang = client.Count();
    ASSERT_TRUE(WaitUntil([&] { return client.Count() > atHang + 3000; }, 120s));
    if (c.stderrFull) {
      // Full from here on: the program's next write to stderr blocks.
      ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
      const char block[4096] = {};
      while (::write(pipeFds[1], block, sizeof block) > 0) {
      }
      while (::write(pipeFds[1], block, 1) > 0) {
      }
      // The flag is the program's too (one open pipe): blocking again.
      ::fcntl(pipeFds[1], F_SETFL, 0);
    }
    const ino_t settingsBefore = Inode(prog_ / "qmx.ini");
    const auto term = Clock::now();
    ASSERT_TRUE(program_.Signal(SIGTERM));
    const int code = program_.WaitExit();
    const int64_t endedMs = MsSince(term);
    for (int fd : pipeFds)
      if (fd >= 0) ::close(fd);
    ASSERT_TRUE(WaitUntil([&] { return client.Closed(); }, 60s)) << "the data server did not close";
    EXPECT_TRUE(fs::exists(switch_)) << "the hang was released";
    fs::remove(switch_, ec);

    // The lines the client got from the first one the file holds on, that
    // are not in the file; a line is known by its phase, its last field.
    const std::vector<std::string> strings = client.Strings();
    const std::vector<std::string> file = LogLines();
    ASSERT_FALSE(strings.empty());
    auto phase = [](const std::string& line) { return line.substr(line.find_last_of(' ') + 1); };
    size_t at = file.size();
    for (size_t i = 0; i < file.size() && at == file.size(); ++i)
      if (phase(file[i]) == phase(strings.front())) at = i;
    ASSERT_LT(at, file.size()) << "the client's first line is not in the file: [" << strings.front() << "] file from ["
                               << (file.empty() ? "" : file.front()) << "] to [" << (file.empty() ? "" : file.back()) << "]";
    const int64_t lost = static_cast<int64_t>(strings.size()) - static_cast<int64_t>(file.size() - at);
    EXPECT_GT(lost, 3000);

    EXPECT_EQ(code, 1);
    EXPECT_LT(endedMs, 12'000);
    EXPECT_FALSE(fs::exists(prog_ / "qmx.lock")) << "the lock file was left";
    EXPECT_NE(Inode(prog_ / "qmx.ini"), settingsBefore) << "the settings were not saved at the end";
    // Every debug file ends with its closing line.
    int debugFiles = 0;
    for (const auto& e : fs::directory_iterator(prog_ / "Debug", ec)) {
      const std::vector<std::string> debug = Lines(ReadWhole(e.path()));
      ++debugFiles;
      EXPECT_FALSE(debug.empty()) << e.path();
      if (!debug.empty()) {
        EXPECT_NE(debug.back().find("Log file closed"), std::string::npos) << e.path() << ": " << debug.back();
      }
    }
    EXPECT_GT(debugFiles, 0);
    const std::string err = program_.Output();
    int64_t told = -1;
    if (!c.stderrFull) {
      std::printf("%s", err.c_str());
      std::smatch m;
      EXPECT_TRUE(std::regex_search(err, m, std::regex("qmx: (\\d+) log lines not written at the end: the log folder does not answer\n")))
          << err;
      if (!m.empty()) told = std::stoll(m[1]);
      EXPECT_LE(std::llabs(told - lost), lost / 50) << "told " << told << ", lost " << lost;
      EXPECT_EQ(err.find("settings not saved"), std::string::npos) << err;
    }
    std::printf("%s: ended %lld ms after SIGTERM, exit status %d; log lines lost %lld, told %lld\n", c.name,
                static_cast<long long>(endedMs), code, static_cast<long long>(lost), static_cast<long long>(told));
    std::fflush(stdout);
  }
}

// A crash (a SIGSEGV another process sent) while the log folder hangs: the
// crash waits for the log writer within its bound and stderr gives the
// number of log lines it did not write, within 2% of the lines a data
// client got and the file did not. On a disk that answers, the queued lines
// are written and what is lost is told the same way.
TEST_F(ProgramEndCasesTest, ACrashCountsTheLogLinesItLoses) {
  const struct {
    const char* name;
    bool hung;
  } cases[] = {{"log folder hung", true}, {"log folder answers", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(prog_ / "Debug", ec);
    fs::remove_all(prog_ / "Logs", ec);
    WriteIni();
    ASSERT_TRUE(Start(prog_ / "Logs/"));
    ASSERT_TRUE(program_.WaitStarted()) << program_.Output();
    const uint16_t port = ServerPort();
    ASSERT_NE(port, 0) << "the local data server did not start";
    ASSERT_TRUE(WaitUntil([&] { return LogLines().size() > 100; }, 60s)) << "no log lines";
    TPhaseClient client;
    std::string why;
    ASSERT_TRUE(client.Connect(port, why)) << why;
    ASSERT_TRUE(WaitUntil([&] { return client.Count() > 200; }, 60s)) << "no log strings on the data connection";
    if (c.hung) {
      Hang();
      ASSERT_TRUE(WaitSeen()) << "the log writer did not hang";
    }
    // Some seconds of lines wait for the hung folder.
    const size_t atHang = client.Count();
    ASSERT_TRUE(WaitUntil([&] { return client.Count() > atHang + 3000; }, 120s));
    const auto crash = Clock::now();
    ASSERT_TRUE(program_.Signal(SIGSEGV));
    const int code = program_.WaitExit();
    const int64_t endedMs = MsSince(crash);
    ASSERT_TRUE(WaitUntil([&] { return client.Closed(); }, 60s)) << "the data connection did not close";
    fs::remove(switch_, ec);

    const std::vector<std::string> strings = client.Strings();
    const std::vector<std::string> file = LogLines();
    ASSERT_FALSE(strings.empty());
    auto phase = [](const std::string& line) { return line.substr(line.find_last_of(' ') + 1); };
    size_t at = file.size();
    for (size_t i = 0; i < file.size() && at == file.size(); ++i)
      if (phase(file[i]) == phase(strings.front())) at = i;
    ASSERT_LT(at, file.size()) << "the client's first line is not in the file";
    const int64_t lost = static_cast<int64_t>(strings.size()) - static_cast<int64_t>(file.size() - at);
    if (c.hung) {
      EXPECT_GT(lost, 3000);
    }
    const std::string err = program_.Output();
    int64_t told = 0;
    std::smatch m;
    if (std::regex_search(err, m, std::regex("qmx: (\\d+) log lines not written: the process ends abruptly\n")))
      told = std::stoll(m[1]);
    // A line the report thread offered after the count may be missing from it,
    // one the writer had under way counted though the writer ended it.
    EXPECT_LE(std::llabs(told - lost), std::max<int64_t>(lost / 50, 2)) << "told " << told << ", lost " << lost;
    EXPECT_NE(code, 0);
    EXPECT_LT(endedMs, 20'000);
    std::printf("%s: ended %lld ms after SIGSEGV, exit status %d; log lines lost %lld, told %lld\n", c.name,
                static_cast<long long>(endedMs), code, static_cast<long long>(lost), static_cast<long long>(told));
    std::fflush(stdout);
  }
}

// A second SIGTERM or SIGINT while a step of the end waits for a folder
// that hangs: the end is cut short with its line, exit status 1, never the
// end by the signal; also once the windows are gone and only the debug
// files are left.
TEST_F(ProgramEndCasesTest, ASecondSignalAtEachStepCutsTheEndShort) {
  const struct {
    const char* name;
    const char* hang;  // under the program's folder
    int second;
  } cases[] = {
      {"the log writer's step", "Logs/", SIGTERM},
      {"the settings step", "qmx.ini", SIGINT},
      {"the debug files' step, the windows gone", "Debug/", SIGTERM},
      {"the debug files' step, the windows gone, SIGINT", "Debug/", SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(prog_ / "Debug", ec);
    fs::remove_all(prog_ / "Logs", ec);
    WriteIni();
    const std::string hang = c.hang;
    ASSERT_TRUE(Start(prog_ / hang));
    ASSERT_TRUE(program_.WaitStarted()) << program_.Output();
    ASSERT_TRUE(WaitUntil([&] { return LogLines().size() > 100; }, 60s)) << "no log lines";
    const ino_t settingsBefore = Inode(prog_ / "qmx.ini");
    Hang();
    if (hang == "Logs/") {
      ASSERT_TRUE(WaitSeen());
    }
    const auto term = Clock::now();
    ASSERT_TRUE(program_.Signal(SIGTERM));
    ASSERT_TRUE(program_.WaitSignalTaken(SIGTERM));
    if (hang == "Logs/") {
      // The log writer's step has begun.
      ASSERT_TRUE(WaitUntil([&] { return DebugText().find("TMainForm.FinishLogs") != std::string::npos; }, 60s));
    } else if (hang == "qmx.ini") {
      ASSERT_TRUE(WaitSeen()) << "the save at exit did not hang";
    } else {
      // The save at exit is done: the windows close, then the debug files
      // get the rest of the end (until 8.5 s after the first signal).
      ASSERT_TRUE(WaitUntil([&] { return Inode(prog_ / "qmx.ini") != settingsBefore; }, 60s));
      std::this_thread::sleep_for(2s);
    }
    const auto second = Clock::now();
    ASSERT_TRUE(program_.Signal(c.second));
    const int code = program_.WaitExit();
    const int64_t afterSecond = MsSince(second);
    const std::string err = program_.Output();
    std::printf("%s", err.c_str());
    EXPECT_TRUE(fs::exists(switch_)) << "the hang was released";
    fs::remove(switch_, ec);
    EXPECT_EQ(code, 1) << err;
    // The end's first line, then what is known lost (the step that was cut).
    const size_t cut = err.find("qmx: the end was cut short by a second SIGTERM or SIGINT\n");
    EXPECT_NE(cut, std::string::npos) << err;
    EXPECT_EQ(err.find("qmx: "), cut) << err;
    EXPECT_NE(err.find(" at the end: the end was cut short\n"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(prog_ / "qmx.lock")) << "the lock file was left";
    EXPECT_LT(afterSecond, 2000);
    std::printf("%s: ended %lld ms after the first signal, %lld ms after the second\n", c.name,
                static_cast<long long>(MsSince(term)), static_cast<long long>(afterSecond));
    std::fflush(stdout);
  }
}

// A SIGTERM the moment the lock file appears, before the main window
// exists: the program ends as a clean end does (status 0, nothing on
// stderr, the lock file removed).
TEST_F(ProgramEndCasesTest, ASigtermAtTheStartEndsCleanly) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::error_code ec;
    fs::remove_all(prog_ / "Debug", ec);
    WriteIni();
    const auto start = Clock::now();
    ASSERT_TRUE(program_.Start());
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(prog_ / "qmx.lock"); }, 60s)) << program_.Output();
    const int64_t lockMs = MsSince(start);
    ASSERT_TRUE(program_.Signal(SIGTERM));
    const int code = program_.WaitExit();
    const std::string err = program_.Output();
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(err.find("qmx: "), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(prog_ / "qmx.lock"));
    std::printf("round %d: SIGTERM %lld ms after the start, as the lock file appeared; ended %lld ms after the start\n",
                round, static_cast<long long>(lockMs), static_cast<long long>(MsSince(start)));
    std::fflush(stdout);
  }
}

}  // namespace
