/*
 * Accepts clients on one thread and serves each admitted one on a thread of its own. The accept
 * loop also clears away finished connections after each return from Accept, so no separate cleanup
 * is needed. The connection list is shared under one lock, which is released before any thread is
 * joined. Stopping ends the accept thread first, so no connection can be added while the remaining
 * ones are shut down and joined.
 */
#include "transports/connection_server.h"

#include <algorithm>
#include <exception>

#include "base/logger.h"
#include "base/socket.h"

namespace qmx {

TConnectionServer::TConnectionServer(THandlers handlers, int pollMs, bool replaceOld)
    : handlers_(std::move(handlers)), pollMs_(pollMs), replaceOld_(replaceOld) {}

TConnectionServer::~TConnectionServer() { Stop(); }

void TConnectionServer::Start(std::shared_ptr<TcpListener> listener) {
  std::lock_guard<std::mutex> lock(lock_);
  listener_ = listener;
  acceptThread_ = std::thread([this, listener] { AcceptLoop(listener); });
}

// Must not be called from one of the server's own threads, since a thread cannot join itself.
void TConnectionServer::Stop() {
  std::shared_ptr<TcpListener> listener;
  std::thread accept;
  {
    std::lock_guard<std::mutex> lock(lock_);
    listener = std::move(listener_);
    accept = std::move(acceptThread_);
  }
  if (listener) listener->Shutdown();
  if (accept.joinable()) accept.join();
  Reap(true);
}

bool TConnectionServer::Running() const {
  std::lock_guard<std::mutex> lock(lock_);
  return listener_ != nullptr;
}

size_t TConnectionServer::OpenConnections() const {
  std::lock_guard<std::mutex> lock(lock_);
  return size_t(std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return !c->Done; }));
}

// The pointer is only compared with the list entries, so one whose connection has already been
// reaped does nothing.
void TConnectionServer::Shutdown(const TConnection* connection) {
  std::lock_guard<std::mutex> lock(lock_);
  for (auto& c : connections_)
    if (c.get() == connection) c->Stream->Shutdown();
}

void TConnectionServer::Reap(bool all) {
  std::list<std::unique_ptr<TConnection>> finished;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (all || (*it)->Done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  // All streams are shut down before the first join, so the connections wind down together and not
  // one after another.
  for (auto& c : finished) c->Stream->Shutdown();
  for (auto& c : finished)
    if (c->Thread.joinable()) c->Thread.join();
}

void TConnectionServer::AcceptLoop(std::shared_ptr<TcpListener> listener) {
  UseCrashStack();  // a stack overflow here still writes the crash lines
  for (;;) {
    try {
      std::unique_ptr<TcpStream> accepted;
      const IoStatus st = listener->Accept(accepted, pollMs_);
      Reap(false);
      if (st == IoStatus::Shutdown) break;
      if (st == IoStatus::Error) {
        if (handlers_.AcceptFailed) handlers_.AcceptFailed(listener->LastErrorText());
        if (listener->WaitShutdown(pollMs_)) break;
        continue;
      }
      if (st != IoStatus::Ok) continue;
      std::shared_ptr<TcpStream> stream(std::move(accepted));
      if (!handlers_.Admit(stream, OpenConnections())) {
        stream->Close();
        continue;
      }
      // Comes after Admit, so a refused client leaves the old connections running, and the count
      // Admit was given still includes them.
      if (replaceOld_) Reap(true);
      auto c = std::make_unique<TConnection>();
      c->Stream = stream;
      c->AcceptTick = GetTickCountMs();
      TConnection* raw = c.get();
      // Held until Thread is assigned, so whoever takes the entry off the list finds the thread to
      // join.
      std::lock_guard<std::mutex> lock(lock_);
      connections_.push_back(std::move(c));
      raw->Thread = std::thread([this, raw] {
        UseCrashStack();
        try {
          handlers_.Serve(*raw);
        } catch (const std::exception& e) {
          if (handlers_.Failed) handlers_.Failed(e);
        }
        raw->Stream->Shutdown();
        // Set last, so a reap of finished connections joins only threads that are about to end.
        raw->Done = true;
      });
    } catch (const std::exception& e) {
      if (handlers_.Failed) handlers_.Failed(e);
    }
  }
}

}  // namespace qmx
