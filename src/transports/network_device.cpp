#include "transports/network_device.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <typeinfo>

#include "base/circular_buffer.h"
#include "base/event_thread.h"
#include "base/logger.h"
#include "base/netaddr.h"
#include "base/report_frame.h"
#include "base/socket.h"
#include "base/utils.h"
#include "protocol/esp_framing.h"

namespace qmx {

namespace {

constexpr int32_t kPingTimeoutMs = 1500;
constexpr int kConnectAttempts = 4;
// Set on a device's recovery thread while it runs the recovery.
thread_local bool tOnRecoveryThread = false;
constexpr int kDataWaitSteps = 20;
constexpr int kDataWaitStepMs = 50;
constexpr int kCloseWaitSteps = 20;
constexpr int kCloseWaitStepMs = 10;
constexpr int kRepeatCalls = 4;
constexpr int kServerReadMs = 1000;
// Further bytes of a CONNECT answer after the first ones.
constexpr int kConnectAnswerTailMs = 30;
constexpr uint32_t kMaxCmdLength = 255;

struct THookStore {
  std::mutex Lock;
  TNetworkDeviceHooks Hooks;
};

THookStore& Hooks() {
  static THookStore store;
  return store;
}

struct TMissingStore {
  std::mutex Lock;
  std::vector<std::string> Entries;
};

TMissingStore& Missing() {
  static TMissingStore store;
  return store;
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TTicks NowTick() { return std::max<TTicks>(1, GetTickCountMs()); }

std::string MissingEntry(uint8_t user, uint16_t port) { return fmt::format("UserID={}Port={:04X}", user, port); }

// The bytes at the start may begin a block header or a frame that is not
// complete yet.
bool MayBeginBlockOrFrame(std::string_view bytes) {
  const size_t n = std::min<size_t>(4, bytes.size());
  if (bytes.substr(0, n) == EspFrameMagic.substr(0, n) && bytes.size() < FrameHeaderSize) return true;
  if (bytes.size() >= CdcHeaderSize) return false;
  for (size_t i = 0; i < n; ++i)
    if (uint8_t(bytes[i]) != 0xBF) return false;
  return true;
}

// The position of the next block header from `from` on (a complete valid
// one, or the start of one cut off by the end); npos when there is none.
size_t FindBlockHeader(const std::string& bytes, size_t from) {
  for (size_t p = from; p < bytes.size(); ++p) {
    if (uint8_t(bytes[p]) != 0xBF) continue;
    const std::string_view rest = std::string_view(bytes).substr(p);
    if (rest.size() < CdcHeaderSize) {
      if (MayBeginBlockOrFrame(rest)) return p;
      continue;
    }
    TCDCHeaderBlock h;
    if (ParseCdcHeader(rest, h) == 0) return p;
  }
  return std::string::npos;
}

// Start state from the time stamp report in a payload; unknown when none.
uint8_t StartStateOf(const std::string& bytes) {
  static const std::string marker("\x08\x70\x16", 3);
  const auto p = bytes.find(marker);
  if (p == std::string::npos || bytes.size() < p + marker.size() + 4) return ZT_StartUnknown;
  return bytes.compare(p + marker.size(), 4, std::string("\x00\x00\x00\x01", 4)) == 0 ? ZT_ColdStart : ZT_WarmStart;
}

bool IsFramAccess(const std::string& c) {
  if (c.size() >= 2 && uint8_t(c[0]) == 0x85 && (uint8_t(c[1]) == 0x23 || uint8_t(c[1]) == 0x43)) return true;
  return !c.empty() && (uint8_t(c[0]) == 0x02 || uint8_t(c[0]) == 0x03);
}

// Commands after which the counter restarts its data stream.
bool RestartsStream(const std::string& c) {
  if (c.empty()) return false;
  const uint8_t b = uint8_t(c[0]);
  return b >= 0x80 && b != 0x85 && !(b >= 0xBC && b <= 0xBF);
}

std::string EndpointText(uint32_t address, uint16_t port) { return fmt::format("{}:{}", IPv4ToStr(address), port); }

}  // namespace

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

std::string LocalAddressToward(const std::string& address) {
  uint32_t a = 0;
  if (!ParseIPv4Address(address, a)) return {};
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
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
  if (!ParseIPv4Address(deviceAddress, deviceAddressValue_))
    LogError(LogId, LogPrefix + ".Create: invalid address " + deviceAddress);
  LogLine(LogId, LogPrefix + ".Created: " + ToString() + ", Self=" + PointerToStr(this));
}

TZT_NetworkDevice::~TZT_NetworkDevice() {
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
  errors_.Push({code, 0, text});
}

void TZT_NetworkDevice::SetError(ZT_Result code, const std::string& text) {
  ErrorCode = code;
  ErrorText = text;
}

bool TZT_NetworkDevice::TakeServerState() {
  bool peerChanged = false;
  const uint8_t p = peer_.load();
  if (p != ZT_PeerUnknown && PeerType != p) {
    PeerType = TZT_PeerType(p);
    peerChanged = true;
  }
  const uint8_t u = cfUser_.load();
  if (u != appliedCfUser_) {
    appliedCfUser_ = u;
    if (u != CFUserID) SetCFUserID(u);
  }
  cfUserMirror_ = CFUserID.load();
  CFBufferAmount = cfAmount_.load();
  RepeatAddress = int32_t(lastReadPos_.load());
  const uint8_t s = startState_.load();
  if (StartState == ZT_StartUnknown && s != ZT_StartUnknown) {
    LogLine(LogId, LogPrefix + ".CheckTimeStampBytes Timestamp found");
    SetDeviceStartState(s);
  }
  if (stopPending_.exchange(false)) {
    LogLine(LogId, LogPrefix + ": data connection ended by the counter -> stop server");
    const ZT_Result code = ErrorCode;
    const std::string text = ErrorText;
    StopServer();
    SetError(code, text);
    IsOpen = false;
    closedByCounter_ = true;
  }
  TakeQueuedError(errors_);
  return peerChanged;
}

// ---- base operations --------------------------------------------------------------------------------

uint32_t TZT_NetworkDevice::GetSerialNumberValue() {
  if (SerialNumberValid) return SerialNumberValue;
  if (PeerType == ZT_PeerColdfire) ReadFlash();
  return SerialNumberValue;
}

bool TZT_NetworkDevice::CheckDeviceClosed() {
  if (Busy()) return false;
  TakeServerState();
  return false;
}

void TZT_NetworkDevice::InterruptReset() {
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
  std::string s = TZT_BaseDevice::PeekAnsi(n);
  if (s.empty() && n > 0) NoDataHandling("PeekData");
  return s;
}

// ---- connection -----------------------------------------------------------------------------------------

void TZT_NetworkDevice::SetServerPort(uint16_t port) {
  const uint16_t old = ServerPort.load();
  LogLine(LogId, fmt::format("{}.SetServerPort old={} new={}", LogPrefix, old, port));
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
  return b + ":" + WordToBytesBE(ServerPort.load());
}

bool TZT_NetworkDevice::ServerActive() const {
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

bool TZT_NetworkDevice::StartServer() {
  {
    std::lock_guard<std::mutex> lock(serverLock_);
    if (server_) return true;
  }
  std::shared_ptr<TcpListener> listener;
  try {
    listener = std::make_shared<TcpListener>();
  } catch (const std::exception& e) {
    SetError(ZT_Err_CreateServerFailed, ReplaceLineBreaks(e.what(), ' '));
    LogError(LogId, LogPrefix + ".StartServer: " + ErrorText);
    return false;
  }
  ServerPortAuto = ServerPort.load() == 0;
  // Bind to the address used toward the counter only.
  std::string ip = GetServerIP();
  if (ip.empty()) {
    ip = LocalAddressToward(DeviceAddress);
    if (!ip.empty()) SetServerIP(ip);
  }
  try {
    listener->Listen(ip, ServerPort.load(), 4);
  } catch (const std::exception& e) {
    SetError(ZT_Err_StartServerFailed, ReplaceLineBreaks(e.what(), ' '));
    LogError(LogId, LogPrefix + ".StartServer: " + ErrorText);
    return false;
  }
  if (ServerPortAuto) ServerPort = listener->Port();
  const uint16_t port = ServerPort.load();
  refused_ = 0;
  TConnectionServer* server = nullptr;
  {
    std::lock_guard<std::mutex> lock(serverLock_);
    server_ = listener;
    if (!connections_) connections_ = std::make_unique<TConnectionServer>(ServerHandlers(), kServerReadMs, true);
    server = connections_.get();
  }
  server->Start(listener);
  LogLine(LogId, fmt::format(" Server started on port: {} = 0x{:04X} ({})", port, port, ServerAddressText()));
  return true;
}

void TZT_NetworkDevice::StopServerThreads() {
  std::shared_ptr<TcpListener> listener;
  TConnectionServer* server = nullptr;
  {
    std::lock_guard<std::mutex> lock(serverLock_);
    listener = std::move(server_);
    server = connections_.get();
  }
  // A connection thread may wait in a request of its own: woken as well.
  CancelTracked();
  if (server) server->Stop();
  ResumeTracked();
  {
    std::lock_guard<std::mutex> lock(dataLock_);
    dataConnection_.reset();
  }
  if (listener) listener->Close();
}

size_t TZT_NetworkDevice::OpenConnections() {
  TConnectionServer* server = nullptr;
  {
    std::lock_guard<std::mutex> lock(serverLock_);
    server = connections_.get();
  }
  return server ? server->OpenConnections() : 0;
}

bool TZT_NetworkDevice::StopServer() {
  {
    std::lock_guard<std::mutex> lock(serverLock_);
    if (!server_) return true;
  }
  bool ok = true;
  try {
    const bool due = DeviceDisconnectNeccessary || DataConnected();
    StopData();
    if (due)
      for (int i = 0; i < kCloseWaitSteps && OpenConnections() > 0; ++i) Sleep(kCloseWaitStepMs);
    const size_t remaining = OpenConnections();
    if (remaining > 0)
      LogError(LogId, fmt::format("StopServer: Server has still connections({}) -> clear it", remaining));
    DisconnectRequested = true;
    const std::string address = ServerAddressText();
    StopServerThreads();
    DisconnectRequested = false;
    LogLine(LogId, "Server stopped: " + address);
  } catch (const std::exception& e) {
    SetError(ZT_Err_StopServerFailed, ReplaceLineBreaks(e.what(), ' '));
    LogException(LogId, LogPrefix + ".StopServer failed", e);
    StopServerThreads();
    ok = false;
  }
  return ok;
}

bool TZT_NetworkDevice::OpenPort(std::string& errorText) {
  TakeServerState();
  if (IsOpen) return true;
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
  CFUserID = 255;
  appliedCfUser_ = 255;
  cfUser_ = 255;
  cfUserMirror_ = 255;
  CFBufferAmount = 0;
  cfAmount_ = 0;
  LastDataTime = 0;

  bool ok = StartServer();
  if (ok) {
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      if (attempt > 0) Sleep(100);
      ok = StartData();
      if (ok) {
        for (int i = 0; i < kDataWaitSteps && !DataConnected(); ++i) Sleep(kDataWaitStepMs);
        if (!DataConnected()) {
          SetError(ZT_Err_RequestFailed, "No Data connection to " + DeviceAddress + ". Please check firewall settings");
          LogError(LogId, LogPrefix + ".OpenPort: " + ErrorText);
          ok = false;
        }
      }
      if (!ok && DeviceDisconnectNeccessary) {
        const ZT_Result code = ErrorCode;
        const std::string text = ErrorText;
        StopData();
        // After "ab" the DISCONN of an old registration may have freed the slot.
        if (ErrorCode == ZT_No_Err) SetError(code, text);
        if (ErrorCode == ZT_TooManyUser) ErrorCode = ZT_Err_RepeatRequest;
        if (ContextToolFlag) break;
      }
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
    OpenTicks = NowTick();
  } else {
    LogLine(LogId, LogPrefix + ".OpenPort failed " + DeviceText);
    if (ErrorCode == ZT_Err_RepeatRequest)
      ErrorText = "Connect to " + DeviceText + " failed - command execution denied";
    errorText = ErrorText;
  }
  return ok;
}

bool TZT_NetworkDevice::ClosePort() {
  JoinRecovery();
  TakeServerState();
  if (!IsOpen) return true;
  LogLine(LogId, "### Close NetworkDevice " + DeviceText + " ###");
  JoinTryThread();
  if (!CheckIP(DeviceAddress)) {
    LogError(LogId, "TZT_NetworkDevice.ClosePort " + DeviceText + ": no connection -> do not send DISCONNECT");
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
  const bool r = StopServer();
  IsOpen = false;
  return r;
}

// ---- data server threads ------------------------------------------------------------------------------

TConnectionServer::THandlers TZT_NetworkDevice::ServerHandlers() {
  TConnectionServer::THandlers h;
  h.Admit = [this](const std::shared_ptr<TcpStream>& stream, size_t open) { return ServerConnect(stream, open); };
  h.Serve = [this](TConnectionServer::TConnection& c) {
    while (ServerExecute(*c.Stream)) {
    }
    ServerDisconnect(c.Stream);
    c.Stream->Close();
  };
  h.AcceptFailed = [this](const std::string& text) { LogError(LogId, LogPrefix + ".Accept failed: " + text); };
  h.Failed = [this](const std::exception& e) { LogException(LogId, LogPrefix + ".ServerExecute failed", e); };
  return h;
}

bool TZT_NetworkDevice::ServerConnect(const std::shared_ptr<TcpStream>& stream, size_t open) {
  if (stream->PeerAddress() != deviceAddressValue_) {
    // Only the counter may deliver data; a stranger is sent away at once.
    const uint64_t n = ++refused_;
    if (n <= kNetRefusedLogLines || n % 100 == 0)
      LogError(LogId, fmt::format("ServerConnect: refused connection from {} (not {}), refused so far: {}",
                                  EndpointText(stream->PeerAddress(), stream->PeerPort()), DeviceAddress, n));
    return false;
  }
  LogLine(LogId, fmt::format("ServerConnect: Connections={} Peer={}, Me={}", open + 1,
                             EndpointText(stream->PeerAddress(), stream->PeerPort()),
                             EndpointText(stream->LocalAddress(), stream->LocalPort())));
  std::lock_guard<std::mutex> data(dataLock_);
  if (dataConnection_ && dataConnection_ != stream) LogError(LogId, "ServerConnect: another DeviceDataConnection");
  // The counter's new connection replaces the old one, which the server ends.
  dataConnection_ = stream;
  return true;
}

void TZT_NetworkDevice::ServerDisconnect(const std::shared_ptr<TcpStream>& stream) {
  {
    std::lock_guard<std::mutex> lock(dataLock_);
    if (dataConnection_ != stream) {
      LogError(LogId, "ServerDisconnect: not DeviceDataConnection!");
      return;
    }
  }
  if (!DisconnectRequested.load()) {
    // The counter ended the data connection on its own. The owner stops the
    // server: this thread belongs to it and must not wait for itself.
    LogError(LogId, "ServerDisconnect: unexpected -> StopData");
    DeviceDisconnectNeccessary = true;
    ZT_Result code = ZT_No_Err;
    std::string text;
    if (!DoStopData(code, text, true))
      LogError(LogId, fmt::format("ServerDisconnect: StopData failed ({}) {}", ResultCodeName(code), text));
    DeviceDisconnectNeccessary = false;
    AddMissingDisconnect(MissingEntry(UserForRequests(), ServerPort.load()));
    LogError(LogId, "ServerDisconnect -> ZT_Err_Disconnected");
    PostError(ZT_Err_Disconnected, "Data connection closed by " + DeviceText);
    stopPending_ = true;
  }
  std::lock_guard<std::mutex> lock(dataLock_);
  dataConnection_.reset();
  DisconnectRequested = false;
}

bool TZT_NetworkDevice::ServerExecute(TcpStream& stream) {
  std::string bytes;
  const IoStatus st = stream.ReadSome(bytes, kNetLineCap, kServerReadMs);
  switch (st) {
    case IoStatus::Ok:
      break;
    case IoStatus::Timeout:
      return true;
    case IoStatus::Closed:
      LogLine(LogId, LogPrefix + ".ServerExecute: connection closed by peer");
      return false;
    case IoStatus::Shutdown:
      return false;
    default:
      LogError(LogId, LogPrefix + ".ServerExecute read failed: " + stream.LastErrorText());
      return false;
  }
  try {
    ProcessReceived(bytes);
  } catch (const std::exception& e) {
    const std::string text = "NetworkDevice.ServerExecute.Exception(" + std::string(typeid(e).name()) +
                             "): " + ReplaceLineBreaks(e.what(), ' ') +
                             ", Socket=Peer=" + EndpointText(stream.PeerAddress(), stream.PeerPort()) +
                             ", IP=" + EndpointText(stream.LocalAddress(), stream.LocalPort());
    PostError(ZT_Err_ReceiveServerFailed, text);
    LogException(LogId, text, e);
  }
  return true;
}

// ---- data reception ---------------------------------------------------------------------------------------

std::string TZT_NetworkDevice::RemainingDataCopy() {
  std::lock_guard<std::mutex> lock(processLock_);
  return RemainingData;
}

void TZT_NetworkDevice::ProcessReceived(const std::string& received) {
  std::lock_guard<std::mutex> lock(processLock_);
  if (LowLevel()) LogLine(LogId, fmt::format("NetworkDevice.ServerExecute received {} bytes", received.size()));
  std::string bytes = std::move(RemainingData);
  RemainingData.clear();
  bytes += received;
  if (bytes.empty()) return;
  if (peer_.load() == ZT_PeerUnknown) {
    size_t skip = 0;
    for (; skip < bytes.size(); ++skip) {
      const std::string_view rest = std::string_view(bytes).substr(skip);
      CheckPeer(std::string(rest.substr(0, CdcHeaderSize)));
      if (peer_.load() != ZT_PeerUnknown) break;
      // A header cut off by the end of this reception waits for the rest.
      if (MayBeginBlockOrFrame(rest)) {
        if (skip > 0) LogError(LogId, fmt::format("### NetworkDevice: {} bytes before the first block dropped", skip));
        RemainingData = std::string(rest);
        return;
      }
    }
    if (skip > 0) LogError(LogId, fmt::format("### NetworkDevice: {} bytes before the first block dropped", skip));
    bytes.erase(0, skip);
  }
  if (peer_.load() == ZT_PeerColdfire)
    ProcessColdfireData(std::move(bytes));
  else if (peer_.load() == ZT_PeerESP)
    ProcessEspData(bytes);
}

void TZT_NetworkDevice::CheckPeer(const std::string& bytes) {
  TCDCHeaderBlock h;
  TTransmitReport frame;
  if (ParseCdcHeader(bytes, h) == 0) {
    peer_ = ZT_PeerColdfire;
  } else if (ReadFrameFromString(frame, bytes, true)) {
    ReceiveBuffer->SetNoEOL();
    peer_ = ZT_PeerESP;
  }
  if (LowLevel()) {
    const uint8_t p = peer_.load();
    LogLine(LogId, p == ZT_PeerColdfire ? std::string("CheckPeer: Coldfire")
                   : p == ZT_PeerESP    ? std::string("CheckPeer: ESP")
                                        : "CheckPeer: unknown=" + StringToHex(bytes.substr(0, 32)));
  }
}

void TZT_NetworkDevice::StoreReceived(const std::string& bytes, bool insert) {
  const bool ok = insert ? ReceiveBuffer->InsertAnsiString(bytes) : ReceiveBuffer->WriteAnsiStringAll(bytes);
  if (ok) return;
  PostError(ZT_Err_ReceiveBufferOverflow, "NetworkDevice: Receive buffer overflow, buffer cleared");
  LogError(LogId, "NetworkDevice: Receive buffer overflow, buffer cleared");
  ReceiveBuffer->Clear();
  if (insert)
    ReceiveBuffer->InsertAnsiString(bytes);
  else
    ReceiveBuffer->WriteAnsiStringAll(bytes);
}

void TZT_NetworkDevice::ReportLostData(bool espForm, const std::string& why) {
  LogError(LogId, "### NetworkDevice: data lost (" + why + ") -> report " + kNetFramesLostText);
  if (espForm) {
    StoreReceived(EspFramesLostFrame(kNetFramesLostText), false);
  } else {
    std::string report("\x7F\x21", 2);
    report += kNetFramesLostText;
    StoreReceived(EncodeReportFrame(report), true);
  }
}

void TZT_NetworkDevice::ProcessColdfireData(std::string bytes) {
  while (!bytes.empty()) {
    TCDCHeaderBlock h;
    const int32_t r = ParseCdcHeader(bytes, h);
    if (r == 1) {
      LogLine(LogId, fmt::format("### NetworkDevice: CDC-Header-Block too small, Length={} -> remaining data ###",
                                 bytes.size()));
      RemainingData = std::move(bytes);
      return;
    }
    if (r == -1) {
      // Lost sync: the good blocks behind the bad header are kept.
      LogError(LogId, "### CDC-Header-Block has bad format: " + CdcHeaderHexText(h) + " ###");
      ++lostSyncs_;
      const size_t p = FindBlockHeader(bytes, 1);
      LogError(LogId, fmt::format("### NetworkDevice: {} bytes dropped up to the next block header",
                                  p == std::string::npos ? bytes.size() : p));
      ReportLostData(false, "bad block header");
      if (p == std::string::npos) return;
      bytes.erase(0, p);
      continue;
    }
    if (CheckCdcBlockComplete(bytes) == 1) {
      LogError(LogId,
               fmt::format("### NetworkDevice: too less data received, Length={} -> remaining data", bytes.size()) +
                   (LowLevel() ? " " + StringToHex(bytes) : std::string()));
      RemainingData = std::move(bytes);
      return;
    }
    const uint32_t user = CdcUserID(h);
    if (user != cfUser_.load()) {
      cfUser_ = uint8_t(user);
      LogLine(LogId, fmt::format("### NetworkDevice: CF-UserID={}", user));
    }
    cfAmount_ = CdcUserBufferAmount(h);
    const uint32_t p = CdcReadPosition(h);
    const uint32_t last = lastReadPos_.load();
    if (Reconnected.load() || ReconnectRequested.load()) {
      if (ReconnectRequested.exchange(false)) {
        LogLine(LogId, "### CDC-Header-Block after requested reconnect ");
      } else {
        Reconnected = false;
        LogLine(LogId, "### CDC-Header-Block after reconnect ");
      }
      if (uint64_t(last) + CdcByteCount(h) == p) {
        LogLine(LogId, "### CDC-Header-Block fits");
      } else if (p == last) {
        LogLine(LogId, "### CDC-Header-Block repeated -> ignore" +
                           (LowLevel() ? " " + CdcHeaderHexText(h) + " / " + LastBlockHeader : std::string()));
        CutCdcPayload(bytes);
        continue;
      } else {
        const std::string text =
            CdcIsRestartBlock(h) ? "Data lost! Device restarted" : "Data lost! Data transfer restarted";
        PostError(ZT_Err_Reconnected, text);
        LogError(LogId, "### NetworkDevice after reconnect: " + text);
        ReceiveBuffer->Clear();
        if (!CdcBufferCleared(h)) ReceiveBuffer->SetReceivedDataIgnored();
      }
    }
    lastReadPos_ = p;

    if (CdcBufferCleared(h)) {
      ReceiveBuffer->Clear();
      LogLine(LogId, "### NetworkDevice Buffer cleared ###");
      if (IgnoreDataUntilStreamInterrupted.exchange(false))
        LogLine(LogId, "### NetworkDevice: IgnoreDataUntilStreamInterrupted cleared");
      ReceiveBuffer->SetReceivedDataIgnored();
    }
    uint32_t selection = 0;
    if (CdcChannelSelection(h, selection)) {
      const std::string frame = Make7021ReportFrame(selection);
      StoreReceived(frame, true);
      WriteBinaryData(frame);
      LogLine(LogId, "### NetworkDevice ChannelSelectionData added: " + StringToHex(frame));
    }
    const std::string headerText = CdcHeaderHexText(h);
    const std::string payload = CutCdcPayload(bytes);
    if (headerText == LastBlockHeader) {
      LogError(LogId, "### NetworkDevice: received same block -> ignore it");
      LogError(LogId, "### NetworkDevice: blockData=" + headerText);
      LogError(LogId, "### NetworkDevice: Data=" + StringToHex(payload));
      FErrorFlags |= 0x01;
      continue;
    }
    LastBlockHeader = headerText;
    if (payload.empty()) continue;
    FErrorFlags = 0;
    LastDataTime = NowTick();
    if (!CdcToolsData(h) && startState_.load() == ZT_StartUnknown) startState_ = StartStateOf(payload);
    if (CdcToolsData(h)) {
      ToolsBuffer->WriteAnsiStringAll(payload);
      if (LowLevel())
        LogLine(LogId, fmt::format("NetworkDevice ToolsData Received({}): {}", payload.size(), StringToHex(payload)));
    } else if (IgnoreDataUntilStreamInterrupted.load()) {
      ReceiveBuffer->SetReceivedDataIgnored();
      LogLine(LogId, fmt::format("NetworkDevice: IgnoreDataUntilStreamInterrupted ({}): {}", payload.size(),
                                 StringToHex(payload)));
    } else {
      StoreReceived(payload, false);
      WriteBinaryData(payload);
      if (LowLevel())
        LogLine(LogId, fmt::format("NetworkDevice Received({}): {}", payload.size(), StringToHex(payload)));
    }
  }
}

void TZT_NetworkDevice::ProcessEspData(const std::string& bytes) {
  const std::string_view all(bytes);
  const size_t n = bytes.size();
  size_t e = 0;
  uint32_t lost = 0;  // frames dropped since the last report of a loss
  const auto reportLost = [&] {
    if (lost == 0) return;
    ReportLostData(true, fmt::format("{} frame(s)", lost));
    lost = 0;
  };
  while (e < n) {
    if (!HasFrameMagic(all.substr(e))) {
      if (n - e <= 3) {
        RemainingData = std::string(all.substr(e));
        LogLine(LogId, "### NetworkDevice: TransmitReport Magic Rest=" + StringToHex(RemainingData));
        break;
      }
      const std::string found(all.substr(e, 4));
      LogError(LogId, "### NetworkDevice: TransmitReport Magic missing found=" + found + "=0x" + StringToHex(found) +
                          " expected=" + std::string(EspFrameMagic));
      // Bytes between whole frames are only logged: no frame is missing. A
      // cut frame shows as a failed check sum.
      if (espSynced_) {
        espSynced_ = false;
        ++lostSyncs_;
      }
      const size_t p = bytes.find(EspFrameMagic, e + 1);
      if (p != std::string::npos) {
        LogLine(LogId, fmt::format("### NetworkDevice: TransmitReport Magic on pos={}", p - e + 1));
        e = p;
      } else {
        LogLine(LogId, "### NetworkDevice: TransmitReport no Magic found");
        // The last three bytes may begin the next magic.
        e = n - 3;
      }
      continue;
    }
    TTransmitReport frame;
    if (n - e < FrameHeaderSize) {
      RemainingData = std::string(all.substr(e));
      LogLine(LogId,
              fmt::format("### NetworkDevice: TransmitReport too small, Length={} needed={} -> remaining data ###",
                          n - e, FrameHeaderSize));
      break;
    }
    if (!ReadFrameFromString(frame, all.substr(e), true)) {
      // A magic with more than 24 values is no frame: lost sync.
      LogError(LogId,
               fmt::format("### NetworkDevice: TransmitReport with {} values -> lost sync", uint8_t(bytes[e + 5])));
      ++lostSyncs_;
      ++lost;
      espSynced_ = false;
      e += 1;
      continue;
    }
    const uint32_t size = FrameSize(frame);
    if (n - e < size) {
      RemainingData = std::string(all.substr(e));
      LogLine(LogId,
              fmt::format("### NetworkDevice: TransmitReport too small, Length={} needed={} -> remaining data ###",
                          n - e, size));
      break;
    }
    ReadFrameFromString(frame, all.substr(e, size), false);
    const std::string frameBytes(all.substr(e, size));
    const std::string sumError = CheckFrameSum(frame);
    if (!sumError.empty()) {
      // Not stored as good data; the loss reaches the session. A cut frame
      // may hold the start of the next one: the search goes on behind its magic.
      ++badCheckSums_;
      ++lost;
      espSynced_ = false;
      LogError(LogId, "### NetworkDevice: TransmitReport CheckSum failed " + sumError +
                          " -> dropped: " + FrameHeaderText(frame));
      e += 1;
      continue;
    }
    e += size;
    reportLost();
    espSynced_ = true;
    FErrorFlags = 0;
    LastDataTime = NowTick();
    if (LowLevel() && !IsDebugFrame(frame)) LogLine(LogId, "### Transmit-Header: " + FrameHeaderText(frame) + " ###");
    if (IsToolsFrame(frame)) {
      const std::string text = FramePayloadText(frame);
      ToolsBuffer->WriteAnsiStringAll(text);
      if (LowLevel()) {
        LogLine(LogId, "Tools: tReport=" + FrameValuesText(frame));
        LogLine(LogId, fmt::format("NetworkDevice ToolsData Received({}->{}): {}", FramePayloadSize(frame), text.size(),
                                   StringToHex(text)));
      }
    } else if (IsDebugFrame(frame)) {
      if (LowLevel()) LogLine(LogId, "Debug:       tReport=" + FrameValuesText(frame));
    } else if (IsBufferClearedFrame(frame)) {
      ReceiveBuffer->Clear();
      LogLine(LogId, "### NetworkDevice TransmitReport BufferCleared ###");
      IgnoreDataUntilStreamInterrupted = false;
      ReceiveBuffer->SetReceivedDataIgnored();
    } else if (IgnoreDataUntilStreamInterrupted.load()) {
      ReceiveBuffer->SetReceivedDataIgnored();
      if (LowLevel()) LogLine(LogId, "NetworkDevice: IgnoreDataUntilStreamInterrupted " + StringToHex(frameBytes));
    } else {
      if (FrameUserID(frame) > 4)
        LogError(LogId, fmt::format("### NetworkDevice: TransmitReport invalid userId=0x{:02X}", FrameUserID(frame)));
      StoreReceived(frameBytes, false);
      WriteBinaryData(frameBytes);
      if (LowLevel()) LogLine(LogId, fmt::format("NetworkDevice Received({}): {}", size, StringToHex(frameBytes)));
    }
  }
  reportLost();
}

// ---- command-port requests ----------------------------------------------------------------------------------

TZT_NetworkDevice::TAnswer TZT_NetworkDevice::RunRequest(const TBuild& build, bool connectForm, std::string& logText,
                                                         bool track) {
  // A close cancels the requests of the recovery thread too.
  track = track || tOnRecoveryThread;
  TAnswer a;
  auto stream = std::make_shared<TcpStream>();
  if (track) {
    std::lock_guard<std::mutex> lock(tryLock_);
    if (cancelTracked_ > 0) stream->Shutdown();
    tracked_.push_back(stream);
  }
  const auto untrack = [&] {
    if (!track) return;
    std::lock_guard<std::mutex> lock(tryLock_);
    std::erase(tracked_, stream);
  };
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
  build(*stream, bytes, logText);
  try {
    stream->SetSendTimeout(hooks_.ConnectTimeoutMs);
    stream->WriteAll(bytes);
    LogLine(LogId, logText + " -> Warte auf Antwort");
    if (connectForm) {
      std::string raw;
      IoStatus st = stream->ReadSome(raw, kNetLineCap, hooks_.ConnectAnswerMs);
      if (st == IoStatus::Ok) {
        while (raw.size() < kNetLineCap &&
               stream->ReadSome(raw, kNetLineCap - raw.size(), kConnectAnswerTailMs) == IoStatus::Ok) {
        }
        a.Kind = TAnswerKind::Answer;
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

uint8_t TZT_NetworkDevice::ConnectUser() const {
  return reopenUserId_ != 255 ? reopenUserId_ : RequestedUserID;
}

void TZT_NetworkDevice::BuildConnectRequest(const std::string& name, std::string& bytes, std::string& logText) {
  const uint8_t user = name == "CONNECT" ? ConnectUser() : UserForRequests();
  const char userChar = user >= 1 && user <= 4 ? char('0' + user - 1) : ' ';
  std::string ipBytes;
  uint16_t port = ServerPort.load();
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    ipBytes = serverIPBytes_;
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
  const std::string length(1, char(uint8_t(command.size())));
  bytes = "CMD.... " + address + " " + length + command;
  logText = "CMD.... " + StringToHex(address) + " " + StringToHex(length) + CommandLogHex(command);
}

bool TZT_NetworkDevice::StartData() {
  requestBusy_ = true;
  std::string log;
  const uint8_t user = ConnectUser();
  const std::string boundIP = GetServerIP();
  const TAnswer a = RunRequest(
      [&](TcpStream& s, std::string& bytes, std::string& logText) {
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
        LastDataTime = NowTick();
      } else if (a.Text.empty()) {
        SetError(ZT_Err_RequestTimeout, "CONNECT-Request timed out");
      } else if (a.Text == "sv") {
        LogError(LogId, "StartData failed: already connected");
        DeviceDisconnectNeccessary = true;
        return false;
      } else if (a.Text == "ta" || a.Text.starts_with("fe")) {
        SetError(ZT_Err_RepeatRequest, "Please repeat CONNECT-Request(" + a.Text + ")");
      } else if (a.Text == "ab") {
        std::string candidate;
        if (user >= 1 && user <= 4) {
          const std::string prefix = fmt::format("UserID={}Port=", user);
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
        if (a.Raw.size() == 20) {
          SetUserConnected(a.Raw.substr(4, 16));
          ErrorText += ". " + ConnectedUsers;
          if (!candidate.empty() && user >= 1 && user <= 4 &&
              IPv4BytesToStr(a.Raw.substr(4 + 4 * (user - 1), 4)) == GetServerIP()) {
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
  if (a.Kind == TAnswerKind::ConnectFailed) {
    code = ZT_Err_ConnectFailed;
    text = a.Error;
    DisconnectRequested = false;
    return false;
  }
  bool ok = false;
  switch (a.Kind) {
    case TAnswerKind::Answer:
      if (a.Text == "ok") {
        ok = true;
      } else if (a.Text.starts_with("fe")) {
        code = ZT_Err_RepeatRequest;
        text = "repeat DISCONN-Request(" + a.Text + ")";
      } else {
        code = ZT_Err_RequestDenied;
        text = "Request " + log + " failed: " + a.Text;
        DisconnectRequested = false;
      }
      break;
    case TAnswerKind::Timeout:
      code = ZT_Err_RequestTimeout;
      text = "Request " + log + " timed out";
      DisconnectRequested = false;
      break;
    case TAnswerKind::Closed:
      code = ZT_Err_RequestFailed;
      text = "DISCONN-Request failed: TCP connection closed";
      DisconnectRequested = false;
      break;
    default:
      code = ZT_Err_RequestFailed;
      text = a.Error;
      DisconnectRequested = false;
      break;
  }
  if (code != ZT_Err_RepeatRequest) DeviceDisconnectNeccessary = false;
  if (!ok) LogError(LogId, fmt::format("StopData ({}) {}", ResultCodeName(code), text));
  return ok;
}

bool TZT_NetworkDevice::StopData() {
  ZT_Result code = ZT_No_Err;
  std::string text;
  const bool ok = DoStopData(code, text);
  if (!ok) SetError(code, text);
  return ok;
}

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
    switch (a.Kind) {
      case TAnswerKind::ConnectFailed:
        code = ZT_Err_ConnectFailed;
        text = a.Error;
        break;
      case TAnswerKind::Answer:
        if (a.Text == "ok") {
        } else if (a.Text.starts_with("fe")) {
          code = ZT_Err_RepeatRequest;
          text = "repeat TRYBABY-Request(" + a.Text + ")";
        } else {
          code = ZT_Err_RequestDenied;
          text = "Request " + log + " failed: " + a.Text;
          DeviceDisconnectNeccessary = false;
        }
        break;
      case TAnswerKind::Timeout:
        code = ZT_Err_RequestTimeout;
        text = "Request " + log + " timed out";
        break;
      case TAnswerKind::Closed:
        code = ZT_Err_RequestFailed;
        text = "Test Data Connected failed: TCP connection closed";
        break;
      default:
        code = ZT_Err_RequestFailed;
        text = a.Error;
        break;
    }
  }
  const bool ok = code == ZT_No_Err;
  if (!ok) LogError(LogId, fmt::format("TestDataConnected ({}) {}", ResultCodeName(code), text));
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    tryErrorText_ = text;
  }
  TryErrorCode = code;
  TryResult = ok;
  TryIsRunning = 2;
  return ok;
}

bool TZT_NetworkDevice::SendServerCmd(const std::string& command) {
  const std::string hex = CommandLogHex(command);
  if (command.size() > kMaxCmdLength) {
    SetError(ZT_Err_BadFormat, fmt::format("CMD too long ({})", command.size()));
    LogError(LogId, ErrorText);
    return false;
  }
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
    Sleep(int(std::min<uint32_t>(delay, kCommandDelayCapMs)));
  }
  if (requestBusy_.exchange(true)) {
    SetError(ZT_Err_RepeatRequest, "Previous Request is running");
    LogError(LogId, ErrorText);
    return false;
  }
  std::string log;
  const TAnswer a = RunRequest(
      [&](TcpStream&, std::string& bytes, std::string& logText) { BuildCmdRequest(command, bytes, logText); }, false,
      log);
  requestBusy_ = false;
  const std::string log40 = log.substr(0, 40);
  bool ok = false;
  switch (a.Kind) {
    case TAnswerKind::ConnectFailed: {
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
          SetDelayNextCmdTicks(20);
        }
      } else if (a.Text == "bu" || a.Text.starts_with("fe")) {
        SetError(ZT_Err_RepeatRequest, "Command execution denied (busy), please repeat CMD");
      } else {
        SetError(ZT_Err_RequestDenied, "Request " + log40 + " failed: " + a.Text);
      }
      break;
    case TAnswerKind::Timeout:
      PingNeeded = true;
      SetError(ZT_Err_RequestTimeout, "Request " + log40 + " timed out -> PingNeeded");
      break;
    case TAnswerKind::Closed:
      SetError(ZT_Err_RequestFailed, "Command (" + hex + ") failed: TCP connection closed");
      break;
    default:
      SetError(ZT_Err_RequestFailed, "Command (" + hex + ") failed: " + a.Error);
      break;
  }
  if (!ok) LogError(LogId, fmt::format("SendServerCmd ({}) {}", ResultCodeName(ErrorCode), ErrorText));
  return ok;
}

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
  TakeServerState();
  const std::string hex = CommandLogHex(command);
  const bool restarts = RestartsStream(command);
  bool remembered = false;
  if (restarts) {
    remembered = IgnoreDataUntilStreamInterrupted.exchange(true);
    LogLine(LogId, "DeviceWrite(" + hex + "): IgnoreDataUntilStreamInterrupted ###");
  }
  bool ok = false;
  for (int i = 0; i < kRepeatCalls; ++i) {
    if (i > 0) LogLine(LogId, "DeviceWrite: Repeat");
    ok = SendServerCmd(command);
    if (ok || ErrorCode != ZT_Err_RepeatRequest) break;
  }
  if (ok) LogLine(LogId, "{" + hex + "}");
  if (!ok && command.size() >= 2 && uint8_t(command[0]) == 0x85 && uint8_t(command[1]) == 0x12 &&
      ErrorCode == ZT_Err_RequestDenied)
    ErrorText = "Login failed: invalid password";
  if (restarts) {
    if (!ok) {
      IgnoreDataUntilStreamInterrupted = remembered;
      LogError(LogId,
               std::string("DeviceWrite failed: IgnoreDataUntilStreamInterrupted back to ") + BoolText(remembered));
    } else if (IgnoreDataUntilStreamInterrupted.load()) {
      ReceiveBuffer->Clear();
    }
  }
  return ok;
}

// ---- recovery -----------------------------------------------------------------------------------------------

bool TZT_NetworkDevice::ReceiveTimeExceeded() {
  const TTicks last = LastDataTime.load();
  if (last == 0 || TicksSince(last) <= kNetReceiveTimeoutMs) return false;
  LogError(LogId, "NetworkDevice: ReceiveTimeExceeded");
  return true;
}

void TZT_NetworkDevice::CancelTracked() {
  std::lock_guard<std::mutex> lock(tryLock_);
  ++cancelTracked_;
  for (auto& s : tracked_) s->Shutdown();
}

void TZT_NetworkDevice::ResumeTracked() {
  std::lock_guard<std::mutex> lock(tryLock_);
  --cancelTracked_;
}

void TZT_NetworkDevice::JoinTryThread() {
  if (!TryThread) return;
  CancelTracked();
  TryThread->Join();
  TryThread.reset();
  ResumeTracked();
}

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
      if (InterruptCount == 0)
        SetError(ZT_Err_DataTransferInterrupted, "Network device: Data transfer interrupted. Please wait...");
      JoinTryThread();
      TryIsRunning = 1;
      TryThread = std::make_unique<TTCPThread>(
          LogId, [this](void*) { return TestDataConnected(); }, this);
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
  if (code == ZT_Err_ConnectFailed || code == ZT_Err_RequestTimeout || code == ZT_Err_RequestFailed ||
      code == ZT_Err_RepeatRequest || code == ZT_Err_PingFailed) {
    FErrorFlags &= uint8_t(~0x04);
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
    std::lock_guard<std::mutex> lock(dataLock_);
    if (dataConnection_ && !dataConnection_->IsShutdown()) {
      LogLine(LogId, LogPrefix + ".RecoverFromTCPError: disconnect data connection");
      DisconnectRequested = true;
      dataConnection_->Shutdown();
    }
  }
  ClosePort();
  InterruptCount = 0;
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
    ErrorText = "Network device lost, connection closed!";
    break;
  }
  LogError(LogId, "(" + ResultCodeName(ErrorCode) + ") " + ErrorText);
  LogLine(LogId, LogPrefix + ".RecoverFromTCPError END #####");
  return ok;
}

void TZT_NetworkDevice::CheckReconnect() {
  // A recovery just started by this read owns the connection state now.
  if (Busy()) return;
  if (OpenTicks == 0 || TicksSince(OpenTicks) <= kNetReconnectPeriodMs) return;
  if (tOnRecoveryThread) {
    Reconnect();
    return;
  }
  StartRecovery("Reconnect", [this] { Reconnect(); });
}

bool TZT_NetworkDevice::Busy() const { return recovering_.load(std::memory_order_acquire) && !tOnRecoveryThread; }

void TZT_NetworkDevice::StartRecovery(const char* what, std::function<void()> work) {
  if (recovering_.load()) return;
  if (recoveryThread_) {
    recoveryThread_->Join();
    recoveryThread_.reset();
  }
  LogLine(LogId, fmt::format("{}.StartRecovery {}", LogPrefix, what));
  recoveryCancel_ = false;
  recovering_.store(true, std::memory_order_release);
  recoveryThread_ = std::make_unique<TTCPThread>(
      LogId,
      [this, work = std::move(work)](void*) {
        tOnRecoveryThread = true;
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
  if (tOnRecoveryThread || !recoveryThread_) return;
  if (recovering_.load()) {
    LogLine(LogId, LogPrefix + ".JoinRecovery: cancel the running recovery");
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
