#pragma once
// A session's command queue: the window hands a command over and returns at
// once; one worker thread of the session (started with the first command)
// applies the commands in the order they came. A command reaches its device
// through the source API, whose device lock keeps it apart from the report
// thread's poll (the poll then answers "no report"). Results and errors come
// back as the session's messages and thread events.
//
// Locks: the queue's own lock is a leaf (held only to queue, take or drop a
// command; its log lines are written after it is released) but for the
// program end's lock (a leaf), asked under it whether the end has begun. The worker
// holds nothing while a command runs; the command takes the session's
// StateLock only around report state, never across the device I/O.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qmx {

class TSessionCommandQueue {
 public:
  using TCommand = std::function<void()>;
  // log takes the queue's log lines (drops, failures).
  explicit TSessionCommandQueue(std::function<void(const std::string&)> log);
  ~TSessionCommandQueue();
  TSessionCommandQueue(const TSessionCommandQueue&) = delete;
  TSessionCommandQueue& operator=(const TSessionCommandQueue&) = delete;

  // Queues command; what names it in the log. False (command dropped) once
  // the queue is closed or the program's end has begun (no worker starts then).
  bool Post(std::string what, TCommand command);
  // Drops the queued commands (one log line); a running one goes on.
  void Drop();
  // Drops the queued commands (one log line). Unless called by a command
  // itself, waits for a running command to end and ends the worker; a later
  // Post starts a new one (a command queued while it waited, too, unless the
  // program's end has begun: then it is dropped).
  void Stop();
  // As Stop; later commands are dropped.
  void Close();
  // Queued plus running commands.
  size_t Pending() const;
  // True on the worker thread (inside a command).
  bool OnWorker() const;

 private:
  void Run();
  // Empties the queue; the log line to write once the lock is released.
  std::string DropLocked();

  std::function<void(const std::string&)> log_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string, TCommand>> queue_;
  std::thread worker_;
  std::thread::id workerId_;
  bool running_ = false;   // a command is being applied
  bool stop_ = false;      // the worker ends
  int stopping_ = 0;       // Stops waiting for the worker
  bool closed_ = false;
};

}  // namespace qmx
