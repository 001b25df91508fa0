// Network device: the data server, its connection threads and the reception of the data they bring.
#include <fmt/format.h>

#include <algorithm>
#include <typeinfo>

#include "base/circular_buffer.h"
#include "base/logger.h"
#include "base/netaddr.h"
#include "base/report_frame.h"
#include "base/socket.h"
#include "base/utils.h"
#include "protocol/esp_framing.h"
#include "transports/network_device.h"
#include "transports/network_device_parts.h"

namespace qmx {

using namespace netdev;

namespace {

constexpr int kServerReadMs = 1000;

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

std::string EndpointText(uint32_t address, uint16_t port) { return fmt::format("{}:{}", IPv4ToStr(address), port); }

}  // namespace

// ---- data server ---------------------------------------------------------------------------------------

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
    // The stop before the error: the owner, who takes the errors first, never
    // sees this one without the stop.
    stopPending_ = true;
    PostError(ZT_Err_Disconnected, "Data connection closed by " + DeviceText);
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

}  // namespace qmx
