#pragma once
// A loopback SMTP server (python3 aiosmtpd) for the mail tests, and small
// helpers: free ports, a listener that never answers, running a command.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace qmx::test {

// Runs argv[0] with the arguments (no shell); true when it exits with 0.
bool RunCommand(const std::vector<std::string>& argv);
// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort();

struct TReceivedMail {
  std::string Raw;                          // as received, dots unstuffed
  std::map<std::string, std::string> Meta;  // peer, from, rcpts, tls, auth, subject
  std::string Body() const;                 // after the blank line
  std::vector<std::string> HeaderLines() const;
};

class TSmtpTestServer {
 public:
  struct Options {
    int Port = 0;             // 0: any free port
    std::string Auth;         // "user:password" offers AUTH
    bool RequireAuth = false;
    std::string CertFile;     // with KeyFile: STARTTLS offered
    std::string KeyFile;
    double DataDelay = 0;     // seconds before DATA is answered
  };
  explicit TSmtpTestServer(const Options& options);
  TSmtpTestServer() : TSmtpTestServer(Options{}) {}
  ~TSmtpTestServer();
  TSmtpTestServer(const TSmtpTestServer&) = delete;
  TSmtpTestServer& operator=(const TSmtpTestServer&) = delete;

  bool Ok() const { return port_ > 0; }
  int Port() const { return port_; }
  // Waits up to timeoutMs for at least n mails.
  bool WaitMails(int n, int timeoutMs = 60000) const;
  int MailCount() const;
  TReceivedMail Mail(int n) const;  // 1-based
  std::vector<std::string> Events() const;

 private:
  TTempDir tmp_;
  std::string dir_ = tmp_.Dir();
  pid_t pid_ = -1;
  int port_ = 0;
};

// Accepts connections into its backlog and never answers.
class TSilentListener {
 public:
  TSilentListener();
  ~TSilentListener();
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace qmx::test
