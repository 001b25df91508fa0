#pragma once
// The accept loop and the connection threads of the small data servers of
// the network device and the TCP receiver: every admitted connection is
// served on a thread of its own; finished connections are joined at the
// next turn of the accept loop; Stop ends and joins them all.
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/hirestime.h"

namespace qmx {

class TcpListener;
class TcpStream;

class TConnectionServer {
 public:
  struct TConnection {
    std::shared_ptr<TcpStream> Stream;
    TTicks AcceptTick = 0;
    bool FirstLineSeen = false;  // for the serving thread's own use
    std::atomic<bool> Done{false};
    std::thread Thread;
  };

  struct THandlers {
    // On the accept thread, before the connection is served; open: the
    // connections not finished yet. False: the stream is closed at once.
    std::function<bool(const std::shared_ptr<TcpStream>& stream, size_t open)> Admit;
    // On the connection's thread, for as long as the connection lasts.
    std::function<void(TConnection& connection)> Serve;
    // The listener failed (its error text).
    std::function<void(const std::string& text)> AcceptFailed;
    // A connection ended by an exception of Serve.
    std::function<void(const std::exception& e)> Failed;
  };

  // pollMs: how often the accept loop looks for a shutdown. replaceOld: an
  // admitted connection ends the ones before it.
  TConnectionServer(THandlers handlers, int pollMs, bool replaceOld);
  ~TConnectionServer();
  TConnectionServer(const TConnectionServer&) = delete;
  TConnectionServer& operator=(const TConnectionServer&) = delete;

  // Starts the accept loop on a listening listener.
  void Start(std::shared_ptr<TcpListener> listener);
  // Shuts the listener and every connection down and joins all threads; the
  // listener is left to its owner to close.
  void Stop();
  bool Running() const;
  // Connections not finished yet.
  size_t OpenConnections() const;
  // Shuts the connection down when it is still one of this server's.
  void Shutdown(const TConnection* connection);

 private:
  void AcceptLoop(std::shared_ptr<TcpListener> listener);
  void Reap(bool all);

  const THandlers handlers_;
  const int pollMs_;
  const bool replaceOld_;
  mutable std::mutex lock_;  // taken alone
  std::shared_ptr<TcpListener> listener_;
  std::thread acceptThread_;
  std::list<std::unique_ptr<TConnection>> connections_;
};

}  // namespace qmx
