/*
 * Sends queued mails over SMTP with libcurl on a thread of its own. Send() queues a mail and sets
 * wake_; Execute() then starts a numbered run, in which Run() sends mail after mail with one pair
 * of libcurl handles until the queue is empty, a mail fails or a stop comes. SendAndWait() picks a
 * run number and waits until that run has ended and left its result in runErrors_. Queue, login,
 * counters and flags are shared under mu_, which is not held during a transfer. The worker can be
 * joined only after Cancel(), as the destructor does it.
 */
#include "mail/email_sender.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "base/debug_conf.h"
#include "base/email_login.h"
#include "base/utils.h"

namespace qmx {

namespace {

// Bounds runErrors_, the list in which SendAndWait() looks up the result of its run by number.
constexpr size_t kKeptRunErrors = 16;

// libcurl's global set-up belongs before its use by other threads: the sender's constructor calls
// this ahead of starting its worker, and call_once covers several senders.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Keeps a text on one header line: a line break in it would end the header and make the rest a
// line of its own. The parts join without a blank, so "a\r\nb" becomes "ab".
std::string WithoutLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

bool IsAscii(std::string_view s) {
  // Where char is signed, a byte above 0x7F is negative and would pass the comparison without the
  // cast.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string Base64(std::string_view in) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t keep a negative char from spreading its sign upwards, so v stays within
    // 24 bits and v >> 18 within the table.
    const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) |
                       uint8_t(in[i + 2]);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  // One or two bytes are left over and the group is padded to four characters. "Ma" (0x4D 0x61)
  // makes v 0x4D6100, whose values 19, 22 and 4 give "TWE" and one '='; "M" alone gives "TQ==".
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += i + 1 < in.size() ? kTable[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// "Name <addr>" gives addr; blanks around it and line breaks are dropped.
std::string BareAddress(std::string_view text) {
  std::string s = WithoutLineBreaks(text);
  const size_t lt = s.find('<');
  const size_t gt = s.rfind('>');
  // Without a '<' that has a '>' after it the whole text counts as the address. "<>" gives an
  // empty string, which CreateMessage() leaves out of the recipients.
  if (lt != std::string::npos && gt != std::string::npos && gt > lt) s = s.substr(lt + 1, gt - lt - 1);
  return std::string(TrimText(s));
}

// A host name, IPv4 or IPv6 address; nothing that could change the URL.
bool ValidHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':';
  });
}

std::string MailDate() {
  // Fixed English names, since the mail date format wants them whatever the locale is.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The offset goes from seconds to minutes, and the sign is split off before hours and minutes
  // are: -12600 s is -210 minutes, printed as "-0330".
  const long off = tm.tm_gmtoff / 60;
  const long aoff = off < 0 ? -off : off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                off < 0 ? '-' : '+', aoff / 60, aoff % 60);
  return buf;
}

// Data only views the mail text, so the string behind it must live until the transfer is over.
struct TUpload {
  std::string_view Data;
  size_t Pos = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<TUpload*>(user);
  // Pos never passes the size, so the subtraction cannot wrap; at the end n is 0, which tells
  // libcurl that the upload is complete.
  const size_t n = std::min(size * count, up->Data.size() - up->Pos);
  std::copy_n(up->Data.data() + up->Pos, n, buffer);
  up->Pos += n;
  return n;
}

// Failures before the server has taken anything: the mail stays queued.
bool IsConnectFailure(CURLcode code, long responseCode) {
  // A timeout counts only while no reply code has come. Once the server has answered, it may have
  // taken the mail.
  return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT ||
         (code == CURLE_OPERATION_TIMEDOUT && responseCode == 0);
}

// The sockets of one run, so that a stop can cut them: libcurl would
// otherwise wait for the server's answer to QUIT when it closes them.
struct TRunSockets {
  std::vector<curl_socket_t> Open;

  static curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* a) {
    // SOCK_CLOEXEC keeps the connection from being inherited by programs this process starts.
    const curl_socket_t fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<TRunSockets*>(user)->Open.push_back(fd);
    return fd;
  }
  static int CloseSocket(void* user, curl_socket_t fd) {
    auto& open = static_cast<TRunSockets*>(user)->Open;
    // Taken off the list before the close: the system may give the number to another file at once,
    // and Cut() must not hit that one.
    open.erase(std::remove(open.begin(), open.end(), fd), open.end());
    return close(fd);
  }
  void Cut() const {
    // The sockets are shut down but not closed, because libcurl still owns them and closes them
    // through CloseSocket().
    for (curl_socket_t fd : Open) shutdown(fd, SHUT_RDWR);
  }
};

struct TCurlSlist {
  curl_slist* List = nullptr;
  ~TCurlSlist() { curl_slist_free_all(List); }
};

}  // namespace

std::string EncodeMailSubject(std::string_view subject) {
  const std::string s = WithoutLineBreaks(subject);
  if (IsAscii(s)) return s;
  // Encoded words of at most 45 input bytes (60 base64 characters), cut at
  // UTF-8 character starts, joined by a fold.
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    // Steps back from a continuation byte to the start of its character. With 23 two-byte
    // characters (46 bytes) end goes from 45 to 44, giving words of 44 and 2 bytes. The bound pos
    // + 1 keeps at least one byte per word, so malformed UTF-8 cannot stall the loop.
    size_t end = std::min(s.size(), pos + 45);
    while (end < s.size() && end > pos + 1 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    if (!out.empty()) out += "\r\n ";
    // The frame adds 12 characters to at most 60 of base64, which keeps a word at 72, within the
    // 75 that mail headers allow.
    out += "=?UTF-8?B?" + Base64(std::string_view(s).substr(pos, end - pos)) + "?=";
    pos = end;
  }
  return out;
}

std::string ComposeMailText(const TEMailMessage& m) {
  std::string t;
  t += "Date: " + MailDate() + "\r\n";
  t += "From: " + WithoutLineBreaks(m.From) + "\r\n";
  std::string to;
  for (const auto& r : m.Recipients) {
    if (!to.empty()) to += ", ";
    to += WithoutLineBreaks(r);
  }
  t += "To: " + to + "\r\n";
  t += "Subject: " + EncodeMailSubject(m.Subject) + "\r\n";
  t += "MIME-Version: 1.0\r\n";
  t += "Content-Type: " + WithoutLineBreaks(m.ContentType) + "; charset=UTF-8\r\n";
  t += "Content-Transfer-Encoding: 8bit\r\n";
  // The empty line ends the headers; what follows is body.
  t += "\r\n";
  for (const auto& line : m.Body) {
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      // CR, LF and CRLF each become one CRLF, so "a\r\nb\nc" gives three lines. Skipping the LF of
      // a pair avoids an extra empty line.
      if (c == '\r') {
        if (i + 1 < line.size() && line[i + 1] == '\n') ++i;
        t += "\r\n";
      } else if (c == '\n') {
        t += "\r\n";
      } else {
        t += c;
      }
    }
    t += "\r\n";
  }
  return t;
}

// ---- Sender -------------------------------------------------------------------

TEMailSender::TEMailSender(uint16_t port, std::string caFile, TEMailSenderLimits limits)
    : port_(port), caFile_(std::move(caFile)), limits_(limits) {
  InitCurlOnce();
  // Started last, as the new thread uses this object's members at once.
  thread_ = std::make_unique<TEMailThread>(*this);
}

TEMailSender::~TEMailSender() {
  Cancel();
  // Joins the worker while the mutex, the queue and the condition variables it uses still exist.
  thread_.reset();
}

void TEMailSender::Cancel() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    // Ends a wait in curl_multi_poll. The pointer is valid under mu_, because Run() clears it
    // under the same lock before it frees the handle.
    if (activeMulti_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(activeMulti_));
  }
  wakeCv_.notify_all();
  doneCv_.notify_all();
}

void TEMailSender::SetServerLogin(TEMailServerLogin& login) {
  TLoginValues v;
  v.Host = login.Host;
  v.User = login.User;
  v.Pass = login.GetPlainPass();
  v.PassUnreadable = login.PassUnreadable;
  // A login with neither user nor password is sent without authentication. An unreadable password
  // keeps Auth set, so that Run() refuses the run instead of going on without a login.
  v.Auth = login.Auth && (!v.User.empty() || !v.Pass.empty() || v.PassUnreadable);
  std::lock_guard<std::mutex> g(mu_);
  login_ = std::move(v);
  // Lets SendAndWait() tell that a run under way still works with the earlier login.
  ++loginChanges_;
  senderAddress_ = login.Sender;
}

std::string TEMailSender::SenderAddress() {
  std::lock_guard<std::mutex> g(mu_);
  return senderAddress_;
}

std::unique_ptr<TEMailMessage> TEMailSender::CreateMessage(std::string_view from,
                                                           std::string_view recipients,
                                                           std::string_view subject,
                                                           const std::vector<std::string>& body) {
  auto m = std::make_unique<TEMailMessage>();
  m->From = BareAddress(from);
  size_t start = 0;
  const std::string r(recipients);
  // Splits at commas and semicolons: "a;, b" gives "a" and "b", the empty piece between them being
  // skipped. With no separator left, start ends up beyond the size and the loop ends.
  while (start <= r.size()) {
    size_t end = r.find_first_of(",;", start);
    if (end == std::string::npos) end = r.size();
    std::string a = BareAddress(std::string_view(r).substr(start, end - start));
    if (!a.empty()) m->Recipients.push_back(std::move(a));
    start = end + 1;
  }
  m->Subject = WithoutLineBreaks(subject);
  m->Body = body;
  return m;
}

void TEMailSender::PushFrontLocked(std::unique_ptr<TEMailMessage> message) {
  // A mail put back is older than those in the queue, so with a full queue it is the one to go.
  if (queue_.size() >= limits_.QueueLimit) {
    DebugLogError(0, "TEMailSender: mail queue full, oldest mail dropped: " + message->Subject);
    return;
  }
  queue_.push_front(std::move(message));
}

void TEMailSender::Send(std::unique_ptr<TEMailMessage> message) {
  if (!message) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Makes room before adding: with a limit of 3 and 3 mails waiting, the first goes and the new
    // one comes last. A limit of 0 still keeps the newest mail.
    while (!queue_.empty() && queue_.size() >= std::max<size_t>(limits_.QueueLimit, 1)) {
      DebugLogError(0, "TEMailSender.Send: mail queue full, oldest mail dropped: " +
                           queue_.front()->Subject);
      queue_.pop_front();
    }
    queue_.push_back(std::move(message));
    wake_ = true;
  }
  wakeCv_.notify_all();
}

std::unique_ptr<TEMailMessage> TEMailSender::PopMessage() {
  std::lock_guard<std::mutex> g(mu_);
  if (queue_.empty()) return nullptr;
  auto m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

size_t TEMailSender::QueueCount() {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size();
}

std::string TEMailSender::SendAndWait(std::unique_ptr<TEMailMessage> message) {
  uint64_t target = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A running run still looks at the queue before it ends, unless it took
    // a login that has been replaced since; else the next run answers.
    target = running_ && runLogin_ == loginChanges_ ? runsStarted_ : runsStarted_ + 1;
  }
  Send(std::move(message));
  std::string answer;
  {
    std::unique_lock<std::mutex> lk(mu_);
    // The test is >= because further runs may end before this thread wakes; the result is then
    // looked up by the run's own number. A timeout only ends the waiting: the mail is not
    // withdrawn and may still go out.
    const bool done = doneCv_.wait_for(lk, std::chrono::milliseconds(limits_.WaitTimeoutMs),
                                       [&] { return stop_ || runsFinished_ >= target; });
    if (stop_ && runsFinished_ < target) {
      answer = std::string(kEMailSendFailed) + std::string(kEMailCancelled);
    } else if (!done || runsFinished_ < target) {
      answer = std::string(kEMailWaitTimeout);
    } else {
      for (const auto& [run, error] : runErrors_) {
        if (run == target) answer = error;
      }
    }
  }
  if (!answer.empty()) DebugLogError(0, "TEMailSender.SendAndWait failed: " + answer);
  return answer;
}

void TEMailSender::EndRunLocked(uint64_t run, const std::string& error) {
  // wake_ stays: a mail queued during a run that ended without taking it
  // (a refused login) starts the next run.
  running_ = false;
  // The caller holds mu_, so a waiter sees the run's number and its result together. Waiters are
  // notified later, by Execute().
  runsFinished_ = run;
  runErrors_.emplace_back(run, error);
  while (runErrors_.size() > kKeptRunErrors) runErrors_.pop_front();
}

// ---- Worker -------------------------------------------------------------------

TEMailThread::TEMailThread(TEMailSender& sender) : sender_(sender) {
  thread_ = std::thread([this] { Execute(); });
}

TEMailThread::~TEMailThread() {
  // Returns only after Execute() has seen stop_, which Cancel() must have set before.
  if (thread_.joinable()) thread_.join();
}

void TEMailThread::Execute() {
  TEMailSender& s = sender_;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(s.mu_);
      s.wakeCv_.wait(lk, [&] { return s.stop_ || s.wake_; });
      if (s.stop_) return;
      // Cleared in the same locked step that numbers the run, so a mail queued from here on sets
      // it again and leads to another run, even if this one already takes the mail.
      s.wake_ = false;
      s.running_ = true;
      ++s.runsStarted_;
    }
    std::string error;
    try {
      error = Run();
    } catch (const std::exception& e) {
      error = std::string(kEMailSendFailed) + e.what();
      // Run() was left without ending its run, and waiters would run into their timeout. Only this
      // thread raises runsStarted_, so it is still the number of that run.
      std::lock_guard<std::mutex> g(s.mu_);
      s.EndRunLocked(s.runsStarted_, error);
    }
    if (!error.empty()) DebugLogError(0, "TEMailThread.Execute " + error);
    s.doneCv_.notify_all();
  }
}

// One run: connect on the first mail, send until the queue is empty, close.
// Ends the run under the sender's lock in every path but an exception.
std::string TEMailThread::Run() {
  TEMailSender& s = sender_;
  TEMailSender::TLoginValues login;
  uint64_t run = 0;
  {
    std::lock_guard<std::mutex> g(s.mu_);
    login = s.login_;
    s.runLogin_ = s.loginChanges_;
    run = s.runsStarted_;
    // Happens when the run before took the mail that had set wake_ again; this run then ends
    // without connecting.
    if (s.queue_.empty()) {
      s.EndRunLocked(run, {});
      return {};
    }
  }
  auto fail = [&](std::string text, std::unique_ptr<TEMailMessage> keep) {
    std::string error = std::string(kEMailSendFailed) + text;
    std::lock_guard<std::mutex> g(s.mu_);
    // The mail goes back under the same lock that ends the run, so nobody sees the run ended with
    // the mail still missing from the queue.
    if (keep) s.PushFrontLocked(std::move(keep));
    s.EndRunLocked(run, error);
    return error;
  };
  // Checked before the name goes into the URL. No mail has left the queue yet, so there is none to
  // put back.
  if (!ValidHost(login.Host)) return fail("invalid mail server host name \"" + login.Host + "\"", nullptr);
  if (login.Auth && login.PassUnreadable) {
    return fail("the stored password of the mail login is unreadable", nullptr);
  }

  // Frees the handles on every path; the multi handle's cleanup closes the
  // connection (QUIT).
  struct THandles {
    TEMailSender& S;
    TRunSockets Sockets;
    CURLM* Multi = curl_multi_init();
    CURL* Easy = curl_easy_init();
    ~THandles() {
      {
        std::lock_guard<std::mutex> g(S.mu_);
        S.activeMulti_ = nullptr;
        if (S.stop_) Sockets.Cut();
      }
      // The clean-up may still call CloseSocket() on Sockets, which outlives it because members
      // are destroyed after this body.
      if (Easy != nullptr) curl_easy_cleanup(Easy);
      if (Multi != nullptr) curl_multi_cleanup(Multi);
    }
  } handles{s, {}};
  CURLM* multi = handles.Multi;
  CURL* easy = handles.Easy;
  if (multi == nullptr || easy == nullptr) return fail("libcurl could not be set up", nullptr);
  {
    std::lock_guard<std::mutex> g(s.mu_);
    // A Cancel() before this point finds no handle to wake; the check of stop_ at the top of the
    // loop catches it.
    s.activeMulti_ = multi;
  }
  // A host with a colon is taken as an IPv6 address and set in brackets, to part its colons from
  // the one before the port.
  const std::string url = login.Host.find(':') != std::string::npos
                              ? "smtp://[" + login.Host + "]:" + std::to_string(s.port_)
                              : "smtp://" + login.Host + ":" + std::to_string(s.port_);
  std::string error;
  for (;;) {
    std::unique_ptr<TEMailMessage> m;
    {
      std::lock_guard<std::mutex> g(s.mu_);
      if (s.queue_.empty() || s.stop_) {
        s.EndRunLocked(run, {});
        break;
      }
      m = std::move(s.queue_.front());
      s.queue_.pop_front();
    }
    if (m->Recipients.empty()) {
      DebugLogError(0, "TEMailThread.Execute mail without recipient dropped: " + m->Subject);
      continue;
    }
    const std::string text = ComposeMailText(*m);
    TUpload upload{text, 0};
    TCurlSlist rcpt;
    for (const auto& r : m->Recipients) {
      // On failure the append returns null and leaves the old list as it was; through next, rcpt
      // still owns that list and frees it.
      curl_slist* next = curl_slist_append(rcpt.List, ("<" + r + ">").c_str());
      if (next == nullptr) throw std::runtime_error("out of memory");
      rcpt.List = next;
    }
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    // Clears the options of the mail before, which point to its buffers, but keeps the open
    // connection for reuse.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);  // verbose output would show the login
    // Without signals for timeouts, which do not suit a program with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, TRunSockets::OpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &handles.Sockets);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, TRunSockets::CloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &handles.Sockets);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.caFile_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, s.caFile_.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.limits_.ConnectTimeoutMs));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(s.limits_.TransferTimeoutMs));
    if (login.Auth) {
      curl_easy_setopt(easy, CURLOPT_USERNAME, login.User.c_str());
      curl_easy_setopt(easy, CURLOPT_PASSWORD, login.Pass.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MAIL_FROM, ("<" + m->From + ">").c_str());
    // libcurl does not copy this list, unlike the strings, so rcpt must live until the handle is
    // removed below.
    curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, rcpt.List);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(easy, CURLOPT_READDATA, &upload);

    CURLcode code = CURLE_OK;
    bool stopped = false;
    curl_multi_add_handle(multi, easy);
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        // Not a connect failure for IsConnectFailure(), so the mail is not queued again.
        code = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      bool done = false;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          code = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      {
        std::lock_guard<std::mutex> g(s.mu_);
        stopped = s.stop_;
      }
      if (stopped) break;
      // Waits up to 1000 ms for the sockets. The wake-up from Cancel() also counts when it comes
      // between the check of stop_ and this call.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    long response = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response);
    // Removing an unfinished transfer ends its protocol exchange, which
    // would wait for the server: cut the connection first.
    if (stopped) handles.Sockets.Cut();
    curl_multi_remove_handle(multi, easy);
    if (stopped) {
      error = fail("stopped", std::move(m));
      break;
    }
    if (code != CURLE_OK) {
      std::string why = curl_easy_strerror(code);
      if (errbuf[0] != '\0' && why != errbuf.data()) why += " (" + std::string(errbuf.data()) + ")";
      // Only after a connect failure does the mail go back; otherwise the server may already have
      // it, and a second try could deliver it twice. The mails behind it stay queued for a later
      // run.
      error = fail(why, IsConnectFailure(code, response) ? std::move(m) : nullptr);
      break;
    }
  }
  return error;
}

}  // namespace qmx
