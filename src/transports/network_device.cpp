/*
 * Drives a counter reached over the network: it pings the device, runs a local server for the
 * measurement data and keeps the connection alive. The server threads do not change the owner's
 * state directly; they leave values in atomics and a queue, which TakeServerState moves over when
 * the owner next reads, opens or closes. Empty reads lead through NoDataHandling to
 * RecoverFromTCPError, which first tests the link on one thread and, if needed, closes and reopens
 * it on another. While that recovery runs, Busy turns reads from other threads away with empty
 * results, so the connection state has one user at a time.
 */
#include "transports/network_device.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/event_thread.h"
#include "base/logger.h"
#include "base/netaddr.h"
#include "base/socket.h"
#include "base/string_restrict_warning.h"
#include "base/utils.h"
#include "transports/network_device_parts.h"

namespace qmx {

using namespace netdev;

namespace {

constexpr int32_t kPingTimeoutMs = 1500;
// Used both inside OpenPort and by Reopen around OpenPort, so a counter that keeps asking for a
// repeat can be tried up to 4 * 4 = 16 times in one recovery.
constexpr int kConnectAttempts = 4;
constexpr int kDataWaitSteps = 20;
constexpr int kDataWaitStepMs = 50;

struct THookStore {
  std::mutex Lock;
  TNetworkDeviceHooks Hooks;
};

THookStore& Hooks() {
  // A function-local static is built on first use and its construction is thread-safe, so hooks
  // can be set from other static initializers too.
  static THookStore store;
  return store;
}

}  // namespace

TMissingStore& netdev::Missing() {
  static TMissingStore store;
  return store;
}

// Affects devices created later; an existing device keeps the copy it took in its constructor.
void SetNetworkDeviceHooks(TNetworkDeviceHooks hooks) {
  std::lock_guard<std::mutex> lock(Hooks().Lock);
  Hooks().Hooks = std::move(hooks);
}

TNetworkDeviceHooks GetNetworkDeviceHooks() {
  std::lock_guard<std::mutex> lock(Hooks().Lock);
  return Hooks().Hooks;
}

std::vector<std::string> MissingDisconnectsList() {
  std::lock_guard<std::mutex> lock(Missing().Lock);
  return Missing().Entries;
}

void ClearMissingDisconnects() {
  std::lock_guard<std::mutex> lock(Missing().Lock);
  Missing().Entries.clear();
}

void AddMissingDisconnect(const std::string& entry) {
  std::lock_guard<std::mutex> lock(Missing().Lock);
  Missing().Entries.push_back(entry);
}

// Gives the local address the system would use to reach the given one, or an empty string when the
// address is invalid, no socket can be made or no route exists.
std::string LocalAddressToward(const std::string& address) {
  uint32_t a = 0;
  if (!ParseIPv4Address(address, a)) return {};
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The port has no effect on the route, but connect needs one.
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(a);
  std::string result;
  // A datagram socket's connect only chooses the route; nothing is sent.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) result = IPv4ToStr(ntohl(me.sin_addr.s_addr));
  }
  ::close(fd);
  return result;
}

std::string NetworkSocketErrorText(int code, const std::string& message) {
  if (code == ENETUNREACH) return "No connection to network";
  if (code == EHOSTUNREACH) return "No connection to network device";
  // Line breaks become spaces, so that the message stays on one line in the log.
  return fmt::format("NetworkDevice.SocketError({}): {}", code, ReplaceLineBreaks(message, ' '));
}

// ---- life cycle ---------------------------------------------------------------------------------

TZT_NetworkDevice::TZT_NetworkDevice(int32_t logId, int32_t sourceIndex, TZT_Event* event, bool resetEventOnEmpty,
                                     const std::string& deviceAddress, const std::string& hostName)
    : TZT_BaseDevice(logId, sourceIndex, event, resetEventOnEmpty),
      HostName(hostName),
      DeviceAddress(deviceAddress),
      CommandPort(GetNetworkDeviceHooks().CommandPort),
      DeviceText(deviceAddress + ":" + std::to_string(CommandPort)),
      hooks_(GetNetworkDeviceHooks()) {
  DeviceType = ZT_Remote;
  OwnCommandQueue = true;
  PortName = deviceAddress;
  // A bad address is logged and construction goes on; the object exists with an address that could
  // not be parsed.
  if (!ParseIPv4Address(deviceAddress, deviceAddressValue_))
    LogError(LogId, LogPrefix + ".Create: invalid address " + deviceAddress);
  LogLine(LogId, LogPrefix + ".Created: " + ToString() + ", Self=" + PointerToStr(this));
}

TZT_NetworkDevice::~TZT_NetworkDevice() {
  // Must come first: the recovery thread works on this object and on the same connection that is
  // closed below.
  JoinRecovery();
  try {
    if (!ClosePort()) LogError(LogId, LogPrefix + ".Destroy: ClosePort failed");
  } catch (const std::exception& e) {
    LogException(LogId, LogPrefix + ".Destroy: ClosePort failed", e);
  }
  // A close that could not reach the counter leaves the server running.
  JoinTryThread();
  DisconnectRequested = true;
  StopServerThreads();
}

std::string TZT_NetworkDevice::ToString() const {
  std::string s = "ZT_Network: Device=" + DeviceText;
  // The lock is dropped before ServerActive is called, because that takes serverLock_ again and a
  // std::mutex locked twice by one thread hangs.
  bool exists = false;
  {
    std::lock_guard<std::mutex> lock(serverLock_);
    exists = server_ != nullptr;
  }
  if (exists) s += ", Server=" + ServerAddressText() + ", active=" + BoolText(ServerActive());
  return s + ", PeerType=" + PeerTypeName(peer_.load());
}

std::unique_ptr<TZT_NetworkDevice> CreateNetworkDevice(int32_t logId, int32_t sourceIndex, TZT_Event* event,
                                                       bool resetEventOnEmpty, const std::string& address,
                                                       const std::string& hostName, uint16_t serverPort,
                                                       bool lowLevelLog) {
  auto d = std::make_unique<TZT_NetworkDevice>(logId, sourceIndex, event, resetEventOnEmpty, address, hostName);
  d->SetServerPort(serverPort);
  d->SetLowLevelLog(lowLevelLog);
  return d;
}

// ---- what the server threads leave for the owner ---------------------------------------------------

void TZT_NetworkDevice::PostError(ZT_Result code, const std::string& text) {
  // Waits in errors_ until TakeServerState collects it, so ErrorCode and ErrorText are not written
  // from a server thread here.
  errors_.Push({code, 0, text});
}

// Also used to put an error back after StopServer or StopData, which may have replaced the one
// that the caller should see.
void TZT_NetworkDevice::SetError(ZT_Result code, const std::string& text) {
  ErrorCode = code;
  ErrorText = text;
}

// Returns true only when a new peer type was taken over; the peek methods then deliver nothing for
// that one call. It can also stop the server, so it must not be called with serverLock_ or
// dataLock_ held.
bool TZT_NetworkDevice::TakeServerState() {
  bool peerChanged = false;
  const uint8_t p = peer_.load();
  if (p != ZT_PeerUnknown && PeerType != p) {
    PeerType = TZT_PeerType(p);
    peerChanged = true;
  }
  const uint8_t u = cfUser_.load();
  // Compared with the last value taken over, not with CFUserID. A user id that the owner changed
  // in the meantime is therefore not set back on the next poll.
  if (u != appliedCfUser_) {
    appliedCfUser_ = u;
    if (u != CFUserID) SetCFUserID(u);
  }
  cfUserMirror_ = CFUserID.load();
  CFBufferAmount = cfAmount_.load();
  RepeatAddress = int32_t(lastReadPos_.load());
  const uint8_t s = startState_.load();
  // Taken over once: after StartState is known, later values from the server threads are ignored
  // until it is unknown again.
  if (StartState == ZT_StartUnknown && s != ZT_StartUnknown) {
    LogLine(LogId, LogPrefix + ".CheckTimeStampBytes Timestamp found");
    SetDeviceStartState(s);
  }
  // The errors before the stop: the error of an end by the counter is never taken without its stop.
  TakeQueuedError(errors_);
  // The exchange reads and clears the flag in one step, so one end of the connection stops the
  // server once.
  if (stopPending_.exchange(false)) {
    LogLine(LogId, LogPrefix + ": data connection ended by the counter -> stop server");
    // StopServer can overwrite the error, so the reason for the stop is saved and put back.
    const ZT_Result code = ErrorCode;
    const std::string text = ErrorText;
    StopServer();
    SetError(code, text);
    IsOpen = false;
    closedByCounter_ = true;
  }
  return peerChanged;
}

// ---- base operations --------------------------------------------------------------------------------

uint32_t TZT_NetworkDevice::GetSerialNumberValue() {
  // A valid number is returned without touching the device. For peers other than Coldfire no read
  // is tried, so the result can be a value that is not marked valid; check SerialNumberValid.
  if (SerialNumberValid) return SerialNumberValue;
  if (PeerType == ZT_PeerColdfire) ReadFlash();
  return SerialNumberValue;
}

// The result is false on both paths. What the call does is apply the pending server state,
// including a stop, which shows in IsOpen.
bool TZT_NetworkDevice::CheckDeviceClosed() {
  if (Busy()) return false;
  TakeServerState();
  return false;
}

void TZT_NetworkDevice::InterruptReset() {
  // Clears the error only after a counted interruption, so that ordinary successful reads leave
  // other errors alone.
  if (InterruptCount == 0) return;
  LogLine(LogId, "### NetworkDevice: Fehler Empfangsunterbrechung zurücksetzen ###");
  InterruptCount = 0;
  ClearLastError();
}

// True when the read is to end without data (tools mode).
bool TZT_NetworkDevice::NoDataHandling(const char* op) {
  if (ContextToolFlag) {
    LogLine(LogId, fmt::format("NetworkDevice.{}: ToolsModus nichts gelesen", op));
    return true;
  }
  if (ReceiveTimeExceeded()) {
    // If data has come before, silence is treated as a lost connection and recovered. If none ever
    // came, the measuring hardware is blamed and a reconnect is not tried.
    if (ReceivedSec != 0) {
      RecoverFromTCPError();
    } else {
      SetError(ZT_HardwareFault, "NetworkDevice does not send measurement data: Please check measurement hardware!");
      LogError(LogId, ErrorText + " -> no recover");
    }
  }
  return false;
}

std::string TZT_NetworkDevice::DeviceRead(uint32_t n) {
  if (Busy()) return {};
  TakeServerState();
  std::string s = TZT_BaseDevice::DeviceRead(n);
  if (s.empty()) {
    if (NoDataHandling("DeviceRead")) return s;
  } else {
    InterruptReset();
  }
  // Also reached after an empty read, unless tools mode has returned above.
  CheckReconnect();
  return s;
}

std::string TZT_NetworkDevice::ToolsRead(uint32_t n) {
  if (Busy()) return {};
  TakeServerState();
  const int32_t step = FlashReadStatus();
  if (step == 1 || step == 2) {
    LogLine(LogId, "NetworkDevice.ToolsRead -> ReadFlash");
    ReadFlash();
  }
  return TZT_BaseDevice::ToolsRead(n);
}

bool TZT_NetworkDevice::ConfirmPeekedData(uint32_t n) {
  if (Busy()) return false;
  TakeServerState();
  const bool r = TZT_BaseDevice::ConfirmPeekedData(n);
  if (r) {
    InterruptReset();
    // The report reader takes its data by peeking and confirming: the daily
    // reconnect follows a confirmed read as it follows DeviceRead.
    CheckReconnect();
  }
  return r;
}

std::string TZT_NetworkDevice::PeekAnsi(uint32_t n) {
  // The read that sees a new peer type delivers nothing, so that the report
  // reader chooses its routine before it frames anything.
  if (Busy() || TakeServerState()) return {};
  std::string s = TZT_BaseDevice::PeekAnsi(n);
  // Asking for 0 bytes gives an empty string by nature and must not count as silence.
  if (s.empty() && n > 0) NoDataHandling("PeekAnsi");
  return s;
}

bool TZT_NetworkDevice::PeekChar(uint8_t& c) {
  if (Busy() || TakeServerState()) return false;
  const bool r = TZT_BaseDevice::PeekChar(c);
  if (!r) NoDataHandling("PeekChar");
  return r;
}

std::string TZT_NetworkDevice::PeekData(uint32_t n) {
  if (Busy() || TakeServerState()) return {};
  // Calls the base peek directly. Going through PeekAnsi of this class would run the silence
  // handling twice for one poll.
  std::string s = TZT_BaseDevice::PeekAnsi(n);
  if (s.empty() && n > 0) NoDataHandling("PeekData");
  return s;
}

// ---- connection -----------------------------------------------------------------------------------------

void TZT_NetworkDevice::SetServerPort(uint16_t port) {
  const uint16_t old = ServerPort.load();
  LogLine(LogId, fmt::format("{}.SetServerPort old={} new={}", LogPrefix, old, port));
  // Port 0 means not set yet. The first port stays for the life of the object: setting the same
  // one again does nothing, and a different one is refused with an error line.
  if (old == 0) {
    ServerPort = port;
  } else if (port != old) {
    LogError(LogId, LogPrefix + ".SetServerPort failed, already running");
  }
}

void TZT_NetworkDevice::SetServerIP(const std::string& text) {
  std::string bytes;
  try {
    bytes = StrToIPv4Bytes(text);
  } catch (const std::exception&) {
    // Text that cannot be parsed is still stored as given; only the byte form is left empty, which
    // makes ServerAddressBytes return nothing.
    bytes.clear();
  }
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    serverIP_ = text;
    serverIPBytes_ = bytes;
  }
  LogLine(LogId, LogPrefix + ".ServerIP: " + text + " = 0x" + StringToHex(bytes));
}

std::string TZT_NetworkDevice::GetServerIP() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return serverIP_;
}

std::string TZT_NetworkDevice::ServerAddressText() const {
  const std::string ip = GetServerIP();
  return (ip.empty() ? std::string("0.0.0.0") : ip) + ":" + std::to_string(ServerPort.load());
}

std::string TZT_NetworkDevice::ServerAddressBytes() const {
  std::string b;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    b = serverIPBytes_;
  }
  if (b.empty()) return {};
  // Address bytes, a colon, then the port as bytes. An empty result means that there is no usable
  // address.
  return b + ":" + WordToBytesBE(ServerPort.load());
}

bool TZT_NetworkDevice::ServerActive() const {
  // Takes serverLock_ itself, so the caller must not hold it; the same goes for DataConnected and
  // dataLock_.
  std::lock_guard<std::mutex> lock(serverLock_);
  return server_ != nullptr && server_->IsListening() && !server_->IsShutdown();
}

bool TZT_NetworkDevice::DataConnected() const {
  std::lock_guard<std::mutex> lock(dataLock_);
  return dataConnection_ != nullptr && dataConnection_->IsConnected() && !dataConnection_->IsShutdown();
}

bool TZT_NetworkDevice::Ping(const std::string& address, std::string& reply) {
  reply.clear();
  if (hooks_.Ping) return hooks_.Ping(address, kPingTimeoutMs, reply);
  return PingHost(address, kPingTimeoutMs, reply);
}

bool TZT_NetworkDevice::CheckIP(const std::string& address) {
  const TTicks start = GetTickCountMs();
  try {
    std::string reply;
    const bool ok = Ping(address, reply);
    // Empty after a successful ping, otherwise the reason, which OpenPort appends to its error
    // text.
    PingReply = ok ? std::string() : reply;
    if (!ok)
      LogError(LogId,
               fmt::format("{}.CheckIP {} failed: {} ({} ms)", LogPrefix, address, PingReply, TicksSince(start)));
    return ok;
  } catch (const std::exception& e) {
    PingReply = e.what();
    LogException(LogId, LogPrefix + ".CheckIP failed", e);
    return false;
  }
}

bool TZT_NetworkDevice::OpenPort(std::string& errorText) {
  // Comes before the IsOpen test, because a stop left by the server threads clears IsOpen. Without
  // it, a connection the counter has already ended would be reported as open.
  TakeServerState();
  if (IsOpen) return true;
  // Zero keeps CheckReconnect quiet until an open has succeeded.
  OpenTicks = 0;
  LogLine(LogId, LogPrefix + ".OpenPort " + DeviceText + (BlockingIO ? " (BlockingIO)" : ""));
  if (!CheckIP(DeviceAddress)) {
    SetError(ZT_Err_ConnectFailed,
             "No connection to network device " + DeviceAddress + (PingReply.empty() ? "" : ": " + PingReply));
    LogError(LogId, LogPrefix + ".OpenPort failed " + DeviceText + ": " + ErrorText);
    errorText = ErrorText;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(processLock_);
    espSynced_ = false;
  }
  // These copies of the user id are reset together. If cfUser_ kept an old value while
  // appliedCfUser_ was 255, the next TakeServerState would apply the id of the previous
  // connection.
  CFUserID = 255;
  appliedCfUser_ = 255;
  cfUser_ = 255;
  cfUserMirror_ = 255;
  CFBufferAmount = 0;
  cfAmount_ = 0;
  // Zero switches the silence check off, so that time without data before this open is not held
  // against the new connection.
  LastDataTime = 0;

  bool ok = StartServer();
  if (ok) {
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      if (attempt > 0) Sleep(100);
      ok = StartData();
      if (ok) {
        // A started request is not enough; the data connection itself must come up. The loop waits
        // at most 20 * 50 = 1000 ms and ends early once it is there.
        for (int i = 0; i < kDataWaitSteps && !DataConnected(); ++i) Sleep(kDataWaitStepMs);
        if (!DataConnected()) {
          SetError(ZT_Err_RequestFailed, "No Data connection to " + DeviceAddress + ". Please check firewall settings");
          LogError(LogId, LogPrefix + ".OpenPort: " + ErrorText);
          ok = false;
        }
      }
      // A failed attempt may have left a registration on the counter, so it is undone before the
      // next try. The error is saved first because StopData can replace it.
      if (!ok && DeviceDisconnectNeccessary) {
        const ZT_Result code = ErrorCode;
        const std::string text = ErrorText;
        StopData();
        // After "ab" the DISCONN of an old registration may have freed the slot.
        if (ErrorCode == ZT_No_Err) SetError(code, text);
        // Turned into a repeat request, so that the loop tries again now that the disconnect may
        // have freed a place.
        if (ErrorCode == ZT_TooManyUser) ErrorCode = ZT_Err_RepeatRequest;
        if (ContextToolFlag) break;
      }
      // Repeat requests alone lead to another attempt; other errors, such as the missing data
      // connection above, end the loop at once.
      if (ok || ErrorCode != ZT_Err_RepeatRequest) break;
    }
    if (!ok) {
      const ZT_Result code = ErrorCode;
      const std::string text = ErrorText;
      StopServer();
      SetError(code, text);
    }
  }
  if (ok && ContextToolFlag) {
    if (PeerType == ZT_PeerColdfire) ok = DeviceWrite(std::string(1, '\x80'));
    // The counterpart, 85 11, is sent by ClosePort in tools mode. If a write fails here, the
    // server is stopped again and the open fails as a whole.
    if (ok) ok = DeviceWrite(std::string("\x85\x10", 2));
    if (!ok) {
      const ZT_Result code = ErrorCode;
      const std::string text = ErrorText;
      StopServer();
      SetError(code, text);
    }
  }
  IsOpen = ok;
  if (ok) {
    ClearLastError();
    closedByCounter_ = false;
    LogLine(LogId, LogPrefix + ".OpenPort ok " + DeviceText);
    // The period until the regular reconnect starts here.
    OpenTicks = NowTick();
  } else {
    LogLine(LogId, LogPrefix + ".OpenPort failed " + DeviceText);
    // Only the text changes. The code stays ZT_Err_RepeatRequest, by which Reopen decides to try
    // again.
    if (ErrorCode == ZT_Err_RepeatRequest)
      ErrorText = "Connect to " + DeviceText + " failed - command execution denied";
    errorText = ErrorText;
  }
  return ok;
}

bool TZT_NetworkDevice::ClosePort() {
  // Waits for a recovery to end before touching the connection. On the recovery thread itself it
  // returns at once, which lets Reopen and Reconnect call ClosePort.
  JoinRecovery();
  TakeServerState();
  if (!IsOpen) return true;
  LogLine(LogId, "### Close NetworkDevice " + DeviceText + " ###");
  JoinTryThread();
  if (!CheckIP(DeviceAddress)) {
    LogError(LogId, "TZT_NetworkDevice.ClosePort " + DeviceText + ": no connection -> do not send DISCONNECT");
    // The counter cannot be told about the disconnect, so the open registration is noted in the
    // shared list. The server is left running in this case, and the result is false.
    AddMissingDisconnect(MissingEntry(UserForRequests(), ServerPort.load()));
    IsOpen = false;
    std::lock_guard<std::mutex> lock(dataLock_);
    if (dataConnection_) {
      DisconnectRequested = true;
      dataConnection_->Shutdown();
    }
    return false;
  }
  if (ContextToolFlag) DeviceWrite(std::string("\x85\x11", 2));
  // A context change makes the disconnect request necessary, even if it was not before.
  if (ContextChanged) {
    DeviceDisconnectNeccessary = true;
    ContextChanged = false;
  }
  bool stopped = false;
  for (int i = 0; i < kRepeatCalls; ++i) {
    stopped = StopData();
    if (stopped || ErrorCode != ZT_Err_RepeatRequest) break;
  }
  if (stopped) {
    // The counter gets time to close the data connection itself before it is forced. The lock is
    // taken after the wait, since DataConnected needs it in each round.
    for (int i = 0; i < kCloseWaitSteps && DataConnected(); ++i) Sleep(kCloseWaitStepMs);
    std::lock_guard<std::mutex> lock(dataLock_);
    if (dataConnection_ && !dataConnection_->IsShutdown()) {
      LogLine(LogId, "### NetworkDevice.ClosePort: DeviceDataConnection NOT closed -> force");
      DisconnectRequested = true;
      dataConnection_->Shutdown();
    } else if (dataConnection_) {
      LogLine(LogId, "### NetworkDevice.ClosePort: DeviceDataConnection still there, not connected");
    }
  }
  // Runs even when StopData failed, and its result alone is what the caller gets.
  const bool r = StopServer();
  IsOpen = false;
  return r;
}

// ---- recovery -----------------------------------------------------------------------------------------------

bool TZT_NetworkDevice::ReceiveTimeExceeded() {
  const TTicks last = LastDataTime.load();
  // Zero means that no time has been recorded, so there is no silence to measure. A gap of exactly
  // the limit is still accepted.
  if (last == 0 || TicksSince(last) <= kNetReceiveTimeoutMs) return false;
  LogError(LogId, "NetworkDevice: ReceiveTimeExceeded");
  return true;
}

void TZT_NetworkDevice::CancelTracked() {
  std::lock_guard<std::mutex> lock(tryLock_);
  // A count and not a flag, because the owner in JoinRecovery and the recovery thread in
  // JoinTryThread can cancel at the same time. It falls back to its old value only after both have
  // resumed.
  ++cancelTracked_;
  for (auto& s : tracked_) s->Shutdown();
}

void TZT_NetworkDevice::ResumeTracked() {
  std::lock_guard<std::mutex> lock(tryLock_);
  --cancelTracked_;
}

void TZT_NetworkDevice::JoinTryThread() {
  if (!TryThread) return;
  // Shutting the sockets down first lets a test blocked on the network return, so the join does
  // not wait for its time-out.
  CancelTracked();
  TryThread->Join();
  TryThread.reset();
  ResumeTracked();
}

// Works as a state machine over several polls: the first silence starts a test, a later one reads
// its result. TryIsRunning is 0 when idle and 1 while the test runs; other values lead to the
// evaluation below. No path waits here for a reopen, since that is handed to the recovery thread.
bool TZT_NetworkDevice::RecoverFromTCPError() {
  if (ContextToolFlag) return true;
  FErrorFlags |= 0x02;
  LogLine(LogId, fmt::format("{}.RecoverFromTCPError FErrorFlags={:02X}", LogPrefix, FErrorFlags.load()));
  if (!DataConnected()) {
    LogLine(LogId, LogPrefix + ".RecoverFromTCPError connection for measurement data already closed");
    StartRecovery("Reopen", [this] { Reopen(); });
    return true;
  }
  switch (TryIsRunning.load()) {
    case 0:
      // With interruptions already counted, the existing message with its number stays in place.
      if (InterruptCount == 0)
        SetError(ZT_Err_DataTransferInterrupted, "Network device: Data transfer interrupted. Please wait...");
      JoinTryThread();
      // Set before the thread starts, so that this 1 cannot overwrite a value stored by the test.
      TryIsRunning = 1;
      TryThread = std::make_unique<TTCPThread>(
          LogId, [this](void*) { return TestDataConnected(); }, this);
      // Grants another full receive period before the silence check fires again.
      LastDataTime = NowTick();
      return true;
    case 1:
      LastDataTime = NowTick();
      return true;
    default:
      break;
  }
  JoinTryThread();
  const uint8_t code = TryErrorCode.load();
  if (TryResult.load()) {
    // The first good answer is trusted and bit 0x04 remembers it. If silence returns and a second
    // test is also answered while the bit is still set, requests work but data does not come, and
    // the port is closed and reopened.
    if ((FErrorFlags.load() & 0x04) == 0) {
      FErrorFlags |= 0x04;
      InterruptCount = 0;
      LastDataTime = NowTick();
      ClearLastError();
      LogLine(LogId, "##### RecoverFromTCPError END, Verbindung besteht noch #####");
      TryIsRunning = 0;
      return true;
    }
    LogLine(LogId, fmt::format("{}.RecoverFromTCPError FErrorFlags={:02X} TRY-Request antwortet ok, aber kein "
                               "Empfang -> ClosePort",
                               LogPrefix, FErrorFlags.load()));
    StartRecovery("ClosePort, Reopen", [this] {
      ClosePort();
      Reopen();
    });
    return true;
  }
  // These codes point to a network that is down for now. The connection is kept and the test
  // repeated at the next silence, since a reopen would fail as well.
  if (code == ZT_Err_ConnectFailed || code == ZT_Err_RequestTimeout || code == ZT_Err_RequestFailed ||
      code == ZT_Err_RepeatRequest || code == ZT_Err_PingFailed) {
    FErrorFlags &= uint8_t(~0x04);
    // Asked again because data may have arrived while the test ran; then the interruption is over.
    // Otherwise it is counted, and the message asks the user to check the device from the fourth
    // count on.
    if (ReceiveTimeExceeded()) {
      ++InterruptCount;
      SetError(ZT_Result(code),
               fmt::format("Network device: Data transfer interrupted ({}). {}", InterruptCount,
                           InterruptCount > 3 ? "Please check device and network." : "Please wait..."));
      LastDataTime = NowTick();
      LogError(LogId, "(" + ResultCodeName(ErrorCode) + ") " + ErrorText);
    } else {
      InterruptCount = 0;
      ClearLastError();
      LogLine(LogId, "##### RecoverFromTCPError END, Messdaten empfangen #####");
    }
    TryIsRunning = 0;
    return true;
  }
  // What remains are other error codes, taken to mean that the counter no longer knows this
  // connection, so it is opened anew.
  LogLine(LogId, "##### RecoverFromTCPError TRY-Request failed -> CF lost connection");
  FErrorFlags &= uint8_t(~0x04);
  StartRecovery("Reopen", [this] { Reopen(); });
  return true;
}

bool TZT_NetworkDevice::Reopen() {
  reopenPending_ = false;
  TryIsRunning = 0;
  JoinTryThread();
  {
    // This block ends before ClosePort, which locks dataLock_ itself and would hang if it were
    // still held.
    std::lock_guard<std::mutex> lock(dataLock_);
    if (dataConnection_ && !dataConnection_->IsShutdown()) {
      LogLine(LogId, LogPrefix + ".RecoverFromTCPError: disconnect data connection");
      DisconnectRequested = true;
      dataConnection_->Shutdown();
    }
  }
  // The result is not needed: IsOpen is false after ClosePort on its normal paths, so OpenPort
  // below does a real open and not its early return.
  ClosePort();
  InterruptCount = 0;
  // Saved before the loop, because OpenPort resets CFUserID to 255.
  reopenUserId_ = CFUserID;
  bool ok = false;
  for (int i = 0; i < kConnectAttempts && !recoveryCancel_.load(); ++i) {
    std::string error;
    ok = OpenPort(error);
    if (ok) {
      LogLine(LogId, "##### RecoverFromTCPError: reopened  #####################");
      ClearLastError();
      Reconnected = true;
      break;
    }
    if (ErrorCode == ZT_Err_RepeatRequest) {
      LogLine(LogId, "#### RecoverFromTCPError: retry reopen");
      continue;
    }
    // Replaces the text but keeps the error code of the failed open.
    ErrorText = "Network device lost, connection closed!";
    break;
  }
  QMX_STRING_RESTRICT_OFF
  LogError(LogId, "(" + ResultCodeName(ErrorCode) + ") " + ErrorText);
  QMX_STRING_RESTRICT_ON
  LogLine(LogId, LogPrefix + ".RecoverFromTCPError END #####");
  return ok;
}

void TZT_NetworkDevice::CheckReconnect() {
  // A recovery just started by this read owns the connection state now.
  if (Busy()) return;
  if (OpenTicks == 0 || TicksSince(OpenTicks) <= kNetReconnectPeriodMs) return;
  // StartRecovery would refuse here, as recovering_ is already set, so the work is done directly
  // on this thread.
  if (tOnRecoveryThread) {
    Reconnect();
    return;
  }
  StartRecovery("Reconnect", [this] { Reconnect(); });
}

// The acquire pairs with the release at the end of the recovery, so a caller that sees false also
// sees what the recovery wrote. The recovery thread is let through, because its own work uses
// these methods.
bool TZT_NetworkDevice::Busy() const { return recovering_.load(std::memory_order_acquire) && !tOnRecoveryThread; }

void TZT_NetworkDevice::StartRecovery(const char* what, std::function<void()> work) {
  // One recovery at a time: a request during a running one is dropped, not queued. A finished
  // thread is joined before its object is replaced.
  if (recovering_.load()) return;
  if (recoveryThread_) {
    recoveryThread_->Join();
    recoveryThread_.reset();
  }
  LogLine(LogId, fmt::format("{}.StartRecovery {}", LogPrefix, what));
  recoveryCancel_ = false;
  // Set before the thread exists. Otherwise a quick recovery could clear the flag first and this
  // store would leave the device busy for good.
  recovering_.store(true, std::memory_order_release);
  recoveryThread_ = std::make_unique<TTCPThread>(
      LogId,
      [this, work = std::move(work)](void*) {
        tOnRecoveryThread = true;
        // An exception must not skip the lines below, which end the busy state.
        try {
          work();
        } catch (const std::exception& e) {
          LogException(LogId, LogPrefix + ".Recovery failed", e);
        }
        tOnRecoveryThread = false;
        recovering_.store(false, std::memory_order_release);
        // The reads take the outcome on the next poll.
        if (ReceiveEvent) ReceiveEvent->SetEvent();
        return true;
      },
      this);
}

void TZT_NetworkDevice::JoinRecovery() {
  // A thread cannot join itself, so calls from within the recovery return at once.
  if (tOnRecoveryThread || !recoveryThread_) return;
  if (recovering_.load()) {
    LogLine(LogId, LogPrefix + ".JoinRecovery: cancel the running recovery");
    // Set before the sockets are shut down, so that the attempt broken off by CancelTracked is not
    // followed by another in Reopen.
    recoveryCancel_ = true;
    CancelTracked();
    recoveryThread_->Join();
    ResumeTracked();
  } else {
    recoveryThread_->Join();
  }
  recoveryThread_.reset();
}

void TZT_NetworkDevice::Reconnect() {
  LogLine(LogId, "CheckReconnect: more than one day elapsed");
  if (!ClosePort()) {
    LogError(LogId, "CheckReconnect: close failed");
    return;
  }
  // Set before OpenPort, so it is in place during the open, and withdrawn if that fails.
  ReconnectRequested = true;
  std::string error;
  if (!OpenPort(error)) {
    LogError(LogId, "CheckReconnect: open failed " + ErrorText);
    ReconnectRequested = false;
    // From now on this is a loss of data like any other: the silence check
    // reopens the connection.
    LastDataTime = NowTick();
    reopenPending_ = true;
  }
}

}  // namespace qmx
