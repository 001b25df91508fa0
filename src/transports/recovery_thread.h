#pragma once
// The part of a device's recovery that can block (close, re-open, reconnect)
// runs on a thread the device owns, so that the reading thread never waits
// for it: while it is queued or runs, the device says Busy and the reads
// answer "no report". A close cuts it (Cut) and waits for it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qmx {

class TRecoveryThread {
 public:
  // onEnd runs on the recovery thread when a work ended (e.g. wakes the reads).
  TRecoveryThread(int32_t logId, std::string name, std::function<void()> onEnd = {});
  // Cuts and joins.
  ~TRecoveryThread();
  TRecoveryThread(const TRecoveryThread&) = delete;
  TRecoveryThread& operator=(const TRecoveryThread&) = delete;

  // Starts work at once; false when a work is queued or runs already.
  bool Start(std::function<void()> work);
  // Queues work to start at the next TakeQueued: the read that asks for it
  // still uses the device's fields, the recovery starts once that read ended.
  bool Queue(std::function<void()> work);
  // Starts a queued work; true while a work is queued or runs. Called by the
  // reading side (under the source's device lock) before it touches the device.
  bool TakeQueued();
  // A work is queued or runs.
  bool Pending() const { return queued_.load() || running_.load(); }
  bool Running() const { return running_.load(); }
  // True on this recovery's own thread.
  bool OnThread() const;
  // Set by Cut: the work stops at its next step.
  bool Cancelled() const { return cancel_.load(); }
  // Drops a queued work, marks the running one cancelled, calls wake (which
  // cuts what it waits on: a socket's Shutdown) and waits for its end. A no-op
  // on the recovery thread itself.
  void Cut(const std::function<void()>& wake = {});
  // Waits for the running work without cancelling it (tests).
  void Wait();

 private:
  void Launch(std::function<void()> work);
  void JoinEnded();

  const int32_t logId_;
  const std::string name_;
  const std::function<void()> onEnd_;
  std::mutex lock_;  // thread_, queuedWork_
  std::thread thread_;
  std::function<void()> queuedWork_;
  std::atomic<bool> queued_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<std::thread::id> id_{};
};

}  // namespace qmx
