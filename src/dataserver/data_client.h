#pragma once
// One data connection of the local TCP data server: an outgoing connection to
// the endpoint a client named, with a bounded queue and a writer thread that
// empties it, so the thread that feeds the server never waits on the network.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/datetime_pattern.h"
#include "base/result_codes.h"
#include "base/socket.h"
#include "dataserver/archive_store.h"

namespace qmx {

// Bytes the writer joins into one write at most; larger items are written
// as they are.
inline constexpr size_t kClientWriteBatchBytes = 256 * 1024;

// Kinds of data clients.
inline constexpr uint8_t kClientAllReports = 7;
inline constexpr uint8_t kClientLogBase = 16;  // + TServerLogKind
inline constexpr uint8_t kClientArchive = 255;

// "all Reports", "PHASELOG" .. "USERLOG2", else two upper-case hex digits.
std::string DataClientKindName(uint8_t kind);

// Error text of a socket error: 101 "No connection to network", 110 and 113
// "No connection to data server", else "SocketError(<n>): <message>".
std::string SocketErrorText(int code, std::string_view message);

// Writer threads of data clients that run now, and the joins of a writer
// the calling thread made (for tests: a feeding call joins none).
int32_t DataClientWritersRunning();
int64_t DataClientWriterJoinsHere();

struct TDataClientLimits {
  size_t maxQueueItems = 50'000;     // lines or records waiting
  size_t maxQueueBytes = 16u << 20;  // bytes waiting
  int connectTimeoutMs = 5000;
  int sendTimeoutMs = 500;
};

class TTcpDataClient {
 public:
  // address: host-order IPv4 value the connection goes to; host: its text as
  // the request named it (for texts only).
  TTcpDataClient(int32_t loggerId, std::string host, uint32_t address, uint16_t port, uint8_t kind, bool timePrefix,
                 std::string timePattern, TDataClientLimits limits = {});
  ~TTcpDataClient();
  TTcpDataClient(const TTcpDataClient&) = delete;
  TTcpDataClient& operator=(const TTcpDataClient&) = delete;

  // Connects, writes the authentication line and starts the writer. 0 with
  // answer "OK", or ZT_Err_ConnectFailed with "ERR Connect to data server
  // failed: " + error text.
  ZT_Result StartData(std::string_view authLine, std::string& answer);
  // Stops the writer (queued items are dropped) and closes the connection.
  ZT_Result StopData(std::string& answer);
  // Queues one line (with the time prefix when on). Never blocks; a full queue
  // fails the client. ZT_WriteError once the client has failed.
  ZT_Result SendData(std::string_view line);
  // Queues one archive record, waiting while the queue is full (request
  // threads only).
  ZT_Result SendArchiv(const TStoreDataRecord& record);
  // Archive transfers in pieces (request threads only). One transfer at a
  // time per client: Begin is false while another one runs.
  bool BeginArchiveTransfer();
  void EndArchiveTransfer();
  // Waits until bytes more fit into the window of bytes queued or being
  // written (and the queue has a free item); the status.
  ZT_Result WaitArchiveRoom(size_t bytes, size_t window);
  // Queues one piece of archive bytes (record headers and data as they
  // stand in the file) without waiting.
  ZT_Result SendArchivPiece(std::string piece);
  // Most bytes ever queued or being written at once.
  size_t PeakBytesInFlight() const;
  // Ends the connection as failed (a transfer broken off inside a record).
  void Abandon(const std::string& reason);
  int32_t QueueCount() const;
  // Waits until everything queued has been written (request threads only);
  // the status: 0, or ZT_WriteError when the client failed or was stopped.
  ZT_Result WaitWritten();
  std::string ToString() const;

  // Any thread: wakes the writer and any waiting sender; the connection ends.
  void Shutdown();

  bool Failed() const;
  // The receiver has ended the data connection (seen without writing).
  bool PeerClosed() { return stream_.PeerClosed(); }
  std::string ErrorText() const;

  uint8_t Kind() const { return kind_; }
  uint32_t Address() const { return address_; }
  uint16_t Port() const { return port_; }
  const std::string& Host() const { return host_; }

  // Kept-report flags; used only under the server's client-list lock.
  bool Had7901 = false;
  bool Had7902 = false;

 private:
  void Execute();
  // Joins the writer (a checked blocking point).
  void JoinWriter();
  // ignored: set when the writer was stopped and nothing was queued.
  ZT_Result Enqueue(std::string item, bool wait, bool& ignored);
  void Fail(const std::string& text);  // under mutex_

  const int32_t loggerId_;
  const std::string host_;
  const uint32_t address_;
  const uint16_t port_;
  const uint8_t kind_;
  const bool timePrefix_;
  const std::string timePattern_;
  const TDataClientLimits limits_;
  const std::string name_;  // host:port

  TcpStream stream_;
  std::thread writer_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;  // writer: something queued or stop
  std::condition_variable room_;  // archive sender: queue has room
  std::deque<std::string> queue_;
  size_t queueBytes_ = 0;
  size_t writingBytes_ = 0;  // bytes the writer took from the queue
  size_t peakBytes_ = 0;
  bool transferring_ = false;
  bool writing_ = false;  // the writer holds items taken from the queue
  bool stop_ = false;
  bool failed_ = false;
  ZT_Result status_ = ZT_No_Err;
  std::string errorText_;
};

}  // namespace qmx
