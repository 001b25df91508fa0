/*
 * Registers with a remote TCP server, which then connects back to a local data server and sends
 * lines or archive data over that connection. StartData connects out, starts the listener and
 * sends CONNECT or ARCHIVE; ServerExecuteLine accepts the returning connection by its
 * authentication line and hands later lines to Deliver. The owner polls
 * CheckDataTransferInterrupted, which detects silence, probes the server with TRYBABY and
 * registers anew or closes on the recovery thread. controlLock_ serialises open, close and
 * recovery, stateLock_ guards data shared with connection threads, and activeLock_ guards the
 * streams a close must be able to cut.
 */
#include "transports/tcp_receiver.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "base/circular_buffer.h"
#include "base/event_thread.h"
#include "base/logger.h"
#include "base/qmx_settings.h"
#include "base/socket.h"
#include "base/string_restrict_warning.h"
#include "protocol/base_device.h"
#include "protocol/value_decoding.h"

namespace qmx {

namespace {

constexpr size_t kLoggedLineChars = 200;
// Together these let ClosePort wait up to 20 x 10 ms = 200 ms.
constexpr int kCloseWaitSteps = 20;
constexpr auto kCloseWaitStep = std::chrono::milliseconds(10);

std::string ClipForLog(const std::string& line) {
  if (line.size() <= kLoggedLineChars) return line;
  return line.substr(0, kLoggedLineChars) + fmt::format("... ({} bytes)", line.size());
}

// Two digits make a byte, so the length must be even, and four digits are the least because
// GetFromFpgaString reads the first two bytes.
bool IsHexLine(const std::string& line) {
  if (line.size() < 4 || line.size() % 2 != 0) return false;
  for (char c : line) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string AuthLineSetting() {
  if (Settings) return Settings->GetTcpAuthLine();
  return std::string(kDefaultTcpAuthLine);
}

}  // namespace

TZT_TcpReceiver::TZT_TcpReceiver(int32_t logId, std::string host, uint16_t port, TReceiveCallback onReceive,
                                 TTcpReceiverOptions options)
    : logId_(logId),
      host_(std::move(host)),
      port_(port),
      onReceive_(std::move(onReceive)),
      options_(std::move(options)),
      authLine_(options_.AuthLine.empty() ? AuthLineSetting() : options_.AuthLine),
      formatSettings_(DefaultFormatSettings()),
      connections_(std::make_unique<TConnectionServer>(ServerHandlers(), options_.PollMs, false)) {
  LogLine(logId_, fmt::format("TcpReceiver.CreateManagementClient, Peer={}:{}", host_, port_));
  LogLine(logId_, "Created TcpReceiver: " + ToString());
}

TZT_TcpReceiver::~TZT_TcpReceiver() {
  // Before controlLock_, because the recovery thread may hold that lock in ClosePort or Reregister
  // while this thread waits for it to end.
  CutRecovery();
  std::lock_guard<std::recursive_mutex> control(controlLock_);
  try {
    // Marks the end as wanted, so ServerDisconnect neither sets an error nor calls the owner back
    // during destruction.
    closing_ = true;
    StopWorkers();
    StopServer();
  } catch (const std::exception& e) {
    LogException(logId_, "TcpReceiver.Destroy", e);
  }
}

// ------------------------------------------------------------------ state

void TZT_TcpReceiver::SetError(ZT_Result code, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    errorCode_ = code;
    errorText_ = ReplaceLineBreaks(text, ' ');
  }
  // Raised after the text is stored, so a reader that sees the new serial finds the matching
  // error. Clearing an error raises it too.
  ++errorSerial_;
}

void TZT_TcpReceiver::ClearError() { SetError(ZT_No_Err, {}); }

void TZT_TcpReceiver::GetError(ZT_Result& code, std::string& text) {
  std::lock_guard<std::mutex> lock(stateLock_);
  code = errorCode_;
  text = errorText_;
}

ZT_Result TZT_TcpReceiver::ErrorCode() {
  std::lock_guard<std::mutex> lock(stateLock_);
  return errorCode_;
}

std::string TZT_TcpReceiver::ErrorText() {
  std::lock_guard<std::mutex> lock(stateLock_);
  return errorText_;
}

std::string TZT_TcpReceiver::LocalIP() {
  std::lock_guard<std::mutex> lock(stateLock_);
  return localIP_;
}

bool TZT_TcpReceiver::HasDataConnection() {
  std::lock_guard<std::mutex> lock(stateLock_);
  return dataConnection_ != nullptr;
}

// Takes stateLock_, a plain mutex, so callers must not hold it; StartData therefore builds the
// address itself.
std::string TZT_TcpReceiver::DataServerAddress() {
  std::lock_guard<std::mutex> lock(stateLock_);
  return fmt::format("{}:{}", localIP_.empty() ? "0.0.0.0" : localIP_, dataPort_.load());
}

std::string TZT_TcpReceiver::PeerText(const TcpStream& s) const {
  if (!s.IsConnected()) return {};
  return fmt::format("Peer={}:{}, IP={}:{}", FormatIPv4Address(s.PeerAddress()), s.PeerPort(),
                     FormatIPv4Address(s.LocalAddress()), s.LocalPort());
}

std::string TZT_TcpReceiver::ToString() {
  std::string s = fmt::format("ZT_TcpReceiver: Peer={}:{}", host_, port_);
  if (listener_) s += ", DataServer=" + DataServerAddress() + ", active=" + BoolText(serverActive_.load());
  if (archiveMode_) {
    std::lock_guard<std::mutex> lock(stateLock_);
    s += ", ARCHIVE " + archiveStartText_;
  }
  return s;
}

void TZT_TcpReceiver::SetDataPort(uint16_t port) {
  LogLine(logId_, fmt::format("TcpReceiver.SetDataPort: old={}, new={}", dataPort_.load(), port));
  // StartServer calls this while opened_ is still false; once open, the server has been told the
  // port, and a change would leave it with the old address.
  if (opened_) {
    LogError(logId_, "TcpReceiver: DataPort kann im laufenden Betrieb nicht geändert werden");
    return;
  }
  dataPort_ = port;
}

void TZT_TcpReceiver::MarkData() {
  // The tick is stored before the flag, so whoever sees the flag set also finds a valid tick.
  lastDataTick_ = GetTickCountMs();
  hasLastData_ = true;
}

bool TZT_TcpReceiver::ReceiveTimeExceeded() {
  // Without a mark since the last open there is no silence to measure; a silence of exactly
  // SilenceMs is not yet too long.
  if (!hasLastData_) return false;
  // The mark is read before the clock: a mark set meanwhile by the data
  // thread is never later than the time it is compared with.
  if (TicksSince(lastDataTick_.load()) <= options_.SilenceMs) return false;
  LogLine(logId_, "### TcpReceiver: ReceiveTimeExceeded ###");
  return true;
}

// Empty data tell the owner to fetch an error with GetError, so SetError must come before such a
// call. An exception from the owner's callback is logged here and does not end the connection
// thread.
void TZT_TcpReceiver::Deliver(const std::string& data) {
  if (!onReceive_) return;
  try {
    onReceive_(data);
  } catch (const std::exception& e) {
    LogException(logId_, "TcpReceiver.OnReceive", e);
  }
}

// ------------------------------------------------------- request exchange

std::string TZT_TcpReceiver::SocketError(int code, const std::string& message) {
  std::string text;
  if (code == ENETUNREACH) {
    text = "No connection to network";
  } else if (code == EHOSTUNREACH) {
    text = "No connection to TCP-Server";
  } else {
    text = fmt::format("TcpReceiver.SocketError({}): {}", code, ReplaceLineBreaks(message, ' '));
  }
  LogError(logId_, fmt::format("TcpReceiver.SocketError={} -> {}", code, text));
  return text;
}

// Returns false once a shutdown has begun. A registered stream must be removed before it is
// destroyed, since the list holds plain pointers.
bool TZT_TcpReceiver::AddActive(TcpStream* s) {
  std::lock_guard<std::mutex> lock(activeLock_);
  if (workersStopping_) return false;
  active_.push_back(s);
  return true;
}

void TZT_TcpReceiver::RemoveActive(TcpStream* s) {
  std::lock_guard<std::mutex> lock(activeLock_);
  active_.remove(s);
}

void TZT_TcpReceiver::ShutdownActive() {
  std::lock_guard<std::mutex> lock(activeLock_);
  // Flag and list are handled under the same lock, so a stream is either in the list and shut down
  // here or refused by AddActive.
  workersStopping_ = true;
  for (TcpStream* s : active_) s->Shutdown();
}

std::unique_ptr<TcpStream> TZT_TcpReceiver::ConnectRequest(const std::string& op, bool worker,
                                                          TRequestOutcome& outcome) {
  LogLine(logId_, fmt::format("{}: Peer={}:{}", op, host_, port_));
  auto s = std::make_unique<TcpStream>();
  // Registered before connecting, so that ShutdownActive can reach the stream during a slow
  // connect. On success the caller has to remove it.
  if (worker && !AddActive(s.get())) {
    outcome.Code = ZT_Err_ConnectFailed;
    outcome.Text = "Request cancelled: receiver closing";
    return nullptr;
  }
  try {
    s->Connect(host_, port_, options_.ConnectTimeoutMs);
    return s;
  } catch (const IoError& e) {
    outcome.Text = SocketError(e.Code(), e.what());
  } catch (const std::exception& e) {
    outcome.Text = ReplaceLineBreaks(e.what(), ' ');
  }
  outcome.Code = ZT_Err_ConnectFailed;
  LogError(logId_, op + ".Connect failed: " + outcome.Text);
  if (worker) RemoveActive(s.get());
  return nullptr;
}

// Sends one request line and maps the reply to outcome: exactly "OK" leaves ZT_No_Err, any other
// text gives ZT_Err_RequestDenied. The difference matters later, because RecoverFromTCPError keeps
// retrying after a timeout or failed request but registers anew after a denial.
void TZT_TcpReceiver::Exchange(TcpStream& s, const std::string& op, const std::string& request,
                               const std::string& timeoutText, const std::string& closedText,
                               TRequestOutcome& outcome) {
  outcome = {};
  try {
    s.SetSendTimeout(options_.AnswerTimeoutMs);
    s.WriteAll(request + "\r\n");
    LogLine(logId_, request + "  -> Warte auf Antwort");
    std::string answer;
    const IoStatus st = s.ReadLine(answer, options_.MaxLineLength, options_.AnswerTimeoutMs);
    switch (st) {
      case IoStatus::Ok:
      case IoStatus::Timeout:
        LogLine(logId_, "Antwort=" + ClipForLog(answer));
        if (st == IoStatus::Ok && answer == "OK") return;
        // Whatever text came before a timeout, the request counts as timed out; an empty line is
        // treated alike.
        if (st == IoStatus::Timeout || answer.empty()) {
          outcome.Code = ZT_Err_RequestTimeout;
          outcome.Text = timeoutText;
        } else {
          outcome.Code = ZT_Err_RequestDenied;
          outcome.Text = "Request " + request + " failed: " + ReplaceLineBreaks(ClipForLog(answer), ' ');
        }
        break;
      case IoStatus::Closed:
        outcome.Code = ZT_Err_RequestFailed;
        outcome.Text = closedText;
        outcome.Closed = closedText;
        break;
      case IoStatus::TooLong:
        outcome.Code = ZT_Err_RequestFailed;
        outcome.Text = fmt::format("Request {} failed: answer longer than {} bytes", request, options_.MaxLineLength);
        break;
      case IoStatus::Shutdown:
        outcome.Code = ZT_Err_RequestFailed;
        outcome.Text = "Request " + request + " cancelled: receiver closing";
        break;
      case IoStatus::Error:
        outcome.Code = ZT_Err_RequestFailed;
        outcome.Text = ReplaceLineBreaks(s.LastErrorText(), ' ');
        break;
    }
  } catch (const IoError& e) {
    outcome.Code = ZT_Err_RequestFailed;
    // A peer that closed while the request was being written is reported like one that closed
    // before answering.
    if (e.Code() == EPIPE || e.Code() == ECONNRESET) {
      outcome.Text = closedText;
      outcome.Closed = closedText;
    } else {
      outcome.Text = ReplaceLineBreaks(e.what(), ' ');
    }
  } catch (const std::exception& e) {
    outcome.Code = ZT_Err_RequestFailed;
    outcome.Text = ReplaceLineBreaks(e.what(), ' ');
    LogError(logId_, fmt::format("{} failed ({}): {}", op, ExceptionClassName(e), outcome.Text));
  }
}

bool TZT_TcpReceiver::StartData() {
  const std::string op = "TcpReceiver.StartData";
  TRequestOutcome out;
  // On the recovery thread the request is registered, so that a close cuts it.
  const bool worker = recovery_.OnThread();
  auto s = ConnectRequest(op, worker, out);
  if (!s) {
    SetError(out.Code, out.Text);
    return false;
  }
  const std::string local = FormatIPv4Address(s->LocalAddress());
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    localIP_ = local;
  }
  LogLine(logId_, op + ": LocalIP=" + local);
  // The data server listens on the address the remote server sees us at.
  if (!StartServer()) return false;

  const bool archive = archiveMode_;
  std::string request;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    const std::string address = fmt::format("{}:{}", localIP_, dataPort_.load());
    if (archive) {
      // The remote server takes the rest of the line as the time stamp.
      request = "ARCHIVE " + address + " " + archiveStartText_;
    } else {
      request = "CONNECT " + address;
      if (!openParameter_.empty()) request += " " + openParameter_;
      if (useUtcTime_) request += " UTC-Time=" + utcTimeText_;
    }
    // Set before the request goes out, because the server may connect back and authenticate before
    // its OK is read.
    waitingForAuth_ = true;
  }
  Exchange(*s, op, request, archive ? "ARCHIVE-Request timed out" : "CONNECT-Request timed out",
           "Start Data failed: TCP-Server closed connection", out);
  s->Shutdown();
  if (worker) RemoveActive(s.get());
  if (out.Code == ZT_No_Err) {
    dataRequested_ = true;
    LogLine(logId_, op + " successful");
    // Starts the silence clock, so a server that says OK but never connects back is noticed too.
    MarkData();
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    // No connection may authenticate for a request that failed. The listener stays up here;
    // OpenInternal stops it.
    waitingForAuth_ = false;
  }
  SetError(out.Code, out.Text);
  LogError(logId_, op + " " + out.Text);
  return false;
}

// Withdraws the registration with DISCONN. If the connect fails, dataRequested_ stays set and the
// next call tries again, as StopServer does after ClosePort's own attempt; after an exchange it is
// cleared whatever the answer was.
bool TZT_TcpReceiver::StopData() {
  if (!dataRequested_) return true;
  const std::string op = "TcpReceiver.StopData";
  TRequestOutcome out;
  const bool worker = recovery_.OnThread();
  auto s = ConnectRequest(op, worker, out);
  if (!s) {
    SetError(out.Code, out.Text);
    return false;
  }
  const std::string request = "DISCONN " + DataServerAddress();
  Exchange(*s, op, request, "Request " + request + " timed out", "Stop Data failed: TCP-Server closed connection", out);
  s->Shutdown();
  if (worker) RemoveActive(s.get());
  dataRequested_ = false;
  LogLine(logId_, op + " connection closed");
  if (out.Code == ZT_No_Err) {
    LogLine(logId_, op + " successful");
    return true;
  }
  SetError(out.Code, out.Text);
  LogError(logId_, op + " " + out.Text);
  return false;
}

// Runs on tryThread_ and asks with TRYBABY whether the server still knows this data address. It
// does not call SetError: the outcome goes into tryResult_ and tryErrorCode_, and
// RecoverFromTCPError decides what the owner sees.
bool TZT_TcpReceiver::TestDataConnected() {
  const std::string op = "TcpReceiver.TestDataConnected";
  TRequestOutcome out;
  if (auto s = ConnectRequest(op, true, out)) {
    {
      std::lock_guard<std::mutex> lock(stateLock_);
      if (localIP_.empty()) {
        localIP_ = FormatIPv4Address(s->LocalAddress());
        LogLine(logId_, op + ": LocalIP=" + localIP_);
      }
    }
    const std::string request = "TRYBABY " + DataServerAddress();
    Exchange(*s, op, request, "Request " + request + " timed out",
             "Test Data Connected failed: TCP-Server closed connection", out);
    LogLine(logId_, fmt::format("{} Disconnect, local port={}", op, s->LocalPort()));
    s->Shutdown();
    LogLine(logId_, op + " Disconnected");
    RemoveActive(s.get());
  }
  const bool ok = out.Code == ZT_No_Err;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    tryErrorCode_ = out.Code;
    tryErrorText_ = out.Text;
  }
  if (ok) {
    LogLine(logId_, op + " successful");
  } else {
    LogError(logId_, op + " " + out.Text);
  }
  tryResult_ = ok;
  tryIsRunning_ = 2;  // last: hands the outcome over
  return ok;
}

// ------------------------------------------------------------ data server

bool TZT_TcpReceiver::CreateServer() {
  LogLine(logId_, "TcpReceiver.CreateServer");
  try {
    listener_ = std::make_shared<TcpListener>();
    return true;
  } catch (const std::exception& e) {
    SetError(ZT_Err_CreateServerFailed, e.what());
    LogError(logId_, fmt::format("TcpReceiver.CreateServer failed ({}): {}", ExceptionClassName(e), e.what()));
    listener_.reset();
    return false;
  }
}

bool TZT_TcpReceiver::StartServer() {
  const std::string bind = LocalIP();
  // A running server is kept if it still fits. It is replaced when another fixed port is wanted or
  // the local address has changed, e.g. after a switch to another network.
  if (listener_ && serverActive_ &&
      ((dataPort_ != 0 && listener_->Port() != dataPort_) || FormatIPv4Address(listener_->Address()) != bind)) {
    StopServer();
  }
  if (serverActive_) return true;
  if (!CreateServer()) return false;
  try {
    LogLine(logId_, "TcpReceiver.StartServer");
    listener_->Listen(bind, dataPort_);
    // The bound port is read back, as a wanted port of 0 lets the system choose one. It is kept in
    // dataPort_, so a later registration asks for the same port.
    SetDataPort(listener_->Port());
    serverActive_ = true;
    connections_->Start(listener_);
    LogLine(logId_, fmt::format("TcpReceiver.Server started on port: {} = 0x{:04X}", dataPort_.load(),
                                dataPort_.load()));
    return true;
  } catch (const std::exception& e) {
    SetError(ZT_Err_StartServerFailed, e.what());
    LogError(logId_, fmt::format("TcpReceiver.StartServer failed ({}): {}", ExceptionClassName(e),
                                 ReplaceLineBreaks(e.what(), ' ')));
    serverActive_ = false;
    listener_.reset();
    return false;
  }
}

// The order matters: DISCONN goes out while the listener still exists, then the connections end,
// then the listener closes. Without a running server only a leftover listener is dropped, and no
// DISCONN is sent.
bool TZT_TcpReceiver::StopServer() {
  if (!listener_ || !serverActive_) {
    listener_.reset();
    return true;
  }
  try {
    LogLine(logId_, "TcpReceiver.StopServer");
    StopData();
    StopConnections();
    listener_->Close();
    serverActive_ = false;
    LogLine(logId_, "TcpReceiver.StopServer: Server stopped: " + DataServerAddress());
    listener_.reset();
    return true;
  } catch (const std::exception& e) {
    SetError(ZT_Err_StopServerFailed, e.what());
    LogError(logId_, fmt::format("TcpReceiver.StopServer failed ({}): {}", ExceptionClassName(e),
                                 ReplaceLineBreaks(e.what(), ' ')));
    return false;
  }
}

void TZT_TcpReceiver::StopConnections() {
  // Called without stateLock_, because connection threads need it in ServerDisconnect on their way
  // out.
  connections_->Stop();
  std::lock_guard<std::mutex> lock(stateLock_);
  dataConnection_ = nullptr;
  waitingForAuth_ = false;
}

bool TZT_TcpReceiver::CheckPeer(const TcpStream& s) {
  const uint32_t peer = s.PeerAddress();
  uint32_t server = 0;
  const bool serverParsed = ParseIPv4Address(host_, server);
  if ((serverParsed && peer == server) || (!serverParsed && FormatIPv4Address(peer) == host_)) return true;
  constexpr uint32_t kLoopback = 0x7F000001;
  // Both ends on loopback mean a server on this machine, accepted even when host_ is a name
  // instead of a dotted address.
  if (peer == kLoopback && s.LocalAddress() == kLoopback) return true;
  LogError(logId_, "TcpReceiver.CheckPeer FALSE, socket=" + PeerText(s) + ", TCP-Server-IP=" + host_);
  return false;
}

// The handlers capture this, so the connection server must be stopped before the receiver goes;
// the destructor does so through StopServer.
TConnectionServer::THandlers TZT_TcpReceiver::ServerHandlers() {
  TConnectionServer::THandlers h;
  h.Admit = [this](const std::shared_ptr<TcpStream>& stream, size_t open) { return ServerConnect(*stream, open); };
  h.Serve = [this](Connection& c) { ServerExecute(&c); };
  h.AcceptFailed = [this](const std::string& text) { LogError(logId_, "TcpReceiver.Accept failed: " + text); };
  h.Failed = [this](const std::exception& e) { LogException(logId_, "TcpReceiver.AcceptLoop", e); };
  return h;
}

bool TZT_TcpReceiver::ServerConnect(const TcpStream& stream, size_t open) {
  const std::string peer =
      fmt::format("Peer={}:{}, Local={}:{}", FormatIPv4Address(stream.PeerAddress()), stream.PeerPort(),
                  FormatIPv4Address(stream.LocalAddress()), stream.LocalPort());
  LogLine(logId_, "TcpReceiver.ServerConnect: " + peer);
  // A connection from anywhere but the remote server is closed at once.
  if (!CheckPeer(stream)) return false;
  if (open >= options_.MaxConnections) {
    LogError(logId_, "TcpReceiver.ServerConnect refused, too many connections: " + peer);
    return false;
  }
  return true;
}

void TZT_TcpReceiver::ServerExecute(Connection* c) {
  try {
    // The mode is chosen anew each round, because a connection starts with lines and switches to
    // archive records once its authentication line was accepted. Leaving the loop, also by a
    // logged exception, leads to ServerDisconnect.
    while (!c->Stream->IsShutdown()) {
      bool archive = false;
      {
        std::lock_guard<std::mutex> lock(stateLock_);
        // Archive records come only on the authenticated data connection.
        archive = !waitingForAuth_ && archiveMode_ && dataConnection_ == c;
      }
      if (!(archive ? ServerExecuteArchive(c) : ServerExecuteLine(c))) break;
    }
  } catch (const std::exception& e) {
    LogException(logId_, "TcpReceiver.ServerExecute", e);
  }
  ServerDisconnect(c);
}

std::string TZT_TcpReceiver::GetFromFpgaString(const std::string& line) {
  if (LowLevelLog) LogLine(logId_, "TcpReceiver.GetFromFpgaString Received: " + line);
  if (!IsHexLine(line)) {
    LogError(logId_, "TcpReceiver.GetFromFpgaString no hexadecimal report, delivered as it is: " + ClipForLog(line));
    return line;
  }
  const std::string bytes = HexStrToBinary(line);
  // The first two bytes, high byte first, give the code with its lowest bit cleared: a line
  // starting A551 gives 0xA550.
  const int32_t code = ((uint8_t(bytes[0]) << 8) | uint8_t(bytes[1])) & ~1;
  return FpgaReportToText(bytes, code, formatSettings_.DecimalSeparator);
}

// Handles one read and returns false when the connection is to end. The read is given PollMs as
// its limit, so an idle connection still gets its shutdown and authentication time checked.
bool TZT_TcpReceiver::ServerExecuteLine(Connection* c) {
  TcpStream& s = *c->Stream;
  std::string line;
  const IoStatus st = s.ReadLine(line, options_.MaxLineLength, options_.PollMs);
  const auto isData = [&] {
    std::lock_guard<std::mutex> lock(stateLock_);
    return dataConnection_ == c;
  };
  switch (st) {
    case IoStatus::Ok: break;
    case IoStatus::Timeout:
      // A connection that has not become the data connection holds no slot for long.
      if (!isData() && TicksSince(c->AcceptTick) > options_.AuthTimeoutMs) {
        LogError(logId_, fmt::format("TcpReceiver.ServerExecuteLine: no data connection after {} ms, closed: {}",
                                     options_.AuthTimeoutMs, PeerText(s)));
        return false;
      }
      return true;
    case IoStatus::Shutdown: return false;
    case IoStatus::Closed:
      if (s.LastErrorCode() == ECONNRESET) {
        LogLine(logId_, "TcpReceiver.ServerExecuteLine connection reset by peer, " + PeerText(s));
      } else {
        LogLine(logId_, "TcpReceiver.ServerExecuteLine ignore Exception Connection Closed Gracefully.");
      }
      return false;
    case IoStatus::TooLong: {
      const std::string text = fmt::format("TcpReceiver.ServerExecuteLine: line longer than {} bytes, Socket={}",
                                           options_.MaxLineLength, PeerText(s));
      LogError(logId_, text);
      // Only the data connection's failure concerns the owner. The error is set before the empty
      // delivery that makes the owner fetch it; ServerDisconnect then reports the end as a further
      // error unless a close is running.
      if (isData()) {
        SetError(ZT_Err_ReceiveServerFailed, text);
        Deliver({});
      }
      return false;
    }
    case IoStatus::Error: {
      const std::string text =
          "TcpReceiver.ServerExecuteLine.SocketException: " + ReplaceLineBreaks(s.LastErrorText(), ' ');
      LogError(logId_, text);
      if (isData()) {
        SetError(ZT_Err_ReceiveServerFailed, text);
        Deliver({});
      }
      return false;
    }
  }
  const bool firstLine = !c->FirstLineSeen;
  // Set before the empty check, so an empty line also uses up the one chance to authenticate.
  c->FirstLineSeen = true;
  if (line.empty()) {
    LogError(logId_, "TcpReceiver.ServerExecuteLine: empty data, Timeout=False");
    return true;
  }
  // The line is judged under the lock but acted on after it, since Deliver runs the owner's
  // callback, which may call GetError and lock stateLock_ itself.
  enum class What { Auth, Data, Drop, NotAuth, Second } what = What::Drop;
  bool fpga = false;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (dataConnection_ == c) {
      what = What::Data;
      fpga = openParameter_.empty();
    } else if (waitingForAuth_ && firstLine) {
      if (!line.starts_with(authLine_)) {
        what = What::NotAuth;
      } else if (dataConnection_ != nullptr) {
        what = What::Second;
      } else {
        what = What::Auth;
        // Closes the window at once: no further connection can authenticate until a new request
        // opens it.
        waitingForAuth_ = false;
        dataConnection_ = c;
      }
    }
  }
  switch (what) {
    case What::Auth:
      LogLine(logId_, "TcpReceiver.ServerExecuteLine: is TCP-Server " + PeerText(s));
      LogLine(logId_, "TcpReceiver.ServerExecuteLine: AUTH-String received");
      MarkData();
      // The first archive request is left to CheckTransfer on the polling side.
      if (archiveMode_) archiveDataPending_ = true;
      return true;
    // The connection stays open but can no longer become the data connection; waitingForAuth_
    // stays set, so another one still can.
    case What::NotAuth:
      LogError(logId_, "TcpReceiver.ServerExecuteLine: not an AUTH-String=" + ClipForLog(line));
      return true;
    case What::Second:
      LogError(logId_, "TcpReceiver.ServerExecuteLine: data connection exists already, Connection=" + PeerText(s));
      return true;
    case What::Drop:
      LogError(logId_, "TcpReceiver.ServerExecuteLine: ignore data, NOT from TCP-Server, Connection=" + PeerText(s) +
                           ", data=" + ClipForLog(line));
      return true;
    case What::Data: break;
  }
  // Without an open parameter, a line whose fourth character is 1 is taken as hexadecimal and
  // converted: A551... is, while A550... and 7901... pass unchanged.
  if (fpga && line.size() >= 4 && line[3] == '1' && !line.starts_with("7901")) line = GetFromFpgaString(line);
  if (LowLevelLog) LogLine(logId_, "TcpReceiver.ServerExecuteLine Received: " + line);
  MarkData();
  Deliver(line);
  return true;
}

void TZT_TcpReceiver::ServerDisconnect(Connection* c) {
  TcpStream& s = *c->Stream;
  LogLine(logId_, "TcpReceiver.ServerDisconnect: " + PeerText(s));
  bool wasData = false;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    wasData = dataConnection_ == c;
    if (wasData) dataConnection_ = nullptr;
  }
  if (!wasData) {
    LogLine(logId_, "TcpReceiver.ServerDisconnect: NOT DataConnection");
    return;
  }
  LogLine(logId_, "TcpReceiver.ServerDisconnect: Disconnect DataConnection");
  s.Shutdown();
  LogLine(logId_, "TcpReceiver.ServerDisconnect: DataConnection.Disconnect ok");
  // With the data connection gone, StopData has nothing to withdraw, and CheckTransfer declares
  // the transfer over at the next silence instead of probing.
  dataRequested_ = false;
  // An end caused by our own close or re-registration is not an error.
  if (closing_) return;
  const std::string text = "TCP-Server has closed";
  SetError(ZT_Err_ServerDown, text);
  LogError(logId_, "TcpReceiver.ServerDisconnect " + text);
  Deliver({});
}

// ------------------------------------------------------ open and close

bool TZT_TcpReceiver::OpenInternal() {
  LogLine(logId_, "### Open TcpReceiver " + ToString() + " ###");
  // A mark from an earlier connection must not count as silence in the new one.
  hasLastData_ = false;
  const bool ok = StartData();
  if (!ok) StopServer();
  opened_ = ok;
  if (ok) {
    ClearError();
    LogLine(logId_, "### Opened TcpReceiver " + ToString() + " ###");
  } else {
    LogError(logId_, "### Failed Open TcpReceiver " + ToString() + " ###");
  }
  return ok;
}

bool TZT_TcpReceiver::OpenPort(const std::string& parameter, bool useUtcTime, const std::string& utcTimeText) {
  std::lock_guard<std::recursive_mutex> control(controlLock_);
  if (opened_) return true;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    // Kept as members because Reregister opens again through OpenInternal without arguments.
    openParameter_ = parameter;
    useUtcTime_ = useUtcTime;
    utcTimeText_ = utcTimeText;
  }
  return OpenInternal();
}

void TZT_TcpReceiver::StopWorkers() {
  // The sockets are shut down first, so that the joins need not wait out connect and answer
  // timeouts.
  ShutdownActive();
  if (tryThread_) {
    tryThread_->Join();
    tryThread_.reset();
  }
  if (getDataThread_) {
    getDataThread_->Join();
    getDataThread_.reset();
  }
  tryIsRunning_ = 0;
  getDataIsRunning_ = 0;
  std::lock_guard<std::mutex> lock(activeLock_);
  // Needed before a close on the recovery thread goes on: its DISCONN request is registered
  // through AddActive, which would refuse it while the flag is set.
  workersStopping_ = false;
}

void TZT_TcpReceiver::CutRecovery() {
  // ClosePort also runs on the recovery thread, which must not cut or wait for itself.
  if (recovery_.OnThread() || !recovery_.Pending()) return;
  recovery_.Cut([this] { ShutdownActive(); });
  // Results of a cut run must not be taken by a later check as news about the next connection.
  reregisterDone_ = false;
  endCloseDone_ = false;
  std::lock_guard<std::mutex> lock(activeLock_);
  workersStopping_ = false;
}

bool TZT_TcpReceiver::ClosePort() {
  CutRecovery();
  std::lock_guard<std::recursive_mutex> control(controlLock_);
  if (!opened_) return true;
  LogLine(logId_, "### Close TcpReceiver " + ToString() + " ###");
  closing_ = true;
  StopWorkers();
  if (StopData()) {
    // After an accepted DISCONN the server gets time to close the data connection itself; after
    // that StopServer ends whatever is left.
    for (int i = 1; i <= kCloseWaitSteps && HasDataConnection(); ++i) {
      LogLine(logId_, fmt::format("### TcpReceiver.ClosePort: {}. Sleep 10 ms", i));
      std::this_thread::sleep_for(kCloseWaitStep);
    }
    if (!HasDataConnection()) LogLine(logId_, "### TcpReceiver.ClosePort: TCP-Server hat Datenverbindung geschlossen");
  }
  const bool ok = StopServer();
  archiveDataPending_ = false;
  opened_ = false;
  closing_ = false;
  return ok;
}

// -------------------------------------------------- liveness and recovery

bool TZT_TcpReceiver::CheckDataTransferInterrupted() {
  // The recovery thread holds the receiver: nothing to check until it ended.
  if (recovery_.Running()) return false;
  std::lock_guard<std::recursive_mutex> control(controlLock_);
  // The earlier close has finished: the flag is consumed, the recovery ended and the owner told
  // once.
  if (endCloseDone_.exchange(false)) {
    recovery_.Wait();
    return true;
  }
  if (!CheckTransfer()) return false;
  if (!opened_) return true;
  // The transfer is over: the receiver closes on the recovery thread (DISCONN
  // may wait for a slow server) and the check after that tells the owner,
  // with the reason kept.
  ZT_Result code = ZT_No_Err;
  std::string text;
  GetError(code, text);
  // If the recovery does not start, the owner is told at once; otherwise this call returns false
  // and a later one returns true.
  return !recovery_.Start([this, code, text] {
    ClosePort();
    SetError(code, text);
    endCloseDone_ = true;
  });
}

// Returns true when the transfer is over. Finished background work is collected first, then a
// waiting archive hour is requested, then the archive end is tested, and only then does silence
// lead to recovery.
bool TZT_TcpReceiver::CheckTransfer() {
  LogLine(logId_, "TZT_TcpReceiver.CheckDataTransferInterrupted");
  if (reregisterDone_.exchange(false)) {
    recovery_.Wait();
    return !reregisterOk_.load();
  }
  if (getDataThread_ && getDataIsRunning_ == 2) {
    getDataThread_->Join();
    getDataThread_.reset();
    getDataIsRunning_ = 0;
  }
  if (archiveDataPending_ && !getDataThread_) {
    // Taken before the thread starts: a quick answer (a missing hour) may
    // already hand the next hour over.
    archiveDataPending_ = false;
    // Set before the thread starts, so a quick finish is not overwritten with 1.
    getDataIsRunning_ = 1;
    getDataThread_ = std::make_unique<TTCPThread>(logId_, [this](void*) { return GetArchiveData(); }, nullptr);
    return false;
  }
  bool ended = false;
  bool allRequested = false;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    // A start time of 0 is the sign that no archive data remain to be fetched.
    ended = archiveStartTime_ == 0;
    allRequested = archiveAllRequested_;
  }
  if (archiveMode_ && ended) {
    LogLine(logId_, "TcpReceiver all archive data received");
    SetError(ZT_Err_EndOfFile, "End of archive data");
    return true;
  }
  if (!ReceiveTimeExceeded()) return false;
  if (!dataRequested_) return true;
  if (archiveMode_ && allRequested && !getDataThread_ && !archiveRecordOpen_) {
    // Every wanted hour was asked for and answered, and nothing came since.
    LogLine(logId_, "TcpReceiver all archive data received");
    SetError(ZT_Err_EndOfFile, "End of archive data");
    return true;
  }
  return !RecoverFromTCPError();
}

// Moves one step per call through tryIsRunning_: 0 starts a probe, 1 waits for it, 2 evaluates it.
// Returns true while the transfer may go on and false when the receiver should give up. MarkData
// after a step restarts the silence time, so the next step comes only after another SilenceMs
// without data.
bool TZT_TcpReceiver::RecoverFromTCPError() {
  LogLine(logId_, "##### RecoverFromTCPError #####");
  switch (tryIsRunning_.load()) {
    case 0:
      // Only the first probe of a series sets this error; later ones keep the counted text set
      // below.
      if (retryCount_ == 0) {
        SetError(ZT_Err_DataTransferInterrupted, "TcpReceiver data transfer interrupted. Please wait...");
        LogLine(logId_, "### TCP-Server antwortet nicht -> 1. TRY-Request ausführen");
      }
      tryThread_.reset();
      tryIsRunning_ = 1;
      tryThread_ = std::make_unique<TTCPThread>(logId_, [this](void*) { return TestDataConnected(); }, nullptr);
      MarkData();
      return true;
    case 1:
      MarkData();
      LogLine(logId_, "##### RecoverFromTCPError END, TryIsRunning #####");
      return true;
    default: break;
  }
  if (tryThread_) {
    tryThread_->Join();
    tryThread_.reset();
  }
  tryIsRunning_ = 0;
  if (tryResult_) {
    retryCount_ = 0;
    MarkData();
    ClearError();
    LogLine(logId_, "##### RecoverFromTCPError END, Verbindung besteht noch #####");
    bool retryHour = false;
    {
      std::lock_guard<std::mutex> lock(stateLock_);
      retryHour = archiveMode_ && getDataFailed_;
      getDataFailed_ = false;
    }
    if (retryHour) archiveDataPending_ = true;
    return true;
  }
  ZT_Result code = ZT_No_Err;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    code = tryErrorCode_;
  }
  // These codes mean the server gave no usable answer, so waiting may help. A denial goes past
  // this block to a new registration.
  if (code == ZT_Err_ConnectFailed || code == ZT_Err_RequestTimeout || code == ZT_Err_RequestFailed) {
    if (!ReceiveTimeExceeded()) {
      retryCount_ = 0;
      ClearError();
      LogLine(logId_, "##### RecoverFromTCPError END, Messdaten empfangen #####");
      return true;
    }
    // With RetryLimit 3, failures 1 to 3 ask the user to wait, and the fourth returns false and
    // ends the transfer.
    const uint32_t n = ++retryCount_;
    const bool keepTrying = n <= options_.RetryLimit;
    const std::string text =
        fmt::format("TcpReceiver data transfer interrupted ({}). ", n) +
        (keepTrying ? "Please wait..." : "Please check device and network. Connection closed.");
    SetError(code, text);
    LogLine(logId_, fmt::format("### TCP-Server antwortet nicht ({}) -> weiter warten ###", n));
    LogError(logId_, "(" + ResultCodeName(code) + ") " + text);
    LogLine(logId_, "##### RecoverFromTCPError END #####");
    if (keepTrying) MarkData();
    return keepTrying;
  }
  // The remote server no longer knows this receiver: register anew, on the
  // recovery thread (the requests may wait for a slow server).
  reregisterDone_ = false;
  recovery_.Start([this] {
    // The result is stored before the done flag, so CheckTransfer never reads an old one.
    reregisterOk_ = Reregister();
    reregisterDone_ = true;
  });
  return true;
}

bool TZT_TcpReceiver::Reregister() {
  std::lock_guard<std::recursive_mutex> control(controlLock_);
  // Makes StopData inside ClosePort return at once: a server that no longer knows this receiver
  // needs no DISCONN.
  dataRequested_ = false;
  Connection* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    old = dataConnection_;
  }
  closing_ = true;  // the old data connection's end is expected
  if (old != nullptr) {
    LogLine(logId_, "#### RecoverFromTCPError: Disconnect DeviceDataConnection ####");
    connections_->Shutdown(old);
  }
  LogLine(logId_, "### Close Device ");
  ClosePort();
  // ClosePort returns early when nothing was open and then leaves closing_ set, so it is cleared
  // here too.
  closing_ = false;
  retryCount_ = 0;
  // A close cut the recovery: no new registration.
  const bool ok = !recovery_.Cancelled() && OpenInternal();
  if (ok) {
    LogLine(logId_, "##### RecoverFromTCPError: reopened  #####################");
    LogLine(logId_, "### Open Device ");
    ClearError();
  } else {
    // The code of the last failure is kept and only its text replaced.
    SetError(ErrorCode(), "TCP-Server lost, connection closed!");
  }
  ZT_Result rc = ZT_No_Err;
  std::string text;
  GetError(rc, text);
  QMX_STRING_RESTRICT_OFF
  LogLine(logId_, "(" + ResultCodeName(rc) + ") " + text);
  QMX_STRING_RESTRICT_ON
  LogLine(logId_, "##### RecoverFromTCPError END #####");
  return ok;
}

}  // namespace qmx
