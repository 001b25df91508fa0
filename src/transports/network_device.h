#pragma once
// A counter on the local network. The counter is the server of short requests
// on its command port (CONNECT, DISCONN, TRYBABY, CMD, BLO/BLK); for the
// measurement data it connects back to a data server of this device and
// streams Coldfire data blocks or ESP frames into that connection. A silent
// connection is checked with TRYBABY and reopened; a connection open for a
// day is reopened.
//
// Threads: the owner (the source's polling and command thread, serialised by
// the source) opens, closes, reads and writes. The data server has one accept
// thread and one thread per accepted data connection; the TRYBABY request
// runs on a worker thread. All of them are owned by the device and joined
// before it closes its server or frees itself. The server threads never set
// the device's error or open state themselves: they leave it for the owner,
// who takes it over at the start of its next operation.
//
// Lock order: processLock_ -> stateLock_; serverLock_, dataLock_, the
// connection server's lock and MissingDisconnects' lock are taken alone.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hirestime.h"
#include "protocol/base_device.h"
#include "protocol/data_block_header.h"
#include "protocol/device_error_queue.h"
#include "transports/connection_server.h"

namespace qmx {

class TcpListener;
class TcpStream;
class TTCPThread;
struct TTransmitReport;

// Replaceable parts of the network counter connection (tests).
struct TNetworkDeviceHooks {
  // Reachability check; empty: PingHost.
  std::function<bool(const std::string& host, int32_t timeoutMs, std::string& replyText)> Ping;
  uint16_t CommandPort = 1024;
  // Wait for a DISCONN, TRYBABY or CMD answer line.
  int32_t AnswerTimeoutMs = 10000;
  // Wait for the first bytes of a CONNECT answer.
  int32_t ConnectAnswerMs = 100;
  int32_t ConnectTimeoutMs = 3000;
};
// Applies to devices created afterwards.
void SetNetworkDeviceHooks(TNetworkDeviceHooks hooks);
TNetworkDeviceHooks GetNetworkDeviceHooks();

// Registrations this program could not cancel, shared by all network devices:
// "UserID=" + user number + "Port=" + port as 4 upper-case hex digits.
std::vector<std::string> MissingDisconnectsList();
void ClearMissingDisconnects();
void AddMissingDisconnect(const std::string& entry);

inline constexpr uint32_t kNetReceiveTimeoutMs = 10000;
inline constexpr TTicks kNetReconnectPeriodMs = 86'400'000;
// Answer lines and single receptions longer than this are dropped.
inline constexpr size_t kNetLineCap = 64 * 1024;
inline constexpr uint64_t kNetRefusedLogLines = 10;
// Report text sent to the session when received data had to be dropped.
inline constexpr const char* kNetFramesLostText = "Read error on network. Frames lost";

// The dotted IPv4 address this computer uses toward address; empty when there is no route.
std::string LocalAddressToward(const std::string& address);

// Text "Network device: ..." of a socket error code (101, 113, others).
std::string NetworkSocketErrorText(int code, const std::string& message);

class TZT_NetworkDevice : public TZT_BaseDevice {
 public:
  TZT_NetworkDevice(int32_t logId, int32_t sourceIndex, TZT_Event* event, bool resetEventOnEmpty,
                    const std::string& deviceAddress, const std::string& hostName);
  ~TZT_NetworkDevice() override;

  std::string ClassName() const override { return "TZT_NetworkDevice"; }
  std::string ToString() const;

  // --- base operations ---
  uint32_t GetSerialNumberValue() override;
  bool CheckDeviceClosed() override;
  bool ClosePort() override;
  bool OpenPort(std::string& errorText) override;
  std::string DeviceRead(uint32_t n) override;
  bool DeviceWrite(const std::string& command) override;
  std::string ToolsRead(uint32_t n) override;
  bool ConfirmPeekedData(uint32_t n) override;
  std::string PeekAnsi(uint32_t n) override;
  bool PeekChar(uint8_t& c) override;
  std::string PeekData(uint32_t n) override;

  // --- connection ---
  void SetServerPort(uint16_t port);
  bool StartServer();
  bool StopServer();
  bool CheckIP(const std::string& address);
  bool ServerActive() const;
  std::string ServerAddressText() const;
  std::string ServerAddressBytes() const;
  void SetServerIP(const std::string& text);
  std::string GetServerIP() const;
  uint16_t GetServerPort() const { return ServerPort.load(); }
  bool DataConnected() const;
  // Connections refused because they did not come from the counter.
  uint64_t RefusedConnections() const { return refused_.load(); }

  // --- command-port requests ---
  bool StartData();
  bool StopData();
  bool TestDataConnected();
  bool SendServerCmd(const std::string& command);
  bool SendBlockRequest(uint32_t first, uint32_t second, bool blo);
  virtual void BuildConnectRequest(const std::string& name, std::string& bytes, std::string& logText);
  virtual void BuildBlockRequest(uint32_t first, uint32_t second, bool blo, std::string& bytes, std::string& logText);
  virtual void BuildCmdRequest(const std::string& command, std::string& bytes, std::string& logText);

  // --- data reception (data connection threads; tests call them directly) ---
  // One reception: remaining data, peer detection, cutting.
  void ProcessReceived(const std::string& bytes);
  void CheckPeer(const std::string& bytes);
  virtual void ProcessColdfireData(std::string bytes);
  virtual void ProcessEspData(const std::string& bytes);

  // --- recovery ---
  bool ReceiveTimeExceeded();
  bool RecoverFromTCPError();
  void CheckReconnect();
  // A re-open or the daily reconnect runs on the recovery thread.
  // (Not on the recovery thread itself.)
  bool Busy() const override;
  bool RecoveryRunning() const override { return Busy(); }
  // Shuts the command port connection of a CMD request in flight; CMDs
  // begun before ResumeCommands fail at once.
  void CutCommands() override;
  void ResumeCommands() override;
  // Waits for a running recovery (tests, close).
  void JoinRecovery();
  // A daily reconnect failed: the device is closed but still to be read, so
  // that the silence check reopens it.
  bool ReopenPending() const { return reopenPending_; }
  // The counter ended the data connection and the device closed: it is still
  // read, so that the disconnect error follows the reports buffered before
  // the end, until it is opened again.
  bool ClosedByCounter() const { return closedByCounter_.load(); }

  // --- state (shared with the server threads) ---
  uint8_t ErrorFlags() const { return FErrorFlags.load(); }
  uint32_t GetInterruptCount() const { return InterruptCount; }
  uint8_t TryState() const { return TryIsRunning.load(); }
  uint64_t BadCheckSumFrames() const { return badCheckSums_.load(); }
  uint64_t LostSyncCount() const { return lostSyncs_.load(); }
  uint32_t LastReadPosition() const { return lastReadPos_.load(); }
  TZT_PeerType DetectedPeer() const { return TZT_PeerType(peer_.load()); }
  std::string RemainingDataCopy();
  void SetReconnected(bool on) { Reconnected = on; }
  TTicks LastDataTick() const { return LastDataTime.load(); }

  const std::string HostName;
  const std::string DeviceAddress;
  const uint16_t CommandPort;
  const std::string DeviceText;
  const std::string LogPrefix = "TZT_NetworkDevice";

  std::atomic<bool> DeviceDisconnectNeccessary{false};
  std::atomic<bool> DisconnectRequested{false};
  std::atomic<bool> ServerPortAuto{false};
  std::atomic<uint16_t> ServerPort{0};
  uint32_t InterruptCount = 0;
  std::string PingReply;
  bool PingNeeded = false;
  std::atomic<bool> Reconnected{false};
  std::atomic<bool> ReconnectRequested{false};
  std::atomic<uint8_t> FErrorFlags{0};
  std::atomic<uint8_t> TryIsRunning{0};
  std::atomic<bool> TryResult{false};
  std::atomic<uint8_t> TryErrorCode{0};
  // Tick of the last data taken from the data connection; 0: none since opening.
  std::atomic<TTicks> LastDataTime{0};
  TTicks OpenTicks = 0;
  std::atomic<bool> IgnoreDataUntilStreamInterrupted{false};

 private:
  // What a request on the command port brought.
  enum class TAnswerKind { ConnectFailed, Answer, Timeout, Closed, Failed };
  struct TAnswer {
    TAnswerKind Kind = TAnswerKind::Failed;
    std::string Text;   // the answer (CONNECT: before the first CR LF)
    std::string Raw;    // CONNECT: every byte received
    std::string Error;  // connect failure or exception text
  };
  using TBuild = std::function<void(TcpStream&, std::string& bytes, std::string& logText)>;
  // track: a request of another thread than the owner's (TRYBABY, the
  // DISCONN after an unexpected end), which a close cancels.
  // command: a CMD request, which CutCommands cuts.
  TAnswer RunRequest(const TBuild& build, bool connectForm, std::string& logText, bool track = false,
                     bool command = false);
  bool CommandsCut();
  // Code and text of the answer to a DISCONN or TRYBABY request (name); ZT_No_Err for "ok".
  static ZT_Result AnswerResult(const TAnswer& a, const std::string& name, const std::string& log,
                                const std::string& closedText, std::string& text);
  uint8_t ConnectUser() const;
  bool Ping(const std::string& address, std::string& reply);

  // Takes over what the server threads left: peer, user number, start state,
  // errors, the request to stop the server. Owner only. True when the peer
  // type became known just now.
  bool TakeServerState();
  void PostError(ZT_Result code, const std::string& text);
  void SetError(ZT_Result code, const std::string& text);
  bool NoDataHandling(const char* op);
  void InterruptReset();
  bool Reopen();
  void Reconnect();
  // Runs work on the recovery thread; the reads answer nothing until it ends.
  void StartRecovery(const char* what, std::function<void()> work);
  void JoinTryThread();
  bool DoStopData(ZT_Result& code, std::string& text, bool track = false);

  // Data server threads.
  TConnectionServer::THandlers ServerHandlers();
  // Accept thread: only the counter's connection becomes the data connection.
  bool ServerConnect(const std::shared_ptr<TcpStream>& stream, size_t open);
  void ServerDisconnect(const std::shared_ptr<TcpStream>& stream);
  // False when the connection ended.
  bool ServerExecute(TcpStream& stream);
  size_t OpenConnections();
  // Ends the accept and connection threads and closes the server.
  void StopServerThreads();

  // Processing helpers (processLock_ held).
  void StoreReceived(const std::string& bytes, bool insert);
  void ReportLostData(bool espForm, const std::string& why);
  uint8_t UserForRequests() const { return cfUserMirror_.load(); }
  bool LowLevel() const { return LowLevelLog.load(); }

  TNetworkDeviceHooks hooks_;
  uint32_t deviceAddressValue_ = 0;

  mutable std::mutex stateLock_;
  std::string missingDisconnect_;
  std::string serverIP_;
  std::string serverIPBytes_;
  std::string tryErrorText_;
  std::atomic<bool> stopPending_{false};
  bool reopenPending_ = false;  // reading thread
  std::atomic<bool> closedByCounter_{false};
  // User number a CONNECT after a recovery asks for: the slot the counter gave
  // before (255: the open string's RequestedUserID).
  uint8_t reopenUserId_ = 255;
  // Errors of the server threads, taken over by the reading thread.
  TDeviceErrorQueue errors_;

  mutable std::mutex serverLock_;
  std::shared_ptr<TcpListener> server_;
  std::unique_ptr<TConnectionServer> connections_;  // created once, on the first start

  mutable std::mutex dataLock_;
  std::shared_ptr<TcpStream> dataConnection_;

  std::atomic<bool> requestBusy_{false};
  // Guards the requests of other threads, which a close cancels.
  std::mutex tryLock_;
  std::vector<std::shared_ptr<TcpStream>> tracked_;
  int cancelTracked_ = 0;
  // The streams of the CMD requests in flight, and whether commands are cut.
  std::vector<std::shared_ptr<TcpStream>> commandStreams_;
  int cutCommands_ = 0;
  void CancelTracked();
  void ResumeTracked();
  std::unique_ptr<TTCPThread> TryThread;
  // The recovery thread: re-open after a loss and the daily reconnect.
  std::unique_ptr<TTCPThread> recoveryThread_;
  std::atomic<bool> recovering_{false};
  std::atomic<bool> recoveryCancel_{false};

  // Processing state of the data connection threads.
  std::mutex processLock_;
  std::string RemainingData;
  std::string LastBlockHeader;
  // A good ESP frame came since the last loss: bytes that are no frame lose data.
  bool espSynced_ = false;
  std::atomic<uint32_t> lastReadPos_{0};
  std::atomic<uint8_t> peer_{ZT_PeerUnknown};
  std::atomic<uint8_t> cfUser_{255};
  std::atomic<uint32_t> cfAmount_{0};
  std::atomic<uint8_t> startState_{ZT_StartUnknown};
  std::atomic<uint64_t> badCheckSums_{0};
  std::atomic<uint64_t> lostSyncs_{0};
  std::atomic<uint64_t> refused_{0};

  // Owner's view of what was taken over.
  uint8_t appliedCfUser_ = 255;
  std::atomic<uint8_t> cfUserMirror_{255};
};

std::unique_ptr<TZT_NetworkDevice> CreateNetworkDevice(int32_t logId, int32_t sourceIndex, TZT_Event* event,
                                                       bool resetEventOnEmpty, const std::string& address,
                                                       const std::string& hostName, uint16_t serverPort,
                                                       bool lowLevelLog);

}  // namespace qmx
