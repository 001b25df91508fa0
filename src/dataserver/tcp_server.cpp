/*
 * Runs a line-based request server and feeds data lines to outgoing client connections. An accept
 * thread gives each request connection its own thread, which reads one line at a time, dispatches
 * it by its leading word and writes one answer line back. A requested data connection waits in
 * pending_ while it connects, moves to clients_ for feeding and, once failed, to dropped_, where
 * the accept thread joins its writer so that the feeding calls need not. clientsMutex_ guards the
 * client lists, the kept reports and the availability bits, while controlMutex_ serialises start
 * and stop. Blocking work such as connecting, joining threads and sending archive records is done
 * outside clientsMutex_, because each fed line needs that lock.
 */
#include "dataserver/tcp_server.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/hirestime.h"
#include "base/logger.h"
#include "base/netaddr.h"
#include "base/utils.h"

namespace qmx {

namespace {

// A copy of a member, taken under the mutex that guards it.
template <class T>
T LockedCopy(std::mutex& mutex, const T& value) {
  // The return value is built before the guard is destroyed, so the copy is complete when the
  // mutex is released.
  std::lock_guard lock(mutex);
  return value;
}

constexpr int kAnswerSendTimeoutMs = 5000;
constexpr const char* kArchiveBusy = "ERR archive busy, try again later";

struct ModeWord {
  const char* word;
  uint8_t kind;
};
// Each kind is kClientLogBase plus the bit number of its log in availability_: MODE=USERLOG1 is
// 22, so it depends on bit 6. DoConnect and TakeLogData both rely on this numbering.
constexpr ModeWord kModeWords[] = {
    {"MODE=PHASELOG", 16},   {"MODE=FREQLOG", 17},           {"MODE=PHASEDIFFLOG", 18},
    {"MODE=HMVLOG", 19},     {"MODE=HMVDIFFLOG", 20},        {"MODE=PHASEPREDECESSORLOG", 21},
    {"MODE=USERLOG1", 22},   {"MODE=USERLOG2", 23},
};

// Value of a text that passed IsValidIPv4.
uint32_t AddressValue(std::string_view text) {
  text = TrimText(text);  // as IsValidIPv4 reads it
  uint32_t value = 0;
  uint32_t part = 0;
  for (char c : text) {
    if (c == '.') {
      value = (value << 8) | (part & 0xFF);
      part = 0;
    } else {
      part = part * 10 + static_cast<uint32_t>(c - '0');
      if (part > 255) part = 256;  // cannot happen after the check
    }
  }
  return (value << 8) | (part & 0xFF);
}

// Whether a record's end is not earlier than the start; a NaN end counts as
// not earlier, and times within half a millisecond are equal. Any double
// (a damaged file) is compared as it is.
bool NotEarlier(TDateTime end, TDateTime start) {
  if (std::isnan(end) || end >= start) return true;
  // The difference is in days and is scaled to milliseconds: an end 0.3 ms before the start still
  // counts as equal, one 1 ms before it does not.
  return (start - end) * static_cast<double>(kMsPerDay) < 0.5;
}

std::string PeerText(const TcpStream& s) {
  return fmt::format("Peer={}:{}, Local={}:{}", FormatIPv4Address(s.PeerAddress()), s.PeerPort(),
                     FormatIPv4Address(s.LocalAddress()), s.LocalPort());
}

std::string DefaultStorageRoot() {
  const char* home = std::getenv("HOME");
  // With HOME unset or empty the root is the current directory, giving "./Z+T/". The text is
  // therefore never empty when back() looks at its last character.
  std::string root = home && *home ? home : ".";
  if (root.back() != '/' && root.back() != '\\') root += '/';
  return root + "Z+T/";
}

// The start time an archive request names; an error answer instead when there
// is no archive, the time is malformed or the archive holds nothing from then.
std::string ArchiveRequestStart(const TStoreDataClass* store, const std::string& data, TDateTime& start) {
  if (!store) return "ERR no archive";
  try {
    // A malformed time is reported by an exception. Catching it here turns it into an answer,
    // whereas an exception that reaches ServerExecute ends the request connection.
    start = ParseArchiveTimeStamp(data);
  } catch (const std::exception&) {
    return "ERR bad format (StartTime): " + data;
  }
  if (!store->HasData(start)) return "ERR no archive data";
  return "";
}

}  // namespace

TZT_TcpServer::TZT_TcpServer(int32_t loggerId, std::string bindAddress, std::string storageRoot, std::string authLine,
                             TTcpServerOptions options)
    : loggerId_(loggerId),
      bindAddress_(std::move(bindAddress)),
      storageRoot_([&] {
        std::string r = storageRoot.empty() ? DefaultStorageRoot() : std::move(storageRoot);
        // StartServer appends the port number directly to the root, so the root has to end with a
        // separator.
        if (r.back() != '/' && r.back() != '\\') r += '/';
        return r;
      }()),
      authLine_(std::move(authLine)),
      options_(std::move(options)) {}

TZT_TcpServer::~TZT_TcpServer() {
  LogLine(loggerId_, "TZT_TcpServer.Destroy");
  // The server is stopped first because the accept and request threads use this object's members.
  // Clients left over are then swapped out and destroyed without clientsMutex_, since destroying a
  // client can wait for its writer thread.
  StopServer();
  std::vector<ClientPtr> rest;
  {
    std::lock_guard lock(clientsMutex_);
    rest.swap(clients_);
  }
  rest.clear();
  ReapDropped();
  std::lock_guard lock(storeMutex_);
  store_.reset();
}

// ------------------------------------------------------------------ state

void TZT_TcpServer::SetFailure(ZT_Result result, const std::string& text) {
  // Code and text are set under one lock, but LastResult and LastError lock separately, so two
  // calls in a row can return values from different failures.
  std::lock_guard lock(errorMutex_);
  lastResult_ = result;
  lastError_ = ReplaceLineBreaks(text, ' ');
}

std::string TZT_TcpServer::LastError() const { return LockedCopy(errorMutex_, lastError_); }

ZT_Result TZT_TcpServer::LastResult() const { return LockedCopy(errorMutex_, lastResult_); }

uint8_t TZT_TcpServer::AvailabilityMask() const { return LockedCopy(clientsMutex_, availability_); }

uint8_t TZT_TcpServer::ModeClass() const { return LockedCopy(clientsMutex_, modeClass_); }

size_t TZT_TcpServer::ClientCount() const {
  std::lock_guard lock(clientsMutex_);
  return clients_.size();
}

std::string TZT_TcpServer::ArchivePath() const { return LockedCopy(storeMutex_, archivePath_); }

bool TZT_TcpServer::HasArchive() const { return Store() != nullptr; }

// The copy shares ownership, so a request can work with the store for a long time without holding
// storeMutex_ and the store cannot vanish under it.
std::shared_ptr<TStoreDataClass> TZT_TcpServer::Store() const { return LockedCopy(storeMutex_, store_); }

bool TZT_TcpServer::IsListening() const { return active_.load(); }

bool TZT_TcpServer::StorageEnabled() const { return LockedCopy(storeMutex_, storageEnabled_); }

// ------------------------------------------------------------ start / stop

bool TZT_TcpServer::StartServer(uint16_t port) {
  std::lock_guard control(controlMutex_);
  // A running server is restarted only for a different, non-zero port. While it listens on 5000, a
  // call with 5000 or 0 leaves it alone and returns true.
  if (listener_ && active_ && port != 0 && port != port_.load()) StopServerLocked();
  if (active_) return true;
  try {
    listener_ = std::make_unique<TcpListener>();
  } catch (const std::exception& e) {
    SetFailure(ZT_Err_CreateServerFailed, e.what());
    LogException(loggerId_, "TZT_TcpServer.CreateServer failed", e);
    listener_.reset();
    return false;
  }
  try {
    LogLine(loggerId_, fmt::format("TZT_TcpServer.StartServer aPort={}", port));
    listener_->Listen(bindAddress_, port);
    // The port is read back because 0 lets the system choose one. The archive folder and
    // IsOwnEndpoint need the real number.
    port_ = listener_->Port();
    {
      std::lock_guard lock(clientsMutex_);
      // The flag is still set after an earlier stop and makes StartData refuse clients, so it is
      // cleared before the accept thread can take a request.
      stopping_ = false;
    }
    active_ = true;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    LogLine(loggerId_, fmt::format("TCP-Server started on port: {}", port_.load()));
  } catch (const std::exception& e) {
    SetFailure(ZT_Err_StartServerFailed, e.what());
    LogError(loggerId_, fmt::format("TZT_TcpServer.StartServer failed ({}): {}", ExceptionClassName(e),
                                    ReplaceLineBreaks(e.what(), ' ')));
    // This is also reached when the accept thread cannot be created, which happens after active_
    // was set.
    active_ = false;
    listener_.reset();
    return false;
  }
  // Each port has its own archive folder below the root, for example "/home/u/Z+T/5000/" for port
  // 5000.
  const std::string path = storageRoot_ + std::to_string(port_.load()) + "/";
  // The store reads its lock and state files: made without storeMutex_,
  // which the feeding thread takes for every line.
  std::shared_ptr<TStoreDataClass> store;
  try {
    store = std::make_shared<TStoreDataClass>(loggerId_, path, options_.programPath);
    // Carries over a storage setting that was chosen while there was no store.
    store->SetEnabled(StorageEnabled());
  } catch (const std::exception& e) {
    // A store that cannot be made does not fail the start: the server runs without an archive, and
    // ARCHIVE and GETDATA answer "ERR no archive".
    LogException(loggerId_, "TCP-Server-Archiv failed on path " + path, e);
    store.reset();
  }
  std::lock_guard lock(storeMutex_);
  archivePath_ = path;
  store_ = std::move(store);
  return true;
}

bool TZT_TcpServer::StopServer() {
  std::lock_guard control(controlMutex_);
  return StopServerLocked();
}

// The caller holds controlMutex_. StartServer calls this directly for a change of port, because
// locking the same mutex again through StopServer would deadlock.
bool TZT_TcpServer::StopServerLocked() {
  if (!listener_ || !active_) {
    listener_.reset();
    return true;
  }
  try {
    LogLine(loggerId_, "TZT_TcpServer.StopServer");
    // The accept thread ends first, so no request connection can be added after the loop below has
    // shut down the listed ones.
    listener_->Shutdown();
    if (acceptThread_.joinable()) acceptThread_.join();
    {
      std::lock_guard lock(requestsMutex_);
      for (auto& r : requests_) r->stream->Shutdown();
    }
    {
      std::lock_guard lock(clientsMutex_);
      // The flag is set under the lock that guards both client lists. A client already in pending_
      // is shut down here, a later StartData sees the flag and refuses, and one whose connect has
      // just finished is not moved to clients_.
      stopping_ = true;
      // Wakes request threads that wait on a client (connect, archive send).
      for (auto& c : pending_) c->Shutdown();
      for (auto& c : clients_) c->Shutdown();
    }
    // Request threads are joined with neither requestsMutex_ nor clientsMutex_ held, since they
    // take clientsMutex_ on their way out of a request. Once they are gone, no request uses the
    // clients or the store released below.
    ReapRequests(true);
    StopAllClients();
    ReapDropped();
    listener_->Close();
    LogLine(loggerId_, fmt::format("TZT_TcpServer.StopServer: Server stopped on port: {}", port_.load()));
    // The store is taken out under the lock but destroyed outside it, so StoreLine does not wait
    // while the state file is written.
    std::shared_ptr<TStoreDataClass> store;
    {
      std::lock_guard lock(storeMutex_);
      store.swap(store_);
    }
    store.reset();  // writes its state file
    listener_.reset();
    active_ = false;
    return true;
  } catch (const std::exception& e) {
    SetFailure(ZT_Err_StopServerFailed, e.what());
    LogError(loggerId_, fmt::format("TZT_TcpServer.StopServer failed ({}): {}", ExceptionClassName(e),
                                    ReplaceLineBreaks(e.what(), ' ')));
    return false;
  }
}

// --------------------------------------------------- request connections

void TZT_TcpServer::ReapRequests(bool all) {
  // Entries move out under the lock and are joined after it is released. With all false only
  // threads that have set done are joined, so the wait is short; with all true the caller must
  // have shut the streams down first, or the join could last until a peer goes away. The entries
  // are destroyed on return, after their threads have ended.
  std::list<std::unique_ptr<RequestConnection>> finished;
  {
    std::lock_guard lock(requestsMutex_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      if (all || (*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = requests_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : finished) {
    if (r->thread.joinable()) r->thread.join();
  }
}

void TZT_TcpServer::AcceptLoop() {
  UseCrashStack();  // a stack overflow here still writes the crash lines
  for (;;) {
    try {
      std::unique_ptr<TcpStream> stream;
      // The wait is limited to the poll time, so finished requests and dropped clients are reaped
      // even when nobody connects.
      const IoStatus st = listener_->Accept(stream, options_.requestPollMs);
      ReapRequests(false);
      ReapDropped();
      if (st == IoStatus::Shutdown) break;
      if (st == IoStatus::Error) {
        // Out of descriptors leaves the connection waiting: pause instead of spinning.
        LogError(loggerId_, "TCP-Server.Accept failed: " + listener_->LastErrorText());
        if (listener_->WaitShutdown(options_.requestPollMs)) break;
        continue;
      }
      if (st != IoStatus::Ok) continue;
      std::lock_guard lock(requestsMutex_);
      // Connections that were done at the reaping above no longer count towards the limit.
      if (requests_.size() >= options_.maxRequestConnections) {
        LogError(loggerId_, "TCP-Server.ServerConnect refused, too many request connections: " + PeerText(*stream));
        continue;  // closed by leaving scope
      }
      auto conn = std::make_unique<RequestConnection>();
      conn->stream = std::move(stream);
      // The silent time-out counts from here and not from the moment the new thread first runs.
      conn->acceptedAt = GetTickCountMs();
      // The pointer stays valid although the unique_ptr moves into the list and later out of it,
      // because the object itself does not move. It is destroyed only after its thread has been
      // joined.
      RequestConnection* raw = conn.get();
      requests_.push_back(std::move(conn));
      raw->thread = std::thread([this, raw] { ServerExecute(raw); });
    } catch (const std::exception& e) {
      LogException(loggerId_, "TCP-Server.AcceptLoop", e);
    }
  }
}

void TZT_TcpServer::ServerExecute(RequestConnection* connection) {
  UseCrashStack();  // a stack overflow here still writes the crash lines
  TcpStream& s = *connection->stream;
  const std::string peer = PeerText(s);
  try {
    LogLine(loggerId_, "TCP-Server.ServerConnect: " + peer);
    TTicks lastActivity = connection->acceptedAt;
    // A connection that has sent nothing at all holds its slot only briefly.
    bool spoke = false;
    bool lastLook = false;  // one more read before a silent connection is closed
    for (;;) {
      std::string line;
      const IoStatus st = s.ReadLine(line, options_.maxRequestLineLength, options_.requestPollMs);
      if (st == IoStatus::Timeout) {
        // Part of a line is enough to leave the short silent limit for the longer idle limit. It
        // does not renew lastActivity, so a line that is never finished still runs into the idle
        // time-out.
        if (s.BufferedBytes() > 0) spoke = true;
        if (!spoke) {
          // The smaller value applies, so a silent connection never outlasts an idle one: with
          // 2000 ms silent and 60000 ms idle, one that sends nothing is due after 2000 ms.
          if (TicksSince(lastActivity) < std::min(options_.requestSilentTimeoutMs, options_.requestIdleTimeoutMs))
            continue;
          // The first pass after the deadline sets the flag and reads once more; only a second
          // time-out closes the connection, about one poll later.
          if (!std::exchange(lastLook, true)) continue;  // bytes that came with the deadline
          LogLine(loggerId_, "TCP-Server.ServerExecute nothing received, closing: " + peer);
          break;
        }
        if (TicksSince(lastActivity) >= options_.requestIdleTimeoutMs) {
          LogLine(loggerId_, "TCP-Server.ServerExecute idle time-out, closing: " + peer);
          break;
        }
        continue;
      }
      spoke = true;
      if (st == IoStatus::TooLong) {
        LogError(loggerId_, "TCP-Server.ServerExecute request line too long, closing: " + peer);
        s.WriteAll("ERR request too long\r\n");
        break;
      }
      if (st == IoStatus::Error) {
        SetFailure(ZT_Err_ReceiveServerFailed,
                   "TCP-Server.ServerExecute.SocketException: " + s.LastErrorText());
        LogError(loggerId_, LastError());
        break;
      }
      // A peer that closed or a server that stops ends the loop here with a plain log line and is
      // not recorded as a failure.
      if (st != IoStatus::Ok) {
        LogLine(loggerId_, fmt::format("TCP-Server.ServerExecute connection {}: {}", IoStatusName(st), peer));
        break;
      }
      lastActivity = GetTickCountMs();
      if (line.empty()) {
        LogError(loggerId_, "TCP-Server.ServerExecute empty request: " + peer);
        // An empty line gets no answer but counts as activity and as having spoken.
        continue;
      }
      LogLine(loggerId_, "TCP-Server.ServerExecute request=" + ReplaceLineBreaks(line, ' '));
      const std::string answer = DoRequest(line, s.PeerAddress());
      LogLine(loggerId_, "TCP-Server.ServerExecute response=" + answer);
      // A long request (an archive transfer) is no idle time; taken before
      // the peer can see the answer.
      lastActivity = GetTickCountMs();
      s.SetSendTimeout(kAnswerSendTimeoutMs);
      s.WriteAll(answer + "\r\n");
    }
  } catch (const IoError& e) {
    // Once the stream was shut down from outside, as StopServer does, a socket error is expected
    // and leaves the last error untouched.
    if (!s.IsShutdown()) {
      SetFailure(ZT_Err_ReceiveServerFailed, std::string("TCP-Server.ServerExecute.SocketException: ") + e.what());
      LogError(loggerId_, LastError());
    }
  } catch (const std::exception& e) {
    SetFailure(ZT_Err_ReceiveServerFailed, fmt::format("TCP-Server.ServerExecute.Exception({}): {}, Socket={}",
                                                       ExceptionClassName(e), e.what(), peer));
    LogError(loggerId_, LastError());
  }
  LogLine(loggerId_, "TCP-Server.ServerDisconnect: " + peer);
  // The slot is free before the peer can see the connection end.
  connection->done = true;
  // The stream is still valid although done may already have been seen: the reaper joins this
  // thread before it destroys the connection.
  s.Shutdown();
}

// -------------------------------------------------------- request protocol

std::string TZT_TcpServer::DoRequest(const std::string& line, uint32_t peerAddress) {
  std::string answer = "ERR unknown request: " + line;
  if (line.find(' ') != 7) return answer;
  const std::string word = line.substr(0, 7);
  std::string rest = line.substr(8);
  answer = "ERR bad format (IP:Port): " + rest;
  const size_t colon = rest.find(':');
  if (colon == std::string::npos || colon < 7) return answer;
  const std::string host = rest.substr(0, colon);
  if (!IsValidIPv4(host)) return answer;
  rest.erase(0, colon + 1);
  std::string portText = rest;
  std::string data;
  const size_t blank = rest.find(' ');
  if (blank != std::string::npos && blank >= 1) {
    portText = rest.substr(0, blank);
    // Only the first blank separates; later ones stay in the data, where DoConnect looks for "
    // UTC-Time=" with its blank.
    data = rest.substr(blank + 1);
  }
  if (!IsPortText(portText)) return answer;
  uint32_t portValue = 0;
  if (!ParseWhole(portText, portValue) || portValue > 65535) return answer;
  const auto port = static_cast<uint16_t>(portValue);
  const uint32_t address = AddressValue(host);

  if (word == "CONNECT") return DoConnect(host, address, port, data, peerAddress);
  if (word == "DISCONN") return DoDisconnect(address, port, peerAddress);
  if (word == "TRYBABY") return DoTry(host, address, port, peerAddress);
  if (word == "ARCHIVE") return DoArchive(host, address, port, data, peerAddress);
  if (word == "GETDATA") return DoGet(host, address, port, data, peerAddress);
  if (word == "APPDATA") return DoAppData(host, address, port, data, peerAddress);
  return "ERR request not supported: " + word;
}

bool TZT_TcpServer::IsOwnEndpoint(uint32_t address, uint16_t port) const {
  // A data connection to the server's own port would be taken by AcceptLoop as another request
  // connection, which is why DoConnect and DoArchive ask here first.
  if (port != port_.load()) return false;
  const std::string_view bound = TrimText(bindAddress_);
  // A server bound to no particular address listens on all interfaces, so any address of this
  // machine is its own.
  if (bound.empty() || bound == "0.0.0.0") return IsLocalIPv4Address(address);
  return IsValidIPv4(bound) && AddressValue(bound) == address;
}

std::string TZT_TcpServer::OwnEndpointAnswer(const std::string& host, uint16_t port) const {
  LogError(loggerId_, fmt::format("TCP-Server: data connection to its own endpoint {}:{} refused", host, port));
  return fmt::format("ERR data connection to the server's own endpoint refused: {}:{}", host, port);
}

TZT_TcpServer::ClientPtr TZT_TcpServer::FindClient(uint32_t address, uint16_t port, uint32_t peer,
                                                   uint8_t kind) const {
  // Only the clients of the requesting peer's own address.
  if (address != peer) return nullptr;
  // Kind 0 matches a client of any kind, as DISCONN-like lookups by endpoint need; DoGet passes
  // kClientArchive.
  const auto matches = [&](const ClientPtr& c) {
    return c->Address() == address && c->Port() == port && (kind == 0 || c->Kind() == kind);
  };
  std::unique_lock lock(clientsMutex_);
  for (;;) {
    for (const auto& c : clients_)
      if (matches(c)) return c;
    // The peer may ask as soon as the auth line came, before the client is
    // listed: a client still connecting is waited for (its connect and
    // auth write are bounded).
    if (std::none_of(pending_.begin(), pending_.end(), matches)) return nullptr;
    // The wait releases clientsMutex_ so that StartData can move the client. Both lists are then
    // searched afresh: a connect that succeeded is found in clients_, one that failed is in
    // neither list and gives null.
    clientsListed_.wait(lock);
  }
}

std::string TZT_TcpServer::DoConnect(const std::string& host, uint32_t address, uint16_t port, std::string data,
                                     uint32_t peer) {
  if (address != peer) {
    return fmt::format("ERR data connection only to the requesting address {}, not to {}", FormatIPv4Address(peer),
                       host);
  }
  if (IsOwnEndpoint(address, port)) return OwnEndpointAnswer(host, port);
  bool timePrefix = false;
  std::string pattern;
  // The time pattern is cut off first and the rest names the mode. Data of " UTC-Time=hh" leaves
  // nothing before the blank, so it selects all reports with a time prefix; the 10 skipped below
  // is the length of " UTC-Time=".
  const size_t utc = data.find(" UTC-Time=");
  if (utc != std::string::npos) {
    pattern = data.substr(utc + 10);
    timePrefix = true;
    data.erase(utc);
  }
  uint8_t kind = 0;
  if (data.empty()) {
    kind = kClientAllReports;
  } else {
    for (const auto& m : kModeWords) {
      if (data == m.word) kind = m.kind;
    }
    if (kind == 0) return "ERR bad format (MODE=): " + data;
    // The lock ends with this block, before StartData takes the same non-recursive mutex.
    std::lock_guard lock(clientsMutex_);
    // Kind 17 tests bit 1, which TakeLogData sets with the first line of log kind 1. A mode is
    // thus refused until its log has been fed.
    if (!(availability_ & (1u << (kind - kClientLogBase)))) return "ERR mode not available: " + data;
  }
  auto client = std::make_shared<TTcpDataClient>(loggerId_, host, address, port, kind, timePrefix, pattern,
                                                 options_.clientLimits);
  return StartData(client);
}

std::string TZT_TcpServer::StartData(const ClientPtr& client) {
  LogLine(loggerId_, "TCP-Server.StartData: Client created " + client->ToString());
  {
    std::vector<ClientPtr> removed;
    bool full = false;
    {
      std::lock_guard lock(clientsMutex_);
      if (stopping_) return "ERR Connect to data server failed: server stopping";
      // Receivers that went away without DISCONN hold no slot.
      TakeFailedClients(removed, true);
      // Connecting clients count as well. Entering pending_ under the same lock reserves the slot,
      // so several requests connecting at once cannot exceed the limit.
      full = clients_.size() + pending_.size() >= options_.maxDataClients;
      if (!full) pending_.push_back(client);
    }
    DropClients(removed);
    if (full) {
      const std::string text = fmt::format("too many data clients ({})", options_.maxDataClients);
      LogError(loggerId_, "TCP-Server.StartData refused " + client->ToString() + ": " + text);
      SetFailure(ZT_Err_ConnectFailed, text);
      return "ERR Connect to data server failed: " + text;
    }
  }
  std::string answer;
  // This can block for the connect and send time-outs, so no lock is held; the entry in pending_
  // lets FindClient and a stop see the client meanwhile.
  const ZT_Result rc = client->StartData(authLine_, answer);
  bool added = false;
  {
    std::lock_guard lock(clientsMutex_);
    // Leaving pending_ and entering clients_ happen under one lock, so FindClient never catches a
    // connected client in neither list.
    std::erase(pending_, client);
    // A stop may have begun during the connect. The client is then not listed, and the "OK" it
    // gave is replaced below.
    if (rc == ZT_No_Err && !stopping_) {
      clients_.push_back(client);
      added = true;
    }
  }
  clientsListed_.notify_all();
  if (rc != ZT_No_Err) {
    SetFailure(rc, client->ErrorText());
  } else if (!added) {
    answer = "ERR Connect to data server failed: server stopping";
  }
  return answer;
}

std::string TZT_TcpServer::StopData(const ClientPtr& client) {
  LogLine(loggerId_, "TCP-Server.StopData: " + client->ToString());
  std::string answer;
  const ZT_Result rc = client->StopData(answer);
  if (rc != ZT_No_Err) SetFailure(rc, client->ErrorText());
  return answer;
}

bool TZT_TcpServer::StopAllClients() {
  std::vector<ClientPtr> all;
  {
    std::lock_guard lock(clientsMutex_);
    // The list is emptied under the lock and the clients are stopped outside it, because stopping
    // a client waits for its writer thread. They are stopped from the newest to the oldest.
    all.swap(clients_);
  }
  bool ok = true;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (StopData(*it) != "OK") ok = false;
  }
  return ok;
}

std::string TZT_TcpServer::DoDisconnect(uint32_t address, uint16_t port, uint32_t peer) {
  ClientPtr client;
  {
    if (address != peer) return "";
    std::lock_guard lock(clientsMutex_);
    // The first client on the endpoint is taken whatever its kind. When a line client and an
    // archive client share an endpoint, each needs its own DISCONN.
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if ((*it)->Address() == address && (*it)->Port() == port) {
        client = *it;
        clients_.erase(it);
        break;
      }
    }
  }
  // An unknown or foreign endpoint gives an empty answer, which the peer receives as a bare line
  // end.
  if (!client) return "";
  return StopData(client);
}

std::string TZT_TcpServer::DoTry(const std::string& host, uint32_t address, uint16_t port, uint32_t peer) {
  if (FindClient(address, port, peer)) return "OK";
  return fmt::format("Unknown client: {}:{}", host, port);
}

std::string TZT_TcpServer::DoArchive(const std::string& host, uint32_t address, uint16_t port,
                                     const std::string& data, uint32_t peer) {
  if (address != peer) {
    return fmt::format("ERR data connection only to the requesting address {}, not to {}", FormatIPv4Address(peer),
                       host);
  }
  if (IsOwnEndpoint(address, port)) return OwnEndpointAnswer(host, port);
  const auto store = Store();
  TDateTime start = 0;
  // The start time only decides whether the connection is worth opening. No record is sent here;
  // GETDATA names its start time again and carries the transfer.
  if (std::string error = ArchiveRequestStart(store.get(), data, start); !error.empty()) return error;
  LogLine(loggerId_, "TCP-Server.DoArchive StartTime=" + FormatArchiveTimeStamp(start));
  auto client = std::make_shared<TTcpDataClient>(loggerId_, host, address, port, kClientArchive, false, "",
                                                 options_.clientLimits);
  return StartData(client);
}

std::string TZT_TcpServer::DoGet(const std::string& host, uint32_t address, uint16_t port, const std::string& data,
                                 uint32_t peer) {
  const auto store = Store();
  TDateTime start = 0;
  if (std::string error = ArchiveRequestStart(store.get(), data, start); !error.empty()) return error;
  // Records go only to archive connections, never into a line stream.
  const ClientPtr client = FindClient(address, port, peer, kClientArchive);
  if (!client) return fmt::format("ERR unknown client: {}:{}", host, port);
  // Every transfer streams through a window of its own; the windows of all
  // transfers together are capped, and one connection carries one at a time.
  if (!ReserveArchiveMemory()) {
    LogError(loggerId_, "TCP-Server.DoGet archive memory in use, refused: " + client->ToString());
    return kArchiveBusy;
  }
  // The memory is already reserved at this point, so a refusal has to give it back. From here on,
  // each way out must end the transfer and release the memory once.
  if (!client->BeginArchiveTransfer()) {
    ReleaseArchiveMemory();
    LogError(loggerId_, "TCP-Server.DoGet transfer running on the connection, refused: " + client->ToString());
    return kArchiveBusy;
  }
  std::string answer;
  try {
    answer = SendArchive(client, start, store->ArchiveFileNameOf(start));
  } catch (...) {
    // Without this clean-up an exception would leave the connection busy and its share of archive
    // memory taken for good. The rethrow then ends the request connection in ServerExecute.
    client->EndArchiveTransfer();
    ReleaseArchiveMemory();
    throw;
  }
  client->EndArchiveTransfer();
  ReleaseArchiveMemory();
  return answer;
}

bool TZT_TcpServer::ReserveArchiveMemory() {
  std::lock_guard lock(archiveMutex_);
  // Each transfer reserves the same fixed share, whatever its file size. With 4 MiB per transfer
  // and 10 MiB in total, two fit and a third is refused, since 8 + 4 exceeds 10.
  if (archiveBytesReserved_ + options_.archiveTransferBytes > options_.archiveTotalBytes) return false;
  archiveBytesReserved_ += options_.archiveTransferBytes;
  return true;
}

void TZT_TcpServer::ReleaseArchiveMemory() {
  std::lock_guard lock(archiveMutex_);
  // Subtracts the option value and not a remembered amount, so it must be called once per
  // successful reservation and the option must stay unchanged in between.
  archiveBytesReserved_ -= options_.archiveTransferBytes;
}

std::string TZT_TcpServer::SendArchive(const ClientPtr& client, TDateTime start, const std::string& fileName) {
  TStoreRecordReader reader;
  // The peer learns which record is damaged and why; the file's path goes
  // to the log only.
  const auto damaged = [&] {
    const std::string text = ReplaceLineBreaks(reader.Error(), ' ');
    LogError(loggerId_, "TCP-Server.SendArchive " + text);
    SetFailure(ZT_DLL_internalError, text);
    return "ERR sending archive data failed: " + reader.Reason();
  };
  int32_t count = 0;
  // The file is validated before the first piece goes out, so damage found here leaves the data
  // connection untouched and usable.
  if (!reader.Open(fileName) || !reader.Validate(count)) return damaged();

  // Memory of one transfer: the pieces queued or being written (window) and
  // the writer's joining of small pieces (below twice its batch size).
  const size_t budget = options_.archiveTransferBytes;
  // A budget of 4 MiB gives pieces of 256 KiB, capped by the batch size, and a window of 4 MiB
  // less 512 KiB, so 3.5 MiB. A small budget of 1000 bytes gives pieces of 250 and a window of
  // 500. A piece must hold at least the record header, because the header size is subtracted from
  // it below.
  const size_t piece = std::clamp<size_t>(budget / 4, 64, kClientWriteBatchBytes);
  const size_t window = budget - std::min(budget / 2, 2 * kClientWriteBatchBytes);
  ZT_Result rc = ZT_No_Err;
  TDateTime recStart = 0, recEnd = 0;
  int32_t length = 0;
  for (;;) {
    const int next = reader.NextHeader(recStart, recEnd, length);
    if (next == 0) break;
    // Damage found between records does not abandon the client: the receiver holds only whole
    // records, so its stream is still in step.
    if (next < 0) return damaged();
    if (!NotEarlier(recEnd, start)) {
      LogLine(loggerId_, fmt::format("TCP-Server.SendArchive skipped {}-{}", FormatArchiveTimeStamp(recStart),
                                     FormatArchiveTimeStamp(recEnd)));
      continue;
    }
    bool first = true;
    // The first pass runs even when no data is left, so a record of length zero still sends its
    // header. A record of 600 KiB with 256 KiB pieces goes out in three: the header with data
    // filling the first piece, a full second one, and the remainder.
    while (rc == ZT_No_Err && (first || reader.DataLeft() > 0)) {
      const size_t head = first ? kStoreRecordHeaderSize : 0;
      const size_t part = static_cast<size_t>(std::min<int64_t>(reader.DataLeft(), int64_t(piece - head)));
      // Room is awaited before the piece is read into memory, so a slow receiver holds back the
      // reading of the file and the bytes stay within the window.
      rc = client->WaitArchiveRoom(head + part, window);
      if (rc != ZT_No_Err) break;
      std::string item;
      item.reserve(head + part);
      if (first) item = EncodeStoreRecordHeader(recStart, recEnd, length);
      if (!reader.ReadData(item, part)) {
        // The receiver holds part of a record: its stream cannot go on.
        client->Abandon("archive record unreadable");
        return damaged();
      }
      rc = client->SendArchivPiece(std::move(item));
      first = false;
    }
    if (rc != ZT_No_Err) {
      LogError(loggerId_,
               fmt::format("TCP-Server.SendArchive failed ({}): {}", static_cast<int>(rc), client->ErrorText()));
      break;
    }
  }
  // "OK" only once the records are on the connection.
  if (rc == ZT_No_Err) rc = client->WaitWritten();
  const size_t peak = client->PeakBytesInFlight();
  // Raises the shared maximum without a lock. A failed exchange reloads seen: with peak 300 and
  // another thread having just stored 400, the loop ends and 400 stays.
  for (size_t seen = archivePeak_.load(); peak > seen && !archivePeak_.compare_exchange_weak(seen, peak);) {
  }
  if (rc != ZT_No_Err) return "ERR sending archive data failed: " + client->ErrorText();
  return "OK";
}

std::string TZT_TcpServer::DoAppData(const std::string& host, uint32_t address, uint16_t port,
                                     const std::string& data, uint32_t peer) {
  const std::string unknown = fmt::format("ERR: Unknown client: {}:{}", host, port);
  if (!FindClient(address, port, peer)) return unknown;
  TAppDataHandler handler;
  {
    std::lock_guard lock(appMutex_);
    // The handler is copied and called without appMutex_, so it may itself call GetAppData or
    // SetOnAppData, and a slow one does not block them.
    handler = appHandler_;
  }
  std::string answer;
  bool handled = false;
  if (handler) {
    try {
      handled = handler(data, answer);
    } catch (const std::exception& e) {
      LogException(loggerId_, "TCP-Server.DoAppData handler", e);
      handled = false;
      // Drops whatever the handler wrote before it threw; the text then goes to the default queue
      // as if no handler had taken it.
      answer.clear();
    }
  }
  if (!handled) DefaultAppData(data, answer);
  // An empty answer from a handler that accepted the text is sent as the unknown-client error.
  return answer.empty() ? unknown : answer;
}

bool TZT_TcpServer::DefaultAppData(const std::string& text, std::string& answer) {
  LogLine(loggerId_, "TCP-Server.DefaultAppData " + ReplaceLineBreaks(text, ' '));
  {
    std::lock_guard lock(appMutex_);
    if (appTexts_.size() > options_.maxAppTexts) {
      answer = "ERR: Too many strings";
    } else {
      // Texts are kept in order of arrival until GetAppData takes them from the front.
      appTexts_.push_back(text);
      answer = "OK";
    }
  }
  LogLine(loggerId_, "TCP-Server.DefaultAppData answer=" + answer);
  return true;
}

void TZT_TcpServer::SetOnAppData(TAppDataHandler handler) {
  // Noted before the move, because the state of a moved-from function is unspecified. An empty
  // handler switches back to the default queue.
  const bool user = static_cast<bool>(handler);
  {
    std::lock_guard lock(appMutex_);
    appHandler_ = std::move(handler);
  }
  LogLine(loggerId_, user ? "TZT_TcpServer.SetOnAppData user defined handling"
                          : "TZT_TcpServer.SetOnAppData default handling");
}

std::string TZT_TcpServer::GetAppData() {
  std::string text;
  {
    std::lock_guard lock(appMutex_);
    // An empty result means that nothing is waiting, but a queued empty text looks the same to the
    // caller.
    if (appTexts_.empty()) return {};
    text = std::move(appTexts_.front());
    appTexts_.pop_front();
  }
  if (!text.empty()) LogLine(loggerId_, "TZT_TcpServer.GetAppData " + text);
  return text;
}

std::string TZT_TcpServer::GetClientsQueueText() const {
  std::lock_guard lock(clientsMutex_);
  std::string text;
  // The result looks like "0: 12 1: 0 " with a closing blank. The first number is the place in the
  // list, so it can change for a client when an earlier one is removed.
  for (size_t i = 0; i < clients_.size(); ++i) text += fmt::format("{}: {} ", i, clients_[i]->QueueCount());
  return text;
}

// ------------------------------------------------------------------ feeding

bool TZT_TcpServer::SendLine(const ClientPtr& client, std::string_view line) {
  if (detailedLog_) LogLine(loggerId_, fmt::format("TCP-Server.SendData {} to {}", line, client->ToString()));
  // Both callers hold clientsMutex_ here, which is acceptable only because queueing a line never
  // waits. A failed client stays in the list, as the caller is still iterating over it.
  const ZT_Result rc = client->SendData(line);
  if (rc == ZT_No_Err) return true;
  const std::string text = client->ErrorText();
  LogError(loggerId_, fmt::format("TCP-Server.SendData failed ({}) {}: {}", static_cast<int>(rc), client->ToString(),
                                  text));
  // errorMutex_ is taken while clientsMutex_ is held, so no code may lock them in the reverse
  // order. Only the text is replaced; the last result code stays as it was.
  std::lock_guard lock(errorMutex_);
  lastError_ = ReplaceLineBreaks(text, ' ');
  return false;
}

void TZT_TcpServer::TakeFailedClients(std::vector<ClientPtr>& removed, bool peerClosed) {
  // The caller holds clientsMutex_. Going backwards lets an erase shift only entries already
  // looked at. Feeding leaves peerClosed off and so looks only at the failed flag, while StartData
  // also asks each socket.
  for (size_t i = clients_.size(); i-- > 0;) {
    if (clients_[i]->Failed() || (peerClosed && clients_[i]->PeerClosed())) {
      removed.push_back(clients_[i]);
      clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void TZT_TcpServer::DropClients(std::vector<ClientPtr>& removed) {
  // Must be called without clientsMutex_, after TakeFailedClients has filled the list under it, so
  // that logging and shutting down do not hold up other users of the clients.
  if (removed.empty()) return;
  for (auto& c : removed) {
    const std::string why = c->Failed() ? c->ErrorText() : "receiver closed the connection";
    LogError(loggerId_, "TCP-Server removed failed client " + c->ToString() + ": " + why);
    c->Shutdown();
  }
  // Their writers end on their own (woken above); the accept thread joins them.
  std::lock_guard lock(droppedMutex_);
  for (auto& c : removed) dropped_.push_back(std::move(c));
  removed.clear();
}

void TZT_TcpServer::ReapDropped() {
  std::vector<ClientPtr> dropped;
  {
    std::lock_guard lock(droppedMutex_);
    // Only the swap is locked, so DropClients on the feeding thread does not wait while writers
    // are joined.
    dropped.swap(dropped_);
  }
  dropped.clear();  // joins the writers
}

void TZT_TcpServer::TakeDllData(std::string_view line) {
  if (line.empty()) return;
  std::vector<ClientPtr> removed;
  {
    std::lock_guard lock(clientsMutex_);
    const std::string_view code = line.substr(0, 4);
    if (code == "7901") {
      kept7901_ = line;
      LogLine(loggerId_, "TZT_TcpServer.TakeDllData keep 7901: " + kept7901_);
    } else if (code == "7902") {
      kept7902_ = line;
      LogLine(loggerId_, "TZT_TcpServer.TakeDllData keep 7902: " + kept7902_);
    }
    // The first character puts a line into class 1, 2 or 4; with any other character the previous
    // class stays in force.
    uint8_t cls = 0;
    switch (line[0]) {
      case '0': case '1': case '8': case '9': cls = 1; break;
      case '2': case '3': case 'A': case 'B': cls = 2; break;
      case '4': case '5': case 'C': case 'D': cls = 4; break;
      default: break;
    }
    if (cls != 0) {
      // A change of class clears the three lowest bits, which belong to PHASELOG, FREQLOG and
      // PHASEDIFFLOG, until their logs are fed again: 0x13 becomes 0x10. Clients already connected
      // are not affected.
      if (cls != modeClass_) availability_ &= static_cast<uint8_t>(~0x07u);
      modeClass_ = cls;
    }
    bool failed = false;
    for (const auto& c : clients_) {
      if (c->Kind() != kClientAllReports) continue;
      // A client that joined after the 7901 line was kept gets it before its first other line, and
      // 7902 likewise, so the next fed line can lead to three sends. When the current line is the
      // kept report itself, this step is skipped and the ordinary send below delivers it once.
      if (!kept7901_.empty() && line != kept7901_ && !c->Had7901) {
        if (SendLine(c, kept7901_)) c->Had7901 = true; else failed = true;
      }
      if (!kept7902_.empty() && line != kept7902_ && !c->Had7902) {
        if (SendLine(c, kept7902_)) c->Had7902 = true; else failed = true;
      }
      if (SendLine(c, line)) {
        if (line == kept7901_) c->Had7901 = true;
        if (line == kept7902_) c->Had7902 = true;
      } else {
        failed = true;
      }
    }
    // Removal waits until the loop is over, because erasing inside it would invalidate the
    // iteration.
    if (failed) TakeFailedClients(removed);
  }
  DropClients(removed);
}

void TZT_TcpServer::TakeLogData(std::string_view line, int32_t kind) {
  if (line.empty()) return;
  // The range matches the eight bits of the availability mask and the client kinds 16 to 23.
  if (kind < 0 || kind > 7) {
    LogError(loggerId_, fmt::format("TZT_TcpServer.TakeLogData(kind={}) abgewiesen", kind));
    return;
  }
  if (detailedLog_) LogLine(loggerId_, fmt::format("TZT_TcpServer.TakeLogData({}) {}", kind, line));
  std::vector<ClientPtr> removed;
  {
    std::lock_guard lock(clientsMutex_);
    // The bit is set whether or not a client listens. The first line of a log thus makes its mode
    // available to later CONNECT requests, but goes only to clients already listed.
    availability_ |= static_cast<uint8_t>(1u << kind);
    const auto clientKind = static_cast<uint8_t>(kClientLogBase + kind);
    bool failed = false;
    for (const auto& c : clients_) {
      if (c->Kind() == clientKind && !SendLine(c, line)) failed = true;
    }
    if (failed) TakeFailedClients(removed);
  }
  DropClients(removed);
}

void TZT_TcpServer::StoreLine(std::string_view line) {
  std::lock_guard lock(storeMutex_);
  // Without a store the line is dropped silently. The lock is held during AddLine, so the store
  // cannot be exchanged or switched on or off in the middle of a line.
  if (store_) store_->AddLine(line);
}

void TZT_TcpServer::SetStorageEnabled(bool on) {
  std::lock_guard lock(storeMutex_);
  if (on == storageEnabled_) return;
  LogLine(loggerId_, fmt::format("TZT_TcpServer.SetStorageEnabled {}", BoolText(on)));
  // Remembered even when there is no store, so that the next StartServer can apply it to the one
  // it makes.
  storageEnabled_ = on;
  if (store_) {
    try {
      store_->SetEnabled(on);
    } catch (const std::exception& e) {
      LogException(loggerId_, "TZT_TcpServer.SetStorageEnabled", e);
    }
  }
}

}  // namespace qmx
