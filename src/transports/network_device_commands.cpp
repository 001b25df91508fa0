// Network device: the requests on the counter's command port (CONNECT, DISCONN, TRYBABY, CMD, BLO/BLK).
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/circular_buffer.h"
#include "base/logger.h"
#include "base/netaddr.h"
#include "base/socket.h"
#include "base/utils.h"
#include "transports/network_device.h"
#include "transports/network_device_parts.h"

namespace qmx {

using namespace netdev;

namespace {

// Further bytes of a CONNECT answer after the first ones.
constexpr int kConnectAnswerTailMs = 30;
// BuildCmdRequest sends the command length as a single byte, so 255 is the longest command the
// request form can carry.
constexpr uint32_t kMaxCmdLength = 255;

// Decides by the leading bytes: 02 or 03 is enough alone, 85 counts only when followed by 23 or
// 43. An empty command is no access. SendServerCmd delays the next command after such an access.
bool IsFramAccess(const std::string& c) {
  if (c.size() >= 2 && uint8_t(c[0]) == 0x85 && (uint8_t(c[1]) == 0x23 || uint8_t(c[1]) == 0x43)) return true;
  return !c.empty() && (uint8_t(c[0]) == 0x02 || uint8_t(c[0]) == 0x03);
}

// Commands after which the counter restarts its data stream.
bool RestartsStream(const std::string& c) {
  if (c.empty()) return false;
  const uint8_t b = uint8_t(c[0]);
  // With the high bit set a command restarts the stream, except 85 and BC to BF: 84 and C0 do, 85,
  // BD and 7F do not.
  return b >= 0x80 && b != 0x85 && !(b >= 0xBC && b <= 0xBF);
}

}  // namespace

// ---- command-port requests ----------------------------------------------------------------------------------

TZT_NetworkDevice::TAnswer TZT_NetworkDevice::RunRequest(const TBuild& build, bool connectForm, std::string& logText,
                                                         bool track, bool command) {
  // A close cancels the requests of the recovery thread too.
  track = track || tOnRecoveryThread;
  TAnswer a;
  // Shared, because the cancel lists hold the stream as well and another thread may shut it down
  // while this one waits for the answer.
  auto stream = std::make_shared<TcpStream>();
  if (track) {
    // The counter check and the registration happen under one lock. A cancel therefore either
    // finds the stream in the list or has already raised the counter seen here; no request slips
    // between the two.
    std::lock_guard<std::mutex> lock(tryLock_);
    if (cancelTracked_ > 0) stream->Shutdown();
    tracked_.push_back(stream);
  }
  if (command) {
    std::lock_guard<std::mutex> lock(tryLock_);
    if (cutCommands_ > 0) stream->Shutdown();
    commandStreams_.push_back(stream);
  }
  // Has to run on every way out after registration, or the lists would keep finished streams.
  // Erasing from a list that does not hold the stream does nothing, so both lists are handled
  // alike.
  const auto untrack = [&] {
    if (!track && !command) return;
    std::lock_guard<std::mutex> lock(tryLock_);
    std::erase(tracked_, stream);
    std::erase(commandStreams_, stream);
  };
  // Connecting has its own try block so that callers can tell "nothing was sent" from a failure
  // after sending: DoStopData and SendServerCmd treat the two differently.
  try {
    stream->Connect(deviceAddressValue_, CommandPort, hooks_.ConnectTimeoutMs);
  } catch (const IoError& e) {
    a.Kind = TAnswerKind::ConnectFailed;
    a.Error = NetworkSocketErrorText(e.Code(), e.what());
    LogError(LogId, fmt::format("{}: socket error {} -> {}", LogPrefix, e.Code(), a.Error));
    untrack();
    return a;
  } catch (const std::exception& e) {
    a.Kind = TAnswerKind::ConnectFailed;
    a.Error = ReplaceLineBreaks(e.what(), ' ');
    untrack();
    return a;
  }
  std::string bytes;
  // Built only after the connection stands: StartData's builder reads the local address of this
  // connection, and DoStopData's builder marks the disconnect as expected just before the bytes go
  // out.
  build(*stream, bytes, logText);
  try {
    stream->SetSendTimeout(hooks_.ConnectTimeoutMs);
    stream->WriteAll(bytes);
    LogLine(LogId, logText + " -> Warte auf Antwort");
    // A CONNECT answer can carry binary bytes after its first line, so it is not read as a line.
    // After the first bytes, reading goes on until nothing more comes for kConnectAnswerTailMs or
    // the cap is reached.
    if (connectForm) {
      std::string raw;
      IoStatus st = stream->ReadSome(raw, kNetLineCap, hooks_.ConnectAnswerMs);
      if (st == IoStatus::Ok) {
        while (raw.size() < kNetLineCap &&
               stream->ReadSome(raw, kNetLineCap - raw.size(), kConnectAnswerTailMs) == IoStatus::Ok) {
        }
        a.Kind = TAnswerKind::Answer;
        // For "ab", CR LF and 16 more bytes, Text is "ab" and Raw keeps all 20 bytes. Without a CR
        // LF Text stays empty, which StartData reports as a timeout.
        const size_t p = raw.find("\r\n");
        a.Text = p == std::string::npos ? std::string() : raw.substr(0, p);
        a.Raw = std::move(raw);
      } else if (st == IoStatus::Timeout) {
        a.Kind = TAnswerKind::Timeout;
      } else if (st == IoStatus::Closed) {
        a.Kind = TAnswerKind::Closed;
      } else {
        a.Kind = TAnswerKind::Failed;
        a.Error = st == IoStatus::Shutdown ? std::string("request cancelled") : stream->LastErrorText();
      }
    } else {
      std::string line;
      const IoStatus st = stream->ReadLine(line, kNetLineCap, hooks_.AnswerTimeoutMs);
      switch (st) {
        case IoStatus::Ok:
          a.Kind = TAnswerKind::Answer;
          a.Text = std::move(line);
          break;
        case IoStatus::Timeout:
          a.Kind = TAnswerKind::Timeout;
          break;
        case IoStatus::Closed:
          a.Kind = TAnswerKind::Closed;
          break;
        case IoStatus::TooLong:
          LogError(LogId, fmt::format("{}: answer longer than {} bytes dropped", LogPrefix, kNetLineCap));
          // Counts as an answer that is neither "ok" nor a repeat request, so callers report the
          // request as denied with this text.
          a.Kind = TAnswerKind::Answer;
          a.Text = "(answer too long)";
          break;
        case IoStatus::Shutdown:
          a.Kind = TAnswerKind::Failed;
          a.Error = "request cancelled";
          break;
        default:
          a.Kind = TAnswerKind::Failed;
          a.Error = stream->LastErrorText();
          break;
      }
    }
  } catch (const IoError& e) {
    // A connection broken by the counter while sending gets the same kind as an orderly end, so
    // callers need only one case for it.
    if (e.Code() == EPIPE || e.Code() == ECONNRESET) {
      a.Kind = TAnswerKind::Closed;
    } else {
      a.Kind = TAnswerKind::Failed;
      a.Error = ReplaceLineBreaks(e.what(), ' ');
    }
  }
  stream->Close();
  untrack();
  return a;
}

// Cuts are counted, not flagged: with two cuts pending, commands stay blocked until ResumeCommands
// has been called twice. Shutting down the streams wakes requests waiting in RunRequest, and the
// lock keeps them from leaving the list meanwhile.
void TZT_NetworkDevice::CutCommands() {
  size_t cut = 0;
  {
    std::lock_guard<std::mutex> lock(tryLock_);
    ++cutCommands_;
    for (auto& s : commandStreams_) s->Shutdown();
    cut = commandStreams_.size();
  }
  if (cut > 0) LogError(LogId, LogPrefix + ".CutCommands: CMD request cut");
}

void TZT_NetworkDevice::ResumeCommands() {
  std::lock_guard<std::mutex> lock(tryLock_);
  // A resume without a matching cut is ignored, since a negative count would swallow the next cut.
  if (cutCommands_ > 0) --cutCommands_;
}

bool TZT_NetworkDevice::CommandsCut() {
  std::lock_guard<std::mutex> lock(tryLock_);
  return cutCommands_ > 0;
}

// After a recovery the slot held before is asked for again; 255 means there is none and the
// configured number applies.
uint8_t TZT_NetworkDevice::ConnectUser() const {
  return reopenUserId_ != 255 ? reopenUserId_ : RequestedUserID;
}

// The form shared by CONNECT, DISCONN and TRYBABY: name, one user character, address bytes, a
// colon, the port high byte first, CR LF. CONNECT asks for the wanted user number, the others use
// the number taken over from the server threads.
void TZT_NetworkDevice::BuildConnectRequest(const std::string& name, std::string& bytes, std::string& logText) {
  const uint8_t user = name == "CONNECT" ? ConnectUser() : UserForRequests();
  // User numbers count from 1 but are sent from '0': user 1 becomes '0', user 4 becomes '3'. Other
  // values, such as 255, become a blank.
  const char userChar = user >= 1 && user <= 4 ? char('0' + user - 1) : ' ';
  std::string ipBytes;
  uint16_t port = ServerPort.load();
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    ipBytes = serverIPBytes_;
    // Cancels a leftover registration that StartData found. Its port is the last four hex digits
    // of the entry: "UserID=2Port=0A1B" gives 0x0A1B = 2587 instead of the current server port.
    // The entry is used once; if the digits do not parse, the current port stays.
    if (name == "DISCONN" && !missingDisconnect_.empty()) {
      uint16_t p = 0;
      if (missingDisconnect_.size() >= 4 &&
          ParseWhole(std::string_view(missingDisconnect_).substr(missingDisconnect_.size() - 4), p, 16))
        port = p;
      missingDisconnect_.clear();
    }
  }
  const std::string address = ipBytes.empty() ? std::string() : ipBytes + ":" + WordToBytesBE(port);
  bytes = name + userChar + address + "\r\n";
  logText = name + userChar + StringToHex(address);
}

// Name, address bytes and a blank, followed by both numbers as 32-bit little-endian values. Unlike
// the CONNECT form it has no closing CR LF.
void TZT_NetworkDevice::BuildBlockRequest(uint32_t first, uint32_t second, bool blo, std::string& bytes,
                                          std::string& logText) {
  const std::string name = blo ? "BLO.... " : "BLK.... ";
  const std::string address = ServerAddressBytes();
  bytes = name + address + " ";
  AppendLE32(bytes, first);
  AppendLE32(bytes, second);
  logText = name + StringToHex(address) + fmt::format(" {} {}", first, second);
}

void TZT_NetworkDevice::BuildCmdRequest(const std::string& command, std::string& bytes, std::string& logText) {
  const std::string address = ServerAddressBytes();
  // The cast keeps only the low byte, so 256 would be sent as 0; SendServerCmd rejects such
  // lengths beforehand.
  const std::string length(1, char(uint8_t(command.size())));
  bytes = "CMD.... " + address + " " + length + command;
  logText = "CMD.... " + StringToHex(address) + " " + StringToHex(length) + CommandLogHex(command);
}

// Registers this device with the counter and turns the answer into an error code. While it runs,
// requestBusy_ makes SendServerCmd answer with a repeat error.
bool TZT_NetworkDevice::StartData() {
  requestBusy_ = true;
  std::string log;
  const uint8_t user = ConnectUser();
  const std::string boundIP = GetServerIP();
  const TAnswer a = RunRequest(
      [&](TcpStream& s, std::string& bytes, std::string& logText) {
        // The counter connects back to the address sent here, so it is taken from the local end of
        // this connection, which is known to reach the counter. A different earlier address is
        // logged and then replaced.
        const std::string me = IPv4ToStr(s.LocalAddress());
        if (!boundIP.empty() && me != boundIP)
          LogError(LogId, LogPrefix + ".StartData: local address " + me + " differs from the server's " + boundIP);
        SetServerIP(me);
        BuildConnectRequest("CONNECT", bytes, logText);
      },
      true, log);
  requestBusy_ = false;
  bool ok = false;
  switch (a.Kind) {
    case TAnswerKind::ConnectFailed:
      SetError(ZT_Err_ConnectFailed, a.Error);
      break;
    case TAnswerKind::Timeout:
      SetError(ZT_Err_RequestTimeout, "CONNECT-Request timed out");
      break;
    case TAnswerKind::Closed:
      SetError(ZT_Err_RequestFailed, "CONNECT-Request failed: TCP-connection closed");
      break;
    case TAnswerKind::Failed:
      SetError(ZT_Err_RequestFailed, a.Error);
      break;
    case TAnswerKind::Answer:
      if (a.Text == "ok") {
        ok = true;
        // Sets the tick although no data has come yet, so that silence is measured from the
        // accepted CONNECT.
        LastDataTime = NowTick();
      } else if (a.Text.empty()) {
        SetError(ZT_Err_RequestTimeout, "CONNECT-Request timed out");
      } else if (a.Text == "sv") {
        LogError(LogId, "StartData failed: already connected");
        // Makes the next StopData send a DISCONN even when no data connection exists. This branch
        // sets no error of its own.
        DeviceDisconnectNeccessary = true;
        return false;
      } else if (a.Text == "ta" || a.Text.starts_with("fe")) {
        SetError(ZT_Err_RepeatRequest, "Please repeat CONNECT-Request(" + a.Text + ")");
      } else if (a.Text == "ab") {
        // The wanted slot or all slots are taken. The holder may be a registration this program
        // failed to cancel earlier: for user 2, entries starting with "UserID=2Port=" are removed
        // from the shared list and the last one is kept as candidate.
        std::string candidate;
        if (user >= 1 && user <= 4) {
          const std::string prefix = fmt::format("UserID={}Port=", user);
          // Released at the end of this block, before stateLock_ is taken below, because this lock
          // must be held alone.
          std::lock_guard<std::mutex> lock(Missing().Lock);
          auto& list = Missing().Entries;
          for (auto it = list.begin(); it != list.end();) {
            if (it->starts_with(prefix)) {
              LogLine(LogId, "StartData: MissingDisconnect " + *it);
              candidate = *it;
              it = list.erase(it);
            } else {
              ++it;
            }
          }
        }
        const uint8_t asked = RequestedUserID;
        const std::string answer =
            asked >= 1 && asked <= 4 ? fmt::format("UserID {} already in use", asked) : std::string("Too many users");
        SetError(ZT_TooManyUser, "CONNECT-Request to " + DeviceText + " failed: " + answer);
        // 20 bytes are "ab", CR LF and four IPv4 addresses of 4 bytes, one per user slot. The
        // address of user 2 starts at 4 + 4 * 1 = 8.
        if (a.Raw.size() == 20) {
          SetUserConnected(a.Raw.substr(4, 16));
          ErrorText += ". " + ConnectedUsers;
          if (!candidate.empty() && user >= 1 && user <= 4 &&
              IPv4BytesToStr(a.Raw.substr(4 + 4 * (user - 1), 4)) == GetServerIP()) {
            // The slot is held by this computer's own address, so the candidate is taken as the
            // holder. The next DISCONN goes out with the candidate's port and frees the slot.
            DeviceDisconnectNeccessary = true;
            std::lock_guard<std::mutex> lock(stateLock_);
            missingDisconnect_ = candidate;
          }
        }
      } else {
        SetError(ZT_Err_RequestDenied, "CONNECT-Request to " + DeviceText + " failed: " + a.Text);
      }
      break;
  }
  if (!ok) LogError(LogId, fmt::format("StartData ({}) {}", ResultCodeName(ErrorCode), ErrorText));
  return ok;
}

// Leaves text untouched for "ok", so callers pass it in empty. An answer starting with "fe" asks
// for a repeat; other answers count as denied.
ZT_Result TZT_NetworkDevice::AnswerResult(const TAnswer& a, const std::string& name, const std::string& log,
                                          const std::string& closedText, std::string& text) {
  switch (a.Kind) {
    case TAnswerKind::ConnectFailed:
      text = a.Error;
      return ZT_Err_ConnectFailed;
    case TAnswerKind::Answer:
      if (a.Text == "ok") return ZT_No_Err;
      if (a.Text.starts_with("fe")) {
        text = "repeat " + name + "-Request(" + a.Text + ")";
        return ZT_Err_RepeatRequest;
      }
      text = "Request " + log + " failed: " + a.Text;
      return ZT_Err_RequestDenied;
    case TAnswerKind::Timeout:
      text = "Request " + log + " timed out";
      return ZT_Err_RequestTimeout;
    case TAnswerKind::Closed:
      text = closedText;
      return ZT_Err_RequestFailed;
    default:
      text = a.Error;
      return ZT_Err_RequestFailed;
  }
}

// Returns code and text instead of setting the device's error, because it also serves threads
// other than the owner's. With no data connection and no disconnect pending there is nothing to
// cancel, which counts as success.
bool TZT_NetworkDevice::DoStopData(ZT_Result& code, std::string& text, bool track) {
  code = ZT_No_Err;
  text.clear();
  if (!DeviceDisconnectNeccessary.load() && !DataConnected()) return true;
  std::string log;
  const TAnswer a = RunRequest(
      [&](TcpStream&, std::string& bytes, std::string& logText) {
        BuildConnectRequest("DISCONN", bytes, logText);
        // The counter ends the data connection as it answers.
        DisconnectRequested = true;
      },
      false, log, track);
  code = AnswerResult(a, "DISCONN", log, "DISCONN-Request failed: TCP connection closed", text);
  // Nothing reached the counter, so an end of the data connection is no longer expected.
  // DeviceDisconnectNeccessary stays as it was, and a later call can try again.
  if (a.Kind == TAnswerKind::ConnectFailed) {
    DisconnectRequested = false;
    return false;
  }
  const bool ok = code == ZT_No_Err;
  // A repeat answer keeps both flags for the next attempt. Other failures drop both, and success
  // keeps DisconnectRequested, since the data connection is still about to end.
  if (!ok && code != ZT_Err_RepeatRequest) DisconnectRequested = false;
  if (code != ZT_Err_RepeatRequest) DeviceDisconnectNeccessary = false;
  if (!ok) LogError(LogId, fmt::format("StopData ({}) {}", ResultCodeName(code), text));
  return ok;
}

// The owner's form of DoStopData: only here does the result become the device's error.
bool TZT_NetworkDevice::StopData() {
  ZT_Result code = ZT_No_Err;
  std::string text;
  const bool ok = DoStopData(code, text);
  if (!ok) SetError(code, text);
  return ok;
}

// Runs on a worker thread and so leaves its result in the Try fields instead of calling SetError.
// TryIsRunning goes from 1 (running) to 2 (result ready).
bool TZT_NetworkDevice::TestDataConnected() {
  TryIsRunning = 1;
  std::string reply;
  bool pinged = false;
  try {
    pinged = Ping(DeviceAddress, reply);
  } catch (const std::exception& e) {
    reply = e.what();
  }
  uint8_t code = ZT_No_Err;
  std::string text;
  if (!pinged) {
    // Without a ping reply no request is sent, which spares the connect timeout.
    code = ZT_Err_PingFailed;
    text = "No connection to " + DeviceText;
  } else {
    if (GetServerIP().empty()) {
      // The address toward the counter, as the command connection will see it.
      const std::string me = LocalAddressToward(DeviceAddress);
      if (!me.empty()) SetServerIP(me);
    }
    std::string log;
    const TAnswer a = RunRequest(
        [&](TcpStream&, std::string& bytes, std::string& logText) { BuildConnectRequest("TRYBABY", bytes, logText); },
        false, log, true);
    code = AnswerResult(a, "TRYBABY", log, "Test Data Connected failed: TCP connection closed", text);
    // After a denial StopData sends a DISCONN only if a data connection exists.
    if (code == ZT_Err_RequestDenied) DeviceDisconnectNeccessary = false;
  }
  const bool ok = code == ZT_No_Err;
  if (!ok) LogError(LogId, fmt::format("TestDataConnected ({}) {}", ResultCodeName(code), text));
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    tryErrorText_ = text;
  }
  TryErrorCode = code;
  TryResult = ok;
  // Set last: whoever sees 2 finds text, code and result already complete.
  TryIsRunning = 2;
  return ok;
}

// Sends one CMD and sets the device's error from the answer. It does not repeat by itself;
// DeviceWrite does so on ZT_Err_RepeatRequest.
bool TZT_NetworkDevice::SendServerCmd(const std::string& command) {
  const std::string hex = CommandLogHex(command);
  if (command.size() > kMaxCmdLength) {
    SetError(ZT_Err_BadFormat, fmt::format("CMD too long ({})", command.size()));
    LogError(LogId, ErrorText);
    return false;
  }
  // A cut command neither pings nor waits for the command delay.
  if (CommandsCut()) {
    SetError(ZT_Err_RequestFailed, "Command (" + hex + ") failed: request cancelled");
    LogError(LogId, fmt::format("SendServerCmd ({}) {}", ResultCodeName(ErrorCode), ErrorText));
    return false;
  }
  // Set by an earlier connect failure or timeout. If the check fails the flag stays set, so the
  // next command checks again before trying to connect.
  if (PingNeeded) {
    if (!CheckIP(DeviceAddress)) {
      SetError(ZT_Err_ConnectFailed,
               "No connection to network device " + DeviceAddress + (PingReply.empty() ? "" : ": " + PingReply));
      LogError(LogId, ErrorText);
      return false;
    }
  }
  PingNeeded = false;
  const uint32_t delay = GetDelayNextCmdTicks();
  if (delay > 0) {
    LogError(LogId, fmt::format("SendServerCmd: delay cmd [ms] {}", delay));
    // The wait is capped, so a large remaining delay cannot hold up the owner for longer than
    // kCommandDelayCapMs.
    Sleep(int(std::min<uint32_t>(delay, kCommandDelayCapMs)));
  }
  // Asked again because a cut may have come during the ping or the delay.
  if (CommandsCut()) {
    SetError(ZT_Err_RequestFailed, "Command (" + hex + ") failed: request cancelled");
    LogError(LogId, fmt::format("SendServerCmd ({}) {}", ResultCodeName(ErrorCode), ErrorText));
    return false;
  }
  // Tests and claims the flag in one step. If it was already set it belongs to the running
  // request, so this path must not clear it.
  if (requestBusy_.exchange(true)) {
    SetError(ZT_Err_RepeatRequest, "Previous Request is running");
    LogError(LogId, ErrorText);
    return false;
  }
  std::string log;
  const TAnswer a = RunRequest(
      [&](TcpStream&, std::string& bytes, std::string& logText) { BuildCmdRequest(command, bytes, logText); }, false,
      log, false, true);
  requestBusy_ = false;
  const std::string log40 = log.substr(0, 40);
  bool ok = false;
  switch (a.Kind) {
    case TAnswerKind::ConnectFailed: {
      // A cut also makes the connect fail. It says nothing about the network, so PingNeeded is
      // left alone.
      if (CommandsCut()) {
        SetError(ZT_Err_RequestFailed, "Command (" + hex + ") failed: request cancelled");
        break;
      }
      const std::string shortHex = command.size() > 10 ? CommandLogHex(command.substr(0, 10)) + "..." : hex;
      SetError(ZT_Err_ConnectFailed, "Command (" + shortHex + ") failed: " + a.Error);
      PingNeeded = true;
      break;
    }
    case TAnswerKind::Answer:
      if (a.Text == "ok") {
        ok = true;
        ErrorText.clear();
        ErrorCode = ZT_No_Err;
        if (IsFramAccess(command)) {
          LogLine(LogId, "SendServerCmd: FRAM access -> delay next command");
          // The counter gets a pause of 20 ms after the access; the next call waits for what is
          // left of it.
          SetDelayNextCmdTicks(20);
        }
      } else if (a.Text == "bu" || a.Text.starts_with("fe")) {
        SetError(ZT_Err_RepeatRequest, "Command execution denied (busy), please repeat CMD");
      } else {
        SetError(ZT_Err_RequestDenied, "Request " + log40 + " failed: " + a.Text);
      }
      break;
    case TAnswerKind::Timeout:
      // The counter took the connection but stayed silent, so its reachability is checked before
      // the next command.
      PingNeeded = true;
      SetError(ZT_Err_RequestTimeout, "Request " + log40 + " timed out -> PingNeeded");
      break;
    case TAnswerKind::Closed:
      SetError(ZT_Err_RequestFailed, "Command (" + hex + ") failed: TCP connection closed");
      break;
    default:
      SetError(ZT_Err_RequestFailed,
               "Command (" + hex + ") failed: " + (CommandsCut() ? std::string("request cancelled") : a.Error));
      break;
  }
  if (!ok) LogError(LogId, fmt::format("SendServerCmd ({}) {}", ResultCodeName(ErrorCode), ErrorText));
  return ok;
}

// True means only that the bytes were sent; no answer is read. The request bypasses RunRequest, so
// CutCommands and the cancelling of tracked requests do not reach it.
bool TZT_NetworkDevice::SendBlockRequest(uint32_t first, uint32_t second, bool blo) {
  std::string log;
  auto stream = std::make_shared<TcpStream>();
  try {
    stream->Connect(deviceAddressValue_, CommandPort, hooks_.ConnectTimeoutMs);
    std::string bytes;
    BuildBlockRequest(first, second, blo, bytes, log);
    stream->SetSendTimeout(hooks_.ConnectTimeoutMs);
    stream->WriteAll(bytes);
    LogLine(LogId, log);
    stream->Close();
    return true;
  } catch (const std::exception& e) {
    SetError(ZT_Err_RequestFailed, ReplaceLineBreaks(e.what(), ' '));
    LogError(LogId, "SendBlockRequest " + log + " failed: " + ErrorText);
    return false;
  }
}

bool TZT_NetworkDevice::DeviceWrite(const std::string& command) {
  // Errors left by the server threads are taken over first, so that they cannot replace the result
  // of this command later in the call.
  TakeServerState();
  const std::string hex = CommandLogHex(command);
  const bool restarts = RestartsStream(command);
  bool remembered = false;
  if (restarts) {
    // Set before sending, because data of the old stream can still arrive while the command is
    // under way. The previous value is kept for the case that the command fails.
    remembered = IgnoreDataUntilStreamInterrupted.exchange(true);
    LogLine(LogId, "DeviceWrite(" + hex + "): IgnoreDataUntilStreamInterrupted ###");
  }
  bool ok = false;
  for (int i = 0; i < kRepeatCalls; ++i) {
    if (i > 0) LogLine(LogId, "DeviceWrite: Repeat");
    ok = SendServerCmd(command);
    // Only a repeat error leads to another attempt, at most kRepeatCalls in all. A cut ends the
    // loop as well, so that closing does not wait for further tries.
    if (ok || ErrorCode != ZT_Err_RepeatRequest || CommandsCut()) break;
  }
  if (ok) LogLine(LogId, "{" + hex + "}");
  // The denied command 85 12 is a login, so only the text is replaced; the code stays
  // ZT_Err_RequestDenied.
  if (!ok && command.size() >= 2 && uint8_t(command[0]) == 0x85 && uint8_t(command[1]) == 0x12 &&
      ErrorCode == ZT_Err_RequestDenied)
    ErrorText = "Login failed: invalid password";
  if (restarts) {
    if (!ok) {
      // The stream was not restarted by this command. If an earlier command was already waiting
      // for its restart, the value goes back to true and data is still ignored.
      IgnoreDataUntilStreamInterrupted = remembered;
      LogError(LogId,
               std::string("DeviceWrite failed: IgnoreDataUntilStreamInterrupted back to ") + BoolText(remembered));
    } else if (IgnoreDataUntilStreamInterrupted.load()) {
      // What is buffered belongs to the old stream. If the flag was reset meanwhile, the buffer
      // may already hold new data and is left alone.
      ReceiveBuffer->Clear();
    }
  }
  return ok;
}

}  // namespace qmx
