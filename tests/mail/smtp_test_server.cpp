/*
 * Runs a Python mail server as a child process and reads what it received from files in a
 * temporary directory. The constructor spawns the script with flags taken from the options, then
 * polls until a port file appears or the child has exited, so port_ stays 0 after a failed start.
 * Mails and events come back through numbered .eml and .meta files and an events file, with no
 * other channel between test and server. The destructor stops the child and reaps it.
 */
#include "mail/smtp_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "wait_until.h"

extern char** environ;

namespace qmx::test {

namespace fs = std::filesystem;

namespace {

// The pointers in args refer to the caller's strings, which must live until posix_spawn returns.
// argv[0] has to be a path, since posix_spawn does not search PATH.
pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

const fs::path kScript = fs::path(__FILE__).parent_path() / "smtp_test_server.py";

}  // namespace

bool RunCommand(const std::vector<std::string>& argv) {
  const pid_t pid = Spawn(argv);
  if (pid < 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // A child ended by a signal has no exit code, so it counts as a failure too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // sin_port is 0 from the initialisation, so bind lets the kernel choose a port and getsockname
  // reads it back into the same struct.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

std::string TReceivedMail::Body() const {
  const size_t p = Raw.find("\r\n\r\n");
  return p == std::string::npos ? std::string{} : Raw.substr(p + 4);
}

std::vector<std::string> TReceivedMail::HeaderLines() const {
  std::vector<std::string> out;
  const size_t end = Raw.find("\r\n\r\n");
  size_t pos = 0;
  while (pos < end) {
    size_t e = Raw.find("\r\n", pos);
    out.push_back(Raw.substr(pos, e - pos));
    // The last header line ends where the blank-line marker starts, so pos becomes end + 2 and the
    // loop stops.
    pos = e + 2;
  }
  return out;
}

TSmtpTestServer::TSmtpTestServer(const Options& o) {
  std::vector<std::string> argv = {"/usr/bin/python3", kScript.string(), "--dir", dir_, "--port",
                                   std::to_string(o.Port)};
  if (!o.Auth.empty()) argv.insert(argv.end(), {"--auth", o.Auth});
  if (o.RequireAuth) argv.push_back("--require-auth");
  if (!o.CertFile.empty()) argv.insert(argv.end(), {"--cert", o.CertFile, "--key", o.KeyFile});
  if (o.DataDelay > 0) argv.insert(argv.end(), {"--data-delay", std::to_string(o.DataDelay)});
  pid_ = Spawn(argv);
  if (pid_ < 0) return;
  WaitUntil(
      [this] {
        if (fs::exists(fs::path(dir_) / "port")) {
          port_ = std::stoi(ReadFile(fs::path(dir_) / "port"));
          return true;
        }
        int status = 0;
        // The child exited before it wrote a port. It is reaped here, and pid_ goes back to -1 so
        // that the destructor does not signal a process id that may be in use again.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return true;
        }
        return false;
      },
      std::chrono::seconds(60));
}

TSmtpTestServer::~TSmtpTestServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

// Counts from mail_1.meta upwards and stops at the first number without a file.
int TSmtpTestServer::MailCount() const {
  int n = 0;
  while (fs::exists(fs::path(dir_) / ("mail_" + std::to_string(n + 1) + ".meta"))) ++n;
  return n;
}

bool TSmtpTestServer::WaitMails(int n, int timeoutMs) const {
  return WaitUntil([&] { return MailCount() >= n; }, std::chrono::milliseconds(timeoutMs));
}

TReceivedMail TSmtpTestServer::Mail(int n) const {
  TReceivedMail m;
  const std::string stem = "mail_" + std::to_string(n);
  m.Raw = ReadFile(fs::path(dir_) / (stem + ".eml"));
  std::istringstream meta(ReadFile(fs::path(dir_) / (stem + ".meta")));
  std::string line;
  while (std::getline(meta, line)) {
    const size_t eq = line.find('=');
    // Splits at the first '=' only: "a=b=c" gives key "a" and value "b=c".
    if (eq != std::string::npos) m.Meta[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

std::vector<std::string> TSmtpTestServer::Events() const {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(fs::path(dir_) / "events"));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TSilentListener::TSilentListener() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The kernel completes connections into the backlog by itself; accept is not called, so a client
  // connects and then waits.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

TSilentListener::~TSilentListener() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace qmx::test
