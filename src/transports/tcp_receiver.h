#pragma once
// Client of another instance's local TCP data server. The receiver runs a
// small data server of its own, asks the remote server over one-line request
// connections to connect back to it (CONNECT, or ARCHIVE for archived data),
// accepts that data connection after its authentication line and hands every
// line or archive block to its owner. Silence is checked with TRYBABY and
// answered by re-registering; archived data are fetched hour by hour with
// GETDATA. Threads: the owner's (open, close, checks), the connection
// server's, the TRYBABY and GETDATA workers, and the recovery thread of the
// re-registration, which a close cuts through its requests' Shutdown.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/datetime.h"
#include "base/hirestime.h"
#include "base/result_codes.h"
#include "base/utils.h"
#include "transports/connection_server.h"
#include "transports/recovery_thread.h"

namespace qmx {

class TcpListener;
class TcpStream;
class TTCPThread;
class TZT_BaseDevice;

struct TTcpReceiverOptions {
  int ConnectTimeoutMs = 5000;   // request connections
  int AnswerTimeoutMs = 15000;   // one answer line
  uint32_t SilenceMs = 10000;    // no data this long starts the liveness check
  uint32_t RetryLimit = 3;       // failed liveness checks before the receiver gives up
  size_t MaxConnections = 4;     // accepted connections at once
  uint32_t AuthTimeoutMs = 10000;  // a connection that is not the data connection by then is closed
  size_t MaxLineLength = 64 * 1024;
  int PollMs = 100;                      // how often blocked reads look for a shutdown
  uint32_t ArchiveSpaceWaitMs = 60000;  // longest wait for room in the receive buffer
  uint32_t ArchiveSleepMs = 100;
  // Authentication line; empty: the "TcpAuthLine" setting.
  std::string AuthLine;
};

class TZT_TcpReceiver {
 public:
  // A received line, an archive block, or an empty string for a failure
  // (then ErrorCode and ErrorText tell which). Runs on a connection thread.
  using TReceiveCallback = std::function<void(const std::string&)>;

  TZT_TcpReceiver(int32_t logId, std::string host, uint16_t port, TReceiveCallback onReceive,
                  TTcpReceiverOptions options = {});
  ~TZT_TcpReceiver();
  TZT_TcpReceiver(const TZT_TcpReceiver&) = delete;
  TZT_TcpReceiver& operator=(const TZT_TcpReceiver&) = delete;

  std::string ToString();
  void SetDataPort(uint16_t port);
  uint16_t DataPort() const { return dataPort_.load(); }

  // Owner's thread.
  bool OpenPort(const std::string& parameter, bool useUtcTime, const std::string& utcTimeText);
  // device: whose receive buffer takes the archive data (not owned).
  bool OpenArchivePort(TZT_BaseDevice* device, TDateTime start, TDateTime end);
  bool ClosePort();
  // Called when the owner found no data; true: the transfer is over and the
  // receiver closed (on the recovery thread, before). Returns false at once
  // while the recovery thread runs (a re-registration or that close).
  bool CheckDataTransferInterrupted();
  // A re-registration (close and open again) or the close after the end of
  // the transfer runs on the recovery thread.
  bool Recovering() const { return recovery_.Pending(); }
  // Waits for the recovery thread without cutting it (tests).
  void WaitRecovery() { recovery_.Wait(); }
  // Cuts the recovery thread's work (its requests shut down) and waits for it.
  void CutRecovery();

  bool Opened() const { return opened_.load(); }
  bool DataRequested() const { return dataRequested_.load(); }
  // 0 idle, 1 running, 2 finished (the liveness check and the archive request).
  uint8_t TryIsRunning() const { return tryIsRunning_.load(); }
  uint8_t GetDataIsRunning() const { return getDataIsRunning_.load(); }
  uint32_t RetryCount() const { return retryCount_.load(); }
  bool HasDataConnection();
  std::string LocalIP();

  // Last failure; both taken together under the receiver's lock.
  void GetError(ZT_Result& code, std::string& text);
  ZT_Result ErrorCode();
  std::string ErrorText();
  // Counts every change of the error state (to see a new one).
  uint32_t ErrorSerial() const { return errorSerial_.load(); }

  std::atomic<bool> LowLevelLog{false};

 private:
  using Connection = TConnectionServer::TConnection;

  // One request exchange. Result code 0 with the answer "OK" is success.
  struct TRequestOutcome {
    ZT_Result Code = ZT_No_Err;
    std::string Text;
    std::string Closed;  // the remote side closed the connection
  };

  void SetError(ZT_Result code, const std::string& text);
  void ClearError();
  std::string DataServerAddress();
  std::string PeerText(const TcpStream& s) const;

  bool CreateServer();
  bool StartServer();
  bool StopServer();
  void StopConnections();
  bool OpenInternal();
  bool StartData();
  bool StopData();
  bool TestDataConnected();
  bool GetArchiveData();
  // The checks of CheckDataTransferInterrupted; true: the transfer is over.
  bool CheckTransfer();
  bool RecoverFromTCPError();
  // Recovery thread: closes and registers anew; false when that failed.
  bool Reregister();
  bool ReceiveTimeExceeded();
  bool CheckPeer(const TcpStream& s);
  void StopWorkers();

  // Logs the request and connects a fresh request connection; sets outcome on failure.
  // worker: registered so that a close can wake it.
  std::unique_ptr<TcpStream> ConnectRequest(const std::string& op, bool worker, TRequestOutcome& outcome);
  // Writes the line on a connected request stream and reads the answer.
  void Exchange(TcpStream& s, const std::string& op, const std::string& request, const std::string& timeoutText,
                const std::string& closedText, TRequestOutcome& outcome);
  std::string SocketError(int code, const std::string& message);

  TConnectionServer::THandlers ServerHandlers();
  // Accept thread: a connection from the remote server, while there is room.
  bool ServerConnect(const TcpStream& stream, size_t open);
  void ServerExecute(Connection* c);
  // False when the connection is to end.
  bool ServerExecuteLine(Connection* c);
  bool ServerExecuteArchive(Connection* c);
  void ServerDisconnect(Connection* c);
  std::string GetFromFpgaString(const std::string& line);
  // Waits (bounded) until the archive device's buffer has room for n bytes.
  bool WaitArchiveSpace(Connection* c, uint32_t n);
  void Deliver(const std::string& data);
  void MarkData();

  // Request streams of the worker threads, so that a close can wake them.
  bool AddActive(TcpStream* s);
  void RemoveActive(TcpStream* s);
  void ShutdownActive();

  const int32_t logId_;
  const std::string host_;
  const uint16_t port_;
  const TReceiveCallback onReceive_;
  const TTcpReceiverOptions options_;
  const std::string authLine_;
  const TFormatSettings formatSettings_;

  // Lock order: controlLock_ before stateLock_; the connection server's lock
  // and activeLock_ are taken alone (never while holding another).
  std::recursive_mutex controlLock_;  // open, close and the checks of the owner's thread
  std::mutex stateLock_;              // fields shared with the server and worker threads

  // --- under stateLock_ ---
  ZT_Result errorCode_ = ZT_No_Err;
  std::string errorText_;
  std::string localIP_;
  std::string openParameter_;
  bool useUtcTime_ = false;
  std::string utcTimeText_;
  std::string archiveStartText_;
  TDateTime archiveStartTime_ = 0;
  TDateTime archiveEndTime_ = 0;
  bool archiveAllRequested_ = false;
  bool getDataFailed_ = false;
  Connection* dataConnection_ = nullptr;
  bool waitingForAuth_ = false;
  std::string tryErrorText_;
  ZT_Result tryErrorCode_ = ZT_No_Err;
  std::string getDataErrorText_;
  ZT_Result getDataErrorCode_ = ZT_No_Err;

  std::atomic<uint32_t> errorSerial_{0};
  std::atomic<bool> opened_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> dataRequested_{false};
  std::atomic<bool> archiveMode_{false};
  std::atomic<bool> archiveDataPending_{false};
  // An archive record has begun on the data connection and is not complete.
  std::atomic<bool> archiveRecordOpen_{false};
  std::atomic<TZT_BaseDevice*> archiveDevice_{nullptr};
  std::atomic<uint16_t> dataPort_{0};
  std::atomic<bool> hasLastData_{false};
  std::atomic<TTicks> lastDataTick_{0};
  std::atomic<uint32_t> retryCount_{0};
  std::atomic<bool> tryResult_{false};
  std::atomic<uint8_t> tryIsRunning_{0};
  std::atomic<bool> getDataResult_{false};
  std::atomic<uint8_t> getDataIsRunning_{0};

  // Owner's thread (under controlLock_).
  std::unique_ptr<TTCPThread> tryThread_;
  std::unique_ptr<TTCPThread> getDataThread_;

  // Data server.
  std::shared_ptr<TcpListener> listener_;
  std::atomic<bool> serverActive_{false};
  std::unique_ptr<TConnectionServer> connections_;

  std::mutex activeLock_;
  std::list<TcpStream*> active_;
  bool workersStopping_ = false;  // under activeLock_

  // Re-registration after the remote server forgot this receiver; the next
  // check after its end takes the outcome.
  std::atomic<bool> reregisterDone_{false};
  std::atomic<bool> reregisterOk_{false};
  // The close after the end of the transfer ran on the recovery thread.
  std::atomic<bool> endCloseDone_{false};
  TRecoveryThread recovery_{logId_, "TcpReceiver"};
};

}  // namespace qmx
