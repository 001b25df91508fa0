#pragma once
// Plain-text e-mail over SMTP (libcurl). One long-lived worker thread empties
// a bounded queue; Send only enqueues. Failures go to the debug log and, for
// SendAndWait, to its answer; they are never posted as messages.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qmx {

class TEMailServerLogin;

inline constexpr uint16_t kDefaultSmtpPort = 25;
inline constexpr std::string_view kEMailSendFailed = "send eMail failed: ";
inline constexpr std::string_view kEMailWaitTimeout = "2 Minutes Timeout";
inline constexpr std::string_view kEMailCancelled = "cancelled at the close";

struct TEMailMessage {
  std::string From;
  std::vector<std::string> Recipients;  // bare addresses
  std::string Subject;                  // one line, CR and LF removed
  std::string ContentType = "text/plain";
  std::vector<std::string> Body;
};

struct TEMailSenderLimits {
  uint32_t ConnectTimeoutMs = 30'000;
  uint32_t TransferTimeoutMs = 120'000;  // one mail, greeting to end of data
  uint32_t WaitTimeoutMs = 120'000;      // SendAndWait
  size_t QueueLimit = 200;               // the oldest mail is dropped beyond this
};

// Header text of a subject: CR and LF removed; with non-ASCII bytes the
// UTF-8 text as RFC 2047 encoded words ("=?UTF-8?B?...?="), folded.
std::string EncodeMailSubject(std::string_view subject);
// The whole message as sent: headers, blank line, body lines ending in
// CRLF (bare CR or LF inside a line become line ends). The SMTP layer
// stuffs dots itself.
std::string ComposeMailText(const TEMailMessage& message);

class TEMailSender;

// The worker that empties the sender's queue: one run per wake-up, one
// connection per run, closed when the queue is found empty or on a failure.
class TEMailThread {
 public:
  explicit TEMailThread(TEMailSender& sender);
  ~TEMailThread();  // the sender has asked it to stop; joins
  TEMailThread(const TEMailThread&) = delete;
  TEMailThread& operator=(const TEMailThread&) = delete;

 private:
  void Execute();
  std::string Run();

  TEMailSender& sender_;
  std::thread thread_;
};

class TEMailSender {
 public:
  // caFile: certificate authorities for STARTTLS (empty: the system's).
  explicit TEMailSender(uint16_t port = kDefaultSmtpPort, std::string caFile = {},
                        TEMailSenderLimits limits = {});
  ~TEMailSender();  // stops a running transfer, joins, frees queued mails
  TEMailSender(const TEMailSender&) = delete;
  TEMailSender& operator=(const TEMailSender&) = delete;

  // Host, user, password, authentication (only when Auth is set and user or
  // password is non-empty) and sender address; used from the next connection.
  void SetServerLogin(TEMailServerLogin& login);
  std::string SenderAddress();

  // Recipients: addresses separated by "," or ";" ("Name <addr>" gives addr).
  static std::unique_ptr<TEMailMessage> CreateMessage(std::string_view from,
                                                      std::string_view recipients,
                                                      std::string_view subject,
                                                      const std::vector<std::string>& body);
  // Enqueues and wakes the worker; never waits. A null message is ignored.
  void Send(std::unique_ptr<TEMailMessage> message);
  std::unique_ptr<TEMailMessage> PopMessage();
  // Send, then wait (bounded) for the run that takes the message to end.
  // Empty on success, else the wait text and/or "send eMail failed: ...".
  std::string SendAndWait(std::unique_ptr<TEMailMessage> message);
  size_t QueueCount();
  // Stops a running transfer and every wait of SendAndWait at once (the
  // program's close); the sender sends nothing more. Never waits.
  void Cancel();

 private:
  friend class TEMailThread;

  struct TLoginValues {
    std::string Host;
    std::string User;
    std::string Pass;
    bool Auth = false;
    bool PassUnreadable = false;
  };

  void EndRunLocked(uint64_t run, const std::string& error);
  void PushFrontLocked(std::unique_ptr<TEMailMessage> message);

  const uint16_t port_;
  const std::string caFile_;
  const TEMailSenderLimits limits_;

  // Lock order: a caller's own locks (the message list) before mu_; nothing
  // is taken while mu_ is held.
  std::mutex mu_;
  std::condition_variable wakeCv_;
  std::condition_variable doneCv_;
  std::deque<std::unique_ptr<TEMailMessage>> queue_;
  TLoginValues login_;
  uint64_t loginChanges_ = 0;  // counts SetServerLogin calls
  uint64_t runLogin_ = 0;      // loginChanges_ when the running run took its login
  std::string senderAddress_;
  bool wake_ = false;
  bool stop_ = false;
  bool running_ = false;
  uint64_t runsStarted_ = 0;
  uint64_t runsFinished_ = 0;
  std::deque<std::pair<uint64_t, std::string>> runErrors_;  // recent runs
  void* activeMulti_ = nullptr;  // CURLM* of the running transfer, for wake-up

  std::unique_ptr<TEMailThread> thread_;  // last member: started last, joined first
};

}  // namespace qmx
