#pragma once
// The built qmx program as a child process in a folder of its own: a copy
// of the program there, started offscreen with extra environment, its
// stdout and stderr in one file; waited for until the main debug log shows
// the end of its start-up, and until it exits.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "wait_until.h"

namespace qmx::test {

inline std::string ReadWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TProgramProcess {
 public:
  // folder: where the program runs (its settings, Debug); out: its output.
  TProgramProcess(std::filesystem::path folder, std::filesystem::path out)
      : folder_(std::move(folder)), out_(std::move(out)), exe_(folder_ / "qmx") {
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(QMX_PROGRAM_PATH, exe_, std::filesystem::copy_options::overwrite_existing);
  }
  ~TProgramProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TProgramProcess(const TProgramProcess&) = delete;
  TProgramProcess& operator=(const TProgramProcess&) = delete;

  // False when the fork failed. outFd: the descriptor that takes the
  // program's stdout and stderr instead of the output file.
  bool Start(const std::vector<std::pair<std::string, std::string>>& env = {}, int outFd = -1) {
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      if (outFd >= 0) {
        ::dup2(outFd, 1);
        ::dup2(outFd, 2);
      } else if (FILE* f = std::freopen(out_.c_str(), "w", stdout); f != nullptr) {
        ::dup2(::fileno(stdout), 2);
      }
      ::execl(exe_.c_str(), exe_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return true;
  }
  // True once the debug log shows the end of the start-up step; false when
  // the program ended first.
  bool WaitStarted() {
    bool started = false;
    WaitUntil(
        [&] {
          std::error_code ec;
          if (std::filesystem::is_directory(folder_ / "Debug", ec))
            for (const auto& e : std::filesystem::directory_iterator(folder_ / "Debug", ec))
              if (ReadWhole(e.path()).find("TMainForm.LosGehts END") != std::string::npos) return started = true;
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
          }
          return false;
        },
        std::chrono::seconds(120));
    return started;
  }
  // Exit status (128 + the signal when killed), or -1 when it still runs at the cap.
  int WaitExit() {
    int code = -1;
    WaitUntil(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          pid_ = -1;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        std::chrono::seconds(120));
    return code;
  }
  bool Signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }
  // True once a signal sent to the program is no longer pending: its
  // handler has it, and the same signal sent now is a second one (a
  // pending signal sent again is delivered once).
  bool WaitSignalTaken(int sig) const {
    const uint64_t bit = uint64_t{1} << (sig - 1);
    return WaitUntil(
        [&] {
          std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
          std::string line;
          while (std::getline(in, line))
            if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) & bit) == 0;
          return true;  // ended
        },
        std::chrono::seconds(60));
  }
  std::string Output() const { return ReadWhole(out_); }
  pid_t Pid() const { return pid_; }

 private:
  std::filesystem::path folder_, out_, exe_;
  pid_t pid_ = -1;
};

}  // namespace qmx::test
