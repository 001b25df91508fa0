#pragma once
// The local TCP data server of one source: answers one-line requests on its
// listening port, connects back to the endpoints its clients name and pushes
// report lines, log lines and archived records to them.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/datetime.h"
#include "base/hirestime.h"
#include "base/qmx_settings.h"
#include "base/result_codes.h"
#include "base/socket.h"
#include "dataserver/archive_store.h"
#include "dataserver/data_client.h"

namespace qmx {

enum TServerLogKind : uint8_t {
  PHASELOG = 0,
  FREQLOG = 1,
  PHASEDIFFLOG = 2,
  HMVLOG = 3,
  HMVDIFFLOG = 4,
  PHASEPREDECESSORLOG = 5,
  USERLOG1 = 6,
  USERLOG2 = 7,
};

// Decides the answer to an application text; false leaves it to the default
// handling (queue for GetAppData).
using TAppDataHandler = std::function<bool(const std::string& text, std::string& answer)>;

struct TTcpServerOptions {
  size_t maxRequestConnections = 16;
  size_t maxRequestLineLength = 4096;
  uint32_t requestIdleTimeoutMs = 60'000;  // measured with GetTickCountMs
  uint32_t requestSilentTimeoutMs = 5'000; // a connection that has sent no byte yet
  int requestPollMs = 200;                 // how often an idle connection looks at its time
  size_t maxAppTexts = 100;                // more queued than this: refused
  size_t maxDataClients = 32;              // data connections at once (connecting ones included)
  size_t archiveTransferBytes = 4u << 20;  // archive data one GETDATA holds in memory at most
  size_t archiveTotalBytes = 64u << 20;    // the same for all transfers of the server together
  TDataClientLimits clientLimits;
  std::string programPath;  // owner text of the archive lock; empty: this executable
};

class TZT_TcpServer {
 public:
  // bindAddress: IPv4 text, empty for all local addresses. storageRoot: the
  // archive root (one sub-folder per port); empty for "Z+T" in the home folder.
  explicit TZT_TcpServer(int32_t loggerId, std::string bindAddress = {}, std::string storageRoot = {},
                         std::string authLine = std::string(kDefaultTcpAuthLine), TTcpServerOptions options = {});
  ~TZT_TcpServer();
  TZT_TcpServer(const TZT_TcpServer&) = delete;
  TZT_TcpServer& operator=(const TZT_TcpServer&) = delete;

  // Port 0: any free port. True when listening; the port is then Port().
  bool StartServer(uint16_t port);
  bool StopServer();
  bool IsListening() const;
  uint16_t Port() const { return port_.load(); }

  // Feeding thread.
  void TakeDllData(std::string_view line);
  void TakeLogData(std::string_view line, int32_t kind);
  void StoreLine(std::string_view line);

  void SetStorageEnabled(bool on);
  bool StorageEnabled() const;
  void SetOnAppData(TAppDataHandler handler);
  // Oldest queued application text, or empty.
  std::string GetAppData();
  // "<index>: <queued> " for each data client.
  std::string GetClientsQueueText() const;

  void SetDetailedLog(bool on) { detailedLog_.store(on); }
  bool DetailedLog() const { return detailedLog_.load(); }

  std::string LastError() const;
  ZT_Result LastResult() const;
  uint8_t AvailabilityMask() const;
  uint8_t ModeClass() const;
  size_t ClientCount() const;
  std::string ArchivePath() const;
  std::string StorageRoot() const { return storageRoot_; }
  bool HasArchive() const;
  // Most archive bytes one transfer has held queued or being written.
  size_t ArchivePeakBytes() const { return archivePeak_.load(); }

  // Answer to one request line from a peer (host-order IPv4).
  std::string DoRequest(const std::string& line, uint32_t peerAddress);

 private:
  struct RequestConnection {
    std::unique_ptr<TcpStream> stream;
    TTicks acceptedAt = 0;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  using ClientPtr = std::shared_ptr<TTcpDataClient>;

  bool StopServerLocked();
  void AcceptLoop();
  void ReapRequests(bool all);
  void ServerExecute(RequestConnection* connection);

  std::string DoConnect(const std::string& host, uint32_t address, uint16_t port, std::string data, uint32_t peer);
  std::string DoDisconnect(uint32_t address, uint16_t port, uint32_t peer);
  std::string DoTry(const std::string& host, uint32_t address, uint16_t port, uint32_t peer);
  std::string DoArchive(const std::string& host, uint32_t address, uint16_t port, const std::string& data,
                        uint32_t peer);
  std::string DoGet(const std::string& host, uint32_t address, uint16_t port, const std::string& data,
                    uint32_t peer);
  std::string DoAppData(const std::string& host, uint32_t address, uint16_t port, const std::string& data,
                        uint32_t peer);
  bool DefaultAppData(const std::string& text, std::string& answer);

  std::string StartData(const ClientPtr& client);
  std::string StopData(const ClientPtr& client);
  bool StopAllClients();
  // Whether a data connection to the endpoint would reach this server's own
  // listener.
  bool IsOwnEndpoint(uint32_t address, uint16_t port) const;
  std::string OwnEndpointAnswer(const std::string& host, uint16_t port) const;
  // First client of the endpoint (of that kind when kind is not 0).
  ClientPtr FindClient(uint32_t address, uint16_t port, uint32_t peer, uint8_t kind = 0) const;
  // Sends records of the hour file at or after the start; the answer.
  std::string SendArchive(const ClientPtr& client, TDateTime start, const std::string& fileName);
  // Under clientsMutex_: sends one line, false on failure.
  bool SendLine(const ClientPtr& client, std::string_view line);
  // Under clientsMutex_: moves failed clients (and, with peerClosed, those
  // whose receiver has gone) out of the list.
  void TakeFailedClients(std::vector<ClientPtr>& removed, bool peerClosed = false);
  // Tells and shuts down removed clients and hands them to the accept
  // thread, which joins their writers (ReapDropped): the feeding calls never
  // wait for a thread.
  void DropClients(std::vector<ClientPtr>& removed);
  // Frees the dropped clients (joins their writers): the accept thread, the
  // stop and the destructor.
  void ReapDropped();
  void SetFailure(ZT_Result result, const std::string& text);
  std::shared_ptr<TStoreDataClass> Store() const;
  // Takes (or gives back) one transfer's share of the archive memory cap.
  bool ReserveArchiveMemory();
  void ReleaseArchiveMemory();

  const int32_t loggerId_;
  const std::string bindAddress_;
  const std::string storageRoot_;
  const std::string authLine_;
  const TTcpServerOptions options_;

  std::mutex controlMutex_;  // StartServer / StopServer
  std::unique_ptr<TcpListener> listener_;
  std::thread acceptThread_;
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> active_{false};

  mutable std::mutex requestsMutex_;
  std::list<std::unique_ptr<RequestConnection>> requests_;

  mutable std::mutex clientsMutex_;
  mutable std::condition_variable clientsListed_;  // a pending client left pending_
  std::vector<ClientPtr> clients_;
  std::vector<ClientPtr> pending_;  // connecting now
  bool stopping_ = false;
  uint8_t modeClass_ = 0;
  uint8_t availability_ = 0;
  std::string kept7901_;
  std::string kept7902_;

  // Leaf: clients dropped by a feeding call, whose writers are still to be joined.
  std::mutex droppedMutex_;
  std::vector<ClientPtr> dropped_;

  mutable std::mutex appMutex_;
  std::deque<std::string> appTexts_;
  TAppDataHandler appHandler_;

  mutable std::mutex storeMutex_;
  std::shared_ptr<TStoreDataClass> store_;
  bool storageEnabled_ = false;
  std::string archivePath_;

  // Leaf lock: nothing else is taken while it is held.
  std::mutex archiveMutex_;
  size_t archiveBytesReserved_ = 0;
  std::atomic<size_t> archivePeak_{0};

  mutable std::mutex errorMutex_;
  std::string lastError_;
  ZT_Result lastResult_ = ZT_No_Err;

  std::atomic<bool> detailedLog_{false};
};

}  // namespace qmx
